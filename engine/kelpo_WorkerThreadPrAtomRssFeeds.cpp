#include "kelpo_WorkerThreadPrAtomRssFeeds.h"

#include "kelpo_BaseClasses.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"

#include "platform/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kelpo {

using platform::xml::Node;
using platform::xml::NodeKind;

namespace {

constexpr const char *cCategoryTag = "cmdinscategory:";
constexpr const char *cRdfSyntaxNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns";
constexpr const char *cAtom10Ns = "http://www.w3.org/2005/Atom";
constexpr const char *cAtom03Ns = "http://purl.org/atom/ns";
constexpr int32_t cFailureCode = 999;
constexpr TDateTime cOneMinute = 1.0 / 1440.0;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Runs of white space become one blank; no white space at either end.
std::string collapseWhitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (char c : text) {
        if (isSpace(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending)
            out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

int32_t toIntOrZero(const std::string &text) {
    const std::string t = Trim(text);
    if (t.empty())
        return 0;
    try {
        size_t used = 0;
        const long long v = std::stoll(t, &used);
        if (used != t.size() || v < INT32_MIN || v > INT32_MAX)
            return 0;
        return static_cast<int32_t>(v);
    } catch (...) {
        return 0;
    }
}

TDateTime localTodayUtc() {
    return LocalToUtc(std::floor(CurrentLocalTime()));
}

// Whether a Last-Modified header gives a usable instant.
bool readLastModified(const std::string &header, TDateTime &utc) {
    if (Trim(header).empty())
        return false;
    return ParseHttpDate(Trim(header), utc);
}

// Gives the first column of the statement's row (INSERT ... RETURNING), 0 when it has none.
int32_t runStatement(TQueryWrapper *q, const TStrings &lines,
                     const std::function<void(TQueryWrapper &)> &bind) {
    SafeClose(q);
    q->sql().clear();
    for (const auto &line : lines)
        q->sql().add(line);
    q->prepare();
    if (bind)
        bind(*q);
    ExecTimed(q);
    const int32_t first = q->eof() ? 0 : q->fieldAsInt(0);
    SafeClose(q);
    SafeUnprepare(q);
    return first;
}

void setText(TQueryWrapper &q, int index, std::string_view text, size_t column) {
    q.setParamString(index, CutToColumn(text, column));
}

} // namespace

// A stored article as the identity test needs it.
struct TkelpoWorkerThreadPrAtomRssFeeds::TStoredArticle {
    int32_t Id = 0;
    std::string Guid;
    std::string ArticleMD5;
    TDateTime Modified = -1;
    bool Deleted = false;
};

// The identity of an item, read once. For Atom also the texts it was taken from, which are the
// texts stored.
struct TkelpoWorkerThreadPrAtomRssFeeds::TItemIdentity {
    std::string guid; // the explicit guid or id, else the digest
    bool explicitGuid = false;
    std::string digest;
    std::string title, content, summary; // Atom
};

// What an item names beside its row: stored once the row is written (a new row has no id before).
struct TkelpoWorkerThreadPrAtomRssFeeds::TPendingChildren {
    struct Enclosure {
        std::string type;
        int32_t length;
        std::string address;
    };
    std::vector<Enclosure> enclosures;
    std::vector<std::string> relatedLinks;
};

// One document being processed: its inputs and the working lists of the processors.
struct TkelpoWorkerThreadPrAtomRssFeeds::TDocument {
    std::string fingerprint;
    TkelpoTrdJobPropClass *result = nullptr;
    TFeedProperty *stored = nullptr;
    platform::xml::Document xml;
    Node root;
    int32_t feedId = -1;
    bool storedFeed = false;
    std::unique_ptr<TNewCustomTagsClass> feedTags = std::make_unique<TNewCustomTagsClass>();
    std::vector<std::unique_ptr<TNewCustomTagsClass>> itemTags;
    std::vector<std::pair<std::string, int32_t>> links;
    // The stored articles the document's items may match, in the order they are tried (rows with
    // deleted = 0 first); looked up once, before any item is written.
    std::vector<TStoredArticle> stored_;
    std::unordered_map<std::string, size_t> byGuid, byDigest; // the first row of each value
    bool storedLoaded = false;
    std::unordered_map<const void *, TItemIdentity> identities; // per item element
    std::string rootBase; // RFC 3986 base of the root: its xml:base against the document's address
};

TkelpoWorkerThreadPrAtomRssFeeds::TkelpoWorkerThreadPrAtomRssFeeds(TkelpoWorkerEnvironment environment,
                                                                   TDbConnWrapper *workersConnection,
                                                                   int32_t connectTimeoutMs)
    : TkelpoWorkerThreadBase(std::move(environment), connectTimeoutMs, cDefaultHttpTimeoutMs),
      FDatabase(workersConnection) {
    FTransaction = NewTransaction(true);
    FTransaction->setDatabase(FDatabase);
    FQuery = NewQuery(true);
    FQuery->setTransaction(FTransaction);
    JobQueue = std::make_unique<TIRoundList>(&TkelpoWorkerThreadPrAtomRssFeeds::FreeJob);
}

TkelpoWorkerThreadPrAtomRssFeeds::~TkelpoWorkerThreadPrAtomRssFeeds() {
    StopAndTerminate();
    WaitFor();
    RollbackQuietly();
    ReleaseQuery(FQuery);
    ReleaseTransaction(FTransaction);
}

void TkelpoWorkerThreadPrAtomRssFeeds::Execute() {
    struct EndMark {
        std::atomic<bool> &ended;
        ~EndMark() { ended = true; }
    } endMark{FEnded};
    FeedOperation = cunknown;
    FFeedRows = std::make_unique<TFeeds>(FDatabase);
    while (!Terminated()) {
        try {
            PRoundListNode node = JobQueue->TakeFirst();
            while (node && !Terminated()) {
                ProcessJob(node);
                if (GetStopRequested()) {
                    JobQueue->Clear();
                    break;
                }
                node = JobQueue->TakeFirst();
                if (node)
                    SleepUnlessStopped(55);
            }
            // Nothing wakes an idle worker: it looks at its queue once a second. A stop ends the wait.
            if (!GetStopRequested())
                SleepUnlessStopped(1000);
            else if (!Terminated())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } catch (...) {
            // the loop goes on with the next job
        }
    }
    JobQueue->Clear();
    FFeedRows.reset();
}

void TkelpoWorkerThreadPrAtomRssFeeds::ProcessJob(PRoundListNode node) {
    auto *job = static_cast<TWorkerJob *>(node->Item);
    std::string ifModifiedSince, etag, fileName;
    TFeedProperty *feedObject = nullptr;
    FUserDataDelivered = false;
    try {
        SetBusy(true);
        JobUserName.clear();
        JobPassword.clear();
        JobUrl.clear();
        TargetFolder.clear();
        job->TakerThreadId = ThreadID();
        FeedId = job->ItemId;
        SetCurrentJobType(job->JobType);
        UserData = job->UserData;
        if (!job->Url.empty())
            JobUrl = TrimUrlTail(job->Url);
        if (!job->Folder.empty())
            TargetFolder = job->Folder;
        NewArticleIds.clear();
        NewArticleCount = -1;
        bool skip = false;
        switch (job->JobType) {
        case CfeedOperation:
            if (FeedId >= 1) {
                FFeedRows->Clear();
                FFeedRows->LoadByIds({FeedId}, "[AllowOPML]", 2147483647, 0);
                if (FFeedRows->Count() != 1) {
                    skip = true;
                } else {
                    feedObject = FFeedRows->GetItem(0);
                    JobUrl = feedObject->Link;
                    if (contains(UpperCase(JobUrl), "DELMARKED:") || LowerCase(Trim(JobUrl)) == "archive")
                        skip = true;
                    FeedTitle = feedObject->Title;
                    if (feedObject->PageLastModified != -1)
                        ifModifiedSince = FormatHttpDate(feedObject->PageLastModified);
                    etag = feedObject->ETag;
                    JobUserName = feedObject->UserName;
                    JobPassword = feedObject->GetPassword();
                }
            }
            BeginFeedJob();
            break;
        case CgetEnclosure:
            TargetFolder = Trim(TargetFolder);
            if (TargetFolder.empty())
                TargetFolder = Environment().DownloadFolder;
            if (!TargetFolder.empty() && TargetFolder.back() != '/')
                TargetFolder += '/';
            fileName = UrlToFileName(JobUrl);
            skip = !IsEnclosureWanted(FeedId);
            break;
        default:
            break;
        }
        // A feed being added may carry "user:password@" in its address: taken out before any event.
        if (job->JobType == CfeedOperation && FeedId < 1)
            ExtractUrlCredentials(JobUrl, JobUserName, JobPassword);
        DoStartWorking();
        if (!Terminated() && !skip)
            SendRequest(JobUrl, ifModifiedSince, etag, JobUserName, JobPassword, TargetFolder, fileName,
                        UserData, feedObject);
    } catch (...) {
        // the job ends here; its closing steps follow
    }

    NewArticleIds.clear();
    try {
        // A record that never reached its receiver is the job's to free.
        if (FUserDataDelivered)
            job->UserData = nullptr;
        JobQueue->Delete(node);
    } catch (...) {
    }
    try {
        SetBusy(false);
        DoStopWorking();
    } catch (...) {
    }
    FoundUrls.clear();
    FoundTitles.clear();
    if (FFeedRows)
        FFeedRows->Clear();
    JobUserName.clear();
    JobPassword.clear();
    JobUrl.clear();
    FeedTitle.clear();
    ContentType.clear();
    ErrorMessage.clear();
    UserData = nullptr;
    FeedId = -1;
    ContentSize = 0;
    HttpCode = 0;
    TerminateDownload = false;
    SetCurrentJobType(CNoJob);
}

void TkelpoWorkerThreadPrAtomRssFeeds::FreeJob(void *item) {
    auto *job = static_cast<TWorkerJob *>(item);
    if (!job)
        return;
    if (job->UserData) {
        if (job->JobType == CgetRawData) {
            auto *record = static_cast<THttpRawDataReq *>(job->UserData);
            if (record->OwnsStream)
                delete record->Stream;
            delete record;
        } else if (job->JobType == CfeedOperation && job->ItemId < 1) {
            delete static_cast<TAddFeedExt_ *>(job->UserData);
        }
    }
    delete job;
}

// ---------------------------------------------------------------------------------------------
// The queue

int32_t TkelpoWorkerThreadPrAtomRssFeeds::QueueLength() const {
    return JobQueue ? JobQueue->GetCount() : 0;
}

void TkelpoWorkerThreadPrAtomRssFeeds::QueueFeedJob(int32_t feedId, bool atHead) {
    if (Terminated())
        return;
    auto *job = new TWorkerJob;
    job->ItemId = feedId;
    job->JobType = CfeedOperation;
    JobQueue->Add(job, atHead);
}

void TkelpoWorkerThreadPrAtomRssFeeds::QueueEnclosureJob(const std::string &url, int32_t enclosureId,
                                                         TQueueJobTypes jobType, const std::string &folder) {
    if (Terminated())
        return;
    auto *job = new TWorkerJob;
    job->Url = url;
    EnsureHttpScheme(job->Url);
    if (jobType == CgetEnclosure && !folder.empty())
        job->Folder = folder;
    job->ItemId = enclosureId;
    job->JobType = jobType;
    JobQueue->Add(job, true);
}

void TkelpoWorkerThreadPrAtomRssFeeds::QueueJob(const std::string &url, void *userData, int32_t itemId,
                                                TQueueJobTypes jobType) {
    auto *job = new TWorkerJob;
    job->Url = url;
    EnsureHttpScheme(job->Url);
    job->ItemId = itemId;
    job->JobType = jobType;
    job->UserData = userData;
    if (Terminated()) {
        FreeJob(job);
        return;
    }
    JobQueue->Add(job, true);
}

bool TkelpoWorkerThreadPrAtomRssFeeds::HasQueuedJobType(TQueueJobTypes jobType, int32_t exceptThread) const {
    return HasQueuedItem(INT32_MIN, jobType, exceptThread);
}

bool TkelpoWorkerThreadPrAtomRssFeeds::HasQueuedItem(int32_t itemId, TQueueJobTypes jobType,
                                                     int32_t exceptThread) const {
    if (Terminated() || !JobQueue)
        return false;
    struct Key {
        int32_t itemId;
        TQueueJobTypes jobType;
        uint32_t except;
    } key{itemId, jobType, exceptThread > 0 ? static_cast<uint32_t>(exceptThread) : 0u};
    return JobQueue->Find(&key, nullptr, [](void *, void *item, void *k) {
        const auto *job = static_cast<const TWorkerJob *>(item);
        const auto *want = static_cast<const Key *>(k);
        if (job->JobType != want->jobType || (want->itemId != INT32_MIN && job->ItemId != want->itemId))
            return false;
        return want->except == 0 || job->TakerThreadId.load() != want->except;
    }) != nullptr;
}

bool TkelpoWorkerThreadPrAtomRssFeeds::IsEnclosureWanted(int32_t enclosureId) {
    try {
        StartTransaction();
        SafeClose(FQuery);
        FQuery->sql().clear();
        FQuery->sql().add("select e.enclosure_id");
        FQuery->sql().add("from enclosures e,articles a");
        FQuery->sql().add("where e.enclosure_id=?");
        FQuery->sql().add("  and a.id=e.article_id");
        FQuery->sql().add("  and a.deleted=0");
        FQuery->prepare();
        FQuery->setParamInt(0, enclosureId);
        FQuery->execute();
        const bool found = !FQuery->eof();
        SafeClose(FQuery);
        FTransaction->commit();
        return found;
    } catch (...) {
        RollbackQuietly();
        return false;
    }
}

void TkelpoWorkerThreadPrAtomRssFeeds::ResetJobState() {
    try {
        SafeClose(FQuery);
        FQuery->sql().clear();
    } catch (...) {
    }
    FeedTitle.clear();
    LocalFileName.clear();
    FeedOperation = cunknown;
    HttpCode = 0;
    ContentType.clear();
    ContentSize = 0;
    ErrorCategory = noErrors;
    TargetFolder.clear();
    ParentItemId = 0;
    DeletedCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Results

void TkelpoWorkerThreadPrAtomRssFeeds::ProcessResult(TkelpoTrdJobPropClass *payload, void *userData,
                                                     int phase, TFeedProperty *feedObject) {
    if (payload) {
        ContentSize =
            payload->Stream ? payload->Stream->Size() : payload->ContentLength;
        ContentType = payload->ContentType;
        HttpCode = payload->ResultCode;
        LocalFileName = payload->FileName;
    } else {
        ContentSize = 0;
    }
    if (GetStopRequested())
        return;
    switch (GetCurrentJobType()) {
    case CfeedOperation:
        ProcessFeed(payload, userData, feedObject);
        break;
    case CgetArticle:
        ProcessWebPage(payload, userData, feedObject);
        break;
    case CgetEnclosure:
        ProcessEnclosure(payload, userData, phase, feedObject);
        break;
    case CgetRawData:
        ProcessRawData(payload, userData, feedObject);
        break;
    default:
        break;
    }
}

void TkelpoWorkerThreadPrAtomRssFeeds::ProcessRawData(TkelpoTrdJobPropClass *payload, void *userData,
                                                      TFeedProperty *) {
    auto *record = static_cast<THttpRawDataReq *>(userData);
    if (!record)
        return;
    UserData = record;
    // A failed or cut-short transfer says why.
    if (payload && payload->Failed)
        ErrorMessage = payload->ErrorMessage;
    // From here on the record is this step's: it is freed below whatever the handler does.
    FUserDataDelivered = true;
    if (payload && payload->Stream && payload->Stream != record->Stream) {
        if (record->OwnsStream)
            delete record->Stream;
        record->Stream = payload->Stream;
        payload->StreamNotOwned = true;
        record->OwnsStream = true;
    }
    // A file is closed before the event, so that the handler can open it.
    if (record->OwnsStream && dynamic_cast<TFileStreamExt *>(record->Stream)) {
        delete record->Stream;
        record->Stream = nullptr;
        if (payload)
            payload->Stream = nullptr;
    }
    // The handler's call holds the record too: when a stop ends the wait while the handler still runs,
    // the record goes only when the handler is done with it.
    std::shared_ptr<THttpRawDataReq> holder(record, [](THttpRawDataReq *r) {
        try {
            if (r->OwnsStream)
                delete r->Stream;
            delete r;
        } catch (...) {
        }
    });
    if (payload && payload->Stream == record->Stream)
        payload->Stream = nullptr; // the record's from here
    DoRawDataDownloaded(holder);
    holder.reset();
    UserData = nullptr;
}

// No job fetches article pages: the result is only reported.
void TkelpoWorkerThreadPrAtomRssFeeds::ProcessWebPage(TkelpoTrdJobPropClass *payload, void *,
                                                      TFeedProperty *) {
    if (payload && payload->Failed) {
        ErrorCategory = ErrHttpGet;
        ErrorMessage = payload->ErrorMessage;
    }
    DoWebPageDownLoaded();
}

void TkelpoWorkerThreadPrAtomRssFeeds::ProcessEnclosure(TkelpoTrdJobPropClass *payload, void *, int phase,
                                                        TFeedProperty *) {
    const int32_t enclosureId = FeedId;
    const TDateTime nowUtc = LocalToUtc(CurrentLocalTime());
    const int32_t code = payload ? payload->ResultCode : cFailureCode;
    try {
        // Only a complete 200 answer is a download; the transfer's own failure counts as much as the code.
        if (phase == 2 && (!payload || payload->Failed || code != 200)) {
            std::string tempFile = payload ? payload->FileName : std::string();
            if (payload)
                payload->FreeStream();
            if (!tempFile.empty())
                DeleteFileWide(tempFile);
            LocalFileName.clear();
            try {
                StartTransaction();
                runStatement(
                    FQuery,
                    {"update Enclosures",
                     "set download_status=?,filelocation=?,downloadStart=?,downloadEnd=?,lasthttpcode=?",
                     "where enclosure_id=?"},
                    [&](TQueryWrapper &q) {
                        q.setParamInt(0, 3);
                        q.setParamString(1, "");
                        q.setParamDateTime(2, nowUtc);
                        q.setParamDateTime(3, nowUtc);
                        q.setParamInt(4, code);
                        q.setParamInt(5, enclosureId);
                    });
                FTransaction->commit();
            } catch (...) {
                RollbackQuietly();
                throw;
            }
            ErrorMessage = std::string("Enclosure download failed !") + "\r\n" +
                           (payload ? payload->ErrorMessage : std::string());
            throw Exception(ErrorMessage);
        }
        StartTransaction();
        SafeClose(FQuery);
        FQuery->sql().clear();
        FQuery->sql().add("select article_id");
        FQuery->sql().add("from Enclosures");
        FQuery->sql().add("where enclosure_id=?");
        FQuery->prepare();
        FQuery->setParamInt(0, enclosureId);
        FQuery->execute();
        if (!FQuery->eof())
            ParentItemId = FQuery->fieldAsInt(0);
        SafeClose(FQuery);
        const std::string file = payload ? payload->FileName : std::string();
        if (phase == 1) {
            runStatement(FQuery,
                         {"update Enclosures",
                          "set download_status=?,filelocation=?,downloadStart=?,downloadEnd=?,lasthttpcode=?",
                          "where enclosure_id=?"},
                         [&](TQueryWrapper &q) {
                             q.setParamInt(0, 1);
                             setText(q, 1, file, ColumnSize::EnclosureFile);
                             q.setParamDateTime(2, nowUtc);
                             q.setParamDateTime(3, nowUtc);
                             q.setParamInt(4, code);
                             q.setParamInt(5, enclosureId);
                         });
        } else {
            runStatement(FQuery,
                         {"update Enclosures",
                          "set download_status=?,filelocation=?,downloadEnd=?,lasthttpcode=?",
                          "where enclosure_id=?"},
                         [&](TQueryWrapper &q) {
                             q.setParamInt(0, 2);
                             setText(q, 1, file, ColumnSize::EnclosureFile);
                             q.setParamDateTime(2, nowUtc);
                             q.setParamInt(3, code);
                             q.setParamInt(4, enclosureId);
                         });
        }
        FTransaction->commit();
    } catch (const std::exception &e) {
        ErrorMessage = e.what();
        ErrorCategory = ErrDatabaseOp;
        RollbackQuietly();
    }
    if (phase == 2 && !GetStopRequested())
        DoEnclosureDownloaded();
}

void TkelpoWorkerThreadPrAtomRssFeeds::BeginFeedJob() {
    NewArticleIds.assign(255, 0);
    NewArticleCount = 0;
    ItemCount = 0;
    DeletedCount = 0;
    ErrorCategory = noErrors;
    ErrorMessage.clear();
    FoundUrls.clear();
    FoundTitles.clear();
}

// ---------------------------------------------------------------------------------------------
// Settings

void TkelpoWorkerThreadPrAtomRssFeeds::SetErrorRetryMinutes(int32_t minutes) {
    if (minutes >= 1 && minutes <= 9998)
        ErrorRetryMinutes = minutes;
}

int32_t TkelpoWorkerThreadPrAtomRssFeeds::GetArchiveSize() const {
    std::shared_lock lock(WorkerLock);
    return FWorkerArchiveSize;
}

void TkelpoWorkerThreadPrAtomRssFeeds::SetArchiveSize(int32_t size) {
    std::unique_lock lock(WorkerLock);
    FWorkerArchiveSize = size;
}

// ---------------------------------------------------------------------------------------------
// Events

void TkelpoWorkerThreadPrAtomRssFeeds::RaiseEvent(const std::function<void()> &call, bool resetAfter) {
    std::string message;
    try {
        SyncCall(call);
        return;
    } catch (const std::exception &e) {
        message = e.what();
    } catch (...) {
        message = "Unknown failure in an event handler";
    }
    if (resetAfter)
        ResetJobState();
    ErrorCategory = ErrUnknown;
    ErrorMessage = message;
}

// Each call owns copies of what it hands over: a stop may end the wait while the handler still runs.

void TkelpoWorkerThreadPrAtomRssFeeds::DoFeedProcessed() {
    FFeedProcessedRaised = true;
    if (!OnFeedProcessed || GetStopRequested())
        return;
    TDynIntArray ids;
    if (NewArticleCount > 0)
        ids.assign(NewArticleIds.begin(), NewArticleIds.begin() + NewArticleCount);
    // From here the receiver owns a new feed's record.
    if (UserData && GetCurrentJobType() == CfeedOperation)
        FUserDataDelivered = true;
    RaiseEvent([handler = OnFeedProcessed, id = ThreadID(), count = QueueLength(), url = JobUrl,
                feed = FeedId, title = FeedTitle, items = ItemCount, op = FeedOperation, data = UserData,
                code = HttpCode, deleted = DeletedCount, cat = ErrorCategory, msg = ErrorMessage, ids] {
        handler(id, count, url, feed, title, items, op, data, code, deleted, cat, msg, ids);
    });
}

void TkelpoWorkerThreadPrAtomRssFeeds::DoNoNeedForUpdate() {
    if (!OnNoNeedForUpdate || GetStopRequested())
        return;
    RaiseEvent([handler = OnNoNeedForUpdate, feed = FeedId, title = FeedTitle] { handler(feed, title); });
}

void TkelpoWorkerThreadPrAtomRssFeeds::DoFeedAutoDiscovery() {
    if (!OnFeedAutoDiscovery || GetStopRequested())
        return;
    RaiseEvent([handler = OnFeedAutoDiscovery, url = JobUrl, urls = FoundUrls, titles = FoundTitles] {
        handler(url, urls, titles);
    });
}

void TkelpoWorkerThreadPrAtomRssFeeds::DoStartWorking() {
    if (!OnStartWorking || GetStopRequested())
        return;
    RaiseEvent([handler = OnStartWorking, id = ThreadID(), item = FeedId, url = JobUrl, count = QueueLength(),
                type = GetCurrentJobType()] { handler(id, item, url, count, type); },
               false);
}

void TkelpoWorkerThreadPrAtomRssFeeds::DoStopWorking() {
    if (OnStopWorking && !GetStopRequested())
        RaiseEvent([handler = OnStopWorking, id = ThreadID(), item = FeedId, url = JobUrl,
                    count = QueueLength(),
                    type = GetCurrentJobType()] { handler(id, item, url, count, type); });
    ResetJobState();
}

void TkelpoWorkerThreadPrAtomRssFeeds::DoWebPageDownLoaded() {
    if (!OnArticleWebPageDownLoaded || GetStopRequested())
        return;
    RaiseEvent([handler = OnArticleWebPageDownLoaded, id = ThreadID(), item = FeedId, url = JobUrl,
                size = ContentSize, cat = ErrorCategory,
                msg = ErrorMessage] { handler(id, item, url, size, cat, msg); });
}

void TkelpoWorkerThreadPrAtomRssFeeds::DoEnclosureDownloaded() {
    if (!OnEnclosureDownloaded || GetStopRequested())
        return;
    RaiseEvent(
        [handler = OnEnclosureDownloaded, id = ThreadID(), item = FeedId, url = JobUrl, size = ContentSize,
         type = ContentType, file = LocalFileName, cat = ErrorCategory,
         msg = ErrorMessage] { handler(id, static_cast<uint32_t>(item), url, size, type, file, cat, msg); });
}

void TkelpoWorkerThreadPrAtomRssFeeds::DoRawDataDownloaded(const std::shared_ptr<THttpRawDataReq> &record) {
    if (!OnRawDataDownloaded || GetStopRequested())
        return;
    RaiseEvent([handler = OnRawDataDownloaded, id = ThreadID(), url = JobUrl, msg = ErrorMessage,
                code = HttpCode, type = ContentType, size = ContentSize,
                record] { handler(static_cast<int32_t>(id), url, msg, code, type, size, record.get()); });
}

// ---------------------------------------------------------------------------------------------
// Intake

void TkelpoWorkerThreadPrAtomRssFeeds::ProcessFeed(TkelpoTrdJobPropClass *result, void *userData,
                                                   TFeedProperty *storedFeed) {
    FeedOperation = (storedFeed && storedFeed->Id != -1) ? cUpdate : cInsert;
    UserData = userData;
    FFeedProcessedRaised = false;
    FPendingHttpCode = 0;
    ItemCount = 0;
    if (result) {
        ErrorCategory = result->Failed ? ErrHttpGet : noErrors;
        ErrorMessage = result->ErrorMessage;
        HttpCode = result->ResultCode;
        ContentType = result->ContentType;
    }
    bool pagePath = false;
    try {
        if (!result || !result->Stream) {
            if (FeedId > 0) {
                try {
                    ScheduleNextUpdate(FeedId, true, result ? result->ResultCode : cFailureCode);
                } catch (const std::exception &e) {
                    RollbackQuietly();
                    ErrorCategory = ErrDatabaseOp;
                    ErrorMessage = e.what();
                }
            } else {
                // A feed being added is never left without an answer.
                if (ErrorCategory == noErrors)
                    ErrorCategory = ErrHttpGet;
                if (ErrorMessage.empty() && result)
                    ErrorMessage = HttpStatusText(result->ResultCode);
                FeedId = -1;
                DoFeedProcessed();
            }
        } else if (result->Failed && result->ResultCode == 200) {
            // A transfer that failed brought part of the document at most: nothing of it is taken in,
            // and the feed comes back after the retry minutes as after any failed fetch.
            NewArticleIds.clear();
            NewArticleCount = -1;
            if (FeedOperation == cInsert) {
                FeedId = -1;
            } else {
                if (!(storedFeed && storedFeed->LastHTTPCode == 200))
                    FPendingHttpCode = 200;
                ScheduleNextUpdate(FeedId, true, cFailureCode);
            }
            DoFeedProcessed();
        } else if (FeedOperation == cInsert) {
            if (result->ResultCode == 200) {
                if (!result->Url.empty())
                    JobUrl = result->Url;
                const std::string upperUrl = UpperCase(JobUrl);
                const std::string body = result->Stream->ReadAllBytes();
                if (contains(LowerCase(result->ContentType), "text/html") && !contains(upperUrl, ".XML") &&
                    !contains(upperUrl, ".ATOM") && !IsFeedContent(body)) {
                    pagePath = true;
                    FoundUrls.clear();
                    FoundTitles.clear();
                    DiscoverFeedLinks(JobUrl, body, FoundUrls, FoundTitles);
                    if (FoundUrls.empty())
                        RaiseMsg(msg65193, JobUrl);
                    DoFeedAutoDiscovery();
                    FoundUrls.clear();
                    FoundTitles.clear();
                    return;
                }
                ParseFeedDocument(result, nullptr);
            } else if (result->ResultCode > 304) {
                throw Exception("");
            } else {
                // 201 to 304 while adding: nothing to store, but the caller gets its answer; a failed
                // transfer keeps the transport's reason (time-out, refused, endless redirect).
                ErrorCategory = ErrHttpGet;
                if (!result->Failed || ErrorMessage.empty())
                    ErrorMessage = HttpStatusText(result->ResultCode);
            }
        } else {
            ParseFeedDocument(result, storedFeed);
        }
    } catch (const std::exception &e) {
        ErrorCategory = ErrUnknown;
        ErrorMessage = JoinErrorText(ErrorMessage, ";", e.what());
        NewArticleIds.clear();
        NewArticleCount = -1;
        try {
            if (FeedOperation == cInsert)
                FeedId = -1;
            DoFeedProcessed();
        } catch (...) {
        }
    }
    WritePendingHttpCode();
    // An added feed that failed at any stage still raises its completion, with feed id -1, so the
    // caller is never left waiting nor takes the failure for a success.
    if (!pagePath && FeedOperation == cInsert && !FFeedProcessedRaised) {
        if (ErrorCategory == noErrors)
            ErrorCategory = ErrUnknown;
        FeedId = -1;
        NewArticleIds.clear();
        NewArticleCount = -1;
        DoFeedProcessed();
    }
    if (!pagePath)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TkelpoWorkerThreadPrAtomRssFeeds::ReadWhitespaceMode() {
    if (WhitespaceMode != 0)
        return;
    TConfiguration *config = Environment().Configuration;
    if (!config) {
        WhitespaceMode = -1;
        return;
    }
    try {
        WhitespaceMode = config->ReadString("usexmlwhitespacehandling", "0") == "1" ? 1 : -1;
    } catch (...) {
        WhitespaceMode = 0;
    }
}

void TkelpoWorkerThreadPrAtomRssFeeds::ParseFeedDocument(TkelpoTrdJobPropClass *result,
                                                         TFeedProperty *storedFeed) {
    ReadWhitespaceMode();
    DocumentBase.clear();
    const bool adding = FeedId < 1;
    const int32_t code = result->ResultCode;
    if (adding && code != 200)
        return;
    if (!adding && code != 200) {
        // One write for both: the next update time and the answer's code.
        ScheduleNextUpdate(FeedId, true, code, true);
        if (code == 304) {
            result->Failed = false;
            ErrorCategory = noErrors;
            DoNoNeedForUpdate();
        } else if (code != 302) {
            DoFeedProcessed();
        }
        return;
    }
    if (!adding && !(storedFeed && storedFeed->LastHTTPCode == 200))
        FPendingHttpCode = 200;

    TDocument doc;
    doc.result = result;
    doc.stored = storedFeed;
    doc.storedFeed = !adding;
    doc.feedId = adding ? -1 : FeedId;
    try {
        std::string bytes = result->Stream->ReadAllBytes();
        const bool decoded = DecodeToUtf8(bytes);
        if (RepairFeedXml(bytes) || decoded)
            result->ReplaceStream(std::make_unique<TMemoryStream>(bytes));
        platform::xml::ParseOptions options;
        options.url = JobUrl;
        doc.xml = platform::xml::Document::parse(bytes, options);
        if (!doc.xml.ok()) {
            FixLineBreaks(bytes);
            doc.xml = platform::xml::Document::parse(bytes, options);
            if (!doc.xml.ok()) {
                std::string reason = doc.xml.errorText(1);
                throw Exception(reason.empty() ? kelpoMsgText(msg65194) : reason);
            }
        }
        doc.fingerprint = StreamMD5Hex(bytes);
        if (storedFeed && doc.fingerprint == storedFeed->FeedMD5) {
            ScheduleNextUpdate(FeedId, true, code);
            result->Failed = false;
            ErrorCategory = noErrors;
            DoNoNeedForUpdate();
            return;
        }
    } catch (const EAbort &) {
        throw;
    } catch (const std::exception &e) {
        if (!adding) {
            try {
                ScheduleNextUpdate(FeedId, true, code);
            } catch (...) {
                RollbackQuietly();
            }
        }
        ErrorMessage = JoinErrorText(e.what(), " : ", ErrorMessage);
        ErrorCategory = ErrXMLparse;
        return;
    }

    doc.root = doc.xml.root();
    if (!doc.root)
        throw Exception(std::string(kelpoMsgText(msg65194)) + " " + JobUrl);
    doc.rootBase = doc.root.resolvedBase();
    if (doc.rootBase.empty())
        doc.rootBase = JobUrl;
    const std::string name = doc.root.upperName();
    auto setBase = [&] {
        const std::string base = doc.root.attribute("xml:base");
        DocumentBase = base.empty() ? base : ValidateBaseUrl(base);
    };
    auto namespaceFailure = [&](const std::string &message) {
        ErrorCategory = ErrXMLparse;
        ErrorMessage = message;
        if (!adding) {
            try {
                ScheduleNextUpdate(FeedId, true, cFailureCode);
            } catch (...) {
                RollbackQuietly();
            }
        }
    };
    if (name != "FEED" && contains(name, "RDF")) {
        if (!doc.root.hasAttributes())
            return namespaceFailure(FormatMsg(msg65188));
        const std::string ns = doc.root.attribute("xmlns:rdf");
        if (!contains(ns, cRdfSyntaxNs))
            return namespaceFailure(FormatMsg(msg65187, ns));
        setBase();
        ParseRssChannel(doc, true);
    } else if (name != "FEED" && name == "RSS") {
        (void)doc.root.attribute("version");
        setBase();
        ParseRssChannel(doc, false);
    } else if (name != "FEED") {
        if (!adding)
            ScheduleNextUpdate(FeedId, true, cFailureCode);
        RaiseMsg(msg65192, JobUrl, ContentType);
    } else {
        const std::string ns = doc.root.attribute("xmlns");
        const bool atom10 = contains(ns, cAtom10Ns);
        if (!atom10 && !contains(ns, cAtom03Ns))
            return namespaceFailure(FormatMsg(msg65187, ns));
        setBase();
        ParseAtomFeed(doc, atom10);
    }
}

namespace {

enum class WideForm { None, Utf16LE, Utf16BE, Utf32LE, Utf32BE };

// The form of the first bytes and the length of the mark in front of them.
WideForm detectWideForm(std::string_view b, size_t &markLength) {
    auto at = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0x100u; };
    markLength = 0;
    if (at(0) == 0x00 && at(1) == 0x00 && at(2) == 0xFE && at(3) == 0xFF) {
        markLength = 4;
        return WideForm::Utf32BE;
    }
    if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0x00 && at(3) == 0x00) {
        markLength = 4;
        return WideForm::Utf32LE;
    }
    if (at(0) == 0xFE && at(1) == 0xFF) {
        markLength = 2;
        return WideForm::Utf16BE;
    }
    if (at(0) == 0xFF && at(1) == 0xFE) {
        markLength = 2;
        return WideForm::Utf16LE;
    }
    // Without a mark, "<" (and what follows it) in the widths and orders XML allows.
    if (at(0) == 0x00 && at(1) == 0x00 && at(2) == 0x00 && at(3) == 0x3C)
        return WideForm::Utf32BE;
    if (at(0) == 0x3C && at(1) == 0x00 && at(2) == 0x00 && at(3) == 0x00)
        return WideForm::Utf32LE;
    if (at(0) == 0x00 && at(1) == 0x3C && at(2) == 0x00 && at(3) != 0x00 && at(3) < 0x100)
        return WideForm::Utf16BE;
    if (at(0) == 0x3C && at(1) == 0x00 && at(2) != 0x00 && at(2) < 0x100 && at(3) == 0x00)
        return WideForm::Utf16LE;
    return WideForm::None;
}

std::string wideToUtf8(std::string_view b, WideForm form) {
    const bool wide32 = form == WideForm::Utf32LE || form == WideForm::Utf32BE;
    const bool little = form == WideForm::Utf16LE || form == WideForm::Utf32LE;
    const size_t unit = wide32 ? 4 : 2;
    auto read = [&](size_t i) {
        uint32_t v = 0;
        for (size_t k = 0; k < unit; ++k) {
            const uint32_t byte = static_cast<unsigned char>(b[i + (little ? unit - 1 - k : k)]);
            v = (v << 8) | byte;
        }
        return v;
    };
    std::string out;
    out.reserve(b.size());
    for (size_t i = 0; i + unit <= b.size(); i += unit) {
        uint32_t cp = read(i);
        if (!wide32 && cp >= 0xD800 && cp <= 0xDBFF && i + 2 * unit <= b.size()) {
            const uint32_t low = read(i + unit);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += unit;
            }
        }
        platform::utf8::Append(out, static_cast<char32_t>(cp)); // a lone surrogate becomes U+FFFD
    }
    return out;
}

// The declaration's encoding, when it names one, becomes UTF-8.
void declareUtf8(std::string &bytes) {
    if (bytes.rfind("<?xml", 0) != 0)
        return;
    const size_t end = bytes.find("?>");
    if (end == std::string::npos)
        return;
    const size_t name = bytes.find("encoding", 5);
    if (name == std::string::npos || name > end)
        return;
    const size_t open = bytes.find_first_of("\"'", name);
    if (open == std::string::npos || open > end)
        return;
    const size_t close = bytes.find(bytes[open], open + 1);
    if (close == std::string::npos || close > end)
        return;
    bytes.replace(open + 1, close - open - 1, "UTF-8");
}

} // namespace

bool TkelpoWorkerThreadPrAtomRssFeeds::DecodeToUtf8(std::string &bytes) {
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        bytes.erase(0, 3);
        return true;
    }
    size_t mark = 0;
    const WideForm form = detectWideForm(bytes, mark);
    if (form == WideForm::None)
        return false;
    std::string out = wideToUtf8(std::string_view(bytes).substr(mark), form);
    declareUtf8(out);
    bytes.swap(out);
    return true;
}

