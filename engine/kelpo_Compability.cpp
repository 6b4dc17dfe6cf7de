/*
 * Hands out query and transaction objects from two shared pools, builds select text, and runs
 * loads and single writes with commit and rollback in one place. A caller gets its pair from
 * EnsureSession, composes SQL with BuildSelect and InListCondition, passes it to RunLoad or
 * RunWriteThrough, and returns the pair through ReleaseSession. An idle pooled object is claimed
 * by an atomic switch of its InUse mark; a new one is inserted under a common lock. Pooled and
 * plain objects are released alike, since ownership is looked up at that moment.
 */
#include "kelpo_Compability.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace kelpo {

TTransactionObjectPool *TransactionPool = nullptr;
TQueryObjectPool *QueryPool = nullptr;
const std::string TableLockHint;

namespace {

TDateTime localNow() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    double ms = static_cast<double>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    double secs = static_cast<double>(t) + static_cast<double>(tm.tm_gmtoff) + ms / 1000.0;
    // Days since 1970-01-01 plus that date's day number counted from 1899-12-30. With a zero
    // offset, 43200 seconds give 0.5 + 25569 = 25569.5, noon of that day.
    return secs / 86400.0 + 25569.0;
}

// Record count check and insertion under one lock, so that concurrent acquires never push the
// pool past its capacity.
std::mutex &addLock() {
    static std::mutex m;
    return m;
}

// Ties both pools to static construction and destruction. Outside that span the pointers are null,
// so NewQuery and NewTransaction fall back to plain objects.
struct PoolLifetime {
    PoolLifetime() {
        TransactionPool = new TTransactionObjectPool();
        QueryPool = new TQueryObjectPool();
    }
    ~PoolLifetime() {
        delete TransactionPool;
        TransactionPool = nullptr;
        delete QueryPool;
        QueryPool = nullptr;
    }
};
PoolLifetime poolLifetime;

