// The update of a stored feed whose document changed (a new channel description each time) while its
// 50 items are all stored already, with an archive of 20,000 articles: what a feed fetched every few
// minutes costs the worker. Beside it, as the baseline of the same run, the archive lookup that an
// update once made: every stored article of the feed loaded, then scanned once per item.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelpo_BaseClasses.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Utilities.h"
#include "kelpo_WorkerThreadPrAtomRssFeeds.h"
#include "kelpo_tables.h"

namespace fs = std::filesystem;
using namespace kelpo;

namespace {

// Both benchmarks work on one scratch database that Db() fills on first use with a feed and its
// articles. The update benchmark builds a document whose items match the newest stored rows, hands
// it to the worker and expects nothing new; the other loads the whole archive and searches it for
// the same items. Stored rows and document take their texts from itemTitle and itemText, so a
// change there keeps both sides in step. Both count kItems per round, which makes their item rates
// comparable.
constexpr int kArchive = 20000;
constexpr int kItems = 50;

struct ScratchDb {
    std::string dir;
    TDbConnWrapper conn;
    int32_t feedId = 0;
    ScratchDb() {
        // mkdtemp replaces the six X characters in the string's own buffer, so templ must be
        // writable and holds the real folder name afterwards.
        std::string templ = (fs::temp_directory_path() / "nyrvo-bench-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp");
        dir = templ;
        conn.setFileName(dir + "/bench.fdb");
        conn.setAsyncWrites(true);
        conn.create();
        TkelpoGenerateTables(&conn).CreateMissingTables();
    }
    ~ScratchDb() {
        conn.close();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string itemTitle(int i) {
    return "Item " + std::to_string(i);
}
std::string itemText(int i) {
    return "The text of item " + std::to_string(i);
}

// The static initializer runs once per process, in whichever benchmark calls first. Both call it
// before their timed loop, so filling the archive is not measured.
ScratchDb &Db() {
    static ScratchDb *db = [] {
        auto *d = new ScratchDb;
        if (!GlobalDbHelper)
            CreateGlobalDbHelper();
        TTranWrapper tr(&d->conn);
        tr.start();
        TQueryWrapper q(&tr);
        d->feedId = GlobalDbHelper->InsertFeed(&q, "RSS", "en", "Bench", "http://bench.example/rss", 0);
        q.sql().clear();
        // Sets archivesize to 40000, twice the number of stored articles, so the archive stays
        // well below that figure.
        q.sql().add(Format("update feeds set archivesize=%d where feed_id=%d", kArchive * 2, d->feedId));
        q.execute();
        q.close();
        TQueryWrapper a(&tr);
        a.sql().add("insert into articles(feed_id,guid,articleMD5,title,created,modified,deleted,flag) "
                    "values(?,?,?,?,?,?,0,0)");
        a.prepare();
        // Read once, so that the dates of all rows are steps from the same instant.
        const TDateTime now = CurrentUtcTime();
        // The newest kItems are the document's items, stored with the digest the document gives them.
        for (int i = 0; i < kArchive; ++i) {
            a.setParamInt(0, d->feedId);
            a.setParamString(1, "http://bench.example/item/" + std::to_string(i));
            // The digest must come from the same function and the same two texts as in the
            // baseline's search, or a match by digest would fail.
            a.setParamString(2, TkelpoWorkerThreadPrAtomRssFeeds::ArticleDigest(itemTitle(i), itemText(i)));
            a.setParamString(3, itemTitle(i));
            // Articles lie one minute apart, a day having 1440 minutes: i = 0 is 20,000 minutes
            // (almost 14 days) old, i = 19,999 one minute.
            a.setParamDateTime(4, now - (kArchive - i) / 1440.0);
            a.setParamDateTime(5, now - (kArchive - i) / 1440.0);
            a.execute();
        }
        tr.commit();
        return d;
    }();
    return *db;
}

// Only the channel description depends on round; the items are always numbers 19,950 to 19,999.
// Successive rounds of a run thus give different bytes with unchanged items.
std::string document(int round) {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Bench</title>"
                      "<description>Round " +
                      std::to_string(round) + "</description>";
    for (int i = kArchive - kItems; i < kArchive; ++i)
        doc += "<item><title>" + itemTitle(i) + "</title><guid>http://bench.example/item/" +
               std::to_string(i) + "</guid><description>" + itemText(i) + "</description></item>";
    return doc + "</channel></rss>";
}

void BM_ChangedFeedUpdate(benchmark::State &state) {
    ScratchDb &db = Db();
    TkelpoWorkerThreadPrAtomRssFeeds worker(TkelpoWorkerEnvironment{}, &db.conn);
    int round = 0;
    int64_t items = 0;
    for (auto _ : state) {
        // Loading the feed record, building the document and preparing the worker stay outside the
        // measured time; just ProcessFeed is timed.
        state.PauseTiming();
        TFeeds feeds(&db.conn);
        feeds.LoadByIds({db.feedId}, "[AllowOPML]", 2147483647, 0);
        TkelpoTrdJobPropClass payload("http://bench.example/rss", 1);
        payload.Stream->WriteBytes(document(++round));
        payload.ResultCode = 200;
        payload.ContentType = "application/rss+xml";
        payload.Url = "http://bench.example/rss";
        worker.FeedId = db.feedId;
        worker.JobUrl = payload.Url;
        worker.FeedTitle = feeds.GetItem(0)->Title;
        // Called after the job's fields are set and before ProcessFeed, once for each round,
        // because the same worker object serves all rounds.
        worker.BeginFeedJob();
        state.ResumeTiming();
        worker.ProcessFeed(&payload, nullptr, feeds.GetItem(0));
        // All items are stored already, so an ItemCount other than 0 means that some were taken as
        // new and the run measured something else.
        if (worker.ErrorCategory != noErrors || worker.ItemCount != 0)
            state.SkipWithError(("update failed: " + worker.ErrorMessage).c_str());
        items += kItems;
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_ChangedFeedUpdate)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baseline: the lookup the update once made before its items were read.
void BM_WholeArchiveLoadAndScan(benchmark::State &state) {
    ScratchDb &db = Db();
    int64_t items = 0;
    for (auto _ : state) {
        // Created anew each round, so the load of the full archive is part of the measured time.
        TArticles stored(&db.conn, db.feedId);
        TArticles::LoadFeedArticles(&stored, db.feedId, cWorkerSkipMask, true, "deleted asc", 2147483647, 0);
        int found = 0;
        for (int i = kArchive - kItems; i < kArchive; ++i) {
            const std::string guid = "http://bench.example/item/" + std::to_string(i);
            const std::string digest =
                TkelpoWorkerThreadPrAtomRssFeeds::ArticleDigest(itemTitle(i), itemText(i));
            // A linear search that ends at the first match by guid or digest. Over 50 items and
            // 20,000 articles it makes at most 1,000,000 steps per round.
            for (int k = 0; k < stored.Count(); ++k) {
                TArticleProperty *a = stored.GetItem(k);
                if (a->Guid == guid || a->ArticleMD5 == digest) {
                    ++found;
                    break;
                }
            }
        }
        // Each item was stored by Db(), so a lower count means the load or the comparison missed
        // rows.
        if (found != kItems)
            state.SkipWithError("items not found");
        items += kItems;
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_WholeArchiveLoadAndScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
