// Filter results and their grouping: the reports each grouping mode makes while the rows are read,
// the columns a mask reads, fetches ended from inside the callback, names whose hashes agree, and
// articles that a joined table would show twice. All on a seeded database file.
#include "kelpo_ArticlesByFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelpo_Utilities.h"
#include "kelpo_tables.h"
#include "support/filter_trees.h"
#include "support/test_support.h"

using namespace kelpo;

namespace {

// Two different short texts with one ELF hash, found by trying every two-letter text.
std::pair<std::string, std::string> HashTwins() {
    // Stores the first text seen for each hash; when emplace finds the hash taken, the stored text
    // and the new one are the pair. In an ELF hash a two-letter text gives 16 times the first code
    // plus the second, so "aq" (97*16+113) and "ba" (98*16+97) both give 1665. Without a collision
    // the result is a pair of empty texts, which a test of its own rules out.
    std::map<uint32_t, std::string> byHash;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) {
            const std::string s{a, b};
            auto [it, inserted] = byHash.emplace(StringHash(s), s);
            if (!inserted)
                return {it->second, s};
        }
    return {};
}

// Feeds 1 to count, titled "feed N", inserted with a fresh query of the fixture's transaction.
void InsertFeeds(TQueryWrapper &f, int count) {
    // The statement is prepared once and executed per feed with new parameters. Committing is up
    // to the caller, whose transaction the query belongs to.
    f.sql().add("insert into feeds(feed_id,title,link) values(?,?,?)");
    f.prepare();
    for (int feed = 1; feed <= count; ++feed) {
        f.setParamInt(0, feed);
        f.setParamString(1, "feed " + std::to_string(feed));
        f.setParamString(2, "http://f" + std::to_string(feed) + ".example/");
        f.execute();
    }
}

// Keywords by id and text.
void InsertKeywords(TQueryWrapper &k, const std::map<int32_t, std::string> &keywords) {
    // The map keeps its entries sorted by id, so the rows are stored in id order whatever the
    // order of the texts.
    k.sql().add("insert into keywords(id,value_) values(?,?)");
    k.prepare();
    for (const auto &[id, text] : keywords) {
        k.setParamInt(0, id);
        k.setParamString(1, text);
        k.execute();
    }
}

// An empty database with all tables, in a temporary directory of its own. Tests outside the
// fixture each make one, so their rows do not mix with the seeded ones.
struct Database {
    testsupport::TempDir dir;
    TDbConnWrapper conn;

    Database() {
        conn.setFileName((dir / "results.fdb").string());
        conn.setAsyncWrites(true);
        conn.create();
        TkelpoGenerateTables(&conn).CreateMissingTables();
    }
    // The body of a destructor runs before the members are destroyed, so the connection is closed
    // while the directory with its file is still there.
    ~Database() { conn.close(); }

    // One statement, one transaction, committed before it returns. The connection may thus be used
    // for a fetch right after the call.
    void Exec(const std::string &sql, const std::function<void(TQueryWrapper &)> &bind = nullptr) {
        TTranWrapper tr(&conn);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add(sql);
        q.prepare();
        if (bind)
            bind(q);
        q.execute();
        q.close();
        tr.commit();
    }
    // Gives the first column of the first row. No row and an empty value both give "", so a caller
    // that must tell them apart has to check further. The value is copied out before the query is
    // closed.
    std::string Text(const std::string &sql) {
        TTranWrapper tr(&conn);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add(sql);
        q.execute();
        std::string v = q.eof() ? std::string() : q.fieldAsString(0);
        q.close();
        tr.commit();
        return v;
    }
};

// The local "now" of every fetch: a Tuesday noon, so that the seeded ages fall in the same groups
// on any day the tests run.
const TDateTime kNow = EncodeDateTime(2026, 12, 15, 12, 0, 0, 0);

// A local time offset from kNow by days, as stored (UTC).
TDateTime StoredDaysFromNow(double days) {
    // The days are added to the local time and only the sum is converted, since the database holds
    // UTC while the age groups are counted in local time.
    return LocalToUtc(kNow + days);
}

// A feed row with every column the headline fetch reads, set from n.
const char *const kFullFeedInsert =
    "insert into feeds(feed_id,title,link,homepage,favicon,image,feedmodified,etag,page_lastmodified,"
    "httpGetTime,update_interval,username_,password_,archivesize,feedrating,keywordSeparator,"
    "lastHTTPCode,rtlEnabled,type_) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The parameters follow the column list of kFullFeedInsert. Nearly every value is derived from n,
// so two columns read in the wrong order, or the row of another feed, give a different text in the
// comparison.
void InsertFullFeed(TQueryWrapper &f, int32_t id, const std::string &title, const std::string &link,
                    const std::string &type, int n) {
    const std::string text = std::to_string(n);
    f.setParamInt(0, id);
    f.setParamString(1, title);
    f.setParamString(2, link);
    f.setParamString(3, "http://home" + text + ".example/");
    f.setParamString(4, "icon" + text);
    f.setParamString(5, "image" + text);
    f.setParamDateTime(6, StoredDaysFromNow(-n));
    f.setParamString(7, "etag" + text);
    f.setParamDateTime(8, StoredDaysFromNow(-2 * n));
    // Stored in milliseconds. The property holds seconds, so n = 3 is stored as 3007 and read back
    // as 3.007; the odd 7 shows a lost fraction.
    f.setParamInt(9, 1000 * n + 7);
    f.setParamInt(10, 10 * n);
    f.setParamString(11, "user" + text);
    f.setParamString(12, "secret" + text);
    f.setParamInt(13, 100 + n);
    f.setParamInt(14, n % 4);
    f.setParamString(15, n % 2 ? ";" : ",");
    f.setParamInt(16, 200 + n);
    f.setParamInt(17, n % 2);
    f.setParamString(18, type);
    f.execute();
}

// Puts the feed's columns into one line of text, so that a single comparison covers them all. A
// negative date means "not set" and is shown as "-". Other numbers with a fraction are printed
// with six decimals, finer than a tenth of a second for a date counted in days.
std::string FeedText(const TFeedProperty &f) {
    auto date = [](TDateTime d) { return d < 0 ? std::string("-") : std::to_string(d); };
    return std::to_string(f.Id) + "|" + f.Title + "|" + f.Link + "|" + f.Homepage + "|" + f.Favicon + "|" +
           f.Image + "|" + date(f.FeedModified) + "|" + f.ETag + "|" + date(f.PageLastModified) + "|" +
           std::to_string(f.HttpGetTime) + "|" + std::to_string(f.UpdateInterval) + "|" + f.UserName + "|" +
           f.Password + "|" + std::to_string(f.ArchiveSize) + "|" + std::to_string(f.Rating) + "|" +
           f.KeywordSeparator + "|" + std::to_string(f.LastHTTPCode) + "|" + std::to_string(f.RtlEnabled);
}

// The feed columns of a joined statement's row from column c on, in the order the fetch reads them.
std::string JoinedFeedText(const TQueryWrapper &q, int c) {
    // A NULL date becomes -1.0, the value a fetched feed has for a date that is not set.
    auto date = [&](int i) { return q.fieldIsNull(i) ? -1.0 : q.fieldAsDateTime(i); };
    // Each read advances c by one, so the statements must stay in the order of the columns.
    // Nineteen columns are passed in all, the number that callers subtract from fieldCount() to
    // find where the feed part begins.
    TFeedProperty f(nullptr, q.fieldAsInt(c++));
    f.Title = q.fieldAsString(c++);
    f.Link = q.fieldAsString(c++);
    f.Homepage = q.fieldAsString(c++);
    f.Favicon = q.fieldAsString(c++);
    f.Image = q.fieldAsString(c++);
    f.FeedModified = date(c++);
    f.ETag = q.fieldAsString(c++);
    // The column is in the statement but the fetch leaves the property empty, so it is stepped
    // over and not compared.
    ++c; // feedMD5
    f.PageLastModified = date(c++);
    f.HttpGetTime = q.fieldAsInt(c++) / 1000.0;
    f.UpdateInterval = q.fieldAsInt(c++);
    f.UserName = q.fieldAsString(c++);
    f.Password = q.fieldAsString(c++);
    f.ArchiveSize = q.fieldAsInt(c++);
    f.Rating = static_cast<int16_t>(q.fieldAsInt(c++));
    f.KeywordSeparator = q.fieldAsString(c++);
    f.LastHTTPCode = q.fieldAsInt(c++);
    f.RtlEnabled = static_cast<int16_t>(q.fieldAsInt(c++));
    return FeedText(f);
}

// A collection whose fetches count the ages from kNow.
std::shared_ptr<TArticlesByFilter> Results(TDbConnWrapper *connection) {
    // The clock must be replaced before the fetch: the age groups are counted from what it
    // returns, and with the real time the seeded ages would move to other groups from day to day.
    auto c = TArticlesByFilter::Create(connection);
    c->Clock = [] { return kNow; };
    return c;
}

// Ages are given in days as fractions: 1.0 / 24 is one hour after the noon of kNow, still the same
// day, and -7 - 1.0 / 24 is one hour earlier than a week ago.
struct SeedArticle {
    int id;
    int feed;
    const char *title;
    const char *body;
    double createdDays;  // local, from kNow
    double modifiedDays; // local, from kNow
    std::vector<std::string> keywords;
};

// ---------------------------------------------------------------------------------------------
// Filters

using testsupport::Cond;

// Makes a root with one condition, which is handed over to it. Tests add further conditions to
// Children afterwards, each preceded by a node that has only an operator, cFoAnd or cFoOr, to say
// how it is joined to what stands before.
std::unique_ptr<TFilter> Top(TFilter *only) {
    auto top = std::make_unique<TFilter>(nullptr, false, true);
    top->Field = "smart";
    top->Children.Add(only);
    return top;
}

std::unique_ptr<TFilter> FeedsFilter(std::initializer_list<std::string> feedIds) {
    return Top(Cond("articles.feed_id", cFoIn, cFdInteger, feedIds));
}

// ---------------------------------------------------------------------------------------------
// Recording the reports

std::string Ids(const TArticleGroupList &list) {
    // Writes the articles of a group in list order as "[101,102]", so the reports compare the
    // order within a group too.
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i)
        s += (i ? "," : "") + std::to_string(list[i]->Id);
    return s + "]";
}

// "open 1 #101 last=0", "join ...", "done 1 [101,102] last=0"; in mode 5 the text follows the key.
struct Recorder {
    // The reports in the order they came, one text each; the tests compare the whole sequence and
    // not just its contents.
    std::vector<std::string> calls;
    // Called with the text of each report. Its result is what the callback returns to the fetch:
    // true goes on, false ends it.
    std::function<bool(const std::string &)> answer = [](const std::string &) { return true; };

    // The returned function refers to this recorder, so the recorder has to live as long as a
    // fetch that uses it.
    TArticleGroupEvent Event() {
        return [this](int32_t key, TFilteredArticleProperty *article, uint8_t mode, uint8_t state,
                      const TArticleGroupList &list, const std::string *text, bool last) {
            static const char *const names[] = {"open", "join", "done"};
            std::string s = std::string(state <= 2 ? names[state] : "?") + " " + std::to_string(key);
            // Only keyword grouping passes a text. In the other modes a text that is not null adds
            // "text!" to the record, so an unexpected one fails the comparison instead of going
            // unnoticed.
            if (mode == cFgKeyword)
                s += text ? " '" + *text + "'" : " null";
            else if (text)
                s += " text!";
            // "open" and "join" come with the article, "done" comes without one and shows the list
            // of the whole group instead.
            s += article ? " #" + std::to_string(article->Id) : " " + Ids(list);
            s += last ? " last=1" : " last=0";
            calls.push_back(s);
            return answer(s);
        };
    }
};

std::vector<int> IdsOf(const TArticlesByFilter &c) {
    std::vector<int> ids;
    for (int i = 0; i < c.Count(); ++i)
        ids.push_back(c.GetItem(i)->Id);
    return ids;
}

// Turns an exception into its text so that both raising and not raising can be compared with
// EXPECT_EQ; "" means nothing was thrown.
std::string RaisedBy(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// The seeded database

class FilterResults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The texts are needed first, because they become the titles of feeds 3 and 4 and the
        // keywords of articles 105 and 106.
        twins = HashTwins();
        // One database serves the whole suite. That works because the tests of this fixture only
        // read it; a test that writes needs a database of its own.
        db = new Database();
        // Lower-case titles sort alike under any collation: "alpha news" < twins < "beta blog".
        db->Exec(
            "insert into feeds(feed_id,title,link,homepage,httpGetTime,rtlEnabled,password_,feedMD5) "
            "values(1,'alpha news','http://a.example/feed','http://a.example/',2500,1,'scrambled','md5')");
        db->Exec("insert into feeds(feed_id,title,link) values(2,'beta blog','http://b.example/feed')");
        db->Exec("insert into feeds(feed_id,title,link) values(3,'" + twins.first +
                 "','http://c.example/feed')");
        db->Exec("insert into feeds(feed_id,title,link) values(4,'" + twins.second +
                 "','http://d.example/feed')");
        db->Exec("insert into feeds(feed_id,title,link) values(5,'enclosures','http://e.example/feed')");
        // Sorted by created, newest first, these are 107, 101, 102, 105, 106, 103, 104 and 108.
        // Most tests leave out feed 5 and so begin with 101. The created and modified ages differ
        // so that the two date modes give different groups.
        const SeedArticle articles[] = {
            {101, 1, "<b>First</b> item ", "first body", 1.0 / 24, -14, {"linux", "news"}},
            {102, 1, "", "abc", 0.5 / 24, 1.0 / 24, {"linux"}},
            {103, 1, "", "", -7, -7, {}},
            {104, 2, "Beta one", "", -7 - 1.0 / 24, -60, {"news"}},
            {105, 3, "Twin A", "", -1, -1, {twins.first}},
            {106, 4, "Twin B", "", -1 - 1.0 / 24, -1, {twins.second}},
            {107, 5, "One enclosure", "", 2.0 / 24, 0, {}},
            {108, 5, "Two enclosures", "", -30, -30, {"linux", "news"}},
        };
        int keywordId = 0;
        std::map<std::string, int> keywordIds;
        for (const SeedArticle &a : articles) {
            db->Exec(
                "insert into articles(id,feed_id,guid,title,summary,creator,body,link,readstatus,flag,rating,"
                "articleMD5,created,modified) values(?,?,?,?,?,?,?,?,1,3,4,?,?,?)",
                [&](TQueryWrapper &q) {
                    q.setParamInt(0, a.id);
                    q.setParamInt(1, a.feed);
                    q.setParamString(2, "g" + std::to_string(a.id));
                    q.setParamString(3, a.title);
                    q.setParamString(4, "summary " + std::to_string(a.id));
                    q.setParamString(5, "creator " + std::to_string(a.id));
                    q.setParamString(6, a.body);
                    q.setParamString(7, "http://x.example/" + std::to_string(a.id));
                    q.setParamString(8, "MD5-" + std::to_string(a.id));
                    q.setParamDateTime(9, StoredDaysFromNow(a.createdDays));
                    q.setParamDateTime(10, StoredDaysFromNow(a.modifiedDays));
                });
            for (const std::string &k : a.keywords) {
                // Keywords get their ids in order of first appearance, "linux" 1 and "news" 2, and
                // are stored once; later articles only add a link to the id found in the map.
                if (!keywordIds.count(k)) {
                    keywordIds[k] = ++keywordId;
                    db->Exec("insert into keywords(id,value_) values(?,?)", [&](TQueryWrapper &q) {
                        q.setParamInt(0, keywordId);
                        q.setParamString(1, k);
                    });
                }
                db->Exec("insert into article_keywords(article_id,keyword_id) values(" +
                         std::to_string(a.id) + "," + std::to_string(keywordIds[k]) + ")");
            }
        }
        // 107 has one audio enclosure, 108 (the oldest) two.
        for (int article : {107, 108, 108})
            db->Exec("insert into enclosures(article_id,url_,type_) values(" + std::to_string(article) +
                     ",'http://e.example/" + std::to_string(article) + ".mp3','audio/mpeg')");
    }
    // The database is held by a plain pointer, so it is deleted here; its destructor closes the
    // connection before the program's static objects go away.
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }

    // The reports of one fetch.
    static std::vector<std::string> Reports(TFilter *filter, uint8_t mode, bool feedColumns = false,
                                            TArticleColumnMask mask = 0,
                                            std::shared_ptr<TArticlesByFilter> *keep = nullptr, int count = 0,
                                            int skip = 0) {
        // Each call works on a new collection, so nothing of an earlier fetch can show up in the
        // reports. A caller that wants to look at the rows or the grouper afterwards passes keep
        // and then shares the collection.
        auto c = Results(&db->conn);
        Recorder r;
        c->FetchByFilter(filter, feedColumns, 0, mask, mode, r.Event(), TFilterOrder(), count, skip);
        if (keep)
            *keep = c;
        return r.calls;
    }

    static Database *db;
    static std::pair<std::string, std::string> twins;
};
Database *FilterResults::db = nullptr;
std::pair<std::string, std::string> FilterResults::twins;

