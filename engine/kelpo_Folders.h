// The folder tree of the feed tree: folders holding filters (smart feeds and the one-condition
// filters that stand for feeds) and sub-folders, loaded from table folders with the filters of
// each folder and saved back by change state, so that one save writes only what changed.
//
// The stored root is the folders row with parentfolder 0 (or null) and foldername '*'; every
// other row carries its parent's id in parentfolder. A filter belongs to the folder whose id is
// in its folderid.
//
// A save is all or nothing, in memory too: the database work runs in one transaction, and the
// ids and states it gives are taken back when it fails; deleted folders are freed only once the
// transaction has committed.
//
// Locks of the store, when nested: the folder tree's, then the global filter lock, then the
// insert helper's. Loads and saves take the first two for their whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kelpo_Compability.h"
#include "kelpo_Filters.h"
#include "kelpo_Struct.h"

namespace kelpo {

class TFolder;
class TFolderManagement;

// TFolder::State
enum : uint8_t {
    cFolderClean = 0,
    cFolderNew = 1,      // to insert
    cFolderDelete = 2,   // to delete
    cFolderModified = 3, // to update
};

// The name of the root folder, stored and in memory.
extern const char *const cRootFolderName; // "*"

// The child folders of a folder, in order; the list owns them.
class TSubFolders {
    friend class TFolderManagement;

public:
    TSubFolders() = default;
    ~TSubFolders();
    TSubFolders(const TSubFolders &) = delete;
    TSubFolders &operator=(const TSubFolders &) = delete;

    int Count() const { return static_cast<int>(FItems.size()); }
    // "Folder is unassigned" for nil, "Folder has no name" for an empty name; a folder already in
    // the list is not added again.
    void Add(TFolder *folder);
    // Takes the folder out without freeing it; false when it was not in the list.
    bool Remove(TFolder *folder);
    bool Contains(const TFolder *folder) const;
    // Frees every folder.
    void Clear();
    // "Invalid item index" outside 0..Count-1.
    TFolder *GetItem(int index) const;
    TFolder *operator[](int index) const { return GetItem(index); }

private:
    std::vector<TFolder *> FItems;
};

class TFolder {
public:
    // A new folder (state new). Folders made by TFolderManagement::NewFolder have the manager.
    explicit TFolder(TFolderManagement *manager, const std::string &name = std::string());
    // Frees the folder's filters and its sub-folders.
    ~TFolder();
    TFolder(const TFolder &) = delete;
    TFolder &operator=(const TFolder &) = delete;

    // Every operation below holds the manager's lock while it runs.

    // False for nil or a filter already in the folder; else appends it (the folder owns it from
    // then on), sets its folder id and marks the folder modified.
    bool AddFilter(TFilter *filter);
    // "Invalid item index" outside 0..FilterCount-1.
    TFilter *GetFilter(int index) const;
    int FilterCount() const;
    TFolder *GetSubFolder(int index) const;
    int SubFolderCount() const;
    // Deletes the filter's stored rows (committed at once), takes it out and frees it; the
    // reference becomes nil. "Filter class not found" when it is not in this folder.
    void DeleteFilter(TFilter *&filter);
    // Moves a filter of this folder to the target (marked modified); false when the filter, the
    // target or this folder's filters are missing or the filter is not in this folder.
    bool MoveFilter(TFilter *filter, TFolder *target);
    // Attaches a folder without parent (or already this one's) and marks this folder modified;
    // a folder of another parent is moved here with MoveTo. False for nil, for this folder and for
    // an ancestor of it (which would make a cycle).
    bool AddSubFolder(TFolder *folder);
    // Moves this folder under the target; the folder and the target are marked modified, the old
    // parent is not. "Folder not found !" when the target is nil, is this folder or one below
    // it, or this folder is not among its parent's sub-folders.
    void MoveTo(TFolder *target);
    // Set when different and mark the folder modified.
    void SetName(const std::string &name);
    void SetWeight(int16_t weight);
    // Deletes the folder with its sub-folders and filters at once (its own transaction) and frees
    // it, unless it is the root, which is emptied instead. On an error nothing changes, in the
    // database or in memory, and the error propagates.
    void Delete();

