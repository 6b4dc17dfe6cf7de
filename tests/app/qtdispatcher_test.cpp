/*
 * Checks that work handed to TQtDispatcher from any thread runs on the GUI thread, and that
 * waiting callers are released with the right result when it is stopped or fails. The test body
 * itself runs on the GUI thread, so queued calls, posts and timers get their turn only while it is
 * inside runUntil. A test therefore starts its workers, runs the loop until a condition holds, and
 * only then joins them or reads their results. Where a test must show that something does not
 * happen, it runs the loop for a short fixed time with a condition that stays false.
 */
#include "qtdispatcher.h"

#include "kelpo_Msg.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kelpo::TCallResult;

namespace {

constexpr auto kLong = 10s; // only an upper bound for a wait that normally ends at once

// The thread the application object belongs to. That object must exist before the tests run, as
// the pointer is used unchecked.
QThread *guiThread() {
    return QCoreApplication::instance()->thread();
}

// Collects what reaches the dispatcher's error handler.
struct ErrorLog {
    std::vector<std::string> messages;
    // The handler keeps a pointer to this log, so the log must stay in place for as long as the
    // dispatcher can report errors.
    void attach(TQtDispatcher &dispatcher) {
        dispatcher.setErrorHandler([this](std::exception_ptr error) {
            try {
                // An exception_ptr cannot be inspected directly; throwing it again is the way to
                // reach its text.
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                messages.push_back(e.what());
            }
        });
    }
};

} // namespace

TEST(QtDispatcher, CallsFromWorkersRunOnTheGuiThreadInOrder) {
    TQtDispatcher dispatcher;
    EXPECT_TRUE(dispatcher.isHostThread());

    std::vector<int> order;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    // Starts as NotRun, so a worker that stores no result fails the check for Done below.
    std::vector<TCallResult> results(4, TCallResult::NotRun);
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&, i] {
            EXPECT_FALSE(dispatcher.isHostThread());
            // Each worker writes only its own element of results, and order is changed only on the
            // GUI thread, so neither needs a lock. The index is captured by value because the loop
            // goes on changing i.
            results[i] = dispatcher.callAndWait([&order, i] {
                EXPECT_EQ(QThread::currentThread(), guiThread());
                order.push_back(i);
            });
            ++finished;
        });
    }
    // Must come before the joins: the workers wait for calls that this thread has to run, so
    // joining first would block both sides.
    ASSERT_TRUE(dispatcher.runUntil([&] { return finished.load() == 4; }, kLong));
    for (auto &worker : workers)
        worker.join();
    // Only the number of calls is checked, since the system decides which worker queues its call
    // first.
    EXPECT_EQ(order.size(), 4u);
    for (TCallResult result : results)
        EXPECT_EQ(result, TCallResult::Done);

    // On the host thread a call runs at once; a post waits for what was queued before it.
    std::vector<std::string> steps;
    // Queued, not run: the call on the next line overtakes it, which gives the order call, first
    // post, second post.
    dispatcher.post([&] { steps.push_back("first post"); });
    EXPECT_EQ(dispatcher.callAndWait([&] { steps.push_back("call"); }), TCallResult::Done);
    dispatcher.post([&] { steps.push_back("second post"); });
    ASSERT_TRUE(dispatcher.runUntil([&] { return steps.size() == 3; }, kLong));
    EXPECT_EQ(steps, (std::vector<std::string>{"call", "first post", "second post"}));
}

