// The engine's data operations on real database files: custom variables, deletions with their
// cascades, enclosure resets, look-ups, the archive feed and its moves, the filter facade, OPML import
// into the store, OPML export (parsed back with libxml2 and imported again), the synchronous HTTP
// fetch against a local server, and the headless host's commands for them.
#include "kelpo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelpo_DbHelper.h"
#include "kelpo_Utilities.h"
#include "platform/xml_document.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include "support/script_server.h"

using namespace kelpo;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Every test of this program runs in a zone far from UTC, so that a time stored as local time
// shows (the embedded database takes the zone when it is first loaded).
const bool kZoneSet = [] {
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
    // The value itself is unused; what counts is the side effect. As the initialiser of a
    // namespace-scope constant, the lambda runs before the test bodies of this file, so the zone
    // is set before the first fixture opens a database.
    return true;
}();

// EngineOnFile uses it twice, as the engine's login password and as the password the database is
// created with, so both have to stay the same.
constexpr const char *kPassword = "dataops-pw";
// Date-times are counted in days, so a minute is 1/(24*60) of one. The usual tolerance of 10 *
// kMinute is about 0.007 days.
constexpr double kMinute = 1.0 / 1440.0;

// A fresh engine on its own database file; one engine per process at a time.
struct EngineOnFile {
    // Declared before the engine because the engine is built with a pointer to it. Members are
    // destroyed in reverse order, so the loop outlives the engine.
    TLoopDispatcher loop;
    std::unique_ptr<Tkelpo> engine;

    // Gives a connected engine with its tables made. The login is set before the database is
    // created, and the tables come only after SetConnected, since they need the connection.
    explicit EngineOnFile(const fs::path &file) {
        engine = std::make_unique<Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword(kPassword);
        std::string path, error;
        engine->CreateDatabase(file.string(), "sysdba", kPassword, path, error);
        // A database that cannot be created ends the constructor with the reported text, so a test
        // stops in its set-up instead of failing later at some unrelated check.
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
        engine->CreateTables(error);
        // Several tests compare this exact string: the User-Agent header of the OPML import and of
        // HttpGetText, and the TITLE element of an export. Change them together.
        engine->SetUserAgent("Nyrvo-test 1.0 (Powered by Kelpo)");
    }
    // Together with the arrow operator this makes the struct behave like a pointer to the engine.
    // The fixture therefore dereferences twice: once for its unique_ptr, once here.
    Tkelpo &operator*() { return *engine; }
    Tkelpo *operator->() { return engine.get(); }
};

// Reads a whole result as text, with fields by position from 0. Each call has its own transaction
// on the main connection, so it sees what the engine has committed by then and not what it still
// holds open.
std::vector<std::vector<std::string>> rows(Tkelpo &engine, const std::string &sql) {
    platform::fb::Transaction tr(engine.GetMainConnection());
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText(sql);
    q.execute();
    std::vector<std::vector<std::string>> out;
    while (!q.eof()) {
        std::vector<std::string> row;
        for (int i = 0; i < q.fieldCount(); ++i)
            row.push_back(q.fieldAsString(i));
        out.push_back(row);
        q.next();
    }
    // The cursor is closed before its transaction is committed; the rows are already copied into
    // the vector, so nothing returned depends on either.
    q.close();
    tr.commit();
    return out;
}

