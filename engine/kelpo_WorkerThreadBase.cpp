/*
 * Carries out one HTTP job at a time on the worker's own thread, from the request through to the
 * result. SendRequest collects the state of a job in an Exchange, transfer performs the request
 * with its authentication rounds and redirects, and finishEnclosure moves a finished download to
 * its final name before ProcessResult receives the payload. JobUrl, JobUserName and JobPassword
 * are members that change while a job runs, and the event methods pass copies of what they need to
 * handlers through SyncCall. Settings are guarded by WorkerLock. One stop flag cancels the
 * transfer, ends waits and suppresses the result, so it has to be set before waiting for a thread
 * that is still working.
 */
#include "kelpo_WorkerThreadBase.h"

#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <vector>

namespace kelpo {

namespace http = platform::http;

namespace {

// Source of the ids that event handlers receive. It is atomic so that workers constructed on
// different threads still get different numbers.
std::atomic<uint32_t> nextThreadId{1};

// libcurl's CURLE_OPERATION_TIMEDOUT: the platform layer files time-outs among the socket errors, the
// engine reports them as failures without a status.
constexpr int kCurlTimedOut = 28;

// Fixed English names, because HTTP dates do not follow the locale. Index 0 is Sunday, which the
// weekday calculation in FormatHttpDate relies on.
const char *const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Sizes are counted in 64 bits but reported in 32: 3000000000 becomes 2147483647 here, where a
// plain cast could turn it negative.
int32_t clampToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

bool containsNoCase(std::string_view text, std::string_view part) {
    return LowerCase(text).find(LowerCase(part)) != std::string::npos;
}

// Returns -1 for anything that is not a hexadecimal digit; percentDecode uses that as its validity
// test.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes only complete escapes and copies everything else as it stands: "%41%4" becomes "A%4". A
// "+" stays a plus sign.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// An absolute address in its parts; the user information is dropped.
struct UrlParts {
    // The path is empty or starts with "/", and the query is stored without its "?". The other
    // fields count only when ok is true, which needs a non-empty authority.
    std::string scheme, authority, path, query;
    bool ok = false;
};

// Position of "://" when the text starts with a scheme (letters, digits, "+", "-", "."), else npos.
size_t schemeEnd(std::string_view url) {
    size_t p = url.find("://");
    if (p == std::string_view::npos || p == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::string_view::npos;
    for (size_t i = 0; i < p; ++i) {
        char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::string_view::npos;
    }
    return p;
}

UrlParts splitUrl(std::string_view url) {
    UrlParts u;
    url = TrimView(url);
    size_t p = schemeEnd(url);
    if (p == std::string_view::npos)
        return u;
    u.scheme = std::string(url.substr(0, p));
    std::string_view rest = url.substr(p + 3);
    // The authority ends at the first of these characters, so an "@" further on in the path or
    // query is not taken for user information.
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    u.authority = std::string(authority);
    // The npos case is handled separately because substr would throw for a start beyond the end of
    // the text.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    size_t q = rest.find('?');
    u.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos)
        u.query = std::string(rest.substr(q + 1));
    u.ok = !u.authority.empty();
    return u;
}

// scheme://host:port, lower-cased, the default port written out: credentials belong to one origin.
std::string originOf(std::string_view url) {
    UrlParts u = splitUrl(url);
    if (!u.ok)
        return std::string();
    std::string scheme = LowerCase(u.scheme);
    std::string authority = LowerCase(u.authority);
    size_t colon = authority.rfind(':');
    // A colon followed later by "]" belongs to an IPv6 address: "[::1]" has no port, while
    // "[::1]:8080" has one.
    bool hasPort = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
    if (!hasPort)
        authority += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + authority;
}

std::string joinUrl(const std::string &scheme, const std::string &authority, const std::string &path,
                    const std::string &query) {
    std::string p = RemoveDotSegments(path);
    if (p.empty() || p[0] != '/')
        p.insert(p.begin(), '/');
    std::string out = scheme + "://" + authority + p;
    if (!query.empty())
        out += "?" + query;
    return out;
}

// A plain file name for the download folder: the last segment only, no control characters, no leading
// dots (never "." or ".."), at most 255 bytes.
std::string cleanFileName(std::string_view name) {
    // Both kinds of slash count as separators, so no directory part supplied by a server or an
    // address reaches the download folder.
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::string out;
    for (char c : name) {
        unsigned char b = static_cast<unsigned char>(c);
        // Unwanted characters become "_" instead of vanishing, which keeps the length. Bytes from
        // 0x80 upwards pass unchanged, so UTF-8 names survive.
        out += (b < 0x20 || b == 0x7F || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                c == '>' || c == '|')
                   ? '_'
                   : c;
    }
    // Leading dots, blanks and hyphens go, then trailing blanks and dots: "..-a.mp3 ." ends as
    // "a.mp3". A name made up of nothing else becomes empty, and chooseEnclosureName then turns to
    // another source.
    size_t lead = out.find_first_not_of(". -");
    out.erase(0, lead == std::string::npos ? out.size() : lead);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // A long name is shortened in front of its extension so that the file type is kept. An
    // extension of more than 16 bytes is treated as ordinary text and cut with the rest.
    if (out.size() > 255) {
        int32_t pos = 0, len = 0;
        std::string ext;
        SplitFileExtension(out, pos, len, ext);
        if (ext.size() > 16)
            ext.clear();
        // With a 4-byte ext the cut starts at 251. It moves back while it points at a UTF-8
        // continuation byte (binary 10xxxxxx), so no character is split in two.
        size_t cut = 255 - ext.size();
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out = out.substr(0, cut) + ext;
    }
    return out;
}

bool hasExtension(const std::string &name) {
    int32_t pos = 0, len = 0;
    std::string ext;
    SplitFileExtension(name, pos, len, ext);
    return pos > 0;
}

bool endsWithTmp(const std::string &name) {
    // Matches ".tmp" anywhere in the name and in either case: "a.TMP.mp3" counts as well as
    // "a.tmp".
    return containsNoCase(name, ".tmp");
}

std::string statusLine(const http::Response &r) {
    // An answer may come without a reason phrase, as HTTP/2 has none. The text after the first ")
    // " of HttpStatusText stands in for it, and without such a part the line ends after the
    // number.
    std::string reason = r.reason;
    if (reason.empty()) {
        reason = HttpStatusText(static_cast<int>(r.status));
        size_t close = reason.find(") ");
        reason = close == std::string::npos ? std::string() : reason.substr(close + 2);
    }
    std::string line = "HTTP/1.1 " + std::to_string(r.status);
    if (!reason.empty())
        line += " " + reason;
    return line;
}

bool removeIfEmpty(const std::string &path) {
    // The overloads with an error code do not throw, so a cleanup cannot hide the failure that led
    // to it. A file that has any content is left alone, which protects whatever replaced the
    // placeholder.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec)
        return std::filesystem::remove(path, ec);
    return false;
}

// A failure of the request (its text is the payload's error message).
struct ERequestFailed : Exception {
    explicit ERequestFailed(const std::string &message) : Exception(message) {}
};

} // namespace

// ---------------------------------------------------------------------------------------------
// HTTP dates

std::string FormatHttpDate(TDateTime utc) {
    // Whole seconds: the text has no finer grain, and rounding here keeps 59.9995 from reading as 60.
    const double seconds = std::round(utc * 86400.0);
    // Converts the rounded seconds back to days, so that the clock fields and the weekday below
    // come from the same instant.
    const TDateTime t = seconds / 86400.0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    DecodeDateTime(t, y, mo, d, h, mi, s, ms);
    const int64_t day = static_cast<int64_t>(std::floor(seconds / 86400.0));
    // The inner "% 7 + 7" keeps days before the epoch from giving a negative index. Example: day 2
    // is 1 January 1900, (2 + 7 + 6) % 7 = 1, a Monday.
    const int dow = static_cast<int>(((day % 7) + 7 + 6) % 7); // day 0, 30 December 1899, was a Saturday
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[dow], d,
                  kMonthNames[std::clamp(mo, 1, 12) - 1], y, h, mi, s);
    return buf;
}

