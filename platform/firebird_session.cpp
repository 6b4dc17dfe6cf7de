/*
 * Runs SQL on an embedded Firebird database through the client library's C API. A Database
 * attaches and hands out a token that marks its statements as alive, a Transaction works on an
 * open Database, and a Query prepares, binds, executes and fetches inside an active Transaction.
 * The objects know each other by plain pointers and tell each other when one ends: a finished
 * transaction ends the cursors of its queries, and closing the database ends its transactions
 * first. Prepared statements are parked in a cache per database and reused by text. Failed API
 * calls become Error exceptions, except during clean-up, where they are mostly ignored.
 */
#include "platform/firebird_session.h"

#include <ibase.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <type_traits>
#include <unordered_map>

namespace platform::fb {

// The code treats handles as integers with 0 for "none" and casts the pointers from nativeHandle()
// back to the library's types, so a different handle type must stop the build.
static_assert(std::is_same_v<isc_db_handle, unsigned int>, "handle type of this client library");

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Errors

Error::Error(const std::string &message, int sqlCode, int64_t gdsCode, std::vector<int64_t> gdsCodes)
    : std::runtime_error(message), sqlCode_(sqlCode), gdsCode_(gdsCode), gdsCodes_(std::move(gdsCodes)) {}

// Looks through all codes of the error, not just the first: a status often starts with a general
// code and names the actual cause further on.
bool Error::hasGdsCode(int64_t code) const {
    return std::find(gdsCodes_.begin(), gdsCodes_.end(), code) != gdsCodes_.end();
}

namespace {

// fb_interpret moves p on to the next message and returns 0 after the last. It works on a copy of
// the pointer, so the caller can still read the same status from its start.
std::string statusText(const ISC_STATUS *status) {
    std::string text;
    char buf[1024];
    const ISC_STATUS *p = status;
    while (fb_interpret(buf, sizeof buf, &p) > 0) {
        if (!text.empty())
            text += "\n";
        text += buf;
    }
    return text;
}

std::vector<int64_t> statusCodes(const ISC_STATUS *st) {
    std::vector<int64_t> codes;
    // The vector is a run of clusters, each a type followed by its value. A counted string takes
    // three slots (type, length, address), the others two. For {gds, code, string, pointer, end}
    // the index goes 0, 2, 4 and one code is collected.
    for (size_t i = 0; i < ISC_STATUS_LENGTH && st[i] != isc_arg_end;) {
        ISC_STATUS type = st[i];
        if (type == isc_arg_gds)
            codes.push_back(st[i + 1]);
        i += (type == isc_arg_cstring) ? 3 : 2;
    }
    return codes;
}

// Text, codes and SQL code are all read before the throw. A caller that must clean up first has to
// use a second status array, or its clean-up call would overwrite the error reported here.
[[noreturn]] void raiseStatus(const ISC_STATUS *status, const std::string &prefix = std::string()) {
    std::string text = statusText(status);
    std::vector<int64_t> codes = statusCodes(status);
    int64_t first = codes.empty() ? 0 : codes.front();
    int sqlcode = static_cast<int>(isc_sqlcode(status));
    throw Error(prefix.empty() ? text : prefix + ": " + text, sqlcode, first, std::move(codes));
}

// ---------------------------------------------------------------------------------------------
// Parameter blocks

class ParamBlock {
public:
    // A parameter block starts with its version byte; the items follow in the order of the calls.
    explicit ParamBlock(char version) { buf_.push_back(version); }
    void tag(char t) { buf_.push_back(t); }
    // The length is stored in a single byte, hence the limit of 255. It holds for the file's
    // engine settings too, which are passed as one string.
    void str(char t, const std::string &v) {
        if (v.size() > 255)
            throw Error("Parameter too long: " + v.substr(0, 40) + "...");
        buf_.push_back(t);
        buf_.push_back(static_cast<char>(v.size()));
        buf_.insert(buf_.end(), v.begin(), v.end());
    }
    void int32(char t, int32_t v) {
        buf_.push_back(t);
        buf_.push_back(4);
        // Lowest byte first, whatever the byte order of the machine: 8192 is written as 00 20 00
        // 00.
        for (int i = 0; i < 4; ++i)
            buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void byte(char t, uint8_t v) {
        buf_.push_back(t);
        buf_.push_back(1);
        buf_.push_back(static_cast<char>(v));
    }
    // Transaction parameter blocks carry lengths only for some items.
    void tpbInt32(char t, int32_t v) {
        buf_.push_back(t);
        buf_.push_back(4);
        for (int i = 0; i < 4; ++i)
            buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    const char *data() const { return buf_.data(); }
    short size() const { return static_cast<short>(buf_.size()); }

private:
    std::vector<char> buf_;
};

// Creating a file in a folder needs both the right to write and the right to enter it.
bool writableDir(const std::string &dir) {
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Tries XDG_CACHE_HOME, then HOME, then the password database. A variable that is set but empty
// counts as not set. An empty result means no folder is known.
std::string userCacheFolder() {
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        return xdg;
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.cache";
    if (passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_dir)
        return std::string(pw->pw_dir) + "/.cache";
    return std::string();
}

// A static inside a function is created on first use, so the lock also works when called while
// other globals are still being set up.
std::mutex &envMutex() {
    static std::mutex m;
    return m;
}

// NYRVO_FB_PROFILE=<file>: thread CPU time and count per statement text, prepare, blob, start and
// commit, written to the file at exit. Off, it costs one test of a flag per call.
class StatementProfile {
public:
    // The environment is read once, on the first call; setting the variable later has no effect.
    // The object is not deleted, so the exit handler can still use it.
    static StatementProfile *get() {
        static StatementProfile *p = [] {
            const char *f = std::getenv("NYRVO_FB_PROFILE");
            return f && *f ? new StatementProfile(f) : nullptr;
        }();
        return p;
    }
    // CPU time of the calling thread, in nanoseconds: waiting for locks or the disk hardly counts.
    // Two values may be subtracted only when both come from the same thread.
    static int64_t now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    void add(const std::string &what, int64_t ns) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The pair holds the number of calls and the sum of nanoseconds; a new row starts as 0, 0.
        auto &e = rows_[what];
        ++e.first;
        e.second += ns;
    }

private:
    explicit StatementProfile(std::string file) : file_(std::move(file)) {
        // atexit takes a function without captures, so the handler finds the object again through
        // get().
        std::atexit([] { get()->write(); });
    }
    void write() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> rows(rows_.begin(), rows_.end());
        // The rows with the highest total time come first.
        std::sort(rows.begin(), rows.end(),
                  [](const auto &a, const auto &b) { return a.second.second > b.second.second; });
        // The process number is added so that several processes with the same setting do not
        // overwrite each other's file.
        const std::string name = file_ + "." + std::to_string(::getpid());
        if (FILE *f = std::fopen(name.c_str(), "w")) {
            for (const auto &[what, v] : rows) {
                // Line breaks in the SQL become blanks, so each row stays on one line.
                std::string one = what;
                std::replace(one.begin(), one.end(), '\n', ' ');
                // Total seconds, count and mean microseconds: 3000000 ns over 4 calls print as
                // 0.003 s, 4 x and 750.0 us.
                std::fprintf(f, "%10.3f s %9lld x %8.1f us  %s\n", v.second / 1e9,
                             static_cast<long long>(v.first),
                             v.first ? v.second / 1e3 / static_cast<double>(v.first) : 0.0, one.c_str());
            }
            std::fclose(f);
        }
    }
    std::string file_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> rows_;
};

// Adds the scope's thread CPU time to one row of the profile.
class ProfileScope {
public:
    ProfileScope(const char *what) : p_(StatementProfile::get()) {
        if (p_) {
            what_ = what;
            t0_ = StatementProfile::now();
        }
    }
    // The two strings are joined only when the profile is on, so a long SQL text is not copied on
    // each fetch otherwise.
    ProfileScope(const std::string &prefix, const std::string &text) : p_(StatementProfile::get()) {
        if (p_) {
            what_ = prefix + text;
            t0_ = StatementProfile::now();
        }
    }
    // Runs when an exception leaves the scope as well, so failed calls are counted too.
    ~ProfileScope() {
        if (p_)
            p_->add(what_, StatementProfile::now() - t0_);
    }

private:
    StatementProfile *p_;
    std::string what_;
    int64_t t0_ = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Lock folder

std::string chooseLockFolder(const std::string &defaultLockFolder) {
    // An empty result means that the engine's own choice can stay; otherwise it is the folder to
    // use instead. Nothing is created or changed here.
    std::string lockDir = defaultLockFolder;
    if (const char *env = std::getenv("FIREBIRD_LOCK"); env && *env)
        lockDir = env;
    std::error_code ec;
    bool usable;
    // A folder that does not exist yet is usable when it could be created in its direct parent. A
    // bare name such as "lock" has an empty parent path, which stands for the current folder.
    if (!fs::exists(lockDir, ec)) {
        fs::path parent = fs::path(lockDir).parent_path();
        usable = writableDir(parent.empty() ? std::string(".") : parent.string());
    } else {
        // Lock files made by another user (fb_init, one per database) must be writable too.
        usable = fs::is_directory(lockDir, ec) && writableDir(lockDir);
        // The loop stops at the first file that cannot be both read and written. An error while
        // listing ends the search and leaves the verdict as it is.
        for (auto it = fs::directory_iterator(lockDir, ec); usable && !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file(ec) && ::access(it->path().c_str(), R_OK | W_OK) != 0)
                usable = false;
        }
    }
    if (usable)
        return std::string();
    // With no cache folder known there is no better place to offer, so the default stays.
    std::string cache = userCacheFolder();
    if (cache.empty())
        return std::string();
    return cache + "/nyrvo/firebird";
}

// Does its work once per process and then returns the first answer. attach() calls it before
// touching the client library, because the engine takes FIREBIRD_LOCK from the environment and a
// later change would come too late.
std::string prepareEmbeddedEnvironment() {
    std::lock_guard<std::mutex> lock(envMutex());
    static bool done = false;
    static std::string chosen;
    if (done)
        return chosen;
    done = true;
    chosen = chooseLockFolder();
    if (!chosen.empty()) {
        std::error_code ec;
        // Errors are not reported here: if the folder cannot be made, the attach that follows
        // fails with the engine's own message.
        fs::create_directories(chosen, ec);
        fs::permissions(chosen, fs::perms::owner_all, fs::perm_options::replace, ec);
        ::setenv("FIREBIRD_LOCK", chosen.c_str(), 1);
    }
    return chosen;
}

// ---------------------------------------------------------------------------------------------
// Engine settings of every attach

namespace {
// One "name=value" line of the settings text, both sides trimmed.
struct AttachSetting {
    std::string name;
    std::string value;
};

std::mutex &attachConfigMutex() {
    static std::mutex m;
    return m;
}
// Hold attachConfigMutex while using the reference; attachConfig() returns a copy for that reason.
std::string &attachConfigText() {
    static std::string text;
    return text;
}

// '\r' is trimmed too, so settings with CR LF line ends give clean values.
std::string trimmedSetting(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool sameName(const std::string &a, const char *b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Lines without "=" or without a name are dropped; so is a line that would replace the provider.
std::vector<AttachSetting> parseSettings(const std::string &text) {
    std::vector<AttachSetting> out;
    size_t start = 0;
    // With <= the last line is read even without a line break. A text that ends in one gives an
    // extra empty line, which has no "=" and is dropped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // The line is split at the first "=", so a value may contain more of them: " A = b=c "
        // gives the name "A" and the value "b=c".
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            AttachSetting s{trimmedSetting(line.substr(0, eq)), trimmedSetting(line.substr(eq + 1))};
            if (!s.name.empty() && !sameName(s.name, "Providers"))
                out.push_back(std::move(s));
        }
        start = end + 1;
    }
    return out;
}

// The last matching line decides, even when its value is unusable: "2000" followed by "2000x"
// gives 0. Values must be whole numbers from 1 to below 2^30; 0 means not set.
int cachePagesOf(const std::vector<AttachSetting> &settings) {
    int pages = 0;
    for (const auto &s : settings)
        if (sameName(s.name, "DefaultDbCachePages")) {
            char *end = nullptr;
            const long v = std::strtol(s.value.c_str(), &end, 10);
            pages = (end && *end == '\0' && v > 0 && v < (1L << 30)) ? static_cast<int>(v) : 0;
        }
    return pages;
}
} // namespace

// Attachments that are already open keep what they have; the text is read when a database is
// attached.
void setAttachConfig(const std::string &lines) {
    std::lock_guard<std::mutex> lock(attachConfigMutex());
    attachConfigText() = lines;
}

std::string attachConfig() {
    std::lock_guard<std::mutex> lock(attachConfigMutex());
    return attachConfigText();
}

// The larger of the two figures wins: 500 buffers from the caller and a line with 2000 give 2000.
// A negative argument counts as 0.
int attachCachePages(int pageBuffers) {
    return std::max(std::max(pageBuffers, 0), cachePagesOf(parseSettings(attachConfig())));
}

std::string attachConfigItem(int pageBuffers) {
    const std::vector<AttachSetting> settings = parseSettings(attachConfig());
    // Only the embedded engine: a failure must give its own reason, not a network error from the
    // loopback provider that is tried after it.
    std::string config = "Providers=Engine12";
    // The embedded engine (Super mode) sizes the shared cache from its per-database setting when
    // the file is first attached; the DPB figure alone is not taken there.
    const int pages = std::max(std::max(pageBuffers, 0), cachePagesOf(settings));
    if (pages > 0)
        config += "\nDefaultDbCachePages=" + std::to_string(pages);
    // The cache line was already written above with the larger figure. Copying the caller's line
    // too would give the engine two entries for one name.
    for (const auto &s : settings)
        if (!sameName(s.name, "DefaultDbCachePages"))
            config += "\n" + s.name + "=" + s.value;
    return config;
}

// ---------------------------------------------------------------------------------------------
// TDateTime

namespace {
constexpr int32_t kDelphiEpochMjd = 15018;  // 1899-12-30 in days since 1858-11-17
constexpr int64_t kTicksPerDay = 864000000; // ISC_TIME_SECONDS_PRECISION * 86400
} // namespace

// Turns a day count with a fraction into Firebird's day number and ticks of 1/10000 s. For
// negative values the fraction still counts forward within the day: 2.5 gives day 15020 at 12:00,
// and -1.25 gives day 15017 at 06:00 (216000000 ticks).
Timestamp dateTimeToTimestamp(double dateTime) {
    double day = std::trunc(dateTime);
    double frac = std::fabs(dateTime - day);
    int64_t ticks = std::llround(frac * static_cast<double>(kTicksPerDay));
    int64_t d = static_cast<int64_t>(day);
    // Rounding can reach a full day, which is not a valid time: 0.99999999999 gives 864000000
    // ticks and becomes 0:00 of the next day.
    if (ticks >= kTicksPerDay) {
        ticks -= kTicksPerDay;
        d += 1;
    }
    return Timestamp{static_cast<int32_t>(d + kDelphiEpochMjd), static_cast<uint32_t>(ticks)};
}

// The reverse of dateTimeToTimestamp. Before day 0 the time is subtracted, because the fraction
// has no sign of its own: day 15017 with 216000000 ticks is -1 - 0.25 = -1.25.
double timestampToDateTime(Timestamp ts) {
    double day = static_cast<double>(ts.date - kDelphiEpochMjd);
    double frac = static_cast<double>(ts.time) / static_cast<double>(kTicksPerDay);
    return day >= 0 ? day + frac : day - frac;
}

// ---------------------------------------------------------------------------------------------
// Database

void Database::attach(bool creating) {
    if (handle_)
        throw Error("Database \"" + fileName_ + "\" is already open");
    if (fileName_.empty())
        throw Error("No database file name given");
    // Has to come before the first API call of the process.
    prepareEmbeddedEnvironment();

    ParamBlock dpb(isc_dpb_version1);
    dpb.str(isc_dpb_user_name, user_);
    if (!password_.empty())
        dpb.str(isc_dpb_password, password_);
    dpb.str(isc_dpb_lc_ctype, charset_);
    dpb.int32(isc_dpb_sql_dialect, dialect_);
    // The settings go in as text lines of one item and must fit into 255 bytes together, or str()
    // throws. The garbage collection policy comes last, after the caller's own lines.
    dpb.str(isc_dpb_config,
            attachConfigItem(pageBuffers_) + (cooperativeGc_ ? "\nGCPolicy=cooperative" : ""));
    // With neither flag set the item is left out and the database file keeps its own mode. When
    // both are set, forced writes win.
    if (asyncWrites_ || forcedWrites_)
        dpb.byte(isc_dpb_force_write, forcedWrites_ ? 1 : 0);
    // The item is sent only if the caller asked for buffers itself, but it then carries the larger
    // figure, the same as in the settings text.
    if (const int pages = attachCachePages(pageBuffers_); pages > 0 && pageBuffers_ > 0)
        dpb.int32(isc_dpb_num_buffers, pages);
    if (creating) {
        dpb.int32(isc_dpb_page_size, pageSize_);
        if (!defaultCharset_.empty())
            dpb.str(isc_dpb_set_db_charset, defaultCharset_);
    }

    ISC_STATUS_ARRAY status;
    isc_db_handle h = 0;
    if (creating) {
        // Firebird opens with O_EXCL as well; the check keeps the message ours and plain.
        std::error_code ec;
        // symlink_status looks at the link itself, so a link that points nowhere also counts as an
        // existing file.
        if (fs::exists(fs::symlink_status(fileName_, ec)))
            throw Error("Cannot create database \"" + fileName_ + "\": a file with that name exists");
        if (isc_create_database(status, 0, fileName_.c_str(), &h, dpb.size(), dpb.data(), 0))
            raiseStatus(status, "Cannot create database \"" + fileName_ + "\"");
    } else {
        if (isc_attach_database(status, 0, fileName_.c_str(), &h, dpb.size(), dpb.data()))
            raiseStatus(status, "Cannot open database \"" + fileName_ + "\"");
    }
    // Stored only after success, so a failed attach leaves the object closed. The new token sets
    // this attachment apart from earlier ones: statements hold the token they were made under, and
    // a different one marks them as stale.
    handle_ = h;
    ++generation_;
    token_ = std::make_shared<AttachmentToken>();
}

void Database::create() {
    attach(true);
}
void Database::open() {
    attach(false);
}

// The order matters: cached statements are freed while the attachment still exists, then the
// transactions are rolled back, since a detach with active transactions is refused, and then comes
// the detach. Closing a closed database does nothing.
void Database::close() {
    if (!handle_)
        return;
    clearStatementCache();
    {
        std::lock_guard<std::mutex> lock(trMutex_);
        // Despite its name this runs before the detach. trMutex_ is held here and each transaction
        // then takes its own qMutex_; other code must not take the two in the opposite order.
        for (Transaction *tr : transactions_)
            tr->forgetAfterDetach();
    }
    ISC_STATUS_ARRAY status;
    isc_db_handle h = handle_;
    ISC_STATUS rc = isc_detach_database(status, &h);
    // Queries that still hold a statement see this flag and forget the handle without passing it
    // to the library.
    if (token_)
        token_->alive = false;
    token_.reset();
    // The object counts as closed even if the detach failed; the error is raised after all state
    // has been reset.
    handle_ = 0;
    if (rc)
        raiseStatus(status, "Cannot close database \"" + fileName_ + "\"");
}

void Database::registerTransaction(Transaction *tr) {
    std::lock_guard<std::mutex> lock(trMutex_);
    transactions_.insert(tr);
}

void Database::unregisterTransaction(Transaction *tr) {
    std::lock_guard<std::mutex> lock(trMutex_);
    transactions_.erase(tr);
}

namespace {
// The reply is the item byte, a two-byte length with the low byte first, and the value. A page
// size of 8192 may arrive as item, 04 00, 00 20 00 00.
int64_t dbInfoValue(isc_db_handle *h, char item) {
    ISC_STATUS_ARRAY status;
    char items[] = {item, isc_info_end};
    char res[64];
    if (isc_database_info(status, h, sizeof items, items, sizeof res, res))
        raiseStatus(status);
    // The library can also answer with an error or truncation code in the first byte; its data
    // must not be read as the value.
    if (res[0] != item)
        throw Error("Unexpected database information reply");
    short len = static_cast<short>(isc_vax_integer(res + 1, 2));
    return isc_portable_integer(reinterpret_cast<const ISC_UCHAR *>(res + 3), len);
}
} // namespace

int Database::pageSizeOnDisk() {
    if (!handle_)
        throw Error("Database is not open");
    // Asks the attached database itself, so the answer can differ from the pageSize_ set for
    // creating one.
    return static_cast<int>(dbInfoValue(&handle_, isc_info_page_size));
}

int Database::pageBuffersInUse() {
    if (!handle_)
        throw Error("Database is not open");
    return static_cast<int>(dbInfoValue(&handle_, isc_info_num_buffers));
}

bool Database::forcedWritesOnDisk() {
    if (!handle_)
        throw Error("Database is not open");
    return dbInfoValue(&handle_, isc_info_forced_writes) != 0;
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Database *db) {
    setDatabase(db);
}

// An unfinished transaction is rolled back, and a failure is ignored because a destructor must not
// throw. The queries may live longer, so they are told to drop their pointer to this object.
Transaction::~Transaction() {
    if (handle_) {
        ISC_STATUS_ARRAY status;
        isc_rollback_transaction(status, &handle_);
        handle_ = 0;
    }
    {
        std::lock_guard<std::mutex> lock(qMutex_);
        for (Query *q : queries_)
            q->transactionGone();
        queries_.clear();
    }
    if (db_)
        db_->unregisterTransaction(this);
}

// A running transaction belongs to the old database, so it is rolled back before the switch. If
// that raises an error, the old database stays assigned.
void Transaction::setDatabase(Database *db) {
    if (db == db_)
        return;
    if (handle_)
        rollback();
    if (db_)
        db_->unregisterTransaction(this);
    db_ = db;
    if (db_)
        db_->registerTransaction(this);
}

// Builds the parameter block from params_ and starts the transaction. Changes to params_ take
// effect at the next start.
void Transaction::start() {
    if (handle_)
        throw Error("Transaction is already active");
    if (!db_ || !db_->connected())
        throw Error("Transaction has no open database");
    ParamBlock tpb(isc_tpb_version3);
    switch (params_.isolation) {
    case Isolation::Concurrency:
        tpb.tag(isc_tpb_concurrency);
        break;
    case Isolation::ReadCommitted:
        tpb.tag(isc_tpb_read_committed);
        // With record versions, a reader gets the last committed version of a row instead of
        // stumbling over another transaction's uncommitted change.
        tpb.tag(isc_tpb_rec_version);
        break;
    case Isolation::Consistency:
        tpb.tag(isc_tpb_consistency);
        break;
    }
    if (params_.wait) {
        tpb.tag(isc_tpb_wait);
        // Without this item a waiting transaction has no time limit of its own. It makes sense
        // only together with "wait", so the other branch leaves it out.
        if (params_.lockTimeout > 0)
            tpb.tpbInt32(isc_tpb_lock_timeout, params_.lockTimeout);
    } else {
        tpb.tag(isc_tpb_nowait);
    }
    tpb.tag(params_.readOnly ? isc_tpb_read : isc_tpb_write);

    ProfileScope ps("(start transaction)");
    ISC_STATUS_ARRAY status;
    isc_tr_handle h = 0;
    if (isc_start_transaction(status, &h, 1, static_cast<isc_db_handle *>(db_->nativeHandle()),
                              static_cast<unsigned short>(tpb.size()), tpb.data()))
        raiseStatus(status);
    handle_ = h;
}

// The server closes the cursors with the transaction. The queries just correct their flags and
// make no API call.
void Transaction::endCursors() {
    std::lock_guard<std::mutex> lock(qMutex_);
    for (Query *q : queries_)
        q->cursorEnded();
}

void Transaction::commit() {
    if (!handle_)
        throw Error("Transaction is not active");
    ProfileScope ps("(commit)");
    ISC_STATUS_ARRAY status;
    // If the commit fails, handle_ and the cursors stay as they are: the transaction is still
    // active, and the caller can roll it back or try again.
    if (isc_commit_transaction(status, &handle_))
        raiseStatus(status);
    handle_ = 0;
    endCursors();
}

void Transaction::rollback() {
    if (!handle_)
        throw Error("Transaction is not active");
    ProfileScope ps("(rollback)");
    ISC_STATUS_ARRAY status;
    ISC_STATUS rc = isc_rollback_transaction(status, &handle_);
    // A transaction whose rollback fails is gone on the server side as well (lost attachment).
    handle_ = 0;
    // Runs before the error is raised, so the queries do not keep believing in open cursors.
    endCursors();
    if (rc)
        raiseStatus(status);
}

// Makes the changes permanent but keeps the transaction and its context. Cursors survive this, so
// endCursors() is not called.
void Transaction::commitRetaining() {
    if (!handle_)
        throw Error("Transaction is not active");
    ISC_STATUS_ARRAY status;
    if (isc_commit_retaining(status, &handle_))
        raiseStatus(status);
}

void Transaction::rollbackRetaining() {
    if (!handle_)
        throw Error("Transaction is not active");
    ISC_STATUS_ARRAY status;
    if (isc_rollback_retaining(status, &handle_))
        raiseStatus(status);
}

// Called by Database::close() for each registered transaction. Errors are ignored, unlike in
// rollback(), so that one failing transaction does not stop the others from being ended.
void Transaction::forgetAfterDetach() {
    if (handle_) {
        ISC_STATUS_ARRAY status;
        isc_rollback_transaction(status, &handle_);
        handle_ = 0;
    }
    endCursors();
}

// ---------------------------------------------------------------------------------------------
// SQL text

void SqlText::clear() {
    lines_.clear();
    // A query remembers this counter when it prepares; a different value later means that the text
    // was edited and must be prepared again.
    ++changes_;
}

void SqlText::add(const std::string &line) {
    lines_.push_back(line);
    ++changes_;
}

// Splits at LF and drops a CR before it. Empty text gives one empty line, and a text ending in a
// line break gives an empty last line, so text() restores the same line structure.
void SqlText::setText(const std::string &text) {
    lines_.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines_.push_back(line);
        start = end + 1;
    }
    ++changes_;
}

std::string SqlText::text() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i)
            out += '\n';
        out += lines_[i];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Query

namespace {

// The memory comes from calloc, so it must go back through free and not delete.
struct XsqldaDeleter {
    void operator()(XSQLDA *p) const { std::free(p); }
};
using XsqldaPtr = std::unique_ptr<XSQLDA, XsqldaDeleter>;

// sqln is the number of column slots allocated here. The library puts the number it needs into
// sqld, and if that is larger the caller must allocate again. Zeroed memory leaves the data
// pointers null until buffers are attached.
XsqldaPtr newXsqlda(int n) {
    if (n < 1)
        n = 1;
    auto *p = static_cast<XSQLDA *>(std::calloc(1, XSQLDA_LENGTH(n)));
    if (!p)
        throw std::bad_alloc();
    p->version = SQLDA_VERSION1;
    p->sqln = static_cast<ISC_SHORT>(n);
    return XsqldaPtr(p);
}

bool isTextType(int t) {
    return t == SQL_TEXT || t == SQL_VARYING;
}

// What the server said about a parameter at prepare time. The setters overwrite type and length in
// the XSQLVAR, so the original has to be kept elsewhere.
struct Described {
    short type; // without the nullable bit
    short len;
    short scale;
    short subtype;
};

// Changes a to z and nothing else, independent of the locale; other bytes, such as those of UTF-8
// names, stay as they are.
std::string upperAscii(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

int64_t pow10i(int n) {
    int64_t r = 1;
    while (n-- > 0)
        r *= 10;
    return r;
}

// A negative scale is the number of decimals: -1234 with scale -2 gives "-12.34".
std::string scaledToString(int64_t v, int scale) {
    if (scale >= 0)
        return std::to_string(v);
    int64_t p = pow10i(-scale);
    bool neg = v < 0;
    // The magnitude is taken in unsigned arithmetic, since negating the smallest int64_t would
    // overflow. The sign is added separately, or -5 with scale -2 would lose it: the whole part is
    // 0, and the result must be "-0.05".
    uint64_t a = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::string frac = std::to_string(a % static_cast<uint64_t>(p));
    // Restores leading zeros: 5 with scale -2 has the remainder "5", which is padded to "05" and
    // gives "0.05".
    frac.insert(0, static_cast<size_t>(-scale) - frac.size(), '0');
    return (neg ? "-" : "") + std::to_string(a / static_cast<uint64_t>(p)) + "." + frac;
}

std::string doubleToString(double v) {
    char buf[64];
    // 15 digits hide the binary rounding error, so 0.1 prints as 0.1 and not as
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

std::string timestampToString(const ISC_TIMESTAMP &ts, bool withDate, bool withTime) {
    struct tm t {};
    isc_decode_timestamp(const_cast<ISC_TIMESTAMP *>(&ts), &t);
    char buf[64];
    // Time counts in 1/10000 s, so the remainder is the part below one second. It is printed with
    // four digits, and only when it is not zero.
    unsigned frac = ts.timestamp_time % 10000;
    if (withDate && withTime) {
        if (frac)
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%04u", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, frac);
        else
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    } else if (withDate) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    } else {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    }
    return buf;
}

} // namespace

// A statement with everything needed to run it. It moves between a Query and the cache as one
// object behind a unique_ptr, so the addresses that the XSQLVARs hold into the buffers and
// indicators stay valid.
struct Query_Impl {
    isc_stmt_handle stmt = 0;
    std::string text;                       // as prepared
    std::shared_ptr<AttachmentToken> token; // of the attachment the statement was allocated on
    bool prepared = false;
    uint64_t preparedChanges = 0;
    int stmtType = 0;
    int dialect = 3;
    int64_t fetched = 0;

