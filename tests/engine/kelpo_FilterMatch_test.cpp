// Many filters matched at once against a list of articles: each filter gives exactly the articles its
// own statement gives with the ids added, whatever kind of condition it has and however the filters
// are split into statements; a filter that cannot run fails alone.
#include "kelpo_FilterMatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <set>

#include "kelpo_Filters.h"
#include "kelpo_Utilities.h"
#include "support/filter_trees.h"
#include "support/test_database.h"

using namespace kelpo;

namespace {

using testsupport::Cond;
using testsupport::Join;

// Builds the root of a filter tree. Children are read in infix order: a condition, then a Join,
// then the next condition. Callers hold just the returned root in a unique_ptr and keep no pointer
// to the children.
TFilter *Top(std::initializer_list<TFilter *> children) {
    auto *top = new TFilter(nullptr, false, true);
    top->Field = "smart";
    for (TFilter *c : children)
        top->Children.Add(c);
    return top;
}

// Feeds: 1 and 2 ordinary, 3 marked for deletion, 4 an OPML placeholder. Articles 1-12; 6 is deleted.
class FilterMatch : public ::testing::Test {
protected:
    // Runs once, before the first test of this fixture, so its tests share one database. They only
    // read from it; a test that changed rows would disturb the expected ids of the others.
    static void SetUpTestSuite() {
        db = new testsupport::TestDatabase();
        db->exec("insert into feeds(feed_id,title,link) values(1,'Alpha News','http://a.example/feed')");
        db->exec("insert into feeds(feed_id,title,link) values(2,'Beta Blog','http://b.example/feed')");
        // The mark is the prefix in the link. The title contains "News" on purpose, so that a feed
        // name filter on "news" would pick up article 7 if marked feeds were not left out.
        db->exec(
            "insert into feeds(feed_id,title,link) values(3,'Gamma News','DELMARKED:http://c.example/f')");
        // Left out by its type_, not its link. Its title matches "news" too, so article 8 shows
        // whether placeholders are dropped.
        db->exec(
            "insert into feeds(feed_id,title,link,type_) values(4,'Opml News','http://d.example/o','OPML')");
        struct Seed {
            int id, feed;
            const char *title, *body;
            int read, flag, rating;
            const char *created;
            int deleted;
        };
        // Several rows are near misses for one another. With "0%" taken as a pattern instead of
        // plain text, "Score 1000" would match as well as "Score 100%". Article 6 has a flag and
        // the top rating, so it would turn up in several results if deleted rows were not left
        // out.
        const Seed seeds[] = {
            {1, 1, "Firebird <b>release</b> notes", "The engine is fast", 0, 1, 5, "2026-12-20 10:00", 0},
            {2, 1, "Score 100%", "percent", 1, 0, 3, "2026-12-20 09:00", 0},
            {3, 1, "Score 1000", "", 0, 0, 2, "2026-12-19 23:00", 0},
            {4, 2, "a_b", "ends with unicode", 0, 1, 0, "2026-12-18 10:00", 0},
            {5, 2, "axb", "Zurich", 1, 0, 4, "2026-12-10 10:00", 0},
            {6, 2, "Deleted one", "", 0, 1, 5, "2026-12-20 10:00", 1},
            {7, 3, "Marked feed article", "", 0, 0, 0, "2026-12-20 08:00", 0},
            {8, 4, "Placeholder article", "", 0, 0, 0, "2026-12-20 08:00", 0},
            {9, 2, "", "Body only title", 0, 0, 0, "2026-12-20 07:00", 0},
            {10, 1, "   ", "", 1, 0, 0, "2026-12-20 07:00", 0},
            {11, 2, "Release party", "release", 0, 0, 1, "2026-12-01 10:00", 0},
            {12, 1, "Old release", "", 1, 1, 0, "2025-01-01 10:00", 0},
        };
        // Every value is bound as text, and the database converts it to the type of its column.
        for (const Seed &s : seeds)
            db->exec("insert into articles(id,feed_id,title,body,readstatus,flag,rating,created,deleted) "
                     "values(?,?,?,?,?,?,?,?,?)",
                     {std::to_string(s.id), std::to_string(s.feed), s.title, s.body, std::to_string(s.read),
                      std::to_string(s.flag), std::to_string(s.rating), s.created,
                      std::to_string(s.deleted)});
        db->exec("insert into keywords(id,value_) values(1,'linux')");
        db->exec("insert into keywords(id,value_) values(2,'Databases')");
        // The first pair is spelled out because the element type of the braced list is deduced
        // from it. Article 1 has both tags, and article 11 has tag 2 but lies in feed 2, so "tag 2
        // and feed 1" must give 1 and 2 without 11.
        for (auto [article, keyword] : {std::pair{1, 1}, {1, 2}, {2, 2}, {4, 1}, {11, 2}})
            db->exec("insert into article_keywords(article_id,keyword_id) values(" + std::to_string(article) +
                     "," + std::to_string(keyword) + ")");
        // Article 1 gets two enclosures of the same type, so a plain join on enclosures would
        // return it twice.
        db->exec("insert into enclosures(article_id,url_,type_,download_status) "
                 "values(1,'http://a.example/1.mp3','audio/mpeg',2)");
        db->exec("insert into enclosures(article_id,url_,type_,download_status) "
                 "values(1,'http://a.example/2.mp3','audio/mpeg',0)");
        db->exec("insert into enclosures(article_id,url_,type_,download_status) "
                 "values(4,'http://b.example/1.mp4','video/mp4',0)");
        db->exec("insert into webpages(article_id,link_id,content) values(2,1,'Full page about Firebird')");
        // Two matching pages for article 3, again to catch an article that is counted once per
        // joined row.
        db->exec("insert into webpages(article_id,link_id,content) values(3,2,'Firebird page one')");
        db->exec("insert into webpages(article_id,link_id,content) values(3,3,'Firebird page two')");
    }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }

