// The engine component on real database files: its database created and reopened, the file-name
// rules, owner-only modes, files and folders it must not touch, one engine per process, the three
// connections, the emptying of Buffer, what it hands its workers and how it stops them, its text
// helpers and its mail call.
#include "kelpo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "kelpo_DbHelper.h"
#include "kelpo_tables.h"
#include "support/script_server.h"
#include "support/test_support.h"

using namespace kelpo;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The failure tests search error texts for this password, so it has to stay a string that could
// not turn up there by chance. With an ordinary word, those searches would prove nothing.
constexpr const char *kPassword = "Pa55-never-shown";

// Holds the three outcomes the tests tell apart. created true means a new file was made. created
// false with an empty error means an existing database was taken. created false with a filled
// error and an empty path means a refusal. Checking created alone therefore cannot separate the
// last two.
struct CreateResult {
    bool created = false;
    std::string path;
    std::string error;
};

// The result starts out empty, so path and error hold just what this one call wrote. Reopening a
// file goes through the same call as creating it.
CreateResult createDatabase(Tkelpo &engine, const std::string &fileName) {
    CreateResult r;
    r.created = engine.CreateDatabase(fileName, "sysdba", kPassword, r.path, r.error);
    return r;
}

// A database file made the way another program would make it.
void makeDatabaseFile(const fs::path &path) {
    // Goes round the engine, so none of its naming, mode or table rules touch the file. It is
    // closed before returning because callers go on to lock the file or open it through an engine.
    platform::fb::Database db;
    db.setFileName(path.string());
    db.create();
    db.close();
}

// The mask drops the file type and keeps the permission bits plus setuid, setgid and sticky: a
// regular file of mode 0100600 gives 0600. A failed stat gives 0, which equals no mode expected in
// these tests, so a missing file fails the comparison.
unsigned modeOf(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Names come back relative to dir, such as "a/b/feeds.fdb", and folders are left out. Comparing
// the whole set shows a stray or half-made file as well as a missing one, but an empty folder left
// behind does not show.
std::set<std::string> filesIn(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            names.insert(fs::relative(entry.path(), dir).string());
    return names;
}

// The umask belongs to the whole process, so a test that changes it has to put it back. Doing this
// in the destructor covers an ASSERT that leaves the test early too.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Statements on the engine's main connection in a transaction of their own.
std::vector<std::string> column(Tkelpo &engine, const std::string &sql) {
    // The engine must be connected. A transaction of its own makes the query see what earlier
    // helpers committed, and the result is the first column of each row as text, empty when there
    // are no rows.
    platform::fb::Transaction tr(engine.GetMainConnection());
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText(sql);
    q.execute();
    std::vector<std::string> out;
    while (!q.eof()) {
        out.push_back(q.fieldAsString(0));
        q.next();
    }
    // The rows are read through a cursor that lives inside the transaction, so it is closed before
    // the commit ends that transaction.
    q.close();
    tr.commit();
    return out;
}

// Commits after the one statement, so two calls in a row leave two separate committed changes; the
// test about old record versions depends on this. A statement that throws skips the commit, and
// the exception fails the calling test.
void exec(Tkelpo &engine, const std::string &sql) {
    platform::fb::Transaction tr(engine.GetMainConnection());
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText(sql);
    q.execute();
    tr.commit();
}

// Works through GlobalDbHelper, which exists only while an engine is alive, so the engine passed
// in must be the live one and connected. The query is declared after the transaction it uses and
// is therefore destroyed before it.
int32_t insertFeed(Tkelpo &engine, const std::string &title, const std::string &link) {
    TTranWrapper tr(engine.GetMainConnection());
    TQueryWrapper q(&tr);
    tr.start();
    int32_t id = GlobalDbHelper->InsertFeed(&q, "NaN", "", title, link, 0);
    tr.commit();
    return id;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The database file

TEST(EngineDatabase, CreatedThenReopenedWithItsRowsKept) {
    TempDir dir;
    const std::string file = (dir / "rssengine.fdb").string();
    // Characters outside the BMP: a connection in UNICODE_FSS refuses them.
    const std::string title = "Feed \xF0\x9F\x98\x80 \xE2\x82\xAC";
    {
        // This engine lives in a block of its own because a process may hold one at a time: it has
        // to be destroyed before the second block can make another for the same file.
        Tkelpo engine;
        engine.SetDbLoginname("sysdba");
        engine.SetDbPassword(kPassword);
        CreateResult r = createDatabase(engine, file);
        EXPECT_TRUE(r.created);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.path, file);
        EXPECT_EQ(engine.dbFilePath(), file);
        // Creating the database leaves the connections closed. Callers have to connect as a
        // separate step before they can run CreateTables or a query.
        EXPECT_FALSE(engine.connected());
        engine.SetConnected(true);
        // Starts with text in it so that the check two lines down proves a successful CreateTables
        // empties the out parameter. A caller may then reuse one variable for several calls.
        std::string error = "stale";
        EXPECT_TRUE(engine.CreateTables(error));
        EXPECT_EQ(error, "");
        insertFeed(engine, title, "http://127.0.0.1/feed.xml");
        EXPECT_EQ(engine.GetMainConnection()->pageSizeOnDisk(), 16384);
        engine.SetConnected(false);
    }
    {
        Tkelpo engine;
        engine.SetDbLoginname("sysdba");
        CreateResult r = createDatabase(engine, file);
        // The same call on an existing file reports created false, no error and the same path,
        // which is how a caller sees that the database was opened and not made anew.
        EXPECT_FALSE(r.created);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.path, file);
        engine.SetConnected(true);
        std::string error;
        EXPECT_TRUE(engine.CreateTables(error));
        // Stored feeds get ids above 0, so the 0 passed here is not the id of the feed inserted
        // before, yet that one row is expected back. Its title then shows that the four-byte
        // character survived closing and reopening.
        engine.Feeds->LoadByIds({0}, "", 0, 0);
        ASSERT_EQ(engine.Feeds->Count(), 1);
        EXPECT_EQ(engine.Feeds->GetItem(0)->Title, title);
        // The login was given in lower case and the database reports it in upper case. In the
        // query below, trim is needed because system name columns are CHAR and come back padded
        // with blanks.
        EXPECT_EQ(column(engine, "select current_user from rdb$database"),
                  std::vector<std::string>{"SYSDBA"});
        EXPECT_EQ(column(engine, "select trim(rdb$character_set_name) from rdb$database"),
                  std::vector<std::string>{"UTF8"});
    }
}

