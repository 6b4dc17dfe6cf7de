// The HTTP client layer against plain libcurl: 600 documents of 60 KB from a local keep-alive server,
// 5 threads, each thread with one client for the whole run (connections reused per host).
#include "platform/http_client.h"
#include "loopback_http_server.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times the same downloads through two client variants that share everything but the worker given
// to runAll. layerRun and plainRun pass it a factory; its threads call that factory for a client
// of their own, then fetch their share of documents from the DocServer behind the global server
// pointer, which main must set before the first run. measure repeats a run under Google Benchmark
// and stores times and new connections per variant. Afterwards main times back-to-back pairs
// itself and prints both sets of results.
constexpr int kDocuments = 600;
constexpr int kThreads = 5;
constexpr std::size_t kDocSize = 60 * 1024;

// Answers every request on a kept connection with the same 60 KB document.
class DocServer {
public:
    DocServer() : answer_(makeAnswer()), server_([this](const std::string &) { return answer_; }) {}
    int port() const { return server_.port(); }
    int connections() const { return server_.connections(); }

private:
    static std::string makeAnswer() {
        std::string body(kDocSize, 'a');
        for (std::size_t i = 0; i < body.size(); i += 64)
            body[i] = '\n';
        // Content-Length, 61440 here, tells the client where the body ends, so the connection can
        // stay open for the next request.
        return "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nETag: \"abc\"\r\n"
               "Last-Modified: Sat, 19 Dec 2026 10:00:00 GMT\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Must stay declared before server_: the handler reads it through this, so it has to be built
    // first and destroyed last.
    const std::string answer_;
    LoopbackHttpServer server_;
};

DocServer *server = nullptr;
std::map<std::string, std::vector<double>> seconds; // per variant, one entry per run
std::map<std::string, std::vector<int>> connectionsPerRun;

std::string docUrl(int i) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/doc/" + std::to_string(i);
}

const char *kAcceptCharset = "ISO-8859-1,utf-8;q=0.7,*;q=0.7";
const char *kUserAgent = "Nyrvo 0.1.0 (Powered by Kelpo)";

// Runs fetch(thread, document) for all documents over the threads; returns the bytes received.
template <class MakeWorker> std::size_t runAll(MakeWorker makeWorker) {
    std::atomic<std::size_t> bytes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Called inside the thread, so threads share no client; creating and destroying
            // clients counts in the measured time.
            auto fetch = makeWorker();
            // The stride splits the documents without a queue, 120 to a thread: thread 2 fetches
            // 2, 7, 12 and so on up to 597.
            for (int i = t; i < kDocuments; i += kThreads)
                bytes += fetch(docUrl(i));
        });
    for (auto &th : threads)
        th.join();
    return bytes;
}

std::size_t layerRun() {
    return runAll([] {
        // The returned lambda shares ownership, so the client outlives this factory and lasts for
        // the thread's 120 requests.
        auto client = std::make_shared<platform::http::Client>();
        return [client](const std::string &url) -> std::size_t {
            platform::http::Request q;
            q.url = url;
            q.userAgent = kUserAgent;
            q.headers.add("Accept", "*/*");
            q.headers.add("Accept-Charset", kAcceptCharset);
            q.acceptEncoding = "gzip,identity";
            q.maxBodyBytes = 5242880;
            q.progress = [](std::uint64_t, std::uint64_t) { return true; };
            platform::http::Response r = client->perform(q);
            // An exception here leaves the thread function and ends the process, so a failed or
            // short download can't pass as a fast run. The plain variant makes the same checks.
            if (!r.ok() || r.status != 200 || r.body.size() != kDocSize)
                throw std::runtime_error(r.errorText);
            return r.body.size();
        };
    });
}

size_t appendBody(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    // libcurl aborts the transfer if the callback returns a number other than the bytes it was
    // given.
    return size * count;
}

