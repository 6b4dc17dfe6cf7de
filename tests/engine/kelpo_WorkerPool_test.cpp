// The worker pool on a real database and a local server: dealing jobs out, reservations, the queue
// questions, resizing, the update tick and its timer, and stops that must not hang.
#include "kelpo_WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>

#include "kelpo_BaseClasses.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "support/http_test_server.h"
#include "support/test_database.h"
#include "support/test_support.h"

using namespace kelpo;
using Shares = std::vector<int32_t>;

namespace {

template <typename Fn> std::string messageOf(Fn fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

// A pool on its own copy of the database. Until the test serves its dispatcher, a worker that takes a
// job waits in that job's first event, so queue lengths stay as they were dealt.
class PoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!GlobalDbHelper)
            CreateGlobalDbHelper();
    }
    static void TearDownTestSuite() { FreeGlobalDbHelper(); }

    void SetUp() override {
        // A final stop of an earlier test made the process-wide helper refuse work.
        GlobalDbHelper->Aborted = false;
        testsupport::CopyTemplateDatabase(dir / "test.fdb");
        for (TDbConnWrapper *c : {&mainConn, &workersConn}) {
            c->setFileName((dir / "test.fdb").string());
            c->setAsyncWrites(true);
            c->open();
        }
    }
    void TearDown() override {
        if (pool)
            pool->StopWorkerThreads(true);
        pool.reset();
        mainConn.close();
        workersConn.close();
    }

    void makePool(int16_t count) {
        TkelpoWorkerPoolSetup setup;
        setup.Environment.Dispatcher = &host;
        setup.Environment.DownloadFolder = (dir / "downloads").string();
        setup.WorkersConnection = &workersConn;
        setup.MainConnection = &mainConn;
        setup.ApplySettings = [this](TkelpoWorkerThreadPrAtomRssFeeds &w) {
            w.OnStartWorking = [this](uint32_t, int32_t item, const std::string &, int32_t, TQueueJobTypes) {
                started.push_back(item);
            };
            w.OnStopWorking = [this](uint32_t, int32_t, const std::string &, int32_t, TQueueJobTypes) {
                ++stops;
            };
        };
        pool = std::make_unique<TkelpoWorkerPool>(std::move(setup), count);
    }
    TkelpoWorkerThreadPrAtomRssFeeds &w(int index) { return *pool->Workers().at(index - 1); }
    Shares lengths() {
        Shares out;
        for (auto &worker : pool->Workers())
            out.push_back(worker->QueueLength());
        return out;
    }
    // The feed ids queued on a worker, among those given.
    TDynIntArray feedsOn(int index, const TDynIntArray &among) {
        TDynIntArray out;
        for (int32_t id : among)
            if (w(index).HasQueuedItem(id, CfeedOperation, -1))
                out.push_back(id);
        return out;
    }

    void exec(const std::string &sql) {
        platform::fb::Transaction tr(&mainConn);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        q.close();
        tr.commit();
    }
    void addFeed(platform::fb::Transaction &tr, int id, double nextUpdate, int skip = 0,
                 const std::string &type = "") {
        platform::fb::Query q(&tr);
        q.sql().setText("insert into feeds(feed_id,link,next_feedupdate,skipFeed,type_) values(?,?,?,?,?)");
        q.prepare();
        q.setParamInt(0, id);
        q.setParamString(1, type.empty() ? Format("http://127.0.0.1:1/%d", id) : std::string("archive"));
        q.setParamDateTime(2, nextUpdate);
        q.setParamInt(3, skip);
        q.setParamString(4, type);
        q.execute();
        q.close();
    }
    void addEnclosure(int id, const std::string &url) {
        exec(Format("insert into feeds(feed_id,title,link) values(%d,'F','http://x/%d')", 500 + id, id));
        exec(Format("insert into articles(id,feed_id) values(%d,%d)", 700 + id, 500 + id));
        exec(Format("insert into enclosures(enclosure_id,article_id,url_) values(%d,%d,'%s')", id, 700 + id,
                    url.c_str()));
    }

    testsupport::TempDir dir;
    TDbConnWrapper mainConn, workersConn;
    TLoopDispatcher host;
    std::unique_ptr<TkelpoWorkerPool> pool;
    std::vector<int32_t> started;
    int stops = 0;
};

} // namespace