using Calls = std::vector<std::string>;

TEST_F(FilterResults, TheTestTextsShareOneHash) {
    // The tests about equal hashes would prove nothing if the search found no pair, so this is
    // checked on its own.
    ASSERT_FALSE(twins.first.empty());
    EXPECT_NE(twins.first, twins.second);
    EXPECT_EQ(StringHash(twins.first), StringHash(twins.second));
}

// ---------------------------------------------------------------------------------------------
// The reports of every mode

TEST_F(FilterResults, ByCreatedDateEachAgeGroupIsCompleteOnceWhenTheNextBegins) {
    // Group 1 is reported complete only when row 103 has opened group 4, since until then another
    // article of today could follow. On the last row the order turns: "done 4" already lists 104
    // and comes before the "join" of 104 itself, and both carry last=1.
    auto filter = FeedsFilter({"1", "2"});
    std::shared_ptr<TArticlesByFilter> c;
    // Today: 101, 102; last week: 103, 104 (newest first).
    EXPECT_EQ(Reports(filter.get(), cFgCreated, false, cAcmHeadlines, &c),
              (Calls{"open 1 #101 last=0", "join 1 #102 last=0", "open 4 #103 last=0",
                     "done 1 [101,102] last=0", "done 4 [103,104] last=1", "join 4 #104 last=1"}));
    ASSERT_NE(c->Grouper->GroupItems(1), nullptr);
    EXPECT_EQ(Ids(*c->Grouper->GroupItems(1)), "[101,102]");
    EXPECT_EQ(Ids(*c->Grouper->GroupItems(4)), "[103,104]");
    // No article falls into this group, so it has no list at all, not an empty one.
    EXPECT_EQ(c->Grouper->GroupItems(2), nullptr);
    EXPECT_TRUE(c->Loaded);
    EXPECT_TRUE(c->FetchDone);
}

TEST_F(FilterResults, ByModifiedDateASingleRowGroupOpensAndCompletes) {
    // The rows are 102, 103, 101 and 104, each in a group of its own. For the rows in between, the
    // new group opens before the earlier one is reported complete. On the last row it is the other
    // way round: "done 5 [101]" comes first, then 104 opens its group and completes it.
    auto filter = FeedsFilter({"1", "2"});
    // Modified: 102 today, 103 last week, 101 two weeks back, 104 older.
    EXPECT_EQ(
        Reports(filter.get(), cFgModified),
        (Calls{"open 1 #102 last=0", "open 4 #103 last=0", "done 1 [102] last=0", "open 5 #101 last=0",
               "done 4 [103] last=0", "done 5 [101] last=0", "open 8 #104 last=1", "done 8 [104] last=1"}));
}

TEST_F(FilterResults, ByFeedTitlesWithOneHashStayTwoGroups) {
    // The rows are sorted by feed title, and the titles of feeds 3 and 4 have the same hash. A
    // grouper that went by the hash alone would put 105 and 106 into one group; here they get the
    // keys 2 and 3.
    auto filter = FeedsFilter({"1", "2", "3", "4"});
    std::shared_ptr<TArticlesByFilter> c;
    // Keys are given in order of first appearance: alpha news 1, the twins 2 and 3, beta blog 4.
    EXPECT_EQ(Reports(filter.get(), cFgFeed, true, 0, &c),
              (Calls{"open 1 #101 last=0", "join 1 #102 last=0", "join 1 #103 last=0", "open 2 #105 last=0",
                     "done 1 [101,102,103] last=0", "open 3 #106 last=0", "done 2 [105] last=0",
                     "done 3 [106] last=0", "open 4 #104 last=1", "done 4 [104] last=1"}));
    // The key can be looked up by name and the name by key. Four titles gave the keys 1 to 4, so
    // key 5 has no name.
    EXPECT_EQ(c->Grouper->NamedGroupKey(twins.first), 2);
    EXPECT_EQ(c->Grouper->NamedGroupKey(twins.second), 3);
    ASSERT_NE(c->Grouper->GroupName(3), nullptr);
    EXPECT_EQ(*c->Grouper->GroupName(3), twins.second);
    EXPECT_EQ(c->Grouper->GroupName(5), nullptr);
}

TEST_F(FilterResults, ByKeywordAnArticleComesOncePerKeywordAndTwinKeywordsStayApart) {
    // The sorted rows are 103 without keyword, 105 and 106 with the twins, 101 and 102 for
    // "linux", 101 and 104 for "news". The same article object may thus belong to two groups under
    // different keywords.
    auto filter = FeedsFilter({"1", "2", "3", "4"});
    std::shared_ptr<TArticlesByFilter> c;
    // Rows without keyword sort first; each complete report names the keyword of its first article.
    EXPECT_EQ(
        Reports(filter.get(), cFgKeyword, false, 0, &c),
        (Calls{"open 1 '' #103 last=0", "open 2 '" + twins.first + "' #105 last=0", "done 1 '' [103] last=0",
               "open 3 '" + twins.second + "' #106 last=0", "done 2 '" + twins.first + "' [105] last=0",
               "open 4 'linux' #101 last=0", "done 3 '" + twins.second + "' [106] last=0",
               "join 4 'linux' #102 last=0", "open 5 'news' #101 last=0", "done 4 'linux' [101,102] last=0",
               "done 5 'news' [101,104] last=1", "join 5 'news' #104 last=1"}));
    // Rows are counted, not articles: six articles give seven rows because 101 has two keywords.
    EXPECT_EQ(c->Count(), 7);
    // The group without keyword is kept under the name "empty__", although its reports and the
    // article's GroupKeyword show an empty text.
    EXPECT_EQ(c->Grouper->NamedGroupKey("empty__"), 1);
    EXPECT_EQ(c->GetItem(0)->GroupKeyword, "");
}

TEST_F(FilterResults, OneRowByFeedGivesOneCompleteReport) {
    // The single row is both the first and the last, so its group opens and completes at once and
    // both reports carry last=1.
    auto filter = FeedsFilter({"2"});
    EXPECT_EQ(Reports(filter.get(), cFgFeed, true), (Calls{"open 1 #104 last=1", "done 1 [104] last=1"}));
}

TEST_F(FilterResults, WithoutGroupingEveryRowIsReadAndNothingReported) {
    auto filter = FeedsFilter({"1", "2", "3", "4"});
    std::shared_ptr<TArticlesByFilter> c;
    EXPECT_EQ(Reports(filter.get(), cFgNone, false, 0, &c), Calls{});
    // The default order is by created, newest first: 105 and 106 of yesterday come before 103 and
    // 104 of last week.
    EXPECT_EQ(IdsOf(*c), (std::vector<int>{101, 102, 105, 106, 103, 104}));
    // Without a mode nothing is put into the grouper's tree, so it has no root.
    EXPECT_EQ(c->Grouper->Tree->Root(), nullptr);
}

TEST_F(FilterResults, AModeThatDoesNotFitTheRequestIsRefusedBeforeAnyStatement) {
    auto filter = FeedsFilter({"1"});
    auto c = Results(&db->conn);
    // Gives the collection a result of three rows, which the refused fetch at the end of the test
    // must leave alone.
    c->FetchByFilter(filter.get(), false, 0, 0, cFgNone, nullptr, TFilterOrder(), 0, 0);
    ASSERT_EQ(c->Count(), 3);
    // A date mode needs its own date among the columns, where mask 0 stands for all columns; feed
    // grouping needs the feed columns; keyword grouping works with each mask tried here. The
    // numbers 0 and 6 are no modes.
    struct Case {
        uint8_t mode;
        TArticleColumnMask mask;
        bool feedColumns;
        bool fits;
    } cases[] = {
        {cFgCreated, cAcmTitle, false, false},
        {cFgCreated, cAcmCreated, false, true},
        {cFgCreated, 0, false, true},
        {cFgModified, cAcmCreated, false, false},
        {cFgModified, cAcmLight, false, true},
        {cFgFeed, 0, false, false},
        {cFgFeed, cAcmTitle, true, true},
        {cFgKeyword, cAcmTitle, false, true},
        {0, 0, false, false},
        {6, 0, true, false},
    };
    for (const Case &k : cases) {
        auto d = Results(&db->conn);
        const std::string raised = RaisedBy(
            [&] { d->FetchByFilter(filter.get(), k.feedColumns, 0, k.mask, k.mode, nullptr, {}, 0, 0); });
        EXPECT_EQ(raised, k.fits ? "" : "Group item inpropertly defined") << "mode " << int(k.mode);
        // Holds for refused and accepted fetches alike, so an owner that waits for FetchDone is
        // not left waiting after an error.
        EXPECT_TRUE(d->FetchDone);
    }
    // A refused fetch leaves the earlier result as it was.
    EXPECT_EQ(
        RaisedBy([&] { c->FetchByFilter(filter.get(), false, 0, cAcmTitle, cFgCreated, nullptr, {}, 0, 0); }),
        "Group item inpropertly defined");
    EXPECT_EQ(c->Count(), 3);
    EXPECT_TRUE(c->Loaded);
    // Three rows have the indexes 0 to 2, so the count itself is the first index outside, and a
    // negative one is refused as well.
    EXPECT_EQ(RaisedBy([&] { c->GetItem(3); }), "Feed index out of bounds !");
    EXPECT_EQ(RaisedBy([&] { c->GetItem(-1); }), "Feed index out of bounds !");
}

TEST_F(FilterResults, ALimitedSortedFetchGivesTheSameRowsReportsAndColumns) {
    // A limited fetch in a sorted order reads the ids first and the columns after.
    auto feeds = FeedsFilter({"1", "2", "3", "4"});
    // The condition is on the joined enclosures, where article 108 has two matching rows. The
    // limited fetch must not give it twice either.
    auto enclosures = Top(Cond("enclosures.type_", cFoEqual, cFdText, {"audio/mpeg"}));
    // Puts a row's columns into one text so that a difference in any of them shows, including a
    // column that the mask leaves out and that must stay empty in both fetches.
    auto columns = [](const TArticlesByFilter &c) {
        std::vector<std::string> out;
        for (int i = 0; i < c.Count(); ++i) {
            const TFilteredArticleProperty *a = c.GetItem(i);
            out.push_back(std::to_string(a->Id) + "|" + a->GroupKeyword + "|" + a->Guid + "|" + a->Title +
                          "|" + a->Summary + "|" + a->Body + "|" + a->Link + "|" + a->KeywordCache + "|" +
                          std::to_string(a->Created) + "|" + std::to_string(a->Modified) + "|" +
                          std::to_string(a->Flag) + "|" + std::to_string(a->EnclosureCount) + "|" +
                          (a->Feed ? a->Feed->Title + "|" + a->Feed->Link : "-"));
        }
        return out;
    };
    struct Case {
        TFilter *filter;
        uint8_t mode;
        bool feedColumns;
        TArticleColumnMask mask;
    } cases[] = {
        {feeds.get(), cFgModified, false, 0},     {feeds.get(), cFgFeed, true, 0},
        {feeds.get(), cFgKeyword, true, 0},       {feeds.get(), cFgKeyword, false, cAcmHeadlines},
        {enclosures.get(), cFgKeyword, false, 0}, {enclosures.get(), cFgFeed, true, cAcmLight},
    };
    // The limit of 100 is larger than the result, so nothing is cut and the limited fetch has to
    // give the same rows and the same reports as the one without a limit.
    for (const Case &k : cases) {
        std::shared_ptr<TArticlesByFilter> whole, limited;
        const Calls all = Reports(k.filter, k.mode, k.feedColumns, k.mask, &whole);
        EXPECT_EQ(Reports(k.filter, k.mode, k.feedColumns, k.mask, &limited, 100), all) << int(k.mode);
        EXPECT_EQ(columns(*limited), columns(*whole)) << int(k.mode);
    }
    // The limit and the skip apply to the sorted rows.
    std::shared_ptr<TArticlesByFilter> c;
    // Sorted by feed title the rows are 101, 102, 103, 105, 106, 104; skipping two and taking
    // three leaves 103, 105 and 106. The group keys start at 1 again, because feeds that were
    // skipped are not counted.
    EXPECT_EQ(Reports(feeds.get(), cFgFeed, true, 0, &c, 3, 2),
              (Calls{"open 1 #103 last=0", "open 2 #105 last=0", "done 1 [103] last=0", "done 2 [105] last=0",
                     "open 3 #106 last=1", "done 3 [106] last=1"}));
}

