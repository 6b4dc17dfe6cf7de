// Loading the folder tree: 1,500 filters in 30 folders (1,300 that stand for a feed, one condition each,
// and 200 smart feeds of three conditions, two of them in an OR group), stored once through the folder
// manager. The baseline beside it: the same filters loaded one by one through the filter workshop, a
// statement for each node's children and one for each condition's values.
//
// Deleting the 1,500 filters one by one, each in its own transaction as the feed tree does, from a
// tree stored afresh for each run (not timed); the baseline beside it: the same on a store without
// the index on the filter values' node, as stores were before it.
#include "kelpo.h"
#include "kelpo_Folders.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kelpo;

namespace {

constexpr int kFolders = 30;
constexpr int kFeedFilters = 1300;
constexpr int kSmartFeeds = 200;
constexpr const char *kPassword = "bench-pw";

TFilter *Condition(TFilterWorkShop *workshop, const std::string &field, uint8_t op, uint8_t type,
                   const std::string &value) {
    auto *c = new TFilter(workshop, false, true);
    c->Field = field;
    c->Operator = op;
    c->DataType = type;
    c->AddValue(value);
    return c;
}

struct Tree {
    fs::path dir;
    TLoopDispatcher loop;
    std::unique_ptr<Tkelpo> engine;
    std::vector<int32_t> filterIds;

    explicit Tree(bool valueIndex = true) {
        static int stores = 0;
        dir = fs::temp_directory_path() /
              ("nyrvo_folders_bench_" + std::to_string(::getpid()) + "_" + std::to_string(stores++));
        fs::create_directories(dir);
        engine = std::make_unique<Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword(kPassword);
        std::string path, error;
        engine->CreateDatabase((dir / "folders.fdb").string(), "sysdba", kPassword, path, error);
        if (!error.empty())
            throw std::runtime_error(error);
        // Asynchronous writes, as the program runs: a forced write per commit would time the disk.
        for (TDbConnWrapper *connection :
             {engine->GetMainConnection(), engine->GetReaderConnection(), engine->GetWorkersConnection()})
            connection->setAsyncWrites(true);
        engine->SetConnected(true);
        engine->CreateTables(error);
        if (!valueIndex) {
            TTranWrapper tr(engine->GetMainConnection());
            tr.start();
            TQueryWrapper q(&tr);
            q.sql().add("drop index IDX_SQLFilterValues_node_id");
            q.execute();
            tr.commit();
        }

        TFolderManagement &folders = *engine->FolderManagement;
        folders.LoadTree();
        TFilterWorkShop *workshop = folders.Workshop;
        int made = 0;
        for (int f = 0; f < kFolders; ++f) {
            TFolder *folder = folders.NewFolder("Folder " + std::to_string(f));
            folders.RootFolder()->AddSubFolder(folder);
            for (int i = 0; i < (kFeedFilters + kSmartFeeds) / kFolders; ++i, ++made) {
                auto *top = new TFilter(workshop, false, true);
                top->Field = "Filter " + std::to_string(made);
                if (made % 7 == 0 && made / 7 < kSmartFeeds) {
                    auto *group = new TFilter(workshop, false, true);
                    group->Operator = cFoOr;
                    group->Children.Add(Condition(workshop, "articles.title", cFoContains, cFdText,
                                                  "word" + std::to_string(i)));
                    group->Children.Add(
                        Condition(workshop, "articles.creator", cFoEqual, cFdText, "someone"));
                    top->Children.Add(group);
                    top->Children.Add(Condition(workshop, "articles.readstatus", cFoEqual, cFdInteger, "0"));
                } else {
                    top->Children.Add(Condition(workshop, "articles.feed_id", cFoEqual, cFdInteger,
                                                std::to_string(made + 1)));
                }
                folder->AddFilter(top);
            }
        }
        folders.SaveTree();
        folders.LoadTree();
        for (int i = 0; i < folders.RootFolder()->SubFolders.Count(); ++i)
            for (TFilter *filter : folders.RootFolder()->SubFolders[i]->Filters)
                filterIds.push_back(filter->Id);
    }
    ~Tree() {
        engine.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Tree &SharedTree() {
    static Tree tree;
    return tree;
}

void BM_LoadTree(benchmark::State &state) {
    Tree &tree = SharedTree();
    int filters = 0;
    for (auto _ : state) {
        tree.engine->FolderManagement->LoadTree();
        filters = 0;
        TFolder *root = tree.engine->FolderManagement->RootFolder();
        for (int i = 0; i < root->SubFolders.Count(); ++i)
            filters += static_cast<int>(root->SubFolders[i]->Filters.size());
    }
    if (filters != kFeedFilters + kSmartFeeds)
        state.SkipWithError("wrong number of filters");
    state.counters["filters"] = filters;
}
// At least two seconds of loads: the first one reads the pages from disk.
BENCHMARK(BM_LoadTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The baseline: each filter by itself, as the tree was loaded before.
void BM_LoadFiltersOneByOne(benchmark::State &state) {
    Tree &tree = SharedTree();
    TFilterWorkShop *workshop = tree.engine->FolderManagement->Workshop;
    for (auto _ : state) {
        for (int32_t id : tree.filterIds) {
            std::unique_ptr<TFilter> filter(workshop->LoadFilter(id));
            benchmark::DoNotOptimize(filter.get());
        }
    }
    state.counters["filters"] = static_cast<double>(tree.filterIds.size());
}
BENCHMARK(BM_LoadFiltersOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 1: the store as made now; arg 0: without the index on SQLFilterValues(node_id).
void BM_DeleteFilters(benchmark::State &state) {
    const bool valueIndex = state.range(0) != 0;
    int deleted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<Tree>(valueIndex);
        TFolder *root = tree->engine->FolderManagement->RootFolder();
        state.ResumeTiming();
        deleted = 0;
        for (int i = 0; i < root->SubFolders.Count(); ++i) {
            TFolder *folder = root->SubFolders[i];
            while (!folder->Filters.empty()) {
                TFilter *filter = folder->Filters.back();
                folder->DeleteFilter(filter);
                ++deleted;
            }
        }
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    if (deleted != kFeedFilters + kSmartFeeds)
        state.SkipWithError("wrong number of filters");
    state.counters["filters"] = deleted;
}
BENCHMARK(BM_DeleteFilters)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
