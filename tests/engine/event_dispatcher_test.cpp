/*
 * Tests the loop that runs calls, posts and timers on one host thread, and the stop flag that cuts
 * waits short. In the fixture tests the test's own thread is the host and serves the loop with
 * runUntil, runFor or processPending, while workers make the calls. A std::jthread joins in its
 * destructor, so a worker stuck in a call would hang the test; that is why several failure
 * branches call quit() before the join. Plain variables are shared where one thread touches them
 * or a join or the loop orders the accesses; the rest are atomic.
 */
#include "event_dispatcher.h"

#include "kelpo_Msg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace kelpo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Generous bound for "returns at once": far above any scheduling delay, far below a hang.
constexpr auto kQuickly = 5s;

// Polls a condition that other threads change; false when it did not come true in time.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds whatever the
    // timeout.
    while (!pred()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class LoopDispatcherTest : public ::testing::Test {
protected:
    TLoopDispatcher loop;           // created on the test's thread, which is the host's thread
    std::vector<std::string> order; // touched on the host's thread only
    std::vector<std::string> errors;

    void SetUp() override {
        loop.setErrorHandler([this](std::exception_ptr error) {
            // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach the
            // message.
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                errors.push_back(e.what());
            }
        });
    }
    // Runs the loop until `count` entries are recorded (or a generous timeout).
    bool serveUntilRecorded(size_t count) {
        // "At least" rather than "exactly", because several entries may be recorded before the
        // condition is looked at again. Tests compare the whole of order afterwards, which catches
        // extra ones.
        return loop.runUntil([&] { return order.size() >= count; }, 10s);
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Calls and posts

TEST_F(LoopDispatcherTest, CallsFromManyThreadsRunOneByOneOnTheHostThreadInTheirOrder) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 40;
    const auto host = std::this_thread::get_id();
    std::vector<std::pair<int, int>> seen; // unguarded on purpose: two calls at once would be a data race
    std::atomic<int> offHost{0}, notDone{0}, finished{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < kCalls; ++i) {
                    auto result = loop.callAndWait([&, t, i] {
                        if (std::this_thread::get_id() != host || !loop.isHostThread())
                            ++offHost;
                        seen.emplace_back(t, i);
                    });
                    if (result != TCallResult::Done)
                        ++notDone;
                }
                ++finished;
            });
        // The host serves the calls while it waits for the workers, as the engine's stop does.
        if (!loop.runUntil([&] { return finished == kThreads; }, 60s)) {
            ADD_FAILURE() << "the workers did not finish";
            loop.quit(); // releases them, so that the joins below end
        }
    }
    EXPECT_EQ(offHost, 0);
    EXPECT_EQ(notDone, 0);
    ASSERT_EQ(seen.size(), size_t(kThreads * kCalls));
    // next[t] is the call number expected next from thread t. Only the order within a thread is
    // fixed: (0,0), (3,0), (0,1) passes, while (0,1) ahead of (0,0) fails.
    std::vector<int> next(kThreads, 0);
    for (const auto &[t, i] : seen)
        EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST_F(LoopDispatcherTest, PostsAndCallsOfOneThreadRunInTheOrderTheyWereMade) {
    std::atomic<bool> workerDone{false};
    std::jthread worker([&] {
        loop.post([&] { order.push_back("post 1"); });
        loop.post([&] { order.push_back("post 2"); });
        loop.callAndWait([&] { order.push_back("call"); });
        loop.post([&] { order.push_back("post 3"); });
        workerDone = true;
    });
    // Both conditions are needed: the worker sets workerDone once "post 3" is queued, which may be
    // before it has run. Reading order needs no lock, since the condition and the posts run on
    // this thread.
    EXPECT_TRUE(loop.runUntil([&] { return workerDone && order.size() == 4; }, 10s));
    EXPECT_EQ(order, (std::vector<std::string>{"post 1", "post 2", "call", "post 3"}));
}

