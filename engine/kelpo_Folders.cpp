/*
 * Holds the tree of folders and their smart-feed filters in memory and keeps it in step with the
 * folders and sqlfilters tables. LoadTree reads the rows in bulk and builds the tree under one
 * lasting root. Adding, moving, renaming and weighting change memory and mark folders modified;
 * SaveTree later walks the tree and writes the new and modified ones, while the delete calls reach
 * the database at once. A save notes ids and states beforehand, so a failed transaction can be
 * undone in memory too. The manager's recursive lock guards the tree, and GlobalFilterLock is
 * taken after it, never before.
 */
#include "kelpo_Folders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"

namespace kelpo {

// LoadTree finds the root's row by this name, written out as '*' in its SQL, so the two must
// change together.
const char *const cRootFolderName = "*";

namespace {

// Must agree with the 512 in the substring() of the insert and update statements below.
constexpr size_t kFolderNameChars = 512;

// Atomic because the constructor and destructor of a folder take no lock.
std::atomic<int> liveFolders{0};

// Local time as a day number with the time of day as fraction, where 1970-01-01 00:00 is 25569.
// Example: 12:00 UTC on that day at an offset of one hour gives (43200 + 3600) / 86400 + 25569 =
// 25569.5417, which is 13:00.
TDateTime localNow() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // to_time_t works in whole seconds, so the milliseconds are taken from the clock value and
    // added back.
    double ms = static_cast<double>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    double secs = static_cast<double>(t) + static_cast<double>(tm.tm_gmtoff) + ms / 1000.0;
    return secs / 86400.0 + 25569.0;
}

// The manager's lock, when the folder has a manager.
std::unique_lock<std::recursive_mutex> lockOf(TFolderManagement *manager) {
    // Without a manager the returned lock holds no mutex and its release does nothing, so callers
    // need no second path. The mutex is recursive, which lets a locked method such as AddSubFolder
    // call MoveTo, which locks again.
    return manager ? std::unique_lock<std::recursive_mutex>(manager->Mutex())
                   : std::unique_lock<std::recursive_mutex>();
}

// Runs a statement on the query and hands each row to onRow; the query is closed and cleared
// before and after.
void forEachRow(TQueryWrapper &q, const std::string &sql, const std::function<void(TQueryWrapper &)> &bind,
                const std::function<void(TQueryWrapper &)> &onRow) {
    // The query is shared by the manager's statements, so an earlier result has to be closed
    // before the text is replaced. For the same reason onRow must not run another statement on
    // this query: next() still needs the open result.
    SafeClose(&q);
    q.sql().clear();
    try {
        q.sql().setText(sql);
        q.prepare();
        if (bind)
            bind(q);
        ExecTimed(&q);
        while (!q.eof()) {
            onRow(q);
            q.next();
        }
    } catch (...) {
        // Leaves the query closed and empty for the next statement, then lets the caller's handler
        // roll back.
        SafeClose(&q);
        q.sql().clear();
        throw;
    }
    SafeClose(&q);
    q.sql().clear();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TSubFolders

TSubFolders::~TSubFolders() {
    Clear();
}

// Takes over the folder, which Clear will free. A folder already listed is skipped silently, since
// a second entry would be freed twice. Parent is not set here; the callers do that.
void TSubFolders::Add(TFolder *folder) {
    if (!folder)
        RaiseMsg(msg65155);
    if (folder->Name.empty())
        RaiseMsg(msg65156);
    if (!Contains(folder))
        FItems.push_back(folder);
}

// Detaches without freeing: after true the caller must free the folder or give it a new parent.
bool TSubFolders::Remove(TFolder *folder) {
    auto it = std::find(FItems.begin(), FItems.end(), folder);
    if (it == FItems.end())
        return false;
    FItems.erase(it);
    return true;
}

bool TSubFolders::Contains(const TFolder *folder) const {
    return std::find(FItems.begin(), FItems.end(), folder) != FItems.end();
}

void TSubFolders::Clear() {
    // The list is emptied before the first delete, so nothing that runs during the deletes can
    // find a freed folder in it.
    std::vector<TFolder *> items;
    items.swap(FItems);
    for (TFolder *f : items)
        delete f;
}

TFolder *TSubFolders::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65171);
    return FItems[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------------------------
// TFolder

TFolder::TFolder(TFolderManagement *manager, const std::string &name) : Manager(manager), Name(name) {
    ++liveFolders;
}

// Frees the filters and, through SubFolders, the whole subtree. The folder does not take itself
// out of its parent's list, so whoever deletes an attached folder must remove it there first, as
// TSaveRun::Finish does.
TFolder::~TFolder() {
    for (TFilter *f : Filters) {
        try {
            delete f;
        } catch (...) {
        }
    }
    Filters.clear();
    SubFolders.Clear();
    --liveFolders;
}

int TFolder::Live() {
    return liveFolders.load();
}

// Only a clean folder changes state. A new one must stay new or it would be updated instead of
// inserted, and a deletion mark must not be lost.
void TFolder::MarkModified() {
    if (State == cFolderClean)
        State = cFolderModified;
}

// Climbs the Parent links from the given folder to the top; nil gives false. MoveTo and
// AddSubFolder rely on it to keep the tree free of circles.
bool TFolder::IsSelfOrAncestorOf(const TFolder *folder) const {
    for (const TFolder *f = folder; f; f = f->Parent)
        if (f == this)
            return true;
    return false;
}

// The folder owns the filter from here on. FolderId may still be 0 when the folder is not stored
// yet; SaveFolderFilters sets it again once the id is known.
bool TFolder::AddFilter(TFilter *filter) {
    auto lock = lockOf(Manager);
    if (!filter || std::find(Filters.begin(), Filters.end(), filter) != Filters.end())
        return false;
    Filters.push_back(filter);
    filter->FolderId = Id;
    MarkModified();
    return true;
}

TFilter *TFolder::GetFilter(int index) const {
    auto lock = lockOf(Manager);
    if (index < 0 || index >= static_cast<int>(Filters.size()))
        RaiseMsg(msg65171);
    return Filters[static_cast<size_t>(index)];
}

int TFolder::FilterCount() const {
    auto lock = lockOf(Manager);
    return static_cast<int>(Filters.size());
}

TFolder *TFolder::GetSubFolder(int index) const {
    auto lock = lockOf(Manager);
    return SubFolders.GetItem(index);
}

int TFolder::SubFolderCount() const {
    auto lock = lockOf(Manager);
    return SubFolders.Count();
}

void TFolder::DeleteFilter(TFilter *&filter) {
    if (!Manager)
        RaiseMsg(msg65159);
    // Folder lock first, then filter lock: the order used throughout, without which two threads
    // could block each other.
    std::lock_guard<std::recursive_mutex> folderLock(Manager->Mutex());
    std::lock_guard<std::recursive_mutex> filterLock(GlobalFilterLock);
    auto it = std::find(Filters.begin(), Filters.end(), filter);
    if (!filter || it == Filters.end())
        RaiseMsg(msg65182);
    try {
        // The rows go first. If that fails, the filter stays in the list and in memory, and the
        // caller's pointer remains valid.
        Manager->Workshop->DeleteFilter(filter, false, nullptr);
    } catch (...) {
        Manager->RollbackQuietly();
        throw;
    }
    Filters.erase(it);
    delete filter;
    filter = nullptr;
}

bool TFolder::MoveFilter(TFilter *filter, TFolder *target) {
    auto lock = lockOf(Manager);
    if (!filter || !target || Filters.empty())
        return false;
    auto it = std::find(Filters.begin(), Filters.end(), filter);
    if (it == Filters.end())
        return false;
    // Taken out before it is added, so that two folders do not own the same filter. Only the
    // target is marked modified: saving it writes the new folderid, and the source has nothing to
    // store. Moving within one folder puts the filter at the end.
    Filters.erase(it);
    target->AddFilter(filter);
    return true;
}

// A folder without parent, or already below this one, is attached here; one that has another
// parent goes through MoveTo. False means nil or a would-be circle, and nothing has changed then.
bool TFolder::AddSubFolder(TFolder *folder) {
    if (!folder)
        return false;
    auto lock = lockOf(Manager);
    // Attaching this folder or one above it below itself would make the tree a cycle.
    if (folder->IsSelfOrAncestorOf(this))
        return false;
    if (!folder->Parent || folder->Parent == this) {
        if (folder->Name.empty()) // checked before anything changes
            RaiseMsg(msg65156);
        folder->Parent = this;
        MarkModified();
        SubFolders.Add(folder);
        return true;
    }
    folder->MoveTo(this);
    return true;
}

// Every check comes before the first change, so a raised error leaves the tree as it was. The root
// cannot be moved because it has no parent.
void TFolder::MoveTo(TFolder *target) {
    auto lock = lockOf(Manager);
    if (!target || !Parent || !Parent->SubFolders.Contains(this) || IsSelfOrAncestorOf(target))
        RaiseMsg(msg65154);
    if (Name.empty())
        RaiseMsg(msg65156);
    Parent->SubFolders.Remove(this);
    Parent = target;
    target->SubFolders.Add(this);
    // This folder's row holds the parent link, so it must be marked or the move would not be
    // stored.
    MarkModified();
    target->MarkModified();
}

// The setters hold the lock too: a save on another thread reads the name while it writes.
void TFolder::SetName(const std::string &name) {
    auto lock = lockOf(Manager);
    // An unchanged name leaves the state alone and so costs no update at the next save.
    if (Name == name)
        return;
    Name = name;
    MarkModified();
}

void TFolder::SetWeight(int16_t weight) {
    auto lock = lockOf(Manager);
    if (Weight == weight)
        return;
    Weight = weight;
    MarkModified();
}

void TFolder::Delete() {
    if (!Manager)
        RaiseMsg(msg65159);
    // Frees this folder unless it is the root: nothing of it may be touched afterwards.
    Manager->SaveInOwnTransaction(this, true);
}

// ---------------------------------------------------------------------------------------------
// TFolderManagement

// One save: what it may change in memory is noted first, so that a failure can give it back, and
// deleted folders are freed only after the commit.
struct TFolderManagement::TSaveRun {
    struct FolderMemo {
        TFolder *folder;
        int32_t id;
        uint8_t state;
        TFolder *parent;
    };
    struct FilterMemo {
        TFilter *node;
        int32_t id;
        int32_t parentId;
        int32_t folderId;
        std::string field;
    };
    std::vector<FolderMemo> folders;
    std::vector<FilterMemo> filters;
    std::vector<TFolder *> deleted; // children before their parents

    // Child nodes are noted as well, because storing a filter gives ids to the nodes of its tree.
    void RememberFilter(TFilter *node) {
        filters.push_back({node, node->Id, node->ParentId, node->FolderId, node->Field});
        for (int i = 0; i < node->Children.Count(); ++i)
            RememberFilter(node->Children.GetItem(i));
    }

    // Must run before the save changes anything. The lists of subfolders and filters are not
    // noted, since SaveFolder leaves them as they are and only Finish, after the commit, takes
    // entries out.
    void Remember(TFolder *folder) {
        folders.push_back({folder, folder->Id, folder->State, folder->Parent});
        for (TFilter *f : folder->Filters)
            RememberFilter(f);
        for (int i = 0; i < folder->SubFolders.Count(); ++i)
            Remember(folder->SubFolders.GetItem(i));
    }

    // The noted pointers are still valid here because folders due for deletion are not freed
    // before Finish.
    void Restore() {
        for (const FolderMemo &m : folders) {
            m.folder->Id = m.id;
            m.folder->State = m.state;
            m.folder->Parent = m.parent;
        }
        for (const FilterMemo &m : filters) {
            m.node->Id = m.id;
            m.node->ParentId = m.parentId;
            m.node->FolderId = m.folderId;
            m.node->Field = m.field;
        }
        deleted.clear();
    }

    // Called after the commit. Children come before their parents in the list, and each is taken
    // out of its parent's SubFolders before it is freed; otherwise the parent's destructor would
    // free it again.
    void Finish(TFolder *root) {
        for (TFolder *f : deleted) {
            // The root object outlives its deletion: it is emptied and kept, and counts as new
            // only when it has no stored row.
            if (f == root) {
                for (TFilter *filter : f->Filters)
                    delete filter;
                f->Filters.clear();
                f->SubFolders.Clear();
                f->State = f->Id ? cFolderClean : cFolderNew;
                continue;
            }
            if (f->Parent)
                f->Parent->SubFolders.Remove(f);
            delete f;
        }
        deleted.clear();
    }
};

TFolderManagement::TFolderManagement(TDbConnWrapper *connection)
    : Workshop(new TFilterWorkShop(connection)), FConnection(connection) {
    FRoot = new TFolder(this, cRootFolderName);
    EnsureSession(FConnection, FTransaction, FQuery);
}

TFolderManagement::~TFolderManagement() {
    // The tree goes before the workshop because its filters hold pointers to it.
    delete FRoot;
    FRoot = nullptr;
    delete Workshop;
    Workshop = nullptr;
    if (FTransaction && FTransaction->inTransaction()) {
        try {
            FTransaction->rollback();
        } catch (...) {
        }
    }
    ReleaseSession(FTransaction, FQuery);
}

// The new folder is in no list yet, so the caller owns it until AddSubFolder takes it.
TFolder *TFolderManagement::NewFolder(const std::string &name) {
    return new TFolder(this, name);
}

// Used while another exception is being handled: an error of the rollback itself is swallowed so
// that the first one reaches the caller.
void TFolderManagement::RollbackQuietly() {
    try {
        if (FTransaction->inTransaction())
            FTransaction->rollback();
    } catch (...) {
    }
}

// For statements whose rows do not matter. They run on the manager's own query and so belong to
// the transaction a save has opened.
void TFolderManagement::ExecOnQuery(const std::string &sql,
                                    const std::function<void(TQueryWrapper &)> &bind) {
    forEachRow(*FQuery, sql, bind, [](TQueryWrapper &) {});
}

// The stored tree read in a few statements: the folder rows by parent, the filters by folder.
struct TFolderManagement::TStoredTree {
    struct FolderRow {
        int32_t id;
        std::string name;
        int16_t weight;
    };
    std::unordered_map<int32_t, std::vector<FolderRow>> folders; // parent id → rows, in load order
    // Filters whose folder is not reached from the root stay here and are freed together with this
    // struct.
    std::unordered_map<int32_t, std::vector<std::unique_ptr<TFilter>>> filters;
};

// Replaces the whole tree. Unsaved changes are dropped and pointers to earlier folders and filters
// become invalid, except the root, which is reused. After an error Loaded stays false and
// CollectFilters returns nil.
void TFolderManagement::LoadTree() {
    std::lock_guard<std::recursive_mutex> folderLock(FLock);
    std::lock_guard<std::recursive_mutex> filterLock(GlobalFilterLock);

    FRoot->SubFolders.Clear();
    for (TFilter *f : FRoot->Filters)
        delete f;
    FRoot->Filters.clear();
    Loaded = false;

    FRoot->Name = cRootFolderName;
    FRoot->Id = 0;
    FRoot->Parent = nullptr;
    try {
        if (!FTransaction->inTransaction())
            FTransaction->start();
        bool found = false;
        int32_t rootId = 0;
        forEachRow(*FQuery, "select id\nfrom folders\nwhere coalesce(parentfolder,0)=0 and foldername='*'",
                   nullptr, [&](TQueryWrapper &q) {
                       // Should several rows match, the first one fetched becomes the root.
                       if (!found) {
                           found = true;
                           rootId = q.fieldAsInt(0);
                       }
                   });
        // Without a root row the id is 0 and the root counts as new, so the next save inserts it,
        // unless folders turn up below it.
        FRoot->Id = rootId;
        FRoot->State = found ? cFolderClean : cFolderNew;

        // A statement per folder and per filter made a tree of thousands of feeds take seconds.
        TStoredTree stored;
        // Weight 0 sorts as 32767, ahead of the usual weights, and ties go by id: weights 5, 0 and
        // 9 load as 0, 9, 5. Each parent's rows keep this order in the map.
        forEachRow(*FQuery,
                   "select id,foldername,weight,parentfolder\nfrom folders\nwhere parentfolder is not null\n"
                   "order by (case when weight=0 then 32767 else weight end) desc,id asc",
                   nullptr, [&](TQueryWrapper &q) {
                       stored.folders[q.fieldAsInt(3)].push_back(
                           {q.fieldAsInt(0), q.fieldAsString(1), static_cast<int16_t>(q.fieldAsInt(2))});
                   });
        stored.filters = Workshop->LoadFiltersByFolder(FTransaction);

        std::set<int32_t> seen;
        if (found)
            seen.insert(rootId);
        LoadFolderFilters(FRoot, stored);
        LoadSubFolders(FRoot, seen, stored);
        // With no root row, folders stored under parent 0 hang below a root of id 0. Were it still
        // new, a save would insert a root row with another id, while these clean folders would
        // keep parent 0 in the table and be missed by the next load.
        if (FRoot->SubFolders.Count() > 0)
            FRoot->State = cFolderClean;
        FTransaction->commit();
    } catch (...) {
        RollbackQuietly();
        throw;
    }
    // Set only after the commit, so a half-read tree does not pass for a loaded one.
    Loaded = true;
    LoadedAt = localNow();
}

void TFolderManagement::LoadFolderFilters(TFolder *folder, TStoredTree &stored) {
    // A root without a stored row has id 0; filters kept under folder id 0 are not given to it.
    if (folder->Id == 0)
        return;
    auto filters = stored.filters.find(folder->Id);
    if (filters == stored.filters.end())
        return;
    // release() passes ownership from the map to the folder, whose destructor frees the filters.
    for (std::unique_ptr<TFilter> &f : filters->second)
        folder->Filters.push_back(f.release()); // stored filters do not make the folder modified
    stored.filters.erase(filters);
}

// Goes down from the given folder, so rows whose chain of parents does not lead to the root are
// not loaded.
void TFolderManagement::LoadSubFolders(TFolder *folder, std::set<int32_t> &seen, TStoredTree &stored) {
    std::vector<TFolder *> read;
    auto rows = stored.folders.find(folder->Id);
    if (rows != stored.folders.end()) {
        for (const TStoredTree::FolderRow &row : rows->second) {
            // A folder read before means the stored parent links run in a circle.
            if (!seen.insert(row.id).second)
                continue;
            auto *sub = new TFolder(this, row.name);
            sub->Id = row.id;
            sub->Weight = row.weight;
            sub->Parent = folder;
            sub->State = cFolderClean;
            read.push_back(sub);
        }
    }
    // Stored rows are taken as they are: a folder whose name was emptied must not make the whole
    // tree unloadable.
    for (TFolder *sub : read)
        folder->SubFolders.FItems.push_back(sub);
    // The whole level is attached before going deeper, so that a failure further down finds these
    // folders already owned by the tree.
    for (TFolder *sub : read) {
        LoadFolderFilters(sub, stored);
        LoadSubFolders(sub, seen, stored);
    }
}

void TFolderManagement::SaveTree() {
    SaveInOwnTransaction(FRoot, false);
}

void TFolderManagement::SaveInOwnTransaction(TFolder *folder, bool deleting) {
    std::lock_guard<std::recursive_mutex> folderLock(FLock);
    std::lock_guard<std::recursive_mutex> filterLock(GlobalFilterLock);
    TSaveRun run;
    // Noted before the deletion mark is set, so that Restore brings back the earlier state and not
    // cFolderDelete.
    run.Remember(folder);
    try {
        if (deleting)
            folder->State = cFolderDelete;
        if (!FTransaction->inTransaction())
            FTransaction->start();
        SaveFolder(folder, run);
        FTransaction->commit();
    } catch (...) {
        RollbackQuietly();
        // The rolled-back rows never existed: memory goes back to what it was before the save.
        run.Restore();
        throw;
    }
    // Memory is freed only now: had the commit failed, the folders would still be needed.
    run.Finish(FRoot);
}

// Returns the id the database gave the new row; SaveFolder needs it before it can store anything
// below the folder.
int32_t TFolderManagement::InsertFolderRow(int32_t parentId, int16_t weight, const std::string &name) {
    if (GlobalDbHelper)
        return GlobalDbHelper->InsertFolder(FQuery, parentId, weight, name);
    // Without the engine's helper (a tool working on the file alone): the same statement.
    if (name.empty())
        RaiseMsg(msg65157);
    std::string n = TkelpoDbHelper::ColumnText(name, kFolderNameChars);
    int32_t id = 0;
    forEachRow(
        *FQuery,
        "insert into folders(parentfolder,weight,foldername)\nvalues(?,?,substring(? from 1 for 512)) "
        "returning id",
        [&](TQueryWrapper &q) {
            q.setParamInt(0, parentId);
            q.setParamInt(1, weight);
            q.setParamString(2, n);
        },
        [&](TQueryWrapper &q) { id = q.fieldAsInt(0); });
    return id;
}

// Stores a folder before its subfolders, but deletes them in the opposite order. A clean folder
// writes nothing itself, yet its subfolders are still visited, as a change may lie deeper.
void TFolderManagement::SaveFolder(TFolder *folder, TSaveRun &run) {
    if (folder->State == cFolderNew) {
        if (folder->Id != 0)
            RaiseMsg(msg65157);
        int32_t parentId = 0;
        if (folder == FRoot) {
            folder->Parent = nullptr;
            folder->Name = cRootFolderName;
        } else {
            KELPO_ASSERT(folder->Parent != nullptr, "Folder has no parent !");
            parentId = folder->Parent->Id;
        }
        // A new child reads this id through its Parent link: if folder A gets id 40 here, its new
        // subfolder B is inserted with parentfolder 40.
        folder->Id = InsertFolderRow(parentId, folder->Weight, folder->Name);
        folder->State = cFolderClean;
        SaveFolderFilters(folder);
    } else if (folder->State == cFolderModified && folder->Id != 0) {
        // A modified folder with id 0, such as a root without a stored row, has no row to update
        // and skips this branch.
        std::string name = TkelpoDbHelper::ColumnText(folder->Name, kFolderNameChars);
        int32_t parentId = folder->Parent ? folder->Parent->Id : 0;
        ExecOnQuery(
            "update folders\nset foldername=substring(? from 1 for 512),parentFolder=?,weight=?\nwhere id=?",
            [&](TQueryWrapper &q) {
                q.setParamString(0, name);
                q.setParamInt(1, parentId);
                q.setParamInt(2, folder->Weight);
                q.setParamInt(3, folder->Id);
            });
        folder->State = cFolderClean;
        SaveFolderFilters(folder);
    }

    int count = folder->SubFolders.Count();
    if (folder->State == cFolderDelete) {
        // The mark is passed down and each subfolder is handled before this folder's own rows go,
        // which also puts children first in run.deleted.
        for (int i = count - 1; i >= 0; --i) {
            TFolder *sub = folder->SubFolders.GetItem(i);
            sub->Parent = folder;
            sub->State = cFolderDelete;
            SaveFolder(sub, run);
        }
    } else {
        for (int i = 0; i < count; ++i) {
            TFolder *sub = folder->SubFolders.GetItem(i);
            sub->Parent = folder;
            SaveFolder(sub, run);
        }
    }

    if (folder->State == cFolderDelete) {
        KELPO_ASSERT(folder->Manager != nullptr, "Can't perform operation folder manager is missing !");
        // The root's row is kept and only its contents are removed. A folder that was never stored
        // has id 0 and needs no statement, but is still listed for freeing.
        if (folder != FRoot && folder->Id != 0) {
            ExecOnQuery(Format("delete from folders where id=%d", folder->Id), nullptr);
            ExecOnQuery(
                Format("delete from Variables where type_='folder' and variableName_='unreadcount' and "
                       "itemId=%d",
                       folder->Id),
                nullptr);
        }
        // Given the save's transaction, so these rows come back together with the folder rows on a
        // rollback.
        for (TFilter *f : folder->Filters)
            Workshop->DeleteFilter(f, false, FTransaction);
        run.deleted.push_back(folder); // freed once the transaction has committed
    }
}

// Links the folder's filters to its id. A stored filter gets only its folderid updated; one
// without an id is stored whole. Runs for new and modified folders, which is why AddFilter marks
// the folder.
void TFolderManagement::SaveFolderFilters(TFolder *folder) {
    std::lock_guard<std::recursive_mutex> folderLock(FLock);
    // Duplicates are found by the name itself (as stored, letter case counting): two names that
    // share a hash value are still two names.
    std::set<std::string> seen;
    int n = 1;
    for (TFilter *f : folder->Filters) {
        f->FolderId = folder->Id;
        if (f->Id != 0) {
            ExecOnQuery("update sqlfilters\nset folderid=?\nwhere id=?", [&](TQueryWrapper &q) {
                q.setParamInt(0, folder->Id);
                q.setParamInt(1, f->Id);
            });
            continue;
        }
        // Only filters not yet stored are compared, and the counter is shared by all names: new
        // filters News, News, News, Sport, Sport become News, News (1), News (2), Sport, Sport
        // (3).
        if (!seen.insert(f->Field).second)
            f->Field = f->Field + " (" + std::to_string(n++) + ")"; // the new name is not remembered
        Workshop->SaveFilter(f, FTransaction);
    }
}

// Lists the filters of a folder and everything below it, each folder's own before those of its
// subfolders; nil stands for the root. The result is nil until a tree is loaded.
TFilter *TFolderManagement::CollectFilters(TFolder *folder) {
    std::lock_guard<std::recursive_mutex> folderLock(FLock);
    if (!Loaded)
        return nullptr;
    if (!folder)
        folder = FRoot;
    auto *container = new TFilter(nullptr, false, false);
    // The container only borrows the filters: the caller frees the container, the tree keeps the
    // filters. As the lock ends with this call, a later load or delete can leave its pointers
    // dangling.
    container->Children.OwnsItems = false;
    std::function<void(TFolder *)> walk = [&](TFolder *f) {
        for (TFilter *filter : f->Filters)
            container->Children.Add(filter);
        for (int i = 0; i < f->SubFolders.Count(); ++i)
            walk(f->SubFolders.GetItem(i));
    };
    walk(folder);
    return container;
}

} // namespace kelpo