// The first field of the first row. The marker for an empty result differs from an empty string,
// so a comparison with "" or "0" cannot pass merely because no row was found.
std::string scalar(Tkelpo &engine, const std::string &sql) {
    auto r = rows(engine, sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
}

// Like scalar, but reads the field as a date-time, in days, so that it can be compared with
// CurrentUtcTime within a tolerance. No row gives -1, which is far from any current time and makes
// such a comparison fail.
double scalarTime(Tkelpo &engine, const std::string &sql) {
    platform::fb::Transaction tr(engine.GetMainConnection());
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText(sql);
    q.execute();
    const double value = q.eof() ? -1 : q.fieldAsDateTime(0);
    q.close();
    tr.commit();
    return value;
}

// Runs one statement and commits it, so that the engine's own transactions see the change. Callers
// paste their values into the SQL text with Format, so test data passed this way must hold no
// single quote.
void exec(Tkelpo &engine, const std::string &sql) {
    platform::fb::Transaction tr(engine.GetMainConnection());
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText(sql);
    q.execute();
    tr.commit();
}

// Goes through the program's own insert helper with type "NaN", the type that imported feeds get
// too. The transaction must be started before the helper uses the query bound to it.
int32_t insertFeed(Tkelpo &engine, const std::string &title, const std::string &link,
                   const std::string &homepage = {}) {
    TTranWrapper tr(engine.GetMainConnection());
    TQueryWrapper q(&tr);
    tr.start();
    const int32_t id = GlobalDbHelper->InsertFeed(&q, "NaN", "", title, link, 0);
    tr.commit();
    // The feed is committed first because exec works in a transaction of its own and would not
    // find an uncommitted row to update.
    if (!homepage.empty())
        exec(engine, Format("update feeds set homepage='%s' where feed_id=%d", homepage, id));
    return id;
}

// The checksum is derived from the guid, so "g1" gets "md5-g1", which the archive test relies on.
// The id is read back by guid and feed, so a guid may be used only once per feed in a test.
int32_t insertArticle(Tkelpo &engine, int32_t feedId, const std::string &guid, const std::string &title) {
    exec(engine,
         Format("insert into articles(feed_id,guid,articlemd5,title,deleted) values(%d,'%s','md5-%s','%s',0)",
                feedId, guid, guid, title));
    return std::stoi(
        scalar(engine, Format("select id from articles where guid='%s' and feed_id=%d", guid, feedId)));
}

// The tests use these states: 0 not started, 1 started, 2 finished, 3 failed; a deleted download
// ends up as 4. The address is the same for each row because no test here fetches it.
int32_t insertEnclosure(Tkelpo &engine, int32_t articleId, int status, const std::string &file,
                        int httpCode = 0, const std::string &type = "audio/mpeg") {
    exec(engine,
         Format("insert into enclosures(article_id,url_,type_,download_status,filelocation,lasthttpcode) "
                "values(%d,'http://127.0.0.1/e.mp3','%s',%d,'%s',%d)",
                articleId, type, status, file, httpCode));
    // The new row is taken to be the one with the highest id. That holds because the ids grow and
    // nothing else inserts enclosures between the two statements.
    return std::stoi(scalar(engine, "select max(enclosure_id) from enclosures"));
}

// Turns an expected failure into a string that can be compared. Where the text comes from the
// database and is not fixed, tests only check that it differs from the marker returned when
// nothing was thrown. Only exceptions derived from std::exception are caught.
std::string messageOf(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

// A top-level filter standing for one feed ("articles.feed_id = id").
TFilter *feedFilter(TFilterWorkShop *workshop, const std::string &name, int32_t feedId) {
    // Two nodes are needed: the outer one carries just the display name in Field, and its child
    // carries the comparison. The value is kept as text and read as an integer because of
    // DataType. The result is a raw pointer that the caller has to own, by a unique_ptr or by
    // adding it to a folder.
    auto *filter = new TFilter(workshop, false, true);
    filter->Field = name;
    auto *condition = new TFilter(workshop, false, true);
    condition->Field = "articles.feed_id";
    condition->Operator = cFoEqual;
    condition->DataType = cFdInteger;
    condition->AddValue(std::to_string(feedId));
    filter->Children.Add(condition);
    return filter;
}

// Runs one import through the engine into the store and waits for its thread.
void importInto(EngineOnFile &e, const std::string &address, TOPMLSubscriber &subscriber,
                std::vector<std::string> *events = nullptr) {
    // Attach has to come before the recording below. Each wrapper copies the handler it finds on
    // the engine and passes the call on to it, so the subscriber's handlers must already be in
    // place for the import to be stored.
    subscriber.Attach();
    // The wrappers stay on the engine after this function returns and hold only a copy of the
    // pointer, so the caller's vector must live as long as an import can still call them.
    if (events) {
        auto started = e->OnOPMLImportStarted;
        e->OnOPMLImportStarted = [=](const std::string &a) {
            events->push_back("started");
            started(a);
        };
        auto group = e->OnOPMLGroupStart;
        e->OnOPMLGroupStart = [=](int32_t level, const std::string &text, int32_t n) {
            events->push_back(Format("group %d %s", level, text));
            group(level, text, n);
        };
        auto node = e->OnOPMLReadNode;
        e->OnOPMLReadNode = [=](int32_t level, const std::string &type, const std::string &url,
                                const std::string &text, int32_t n) {
            events->push_back(Format("feed %d %s", level, url));
            // The subscriber's answer is handed back unchanged, so recording does not alter how
            // the import treats the outline.
            return node(level, type, url, text, n);
        };
        auto ended = e->OnOPMLImportEnded;
        e->OnOPMLImportEnded = [=](const std::string &a) {
            events->push_back("ended");
            ended(a);
        };
        auto error = e->OPMLImportError;
        e->OPMLImportError = [=](const std::string &text) {
            events->push_back("error " + text);
            error(text);
        };
    }
    // The call only starts the import. Its events reach the handlers through the loop, so the loop
    // has to be run here until the count of running imports is 0, for at most 60 seconds. A failed
    // assertion leaves this helper only, not the calling test.
    e->StartOPMLImport(address);
    ASSERT_TRUE(e.loop.runUntil([&] { return e->OPMLImportsRunning() == 0; }, std::chrono::seconds(60)));
    // Handles what is still queued when the count reaches 0, so that the subscriber's counters and
    // LastError are final when the test reads them.
    e.loop.processPending();
}

// Folder path → sorted "title|link" of the feeds its filters select; "" is the feeds in no folder.
std::map<std::string, std::set<std::string>> storeShape(Tkelpo &engine) {
    // Archive feeds are left out here, and a filter that points to one is then skipped further
    // down because its id is not in this map.
    std::map<std::int32_t, std::pair<std::string, std::string>> feeds;
    for (const auto &r : rows(engine, "select feed_id,title,link from feeds where upper(type_)<>'ARCHIVE'"))
        feeds[std::stoi(r[0])] = {r[1], r[2]};
    std::map<std::string, std::set<std::string>> shape;
    // Remembers the feeds seen in some filter; whatever is missing from it at the end belongs to
    // no folder.
    std::set<int32_t> placed;
    TFolderManagement folders(engine.GetMainConnection());
    // A separate folder manager reads the tree from the database, so the result shows what was
    // stored and not what the engine still has in memory.
    folders.LoadTree();
    std::function<void(TFolder *, const std::string &)> walk = [&](TFolder *folder, const std::string &path) {
        for (TFilter *filter : folder->Filters) {
            TDynIntArray ids;
            TFilterWorkShop::GetFeedIds(filter, ids);
            for (int32_t id : ids)
                if (id > 0 && feeds.count(id)) {
                    shape[path].insert(feeds[id].first + "|" + feeds[id].second);
                    placed.insert(id);
                }
        }
        for (int i = 0; i < folder->SubFolders.Count(); ++i) {
            TFolder *sub = folder->SubFolders[i];
            // The bare look-up is deliberate: operator[] creates an empty set, so a folder without
            // feeds still appears in the result and a lost empty folder is noticed.
            shape[path + "/" + sub->Name];
            walk(sub, path + "/" + sub->Name);
        }
    };
    // The root has the empty path, so a feed filtered directly in the root and a feed in no filter
    // at all end up under the same key.
    walk(folders.RootFolder(), "");
    for (const auto &[id, feed] : feeds)
        if (!placed.count(id))
            shape[""].insert(feed.first + "|" + feed.second);
    return shape;
}

class DataOps : public ::testing::Test {
protected:
    // Declared before the engine so that it is destroyed after it: the database is closed before
    // its directory is removed. A new fixture object is made for each test, so no test sees
    // another's rows.
    TempDir dir;
    std::unique_ptr<EngineOnFile> e;
    void SetUp() override { e = std::make_unique<EngineOnFile>(dir / "rssengine.fdb"); }
    Tkelpo &engine() { return **e; }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Custom variables

TEST_F(DataOps, CustomVariablesAreCreatedReadUpdatedAndDeleted) {
    std::string value;
    // Note the argument order: reading takes the default before the user, while writing takes the
    // value before the user.
    engine().getCustomVariable("filter", "unreadcount", 7, "-1", 0, value);
    EXPECT_EQ(value, "-1"); // not cached yet: the default

    // The calls that follow each change one part of the key of type, name, item and user, to show
    // that all of them tell rows apart. Only the last one repeats a full key.
    engine().setCustomVariable("filter", "unreadcount", 7, "12", 0);
    engine().setCustomVariable("folder", "unreadcount", 7, "3", 0);  // another type
    engine().setCustomVariable("filter", "unreadcount", 8, "5", 0);  // another item
    engine().setCustomVariable("filter", "unreadcount", 7, "99", 2); // another user
    engine().setCustomVariable("filter", "unreadcount", 7, "13", 0); // an update, not a second row
    EXPECT_EQ(
        scalar(engine(), "select count(*) from variables where type_='filter' and itemid=7 and userid=0"),
        "1");

    // The first four cases read values that were written, the last two read keys never written and
    // must give back the default passed in, "0" and "-1".
    struct Case {
        const char *type;
        const char *name;
        int32_t item;
        int32_t user;
        const char *defaultValue;
        const char *expected;
    } cases[] = {
        {"filter", "unreadcount", 7, 0, "-1", "13"}, {"folder", "unreadcount", 7, 0, "-1", "3"},
        {"filter", "unreadcount", 8, 0, "-1", "5"},  {"filter", "unreadcount", 7, 2, "-1", "99"},
        {"filter", "lastseen", 7, 0, "0", "0"},      {"feed", "autoopenlink", 1, 0, "-1", "-1"},
    };
    for (const Case &c : cases) {
        engine().getCustomVariable(c.type, c.name, c.item, c.defaultValue, c.user, value);
        EXPECT_EQ(value, c.expected) << c.type << " " << c.name << " " << c.item << " user " << c.user;
    }

    // Wide text survives.
    engine().setCustomVariable("folder", "expanded", 1, "\xE2\x82\xAC \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", 0);
    engine().getCustomVariable("folder", "expanded", 1, "0", 0, value);
    EXPECT_EQ(value, "\xE2\x82\xAC \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");

    // This value is a command and not data: it removes the row, after which reading falls back to
    // the default again. The word can therefore not be stored as a variable's value.
    engine().setCustomVariable("filter", "unreadcount", 7, "deletevar", 0);
    engine().getCustomVariable("filter", "unreadcount", 7, "-1", 0, value);
    EXPECT_EQ(value, "-1");
    engine().getCustomVariable("filter", "unreadcount", 7, "-1", 2, value);
    EXPECT_EQ(value, "99"); // the other user's row stays
}

TEST_F(DataOps, CustomVariableErrorsLeaveTheEngineUsable) {
    // Deleting a variable that does not exist is an error in the single call. The batch call
    // setCustomVariables passes over the same case silently, as the next test shows.
    EXPECT_EQ(messageOf([&] { engine().setCustomVariable("filter", "unreadcount", 1, "deletevar", 0); }),
              "Custom variable not found !");
    // Blanks alone count as empty, for the type as well as for the name.
    EXPECT_EQ(messageOf([&] { engine().setCustomVariable("  ", "unreadcount", 1, "1", 0); }),
              "setCustomVariable: variableType is empty!");
    EXPECT_EQ(messageOf([&] { engine().setCustomVariable("filter", " ", 1, "1", 0); }),
              "setCustomVariable: variableName is empty!");
    // A value too long for its column fails in the database, is rolled back, and the next call works.
    EXPECT_NE(messageOf([&] { engine().setCustomVariable("filter", "n", 1, std::string(1001, 'x'), 0); }),
              "<no exception>");
    engine().setCustomVariable("filter", "n", 1, "ok", 0);
    std::string value;
    engine().getCustomVariable("filter", "n", 1, "", 0, value);
    EXPECT_EQ(value, "ok");
    // Only the row written after the failures is there, so neither the rejected calls nor the
    // rolled-back one left anything behind.
    EXPECT_EQ(scalar(engine(), "select count(*) from variables where type_='filter'"), "1");
}

TEST_F(DataOps, ManyCustomVariablesAreReadAndWrittenInOneGo) {
    engine().setCustomVariable("filter", "unreadcount", 1, "4", 0);
    engine().setCustomVariable("filter", "unreadcount", 2, "0", 0);
    engine().setCustomVariable("filter", "unreadcount", 3, "9", 5); // another user's
    engine().setCustomVariable("filter", "lastseen", 1, "77", 0);   // another name
    engine().setCustomVariable("folder", "unreadcount", 1, "8", 0); // another type
    std::unordered_map<int32_t, std::string> values;
    // The map is keyed by item id. Item 3 belongs to user 5, and the other two rows differ in name
    // or type, so only items 1 and 2 may appear.
    engine().getCustomVariables("filter", "unreadcount", 0, values);
    EXPECT_EQ(values, (std::unordered_map<int32_t, std::string>{{1, "4"}, {2, "0"}}));

    // Updates, new rows (one written twice), a deletion and a deletion of nothing, over two types.
    engine().setCustomVariables({{"filter", "unreadcount", 1, "-1"},
                                 {"filter", "unreadcount", 4, "3"},
                                 {"filter", "unreadcount", 4, "-1"},
                                 {"filter", "unreadcount", 2, "deletevar"},
                                 {"filter", "unreadcount", 9, "deletevar"},
                                 {"folder", "unreadcount", 1, "-1"}});
    // Item 1 was updated, item 4 ends with the later of its two values in a single row, item 2 is
    // gone, and the deletion for item 9, which had no row, raised nothing. Item 2 was in the map
    // from the earlier call, so the map is emptied before it is filled.
    engine().getCustomVariables("filter", "unreadcount", 0, values);
    EXPECT_EQ(values, (std::unordered_map<int32_t, std::string>{{1, "-1"}, {4, "-1"}}));
    EXPECT_EQ(scalar(engine(), "select count(*) from variables where type_='filter' and itemid=4"), "1");
    engine().getCustomVariables("folder", "unreadcount", 0, values);
    EXPECT_EQ(values, (std::unordered_map<int32_t, std::string>{{1, "-1"}}));
    engine().getCustomVariables("filter", "unreadcount", 5, values);
    EXPECT_EQ(values, (std::unordered_map<int32_t, std::string>{{3, "9"}}));

    // One failing write undoes the whole batch.
    EXPECT_NE(messageOf([&] {
                  engine().setCustomVariables({{"filter", "unreadcount", 1, "5"},
                                               {"filter", "unreadcount", 6, std::string(1001, 'x')}});
              }),
              "<no exception>");
    // Item 1 still has "-1" although its own write of "5" was valid: the overlong value for item 6
    // took it back too.
    engine().getCustomVariables("filter", "unreadcount", 0, values);
    EXPECT_EQ(values, (std::unordered_map<int32_t, std::string>{{1, "-1"}, {4, "-1"}}));
    EXPECT_EQ(messageOf([&] {
                  engine().setCustomVariables({{"filter", " ", 1, "5"}});
              }),
              "setCustomVariable: variableName is empty!");

    // Every row of one variable at once; rows holding the value already are left alone.
    engine().setCustomVariables({{"filter", "unreadcount", 1, "8"}, {"filter", "unreadcount", 7, "2"}});
    // The result counts rows really changed: items 1 ("8") and 7 ("2") are, while item 4 already
    // holds "-1", so 2 and not 3. The same call at the end of the test finds nothing to change and
    // gives 0.
    EXPECT_EQ(engine().setCustomVariableForAll("filter", "unreadcount", "-1"), 2);
    engine().getCustomVariables("filter", "unreadcount", 0, values);
    EXPECT_EQ(values, (std::unordered_map<int32_t, std::string>{{1, "-1"}, {4, "-1"}, {7, "-1"}}));
    engine().getCustomVariables("filter", "unreadcount", 5, values);
    EXPECT_EQ(values, (std::unordered_map<int32_t, std::string>{{3, "9"}})); // another user's
    engine().getCustomVariables("filter", "lastseen", 0, values);
    EXPECT_EQ(values, (std::unordered_map<int32_t, std::string>{{1, "77"}})); // another name
    EXPECT_EQ(engine().setCustomVariableForAll("filter", "unreadcount", "-1"), 0);
}

// ---------------------------------------------------------------------------------------------
// Deletions

TEST_F(DataOps, DeleteFeedMarksOrRemovesWithItsArticles) {
    // Three feeds with one article each: one is left alone as a control, one is only marked, one
    // is removed at once.
    const int32_t kept = insertFeed(engine(), "Kept", "http://127.0.0.1/kept.xml");
    const int32_t marked = insertFeed(engine(), "Marked", "http://127.0.0.1/marked.xml");
    const int32_t gone = insertFeed(engine(), "Gone", "http://127.0.0.1/gone.xml");
    insertArticle(engine(), kept, "k1", "K1");
    insertArticle(engine(), marked, "m1", "M1");
    insertArticle(engine(), gone, "g1", "G1");

    // With true the feed row stays and is listed by GetDeletedFeedIds. Its link gets a prefix;
    // rfind with position 0 is a test for "starts with" and gives 0 when it does.
    EXPECT_TRUE(engine().DeleteFeed(marked, true));
    TDynIntArray deleted;
    engine().GetDeletedFeedIds(deleted);
    EXPECT_EQ(deleted, TDynIntArray{marked});
    EXPECT_EQ(
        scalar(engine(), Format("select link from feeds where feed_id=%d", marked)).rfind("DELMARKED:", 0),
        0u);

    // With false the feed row itself goes. Its articles are checked for live rows only, since the
    // test does not depend on whether deleted ones remain.
    EXPECT_TRUE(engine().DeleteFeed(gone, false));
    EXPECT_FALSE(engine().FeedExists(gone));
    EXPECT_EQ(scalar(engine(), Format("select count(*) from articles where feed_id=%d and deleted=0", gone)),
              "0");
    EXPECT_TRUE(engine().FeedExists(kept));
    EXPECT_EQ(scalar(engine(), Format("select count(*) from articles where feed_id=%d and deleted=0", kept)),
              "1");
}

TEST_F(DataOps, DeleteArticlesKeepsTombstonesAndReportsFailures) {
    const int32_t feed = insertFeed(engine(), "F", "http://127.0.0.1/f.xml");
    const int32_t a1 = insertArticle(engine(), feed, "a1", "A1");
    const int32_t a2 = insertArticle(engine(), feed, "a2", "A2");
    const int32_t a3 = insertArticle(engine(), feed, "a3", "A3");
    // The list form and the single form are both used here. The id 1000 above a3 belongs to no
    // article, and deleting it must pass quietly.
    engine().DeleteArticles({a1, a2});
    engine().DeleteArticle(a3 + 1000); // nothing there: no failure
    for (int32_t id : {a1, a2}) {
        auto r = rows(engine(), Format("select guid,deleted from articles where id=%d", id));
        ASSERT_EQ(r.size(), 1u) << id; // kept so that the next update does not bring it back
        // Any value other than 0 means deleted. The guid has to be unchanged, as it is what an
        // update compares to recognise the article.
        EXPECT_NE(r[0][1], "0");
        EXPECT_EQ(r[0][0], id == a1 ? "a1" : "a2");
    }
    EXPECT_EQ(scalar(engine(), Format("select deleted from articles where id=%d", a3)), "0");

    // Taking the connection away is a simple way to make each operation fail. The messages start
    // with a fixed text and a line break, followed by the cause, so only the start is compared.
    engine().SetConnected(false);
    const std::string message = messageOf([&] { engine().DeleteArticle(a3); });
    EXPECT_EQ(message.rfind("Error on article delete !\r\n", 0), 0u) << message;
    EXPECT_EQ(messageOf([&] { engine().DeleteFeed(feed, false); }).rfind("Error on feed delete! \r\n", 0),
              0u);
    EXPECT_EQ(messageOf([&] { engine().GetKeywords(0); }), "No active connection");
    EXPECT_EQ(
        messageOf([&] { engine().DeleteEnclosure(1, false); }).rfind("Error on enclosure delete !\r\n", 0),
        0u);
    // After reconnecting, the same deletion succeeds, so the failed calls left neither the engine
    // nor the article in a state that blocks it.
    engine().SetConnected(true);
    engine().DeleteArticle(a3);
    EXPECT_NE(scalar(engine(), Format("select deleted from articles where id=%d", a3)), "0");
}

TEST_F(DataOps, DeleteEnclosureByStateOfItsArticle) {
    const int32_t feed = insertFeed(engine(), "Podcast", "http://127.0.0.1/pod.xml");
    const int32_t live = insertArticle(engine(), feed, "live", "Live");
    const int32_t purged = insertArticle(engine(), feed, "purged", "Purged");
    // Real files are written so that the test can see which one is removed from disk: the second
    // argument of DeleteEnclosure decides it.
    const fs::path downloaded = dir.write("dl/episode.mp3", "audio");
    const fs::path kept = dir.write("dl/kept.mp3", "audio");
    const int32_t e1 = insertEnclosure(engine(), live, 2, downloaded.string());
    const int32_t e2 = insertEnclosure(engine(), live, 2, kept.string());
    const int32_t e3 = insertEnclosure(engine(), purged, 2, "");
    // The deleted state 2 is set directly in the database; it is the state in which the article is
    // held only by its enclosure, which the last part of the test depends on.
    exec(engine(), Format("update articles set deleted=2 where id=%d", purged));

    // An id of 0 is answered with false and not with an exception.
    EXPECT_FALSE(engine().DeleteEnclosure(0, true));
    EXPECT_TRUE(engine().DeleteEnclosure(e1, true));
    EXPECT_TRUE(engine().DeleteEnclosure(e2, false));
    EXPECT_FALSE(fs::exists(downloaded));
    EXPECT_TRUE(fs::exists(kept));
    // The article is live, so both rows stay: status 4, no file location, still valid. That is the
    // same with and without removal of the file, which is why one expectation serves for both.
    for (int32_t id : {e1, e2}) {
        auto r = rows(
            engine(),
            Format("select download_status,filelocation,valid from enclosures where enclosure_id=%d", id));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], (std::vector<std::string>{"4", "", "1"}));
    }
    const double start =
        scalarTime(engine(), Format("select downloadstart from enclosures where enclosure_id=%d", e1));
    // Kathmandu is 5 hours 45 minutes ahead of UTC, so a local time stored by mistake would be 345
    // minutes off and far outside the 10 allowed.
    EXPECT_NEAR(start, CurrentUtcTime(), 10 * kMinute); // stored in UTC

    // The enclosure was all that kept the purged article: both go for good.
    EXPECT_TRUE(engine().DeleteEnclosure(e3, true));
    EXPECT_EQ(scalar(engine(), Format("select count(*) from enclosures where enclosure_id=%d", e3)), "0");
    EXPECT_EQ(scalar(engine(), Format("select count(*) from articles where id=%d and deleted=2", purged)),
              "0");
    // The article with the other two enclosures is untouched, so the clean-up went by the state of
    // the article and not just by the loss of an enclosure.
    EXPECT_EQ(scalar(engine(), Format("select deleted from articles where id=%d", live)), "0");
}

TEST_F(DataOps, ResetEnclosureDownloadsLeaves404AndFinishedOnes) {
    const int32_t feed = insertFeed(engine(), "Podcast", "http://127.0.0.1/pod.xml");
    const int32_t article = insertArticle(engine(), feed, "a", "A");
    const fs::path partial = dir.write("dl/part.TMP", "par");
    const fs::path whole = dir.write("dl/whole.mp3", "all");
    // Four enclosures cover the cases: started with a temporary file, failed with code 500, failed
    // with 404, and finished. The failed one and the finished one point to the same file.
    const int32_t started = insertEnclosure(engine(), article, 1, partial.string());
    const int32_t failed = insertEnclosure(engine(), article, 3, whole.string(), 500);
    const int32_t missing = insertEnclosure(engine(), article, 3, "", 404);
    const int32_t done = insertEnclosure(engine(), article, 2, whole.string());
    // Joins status and last HTTP code into one string, so the failed row reads "3/500" before the
    // reset and "0/0" after it.
    auto state = [&](int32_t id) {
        return scalar(
            engine(),
            Format("select download_status||'/'||lasthttpcode from enclosures where enclosure_id=%d", id));
    };

    // A null list means every enclosure that qualifies: the started and the failed ones are reset,
    // while a 404 is taken as final and a finished download is left alone.
    engine().ResetEnclosureDownloads(nullptr);
    EXPECT_EQ(state(started), "0/0");
    EXPECT_EQ(state(failed), "0/0");
    EXPECT_EQ(state(missing), "3/404");
    EXPECT_EQ(state(done), "2/0");
    EXPECT_FALSE(fs::exists(partial)); // a partial download goes
    EXPECT_TRUE(fs::exists(whole));    // anything else stays

    // Naming ids lifts the exception for 404 but not the one for finished downloads: "3/404"
    // becomes "0/0" and "2/0" stays.
    const TDynIntArray ids{missing, done};
    engine().ResetEnclosureDownloads(&ids); // asked for by id: the 404 one too, never a finished one
    EXPECT_EQ(state(missing), "0/0");
    EXPECT_EQ(state(done), "2/0");

    engine().SetConnected(false);
    // Unlike the deletions, a reset without a connection throws nothing; an exception here would
    // fail the test.
    engine().ResetEnclosureDownloads(nullptr); // swallowed
    engine().SetConnected(true);
}

// ---------------------------------------------------------------------------------------------
// Look-ups and simple writes

TEST_F(DataOps, LookupsAndSimpleWrites) {
    // The blanks around the title are part of the test: the title read back further down has none.
    const int32_t feed = insertFeed(engine(), " Feed One ", "http://127.0.0.1/Feed.xml");
    // The look-up ignores case and treats an address without a scheme as http, so three spellings
    // find the same feed. An unknown address gives -1, not 0.
    struct {
        const char *asked;
        int32_t expected;
    } links[] = {
        {"http://127.0.0.1/Feed.xml", feed},
        {"127.0.0.1/feed.XML", feed},
        {"HTTP://127.0.0.1/FEED.XML", feed},
        {"http://127.0.0.1/other.xml", -1},
    };
    for (const auto &c : links)
        EXPECT_EQ(engine().FindFeedByLink(c.asked), c.expected) << c.asked;
    {
        TTranWrapper tr(engine().GetMainConnection());
        tr.start();
        // Given a transaction, the look-up works inside it and leaves it open. If it committed,
        // the caller's remaining work would lose its transaction.
        EXPECT_EQ(engine().FindFeedByLink("127.0.0.1/feed.xml", &tr), feed);
        EXPECT_TRUE(tr.inTransaction()); // the caller's to end
        tr.commit();
    }

    std::string text;
    engine().GetFeedLink(feed, text);
    EXPECT_EQ(text, "http://127.0.0.1/Feed.xml");
    engine().GetFeedTitle(feed, text);
    EXPECT_EQ(text, "Feed One");

    EXPECT_EQ(engine().InsertFeedRecord("x", "   "), 0);
    const int32_t added = engine().InsertFeedRecord("Added \xE2\x82\xAC", " 127.0.0.1/added.xml ");
    EXPECT_GT(added, feed);
    EXPECT_EQ(
        scalar(engine(), Format("select link||'|'||type_||'|'||title from feeds where feed_id=%d", added)),
        "http://127.0.0.1/added.xml|NaN|Added \xE2\x82\xAC");

    // Asked before the first article exists, so that the empty table is covered: 0 and no error.
    EXPECT_EQ(engine().GetMaxArticleId(), 0);
    const int32_t a1 = insertArticle(engine(), feed, "g1", "T1");
    const int32_t a2 = insertArticle(engine(), feed, "g2", "T2");
    EXPECT_EQ(engine().GetMaxArticleId(), a2);

    // Preset to the opposite of the expected answer, so the check below passes only if the call
    // really writes the variable.
    TArticleReadStatus status = cmarkAsRead;
    EXPECT_TRUE(engine().GetReadStatus(a1, status));
    EXPECT_EQ(status, cmarkasUnRead);
    EXPECT_TRUE(engine().SetReadStatus(a1, cmarkAsRead));
    // cRSNoChange is not a state that can be stored, and the next id belongs to no article; both
    // are refused with false.
    EXPECT_FALSE(engine().SetReadStatus(a1, cRSNoChange));
    EXPECT_FALSE(engine().SetReadStatus(a2 + 100, cmarkAsRead));
    EXPECT_TRUE(engine().GetReadStatus(a1, status));
    EXPECT_EQ(status, cmarkAsRead);
    // An unknown article is not a failure when reading: the call gives true and reports
    // cRSNoChange. False is kept for a real failure, such as the missing connection at the end of
    // this test.
    EXPECT_TRUE(engine().GetReadStatus(a2 + 100, status));
    EXPECT_EQ(status, cRSNoChange);

    insertEnclosure(engine(), a1, 0, "", 0, "video/mp4");
    insertEnclosure(engine(), a1, 0, "", 0, "audio/mpeg");
    insertEnclosure(engine(), a2, 0, "", 0, "");
    insertEnclosure(engine(), a2, 0, "", 0, "audio/mpeg");
    // Four enclosures give three entries: duplicates are merged, the list is sorted, and the empty
    // type is kept as an entry of its own.
    EXPECT_EQ(engine().GetEnclosureMediaTypes(), (TStrings{"", "audio/mpeg", "video/mp4"}));

    EXPECT_EQ(engine().GetKeywords(2)->Count(), 0);
    std::unique_ptr<TArticlesExt> related;
    engine().GetRelatedArticles(a1, related, "");
    ASSERT_TRUE(related);
    EXPECT_EQ(related->Count(), 0); // no shared links
    {
        // The wrapper is built without a connection. Binding attaches it to the main connection
        // and starts it, and the caller still has to end it. With null the call merely returns the
        // connection.
        TTranWrapper tr;
        EXPECT_EQ(engine().BindMainTransaction(&tr), engine().GetMainConnection());
        EXPECT_TRUE(tr.inTransaction());
        tr.commit();
        EXPECT_EQ(engine().BindMainTransaction(nullptr), engine().GetMainConnection());
    }

    // Without a connection these calls answer with false or 0, where the deletions throw.
    engine().SetConnected(false);
    EXPECT_FALSE(engine().GetReadStatus(a1, status));
    EXPECT_EQ(engine().InsertFeedRecord("x", "127.0.0.1/x.xml"), 0);
    engine().SetConnected(true);
}

// ---------------------------------------------------------------------------------------------
// Archive

TEST_F(DataOps, ArchiveFeedIsMadeOnceAndFoundAgain) {
    bool created = false;
    // A blank name falls back to "archive", which is used both as title and as link.
    const int32_t archive = engine().GetArchiveFeed("  ", created, true);
    EXPECT_TRUE(created);
    EXPECT_EQ(
        scalar(engine(), Format("select title||'|'||link||'|'||type_ from feeds where feed_id=%d", archive)),
        "archive|archive|ARCHIVE");
    // A different name does not make a second archive: the existing feed is found, keeps its
    // title, and the flag is set back to false.
    EXPECT_EQ(engine().GetArchiveFeed("Other", created, true), archive);
    EXPECT_FALSE(created);
}

TEST_F(DataOps, MoveArticlesToArchiveLeavesTombstonesInUtc) {
    // The database's own clock runs in the process's zone: the decided UTC time must differ from it.
    const double serverNow = scalarTime(engine(), "select current_timestamp from rdb$database");
    // The zone is 345 minutes ahead of UTC, so the difference must exceed 300. Without this guard
    // the check of the stored time further down would also pass for a local time whenever the zone
    // had not been applied.
    ASSERT_GT(std::abs(serverNow - CurrentUtcTime()), 5 * 60 * kMinute) << "the zone was not taken";

    const int32_t feed = insertFeed(engine(), "Source & Co", "http://127.0.0.1/src.xml");
    const int32_t a1 = insertArticle(engine(), feed, "g1", "First");
    const int32_t a2 = insertArticle(engine(), feed, "g2", "Second");
    const int32_t a3 = insertArticle(engine(), feed, "g3", "Third");
    bool created = false;
    const int32_t archive = engine().GetArchiveFeed("My archive", created, false);

    // An empty list is no error and moves nothing. A target that is not an archive feed throws,
    // and the article is then still in its own feed.
    EXPECT_EQ(engine().MoveArticlesToArchive(archive, {}, true), 0);
    EXPECT_EQ(messageOf([&] { engine().MoveArticlesToArchive(feed, {a1}, false); }),
              "Archive feed not found !");
    EXPECT_EQ(scalar(engine(), Format("select feed_id from articles where id=%d", a1)), std::to_string(feed));

    EXPECT_EQ(engine().MoveArticlesToArchive(archive, {a1, a2}, false), 2);
    auto moved = rows(
        engine(),
        Format("select guid,articlemd5,title,feed_id from articles where id in (%d,%d) order by id", a1, a2));
    ASSERT_EQ(moved.size(), 2u);
    // What a move changes: guid "g1" becomes "#g1", checksum "md5-g1" becomes "#md5-g1", and the
    // title gets the name of the source feed in brackets, since the article no longer belongs to
    // that feed. The row keeps its id.
    EXPECT_EQ(moved[0],
              (std::vector<std::string>{"#g1", "#md5-g1", "First (Source & Co)", std::to_string(archive)}));
    EXPECT_EQ(moved[1],
              (std::vector<std::string>{"#g2", "#md5-g2", "Second (Source & Co)", std::to_string(archive)}));

    // The source feed keeps deleted rows with the articles' identity, so its next update skips them.
    auto tombstones = rows(
        engine(),
        Format("select guid,articlemd5,deleted from articles where feed_id=%d and deleted<>0 order by guid",
               feed));
    EXPECT_EQ(tombstones,
              (std::vector<std::vector<std::string>>{{"g1", "md5-g1", "1"}, {"g2", "md5-g2", "1"}}));
    TArticles matching(engine().GetMainConnection(), feed);
    // Loads the articles of the source feed with the mask the update worker uses. The moved rows
    // now belong to the archive, so g1 and g2 can only come from the rows left behind; g3 was
    // never moved so far.
    TArticles::LoadFeedArticles(&matching, feed, cWorkerSkipMask, true, "", 0, 0);
    std::set<std::string> known;
    for (int i = 0; i < matching.Count(); ++i)
        known.insert(matching.GetItem(i)->Guid);
    EXPECT_EQ(known, (std::set<std::string>{"g1", "g2", "g3"}));

    const double sync = scalarTime(
        engine(), Format("select max(syncmodified) from articles where feed_id=%d and deleted=1", feed));
    // The tolerance of 10 minutes allows for a slow run and is still far below the 345 minutes by
    // which a local time would differ.
    EXPECT_NEAR(sync, CurrentUtcTime(), 10 * kMinute);

    // Found by look-up; articles already in the archive do not move again (nor get a second "#").
    EXPECT_EQ(engine().MoveArticlesToArchive(0, {a1, a3}, true), 2);
    // The call above answered 2, one for each id given, although a1 was in the archive already.
    // Its guid and title show that it was not changed a second time.
    EXPECT_EQ(scalar(engine(), Format("select guid||'|'||title from articles where id=%d", a1)),
              "#g1|First (Source & Co)");
    EXPECT_EQ(scalar(engine(), Format("select feed_id from articles where id=%d", a3)),
              std::to_string(archive));
    // A second move of a1 would have left a deleted row behind in the archive feed, so there must
    // be none.
    EXPECT_EQ(
        scalar(engine(), Format("select count(*) from articles where feed_id=%d and deleted=1", archive)),
        "0");
}

// ---------------------------------------------------------------------------------------------
// Filter facade

TEST_F(DataOps, FilterFacadeStoresCountsAndDeletes) {
    const int32_t f1 = insertFeed(engine(), "One", "http://127.0.0.1/1.xml");
    const int32_t f2 = insertFeed(engine(), "Two", "http://127.0.0.1/2.xml");
    const int32_t a = insertArticle(engine(), f1, "a", "A");
    insertArticle(engine(), f1, "b", "B");
    insertArticle(engine(), f2, "c", "C");
    engine().SetReadStatus(a, cmarkAsRead);

    // The caller owns the new filter. It is already tied to the engine's workshop, which
    // SaveFilter and the count work with.
    std::unique_ptr<TFilter> filter(engine().NewFilter());
    EXPECT_EQ(filter->Workshop, engine().FilterWorkShop.get());
    EXPECT_TRUE(filter->WriteThrough);
    EXPECT_TRUE(filter->OwnsChildren);
    filter->Field = "Feed one";
    auto *condition = new TFilter(engine().FilterWorkShop.get(), false, true);
    condition->Field = "articles.feed_id";
    condition->Operator = cFoEqual;
    condition->DataType = cFdInteger;
    condition->AddValue(std::to_string(f1));
    filter->Children.Add(condition);
    // Saving gives the filter its database id; until then it has none, as the copy made below
    // shows with its 0.
    engine().SaveFilter(filter.get());
    EXPECT_GT(filter->Id, 0);

    // Both articles of the feed count, although one is marked as read: this count does not look at
    // the read state.
    EXPECT_EQ(engine().CountFilterArticles(filter.get()), 2);
    // The field name is broken in memory only, to produce a statement the database rejects. It is
    // put back before the filter is copied and used again.
    condition->Field = "no.such_column";
    EXPECT_EQ(engine().CountFilterArticles(filter.get()), 0); // failures give 0
    condition->Field = "articles.feed_id";

    std::unique_ptr<TFilter> copy(engine().CopyFilter(filter.get(), nullptr, false));
    EXPECT_EQ(copy->Id, 0);
    EXPECT_EQ(copy->Children.Count(), 1);

    // Loading gives a nameless root whose children are the stored top-level filters. One child
    // shows that the filter was saved once and that making the copy stored nothing.
    std::unique_ptr<TFilter> all(engine().LoadFilters());
    ASSERT_EQ(all->Children.Count(), 1);
    EXPECT_EQ(all->Children[0]->Field, "Feed one");

    std::shared_ptr<TArticlesByFilter> list;
    engine().GetArticlesByFilter(list, filter.get(), true, 0xFFFF, cFgNone, nullptr, 0, 0, 5, "");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Count(), 2); // rows to skip are not passed on

    EXPECT_EQ(engine().GetFolderFilter(nullptr), nullptr); // tree not loaded
    engine().FolderManagement->LoadTree();
    std::unique_ptr<TFilter> folderFilters(engine().GetFolderFilter(nullptr));
    ASSERT_TRUE(folderFilters);
    EXPECT_EQ(folderFilters->Children.Count(), 0);
    folderFilters->Children.Clear();

    engine().DeleteFilter(filter.get(), false);
    // Read again from the database, so the check is on the stored rows; the deleted filter's
    // object is still held by its unique_ptr.
    all.reset(engine().LoadFilters());
    EXPECT_EQ(all->Children.Count(), 0);
}

