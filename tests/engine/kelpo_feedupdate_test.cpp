// Feed updates through the engine, end to end: a real database in a temporary folder, a local HTTP
// server, the engine's worker pool and a plain loop as the host's thread. The events are recorded as
// a list in the order the host receives them.
#include "kelpo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelpo_DbHelper.h"
#include "kelpo_Utilities.h"
#include "support/http_test_server.h"
#include "support/script_server.h"
#include "support/test_support.h"

using namespace kelpo;
using testsupport::HttpExchange;
using Lines = std::vector<std::string>;

namespace {

constexpr const char *kPassword = "Pa55-feed-update";
constexpr auto kWait = std::chrono::seconds(20);

std::string feedFile(const std::string &name) {
    return testsupport::readFile(testsupport::dataFile("feeds/" + name));
}

// A feed document with its Last-Modified; answers 304 to a conditional request naming it, unless the
// server plays one that ignores conditional requests.
class ServedFeed {
public:
    ServedFeed(std::string body, bool conditional) : body_(std::move(body)), conditional_(conditional) {}
    void set(std::string body, std::string lastModified) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
        lastModified_ = std::move(lastModified);
    }
    void serve(HttpExchange &ex) {
        std::lock_guard lock(mutex_);
        if (conditional_ && ex.request().header("If-Modified-Since") == lastModified_)
            ex.reply(304);
        else
            ex.reply(200, body_, {{"Content-Type", "application/rss+xml"}, {"Last-Modified", lastModified_}});
    }

private:
    std::mutex mutex_;
    std::string body_;
    std::string lastModified_ = "Mon, 14 Dec 2026 08:40:00 GMT";
    bool conditional_;
};

class FeedUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<Tkelpo>(&host);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword(kPassword);
        std::string path, error;
        engine->CreateDatabase((dir / "rssengine.fdb").string(), "sysdba", kPassword, path, error);
        ASSERT_EQ(error, "");
        engine->SetConnected(true);
        ASSERT_TRUE(engine->CreateTables(error)) << error;
        attach();
    }
    void TearDown() override {
        engine.reset(); // before the server: the workers end first
        server.stop();
    }

    void attach() {
        Tkelpo &e = *engine;
        e.SetOnStartWorking([this](uint32_t, int32_t item, const std::string &, int32_t, TQueueJobTypes) {
            events.push_back(Format("start %d", item));
        });
        e.SetOnStopWorking([this](uint32_t, int32_t item, const std::string &, int32_t, TQueueJobTypes) {
            events.push_back(Format("stop %d", item));
            ++stops;
        });
        e.SetOnHttpReqEnd([this](uint32_t, int32_t, const std::string &, TQueueJobTypes, int32_t code) {
            events.push_back(Format("end %d", code));
        });
        e.SetOnFeedProcessed([this](uint32_t, int32_t, const std::string &, int32_t feedId,
                                    const std::string &, int32_t items, TFeedOpType op, void *data, int32_t,
                                    int32_t, TErrorCategory cat, const std::string &msg,
                                    const TDynIntArray &ids) {
            std::string line = Format("processed %d items %d op %d cat %d", feedId, items,
                                      static_cast<int>(op), static_cast<int>(cat));
            if (cat != noErrors)
                line += " " + msg;
            // The new feed's record travels to this event; the receiver frees it.
            if (auto *ext = static_cast<TAddFeedExt_ *>(data)) {
                line += Format(" ext %s/%d", ext->Title.c_str(), ext->Tag);
                delete ext;
            }
            events.push_back(line);
            lastFeedId = feedId;
            lastIds = ids;
        });
        e.SetOnNoNeedForUpdate([this](int32_t feedId, const std::string &) {
            events.push_back(Format("unchanged %d", feedId));
        });
        e.SetOnFeedAutoDiscovery([this](const std::string &, const TStrings &urls, const TStrings &) {
            std::string line = "discovered";
            for (const auto &u : urls)
                line += " " + u;
            events.push_back(line);
        });
        e.OnSmrtUpdateTimer = [this](int32_t count) { events.push_back(Format("tick %d", count)); };
    }

    // The document served at path; it lives as long as the server that answers with it.
    ServedFeed &serve(const std::string &path, bool conditional = true) {
        served.push_back(std::make_unique<ServedFeed>(feedFile("rss20_full.xml"), conditional));
        ServedFeed *feed = served.back().get();
        server.on(path, [feed](HttpExchange &ex) { feed->serve(ex); });
        return *feed;
    }

    // Serves the host's thread until n jobs in all have ended.
    void waitForStops(int n) {
        ASSERT_TRUE(host.runUntil([&] { return stops >= n; }, kWait)) << testing::PrintToString(events);
    }

    // Adds a feed by its address and gives its new id.
    int32_t addFeed(const std::string &url) {
        const int before = stops;
        engine->AddFeed(url, nullptr, nullptr, "Mine", 7);
        waitForStops(before + 1);
        return lastFeedId;
    }

    std::vector<std::string> column(const std::string &sql) {
        platform::fb::Transaction tr(engine->GetMainConnection());
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        std::vector<std::string> out;
        while (!q.eof()) {
            out.push_back(q.fieldIsNull(0) ? "<null>" : q.fieldAsBlob(0));
            q.next();
        }
        q.close();
        tr.commit();
        return out;
    }
    std::string value(const std::string &sql) {
        auto c = column(sql);
        return c.empty() ? "<none>" : c[0];
    }
    void exec(const std::string &sql) {
        platform::fb::Transaction tr(engine->GetMainConnection());
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        q.close();
        tr.commit();
    }

    testsupport::TempDir dir;
    TLoopDispatcher host;
    std::vector<std::unique_ptr<ServedFeed>> served;
    testsupport::HttpTestServer server;
    std::unique_ptr<Tkelpo> engine;
    Lines events;
    int stops = 0;
    int32_t lastFeedId = 0;
    TDynIntArray lastIds;
};

} // namespace

