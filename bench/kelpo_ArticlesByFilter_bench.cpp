// The headline list's wait: fetching and grouping the 1,000 newest headlines of one smart feed, in
// each grouping mode, on an archive of 300,000 articles over 1,000 feeds (keywords, flags, read
// states, enclosures). Each mode's plan is printed first. The connection keeps the statements
// prepared as the engine's main connection does (NYRVO_BENCH_STATEMENT_CACHE=0: prepared anew).
//
// The seeded archive is kept at /tmp/nyrvo-bench-300k.fdb between runs (and shared with the other
// benchmarks that need it): when that file exists and holds the tables it is copied and the copy
// used; the shared file itself is never opened. Otherwise the archive is seeded (asynchronous
// writes, prepared statements, large transactions) and published there with a no-replace link.
#include <benchmark/benchmark.h>
#include <ibase.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelpo_ArticlesByFilter.h"
#include "kelpo_tables.h"

namespace fs = std::filesystem;
using namespace kelpo;

namespace {

const char *const kSharedArchive = "/tmp/nyrvo-bench-300k.fdb";
constexpr int kFeeds = 1000;
constexpr int kArticles = 300000;
constexpr int kKeywords = 500;
constexpr int kHeadlines = 1000;

std::string gDir;
std::unique_ptr<TDbConnWrapper> gDb;

int64_t Scalar(TDbConnWrapper &db, const std::string &sql) {
    TTranWrapper tr(&db);
    tr.start();
    TQueryWrapper q(&tr);
    q.sql().setText(sql);
    q.execute();
    int64_t v = q.eof() ? -1 : q.fieldAsInt64(0);
    q.close();
    tr.commit();
    return v;
}

// Days since 1899-12-30, UTC.
TDateTime NowUtc() {
    using namespace std::chrono;
    return 25569.0 +
           static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) /
               86400000.0;
}

