// Feed intake on real database files: format detection and repair, RSS 0.9x/2.0, RDF and Atom documents
// from tests/data/feeds, article identity across re-fetches, failures and their events, scheduling.
#include "kelpo_WorkerThreadPrAtomRssFeeds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "kelpo_BaseClasses.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Utilities.h"
#include "support/http_test_server.h"
#include "support/test_database.h"
#include "support/test_support.h"

using namespace kelpo;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Builds text by count, so the expected sizes can be worked out by hand; a count of zero or less
// gives an empty string. It counts copies of s, not bytes: 296 copies of "é" are 296 characters
// but 592 bytes in UTF-8.
std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Gives the whole content of a document from the feeds folder of the test data. Tests edit the
// returned copy, so the file on disk stays as it is for the other tests.
std::string feedFile(const std::string &name) {
    return testsupport::readFile(testsupport::dataFile("feeds/" + name));
}

// Each test works on its own copy of the template database.
class IntakeTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The helper is a global of the whole process,
    // which JobLoopTest also sets up and frees, so it is created only when none exists yet.
    static void SetUpTestSuite() {
        if (!GlobalDbHelper)
            CreateGlobalDbHelper();
    }
    static void TearDownTestSuite() { FreeGlobalDbHelper(); }

    // The order matters: the file must be copied before the connection can open it, the file name
    // and write mode are set before open, and the worker comes last because it is built on the
    // connection.
    void SetUp() override {
        testsupport::CopyTemplateDatabase(dir / "test.fdb");
        conn.setFileName((dir / "test.fdb").string());
        conn.setAsyncWrites(true);
        conn.open();
        makeWorker();
    }
    // Undoes SetUp from the other end. The worker and the loaded feeds were both built on a
    // pointer to conn, so they go before the connection is closed. The directory goes later still,
    // with the fixture itself.
    void TearDown() override {
        worker.reset();
        feeds.reset();
        conn.close();
    }

    // Gives the worker an empty environment, without dispatcher or configuration. With no
    // dispatcher the events arrive inside the call that raises them, which is why tests can look
    // at the collected lists as soon as run returns.
    void makeWorker() {
        worker = std::make_unique<TkelpoWorkerThreadPrAtomRssFeeds>(TkelpoWorkerEnvironment{}, &conn);
        // Keeps what the tests compare and drops the thread and item numbers, the unnamed code and
        // the data pointer. JobLoopTest is the fixture that deletes the data pointer it gets.
        worker->OnFeedProcessed = [this](uint32_t, int32_t, const std::string &url, int32_t feedId,
                                         const std::string &title, int32_t items, TFeedOpType op, void *,
                                         int32_t code, int32_t, TErrorCategory cat, const std::string &msg,
                                         const TDynIntArray &ids) {
            // Brace initialization goes by position, so this list must follow the field order of
            // Processed. Title and message are both strings and would change places without an
            // error from the compiler.
            processed.push_back({url, feedId, title, items, op, code, cat, msg, ids});
        };
        worker->OnNoNeedForUpdate = [this](int32_t feedId, const std::string &) { noNeed.push_back(feedId); };
        worker->OnFeedAutoDiscovery = [this](const std::string &url, const TStrings &urls, const TStrings &) {
            discovered.push_back(url);
            discoveredUrls = urls;
        };
    }

    // One finished-feed event as the handler received it. feedId is -1 when a feed being added was
    // not stored; items counts new articles and ids holds the ids reported with them.
    struct Processed {
        std::string url;
        int32_t feedId;
        std::string title;
        int32_t items;
        TFeedOpType op;
        int32_t code;
        TErrorCategory cat;
        std::string msg;
        TDynIntArray ids;
    };

    // Runs one feed job: feedId below 1 adds a feed from url, else updates the stored feed.
    void run(const std::string &body, int32_t feedId = -1,
             const std::string &url = "http://feeds.example.com/f.xml", int code = 200,
             const std::string &contentType = "application/rss+xml", const std::string &lastModified = "",
             bool withStream = true, bool transferFailed = false) {
        // The three event lists describe one job only, so they start empty here. discoveredUrls is
        // not cleared: read it only when discovered has an entry, otherwise it still holds the
        // addresses of an earlier job.
        processed.clear();
        noNeed.clear();
        discovered.clear();
        // The payload stands for a finished transfer, so intake runs without a network. withStream
        // separates an answer with an empty body from one that has no stream at all, which the
        // worker treats differently: without a stream the answer code is not stored.
        TkelpoTrdJobPropClass payload(url, withStream ? 1 : 0);
        if (withStream)
            payload.Stream->WriteBytes(body);
        payload.ResultCode = code;
        payload.ContentType = contentType;
        payload.Url = url;
        payload.LastModified = lastModified;
        payload.Failed = transferFailed;
        // Stays null for a feed being added. Null together with a FeedId below 1 makes the job an
        // insert; a loaded row together with its id makes it an update.
        TFeedProperty *row = nullptr;
        if (feedId > 0) {
            // The list is a member and not a local because row points into it: the item must stay
            // alive while ProcessFeed works with it. The next update job replaces the list, and
            // with it the item.
            feeds = std::make_unique<TFeeds>(&conn);
            feeds->LoadByIds({feedId}, "[AllowOPML]", 2147483647, 0);
            // A fatal assertion ends run but not the test that called it. The caller then goes on
            // with the lists cleared above, so its own check of processed.size() fails as well
            // instead of reading an old event.
            ASSERT_EQ(feeds->Count(), 1);
            row = feeds->GetItem(0);
            worker->FeedTitle = row->Title;
        }
        // The job's identity is set before BeginFeedJob, and ProcessFeed comes last.
        // FetchedFeedIsStoredAndAnsweredWith304WhenUnchanged keeps the same order when it drives
        // SendRequest by hand.
        worker->FeedId = feedId;
        worker->JobUrl = url;
        worker->BeginFeedJob();
        worker->ProcessFeed(&payload, nullptr, row);
    }

    // Adds a feed and gives its id (the test fails when it was not stored).
    int32_t add(const std::string &file, const std::string &url = "http://feeds.example.com/f.xml") {
        // Goes the same way as any job, with feedId -1 and a plain 200 answer. The checks below
        // are of the EXPECT kind because the ASSERT macros return without a value and cannot be
        // used in a function that gives an id.
        run(feedFile(file), -1, url);
        EXPECT_EQ(processed.size(), 1u);
        // Guards the access to processed[0] below. The -1 returned here is the same value a failed
        // add reports, so the callers' ASSERT_GT(id, 0) stops the test in both cases.
        if (processed.empty())
            return -1;
        EXPECT_EQ(processed[0].cat, noErrors) << processed[0].msg;
        return processed[0].feedId;
    }

    // Reads through a transaction of its own that starts now, so it sees what is committed at this
    // moment. Changes another transaction still holds open stay invisible, which
    // AFailedPurgeTakesNothingAndReportsNone makes use of.
    Rows rows(const std::string &sql) {
        platform::fb::Transaction tr(&conn);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        Rows out;
        while (!q.eof()) {
            std::vector<std::string> row;
            // Each column is read as text whatever its SQL type, so numbers come back as "200" and
            // not 200. NULL gets a text of its own to keep it apart from an empty string.
            for (int c = 0; c < q.fieldCount(); ++c)
                row.push_back(q.fieldIsNull(c) ? "<null>" : q.fieldAsBlob(c));
            out.push_back(row);
            q.next();
        }
        q.close();
        tr.commit();
        return out;
    }
    std::string value(const std::string &sql) {
        Rows r = rows(sql);
        return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
    }
    int count(const std::string &sql) { return std::stoi(value(sql)); }
    // Reads a time as a TDateTime, a count of days, without going through text. No row and NULL
    // both give -1, which lies far from the dates used here, so a comparison with near fails
    // rather than passing by chance.
    double dateValue(const std::string &sql) {
        platform::fb::Transaction tr(&conn);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        double v = q.eof() || q.fieldIsNull(0) ? -1 : q.fieldAsDateTime(0);
        q.close();
        tr.commit();
        return v;
    }
    // Commits before it returns, so the worker's next transaction finds the change. The statements
    // that prepare a feed between two runs depend on that.
    void exec(const std::string &sql) {
        platform::fb::Transaction tr(&conn);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        q.close();
        tr.commit();
    }

    // Declared first and therefore destroyed last: the database file lies in this directory, and
    // the connection object must be gone before the directory is.
    testsupport::TempDir dir;
    TDbConnWrapper conn;
    std::unique_ptr<TkelpoWorkerThreadPrAtomRssFeeds> worker;
    std::unique_ptr<TFeeds> feeds;
    std::vector<Processed> processed;
    std::vector<int32_t> noNeed;
    std::vector<std::string> discovered;
    TStrings discoveredUrls;
};

// Builds the expected instant from its parts and converts nothing. The caller has to do the zone
// arithmetic: 09:30 at +01:00 is written as 8, 30.
TDateTime utc(int y, int mo, int d, int h, int mi, int s) {
    return EncodeDateTime(y, mo, d, h, mi, s, 0);
}

// Compares two day counts. One second is 1/86400 of a day, so a difference of one second passes
// and one of two seconds fails; exact equality would break on the rounding of fractions of a day.
bool near(double a, double b) {
    return std::fabs(a - b) < 1.5 / 86400.0;
}

} // namespace

// ---- repair and recognition ---------------------------------------------------------------------

TEST(FeedRepair, DeclarationAndEuroByte) {
    // out is the whole text expected after the call and changed the expected return value. The
    // euro cases differ in the declaration alone: byte 0x80 becomes &#8364; (U+20AC) after the
    // double-quoted lower-case iso-8859-1, and stays after the single-quoted upper-case spelling
    // and after UTF-8.
    struct Case {
        std::string in, out;
        bool changed;
    } cases[] = {
        {"<rss/>", "<?xml version=\"1.0\" ?><rss/>", true},
        // a declaration beyond the first 512 bytes does not count
        {std::string(600, ' ') + "<?xml version=\"1.0\"?><rss/>",
         "<?xml version=\"1.0\" ?>" + std::string(600, ' ') + "<?xml version=\"1.0\"?><rss/>", true},
        {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><t>5\x80</t>",
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><t>5&#8364;</t>", true},
        {"<?xml version='1.0' encoding='ISO-8859-1'?><t>5\x80</t>",
         "<?xml version='1.0' encoding='ISO-8859-1'?><t>5\x80</t>", false},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><t>\x80</t>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><t>\x80</t>", false},
        {"", "", false},
    };
    for (const auto &c : cases) {
        // RepairFeedXml edits its argument in place, so it works on a copy and c.in is still there
        // for the failure message. When nothing is to be changed the text must come back
        // identical, the empty one included.
        std::string bytes = c.in;
        EXPECT_EQ(TkelpoWorkerThreadPrAtomRssFeeds::RepairFeedXml(bytes), c.changed) << c.in;
        EXPECT_EQ(bytes, c.out);
    }
}

// The sample holds the three cases: a return between two letters, one that belongs to a CR LF pair
// and one at the very end. The pair stays as it is, and the last return is converted although no
// byte follows it.
TEST(FeedRepair, LoneCarriageReturnsBecomeLineFeeds) {
    std::string bytes = "a\rb\r\nc\r";
    TkelpoWorkerThreadPrAtomRssFeeds::FixLineBreaks(bytes);
    EXPECT_EQ(bytes, "a\nb\r\nc\n");
}

// A marker counts when it opens an element, in either letter case, outside a comment. The type
// attribute "application/rss+xml" of a link is no marker, and a comment that is never closed hides
// everything after it.
TEST(FeedRepair, FeedMarkersOutsideComments) {
    struct Case {
        const char *text;
        bool feed;
    } cases[] = {
        {"  <RSS version=\"2.0\">", true},
        {"<html><!-- <rss> --><body></body></html>", false},
        {"<!-- <rss> --><rss>", true},
        {"<!-- a --> <feed xmlns=\"x\">", true},
        {"<html><link type=\"application/rss+xml\"></html>", false},
        {"<rdf:RDF>", true},
        {"<!-- never closed <feed>", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TkelpoWorkerThreadPrAtomRssFeeds::IsFeedContent(c.text), c.feed) << c.text;
    // Here the marker starts at byte 5000 + 1 + 4096 = 9097, behind a long run of text that is not
    // a feed, and must not be found. The search is therefore limited, and a late <rss> does not
    // turn a page into a feed.
    EXPECT_FALSE(TkelpoWorkerThreadPrAtomRssFeeds::IsFeedContent(std::string(5000, ' ') + "x" +
                                                                 std::string(4096, 'y') + "<rss>"));
}

// Title and description are joined with nothing between them. The result is "MD5-" and 32
// upper-case hexadecimal digits. Stored articles are found again by this text, so another
// encoding, letter case or separator would turn known articles into new ones.
TEST(FeedRepair, DigestIsMd5OverUtf16Le) {
    // Computed independently: MD5 of UTF-16LE("Crane maintenance" + "Crane 4 is out of service until
    // Friday.").
    EXPECT_EQ(TkelpoWorkerThreadPrAtomRssFeeds::ArticleDigest("Crane maintenance",
                                                              "Crane 4 is out of service until Friday."),
              "MD5-F5D35A38DEE7277691CD7D071359E019");
    // The base is the address up to and including its last slash, so the file name y.html goes. A
    // text without scheme and host is no base, and the answer is empty.
    EXPECT_EQ(TkelpoWorkerThreadPrAtomRssFeeds::ValidateBaseUrl("http://a.example/x/y.html"),
              "http://a.example/x/");
    EXPECT_EQ(TkelpoWorkerThreadPrAtomRssFeeds::ValidateBaseUrl("relative/path"), "");
}

// ---- RSS 2.0 -------------------------------------------------------------------------------------

TEST_F(IntakeTest, Rss20NewFeedStoresChannelItemsCategoriesAndEnclosures) {
    const int32_t id = add("rss20_full.xml");
    // Fatal, because each statement below picks rows by this id; with -1 the test would only add a
    // row of misleading failures.
    ASSERT_GT(id, 0);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].op, cInsert);
    EXPECT_EQ(processed[0].items, 4);
    EXPECT_EQ(processed[0].ids.size(), 4u);
    EXPECT_EQ(processed[0].title, "Harbour Notes");

    // One statement fetches the channel's fields together, and the order of the columns is the
    // order of the expected list. The link column holds the address the job used, while homepage
    // comes out of the document.
    Rows feed = rows(Format("select title,homepage,description,language_,type_,feedmodifiedTZ,lastHTTPCode,"
                            "rtlEnabled,link from feeds where feed_id=%d",
                            id));
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0], (std::vector<std::string>{"Harbour Notes", "http://news.example.org/",
                                                 "Daily notes from the harbour office", "en-gb", "RSS",
                                                 "**+0100", "200", "0", "http://feeds.example.com/f.xml"}));
    // lastBuildDate 09:30 +0100 is 08:30 UTC.
    EXPECT_TRUE(near(dateValue(Format("select feedmodified from feeds where feed_id=%d", id)),
                     utc(2026, 12, 14, 8, 30, 0)));

    // The same item is read in both forms: body keeps the markup, summary is the plain text.
    // modifiedTZ is selected but not compared; the instant itself is checked apart below, in UTC.
    Rows ferry = rows(
        "select guid,body,summary,creator,link,modifiedTZ from articles where guid='harbour-ferry-2026-12'");
    ASSERT_EQ(ferry.size(), 1u);
    EXPECT_EQ(ferry[0][1], "<p>The <b>winter</b> timetable starts on Monday.</p>");
    EXPECT_EQ(ferry[0][2], "The winter timetable starts on Monday.");
    EXPECT_EQ(ferry[0][3], "Ann Quay");
    EXPECT_EQ(ferry[0][4], "http://news.example.org/2026/12/ferry");
    EXPECT_TRUE(near(dateValue("select modified from articles where guid='harbour-ferry-2026-12'"),
                     utc(2026, 12, 14, 7, 15, 0)));
    // Categories become keywords split at nothing (no separator for a new feed); unknown elements custom
    // tags.
    EXPECT_EQ(count("select count(*) from article_keywords ak join articles a on a.id=ak.article_id "
                    "where a.guid='harbour-ferry-2026-12'"),
              2);
    EXPECT_EQ(count("select count(*) from articles_customfields c join customfield_definitions d "
                    "on d.customfield_id=c.customfield_id where d.customfield_tag='comments'"),
              1);
    // The columns are joined with '|' so that one text comparison covers address, size and type.
    EXPECT_EQ(value("select url_||'|'||size_||'|'||type_ from enclosures"),
              "http://media.example.org/ferry.mp3|123456|audio/mpeg");
    // What an item names belongs to its own row, whose id exists only once the row is written.
    EXPECT_EQ(value("select a.guid from enclosures e join articles a on a.id=e.article_id"),
              "harbour-ferry-2026-12");
    EXPECT_EQ(count("select count(*) from articles_customfields c join articles a on a.id=c.article_id "
                    "where a.guid='harbour-ferry-2026-12'"),
              1);

    // Without guid the digest is the identity.
    EXPECT_EQ(count("select count(*) from articles where guid='MD5-F5D35A38DEE7277691CD7D071359E019' "
                    "and articleMD5='MD5-F5D35A38DEE7277691CD7D071359E019'"),
              1);
    // A permalink guid fills an empty link; a non-permalink guid does not.
    EXPECT_EQ(value("select link from articles where guid='http://news.example.org/p/77'"),
              "http://news.example.org/p/77");
    // The item stays in the database with an empty link, not NULL. It is also the one of the four
    // articles that has no row in articles_links, hence the count of three below.
    EXPECT_EQ(value("select link from articles where guid='http://news.example.org/p/78'"), "");
    // Links of the articles that have one; the channel's own custom tags for a new feed.
    EXPECT_EQ(count("select count(*) from articles_links"), 3);
    EXPECT_EQ(count("select count(*) from feeds_customfields"), 2); // generator, ttl (image is not kept)
}