    // The existing way: the filter's own statement with " AND articles.id IN (...)", each article once.
    static std::set<int32_t> ByItsOwnStatement(TFilter *filter, const TDynIntArray &ids) {
        // The probe only borrows its children: the id list and the joiner belong to the
        // unique_ptrs below, the filter to the caller. If the probe deleted them too, they would
        // be freed twice.
        TFilter probe(nullptr, false, false); // the filter stays the caller's
        std::unique_ptr<TFilter> in(Cond("articles.id", cFoIn, cFdInteger, {}));
        for (int32_t id : ids)
            in->AddValue(std::to_string(id));
        // A Join without children is a bare operator between its neighbours, so the probe reads
        // "id in the list AND filter". The filter goes in as one child, which keeps an OR inside
        // it from escaping the id restriction.
        std::unique_ptr<TFilter> joiner(Join(cFoAnd));
        probe.Children.Add(in.get());
        probe.Children.Add(joiner.get());
        probe.Children.Add(filter);
        TTranWrapper tr(&db->conn);
        tr.start();
        TQueryWrapper q(&tr);
        TFilterWorkShop::PrepareFilterQuery(&q, &probe, {}, 0, 0, false, cFgNone, 0, 0);
        // A set, because a join can return an article more than once, and the comparison is about
        // which articles match.
        std::set<int32_t> found;
        // If preparing leaves the query without text there is nothing to run, and the result is
        // the empty set.
        if (!q.sql().empty())
            for (q.execute(); !q.eof(); q.next())
                found.insert(q.fieldAsInt("ARTID"));
        q.close();
        tr.commit();
        return found;
    }
    // Matched holds positions in Articles, not article ids, so each one is looked up here. The set
    // hides order and repeats; the test with many filters compares the position lists themselves.
    static std::set<int32_t> IdsOf(const TFilterMatches &m, size_t filter) {
        std::set<int32_t> ids;
        for (size_t i : m.Matched[filter])
            ids.insert(m.Articles[i].Id);
        return ids;
    }

    static testsupport::TestDatabase *db;
};
testsupport::TestDatabase *FilterMatch::db = nullptr;

// One filter with its expected articles. The tree is built by a function, so the table itself owns
// no filters.
struct Case {
    const char *what;
    std::function<TFilter *()> make;
    std::set<int32_t> ids; // among the ids asked about
};