TEST(SplitJobs, NearEqualSharesFirstOnesLarger) {
    struct Case {
        int32_t jobs, threads;
        Shares shares;
    };
    for (const Case &c : std::vector<Case>{{7, 3, {3, 2, 2}},
                                           {2, 3, {1, 1, 0}},
                                           {3, 3, {1, 1, 1}},
                                           {10, 4, {3, 3, 2, 2}},
                                           {0, 3, {0, 0, 0}},
                                           {5, 0, {}}}) {
        Shares s(c.shares.size(), 0);
        TkelpoWorkerPool::SplitJobs(c.jobs, c.threads, s);
        EXPECT_EQ(s, c.shares) << c.jobs << " over " << c.threads;
    }
}

TEST_F(PoolTest, FeedUpdatesGoToTheShortestQueuesFirst) {
    makePool(3);
    const TDynIntArray ids{1, 2, 3, 4, 5, 6, 7};
    pool->QueueFeedUpdates(ids, false);
    EXPECT_EQ(lengths(), (Shares{3, 2, 2}));
    EXPECT_EQ(feedsOn(1, ids), (TDynIntArray{1, 2, 3}));
    EXPECT_EQ(feedsOn(2, ids), (TDynIntArray{4, 5}));
    EXPECT_EQ(feedsOn(3, ids), (TDynIntArray{6, 7}));
}

TEST_F(PoolTest, SharesFollowQueueLengthsNotPoolOrder) {
    makePool(3);
    for (int i = 0; i < 4; ++i)
        w(1).QueueFeedJob(100 + i, false);
    for (int i = 0; i < 2; ++i)
        w(3).QueueFeedJob(200 + i, false);
    const TDynIntArray ids{11, 12, 13, 14, 15, 16, 17};
    pool->QueueFeedUpdates(ids, false);
    EXPECT_EQ(feedsOn(2, ids), (TDynIntArray{11, 12, 13}));
    EXPECT_EQ(feedsOn(3, ids), (TDynIntArray{14, 15}));
    EXPECT_EQ(feedsOn(1, ids), (TDynIntArray{16, 17}));
    EXPECT_EQ(lengths(), (Shares{6, 3, 4}));

    // Two more over three: the two shortest get one each.
    pool->QueueFeedUpdates({21, 22}, true);
    EXPECT_EQ(lengths(), (Shares{6, 4, 5}));
}

TEST_F(PoolTest, WorkersBusyWithAnEnclosureGetNoFeedUpdates) {
    makePool(3);
    w(2).QueueEnclosureJob("http://127.0.0.1:1/a.mp3", 5, CgetEnclosure, "");
    const TDynIntArray ids{1, 2, 3, 4};
    pool->QueueFeedUpdates(ids, false);
    EXPECT_EQ(feedsOn(1, ids), (TDynIntArray{1, 2}));
    EXPECT_TRUE(feedsOn(2, ids).empty());
    EXPECT_EQ(feedsOn(3, ids), (TDynIntArray{3, 4}));
    EXPECT_TRUE(pool->IsEnclosureQueued(5));
    EXPECT_FALSE(pool->IsEnclosureQueued(6));
    EXPECT_EQ(pool->TotalQueueLength(), 5);
    EXPECT_TRUE(pool->HasQueuedJob(CgetEnclosure, -1));
    EXPECT_FALSE(pool->HasQueuedJob(CgetRawData, -1));
}