// A new article's keywords are written with its row; what it stores must be what the keyword-cache
// trigger makes of the same categories linked one by one to a stored article.
TEST_F(IntakeTest, NewArticlesKeywordCacheIsTheTriggersOwn) {
    // Pairs of guid and categories, kept in a vector because order matters: keywords enter the
    // cache in the order they first come. "repeats" has both spellings and comma lists, so its
    // result needs the separator that is set on the feed further down.
    std::vector<std::pair<std::string, std::vector<std::string>>> items{
        {"repeats", {"Shared, Alpha", "alpha", "Beta,SHARED", "beta"}},
        {"non-ascii", {"Ärger, Übermut", "ÄRGER", "日本語", "Ωmega"}},
        {"stored with blanks", {"Spaced", "Next"}},
        {"long", {}},
        {"more links than a statement takes", {}},
    };
    // The running number keeps the twelve names different, otherwise they would merge into one
    // keyword. Joined by ", " they make 12 x 300 + 11 x 2 = 3622 characters, so the cut falls
    // inside the last names; a cut at 3000 bytes would leave far fewer characters.
    for (int i = 0; i < 12; ++i) // 12 x 300 characters: the cache is cut at 3000 characters, not bytes
        items[3].second.push_back(Repeat("é", 296) + Format("%04d", i));
    for (int i = 0; i < 40; ++i)
        items[4].second.push_back(Format("tag%d", i));
    // Writes the same items once as RSS and once as Atom, so both processors are held to the same
    // cache. It captures items by reference and must be called after the two long lists have been
    // filled.
    const auto document = [&](bool atom) {
        std::string d = atom ? "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>K</title><id>urn:k</id>"
                               "<updated>2026-12-20T10:00:00Z</updated>"
                             : "<rss version=\"2.0\"><channel><title>K</title><link>http://k.example/</link>";
        for (const auto &[guid, categories] : items) {
            if (atom) {
                d += "<entry><id>" + guid + "</id><title>" + guid +
                     "</title><updated>2026-12-20T10:00:00Z"
                     "</updated><summary>s</summary>";
                for (const auto &c : categories)
                    d += "<category term=\"" + c + "\"/>";
                d += "</entry>";
            } else {
                d += "<item><guid isPermaLink=\"false\">" + guid + "</guid><title>" + guid +
                     "</title><description>s</description>";
                for (const auto &c : categories)
                    d += "<category>" + c + "</category>";
                d += "</item>";
            }
        }
        return d + (atom ? "</feed>" : "</channel></rss>");
    };
    // Gives the cache text and the linked keyword ids of one article. The ids are sorted in the
    // inner select, so two ways of linking compare equal when they link the same set, whatever the
    // order of the rows.
    const auto keywordsOf = [&](const std::string &guid) {
        return rows("select a.keywordCache, (select list(k.keyword_id) from (select keyword_id from "
                    "article_keywords where article_id=a.id order by keyword_id) k) from articles a "
                    "where a.guid='" +
                    guid + "'");
    };
    // A keyword the tag editor stored with blanks at the end: the look-up's equality finds it.
    exec("insert into keywords(value_) values('spaced  ')");
    for (bool atom : {false, true}) {
        SCOPED_TRACE(atom ? "atom" : "rss");
        // Both rounds use the same guids, and the look-ups go by guid alone, so the articles of
        // the first round must be gone. The keywords table is left alone: the row stored with
        // blanks has to serve both rounds.
        exec("delete from articles");
        exec("delete from article_keywords");
        const std::string url = atom ? "http://feeds.example.com/a.xml" : "http://feeds.example.com/r.xml";
        // The feed is first added from another document because a new feed has no keyword
        // separator. Only when the feed's row exists can the separator be set, and the document
        // under test then arrives as an update with five new items.
        const int32_t id = add("rss20_full.xml", url);
        ASSERT_GT(id, 0);
        exec(Format("update feeds set keywordSeparator=',' where feed_id=%d", id));
        run(document(atom), id, url);
        ASSERT_EQ(processed.size(), 1u);
        ASSERT_EQ(processed[0].cat, noErrors) << processed[0].msg;
        ASSERT_EQ(processed[0].items, 5);

        for (const auto &[guid, categories] : items) {
            SCOPED_TRACE(guid);
            // Taken before the links are removed: this is what the worker wrote together with the
            // new row, and the reference is built on the same article afterwards.
            const Rows stored = keywordsOf(guid);
            ASSERT_EQ(stored.size(), 1u);
            // The same categories again through the trigger, on the row as it stands.
            const std::string articleId = value("select id from articles where guid='" + guid + "'");
            // Puts the article back to the state without any keyword. Links and cache are cleared
            // both, since a leftover cache text would be mixed into what the trigger builds.
            exec("delete from article_keywords where article_id=" + articleId);
            exec("update articles set keywordCache='' where id=" + articleId);
            TTranWrapper tr(&conn);
            TQueryWrapper q(&tr);
            // One call for each category, in document order, with the same "," that the feed has.
            // keywordsOf reads in another transaction while tr is still in scope, so the
            // comparison relies on these calls having made their links visible.
            for (const auto &c : categories)
                ASSERT_TRUE(GlobalDbHelper->StoreCategoryKeywords(&q, std::stoi(articleId), ",", c));
            EXPECT_EQ(stored, keywordsOf(guid));
        }
        // "Shared, Alpha" gives shared and alpha, "alpha" is known already, "Beta,SHARED" adds
        // beta and the last "beta" nothing. A fixed text is checked here too, because the
        // comparison above would also pass if both ways were wrong alike.
        EXPECT_EQ(value("select keywordCache from articles where guid='repeats'"), "shared, alpha, beta");
        // "Spaced" is matched to the keyword row 'spaced  ', as SQL equality ignores blanks at the
        // end. The cache then takes the text of the row and not of the document, blanks included.
        EXPECT_EQ(value("select keywordCache from articles where guid='stored with blanks'"),
                  "spaced  , next");
        EXPECT_EQ(count("select char_length(keywordCache) from articles where guid='long'"), 3000);
    }
}

// An update stores keywords for its new items only, in the order they first come: the categories
// of an unchanged or deleted stored article, or of an item the processor does not take (RSS items
// beside a channel that has its own, items inside an RDF channel), make no keyword row.
TEST_F(IntakeTest, AnUpdateStoresOnlyItsNewItemsKeywordsInTheOrderTheyCome) {
    // One feed format: how an item is written with its guid and categories, and how items and
    // strays are put into a document. The loop below then runs the same story for the three
    // formats.
    struct Kind {
        std::string label, contentType;
        std::function<std::string(const std::string &, const std::vector<std::string> &)> item;
        std::function<std::string(const std::string &, const std::string &)> document; // items, strays
    };
    // For RSS and RDF the elements alternate, so {"Beta", "ZETA", "gamma", "First"} comes out as
    // category, dc:subject, category, dc:subject. The expected order is therefore kept only if
    // both elements feed one common list.
    const auto categories = [](const std::vector<std::string> &names, bool atom) {
        std::string s; // RSS: every second one as dc:subject
        for (size_t i = 0; i < names.size(); ++i)
            s += atom ? "<category term=\"" + names[i] + "\"/>"
                      : (i % 2 ? "<dc:subject>" + names[i] + "</dc:subject>"
                               : "<category>" + names[i] + "</category>");
        return s;
    };
    const auto rssItem = [&](const std::string &guid, const std::vector<std::string> &names) {
        return "<item><guid isPermaLink=\"false\">" + guid + "</guid><title>" + guid +
               "</title><description>d</description>" + categories(names, false) + "</item>";
    };
    // The lambdas capture categories by reference, and so does rssItem, which is copied into the
    // first entry. The list must not outlive these locals.
    const std::vector<Kind> kinds{
        {"rss", "application/rss+xml", rssItem,
         [](const std::string &items, const std::string &strays) {
             // The strays follow the closed channel here. This channel has items of its own, so
             // items outside it are to be passed over.
             return "<rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel><title>K"
                    "</title><link>http://k.example/</link>" +
                    items + "</channel>" + strays + "</rss>";
         }},
        {"rdf", "application/rdf+xml",
         [&](const std::string &guid, const std::vector<std::string> &names) {
             return "<item rdf:about=\"http://k.example/" + guid + "\"><title>" + guid +
                    "</title><description>d</description>" + categories(names, false) + "</item>";
         },
         [&](const std::string &items, const std::string &strays) {
             // RDF is the other way round: its items stand beside the channel, and the strays are
             // put inside it.
             return "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                    "xmlns=\"http://purl.org/rss/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                    "<channel "
                    "rdf:about=\"http://k.example/\"><title>K</title><link>http://k.example/</link>" +
                    strays + "</channel>" + items + "</rdf:RDF>";
         }},
        {"atom", "application/atom+xml",
         [&](const std::string &guid, const std::vector<std::string> &names) {
             return "<entry><id>urn:" + guid + "</id><title>" + guid +
                    "</title><updated>2026-12-20T10:00:00Z</updated><summary>d</summary>" +
                    categories(names, true) + "</entry>";
         },
         [](const std::string &items, const std::string &) {
             // The second parameter has no name and is dropped: the Atom variant has no place for
             // strays, and the loop passes an empty text for it.
             return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>K</title><id>urn:k</id>"
                    "<updated>2026-12-20T10:00:00Z</updated>" +
                    items + "</feed>";
         }},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.label);
        // Keywords are emptied as well, not just articles and links. The list of words checked
        // below is read from the whole table in order of id, so words left by the previous format
        // would show up in it.
        exec("delete from articles");
        exec("delete from article_keywords");
        exec("delete from keywords");
        const std::string url = "http://feeds.example.com/" + k.label + ".xml";
        // The first document adds the feed with two articles, of which "kept" has one keyword and
        // "gone" none. That leaves "first" as the only word in the table before the update.
        run(k.document(k.item("kept", {"First"}) + k.item("gone", {}), ""), -1, url, 200, k.contentType);
        ASSERT_EQ(processed.size(), 1u);
        ASSERT_EQ(processed[0].cat, noErrors) << processed[0].msg;
        const int32_t feedId = processed[0].feedId;
        // Rows are picked by title in this test because the guid is built differently in each
        // format, for instance "urn:gone" in Atom. Marking the row deleted keeps it in the table,
        // so the next document still meets it.
        exec("update articles set deleted=1 where title='gone'");
        // The stored items name new categories now, as do items the processor passes over.
        const std::string strays = k.label == "atom" ? "" : k.item("stray", {"Stray"});
        // Only n1 and n2 are new. "Later" sits on an unchanged article, "Ghost" on a deleted one
        // and "Stray" on an item that is not taken; none of the three may reach the keywords
        // table.
        run(k.document(k.item("kept", {"First", "Later"}) + k.item("gone", {"Ghost"}) +
                           k.item("n1", {"Zeta", "alpha"}) + k.item("n2", {"Beta", "ZETA", "gamma", "First"}),
                       strays),
            feedId, url, 200, k.contentType);
        ASSERT_EQ(processed.size(), 1u);
        ASSERT_EQ(processed[0].cat, noErrors) << processed[0].msg;
        EXPECT_EQ(processed[0].items, 2);
        // "first" is left from the first document; zeta and alpha come with n1, beta and gamma
        // with n2. "ZETA" and "First" of n2 find existing rows, so they add a link but no new
        // word.
        EXPECT_EQ(rows("select list(value_, ' ') from (select value_ from keywords order by id)"),
                  (Rows{{"first zeta alpha beta gamma"}}));
        EXPECT_EQ(rows("select title, keywordCache from articles where deleted=0 order by id"),
                  (Rows{{"kept", "first"}, {"n1", "zeta, alpha"}, {"n2", "beta, zeta, gamma, first"}}));
        // One link for "kept", two for n1 and four for n2.
        EXPECT_EQ(count("select count(*) from article_keywords"), 7);
    }
}