TEST_F(LoopDispatcherTest, CallOnTheHostThreadRunsAtOnce) {
    // Were the call queued, the host would wait for itself: the watchdog's stop turns that into a failure.
    TStopFlag finished, watchdog;
    std::jthread guard([&] {
        if (!finished.waitFor(kQuickly))
            watchdog.set();
    });
    int runs = 0;
    EXPECT_EQ(loop.callAndWait([&] { ++runs; }, &watchdog), TCallResult::Done);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(loop.queuedCount(), 0u);

    // A handler on the host that makes a call does not wait for itself.
    loop.post([&] { EXPECT_EQ(loop.callAndWait([&] { ++runs; }, &watchdog), TCallResult::Done); });
    // The count is 1 and not 2, because the inner call runs inside the post and never passes
    // through the queue.
    EXPECT_EQ(loop.processPending(), 1u);
    EXPECT_EQ(runs, 2);

    // With no thread to cross, the exception comes straight out of callAndWait.
    EXPECT_THROW(loop.callAndWait([] { throw Exception("inline failure"); }, &watchdog), Exception);
    // Lets the guard end now; otherwise its join would last the full five seconds of kQuickly.
    finished.set();
}

TEST_F(LoopDispatcherTest, ExceptionOfACallReachesTheCallerAndTheLoopGoesOn) {
    struct Case {
        const char *name;
        std::function<void()> fn;
        std::string caught;
    } cases[] = {
        {"engine exception", [] { throw Exception("handler failed"); }, "kelpo: handler failed"},
        {"standard exception", [] { throw std::runtime_error("bad state"); }, "std: bad state"},
        {"anything else", [] { throw 42; }, "other"},
    };
    for (const auto &c : cases) {
        std::string caught;
        TCallResult after{};
        std::atomic<bool> workerDone{false};
        std::jthread worker([&] {
            // Exception is also a std::exception, so it has to be caught first. The prefixes prove
            // that the type survives the way from the host to the worker, not just the message.
            try {
                loop.callAndWait(c.fn);
                caught = "nothing";
            } catch (const Exception &e) {
                caught = std::string("kelpo: ") + e.what();
            } catch (const std::exception &e) {
                caught = std::string("std: ") + e.what();
            } catch (...) {
                caught = "other";
            }
            // A second call from the same worker shows that the failed one left the loop able to
            // serve.
            after = loop.callAndWait([] {});
            workerDone = true;
        });
        if (!loop.runUntil([&] { return workerDone.load(); }, 10s)) {
            ADD_FAILURE() << c.name << ": the worker did not finish";
            loop.quit();
        }
        // caught and after are plain variables written by the worker; the join makes them safe to
        // read.
        worker.join();
        EXPECT_EQ(caught, c.caught) << c.name;
        EXPECT_EQ(after, TCallResult::Done) << c.name;
    }
    EXPECT_TRUE(errors.empty()) << "a failure handed to its caller is not reported twice";
}

TEST_F(LoopDispatcherTest, ExceptionOfAPostGoesToTheErrorHandlerAndTheLoopGoesOn) {
    loop.post([] { throw Exception("post failed"); });
    loop.post([] { throw EAbort(); });
    loop.post([&] { order.push_back("next post"); });
    // A post that throws still counts as processed, so all three are included and the third runs
    // in the same pass.
    EXPECT_EQ(loop.processPending(), 3u);
    EXPECT_EQ(errors, (std::vector<std::string>{"post failed"})) << "a silent abort is not reported";
    EXPECT_EQ(order, (std::vector<std::string>{"next post"}));
}

// ---------------------------------------------------------------------------------------------------------
// Stop and quit

TEST_F(LoopDispatcherTest, StopReleasesWorkersWaitingInACallAtOnce) {
    TStopFlag stop;
    std::atomic<int> ran{0};
    // Starts as Done, so that a slot no worker has written fails the NotRun check. Each worker
    // writes only its own element, which needs no lock.
    std::vector<TCallResult> results(5, TCallResult::Done);
    {
        std::atomic<int> returned{0};
        std::vector<std::jthread> workers;
        for (int i = 0; i < 5; ++i)
            workers.emplace_back([&, i] {
                results[i] = loop.callAndWait([&] { ++ran; }, &stop);
                ++returned;
            });
        // The host serves nothing: it is busy stopping the workers.
        EXPECT_TRUE(eventually([&] { return loop.queuedCount() == 5; }));
        stop.set();
        if (!eventually([&] { return returned == 5; }, kQuickly)) {
            ADD_FAILURE() << "the stop did not release the waiting workers";
            loop.quit();
        }
    }
    for (auto r : results)
        EXPECT_EQ(r, TCallResult::NotRun);
    // Serves whatever the released calls may have left in the queue, so that a late run would show
    // up in ran.
    loop.processPending();
    EXPECT_EQ(ran, 0) << "a released call must not run late";

    // With the stop already set nothing is queued or run, on the host's thread either.
    std::jthread([&] { EXPECT_EQ(loop.callAndWait([&] { ++ran; }, &stop), TCallResult::NotRun); }).join();
    // Calls on the host normally run inline, so this shows that the stop flag is looked at before
    // that shortcut is taken.
    EXPECT_EQ(loop.callAndWait([&] { ++ran; }, &stop), TCallResult::NotRun);
    EXPECT_EQ(loop.queuedCount(), 0u);
    EXPECT_EQ(ran, 0);
}