// The age groups of a date-grouped list count from the engine's clock, so a host that pins it
// gets the same captions on every day.
TEST_F(DataOps, DateGroupsCountFromTheEnginesClock) {
    const int32_t f1 = insertFeed(engine(), "Dated", "http://127.0.0.1/dated.xml");
    // The dates sit on week limits, and weeks begin on Monday. On Sunday the 27th, the 21st is
    // still in the current week (3) and the 20th in the one before (4). On Tuesday the 29th a new
    // week has begun, so the 21st to the 27th share key 4 and the 20th gets 5. The 23rd of
    // November is the Monday four weeks before 21 December: it gets 7 on Sunday and 8 on Tuesday.
    const struct {
        const char *guid;
        int month, day;
        int32_t onSunday, onTuesday; // the keys seen on Sunday 2026-12-27 and Tuesday 2026-12-29
    } cases[] = {
        {"d1", 12, 27, 1, 4}, {"d2", 12, 26, 2, 4}, {"d3", 12, 21, 3, 4},
        {"d4", 12, 20, 4, 5}, {"d5", 11, 23, 7, 8}, {"d6", 11, 22, 8, 8},
    };
    std::vector<int32_t> ids;
    for (const auto &c : cases)
        ids.push_back(insertArticle(engine(), f1, c.guid, c.guid));
    {
        TTranWrapper tr(engine().GetMainConnection());
        TQueryWrapper q(&tr);
        tr.start();
        // Prepared once and executed for each article with new parameters. Parameters also spare
        // the test from writing a date-time as SQL text.
        q.sql().setText("update articles set created=? where id=?");
        q.prepare();
        for (size_t i = 0; i < ids.size(); ++i) {
            const auto &c = cases[i];
            const int32_t id = ids[i];
            // The creation time is stored in UTC, while the groups go by local days. Noon here is
            // 06:15 UTC, well away from midnight on either side.
            q.setParamDateTime(0, LocalToUtc(EncodeDateTime(2026, c.month, c.day, 12, 0, 0, 0)));
            q.setParamInt(1, id);
            q.execute();
        }
        tr.commit();
    }
    std::unique_ptr<TFilter> filter(feedFilter(engine().FilterWorkShop.get(), "Dated", f1));
    for (const int day : {27, 29}) {
        SCOPED_TRACE(day);
        const TDateTime now = EncodeDateTime(2026, 12, day, 15, 0, 0, 0);
        // The time is captured by value, so the clock keeps giving the same moment for as long as
        // it is set, whatever the real date is.
        engine().SetClock([now] { return now; });
        EXPECT_EQ(engine().LocalNow(), now);
        std::map<std::string, int32_t> keys;
        std::shared_ptr<TArticlesByFilter> list;
        engine().GetArticlesByFilter(
            list, filter.get(), false, 0xFFFF, cFgCreated,
            [&keys](int32_t key, TFilteredArticleProperty *, uint8_t, uint8_t state,
                    const TArticleGroupList &items, const std::string *, bool) {
                // Only the call for a completed group is used, as its list then holds all the
                // group's articles. Each article was inserted with its guid as its title, so the
                // title leads back to the table of cases.
                if (state == cGsComplete)
                    for (const TFilteredArticleProperty *a : items)
                        keys[a->Title] = key;
                return true;
            },
            -1.0, 100, 0, "articles.created desc");
        ASSERT_TRUE(list);
        // An article that was never delivered reads as key 0 from the map, which no case expects,
        // so a missing article fails as well.
        for (const auto &c : cases)
            EXPECT_EQ(keys[c.guid], day == 27 ? c.onSunday : c.onTuesday) << c.guid;
    }
    engine().SetClock(nullptr);
}