void Seed(TDbConnWrapper &db) {
    auto started = std::chrono::steady_clock::now();
    TTranWrapper tr(&db);
    tr.start();
    {
        TQueryWrapper f(&tr);
        f.sql().setText("insert into feeds(feed_id,title,link,homepage,httpGetTime,update_interval) "
                        "values(?,?,?,?,?,?)");
        f.prepare();
        for (int i = 1; i <= kFeeds; ++i) {
            // Titles in an order other than the ids, some sharing their first words.
            char title[64];
            std::snprintf(title, sizeof title, "%s source %04d", (i % 7 == 0 ? "Daily" : "Weekly"),
                          (i * 389) % 1000);
            f.setParamInt(0, i);
            f.setParamString(1, title);
            f.setParamString(2, "http://feed" + std::to_string(i) + ".example/rss");
            f.setParamString(3, "http://feed" + std::to_string(i) + ".example/");
            f.setParamInt(4, 1200 + i);
            f.setParamInt(5, 60);
            f.execute();
        }
        TQueryWrapper k(&tr);
        k.sql().setText("insert into keywords(id,value_) values(?,?)");
        k.prepare();
        for (int i = 1; i <= kKeywords; ++i) {
            k.setParamInt(0, i);
            k.setParamString(1, "topic " + std::to_string(i));
            k.execute();
        }
    }
    tr.commit();

    const TDateTime now = NowUtc();
    const double spanDays = 730.0;
    TQueryWrapper a(&tr), ak(&tr), enc(&tr);
    tr.start();
    a.sql().setText("insert into articles(id,feed_id,guid,created,modified,title,summary,creator,body,link,"
                    "readstatus,flag,rating,articleMD5) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    a.prepare();
    ak.sql().setText("insert into article_keywords(article_id,keyword_id) values(?,?)");
    ak.prepare();
    enc.sql().setText("insert into enclosures(article_id,url_,size_,type_) values(?,?,?,?)");
    enc.prepare();
    for (int i = 1; i <= kArticles; ++i) {
        const std::string n = std::to_string(i);
        const int feed = 1 + static_cast<int>((int64_t(i) * 7919) % kFeeds);
        // Newest first by id, a little out of order within each hour.
        const TDateTime created = now - spanDays * i / kArticles - ((i * 37) % 60) / 1440.0;
        a.setParamInt(0, i);
        a.setParamInt(1, feed);
        a.setParamString(2, "guid-" + n);
        a.setParamDateTime(3, created);
        a.setParamDateTime(4, created + ((i % 11) / 24.0));
        a.setParamString(5, i % 97 == 0
                                ? std::string()
                                : "Headline " + n + " about <b>topic</b> " + std::to_string(i % kKeywords));
        a.setParamString(6, "Summary of article " + n);
        a.setParamString(7, "Author " + std::to_string(i % 300));
        a.setParamString(8, "Body of article " + n +
                                ": some text that a feed might carry, with a link and a few "
                                "sentences of content to make the row realistic.");
        a.setParamString(9, "http://feed" + std::to_string(feed) + ".example/item/" + n);
        a.setParamInt(10, i % 5 == 0 ? 0 : 1); // a fifth unread
        a.setParamInt(11, i % 37 == 0 ? 1 + i % 6 : 0);
        a.setParamInt(12, i % 6);
        a.setParamString(13, "MD5-" + n);
        a.execute();
        const int keywords = i % 3; // 0, 1 or 2 keywords
        for (int k = 0; k < keywords; ++k) {
            ak.setParamInt(0, i);
            ak.setParamInt(1, 1 + (k == 0 ? (i * 7) % kKeywords : (i * 13 + 5) % kKeywords));
            if (k == 1 && (i * 7) % kKeywords == (i * 13 + 5) % kKeywords)
                continue;
            ak.execute();
        }
        if (i % 10 == 0) {
            enc.setParamInt(0, i);
            enc.setParamString(1, "http://feed" + std::to_string(feed) + ".example/media/" + n + ".mp3");
            enc.setParamInt(2, 1000000 + i);
            enc.setParamString(3, "audio/mpeg");
            enc.execute();
        }
        if (i % 25000 == 0) {
            tr.commit();
            tr.start();
            std::fprintf(stderr, "seeded %d articles (%.0f s)\n", i,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
    }
    tr.commit();
}

// The copy of the shared archive when it exists and holds the tables; false otherwise.
bool UseSharedArchive(const std::string &file) {
    std::error_code ec;
    if (!fs::exists(kSharedArchive, ec))
        return false;
    if (!fs::copy_file(kSharedArchive, file, fs::copy_options::overwrite_existing, ec))
        return false;
    try {
        gDb->setFileName(file);
        gDb->open();
        if (Scalar(*gDb, "select count(*) from articles") < kArticles ||
            Scalar(*gDb, "select count(*) from feeds") < kFeeds ||
            Scalar(*gDb, "select count(*) from article_keywords") < 1) {
            gDb->close();
            fs::remove(file, ec);
            return false;
        }
        // What every open of the engine does: newer indexes reach an older file too, and stale
        // index statistics are recomputed.
        auto started = std::chrono::steady_clock::now();
        TkelpoGenerateTables gen(gDb.get());
        gen.CreateMissingTables();
        // NYRVO_BENCH_INDEX_STATS=1: with index statistics recomputed, which an open does not do yet.
        if (const char *stats = getenv("NYRVO_BENCH_INDEX_STATS"); stats && atoi(stats) == 1)
            gen.RefreshIndexStatistics();
        std::printf("schema check: %.3f s, %zu indexes added, statistics of %zu indexes recomputed, "
                    "page buffers %d\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                    gen.IndexesAdded().size(), gen.StatisticsRefreshed().size(), gDb->pageBuffersInUse());
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "shared archive not usable: %s\n", e.what());
        if (gDb->connected())
            gDb->close();
        fs::remove(file, ec);
        return false;
    }
}

void Publish(const std::string &file) {
    const std::string tmp = std::string(kSharedArchive) + ".tmp." + std::to_string(getpid());
    std::error_code ec;
    if (!fs::copy_file(file, tmp, fs::copy_options::overwrite_existing, ec))
        return;
    // A no-replace link: whoever published first wins, no one sees a half-written file.
    if (link(tmp.c_str(), kSharedArchive) == 0)
        std::fprintf(stderr, "published %s\n", kSharedArchive);
    unlink(tmp.c_str());
}

void OpenArchive() {
    std::string templ = (fs::temp_directory_path() / "nyrvo-bench-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp");
    gDir = templ;
    const std::string file = gDir + "/archive.fdb";
    gDb = std::make_unique<TDbConnWrapper>();
    gDb->setAsyncWrites(true);
    // The engine's cache (16,384 pages of 16 KB); NYRVO_BENCH_PAGE_BUFFERS=0 keeps the engine default.
    const char *buffers = getenv("NYRVO_BENCH_PAGE_BUFFERS");
    gDb->setPageBuffers(buffers ? atoi(buffers) : 16384);
    if (UseSharedArchive(file)) {
        std::printf("archive: copy of %s\n", kSharedArchive);
        return;
    }
    gDb->setFileName(file);
    gDb->create();
    TkelpoGenerateTables(gDb.get()).CreateMissingTables();
    Seed(*gDb);
    gDb->close();
    Publish(file);
    gDb->open();
    std::printf("archive: seeded here\n");
}

// ---------------------------------------------------------------------------------------------
// The smart feeds

TFilter *Cond(const std::string &field, uint8_t op, uint8_t dt, const std::vector<std::string> &values) {
    auto *n = new TFilter(nullptr, false, true);
    n->Field = field;
    n->Operator = op;
    n->DataType = dt;
    for (const auto &v : values)
        n->AddValue(v);
    return n;
}

TFilter *Joiner(uint8_t op) {
    return Cond("", op, cFdText, {});
}

// "Unread or flagged, of 100 feeds": feed_id in (...) AND (readstatus = 0 OR flag > 0).
std::unique_ptr<TFilter> NarrowFeed() {
    std::vector<std::string> ids;
    for (int i = 1; i <= 100; ++i)
        ids.push_back(std::to_string(i));
    auto top = std::make_unique<TFilter>(nullptr, false, true);
    top->Field = "Unread or flagged, 100 feeds";
    top->Children.Add(Cond("articles.feed_id", cFoIn, cFdInteger, ids));
    TFilter *group = Joiner(cFoAnd);
    group->Children.Add(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    group->Children.Add(Joiner(cFoOr));
    group->Children.Add(Cond("articles.flag", cFoGreater, cFdInteger, {"0"}));
    top->Children.Add(group);
    return top;
}

// "All unread": readstatus = 0 (a fifth of the archive).
std::unique_ptr<TFilter> BroadFeed() {
    auto top = std::make_unique<TFilter>(nullptr, false, true);
    top->Field = "All unread";
    top->Children.Add(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    return top;
}

// "Unread, tagged": readstatus = 0 AND a keyword starting with "topic" (every keyword). By keyword
// the keyword condition holds for the row's own keyword, so no row falls in the group of articles
// without keyword: every row comes from the keyword groups.
std::unique_ptr<TFilter> TaggedBroadFeed() {
    auto top = BroadFeed();
    top->Field = "Unread, tagged";
    top->Children.Add(Joiner(cFoAnd));
    top->Children.Add(Cond("keywords.value_", cFoBeginsWith, cFdText, {"topic"}));
    return top;
}

// "Unread or flagged of 100 feeds, tagged": the narrow feed with the same keyword condition.
std::unique_ptr<TFilter> TaggedNarrowFeed() {
    auto top = NarrowFeed();
    top->Field = "Unread or flagged, 100 feeds, tagged";
    top->Children.Add(Joiner(cFoAnd));
    top->Children.Add(Cond("keywords.value_", cFoBeginsWith, cFdText, {"topic"}));
    return top;
}

const char *ModeName(int mode) {
    static const char *const names[] = {"", "none", "created", "modified", "feed", "keyword"};
    return mode >= 1 && mode <= 5 ? names[mode] : "?";
}

// "X, X, X" written as "X (x3)": an IN list names its index once per value.
std::string CollapseRepeats(const std::string &plan) {
    std::string out;
    size_t i = 0;
    while (i < plan.size()) {
        size_t end = plan.find_first_of(",()", i);
        if (end == std::string::npos)
            end = plan.size();
        std::string token = plan.substr(i, end - i);
        size_t next = end;
        int repeats = 1;
        while (next < plan.size() && plan[next] == ',' && plan.compare(next + 1, token.size(), token) == 0 &&
               (next + 1 + token.size() == plan.size() ||
                std::string(",)").find(plan[next + 1 + token.size()]) != std::string::npos)) {
            next += 1 + token.size();
            ++repeats;
        }
        out += token;
        if (repeats > 1)
            out += " (x" + std::to_string(repeats) + ")";
        if (next < plan.size())
            out += plan[next];
        i = next + 1;
    }
    return out;
}

// The plan Firebird chooses for a statement, read through the client API: the session layer has no
// call for it.
std::string PlanOf(const std::string &sql) {
    TTranWrapper tr(gDb.get());
    tr.start();
    ISC_STATUS_ARRAY st;
    isc_stmt_handle stmt = 0;
    std::string plan = "(no plan)";
    auto *dbh = static_cast<isc_db_handle *>(gDb->nativeHandle());
    auto *trh = static_cast<isc_tr_handle *>(tr.nativeHandle());
    if (!isc_dsql_allocate_statement(st, dbh, &stmt)) {
        if (!isc_dsql_prepare(st, trh, &stmt, 0, sql.c_str(), 3, nullptr)) {
            char item = isc_info_sql_get_plan;
            std::vector<char> buf(32768);
            if (!isc_dsql_sql_info(st, &stmt, 1, &item, static_cast<short>(buf.size()), buf.data()) &&
                buf[0] == isc_info_sql_get_plan) {
                const int len = static_cast<int>(isc_vax_integer(buf.data() + 1, 2));
                plan = std::string(buf.data() + 3, static_cast<size_t>(len));
            }
        } else {
            plan = "(prepare failed)";
        }
        isc_dsql_free_statement(st, &stmt, DSQL_drop);
    }
    tr.commit();
    while (!plan.empty() && (plan.front() == '\n' || plan.front() == ' '))
        plan.erase(plan.begin());
    return CollapseRepeats(plan);
}

// The statements a fetch runs: one for the modes whose order a descending index delivers (1 to
// 3); for modes 4 and 5 the ids first (mode 4: sorted, of the first feeds in title order, here
// the first 16 by id; mode 5: the one sorted statement that other orders use, then the two walks
// the default order uses), then the columns of each row kept, read by its id.
void PrintPlans(const char *feedName, TFilter *filter) {
    for (int mode = 1; mode <= 5; ++mode) {
        const auto m = static_cast<uint8_t>(mode);
        const bool sorted = mode >= cFgFeed;
        std::unique_ptr<TFilter> batch;
        TFilter *f = filter;
        if (mode == cFgFeed) {
            std::vector<std::string> ids;
            for (int i = 1; i <= 16; ++i)
                ids.push_back(std::to_string(i));
            batch = std::make_unique<TFilter>(nullptr, false, false);
            batch->Children.Add(Cond("articles.feed_id", cFoIn, cFdInteger, ids));
            auto *group = new TFilter(nullptr, false, false); // borrows the filter's nodes
            group->Operator = cFoAnd;
            for (int i = 0; i < filter->Children.Count(); ++i)
                group->Children.Add(filter->Children[i]);
            batch->Children.Add(group);
            f = batch.get();
        }
        std::string sql;
        // Modes 1 to 3 read the articles alone (feeds and enclosure counts are looked up after).
        TFilterWorkShop::BuildFilterQuery(
            f, TArticlesByFilter::DefaultGroupOrder(m), TFilterExtraCondition(), false, !sorted, kHeadlines,
            0, m, sorted ? cAcmCreated : cAcmHeadlines | cFeedIdOnlyColumnBit | cPageLookupsColumnBit, 0,
            sql);
        std::printf("--- %s, mode %d (%s)%s\n%s\n", feedName, mode, ModeName(mode),
                    sorted ? (mode == cFgFeed ? ", ids of one feed batch" : ", ids") : "",
                    PlanOf(sql).c_str());
        if (batch) {
            // Only the nodes made here are freed.
            TFilter *group = batch->Children[1];
            delete batch->Children[0];
            delete group;
            batch.reset();
        }
    }
    // Mode 5 reads the rows without keyword newest first (their columns with them, of the keyword
    // rows the ids), then, when they are not enough and many keyword rows came along, walks the
    // keywords in their order.
    std::string walk;
    TFilterWorkShop::BuildKeywordDateWalkQuery(
        filter, true, static_cast<uint16_t>(cAcmHeadlines | cPageLookupsColumnBit), 0, walk);
    std::printf("--- %s, mode 5, along the dates\n%s\n", feedName, PlanOf(walk).c_str());
    TFilterWorkShop::BuildKeywordWalkQuery(filter, cAcmCreated, 0, walk);
    std::printf("--- %s, mode 5, ids keyword by keyword\n%s\n", feedName, PlanOf(walk).c_str());
    TFilter byId(nullptr, false, true);
    byId.Children.Add(Cond("articles.id", cFoEqual, cFdInteger, {"3"}));
    std::string sql;
    TFilterWorkShop::BuildFilterQuery(&byId, ParseFilterOrder("articles.id"), TFilterExtraCondition(), false,
                                      true, 0, 0, cFgNone,
                                      cAcmHeadlines | cFeedIdOnlyColumnBit | cPageLookupsColumnBit, 0, sql);
    std::printf("--- %s, modes 4 and 5, columns of each row kept\n%s\n", feedName, PlanOf(sql).c_str());
    std::string ids = "?";
    for (int i = 1; i < 100; ++i)
        ids += ",?";
    std::printf("--- %s, enclosure counts of 100 rows\n%s\n", feedName,
                PlanOf("select article_id from enclosures where article_id in (" + ids + ")").c_str());
    std::fflush(stdout);
}

std::unique_ptr<TFilter> gNarrow, gBroad, gTaggedNarrow, gTaggedBroad;

// The attachment's page fetches so far (reads from the cache included): a figure of the work
// done that the machine's load does not change.
int64_t PageFetches() {
    ISC_STATUS_ARRAY st;
    const char item = isc_info_fetches;
    char buf[64];
    if (isc_database_info(st, static_cast<isc_db_handle *>(gDb->nativeHandle()), 1, &item, sizeof buf, buf) ||
        buf[0] != isc_info_fetches)
        return -1;
    const short len = static_cast<short>(isc_vax_integer(buf + 1, 2));
    return isc_portable_integer(reinterpret_cast<const ISC_UCHAR *>(buf + 3), len);
}

void FetchAndGroup(benchmark::State &state, TFilter *filter) {
    const auto mode = static_cast<uint8_t>(state.range(0));
    size_t rows = 0, groups = 0;
    const int64_t fetchesBefore = PageFetches();
    for (auto _ : state) {
        auto articles = TArticlesByFilter::Create(gDb.get());
        size_t complete = 0;
        articles->FetchByFilter(
            filter, true, 0, cAcmHeadlines, mode,
            [&complete](int32_t, TFilteredArticleProperty *, uint8_t, uint8_t s,
                        const TArticleGroupList &list, const std::string *, bool) {
                if (s == cGsComplete && !list.empty())
                    ++complete;
                return true;
            },
            TFilterOrder(), kHeadlines, 0);
        rows = static_cast<size_t>(articles->Count());
        groups = complete;
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["groups"] = static_cast<double>(groups);
    if (state.iterations() > 0)
        state.counters["page_fetches"] =
            static_cast<double>(PageFetches() - fetchesBefore) / static_cast<double>(state.iterations());
    state.SetLabel(ModeName(mode));
}

void BM_NarrowSmartFeed(benchmark::State &state) {
    FetchAndGroup(state, gNarrow.get());
}
void BM_BroadSmartFeed(benchmark::State &state) {
    FetchAndGroup(state, gBroad.get());
}

void BM_TaggedNarrowSmartFeed(benchmark::State &state) {
    FetchAndGroup(state, gTaggedNarrow.get());
}
void BM_TaggedBroadSmartFeed(benchmark::State &state) {
    FetchAndGroup(state, gTaggedBroad.get());
}

// The statement text of the narrow date-grouped fetch alone (the fetch builds it each time).
void BM_NarrowStatementText(benchmark::State &state) {
    std::string sql;
    const TFilterOrder order = TArticlesByFilter::DefaultGroupOrder(cFgCreated);
    for (auto _ : state) {
        TFilterWorkShop::BuildFilterQuery(
            gNarrow.get(), order, TFilterExtraCondition(), false, true, kHeadlines, 0, cFgCreated,
            cAcmHeadlines | cFeedIdOnlyColumnBit | cPageLookupsColumnBit, 0, sql);
        benchmark::DoNotOptimize(sql.data());
    }
    state.counters["chars"] = static_cast<double>(sql.size());
}

BENCHMARK(BM_NarrowStatementText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NarrowSmartFeed)->DenseRange(1, 5)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BroadSmartFeed)->DenseRange(1, 5)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Keyword grouping where the group of articles without keyword is empty.
BENCHMARK(BM_TaggedNarrowSmartFeed)->Arg(cFgKeyword)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TaggedBroadSmartFeed)->Arg(cFgKeyword)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    OpenArchive();
    // The engine's main connection keeps the fetches' statements prepared; NYRVO_BENCH_STATEMENT_CACHE=0
    // prepares each anew, as before.
    const char *cache = getenv("NYRVO_BENCH_STATEMENT_CACHE");
    gDb->setStatementCacheSize(cache ? static_cast<size_t>(atoi(cache)) : cFetchStatementCache);
    std::printf("statement cache: %zu statements\n", gDb->statementCacheSize());
    EnablePooling();
    gNarrow = NarrowFeed();
    gBroad = BroadFeed();
    gTaggedNarrow = TaggedNarrowFeed();
    gTaggedBroad = TaggedBroadFeed();
    PrintPlans("unread or flagged of 100 feeds", gNarrow.get());
    PrintPlans("all unread", gBroad.get());
    PrintPlans("unread or flagged of 100 feeds, tagged", gTaggedNarrow.get());
    PrintPlans("all unread, tagged", gTaggedBroad.get());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gNarrow.reset();
    gBroad.reset();
    gTaggedNarrow.reset();
    gTaggedBroad.reset();
    gDb->close();
    gDb.reset();
    std::error_code ec;
    fs::remove_all(gDir, ec);
    return 0;
}