TEST_F(IntakeTest, UnchangedDocumentStoresNothingAndChangedItemIsRewrittenNotDuplicated) {
    const int32_t id = add("rss20_full.xml");
    ASSERT_GT(id, 0);
    // Puts the id and time of last update of all articles into one text. Any rewritten row gets
    // another time and any new row another entry, so comparing this text later shows that nothing
    // was touched.
    const std::string before = value("select list(id||lastTimeUpdated) from articles");

    // Byte-for-byte the same: no need for an update.
    run(feedFile("rss20_full.xml"), id);
    // An unchanged document is answered by the other event alone: the feed's id is announced here,
    // and no finished-feed event follows.
    EXPECT_EQ(noNeed, (std::vector<int32_t>{id}));
    EXPECT_TRUE(processed.empty());
    EXPECT_EQ(count("select count(*) from articles"), 4);
    EXPECT_EQ(value(Format("select lastHTTPCode from feeds where feed_id=%d", id)), "200");

    // A different document carrying the same items: processed, nothing stored or rewritten.
    std::string doc = feedFile("rss20_full.xml");
    // Thirteen characters replace thirteen, in a part of the document that is no item. The
    // document as a whole differs, so it is processed in full, yet no article has changed.
    doc.replace(doc.find("Pressmill 4.2"), 13, "Pressmill 4.3");
    run(doc, id);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].op, cUpdate);
    EXPECT_EQ(processed[0].items, 0);
    EXPECT_TRUE(processed[0].ids.empty());
    EXPECT_EQ(count("select count(*) from articles"), 4);
    EXPECT_EQ(value("select list(id||lastTimeUpdated) from articles"), before);
    EXPECT_EQ(count("select count(*) from enclosures"), 1);
    EXPECT_EQ(count("select count(*) from articles_links"), 3);

    // A changed description of an item with guid: the same row is rewritten.
    doc.replace(doc.find("Crane 4 is out"), 14, "Crane 5 is out");
    // The search text includes the closing tag to hit the plain description and not another place
    // with the same sentence. Only the first 38 characters are replaced, which is the sentence
    // itself, so the tag stays.
    doc.replace(doc.find("The winter timetable starts on Monday.</description>"), 38,
                "The winter timetable starts on Tuesday.");
    run(doc, id);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(count("select count(*) from articles"), 5); // the guid-less item changed identity: a new one
    EXPECT_EQ(count("select count(*) from articles where guid='harbour-ferry-2026-12'"), 1);
    EXPECT_EQ(value("select summary from articles where guid='harbour-ferry-2026-12'"),
              "The winter timetable starts on Tuesday.");
    // Two items changed, but the event counts one: the article with a guid was rewritten in its
    // row, and only the guid-less item, whose digest is its identity, came in as new.
    EXPECT_EQ(processed[0].items, 1);
}

TEST_F(IntakeTest, GuidChangeMatchedByDigestAndDeletedArticleIgnored) {
    const int32_t id = add("undeclared_prefix.xml");
    ASSERT_GT(id, 0);
    std::string doc = feedFile("undeclared_prefix.xml");
    // The guid changes while title and description stay, so the look-up by guid fails and the one
    // by digest succeeds. Without that second look-up a feed that renumbers its items would double
    // them.
    doc.replace(doc.find("photo-1"), 7, "photo-one");
    run(doc, id);
    EXPECT_EQ(count("select count(*) from articles"), 1);
    EXPECT_EQ(value("select guid from articles"), "photo-1"); // matched by digest, not rewritten

    // From here on the article counts as deleted by the user but its row remains. The row is what
    // lets the worker recognise the item and leave it out.
    exec("update articles set deleted=1");
    doc = feedFile("undeclared_prefix.xml");
    // The original guid is back and the text is new, which would rewrite a live article. For a
    // deleted one it must do nothing: no new row, no return of the old one.
    doc.replace(doc.find("Look &amp; see"), 14, "Look &amp; look");
    run(doc, id);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].items, 0);
    // Counts without looking at the deleted flag, so a second row would be seen whether it was
    // live or not.
    EXPECT_EQ(count("select count(*) from articles"), 1);
}

TEST_F(IntakeTest, UnchangedArticleGainsLaterEnclosureOnce) {
    const int32_t id = add("rss20_full.xml");
    std::string doc = feedFile("rss20_full.xml");
    // A replacement of length zero inserts. The new element goes in front of <comments>, and the
    // item's title and description stay as they are, so the article counts as unchanged.
    doc.replace(doc.find("<comments>"), 0,
                "<enclosure url=\"http://media.example.org/ferry2.mp3\" length=\"9\" type=\"audio/mpeg\"/>");
    run(doc, id);
    EXPECT_EQ(count("select count(*) from enclosures"), 2);
    // Changes a letter outside the items so that the document is not skipped as identical. Both
    // enclosures are then read again and have to be recognised as stored.
    doc.replace(doc.find("Pressmill"), 9, "Pressmilk");
    run(doc, id);
    EXPECT_EQ(count("select count(*) from enclosures"), 2);
}

TEST_F(IntakeTest, ItemsBeforeTheChannelDatesTakeThePubDate) {
    // The two items must end up with different days, 12 and 13 December at noon. One channel-wide
    // date given to both would fail one of the two checks.
    const int32_t id = add("rss20_items_before_dates.xml");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(
        near(dateValue("select modified from articles where guid='late-1'"), utc(2026, 12, 12, 12, 0, 0)));
    EXPECT_TRUE(
        near(dateValue("select modified from articles where guid='late-2'"), utc(2026, 12, 13, 12, 0, 0)));
}

TEST_F(IntakeTest, OldRssVersionsWithEntitiesAndOddValues) {
    const int32_t id = add("rss091.xml");
    ASSERT_GT(id, 0);
    EXPECT_EQ(value("select title from feeds"), "Old\xC2\xA0Style News");
    // The expected title is split into two literals because a \x escape takes as many hexadecimal
    // digits as follow: "\xA0" directly before "again" would swallow the "a".
    EXPECT_EQ(value("select title from articles where link='http://old.example.com/cafe.html'"),
              "Caf\xC3\xA9 opens\xC2\xA0"
              "again");

    // Goes to another address, which makes it a second feed. The statements from here on therefore
    // name the feed or read a table that the first document left empty.
    const int32_t id2 = add("rss092.xml", "http://radio.example.net/rss.xml");
    ASSERT_GT(id2, 0);
    // W3C lastBuildDate (hyphen fifth) read as W3C: 20:00 +02:00 is 18:00 UTC.
    EXPECT_TRUE(near(dateValue(Format("select feedmodified from feeds where feed_id=%d", id2)),
                     utc(2026, 12, 10, 18, 0, 0)));
    // The size comes out as 0, not NULL, and the enclosure is stored all the same. NULL would turn
    // the whole joined text into NULL.
    EXPECT_EQ(value("select size_||'|'||type_ from enclosures"), "0|audio/ogg");
}

TEST_F(IntakeTest, EncodingsEmojiAndRightToLeft) {
    ASSERT_GT(add("latin1_euro.xml"), 0);
    // The expected title holds the real euro sign, U+20AC, as the UTF-8 bytes E2 82 AC. This is
    // the outcome of the byte repair that FeedRepair checks on its own, seen through parser and
    // database.
    EXPECT_EQ(value("select title from articles where guid='price-5'"), "Only 5\xE2\x82\xAC today");

    ASSERT_GT(add("emoji_rtl.xml", "http://ar.example.com/rss"), 0);
    EXPECT_EQ(value("select rtlEnabled from feeds where link='http://ar.example.com/rss'"), "1");
    EXPECT_EQ(value("select title from articles where guid='ar-1'"),
              "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD world");

    // Declared UTF-8 with stray Latin-1 bytes: stored as well as the parser allows, never fatal.
    run(feedFile("declared_utf8_with_latin1_bytes.xml"), -1, "http://mixed.example.com/rss");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].cat, noErrors) << processed[0].msg;
    // The inner select sorts by guid before list joins the titles, as list itself promises no
    // order. The filter on 'mixed' leaves out the articles of the documents added before.
    EXPECT_EQ(value("select list(title, '|') from (select title from articles where guid starting 'mixed' "
                    "order by guid)"),
              "Caf\xC3\xA9 au lait|Fine \xC3\xBC item");

    ASSERT_GT(add("lone_cr.xml", "http://mac.example.com/rss"), 0);
    EXPECT_EQ(value("select title from articles where guid='cr-1'"), "CR item");

    ASSERT_GT(add("no_declaration.xml", "http://nodecl.example.com/rss"), 0);
    ASSERT_GT(add("undeclared_prefix.xml", "http://media.example.org/rss"), 0);
    EXPECT_EQ(value("select creator from articles where guid='photo-1'"), "P. Hoto");
}

// UTF-16 and UTF-32 in both byte orders, with and without a byte-order mark, and UTF-8 with a mark:
// every character arrives, those beyond U+FFFF included.
TEST_F(IntakeTest, WideEncodingsWithOrWithoutAMarkArriveWhole) {
    // Greek letters, a check mark and an emoji: characters of two, three and four UTF-8 bytes. The
    // last is U+1F600, which UTF-16 can write only as a pair of units.
    const std::string title = "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 \xE2\x9C\x93 \xF0\x9F\x98\x80";
    auto document = [&](const std::string &declared) {
        return "<?xml version=\"1.0\" encoding=\"" + declared +
               "\"?><rss version=\"2.0\"><channel><title>Wide</title><item><title>" + title +
               "</title><guid>wide-1</guid></item></channel></rss>";
    };
    // The UTF-8 text as code units of width bytes, in the given order.
    auto encode = [](const std::string &utf8, int width, bool little, bool mark) {
        std::vector<uint32_t> units;
        if (mark)
            units.push_back(0xFEFF);
        for (size_t i = 0; i < utf8.size();) {
            const unsigned char c = static_cast<unsigned char>(utf8[i]);
            // The first byte tells the length of the sequence. The mask 0x7F >> n then keeps its
            // value bits: 0x1F for two bytes, 0x0F for three and 0x07 for four. The input is the
            // literal above, so there is no check for broken sequences.
            const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            uint32_t cp = n == 1 ? c : c & (0x7F >> n);
            for (int k = 1; k < n; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            i += n;
            if (width == 2 && cp > 0xFFFF) {
                // Surrogate pair for a character beyond U+FFFF. For U+1F600 the remainder is
                // 0xF600: its upper ten bits 0x3D give 0xD83D, its lower ten 0x200 give 0xDE00.
                // UTF-32 units hold the number as it is and skip this.
                units.push_back(0xD800 + ((cp - 0x10000) >> 10));
                units.push_back(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                units.push_back(cp);
            }
        }
        std::string out;
        // Cuts each unit into bytes, lowest first for little endian and highest first for big
        // endian. The Greek capital omega, 0x03A9, becomes A9 03 or 03 A9 in two bytes.
        for (uint32_t u : units)
            for (int k = 0; k < width; ++k)
                out += static_cast<char>((u >> (8 * (little ? k : width - 1 - k))) & 0xFF);
        return out;
    };
    // The declaration says just "UTF-16" or "UTF-32" and leaves the byte order open. Without a
    // mark the order has to be found from the bytes themselves.
    const struct {
        const char *name;
        int width;
        bool little;
    } forms[] = {{"UTF-16", 2, true}, {"UTF-16", 2, false}, {"UTF-32", 4, true}, {"UTF-32", 4, false}};
    int n = 0;
    for (const auto &f : forms)
        for (bool mark : {true, false}) {
            SCOPED_TRACE(std::string(f.name) + (f.little ? " LE" : " BE") + (mark ? " with mark" : ""));
            // Every form gets an address of its own and so a feed of its own. All documents use
            // the guid wide-1, which shows that an article is looked up within its feed: otherwise
            // the second form would find the first one's article.
            const std::string url = "http://wide.example.com/" + std::to_string(++n);
            run(encode(document(f.name), f.width, f.little, mark), -1, url);
            ASSERT_EQ(processed.size(), 1u);
            EXPECT_EQ(processed[0].cat, noErrors) << processed[0].msg;
            EXPECT_EQ(value(Format("select a.title from articles a join feeds f on f.feed_id=a.feed_id "
                                   "where f.link='%s'",
                                   url.c_str())),
                      title);
        }
    // A UTF-8 mark in front of a document without a declaration.
    std::string marked = "\xEF\xBB\xBF" + document("UTF-8").substr(document("UTF-8").find("?>") + 2);
    run(marked, -1, "http://wide.example.com/utf8");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].cat, noErrors) << processed[0].msg;
    // Four forms with and without a mark make eight, and the marked UTF-8 document is the ninth.
    EXPECT_EQ(count("select count(*) from articles where title='" + title + "'"), 9);
}

TEST_F(IntakeTest, HexadecimalReferencesWithUpperCaseXDecode) {
    // XML allows only a lower-case x in such references, so a strict parser would refuse &#X41;.
    // Hexadecimal 41 and 42 and decimal 67 are A, B and C, and 263A is the smiling face, bytes E2
    // 98 BA.
    run("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Refs</title><item><title>&#X41;&#x42;"
        "&#67;</title><guid>refs-1</guid><description>&#X263A;</description></item></channel></rss>");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(value("select title||'|'||body from articles"), "ABC|\xE2\x98\xBA");
}

TEST_F(IntakeTest, RdfItemsBesideTheChannel) {
    const int32_t id = add("rdf_rss10.xml", "http://lab.example.edu/index.rdf");
    ASSERT_GT(id, 0);
    // The statement has no condition because this is the only feed in the test's own database.
    EXPECT_EQ(value("select type_ from feeds"), "RDF");
    EXPECT_EQ(count("select count(*) from articles"), 2);
    EXPECT_EQ(value("select creator from articles where guid='http://lab.example.edu/n/1'"), "B. Lens");
    EXPECT_EQ(value("select body from articles where guid='http://lab.example.edu/n/1'"),
              "It arrived on Tuesday.");
    EXPECT_TRUE(near(dateValue("select modified from articles where guid='http://lab.example.edu/n/1'"),
                     utc(2026, 12, 10, 14, 30, 0)));
    // "items" inside the channel is a custom tag of the feed; "Equipment" a keyword.
    EXPECT_EQ(count("select count(*) from feeds_customfields fc join customfield_definitions d "
                    "on d.customfield_id=fc.customfield_id where d.customfield_tag='items'"),
              1);
    // Keywords are stored in lower case, so the look-up uses 'equipment'.
    EXPECT_EQ(count("select count(*) from keywords where value_='equipment'"), 1);
}