// Splits the text into words and recognises the three date forms of HTTP by the number and shape
// of those words. utc is written only on success, so a caller's value survives a false result.
bool ParseHttpDate(std::string_view text, TDateTime &utc) {
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : text) {
        // A comma separates words just as a blank does, so "Sun,06 Nov" and "Sun, 06 Nov" are read
        // alike.
        if (c == ' ' || c == '\t' || c == ',') {
            if (!cur.empty())
                tokens.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        tokens.push_back(std::move(cur));
    // Gives 1 to 12, or 0 for a word that is no month; the 0 doubles as "no match" in the
    // conditions below.
    auto month = [](std::string_view m) -> int {
        for (int i = 0; i < 12; ++i)
            if (LowerCase(m) == LowerCase(kMonthNames[i]))
                return i + 1;
        return 0;
    };
    // At most four digits are accepted, so the sum cannot overflow. v may hold a partial value
    // after a failure and must not be used then.
    auto number = [](std::string_view s, int &v) {
        if (s.empty() || s.size() > 4)
            return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        return true;
    };
    // Demands exactly "hh:mm:ss". Ranges are not checked here; an exception from EncodeDateTime
    // further down turns into a false result.
    auto clock = [&](std::string_view s, int &h, int &mi, int &sec) {
        return s.size() == 8 && s[2] == ':' && s[5] == ':' && number(s.substr(0, 2), h) &&
               number(s.substr(3, 2), mi) && number(s.substr(6, 2), sec);
    };
    // The day name carries nothing the date does not.
    if (!tokens.empty() && !tokens[0].empty() && std::isalpha(static_cast<unsigned char>(tokens[0][0])) &&
        month(tokens[0]) == 0)
        tokens.erase(tokens.begin());
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::string zone;
    // The day name is gone by now, so the count tells the forms apart: "Nov 6 08:49:37 1994" has
    // four words, "06 Nov 1994 08:49:37 GMT" five, and "06-Nov-94 08:49:37 GMT" three.
    if (tokens.size() == 4 && month(tokens[0]) && number(tokens[1], d) && clock(tokens[2], h, mi, s) &&
        number(tokens[3], y)) {
        mo = month(tokens[0]); // asctime
    } else if (tokens.size() == 5 && number(tokens[0], d) && month(tokens[1]) && number(tokens[2], y) &&
               clock(tokens[3], h, mi, s)) {
        mo = month(tokens[1]); // IMF-fixdate
        zone = tokens[4];
    } else if (tokens.size() == 3 && tokens[0].size() >= 8 && clock(tokens[1], h, mi, s)) {
        // RFC 850: 06-Nov-94
        const std::string &dm = tokens[0];
        // The first and last hyphen have to differ, since the day, month and year need two
        // separators between them.
        size_t a = dm.find('-'), b = dm.rfind('-');
        if (a == std::string::npos || b == a || !number(dm.substr(0, a), d) ||
            !(mo = month(dm.substr(a + 1, b - a - 1))) || !number(dm.substr(b + 1), y))
            return false;
        // Only a year written with two digits gets a century: 94 becomes 1994, 69 becomes 2069 and
        // 70 becomes 1970. A four-digit year is taken as written.
        if (dm.size() - b - 1 == 2)
            y += y < 70 ? 2000 : 1900;
        zone = tokens[2];
    } else {
        return false;
    }
    double offsetDays = 0;
    // The asctime form names no zone and is read as UTC. A numeric zone is an offset to be
    // subtracted: 10:00:00 with "+0200" has an offset of 120 / 1440 days and gives 08:00:00 UTC.
    if (!zone.empty()) {
        std::string z = UpperCase(zone);
        if (z == "GMT" || z == "UTC" || z == "UT" || z == "Z") {
            offsetDays = 0;
        } else if ((z[0] == '+' || z[0] == '-') && z.size() == 5) {
            int hh = 0, mm = 0;
            if (!number(z.substr(1, 2), hh) || !number(z.substr(3, 2), mm))
                return false;
            offsetDays = (z[0] == '-' ? -1 : 1) * (hh * 60 + mm) / 1440.0;
        } else {
            return false;
        }
    }
    try {
        // The assignment comes last, so an exception from EncodeDateTime leaves utc as it was.
        utc = EncodeDateTime(y, mo, d, h, mi, s, 0) - offsetDays;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The worker

struct TkelpoWorkerThreadBase::Exchange {
    // State of a single SendRequest call, shared with transfer and finishEnclosure. The job kinds
    // are fixed once at the start, so a later change of the worker's job type cannot alter a
    // request halfway through.
    TQueueJobTypes jobType = CNoJob;
    bool enclosure = false;
    bool rawData = false;
    bool feedJob = false;
    bool addingFeed = false;
    // Points to the caller's record passed as userData and is not owned here; it is set for raw
    // data jobs only.
    THttpRawDataReq *raw = nullptr;
    std::unique_ptr<TkelpoTrdJobPropClass> payload;
    std::string folder; // enclosure: with a trailing "/"
    std::string tempPath;
    std::string fileName;
    std::string ifModifiedSince;
    std::string etag;
    http::Proxy proxy;
    http::Response response; // of the last answer
    // Becomes true once a request has returned, even a failed one. That is why responseCode also
    // checks for a positive status.
    bool responded = false;
    // Outcome.
    bool codeSet = false; // the failure carries its own code
    // Means something only together with codeSet; otherwise the result code is derived from the
    // answer.
    int32_t code = 0;
    bool noResult = false;   // a stop: nothing is handed on
    bool terminated = false; // the download handler asked to stop
    bool sizeExceeded = false;
    bool deadlinePassed = false;
    int64_t deadlineMs = 0; // the one that passed
    int64_t sizeTotal = 0;
    // The sink and progress callbacks can only answer "go on" or "abort", so they leave their
    // reason in fields like this one, and transfer turns it into a message afterwards.
    std::string sinkError;
    int64_t bodyBytes = 0; // of the current answer, decoded
    // Stays empty until finishEnclosure has settled where the file remains. An empty path tells
    // SendRequest to delete the temporary file.
    std::string keptPath;
    bool notModified = false; // a 304 where one answers the request: ends it as a failure would, no throw

    int32_t responseCode() const {
        return responded && response.status > 0 ? response.status : cNoStatusCode;
    }
    // Ends the request with a code chosen by the caller, for cases where the status would mislead
    // or does not exist, such as a feed refused before anything was sent. It never returns, and
    // the error switch in transfer depends on that.
    [[noreturn]] void fail(const std::string &message, int32_t ownCode) {
        codeSet = true;
        code = ownCode;
        throw ERequestFailed(message);
    }
};

TkelpoWorkerThreadBase::TkelpoWorkerThreadBase(TkelpoWorkerEnvironment environment, int32_t connectTimeoutMs,
                                               int32_t readTimeoutMs)
    : env_(std::move(environment)), threadId_(nextThreadId.fetch_add(1)),
      client_(std::make_unique<http::Client>()),
      connectTimeoutMs_(connectTimeoutMs > 0 ? connectTimeoutMs : cDefaultHttpTimeoutMs),
      readTimeoutMs_(readTimeoutMs > 0 ? readTimeoutMs : cDefaultHttpTimeoutMs) {
    // A stop ends a running transfer at once, not at the next block.
    cancelOnStop_ = std::make_unique<TStopFlag::TCallback>(stop_, [this] { client_->cancel(); });
    // Stops are chained: the engine's flag sets this worker's flag, whose callback cancels the
    // client. env_ is used because the constructor's parameter has already been moved from.
    if (env_.EngineStop)
        engineStopLink_ = std::make_unique<TStopFlag::TCallback>(*env_.EngineStop, [this] { stop_.set(); });
}

TkelpoWorkerThreadBase::~TkelpoWorkerThreadBase() {
    // The stop comes before the join, since otherwise a worker in the middle of a transfer would
    // hold the destructor up until that transfer ended.
    terminated_ = true;
    stop_.set();
    // Destroying a std::thread that is still joinable ends the process, so it is joined, or
    // detached when the destructor runs on the worker thread itself, where a join would wait for
    // its own end.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Released only after the join, and in this order: the engine's callback sets stop_, and the
    // callback of stop_ uses client_.
    engineStopLink_.reset();
    cancelOnStop_.reset();
}

void TkelpoWorkerThreadBase::Start() {
    // A second call does nothing while a thread is attached; WaitFor detaches nothing but joins,
    // after which a new thread could be started.
    if (thread_.joinable())
        return;
    thread_ = std::thread([this] {
        // An exception that left the thread function would end the whole process through
        // std::terminate.
        try {
            Execute();
        } catch (...) {
            // the thread body ends; the owner sees it in WaitFor
        }
    });
}

void TkelpoWorkerThreadBase::WaitFor() {
    // Requests no stop by itself, so it blocks for as long as Execute runs. It returns at once on
    // the worker's own thread and when no thread is left to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

// ---- settings and control

void TkelpoWorkerThreadBase::SetUserAgent(const std::string &text) {
    // Settings may change while the worker runs: writers lock exclusively, readers share. transfer
    // copies the value at its start, so a change takes effect with the next request.
    std::unique_lock lock(WorkerLock);
    userAgent_ = text;
}

std::string TkelpoWorkerThreadBase::GetUserAgent() const {
    std::shared_lock lock(WorkerLock);
    return userAgent_;
}

void TkelpoWorkerThreadBase::SetConnectTimeout(int32_t ms) {
    // Zero and negative values are ignored and the previous time-out stays in force.
    if (ms <= 0)
        return;
    std::unique_lock lock(WorkerLock);
    connectTimeoutMs_ = ms;
}

void TkelpoWorkerThreadBase::SetReadTimeout(int32_t ms) {
    std::unique_lock lock(WorkerLock);
    readTimeoutMs_ = ms;
}

int32_t TkelpoWorkerThreadBase::GetConnectTimeout() const {
    std::shared_lock lock(WorkerLock);
    return connectTimeoutMs_;
}

int32_t TkelpoWorkerThreadBase::GetReadTimeout() const {
    std::shared_lock lock(WorkerLock);
    return readTimeoutMs_;
}

void TkelpoWorkerThreadBase::SetTransferDeadline(int32_t ms) {
    // Ignores zero and negative values, so these cannot switch the deadline off. transfer uses the
    // value as it is for feeds and as the base of a longer limit for enclosures and raw data.
    if (ms <= 0)
        return;
    std::unique_lock lock(WorkerLock);
    transferDeadlineMs_ = ms;
}

int32_t TkelpoWorkerThreadBase::GetTransferDeadline() const {
    std::shared_lock lock(WorkerLock);
    return transferDeadlineMs_;
}

void TkelpoWorkerThreadBase::RequestStop() {
    stop_.set();
}

void TkelpoWorkerThreadBase::StopAndTerminate() {
    // The mark is set before the flag, so code woken by the stop already finds it.
    terminated_ = true;
    stop_.set();
}

bool TkelpoWorkerThreadBase::GetStopRequested() const {
    return stop_.isSet();
}

void TkelpoWorkerThreadBase::SetBusy(bool busy) {
    std::unique_lock lock(WorkerLock);
    busy_ = busy;
}

bool TkelpoWorkerThreadBase::GetBusy() const {
    std::shared_lock lock(WorkerLock);
    return busy_;
}

void TkelpoWorkerThreadBase::SetCurrentJobType(TQueueJobTypes jobType) {
    std::unique_lock lock(WorkerLock);
    currentJobType_ = jobType;
}

TQueueJobTypes TkelpoWorkerThreadBase::GetCurrentJobType() const {
    std::shared_lock lock(WorkerLock);
    return currentJobType_;
}

// Runs fn on the dispatcher's thread and waits. True means that fn ran to its end; false means
// that a stop came first or cut the wait short. Without a dispatcher fn runs directly on the
// calling thread.
bool TkelpoWorkerThreadBase::SyncCall(const std::function<void()> &fn) {
    if (GetStopRequested())
        return false;
    if (!env_.Dispatcher) {
        fn();
        return true;
    }
    return env_.Dispatcher->callAndWait(fn, &stop_) == TCallResult::Done;
}

// True means that the stop came, false that the full time went by; callers leave their work on
// true.
bool TkelpoWorkerThreadBase::SleepUnlessStopped(int ms) {
    return stop_.waitFor(std::chrono::milliseconds(ms));
}

bool TkelpoWorkerThreadBase::GetJobProxy(uint8_t &, std::string &server, int32_t &port, std::string &password,
                                         std::string &userName) {
    // Reports that the job has no proxy of its own, which makes SendRequest turn to the
    // configuration. The outputs are cleared so that nothing from an earlier call lingers.
    server.clear();
    port = 0;
    password.clear();
    userName.clear();
    return false;
}

bool TkelpoWorkerThreadBase::FeedLinkExists(const std::string &url) {
    // Without a lookup in the environment every address counts as new.
    return env_.FeedLinkExists ? env_.FeedLinkExists(url) : false;
}

// ---- events
// The handler may outlive the wait (a stop ends it while the handler runs), so each call owns copies
// of its arguments and the results are taken back only when it ran to the end.

void TkelpoWorkerThreadBase::DoHttpReqBegin() {
    if (!OnHttpReqBegin || GetStopRequested())
        return;
    try {
        SyncCall([handler = OnHttpReqBegin, id = threadId_, item = FeedId, url = JobUrl,
                  type = GetCurrentJobType()] { handler(id, item, url, type); });
    } catch (...) {
        // a failing display of the start does not stop the request
    }
}

void TkelpoWorkerThreadBase::DoHttpReqEnd(int32_t responseCode) {
    if (!OnHttpReqEnd || GetStopRequested())
        return;
    // Handler failures are dropped because this also runs while SendRequest is handling a failed
    // transfer; an exception from here would take the place of the real cause.
    try {
        SyncCall([handler = OnHttpReqEnd, id = threadId_, item = FeedId, url = JobUrl,
                  type = GetCurrentJobType(), responseCode] { handler(id, item, url, type, responseCode); });
    } catch (...) {
    }
}

bool TkelpoWorkerThreadBase::DoHttpAuthenticate() {
    if (!OnHttpAuthenticate || GetStopRequested())
        return false;
    struct State {
        std::string user, password;
    };
    // The handler writes into shared state, not into the members, because after a stop it may
    // still be running when this method has returned.
    auto state = std::make_shared<State>(State{JobUserName, JobPassword});
    try {
        bool ran = SyncCall(
            [handler = OnHttpAuthenticate, state, id = threadId_, op = FeedId <= 0 ? cInsert : cUpdate,
             url = JobUrl, item = FeedId,
             type = GetCurrentJobType()] { handler(id, op, url, item, type, state->user, state->password); });
        // On false the job's credentials remain as they were. transfer does not use the return
        // value and looks at the credentials themselves.
        if (!ran)
            return false;
    } catch (...) {
        return false; // no credentials from a failing handler
    }
    JobUserName = state->user;
    JobPassword = state->password;
    return true;
}

void TkelpoWorkerThreadBase::DoDownloading() {
    // Cleared on each call, so only a handler that ran to its end can request termination.
    TerminateDownload = false;
    if (!OnDownloading || GetStopRequested())
        return;
    auto terminate = std::make_shared<bool>(false);
    try {
        if (SyncCall([handler = OnDownloading, terminate, id = threadId_, done = BytesDownloaded,
                      total = BytesTotal, url = JobUrl, parent = ParentItemId, item = FeedId,
                      type = GetCurrentJobType()] {
                handler(id, done, total, url, parent, item, type, *terminate);
            }))
            TerminateDownload = *terminate;
    } catch (const std::exception &) {
        throw;
    } catch (...) {
        // The inner handler of SendRequest catches std::exception only. Anything else would fall
        // to its outer handler, and the job would end without a result.
        throw Exception("Unknown failure in the download handler");
    }
}

// ---- address helpers

void TkelpoWorkerThreadBase::ExtractUrlCredentials(std::string &url, std::string &userName,
                                                   std::string &password) {
    userName.clear();
    password.clear();
    size_t p = url.find("://");
    if (p == std::string::npos)
        return;
    size_t start = p + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    // The last "@" of the authority: a password may hold one, a path never counts.
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    // The backward search can run past the start of the authority; an "@" found there does not
    // belong to it.
    if (at == std::string::npos || at < start)
        return;
    std::string_view info = std::string_view(url).substr(start, at - start);
    // The first colon divides the two parts, so a password may contain further colons.
    size_t colon = info.find(':');
    userName = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos)
        password = percentDecode(info.substr(colon + 1));
    // Has to come last, because info is a view into url and erasing invalidates it.
    url.erase(start, at - start + 1);
}

std::string TkelpoWorkerThreadBase::ResolveRedirect(const std::string &current, const std::string &location) {
    std::string loc = Trim(location);
    UrlParts cur = splitUrl(current);
    if (!cur.ok)
        return current;
    if (loc.empty())
        return current;
    if (size_t p = schemeEnd(loc); p != std::string::npos) {
        // A location with another scheme is returned untouched, and transfer then decides whether
        // it may be followed. One with the same scheme is rebuilt, which drops its fragment and
        // user information and resolves dot segments.
        if (UpperCase(Trim(loc.substr(0, p))) != UpperCase(Trim(cur.scheme)))
            return loc;
        UrlParts l = splitUrl(loc);
        if (!l.ok)
            return current;
        return joinUrl(cur.scheme, l.authority, l.path, l.query);
    }
    // A location such as "//other/x" names a new host and takes over the current scheme.
    if (loc.compare(0, 2, "//") == 0) {
        UrlParts l = splitUrl(cur.scheme + ":" + loc);
        if (!l.ok)
            return current;
        return joinUrl(cur.scheme, l.authority, l.path, l.query);
    }
    if (size_t hash = loc.find('#'); hash != std::string::npos)
        loc.erase(hash);
    std::string path = loc, query;
    if (size_t q = loc.find('?'); q != std::string::npos) {
        path = loc.substr(0, q);
        query = loc.substr(q + 1);
    }
    if (path.empty()) {
        path = cur.path; // "?page=2" keeps the current document
    } else if (path[0] != '/') {
        // A relative path replaces everything after the last "/" of the current path; with no
        // slash at all it starts at the root.
        size_t slash = cur.path.rfind('/');
        path = (slash == std::string::npos ? std::string("/") : cur.path.substr(0, slash + 1)) + path;
    }
    return joinUrl(cur.scheme, cur.authority, path, query);
}

bool TkelpoWorkerThreadBase::IsProxyBypassed(const std::string &address) const {
    if (!env_.Configuration)
        return false;
    TStrings items;
    SplitSemicolonList(env_.Configuration->BypassList(), items);
    if (items.empty())
        return false;
    const std::string target = LowerCase(StripUrlScheme(address));
    for (const std::string &item : items) {
        std::string key = LowerCase(StripUrlScheme(item));
        // An empty entry is skipped because an empty text is found in every address and would
        // bypass the proxy altogether.
        if (!key.empty() && target.find(key) != std::string::npos)
            return true;
    }
    return false;
}

// ---- the exchange

void TkelpoWorkerThreadBase::SendRequest(const std::string &url, const std::string &ifModifiedSince,
                                         const std::string &etag, const std::string &userName,
                                         const std::string &password, const std::string &targetFolder,
                                         const std::string &fileName, void *userData,
                                         TFeedProperty *feedObject) {
    // Prepares the payload, runs the transfer, turns success or failure into result fields and
    // hands the payload to ProcessResult, unless a stop or the download handler ended the job.
    // Failures are reported in the payload and no exception leaves this method.
    try {
        Exchange x;
        x.jobType = GetCurrentJobType();
        x.enclosure = x.jobType == CgetEnclosure;
        x.rawData = x.jobType == CgetRawData;
        x.feedJob = x.jobType == CfeedOperation;
        x.addingFeed = x.feedJob && FeedId < 1;
        x.ifModifiedSince = Trim(ifModifiedSince);
        x.etag = Trim(etag);
        x.fileName = Trim(fileName);
        // A stop that comes after this still ends the transfer, even before it starts.
        client_->clearCancel();
        // These members are shared with the events and still hold the previous job's values.
        RedirectCount = 0;
        PermanentRedirect = false;
        BytesTotal = 0;
        BytesDownloaded = 0;
        TerminateDownload = false;
        // With an empty url the address already stored in JobUrl is used.
        if (!url.empty())
            JobUrl = url;

        // Credentials never travel inside the address: whatever it carried is taken out here, so that no
        // event, stored link or message shows it. A feed being added takes its credentials from there.
        JobUserName = userName;
        JobPassword = password;
        {
            std::string fromUser, fromPassword;
            ExtractUrlCredentials(JobUrl, fromUser, fromPassword);
            const bool inAddress = !fromUser.empty() || !fromPassword.empty();
            // Credentials in the address win for a feed being added; for other jobs they are used
            // only when the caller passed neither a user name nor a password.
            if (inAddress && (x.addingFeed || (JobUserName.empty() && JobPassword.empty()))) {
                JobUserName = fromUser;
                JobPassword = fromPassword;
            }
        }

        // The payload.
        if (x.rawData) {
            x.raw = static_cast<THttpRawDataReq *>(userData);
            KELPO_ASSERT(x.raw != nullptr && x.raw->Stream != nullptr, "Internal buffer rec is NIL");
            x.payload = std::make_unique<TkelpoTrdJobPropClass>(JobUrl, 4, std::string(), x.raw->Stream);
        } else if (x.enclosure) {
            // The folder comes from the argument, then from TargetFolder, then from the
            // environment, and at last is the current directory. It ends in "/" so that file names
            // can simply be appended.
            std::string folder = Trim(targetFolder.empty() ? TargetFolder : targetFolder);
            if (folder.empty())
                folder = env_.DownloadFolder;
            if (folder.empty())
                folder = ".";
            if (folder.back() != '/')
                folder += '/';
            x.folder = folder;
            try {
                std::error_code ec;
                std::filesystem::create_directories(folder, ec);
                x.tempPath = folder + TempDownloadFileName(folder);
                x.payload = std::make_unique<TkelpoTrdJobPropClass>(JobUrl, 3, x.tempPath);
            } catch (const std::exception &e) {
                // No file to download into: the job still gets its (failed) result.
                if (!x.tempPath.empty())
                    DeleteFileWide(x.tempPath);
                // This early exit reports phase 2 without a phase 1 before it. The credentials are
                // cleared here because the closing step further down is not reached.
                x.payload = std::make_unique<TkelpoTrdJobPropClass>(JobUrl, 0, std::string());
                x.payload->Failed = true;
                x.payload->ResultCode = cNoStatusCode;
                x.payload->ErrorMessage = http::maskUrlCredentials(e.what());
                JobUserName.clear();
                JobPassword.clear();
                if (!GetStopRequested())
                    ProcessResult(x.payload.get(), userData, 2, feedObject);
                return;
            }
        } else {
            x.payload = std::make_unique<TkelpoTrdJobPropClass>(JobUrl, 1, std::string());
        }
        x.payload->Failed = false;
        TkelpoTrdJobPropClass &payload = *x.payload;

        DoHttpReqBegin();

        bool handOn = true;
        try {
            // An enclosure is reported twice: phase 1 before the transfer with the temporary path,
            // phase 2 with the outcome. Other jobs get one call with phase 0.
            if (x.enclosure) {
                payload.FileName = x.tempPath;
                if (!GetStopRequested())
                    ProcessResult(x.payload.get(), userData, 1, feedObject);
            }
            // Runs exactly once whether the transfer succeeds or throws. It moves the credentials
            // into the payload, with the password encoded, and wipes them from the worker before
            // the end event goes out.
            auto closing = [&] {
                payload.UserName = JobUserName;
                if (!JobPassword.empty())
                    payload.Password = EncodeFeedPassword(JobPassword);
                JobUserName.clear();
                JobPassword.clear();
                DoHttpReqEnd(x.responseCode());
            };
            try {
                // Checked before anything is sent, so a feed already stored costs no request. The
                // address compared no longer contains credentials.
                if (x.addingFeed && FeedLinkExists(JobUrl))
                    x.fail(FormatMsg(msg65189, JobUrl), cFeedAlreadyStoredCode);

                uint8_t flag = 0;
                std::string proxyServer, proxyPassword, proxyUser;
                int32_t proxyPort = 0;
                // A proxy given for the job takes precedence, and the bypass list is then not
                // consulted. The configured proxy is used only when it is enabled and the address
                // is not on that list.
                if (GetJobProxy(flag, proxyServer, proxyPort, proxyPassword, proxyUser)) {
                    x.proxy.host = proxyServer;
                    x.proxy.port = proxyPort;
                    x.proxy.userName = proxyUser;
                    x.proxy.password = proxyPassword;
                } else if (env_.Configuration && env_.Configuration->ProxyEnabled() &&
                           !IsProxyBypassed(JobUrl)) {
                    x.proxy.host = Trim(env_.Configuration->ProxyServer());
                    x.proxy.port = env_.Configuration->ProxyPort();
                    x.proxy.userName = env_.Configuration->ProxyUserName();
                    x.proxy.password = env_.Configuration->ProxyPassword();
                    // Redirects to a bypassed address go direct too.
                    SplitSemicolonList(env_.Configuration->BypassList(), x.proxy.bypass);
                }

                if (GetStopRequested()) {
                    x.noResult = true;
                } else {
                    transfer(x);
                    // Reached only when transfer returns normally, a 304 included: a permanent
                    // move that ends in an error leaves the payload's address alone.
                    if (PermanentRedirect)
                        payload.Url = JobUrl;
                }
            } catch (...) {
                closing();
                throw;
            }
            closing();

            if (x.notModified) {
                // What the failure's handling below leaves for a 304: not failed, the status line kept.
                payload.ResultCode = x.responseCode();
                payload.ErrorMessage = http::maskUrlCredentials(statusLine(x.response));
                if (GetStopRequested() || x.noResult)
                    handOn = false;
            } else if (x.noResult || TerminateDownload || GetStopRequested()) {
                handOn = false;
            } else {
                // Writing left the position at the end; the receiver reads from the beginning.
                if (payload.Stream)
                    payload.Stream->SetPosition(0);
                payload.ResultCode = x.responseCode();
            }
        } catch (const std::exception &e) {
            payload.Failed = true;
            // A code given through fail goes before the status of the answer; without either, the
            // result is cNoStatusCode.
            payload.ResultCode = x.codeSet ? x.code : x.responseCode();
            // A 304 answers a conditional request; an enclosure needs its 200.
            if (payload.ResultCode == 304 && !x.enclosure)
                payload.Failed = false;
            std::string message = http::maskUrlCredentials(e.what());
            payload.ErrorMessage = message.empty() ? statusLine(x.response) : message;
            // transfer words such failures "Socket error: ...". The special code is set only when
            // no status arrived, so a real HTTP status is never overwritten.
            if (payload.ResultCode == cNoStatusCode && containsNoCase(payload.ErrorMessage, "socket error"))
                payload.ResultCode = cSocketErrorCode;
            if (GetStopRequested() || x.noResult)
                handOn = false;
        }

        // Only a 200 fills the header fields and gives an enclosure its final name. Another 2xx
        // status is handed on without them, and the enclosure's temporary file is then deleted.
        if (handOn && !payload.Failed && payload.ResultCode == 200) {
            try {
                const http::Headers &h = x.response.headers;
                payload.LastModified = h.get("Last-Modified");
                payload.ETag = h.get("etag");
                payload.ContentType = h.get("Content-Type");
                payload.ContentEncoding = h.get("Content-Encoding");
                payload.Server = h.get("Server");
                // A missing or unreadable length counts as 0 and does not fail the job. Example: a
                // gzip answer that declares 10000 bytes and inflates to 40000 gets a ContentLength
                // of 40000; if it was not decoded, the 10000 stays.
                int64_t declared = 0;
                try {
                    declared = std::stoll(h.get("Content-Length"));
                } catch (const std::exception &) {
                    declared = 0;
                }
                // The body arrives decoded: its length is what the parser gets.
                payload.ContentLength = x.response.decoded || declared <= 0 ? x.bodyBytes : declared;
                if (x.enclosure)
                    finishEnclosure(x);
            } catch (const std::exception &e) {
                payload.Failed = true;
                payload.ErrorMessage = http::maskUrlCredentials(e.what());
            }
        }

        // A partial download never stays behind as if it were a file.
        if (x.enclosure && x.keptPath.empty()) {
            // The stream is released first so that the file is closed before it is deleted.
            payload.FreeStream();
            DeleteFileWide(x.tempPath);
        }

        if (handOn && !GetStopRequested()) {
            int phase = 0;
            if (x.enclosure) {
                phase = 2;
                payload.FileName = x.keptPath.empty() ? x.tempPath : x.keptPath;
            }
            ProcessResult(x.payload.get(), userData, phase, feedObject);
        }
        TerminateDownload = false;
    } catch (...) {
        // Nothing of a request escapes.
        TerminateDownload = false;
        // An exception may have come before the closing step, so the credentials are wiped here as
        // well.
        JobUserName.clear();
        JobPassword.clear();
    }
}

// Repeats the request until an answer is neither a redirect to follow nor a 401 to retry, then
// judges the last answer. A normal return means a 2xx, a 304 for anything but an enclosure, a
// stop, or a 200 download ended by its handler; everything else throws.
void TkelpoWorkerThreadBase::transfer(Exchange &x) {
    TkelpoTrdJobPropClass &payload = *x.payload;
    http::Request q;
    q.userAgent = GetUserAgent();
    q.connectTimeoutMs = GetConnectTimeout();
    q.readTimeoutMs = GetReadTimeout();
    q.caFile = env_.CaFile;
    q.proxy = x.proxy;
    if (!x.ifModifiedSince.empty())
        q.headers.add("If-Modified-Since", x.ifModifiedSince);
    if (!x.etag.empty())
        q.headers.add("If-None-Match", x.etag);
    q.headers.add("Accept-Charset", "ISO-8859-1,utf-8;q=0.7,*;q=0.7");
    q.headers.add("Accept", "*/*");
    // Enclosures and raw data do not ask for compression, so what is written can be compared with
    // the declared length.
    if (!x.enclosure && !x.rawData)
        q.acceptEncoding = "gzip,identity";

    bool keepBody = true;
    int64_t streamStart = 0;
    // Method 0 downloads into the stream, 1 sends its content with PUT and other values send it
    // with POST. For an upload the stream is the source, so the answer must not be written over
    // it.
    if (x.rawData && x.raw->Method != 0) {
        q.method = x.raw->Method == 1 ? http::Method::Put : http::Method::Post;
        q.body = x.raw->Stream->ReadAllBytes();
        q.headers.add("Pragma", "no-cache");
        q.headers.add("Content-Type", x.raw->Method == 1 ? "application/octet-stream" : "text/html");
        keepBody = false; // the answer to an upload is not kept
    } else if (x.rawData) {
        // A download begins at the caller's current position, and what lies before it in the
        // stream is preserved.
        streamStart = payload.Stream->Position();
    }

    // Receives the body block by block; false aborts the transfer. The feed limit is tested before
    // writing, so the stream never grows beyond it.
    q.sink = [&](const char *data, std::size_t n) -> bool {
        if (x.feedJob && x.bodyBytes + static_cast<int64_t>(n) > cFeedSizeLimit) {
            // Counted after decoding: a small gzip answer can inflate without end.
            x.sizeExceeded = true;
            x.sizeTotal = std::max<int64_t>(BytesTotal, x.bodyBytes + static_cast<int64_t>(n));
            return false;
        }
        // A short write counts as a failure, since continuing would leave a gap in the document.
        if (keepBody && payload.Stream->Write(data, static_cast<int64_t>(n)) != static_cast<int64_t>(n)) {
            x.sinkError = "Can't write the download: " + std::string(std::strerror(errno));
            return false;
        }
        x.bodyBytes += static_cast<int64_t>(n);
        return true;
    };
    // Feeds and pages: one deadline for the whole transfer, redirects included. Enclosures and raw data
    // may take longer the larger they say they are.
    const int64_t deadlineMs = GetTransferDeadline();
    const bool scaledDeadline = x.enclosure || x.rawData;
    const auto started = std::chrono::steady_clock::now();
    auto deadlineFor = [&](uint64_t total) -> int64_t {
        // With a base of 60000 ms, an unknown total allows 600000 ms. A known total adds one
        // second for each full cDeadlineBytesPerSecond, so 100 times that many bytes add 100 s.
        if (!scaledDeadline)
            return deadlineMs;
        if (total == 0)
            return deadlineMs * 10;
        return deadlineMs + static_cast<int64_t>(total / cDeadlineBytesPerSecond) * 1000;
    };
    uint64_t lastReported = 0;
    // Called while the transfer runs and ends it by returning false. Stop and deadline are tested
    // before the handler is called, so a job that is over raises no further event.
    q.progress = [&](uint64_t received, uint64_t total) -> bool {
        if (TerminateDownload || GetStopRequested())
            return false;
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        if (elapsed > deadlineFor(total)) {
            x.deadlinePassed = true;
            x.deadlineMs = deadlineFor(total);
            return false;
        }
        BytesTotal = clampToInt32(static_cast<int64_t>(total));
        BytesDownloaded = clampToInt32(static_cast<int64_t>(received));
        // When the total is unknown, the bytes received so far stand in for it, and the handler
        // sees equal numbers.
        if (BytesTotal <= 0)
            BytesTotal = BytesDownloaded;
        // A feed that declares too large a size is ended here on its announcement, before the sink
        // has counted that much.
        if (x.feedJob && BytesTotal > cFeedSizeLimit) {
            x.sizeExceeded = true;
            x.sizeTotal = BytesTotal;
            return false;
        }
        // The client may report progress without new data; the handler is called only when the
        // number of received bytes has changed.
        if (OnDownloading && received > 0 && received != lastReported) {
            lastReported = received;
            DoDownloading();
            if (TerminateDownload) {
                x.terminated = true;
                return false;
            }
            // Each block hands over to the host's thread; a short pause lets it breathe.
            if (SleepUnlessStopped(5))
                return false;
        }
        return true;
    };

    const std::string firstOrigin = originOf(JobUrl);
    // hopUrl follows every redirect, while JobUrl, which the events show, changes only for
    // permanent ones.
    std::string hopUrl = JobUrl;
    // Once a redirect has left the first origin this stays false, even if a later one leads back
    // to it.
    bool sendCredentials = true;
    // The first request names no scheme; the challenge in a 401 selects it for the following ones.
    http::AuthScheme scheme = http::AuthScheme::None;
    int authRounds = 0;
    std::string triedUser, triedPassword;
    for (;;) {
        if (GetStopRequested()) {
            x.noResult = true;
            return;
        }
        // Each answer starts the body afresh: a 401 or redirect page is not part of the document.
        if (keepBody) {
            if (x.rawData) {
                // Cuts back to where the download began and no further, so content the caller
                // already had in the stream remains.
                payload.Stream->SetSize(streamStart);
                payload.Stream->SetPosition(streamStart);
            } else {
                payload.Stream->SetSize(0);
            }
        }
        x.bodyBytes = 0;
        lastReported = 0;
        if (!scaledDeadline) {
            // What is left of the deadline, so that redirects do not each get a new one.
            const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count();
            // With a deadline of 60000 ms and 20000 ms spent, 40000 ms remain. At least 1 is
            // passed because for libcurl a time-out of 0 means no limit.
            q.totalTimeoutMs = static_cast<long>(std::max<int64_t>(1, deadlineMs - spent));
        }
        q.url = hopUrl;
        q.auth = sendCredentials ? scheme : http::AuthScheme::None;
        q.userName = sendCredentials ? JobUserName : std::string();
        q.password = sendCredentials ? JobPassword : std::string();
        x.response = client_->perform(q);
        x.responded = true;
        const long status = x.response.status;

        // The limit on rounds ends an exchange in which the server keeps refusing new credentials.
        // After a change of origin a 401 is not answered at all and becomes the result.
        if (x.response.ok() && status == 401 && sendCredentials && authRounds < cMaxRedirects) {
            // Basic or Digest as the server asks; the user may give (other) credentials each round.
            http::AuthScheme offered =
                http::authSchemeFromChallenge(x.response.headers.get("WWW-Authenticate"));
            if (offered != http::AuthScheme::None) {
                ++authRounds;
                scheme = offered;
                // The handler is optional: if it supplies nothing, credentials stored with the job
                // are still tried. If these are refused and come back unchanged in the second
                // round, the loop ends with the 401.
                DoHttpAuthenticate();
                bool haveCredentials = !JobUserName.empty() || !JobPassword.empty();
                // The first round is exempt, as its credentials have not yet been sent with the
                // scheme that the server asks for.
                bool sameAsRejected =
                    authRounds > 1 && JobUserName == triedUser && JobPassword == triedPassword;
                if (GetStopRequested()) {
                    x.noResult = true;
                    return;
                }
                if (haveCredentials && !sameAsRejected) {
                    triedUser = JobUserName;
                    triedPassword = JobPassword;
                    continue;
                }
            }
        }

        // 308 moves the feed as 301 does; 303 asks for the target with a GET.
        if (x.response.ok() &&
            (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
            std::string location = x.response.headers.get("Location");
            // A redirect without a location cannot be followed; it leaves the loop and fails as a
            // status outside 200 to 299.
            if (!location.empty()) {
                ++RedirectCount;
                // A location's own credentials are never used: they would show in the job's address.
                std::string target = http::stripUrlCredentials(ResolveRedirect(hopUrl, location));
                // ResolveRedirect passes foreign schemes through, so this test is what keeps a
                // server from sending the job to something like a "file:" address.
                if (!IsHttpUrl(target))
                    x.fail("Redirect to \"" + target +
                               "\" refused: only http and https addresses are followed",
                           static_cast<int32_t>(status));
                if (status == 301 || status == 308) {
                    PermanentRedirect = true;
                    JobUrl = target;
                }
                // The other redirect statuses repeat the request with the same method and body.
                if (status == 303) {
                    q.method = http::Method::Get;
                    q.body.clear();
                }
                // The redirect that brings the count to cMaxRedirects already fails, so one fewer
                // than that can be followed. This also ends redirect loops.
                if (RedirectCount >= cMaxRedirects)
                    x.fail(FormatMsg(msg65174, cMaxRedirects), static_cast<int32_t>(status));
                // Credentials belong to the origin they were given for.
                if (originOf(target) != firstOrigin)
                    sendCredentials = false;
                hopUrl = target;
                // The new address gets a full set of rounds, and its first may use the same
                // credentials again because the comparison needs more than one round.
                authRounds = 0;
                // A short pause between hops that a stop ends at once.
                if (SleepUnlessStopped(45)) {
                    x.noResult = true;
                    return;
                }
                continue;
            }
        }
        break;
    }

    const http::Response &r = x.response;
    const int32_t status = static_cast<int32_t>(r.status);
    // The order matters: reasons recorded by the callbacks come before the client's own error,
    // because a transfer they aborted would otherwise be reported as some general failure.
    if (!r.ok()) {
        if (GetStopRequested()) {
            x.noResult = true;
            return;
        }
        if (x.sizeExceeded)
            x.fail(FormatMsg(msg65144, clampToInt32(x.sizeTotal), cFeedSizeLimit), x.responseCode());
        // An enclosure or raw download that was cut short is a short file, whatever status began it:
        // a 200 would make the caller take a truncated file for complete.
        const int32_t shortCode =
            (x.enclosure || x.rawData) && status > 0 ? cSocketErrorCode : x.responseCode();
        // Enclosures and raw data are timed by the progress callback. Feeds and pages can also run
        // into libcurl's total time-out, which is told apart from a failed connection by its text.
        if (x.deadlinePassed || (!scaledDeadline && r.curlCode == kCurlTimedOut &&
                                 r.errorText.find("Operation timed out") != std::string::npos))
            x.fail("Timed out: the transfer took longer than " +
                       std::to_string((x.deadlinePassed ? x.deadlineMs : deadlineMs) / 1000) + " s",
                   shortCode);
        // With a 200 this is a deliberate end: TerminateDownload is still set, so SendRequest
        // hands nothing on. With another status it is reported as a failure.
        if (x.terminated) {
            if (status == 200)
                return; // the handler ended a download that had its answer: no result
            x.fail("Download terminated", x.responseCode());
        }
        if (!x.sinkError.empty())
            x.fail(x.sinkError, shortCode);
        // The cases need no break because fail never returns.
        switch (r.error) {
        case http::ErrorKind::Socket:
            if (r.curlCode == kCurlTimedOut)
                x.fail("Timed out: " + r.errorText, shortCode);
            x.fail("Socket error: " + r.errorText, shortCode);
        case http::ErrorKind::NoStatus:
            x.fail("No HTTP answer: " + r.errorText, shortCode);
        case http::ErrorKind::Tls:
            x.fail("TLS error: " + r.errorText, shortCode);
        case http::ErrorKind::Truncated:
            x.fail("Answer cut short: " + r.errorText, shortCode);
        default:
            x.fail(r.errorText.empty() ? std::string(http::errorKindName(r.error)) : r.errorText, shortCode);
        }
    }
    if (status == 304 && !x.enclosure) {
        // Every unchanged feed answers so: no exception for the commonest answer of an update.
        x.notModified = true;
        return;
    }
    // This also catches a refused 401, a redirect without a location and a 304 for an enclosure.
    // No own code is set, so the status itself becomes the result code.
    if (status < 200 || status > 299)
        throw ERequestFailed(statusLine(r));
}

void TkelpoWorkerThreadBase::finishEnclosure(Exchange &x) {
    TkelpoTrdJobPropClass &payload = *x.payload;
    // The size has to be read before FreeStream, which releases the stream.
    const int64_t fileSize = payload.Stream ? payload.Stream->Size() : 0;
    payload.FreeStream(); // closes the file
    // A file shorter than declared is a broken download. The exception makes SendRequest mark the
    // job as failed, and as keptPath is still empty the temporary file is deleted.
    if (payload.ContentLength > 1 && fileSize < payload.ContentLength) {
        payload.ResultCode = cSocketErrorCode;
        RaiseMsg(msg65139);
    }
    chooseEnclosureName(x);
    if (x.folder + x.fileName == x.tempPath) {
        x.keptPath = x.tempPath; // no better name: the download keeps its own
        return;
    }
    // The name is claimed by creating it empty; the move may replace only that placeholder.
    const std::string finalPath = UniqueFileName(x.folder + x.fileName);
    // Copying is allowed for a move that a simple rename cannot do, such as one between file
    // systems.
    if (MoveFileWide(x.tempPath, finalPath,
                     MOVEFILE_REPLACE_PLACEHOLDER | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        x.keptPath = finalPath;
    } else {
        // errno is saved first because removing the placeholder may change it.
        const int err = errno;
        if (finalPath != x.tempPath)
            removeIfEmpty(finalPath);
        // Only a message is set and the job does not fail, since the download itself is complete.
        payload.ErrorMessage = FormatMsg(msg65145, err);
        x.keptPath = x.tempPath; // the complete download under its temporary name
    }
}

void TkelpoWorkerThreadBase::chooseEnclosureName(Exchange &x) {
    // Uses the address that finally answered, since after redirects it usually names the file
    // better than the one requested.
    const std::string fromAddress =
        cleanFileName(UrlToFileName(x.response.effectiveUrl.empty() ? JobUrl : x.response.effectiveUrl));
    const std::string given = cleanFileName(x.fileName);
    const std::string fromHeader =
        cleanFileName(Trim(ContentDispositionFileName(x.response.headers.get("Content-Disposition"))));
    // A name from the address such as "ep1.mp3" wins at once. If the address yields only "get" and
    // no name was given, a header name "ep1.mp3" is taken. Temporary names are passed over, and
    // names from the caller or the header need at least three bytes.
    std::string name;
    if (!fromAddress.empty() && !endsWithTmp(fromAddress) && hasExtension(fromAddress))
        name = fromAddress;
    else if (given.size() >= 3 && !endsWithTmp(given) && hasExtension(given))
        name = given;
    else if (fromHeader.size() >= 3 && !endsWithTmp(fromHeader))
        name = fromHeader; // the server's own name beats a document without extension
    else if (given.size() >= 3 && !endsWithTmp(given))
        name = given;
    else
        name = std::filesystem::path(x.tempPath).filename().string();
    // When nothing else fits, this is the temporary file's own name, which finishEnclosure
    // recognises by comparing paths and then leaves the file where it is.
    x.fileName = name;
}

} // namespace kelpo
