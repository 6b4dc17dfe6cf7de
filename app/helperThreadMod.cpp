#include "helperThreadMod.h"

#include "kelpo_Msg.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

// ---------------------------------------------------------------------------------------------------------
// TJobObjectList

TJobObject *TJobObjectList::GetItem(int index) const {
    if (index < 0 || index >= Count())
        kelpo::RaiseMsg(kelpo::msg65171);
    return FItems[static_cast<size_t>(index)];
}

void TJobObjectList::Clear() {
    std::vector<TJobObject *> items;
    items.swap(FItems);
    if (OwnsObjects)
        for (TJobObject *object : items)
            delete object;
}

// ---------------------------------------------------------------------------------------------------------
// TNyrvoJobQueueItem

TNyrvoJobQueueItem::TNyrvoJobQueueItem(uint8_t kind, bool ownsFilter, bool ownsObjects)
    : OwnsFilter(ownsFilter), Kind(kind), Objects(ownsObjects) {}

TNyrvoJobQueueItem::~TNyrvoJobQueueItem() {
    if (OwnsFilter)
        kelpo::FreeFilter(Filter);
    Result1.reset();
    Result2.reset();
    Objects.Clear();
}

// ---------------------------------------------------------------------------------------------------------
// THelperThread

THelperThread::THelperThread(kelpo::TEventDispatcher &ui, TCountUnreadEvent countUnread, bool createSuspended,
                             TJobDoneEvent onJobDone)
    : FUi(ui), FHandlers(std::make_shared<const THandlers>(
                   THandlers{std::move(countUnread), std::move(onJobDone), {}, {}})),
      FPause(DefaultPause) {
    KELPO_ASSERT(FHandlers->countUnread, "the helper thread needs a count function");
    if (!createSuspended)
        Start();
}

THelperThread::~THelperThread() {
    Stop();
    WaitFor();
    FreeQueuedJobs(); // jobs of a thread never started
}

void THelperThread::SetLowerPriority(bool lower) {
    FLowerPriority = lower;
}

void THelperThread::SetPause(TPauseEvent pause) {
    FPause = pause ? std::move(pause) : TPauseEvent(DefaultPause);
}

void THelperThread::DefaultPause(const kelpo::TStopFlag &stop) {
    stop.waitFor(cJobPause);
}

void THelperThread::SetJobCheck(TJobCheckEvent check) {
    auto handlers = std::make_shared<THandlers>(*FHandlers);
    handlers->jobCheck = std::move(check);
    FHandlers = std::move(handlers);
}

void THelperThread::SetBackgroundCount(TBackgroundCountEvent count) {
    auto handlers = std::make_shared<THandlers>(*FHandlers);
    handlers->backgroundCount = std::move(count);
    FHandlers = std::move(handlers);
}

void THelperThread::Start() {
    if (FStarted)
        return;
    FStarted = true;
    FThread = std::thread([this] { Execute(); });
}

TNyrvoJobQueueItem *THelperThread::NewJob(uint8_t kind, bool ownsFilter, bool ownsObjects) {
    return new TNyrvoJobQueueItem(kind, ownsFilter, ownsObjects);
}

bool THelperThread::AddJob(TNyrvoJobQueueItem *job) {
    if (!job)
        return false;
    std::unique_ptr<TNyrvoJobQueueItem> refused;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        // Looked for first: a queued job's filter is its own, and a refusal would free a queued job.
        if (std::find(FQueue.begin(), FQueue.end(), job) != FQueue.end())
            return false;
        if (FStop.isSet()) {
            refused.reset(job); // nobody would run it or free it any more
        } else if (job->Kind == cJobUnreadCount) {
            if (!job->Filter) {
                refused.reset(job);
            } else {
                // The same filter object, not the same content: folder filters are built afresh and never
                // collapse, the filter of one smart feed does.
                auto same =
                    std::find_if(FQueue.begin(), FQueue.end(), [job](const TNyrvoJobQueueItem *queued) {
                        return queued->Kind == cJobUnreadCount && queued->Filter == job->Filter;
                    });
                if (same != FQueue.end() && FHandlers->jobCheck && !FHandlers->jobCheck(**same)) {
                    // The queued one is for something gone: the new job takes its place.
                    refused.reset(*same);
                    FQueue.erase(same);
                    FQueue.push_back(job);
                    return true;
                }
                if (same != FQueue.end()) {
                    // The queued job uses the filter: the refused one must not take it along.
                    if (job->OwnsFilter) {
                        (*same)->OwnsFilter = true;
                        job->OwnsFilter = false;
                    }
                    refused.reset(job);
                }
            }
        }
        if (!refused) {
            FQueue.push_back(job);
            return true;
        }
    }
    return false; // the refused job is freed here, outside the lock
}

