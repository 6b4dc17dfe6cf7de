// Start-up to a shown main window on an archive of 300,000 articles over 1,000 feeds with 200 smart
// feeds in the folder tree (20 folders), beside the engine's own open of the same database (connect,
// schema check, folder tree) as the baseline. Prints the share of the folder tree's load.
//
// The seeded program folder is kept at $NYRVO_STARTUP_BENCH_DIR (default /tmp/nyrvo-startup-bench-v1)
// and reused by later runs; delete it to seed again.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "WebBrowserFix.h"
#include "kelpo.h"
#include "kelpo_tables.h"
#include "main/mainwindow.h"

namespace fs = std::filesystem;
using namespace kelpo;

namespace {

// Compares opening the database with the engine alone against a full start of the main window, on
// an archive that is seeded once and then reused. EnsureSeeded first fills the tables directly,
// then adds folders and smart feeds through a real Tform_Main, and writes a marker last. Each
// benchmark puts its own millisecond figures into gMs through record, and main prints their
// medians after the runs. Those figures end before teardown, so they are the ones to compare. Both
// benchmarks open the same database file, so each must have let go of it before the next
// iteration.
constexpr int kFeeds = 1000;
constexpr int kArticles = 300000;
constexpr int kFolders = 20;
constexpr int kSmartFeeds = 200;

fs::path BenchDir() {
    const char *env = std::getenv("NYRVO_STARTUP_BENCH_DIR");
    // A variable that is set but empty counts as not set.
    return env && *env ? env : "/tmp/nyrvo-startup-bench-v1";
}
fs::path ProgramDir() {
    return BenchDir() / "program";
}
fs::path DatabaseFile() {
    return ProgramDir() / "data" / "rssengine.fdb";
}

// Shared by the seeding and the timed starts, so both open the same folder; the program name
// matches the nyrvo.ini that SeedArchive writes there.
TStartupContext Context() {
    TStartupContext context;
    context.programFolder = ProgramDir().string();
    context.programName = "nyrvo";
    return context;
}

void SeedArchive() {
    fs::create_directories(ProgramDir() / "data");
    fs::create_directories(ProgramDir() / "stylesheet");
    std::ofstream(ProgramDir() / "stylesheet" / "atom.xsl") << "<?xml version=\"1.0\"?><xsl:stylesheet/>";
    // Portable, language chosen (no first-run wizard), no desktop entries written.
    std::ofstream(ProgramDir() / "nyrvo.ini") << "[misc]\nlanguage=en\ndefaultnyrvo=0\n";
    const auto started = std::chrono::steady_clock::now();
    TDbConnWrapper db;
    db.setFileName(DatabaseFile().string());
    // Only the seeding's own connection is set here; a lost seed costs nothing, as the marker is
    // not written until everything is done.
    db.setAsyncWrites(true);
    db.create();
    {
        TkelpoGenerateTables tables(&db);
        tables.CreateMissingTables();
    }
    TTranWrapper tr(&db);
    tr.start();
    TQueryWrapper q(&tr);
    q.sql().add("insert into feeds(feed_id,title,link,homepage) values(?,?,?,?)");
    q.prepare();
    for (int f = 1; f <= kFeeds; ++f) {
        // Ids are given explicitly as 1 to kFeeds, because the articles and the smart feeds'
        // conditions refer to them by number.
        q.setParamInt(0, f);
        q.setParamString(1, "Feed number " + std::to_string(f));
        q.setParamString(2, "http://feeds.example/" + std::to_string(f) + "/rss");
        q.setParamString(3, "http://feeds.example/" + std::to_string(f));
        q.execute();
    }
    q.sql().clear();
    q.sql().add(
        "insert into articles(id,guid,feed_id,created,modified,title,summary,body,link,readstatus,flag) "
        "values(?,?,?,?,?,?,?,?,?,?,?)");
    q.prepare();
    // A fixed seed, so a new seeding with the same library gives the same data. Each article takes
    // three draws in a fixed order (age, read, flag); an extra draw would shift the values of all
    // that follow.
    std::mt19937 rng(20261227);
    std::uniform_int_distribution<int> pct(0, 99);
    const double base = 46383.0; // 2026-12-27
    for (int a = 1; a <= kArticles; ++a) {
        // Deals the articles round the feeds: 1 goes to feed 1, 1000 to feed 1000 and 1001 to feed
        // 1 again, which makes 300 for each feed.
        const int feed = (a - 1) % kFeeds + 1;
        // Whole days from 0 to 89 plus a fraction. Article 100 with a draw of 37 is 10.37 days old
        // and is stored as 46372.63. One feed's articles are 1,000 numbers apart, so their ages
        // step by ten days: 1, 11, 21 and so on for feed 1.
        const double age = (a % 90) + pct(rng) / 100.0;
        const std::string title = "News item " + std::to_string(a);
        q.setParamInt(0, a);
        q.setParamString(1, "guid-" + std::to_string(a));
        q.setParamInt(2, feed);
        q.setParamDateTime(3, base - age);
        q.setParamDateTime(4, base - age);
        q.setParamString(5, title);
        q.setParamString(6, "Summary of " + title);
        q.setParamString(7, "<p>" + title + " and its body.</p>");
        q.setParamString(8, "http://feeds.example/" + std::to_string(feed) + "/item/" + std::to_string(a));
        // About 95 % of the articles older than a week are read, but only about 40 % of the newer
        // ones, so the unread ones gather at the recent end.
        q.setParamInt(9, age > 7 ? (pct(rng) < 95 ? 1 : 0) : (pct(rng) < 40 ? 1 : 0));
        q.setParamInt(10, pct(rng) < 3 ? 1 : 0);
        q.execute();
    }
    q.close();
    tr.commit();
    db.close();
    std::printf("seeded %d articles over %d feeds in %.1f s\n", kArticles, kFeeds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// Builds one leaf condition. Values are passed as text even for integer fields, and cFoIn takes
// several of them; the caller hangs the result under a top filter, whose Field holds the smart
// feed's name.
TFilter *Condition(Tkelpo &engine, const char *field, uint8_t op, uint8_t type,
                   std::vector<std::string> values) {
    TFilter *c = engine.NewFilter();
    c->Field = field;
    c->Operator = op;
    c->DataType = type;
    for (const auto &v : values)
        c->AddValue(v);
    return c;
}

// The smart feeds go in through the window's own engine, as a user's would.
void SeedSmartFeeds() {
    Tform_Main form(Context());
    if (!form.FormCreate())
        throw std::runtime_error("start-up failed while seeding");
    Tkelpo &engine = *form.kelpo1;
    TFolderManagement &folders = *engine.FolderManagement;
    std::vector<TFolder *> made;
    for (int i = 0; i < kFolders; ++i) {
        TFolder *folder = folders.NewFolder("Folder " + std::to_string(i + 1));
        folders.RootFolder()->AddSubFolder(folder);
        made.push_back(folder);
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> feed(1, kFeeds);
    for (int i = 0; i < kSmartFeeds; ++i) {
        TFilter *top = engine.NewFilter();
        // The mix is 160 feeds with a single id, 20 with ten ids, 10 on the flag and 10 on the
        // title. With i modulo 20 below, each folder gets ten: eight single, one of ten ids, and
        // one starred (first ten folders) or one title search (last ten).
        if (i < 160) {
            top->Field = "Feed " + std::to_string(i + 1);
            top->Children.Add(
                Condition(engine, "articles.feed_id", cFoEqual, cFdInteger, {std::to_string(feed(rng))}));
        } else if (i < 180) {
            top->Field = "Ten feeds " + std::to_string(i);
            std::vector<std::string> ids;
            // Draws are independent, so an id can occur twice in one list.
            for (int k = 0; k < 10; ++k)
                ids.push_back(std::to_string(feed(rng)));
            top->Children.Add(Condition(engine, "articles.feed_id", cFoIn, cFdInteger, ids));
        } else if (i < 190) {
            top->Field = "Starred " + std::to_string(i);
            top->Children.Add(Condition(engine, "articles.flag", cFoEqual, cFdInteger, {"1"}));
        } else {
            top->Field = "Title " + std::to_string(i);
            // Within "News item N" this text fits every N that begins with 12: 12, 120 to 129, and
            // so on up to 129999, or 11,111 articles.
            top->Children.Add(Condition(engine, "articles.title", cFoContains, cFdText, {"item 12"}));
        }
        made[static_cast<size_t>(i) % made.size()]->AddFilter(top);
    }
    // Until this call the folders and filters exist only in this window's engine; the timed runs
    // load the tree from the database.
    folders.SaveTree();
}

void EnsureSeeded() {
    // The marker is written after both seeding steps, so an interrupted seeding is wiped and
    // started over. It records no counts: after changing one of the constants above, delete the
    // folder, or the old data is measured under the new numbers.
    const fs::path marker = BenchDir() / "seeded";
    if (fs::exists(marker)) {
        std::printf("reusing the seeded program folder %s\n", BenchDir().c_str());
        return;
    }
    // Removes the whole folder, so the environment variable has to name one used for nothing else.
    fs::remove_all(BenchDir());
    SeedArchive();
    SeedSmartFeeds();
    std::ofstream(marker) << "ok\n";
}

std::map<std::string, std::vector<double>> gMs;

void record(const std::string &what, double ms) {
    gMs[what].push_back(ms);
}

// Baseline: what the engine alone does with this database at every start.
void BM_EngineOpen(benchmark::State &state) {
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        TQtDispatcher dispatcher;
        Tkelpo engine(&dispatcher);
        engine.Configuration->LoadFromFile((ProgramDir() / "nyrvo").string());
        std::string path, error;
        engine.CreateDatabase(DatabaseFile().string(), "sysdba", "", path, error);
        if (!error.empty())
            state.SkipWithError(error.c_str());
        engine.SetConnected(true);
        engine.CreateTables(error);
        // Nested inside the outer clock: the tree's time is part of "open to tree" as well.
        QElapsedTimer tree;
        tree.start();
        engine.FolderManagement->LoadTree();
        record("engine: LoadTree", static_cast<double>(tree.nsecsElapsed()) / 1e6);
        record("engine: open to tree", static_cast<double>(clock.nsecsElapsed()) / 1e6);
        state.PauseTiming();
        engine.StopWorkerThreads(true);
        state.ResumeTiming();
    }
}

void BM_StartupToShownWindow(benchmark::State &state) {
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        auto form = std::make_unique<Tform_Main>(Context());
        form->ShowMessage = [&state](const QString &text, QMessageBox::Icon) {
            state.SkipWithError(text.toStdString().c_str());
        };
        if (!form->FormCreate()) {
            state.SkipWithError("start-up failed");
            break;
        }
        form->ShowAfterStartup();
        QElapsedTimer wait;
        wait.start();
        // Being shown is not enough: the window counts once the platform reports it exposed, which
        // takes turns of the event loop. windowHandle() is null until a native window exists, and
        // the 10 s limit keeps a window that never appears from hanging the run.
        while (!(form->windowHandle() && form->windowHandle()->isExposed()) && wait.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!form->windowHandle() || !form->windowHandle()->isExposed())
            state.SkipWithError("window not shown");
        const double total = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        record("window: start-up to shown", total);
        record("window: LoadTree", form->Startup.FLoadTreeMs);
        // Steps below 10 get a leading zero because gMs is ordered by text: "02" then comes before
        // "10".
        for (const auto &[step, ms] : form->Startup.FStepMs)
            record("window: step " + std::string(step < 10 ? "0" : "") + std::to_string(step), ms);
        state.PauseTiming();
        form.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

// The count is fixed at five so that the library does not choose its own; the heading printed in
// main says five as well.
BENCHMARK(BM_EngineOpen)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupToShownWindow)->Iterations(5)->Unit(benchmark::kMillisecond);

// Takes its own copy to sort. An even count gives the upper of the two middle values, and an empty
// list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    WebBrowserFix::PrepareBeforeApplication();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Needs the QApplication, since seeding builds a main window, and stays outside every timing.
    EnsureSeeded();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nmedian of 5 runs (ms), %d articles, %d feeds, %d smart feeds in %d folders:\n", kArticles,
                kFeeds, kSmartFeeds, kFolders);
    for (const auto &[what, ms] : gMs)
        if (what.rfind("window: step", 0) != 0 || median(ms) >= 1.0)
            std::printf("  %-28s %9.1f\n", what.c_str(), median(ms));
    // If a benchmark filter left the window out, operator[] makes an empty list, the median is 0
    // and the share below prints as 0 instead of dividing by zero.
    const double total = median(gMs["window: start-up to shown"]);
    const double tree = median(gMs["window: LoadTree"]);
    std::printf(
        "LoadTree share of the start-up: %.0f %% (%.1f of %.1f ms); target for the start-up: 1500 ms\n",
        total > 0 ? 100.0 * tree / total : 0.0, tree, total);
    return 0;
}
