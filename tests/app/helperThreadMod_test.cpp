#include "helperThreadMod.h"

#include "kelpo_Compability.h"
#include "kelpo_Msg.h"
#include "kelpo_tables.h"
#include "qtdispatcher.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------------------
// Deletions of watched addresses. Neither a filter nor a job has a hook of its own that would tell when it
// is freed, so the program's operator delete counts the deletions of the few addresses a test watches.
// The replacements keep new and delete on malloc and free, which the sanitizers still check.

namespace {

constexpr int kWatchSlots = 128;
std::atomic<bool> gClaimed[kWatchSlots];
std::atomic<const void *> gWatched[kWatchSlots];
std::atomic<int> gDeleted[kWatchSlots];
std::atomic<int> gWatching{0};

void noteDelete(void *p) noexcept {
    if (!p || gWatching.load(std::memory_order_relaxed) == 0)
        return;
    for (int i = 0; i < kWatchSlots; ++i) {
        const void *expected = p;
        // Unwatched at the first deletion: the address may be handed out again afterwards.
        if (gWatched[i].load(std::memory_order_relaxed) == p &&
            gWatched[i].compare_exchange_strong(expected, nullptr)) {
            gDeleted[i].fetch_add(1);
            return;
        }
    }
}

void *allocate(std::size_t size) noexcept {
    return std::malloc(size ? size : 1);
}

} // namespace

