// Smart-feed filters: the SQL each operator and data type compiles to, refused fields and shapes,
// the statements around them, the articles and counts they give on a seeded database, and the
// storage of filter trees.
#include "kelpo_Filters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "kelpo_tables.h"
#include "support/filter_trees.h"
#include "support/test_support.h"

using namespace kelpo;

namespace {

const char *const kBadFilter = "Filter inpropertly defined";

// ---------------------------------------------------------------------------------------------
// Building trees

using testsupport::Cond;
using testsupport::Join;

TFilter *NoTest() {
    return Cond("articles.title", cFoNoTest, cFdText, {});
}

std::unique_ptr<TFilter> Top(std::initializer_list<TFilter *> children, const std::string &name = "smart") {
    auto top = std::make_unique<TFilter>(nullptr, false, true);
    top->Field = name;
    for (TFilter *c : children)
        top->Children.Add(c);
    return top;
}

std::string Compile(TFilter *node, bool keywordMode = false, int *keywords = nullptr) {
    bool f = false, w = false, e = false;
    int k = 0;
    int16_t p = 0;
    std::string text;
    TFilterWorkShop::CompileFilter(node, f, w, e, k, keywordMode, p, false, nullptr, false, text);
    if (keywords)
        *keywords = k;
    return text;
}

std::string Query(TFilter *filter, bool countOnly, const TFilterOrder &order = {}, bool feedColumns = false,
                  uint8_t mode = cFgNone, uint16_t mask = 0, TDateTime since = 0,
                  const TFilterExtraCondition &extra = {}) {
    std::string text;
    TFilterWorkShop::BuildFilterQuery(filter, order, extra, countOnly, feedColumns,
                                      countOnly ? 2147483647 : 0, 0, mode, mask, since, text);
    return text;
}

// The message of what fn raises ("" when nothing).
std::string RaisedBy(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// The operator table

struct OperatorCase {
    int count;
    uint8_t op;
    uint8_t dt;
    bool textColumn;
    const char *sql;
};

TEST(OperatorSql, GivesTheTextOfEveryOperatorOnEveryDataType) {
    const OperatorCase cases[] = {
        {1, 3, 1, true, " collate UTF8  =? "},
        {1, 3, 2, true, " =? "},
        {1, 3, 3, true, " =? "},
        {1, 3, 1, false, " =? "},
        {1, 4, 1, true, " collate UTF8  !=? "},
        {1, 4, 2, true, " !=? "},
        {1, 4, 3, true, " !=? "},
        {1, 5, 1, true, " collate UTF8  >?"},
        {1, 5, 2, true, " >?"},
        {1, 5, 3, true, " >?"},
        {1, 6, 1, true, " collate UTF8  >=? "},
        {1, 6, 2, true, " >=? "},
        {1, 6, 3, true, " >=? "},
        {1, 7, 1, true, " collate UTF8  <?"},
        {1, 7, 2, true, " <?"},
        {1, 7, 3, true, " <?"},
        {1, 8, 1, true, " collate UTF8  <=? "},
        {1, 8, 2, true, " <=? "},
        {1, 8, 3, true, " <=? "},
        {1, 9, 1, true, " collate UTF8  CONTAINING ?"},
        {1, 9, 1, false, " CONTAINING ?"},
        {1, 9, 4, true, ">=1"},
        {1, 9, 2, true, ""},
        {1, 9, 3, true, ""},
        {1, 10, 1, true, " collate UTF8  NOT CONTAINING ? "},
        {1, 10, 4, true, "<1"},
        {1, 10, 2, true, ""},
        {1, 10, 3, true, ""},
        {1, 11, 1, true, " collate UTF8  STARTING ?"},
        {1, 11, 4, true, "=1"},
        {1, 11, 2, true, ""},
        {1, 11, 3, true, ""},
        {1, 12, 1, true, " collate UTF8  LIKE ? ESCAPE '\\'"},
        {1, 12, 1, false, " LIKE ? ESCAPE '\\'"},
        {1, 12, 2, true, " LIKE ?"},
        {1, 12, 3, true, " LIKE ?"},
        {1, 12, 4, true, ">0"},
        {3, 13, 1, true, " IN (?,?,?)"},
        {1, 13, 2, true, " IN (?)"},
        {2, 13, 3, true, " IN (?,?)"},
        {2, 14, 1, true, " NOT IN (?,?)"},
        {3, 14, 2, true, " NOT IN (?,?,?)"},
        {1, 14, 3, true, " NOT IN (?)"},
        // Nothing to write: no values, no operator, or no test.
        {0, 3, 1, true, ""},
        {0, 13, 2, true, ""},
        {1, 0, 1, true, ""},
        {1, 1, 1, true, ""},
        {1, 2, 1, true, ""},
        {5, 15, 1, true, ""},
        {1, 15, 4, true, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TFilterWorkShop::OperatorSql(c.count, c.op, c.dt, c.textColumn), c.sql)
            << "count " << c.count << " op " << int(c.op) << " dt " << int(c.dt);
}

TEST(OperatorSql, RefusesMoreValuesThanTheOperatorTakesAndListsOnBlobs) {
    struct Case {
        int count;
        uint8_t op;
        uint8_t dt;
        const char *message;
    } cases[] = {
        {2, 3, 1, "Filter has invalid item count for this operator"},
        {2, 9, 4, "Filter has invalid item count for this operator"},
        {3, 12, 1, "Filter has invalid item count for this operator"},
        {1, 13, 4, "Invalid SQL operator for blob"},
        {2, 14, 4, "Invalid SQL operator for blob"},
        // The blob search takes the value as its own parameter: a comparison after it would
        // need a second value that is never bound.
        {1, 3, 4, "Invalid SQL operator for blob"},
        {1, 8, 4, "Invalid SQL operator for blob"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RaisedBy([&] { TFilterWorkShop::OperatorSql(c.count, c.op, c.dt); }), c.message)
            << "count " << c.count << " op " << int(c.op) << " dt " << int(c.dt);
}

TEST(JoinerSql, GivesOrAndAndOnly) {
    EXPECT_EQ(TFilterWorkShop::JoinerSql(1), " OR ");
    EXPECT_EQ(TFilterWorkShop::JoinerSql(2), " AND ");
    for (uint8_t op : {0, 3, 15})
        EXPECT_EQ(RaisedBy([&] { TFilterWorkShop::JoinerSql(op); }), kBadFilter);
}

// ---------------------------------------------------------------------------------------------
// Conditions

struct ConditionCase {
    const char *field;
    uint8_t op;
    uint8_t dt;
    std::initializer_list<std::string> values;
    const char *sql;
};

TEST(CompileFilter, WritesEachConditionAsItsColumnAndOperator) {
    const ConditionCase cases[] = {
        // The two compiled examples, byte for byte.
        {"keywords.id",
         13,
         2,
         {"1", "2"},
         "exists(select k1.id from keywords k1 ,article_keywords l1  where (l1.article_id=articles.id) and "
         "(l1.keyword_id=k1.id) and k1.id IN (?,?))"},
        {"articles.title", 9, 1, {"x"}, "articles.title collate UTF8  CONTAINING ?"},
        {"articles.readstatus", 3, 2, {"0"}, "articles.readstatus =? "},
        {"articles.title", 3, 1, {"x"}, "articles.title collate UTF8  =? "},
        {"articles.title", 10, 1, {"x"}, "articles.title collate UTF8  NOT CONTAINING ? "},
        {"articles.creator", 11, 1, {"x"}, "articles.creator collate UTF8  STARTING ?"},
        {"articles.title",
         12,
         1,
         {"x"},
         "upper(articles.title collate UTF8 ) collate UTF8  LIKE ? ESCAPE '\\'"},
        {"articles.flag", 4, 2, {"1"}, "articles.flag !=? "},
        {"articles.flag", 5, 2, {"1"}, "articles.flag >?"},
        {"articles.flag", 7, 2, {"1"}, "articles.flag <?"},
        {"articles.flag", 8, 2, {"1"}, "articles.flag <=? "},
        {"articles.feed_id", 14, 2, {"1", "2", "3"}, "articles.feed_id NOT IN (?,?,?)"},
        {"articles.created", 6, 3, {"-60"}, "articles.created >=? "},
        {"articles.created", 7, 3, {"2024-01-01"}, "articles.created <?"},
        {"articles.created", 12, 3, {"2024-01-01"}, "articles.created LIKE ?"},
        {"enclosures.type_", 13, 1, {"a", "b"}, "enclosures.type_ IN (?,?)"},
        {"feeds.title", 11, 1, {"x"}, "feeds.title collate UTF8  STARTING ?"},
        {"articles.body", 9, 1, {"x"}, "articles.body collate UTF8  CONTAINING ?"},
        {"articles.body", 9, 4, {"x"}, "F_UTF8BLOBSEARCH(?,articles.body)>=1"},
        {"articles.body", 10, 4, {"x"}, "F_UTF8BLOBSEARCH(?,articles.body)<1"},
        {"articles.body", 11, 4, {"x"}, "F_UTF8BLOBSEARCH(?,articles.body)=1"},
        {"articles.body", 12, 4, {"x"}, "F_UTF8BLOBENDSWITH(?,articles.body)>0"},
        {"articles.title", 9, 4, {"x"}, "F_UTF8BLOBSEARCH(?,articles.title)>=1"},
        {"keywords.value_",
         9,
         1,
         {"x"},
         "exists(select k1.id from keywords k1 ,article_keywords l1  where (l1.article_id=articles.id) and "
         "(l1.keyword_id=k1.id) and k1.value_ collate UTF8  CONTAINING ?)"},
        // Fields are written in canonical form whatever their case; the keyword alias with them.
        {"Articles.Title", 3, 1, {"x"}, "articles.title collate UTF8  =? "},
        {" ARTICLES.FEED_ID ", 3, 2, {"1"}, "articles.feed_id =? "},
        {"KEYWORDS.ID",
         3,
         2,
         {"4"},
         "exists(select k1.id from keywords k1 ,article_keywords l1  where (l1.article_id=articles.id) and "
         "(l1.keyword_id=k1.id) and k1.id =? )"},
        // The editor names the stored page "webpages.body"; the column is webpages.content, a
        // binary blob, so no collation.
        {"webpages.body", 9, 1, {"x"}, "webpages.content CONTAINING ?"},
        {"webpages.body", 9, 4, {"x"}, "F_UTF8BLOBSEARCH(?,webpages.content)>=1"},
        // Ratings are stored as text values by the editor; "articles.rating collate UTF8" is
        // rejected by the database, so number columns take no collation.
        {"articles.rating", 6, 1, {"3"}, "articles.rating >=? "},
        {"articles.rating", 8, 1, {"3"}, "articles.rating <=? "},
        {"articles.rating", 12, 1, {"5"}, "upper(articles.rating) LIKE ? ESCAPE '\\'"},
    };
    for (const auto &c : cases) {
        std::unique_ptr<TFilter> node(Cond(c.field, c.op, c.dt, c.values));
        EXPECT_EQ(Compile(node.get()), c.sql) << c.field << " op " << int(c.op) << " dt " << int(c.dt);
    }
}

TEST(CompileFilter, RefusesFieldsThatAreNotKnownColumns) {
    const char *hostile[] = {
        "articles.title) or (1=1",
        "articles.title;delete from articles",
        "(select first 1 password_ from feeds)",
        "articles.title --",
        "articles.title collate UTF8",
        "articles.title,articles.body",
        "articles . title",
        "articles",
        "title",
        ".title",
        "articles.",
        "articles.nosuchcolumn",
        "feeds.password_",
        "feeds.username_",
        "article_keywords.keyword_id",
        "sqlfilters.field",
        "rdb$database.rdb$relation_id",
        "k1.id",
    };
    for (const char *field : hostile) {
        std::unique_ptr<TFilter> node(Cond(field, 3, 1, {"x"}));
        EXPECT_EQ(RaisedBy([&] { Compile(node.get()); }), kBadFilter) << field;
        auto top = Top({Cond(field, 3, 1, {"x"})});
        EXPECT_EQ(RaisedBy([&] { Query(top.get(), true); }), kBadFilter) << field;
    }
}

TEST(CompileFilter, RefusesConditionsThatCouldNotRun) {
    const ConditionCase cases[] = {
        // Text operators on numbers and dates: the operator table has nothing for them.
        {"articles.title", 9, 2, {"1"}, kBadFilter},
        {"articles.title", 11, 3, {"-60"}, kBadFilter},
        {"articles.rating", 9, 1, {"3"}, kBadFilter},
        {"articles.flag", 10, 2, {"1"}, kBadFilter},
        {"articles.created", 11, 1, {"2024"}, kBadFilter},
        // Values that cannot convert to the column.
        {"articles.created", 3, 2, {"5"}, kBadFilter},
        {"articles.rating", 3, 3, {"-60"}, kBadFilter},
        {"articles.title", 6, 3, {"-60"}, kBadFilter},
        {"articles.rating", 9, 4, {"3"}, kBadFilter},
        // Codes out of range.
        {"articles.title", 3, 0, {"x"}, kBadFilter},
        {"articles.title", 3, 5, {"x"}, kBadFilter},
        {"articles.title", 16, 1, {"x"}, kBadFilter},
        {"articles.title", 255, 1, {"x"}, kBadFilter},
        // A condition without a field or without a value.
        {"", 3, 1, {"x"}, kBadFilter},
        {"articles.title", 3, 1, {}, kBadFilter},
        {"articles.title", 3, 1, {"x", "y"}, "Filter has invalid item count for this operator"},
        {"articles.body", 13, 4, {"x"}, "Invalid SQL operator for blob"},
    };
    for (const auto &c : cases) {
        std::unique_ptr<TFilter> node(Cond(c.field, c.op, c.dt, c.values));
        EXPECT_EQ(RaisedBy([&] { Compile(node.get()); }), c.sql)
            << c.field << " op " << int(c.op) << " dt " << int(c.dt);
    }
    std::unique_ptr<TFilter> withChildren(Cond("articles.title", 3, 1, {"x"}));
    withChildren->Children.Add(Cond("articles.flag", 3, 2, {"1"}));
    EXPECT_EQ(RaisedBy([&] { Compile(withChildren.get()); }), kBadFilter);
}

TEST(CompileFilter, RaisesJoinFlagsAndCountsKeywordConditions) {
    auto top = Top({Cond("feeds.title", 9, 1, {"a"}), Join(2), Cond("enclosures.type_", 3, 1, {"b"}), Join(2),
                    Cond("keywords.id", 3, 2, {"1"}), Join(1), Cond("keywords.value_", 9, 1, {"x"})});
    bool f = false, w = false, e = false;
    int k = 0;
    int16_t p = 0;
    std::string text;
    TFilterWorkShop::CompileFilter(top.get(), f, w, e, k, false, p, false, nullptr, false, text);
    EXPECT_TRUE(f);
    EXPECT_FALSE(w);
    EXPECT_TRUE(e);
    EXPECT_EQ(k, 2);
    EXPECT_NE(text.find("exists(select k1.id from keywords k1 ,article_keywords l1  where "
                        "(l1.article_id=articles.id) and (l1.keyword_id=k1.id) and k1.id =? )"),
              std::string::npos);
    EXPECT_NE(text.find("exists(select k2.id from keywords k2 ,article_keywords l2  where "
                        "(l2.article_id=articles.id) and (l2.keyword_id=k2.id) and k2.value_ collate UTF8  "
                        "CONTAINING ?)"),
              std::string::npos);
}

TEST(CompileFilter, InKeywordModeUsesTheJoinedKeywordRow) {
    std::unique_ptr<TFilter> node(Cond("keywords.id", 13, 2, {"1", "2"}));
    EXPECT_EQ(Compile(node.get(), true), "exists(select k1.id from keywords k1  where "
                                         "(k1.id=article_keywords.keyword_id) and k1.id IN (?,?))");
}

// ---------------------------------------------------------------------------------------------
// Shapes of trees

TEST(CompileFilter, JoinsSiblingsAndGroupsAndAlwaysWritesValidSql) {
    auto A = [] { return Cond("articles.feed_id", 3, 2, {"1"}); };
    auto B = [] { return Cond("articles.flag", 3, 2, {"1"}); };
    auto C = [] { return Cond("articles.rating", 6, 1, {"4"}); };
    const std::string a = "articles.feed_id =? ", b = "articles.flag =? ", c = "articles.rating >=? ";
    struct Case {
        const char *what;
        std::unique_ptr<TFilter> tree;
        std::string sql;
    };
    Case cases[] = {
        {"one condition", Top({A()}), "(" + a + ")"},
        {"A and (B or C)", Top({A(), Join(2, {B(), Join(1), C()})}),
         "(" + a + " AND (" + b + " OR " + c + "))"},
        {"a group first drops its word", Top({Join(1, {B(), Join(2), C()}), Join(2), A()}),
         "((" + b + " AND " + c + ") AND " + a + ")"},
        {"a leading joiner", Top({Join(2), A()}), "(" + a + ")"},
        {"a container inside", Top({Top({A(), Join(1), B()}).release(), Join(2), C()}),
         "((" + a + " OR " + b + ") AND " + c + ")"},
        // Before: "(A AND )", which the database rejects.
        {"a trailing joiner", Top({A(), Join(2)}), "(" + a + ")"},
        {"an empty last group", Top({A(), Join(1, {NoTest()})}), "(" + a + ")"},
        {"a group of only a joiner", Top({A(), Join(1), B(), Join(2, {Join(1)})}),
         "(" + a + " OR " + b + ")"},
        {"an empty group in the middle", Top({A(), Join(2, {NoTest()}), Join(1), B()}),
         "(" + a + " OR " + b + ")"},
        // Before: operator 15 left its bare column in the text.
        {"no test in the middle", Top({A(), Join(2), NoTest(), Join(1), B()}), "(" + a + " OR " + b + ")"},
        {"no test first", Top({NoTest(), Join(2), A()}), "(" + a + ")"},
        {"only no test", Top({NoTest()}), ""},
        {"no children", Top({}), ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(Compile(c.tree.get()), c.sql) << c.what;

    auto adjacent = Top({A(), B()});
    EXPECT_EQ(RaisedBy([&] { Compile(adjacent.get()); }), kBadFilter);
    auto twoJoiners = Top({A(), Join(2), Join(1), B()});
    EXPECT_EQ(RaisedBy([&] { Compile(twoJoiners.get()); }), kBadFilter);
}

TEST(CompileFilter, AJoinerNodeOnItsOwnGivesItsWordUnlessToldNot) {
    std::unique_ptr<TFilter> joiner(Join(2));
    EXPECT_EQ(Compile(joiner.get()), " AND ");
    std::unique_ptr<TFilter> group(Join(1, {Cond("articles.flag", 3, 2, {"1"})}));
    EXPECT_EQ(Compile(group.get()), " OR (articles.flag =? )");
    bool f = false, w = false, e = false;
    int k = 0;
    int16_t p = 0;
    std::string text;
    TFilterWorkShop::CompileFilter(group.get(), f, w, e, k, false, p, false, nullptr, true, text);
    EXPECT_EQ(text, "(articles.flag =? )");
    std::unique_ptr<TFilter> emptyGroup(Join(1, {NoTest()}));
    EXPECT_EQ(Compile(emptyGroup.get()), "");
}

// ---------------------------------------------------------------------------------------------
// Statements

TEST(BuildFilterQuery, CountsUnreadArticlesOfOneFeed) {
    auto top = Top({Cond("articles.feed_id", 3, 2, {"7"})});
    EXPECT_EQ(Query(top.get(), true, {}, false, cFgNone, 0, -1, UnreadOnlyCondition()),
              "SELECT  FIRST(2147483647) SKIP(0) \n"
              "count(articles.id) as cnt\n"
              "FROM articles \n"
              "WHERE\n"
              "(\n"
              "(articles.feed_id =? )\n"
              ")\n"
              " AND articles.readstatus+0=0\n"
              "AND articles.deleted=0\n");
}

TEST(BuildFilterQuery, FetchesTheMaskedColumnsWithFeedColumnsAndADateLimit) {
    auto top = Top({Cond("articles.flag", 3, 2, {"1"})});
    EXPECT_EQ(Query(top.get(), false, {}, true, cFgNone, 0x8 | 0x2 | 0x1000, 45000.5),
              "SELECT \n"
              "articles.feed_Id as feedId,articles.id as artID,\n"
              "articles.created as artCreated,\n"
              "case when articles.title='' then\n"
              "     cast(substring(articles.body from 1 for 512) as varchar(512) character set utf8)||'...'\n"
              "else\n"
              "     articles.title\n"
              "end as artTitle,\n"
              "articles.keywordCache as artkwCache,\n"
              " (select count(*)\n"
              "  from enclosures \n"
              "  where enclosures.article_id=articles.id) as encnt\n"
              ",feeds.feed_Id,feeds.title,feeds.link,feeds.homepage,feeds.favIcon,\n"
              "feeds.image,feeds.feedmodified,feeds.eTag,feeds.feedMD5,feeds.page_lastmodified,\n"
              "feeds.httpGetTime,feeds.update_interval,feeds.username_,feeds.password_,feeds.archivesize,\n"
              "feeds.feedrating,feeds.keywordSeparator,feeds.lastHTTPCode,feeds.rtlEnabled\n"
              "FROM articles \n"
              "inner join feeds  on \n"
              "(feeds.feed_id=articles.feed_id+0) and (feeds.link not like 'DELMARKED:%') and "
              "(coalesce(feeds.type_,''))!='OPML'\n"
              "WHERE\n"
              "(articles.created>=?) and \n"
              "(\n"
              "(articles.flag =? )\n"
              ")\n"
              "AND articles.deleted=0\n"
              "order by articles.created desc\n");
}

TEST(BuildFilterQuery, AMaskOfZeroTakesEveryColumn) {
    auto top = Top({Cond("articles.flag", 3, 2, {"1"})});
    const std::string text = Query(top.get(), false);
    for (const char *column :
         {"articles.guid as artGuid,", "articles.created as artCreated,", "articles.modified as artModified,",
          "end as artTitle,", "articles.summary as artSummary,", "articles.creator as artCreator,",
          "articles.link as artLink,", "articles.readstatus as artRState,", "articles.flag as artFlag,",
          "articles.rating as artRating,", "articles.articleMD5,", "articles.body as artBody,",
          "articles.keywordCache as artkwCache,"})
        EXPECT_NE(text.find(std::string("\n") + column + "\n"), std::string::npos) << column;
    EXPECT_EQ(text.find("feeds."), std::string::npos);
}

TEST(BuildFilterQuery, GroupsByKeywordThroughItsOwnJoins) {
    auto top = Top({Cond("keywords.id", 13, 2, {"1", "2"})});
    TFilterOrder order = ParseFilterOrder("keywords.value_  collate UTF8 ,articles.created desc");
    EXPECT_EQ(Query(top.get(), false, order, false, cFgKeyword, 0x2),
              "SELECT \n"
              "keywords.value_ as keyword,\n"
              "articles.feed_Id as feedId,articles.id as artID,\n"
              "articles.created as artCreated,\n"
              " (select count(*)\n"
              "  from enclosures \n"
              "  where enclosures.article_id=articles.id) as encnt\n"
              "FROM articles \n"
              "left join article_keywords  on\n"
              "(article_keywords.article_id=articles.id)\n"
              "left join keywords  on\n"
              "(keywords.id=article_keywords.keyword_id)\n"
              "WHERE\n"
              "(\n"
              "(exists(select k1.id from keywords k1  where (k1.id=article_keywords.keyword_id) and k1.id IN "
              "(?,?)))\n"
              ")\n"
              "AND articles.deleted=0\n"
              "order by keywords.value_ collate UTF8,articles.created desc\n");
}

// A filter no index can serve (text searches, inequalities) would read every article for a count:
// the read status's index then narrows it to the unread ones. Any condition an index serves keeps
// the optimizer off that broad index.
TEST(BuildFilterQuery, CountsTextSearchesThroughTheReadStatusIndex) {
    struct Case {
        std::unique_ptr<TFilter> filter;
        bool indexed;
    } cases[] = {
        {Top({Cond("articles.title", cFoContains, cFdText, {"kernel"})}), true},
        {Top({Cond("articles.body", cFoContains, cFdBlob, {"kernel"}), Join(cFoOr, {}),
              Cond("articles.title", cFoEndsWith, cFdText, {"news"})}),
         true},
        {Top({Cond("articles.feed_id", cFoNotEqual, cFdInteger, {"7"})}), true},
        {Top({Cond("articles.title", cFoContains, cFdText, {"kernel"}), Join(cFoAnd, {}),
              Cond("articles.feed_id", cFoEqual, cFdInteger, {"7"})}),
         false},
        {Top({Cond("articles.title", cFoBeginsWith, cFdText, {"kernel"})}), false},
    };
    for (const Case &c : cases) {
        const std::string sql = Query(c.filter.get(), true, {}, false, cFgNone, 0, -1, UnreadOnlyCondition());
        EXPECT_NE(sql.find(c.indexed ? " AND articles.readstatus=0\n" : " AND articles.readstatus+0=0\n"),
                  std::string::npos)
            << sql;
    }
}

// A keyword condition that must hold for the whole filter joins the ids of the articles with
// such a keyword, so the database starts from the keyword's links; before, its exists clause was
// tested against every article of the archive (a full scan per count). CompileFilter keeps the
// exists clause, and so does every keyword condition that is not a conjunct of the filter.
TEST(BuildFilterQuery, JoinsAKeywordConditionThatMustHold) {
    auto tag = Top({Cond("keywords.id", 13, 2, {"1", "2"})});
    EXPECT_EQ(Query(tag.get(), true, {}, false, cFgNone, 0, -1, UnreadOnlyCondition()),
              "SELECT  FIRST(2147483647) SKIP(0) \n"
              "count(articles.id) as cnt\n"
              "FROM articles \n"
              "inner join (select distinct l1.article_id from keywords k1 ,article_keywords l1  where "
              "(l1.keyword_id=k1.id) and k1.id IN (?,?)) kw1 on \n"
              "(kw1.article_id=articles.id)\n"
              "WHERE\n"
              "(\n"
              "(kw1.article_id=articles.id)\n"
              ")\n"
              " AND articles.readstatus+0=0\n"
              "AND articles.deleted=0\n");
    EXPECT_EQ(Compile(tag.get()),
              "(exists(select k1.id from keywords k1 ,article_keywords l1  where "
              "(l1.article_id=articles.id) and (l1.keyword_id=k1.id) and k1.id IN (?,?)))");

    // Conjuncts at any depth of AND: the feeds join, a text keyword condition and a group.
    auto nested = Top({Cond("feeds.title", 9, 1, {"a"}), Join(2, {Cond("keywords.value_", 9, 1, {"x"})})});
    EXPECT_EQ(Query(nested.get(), true, {}, false, cFgNone, 0, 45000.5),
              "SELECT  FIRST(2147483647) SKIP(0) \n"
              "count(articles.id) as cnt\n"
              "FROM articles \n"
              "inner join feeds  on \n"
              "(feeds.feed_id=articles.feed_id+0) and (feeds.link not like 'DELMARKED:%') and "
              "(coalesce(feeds.type_,''))!='OPML'\n"
              "inner join (select distinct l1.article_id from keywords k1 ,article_keywords l1  where "
              "(l1.keyword_id=k1.id) and k1.value_ collate UTF8  CONTAINING ?) kw1 on \n"
              "(kw1.article_id=articles.id)\n"
              "WHERE\n"
              "(articles.created>=?) and \n"
              "(\n"
              "(feeds.title collate UTF8  CONTAINING ? AND (kw1.article_id=articles.id))\n"
              ")\n"
              "AND articles.deleted=0\n");

    const std::string exists1 = "exists(select k1.id from keywords k1 ,article_keywords l1  where "
                                "(l1.article_id=articles.id) and (l1.keyword_id=k1.id) and k1.id =? )";
    const std::string exists2 = "exists(select k2.id from keywords k2 ,article_keywords l2  where "
                                "(l2.article_id=articles.id) and (l2.keyword_id=k2.id) and k2.id =? )";
    struct Case {
        const char *what;
        std::unique_ptr<TFilter> filter;
        std::string condition; // the WHERE's own line
        int joins;
    };
    Case cases[] = {
        {"one of two alternatives",
         Top({Cond("keywords.id", 3, 2, {"1"}), Join(1), Cond("articles.flag", 3, 2, {"1"})}),
         "(" + exists1 + " OR articles.flag =? )", 0},
        {"in a group of alternatives",
         Top({Cond("articles.flag", 3, 2, {"1"}),
              Join(2, {Cond("keywords.id", 3, 2, {"1"}), Join(1), Cond("articles.rating", 3, 2, {"1"})})}),
         "(articles.flag =?  AND (" + exists1 + " OR articles.rating =? ))", 0},
        // AND binds tighter than OR: in "A OR B AND tag" the tag need not hold.
        {"after an OR at the same level",
         Top({Cond("articles.flag", 3, 2, {"1"}), Join(1), Cond("articles.rating", 3, 2, {"1"}), Join(2),
              Cond("keywords.id", 3, 2, {"1"})}),
         "(articles.flag =?  OR articles.rating =?  AND " + exists1 + ")", 0},
        {"a group joined by OR",
         Top({Cond("articles.flag", 3, 2, {"1"}), Join(1, {Cond("keywords.id", 3, 2, {"1"})})}),
         "(articles.flag =?  OR (" + exists1 + "))", 0},
        // A dropped condition takes its OR with it: the tag must hold again.
        {"an OR whose other side adds nothing", Top({NoTest(), Join(1), Cond("keywords.id", 3, 2, {"1"})}),
         "(kw1.article_id=articles.id)", 1},
        {"two tags that must both hold",
         Top({Cond("keywords.id", 3, 2, {"1"}), Join(2), Cond("keywords.id", 3, 2, {"2"})}),
         "(kw1.article_id=articles.id AND kw2.article_id=articles.id)", 2},
        {"one that must hold, one that need not",
         Top({Cond("keywords.id", 3, 2, {"1"}),
              Join(2, {Cond("articles.flag", 3, 2, {"1"}), Join(1), Cond("keywords.id", 3, 2, {"2"})})}),
         "(kw1.article_id=articles.id AND (articles.flag =?  OR " + exists2 + "))", 1},
    };
    for (auto &c : cases) {
        const std::string text = Query(c.filter.get(), true);
        EXPECT_NE(text.find("\nWHERE\n(\n" + c.condition + "\n)\n"), std::string::npos) << c.what << "\n"
                                                                                        << text;
        int joins = 0;
        for (size_t at = text.find("inner join (select distinct"); at != std::string::npos;
             at = text.find("inner join (select distinct", at + 1))
            ++joins;
        EXPECT_EQ(joins, c.joins) << c.what;
    }
}

TEST(BuildFilterQuery, JoinedEnclosuresAndPagesCountEachArticleOnce) {
    auto top =
        Top({Cond("enclosures.type_", 13, 1, {"audio/mpeg"}), Join(2), Cond("webpages.body", 9, 1, {"x"})});
    EXPECT_EQ(Query(top.get(), true), "SELECT  FIRST(2147483647) SKIP(0) \n"
                                      "count(distinct articles.id) as cnt\n"
                                      "FROM articles \n"
                                      "inner join webpages  on \n"
                                      "(webpages.article_id=articles.id)\n"
                                      "inner join enclosures on\n"
                                      "(enclosures.article_id=articles.id)\n"
                                      "WHERE\n"
                                      "(\n"
                                      "(enclosures.type_ IN (?) AND webpages.content CONTAINING ?)\n"
                                      ")\n"
                                      "AND articles.deleted=0\n");
}

TEST(BuildFilterQuery, AnOrderJoinsFeedsWithoutLeavingOutMarkedFeeds) {
    auto top = Top({Cond("feeds.title", 9, 1, {"a"})});
    const std::string unordered = Query(top.get(), false, {}, false, cFgNone, 0x2);
    EXPECT_NE(
        unordered.find("inner join feeds  on \n(feeds.feed_id=articles.feed_id+0) and (feeds.link not like "
                       "'DELMARKED:%') and (coalesce(feeds.type_,''))!='OPML'\n"),
        std::string::npos);
    const std::string ordered =
        Query(top.get(), false, ParseFilterOrder("articles.created desc"), false, cFgNone, 0x2);
    EXPECT_NE(ordered.find("inner join feeds  on \n(feeds.feed_id=articles.feed_id+0)\n"), std::string::npos);
    EXPECT_NE(ordered.find("\norder by articles.created desc\n"), std::string::npos);

    // A sort on a feed column joins feeds even when no condition needs them.
    auto plain = Top({Cond("articles.flag", 3, 2, {"1"})});
    const std::string byFeed =
        Query(plain.get(), false, ParseFilterOrder("feeds.title  collate UTF8 ,articles.created desc"));
    EXPECT_NE(byFeed.find("inner join feeds  on \n(feeds.feed_id=articles.feed_id+0)\n"), std::string::npos);
    EXPECT_NE(byFeed.find("\norder by feeds.title collate UTF8,articles.created desc\n"), std::string::npos);
}

TEST(BuildFilterQuery, AFilterOfNothingGivesNoStatement) {
    auto empty = Top({});
    EXPECT_EQ(Query(empty.get(), true), "");
    auto noTest = Top({NoTest(), Join(2, {NoTest()})});
    EXPECT_EQ(Query(noTest.get(), false), "");
    EXPECT_EQ(Query(nullptr, true), "");
}

TEST(FilterOrder, ReadsOrderTextsOfKnownColumnsOnly) {
    struct Case {
        const char *text;
        std::vector<std::pair<std::string, bool>> terms;
    } ok[] = {
        {"", {}},
        {"articles.created desc", {{"articles.created", true}}},
        {"articles.modified desc", {{"articles.modified", true}}},
        {"feeds.title  collate UTF8 ,articles.created desc",
         {{"feeds.title", false}, {"articles.created", true}}},
        {"KEYWORDS.VALUE_ COLLATE utf8 ASC, Articles.Title",
         {{"keywords.value_", false}, {"articles.title", false}}},
    };
    for (const auto &c : ok) {
        TFilterOrder order = ParseFilterOrder(c.text);
        ASSERT_EQ(order.size(), c.terms.size()) << c.text;
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i].Field, c.terms[i].first) << c.text;
            EXPECT_EQ(order[i].Descending, c.terms[i].second) << c.text;
        }
    }
    for (const char *bad :
         {"articles.created desc; delete from articles", "1", "articles.created desc,",
          "(select 1 from rdb$database)", "articles.created descending", "articles.title collate",
          "articles.title collate win1252", "articles.created desc nulls last", "feeds.password_"})
        EXPECT_EQ(RaisedBy([&] { ParseFilterOrder(bad); }), kBadFilter) << bad;

    // Terms the statement could not sort by.
    auto top = Top({Cond("articles.flag", 3, 2, {"1"})});
    for (const char *field :
         {"keywords.value_", "articles.body", "enclosures.type_", "webpages.last_updated"})
        EXPECT_EQ(RaisedBy([&] { Query(top.get(), false, {{field, false}}); }), kBadFilter) << field;
}

TEST(FilterExtraCondition, IsANumberComparedWithANumberColumn) {
    auto top = Top({Cond("articles.flag", 3, 2, {"1"})});
    TFilterExtraCondition starred{"articles.flag", cFoGreaterEqual, 1, false};
    EXPECT_NE(Query(top.get(), true, {}, false, cFgNone, 0, 0, starred).find("\n AND articles.flag>=1\n"),
              std::string::npos);
    for (const TFilterExtraCondition &bad :
         {TFilterExtraCondition{"articles.title", cFoEqual, 1, false},
          TFilterExtraCondition{"articles.flag=1 or 1", cFoEqual, 1, false},
          TFilterExtraCondition{"articles.flag", cFoContains, 1, false},
          TFilterExtraCondition{"feeds.feed_id", cFoEqual, 1, false}})
        EXPECT_EQ(RaisedBy([&] { Query(top.get(), true, {}, false, cFgNone, 0, 0, bad); }), kBadFilter)
            << bad.Field;
}

// ---------------------------------------------------------------------------------------------
// Feed ids of a one-feed filter

TEST(GetFeedIds, ReadsTheFeedsAFilterStandsFor) {
    TDynIntArray ids;
    auto one = Top({Cond("articles.feed_id", 3, 2, {"7"})});
    EXPECT_TRUE(TFilterWorkShop::GetFeedIds(one.get(), ids));
    EXPECT_EQ(ids, TDynIntArray{7});

    auto oneIn = Top({Cond("Feeds.Feed_Id", 13, 2, {"5"})});
    EXPECT_TRUE(TFilterWorkShop::GetFeedIds(oneIn.get(), ids));
    EXPECT_EQ(ids, TDynIntArray{5});

    auto zero = Top({Cond("articles.feed_id", 3, 2, {"0"})});
    EXPECT_FALSE(TFilterWorkShop::GetFeedIds(zero.get(), ids));
    EXPECT_TRUE(ids.empty());

    auto both = Top({Cond("articles.feed_id", 3, 2, {"3"}), Join(2), Cond("articles.feed_id", 3, 2, {"4"})});
    EXPECT_TRUE(TFilterWorkShop::GetFeedIds(both.get(), ids));
    EXPECT_EQ(ids, (TDynIntArray{3, 4, -1, -1, -1, -1, -1, -1, -1, -1}));

    auto either =
        Top({Cond("articles.feed_id", 3, 2, {"3"}), Join(1), Cond("articles.feed_id", 3, 2, {"4"})});
    EXPECT_FALSE(TFilterWorkShop::GetFeedIds(either.get(), ids));
    EXPECT_TRUE(ids.empty());

    auto many = Top({});
    for (int i = 1; i <= 12; ++i) {
        many->Children.Add(Cond("articles.feed_id", 3, 2, {std::to_string(i)}));
        many->Children.Add(Join(2));
    }
    EXPECT_TRUE(TFilterWorkShop::GetFeedIds(many.get(), ids));
    ASSERT_EQ(ids.size(), 21u);
    EXPECT_EQ(ids[11], 12);
    EXPECT_EQ(ids[12], -1);

    auto notANumber = Top({Cond("articles.feed_id", 3, 2, {"x"})});
    EXPECT_FALSE(TFilterWorkShop::GetFeedIds(notANumber.get(), ids));
    EXPECT_FALSE(TFilterWorkShop::GetFeedIds(nullptr, ids));
}

TEST(FilterTree, ListsCheckTheirIndexesAndAddEachNodeOnce) {
    auto top = Top({});
    TFilter *c = Cond("articles.flag", 3, 2, {"1"});
    top->Children.Add(c);
    top->Children.Add(c);
    EXPECT_EQ(top->Children.Count(), 1);
    EXPECT_EQ(RaisedBy([&] { top->Children.GetItem(1); }), "Invalid item index");
    EXPECT_EQ(RaisedBy([&] { top->Children.GetItem(-1); }), "Invalid item index");
    EXPECT_EQ(c->GetValue(0), "1");
    EXPECT_EQ(RaisedBy([&] { c->GetValue(1); }), "Invalid item index");
    TFilter *f = new TFilter(nullptr, false, true);
    f->Counts = std::make_unique<TFilterextClass>();
    FreeFilter(f);
    EXPECT_EQ(f, nullptr);
}

// ---------------------------------------------------------------------------------------------
// A seeded database

struct Database {
    testsupport::TempDir dir;
    TDbConnWrapper conn;

    Database() {
        conn.setFileName((dir / "filters.fdb").string());
        conn.setAsyncWrites(true);
        conn.create();
        TkelpoGenerateTables tables(&conn);
        tables.CreateMissingTables();
    }
    ~Database() { conn.close(); }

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
    std::vector<std::vector<std::string>> Rows(const std::string &sql) {
        TTranWrapper tr(&conn);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add(sql);
        q.execute();
        std::vector<std::vector<std::string>> out;
        while (!q.eof()) {
            std::vector<std::string> row;
            for (int i = 0; i < q.fieldCount(); ++i)
                row.push_back(q.fieldAsString(i));
            out.push_back(row);
            q.next();
        }
        q.close();
        tr.commit();
        return out;
    }
    int Scalar(const std::string &sql) {
        auto r = Rows(sql);
        return r.empty() ? -1 : std::stoi(r[0][0]);
    }
};

TDateTime NowUtc() {
    using namespace std::chrono;
    return 25569.0 +
           static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) /
               86400000.0;
}

struct SeedArticle {
    int id;
    int feed;
    const char *title;
    const char *creator;
    const char *body;
    int read;
    int flag;
    int rating;
    int minutesAgo;
    int deleted;
};

// Feeds: 1 and 2 ordinary, 3 marked for deletion, 4 an OPML placeholder.
const SeedArticle kArticles[] = {
    {1, 1, "Firebird release notes", "Ann", "The engine is fast", 0, 1, 5, 30, 0},
    {2, 1, "Score 100%", "Bob", "percent", 1, 0, 3, 120, 0},
    {3, 1, "Score 1000", "bob", "", 0, 0, 2, 600, 0},
    {4, 2, "a_b", "Ann Lee",
     "ends with \xC3\xBCn\xC3\xAF"
     "code",
     0, 1, 0, 2880, 0},
    {5, 2, "axb", "", "Z\xC3\xBCrich", 1, 0, 4, 14400, 0},
    {6, 2, "Deleted one", "", "", 0, 1, 5, 10, 1},
    {7, 3, "Marked feed article", "", "", 0, 0, 0, 10, 0},
    {8, 4, "Placeholder article", "", "", 0, 0, 0, 10, 0},
    {9, 2, "", "", "Body only title", 0, 0, 0, 5, 0},
    {10, 1,
     "Stra\xC3\x9F"
     "e und \xC3\x84rger",
     "", "", 0, 0, 0, 3000, 0},
};

class SeededFilters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        db = new Database();
        db->Exec("insert into feeds(feed_id,title,link) values(1,'Alpha News','http://a.example/feed')");
        db->Exec("insert into feeds(feed_id,title,link) values(2,'Beta Blog','http://b.example/feed')");
        db->Exec(
            "insert into feeds(feed_id,title,link) values(3,'Gamma News','DELMARKED:http://c.example/feed')");
        db->Exec("insert into feeds(feed_id,title,link,type_) values(4,'Opml "
                 "News','http://d.example/opml','OPML')");
        const TDateTime now = NowUtc();
        for (const SeedArticle &a : kArticles)
            db->Exec(
                "insert into articles(id,feed_id,title,creator,body,readstatus,flag,rating,created,deleted) "
                "values(?,?,?,?,?,?,?,?,?,?)",
                [&](TQueryWrapper &q) {
                    q.setParamInt(0, a.id);
                    q.setParamInt(1, a.feed);
                    q.setParamString(2, a.title);
                    q.setParamString(3, a.creator);
                    q.setParamString(4, a.body);
                    q.setParamInt(5, a.read);
                    q.setParamInt(6, a.flag);
                    q.setParamInt(7, a.rating);
                    q.setParamDateTime(8, now - a.minutesAgo / 1440.0);
                    q.setParamInt(9, a.deleted);
                });
        db->Exec("insert into keywords(id,value_) values(1,'linux')");
        db->Exec("insert into keywords(id,value_) values(2,'Databases')");
        db->Exec("insert into keywords(id,value_) values(3,'news')");
        for (auto [article, keyword] : {std::pair{1, 1}, {1, 2}, {2, 2}, {4, 3}, {5, 1}, {6, 1}})
            db->Exec("insert into article_keywords(article_id,keyword_id) values(" + std::to_string(article) +
                     "," + std::to_string(keyword) + ")");
        db->Exec("insert into enclosures(article_id,url_,type_,download_status) "
                 "values(1,'http://a.example/1.mp3','audio/mpeg',2)");
        db->Exec("insert into enclosures(article_id,url_,type_,download_status) "
                 "values(1,'http://a.example/2.mp3','audio/mpeg',0)");
        db->Exec("insert into enclosures(article_id,url_,type_,download_status) "
                 "values(4,'http://b.example/1.mp4','video/mp4',0)");
        db->Exec("insert into webpages(article_id,link_id,content) values(2,1,'Full page about Firebird')");
        db->Exec("insert into webpages(article_id,link_id,content) values(3,2,'Firebird page one')");
        db->Exec("insert into webpages(article_id,link_id,content) values(3,3,'Firebird page two')");
    }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }

    // The article ids a fetch of the filter gives (each once) and the number of rows it gave.
    static std::set<int> Fetch(TFilter *filter, const TFilterOrder &order = {}, uint8_t mode = cFgNone,
                               size_t *rows = nullptr, TDateTime since = 0) {
        TTranWrapper tr(&db->conn);
        tr.start();
        TQueryWrapper q(&tr);
        TFilterWorkShop::PrepareFilterQuery(&q, filter, order, 0, 0, mode == cFgFeed, mode, 0, since);
        std::set<int> ids;
        size_t n = 0;
        if (!q.sql().empty()) {
            q.execute();
            for (; !q.eof(); q.next(), ++n)
                ids.insert(q.fieldAsInt("ARTID"));
        }
        q.close();
        tr.commit();
        if (rows)
            *rows = n;
        return ids;
    }
    static std::set<int> Unread(const std::set<int> &ids) {
        std::set<int> out;
        for (const SeedArticle &a : kArticles)
            if (ids.count(a.id) && a.read == 0)
                out.insert(a.id);
        return out;
    }

    static Database *db;
};
Database *SeededFilters::db = nullptr;