void detach(TPoolable *obj) {
    try {
        if (auto *q = dynamic_cast<TQueryWrapper *>(obj)) {
            q->setTransaction(nullptr);
            // The next holder starts from an empty statement, not from the last one's lines.
            q->sql().clear();
        } else if (auto *t = dynamic_cast<TTranWrapper *>(obj)) {
            t->setDatabase(nullptr);
        }
    } catch (...) {
        // A rollback that fails while giving the object back leaves nothing to undo.
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pools

TPoolBase::TPoolBase() : Items(new TIRoundList()) {
    Items->SetOnFreeItem([this](void *item) { FreeItem(item); });
}

TPoolBase::~TPoolBase() {
    // Marked before the list goes, because FreeItem calls back into ReleaseQuery and
    // ReleaseTransaction, which check Dead() before searching the list.
    Tag = 255;
    delete Items;
    Items = nullptr;
}

// Runs during pool destruction, so exceptions are swallowed and the record is deleted even if
// freeing its object failed.
void TPoolBase::FreeItem(void *item) {
    auto *rec = static_cast<TPoolItem *>(item);
    try {
        if (auto *q = dynamic_cast<TQueryWrapper *>(rec->Obj))
            ReleaseQuery(q);
        else if (auto *t = dynamic_cast<TTranWrapper *>(rec->Obj))
            ReleaseTransaction(t);
        else
            delete rec->Obj;
    } catch (...) {
    }
    delete rec;
}

// A search predicate with a side effect: a match has already claimed the item. If two threads
// reach the same idle item, the exchange from 0 to 1 succeeds for one and the other searches on.
bool TPoolBase::MatchFree(TPoolItem *item) {
    uint8_t idle = 0;
    if (!item->InUse.compare_exchange_strong(idle, 1))
        return false;
    item->LastUsed = localNow();
    return true;
}

bool TPoolBase::MatchObject(TPoolItem *item, const TPoolable *obj) {
    return item->Obj == obj;
}

// InUse is set before the record enters the list, so a new object meant for its creator is never
// seen as idle by another thread.
void TPoolBase::AddItem(TPoolable *obj, bool atHead, bool inUse) {
    auto *rec = new TPoolItem();
    rec->InUse = inUse ? 1 : 0;
    rec->Obj = obj;
    rec->LastUsed = localNow();
    Items->Add(rec, atHead);
}

bool TPoolBase::Release(TPoolable *obj) {
    // Must come before InUse drops to 0: from then on another thread may claim the object, and
    // detaching it would break that holder's session.
    detach(obj);
    PRoundListNode node =
        Items->Find(const_cast<TPoolable *>(obj), this, [](void *context, void *item, void *key) {
            return static_cast<TPoolBase *>(context)->MatchObject(static_cast<TPoolItem *>(item),
                                                                  static_cast<TPoolable *>(key));
        });
    if (!node)
        return false;
    static_cast<TPoolItem *>(node->Item)->InUse = 0;
    return true;
}

TPoolable *TPoolBase::AcquireFree() {
    PRoundListNode node = Items->Find(nullptr, this, [](void *context, void *item, void *) {
        return static_cast<TPoolBase *>(context)->MatchFree(static_cast<TPoolItem *>(item));
    });
    return node ? static_cast<TPoolItem *>(node->Item)->Obj : nullptr;
}

bool TPoolBase::Owns(const TPoolable *obj) {
    return Items->Find(const_cast<TPoolable *>(obj), this, [](void *context, void *item, void *key) {
        return static_cast<TPoolBase *>(context)->MatchObject(static_cast<TPoolItem *>(item),
                                                              static_cast<TPoolable *>(key));
    }) != nullptr;
}

int TPoolBase::Count() const {
    return Items ? Items->GetCount() : 0;
}

// At capacity the new query is still returned, just not listed; ReleaseQuery then finds no owner
// and deletes it. The cast of a free item relies on this pool holding queries only.
TQueryWrapper *TPoolBase::AcquireQuery() {
    if (TPoolable *free = AcquireFree())
        return static_cast<TQueryWrapper *>(free);
    auto *q = new TQueryWrapper();
    std::lock_guard<std::mutex> lock(addLock());
    if (Items->GetCount() < kCapacity)
        AddItem(q, true, true);
    return q;
}

TTranWrapper *TPoolBase::AcquireTransaction() {
    if (TPoolable *free = AcquireFree())
        return static_cast<TTranWrapper *>(free);
    auto *t = new TTranWrapper();
    std::lock_guard<std::mutex> lock(addLock());
    if (Items->GetCount() < kCapacity)
        AddItem(t, true, true);
    return t;
}

// Objects made before this call are in no list, so they are deleted on release even though pooling
// is now on.
void EnablePooling() {
    if (TransactionPool)
        TransactionPool->Enabled = true;
    if (QueryPool)
        QueryPool->Enabled = true;
}

TQueryWrapper *NewQuery(bool usePool) {
    if (usePool && QueryPool && !QueryPool->Dead() && QueryPool->Enabled)
        return QueryPool->AcquireQuery();
    return new TQueryWrapper();
}

TTranWrapper *NewTransaction(bool usePool) {
    if (usePool && TransactionPool && !TransactionPool->Dead() && TransactionPool->Enabled)
        return TransactionPool->AcquireTransaction();
    return new TTranWrapper();
}

void ReleaseQuery(TQueryWrapper *query) {
    if (!query)
        return;
    // A dead pool is not asked: its list is being cleared, and every object it frees comes here.
    if (QueryPool && !QueryPool->Dead() && QueryPool->Owns(query)) {
        QueryPool->Release(query);
        return;
    }
    delete query;
}

void ReleaseTransaction(TTranWrapper *transaction) {
    if (!transaction)
        return;
    if (TransactionPool && !TransactionPool->Dead() && TransactionPool->Owns(transaction)) {
        TransactionPool->Release(transaction);
        return;
    }
    delete transaction;
}

// ---------------------------------------------------------------------------------------------
// Query operations

bool SafeClose(TQueryWrapper *query) {
    try {
        query->close();
        return true;
    } catch (...) {
        return false;
    }
}

bool SafeUnprepare(TQueryWrapper *query) {
    try {
        query->unprepare();
        return true;
    } catch (...) {
        return false;
    }
}

int32_t ExecTimed(TQueryWrapper *query) {
    // Reset first, so an execute that throws leaves 0 rather than the previous statement's time.
    // The result is cut to whole seconds: 1.9 becomes 1.
    query->LastExecSeconds = 0;
    auto start = std::chrono::steady_clock::now();
    query->execute();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    query->LastExecSeconds = static_cast<int32_t>(secs.count());
    return query->LastExecSeconds;
}

// ---------------------------------------------------------------------------------------------
// Patterns of the collections

void EnsureSession(TDbConnWrapper *conn, TTranWrapper *&transaction, TQueryWrapper *&query) {
    if (!transaction) {
        transaction = NewTransaction(true);
        transaction->setDatabase(conn);
    }
    if (!query) {
        query = NewQuery(true);
        query->setTransaction(transaction);
    }
}

// The caller's pointers are cleared before anything is released, so they never refer to an object
// another holder may own. The query goes before the transaction it uses.
void ReleaseSession(TTranWrapper *&transaction, TQueryWrapper *&query) {
    TQueryWrapper *q = query;
    TTranWrapper *t = transaction;
    query = nullptr;
    transaction = nullptr;
    ReleaseQuery(q);
    ReleaseTransaction(t);
}

// Count 20 and skip 40 give rows 41 to 60. A count of 0 or less means no limit, and skip is then
// ignored too.
std::string PagingClause(int count, int skip) {
    return count > 0 ? Format(" FIRST(%d) SKIP(%d) ", count, skip) : std::string();
}

// The conditions must bring their own "where" or join, while orderBy comes without its keywords.
std::string BuildSelect(const std::string &columns, const std::string &table, const std::string &conditions,
                        const std::string &orderBy, int count, int skip) {
    std::string sql = "select" + PagingClause(count, skip) + " " + columns + " from " + table + TableLockHint;
    if (!conditions.empty())
        sql += " " + conditions;
    if (!orderBy.empty())
        sql += " order by " + orderBy;
    return sql;
}

// Splits long lists into several IN groups: ids 1,2,3 with two per list on column id give "(id IN
// (1,2) OR id IN (3))". The outer parentheses keep the ORs together when the caller appends AND.
// Empty ids give empty text, which restricts nothing, so callers must handle that case first.
std::string InListCondition(const std::string &column, const TDynIntArray &ids, size_t maxPerList) {
    if (ids.empty())
        return std::string();
    if (maxPerList == 0 || maxPerList > kMaxInListValues)
        maxPerList = kMaxInListValues;
    std::string out = "(";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i % maxPerList == 0) {
            if (i)
                out += ") OR ";
            out += column + " IN (";
        } else {
            out += ",";
        }
        out += std::to_string(ids[i]);
    }
    out += "))";
    return out;
}

