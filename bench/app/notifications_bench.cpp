// The notification decision after a large batch on the seeded archive (300,000 articles): 3,000 new
// unread ids over 50 smart feeds of 20 feeds each, every one notifying; the time until the bubbles are
// queued, for the newest 3,000 unread ids and for 3,000 ids of which no two follow one another. The
// smart feeds are matched against the new articles at once; beside it, from the same run: the previous
// form (a fetch per smart feed), one read of the 3,000 new articles by id with whole rows in lists of
// 1,500 (TArticles::LoadByIds), the same read of only id and title in blocks of bound ids, and the
// decision over 50 smart feeds whose conditions need the database (feeds and a title word or a star).
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../seeded_archive.h"
#include "kelpo.h"
#include "kelpo_BaseClasses.h"
#include "kelpo_FilterMatch.h"
#include "kelpo_extclasses.h"
#include "main/notifications.h"
#include "qtdispatcher.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNotifyingSmartFeeds = 50;
constexpr int kFeedsPerSmartFeed = 20;
constexpr int kNewIds = 3000;

struct NoTray : TNotificationTray {
    void SetImage(int) override {}
};
struct NoSound : TNotificationSound {
    void Play() override {}
};

struct Bench {
    // Of this process alone: another run beside it must not remove its files.
    fs::path dir = fs::temp_directory_path() / ("nyrvo-notifications-bench-" + std::to_string(::getpid()));
    TQtDispatcher loop;
    std::unique_ptr<kelpo::Tkelpo> engine;
    TNotificationsState state;
    TSessionFlags session;
    TNotificationsHost host;
    NoTray tray;
    NoSound sound;
    std::unique_ptr<TNotifications> concern;
    std::vector<int32_t> ids, scattered;
    std::vector<int32_t> feedLists, withConditions; // the two sets of smart feeds

    Bench() {
        const std::string seeded = EnsureSeededArchive();
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "rssengine.fdb";
        fs::copy_file(seeded, file); // the smart feeds go into a copy, never into the shared file
        engine = std::make_unique<kelpo::Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword("bench");
        std::string path, error;
        engine->CreateDatabase(file.string(), "sysdba", "bench", path, error);
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
        engine->CreateTables(error);
        // The engine's own settings: the workers keep a pointer to them.
        engine->Configuration->LoadFromFile((dir / "nyrvo.ini").string());
        engine->FolderManagement->LoadTree();
        kelpo::TFolder *root = engine->FolderManagement->RootFolder();
        auto node = [](const std::string &field, uint8_t op, uint8_t type, std::vector<std::string> values) {
            auto *c = new kelpo::TFilter(nullptr, false, true);
            c->Field = field;
            c->Operator = op;
            c->DataType = type;
            for (const std::string &v : values)
                c->AddValue(v);
            return c;
        };
        std::vector<kelpo::TFilter *> made;
        for (int set = 0; set < 2; ++set)
            for (int i = 0; i < kNotifyingSmartFeeds; ++i) {
                kelpo::TFilter *f = engine->NewFilter();
                f->Field = (set == 0 ? "Smart feed " : "Conditions ") + std::to_string(i + 1);
                std::vector<std::string> feeds;
                for (int feed = i * kFeedsPerSmartFeed + 1; feed <= (i + 1) * kFeedsPerSmartFeed; ++feed)
                    feeds.push_back(std::to_string(feed));
                f->Children.Add(node("articles.feed_id", kelpo::cFoIn, kelpo::cFdInteger, feeds));
                if (set == 1) {
                    // feeds AND (a title word OR starred)
                    auto *group = node("", kelpo::cFoAnd, kelpo::cFdText, {});
                    group->Children.Add(
                        node("articles.title", kelpo::cFoContains, kelpo::cFdText, {kWords[i % 16]}));
                    group->Children.Add(node("", kelpo::cFoOr, kelpo::cFdText, {}));
                    group->Children.Add(node("articles.flag", kelpo::cFoEqual, kelpo::cFdInteger, {"1"}));
                    f->Children.Add(group);
                }
                root->AddFilter(f);
                made.push_back(f);
            }
        engine->FolderManagement->SaveTree();
        for (size_t i = 0; i < made.size(); ++i)
            (i < kNotifyingSmartFeeds ? feedLists : withConditions).push_back(made[i]->Id);
        notifying(feedLists);
        {
            kelpo::TTranWrapper tr(engine->GetMainConnection());
            tr.start();
            kelpo::TQueryWrapper q(&tr);
            q.sql().setText(kelpo::Format(
                "select first %d id from articles where readstatus=0 order by id desc", 2 * kNewIds));
            q.execute();
            while (!q.eof()) {
                const int32_t id = q.fieldAsInt(0);
                if (ids.size() < kNewIds)
                    ids.push_back(id);
                if (scattered.size() < kNewIds && (scattered.empty() || scattered.back() - id > 1))
                    scattered.push_back(id);
                q.next();
            }
            q.close();
            tr.commit();
        }
        concern = std::make_unique<TNotifications>(*engine, state, session, host, tray, sound);
        concern->FullScreenInFront = [] { return false; };
    }
    // Only these smart feeds notify.
    void notifying(const std::vector<int32_t> &on) {
        std::vector<kelpo::Tkelpo::TCustomVariableWrite> writes;
        for (const auto *set : {&feedLists, &withConditions})
            for (int32_t id : *set)
                writes.push_back({"filter", "enablenotify", id,
                                  std::find(on.begin(), on.end(), id) != on.end() ? "true" : "false"});
        engine->setCustomVariables(writes);
    }
    ~Bench() {
        concern.reset();
        engine->StopWorkerThreads(true);
        engine.reset();
        fs::remove_all(dir);
    }
};

