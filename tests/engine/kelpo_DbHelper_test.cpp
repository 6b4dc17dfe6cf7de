// The insert helper on real database files: ids, cut texts, dictionary rows committed by others,
// value rows, keywords and categories, custom tags, the abort flag and eight workers at once.
#include "kelpo_DbHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "kelpo_BaseClasses.h"
#include "kelpo_tables.h"
#include "support/test_database.h"
#include "support/test_support.h"

using namespace kelpo;
using testsupport::Rows;

namespace {

// A fresh database with the schema.
struct TestDatabase : testsupport::TestDatabase {
    TestDatabase() : testsupport::TestDatabase("helper.fdb") {}
};

// A caller of the helper: its own transaction (snapshot, wait, as a worker's) and query.
struct Caller {
    TTranWrapper tr;
    TQueryWrapper q;
    // tr is declared before q because q is built on its address; in reverse order, q is destroyed
    // while tr still exists.
    explicit Caller(TDbConnWrapper *conn) : tr(conn), q(&tr) {}
    void begin() { tr.start(); }
    void commit() { tr.commit(); }
};

// n counts repetitions, not bytes: 600 times the two-byte é is 600 characters in 1200 bytes. An n
// of 0 gives an empty text.
std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// One database serves the whole suite, while helper and caller are new for each test. Rows of
// earlier tests therefore remain, and checks have to select by ids made in the test or by texts
// particular to it.
class DbHelperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db = new TestDatabase(); }
    static void TearDownTestSuite() {
        // Runs after the last test's TearDown, so no caller is left on the connection when the
        // database goes.
        delete db;
        db = nullptr;
    }
    void SetUp() override {
        helper = std::make_unique<TkelpoDbHelper>();
        caller = std::make_unique<Caller>(&db->conn);
    }
    void TearDown() override {
        caller.reset();
        helper.reset();
    }

    // Starts and commits the caller's transaction itself, so it is to be called before a test's
    // own begin. Once it returns, the feed is a committed row that other connections and
    // transactions can refer to.
    int32_t NewFeed(const std::string &link = "http://feed.example/rss") {
        caller->begin();
        int32_t id = helper->InsertFeed(&caller->q, "rss", "en", "A feed", link, 0);
        caller->commit();
        return id;
    }
    int32_t NewArticle(int32_t feedId) {
        caller->begin();
        int32_t id = helper->InsertArticle(&caller->q, feedId);
        caller->commit();
        return id;
    }

    static TestDatabase *db;
    std::unique_ptr<TkelpoDbHelper> helper;
    std::unique_ptr<Caller> caller;
};
TestDatabase *DbHelperTest::db = nullptr;

} // namespace

// ---------------------------------------------------------------------------------------------
// The single instance

TEST(GlobalDbHelper, ASecondInstanceIsRefusedAndLeavesTheFirstAlone) {
    // The fixture's helpers are plain objects and do not register here, so the pointer is null
    // until CreateGlobalDbHelper sets it.
    ASSERT_EQ(GlobalDbHelper, nullptr);
    CreateGlobalDbHelper();
    TkelpoDbHelper *first = GlobalDbHelper;
    ASSERT_NE(first, nullptr);
    try {
        CreateGlobalDbHelper();
        FAIL() << "no error";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "DB helper class already exists !");
    }
    EXPECT_EQ(GlobalDbHelper, first);
    // Freeing also resets the pointer; without that, a later create would still be refused.
    FreeGlobalDbHelper();
    EXPECT_EQ(GlobalDbHelper, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(ColumnText, CutsByCharactersWithoutSplittingASequenceAndMendsBadBytes) {
    // max is a number of characters: "a", é and "z" cut to 2 keep three bytes. Both bytes of the
    // overlong form are replaced one by one, which gives two U+FFFD. The literal with the stray
    // byte is written in two parts because a hex escape takes in the hex digits that follow it,
    // and "b" is one.
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"a\xC3\xA9z", 2, "a\xC3\xA9"},               // é counts as one character
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"}, // so does an emoji outside the BMP
        {"a\xFF"
         "b",
         5,
         "a\xEF\xBF\xBD"
         "b"},                                       // a stray byte becomes U+FFFD
        {"ab\xC3", 5, "ab\xEF\xBF\xBD"},             // so does a sequence cut off at the end
        {"\xC0\xAF", 5, "\xEF\xBF\xBD\xEF\xBF\xBD"}, // and an overlong form
    };
    for (const Case &c : cases)
        EXPECT_EQ(TkelpoDbHelper::ColumnText(c.in, c.max), c.out) << c.in;
}

TEST(FoldKeyword, MapsLetterCaseBeyondAscii) {
    EXPECT_EQ(TkelpoDbHelper::FoldKeyword("News"), "news");
    // Lower-casing byte by byte for ASCII would leave C3 84 as it is, and the two spellings of the
    // word would become two dictionary rows.
    EXPECT_EQ(TkelpoDbHelper::FoldKeyword("\xC3\x84PFEL"), "\xC3\xA4pfel");                         // ÄPFEL
    EXPECT_EQ(TkelpoDbHelper::FoldKeyword("\xD0\x9C\xD0\x98\xD0\xA0"), "\xD0\xBC\xD0\xB8\xD1\x80"); // МИР
}

