// Unread counts of 200 smart feeds on an archive of 300,000 articles over 1,000 feeds, and the
// plan the database chooses for each kind of smart feed.
//
// The seeded database is kept at $NYRVO_FILTERS_BENCH_DB (default /tmp/nyrvo-filters-bench-v1.fdb)
// and reused by later runs; delete the file to seed again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelpo_Filters.h"
#include "kelpo_tables.h"

using namespace kelpo;
namespace fs = std::filesystem;

namespace {

constexpr int kFeeds = 1000;
constexpr int kArticles = 300000;
constexpr int kKeywords = 200;
constexpr int kSmartFeeds = 200;

std::string DbPath() {
    const char *env = std::getenv("NYRVO_FILTERS_BENCH_DB");
    return env && *env ? env : "/tmp/nyrvo-filters-bench-v1.fdb";
}

TDateTime NowUtc() {
    using namespace std::chrono;
    return 25569.0 +
           static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) /
               86400000.0;
}

const char *kWords[] = {"firebird", "release", "kernel",  "market", "election", "weather",
                        "football", "science", "climate", "budget", "space",    "music",
                        "health",   "travel",  "review",  "update"};

void Exec(TDbConnWrapper &db, const std::string &sql) {
    TTranWrapper tr(&db);
    tr.start();
    TQueryWrapper q(&tr);
    q.sql().add(sql);
    q.execute();
    q.close();
    tr.commit();
}

