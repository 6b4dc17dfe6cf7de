// The engine's database classes over the Firebird session layer, the two process-wide object
// pools that recycle queries and transactions, and the load and write-through patterns every
// database-backed collection follows.
//
// Usage:
//
//     kelpo::TDbConnWrapper db;
//     db.setFileName("/path/nyrvo.fdb");      // user "SYSDBA", connection and default charset UTF8
//     db.setPageSize(16392);                  // Firebird stores 16384
//     db.create();                            // or db.open() for an existing file
//
//     kelpo::TTranWrapper* tr = kelpo::NewTransaction(true);
//     tr->setDatabase(&db);
//     kelpo::TQueryWrapper* q = kelpo::NewQuery(true);
//     q->setTransaction(tr);
//     try {
//         tr->start();
//         kelpo::SafeClose(q);
//         q->sql().clear();
//         q->sql().add("insert into Variables(type_,variableName_,value_)");
//         q->sql().add("values(?,?,?) returning id");
//         q->prepare();
//         q->setParamString(0, "dbVerChk");   // parameters are 0-based, in the order of the "?"
//         q->setParamString(1, "dbtableVer");
//         q->setParamString(2, "1021");
//         kelpo::ExecTimed(q);                // or q->execute()
//         int32_t id = q->fieldAsInt(0);      // RETURNING gives its row at once
//
//         q->sql().clear();
//         q->sql().add("select id, value_ from variables order by id");
//         q->execute();                       // prepares when needed; positioned on the first row
//         while (!q->eof()) {
//             int32_t rowId = q->fieldAsInt("ID");      // by name (case-insensitive) or position
//             std::string value = q->fieldAsString(1);
//             q->next();
//         }
//         kelpo::SafeClose(q);
//         tr->commit();
//     } catch (...) {
//         if (tr->inTransaction()) tr->rollback();
//         throw;
//     }
//     kelpo::ReleaseQuery(q);                 // always the query first, never delete
//     kelpo::ReleaseTransaction(tr);
//
// Errors of the database raise platform::fb::Error (a std::runtime_error) carrying Firebird's text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "kelpo_Msg.h"
#include "kelpo_Struct.h"
#include "platform/firebird_session.h"
#include "vokQueueUnit.h"

namespace kelpo {

// Common base of the objects a pool can hold (queries and transactions).
class TPoolable {
public:
    TPoolable() { ++live_; }
    virtual ~TPoolable() { --live_; }
    // Queries and transactions alive in the process (tests see objects freed by a release).
    static int Live() { return live_.load(); }

private:
    static inline std::atomic<int> live_{0};
};

class TDbConnWrapper : public platform::fb::Database {
public:
    TDbConnWrapper() = default;
};

class TTranWrapper : public platform::fb::Transaction, public TPoolable {
public:
    explicit TTranWrapper(platform::fb::Database *db = nullptr) : platform::fb::Transaction(db) {}
};

class TQueryWrapper : public platform::fb::Query, public TPoolable {
public:
    explicit TQueryWrapper(platform::fb::Transaction *tr = nullptr) : platform::fb::Query(tr) {}
    // Whole seconds the last ExecTimed took.
    int32_t LastExecSeconds = 0;
};

struct TPoolItem {
    std::atomic<uint8_t> InUse{0}; // 1 = handed out
    TPoolable *Obj = nullptr;
    TDateTime LastUsed = 0; // local time the record was made or last handed out
};

class TPoolBase {
public:
    static constexpr int kCapacity = 325;

    TPoolBase();
    virtual ~TPoolBase(); // marks the pool dead, then frees every object, handed out or not
    TPoolBase(const TPoolBase &) = delete;
    TPoolBase &operator=(const TPoolBase &) = delete;

    // The free-item callback of the record list: releases the record's object and frees the record.
    virtual void FreeItem(void *item);
    // Claims the first idle record (InUse 1, LastUsed now); runs inside the list's lock.
    virtual bool MatchFree(TPoolItem *item);
    virtual bool MatchObject(TPoolItem *item, const TPoolable *obj);
    virtual void AddItem(TPoolable *obj, bool atHead, bool inUse);
    // Detaches the object (a query from its transaction, a transaction from its database) and
    // marks its record idle; false when no record holds it.
    virtual bool Release(TPoolable *obj);
    virtual TPoolable *AcquireFree();
    virtual bool Owns(const TPoolable *obj);