void THelperThread::Signal() {
    {
        std::lock_guard<std::mutex> lock(FWakeLock);
        FWake = true;
    }
    FWakeCv.notify_one();
}

int THelperThread::JobCount() const {
    std::lock_guard<std::mutex> lock(FQueueLock);
    return static_cast<int>(FQueue.size());
}

void THelperThread::Stop() {
    FStop.set(); // also releases a hand-back that waits for the user-interface thread
    Signal();
}

void THelperThread::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

void THelperThread::SetQueueEmptyHook(TQueueEmptyEvent hook) {
    std::lock_guard<std::mutex> lock(FHookLock);
    FQueueEmptyHook = std::move(hook);
}

void THelperThread::WaitForWake() {
    std::unique_lock<std::mutex> lock(FWakeLock);
    FWakeCv.wait(lock, [this] { return FWake; });
    FWake = false;
}

void THelperThread::Execute() {
#ifdef __linux__
    // Linux gives each thread its own nice value; a higher one yields to the user-interface thread.
    if (FLowerPriority) {
        const id_t self = static_cast<id_t>(gettid());
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, self);
        if (errno == 0)
            setpriority(PRIO_PROCESS, self, std::min(nice + 4, 19)); // best effort
    }
#endif
    while (!FStop.isSet()) {
        WaitForWake();

        std::shared_ptr<TNyrvoJobQueueItem> current;
        {
            std::lock_guard<std::mutex> lock(FQueueLock);
            if (!FQueue.empty()) {
                current.reset(FQueue.front());
                FQueue.pop_front();
            }
        }

        if (current && !FStop.isSet()) {
            // The hand-back holds the job only while it runs. A hand-back that a stop drops before it runs
            // leaves the job to this thread; one that runs when the stop comes frees the job when it ends.
            const std::weak_ptr<TNyrvoJobQueueItem> handed = current;
            const std::shared_ptr<const THandlers> handlers = FHandlers;
            bool run = true;
            std::optional<int32_t> counted;
            try {
                if (handlers->jobCheck && !handlers->jobCheck(*current))
                    run = false;
                else if (handlers->backgroundCount)
                    counted = handlers->backgroundCount(*current);
            } catch (...) {
                run = false; // a count that fails leaves the node's count as it was
            }
            try {
                if (run)
                    FUi.callAndWait(
                        [handlers, handed, counted] {
                            if (const auto job = handed.lock())
                                RunJob(*handlers, *job, counted ? &*counted : nullptr);
                        },
                        &FStop);
            } catch (...) {
                // RunJob swallows its errors; nothing else may end the loop either
            }
            if (JobCount() > 0) {
                Signal();
            } else if (!FStop.isSet()) {
                TQueueEmptyEvent hook;
                {
                    std::lock_guard<std::mutex> lock(FHookLock);
                    hook = FQueueEmptyHook;
                }
                if (hook) {
                    try {
                        hook();
                    } catch (...) {
                    }
                }
            }
        }
        current.reset(); // also a job taken when the stop came, which does not run

        if (!FStop.isSet()) {
            try {
                FPause(FStop);
            } catch (...) {
            }
        }
    }
    FreeQueuedJobs();
    FFinished.store(true);
}

void THelperThread::RunJob(const THandlers &handlers, TNyrvoJobQueueItem &job, const int32_t *counted) {
    try {
        // First: the filter may have gone with its node while the job waited.
        if (handlers.jobCheck && !handlers.jobCheck(job))
            return;
        if (job.Kind != cJobUnreadCount || !job.Filter)
            return;
        std::unique_ptr<kelpo::TFilterextClass> &counts = job.Filter->Counts;
        if (!counts)
            counts = std::make_unique<kelpo::TFilterextClass>();
        counts->PreviousUnreadCount = counts->UnreadCount;
        counts->UnreadCount = counted ? *counted : handlers.countUnread(job.Filter);
        if (handlers.onJobDone)
            handlers.onJobDone(job);
    } catch (...) {
        // a count that fails leaves the node's count as it was
    }
}

void THelperThread::FreeQueuedJobs() {
    std::deque<TNyrvoJobQueueItem *> jobs;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        jobs.swap(FQueue);
    }
    for (TNyrvoJobQueueItem *job : jobs)
        delete job;
}
