// Processed-feed events replayed into the main window on the seeded archive (300,000 articles, 1,000
// feeds): 1,000 one-feed smart feeds in 60 folders and 20 other smart feeds, the selection on a node
// no event touches. Each event brings 50 new articles of one feed and ends the batch, so the notification
// decision runs too (every smart feed notifies, as by default); the time is the user-interface thread's:
// the handler and the repaint after it, and of that the notification decision. Beside it, from the same
// run, the baselines: the previous forms (the unread counts' look-up with a count per node for the
// other smart feeds, the notifications' fetch per smart feed), the previous counts with the new
// notifications, and every node counted by its own filter (fewer events: those take long).
#include <benchmark/benchmark.h>

#include <QApplication>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../seeded_archive.h"
#include "WebBrowserFix.h"
#include "helperThreadMod.h"
#include "kelpo.h"
#include "main/mainwindow.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 60;
constexpr int kOtherSmartFeeds = 20;
constexpr int kEvents = 600;
constexpr int kBaselineEvents = 20;
constexpr int kPerNodeEvents = 100;
constexpr int kPreviousEvents = 10;
constexpr int kNewPerEvent = 50;

// Of this process alone: another run beside it must not remove its files.
fs::path Dir() {
    return fs::temp_directory_path() / ("nyrvo-engineevents-bench-" + std::to_string(::getpid()));
}

kelpo::TFilter *Condition(kelpo::Tkelpo &engine, const std::string &field, uint8_t op, uint8_t type,
                          const std::string &value) {
    kelpo::TFilter *c = engine.NewFilter();
    c->Field = field;
    c->Operator = op;
    c->DataType = type;
    c->AddValue(value);
    return c;
}