// A limited fetch by feed title reads the feeds a few at a time in title order; it must give the
// rows, in order, and the reports that one sorted statement gives: with many feeds (past the point
// where the rest goes in one statement), titles in another order than the ids, feeds sharing a
// title across the first batch's end, filters that name feeds, intersect two feed lists, or join
// by OR.
TEST(FilterResultsByFeedTitle, ALimitedFetchGivesTheRowsOfOneSortedStatement) {
    // The fixture's five feeds are too few to need several batches, so this test fills a database
    // of its own with 220 feeds and 660 articles.
    Database db;
    {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper f(&tr), a(&tr);
        f.sql().add("insert into feeds(feed_id,title,link) values(?,?,?)");
        f.prepare();
        a.sql().add("insert into articles(id,feed_id,title,readstatus,flag,created,modified) "
                    "values(?,?,?,?,?,?,?)");
        a.prepare();
        int article = 0;
        // 37 and 220 have no common factor, so the numbers 0 to 219 are each given once; adding
        // 1000 and cutting the first digit pads them, feed 6 becoming "t 002". The shared "t 014x"
        // sorts after "t 014". Number 006 would belong to feed 18, one of the shared ones, which
        // leaves 14 titles before it and makes the shared feeds 15th to 20th.
        for (int feed = 1; feed <= 220; ++feed) {
            // Feeds 14 to 19 share one title, which sorts 15th to 20th (past the first batch).
            const std::string title = feed >= 14 && feed <= 19
                                          ? "t 014x"
                                          : "t " + std::to_string(1000 + (feed * 37) % 220).substr(1);
            f.setParamInt(0, feed);
            f.setParamString(1, title);
            f.setParamString(2, "http://f" + std::to_string(feed) + ".example/");
            f.execute();
            // Articles are numbered 1 to 660 through all feeds. 661 is prime, so (article * 53) %
            // 661 gives a different number for each and no two dates are equal; the expected order
            // within a feed is therefore unique.
            for (int k = 0; k < 3; ++k) {
                ++article;
                a.setParamInt(0, article);
                a.setParamInt(1, feed);
                a.setParamString(2, "a" + std::to_string(article));
                a.setParamInt(3, article % 4 == 0 ? 0 : 1);
                a.setParamInt(4, article % 7 == 0 ? 1 : 0);
                // Unique dates, newest not in id order.
                a.setParamDateTime(5, StoredDaysFromNow(-((article * 53) % 661) / 10.0));
                a.setParamDateTime(6, StoredDaysFromNow(-1));
                a.execute();
            }
        }
        tr.commit();
    }
    // Every third feed from 2 to 200, 67 in all, so that the list named in the filter is itself
    // longer than a handful of feeds.
    std::vector<std::string> someFeeds;
    for (int feed = 2; feed <= 200; feed += 3)
        someFeeds.push_back(std::to_string(feed));
    auto unread = Top(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    auto flagged = Top(Cond("articles.flag", cFoGreater, cFdInteger, {"0"})); // few rows, every feed
    auto named = Top(Cond("articles.feed_id", cFoIn, cFdInteger, {}));
    // The condition was made with an empty list; its values are added one by one because Cond
    // takes them as an initializer list, which cannot be built at run time.
    for (const std::string &id : someFeeds)
        named->Children[0]->AddValue(id);
    named->Children.Add(Cond("", cFoAnd, cFdText, {}));
    named->Children.Add(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    // Both lists must hold, so only the feeds 16, 17 and 41 can give rows. Using one list alone to
    // choose the feeds would still be right only if the other is checked too.
    auto twoLists = FeedsFilter({"15", "16", "17", "40", "41", "99"});
    twoLists->Children.Add(Cond("", cFoAnd, cFdText, {}));
    twoLists->Children.Add(Cond("feeds.feed_id", cFoIn, cFdInteger, {"16", "17", "41", "120"}));
    // The OR lets flagged articles of any feed in, so the feeds named in the first condition must
    // not be taken as the only ones to read.
    auto orJoined = FeedsFilter({"15", "16", "17"});
    orJoined->Children.Add(Cond("", cFoOr, cFdText, {}));
    orJoined->Children.Add(Cond("articles.flag", cFoGreater, cFdInteger, {"0"}));

    // Fetches with the feed grouping and the feed columns into a new collection; count 0 means no
    // limit. The ids are returned and the reports are handed out through calls.
    auto fetch = [&](TFilter *filter, int count, Calls &calls) {
        auto c = Results(&db.conn);
        Recorder r;
        c->FetchByFilter(filter, true, 0, cAcmHeadlines, cFgFeed, r.Event(), TFilterOrder(), count, 0);
        calls = r.calls;
        return IdsOf(*c);
    };
    for (TFilter *filter : {unread.get(), flagged.get(), named.get(), twoLists.get(), orJoined.get()}) {
        Calls wholeCalls;
        const std::vector<int> whole = fetch(filter, 0, wholeCalls); // one statement
        ASSERT_FALSE(whole.empty());
        // The counts range from one row to more than there are. A limited result must be exactly
        // the beginning of the whole one.
        for (int count : {1, 17, 40, 5000}) {
            SCOPED_TRACE(std::to_string(whole.size()) + " rows, count " + std::to_string(count));
            Calls calls;
            const std::vector<int> limited = fetch(filter, count, calls);
            const size_t n = std::min(whole.size(), static_cast<size_t>(count));
            EXPECT_EQ(limited, std::vector<int>(whole.begin(), whole.begin() + static_cast<long>(n)));
            // Reports are compared only when nothing was cut. A cut result ends earlier, so its
            // last group is shorter and last=1 falls on another row.
            if (n == whole.size()) {
                EXPECT_EQ(calls, wholeCalls);
            }
        }
    }
}

// A limited fetch by keyword reads the rows without keyword along the dates and sorts the keyword
// rows itself, or walks the keywords in their order when many keyword rows come along (more than
// ten per row wanted): it must give the rows, in order, the columns and the reports that one
// sorted statement gives. Keywords that the database's collation orders apart from a plain byte
// order (a tab sorts before the empty text and after nothing else, upper before lower case,
// accents and emoji after ASCII), a link to a keyword that is gone (a row without keyword), an
// article with two enclosures, and filters whose rows all need a keyword.
TEST(FilterResultsByKeyword, ALimitedFetchGivesTheRowsOfOneSortedStatement) {
    Database db;
    // Seventeen texts, with the ids 1 to 17 in this order. They are picked for their sorting: a
    // blank, a tab, a line feed and a control character after the same letter, upper and lower
    // case, an accent, an emoji and the empty text.
    const std::vector<std::string> keywords = {
        "beta", "Beta", "\xC3\xA9",        "e", "a\t", "a", "a!", "zz", "", "\t", "c ", "c\x01", "c!", "a\tb",
        "ab",   "a\n",  "\xF0\x9F\x98\x80"};
    {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper f(&tr), a(&tr), k(&tr), l(&tr), e(&tr);
        InsertFeeds(f, 3);
        std::map<int32_t, std::string> keywordRows;
        for (size_t i = 0; i < keywords.size(); ++i)
            keywordRows[static_cast<int32_t>(i) + 1] = keywords[i];
        InsertKeywords(k, keywordRows);
        a.sql().add("insert into articles(id,feed_id,title,body,readstatus,flag,created,modified) "
                    "values(?,?,?,?,?,?,?,?)");
        a.prepare();
        l.sql().add("insert into article_keywords(article_id,keyword_id) values(?,?)");
        l.prepare();
        // 97 is prime and the ids stay below it, so (id * 53) % 97 differs for each article and
        // the dates are unique. Title, read state and flag vary with other divisors, so that the
        // filters cut across the keywords.
        for (int id = 1; id <= 90; ++id) {
            a.setParamInt(0, id);
            a.setParamInt(1, 1 + id % 3);
            a.setParamString(2, id % 9 == 0 ? std::string() : "a" + std::to_string(id));
            a.setParamString(3, "body " + std::to_string(id));
            a.setParamInt(4, id % 3 == 0 ? 0 : 1);
            a.setParamInt(5, id % 7 == 0 ? 1 : 0);
            // Unique dates, newest not in id order.
            a.setParamDateTime(6, StoredDaysFromNow(-((id * 53) % 97) / 10.0));
            a.setParamDateTime(7, StoredDaysFromNow(-1));
            a.execute();
            // A quarter without keyword, the others one to three.
            const int links = id % 4;
            for (int n = 0; n < links; ++n) {
                l.setParamInt(0, id);
                // Spreads the links over the seventeen keywords. For some articles two links meet:
                // for article 50 the terms are 100 and 151, both with remainder 15, so keyword 16
                // comes twice. The second insert then raises, and the handler goes on with the
                // next link.
                l.setParamInt(1, 1 + (id * (n + 2) + n) % static_cast<int>(keywords.size()));
                try {
                    l.execute();
                } catch (const std::exception &) {
                    // the same keyword twice: one link is enough
                }
            }
        }
        // Article 4 (no keyword so far) links to a keyword that no longer exists.
        l.setParamInt(0, 4);
        // Keyword 999 was not inserted. Article 4 has no other link, as 4 % 4 is 0, so it must
        // come as one row without keyword.
        l.setParamInt(1, 999);
        l.execute();
        e.sql().add("insert into enclosures(article_id,url_,type_) values(?,?,'audio/mpeg')");
        e.prepare();
        // Articles 5 and 13 get two enclosures. They would come twice from a join with the
        // enclosures, and their counts must still be 2.
        for (int id : {5, 5, 6, 8, 12, 13, 13}) {
            e.setParamInt(0, id);
            e.setParamString(1, "http://e.example/" + std::to_string(id) + ".mp3");
            e.execute();
        }
        tr.commit();
    }
    auto all = Top(Cond("articles.readstatus", cFoLessEqual, cFdInteger, {"1"}));
    auto unread = Top(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    auto tagged = Top(Cond("keywords.value_", cFoBeginsWith, cFdText, {"a"})); // every row needs one
    tagged->Children.Add(Cond("", cFoAnd, cFdText, {}));
    tagged->Children.Add(Cond("articles.flag", cFoLessEqual, cFdInteger, {"1"}));
    // An article can pass by its flag alone, so rows without keyword and rows of other keywords
    // belong to the result although the filter names a keyword.
    auto orTagged = Top(Cond("keywords.value_", cFoEqual, cFdText, {"beta"}));
    orTagged->Children.Add(Cond("", cFoOr, cFdText, {}));
    orTagged->Children.Add(Cond("articles.flag", cFoGreater, cFdInteger, {"0"}));
    auto enclosures = Top(Cond("enclosures.type_", cFoEqual, cFdText, {"audio/mpeg"}));
    // Two rows without keyword (4 and 8), every keyword row.
    auto fewWithout = Top(Cond("articles.id", cFoLessEqual, cFdInteger, {"9"}));
    // An empty prefix fits each keyword text, so the OR lets in all keyword rows. Rows without
    // keyword can pass by the id limit only, which keeps them as few as the limited counts need.
    fewWithout->Children.Add(Cond("", cFoOr, cFdText, {}));
    fewWithout->Children.Add(Cond("keywords.value_", cFoBeginsWith, cFdText, {""}));

    auto columns = [](const TArticlesByFilter &c) {
        std::vector<std::string> out;
        for (int i = 0; i < c.Count(); ++i) {
            const TFilteredArticleProperty *a = c.GetItem(i);
            out.push_back(std::to_string(a->Id) + "|" + a->GroupKeyword + "|" + a->Title + "|" + a->Body +
                          "|" + std::to_string(a->Created) + "|" + std::to_string(a->Flag) + "|" +
                          std::to_string(a->EnclosureCount) + "|" + (a->Feed ? a->Feed->Title : "-"));
        }
        return out;
    };
    // One combination of filter, columns and start date. The mask decides which columns end up
    // filled, so a column read only for sorting must not show up in the result.
    struct Fetch {
        TFilter *filter;
        bool feedColumns;
        TArticleColumnMask mask;
        double sinceDays = 0; // local, from kNow; 0: no limit
    };
    const Fetch fetches[] = {
        {all.get(), false, 0},
        {all.get(), true, cAcmHeadlines},
        {all.get(), false, cAcmTitle}, // no date asked for: it stays empty
        {unread.get(), true, 0},
        {tagged.get(), true, cAcmLight},
        {orTagged.get(), false, 0},
        {enclosures.get(), false, cAcmHeadlines},
        {fewWithout.get(), true, cAcmHeadlines},
        {fewWithout.get(), false, 0, -5},
        {tagged.get(), false, cAcmHeadlines, -4},
    };
    for (const Fetch &k : fetches) {
        auto run = [&](int count, Calls &calls) {
            auto c = Results(&db.conn);
            Recorder r;
            // Zero has to be passed on as it is: it means no limit, whereas StoredDaysFromNow(0)
            // would be kNow itself and cut off the older rows.
            const TDateTime since = k.sinceDays == 0 ? 0 : StoredDaysFromNow(k.sinceDays);
            c->FetchByFilter(k.filter, k.feedColumns, since, k.mask, cFgKeyword, r.Event(), TFilterOrder(),
                             count, 0);
            calls = r.calls;
            return columns(*c);
        };
        Calls wholeCalls;
        const std::vector<std::string> whole = run(0, wholeCalls); // one sorted statement
        // More than three rows are required so that the counts 1, 2 and 3 really cut the result.
        ASSERT_GT(whole.size(), 3u);
        for (int count : {1, 2, 3, 7, 25, 5000}) {
            SCOPED_TRACE(std::string(k.filter->Children[0]->Field) + ", mask " + std::to_string(k.mask) +
                         ", since " + std::to_string(k.sinceDays) + ", " + std::to_string(whole.size()) +
                         " rows, count " + std::to_string(count));
            Calls calls;
            const std::vector<std::string> limited = run(count, calls);
            const size_t n = std::min(whole.size(), static_cast<size_t>(count));
            EXPECT_EQ(limited, std::vector<std::string>(whole.begin(), whole.begin() + static_cast<long>(n)));
            if (n == whole.size()) {
                EXPECT_EQ(calls, wholeCalls);
            }
        }
    }
}

// Rows of one keyword and one date, rows without date and articles of the same date without
// keyword: every road of the keyword grouping (one sorted statement, the date walk, the keyword walk,
// the filter's links sorted here) and every page gives the keyword, newest first, then the higher
// id first; where keyword and date are unique the rows are the old statement's, in its order.
TEST(FilterResultsByKeyword, EveryRoadAndEveryPageGiveOneOrderOnTies) {
    Database db;
    // 300 articles and 40 keywords: the first 200 articles are made to tie in date and keyword,
    // the last 100 have dates without ties.
    constexpr int kArticles = 300, kKeywords = 40;
    // What was stored for an article, kept in memory so that the expected rows can be worked out
    // without asking the code under test.
    struct Seeded {
        int feed;
        int unread;
        bool hasCreated;
        double created; // stored
        std::vector<int> keywords;
    };
    std::map<int, Seeded> seeded;
    // Two digits, "k07", make the order of the texts the same as the order of the numbers, so the
    // expected rows can be sorted by plain comparison.
    auto keywordText = [](int k) {
        char t[16];
        std::snprintf(t, sizeof t, "k%02d", k);
        return std::string(t);
    };
    {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper f(&tr), a(&tr), k(&tr), l(&tr);
        InsertFeeds(f, 4);
        std::map<int32_t, std::string> keywords;
        // 17 and 40 have no common factor, so each text gets its own id: k01 has 117, k02 134 and
        // k03 111. A road that sorted by keyword id instead of text would give another order.
        for (int i = 0; i < kKeywords; ++i)
            keywords[100 + (i * 17) % kKeywords] = keywordText(i); // ids in another order than the texts
        InsertKeywords(k, keywords);
        a.sql().add("insert into articles(id,feed_id,title,readstatus,flag,created,modified) "
                    "values(?,?,?,?,0,?,?)");
        a.prepare();
        l.sql().add("insert into article_keywords(article_id,keyword_id) values(?,?)");
        l.prepare();
        // Rows inserted out of id order, so that the records' order is not the ids'.
        for (int n = 0; n < kArticles; ++n) {
            // 131 and 300 have no common factor, so each id from 1 to 300 comes once, in the order
            // 1, 132, 263, 94 and so on.
            const int id = 1 + (n * 131) % kArticles;
            Seeded s;
            // The four articles of a date share their feed and mostly their read state.
            s.feed = 1 + (id / 4) % 4;
            s.unread = id % 7 != 0 && (id / 4) % 2 == 0;
            // Up to 200: four articles a date, each four sharing a keyword or all four without one;
            // above: unique dates, every article with a keyword.
            s.hasCreated = id % 50 != 7;
            // The inner division is between integers: ids 4 to 7 all give one hour before now and
            // so share a date. Above 200 the dates lie more than three days back and differ, since
            // 211 is prime and the hundred ids are consecutive.
            s.created = id <= 200 ? StoredDaysFromNow(-(id / 4) / 24.0)
                                  : StoredDaysFromNow(-3 - ((id * 37) % 211) / 100.0);
            // Up to 200, a group of four has no links when its number is divisible by five,
            // otherwise one to four by id. The keyword below depends on id / 4, so the four
            // articles of a date share their first keyword, which is what makes the ties.
            const int links = id <= 200 ? ((id / 4) % 5 == 0 ? 0 : 1 + id % 4) : 1 + id % 5;
            for (int m = 0; m < links; ++m) {
                const int kw = ((id / 4) * 3 + m * 7) % kKeywords;
                if (std::find(s.keywords.begin(), s.keywords.end(), kw) == s.keywords.end())
                    s.keywords.push_back(kw);
            }
            a.setParamInt(0, id);
            a.setParamInt(1, s.feed);
            a.setParamString(2, "t" + std::to_string(id));
            a.setParamInt(3, s.unread ? 0 : 1);
            if (s.hasCreated)
                a.setParamDateTime(4, s.created);
            else
                a.setParamNull(4);
            a.setParamDateTime(5, StoredDaysFromNow(-1));
            a.execute();
            for (int kw : s.keywords) {
                l.setParamInt(0, id);
                // The same formula as for the keyword rows turns the number of the text into its
                // id. The two must be changed together.
                l.setParamInt(1, 100 + (kw * 17) % kKeywords);
                l.execute();
            }
            seeded[id] = s;
        }
        tr.commit();
    }

    auto broad = Top(Cond("articles.readstatus", cFoLessEqual, cFdInteger, {"1"}));
    auto narrow = Top(Cond("articles.feed_id", cFoIn, cFdInteger, {"1", "2"}));
    narrow->Children.Add(Cond("", cFoAnd, cFdText, {}));
    narrow->Children.Add(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    // Adds "and keyword begins with prefix" to a filter and gives the filter back, so that rows
    // without keyword can no longer pass.
    auto tagged = [](std::unique_ptr<TFilter> f, const std::string &prefix) {
        f->Children.Add(Cond("", cFoAnd, cFdText, {}));
        f->Children.Add(Cond("keywords.value_", cFoBeginsWith, cFdText, {prefix}));
        return f;
    };
    auto unique = Top(Cond("articles.id", cFoGreater, cFdInteger, {"200"}));
    auto taggedBroad = tagged(Top(Cond("articles.readstatus", cFoLessEqual, cFdInteger, {"1"})), "k");
    auto taggedNarrow = tagged(Top(Cond("articles.feed_id", cFoIn, cFdInteger, {"1", "2"})), "k1");
    auto taggedUnique = tagged(Top(Cond("articles.id", cFoGreater, cFdInteger, {"200"})), "k");
    taggedNarrow->Children.Add(Cond("", cFoAnd, cFdText, {}));
    taggedNarrow->Children.Add(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));

    // The rows the order defines, worked out from the seeded data: "id|keyword".
    using TKeywordTest = std::function<bool(const std::string &)>;
    // Two tests choose the rows: matches looks at the article, tagged at the keyword. Without a
    // keyword test an article without links gives one row with an empty keyword; with one it gives
    // none.
    auto expected = [&](const std::function<bool(int, const Seeded &)> &matches, const TKeywordTest &tagged) {
        struct Row {
            bool hasKeyword;
            std::string keyword;
            bool hasCreated;
            double created;
            int id;
        };
        std::vector<Row> rows;
        for (const auto &[id, s] : seeded) {
            if (!matches(id, s))
                continue;
            if (s.keywords.empty() && !tagged)
                rows.push_back({false, "", s.hasCreated, s.created, id});
            for (int kw : s.keywords)
                if (!tagged || tagged(keywordText(kw)))
                    rows.push_back({true, keywordText(kw), s.hasCreated, s.created, id});
        }
        // The full order: rows without keyword, then by keyword, dated rows before undated ones,
        // newest first, and the higher id last of all as tie-breaker. An article has a keyword at
        // most once, so no two rows are equal and the order leaves nothing open.
        std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) {
            if (x.hasKeyword != y.hasKeyword)
                return !x.hasKeyword;
            if (x.keyword != y.keyword)
                return x.keyword < y.keyword;
            if (x.hasCreated != y.hasCreated)
                return x.hasCreated;
            if (x.hasCreated && x.created != y.created)
                return x.created > y.created;
            return x.id > y.id;
        });
        std::vector<std::string> out;
        for (const Row &r : rows)
            out.push_back(std::to_string(r.id) + "|" + r.keyword);
        return out;
    };
    // The statement of the keyword order before the article id broke its ties, run as it stands.
    auto oldStatement = [&](TFilter *filter) {
        // Builds the statement directly, with an explicit order and no limit. The keyword is
        // column 0, where NULL stands for no keyword, and the article id is column 2.
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper q(&tr);
        TFilterWorkShop::PrepareFilterQuery(
            &q, filter, ParseFilterOrder("keywords.value_ collate UTF8, articles.created desc"), 0, 0, false,
            cFgKeyword, cAcmCreated, 0);
        std::vector<std::string> out;
        for (q.execute(); !q.eof(); q.next())
            out.push_back(std::to_string(q.fieldAsInt(2)) + "|" +
                          (q.fieldIsNull(0) ? "" : q.fieldAsString(0)));
        q.close();
        tr.commit();
        return out;
    };
    // The two kinds of fetch read different columns after the rows are chosen. Checking each title
    // against the id makes sure that the columns landed on the right row.
    auto fetch = [&](TFilter *filter, bool feedColumns, int count, int skip) {
        auto c = Results(&db.conn);
        c->FetchByFilter(filter, feedColumns, 0, feedColumns ? cAcmHeadlines : cAcmTitle, cFgKeyword, nullptr,
                         TFilterOrder(), count, skip);
        std::vector<std::string> out;
        for (int i = 0; i < c.get()->Count(); ++i) {
            const TFilteredArticleProperty *a = c->GetItem(i);
            EXPECT_EQ(a->Title, "t" + std::to_string(a->Id));
            out.push_back(std::to_string(a->Id) + "|" + a->GroupKeyword);
        }
        return out;
    };
    // rfind with position 0 looks for the prefix at the start only, without searching the rest of
    // the text.
    auto startsWith = [](const std::string &prefix) {
        return [prefix](const std::string &k) { return k.rfind(prefix, 0) == 0; };
    };
    // Keyword conditions only; two of them and a group that tests the row's keyword as well.
    auto keywordOnly = Top(Cond("keywords.value_", cFoBeginsWith, cFdText, {"k2"}));
    auto mixed = tagged(Top(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"})), "k");
    mixed->Children.Add(Cond("", cFoAnd, cFdText, {}));
    mixed->Children.Add(Cond("keywords.value_", cFoNotEqual, cFdText, {"k10"}));
    // A group in brackets: keyword below "k30" or flagged. All articles here are stored with flag
    // 0, so only the keyword part can hold, and the expected test for this case is simply "not k10
    // and below k30".
    mixed->Children.Add(testsupport::Join(cFoAnd, {Cond("keywords.value_", cFoLess, cFdText, {"k30"}),
                                                   Cond("", cFoOr, cFdText, {}),
                                                   Cond("articles.flag", cFoGreater, cFdInteger, {"0"})}));
    struct Case {
        const char *name;
        TFilter *filter;
        std::function<bool(int, const Seeded &)> matches;
        TKeywordTest tagged;
        // Set when neither keyword nor date ties can occur, so the earlier order without the id
        // already fixes every row.
        bool uniqueKeys;
    };
    // The same condition as the narrow filter, feeds 1 and 2 and unread, written for the seeded
    // data. If one is changed the other must follow.
    auto isNarrow = [](int, const Seeded &s) { return s.feed <= 2 && s.unread; };
    auto any = [](int, const Seeded &) { return true; };
    auto above200 = [](int id, const Seeded &) { return id > 200; };
    const Case cases[] = {
        {"broad", broad.get(), any, nullptr, false},
        {"narrow", narrow.get(), isNarrow, nullptr, false},
        {"tagged broad", taggedBroad.get(), any, startsWith("k"), false},
        {"tagged narrow", taggedNarrow.get(), isNarrow, startsWith("k1"), false},
        {"keyword conditions only", keywordOnly.get(), any, startsWith("k2"), false},
        {"keyword conditions and a group", mixed.get(), [](int, const Seeded &s) { return s.unread != 0; },
         [](const std::string &k) { return k != "k10" && k < "k30"; }, false},
        {"unique dates", unique.get(), above200, nullptr, true},
        {"tagged, unique dates", taggedUnique.get(), above200, startsWith("k"), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<std::string> want = expected(k.matches, k.tagged);
        // Ensures that the smaller counts below cut the result in several places and are not all
        // larger than it.
        ASSERT_GT(want.size(), 20u);
        const std::vector<std::string> old = oldStatement(k.filter);
        if (k.uniqueKeys) {
            EXPECT_EQ(old, want);
        } else {
            EXPECT_NE(old, want); // the fixture's ties come in another order from the old statement
            // Where there are ties the two orders may differ, but the rows must be the same.
            // Multisets compare them with their number of occurrences and without their order.
            EXPECT_EQ(std::multiset<std::string>(old.begin(), old.end()),
                      std::multiset<std::string>(want.begin(), want.end()));
        }
        EXPECT_EQ(fetch(k.filter, false, 0, 0), want); // one sorted statement
        // Small and large counts in turn, meant to send the same filter down different roads; the
        // result has to be the same beginning of the expected rows each time.
        for (int count : {1, 2, 3, 5, 8, 13, 16, 40, 55, 70, 100, 200, 5000}) {
            SCOPED_TRACE("count " + std::to_string(count));
            const size_t n = std::min(want.size(), static_cast<size_t>(count));
            const std::vector<std::string> head(want.begin(), want.begin() + static_cast<long>(n));
            EXPECT_EQ(fetch(k.filter, false, count, 0), head);
            EXPECT_EQ(fetch(k.filter, true, count, 0), head);
        }
        std::vector<std::string> paged;
        // Pages of nine until the expected rows are used up. Put together they must give each row
        // once and in order, which fails if two pages break a tie differently. The last page may
        // be shorter but not empty.
        for (int skip = 0; skip < static_cast<int>(want.size()); skip += 9) {
            const std::vector<std::string> page = fetch(k.filter, false, 9, skip);
            ASSERT_FALSE(page.empty());
            paged.insert(paged.end(), page.begin(), page.end());
        }
        EXPECT_EQ(paged, want);
    }
}

// A filter whose every row needs a keyword: the keyword walk, the link statement and the walk
// again after a link statement with too many links must give the rows of the one sorted
// statement. The keywords' links are uneven (the first keyword holds a third of them) and their
// articles' read state depends on the keyword, so that the walk's first links overstate the
// share that passes, as they do in a real archive. Some articles have enclosures, some belong to
// a feed that has no row (a limited fetch with feed columns leaves those out after the cut).
TEST(FilterResultsByKeyword, ATaggedFilterGivesTheRowsOfTheSortedStatementOnEveryRoad) {
    // Here each filter requires a keyword, so rows without one do not occur, and the amount of
    // data is larger: 1500 articles with up to two keywords each.
    Database db;
    constexpr int kArticles = 1500, kKeywords = 30;
    struct Seeded {
        int feed;
        bool unread, flagged, deleted, hasCreated;
        double created; // stored
        std::vector<int> keywords;
        int enclosures;
    };
    std::map<int, Seeded> seeded;
    // Articles refer to this feed, but InsertFeeds makes only the feeds 1 to 3.
    constexpr int kFeedWithoutRow = 9;
    auto keywordText = [](int k) {
        char t[16];
        std::snprintf(t, sizeof t, "t%02d", k);
        return std::string(t);
    };
    {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper f(&tr), a(&tr), k(&tr), l(&tr), e(&tr);
        InsertFeeds(f, 3);
        e.sql().add("insert into enclosures(article_id,url_,type_) values(?,?,'audio/mpeg')");
        e.prepare();
        std::map<int32_t, std::string> keywords;
        // 7 and 30 have no common factor, so each text gets an id of its own between 200 and 229,
        // in another order than the texts.
        for (int i = 0; i < kKeywords; ++i)
            keywords[200 + (i * 7) % kKeywords] = keywordText(i); // ids in another order than the texts
        InsertKeywords(k, keywords);
        a.sql().add("insert into articles(id,feed_id,title,readstatus,flag,deleted,created,modified) "
                    "values(?,?,?,?,?,?,?,?)");
        a.prepare();
        l.sql().add("insert into article_keywords(article_id,keyword_id) values(?,?)");
        l.prepare();
        for (int n = 0; n < kArticles; ++n) {
            // 337 and 1500 have no common factor, so the ids 1 to 1500 each come once.
            const int id = 1 + (n * 337) % kArticles; // records out of id order
            Seeded s;
            s.feed = id % 31 == 0 ? kFeedWithoutRow : 1 + id % 3;
            // Multiples of 23 get enclosures, two for an odd id and one for an even one: 23 has
            // two, 46 has one.
            s.enclosures = id % 23 == 0 ? 1 + id % 2 : 0;
            if (id % 5 < 2)
                s.keywords.push_back(0); // the first keyword: a third of the links
            // The remainder by 29 plus 1 lies between 1 and 29, so the second keyword is never the
            // first one, t00, and an article is not linked twice to the same keyword.
            const int other = 1 + (id * 11) % (kKeywords - 1);
            if (id % 13 != 0)
                s.keywords.push_back(other);
            // Every article of t01-t03 unread, of the others a few.
            s.unread = (id % 13 != 0 && other <= 3) || id % 17 == 0;
            s.flagged = id % 41 == 0;
            s.deleted = id % 89 == 0;
            // Four articles to a date (ties broken by the id), a few without date.
            s.hasCreated = id % 97 != 5;
            // Ids that are 400 apart share a date, such as 1, 401, 801 and 1201. The dates reach
            // back 39.9 days, so the start date of 25 days used below falls inside them.
            s.created = StoredDaysFromNow(-(id % 400) / 10.0);
            a.setParamInt(0, id);
            a.setParamInt(1, s.feed);
            a.setParamString(2, "t" + std::to_string(id));
            a.setParamInt(3, s.unread ? 0 : 1);
            a.setParamInt(4, s.flagged ? 1 : 0);
            a.setParamInt(5, s.deleted ? 1 : 0);
            if (s.hasCreated)
                a.setParamDateTime(6, s.created);
            else
                a.setParamNull(6);
            a.setParamDateTime(7, StoredDaysFromNow(-1));
            a.execute();
            for (int kw : s.keywords) {
                l.setParamInt(0, id);
                l.setParamInt(1, 200 + (kw * 7) % kKeywords);
                l.execute();
            }
            for (int n = 0; n < s.enclosures; ++n) {
                e.setParamInt(0, id);
                e.setParamString(1, "http://e.example/" + std::to_string(id) + "/" + std::to_string(n));
                e.execute();
            }
            seeded[id] = s;
        }
        tr.commit();
    }

    auto tagged = [](std::unique_ptr<TFilter> f, const std::string &prefix) {
        f->Children.Add(Cond("", cFoAnd, cFdText, {}));
        f->Children.Add(Cond("keywords.value_", cFoBeginsWith, cFdText, {prefix}));
        return f;
    };
    // These helpers make a new filter for each case. The result owns the tree, and the cases keep
    // only a raw pointer, so the filters are stored in variables that live to the end of the test.
    auto every = [&tagged](const std::string &prefix) {
        return tagged(Top(Cond("articles.readstatus", cFoLessEqual, cFdInteger, {"1"})), prefix);
    };
    auto unread = [&tagged](const std::string &prefix) {
        return tagged(Top(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"})), prefix);
    };
    auto flagged = [&tagged](const std::string &prefix) {
        return tagged(Top(Cond("articles.flag", cFoGreater, cFdInteger, {"0"})), prefix);
    };
    // Names the feed by its title, which makes the statement need the feeds table even when no
    // feed columns are asked for.
    auto unreadOfFeed1 = tagged(Top(Cond("feeds.title", cFoEqual, cFdText, {"feed 1"})), "t");
    unreadOfFeed1->Children.Add(Cond("", cFoAnd, cFdText, {}));
    unreadOfFeed1->Children.Add(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    // A group (it carries its AND) that tests the row's own keyword as well.
    auto mixed = unread("t");
    // Joined to the rest by AND: keyword below "t02", or flagged. The second half holds for the
    // article whatever the row's keyword, so the group cannot be turned into a mere range of
    // keywords.
    mixed->Children.Add(testsupport::Join(cFoAnd, {Cond("keywords.value_", cFoLess, cFdText, {"t02"}),
                                                   Cond("", cFoOr, cFdText, {}),
                                                   Cond("articles.flag", cFoGreater, cFdInteger, {"0"})}));
    const TDateTime since = StoredDaysFromNow(-25);

    using TRowTest = std::function<bool(const Seeded &, const std::string &)>;
    // The rows the order defines, worked out from the seeded data: "id|keyword".
    auto expected = [&](const TRowTest &matches, TDateTime from) {
        struct Row {
            std::string keyword;
            bool hasCreated;
            double created;
            int id;
        };
        std::vector<Row> rows;
        for (const auto &[id, s] : seeded) {
            // Deleted articles never count. With a start date an undated article is left out, and
            // one created exactly at that time stays, as the comparison is "earlier than".
            if (s.deleted || (from > 0 && (!s.hasCreated || s.created < from)))
                continue;
            // Each keyword of an article is tested by itself, so an article can pass with one of
            // its keywords and fail with the other.
            for (int kw : s.keywords)
                if (matches(s, keywordText(kw)))
                    rows.push_back({keywordText(kw), s.hasCreated, s.created, id});
        }
        // The order of the rows with the id as last word: keyword, dated before undated, newest
        // first, higher id first.
        std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) {
            if (x.keyword != y.keyword)
                return x.keyword < y.keyword;
            if (x.hasCreated != y.hasCreated)
                return x.hasCreated;
            if (x.hasCreated && x.created != y.created)
                return x.created > y.created;
            return x.id > y.id;
        });
        std::vector<std::string> out;
        for (const Row &r : rows)
            out.push_back(std::to_string(r.id) + "|" + r.keyword);
        return out;
    };
    auto fetch = [&](TFilter *filter, bool feedColumns, TDateTime from, int count) {
        auto c = Results(&db.conn);
        c->FetchByFilter(filter, feedColumns, from, feedColumns ? cAcmHeadlines : cAcmTitle, cFgKeyword,
                         nullptr, TFilterOrder(), count, 0);
        std::vector<std::string> out;
        for (int i = 0; i < c.get()->Count(); ++i) {
            const TFilteredArticleProperty *a = c->GetItem(i);
            EXPECT_EQ(a->Title, "t" + std::to_string(a->Id));
            // Counted for each row on each road. An article with two keywords must show its own
            // enclosures on both rows and not a number multiplied by the join.
            EXPECT_EQ(a->EnclosureCount, seeded.at(a->Id).enclosures);
            if (feedColumns) {
                // A row with feed columns must carry its own feed. Rows of the feed without a row
                // cannot appear here, as the title check would fail for them.
                EXPECT_EQ(a->FeedId, seeded.at(a->Id).feed);
                EXPECT_TRUE(a->Feed && a->Feed->Title == "feed " + std::to_string(a->FeedId));
            }
            out.push_back(std::to_string(a->Id) + "|" + a->GroupKeyword);
        }
        return out;
    };
    struct Case {
        const char *name;
        TFilter *filter;
        TDateTime since;
        TRowTest matches;
    };
    // Combines a prefix for the keyword with a test of the article, in the same shape as the
    // filters built above.
    auto inT = [](const std::string &prefix, const std::function<bool(const Seeded &)> &test) {
        return [prefix, test](const Seeded &s, const std::string &k) {
            return k.rfind(prefix, 0) == 0 && test(s);
        };
    };
    auto all = [](const Seeded &) { return true; };
    auto isUnread = [](const Seeded &s) { return s.unread; };
    auto isFlagged = [](const Seeded &s) { return s.flagged; };
    const auto everyT = every("t"), everyT1 = every("t1"), unreadT = unread("t"), unreadT0 = unread("t0");
    const auto flaggedT = flagged("t"), flaggedT1 = flagged("t1");
    const Case cases[] = {
        {"every article", everyT.get(), 0, inT("t", all)},
        {"every article, small keywords", everyT1.get(), 0, inT("t1", all)},
        {"unread", unreadT.get(), 0, inT("t", isUnread)},
        {"unread, the dense keywords", unreadT0.get(), 0, inT("t0", isUnread)},
        {"unread, since a date", unreadT.get(), since, inT("t", isUnread)},
        {"flagged", flaggedT.get(), 0, inT("t", isFlagged)},
        {"flagged, small keywords", flaggedT1.get(), 0, inT("t1", isFlagged)},
        {"unread of a feed title", unreadOfFeed1.get(), 0,
         inT("t", [](const Seeded &s) { return s.unread && s.feed == 1; })},
        {"a group on the keyword", mixed.get(), 0,
         [](const Seeded &s, const std::string &k) { return s.unread && (k < "t02" || s.flagged); }},
    };
    // Ensures that the special treatment of the missing feed is really exercised; it is checked
    // after the loop.
    int withoutRow = 0; // cases with rows of the feed without row
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<std::string> want = expected(k.matches, k.since);
        ASSERT_GT(want.size(), 10u);
        // The rows of a feed without row, left out after the cut when the feed columns are read.
        auto listed = [&](std::vector<std::string> rows) {
            // stoi reads the digits up to the bar, which is the article id, and the seeded data
            // tell its feed. The rest of the rows keep their order.
            rows.erase(std::remove_if(rows.begin(), rows.end(),
                                      [&](const std::string &r) {
                                          return seeded.at(std::stoi(r)).feed == kFeedWithoutRow;
                                      }),
                       rows.end());
            return rows;
        };
        withoutRow += listed(want) != want ? 1 : 0;
        // Without feed columns the rows of the feed without row remain, so the whole list is
        // expected.
        EXPECT_EQ(fetch(k.filter, false, k.since, 0), want); // one sorted statement
        for (int count : {1, 4, 10, 30, 60, 120, 300, 700, 1000, 5000}) {
            SCOPED_TRACE("count " + std::to_string(count));
            const size_t n = std::min(want.size(), static_cast<size_t>(count));
            // With feed columns the limit is applied first and the rows of the missing feed are
            // removed after it. Such a fetch may therefore give fewer rows than count; it is not
            // filled up with later ones.
            const std::vector<std::string> head(want.begin(), want.begin() + static_cast<long>(n));
            EXPECT_EQ(fetch(k.filter, false, k.since, count), head);
            EXPECT_EQ(fetch(k.filter, true, k.since, count), listed(head));
        }
    }
    EXPECT_GE(withoutRow, 5);
}

// Links to keywords that have no row (left by a damaged store): the statement gives such a link
// as a row without keyword, so an article with one comes once in that group, beside its other
// keywords, on every road and with the columns the sorted statement gives.
TEST(FilterResultsByKeyword, ALinkToAMissingKeywordIsARowWithoutKeywordOnEveryRoad) {
    // The keywords 10 to 13 exist, 998 and 999 do not. The links to these two stand for what is
    // left when a keyword row has disappeared.
    Database db;
    constexpr int kArticles = 140;
    const std::map<int, std::string> present = {{10, "k0"}, {11, "k1"}, {12, "k2"}, {13, "k3"}};
    std::map<int, std::vector<int>> linksOf;
    {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper f(&tr), a(&tr), k(&tr), l(&tr);
        InsertFeeds(f, 3);
        InsertKeywords(k, present);
        a.sql().add("insert into articles(id,feed_id,title,readstatus,flag,created,modified) "
                    "values(?,?,?,?,0,?,?)");
        a.prepare();
        l.sql().add("insert into article_keywords(article_id,keyword_id) values(?,?)");
        l.prepare();
        for (int n = 0; n < kArticles; ++n) {
            // 61 and 140 have no common factor, so each id from 1 to 140 is stored once and out of
            // order.
            const int id = 1 + (n * 61) % kArticles;
            std::vector<int> links;
            if (id > 120) {
                // The newest articles have keywords only, so that a short fetch meets many keyword
                // rows before the first row without keyword.
                links = {10 + id % 4, 10 + (id + 1) % 4};
            } else {
                // The six kinds of article: no link, one dead link, two dead links, a dead and a
                // live one, one live, two live. Two dead links must still give a single row
                // without keyword, and a dead link beside a live one gives two rows.
                switch (id % 6) {
                case 0:
                    break;
                case 1:
                    links = {999};
                    break;
                case 2:
                    links = {998, 999};
                    break;
                case 3:
                    links = {999, 10 + id % 4};
                    break;
                case 4:
                    links = {10 + id % 4};
                    break;
                default:
                    links = {10 + id % 4, 10 + (id + 2) % 4};
                    break;
                }
            }
            // Kept for the count of expected rows further down.
            linksOf[id] = links;
            a.setParamInt(0, id);
            a.setParamInt(1, 1 + id % 3);
            a.setParamString(2, "t" + std::to_string(id));
            a.setParamInt(3, id % 5 == 0 ? 1 : 0);
            // Four articles a date up to 120, unique dates above, a few without date.
            if (id % 30 == 7)
                a.setParamNull(4);
            else
                a.setParamDateTime(4, id > 120 ? StoredDaysFromNow(-(140 - id) / 100.0)
                                               : StoredDaysFromNow(-1 - (id / 4) / 24.0));
            a.setParamDateTime(5, StoredDaysFromNow(-1));
            a.execute();
            for (int kw : links) {
                l.setParamInt(0, id);
                l.setParamInt(1, kw);
                l.execute();
            }
        }
        tr.commit();
    }
    auto broad = Top(Cond("articles.readstatus", cFoLessEqual, cFdInteger, {"1"}));
    // Feeds 1 and 2 and unread. In terms of the id this is 1 + id % 3 <= 2 and id % 5 != 0, the
    // test given for this case below.
    auto narrow = Top(Cond("articles.feed_id", cFoIn, cFdInteger, {"1", "2"}));
    narrow->Children.Add(Cond("", cFoAnd, cFdText, {}));
    narrow->Children.Add(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    struct Case {
        const char *name;
        TFilter *filter;
        std::function<bool(int)> matches;
    };
    const Case cases[] = {
        {"broad", broad.get(), [](int) { return true; }},
        {"narrow", narrow.get(), [](int id) { return 1 + id % 3 <= 2 && id % 5 != 0; }},
    };
    // With keysOnly a row is just "id|keyword", which ends in a bar when there is no keyword.
    // Otherwise the columns follow, so that rows found on different roads are compared in full.
    auto fetch = [&](TFilter *filter, bool feedColumns, int count, bool keysOnly) {
        auto c = Results(&db.conn);
        c->FetchByFilter(filter, feedColumns, 0, feedColumns ? cAcmHeadlines : cAcmTitle, cFgKeyword, nullptr,
                         TFilterOrder(), count, 0);
        std::vector<std::string> out;
        for (int i = 0; i < c->Count(); ++i) {
            const TFilteredArticleProperty *a = c->GetItem(i);
            std::string row = std::to_string(a->Id) + "|" + a->GroupKeyword;
            if (!keysOnly)
                row += "|" + a->Title + "|" + std::to_string(a->Created) + "|" +
                       std::to_string(a->EnclosureCount) + "|" + (a->Feed ? a->Feed->Title : "-");
            out.push_back(row);
        }
        return out;
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Without keyword: no link or a link to a missing keyword; then each keyword met.
        size_t withoutKeyword = 0, keywordRows = 0;
        for (const auto &[id, links] : linksOf) {
            if (!k.matches(id))
                continue;
            // A flag and not a counter: however many of an article's links are dead, it adds one
            // row without keyword.
            bool without = links.empty();
            for (int kw : links) {
                if (present.count(kw))
                    ++keywordRows;
                else
                    without = true;
            }
            withoutKeyword += without ? 1 : 0;
        }
        const std::vector<std::string> keys = fetch(k.filter, false, 0, true); // one sorted statement
        ASSERT_EQ(keys.size(), withoutKeyword + keywordRows);
        // The rows without keyword must all come first. A key that ends in the bar has an empty
        // keyword, and this has to be so for exactly the first withoutKeyword rows.
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(keys[i].back() == '|', i < withoutKeyword) << keys[i];
        for (bool feedColumns : {false, true}) {
            // The fetch without a limit is checked above against the seeded links and then serves
            // as the reference for the limited ones, with and without feed columns.
            const std::vector<std::string> whole = fetch(k.filter, feedColumns, 0, false);
            for (int count : {1, 2, 3, 5, 8, 13, 21, 40, 80, 5000}) {
                SCOPED_TRACE("count " + std::to_string(count) + (feedColumns ? ", feed columns" : ""));
                const size_t n = std::min(whole.size(), static_cast<size_t>(count));
                EXPECT_EQ(fetch(k.filter, feedColumns, count, false),
                          std::vector<std::string>(whole.begin(), whole.begin() + static_cast<long>(n)));
            }
        }
    }
}

// The keyword order's join keeps the articles of feeds marked for deletion and of lists and drops
// those whose feed has no row; enclosures are counted on the rows without keyword.
TEST(FilterResultsByKeyword, ALimitedFetchKeepsTheFeedsAndEnclosuresOfTheJoinedStatement) {
    Database db;
    constexpr int kArticles = 200;
    std::map<int, int> feedOfId;
    {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper f(&tr), a(&tr), k(&tr), l(&tr), e(&tr);
        // Type and address are set by hand here, because the marks that can drop a feed from a
        // join are kept in these two columns.
        f.sql().add("insert into feeds(feed_id,title,link,type_) values(?,?,?,?)");
        f.prepare();
        // 2 is marked for deletion, 3 a list; 9 has articles but no row.
        const char *const links[] = {"http://f1.example/", "DELMARKED:http://f2.example/",
                                     "http://f3.example/"};
        for (int feed = 1; feed <= 3; ++feed) {
            f.setParamInt(0, feed);
            f.setParamString(1, "feed " + std::to_string(feed));
            f.setParamString(2, links[feed - 1]);
            f.setParamString(3, feed == 3 ? "OPML" : "rss");
            f.execute();
        }
        InsertKeywords(k, {{10, "k0"}, {11, "k1"}, {12, "k2"}, {13, "k3"}, {14, "k4"}});
        a.sql().add("insert into articles(id,feed_id,title,readstatus,flag,created,modified) "
                    "values(?,?,?,?,0,?,?)");
        a.prepare();
        l.sql().add("insert into article_keywords(article_id,keyword_id) values(?,?)");
        l.prepare();
        e.sql().add("insert into enclosures(article_id,url_,type_) values(?,?,?)");
        e.prepare();
        // Chosen by id % 7, so articles that follow each other belong to different feeds; two of
        // the seven places lead to feed 9, which has no row.
        const int feedOf[] = {1, 2, 9, 3, 1, 9, 2};
        for (int n = 0; n < kArticles; ++n) {
            const int id = 1 + (n * 71) % kArticles;
            feedOfId[id] = feedOf[id % 7];
            a.setParamInt(0, id);
            a.setParamInt(1, feedOfId[id]);
            a.setParamString(2, "t" + std::to_string(id));
            a.setParamInt(3, id % 5 == 0 ? 1 : 0);
            // Four articles a date (ties across feeds), the newest ones with keywords only, a few
            // without date.
            if (id % 40 == 11)
                a.setParamNull(4);
            else
                a.setParamDateTime(4, StoredDaysFromNow(-(kArticles - id) / 4 / 24.0));
            a.setParamDateTime(5, StoredDaysFromNow(-1));
            a.execute();
            // Above 170 one or two keywords, otherwise none for multiples of three and id % 4 for
            // the rest. The keyword numbers m * 2 apart differ within five, so up to three links
            // do not repeat.
            const int linkCount = id > 170 ? 1 + id % 2 : (id % 3 == 0 ? 0 : id % 4);
            for (int m = 0; m < linkCount; ++m) {
                l.setParamInt(0, id);
                l.setParamInt(1, 10 + (id + m * 2) % 5);
                l.execute();
            }
            // Multiples of nine have one enclosure, and up to 170 they have no keyword. Article 9
            // is such a row without keyword that must show the count 1.
            for (int m = 0; m < id % 3 + (id % 9 == 0 ? 1 : 0); ++m) {
                e.setParamInt(0, id);
                e.setParamString(1, "http://x.example/" + std::to_string(id) + "/" + std::to_string(m));
                e.setParamString(2, "audio/mpeg");
                e.execute();
            }
        }
        tr.commit();
    }
    auto broad = Top(Cond("articles.readstatus", cFoLessEqual, cFdInteger, {"1"}));
    auto narrow = Top(Cond("articles.feed_id", cFoIn, cFdInteger, {"1", "2", "9"}));
    narrow->Children.Add(Cond("", cFoAnd, cFdText, {}));
    narrow->Children.Add(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    auto fetch = [&](TFilter *filter, bool feedColumns, int count) {
        auto c = Results(&db.conn);
        c->FetchByFilter(filter, feedColumns, 0, feedColumns ? cAcmHeadlines : cAcmTitle, cFgKeyword, nullptr,
                         TFilterOrder(), count, 0);
        std::vector<std::string> out;
        for (int i = 0; i < c->Count(); ++i) {
            const TFilteredArticleProperty *a = c->GetItem(i);
            out.push_back(std::to_string(a->Id) + "|" + a->GroupKeyword + "|" + a->Title + "|" +
                          std::to_string(a->Created) + "|" + std::to_string(a->EnclosureCount) + "|" +
                          std::to_string(a->FeedId) + "|" + (a->Feed ? a->Feed->Title : "-"));
        }
        return out;
    };
    for (const auto &[name, filter] : {std::pair<const char *, TFilter *>{"broad", broad.get()},
                                       std::pair<const char *, TFilter *>{"narrow", narrow.get()}}) {
        for (bool feedColumns : {false, true}) {
            SCOPED_TRACE(std::string(name) + (feedColumns ? ", feed columns" : ""));
            const std::vector<std::string> whole = fetch(filter, feedColumns, 0); // one joined statement
            // The fixture reaches what it is for: rows without keyword with enclosures, the feeds the
            // join keeps and, without feed columns only, the feed without a row.
            std::set<int> feeds;
            bool plainWithEnclosures = false;
            for (const std::string &row : whole) {
                // stoi stops at the first bar, so this is the article id at the start of the row.
                const int id = std::stoi(row);
                feeds.insert(feedOfId[id]);
                std::vector<std::string> fields;
                // Splits the row at its bars. Where no further bar is found, the end of the row is
                // taken instead, the last field is added and the next start lies beyond the end,
                // which ends the loop. Field 1 is the keyword and field 4 the number of
                // enclosures.
                for (size_t at = 0, bar; at <= row.size(); at = bar + 1) {
                    bar = std::min(row.find('|', at), row.size());
                    fields.push_back(row.substr(at, bar - at));
                }
                plainWithEnclosures |= fields[1].empty() && fields[4] != "0";
            }
            EXPECT_TRUE(plainWithEnclosures);
            EXPECT_TRUE(feeds.count(1) && feeds.count(2));
            // Reading the feed columns needs the feed's row, so the articles of feed 9 appear
            // exactly when these columns are not asked for.
            EXPECT_EQ(feeds.count(9) > 0, !feedColumns);
            for (int count : {1, 2, 3, 5, 8, 13, 21, 40, 80, 5000}) {
                SCOPED_TRACE("count " + std::to_string(count));
                const size_t n = std::min(whole.size(), static_cast<size_t>(count));
                EXPECT_EQ(fetch(filter, feedColumns, count),
                          std::vector<std::string>(whole.begin(), whole.begin() + static_cast<long>(n)));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Columns

TEST_F(FilterResults, TheMaskNamesTheColumnsRead) {
    auto filter = FeedsFilter({"1"});
    // The seeding does not write this column, so the expected value is taken from the table and
    // not assumed. The assertion after it keeps the comparison from passing on two empty texts.
    const std::string keywordCache = db->Text("select keywordCache from articles where id=101");
    ASSERT_FALSE(keywordCache.empty());
    for (TArticleColumnMask mask : {TArticleColumnMask(0), TArticleColumnMask(cAcmHeadlines),
                                    TArticleColumnMask(cAcmLight), TArticleColumnMask(cAcmArticleMD5),
                                    TArticleColumnMask(cAcmGuid | cAcmSummary | cAcmBody | cAcmRating)}) {
        auto c = Results(&db->conn);
        c->FetchByFilter(filter.get(), false, 0, mask, cFgNone, nullptr, TFilterOrder(), 0, 0);
        ASSERT_EQ(c->Count(), 3) << mask;
        const TFilteredArticleProperty *a = c->GetItem(0);
        ASSERT_EQ(a->Id, 101);
        // Mask 0 asks for all ordinary columns. The fingerprint is the exception and is tested
        // separately below.
        auto in = [mask](uint16_t bit) { return mask == 0 || (mask & bit); };
        // The ids and the number of enclosures are there whatever the mask says.
        EXPECT_EQ(a->FeedId, 1);
        EXPECT_EQ(a->EnclosureCount, 0);
        EXPECT_EQ(a->Guid, in(cAcmGuid) ? "g101" : "") << mask;
        EXPECT_EQ(a->Created > 0, bool(in(cAcmCreated))) << mask;
        EXPECT_EQ(a->Modified > 0, bool(in(cAcmModified))) << mask;
        if (!in(cAcmCreated)) {
            // A date that was not read is -1.0, which differs from 0, itself a possible date.
            EXPECT_EQ(a->Created, -1.0);
        }
        EXPECT_EQ(a->Title, in(cAcmTitle) ? "First item" : "") << mask;
        EXPECT_EQ(a->Summary, in(cAcmSummary) ? "summary 101" : "") << mask;
        EXPECT_EQ(a->Creator, in(cAcmCreator) ? "creator 101" : "") << mask;
        EXPECT_EQ(a->Link, in(cAcmLink) ? "http://x.example/101" : "") << mask;
        // The articles are stored as read, with a flag and a rating, so a column left out shows by
        // its default value: unread, no flag, 0.
        EXPECT_EQ(a->ReadStatus, in(cAcmReadStatus) ? cmarkAsRead : cmarkasUnRead) << mask;
        EXPECT_EQ(a->Flag, in(cAcmFlag) ? cFTGreen : cFTNoFlag) << mask;
        EXPECT_EQ(a->Rating, in(cAcmRating) ? 4 : 0) << mask;
        // The fingerprint only when asked for by name.
        EXPECT_EQ(a->ArticleMD5, mask & cAcmArticleMD5 ? "MD5-101" : "") << mask;
        EXPECT_EQ(a->Body, in(cAcmBody) ? "first body" : "") << mask;
        EXPECT_EQ(a->KeywordCache, in(cAcmKeywordCache) ? keywordCache : "") << mask;
        // The fetch did not ask for feed columns, so only FeedId tells the feed.
        EXPECT_EQ(a->Feed, nullptr);
    }
}

TEST_F(FilterResults, TitlesAreCleanedAndTheFeedColumnsRead) {
    auto filter = FeedsFilter({"1"});
    auto c = Results(&db->conn);
    c->FetchByFilter(filter.get(), true, 0, cAcmLight, cFgNone, nullptr, TFilterOrder(), 0, 0);
    ASSERT_EQ(IdsOf(*c), (std::vector<int>{101, 102, 103}));
    // Stored as "<b>First</b> item ": the tags and the blank at the end are removed.
    EXPECT_EQ(c->GetItem(0)->Title, "First item");
    EXPECT_EQ(c->GetItem(1)->Title, "abc...");     // no title: the start of the body
    EXPECT_EQ(c->GetItem(2)->Title, "(no title)"); // neither title nor body
    const TFeedProperty *f = c->GetItem(0)->Feed.get();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Id, 1);
    EXPECT_EQ(f->Title, "alpha news");
    EXPECT_EQ(f->Link, "http://a.example/feed");
    EXPECT_EQ(f->Homepage, "http://a.example/");
    // The stored 2500 milliseconds are given as seconds.
    EXPECT_DOUBLE_EQ(f->HttpGetTime, 2.5);
    EXPECT_EQ(f->RtlEnabled, 1);
    EXPECT_EQ(f->Password, "scrambled");
    // The feed row does hold a value for this column; the fetch leaves it out on purpose of its
    // column list, and the property stays empty. The date below is NULL in the row and therefore
    // -1.0.
    EXPECT_EQ(f->FeedMD5, "");
    EXPECT_EQ(f->FeedModified, -1.0);
    // The feed refers back to the collection that read it.
    EXPECT_EQ(f->Owner, c.get());
}

TEST_F(FilterResults, TheRowCountAndTheSinceDateLimitTheFetch) {
    auto filter = FeedsFilter({"1", "2", "3", "4"});
    auto c = Results(&db->conn);
    // The order is 101, 102, 105, 106, 103, 104; skipping one and taking two gives 102 and 105.
    // The same collection is used for all three fetches, each of which replaces the rows of the
    // one before.
    c->FetchByFilter(filter.get(), false, 0, cAcmLight, cFgNone, nullptr, TFilterOrder(), 2, 1);
    EXPECT_EQ(IdsOf(*c), (std::vector<int>{102, 105}));
    c->FetchByFilter(filter.get(), false, StoredDaysFromNow(-2), cAcmLight, cFgNone, nullptr, TFilterOrder(),
                     0, 0);
    EXPECT_EQ(IdsOf(*c), (std::vector<int>{101, 102, 105, 106}));
    c->FetchByFilter(filter.get(), false, 0, cAcmLight, cFgNone, nullptr, ParseFilterOrder("articles.id"), 0,
                     0);
    EXPECT_EQ(IdsOf(*c), (std::vector<int>{101, 102, 103, 104, 105, 106}));
}

// A fetch with feed columns reads each feed's row once instead of on every article's row. The rows,
// their order, the paging and every feed column must be what the statement that joins all the feed
// columns gives: feeds with every column set, one removed (DELMARKED) and one OPML list, dates
// shared by several articles, articles with several keywords and none, deleted rows, and pages
// that end inside a group.
TEST(FilterResultsFeedColumns, EachRowGetsTheFeedColumnsTheJoinedStatementGives) {
    // A database of its own, since here every feed column must hold a distinct value and the
    // shared seed leaves most of them empty.
    Database db;
    {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper f(&tr), a(&tr), k(&tr), l(&tr);
        f.sql().add(kFullFeedInsert);
        f.prepare();
        // The titles run against the ids, "t6" for feed 1 down to "t3" for feed 4. Feed 5 gets "b
        // shared", and feed 6 is given the same title by the update that follows.
        for (int feed = 1; feed <= 6; ++feed) {
            const std::string n = std::to_string(feed);
            InsertFullFeed(f, feed,
                           feed == 5 ? "b shared" : "t" + std::to_string(7 - feed), // two share a title
                           feed == 3 ? "DELMARKED:http://f3.example/" : "http://f" + n + ".example/",
                           feed == 4 ? "OPML" : "", feed);
        }
        // The query is reused for a statement without parameters, so the old text has to be
        // cleared before the new one is added.
        f.sql().clear();
        f.sql().add("update feeds set title='b shared' where feed_id=6");
        f.execute();
        InsertKeywords(k, {{1, "tag 1"}, {2, "tag 2"}, {3, "tag 3"}, {4, "tag 4"}, {5, "tag 5"}});
        a.sql().add("insert into articles(id,feed_id,title,readstatus,flag,deleted,created,modified) "
                    "values(?,?,?,?,?,?,?,?)");
        a.prepare();
        l.sql().add("insert into article_keywords(article_id,keyword_id) values(?,?)");
        l.prepare();
        for (int id = 1; id <= 60; ++id) {
            a.setParamInt(0, id);
            a.setParamInt(1, 1 + id % 6);
            a.setParamString(2, "a" + std::to_string(id));
            a.setParamInt(3, id % 3 == 0 ? 0 : 1);
            a.setParamInt(4, id % 5 == 0 ? 1 : 0);
            a.setParamInt(5, id % 11 == 0 ? 1 : 0);
            // Four articles a date, across the age groups.
            a.setParamDateTime(6, StoredDaysFromNow(-((id / 4) * 37 % 45) / 2.0));
            a.setParamDateTime(7, StoredDaysFromNow(-((id / 4) * 17 % 30)));
            a.execute();
            // Zero to three keywords by id. Articles with several come repeatedly from a join with
            // the keywords.
            for (int n = 0; n < id % 4; ++n) {
                l.setParamInt(0, id);
                l.setParamInt(1, 1 + (id + n * 2) % 5);
                l.execute();
            }
        }
        tr.commit();
    }
    // The rows of the statement that joins every feed column (keyword, id, feed columns), in its order.
    auto joined = [&](TFilter *filter, uint8_t mode, const TFilterOrder &order, int count, int skip) {
        // Reads the statement with all feed columns directly and is the reference for the fetch.
        // It uses the same filter, order, count and skip.
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper q(&tr);
        TFilterWorkShop::PrepareFilterQuery(&q, filter, order, count, skip, true, mode, cAcmHeadlines, 0);
        q.execute();
        std::vector<std::string> out;
        std::set<std::string> seen;
        for (; !q.eof(); q.next()) {
            // Keyword grouping puts the keyword in front, which moves the other columns by one:
            // the feed id is at base and the article id at base + 1.
            const int base = mode == cFgKeyword ? 1 : 0;
            const std::string keyword = base && !q.fieldIsNull(0) ? q.fieldAsString(0) : std::string();
            const std::string key = std::to_string(q.fieldAsInt(base + 1)) + "|" + keyword;
            // A joined table can repeat an article. The pair of article and keyword is kept once,
            // at its first place, as the fetch does.
            if (!seen.insert(key).second)
                continue;
            // The feed columns are the last nineteen of the row, so counting from the end works
            // whatever the mask puts before them.
            out.push_back(key + "|" + JoinedFeedText(q, q.fieldCount() - 19));
        }
        q.close();
        tr.commit();
        return out;
    };
    auto fetched = [&](TFilter *filter, uint8_t mode, const TFilterOrder &order, int count, int skip) {
        auto c = Results(&db.conn);
        c->FetchByFilter(filter, true, 0, cAcmHeadlines, mode, nullptr, order, count, skip);
        std::vector<std::string> out;
        for (int i = 0; i < c->Count(); ++i) {
            const TFilteredArticleProperty *a = c->GetItem(i);
            out.push_back(std::to_string(a->Id) + "|" + a->GroupKeyword + "|" +
                          (a->Feed ? FeedText(*a->Feed) : std::string("-")));
        }
        return out;
    };
    // Unread or flagged, so the rows come from all feeds, including the one marked for deletion
    // and the list.
    auto unread = Top(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    unread->Children.Add(Cond("", cFoOr, cFdText, {}));
    unread->Children.Add(Cond("articles.flag", cFoGreater, cFdInteger, {"0"}));
    auto tagged = FeedsFilter({"1", "2", "3", "5", "6"});
    tagged->Children.Add(Cond("", cFoAnd, cFdText, {}));
    tagged->Children.Add(Cond("keywords.value_", cFoBeginsWith, cFdText, {"tag"}));
    struct Case {
        TFilter *filter;
        uint8_t mode;
        const char *order; // empty: the mode's default
        int count, skip;
    } cases[] = {
        {unread.get(), cFgNone, "", 0, 0},
        {unread.get(), cFgNone, "", 7, 5},
        {unread.get(), cFgCreated, "", 0, 0},
        {unread.get(), cFgCreated, "", 6, 3},
        {unread.get(), cFgModified, "", 9, 2},
        {tagged.get(), cFgCreated, "", 0, 0},
        {unread.get(), cFgFeed, "", 0, 0},
        {tagged.get(), cFgKeyword, "", 0, 0},
        {unread.get(), cFgKeyword, "", 0, 0},
        {unread.get(), cFgNone, "articles.id desc", 0, 0},
        {unread.get(), cFgNone, "feeds.title,articles.id", 5, 4},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("mode " + std::to_string(k.mode) + ", order '" + k.order + "', count " +
                     std::to_string(k.count) + ", skip " + std::to_string(k.skip));
        const TFilterOrder order =
            *k.order ? ParseFilterOrder(k.order) : TArticlesByFilter::DefaultGroupOrder(k.mode);
        const std::vector<std::string> expected = joined(k.filter, k.mode, order, k.count, k.skip);
        ASSERT_GT(expected.size(), 3u);
        // For a mode's default order the fetch gets an empty order and has to find the default
        // itself, while the reference statement is given it explicitly.
        EXPECT_EQ(fetched(k.filter, k.mode, *k.order ? order : TFilterOrder(), k.count, k.skip), expected);
    }
}

// A limited fetch along the date indexes reads the articles without the feeds join and counts the
// enclosures once for the rows kept. It must give the rows, in order, the columns, the enclosure
// counts and the feeds of the statement that joins the feeds and counts on every row: feeds the
// join drops (marked for deletion, a list, no row at all), four articles a date, 0-2
// enclosures, deleted articles, filters that name the feeds or join the enclosures.
TEST(FilterResultsPageLookups, ALimitedFetchGivesTheRowsOfTheJoinedStatement) {
    Database db;
    {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper f(&tr), a(&tr), e(&tr);
        f.sql().add("insert into feeds(feed_id,title,link,type_) values(?,?,?,?)");
        f.prepare();
        // 3 is marked for deletion, 4 a list, 5 has an empty address, 6 an empty type; 9 has articles but
        // no row.
        const char *const links[] = {"http://f1.example/",
                                     "http://f2.example/",
                                     "DELMARKED:http://f3.example/",
                                     "http://f4.example/",
                                     "",
                                     "http://f6.example/"};
        // The titles count down, "feed 6" for feed 1, so that an order by title cannot be mistaken
        // for one by id.
        for (int feed = 1; feed <= 6; ++feed) {
            f.setParamInt(0, feed);
            f.setParamString(1, "feed " + std::to_string(7 - feed));
            f.setParamString(2, links[feed - 1]);
            if (feed == 4)
                f.setParamString(3, "OPML");
            else if (feed == 6)
                f.setParamString(3, "");
            else
                f.setParamString(3, "rss");
            f.execute();
        }
        a.sql().add("insert into articles(id,feed_id,title,creator,link,keywordCache,readstatus,flag,deleted,"
                    "created,modified) values(?,?,?,?,?,?,?,?,?,?,?)");
        a.prepare();
        e.sql().add("insert into enclosures(article_id,url_,type_) values(?,?,?)");
        e.prepare();
        // Indexed by id % 12. Remainder 2 leads to the marked feed, 4 to the list, 6 to the one
        // with an empty address, 7 and 11 to the one with an empty type and 8 to the feed without
        // a row.
        const int feedOf[] = {1, 2, 3, 1, 4, 2, 5, 6, 9, 1, 2, 6};
        for (int id = 1; id <= 240; ++id) {
            a.setParamInt(0, id);
            a.setParamInt(1, feedOf[id % 12]);
            a.setParamString(2, "a" + std::to_string(id));
            a.setParamString(3, "creator " + std::to_string(id % 5));
            a.setParamString(4, "http://x.example/" + std::to_string(id));
            a.setParamString(5, id % 3 ? "k" + std::to_string(id % 3) : "");
            a.setParamInt(6, id % 3 == 0 ? 0 : 1);
            a.setParamInt(7, id % 7 == 0 ? 2 : 0);
            a.setParamInt(8, id % 13 == 0 ? 1 : 0);
            // Four articles a date (ties, not in id order), across the age groups.
            a.setParamDateTime(9, StoredDaysFromNow(-((id * 5 / 4) % 24) * 1.5));
            a.setParamDateTime(10, StoredDaysFromNow(-((id / 4) * 7 % 20)));
            a.execute();
            // The first enclosure is audio and a second one is video. A filter on audio thus
            // matches one row of the article, while its enclosure count must still be 2.
            for (int n = 0; n < id % 3; ++n) {
                e.setParamInt(0, id);
                e.setParamString(1,
                                 "http://x.example/" + std::to_string(id) + "-" + std::to_string(n) + ".mp3");
                e.setParamString(2, n == 0 ? "audio/mpeg" : "video/mp4");
                e.execute();
            }
        }
        tr.commit();
    }
    auto date = [](TDateTime d) { return d < 0 ? std::string("-") : std::to_string(d); };
    // The rows of the joined statement, each article once, in its order.
    auto joined = [&](TFilter *filter, uint8_t mode, const TFilterOrder &order, bool feedColumns,
                      TArticleColumnMask mask, int count, int skip) {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper q(&tr);
        TFilterWorkShop::PrepareFilterQuery(&q, filter, order, count, skip, feedColumns, mode, mask, 0);
        q.execute();
        std::vector<std::string> out;
        std::set<int> seen;
        for (; !q.eof(); q.next()) {
            // Column 0 is the feed id and column 1 the article id. Only the first row of each
            // article is used.
            const int id = q.fieldAsInt(1);
            if (!seen.insert(id).second)
                continue;
            // feed, id, [guid,] created, modified, title, [summary,] creator, link, readstatus, flag,
            // [rating, md5, body,] keywordCache, enclosures, [feed columns]
            int c = 2;
            // Mask 0 adds columns that the headlines do not have. They are stepped over, here the
            // guid and further down the summary and then rating, fingerprint and body, so that
            // both masks give texts of one shape.
            if (mask == 0)
                ++c;
            std::string s = std::to_string(id) + "|" + std::to_string(q.fieldAsInt(0)) + "|" +
                            date(q.fieldIsNull(c) ? -1 : q.fieldAsDateTime(c));
            ++c;
            s += "|" + date(q.fieldIsNull(c) ? -1 : q.fieldAsDateTime(c));
            ++c;
            s += "|" + q.fieldAsString(c++);
            if (mask == 0)
                ++c;
            s += "|" + q.fieldAsString(c) + "|" + q.fieldAsString(c + 1) + "|" +
                 std::to_string(q.fieldAsInt(c + 2)) + "|" + std::to_string(q.fieldAsInt(c + 3));
            c += 4;
            if (mask == 0)
                c += 3;
            s += "|" + q.fieldAsString(c) + "|" + std::to_string(q.fieldAsInt(c + 1));
            // Column c is the keyword cache and c + 1 the enclosure count, so the feed part begins
            // at c + 2 with the id and has the title at c + 3.
            s += feedColumns ? "|" + q.fieldAsString(c + 3) : std::string("|-");
            out.push_back(s);
        }
        q.close();
        tr.commit();
        return out;
    };
    auto fetched = [&](TFilter *filter, uint8_t mode, const TFilterOrder &order, bool feedColumns,
                       TArticleColumnMask mask, int count, int skip) {
        auto c = Results(&db.conn);
        c->FetchByFilter(filter, feedColumns, 0, mask, mode, nullptr, order, count, skip);
        std::vector<std::string> out;
        for (int i = 0; i < c->Count(); ++i) {
            const TFilteredArticleProperty *a = c->GetItem(i);
            out.push_back(std::to_string(a->Id) + "|" + std::to_string(a->FeedId) + "|" + date(a->Created) +
                          "|" + date(a->Modified) + "|" + a->Title + "|" + a->Creator + "|" + a->Link + "|" +
                          std::to_string(a->ReadStatus == cmarkAsRead ? 1 : 0) + "|" +
                          std::to_string(a->Flag) + "|" + a->KeywordCache + "|" +
                          std::to_string(a->EnclosureCount) + "|" +
                          (a->Feed ? a->Feed->Title : std::string("-")));
        }
        return out;
    };
    auto unread = Top(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    unread->Children.Add(Cond("", cFoOr, cFdText, {}));
    unread->Children.Add(Cond("articles.flag", cFoGreater, cFdInteger, {"0"}));
    auto all = Top(Cond("articles.id", cFoGreater, cFdInteger, {"0"}));
    // Feeds 1 and 3, of which 3 carries the deletion mark.
    auto marked = FeedsFilter({"1", "3"}); // one feed that the join of the default order drops
    // Feeds 2 and 9, of which 9 has articles but no row. With and without feed columns this filter
    // therefore gives different rows.
    auto orphans = FeedsFilter({"2", "9"});
    auto byTitle = Top(Cond("feeds.title", cFoBeginsWith, cFdText, {"feed"}));
    auto audio = Top(Cond("enclosures.type_", cFoEqual, cFdText, {"audio/mpeg"}));
    struct Case {
        TFilter *filter;
        uint8_t mode;
        const char *order; // empty: the mode's default
        bool feedColumns;
        TArticleColumnMask mask;
        int count;
    } cases[] = {
        {all.get(), cFgNone, "", true, cAcmHeadlines, 40},
        {all.get(), cFgNone, "", true, cAcmHeadlines, 3},
        {all.get(), cFgNone, "", false, cAcmHeadlines, 40},
        {all.get(), cFgCreated, "", true, cAcmHeadlines, 1000},
        {all.get(), cFgCreated, "", true, 0, 17},
        {unread.get(), cFgCreated, "", true, cAcmHeadlines, 9},
        {unread.get(), cFgModified, "", true, cAcmHeadlines, 25},
        {unread.get(), cFgModified, "", false, 0, 25},
        {marked.get(), cFgNone, "", true, cAcmHeadlines, 10},
        {marked.get(), cFgCreated, "", true, cAcmHeadlines, 10},
        {orphans.get(), cFgNone, "", true, cAcmHeadlines, 12},
        {orphans.get(), cFgCreated, "", true, cAcmHeadlines, 12},
        {orphans.get(), cFgCreated, "", false, cAcmHeadlines, 12},
        {byTitle.get(), cFgNone, "", true, cAcmHeadlines, 30},
        {audio.get(), cFgNone, "", true, cAcmHeadlines, 20},
        {audio.get(), cFgCreated, "", false, cAcmHeadlines, 20},
        {all.get(), cFgFeed, "articles.created desc", true, cAcmHeadlines, 30},
        {unread.get(), cFgNone, "articles.modified desc", true, cAcmHeadlines, 30},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("mode " + std::to_string(k.mode) + ", order '" + k.order + "', feeds " +
                     std::to_string(k.feedColumns) + ", mask " + std::to_string(k.mask) + ", count " +
                     std::to_string(k.count));
        const TFilterOrder order =
            *k.order ? ParseFilterOrder(k.order) : TArticlesByFilter::DefaultGroupOrder(k.mode);
        // The fetch gets the order only when the case names one, so that its own choice for the
        // mode is tested as well.
        const TFilterOrder given = *k.order ? order : TFilterOrder();
        const auto expected = joined(k.filter, k.mode, order, k.feedColumns, k.mask, k.count, 0);
        ASSERT_GT(expected.size(), 2u);
        EXPECT_EQ(fetched(k.filter, k.mode, given, k.feedColumns, k.mask, k.count, 0), expected);
        // Page by page: the pages after the first take the joined statement.
        std::vector<std::string> pages;
        // Three pages of count rows, added together, must be the first 3 * count rows of the
        // reference. A row lost or repeated at a page border makes the two differ.
        for (int skip = 0; skip < k.count * 3; skip += k.count) {
            const auto page = fetched(k.filter, k.mode, given, k.feedColumns, k.mask, k.count, skip);
            pages.insert(pages.end(), page.begin(), page.end());
        }
        EXPECT_EQ(pages, joined(k.filter, k.mode, order, k.feedColumns, k.mask, k.count * 3, 0));
    }
    // A sorted fetch takes the ids first (from a statement without the feeds join), then each row's
    // columns by its id: the rows of the joined statement among those ids, a row of a feed without
    // row left out.
    auto known = FeedsFilter({"1", "2", "3", "4", "5", "6"});
    const struct {
        TFilter *filter;
        uint8_t mode;
        const char *order;
        bool feedColumns;
        TArticleColumnMask mask;
        int count;
    } sorted[] = {
        {all.get(), cFgNone, "articles.id desc", true, cAcmHeadlines, 150},
        {orphans.get(), cFgNone, "articles.id", true, 0, 20},
        {audio.get(), cFgCreated, "articles.id desc", false, cAcmHeadlines, 20},
        {known.get(), cFgFeed, "", true, cAcmHeadlines, 40},
    };
    for (const auto &k : sorted) {
        SCOPED_TRACE("sorted, mode " + std::to_string(k.mode) + ", order '" + k.order + "'");
        const TFilterOrder order =
            *k.order ? ParseFilterOrder(k.order) : TArticlesByFilter::DefaultGroupOrder(k.mode);
        // The ids that a limited statement without the feeds join picks. The cut is made here,
        // before rows of a feed without a row are removed.
        std::set<std::string> firstIds;
        for (const std::string &row : joined(k.filter, k.mode, order, false, cAcmHeadlines, k.count, 0))
            firstIds.insert(row.substr(0, row.find('|')));
        std::vector<std::string> expected;
        // The whole joined result reduced to those ids, in its own order. For feeds 2 and 9 the
        // limit of 20 counts articles of both, but only those of feed 2 remain.
        for (const std::string &row : joined(k.filter, k.mode, order, k.feedColumns, k.mask, 0, 0))
            if (firstIds.count(row.substr(0, row.find('|'))))
                expected.push_back(row);
        ASSERT_GT(expected.size(), 2u);
        EXPECT_EQ(
            fetched(k.filter, k.mode, *k.order ? order : TFilterOrder(), k.feedColumns, k.mask, k.count, 0),
            expected);
    }
    // The reports of a limited fetch are those of the whole fetch when the limit holds every row.
    for (uint8_t mode : {cFgCreated, cFgModified}) {
        // The limit of 1000 is larger than the 240 articles, so nothing is cut. The ids of the
        // first fetch are copied before the second replaces the rows of the collection.
        auto c = Results(&db.conn);
        Recorder limited, whole;
        c->FetchByFilter(unread.get(), true, 0, cAcmHeadlines, mode, limited.Event(), TFilterOrder(), 1000,
                         0);
        const std::vector<int> ids = IdsOf(*c);
        c->FetchByFilter(unread.get(), true, 0, cAcmHeadlines, mode, whole.Event(), TFilterOrder(), 0, 0);
        EXPECT_EQ(limited.calls, whole.calls) << int(mode);
        EXPECT_EQ(ids, IdsOf(*c)) << int(mode);
        // Ensures that the compared reports are not two empty or very short lists.
        EXPECT_GT(limited.calls.size(), 10u);
    }
}

// The feeds' rows and the enclosure counts of a limited fetch along a date index are read a batch
// of ids per statement. Many feeds (more than fill two batches, ids not in a row, every column
// set, some marked for deletion or lists, two without a row) and articles with 0, 1 and 3
// enclosures: every column of every row, and its enclosure count, must be what the statement that
// joins the feeds and counts on every row gives, for pages that end inside and on a batch.
TEST(FilterResultsPageLookups, BatchedFeedRowsAndEnclosureCountsGiveTheJoinedStatementsRows) {
    Database db;
    // The feeds get the ids 2, 7, 12 up to 347, with gaps between them, so code that takes ids as
    // consecutive would fetch wrong or missing rows.
    constexpr int kFeeds = 70;
    auto feedId = [](int i) { return 5 * i + 2; };
    {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper f(&tr), a(&tr), e(&tr);
        f.sql().add(kFullFeedInsert);
        f.prepare();
        // 31 and 70 have no common factor, so the titles are all different. The marks for deletion
        // and the lists fall on different remainders and are spread over the whole range of ids.
        for (int i = 0; i < kFeeds; ++i) {
            const std::string n = std::to_string(i);
            InsertFullFeed(f, feedId(i), "feed " + std::to_string((i * 31) % kFeeds),
                           (i % 11 == 3 ? "DELMARKED:http://f" : "http://f") + n + ".example/",
                           i % 13 == 5 ? "OPML" : "rss", i);
        }
        a.sql().add("insert into articles(id,feed_id,title,creator,link,keywordCache,readstatus,flag,deleted,"
                    "created,modified) values(?,?,?,?,?,?,?,?,?,?,?)");
        a.prepare();
        e.sql().add("insert into enclosures(article_id,url_,type_) values(?,?,?)");
        e.prepare();
        for (int id = 1; id <= 600; ++id) {
            // Articles of two feeds ids without a row among them.
            const int pick = (id * 37) % (kFeeds + 2);
            a.setParamInt(0, id);
            // The remainder goes up to 71 while the feeds end at 69, so 70 and 71 become the feed
            // ids 1070 and 1071, which have no row.
            a.setParamInt(1, pick < kFeeds ? feedId(pick) : 1000 + pick);
            a.setParamString(2, "a" + std::to_string(id));
            a.setParamString(3, "creator " + std::to_string(id % 5));
            a.setParamString(4, "http://x.example/" + std::to_string(id));
            a.setParamString(5, id % 3 ? "k" + std::to_string(id % 3) : "");
            a.setParamInt(6, id % 3 == 0 ? 0 : 1);
            a.setParamInt(7, id % 7 == 0 ? 2 : 0);
            a.setParamInt(8, id % 17 == 0 ? 1 : 0);
            // Five articles a date, across the age groups.
            a.setParamDateTime(9, StoredDaysFromNow(-((id * 3 / 5) % 90) * 0.5));
            a.setParamDateTime(10, StoredDaysFromNow(-((id / 5) * 7 % 40)));
            a.execute();
            // One enclosure for the ids 1, 5, 9 and so on, three for 3, 7, 11, none for even ids.
            // A count that slipped to the next article would be seen at once.
            const int enclosures = id % 4 == 1 ? 1 : id % 4 == 3 ? 3 : 0;
            for (int n = 0; n < enclosures; ++n) {
                e.setParamInt(0, id);
                e.setParamString(1,
                                 "http://x.example/" + std::to_string(id) + "-" + std::to_string(n) + ".mp3");
                e.setParamString(2, "audio/mpeg");
                e.execute();
            }
        }
        tr.commit();
    }
    auto date = [](TDateTime d) { return d < 0 ? std::string("-") : std::to_string(d); };
    // The joined statement's rows: feed, id, created, modified, title, creator, link, readstatus,
    // flag, keywordCache, enclosure count, then the feed's columns.
    auto joined = [&](TFilter *filter, uint8_t mode, const TFilterOrder &order, bool feedColumns, int count) {
        TTranWrapper tr(&db.conn);
        tr.start();
        TQueryWrapper q(&tr);
        TFilterWorkShop::PrepareFilterQuery(&q, filter, order, count, 0, feedColumns, mode, cAcmHeadlines, 0);
        q.execute();
        std::vector<std::string> out;
        for (; !q.eof(); q.next()) {
            // The mask is the same for all cases here, so the columns have fixed places: 0 and 1
            // the ids, 2 and 3 the dates, 4 to 6 texts, 10 the enclosure count and from 11 on the
            // feed. No filter of this test joins a child table, so no article is repeated.
            std::string s = std::to_string(q.fieldAsInt(1)) + "|" + std::to_string(q.fieldAsInt(0)) + "|" +
                            date(q.fieldIsNull(2) ? -1 : q.fieldAsDateTime(2)) + "|" +
                            date(q.fieldIsNull(3) ? -1 : q.fieldAsDateTime(3));
            for (int c = 4; c <= 6; ++c)
                s += "|" + q.fieldAsString(c);
            s += "|" + std::to_string(q.fieldAsInt(7)) + "|" + std::to_string(q.fieldAsInt(8)) + "|" +
                 q.fieldAsString(9) + "|" + std::to_string(q.fieldAsInt(10)) + "|";
            if (feedColumns) {
                s += JoinedFeedText(q, 11);
            } else {
                s += "-";
            }
            out.push_back(s);
        }
        q.close();
        tr.commit();
        return out;
    };
    auto fetched = [&](TFilter *filter, uint8_t mode, bool feedColumns, int count) {
        auto c = Results(&db.conn);
        c->FetchByFilter(filter, feedColumns, 0, cAcmHeadlines, mode, nullptr, TFilterOrder(), count, 0);
        std::vector<std::string> out;
        for (int i = 0; i < c->Count(); ++i) {
            const TFilteredArticleProperty *a = c->GetItem(i);
            out.push_back(std::to_string(a->Id) + "|" + std::to_string(a->FeedId) + "|" + date(a->Created) +
                          "|" + date(a->Modified) + "|" + a->Title + "|" + a->Creator + "|" + a->Link + "|" +
                          std::to_string(a->ReadStatus == cmarkAsRead ? 1 : 0) + "|" +
                          std::to_string(a->Flag) + "|" + a->KeywordCache + "|" +
                          std::to_string(a->EnclosureCount) + "|" +
                          (a->Feed ? FeedText(*a->Feed) : std::string("-")));
        }
        return out;
    };
    auto all = Top(Cond("articles.id", cFoGreater, cFdInteger, {"0"}));
    auto unread = Top(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    unread->Children.Add(Cond("", cFoOr, cFdText, {}));
    unread->Children.Add(Cond("articles.flag", cFoGreater, cFdInteger, {"0"}));
    // The counts lie on and beside multiples of 25, such as 25, 26, 49, 51 and 74, and a count of
    // 1000 exceeds the 600 articles. Pages thus end in different places relative to a batch.
    const struct {
        TFilter *filter;
        uint8_t mode;
        bool feedColumns;
        int count;
    } cases[] = {
        {all.get(), cFgNone, true, 3},        {all.get(), cFgNone, true, 25},
        {all.get(), cFgNone, true, 1000},     {all.get(), cFgCreated, true, 26},
        {all.get(), cFgCreated, true, 1000},  {all.get(), cFgModified, true, 51},
        {all.get(), cFgCreated, false, 74},   {unread.get(), cFgNone, true, 60},
        {unread.get(), cFgCreated, true, 49}, {unread.get(), cFgModified, true, 1000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("mode " + std::to_string(k.mode) + ", feeds " + std::to_string(k.feedColumns) +
                     ", count " + std::to_string(k.count));
        const auto expected =
            joined(k.filter, k.mode, TArticlesByFilter::DefaultGroupOrder(k.mode), k.feedColumns, k.count);
        // An empty or nearly empty reference would make the comparison below pass without testing
        // anything.
        ASSERT_GT(expected.size(), 2u);
        EXPECT_EQ(fetched(k.filter, k.mode, k.feedColumns, k.count), expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Articles that a joined table gives more than once

TEST_F(FilterResults, AnArticleWithTwoMatchingEnclosuresComesOnce) {
    // Article 108 has two audio enclosures, so the join gives it twice. The fetch must keep one
    // row, and the count on it is still 2.
    auto filter = Top(Cond("enclosures.type_", cFoEqual, cFdText, {"audio/mpeg"}));
    std::shared_ptr<TArticlesByFilter> c;
    EXPECT_EQ(Reports(filter.get(), cFgNone, false, 0, &c), Calls{});
    EXPECT_EQ(IdsOf(*c), (std::vector<int>{107, 108}));
    EXPECT_EQ(c->GetItem(1)->EnclosureCount, 2);
    // The repeated row of 108 is the last row: 108's group is still reported complete, with last.
    EXPECT_EQ(Reports(filter.get(), cFgCreated), (Calls{"open 1 #107 last=0", "done 1 [107] last=0",
                                                        "open 8 #108 last=1", "done 8 [108] last=1"}));
    // By keyword, one row per keyword of each article.
    EXPECT_EQ(
        Reports(filter.get(), cFgKeyword, false, 0, &c),
        (Calls{"open 1 '' #107 last=0", "open 2 'linux' #108 last=0", "done 1 '' [107] last=0",
               "done 2 'linux' [108] last=0", "open 3 'news' #108 last=1", "done 3 'news' [108] last=1"}));
    EXPECT_EQ(c->Count(), 3);
}

// ---------------------------------------------------------------------------------------------
// Ending a fetch from inside the callback

TEST_F(FilterResults, AFalseAnswerEndsTheFetchAfterThatRowAndKeepsTheRowsRead) {
    auto filter = FeedsFilter({"1", "2"});
    auto c = Results(&db->conn);
    Recorder r;
    // Goes on after "open" and "join" and answers false to the first "done". That report is made
    // when row 103 opens its group, so 103 is already in the collection while 104 is not read any
    // more.
    r.answer = [](const std::string &s) { return s.rfind("done", 0) != 0; };
    c->FetchByFilter(filter.get(), false, 0, 0, cFgCreated, r.Event(), TFilterOrder(), 0, 0);
    EXPECT_EQ(r.calls, (Calls{"open 1 #101 last=0", "join 1 #102 last=0", "open 4 #103 last=0",
                              "done 1 [101,102] last=0"}));
    EXPECT_EQ(IdsOf(*c), (std::vector<int>{101, 102, 103}));
    // Ending by a false answer is a regular end: the rows count as loaded and the transaction is
    // closed.
    EXPECT_TRUE(c->Loaded);
    EXPECT_TRUE(c->FetchDone);
    EXPECT_FALSE(c->Transaction->inTransaction());
}

TEST_F(FilterResults, AnOwnerThatAbortsAndKeepsItsReferenceStillHasTheCollection) {
    // Before, an aborted fetch freed the collection under an owner that still held it.
    auto filter = FeedsFilter({"1", "2"});
    auto c = Results(&db->conn);
    // Starts as true so that the later check for false can only pass if the callback has really
    // run and seen the fetch unfinished.
    bool doneInside = true;
    c->FetchByFilter(
        filter.get(), false, 0, 0, cFgCreated,
        [&](int32_t, TFilteredArticleProperty *a, uint8_t, uint8_t, const TArticleGroupList &,
            const std::string *, bool) {
            doneInside = c->FetchDone;
            if (a && a->Id == 102)
                c->Aborted = true;
            return true;
        },
        TFilterOrder(), 0, 0);
    EXPECT_FALSE(doneInside);
    // Rows 101 and 102 were read before the flag took effect and are kept.
    EXPECT_EQ(IdsOf(*c), (std::vector<int>{101, 102}));
    EXPECT_TRUE(c->Loaded);
    EXPECT_TRUE(c->FetchDone);
    EXPECT_FALSE(c->Transaction->inTransaction());
    // The collection goes on working.
    c->FetchByFilter(filter.get(), false, 0, 0, cFgNone, nullptr, TFilterOrder(), 0, 0);
    // The test does not clear Aborted itself, so a new fetch has to begin without the earlier
    // request to stop.
    EXPECT_EQ(c->Count(), 4);
}

TEST_F(FilterResults, AnOwnerThatAbortsAndForgetsTheCollectionLetsItGoWhenTheFetchReturns) {
    auto filter = FeedsFilter({"1", "2"});
    auto c = Results(&db->conn);
    // Watches the collection without keeping it alive, so that its end can be seen after the last
    // owner is gone.
    std::weak_ptr<TArticlesByFilter> watch = c;
    // The call is made through the plain pointer because the callback resets c while the fetch is
    // running.
    TArticlesByFilter *raw = c.get();
    int reportsAfterDrop = 0;
    raw->FetchByFilter(
        filter.get(), false, 0, 0, cFgCreated,
        [&](int32_t, TFilteredArticleProperty *a, uint8_t, uint8_t, const TArticleGroupList &,
            const std::string *, bool) {
            // The callback sees c by reference. Once it is empty, each further report would be
            // counted here, and there must be none.
            if (!c) {
                ++reportsAfterDrop;
                return true;
            }
            if (a && a->Id == 101) {
                c->Aborted = true;
                c.reset(); // the owner forgets it, as when the user selects another feed
            }
            return true;
        },
        TFilterOrder(), 0, 0);
    EXPECT_EQ(reportsAfterDrop, 0); // the row's own report was its last
    // The fetch has to hold a reference of its own while it runs, as its object would otherwise be
    // destroyed in the middle of the call. That reference ends with the call, and with it the
    // collection.
    EXPECT_TRUE(watch.expired());
}

TEST_F(FilterResults, TheSilentAbortFromTheCallbackEndsTheFetchQuietly) {
    auto filter = FeedsFilter({"1", "2"});
    auto c = Results(&db->conn);
    // The EAbort thrown in the callback does not reach the caller, so RaisedBy gives "".
    EXPECT_EQ(RaisedBy([&] {
                  c->FetchByFilter(
                      filter.get(), false, 0, 0, cFgCreated,
                      [](int32_t, TFilteredArticleProperty *a, uint8_t, uint8_t, const TArticleGroupList &,
                         const std::string *, bool) -> bool {
                          if (a && a->Id == 102)
                              throw EAbort();
                          return true;
                      },
                      TFilterOrder(), 0, 0);
              }),
              "");
    // Unlike the Aborted flag, which leaves the rows loaded, the exception leaves the result
    // marked as not loaded. FetchDone and the closed transaction are the same in both.
    EXPECT_FALSE(c->Loaded);
    EXPECT_TRUE(c->FetchDone);
    EXPECT_FALSE(c->Transaction->inTransaction());
}

TEST_F(FilterResults, AnErrorInTheCallbackIsAGroupingErrorAndRollsBack) {
    auto filter = FeedsFilter({"1", "2"});
    auto c = Results(&db->conn);
    const std::string grouping = RaisedBy([&] {
        c->FetchByFilter(
            filter.get(), true, 0, 0, cFgFeed,
            [](int32_t, TFilteredArticleProperty *, uint8_t, uint8_t, const TArticleGroupList &,
               const std::string *, bool) -> bool { throw std::runtime_error("no room"); },
            TFilterOrder(), 0, 0);
    });
    // The text of the callback's own exception is appended to a fixed heading, so the caller
    // learns both where and why the fetch failed.
    EXPECT_EQ(grouping, "Error in grouping function ! \r\n\r\nno room");
    EXPECT_FALSE(c->Loaded);
    EXPECT_TRUE(c->FetchDone);
    EXPECT_FALSE(c->Transaction->inTransaction());
}

TEST_F(FilterResults, AnotherFetchMayRunInsideTheCallbackButNotOneOfTheSameCollection) {
    auto filter = FeedsFilter({"1", "2"});
    auto inner = FeedsFilter({"3", "4"});
    auto c = Results(&db->conn);
    std::vector<int> innerIds;
    std::string sameCollection;
    Recorder r;
    // Made once and called from the lambda, which does its own work first and then passes the
    // report on to the recorder.
    auto record = r.Event();
    c->FetchByFilter(
        filter.get(), false, 0, 0, cFgCreated,
        [&](int32_t key, TFilteredArticleProperty *a, uint8_t mode, uint8_t state,
            const TArticleGroupList &list, const std::string *text, bool last) {
            // In this mode article 101 is reported with an article only once, when it opens its
            // group, so the inner fetches run a single time.
            if (a && a->Id == 101) {
                auto other = Results(&db->conn);
                other->FetchByFilter(inner.get(), false, 0, 0, cFgNone, nullptr, TFilterOrder(), 0, 0);
                innerIds = IdsOf(*other);
                // A second fetch would replace the rows that the running one is still filling, so
                // it is refused with an error; the outer fetch goes on.
                sameCollection = RaisedBy([&] {
                    c->FetchByFilter(inner.get(), false, 0, 0, cFgNone, nullptr, TFilterOrder(), 0, 0);
                });
            }
            return record(key, a, mode, state, list, text, last);
        },
        TFilterOrder(), 0, 0);
    EXPECT_EQ(innerIds, (std::vector<int>{105, 106}));
    EXPECT_NE(sameCollection.find("A filter fetch of this collection is running"), std::string::npos);
    // The same six reports as without the inner fetches: neither the other collection nor the
    // refused call has disturbed the outer one.
    EXPECT_EQ(r.calls.size(), 6u);
    EXPECT_EQ(IdsOf(*c), (std::vector<int>{101, 102, 103, 104}));
}

// ---------------------------------------------------------------------------------------------
// The grouper on its own

TEST(ArticlesByFilterGrouper, AnEmptyAgeGroupNodeTakesItsFirstArticleAsANewGroup) {
    // The grouper needs no database: the articles only need an owner, made here without a
    // connection, and get a feed id and their own id.
    auto owner = TArticlesByFilter::Create(nullptr);
    TFilteredArticleProperty a(owner.get(), 1, 11), b(owner.get(), 1, 12);
    Recorder r;
    TArticlesByFilterGrouper g(cFgCreated, r.Event());
    bool goOn = false;
    // Adding no article makes the node of the group but no list, no report and no current group,
    // and tells the caller to go on.
    g.AddToGroup(3, nullptr, nullptr, false, goOn);
    EXPECT_TRUE(goOn);
    EXPECT_EQ(r.calls, Calls{});
    ASSERT_NE(g.Tree->Find(3), nullptr);
    EXPECT_EQ(g.GroupItems(3), nullptr);
    EXPECT_EQ(g.CurrentGroup, nullptr);
    g.AddToGroup(3, &a, nullptr, false, goOn);
    // The article is reported as joining once more, but the list keeps it once, as the "done"
    // report with [11,12] shows.
    g.AddToGroup(3, &a, nullptr, false, goOn); // already in the list: not added twice
    g.AddToGroup(3, &b, nullptr, true, goOn);
    // Although the node existed already, the first article opens the group. On the last call the
    // complete group is reported before the article's own "join", the same order as in a fetch.
    EXPECT_EQ(r.calls, (Calls{"open 3 #11 last=0", "join 3 #11 last=0", "done 3 [11,12] last=1",
                              "join 3 #12 last=1"}));
    g.Reset();
    EXPECT_EQ(g.Tree->Root(), nullptr);
    EXPECT_EQ(g.CurrentGroup, nullptr);
}

TEST(ArticlesByFilterGrouper, NamesAreToldApartByTheirTextAndNumberedPerFetch) {
    auto owner = TArticlesByFilter::Create(nullptr);
    TFilteredArticleProperty a(owner.get(), 1, 11), b(owner.get(), 2, 12);
    const auto twins = HashTwins();
    // No event is given: the groups are still built, and goOn stays true.
    TArticlesByFilterGrouper g(cFgFeed, nullptr);
    bool goOn = false;
    g.AddToNamedGroup(twins.first, &a, nullptr, false, goOn);
    g.AddToNamedGroup(twins.second, &b, nullptr, true, goOn);
    EXPECT_TRUE(goOn);
    EXPECT_EQ(Ids(*g.GroupItems(g.NamedGroupKey(twins.first))), "[11]");
    EXPECT_EQ(Ids(*g.GroupItems(g.NamedGroupKey(twins.second))), "[12]");
    EXPECT_EQ(g.NamedGroupKey(twins.first), 1);
    g.Reset();
    // Key 0 means that the name is unknown; real keys start at 1.
    EXPECT_EQ(g.NamedGroupKey(twins.first), 0);
    g.AddToNamedGroup(twins.second, &b, nullptr, true, goOn);
    // After the reset the numbering starts again: the second twin had key 2 before and now, coming
    // first, gets key 1.
    EXPECT_EQ(g.NamedGroupKey(twins.second), 1);
}

} // namespace
