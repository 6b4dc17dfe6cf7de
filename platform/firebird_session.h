// A thin session layer over the embedded Firebird client: a database attachment, transactions
// and prepared dynamic SQL with typed parameters and columns.
//
// Embedded means the Engine12 provider on a local file path: no server process. The password is
// never checked, but SQL privileges are, so every attach uses one fixed user name.
//
// Threads: one Database (attachment) may be shared by several threads as long as each thread
// uses its own Transaction and Query objects. A Transaction or Query is used by one thread at a
// time. Opening and closing the Database must not overlap with its use.
//
// Errors: every failure raises platform::fb::Error, whose text is Firebird's own message (lines
// joined by "\n"), with the SQL code and the first GDS code of the status vector.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fb {

// Firebird's error codes callers may want to tell apart.
constexpr int64_t kGdsLockConflict = 335544345; // isc_lock_conflict
constexpr int64_t kGdsDeadlock = 335544336;     // isc_deadlock
constexpr int64_t kGdsUniqueKey = 335544665;    // isc_unique_key_violation
constexpr int64_t kGdsStringTrunc = 335544914;  // isc_string_trunc
constexpr int64_t kGdsArithExcept = 335544321;  // isc_arith_except (also string truncation)
constexpr int64_t kGdsIoError = 335544344;      // isc_io_error
constexpr int64_t kGdsBadDb = 335544323;        // isc_bad_db_format ("is not a valid database")

class Error : public std::runtime_error {
public:
    Error(const std::string &message, int sqlCode = 0, int64_t gdsCode = 0,
          std::vector<int64_t> gdsCodes = {});
    // SQLCODE (isc_sqlcode), e.g. -902 for I/O errors, -803 for a unique key violation.
    int sqlCode() const { return sqlCode_; }
    // The first GDS code of the status vector (0 for errors raised by this layer itself).
    int64_t gdsCode() const { return gdsCode_; }
    // Every GDS code of the status vector, in order.
    const std::vector<int64_t> &gdsCodes() const { return gdsCodes_; }
    bool hasGdsCode(int64_t code) const;

private:
    int sqlCode_;
    int64_t gdsCode_;
    std::vector<int64_t> gdsCodes_;
};

// ---------------------------------------------------------------------------------------------
// Lock folder of the embedded engine

// The folder the engine should use for its lock files in this process: empty when the default
// (/tmp/firebird, or FIREBIRD_LOCK when already set) is usable, else "<cache folder>/nyrvo/firebird"
// ($XDG_CACHE_HOME, else $HOME/.cache, else the passwd home + "/.cache"). The default is usable
// when it does not exist yet and /tmp is writable, or when it and every file in it is writable.
std::string chooseLockFolder(const std::string &defaultLockFolder = "/tmp/firebird");

// Sets FIREBIRD_LOCK (and creates that folder, mode 0700) once per process when chooseLockFolder
// returns a folder. Called by Database::open and Database::create before the first attach;
// returns the folder set, or empty.
std::string prepareEmbeddedEnvironment();

// ---------------------------------------------------------------------------------------------
// Engine settings of every attach

// Per-database settings of the embedded engine, "Name = Value" one a line, sent in the configuration
// item (isc_dpb_config) of every attach and create of this process: Debian's engine never reads a
// firebird.conf beside the program. Names the engine does not know are passed and ignored by it.
// A DefaultDbCachePages below a connection's own page buffers gives way to them.
void setAttachConfig(const std::string &lines);
std::string attachConfig();
// The configuration item an attach with this many page buffers (0: none asked for) sends.
std::string attachConfigItem(int pageBuffers);
// The cache pages that item asks for: the larger of the two figures, 0 when neither is set.
int attachCachePages(int pageBuffers);

// ---------------------------------------------------------------------------------------------
// TDateTime conversion (days since 1899-12-30, fraction = time of day; for negative values the
// fraction counts forward from the start of the day, as in Delphi: -1.25 is 1899-12-29 06:00).

