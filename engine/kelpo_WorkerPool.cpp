/*
 * Spreads feed updates, new feeds, enclosure downloads and raw data requests over 1 to 16 worker
 * threads, each with a queue of its own. A request picks suitable workers, orders them by queue
 * length, divides its jobs into shares and puts them on the chosen queues. Reserved workers are
 * kept out of ordinary feed updates and preferred for enclosures. A timer on the host's dispatcher
 * reads the due feeds over the main connection and sends them down the same path. A final stop
 * blocks the timer first, then asks the workers to stop, and then waits for them one by one.
 */
#include "kelpo_WorkerPool.h"

#include "kelpo_BaseClasses.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "kelpo_extclasses.h"

#include <chrono>
#include <thread>

namespace kelpo {

namespace {

// Milliseconds between update ticks once the timer has settled; until then it runs at the 1000 ms
// set when it was last switched off.
constexpr int32_t cTickInterval = 60000;
// Limits one round of serving the host, not the whole wait: WaitForWorker starts another round
// until the worker has ended.
constexpr auto cStopWait = std::chrono::milliseconds(30000);

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A pooled transaction with its query on one connection, given back when it goes.
struct TMainSession {
    TTranWrapper *tr = nullptr;
    TQueryWrapper *q = nullptr;
    // Ties the query to the transaction and the transaction to the connection, but starts nothing:
    // the user calls tr->start().
    explicit TMainSession(TDbConnWrapper *connection) {
        tr = NewTransaction(true);
        tr->setDatabase(connection);
        q = NewQuery(true);
        q->setTransaction(tr);
    }
    // Work that was not committed is rolled back here, so leaving the scope by an exception keeps
    // no transaction open. The query goes back before the transaction it refers to.
    ~TMainSession() {
        rollbackQuietly();
        ReleaseQuery(q);
        ReleaseTransaction(tr);
    }
    // Swallows every error because it runs in the destructor and in catch blocks, where a second
    // exception would end the program or hide the first.
    void rollbackQuietly() {
        try {
            SafeClose(q);
            if (tr->inTransaction())
                tr->rollback();
        } catch (...) {
        }
    }
    // A copy would give the same query and transaction back twice.
    TMainSession(const TMainSession &) = delete;
    TMainSession &operator=(const TMainSession &) = delete;
};

} // namespace

// All workers are built before the first one starts, so a failure while building leaves no thread
// running.
TkelpoWorkerPool::TkelpoWorkerPool(TkelpoWorkerPoolSetup setup, int16_t threadCount)
    : FSetup(std::move(setup)) {
    if (threadCount < 1 || threadCount > 16)
        RaiseMsg(msg65184);
    FThreadCount = threadCount;
    for (int i = 0; i < threadCount; ++i)
        FWorkers.push_back(MakeWorker());
    for (auto &worker : FWorkers)
        worker->Start();
}

// Does nothing more when the workers were already stopped, as the thread count is then -1. Errors
// stay inside because a destructor must not throw.
TkelpoWorkerPool::~TkelpoWorkerPool() {
    try {
        StopWorkerThreads(true);
    } catch (...) {
    }
}

// The worker is returned unstarted, so ApplySettings can fill it in before its thread runs.
std::unique_ptr<TkelpoWorkerThreadPrAtomRssFeeds> TkelpoWorkerPool::MakeWorker() {
    auto worker = std::make_unique<TkelpoWorkerThreadPrAtomRssFeeds>(
        FSetup.Environment, FSetup.WorkersConnection, FSetup.ConnectTimeoutMs);
    if (FSetup.ApplySettings)
        FSetup.ApplySettings(*worker);
    return worker;
}

// Carries handlers and settings over to the workers that replace the old ones in SetThreadCount. A
// handler or setting added to the worker class must be added here too, or it is lost when the
// count changes. The Reserved mark is not among them.
void TkelpoWorkerPool::CopySettings(const TkelpoWorkerThreadPrAtomRssFeeds &from,
                                    TkelpoWorkerThreadPrAtomRssFeeds &to) {
    to.OnHttpAuthenticate = from.OnHttpAuthenticate;
    to.OnDownloading = from.OnDownloading;
    to.OnHttpReqBegin = from.OnHttpReqBegin;
    to.OnHttpReqEnd = from.OnHttpReqEnd;
    to.OnFeedProcessed = from.OnFeedProcessed;
    to.OnFeedAutoDiscovery = from.OnFeedAutoDiscovery;
    to.OnNoNeedForUpdate = from.OnNoNeedForUpdate;
    to.OnNotArticleIdsBeforeDelete = from.OnNotArticleIdsBeforeDelete;
    to.OnStartWorking = from.OnStartWorking;
    to.OnStopWorking = from.OnStopWorking;
    to.OnArticleWebPageDownLoaded = from.OnArticleWebPageDownLoaded;
    to.OnEnclosureDownloaded = from.OnEnclosureDownloaded;
    to.OnRawDataDownloaded = from.OnRawDataDownloaded;
    to.SetErrorRetryMinutes(from.GetErrorRetryMinutes());
    to.SetArchiveSize(from.GetArchiveSize());
    to.SetConnectTimeout(from.GetConnectTimeout());
}

// ---------------------------------------------------------------------------------------------
// Building and stopping

void TkelpoWorkerPool::SetThreadCount(int16_t count) {
    if (count == FThreadCount)
        return;
    if (count < 1 || count > 16)
        RaiseMsg(msg65184);
    // After a stop there is no worker left to copy settings from, so the pool stays stopped.
    if (FWorkers.empty())
        return;
    // The new workers are made, but not started, before the old ones go: they copy their settings.
    std::vector<std::unique_ptr<TkelpoWorkerThreadPrAtomRssFeeds>> fresh;
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<TkelpoWorkerThreadPrAtomRssFeeds>(
            FSetup.Environment, FSetup.WorkersConnection, FWorkers.back()->GetConnectTimeout());
        CopySettings(*FWorkers.back(), *worker);
        fresh.push_back(std::move(worker));
    }
    // Not a final stop: the timer, FStopping and the database abort flag keep their state and the
    // pool can go on. The call empties FWorkers and sets FThreadCount to -1, which is why both are
    // assigned afterwards.
    StopWorkerThreads(false);
    FThreadCount = count;
    FWorkers = std::move(fresh);
    for (auto &worker : FWorkers)
        worker->Start();
}

