/*
 * Carries work from other threads to the host's thread and brings back its result, its error or
 * word that it did not run. A waiting call becomes a posted function plus a shared record, and the
 * caller, the host's thread, a stop and a release agree on its fate through that record's state.
 * The loop keeps posts and timers under one mutex and serves them in rounds, sleeping in between
 * until a signal counter moves or a time is reached. It runs callbacks with that mutex free, so
 * they may post, change timers or start a nested loop.
 */
#include "event_dispatcher.h"

#include "kelpo_Msg.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

namespace kelpo {

using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------------------
// TStopFlag

void TStopFlag::set() {
    // Held while the callbacks run, so ~TCallback cannot return while its fn_ is still in use
    // here.
    std::lock_guard<std::mutex> lock(m_);
    if (set_.load())
        return;
    // Stored before the waiters and callbacks are told, because their conditions read the flag
    // again.
    set_.store(true, std::memory_order_release);
    ++settings_;
    cv_.notify_all();
    for (TCallback *callback : callbacks_) {
        try {
            callback->fn_();
        } catch (...) {
            // a stop must reach every waiter
        }
    }
}

void TStopFlag::reset() {
    std::lock_guard<std::mutex> lock(m_);
    set_.store(false, std::memory_order_release);
}

bool TStopFlag::waitFor(milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_);
    const uint64_t seen = settings_;
    // With seen at 3, a set makes the count 4; even if reset clears the flag before this thread
    // wakes, 4 != 3 ends the wait with true. A flag that is already set ends it without sleeping.
    return cv_.wait_for(lock, timeout, [&] { return set_.load() || settings_ != seen; });
}

void TStopFlag::wait() const {
    std::unique_lock<std::mutex> lock(m_);
    const uint64_t seen = settings_;
    cv_.wait(lock, [&] { return set_.load() || settings_ != seen; });
}

TStopFlag::TCallback::TCallback(const TStopFlag &flag, std::function<void()> fn)
    : flag_(flag), fn_(std::move(fn)) {
    // Registering and looking at the flag under one lock leaves no gap: a set either finds the
    // callback in the list or has already stored the flag, so fn_ runs exactly once for it.
    std::lock_guard<std::mutex> lock(flag_.m_);
    flag_.callbacks_.push_back(this);
    if (flag_.set_.load()) {
        try {
            fn_();
        } catch (...) {
        }
    }
}

TStopFlag::TCallback::~TCallback() {
    std::lock_guard<std::mutex> lock(flag_.m_);
    auto &list = flag_.callbacks_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// ---------------------------------------------------------------------------------------------------------
// TEventDispatcher

struct TEventDispatcher::TCall {
    // Queued leads to Running, Released or Dropped, and Running to Done or Abandoned; the other
    // four are final. releaseCalls sets Released, a waiter ended by a stop sets Dropped or
    // Abandoned, and runCall makes the remaining changes. Each change happens under m, so two
    // threads cannot both decide the same call.
    enum class State { Queued, Running, Done, Released, Dropped, Abandoned };
    std::mutex m;
    std::condition_variable cv;
    State state = State::Queued;
    std::exception_ptr error;
};

TEventDispatcher::~TEventDispatcher() {
    releaseCalls();
}

TCallResult TEventDispatcher::callAndWait(std::function<void()> fn, const TStopFlag *stop) {
    KELPO_ASSERT(fn, "callAndWait without a function");
    if (stop && stop->isSet())
        return TCallResult::NotRun;
    // Waiting here for the own queue would never end, so the function runs directly and its
    // exception simply passes through.
    if (isHostThread()) {
        fn();
        return TCallResult::Done;
    }

    // Shared with the posted function, since a caller that gives up leaves before the host gets to
    // the call.
    auto call = std::make_shared<TCall>();
    {
        // The check and the entry share one lock with releaseCalls: either the release finds this
        // call in the list, or this thread finds callsReleased_ set. Otherwise a call could slip
        // in between and wait for a host that no longer serves it.
        std::lock_guard<std::mutex> lock(callsLock_);
        if (callsReleased_)
            return TCallResult::NotRun;
        queuedCalls_.push_back(call);
    }
    post([this, call, fn = std::move(fn)] { runCall(call, fn); });

    // From here on only the call's own state is touched: a released dispatcher may already be gone.
    using State = TCall::State;
    // Declared outside the block that locks call->m, so it is destroyed after that lock is gone.
    // Its destructor takes the flag's mutex, while a running set() holds that mutex and wants
    // call->m; the opposite order would deadlock.
    std::optional<TStopFlag::TCallback> onStop;
    if (stop)
        onStop.emplace(*stop, [&call] {
            // Taking the lock keeps the notification from falling between the waiter's look at its
            // condition and its sleep, where it would be lost.
            std::lock_guard<std::mutex> lock(call->m);
            call->cv.notify_all();
        });
    TCallResult result;
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(call->m);
        call->cv.wait(lock, [&] {
            return call->state == State::Done || call->state == State::Released || (stop && stop->isSet());
        });
        // The state decides, not the stop: a call that finished just as the stop came still
        // returns Done with its result or error. Released ends in the default branch.
        switch (call->state) {
        case State::Done:
            result = TCallResult::Done;
            error = std::move(call->error);
            break;
        case State::Running:
            call->state = State::Abandoned;
            result = TCallResult::Abandoned;
            break;
        case State::Queued:
            call->state = State::Dropped;
            result = TCallResult::NotRun;
            break;
        default:
            result = TCallResult::NotRun;
            break;
        }
    }
    if (error)
        std::rethrow_exception(error);
    return result;
}

