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
// smtpusername and smtppassword (or NYRVO_SMTP_PASSWORD). Passwords never come from the command line.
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
#include <string>
#include <vector>

#include "event_dispatcher.h"
#include "kelpo.h"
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
    "       sync-export TARGET [DAYS] | sync-import TARGET | sync TARGET | mail ARTICLE_ID TO]\n"
    "       TARGET: a folder or ftp://host[:port]/path";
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
    });
    engine.SetOnFeedProcessed([](uint32_t thread, int32_t, const std::string &url, int32_t feed,
                                 const std::string &title, int32_t items, TFeedOpType, void *userData,
                                 int32_t code, int32_t deleted, TErrorCategory category,
                                 const std::string &message, const TDynIntArray &ids) {
        Print(Format("event feed-processed thread=%u feed=%d code=%d items=%d new=%d deleted=%d error=%d "
                     "title=%s url=%s%s%s",
                     thread, feed, code, items, static_cast<int>(ids.size()), deleted,
                     static_cast<int>(category), title, url, message.empty() ? "" : " message=", message));
        // An added feed hands back its request record; the receiver frees it.
        delete static_cast<TAddFeedExt_ *>(userData);
    });
    engine.SetOnFeedAutoDiscovery([](const std::string &url, const TStrings &urls, const TStrings &) {
        Print(Format("event feed-links page=%s found=%d", url, static_cast<int>(urls.size())));
        for (const std::string &link : urls)
            Print("  " + link);
    });
    engine.SetOnEnclosureDownloaded([](uint32_t thread, uint32_t id, const std::string &url, int32_t size,
                                       const std::string &, const std::string &file, TErrorCategory category,
                                       const std::string &message) {
        Print(Format("event enclosure thread=%u id=%u size=%d error=%d file=%s url=%s %s", thread, id, size,
                     static_cast<int>(category), file, url, message));
    });
    engine.SetOnRawDataDownloaded([](int32_t thread, const std::string &url, const std::string &error,
                                     int32_t code, const std::string &type, int64_t size, PHttpRawDataReq) {
        Print(Format("event raw-data thread=%d code=%d size=%lld type=%s url=%s%s%s", thread, code,
                     static_cast<long long>(size), type, url, error.empty() ? "" : " message=", error));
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
    return WaitForJobs(engine, dispatcher);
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
        engine.Feeds->LoadByIds({0}, "feed_id", 0, 0);
        for (int i = 0; i < engine.Feeds->Count(); ++i)
            ids.push_back(engine.Feeds->GetItem(i)->Id);
    }
    if (ids.empty()) {
        Print("no feeds to update");
        return 0;
    }
    engine.QueueFeedUpdates(ids, true);
    return WaitForJobs(engine, dispatcher);
}

// Downloads enclosures into a folder through the workers.
int DownloadEnclosures(Tkelpo &engine, TLoopDispatcher &dispatcher, const std::vector<std::string> &args) {
    TDynIntArray ids;
    for (size_t i = 2; i < args.size(); ++i) {
        int32_t id = 0;
        if (!ParseInt(args[i], id) || id <= 0) {
            std::cerr << "nyrvo-host: not an enclosure id: " << args[i] << '\n';
            return 2;
        }
        ids.push_back(id);
    }
    if (ids.empty()) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    engine.QueueEnclosureDownloads(ids, args[1]);
    return WaitForJobs(engine, dispatcher);
}

// Fetches an address into a file through a worker.
int FetchRawData(Tkelpo &engine, TLoopDispatcher &dispatcher, const std::vector<std::string> &args) {
    if (args.size() != 3) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    if (!engine.QueueRawDataRequest(args[1], args[2], nullptr, 0, 0)) {
        std::cerr << "nyrvo-host: the request was not queued\n";
        return 1;
    }
    return WaitForJobs(engine, dispatcher);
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
        engine.Articles->Load(feed->Id, "id", 0, 0);
        for (int a = 0; a < engine.Articles->Count(); ++a) {
            const TArticleProperty *article = engine.Articles->GetItem(a);
            Print(Format("  %d\t%s\t%s\t%s", article->Id,
                         article->ReadStatus == cmarkAsRead ? "read" : "unread", article->Title,
                         article->Link));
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
    const int32_t moved = engine.MoveArticlesToArchive(archive, ids, false);
    Print(Format("%d articles moved to archive feed %d", moved, archive));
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
    engine.Configuration->LoadFromFile(options.dataFolder + "/" +
                                       fs::path(TConfiguration::DefaultFileName()).filename().string());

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