TEST_F(DataOps, UnreadCountsOfAFilter) {
    const int32_t f1 = insertFeed(engine(), "One", "http://127.0.0.1/1.xml");
    const int32_t a = insertArticle(engine(), f1, "a", "A");
    insertArticle(engine(), f1, "b", "B");
    engine().SetReadStatus(a, cmarkAsRead);
    std::unique_ptr<TFilter> filter(feedFilter(engine().FilterWorkShop.get(), "One", f1));
    // Counts once reused a pooled query without emptying its statement: every count after the first
    // failed ("Token unknown") and gave 0.
    EXPECT_EQ(engine().CountUnreadArticles(nullptr, -1), engine().CountUnreadArticles(nullptr, -1));
    // Two articles, one of them read, leave one unread.
    const int32_t unread = engine().CountUnreadArticles(filter.get(), -1);
    EXPECT_EQ(unread, 1);
    // The second argument is a lower time limit, in days, and -1 sets none. One day from now
    // excludes the article, and 1, a date long past, lets it through again.
    EXPECT_EQ(engine().CountUnreadArticles(filter.get(), CurrentUtcTime() + 1), 0);
    EXPECT_EQ(engine().CountUnreadArticles(filter.get(), 1), 1);
}

// ---------------------------------------------------------------------------------------------
// OPML import into the store