struct Timestamp {
    int32_t date;  // days since 1858-11-17 (ISC_DATE)
    uint32_t time; // 1/10000 s since midnight (ISC_TIME)
};
Timestamp dateTimeToTimestamp(double dateTime);
double timestampToDateTime(Timestamp ts);

// ---------------------------------------------------------------------------------------------

class Transaction;
class Query;
struct Query_Impl; // a prepared statement with its described parameters and columns
// Alive while the attachment it was made for is open.
struct AttachmentToken {
    std::atomic<bool> alive{true};
};

// One attachment to a database file.
class Database {
public:
    Database();
    virtual ~Database(); // closes when open (errors swallowed)
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Settings; changing them on an open attachment takes effect at the next open.
    void setFileName(const std::string &fileName) { fileName_ = fileName; }
    const std::string &fileName() const { return fileName_; }
    void setUserName(const std::string &user) { user_ = user; } // default "SYSDBA"
    const std::string &userName() const { return user_; }
    void setPassword(const std::string &password) { password_ = password; } // passed, never checked
    const std::string &password() const { return password_; }
    void setCharacterSet(const std::string &charset) { charset_ = charset; } // connection, default "UTF8"
    const std::string &characterSet() const { return charset_; }
    void setDefaultCharacterSet(const std::string &c) { defaultCharset_ = c; } // for create, default "UTF8"
    const std::string &defaultCharacterSet() const { return defaultCharset_; }
    void setDialect(int dialect) { dialect_ = dialect; } // default 3
    int dialect() const { return dialect_; }
    void setPageSize(int pageSize) { pageSize_ = pageSize; } // for create; 16392 is stored as 16384
    int pageSize() const { return pageSize_; }
    // Asynchronous writes (isc_dpb_force_write 0) on every attach; off by default, which keeps the
    // file's own setting (forced writes for a new file).
    void setAsyncWrites(bool on) {
        asyncWrites_ = on;
        forcedWrites_ = forcedWrites_ && !on;
    }
    bool asyncWrites() const { return asyncWrites_; }
    // Forced writes (isc_dpb_force_write 1) on every attach: switches a file back from asynchronous
    // writes. Off by default; turning it on turns the asynchronous option off.
    void setForcedWrites(bool on) {
        forcedWrites_ = on;
        asyncWrites_ = asyncWrites_ && !on;
    }
    bool forcedWrites() const { return forcedWrites_; }
    // Pages of the database cache asked for on every attach (isc_dpb_num_buffers); 0, the default,
    // keeps the file's or the engine's own figure. The cache is shared by the attachments of one
    // file in this process, so the first attach decides.
    void setPageBuffers(int pages) { pageBuffers_ = pages; }
    int pageBuffers() const { return pageBuffers_; }
    // Garbage collection by the attachments that come across old record versions, in place of the
    // engine's background thread (GCPolicy cooperative, sent with every attach). Like the cache,
    // it belongs to the file in this process: the first attach decides.
    void setCooperativeGarbageCollection(bool on) { cooperativeGc_ = on; }
    bool cooperativeGarbageCollection() const { return cooperativeGc_; }

    // Creates the file and stays attached. Fails, touching nothing, when a file exists at the path.
    void create();
    // Attaches to the existing file. Fails when already open.
    void open();
    // Rolls back the transactions still active on it, then detaches. Nothing when not open.
    void close();
    bool connected() const { return handle_ != 0; }

    // Read from the open attachment.
    int pageSizeOnDisk();
    bool forcedWritesOnDisk();
    // Pages of the cache the open attachment works with (isc_info_num_buffers).
    int pageBuffersInUse();

    // The raw attachment handle (isc_db_handle*), for the few calls this layer lacks.
    void *nativeHandle() { return &handle_; }
    // Counts opens: a statement prepared on an earlier attachment is dropped, never reused.
    uint64_t generation() const { return generation_; }

