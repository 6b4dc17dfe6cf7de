// A farm of 600 feeds (RSS 2.0, RDF, Atom; 50 items, ~60 KB each) served from a local keep-alive server
// that answers conditional requests, updated twice through the engine: the first pass stores every
// article, the second must come back 304 for all. Beside it, libxml2 alone on the same documents.
// NYRVO_FARM_KEEP=1 keeps the database for a look at its plans; NYRVO_FARM_THREADS=1 adds each
// pass's CPU by thread (offsets from the process id; the embedded engine's own threads among them).
#include "event_dispatcher.h"
#include "kelpo.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Utilities.h"
#include "loopback_http_server.h"

#include <libxml/parser.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace kelpo;

namespace {

#ifndef NYRVO_FARM_WORKERS
#define NYRVO_FARM_WORKERS 5
#endif
constexpr int kFeeds = 600;
constexpr int kItems = 50;
constexpr int kWorkers = NYRVO_FARM_WORKERS;
constexpr double kPauseSec = 0.055;
constexpr const char *kPassword = "Pa55-feed-farm";
const std::string kLastModified = "Sat, 19 Dec 2026 10:00:00 GMT";

std::string pad(int i) {
    return "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
           "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco "
           "laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in "
           "voluptate velit esse cillum dolore eu fugiat nulla pariatur. Excepteur sint occaecat cupidatat "
           "non proident, sunt in culpa qui officia deserunt mollit anim id est laborum. Item " +
           std::to_string(i) + " &lt;b&gt;more&lt;/b&gt; text follows here to fill the body out a bit.";
}

std::string makeFeed(int f) {
    const std::string base = "http://example.org/f" + std::to_string(f);
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const int kind = f % 3;
    char date[64];
    if (kind == 0) {
        s += "<rss version=\"2.0\"><channel><title>Farm feed " + std::to_string(f) + "</title><link>" + base +
             "/</link><description>News of farm " + std::to_string(f) + "</description>\n";
        for (int i = 0; i < kItems; ++i) {
            std::snprintf(date, sizeof date, "%s, %02d Dec 2026 %02d:%02d:00 GMT", "Mon", 1 + i % 28, i % 24,
                          (f + i) % 60);
            s += "<item><title>Story " + std::to_string(i) + " of feed " + std::to_string(f) +
                 "</title><link>" + base + "/story/" + std::to_string(i) +
                 "</link><guid isPermaLink=\"false\">f" + std::to_string(f) + "-" + std::to_string(i) +
                 "</guid><pubDate>" + date + "</pubDate><description>" + pad(i) + pad(i + 1) +
                 "</description></item>\n";
        }
        s += "</channel></rss>\n";
    } else if (kind == 1) {
        s += "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
             "xmlns=\"http://purl.org/rss/1.0/\" "
             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel rdf:about=\"" +
             base + "/\"><title>Farm feed " + std::to_string(f) + "</title><link>" + base +
             "/</link><description>News</description></channel>\n";
        for (int i = 0; i < kItems; ++i) {
            std::snprintf(date, sizeof date, "2026-12-%02dT%02d:%02d:00Z", 1 + i % 28, i % 24, (f + i) % 60);
            s += "<item rdf:about=\"" + base + "/story/" + std::to_string(i) + "\"><title>Story " +
                 std::to_string(i) + " of feed " + std::to_string(f) + "</title><link>" + base + "/story/" +
                 std::to_string(i) + "</link><dc:date>" + date + "</dc:date><description>" + pad(i) +
                 pad(i + 1) + "</description></item>\n";
        }
        s += "</rdf:RDF>\n";
    } else {
        s += "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Farm feed " + std::to_string(f) +
             "</title><id>" + base + "/</id><updated>2026-12-19T10:00:00Z</updated><link href=\"" + base +
             "/\"/>\n";
        for (int i = 0; i < kItems; ++i) {
            std::snprintf(date, sizeof date, "2026-12-%02dT%02d:%02d:00Z", 1 + i % 28, i % 24, (f + i) % 60);
            s += "<entry><title>Story " + std::to_string(i) + " of feed " + std::to_string(f) +
                 "</title><link href=\"" + base + "/story/" + std::to_string(i) + "\"/><id>urn:f" +
                 std::to_string(f) + "-" + std::to_string(i) + "</id><updated>" + date +
                 "</updated><author><name>Writer</name></author><summary type=\"html\">" + pad(i) +
                 pad(i + 1) + "</summary></entry>\n";
        }
        s += "</feed>\n";
    }
    return s;
}

// Keep-alive server: GET /f<N> answers the farm's document N, or 304 to a matching validator.
class FarmServer {
public:
    explicit FarmServer(const std::vector<std::string> &docs)
        : docs_(docs), server_([this](const std::string &head) { return answer(head); }) {}
    int port() const { return server_.port(); }
    int notModified() const { return notModified_.load(); }
    int full() const { return full_.load(); }

private:
    static std::string header(const std::string &head, const std::string &name) {
        std::string lower = head;
        for (auto &ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string key = "\r\n" + name + ":";
        auto p = lower.find(key);
        if (p == std::string::npos)
            return {};
        p += key.size();
        auto e = head.find("\r\n", p);
        std::string v = head.substr(p, e - p);
        while (!v.empty() && v.front() == ' ')
            v.erase(0, 1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\r'))
            v.pop_back();
        return v;
    }
    std::string answer(const std::string &head) {
        int idx = -1;
        auto sp = head.find(" /f");
        if (sp != std::string::npos)
            idx = std::atoi(head.c_str() + sp + 3);
        if (idx < 0 || idx >= static_cast<int>(docs_.size()))
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        const std::string etag = "\"farm-" + std::to_string(idx) + "\"";
        const std::string inm = header(head, "if-none-match");
        const std::string ims = header(head, "if-modified-since");
        if ((!inm.empty() && inm == etag) || (inm.empty() && ims == kLastModified)) {
            ++notModified_;
            return "HTTP/1.1 304 Not Modified\r\nETag: " + etag + "\r\nLast-Modified: " + kLastModified +
                   "\r\n\r\n";
        }
        ++full_;
        const std::string &body = docs_[static_cast<std::size_t>(idx)];
        return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nETag: " + etag +
               "\r\nLast-Modified: " + kLastModified + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    const std::vector<std::string> &docs_;
    std::atomic<int> notModified_{0};
    std::atomic<int> full_{0};
    LoopbackHttpServer server_; // last: stopped first, while the rest is still alive
};

// The farm runs in a child process, as a real server would: neither its documents nor its CPU are the
// reader's. The child also times libxml2 alone on the same documents.
struct FarmHello {
    int port = 0;
    double averageKb = 0, parseWall = 0, parseCpu = 0;
};

double cpuSeconds();
double now();

class FarmProcess {
public:
    FarmProcess() {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            std::vector<std::string> docs;
            std::size_t bytes = 0;
            for (int f = 0; f < kFeeds; ++f) {
                docs.push_back(makeFeed(f));
                bytes += docs.back().size();
            }
            FarmHello hello;
            hello.averageKb = static_cast<double>(bytes) / kFeeds / 1024.0;
            const double cpu0 = cpuSeconds(), wall0 = now();
            for (const auto &d : docs) {
                xmlDocPtr doc = xmlReadMemory(d.data(), static_cast<int>(d.size()), "feed.xml", nullptr,
                                              XML_PARSE_RECOVER | XML_PARSE_NONET);
                if (!doc)
                    std::fprintf(stderr, "libxml2 failed on a document\n");
                xmlFreeDoc(doc);
            }
            hello.parseWall = now() - wall0;
            hello.parseCpu = cpuSeconds() - cpu0;
            int counts[2] = {0, 0};
            {
                FarmServer server(docs);
                hello.port = server.port();
                writeAll(up[1], &hello, sizeof hello);
                char c;
                while (::read(down[0], &c, 1) < 0 && errno == EINTR) {
                }
                counts[0] = server.full();
                counts[1] = server.notModified();
            }
            writeAll(up[1], counts, sizeof counts);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        fromChild_ = up[0];
        toChild_ = down[1];
        if (!readAll(fromChild_, &hello_, sizeof hello_))
            throw std::runtime_error("the farm server did not start");
    }
    ~FarmProcess() {
        stop();
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return hello_.port; }
    const FarmHello &hello() const { return hello_; }
    // Stops the server; gives its full and 304 answers.
    std::pair<int, int> stop() {
        if (toChild_ >= 0) {
            ::close(toChild_);
            toChild_ = -1;
            int counts[2] = {0, 0};
            if (readAll(fromChild_, counts, sizeof counts))
                counts_ = {counts[0], counts[1]};
            ::close(fromChild_);
        }
        return counts_;
    }

private:
    static void writeAll(int fd, const void *data, size_t n) {
        const char *p = static_cast<const char *>(data);
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w <= 0)
                return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    static bool readAll(int fd, void *data, size_t n) {
        char *p = static_cast<char *>(data);
        while (n > 0) {
            ssize_t r = ::read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    pid_t pid_ = -1;
    int fromChild_ = -1, toChild_ = -1;
    FarmHello hello_;
    std::pair<int, int> counts_{0, 0};
};

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU nanoseconds of each live thread of this process, by thread id.
std::map<int, long long> threadCpu() {
    std::map<int, long long> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(entry.path() / "schedstat");
        long long ns = 0;
        if (in >> ns)
            out[std::atoi(entry.path().filename().c_str())] = ns;
    }
    return out;
}

void printThreadCpu(const char *pass, const std::map<int, long long> &before,
                    const std::map<int, long long> &after) {
    std::vector<std::pair<long long, int>> spent;
    for (const auto &[tid, ns] : after) {
        const auto it = before.find(tid);
        spent.emplace_back(ns - (it == before.end() ? 0 : it->second), tid);
    }
    std::sort(spent.rbegin(), spent.rend());
    std::printf("%s, CPU ms by thread:", pass);
    for (const auto &[ns, tid] : spent)
        if (ns >= 1000000)
            std::printf(" %d:%lld", tid - ::getpid(), ns / 1000000);
    std::printf("\n");
}

double peakMb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int countArticles(Tkelpo &engine) {
    TTranWrapper tr(engine.GetMainConnection());
    tr.start();
    TQueryWrapper q(&tr);
    q.sql().setText("select count(*) from articles");
    q.prepare();
    q.execute();
    int n = std::stoi(q.fieldAsString(0));
    q.close();
    tr.commit();
    return n;
}

struct Pass {
    double wall = 0, cpu = 0, pauses = 0, peak = 0;
    int stored = 0, unchanged = 0, processed = 0, errors = 0;
};

} // namespace

int main() {
    FarmProcess server;
    const FarmHello &farm = server.hello();
    std::printf("farm: %d feeds x %d items, average %.1f KB\n", kFeeds, kItems, farm.averageKb);

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("nyrvo-feedfarm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    Pass passes[2];
    int notModifiedServed = 0, fullServed = 0;
    {
        TLoopDispatcher dispatcher;
        Tkelpo engine(&dispatcher);
        engine.SetDbLoginname("sysdba");
        engine.SetDbPassword(kPassword);
        std::string path, error;
        engine.CreateDatabase((dir / "rssengine.fdb").string(), "sysdba", kPassword, path, error);
        if (!error.empty()) {
            std::fprintf(stderr, "CreateDatabase: %s\n", error.c_str());
            return 1;
        }
        engine.GetMainConnection()->setAsyncWrites(true);
        engine.GetReaderConnection()->setAsyncWrites(true);
        engine.GetWorkersConnection()->setAsyncWrites(true);
        engine.SetConnected(true);
        if (!engine.CreateTables(error)) {
            std::fprintf(stderr, "CreateTables: %s\n", error.c_str());
            return 1;
        }
        engine.SetThreadCount(kWorkers);

        Pass *cur = &passes[0];
        engine.SetOnFeedProcessed([&](uint32_t, int32_t, const std::string &, int32_t, const std::string &,
                                      int32_t, TFeedOpType, void *data, int32_t, int32_t, TErrorCategory cat,
                                      const std::string &msg, const TDynIntArray &) {
            ++cur->processed;
            if (cat != noErrors && ++cur->errors <= 3)
                std::fprintf(stderr, "feed error: %s\n", msg.c_str());
            delete static_cast<TAddFeedExt_ *>(data);
        });
        engine.SetOnNoNeedForUpdate([&](int32_t, const std::string &) { ++cur->unchanged; });

        TDynIntArray ids;
        {
            TTranWrapper tr(engine.GetMainConnection());
            TQueryWrapper q(&tr);
            tr.start();
            for (int f = 0; f < kFeeds; ++f) {
                const std::string url =
                    "http://127.0.0.1:" + std::to_string(server.port()) + "/f" + std::to_string(f);
                ids.push_back(
                    GlobalDbHelper->InsertFeed(&q, "NaN", "", "Farm feed " + std::to_string(f), url, 0));
            }
            tr.commit();
        }

        int before = countArticles(engine);
        for (int p = 0; p < 2; ++p) {
            cur = &passes[p];
            const auto threads0 = threadCpu();
            const double c0 = cpuSeconds(), w0 = now();
            engine.QueueFeedUpdates(ids, true);
            // Every job ends with one of the two events, so the host's loop sleeps until they are all
            // in, as an application's event loop would, and then waits for the last job to close.
            dispatcher.runUntilSignalled([&] { return cur->processed + cur->unchanged >= kFeeds; },
                                         std::chrono::milliseconds(100000));
            const bool done = dispatcher.runUntil([&] { return engine.TotalQueueLength() == 0; },
                                                  std::chrono::milliseconds(10000));
            dispatcher.processPending();
            cur->wall = now() - w0;
            cur->cpu = cpuSeconds() - c0;
            if (std::getenv("NYRVO_FARM_THREADS"))
                printThreadCpu(p == 0 ? "first update" : "second update", threads0, threadCpu());
            cur->peak = peakMb();
            cur->pauses = (static_cast<double>(kFeeds) / kWorkers) * kPauseSec;
            const int after = countArticles(engine);
            cur->stored = after - before;
            before = after;
            if (!done)
                std::fprintf(stderr, "pass %d: jobs still running after the time limit\n", p + 1);
        }
        std::tie(fullServed, notModifiedServed) = server.stop();
    }
    std::error_code ec;
    if (std::getenv("NYRVO_FARM_KEEP"))
        std::printf("database kept in %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir, ec);

    std::printf("\nserver: %d full answers, %d answers 304\n", fullServed, notModifiedServed);
    std::printf("%-14s %8s %10s %9s %8s %10s %11s %9s %9s\n", "pass", "wall s", "pauses s", "wall-p s",
                "CPU s", "stored", "stored/s", "304s", "peak MB");
    const char *names[2] = {"first update", "second update"};
    for (int p = 0; p < 2; ++p) {
        const Pass &x = passes[p];
        std::printf("%-14s %8.2f %10.2f %9.2f %8.2f %10d %11.0f %9d %9.1f\n", names[p], x.wall, x.pauses,
                    x.wall - x.pauses, x.cpu, x.stored, x.wall > 0 ? x.stored / x.wall : 0.0, x.unchanged,
                    x.peak);
    }
    std::printf("%-14s %8.2f %10s %9s %8.2f   (%d documents, xmlReadMemory RECOVER|NONET)\n", "libxml2 only",
                farm.parseWall, "-", "-", farm.parseCpu, kFeeds);
    std::printf("\ntargets: first update CPU < 4 s with %d workers: %s (%.2f s)\n", kWorkers,
                passes[0].cpu < 4 ? "met" : "MISSED", passes[0].cpu);
    std::printf(
        "         second update: no writes (304 for all %d, 0 new articles): %s; CPU < 0.5 s: %s (%.2f s)\n",
        kFeeds, passes[1].unchanged == kFeeds && passes[1].stored == 0 ? "met" : "MISSED",
        passes[1].cpu < 0.5 ? "met" : "MISSED", passes[1].cpu);
    std::printf("         peak memory < 150 MB: %s (%.1f MB)\n", passes[1].peak < 150 ? "met" : "MISSED",
                passes[1].peak);
    std::printf("pauses estimated as jobs per worker x 55 ms (%d / %d x 55 ms)\n", kFeeds, kWorkers);
    return 0;
}