Bench *bench = nullptr;

void RunDecision(benchmark::State &st, const std::vector<int32_t> &ids, bool atOnce = true,
                 const std::vector<int32_t> *smartFeeds = nullptr) {
    size_t bubbles = 0, rows = 0;
    bench->concern->FMatchAtOnce = atOnce;
    if (smartFeeds)
        bench->notifying(*smartFeeds);
    for (auto _ : st) {
        st.PauseTiming();
        bench->state.FAlertQueue.clear();
        bench->state.FNewArticleIds = ids;
        bench->state.FNewItemTotal = static_cast<int32_t>(ids.size());
        st.ResumeTiming();
        bench->concern->NotificationDecision();
        bubbles = bench->state.FAlertQueue.size();
        rows = 0;
        for (const Talertboxdata &a : bench->state.FAlertQueue)
            rows += a.Rows.size();
    }
    bench->concern->FMatchAtOnce = true;
    if (smartFeeds)
        bench->notifying(bench->feedLists);
    if (bubbles == 0)
        st.SkipWithError("no bubble queued");
    st.counters["new_ids"] = static_cast<double>(ids.size());
    st.counters["bubbles"] = static_cast<double>(bubbles);
    st.counters["rows"] = static_cast<double>(rows);
}

void BM_DecisionUntilBubblesQueued(benchmark::State &st) {
    RunDecision(st, bench->ids);
}
BENCHMARK(BM_DecisionUntilBubblesQueued)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_DecisionScatteredIds(benchmark::State &st) {
    RunDecision(st, bench->scattered);
}
BENCHMARK(BM_DecisionScatteredIds)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Baseline: the previous form, a fetch per smart feed.
void BM_DecisionFetchPerSmartFeed(benchmark::State &st) {
    RunDecision(st, bench->ids, false);
}
BENCHMARK(BM_DecisionFetchPerSmartFeed)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DecisionScatteredIdsFetchPerSmartFeed(benchmark::State &st) {
    RunDecision(st, bench->scattered, false);
}
BENCHMARK(BM_DecisionScatteredIdsFetchPerSmartFeed)->Unit(benchmark::kMillisecond)->Iterations(1);

// Smart feeds whose conditions are columns of the statement, not feed lists.
void BM_DecisionSmartFeedsWithConditions(benchmark::State &st) {
    RunDecision(st, bench->ids, true, &bench->withConditions);
}
BENCHMARK(BM_DecisionSmartFeedsWithConditions)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_DecisionSmartFeedsWithConditionsFetchPerSmartFeed(benchmark::State &st) {
    RunDecision(st, bench->ids, false, &bench->withConditions);
}
BENCHMARK(BM_DecisionSmartFeedsWithConditionsFetchPerSmartFeed)->Unit(benchmark::kMillisecond)->Iterations(2);

// Baseline: the 3,000 new articles read once by id, whole rows, in IN lists of 1,500: the database
// tests each row against the whole list it came through.
void BM_ReadTheNewArticlesOnce(benchmark::State &st) {
    kelpo::TArticles articles(bench->engine->GetMainConnection(), -1);
    for (auto _ : st) {
        articles.LoadByIds(bench->ids, true, "", 0, 0);
        benchmark::DoNotOptimize(articles.Count());
    }
    st.counters["rows"] = static_cast<double>(articles.Count());
}
BENCHMARK(BM_ReadTheNewArticlesOnce)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same read of what a bubble shows (id, title), in blocks of bound ids.
void BM_ReadIdsAndTitlesOnce(benchmark::State &st) {
    size_t rows = 0;
    for (auto _ : st) {
        rows =
            kelpo::MatchFilters(bench->engine->GetReaderConnection(), {}, bench->ids, true).Articles.size();
        benchmark::DoNotOptimize(rows);
    }
    st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadIdsAndTitlesOnce)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Bench b;
    bench = &b;
    benchmark::RunSpecifiedBenchmarks();
    bench = nullptr;
    return 0;
}