// The main connection keeps the headline fetches' statements prepared, the workers' connection
// its own. An upgrade that drops an index those statements use must not wait for them: before, a
// kept statement on another attachment held the index and the DROP waited for ever.
TEST(EngineDatabase, AnUpgradeDropsAnIndexThatWarmStatementCachesUse) {
    TempDir dir;
    const std::string file = (dir / "rssengine.fdb").string();
    {
        // A database of version 1008, whose date index is still ascending: step 8 drops and remakes it.
        TDbConnWrapper db;
        db.setFileName(file);
        db.create();
        // Makes the present schema first, without an engine, and then turns it back by hand: the
        // index is remade ascending and the stored version is set to 1008. The feed goes in before
        // the article that refers to it.
        TkelpoGenerateTables(&db).CreateMissingTables();
        for (const char *sql :
             {"drop index IDX_ARTICLES_CREATED", "create index IDX_ARTICLES_CREATED on articles(created)",
              "update variables set value_='1008' where type_='dbVerChk' and variableName_='dbtableVer'",
              "insert into feeds(feed_id,title,link) values(1,'f','http://127.0.0.1/f')",
              "insert into articles(id,feed_id,title,created) values(1,1,'a',current_timestamp)"}) {
            // One transaction per statement, because Firebird carries out index changes at commit.
            // Creating the index again under the same name needs the drop to be committed already.
            TTranWrapper tr(&db);
            tr.start();
            TQueryWrapper q(&tr);
            q.sql().setText(sql);
            q.execute();
            q.close();
            tr.commit();
        }
        db.close();
    }
    Tkelpo engine;
    ASSERT_EQ(createDatabase(engine, file).error, "");
    engine.SetConnected(true);
    const std::string ascending =
        "select coalesce(rdb$index_type,0) from rdb$indices where rdb$index_name='IDX_ARTICLES_CREATED'";
    // Checks the starting point before anything is measured. Firebird marks an ascending index
    // with 0 or null, which coalesce folds into 0, and a descending one with 1. If the index were
    // already descending here, the final check would pass without an upgrade.
    ASSERT_EQ(column(engine, ascending), std::vector<std::string>{"0"});

    // A since-date fetch on the main connection and a date look-up on the workers' and the readers'
    // connections, all through the ascending index, all kept prepared.
    TFilter filter(nullptr, false, true);
    // Builds the single condition articles.feed_id = 1, which the article inserted above
    // satisfies. The fetch therefore has to go through the articles table with a real match and
    // not return early on an empty list.
    auto *cond = new TFilter(nullptr, false, true);
    cond->Field = "articles.feed_id";
    cond->Operator = cFoEqual;
    cond->DataType = cFdInteger;
    cond->AddValue("1");
    filter.Children.Add(cond);
    std::shared_ptr<TArticlesByFilter> list;
    // The date passed, 40000.0, lies before the current_timestamp the article was stored with, so
    // one article is expected. The fetch also leaves its statement prepared on the main
    // connection, which is what the test needs from it.
    engine.GetArticlesByFilter(list, &filter, true, cAcmHeadlines, cFgCreated, nullptr, 40000.0, 100, 0, "",
                               0);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Count(), 1);
    for (TDbConnWrapper *connection : {engine.GetWorkersConnection(), engine.GetReaderConnection()}) {
        TTranWrapper tr(connection);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().setText("select first 1 id from articles where created>=? order by created");
        // Prepared before the value is set, because the parameter at position 0 is known only once
        // the statement has been prepared. Closing the query and committing afterwards still
        // leaves the statement in the connection's cache.
        q.prepare();
        q.setParamDateTime(0, 40000.0);
        q.execute();
        EXPECT_FALSE(q.eof());
        q.close();
        tr.commit();
    }
    list.reset(); // a collection alive holds its statement itself
    // These are preconditions of the test. If a cache were empty there would be no statement
    // holding the index on that connection, and the upgrade would succeed without showing
    // anything.
    ASSERT_GT(engine.GetMainConnection()->cachedStatements(), 0u);
    ASSERT_GT(engine.GetWorkersConnection()->cachedStatements(), 0u);
    ASSERT_GT(engine.GetReaderConnection()->cachedStatements(), 0u);

    // Runs on another thread so that this one can put a time limit on it. The error text is
    // returned by value through the future, so the two threads share the engine but no string.
    auto upgrade = std::async(std::launch::async, [&engine] {
        std::string error;
        engine.CreateTables(error);
        return error;
    });
    // The limit turns an endless wait into a failed test. Clearing the caches releases the index,
    // and the wait that follows lets the upgrade finish before FAIL leaves the test, since the
    // thread holds a reference to the local engine.
    if (upgrade.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Let the waiting DROP through, so that the test ends.
        engine.GetWorkersConnection()->clearStatementCache();
        engine.GetReaderConnection()->clearStatementCache();
        engine.GetMainConnection()->clearStatementCache();
        upgrade.wait();
        FAIL() << "the upgrade waited for the kept statements";
    }
    // get also rethrows an exception from the upgrade thread, so a throw there fails the test as
    // surely as a returned error text does.
    EXPECT_EQ(upgrade.get(), "");
    EXPECT_EQ(column(engine, ascending), std::vector<std::string>{"1"}); // descending now
    // The fetch still runs, on the new index.
    engine.GetArticlesByFilter(list, &filter, true, cAcmHeadlines, cFgCreated, nullptr, 40000.0, 100, 0, "",
                               0);
    EXPECT_EQ(list->Count(), 1);
    engine.SetConnected(false);
}

TEST(EngineDatabase, FileNameRules) {
    struct Case {
        const char *label;
        std::string given; // under the test folder
        std::vector<std::string> existing;
        // Relative to the test folder, like given. Together with the files in existing it is the
        // complete list of what may be there afterwards.
        std::string expected;
        bool created;
    };
    // The cases trace one order of rules. "  News.dat " is trimmed, lower-cased and given .fdb, so
    // it becomes "news.fdb". A name of two characters or fewer gives way to "rssengine.fdb",
    // counted in characters: the two accented letters take four bytes and still count as two. An
    // existing file wins over the lower-cased name, so "My.FDB" beside "My.fdb" yields "My.fdb".
    const Case cases[] = {
        {"lower-cased, extension .fdb", "My.FDB", {}, "my.fdb", true},
        {"other extension, blanks trimmed", "  News.dat ", {}, "news.fdb", true},
        {"no extension", "Feeds", {}, "feeds.fdb", true},
        {"two characters", "ab", {}, "rssengine.fdb", true},
        {"two characters of UTF-8 (four bytes)", "\xC3\xA9\xC3\xA9", {}, "rssengine.fdb", true},
        {"only a folder", "", {}, "rssengine.fdb", true},
        {"missing folders are made", "a/b/Feeds.fdb", {}, "a/b/feeds.fdb", true},
        // Case-sensitive names: the user's database is used, not replaced by a new empty one.
        {"existing name as given", "My.FDB", {"My.fdb"}, "My.fdb", false},
        {"existing name exactly as given", "My.FDB", {"My.FDB"}, "My.FDB", false},
        {"existing lower-case name", "My.fdb", {"my.fdb"}, "my.fdb", false},
        {"existing default name", "x", {"rssengine.fdb"}, "rssengine.fdb", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // A set, so an existing file that is also the expected one counts once. For "My.FDB"
        // beside "My.fdb" it holds just "My.fdb", and an additional empty "my.fdb" made by the
        // engine would fail the comparison.
        std::set<std::string> expectedFiles{c.expected};
        for (const std::string &name : c.existing) {
            makeDatabaseFile(dir / name);
            expectedFiles.insert(name);
        }
        Tkelpo engine;
        // Joined as plain text so that the blanks of a name sit after the folder's slash, where
        // trimming the full path would miss the leading ones. An empty name leaves a path ending
        // in a slash, the case of a folder without a file name.
        CreateResult r = createDatabase(engine, dir.path().string() + "/" + c.given);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.path, dir.path().string() + "/" + c.expected);
        EXPECT_EQ(r.created, c.created);
        EXPECT_EQ(filesIn(dir.path()), expectedFiles);
        // A right name and a lone file do not prove a usable database, so the connections are
        // opened on it as well.
        engine.SetConnected(true);
        EXPECT_TRUE(engine.connected());
    }
}