TEST(QtDispatcher, ExceptionsReachTheWaitingCaller) {
    TQtDispatcher dispatcher;
    ErrorLog log;
    log.attach(dispatcher);

    auto fromWorker = std::async(std::launch::async, [&] {
        try {
            dispatcher.callAndWait([] { throw kelpo::Exception("database locked"); });
        } catch (const kelpo::Exception &e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    });
    // Asks the future with a zero wait, so the loop keeps running and can serve the worker's call.
    // Going straight to get() would block the thread that has to run it.
    ASSERT_TRUE(
        dispatcher.runUntil([&] { return fromWorker.wait_for(0ms) == std::future_status::ready; }, kLong));
    EXPECT_EQ(fromWorker.get(), "database locked");

    // The same holds without a queue: on the host thread the exception leaves callAndWait
    // directly.
    EXPECT_THROW(dispatcher.callAndWait([] { throw kelpo::Exception("on the host"); }), kelpo::Exception);

    // Nobody waits for a post: its failure goes to the error handler; a silent abort goes nowhere.
    bool after = false;
    dispatcher.post([] { throw kelpo::Exception("post failed"); });
    dispatcher.post([] { throw kelpo::EAbort("quiet"); });
    // Posts run in order, so once after is true both failing posts have been dealt with. It also
    // shows that a failure does not hold up the posts behind it.
    dispatcher.post([&] { after = true; });
    ASSERT_TRUE(dispatcher.runUntil([&] { return after; }, kLong));
    EXPECT_EQ(log.messages, (std::vector<std::string>{"post failed"}));
}

TEST(QtDispatcher, StopReleasesAWaitingWorkerWhileTheGuiThreadIsBusy) {
    TQtDispatcher dispatcher;
    kelpo::TStopFlag stop;
    std::atomic<bool> ran{false};

    // The GUI thread serves nothing here: without the stop the worker would wait for ever.
    auto worker =
        std::async(std::launch::async, [&] { return dispatcher.callAndWait([&] { ran = true; }, &stop); });
    // A timeout is the wanted result here: it shows that the worker is really waiting before the
    // stop is set.
    EXPECT_EQ(worker.wait_for(50ms), std::future_status::timeout);
    stop.set();
    // This wait blocks the GUI thread without running its loop, so the release can come only from
    // the stop flag.
    ASSERT_EQ(worker.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(worker.get(), TCallResult::NotRun);

    // The released call never runs later, and with the flag set nothing is queued at all.
    dispatcher.runUntil([] { return false; }, 30ms);
    EXPECT_FALSE(ran.load());
    // Made on the host thread, where a call otherwise runs at once; a set flag prevents even that.
    EXPECT_EQ(dispatcher.callAndWait([&] { ran = true; }, &stop), TCallResult::NotRun);
    EXPECT_FALSE(ran.load());
}

TEST(QtDispatcher, StopWhileTheCallRunsAbandonsIt) {
    TQtDispatcher dispatcher;
    kelpo::TStopFlag stop;
    std::atomic<bool> callReturned{false};
    std::atomic<bool> finishedOnHost{false};

    auto worker = std::async(std::launch::async, [&] {
        const TCallResult result = dispatcher.callAndWait(
            [&] {
                stop.set(); // e.g. the user closes the program from inside the handler
                // The caller is released while this still runs.
                dispatcher.runUntil([&] { return callReturned.load(); }, kLong);
                finishedOnHost = true;
            },
            &stop);
        callReturned = true;
        return result;
    });
    ASSERT_TRUE(dispatcher.runUntil([&] { return finishedOnHost.load(); }, kLong));
    // Abandoned tells the caller that the call had begun and may still be working, whereas NotRun
    // promises that it did not start.
    EXPECT_EQ(worker.get(), TCallResult::Abandoned);
}

TEST(QtDispatcher, ReleasingCallsAtQuitFreesWaitersAndRefusesNewCalls) {
    TQtDispatcher dispatcher;
    std::atomic<bool> ran{false};
    // Passes no stop flag, so releaseCalls is the only thing that can free this worker.
    auto waiting =
        std::async(std::launch::async, [&] { return dispatcher.callAndWait([&] { ran = true; }); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

    dispatcher.releaseCalls();
    ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(waiting.get(), TCallResult::NotRun);
    // Starts after the release, so it must return NotRun by itself, without the GUI thread running
    // its loop.
    auto late = std::async(std::launch::async, [&] { return dispatcher.callAndWait([&] { ran = true; }); });
    ASSERT_EQ(late.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(late.get(), TCallResult::NotRun);
    dispatcher.runUntil([] { return false; }, 30ms);
    EXPECT_FALSE(ran.load());
}

TEST(QtDispatcher, TimersFireOnTheGuiThread) {
    TQtDispatcher dispatcher;

    int shots = 0;
    const kelpo::TTimerId single = dispatcher.startSingleShot(1ms, [&] {
        EXPECT_EQ(QThread::currentThread(), guiThread());
        ++shots;
    });
    EXPECT_NE(single, 0u);
    EXPECT_TRUE(dispatcher.isTimerActive(single));

    int ticks = 0;
    // Declared before the timer starts so that the callback can capture it by reference. The
    // callback first runs in the loop below, when the id has been assigned, even though the first
    // delay is 0 ms.
    kelpo::TTimerId repeating = 0;
    repeating = dispatcher.startTimer(0ms, 2ms, [&] {
        if (++ticks == 3) {
            EXPECT_TRUE(dispatcher.stopTimer(repeating)); // stopping from its own callback is safe
        }
    });
    ASSERT_TRUE(dispatcher.runUntil([&] { return shots == 1 && ticks == 3; }, kLong));
    EXPECT_FALSE(dispatcher.isTimerActive(single));
    EXPECT_FALSE(dispatcher.isTimerActive(repeating));
    // The timer is already gone, so a second stop reports false.
    EXPECT_FALSE(dispatcher.stopTimer(repeating));
    // Leaves room for about ten more intervals of 2 ms, so a timer that survived its stop would
    // raise ticks above 3.
    dispatcher.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(shots, 1);
    EXPECT_EQ(ticks, 3);

    // A timer started from a worker ticks on the GUI thread; one stopped before its time never does.
    std::atomic<bool> workerTimerFired{false};
    std::atomic<bool> stoppedFired{false};
    // The join holds up the GUI thread, so starting and stopping a timer from a worker must not
    // wait for that thread. It also means the 5 ms timer cannot fire before it is stopped.
    std::thread([&] {
        dispatcher.startSingleShot(1ms, [&] {
            EXPECT_EQ(QThread::currentThread(), guiThread());
            workerTimerFired = true;
        });
        const auto stopped = dispatcher.startSingleShot(5ms, [&] { stoppedFired = true; });
        EXPECT_TRUE(dispatcher.stopTimer(stopped));
    }).join();
    ASSERT_TRUE(dispatcher.runUntil([&] { return workerTimerFired.load(); }, kLong));
    dispatcher.runUntil([] { return false; }, 20ms);
    EXPECT_FALSE(stoppedFired.load());
}

TEST(QtDispatcher, ChangedTimerUsesItsNewDelay) {
    TQtDispatcher dispatcher;
    bool fired = false;
    // One hour is far beyond the 10 s of kLong, so the timer can fire in time only if the new
    // delay replaced the old one.
    const auto id = dispatcher.startSingleShot(std::chrono::hours(1), [&] { fired = true; });
    std::thread([&] { EXPECT_TRUE(dispatcher.changeTimer(id, 1ms, 1ms)); }).join();
    ASSERT_TRUE(dispatcher.runUntil([&] { return fired; }, kLong));
    EXPECT_FALSE(dispatcher.isTimerActive(id));
    // A single shot is finished once it has fired; changing it reports false and does not revive
    // it.
    EXPECT_FALSE(dispatcher.changeTimer(id, 1ms, 1ms));
}

TEST(QtDispatcher, FailingTimerStopsAndReportsItsError) {
    TQtDispatcher dispatcher;
    ErrorLog log;
    log.attach(dispatcher);
    int ticks = 0;
    const auto id = dispatcher.startTimer(0ms, 1ms, [&] {
        ++ticks;
        throw kelpo::Exception("tick failed");
    });
    // The test does not stop the timer itself, so it becomes inactive only through the exception
    // in its callback.
    ASSERT_TRUE(dispatcher.runUntil([&] { return !dispatcher.isTimerActive(id); }, kLong));
    // Time for about twenty more intervals; ticks must still be 1 and the error reported once.
    dispatcher.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(log.messages, (std::vector<std::string>{"tick failed"}));
}

TEST(QtDispatcher, TimerIsNotReenteredByANestedLoopInItsCallback) {
    // Restarted or not from inside its callback, a timer does not tick while that callback runs a loop.
    for (bool restartInside : {false, true}) {
        TQtDispatcher dispatcher;
        int depth = 0;
        int maxDepth = 0;
        int ticks = 0;
        kelpo::TTimerId id = 0;
        id = dispatcher.startTimer(0ms, 1ms, [&] {
            ++ticks;
            // depth goes up on entry and down on exit, so a tick inside another tick would raise
            // maxDepth to 2.
            maxDepth = std::max(maxDepth, ++depth);
            if (ticks == 1) {
                // The harder case: a restart with no delay makes the timer due at once, just
                // before the nested loop runs.
                if (restartInside)
                    dispatcher.changeTimer(id, 0ms, 1ms);
                dispatcher.runUntil([] { return false; }, 30ms); // long enough for many intervals
            }
            --depth;
        });
        // Needs ticks beyond the first, so a timer that stayed blocked after its nested loop would
        // fail here.
        ASSERT_TRUE(dispatcher.runUntil([&] { return ticks >= 3; }, kLong));
        dispatcher.stopTimer(id);
        EXPECT_EQ(maxDepth, 1) << "restarted inside: " << restartInside;
    }
}

TEST(QtDispatcher, RunUntilEndsAtItsTimeout) {
    TQtDispatcher dispatcher;
    EXPECT_FALSE(dispatcher.runUntil([] { return false; }, 10ms));
    // The condition is checked even when no time is allowed, so one that already holds gives true
    // and not a timeout.
    EXPECT_TRUE(dispatcher.runUntil([] { return true; }, 0ms));
}