// The calling thread's processor time: on a loaded machine steadier than the wall clock (the embedded
// database runs its statements on the calling thread).
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Bench {
    std::unique_ptr<Tform_Main> form;
    int32_t untouchedFeed = 1000;
    std::vector<kelpo::TDynIntArray> events; // ids of each event's new articles
    std::vector<int32_t> eventFeeds;

    Bench() {
        const std::string seeded = EnsureSeededArchive();
        fs::remove_all(Dir());
        const fs::path program = Dir() / "program";
        fs::create_directories(program / "data");
        fs::create_directories(program / "stylesheet");
        std::ofstream(program / "stylesheet" / "atom.xsl") << "<?xml version=\"1.0\"?><xsl:stylesheet/>";
        // Portable, language chosen (no first-run wizard), no desktop entries written.
        std::ofstream(program / "nyrvo.ini") << "[misc]\nlanguage=en\ndefaultnyrvo=0\n";
        const fs::path file = program / "data" / "rssengine.fdb";
        fs::copy_file(seeded, file);
        {
            // No address outside this machine, ever: the copy's feeds point at a closed local port.
            kelpo::TDbConnWrapper db;
            db.setFileName(file.string());
            db.open();
            Exec(db, "update feeds set link='http://127.0.0.1:9/' || feed_id");
            db.close();
        }
        TStartupContext context;
        context.programFolder = program.string();
        context.programName = "nyrvo";
        form = std::make_unique<Tform_Main>(context);
        form->ShowMessage = [](const QString &text, QMessageBox::Icon) {
            std::fprintf(stderr, "message: %s\n", text.toStdString().c_str());
        };
        if (!form->FormCreate())
            throw std::runtime_error("start-up failed");
        // The engine never updates by itself here: every event is the benchmark's.
        form->kelpo1->SetUpdateTimerEnabled(false);
        form->UnreadCounts.FTimerSwitchedOn = true;
        form->resize(1200, 800);
        form->show();

        kelpo::Tkelpo &engine = *form->kelpo1;
        kelpo::TFolder *root = engine.FolderManagement->RootFolder();
        std::vector<kelpo::TFolder *> folders;
        for (int i = 0; i < kFolders; ++i) {
            // Ten top-level folders with five sub-folders each.
            kelpo::TFolder *parent = i < 10 ? root : folders[static_cast<size_t>(i % 10)];
            kelpo::TFolder *f = engine.FolderManagement->NewFolder("Folder " + std::to_string(i + 1));
            parent->AddSubFolder(f);
            folders.push_back(f);
        }
        for (int feed = 1; feed <= kFeeds; ++feed) {
            kelpo::TFilter *f = engine.NewFilter();
            f->Field = "Feed number " + std::to_string(feed);
            f->Children.Add(Condition(engine, "articles.feed_id", kelpo::cFoEqual, kelpo::cFdInteger,
                                      std::to_string(feed)));
            folders[static_cast<size_t>(feed % kFolders)]->AddFilter(f);
        }
        for (int i = 0; i < kOtherSmartFeeds; ++i) {
            kelpo::TFilter *f = engine.NewFilter();
            f->Field = "Smart feed " + std::to_string(i + 1);
            if (i % 2 == 0)
                f->Children.Add(Condition(engine, "articles.flag", kelpo::cFoEqual, kelpo::cFdInteger, "1"));
            else
                f->Children.Add(
                    Condition(engine, "articles.title", kelpo::cFoContains, kelpo::cFdText, kWords[i % 16]));
            (i % 4 == 0 ? root : folders[static_cast<size_t>(i % kFolders)])->AddFilter(f);
        }
        engine.FolderManagement->SaveTree();
        // Counts as an exit stores them, so the build queues no recount.
        std::vector<kelpo::Tkelpo::TCustomVariableWrite> cached{{"allnews", "unreadcount", 0, "54321"}};
        for (kelpo::TFolder *f : folders)
            cached.push_back({"folder", "unreadcount", f->Id, std::to_string(f->Id % 97 + 1)});
        std::function<void(kelpo::TFolder *)> walk = [&](kelpo::TFolder *folder) {
            for (kelpo::TFilter *f : folder->Filters)
                cached.push_back({"filter", "unreadcount", f->Id, std::to_string(f->Id % 50 + 1)});
            for (int i = 0; i < folder->SubFolders.Count(); ++i)
                walk(folder->SubFolders[i]);
        };
        walk(root);
        engine.setCustomVariables(cached);
        if (!form->update_feedtree(false))
            std::printf("note: a cached count was missing, a recount runs beside the benchmark\n");
        form->pane_feedtree->ForEachNode([&](TFeedTreeNode *n) {
            if (n->Data.Caption == "Feed number " + std::to_string(untouchedFeed))
                form->pane_feedtree->SetFocusedNode(n);
        });
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents();

        // The new articles of every event, stored before the replay.
        const int total = kEvents + kBaselineEvents + kPerNodeEvents + kPreviousEvents;
        TDbConnWrapper db;
        db.setFileName(file.string());
        db.open();
        {
            TTranWrapper tr(&db);
            tr.start();
            TQueryWrapper q(&tr);
            q.sql().add(
                "insert into articles(id,guid,feed_id,title,readstatus,flag,deleted) values(?,?,?,?,0,0,0)");
            q.prepare();
            int32_t id = kArticles + 1000;
            for (int e = 0; e < total; ++e) {
                const int32_t feed = e % (kFeeds - 1) + 1; // never the selected node's feed
                kelpo::TDynIntArray ids;
                for (int k = 0; k < kNewPerEvent; ++k, ++id) {
                    q.setParamInt(0, id);
                    q.setParamString(1, "new-" + std::to_string(id));
                    q.setParamInt(2, feed);
                    q.setParamString(3, std::string("Fresh ") + kWords[id % 16] + " " + std::to_string(id));
                    q.execute();
                    ids.push_back(id);
                }
                events.push_back(ids);
                eventFeeds.push_back(feed);
            }
            q.close();
            tr.commit();
        }
        db.close();
    }
    ~Bench() {
        form->kelpo1->Configuration->WriteString("closeaction", "1"); // no close question
        form->close();
        form.reset();
        fs::remove_all(Dir());
    }

    // How an event is handled: the counts' look-up, matching at once, the notifications matching at once.
    struct TMode {
        bool lookup = true, countsAtOnce = true, notificationsAtOnce = true;
    };
    struct TTimes {
        std::vector<double> event, decision; // milliseconds per event: in all, and the decision's
        std::vector<double> cpu;             // of the event, the user-interface thread's processor time
    };
    int next = 0; // the first event not replayed yet

    TTimes replay(int count, TMode mode) {
        form->UnreadCounts.FFeedLookup = mode.lookup;
        form->UnreadCounts.FMatchAtOnce = mode.countsAtOnce;
        form->pane_notifications->FMatchAtOnce = mode.notificationsAtOnce;
        TTimes t;
        double decision = 0;
        const std::function<void()> inner = form->EngineEvents.OnNotificationDecision;
        form->EngineEvents.OnNotificationDecision = [&] {
            const auto started = std::chrono::steady_clock::now();
            if (inner)
                inner();
            decision +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        };
        const auto &handler = form->kelpo1->OnFeedProcessed();
        for (int e = next; e < next + count; ++e) {
            decision = 0;
            const double cpuStarted = ThreadCpuMs();
            const auto started = std::chrono::steady_clock::now();
            handler(1, 2, "http://127.0.0.1:9/" + std::to_string(eventFeeds[static_cast<size_t>(e)]),
                    eventFeeds[static_cast<size_t>(e)],
                    "Feed number " + std::to_string(eventFeeds[static_cast<size_t>(e)]), kNewPerEvent,
                    kelpo::cUpdate, nullptr, 200, 0, kelpo::noErrors, "", events[static_cast<size_t>(e)]);
            QCoreApplication::processEvents(); // the repaint of what changed
            t.event.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                    .count());
            t.decision.push_back(decision);
            t.cpu.push_back(ThreadCpuMs() - cpuStarted);
        }
        next += count;
        form->EngineEvents.OnNotificationDecision = inner;
        form->UnreadCounts.FFeedLookup = form->UnreadCounts.FMatchAtOnce = true;
        form->pane_notifications->FMatchAtOnce = true;
        return t;
    }
};

