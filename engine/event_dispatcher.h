// Hand-over of work to the host's thread: calls that wait for their result, posts, timers, and the
// stop flag that ends the waits of the engine's workers. The engine reaches its host only through
// TEventDispatcher; a headless host and the tests drive TLoopDispatcher, the desktop program an
// implementation over its own event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelpo {

// A stop request that the engine and its workers share. Every wait on it ends at once when it is set.
class TStopFlag {
public:
    TStopFlag() = default;
    TStopFlag(const TStopFlag &) = delete;
    TStopFlag &operator=(const TStopFlag &) = delete;

    // Sets the flag, runs the registered callbacks and ends every wait. Setting it again does nothing.
    void set();
    // Clears the flag for a new run.
    void reset();
    bool isSet() const noexcept { return set_.load(std::memory_order_acquire); }

    // Waits until the flag is set or the time has passed; true when it was set.
    bool waitFor(std::chrono::milliseconds timeout) const;
    void wait() const;

    // Runs fn on the setting thread each time the flag is set, and at once when it is set already: for waits
    // on other conditions that a stop must end. fn must be short, must not throw and must not touch the flag.
    // The destructor unregisters fn, waiting while it runs.
    class TCallback {
    public:
        TCallback(const TStopFlag &flag, std::function<void()> fn);
        ~TCallback();
        TCallback(const TCallback &) = delete;
        TCallback &operator=(const TCallback &) = delete;

    private:
        friend class TStopFlag;
        const TStopFlag &flag_;
        std::function<void()> fn_;
    };

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::atomic<bool> set_{false};
    uint64_t settings_ = 0; // counts settings, so that a reset cannot hide one from a waiter
    mutable std::vector<TCallback *> callbacks_;
};

enum class TCallResult {
    Done,      // fn ran on the host's thread (an exception from it is rethrown to the caller instead)
    NotRun,    // fn did not run and never will: a stop was requested, or the host no longer serves calls
    Abandoned, // a stop came while fn ran on the host's thread; fn may still be running there
};

using TTimerId = uint64_t; // 0 is never a timer
using TTimerCallback = std::function<void()>;

// The host's thread as the engine sees it.
//
// Over an event loop such as Qt's: post is a queued invocation on the host's object, callAndWait is built
// here on post (a BlockingQueuedConnection that a stop can interrupt), timers are timers of the host's
// thread (the first delay by starting with it and switching to the interval at the first tick), runUntil is
// a local event loop that looks at its condition at least every few milliseconds, and releaseCalls belongs
// at the application's quit.
class TEventDispatcher {
public:
    using TErrorHandler = std::function<void(std::exception_ptr)>;

    TEventDispatcher() = default;
    TEventDispatcher(const TEventDispatcher &) = delete;
    TEventDispatcher &operator=(const TEventDispatcher &) = delete;
    virtual ~TEventDispatcher();

    // Runs fn on the host's thread and waits for it. On the host's thread itself fn runs at once. An
    // exception from fn is caught on the host's thread and rethrown here. The wait ends early when stop is
    // set (NotRun while fn waits in the queue, Abandoned while it runs) or when the host releases its calls:
    // a worker waiting here never holds up the engine's stop. Since the caller may stop waiting while fn
    // runs, fn must own (capture by value) what it uses, or the caller must keep it alive until the host is
    // done with it. With stop already set nothing runs. The dispatcher must outlive every calling thread.
    TCallResult callAndWait(std::function<void()> fn, const TStopFlag *stop = nullptr);

    // Runs fn on the host's thread later, after everything queued before it (calls included), even when
    // posted from the host's thread. An exception from fn goes to the error handler.
    virtual void post(std::function<void()> fn) = 0;

    virtual bool isHostThread() const = 0;

    // Timers may be started, changed and stopped from any thread; their callbacks run on the host's thread.
    // A repeating timer ticks first after firstDelay, then again interval after each tick (interval above
    // zero). A timer is never re-entered: while its callback runs (inside a nested runUntil, say) it does
    // not tick. An exception from a callback stops its timer and goes to the error handler. Stopping or
    // changing a timer from inside its own callback is safe. Ids are never reused.
    virtual TTimerId startTimer(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                                TTimerCallback onTimer) = 0;
    virtual TTimerId startSingleShot(std::chrono::milliseconds delay, TTimerCallback onTimer) = 0;
    // Restarts an active timer: the next tick after firstDelay from now, then every interval (a single
    // shot fires once after firstDelay). False when the timer is not active.
    virtual bool changeTimer(TTimerId id, std::chrono::milliseconds firstDelay,
                             std::chrono::milliseconds interval) = 0;
    // After it returns the callback is not started again. False when the timer was not active.
    virtual bool stopTimer(TTimerId id) = 0;
    // A single shot is no longer active once it has fired.
    virtual bool isTimerActive(TTimerId id) const = 0;