struct ResultCase {
    const char *what;
    std::unique_ptr<TFilter> filter;
    std::set<int> ids;
};

TEST_F(SeededFilters, EachFilterGivesExactlyItsArticlesAndCounts) {
    ResultCase cases[] = {
        {"one feed", Top({Cond("articles.feed_id", 3, 2, {"1"})}), {1, 2, 3, 10}},
        {"feed is one of", Top({Cond("articles.feed_id", 13, 2, {"1", "2"})}), {1, 2, 3, 4, 5, 9, 10}},
        {"feed is none of", Top({Cond("articles.feed_id", 14, 2, {"1"})}), {4, 5, 7, 8, 9}},
        {"feed is not", Top({Cond("articles.feed_id", 4, 2, {"2"})}), {1, 2, 3, 7, 8, 10}},
        {"title contains, any case", Top({Cond("articles.title", 9, 1, {"SCORE"})}), {2, 3}},
        {"title does not contain", Top({Cond("articles.title", 10, 1, {"score"})}), {1, 4, 5, 7, 8, 9, 10}},
        {"title begins with", Top({Cond("articles.title", 11, 1, {"Score"})}), {2, 3}},
        {"title is", Top({Cond("articles.title", 3, 1, {"axb"})}), {5}},
        // Before: "%0%" also matched "Score 1000" and "%_b" also matched "axb".
        {"title ends with a percent sign", Top({Cond("articles.title", 12, 1, {"0%"})}), {2}},
        {"title ends with an underscore", Top({Cond("articles.title", 12, 1, {"_b"})}), {4}},
        {"title ends with, Unicode case", Top({Cond("articles.title", 12, 1, {"\xC3\xA4rger"})}), {10}},
        {"creator is, case kept", Top({Cond("articles.creator", 3, 1, {"bob"})}), {3}},
        {"creator ends with", Top({Cond("articles.creator", 12, 1, {"LEE"})}), {4}},
        // The editor stores ratings as text values.
        {"rating higher than", Top({Cond("articles.rating", 6, 1, {"3"})}), {1, 2, 5}},
        {"rating lower than", Top({Cond("articles.rating", 8, 1, {"2"})}), {3, 4, 7, 8, 9, 10}},
        {"starred", Top({Cond("articles.flag", 3, 2, {"1"})}), {1, 4}},
        {"unread", Top({Cond("articles.readstatus", 3, 2, {"0"})}), {1, 3, 4, 7, 8, 9, 10}},
        {"newer than an hour", Top({Cond("articles.created", 6, 3, {"-60"})}), {1, 7, 8, 9}},
        {"older than a day", Top({Cond("articles.created", 8, 3, {"-1440"})}), {4, 5, 10}},
        {"newer than a date",
         Top({Cond("articles.created", 6, 3, {"2000-01-01"})}),
         {1, 2, 3, 4, 5, 7, 8, 9, 10}},
        {"tag is one of", Top({Cond("keywords.id", 13, 2, {"1", "2"})}), {1, 2, 5}},
        {"two tags", Top({Cond("keywords.id", 3, 2, {"1"}), Join(2), Cond("keywords.id", 3, 2, {"2"})}), {1}},
        {"tag text contains", Top({Cond("keywords.value_", 9, 1, {"data"})}), {1, 2}},
        {"body contains through the search function", Top({Cond("articles.body", 9, 4, {"ENGINE"})}), {1}},
        {"body begins with", Top({Cond("articles.body", 11, 4, {"the engine"})}), {1}},
        {"body ends with",
         Top({Cond("articles.body", 12, 4,
                   {"\xC3\x9CN\xC3\x8F"
                    "CODE"})}),
         {4}},
        {"body does not contain", Top({Cond("articles.body", 10, 4, {"e"})}), {3, 5, 7, 8, 10}},
        {"body contains as text", Top({Cond("articles.body", 9, 1, {"only"})}), {9}},
        {"enclosure type", Top({Cond("enclosures.type_", 13, 1, {"audio/mpeg"})}), {1}},
        {"enclosure not downloaded", Top({Cond("enclosures.download_status", 13, 2, {"0"})}), {1, 4}},
        {"web page contains", Top({Cond("webpages.body", 9, 1, {"Firebird"})}), {2, 3}},
        {"web page contains through the search function",
         Top({Cond("webpages.body", 9, 4, {"firebird"})}),
         {2, 3}},
        {"feed name, marked and placeholder feeds left out",
         Top({Cond("feeds.title", 9, 1, {"news"})}),
         {1, 2, 3, 10}},
        {"A and (B or C)",
         Top({Cond("articles.feed_id", 3, 2, {"2"}),
              Join(2, {Cond("articles.flag", 3, 2, {"1"}), Join(1), Cond("articles.rating", 6, 1, {"4"})})}),
         {4, 5}},
        {"an empty last group", Top({Cond("articles.feed_id", 3, 2, {"1"}), Join(2)}), {1, 2, 3, 10}},
        {"no test in the middle",
         Top({Cond("articles.feed_id", 3, 2, {"1"}), Join(2), NoTest(), Join(1),
              Cond("articles.flag", 3, 2, {"1"})}),
         {1, 2, 3, 4, 10}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Fetch(c.filter.get()), c.ids) << c.what;
        EXPECT_EQ(TFilterWorkShop::CountFilterArticles(&db->conn, c.filter.get()), int(c.ids.size()))
            << c.what;
        EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, c.filter.get(), -1, 0),
                  int(Unread(c.ids).size()))
            << c.what;
    }
}