TEST(SplitCategory, SplitsTrimsAndDropsRepeatedPieces) {
    // seps is a set of single characters, not one separator text: ",;" splits at either. Pieces
    // are compared without regard to case and the first spelling is kept, so "a", "b", "A" give
    // "a", "b". Empty pieces are dropped, which is why ",," gives no piece at all.
    struct Case {
        std::string seps, text;
        std::vector<std::string> out;
    } cases[] = {
        {",;", " a , b;A ", {"a", "b"}}, {",;", "a,,;b", {"a", "b"}},
        {"", " a, b;a ", {" a, b;a "}}, // no separators: the whole text, blanks included
        {",", "\tnews\r\n", {"news"}},   {",", ",,", {}},
        {"\xC3\xA9", "a,b", {"a,b"}}, // a separator text without a single-byte character
    };
    for (const Case &c : cases)
        EXPECT_EQ(TkelpoDbHelper::SplitCategory(c.seps, c.text), c.out) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Plain inserts

TEST_F(DbHelperTest, AFeedWithoutLinkIsDueTwoMinutesAfterItsCreation) {
    int32_t withLink = NewFeed("http://due.example/rss");
    int32_t without = NewFeed("");
    // Gives seconds, not minutes: 120 stands for the two minutes. Both times are measured from
    // feedCreated of the same row, so the result does not depend on how long the test takes.
    auto minutes = [&](int32_t id) {
        return db->rows("select datediff(second from feedCreated to next_feedupdate), "
                        "datediff(second from feedCreated to last_feedupdate) from feeds where feed_id=?",
                        {std::to_string(id)});
    };
    EXPECT_EQ(minutes(withLink), (Rows{{"0", "0"}}));
    EXPECT_EQ(minutes(without), (Rows{{"120", "120"}}));
}

TEST_F(DbHelperTest, AFolderNeedsAName) {
    caller->begin();
    try {
        helper->InsertFolder(&caller->q, 0, 0, "");
        FAIL() << "no error";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "Failed to save folder");
    }
    // Goes on in the transaction in which the nameless folder was refused: the refusal must leave
    // it usable. The 3 is stored as the weight.
    int32_t id = helper->InsertFolder(&caller->q, 0, 3, "News");
    caller->commit();
    EXPECT_EQ(db->rows("select foldername, weight from folders where id=?", {std::to_string(id)}),
              (Rows{{"News", "3"}}));
}

// Texts from feeds are cut to their columns, never failing the statement (before, an over-long
// type, language, link or namespace failed the whole insert with a string truncation).
TEST_F(DbHelperTest, FeedTextsAreCutToTheirColumns) {
    caller->begin();
    // Each text is longer than its column: 20 characters for a type of 10, 14 for a language of 5,
    // 601 for a title of 512 and 1509 for a link of 1000. The stray byte stands behind the 600 é,
    // so the cut removes it and the title holds whole é only.
    int32_t feed = helper->InsertFeed(&caller->q, "rss-with-a-long-type", "en-GB-oxendict",
                                      Repeat("\xC3\xA9", 600) + "\xFF", "http://x/" + Repeat("p", 1500), 0);
    // 100 characters for a column of 85 and 310 for one of 255.
    helper->InsertFeedNamespace(&caller->q, feed, Repeat("n", 100), "http://ns/" + Repeat("u", 300));
    int32_t folder = helper->InsertFolder(&caller->q, 0, 0, Repeat("f", 600));
    caller->commit();
    EXPECT_EQ(db->rows("select char_length(type_), char_length(language_), char_length(title), "
                       "substring(title from 1 for 2), char_length(link) from feeds where feed_id=?",
                       {std::to_string(feed)}),
              (Rows{{"10", "5", "512", "\xC3\xA9\xC3\xA9", "1000"}}));
    EXPECT_EQ(db->rows("select char_length(nameSpaceIdf), char_length(nameSpaceVal) from Feed_NameSpaces "
                       "where feed_id=?",
                       {std::to_string(feed)}),
              (Rows{{"85", "255"}}));
    EXPECT_EQ(db->count("select char_length(foldername) from folders where id=?", {std::to_string(folder)}),
              512);
}

// ---------------------------------------------------------------------------------------------
// Ids