    // On the host's thread only: serves calls, posts and timers until done() is true or the timeout has
    // passed; returns done()'s last answer. done() runs on the host's thread, after each round of work and
    // at least every few milliseconds. This is how the host waits for threads that may call it meanwhile.
    virtual bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) = 0;

    // Receives the exceptions of posts and timer callbacks, and of calls that nobody waits for any more
    // (the application's last-chance handler). A silent abort (EAbort) is not reported. Without a handler
    // the message goes to the standard error output.
    void setErrorHandler(TErrorHandler handler);

protected:
    // From then on callAndWait from other threads returns NotRun at once, and the calls that wait in the
    // queue are released (they will not run). For a host that stops serving calls.
    void releaseCalls();
    void reportError(std::exception_ptr error) noexcept;

private:
    struct TCall;
    void runCall(const std::shared_ptr<TCall> &call, const std::function<void()> &fn);

    std::mutex callsLock_;
    bool callsReleased_ = false;
    std::vector<std::shared_ptr<TCall>> queuedCalls_; // calls not yet taken by the host
    std::mutex errorLock_;
    TErrorHandler errorHandler_;
};

// A plain event loop for headless hosts and tests. The thread that creates it is its host's thread until
// a loop entry point (run, runFor, runUntil, processPending) is called on another thread: the calling
// thread then becomes the host's thread. Loops may nest on the host's thread.
class TLoopDispatcher final : public TEventDispatcher {
public:
    TLoopDispatcher();
    // Releases the waiting calls; what is still queued is dropped without running.
    ~TLoopDispatcher() override;

    // Serves the queue and the timers on the calling thread until quit().
    void run();
    // From any thread: run() and runFor() return (a quit before run() is not lost) and calls are
    // released as by releaseCalls. Posts and timers still run in processPending and runUntil.
    void quit();
    bool quitRequested() const noexcept { return quit_.load(); }

    // Runs what is ready when it starts: the queued functions, then the due timers. Never waits.
    size_t processPending();
    // Serves the queue and the timers for that long, or until quit().
    void runFor(std::chrono::milliseconds duration);
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) override;
    // As runUntil, but done() is looked at only after the loop's own work (posts, calls, timers) or a
    // wake(), never on a clock: for conditions that only that work changes, with no idle wake-ups.
    bool runUntilSignalled(const std::function<bool()> &done, std::chrono::milliseconds timeout);
    // From any thread: makes a waiting runUntil look at its condition now.
    void wake();
    // Functions and calls waiting in the queue.
    size_t queuedCount() const;

    void post(std::function<void()> fn) override;
    bool isHostThread() const override;
    TTimerId startTimer(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                        TTimerCallback onTimer) override;
    TTimerId startSingleShot(std::chrono::milliseconds delay, TTimerCallback onTimer) override;
    bool changeTimer(TTimerId id, std::chrono::milliseconds firstDelay,
                     std::chrono::milliseconds interval) override;
    bool stopTimer(TTimerId id) override;
    bool isTimerActive(TTimerId id) const override;

private:
    using Clock = std::chrono::steady_clock;

    struct TTimer {
        std::chrono::milliseconds interval{};
        bool singleShot = false;
        uint64_t schedule = 0; // changes when the timer is restarted; older deadlines are stale
        bool inCallback = false;
        std::shared_ptr<const TTimerCallback> onTimer; // shared: the callback may stop its own timer
    };
    struct TDeadline {
        Clock::time_point at;
        uint64_t order = 0; // equal deadlines fire in the order they were set
        TTimerId id = 0;
        uint64_t schedule = 0;
        bool operator>(const TDeadline &other) const {
            return at != other.at ? at > other.at : order > other.order;
        }
    };
    class TLoopScope;

    TTimerId addTimer(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                      bool singleShot, TTimerCallback onTimer);
    void schedule(TTimerId id, TTimer &timer, Clock::time_point at); // under m_
    void signal();                                                   // under m_
    size_t runReady();
    size_t fireDueTimers(Clock::time_point now);
    void runGuarded(const std::function<void()> &fn) noexcept;
    // Serves until done() or the deadline; true when done() answered true.
    bool serve(const std::function<bool()> &done, Clock::time_point deadline, bool poll);

    mutable std::mutex m_;
    std::condition_variable cv_;
    uint64_t signals_ = 0; // counts everything that should wake the loop
    std::deque<std::function<void()>> queue_;
    std::unordered_map<TTimerId, TTimer> timers_;
    std::priority_queue<TDeadline, std::vector<TDeadline>, std::greater<TDeadline>> deadlines_;
    TTimerId lastTimerId_ = 0;
    uint64_t lastOrder_ = 0;
    int depth_ = 0; // nesting of loops on the host's thread
    std::atomic<std::thread::id> host_;
    std::atomic<bool> quit_{false};
};

} // namespace kelpo