// Keyword conditions that must hold are joined, the others tested per article: both give the
// same articles, each once, with the values bound in the order of the statement's "?" (the
// keyword joins' before the since date's).
TEST_F(SeededFilters, KeywordConditionsGiveTheSameArticlesJoinedOrNot) {
    struct KeywordCase {
        const char *what;
        std::unique_ptr<TFilter> filter;
        std::set<int> ids;
        bool rowPerArticle = true; // a joined enclosure gives a row of its own
    };
    KeywordCase cases[] = {
        {"tag is none of", Top({Cond("keywords.id", 14, 2, {"1"})}), {1, 2, 4}},
        {"tag is not, one other is enough", Top({Cond("keywords.id", 4, 2, {"2"})}), {1, 4, 5}},
        {"tag text is, case kept", Top({Cond("keywords.value_", 3, 1, {"Databases"})}), {1, 2}},
        {"tag and feed",
         Top({Cond("keywords.id", 13, 2, {"1", "2"}), Join(2), Cond("articles.feed_id", 3, 2, {"2"})}),
         {5}},
        {"tag or starred",
         Top({Cond("keywords.id", 3, 2, {"3"}), Join(1), Cond("articles.flag", 3, 2, {"1"})}),
         {1, 4}},
        {"feed and (tag or starred)",
         Top({Cond("articles.feed_id", 3, 2, {"1"}),
              Join(2, {Cond("keywords.id", 3, 2, {"3"}), Join(1), Cond("articles.flag", 3, 2, {"1"})})}),
         {1}},
        {"feeds and (tag and rating)",
         Top({Cond("articles.feed_id", 13, 2, {"1", "2"}),
              Join(2, {Cond("keywords.id", 3, 2, {"1"}), Join(2), Cond("articles.rating", 6, 1, {"4"})})}),
         {1, 5}},
        // Read as "starred OR (feed 2 AND tag)"; joining the tag would give {1, 5}.
        {"starred or feed and tag",
         Top({Cond("articles.flag", 3, 2, {"1"}), Join(1), Cond("articles.feed_id", 3, 2, {"2"}), Join(2),
              Cond("keywords.id", 3, 2, {"1"})}),
         {1, 4, 5}},
        {"tag and tag text",
         Top({Cond("keywords.id", 3, 2, {"1"}), Join(2), Cond("keywords.value_", 9, 1, {"base"})}),
         {1}},
        {"tag and enclosure",
         Top({Cond("enclosures.type_", 3, 1, {"audio/mpeg"}), Join(2), Cond("keywords.id", 3, 2, {"1"})}),
         {1},
         false},
        {"tag and feed name",
         Top({Cond("feeds.title", 9, 1, {"news"}), Join(2), Cond("keywords.id", 3, 2, {"1"})}),
         {1}},
    };
    for (auto &c : cases) {
        size_t rows = 0;
        EXPECT_EQ(Fetch(c.filter.get(), {}, cFgNone, &rows), c.ids) << c.what;
        if (c.rowPerArticle) {
            EXPECT_EQ(rows, c.ids.size()) << c.what;
        }
        EXPECT_EQ(TFilterWorkShop::CountFilterArticles(&db->conn, c.filter.get()), int(c.ids.size()))
            << c.what;
        EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, c.filter.get(), -1, 0),
                  int(Unread(c.ids).size()))
            << c.what;
    }
    // Article 1 has both tags: one row all the same.
    auto both = Top({Cond("keywords.id", 13, 2, {"1", "2"})});
    size_t rows = 0;
    EXPECT_EQ(Fetch(both.get(), {}, cFgNone, &rows), (std::set<int>{1, 2, 5}));
    EXPECT_EQ(rows, 3u);

    // A since date between the keyword's values and the WHERE's: 1 and 9 are newer than 90 minutes.
    const TDateTime since = NowUtc() - 90 / 1440.0;
    auto tagAndFeed =
        Top({Cond("keywords.id", 13, 2, {"1", "2"}), Join(2), Cond("articles.feed_id", 3, 2, {"1"})});
    EXPECT_EQ(Fetch(tagAndFeed.get(), {}, cFgNone, nullptr, since), (std::set<int>{1}));
    EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, tagAndFeed.get(), since, 0), 1);
    auto tagOrFeed = Top({Cond("keywords.id", 3, 2, {"3"}), Join(1), Cond("articles.feed_id", 3, 2, {"2"})});
    EXPECT_EQ(Fetch(tagOrFeed.get(), {}, cFgNone, nullptr, since), (std::set<int>{9}));
    EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, tagOrFeed.get(), since, 0), 1);
}