TEST_F(IntakeTest, ThreeHundredItemsDeliverThreeHundredIds) {
    // Large enough that a list of ids that is cut or delivered in parts would show. The count in
    // the event and the length of the id list are checked apart, as they could disagree.
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Many</title>";
    for (int i = 0; i < 300; ++i)
        doc += Format("<item><title>Item %d</title><guid>many-%d</guid><description>d</description></item>",
                      i, i);
    doc += "</channel></rss>";
    run(doc);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].items, 300);
    ASSERT_EQ(processed[0].ids.size(), 300u);
    EXPECT_EQ(count("select count(distinct id) from articles"), 300);
}

TEST_F(IntakeTest, DigestTakesTitleAndDescriptionAsRead) {
    // Other installations match articles by this digest: the description's inner markup is part of it.
    run("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>D</title><item><title>Marked up</title>"
        "<description>Look <b>here</b>, now</description></item></channel></rss>");
    // The item has no guid, so the digest must appear twice in the row, as guid and as articleMD5.
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(value("select guid||'|'||articleMD5 from articles"),
              "MD5-B53A5C6F18A9E119B31D125C139992C9|MD5-B53A5C6F18A9E119B31D125C139992C9");
    // The stored body has lost the blank between "Look" and the bold element, because the text
    // before an inner element is trimmed. The digest compared above is fixed for the same item, so
    // a change to this trimming has to be weighed against articles stored earlier.
    EXPECT_EQ(value("select body from articles"), "Look<b>here</b>, now");
}

TEST_F(IntakeTest, StoredFeedKeepsItsTitleAndRightToLeftFlag) {
    const int32_t id = add("emoji_rtl.xml", "http://ar.example.com/rss");
    // Plays the user's own changes to the feed: another name and the right-to-left flag switched
    // off. The document still says otherwise, and an update must not write its values over these.
    exec(Format("update feeds set title='My own name', rtlEnabled=0 where feed_id=%d", id));
    std::string doc = feedFile("emoji_rtl.xml");
    // Inserts a channel element, which makes the document differ and at the same time offers a tag
    // that would be stored if the feed were being added.
    doc.replace(doc.find("<language>"), 0, "<copyright>c</copyright>");
    run(doc, id, "http://ar.example.com/rss");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(value("select title||'|'||rtlEnabled from feeds"), "My own name|0");
    // Channel tags are stored only when the feed is added.
    EXPECT_EQ(count("select count(*) from feeds_customfields"), 0);
    // An empty title is the exception to the rule above: it counts as not set, and the next update
    // fills it from the document.
    exec(Format("update feeds set title='' where feed_id=%d", id));
    // The single blank has no meaning for the content. It only makes the document differ from the
    // last one, which would otherwise be skipped before the title is looked at.
    doc.replace(doc.find("<copyright>"), 0, " ");
    run(doc, id, "http://ar.example.com/rss");
    EXPECT_EQ(value("select title from feeds"), "\xD8\xA3\xD8\xAE\xD8\xA8\xD8\xA7\xD8\xB1 \xF0\x9F\x93\xB0");
}

TEST_F(IntakeTest, UnknownItemElementsKeepTheirAttributes) {
    ASSERT_GT(add("undeclared_prefix.xml"), 0);
    // Follows the chain from the article's custom field to the attribute's value and its name, and
    // joins tag, attribute and value into one text. The tag keeps its prefix, though the document
    // does not declare it.
    EXPECT_EQ(
        value("select d.customfield_tag||'|'||a.attr_name||'='||v.attr_value from articles_customfields c "
              "join customfield_definitions d on d.customfield_id=c.customfield_id "
              "join articles_customfields_attr v on v.articles_customfield_id=c.id "
              "join customfield_attributes a on a.id=v.attrb_id where a.attr_name='url'"),
        "media:thumbnail|url=http://media.example.org/t/1.jpg");
}

TEST_F(IntakeTest, FiveThousandItemsOnceAndNotAgain) {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Big</title>";
    for (int i = 0; i < 5000; ++i)
        doc += Format("<item><title>Item %d</title><link>http://big.example.com/%d</link><guid>big-%d</guid>"
                      "<description>Body %d</description></item>",
                      i, i, i, i);
    doc += "</channel></rss>";
    run(doc, -1, "http://big.example.com/rss");
    ASSERT_EQ(processed.size(), 1u);
    const int32_t id = processed[0].feedId;
    EXPECT_EQ(processed[0].items, 5000);
    // Changes the channel title only, so all 5000 items are compared again and have to be
    // recognised. The second count, over articles_links, shows that the links are not doubled
    // either.
    doc.replace(doc.find("<title>Big</title>"), 18, "<title>Big!</title>");
    run(doc, id, "http://big.example.com/rss");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].items, 0);
    EXPECT_EQ(count("select count(*) from articles"), 5000);
    EXPECT_EQ(count("select count(*) from articles_links"), 5000);
}

TEST_F(IntakeTest, WhitespaceHandlingSettingCollapsesTextRuns) {
    // The description has blanks and line breaks at the ends, inside the text and around an inner
    // element. The second element asks for its white space to be preserved and uses a prefix that
    // is not declared.
    const std::string doc =
        "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>W</title><item>"
        "<title>Spaces</title><guid>ws-1</guid><description>  one\n   two <b> three  four </b>"
        "</description><content:encoded xml:space=\"preserve\">  kept \n as is </content:encoded>"
        "</item></channel></rss>";
    run(doc, -1, "http://ws.example.com/off");
    // Without the setting the ends of each text run are trimmed, but the line break and blanks
    // inside stay. The preserved element keeps even its blanks at the ends.
    EXPECT_EQ(value("select summary||'|'||body from articles"),
              "one\n   two<b>three  four</b>|  kept \n as is ");

    // The setting reaches the worker through a real configuration file, which also checks its
    // section and key names. The configuration is handed over as a pointer, so it has to live
    // while the worker uses it.
    const auto ini = dir.write("nyrvo.ini", "[misc]\nusexmlwhitespacehandling=1\n");
    TConfiguration config;
    config.LoadFromFile(ini.string());
    TkelpoWorkerEnvironment env;
    env.Configuration = &config;
    // Replaces the worker without makeWorker, which would give it an empty environment again. This
    // one has no event handlers, so nothing is collected in processed and the result is read from
    // the database.
    worker = std::make_unique<TkelpoWorkerThreadPrAtomRssFeeds>(env, &conn);
    exec("delete from articles");
    run(doc, -1, "http://ws.example.com/on");
    // Now any run of white space becomes one blank, while trimming at the ends goes on as before:
    // "two <b> three  four </b>" turns into "two<b>three four</b>".
    EXPECT_EQ(value("select summary from articles"), "one two<b>three four</b>");
}

// ---- Atom ------------------------------------------------------------------------------------------

TEST_F(IntakeTest, AtomLinksResolveByRfc3986AgainstXmlBase) {
    const int32_t id = add("atom10_xmlbase.xml", "http://blog.example.com/journal/atom.xml");
    ASSERT_GT(id, 0);
    auto link = [&](int n) {
        return value(Format("select link from articles where guid='tag:blog.example.com,2026:%d'", n));
    };
    EXPECT_EQ(link(1), "http://blog.example.com/journal/2026/12/relative.html");
    // Joined naively the base and "/about/me.html" would give ".../journal//about/me.html".
    EXPECT_EQ(link(2), "http://blog.example.com/about/me.html");
    EXPECT_EQ(link(3), "http://blog.example.com/journal/3.html");  // the text/html alternate wins
    EXPECT_EQ(link(4), "http://other.example.net/y/related.html"); // the entry's own xml:base
    // The link comes out as the base address itself, with its closing slash.
    EXPECT_EQ(link(5), "http://blog.example.com/journal/");
    EXPECT_EQ(value("select homepage from feeds"), "http://blog.example.com/journal/index.html");
    // Two columns in one text: "1" for the right-to-left flag and "he" for the language.
    EXPECT_EQ(value("select rtlEnabled||language_ from feeds"), "1he");
    EXPECT_EQ(count("select count(*) from feeds_customfields fc join customfield_definitions d "
                    "on d.customfield_id=fc.customfield_id where d.customfield_tag='subtitle'"),
              1);
    // Enclosure addresses resolve as the other links do.
    EXPECT_EQ(rows("select a.guid, e.url_, e.size_ from enclosures e join articles a on a.id=e.article_id "
                   "order by a.guid"),
              (Rows{{"tag:blog.example.com,2026:1", "http://cdn.example.com/p.jpg", "2048"},
                    {"tag:blog.example.com,2026:2", "http://blog.example.com/journal/media/ep2.mp3", "10"}}));
    // The related link of a feed being added is stored, resolved, beside the article's own link; each
    // belongs to the entry that names it, whose row is written after its children are read.
    EXPECT_EQ(count("select count(*) from links where link='../y/related.html'"), 0);
    EXPECT_EQ(
        value("select a.guid from articles a join articles_links al on al.article_id=a.id "
              "join links l on l.link_id=al.link_id where l.link='http://other.example.net/y/related.html'"),
        "tag:blog.example.com,2026:4");
    // Looks for links whose article does not exist. An entry's links are read before its row is
    // written, so a wrong order would leave rows without an owner here.
    EXPECT_EQ(count("select count(*) from articles_links al left join articles a on a.id=al.article_id "
                    "where a.id is null"),
              0);
}

TEST_F(IntakeTest, AtomContentWithoutTypeIsText) {
    ASSERT_GT(add("atom10_xmlbase.xml", "http://blog.example.com/journal/atom.xml"), 0);
    // Ignored by the format's old reading; Atom defines untyped content as text.
    EXPECT_EQ(value("select body from articles where guid='tag:blog.example.com,2026:1'"),
              "Plain text content without a type.");
    // The content was escaped in the document and must arrive as markup: unescaped once, and not
    // stored with visible &lt; signs.
    EXPECT_EQ(value("select body from articles where guid='tag:blog.example.com,2026:3'"),
              "<p>Escaped <b>html</b></p>");
    EXPECT_EQ(value("select summary from articles where guid='tag:blog.example.com,2026:2'"),
              "Short summary");
    EXPECT_TRUE(near(dateValue("select created from articles where guid='tag:blog.example.com,2026:1'"),
                     utc(2026, 12, 13, 7, 0, 0)));
}

TEST_F(IntakeTest, AtomRelativeLinksWithoutXmlBaseResolveAgainstTheDocument) {
    ASSERT_GT(add("atom10_noxmlbase.xml", "http://plain.example.com/feeds/atom.xml"), 0);
    // No xml:base exists here, so the document's own address is the base. Its last part, atom.xml,
    // is cut off and the links come to lie below /feeds/.
    EXPECT_EQ(value("select link from articles where guid='urn:plain:1'"),
              "http://plain.example.com/feeds/posts/first.html");
    EXPECT_EQ(value("select link from articles where guid='urn:plain:2'"),
              "http://plain.example.com/feeds/posts/second.html");
    EXPECT_EQ(value("select homepage from feeds"), "http://plain.example.com/");
}

TEST_F(IntakeTest, AtomUpdatedDateDecidesRewrite) {
    const int32_t id = add("atom10_noxmlbase.xml", "http://plain.example.com/feeds/atom.xml");
    // Carries the edits of all three steps below. The text changed in the first step is still in
    // the document when the date changes in the third, and only then reaches the database.
    std::string doc = feedFile("atom10_noxmlbase.xml");
    // Same updated time, new text: not rewritten.
    doc.replace(doc.find(">One<"), 5, ">Uno<");
    // The document differs from the stored one, so this run does compare the entries. It keeps
    // "One" because of the entry's date and not because the whole document was skipped.
    run(doc, id, "http://plain.example.com/feeds/atom.xml", 200, "application/atom+xml");
    EXPECT_EQ(value("select body from articles where guid='urn:plain:1'"), "One");
    // No updated time: the digest decides.
    doc.replace(doc.find(">Two<"), 5, ">Dos<");
    run(doc, id, "http://plain.example.com/feeds/atom.xml", 200, "application/atom+xml");
    EXPECT_EQ(value("select body from articles where guid='urn:plain:2'"), "Dos");
    // A new updated time rewrites.
    doc.replace(doc.find("2026-12-14T09:00:00Z"), 20, "2026-12-15T09:00:00Z");
    run(doc, id, "http://plain.example.com/feeds/atom.xml", 200, "application/atom+xml");
    // "Uno" has been in the document since the first step. With a new date the entry is rewritten
    // with whatever text it has now, so the earlier change is made up for.
    EXPECT_EQ(value("select body from articles where guid='urn:plain:1'"), "Uno");
    EXPECT_EQ(count("select count(*) from articles"), 2);
}

// An entry without an id is known again by the digest it was stored under, even when it repeats its
// title, content or summary.
TEST_F(IntakeTest, AtomEntryWithoutIdAndRepeatedElementsIsStoredOnce) {
    // The first entry has an empty id and repeats title, content and summary; if the digest were
    // taken over different ones when storing and when comparing, it would be new each time. The
    // second has an empty id before a real one, and the real one must win.
    std::string doc = "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title>"
                      "<entry><id></id><title>First</title><title>Second</title>"
                      "<content type=\"text\">one</content><content type=\"text\">two</content>"
                      "<summary>s1</summary><summary>s2</summary></entry>"
                      "<entry><id></id><id>urn:second-id</id><title>Other</title></entry></feed>";
    run(doc, -1, "http://noid.example.com/atom");
    // at throws when no event came, where the index operator would read outside the vector. The
    // failure is then reported as an exception of this test.
    const int32_t id = processed.at(0).feedId;
    ASSERT_GT(id, 0);
    EXPECT_EQ(count("select count(*) from articles"), 2);
    EXPECT_EQ(count("select count(*) from articles where guid='urn:second-id'"), 1);
    EXPECT_EQ(count("select count(*) from articles where guid=articleMD5"), 1);
    // Two rounds, because the first could pass while the second finds something the first has
    // written. Each round inserts one more icon element, otherwise the second document would equal
    // the first and raise no finished-feed event.
    for (int round = 0; round < 2; ++round) {
        doc.insert(doc.find("<entry>"), "<icon>i</icon>"); // a changed document, the same entries
        run(doc, id, "http://noid.example.com/atom", 200, "application/atom+xml");
        ASSERT_EQ(processed.size(), 1u);
        EXPECT_EQ(processed[0].items, 0);
        EXPECT_EQ(count("select count(*) from articles"), 2);
    }
}

TEST_F(IntakeTest, Atom03TaglineAndDates) {
    ASSERT_GT(add("atom03.xml", "http://atom03.example.org/atom.xml"), 0);
    // Three columns joined in one text. None of them may be NULL, since joining with NULL gives
    // NULL and value would return "<null>".
    EXPECT_EQ(value("select description||'|'||homepage||'|'||type_ from feeds"),
              "The tagline is the description|http://atom03.example.org/|ATOM");
    EXPECT_EQ(value("select creator||'|'||body from articles"), "Old Timer|<p>Hello</p>");
    EXPECT_TRUE(near(dateValue("select modified from articles"), utc(2026, 12, 9, 11, 0, 0)));
    EXPECT_TRUE(near(dateValue("select created from articles"), utc(2026, 12, 9, 10, 0, 0)));
}