TEST_F(LoopDispatcherTest, StopFromInsideTheRunningCallReleasesItsCaller) {
    // A handler that stops the engine waits for the workers, one of which waits for that very handler.
    TStopFlag stop;
    std::atomic<bool> workerReturned{false};
    bool sawWorkerReturn = false;
    TCallResult result{};
    std::jthread worker([&] {
        // The caller may return while its function is still running, so whatever the function
        // touches has to outlive the call. Here these are locals of the test.
        result = loop.callAndWait(
            [&] {
                stop.set();
                // Keeps the host inside the handler until the worker is back. If callAndWait
                // insisted on the handler's end, each would wait for the other until the ten
                // seconds ran out and this came back false.
                sawWorkerReturn = loop.runUntil([&] { return workerReturned.load(); }, 10s);
            },
            &stop);
        workerReturned = true;
    });
    // Twice the inner timeout, so a caller that is not released is noticed by the nested wait
    // first.
    EXPECT_TRUE(loop.runUntil([&] { return workerReturned.load(); }, 20s));
    worker.join();
    EXPECT_TRUE(sawWorkerReturn) << "the caller kept waiting for the running call";
    // Abandoned and not NotRun, because the function had already started when the stop came.
    EXPECT_EQ(result, TCallResult::Abandoned);
}

TEST(LoopDispatcherQuit, QuitFromAnotherThreadEndsRunAndReleasesTheWaitingCalls) {
    TLoopDispatcher loop;
    TStopFlag holdHost;
    // testThreadWasHost starts as true, so the check below passes only if the loop really answered
    // false.
    std::atomic<bool> hostBusy{false}, postRanOnHost{false}, testThreadWasHost{true};
    std::jthread host([&] { loop.run(); });
    // Keep the host busy so that the calls below stay queued.
    loop.post([&] {
        postRanOnHost = loop.isHostThread();
        hostBusy = true;
        holdHost.wait();
    });
    EXPECT_TRUE(eventually([&] { return hostBusy.load(); }));
    // Asked only after the post has run, when run() has surely taken over the loop that this
    // thread created.
    testThreadWasHost = loop.isHostThread();

    std::atomic<int> ran{0};
    std::vector<TCallResult> results(3, TCallResult::Done);
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < 3; ++i)
            workers.emplace_back([&, i] { results[i] = loop.callAndWait([&] { ++ran; }); });
        EXPECT_TRUE(eventually([&] { return loop.queuedCount() == 3; }));
        const auto start = Clock::now();
        // The host is blocked in holdHost.wait() and cannot serve or discard anything, so quit()
        // itself has to wake the three callers.
        loop.quit();
        for (auto &w : workers)
            w.join(); // while the host is still busy
        EXPECT_LT(Clock::now() - start, kQuickly);
    }
    // The host can leave its post, and with it run(), only from here on; joining it earlier would
    // deadlock.
    holdHost.set();
    host.join(); // run() has returned

    EXPECT_TRUE(postRanOnHost) << "run() makes its thread the host's thread";
    EXPECT_FALSE(testThreadWasHost);
    for (auto r : results)
        EXPECT_EQ(r, TCallResult::NotRun);
    // No thread serves the loop any more, so a call that was queued here would wait for good.
    EXPECT_EQ(loop.callAndWait([&] { ++ran; }), TCallResult::NotRun) << "calls after the quit are refused";
    EXPECT_EQ(ran, 0);
}