void *operator new(std::size_t size) {
    if (void *p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    return ::operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void operator delete(void *p) noexcept {
    noteDelete(p);
    std::free(p);
}
void operator delete[](void *p) noexcept {
    noteDelete(p);
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    noteDelete(p);
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    noteDelete(p);
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    noteDelete(p);
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    noteDelete(p);
    std::free(p);
}

namespace {

// Counts the deletions of one object from the moment it is watched.
class TDeleteWatch {
public:
    explicit TDeleteWatch(const void *object) {
        for (slot_ = 0; slot_ < kWatchSlots; ++slot_) {
            bool free = false;
            if (gClaimed[slot_].compare_exchange_strong(free, true))
                break;
        }
        if (slot_ == kWatchSlots)
            std::abort(); // more watches than slots: a fault of the test itself
        gDeleted[slot_].store(0);
        gWatched[slot_].store(object);
        gWatching.fetch_add(1);
    }
    ~TDeleteWatch() {
        gWatched[slot_].store(nullptr);
        gWatching.fetch_sub(1);
        gClaimed[slot_].store(false);
    }
    TDeleteWatch(const TDeleteWatch &) = delete;
    TDeleteWatch &operator=(const TDeleteWatch &) = delete;

    int deletes() const { return gDeleted[slot_].load(); }

private:
    int slot_ = 0;
};

constexpr auto kLong = 10s; // only an upper bound for waits that normally end at once

// Aborts the test program when a scope does not end in time: a deadlock shows as a failure, not a hang.
class TWatchdog {
public:
    explicit TWatchdog(const char *what)
        : thread_([this, what] {
              std::unique_lock<std::mutex> lock(m_);
              if (!cv_.wait_for(lock, 30s, [this] { return done_; })) {
                  std::fprintf(stderr, "deadlock: %s did not return\n", what);
                  std::abort();
              }
          }) {}
    ~TWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_; // last: it uses the members above
};

// Waits without serving the user-interface thread.
template <class Condition> bool waitWithoutServing(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The Qt dispatcher, counting the hand-overs posted to the user-interface thread.
class TCountingDispatcher final : public kelpo::TEventDispatcher {
public:
    void post(std::function<void()> fn) override {
        posts.fetch_add(1);
        inner.post(std::move(fn));
    }
    bool isHostThread() const override { return inner.isHostThread(); }
    kelpo::TTimerId startTimer(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                               kelpo::TTimerCallback onTimer) override {
        return inner.startTimer(firstDelay, interval, std::move(onTimer));
    }
    kelpo::TTimerId startSingleShot(std::chrono::milliseconds delay, kelpo::TTimerCallback onTimer) override {
        return inner.startSingleShot(delay, std::move(onTimer));
    }
    bool changeTimer(kelpo::TTimerId id, std::chrono::milliseconds firstDelay,
                     std::chrono::milliseconds interval) override {
        return inner.changeTimer(id, firstDelay, interval);
    }
    bool stopTimer(kelpo::TTimerId id) override { return inner.stopTimer(id); }
    bool isTimerActive(kelpo::TTimerId id) const override { return inner.isTimerActive(id); }
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) override {
        return inner.runUntil(done, timeout);
    }
    // Serves the user-interface thread until everything posted so far has been handled.
    void drain() {
        bool reached = false;
        inner.post([&reached] { reached = true; });
        inner.runUntil([&reached] { return reached; }, kLong);
    }

    std::atomic<int> posts{0};
    TQtDispatcher inner;
};

// The node record that the main window puts into each job.
class TNode final : public TJobObject {
public:
    explicit TNode(std::string name) : Name(std::move(name)) { live.fetch_add(1); }
    ~TNode() override { live.fetch_sub(1); }
    const std::string Name;
    static inline std::atomic<int> live{0};
};

std::string nodeName(const TNyrvoJobQueueItem &job) {
    return job.Objects.Count() == 1 ? static_cast<TNode *>(job.Objects.GetItem(0))->Name : "?";
}

kelpo::TFilter *newFilter(int32_t id) {
    auto *filter = new kelpo::TFilter(nullptr, false, true);
    filter->Id = id;
    return filter;
}

bool onGuiThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// A helper thread with recording handlers: "job:<node> <previous>-><count>" from the job-done callback,
// "pause" for each pause, "empty" from the queue-empty hook. The count of a filter is its id times 10.
class HelperThread : public ::testing::Test {
protected:
    void TearDown() override {
        thread.reset();
        ui.drain(); // frees the hand-backs a stop dropped
        EXPECT_EQ(TNode::live.load(), 0);
    }

    void create(bool suspended = true) {
        thread = std::make_unique<THelperThread>(
            ui,
            [this](kelpo::TFilter *filter) {
                if (!onGuiThread())
                    offGuiThread.fetch_add(1);
                if (filter->Id < 0)
                    throw kelpo::Exception("count failed");
                return filter->Id * 10;
            },
            suspended,
            [this](TNyrvoJobQueueItem &job) {
                if (!onGuiThread())
                    offGuiThread.fetch_add(1);
                record("job:" + nodeName(job) + " " +
                       std::to_string(job.Filter->Counts->PreviousUnreadCount) + "->" +
                       std::to_string(job.Filter->Counts->UnreadCount));
                if (onJobDone)
                    onJobDone(job);
            });
        thread->SetPause([this](const kelpo::TStopFlag &) { record("pause"); });
    }
    void setHook() {
        thread->SetQueueEmptyHook([this] { record("empty"); });
    }

    // A kind-1 job for a node of this name, watched for its deletion.
    TNyrvoJobQueueItem *job(const std::string &name, kelpo::TFilter *filter, bool ownsFilter) {
        TNyrvoJobQueueItem *item = THelperThread::NewJob(cJobUnreadCount, ownsFilter, true);
        item->Filter = filter;
        item->Objects.Add(new TNode(name));
        watches.push_back(std::make_unique<TDeleteWatch>(item));
        return item;
    }
    const TDeleteWatch &watch(const void *object) {
        watches.push_back(std::make_unique<TDeleteWatch>(object));
        return *watches.back();
    }

    void record(const std::string &event) {
        std::lock_guard<std::mutex> lock(logLock);
        log.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(logLock);
        return log;
    }
    size_t eventCount() { return events().size(); }
    void clearEvents() {
        std::lock_guard<std::mutex> lock(logLock);
        log.clear();
    }
    bool serveUntilEvents(size_t count) {
        return ui.runUntil([&] { return eventCount() >= count; }, kLong);
    }

    TCountingDispatcher ui;
    std::unique_ptr<THelperThread> thread;
    std::function<void(TNyrvoJobQueueItem &)> onJobDone;
    std::atomic<int> offGuiThread{0};
    std::vector<std::unique_ptr<TDeleteWatch>> watches;
    std::mutex logLock;
    std::vector<std::string> log;
};

} // namespace

TEST_F(HelperThread, TenJobsRunOnTheGuiThreadInArrivalOrderEachFollowedByAPause) {
    create();
    setHook();
    std::vector<const TDeleteWatch *> jobs, filters;
    for (int i = 0; i < 10; ++i) {
        kelpo::TFilter *filter = newFilter(i + 1);
        filters.push_back(&watch(filter));
        TNyrvoJobQueueItem *item = job("n" + std::to_string(i), filter, true);
        jobs.push_back(watches.back().get());
        ASSERT_TRUE(thread->AddJob(item));
        thread->Signal();
    }
    EXPECT_EQ(thread->JobCount(), 10);
    thread->Start();

    ASSERT_TRUE(serveUntilEvents(21));
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        expected.push_back("job:n" + std::to_string(i) + " 0->" + std::to_string((i + 1) * 10));
        if (i == 9)
            expected.push_back("empty");
        expected.push_back("pause");
    }
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(offGuiThread.load(), 0);
    EXPECT_EQ(thread->JobCount(), 0);
    // Each job was freed once after its callback, and with it the filter it owned and its node.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(jobs[i]->deletes(), 1) << i;
        EXPECT_EQ(filters[i]->deletes(), 1) << i;
    }
    EXPECT_EQ(TNode::live.load(), 0);
}