bool TkelpoWorkerThreadPrAtomRssFeeds::RepairFeedXml(std::string &bytes) {
    if (bytes.empty())
        return false;
    bool changed = false;
    const std::string head = bytes.substr(0, std::min<size_t>(512, bytes.size()));
    if (!contains(head, "<?xml ")) {
        bytes.insert(0, "<?xml version=\"1.0\" ?>");
        changed = true;
    } else if (contains(UpperCase(head), "\"ISO-8859-1\"") && bytes.find('\x80') != std::string::npos) {
        std::string out;
        out.reserve(bytes.size() + 64);
        for (char c : bytes) {
            if (c == '\x80')
                out += "&#8364;";
            else
                out += c;
        }
        bytes.swap(out);
        changed = true;
    }
    // XML knows only the lower-case x of a hexadecimal reference; the parser would drop "&#".
    for (size_t p = bytes.find("&#X"); p != std::string::npos; p = bytes.find("&#X", p + 3)) {
        bytes[p + 2] = 'x';
        changed = true;
    }
    return changed;
}

void TkelpoWorkerThreadPrAtomRssFeeds::FixLineBreaks(std::string &bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))
            bytes[i] = '\n';
}

bool TkelpoWorkerThreadPrAtomRssFeeds::IsFeedContent(const std::string &text) {
    std::string t = LowerCase(Trim(text).substr(0, 4096));
    for (const char *marker : {"<rss ", "<rss>", "<feed ", "<feed>", "<rdf:"}) {
        size_t pos = t.find(marker);
        while (pos != std::string::npos) {
            const std::string_view before(t.data(), pos);
            const size_t open = before.rfind("<!--");
            const size_t close = before.rfind("-->");
            if (open == std::string_view::npos || (close != std::string_view::npos && close >= open))
                return true;
            t[pos] = '#';
            pos = t.find(marker, pos);
        }
    }
    return false;
}