// The index counts from 1. An empty pool ignores the call, while an index outside a filled pool
// raises an error.
void TkelpoWorkerPool::SetThreadReserved(int32_t index, uint8_t mark) {
    if (FWorkers.empty())
        return;
    if (index < 1 || index > static_cast<int32_t>(FWorkers.size()))
        RaiseMsg(msg65215);
    auto &worker = *FWorkers[index - 1];
    // Changes bit 0 alone: a Reserved of 3 becomes 2 with mark 0. Marks other than 0 and 1 change
    // nothing.
    if (mark == 0)
        worker.Reserved &= static_cast<uint8_t>(~1u);
    else if (mark == 1)
        worker.Reserved |= 1;
}

// Takes the same index from 1, but answers false instead of raising when it is out of range.
bool TkelpoWorkerPool::ThreadReserved(int32_t index) const {
    if (index < 1 || index > static_cast<int32_t>(FWorkers.size()))
        return false;
    return IsReserved(*FWorkers[index - 1]);
}

void TkelpoWorkerPool::WaitForWorker(TkelpoWorkerThreadPrAtomRssFeeds &worker) {
    TEventDispatcher *host = FSetup.Environment.Dispatcher;
    if (host && host->isHostThread()) {
        // A worker may be waiting for the host (an event handler that calls back): keep serving.
        while (!worker.Ended())
            host->runUntil([&] { return worker.Ended(); }, cStopWait);
    }
    // After the host loop the worker has already ended and this returns soon; on other threads
    // this is the real wait.
    worker.WaitFor();
}

