/*
 * Runs one worker's job loop: it takes jobs from the worker's own queue, prepares the address,
 * credentials and folder, and passes them to the base's SendRequest. The outcome comes back
 * through ProcessResult on the same thread, which routes it by job type to steps that update the
 * database and raise the host's events. The steps share the job's fields, one query and one
 * transaction; the transaction works on the worker's own attachment, or on the engine's when there
 * is none, so it must be moved before either is closed. ProcessJob runs its closing steps after
 * success, skip and failure alike, and frees the job together with any record not yet handed over.
 */
#include "kelpo_WorkerThreadPrAtomRssFeeds_parts.h"

#include <mutex>
#include <thread>

namespace kelpo {

using namespace worker_detail;

namespace {

// The feed row a job starts from is only read: a read-only read-committed transaction is committed
// from its start, so the engine writes neither the header page nor a state page for it.
// Its own transaction, not a pooled one, so that no other user of the pool gets it read-only.
std::unique_ptr<TFeeds> NewFeedRowLoader(TDbConnWrapper *database) {
    auto rows = std::make_unique<TFeeds>(database);
    auto *transaction = new TTranWrapper(database);
    transaction->setParams({platform::fb::Isolation::ReadCommitted, true, 0, true});
    rows->Transaction = transaction;
    return rows;
}

} // namespace

// The thread is not started here, as the base class demands. The query and the transaction begin
// on the engine's connection; AttachForJob moves them later. The queue gets FreeJob, so that
// dropping an entry also frees what the job owns.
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

// The thread must have ended before anything is released, because it uses the same query and
// transaction. Detaching then points the transaction back at the engine's connection before the
// worker's own attachment is closed, and both objects are given back last.
TkelpoWorkerThreadPrAtomRssFeeds::~TkelpoWorkerThreadPrAtomRssFeeds() {
    StopAndTerminate();
    WaitFor();
    DetachOwnDatabase(); // a thread that never ran its loop's end
    RollbackQuietly();
    ReleaseQuery(FQuery);
    ReleaseTransaction(FTransaction);
}

// Stopping and terminating differ here: a stop empties the queue but leaves the thread running,
// while termination ends the loop. While a stop is set, the one-second wait would return at once,
// so a sleep of 1 ms takes its place and keeps the loop from spinning.
void TkelpoWorkerThreadPrAtomRssFeeds::Execute() {
    // A destructor sets FEnded, so it is set on every way out of this function, and only after the
    // clean-up at its end.
    struct EndMark {
        std::atomic<bool> &ended;
        ~EndMark() { ended = true; }
    } endMark{FEnded};
    FeedOperation = cunknown;
    FFeedRows = NewFeedRowLoader(FDatabase);
    while (!Terminated()) {
        try {
            // ProcessJob deletes the node it is given, so node must not be used after that call
            // until the next TakeFirst has replaced it.
            PRoundListNode node = JobQueue->TakeFirst();
            while (node && !Terminated()) {
                ProcessJob(node);
                if (GetStopRequested()) {
                    JobQueue->Clear();
                    break;
                }
                node = JobQueue->TakeFirst();
                // The pause of 55 ms falls between two jobs; after the last one the worker goes
                // straight on to detaching.
                if (node)
                    SleepUnlessStopped(55);
            }
            DetachOwnDatabase(); // the queue is empty: no attachment of a worker outlives its jobs
            // Nothing wakes an idle worker: it looks at its queue once a second. A stop ends the wait.
            if (!GetStopRequested())
                SleepUnlessStopped(1000);
            else if (!Terminated())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } catch (...) {
            // the loop goes on with the next job
        }
    }
    // Jobs still queued at termination are freed unrun. Detaching comes before the reset because
    // it replaces the row loader while one exists; once the loader is gone, the destructor's
    // second call creates none.
    JobQueue->Clear();
    DetachOwnDatabase();
    FFeedRows.reset();
}

// Picks the connection for the next job and must run before its first query. The worker's own
// attachment is kept from job to job while the queue has entries; the engine's connection serves
// when no own one can be opened.
void TkelpoWorkerThreadPrAtomRssFeeds::AttachForJob() {
    TDbConnWrapper *target = FDatabase;
    if (FDatabase->connected()) {
        // An own attachment is good only for the generation and file it was opened for. Opened at
        // generation 3, it is dropped when the engine's connection reports 4, and the block below
        // opens a new one.
        if (FOwnDatabase && (FOwnForGeneration != FDatabase->generation() ||
                             FOwnDatabase->fileName() != FDatabase->fileName() || !FOwnDatabase->connected()))
            DetachOwnDatabase();
        if (!FOwnDatabase) {
            auto own = std::make_unique<TDbConnWrapper>();
            own->setFileName(FDatabase->fileName());
            own->setUserName(FDatabase->userName());
            own->setPassword(FDatabase->password());
            own->setCharacterSet(FDatabase->characterSet());
            own->setDialect(FDatabase->dialect());
            own->setPageBuffers(FDatabase->pageBuffers());
            own->setCooperativeGarbageCollection(FDatabase->cooperativeGarbageCollection());
            if (FDatabase->forcedWrites())
                own->setForcedWrites(true);
            else
                own->setAsyncWrites(FDatabase->asyncWrites());
            own->setStatementCacheSize(FDatabase->statementCacheSize());
            try {
                // The member is set only once open has succeeded. A failed attempt therefore
                // leaves it null, this job runs on the engine's connection, and the next job tries
                // again.
                own->open();
                FOwnDatabase = std::move(own);
                FOwnForGeneration = FDatabase->generation();
            } catch (...) {
                // the engine's attachment serves
            }
        }
        if (FOwnDatabase)
            target = FOwnDatabase.get();
    } else {
        // With the engine's connection closed, the own attachment goes too, so that a worker does
        // not keep the database open by itself.
        DetachOwnDatabase();
    }
    // A prepared statement belongs to the attachment it was prepared on, so the work is rolled
    // back and the query closed and unprepared before the transaction moves. The row loader has
    // its own transaction and is rebuilt for the same reason. When the target is unchanged, all of
    // this is skipped.
    if (FTransaction->database() != target) {
        RollbackQuietly();
        SafeClose(FQuery);
        SafeUnprepare(FQuery);
        FTransaction->setDatabase(target);
        FFeedRows = NewFeedRowLoader(target);
    }
}

// Everything that uses the attachment is moved back to the engine's connection before the close.
// Without an own attachment the call does nothing, so it can be repeated freely. A failing close
// is swallowed and the object is destroyed all the same.
void TkelpoWorkerThreadPrAtomRssFeeds::DetachOwnDatabase() {
    if (!FOwnDatabase)
        return;
    RollbackQuietly();
    SafeClose(FQuery);
    SafeUnprepare(FQuery);
    FTransaction->setDatabase(FDatabase);
    if (FFeedRows)
        FFeedRows = NewFeedRowLoader(FDatabase);
    try {
        FOwnDatabase->close();
    } catch (...) {
    }
    FOwnDatabase.reset();
}

// A failure while preparing or sending ends only the request: the closing steps sit in separate
// try blocks, so a failure in one does not keep the worker busy or leave the job's data behind. A
// skipped job still goes through the start and stop events.
void TkelpoWorkerThreadPrAtomRssFeeds::ProcessJob(PRoundListNode node) {
    auto *job = static_cast<TWorkerJob *>(node->Item);
    std::string ifModifiedSince, etag, fileName;
    TFeedProperty *feedObject = nullptr;
    FUserDataDelivered = false;
    try {
        AttachForJob();
        SetBusy(true);
        JobUserName.clear();
        JobPassword.clear();
        JobUrl.clear();
        TargetFolder.clear();
        // Marks the job as taken by this worker, which lets HasQueuedItem leave it out when the
        // worker asks about other jobs of the same kind.
        job->TakerThreadId = ThreadID();
        FeedId = job->ItemId;
        SetCurrentJobType(job->JobType);
        UserData = job->UserData;
        if (!job->Url.empty())
            JobUrl = TrimUrlTail(job->Url);
        if (!job->Folder.empty())
            TargetFolder = job->Folder;
        NewArticleIds.clear();
        // -1 stands for a job that collects no articles; BeginFeedJob sets it to 0 for feeds.
        // DoFeedProcessed copies ids only for a count above 0.
        NewArticleCount = -1;
        bool skip = false;
        switch (job->JobType) {
        case CfeedOperation:
            // Ids from 1 up are stored feeds, whose address, validators and credentials come from
            // their row. Below 1 a feed is being added: it has no row, and its address came with
            // the job.
            if (FeedId >= 1) {
                FFeedRows->Clear();
                FFeedRows->LoadByIds({FeedId}, "[AllowOPML]", 2147483647, 0);
                // The feed may have been removed since it was queued; without exactly one row
                // there is nothing to request.
                if (FFeedRows->Count() != 1) {
                    skip = true;
                } else {
                    feedObject = FFeedRows->GetItem(0);
                    JobUrl = feedObject->Link;
                    if (contains(UpperCase(JobUrl), "DELMARKED:") || LowerCase(Trim(JobUrl)) == "archive")
                        skip = true;
                    FeedTitle = feedObject->Title;
                    // -1 means that no date is stored; ifModifiedSince then stays empty.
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
            // The job's own folder wins over the environment's. The slash is added only to a
            // folder that is not empty, so "/media" becomes "/media/" while an empty one does not
            // turn into the root directory.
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
        // The handler may take long, so termination is tested after this event and not before it.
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
        // Deleting the node frees the job through FreeJob, so UserData must be nulled first when a
        // receiver already has the record; otherwise it would be freed twice. It also happens
        // before the stop event, whose queue length then no longer counts this job.
        JobQueue->Delete(node);
    } catch (...) {
    }
    try {
        SetBusy(false);
        DoStopWorking();
    } catch (...) {
    }
    // These fields are cleared only after DoStopWorking, which still reports the job's id, address
    // and type.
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

// UserData is untyped, so job type and id decide what it is: a raw-data request, or the record of
// a feed being added (id below 1). For other jobs it is left alone. A request's stream is deleted
// only when the request owns it.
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

// No address is stored with the job: ProcessJob reads it from the feed's row when the job's turn
// comes, so a change made in the meantime still counts.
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
    // Takes over userData in either case. The job is filled in before the termination test because
    // FreeJob needs its type and id to delete the record correctly.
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
    // INT32_MIN serves as "whatever the id"; the comparison in HasQueuedItem skips the id test for
    // it.
    return HasQueuedItem(INT32_MIN, jobType, exceptThread);
}

bool TkelpoWorkerThreadPrAtomRssFeeds::HasQueuedItem(int32_t itemId, TQueueJobTypes jobType,
                                                     int32_t exceptThread) const {
    if (Terminated() || !JobQueue)
        return false;
    struct Key {
        int32_t itemId;
        TQueueJobTypes jobType;
        // Thread ids are never 0, so 0 can mean that nobody is excepted. With 5, a job taken by
        // worker 5 does not count, but one still waiting or taken by another worker does.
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

// An enclosure is wanted while its article exists and is not marked deleted. A database error also
// answers false, so the job is then skipped without a request.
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

// Leaves FeedId, JobUrl and ErrorMessage as they are. RaiseEvent calls it after a handler failed,
// and DoStopWorking at the end of the job.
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
        // The size is that of the data received when there is a stream, else the length given in
        // the payload.
        ContentSize = payload->Stream ? payload->Stream->Size() : payload->ContentLength;
        ContentType = payload->ContentType;
        HttpCode = payload->ResultCode;
        LocalFileName = payload->FileName;
    } else {
        ContentSize = 0;
    }
    // After a stop no result is processed. A record in userData then stays undelivered, and
    // ProcessJob frees it with the job.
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
        // The payload's stream changes hands: the record's former one is freed if owned, and
        // StreamNotOwned keeps the payload from deleting the stream as well.
        record->Stream = payload->Stream;
        payload->StreamNotOwned = true;
        record->OwnsStream = true;
    }
    // A file is closed before the event, so that the handler can open it.
    if (record->OwnsStream && dynamic_cast<TFileStreamExt *>(record->Stream)) {
        // Deleting the stream closes the file. Both pointers to it are nulled, so the handler sees
        // a record without a stream and nothing deletes it again.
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
    // Drops this step's share. The record is freed here unless a handler's call still holds it, in
    // which case it goes when that call ends.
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

// FeedId holds the enclosure's id here. The row's download_status becomes 1 when the download
// starts (phase 1), 2 when it is complete and 3 when it failed. Database errors end up in
// ErrorMessage and do not hold back the final event.
void TkelpoWorkerThreadPrAtomRssFeeds::ProcessEnclosure(TkelpoTrdJobPropClass *payload, void *, int phase,
                                                        TFeedProperty *) {
    const int32_t enclosureId = FeedId;
    const TDateTime nowUtc = LocalToUtc(CurrentLocalTime());
    const int32_t code = payload ? payload->ResultCode : cFailureCode;
    try {
        // Only a complete 200 answer is a download; the transfer's own failure counts as much as the code.
        if (phase == 2 && (!payload || payload->Failed || code != 200)) {
            // The name is copied and the stream freed first, so that the partial file is no longer
            // held open when it is deleted. A 206 answer ends here too, even if its transfer did
            // not fail.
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
            // Caught by the handler at the end of this function, which records the error;
            // execution then reaches DoEnclosureDownloaded, so the host hears of failed downloads
            // too.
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
        // The start writes the same time to downloadStart and downloadEnd. The end writes
        // downloadEnd alone: started at 10:00 and finished at 10:05, the row keeps 10:00 as its
        // start.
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
    // The start of a download is recorded in the row but raises no event here.
    if (phase == 2 && !GetStopRequested())
        DoEnclosureDownloaded();
}

void TkelpoWorkerThreadPrAtomRssFeeds::BeginFeedJob() {
    // 255 zeroed slots to begin with; NewArticleCount tells how many hold an id. With a count of
    // 3, DoFeedProcessed hands over the first three and the zeros stay behind.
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
    // Values outside 1 to 9998 are ignored and the former setting stays.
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
    // A handler's exception must not end the job's closing steps, so it is turned into the job's
    // error here. The message is kept in a local, and the category is set after the reset because
    // ResetJobState puts it back to noErrors.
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
    // Set before the test below, so it also becomes true when there is no handler or a stop keeps
    // the event from being raised.
    FFeedProcessedRaised = true;
    // Leaving here keeps FUserDataDelivered false, so a new feed's record is freed with its job.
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
    // False because the request is still ahead: a reset after a failing handler would clear
    // TargetFolder and FeedTitle, which the job still needs.
    RaiseEvent([handler = OnStartWorking, id = ThreadID(), item = FeedId, url = JobUrl, count = QueueLength(),
                type = GetCurrentJobType()] { handler(id, item, url, count, type); },
               false);
}

void TkelpoWorkerThreadPrAtomRssFeeds::DoStopWorking() {
    if (OnStopWorking && !GetStopRequested())
        RaiseEvent([handler = OnStopWorking, id = ThreadID(), item = FeedId, url = JobUrl,
                    count = QueueLength(),
                    type = GetCurrentJobType()] { handler(id, item, url, count, type); });
    // Runs with or without a handler, and after the event has taken its copies.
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
    // Capturing the shared pointer keeps the record alive for the handler, which gets a plain
    // pointer. That pointer holds only during the call, and the handler must not delete the
    // record.
    RaiseEvent([handler = OnRawDataDownloaded, id = ThreadID(), url = JobUrl, msg = ErrorMessage,
                code = HttpCode, type = ContentType, size = ContentSize,
                record] { handler(static_cast<int32_t>(id), url, msg, code, type, size, record.get()); });
}

} // namespace kelpo