TEST_F(DataOps, OpmlImportStoresFoldersAndFeedsOnce) {
    // Stored before the import so that the list meets an address it knows; the list writes it
    // without a scheme and partly in capitals.
    const int32_t known = insertFeed(engine(), "Known", "http://127.0.0.1/known.xml");
    const fs::path file = dir.write("list.opml", R"(<?xml version="1.0" encoding="UTF-8"?>
<opml version="2.0">
  <head><title>Mine</title></head>
  <body>
    <outline text="Loose" type="rss" xmlUrl="http://127.0.0.1/loose.xml"/>
    <outline text="News" title="News">
      <outline text="A &amp; B" type="rss" xmlUrl="http://127.0.0.1/ab.xml?x=1&amp;y=2" htmlUrl="http://127.0.0.1/"/>
      <outline type="atom" xmlUrl="http://127.0.0.1/untitled.atom"/>
      <outline text="Tech">
        <outline text="Known again" xmlUrl="127.0.0.1/KNOWN.xml"/>
      </outline>
    </outline>
    <outline text="Other">
      <outline text="A twice" xmlUrl="http://127.0.0.1/ab.xml?x=1&amp;y=2"/>
      <outline text="A thrice" xmlUrl="http://127.0.0.1/ab.xml?x=1&amp;y=2"/>
    </outline>
  </body>
</opml>
)");
    TOPMLSubscriber subscriber(engine());
    std::vector<std::string> events;
    importInto(*e, file.string(), subscriber, &events);
    EXPECT_EQ(subscriber.LastError, "");
    EXPECT_TRUE(subscriber.Ended);
    // Six outlines have an address. New are loose.xml, ab.xml and untitled.atom; known are
    // KNOWN.xml and the two repeats of ab.xml. News, Tech and Other make the three folders.
    EXPECT_EQ(subscriber.FeedsAdded, 3);
    EXPECT_EQ(subscriber.FeedsKnown, 3);
    EXPECT_EQ(subscriber.FoldersAdded, 3);
    // The order is that of the document, and the level is the depth below the body, so Tech and
    // the feeds of News are at 1. Addresses are reported as written in the list, without the
    // missing scheme added.
    EXPECT_EQ(events, (std::vector<std::string>{"started", "feed 0 http://127.0.0.1/loose.xml",
                                                "group 0 News", "feed 1 http://127.0.0.1/ab.xml?x=1&y=2",
                                                "feed 1 http://127.0.0.1/untitled.atom", "group 1 Tech",
                                                "feed 2 127.0.0.1/KNOWN.xml", "group 0 Other",
                                                "feed 1 http://127.0.0.1/ab.xml?x=1&y=2",
                                                "feed 1 http://127.0.0.1/ab.xml?x=1&y=2", "ended"}));

    // A feed without a title takes its address as one. A feed repeated in another folder is placed
    // there too, under the title it was first stored with, and two repeats in the same folder
    // count once.
    const auto expected = std::map<std::string, std::set<std::string>>{
        {"", {"Loose|http://127.0.0.1/loose.xml"}},
        {"/News",
         {"A & B|http://127.0.0.1/ab.xml?x=1&y=2",
          "http://127.0.0.1/untitled.atom|http://127.0.0.1/untitled.atom"}},
        {"/News/Tech", {"Known|http://127.0.0.1/known.xml"}},
        {"/Other", {"A & B|http://127.0.0.1/ab.xml?x=1&y=2"}},
    };
    EXPECT_EQ(storeShape(engine()), expected);
    EXPECT_EQ(scalar(engine(), Format("select title from feeds where feed_id=%d", known)),
              "Known"); // unchanged

    // The same list again changes nothing and duplicates nothing.
    TOPMLSubscriber again(engine());
    importInto(*e, file.string(), again);
    EXPECT_EQ(again.FeedsAdded, 0);
    EXPECT_EQ(again.FoldersAdded, 0);
    EXPECT_EQ(storeShape(engine()), expected);
    // One top-level filter for each feed placed in a folder: two in News, one in Tech, one in
    // Other. The loose feed has none, and the second import added none.
    EXPECT_EQ(scalar(engine(), "select count(*) from sqlfilters where parent_node is null or parent_node=0"),
              "4");
}

namespace {

// The rows an import stores, without the times it stamps: feeds, folders, filter nodes and values.
std::vector<std::string> storedRows(Tkelpo &engine) {
    std::vector<std::string> out;
    // The literal in the first column tells the tables apart in the joined list and lets a later
    // test count the lines that start with "filter|". Each query has a fixed order so that two
    // lists can be compared line by line, and a null parent is shown as -1 to keep it apart from
    // 0.
    for (const char *sql :
         {"select 'feed',feed_id,title,link,type_,language_,username_,password_,parentFeed "
          "from feeds order by feed_id",
          "select 'folder',id,coalesce(parentfolder,-1),weight,foldername from folders order by id",
          "select 'filter',id,coalesce(parent_node,-1),field,operType,datatype,folderid,weight,"
          "subscribed from sqlfilters order by id",
          "select 'value',node_id,value_ from sqlfiltervalues order by node_id,value_"})
        for (const auto &row : rows(engine, sql)) {
            // An empty line means that no field was added yet. That works because the first field
            // is the literal tag and so is not empty.
            std::string line;
            for (const std::string &field : row)
                line += (line.empty() ? "" : "|") + field;
            out.push_back(line);
        }
    return out;
}

// FNV-1a over the rows, for a store too long to write out.
std::string digest(const std::vector<std::string> &lines) {
    // A line break is hashed after each row, so moving text from one row to the next changes the
    // result. The row count is put in front to show at once whether rows are missing or just
    // differ.
    uint64_t h = 1469598103934665603ull;
    for (const std::string &line : lines)
        for (unsigned char c : line + "\n") {
            h ^= c;
            h *= 1099511628211ull;
        }
    char text[64];
    std::snprintf(text, sizeof text, "%zu rows, %016llx", lines.size(), static_cast<unsigned long long>(h));
    return text;
}

} // namespace