    TQueryWrapper *AcquireQuery();
    TTranWrapper *AcquireTransaction();

    std::atomic<bool> Enabled{false};
    std::atomic<int> Tag{0}; // 255 while and after the pool is being destroyed
    bool Dead() const { return Tag.load() == 255; }
    int Count() const; // records held

protected:
    TIRoundList *Items; // of TPoolItem*
};

class TTransactionObjectPool : public TPoolBase {};
class TQueryObjectPool : public TPoolBase {};

// Created at start-up (the transaction pool first), freed at exit (the transaction pool first).
extern TTransactionObjectPool *TransactionPool;
extern TQueryObjectPool *QueryPool;

// Switches both pools on; objects taken before are unpooled.
void EnablePooling();
// A pooled object when the pool exists, is enabled and usePool is true; else a new one.
TQueryWrapper *NewQuery(bool usePool);
TTranWrapper *NewTransaction(bool usePool);
// Gives the object back to its pool when the live pool owns it; frees it otherwise. Null is ignored.
void ReleaseQuery(TQueryWrapper *query);
void ReleaseTransaction(TTranWrapper *transaction);

// Closes the open result set; errors swallowed; true when it worked.
bool SafeClose(TQueryWrapper *query);
// Drops the prepared statement; errors swallowed; true when it worked.
bool SafeUnprepare(TQueryWrapper *query);
// Executes and stores the elapsed whole seconds in LastExecSeconds; returns them.
int32_t ExecTimed(TQueryWrapper *query);
// Appended right after each table name in a FROM clause.
extern const std::string TableLockHint;

// ---------------------------------------------------------------------------------------------
// Patterns of the collections

// A collection's session: on first use a pooled transaction bound to conn and a pooled query on it.
void EnsureSession(TDbConnWrapper *conn, TTranWrapper *&transaction, TQueryWrapper *&query);
// Gives both back (the query detached first) and clears the pointers.
void ReleaseSession(TTranWrapper *&transaction, TQueryWrapper *&query);

// " FIRST(n) SKIP(m) " when n > 0, else empty.
std::string PagingClause(int count, int skip);
// "select" + paging + " " + columns + " from " + table + TableLockHint [+ " " + conditions]
// [+ " order by " + orderBy]; fragments are always joined with white space.
std::string BuildSelect(const std::string &columns, const std::string &table, const std::string &conditions,
                        const std::string &orderBy, int count = 0, int skip = 0);

// Firebird rejects IN lists of more than 1,500 values.
constexpr size_t kMaxInListValues = 1500;
// "(col IN (a,b,...) OR col IN (...))", at most maxPerList values per IN list; empty for no ids.
std::string InListCondition(const std::string &column, const TDynIntArray &ids,
                            size_t maxPerList = kMaxInListValues);

struct TLoadSteps {
    // Sets the parameters after the statement is prepared (may be empty).
    std::function<void(TQueryWrapper &)> bindParams;
    // Runs the statement; empty means ExecTimed (collections pass their guarded execution).
    std::function<void(TQueryWrapper &)> execute;
    // Called for each row while not at the end and the abort flag is not set.
    std::function<void(TQueryWrapper &)> onRow;
    // Called once the loop ended (also through the abort flag), before the commit.
    std::function<void()> onLoaded;
    // Read before each row; set by another thread or a callback to end the loop early.
    const std::atomic<bool> *abortFlag = nullptr;
    // Swallow EAbort instead of raising it again (after the rollback).
    bool swallowAbort = false;
};

// The fixed load: starts the transaction (unless active), closes and clears the query, puts the
// statement lines, prepares, binds, executes, loops the rows, marks loaded and commits; always
// closes and clears the query; on an exception rolls back when active and raises it again (EAbort
// swallowed when told). Returns false when EAbort was swallowed.
bool RunLoad(TTranWrapper &transaction, TQueryWrapper &query, const TStrings &sqlLines,
             const TLoadSteps &steps);

// The write-through setter's store: starts the transaction (unless active), closes and clears the
// query, puts the one statement, prepares, binds, runs ExecTimed, closes and clears, commits; on
// an exception rolls back when active (a rollback error swallowed) and raises it again.
void RunWriteThrough(TTranWrapper &transaction, TQueryWrapper &query, const TStrings &sqlLines,
                     const std::function<void(TQueryWrapper &)> &bindParams);

} // namespace kelpo