// Added by address: the new feed's id and its items arrive, the articles are stored. Updated now with
// the same document, whether the server answers 304 or sends it again: nothing is stored twice.
TEST_F(FeedUpdateTest, AddedFeedIsStoredAndAnUnchangedUpdateStoresNothing) {
    struct Case {
        const char *path;
        bool conditional;
        int updateCode;
    };
    const Case cases[] = {{"/conditional.xml", true, 304}, {"/plain.xml", false, 200}};
    for (const Case &c : cases)
        serve(c.path, c.conditional);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        events.clear();
        const int32_t id = addFeed(server.url(c.path));
        ASSERT_GT(id, 0) << testing::PrintToString(events);
        EXPECT_EQ(events,
                  (Lines{"start -1", "end 200", Format("processed %d items 4 op 1 cat 0 ext Mine/7", id),
                         Format("stop %d", id)}));
        const auto stored = column(Format("select id from articles where feed_id=%d order by id", id));
        EXPECT_EQ(stored.size(), 4u);
        std::vector<std::string> reported;
        for (int32_t a : lastIds)
            reported.push_back(std::to_string(a));
        std::sort(reported.begin(), reported.end(),
                  [](const std::string &a, const std::string &b) { return std::stoi(a) < std::stoi(b); });
        EXPECT_EQ(reported, stored);
        EXPECT_EQ(value(Format("select link from feeds where feed_id=%d", id)), server.url(c.path));
        const std::string before =
            value(Format("select list(id||'@'||lastTimeUpdated) from articles where feed_id=%d", id));

        events.clear();
        const int done = stops;
        engine->UpdateFeedNow(id);
        waitForStops(done + 1);
        EXPECT_EQ(events, (Lines{Format("start %d", id), Format("end %d", c.updateCode),
                                 Format("unchanged %d", id), Format("stop %d", id)}));
        EXPECT_EQ(value(Format("select list(id||'@'||lastTimeUpdated) from articles where feed_id=%d", id)),
                  before);
        EXPECT_EQ(value(Format("select lastHTTPCode from feeds where feed_id=%d", id)),
                  std::to_string(c.updateCode));
    }
    EXPECT_EQ(value("select count(*) from feeds"), "2");
    EXPECT_EQ(value("select count(*) from articles"), "8");
}