// The rows several imports leave in one store, exactly as they were before the import thread handed its
// events over in batches: nested and empty folders, addresses repeated inside a list and across lists,
// an address with credentials, a damaged outline, and a list longer than many batches.
TEST_F(DataOps, OpmlImportsStoreTheSameRowsAsBefore) {
    TOPMLSubscriber nested(engine());
    importInto(*e, testsupport::dataFile("opml/nested_folders.opml").string(), nested);
    EXPECT_EQ(nested.LastError, "");
    // A second list against the rows of the first. The City address differs only in case and is in
    // that folder already, so it adds no feed and no filter. World is known but new in Tech, so it
    // gets a filter there for feed 1. The address with credentials is stored without them, and the
    // user and password go into columns of their own.
    const fs::path again = dir.write("again.opml", R"(<opml version="1.0"><body>
<outline text="News"><outline text="Local"><outline text="City twice" xmlUrl="HTTP://NEWS.EXAMPLE/city.xml"/>
<outline text="Secret" xmlUrl="http://user:pw@secret.example/rss"/></outline></outline>
<outline text="Loose again" xmlUrl="http://loose.example/rss"/>
<outline text="Tech"><outline text="World thrice" xmlUrl="http://news.example/world.xml"/></outline>
</body></opml>)");
    TOPMLSubscriber repeated(engine());
    importInto(*e, again.string(), repeated);
    EXPECT_EQ(repeated.LastError, "");
    // Imported into the same store as well, so its ids continue after those of the first two
    // lists. The damage is reported in LastError, yet what could be read is stored.
    TOPMLSubscriber damaged(engine());
    importInto(*e, testsupport::dataFile("opml/damaged_attribute.opml").string(), damaged);
    EXPECT_EQ(damaged.LastError.rfind("The OPML file was read in part", 0), 0u) << damaged.LastError;
    // The feed after the damaged one was read inside the folder the damage left open.
    EXPECT_EQ(storedRows(engine()),
              (std::vector<std::string>{
                  "feed|1|World|http://news.example/world.xml|NaN||||0",
                  "feed|2|City|http://news.example/city.xml|NaN||||0",
                  "feed|3|http://blog.example/atom.xml|http://blog.example/atom.xml|NaN||||0",
                  "feed|4|Loose feed|http://loose.example/rss|NaN||||0",
                  "feed|5|Secret|http://secret.example/rss|NaN||user|3956|0",
                  "feed|6|Orbit|http://orbit.example/rss|NaN||||0",
                  "feed|7|Fossils|http://fossils.example/rss|NaN||||0",
                  "feed|8|Comets|http://comets.example/rss|NaN||||0",
                  "feed|9|Weather|http://weather.example/rss|NaN||||0",
                  "folder|1|0|0|*",
                  "folder|2|1|0|News",
                  "folder|3|2|0|Local",
                  "folder|4|2|0|Empty folder",
                  "folder|5|1|0|Technology",
                  "folder|6|1|0|Tech",
                  "folder|7|1|0|Science",
                  "filter|1|0|World|0|1|2|0|0",
                  "filter|2|1|articles.feed_id|3|2|0|0|0",
                  "filter|3|0|City|0|1|3|0|0",
                  "filter|4|3|articles.feed_id|3|2|0|0|0",
                  "filter|5|0|http://blog.example/atom.xml|0|1|3|0|0",
                  "filter|6|5|articles.feed_id|3|2|0|0|0",
                  "filter|7|0|World again|0|1|5|0|0",
                  "filter|8|7|articles.feed_id|3|2|0|0|0",
                  "filter|9|0|Secret|0|1|3|0|0",
                  "filter|10|9|articles.feed_id|3|2|0|0|0",
                  "filter|11|0|World thrice|0|1|6|0|0",
                  "filter|12|11|articles.feed_id|3|2|0|0|0",
                  "filter|13|0|Orbit|0|1|7|0|0",
                  "filter|14|13|articles.feed_id|3|2|0|0|0",
                  "filter|15|0|Fossils|0|1|7|0|0",
                  "filter|16|15|articles.feed_id|3|2|0|0|0",
                  "filter|17|0|Comets|0|1|7|0|0",
                  "filter|18|17|articles.feed_id|3|2|0|0|0",
                  "filter|19|0|Weather|0|1|7|0|0",
                  "filter|20|19|articles.feed_id|3|2|0|0|0",
                  "value|2|1",
                  "value|4|2",
                  "value|6|3",
                  "value|8|1",
                  "value|10|5",
                  "value|12|1",
                  "value|14|6",
                  "value|16|7",
                  "value|18|8",
                  "value|20|9",
              }));

    // 700 outlines in 6 folders, 2 of them nested, every tenth address repeated in the next folder.
    std::string body;
    // Folders 2 and 5 get an inner folder that holds all their feeds. From folder 1 on, ten
    // addresses of the previous folder are repeated; they are known feeds but new in this folder,
    // so each adds a filter.
    for (int f = 0; f < 6; ++f) {
        body += "<outline text=\"Folder " + std::to_string(f) + "\">";
        if (f % 3 == 2)
            body += "<outline text=\"Inner " + std::to_string(f) + "\">";
        for (int i = 0; i < 100; ++i)
            body += "<outline text=\"Feed " + std::to_string(f * 100 + i) +
                    "\" xmlUrl=\"http://feeds.example/" + std::to_string(f * 100 + i) + "\"/>";
        for (int i = 0; f > 0 && i < 100; i += 10)
            body += "<outline text=\"Repeat\" xmlUrl=\"http://feeds.example/" +
                    std::to_string((f - 1) * 100 + i) + "\"/>";
        if (f % 3 == 2)
            body += "</outline>";
        body += "</outline>";
    }
    TOPMLSubscriber longList(engine());
    importInto(*e, dir.write("long.opml", "<opml version=\"1.0\"><body>" + body + "</body></opml>").string(),
               longList);
    EXPECT_EQ(longList.LastError, "");
    EXPECT_EQ(longList.FeedsAdded, 600);
    // The count can be worked out. The earlier lists left 9 feeds, 7 folders, 20 filter nodes and
    // 10 values, together 46. This list adds 600 feeds, 8 folders, and for its 600 + 50 placed
    // outlines two nodes and one value each, 1300 and 650. That makes 2558, and 2604 in all.
    EXPECT_EQ(digest(storedRows(engine())), "2604 rows, 6ade54f9555dd49c");
}

// The filters of an import stored one execute each or three statements each: the same rows (every
// column, in the same order, the same ids) and the same tree loaded back.
TEST_F(DataOps, OpmlImportStoresTheSameFilterRowsInOneExecuteAsInThree) {
    // The list is made to differ where the two ways of storing could: text outside ASCII, empty
    // titles (each seventh feed), titles of 600 characters, a nested folder, and repeated
    // addresses in capitals.
    std::string body;
    for (int f = 0; f < 4; ++f) {
        body += "<outline text=\"Folder " + std::to_string(f) + "\">";
        if (f == 2)
            body += "<outline text=\"Inner &#xE9;t&#xE9; \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\">";
        for (int i = 0; i < 60; ++i)
            body += "<outline text=\"" + (i % 7 == 0 ? std::string() : "Caf\xC3\xA9 " + std::to_string(i)) +
                    "\" xmlUrl=\"http://feeds.example/" + std::to_string(f * 60 + i) + "\"/>";
        // A title longer than a stored field, and addresses of the previous folder once more.
        body += "<outline text=\"" + std::string(600, 'x') + "\" xmlUrl=\"http://long.example/" +
                std::to_string(f) + "\"/>";
        for (int i = 0; f > 0 && i < 60; i += 6)
            body += "<outline text=\"Repeat\" xmlUrl=\"HTTP://FEEDS.EXAMPLE/" +
                    std::to_string((f - 1) * 60 + i) + "\"/>";
        if (f == 2)
            body += "</outline>";
        body += "</outline>";
    }
    const fs::path longList =
        dir.write("long.opml", "<opml version=\"1.0\"><body>" + body + "</body></opml>");
    // The long list comes twice, so that an import which finds its filters in place is compared as
    // well.
    const std::vector<std::string> lists{testsupport::dataFile("opml/nested_folders.opml").string(),
                                         testsupport::dataFile("opml/damaged_attribute.opml").string(),
                                         longList.string(), longList.string()};

    // Imports all the lists one way and describes the result three times over: selected columns,
    // complete rows, and the tree loaded back. It reaches the engine through the fixture on each
    // call, so the second run uses the new one.
    auto storeAll = [&](bool oneExecute) {
        engine().FolderManagement->Workshop->SingleConditionInOneExecute = oneExecute;
        for (const std::string &list : lists) {
            TOPMLSubscriber subscriber(engine());
            importInto(*e, list, subscriber);
        }
        std::vector<std::string> out = storedRows(engine());
        // The complete rows catch columns that storedRows leaves out. Ordering the values by
        // record key instead of by content makes the order in which they were stored part of the
        // comparison.
        for (const char *sql : {"select * from sqlfilters order by id", "select * from folders order by id",
                                "select * from sqlfiltervalues order by rdb$db_key"})
            for (const auto &row : rows(engine(), sql)) {
                std::string line;
                for (const std::string &field : row)
                    line += field + "|";
                out.push_back(line);
            }
        // The tree as the program loads it.
        TFolderManagement folders(engine().GetMainConnection());
        folders.LoadTree();
        // Writes a filter and its children depth first, two blanks deeper for each level, so that
        // a node under the wrong parent changes the text even if all rows exist.
        std::function<void(TFilter *, const std::string &)> node = [&](TFilter *n,
                                                                       const std::string &indent) {
            std::string line = Format("%s%d<%d %s %d %d %d %d", indent, n->Id, n->ParentId, n->Field,
                                      int(n->Operator), int(n->DataType), n->FolderId, int(n->Weight));
            for (const TFilterData &value : n->Values)
                line += " =" + value.Value;
            out.push_back(line);
            for (int i = 0; i < n->Children.Count(); ++i)
                node(n->Children.GetItem(i), indent + "  ");
        };
        std::function<void(TFolder *, const std::string &)> walk = [&](TFolder *folder,
                                                                       const std::string &path) {
            out.push_back(Format("folder %d %s", folder->Id, path));
            for (TFilter *filter : folder->Filters)
                node(filter, "  ");
            for (int i = 0; i < folder->SubFolders.Count(); ++i)
                walk(folder->SubFolders[i], path + "/" + folder->SubFolders[i]->Name);
        };
        walk(folders.RootFolder(), "");
        return out;
    };
    const std::vector<std::string> oneExecute = storeAll(true);
    // The old engine must be gone before the next is built, as there can be only one in the
    // process. Assigning the new one directly would construct it while the old one still exists.
    e.reset();
    e = std::make_unique<EngineOnFile>(dir / "threestatements.fdb");
    const std::vector<std::string> threeStatements = storeAll(false);
    EXPECT_EQ(oneExecute, threeStatements);
    // Guards against two lists that are equal because both are incomplete. Filters per list: 4 and
    // 4 in the data files, 60 feeds and one long title in each of 4 folders, and 10 repeats in 3
    // of them: 282. Each has a name node and a condition node, so 564 lines. The second pass over
    // the long list adds none.
    EXPECT_EQ(std::count_if(oneExecute.begin(), oneExecute.end(),
                            [](const std::string &line) { return line.rfind("filter|", 0) == 0; }),
              2 * (4 + 4 + 4 * 61 + 3 * 10));
}