std::size_t plainRun() {
    return runAll([] {
        struct Handle {
            CURL *easy = curl_easy_init();
            curl_slist *headers = nullptr;
            ~Handle() {
                curl_slist_free_all(headers);
                curl_easy_cleanup(easy);
            }
        };
        // Sharing one Handle keeps copies of the lambda from freeing the curl objects twice. It
        // also keeps the header list alive, since libcurl stores the pointer and does not copy the
        // list.
        auto h = std::make_shared<Handle>();
        h->headers = curl_slist_append(h->headers, "Accept: */*");
        h->headers =
            curl_slist_append(h->headers, (std::string("Accept-Charset: ") + kAcceptCharset).c_str());
        curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, h->headers);
        curl_easy_setopt(h->easy, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(h->easy, CURLOPT_ACCEPT_ENCODING, "gzip,identity");
        curl_easy_setopt(h->easy, CURLOPT_NOSIGNAL, 1L);
        // An empty string turns off proxies, including those set in the environment, so requests
        // go straight to the loopback server.
        curl_easy_setopt(h->easy, CURLOPT_PROXY, "");
        curl_easy_setopt(h->easy, CURLOPT_WRITEFUNCTION, appendBody);
        return [h](const std::string &url) -> std::size_t {
            std::string body;
            curl_easy_setopt(h->easy, CURLOPT_URL, url.c_str());
            // body is new in this call, so the write target must be set again; the options set
            // above persist on the handle.
            curl_easy_setopt(h->easy, CURLOPT_WRITEDATA, &body);
            CURLcode rc = curl_easy_perform(h->easy);
            long status = 0;
            curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
            if (rc != CURLE_OK || status != 200 || body.size() != kDocSize)
                throw std::runtime_error(curl_easy_strerror(rc));
            return body.size();
        };
    });
}

void measure(benchmark::State &state, const std::string &variant, std::size_t (*run)()) {
    for (auto _ : state) {
        // The count runs on from run to run, so the difference taken below gives this run's new
        // connections.
        int before = server->connections();
        auto t0 = std::chrono::steady_clock::now();
        std::size_t bytes = run();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        seconds[variant].push_back(s);
        connectionsPerRun[variant].push_back(server->connections() - before);
        // SetBytesProcessed replaces the total, so earlier iterations are added back in: ten runs
        // of 36864000 bytes give 368640000.
        state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(bytes));
    }
}

// Sorts its own copy. An even count gives the upper middle value, index 20 of 40, and an empty
// vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    // Done before any thread exists, because global initialisation is not thread-safe in every
    // libcurl build.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    DocServer docServer;
    server = &docServer;
    // Warm both paths once, then alternate rounds so drift on the machine hits both alike.
    layerRun();
    plainRun();
    for (int round = 0; round < 5; ++round) {
        benchmark::RegisterBenchmark(("plain_libcurl/round" + std::to_string(round)).c_str(),
                                     [](benchmark::State &s) { measure(s, "plain libcurl", plainRun); })
            ->Iterations(10)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("http_client_layer/round" + std::to_string(round)).c_str(),
                                     [](benchmark::State &s) { measure(s, "layer", layerRun); })
            ->Iterations(10)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The ratio from back-to-back pairs: each layer run beside a plain run made just before it.
    std::vector<double> plainPaired, layerPaired, ratios;
    // This loop does not depend on benchmark flags, so a filter that skips the runs above still
    // leaves 40 pairs.
    for (int pair = 0; pair < 40; ++pair) {
        auto time = [](std::size_t (*run)()) {
            auto t0 = std::chrono::steady_clock::now();
            run();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        // The initialisers run left to right, so the plain run comes first.
        double p = time(plainRun), l = time(layerRun);
        plainPaired.push_back(p);
        layerPaired.push_back(l);
        ratios.push_back(l / p);
    }
    // With connections reused, a run needs one per thread, so a maximum above 5 shows reconnects.
    auto maxConns = [](const std::vector<int> &v) {
        return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    };
    std::printf("\n%d documents of %zu bytes, %d threads\n", kDocuments, kDocSize, kThreads);
    std::printf("benchmark runs (median of %zu each): plain libcurl %.2f ms, client layer %.2f ms\n",
                seconds["layer"].size(), median(seconds["plain libcurl"]) * 1000,
                median(seconds["layer"]) * 1000);
    std::printf("paired runs (median of %zu pairs):    plain libcurl %.2f ms, client layer %.2f ms\n",
                ratios.size(), median(plainPaired) * 1000, median(layerPaired) * 1000);
    std::printf("connections per run: plain libcurl at most %d, client layer at most %d\n",
                maxConns(connectionsPerRun["plain libcurl"]), maxConns(connectionsPerRun["layer"]));
    double ratio = median(ratios);
    // These are times, so above 1 means the layer is slower: 105 ms against 100 ms gives 1.050 and
    // +5.0%.
    std::printf("layer / plain (median of pair ratios): %.3f  (%+.1f%%)\n", ratio, (ratio - 1) * 100);
    return 0;
}