TEST_F(FeedUpdateTest, ChangedItemIsRewrittenNotDuplicated) {
    ServedFeed &feed = serve("/feed.xml");
    const int32_t id = addFeed(server.url("/feed.xml"));
    ASSERT_GT(id, 0) << testing::PrintToString(events);
    const std::string articleId = value("select id from articles where guid='harbour-ferry-2026-12'");

    std::string doc = feedFile("rss20_full.xml");
    const std::string old = "The winter timetable starts on Monday.</description>";
    doc.replace(doc.find(old), old.size(), "The winter timetable starts on Tuesday.</description>");
    feed.set(doc, "Mon, 14 Dec 2026 10:00:00 GMT");
    events.clear();
    const int done = stops;
    engine->UpdateFeedNow(id);
    waitForStops(done + 1);
    // The item count is of new articles: a rewrite adds none.
    EXPECT_EQ(events, (Lines{Format("start %d", id), "end 200", Format("processed %d items 0 op 2 cat 0", id),
                             Format("stop %d", id)}));
    EXPECT_EQ(value("select count(*) from articles"), "4");
    EXPECT_EQ(column("select id from articles where guid='harbour-ferry-2026-12'"), Lines{articleId});
    EXPECT_EQ(value("select summary from articles where guid='harbour-ferry-2026-12'"),
              "The winter timetable starts on Tuesday.");
}

// An address stored already (letter case and a missing scheme aside) is refused without a request,
// and the caller still hears of it.
TEST_F(FeedUpdateTest, AddressStoredAlreadyIsNotAddedAgain) {
    serve("/feed.xml");
    const int32_t id = addFeed(server.url("/feed.xml"));
    ASSERT_GT(id, 0) << testing::PrintToString(events);
    std::string again = server.url("/FEED.xml").substr(std::string("http://").size());
    events.clear();
    addFeed(again);
    ASSERT_EQ(events.size(), 4u) << testing::PrintToString(events);
    EXPECT_EQ(events[0], "start -1");
    EXPECT_EQ(events[1], "end -1"); // no status: nothing was asked
    EXPECT_EQ(events[2].rfind("processed -1 items 0 op 1", 0), 0u) << events[2];
    EXPECT_NE(events[2].find("is already in database"), std::string::npos) << events[2];
    EXPECT_NE(events[2].find("ext Mine/7"), std::string::npos) << events[2];
    EXPECT_EQ(events[3], "stop -1");
    EXPECT_EQ(value("select count(*) from feeds"), "1");
    EXPECT_EQ(server.requests().size(), 1u);
}

// Before, the start-working event of a feed being added showed the "user:password@" of its address.
TEST_F(FeedUpdateTest, CredentialsOfAnAddedFeedShowInNoEventAndAreStoredApart) {
    // The handler keeps its own copy: the server's thread may still be in it when this body ends.
    server.on("/private.xml", [doc = feedFile("rss20_full.xml")](HttpExchange &ex) {
        if (ex.request().header("Authorization") == testsupport::basicAuthorization("ann", "Pw-add"))
            ex.reply(200, doc, {{"Content-Type", "application/rss+xml"}});
        else
            ex.reply(401, "", {{"WWW-Authenticate", "Basic realm=\"feeds\""}});
    });
    std::vector<std::string> urls;
    const auto start = engine->OnStartWorking();
    engine->SetOnStartWorking(
        [&urls, start](uint32_t thread, int32_t item, const std::string &url, int32_t queued, TQueueJobTypes type) {
            urls.push_back(url);
            if (start)
                start(thread, item, url, queued, type);
        });
    std::string url = server.url("/private.xml");
    url.insert(std::string("http://").size(), "ann:Pw-add@");
    const int32_t id = addFeed(url);
    ASSERT_GT(id, 0) << testing::PrintToString(events);
    ASSERT_FALSE(urls.empty());
    for (const std::string &u : urls)
        EXPECT_EQ(u.find("Pw-add"), std::string::npos) << u;
    for (const std::string &e : events)
        EXPECT_EQ(e.find("Pw-add"), std::string::npos) << e;
    EXPECT_EQ(value(Format("select link from feeds where feed_id=%d", id)), server.url("/private.xml"));
    EXPECT_EQ(value(Format("select username_ from feeds where feed_id=%d", id)), "ann");
}

