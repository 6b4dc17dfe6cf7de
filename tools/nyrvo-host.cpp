// The headless host: the engine on a plain event loop, driven from the command line. It opens (or
// creates) the database in the user's data folder, runs one command and prints the engine's events as
// they arrive.
//
//     nyrvo-host --data DIR                  open or create DIR/rssengine.fdb, print a summary
//     nyrvo-host --data DIR subscribe URL [TITLE]
//     nyrvo-host --data DIR feeds
//     nyrvo-host --data DIR articles [FEED_ID]
//     nyrvo-host --data DIR import-opml FILE|URL
//     nyrvo-host --data DIR export-opml FILE
//     nyrvo-host --data DIR archive ARTICLE_ID...
//     nyrvo-host --data DIR read|unread ARTICLE_ID...
//     nyrvo-host --data DIR flag [COLOUR] ARTICLE_ID...      COLOUR: red (the default) ... purple, none
//     nyrvo-host --data DIR store-password KEY               the password from standard input
//     nyrvo-host --data DIR setvar TYPE NAME ITEM_ID VALUE [USER_ID]   (VALUE "deletevar" deletes)
//     nyrvo-host --data DIR getvar TYPE NAME ITEM_ID [DEFAULT [USER_ID]]
//     nyrvo-host --data DIR sync-export TARGET [DAYS]      TARGET: a folder or ftp://host[:port]/path
//     nyrvo-host --data DIR sync-import TARGET
//     nyrvo-host --data DIR sync TARGET                   download and merge, then upload
//     nyrvo-host --data DIR mail ARTICLE_ID TO
//
// --forced-writes attaches with forced (synchronous) writes; without it the database is switched to
// asynchronous writes, as the desktop program does.
// The settings file is DIR/nyrvo-host.ini; the database login comes from its keys dbloginname and
// dbpassword. The FTP login comes from sync_username and sync_password (or NYRVO_FTP_PASSWORD), the
// proxy from the other sync_ keys; mail goes through sendername, senderemail, smtpserver, smtpport,
// smtpusername and smtppassword (or NYRVO_SMTP_PASSWORD), all in section "misc". Passwords never come
// from the command line; store-password writes one scrambled, as the settings store reads it.
//
// add, update, fetch and enclosures end with one summary line and exit 1 when their job failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "event_dispatcher.h"
#include "kelpo.h"
#include "kelpo_Compability.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "kelpo_sync.h"
#include "platform/http_client.h"
#include "platform/xml_document.h"

namespace fs = std::filesystem;
using namespace kelpo;

namespace {

constexpr const char *kProduct = "Nyrvo";
constexpr const char *kVersion = "0.1.0";
constexpr const char *kDatabaseFile = "rssengine.fdb";
constexpr const char *kDefaultLogin = "sysdba";
constexpr const char *kDefaultPassword = "quiltborn";

constexpr const char *kUsage =
    "usage: nyrvo-host --data DIR [subscribe URL [TITLE] | feeds | articles [FEED_ID] | import-opml FILE|URL "
    "|\n"
    "       export-opml FILE | archive ARTICLE_ID... | setvar TYPE NAME ITEM_ID VALUE [USER_ID] |\n"
    "       add URL [TITLE] | update [FEED_ID...] | queues | enclosures FOLDER ENCLOSURE_ID... |\n"
    "       fetch URL FILE |\n"
    "       getvar TYPE NAME ITEM_ID [DEFAULT [USER_ID]] | article-xml ARTICLE_ID |\n"
    "       read|unread ARTICLE_ID... | flag [COLOUR] ARTICLE_ID... | store-password KEY |\n"
    "       sync-export TARGET [DAYS] | sync-import TARGET | sync TARGET | mail ARTICLE_ID TO]\n"
    "       TARGET: a folder or ftp://host[:port]/path";
// The type of the archive feed.
constexpr const char *kArchiveType = "ARCHIVE";
// The longest an OPML import may take, its download included.
constexpr auto kImportTimeout = std::chrono::minutes(10);

struct Options {
    std::string dataFolder;
    std::vector<std::string> command;
    bool help = false;
    bool forcedWrites = false;
};

std::string DefaultDataFolder() {
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/" + kProduct;
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/" + kProduct;
    return std::string();
}

bool ParseOptions(int argc, char **argv, Options &options, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--data") {
            if (i + 1 >= argc) {
                error = "--data needs a folder";
                return false;
            }
            options.dataFolder = argv[++i];
        } else if (arg.rfind("--data=", 0) == 0) {
            options.dataFolder = arg.substr(7);
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--forced-writes") {
            options.forcedWrites = true;
        } else if (arg.rfind("--", 0) == 0 && options.command.empty()) {
            error = "unknown option " + arg;
            return false;
        } else {
            options.command.push_back(arg);
        }
    }
    if (options.dataFolder.empty())
        options.dataFolder = DefaultDataFolder();
    if (options.dataFolder.empty()) {
        error = "no data folder: give --data DIR";
        return false;
    }
    while (options.dataFolder.size() > 1 && options.dataFolder.back() == '/')
        options.dataFolder.pop_back();
    return true;
}

// Credentials an address may still carry never reach the output.
void Print(const std::string &line) {
    std::cout << platform::http::maskUrlCredentials(line) << '\n' << std::flush;
}

void PrintError(const std::string &line) {
    std::cerr << "nyrvo-host: " << platform::http::maskUrlCredentials(line) << '\n';
}

// SIGINT or SIGTERM received (0: none). The embedded engine takes both over at its first attach
// and would shut the attachments under the running workers; the host's own handlers, put in place
// after that attach, only note the signal: the loops below then stop the workers in bounds.
std::atomic<int> gSignal{0};