void TkelpoWorkerPool::StopWorkerThreads(bool final, const TStopProgressEvent &callback) {
    // A thread count of -1 means already stopped. FStopping turns away a second call made by an
    // event handler while a final stop is serving the host.
    if (FThreadCount < 1 || FStopping)
        return;
    if (final) {
        // Set before the timer goes off, so a handler served during the wait cannot switch the
        // timer on again.
        FStopping = true;
        SetUpdateTimerEnabled(false);
        // The flag sits on the global helper, so it is left alone when just the number of threads
        // changes.
        if (GlobalDbHelper)
            GlobalDbHelper->Aborted = true;
    }
    // All workers are asked first and waited for in a second pass, so they wind down side by side.
    // Asking and waiting in one pass would add up their stopping times.
    for (auto it = FWorkers.rbegin(); it != FWorkers.rend(); ++it) {
        (*it)->RequestStop();
        pause(3);
    }
    const int32_t count = static_cast<int32_t>(FWorkers.size());
    for (int32_t i = count - 1; i >= 0; --i) {
        try {
            // Reports the total and the running number: with 4 workers i goes from 3 to 0 and the
            // calls are (4,1) to (4,4).
            if (callback)
                callback(count, count - i);
            FWorkers[i]->StopAndTerminate();
            WaitForWorker(*FWorkers[i]);
            // Empties the slot but keeps the vector's size, so the remaining indexes stay valid.
            FWorkers[i].reset();
        } catch (...) {
            // that worker stays as it is; the others still stop
        }
    }
    // A worker left behind by a failure is waited for by its destructor.
    FWorkers.clear();
    FThreadCount = -1;
}

// ---------------------------------------------------------------------------------------------
// Dealing jobs out

void TkelpoWorkerPool::SplitJobs(int32_t jobs, int32_t threads, std::vector<int32_t> &shares) {
    if (jobs <= 0 || threads <= 0)
        return;
    if (static_cast<int32_t>(shares.size()) < threads)
        shares.resize(threads, 0);
    if (threads < jobs) {
        const int32_t rest = jobs % threads;
        for (int32_t i = 0; i < threads; ++i)
            shares[i] = (jobs - rest) / threads + (i < rest ? 1 : 0);
    } else {
        // Writes the first entries alone, so shares must arrive zeroed: 2 jobs for 4 threads give
        // 1, 1, 0, 0.
        for (int32_t i = 0; i < jobs; ++i)
            shares[i] = 1;
    }
}

bool TkelpoWorkerPool::HoldsEnclosureJob(const TkelpoWorkerThreadPrAtomRssFeeds &w) const {
    return w.HasQueuedJobType(CgetEnclosure, -1);
}

// Workers that are neither reserved nor holding an enclosure job, in pool order.
std::vector<TkelpoWorkerThreadPrAtomRssFeeds *> TkelpoWorkerPool::FreeCandidates() const {
    std::vector<TkelpoWorkerThreadPrAtomRssFeeds *> out;
    for (const auto &w : FWorkers)
        if (!IsReserved(*w) && !HoldsEnclosureJob(*w))
            out.push_back(w.get());
    // When every worker is excluded the first one serves after all. A filled pool therefore yields
    // at least one candidate, which QueueRawDataRequest relies on when it takes front().
    if (out.empty() && !FWorkers.empty())
        out.push_back(FWorkers.front().get());
    return out;
}

void TkelpoWorkerPool::SortByQueueLength(std::vector<TkelpoWorkerThreadPrAtomRssFeeds *> &candidates) {
    // Adjacent pairs swap only when the first is strictly longer: equal queues keep pool order. The
    // lengths are read once, so workers taking jobs meanwhile cannot upset the order.
    std::vector<int32_t> lengths;
    for (auto *w : candidates)
        lengths.push_back(w->QueueLength());
    for (size_t i = 0; i + 1 < candidates.size(); ++i)
        for (size_t j = 0; j + 1 < candidates.size() - i; ++j)
            if (lengths[j] > lengths[j + 1]) {
                // Both lists swap together so that index j keeps meaning the same worker. Lengths
                // 4, 1, 1 of A, B, C end as B, C, A.
                std::swap(lengths[j], lengths[j + 1]);
                std::swap(candidates[j], candidates[j + 1]);
            }
}

void TkelpoWorkerPool::CheckConnected() const {
    if (!FSetup.MainConnection || !FSetup.MainConnection->connected())
        RaiseMsg(msg65152);
}

