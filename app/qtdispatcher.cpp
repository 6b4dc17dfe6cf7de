#include "qtdispatcher.h"

#include "kelpo_Msg.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>

using std::chrono::milliseconds;

// The object whose thread is the host's thread: posted functions are queued invocations on it and its
// own timer events drive the dispatcher's timers.
class TQtDispatcher::THost final : public QObject {
public:
    explicit THost(TQtDispatcher &owner) : owner_(owner) {}

protected:
    void timerEvent(QTimerEvent *event) override { owner_.onQtTimer(event->timerId()); }

private:
    TQtDispatcher &owner_;
};

TQtDispatcher::TQtDispatcher() : host_(std::make_unique<THost>(*this)) {
    if (QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, host_.get(), [this] { releaseCalls(); });
}

TQtDispatcher::~TQtDispatcher() {
    releaseCalls();
    host_.reset(); // drops the invocations still queued and kills the Qt timers
}

void TQtDispatcher::post(std::function<void()> fn) {
    KELPO_ASSERT(fn, "post without a function");
    QMetaObject::invokeMethod(
        host_.get(),
        [this, fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
                reportError(std::current_exception()); // nothing may leave a slot of the event loop
            }
        },
        Qt::QueuedConnection);
}

bool TQtDispatcher::isHostThread() const {
    return QThread::currentThread() == host_->thread();
}

kelpo::TTimerId TQtDispatcher::startTimer(milliseconds firstDelay, milliseconds interval,
                                          kelpo::TTimerCallback onTimer) {
    KELPO_ASSERT(interval.count() > 0, "a repeating timer needs an interval");
    return addTimer(firstDelay, interval, false, std::move(onTimer));
}

kelpo::TTimerId TQtDispatcher::startSingleShot(milliseconds delay, kelpo::TTimerCallback onTimer) {
    return addTimer(delay, delay, true, std::move(onTimer));
}

kelpo::TTimerId TQtDispatcher::addTimer(milliseconds firstDelay, milliseconds interval, bool singleShot,
                                        kelpo::TTimerCallback onTimer) {
    KELPO_ASSERT(onTimer, "a timer without a callback");
    kelpo::TTimerId id;
    {
        std::lock_guard<std::mutex> lock(m_);
        id = ++lastTimerId_;
        TTimer &timer = timers_[id];
        timer.interval = interval;
        timer.singleShot = singleShot;
        timer.due = Clock::now() + std::max(firstDelay, milliseconds(0));
        timer.onTimer = std::make_shared<const kelpo::TTimerCallback>(std::move(onTimer));
    }
    requestArm(id);
    return id;
}

bool TQtDispatcher::changeTimer(kelpo::TTimerId id, milliseconds firstDelay, milliseconds interval) {
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = timers_.find(id);
        if (it == timers_.end())
            return false;
        TTimer &timer = it->second;
        if (!timer.singleShot) {
            KELPO_ASSERT(interval.count() > 0, "a repeating timer needs an interval");
            timer.interval = interval;
        }
        ++timer.schedule;
        timer.due = Clock::now() + std::max(firstDelay, milliseconds(0));
    }
    requestArm(id);
    return true;
}

bool TQtDispatcher::stopTimer(kelpo::TTimerId id) {
    std::shared_ptr<const kelpo::TTimerCallback>
        released; // destroyed outside the lock: its captures may call us
    int qtTimer = 0;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = timers_.find(id);
        if (it == timers_.end())
            return false;
        released = std::move(it->second.onTimer);
        qtTimer = it->second.qtTimer;
        timers_.erase(it);
        if (qtTimer != 0 && isHostThread())
            armed_.erase(qtTimer);
    }
    // A Qt timer can only be killed on its own thread; elsewhere it fires once more and finds nothing.
    if (qtTimer != 0 && isHostThread())
        host_->killTimer(qtTimer);
    return true;
}

bool TQtDispatcher::isTimerActive(kelpo::TTimerId id) const {
    std::lock_guard<std::mutex> lock(m_);
    return timers_.count(id) != 0;
}

void TQtDispatcher::requestArm(kelpo::TTimerId id) {
    if (isHostThread())
        arm(id);
    else
        QMetaObject::invokeMethod(
            host_.get(), [this, id] { arm(id); }, Qt::QueuedConnection);
}

void TQtDispatcher::arm(kelpo::TTimerId id) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = timers_.find(id);
    if (it != timers_.end())
        armLocked(id, it->second);
}

void TQtDispatcher::armLocked(kelpo::TTimerId id, TTimer &timer) {
    if (timer.qtTimer != 0) {
        host_->killTimer(timer.qtTimer);
        armed_.erase(timer.qtTimer);
        timer.qtTimer = 0;
    }
    const auto wait = std::chrono::ceil<milliseconds>(std::max(timer.due - Clock::now(), Clock::duration(0)));
    timer.qtTimer = host_->startTimer(wait, Qt::PreciseTimer);
    if (timer.qtTimer != 0)
        armed_[timer.qtTimer] = TArmed{id, timer.schedule};
}

void TQtDispatcher::onQtTimer(int qtTimer) {
    // Each Qt timer fires once: the next tick is armed anew once the callback is done.
    host_->killTimer(qtTimer);
    kelpo::TTimerId id;
    uint64_t schedule;
    std::shared_ptr<const kelpo::TTimerCallback> onTimer;
    bool singleShot;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto armed = armed_.find(qtTimer);
        if (armed == armed_.end())
            return;
        const TArmed what = armed->second;
        armed_.erase(armed);
        auto it = timers_.find(what.id);
        if (it == timers_.end() || it->second.qtTimer != qtTimer)
            return; // stopped, or armed anew meanwhile
        TTimer &timer = it->second;
        timer.qtTimer = 0;
        if (timer.schedule != what.schedule)
            return; // restarted from another thread: its own arming is on the way
        if (timer.inCallback) {
            // Its callback runs a nested loop: the timer is never re-entered, the tick waits.
            timer.due = Clock::now() + timer.interval;
            armLocked(what.id, timer);
            return;
        }
        id = what.id;
        schedule = timer.schedule;
        onTimer = timer.onTimer;
        singleShot = timer.singleShot;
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
    if (singleShot)
        return;

    std::shared_ptr<const kelpo::TTimerCallback> released;
    std::lock_guard<std::mutex> lock(m_);
    auto it = timers_.find(id);
    if (it == timers_.end())
        return; // stopped by its callback
    TTimer &timer = it->second;
    if (failed) {
        released = std::move(timer.onTimer);
        if (timer.qtTimer != 0) {
            host_->killTimer(timer.qtTimer);
            armed_.erase(timer.qtTimer);
        }
        timers_.erase(it);
        return;
    }
    timer.inCallback = false;
    // The interval counts from the end of the tick; a restart from the callback has armed already.
    if (timer.schedule == schedule) {
        timer.due = Clock::now() + timer.interval;
        armLocked(id, timer);
    }
}

bool TQtDispatcher::runUntil(const std::function<bool()> &done, milliseconds timeout) {
    KELPO_ASSERT(isHostThread(), "runUntil off the host's thread");
    const auto now = Clock::now();
    const auto deadline = timeout >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now)
                              ? Clock::time_point::max()
                              : now + timeout;
    // Wakes the wait at least every few milliseconds for a condition that other threads change.
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.start(milliseconds(5));
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}
