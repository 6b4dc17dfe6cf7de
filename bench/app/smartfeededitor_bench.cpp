// Starting to edit a Value cell of the smart-feed editor's condition tree until its control is
// shown and painted, on a database of 1,000 feeds and 20,000 tags: the tag check list, the feed
// check list and the feed drop-down, beside a plain text field (the baseline, which reads nothing).
// Each start reads the feeds or the tags from the database again, as the editor does, on a worker:
// "shown" stops at the painted control, "filled" when its items have arrived and are painted too;
// max_stall_ms is the longest the event loop went without turning meanwhile.
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "kelpo.h"
#include "main/propertyeditlink.h"
#include "main/smartfeededitor.h"

using namespace kelpo;
namespace fs = std::filesystem;

namespace {

// Times how long a condition row's Value cell takes to open its editor. main builds one Fixture,
// which creates and fills a database and puts a QTreeView with the program's own delegate over a
// small condition tree. The cell benchmarks reach it through gFixture and hand one of its four
// cells to Open, which opens, times and closes the editor. The last two benchmarks bypass the
// window and read the tags straight through the engine. The fixture must exist before the
// benchmarks run and be gone before the QApplication, because it owns widgets.
constexpr int kFeeds = 1000;
constexpr int kTags = 20000;

struct Fixture {
    fs::path folder;
    TLoopDispatcher loop;
    std::unique_ptr<Tkelpo> engine;
    TSmartFeedEditorState state;
    std::unique_ptr<TSmartFeedEditor> editor;
    TConditionTreeModel model;
    std::unique_ptr<QWidget> window;
    QTreeView *view = nullptr;
    // Plain indexes, which Qt does not adjust when rows move, so the tree has to stay as the
    // constructor left it while the benchmarks run.
    QModelIndex text, tags, feeds, feed;