std::string TkelpoWorkerThreadPrAtomRssFeeds::ValidateBaseUrl(const std::string &address) {
    std::string site, folder;
    SplitUrlBase(address, site, folder);
    const size_t scheme = site.find("://");
    if (folder.size() >= 2 && contains(folder, "://") && scheme != std::string::npos && scheme > 0 &&
        !Trim(site.substr(scheme + 3)).empty())
        return folder;
    return std::string();
}

// ---------------------------------------------------------------------------------------------
// Element helpers

std::string TkelpoWorkerThreadPrAtomRssFeeds::GetNodeContent(const Node &node, int mode) {
    if (!node)
        return std::string();
    return mode == 0 ? node.value() : node.text();
}

std::string TkelpoWorkerThreadPrAtomRssFeeds::GetInnerMarkup(const Node &element, bool raw) {
    std::string out;
    for (Node child = element.firstChild(); child; child = child.nextSibling()) {
        switch (child.kind()) {
        case NodeKind::Element: {
            const std::string name = child.name();
            out += '<';
            out += name;
            for (const auto &a : child.attributes()) {
                out += ' ';
                out += a.name;
                out += "=\"";
                out += a.value;
                out += '"';
            }
            out += '>';
            out += GetInnerMarkup(child, raw);
            out += "</";
            out += name;
            out += '>';
            std::this_thread::yield();
            if (GetStopRequested())
                throw EAbort();
            break;
        }
        case NodeKind::Text:
            if (raw)
                out += child.value();
            else if (WhitespaceMode == 1)
                out += collapseWhitespace(child.value());
            else
                out += Trim(child.value());
            break;
        case NodeKind::CData:
            out += Trim(child.value());
            break;
        default:
            break;
        }
    }
    return out;
}