void TkelpoWorkerPool::QueueFeedUpdates(const TDynIntArray &feedIds, bool atHead) {
    CheckConnected();
    if (feedIds.empty() || FWorkers.empty())
        return;
    auto candidates = FreeCandidates();
    std::vector<int32_t> shares(candidates.size(), 0);
    SplitJobs(static_cast<int32_t>(feedIds.size()), static_cast<int32_t>(candidates.size()), shares);
    // The shares fall and the queue lengths rise, so any extra job goes to a shorter queue.
    SortByQueueLength(candidates);
    size_t next = 0;
    for (size_t c = 0; c < candidates.size(); ++c) {
        if (shares[c] == 0)
            break;
        // Each worker gets a consecutive run of ids: shares 3, 2, 2 take positions 0-2, 3-4 and
        // 5-6.
        for (int32_t k = 0; k < shares[c] && next < feedIds.size(); ++k)
            candidates[c]->QueueFeedJob(feedIds[next++], atHead);
        pause(5);
    }
}

// Makes the feed due now and puts it at the head of a queue. With no workers the new time is still
// stored, but nothing is queued.
void TkelpoWorkerPool::UpdateFeedNow(int32_t feedId) {
    CheckConnected();
    {
        // The inner block commits and gives the session back before the job is queued, so a worker
        // that starts at once can see the new time.
        TMainSession s(FSetup.MainConnection);
        try {
            s.tr->start();
            s.q->sql().clear();
            s.q->sql().add("update feeds");
            s.q->sql().add("set next_feedupdate=?");
            s.q->sql().add("where feed_id=?");
            s.q->prepare();
            s.q->setParamDateTime(0, CurrentUtcTime());
            s.q->setParamInt(1, feedId);
            s.q->execute();
            // An id without a feed changes no row; the error rolls the update back and keeps the
            // job from being queued.
            if (s.q->rowsAffected() != 1)
                RaiseMsg(msg65175, feedId);
            SafeClose(s.q);
            s.tr->commit();
        } catch (...) {
            s.rollbackQuietly();
            throw;
        }
    }
    QueueFeedUpdates({feedId}, true);
}

void TkelpoWorkerPool::AddFeed(const std::string &url, TFolder *folder, TFilter *filter,
                               const std::string &title, int32_t tag) {
    if (Trim(url).empty())
        RaiseMsg(msg65194);
    if (FWorkers.empty())
        return;
    auto ext = std::make_unique<TAddFeedExt_>();
    ext->Folder = folder;
    ext->Filter = filter;
    ext->Title = title;
    ext->Tag = tag;
    // The fallback when no other worker suits, even if this one is reserved or holds an enclosure
    // job.
    TkelpoWorkerThreadPrAtomRssFeeds *chosen = FWorkers.front().get();
    int32_t chosenLength = chosen->QueueLength();
    for (const auto &w : FWorkers) {
        const int32_t length = w->QueueLength();
        if (IsReserved(*w)) {
            // The first idle reserved worker wins at once, even over an unreserved one that is
            // also idle. Lengths 2 and 0 unreserved and 0 reserved choose the third. A reserved
            // worker with jobs is passed over.
            if (length == 0) {
                chosen = w.get();
                break;
            }
            continue;
        }
        if (HoldsEnclosureJob(*w))
            continue;
        // Strictly shorter, so on a tie the worker found earlier is kept.
        if (length < chosenLength) {
            chosen = w.get();
            chosenLength = length;
        }
    }
    // The unique_ptr frees the record if anything fails before this point; from here on it belongs
    // to the queued job.
    chosen->QueueJob(url, ext.release(), -1, CfeedOperation);
}

