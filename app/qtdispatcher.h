// The engine's host thread over the Qt event loop: the desktop program's counterpart of the headless
// host's TLoopDispatcher. Posts are queued invocations on an object of the GUI thread, calls wait on
// those posts (a stop or the application's quit releases the waiting callers), and timers are Qt timers
// of that thread.
#pragma once

#include "event_dispatcher.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

class QObject;

class TQtDispatcher final : public kelpo::TEventDispatcher {
public:
    // The calling thread becomes the host's thread: create it on the GUI thread. Once a
    // QCoreApplication exists, its quit (aboutToQuit) releases the waiting calls.
    TQtDispatcher();
    // On the host's thread. Releases the waiting calls; posts and timers still queued never run.
    ~TQtDispatcher() override;

    // From then on calls from other threads return NotRun at once; the queued ones are released.
    using TEventDispatcher::releaseCalls;

    void post(std::function<void()> fn) override;
    bool isHostThread() const override;
    kelpo::TTimerId startTimer(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                               kelpo::TTimerCallback onTimer) override;
    kelpo::TTimerId startSingleShot(std::chrono::milliseconds delay, kelpo::TTimerCallback onTimer) override;
    bool changeTimer(kelpo::TTimerId id, std::chrono::milliseconds firstDelay,
                     std::chrono::milliseconds interval) override;
    bool stopTimer(kelpo::TTimerId id) override;
    bool isTimerActive(kelpo::TTimerId id) const override;
    // Runs the Qt event loop of the host's thread (window events included) until done() or the timeout.
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) override;

private:
    using Clock = std::chrono::steady_clock;
    class THost;
    friend class THost;

    struct TTimer {
        std::chrono::milliseconds interval{};
        bool singleShot = false;
        uint64_t schedule = 0; // changes at each restart; a Qt timer armed for an older one is stale
        Clock::time_point due;
        int qtTimer = 0; // the Qt timer armed for it, 0 when none
        bool inCallback = false;
        std::shared_ptr<const kelpo::TTimerCallback> onTimer; // shared: the callback may stop its own timer
    };
    struct TArmed {
        kelpo::TTimerId id = 0;
        uint64_t schedule = 0;
    };

    kelpo::TTimerId addTimer(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                             bool singleShot, kelpo::TTimerCallback onTimer);
    // Arms the Qt timer for the timer's due time: at once on the host's thread, else through a post.
    void requestArm(kelpo::TTimerId id);
    void arm(kelpo::TTimerId id);                      // host's thread
    void armLocked(kelpo::TTimerId id, TTimer &timer); // host's thread, under m_
    void onQtTimer(int qtTimer);                       // host's thread

    std::unique_ptr<THost> host_;
    mutable std::mutex m_;
    std::unordered_map<kelpo::TTimerId, TTimer> timers_;
    std::unordered_map<int, TArmed> armed_; // Qt timer id -> what it was armed for
    kelpo::TTimerId lastTimerId_ = 0;
};