TEST_F(HelperThread, SameSmartFeedFilterQueuedTwiceGivesOneCountAndKeepsTheFilter) {
    create(false);
    setHook();
    std::unique_ptr<kelpo::TFilter> smartFeed(newFilter(7));
    smartFeed->Counts = std::make_unique<kelpo::TFilterextClass>();
    smartFeed->Counts->UnreadCount = 5;
    const TDeleteWatch &filterWatch = watch(smartFeed.get());

    ASSERT_TRUE(thread->AddJob(job("first", smartFeed.get(), false)));
    const TDeleteWatch &firstWatch = *watches.back();
    // Identity, not content: an equal filter of its own (a folder filter built afresh) is queued.
    kelpo::TFilter *folder = newFilter(7);
    ASSERT_TRUE(thread->AddJob(job("folder", folder, true)));
    EXPECT_FALSE(thread->AddJob(job("second", smartFeed.get(), false)));
    const TDeleteWatch &secondWatch = *watches.back();
    EXPECT_EQ(secondWatch.deletes(), 1) << "a refused job is freed at once";
    EXPECT_EQ(filterWatch.deletes(), 0) << "without the filter it shares with its node";
    EXPECT_EQ(thread->JobCount(), 2);

    thread->Signal();
    ASSERT_TRUE(serveUntilEvents(5));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"job:first 5->70", "pause", "job:folder 0->70", "empty", "pause"}));
    // The count record keeps the count it replaced; the node's filter outlives its job.
    EXPECT_EQ(firstWatch.deletes(), 1);
    EXPECT_EQ(filterWatch.deletes(), 0);
    ASSERT_TRUE(smartFeed->Counts);
    EXPECT_EQ(smartFeed->Counts->PreviousUnreadCount, 5);
    EXPECT_EQ(smartFeed->Counts->UnreadCount, 70);
}