bool TkelpoWorkerThreadPrAtomRssFeeds::IsSpacePreserved(const Node &element) {
    return element && element.hasAttribute("xml:space") &&
           LowerCase(Trim(element.attribute("xml:space"))) == "preserve";
}

Node TkelpoWorkerThreadPrAtomRssFeeds::FindChildElement(const Node &parent, const std::string &upperName) {
    for (Node child = parent.firstChildElement(); child; child = child.nextSiblingElement()) {
        if (GetStopRequested())
            throw EAbort();
        if (child.hasUpperName(upperName))
            return child;
    }
    return Node();
}

void TkelpoWorkerThreadPrAtomRssFeeds::AddCustomTag(const Node &element, TNewCustomTagsClass *tags,
                                                    int32_t ownerId) {
    const std::string name = element.name();
    if (name.empty() || !tags)
        return;
    TNewCustomTagBaseProperty *node = tags->Add(name, GetInnerMarkup(element, IsSpacePreserved(element)));
    node->OwnerId = ownerId;
    for (const auto &a : element.attributes()) {
        if (!node->Attributes)
            node->Attributes = std::make_unique<TNewCustomTagsClass>();
        node->Attributes->Add(a.name, a.value);
    }
}

std::string TkelpoWorkerThreadPrAtomRssFeeds::ArticleDigest(const std::string &title,
                                                            const std::string &text) {
    try {
        return ArticleFingerprint(title, text);
    } catch (...) {
        return std::string();
    }
}

// ---------------------------------------------------------------------------------------------
// Database helpers

void TkelpoWorkerThreadPrAtomRssFeeds::StartTransaction() {
    if (!FTransaction->inTransaction())
        FTransaction->start();
}

void TkelpoWorkerThreadPrAtomRssFeeds::RollbackQuietly() {
    try {
        SafeClose(FQuery);
        if (FTransaction && FTransaction->inTransaction())
            FTransaction->rollback();
    } catch (...) {
    }
}

void TkelpoWorkerThreadPrAtomRssFeeds::UpdateLastHttpCode(int32_t feedId, int32_t code) {
    try {
        StartTransaction();
        runStatement(FQuery, {"update feeds", "set lastHTTPCode=?", "where feed_id=?"},
                     [&](TQueryWrapper &q) {
                         q.setParamInt(0, code);
                         q.setParamInt(1, feedId);
                     });
        FTransaction->commit();
    } catch (...) {
        RollbackQuietly();
        throw;
    }
}

// A road that wrote nothing of the feed's row after its 200 answer still keeps the code.
void TkelpoWorkerThreadPrAtomRssFeeds::WritePendingHttpCode() {
    if (FPendingHttpCode != 0 && FeedId > 0) {
        try {
            UpdateLastHttpCode(FeedId, FPendingHttpCode);
        } catch (...) {
        }
    }
    FPendingHttpCode = 0;
}

void TkelpoWorkerThreadPrAtomRssFeeds::ScheduleNextUpdate(int32_t feedId, bool readInterval,
                                                          int32_t statusCode, bool storeStatusCode) {
    if (feedId <= 0)
        return;
    try {
        StartTransaction();
        const TDateTime now = CurrentUtcTime();
        TDateTime next;
        if (statusCode == 302 || statusCode == 404 || statusCode == 500 || statusCode == cFailureCode) {
            next = now + ErrorRetryMinutes.load() * cOneMinute;
        } else {
            int32_t interval = 0;
            if (readInterval) {
                SafeClose(FQuery);
                FQuery->sql().clear();
                FQuery->sql().add(
                    Format("select update_interval from feeds %s where feed_id=?", TableLockHint));
                FQuery->setParamInt(0, feedId);
                FQuery->execute();
                if (!FQuery->eof())
                    interval = FQuery->fieldAsInt(0);
                SafeClose(FQuery);
            }
            if (interval > 0)
                next = now + interval * cOneMinute;
            else
                next = std::min(now + ComputeSmartInterval(feedId) * cOneMinute, now + 1.0);
        }
        const bool pending = !storeStatusCode && FPendingHttpCode != 0 && feedId == FeedId;
        runStatement(FQuery,
                     {std::string("update feeds set next_feedupdate=?,last_feedupdate=?") +
                      (storeStatusCode || pending ? ",lastHTTPCode=?" : "") + " where feed_id=?"},
                     [&](TQueryWrapper &q) {
                         int p = 0;
                         q.setParamDateTime(p++, next);
                         q.setParamDateTime(p++, now);
                         if (storeStatusCode || pending)
                             q.setParamInt(p++, pending ? FPendingHttpCode : statusCode);
                         q.setParamInt(p, feedId);
                     });
        FTransaction->commit();
        if (feedId == FeedId)
            FPendingHttpCode = 0;
    } catch (...) {
        RollbackQuietly();
        throw;
    }
}

