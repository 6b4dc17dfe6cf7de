// Row objects and collections of the store on real database files: feeds, articles, skip masks,
// state updates, purge and feed deletion, keywords, links, web pages, enclosures and custom fields.
#include "kelpo_BaseClasses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelpo_DbHelper.h"
#include "kelpo_Utilities.h"
#include "support/test_database.h"
#include "support/test_support.h"

using namespace kelpo;

namespace {

// A bound value of a test statement.
struct P {
    // The kind decides which of i, s or d bind reads. The fields that don't belong to the kind
    // keep their zero or empty value and are ignored, so a Null needs no value at all.
    enum Kind { Int, Str, Dt, Null } kind;
    int64_t i = 0;
    std::string s;
    double d = 0;
};
// I, S and D build a bound value of one kind each, which keeps parameter lists short: {I(5),
// S("x")} fills the first question mark with an integer and the second with a text. D takes a date
// as a day number with the time of day as its fraction, so 45000.5 is noon of day 45000.
P I(int64_t v) {
    return P{P::Int, v, {}, 0};
}
P S(std::string v) {
    return P{P::Str, 0, std::move(v), 0};
}
P D(double v) {
    return P{P::Dt, 0, {}, v};
}

// The count n is in pieces, not bytes. Repeat("é", 600) gives 600 characters but 1200 bytes of
// UTF-8, and the column cutting tests rely on that difference. An n of zero or less gives an empty
// text.
std::string Repeat(const std::string &piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

// Every test works on its own copy of the template database.
class BaseClassesTest : public ::testing::Test {
protected:
    // The order matters: the file has to exist before the connection can open it, and the global
    // helper is created once the database is open. PurgeTest calls TearDown and SetUp again in the
    // middle of a test, so this must also work on the same fixture object a second time.
    void SetUp() override {
        const auto file = dir_ / "test.fdb";
        testsupport::CopyTemplateDatabase(file);
        db.setFileName(file.string());
        db.open();
        CreateGlobalDbHelper();
    }
    // Undoes SetUp in reverse order: the helper goes while the connection is still open, then the
    // connection closes. Only after that can a test delete the database file and start again.
    void TearDown() override {
        FreeGlobalDbHelper();
        db.close();
    }

    // Statements in one committed transaction; the first column of a RETURNING row comes back.
    int64_t exec(const std::string &sql, const std::vector<P> &params = {}) {
        // Each call has a transaction of its own and commits it before returning. The row objects
        // under test read through other transactions, so rows prepared here must be committed
        // before a load can be expected to see them. DDL such as CREATE TRIGGER goes through here
        // as well.
        platform::fb::Transaction tr(&db);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.prepare();
        bind(q, params);
        q.execute();
        int64_t out = 0;
        // A statement without output columns, such as a plain update, leaves the result at 0. With
        // a RETURNING clause the value has to be fetched here, before the query is closed and the
        // transaction committed.
        if (q.fieldCount() > 0 && !q.eof())
            out = q.fieldAsInt64(0);
        q.close();
        tr.commit();
        return out;
    }
    // Parameters are positional and numbered from zero, in the order of the question marks in the
    // statement. The statement must be prepared first, and the list should hold one entry for each
    // question mark, as nothing here compares the two counts.
    void bind(platform::fb::Query &q, const std::vector<P> &params) {
        for (size_t i = 0; i < params.size(); ++i) {
            const int n = static_cast<int>(i);
            switch (params[i].kind) {
            case P::Int:
                q.setParamInt64(n, params[i].i);
                break;
            case P::Str:
                q.setParamString(n, params[i].s);
                break;
            case P::Dt:
                q.setParamDateTime(n, params[i].d);
                break;
            case P::Null:
                q.setParamNull(n);
                break;
            }
        }
    }
    // Every row as texts (NULL as "<null>").
    std::vector<std::vector<std::string>> rows(const std::string &sql, const std::vector<P> &params = {}) {
        // Reading as text lets a test compare whole tables with one ==, whatever the column types.
        // The purge and setter tests take such a snapshot before a call and compare it with a
        // second one afterwards, which also shows changes in columns they never name.
        platform::fb::Transaction tr(&db);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.prepare();
        bind(q, params);
        q.execute();
        std::vector<std::vector<std::string>> out;
        while (!q.eof()) {
            std::vector<std::string> row;
            for (int c = 0; c < q.fieldCount(); ++c)
                row.push_back(q.fieldIsNull(c) ? "<null>" : q.fieldAsBlob(c));
            out.push_back(row);
            q.next();
        }
        tr.commit();
        return out;
    }
    std::string one(const std::string &sql, const std::vector<P> &params = {}) {
        auto r = rows(sql, params);
        return r.empty() ? "<none>" : r[0][0];
    }
    int64_t count(const std::string &sql) { return std::stoll(one(sql)); }
    // Gives -1 both for a missing row and for NULL, which is why a test can expect -1 for a stamp
    // that was never set. The statement takes no parameters, so callers join the id into its text.
    double dateOf(const std::string &sql) {
        platform::fb::Transaction tr(&db);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        double v = q.eof() || q.fieldIsNull(0) ? -1 : q.fieldAsDateTime(0);
        tr.commit();
        return v;
    }

    // Returns the new feed_id. The type is RSS unless given: "opml" makes a feed that loads leave
    // out by default. A link that starts with DELMARKED: makes one that counts as deleted.
    int32_t addFeed(const std::string &title, const std::string &link, const std::string &type = "RSS") {
        return static_cast<int32_t>(
            exec("insert into feeds(title,link,type_) values(?,?,?) returning feed_id",
                 {S(title), S(link), S(type)}));
    }
    int32_t addArticle(int32_t feedId, const std::string &title, const std::string &body = "body",
                       int deleted = 0) {
        return static_cast<int32_t>(exec(
            "insert into articles(feed_id,guid,title,body,link,deleted) values(?,?,?,?,?,?) returning id",
            {I(feedId), S("guid-" + title), S(title), S(body), S("http://site/" + title), I(deleted)}));
    }
    int32_t addLink(const std::string &link) {
        return static_cast<int32_t>(exec("insert into links(link) values(?) returning link_id", {S(link)}));
    }
    void linkArticle(int32_t articleId, int32_t linkId) {
        exec("insert into articles_links(article_id,link_id) values(?,?)", {I(articleId), I(linkId)});
    }
    // Size, media type and file location are fixed (1234, audio/mpeg, /tmp/file.mp3), and the
    // enclosure load test checks for these very values. In these tests a status of 2 is a finished
    // download. downloadStart is a day number and decides the order of the download list.
    int32_t addEnclosure(int32_t articleId, const std::string &url, int status,
                         double downloadStart = 45000) {
        return static_cast<int32_t>(
            exec("insert into enclosures(article_id,url_,size_,type_,filelocation,"
                 "download_status,downloadStart) values(?,?,?,?,?,?,?) returning enclosure_id",
                 {I(articleId), S(url), I(1234), S("audio/mpeg"), S("/tmp/file.mp3"), I(status),
                  D(downloadStart)}));
    }
    // Inserts the text as given, without the trimming and lower-casing that AddKeyword applies.
    // The sorting test needs this to store "alpha" and "Alpha" as two rows.
    int32_t addKeyword(const std::string &value, int userDefined) {
        return static_cast<int32_t>(
            exec("insert into keywords(value_,isuserdefined) values(?,?) returning id",
                 {S(value), I(userDefined)}));
    }
    void tagArticle(int32_t articleId, int32_t keywordId) {
        exec("insert into article_keywords(article_id,keyword_id) values(?,?)", {I(articleId), I(keywordId)});
    }
    int32_t addWebPage(int32_t articleId, int32_t linkId, const std::string &content) {
        return static_cast<int32_t>(
            exec("insert into webpages(article_id,link_id,content) values(?,?,?) returning id",
                 {I(articleId), I(linkId), S(content)}));
    }
    // A custom field value with one attribute on a feed or an article.
    void addCustomField(bool feed, int32_t ownerId, const std::string &tag, const std::string &value,
                        const std::string &attr, const std::string &attrValue) {
        // Tag and attribute names are stored once and shared by their owners. The matching clause
        // returns the id of the existing row for a known name, so a second call with
        // "media:rating" reuses the first definition instead of adding another.
        int64_t def = exec("update or insert into customfield_definitions(customfield_tag) values(?) "
                           "matching(customfield_tag) returning customfield_id",
                           {S(tag)});
        int64_t attrId =
            exec("update or insert into customfield_attributes(attr_name) values(?) matching(attr_name) "
                 "returning id",
                 {S(attr)});
        // Feeds and articles keep their values in separate tables of the same shape. The value row
        // goes in first, because the attribute row refers to its new id.
        if (feed) {
            int64_t v = exec(
                "insert into feeds_customfields(feed_id,customfield_id,value_) values(?,?,?) returning id",
                {I(ownerId), I(def), S(value)});
            exec("insert into feeds_customfields_attr(feed_customfield_id,attrb_id,attr_value) values(?,?,?)",
                 {I(v), I(attrId), S(attrValue)});
        } else {
            int64_t v = exec("insert into articles_customfields(article_id,customfield_id,value_) "
                             "values(?,?,?) returning id",
                             {I(ownerId), I(def), S(value)});
            exec("insert into articles_customfields_attr(articles_customfield_id,attrb_id,attr_value) "
                 "values(?,?,?)",
                 {I(v), I(attrId), S(attrValue)});
        }
    }

    // The caller's own query and transaction, as the engine hands them to the purge.
    struct CallerSession {
        // The order of the two members counts: q is built on the address of tr, and members are
        // constructed in the order they are declared and destroyed in reverse, so the query never
        // outlives its transaction.
        TTranWrapper tr;
        TQueryWrapper q;
        // Starts the transaction but never ends it. The test itself has to call commit or
        // rollback, just as the caller of a purge does, and that is how both outcomes can be
        // tested.
        explicit CallerSession(TDbConnWrapper *db) : tr(db), q(&tr) { tr.start(); }
    };

    // The directory is declared before the connection, so it is destroyed after it. The database
    // file's folder therefore outlasts the connection object.
    testsupport::TempDir dir_;
    TDbConnWrapper db;
};

// One recorded OnChange call. Tests collect these in a vector to check how often the event came,
// from which object, with which Tag and with which change code.
struct Change {
    TBaseProperty *sender;
    int32_t tag;
    int32_t code;
};

// Runs the body with TZ set to a zone far from UTC, so local time and UTC differ.
class ScopedZone {
public:
    // The member env_ is set up before the constructor body runs, so tzset() reads the new value
    // of TZ. Without that call the C library could go on using the zone it had already read.
    explicit ScopedZone(const char *zone) : env_("TZ", std::string(zone)) { tzset(); }
    ~ScopedZone() { tzset(); }

private:
    testsupport::ScopedEnv env_;
};

// Dates are day numbers, so a difference times 1440 is in minutes. Two stamps 0.001 days apart
// differ by 1.44 minutes: near with a tolerance of 2, not near with a tolerance of 1.
bool Near(double a, double b, double minutes) {
    return std::fabs(a - b) * 1440.0 <= minutes;
}

// Keeps the order of the list, so comparing the result with an expected vector checks both the
// selection and the sorting of a load.
std::vector<int32_t> FeedIds(const TFeeds &feeds) {
    std::vector<int32_t> out;
    for (int i = 0; i < feeds.Count(); ++i)
        out.push_back(feeds.GetItem(i)->Id);
    return out;
}

std::vector<int32_t> ArticleIds(const TArticles &articles) {
    std::vector<int32_t> out;
    for (int i = 0; i < articles.Count(); ++i)
        out.push_back(articles.GetItem(i)->Id);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Feeds

TEST_F(BaseClassesTest, FeedLoadReadsEveryListedField) {
    // The values differ from one another and from the defaults, so a column read from the wrong
    // position shows up as a wrong value. The password is stored in its encoded form, because the
    // load test expects GetPassword to give back the clear text.
    const int32_t a = static_cast<int32_t>(exec(
        "insert into feeds(title,link,homepage,favicon,image,feedmodified,etag,feedMD5,page_lastmodified,"
        "httpGetTime,update_interval,username_,password_,last_feedupdate,next_feedupdate,archivesize,"
        "feedrating,"
        "keywordSeparator,lastHTTPCode,skipFeed,rtlEnabled,type_,parentFeed) "
        "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) returning feed_id",
        {S("Ünïcode feed"),
         S("http://a/feed"),
         S("http://a/"),
         S("http://a/fav.ico"),
         S("http://a/img.png"),
         D(45000.5),
         S("etag-1"),
         S("MD5-X"),
         D(45001.25),
         I(1500),
         I(30),
         S("bob"),
         S(EncodeFeedPassword("secret")),
         D(45002.0),
         D(45003.0),
         I(50),
         I(3),
         S(",;"),
         I(2147483647),
         I(0),
         I(1),
         S("RSS"),
         I(7)}));
    // The second feed leaves its dates NULL and has skipFeed set next to an interval of 15. It
    // covers the values a load puts in place of what is stored.
    const int32_t b = static_cast<int32_t>(exec("insert into feeds(title,link,update_interval,skipFeed) "
                                                "values('B','http://b',15,1) returning feed_id"));

    TFeeds feeds(&db);
    // The id 0 in the list stands for all feeds. The last two arguments are the maximum number of
    // rows and the number of rows to pass over, and 0 sets no limit here.
    feeds.LoadByIds({0}, "feed_id", 0, 0);
    ASSERT_EQ((std::vector<int32_t>{a, b}), FeedIds(feeds));
    const TFeedProperty *f = feeds.GetItem(0);
    EXPECT_EQ("Ünïcode feed", f->Title);
    EXPECT_EQ("http://a/feed", f->Link);
    EXPECT_EQ("http://a/", f->Homepage);
    EXPECT_EQ("http://a/fav.ico", f->Favicon);
    EXPECT_EQ("http://a/img.png", f->Image);
    EXPECT_DOUBLE_EQ(45000.5, f->FeedModified);
    EXPECT_EQ("etag-1", f->ETag);
    EXPECT_EQ("MD5-X", f->FeedMD5);
    EXPECT_DOUBLE_EQ(45001.25, f->PageLastModified);
    // The column holds whole numbers and the row object a fraction: a stored 1500 is read as 1.5.
    EXPECT_DOUBLE_EQ(1.5, f->HttpGetTime);
    EXPECT_EQ(30, f->UpdateInterval);
    EXPECT_EQ("bob", f->UserName);
    EXPECT_EQ("secret", f->GetPassword());
    EXPECT_DOUBLE_EQ(45002.0, f->LastFeedUpdate);
    EXPECT_DOUBLE_EQ(45003.0, f->NextFeedUpdate);
    EXPECT_EQ(50, f->ArchiveSize);
    EXPECT_EQ(3, f->Rating);
    EXPECT_EQ(",;", f->KeywordSeparator);
    // The already-stored marker needs all 32 bits.
    EXPECT_EQ(2147483647, f->LastHTTPCode);
    EXPECT_FALSE(f->SkipFeed);
    EXPECT_EQ(1, f->RtlEnabled);
    EXPECT_FALSE(f->IsOPML);
    EXPECT_EQ(7, f->ParentFeedId);
    // A loaded row has to know its database and its list, and its child lists must carry its id.
    // The later tests call Reload on such child lists without naming the owner again.
    EXPECT_EQ(feeds.Database, f->Database);
    EXPECT_EQ(&feeds, f->Owner);
    EXPECT_EQ(a, f->Articles->OwnerId);
    EXPECT_EQ(a, f->CustomTags->OwnerId);

    const TFeedProperty *g = feeds.GetItem(1);
    // A NULL date becomes -1, not 0, so a missing date can't be mistaken for day zero.
    EXPECT_DOUBLE_EQ(-1.0, g->FeedModified);
    EXPECT_DOUBLE_EQ(-1.0, g->PageLastModified);
    EXPECT_TRUE(g->SkipFeed);
    // skipFeed wins over the stored interval: the row holds 15, but the object reports -2, the
    // same value a caller passes to SetUpdateInterval to skip a feed.
    EXPECT_EQ(-2, g->UpdateInterval);
    EXPECT_TRUE(feeds.Loaded);
}

// The order text has two jobs: it holds the sort columns and may also carry the marker
// [AllowOPML], which has to be removed before the text becomes SQL. The case with the marker in
// lower case shows that removing it ignores case, while including OPML feeds needs the exact
// spelling.
TEST_F(BaseClassesTest, FeedLoadSelectionByListAndOrderText) {
    const int32_t a = addFeed("A", "http://a");
    const int32_t b = addFeed("B", "http://b");
    const int32_t opml = addFeed("O", "http://o", "opml");
    // This is the fourth insert into a fresh database, so the case below can address it as a + 3.
    // Adding another feed before this line would break that sum.
    addFeed("D", "DELMARKED:http://d");
    struct Case {
        const char *name;
        TDynIntArray ids;
        std::string order;
        std::vector<int32_t> expected;
        bool loaded;
    } cases[] = {
        {"all but OPML and marked", {0}, "feed_id", {a, b}, true},
        {"negative id means all", {-4}, "feed_id desc", {b, a}, true},
        {"empty list loads nothing", {}, "feed_id", {}, false},
        {"marker alone includes OPML, no order clause", {0}, "[AllowOPML]", {a, b, opml}, true},
        {"marker in another case is removed but does not include OPML",
         {0},
         "feed_id desc[allowopml]",
         {b, a},
         true},
        {"listed ids only", {b, opml}, "[AllowOPML]feed_id", {b, opml}, true},
        {"a marked feed is never loaded", {a + 3}, "", {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TFeeds feeds(&db);
        feeds.LoadByIds(c.ids, c.order, 0, 0);
        std::vector<int32_t> got = FeedIds(feeds);
        // With the marker alone there is no sort clause, and the database may return the rows in
        // any order. Only this case is sorted here; sorting the others would hide a wrong order.
        if (c.order == "[AllowOPML]")
            std::sort(got.begin(), got.end());
        EXPECT_EQ(c.expected, got);
        // Loaded tells whether a load ran, not whether it found rows. The marked feed gives an
        // empty list with Loaded true, the empty id list leaves it false.
        EXPECT_EQ(c.loaded, feeds.Loaded);
    }
    TFeeds feeds(&db);
    feeds.LoadByIds({0}, "[AllowOPML]feed_id", 0, 0);
    EXPECT_TRUE(feeds.GetItem(2)->IsOPML);
    feeds.Reload("feed_id", 0); // OwnerId 0: every feed
    EXPECT_EQ((std::vector<int32_t>{a, b}), FeedIds(feeds));
    // The return value and the list are separate things for this class: three ids give 3 back, yet
    // no row object is kept.
    TOPMLFeeds opmlFeeds(&db);
    EXPECT_EQ(3, opmlFeeds.LoadByIds({a, b, opml}, "", 0, 0));
    EXPECT_EQ(0, opmlFeeds.Count());
}

// Firebird rejects an IN list of more than 1,500 values; the load must still be one statement so
// that its order and paging hold over the whole list.
TEST_F(BaseClassesTest, LoadsByLongIdListsKeepOrderAndPaging) {
    // Ten real rows of each kind are hidden among thousands of ids that don't exist. The extra
    // feed F only owns the articles; its id is not in the list, so it must not appear in the
    // result.
    std::vector<int32_t> feedIds, articleIds, enclosureIds;
    const int32_t feed = addFeed("F", "http://f");
    for (int i = 0; i < 10; ++i) {
        feedIds.push_back(addFeed("F" + std::to_string(i), "http://f/" + std::to_string(i)));
        articleIds.push_back(addArticle(feed, "t" + std::to_string(i)));
        enclosureIds.push_back(addEnclosure(articleIds.back(), "http://e/" + std::to_string(i), 2));
    }
    // Builds a list of 3210 ids: 3200 fillers from 100000 upwards, which must match no row, and
    // the ten real ones. The real ids go in front to back, so number k ends up at position k *
    // 320, that is 0, 320 and so on up to 2880.
    auto spread = [](const std::vector<int32_t> &real) {
        TDynIntArray ids;
        for (int i = 0; i < 3200; ++i)
            ids.push_back(100000 + i);
        for (size_t k = 0; k < real.size(); ++k)
            ids.insert(ids.begin() + static_cast<long>(k * 320), real[k]); // spread over every chunk
        return ids;
    };

    TFeeds feeds(&db);
    // Three rows after passing over two, in descending order: the feeds run 9, 8, 7, 6, 5, the
    // first two are passed over, and 7, 6, 5 remain. If each part of the list were paged by
    // itself, the result would differ.
    feeds.LoadByIds(spread(feedIds), "feed_id desc", 3, 2);
    EXPECT_EQ((std::vector<int32_t>{feedIds[7], feedIds[6], feedIds[5]}), FeedIds(feeds));

    TArticles articles(&db, -1);
    // At most four rows after passing over one, ascending: article 0 is passed over, 1 to 4 are
    // loaded.
    articles.LoadByIds(spread(articleIds), false, "id", 4, 1);
    EXPECT_EQ((std::vector<int32_t>{articleIds[1], articleIds[2], articleIds[3], articleIds[4]}),
              ArticleIds(articles));

    TEnclosures encs(&db, -1);
    encs.LoadByIds(spread(enclosureIds), "enclosure_id desc", 2, 0);
    ASSERT_EQ(2, encs.Count());
    EXPECT_EQ(enclosureIds[9], encs.GetItem(0)->Id);

    TEnclosuresExt ext(&db);
    // This class takes a complete order by clause with the table name, unlike the lists above,
    // which take only the sort columns. All ten enclosures have status 2, so all of them count as
    // downloaded.
    ext.LoadByIds(spread(enclosureIds), "order by enclosures.enclosure_id", 0, 0);
    EXPECT_EQ(10, ext.Count());
}

// Each setter must do three things in one call: store the value, update the row object and raise
// one event with its own code. The last function of a case looks at the object right after the
// call, because title and link are stored but not taken over by the object.
TEST_F(BaseClassesTest, FeedSettersWriteThroughWithTheirChangeCode) {
    struct Case {
        const char *name;
        std::function<void(TFeedProperty &)> set;
        int32_t code;
        std::string column;
        std::string stored;
        std::function<bool(const TFeedProperty &)> fieldAfter; // the row object right after the call
    } cases[] = {
        {"title", [](TFeedProperty &f) { f.SetTitle("New title"); }, 1002, "title", "New title",
         // the row object keeps the loaded title until the next load
         [](const TFeedProperty &f) { return f.Title == "Old"; }},
        {"link", [](TFeedProperty &f) { f.SetLink("http://new/"); }, 1003, "link", "http://new/",
         [](const TFeedProperty &f) { return f.Link == "http://old"; }},
        {"right to left", [](TFeedProperty &f) { f.SetRtlEnabled(1); }, 1008, "rtlEnabled", "1",
         [](const TFeedProperty &f) { return f.RtlEnabled == 1; }},
        {"user name", [](TFeedProperty &f) { f.SetUserName("bob"); }, 1004, "username_", "bob",
         [](const TFeedProperty &f) { return f.UserName == "bob"; }},
        {"password", [](TFeedProperty &f) { f.SetPassword("pw"); }, 1005, "password_",
         EncodeFeedPassword("pw"), [](const TFeedProperty &f) { return f.GetPassword() == "pw"; }},
        {"empty password", [](TFeedProperty &f) { f.SetPassword(""); }, 1005, "password_", "",
         [](const TFeedProperty &f) { return f.Password.empty(); }},
        {"archive size", [](TFeedProperty &f) { f.SetArchiveSize(77); }, 1000, "archivesize", "77",
         [](const TFeedProperty &f) { return f.ArchiveSize == 77; }},
        {"keyword separator", [](TFeedProperty &f) { f.SetKeywordSeparator(";|"); }, 1007, "keywordSeparator",
         ";|", [](const TFeedProperty &f) { return f.KeywordSeparator == ";|"; }},
        {"update interval", [](TFeedProperty &f) { f.SetUpdateInterval(45); }, 1001, "update_interval", "45",
         [](const TFeedProperty &f) { return f.UpdateInterval == 45 && !f.SkipFeed; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = addFeed("Old", "http://old");
        // A stored password makes the case of the empty password meaningful: the column has to
        // change from 'x' to an empty text, not just stay empty.
        exec("update feeds set password_='x' where feed_id=?", {I(id)});
        TFeeds feeds(&db);
        feeds.LoadByIds({id}, "", 0, 0);
        TFeedProperty *f = feeds.GetItem(0);
        f->Tag = 42;
        std::vector<Change> changes;
        // The handler captures the local vector by reference. Both it and the list live until the
        // end of this round, so the setter can call the handler without risk of a dangling
        // reference.
        f->OnChange = [&](TBaseProperty *s, int32_t tag, int32_t code) { changes.push_back({s, tag, code}); };
        c.set(*f);
        // The size is asserted before the first entry is read. Exactly one event is expected: a
        // second would make listeners do their work twice, and none would leave them with old
        // data.
        ASSERT_EQ(1u, changes.size());
        EXPECT_EQ(f, changes[0].sender);
        EXPECT_EQ(42, changes[0].tag);
        EXPECT_EQ(c.code, changes[0].code);
        EXPECT_EQ(c.stored, one("select " + c.column + " from feeds where feed_id=?", {I(id)}));
        EXPECT_TRUE(c.fieldAfter(*f));
        // The setter has to end its own transaction. One left open would stay on the list's shared
        // transaction and affect its next use.
        EXPECT_FALSE(feeds.Transaction->inTransaction());
    }
}

// A rejected value must leave no trace: no event, no changed field and no changed column. The
// interval cases sit at the edges: 20001 is one above the range, and -1 is refused although -2 is
// accepted as the value for skipping.
TEST_F(BaseClassesTest, FeedSetterRulesRejectAndKeepEverything) {
    struct Case {
        const char *name;
        std::function<void(TFeedProperty &)> set;
        std::string message;
    } cases[] = {
        {"blank title", [](TFeedProperty &f) { f.SetTitle("   "); }, "Can't rename feed (empty title)"},
        {"empty link", [](TFeedProperty &f) { f.SetLink(""); }, "Invalid URL !"},
        {"interval above range", [](TFeedProperty &f) { f.SetUpdateInterval(20001); },
         "Invalid update interval"},
        {"interval -1", [](TFeedProperty &f) { f.SetUpdateInterval(-1); }, "Invalid update interval"},
        {"negative archive size", [](TFeedProperty &f) { f.SetArchiveSize(-1); }, "Invalid size !"},
        {"six separators", [](TFeedProperty &f) { f.SetKeywordSeparator("123456"); },
         "Separator field can have max 5 chars !"},
    };
    const int32_t id = addFeed("Old", "http://old");
    // The snapshot covers every column of every feed, so a setter that writes to another column
    // before it fails is noticed too.
    const auto before = rows("select * from feeds");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TFeeds feeds(&db);
        feeds.LoadByIds({id}, "", 0, 0);
        TFeedProperty *f = feeds.GetItem(0);
        int events = 0;
        f->OnChange = [&](TBaseProperty *, int32_t, int32_t) { ++events; };
        // EXPECT_THROW can't look at the message, hence the try block. Without ADD_FAILURE a
        // setter that accepts the bad value would pass unnoticed.
        try {
            c.set(*f);
            ADD_FAILURE() << "no error";
        } catch (const Exception &e) {
            EXPECT_EQ(c.message, e.what());
        }
        EXPECT_EQ(0, events);
        EXPECT_EQ(0, f->ArchiveSize);
        EXPECT_EQ(0, f->UpdateInterval);
        EXPECT_EQ(before, rows("select * from feeds"));
    }

    // The separator length is tested before the owner; without owner the owner check follows.
    TFeedProperty orphan(nullptr, 5);
    // The inner catch checks the message and throws again, so that EXPECT_THROW can also check the
    // type. The object has a valid id of 5 but no owner, so two rules are broken at once, and the
    // message shows which one is tested first.
    EXPECT_THROW(
        {
            try {
                orphan.SetKeywordSeparator("123456");
            } catch (const Exception &e) {
                EXPECT_STREQ("Separator field can have max 5 chars !", e.what());
                throw;
            }
        },
        Exception);
    try {
        orphan.SetKeywordSeparator(";");
        ADD_FAILURE();
    } catch (const Exception &e) {
        EXPECT_STREQ("Parent class is missing or invalid id !", e.what());
    }

    // A row that is gone reports as an empty title.
    TFeeds feeds(&db);
    // The feed is loaded first and deleted afterwards, so the list still holds an object whose row
    // is gone. The setter must find out from the database, not from the object.
    feeds.LoadByIds({id}, "", 0, 0);
    exec("delete from feeds where feed_id=?", {I(id)});
    try {
        feeds.GetItem(0)->SetTitle("Other");
        ADD_FAILURE();
    } catch (const Exception &e) {
        EXPECT_STREQ("Can't rename feed (empty title)", e.what());
    }
    EXPECT_THROW(feeds.GetItem(1), Exception);
}

// The expected times show which base the interval is added to. With the last update 5 minutes ago
// and an interval of 60 the result is 60 minutes from now, not 55, so the base is now. With the
// last update 120 minutes ago it is -60, so the base is the last update, and the next one is due
// at once.
TEST_F(BaseClassesTest, UpdateIntervalSchedulesFromTheLastUpdateInUtc) {
    ScopedZone zone("Asia/Kolkata"); // 5:30 from UTC: a local clock would be off by hours
    struct Case {
        const char *name;
        double lastOffsetMinutes; // last_feedupdate relative to UTC now
        int32_t interval;
        double expectedNextFromNow; // minutes, relative to UTC now
        int skipFeed;
        int storedInterval;
    } cases[] = {
        {"recent update: from now", -5, 60, 60, 0, 60},
        {"old update: from the last update", -120, 60, -60, 0, 60},
        {"update in the future: from it", 30, 10, 40, 0, 10},
        {"skip: two minutes before the base", -3, -2, -2, 1, 0},
        {"zero", -600, 0, -600, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = addFeed("F", "http://f");
        // The clock is read before the setter reads it, so the two differ by the time in between.
        // The tolerance of one minute absorbs that, and it is still small enough to tell 55 from
        // 60 and -5 from -2.
        const double now = CurrentUtcTime();
        // The interval starts at 5, so a stored 0 in the last two cases is a real change and not
        // the value that was there before.
        exec("update feeds set last_feedupdate=?, update_interval=5 where feed_id=?",
             {D(now + c.lastOffsetMinutes / 1440.0), I(id)});
        TFeeds feeds(&db);
        feeds.LoadByIds({id}, "", 0, 0);
        feeds.GetItem(0)->SetUpdateInterval(c.interval);
        EXPECT_TRUE(Near(now + c.expectedNextFromNow / 1440.0,
                         dateOf("select next_feedupdate from feeds where feed_id=" + std::to_string(id)),
                         1.0));
        EXPECT_EQ(std::to_string(c.skipFeed), one("select skipFeed from feeds where feed_id=?", {I(id)}));
        EXPECT_EQ(std::to_string(c.storedInterval),
                  one("select update_interval from feeds where feed_id=?", {I(id)}));
        feeds.Reload("", 0);
        feeds.LoadByIds({id}, "", 0, 0);
        // The skip case goes through two columns: -2 is stored as an interval of 0 with skipFeed
        // 1, and a new load has to turn that pair back into -2. The case with interval 0 stores 0
        // as well, and only the flag tells them apart.
        EXPECT_EQ(c.interval, feeds.GetItem(0)->UpdateInterval);
        EXPECT_EQ(c.interval == -2, feeds.GetItem(0)->SkipFeed);
    }
}

// Over-long values from feed data or the user are cut to their column instead of failing the
// statement (Firebird rejects a string longer than its column).
TEST_F(BaseClassesTest, OverLongFeedTextsAreCutToTheirColumn) {
    // The number in each case is the column width in characters. The title has 600 characters and
    // is cut to 512, the link has 9 + 1200 = 1209 and is cut to 1000, the user name has 60 and is
    // cut to 50.
    struct Case {
        const char *name;
        std::function<void(TFeedProperty &, const std::string &)> set;
        std::string value;
        std::string column;
        size_t chars;
    } cases[] = {
        {"title in characters, not bytes", [](TFeedProperty &f, const std::string &v) { f.SetTitle(v); },
         Repeat("é", 600), "title", 512},
        {"link", [](TFeedProperty &f, const std::string &v) { f.SetLink(v); },
         "http://x/" + Repeat("a", 1200), "link", 1000},
        {"user name", [](TFeedProperty &f, const std::string &v) { f.SetUserName(v); }, Repeat("ü", 60),
         "username_", 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = addFeed("Old", "http://old");
        TFeeds feeds(&db);
        feeds.LoadByIds({id}, "", 0, 0);
        ASSERT_NO_THROW(c.set(*feeds.GetItem(0), c.value));
        const std::string stored = one("select " + c.column + " from feeds where feed_id=?", {I(id)});
        // The first check counts the characters that are left, the second compares the text
        // itself. A value with the right length but cut at the wrong end would pass the first
        // alone.
        EXPECT_EQ(c.chars, Utf8CharCount(stored));
        EXPECT_EQ(CutToColumn(c.value, c.chars), stored);
    }
    const int32_t id = addFeed("Old", "http://old");
    TFeeds feeds(&db);
    feeds.LoadByIds({id}, "", 0, 0);
    // The piece has 8 characters and 10 bytes, so the password has 240 characters and 300 bytes.
    // It must be shortened before it is encoded: cutting the encoded text could leave something
    // that doesn't decode to a prefix of the password.
    const std::string longPassword = Repeat("pässwörd", 30);
    ASSERT_NO_THROW(feeds.GetItem(0)->SetPassword(longPassword));
    const std::string stored = one("select password_ from feeds where feed_id=?", {I(id)});
    EXPECT_LE(stored.size(), 255u);
    EXPECT_EQ(0u, longPassword.find(DecodeFeedPassword(stored))); // a prefix of the clear text
    // An empty text is a prefix of everything and would pass the check before this one. The lower
    // limit makes sure that a useful part of the password was kept.
    EXPECT_GT(DecodeFeedPassword(stored).size(), 100u);
}

// The limit is in characters: "a€b" with a limit of 2 keeps "a€", which is four bytes, and one
// emoji is kept as a whole although it takes four bytes. A limit above the length changes nothing,
// and a limit of 0 gives an empty text.
TEST(CutToColumnTest, CountsCharactersAndNeverSplitsASequence) {
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"abc", 5, "abc"}, {"abcdef", 3, "abc"}, {"ééé", 2, "éé"}, {"a€b", 2, "a€"},
        {"😀😀", 1, "😀"},    {"", 3, ""},          {"abc", 0, ""},   {"日本語テキスト", 3, "日本語"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, CutToColumn(c.text, c.max)) << c.text << " " << c.max;
        // Ties the expected texts in the table to the rule: the result has the smaller of the
        // limit and the length. For "abcdef" and 3 that is min(3, 6) = 3.
        EXPECT_EQ(Utf8CharCount(c.expected), std::min(c.max, Utf8CharCount(c.text)));
    }
}

// ---------------------------------------------------------------------------------------------
// Articles

TEST_F(BaseClassesTest, ArticleTitleFallsBackToBodyOrNoTitle) {
    // The cases follow the steps of the fallback: tags are removed and blanks trimmed from the
    // title. If nothing is stored there, the start of the body is used with "..." added, and if
    // that is empty too, the title is "(no title)". The dots come on top of the cut, so 600
    // letters give 512 letters and three dots.
    struct Case {
        std::string title, body, expected;
    } cases[] = {
        {"", "abc", "abc..."},
        {"", "", "(no title)"},
        {"<b>Bold</b> news ", "x", "Bold news"},
        {"", "<p>para</p>", "para..."},
        {"   ", "body", "body..."}, // Firebird pads on comparison: blanks equal the empty text
        {"<img src='x'>", "", "(no title)"},
        {"", Repeat("ä", 600), Repeat("ä", 512) + "..."},
    };
    const int32_t feed = addFeed("F", "http://f");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title + "|" + c.body.substr(0, 20));
        const int32_t id = addArticle(feed, c.title, c.body);
        // The third... argument set to true leaves out the body. The title must still be built
        // from it, so the fallback can't depend on the body having been loaded into the object.
        TArticles byId(&db, -1);
        byId.LoadById(id, true, "", 0);
        ASSERT_EQ(1, byId.Count());
        EXPECT_EQ(c.expected, byId.GetItem(0)->Title);
        EXPECT_EQ("", byId.GetItem(0)->Body); // skip body
        TArticles byFeed(&db, feed);
        // Every round adds an article to the same feed. Descending ids with a limit of 1 pick the
        // one just added.
        byFeed.Reload("id desc", 1);
        EXPECT_EQ(c.expected, byFeed.GetItem(0)->Title);
        EXPECT_EQ(c.body, byFeed.GetItem(0)->Body);
    }
}

TEST_F(BaseClassesTest, FullArticleLoadsReadEveryListedField) {
    const int32_t feed = addFeed("F", "http://f");
    const int32_t other = addFeed("G", "http://g");
    // Again each column has a value of its own. Read status 1 and flag 3 are chosen because they
    // come back as cmarkAsRead and cFTGreen, so the conversion to the enum types is checked as
    // well.
    const int32_t id = static_cast<int32_t>(exec(
        "insert into articles(feed_id,guid,created,modified,title,summary,creator,body,link,readstatus,flag,"
        "rating,articleMD5,keywordCache) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?) returning id",
        {I(feed), S("g-1"), D(45000.25), D(45001.5), S("Tïtle"), S("Sum"), S("Ann"), S("Bödy"),
         S("http://l/1"), I(1), I(3), I(4), S("MD5-1"), S("a, b")}));
    // One enclosure is not downloaded and the other one is. EnclosureCount must be 2, so it counts
    // enclosures whatever their status.
    addEnclosure(id, "http://e/1", 0);
    addEnclosure(id, "http://e/2", 2);
    // Both dates are set to NULL explicitly, so the row doesn't depend on any column default. The
    // object must report -1 for each.
    const int32_t nulls = static_cast<int32_t>(
        exec("insert into articles(feed_id,title,created,modified) values(?,'N',null,null) returning id",
             {I(feed)}));
    addArticle(feed, "deleted", "b", 1);
    addArticle(other, "elsewhere");

    // One check serves both ways of loading, by feed and by ids, so the two can't drift apart in
    // what they read. Body is left out here and compared after each call.
    auto check = [&](const TArticleProperty *a) {
        EXPECT_EQ(id, a->Id);
        EXPECT_EQ(feed, a->FeedId);
        EXPECT_EQ("g-1", a->Guid);
        EXPECT_DOUBLE_EQ(45000.25, a->Created);
        EXPECT_DOUBLE_EQ(45001.5, a->Modified);
        EXPECT_EQ("Tïtle", a->Title);
        EXPECT_EQ("Sum", a->Summary);
        EXPECT_EQ("Ann", a->Creator);
        EXPECT_EQ("http://l/1", a->Link);
        EXPECT_EQ(cmarkAsRead, a->ReadStatus);
        EXPECT_EQ(cFTGreen, a->Flag);
        EXPECT_EQ(4, a->Rating);
        EXPECT_EQ("MD5-1", a->ArticleMD5);
        EXPECT_EQ(2, a->EnclosureCount);
        EXPECT_EQ("a, b", a->KeywordCache);
        EXPECT_FALSE(a->Deleted);
        EXPECT_EQ(id, a->Links->OwnerId);
        EXPECT_EQ(id, a->Enclosures->OwnerId);
        EXPECT_EQ(id, a->CustomTags->OwnerId);
        EXPECT_EQ(id, a->Keywords->OwnerId);
        EXPECT_EQ(a, a->Keywords->Article);
    };
    TArticles byFeed(&db, feed);
    byFeed.Load(feed, "id", 0, 0);
    ASSERT_EQ((std::vector<int32_t>{id, nulls}),
              ArticleIds(byFeed)); // not the deleted one, not the other feed
    check(byFeed.GetItem(0));
    EXPECT_EQ("Bödy", byFeed.GetItem(0)->Body);
    EXPECT_DOUBLE_EQ(-1.0, byFeed.GetItem(1)->Created);
    EXPECT_DOUBLE_EQ(-1.0, byFeed.GetItem(1)->Modified);

    TArticles byIds(&db, -1);
    // The ids are given in ascending order and the rows expected in descending order, so the
    // result has to follow the order text and not the order of the list.
    byIds.LoadByIds({id, nulls}, false, "id desc", 0, 0);
    ASSERT_EQ((std::vector<int32_t>{nulls, id}), ArticleIds(byIds));
    check(byIds.GetItem(1));
    EXPECT_EQ("Bödy", byIds.GetItem(1)->Body);
    EXPECT_THROW(byIds.GetItem(2), Exception);
}

// A list without a real id used to be written as "id in ()" and fail inside the database.
TEST_F(BaseClassesTest, ArticleLoadByIdsRejectsAListWithoutIdsClearly) {
    // Zero and negative ids are no real article ids. Unlike the feed list, where 0 stands for all,
    // a list holding nothing else is an error here, which keeps a caller from loading every
    // article by mistake.
    const int32_t feed = addFeed("F", "http://f");
    addArticle(feed, "a");
    for (const TDynIntArray &ids : {TDynIntArray{0}, TDynIntArray{-3}}) {
        TArticles articles(&db, -1);
        try {
            articles.LoadByIds(ids, false, "", 0, 0);
            // The handlers are tried from top to bottom. The database error comes first, so it is
            // reported as such even if it could be caught as an Exception as well.
            ADD_FAILURE() << "no error";
        } catch (const platform::fb::Error &e) {
            ADD_FAILURE() << "database error: " << e.what();
        } catch (const Exception &e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Article id list"));
        }
        EXPECT_FALSE(articles.Transaction->inTransaction());
    }
    TArticles articles(&db, -1);
    // An empty list is no error: nothing is loaded, and Loaded stays false, as it does for feeds.
    articles.LoadByIds({}, false, "", 0, 0);
    EXPECT_EQ(0, articles.Count());
    EXPECT_FALSE(articles.Loaded);
}

// Each bit of the mask leaves one column out of the statement, which moves the columns after it
// forward. The reader has to count along in the same way, or every later field gets its
// neighbour's value.
TEST_F(BaseClassesTest, SkipMasksKeepLaterColumnsAligned) {
    const int32_t feed = addFeed("F", "http://f");
    // No value equals the default of its field, so a column that was skipped can be told from one
    // that was read.
    const int32_t live = static_cast<int32_t>(exec(
        "insert into articles(feed_id,guid,created,modified,title,summary,creator,body,link,readstatus,flag,"
        "rating,articleMD5,keywordCache) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?) returning id",
        {I(feed), S("g"), D(45000.25), D(45001.5), S("<b>T</b>"), S("Sum"), S("Ann"), S("Body"),
         S("http://l"), I(1), I(5), I(3), S("MD5"), S("kc")}));
    addEnclosure(live, "http://e", 0);
    const int32_t dead = addArticle(feed, "dead", "b", 1);

    // 0x3FFF skips all fourteen optional columns and 0x0 none. 0x2AAA and 0x1555 skip every other
    // column and complement each other, so each column is once read between two gaps and once left
    // out.
    for (uint32_t mask : {0x0u, 0x3838u, 0x1u, 0x2000u, 0x800u, 0x3FFFu, 0x1001u, 0x2AAAu, 0x1555u, 0x7u}) {
        SCOPED_TRACE(mask);
        TArticles articles(&db, feed);
        TArticles::LoadFeedArticles(&articles, feed, mask, false, "", 0, 0);
        ASSERT_EQ(1, articles.Count());
        const TArticleProperty *a = articles.GetItem(0);
        auto want = [mask](uint32_t bit) { return (mask & bit) == 0; };
        // Id, feed and the deleted mark have no bit in the mask and must be right for each of
        // them.
        EXPECT_EQ(live, a->Id);
        EXPECT_EQ(feed, a->FeedId);
        EXPECT_FALSE(a->Deleted);
        EXPECT_EQ(want(cSkipGuid) ? "g" : "", a->Guid);
        EXPECT_DOUBLE_EQ(want(cSkipCreated) ? 45000.25 : -1.0, a->Created);
        EXPECT_DOUBLE_EQ(want(cSkipModified) ? 45001.5 : -1.0, a->Modified);
        EXPECT_EQ(want(cSkipTitle) ? "<b>T</b>" : "", a->Title); // as stored
        EXPECT_EQ(want(cSkipSummary) ? "Sum" : "", a->Summary);
        EXPECT_EQ(want(cSkipCreator) ? "Ann" : "", a->Creator);
        EXPECT_EQ(want(cSkipLink) ? "http://l" : "", a->Link);
        EXPECT_EQ(want(cSkipReadStatus) ? cmarkAsRead : cmarkasUnRead, a->ReadStatus);
        EXPECT_EQ(want(cSkipFlag) ? cFTOrange : cFTNoFlag, a->Flag);
        EXPECT_EQ(want(cSkipRating) ? 3 : 0, a->Rating);
        EXPECT_EQ(want(cSkipArticleMD5) ? "MD5" : "", a->ArticleMD5);
        EXPECT_EQ(want(cSkipBody) ? "Body" : "", a->Body);
        EXPECT_EQ(want(cSkipEnclosureCount) ? 1 : 0, a->EnclosureCount);
        EXPECT_EQ(want(cSkipKeywordCache) ? "kc" : "", a->KeywordCache);
    }

    TArticles worker(&db, feed);
    // Here the deleted articles are asked for too, and "deleted asc" puts the live one first
    // because 0 sorts before 1. The worker's mask keeps the guid and drops the title.
    TArticles::LoadFeedArticles(&worker, feed, cWorkerSkipMask, true, "deleted asc", 2147483647, 0);
    ASSERT_EQ((std::vector<int32_t>{live, dead}), ArticleIds(worker));
    EXPECT_FALSE(worker.GetItem(0)->Deleted);
    EXPECT_TRUE(worker.GetItem(1)->Deleted);
    EXPECT_EQ("g", worker.GetItem(0)->Guid);
    EXPECT_EQ("", worker.GetItem(0)->Title);
}

// Each of the three values has its own "no change" value. For the rating it is -1, because 0 is a
// real rating: the last case sets it from 4 to 0.
TEST_F(BaseClassesTest, StateUpdateStoresOnlyChangesAndStampsUtc) {
    ScopedZone zone("America/Los_Angeles");
    const int32_t feed = addFeed("F", "http://f");
    struct Case {
        const char *name;
        TArticleReadStatus status;
        TArticleFlagType flag;
        int32_t rating;
        std::string expected; // readstatus|flag|rating
        bool stamped;
    } cases[] = {
        {"nothing to change runs nothing", cRSNoChange, cFTNoChange, -1, "0|2|4", false},
        {"mark read", cmarkAsRead, cFTNoChange, -1, "1|2|4", true},
        {"flag only", cRSNoChange, cFTPurple, -1, "0|6|4", true},
        {"rating only", cRSNoChange, cFTNoChange, 1, "0|2|1", true},
        {"all three", cmarkAsRead, cFTNoFlag, 0, "1|0|0", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = addArticle(feed, "a");
        // The starting state is "0|2|4". In the case "flag only" just the middle number may
        // change, which gives "0|6|4".
        exec("update articles set flag=2, rating=4 where id=?", {I(id)});
        TArticles articles(&db, feed);
        // The call also returns true when there is nothing to change, so a caller can't read the
        // result as "a row was written". The missing stamp is what shows that no update ran.
        EXPECT_TRUE(TArticles::UpdateArticleState(&articles, id, c.status, c.flag, c.rating));
        auto r = rows("select readstatus, flag, rating from articles where id=?", {I(id)});
        EXPECT_EQ(c.expected, r[0][0] + "|" + r[0][1] + "|" + r[0][2]);
        const double stamp = dateOf("select syncmodified from articles where id=" + std::to_string(id));
        // The stamp is compared with UTC while the process runs in a zone several hours away, so a
        // stamp taken from local time would miss the two minutes by far.
        if (c.stamped) {
            EXPECT_TRUE(Near(CurrentUtcTime(), stamp, 2.0)) << stamp;
        } else {
            EXPECT_EQ(-1, stamp);
        }
    }
}

// A lost read or star state must not look saved.
TEST_F(BaseClassesTest, ReadAndFlagSettersReportAFailedWrite) {
    const int32_t feed = addFeed("F", "http://f");
    const int32_t id = addArticle(feed, "a");
    const int32_t gone = addArticle(feed, "b");
    struct Case {
        const char *name;
        std::function<bool(TArticleProperty &)> set;
        int32_t code;
        std::function<bool(const TArticleProperty &)> changed;
    } cases[] = {
        {"read status", [](TArticleProperty &a) { return a.SetReadStatus(cmarkAsRead); }, 2000,
         [](const TArticleProperty &a) { return a.ReadStatus == cmarkAsRead; }},
        {"flag", [](TArticleProperty &a) { return a.SetFlag(cFTBlue); }, 2001,
         [](const TArticleProperty &a) { return a.Flag == cFTBlue; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets both columns for each case. If the article were already read, a setter that wrote
        // nothing could not be told from one that worked.
        exec("update articles set readstatus=0, flag=0");
        TArticles articles(&db, feed);
        // Both rows are loaded while they exist. The second object is used further down, after its
        // row has been deleted.
        articles.LoadByIds({id, gone}, false, "id", 0, 0);
        std::vector<Change> changes;
        for (int i = 0; i < 2; ++i) {
            articles.GetItem(i)->Tag = 7;
            articles.GetItem(i)->OnChange = [&](TBaseProperty *s, int32_t t, int32_t code) {
                changes.push_back({s, t, code});
            };
        }
        // A store the database refuses.
        exec("CREATE EXCEPTION no_write 'refused'");
        // The trigger makes every update of an article fail inside the database, so the setter
        // meets a real database error. It must answer with false and not let the error out.
        exec("CREATE TRIGGER refuse_update FOR articles BEFORE UPDATE AS BEGIN EXCEPTION no_write; END");
        TArticleProperty *a = articles.GetItem(0);
        EXPECT_FALSE(c.set(*a));
        // The object may take the new value only after the write has succeeded. Otherwise the
        // display would show a state that is lost with the next load.
        EXPECT_FALSE(c.changed(*a));
        EXPECT_TRUE(changes.empty());
        EXPECT_FALSE(articles.Transaction->inTransaction());
        // The trigger uses the exception, so it has to be dropped first. Both must be gone before
        // the last part of this round, which needs a write that works.
        exec("DROP TRIGGER refuse_update");
        exec("DROP EXCEPTION no_write");
        // A row that is no longer there takes nothing.
        exec("delete from articles where id=?", {I(gone)});
        EXPECT_FALSE(c.set(*articles.GetItem(1)));
        EXPECT_FALSE(c.changed(*articles.GetItem(1)));
        EXPECT_TRUE(changes.empty());
        // And a store that lands raises its code.
        EXPECT_TRUE(c.set(*a));
        EXPECT_TRUE(c.changed(*a));
        ASSERT_EQ(1u, changes.size());
        EXPECT_EQ(a, changes[0].sender);
        EXPECT_EQ(7, changes[0].tag);
        EXPECT_EQ(c.code, changes[0].code);
        // Puts a row back under the deleted id for the next case, which loads the same two ids
        // again. The insert gets a new id from the database, so a second statement sets the old
        // one.
        const int32_t kept = addArticle(feed, "b");
        exec("update articles set id=? where id=?", {I(gone), I(kept)});
    }
}

// ---------------------------------------------------------------------------------------------
// Purge and feed deletion

class PurgeTest : public BaseClassesTest {
protected:
    // Feed F: a1 plain (links L1 shared with a3, L2 own, L4 also the link of a web page of a4),
    // keyword, web page, custom field, an enclosure not downloaded; a2 with a downloaded and a
    // waiting enclosure, link L3, keyword. Feed G: a3 and a4, untouched by a purge of F.
    void SetUp() override {
        // The base class has to run first, because it opens the database that all the inserts
        // below need.
        BaseClassesTest::SetUp();
        f = addFeed("F", "http://f");
        g = addFeed("G", "http://g");
        a1 = addArticle(f, "a1");
        a2 = addArticle(f, "a2");
        a3 = addArticle(g, "a3");
        a4 = addArticle(g, "a4");
        l1 = addLink("http://l/1");
        l2 = addLink("http://l/2");
        l3 = addLink("http://l/3");
        l4 = addLink("http://l/4");
        linkArticle(a1, l1);
        linkArticle(a1, l2);
        linkArticle(a1, l4);
        linkArticle(a2, l3);
        linkArticle(a3, l1);
        // The only tie between a4 and L4 is the web page; there is no row for it in
        // articles_links. A purge that looked only at articles_links would take L4 for unused.
        addWebPage(a4, l4, "<html>a4</html>");
        addWebPage(a1, l2, "<html>a1</html>");
        const int32_t k = addKeyword("k", 0);
        tagArticle(a1, k);
        tagArticle(a2, k);
        tagArticle(a3, k);
        addCustomField(false, a1, "media:rating", "adult", "scheme", "urn:simple");
        addCustomField(false, a3, "media:rating", "nonadult", "scheme", "urn:simple");
        addEnclosure(a1, "http://e/1", 0);
        // The id is kept because this is the single enclosure of feed F that a purge has to leave.
        downloaded = addEnclosure(a2, "http://e/2", 2);
        addEnclosure(a2, "http://e/3", 1);
    }

    // Puts an article into one line: deleted, title, body, summary and keywordcache, separated by
    // bars. "1||||" is a deleted article whose texts are all empty but not NULL, as NULL would
    // read "<null>". A row that no longer exists gives "<gone>".
    std::string state(int32_t id) {
        auto r = rows("select deleted, title, body, summary, keywordcache from articles where id=?", {I(id)});
        if (r.empty())
            return "<gone>";
        return r[0][0] + "|" + r[0][1] + "|" + r[0][2] + "|" + r[0][3] + "|" + r[0][4];
    }
    // Each link is followed by a blank, the last one too, so the expected text ends with one.
    std::string links() {
        std::string out;
        for (auto &r : rows("select link from links order by link_id"))
            out += r[0] + " ";
        return out;
    }

    int32_t f = 0, g = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, l1 = 0, l2 = 0, l3 = 0, l4 = 0, downloaded = 0;
};

// The feed holds one article of each fate. a1 has no finished download and is emptied or removed,
// depending on the mode. a2 has one and stays as a tombstone with deleted = 2, in the soft and the
// hard mode alike.
TEST_F(PurgeTest, PurgeModesKeepTombstonesAndSharedLinksAndEmptyTheBuffer) {
    struct Case {
        const char *name;
        bool useList;
        bool hard;
        bool byFeed;
        std::string a1State;
    } cases[] = {
        {"soft by list", true, false, false, "1||||"},
        {"hard by list", true, true, false, "<gone>"},
        {"hard by feed", false, true, true, "<gone>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has already run SetUp once, and each case needs the rows untouched by
        // the one before. The connection has to be closed before the file is removed, and SetUp
        // then copies the template to the same path.
        TearDown();
        std::filesystem::remove(dir_ / "test.fdb");
        SetUp();
        ScopedZone zone("Asia/Tokyo");
        CallerSession s(&db);
        // The articles come either from the list or from the feed: with a list the feed id is -1,
        // and with a feed the list is empty. Both ways must lead to the same result for a1 and a2.
        TArticles::PurgeArticles(&s.q, c.useList ? TDynIntArray{a1, a2} : TDynIntArray{}, c.hard,
                                 c.byFeed ? f : -1);
        // The query belongs to the caller, so the purge has to hand it back without leftover text.
        // The commit is the caller's as well, and it must come before the checks, which read in
        // transactions of their own.
        EXPECT_TRUE(s.q.sql().empty());
        s.tr.commit();

        EXPECT_EQ(c.a1State, state(a1));
        // The tombstone keeps its texts and its downloaded enclosure, nothing else.
        EXPECT_EQ("2|a2|body||", state(a2));
        // Three enclosures existed: one of a1 with status 0 and two of a2 with status 2 and 1.
        // Only the one with status 2 remains, so even a tombstone loses a download that is still
        // waiting.
        EXPECT_EQ((std::vector<std::vector<std::string>>{{std::to_string(downloaded)}}),
                  rows("select enclosure_id from enclosures where article_id in (?,?)", {I(a1), I(a2)}));
        EXPECT_TRUE(Near(CurrentUtcTime(),
                         dateOf("select syncmodified from articles where id=" + std::to_string(a2)), 2.0));
        // A hard purge removes the row of a1, so there is no stamp left to compare. After a soft
        // purge the emptied row must carry a new one.
        if (!c.hard) {
            EXPECT_TRUE(Near(CurrentUtcTime(),
                             dateOf("select syncmodified from articles where id=" + std::to_string(a1)),
                             2.0));
        }
        EXPECT_EQ(0, count("select count(*) from articles_links where article_id in (" + std::to_string(a1) +
                           "," + std::to_string(a2) + ")"));
        EXPECT_EQ(0, count("select count(*) from article_keywords where article_id in (" +
                           std::to_string(a1) + "," + std::to_string(a2) + ")"));
        EXPECT_EQ(0, count("select count(*) from webpages where article_id=" + std::to_string(a1)));
        EXPECT_EQ(0,
                  count("select count(*) from articles_customfields where article_id=" + std::to_string(a1)));
        // Two attributes were stored, one for a1 and one for a3. The one left is a3's, so the
        // attributes went together with the value they belong to.
        EXPECT_EQ(1, count("select count(*) from articles_customfields_attr"));
        // L1 is still used by a3 and L4 by a4's web page; the purged articles' own links go.
        EXPECT_EQ("http://l/1 http://l/4 ", links());
        TArticleLinks a3Links(&db, a3);
        a3Links.Reload("", 0);
        ASSERT_EQ(1, a3Links.Count());
        EXPECT_EQ("http://l/1", a3Links.GetItem(0)->Link);
        // The other feed is untouched.
        EXPECT_EQ("0|a3|body||k", state(a3));
        EXPECT_EQ("0|a4|body||", state(a4));
        // The buffer table is filled during a purge. It must be empty afterwards, or the ids in it
        // would be mixed up with those of the next run.
        EXPECT_EQ(0, count("select count(*) from buffer"));
    }
}

TEST_F(PurgeTest, IdsOfZeroOrBelowChangeNoArticle) {
    // A list that holds no real id must not be read as "everything". The whole table is compared,
    // so an update to any column of any article would be seen.
    const auto before = rows("select * from articles order by id");
    CallerSession s(&db);
    TArticles::PurgeArticles(&s.q, {0, -5}, false, -1);
    s.tr.commit();
    EXPECT_EQ(before, rows("select * from articles order by id"));
    EXPECT_EQ(0, count("select count(*) from buffer"));
}

TEST_F(PurgeTest, AFailedPurgeRolledBackLeavesNoChangeAndNoBufferRows) {
    exec("CREATE EXCEPTION no_delete 'refused'");
    // a1 has a custom field, so the purge of F runs into this trigger. The failure comes from
    // inside the purge and not from its arguments.
    exec("CREATE TRIGGER refuse_cf_delete FOR articles_customfields BEFORE DELETE AS BEGIN EXCEPTION "
         "no_delete; END");
    const auto before = rows("select * from articles order by id");
    const std::string linksBefore = links();
    CallerSession s(&db);
    // The purge passes the error on to its caller, because only the caller can roll back its
    // transaction. Before that it must close the query and clear its text, which the next two
    // checks confirm.
    EXPECT_THROW(TArticles::PurgeArticles(&s.q, {a1, a2}, true, -1), std::exception);
    EXPECT_TRUE(s.q.sql().empty());
    EXPECT_FALSE(s.q.active());
    s.tr.rollback();
    EXPECT_EQ(before, rows("select * from articles order by id"));
    EXPECT_EQ(linksBefore, links());
    EXPECT_EQ(0, count("select count(*) from buffer"));

    // Deleting a feed outright also has to remove its articles' custom fields, so it meets the
    // same trigger. A new session is used because the transaction of the first one has ended.
    CallerSession again(&db);
    EXPECT_THROW(TFeeds::DeleteFeed(&again.q, f, false), std::exception);
    again.tr.rollback();
    EXPECT_EQ(before, rows("select * from articles order by id"));
    EXPECT_EQ(0, count("select count(*) from buffer"));
}

TEST_F(PurgeTest, MarkingAFeedHidesItAndDeletesItsArticles) {
    const int32_t empty = addFeed("E", "");
    // The link has 9 + 991 = 1000 characters and fills its column. The prefix DELMARKED: needs ten
    // more, so the end of the link has to be cut, or the update would fail for being too long.
    const int32_t longLink = addFeed("L", "http://x/" + Repeat("a", 991)); // at the column's size
    ScopedZone zone("Europe/Berlin");
    // The three feeds stand for the normal link, the empty link and the link of full length. Each
    // gets a session of its own and is committed separately.
    for (int32_t id : {f, empty, longLink}) {
        CallerSession s(&db);
        ASSERT_NO_THROW(TFeeds::DeleteFeed(&s.q, id, true));
        s.tr.commit();
    }
    EXPECT_EQ("DELMARKED:http://f", one("select link from feeds where feed_id=?", {I(f)}));
    EXPECT_EQ("DELMARKED:", one("select link from feeds where feed_id=?", {I(empty)}));
    // find returns 0 only if the stored link starts with the given text, so this checks that the
    // prefix is whole and that the cut was made at the end.
    EXPECT_EQ(0u,
              one("select link from feeds where feed_id=?", {I(longLink)}).find("DELMARKED:http://x/aaa"));
    EXPECT_EQ("1", one("select skipfeed from feeds where feed_id=?", {I(f)}));
    EXPECT_DOUBLE_EQ(54789.0, dateOf("select next_feedupdate from feeds where feed_id=" + std::to_string(f)));
    // Every article, the tombstone-to-be too, is deleted; the texts stay.
    EXPECT_EQ("1|a1|body||k", state(a1));
    // The difference from a purge: a2 gets 1 and not 2, although it has a finished download, and
    // its texts and keyword cache are kept.
    EXPECT_EQ("1|a2|body||k", state(a2));
    EXPECT_TRUE(Near(CurrentUtcTime(),
                     dateOf("select syncmodified from articles where id=" + std::to_string(a1)), 2));
    // Even a load that allows OPML feeds leaves out the three marked ones. Only G remains.
    TFeeds feeds(&db);
    feeds.LoadByIds({0}, "[AllowOPML]", 0, 0);
    EXPECT_EQ((std::vector<int32_t>{g}), FeedIds(feeds));
}

TEST_F(PurgeTest, DeletingAFeedRemovesItsRowsAndKeepsTombstones) {
    // Both feeds get the same kinds of rows. Finding exactly one namespace afterwards, and the
    // values "you" and "guest", shows that the deletion was limited to feed F.
    exec("insert into feed_namespaces(feed_id,nameSpaceIdf,nameSpaceVal) values(?,'media','http://m')",
         {I(f)});
    exec("insert into feed_namespaces(feed_id,nameSpaceIdf,nameSpaceVal) values(?,'media','http://m')",
         {I(g)});
    addCustomField(true, f, "itunes:author", "me", "role", "host");
    addCustomField(true, g, "itunes:author", "you", "role", "guest");
    CallerSession s(&db);
    TFeeds::DeleteFeed(&s.q, f, false);
    EXPECT_TRUE(s.q.sql().empty());
    s.tr.commit();
    EXPECT_EQ("<none>", one("select feed_id from feeds where feed_id=?", {I(f)}));
    EXPECT_EQ("<gone>", state(a1));
    // The tombstone outlives its feed. Its downloaded file still needs a record, so the article
    // row stays although the feed row is gone.
    EXPECT_EQ("2|a2|body||", state(a2));
    EXPECT_EQ(1, count("select count(*) from feed_namespaces"));
    EXPECT_EQ("you", one("select value_ from feeds_customfields"));
    EXPECT_EQ("guest", one("select attr_value from feeds_customfields_attr"));
    EXPECT_EQ(0, count("select count(*) from buffer"));
    EXPECT_EQ("0|a3|body||k", state(a3));
}

// ---------------------------------------------------------------------------------------------
// Keywords, links and web pages

TEST_F(BaseClassesTest, AddingKeywordsStoresFoldedTextsAndRebuildsTheCache) {
    // The steps build on each other with the same list and article, so the expected counts add up.
    // The list in memory and the rows in the database are counted apart because a repeated keyword
    // adds to the first but not to the second.
    const int32_t feed = addFeed("F", "http://f");
    const int32_t id = addArticle(feed, "a");
    TArticles articles(&db, feed);
    articles.LoadById(id, false, "", 0);
    TArticleProperty *a = articles.GetItem(0);
    a->Tag = 9;
    std::vector<Change> changes;
    a->OnChange = [&](TBaseProperty *s, int32_t t, int32_t code) { changes.push_back({s, t, code}); };
    TArticleKeyWords *kw = a->Keywords.get();

    struct Step {
        std::string text;
        int items;
        std::string cache;
        int64_t linkRows;
    } steps[] = {
        {"  News  ", 1, "news", 1},
        {"NEWS", 2, "news, news", 1}, // no second link row, but a second row object
        {"   ", 2, "news, news", 1},  // nothing stored, cache still rebuilt
        {"Ünïcode", 3, "news, news, ünïcode", 2},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.text);
        changes.clear();
        kw->AddKeyword(st.text);
        // Adding "NEWS" after "  News  " finds the same stored keyword, as both are trimmed and
        // lower-cased to "news". The list grows to 2 while articles_links-style duplicates are
        // avoided: article_keywords still has one row.
        EXPECT_EQ(st.items, kw->Count());
        EXPECT_EQ(st.cache, a->KeywordCache);
        ASSERT_EQ(1u, changes.size());
        EXPECT_EQ(a, changes[0].sender);
        EXPECT_EQ(9, changes[0].tag);
        EXPECT_EQ(2003, changes[0].code);
        EXPECT_EQ(st.linkRows,
                  count("select count(*) from article_keywords where article_id=" + std::to_string(id)));
    }
    // Both objects stand for the same keyword row. The cache column in the database names it once,
    // while the cache of the object was "news, news, ünïcode" until now.
    EXPECT_EQ(kw->GetItem(0)->Id, kw->GetItem(1)->Id);
    EXPECT_EQ("news, ünïcode", one("select keywordcache from articles where id=?", {I(id)}));
    // A reload replaces the objects with what is stored, which removes the double entry: three
    // objects become two.
    kw->Reload();
    ASSERT_EQ(2, kw->Count());
    EXPECT_EQ("news", kw->GetItem(0)->Value);
    EXPECT_FALSE(kw->GetItem(0)->IsUserDefined);

    // With an owner id of 0 and no article behind it, the list has nothing to attach a keyword to,
    // so it must refuse and not store one.
    TArticleKeyWords unbound(&db, 0);
    try {
        unbound.AddKeyword("x");
        ADD_FAILURE();
    } catch (const Exception &e) {
        EXPECT_STREQ("Parent class is missing or invalid id !", e.what());
    }
}

// A long keyword is cut before both the look-up and the insert, so it is found again.
TEST_F(BaseClassesTest, AnOverLongKeywordIsFoundAgain) {
    const int32_t feed = addFeed("F", "http://f");
    const int32_t a = addArticle(feed, "a");
    const int32_t b = addArticle(feed, "b");
    // Four letters times 200 are 800 characters, or 1600 bytes, and the column takes 512
    // characters. If the look-up used the full text, it would never match the stored one, and the
    // second article would create a second row.
    const std::string text = Repeat("ключ", 200); // 800 characters
    TArticles articles(&db, feed);
    articles.LoadByIds({a, b}, false, "id", 0, 0);
    articles.GetItem(0)->Keywords->AddKeyword(text);
    articles.GetItem(1)->Keywords->AddKeyword(text);
    ASSERT_EQ(1, articles.GetItem(1)->Keywords->Count());
    EXPECT_EQ(articles.GetItem(0)->Keywords->GetItem(0)->Id, articles.GetItem(1)->Keywords->GetItem(0)->Id);
    EXPECT_EQ(1, count("select count(*) from keywords"));
    EXPECT_EQ(512u, Utf8CharCount(one("select value_ from keywords")));
    EXPECT_EQ(one("select value_ from keywords"), articles.GetItem(1)->Keywords->GetItem(0)->Value);
}

TEST_F(BaseClassesTest, RemovingAKeywordKeepsTheOthers) {
    const int32_t feed = addFeed("F", "http://f");
    const int32_t id = addArticle(feed, "a");
    for (const char *k : {"alpha", "beta", "gamma"})
        tagArticle(id, addKeyword(k, 0));
    TArticles articles(&db, feed);
    articles.LoadById(id, false, "", 0);
    TArticleProperty *a = articles.GetItem(0);
    a->Tag = 3;
    TArticleKeyWords *kw = a->Keywords.get();
    kw->LoadForArticle(id);
    ASSERT_EQ(3, kw->Count());
    std::vector<Change> changes;
    // Keeps the plain pointer for the comparison below. The keywords are loaded in alphabetical
    // order, so position 1 is "beta".
    TArticleKeyWordProperty *beta = kw->GetItem(1);
    // The handler is set on the keyword, but the event it receives names the article as sender and
    // carries the article's Tag, 3, because it is the article's keyword text that has changed.
    beta->OnChange = [&](TBaseProperty *s, int32_t t, int32_t code) { changes.push_back({s, t, code}); };
    // Delete takes the object out of its list and hands it over to the caller. It stays alive as
    // long as taken holds it, which allows the second Delete below.
    std::unique_ptr<TArticleKeyWordProperty> taken = beta->Delete();
    EXPECT_EQ(beta, taken.get());
    EXPECT_EQ(2, kw->Count());
    EXPECT_EQ("alpha, gamma", a->KeywordCache);
    EXPECT_EQ("alpha, gamma", one("select keywordcache from articles where id=?", {I(id)}));
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(a, changes[0].sender);
    EXPECT_EQ(3, changes[0].tag);
    EXPECT_EQ(2002, changes[0].code);
    // The object is no longer in a list, so deleting it again must fail with a clear message and
    // not remove another keyword.
    try {
        taken->Delete();
        ADD_FAILURE();
    } catch (const Exception &e) {
        EXPECT_STREQ("Item not found !", e.what());
    }
    kw->Reload();
    EXPECT_EQ(2, kw->Count());
}

// A filter of 0 gives the keywords that are not user-defined, 1 the user-defined ones, and 255
// gives both; 7 is treated the same as 255. Within each group the order is alphabetical.
TEST_F(BaseClassesTest, KeywordListsPutUserDefinedFirst) {
    addKeyword("zeta", 0);
    addKeyword("alpha", 0);
    addKeyword("mine", 1);
    addKeyword("beta", 1);
    struct Case {
        uint8_t filter;
        std::string expected;
    } cases[] = {
        {255, "beta mine alpha zeta "}, {0, "alpha zeta "}, {1, "beta mine "}, {7, "beta mine alpha zeta "}};
    for (const Case &c : cases) {
        TArticleKeyWords all(&db, 0);
        all.LoadAll(c.filter);
        std::string got;
        for (int i = 0; i < all.Count(); ++i)
            got += all.GetItem(i)->Value + " ";
        EXPECT_EQ(c.expected, got) << int(c.filter);
    }
    TArticleKeyWords all(&db, 0);
    all.LoadAll(255);
    EXPECT_TRUE(all.GetItem(0)->IsUserDefined);
    EXPECT_FALSE(all.GetItem(3)->IsUserDefined);
}

// Two ways of loading must give the same order: one sorts in the database, the other in the
// program. The values mix case, blanks, tabs, punctuation, digits and characters outside ASCII,
// where the two kinds of sorting are most likely to disagree.
TEST_F(BaseClassesTest, KeywordListSortedHereIsTheDatabasesOrder) {
    const char *values[] = {"zeta",
                            "alpha",
                            "Alpha",
                            "a b",
                            "a\tb",
                            "ab",
                            "a-b",
                            "a_b",
                            "a",
                            "a\t",
                            "10",
                            "9",
                            "\xC3\xA9t\xC3\xA9",
                            "ete",
                            "\xC3\xA4",
                            "~",
                            "\xF0\x9F\x98\x80 emoji",
                            "\xE4\xB8\xAD",
                            ""};
    // Every third value becomes user-defined, the first being "Alpha". Both groups therefore get a
    // mixture, and their separation is tested along with the order.
    int n = 0;
    for (const char *v : values)
        addKeyword(v, ++n % 3 == 0 ? 1 : 0);
    for (uint8_t filter : {0, 1, 255}) {
        TArticleKeyWords byDatabase(&db, 0);
        byDatabase.LoadAll(filter);
        TArticleKeyWords here(&db, 0);
        here.LoadAllSortedHere(filter);
        std::string expected, got;
        // The id is part of the compared text. If two values changed places, the difference would
        // show even where the texts themselves look alike.
        for (int i = 0; i < byDatabase.Count(); ++i)
            expected += std::to_string(byDatabase.GetItem(i)->Id) + ":" + byDatabase.GetItem(i)->Value + "|";
        for (int i = 0; i < here.Count(); ++i) {
            got += std::to_string(here.GetItem(i)->Id) + ":" + here.GetItem(i)->Value + "|";
            EXPECT_EQ(here.GetItem(i)->IsUserDefined, byDatabase.GetItem(i)->IsUserDefined);
        }
        EXPECT_EQ(got, expected) << int(filter);
    }
}

// Categories travel as custom tags named "cmdinscategory:" and become the article's keywords.
TEST_F(BaseClassesTest, CategoryTagsBecomeKeywordsAndOtherTagsCustomFields) {
    const int32_t feed = addFeed("F", "http://f");
    const int32_t id = addArticle(feed, "a");
    TNewCustomTagsClass tags;
    // With the separators ",;" the value " a ,b;a" splits into " a ", "b" and "a". Trimmed and
    // without the repetition, that leaves the two keywords a and b.
    TNewCustomTagBaseProperty *cat = tags.Add("CmdInsCategory:", " a ,b;a");
    TNewCustomTagBaseProperty *media = tags.Add("MEDIA:rating", "adult");
    media->Attributes->Add("Scheme", "urn:simple");
    TNewCustomTagBaseProperty *skipped = tags.Add("dc:subject", "not stored");
    // Each tag gets the article's id, the one that isn't stored as well. Its missing Store flag is
    // then the only thing that keeps it out of the database.
    for (auto *n : {cat, media, skipped})
        n->OwnerId = id;
    cat->Store = true;
    media->Store = true;
    EXPECT_FALSE(skipped->Store);
    // Builds by hand what the engine passes in: the transaction gets the database and the query
    // gets the transaction before either is used.
    TQueryWrapper *q = NewQuery(true);
    TTranWrapper *tr = NewTransaction(true);
    tr->setDatabase(&db);
    q->setTransaction(tr);
    GlobalDbHelper->StoreArticleCustomTags(q, {&tags}, ",;");
    // The commit depends on whether a transaction is still open after the call. It has to come
    // before the load below, which reads through a different transaction.
    if (tr->inTransaction())
        tr->commit();
    // The query refers to the transaction, so it is given back first.
    ReleaseQuery(q);
    ReleaseTransaction(tr);

    TArticles articles(&db, feed);
    articles.LoadById(id, false, "", 0);
    TArticleProperty *a = articles.GetItem(0);
    a->Keywords->Reload();
    ASSERT_EQ(2, a->Keywords->Count());
    EXPECT_EQ("a", a->Keywords->GetItem(0)->Value);
    EXPECT_EQ("b", a->Keywords->GetItem(1)->Value);

    // Only one custom field is expected. The category has gone into the keywords and must not
    // appear here a second time, and the third tag wasn't to be stored at all.
    a->CustomTags->Reload("", 0, 0);
    ASSERT_EQ(1, a->CustomTags->Count());
    // GetItem is used here through the cast because the attributes belong to the derived class.
    // They aren't loaded with the field and need their own Reload.
    auto *field = static_cast<TCustomTagProperty *>(a->CustomTags->GetItem(0));
    EXPECT_EQ("media:rating", field->Name);
    EXPECT_EQ("adult", field->Value);
    EXPECT_TRUE(a->CustomTags->Loaded);
    field->Attributes->Reload("", 0, 0);
    ASSERT_EQ(1, field->Attributes->Count());
    EXPECT_EQ("scheme", field->Attributes->GetItem(0)->Name);
    EXPECT_EQ("urn:simple", field->Attributes->GetItem(0)->Value);
}

TEST_F(BaseClassesTest, CustomFieldLoadsReadTheirOwnerOnly) {
    const int32_t f = addFeed("F", "http://f");
    const int32_t g = addFeed("G", "http://g");
    // Only the first feed gets a custom field. The second one shows that a load doesn't pick up
    // rows of another owner.
    addCustomField(true, f, "itunes:author", "me", "role", "host");
    TFeeds feeds(&db);
    feeds.LoadByIds({f, g}, "feed_id", 0, 0);
    TFeedCustomTags *mine = feeds.GetItem(0)->CustomTags.get();
    mine->Reload("", 0, 0);
    ASSERT_EQ(1, mine->Count());
    EXPECT_EQ("itunes:author", mine->GetItem(0)->Name);
    EXPECT_EQ("me", mine->GetItem(0)->Value);
    auto *attrs = static_cast<TCustomTagProperty *>(mine->GetItem(0))->Attributes.get();
    // Feeds and articles keep attributes in different tables. The list has to carry the right
    // table name before Reload, because the name decides where it reads.
    EXPECT_EQ("feeds_customfields_attr", attrs->TableName);
    attrs->Reload("", 0, 0);
    ASSERT_EQ(1, attrs->Count());
    EXPECT_EQ("role", attrs->GetItem(0)->Name);
    EXPECT_EQ("host", attrs->GetItem(0)->Value);
    TFeedCustomTags *none = feeds.GetItem(1)->CustomTags.get();
    none->Reload("", 0, 0);
    EXPECT_EQ(0, none->Count());
    // Loaded is true although nothing was found, so a caller can tell "has no fields" from "not
    // read yet".
    EXPECT_TRUE(none->Loaded);
    try {
        none->GetItem(0);
        ADD_FAILURE();
    } catch (const Exception &e) {
        EXPECT_STREQ("Feed index out of bounds !", e.what());
    }
}

TEST(NewCustomTagsTest, NodesOwnTheirAttributesAndCheckIndexes) {
    TNewCustomTagsClass tags;
    // Add returns a plain pointer to a node that the collection owns. It stays usable until Clear,
    // so it must not be deleted here or used after the clearing.
    TNewCustomTagBaseProperty *n = tags.Add("media:content", "x");
    EXPECT_EQ("media:content", n->Name);
    EXPECT_EQ("x", n->Value);
    EXPECT_FALSE(n->Store);
    EXPECT_EQ(0, n->Attributes->Count());
    n->Attributes->Add("url", "http://m");
    EXPECT_EQ("http://m", tags.GetItem(0)->Attributes->GetItem(0)->Value);
    EXPECT_EQ(1, tags.Count());
    // With one item in the list, -1 and 1 are the nearest indexes outside it on either side.
    for (int bad : {-1, 1}) {
        try {
            tags.GetItem(bad);
            ADD_FAILURE();
        } catch (const Exception &e) {
            EXPECT_STREQ("Invalid item index", e.what());
        }
    }
    tags.Clear();
    EXPECT_EQ(0, tags.Count());
}

TEST_F(BaseClassesTest, LinksAndWebPagesOfAnArticle) {
    const int32_t feed = addFeed("F", "http://f");
    const int32_t a = addArticle(feed, "a");
    const int32_t b = addArticle(feed, "b");
    const int32_t l1 = addLink("http://one");
    const int32_t l2 = addLink("http://two");
    linkArticle(a, l1);
    linkArticle(a, l2);
    // The page contains control characters and is built with an explicit length. Comparing it
    // after the load shows that the content is handled as bytes and comes back unchanged.
    const std::string page("<html>\x01\x02 bytes</html>", 20);
    const int32_t w = addWebPage(a, l1, page);

    TArticleLinks links(&db, a);
    // The order text uses the alias b of the load's own statement. Sorting in descending order
    // puts the link that was inserted last in front, which the insertion order alone would not do.
    links.Load(a, "b.link_id desc", 0, 0);
    ASSERT_EQ(2, links.Count());
    EXPECT_EQ(l2, links.GetItem(0)->LinkId);
    EXPECT_EQ("http://two", links.GetItem(0)->Link);
    EXPECT_EQ("http://one", links.GetItem(1)->Link);
    try {
        links.GetItem(2);
        ADD_FAILURE();
    } catch (const Exception &e) {
        EXPECT_STREQ("Link index out of bound", e.what());
    }
    TArticleLinks none(&db, b);
    none.Reload("", 0);
    EXPECT_EQ(0, none.Count());
    EXPECT_TRUE(none.Loaded);

    TArticleWebPage pages(&db, a);
    // The constructor doesn't take over the article id for this class: OwnerId is 0 even though a
    // was passed. Load therefore gets the id as an argument.
    EXPECT_EQ(0, pages.OwnerId);
    pages.Load(a);
    ASSERT_EQ(1, pages.Count());
    EXPECT_EQ(w, pages.GetItem(0)->Id);
    EXPECT_EQ(page, pages.GetItem(0)->Content);
    EXPECT_THROW(pages.GetItem(1), Exception);
}

TEST_F(BaseClassesTest, RelatedArticlesShareALinkOfAtMostTenArticles) {
    // Fields that a related article's feed should carry get values that differ from the defaults.
    // feedMD5 is set too, but the object must leave it empty, which shows that the joined load
    // reads only some of the columns.
    const int32_t f = static_cast<int32_t>(exec(
        "insert into feeds(title,link,homepage,httpGetTime,update_interval,archivesize,feedrating,"
        "lastHTTPCode,rtlEnabled,feedMD5) values('Feed G','http://g','http://g/',2500,20,9,2,304,1,'MD5') "
        "returning feed_id"));
    const int32_t x = addArticle(f, "x");
    const int32_t y = addArticle(f, "y");
    const int32_t lonely = addArticle(f, "lonely");
    const int32_t shared = addLink("http://shared");
    const int32_t popular = addLink("http://popular");
    linkArticle(x, shared);
    linkArticle(y, shared);
    linkArticle(x, popular);
    linkArticle(lonely, popular);
    // Together with x and lonely these nine make 11 articles on the popular link, one more than
    // allowed. It therefore relates nobody, while the shared link counts as a connection.
    for (int i = 0; i < 9; ++i)
        linkArticle(addArticle(f, "p" + std::to_string(i)), popular); // 11 articles on it
    // The deleted article uses the shared link as well. It must not be offered as related, so y is
    // the only result for x.
    const int32_t gone = addArticle(f, "gone", "b", 1);
    linkArticle(gone, shared);

    TArticlesExt related(&db);
    related.LoadRelated(x, "a1.id");
    ASSERT_EQ(1, related.Count());
    const TFilteredArticleProperty *r = related.GetItem(0);
    EXPECT_EQ(y, r->Id);
    EXPECT_EQ("y", r->Title);
    EXPECT_EQ("guid-y", r->Guid);
    EXPECT_EQ("", r->ArticleMD5);
    // Asserted, not just expected, because the lines that follow read through this pointer.
    ASSERT_TRUE(r->Feed);
    EXPECT_EQ(f, r->Feed->Id);
    EXPECT_EQ("Feed G", r->Feed->Title);
    EXPECT_EQ("http://g", r->Feed->Link);
    EXPECT_EQ("http://g/", r->Feed->Homepage);
    EXPECT_DOUBLE_EQ(2.5, r->Feed->HttpGetTime);
    EXPECT_EQ(20, r->Feed->UpdateInterval);
    EXPECT_EQ(9, r->Feed->ArchiveSize);
    EXPECT_EQ(2, r->Feed->Rating);
    EXPECT_EQ(304, r->Feed->LastHTTPCode);
    EXPECT_EQ(1, r->Feed->RtlEnabled);
    EXPECT_EQ("", r->Feed->FeedMD5);
    EXPECT_DOUBLE_EQ(-1.0, r->Feed->FeedModified);

    // The only link of this article is the popular one, so nothing is found. The same list object
    // is used again, and its former entry must be gone.
    related.LoadRelated(lonely, "");
    EXPECT_EQ(0, related.Count());
    EXPECT_TRUE(related.Loaded);
}

// ---------------------------------------------------------------------------------------------
// Enclosures

TEST_F(BaseClassesTest, EnclosureLoadsDecodeAddressesAndSelect) {
    const int32_t feed = addFeed("F", "http://f");
    const int32_t a = addArticle(feed, "a");
    const int32_t b = addArticle(feed, "b");
    // The address is stored with the HTML entity &amp;. The load has to turn it back into a plain
    // &, or the address would be wrong when requested.
    const int32_t e1 = addEnclosure(a, "http://e/1?x=1&amp;y=2", 2);
    const int32_t e2 = addEnclosure(a, "http://e/2", 0);
    const int32_t e3 = addEnclosure(b, "http://e/3", 2);
    // The extra text depends on the article: with an article the statement already has its
    // condition, so only an order by may follow. With -1 there is none, and the text may bring its
    // own where clause.
    struct Case {
        const char *name;
        int32_t article;
        std::string tail;
        std::vector<int32_t> expected;
    } cases[] = {
        {"one article", a, "order by enclosure_id", {e1, e2}},
        {"no article, downloaded", -1, "where download_status=2 order by enclosure_id", {e1, e3}},
        {"no article, everything", -1, "", {e1, e2, e3}},
        {"article without enclosures", 999, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TEnclosures encs(&db, c.article);
        encs.Load(c.article, c.tail, 0, 0);
        std::vector<int32_t> got;
        for (int i = 0; i < encs.Count(); ++i)
            got.push_back(encs.GetItem(i)->Id);
        // Two of the cases give no order, so the ids are sorted before comparing. The test is
        // about which rows are selected, not about their sequence.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.expected, got);
        EXPECT_TRUE(encs.Loaded);
    }
    TEnclosures encs(&db, a);
    encs.LoadById(e1, "", 0);
    ASSERT_EQ(1, encs.Count());
    const TEnclosuresProperty *e = encs.GetItem(0);
    EXPECT_EQ("http://e/1?x=1&y=2", e->Url);
    EXPECT_EQ(1234, e->Size);
    EXPECT_EQ("audio/mpeg", e->MediaType);
    EXPECT_EQ("/tmp/file.mp3", e->FileLocation);
    EXPECT_EQ(2, e->DownloadStatus);
    // The two calls show the difference on the same object: an id of 0 loads all three enclosures,
    // and an empty list loads none and also clears what was loaded before.
    encs.LoadByIds({0}, "enclosure_id", 0, 0);
    EXPECT_EQ(3, encs.Count());
    encs.LoadByIds({}, "", 0, 0);
    EXPECT_EQ(0, encs.Count());
    try {
        encs.GetItem(0);
        ADD_FAILURE();
    } catch (const Exception &ex) {
        EXPECT_STREQ("Enclosure index out of bounds", ex.what());
    }
}

TEST_F(BaseClassesTest, DownloadedEnclosuresComeWithTheirArticleAndFeed) {
    // India is 330 minutes from UTC. The check on the creation date allows 0.01 minutes, so a date
    // that wasn't converted to local time can't pass.
    ScopedZone zone("Asia/Kolkata");
    const int32_t feed = addFeed("Feed F", "http://f");
    const int32_t a = static_cast<int32_t>(
        exec("insert into articles(feed_id,title,body,link,created) values(?,'T','B','http://a?x&amp;y',?) "
             "returning id",
             {I(feed), D(45000.5)}));
    const int32_t older = addEnclosure(a, "http://e/old", 2, 45000);
    // No article has this id. The enclosure must be listed all the same, so its file can still be
    // found when the article is gone.
    const int32_t orphan = addEnclosure(987654, "http://e/orphan", 2, 45002);
    const int32_t newest = addEnclosure(a, "http://e/new", 2, 45003);
    // Has the latest start of all but was never downloaded. It would be first in the list if the
    // load didn't filter by status.
    addEnclosure(a, "http://e/waiting", 0, 45004);

    TEnclosuresExt ext(&db);
    // Without an order text the latest download comes first: the starts 45003, 45002 and 45000
    // give newest, orphan, older.
    ext.LoadAll("", 0, 0);
    ASSERT_EQ(3, ext.Count());
    EXPECT_EQ(newest, ext.GetItem(0)->Id);
    EXPECT_EQ(orphan, ext.GetItem(1)->Id);
    EXPECT_EQ(older, ext.GetItem(2)->Id);
    const TEnclosuresExtProperty *n = ext.GetItem(0);
    EXPECT_EQ(a, n->ArticleId);
    EXPECT_EQ("http://a?x&y", n->ArticleLink);
    EXPECT_EQ("T", n->ArticleTitle);
    EXPECT_EQ("B", n->ArticleBody);
    EXPECT_TRUE(Near(UtcToLocal(45000.5), n->ArticleCreated, 0.01));
    EXPECT_EQ(feed, n->FeedId);
    EXPECT_EQ("Feed F", n->FeedTitle);
    const TEnclosuresExtProperty *o = ext.GetItem(1);
    // Without an article the ids are 0 and the texts empty. The creation date is filled with the
    // current local time and not with -1, so this list always has a date to show.
    EXPECT_EQ(0, o->ArticleId);
    EXPECT_EQ("", o->ArticleLink);
    EXPECT_EQ("", o->ArticleTitle);
    EXPECT_EQ("", o->ArticleBody);
    EXPECT_TRUE(Near(CurrentLocalTime(), o->ArticleCreated, 2));
    EXPECT_EQ(0, o->FeedId);
    EXPECT_EQ("", o->FeedTitle);

    // Each of these loads replaces the previous result: first three entries become one, then the
    // empty list leaves none.
    ext.LoadById(older, "", 0, 0);
    ASSERT_EQ(1, ext.Count());
    EXPECT_EQ(older, ext.GetItem(0)->Id);
    ext.LoadByIds({}, "", 0, 0);
    EXPECT_EQ(0, ext.Count());
}

} // namespace