TEST_F(FeedUpdateTest, WebPageGivenToAddFeedOffersItsFeedLinks) {
    server.on("/page", [](HttpExchange &ex) {
        ex.reply(200,
                 "<html><head><title>Harbour</title>"
                 "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"News\" href=\"/feed.xml\">"
                 "</head><body>Welcome</body></html>",
                 {{"Content-Type", "text/html; charset=utf-8"}});
    });
    engine->AddFeed(server.url("/page"), nullptr, nullptr, "Mine", 7);
    waitForStops(1);
    EXPECT_EQ(events, (Lines{"start -1", "end 200", "discovered " + server.url("/feed.xml"), "stop -1"}));
    EXPECT_EQ(value("select count(*) from feeds"), "0");
    // The feed link was only offered, never fetched.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(FeedUpdateTest, UpdateTickQueuesOnlyTheDueFeeds) {
    serve("/due.xml");
    serve("/later.xml");
    const int32_t dueId = addFeed(server.url("/due.xml"));
    const int32_t laterId = addFeed(server.url("/later.xml"));
    ASSERT_GT(dueId, 0);
    ASSERT_GT(laterId, 0);
    exec(Format("update feeds set next_feedupdate='2001-01-01 00:00:00' where feed_id=%d", dueId));
    exec(Format("update feeds set next_feedupdate='2100-01-01 00:00:00' where feed_id=%d", laterId));

    events.clear();
    const int done = stops;
    engine->SetUpdateTimerEnabled(true); // first tick after a second
    waitForStops(done + 1);
    EXPECT_EQ(engine->UpdateTimerInterval(), 60000); // then every minute
    engine->SetUpdateTimerEnabled(false);
    EXPECT_EQ(events, (Lines{"tick 1", Format("start %d", dueId), "end 304", Format("unchanged %d", dueId),
                             Format("stop %d", dueId)}));
    int laterRequests = 0;
    for (const auto &r : server.requests())
        laterRequests += r.path == "/later.xml";
    EXPECT_EQ(laterRequests, 1); // only when it was added
}