TEST(EngineDatabase, NewFileAndFoldersAreTheOwnersOnly) {
    // Under this mask an ordinary folder comes out as 0777 & ~022 = 0755 and an ordinary file as
    // 0666 & ~022 = 0644. The 0700 and 0600 expected below can therefore come only from the engine
    // asking for them.
    ScopedUmask usual(022);
    TempDir dir;
    // Set explicitly so that the later check does not depend on the mode TempDir uses. This folder
    // is two levels above the one that holds the file; a folder directly around the file is
    // treated differently, as a later test shows.
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    Tkelpo engine;
    CreateResult r = createDatabase(engine, (dir / "data/Nyrvo/rssengine.fdb").string());
    ASSERT_TRUE(r.created) << r.error;
    EXPECT_EQ(modeOf(dir.path()), 0755u); // a folder that existed keeps its mode
    EXPECT_EQ(modeOf(dir / "data"), 0700u);
    EXPECT_EQ(modeOf(dir / "data/Nyrvo"), 0700u);
    EXPECT_EQ(modeOf(dir / "data/Nyrvo/rssengine.fdb"), 0600u);
    // The process's own mask is back.
    mode_t now = ::umask(022);
    // umask can be read only by setting it, so the call above passes the value that should be in
    // force and compares what it replaced.
    EXPECT_EQ(now, 022u);
}

TEST(EngineDatabase, BadFilesAndFoldersGiveTheReasonAndStayUntouched) {
    struct Case {
        const char *label;
        // Makes what the case needs and returns the name to pass; holder keeps a lock alive.
        std::function<std::string(const TempDir &, std::shared_ptr<void> &holder)> prepare;
        std::vector<std::string> errorHas; // "{path}" stands for the name passed
        std::string exactError;            // when set, the whole text
        // A database that was opened has its header's counters moved on: its tables are compared.
        bool opened = false;
    };
    const Case cases[] = {
        {"a file that is not a database",
         [](const TempDir &dir, std::shared_ptr<void> &) {
             // With 40000 filler characters the file is longer than two pages of 16384 bytes, so
             // it must be refused for its content. The next case is the opposite: it is so short
             // that its size gives it away.
             return dir.write("rssengine.fdb", "<rss>" + std::string(40000, 'x') + "</rss>\n").string();
         },
         {"{path}", "is not a valid database"},
         ""},
        {"a file shorter than a database page",
         [](const TempDir &dir, std::shared_ptr<void> &) {
             return dir.write("Feeds.fdb", "<rss>not a database</rss>\n").string();
         },
         {"{path}", "File size is less than expected"},
         ""},
        {"a database held by another process",
         [](const TempDir &dir, std::shared_ptr<void> &holder) {
             const fs::path path = dir / "held.fdb";
             makeDatabaseFile(path);
             // What the database engine of another process takes on a file it has open.
             int fd = ::open(path.c_str(), O_RDWR);
             // An flock lock belongs to the open file and not to the process, so one taken through
             // this descriptor conflicts with the engine's own open of the same file even though
             // both happen in one process. It can be had here because makeDatabaseFile has closed
             // the file.
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             // A shared_ptr runs its deleter even when it holds a null pointer, so this is a way
             // to close fd at the end of the case. Closing it releases the lock, which therefore
             // lasts through the engine's attempt.
             holder = std::shared_ptr<void>(nullptr, [fd](void *) { ::close(fd); });
             return path.string();
         },
         {"{path}", "Database already opened with engine instance"},
         ""},
        // Before, twenty tables were added to it without a word.
        {"another program's database",
         [](const TempDir &dir, std::shared_ptr<void> &) {
             const fs::path path = dir / "rssengine.fdb";
             makeDatabaseFile(path);
             platform::fb::Database db;
             db.setFileName(path.string());
             db.open();
             {
                 // The inner block ends the query and the transaction before the database they use
                 // is closed.
                 platform::fb::Transaction tr(&db);
                 tr.start();
                 platform::fb::Query q(&tr);
                 q.sql().setText(
                     "create table invoices (id integer not null primary key, total numeric(9,2))");
                 q.execute();
                 tr.commit();
             }
             db.close();
             return path.string();
         },
         {"{path}", "another program", "left as it is"},
         "",
         true},
        {"a folder that cannot be made",
         [](const TempDir &dir, std::shared_ptr<void> &) {
             // A plain file in the middle of the path stops the making of folders for root too,
             // which a folder without write permission would not. The case thus gives the same
             // result under either user.
             dir.write("plain", "a file where a folder should be");
             return (dir / "plain/sub/rssengine.fdb").string();
         },
         {},
         "Can't create directory !\r\n\r\n{folder}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::shared_ptr<void> holder;
        const std::string fileName = c.prepare(dir, holder);
        // Full contents are kept, not sizes or times, so a single byte written into a refused file
        // shows. For files that were not opened as a database the maps must match exactly.
        std::map<std::string, std::string> before;
        for (const std::string &name : filesIn(dir.path()))
            before[name] = testsupport::readFile(dir / name);

        Tkelpo engine;
        CreateResult r;
        // A refusal has to arrive as text in error and not as an exception. The checks after it
        // also require that the refused name is not kept as the engine's path, so a later connect
        // cannot pick it up.
        ASSERT_NO_THROW(r = createDatabase(engine, fileName));
        EXPECT_FALSE(r.created);
        EXPECT_EQ(r.path, "");
        EXPECT_EQ(engine.dbFilePath(), "");
        EXPECT_EQ(r.error.find(kPassword), std::string::npos) << r.error;
        if (!c.exactError.empty()) {
            std::string expected = c.exactError;
            // 8 is the length of "{folder}". The message names the parent folder with a closing
            // slash: for plain/sub/rssengine.fdb the text ends in "plain/sub/".
            expected.replace(expected.find("{folder}"), 8, fs::path(fileName).parent_path().string() + "/");
            EXPECT_EQ(r.error, expected);
        }
        for (std::string part : c.errorHas) {
            if (part == "{path}")
                part = fileName;
            EXPECT_NE(r.error.find(part), std::string::npos) << r.error;
        }
        std::map<std::string, std::string> after;
        for (const std::string &name : filesIn(dir.path()))
            after[name] = testsupport::readFile(dir / name);
        if (!c.opened) {
            EXPECT_TRUE(after == before) << "files changed";
            continue;
        }
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.begin()->second.size(), before.begin()->second.size());
        platform::fb::Database db;
        db.setFileName(fileName);
        db.open();
        platform::fb::Transaction tr(&db);
        tr.start();
        platform::fb::Query q(&tr);
        // A system flag of 0 selects what users created. One name is expected, in capitals because
        // Firebird stores unquoted names that way; a table added by the engine would make the list
        // longer.
        q.sql().setText("select trim(rdb$relation_name) from rdb$relations where rdb$system_flag = 0");
        q.execute();
        std::vector<std::string> tables;
        for (; !q.eof(); q.next())
            tables.push_back(q.fieldAsString(0));
        q.close();
        tr.commit();
        db.close();
        EXPECT_EQ(tables, std::vector<std::string>{"INVOICES"});
    }
}