TEST(LoopDispatcherQuit, QuitBeforeRunIsNotLost) {
    TLoopDispatcher loop;
    // The temporary jthread is joined within the statement, so the quit is complete before run()
    // begins.
    std::jthread([&] { loop.quit(); }).join();
    loop.run(); // returns at once
    EXPECT_TRUE(loop.quitRequested());
}

// ---------------------------------------------------------------------------------------------------------
// Timers. Order is asserted against single shots whose deadlines fall on one side of the expected
// tick whatever the machine's load; times only as lower bounds, which a steady clock guarantees.

TEST_F(LoopDispatcherTest, RepeatingTimerWaitsItsFirstDelayThenTicksEveryInterval) {
    // The expected times are: "before first" at 150 ms, tick at 300, "half an interval" at 310,
    // second tick at 320 and "half the first delay" at 450. A timer that used its interval at once
    // would tick at 20 ms, ahead of "before first"; one that repeated its first delay would tick
    // at 600, after the last shot.
    constexpr auto kFirst = 300ms, kInterval = 20ms;
    std::vector<Clock::time_point> ticks;
    TTimerId id = 0;
    loop.startSingleShot(kFirst / 2, [&] { order.push_back("before first"); });
    const auto start = Clock::now();
    // id is captured by reference because startTimer returns it only after the callback has been
    // built.
    id = loop.startTimer(kFirst, kInterval, [&, label = std::string("tick")] {
        ticks.push_back(Clock::now());
        if (ticks.size() == 1) {
            loop.startSingleShot(kInterval / 2, [&] { order.push_back("half an interval"); });
            loop.startSingleShot(kFirst / 2, [&] { order.push_back("half the first delay"); });
        } else {
            loop.stopTimer(id);
        }
        order.push_back(label); // the callback's own state outlives stopping it
    });
    ASSERT_TRUE(serveUntilRecorded(5));
    // Serves three more intervals, 60 ms, so that a timer that was not really stopped would add
    // another tick.
    loop.runFor(3 * kInterval);
    EXPECT_EQ(order, (std::vector<std::string>{"before first", "tick", "half an interval", "tick",
                                               "half the first delay"}));
    EXPECT_FALSE(loop.isTimerActive(id));
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_GE(ticks[0] - start, kFirst);
    EXPECT_GE(ticks[1] - ticks[0], kInterval);
}

TEST_F(LoopDispatcherTest, SingleShotFiresOnce) {
    TTimerId shot = loop.startSingleShot(10ms, [&] { order.push_back("shot"); });
    loop.startSingleShot(100ms, [&] { order.push_back("later"); });
    EXPECT_TRUE(loop.isTimerActive(shot));
    ASSERT_TRUE(serveUntilRecorded(2));
    // Three times the shot's delay, to expose a single shot that repeats.
    loop.runFor(30ms);
    EXPECT_EQ(order, (std::vector<std::string>{"shot", "later"}));
    EXPECT_FALSE(loop.isTimerActive(shot));
    // Stopping a shot that has already fired is harmless and answers false.
    EXPECT_FALSE(loop.stopTimer(shot));
}

TEST_F(LoopDispatcherTest, TimerRestartedInsideItsCallbackTakesTheNewInterval) {
    // The update tick's pattern: a short first delay, then the long period set from the first tick.
    TTimerId id = 0;
    int ticks = 0;
    id = loop.startTimer(10ms, 10ms, [&] {
        order.push_back("tick");
        ++ticks;
        if (ticks == 1) {
            // The timeline becomes tick at 10 ms, marker at 110, tick at 210, marker at 310, tick
            // at 410. If the loop rearmed the timer with its old 10 ms after the callback, the
            // second tick would come at about 20 ms, before the first marker.
            EXPECT_TRUE(loop.changeTimer(id, 200ms, 200ms));
        }
        if (ticks < 3)
            loop.startSingleShot(100ms, [&] { order.push_back("marker"); });
        else
            loop.stopTimer(id);
    });
    ASSERT_TRUE(serveUntilRecorded(5));
    EXPECT_EQ(order, (std::vector<std::string>{"tick", "marker", "tick", "marker", "tick"}))
        << "one tick per period after the restart";
}