TEST_F(PoolTest, ReservedThreadTakesDownloadsAndNewFeedsOnlyWhenIdle) {
    makePool(2);
    pool->SetThreadReserved(1, 1);
    EXPECT_TRUE(pool->ThreadReserved(1));
    // A new feed goes to the reserved thread while its queue is empty, else to the shorter one.
    pool->AddFeed("http://127.0.0.1:1/a.xml", nullptr, nullptr, "A", 0);
    EXPECT_EQ(lengths(), (Shares{1, 0}));
    pool->AddFeed("http://127.0.0.1:1/b.xml", nullptr, nullptr, "B", 0);
    EXPECT_EQ(lengths(), (Shares{1, 1}));

    pool->QueueFeedUpdates({1, 2, 3}, false);
    EXPECT_EQ(lengths(), (Shares{1, 4}));
    addEnclosure(1, "http://127.0.0.1:1/1.mp3");
    addEnclosure(2, "http://127.0.0.1:1/2.mp3");
    addEnclosure(3, " ");
    pool->QueueEnclosureDownloads({1, 2, 3}, "");
    EXPECT_EQ(lengths(), (Shares{3, 4}));
    EXPECT_TRUE(w(1).HasQueuedItem(1, CgetEnclosure, -1));
    EXPECT_TRUE(w(1).HasQueuedItem(2, CgetEnclosure, -1));
    EXPECT_FALSE(pool->IsEnclosureQueued(3)); // no address

    // Raw data avoids the reserved thread.
    testsupport::TempDir files;
    const std::string target = files.write("r.bin", "old").string();
    EXPECT_TRUE(pool->QueueRawDataRequest("http://127.0.0.1:1/r", target, nullptr, 1, 0));
    EXPECT_EQ(std::filesystem::file_size(target), 0u); // replaced by the new download
    EXPECT_EQ(lengths(), (Shares{3, 5}));
    EXPECT_FALSE(pool->QueueRawDataRequest("http://127.0.0.1:1/r", "", nullptr, 1, 0));
    EXPECT_EQ(pool->TotalQueueLength(), 8);
}

TEST_F(PoolTest, EnclosuresWithoutReservationGoToTheLastHalf) {
    makePool(5);
    for (int id = 1; id <= 3; ++id)
        addEnclosure(id, Format("http://127.0.0.1:1/%d.mp3", id));
    w(5).QueueFeedJob(90, false);
    pool->QueueEnclosureDownloads({1, 2, 3}, "");
    // Threads 5 and 4, the shorter queue (thread 4) first: shares 2 and 1.
    EXPECT_EQ(lengths(), (Shares{0, 0, 0, 2, 2}));
    EXPECT_TRUE(w(4).HasQueuedItem(1, CgetEnclosure, -1));
    EXPECT_TRUE(w(4).HasQueuedItem(2, CgetEnclosure, -1));
    EXPECT_TRUE(w(5).HasQueuedItem(3, CgetEnclosure, -1));
}

TEST_F(PoolTest, CountsReservationsAndRefusedArguments) {
    makePool(5);
    EXPECT_EQ(messageOf([&] { pool->SetThreadCount(17); }), "Invalid thread count ! Valid 1-16");
    EXPECT_EQ(messageOf([&] { pool->SetThreadCount(0); }), "Invalid thread count ! Valid 1-16");
    EXPECT_EQ(messageOf([&] { pool->SetThreadReserved(6, 1); }), "Thread index out of bounds !");
    EXPECT_EQ(messageOf([&] { pool->SetThreadReserved(0, 1); }), "Thread index out of bounds !");
    EXPECT_EQ(messageOf([&] { pool->AddFeed("  ", nullptr, nullptr, "", 0); }), "Can't add/update feed.");
    EXPECT_EQ(messageOf([&] { pool->UpdateFeedNow(12345); }), "Feed (12345) not found");

    auto *first = pool->Workers().front().get();
    pool->SetThreadCount(5);
    EXPECT_EQ(pool->Workers().front().get(), first);

    pool->SetThreadReserved(2, 1);
    w(5).SetErrorRetryMinutes(30);
    w(5).SetArchiveSize(7);
    w(1).QueueFeedJob(1, false);
    pool->SetThreadCount(2);
    ASSERT_EQ(pool->ThreadCount(), 2);
    EXPECT_EQ(pool->TotalQueueLength(), 0); // the old queues are gone
    for (int i = 1; i <= 2; ++i) {
        EXPECT_FALSE(pool->ThreadReserved(i));
        EXPECT_TRUE(static_cast<bool>(w(i).OnStartWorking));
        EXPECT_EQ(w(i).GetErrorRetryMinutes(), 30);
        EXPECT_EQ(w(i).GetArchiveSize(), 7);
    }

    pool->StopWorkerThreads(true);
    EXPECT_EQ(pool->ThreadCount(), -1);
    EXPECT_TRUE(pool->Stopping());
    pool->SetThreadCount(3);
    EXPECT_EQ(pool->ThreadCount(), -1);
    EXPECT_TRUE(pool->Workers().empty());
}