// Before, a failure while the file was made left a partial database that never opened again.
TEST(EngineDatabase, AnInterruptedCreationLeavesNothingAndTheNextStartCreates) {
    // Creation reports its progress by number, and the failure is tried at step 1 and at step 2,
    // each time in a fresh folder, so the clean-up is checked at both points.
    for (int failAt : {1, 2}) {
        SCOPED_TRACE(failAt);
        TempDir dir;
        const std::string fileName = (dir / "Nyrvo/rssengine.fdb").string();
        {
            Tkelpo engine;
            // The exception thrown here is expected to come out of CreateDatabase as error text.
            // If the hook were not called, created would be true and the check would fail, so the
            // test cannot pass by missing the step.
            engine.CreationStepHook = [failAt](int step) {
                if (step == failAt)
                    throw std::runtime_error("disk full");
            };
            CreateResult r = createDatabase(engine, fileName);
            EXPECT_FALSE(r.created);
            EXPECT_NE(r.error.find("disk full"), std::string::npos) << r.error;
        }
        // This counts files, so a folder made on the way may remain. What matters is that neither
        // a finished nor a partial database is left, as either could be taken for an existing one
        // at the next start.
        EXPECT_TRUE(filesIn(dir.path()).empty());

        Tkelpo engine;
        CreateResult r = createDatabase(engine, fileName);
        ASSERT_TRUE(r.created) << r.error;
        engine.SetConnected(true);
        std::string error;
        EXPECT_TRUE(engine.CreateTables(error)) << error;
        // Views are stored among the relations too and have a filled rdb$view_blr, so the null
        // condition leaves the tables. The exact count shows that the schema made after the
        // failure is complete.
        EXPECT_EQ(column(engine, "select count(*) from rdb$relations where rdb$system_flag = 0 and "
                                 "rdb$view_blr is null"),
                  std::vector<std::string>{std::to_string(kelpo::cSchemaTableCount)});
    }
}

TEST(EngineDatabase, ALeftoverOfAKilledCreationIsRemoved) {
    TempDir dir;
    const fs::path leftover =
        dir.write(std::string("rssengine.fdb") + Tkelpo::cCreatingSuffix, std::string(70000, '\0'));
    Tkelpo engine;
    CreateResult r = createDatabase(engine, (dir / "rssengine.fdb").string());
    ASSERT_TRUE(r.created) << r.error;
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"rssengine.fdb"});
}

// Before, a data folder made earlier with 0755 kept it although the file inside is the owner's.
TEST(EngineDatabase, AnExistingDataFolderBecomesTheOwnersOnly) {
    TempDir dir;
    const fs::path data = dir / "Nyrvo";
    fs::create_directories(data);
    // Both levels get 0755 after they are made, since create_directories is subject to the umask
    // and fs::permissions is not. The folder holding the file must be narrowed to 0700 while the
    // one around it stays as it was.
    fs::permissions(data, static_cast<fs::perms>(0755));
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    Tkelpo engine;
    CreateResult r = createDatabase(engine, (data / "rssengine.fdb").string());
    ASSERT_TRUE(r.created) << r.error;
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(dir.path()), 0755u); // the level above is not the program's
}

// A database put straight into a shared temporary folder (sticky, open to all) once made /tmp the
// owner's only when the program ran as root, and every other user's files there unreachable.
TEST(EngineDatabase, ASharedStickyFolderKeepsItsMode) {
    TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directories(shared);
    // 01777 is the sticky bit plus full access for everyone, set exactly whatever the umask. The
    // comparison below includes the sticky bit, so losing it alone would fail. With the folder
    // left open, the file relies on its own mode of 0600.
    fs::permissions(shared, static_cast<fs::perms>(01777));
    Tkelpo engine;
    CreateResult r = createDatabase(engine, (shared / "rssengine.fdb").string());
    ASSERT_TRUE(r.created) << r.error;
    EXPECT_EQ(fs::status(shared).permissions() & fs::perms::mask, static_cast<fs::perms>(01777));
    EXPECT_EQ(modeOf(shared / "rssengine.fdb"), 0600u);
}