void TEventDispatcher::runCall(const std::shared_ptr<TCall> &call, const std::function<void()> &fn) {
    using State = TCall::State;
    {
        // This lock is let go before the call's own is taken. releaseCalls nests the two with the
        // list first, so nesting them the other way round here could deadlock.
        std::lock_guard<std::mutex> lock(callsLock_);
        queuedCalls_.erase(std::remove(queuedCalls_.begin(), queuedCalls_.end(), call), queuedCalls_.end());
    }
    {
        std::lock_guard<std::mutex> lock(call->m);
        if (call->state != State::Queued)
            return; // released, or its caller stopped waiting
        call->state = State::Running;
    }
    std::exception_ptr error;
    // No lock is held during fn, which lets a stopped caller mark the call Abandoned and leave
    // while it runs.
    try {
        fn();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(call->m);
        // Still Running means that the caller waits and takes the error; Abandoned means that
        // nobody will, and the error goes on to reportError.
        if (call->state == State::Running) {
            call->state = State::Done;
            // Moved, not copied, both ways: the exception's last owner is then the caller alone.
            call->error = std::move(error);
            call->cv.notify_all();
            return;
        }
    }
    if (error)
        reportError(error); // the caller is gone; the failure must not vanish
}

void TEventDispatcher::releaseCalls() {
    using State = TCall::State;
    // Held over the whole pass, so no call can join the list after the flag is set. Only Queued
    // calls change; one that is already running finishes normally. A second pass finds an empty
    // list and does nothing.
    std::lock_guard<std::mutex> lock(callsLock_);
    callsReleased_ = true;
    for (const auto &call : queuedCalls_) {
        std::lock_guard<std::mutex> callLock(call->m);
        if (call->state == State::Queued) {
            call->state = State::Released;
            call->cv.notify_all();
        }
    }
    queuedCalls_.clear();
}

void TEventDispatcher::setErrorHandler(TErrorHandler handler) {
    std::lock_guard<std::mutex> lock(errorLock_);
    errorHandler_ = std::move(handler);
}

void TEventDispatcher::reportError(std::exception_ptr error) noexcept {
    if (!error)
        return;
    // Rethrowing is the way to learn the type behind an exception_ptr; EAbort ends here silently.
    try {
        std::rethrow_exception(error);
    } catch (const EAbort &) {
        return;
    } catch (...) {
    }
    try {
        // The handler is copied and called without the lock, so it may itself call
        // setErrorHandler.
        TErrorHandler handler;
        {
            std::lock_guard<std::mutex> lock(errorLock_);
            handler = errorHandler_;
        }
        if (handler) {
            handler(error);
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "Unhandled error on the host thread: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Unhandled error on the host thread\n");
        }
    } catch (...) {
        // an error handler that fails has nobody left to report to
    }
}

// ---------------------------------------------------------------------------------------------------------
// TLoopDispatcher

// Marks the calling thread as the host's thread for the time of one loop entry.
class TLoopDispatcher::TLoopScope {
public:
    explicit TLoopScope(TLoopDispatcher &loop) : loop_(loop) {
        std::lock_guard<std::mutex> lock(loop_.m_);
        const auto self = std::this_thread::get_id();
        // Only the outermost entry may change the host's thread; a nested one at depth 1 or more
        // must come from the same thread. host_ keeps its value after the last exit, so
        // isHostThread still answers between two loop entries.
        if (loop_.depth_ == 0)
            loop_.host_.store(self);
        else
            KELPO_ASSERT(loop_.host_.load() == self, "the dispatcher's loop already runs on another thread");
        ++loop_.depth_;
    }
    ~TLoopScope() {
        std::lock_guard<std::mutex> lock(loop_.m_);
        --loop_.depth_;
    }
    TLoopScope(const TLoopScope &) = delete;
    TLoopScope &operator=(const TLoopScope &) = delete;

private:
    TLoopDispatcher &loop_;
};

