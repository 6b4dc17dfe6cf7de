// The helper job thread: paces the recounting of unread articles so that a full recount of the feed tree
// does not freeze the window. The main window queues one job per feed-tree node; the thread hands the
// jobs back to the user-interface thread one at a time, with a pause after each. The count itself runs on
// the user-interface thread inside the hand-back (or, with a background count, on this thread, and only the
// number is handed back); the thread queues, paces and frees.
//
// Seams for the main window: the count of a filter (the engine's CountUnreadArticles with no date limit),
// the job-done callback (VCLProcCallBack) and the queue-empty hook (FJobThreadedEnded) are functions
// given to the thread. A stop never waits for the user-interface thread: a hand-back that the stop
// catches is dropped (or, when it already runs, finishes there on its own).
#pragma once

#include "event_dispatcher.h"
#include "kelpo_BaseClasses.h"
#include "kelpo_Filters.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Job kinds.
enum : uint8_t {
    cJobUnreadCount = 1, // the unread count of a filter; no other kind is queued
};

// What a job's object list holds: the main window derives its node record (tnodeobject) from it.
class TJobObject {
public:
    TJobObject() = default;
    virtual ~TJobObject() = default;
    TJobObject(const TJobObject &) = delete;
    TJobObject &operator=(const TJobObject &) = delete;
};

// A list of objects that frees them when it owns them.
class TJobObjectList {
public:
    explicit TJobObjectList(bool ownsObjects) : OwnsObjects(ownsObjects) {}
    ~TJobObjectList() { Clear(); }
    TJobObjectList(const TJobObjectList &) = delete;
    TJobObjectList &operator=(const TJobObjectList &) = delete;

    int Count() const { return static_cast<int>(FItems.size()); }
    void Add(TJobObject *object) { FItems.push_back(object); }
    // "Invalid item index" outside 0..Count-1.
    TJobObject *GetItem(int index) const;
    // Frees the objects when OwnsObjects.
    void Clear();

    const bool OwnsObjects;

private:
    std::vector<TJobObject *> FItems;
};

// One job. Made by THelperThread::NewJob; the caller fills in the filter and the objects.
class TNyrvoJobQueueItem {
public:
    TNyrvoJobQueueItem(uint8_t kind, bool ownsFilter, bool ownsObjects);
    // Frees the filter when owned, then the result slots, then the object list.
    virtual ~TNyrvoJobQueueItem();
    TNyrvoJobQueueItem(const TNyrvoJobQueueItem &) = delete;
    TNyrvoJobQueueItem &operator=(const TNyrvoJobQueueItem &) = delete;

    bool OwnsFilter;
    uint8_t Kind;
    TJobObjectList Objects;                     // for kind 1 exactly one node record
    kelpo::TFilter *Filter = nullptr;           // the filter whose unread articles are counted
    std::unique_ptr<kelpo::TBaseClass> Result1; // article lists of other kinds; unused by kind 1
    std::unique_ptr<kelpo::TBaseClass> Result2;
};

class THelperThread {
public:
    // The unread articles of a filter, without a date limit (the engine's CountUnreadArticles).
    using TCountUnreadEvent = std::function<int32_t(kelpo::TFilter *filter)>;
    // Called on the user-interface thread with the finished job (VCLProcCallBack).
    using TJobDoneEvent = std::function<void(TNyrvoJobQueueItem &job)>;
    // Called on the helper thread after a job when the queue is empty (FJobThreadedEnded): its receiver
    // passes any user-interface work to the user-interface thread.
    using TQueueEmptyEvent = std::function<void()>;
    // The pause after each round (none once stopped); it must end at once when the stop flag is set.
    using TPauseEvent = std::function<void(const kelpo::TStopFlag &stop)>;
    // Whether what the job is for still exists; false drops the job. Asked on the helper thread before a
    // count made there, and on the user-interface thread before the job's filter is touched.
    using TJobCheckEvent = std::function<bool(TNyrvoJobQueueItem &job)>;
    // The count of a job made on the helper thread; the hand-back then only stores the number. A throw
    // drops the job.
    using TBackgroundCountEvent = std::function<int32_t(TNyrvoJobQueueItem &job)>;