// Another insert into the same table between the insert and the read-back of the generator (the
// archive move makes one outside the helper) used to hand out that insert's id. Each table here
// gets a trigger that moves its generator right after every insert.
TEST(InsertIds, EachIdIsThatOfTheRowInsertedEvenWhenTheGeneratorMovesOn) {
    // A database of its own, since the triggers would go on moving the generators under the other
    // tests.
    TestDatabase db;
    // For example, a row that took id 7 leaves its generator at 8. An insert that reads the
    // generator back would then return 8, which is not the id of its row.
    for (const char *table :
         {"Feeds", "Articles", "Folders", "Customfield_definitions", "CustomField_Attributes", "Keywords",
          "Links", "Articles_customfields", "Feeds_customfields"})
        db.exec(std::string("CREATE TRIGGER ") + table + "_bump FOR " + table +
                " ACTIVE AFTER INSERT POSITION 10 AS DECLARE v INTEGER; BEGIN v = GEN_ID(" + table +
                "_id_gen, 1); END");
    TkelpoDbHelper helper;
    Caller c(&db.conn);
    c.begin();
    int32_t feed = helper.InsertFeed(&c.q, "rss", "en", "Moving generators", "http://gen/rss", 0);
    int32_t article = helper.InsertArticle(&c.q, feed);
    int32_t folder = helper.InsertFolder(&c.q, 0, 0, "Generators");
    int32_t def = helper.InsertCustomFieldDefinition(&c.q, "Media:Title");
    int32_t attr = helper.InsertCustomFieldAttribute(&c.q, "Lang");
    int32_t kw = helper.InsertKeyword(&c.q, "Moving", 0, 0);
    c.commit();
    // From here on the caller has no transaction open. Feed, article and definition were committed
    // above, so they can be referred to from whichever transaction the helper works in.
    int32_t link = helper.FindOrInsertLink(&c.q, "http://gen/link");
    int32_t dictKw = helper.AddArticleKeyword(&c.q, article, "generated", 0);
    int32_t value = helper.InsertArticleCustomField(&c.q, article, def, "a value");
    int32_t feedValue = helper.InsertFeedCustomField(&c.q, feed, def, "a feed value");

    // Each id is checked by reading its row and comparing a text that only this row was given.
    // Tag, attribute and keyword are expected in lower case because the helper folds them before
    // storing.
    struct Case {
        const char *sql;
        int32_t id;
        std::string expected;
    } cases[] = {
        {"select title from feeds where feed_id=?", feed, "Moving generators"},
        {"select feed_id from articles where id=?", article, std::to_string(feed)},
        {"select foldername from folders where id=?", folder, "Generators"},
        {"select customfield_tag from Customfield_definitions where customfield_id=?", def, "media:title"},
        {"select attr_name from CustomField_Attributes where id=?", attr, "lang"},
        {"select value_ from keywords where id=?", kw, "moving"},
        {"select value_ from keywords where id=?", dictKw, "generated"},
        {"select link from links where link_id=?", link, "http://gen/link"},
        {"select value_ from articles_customfields where id=?", value, "a value"},
        {"select value_ from feeds_customfields where id=?", feedValue, "a feed value"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(db.rows(k.sql, {std::to_string(k.id)}), (Rows{{k.expected}})) << k.sql;
}

// ---------------------------------------------------------------------------------------------
// Dictionary rows

// Texts longer than their column used to miss the look-up (or fail it) and then fail the insert
// ten times under the lock; cut alike for both, the row is found again.
TEST_F(DbHelperTest, LongDictionaryTextsAreFoundAgain) {
    // The four kinds run through the same steps, each with its own call, an over-long text and a
    // query for the stored length.
    struct Case {
        const char *what;
        std::function<int32_t(const std::string &)> findOrInsert;
        std::string text;
        const char *check; // char_length of the stored row
    } cases[] = {
        {"keyword", [&](const std::string &t) { return helper->FindOrInsertKeyword(&caller->q, t, 0); },
         Repeat("\xC3\xA9", 600), "select char_length(value_) from keywords where id=?"},
        {"link", [&](const std::string &t) { return helper->FindOrInsertLink(&caller->q, t); },
         "http://long/" + Repeat("\xE2\x82\xAC", 1200),
         "select char_length(link) from links where link_id=?"},
        {"definition",
         [&](const std::string &t) { return helper->FindOrInsertCustomFieldDefinition(&caller->q, t); },
         "x:" + Repeat("d", 300),
         "select char_length(customfield_tag) from Customfield_definitions where customfield_id=?"},
        {"attribute",
         [&](const std::string &t) { return helper->FindOrInsertCustomFieldAttribute(&caller->q, t); },
         Repeat("a", 300), "select char_length(attr_name) from CustomField_Attributes where id=?"},
    };
    // Stored lengths in the order of the cases above; a case added there needs its size at the
    // same position here.
    const int sizes[] = {512, 1000, 200, 255};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        int32_t first = c.findOrInsert(c.text);
        // Each text is already longer than its column, 302 characters against 200 for the
        // definition, so the addition lies wholly behind the cut. Cut alike, both texts are the
        // same value and must give the same id.
        int32_t second = c.findOrInsert(c.text + "more beyond the cut");
        EXPECT_GE(first, 1) << c.what;
        EXPECT_EQ(second, first) << c.what;
        EXPECT_EQ(db->count(c.check, {std::to_string(first)}), sizes[i]) << c.what;
    }
    // The public look-ups cut the same way.
    EXPECT_EQ(helper->FindKeyword(&caller->q, Repeat("\xC3\x89", 700)),
              helper->FindOrInsertKeyword(&caller->q, Repeat("\xC3\xA9", 512), 0));
}

// A row committed by another worker after the caller's transaction began was invisible to the
// caller's snapshot: the insert then hit the unique index ten times and gave -1.
TEST_F(DbHelperTest, FindsRowsOtherWorkersCommittedAfterTheCallersTransactionBegan) {
    caller->begin(); // snapshot taken now
    // Each exec commits on its own, after the snapshot above was taken, so the caller's
    // transaction cannot see these four rows.
    db->exec("insert into links(link) values('http://late.example/a')");
    db->exec("insert into keywords(value_,isuserdefined) values('late',0)");
    db->exec("insert into Customfield_definitions(customfield_tag) values('late:tag')");
    db->exec("insert into CustomField_Attributes(attr_name) values('lateattr')");
    // Reads the expected id outside the caller's transaction, where the late rows are visible.
    auto id = [&](const std::string &sql) { return db->count(sql); };
    EXPECT_EQ(helper->FindLink(&caller->q, "http://late.example/a"),
              id("select link_id from links where link='http://late.example/a'"));
    EXPECT_EQ(helper->FindOrInsertLink(&caller->q, "http://late.example/a"),
              id("select link_id from links where link='http://late.example/a'"));
    // Keyword, definition and attribute are asked for in another spelling than the stored one, so
    // both the folding and the view past the snapshot are needed to find them.
    EXPECT_EQ(helper->FindOrInsertKeyword(&caller->q, "Late", 0),
              id("select id from keywords where value_='late'"));
    EXPECT_EQ(helper->FindOrInsertCustomFieldDefinition(&caller->q, "LATE:tag"),
              id("select customfield_id from Customfield_definitions where customfield_tag='late:tag'"));
    EXPECT_EQ(helper->FindOrInsertCustomFieldAttribute(&caller->q, "lateAttr"),
              id("select id from CustomField_Attributes where attr_name='lateattr'"));
    caller->commit();
    // Still one row: the link was found, not inserted a second time.
    EXPECT_EQ(db->count("select count(*) from links where link='http://late.example/a'"), 1);
    // A plain look-up inserts nothing and answers -1 when there is no such row.
    EXPECT_EQ(helper->FindLink(&caller->q, "http://nowhere.example/"), -1);
    EXPECT_EQ(helper->FindCustomFieldDefinition(&caller->q, "never:seen"), -1);
}

// While another transaction holds an uncommitted copy of a dictionary row, the helper used to wait
// on it with Lock held, stalling every other insert. Now the try fails at once, Lock is free for
// others, and a later try finds the row once it is committed.
TEST_F(DbHelperTest, NoOtherInsertWaitsWhileADictionaryRowIsHeldByAnotherTransaction) {
    int32_t feed = NewFeed();
    int32_t article = NewArticle(feed);
    platform::fb::Transaction foreign(&db->conn);
    foreign.start();
    platform::fb::Query fq(&foreign);
    // The returned id is read and the cursor closed, but the transaction stays open, so the row is
    // uncommitted and blocks another insert of the same value.
    fq.sql().setText("insert into keywords(value_,isuserdefined) values('pending',0) returning id");
    fq.execute();
    int32_t pendingId = fq.fieldAsInt(0);
    fq.close();

    // Each thread gets a Caller of its own, so no transaction or query is used by two threads at
    // once.
    Caller worker(&db->conn);
    auto adding = std::async(std::launch::async,
                             [&] { return helper->AddArticleKeyword(&worker.q, article, "Pending", 0); });
    // Gives the worker time to run into the held row, so the article insert below starts while the
    // worker is still trying.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Caller other(&db->conn);
    auto inserting = std::async(std::launch::async, [&] {
        other.begin();
        int32_t id = helper->InsertArticle(&other.q, feed);
        other.commit();
        return id;
    });
    // The foreign transaction is still open at this point, so the insert can only finish if the
    // waiting worker does not keep the lock. The time limit turns a blocked insert into a failure.
    ASSERT_EQ(inserting.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "an insert waited behind the dictionary insert";
    EXPECT_GE(inserting.get(), 1);
    // Only now does the pending row become visible. The worker's next try must find it and return
    // its id instead of adding a row of its own.
    foreign.commit();
    EXPECT_EQ(adding.get(), pendingId);
    EXPECT_EQ(db->count("select count(*) from Article_KeyWords where article_id=? and keyword_id=?",
                        {std::to_string(article), std::to_string(pendingId)}),
              1);
}

// Several links at once: one id per link in order, the same id for a repeated link, rows that
// exist (also committed after the caller's transaction began) found, the new ones inserted once.
TEST_F(DbHelperTest, LinksFoundOrInsertedTogether) {
    // 1220 characters, more than the column's 1000. The single call here and the batch below must
    // cut it alike for the batch to find this row.
    const std::string longLink = "http://long.example/" + std::string(1200, 'x');
    int32_t existing = helper->FindOrInsertLink(&caller->q, longLink);
    // Begun before the next insert, so that link is outside the caller's snapshot and has to be
    // found by other means.
    caller->begin();
    db->exec("insert into links(link) values('http://late.example/b')");
    // Four requests for three different links: one that exists, one committed late, and a new one
    // asked for twice. The results follow the order of the requests, so positions 0 and 3 carry
    // the same id.
    std::vector<int32_t> ids = helper->FindOrInsertLinks(
        &caller->q, {"http://new.example/1", longLink, "http://late.example/b", "http://new.example/1"});
    caller->commit();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[1], existing);
    EXPECT_EQ(ids[2], db->count("select link_id from links where link='http://late.example/b'"));
    EXPECT_EQ(ids[3], ids[0]);
    EXPECT_EQ(ids[0], db->count("select link_id from links where link='http://new.example/1'"));
    EXPECT_EQ(db->count("select count(*) from links where link starting with 'http://new.example/'"), 1);
    // An empty list gives an empty result.
    EXPECT_TRUE(helper->FindOrInsertLinks(&caller->q, {}).empty());
}

// Articles joined to their links in one go: links found or inserted once, a pair joined once, a
// link another transaction holds uncommitted failing alone.
TEST_F(DbHelperTest, ArticlesJoinedToTheirLinksTogether) {
    int32_t feed = NewFeed();
    int32_t a1 = NewArticle(feed), a2 = NewArticle(feed), a3 = NewArticle(feed);
    int32_t known = helper->FindOrInsertLink(&caller->q, "http://known.example/");
    // This pair exists before the call, so the first request below has nothing to insert and must
    // still be reported as joined.
    db->exec(Format("insert into articles_links(article_id,link_id) values(%d,%d)", a1, known));
    platform::fb::Transaction foreign(&db->conn);
    foreign.start();
    platform::fb::Query fq(&foreign);
    // Uncommitted until the rollback below, so this link can neither be found nor inserted by the
    // helper during the call.
    fq.sql().setText("insert into links(link) values('http://held.example/')");
    fq.execute();

    std::vector<bool> joined = helper->JoinArticleLinks(&caller->q, {{a1, "http://known.example/"},
                                                                     {a2, "http://known.example/"},
                                                                     {a2, "http://new.example/"},
                                                                     {a3, "http://held.example/"},
                                                                     {a3, "http://new.example/"},
                                                                     {a3, "http://new.example/"}});
    foreign.rollback();
    // One answer per pair in the order given. The first pair existed already, the fourth needs the
    // held link and fails, and the sixth repeats the fifth, which counts as joined.
    EXPECT_EQ(joined, (std::vector<bool>{true, true, true, false, true, true}));
    // Six requests leave four rows: the held link has none and the repeated pair has one. Article
    // a3 keeps its join to the new link although its other link failed.
    EXPECT_EQ(db->rows(Format("select al.article_id, l.link from articles_links al join links l on "
                              "l.link_id=al.link_id where al.article_id in (%d,%d,%d) order by 1, 2",
                              a1, a2, a3)),
              (Rows{{std::to_string(a1), "http://known.example/"},
                    {std::to_string(a2), "http://known.example/"},
                    {std::to_string(a2), "http://new.example/"},
                    {std::to_string(a3), "http://new.example/"}}));
    EXPECT_EQ(db->count("select count(*) from links where link in "
                        "('http://known.example/','http://new.example/','http://held.example/')"),
              2);
    EXPECT_TRUE(helper->JoinArticleLinks(&caller->q, {}).empty());
}

// Many pairs go in batches: a pair repeated across batches is joined once, and a held link fails
// alone, whichever batch it falls in, the pairs beside it still joined.
TEST_F(DbHelperTest, ManyArticleLinksJoinedInBatches) {
    int32_t feed = NewFeed();
    std::vector<int32_t> articles;
    for (int i = 0; i < 7; ++i)
        articles.push_back(NewArticle(feed));
    platform::fb::Transaction foreign(&db->conn);
    foreign.start();
    platform::fb::Query fq(&foreign);
    fq.sql().setText("insert into links(link) values('http://held.example/')");
    fq.execute();

    std::vector<std::pair<int32_t, std::string>> pairs;
    // As 7 and 11 share no factor, the 19 combinations of article and link are all different until
    // the next lines change two of them.
    for (int i = 0; i < 19; ++i)
        pairs.emplace_back(articles[static_cast<size_t>(i % 7)],
                           "http://many.example/" + std::to_string(i % 11));
    pairs[15] = pairs[3]; // again, in another batch
    // Of the 19 pairs only number 10 uses link 10, so replacing it takes that link out of the
    // expected set.
    pairs[10].second = "http://held.example/";
    std::vector<bool> expected(pairs.size(), true);
    expected[10] = false;

    // A repeated pair is expected as true at both of its positions; only the pair with the held
    // link is false.
    EXPECT_EQ(helper->JoinArticleLinks(&caller->q, pairs), expected);
    foreign.rollback();
    // The sets remove the repetition: 19 pairs less the held one and the repeated one leave 17
    // joins, over the 10 links numbered 0 to 9.
    std::set<std::pair<int32_t, std::string>> distinct;
    std::set<std::string> links;
    for (size_t i = 0; i < pairs.size(); ++i)
        if (expected[i]) {
            distinct.insert(pairs[i]);
            links.insert(pairs[i].second);
        }
    EXPECT_EQ(db->count("select count(*) from links where link starting with 'http://many.example/'"),
              static_cast<int>(links.size()));
    // The articles were made one after another, so the range from the first id to the last takes
    // in all seven.
    EXPECT_EQ(db->count(Format("select count(*) from articles_links al join links l on l.link_id=al.link_id "
                               "where l.link starting with 'http://many.example/' and al.article_id "
                               "between %d and %d",
                               articles.front(), articles.back())),
              static_cast<int>(distinct.size()));
}

// ---------------------------------------------------------------------------------------------
// Keywords of an article

TEST_F(DbHelperTest, KeywordsDifferingInCaseAreOneRowLinkedOnce) {
    int32_t article = NewArticle(NewFeed());
    // Both spellings fold to "äpfel". The second call finds the keyword and its link in place, so
    // it returns the same id and neither adds a row nor lengthens the cache.
    int32_t a = helper->AddArticleKeyword(&caller->q, article, "\xC3\x84pfel", 0);
    int32_t b = helper->AddArticleKeyword(&caller->q, article, "\xC3\xA4PFEL", 0);
    EXPECT_GE(a, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(db->count("select count(*) from keywords where value_=?", {"\xC3\xA4pfel"}), 1);
    EXPECT_EQ(
        db->count("select count(*) from Article_KeyWords where article_id=?", {std::to_string(article)}), 1);
    EXPECT_EQ(db->rows("select keywordCache from articles where id=?", {std::to_string(article)}),
              (Rows{{"\xC3\xA4pfel"}}));
}

TEST_F(DbHelperTest, CategoryTextsBecomeDistinctKeywords) {
    // The cache joins the distinct folded pieces with a comma and a blank. In the second case
    // there are no separators, so " cat3, cat4 " is a single keyword that keeps its outer blanks,
    // though it looks like a list of two.
    struct Case {
        std::string seps, text;
        std::string cache;
    } cases[] = {
        {",;", "Cat1 , cat2;CAT1", "cat1, cat2"},
        {"", " cat3, cat4 ", " cat3, cat4 "},
    };
    for (const Case &c : cases) {
        // A new article for each case, so that the cache holds the keywords of this case only.
        int32_t article = NewArticle(NewFeed());
        EXPECT_TRUE(helper->StoreCategoryKeywords(&caller->q, article, c.seps, c.text));
        EXPECT_EQ(db->rows("select keywordCache from articles where id=?", {std::to_string(article)}),
                  (Rows{{c.cache}}))
            << c.text;
    }
}

// Inside the caller's transaction the keyword links and value rows land with the caller's commit,
// or not at all.
TEST_F(DbHelperTest, RowsInTheCallersTransactionLandWholeOrNotAtAll) {
    int32_t feed = NewFeed();
    // Made before the loop, outside the caller's transaction, so that the rollback of the first
    // round does not remove it.
    int32_t def = helper->FindOrInsertCustomFieldDefinition(&caller->q, "dc:subject");
    // The rollback comes first: anything it left behind would show in its own counts, taken before
    // the committing round starts.
    for (bool commit : {false, true}) {
        caller->begin();
        int32_t article = helper->InsertArticle(&caller->q, feed);
        helper->AddArticleKeyword(&caller->q, article, "batch", 0);
        EXPECT_GE(helper->InsertArticleCustomField(&caller->q, article, def, "v"), 1);
        // The same value for the same article and definition is not stored twice; the call answers
        // -1 and leaves the transaction usable for the commit.
        EXPECT_EQ(helper->InsertArticleCustomField(&caller->q, article, def, "v"), -1);
        commit ? caller->commit() : caller->tr.rollback();
        std::vector<std::string> p{std::to_string(article)};
        // Article, keyword link and value row share one fate, so a single expected number fits the
        // three counts.
        int expected = commit ? 1 : 0;
        EXPECT_EQ(db->count("select count(*) from articles where id=?", p), expected);
        EXPECT_EQ(db->count("select count(*) from Article_KeyWords where article_id=?", p), expected);
        EXPECT_EQ(db->count("select count(*) from articles_customfields where article_id=?", p), expected);
    }
    // The keyword was asked for in both rounds, and one row serves them.
    EXPECT_EQ(db->count("select count(*) from keywords where value_='batch'"), 1);
}

// ---------------------------------------------------------------------------------------------
// Custom tags

TEST_F(DbHelperTest, FeedCustomTagsAreStoredOnceWithTheirAttributes) {
    int32_t feed = NewFeed();
    TNewCustomTagsClass nodes;
    // 1208 characters for a column of 1000. On the repeated call the text must be cut before it is
    // compared with the stored value, or it would look new.
    TNewCustomTagBaseProperty *n = nodes.Add("Media:Credit", "Someone " + Repeat("z", 1200));
    n->Attributes->Add("Role", "author");
    n->Attributes->Add("Scheme", Repeat("s", 1500));
    helper->StoreFeedCustomTags(&caller->q, feed, &nodes, true); // skipped
    EXPECT_EQ(db->count("select count(*) from feeds_customfields where feed_id=?", {std::to_string(feed)}),
              0);
    helper->StoreFeedCustomTags(&caller->q, feed, &nodes, false);
    helper->StoreFeedCustomTags(&caller->q, feed, &nodes, false); // the same value: not again
    // One value with two attributes gives two joined rows; a value stored twice would give more.
    // The lengths show both over-long texts cut to 1000 and "author" whole with 6.
    EXPECT_EQ(
        db->rows(
            "select d.customfield_tag, char_length(v.value_), c.attr_name, char_length(a.attr_value) "
            "from feeds_customfields v join customfield_definitions d on d.customfield_id=v.customfield_id "
            "join feeds_customfields_attr a on a.feed_customfield_id=v.id "
            "join customfield_attributes c on c.id=a.attrb_id where v.feed_id=? order by c.attr_name",
            {std::to_string(feed)}),
        (Rows{{"media:credit", "1000", "role", "6"}, {"media:credit", "1000", "scheme", "1000"}}));
}

TEST_F(DbHelperTest, ArticleCustomTagsStoreFlaggedNodesAndCategoriesInAnyCase) {
    int32_t feed = NewFeed();
    int32_t article = NewArticle(feed);
    TNewCustomTagsClass nodes;
    TNewCustomTagBaseProperty *kept = nodes.Add("itunes:duration", "12:00");
    kept->Attributes->Add("unit", "min");
    // Its Store flag is not set below, so the node is passed along but leaves no row.
    TNewCustomTagBaseProperty *skipped = nodes.Add("itunes:explicit", "no");
    // The name is recognised as a category whatever its letter case. Its text goes to the
    // article's keywords and does not appear among the custom field rows.
    TNewCustomTagBaseProperty *cat = nodes.Add("CmdInsCategory:", "Tech, Radio");
    // OwnerId is what ties a node to its article; a list may hold nodes of several articles.
    for (TNewCustomTagBaseProperty *p : {kept, skipped, cat})
        p->OwnerId = article;
    kept->Store = cat->Store = true;
    helper->StoreArticleCustomTags(&caller->q, {&nodes}, ",");
    std::vector<std::string> p{std::to_string(article)};
    EXPECT_EQ(
        db->rows("select d.customfield_tag, v.value_ from articles_customfields v "
                 "join customfield_definitions d on d.customfield_id=v.customfield_id where v.article_id=?",
                 p),
        (Rows{{"itunes:duration", "12:00"}}));
    EXPECT_EQ(db->count("select count(*) from articles_customfields_attr a join articles_customfields v "
                        "on v.id=a.articles_customfield_id where v.article_id=?",
                        p),
              1);
    EXPECT_EQ(db->rows("select keywordCache from articles where id=?", p), (Rows{{"tech, radio"}}));
}

// A document's categories go in together: keywords shared by its articles are one row each, every
// article's cache lists its own in their order, and a category element repeated within an article
// links once. A link another transaction holds uncommitted fails alone; the others are stored.
TEST_F(DbHelperTest, ADocumentsCategoriesAreStoredTogetherAndABadLinkCostsOnlyItself) {
    int32_t feed = NewFeed();
    const int32_t first = NewArticle(feed), second = NewArticle(feed), third = NewArticle(feed);
    // The keyword itself is stored before the foreign transaction starts. What is held below is
    // only its link to the third article, so finding the keyword works and linking it does not.
    int32_t held = helper->FindOrInsertKeyword(&caller->q, "held", 0);
    ASSERT_GE(held, 1);
    platform::fb::Transaction foreign(&db->conn);
    foreign.start();
    platform::fb::Query fq(&foreign);
    fq.sql().setText("insert into Article_KeyWords(article_id,keyword_id) values(?,?)");
    fq.setParamInt(0, third);
    fq.setParamInt(1, held);
    fq.execute();

    TNewCustomTagsClass one, two;
    // Adds one category element for an article, flagged for storing.
    const auto category = [](TNewCustomTagsClass &nodes, int32_t article, const std::string &text) {
        TNewCustomTagBaseProperty *n = nodes.Add("cmdinscategory:", text);
        n->OwnerId = article;
        n->Store = true;
    };
    // The first article names "alpha" twice, in two elements, and "shared" comes up again in the
    // other list with the second article. Repetition within an article must not link twice, and
    // repetition between articles must not make a second keyword row.
    category(one, first, "Shared, Alpha");
    category(one, first, "alpha");
    category(two, second, "Beta,SHARED");
    category(two, third, "held");
    helper->StoreArticleCustomTags(&caller->q, {&one, &two}, ",");
    // The held link disappears with the rollback, so the third article ends with neither a link
    // nor a cache entry.
    foreign.rollback();

    const auto cache = [&](int32_t article) {
        return db->rows("select keywordCache from articles where id=?", {std::to_string(article)});
    };
    // The cache keeps the order in which the article named its categories, so the second article
    // has "beta" before "shared".
    EXPECT_EQ(cache(first), (Rows{{"shared, alpha"}}));
    EXPECT_EQ(cache(second), (Rows{{"beta, shared"}}));
    EXPECT_EQ(cache(third), (Rows{{""}}));
    EXPECT_EQ(db->count("select count(*) from keywords where value_ in ('shared','alpha','beta')"), 3);
    EXPECT_EQ(db->count("select count(*) from Article_KeyWords where article_id=?", {std::to_string(first)}),
              2);
    EXPECT_EQ(db->count("select count(*) from Article_KeyWords where article_id=?", {std::to_string(third)}),
              0);
}

// ---------------------------------------------------------------------------------------------
// The abort flag

TEST_F(DbHelperTest, AnAbortedHelperRefusesWork) {
    // Made before the flag is set, because NewFeed works through the same helper.
    int32_t feed = NewFeed();
    helper->Aborted = true;
    caller->begin();
    EXPECT_THROW(helper->InsertArticle(&caller->q, feed), EAbort);
    // The refused insert leaves the caller's transaction open, and it can still be ended in the
    // normal way.
    caller->commit();
    EXPECT_THROW(helper->FindOrInsertLink(&caller->q, "http://aborted/"), EAbort);
    EXPECT_THROW(helper->AddArticleKeyword(&caller->q, 1, "aborted", 0), EAbort);
    // Unlike the calls above, this one reports the abort by returning false instead of throwing.
    EXPECT_FALSE(helper->StoreCategoryKeywords(&caller->q, 1, ",", "aborted"));
    EXPECT_EQ(db->count("select count(*) from links where link='http://aborted/'"), 0);
}

TEST_F(DbHelperTest, AnAbortDuringTheRetriesEndsTheLinkWithMinusOne) {
    for (bool batch : {false, true}) {
        // The second round uses the same helper, and a flag left set would refuse the work before
        // any retry.
        helper->Aborted = false;
        platform::fb::Transaction foreign(&db->conn);
        foreign.start();
        platform::fb::Query fq(&foreign);
        fq.sql().setText("insert into links(link) values('http://held.example/')");
        fq.execute();
        // The first round asks for the held link alone, the second for a free link together with
        // it, so the single and the batch call go through the same abort.
        auto finding = std::async(std::launch::async, [&] {
            if (!batch)
                return std::vector<int32_t>{helper->FindOrInsertLink(&caller->q, "http://held.example/")};
            return helper->FindOrInsertLinks(&caller->q, {"http://free.example/", "http://held.example/"});
        });
        // Lets the call get into its retries. An abort set before the call would raise EAbort
        // instead of giving -1.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        helper->Aborted = true;
        // Fetched before the foreign rollback, so the link stays held until the call has ended and
        // cannot be inserted by a late try.
        std::vector<int32_t> ids = finding.get();
        EXPECT_EQ(ids.back(), -1) << batch;
        foreign.rollback();
        EXPECT_EQ(db->count("select count(*) from links where link='http://held.example/'"), 0);
        if (batch) { // the free link of the same try was rolled back with the held one
            EXPECT_EQ(ids.front(), -1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Eight workers at once

TEST(DbHelperConcurrency, EightWorkersEndWithOneRowPerDictionaryValueAndCorrectIds) {
    // A database of its own, because the checks at the end count whole tables. The eight threads
    // share the one helper, but each opens its own connection.
    TestDatabase db;
    TkelpoDbHelper helper;
    constexpr int kThreads = 8, kRounds = 25, kShared = 6;
    std::vector<int32_t> feeds, shared;
    {
        Caller c(&db.conn);
        c.begin();
        for (int t = 0; t < kThreads; ++t)
            feeds.push_back(helper.InsertFeed(&c.q, "rss", "en", "Worker " + std::to_string(t),
                                              "http://w" + std::to_string(t) + "/", 0));
        // The shared articles all belong to the first feed. The workers store tags and categories
        // on them at the same time.
        for (int i = 0; i < kShared; ++i)
            shared.push_back(helper.InsertArticle(&c.q, feeds[0]));
        c.commit();
    }
    // These functions map any number to a few values, so the workers keep asking for the same
    // ones: 7 links, 5 keywords, 3 tags and 4 attributes. The keyword's case depends on odd or
    // even: 1 gives "Topic1" and 6 gives "topic1", which must end as one row.
    auto link = [](int i) { return "http://shared.example/" + std::to_string(i % 7); };
    auto keyword = [](int i) { return std::string(i % 2 ? "Topic" : "topic") + std::to_string(i % 5); };
    auto tag = [](int i) { return "ns:Tag" + std::to_string(i % 3); };
    auto attr = [](int i) { return "Attr" + std::to_string(i % 4); };

    // What one worker was given, each id beside the text it asked for in the stored spelling, so
    // the ids can be checked once the threads are done.
    struct Seen {
        std::vector<std::pair<int32_t, int32_t>> articles; // (article id, feed id)
        std::vector<std::pair<int32_t, std::string>> links, keywords, tags, attrs;
        std::string error;
    };
    // Sized before the threads start and not resized afterwards. Each thread writes only to its
    // own element, so no lock is needed.
    std::vector<Seen> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable goes on changing while the threads run.
        threads.emplace_back([&, t] {
            // An exception leaving a thread function would end the whole process, so its text is
            // kept and checked after the join.
            try {
                TDbConnWrapper conn;
                conn.setFileName(db.conn.fileName());
                conn.setAsyncWrites(true);
                conn.open();
                {
                    // In an inner block, so that transaction and query are gone before conn is
                    // closed.
                    Caller c(&conn);
                    Seen &s = seen[static_cast<size_t>(t)];
                    for (int r = 0; r < kRounds; ++r) {
                        // Shifts the values by one per worker: worker 0 in round 3 and worker 3 in
                        // round 0 both have i = 3 and use the same link, keyword, tag and
                        // attribute.
                        int i = t + r;
                        c.begin();
                        int32_t article = helper.InsertArticle(&c.q, feeds[static_cast<size_t>(t)]);
                        s.articles.emplace_back(article, feeds[static_cast<size_t>(t)]);
                        for (int k = 0; k < 2; ++k) {
                            // Called while the article just inserted is still uncommitted in the
                            // same transaction, with other workers adding the same links at that
                            // moment.
                            int32_t l = helper.FindOrInsertLink(&c.q, link(i + k));
                            s.links.emplace_back(l, link(i + k));
                            s.keywords.emplace_back(
                                helper.AddArticleKeyword(&c.q, article, keyword(i + k), 0),
                                TkelpoDbHelper::FoldKeyword(keyword(i + k)));
                        }
                        // A batch with a repeated link, overlapping the other workers' links.
                        std::vector<std::string> batch{link(i + 2), link(i + 5), link(i + 2)};
                        std::vector<int32_t> ids = helper.FindOrInsertLinks(&c.q, batch);
                        // at throws if there are fewer ids than links, and the catch below turns
                        // that into a reported error.
                        for (size_t b = 0; b < batch.size(); ++b)
                            s.links.emplace_back(ids.at(b), batch[b]);
                        // The tags below are stored outside this transaction, so the article has
                        // to be committed before they can refer to it.
                        c.commit();
                        // Tags of the new article and of a shared one, in the helper's transactions.
                        TNewCustomTagsClass nodes;
                        // In a given round the workers aim at the same shared article: rounds 0
                        // and 6 use the first one. The value depends only on the round and the tag
                        // on i, so different workers offer the same article the same tag and
                        // value.
                        for (int32_t owner : {article, shared[static_cast<size_t>(r % kShared)]}) {
                            TNewCustomTagBaseProperty *n =
                                nodes.Add(tag(i), "value " + std::to_string(r % 3));
                            n->OwnerId = owner;
                            n->Store = true;
                            n->Attributes->Add(attr(i), "x");
                            // keyword(i) was already linked to the new article above, so this
                            // category partly repeats an existing link, while keyword(i + 3) is
                            // new to it.
                            TNewCustomTagBaseProperty *cat =
                                nodes.Add("cmdinscategory:", keyword(i) + "," + keyword(i + 3));
                            cat->OwnerId = owner;
                            cat->Store = true;
                        }
                        helper.StoreArticleCustomTags(&c.q, {&nodes}, ",");
                        // Looked up after storing, so the tag exists by now, either from this
                        // worker or from another. The expected text is in lower case, as the
                        // helper stores it.
                        s.tags.emplace_back(helper.FindCustomFieldDefinition(&c.q, tag(i)),
                                            "ns:tag" + std::to_string(i % 3));
                        s.attrs.emplace_back(helper.FindCustomFieldAttribute(&c.q, attr(i)),
                                             "attr" + std::to_string(i % 4));
                    }
                }
                conn.close();
            } catch (const std::exception &e) {
                seen[static_cast<size_t>(t)].error = e.what();
            }
        });
    }
    // The results are read without a lock below, which is valid only after all threads have ended.
    for (auto &th : threads)
        th.join();
    for (const Seen &s : seen)
        ASSERT_EQ(s.error, "");

    // One row per distinct value.
    EXPECT_EQ(db.count("select count(*) from links"), 7);
    EXPECT_EQ(db.count("select count(*) from keywords"), 5);
    EXPECT_EQ(db.count("select count(*) from Customfield_definitions"), 3);
    EXPECT_EQ(db.count("select count(*) from CustomField_Attributes"), 4);
    // The inner query lists the pairs that occur more than once; there must be none.
    EXPECT_EQ(db.count("select count(*) from (select article_id, keyword_id from Article_KeyWords "
                       "group by 1, 2 having count(*) > 1)"),
              0);
    EXPECT_EQ(
        db.count("select count(*) from (select article_id, customfield_id, value_ from articles_customfields "
                 "group by 1, 2, 3 having count(*) > 1)"),
        0);
    // Each shared article holds each value it was given exactly once, with one attribute row each.
    EXPECT_EQ(db.count("select count(*) from articles_customfields_attr a join articles_customfields v "
                       "on v.id=a.articles_customfield_id"),
              db.count("select count(*) from articles_customfields"));
    // Every id handed out is that of the row with the value asked for.
    for (const Seen &s : seen) {
        // The feed is unique to the worker, so an id mixed up between two threads would show
        // another feed here.
        for (auto [id, feed] : s.articles)
            EXPECT_EQ(db.count("select feed_id from articles where id=?", {std::to_string(id)}), feed);
        // Includes the ids from the batches, where the repeated link was recorded at both of its
        // positions.
        for (auto &[id, text] : s.links)
            EXPECT_EQ(db.rows("select link from links where link_id=?", {std::to_string(id)}),
                      (Rows{{text}}));
        for (auto &[id, text] : s.keywords)
            EXPECT_EQ(db.rows("select value_ from keywords where id=?", {std::to_string(id)}),
                      (Rows{{text}}));
        for (auto &[id, text] : s.tags)
            EXPECT_EQ(db.rows("select customfield_tag from Customfield_definitions where customfield_id=?",
                              {std::to_string(id)}),
                      (Rows{{text}}));
        for (auto &[id, text] : s.attrs)
            EXPECT_EQ(
                db.rows("select attr_name from CustomField_Attributes where id=?", {std::to_string(id)}),
                (Rows{{text}}));
    }
    // Every article has its two keywords and its category keywords.
    EXPECT_EQ(db.count("select count(*) from articles a where a.feed_id<>? and "
                       "(select count(*) from Article_KeyWords k where k.article_id=a.id) < 2",
                       {std::to_string(feeds[0])}),
              0);
}