int32_t TkelpoWorkerThreadPrAtomRssFeeds::ComputeSmartInterval(int32_t feedId) {
    if (GetStopRequested())
        throw EAbort();
    const bool own = !FTransaction->inTransaction();
    std::vector<TDateTime> times;
    bool firstNull = true;
    try {
        StartTransaction();
        SafeClose(FQuery);
        FQuery->sql().clear();
        FQuery->sql().add("select  FIRST  10 modified");
        FQuery->sql().add("from articles " + TableLockHint);
        FQuery->sql().add("where feed_id=?");
        FQuery->sql().add("order by modified desc");
        FQuery->setParamInt(0, feedId);
        FQuery->execute();
        bool first = true;
        while (!FQuery->eof()) {
            if (first)
                firstNull = FQuery->fieldIsNull(0);
            first = false;
            times.push_back(FQuery->fieldAsDateTime(0));
            FQuery->next();
        }
        SafeClose(FQuery);
        if (own)
            FTransaction->commit();
    } catch (...) {
        if (own)
            RollbackQuietly();
        throw;
    }
    if (times.empty() || firstNull)
        return 10;
    auto gapSeconds = [](TDateTime a, TDateTime b) {
        return static_cast<long double>(std::trunc(std::fabs(a - b) * 86400.0));
    };
    std::vector<long double> gaps;
    gaps.push_back(gapSeconds(CurrentUtcTime(), times[0]));
    for (size_t i = 0; i + 1 < times.size(); i += 2)
        gaps.push_back(gapSeconds(times[i], times[i + 1]));
    long double logSum = 0;
    int k = 0;
    for (long double g : gaps) {
        if (g > 60) {
            logSum += std::log(g);
            ++k;
        }
    }
    if (k == 0)
        return 10;
    const long double mean = std::exp(logSum / k);
    long double minutes = mean / 60;
    if (mean > 36000)
        minutes /= 4;
    else if (mean > 7200)
        minutes /= 3;
    else
        minutes /= 2;
    const long double rounded = std::nearbyint(minutes); // halves to even
    if (rounded < 10)
        return 10;
    return rounded > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rounded);
}

int32_t TkelpoWorkerThreadPrAtomRssFeeds::PurgeArchive(int32_t feedId, int32_t archiveSize) {
    if (feedId <= 0 || archiveSize <= 0)
        return 0;
    TDynIntArray purged;
    try {
        StartTransaction();
        SafeClose(FQuery);
        FQuery->sql().clear();
        // flag+0: almost every article has flag 0, so the flag index would be read whole each time.
        FQuery->sql().add("select count(*) as total");
        FQuery->sql().add("from articles" + TableLockHint);
        FQuery->sql().add("where feed_id=?");
        FQuery->sql().add(" and deleted=0");
        FQuery->sql().add(" and flag+0=0");
        FQuery->setParamInt(0, feedId);
        FQuery->execute();
        const int32_t total = FQuery->eof() ? 0 : FQuery->fieldAsInt(0);
        SafeClose(FQuery);
        if (total > archiveSize) {
            const int32_t wanted = total - archiveSize;
            TDynIntArray ids;
            FQuery->sql().clear();
            FQuery->sql().add("select  FIRST  (?) id");
            FQuery->sql().add("from articles" + TableLockHint);
            FQuery->sql().add("where feed_id=?");
            FQuery->sql().add(" and deleted=0");
            FQuery->sql().add(" and flag+0=0");
            FQuery->sql().add("order by created asc");
            FQuery->setParamInt(0, wanted);
            FQuery->setParamInt(1, feedId);
            FQuery->execute();
            while (!FQuery->eof()) {
                ids.push_back(FQuery->fieldAsInt(0));
                FQuery->next();
            }
            SafeClose(FQuery);
            if (OnNotArticleIdsBeforeDelete)
                OnNotArticleIdsBeforeDelete(ThreadID(), feedId, ids);
            TArticles::PurgeArticles(FQuery, ids, false, -1);
            FTransaction->commit();
            purged = std::move(ids);
        } else {
            FTransaction->commit();
        }
    } catch (...) {
        // All of the batch or nothing of it: a half purge would leave articles without their
        // enclosures and links. The next update tries again.
        RollbackQuietly();
        return 0;
    }
    for (int32_t i = 0; i < NewArticleCount && i < static_cast<int32_t>(NewArticleIds.size()); ++i) {
        if (NewArticleIds[i] <= 0)
            break;
        for (int32_t id : purged) {
            if (id <= 0)
                break;
            if (id == NewArticleIds[i]) {
                NewArticleIds[i] = -NewArticleIds[i];
                break;
            }
        }
    }
    return static_cast<int32_t>(purged.size());
}

// ---------------------------------------------------------------------------------------------
// Article identity and storage

const TkelpoWorkerThreadPrAtomRssFeeds::TStoredArticle *
TkelpoWorkerThreadPrAtomRssFeeds::FindStoredArticle(TDocument &doc, const TItemIdentity &identity,
                                                    bool atom) {
    if (!doc.storedLoaded)
        return nullptr;
    if (GetStopRequested())
        throw EAbort();
    size_t best = doc.stored_.size();
    if (auto it = doc.byGuid.find(identity.guid); it != doc.byGuid.end())
        best = it->second;
    if (!atom && identity.explicitGuid && !identity.digest.empty())
        if (auto it = doc.byDigest.find(identity.digest); it != doc.byDigest.end())
            best = std::min(best, it->second);
    return best < doc.stored_.size() ? &doc.stored_[best] : nullptr;
}

void TkelpoWorkerThreadPrAtomRssFeeds::LoadStoredArticles(TDocument &doc, bool atom) {
    // The identities of every item the document holds, wherever it stands.
    std::vector<std::string> guids, digests;
    auto collect = [&](const Node &item) {
        const TItemIdentity &id = IdentityOf(doc, item, atom);
        guids.push_back(id.guid);
        if (!atom && id.explicitGuid && !id.digest.empty())
            digests.push_back(id.digest);
    };
    const char *itemName = atom ? "ENTRY" : "ITEM";
    for (Node c = doc.root.firstChildElement(); c; c = c.nextSiblingElement()) {
        if (c.hasUpperName(itemName))
            collect(c);
        else if (!atom && c.hasUpperName("CHANNEL"))
            for (Node i = c.firstChildElement(); i; i = i.nextSiblingElement())
                if (i.hasUpperName(itemName))
                    collect(i);
    }
    // Only those rows, a bounded IN list at a time; a value longer than its column matches nothing.
    std::unordered_map<int32_t, TStoredArticle> rows;
    auto query = [&](const char *column, std::vector<std::string> values, size_t columnSize) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        std::erase_if(values,
                      [&](const std::string &v) { return v.empty() || Utf8CharCount(v) > columnSize; });
        constexpr size_t cMaxInList = 1500;
        for (size_t from = 0; from < values.size(); from += cMaxInList) {
            const size_t n = std::min(cMaxInList, values.size() - from);
            std::string marks;
            for (size_t i = 0; i < n; ++i)
                marks += i ? ",?" : "?";
            SafeClose(FQuery);
            FQuery->sql().clear();
            FQuery->sql().add("select id,guid,articleMD5,modified,deleted");
            FQuery->sql().add("from articles" + TableLockHint);
            FQuery->sql().add("where feed_id=?");
            FQuery->sql().add(std::string("  and ") + column + " in (" + marks + ")");
            FQuery->prepare();
            FQuery->setParamInt(0, doc.feedId);
            for (size_t i = 0; i < n; ++i)
                FQuery->setParamString(static_cast<int>(i + 1), values[from + i]);
            FQuery->execute();
            while (!FQuery->eof()) {
                TStoredArticle a;
                a.Id = FQuery->fieldAsInt(0);
                a.Guid = FQuery->fieldIsNull(1) ? std::string() : FQuery->fieldAsString(1);
                a.ArticleMD5 = FQuery->fieldIsNull(2) ? std::string() : FQuery->fieldAsString(2);
                a.Modified = FQuery->fieldIsNull(3) ? -1.0 : FQuery->fieldAsDateTime(3);
                a.Deleted = !FQuery->fieldIsNull(4) && FQuery->fieldAsInt(4) != 0;
                rows.emplace(a.Id, std::move(a));
                FQuery->next();
            }
            SafeClose(FQuery);
            SafeUnprepare(FQuery);
        }
    };
    query("guid", std::move(guids), ColumnSize::ArticleGuid);
    query("articleMD5", std::move(digests), ColumnSize::ArticleMD5);
    // Live rows first, as the whole archive was once read, then by id.
    std::vector<std::pair<std::pair<int32_t, int32_t>, TStoredArticle>> ordered;
    for (auto &[id, a] : rows)
        ordered.push_back({{a.Deleted ? 1 : 0, id}, std::move(a)});
    std::sort(ordered.begin(), ordered.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    doc.stored_.clear();
    for (auto &o : ordered)
        doc.stored_.push_back(std::move(o.second));
    for (size_t i = 0; i < doc.stored_.size(); ++i) {
        doc.byGuid.emplace(doc.stored_[i].Guid, i);
        doc.byDigest.emplace(doc.stored_[i].ArticleMD5, i);
    }
    doc.storedLoaded = true;
}

const TkelpoWorkerThreadPrAtomRssFeeds::TItemIdentity &
TkelpoWorkerThreadPrAtomRssFeeds::IdentityOf(TDocument &doc, const Node &item, bool atom) {
    auto [it, added] = doc.identities.try_emplace(item.handle());
    if (added)
        it->second = atom ? AtomEntryIdentity(item) : RssItemIdentity(item);
    return it->second;
}

TkelpoWorkerThreadPrAtomRssFeeds::TItemIdentity
TkelpoWorkerThreadPrAtomRssFeeds::RssItemIdentity(const Node &item) {
    TItemIdentity id;
    id.guid = item.attribute("rdf:about");
    id.explicitGuid = !id.guid.empty();
    Node guidNode = FindChildElement(item, "GUID");
    if (guidNode && !guidNode.text().empty()) {
        id.guid = guidNode.text();
        id.explicitGuid = true;
    }
    Node titleNode = FindChildElement(item, "TITLE");
    Node descNode;
    for (Node c = item.firstChildElement(); c; c = c.nextSiblingElement())
        if (c.hasUpperName("DESCRIPTION") || c.hasUpperName("DC:DESCRIPTION")) {
            descNode = c;
            break;
        }
    id.digest =
        ArticleDigest(GetNodeContent(titleNode, 1),
                      descNode ? GetInnerMarkup(descNode, IsSpacePreserved(descNode)) : std::string());
    if (!id.explicitGuid)
        id.guid = id.digest;
    return id;
}

void TkelpoWorkerThreadPrAtomRssFeeds::StoreEnclosure(bool storedFeed, const std::string &type,
                                                      int32_t length, const std::string &address,
                                                      int32_t articleId) {
    if (Trim(address).empty())
        return;
    // An over-long address loses only that enclosure, not the whole document.
    if (Utf8CharCount(address) > ColumnSize::EnclosureUrl)
        return;
    if (storedFeed) {
        int32_t count = 0;
        try {
            SafeClose(FQuery);
            FQuery->sql().clear();
            FQuery->sql().add("select count(*) as idc");
            FQuery->sql().add("from enclosures");
            FQuery->sql().add("where article_id=?");
            FQuery->sql().add("  and url_=?");
            FQuery->prepare();
            FQuery->setParamInt(0, articleId);
            FQuery->setParamString(1, address);
            FQuery->execute();
            count = FQuery->eof() ? 0 : FQuery->fieldAsInt(0);
            SafeClose(FQuery);
        } catch (const std::exception &e) {
            throw Exception(std::string(kelpoMsgText(msg65198)) + "\r\n" + e.what());
        }
        if (count != 0)
            return;
    }
    const TDateTime now = CurrentUtcTime();
    runStatement(FQuery,
                 {"insert into enclosures(article_id,url_,size_,type_,downloadstart,downloadend)",
                  "values(?,?,?,?,?,?)"},
                 [&](TQueryWrapper &q) {
                     q.setParamInt(0, articleId);
                     q.setParamString(1, address);
                     q.setParamInt(2, length);
                     setText(q, 3, type, ColumnSize::EnclosureType);
                     q.setParamDateTime(4, now);
                     q.setParamDateTime(5, now);
                 });
}

void TkelpoWorkerThreadPrAtomRssFeeds::StoreRelatedLink(int32_t articleId, const std::string &address) {
    if (Trim(address).empty() || !GlobalDbHelper)
        return;
    const int32_t linkId =
        GlobalDbHelper->FindOrInsertLink(FQuery, CutToColumn(address, ColumnSize::LinkValue));
    if (linkId < 1)
        return;
    runStatement(FQuery, {"insert into articles_links(article_id,link_id)", "values(?,?)"},
                 [&](TQueryWrapper &q) {
                     q.setParamInt(0, articleId);
                     q.setParamInt(1, linkId);
                 });
}