void TkelpoWorkerPool::QueueEnclosureDownloads(const TDynIntArray &enclosureIds, const std::string &folder) {
    if (FWorkers.empty() || enclosureIds.empty())
        return;
    std::vector<std::pair<std::string, int32_t>> kept;
    {
        // Addresses and ids are copied into kept, so the enclosure list can go before any job is
        // queued.
        TEnclosures enclosures(FSetup.MainConnection, -1);
        enclosures.LoadByIds(enclosureIds, "", 2147483647, 0);
        for (int i = 0; i < enclosures.Count(); ++i) {
            TEnclosuresProperty *e = enclosures.GetItem(i);
            // An address of another scheme than http or https is never requested.
            std::string url = e->Url;
            try {
                if (!Trim(url).empty()) {
                    // Serves as a test on a copy: a refused address throws and drops this
                    // enclosure alone, while the address is queued as it was stored.
                    EnsureHttpScheme(url);
                    kept.emplace_back(e->Url, e->Id);
                }
            } catch (const std::exception &) {
            }
        }
    }
    if (kept.empty())
        return;
    // A single worker takes all downloads, reserved or not.
    if (FWorkers.size() == 1) {
        for (const auto &[url, id] : kept)
            FWorkers.front()->QueueEnclosureJob(url, id, CgetEnclosure, folder);
        return;
    }
    std::vector<TkelpoWorkerThreadPrAtomRssFeeds *> candidates;
    for (const auto &w : FWorkers)
        if (IsReserved(*w))
            candidates.push_back(w.get());
    // Without reserved workers the downloads go to the rear half of the pool, rounded down: of 5
    // workers the fifth and the fourth. FreeCandidates then keeps feed updates away from them
    // while such jobs are queued.
    if (candidates.empty()) {
        const size_t half = std::max<size_t>(1, FWorkers.size() / 2);
        for (size_t k = 0; k < half; ++k)
            candidates.push_back(FWorkers[FWorkers.size() - 1 - k].get());
    }
    SortByQueueLength(candidates);
    std::vector<int32_t> shares(candidates.size(), 0);
    SplitJobs(static_cast<int32_t>(kept.size()), static_cast<int32_t>(candidates.size()), shares);
    size_t next = 0;
    for (size_t c = 0; c < candidates.size(); ++c) {
        if (shares[c] == 0)
            break;
        for (int32_t k = 0; k < shares[c] && next < kept.size(); ++k, ++next)
            candidates[c]->QueueEnclosureJob(kept[next].first, kept[next].second, CgetEnclosure, folder);
        pause(5);
    }
}