TEST_F(LoopDispatcherTest, TimerIsNotReenteredWhileItsCallbackRunsANestedLoop) {
    int depth = 0, deepest = 0, ticks = 0;
    TTimerId id = 0;
    id = loop.startTimer(5ms, 5ms, [&] {
        // depth is raised on entry and lowered on exit, so deepest exceeds 1 as soon as one tick
        // starts inside another.
        deepest = std::max(deepest, ++depth);
        order.push_back("tick");
        if (++ticks == 1) {
            loop.changeTimer(id, 1ms, 5ms); // due again at once, while still inside this tick
            // The timer is due after 1 ms and the nested loop runs for about 50, which leaves
            // ample time for a wrong second entry. Such a tick would also take the place of
            // "nested" in order.
            loop.startSingleShot(50ms, [&] { order.push_back("nested"); });
            loop.runUntil([&] { return order.size() == 2; }, 10s);
        } else {
            loop.stopTimer(id);
        }
        --depth;
    });
    // The third entry has to come from this outer loop, once the first tick has returned.
    ASSERT_TRUE(serveUntilRecorded(3));
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"tick", "nested", "tick"}));
}

TEST_F(LoopDispatcherTest, ThrowingTimerIsStoppedAndReported) {
    TTimerId id = loop.startTimer(5ms, 5ms, [&] {
        order.push_back("tick");
        // Started before the throw, since nothing after it runs. Its 100 ms span about twenty
        // intervals, so a timer that survived would put more ticks ahead of the marker.
        loop.startSingleShot(100ms, [&] { order.push_back("marker"); });
        throw Exception("tick failed");
    });
    ASSERT_TRUE(serveUntilRecorded(2));
    EXPECT_EQ(order, (std::vector<std::string>{"tick", "marker"}));
    EXPECT_FALSE(loop.isTimerActive(id));
    EXPECT_EQ(errors, (std::vector<std::string>{"tick failed"}));
}

TEST_F(LoopDispatcherTest, TimersStartedAndStoppedFromAnotherThreadRunOnTheHost) {
    std::atomic<TTimerId> id{0};
    std::atomic<int> ticks{0}, offHost{0};
    std::jthread([&] {
        id = loop.startTimer(1ms, 1ms, [&] {
            if (!loop.isHostThread())
                ++offHost;
            ++ticks;
        });
    }).join();
    EXPECT_TRUE(loop.runUntil([&] { return ticks >= 3; }, 10s));
    // The host is not serving the loop here, so no tick can be under way when ticks is read on the
    // next line.
    std::jthread([&] { EXPECT_TRUE(loop.stopTimer(id)); }).join();
    const int stoppedAt = ticks;
    // Room for about twenty more ticks if the stop had no effect.
    loop.runFor(20ms);
    EXPECT_EQ(ticks, stoppedAt);
    EXPECT_EQ(offHost, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Stop flag

TEST(StopFlag, WaitEndsAtOnceWhenSetAndCallbacksRun) {
    TStopFlag flag;
    EXPECT_FALSE(flag.waitFor(10ms));

    std::atomic<int> callbackRuns{0};
    TStopFlag::TCallback callback(flag, [&] { ++callbackRuns; });
    const auto start = Clock::now();
    std::jthread setter([&] {
        std::this_thread::sleep_for(20ms);
        flag.set();
    });
    EXPECT_TRUE(flag.waitFor(60s));
    // waitFor would also have to return in the end without a wake-up; the short time proves that
    // set() ended the wait.
    EXPECT_LT(Clock::now() - start, kQuickly);
    // The wait above may end before set() has returned in the other thread; the join settles that
    // before the callbacks are counted.
    setter.join();
    flag.set(); // a second setting changes nothing
    EXPECT_EQ(callbackRuns, 1);
    EXPECT_TRUE(flag.waitFor(0ms));

    bool ranAtOnce = false;
    {
        TStopFlag::TCallback late(flag, [&] { ranAtOnce = true; });
    }
    EXPECT_TRUE(ranAtOnce) << "a callback registered after the stop runs when registered";

    flag.reset();
    EXPECT_FALSE(flag.isSet());
    EXPECT_FALSE(flag.waitFor(1ms));
    flag.set();
    // The first callback stays registered through reset() and runs once for each time the flag
    // goes from unset to set, hence 2. The late one was destroyed with its block and takes no
    // part.
    EXPECT_EQ(callbackRuns, 2);
}