// Five workers each held by a server that sends one byte a second: the final stop aborts the
// transfers instead of waiting for them, and nothing of the half-read documents is stored.
TEST_F(FeedUpdateTest, FinalStopEndsWorkersHeldBySlowServer) {
    const std::string body = feedFile("rss20_full.xml");
    server.on("/slow.xml", [body](HttpExchange &ex) {
        ex.trickle(200, body, std::chrono::milliseconds(1000), {{"Content-Type", "application/rss+xml"}});
    });
    TDynIntArray ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(
            engine->InsertFeedRecord(Format("Slow %d", i), server.url("/slow.xml") + Format("?n=%d", i)));
    engine->QueueFeedUpdates(ids, true);
    ASSERT_TRUE(host.runUntil([&] { return server.requests().size() >= 5; }, kWait));

    const auto started = std::chrono::steady_clock::now();
    engine->StopWorkerThreads(true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("stop_seconds", std::to_string(seconds));
    // The documents take over 40 minutes to arrive; a stop that waited for them, or for the 30 s kill,
    // would show here.
    EXPECT_LT(seconds, 25.0);
    EXPECT_TRUE(engine->Workers().empty());
    EXPECT_TRUE(engine->Stopping());
    EXPECT_EQ(value("select count(*) from articles"), "0");
    for (const auto &line : events)
        EXPECT_EQ(line.find("processed"), std::string::npos) << line;
}

// A worker runs its jobs on an attachment of its own and closes it when its queue is empty, after
// the engine reopened its connections as well, and when it is stopped in the middle of a job.
TEST_F(FeedUpdateTest, AWorkerAttachesForItsJobsAndDetachesWhenIdleOrStopped) {
    const auto attachments = [&] {
        return std::stoi(value("select count(*) from mon$attachments where mon$system_flag=0"));
    };
    const int engineOwn = attachments();
    serve("/feed.xml");
    const int32_t id = addFeed(server.url("/feed.xml"));
    ASSERT_GT(id, 0) << testing::PrintToString(events);
    EXPECT_TRUE(host.runUntil([&] { return attachments() == engineOwn; }, kWait));

    engine->SetConnected(false);
    engine->SetConnected(true);
    events.clear();
    const int done = stops;
    engine->UpdateFeedNow(id);
    waitForStops(done + 1);
    EXPECT_EQ(events,
              (Lines{Format("start %d", id), "end 304", Format("unchanged %d", id), Format("stop %d", id)}));
    EXPECT_TRUE(host.runUntil([&] { return attachments() == engineOwn; }, kWait));

    const std::string body = feedFile("rss20_full.xml");
    server.on("/slow.xml", [body](HttpExchange &ex) {
        ex.trickle(200, body, std::chrono::milliseconds(1000), {{"Content-Type", "application/rss+xml"}});
    });
    engine->QueueFeedUpdates({engine->InsertFeedRecord("Slow", server.url("/slow.xml"))}, true);
    EXPECT_TRUE(host.runUntil([&] { return attachments() == engineOwn + 1; }, kWait));
    engine->StopWorkerThreads(true);
    EXPECT_EQ(attachments(), engineOwn);
}

// The headless host (built beside the tests as build/tools/nyrvo-host) subscribes through the
// workers, prints the request's events, and a second update gets the server's 304.
TEST(HostProgramFeeds, AddsAFeedServedLocallyAndUpdatesItConditionally) {
    std::error_code ec;
    const std::filesystem::path host =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "tools/nyrvo-host";
    if (!std::filesystem::exists(host))
        GTEST_SKIP() << "build the nyrvo-host target first";
    const std::string rss = testsupport::readFile(testsupport::dataFile("feeds/rss20_full.xml"));
    testsupport::HttpTestServer server;
    server.on("/feed.xml", [rss](HttpExchange &ex) {
        if (ex.request().header("If-Modified-Since") == "Mon, 21 Dec 2026 10:00:00 GMT")
            ex.reply(304, "", {});
        else
            ex.reply(200, rss,
                     {{"Content-Type", "application/rss+xml"}, {"Last-Modified", "Mon, 21 Dec 2026 10:00:00 GMT"}});
    });
    testsupport::TempDir dir;
    auto run = [&](const std::string &args, int &status) {
        return testsupport::captureProgram(
            {"/bin/sh", "-c", host.string() + " --data " + (dir / "Nyrvo").string() + " " + args + " 2>&1"},
            &status);
    };
    int status = -1;
    std::string out = run("add " + server.url("/feed.xml"), status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("event http-begin"), std::string::npos) << out;
    EXPECT_NE(out.find("event http-end thread=1 item=-1 feed code=200"), std::string::npos) << out;
    EXPECT_NE(out.find("event feed-processed thread=1 feed=1 code=200 items=4 new=4"), std::string::npos) << out;

    out = run("update", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("code=304"), std::string::npos) << out;
    EXPECT_NE(out.find("event unchanged feed=1"), std::string::npos) << out;

    out = run("articles", status);
    EXPECT_NE(out.find("4 articles"), std::string::npos) << out;

    // Raw data lands in the file given, as served.
    const std::string copy = (dir / "copy.xml").string();
    out = run("fetch " + server.url("/feed.xml") + " " + copy, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("event raw-data thread=1 code=200"), std::string::npos) << out;
    EXPECT_EQ(testsupport::readFile(copy), rss);

    out = run("queues", status);
    EXPECT_NE(out.find("0 jobs in all"), std::string::npos) << out;
}