TEST_F(HelperThread, RefusedJobsAreFreedWithWhatTheyOwnOnly) {
    struct Case {
        const char *name;
        uint8_t kind;
        bool withFilter;   // else no filter
        bool sharesQueued; // the filter object of the job already queued
        bool ownsFilter;
        bool queued; // expected result
    };
    const Case cases[] = {
        {"kind 1 without a filter", cJobUnreadCount, false, false, false, false},
        {"kind 1 with the filter object of a queued job", cJobUnreadCount, true, true, false, false},
        {"owning duplicate leaves the filter to the queued job", cJobUnreadCount, true, true, true, false},
        {"kind 1 with a filter of its own", cJobUnreadCount, true, false, true, true},
        {"another kind without a filter", 2, false, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        create(); // never started: the destructor frees what is queued
        kelpo::TFilter *shared = newFilter(1);
        const TDeleteWatch &sharedWatch = watch(shared);
        ASSERT_TRUE(thread->AddJob(job("queued", shared, false)));

        kelpo::TFilter *filter = !c.withFilter ? nullptr : c.sharesQueued ? shared : newFilter(2);
        TNyrvoJobQueueItem *item = THelperThread::NewJob(c.kind, c.ownsFilter, true);
        item->Filter = filter;
        item->Objects.Add(new TNode("added"));
        const TDeleteWatch &itemWatch = watch(item);
        const TDeleteWatch *ownWatch = filter && filter != shared ? &watch(filter) : nullptr;

        EXPECT_EQ(thread->AddJob(item), c.queued);
        EXPECT_EQ(thread->JobCount(), c.queued ? 2 : 1);
        EXPECT_EQ(itemWatch.deletes(), c.queued ? 0 : 1);
        EXPECT_EQ(TNode::live.load(), c.queued ? 2 : 1);
        EXPECT_EQ(sharedWatch.deletes(), 0);

        thread.reset();
        EXPECT_EQ(itemWatch.deletes(), 1);
        EXPECT_EQ(TNode::live.load(), 0);
        if (ownWatch) {
            EXPECT_EQ(ownWatch->deletes(), 1);
        }
        // The shared filter goes with the queued job only when ownership passed to it.
        const bool passed = c.sharesQueued && c.ownsFilter;
        EXPECT_EQ(sharedWatch.deletes(), passed ? 1 : 0);
        if (!passed)
            delete shared;
        EXPECT_TRUE(events().empty());
    }
}

// Before: a job given twice matched its own filter as a duplicate and was freed while still queued.
TEST_F(HelperThread, AJobGivenTwiceStaysQueuedOnceAndIsFreedOnce) {
    create();
    setHook();
    TNyrvoJobQueueItem *item = job("twice", newFilter(3), true);
    const TDeleteWatch &itemWatch = *watches.back();
    const TDeleteWatch &filterWatch = watch(item->Filter);
    ASSERT_TRUE(thread->AddJob(item));
    EXPECT_FALSE(thread->AddJob(item));
    EXPECT_EQ(itemWatch.deletes(), 0);
    EXPECT_EQ(thread->JobCount(), 1);

    thread->Signal();
    thread->Start();
    ASSERT_TRUE(serveUntilEvents(3));
    EXPECT_EQ(events(), (std::vector<std::string>{"job:twice 0->30", "empty", "pause"}));
    EXPECT_EQ(itemWatch.deletes(), 1);
    EXPECT_EQ(filterWatch.deletes(), 1);
}

TEST_F(HelperThread, AWakeWithAnEmptyQueueRunsNothing) {
    create(false);
    setHook();
    thread->Signal();
    ASSERT_TRUE(serveUntilEvents(1));
    thread->Signal();
    ASSERT_TRUE(serveUntilEvents(2));
    EXPECT_EQ(events(), (std::vector<std::string>{"pause", "pause"}));
    EXPECT_EQ(ui.posts.load(), 0);
}

TEST_F(HelperThread, FailingCountsAreSwallowedAndTheLoopGoesOn) {
    create(false);
    setHook(); // after the start, as the main window does
    ASSERT_TRUE(thread->AddJob(job("a", newFilter(1), true)));
    ASSERT_TRUE(thread->AddJob(job("b", newFilter(-1), true)));
    ASSERT_TRUE(thread->AddJob(job("c", newFilter(-2), true)));
    thread->Signal();
    // The hook comes after the last job even when that job failed.
    ASSERT_TRUE(serveUntilEvents(5));
    EXPECT_EQ(events(), (std::vector<std::string>{"job:a 0->10", "pause", "pause", "empty", "pause"}));
    for (const auto &w : watches)
        EXPECT_EQ(w->deletes(), 1);
}

TEST_F(HelperThread, StopWhileWaitingEndsPromptlyAndFreesQueuedJobsUnrun) {
    for (const bool started : {true, false}) {
        SCOPED_TRACE(started ? "started" : "never started");
        create(!started);
        setHook();
        if (started) {
            // One empty round, then the thread goes back to wait for its wake event.
            thread->Signal();
            ASSERT_TRUE(serveUntilEvents(1));
            std::this_thread::sleep_for(20ms);
            clearEvents();
        }
        std::vector<const TDeleteWatch *> filters;
        for (int i = 0; i < 3; ++i) {
            kelpo::TFilter *filter = newFilter(i + 1);
            filters.push_back(&watch(filter));
            ASSERT_TRUE(thread->AddJob(job("q" + std::to_string(i), filter, true))); // no Signal: they wait
        }
        {
            TWatchdog dog("Stop and WaitFor of a waiting thread");
            thread->Stop();
            thread->WaitFor();
        }
        EXPECT_EQ(thread->Finished(), started);
        EXPECT_FALSE(thread->AddJob(job("late", newFilter(9), true))) << "a stopped thread takes no job";
        thread.reset();
        ui.drain();
        for (const auto &w : watches)
            EXPECT_EQ(w->deletes(), 1);
        EXPECT_EQ(TNode::live.load(), 0);
        EXPECT_TRUE(events().empty()) << "no job, no hook, no pause";
        EXPECT_EQ(ui.posts.load(), 0);
        watches.clear();
        clearEvents();
    }
}

// Before: the helper thread waited for the user-interface thread while that thread waited for the helper
// thread to end.
TEST_F(HelperThread, StopOnTheGuiThreadWhileTheHelperWaitsToHandAJobOverDoesNotDeadlock) {
    create(false);
    setHook();
    kelpo::TFilter *filter = newFilter(4);
    const TDeleteWatch &filterWatch = watch(filter);
    ASSERT_TRUE(thread->AddJob(job("handed", filter, true)));
    const TDeleteWatch &jobWatch = *watches.back();
    ASSERT_TRUE(thread->AddJob(job("queued", newFilter(5), true)));
    thread->Signal();
    // The hand-over is posted and the helper thread waits in it; this thread serves nothing meanwhile.
    ASSERT_TRUE(waitWithoutServing([&] { return ui.posts.load() == 1; }));
    {
        TWatchdog dog("destroying the thread on the GUI thread during a hand-over");
        thread.reset(); // Stop, then wait for the helper thread
    }
    // Freed by the helper thread, not left to the dropped hand-over.
    EXPECT_EQ(jobWatch.deletes(), 1);
    EXPECT_EQ(filterWatch.deletes(), 1);
    ui.drain();
    EXPECT_TRUE(events().empty()) << "no job ran, no hook came, no pause";
    for (const auto &w : watches)
        EXPECT_EQ(w->deletes(), 1);
}

TEST_F(HelperThread, StopFromInsideARunningJobLetsTheJobFinishAndFreesItAfter) {
    create(false);
    setHook();
    ASSERT_TRUE(thread->AddJob(job("running", newFilter(6), true)));
    const TDeleteWatch &runningWatch = *watches.back();
    ASSERT_TRUE(thread->AddJob(job("queued", newFilter(8), true)));
    const TDeleteWatch &queuedWatch = *watches.back();
    bool helperEnded = false;
    int jobAliveAfterEnd = -1;
    std::string nameAfterEnd;
    onJobDone = [&](TNyrvoJobQueueItem &job) {
        TWatchdog dog("the helper thread ending while its job runs");
        thread->Stop();
        // The helper thread stops waiting for this job, frees the queue and ends meanwhile.
        helperEnded = waitWithoutServing([&] { return thread->Finished(); });
        jobAliveAfterEnd = runningWatch.deletes() == 0 ? 1 : 0;
        nameAfterEnd = nodeName(job); // still the job's own memory
    };
    thread->Signal();
    ASSERT_TRUE(ui.runUntil([&] { return jobAliveAfterEnd != -1; }, kLong));
    EXPECT_TRUE(helperEnded);
    EXPECT_EQ(jobAliveAfterEnd, 1);
    EXPECT_EQ(nameAfterEnd, "running");
    EXPECT_EQ(queuedWatch.deletes(), 1) << "freed, not run";
    ui.drain();
    EXPECT_EQ(runningWatch.deletes(), 1) << "freed once its callback has returned";
    EXPECT_EQ(events(), (std::vector<std::string>{"job:running 0->60"}));
}

TEST_F(HelperThread, TheDefaultPauseEndsAtOnceOnAStop) {
    create();
    thread->SetPause(nullptr); // keeps the default pause
    setHook();
    ASSERT_TRUE(thread->AddJob(job("first", newFilter(1), true)));
    ASSERT_TRUE(thread->AddJob(job("second", newFilter(2), true)));
    thread->Signal();
    thread->Start();
    ASSERT_TRUE(serveUntilEvents(1));
    // The helper thread now pauses before the second job; the stop must not wait the pause out.
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    thread.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(events(), std::vector<std::string>{"job:first 0->10"});
    for (const auto &w : watches)
        EXPECT_EQ(w->deletes(), 1);
}

TEST_F(HelperThread, LowerPriorityRunsTheThreadNicerThanTheGuiThread) {
    create();
    std::atomic<int> helperNice{-100};
    thread->SetPause([&](const kelpo::TStopFlag &) {
        helperNice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
        record("pause");
    });
    thread->SetLowerPriority(true);
    thread->Start();
    thread->Signal();
    ASSERT_TRUE(serveUntilEvents(1));
    thread.reset(); // before the pause's captures go
    EXPECT_GT(helperNice.load(), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
}

// The count the main window gives the thread, on a real database: the unread articles of one feed.
TEST(HelperThreadOnADatabase, CountsAFeedsUnreadArticlesIntoItsFilterOnTheGuiThread) {
    testsupport::TempDir dir;
    kelpo::TDbConnWrapper conn;
    conn.setFileName((dir / "counts.fdb").string());
    conn.setAsyncWrites(true);
    conn.create();
    kelpo::TkelpoGenerateTables(&conn).CreateMissingTables();
    auto exec = [&conn](const std::string &sql) {
        kelpo::TTranWrapper tr(&conn);
        tr.start();
        kelpo::TQueryWrapper q(&tr);
        q.sql().add(sql);
        q.execute();
        q.close();
        tr.commit();
    };
    exec("insert into feeds(feed_id,title,link) values(1,'Alpha','http://a.example/feed')");
    exec("insert into feeds(feed_id,title,link) values(2,'Beta','http://b.example/feed')");
    for (const char *row : {"1,1,0,0", "2,1,0,0", "3,1,1,0", "4,1,0,1", "5,2,0,0"})
        exec(std::string("insert into articles(id,feed_id,readstatus,deleted) values(") + row + ")");

    // The smart feed of feed 1: articles.feed_id = 1.
    kelpo::TFilter feed(nullptr, false, true);
    feed.SetField("Alpha");
    auto *condition = new kelpo::TFilter(nullptr, false, true);
    condition->SetField("articles.feed_id");
    condition->Operator = kelpo::cFoEqual;
    condition->SetDataType(kelpo::cFdInteger);
    condition->AddValue("1");
    feed.Children.Add(condition);

    TQtDispatcher ui;
    std::vector<std::pair<int32_t, int32_t>> counts; // (previous, new) per callback
    THelperThread thread(
        ui,
        [&conn](kelpo::TFilter *filter) {
            return kelpo::TFilterWorkShop::CountUnreadArticles(&conn, filter, -1, 0);
        },
        false,
        [&counts](TNyrvoJobQueueItem &job) {
            EXPECT_TRUE(onGuiThread());
            counts.emplace_back(job.Filter->Counts->PreviousUnreadCount, job.Filter->Counts->UnreadCount);
        });
    auto queue = [&] {
        TNyrvoJobQueueItem *job = THelperThread::NewJob(cJobUnreadCount, false, true);
        job->Filter = &feed;
        job->Objects.Add(new TNode("Alpha"));
        ASSERT_TRUE(thread.AddJob(job));
        thread.Signal();
    };
    queue();
    ASSERT_TRUE(ui.runUntil([&] { return counts.size() == 1; }, kLong));
    exec("update articles set readstatus=1 where id=1");
    queue();
    ASSERT_TRUE(ui.runUntil([&] { return counts.size() == 2; }, kLong));
    // Article 3 is read, 4 deleted and 5 of another feed.
    EXPECT_EQ(counts, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {2, 1}}));
    thread.Stop();
    thread.WaitFor();
    conn.close();
}