// The plan of a tag's count starts from the keyword (its links by keyword id, then each article
// by its key); the exists clause read every article.
TEST_F(SeededFilters, ATagCountStartsFromTheKeyword) {
    auto tag = Top({Cond("keywords.id", 13, 2, {"1"})});
    std::string text;
    TFilterWorkShop::BuildFilterQuery(tag.get(), {}, UnreadOnlyCondition(), true, false, 2147483647, 0,
                                      cFgNone, 0, -1, text);
    TTranWrapper tr(&db->conn);
    tr.start();
    TQueryWrapper q(&tr);
    q.sql().setText(text);
    const std::string plan = q.plan();
    tr.commit();
    EXPECT_NE(plan.find("IDX_ARTICLE_KEYWORDS_KEYWORD"), std::string::npos) << plan;
    EXPECT_NE(plan.find("ARTICLES INDEX (RDB$PRIMARY"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("ARTICLES NATURAL"), std::string::npos) << plan;
}

TEST_F(SeededFilters, EveryAcceptedConditionRunsOnTheDatabase) {
    // Whatever the compiler accepts, the database must accept too.
    size_t accepted = 0;
    for (const TFilterColumn &column : FilterColumns())
        for (uint8_t op = 3; op <= 14; ++op)
            for (uint8_t dt = 1; dt <= 4; ++dt) {
                std::string value = dt == cFdDateTime ? "-60" : "5";
                if (dt == cFdText && column.Kind == TFilterColumnKind::DateTime)
                    value = "2024-01-01 10:00";
                auto top = Top({Cond(column.Name, op, dt, {value})});
                if (op >= 13)
                    top->Children.GetItem(0)->AddValue(value);
                std::string text;
                try {
                    text = Query(top.get(), false, {}, true);
                } catch (const Exception &) {
                    continue;
                }
                ++accepted;
                EXPECT_EQ(RaisedBy([&] { Fetch(top.get(), {}, cFgFeed); }), "")
                    << column.Name << " op " << int(op) << " dt " << int(dt);
                EXPECT_EQ(
                    RaisedBy([&] { TFilterWorkShop::CountUnreadArticles(&db->conn, top.get(), -1, 0); }), "")
                    << column.Name << " op " << int(op) << " dt " << int(dt);
            }
    EXPECT_GT(accepted, 1000u);
}

TEST_F(SeededFilters, AnOrderTextKeepsMarkedAndPlaceholderFeeds) {
    auto top = Top({Cond("feeds.title", 9, 1, {"news"})});
    EXPECT_EQ(Fetch(top.get(), ParseFilterOrder("articles.created desc")),
              (std::set<int>{1, 2, 3, 7, 8, 10}));
}

TEST_F(SeededFilters, JoinedEnclosuresAndPagesCountOneArticleOnce) {
    // Article 1 has two audio enclosures, article 3 two stored pages; before, each counted twice.
    auto audio = Top({Cond("enclosures.type_", 3, 1, {"audio/mpeg"})});
    EXPECT_EQ(TFilterWorkShop::CountFilterArticles(&db->conn, audio.get()), 1);
    EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, audio.get(), -1, 0), 1);
    auto pages = Top({Cond("webpages.body", 9, 1, {"page"})});
    EXPECT_EQ(TFilterWorkShop::CountFilterArticles(&db->conn, pages.get()), 2);
}

