// The engine's pool of feed workers: building, resizing, reserving and stopping it, dealing jobs out to
// the workers (scheduled and immediate feed updates, new feeds, enclosure downloads, raw data), the
// questions about their queues, and the update timer whose tick queues the feeds that are due.
//
//     kelpo::TkelpoWorkerPoolSetup setup;
//     setup.Environment = engine.WorkerEnvironment();     // dispatcher, engine stop, download folder
//     setup.WorkersConnection = engine.GetWorkersConnection();
//     setup.MainConnection = engine.GetMainConnection();
//     setup.ApplySettings = [&](kelpo::TkelpoWorkerThreadPrAtomRssFeeds &w) { /* handlers, settings */ };
//     kelpo::TkelpoWorkerPool pool(std::move(setup));      // 5 running workers
//     pool.SetUpdateTimerEnabled(true);                    // first tick after 1 s, then every 60 s
//     ...
//     pool.StopWorkerThreads(true, progress);              // for good
//
// Everything here is called on the host's thread.
#pragma once

#include "event_dispatcher.h"
#include "kelpo_Compability.h"
#include "kelpo_Struct.h"
#include "kelpo_WorkerThreadPrAtomRssFeeds.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelpo {

class TFilter;
class TFolder;
class TStream;

// (total, position) of a stop that waits for the workers one by one.
using TStopProgressEvent = std::function<void(int32_t total, int32_t position)>;

struct TkelpoWorkerPoolSetup {
    TkelpoWorkerEnvironment Environment; // given to every worker; its dispatcher runs the timer
    TDbConnWrapper *WorkersConnection = nullptr;
    TDbConnWrapper *MainConnection = nullptr; // the tick's queries and the enclosures to download
    // Writes the engine's handlers and settings into a worker made with the pool.
    std::function<void(TkelpoWorkerThreadPrAtomRssFeeds &)> ApplySettings;
    // Reopens the engine's connections after a failed connection probe (none: the main one only).
    std::function<void()> Reconnect;
    int32_t ConnectTimeoutMs = cDefaultHttpTimeoutMs;
};

class TkelpoWorkerPool {
public:
    explicit TkelpoWorkerPool(TkelpoWorkerPoolSetup setup, int16_t threadCount = 5);
    // The final stop.
    ~TkelpoWorkerPool();
    TkelpoWorkerPool(const TkelpoWorkerPool &) = delete;
    TkelpoWorkerPool &operator=(const TkelpoWorkerPool &) = delete;

    // 5 after construction, -1 after a stop.
    int16_t ThreadCount() const { return FThreadCount; }
    const std::vector<std::unique_ptr<TkelpoWorkerThreadPrAtomRssFeeds>> &Workers() const { return FWorkers; }
    // Rebuilds the pool with the handlers and settings of its last worker (reserved marks and the
    // User-Agent are not carried over; queued jobs are lost). "Invalid thread count ! Valid 1-16";
    // the same count, or a pool already stopped: nothing.
    void SetThreadCount(int16_t count);
    // index 1-based; mark 0 clears, 1 sets the worker's download reservation, others leave it.
    void SetThreadReserved(int32_t index, uint8_t mark);
    bool ThreadReserved(int32_t index) const;
    // Stops every worker, the last one first, and frees them. The stop aborts running transfers and
    // waits; on the host's thread the calls that workers make to it meanwhile are served, so a worker
    // inside a synchronous event never holds the stop up. No thread is killed: each is waited for
    // until it has ended. final: for good (timer off, the insert helper refuses further work, later
    // calls do nothing). callback(count, n) before the n-th wait.
    void StopWorkerThreads(bool final, const TStopProgressEvent &callback = nullptr);
    bool Stopping() const { return FStopping; }

    // Near-equal shares of jobs over threads, the first ones one larger; shares is sized by the caller
    // (all 0) and left alone when either number is 0 or less.
    static void SplitJobs(int32_t jobs, int32_t threads, std::vector<int32_t> &shares);

    // ---- dealing jobs out
    // To the workers neither reserved nor holding an enclosure job, shortest queue first. atHead:
    // immediate updates; else scheduled ones at the tails. "No active connection".
    void QueueFeedUpdates(const TDynIntArray &feedIds, bool atHead);
    // next_feedupdate of the feed set to now, then an immediate update. "Feed (%d) not found".
    void UpdateFeedNow(int32_t feedId);
    // A feed being added, at the head of the chosen worker; its TAddFeedExt_ travels to OnFeedProcessed.
    // "Can't add/update feed." for an empty address.
    void AddFeed(const std::string &url, TFolder *folder, TFilter *filter, const std::string &title,
                 int32_t tag);
    // To the reserved workers, else to the last half of the pool.
    void QueueEnclosureDownloads(const TDynIntArray &enclosureIds, const std::string &folder);
    // Into stream, or else into a new file at fileName (replacing one); false (nothing queued) with
    // neither. The record comes back in OnRawDataDownloaded and is freed after it with its stream.
    bool QueueRawDataRequest(const std::string &url, const std::string &fileName, TStream *stream,
                             int32_t itemId, uint8_t flag);

    // ---- questions about the queues (running jobs included)
    int32_t TotalQueueLength() const;
    // exceptThread: leave out the job that this worker runs (-1: none).
    bool HasQueuedJob(TQueueJobTypes jobType, int32_t exceptThread) const;
    bool IsEnclosureQueued(int32_t enclosureId) const;

    // ---- update timer, on the environment's dispatcher
    // Switching off also sets the interval back to 1000 ms, so that the next switch-on ticks after one
    // second.
    void SetUpdateTimerEnabled(bool on);
    bool UpdateTimerEnabled() const { return FTimerId != 0; }
    int32_t UpdateTimerInterval() const { return FTimerInterval; }
    // The timer's handler: unless a feed job is queued or running, selects the due feeds and deals
    // them out as scheduled updates. A failure switches the timer off and is raised again.
    void SmartUpdateTick();
    // The ids of at most 250 due feeds (archive feeds left out), earliest first, on the main
    // connection after its probe.
    void SelectDueFeeds(TDynIntArray &ids);
    int32_t UpdateTickSelection() const { return FUpdateTickSelection; }

    TSmrtUpdateTimer OnSmrtUpdateTimer;

private:
    std::unique_ptr<TkelpoWorkerThreadPrAtomRssFeeds> MakeWorker();
    void CopySettings(const TkelpoWorkerThreadPrAtomRssFeeds &from, TkelpoWorkerThreadPrAtomRssFeeds &to);
    bool IsReserved(const TkelpoWorkerThreadPrAtomRssFeeds &w) const { return (w.Reserved & 1) != 0; }
    bool HoldsEnclosureJob(const TkelpoWorkerThreadPrAtomRssFeeds &w) const;
    // The workers neither reserved nor holding an enclosure job (none: the first one).
    std::vector<TkelpoWorkerThreadPrAtomRssFeeds *> FreeCandidates() const;
    static void SortByQueueLength(std::vector<TkelpoWorkerThreadPrAtomRssFeeds *> &candidates);
    void WaitForWorker(TkelpoWorkerThreadPrAtomRssFeeds &worker);
    void CheckConnected() const;

    TkelpoWorkerPoolSetup FSetup;
    std::vector<std::unique_ptr<TkelpoWorkerThreadPrAtomRssFeeds>> FWorkers;
    int16_t FThreadCount = 0;
    bool FStopping = false;
    TTimerId FTimerId = 0;
    int32_t FTimerInterval = 1000;
    int32_t FUpdateTickSelection = 250;
};

} // namespace kelpo