    // Folders alive in the process (tests see folders freed by a delete).
    static int Live();

    TFolderManagement *Manager;
    std::vector<TFilter *> Filters; // top-level filters, in order; owned
    int32_t Id = 0;                 // folders.id; 0 while not stored
    TSubFolders SubFolders;
    std::string Name;
    int16_t Weight = 0;
    uint8_t State = cFolderNew;
    TFolder *Parent = nullptr; // nil for the root and for a folder not yet attached

private:
    friend class TFolderManagement;
    // A clean folder becomes modified; a new folder stays new, a folder to delete stays so.
    void MarkModified();
    bool IsSelfOrAncestorOf(const TFolder *folder) const;
};

class TFolderManagement {
public:
    explicit TFolderManagement(TDbConnWrapper *connection);
    ~TFolderManagement();
    TFolderManagement(const TFolderManagement &) = delete;
    TFolderManagement &operator=(const TFolderManagement &) = delete;

    // The manager's lock (re-entrant for the same thread).
    void Lock() { FLock.lock(); }
    void Unlock() { FLock.unlock(); }
    bool TryLock() { return FLock.try_lock(); }
    std::recursive_mutex &Mutex() { return FLock; }

    TFolder *RootFolder() const { return FRoot; }
    // Reloads the whole tree with the filters of each folder; folders and filters come heaviest
    // first (weight 0 before every other weight), ties by id. Every folder read is clean. A cycle
    // in the stored parent links ends the walk at the first folder read twice. Raises after a
    // rollback on an error.
    void LoadTree();
    // A new unattached folder (state new); attach it with TFolder::AddSubFolder.
    TFolder *NewFolder(const std::string &name);
    // Writes every change of the tree in one transaction. New filters saved into one folder in
    // one call that repeat the name of another new one get " (n)" appended, n counting 1, 2, ...
    // over the call. On an error the transaction is rolled back, the tree in memory is as it was
    // before the call (ids, states, names) and the error propagates.
    void SaveTree();
    // A new container node (not owning, no write-through) holding the filters of the folder (the
    // root for nil) and of all its sub-folders, depth first, each once; nil while the tree is not
    // loaded. The caller frees the container only.
    TFilter *CollectFilters(TFolder *folder);

    TDbConnWrapper *Connection() const { return FConnection; }
    TTranWrapper *Transaction() const { return FTransaction; }
    TQueryWrapper *Query() const { return FQuery; }

    TDateTime LoadedAt = 0; // local time of the last load
    TFilterWorkShop *Workshop;
    bool Loaded = false;

private:
    friend class TFolder;
    struct TSaveRun;

    struct TStoredTree;
    void LoadFolderFilters(TFolder *folder, TStoredTree &stored);
    void LoadSubFolders(TFolder *folder, std::set<int32_t> &seen, TStoredTree &stored);
    // Saves the folder and what is below it (deleting it first when told) inside a transaction of
    // the manager; all or nothing.
    void SaveInOwnTransaction(TFolder *folder, bool deleting);
    void SaveFolder(TFolder *folder, TSaveRun &run);
    void SaveFolderFilters(TFolder *folder);
    int32_t InsertFolderRow(int32_t parentId, int16_t weight, const std::string &name);
    void ExecOnQuery(const std::string &sql, const std::function<void(TQueryWrapper &)> &bind);
    void RollbackQuietly();

    std::recursive_mutex FLock;
    TDbConnWrapper *FConnection;
    TTranWrapper *FTransaction = nullptr;
    TQueryWrapper *FQuery = nullptr;
    TFolder *FRoot = nullptr;
};

} // namespace kelpo