Bench *bench = nullptr;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Report(benchmark::State &st, const Bench::TTimes &t, const char *name) {
    const double median = Median(t.event);
    const double max = *std::max_element(t.event.begin(), t.event.end());
    size_t over50 = 0;
    for (double ms : t.event)
        over50 += ms > 50 ? 1 : 0;
    st.counters["events"] = static_cast<double>(t.event.size());
    st.counters["median_ms"] = median;
    st.counters["max_ms"] = max;
    st.counters["decision_median_ms"] = Median(t.decision);
    st.counters["cpu_median_ms"] = Median(t.cpu);
    size_t cpuOver50 = 0;
    for (double ms : t.cpu)
        cpuOver50 += ms > 50 ? 1 : 0;
    std::printf("%s: %zu events, median %.2f ms, max %.2f ms, %zu over 50 ms per event; of it the "
                "notification decision: median %.2f ms; processor time of the user-interface thread: "
                "median %.2f ms, max %.2f ms, %zu over 50 ms\n",
                name, t.event.size(), median, max, over50, Median(t.decision), Median(t.cpu),
                *std::max_element(t.cpu.begin(), t.cpu.end()), cpuOver50);
    for (size_t e = 0; e < t.event.size(); ++e)
        if (t.event[e] > 50)
            std::printf("  event %zu: %.2f ms, of it the decision %.2f ms, processor %.2f ms\n", e + 1,
                        t.event[e], t.decision[e], t.cpu[e]);
    std::fflush(stdout);
}

void BM_ProcessedFeedEvents(benchmark::State &st) {
    Bench::TTimes t;
    for (auto _ : st)
        t = bench->replay(kEvents, {});
    Report(st, t, "counts and notifications matched at once");
}
BENCHMARK(BM_ProcessedFeedEvents)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PreviousForms(benchmark::State &st) {
    Bench::TTimes t;
    for (auto _ : st)
        t = bench->replay(kPreviousEvents, {true, false, false});
    Report(st, t, "baseline, the previous forms: a count per other node, a fetch per smart feed");
}
BENCHMARK(BM_PreviousForms)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CountPerNode(benchmark::State &st) {
    Bench::TTimes t;
    for (auto _ : st)
        t = bench->replay(kPerNodeEvents, {true, false, true});
    Report(st, t, "baseline, a count per other node, notifications matched at once");
}
BENCHMARK(BM_CountPerNode)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CountPerFilter(benchmark::State &st) {
    Bench::TTimes t;
    for (auto _ : st)
        t = bench->replay(kBaselineEvents, {false, false, true});
    Report(st, t, "baseline, every node counted by its filter, notifications matched at once");
}
BENCHMARK(BM_CountPerFilter)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    WebBrowserFix::PrepareBeforeApplication();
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