namespace {

// Used while another exception is being handled; a failing rollback must not hide it.
void rollbackQuietly(TTranWrapper &transaction) {
    try {
        if (transaction.inTransaction())
            transaction.rollback();
    } catch (...) {
    }
}

void resetQuery(TQueryWrapper &query) {
    SafeClose(&query);
    query.sql().clear();
}

void putStatement(TTranWrapper &transaction, TQueryWrapper &query, const TStrings &sqlLines) {
    // A transaction already running is joined, not nested, so the commit or rollback that follows
    // also ends the caller's earlier work in it.
    if (!transaction.inTransaction())
        transaction.start();
    resetQuery(query);
    for (const std::string &line : sqlLines)
        query.sql().add(line);
    query.prepare();
}

} // namespace

// Errors reset the query in the inner handler, then roll back in the outer one, and are raised
// again; only EAbort with swallowAbort gives false instead.
bool RunLoad(TTranWrapper &transaction, TQueryWrapper &query, const TStrings &sqlLines,
             const TLoadSteps &steps) {
    try {
        try {
            putStatement(transaction, query, sqlLines);
            if (steps.bindParams)
                steps.bindParams(query);
            // A custom execute step replaces ExecTimed, so it has to open the result set that the
            // row loop reads.
            if (steps.execute)
                steps.execute(query);
            else
                ExecTimed(&query);
            // The abort flag is checked before each row. Setting it ends the loop but is no error:
            // onLoaded still runs, the transaction commits and the result is true.
            while (!query.eof() && !(steps.abortFlag && steps.abortFlag->load())) {
                if (steps.onRow)
                    steps.onRow(query);
                query.next();
            }
            // Still inside the transaction, so an exception here rolls the load back.
            if (steps.onLoaded)
                steps.onLoaded();
            transaction.commit();
        } catch (...) {
            resetQuery(query);
            throw;
        }
        resetQuery(query);
        return true;
    } catch (const EAbort &) {
        rollbackQuietly(transaction);
        if (steps.swallowAbort)
            return false;
        throw;
    } catch (...) {
        rollbackQuietly(transaction);
        throw;
    }
}

// Returns only after the commit; every failure, EAbort included, is raised again after rollback.
// Callers can therefore update their in-memory value after this call and stay in step with the
// database.
void RunWriteThrough(TTranWrapper &transaction, TQueryWrapper &query, const TStrings &sqlLines,
                     const std::function<void(TQueryWrapper &)> &bindParams) {
    try {
        putStatement(transaction, query, sqlLines);
        if (bindParams)
            bindParams(query);
        ExecTimed(&query);
        resetQuery(query);
        transaction.commit();
    } catch (...) {
        resetQuery(query);
        rollbackQuietly(transaction);
        throw;
    }
}

} // namespace kelpo