// ---- the update tick ----------------------------------------------------------------------------------

TEST_F(PoolTest, TickSelectsTheDueFeedsEarliestFirst) {
    makePool(3);
    const double now = CurrentUtcTime();
    {
        platform::fb::Transaction tr(&mainConn);
        tr.start();
        addFeed(tr, 1, now - 0.5);
        addFeed(tr, 2, now - 2);
        addFeed(tr, 3, now + 1);
        addFeed(tr, 4, now - 1, 1);
        addFeed(tr, 5, now - 1, 0, "ARCHIVE");
        tr.commit();
    }
    TDynIntArray ids;
    pool->SelectDueFeeds(ids);
    EXPECT_EQ(ids, (TDynIntArray{2, 1}));

    std::vector<int32_t> ticks;
    pool->OnSmrtUpdateTimer = [&](int32_t n) { ticks.push_back(n); };
    pool->SmartUpdateTick();
    EXPECT_EQ(ticks, (std::vector<int32_t>{2}));
    EXPECT_EQ(pool->TotalQueueLength(), 2);
    EXPECT_EQ(pool->UpdateTimerInterval(), 60000);
    // While a feed job is queued or running the tick selects nothing.
    pool->SmartUpdateTick();
    EXPECT_EQ(ticks.size(), 1u);
    EXPECT_EQ(pool->TotalQueueLength(), 2);
}

TEST_F(PoolTest, UpdateNowMakesTheFeedDueAndQueuesItFirst) {
    makePool(1);
    {
        platform::fb::Transaction tr(&mainConn);
        tr.start();
        addFeed(tr, 1, CurrentUtcTime() + 10);
        tr.commit();
    }
    w(1).QueueFeedJob(50, false);
    w(1).QueueFeedJob(51, false);
    pool->UpdateFeedNow(1);
    EXPECT_EQ(pool->TotalQueueLength(), 3);
    TDynIntArray due;
    pool->SelectDueFeeds(due);
    EXPECT_EQ(due, (TDynIntArray{1}));
    ASSERT_TRUE(host.runUntil([&] { return started.size() >= 3; }, std::chrono::seconds(20)));
    // Job 50 may have been taken already; the immediate update still runs before the scheduled 51.
    EXPECT_EQ(started.back(), 51);
}

TEST_F(PoolTest, TickTakesAtMost250) {
    makePool(2);
    const double now = CurrentUtcTime();
    platform::fb::Transaction tr(&mainConn);
    tr.start();
    for (int i = 1; i <= 260; ++i)
        addFeed(tr, i, now - 1 + i / 100000.0);
    tr.commit();
    TDynIntArray ids;
    pool->SelectDueFeeds(ids);
    ASSERT_EQ(ids.size(), 250u);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 250);
}

