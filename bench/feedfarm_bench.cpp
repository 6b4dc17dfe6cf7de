// A farm of 600 feeds (RSS 2.0, RDF, Atom; 50 items with two categories each, ~60 KB each, sent
// gzipped when asked) served by a keep-alive server process on 127.0.0.1 that answers conditional
// requests, updated as a user does it: the headless host imports the list, then runs `update` twice;
// the first stores every article, the second must come back 304 for all. Each host run is a child
// process, measured by its own CPU time and peak memory, with asynchronous writes (the host's and the
// desktop program's setting) and with --forced-writes. Beside it, libxml2 alone on the same documents.
// NYRVO_FARM_KEEP=1 keeps the data folders and the host's output for a look at plans and events;
// NYRVO_FARM_ASYNC_ONLY=1 leaves the forced-writes road out (to profile: perf record follows the hosts).
// NYRVO_FARM_BEFORE_HOST=<an older nyrvo-host> runs that program on the same roads in the same run,
// each road before the current one, and prints its figures as "before" in place of the kept ones.
#include "loopback_http_server.h"

#include <libxml/parser.h>
#include <zlib.h>

#include <fcntl.h>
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

namespace {

// Measures how the host program updates a farm of generated feeds, in CPU, wall time and memory.
// main starts FarmProcess first, whose child builds the documents, times libxml2 on them and
// serves them through FarmServer; the port comes back over a pipe. For each write mode and host,
// main then takes a fresh folder, calls runHost for one import and two updates, and counts the
// event lines in the captured output. Closing the other pipe ends the server, which sends back its
// answer counts. Last come a table and the targets, judged on the current host with asynchronous
// writes.
constexpr int kFeeds = 600;
constexpr int kItems = 50;
constexpr int kTopics = 40;
// Sent with every answer and compared as text with If-Modified-Since, so it must stay the same for
// the whole run.
const std::string kLastModified = "Sat, 19 Dec 2026 10:00:00 GMT";

// The bold tags are escaped, so that the text stays well-formed inside any of the three feed
// formats.
std::string pad(int i) {
    return "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
           "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco "
           "laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in "
           "voluptate velit esse cillum dolore eu fugiat nulla pariatur. Excepteur sint occaecat cupidatat "
           "non proident, sunt in culpa qui officia deserunt mollit anim id est laborum. Item " +
           std::to_string(i) + " &lt;b&gt;more&lt;/b&gt; text follows here to fill the body out a bit.";
}

// Two of a shared pool of topics per item, as sites tag their stories.
std::string topic(int f, int i, int which) {
    // The two topics of an item lie 11 apart modulo 40, so they always differ: feed 1, item 2 gets
    // Topic 13 and Topic 24. As 3 and 40 share no factor, the 50 items of one feed reach all 40
    // topics.
    return "Topic " + std::to_string((f * 7 + i * 3 + which * 11) % kTopics);
}

// Depends on nothing but f, so a document is the same whenever it is built. f modulo 3 picks the
// format, which gives 200 feeds of each. Links and ids contain both f and i and are unique across
// the farm, which the check that every article is stored once relies on.
std::string makeFeed(int f) {
    const std::string base = "http://example.org/f" + std::to_string(f);
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const int kind = f % 3;
    char date[64];
    if (kind == 0) {
        s += "<rss version=\"2.0\"><channel><title>Farm feed " + std::to_string(f) + "</title><link>" + base +
             "/</link><description>News of farm " + std::to_string(f) + "</description>\n";
        for (int i = 0; i < kItems; ++i) {
            // Day 1 to 28, hour 0 to 23, and a minute shifted by the feed number: feed 3, item 30
            // is dated the 3rd at 06:33.
            std::snprintf(date, sizeof date, "%s, %02d Dec 2026 %02d:%02d:00 GMT", "Mon", 1 + i % 28, i % 24,
                          (f + i) % 60);
            s += "<item><title>Story " + std::to_string(i) + " of feed " + std::to_string(f) +
                 "</title><link>" + base + "/story/" + std::to_string(i) +
                 "</link><guid isPermaLink=\"false\">f" + std::to_string(f) + "-" + std::to_string(i) +
                 "</guid><pubDate>" + date + "</pubDate><category>" + topic(f, i, 0) +
                 "</category><category>" + topic(f, i, 1) + "</category><description>" + pad(i) + pad(i + 1) +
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
                 std::to_string(i) + "</link><dc:date>" + date + "</dc:date><dc:subject>" + topic(f, i, 0) +
                 "</dc:subject><dc:subject>" + topic(f, i, 1) + "</dc:subject><description>" + pad(i) +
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
                 "</updated><author><name>Writer</name></author><category term=\"" + topic(f, i, 0) +
                 "\"/><category term=\"" + topic(f, i, 1) + "\"/><summary type=\"html\">" + pad(i) +
                 pad(i + 1) + "</summary></entry>\n";
        }
        s += "</feed>\n";
    }
    return s;
}

// Keep-alive server: GET /f<N> answers the farm's document N, or 304 to a matching validator.
class FarmServer {
public:
    // Holds only a reference to the documents, so they must outlive the server. The handler is in
    // place before the gzipped copies are made; that works because the port is not passed on until
    // this constructor has returned, so no request can come earlier.
    explicit FarmServer(const std::vector<std::string> &docs)
        : docs_(docs), server_([this](const std::string &head) { return answer(head); }) {
        for (const auto &d : docs_)
            gzipped_.push_back(gzip(d));
    }
    int port() const { return server_.port(); }
    int notModified() const { return notModified_.load(); }
    int full() const { return full_.load(); }

private:
    // The value of one request header, or empty when it is missing. The name must be given in
    // lower case. The search runs on a lowered copy, but the value is cut from the original at the
    // same offsets, so an entity tag keeps its case.
    static std::string header(const std::string &head, const std::string &name) {
        std::string lower = head;
        for (auto &ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The leading line break ties the name to the start of a line, so it cannot match in the
        // middle of another header's value.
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
        // Stays -1 when the path does not begin with /f, which leads to the 404 just as a number
        // past the last document does. For "GET /f12 HTTP/1.1" the number starts three characters
        // after the space and atoi stops at the next one.
        int idx = -1;
        auto sp = head.find(" /f");
        if (sp != std::string::npos)
            idx = std::atoi(head.c_str() + sp + 3);
        if (idx < 0 || idx >= static_cast<int>(docs_.size()))
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        const std::string etag = "\"farm-" + std::to_string(idx) + "\"";
        const std::string inm = header(head, "if-none-match");
        const std::string ims = header(head, "if-modified-since");
        // An entity tag takes precedence, as HTTP prescribes: when If-None-Match is present, the
        // date is not looked at, even if the tag does not match.
        if ((!inm.empty() && inm == etag) || (inm.empty() && ims == kLastModified)) {
            ++notModified_;
            return "HTTP/1.1 304 Not Modified\r\nETag: " + etag + "\r\nLast-Modified: " + kLastModified +
                   "\r\n\r\n";
        }
        ++full_;
        const bool zipped = header(head, "accept-encoding").find("gzip") != std::string::npos;
        // Content-Length below is taken from whichever body was picked, so a zipped answer gives
        // its compressed size.
        const std::string &body = (zipped ? gzipped_ : docs_)[static_cast<std::size_t>(idx)];
        return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nETag: " + etag +
               "\r\nLast-Modified: " + kLastModified + (zipped ? "\r\nContent-Encoding: gzip" : "") +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static std::string gzip(const std::string &data) {
        z_stream z{};
        // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer
        // instead of its own, which is what Content-Encoding: gzip promises.
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
        // deflateBound gives an upper limit for this stream, so the single Z_FINISH call below has
        // room for everything; the string is then cut to what was written.
        std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }

    // Not owned; in the farm's child process this is the local docs vector, which lives longer
    // than the server.
    const std::vector<std::string> &docs_;
    std::vector<std::string> gzipped_;
    // Atomic because the handler counts on the server's side while the child's main thread sits in
    // read and later fetches the totals.
    std::atomic<int> notModified_{0};
    std::atomic<int> full_{0};
    LoopbackHttpServer server_; // last: stopped first, while the rest is still alive
};

// The farm runs in a child process, as a real server would: neither its documents nor its CPU are the
// reader's. The child also times libxml2 alone on the same documents.
struct FarmHello {
    // This struct crosses the pipe as raw bytes between two copies of the same program, so it may
    // hold only plain values, no strings or pointers.
    int port = 0;
    double averageKb = 0, parseWall = 0, parseCpu = 0;
};

// Declared ahead because FarmProcess uses both before they are defined.
double cpuSeconds();
double now();

class FarmProcess {
public:
    // Returns only once the child has built, parsed and zipped all documents and its server has a
    // port, so none of that preparation falls into a measured host run. The up pipe carries the
    // hello and later the counts to the parent; the down pipe never carries data, and its closing
    // is the signal to stop.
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
            // cpuSeconds covers the process since its start, including the building of the
            // documents, so only the difference over the loop is the parser's cost.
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
                // Sent from inside the server's scope, after its constructor is through: once the
                // parent knows the port, requests can be answered.
                writeAll(up[1], &hello, sizeof hello);
                char c;
                // Blocks until the parent closes its end, when read returns 0; only an interrupted
                // call is repeated. Hosts started by runHost inherit a copy of that end, so the
                // signal also depends on their having exited, which runHost waits for.
                while (::read(down[0], &c, 1) < 0 && errno == EINTR) {
                }
                // Read while the server object still exists; they are sent after the closing brace
                // has stopped it.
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
        // The parent has closed its own copy of the child's write end, so a child that dies early
        // shows up here as an end of file instead of a wait without end.
        if (!readAll(fromChild_, &hello_, sizeof hello_))
            throw std::runtime_error("the farm server did not start");
    }
    // Stopping comes before waiting, because the child does not exit until its pipe is closed.
    ~FarmProcess() {
        stop();
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return hello_.port; }
    const FarmHello &hello() const { return hello_; }
    // Stops the server; gives its full and 304 answers.
    std::pair<int, int> stop() {
        // The descriptor doubles as the "still running" mark. main calls stop for the counts and
        // the destructor calls it again; the second call just returns the stored pair.
        if (toChild_ >= 0) {
            ::close(toChild_);
            toChild_ = -1;
            int counts[2] = {0, 0};
            // Without a complete answer the counts stay at 0 and 0.
            if (readAll(fromChild_, counts, sizeof counts))
                counts_ = {counts[0], counts[1]};
            ::close(fromChild_);
        }
        return counts_;
    }

private:
    // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
    // ended. A failure is not reported here; the reader notices it as missing bytes.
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
    // True only when all n bytes arrived. An end of file part-way gives false, and the buffer may
    // then be partly filled.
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

// User plus system time of this process with all its threads; child processes are not included.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counted from an arbitrary start, so only the difference of two calls has a meaning.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One run of the host, its output into a file.
struct HostRun {
    // The exit status, or 128 plus the signal number when the host was killed: signal 9 gives 137.
    int exitCode = -1;
    double wall = 0, cpu = 0, peakMb = 0;
    std::string output;
};

// Runs the host once, waits for it and returns its figures. The folder must already exist, since
// the captured output is written into it. Only standard output goes to the file; the host's error
// output still appears with the benchmark's own.
HostRun runHost(const std::string &program, const std::filesystem::path &dir, bool forcedWrites,
                const std::vector<std::string> &command, const std::string &outputName) {
    std::vector<std::string> args{program, "--data", dir.string()};
    if (forcedWrites)
        args.push_back("--forced-writes");
    // The options for folder and write mode come before the command, and the import and both
    // updates get the same ones, so all three work on the same data in the same way.
    args.insert(args.end(), command.begin(), command.end());
    const std::string outFile = (dir / outputName).string();
    const double w0 = now();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
        }
        // The pointers lead into the strings of args, which therefore must not change until execv;
        // the array has to end with a null pointer. If the program cannot be started, the child
        // exits with 127, as a shell would report it.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    HostRun run;
    int status = 0;
    rusage ru{};
    // wait4 gives the usage of this one child, whereas getrusage for children would add up all
    // hosts run so far and keep the highest peak among them.
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    run.wall = now() - w0;
    run.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // Linux reports the peak resident size in kilobytes.
    run.peakMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(outFile);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

// Splits at line feeds. Text that ends in one gives no empty last line, while blank lines in
// between are kept as empty strings.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t e = text.find('\n', p);
        if (e == std::string::npos)
            e = text.size();
        out.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// The N of " key=N" in an event line; 0 when missing.
int figure(const std::string &line, const std::string &key) {
    // The space in front keeps "new" from matching the end of a longer key. The two extra
    // characters skipped below are that space and the equals sign: for " new=50" the number starts
    // 5 characters after the match.
    const std::size_t k = line.find(" " + key + "=");
    return k == std::string::npos ? 0 : std::atoi(line.c_str() + k + key.size() + 2);
}

struct Pass {
    // What the host process cost; the counts below come from its event lines, and stored is the
    // sum of their "new" figures.
    HostRun run;
    int stored = 0, unchanged = 0, processed = 0, errors = 0;
};

struct Road {
    bool forcedWrites = false;
    // First and second update in the same data folder, in that order.
    Pass passes[2];
};

// This machine, 2026-12-27, the same farm and road before each worker had an attachment of its own
// and a new article's keywords went in with its row (mean of two runs at load 28-30). Forced writes:
// not kept; NYRVO_FARM_BEFORE_HOST measures both in the run itself.
struct Before {
    double firstCpu, firstWall, secondCpu, secondWall;
};
// Indexed like the roads: 0 asynchronous, 1 forced. A negative number means that no figure was
// kept, and shown prints it as a dash.
constexpr Before kBefore[2] = {
    {53.5, 50.3, 3.22, 9.3}, // asynchronous writes
    {-1, -1, -1, -1},        // forced writes
};

std::string shown(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return value < 0 ? std::string("-") : std::string(text);
}

} // namespace

int main() {
    // Started before anything else, because its port goes into every address of the list built
    // below.
    FarmProcess server;
    const FarmHello &farm = server.hello();
    std::printf("farm: %d feeds x %d items, 2 categories an item, average %.1f KB (gzipped when asked)\n",
                kFeeds, kItems, farm.averageKb);

    // The process number keeps two benchmarks running at the same time out of each other's
    // folders.
    const std::filesystem::path top =
        std::filesystem::temp_directory_path() / ("nyrvo-feedfarm-" + std::to_string(::getpid()));
    std::string opml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"1.1\"><head><title>Farm"
                       "</title></head><body>\n";
    for (int f = 0; f < kFeeds; ++f)
        opml += "<outline type=\"rss\" text=\"Farm feed " + std::to_string(f) +
                "\" xmlUrl=\"http://127.0.0.1:" + std::to_string(server.port()) + "/f" + std::to_string(f) +
                "\"/>\n";
    opml += "</body></opml>\n";

    // [0] the current host, [1] the older one when given.
    const char *beforeHost = std::getenv("NYRVO_FARM_BEFORE_HOST");
    // An empty variable counts as not given. Its value is later used as a path for execv, which
    // does not search PATH.
    const int hostCount = beforeHost && *beforeHost ? 2 : 1;
    const std::string programs[2] = {NYRVO_HOST_PROGRAM, hostCount == 2 ? beforeHost : ""};
    Road runs[2][2];
    // It is enough that the variable exists; its value is not looked at, so setting it to 0 also
    // leaves the forced road out.
    const int roadCount = std::getenv("NYRVO_FARM_ASYNC_ONLY") ? 1 : 2;
    for (int step = 0; step < roadCount * hostCount; ++step) {
        // Both hosts run one road back to back, the older first, so that they meet similar
        // conditions. With two hosts and two roads the steps are older async, current async, older
        // forced, current forced; with one host, h is always 0.
        const int r = step / hostCount, h = hostCount - 1 - step % hostCount;
        Road &road = runs[h][r];
        road.forcedWrites = r == 1;
        const std::string &program = programs[h];
        // Each combination has a folder of its own, such as async or forced-before, so no host
        // ever opens data that another one wrote.
        const std::filesystem::path dir =
            top / ((road.forcedWrites ? "forced" : "async") + std::string(h == 1 ? "-before" : ""));
        std::filesystem::create_directories(dir);
        {
            std::ofstream out(dir / "farm.opml");
            out << opml;
        }
        const HostRun import = runHost(program, dir, road.forcedWrites,
                                       {"import-opml", (dir / "farm.opml").string()}, "import.log");
        // The number of imported feeds is checked too, since a partial list would make the updates
        // look cheaper. Returning here still stops the server through the destructor, and leaves
        // the data folder in place.
        if (import.exitCode != 0 ||
            import.output.find("imported: " + std::to_string(kFeeds)) == std::string::npos) {
            std::fprintf(stderr, "import-opml failed (exit %d):\n%s\n", import.exitCode,
                         import.output.c_str());
            return 1;
        }
        // The second pass uses the folder the first one filled, because the validators stored
        // there are what can bring the 304 answers.
        for (int p = 0; p < 2; ++p) {
            Pass &x = road.passes[p];
            x.run =
                runHost(program, dir, road.forcedWrites, {"update"}, p == 0 ? "update1.log" : "update2.log");
            // A failed update is reported but does not end the run; its figures still go into the
            // table and the targets.
            if (x.run.exitCode != 0)
                std::fprintf(stderr, "update %d exited %d\n", p + 1, x.run.exitCode);
            for (const std::string &line : lines(x.run.output)) {
                if (line.rfind("event feed-processed ", 0) == 0) {
                    ++x.processed;
                    x.stored += figure(line, "new");
                    // The increment stands in the condition, so every failed feed is counted while
                    // only the first three lines of a pass are printed.
                    if (figure(line, "error") != 0 && ++x.errors <= 3)
                        std::fprintf(stderr, "%s\n", line.c_str());
                } else if (line.rfind("event unchanged ", 0) == 0) {
                    ++x.unchanged;
                }
            }
            std::printf("%s%s writes, update %d: %.2f s CPU, %.2f s wall, %d new articles, %d unchanged\n",
                        h == 1 ? "before: " : "", road.forcedWrites ? "forced" : "asynchronous", p + 1,
                        x.run.cpu, x.run.wall, x.stored, x.unchanged);
            // Lets each pass show up at once even when the output goes to a file or a pipe, as a
            // road can take a long time.
            std::fflush(stdout);
        }
    }
    // Called only after the last host has exited. The counts are totals over all roads and both
    // hosts, not per pass.
    const auto [fullServed, notModifiedServed] = server.stop();
    // With an error code, a folder that cannot be removed does not throw, and the results are
    // still printed.
    std::error_code ec;
    if (std::getenv("NYRVO_FARM_KEEP"))
        std::printf("data folders and host output kept in %s\n", top.c_str());
    else
        std::filesystem::remove_all(top, ec);

    std::printf("\nserver: %d full answers, %d answers 304\n", fullServed, notModifiedServed);
    // The "before" columns stand in the opposite order to the two on their left: "before s" is CPU
    // seconds, "before w" is wall seconds.
    std::printf("%-15s %-14s %8s %8s %9s %9s %8s %8s %7s %8s\n", "writes", "pass", "wall s", "CPU s",
                "before s", "before w", "stored", "304s", "errors", "peak MB");
    const char *names[2] = {"first update", "second update"};
    for (int r = 0; r < roadCount; ++r) {
        for (int p = 0; p < 2; ++p) {
            const Pass &x = runs[0][r].passes[p];
            Before b = kBefore[r];
            // Figures measured in this run replace the kept ones for both roads, so the forced
            // road gets numbers instead of dashes.
            if (hostCount == 2) {
                const Pass &o0 = runs[1][r].passes[0], &o1 = runs[1][r].passes[1];
                b = {o0.run.cpu, o0.run.wall, o1.run.cpu, o1.run.wall};
            }
            std::printf("%-15s %-14s %8.2f %8.2f %9s %9s %8d %8d %7d %8.1f\n",
                        r == 0 ? "asynchronous" : "forced", names[p], x.run.wall, x.run.cpu,
                        shown(p == 0 ? b.firstCpu : b.secondCpu).c_str(),
                        shown(p == 0 ? b.firstWall : b.secondWall).c_str(), x.stored, x.unchanged, x.errors,
                        x.run.peakMb);
        }
    }
    // The parser's figures were taken once, in the farm's child and before any host ran, so they
    // give a floor for the reading of uncompressed documents.
    std::printf("%-15s %-14s %8.2f %8.2f   (%d documents, xmlReadMemory RECOVER|NONET)\n", "libxml2 only", "",
                farm.parseWall, farm.parseCpu, kFeeds);
    // The current host on the asynchronous road, which is run in every configuration; the forced
    // road has no targets.
    const Pass &first = runs[0][0].passes[0], &second = runs[0][0].passes[1];
    if (hostCount == 2)
        std::printf("\nbefore: CPU and wall of %s on the same roads in this run\n", beforeHost);
    else
        std::printf("\nbefore: CPU and wall of the same road before the workers' own attachments (this "
                    "machine)\n");
    // A missed target is only printed. The exit code stays 0, so a script has to read the text to
    // notice it.
    std::printf("targets (asynchronous writes): first update CPU < 5 s: %s (%.2f s)\n",
                first.run.cpu < 5 ? "met" : "MISSED", first.run.cpu);
    // That nothing was written is concluded from the events: all 600 feeds unchanged and no new
    // article.
    std::printf(
        "         second update: no writes (304 for all %d, 0 new articles): %s; CPU < 0.6 s: %s (%.2f s)\n",
        kFeeds, second.unchanged == kFeeds && second.stored == 0 ? "met" : "MISSED",
        second.run.cpu < 0.6 ? "met" : "MISSED", second.run.cpu);
    // 600 feeds of 50 items make 30,000; fewer means lost articles and more means some were stored
    // twice.
    std::printf("         every article stored once: %s (%d of %d)\n",
                first.stored == kFeeds * kItems ? "met" : "MISSED", first.stored, kFeeds * kItems);
    // Judged on the first update alone, the pass that stores all the articles; the second one's
    // peak is only in the table.
    std::printf("         peak memory < 150 MB: %s (%.1f MB)\n", first.run.peakMb < 150 ? "met" : "MISSED",
                first.run.peakMb);
    return 0;
}