TEST(EngineDatabase, FolderWithoutWritePermissionGivesTheReason) {
    // Under root the test starts its own program again as another user and judges that run;
    // otherwise it goes straight to the second half. The environment variable marks the child, so
    // that a child still running as root fails at once and does not start a further child.
    if (::geteuid() == 0) {
        // Root writes into any folder: the case runs again in a child process as user nobody.
        if (std::getenv("NYRVO_KELPO_TEST_CHILD"))
            FAIL() << "the child still runs as root";
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "setpriv is needed to run this case without root";
        // A writable array, because mkdtemp replaces the X characters in place. The folder is
        // handed to user 65534, and the child's temporary, cache and home folders are pointed into
        // it so that the child writes where it has the right to.
        char scratch[] = "/tmp/nyrvo-nobody-XXXXXX";
        ASSERT_NE(::mkdtemp(scratch), nullptr);
        ASSERT_EQ(::chown(scratch, 65534, 65534), 0);
        std::error_code ec;
        const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
        int status = -1;
        std::string output = testsupport::captureProgram(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
             "NYRVO_KELPO_TEST_CHILD=1", std::string("TMPDIR=") + scratch,
             std::string("XDG_CACHE_HOME=") + scratch + "/cache", std::string("HOME=") + scratch, self,
             "--gtest_filter=EngineDatabase.FolderWithoutWritePermissionGivesTheReason"},
            &status);
        fs::remove_all(scratch, ec);
        EXPECT_EQ(status, 0) << output;
        // The exit status is not enough: GoogleTest also returns 0 when the filter matches nothing
        // or the test is skipped. The text proves that one test ran and passed. The filter repeats
        // this test's name, so renaming the test means changing both.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    TempDir dir;
    fs::create_directory(dir / "locked");
    const fs::path file = dir / "locked/rssengine.fdb";
    // 0555 leaves reading and searching allowed, so the folder can be entered and the failure
    // comes from writing. The mode is put back right after the attempt, before any check, so that
    // the folder can be cleaned up.
    fs::permissions(dir / "locked", static_cast<fs::perms>(0555));
    Tkelpo engine;
    CreateResult r = createDatabase(engine, file.string());
    fs::permissions(dir / "locked", static_cast<fs::perms>(0755));
    EXPECT_FALSE(r.created);
    EXPECT_EQ(r.path, "");
    EXPECT_NE(r.error.find(file.string()), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("Permission denied"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find(kPassword), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(file));
}

// ---------------------------------------------------------------------------------------------
// One engine per process

TEST(EngineInstance, ASecondEngineIsRefusedAndTheFirstKeepsWorking) {
    TempDir dir;
    // Held by pointer so that the test can destroy it midway and then look at the global helper.
    auto first = std::make_unique<Tkelpo>();
    TkelpoDbHelper *helper = GlobalDbHelper;
    ASSERT_NE(helper, nullptr);
    try {
        // The constructor throws, so no destructor of Tkelpo runs for this object. What is checked
        // afterwards is that the failed attempt neither replaced nor cleared the helper belonging
        // to the first engine, which must still create, connect and insert.
        Tkelpo second;
        FAIL() << "a second engine was made";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "DB helper class already exists !");
    }
    EXPECT_EQ(GlobalDbHelper, helper);

    CreateResult r = createDatabase(*first, (dir / "rssengine.fdb").string());
    ASSERT_EQ(r.error, "");
    first->SetConnected(true);
    std::string error;
    ASSERT_TRUE(first->CreateTables(error));
    EXPECT_GT(insertFeed(*first, "still works", "http://127.0.0.1/a"), 0);

    // Destroying the engine sets the global pointer back to null, and this is what permits the
    // next one. The limit is one engine at a time, not one for the life of the process.
    first.reset();
    EXPECT_EQ(GlobalDbHelper, nullptr);
    Tkelpo third;
    EXPECT_NE(GlobalDbHelper, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Connections

TEST(EngineConnections, TheThreeOpenAndCloseTogether) {
    TempDir dir;
    Tkelpo engine;
    ASSERT_EQ(createDatabase(engine, (dir / "rssengine.fdb").string()).error, "");
    TDbConnWrapper *conns[] = {engine.GetMainConnection(), engine.GetReaderConnection(),
                               engine.GetWorkersConnection()};
    // File name, character set and dialect are already on the three connections before they open,
    // set by creating the database. The readers and the workers thus use the same file as the main
    // connection.
    for (TDbConnWrapper *c : conns) {
        EXPECT_FALSE(c->connected());
        EXPECT_EQ(c->fileName(), (dir / "rssengine.fdb").string());
        EXPECT_EQ(c->characterSet(), "UTF8");
        EXPECT_EQ(c->dialect(), 3);
    }

    engine.SetConnected(true);
    // Remembers the generation of each connection after the first opening. A second connect that
    // closed and reopened one would change its number, which connected() alone could not show.
    std::vector<uint64_t> opens;
    for (TDbConnWrapper *c : conns) {
        EXPECT_TRUE(c->connected());
        opens.push_back(c->generation());
    }
    EXPECT_TRUE(engine.connected());
    engine.SetConnected(true); // opens nothing the second time
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(conns[i]->generation(), opens[i]);

    engine.SetConnected(false);
    for (TDbConnWrapper *c : conns)
        EXPECT_FALSE(c->connected());
    EXPECT_FALSE(engine.connected());
    EXPECT_NO_THROW(engine.SetConnected(false));
}

TEST(EngineConnections, AFailedConnectLeavesAllClosed) {
    TempDir dir;
    Tkelpo engine;
    const std::string file = (dir / "rssengine.fdb").string();
    ASSERT_EQ(createDatabase(engine, file).error, "");
    // The path was accepted while the file existed and goes stale here. Connecting must then throw
    // without making a new file, and no connection may be left open beside closed ones.
    fs::remove(file);
    EXPECT_THROW(engine.SetConnected(true), std::exception);
    EXPECT_FALSE(engine.GetMainConnection()->connected());
    EXPECT_FALSE(engine.GetReaderConnection()->connected());
    EXPECT_FALSE(engine.GetWorkersConnection()->connected());
}

TEST(EngineConnections, FilePathAndLoginWhileLoadingAndAfter) {
    TempDir dir;
    Tkelpo engine;
    const std::string missing = (dir / "missing.fdb").string();
    try {
        engine.SetDbFilePath(missing);
        FAIL() << "a missing file was taken";
    } catch (const Exception &e) {
        EXPECT_EQ(std::string(e.what()), "Database file \"" + missing + "\" not found");
    }

    // Between BeginLoading and EndLoading the setters hold their values back, so the getters still
    // return empty text and nothing connects. EndLoading passes them on and does not reject the
    // missing file, which the same setter refused just above.
    engine.BeginLoading();
    engine.SetDbFilePath(missing); // a stored path is taken unchecked while loading
    engine.SetDbLoginname("reader");
    EXPECT_EQ(engine.dbFilePath(), "");
    EXPECT_EQ(engine.dbLoginname(), "");
    EXPECT_FALSE(engine.connected());
    engine.EndLoading();
    EXPECT_EQ(engine.dbFilePath(), missing);
    EXPECT_EQ(engine.GetReaderConnection()->userName(), "reader");
    EXPECT_EQ(engine.GetWorkersConnection()->userName(), "reader");
    EXPECT_EQ(engine.dbLoginname(), "SYSDBA"); // the main connection is not given it while loading

    // Once loading is over, the setters write to the three connections directly. The login is
    // expected as given, in lower case.
    engine.SetDbLoginname("sysdba");
    engine.SetDbPassword(kPassword);
    for (TDbConnWrapper *c :
         {engine.GetMainConnection(), engine.GetReaderConnection(), engine.GetWorkersConnection()}) {
        EXPECT_EQ(c->userName(), "sysdba");
        EXPECT_EQ(c->password(), kPassword);
    }
}

// The background collector is not used: the attachment that comes across an old version removes it.
TEST(EngineConnections, AReaderRemovesTheOldVersionsItComesAcross) {
    TempDir dir;
    Tkelpo engine;
    ASSERT_EQ(createDatabase(engine, (dir / "rssengine.fdb").string()).error, "");
    engine.SetConnected(true);
    // Three separately committed changes to one row: it ends with the value 9 and at least the
    // version before it still stored behind it. Both updates run on the main connection, which
    // leaves the reader to meet that old version.
    exec(engine, "insert into buffer(itemId_,type_,uniqId_) values(1,1,7)");
    exec(engine, "update buffer set uniqId_=8");
    exec(engine, "update buffer set uniqId_=9");

    TDbConnWrapper *reader = engine.GetReaderConnection();
    // Starts a new transaction for each query, because Firebird's monitoring tables show a
    // snapshot that stays fixed within a transaction. Read twice in one transaction, the counters
    // would look unchanged. A query without rows gives an empty string.
    auto readerColumn = [&](const std::string &sql) {
        platform::fb::Transaction tr(reader);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        const std::string value = q.eof() ? std::string() : q.fieldAsString(0);
        q.close();
        tr.commit();
        return value;
    };
    // Adds up the record versions removed by the attachment that runs the query. The condition on
    // current_connection keeps the work of the main connection out of the sum.
    const std::string removedByReader =
        "select r.mon$record_purges + r.mon$record_expunges from mon$attachments a "
        "join mon$record_stats r on r.mon$stat_id = a.mon$stat_id where a.mon$attachment_id = "
        "current_connection";
    EXPECT_EQ(readerColumn(removedByReader), "0");
    // The order carries the proof: the counter is 0, then reading the row makes the reader pass
    // its old version, then the counter is no longer 0. The value 9 shows that the current version
    // was left alone.
    EXPECT_EQ(readerColumn("select uniqId_ from buffer"), "9");
    EXPECT_NE(readerColumn(removedByReader), "0");
}

TEST(EngineConnections, CreateTablesEmptiesBuffer) {
    TempDir dir;
    Tkelpo engine;
    ASSERT_EQ(createDatabase(engine, (dir / "rssengine.fdb").string()).error, "");
    // Without a connection ClearBuffer returns false and does not throw, so it may be called
    // before connecting.
    EXPECT_FALSE(engine.ClearBuffer()); // not connected
    engine.SetConnected(true);
    std::string error;
    ASSERT_TRUE(engine.CreateTables(error));
    exec(engine, "insert into buffer(itemId_,type_,uniqId_) values(1,1,7)");
    exec(engine, "insert into buffer(itemId_,type_,uniqId_) values(2,1,7)");
    ASSERT_EQ(column(engine, "select count(*) from buffer"), std::vector<std::string>{"2"});
    // The schema is already complete at this second call, so emptying buffer does not depend on
    // tables having been made. Rows put there do not outlast a CreateTables call.
    EXPECT_TRUE(engine.CreateTables(error));
    EXPECT_EQ(column(engine, "select count(*) from buffer"), std::vector<std::string>{"0"});
}

// ---------------------------------------------------------------------------------------------
// Workers

TEST(EngineWorkers, HandlersAndUserAgentReachTheWorkers) {
    Tkelpo engine;
    ASSERT_EQ(engine.Workers().size(), 5u);
    // This pointer is good only until the pool is rebuilt. SetThreadCount(3) below replaces the
    // workers, which is why it is fetched again before the user agent part.
    TkelpoWorkerThread *first = engine.Workers().front().get();
    int begins = 0;
    engine.SetOnHttpReqBegin([&](uint32_t, int32_t, const std::string &, TQueueJobTypes) { ++begins; });
    for (const auto &worker : engine.Workers())
        ASSERT_TRUE(worker->OnHttpReqBegin);
    first->OnHttpReqBegin(1, 2, "u", CfeedOperation);
    EXPECT_EQ(begins, 1);

    engine.SetThreadCount(3); // a rebuilt pool takes the handlers held
    ASSERT_EQ(engine.Workers().size(), 3u);
    EXPECT_EQ(engine.ThreadCount(), 3);
    for (const auto &worker : engine.Workers())
        ASSERT_TRUE(worker->OnHttpReqBegin);

    engine.SetOnHttpReqBegin(nullptr); // a cleared handler is cleared in the workers too
    for (const auto &worker : engine.Workers())
        EXPECT_FALSE(worker->OnHttpReqBegin);

    first = engine.Workers().front().get();
    TkelpoWorkerThread *last = engine.Workers().back().get();
    const std::string agent = Format(cUserAgentFormat, "Nyrvo 0.1.0");
    engine.SetUserAgent(agent);
    EXPECT_EQ(first->GetUserAgent(), "Nyrvo 0.1.0 (Powered by Kelpo)");
    // Changes one worker behind the engine's back to make a skipped write visible. Setting the
    // same text again leaves "changed meanwhile" in place, and a different text reaches the first
    // and the last worker.
    first->SetUserAgent("changed meanwhile");
    engine.SetUserAgent(agent); // the text held: the workers are not touched
    EXPECT_EQ(first->GetUserAgent(), "changed meanwhile");
    engine.SetUserAgent("other");
    EXPECT_EQ(first->GetUserAgent(), "other");
    EXPECT_EQ(last->GetUserAgent(), "other");
}

// Handler is deduced from the setter and from the worker's field, so a pair whose function types
// differ does not compile. The generic lambda takes whatever arguments the event has, which lets
// one template serve the different signatures. name appears in a failure message to tell the
// events apart.
template <typename Handler>
void expectWrittenAndCleared(Tkelpo &engine, void (Tkelpo::*setter)(Handler),
                             Handler TkelpoWorkerThread::*field, const char *name) {
    (engine.*setter)(Handler([](auto &&...) {}));
    for (const auto &worker : engine.Workers())
        EXPECT_TRUE(static_cast<bool>((*worker).*field)) << name;
    (engine.*setter)(nullptr);
    for (const auto &worker : engine.Workers())
        EXPECT_FALSE(static_cast<bool>((*worker).*field)) << name;
}

// Every event the workers raise is written into them, and cleared again; OnFeedProcessed goes
// through the engine, which calls the handler it holds when the event arrives.
TEST(EngineWorkers, EveryWorkerEventIsWrittenAndFeedProcessedIsRelayed) {
    Tkelpo engine;
    expectWrittenAndCleared(engine, &Tkelpo::SetOnStartWorking, &TkelpoWorkerThread::OnStartWorking,
                            "OnStartWorking");
    expectWrittenAndCleared(engine, &Tkelpo::SetOnStopWorking, &TkelpoWorkerThread::OnStopWorking,
                            "OnStopWorking");
    expectWrittenAndCleared(engine, &Tkelpo::SetOnArticleWebPageDownLoaded,
                            &TkelpoWorkerThread::OnArticleWebPageDownLoaded, "OnArticleWebPageDownLoaded");
    expectWrittenAndCleared(engine, &Tkelpo::SetOnEnclosureDownloaded,
                            &TkelpoWorkerThread::OnEnclosureDownloaded, "OnEnclosureDownloaded");
    expectWrittenAndCleared(engine, &Tkelpo::SetOnRawDataDownloaded, &TkelpoWorkerThread::OnRawDataDownloaded,
                            "OnRawDataDownloaded");
    expectWrittenAndCleared(engine, &Tkelpo::SetOnFeedAutoDiscovery, &TkelpoWorkerThread::OnFeedAutoDiscovery,
                            "OnFeedAutoDiscovery");
    expectWrittenAndCleared(engine, &Tkelpo::SetOnNoNeedForUpdate, &TkelpoWorkerThread::OnNoNeedForUpdate,
                            "OnNoNeedForUpdate");
    expectWrittenAndCleared(engine, &Tkelpo::SetOnNotArticleIdsBeforeDelete,
                            &TkelpoWorkerThread::OnNotArticleIdsBeforeDelete, "OnNotArticleIdsBeforeDelete");

    TkelpoWorkerThread &worker = *engine.Workers().back();
    // Unlike the other events, this one is filled in the worker before any handler is set. Raising
    // it then must do nothing, and the call below checks that no empty function is called.
    ASSERT_TRUE(worker.OnFeedProcessed);
    EXPECT_NO_THROW(worker.OnFeedProcessed(1, 0, "u", 1, "t", 0, cUpdate, nullptr, 200, 0, noErrors, "", {}));
    std::vector<std::string> seen;
    // Gives handlers that note their own name and the feed id, such as "a:42". who is copied into
    // the handler because the parameter is gone once recorder returns, while seen is shared by
    // reference.
    auto recorder = [&](const std::string &who) {
        return
            [&seen, who](uint32_t, int32_t, const std::string &, int32_t feedId, const std::string &, int32_t,
                         TFeedOpType, void *, int32_t, int32_t, TErrorCategory, const std::string &,
                         const TDynIntArray &) { seen.push_back(who + ":" + std::to_string(feedId)); };
    };
    engine.SetOnFeedProcessed(recorder("a"));
    worker.OnFeedProcessed(1, 0, "u", 42, "t", 3, cUpdate, nullptr, 200, 0, noErrors, "", {7});
    // The engine's handler is exchanged between two events and the worker is not touched in
    // between. "b:43" shows that the relay looks up the handler when the event arrives; the event
    // for feed 44 leaves no entry because none is set then.
    engine.SetOnFeedProcessed(recorder("b"));
    worker.OnFeedProcessed(1, 0, "u", 43, "t", 3, cUpdate, nullptr, 200, 0, noErrors, "", {7});
    engine.SetOnFeedProcessed(nullptr);
    ASSERT_TRUE(worker.OnFeedProcessed); // the relay stays, calling nothing
    worker.OnFeedProcessed(1, 0, "u", 44, "t", 3, cUpdate, nullptr, 200, 0, noErrors, "", {7});
    EXPECT_EQ(seen, (std::vector<std::string>{"a:42", "b:43"}));
}

TEST(EngineWorkers, HandlersCannotChangeWhileAWorkerIsBusy) {
    Tkelpo engine;
    // Takes the second worker, so a check of the first one alone would not be enough to notice it.
    // The flag is set by hand and no job runs.
    TkelpoWorkerThread *busy = engine.Workers()[1].get();
    busy->SetBusy(true);
    try {
        engine.SetOnDownloading(
            [](uint32_t, int32_t, int32_t, const std::string &, int32_t, int32_t, TQueueJobTypes, bool &) {});
        FAIL() << "the handler changed under a busy worker";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "All threads must finish their job first");
    }
    // The refusal has to come before anything is written: neither the engine nor the worker may
    // hold the new handler, or the two would disagree about it afterwards.
    EXPECT_FALSE(engine.OnDownloading());
    EXPECT_FALSE(busy->OnDownloading);
    busy->SetBusy(false);
}

TEST(EngineWorkers, SettingsReachTheWorkers) {
    Tkelpo engine;
    engine.SetArchiveSize(30);
    engine.SetErrorRetryMinutes(20);
    for (const auto &worker : engine.Workers()) {
        EXPECT_EQ(worker->GetArchiveSize(), 30);
        EXPECT_EQ(worker->GetErrorRetryMinutes(), 20);
        EXPECT_EQ(worker->GetConnectTimeout(), engine.HttpTimeout());
    }
    engine.SetArchiveSize(-1);      // stored in the engine only
    engine.SetErrorRetryMinutes(0); // out of the workers' range: they keep theirs
    EXPECT_EQ(engine.ArchiveSize, -1);
    EXPECT_EQ(engine.ErrorRetryMinutes(), 0);
    // The engine now holds -1 and 0 while the workers still have 30 and 20. Code that reads a
    // setting from the engine therefore cannot assume that the workers use the same value.
    for (const auto &worker : engine.Workers()) {
        EXPECT_EQ(worker->GetArchiveSize(), 30);
        EXPECT_EQ(worker->GetErrorRetryMinutes(), 20);
    }
}

TEST(EngineWorkers, FinalStopEndsEveryWorkerOnceAndAbortsTheInsertHelper) {
    // Declared before the engine that receives its address, so that it is destroyed after it.
    TLoopDispatcher dispatcher;
    Tkelpo engine(&dispatcher);
    EXPECT_EQ(engine.ThreadCount(), 5);
    engine.SetUpdateTimerEnabled(true);
    EXPECT_TRUE(engine.UpdateTimerEnabled());
    std::vector<std::pair<int32_t, int32_t>> progress;
    engine.StopWorkerThreads(true, [&](int32_t total, int32_t position) {
        progress.push_back({total, position});
    });
    // Progress is reported once for each worker, with the total first and a position counted from
    // 1: {5, 1} up to {5, 5}. The total stays 5 although the pool is being emptied.
    EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}}));
    EXPECT_TRUE(engine.Workers().empty());
    EXPECT_EQ(engine.ThreadCount(), -1);
    EXPECT_TRUE(engine.Stopping());
    EXPECT_FALSE(engine.UpdateTimerEnabled());
    EXPECT_EQ(engine.UpdateTimerInterval(), 1000);
    EXPECT_TRUE(GlobalDbHelper->Aborted.load());

    // A second final stop finds no workers and must not report progress, so the list stays at five
    // entries. The stop cannot be undone: neither a new thread count nor switching the timer on
    // has an effect afterwards.
    engine.StopWorkerThreads(true, [&](int32_t, int32_t) { progress.push_back({0, 0}); });
    EXPECT_EQ(progress.size(), 5u);
    engine.SetThreadCount(3); // a stopped engine makes no new workers
    EXPECT_TRUE(engine.Workers().empty());
    EXPECT_EQ(engine.ThreadCount(), -1);
    engine.SetUpdateTimerEnabled(true);
    EXPECT_FALSE(engine.UpdateTimerEnabled());
}