// A given stream takes precedence over the file name. On false nothing was created or taken over,
// so the stream still belongs to the caller.
bool TkelpoWorkerPool::QueueRawDataRequest(const std::string &url, const std::string &fileName,
                                           TStream *stream, int32_t itemId, uint8_t flag) {
    if (fileName.empty() && !stream)
        return false;
    if (FWorkers.empty())
        return false;
    auto candidates = FreeCandidates();
    SortByQueueLength(candidates);
    auto record = std::make_unique<THttpRawDataReq>();
    if (stream) {
        record->Stream = stream;
    } else {
        // A name longer than 255 bytes is left out of the record, but the file is still created
        // under it.
        if (fileName.size() <= 255)
            record->FileName = fileName;
        // The file is created or emptied here, on the caller's thread, so a failure reaches the
        // caller before anything is queued.
        record->Stream = new TFileStreamExt(fileName, fmCreate);
    }
    record->Method = 0;
    record->ItemId = itemId;
    record->Flag = flag;
    // Holds for a caller's stream as well: after a true result the caller must not free it.
    record->OwnsStream = true;
    // The record's address does not fit the 32-bit item id: the events carry the caller's id.
    candidates.front()->QueueJob(url, record.release(), itemId, CgetRawData);
    pause(5);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Queue questions

int32_t TkelpoWorkerPool::TotalQueueLength() const {
    int32_t total = 0;
    for (const auto &w : FWorkers)
        total += w->QueueLength();
    return total;
}

bool TkelpoWorkerPool::HasQueuedJob(TQueueJobTypes jobType, int32_t exceptThread) const {
    for (const auto &w : FWorkers) {
        // Empty queues are passed without the pause. With 16 busy workers and no match the pauses
        // add up to 80 ms on the calling thread.
        if (w->QueueLength() == 0)
            continue;
        if (w->HasQueuedJobType(jobType, exceptThread))
            return true;
        pause(5);
    }
    return false;
}

// Searches from the rear, where downloads go when no worker is reserved. An error also gives
// false, so false does not prove that the enclosure is not queued.
bool TkelpoWorkerPool::IsEnclosureQueued(int32_t enclosureId) const {
    try {
        for (auto it = FWorkers.rbegin(); it != FWorkers.rend(); ++it)
            if ((*it)->HasQueuedItem(enclosureId, CgetEnclosure, -1))
                return true;
    } catch (...) {
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Update timer

void TkelpoWorkerPool::SetUpdateTimerEnabled(bool on) {
    TEventDispatcher *host = FSetup.Environment.Dispatcher;
    if (!on) {
        if (FTimerId != 0 && host)
            host->stopTimer(FTimerId);
        FTimerId = 0;
        // The next start ticks after one second again instead of a full minute.
        FTimerInterval = 1000;
        return;
    }
    if (FTimerId != 0 || !host || FStopping)
        return;
    // The callback holds this, so the timer must be stopped before the pool is destroyed.
    FTimerId = host->startTimer(std::chrono::milliseconds(FTimerInterval),
                                std::chrono::milliseconds(FTimerInterval), [this] { SmartUpdateTick(); });
}

// Fills ids with at most FUpdateTickSelection due feeds, the longest overdue first. An error after
// the connection test leaves through the session's destructor, which rolls back.
void TkelpoWorkerPool::SelectDueFeeds(TDynIntArray &ids) {
    ids.clear();
    TMainSession s(FSetup.MainConnection);
    s.tr->start();
    try {
        s.q->sql().clear();
        // A trivial query that shows whether the connection still answers. If it does, the same
        // transaction goes on to read the feeds.
        s.q->sql().add("select 1 as cnnVar FROM rdb$database");
        s.q->execute();
        SafeClose(s.q);
    } catch (...) {
        s.rollbackQuietly();
        if (FSetup.Reconnect) {
            FSetup.Reconnect();
        } else {
            try {
                // The connection may already be dead, so an error on closing is ignored; an error
                // on opening goes to the caller.
                FSetup.MainConnection->close();
            } catch (...) {
            }
            FSetup.MainConnection->open();
        }
        // The first transaction was rolled back before the reconnect, so the selection needs a new
        // one.
        s.tr->start();
    }
    s.q->sql().clear();
    s.q->sql().add(Format("select  FIRST  %d feed_id", FUpdateTickSelection));
    s.q->sql().add("from feeds " + TableLockHint);
    s.q->sql().add("where next_feedupdate<=?");
    s.q->sql().add("  and skipFeed=0");
    s.q->sql().add("  and upper(type_)<>'ARCHIVE'");
    s.q->sql().add("order by next_feedupdate asc");
    s.q->prepare();
    // UTC, like the time UpdateFeedNow stores, so a feed set to now is due at the next selection.
    s.q->setParamDateTime(0, CurrentUtcTime());
    s.q->execute();
    ids.reserve(255);
    while (!s.q->eof()) {
        ids.push_back(s.q->fieldAsInt(0));
        s.q->next();
    }
    SafeClose(s.q);
    s.tr->commit();
}

void TkelpoWorkerPool::SmartUpdateTick() {
    try {
        CheckConnected();
    } catch (...) {
        // Without this a lost connection would raise the same error at each tick. The timer stays
        // off until it is enabled again.
        SetUpdateTimerEnabled(false);
        throw;
    }
    // Feeds still waiting in a queue could be selected again, so the tick is skipped. This comes
    // before the interval change: if the first tick is skipped, the next comes after one second.
    if (TotalQueueLength() >= 1 && HasQueuedJob(CfeedOperation, -1))
        return;
    TEventDispatcher *host = FSetup.Environment.Dispatcher;
    if (FTimerInterval != cTickInterval) {
        // The first tick that gets this far moves the timer from 1000 to 60000 ms.
        FTimerInterval = cTickInterval;
        if (FTimerId != 0 && host)
            host->changeTimer(FTimerId, std::chrono::milliseconds(cTickInterval),
                              std::chrono::milliseconds(cTickInterval));
    }
    TDynIntArray ids;
    try {
        SelectDueFeeds(ids);
    } catch (...) {
        SetUpdateTimerEnabled(false);
        throw;
    }
    // The handler is told the number even when it is 0.
    if (OnSmrtUpdateTimer)
        OnSmrtUpdateTimer(static_cast<int32_t>(ids.size()));
    if (!ids.empty()) {
        pause(150);
        // Queued without the head flag that UpdateFeedNow uses for a feed requested directly.
        QueueFeedUpdates(ids, false);
    }
}

} // namespace kelpo