TEST_F(DataOps, OpmlImportOfBadInputReportsAndStoresNothing) {
    struct Case {
        const char *label;
        std::string content;
        const char *error; // start of the error text
    } cases[] = {
        {"not xml", "just some text, no markup", "Error reading OPML"},
        {"html", "<html><body><p>hello</p></body></html>", "Invalid OPML file"},
        {"no body", "<opml version=\"1.0\"><head/></opml>", ""},
    };
    // All the cases run against one store, and the counts after the loop must still be zero, so no
    // bad list may leave a row that a later one would hide.
    for (const Case &c : cases) {
        const fs::path file = dir.write(std::string(c.label) + ".opml", c.content);
        TOPMLSubscriber subscriber(engine());
        importInto(*e, file.string(), subscriber);
        // A document that is valid XML but lacks a body is reported as well; an import without
        // feeds does not pass as a success.
        EXPECT_FALSE(subscriber.LastError.empty()) << c.label;
        EXPECT_EQ(subscriber.FeedsAdded, 0) << c.label;
    }
    EXPECT_EQ(scalar(engine(), "select count(*) from feeds"), "0");
    // The folder named "*" is the root, which exists without any import, so it is left out of the
    // count.
    EXPECT_EQ(scalar(engine(), "select count(*) from folders where foldername<>'*'"), "0");
}

TEST_F(DataOps, OpmlImportOfDeepLongAndLatin1Lists) {
    // 50 nested folders with a feed at the bottom.
    std::string deep = "<opml version=\"1.0\"><body>";
    for (int i = 0; i < 50; ++i)
        deep += "<outline text=\"L" + std::to_string(i) + "\">";
    deep += "<outline text=\"Bottom\" xmlUrl=\"http://127.0.0.1/bottom.xml\"/>";
    for (int i = 0; i < 50; ++i)
        deep += "</outline>";
    deep += "</body></opml>";
    TOPMLSubscriber deepImport(engine());
    importInto(*e, dir.write("deep.opml", deep).string(), deepImport);
    EXPECT_EQ(deepImport.LastError, "");
    // Each level must become a folder of its own. The path built below has 50 parts, and the feed
    // has to be found at its very end.
    EXPECT_EQ(deepImport.FoldersAdded, 50);
    std::string path;
    for (int i = 0; i < 50; ++i)
        path += "/L" + std::to_string(i);
    EXPECT_EQ(storeShape(engine())[path], (std::set<std::string>{"Bottom|http://127.0.0.1/bottom.xml"}));

    // 10,000 outlines in no folder, some of them repeated.
    std::string longList = "<opml version=\"1.0\"><body>";
    // The numbers wrap at 9000: the first 9000 addresses are new, and the last 1000 repeat f0 to
    // f999 and are counted as known. With the feed of the deep list the store then holds 9001.
    for (int i = 0; i < 10000; ++i)
        longList += "<outline text=\"F\" xmlUrl=\"http://127.0.0.1/f" + std::to_string(i % 9000) + ".xml\"/>";
    longList += "</body></opml>";
    TOPMLSubscriber longImport(engine());
    importInto(*e, dir.write("long.opml", longList).string(), longImport);
    EXPECT_EQ(longImport.LastError, "");
    EXPECT_EQ(longImport.FeedsAdded, 9000);
    EXPECT_EQ(longImport.FeedsKnown, 1000);
    EXPECT_EQ(scalar(engine(), "select count(*) from feeds"), "9001");

    // A list in ISO-8859-1 is stored in UTF-8.
    TOPMLSubscriber latin1(engine());
    importInto(*e,
               dir.write("latin1.opml",
                         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><opml version=\"1.0\"><body>"
                         "<outline text=\"Caf\xE9\" xmlUrl=\"http://127.0.0.1/cafe.xml\"/></body></opml>")
                   .string(),
               latin1);
    EXPECT_EQ(latin1.LastError, "");
    // The single byte E9 in the list has become the two bytes C3 A9, so the text was converted by
    // the encoding the list declares.
    EXPECT_EQ(scalar(engine(), "select title from feeds where link='http://127.0.0.1/cafe.xml'"),
              "Caf\xC3\xA9");
}

TEST_F(DataOps, OpmlImportFromAddressSendsTheEngineUserAgent) {
    // The list comes from a local server that records the requests, so the test needs no network
    // and can look at the headers sent.
    testsupport::HttpTestServer server;
    server.on("/list.opml", [](testsupport::HttpExchange &ex) {
        ex.reply(200,
                 "<opml version=\"1.1\"><body><outline text=\"F\" "
                 "xmlUrl=\"http://127.0.0.1/f.xml\"/></body></opml>",
                 {{"Content-Type", "text/x-opml"}});
    });
    TOPMLSubscriber subscriber(engine());
    importInto(*e, server.url("/list.opml"), subscriber);
    EXPECT_EQ(subscriber.LastError, "");
    EXPECT_EQ(subscriber.FeedsAdded, 1);
    // Exactly one request: the list is fetched once, with no probe beforehand. It is asserted
    // because the next line reads the first entry.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "Nyrvo-test 1.0 (Powered by Kelpo)");
}

// ---------------------------------------------------------------------------------------------
// OPML export