void TkelpoWorkerThreadPrAtomRssFeeds::StoreArticleLinks(
    const std::vector<std::pair<std::string, int32_t>> &links) {
    if (!GlobalDbHelper)
        return;
    std::vector<std::pair<int32_t, std::string>> pairs;
    for (const auto &[text, articleId] : links)
        if (!Trim(text).empty() && articleId != 0)
            pairs.emplace_back(articleId, CutToColumn(text, ColumnSize::LinkValue));
    if (pairs.empty() || GetStopRequested())
        return;
    // The document's links go in together; a pair whose statement failed (a link another writer
    // holds uncommitted, say) takes the road with retries below.
    std::vector<std::string> texts;
    std::vector<int32_t> owners;
    try {
        const std::vector<bool> joined = GlobalDbHelper->JoinArticleLinks(FQuery, pairs);
        for (size_t i = 0; i < pairs.size(); ++i)
            if (!joined[i]) {
                owners.push_back(pairs[i].first);
                texts.push_back(pairs[i].second);
            }
    } catch (...) {
        return;
    }
    if (texts.empty() || GetStopRequested())
        return;
    std::vector<int32_t> linkIds;
    try {
        linkIds = GlobalDbHelper->FindOrInsertLinks(FQuery, texts);
    } catch (...) {
        return;
    }
    try {
        StartTransaction();
        for (size_t i = 0; i < texts.size() && i < linkIds.size(); ++i) {
            if (GetStopRequested())
                throw EAbort();
            if (linkIds[i] < 1)
                continue;
            try {
                runStatement(
                    FQuery,
                    {"insert into articles_links(article_id,link_id)", "select ?,? from rdb$database",
                     "where not exists(select 1 from articles_links where article_id=? and link_id=?)"},
                    [&](TQueryWrapper &q) {
                        q.setParamInt(0, owners[i]);
                        q.setParamInt(1, linkIds[i]);
                        q.setParamInt(2, owners[i]);
                        q.setParamInt(3, linkIds[i]);
                    });
            } catch (const EAbort &) {
                throw;
            } catch (...) {
            }
        }
        FTransaction->commit();
    } catch (const EAbort &) {
        // Stopping keeps what was joined so far.
        try {
            FTransaction->commit();
        } catch (...) {
            RollbackQuietly();
        }
    } catch (...) {
        RollbackQuietly();
    }
}

void TkelpoWorkerThreadPrAtomRssFeeds::StoreChildren(TDocument &doc, int32_t articleId,
                                                     const TPendingChildren &pending) {
    for (const auto &e : pending.enclosures)
        StoreEnclosure(doc.storedFeed, e.type, e.length, e.address, articleId);
    for (const auto &address : pending.relatedLinks)
        StoreRelatedLink(articleId, address);
}

int TkelpoWorkerThreadPrAtomRssFeeds::WriteItem(TDocument &doc, int32_t articleId, const TStrings &insertSql,
                                                const TStrings &updateSql,
                                                const std::function<void(TQueryWrapper &)> &bind,
                                                TNewCustomTagsClass *tags, const TPendingChildren &pending,
                                                const std::string &link) {
    const bool isNew = articleId == 0;
    if (isNew) {
        if (GetStopRequested())
            throw EAbort();
        articleId = runStatement(FQuery, insertSql, bind);
        if (articleId < 1)
            throw Exception("The new article got no id");
        for (int i = 0; i < tags->Count(); ++i)
            tags->GetItem(i)->OwnerId = articleId;
    } else {
        runStatement(FQuery, updateSql, bind);
    }
    StoreChildren(doc, articleId, pending);
    if (!Trim(link).empty())
        doc.links.emplace_back(Trim(link), articleId);
    if (isNew)
        AddNewArticleId(articleId);
    return isNew ? 1 : 0;
}

void TkelpoWorkerThreadPrAtomRssFeeds::AddNewArticleId(int32_t articleId) {
    if (NewArticleCount < 0)
        return;
    if (NewArticleCount >= static_cast<int32_t>(NewArticleIds.size()))
        NewArticleIds.resize(NewArticleIds.size() + 255, 0);
    NewArticleIds[NewArticleCount++] = articleId;
}

TDateTime TkelpoWorkerThreadPrAtomRssFeeds::NextUpdateFor(TDocument &doc, TDateTime nowUtc) {
    if (doc.storedFeed && doc.stored && doc.stored->UpdateInterval > 0)
        return nowUtc + doc.stored->UpdateInterval * cOneMinute;
    return std::min(nowUtc + ComputeSmartInterval(doc.feedId) * cOneMinute, nowUtc + 1.0);
}

void TkelpoWorkerThreadPrAtomRssFeeds::FinishDocument(TDocument &doc) {
    try {
        if (GlobalDbHelper) {
            GlobalDbHelper->StoreFeedCustomTags(FQuery, doc.feedId, doc.feedTags.get(), doc.storedFeed);
            std::vector<TNewCustomTagsClass *> collections;
            for (auto &tags : doc.itemTags)
                collections.push_back(tags.get());
            GlobalDbHelper->StoreArticleCustomTags(FQuery, collections,
                                                   doc.stored ? doc.stored->KeywordSeparator : std::string());
        }
        StoreArticleLinks(doc.links);
    } catch (...) {
        RollbackQuietly();
    }
    doc.stored_.clear();
    FeedId = doc.feedId;
    if (doc.storedFeed)
        WritePendingHttpCode();
    DoFeedProcessed();
    if (doc.storedFeed) {
        int32_t size = doc.stored ? doc.stored->ArchiveSize : 0;
        if (size < 1)
            size = GetArchiveSize();
        DeletedCount = PurgeArchive(doc.feedId, size);
    }
}

void TkelpoWorkerThreadPrAtomRssFeeds::FailDocument(TDocument &doc, const std::exception *error,
                                                    bool aborted) {
    RollbackQuietly();
    ErrorCategory = ErrUnknown;
    ErrorMessage = aborted ? std::string(kelpoMsgText(msg65191)) : std::string(error ? error->what() : "");
    DiscardDocument(doc);
}

void TkelpoWorkerThreadPrAtomRssFeeds::DiscardDocument(TDocument &doc) {
    // The rows went with the rollback: nothing hangs on them and no id of them is reported.
    NewArticleIds.clear();
    NewArticleCount = -1;
    ItemCount = 0;
    doc.itemTags.clear();
    doc.links.clear();
    if (!doc.storedFeed) {
        FeedId = -1;
        return;
    }
    // A broken feed still gets its next try, so it is not fetched again every minute.
    try {
        ScheduleNextUpdate(doc.feedId, true, cFailureCode);
    } catch (...) {
        RollbackQuietly();
    }
}

// ---------------------------------------------------------------------------------------------
// RSS 0.9x/2.0 and RDF

struct TkelpoWorkerThreadPrAtomRssFeeds::TItemValues {
    std::string title, link, creator, content, description, guid, dateText, summary;
    bool hasContent = false, hasDescription = false, permaLink = true;
};

namespace {

// The item date cascade; zone is the zone text the parser saw.
void readItemDate(const std::string &text, TDateTime defaultDate, const std::string &defaultZone,
                  TDateTime &date, std::string &zone) {
    const std::string t = collapseWhitespace(text);
    if (t.empty()) {
        date = defaultDate;
        zone = defaultZone;
        return;
    }
    double offset = 0;
    if (!(t.size() >= 5 && t[4] == '-')) {
        try {
            const TDateTime raw = ParseRfc822DateTime(t, offset, zone);
            date = ApplyZoneOffset(zone, raw, offset);
            return;
        } catch (...) {
        }
    }
    try {
        const TDateTime raw = ParseW3CDateTime(t, offset, zone);
        date = ApplyZoneOffset(zone, raw, offset);
        return;
    } catch (...) {
    }
    try {
        date = LocalToUtc(ParseSimpleDateTime(t));
        zone = "***";
        return;
    } catch (...) {
    }
    date = localTodayUtc();
    zone = "L";
}

} // namespace

int TkelpoWorkerThreadPrAtomRssFeeds::ProcessRssItem(TDocument &doc, const Node &item, TDateTime defaultDate,
                                                     const std::string &defaultZone) {
    const TItemIdentity &identity = IdentityOf(doc, item, false);
    const std::string &guid = identity.guid;
    const bool explicitGuid = identity.explicitGuid;
    const std::string &digest = identity.digest;
    const TStoredArticle *match = doc.storedFeed ? FindStoredArticle(doc, identity, false) : nullptr;
    if (match && match->Deleted)
        return 0;
    const bool isNew = match == nullptr;
    // A new row is written once, complete, at the end (0 until then): an empty insert followed by
    // the update would put every index entry and the whole record down twice.
    int32_t articleId = isNew ? 0 : match->Id;
    TPendingChildren pending;

    doc.itemTags.push_back(std::make_unique<TNewCustomTagsClass>());
    TNewCustomTagsClass *tags = doc.itemTags.back().get();
    TItemValues v;
    for (Node c = item.firstChildElement(); c; c = c.nextSiblingElement()) {
        if (GetStopRequested())
            throw EAbort();
        const std::string n = c.upperName();
        if (n == "TITLE") {
            v.title = c.text();
        } else if (n == "LINK") {
            v.link = c.text();
        } else if (n == "CATEGORY" || n == "DC:SUBJECT") {
            const std::string value = Trim(c.text());
            if (!value.empty())
                tags->Add(cCategoryTag, value)->OwnerId = articleId;
        } else if (n == "AUTHOR" || n == "DC:CREATOR") {
            v.creator = c.text();
        } else if (n == "CONTENT:ENCODED") {
            if (!v.hasContent)
                v.content = GetInnerMarkup(c, IsSpacePreserved(c));
            v.hasContent = true;
        } else if (n == "DESCRIPTION" || n == "DC:DESCRIPTION") {
            if (!v.hasDescription)
                v.description = GetInnerMarkup(c, IsSpacePreserved(c));
            v.hasDescription = true;
        } else if (n == "GUID") {
            v.guid = c.text();
            v.permaLink = !c.hasAttributes() || !c.hasAttribute("isPermaLink") ||
                          UpperCase(c.attribute("isPermaLink")) == "TRUE";
        } else if (n == "ENCLOSURE") {
            const std::string url = c.attribute("url");
            if (!url.empty())
                pending.enclosures.push_back({c.attribute("type"), toIntOrZero(c.attribute("length")), url});
        } else if (n == "PUBDATE" || n == "DC:DATE") {
            v.dateText = c.text();
        } else {
            AddCustomTag(c, tags, articleId);
        }
        std::this_thread::yield();
    }

    const bool rewrite = isNew || !equalsIgnoreCase(digest, match->ArticleMD5);
    if (!rewrite) {
        StoreChildren(doc, articleId, pending); // an unchanged item may still name a new enclosure
        return 0;
    }
    for (int i = 0; i < tags->Count(); ++i)
        if (tags->GetItem(i)->OwnerId == articleId)
            tags->GetItem(i)->Store = true;

    TDateTime modified = 0;
    std::string zone;
    readItemDate(v.dateText, defaultDate, defaultZone, modified, zone);
    const std::string body = v.hasContent ? v.content : v.description;
    const std::string summary = v.hasContent ? v.description : std::string();
    std::string link = v.link;
    if (Trim(link).size() < 3 && v.permaLink && IsHttpUrl(guid) && explicitGuid)
        link = guid;
    const TStrings updateSql{
        "update Articles",
        "set guid=substring(? from 1 for 255),articles_parent=?,modified=?,modifiedtz=substring(? from 1 "
        "for 20),created=?,createdtz=substring(? from 1 for 20),",
        "title=substring(? from 1 for 512),body=?,",
        "link=substring(? from 1 for 1000),creator=substring(? from 1 for 128),lastTimeUpdated=?,"
        "articleMD5=?,summary=substring(? from 1 for 1000)",
        "where id=?"};
    const TStrings insertSql{
        "insert into Articles(guid,articles_parent,modified,modifiedtz,created,createdtz,title,body,link,",
        "creator,lastTimeUpdated,articleMD5,summary,feed_id)",
        "values(substring(? from 1 for 255),?,?,substring(? from 1 for 20),?,substring(? from 1 for 20),",
        "substring(? from 1 for 512),?,substring(? from 1 for 1000),substring(? from 1 for 128),?,?,",
        "substring(? from 1 for 1000),?)",
        "returning id"};
    const std::function<void(TQueryWrapper &)> bind = [&](TQueryWrapper &q) {
        setText(q, 0, guid, ColumnSize::ArticleGuid);
        q.setParamInt(1, 0);
        q.setParamDateTime(2, modified);
        setText(q, 3, zone, 20);
        q.setParamDateTime(4, modified);
        setText(q, 5, zone, 20);
        setText(q, 6, v.title, ColumnSize::ArticleTitle);
        q.setParamBlob(7, body);
        setText(q, 8, Trim(link), ColumnSize::ArticleLink);
        setText(q, 9, v.creator, ColumnSize::ArticleCreator);
        q.setParamDateTime(10, CurrentUtcTime());
        setText(q, 11, digest, ColumnSize::ArticleMD5);
        setText(q, 12, summary, ColumnSize::ArticleSummary);
        q.setParamInt(13, isNew ? doc.feedId : articleId);
    };
    return WriteItem(doc, articleId, insertSql, updateSql, bind, tags, pending, link);
}