TEST_F(SeededFilters, GroupingByKeywordGivesOneRowPerKeyword) {
    auto top = Top({Cond("articles.feed_id", 3, 2, {"1"})});
    size_t rows = 0;
    EXPECT_EQ(Fetch(top.get(), ParseFilterOrder("keywords.value_  collate UTF8 ,articles.created desc"),
                    cFgKeyword, &rows),
              (std::set<int>{1, 2, 3, 10}));
    EXPECT_EQ(rows, 5u); // article 1 twice, once per keyword

    auto tagged = Top({Cond("keywords.id", 3, 2, {"2"})});
    EXPECT_EQ(
        Fetch(tagged.get(), ParseFilterOrder("keywords.value_ ,articles.created desc"), cFgKeyword, &rows),
        (std::set<int>{1, 2}));
    EXPECT_EQ(rows, 2u); // only the keyword rows that match
}

TEST_F(SeededFilters, FetchesTheTitleFromTheBodyWhenItIsEmptyAndTheFeedColumns) {
    auto top = Top({Cond("articles.id", 3, 2, {"9"})});
    TTranWrapper tr(&db->conn);
    tr.start();
    TQueryWrapper q(&tr);
    TFilterWorkShop::PrepareFilterQuery(&q, top.get(), {}, 10, 0, true, cFgNone, 0x8, 0);
    q.execute();
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.fieldAsString("ARTTITLE"), "Body only title...");
    EXPECT_EQ(q.fieldAsString("TITLE"), "Beta Blog");
    EXPECT_EQ(q.fieldAsInt("ENCNT"), 0);
    q.close();
    tr.commit();
}