    // Statements given up by queries (unprepare, new text, destruction) stay prepared, up to this
    // many, and go to the next query of this attachment that prepares the same text: preparing
    // costs more than running a small insert. 0, the default, drops them. Preparing DDL on this
    // attachment, and closing it, empties the cache. A kept statement holds its tables in use for
    // other attachments (DROP TABLE there waits), so enable it where no other attachment drops them.
    void setStatementCacheSize(size_t statements);
    size_t statementCacheSize() const { return cacheSize_.load(); }
    size_t cachedStatements();
    void clearStatementCache();

private:
    friend class Transaction;
    friend class Query;
    struct StatementCache;
    void attach(bool creating);
    // Both take the cache's lock; a handed-out statement belongs to the query alone.
    std::unique_ptr<Query_Impl> takeStatement(const std::string &text);
    void keepStatement(std::unique_ptr<Query_Impl> statement);
    void registerTransaction(Transaction *tr);
    void unregisterTransaction(Transaction *tr);

    std::string fileName_;
    std::string user_ = "SYSDBA";
    std::string password_;
    std::string charset_ = "UTF8";
    std::string defaultCharset_ = "UTF8";
    int dialect_ = 3;
    int pageSize_ = 16384;
    bool asyncWrites_ = false;
    bool forcedWrites_ = false;
    int pageBuffers_ = 0;
    bool cooperativeGc_ = false;
    unsigned int handle_ = 0; // isc_db_handle
    uint64_t generation_ = 0;
    std::shared_ptr<AttachmentToken> token_;
    std::mutex trMutex_;
    std::set<Transaction *> transactions_;
    std::atomic<size_t> cacheSize_{0};
    std::unique_ptr<StatementCache> cache_;
};

enum class Isolation {
    Concurrency,   // snapshot
    ReadCommitted, // read committed, record version
    Consistency,   // table stability
};

struct TransactionParams {
    Isolation isolation = Isolation::Concurrency;
    bool wait = true;    // false: no wait, a lock conflict fails at once
    int lockTimeout = 0; // seconds; > 0 with wait waits at most this long
    bool readOnly = false;
};

class Transaction {
public:
    explicit Transaction(Database *db = nullptr);
    virtual ~Transaction(); // rolls back when active (errors swallowed)
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // Binding to another database (or none) rolls back an active transaction first.
    void setDatabase(Database *db);
    Database *database() const { return db_; }
    void setParams(const TransactionParams &params) { params_ = params; }
    const TransactionParams &params() const { return params_; }

    void start(); // fails when already active or when the database is not open
    void commit();
    void rollback();
    void commitRetaining();
    void rollbackRetaining();
    bool inTransaction() const { return handle_ != 0; }

    void *nativeHandle() { return &handle_; } // isc_tr_handle*

private:
    friend class Database;
    friend class Query;
    void forgetAfterDetach();
    void endCursors();

    Database *db_ = nullptr;
    TransactionParams params_;
    unsigned int handle_ = 0; // isc_tr_handle
    std::mutex qMutex_;
    std::set<Query *> queries_;
};

// The SQL text as a list of lines; the lines are joined by "\n" when prepared.
class SqlText {
public:
    void clear();
    void add(const std::string &line);
    SqlText &operator<<(const std::string &line) {
        add(line);
        return *this;
    }
    void setText(const std::string &text); // one or more lines at once
    std::string text() const;
    const std::vector<std::string> &lines() const { return lines_; }
    bool empty() const { return lines_.empty(); }

private:
    friend class Query;
    std::vector<std::string> lines_;
    uint64_t changes_ = 0;
};

// A prepared dynamic SQL statement with positional parameters (0-based, the "?" in order) and
// columns by position (0-based) or by name (case-insensitive, the alias as written or upper-cased).
class Query {
public:
    explicit Query(Transaction *tr = nullptr);
    virtual ~Query();
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    // Binding to another transaction (or none) closes and unprepares first.
    void setTransaction(Transaction *tr);
    Transaction *transaction() const { return tr_; }