    XsqldaPtr in;
    XsqldaPtr out;
    std::vector<Described> inDesc;
    std::vector<std::vector<char>> inBuf;
    std::vector<short> inInd;
    std::vector<std::vector<char>> outBuf;
    std::vector<short> outInd;
    std::vector<std::string> names;

    // True while the attachment that allocated the statement is open. After close() the handle
    // number may still be non-zero but means nothing.
    bool stmtAlive() const { return stmt && token && token->alive.load(); }
};

namespace {
// Frees the statement on the server if its attachment still exists, and otherwise just forgets the
// handle. Errors are ignored. The text and buffers remain until the next prepare.
void dropStatement(Query_Impl &m) {
    if (m.stmtAlive()) {
        ISC_STATUS_ARRAY status;
        isc_dsql_free_statement(status, &m.stmt, DSQL_drop);
    }
    m.stmt = 0;
    m.token.reset();
    m.prepared = false;
}
} // namespace

// Most recently kept first; a text may be there several times (queries running it side by side).
struct Database::StatementCache {
    std::mutex mutex;
    std::list<std::unique_ptr<Query_Impl>> kept;
    // Points into the list; list iterators stay valid while other entries come and go. Each change
    // has to be made in both containers, under the mutex.
    std::unordered_multimap<std::string, std::list<std::unique_ptr<Query_Impl>>::iterator> byText;