TEST_F(SeededFilters, CountsWithoutAFilterByKind) {
    EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, nullptr, -1, 0), 7);
    EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, nullptr, -1, 1), 2);
    EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, nullptr, -1, 2), 9);
    EXPECT_EQ(RaisedBy([&] { TFilterWorkShop::CountUnreadArticles(&db->conn, nullptr, 0, 0); }),
              "Empty filter !");
    // A filter of nothing falls back to the whole table.
    auto empty = Top({});
    EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, empty.get(), -1, 2), 9);
    // Before: the date was bound to a statement that has no parameter.
    EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, empty.get(), NowUtc() - 1, 0), 7);
    EXPECT_EQ(TFilterWorkShop::CountFilterArticles(&db->conn, empty.get()), 0);
    EXPECT_EQ(TFilterWorkShop::CountFilterArticles(&db->conn, nullptr), 0);
}

TEST_F(SeededFilters, ASinceDateLimitsTheCountAndTheFetch) {
    auto top = Top({Cond("articles.feed_id", 13, 2, {"1", "2"})});
    const TDateTime since = NowUtc() - 90 / 1440.0;
    EXPECT_EQ(TFilterWorkShop::CountUnreadArticles(&db->conn, top.get(), since, 0), 2); // 1 and 9
    EXPECT_EQ(Fetch(top.get(), {}, cFgNone, nullptr, since), (std::set<int>{1, 9}));
}