    // Changing the text unprepares the statement at the next prepare or execute.
    SqlText &sql() { return sql_; }
    const SqlText &sql() const { return sql_; }

    // Prepares on the transaction's database (the transaction must be active).
    void prepare();
    void unprepare();
    bool prepared() const;
    // The plan Firebird chose for the statement (prepares when needed), as isql shows it after
    // "set plan": "PLAN (ARTICLES INDEX (IDX_ARTICLES_FEED_ID))", one line per select of the
    // statement joined by "\n"; empty for a statement without one (DDL, a plain insert).
    std::string plan();

    // Parameters; setting one prepares first when needed. A parameter keeps its value for the
    // next execute until set again. Text is UTF-8; for a blob parameter it becomes the blob.
    int paramCount();
    void setParamString(int index, std::string_view value);
    void setParamInt(int index, int32_t value);
    void setParamInt64(int index, int64_t value);
    void setParamDouble(int index, double value);
    void setParamDateTime(int index, double value); // TDateTime
    void setParamNull(int index);
    void setParamBlob(int index, std::string_view value);

    // Prepares when needed, then runs: a SELECT opens its cursor on the first row (eof() when
    // none); a statement with output columns (INSERT ... RETURNING, EXECUTE PROCEDURE) gives its
    // one row as the current row.
    void execute();
    // Rows inserted, updated or deleted by the last execute (rows fetched so far for a SELECT).
    int64_t rowsAffected();
    bool eof() const { return eof_; }
    // Moves to the next row; eof() after the last one.
    void next();
    bool active() const { return cursorOpen_ || hasRow_; }
    // Closes the open result set (nothing when none); the statement stays prepared.
    void close();

    // Columns of the current row.
    int fieldCount() const;
    std::string fieldName(int index) const; // alias as given by Firebird (upper-cased unless quoted)
    std::vector<std::string> fieldNames() const;
    int fieldIndex(const std::string &name) const; // -1 when missing

    bool fieldIsNull(int index) const;
    std::string fieldAsString(int index) const; // NULL gives ""; CHAR columns keep their padding
    int32_t fieldAsInt(int index) const;        // NULL gives 0
    int64_t fieldAsInt64(int index) const;
    double fieldAsDouble(int index) const;
    double fieldAsDateTime(int index) const; // TDateTime; NULL gives 0
    std::string fieldAsBlob(int index);      // the whole blob; a text column gives its text

    // The same by column name; a missing name raises Error.
    bool fieldIsNull(const std::string &name) const { return fieldIsNull(indexOf(name)); }
    std::string fieldAsString(const std::string &name) const { return fieldAsString(indexOf(name)); }
    int32_t fieldAsInt(const std::string &name) const { return fieldAsInt(indexOf(name)); }
    int64_t fieldAsInt64(const std::string &name) const { return fieldAsInt64(indexOf(name)); }
    double fieldAsDouble(const std::string &name) const { return fieldAsDouble(indexOf(name)); }
    double fieldAsDateTime(const std::string &name) const { return fieldAsDateTime(indexOf(name)); }
    std::string fieldAsBlob(const std::string &name) { return fieldAsBlob(indexOf(name)); }

private:
    friend class Transaction;
    using Impl = Query_Impl;
    void transactionGone();
    void cursorEnded();
    int indexOf(const std::string &name) const;
    void ensurePrepared();
    void prepareNew(Impl &m, Database *db, const std::string &text);
    void freeStatement();
    void checkColumn(int index) const;

    Transaction *tr_ = nullptr;
    SqlText sql_;
    std::unique_ptr<Impl> impl_;
    bool eof_ = true;
    bool cursorOpen_ = false;
    bool hasRow_ = false;
};

} // namespace platform::fb
