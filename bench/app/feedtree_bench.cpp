// The build of the feed tree on the seeded archive (300,000 articles): 1,000 one-feed smart feeds in
// 60 folders and 200 other smart feeds, with the cached counts of the last exit (icons off, the
// default). Beside it, from the same run: the build with Ctrl held (no cached value read or written)
// and the cost the per-variable calls would add (a read and a write-back, each in its own
// transaction, for every node).
#include <benchmark/benchmark.h>

#include <QApplication>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../seeded_archive.h"
#include "kelpo.h"
#include "main/feedtree.h"
#include "qtdispatcher.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 60;
constexpr int kOtherSmartFeeds = 200;

class NoHost : public TFeedTreeHost {
public:
    void update_unreadcount(TFeedTreeNode *, int32_t, int32_t, bool, bool, bool, bool) override {
        ++recounts;
    }
    void paint_unreadcount(int32_t) override {}
    void fillview(kelpo::TFilter *, int, const kelpo::TDynIntArray &) override {}
    void initnewsbar(kelpo::TFilter *) override {}
    void Feed1Click() override {}
    void popup_createnew(const QPoint &) override {}
    bool show_unread() override { return false; }
    QLabel *label_name() override { return nullptr; }
    QLabel *label_unreadcount() override { return nullptr; }
    QLineEdit *edtSearchText() override { return nullptr; }
    std::string getdatadirectory() override { return "/tmp/"; }
    int recounts = 0;
};

kelpo::TFilter *Condition(const std::string &field, uint8_t op, uint8_t dataType,
                          std::vector<std::string> values) {
    auto *c = new kelpo::TFilter(nullptr, false, true);
    c->Field = field;
    c->Operator = op;
    c->DataType = dataType;
    for (auto &v : values)
        c->AddValue(v);
    return c;
}

struct Bench {
    fs::path dir = fs::temp_directory_path() / "nyrvo-feedtree-bench";
    TQtDispatcher loop;
    std::unique_ptr<kelpo::Tkelpo> engine;
    NoHost host;
    TFeedTreeState state;
    std::unique_ptr<TFeedTree> tree;
    std::vector<kelpo::Tkelpo::TCustomVariableWrite> cached;

    Bench() {
        const std::string seeded = EnsureSeededArchive();
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "rssengine.fdb";
        fs::copy_file(seeded, file); // the tree's folders go into a copy, never into the shared file
        engine = std::make_unique<kelpo::Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword("bench");
        std::string path, error;
        engine->CreateDatabase(file.string(), "sysdba", "bench", path, error);
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
        engine->CreateTables(error);
        engine->FolderManagement->LoadTree();
        kelpo::TFolder *root = engine->FolderManagement->RootFolder();
        std::vector<kelpo::TFolder *> folders;
        for (int i = 0; i < kFolders; ++i) {
            // Ten top-level folders with five sub-folders each.
            kelpo::TFolder *parent = i < 10 ? root : folders[static_cast<size_t>(i % 10)];
            kelpo::TFolder *f = engine->FolderManagement->NewFolder("Folder " + std::to_string(i + 1));
            parent->AddSubFolder(f);
            folders.push_back(f);
        }
        for (int feed = 1; feed <= kFeeds; ++feed) {
            kelpo::TFilter *f = engine->NewFilter();
            f->Field = "Feed number " + std::to_string(feed);
            f->Children.Add(
                Condition("articles.feed_id", kelpo::cFoEqual, kelpo::cFdInteger, {std::to_string(feed)}));
            folders[static_cast<size_t>(feed % kFolders)]->AddFilter(f);
        }
        for (int i = 0; i < kOtherSmartFeeds; ++i) {
            kelpo::TFilter *f = engine->NewFilter();
            f->Field = "Smart feed " + std::to_string(i + 1);
            if (i % 2 == 0)
                f->Children.Add(Condition("articles.flag", kelpo::cFoEqual, kelpo::cFdInteger, {"1"}));
            else
                f->Children.Add(
                    Condition("articles.title", kelpo::cFoContains, kelpo::cFdText, {kWords[i % 16]}));
            (i % 4 == 0 ? root : folders[static_cast<size_t>(i % kFolders)])->AddFilter(f);
        }
        engine->FolderManagement->SaveTree();
        // The counts an exit stores.
        cached.push_back({"allnews", "unreadcount", 0, "54321"});
        for (kelpo::TFolder *f : folders) {
            cached.push_back({"folder", "unreadcount", f->Id, std::to_string(f->Id % 97 + 1)});
            cached.push_back({"folder", "expanded", f->Id, f == folders[0] ? "1" : "0"});
        }
        std::function<void(kelpo::TFolder *)> walk = [&](kelpo::TFolder *folder) {
            for (kelpo::TFilter *f : folder->Filters)
                cached.push_back({"filter", "unreadcount", f->Id, std::to_string(f->Id % 50 + 1)});
            for (int i = 0; i < folder->SubFolders.Count(); ++i)
                walk(folder->SubFolders[i]);
        };
        walk(root);
        tree = std::make_unique<TFeedTree>(*engine, nullptr, state, host);
        tree->KeyboardModifiers = [] { return Qt::KeyboardModifiers(); };
        tree->resize(260, 700);
    }
    ~Bench() {
        tree.reset();
        engine->StopWorkerThreads(true);
        engine.reset();
        fs::remove_all(dir);
    }
    void storeCounts() { engine->setCustomVariables(cached); }
};

