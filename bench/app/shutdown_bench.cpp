// Exit during a full update of 600 local feeds on 5 workers: the time from the click to the end of
// the program's process, beside the same Exit with the workers idle as the baseline. Each run is a
// process of its own (as the desktop program is), on a fresh data folder; the feeds come from a farm
// server in another process. Prints each run and the medians; the aim is under 3 s.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../loopback_http_server.h"
#include "WebBrowserFix.h"
#include "kelpo.h"
#include "kelpo_DbHelper.h"
#include "main/mainwindow.h"

namespace fs = std::filesystem;
using namespace kelpo;

namespace {

constexpr int kFeeds = 600;
constexpr int kItems = 50;
constexpr int kWorkers = 5;
constexpr int kRuns = 3;

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string makeFeed(int f) {
    const std::string base = "http://example.org/f" + std::to_string(f);
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Farm feed " +
        std::to_string(f) + "</title><link>" + base + "/</link><description>Farm</description>\n";
    for (int i = 0; i < kItems; ++i) {
        char date[64];
        std::snprintf(date, sizeof date, "Mon, %02d Dec 2026 %02d:%02d:00 GMT", 1 + i % 28, i % 24,
                      (f + i) % 60);
        s += "<item><title>Story " + std::to_string(i) + " of feed " + std::to_string(f) + "</title><link>" +
             base + "/story/" + std::to_string(i) + "</link><guid isPermaLink=\"false\">f" +
             std::to_string(f) + "-" + std::to_string(i) + "</guid><pubDate>" + date +
             "</pubDate><description>" + std::string(1000, 'x') + " story " + std::to_string(i) +
             "</description></item>\n";
    }
    return s + "</channel></rss>\n";
}

// The farm in a child process: GET /f<N> answers document N.
class FarmProcess {
public:
    FarmProcess() {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            std::vector<std::string> docs;
            for (int f = 0; f < kFeeds; ++f)
                docs.push_back(makeFeed(f));
            {
                LoopbackHttpServer server([&docs](const std::string &head) {
                    int idx = -1;
                    const auto sp = head.find(" /f");
                    if (sp != std::string::npos)
                        idx = std::atoi(head.c_str() + sp + 3);
                    if (idx < 0 || idx >= kFeeds)
                        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                    const std::string &body = docs[static_cast<size_t>(idx)];
                    return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
                });
                const int port = server.port();
                if (::write(up[1], &port, sizeof port) != sizeof port)
                    ::_exit(1);
                char c;
                while (::read(down[0], &c, 1) < 0 && errno == EINTR) {
                }
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        toChild_ = down[1];
        if (::read(up[0], &port_, sizeof port_) != sizeof port_)
            std::abort();
        ::close(up[0]);
    }
    ~FarmProcess() {
        ::close(toChild_);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int port_ = 0;
};

struct RunTimes {
    double click = 0;     // monotonic, when Exit was clicked
    double stepsDone = 0; // the close steps were through
    int pending = 0;      // jobs left in the queues at the click
};

// One program run in this (child) process: start, subscribe the farm, optionally start the full
// update, click Exit once the update is under way; the loop and the window then end.
[[noreturn]] void runProgram(const fs::path &folder, int port, bool busy, int reportFd) {
    const fs::path program = folder / "program";
    fs::create_directories(program / "stylesheet");
    std::ofstream(program / "stylesheet" / "atom.xsl") << "<?xml version=\"1.0\"?><xsl:stylesheet/>";
    // Portable, language chosen (no first-run wizard), no desktop entries, our own worker count.
    std::ofstream(program / "nyrvo.ini") << "[misc]\nlanguage=en\ndefaultnyrvo=0\nmultiplethreads=1\n";
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("FIREBIRD_LOCK", (folder / "lock").c_str(), 1);
    if (::geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    WebBrowserFix::PrepareBeforeApplication();
    int argc = 1;
    char name[] = "shutdown_bench";
    char *argv[] = {name, nullptr};
    RunTimes times;
    {
        QApplication app(argc, argv);
        TStartupContext context;
        context.programFolder = program.string();
        context.programName = "nyrvo";
        Tform_Main form(context);
        form.ShowMessage = [](const QString &text, QMessageBox::Icon) {
            std::fprintf(stderr, "message: %s\n", text.toLocal8Bit().constData());
        };
        if (!form.FormCreate())
            ::_exit(2);
        // Only the update the run asks for: the schedule's own would make the baseline busy too.
        form.kelpo1->SetUpdateTimerEnabled(false);
        form.kelpo1->SetThreadCount(kWorkers);
        TDynIntArray ids;
        {
            TTranWrapper tr(form.kelpo1->GetMainConnection());
            TQueryWrapper q(&tr);
            tr.start();
            for (int f = 0; f < kFeeds; ++f)
                ids.push_back(GlobalDbHelper->InsertFeed(
                    &q, "NaN", "", "Farm feed " + std::to_string(f),
                    "http://127.0.0.1:" + std::to_string(port) + "/f" + std::to_string(f), 0));
            tr.commit();
        }
        form.update_feedtree(true);
        form.ShowAfterStartup();
        if (busy)
            form.kelpo1->QueueFeedUpdates(ids, true);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // Under way: a sixth of the feeds done, the rest still queued.
            if (busy && form.kelpo1->TotalQueueLength() > kFeeds * 5 / 6)
                return;
            poll.stop();
            times.pending = form.kelpo1->TotalQueueLength();
            times.click = monotonicSeconds();
            form.Exit2->trigger();
            times.stepsDone = monotonicSeconds();
        });
        poll.start(5);
        app.exec();
    }
    if (::write(reportFd, &times, sizeof times) != sizeof times)
        ::_exit(3);
    std::exit(0);
}

struct Result {
    double toSteps = 0, toEnd = 0;
    int pending = 0;
    bool ok = false;
};

Result runOnce(int port, bool busy) {
    const fs::path folder =
        fs::temp_directory_path() / ("nyrvo-shutdown-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "lock");
    int report[2];
    if (::pipe(report) != 0)
        std::abort();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        runProgram(folder, port, busy, report[1]);
    }
    ::close(report[1]);
    RunTimes times;
    const bool got = ::read(report[0], &times, sizeof times) == sizeof times;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double end = monotonicSeconds();
    ::close(report[0]);
    fs::remove_all(folder);
    Result r;
    r.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0 && times.click > 0;
    r.toSteps = times.stepsDone - times.click;
    r.toEnd = end - times.click;
    r.pending = times.pending;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main() {
    FarmProcess farm;
    std::printf("Exit clicked during a full update of %d local feeds (%d items each) on %d workers\n", kFeeds,
                kItems, kWorkers);
    std::vector<double> busyEnd, busySteps, idleEnd, idleSteps;
    for (int run = 0; run < kRuns; ++run) {
        for (const bool busy : {false, true}) {
            const Result r = runOnce(farm.port(), busy);
            if (!r.ok) {
                std::printf("  run %d %s: the program did not end cleanly\n", run + 1,
                            busy ? "busy" : "idle");
                continue;
            }
            std::printf(
                "  run %d %-4s: close steps %.3f s, process end %.3f s after the click (%d jobs queued)\n",
                run + 1, busy ? "busy" : "idle", r.toSteps, r.toEnd, r.pending);
            (busy ? busyEnd : idleEnd).push_back(r.toEnd);
            (busy ? busySteps : idleSteps).push_back(r.toSteps);
        }
    }
    std::printf("median, click to process end: busy %.3f s, baseline (workers idle) %.3f s; aim under 3 s\n",
                median(busyEnd), median(idleEnd));
    std::printf("median, click to close steps done: busy %.3f s, baseline %.3f s\n", median(busySteps),
                median(idleSteps));
    return 0;
}