TEST_F(PoolTest, TimerTicksOnTheDispatcherThenEveryMinute) {
    makePool(1);
    int ticks = 0;
    pool->OnSmrtUpdateTimer = [&](int32_t) { ++ticks; };
    pool->SetUpdateTimerEnabled(true);
    EXPECT_TRUE(pool->UpdateTimerEnabled());
    EXPECT_EQ(pool->UpdateTimerInterval(), 1000);
    ASSERT_TRUE(host.runUntil([&] { return ticks > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(pool->UpdateTimerInterval(), 60000);
    pool->SetUpdateTimerEnabled(false);
    EXPECT_FALSE(pool->UpdateTimerEnabled());
    EXPECT_EQ(pool->UpdateTimerInterval(), 1000);
}

// ---- stopping -------------------------------------------------------------------------------------------

TEST_F(PoolTest, StopAbortsTransfersThatTrickle) {
    testsupport::HttpTestServer server;
    std::atomic<int> held{0};
    server.on("/slow", [&](testsupport::HttpExchange &ex) {
        ++held;
        ex.trickle(200, std::string(600, 'x'), std::chrono::milliseconds(1000));
    });
    makePool(5);
    for (int i = 0; i < 5; ++i)
        pool->QueueRawDataRequest(server.url("/slow"), "", new TMemoryStream, i, 0);
    ASSERT_EQ(lengths(), (Shares{1, 1, 1, 1, 1}));
    ASSERT_TRUE(host.runUntil([&] { return held.load() == 5; }, std::chrono::seconds(20)));
    std::vector<int32_t> progress;
    const auto begin = std::chrono::steady_clock::now();
    pool->StopWorkerThreads(
        true, [&](int32_t total, int32_t position) { progress.push_back(total * 10 + position); });
    const auto took = std::chrono::steady_clock::now() - begin;
    std::printf("stop of 5 trickling workers: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(progress, (std::vector<int32_t>{51, 52, 53, 54, 55}));
    EXPECT_EQ(pool->ThreadCount(), -1);
}

// A worker inside its purge announcement calls the host and waits; the stop keeps serving it.
TEST_F(PoolTest, StopServesAWorkerThatWaitsForTheHost) {
    testsupport::HttpTestServer server;
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title>";
    for (int i = 0; i < 3; ++i)
        doc += Format("<item><title>P%d</title><guid>g%d</guid><description>d</description></item>", i, i);
    doc += "</channel></rss>";
    server.on("/feed.xml", [doc](testsupport::HttpExchange &ex) {
        ex.reply(200, doc, {{"Content-Type", "application/rss+xml"}});
    });
    exec(Format("insert into feeds(feed_id,link,archivesize) values(1,'%s',1)",
                server.url("/feed.xml").c_str()));
    makePool(1);
    std::atomic<bool> entered{false}, stopBegun{false}, served{false};
    w(1).OnNotArticleIdsBeforeDelete = [&](uint32_t, int32_t, const TDynIntArray &) {
        entered = true;
        while (!stopBegun)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        host.callAndWait([&] { served = true; });
    };
    pool->QueueFeedUpdates({1}, true);
    ASSERT_TRUE(host.runUntil([&] { return entered.load(); }, std::chrono::seconds(20)));
    pool->StopWorkerThreads(true, [&](int32_t, int32_t) { stopBegun = true; });
    EXPECT_TRUE(served);
    EXPECT_EQ(pool->ThreadCount(), -1);
}

// Before, the size of a raw download past 2 GiB came back negative (a 32-bit cast).
TEST_F(PoolTest, ARawDownloadPast2GiBReportsItsSize) {
    testsupport::HttpTestServer server;
    server.on("/tail", [](testsupport::HttpExchange &ex) { ex.reply(200, "tail bytes"); });
    // The caller's stream already holds 3 GiB (a sparse file): the download goes after them.
    testsupport::TempDir files;
    const std::string path = files.write("big.bin", "").string();
    const int64_t held = int64_t{3} << 30;
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(held));
    auto *stream = new TFileStreamExt(path, fmOpenReadWrite);
    stream->SetPosition(held);
    int64_t size = -1;
    int32_t code = 0;
    makePool(1);
    w(1).OnRawDataDownloaded = [&](int32_t, const std::string &, const std::string &, int32_t c,
                                   const std::string &, int64_t s, PHttpRawDataReq) {
        code = c;
        size = s;
    };
    ASSERT_TRUE(pool->QueueRawDataRequest(server.url("/tail"), "", stream, 1, 0));
    ASSERT_TRUE(host.runUntil([&] { return size >= 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(code, 200);
    EXPECT_EQ(size, held + 10);
}