TEST_F(SeededFilters, ValuesThatDoNotConvertRaise) {
    auto emptyDate = Top({Cond("articles.created", 6, 3, {""})});
    EXPECT_EQ(RaisedBy([&] { Fetch(emptyDate.get()); }), "Datetime value was empty  !");
    auto notANumber = Top({Cond("articles.flag", 3, 2, {"one"})});
    EXPECT_NE(RaisedBy([&] { TFilterWorkShop::CountFilterArticles(&db->conn, notANumber.get()); }), "");
    auto notADate = Top({Cond("articles.created", 6, 3, {"yesterday"})});
    EXPECT_NE(RaisedBy([&] { Fetch(notADate.get()); }), "");
}

// ---------------------------------------------------------------------------------------------
// Storage

class FilterStorage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db = new Database(); }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }
    void SetUp() override {
        db->Exec("delete from sqlfiltervalues");
        db->Exec("delete from sqlfilters");
        db->Exec("delete from variables where type_='filter'");
        workshop = std::make_unique<TFilterWorkShop>(&db->conn);
    }
    void TearDown() override { workshop.reset(); }

    // The tree as text: one line per node with its kind, field, codes and values.
    static std::string Describe(TFilter *node, int depth = 0) {
        std::string s(static_cast<size_t>(depth) * 2, ' ');
        s += std::to_string(node->Operator) + "/" + std::to_string(node->DataType) + " w" +
             std::to_string(node->Weight) + " '" + node->Field + "'";
        for (const auto &v : node->Values)
            s += " [" + v.Value + "]";
        s += "\n";
        for (int i = 0; i < node->Children.Count(); ++i)
            s += Describe(node->Children.GetItem(i), depth + 1);
        return s;
    }
    static std::unique_ptr<TFilter> Sample(const std::string &name, int16_t weight) {
        // feed in (1,2) and (title contains x or newer than an hour) and tag 4
        auto top = Top(
            {Cond("articles.feed_id", 13, 2, {"1", "2"}),
             Join(2, {Cond("articles.title", 9, 1, {"x"}), Join(1), Cond("articles.created", 6, 3, {"-60"})}),
             Join(2), Cond("keywords.id", 3, 2, {"4"})},
            name);
        top->Weight = weight;
        top->FolderId = 3;
        return top;
    }
    int StoredNodes() { return db->Scalar("select count(*) from sqlfilters"); }

    static Database *db;
    std::unique_ptr<TFilterWorkShop> workshop;
};
Database *FilterStorage::db = nullptr;

TEST_F(FilterStorage, ATreeComesBackAsItWasSaved) {
    auto filter = Sample("My feed", 5);
    workshop->SaveFilter(filter.get());
    ASSERT_GT(filter->Id, 0);
    EXPECT_EQ(StoredNodes(), 8);
    std::unique_ptr<TFilter> loaded(workshop->LoadFilter(filter->Id));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Describe(loaded.get()), Describe(filter.get()));
    EXPECT_EQ(loaded->Id, filter->Id);
    EXPECT_EQ(loaded->FolderId, 3);
    EXPECT_EQ(loaded->ParentId, 0);
    EXPECT_TRUE(loaded->WriteThrough);
    for (int i = 0; i < loaded->Children.Count(); ++i) {
        EXPECT_EQ(loaded->Children.GetItem(i)->Id, filter->Children.GetItem(i)->Id);
        EXPECT_EQ(loaded->Children.GetItem(i)->ParentId, filter->Id);
    }
    // The compiled text is the same, so are the articles it selects.
    EXPECT_EQ(Query(loaded.get(), true), Query(filter.get(), true));
}

TEST_F(FilterStorage, TopFiltersLoadHeaviestFirstWithWeightZeroBeforeAll) {
    for (auto [name, weight] :
         {std::pair<const char *, int16_t>{"two", 2}, {"zero", 0}, {"five", 5}, {"two again", 2}}) {
        auto f = Sample(name, weight);
        workshop->SaveFilter(f.get());
    }
    std::unique_ptr<TFilter> all(workshop->LoadAllFilters());
    EXPECT_EQ(all->Field, "*");
    std::vector<std::string> names;
    for (int i = 0; i < all->Children.Count(); ++i) {
        names.push_back(all->Children.GetItem(i)->Field);
        EXPECT_FALSE(all->Children.GetItem(i)->WriteThrough);
        EXPECT_EQ(all->Children.GetItem(i)->Children.Count(), 4);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"zero", "five", "two", "two again"}));
}

TEST_F(FilterStorage, SavingAgainReplacesTheStoredConditions) {
    auto filter = Sample("Edited", 1);
    workshop->SaveFilter(filter.get());
    std::unique_ptr<TFilter> loaded(workshop->LoadFilter(filter->Id));
    // Drop the group, rename, and save the loaded tree.
    loaded->Children.Delete(1);
    loaded->Field = "Edited twice";
    workshop->SaveFilter(loaded.get());
    std::unique_ptr<TFilter> again(workshop->LoadFilter(filter->Id));
    EXPECT_EQ(Describe(again.get()), Describe(loaded.get()));
    EXPECT_EQ(StoredNodes(), 4); // top, feed condition, joiner, tag condition
}

TEST_F(FilterStorage, ConditionsNoLongerInMemoryDoNotComeBack) {
    auto filter = Sample("Replaced", 1);
    workshop->SaveFilter(filter.get());
    // The editor makes a new tree for a stored smart feed: same id, none of the old nodes.
    auto replacement = Top({Cond("articles.flag", 3, 2, {"1"})}, "Replaced");
    replacement->Id = filter->Id;
    workshop->SaveFilter(replacement.get());
    std::unique_ptr<TFilter> loaded(workshop->LoadFilter(filter->Id));
    EXPECT_EQ(Describe(loaded.get()), Describe(replacement.get()));
    EXPECT_EQ(StoredNodes(), 2);
    EXPECT_EQ(db->Scalar("select count(*) from sqlfiltervalues"), 1);
}

TEST_F(FilterStorage, OnlyTopNodesOfOperatorZeroAreSaved) {
    auto child = Sample("child", 1);
    child->ParentId = 5;
    EXPECT_NE(RaisedBy([&] { workshop->SaveFilter(child.get()); }).find("You can only save rootnode !"),
              std::string::npos);
    auto joiner = Sample("joiner", 1);
    joiner->Operator = cFoAnd;
    EXPECT_EQ(RaisedBy([&] { workshop->SaveFilter(joiner.get()); }), kBadFilter);
    EXPECT_EQ(RaisedBy([&] { workshop->SaveFilter(nullptr); }), "Filter not assigned");
    EXPECT_EQ(StoredNodes(), 0);
}