// A feed date that no parser reads is left unset and the feed still comes in; one without a zone
// is UTC.
TEST_F(IntakeTest, AtomFeedDateUnreadableOrWithoutZoneStillTakesTheFeed) {
    // The job also brings a Last-Modified header. The unreadable date in the document is no error:
    // the feed's date falls back to the header's instant, and the mark "X" in feedmodifiedTZ
    // records that.
    run(feedFile("atom_bad_date.xml"), -1, "http://bad.example.com/atom", 200, "application/atom+xml",
        "Mon, 14 Dec 2026 08:40:00 GMT");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].cat, noErrors) << processed[0].msg;
    EXPECT_GT(processed[0].feedId, 0);
    EXPECT_EQ(value("select feedmodifiedTZ from feeds"), "X");
    EXPECT_TRUE(near(dateValue("select feedmodified from feeds"), utc(2026, 12, 14, 8, 40, 0)));
    EXPECT_EQ(count("select count(*) from articles"), 1);

    std::string noZone = feedFile("atom_bad_date.xml");
    // The replacement may have another length than the 18 characters it replaces; only the number
    // of characters taken out must match. The new date has no zone, neither Z nor an offset.
    noZone.replace(noZone.find("sometime last week"), 18, "2011-03-01T12:00:00");
    // Gives the entry another guid so that the article can be told from the one the first feed has
    // stored in the same table.
    noZone.replace(noZone.find("urn:bad:1"), 9, "urn:bad:2");
    run(noZone, -1, "http://nozone.example.com/atom");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].cat, noErrors) << processed[0].msg;
    // The common end of two statements, with the id of the second feed filled in. It is needed
    // because the first feed is still in the table.
    const std::string row = Format("from feeds where feed_id=%d", processed[0].feedId);
    EXPECT_EQ(value("select feedmodifiedTZ " + row), "*");
    EXPECT_TRUE(near(dateValue("select feedmodified " + row), utc(2011, 3, 1, 12, 0, 0)));
    EXPECT_TRUE(
        near(dateValue("select modified from articles where guid='urn:bad:2'"), utc(2011, 3, 1, 12, 0, 0)));
}

// ---- failures and their events ---------------------------------------------------------------------

TEST_F(IntakeTest, AddedFeedThatFailsStillReportsWithFeedIdMinusOne) {
    // One job that must not store anything. The pairs of code and category matter: a good document
    // answered with 404 gives ErrUnknown, but the same document with 204 gives ErrHttpGet.
    struct Case {
        const char *file;
        int code;
        TErrorCategory cat;
        const char *message;
    } cases[] = {
        {"rdf_wrong_ns.xml", 200, ErrXMLparse, "Incorrect namespace (http://example.com/not-rdf#)"},
        {"rdf_missing_rdf_ns.xml", 200, ErrXMLparse, "Incorrect namespace ()"},
        {"atom_wrong_ns.xml", 200, ErrXMLparse, "Incorrect namespace (http://example.com/not/atom)"},
        {"unknown_root.xml", 200, ErrUnknown, "Unsupported feed format: URL http://feeds.example.com/f.xml"},
        {"billion_laughs.xml", 200, ErrXMLparse, ""},
        {"rss20_full.xml", 404, ErrUnknown, ""},
        {"rss20_full.xml", 204, ErrHttpGet, ""},
    };
    for (const auto &c : cases) {
        // All cases use the same address. That works because a failed add leaves no feed behind,
        // so the next case is again an add and not a second feed.
        run(feedFile(c.file), -1, "http://feeds.example.com/f.xml", c.code);
        ASSERT_EQ(processed.size(), 1u) << c.file << " " << c.code;
        EXPECT_EQ(processed[0].feedId, -1) << c.file;
        EXPECT_EQ(processed[0].cat, c.cat) << c.file << ": " << processed[0].msg;
        // Looks for the expected part anywhere in the message. An empty expected text is found in
        // any message, so for those cases the category alone decides.
        EXPECT_NE(processed[0].msg.find(c.message), std::string::npos) << processed[0].msg;
        EXPECT_TRUE(processed[0].ids.empty());
    }
    EXPECT_EQ(count("select count(*) from feeds"), 0);
    EXPECT_EQ(count("select count(*) from articles"), 0);
}

TEST_F(IntakeTest, TruncatedDocumentKeepsWhatWasComplete) {
    run(feedFile("truncated.xml"));
    ASSERT_EQ(processed.size(), 1u);
    // The parser recovers what it read: the whole first item and the title of the second.
    ASSERT_EQ(processed[0].cat, noErrors) << processed[0].msg;
    // The first item ended before the cut and is complete. The second got as far as its title, and
    // is stored with that.
    EXPECT_EQ(value("select body from articles where guid='cut-1'"), "All here.");
    EXPECT_EQ(value("select title from articles where guid='cut-2'"), "Half an item");
}

TEST_F(IntakeTest, LongValuesAreCutAndOverlongEnclosureIsSkipped) {
    run(feedFile("long_values.xml"), -1, "http://long.example.com/rss");
    ASSERT_EQ(processed.size(), 1u);
    ASSERT_EQ(processed[0].cat, noErrors) << processed[0].msg;
    // Lengths are taken in characters, in the order title, link, guid, creator. Cutting in the
    // worker keeps the insert from failing on a value longer than its column.
    EXPECT_EQ(value("select char_length(title)||'|'||char_length(link)||'|'||char_length(guid)||'|'||"
                    "char_length(creator) from articles"),
              "512|1000|255|128");
    EXPECT_EQ(value("select language_ from feeds"), "en-gb");
    // The 600-character enclosure address is left out; the other one is stored with its type cut.
    EXPECT_EQ(value("select list(url_) from enclosures"), "http://media.example.org/short.mp3");
    // A type that is too long is shortened and the enclosure kept, unlike an address that is too
    // long: a shortened address would lead nowhere.
    EXPECT_EQ(count("select char_length(type_) from enclosures"), 85);
}

TEST_F(IntakeTest, StoredFeedAnswersWithoutDocument) {
    const int32_t id = add("rss20_full.xml");
    // 304: normal schedule and no need for an update.
    run("", id, "http://feeds.example.com/f.xml", 304, "", "", false);
    // The "200" is still the code from the add. The run above had no stream, while the one below
    // has an empty one and does store its 304.
    EXPECT_EQ(value(Format("select lastHTTPCode from feeds where feed_id=%d", id)),
              "200"); // no stream: code not stored
    run("", id, "http://feeds.example.com/f.xml", 304);
    EXPECT_EQ(noNeed, (std::vector<int32_t>{id}));
    EXPECT_EQ(value(Format("select lastHTTPCode from feeds where feed_id=%d", id)), "304");

    // 302: retried after ErrorRetryMinutes, no event.
    worker->SetErrorRetryMinutes(30);
    run("", id, "http://feeds.example.com/f.xml", 302);
    EXPECT_TRUE(processed.empty());
    EXPECT_TRUE(noNeed.empty());
    const double next = dateValue(Format("select next_feedupdate from feeds where feed_id=%d", id));
    const double last = dateValue(Format("select last_feedupdate from feeds where feed_id=%d", id));
    // The times are counts of days, and a day has 1440 minutes. Taking the difference of two
    // stored columns keeps the run time of the test out of the result.
    EXPECT_NEAR((next - last) * 1440.0, 30.0, 0.01);

    // 500: rescheduled and reported.
    run("", id, "http://feeds.example.com/f.xml", 500);
    ASSERT_EQ(processed.size(), 1u);
    // The code is the one the server gave and reaches the event unchanged. The two answers before
    // this one raised no finished-feed event.
    EXPECT_EQ(processed[0].code, 500);
}

TEST_F(IntakeTest, StoredFeedThatFailsIsRescheduled) {
    const int32_t id = add("rss20_full.xml");
    // Sets the next update far into the past. Without that, the time set when the feed was added
    // could already satisfy the check, and a missing reschedule would pass.
    exec(Format("update feeds set next_feedupdate='2000-01-01 00:00:00' where feed_id=%d", id));
    run(feedFile("unknown_root.xml"), id);
    const double next = dateValue(Format("select next_feedupdate from feeds where feed_id=%d", id));
    // The retry wait is 45 minutes unless set otherwise, as
    // NextUpdateByRetryCodeOwnIntervalOrSmartCap shows. Asking for 40 leaves five minutes for a
    // slow run.
    EXPECT_GT(next, CurrentUtcTime() + 40 * (1.0 / 1440.0));
    EXPECT_EQ(count("select count(*) from articles"), 4);
}

// The 200 answer's code is kept with the job's later write of the feed's row, on every road.
TEST_F(IntakeTest, AnswerCodeTwoHundredReplacesAnEarlierFailureOnEveryRoad) {
    // Each case is a road through intake with the answer code 200. "unchanged" has to stay first:
    // it needs the feed to be in the state that rss20_full.xml left behind, and the next case
    // changes that.
    const struct {
        const char *name;
        std::string body;
        bool transferFailed;
    } cases[] = {
        {"unchanged", feedFile("rss20_full.xml"), false},
        {"changed", feedFile("rss20_items_before_dates.xml"), false},
        {"unknown root", feedFile("unknown_root.xml"), false},
        {"wrong namespace", feedFile("atom_wrong_ns.xml"), false},
        {"not parsable", "<rss><channel><title>x</title></channel", false},
        {"bad feed date", feedFile("atom_bad_date.xml"), false},
        {"transfer failed, document dropped", feedFile("rss091.xml"), true},
    };
    const int32_t id = add("rss20_full.xml");
    // Counts five tables in one statement and joins the numbers with '|'. rdb$database is a system
    // table with one row, used here to get one result line. The failed transfer is compared
    // against this text.
    const std::string children =
        "select (select count(*) from articles)||'|'||(select count(*) from enclosures)||'|'||"
        "(select count(*) from articles_links)||'|'||(select count(*) from article_keywords)||'|'||"
        "(select count(*) from articles_customfields) from rdb$database";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a 404 and an old time in the feed's row before each case. The case then has to
        // write its own 200; a value left by the case before cannot pass for it.
        exec(Format(
            "update feeds set lastHTTPCode=404, next_feedupdate='2000-01-01 00:00:00' where feed_id=%d", id));
        const std::string before = value(children);
        run(c.body, id, "http://feeds.example.com/f.xml", 200, "application/rss+xml", "", true,
            c.transferFailed);
        EXPECT_EQ(value(Format("select lastHTTPCode from feeds where feed_id=%d", id)), "200");
        // At least four, because the earlier cases may add articles of their own to the feed. None
        // of the roads may lose the ones that were there.
        EXPECT_GE(count(Format("select count(*) from articles where feed_id=%d", id)), 4);
        if (c.transferFailed) {
            // Nothing of a part-document is stored, no id of it is reported, and the feed waits
            // the retry minutes instead of coming back at the next tick.
            EXPECT_EQ(value(children), before);
            ASSERT_EQ(processed.size(), 1u);
            // The answer was 200 and the document could be parsed, yet the transfer itself failed.
            // That decides, because a part of a document cannot be told from a short one.
            EXPECT_EQ(processed[0].cat, ErrHttpGet);
            EXPECT_TRUE(processed[0].ids.empty());
            EXPECT_GT(dateValue(Format("select next_feedupdate from feeds where feed_id=%d", id)),
                      CurrentUtcTime() + 40 * (1.0 / 1440.0));
        }
    }
    // A feed being added whose transfer failed is not added.
    const int feedsBefore = count("select count(*) from feeds");
    // The same failure for a feed that has no row yet. The address is new, so a feed stored by
    // mistake would raise the count compared below.
    run(feedFile("rss091.xml"), -1, "http://cut.example.com/rss", 200, "application/rss+xml", "", true, true);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].feedId, -1);
    EXPECT_TRUE(processed[0].ids.empty());
    EXPECT_EQ(count("select count(*) from feeds"), feedsBefore);
}

TEST_F(IntakeTest, WebPagesOfferTheirFeedLinks) {
    // The page's comment contains feed text, which must not make the page a feed. The content type
    // comes with a charset parameter, so the type has to be recognised with something behind it.
    run(feedFile("page_rss_in_comment.html"), -1, "http://site.example.com/", 200,
        "text/html; charset=utf-8");
    EXPECT_EQ(discovered, (std::vector<std::string>{"http://site.example.com/"}));
    // The address is complete, with scheme and host. These are the addresses offered to the user
    // to choose from; nothing is added yet, so no finished-feed event comes with them.
    EXPECT_EQ(discoveredUrls, (TStrings{"http://site.example.com/feed.xml"}));
    EXPECT_TRUE(processed.empty());

    run(feedFile("page_without_links.html"), -1, "http://site.example.com/", 200, "text/html");
    EXPECT_TRUE(discovered.empty());
    // A page without feed links is a failed add and ends with the ordinary event, unlike a page
    // with links, which ends with the discovery event alone.
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].feedId, -1);
    // The message has no separator in front: the first part was empty.
    EXPECT_EQ(processed[0].msg, "No RSS URLs found !\r\nhttp://site.example.com/");

    // Served as HTML but the address says XML: parsed as a document.
    run(feedFile("rss20_full.xml"), -1, "http://site.example.com/feed.xml", 200, "text/html");
    EXPECT_TRUE(discovered.empty());
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].cat, noErrors);
}

// ---- times ---------------------------------------------------------------------------------------

TEST_F(IntakeTest, StoredTimesAreUtcWhateverTheLocalZone) {
    // Kolkata lies 5 hours 30 minutes from UTC the whole year round. A half hour in the offset
    // also shows a conversion that handles full hours only, and tzset makes the C library read the
    // variable.
    testsupport::ScopedEnv tz("TZ", std::string("Asia/Kolkata"));
    tzset();
    run(feedFile("rss20_full.xml"), -1, "http://feeds.example.com/f.xml", 200, "application/rss+xml",
        "Mon, 14 Dec 2026 08:40:00 GMT");
    tzset();
    ASSERT_EQ(processed.size(), 1u);
    // Taken as a local time, the header would land 5.5 hours off.
    EXPECT_TRUE(near(dateValue("select page_lastmodified from feeds"), utc(2026, 12, 14, 8, 40, 0)));
    EXPECT_TRUE(near(dateValue("select modified from articles where guid='harbour-ferry-2026-12'"),
                     utc(2026, 12, 14, 7, 15, 0)));
    // This time is taken from the clock during the run, so it can only be compared loosely; one
    // minute is far less than the 5.5 hours of a wrong zone.
    EXPECT_NEAR(dateValue("select last_feedupdate from feeds"), CurrentUtcTime(), 60.0 / 86400.0);
}