// One prepared statement per table, one transaction per table, asynchronous writes.
void Seed(const std::string &path) {
    TDbConnWrapper db;
    db.setFileName(path);
    db.setAsyncWrites(true);
    db.create();
    {
        TkelpoGenerateTables tables(&db);
        tables.CreateMissingTables();
    }
    // The keyword-cache trigger would update each article once per keyword; the cache is written
    // with the article instead.
    Exec(db, "ALTER TRIGGER ARTICLE_KEYWORDCache INACTIVE");
    std::mt19937 rng(20261221);
    const TDateTime now = NowUtc();
    auto started = std::chrono::steady_clock::now();
    {
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add("insert into feeds(feed_id,title,link,homepage) values(?,?,?,?)");
        q.prepare();
        for (int f = 1; f <= kFeeds; ++f) {
            q.setParamInt(0, f);
            q.setParamString(1, "Feed number " + std::to_string(f));
            q.setParamString(2, "http://feeds.example/" + std::to_string(f) + "/rss");
            q.setParamString(3, "http://feeds.example/" + std::to_string(f));
            q.execute();
        }
        q.sql().clear();
        q.sql().add("insert into keywords(id,value_) values(?,?)");
        q.prepare();
        for (int k = 1; k <= kKeywords; ++k) {
            q.setParamInt(0, k);
            q.setParamString(1, "tag" + std::to_string(k));
            q.execute();
        }
        tr.commit();
    }
    std::vector<std::vector<int>> articleKeywords(static_cast<size_t>(kArticles) + 1);
    {
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add("insert into articles(id,guid,feed_id,created,modified,title,summary,creator,body,link,"
                    "readstatus,flag,rating,keywordCache) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        q.prepare();
        std::uniform_real_distribution<double> age(0, 90); // days
        std::uniform_int_distribution<int> word(0, 15), pct(0, 99), kwCount(0, 3), kw(1, kKeywords);
        for (int a = 1; a <= kArticles; ++a) {
            const int feed = (a - 1) % kFeeds + 1;
            const double ageDays = age(rng);
            const std::string title =
                std::string(kWords[word(rng)]) + " " + kWords[word(rng)] + " news item " + std::to_string(a);
            std::string cache;
            auto &kws = articleKeywords[static_cast<size_t>(a)];
            for (int n = kwCount(rng); n > 0; --n) {
                int k = kw(rng);
                if (std::find(kws.begin(), kws.end(), k) != kws.end())
                    continue;
                kws.push_back(k);
                cache += (cache.empty() ? "" : ", ") + ("tag" + std::to_string(k));
            }
            q.setParamInt(0, a);
            q.setParamString(1, "guid-" + std::to_string(a));
            q.setParamInt(2, feed);
            q.setParamDateTime(3, now - ageDays);
            q.setParamDateTime(4, now - ageDays);
            q.setParamString(5, title);
            q.setParamString(6, "Summary of " + title);
            q.setParamString(7, "Author " + std::to_string(a % 97));
            q.setParamString(8, "<p>" + title + " and the body that goes with it.</p>");
            q.setParamString(9,
                             "http://feeds.example/" + std::to_string(feed) + "/item/" + std::to_string(a));
            // Old articles are mostly read, recent ones mostly unread.
            q.setParamInt(10, ageDays > 7 ? (pct(rng) < 95 ? 1 : 0) : (pct(rng) < 40 ? 1 : 0));
            q.setParamInt(11, pct(rng) < 3 ? 1 : 0);
            q.setParamInt(12, pct(rng) % 6);
            q.setParamString(13, cache);
            q.execute();
        }
        tr.commit();
    }
    {
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add("insert into article_keywords(article_id,keyword_id) values(?,?)");
        q.prepare();
        for (int a = 1; a <= kArticles; ++a)
            for (int k : articleKeywords[static_cast<size_t>(a)]) {
                q.setParamInt(0, a);
                q.setParamInt(1, k);
                q.execute();
            }
        q.sql().clear();
        q.sql().add("insert into enclosures(article_id,url_,type_,size_) values(?,?,?,?)");
        q.prepare();
        for (int a = 1; a <= kArticles; a += 10) {
            q.setParamInt(0, a);
            q.setParamString(1, "http://media.example/" + std::to_string(a) + ".mp3");
            q.setParamString(2, a % 20 == 1 ? "video/mp4" : "audio/mpeg");
            q.setParamInt(3, 1000000 + a);
            q.execute();
        }
        tr.commit();
    }
    Exec(db, "ALTER TRIGGER ARTICLE_KEYWORDCache ACTIVE");
    db.close();
    std::printf("seeded %d articles over %d feeds in %.1f s\n", kArticles, kFeeds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// ---------------------------------------------------------------------------------------------
// Smart feeds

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
    auto *n = new TFilter(nullptr, false, true);
    n->Operator = op;
    return n;
}

struct SmartFeed {
    std::string kind;
    std::unique_ptr<TFilter> filter;
};

std::vector<SmartFeed> SmartFeeds() {
    std::vector<SmartFeed> out;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> feed(1, kFeeds), kw(1, kKeywords), word(0, 15);
    auto add = [&](const std::string &kind, std::initializer_list<TFilter *> children) {
        auto top = std::make_unique<TFilter>(nullptr, false, true);
        top->Field = kind;
        for (TFilter *c : children)
            top->Children.Add(c);
        out.push_back({kind, std::move(top)});
    };
    auto feedList = [&](int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back(std::to_string(feed(rng)));
        return ids;
    };
    // The mix of a feed tree: mostly one-feed smart feeds, some folders, a few of the editor's
    // other conditions.
    for (int i = 0; i < 120; ++i)
        add("one feed", {Cond("articles.feed_id", cFoEqual, cFdInteger, {std::to_string(feed(rng))})});
    for (int i = 0; i < 30; ++i)
        add("folder of 10 feeds", {Cond("articles.feed_id", cFoIn, cFdInteger, feedList(10))});
    for (int i = 0; i < 10; ++i)
        add("starred", {Cond("articles.flag", cFoEqual, cFdInteger, {"1"})});
    for (int i = 0; i < 10; ++i)
        add("newer than a day", {Cond("articles.created", cFoGreaterEqual, cFdDateTime, {"-1440"})});
    for (int i = 0; i < 10; ++i)
        add("tag", {Cond("keywords.id", cFoIn, cFdInteger, {std::to_string(kw(rng))})});
    for (int i = 0; i < 10; ++i)
        add("title contains", {Cond("articles.title", cFoContains, cFdText, {kWords[word(rng)]})});
    for (int i = 0; i < 10; ++i)
        add("folder and (title or starred)",
            {Cond("articles.feed_id", cFoIn, cFdInteger, feedList(10)), [&] {
                 // A group carries the word that joins it to the condition before it.
                 auto *g = Joiner(cFoAnd);
                 g->Children.Add(Cond("articles.title", cFoContains, cFdText, {kWords[word(rng)]}));
                 g->Children.Add(Joiner(cFoOr));
                 g->Children.Add(Cond("articles.flag", cFoEqual, cFdInteger, {"1"}));
                 return g;
             }()});
    return out;
}

// The plan the database makes for a statement.
std::string Plan(TTranWrapper &tr, const std::string &sql) {
    TQueryWrapper q(&tr);
    q.sql().setText(sql);
    try {
        return q.plan();
    } catch (const std::exception &e) {
        return std::string("(prepare failed: ") + e.what() + ")";
    }
}

struct Bench {
    TDbConnWrapper db;
    std::vector<SmartFeed> feeds;
    std::vector<std::string> kinds;
    std::map<std::string, std::vector<double>> ms; // per kind, per count

    Bench() {
        const std::string path = DbPath();
        if (!fs::exists(path)) {
            const std::string partial = path + ".partial";
            fs::remove(partial);
            Seed(partial);
            fs::rename(partial, path);
        } else {
            std::printf("reusing the seeded database %s\n", path.c_str());
        }
        db.setFileName(path);
        db.open();
        {
            // As the engine does after every open: an older archive gets the indexes added since.
            TkelpoGenerateTables tables(&db);
            tables.CreateMissingTables();
            for (const std::string &name : tables.IndexesAdded())
                std::printf("added index %s\n", name.c_str());
        }
        feeds = SmartFeeds();
        for (auto &s : feeds)
            if (std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end())
                kinds.push_back(s.kind);
    }

    // The plans of the unread counts, each distinct plan of a kind once.
    void PrintPlans() {
        TTranWrapper tr(&db);
        tr.start();
        std::printf("\nPlans of the unread counts:\n");
        for (const std::string &kind : kinds) {
            std::vector<std::pair<std::string, int>> plans;
            for (auto &s : feeds) {
                if (s.kind != kind)
                    continue;
                std::string sql;
                TFilterWorkShop::BuildFilterQuery(s.filter.get(), {}, UnreadOnlyCondition(), true, false,
                                                  2147483647, 0, cFgNone, 0, -1, sql);
                std::string plan = Plan(tr, sql);
                auto it = std::find_if(plans.begin(), plans.end(), [&](auto &p) { return p.first == plan; });
                if (it == plans.end())
                    plans.push_back({plan, 1});
                else
                    ++it->second;
            }
            for (auto &[plan, n] : plans)
                std::printf("  %-30s x%-3d %s\n", kind.c_str(), n, plan.c_str());
        }
        tr.commit();
        std::printf("\n");
    }
};

Bench *bench = nullptr;

void BM_CountUnread200SmartFeeds(benchmark::State &state) {
    for (auto _ : state) {
        int64_t total = 0;
        for (auto &s : bench->feeds) {
            auto t0 = std::chrono::steady_clock::now();
            total += TFilterWorkShop::CountUnreadArticles(&bench->db, s.filter.get(), -1, 0);
            bench->ms[s.kind].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["counts"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSmartFeeds);
    state.counters["ms/count"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kSmartFeeds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CountUnread200SmartFeeds)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void PrintPerKind() {
    std::printf("\nUnread count per smart feed, by kind (ms):\n");
    std::printf("  %-30s %6s %8s %8s %8s\n", "kind", "counts", "median", "mean", "max");
    std::vector<double> all;
    for (const std::string &kind : bench->kinds) {
        auto v = bench->ms[kind];
        if (v.empty())
            continue;
        all.insert(all.end(), v.begin(), v.end());
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v)
            sum += x;
        std::printf("  %-30s %6zu %8.2f %8.2f %8.2f\n", kind.c_str(), v.size(), v[v.size() / 2],
                    sum / v.size(), v.back());
    }
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double x : all)
        sum += x;
    if (!all.empty())
        std::printf("  %-30s %6zu %8.2f %8.2f %8.2f\n", "all 200 smart feeds", all.size(),
                    all[all.size() / 2], sum / all.size(), all.back());
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Bench b;
    bench = &b;
    b.PrintPlans();
    // One untimed pass fills the page cache, as a running program's would be.
    for (auto &s : b.feeds)
        TFilterWorkShop::CountUnreadArticles(&b.db, s.filter.get(), -1, 0);
    benchmark::RunSpecifiedBenchmarks();
    PrintPerKind();
    benchmark::Shutdown();
    b.db.close();
    bench = nullptr;
    return 0;
}