// Each result is checked twice: against ids written by hand and against the filter's own
// statement. The first catches an error that both ways share, the second a difference between
// them.
TEST_F(FilterMatch, EachFilterMatchesWhatItsOwnStatementGivesAllInOneStatement) {
    const Case cases[] = {
        {"one feed",
         [] { return Top({Cond("articles.feed_id", cFoEqual, cFdInteger, {"1"})}); },
         {1, 2, 3, 10, 12}},
        {"feed is one of",
         [] {
             // Article 7 belongs here although its feed is marked for deletion: the condition is
             // on the article's own column and does not bring in the feeds table.
             return Top({Cond("articles.feed_id", cFoIn, cFdInteger, {"2", "3"})});
         },
         {4, 5, 7, 9, 11}},
        {"title contains, any case",
         [] { return Top({Cond("articles.title", cFoContains, cFdText, {"SCORE"})}); },
         {2, 3}},
        {"title ends with a percent sign",
         [] { return Top({Cond("articles.title", cFoEndsWith, cFdText, {"0%"})}); },
         {2}},
        {"body through the search function",
         [] { return Top({Cond("articles.body", cFoContains, cFdBlob, {"ENGINE"})}); },
         {1}},
        {"starred and unread",
         [] {
             return Top({Cond("articles.flag", cFoEqual, cFdInteger, {"1"}), Join(cFoAnd),
                         Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"})});
         },
         {1, 4}},
        {"rating as text",
         [] { return Top({Cond("articles.rating", cFoGreaterEqual, cFdText, {"3"})}); },
         {1, 2, 5}},
        {"newer than a date",
         [] { return Top({Cond("articles.created", cFoGreaterEqual, cFdDateTime, {"2026-12-19"})}); },
         {1, 2, 3, 7, 8, 9, 10}},
        {"a tag that must hold",
         [] {
             return Top({Cond("keywords.id", cFoEqual, cFdInteger, {"2"}), Join(cFoAnd),
                         Cond("articles.feed_id", cFoEqual, cFdInteger, {"1"})});
         },
         {1, 2}},
        {"a tag or a flag",
         [] {
             // Article 12 has no tag at all and matches through its flag alone. Were the tag
             // condition a join that every row had to pass, it would be lost.
             return Top({Cond("keywords.value_", cFoEqual, cFdText, {"linux"}), Join(cFoOr),
                         Cond("articles.flag", cFoEqual, cFdInteger, {"1"})});
         },
         {1, 4, 12}},
        {"feed name: marked and placeholder feeds left out",
         [] { return Top({Cond("feeds.title", cFoContains, cFdText, {"news"})}); },
         {1, 2, 3, 10, 12}},
        {"a flag or a feed name: the feed join holds for the whole filter",
         [] {
             // Articles 7 and 8 have flag 0 and so satisfy the first half, yet they are not
             // expected: naming feeds.title anywhere in the filter drops marked and placeholder
             // feeds, even on the other side of an OR.
             return Top({Cond("articles.flag", cFoEqual, cFdInteger, {"0"}), Join(cFoOr),
                         Cond("feeds.title", cFoEqual, cFdText, {"Beta Blog"})});
         },
         {2, 3, 4, 5, 9, 10, 11}},
        {"an enclosure type, two enclosures once",
         [] { return Top({Cond("enclosures.type_", cFoIn, cFdText, {"audio/mpeg"})}); },
         {1}},
        {"a web page, two pages once",
         [] { return Top({Cond("webpages.body", cFoContains, cFdText, {"Firebird"})}); },
         {2, 3}},
        {"A and (B or C)",
         [] {
             // A Join with children is an operator followed by a group. Article 4 passes by its
             // flag and 5 by its rating of 4. Without the group, "A and B or C" would also let in
             // article 1, which is in feed 1 but has rating 5.
             return Top({Cond("articles.feed_id", cFoEqual, cFdInteger, {"2"}),
                         Join(cFoAnd, {Cond("articles.flag", cFoEqual, cFdInteger, {"1"}), Join(cFoOr),
                                       Cond("articles.rating", cFoGreaterEqual, cFdText, {"4"})})});
         },
         {4, 5}},
        {"no condition at all: every article",
         [] { return Top({Cond("articles.title", cFoNoTest, cFdText, {})}); },
         {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}},
    };
    // A missing id, a deleted one and repeats: neither matches nor counts twice.
    const TDynIntArray ids{12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 99, 3, 1};
    // filters owns the trees and raw lends them to MatchFilters. Both follow the order of cases,
    // so one index serves the case, its filter and its result.
    std::vector<std::unique_ptr<TFilter>> filters;
    std::vector<TFilter *> raw;
    for (const Case &c : cases) {
        filters.emplace_back(c.make());
        raw.push_back(filters.back().get());
    }
    const TFilterMatches m = MatchFilters(&db->conn, raw, ids, true);
    // Read straight after the call, since the figures are those of the latest match. All the cases
    // must have fitted into a single statement.
    EXPECT_EQ(LastFilterMatchStats().Statements, 1);
    // An assertion that stops the test, because the loop below indexes the results by case.
    ASSERT_EQ(m.Matched.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_FALSE(m.Failed[i]);
        EXPECT_EQ(IdsOf(m, i), cases[i].ids);
        EXPECT_EQ(IdsOf(m, i), ByItsOwnStatement(raw[i], ids));
    }

    // The articles: each once, by id, not the deleted one, with what the rows hold.
    std::vector<int32_t> got;
    for (const TFilterMatchArticle &a : m.Articles)
        got.push_back(a.Id);
    // Of the 15 ids asked for, 99 does not exist, 6 is deleted, and 3 and 1 come twice, which
    // leaves 11. The request began with 12, so the rising order comes from the match and not from
    // the caller.
    EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(m.Articles[0].Title, "Firebird release notes"); // tags go, as in a filter fetch
    // Positions, not ids: with article 6 gone, position 7 is article 9 and position 8 is article
    // 10, whose title is only spaces and whose body is empty.
    EXPECT_EQ(m.Articles[7].Title, "Body only title...");     // an empty title takes the body's start
    EXPECT_EQ(m.Articles[8].Title, FormatMsg(msg65149));      // nothing left
    EXPECT_EQ(m.Articles[3].FeedId, 2);
    EXPECT_TRUE(m.Articles[0].Unread);
    EXPECT_FALSE(m.Articles[1].Unread);
    EXPECT_DOUBLE_EQ(m.Articles[0].Created, ParseSimpleDateTime("2026-12-20 10:00"));
}

// A filter that cannot compile, one whose value cannot be bound, one the database refuses and a null
// one fail alone; the others sharing their statement still get their articles.
TEST_F(FilterMatch, AFilterThatCannotRunFailsAloneAndTheOthersGoOn) {
    std::vector<std::unique_ptr<TFilter>> filters;
    filters.emplace_back(Top({Cond("articles.flag", cFoEqual, cFdInteger, {"1"})}));
    // The positions matter from here on: the filters at 1, 2, 4, 5 and 7 are the ones expected to
    // fail, and the checks below name them by number.
    filters.emplace_back(Top({Cond("articles.nosuchcolumn", cFoEqual, cFdInteger, {"1"})}));
    filters.emplace_back(Top({Cond("articles.feed_id", cFoEqual, cFdInteger, {"not a number"})}));
    filters.emplace_back(Top({Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"})}));
    filters.emplace_back(Top({Cond("articles.created", cFoEqual, cFdDateTime, {"not a date"})}));
    filters.emplace_back(nullptr);
    filters.emplace_back(Top({Cond("articles.title", cFoContains, cFdText, {"release"})}));
    // Refused by the database only as it runs: the text does not convert to the number column.
    filters.emplace_back(Top({Cond("articles.rating", cFoEqual, cFdText, {"high"})}));
    std::vector<TFilter *> raw;
    for (auto &f : filters)
        raw.push_back(f.get());
    const TDynIntArray ids{1, 2, 3, 4, 5, 9, 11, 12};
    const TFilterMatches m = MatchFilters(&db->conn, raw, ids, false);
    EXPECT_EQ(m.Failed, (std::vector<bool>{false, true, true, false, true, true, false, true}));
    // Filters 0, 3 and 6 stand before, between and after failing ones, so a result shifted by a
    // dropped filter would show up here.
    EXPECT_EQ(IdsOf(m, 0), (std::set<int32_t>{1, 4, 12}));
    EXPECT_EQ(IdsOf(m, 3), (std::set<int32_t>{1, 3, 4, 9, 11}));
    EXPECT_EQ(IdsOf(m, 6), (std::set<int32_t>{1, 11, 12}));
    for (size_t i : {1u, 2u, 4u, 5u, 7u})
        EXPECT_TRUE(m.Matched[i].empty()) << i;
    // All eight ids asked for are live articles, and they are returned whether or not a filter
    // matched them.
    EXPECT_EQ(m.Articles.size(), 8u);

    // Nothing but failing filters: the articles are still read.
    const TFilterMatches none = MatchFilters(&db->conn, {raw[1], raw[2]}, ids, false);
    EXPECT_EQ(none.Failed, (std::vector<bool>{true, true}));
    EXPECT_EQ(none.Articles.size(), 8u);
    // With no ids there are no articles to return, even though the list still contains failing
    // filters and a null one.
    EXPECT_TRUE(MatchFilters(&db->conn, raw, {}, false).Articles.empty());
}

// The same filter asked for twice (two callers sharing one statement) is matched once, and each copy gets
// its results; filters whose text is alike but whose operator, value or type differ stay apart.
TEST_F(FilterMatch, AFilterAskedForTwiceGetsItsOwnResultsAndLookAlikesStayApart) {
    // No expected ids here: a twin that can run is compared with its own statement.
    struct Twin {
        const char *what;
        std::function<TFilter *()> make;
    };
    // Order matters: the two that must fail have to stay last, because the loop below recognises
    // them by position, and the checks at the end use positions 0 to 3. New entries that can run
    // belong before "cannot compile" and after the title filters.
    const Twin twins[] = {
        {"starred", [] { return Top({Cond("articles.flag", cFoEqual, cFdInteger, {"1"})}); }},
        {"not starred", [] { return Top({Cond("articles.flag", cFoEqual, cFdInteger, {"0"})}); }},
        {"title contains", [] { return Top({Cond("articles.title", cFoContains, cFdText, {"core"})}); }},
        {"title begins with", [] { return Top({Cond("articles.title", cFoBeginsWith, cFdText, {"core"})}); }},
        {"title ends with", [] { return Top({Cond("articles.title", cFoEndsWith, cFdText, {"core"})}); }},
        {"rating as text", [] { return Top({Cond("articles.rating", cFoGreaterEqual, cFdText, {"3"})}); }},
        {"rating as number",
         [] { return Top({Cond("articles.rating", cFoGreaterEqual, cFdInteger, {"3"})}); }},
        {"a tag (its own names in the statement)",
         [] { return Top({Cond("keywords.value_", cFoEqual, cFdText, {"linux"})}); }},
        {"feed name", [] { return Top({Cond("feeds.title", cFoContains, cFdText, {"news"})}); }},
        {"cannot compile", [] { return Top({Cond("articles.nosuchcolumn", cFoEqual, cFdInteger, {"1"})}); }},
        {"refused as it runs", [] { return Top({Cond("articles.rating", cFoEqual, cFdText, {"high"})}); }},
    };
    const TDynIntArray ids{1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12};
    std::vector<std::unique_ptr<TFilter>> filters;
    std::vector<TFilter *> raw;
    // Each round builds new trees, so the second copies equal the first in content but not in
    // address.
    for (int copy = 0; copy < 2; ++copy)
        for (const Twin &t : twins) {
            filters.emplace_back(t.make());
            raw.push_back(filters.back().get());
        }
    // Here the address is the same too. Only the borrowed pointer is added; filters still owns the
    // tree once.
    raw.push_back(raw.front()); // the very same filter once more
    const TFilterMatches m = MatchFilters(&db->conn, raw, ids, false);
    ASSERT_EQ(m.Matched.size(), raw.size());
    const size_t n = std::size(twins);
    for (size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(std::string(twins[i % n].what) + (i >= n ? ", asked again" : ""));
        // There are 11 twins, so raw has 23 entries: 0-10, the copies 11-21, and 22, which wraps
        // round to "starred". The failing ones are those with i % 11 of 9 or 10, that is 9, 10, 20
        // and 21.
        const bool fails = i % n >= n - 2;
        EXPECT_EQ(m.Failed[i], fails);
        if (!fails)
            EXPECT_EQ(IdsOf(m, i), ByItsOwnStatement(raw[i], ids));
        else
            EXPECT_TRUE(m.Matched[i].empty());
    }
    // Alike but apart: each of them is its own.
    EXPECT_NE(IdsOf(m, 0), IdsOf(m, 1));
    // "core" sits inside "Score 100%" and "Score 1000" but begins no title, so one result is {2,
    // 3} and the other is empty.
    EXPECT_NE(IdsOf(m, 2), IdsOf(m, 3));
}

// More ids than one IN list takes, and filters enough to pass the limits of one statement: keyword
// sub-selects that fill the table references, long lists that fill the parameters.
class ManyFilterMatch : public ::testing::Test {
protected:
    // An ordinary member, unlike the shared database above: each test of this fixture gets a fresh
    // one.
    testsupport::TestDatabase db;
    static constexpr int kArticles = 1500;

    void SetUp() override {
        db.exec("insert into feeds(feed_id,title,link) values(1,'One','http://a.example/1')");
        db.exec("insert into keywords(id,value_) values(1,'even')");
        // One block that loops inside the database, instead of a round trip for each row. The
        // columns follow from the id: article 10 gets the title "word3 item", readstatus 0, flag 1
        // and, being even, the tag. The predicates in the test repeat these remainders, so both
        // must change together.
        db.exec("execute block as declare i integer = 1; begin while (i <= " + std::to_string(kArticles) +
                ") do begin insert into articles(id,feed_id,title,readstatus,flag) values(:i, 1, 'word' || "
                "mod(:i, 7) || ' item', mod(:i, 2), mod(:i, 3)); if (mod(:i, 2) = 0) then insert into "
                "article_keywords(article_id,keyword_id) values(:i, 1); i = i + 1; end end");
    }
};

TEST_F(ManyFilterMatch, ThousandsOfIdsAndManyFiltersSplitIntoStatementsTheDatabaseTakes) {
    std::vector<std::unique_ptr<TFilter>> filters;
    // One predicate per filter, in the same order, telling from the id alone whether the article
    // should match.
    std::vector<std::function<bool(int)>> expected;
    // Only seven different texts among twenty filters: 3, 10 and 17 all look for "word3". Repeats
    // must still each get a full result.
    for (int i = 0; i < 20; ++i) {
        filters.emplace_back(
            Top({Cond("articles.title", cFoContains, cFdText, {"word" + std::to_string(i % 7)})}));
        expected.push_back([i](int id) { return id % 7 == i % 7; });
    }
    // For i = 4 the flag is 1, so the matches are the even ids with remainder 1 by 3: 4, 10, 16
    // and so on.
    for (int i = 0; i < 120; ++i) {
        filters.emplace_back(Top({Cond("keywords.value_", cFoEqual, cFdText, {"even"}), Join(cFoAnd),
                                  Cond("articles.flag", cFoEqual, cFdInteger, {std::to_string(i % 3)})}));
        expected.push_back([i](int id) { return id % 2 == 0 && id % 3 == i % 3; });
    }
    // Each list has 300 values. For i = 3 it runs 4000, 1, 4002, 1 and so on; readstatus is only
    // ever 0 or 1, so just the odd places can match, and the filter gives the odd ids.
    for (int i = 0; i < 8; ++i) {
        TFilter *in = Cond("articles.readstatus", cFoIn, cFdInteger, {});
        // Values no article has, other ones in each list: the lists are not alike, none shares a column.
        for (int k = 0; k < 300; ++k)
            in->AddValue(std::to_string(k % 2 == 0 ? 1000 * (i + 1) + k : i % 2));
        filters.emplace_back(Top({in}));
        expected.push_back([i](int id) { return id % 2 == i % 2; });
    }
    std::vector<TFilter *> raw;
    for (auto &f : filters)
        raw.push_back(f.get());
    // Ids are handed over in falling order, so nothing here relies on a sorted request.
    TDynIntArray ids;
    for (int id = kArticles; id >= 1; --id)
        ids.push_back(id);
    const TFilterMatches m = MatchFilters(&db.conn, raw, ids, true);
    // Copied at once, so that the checks at the end describe this very call.
    const TFilterMatchStats stats = LastFilterMatchStats();
    ASSERT_EQ(m.Articles.size(), static_cast<size_t>(kArticles));
    for (size_t f = 0; f < raw.size(); ++f) {
        ASSERT_FALSE(m.Failed[f]) << f;
        // Compared as a list, which is stricter than IdsOf: positions must rise and none may
        // repeat, even where an article's id fell into a later block.
        std::vector<size_t> want;
        for (size_t a = 0; a < m.Articles.size(); ++a)
            if (expected[f](m.Articles[a].Id))
                want.push_back(a);
        ASSERT_EQ(m.Matched[f], want) << f;
    }
    // Several statements, none refused on the way, each run once per block of ids.
    EXPECT_GE(stats.Statements, 3);
    EXPECT_EQ(stats.Refused, 0);
    // Division rounded up, so that a last, partly filled block counts. If a block held 400 ids,
    // 1500 articles would need (1500 + 399) / 400 = 4.
    const int blocks = (kArticles + static_cast<int>(kFilterMatchIdsPerBlock) - 1) /
                       static_cast<int>(kFilterMatchIdsPerBlock);
    // Exact equality: a block skipped or run a second time for some statement would change the
    // count even if the matches came out right.
    EXPECT_EQ(stats.Executions, stats.Statements * blocks);
}

} // namespace