TEST_F(IntakeTest, UnreadableLastBuildDateFallsBack) {
    const std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Odd</title>"
                            "<lastBuildDate>the day before yesterday</lastBuildDate></channel></rss>";
    // Without a header there is nothing better than today. The date becomes the start of the local
    // day, turned into UTC, and "L" marks it as such.
    run(doc, -1, "http://odd.example.com/a");
    EXPECT_EQ(value("select feedmodifiedTZ from feeds where link='http://odd.example.com/a'"), "L");
    EXPECT_TRUE(near(dateValue("select feedmodified from feeds where link='http://odd.example.com/a'"),
                     LocalToUtc(std::floor(CurrentLocalTime()))));
    EXPECT_EQ(value("select page_lastmodified from feeds where link='http://odd.example.com/a'"), "<null>");

    // Two days back, so the header's instant cannot be confused with the start of today. The
    // header carries whole seconds, and the lost fraction is covered by the tolerance of near.
    const TDateTime header = CurrentUtcTime() - 2.0;
    run(doc, -1, "http://odd.example.com/b", 200, "application/rss+xml", FormatHttpDate(header));
    EXPECT_EQ(value("select feedmodifiedTZ from feeds where link='http://odd.example.com/b'"), "X");
    EXPECT_TRUE(
        near(dateValue("select feedmodified from feeds where link='http://odd.example.com/b'"), header));

    // A Last-Modified that begins with a digit is not kept.
    run(doc, -1, "http://odd.example.com/c", 200, "application/rss+xml", "14 Dec 2026 08:40:00 GMT");
    EXPECT_EQ(value("select page_lastmodified from feeds where link='http://odd.example.com/c'"), "<null>");
}

// ---- scheduling and purge ----------------------------------------------------------------------------

TEST_F(IntakeTest, SmartIntervalFromTheRhythmOfArticles) {
    const int32_t id = add("rss20_full.xml");
    // Clears the articles the add brought, whose dates would enter the estimate. A feed without
    // articles gets 10 minutes.
    exec("delete from articles");
    EXPECT_EQ(worker->ComputeSmartInterval(id), 10);
    const double now = CurrentUtcTime();
    // Newest 90 minutes old, the next 90 minutes before it: mean 5400 s, 90 minutes halved.
    auto stamp = [](double t) {
        // Writes the date as a literal the database understands. Milliseconds are dropped, a
        // difference too small to move the rounded minutes expected below.
        int y, mo, d, h, mi, s, ms;
        DecodeDateTime(t, y, mo, d, h, mi, s, ms);
        return Format("%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    };
    // The time since the newest article counts as a gap too: 90 minutes from now to the first and
    // 90 from there to the second. The mean is 90 minutes, and half of it is 45.
    exec(Format("insert into articles(feed_id,modified) values(%d,'%s')", id, stamp(now - 1.5 / 24)));
    exec(Format("insert into articles(feed_id,modified) values(%d,'%s')", id, stamp(now - 3.0 / 24)));
    EXPECT_EQ(worker->ComputeSmartInterval(id), 45);
    // Once a day: 1440 minutes divided by 4.
    exec("delete from articles");
    exec(Format("insert into articles(feed_id,modified) values(%d,'%s')", id, stamp(now - 1.0)));
    exec(Format("insert into articles(feed_id,modified) values(%d,'%s')", id, stamp(now - 2.0)));
    EXPECT_EQ(worker->ComputeSmartInterval(id), 360);
    // Gaps of a minute or less do not count.
    exec("delete from articles");
    // Just one article, 30 seconds old. Its only gap is too short to count, so the answer is the
    // same as for a feed without articles.
    exec(Format("insert into articles(feed_id,modified) values(%d,'%s')", id, stamp(now - 30.0 / 86400)));
    EXPECT_EQ(worker->ComputeSmartInterval(id), 10);
}

// The estimate takes a feed's ten newest rows from the feed's own date index; without that index the
// feed's rows are sorted. Both give the rows the former statement gave (a sort of the feed's rows on
// modified, newest first, NULLs last): interleaved feeds, equal times, NULLs, fewer than ten rows.
TEST_F(IntakeTest, NewestArticleTimesAgreeWithTheFeedsRowsSorted) {
    exec("delete from articles");
    // Dropping the index first lets the same rows be read both ways, sorted and by index. The name
    // must be the one the worker's database uses, since it is created again under it.
    exec("drop index IDX_ARTICLES_FEED_MODIFIED"); // made again below
    const TDateTime base = utc(2026, 12, 1, 6, 0, 0);
    // A feed number with its articles' times in hours after base; an entry without a value becomes
    // a NULL in the modified column.
    struct Feed {
        int32_t id;
        std::vector<std::optional<double>> hoursAfterBase;
    };
    // The small feeds are the edge cases: 13 has NULLs only, 14 has four rows with one NULL among
    // them, and 15 starts with a NULL but also has a date. The first two are filled below.
    std::vector<Feed> fixture{
        {11, {}},
        {12, {}},
        {13, {std::nullopt, std::nullopt}},
        {14, {5.0, std::nullopt, 2.0, 9.5}},
        {15, {std::nullopt, 7.25}},
    };
    // Feeds 11 and 12 interleave 30 and 25 rows, with repeated times and NULLs among them.
    for (int i = 0; i < 30; ++i)
        fixture[0].hoursAfterBase.push_back(i % 7 == 3 ? std::nullopt : std::optional<double>((i * 17) % 23));
    // Every fifth row gets 40 hours, five equal times in all, and they are the newest, as the
    // others end at 24 x 1.5 = 36. Ties at the head of the list are where two ways of reading
    // could differ.
    for (int i = 0; i < 25; ++i)
        fixture[1].hoursAfterBase.push_back(i % 5 == 0 ? std::optional<double>(40.0)
                                                       : std::optional<double>(i * 1.5));
    auto stamp = [](double t) {
        // Unlike the helper of the test above, this one puts the quotes into the text. That way
        // the word null can take its place in the insert without quotes.
        int y, mo, d, h, mi, s, ms;
        DecodeDateTime(t, y, mo, d, h, mi, s, ms);
        return Format("'%04d-%02d-%02d %02d:%02d:%02d'", y, mo, d, h, mi, s);
    };
    for (const Feed &f : fixture)
        for (const auto &h : f.hoursAfterBase)
            exec(Format("insert into articles(feed_id,modified) values(%d,%s)", f.id,
                        h ? stamp(base + *h / 24.0) : std::string("null")));

    // The former statement, as the reference.
    auto sorted = [&](int32_t feed, bool &firstNull) {
        platform::fb::Transaction tr(&conn);
        tr.start();
        platform::fb::Query q(&tr);
        // The "+0" turns the column into an expression, which an index on modified cannot serve.
        // The rows are sorted for real, whichever indexes exist at that moment.
        q.sql().setText(
            Format("select first 10 modified from articles where feed_id=%d order by modified+0 desc", feed));
        q.execute();
        std::vector<TDateTime> out;
        // With NULLs last, a NULL in the first row means that the feed has no dated article at
        // all. It is taken before the loop moves on.
        firstNull = !q.eof() && q.fieldIsNull(0);
        for (; !q.eof(); q.next())
            out.push_back(q.fieldAsDateTime(0));
        q.close();
        tr.commit();
        return out;
    };
    auto compareAll = [&] {
        for (const Feed &f : fixture) {
            SCOPED_TRACE(f.id);
            bool wantNull = false, gotNull = false;
            const std::vector<TDateTime> want = sorted(f.id, wantNull);
            // Rows with NULL count as rows: feed 14 gives four times and feed 15 two, while the
            // large feeds are cut at ten. Without this check two lists that are empty by mistake
            // would agree.
            EXPECT_EQ(want.size(), std::min<size_t>(10, f.hoursAfterBase.size()));
            EXPECT_EQ(worker->NewestArticleTimes(f.id, gotNull), want);
            EXPECT_EQ(gotNull, wantNull);
        }
    };
    compareAll();
    // Makes the index in the form the worker relies on, feed first and descending by date. The
    // data is unchanged, so the second comparison tests the other way of reading and nothing else.
    exec("create descending index IDX_ARTICLES_FEED_MODIFIED on articles(feed_id,modified)");
    compareAll();
}

TEST_F(IntakeTest, PurgeKeepsFlaggedArticlesAndNegatesNewIds) {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Purge</title>";
    // The day is built as "0" and one digit, which holds while i + 1 stays below 10. Six items get
    // the 1st to the 6th of December, so p-0 is the oldest.
    for (int i = 0; i < 6; ++i)
        doc += Format("<item><title>P%d</title><guid>p-%d</guid><description>d</description>"
                      "<pubDate>Mon, 0%d Dec 2026 10:00:00 GMT</pubDate></item>",
                      i, i, i + 1);
    doc += "</channel></rss>";
    run(doc);
    const int32_t id = processed.at(0).feedId;
    // The oldest article is flagged, so it would be the first to go if flags were not honoured.
    // Flag and archive size are both set before the second run, in which the purge happens.
    exec("update articles set flag=1 where guid='p-0'");
    exec(Format("update feeds set archivesize=3 where feed_id=%d", id));
    TDynIntArray announced;
    // Copies the list, as the reference need not be valid after the handler returns.
    worker->OnNotArticleIdsBeforeDelete = [&](uint32_t, int32_t, const TDynIntArray &ids) {
        announced = ids;
    };
    // The purge needs a job that processes its document, so a further item is added. It also takes
    // part: it counts as one of the six unflagged articles.
    doc.insert(doc.find("</channel>"),
               "<item><title>P9</title><guid>p-9</guid><description>d</description></item>");
    run(doc, id);
    ASSERT_EQ(processed.size(), 1u);
    // 6 live unflagged articles (p-1..p-5, p-9) beyond size 3: the three oldest by creation go.
    EXPECT_EQ(announced.size(), 3u);
    // Three unflagged articles remain, as the archive size says. The flagged p-0 is kept on top of
    // these and not counted against them.
    EXPECT_EQ(count("select count(*) from articles where deleted=0 and flag=0"), 3);
    EXPECT_EQ(count("select count(*) from articles where guid='p-0' and deleted=0"), 1);
}

// A purge that fails half way (here an article of the batch is being marked read by another
// transaction) takes nothing: the enclosures and links of the batch stay with their articles.
TEST_F(IntakeTest, AFailedPurgeTakesNothingAndReportsNone) {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Purge</title>";
    for (int i = 0; i < 5; ++i)
        doc += Format("<item><title>P%d</title><guid>p-%d</guid><link>http://p.example.com/%d</link>"
                      "<enclosure url=\"http://p.example.com/%d.mp3\" type=\"audio/mpeg\" length=\"1\"/>"
                      "<pubDate>Mon, 0%d Dec 2026 10:00:00 GMT</pubDate></item>",
                      i, i, i, i, i + 1);
    doc += "</channel></rss>";
    run(doc);
    const int32_t id = processed.at(0).feedId;
    exec(Format("update feeds set archivesize=3 where feed_id=%d", id));
    // Live articles, enclosures and links in one text. They are read together, so a purge that
    // removed children but not their articles would show as numbers that no longer match.
    const std::string state = "select (select count(*) from articles where deleted=0)||'|'||"
                              "(select count(*) from enclosures)||'|'||(select count(*) from articles_links) "
                              "from rdb$database";
    const std::string before = value(state);
    ASSERT_EQ(before, "5|5|5");
    {
        // This transaction changes p-1 and is left open, which locks the row. With an archive size
        // of 3 the two oldest, p-0 and p-1, are due, so the purge runs into the lock in the middle
        // of its batch.
        platform::fb::Transaction reader(&conn);
        reader.start();
        platform::fb::Query mark(&reader);
        mark.sql().setText("update articles set readstatus=1 where guid='p-1'");
        mark.execute();
        // Only the title changes, to make the job process the document. The five items are known,
        // so any difference in the counts comes from the purge.
        doc.replace(doc.find("<title>Purge"), 12, "<title>Purge!");
        run(doc, id);
        ASSERT_EQ(processed.size(), 1u);
        EXPECT_EQ(worker->DeletedCount, 0);
        EXPECT_EQ(value(state), before);
        // Gives up the change and frees the row. The update below can then do what this one could
        // not.
        reader.rollback();
    }
    // The next update purges the two oldest.
    doc.replace(doc.find("<title>Purge!"), 13, "<title>Purge?");
    run(doc, id);
    // Five articles less three to keep. The enclosures and links follow their articles, hence
    // "3|3|3".
    EXPECT_EQ(worker->DeletedCount, 2);
    EXPECT_EQ(value(state), "3|3|3");
}

// ---- the whole road: local server, request, intake, database -----------------------------------------

TEST_F(IntakeTest, FetchedFeedIsStoredAndAnsweredWith304WhenUnchanged) {
    const std::string lastModified = "Mon, 14 Dec 2026 08:40:00 GMT";
    testsupport::HttpTestServer server;
    // The server compares the header as plain text. A date that is right but written differently
    // would get a full 200 answer, and the test would fail.
    server.on("/feed.xml", [&](testsupport::HttpExchange &ex) {
        if (ex.request().header("If-Modified-Since") == lastModified)
            ex.reply(304);
        else
            ex.reply(200, feedFile("rss20_full.xml"),
                     {{"Content-Type", "application/rss+xml"}, {"Last-Modified", lastModified}});
    });
    const std::string url = server.url("/feed.xml");
    // These values are set by the job loop when a worker runs by itself. Here no loop runs, so the
    // test does it by hand and calls SendRequest directly on its own thread.
    worker->SetCurrentJobType(CfeedOperation);
    worker->FeedId = -1;
    worker->JobUrl = url;
    worker->BeginFeedJob();
    processed.clear();
    worker->SendRequest(url, "", "", "", "", "", "", nullptr, nullptr);
    ASSERT_EQ(processed.size(), 1u);
    ASSERT_EQ(processed[0].cat, noErrors) << processed[0].msg;
    const int32_t id = processed[0].feedId;
    EXPECT_EQ(count("select count(*) from articles"), 4);

    // The conditional request carries back exactly the instant the server named.
    feeds = std::make_unique<TFeeds>(&conn);
    feeds->LoadByIds({id}, "[AllowOPML]", 2147483647, 0);
    ASSERT_EQ(feeds->Count(), 1);
    TFeedProperty *row = feeds->GetItem(0);
    processed.clear();
    worker->FeedId = id;
    worker->JobUrl = url;
    worker->BeginFeedJob();
    // The stored instant is formatted as an HTTP date again and has to give the very text the
    // server sent. Time zone conversion or a lost second on the way through the database would
    // break this round trip.
    worker->SendRequest(url, FormatHttpDate(row->PageLastModified), row->ETag, "", "", "", "", nullptr, row);
    EXPECT_EQ(noNeed, (std::vector<int32_t>{id}));
    EXPECT_TRUE(processed.empty());
    EXPECT_EQ(value(Format("select lastHTTPCode from feeds where feed_id=%d", id)), "304");
    EXPECT_EQ(count("select count(*) from articles"), 4);
}

TEST_F(IntakeTest, NextUpdateByRetryCodeOwnIntervalOrSmartCap) {
    const int32_t id = add("rss20_full.xml");
    // Gives the minutes between the last and the next update as stored in the row. It is evaluated
    // anew at each call, so it follows each ScheduleNextUpdate.
    auto ahead = [&] {
        return (dateValue(Format("select next_feedupdate from feeds where feed_id=%d", id)) -
                dateValue(Format("select last_feedupdate from feeds where feed_id=%d", id))) *
               1440.0;
    };
    // The feed's own interval of 2880 minutes, two days, is taken as it is. The one-day limit
    // checked at the end holds for the estimated interval only.
    exec(Format("update feeds set update_interval=2880 where feed_id=%d", id));
    worker->ScheduleNextUpdate(id, true, 200);
    EXPECT_NEAR(ahead(), 2880.0, 0.01);
    // A failed answer overrides the feed's own interval and brings it back after 45 minutes, the
    // retry time when none was set.
    worker->ScheduleNextUpdate(id, true, 404);
    EXPECT_NEAR(ahead(), 45.0, 0.01);
    // A feed publishing every ten days would wait 3600 minutes: capped at one day.
    exec(Format("update feeds set update_interval=0 where feed_id=%d", id));
    exec("delete from articles");
    const double now = CurrentUtcTime();
    // Two articles ten days apart. The first ten characters are the date alone, so both lie at
    // midnight. A mean near 14400 minutes divided by 4 is about 3600, well above the limit of
    // 1440.
    for (double back : {10.0, 20.0})
        exec(Format("insert into articles(feed_id,modified) values(%d,'%s')", id,
                    FormatIsoDateTime(now - back).substr(0, 10)));
    worker->ScheduleNextUpdate(id, true, 200);
    EXPECT_NEAR(ahead(), 1440.0, 0.01);
}

// ---- the job loop: a running worker, its queue and the order of its events ---------------------------

namespace {

// A running worker on its own copy of the database, handing its events to this thread's dispatcher,
// where each event is written down as one line.
class JobLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!GlobalDbHelper)
            CreateGlobalDbHelper();
    }
    static void TearDownTestSuite() { FreeGlobalDbHelper(); }

    // Like IntakeTest, but it also makes two folders to receive downloads: "program" is the
    // worker's default and "target" one that a job names. No worker is made yet; tests first put
    // their rows in the database and then call start.
    void SetUp() override {
        testsupport::CopyTemplateDatabase(dir / "test.fdb");
        conn.setFileName((dir / "test.fdb").string());
        conn.setAsyncWrites(true);
        conn.open();
        std::filesystem::create_directories(dir / "program");
        std::filesystem::create_directories(dir / "target");
    }
    void TearDown() override {
        // The thread has to end before the connection closes and the members its handlers use go
        // away: ask it to stop, wait for it, then delete it. The check covers a test that failed
        // before start.
        if (worker) {
            worker->StopAndTerminate();
            worker->WaitFor();
            worker.reset();
        }
        conn.close();
    }

    void note(const std::string &line) {
        // Progress comes per block: one line stands for a run of them.
        if (line == "downloading" && !events.empty() && events.back() == line)
            return;
        events.push_back(line);
    }

    // Builds the worker, connects its events and starts its thread. Tests call it once their rows
    // are stored, and may still replace a handler afterwards as long as no job has been queued.
    void start() {
        TkelpoWorkerEnvironment env;
        // With a dispatcher the events are not called in the worker's thread but served by this
        // one, inside waitForStops or host.runUntil. The event list therefore needs no lock.
        env.Dispatcher = &host;
        env.EngineStop = &engineStop;
        env.DownloadFolder = (dir / "program").string();
        worker = std::make_unique<TkelpoWorkerThreadPrAtomRssFeeds>(env, &conn);
        auto &w = *worker;
        w.OnStartWorking = [this](uint32_t, int32_t item, const std::string &, int32_t queued,
                                  TQueueJobTypes) {
            note(Format("start %d queued %d", item, queued));
            // The hook runs after the line is noted, so it can tell from the length of events
            // which start this is; JobsAtTheHeadRunBeforeScheduledOnes depends on that.
            if (onStart)
                onStart();
        };
        w.OnStopWorking = [this](uint32_t, int32_t item, const std::string &, int32_t queued,
                                 TQueueJobTypes) {
            note(Format("stop %d queued %d", item, queued));
            ++stops;
        };
        w.OnHttpReqBegin = [this](uint32_t, int32_t, const std::string &, TQueueJobTypes) { note("begin"); };
        w.OnHttpReqEnd = [this](uint32_t, int32_t, const std::string &, TQueueJobTypes, int32_t code) {
            note(Format("end %d", code));
        };
        w.OnDownloading = [this](uint32_t, int32_t, int32_t, const std::string &, int32_t, int32_t,
                                 TQueueJobTypes, bool &) { note("downloading"); };
        w.OnFeedProcessed = [this](uint32_t, int32_t, const std::string &, int32_t feedId,
                                   const std::string &, int32_t items, TFeedOpType op, void *data, int32_t,
                                   int32_t, TErrorCategory cat, const std::string &, const TDynIntArray &) {
            // A stored feed is noted as 1 whatever its id, so the expected lines do not depend on
            // the number the database gave. Values below 1 pass through, and -1 stays visible as a
            // failed add.
            note(Format("processed %d items %d op %d cat %d", feedId > 0 ? 1 : feedId, items,
                        static_cast<int>(op), static_cast<int>(cat)));
            delete static_cast<TAddFeedExt_ *>(data); // the receiver owns it
            // Thrown last, after the event is noted and the record deleted. A test can then see
            // that the event came, and nothing is leaked by the exception.
            if (throwOnProcessed)
                throw Exception("handler failed");
        };
        w.OnNoNeedForUpdate = [this](int32_t, const std::string &) { note("unchanged"); };
        w.OnFeedAutoDiscovery = [this](const std::string &, const TStrings &urls, const TStrings &) {
            note(Format("discovered %d", static_cast<int>(urls.size())));
        };
        w.OnEnclosureDownloaded = [this](uint32_t, uint32_t id, const std::string &, int32_t size,
                                         const std::string &, const std::string &file, TErrorCategory cat,
                                         const std::string &msg) {
            note(Format("enclosure %d cat %d", static_cast<int>(id), static_cast<int>(cat)));
            enclosureFile = file;
            enclosureMessage = msg;
            enclosureSize = size;
        };
        w.OnRawDataDownloaded = [this](int32_t, const std::string &, const std::string &, int32_t code,
                                       const std::string &, int32_t size, PHttpRawDataReq record) {
            note(Format("raw %d size %d", code, size));
            // The record is read out into members during the event, and its pointer is not kept,
            // since the test looks at the results after the job has ended.
            rawItem = record->ItemId;
            // A file is closed before the event; a stream still holds the data.
            rawBytes =
                record->Stream ? record->Stream->ReadAllBytes() : testsupport::readFile(record->FileName);
            rawStreamGone = record->Stream == nullptr;
        };
        // Comes last: once the thread runs it may raise an event, so the handlers must be in
        // place.
        w.Start();
    }

    // Serves the worker's events until n jobs have ended.
    void waitForStops(int n) {
        // Counts from the start of the test and not from the last call, so a test that has waited
        // for 1 waits for 2 next. The time limit ends a hanging worker with the list of events so
        // far as the message.
        ASSERT_TRUE(host.runUntil([&] { return stops >= n; }, std::chrono::seconds(20)))
            << testing::PrintToString(events);
    }

    void exec(const std::string &sql) {
        platform::fb::Transaction tr(&conn);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        q.close();
        tr.commit();
    }
    std::string value(const std::string &sql) {
        platform::fb::Transaction tr(&conn);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        std::string v = q.eof() ? "<none>" : q.fieldIsNull(0) ? "<null>" : q.fieldAsBlob(0);
        q.close();
        tr.commit();
        return v;
    }

    // Inserts a feed directly, with an id the test chooses. The optional last argument fills
    // page_lastmodified, and with that value the worker's request becomes conditional.
    void addFeed(int id, const std::string &link, const std::string &extra = "") {
        exec(Format("insert into feeds(feed_id,title,link%s) values(%d,'Feed %d','%s'%s)",
                    extra.empty() ? "" : ",page_lastmodified", id, id, link.c_str(),
                    extra.empty() ? "" : (",'" + extra + "'").c_str()));
    }
    // An enclosure needs an article and the article a feed, so all three rows are made. Enclosure
    // 3 gets feed 503 and article 703, which keeps them away from the small ids that addFeed is
    // given.
    void addEnclosure(int id, const std::string &url, bool articleDeleted = false) {
        exec(Format("insert into feeds(feed_id,title,link) values(%d,'F','http://x/%d')", 500 + id, id));
        exec(Format("insert into articles(id,feed_id,deleted) values(%d,%d,%d)", 700 + id, 500 + id,
                    articleDeleted ? 1 : 0));
        exec(Format("insert into enclosures(enclosure_id,article_id,url_) values(%d,%d,'%s')", id, 700 + id,
                    url.c_str()));
    }
    std::vector<std::string> filesIn(const std::string &sub) {
        std::vector<std::string> out;
        for (auto &e : std::filesystem::directory_iterator(dir / sub))
            out.push_back(e.path().filename().string());
        // The order of a directory listing is unspecified, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    testsupport::TempDir dir;
    TDbConnWrapper conn;
    // The dispatcher, the stop flag and the connection are handed to the worker as pointers. They
    // are declared before it and so destroyed after it.
    TLoopDispatcher host;
    TStopFlag engineStop;
    testsupport::HttpTestServer server;
    std::unique_ptr<TkelpoWorkerThreadPrAtomRssFeeds> worker;
    std::vector<std::string> events;
    std::function<void()> onStart;
    // Number of finished jobs since the test began; waitForStops watches it, and nothing sets it
    // back.
    int stops = 0;
    bool throwOnProcessed = false;
    std::string enclosureFile, enclosureMessage;
    int32_t enclosureSize = -1;
    int32_t rawItem = 0;
    std::string rawBytes;
    bool rawStreamGone = false;
};

using Lines = std::vector<std::string>;

} // namespace