TLoopDispatcher::TLoopDispatcher() : host_(std::this_thread::get_id()) {}

TLoopDispatcher::~TLoopDispatcher() {
    releaseCalls();
}

void TLoopDispatcher::run() {
    // quit_ is never cleared, so a later run() returns before serving anything.
    serve([this] { return quit_.load(); }, Clock::time_point::max(), false);
}

void TLoopDispatcher::quit() {
    {
        std::lock_guard<std::mutex> lock(m_);
        quit_.store(true);
        signal();
    }
    // Called after m_ is free, so m_ and the locks of the calls are never held together here.
    releaseCalls();
}

size_t TLoopDispatcher::processPending() {
    TLoopScope scope(*this);
    return runReady();
}

void TLoopDispatcher::runFor(milliseconds duration) {
    // A duration of zero has already passed at the first check in serve, so nothing runs;
    // processPending is the way to serve one round without waiting.
    serve([this] { return quit_.load(); }, Clock::now() + duration, false);
}

bool TLoopDispatcher::runUntil(const std::function<bool()> &done, milliseconds timeout) {
    return serve(done, Clock::now() + timeout, true);
}

bool TLoopDispatcher::runUntilSignalled(const std::function<bool()> &done, milliseconds timeout) {
    return serve(done, Clock::now() + timeout, false);
}

void TLoopDispatcher::wake() {
    std::lock_guard<std::mutex> lock(m_);
    signal();
}

size_t TLoopDispatcher::queuedCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return queue_.size();
}

void TLoopDispatcher::post(std::function<void()> fn) {
    KELPO_ASSERT(fn, "post without a function");
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back(std::move(fn));
    signal();
}

bool TLoopDispatcher::isHostThread() const {
    return host_.load() == std::this_thread::get_id();
}

TTimerId TLoopDispatcher::startTimer(milliseconds firstDelay, milliseconds interval, TTimerCallback onTimer) {
    KELPO_ASSERT(interval.count() > 0, "a repeating timer needs an interval");
    return addTimer(firstDelay, interval, false, std::move(onTimer));
}

TTimerId TLoopDispatcher::startSingleShot(milliseconds delay, TTimerCallback onTimer) {
    return addTimer(delay, delay, true, std::move(onTimer));
}

TTimerId TLoopDispatcher::addTimer(milliseconds firstDelay, milliseconds interval, bool singleShot,
                                   TTimerCallback onTimer) {
    KELPO_ASSERT(onTimer, "a timer without a callback");
    std::lock_guard<std::mutex> lock(m_);
    // Incremented before use: the first timer gets 1, which keeps 0 free as no timer.
    const TTimerId id = ++lastTimerId_;
    TTimer &timer = timers_[id];
    timer.interval = interval;
    timer.singleShot = singleShot;
    timer.onTimer = std::make_shared<const TTimerCallback>(std::move(onTimer));
    // A negative delay counts as zero, which makes the timer due in the next round.
    schedule(id, timer, Clock::now() + std::max(firstDelay, milliseconds(0)));
    return id;
}

bool TLoopDispatcher::changeTimer(TTimerId id, milliseconds firstDelay, milliseconds interval) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = timers_.find(id);
    if (it == timers_.end())
        return false;
    TTimer &timer = it->second;
    if (!timer.singleShot) {
        KELPO_ASSERT(interval.count() > 0, "a repeating timer needs an interval");
        timer.interval = interval;
    }
    // The heap cannot drop an entry from its middle, so the old deadline stays there. It carries
    // schedule 0, say, while the timer is now at 1, and fireDueTimers discards it when it comes
    // up.
    ++timer.schedule;
    schedule(id, timer, Clock::now() + std::max(firstDelay, milliseconds(0)));
    return true;
}

bool TLoopDispatcher::stopTimer(TTimerId id) {
    std::shared_ptr<const TTimerCallback> released; // destroyed outside the lock: its captures may call us
    std::lock_guard<std::mutex> lock(m_);
    auto it = timers_.find(id);
    if (it == timers_.end())
        return false;
    released = std::move(it->second.onTimer);
    timers_.erase(it);
    return true;
}

bool TLoopDispatcher::isTimerActive(TTimerId id) const {
    std::lock_guard<std::mutex> lock(m_);
    return timers_.count(id) != 0;
}

