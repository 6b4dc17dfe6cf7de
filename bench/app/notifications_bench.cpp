// The notification decision after a large batch on the seeded archive (300,000 articles): 3,000 new
// unread ids over 50 smart feeds of 20 feeds each, every one notifying; the time until the bubbles are
// queued, for the newest 3,000 unread ids (mostly consecutive, as a batch brings them) and for 3,000
// ids of which no two follow one another. Beside it, from the same run: one read of the 3,000 new
// articles by id, the least any decision has to read.
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../seeded_archive.h"
#include "kelpo.h"
#include "kelpo_BaseClasses.h"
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
    fs::path dir = fs::temp_directory_path() / "nyrvo-notifications-bench";
    TQtDispatcher loop;
    std::unique_ptr<kelpo::Tkelpo> engine;
    TNotificationsState state;
    TSessionFlags session;
    TNotificationsHost host;
    NoTray tray;
    NoSound sound;
    std::unique_ptr<TNotifications> concern;
    std::vector<int32_t> ids, scattered;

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
        for (int i = 0; i < kNotifyingSmartFeeds; ++i) {
            kelpo::TFilter *f = engine->NewFilter();
            f->Field = "Smart feed " + std::to_string(i + 1);
            auto *c = new kelpo::TFilter(nullptr, false, true);
            c->Field = "articles.feed_id";
            c->Operator = kelpo::cFoIn;
            c->DataType = kelpo::cFdInteger;
            for (int feed = i * kFeedsPerSmartFeed + 1; feed <= (i + 1) * kFeedsPerSmartFeed; ++feed)
                c->AddValue(std::to_string(feed));
            f->Children.Add(c);
            root->AddFilter(f);
        }
        engine->FolderManagement->SaveTree();
        for (kelpo::TFilter *f : root->Filters)
            engine->setCustomVariable("filter", "enablenotify", f->Id, "true");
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
    ~Bench() {
        concern.reset();
        engine->StopWorkerThreads(true);
        engine.reset();
        fs::remove_all(dir);
    }
};

Bench *bench = nullptr;

void RunDecision(benchmark::State &st, const std::vector<int32_t> &ids) {
    size_t bubbles = 0, rows = 0;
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
BENCHMARK(BM_DecisionScatteredIds)->Unit(benchmark::kMillisecond)->Iterations(1);

// Baseline: the 3,000 new articles read once by id.
void BM_ReadTheNewArticlesOnce(benchmark::State &st) {
    kelpo::TArticles articles(bench->engine->GetMainConnection(), -1);
    for (auto _ : st) {
        articles.LoadByIds(bench->ids, true, "", 0, 0);
        benchmark::DoNotOptimize(articles.Count());
    }
    st.counters["rows"] = static_cast<double>(articles.Count());
}
BENCHMARK(BM_ReadTheNewArticlesOnce)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