TEST_F(JobLoopTest, StoredFeedUpdateRaisesItsEventsInOrder) {
    // One handler serves both feeds: a request with a date gets 304, one without it the document.
    // Which answer comes shows what the worker sent.
    server.on("/feed.xml", [=](testsupport::HttpExchange &ex) {
        if (!ex.request().header("If-Modified-Since").empty())
            ex.reply(304);
        else
            ex.reply(200, feedFile("rss20_full.xml"), {{"Content-Type", "application/rss+xml"}});
    });
    addFeed(1, server.url("/feed.xml"));
    addFeed(2, server.url("/feed.xml"), "2026-12-14 08:40:00");
    start();
    worker->QueueFeedJob(1, false);
    waitForStops(1);
    // The number behind "queued" includes the running job, so it is 1 at the start and 0 at the
    // end. The operation is 2, an update, although the feed has no articles yet, because its row
    // exists.
    EXPECT_EQ(events, (Lines{"start 1 queued 1", "begin", "downloading", "end 200",
                             "processed 1 items 4 op 2 cat 0", "stop 1 queued 0"}));
    events.clear();
    worker->QueueFeedJob(2, false);
    waitForStops(2);
    // Without a body there is no "downloading" line, and "unchanged" takes the place of the
    // finished-feed event.
    EXPECT_EQ(events, (Lines{"start 2 queued 1", "begin", "end 304", "unchanged", "stop 2 queued 0"}));
    // Without a stored Last-Modified the request is unconditional; with one it carries it.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].hasHeader("If-Modified-Since"));
    EXPECT_EQ(requests[1].header("If-Modified-Since"), "Mon, 14 Dec 2026 08:40:00 GMT");
}

TEST_F(JobLoopTest, FeedsThatAreGoneMarkedOrTheArchiveAreNeverRequested) {
    server.on("/feed.xml", [=](testsupport::HttpExchange &ex) { ex.reply(200, feedFile("rss20_full.xml")); });
    addFeed(1, "DELMARKED:" + server.url("/feed.xml"));
    // The blanks around the word and its capital letter are on purpose: the archive has to be
    // recognised in this spelling too. Job 99 has no row at all.
    addFeed(2, " Archive ");
    start();
    for (int id : {1, 2, 99})
        worker->QueueFeedJob(id, false);
    waitForStops(3);
    // Each job still raises its start and stop, so a listener that counts them stays right.
    // Between the two there is no "begin", which means that no request was made.
    EXPECT_EQ(events, (Lines{"start 1 queued 3", "stop 1 queued 2", "start 2 queued 2", "stop 2 queued 1",
                             "start 99 queued 1", "stop 99 queued 0"}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(JobLoopTest, FeedBeingAddedReportsInsertOrItsFeedLinks) {
    server.on("/feed.xml", [=](testsupport::HttpExchange &ex) {
        ex.reply(200, feedFile("rss20_full.xml"), {{"Content-Type", "application/rss+xml"}});
    });
    server.on("/page", [=](testsupport::HttpExchange &ex) {
        ex.reply(200,
                 "<html><head><link rel=\"alternate\" type=\"application/rss+xml\" href=\"/feed.xml\">"
                 "</head><body></body></html>",
                 {{"Content-Type", "text/html"}});
    });
    start();
    // The record is made with new and handed over with the job. When the feed is processed it
    // reaches the event as its data pointer, and the handler deletes it there.
    worker->QueueJob(server.url("/feed.xml"), new TAddFeedExt_, -1, CfeedOperation);
    waitForStops(1);
    // The job starts as -1, as no feed exists, and stops as 1, the id the new feed was given. The
    // operation is 1, an insert, where the update of a stored feed shows 2.
    EXPECT_EQ(events, (Lines{"start -1 queued 1", "begin", "downloading", "end 200",
                             "processed 1 items 4 op 1 cat 0", "stop 1 queued 0"}));
    events.clear();
    worker->QueueJob(server.url("/page"), new TAddFeedExt_, -1, CfeedOperation);
    waitForStops(2);
    // The page's record is freed with the job: no event received it.
    EXPECT_EQ(events, (Lines{"start -1 queued 1", "begin", "downloading", "end 200", "discovered 1",
                             "stop -1 queued 0"}));
}

TEST_F(JobLoopTest, ThrowingHandlerDoesNotStopTheWorker) {
    server.on("/feed.xml", [=](testsupport::HttpExchange &ex) {
        ex.reply(200, feedFile("rss20_full.xml"), {{"Content-Type", "application/rss+xml"}});
    });
    addFeed(1, server.url("/feed.xml"));
    addFeed(2, server.url("/feed.xml"));
    throwOnProcessed = true;
    start();
    worker->QueueFeedJob(1, false);
    worker->QueueFeedJob(2, false);
    waitForStops(2);
    // Both feeds are processed in full although the handler throws for the first one. An exception
    // that escaped the loop would end the worker, and the second job would never stop.
    EXPECT_EQ(std::count(events.begin(), events.end(), "processed 1 items 4 op 2 cat 0"), 2);
    EXPECT_EQ(events.back(), "stop 2 queued 0");
    // The articles are committed before the event is raised, so a failing listener cannot take
    // them back.
    EXPECT_EQ(value("select count(*) from articles where feed_id=2"), "4");
}

// A worker asking about its own queue while it runs a feed job still sees the feed jobs behind it.
TEST_F(JobLoopTest, QueuedJobTypeLeavesOutOnlyTheExceptedThreadsRunningJob) {
    std::vector<std::pair<bool, bool>> answers; // (feed jobs except own, enclosure jobs)
    // Both jobs are queued before this thread starts to serve events, so at the first start the
    // second job is surely in the queue.
    onStart = [&] {
        const int32_t self = static_cast<int32_t>(worker->ThreadID());
        // The first question leaves out the job the named thread is running, the second passes -1
        // and leaves out nobody. The pair shows the difference at the same moment.
        answers.emplace_back(worker->HasQueuedJobType(CfeedOperation, self),
                             worker->HasQueuedJobType(CfeedOperation, -1));
    };
    start();
    worker->QueueFeedJob(98, false);
    worker->QueueFeedJob(99, false);
    waitForStops(2);
    // First job: job 99 waits behind it; second: only its own running job is left.
    EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}}));
    // After both jobs have ended nothing is left, not even for the question that excepts nobody.
    EXPECT_FALSE(worker->HasQueuedJobType(CfeedOperation, -1));
}