    static constexpr std::chrono::milliseconds cJobPause{350};

    // ui: the user-interface thread (the dispatcher must outlive this object). Without createSuspended
    // the thread starts at once.
    THelperThread(kelpo::TEventDispatcher &ui, TCountUnreadEvent countUnread, bool createSuspended,
                  TJobDoneEvent onJobDone);
    // Stops the thread, waits for it (it never waits for the user-interface thread) and frees what is
    // still queued. Not from inside the queue-empty hook.
    ~THelperThread();
    THelperThread(const THelperThread &) = delete;
    THelperThread &operator=(const THelperThread &) = delete;

    // Before Start: run the thread at a lower priority than the user-interface thread.
    void SetLowerPriority(bool lower);
    // Before Start: replaces the pause after each round; an empty function restores the default (cJobPause
    // on the stop flag).
    void SetPause(TPauseEvent pause);
    // Before Start: the check of every job (none: every job runs).
    void SetJobCheck(TJobCheckEvent check);
    // Before Start: counts on the helper thread with this instead of on the user-interface thread.
    void SetBackgroundCount(TBackgroundCountEvent count);
    // Starts a thread created suspended; later calls do nothing.
    void Start();

    static TNyrvoJobQueueItem *NewJob(uint8_t kind, bool ownsFilter, bool ownsObjects);
    // Queues the job, which the queue owns from then on; true when this call appended it. Refused and
    // freed at once: a kind-1 job without a filter, a kind-1 job whose filter is the very object of a
    // queued job's filter (that filter is left to the queued job), and any job once the thread has been
    // stopped. A job that is already queued stays queued once (false). A queued job that fails the job
    // check gives its place to a new job with the same filter.
    bool AddJob(TNyrvoJobQueueItem *job);
    // Wakes the thread; the producer calls it after each AddJob.
    void Signal();
    // The jobs still queued.
    int JobCount() const;
    // Asks the thread to end and wakes it. Returns at once; a hand-back waiting for the user-interface
    // thread is released.
    void Stop();
    // Waits for the thread to end (Stop first). Safe on the user-interface thread.
    void WaitFor();

    // May be set after the thread has started.
    void SetQueueEmptyHook(TQueueEmptyEvent hook);

    bool Terminated() const { return FStop.isSet(); }
    // True once the thread body has left its loop and freed the queue.
    bool Finished() const { return FFinished.load(); }

private:
    // What a hand-back needs on the user-interface thread. Shared with the hand-back, which may outlive
    // this object when a stop releases the helper thread while the job runs.
    struct THandlers {
        TCountUnreadEvent countUnread;
        TJobDoneEvent onJobDone;
        TJobCheckEvent jobCheck;
        TBackgroundCountEvent backgroundCount;
    };

    void Execute();
    static void DefaultPause(const kelpo::TStopFlag &stop);
    // On the user-interface thread; every error is swallowed.
    // counted: the count made on the helper thread, when there is one.
    static void RunJob(const THandlers &handlers, TNyrvoJobQueueItem &job, const int32_t *counted);
    void WaitForWake();
    void FreeQueuedJobs();

    kelpo::TEventDispatcher &FUi;
    std::shared_ptr<const THandlers> FHandlers; // replaced only before Start
    TPauseEvent FPause;
    bool FLowerPriority = false;
    bool FStarted = false;

    mutable std::mutex FQueueLock;
    std::deque<TNyrvoJobQueueItem *> FQueue; // arrival order; owned

    std::mutex FWakeLock; // the auto-reset wake event
    std::condition_variable FWakeCv;
    bool FWake = false;

    std::mutex FHookLock;
    TQueueEmptyEvent FQueueEmptyHook;

    kelpo::TStopFlag FStop; // the thread's terminated flag; ends the pause and the hand-back
    std::atomic<bool> FFinished{false};
    std::thread FThread;
};
