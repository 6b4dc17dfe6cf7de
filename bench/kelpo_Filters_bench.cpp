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
#include "seeded_archive.h"

using namespace kelpo;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Smart feeds

TFilter *Cond(const std::string &field, uint8_t op, uint8_t dt, const std::vector<std::string> &values) {
    // A leaf of the filter tree: one field, one operator and one or more values. It is returned as
    // a raw pointer for the caller to put under a parent's Children.
    auto *n = new TFilter(nullptr, false, true);
    n->Field = field;
    n->Operator = op;
    n->DataType = dt;
    for (const auto &v : values)
        n->AddValue(v);
    return n;
}
// A node with an operator and no field. It serves in two ways below: with children it is a group,
// and without children it is the joining word between two conditions.
TFilter *Joiner(uint8_t op) {
    auto *n = new TFilter(nullptr, false, true);
    n->Operator = op;
    return n;
}

struct SmartFeed {
    std::string kind;
    std::unique_ptr<TFilter> filter;
};

// The fixed seed makes every run with the same standard library draw the same smart feeds, so
// figures can be compared. The loops add 120 + 30 + 5 * 10 = 200 of them. Adding, removing or
// reordering a draw changes every feed drawn after it.
std::vector<SmartFeed> SmartFeeds() {
    std::vector<SmartFeed> out;
    std::mt19937 rng(7);
    // Both ends are included: feeds and keywords are numbered from 1, while word is an index from
    // 0 to 15, so kWords needs at least 16 entries.
    std::uniform_int_distribution<int> feed(1, kFeeds), kw(1, kKeywords), word(0, 15);
    // Puts the conditions under a new top node, which carries the kind as its name. The kind is
    // also kept beside the filter, as the key by which plans and times are grouped.
    auto add = [&](const std::string &kind, std::initializer_list<TFilter *> children) {
        auto top = std::make_unique<TFilter>(nullptr, false, true);
        top->Field = kind;
        for (TFilter *c : children)
            top->Children.Add(c);
        out.push_back({kind, std::move(top)});
    };
    // Numbers are drawn independently, so a list may name the same feed twice and a folder of 10
    // may cover fewer than 10 different feeds.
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
                 // The order of the children is the order of the expression: title condition, OR,
                 // starred condition.
                 g->Children.Add(Cond("articles.title", cFoContains, cFdText, {kWords[word(rng)]}));
                 g->Children.Add(Joiner(cFoOr));
                 g->Children.Add(Cond("articles.flag", cFoEqual, cFdInteger, {"1"}));
                 return g;
             }()});
    return out;
}

// The plan the database makes for a statement.
std::string Plan(TTranWrapper &tr, const std::string &sql) {
    // The statement is only asked for its plan and its rows are never fetched. A failure comes
    // back as text, so one bad statement shows up in the listing without stopping the program.
    TQueryWrapper q(&tr);
    q.sql().setText(sql);
    try {
        return q.plan();
    } catch (const std::exception &e) {
        return std::string("(prepare failed: ") + e.what() + ")";
    }
}

// Holds the open archive, the smart feeds and the times measured on them. main() keeps the one
// instance alive while the benchmarks run.
struct Bench {
    TDbConnWrapper db;
    std::vector<SmartFeed> feeds;
    std::vector<std::string> kinds;
    std::map<std::string, std::vector<double>> ms; // per kind, per count

    Bench() {
        const std::string path = EnsureSeededArchive();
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
        // Collects each kind once, in the order the feeds were built, so both printed tables
        // follow that order; the keys of ms would come out sorted alphabetically.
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
            // Pairs of plan text and number of feeds that got it, in the order first seen. If all
            // 120 one-feed filters get the same plan, they print as a single line marked x120; a
            // second line means the database chose differently for some values.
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

// Benchmark functions receive nothing but the state, so main() passes its Bench through this
// pointer. It must be set before the benchmarks run.
Bench *bench = nullptr;

// One iteration counts all 200 smart feeds. Each count is also timed by itself, because the
// library's total cannot show which kind is slow.
void BM_CountUnread200SmartFeeds(benchmark::State &state) {
    for (auto _ : state) {
        int64_t total = 0;
        for (auto &s : bench->feeds) {
            auto t0 = std::chrono::steady_clock::now();
            total += TFilterWorkShop::CountUnreadArticles(&bench->db, s.filter.get(), -1, 0);
            // Times pile up over every call of this function, including the shorter trial rounds
            // the library makes to find its iteration count. The table may therefore show more
            // counts than the reported iterations times 200.
            bench->ms[s.kind].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        // Keeps the sum in use, so the compiler cannot treat the counting as work without a
        // result.
        benchmark::DoNotOptimize(total);
    }
    state.counters["counts"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSmartFeeds);
    // kIsRate divides the number of counts by the measured time and kInvert turns the quotient
    // over, which leaves time per count.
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
        // A copy, so that sorting leaves the recorded times as they are.
        auto v = bench->ms[kind];
        // Nothing was recorded if the benchmark was filtered out. Skipping the kind here keeps the
        // division by the size and v.back() away from an empty vector.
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
    // The last line covers single counts, not the averages of the kinds, so each kind weighs by
    // its number of feeds: one-feed filters supply 120 of every 200 values. Sorting comes first
    // because the median and the maximum are read by position.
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
    // Plans are printed before anything is counted, so they appear even when no benchmark is
    // selected.
    b.PrintPlans();
    // One untimed pass fills the page cache, as a running program's would be.
    for (auto &s : b.feeds)
        TFilterWorkShop::CountUnreadArticles(&b.db, s.filter.get(), -1, 0);
    benchmark::RunSpecifiedBenchmarks();
    // Has to follow the benchmark run, which fills the times it prints.
    PrintPerKind();
    benchmark::Shutdown();
    b.db.close();
    bench = nullptr;
    return 0;
}