void TLoopDispatcher::schedule(TTimerId id, TTimer &timer, Clock::time_point at) {
    deadlines_.push(TDeadline{at, ++lastOrder_, id, timer.schedule});
    // A loop that is already asleep must work out its wake-up time again, as the new deadline may
    // be earlier.
    signal();
}

void TLoopDispatcher::signal() {
    ++signals_;
    cv_.notify_all();
}

void TLoopDispatcher::runGuarded(const std::function<void()> &fn) noexcept {
    try {
        fn();
    } catch (...) {
        reportError(std::current_exception());
    }
}

size_t TLoopDispatcher::runReady() {
    size_t ran = 0;
    size_t count;
    {
        std::lock_guard<std::mutex> lock(m_);
        count = queue_.size();
    }
    // Only what was queued before this round: a function that posts again cannot keep the timers waiting.
    for (; count > 0; --count) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (queue_.empty())
                break; // a nested loop took it
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        runGuarded(fn);
        ++ran;
    }
    // The time is read once, after the queued functions, so a timer that fell due while they ran
    // still fires in this round.
    return ran + fireDueTimers(Clock::now());
}

// Since now stays fixed and a repeating timer is set again at a later time, it fires at most once
// per call unless a callback restarts it, however slow the callbacks are.
size_t TLoopDispatcher::fireDueTimers(Clock::time_point now) {
    size_t fired = 0;
    for (;;) {
        TTimerId id = 0;
        uint64_t schedule = 0;
        std::shared_ptr<const TTimerCallback> onTimer;
        bool singleShot = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (deadlines_.empty() || deadlines_.top().at > now)
                break;
            const TDeadline due = deadlines_.top();
            deadlines_.pop();
            auto it = timers_.find(due.id);
            if (it == timers_.end() || it->second.schedule != due.schedule)
                continue; // stopped or restarted
            TTimer &timer = it->second;
            // The new deadline lies after now, so this loop does not pop it again: with now at
            // 1000 ms and an interval of 50 ms it is due at 1050 ms.
            if (timer.inCallback) {
                // Restarted from its own callback, which now runs a nested loop: the tick waits.
                this->schedule(due.id, timer, now + timer.interval);
                continue;
            }
            id = due.id;
            schedule = timer.schedule;
            onTimer = timer.onTimer;
            singleShot = timer.singleShot;
            // A single shot leaves the map before its callback runs, so inside it the timer is
            // already inactive and changeTimer returns false.
            if (singleShot)
                timers_.erase(it);
            else
                timer.inCallback = true;
        }
        bool failed = false;
        try {
            (*onTimer)();
        } catch (...) {
            failed = true;
            reportError(std::current_exception());
        }
        ++fired;
        if (singleShot)
            continue;
        std::shared_ptr<const TTimerCallback> released;
        std::lock_guard<std::mutex> lock(m_);
        // Searched again, because the callback ran without the lock and may have stopped this
        // timer or added others, which can invalidate the old iterator.
        auto it = timers_.find(id);
        if (it == timers_.end())
            continue; // stopped by its callback
        if (failed) {
            released = std::move(it->second.onTimer);
            timers_.erase(it);
            continue;
        }
        TTimer &timer = it->second;
        timer.inCallback = false;
        // The interval counts from the end of the tick; a restart from the callback has scheduled already.
        if (timer.schedule == schedule)
            this->schedule(id, timer, Clock::now() + timer.interval);
    }
    return fired;
}

bool TLoopDispatcher::serve(const std::function<bool()> &done, Clock::time_point deadline, bool poll) {
    TLoopScope scope(*this);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(m_);
            // Read before done() and the round of work: whatever is signalled from here on makes
            // signals_ differ from seen, and the wait below then does not sleep through it.
            seen = signals_;
        }
        // Asked before the deadline is checked, so a condition that is true wins over a timeout
        // that has passed, and a timeout of zero still asks once.
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        if (runReady() > 0)
            continue;

        std::unique_lock<std::mutex> lock(m_);
        if (!queue_.empty())
            continue;
        // Wake for the next timer, the deadline, or (for a condition other threads change) a short poll;
        // never sleep more than a minute at a time.
        const auto now = Clock::now();
        auto wakeAt = now + std::chrono::minutes(1);
        if (deadline < wakeAt)
            wakeAt = deadline;
        if (!deadlines_.empty() && deadlines_.top().at < wakeAt)
            wakeAt = deadlines_.top().at;
        // With the next timer 200 ms away a polling loop sleeps 5 ms; with one 3 ms away it sleeps
        // 3 ms.
        if (poll && now + milliseconds(5) < wakeAt)
            wakeAt = now + milliseconds(5);
        cv_.wait_until(lock, wakeAt, [&] { return signals_ != seen; });
    }
}

} // namespace kelpo
