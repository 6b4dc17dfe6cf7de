// OPML between disk and the store: an OPML list of 1,500 feeds in 40 folders imported from disk into a
// fresh database (the import thread's events handed to the host's thread, the feeds and the folder tree
// stored through the insert helper and the folder manager), and the same store exported again.
// Each iteration starts on a new database; making it is not timed.
#include "kelpo.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 40;
constexpr int kFeeds = 1500;
constexpr const char *kPassword = "bench-pw";

fs::path benchFolder() {
    const fs::path dir = fs::temp_directory_path() / ("nyrvo_opml_store_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

fs::path writeList(const fs::path &dir) {
    const fs::path path = dir / "list.opml";
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n"
                      "  <head><title>Benchmark</title></head>\n  <body>\n";
    int written = 0;
    for (int f = 0; f < kFolders; ++f) {
        const int inFolder = (kFeeds - written) / (kFolders - f);
        doc += "    <outline text=\"Folder " + std::to_string(f) + "\">\n";
        for (int i = 0; i < inFolder; ++i, ++written) {
            const std::string n = std::to_string(written);
            doc += "      <outline type=\"rss\" text=\"Feed " + n + " &amp; more\" xmlUrl=\"http://feeds" +
                   n + ".example/rss?id=" + n + "&amp;lang=en\" htmlUrl=\"http://feeds" + n +
                   ".example/\"/>\n";
        }
        doc += "    </outline>\n";
    }
    doc += "  </body>\n</opml>\n";
    std::ofstream(path, std::ios::binary) << doc;
    return path;
}

struct Store {
    kelpo::TLoopDispatcher loop;
    std::unique_ptr<kelpo::Tkelpo> engine;

    explicit Store(const fs::path &file) {
        fs::remove(file);
        engine = std::make_unique<kelpo::Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword(kPassword);
        std::string path, error;
        engine->CreateDatabase(file.string(), "sysdba", kPassword, path, error);
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
        engine->CreateTables(error);
    }

    // The list into the store; false when it did not end or stored the wrong numbers.
    bool import(const fs::path &list, std::string &error) {
        kelpo::TOPMLSubscriber subscriber(*engine);
        subscriber.Attach();
        engine->StartOPMLImport(list.string());
        if (!loop.runUntil([&] { return engine->OPMLImportsRunning() == 0; }, std::chrono::seconds(120))) {
            error = "import did not end";
            return false;
        }
        loop.processPending();
        if (!subscriber.LastError.empty()) {
            error = subscriber.LastError;
            return false;
        }
        if (subscriber.FeedsAdded != kFeeds || subscriber.FoldersAdded != kFolders) {
            error = "wrong number of feeds or folders";
            return false;
        }
        return true;
    }
};

void BM_ImportOPMLIntoStore(benchmark::State &state) {
    const fs::path dir = benchFolder();
    const fs::path list = writeList(dir);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>(dir / "import.fdb");
        state.ResumeTiming();
        std::string error;
        if (!store->import(list, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    fs::remove_all(dir);
    state.counters["feeds"] = kFeeds;
    state.counters["folders"] = kFolders;
}
BENCHMARK(BM_ImportOPMLIntoStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ExportOPMLFromStore(benchmark::State &state) {
    const fs::path dir = benchFolder();
    const fs::path list = writeList(dir);
    {
        Store store(dir / "export.fdb");
        std::string error;
        if (!store.import(list, error))
            state.SkipWithError(error.c_str());
        const bool reloadTree = state.range(0) != 0;
        for (auto _ : state) {
            // The program exports with its folder tree loaded; arg 1 times the tree's load as well.
            if (reloadTree)
                store.engine->FolderManagement->Loaded = false;
            if (!store.engine->ExportOPML((dir / "out.opml").string(), error)) {
                state.SkipWithError(error.c_str());
                break;
            }
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_ExportOPMLFromStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