Bench *bench = nullptr;

// The build as the user-interface thread sees it: the counts of folders and smart feeds are marked
// used ("-1") off that thread, after the build.
void BM_BuildWithCachedCounts(benchmark::State &st) {
    for (auto _ : st) {
        st.PauseTiming();
        bench->tree->WaitForCountWriteBack();
        bench->storeCounts();
        st.ResumeTiming();
        const bool usable = bench->tree->update_feedtree(false);
        if (!usable)
            st.SkipWithError("a cached count was not usable");
    }
    bench->tree->WaitForCountWriteBack();
    st.counters["nodes"] = static_cast<double>(bench->cached.size());
}
BENCHMARK(BM_BuildWithCachedCounts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BuildCtrlHeld(benchmark::State &st) {
    bench->tree->KeyboardModifiers = [] { return Qt::KeyboardModifiers(Qt::ControlModifier); };
    for (auto _ : st)
        bench->tree->update_feedtree(false);
    bench->tree->KeyboardModifiers = [] { return Qt::KeyboardModifiers(); };
}
BENCHMARK(BM_BuildCtrlHeld)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The parts of the cached counts' cost: the two reads, and the write-back of every count as "-1" (which
// the build did on the user-interface thread before: the baseline of the build is the sum of the two).
void BM_ReadCachedCounts(benchmark::State &st) {
    std::unordered_map<int32_t, std::string> values;
    for (auto _ : st) {
        bench->engine->getCustomVariables("folder", "unreadcount", 0, values);
        bench->engine->getCustomVariables("filter", "unreadcount", 0, values);
    }
}
BENCHMARK(BM_ReadCachedCounts)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_WriteBackCounts(benchmark::State &st) {
    for (auto _ : st) {
        st.PauseTiming();
        bench->tree->WaitForCountWriteBack();
        bench->storeCounts();
        st.ResumeTiming();
        for (const char *type : {"allnews", "folder", "filter"})
            bench->engine->setCustomVariableForAll(type, "unreadcount", "-1");
    }
}
BENCHMARK(BM_WriteBackCounts)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Baseline: the counts read and written back one variable at a time, each in its own transaction.
void BM_CountsOneVariableAtATime(benchmark::State &st) {
    for (auto _ : st) {
        std::string value;
        for (const auto &w : bench->cached) {
            if (w.Name != "unreadcount")
                continue;
            bench->engine->getCustomVariable(w.Type, w.Name, w.ItemId, "-1", 0, value);
            bench->engine->setCustomVariable(w.Type, w.Name, w.ItemId, "-1");
        }
    }
}
BENCHMARK(BM_CountsOneVariableAtATime)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