extern "C" void onStopSignal(int signal) {
    gSignal.store(signal);
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Signalled() {
    return gSignal.load() != 0;
}

// The exit code of a run a signal ended, as a shell reports a process killed by it.
int SignalExitCode() {
    return 128 + gSignal.load();
}

const char *JobTypeName(TQueueJobTypes type) {
    switch (type) {
    case CfeedOperation:
        return "feed";
    case CgetArticle:
        return "article";
    case CgetEnclosure:
        return "enclosure";
    case CgetRawData:
        return "raw data";
    default:
        return "none";
    }
}

// What the workers reported during one command, for its summary line.
struct FeedResult {
    int32_t feed = 0;
    int32_t code = 0;
    int32_t newArticles = 0;
    bool failed = false;
    std::string title, url, message;
};
struct Tally {
    std::vector<FeedResult> feeds;
    std::set<int32_t> unchanged;
    int32_t linksFound = -1; // a page's feed links; -1 when no page was read
    int32_t enclosuresDone = 0;
    std::vector<std::string> enclosureFailures;
    bool rawDone = false;
    int32_t rawCode = 0;
    int64_t rawSize = 0;
    std::string rawError;
};
Tally gTally;

// "HTTP 404 Not Found" for an answer of the server, the transport's or the engine's reason otherwise.
std::string FailureText(int32_t code, const std::string &message) {
    if (code >= 300 && code < 600) {
        std::string reason = message;
        if (reason.rfind("HTTP/", 0) == 0 && reason.find(' ') != std::string::npos)
            reason = reason.substr(reason.find(' ') + 1);
        if (reason.rfind(std::to_string(code), 0) != 0)
            reason = std::to_string(code) + (reason.empty() ? "" : " " + reason);
        return "HTTP " + Trim(reason);
    }
    return message.empty() ? std::string("no reason given") : message;
}

void PrintFailure(const std::string &what) {
    PrintError("failed: " + what);
}

// A title given to add is the feed's, not the document's.
void StoreGivenTitle(Tkelpo &engine, int32_t feed, const std::string &title) {
    if (feed < 1 || Trim(title).empty())
        return;
    engine.Feeds->LoadByIds({feed}, "feed_id", 0, 0);
    if (engine.Feeds->Count() == 1)
        engine.Feeds->GetItem(0)->SetTitle(title);
}

// Every event the engine raises becomes one line on the standard output.
void PrintEvents(Tkelpo &engine) {
    engine.SetOnStartWorking(
        [](uint32_t thread, int32_t item, const std::string &url, int32_t queued, TQueueJobTypes type) {
            Print(Format("event start-working thread=%u item=%d %s queued=%d url=%s", thread, item,
                         JobTypeName(type), queued, url));
        });
    engine.SetOnStopWorking(
        [](uint32_t thread, int32_t item, const std::string &url, int32_t queued, TQueueJobTypes type) {
            Print(Format("event stop-working thread=%u item=%d %s queued=%d url=%s", thread, item,
                         JobTypeName(type), queued, url));
        });
    engine.SetOnHttpReqBegin([](uint32_t thread, int32_t item, const std::string &url, TQueueJobTypes type) {
        Print(Format("event http-begin thread=%u item=%d %s url=%s", thread, item, JobTypeName(type), url));
    });
    engine.SetOnHttpReqEnd(
        [](uint32_t thread, int32_t item, const std::string &url, TQueueJobTypes type, int32_t code) {
            Print(Format("event http-end thread=%u item=%d %s code=%d url=%s", thread, item,
                         JobTypeName(type), code, url));
        });
    engine.SetOnDownloading([](uint32_t thread, int32_t done, int32_t total, const std::string &url, int32_t,
                               int32_t item, TQueueJobTypes, bool &) {
        Print(
            Format("event downloading thread=%u item=%d bytes=%d/%d url=%s", thread, item, done, total, url));
    });
    engine.SetOnNoNeedForUpdate([](int32_t feed, const std::string &title) {
        Print(Format("event unchanged feed=%d title=%s", feed, title));
        gTally.unchanged.insert(feed);
    });
    engine.SetOnFeedProcessed([&engine](uint32_t thread, int32_t, const std::string &url, int32_t feed,
                                        const std::string &title, int32_t items, TFeedOpType, void *userData,
                                        int32_t code, int32_t deleted, TErrorCategory category,
                                        const std::string &message, const TDynIntArray &ids) {
        Print(Format("event feed-processed thread=%u feed=%d code=%d items=%d new=%d deleted=%d error=%d "
                     "title=%s url=%s%s%s",
                     thread, feed, code, items, static_cast<int>(ids.size()), deleted,
                     static_cast<int>(category), title, url, message.empty() ? "" : " message=", message));
        // An added feed hands back its request record; the receiver frees it.
        std::unique_ptr<TAddFeedExt_> added(static_cast<TAddFeedExt_ *>(userData));
        FeedResult result;
        result.feed = feed;
        result.code = code;
        result.newArticles = static_cast<int32_t>(ids.size());
        result.failed = category != noErrors || feed < 1;
        result.title = title;
        result.url = url;
        result.message = message;
        if (added && !result.failed && !Trim(added->Title).empty()) {
            try {
                StoreGivenTitle(engine, feed, added->Title);
                result.title = added->Title;
            } catch (const std::exception &e) {
                PrintError(std::string("the title was not stored: ") + e.what());
            }
        }
        gTally.feeds.push_back(std::move(result));
    });
    engine.SetOnFeedAutoDiscovery([](const std::string &url, const TStrings &urls, const TStrings &) {
        Print(Format("event feed-links page=%s found=%d", url, static_cast<int>(urls.size())));
        for (const std::string &link : urls)
            Print("  " + link);
        gTally.linksFound = static_cast<int32_t>(urls.size());
    });
    engine.SetOnEnclosureDownloaded([](uint32_t thread, uint32_t id, const std::string &url, int32_t size,
                                       const std::string &, const std::string &file, TErrorCategory category,
                                       const std::string &message) {
        Print(Format("event enclosure thread=%u id=%u size=%d error=%d file=%s url=%s %s", thread, id, size,
                     static_cast<int>(category), file, url, message));
        if (category == noErrors)
            ++gTally.enclosuresDone;
        else
            gTally.enclosureFailures.push_back(
                Format("enclosure %u: %s", id, message.empty() ? std::string("no reason given") : message));
    });
    engine.SetOnRawDataDownloaded([](int32_t thread, const std::string &url, const std::string &error,
                                     int32_t code, const std::string &type, int64_t size, PHttpRawDataReq) {
        Print(Format("event raw-data thread=%d code=%d size=%lld type=%s url=%s%s%s", thread, code,
                     static_cast<long long>(size), type, url, error.empty() ? "" : " message=", error));
        gTally.rawDone = true;
        gTally.rawCode = code;
        gTally.rawSize = size;
        gTally.rawError = error;
    });
    engine.OnSmrtUpdateTimer = [](int32_t count) { Print(Format("event update-tick feeds=%d", count)); };
}

// One statement's first column on the main connection.
std::vector<std::string> Column(Tkelpo &engine, const std::string &sql, const std::string &param = {}) {
    platform::fb::Transaction tr(engine.GetMainConnection());
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText(sql);
    q.prepare();
    if (!param.empty())
        q.setParamString(0, param);
    q.execute();
    std::vector<std::string> out;
    while (!q.eof()) {
        out.push_back(q.fieldAsString(0));
        q.next();
    }
    q.close();
    tr.commit();
    return out;
}

// Parsed ids for an "in (...)" list.
std::string IdList(const TDynIntArray &ids) {
    std::string out;
    for (int32_t id : ids)
        out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

int CountOf(Tkelpo &engine, const std::string &sql) {
    std::vector<std::string> rows = Column(engine, sql);
    return rows.empty() ? 0 : std::stoi(rows.front());
}

void PrintSummary(Tkelpo &engine, const std::string &path, bool created) {
    Print(Format("%s %s: database %s (%s)", kProduct, kVersion, path, created ? "created" : "opened"));
    Print(Format("%d feeds, %d articles, %d unread",
                 CountOf(engine, "select count(*) from feeds where link not like 'DELMARKED:%'"),
                 CountOf(engine, "select count(*) from articles where deleted=0"),
                 CountOf(engine, "select count(*) from articles where deleted=0 and readstatus=0")));
}

int Subscribe(Tkelpo &engine, const std::vector<std::string> &args) {
    if (args.size() < 2 || args.size() > 3) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    std::string url = args[1];
    std::string user, password;
    SplitFeedAddress(url, user, password);
    const std::string title = args.size() > 2 ? args[2] : url;
    std::vector<std::string> existing =
        Column(engine, "select feed_id from feeds where upper(link)=upper(?)", url);
    if (!existing.empty()) {
        Print("already subscribed: feed " + existing.front() + " " + url);
        return 0;
    }
    TTranWrapper tr(engine.GetMainConnection());
    TQueryWrapper q(&tr);
    tr.start();
    int32_t id = 0;
    try {
        id = GlobalDbHelper->InsertFeed(&q, "NaN", "", title, url, 0);
        StoreFeedCredentials(&q, id, user, password);
        tr.commit();
    } catch (...) {
        if (tr.inTransaction())
            tr.rollback();
        throw;
    }
    Print(Format("subscribed: feed %d %s", id, url));
    // Fetching, reading and storing the feed come with the engine's workers.
    return 0;
}

bool ParseInt(const std::string &text, int32_t &value) {
    try {
        size_t used = 0;
        const long long v = std::stoll(text, &used);
        if (used != text.size() || v < INT32_MIN || v > INT32_MAX)
            return false;
        value = static_cast<int32_t>(v);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// The longest the host waits for the workers' jobs.
constexpr auto kJobsTimeout = std::chrono::minutes(10);

// Serves the workers' events until no job is queued or running.
int WaitForJobs(Tkelpo &engine, TLoopDispatcher &dispatcher) {
    const bool done =
        dispatcher.runUntil([&] { return Signalled() || engine.TotalQueueLength() == 0; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(kJobsTimeout));
    dispatcher.processPending();
    if (Signalled())
        return SignalExitCode();
    if (!done) {
        std::cerr << "nyrvo-host: jobs still running after the time limit\n";
        return 1;
    }
    return 0;
}

// Subscribes through the workers: the address is fetched, and a web page offers its feed links.
int AddFeedByAddress(Tkelpo &engine, TLoopDispatcher &dispatcher, const std::vector<std::string> &args) {
    if (args.size() < 2 || args.size() > 3) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    // The address goes as given: the engine refuses another scheme and takes the credentials out.
    engine.AddFeed(args[1], nullptr, nullptr, args.size() > 2 ? args[2] : std::string(), 0);
    if (const int rc = WaitForJobs(engine, dispatcher); rc != 0)
        return rc;
    for (const FeedResult &r : gTally.feeds)
        if (!r.failed) {
            Print(Format("subscribed feed %d '%s', %d new articles", r.feed, r.title, r.newArticles));
            return 0;
        }
    if (gTally.linksFound > 0) {
        Print(Format("%d feed links found on the page: add one of them", gTally.linksFound));
        return 0;
    }
    if (!gTally.feeds.empty())
        PrintFailure(FailureText(gTally.feeds.front().code, gTally.feeds.front().message));
    else
        PrintFailure("no answer from the workers");
    return 1;
}

// Fetches the given feeds, or every feed, now.
int UpdateFeeds(Tkelpo &engine, TLoopDispatcher &dispatcher, const std::vector<std::string> &args) {
    TDynIntArray ids;
    for (size_t i = 1; i < args.size(); ++i) {
        int32_t id = 0;
        if (!ParseInt(args[i], id) || id <= 0) {
            std::cerr << "nyrvo-host: not a feed id: " << args[i] << '\n';
            return 2;
        }
        ids.push_back(id);
    }
    if (ids.empty()) {
        // The loaded feeds exist: only ids from the command line are looked up.
        engine.Feeds->LoadByIds({0}, "feed_id", 0, 0);
        for (int i = 0; i < engine.Feeds->Count(); ++i)
            ids.push_back(engine.Feeds->GetItem(i)->Id);
        if (ids.empty()) {
            Print("no feeds to update");
            return 0;
        }
    } else {
        // One statement for all of them: a look-up per feed cost more than a 304 answer's whole job.
        const std::vector<std::string> known =
            Column(engine, "select feed_id from feeds where " + InListCondition("feed_id", ids));
        for (int32_t id : ids)
            if (std::find(known.begin(), known.end(), std::to_string(id)) == known.end()) {
                PrintError(Format("no feed %d", id));
                return 1;
            }
    }
    engine.QueueFeedUpdates(ids, true);
    if (const int rc = WaitForJobs(engine, dispatcher); rc != 0)
        return rc;
    int32_t fresh = 0, failed = 0;
    std::set<int32_t> answered(gTally.unchanged.begin(), gTally.unchanged.end());
    for (const FeedResult &r : gTally.feeds) {
        answered.insert(r.feed);
        if (r.failed) {
            ++failed;
            PrintFailure(Format("feed %d '%s': %s", r.feed, r.title, FailureText(r.code, r.message)));
        } else {
            fresh += r.newArticles;
        }
    }
    for (int32_t id : ids)
        if (!answered.count(id)) {
            ++failed;
            PrintFailure(Format("feed %d: no result", id));
        }
    Print(Format("updated %d feeds: %d new articles, %d unchanged, %d failed", static_cast<int>(ids.size()),
                 fresh, static_cast<int>(gTally.unchanged.size()), failed));
    return failed > 0 ? 1 : 0;
}

// The ids from args[first] on, each a positive number; at least one. False after saying what is wrong.
bool ParseIds(const std::vector<std::string> &args, size_t first, const char *what, TDynIntArray &ids) {
    for (size_t i = first; i < args.size(); ++i) {
        int32_t id = 0;
        if (!ParseInt(args[i], id) || id <= 0) {
            std::cerr << "nyrvo-host: not an " << what << " id: " << args[i] << '\n';
            return false;
        }
        ids.push_back(id);
    }
    if (ids.empty()) {
        std::cerr << kUsage << '\n';
        return false;
    }
    return true;
}

// Downloads enclosures into a folder through the workers.
int DownloadEnclosures(Tkelpo &engine, TLoopDispatcher &dispatcher, const std::vector<std::string> &args) {
    TDynIntArray ids;
    if (!ParseIds(args, 2, "enclosure", ids))
        return 2;
    const std::vector<std::string> known =
        Column(engine, "select enclosure_id from enclosures where enclosure_id in (" + IdList(ids) + ")");
    TDynIntArray queued;
    for (int32_t id : ids)
        if (std::find(known.begin(), known.end(), std::to_string(id)) != known.end())
            queued.push_back(id);
        else
            gTally.enclosureFailures.push_back(Format("enclosure %d: no such enclosure", id));
    if (!queued.empty()) {
        engine.QueueEnclosureDownloads(queued, args[1]);
        if (const int rc = WaitForJobs(engine, dispatcher); rc != 0)
            return rc;
    }
    for (const std::string &failure : gTally.enclosureFailures)
        PrintFailure(failure);
    Print(Format("downloaded %d enclosures into %s, %d failed", gTally.enclosuresDone, args[1],
                 static_cast<int>(gTally.enclosureFailures.size())));
    return gTally.enclosureFailures.empty() && gTally.enclosuresDone == static_cast<int32_t>(queued.size())
               ? 0
               : 1;
}

// Fetches an address into a file through a worker.
int FetchRawData(Tkelpo &engine, TLoopDispatcher &dispatcher, const std::vector<std::string> &args) {
    if (args.size() != 3) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    // The body goes to a file beside the target, which it replaces only as a 2xx answer: an error
    // page is not the download, and a failure leaves an older file as it was.
    const fs::path target = args[2];
    const fs::path partial =
        target.parent_path() / ("." + target.filename().string() + ".part-" + std::to_string(::getpid()));
    if (!engine.QueueRawDataRequest(args[1], partial.string(), nullptr, 0, 0)) {
        std::cerr << "nyrvo-host: the request was not queued\n";
        return 1;
    }
    const int rc = WaitForJobs(engine, dispatcher);
    std::error_code ec;
    if (rc == 0 && gTally.rawDone && gTally.rawError.empty() && gTally.rawCode >= 200 &&
        gTally.rawCode < 300) {
        fs::rename(partial, target, ec);
        if (!ec) {
            Print(Format("fetched %lld bytes into %s", static_cast<long long>(gTally.rawSize), args[2]));
            return 0;
        }
        PrintFailure(args[2] + ": " + ec.message());
    } else if (rc == 0) {
        PrintFailure(gTally.rawDone ? FailureText(gTally.rawCode, gTally.rawError)
                                    : std::string("no answer from the workers"));
    }
    fs::remove(partial, ec);
    return rc != 0 ? rc : 1;
}

int ShowQueues(Tkelpo &engine) {
    const auto &workers = engine.Workers();
    for (size_t i = 0; i < workers.size(); ++i)
        Print(Format("worker %d: %d jobs", static_cast<int>(i + 1), workers[i]->QueueLength()));
    Print(Format("%d jobs in all", engine.TotalQueueLength()));
    return 0;
}

int ListFeeds(Tkelpo &engine) {
    engine.Feeds->LoadByIds({0}, "feed_id", 0, 0);
    for (int i = 0; i < engine.Feeds->Count(); ++i) {
        const TFeedProperty *feed = engine.Feeds->GetItem(i);
        Print(Format("%d\t%s\t%s\tlast code %d", feed->Id, feed->Title, feed->Link, feed->LastHTTPCode));
    }
    Print(Format("%d feeds", engine.Feeds->Count()));
    return 0;
}

const struct {
    const char *name;
    TArticleFlagType flag;
} kFlags[] = {{"none", cFTNoFlag}, {"red", cFTRed},       {"yellow", cFTYellow}, {"green", cFTGreen},
              {"blue", cFTBlue},   {"orange", cFTOrange}, {"purple", cFTPurple}};

const char *FlagName(TArticleFlagType flag) {
    for (const auto &f : kFlags)
        if (f.flag == flag)
            return f.name;
    return "red";
}

// read, unread and flag: through the article's own setters, which stamp the change for synchronisation.
int MarkArticles(Tkelpo &engine, const std::vector<std::string> &args) {
    const std::string &command = args[0];
    size_t first = 1;
    TArticleFlagType flag = cFTRed;
    if (command == "flag" && args.size() > 1)
        for (const auto &f : kFlags)
            if (args[1] == f.name) {
                flag = f.flag;
                first = 2;
            }
    TDynIntArray ids;
    if (!ParseIds(args, first, "article", ids))
        return 2;
    engine.Articles->LoadByIds(ids, true, "", 0, 0);
    int32_t marked = 0;
    std::set<int32_t> found;
    for (int i = 0; i < engine.Articles->Count(); ++i) {
        TArticleProperty *article = engine.Articles->GetItem(i);
        found.insert(article->Id);
        const bool stored = command == "flag"
                                ? article->SetFlag(flag)
                                : article->SetReadStatus(command == "read" ? cmarkAsRead : cmarkasUnRead);
        if (stored)
            ++marked;
        else
            PrintError(Format("article %d: the change was not stored", article->Id));
    }
    for (int32_t id : ids)
        if (!found.count(id))
            PrintError(Format("no article %d", id));
    const std::string what = command == "flag" ? std::string("flagged ") + FlagName(flag) : command;
    Print(Format("%d articles marked %s", marked, what));
    return marked == static_cast<int32_t>(ids.size()) ? 0 : 1;
}

// One line from standard input, not echoed when it is a terminal.
std::string ReadSecretLine() {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::cerr << "password: " << std::flush;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << '\n';
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// A clear-text password in the settings file would be unscrambled into garbage: this writes it as the
// settings store reads it.
int StorePassword(Tkelpo &engine, const std::string &settingsFile, const std::vector<std::string> &args) {
    static const char *const keys[] = {"smtppassword", "sync_password", "sync_proxypassword"};
    if (args.size() != 2 ||
        std::none_of(std::begin(keys), std::end(keys), [&](const char *k) { return args[1] == k; })) {
        std::cerr << "nyrvo-host: store-password KEY, KEY one of smtppassword, sync_password, "
                     "sync_proxypassword; the password comes from standard input\n";
        return 2;
    }
    const std::string password = ReadSecretLine();
    if (password.empty()) {
        PrintError("no password on standard input");
        return 1;
    }
    engine.Configuration->WriteString(args[1], password);
    Print(Format("%s stored scrambled in %s [misc]", args[1], settingsFile));
    return 0;
}

int ListArticles(Tkelpo &engine, const std::vector<std::string> &args) {
    if (args.size() > 2) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    TDynIntArray feedIds{0};
    if (args.size() == 2) {
        try {
            feedIds = {std::stoi(args[1])};
        } catch (const std::exception &) {
            std::cerr << "nyrvo-host: not a feed id: " << args[1] << '\n';
            return 2;
        }
    }
    engine.Feeds->LoadByIds(feedIds, "feed_id", 0, 0);
    int total = 0;
    for (int i = 0; i < engine.Feeds->Count(); ++i) {
        const TFeedProperty *feed = engine.Feeds->GetItem(i);
        Print(Format("feed %d %s", feed->Id, feed->Title));
        // The ids enclosures takes, per article.
        std::map<int32_t, std::string> enclosures;
        {
            platform::fb::Transaction tr(engine.GetMainConnection());
            tr.start();
            platform::fb::Query q(&tr);
            q.sql().setText("select e.article_id,e.enclosure_id from enclosures e join articles a on "
                            "a.id=e.article_id where a.feed_id=? order by e.enclosure_id");
            q.prepare();
            q.setParamInt(0, feed->Id);
            q.execute();
            for (; !q.eof(); q.next()) {
                std::string &list = enclosures[q.fieldAsInt(0)];
                list += (list.empty() ? "" : ",") + q.fieldAsString(1);
            }
            q.close();
            tr.commit();
        }
        engine.Articles->Load(feed->Id, "id", 0, 0);
        for (int a = 0; a < engine.Articles->Count(); ++a) {
            const TArticleProperty *article = engine.Articles->GetItem(a);
            std::string extra;
            if (article->Flag != cFTNoFlag)
                extra += std::string("\tflag ") + FlagName(article->Flag);
            if (auto e = enclosures.find(article->Id); e != enclosures.end())
                extra += "\tenclosures " + e->second;
            Print(Format("  %d\t%s\t%s\t%s%s", article->Id,
                         article->ReadStatus == cmarkAsRead ? "read" : "unread", article->Title,
                         article->Link, extra));
        }
        total += engine.Articles->Count();
    }
    Print(Format("%d articles", total));
    return 0;
}

int ImportOpml(Tkelpo &engine, TLoopDispatcher &dispatcher, const std::vector<std::string> &args) {
    if (args.size() != 2) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    TOPMLSubscriber subscriber(engine);
    subscriber.Attach();
    auto group = engine.OnOPMLGroupStart;
    engine.OnOPMLGroupStart = [group](int32_t level, const std::string &text, int32_t n) {
        Print(Format("event opml-folder level=%d %s", level, text));
        group(level, text, n);
    };
    auto node = engine.OnOPMLReadNode;
    engine.OnOPMLReadNode = [node](int32_t level, const std::string &type, const std::string &url,
                                   const std::string &text, int32_t n) {
        Print(Format("event opml-feed level=%d %s %s", level, url, text));
        return node(level, type, url, text, n);
    };
    engine.StartOPMLImport(args[1]);
    if (!dispatcher.runUntil([&] { return Signalled() || engine.OPMLImportsRunning() == 0; },
                             kImportTimeout)) {
        std::cerr << "nyrvo-host: the import did not end in time\n";
        return 1;
    }
    dispatcher.processPending();
    if (Signalled())
        return SignalExitCode();
    Print(Format("imported: %d feeds added, %d known, %d folders added", subscriber.FeedsAdded,
                 subscriber.FeedsKnown, subscriber.FoldersAdded));
    if (subscriber.FeedsRefused > 0)
        PrintError(Format("%d addresses left out: %s", subscriber.FeedsRefused, subscriber.LastRefusal));
    if (!subscriber.LastError.empty()) {
        PrintError(subscriber.LastError);
        return 1;
    }
    return 0;
}

int ExportOpml(Tkelpo &engine, const std::vector<std::string> &args) {
    if (args.size() != 2) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    engine.OPMLExportEvent = [](int32_t done, int32_t total) {
        Print(Format("event opml-export %d/%d", done, total));
    };
    std::string error;
    const bool written = engine.ExportOPML(args[1], error);
    if (!error.empty()) {
        std::cerr << "nyrvo-host: " << error << '\n';
        return 1;
    }
    Print(written ? "exported: " + args[1] : std::string("nothing to export"));
    return 0;
}

int MoveToArchive(Tkelpo &engine, const std::vector<std::string> &args) {
    TDynIntArray ids;
    for (size_t i = 1; i < args.size(); ++i) {
        int32_t id = 0;
        if (!ParseInt(args[i], id) || id <= 0) {
            std::cerr << "nyrvo-host: not an article id: " << args[i] << '\n';
            return 2;
        }
        ids.push_back(id);
    }
    if (ids.empty()) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    bool created = false;
    const int32_t archive = engine.GetArchiveFeed("", created, true);
    if (created)
        Print(Format("archive feed %d created", archive));
    // The engine answers with the number of ids given; what moves is what is live outside an archive.
    const std::string list = IdList(ids);
    const std::vector<std::string> live =
        Column(engine, "select id from articles where deleted=0 and id in (" + list + ")");
    const std::vector<std::string> movable = Column(
        engine, "select a.id from articles a join feeds f on f.feed_id=a.feed_id where a.deleted=0 and "
                "f.type_<>'" +
                    std::string(kArchiveType) + "' and a.id in (" + list + ")");
    // Ids that name nothing to move are said, not failed: the command reports what moved.
    for (int32_t id : ids) {
        const std::string text = std::to_string(id);
        if (std::find(live.begin(), live.end(), text) == live.end()) {
            PrintError(Format("no article %d", id));
        } else if (std::find(movable.begin(), movable.end(), text) == movable.end()) {
            Print(Format("article %d is in the archive already", id));
        }
    }
    if (!movable.empty())
        engine.MoveArticlesToArchive(archive, ids, false);
    Print(Format("%d articles moved to archive feed %d", static_cast<int>(movable.size()), archive));
    return 0;
}

// The document the article view transforms, as the engine writes it.
int PrintArticleXml(Tkelpo &engine, const std::vector<std::string> &args) {
    int32_t id = 0;
    if (args.size() != 2 || !ParseInt(args[1], id) || id <= 0) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    std::string xml;
    engine.BuildArticleXml(id, 1, "", "", xml);
    if (xml.empty()) {
        std::cerr << "nyrvo-host: no article " << id << '\n';
        return 1;
    }
    std::cout << xml;
    if (xml.back() != '\n')
        std::cout << '\n';
    return 0;
}

int SetVariable(Tkelpo &engine, const std::vector<std::string> &args) {
    int32_t item = 0, user = 0;
    if (args.size() < 5 || args.size() > 6 || !ParseInt(args[3], item) ||
        (args.size() == 6 && !ParseInt(args[5], user))) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    engine.setCustomVariable(args[1], args[2], item, args[4], user);
    Print(Format("%s %s/%s/%d", args[4] == "deletevar" ? "deleted" : "set", args[1], args[2], item));
    return 0;
}

int GetVariable(Tkelpo &engine, const std::vector<std::string> &args) {
    int32_t item = 0, user = 0;
    if (args.size() < 4 || args.size() > 6 || !ParseInt(args[3], item) ||
        (args.size() == 6 && !ParseInt(args[5], user))) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    std::string value;
    engine.getCustomVariable(args[1], args[2], item, args.size() > 4 ? args[4] : std::string(), user, value);
    Print(Format("%s/%s/%d = %s", args[1], args[2], item, value));
    return 0;
}

// ---- synchronisation

constexpr int32_t kSyncTimeoutMs = 45000;
constexpr int32_t kDefaultArticleAge = 5;

// What the synchroniser is told about the other side, from the command line and the settings.
struct SyncTarget {
    bool remote = false;
    std::string folder;
    std::string host;
    int32_t port = 21;
};

// A folder, or ftp://host[:port]/path (the path relative to the login folder). A login in the
// address is refused: it would end up in the shell's history.
bool ParseSyncTarget(const std::string &text, SyncTarget &target, std::string &error) {
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos) {
        if (text.empty()) {
            error = "no synchronisation folder given";
            return false;
        }
        target.folder = text;
        return true;
    }
    if (LowerCase(text.substr(0, scheme)) != "ftp") {
        error = "not a folder or an ftp:// address: " + text.substr(0, scheme) + "://...";
        return false;
    }
    const std::string rest = text.substr(scheme + 3);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    if (authority.find('@') != std::string::npos) {
        error = "the address must not hold a user name or password: put them in the settings keys "
                "sync_username and sync_password, or the password in NYRVO_FTP_PASSWORD";
        return false;
    }
    target.remote = true;
    target.host = authority;
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        int32_t port = 0;
        if (!ParseInt(authority.substr(colon + 1), port) || port <= 0 || port > 65535) {
            error = "not a port: " + authority.substr(colon + 1);
            return false;
        }
        target.host = authority.substr(0, colon);
        target.port = port;
    }
    if (target.host.empty()) {
        error = "no FTP server in " + text;
        return false;
    }
    if (slash != std::string::npos)
        target.folder = rest.substr(slash + 1);
    while (!target.folder.empty() && target.folder.back() == '/')
        target.folder.pop_back();
    return true;
}

// The proxy mode numbers of the stored type names; -1 for a name that is none of them.
int ProxyTypeNumber(const std::string &name) {
    static const struct {
        const char *name;
        int number;
    } types[] = {{"ftpPrCmHttpWithFtp", 6}, {"ftpPrUserSite", 1},   {"ftpPrCsmSite", 2},
                 {"ftpPrCmOpen", 3},        {"ftpPrCmUserPass", 4}, {"ftpPrCmTransparent", 5}};
    for (const auto &t : types)
        if (name == t.name)
            return t.number;
    return -1;
}

std::string EnvOr(const char *name, const std::string &fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

void ConfigureSync(Tkelpo &engine, Tkelpo_sync &sync, const SyncTarget &target) {
    TConfiguration &settings = *engine.Configuration;
    sync.Folder = target.folder;
    sync.RemoteMode = target.remote;
    if (!target.remote)
        return;
    sync.SetPort(target.port);
    sync.ConnectTimeout = kSyncTimeoutMs;
    sync.TransferTimeout = kSyncTimeoutMs;
    sync.SetHost(target.host);
    sync.SetUserName(settings.ReadString("sync_username", ""));
    sync.SetPassword(EnvOr("NYRVO_FTP_PASSWORD", settings.ReadString("sync_password", "")));
    if (settings.ReadInteger("sync_proxyenabled", 0) == 1) {
        sync.ProxySecure = settings.ReadInteger("sync_proxysecure", 0) == 1;
        sync.ProxyUserName = settings.ReadString("sync_proxyusername", "");
        sync.ProxyPassword = settings.ReadString("sync_proxypassword", "");
        sync.ProxyHost = settings.ReadString("sync_proxyaddress", "");
        sync.ProxyPort = settings.ReadInteger("sync_proxyport", 21);
        const int type = ProxyTypeNumber(settings.ReadString("sync_proxytype", "ftpPrCmOpen"));
        if (type >= 0)
            sync.ProxyType = static_cast<uint8_t>(type);
    }
}

// An import error that only says the other side has not uploaded yet.
bool HarmlessImportError(const std::string &error) {
    return error.empty() || error.find("Syncronization file not found") != std::string::npos ||
           error.find("nyrvosync.nyz: No such file or directory") != std::string::npos ||
           error.find("Cannot open") != std::string::npos;
}

int Synchronise(Tkelpo &engine, TLoopDispatcher &dispatcher, const std::vector<std::string> &args) {
    const std::string &command = args[0];
    const bool exporting = command != "sync-import", importing = command != "sync-export";
    if (args.size() < 2 || args.size() > (command == "sync-export" ? 3u : 2u)) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    SyncTarget target;
    std::string error;
    if (!ParseSyncTarget(args[1], target, error)) {
        std::cerr << "nyrvo-host: " << error << '\n';
        return 2;
    }
    int32_t days = engine.Configuration->ReadInteger("sync_articleage", kDefaultArticleAge);
    if (args.size() == 3 && (!ParseInt(args[2], days) || days <= 0)) {
        std::cerr << "nyrvo-host: not a number of days: " << args[2] << '\n';
        return 2;
    }

    // No scheduled update may change articles while they are merged.
    engine.SetUpdateTimerEnabled(false);
    Tkelpo_sync sync(&engine);
    ConfigureSync(engine, sync, target);
    sync.OnAppMessage = [&dispatcher] {
        dispatcher.processPending();
        return true;
    };
    // One line when a stage begins and one when it reaches its end; rows are counted, not listed.
    int lastDirection = -1, lastStage = -1;
    int64_t rows = 0;
    auto progress = [&](int direction, int stage, int64_t position, int64_t total) {
        if (direction == 0 && stage == 1) {
            ++rows;
        } else if (direction != lastDirection || stage != lastStage || (total >= 0 && position == total)) {
            Print(Format("event sync-progress %s stage=%d %d/%d", direction == 0 ? "upload" : "download",
                         stage, static_cast<int>(position), static_cast<int>(total)));
        }
        lastDirection = direction;
        lastStage = stage;
        dispatcher.processPending();
        return true;
    };
    sync.OnUploadProgress = progress;
    sync.OnDownloadProgress = progress;

    int32_t updated = 0;
    if (importing) {
        Print("downloading from " + args[1]);
        if (sync.ImportSyncFile(updated, error)) {
            Print(Format("imported: %d records updated", updated));
        } else if (command == "sync" && HarmlessImportError(error)) {
            Print("nothing to download: " + error);
        } else {
            std::cerr << "nyrvo-host: " << error << '\n';
            if (command == "sync")
                std::cerr << "nyrvo-host: upload skipped\n";
            return 1;
        }
    }
    if (exporting) {
        Print(Format("uploading the changes of the last %d days to %s", days, args[1]));
        error.clear();
        if (!sync.ExportSyncFile(error, days)) {
            std::cerr << "nyrvo-host: " << (error.empty() ? std::string("upload stopped") : error) << '\n';
            return 1;
        }
        Print(rows == 0 ? std::string("exported: nothing changed, nothing stored")
                        : Format("exported: %d articles", static_cast<int>(rows)));
    }
    if (command == "sync" && updated > 0)
        Print(Format("Updated %d records while doing synchronization.", updated));
    return 0;
}

// ---- mail

std::string EscapeHtml(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The article as one HTML page, made from the article document: its title as subject and heading,
// linked to the article's address, then its content. (The program's style sheets are not here.)
bool ArticlePage(Tkelpo &engine, int32_t id, std::string &subject, std::string &page) {
    std::string xml;
    engine.BuildArticleXml(id, 0, "", "", xml);
    if (xml.empty())
        return false;
    platform::xml::Document doc = platform::xml::Document::parse(xml);
    const platform::xml::Node entry = doc.ok() ? doc.root().findChildElement("ENTRY") : platform::xml::Node();
    if (!entry)
        return false;
    const platform::xml::Node title = entry.findChildElement("TITLE");
    const platform::xml::Node link = entry.findChildElement("LINK");
    const platform::xml::Node content = entry.findChildElement("CONTENT");
    subject = title ? title.text() : std::string();
    const std::string href = link ? link.attribute("href") : std::string();
    page = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\"><title>" +
           EscapeHtml(subject) + "</title></head><body>\n<h1>" +
           (href.empty() ? EscapeHtml(subject)
                         : "<a href=\"" + EscapeHtml(href) + "\">" + EscapeHtml(subject) + "</a>") +
           "</h1>\n<div>" + (content ? content.text() : std::string()) + "</div>\n</body></html>\n";
    return true;
}

int MailArticle(Tkelpo &engine, const std::vector<std::string> &args) {
    int32_t id = 0;
    if (args.size() != 3 || !ParseInt(args[1], id) || id <= 0 || Trim(args[2]).empty()) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    TConfiguration &settings = *engine.Configuration;
    const std::string senderName = settings.ReadString("sendername", "");
    const std::string senderAddress = settings.ReadString("senderemail", "");
    const std::string server = settings.ReadString("smtpserver", "");
    int32_t port = 0;
    if (!ParseInt(Trim(settings.ReadString("smtpport", "25")), port))
        port = 0;
    if (senderName.empty() || senderAddress.empty() || server.empty() || port <= 0) {
        std::cerr << "nyrvo-host: Please configure mail sending options first (sendername, senderemail, "
                     "smtpserver, smtpport)\n";
        return 1;
    }
    std::string subject, page;
    if (!ArticlePage(engine, id, subject, page)) {
        std::cerr << "nyrvo-host: no article " << id << '\n';
        return 1;
    }
    const std::string to = Trim(args[2]);
    try {
        engine.SendMail(to, senderName, senderAddress, subject, page, true, server, port,
                        settings.ReadString("smtpusername", ""),
                        EnvOr("NYRVO_SMTP_PASSWORD", settings.ReadString("smtppassword", "")), nullptr,
                        "utf-8");
    } catch (const std::exception &e) {
        std::cerr << "nyrvo-host: the mail was not sent: " << e.what() << '\n';
        return 1;
    }
    Print(Format("mailed: article %d to %s", id, to));
    return 0;
}

int Run(const Options &options) {
    if (!ForceOwnerOnlyDirectories(options.dataFolder)) {
        std::cerr << "nyrvo-host: " << FormatMsg(msg65147, options.dataFolder) << '\n';
        return 1;
    }

    TLoopDispatcher dispatcher;
    dispatcher.setErrorHandler([](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            std::cerr << "nyrvo-host: " << e.what() << '\n';
        } catch (...) {
            std::cerr << "nyrvo-host: unknown error\n";
        }
    });
    Tkelpo engine(&dispatcher);
    // The settings store's own name rule: the program's name, lower-cased, with ".ini".
    const std::string settingsFile =
        options.dataFolder + "/" + fs::path(TConfiguration::DefaultFileName()).filename().string();
    engine.Configuration->LoadFromFile(settingsFile);

    const std::string login = engine.Configuration->ReadString("dbloginname", kDefaultLogin);
    // Read without a default: a default would be taken for a scrambled value and unscrambled.
    const std::string password = engine.Configuration->ReadString("dbpassword", kDefaultPassword);
    engine.SetDbLoginname(login);
    engine.SetDbPassword(password);

    std::string path, error;
    const bool created =
        engine.CreateDatabase(options.dataFolder + "/" + kDatabaseFile, login, password, path, error);
    if (!error.empty()) {
        std::cerr << "nyrvo-host: " << error << '\n';
        return 1;
    }
    // Asynchronous writes, as the desktop program switches its database to: a synchronous write per
    // page costs a first update of many feeds several times its CPU. The attach sets the file's mode.
    for (TDbConnWrapper *connection :
         {engine.GetMainConnection(), engine.GetReaderConnection(), engine.GetWorkersConnection()}) {
        connection->setAsyncWrites(!options.forcedWrites);
        connection->setForcedWrites(options.forcedWrites);
    }
    engine.SetConnected(true);
    InstallStopHandlers();
    if (!engine.CreateTables(error)) {
        std::cerr << "nyrvo-host: the work table could not be emptied" << (error.empty() ? "" : ": ") << error
                  << '\n';
        return 1;
    }
    engine.SetUserAgent(Format(cUserAgentFormat, std::string(kProduct) + " " + kVersion));
    PrintEvents(engine);

    int rc = 0;
    const std::string command = options.command.empty() ? std::string() : options.command.front();
    if (command.empty()) {
        PrintSummary(engine, path, created);
        Print(kUsage);
    } else if (command == "subscribe") {
        rc = Subscribe(engine, options.command);
    } else if (command == "add") {
        rc = AddFeedByAddress(engine, dispatcher, options.command);
    } else if (command == "update") {
        rc = UpdateFeeds(engine, dispatcher, options.command);
    } else if (command == "queues") {
        rc = ShowQueues(engine);
    } else if (command == "enclosures") {
        rc = DownloadEnclosures(engine, dispatcher, options.command);
    } else if (command == "fetch") {
        rc = FetchRawData(engine, dispatcher, options.command);
    } else if (command == "feeds") {
        rc = ListFeeds(engine);
    } else if (command == "articles") {
        rc = ListArticles(engine, options.command);
    } else if (command == "import-opml") {
        rc = ImportOpml(engine, dispatcher, options.command);
    } else if (command == "export-opml") {
        rc = ExportOpml(engine, options.command);
    } else if (command == "archive") {
        rc = MoveToArchive(engine, options.command);
    } else if (command == "setvar") {
        rc = SetVariable(engine, options.command);
    } else if (command == "getvar") {
        rc = GetVariable(engine, options.command);
    } else if (command == "article-xml") {
        rc = PrintArticleXml(engine, options.command);
    } else if (command == "sync-export" || command == "sync-import" || command == "sync") {
        rc = Synchronise(engine, dispatcher, options.command);
    } else if (command == "mail") {
        rc = MailArticle(engine, options.command);
    } else if (command == "read" || command == "unread" || command == "flag") {
        rc = MarkArticles(engine, options.command);
    } else if (command == "store-password") {
        rc = StorePassword(engine, settingsFile, options.command);
    } else {
        std::cerr << "nyrvo-host: unknown command " << command << '\n' << kUsage << '\n';
        rc = 2;
    }
    // Events handed over meanwhile are printed before the engine stops.
    dispatcher.processPending();
    if (Signalled()) {
        // The workers end their jobs (each rolls back what it had not committed) before the
        // connections close; the run did not complete.
        engine.StopWorkerThreads(true);
        dispatcher.processPending();
        PrintError(Format("stopped by signal %d", gSignal.load()));
        return SignalExitCode();
    }
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        std::cerr << "nyrvo-host: " << error << '\n' << kUsage << '\n';
        return 2;
    }
    if (options.help) {
        Print(kUsage);
        return 0;
    }
    try {
        return Run(options);
    } catch (const std::exception &e) {
        PrintError(e.what());
        return 1;
    }
}
