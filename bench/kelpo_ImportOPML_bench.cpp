// Time to read an OPML list of 1,500 feeds in 40 folders from disk and walk it, every event handed
// over to the host's thread and counted there. Storing the subscriptions in the database is not part
// of this figure: that belongs to the engine, which does not receive these events yet.
#include "kelpo_ImportOPML.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

constexpr int kFolders = 40;
constexpr int kFeeds = 1500;

// The process id in the name keeps two runs at the same time from overwriting each other's list.
// Both benchmarks here use the same path, one after the other, and each removes the file when
// done.
std::filesystem::path writeList() {
    const auto path =
        std::filesystem::temp_directory_path() / ("nyrvo_opml_bench_" + std::to_string(::getpid()) + ".opml");
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n"
                      "  <head><title>Benchmark</title></head>\n  <body>\n";
    int written = 0;
    for (int f = 0; f < kFolders; ++f) {
        // Shares what is left among the folders still to come, so rounding never loses a feed. The
        // first folder gets 1500 / 40 = 37, later ones 37 or 38, and the last is divided by 1 and
        // takes all the rest.
        const int inFolder = (kFeeds - written) / (kFolders - f);
        doc += "    <outline text=\"Folder " + std::to_string(f) + "\" title=\"Folder " + std::to_string(f) +
               "\">\n";
        for (int i = 0; i < inFolder; ++i, ++written) {
            const std::string n = std::to_string(written);
            // The escaped ampersands in the title and the address give the parser entities to
            // decode in every feed.
            doc += "      <outline type=\"rss\" text=\"Feed " + n + " &amp; more\" title=\"Feed " + n +
                   "\" xmlUrl=\"http://feeds" + n + ".example/rss?id=" + n +
                   "&amp;lang=en\" htmlUrl=\"http://feeds" + n + ".example/\"/>\n";
        }
        doc += "    </outline>\n";
    }
    doc += "  </body>\n</opml>\n";
    // The stream is a temporary that closes at the end of this statement, so the whole list is
    // written out before the path is returned.
    std::ofstream(path, std::ios::binary) << doc;
    return path;
}

void BM_ImportOPMLFromDisk(benchmark::State &state) {
    const auto path = writeList();
    kelpo::TLoopDispatcher loop;
    int64_t feeds = 0, groups = 0, events = 0;
    for (auto _ : state) {
        // Reset for each import, so the check after the loop sees the counts of the last one
        // alone.
        feeds = groups = events = 0;
        kelpo::TOPMLImportSettings settings;
        settings.dispatcher = &loop;
        kelpo::TkelpoImportOMPL import(path.string(), settings);
        import.OnOPMLImportStarted = [&](const std::string &) { ++events;
    };
    import.OnOPMLNodeProcessingStart = [&](int32_t) { ++events;
};
import.OnOPMLGroupStart = [&](int32_t, const std::string &, int32_t) { ++groups, ++events;
}; // namespace
import.OnOPMLGroupEnd = [&](int32_t, const std::string &, int32_t) { ++events;
}
;
import.OnOPMLReadNode = [&](int32_t, const std::string &, const std::string &url, const std::string &,
                            int32_t) {
    benchmark::DoNotOptimize(url.data());
++feeds, ++events;
return true;
}
;
import.OnOPMLImportEnded = [&](const std::string &) { ++events;
}
;
import.OPMLImportError = [&](const std::string &error) { throw std::runtime_error(error);
}
;
import.Start();
// Runs the host's loop on this thread, where the handlers above are called, until the import has
// finished. The 60 seconds keep a stuck import from hanging the benchmark.
if (!loop.runUntil([&] { return import.Finished(); }, std::chrono::seconds(60)))
    state.SkipWithError("import did not end");
}
std::filesystem::remove(path);
// A wrong count turns the result into an error, so a fast time is not reported for a list that was
// only partly read.
if (feeds != kFeeds || groups != kFolders)
    state.SkipWithError("wrong number of feeds or folders");
state.counters["feeds"] = static_cast<double>(feeds);
state.counters["folders"] = static_cast<double>(groups);
state.counters["events"] = static_cast<double>(events);
}
// Wall-clock time is reported, since the CPU time of this thread alone would miss work done on
// another one.
BENCHMARK(BM_ImportOPMLFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same without receivers: reading, parsing and walking alone, no hand-over to the host.
void BM_ImportOPMLFromDiskWithoutReceivers(benchmark::State &state) {
    // With no handlers there is nothing to count, so the only check is that the import ends in
    // time. The gap between this figure and the one above is the cost of handing over the events.
    const auto path = writeList();
    kelpo::TLoopDispatcher loop;
    for (auto _ : state) {
        kelpo::TOPMLImportSettings settings;
        settings.dispatcher = &loop;
        kelpo::TkelpoImportOMPL import(path.string(), settings);
        import.Start();
        if (!loop.runUntil([&] { return import.Finished(); }, std::chrono::seconds(60)))
            state.SkipWithError("import did not end");
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_ImportOPMLFromDiskWithoutReceivers)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