    // The cache must not be empty here; both callers check the size first. Several entries can
    // share a text, so the index entry is found by its iterator and not by the key alone.
    std::unique_ptr<Query_Impl> takeOldest() {
        auto it = std::prev(kept.end());
        auto range = byText.equal_range((*it)->text);
        for (auto i = range.first; i != range.second; ++i)
            if (i->second == it) {
                byText.erase(i);
                break;
            }
        std::unique_ptr<Query_Impl> m = std::move(*it);
        kept.erase(it);
        return m;
    }
    std::list<std::unique_ptr<Query_Impl>> takeAll() {
        // The index goes first, because its iterators would otherwise refer to entries that now
        // belong to the returned list.
        byText.clear();
        return std::move(kept);
    }
};

Database::Database() : cache_(std::make_unique<StatementCache>()) {}

// Transactions may outlive the database. Their pointer is cleared so that they do not try to
// unregister from it later.
Database::~Database() {
    try {
        close();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(trMutex_);
    for (Transaction *tr : transactions_)
        tr->db_ = nullptr;
    transactions_.clear();
}

void Database::setStatementCacheSize(size_t statements) {
    cacheSize_ = statements;
    // Statements are collected under the lock and freed after it is released, so other threads do
    // not wait for the calls into the engine.
    std::list<std::unique_ptr<Query_Impl>> dropped;
    {
        std::lock_guard<std::mutex> lock(cache_->mutex);
        while (cache_->kept.size() > statements)
            dropped.push_back(cache_->takeOldest());
    }
    for (auto &m : dropped)
        dropStatement(*m);
}

size_t Database::cachedStatements() {
    std::lock_guard<std::mutex> lock(cache_->mutex);
    return cache_->kept.size();
}

void Database::clearStatementCache() {
    std::list<std::unique_ptr<Query_Impl>> dropped;
    {
        std::lock_guard<std::mutex> lock(cache_->mutex);
        dropped = cache_->takeAll();
    }
    for (auto &m : dropped)
        dropStatement(*m);
}

// The entry leaves the cache for good, so two queries never run the same statement;
// keepStatement() puts it back later. Null means that the caller must prepare a new one.
std::unique_ptr<Query_Impl> Database::takeStatement(const std::string &text) {
    std::lock_guard<std::mutex> lock(cache_->mutex);
    auto found = cache_->byText.find(text);
    if (found == cache_->byText.end())
        return nullptr;
    auto it = found->second;
    std::unique_ptr<Query_Impl> m = std::move(*it);
    cache_->byText.erase(found);
    cache_->kept.erase(it);
    if (m->token != token_ || !m->stmtAlive())
        return nullptr; // cannot happen while close() empties the cache; dropped with the attachment
    return m;
}

void Database::keepStatement(std::unique_ptr<Query_Impl> statement) {
    std::unique_ptr<Query_Impl> evicted;
    {
        std::lock_guard<std::mutex> lock(cache_->mutex);
        // A statement of an earlier attachment, or any statement while caching is off, is not
        // stored but passed to dropStatement() below.
        if (statement->token != token_ || cacheSize_.load() == 0) {
            evicted = std::move(statement);
        } else {
            cache_->kept.push_front(std::move(statement));
            cache_->byText.emplace(cache_->kept.front()->text, cache_->kept.begin());
            // The new entry is at the front, so the one that goes is the longest unused. With a
            // limit of 2 and a third statement coming in, the first is dropped.
            if (cache_->kept.size() > cacheSize_.load())
                evicted = cache_->takeOldest();
        }
    }
    if (evicted)
        dropStatement(*evicted);
}

Query::Query(Transaction *tr) : impl_(std::make_unique<Impl>()) {
    setTransaction(tr);
}

Query::~Query() {
    // Has to run while tr_ is still set: the statement goes back to the cache of that
    // transaction's database.
    freeStatement();
    if (tr_) {
        std::lock_guard<std::mutex> lock(tr_->qMutex_);
        tr_->queries_.erase(this);
    }
}

// Called by the transaction's destructor while it holds qMutex_, so this must not lock it or touch
// the set of queries.
void Query::transactionGone() {
    tr_ = nullptr;
    cursorEnded();
}

void Query::cursorEnded() {
    cursorOpen_ = false;
    hasRow_ = false;
    eof_ = true;
}

void Query::setTransaction(Transaction *tr) {
    if (tr == tr_)
        return;
    // The old transaction is still assigned during these two calls, so the statement returns to
    // the right database's cache.
    close();
    unprepare();
    if (tr_) {
        std::lock_guard<std::mutex> lock(tr_->qMutex_);
        tr_->queries_.erase(this);
    }
    tr_ = tr;
    if (tr_) {
        std::lock_guard<std::mutex> lock(tr_->qMutex_);
        tr_->queries_.insert(this);
    }
}

// Parks the statement in the cache, or frees it. It is kept only if it is prepared, alive, of the
// current attachment and not DDL, and the cache is on.
void Query::freeStatement() {
    Impl &m = *impl_;
    Database *db = tr_ ? tr_->database() : nullptr;
    if (m.prepared && m.stmtAlive() && db && db->statementCacheSize() > 0 && m.token == db->token_ &&
        m.stmtType != isc_info_sql_stmt_ddl) {
        // The cursor is closed first, so the next user of a cached statement can execute it at
        // once.
        close();
        db->keepStatement(std::move(impl_));
        // impl_ must never be null. References to the old object are invalid from here on, which
        // callers have to respect.
        impl_ = std::make_unique<Impl>();
        return;
    }
    // A statement of a closed attachment is gone with it; its handle must not be touched.
    dropStatement(m);
    cursorEnded();
}

// False as well when the text was edited or the database closed since the last prepare.
bool Query::prepared() const {
    return impl_->prepared && impl_->stmtAlive() && impl_->preparedChanges == sql_.changes_;
}

void Query::unprepare() {
    close();
    freeStatement();
}

void Query::prepare() {
    Impl &m = *impl_;
    if (!tr_)
        throw Error("Query has no transaction");
    Database *db = tr_->database();
    if (!db || !db->connected())
        throw Error("Query's transaction has no open database");
    if (!tr_->inTransaction())
        throw Error("Query's transaction is not active");
    close();
    std::string text = sql_.text();
    if (db->statementCacheSize() > 0) {
        // If this query already holds the very statement for this text, it is used again without a
        // trip to the cache. This also covers a text that was edited and then restored.
        if (!(m.prepared && m.stmtAlive() && m.text == text && m.token == db->token_)) {
            if (m.stmt)
                freeStatement(); // kept when prepared, dropped when not
            std::unique_ptr<Impl> kept = db->takeStatement(text);
            // Uses *impl_ and not m: freeStatement() may have moved the object m refers to into
            // the cache.
            if (!kept)
                return prepareNew(*impl_, db, text);
            impl_ = std::move(kept);
        }
        // The statement starts like a new one: every parameter NULL.
        Impl &k = *impl_;
        for (auto &ind : k.inInd)
            ind = -1;
        k.preparedChanges = sql_.changes_;
        k.fetched = 0;
        return;
    }
    prepareNew(m, db, text);
}

void Query::prepareNew(Impl &m, Database *db, const std::string &text) {
    ProfileScope ps("(prepare) ", text);
    // This call cannot park the statement, because it is dead or of another attachment. It is
    // dropped in place, so m stays valid.
    if (m.stmt && (!m.stmtAlive() || m.token != db->token_))
        freeStatement();
    ISC_STATUS_ARRAY status;
    if (!m.stmt) {
        if (isc_dsql_allocate_statement(status, static_cast<isc_db_handle *>(db->nativeHandle()), &m.stmt))
            raiseStatus(status);
        m.token = db->token_;
    }
    // Stays false until the end, so a failure in any step below leaves a statement that will be
    // prepared anew.
    m.prepared = false;
    m.text = text;
    m.dialect = db->dialect();
    m.out = newXsqlda(20);
    if (isc_dsql_prepare(status, static_cast<isc_tr_handle *>(tr_->nativeHandle()), &m.stmt, 0, text.c_str(),
                         static_cast<unsigned short>(m.dialect), m.out.get()))
        raiseStatus(status);
    // Twenty slots are enough for most statements. With 25 columns sqld says 25, and the
    // description is fetched again into a larger area.
    if (m.out->sqld > m.out->sqln) {
        int n = m.out->sqld;
        m.out = newXsqlda(n);
        if (isc_dsql_describe(status, &m.stmt, static_cast<unsigned short>(m.dialect), m.out.get()))
            raiseStatus(status);
    }
    m.in = newXsqlda(10);
    if (isc_dsql_describe_bind(status, &m.stmt, static_cast<unsigned short>(m.dialect), m.in.get()))
        raiseStatus(status);
    if (m.in->sqld > m.in->sqln) {
        int n = m.in->sqld;
        m.in = newXsqlda(n);
        if (isc_dsql_describe_bind(status, &m.stmt, static_cast<unsigned short>(m.dialect), m.in.get()))
            raiseStatus(status);
    }

    // The statement type decides later whether execute() opens a cursor, how rowsAffected() counts
    // and whether the statement may be cached.
    char items[] = {isc_info_sql_stmt_type};
    char res[16];
    if (isc_dsql_sql_info(status, &m.stmt, sizeof items, items, sizeof res, res))
        raiseStatus(status);
    m.stmtType = 0;
    if (res[0] == isc_info_sql_stmt_type) {
        short len = static_cast<short>(isc_vax_integer(res + 1, 2));
        m.stmtType = static_cast<int>(isc_vax_integer(res + 3, len));
    }
    // DDL may change what kept statements mean (or wait on them): they go before it runs.
    if (m.stmtType == isc_info_sql_stmt_ddl)
        db->clearStatementCache();

    // Output buffers as described.
    int nOut = m.out->sqld;
    m.out->sqln = std::max<ISC_SHORT>(m.out->sqln, static_cast<ISC_SHORT>(nOut));
    m.outBuf.assign(static_cast<size_t>(nOut), {});
    m.outInd.assign(static_cast<size_t>(nOut), 0);
    m.names.assign(static_cast<size_t>(nOut), {});
    for (int i = 0; i < nOut; ++i) {
        XSQLVAR &v = m.out->sqlvar[i];
        int t = v.sqltype & ~1;
        // A VARYING value has a two-byte length in front of its characters, so sqllen 40 needs 42
        // bytes. At least 8 bytes are allocated.
        size_t size = static_cast<size_t>(v.sqllen) + (t == SQL_VARYING ? 2 : 0);
        m.outBuf[static_cast<size_t>(i)].assign(std::max<size_t>(size, 8), 0);
        v.sqldata = m.outBuf[static_cast<size_t>(i)].data();
        v.sqlind = &m.outInd[static_cast<size_t>(i)];
        // The lowest bit says that the null indicator is in use. It is set for every column, so
        // fieldIsNull() can rely on outInd.
        v.sqltype = static_cast<ISC_SHORT>(t | 1);
        // The alias given in the SELECT comes before the column's own name. Both have a length and
        // no guaranteed end mark.
        std::string name(v.aliasname, static_cast<size_t>(std::max<ISC_SHORT>(v.aliasname_length, 0)));
        if (name.empty())
            name.assign(v.sqlname, static_cast<size_t>(std::max<ISC_SHORT>(v.sqlname_length, 0)));
        m.names[static_cast<size_t>(i)] = name;
    }

    // Input parameters start as NULL of their described type.
    int nIn = m.in->sqld;
    m.inDesc.assign(static_cast<size_t>(nIn), {});
    m.inBuf.assign(static_cast<size_t>(nIn), {});
    m.inInd.assign(static_cast<size_t>(nIn), -1);
    for (int i = 0; i < nIn; ++i) {
        XSQLVAR &v = m.in->sqlvar[i];
        int t = v.sqltype & ~1;
        // Saved before the setters change type and length in the XSQLVAR.
        m.inDesc[static_cast<size_t>(i)] =
            Described{static_cast<short>(t), v.sqllen, v.sqlscale, v.sqlsubtype};
        size_t size = static_cast<size_t>(v.sqllen) + (t == SQL_VARYING ? 2 : 0);
        m.inBuf[static_cast<size_t>(i)].assign(std::max<size_t>(size, 8), 0);
        v.sqldata = m.inBuf[static_cast<size_t>(i)].data();
        v.sqlind = &m.inInd[static_cast<size_t>(i)];
        v.sqltype = static_cast<ISC_SHORT>(t | 1);
    }
    m.preparedChanges = sql_.changes_;
    m.prepared = true;
}

std::string Query::plan() {
    ensurePrepared();
    ISC_STATUS_ARRAY status;
    char items[] = {isc_info_sql_get_plan};
    // The reply's length field has 16 bits and the buffer size is a short: try small, then the most.
    for (short size : {short(4096), short(32767)}) {
        std::vector<char> res(static_cast<size_t>(size));
        if (isc_dsql_sql_info(status, &impl_->stmt, sizeof items, items, size, res.data()))
            raiseStatus(status);
        // The reply did not fit: the loop goes on with the larger buffer, and after the second
        // size the error below is raised.
        if (res[0] == isc_info_truncated)
            continue;
        // Another item in the reply means that the statement has no plan, which is not an error.
        if (res[0] != isc_info_sql_get_plan)
            return std::string();
        auto len = static_cast<size_t>(isc_vax_integer(res.data() + 1, 2));
        // Three bytes of the buffer are taken by the item and the length, so a longer plan cannot
        // be complete.
        if (len > static_cast<size_t>(size) - 3)
            continue;
        std::string text(res.data() + 3, len);
        size_t b = text.find_first_not_of("\n ");
        size_t e = text.find_last_not_of("\n ");
        return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    }
    throw Error("The plan of the statement is longer than 32767 bytes");
}

// The setters and execute() go through this, so editing the SQL text leads to a new prepare on the
// next use, with all parameters back to NULL.
void Query::ensurePrepared() {
    if (!prepared())
        prepare();
}

int Query::paramCount() {
    ensurePrepared();
    return impl_->in->sqld;
}

namespace {
// Parameters are counted from 0.
void checkParam(const XSQLDA *in, int index) {
    if (index < 0 || index >= in->sqld)
        throw Error("Parameter index " + std::to_string(index) + " out of range (" +
                    std::to_string(in->sqld) + " parameters)");
}
} // namespace

void Query::setParamString(int index, std::string_view value) {
    ensurePrepared();
    Impl &m = *impl_;
    checkParam(m.in.get(), index);
    const Described &d = m.inDesc[static_cast<size_t>(index)];
    // setParamBlob() passes non-blob parameters back here. The two tests are exact opposites, so
    // the calls cannot go round in a circle.
    if (d.type == SQL_BLOB) {
        setParamBlob(index, value);
        return;
    }
    // 32767 bytes less the two of the length field.
    if (value.size() > 32765)
        throw Error("Text parameter too long (" + std::to_string(value.size()) + " bytes)");
    XSQLVAR &v = m.in->sqlvar[index];
    auto &buf = m.inBuf[static_cast<size_t>(index)];
    // The described length stays while the value fits, so the statement's message is not rebuilt.
    short cap = isTextType(d.type) ? d.len : 0;
    // A length that grew for an earlier value is kept. With 40 bytes described, a value of 10
    // leaves 40, one of 60 raises it to 60, and the next short value stays at 60.
    if ((v.sqltype & ~1) == SQL_VARYING)
        cap = std::max(cap, v.sqllen);
    cap = std::max<short>(cap, static_cast<short>(value.size()));
    if (buf.size() < static_cast<size_t>(cap) + 2)
        buf.resize(static_cast<size_t>(cap) + 2);
    // Sent as text whatever the described type is; the server converts it, for example to a number
    // or a date.
    v.sqltype = SQL_VARYING | 1;
    v.sqllen = cap;
    v.sqlscale = 0;
    v.sqlsubtype = isTextType(d.type) ? d.subtype : 0;
    // resize() may have moved the buffer, so the address is set again each time.
    v.sqldata = buf.data();
    auto len = static_cast<unsigned short>(value.size());
    std::memcpy(buf.data(), &len, 2);
    if (!value.empty())
        std::memcpy(buf.data() + 2, value.data(), value.size());
    m.inInd[static_cast<size_t>(index)] = 0;
}

namespace {
// Binds a value of fixed size and replaces the described type by the value's own; the server
// converts it to the column's type. The scale is 0, so integers are passed as whole numbers, not
// as scaled units.
template <typename T>
void setFixed(XSQLDA *in, std::vector<std::vector<char>> &bufs, std::vector<short> &inds, int index,
              short type, T value) {
    XSQLVAR &v = in->sqlvar[index];
    auto &buf = bufs[static_cast<size_t>(index)];
    if (buf.size() < sizeof(T))
        buf.resize(sizeof(T));
    v.sqltype = static_cast<ISC_SHORT>(type | 1);
    v.sqllen = sizeof(T);
    v.sqlscale = 0;
    v.sqlsubtype = 0;
    // The address is renewed because the buffer may have been resized, here or for an earlier
    // value.
    v.sqldata = buf.data();
    std::memcpy(buf.data(), &value, sizeof(T));
    inds[static_cast<size_t>(index)] = 0;
}
} // namespace

void Query::setParamInt(int index, int32_t value) {
    ensurePrepared();
    checkParam(impl_->in.get(), index);
    setFixed<ISC_LONG>(impl_->in.get(), impl_->inBuf, impl_->inInd, index, SQL_LONG, value);
}

void Query::setParamInt64(int index, int64_t value) {
    ensurePrepared();
    checkParam(impl_->in.get(), index);
    setFixed<ISC_INT64>(impl_->in.get(), impl_->inBuf, impl_->inInd, index, SQL_INT64, value);
}

void Query::setParamDouble(int index, double value) {
    ensurePrepared();
    checkParam(impl_->in.get(), index);
    setFixed<double>(impl_->in.get(), impl_->inBuf, impl_->inInd, index, SQL_DOUBLE, value);
}

void Query::setParamDateTime(int index, double value) {
    ensurePrepared();
    checkParam(impl_->in.get(), index);
    Timestamp ts = dateTimeToTimestamp(value);
    ISC_TIMESTAMP t;
    t.timestamp_date = ts.date;
    t.timestamp_time = ts.time;
    setFixed<ISC_TIMESTAMP>(impl_->in.get(), impl_->inBuf, impl_->inInd, index, SQL_TIMESTAMP, t);
}

void Query::setParamNull(int index) {
    ensurePrepared();
    checkParam(impl_->in.get(), index);
    // Only the indicator changes; the type and the buffer stay, and the next setter makes the
    // parameter non-null again.
    impl_->inInd[static_cast<size_t>(index)] = -1;
}

// The content is written to a new blob first, and the parameter then carries just its id. The blob
// belongs to the current transaction, so the statement must be executed in the same one.
void Query::setParamBlob(int index, std::string_view value) {
    ensurePrepared();
    Impl &m = *impl_;
    checkParam(m.in.get(), index);
    const Described &d = m.inDesc[static_cast<size_t>(index)];
    if (d.type != SQL_BLOB) {
        setParamString(index, value);
        return;
    }
    ProfileScope ps("(blob)");
    ISC_STATUS_ARRAY status;
    isc_blob_handle blob = 0;
    ISC_QUAD id{};
    if (isc_create_blob2(status, static_cast<isc_db_handle *>(tr_->database()->nativeHandle()),
                         static_cast<isc_tr_handle *>(tr_->nativeHandle()), &blob, &id, 0, nullptr))
        raiseStatus(status);
    size_t pos = 0;
    while (pos < value.size()) {
        // Segments have a 16-bit length, so the value goes in pieces: 70000 bytes become 32768,
        // 32768 and 4464. An empty value writes no segment and gives an empty blob, not NULL.
        auto n = static_cast<unsigned short>(std::min<size_t>(value.size() - pos, 32768));
        if (isc_put_segment(status, &blob, n, value.data() + pos)) {
            // A second status array, so that cancelling does not overwrite the error raised next.
            ISC_STATUS_ARRAY st2;
            isc_cancel_blob(st2, &blob);
            raiseStatus(status);
        }
        pos += n;
    }
    if (isc_close_blob(status, &blob))
        raiseStatus(status);
    setFixed<ISC_QUAD>(m.in.get(), m.inBuf, m.inInd, index, SQL_BLOB, id);
    // setFixed() has reset the subtype to 0; the described one (text or binary) is put back.
    m.in->sqlvar[index].sqlsubtype = d.subtype;
}

void Query::execute() {
    ensurePrepared();
    Impl &m = *impl_;
    if (!tr_->inTransaction())
        throw Error("Query's transaction is not active");
    // A cursor still open from the previous run has to be closed before the statement can be
    // executed again.
    close();
    ProfileScope ps("", m.text);
    ISC_STATUS_ARRAY status;
    auto *trh = static_cast<isc_tr_handle *>(tr_->nativeHandle());
    XSQLDA *in = m.in->sqld > 0 ? m.in.get() : nullptr;
    auto dialect = static_cast<unsigned short>(m.dialect);
    m.fetched = 0;
    if (m.stmtType == isc_info_sql_stmt_select || m.stmtType == isc_info_sql_stmt_select_for_upd) {
        if (isc_dsql_execute(status, trh, &m.stmt, dialect, in))
            raiseStatus(status);
        cursorOpen_ = true;
        eof_ = false;
        hasRow_ = false;
        // The first row is fetched at once, so after execute() the caller can test for the end and
        // read fields without calling next().
        next();
    } else if (m.out->sqld > 0) {
        // A statement with output but no cursor, such as INSERT ... RETURNING, delivers its single
        // row here. As cursorOpen_ stays false, the following next() reports the end.
        if (isc_dsql_execute2(status, trh, &m.stmt, dialect, in, m.out.get()))
            raiseStatus(status);
        hasRow_ = true;
        eof_ = false;
    } else {
        if (isc_dsql_execute(status, trh, &m.stmt, dialect, in))
            raiseStatus(status);
        eof_ = true;
    }
}

void Query::next() {
    Impl &m = *impl_;
    if (!cursorOpen_) {
        hasRow_ = false;
        eof_ = true;
        return;
    }
    ProfileScope ps("(fetch) ", m.text);
    ISC_STATUS_ARRAY status;
    ISC_STATUS rc = isc_dsql_fetch(status, &m.stmt, static_cast<unsigned short>(m.dialect), m.out.get());
    // 100 is the fetch code for "no more rows". The cursor itself stays open until close() or the
    // end of the transaction.
    if (rc == 100) {
        hasRow_ = false;
        eof_ = true;
        return;
    }
    if (rc) {
        hasRow_ = false;
        eof_ = true;
        raiseStatus(status);
    }
    // rowsAffected() returns this count for a SELECT.
    ++m.fetched;
    hasRow_ = true;
    eof_ = false;
}

void Query::close() {
    Impl &m = *impl_;
    if (cursorOpen_ && m.stmtAlive()) {
        // A cursor the commit or rollback already ended cannot be closed twice: nothing is lost.
        ISC_STATUS_ARRAY status;
        // DSQL_close ends the cursor but keeps the statement prepared, unlike DSQL_drop in
        // dropStatement().
        isc_dsql_free_statement(status, &m.stmt, DSQL_close);
    }
    cursorEnded();
}

// For a SELECT this is the number of rows fetched so far, not the size of the result. For other
// statements the server is asked.
int64_t Query::rowsAffected() {
    Impl &m = *impl_;
    if (!m.stmtAlive())
        return 0;
    if (m.stmtType == isc_info_sql_stmt_select || m.stmtType == isc_info_sql_stmt_select_for_upd)
        return m.fetched;
    ISC_STATUS_ARRAY status;
    char items[] = {isc_info_sql_records};
    char res[64];
    if (isc_dsql_sql_info(status, &m.stmt, sizeof items, items, sizeof res, res))
        raiseStatus(status);
    if (res[0] != isc_info_sql_records)
        return 0;
    int64_t ins = 0, upd = 0, del = 0;
    // Skips the item byte and the two length bytes of the whole reply. Then come entries of one
    // byte for the kind, two for the length, and the count itself.
    const char *p = res + 3;
    const char *end = res + sizeof res;
    while (p < end && *p != isc_info_end) {
        char item = *p++;
        short len = static_cast<short>(isc_vax_integer(p, 2));
        p += 2;
        int64_t v = isc_portable_integer(reinterpret_cast<const ISC_UCHAR *>(p), len);
        p += len;
        if (item == isc_info_req_insert_count)
            ins = v;
        if (item == isc_info_req_update_count)
            upd = v;
        if (item == isc_info_req_delete_count)
            del = v;
    }
    switch (m.stmtType) {
    case isc_info_sql_stmt_insert:
        return ins;
    case isc_info_sql_stmt_update:
        return upd;
    case isc_info_sql_stmt_delete:
        return del;
    default:
        // Other kinds, such as a procedure call, may change rows in several ways, so the counts
        // are added up.
        return ins + upd + del;
    }
}

int Query::fieldCount() const {
    // 0 until a statement has been prepared; this does not prepare one itself.
    return impl_->prepared ? impl_->out->sqld : 0;
}

std::string Query::fieldName(int index) const {
    if (index < 0 || index >= fieldCount())
        throw Error("Column index " + std::to_string(index) + " out of range");
    return impl_->names[static_cast<size_t>(index)];
}

std::vector<std::string> Query::fieldNames() const {
    return impl_->prepared ? impl_->names : std::vector<std::string>();
}

int Query::fieldIndex(const std::string &name) const {
    std::string up = upperAscii(name);
    int n = fieldCount();
    // An exact match goes before one that ignores case, so quoted names such as "Id" and "ID" can
    // both be reached. With duplicate names the first column wins.
    for (int i = 0; i < n; ++i)
        if (impl_->names[static_cast<size_t>(i)] == name)
            return i;
    for (int i = 0; i < n; ++i)
        if (upperAscii(impl_->names[static_cast<size_t>(i)]) == up)
            return i;
    return -1;
}

int Query::indexOf(const std::string &name) const {
    int i = fieldIndex(name);
    if (i < 0)
        throw Error("Column \"" + name + "\" not found");
    return i;
}

// Each field reader passes through this check, directly or by way of fieldIsNull(), so no buffer
// is read without a current row.
void Query::checkColumn(int index) const {
    if (!hasRow_)
        throw Error("No current row");
    if (index < 0 || index >= fieldCount())
        throw Error("Column index " + std::to_string(index) + " out of range (" +
                    std::to_string(fieldCount()) + " columns)");
}

bool Query::fieldIsNull(int index) const {
    checkColumn(index);
    // A negative indicator is how the library marks NULL.
    return impl_->outInd[static_cast<size_t>(index)] < 0;
}

namespace {

const XSQLVAR &var(const XSQLDA *out, int index) {
    return out->sqlvar[index];
}

// Gives the stored integer without applying the scale: 12.34 in a NUMERIC(9,2) comes out as 1234,
// and the caller divides. False means that the type is not an integer.
bool integerValue(const XSQLVAR &v, int64_t &value) {
    switch (v.sqltype & ~1) {
    case SQL_SHORT: {
        int16_t x;
        // Copied with memcpy because the buffer is an array of char and must not be read through
        // an int16_t pointer.
        std::memcpy(&x, v.sqldata, 2);
        value = x;
        return true;
    }
    case SQL_LONG: {
        int32_t x;
        std::memcpy(&x, v.sqldata, 4);
        value = x;
        return true;
    }
    case SQL_INT64: {
        int64_t x;
        std::memcpy(&x, v.sqldata, 8);
        value = x;
        return true;
    }
    case SQL_BOOLEAN:
        value = *reinterpret_cast<const unsigned char *>(v.sqldata) ? 1 : 0;
        return true;
    default:
        return false;
    }
}

// Counts the bytes that start a character; continuation bytes (10xxxxxx) are left out.
size_t utf8Length(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string rawText(const XSQLVAR &v) {
    if ((v.sqltype & ~1) == SQL_VARYING) {
        unsigned short len;
        // The length in front of the characters is the real one; sqllen is just the maximum.
        std::memcpy(&len, v.sqldata, 2);
        return std::string(v.sqldata + 2, len);
    }
    std::string s(v.sqldata, static_cast<size_t>(v.sqllen));
    // A CHAR(n) of a multi-byte character set arrives padded to its byte length; keep n characters.
    int charset = v.sqlsubtype & 0xff;
    size_t bytesPerChar = charset == 4 ? 4 : charset == 3 ? 3 : 1; // UTF8, UNICODE_FSS
    if (bytesPerChar > 1) {
        // CHAR(3) in UTF8 has sqllen 12. "é" arrives as 2 bytes plus 10 blanks, which is 11
        // characters; 8 blanks are removed, leaving "é" and the 2 blanks that belong to the
        // CHAR(3).
        size_t chars = static_cast<size_t>(v.sqllen) / bytesPerChar;
        size_t have = utf8Length(s);
        while (have > chars && !s.empty() && s.back() == ' ') {
            s.pop_back();
            --have;
        }
    }
    return s;
}

std::string trimmed(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

} // namespace

// Text for every readable type; NULL gives an empty string, so use fieldIsNull() to tell the two
// apart.
std::string Query::fieldAsString(int index) const {
    if (fieldIsNull(index))
        return std::string();
    const XSQLVAR &v = var(impl_->out.get(), index);
    int t = v.sqltype & ~1;
    int64_t iv;
    if (isTextType(t))
        return rawText(v);
    if (integerValue(v, iv))
        return t == SQL_BOOLEAN ? (iv ? "true" : "false") : scaledToString(iv, v.sqlscale);
    switch (t) {
    case SQL_FLOAT: {
        float f;
        std::memcpy(&f, v.sqldata, 4);
        return doubleToString(f);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
        double d;
        std::memcpy(&d, v.sqldata, 8);
        return doubleToString(d);
    }
    case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, v.sqldata, sizeof ts);
        return timestampToString(ts, true, true);
    }
    case SQL_TYPE_DATE: {
        // The unused half starts at zero, so decoding gives a valid date or time for the half that
        // is filled.
        ISC_TIMESTAMP ts{};
        std::memcpy(&ts.timestamp_date, v.sqldata, 4);
        return timestampToString(ts, true, false);
    }
    case SQL_TYPE_TIME: {
        ISC_TIMESTAMP ts{};
        std::memcpy(&ts.timestamp_time, v.sqldata, 4);
        return timestampToString(ts, false, true);
    }
    case SQL_BLOB:
        return const_cast<Query *>(this)->fieldAsBlob(index);
    default:
        throw Error("Column " + fieldName(index) + " has a type that cannot be read as text");
    }
}

int64_t Query::fieldAsInt64(int index) const {
    if (fieldIsNull(index))
        return 0;
    const XSQLVAR &v = var(impl_->out.get(), index);
    int t = v.sqltype & ~1;
    int64_t iv;
    if (integerValue(v, iv))
        return v.sqlscale < 0 ? iv / pow10i(-v.sqlscale) : iv;
    if (t == SQL_FLOAT || t == SQL_DOUBLE || t == SQL_D_FLOAT)
        return static_cast<int64_t>(std::trunc(fieldAsDouble(index)));
    if (isTextType(t)) {
        std::string s = trimmed(rawText(v));
        // strtoll reports overflow only through errno, which it does not reset, so an old value
        // must be cleared first.
        errno = 0;
        char *end = nullptr;
        long long r = std::strtoll(s.c_str(), &end, 10);
        // The whole text must be a number: "12" passes, while "12a", blanks and values beyond 64
        // bits raise an error.
        if (s.empty() || *end != '\0' || errno == ERANGE)
            throw Error("'" + s + "' of column " + fieldName(index) + " is not an integer");
        return r;
    }
    throw Error("Column " + fieldName(index) + " has a type that cannot be read as a number");
}

int32_t Query::fieldAsInt(int index) const {
    return static_cast<int32_t>(fieldAsInt64(index));
}

double Query::fieldAsDouble(int index) const {
    if (fieldIsNull(index))
        return 0;
    const XSQLVAR &v = var(impl_->out.get(), index);
    int t = v.sqltype & ~1;
    int64_t iv;
    if (integerValue(v, iv))
        return v.sqlscale < 0 ? static_cast<double>(iv) / static_cast<double>(pow10i(-v.sqlscale))
                              : static_cast<double>(iv);
    if (t == SQL_FLOAT) {
        float f;
        std::memcpy(&f, v.sqldata, 4);
        return f;
    }
    if (t == SQL_DOUBLE || t == SQL_D_FLOAT) {
        double d;
        std::memcpy(&d, v.sqldata, 8);
        return d;
    }
    // Date columns read as a number give the same day count as fieldAsDateTime().
    if (t == SQL_TIMESTAMP || t == SQL_TYPE_DATE || t == SQL_TYPE_TIME)
        return fieldAsDateTime(index);
    if (isTextType(t)) {
        std::string s = trimmed(rawText(v));
        char *end = nullptr;
        double r = std::strtod(s.c_str(), &end);
        if (s.empty() || *end != '\0')
            throw Error("'" + s + "' of column " + fieldName(index) + " is not a number");
        return r;
    }
    throw Error("Column " + fieldName(index) + " has a type that cannot be read as a number");
}

double Query::fieldAsDateTime(int index) const {
    if (fieldIsNull(index))
        return 0;
    const XSQLVAR &v = var(impl_->out.get(), index);
    int t = v.sqltype & ~1;
    switch (t) {
    case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, v.sqldata, sizeof ts);
        return timestampToDateTime(Timestamp{ts.timestamp_date, ts.timestamp_time});
    }
    case SQL_TYPE_DATE: {
        ISC_DATE d;
        std::memcpy(&d, v.sqldata, 4);
        // A DATE has no time, so the result is a whole number of days.
        return timestampToDateTime(Timestamp{d, 0});
    }
    case SQL_TYPE_TIME: {
        ISC_TIME tm;
        std::memcpy(&tm, v.sqldata, 4);
        // A time alone is a fraction of a day: 06:00 is 216000000 ticks and gives 0.25.
        return static_cast<double>(tm) / static_cast<double>(kTicksPerDay);
    }
    default:
        break;
    }
    int64_t iv;
    // A numeric column is taken as a day count already, without any conversion. Text columns are
    // refused.
    if (integerValue(v, iv) || t == SQL_FLOAT || t == SQL_DOUBLE || t == SQL_D_FLOAT)
        return fieldAsDouble(index);
    throw Error("Column " + fieldName(index) + " has a type that cannot be read as a date");
}

std::string Query::fieldAsBlob(int index) {
    if (fieldIsNull(index))
        return std::string();
    const XSQLVAR &v = var(impl_->out.get(), index);
    if ((v.sqltype & ~1) != SQL_BLOB)
        return fieldAsString(index);
    // The row holds just the blob's id; reading the content needs the running transaction.
    if (!tr_ || !tr_->inTransaction())
        throw Error("Query's transaction is not active");
    ISC_QUAD id;
    std::memcpy(&id, v.sqldata, sizeof id);
    ISC_STATUS_ARRAY status;
    isc_blob_handle blob = 0;
    if (isc_open_blob2(status, static_cast<isc_db_handle *>(tr_->database()->nativeHandle()),
                       static_cast<isc_tr_handle *>(tr_->nativeHandle()), &blob, &id, 0, nullptr))
        raiseStatus(status);
    std::string out;
    // The length of a segment is an unsigned short, so 65535 bytes is the most that one call can
    // deliver.
    char buf[65535];
    for (;;) {
        unsigned short got = 0;
        ISC_STATUS rc = isc_get_segment(status, &blob, &got, sizeof buf, buf);
        // isc_segment means that the buffer was filled and more of the same segment follows, so
        // the bytes are kept and reading goes on as after a full segment.
        if (rc == 0 || rc == isc_segment) {
            out.append(buf, got);
            continue;
        }
        if (rc == isc_segstr_eof)
            break;
        // Closed with a separate status array, so that the read error is still intact when it is
        // raised.
        ISC_STATUS_ARRAY st2;
        isc_close_blob(st2, &blob);
        raiseStatus(status);
    }
    isc_close_blob(status, &blob);
    return out;
}

} // namespace platform::fb