TEST(EngineWorkers, FeedProcessedGoesThroughTheEnginesCurrentHandler) {
    Tkelpo engine;
    // Called on the engine itself, without a worker, and before a handler is set; it must then
    // return quietly. The call with feed 42 afterwards shows the arguments passed on to the
    // handler.
    EXPECT_NO_THROW(engine.DoFeedProcessed(1, 0, "u", 1, "t", 0, cUpdate, nullptr, 200, 0, noErrors, "", {}));
    int32_t seen = 0;
    engine.SetOnFeedProcessed([&](uint32_t, int32_t, const std::string &, int32_t feedId, const std::string &,
                                  int32_t, TFeedOpType, void *, int32_t, int32_t, TErrorCategory,
                                  const std::string &, const TDynIntArray &) { seen = feedId; });
    engine.DoFeedProcessed(1, 0, "u", 42, "t", 3, cUpdate, nullptr, 200, 0, noErrors, "", {7});
    EXPECT_EQ(seen, 42);
}

// ---------------------------------------------------------------------------------------------
// Text helpers and mail

TEST(EngineText, ResolveXmlReferencesKeepsTheGivenCharactersAndMalformedText) {
    struct Case {
        // keep lists the characters whose references stay as written, in whatever form they are
        // spelled.
        std::string in, keep, out;
    };
    // The numeric forms agree: decimal 233 and hexadecimal E9 are one character, two bytes in
    // UTF-8, and 1F600 takes four. With "&" kept, 38 and hexadecimal 26 stay as they are, being
    // the same character. The cases from the HTML name on show that one unusable reference leaves
    // the whole text unchanged, even a correct &lt; beside it: zero, the surrogate D800 and
    // 110000, one past the last code point, count as unusable.
    const Case cases[] = {
        {"a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;", "", "a <b> & \"c\" 'd'"},
        {"&#233;&#xE9;&#XE9;&#x1F600;", "", "\xC3\xA9\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
        {"keep &amp; and &#38; and &#x26;, resolve &lt;", "&", "keep &amp; and &#38; and &#x26;, resolve <"},
        {"&lt;&gt; kept both", "<>", "&lt;&gt; kept both"},
        {"no references", "", "no references"},
        {"an HTML name &nbsp; &lt;", "", "an HTML name &nbsp; &lt;"},
        {"a bare & and &lt;", "", "a bare & and &lt;"},
        {"&#xZZ; &lt;", "", "&#xZZ; &lt;"},
        {"&#0; &lt;", "", "&#0; &lt;"},
        {"&#xD800; &lt;", "", "&#xD800; &lt;"},
        {"&#x110000; &lt;", "", "&#x110000; &lt;"},
        {"&lt", "", "&lt"},
    };
    for (const Case &c : cases) {
        // Filled beforehand so that a text returned unchanged has to be written to out as well,
        // and not merely left unassigned.
        std::string out = "stale";
        Tkelpo::ResolveXmlReferences(c.in, c.keep, out);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(EngineMail, SendsOneNeutralisedMessageAndRaisesFailures) {
    TempDir dir;
    fs::create_directory(dir / "mail");
    {
        testsupport::ScriptServer server({testsupport::kSystemPython,
                                          testsupport::supportScript("smtp_server.py").string(), "--outdir",
                                          (dir / "mail").string()});
        Tkelpo engine;
        engine.SendMail("reader@example.org", "Nyrvo User", "me@example.org", "An article",
                        "<p>Hello</p><script>alert(1)</script>", true, "127.0.0.1", server.port(), "", "",
                        nullptr, "utf-8");
        // Read right after SendMail returns, so the call must not come back before the server has
        // taken the message. Finding the paragraph as plain text also requires that the body was
        // not sent in base64; the script element has to be gone while the paragraph stays.
        const std::string mail = testsupport::readFile(dir / "mail/mail-1.eml");
        EXPECT_NE(mail.find("<p>Hello</p>"), std::string::npos) << mail;
        EXPECT_EQ(mail.find("<script>"), std::string::npos) << mail;
        EXPECT_NE(mail.find("Nyrvo"), std::string::npos) << mail;
    }

    // A port nobody listens on.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one on bind. getsockname reads it back,
    // and closing the socket leaves a port without a listener, so the connection fails without
    // depending on a fixed number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    Tkelpo engine;
    EXPECT_THROW(engine.SendMail("reader@example.org", "", "me@example.org", "s", "b", false, "127.0.0.1",
                                 port, "", "", nullptr, "utf-8"),
                 Exception);
}

// ---------------------------------------------------------------------------------------------
// The headless host on the engine (built beside the tests as build/tools/nyrvo-host)

TEST(HostProgram, OpensOrCreatesItsDatabaseSubscribesAndLists) {
    std::error_code ec;
    // Goes from the running test program up two levels to the build folder and down into tools, so
    // the test works from whatever directory it is started in.
    const fs::path host =
        fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "tools/nyrvo-host";
    if (!fs::exists(host))
        GTEST_SKIP() << "build the nyrvo-host target first";
    TempDir dir;
    const std::string data = (dir / "Nyrvo").string();
    // Each call is a new process, so what one run leaves for the next is in the database file. The
    // shell is used to merge the error output into the text that is checked. Arguments are wrapped
    // in single quotes and must not contain one.
    auto run = [&](std::vector<std::string> args, int &status) {
        std::string line = host.string() + " --data " + data;
        for (const std::string &a : args)
            line += " '" + a + "'";
        return testsupport::captureProgram({"/bin/sh", "-c", line + " 2>&1"}, &status);
    };

    int status = -1;
    std::string out = run({}, status); // what the run script starts
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rssengine.fdb (created)"), std::string::npos) << out;
    EXPECT_NE(out.find("usage: nyrvo-host"), std::string::npos) << out;
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data + "/rssengine.fdb"), 0600u);

    out = run({"subscribe", "127.0.0.1:8080/feed.xml", "Local feed"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("subscribed: feed 1 http://127.0.0.1:8080/feed.xml"), std::string::npos) << out;
    out = run({"subscribe", "HTTP://127.0.0.1:8080/FEED.xml"}, status);
    EXPECT_NE(out.find("already subscribed: feed 1"), std::string::npos) << out;
    out = run({"feeds"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("1\tLocal feed\thttp://127.0.0.1:8080/feed.xml"), std::string::npos) << out;
    // Run without arguments once more, the program now says opened where the first run said
    // created. The count of one feed confirms that the repeated subscription added nothing.
    out = run({}, status);
    EXPECT_NE(out.find("rssengine.fdb (opened)"), std::string::npos) << out;
    EXPECT_NE(out.find("1 feeds, 0 articles"), std::string::npos) << out;

    // A database file that is not one: the reason, a failing exit, the file as it was.
    TempDir other;
    // Long enough not to be refused merely for being short. A start on such a file must end with
    // exit status 1 and leave the bytes as they were, so the program must not replace it with a
    // new database.
    const fs::path bad = other.write("Nyrvo/rssengine.fdb", std::string(40000, 'x'));
    out = testsupport::captureProgram(
        {"/bin/sh", "-c", host.string() + " --data " + (other / "Nyrvo").string() + " 2>&1"}, &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("is not a valid database"), std::string::npos) << out;
    EXPECT_EQ(testsupport::readFile(bad), std::string(40000, 'x'));
}