TEST_F(FilterStorage, AFailedSaveStoresNothingAndKeepsNoRolledBackIds) {
    auto filter = Top({Cond("articles.flag", 3, 2, {"1"}), Join(2), Cond("", 3, 1, {"x"})}, "Broken");
    EXPECT_EQ(RaisedBy([&] { workshop->SaveFilter(filter.get()); }), kBadFilter);
    EXPECT_EQ(StoredNodes(), 0);
    // Before: the top node kept the id of its rolled-back row, and the next save failed the
    // assertion "Rootnode update failed !".
    EXPECT_EQ(filter->Id, 0);
    EXPECT_EQ(filter->Children.GetItem(0)->Id, 0);
    filter->Children.GetItem(2)->Field = "articles.title";
    workshop->SaveFilter(filter.get());
    EXPECT_EQ(StoredNodes(), 4);

    auto hostile = Top({Cond("articles.title) or (1=1", 3, 1, {"x"})}, "Hostile");
    EXPECT_EQ(RaisedBy([&] { workshop->SaveFilter(hostile.get()); }), kBadFilter);
    EXPECT_EQ(StoredNodes(), 4);
}

TEST_F(FilterStorage, AFailedSaveInTheCallersTransactionRollsItBack) {
    TTranWrapper tr(&db->conn);
    tr.start();
    auto good = Sample("good", 1);
    workshop->SaveFilter(good.get(), &tr);
    auto bad = Top({Cond("", 3, 1, {"x"})}, "bad");
    EXPECT_EQ(RaisedBy([&] { workshop->SaveFilter(bad.get(), &tr); }), kBadFilter);
    EXPECT_FALSE(tr.inTransaction());
    EXPECT_EQ(StoredNodes(), 0);
}

TEST_F(FilterStorage, AnEmptyNameIsStoredAsNoname) {
    auto filter = Sample("", 1);
    workshop->SaveFilter(filter.get());
    EXPECT_EQ(filter->Field, "noname");
    // A stored, write-through filter: before, the rename ran in the workshop's own transaction
    // and the save's update of the same row then failed as a concurrent update.
    std::unique_ptr<TFilter> loaded(workshop->LoadFilter(filter->Id));
    ASSERT_TRUE(loaded->WriteThrough);
    loaded->Field = "";
    workshop->SaveFilter(loaded.get());
    EXPECT_EQ(db->Rows("select field from sqlfilters where id=" + std::to_string(filter->Id))[0][0],
              "noname");
}

TEST_F(FilterStorage, NewRowsTakeTheirOwnIdsEvenWhenTheGeneratorMovesOn) {
    // Another attachment inserting at the same moment moves the generator on; the trigger plays
    // its part. Before, the id was read back from the generator and named the other row.
    db->Exec("CREATE TRIGGER test_other_insert FOR sqlfilters ACTIVE AFTER INSERT POSITION 0 AS "
             "DECLARE n INTEGER; BEGIN n = GEN_ID(SQLFilters_id_gen, 1); END");
    auto filter = Sample("Ids", 1);
    workshop->SaveFilter(filter.get());
    db->Exec("DROP TRIGGER test_other_insert");
    std::function<void(TFilter *)> check = [&](TFilter *n) {
        if (n->Operator != cFoNone || n == filter.get()) {
            auto rows = db->Rows("select field,opertype from sqlfilters where id=" + std::to_string(n->Id));
            ASSERT_EQ(rows.size(), 1u) << n->Field;
            EXPECT_EQ(rows[0][0], n->Field);
            EXPECT_EQ(rows[0][1], std::to_string(n->Operator));
        }
        for (int i = 0; i < n->Children.Count(); ++i)
            check(n->Children.GetItem(i));
    };
    check(filter.get());
    std::unique_ptr<TFilter> loaded(workshop->LoadFilter(filter->Id));
    EXPECT_EQ(Describe(loaded.get()), Describe(filter.get()));
}

TEST_F(FilterStorage, LongFieldsAreCutTo512Characters) {
    std::string name;
    for (int i = 0; i < 600; ++i)
        name += "\xC3\xA9"; // two bytes, one character
    auto filter = Sample(name, 1);
    workshop->SaveFilter(filter.get());
    std::unique_ptr<TFilter> loaded(workshop->LoadFilter(filter->Id));
    EXPECT_EQ(loaded->Field, name.substr(0, 1024));
}

TEST_F(FilterStorage, ACycleOfStoredParentLinksEndsTheWalk) {
    auto filter = Sample("Normal", 1);
    workshop->SaveFilter(filter.get());
    // A row with id 0 is its own parent: its children are every top-level filter, itself included.
    db->Exec("insert into sqlfilters(id,parent_node,field,opertype,datatype) values(0,0,'Zero',0,1)");
    std::unique_ptr<TFilter> all(workshop->LoadAllFilters());
    ASSERT_EQ(all->Children.Count(), 2);
    std::set<std::string> names;
    for (int i = 0; i < all->Children.Count(); ++i) {
        TFilter *f = all->Children.GetItem(i);
        names.insert(f->Field);
        EXPECT_EQ(f->Children.Count(), f->Field == "Zero" ? 0 : 4) << f->Field;
    }
    EXPECT_EQ(names, (std::set<std::string>{"Normal", "Zero"}));
}

TEST_F(FilterStorage, DeletingRemovesRowsValuesAndCustomVariables) {
    auto filter = Sample("Doomed", 1);
    workshop->SaveFilter(filter.get());
    const int top = filter->Id, first = filter->Children.GetItem(0)->Id;
    db->Exec("insert into variables(itemid,type_,variablename_,value_) values(" + std::to_string(top) +
             ",'filter','downloadenclosures','true')");
    db->Exec("insert into variables(itemid,type_,variablename_,value_) values(" + std::to_string(first) +
             ",'filter','x','y')");
    // A stored condition the tree in memory does not know.
    db->Exec("insert into sqlfilters(parent_node,field,opertype,datatype) values(" + std::to_string(top) +
             ",'articles.flag',3,2)");

    workshop->DeleteFilter(filter.get(), true);
    EXPECT_EQ(StoredNodes(), 1);
    EXPECT_EQ(db->Scalar("select count(*) from sqlfiltervalues"), 0);
    EXPECT_EQ(db->Scalar("select count(*) from variables where type_='filter'"), 1);

    workshop->DeleteFilter(filter.get(), false);
    EXPECT_EQ(StoredNodes(), 0);
    EXPECT_EQ(db->Scalar("select count(*) from variables where type_='filter'"), 0);
}

TEST_F(FilterStorage, WriteThroughSettersUpdateTheStoredRow) {
    auto filter = Sample("Before", 1);
    workshop->SaveFilter(filter.get());
    std::unique_ptr<TFilter> loaded(workshop->LoadFilter(filter->Id));
    loaded->SetField("After");
    loaded->SetWeight(9);
    loaded->SetDataType(2);
    EXPECT_EQ(
        db->Rows("select field,weight,datatype from sqlfilters where id=" + std::to_string(filter->Id))[0],
        (std::vector<std::string>{"After", "9", "2"}));
    loaded->SetField(""); // an empty name is not written
    EXPECT_EQ(db->Rows("select field from sqlfilters where id=" + std::to_string(filter->Id))[0][0], "After");

    // Loaded into a container: the top nodes and their children do not write through.
    std::unique_ptr<TFilter> all(workshop->LoadAllFilters());
    TFilter *top = all->Children.GetItem(0);
    top->SetField("Not stored");
    top->Children.GetItem(0)->SetField("articles.id");
    EXPECT_EQ(db->Rows("select field from sqlfilters where id=" + std::to_string(top->Id))[0][0], "After");
    EXPECT_EQ(db->Scalar("select count(*) from sqlfilters where field='articles.id'"), 0);
}

TEST_F(FilterStorage, CopiesKeepIdsOfTheTopAndItsChildrenOnly) {
    auto filter = Sample("Source", 4);
    workshop->SaveFilter(filter.get());
    std::unique_ptr<TFilter> kept(workshop->CopyFilter(filter.get(), nullptr, true));
    EXPECT_EQ(Describe(kept.get()), Describe(filter.get()));
    EXPECT_EQ(kept->Id, filter->Id);
    EXPECT_EQ(kept->FolderId, 0);
    EXPECT_FALSE(kept->WriteThrough);
    for (int i = 0; i < kept->Children.Count(); ++i) {
        EXPECT_EQ(kept->Children.GetItem(i)->Id, filter->Children.GetItem(i)->Id);
        EXPECT_EQ(kept->Children.GetItem(i)->ParentId, 0);
    }
    EXPECT_EQ(kept->Children.GetItem(1)->Children.GetItem(0)->Id, 0);

    std::unique_ptr<TFilter> fresh(workshop->CopyFilter(filter.get(), nullptr, false));
    EXPECT_EQ(fresh->Id, 0);
    EXPECT_EQ(fresh->Children.GetItem(0)->Id, 0);

    // Into a given target: its own fields stay, the children are appended.
    auto target = Top({Cond("articles.flag", 3, 2, {"1"}), Join(2)}, "Target");
    workshop->CopyFilter(filter.get(), target.get(), false);
    EXPECT_EQ(target->Field, "Target");
    EXPECT_EQ(target->Children.Count(), 6);
}

TEST_F(FilterStorage, TheGlobalLockIsReentrantAndSerialisesWorkshops) {
    auto filter = Sample("Locked", 1);
    std::unique_lock<std::recursive_mutex> lock(GlobalFilterLock);
    workshop->SaveFilter(filter.get()); // the same thread takes it again
    std::atomic<bool> loaded{false};
    std::thread other([&] {
        TFilterWorkShop second(&db->conn);
        std::unique_ptr<TFilter> all(second.LoadAllFilters());
        loaded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(loaded.load());
    lock.unlock();
    other.join();
    EXPECT_TRUE(loaded.load());
}

} // namespace