namespace {

// An exported outline in a form that is easy to compare. The map sorts its keys, so the order in
// which the attributes were written has to be kept separately.
struct Outline {
    std::map<std::string, std::string> attributes;
    std::vector<std::string> order; // attribute names as written
    std::vector<Outline> children;
};

// Collects the outline children of a node in document order and descends into each. Other elements
// are passed over, and a node without outlines gives an empty list, which is how an empty folder
// shows up.
std::vector<Outline> outlinesOf(const platform::xml::Node &parent) {
    std::vector<Outline> out;
    for (auto n = parent.firstChildElement(); n; n = n.nextSiblingElement()) {
        if (n.name() != "outline")
            continue;
        Outline o;
        for (const auto &a : n.attributes()) {
            o.attributes[a.name] = a.value;
            o.order.push_back(a.name);
        }
        o.children = outlinesOf(n);
        out.push_back(std::move(o));
    }
    return out;
}

// A feed tree: folder "News" holds B and A, "News/Deep" holds A again and C, "Empty" nothing;
// D and E (and the archive feed) are in no folder.
struct ExportStore {
    int32_t a, b, c, d, eFeed, archive;
    // Feeds first, as the filters need their ids; then the tree, which must be loaded before
    // folders can be added to its root. The archive feed is given a filter in a folder on purpose,
    // so that the export has to leave it out there too.
    explicit ExportStore(Tkelpo &engine) {
        a = insertFeed(engine, "A & B <news>", "http://127.0.0.1/a.xml?x=1&y=2", "http://127.0.0.1/a/");
        b = insertFeed(engine, "Bee", "http://127.0.0.1/b.xml");
        c = insertFeed(engine, "Sea \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "http://127.0.0.1/c.xml");
        d = insertFeed(engine, "Dee", "http://127.0.0.1/d.xml");
        eFeed = insertFeed(engine, "Eee", "http://127.0.0.1/e.xml");
        bool created = false;
        archive = engine.GetArchiveFeed("archive", created, false);
        TFolderManagement *folders = engine.FolderManagement.get();
        folders->LoadTree();
        TFilterWorkShop *ws = folders->Workshop;
        TFolder *news = folders->NewFolder("News & Views");
        folders->RootFolder()->AddSubFolder(news);
        // The order matters to the export test: B is added before A, so A is expected as the
        // second child. Filters and folders are handed to the tree as raw pointers and are not
        // deleted here.
        news->AddFilter(feedFilter(ws, "B", b));
        news->AddFilter(feedFilter(ws, "A", a));
        news->AddFilter(feedFilter(ws, "Archive", archive));
        TFolder *deep = folders->NewFolder("Deep");
        news->AddSubFolder(deep);
        deep->AddFilter(feedFilter(ws, "A again", a));
        deep->AddFilter(feedFilter(ws, "C", c));
        TFolder *empty = folders->NewFolder("Empty");
        folders->RootFolder()->AddSubFolder(empty);
        folders->SaveTree();
        // Unloaded: the export loads the tree itself.
        folders->LoadTree();
        folders->Loaded = false;
    }
};

} // namespace

TEST_F(DataOps, ExportOfAnEmptyStoreWritesNothing) {
    const fs::path target = dir / "out.opml";
    // Preset so that the check shows the call clears it. False with an empty error means that
    // there was nothing to export, as opposed to a failure, and no file is made.
    std::string error = "stale";
    EXPECT_FALSE(engine().ExportOPML(target.string(), error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DataOps, ExportWritesOpmlWithFoldersEachFeedOnceAndNoArchive) {
    ExportStore store(engine());
    std::vector<std::pair<int32_t, int32_t>> progress;
    // Three calls are expected, for B, A and C in the folders, each with a total of 6: five
    // ordinary feeds and the archive. Dee and Eee are written without one.
    engine().OPMLExportEvent = [&](int32_t done, int32_t total) { progress.emplace_back(done, total); };
    const fs::path target = dir / "out.opml";
    std::string error;
    ASSERT_TRUE(engine().ExportOPML(target.string(), error)) << error;
    EXPECT_EQ(error, "");

    const std::string text = testsupport::readFile(target);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    // This sequence would mean that an ampersand was escaped twice, for instance in "A & B
    // <news>", which is still well-formed XML and would pass the next check.
    EXPECT_EQ(text.find("&amp;amp;"), std::string::npos) << text;
    platform::xml::Document doc = platform::xml::Document::parse(text);
    ASSERT_TRUE(doc.wellFormed()) << doc.errorText() << "\n" << text;
    const auto root = doc.root();
    EXPECT_EQ(root.name(), "opml");
    EXPECT_EQ(root.attribute("version"), "1.1");
    const auto head = root.findChildElement("HEAD");
    EXPECT_EQ(head.findChildElement("TITLE").text(), "Nyrvo-test 1.0 (Powered by Kelpo)");
    EXPECT_FALSE(head.findChildElement("DATECREATED").text().empty());

    const std::vector<Outline> body = outlinesOf(root.findChildElement("BODY"));
    // Feeds in no folder first, the last loaded first; then the folders in order.
    ASSERT_EQ(body.size(), 4u) << text;
    EXPECT_EQ(body[0].attributes.at("title"), "Eee");
    EXPECT_EQ(body[1].attributes.at("title"), "Dee");
    // Feed A is the second child of the first folder. It is the only feed with a homepage, so it
    // is the one to show all five attributes and their order.
    const Outline &a = body[2].children.at(1);
    EXPECT_EQ(a.order, (std::vector<std::string>{"text", "title", "xmlUrl", "htmlUrl", "type"}));
    EXPECT_EQ(a.attributes, (std::map<std::string, std::string>{{"text", "A & B <news>"},
                                                                {"title", "A & B <news>"},
                                                                {"xmlUrl", "http://127.0.0.1/a.xml?x=1&y=2"},
                                                                {"htmlUrl", "http://127.0.0.1/a/"},
                                                                {"type", "rss"}}));
    // A folder has a text and neither an address nor a type, which tells it apart from a feed.
    EXPECT_EQ(body[2].attributes, (std::map<std::string, std::string>{{"text", "News & Views"}}));
    ASSERT_EQ(body[2].children.size(), 3u); // B, A, then the sub-folder; no archive
    EXPECT_EQ(body[2].children[0].attributes.at("xmlUrl"), "http://127.0.0.1/b.xml");
    const Outline &deep = body[2].children[2];
    EXPECT_EQ(deep.attributes.at("text"), "Deep");
    ASSERT_EQ(deep.children.size(), 1u); // A was written in the first folder met
    EXPECT_EQ(deep.children[0].attributes.at("text"), "Sea \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
    EXPECT_EQ(body[3].attributes.at("text"), "Empty");
    EXPECT_TRUE(body[3].children.empty());
    EXPECT_EQ(text.find("archive\""), std::string::npos) << text;

    // Progress for the feeds written in folders; the total counts the archive feed too.
    EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{1, 6}, {2, 6}, {3, 6}}));
}

TEST_F(DataOps, FailedExportKeepsTheOldFile) {
    ExportStore store(engine());
    const fs::path target = dir / "out.opml";
    const std::string old = "<opml version=\"1.1\"><body><outline text=\"old\"/></body></opml>";
    dir.write("out.opml", old);
    // The failure comes at the second feed, when the export is already under way, and not before
    // it has begun.
    engine().OPMLExportEvent = [](int32_t done, int32_t) {
        if (done == 2)
            throw Exception("disk full");
    };
    std::string error;
    EXPECT_FALSE(engine().ExportOPML(target.string(), error));
    // The exception does not reach the caller: the export returns false and gives its text as the
    // error.
    EXPECT_EQ(error, "disk full");
    EXPECT_EQ(testsupport::readFile(target), old);
    for (const auto &entry : fs::directory_iterator(dir.path()))
        EXPECT_TRUE(entry.path().filename() == "out.opml" || entry.path().filename() == "rssengine.fdb")
            << entry.path(); // no temporary file left behind

    // With the handler removed the same call succeeds and replaces the old file, so the failure
    // left nothing that stands in the way.
    engine().OPMLExportEvent = nullptr;
    EXPECT_TRUE(engine().ExportOPML(target.string(), error)) << error;
    EXPECT_NE(testsupport::readFile(target), old);
}

TEST(DataOpsRoundTrip, ExportThenImportIntoAFreshStoreGivesTheSameTree) {
    TempDir dir;
    const fs::path opml = dir / "tree.opml";
    std::map<std::string, std::set<std::string>> before;
    {
        // The inner block ends the first engine before the second is made, since a process can
        // have only one at a time. Only the file and the recorded shape are carried over.
        EngineOnFile e(dir / "first.fdb");
        ExportStore store(*e);
        before = storeShape(*e);
        std::string error;
        ASSERT_TRUE(e->ExportOPML(opml.string(), error)) << error;
    }
    // A held by two folders is written once, so it comes back in the first folder only.
    before["/News & Views/Deep"].erase("A & B <news>|http://127.0.0.1/a.xml?x=1&y=2");
    EngineOnFile e(dir / "second.fdb");
    TOPMLSubscriber subscriber(*e);
    importInto(e, opml.string(), subscriber);
    EXPECT_EQ(subscriber.LastError, "");
    // The comparison includes the folder without feeds, the feeds in no folder, and titles with
    // markup characters or outside ASCII, all of which have to survive both directions.
    EXPECT_EQ(storeShape(*e), before);
    // The shape leaves archive feeds out, so it could not show one that slipped through; this
    // query does.
    EXPECT_EQ(scalar(*e, "select count(*) from feeds where upper(type_)='ARCHIVE'"), "0");
}

// ---------------------------------------------------------------------------------------------
// Synchronous HTTP fetch

TEST_F(DataOps, HttpGetTextGivesTheBodyOfA200Only) {
    testsupport::HttpTestServer server;
    server.on("/ok", [](testsupport::HttpExchange &ex) { ex.reply(200, "hello \xE2\x82\xAC"); });
    server.on("/moved", [&](testsupport::HttpExchange &ex) { ex.redirect(302, "/ok"); });
    server.on("/missing", [](testsupport::HttpExchange &ex) { ex.reply(404, "not here"); });
    // The reply has no length, so the client must read until the connection closes and take that
    // as the end of the body.
    server.on("/closing", [](testsupport::HttpExchange &ex) {
        ex.sendRaw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
    });
    struct {
        std::string url;
        std::string expected;
    } cases[] = {
        {server.url("/ok"), "hello \xE2\x82\xAC"},
        {server.url("/ok").substr(7), "hello \xE2\x82\xAC"}, // no scheme
        {server.url("/moved"), "hello \xE2\x82\xAC"},
        {server.url("/missing"), ""},
        {server.url("/closing"), "until the end"},
        {"http://127.0.0.1:1/refused", ""},
    };
    for (const auto &c : cases) {
        // Preset so that a failed fetch must empty the string: a 404 with a body and a refused
        // connection both have to give "", not the old content.
        std::string text = "stale";
        engine().HttpGetText(c.url, text);
        EXPECT_EQ(text, c.expected) << c.url;
    }
    EXPECT_EQ(server.requests().front().header("User-Agent"), "Nyrvo-test 1.0 (Powered by Kelpo)");
}

// ---------------------------------------------------------------------------------------------
// The headless host's commands for these operations

TEST(HostProgramDataOps, ImportExportArchiveAndVariables) {
    // The host is looked for beside the directory of the running test, in "tools" of the same
    // build tree. If the link cannot be read, the path is empty, the file is not found, and the
    // test is skipped.
    std::error_code ec;
    const fs::path host =
        fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "tools/nyrvo-host";
    if (!fs::exists(host))
        GTEST_SKIP() << "build the nyrvo-host target first";
    TempDir dir;
    const std::string data = (dir / "Nyrvo").string();
    // Each command is a process of its own, so whatever a later step finds must have been stored
    // in the data directory. Arguments are put in single quotes and so must not contain one; error
    // output is merged in so that messages can be checked.
    auto run = [&](std::vector<std::string> args, int &status) {
        std::string line = host.string() + " --data " + data;
        for (const std::string &a : args)
            line += " '" + a + "'";
        return testsupport::captureProgram({"/bin/sh", "-c", line + " 2>&1"}, &status);
    };
    const fs::path list = dir.write("in.opml", R"(<opml version="1.1"><body>
  <outline text="Loose" xmlUrl="http://127.0.0.1/loose.xml"/>
  <outline text="Folder"><outline text="Inner" xmlUrl="http://127.0.0.1/inner.xml"/></outline>
</body></opml>)");

    int status = -1;
    std::string out = run({"import-opml", list.string()}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("imported: 2 feeds added, 0 known, 1 folders added"), std::string::npos) << out;

    const std::string exported = (dir / "out.opml").string();
    out = run({"export-opml", exported}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("exported: " + exported), std::string::npos) << out;
    platform::xml::Document doc = platform::xml::Document::parseFile(exported);
    ASSERT_TRUE(doc.wellFormed()) << doc.errorText();
    // The feed in no folder comes before the folder, so the first entry is the loose feed and the
    // second is the folder with its one child.
    const auto body = outlinesOf(doc.root().findChildElement("BODY"));
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[0].attributes.at("xmlUrl"), "http://127.0.0.1/loose.xml");
    EXPECT_EQ(body[1].children.at(0).attributes.at("xmlUrl"), "http://127.0.0.1/inner.xml");

    // The last argument is the value to store for setvar but the default for getvar. A stored "0"
    // against a default of "-1" proves that the value was read, and item 2, never written, gives
    // the default.
    out = run({"setvar", "feed", "autoopenlink", "1", "0"}, status);
    EXPECT_EQ(status, 0) << out;
    out = run({"getvar", "feed", "autoopenlink", "1", "-1"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("feed/autoopenlink/1 = 0"), std::string::npos) << out;
    out = run({"getvar", "feed", "autoopenlink", "2", "-1"}, status);
    EXPECT_NE(out.find("feed/autoopenlink/2 = -1"), std::string::npos) << out;
    out = run({"setvar", "feed", "autoopenlink", "1", "deletevar"}, status);
    EXPECT_EQ(status, 0) << out;
    // The row is gone after the first deletion, so the second one fails. The exit status is 1 and
    // the engine's message is printed.
    out = run({"setvar", "feed", "autoopenlink", "1", "deletevar"}, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Custom variable not found !"), std::string::npos) << out;

    // An argument the command does not accept gives status 2, apart from the 1 of an operation
    // that failed. The same command without it succeeds.
    out = run({"archive", "1", "x"}, status);
    EXPECT_EQ(status, 2) << out;
    out = run({"archive", "1"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("moved to archive feed"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------------------------
// Article XML through the engine

TEST_F(DataOps, ArticleXmlComesFromTheMainConnectionOrRefusesWithoutOne) {
    const int32_t feed = insertFeed(engine(), "Feed & Co", "http://127.0.0.1/x.xml");
    const int32_t article = insertArticle(engine(), feed, "x1", "Hello");
    std::string xml;
    // Title and feed name are wrapped in CDATA, so the ampersand in "Feed & Co" appears as it is
    // and not as an entity.
    engine().BuildArticleXml(article, 0, "", "", xml);
    EXPECT_NE(xml.find("<![CDATA[Hello]]>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<![CDATA[Feed & Co]]>"), std::string::npos) << xml;
    EXPECT_EQ(Tkelpo::UnwrapCData("<![CDATA[x]]>", 1), "x");

    // Without a connection the call has to throw this message; returning with an empty text would
    // reach FAIL and be reported.
    engine().SetConnected(false);
    std::string none;
    try {
        engine().BuildArticleXml(article, 0, "", "", none);
        FAIL() << "no error without a connection";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "No active connection");
    }
}
