/*
 * Exercises the pooled query and transaction wrappers, the SQL text builders and the load and
 * write-through runners, using a Firebird database file wherever a statement has to run. The
 * fixture makes that file anew for each test, and its helpers commit in transactions of their own,
 * so later reads see their rows. The pools outlive a single test, so the tests set their Enabled
 * flags through a guard object and compare the live-object count with a baseline to tell a kept
 * object from a freed one. The runner tests pass callbacks and then check the state left in
 * transaction and query.
 */
#include "kelpo_Compability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "support/test_support.h"

using namespace kelpo;
using platform::fb::Error;
using testsupport::TempDir;

namespace {

// GoogleTest builds a new fixture object per test, so each one starts with an empty items table.
// dir is declared before db and therefore destroyed after it: the connection goes before the
// directory that holds its file.
class CompabilityDb : public ::testing::Test {
protected:
    TempDir dir;
    TDbConnWrapper db;

    void SetUp() override {
        db.setFileName((dir / "pool.fdb").string());
        db.setPageSize(16392);
        db.create();
        exec("create table items (id integer not null primary key, title varchar(20), body blob sub_type "
             "text)");
    }
    // Runs one statement without parameters and commits it. If execute throws, the commit is not
    // reached and the error goes to the test.
    void exec(const std::string &sql) {
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add(sql);
        q.execute();
        tr.commit();
    }
    // Stores ids 1 to n with the titles "item 1" to "item n". The text is added once, outside the
    // loop, because add appends; only the parameters change between executions.
    void fill(int n) {
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add("insert into items (id, title) values (?, ?)");
        for (int i = 1; i <= n; ++i) {
            q.setParamInt(0, i);
            q.setParamString(1, "item " + std::to_string(i));
            q.execute();
        }
        tr.commit();
    }
    // Gives the first column of the result as text, so a count of 3000 comes back as "3000". The
    // value is read before the commit, which ends the cursor. The statement must yield a row, as
    // an empty result is not checked for.
    std::string scalar(const std::string &sql) {
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add(sql);
        q.execute();
        std::string v = q.fieldAsString(0);
        tr.commit();
        return v;
    }
};

// Pools are process-wide; each test says whether it wants them on.
struct PoolingState {
    // The old flags are saved in the initializers, which run before the body overwrites them. The
    // destructor puts them back even when a failed ASSERT leaves the test early.
    explicit PoolingState(bool on) : q(QueryPool->Enabled.load()), t(TransactionPool->Enabled.load()) {
        QueryPool->Enabled = on;
        TransactionPool->Enabled = on;
    }
    ~PoolingState() {
        QueryPool->Enabled = q;
        TransactionPool->Enabled = t;
    }
    bool q, t;
};

// ---------------------------------------------------------------------------------------------
// Pools

TEST(ObjectPools, ExistAtStartUpWithTheirCapacity) {
    ASSERT_NE(QueryPool, nullptr);
    ASSERT_NE(TransactionPool, nullptr);
    EXPECT_FALSE(QueryPool->Dead());
    EXPECT_EQ(TPoolBase::kCapacity, 325);
    EXPECT_EQ(TableLockHint, "");
}

TEST(ObjectPools, TakingAQueryBeforePoolingIsEnabledGivesAnUnpooledOne) {
    PoolingState off(false);
    // A baseline rather than zero, because pooled objects from earlier tests may still be alive in
    // the process.
    int live = TPoolable::Live();
    TQueryWrapper *q = NewQuery(true);
    TTranWrapper *t = NewTransaction(true);
    EXPECT_FALSE(QueryPool->Owns(q));
    EXPECT_FALSE(TransactionPool->Owns(t));
    EXPECT_EQ(TPoolable::Live(), live + 2);
    ReleaseQuery(q);
    ReleaseTransaction(t);
    EXPECT_EQ(TPoolable::Live(), live); // freed, not pooled
}

TEST(ObjectPools, UsePoolFalseAlwaysGivesAnUnpooledObject) {
    PoolingState on(true);
    int live = TPoolable::Live();
    TQueryWrapper *q = NewQuery(false);
    EXPECT_FALSE(QueryPool->Owns(q));
    ReleaseQuery(q);
    EXPECT_EQ(TPoolable::Live(), live);
}

TEST_F(CompabilityDb, ReleasedObjectsComeBackDetachedAndAreHandedOutAgain) {
    PoolingState on(true);
    EnablePooling();
    TTranWrapper *t = NewTransaction(true);
    TQueryWrapper *q = NewQuery(true);
    // The checks after the release still read through q and t. That is valid only for objects the
    // pool owns; an unpooled one would have been deleted by then.
    ASSERT_TRUE(QueryPool->Owns(q));
    ASSERT_TRUE(TransactionPool->Owns(t));
    t->setDatabase(&db);
    q->setTransaction(t);
    t->start();
    q->sql().add("select count(*) from items");
    q->execute();
    int live = TPoolable::Live();
    ReleaseQuery(q);
    ReleaseTransaction(t);              // still active: rolled back
    EXPECT_EQ(TPoolable::Live(), live); // kept
    EXPECT_EQ(q->transaction(), nullptr);
    EXPECT_FALSE(q->prepared());
    EXPECT_EQ(t->database(), nullptr);
    EXPECT_FALSE(t->inTransaction());
    // The records were put at the head of the list: the next acquire finds them first.
    EXPECT_EQ(NewQuery(true), q);
    EXPECT_EQ(NewTransaction(true), t);
    ReleaseQuery(q);
    ReleaseTransaction(t);
}

TEST_F(CompabilityDb, The326thConcurrentAcquireIsUnpooledWorksAndIsFreedOnRelease) {
    PoolingState on(true);
    std::vector<TQueryWrapper *> held;
    // Both conditions are needed. Earlier tests may have left idle objects, so Count can already
    // be at 325 while none is in hand; the second condition goes on until 325 are held and no idle
    // one is left for the next acquire.
    while (QueryPool->Count() < TPoolBase::kCapacity ||
           held.size() < static_cast<size_t>(TPoolBase::kCapacity))
        held.push_back(NewQuery(true));
    ASSERT_EQ(QueryPool->Count(), TPoolBase::kCapacity);
    for (TQueryWrapper *q : held)
        ASSERT_TRUE(QueryPool->Owns(q));

    fill(3);
    TTranWrapper tr(&db);
    tr.start();
    // Taken after tr is built, because a wrapper counts as live wherever it is created. From here
    // on only extra can change the number.
    int live = TPoolable::Live();
    TQueryWrapper *extra = NewQuery(true);
    EXPECT_EQ(TPoolable::Live(), live + 1);
    EXPECT_FALSE(QueryPool->Owns(extra));
    EXPECT_EQ(QueryPool->Count(), TPoolBase::kCapacity);
    extra->setTransaction(&tr);
    extra->sql().add("select count(*) from items");
    ExecTimed(extra);
    EXPECT_EQ(extra->fieldAsInt(0), 3);
    tr.commit();
    ReleaseQuery(extra);
    EXPECT_EQ(TPoolable::Live(), live);
    EXPECT_EQ(QueryPool->Count(), TPoolBase::kCapacity);

    for (TQueryWrapper *q : held)
        ReleaseQuery(q);
    EXPECT_EQ(TPoolable::Live(), live); // all kept, idle
}

// Objects made with plain new are in neither pool's list, so the release functions have to delete
// them instead of marking them idle.
TEST(ObjectPools, ReleasingAnObjectThePoolDoesNotHoldFreesIt) {
    PoolingState on(true);
    int live = TPoolable::Live();
    auto *q = new TQueryWrapper();
    auto *t = new TTranWrapper();
    EXPECT_EQ(TPoolable::Live(), live + 2);
    ReleaseQuery(q);
    ReleaseTransaction(t);
    EXPECT_EQ(TPoolable::Live(), live);
    EXPECT_FALSE(QueryPool->Release(nullptr));
}

TEST(ObjectPools, ConcurrentAcquiresNeverShareAnObject) {
    PoolingState on(true);
    // Guards only the holders map. Acquire and release stay outside it, so the eight threads
    // really compete for the pool.
    std::mutex m;
    std::map<TPoolable *, int> holders;
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                TQueryWrapper *q = NewQuery(true);
                {
                    std::lock_guard<std::mutex> lock(m);
                    // The count before the increment is the number of threads already holding this
                    // address; anything but 0 means the object was handed out twice.
                    if (holders[q]++ != 0)
                        ++shared;
                }
                std::this_thread::yield();
                {
                    std::lock_guard<std::mutex> lock(m);
                    // Must come before ReleaseQuery. Once released, the object may go to another
                    // thread at once, which would find the old count and report a false share.
                    --holders[q];
                }
                ReleaseQuery(q);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_LE(QueryPool->Count(), TPoolBase::kCapacity);
}

TEST(ObjectPools, APoolBeingDestroyedFreesEveryObjectHandedOutOrNot) {
    int live = TPoolable::Live();
    {
        // A pool of its own, so that its destructor runs inside the test. One object is still
        // handed out and one idle when the block ends, and both must be gone afterwards; out
        // dangles from there on.
        TQueryObjectPool pool;
        TQueryWrapper *out = pool.AcquireQuery();
        TQueryWrapper *idle = pool.AcquireQuery();
        EXPECT_NE(out, idle);
        EXPECT_TRUE(pool.Release(idle));
        EXPECT_EQ(pool.Count(), 2);
        EXPECT_EQ(TPoolable::Live(), live + 2);
    }
    EXPECT_EQ(TPoolable::Live(), live);
}

// ---------------------------------------------------------------------------------------------
// Query operations

TEST_F(CompabilityDb, ExecTimedStoresWholeSecondsAndPassesErrorsOn) {
    TTranWrapper tr(&db);
    tr.start();
    TQueryWrapper q(&tr);
    // A start value that cannot result from a count on an empty table, so the 0 below shows that
    // ExecTimed wrote the field.
    q.LastExecSeconds = 99;
    q.sql().add("select count(*) from items");
    EXPECT_EQ(ExecTimed(&q), 0);
    EXPECT_EQ(q.LastExecSeconds, 0);
    EXPECT_TRUE(SafeClose(&q));
    EXPECT_TRUE(SafeUnprepare(&q));
    EXPECT_FALSE(q.prepared());
    // The text has to be cleared first, since add would append the second statement to the first.
    q.sql().clear();
    q.sql().add("select nothing from nowhere");
    EXPECT_THROW(ExecTimed(&q), Error);
    tr.rollback();
}

// Decided change: connections use UTF8; UNICODE_FSS cannot hold characters outside the BMP.
TEST_F(CompabilityDb, ConnectionsUseUtf8SoEmojiTitlesAreStored) {
    EXPECT_EQ(db.characterSet(), "UTF8");
    // Twelve characters in fifteen bytes, four of them for the emoji, so the title fits the 20 of
    // the column and its length cannot be what makes the insert fail.
    const std::string title = "News \xF0\x9F\x93\xB0 today";
    exec("insert into items (id, title) values (1, '" + title + "')");
    EXPECT_EQ(scalar("select title from items where id = 1"), title);

    // The same title through UNICODE_FSS is rejected or stored damaged.
    db.close();
    // The character set is fixed when a connection attaches, hence the close before and the open
    // after it.
    db.setCharacterSet("UNICODE_FSS");
    db.open();
    bool rejected = false;
    {
        // The inner block destroys the query and transaction before the connection is closed
        // below.
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add("insert into items (id, title) values (2, ?)");
        q.setParamString(0, title);
        try {
            q.execute();
            tr.commit();
        } catch (const Error &) {
            rejected = true;
            tr.rollback();
        }
    }
    db.close();
    db.setCharacterSet("UTF8");
    db.open();
    // After a rejected insert there is no row 2, and scalar would have nothing to read.
    if (!rejected) {
        EXPECT_NE(scalar("select title from items where id = 2"), title);
    }
}

// ---------------------------------------------------------------------------------------------
// Statement building

TEST(StatementBuilding, SelectWithAndWithoutPaging) {
    struct Case {
        int count, skip;
        std::string conditions, orderBy, expected;
    };
    // A count of 0 switches paging off and the skip of 5 is dropped with it. The two blanks after
    // SKIP(20) are the one that ends the paging clause and the one before the column list.
    // Conditions bring their own "where", while "order by" is added here.
    const Case cases[] = {
        {0, 0, "", "", "select id, title from items"},
        {0, 5, "where id > 1", "", "select id, title from items where id > 1"},
        {10, 20, "where id > 1", "id desc",
         "select FIRST(10) SKIP(20)  id, title from items where id > 1 order by id desc"},
        {1, 0, "", "title", "select FIRST(1) SKIP(0)  id, title from items order by title"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(BuildSelect("id, title", "items", c.conditions, c.orderBy, c.count, c.skip), c.expected);
    EXPECT_EQ(PagingClause(0, 3), "");
    EXPECT_EQ(PagingClause(-1, 3), "");
    EXPECT_EQ(PagingClause(7, 3), " FIRST(7) SKIP(3) ");
}

TEST(StatementBuilding, IdListsAreSplitIntoInListsOfAtMost1500) {
    EXPECT_EQ(InListCondition("id", {}), "");
    EXPECT_EQ(InListCondition("id", {4}), "(id IN (4))");
    // The third argument sets the chunk size: three ids in chunks of 2 give lists of two and one.
    // The outer brackets keep the ORs together when further conditions are added with AND.
    EXPECT_EQ(InListCondition("a.id", {1, 2, 3}, 2), "(a.id IN (1,2) OR a.id IN (3))");
    // Ids 0 to 1499 fill exactly one list; the 1501st id, 1500, opens a second that holds only
    // itself.
    TDynIntArray ids(1500);
    for (int i = 0; i < 1500; ++i)
        ids[static_cast<size_t>(i)] = i;
    std::string one = InListCondition("id", ids);
    EXPECT_EQ(one.find(" OR "), std::string::npos);
    ids.push_back(1500);
    std::string two = InListCondition("id", ids);
    EXPECT_NE(two.find(") OR id IN (1500))"), std::string::npos);
}

// Decided change: Firebird rejects one IN list of 5,000 values; the chunked list is one statement.
TEST_F(CompabilityDb, AnIdListOf5000GoesThroughInChunks) {
    fill(6000);
    TDynIntArray ids;
    for (int i = 2; i <= 10000; i += 2)
        ids.push_back(i); // 5,000 ids, 3,000 of them stored
    ASSERT_EQ(ids.size(), 5000u);

    std::string plain = "(id IN (";
    for (size_t i = 0; i < ids.size(); ++i)
        plain += (i ? "," : "") + std::to_string(ids[i]);
    plain += "))";
    EXPECT_THROW(scalar("select count(*) from items where " + plain), Error);

    // The 5,000 ids become three lists of 1500 and one of 500. Only the even ids up to 6000 exist,
    // which makes 3000.
    EXPECT_EQ(scalar("select count(*) from items where " + InListCondition("id", ids)), "3000");
}

// ---------------------------------------------------------------------------------------------
// Load and write-through patterns

TEST_F(CompabilityDb, LoadReadsEveryRowCommitsAndLeavesTheQueryClear) {
    PoolingState on(true);
    fill(5);
    // Both start as null and are passed by reference; EnsureSession fills them, and ReleaseSession
    // sets them back to null.
    TTranWrapper *tr = nullptr;
    TQueryWrapper *q = nullptr;
    EnsureSession(&db, tr, q);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->database(), &db);
    EXPECT_EQ(q->transaction(), tr);
    EXPECT_TRUE(QueryPool->Owns(q));

    std::vector<std::string> titles;
    bool loaded = false;
    TLoadSteps steps;
    steps.bindParams = [](TQueryWrapper &query) { query.setParamInt(0, 2); };
    steps.onRow = [&](TQueryWrapper &query) { titles.push_back(query.fieldAsString("TITLE")); };
    steps.onLoaded = [&] { loaded = true; };
    // Ids from 2 up in descending order are 5, 4, 3, 2; skipping one and taking two leaves items 4
    // and 3.
    EXPECT_TRUE(
        RunLoad(*tr, *q, {BuildSelect("id, title", "items", "where id >= ?", "id desc", 2, 1)}, steps));
    EXPECT_EQ(titles, (std::vector<std::string>{"item 4", "item 3"}));
    EXPECT_TRUE(loaded);
    EXPECT_FALSE(tr->inTransaction());
    EXPECT_TRUE(q->sql().empty());
    EXPECT_FALSE(q->active());

    TTranWrapper *same = tr;
    EnsureSession(&db, tr, q); // already there: nothing new
    EXPECT_EQ(tr, same);
    ReleaseSession(tr, q);
    EXPECT_EQ(tr, nullptr);
    EXPECT_EQ(q, nullptr);
}

TEST_F(CompabilityDb, LoadEndedByTheAbortFlagKeepsTheRowsReadAndIsLoaded) {
    fill(10);
    TTranWrapper tr(&db);
    TQueryWrapper q(&tr);
    std::atomic<bool> abort{false};
    int rows = 0;
    bool loaded = false;
    TLoadSteps steps;
    steps.abortFlag = &abort;
    steps.onRow = [&](TQueryWrapper &) {
        // Set while the third of ten rows is handled, so the load has to stop before the fourth.
        // It still counts as loaded: the result is true and onLoaded runs.
        if (++rows == 3)
            abort = true;
    };
    steps.onLoaded = [&] { loaded = true; };
    EXPECT_TRUE(RunLoad(tr, q, {"select id from items", "order by id"}, steps));
    EXPECT_EQ(rows, 3);
    EXPECT_TRUE(loaded);
    EXPECT_FALSE(tr.inTransaction());
}

TEST_F(CompabilityDb, LoadFailuresRollBackAndAreRaisedOrAbortsSwallowed) {
    fill(3);
    TTranWrapper tr(&db);
    TQueryWrapper q(&tr);

    EXPECT_THROW(RunLoad(tr, q, {"select nothing from items"}, TLoadSteps{}), Error);
    EXPECT_FALSE(tr.inTransaction());
    EXPECT_TRUE(q.sql().empty());

    TLoadSteps aborting;
    // The same callback runs twice. Without swallowAbort the EAbort reaches the caller, with it
    // RunLoad returns false; the transaction is ended both times.
    aborting.onRow = [](TQueryWrapper &) { throw EAbort(); };
    EXPECT_THROW(RunLoad(tr, q, {"select id from items"}, aborting), EAbort);
    EXPECT_FALSE(tr.inTransaction());

    aborting.swallowAbort = true;
    EXPECT_FALSE(RunLoad(tr, q, {"select id from items"}, aborting));
    EXPECT_FALSE(tr.inTransaction());

    TLoadSteps failing;
    failing.swallowAbort = true; // only the silent abort is swallowed
    failing.onRow = [](TQueryWrapper &) { throw Exception("broken row"); };
    EXPECT_THROW(RunLoad(tr, q, {"select id from items"}, failing), Exception);
    EXPECT_FALSE(tr.inTransaction());
}

TEST_F(CompabilityDb, WriteThroughStoresOneValueOrRollsBack) {
    fill(2);
    TTranWrapper tr(&db);
    TQueryWrapper q(&tr);
    // The pieces are joined into one statement, so parameters are numbered across them: 0 is the
    // title, 1 the id.
    RunWriteThrough(tr, q, {"update items", "set title = ?", "where id = ?"}, [](TQueryWrapper &query) {
        query.setParamString(0, "renamed");
        query.setParamInt(1, 2);
    });
    EXPECT_FALSE(tr.inTransaction());
    EXPECT_TRUE(q.sql().empty());
    // scalar reads in another transaction, so it sees the new title only if the write was
    // committed.
    EXPECT_EQ(scalar("select title from items where id = 2"), "renamed");

    // Too long for the column: Firebird's error reaches the caller, nothing is stored.
    EXPECT_THROW(RunWriteThrough(tr, q, {"update items set title = ? where id = 1"},
                                 [](TQueryWrapper &query) { query.setParamString(0, std::string(50, 'x')); }),
                 Error);
    EXPECT_FALSE(tr.inTransaction());
    EXPECT_EQ(scalar("select title from items where id = 1"), "item 1");
}

} // namespace