void TkelpoWorkerThreadPrAtomRssFeeds::ParseRssChannel(TDocument &doc, bool isRdf) {
    TkelpoTrdJobPropClass *result = doc.result;
    try {
        if (!GlobalDbHelper)
            throw Exception("DB helper class is missing");
        TDateTime lastModified = 0;
        const bool hasLastModified = readLastModified(result->LastModified, lastModified);
        TDateTime d0 = CurrentUtcTime();
        if (hasLastModified && lastModified <= d0 + 1.0 && lastModified >= d0 - 365.0)
            d0 = lastModified;
        TDateTime d = d0, p = d0;
        std::string zd = "X", zp = "X";

        if (!doc.storedFeed) {
            StartTransaction();
            doc.feedId = GlobalDbHelper->InsertFeed(FQuery, isRdf ? "RDF" : "RSS", "", "", "", 0);
            FeedId = doc.feedId;
        } else {
            StartTransaction();
            LoadStoredArticles(doc, false);
        }
        ItemCount = 0;

        std::string title, description, homepage, language;
        bool titleRead = false, dateRead = false, pubRead = false, hasItems = false;
        std::string dateText, pubText;
        auto processItem = [&](const Node &item, TDateTime def, const std::string &defZone) {
            ItemCount += ProcessRssItem(doc, item, def, defZone);
        };
        Node channel = FindChildElement(doc.root, "CHANNEL");
        for (Node c = channel ? channel.firstChildElement() : Node(); c; c = c.nextSiblingElement()) {
            if (GetStopRequested())
                throw EAbort();
            const std::string n = c.upperName();
            if (n == "TITLE") {
                title = GetInnerMarkup(c, IsSpacePreserved(c));
                titleRead = true;
                FeedTitle = title;
            } else if (n == "DESCRIPTION") {
                description = GetInnerMarkup(c, IsSpacePreserved(c));
            } else if (n == "LINK") {
                homepage = c.text();
            } else if (n == "IMAGE") {
                (void)FindChildElement(c, "URL");
            } else if (n == "PUBDATE") {
                const std::string t = collapseWhitespace(c.text());
                if (!t.empty()) {
                    pubRead = true;
                    pubText = t;
                    try {
                        double offset = 0;
                        p = ParseRfc822DateTime(t, offset, zp);
                    } catch (...) {
                        p = localTodayUtc();
                    }
                }
            } else if (n == "LASTBUILDDATE" || n == "DC:DATE") {
                const std::string t = collapseWhitespace(c.text());
                if (!t.empty()) {
                    dateRead = true;
                    dateText = t;
                    bool done = false;
                    double offset = 0;
                    if (!(t.size() >= 5 && t[4] == '-')) {
                        try {
                            const TDateTime raw = ParseRfc822DateTime(t, offset, zd);
                            d = ApplyZoneOffset(zd, raw, offset);
                            done = true;
                        } catch (...) {
                        }
                    }
                    if (!done) {
                        try {
                            const TDateTime raw = ParseW3CDateTime(t, offset, zd);
                            d = ApplyZoneOffset(zd, raw, offset);
                            done = true;
                        } catch (...) {
                        }
                    }
                    if (!done) {
                        d = localTodayUtc();
                        zd = "L";
                        dateRead = false;
                        dateText.clear();
                        if (hasLastModified) {
                            d = lastModified;
                            zd = "X";
                        }
                    }
                }
            } else if (n == "LANGUAGE") {
                language = c.text();
            } else if (n == "RDF:SEQ") {
            } else if (n == "ITEM" && !isRdf) {
                hasItems = true;
                if (!dateRead && pubRead) {
                    d = p;
                    zd = zp;
                }
                TDateTime def = d;
                std::string defZone = zd;
                if (dateRead && pubRead && dateText != pubText && p > d) {
                    def = p;
                    defZone = zp;
                }
                processItem(c, def, defZone);
            } else {
                AddCustomTag(c, doc.feedTags.get(), doc.feedId);
            }
            std::this_thread::yield();
        }
        if (!dateRead && pubRead) {
            d = p;
            zd = zp;
        }
        if (!hasItems) {
            for (Node c = FindChildElement(doc.root, "ITEM"); c; c = c.nextSiblingElement()) {
                if (GetStopRequested())
                    throw EAbort();
                if (c.hasUpperName("ITEM"))
                    processItem(c, d, zd);
            }
        }
        if (GetStopRequested())
            throw EAbort();

        if (ErrorCategory == noErrors) {
            const TDateTime now = CurrentUtcTime();
            const TDateTime next = NextUpdateFor(doc, now);
            if (!doc.storedFeed)
                for (const auto &a : doc.root.attributes())
                    GlobalDbHelper->InsertFeedNamespace(FQuery, doc.feedId, a.name, a.value);
            const bool writeTitle = !doc.storedFeed || !doc.stored || doc.stored->Title.empty();
            TStrings sql{
                "update feeds",
                "set link=substring(? from 1 for 1000),homepage=substring(? from 1 for 512),",
                "description=substring(? from 1 for 1000),page_lastmodified=?,",
                "feedmodified=?,feedmodifiedTZ=?,etag=substring(? from 1 for 80),language_=substring(? "
                "from 1 for 5),feedMD5=?,",
                "last_feedupdate=?,next_feedupdate=?,feedCreated=?,feedCreatedTZ=?,",
                "username_=?,password_=?,lastHTTPCode=?,archiveSize=?,rtlEnabled=?"};
            if (writeTitle)
                sql.push_back(",title=substring(? from 1 for 512)");
            sql.push_back("where feed_id=?");
            const bool pageLastModified =
                hasLastModified && !std::isdigit(static_cast<unsigned char>(Trim(result->LastModified)[0]));
            runStatement(FQuery, sql, [&](TQueryWrapper &q) {
                setText(q, 0, Trim(JobUrl), ColumnSize::FeedLink);
                setText(q, 1, Trim(homepage), 512);
                setText(q, 2, Trim(description), 1000);
                if (pageLastModified)
                    q.setParamDateTime(3, lastModified);
                else
                    q.setParamNull(3);
                q.setParamDateTime(4, d);
                setText(q, 5, zd, 20);
                setText(q, 6, result->ETag, 80);
                setText(q, 7, Trim(language), 5);
                q.setParamString(8, doc.fingerprint);
                q.setParamDateTime(9, now);
                q.setParamDateTime(10, next);
                q.setParamDateTime(11, p);
                setText(q, 12, zp, 20);
                setText(q, 13, result->UserName, ColumnSize::FeedUserName);
                setText(q, 14, result->Password, ColumnSize::FeedPassword);
                q.setParamInt(15, result->ResultCode);
                q.setParamInt(16, doc.storedFeed && doc.stored ? doc.stored->ArchiveSize : 0);
                q.setParamInt(17, !doc.storedFeed ? (IsRtlLanguage(language) ? 1 : 0)
                                                  : (doc.stored ? doc.stored->RtlEnabled : 0));
                if (writeTitle)
                    setText(q, 18, title, ColumnSize::FeedTitle);
                q.setParamInt(writeTitle ? 19 : 18, doc.feedId);
            });
            (void)titleRead;
        }
        if (ErrorCategory != noErrors) {
            RollbackQuietly();
            DiscardDocument(doc);
            DoFeedProcessed();
            return;
        }
        FTransaction->commit();
        FPendingHttpCode = 0; // the feed's row took the code
        FinishDocument(doc);
    } catch (const EAbort &) {
        FailDocument(doc, nullptr, true);
    } catch (const std::exception &e) {
        FailDocument(doc, &e, false);
    }
}

// ---------------------------------------------------------------------------------------------
// Atom 0.3 and 1.0