    Fixture() {
        folder = fs::temp_directory_path() / ("nyrvo-smartfeededitor-bench-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        engine = std::make_unique<Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword("bench");
        std::string path, error;
        engine->CreateDatabase((folder / "rssengine.fdb").string(), "sysdba", "bench", path, error);
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
        engine->CreateTables(error);
        Seed();

        editor = std::make_unique<TSmartFeedEditor>(state, engine.get());
        editor->initfiltergenerator();
        window = std::make_unique<QWidget>();
        window->resize(520, 400);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new QTreeView(window.get());
        layout->addWidget(view);
        view->setModel(&model);
        view->setItemDelegate(new TPropertyEditLink(window.get(), engine.get(), state, view));
        view->header()->hide();
        const int widths[] = {160, 130, 156, 20, 20, 20};
        for (int i = 0; i < 6; ++i)
            view->setColumnWidth(i, widths[i]);

        TConditionRowData group;
        group.Kind = cRowGroup;
        group.OperatorCaption = "or";
        const QModelIndex top = model.AddRow(QModelIndex(), group);
        text = AddRow(top, 1, {{"release", -1}});
        tags = AddRow(top, 19, {{"tag", 5}});
        feeds = AddRow(top, 17, {{"feed", 3}});
        feed = AddRow(top, 16, {{"feed", 3}});
        // The four cells lie under the group row; were it collapsed, they would have no visible
        // place for Open to start an edit in.
        view->expandAll();
        window->show();
        QApplication::processEvents();
    }
    ~Fixture() {
        // The window goes first: its view's delegate was given the engine pointer and a reference
        // to state, and the editor was given the engine too, so the engine is the last of the
        // three to go.
        window.reset();
        editor.reset();
        engine.reset();
        fs::remove_all(folder);
    }

    // Builds the row from the editor's definition with that number and returns the index in the
    // Value column, not the row's first cell, because that is the cell Open edits.
    QModelIndex AddRow(const QModelIndex &top, int definition, std::vector<valuepairs> values) {
        const tfiltercondition *d = editor->Definition(definition);
        TConditionRowData row;
        row.FieldCaption = smartfeed::KindCaption(d->Kind);
        row.OperatorCaption = d->Caption;
        row.DefinitionId = d->Id;
        row.Values = std::move(values);
        return model.AddRow(top, row).siblingAtColumn(TConditionTreeModel::colValue);
    }

    void Seed() {
        TTranWrapper tr(engine->GetMainConnection());
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().setText("insert into feeds(title,link) values(?,?)");
        q.prepare();
        for (int i = 0; i < kFeeds; ++i) {
            // 7919 shares no factor with 1,000, so the product modulo kFeeds visits each number
            // once, out of order: i = 1 gives 919, i = 2 gives 838. The titles are therefore
            // unique but not inserted in sorted order, which leaves real work to a sort. The tags
            // below use the same step over 20,000.
            q.setParamString(0, "Feed " + std::to_string((i * 7919) % kFeeds) + " news");
            q.setParamString(1, "http://127.0.0.1/feed/" + std::to_string(i));
            q.execute();
        }
        q.close();
        q.sql().setText("insert into keywords(value_,isuserdefined) values(?,?)");
        q.prepare();
        for (int i = 0; i < kTags; ++i) {
            q.setParamString(0, "tag " + std::to_string((i * 7919) % kTags));
            // Every tenth tag is marked user-defined, 2,000 of the 20,000.
            q.setParamInt(1, i % 10 == 0 ? 1 : 0);
            q.execute();
        }
        q.close();
        tr.commit();
    }

    // Check lists report their own state. Other controls are judged by a "loading" property; where
    // it was never set, property() gives an invalid QVariant that reads as false, so a plain text
    // field counts as filled at once.
    static bool Filled(QWidget *control) {
        if (auto *list = qobject_cast<TConditionCheckList *>(control))
            return list->Loaded();
        return !control->property("loading").toBool();
    }

    // One start of an edit until the control is shown and painted (filled: with its items); the
    // rest of the fill (shown) and the close are not timed.
    void Open(benchmark::State &state, const QModelIndex &cell, bool filled = false) {
        // In milliseconds, and kept over all iterations of this call, so the counter is the single
        // worst gap and not an average.
        double stall = 0;
        for (auto _ : state) {
            view->setCurrentIndex(cell);
            view->edit(cell);
            // indexWidget also returns an editor opened by edit(), and null if none was opened;
            // the null case is carried down to the check before the close.
            QWidget *control = view->indexWidget(cell);
            QApplication::processEvents();
            // The shown variants stop the clock here, yet still wait for the items below, so that
            // an unfinished fill does not run on into the next iteration.
            if (!filled)
                state.PauseTiming();
            if (control) {
                // A 1 ms timer: the gaps between its turns are the user interface's stalls.
                QElapsedTimer gap;
                gap.start();
                QTimer tick;
                tick.setInterval(1);
                QObject::connect(&tick, &QTimer::timeout, [&] {
                    stall = std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
                    gap.restart();
                });
                tick.start();
                while (!Filled(control))
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
                // Paints at once instead of queueing an update, so that the filled time includes
                // drawing the items.
                control->repaint();
            }
            if (filled)
                state.PauseTiming();
            if (!control || !control->isVisible()) {
                // Marking the run as failed does not leave a range-for loop, so the break is
                // needed as well.
                state.SkipWithError("no control was shown");
                break;
            }
            // Escape closes the editor through its normal route without committing a value, so
            // each iteration starts from the same row.
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(control, &escape);
            QApplication::processEvents();
            // processEvents leaves deferred deletions pending when called outside a running event
            // loop. Without this call, closed editors would pile up from one iteration to the
            // next.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            state.ResumeTiming();
        }
        state.counters["max_stall_ms"] = stall;
    }
};

// Benchmark functions take only a State, so the fixture reaches them through this pointer; it is
// set only while main runs them.
Fixture *gFixture = nullptr;

void BM_TextField_Baseline(benchmark::State &state) {
    gFixture->Open(state, gFixture->text);
}
void BM_TagCheckList_20000_Shown(benchmark::State &state) {
    gFixture->Open(state, gFixture->tags);
}
void BM_TagCheckList_20000_Filled(benchmark::State &state) {
    gFixture->Open(state, gFixture->tags, true);
}
void BM_FeedCheckList_1000_Shown(benchmark::State &state) {
    gFixture->Open(state, gFixture->feeds);
}
void BM_FeedCheckList_1000_Filled(benchmark::State &state) {
    gFixture->Open(state, gFixture->feeds, true);
}
void BM_FeedDropDown_1000_Shown(benchmark::State &state) {
    gFixture->Open(state, gFixture->feed);
}
void BM_FeedDropDown_1000_Filled(benchmark::State &state) {
    gFixture->Open(state, gFixture->feed, true);
}
// The two reads of every tag: sorted by the database (GetKeywords) and sorted here.
void BM_ReadTags_DatabaseSort(benchmark::State &state) {
    for (auto _ : state) {
        auto keywords = gFixture->engine->GetKeywords(2);
        benchmark::DoNotOptimize(keywords->Count());
    }
}
void BM_ReadTags_SortedHere(benchmark::State &state) {
    for (auto _ : state) {
        // Built anew in each iteration, so that every pass reads the database instead of a list
        // already in memory.
        kelpo::TArticleKeyWords keywords(gFixture->engine->GetMainConnection(), -1);
        keywords.LoadAllSortedHere(2);
        benchmark::DoNotOptimize(keywords.Count());
    }
}

BENCHMARK(BM_TextField_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagCheckList_20000_Shown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagCheckList_20000_Filled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedCheckList_1000_Shown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedCheckList_1000_Filled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedDropDown_1000_Shown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedDropDown_1000_Filled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTags_DatabaseSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTags_SortedHere)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform is chosen when the QApplication is built, so the variable has to be set before
    // it.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    {
        Fixture fixture;
        gFixture = &fixture;
        benchmark::RunSpecifiedBenchmarks();
        gFixture = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
