// The headline list on the archive of 300,000 articles over 1,000 feeds that the filter-results
// benchmark seeds and publishes at /tmp/nyrvo-bench-300k.fdb (when the file is missing, that
// benchmark is run once, next to this one, to make it): a fill of the 1,000 newest unread headlines
// by date, by tag and by source to the painted list (the list's own 50 ms pause included), beside
// the engine's fetch and grouping alone; then scrolling a list of 10,000 headlines a page per
// frame, beside the same view over a plain model of fixed texts; and duplicate discovery over the
// date-grouped list of 1,000 (the message loop once per row), each time on a fresh fill.
#include <QAbstractTableModel>
#include <QApplication>
#include <QScrollBar>
#include <QTreeView>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelpo.h"
#include "main/headlines.h"

namespace fs = std::filesystem;
using namespace kelpo;

namespace {

const char *const kSharedArchive = "/tmp/nyrvo-bench-300k.fdb";
constexpr const char *kPassword = "bench";

struct NullHost : THeadlinesHost {
    void openarticle(const QModelIndex &) override {}
    bool FullLayoutChecked() override { return false; }
    void RenderFullLayoutPage(TFilter *) override {}
    void WB_LoadHTML(const std::string &) override {}
    void tree_itemsColumnDblClick(int) override {}
    void Delete1Click() override {}
    void tree_itemsGetPopupMenu(const QModelIndex &, const QPoint &) override {}
    QWidget *CreateHeadlineEditor(QWidget *, const QModelIndex &) override { return nullptr; }
    void discoverduplicates(int32_t) override {}
    void init_attention_rating() override {}
    double attention_calculate_rating(const std::string &, int32_t, std::string &) override { return 0; }
    void AnimateTrayIcon(int) override {}
    void changerecentstatus() override {}
    bool FeedTreeEditing() override { return false; }
    THeadlineNodeKind FocusedFeedNodeKind() override { return THeadlineNodeKind::SmartFeed; }
    int32_t filterisfeed2(TFilter *) override { return -1; }
    void GetAllFeedIdsFromFilter(TFilter *, TDynIntArray &) override {}
    void SetStatusText(int, const QString &) override {}
    void RepaintStatusBar() override {}
    void SetRefreshImageVisible(bool) override {}
};

std::string gDir;
TLoopDispatcher gLoop;
std::unique_ptr<Tkelpo> gEngine;
std::unique_ptr<TFilter> gUnread;

// The shared archive, made by its own benchmark when it is missing.
void EnsureArchive() {
    std::error_code ec;
    if (fs::exists(kSharedArchive, ec))
        return;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path seeder = self.parent_path() / "kelpo_ArticlesByFilter_bench";
    std::fprintf(stderr, "seeding the archive through %s\n", seeder.c_str());
    const std::string command = "'" + seeder.string() + "' --benchmark_filter=NONE >/dev/null";
    if (std::system(command.c_str()) != 0 || !fs::exists(kSharedArchive, ec))
        throw std::runtime_error("no archive at " + std::string(kSharedArchive));
}

void OpenEngine() {
    EnsureArchive();
    std::string templ = (fs::temp_directory_path() / "nyrvo-headlines-bench-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp");
    gDir = templ;
    const std::string file = gDir + "/rssengine.fdb";
    fs::copy_file(kSharedArchive, file);
    gEngine = std::make_unique<Tkelpo>(&gLoop);
    gEngine->SetDbLoginname("sysdba");
    gEngine->SetDbPassword(kPassword);
    std::string path, error;
    gEngine->CreateDatabase(file, "sysdba", kPassword, path, error);
    if (!error.empty())
        throw std::runtime_error(error);
    gEngine->SetConnected(true);
    gEngine->CreateTables(error);
    gUnread = std::make_unique<TFilter>(nullptr, false, true);
    gUnread->Field = "All unread";
    auto *c = new TFilter(nullptr, false, true);
    c->Field = "articles.readstatus";
    c->Operator = cFoEqual;
    c->DataType = cFdInteger;
    c->AddValue("0");
    gUnread->Children.Add(c);
}

struct List {
    NullHost host;
    THeadlinesState state;
    THeadlines list{*gEngine, nullptr, nullptr, state, host};
    List() {
        list.resize(900, 600);
        list.show();
        QApplication::processEvents();
    }
};

// The engine alone: fetch and group, each complete group counted.
void BM_EngineFetch(benchmark::State &state) {
    const auto mode = static_cast<uint8_t>(state.range(0));
    int rows = 0;
    for (auto _ : state) {
        std::shared_ptr<TArticlesByFilter> list;
        gEngine->GetArticlesByFilter(
            list, gUnread.get(), true, 4590, mode,
            [](int32_t, TFilteredArticleProperty *, uint8_t, uint8_t, const TArticleGroupList &,
               const std::string *, bool) { return true; },
            -1.0, 1000, 0, mode <= cFgCreated ? "articles.created desc" : "");
        rows = list->Count();
    }
    state.counters["rows"] = rows;
}

// fillview to the painted list.
void BM_Fill(benchmark::State &state) {
    List l;
    QAction *items[] = {nullptr, l.list.grp_nogroup, l.list.grp_date, l.list.grp_tag, l.list.grp_source};
    items[state.range(0)]->setChecked(true);
    int rows = 0, groups = 0;
    for (auto _ : state) {
        l.list.fillview(gUnread.get(), true, {});
        l.list.tree_items->viewport()->repaint();
        rows = l.state.FArticleList ? l.state.FArticleList->Count() : 0;
        groups = l.list.Model->rowCount();
    }
    state.counters["rows"] = rows;
    state.counters["root_rows"] = groups;
}

// Discovery on the real rows; the fill before each run is not timed.
void BM_DiscoverDuplicates(benchmark::State &state) {
    List l;
    l.list.grp_date->setChecked(true);
    TAttention attention(gEngine.get());
    int rows = 0;
    int before = 0;
    for (auto _ : state) {
        state.PauseTiming();
        l.list.fillview(gUnread.get(), true, {});
        before = 0;
        l.list.Model->Walk([&before](THeadlineNode *) { return ++before > 0; });
        state.ResumeTiming();
        attention.action_discoverrelatedExecute(*l.list.Model);
        rows = 0;
        for (int i = 0; i < l.list.Model->rowCount(); ++i)
            rows += l.list.Model->rowCount(l.list.Model->index(i, 0));
    }
    state.counters["rows_walked"] = before;
    state.counters["rows_left_in_groups"] = rows;
}

// A page further down per frame, painted.
void ScrollFrames(benchmark::State &state, QTreeView &view) {
    QScrollBar *bar = view.verticalScrollBar();
    for (auto _ : state) {
        int next = bar->value() + bar->pageStep();
        if (next >= bar->maximum())
            next = 0;
        bar->setValue(next);
        view.viewport()->repaint();
    }
}

void BM_ScrollHeadlines(benchmark::State &state) {
    List l;
    l.state.FViewCount = 10000;
    l.list.grp_nogroup->setChecked(true);
    l.list.fillview(gUnread.get(), true, {});
    QApplication::processEvents();
    state.counters["rows"] = l.list.Model->rowCount();
    ScrollFrames(state, *l.list.tree_items);
}

// Baseline: the same view size over 10,000 rows of fixed texts and the stock delegate.
class PlainModel : public QAbstractTableModel {
public:
    int rowCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : 10000;
    }
    int columnCount(const QModelIndex & = QModelIndex()) const override { return 5; }
    QVariant data(const QModelIndex &index, int role) const override {
        if (role != Qt::DisplayRole)
            return QVariant();
        static const QString texts[] = {" ", "Headline about a topic of the day", " ", "12:34 12/26/26", " "};
        return texts[index.column()];
    }
};

void BM_ScrollPlainView(benchmark::State &state) {
    PlainModel model;
    QTreeView view;
    view.setModel(&model);
    view.setUniformRowHeights(true);
    view.setRootIsDecorated(false);
    view.resize(900, 600);
    view.show();
    QApplication::processEvents();
    ScrollFrames(state, view);
}

BENCHMARK(BM_EngineFetch)
    ->Arg(cFgCreated)
    ->Arg(cFgKeyword)
    ->Arg(cFgFeed)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
// 1 none, 2 date, 3 tag, 4 source.
BENCHMARK(BM_Fill)->Arg(2)->Arg(3)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DiscoverDuplicates)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScrollPlainView)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScrollHeadlines)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    OpenEngine();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gUnread.reset();
    gEngine.reset();
    std::error_code ec;
    fs::remove_all(gDir, ec);
    return 0;
}