namespace {

bool isContentType(const std::string &type) {
    return type == "text" || type == "html" || type == "xhtml" || type == "text/html" ||
           type == "application/xhtml+xml";
}

// Atom content is text when it has no type (RFC 4287 4.1.3), so untyped content counts too.
bool isReadableContent(const Node &content) {
    if (!content.hasAttribute("type"))
        return true;
    return isContentType(content.attribute("type"));
}

// An entry date by the Atom cascade; false when no parser reads it.
bool readAtomDate(const std::string &text, TDateTime &date, std::string &zone) {
    double offset = 0;
    try {
        const TDateTime raw = ParseW3CDateTime(text, offset, zone);
        date = ApplyZoneOffset(zone, raw, offset);
        return true;
    } catch (...) {
    }
    try {
        date = LocalToUtc(ParseSimpleDateTime(text));
        zone = "***";
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

TkelpoWorkerThreadPrAtomRssFeeds::TItemIdentity
TkelpoWorkerThreadPrAtomRssFeeds::AtomEntryIdentity(const Node &entry) {
    TItemIdentity id;
    std::string firstId;
    for (Node c = entry.firstChildElement(); c; c = c.nextSiblingElement()) {
        if (GetStopRequested())
            throw EAbort();
        if (c.hasUpperName("ID")) {
            if (firstId.empty())
                firstId = c.text();
        } else if (c.hasUpperName("TITLE")) {
            id.title = GetInnerMarkup(c, IsSpacePreserved(c));
        } else if (c.hasUpperName("CONTENT")) {
            if (isReadableContent(c))
                id.content = GetInnerMarkup(c, IsSpacePreserved(c)); // a later one replaces it
        } else if (c.hasUpperName("SUMMARY")) {
            id.summary = GetInnerMarkup(c, IsSpacePreserved(c));
        }
    }
    id.digest = ArticleDigest(id.title, id.content + id.summary);
    id.explicitGuid = !firstId.empty();
    id.guid = id.explicitGuid ? firstId : id.digest;
    return id;
}

int TkelpoWorkerThreadPrAtomRssFeeds::ProcessAtomEntry(TDocument &doc, const Node &entry,
                                                       TDateTime defaultDate,
                                                       const std::string &defaultZone) {
    // The identity and the texts it is taken from are read once, in one pass.
    const TItemIdentity &identity = IdentityOf(doc, entry, true);
    const TStoredArticle *match = doc.storedFeed ? FindStoredArticle(doc, identity, true) : nullptr;
    if (match && match->Deleted)
        return 0;
    const bool isNew = match == nullptr;
    int32_t articleId = isNew ? 0 : match->Id; // a new row is written once, complete, at the end
    TPendingChildren pending;

    doc.itemTags.push_back(std::make_unique<TNewCustomTagsClass>());
    TNewCustomTagsClass *tags = doc.itemTags.back().get();
    const std::string &content = identity.content, &summary = identity.summary, &title = identity.title;
    std::string creator, alternate, otherLink;
    std::string updatedText, publishedText, modifiedText, createdText;
    bool alternateSet = false;
    for (Node c = entry.firstChildElement(); c; c = c.nextSiblingElement()) {
        if (GetStopRequested())
            throw EAbort();
        const std::string n = c.upperName();
        if (n == "CATEGORY" && c.hasAttributes()) {
            const std::string term = Trim(c.attribute("term"));
            if (!term.empty())
                tags->Add(cCategoryTag, term)->OwnerId = articleId;
        } else if (n == "CONTENT" || n == "ID" || n == "SUMMARY" || n == "TITLE") {
            // read with the identity
        } else if (n == "LINK" && c.hasAttributes() && !c.attribute("href").empty()) {
            const std::string href = c.attribute("href");
            const std::string rel = c.attribute("rel");
            // Relative addresses resolve by RFC 3986 against xml:base, else the document's address.
            std::string base = c.resolvedBase();
            if (base.empty())
                base = JobUrl;
            if (rel == "alternate") {
                if (!alternateSet || c.attribute("type") == "text/html")
                    alternate = platform::xml::ResolveUri(Trim(href), base);
                alternateSet = true;
            } else if (rel == "enclosure") {
                pending.enclosures.push_back({c.attribute("type"), toIntOrZero(c.attribute("length")),
                                              platform::xml::ResolveUri(Trim(href), base)});
            } else {
                const std::string resolved = platform::xml::ResolveUri(Trim(href), base);
                if (otherLink.empty())
                    otherLink = resolved;
                if (!doc.storedFeed)
                    pending.relatedLinks.push_back(resolved);
            }
        } else if (n == "UPDATED") {
            updatedText = collapseWhitespace(c.text());
        } else if (n == "PUBLISHED") {
            publishedText = collapseWhitespace(c.text());
        } else if (n == "MODIFIED") {
            modifiedText = collapseWhitespace(c.text());
        } else if (n == "CREATED") {
            createdText = collapseWhitespace(c.text());
        } else if (n == "ISSUED") {
            (void)c.text();
        } else if (n == "CREATOR" || n == "DC:CREATOR") {
            creator = collapseWhitespace(c.text());
        } else if (n == "AUTHOR") {
            Node name = FindChildElement(c, "NAME");
            if (name)
                creator = collapseWhitespace(name.text());
        } else {
            AddCustomTag(c, tags, articleId);
        }
        std::this_thread::yield();
    }

    const std::string &digest = identity.digest;
    bool rewrite = isNew;
    if (!isNew) {
        const std::string changeText = !modifiedText.empty() ? modifiedText : updatedText;
        if (Trim(changeText).empty()) {
            rewrite = !equalsIgnoreCase(digest, match->ArticleMD5);
        } else {
            TDateTime t = 0;
            std::string zone;
            double offset = 0;
            try {
                const TDateTime raw = ParseW3CDateTime(changeText, offset, zone);
                t = ApplyZoneOffset(zone, raw, offset);
                rewrite = std::fabs(t - match->Modified) > 0.5 / 86400.0;
            } catch (...) {
                rewrite = false;
            }
        }
    }
    if (!rewrite) {
        StoreChildren(doc, articleId, pending); // an unchanged item may still name a new enclosure
        return 0;
    }
    for (int i = 0; i < tags->Count(); ++i)
        if (tags->GetItem(i)->OwnerId == articleId)
            tags->GetItem(i)->Store = true;

    const std::string created = !createdText.empty() ? createdText : publishedText;
    const std::string modifiedSource =
        !modifiedText.empty() ? modifiedText : (!updatedText.empty() ? updatedText : created);
    TDateTime modified = defaultDate;
    std::string modifiedZone = defaultZone;
    if (!modifiedSource.empty() && !readAtomDate(modifiedSource, modified, modifiedZone)) {
        modified = defaultDate;
        modifiedZone = defaultZone;
    }
    TDateTime createdDate = modified;
    std::string createdZone = modifiedZone;
    if (!created.empty() && !readAtomDate(created, createdDate, createdZone)) {
        createdDate = defaultDate;
        createdZone = defaultZone;
    }
    const std::string link = !Trim(alternate).empty() ? Trim(alternate) : otherLink;
    const std::string &storedGuid = identity.guid;
    const TStrings updateSql{
        "update Articles",
        "set guid=substring(? from 1 for 255),articles_parent=?,created=?,createdTZ=substring(? from 1 "
        "for 20),modified=?,modifiedTZ=substring(? from 1 for 20),",
        "body=?,summary=substring(? from 1 for 1000),",
        "link=substring(? from 1 for 1000),lastTimeUpdated=?,articlemd5=?",
        ",title=substring(? from 1 for 512),creator=substring(? from 1 for 128)",
        "where id=?"};
    const TStrings insertSql{
        "insert into Articles(guid,articles_parent,created,createdTZ,modified,modifiedTZ,body,summary,link,",
        "lastTimeUpdated,articlemd5,title,creator,feed_id)",
        "values(substring(? from 1 for 255),?,?,substring(? from 1 for 20),?,substring(? from 1 for 20),",
        "?,substring(? from 1 for 1000),substring(? from 1 for 1000),?,?,substring(? from 1 for 512),",
        "substring(? from 1 for 128),?)",
        "returning id"};
    const std::function<void(TQueryWrapper &)> bind = [&](TQueryWrapper &q) {
        setText(q, 0, storedGuid, ColumnSize::ArticleGuid);
        q.setParamInt(1, 0);
        q.setParamDateTime(2, createdDate);
        setText(q, 3, createdZone, 20);
        q.setParamDateTime(4, modified);
        setText(q, 5, modifiedZone, 20);
        q.setParamBlob(6, content);
        setText(q, 7, summary, ColumnSize::ArticleSummary);
        setText(q, 8, link, ColumnSize::ArticleLink);
        q.setParamDateTime(9, CurrentUtcTime());
        setText(q, 10, digest, ColumnSize::ArticleMD5);
        setText(q, 11, title, ColumnSize::ArticleTitle);
        setText(q, 12, creator, ColumnSize::ArticleCreator);
        q.setParamInt(13, isNew ? doc.feedId : articleId);
    };
    return WriteItem(doc, articleId, insertSql, updateSql, bind, tags, pending, link);
}

void TkelpoWorkerThreadPrAtomRssFeeds::ParseAtomFeed(TDocument &doc, bool isAtom10) {
    (void)isAtom10;
    TkelpoTrdJobPropClass *result = doc.result;
    try {
        if (!GlobalDbHelper)
            throw Exception("DB helper class is missing");
        TDateTime lastModified = 0;
        const bool hasLastModified = readLastModified(result->LastModified, lastModified);
        TDateTime d = CurrentUtcTime();
        if (hasLastModified && lastModified <= d + 1.0 && lastModified >= d - 365.0)
            d = lastModified;
        std::string zd = "X";
        const std::string language = doc.root.attribute("xml:lang");
        if (!doc.storedFeed) {
            StartTransaction();
            doc.feedId =
                GlobalDbHelper->InsertFeed(FQuery, "ATOM", CutToColumn(Trim(language), 5), "", "", 0);
            FeedId = doc.feedId;
        } else {
            StartTransaction();
            LoadStoredArticles(doc, true);
        }
        ItemCount = 0;
        std::string title, description, alternate, plainLink;
        bool homepageSet = false;
        for (Node c = doc.root.firstChildElement(); c; c = c.nextSiblingElement()) {
            if (GetStopRequested())
                throw EAbort();
            const std::string n = c.upperName();
            if (n == "LINK" && c.hasAttributes()) {
                const std::string rel = UpperCase(c.attribute("rel"));
                const std::string href = c.attribute("href");
                if (Trim(rel).empty() && !href.empty()) {
                    plainLink = href;
                } else if (rel == "ALTERNATE" && !href.empty()) {
                    const std::string type = c.attribute("type");
                    if (!homepageSet && type.empty())
                        alternate = href;
                    else if (UpperCase(type) == "TEXT/HTML")
                        alternate = href;
                    homepageSet = !alternate.empty();
                }
            } else if (n == "TITLE") {
                title = c.text();
                FeedTitle = title;
            } else if (n == "TAGLINE") {
                description = c.text();
            } else if (n == "ID" || n == "ICON" || n == "LOGO") {
            } else if (n == "AUTHOR") {
                if (c.hasChildNodes())
                    (void)FindChildElement(c, "NAME");
            } else if (n == "MODIFIED" || n == "UPDATED") {
                // A feed date no parser reads is left as if the feed gave none: the entries still count.
                const std::string t = Trim(c.text());
                TDateTime read = 0;
                std::string zone;
                if (!t.empty() && readAtomDate(t, read, zone)) {
                    d = read;
                    zd = zone;
                }
            } else if (n == "ENTRY") {
                ItemCount += ProcessAtomEntry(doc, c, d, zd);
            } else {
                AddCustomTag(c, doc.feedTags.get(), doc.feedId);
            }
            std::this_thread::yield();
        }
        if (GetStopRequested())
            throw EAbort();
        if (ErrorCategory == noErrors) {
            const TDateTime now = CurrentUtcTime();
            const TDateTime next = NextUpdateFor(doc, now);
            if (!doc.storedFeed)
                for (const auto &a : doc.root.attributes())
                    GlobalDbHelper->InsertFeedNamespace(FQuery, doc.feedId, a.name, a.value);
            std::string homepage = Trim(alternate);
            if (homepage.empty())
                homepage = Trim(plainLink);
            if (homepage.empty())
                homepage = DocumentBase;
            // The homepage resolves by RFC 3986 like the entry links.
            if (!homepage.empty())
                homepage = platform::xml::ResolveUri(homepage, doc.rootBase);
            const bool writeTitle = !doc.storedFeed || !doc.stored || doc.stored->Title.empty();
            TStrings sql{
                "update feeds", "set homepage=substring(? from 1 for 512),link=substring(? from 1 for 1000),",
                "description=substring(? from 1 for 1000),page_lastmodified=?,",
                "feedmodified=?,feedmodifiedTZ=?,etag=substring(? from 1 for 80),feedMD5=?,last_feedupdate="
                "?,next_feedupdate=?,",
                "feedCreated=?,feedCreatedTZ=?,username_=?,password_=?,lastHTTPCode=?,archivesize=?,"
                "rtlEnabled=?"};
            if (writeTitle)
                sql.push_back(",title=substring(? from 1 for 512)");
            sql.push_back("where feed_id=?");
            runStatement(FQuery, sql, [&](TQueryWrapper &q) {
                setText(q, 0, homepage, 512);
                setText(q, 1, Trim(JobUrl), ColumnSize::FeedLink);
                setText(q, 2, Trim(description), 1000);
                if (hasLastModified)
                    q.setParamDateTime(3, lastModified);
                else
                    q.setParamNull(3);
                q.setParamDateTime(4, d);
                setText(q, 5, zd, 20);
                setText(q, 6, result->ETag, 80);
                q.setParamString(7, doc.fingerprint);
                q.setParamDateTime(8, now);
                q.setParamDateTime(9, next);
                q.setParamDateTime(10, d);
                setText(q, 11, zd, 20);
                setText(q, 12, result->UserName, ColumnSize::FeedUserName);
                setText(q, 13, result->Password, ColumnSize::FeedPassword);
                q.setParamInt(14, result->ResultCode);
                q.setParamInt(15, doc.storedFeed && doc.stored ? doc.stored->ArchiveSize : 0);
                q.setParamInt(16, !doc.storedFeed ? (IsRtlLanguage(language) ? 1 : 0)
                                                  : (doc.stored ? doc.stored->RtlEnabled : 0));
                if (writeTitle)
                    setText(q, 17, title, ColumnSize::FeedTitle);
                q.setParamInt(writeTitle ? 18 : 17, doc.feedId);
            });
        }
        if (ErrorCategory != noErrors) {
            RollbackQuietly();
            DiscardDocument(doc);
            DoFeedProcessed();
            return;
        }
        FTransaction->commit();
        FPendingHttpCode = 0; // the feed's row took the code
        FinishDocument(doc);
    } catch (const EAbort &) {
        FailDocument(doc, nullptr, true);
    } catch (const std::exception &e) {
        FailDocument(doc, &e, false);
    }
}

} // namespace kelpo