TEST_F(JobLoopTest, PurgeAnnouncementRunsOnTheWorkersThreadAndWaits) {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Purge</title>";
    for (int i = 0; i < 4; ++i)
        doc += Format("<item><title>P%d</title><guid>p-%d</guid><description>d</description></item>", i, i);
    doc += "</channel></rss>";
    server.on("/feed.xml", [=](testsupport::HttpExchange &ex) {
        ex.reply(200, doc, {{"Content-Type", "application/rss+xml"}});
    });
    addFeed(1, server.url("/feed.xml"));
    // Four items arrive and one may stay, so three are purged within the very job that brought
    // them.
    exec("update feeds set archivesize=1 where feed_id=1");
    start();
    std::thread::id handlerThread;
    std::string stillStored;
    worker->OnNotArticleIdsBeforeDelete = [&](uint32_t, int32_t, const TDynIntArray &ids) {
        // Noted first, outside callAndWait, because it is the thread of the handler itself that is
        // checked: it must be neither unset nor the test's own.
        handlerThread = std::this_thread::get_id();
        // The host's work for it is a call-and-wait from here; the articles still exist meanwhile.
        host.callAndWait([&] {
            // Runs on the test's thread, where events may be touched. The worker waits for it, so
            // the count of 4 shows that the deletion has not begun while the host is being told.
            note(Format("purging %d", static_cast<int>(ids.size())));
            stillStored = value("select count(*) from articles where deleted=0");
        });
    };
    worker->QueueFeedJob(1, false);
    waitForStops(1);
    EXPECT_NE(handlerThread, std::thread::id());
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    EXPECT_EQ(stillStored, "4");
    // The purge is announced after the finished-feed event and before the job's stop. A host that
    // shows new articles on the first event therefore hears of the deletion afterwards.
    EXPECT_EQ(events, (Lines{"start 1 queued 1", "begin", "downloading", "end 200",
                             "processed 1 items 4 op 2 cat 0", "purging 3", "stop 1 queued 0"}));
}

TEST_F(JobLoopTest, EnclosureDownloadRecordsItsStatesAndFile) {
    server.on("/media/ep1.mp3", [=](testsupport::HttpExchange &ex) {
        ex.reply(200, std::string(3000, 'm'), {{"Content-Type", "audio/mpeg"}});
    });
    addEnclosure(1, server.url("/media/ep1.mp3"));
    addEnclosure(2, server.url("/media/ep1.mp3"));
    // Same address as the other two, but its article is marked deleted. Nothing but that flag can
    // be the reason when it is not requested.
    addEnclosure(3, server.url("/media/ep1.mp3"), true);
    std::string stateDuringTransfer;
    worker = nullptr;
    start();
    // Replaces the handler from start, which is possible because no job is queued yet. The state
    // is read through a separate transaction, so it must have been committed before the data came
    // in.
    worker->OnDownloading = [&](uint32_t, int32_t, int32_t, const std::string &, int32_t, int32_t,
                                TQueueJobTypes, bool &) {
        note("downloading");
        stateDuringTransfer = value("select download_status from enclosures where enclosure_id=1");
    };
    worker->QueueEnclosureJob(server.url("/media/ep1.mp3"), 1, CgetEnclosure, (dir / "target").string());
    waitForStops(1);
    EXPECT_EQ(events, (Lines{"start 1 queued 1", "begin", "downloading", "end 200", "enclosure 1 cat 0",
                             "stop 1 queued 0"}));
    // The state goes from 0 for not requested to 1 while the transfer runs and 2 when the file is
    // complete; a failed download ends at 3, as the next test shows.
    EXPECT_EQ(stateDuringTransfer, "1");
    EXPECT_EQ(value("select download_status from enclosures where enclosure_id=1"), "2");
    EXPECT_EQ(value("select filelocation from enclosures where enclosure_id=1"), enclosureFile);
    // The file name comes from the last part of the address and the folder from the job.
    EXPECT_EQ(enclosureFile, (dir / "target" / "ep1.mp3").string());
    EXPECT_EQ(testsupport::readFile(enclosureFile), std::string(3000, 'm'));
    EXPECT_EQ(enclosureSize, 3000);

    // Without a folder it goes to the program's folder; an unwanted one is never requested.
    events.clear();
    worker->QueueEnclosureJob(server.url("/media/ep1.mp3"), 2, CgetEnclosure, "");
    worker->QueueEnclosureJob(server.url("/media/ep1.mp3"), 3, CgetEnclosure, "");
    waitForStops(3);
    // Enclosure 3 was queued last and runs first, so a new enclosure job goes ahead of the waiting
    // one. It stops without a request, and its row keeps the state 0.
    EXPECT_EQ(events, (Lines{"start 3 queued 2", "stop 3 queued 1", "start 2 queued 1", "begin",
                             "downloading", "end 200", "enclosure 2 cat 0", "stop 2 queued 0"}));
    EXPECT_EQ(filesIn("program"), (Lines{"ep1.mp3"}));
    EXPECT_EQ(value("select download_status from enclosures where enclosure_id=3"), "0");
    EXPECT_EQ(server.requests().size(), 2u);
}

// Only a final 200 without a transfer error is a download: a 304 or a redirect that is never
// followed to its end fails too, and no file stays behind.
TEST_F(JobLoopTest, EnclosureThatDidNotArriveFailsWithoutFile) {
    // One answer that is no download. code is a text because it is compared with what value reads
    // from the database.
    struct Case {
        const char *path;
        std::function<void(testsupport::HttpExchange &)> answer;
        const char *code;
    };
    const std::vector<Case> cases = {
        {"/gone.mp3", [](testsupport::HttpExchange &ex) { ex.reply(404, "no"); }, "404"},
        {"/same.mp3", [](testsupport::HttpExchange &ex) { ex.reply(304); }, "304"},
        {"/loop.mp3", [](testsupport::HttpExchange &ex) { ex.redirect(302, "/loop.mp3"); }, "302"},
        {"/cut.mp3",
         [](testsupport::HttpExchange &ex) {
             // The reply announces 200 and sends two chunks, but the transfer does not end
             // properly. The code stored is 999 and not the 200 received, so the row does not look
             // like a success.
             ex.replyChunked(200, {"abc", "def"}, {}, true);
         },
         "999"},
    };
    start();
    int id = 0;
    // The id grows with each case and is also the number of jobs done so far, which is why
    // waitForStops can take it. Each case gets a row of its own, so no state is carried over.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ++id;
        server.on(c.path, c.answer);
        addEnclosure(id, server.url(c.path));
        events.clear();
        worker->QueueEnclosureJob(server.url(c.path), id, CgetEnclosure, (dir / "target").string());
        waitForStops(id);
        // The last line is the job's stop, so the result is the one before it. The check of the
        // size keeps a short list from being read outside its bounds.
        EXPECT_EQ(events.size() >= 2 ? events[events.size() - 2] : "", Format("enclosure %d cat 3", id));
        EXPECT_EQ(value(Format("select download_status from enclosures where enclosure_id=%d", id)), "3");
        EXPECT_EQ(value(Format("select lasthttpcode from enclosures where enclosure_id=%d", id)), c.code);
        EXPECT_EQ(value(Format("select filelocation from enclosures where enclosure_id=%d", id)), "");
        // rfind with position 0 looks only at the beginning, so 0 means that the message starts
        // with this text. The detail that follows differs by case and is not compared.
        EXPECT_EQ(enclosureMessage.rfind("Enclosure download failed !\r\n", 0), 0u) << enclosureMessage;
        EXPECT_TRUE(filesIn("target").empty()) << testing::PrintToString(filesIn("target"));
    }
}

TEST_F(JobLoopTest, RawDataArrivesInAFileOrAStream) {
    server.on("/data", [=](testsupport::HttpExchange &ex) {
        ex.reply(200, "payload", {{"Content-Type", "text/plain"}});
    });
    start();
    const std::string file = (dir / "target" / "raw.bin").string();
    // The record and its stream are allocated here and handed over with the job. OwnsStream set to
    // true makes the record responsible for the stream, and the test must not delete either of
    // them.
    auto *intoFile = new THttpRawDataReq;
    intoFile->FileName = file;
    intoFile->Stream = new TFileStreamExt(file, fmCreate);
    intoFile->OwnsStream = true;
    intoFile->ItemId = 41;
    worker->QueueJob(server.url("/data"), intoFile, 41, CgetRawData);
    waitForStops(1);
    EXPECT_EQ(events, (Lines{"start 41 queued 1", "begin", "downloading", "end 200", "raw 200 size 7",
                             "stop 41 queued 0"}));
    // By the time of the event the record has no stream any more, so the file is closed and can be
    // read by name. "payload" has the seven bytes that the event line reports.
    EXPECT_TRUE(rawStreamGone);
    EXPECT_EQ(rawBytes, "payload");
    EXPECT_EQ(rawItem, 41);

    auto *intoStream = new THttpRawDataReq;
    intoStream->Stream = new TMemoryStream;
    intoStream->OwnsStream = true;
    intoStream->ItemId = 42;
    worker->QueueJob(server.url("/data"), intoStream, 42, CgetRawData);
    waitForStops(2);
    // A record without a file name keeps its stream, as the data is nowhere else. The handler has
    // read it during the event, which is the time it can be relied on.
    EXPECT_FALSE(rawStreamGone);
    EXPECT_EQ(rawBytes, "payload");
    EXPECT_EQ(rawItem, 42);
}

TEST_F(JobLoopTest, JobsAtTheHeadRunBeforeScheduledOnes) {
    start();
    onStart = [&] {
        // True at the first start only: its line has just been noted and is the only one. Later
        // starts find more lines and add no further jobs.
        if (events.size() == 1) {
            worker->QueueFeedJob(97, true);
            worker->QueueFeedJob(96, false);
        }
    };
    worker->QueueFeedJob(99, false);
    worker->QueueFeedJob(98, false);
    waitForStops(4);
    // While 99 runs, 97 goes to the head and 96 to the end, so three jobs are left when 99 stops.
    // 97 then overtakes 98, which had been waiting longer. None of the numbers has a feed row, so
    // the jobs end without a request.
    EXPECT_EQ(events,
              (Lines{"start 99 queued 2", "stop 99 queued 3", "start 97 queued 3", "stop 97 queued 2",
                     "start 98 queued 2", "stop 98 queued 1", "start 96 queued 1", "stop 96 queued 0"}));
}

// The download handler ending a transfer that had its answer: no result event, the row stays started.
TEST_F(JobLoopTest, EnclosureEndedByTheDownloadHandlerStaysStarted) {
    server.on("/big.mp3", [=](testsupport::HttpExchange &ex) {
        // Two large blocks, so data is still to come when the handler ends the transfer at its
        // first call.
        ex.replyChunked(200, {std::string(20000, 'a'), std::string(20000, 'b')},
                        {{"Content-Type", "audio/mpeg"}});
    });
    addEnclosure(1, server.url("/big.mp3"));
    start();
    // Sets terminate through the reference parameter, which is how a listener ends a download. The
    // handler is put in place before the job is queued.
    worker->OnDownloading = [&](uint32_t, int32_t, int32_t, const std::string &, int32_t, int32_t,
                                TQueueJobTypes, bool &terminate) {
        note("downloading");
        terminate = true;
    };
    worker->QueueEnclosureJob(server.url("/big.mp3"), 1, CgetEnclosure, (dir / "target").string());
    waitForStops(1);
    // "end 200" still comes, since the answer had arrived, but no "enclosure" line: ending it on
    // purpose is neither a success nor a failure.
    EXPECT_EQ(events, (Lines{"start 1 queued 1", "begin", "downloading", "end 200", "stop 1 queued 0"}));
    EXPECT_EQ(value("select download_status from enclosures where enclosure_id=1"), "1");
}

// Once the engine stops, a running job ends at once and raises nothing more.
TEST_F(JobLoopTest, NoEventsOnceTheEngineStops) {
    server.on("/slow", [](testsupport::HttpExchange &ex) {
        // The body comes in small parts with a second between them, so the job is certainly still
        // running when the stop flag is set.
        ex.trickle(200, std::string(100, 'x'), std::chrono::milliseconds(1000));
    });
    start();
    auto *record = new THttpRawDataReq;
    record->Stream = new TMemoryStream;
    record->OwnsStream = true;
    worker->QueueJob(server.url("/slow"), record, 5, CgetRawData);
    // A second job waits behind the slow one. It must not start either, as the unchanged event
    // list at the end shows.
    worker->QueueFeedJob(99, false);
    ASSERT_TRUE(host.runUntil([&] { return events.size() >= 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(events, (Lines{"start 5 queued 2", "begin", "downloading"}));
    // The flag is shared with the worker through its environment. The worker has to notice it
    // during the transfer and not only between two jobs.
    engineStop.set();
    ASSERT_TRUE(host.runUntil([&] { return worker->QueueLength() == 0; }, std::chrono::seconds(20)));
    // The queue being empty does not prove that no event is on its way. Serving the dispatcher a
    // little longer gives a late one the chance to arrive and make the last check fail.
    host.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(events, (Lines{"start 5 queued 2", "begin", "downloading"}));
}
