// OPML between disk and the store: an OPML list of feeds in folders (1,500 in 40, and 5,000 in 100)
// imported from disk into a fresh database (the import thread's events handed to the host's thread,
// the feeds and the folder tree stored through the insert helper and the folder manager), imported a
// second time into the store that holds it, and the store exported again. Each first import starts on
// a new database; making it is not timed. The baseline beside them: the same list read and walked
// without a store.
#include "kelpo.h"
#include "kelpo_ImportOPML.h"
#include "platform/firebird_session.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr const char *kPassword = "bench-pw";

fs::path benchFolder() {
    const fs::path dir = fs::temp_directory_path() / ("nyrvo_opml_store_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

fs::path writeList(const fs::path &dir, int feeds, int folders) {
    const fs::path path = dir / ("list" + std::to_string(feeds) + ".opml");
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n"
                      "  <head><title>Benchmark</title></head>\n  <body>\n";
    int written = 0;
    for (int f = 0; f < folders; ++f) {
        const int inFolder = (feeds - written) / (folders - f);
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
        open(file);
        // NYRVO_BENCH_ASYNC_WRITES=1: the file switched to asynchronous writes, as the program's second
        // start does; otherwise as created (forced writes).
        if (const char *async = std::getenv("NYRVO_BENCH_ASYNC_WRITES"); async && std::string(async) == "1") {
            engine.reset();
            platform::fb::Database db;
            db.setFileName(file.string());
            db.setUserName("sysdba");
            db.setAsyncWrites(true);
            db.open();
            db.close();
            open(file);
        }
    }

    void open(const fs::path &file) {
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
    bool import(const fs::path &list, int feeds, int folders, std::string &error) {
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
        if (subscriber.FeedsAdded + subscriber.FeedsKnown != feeds ||
            (subscriber.FeedsAdded > 0 && subscriber.FoldersAdded != folders)) {
            error = "wrong number of feeds or folders";
            return false;
        }
        return true;
    }
};

void BM_ImportOPMLIntoStore(benchmark::State &state) {
    const int feeds = static_cast<int>(state.range(0)), folders = static_cast<int>(state.range(1));
    const fs::path dir = benchFolder();
    const fs::path list = writeList(dir, feeds, folders);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>(dir / "import.fdb");
        state.ResumeTiming();
        std::string error;
        if (!store->import(list, feeds, folders, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    fs::remove_all(dir);
    state.counters["feeds"] = feeds;
    state.counters["folders"] = folders;
}
BENCHMARK(BM_ImportOPMLIntoStore)
    ->Args({1500, 40})
    ->Args({5000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same list once more into the store that holds it: every feed known, every folder found again.
void BM_ReimportOPMLIntoStore(benchmark::State &state) {
    const int feeds = static_cast<int>(state.range(0)), folders = static_cast<int>(state.range(1));
    const fs::path dir = benchFolder();
    const fs::path list = writeList(dir, feeds, folders);
    {
        Store store(dir / "reimport.fdb");
        std::string error;
        if (!store.import(list, feeds, folders, error))
            state.SkipWithError(error.c_str());
        for (auto _ : state) {
            // As the program does: the folder tree is loaded afresh before a list is imported.
            store.engine->FolderManagement->Loaded = false;
            if (!store.import(list, feeds, folders, error)) {
                state.SkipWithError(error.c_str());
                break;
            }
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_ReimportOPMLIntoStore)
    ->Args({1500, 40})
    ->Args({5000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The baseline: the list read from disk and walked with every event handed over, nothing stored.
void BM_ReadOPMLWithoutStore(benchmark::State &state) {
    const int feeds = static_cast<int>(state.range(0)), folders = static_cast<int>(state.range(1));
    const fs::path dir = benchFolder();
    const fs::path list = writeList(dir, feeds, folders);
    kelpo::TLoopDispatcher loop;
    for (auto _ : state) {
        kelpo::TOPMLImportSettings settings;
        settings.dispatcher = &loop;
        kelpo::TkelpoImportOMPL import(list.string(), settings);
        int64_t read = 0;
        import.OnOPMLReadNode = [&](int32_t, const std::string &, const std::string &, const std::string &,
                                    int32_t) {
            return ++read > 0;
    };
    import.Start();
    if (!loop.runUntil([&] { return import.Finished(); }, std::chrono::seconds(60)) || read != feeds)
        state.SkipWithError("the walk did not end or missed feeds");
}
fs::remove_all(dir);
} // namespace
BENCHMARK(BM_ReadOPMLWithoutStore)
    ->Args({1500, 40})
    ->Args({5000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ExportOPMLFromStore(benchmark::State &state) {
    const int feeds = static_cast<int>(state.range(1)), folders = static_cast<int>(state.range(2));
    const fs::path dir = benchFolder();
    const fs::path list = writeList(dir, feeds, folders);
    {
        Store store(dir / "export.fdb");
        std::string error;
        if (!store.import(list, feeds, folders, error))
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
BENCHMARK(BM_ExportOPMLFromStore)
    ->Args({0, 1500, 40})
    ->Args({1, 1500, 40})
    ->Args({0, 5000, 100})
    ->Args({1, 5000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
