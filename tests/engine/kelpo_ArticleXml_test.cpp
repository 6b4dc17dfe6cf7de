// The article XML: the text treatments of titles, content and plain values, date patterns, and the
// documents of one article, of a list and of a smart feed written from a seeded database, each
// compared with its expected file under tests/data/article_xml and parsed back with libxml2.
//
// NYRVO_UPDATE_EXPECTED=1 rewrites the expected files from what is written (check the diff).
#include "kelpo_ArticleXml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kelpo_ArticlesByFilter.h"
#include "kelpo_BaseClasses.h"
#include "kelpo_Filters.h"
#include "kelpo_Utilities.h"
#include "kelpo_tables.h"
#include "platform/xml_document.h"
#include "support/test_support.h"

using namespace kelpo;
namespace px = platform::xml;

namespace {

// Runs fn and gives the text of the std::exception it throws, or "" when it returns normally. An
// exception whose text is empty therefore looks like none, and one not derived from std::exception
// passes through and fails the calling test.
std::string RaisedBy(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Text treatments

TEST(ArticleXmlText, UnwrapCDataTakesOnlyAWrapperNearTheStart) {
    // One input and the text expected after unwrapping. The opener may start at character index 19
    // at the latest: nineteen digits before it still unwrap, twenty leave the text as it was. The
    // row of twelve accented letters puts the opener at character 12 but byte 24, so counting
    // bytes would refuse it.
    struct Case {
        const char *text;
        const char *unwrapped;
    } cases[] = {
        {"<![CDATA[<p>x</p>]]>", "<p>x</p>"},
        {"  \n<![CDATA[inside]]> after", "inside"}, // what stands around it is dropped
        {"<![CDATA[a]]>b]]>", "a"},                 // up to the first end marker
        {"<![CDATA[]]>", ""},
        {"0123456789012345678<![CDATA[x]]>", "x"},                                  // starts at character 19
        {"01234567890123456789<![CDATA[x]]>", "01234567890123456789<![CDATA[x]]>"}, // at 20
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9<![CDATA[x]]>",
         "x"},                                                // characters are counted, not bytes
        {"]]> then <![CDATA[x]]>", "]]> then <![CDATA[x]]>"}, // the first end lies before it
        {"<![CDATA[never closed", "<![CDATA[never closed"},
        {"no wrapper", "no wrapper"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UnwrapCData(c.text, cUnwrapCDataSection), c.unwrapped) << c.text;
    // The other mode leaves a wrapper alone and escapes each end marker in the text, here both of
    // them.
    EXPECT_EQ(UnwrapCData("a]]>b]]>", cEscapeCDataEnd), "a]]&gt;b]]&gt;");
    // The marker is found at the second bracket: the first "]" stays, "]]>" becomes "]]&gt;" and
    // the last ">" stays as it is, which gives "]]]&gt;>".
    EXPECT_EQ(UnwrapCData("]]]>>", cEscapeCDataEnd), "]]]&gt;>");
}

// One pass over the text: what a reference yields is not looked at again. The second argument
// lists characters whose references must stay, named or numeric: with "&<>" both "&lt;" and
// "&#60;" are kept while "&nbsp;" is still resolved. Unknown names, bad digits, the number 0 and a
// reference without its semicolon remain as written.
TEST(ArticleXmlText, ReferencesAreResolvedOnceAndUnknownOnesStay) {
    struct Case {
        const char *text;
        const char *keep;
        const char *resolved;
    } cases[] = {
        {"a &amp;amp; b", "", "a &amp; b"}, // once, not twice
        {"&lt;b&gt; &#65;&#x42; &quot;&apos;", "", "<b> AB \"'"},
        {"x&nbsp;y &eacute;", "", "x\xC2\xA0y \xC3\xA9"},
        {"bare & and &unknown; and &#xZZ; and &#0;", "", "bare & and &unknown; and &#xZZ; and &#0;"},
        {"<p>&lt;kept&gt; &amp; &#60; &nbsp;</p>", "&<>", "<p>&lt;kept&gt; &amp; &#60; \xC2\xA0</p>"},
        {"&amp", "", "&amp"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ResolveReferencesOnce(c.text, c.keep), c.resolved) << c.text;
}

TEST(ArticleXmlText, TitleContentAndFeedTitleTreatments) {
    // The wrapper goes first, then the tags, then one level of references: "&amp;amp;" ends as
    // "&amp;", which is what a reader of a CDATA section expects to resolve once more.
    EXPECT_EQ(ArticleXmlTitle("<![CDATA[<b>Bold</b> &amp;amp; more]]>"), "Bold &amp; more");
    // Tags go first (a lone ">" with them), so only a resolved reference can bring "]]>" back.
    EXPECT_EQ(ArticleXmlTitle("Ends ]]> here"), "Ends ]] here");
    // The reference resolves to ">", which would complete "]]>" and end the title's CDATA section,
    // so the marker is escaped again and the text comes out as it went in.
    EXPECT_EQ(ArticleXmlTitle("Ends ]]&gt; here"), "Ends ]]&gt; here");
    // Escaped markup alone is resolved to markup; inside real markup it stays escaped.
    EXPECT_EQ(ArticleXmlContent("&lt;b&gt;x&lt;/b&gt;", ""), "<b>x</b>");
    // Resolving "&lt;tag&gt;" here would turn text that the author wanted to show into a tag, so
    // content that already holds real markup keeps these references.
    EXPECT_EQ(ArticleXmlContent("<p>&lt;tag&gt;</p>", ""), "<p>&lt;tag&gt;</p>");
    // An empty body falls back to the summary; the next line shows that a body, once unwrapped, is
    // preferred to it.
    EXPECT_EQ(ArticleXmlContent("", "the summary"), "the summary");
    EXPECT_EQ(ArticleXmlContent("  <![CDATA[<p>wrapped</p>]]>", "s"), "<p>wrapped</p>");
    // The inner opener stands at character 22, behind "<p>leading text, then ", so it is too late
    // to count as a wrapper. It stays in the text, and its end marker is escaped because the
    // content is itself written into a CDATA section.
    EXPECT_EQ(ArticleXmlContent("<p>leading text, then <![CDATA[raw]]> tail</p>", ""),
              "<p>leading text, then <![CDATA[raw]]&gt; tail</p>");
    // A feed title has its reference resolved and its end marker escaped. Unlike an article title
    // it keeps its ">" here, since tags are not stripped from it.
    EXPECT_EQ(ArticleXmlFeedTitle("A &amp; B ]]>"), "A & B ]]&gt;");
    // A plain value is only resolved; escaping is left to the XML writer. The bare "&c=3" is no
    // reference and passes unchanged.
    EXPECT_EQ(ArticleXmlValue("http://x/?a=1&amp;b=2&c=3"), "http://x/?a=1&b=2&c=3");
}

// The prefix "nyc:" already uses the one colon that a qualified XML name may have, so colons in
// the tag become underscores, the second one in "a:b:c" as well. A space is replaced too, a
// leading digit gets an underscore before it because a name may not start with one, and an empty
// tag still gives a usable name.
TEST(ArticleXmlText, CustomNamesTurnTheirFirstColonAndInvalidCharacters) {
    EXPECT_EQ(ArticleXmlCustomName("media:thumbnail"), "nyc:media_thumbnail");
    EXPECT_EQ(ArticleXmlCustomName("plain"), "nyc:plain");
    EXPECT_EQ(ArticleXmlCustomName("a:b:c"), "nyc:a_b_c");
    EXPECT_EQ(ArticleXmlCustomName("9 lives"), "nyc:_9_lives");
    EXPECT_EQ(ArticleXmlCustomName(""), "nyc:_");
}

TEST(ArticleXmlText, DatePatterns) {
    const TDateTime t = EncodeDateTime(2026, 3, 7, 9, 5, 4, 30); // a Saturday
    // The expected short date is made by the C library, because "%x" depends on the locale of the
    // run. tm counts years from 1900 and months from 0, so 126 and 2 stand for March 2026.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    char shortDate[64];
    // strftime returns the number of characters written, or 0 when the result does not fit, so the
    // index stays inside the array and a failure leaves an empty text instead of undefined
    // contents.
    shortDate[std::strftime(shortDate, sizeof shortDate, "%x", &tm)] = '\0';
    // The text is a std::string because the first row contains the date computed above. The rows
    // also show that "m" is a month unless it follows an hour, that quoted parts are copied
    // without their quotes, that "tt" adds the seconds to "t", and that "zzz" pads 30 milliseconds
    // to "030".
    struct Case {
        const char *pattern;
        std::string text;
    } cases[] = {
        {"hh:nn ddddd", std::string("09:05 ") + shortDate},
        {"yyyy-mm-dd hh:nn:ss", "2026-03-07 09:05:04"},
        {"h:n:s d/m/yy", "9:5:4 7/3/26"},
        {"hh:mm", "09:05"}, // "mm" right after an hour is the minute
        {"ddd dddd mmm mmmm", "Sat Saturday Mar March"},
        {"t 'at' tt \"h\" zzz", "09:05 at 09:05:04 h 030"},
        {"HH:NN", "09:05"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FormatDateTimePattern(c.pattern, t), c.text) << c.pattern;
}

// ---------------------------------------------------------------------------------------------
// The seeded database

const TDateTime cModified = EncodeDateTime(2026, 12, 1, 8, 30, 0, 0); // UTC
// Used for the local time in "ny:updated". Minutes are "nn"; with the two-hour offset of the
// fixture, cModified comes out as "2026-12-01 10:30".
const char *const cDateFormat = "yyyy-mm-dd hh:nn";

// A database file in its own temporary directory, with the tables created but no rows. Member
// order matters: the initializer of file uses dir, and since members are destroyed in reverse
// order the connection goes before the directory does.
struct SeedDatabase {
    testsupport::TempDir dir;
    std::filesystem::path file = dir / "articles.fdb";
    TDbConnWrapper conn;

    SeedDatabase() {
        conn.setFileName(file.string());
        conn.setAsyncWrites(true);
        conn.create();
        TkelpoGenerateTables(&conn).CreateMissingTables();
    }

    // Runs one statement in a transaction of its own and commits it, so each row is stored before
    // the next helper call. The optional bind runs after prepare and before execute, the point at
    // which the parameters of the statement exist and can still be set.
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

    // The values of one article row. With dated false the modified column becomes NULL, not some
    // early date, so that the missing elements can be tested.
    struct Article {
        int id;
        int feed;
        std::string guid, title, summary, creator, body, link;
        bool dated;
        int readStatus, flag, rating;
    };
    // Parameters are numbered from 0 in the order of the column list, 0 for the id up to 12 for
    // modified. A column added in the middle moves the numbers of the ones behind it.
    void AddArticle(const Article &a) {
        Exec("insert into articles(id,feed_id,guid,title,summary,creator,body,link,readstatus,flag,rating,"
             "created,modified) values(?,?,?,?,?,?,?,?,?,?,?,?,?)",
             [&](TQueryWrapper &q) {
                 q.setParamInt(0, a.id);
                 q.setParamInt(1, a.feed);
                 q.setParamString(2, a.guid);
                 q.setParamString(3, a.title);
                 q.setParamString(4, a.summary);
                 q.setParamString(5, a.creator);
                 q.setParamString(6, a.body);
                 q.setParamString(7, a.link);
                 q.setParamInt(8, a.readStatus);
                 q.setParamInt(9, a.flag);
                 q.setParamInt(10, a.rating);
                 // Created orders the smart feed: the higher the id, the newer.
                 q.setParamDateTime(11, cModified - 1 + a.id / 1000.0);
                 if (a.dated)
                     q.setParamDateTime(12, cModified);
                 else
                     q.setParamNull(12);
             });
    }
    // Writes the keyword and then its link to the article. "update or insert" lets a second
    // article name a keyword id that is already stored; a plain insert would collide on the id.
    void AddKeyword(int articleId, int keywordId, const std::string &value) {
        Exec("update or insert into keywords(id,value_) values(?,?) matching(id)", [&](TQueryWrapper &q) {
            q.setParamInt(0, keywordId);
            q.setParamString(1, value);
        });
        Exec("insert into article_keywords(article_id,keyword_id) values(" + std::to_string(articleId) + "," +
             std::to_string(keywordId) + ")");
    }
    // Size 0 and an empty type are stored as given, not as NULL. Leaving them out of the document
    // is up to the code under test.
    void AddEnclosure(int articleId, const std::string &url, int size, const std::string &type) {
        Exec("insert into enclosures(article_id,url_,size_,type_) values(?,?,?,?)", [&](TQueryWrapper &q) {
            q.setParamInt(0, articleId);
            q.setParamString(1, url);
            q.setParamInt(2, size);
            q.setParamString(3, type);
        });
    }
    // A custom tag with its attributes (name, value) of an article; ids are given by the caller.
    void AddCustomTag(int articleId, int valueId, int definitionId, const std::string &tag,
                      const std::string &value,
                      const std::vector<std::pair<std::string, std::string>> &attrs) {
        // The tag definition may be shared by several values, so it is updated when its id exists.
        // The value row follows, and the attribute links below refer to that value by valueId.
        Exec("update or insert into customfield_definitions(customfield_id,customfield_tag) values(?,?) "
             "matching(customfield_id)",
             [&](TQueryWrapper &q) {
                 q.setParamInt(0, definitionId);
                 q.setParamString(1, tag);
             });
        Exec("insert into articles_customfields(id,article_id,customfield_id,value_) values(?,?,?,?)",
             [&](TQueryWrapper &q) {
                 q.setParamInt(0, valueId);
                 q.setParamInt(1, articleId);
                 q.setParamInt(2, definitionId);
                 q.setParamString(3, value);
             });
        // Attribute ids are derived from the value id so that callers need not number them: value
        // 1 gets 11 and 12 for two attributes, value 3 gets 31. This stays free of clashes for up
        // to ten attributes per value.
        int attrId = valueId * 10;
        for (const auto &[name, v] : attrs) {
            ++attrId;
            Exec("insert into customfield_attributes(id,attr_name) values(?,?)", [&](TQueryWrapper &q) {
                q.setParamInt(0, attrId);
                q.setParamString(1, name);
            });
            Exec("insert into articles_customfields_attr(articles_customfield_id,attrb_id,attr_value) "
                 "values(?,?,?)",
                 [&](TQueryWrapper &q) {
                     q.setParamInt(0, valueId);
                     q.setParamInt(1, attrId);
                     q.setParamString(2, v);
                 });
        }
    }
};

// Feeds: 1 with entities in its addresses and "]]>" in its title; 2 right-to-left. Articles:
// 101 every kind of child row and escaped plain values; 102 a wrapped body and "]]>" in its title;
// 103 right-to-left text without a date or creator; 104 escaped markup only, forbidden characters;
// 105 of a feed that does not exist; 106 deleted.
void Seed(SeedDatabase &db) {
    // The title holds an escaped ampersand, an end marker and something that looks like a tag. The
    // feed address is stored escaped and the homepage with a bare "&"; both must come out with
    // single ampersands.
    db.Exec("insert into feeds(feed_id,title,link,homepage,rtlEnabled) values(1,?,?,?,0)",
            [](TQueryWrapper &q) {
                q.setParamString(0, "News &amp; Views ]]> <daily>");
                q.setParamString(1, "http://a.example/feed?x=1&amp;y=2");
                q.setParamString(2, "http://a.example/?p=1&q=2");
            });
    db.Exec("insert into feeds(feed_id,title,link,homepage,rtlEnabled) values(2,?,?,?,1)",
            [](TQueryWrapper &q) {
                q.setParamString(0, "\xD7\x97\xD7\x93\xD7\xA9\xD7\x95\xD7\xAA"); // "news" in Hebrew
                q.setParamString(1, "http://rtl.example/feed");
                q.setParamString(2, "http://rtl.example/");
            });
    // Guid, creator and link hold escaped references, and the link mixes "&amp;" with a bare "&".
    // The body mixes real markup with escaped text, so its "&lt;" has to survive while its
    // "&nbsp;" is turned into the character.
    db.AddArticle({101, 1, "urn:g&amp;101", "<b>Hello</b> &amp;amp; world", "summary",
                   "Ann&nbsp;&amp;&nbsp;Bob", "<p>Markup &lt;kept&gt; &amp; x&nbsp;y</p>",
                   "http://x.example/a?b=1&amp;c=2&d=3", true, 1, 3, 4});
    db.AddKeyword(101, 1, "linux");
    db.AddKeyword(101, 2, "r&d");
    db.AddEnclosure(101, "http://e.example/a.mp3?x=1&amp;y=2", 0, "");
    db.AddEnclosure(101, "http://e.example/b.ogg", 1234, "audio/ogg");
    db.AddEnclosure(101, "", 99, "audio/mpeg"); // no address: not written
    db.AddCustomTag(101, 1, 1, "media:thumbnail", "",
                    {{"url", "http://t.example/1.jpg?s=1&amp;t=2"}, {"width", "120"}});
    db.AddCustomTag(101, 2, 2, "dc:subject", "x ]]> y <b>", {});
    db.AddCustomTag(101, 3, 3, "a:b:c", "odd name", {{"x:lang", "en"}});

    db.AddArticle({102, 1, "g102", "Title with ]]&gt; inside", "", "", "  <![CDATA[<p>Wrapped body</p>]]>  ",
                   "http://x.example/102", true, 0, 0, 0});
    db.AddArticle({103, 2, "g103", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "", "",
                   "<p dir=\"rtl\">\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA</p> <p>a longer text "
                   "<![CDATA[raw]]> end</p>",
                   "http://rtl.example/103", false, 0, 0, 0});
    // A name in Hebrew letters is an XML name; one with a multiplication sign is not.
    db.AddCustomTag(103, 4, 4, "he:\xD7\xA9\xD7\x9D", "hebrew name", {{"\xD7\xA9", "1"}});
    db.AddCustomTag(103, 5, 5, "bad\u00D7name", "not a name", {{"a\u00D7b", "2"}});
    // The characters 0x01 and 0x0B are not allowed in XML 1.0 while the tab is, so two of the
    // three must vanish. The body is empty, which makes the summary the content.
    db.AddArticle({104, 2, "g104", "Bell\x01 and tab\there",
                   "Escaped &lt;b&gt;bold&lt;/b&gt; &amp;amp; more\x0B", "", "", "http://rtl.example/104",
                   true, 1, 0, 0});
    db.AddArticle({105, 99, "g105", "Orphan", "", "", "body", "http://x.example/105", true, 0, 0, 0});
    db.AddArticle({106, 1, "g106", "Deleted", "", "", "body", "http://x.example/106", true, 0, 0, 0});
    // AddArticle does not write the deleted column, so the mark is set afterwards.
    db.Exec("update articles set deleted=1 where id=106");
}

// The document parses back as well-formed XML with the three namespaces on its root.
px::Document ParsedBack(const std::string &xml) {
    px::Document doc = px::Document::parse(xml);
    EXPECT_TRUE(doc.wellFormed()) << doc.errorText() << "\n" << xml;
    // Reading the root of a document that did not parse would add failures that say nothing new.
    // The failures recorded here do not stop the caller, which is why the tests assert ok()
    // themselves before they look at nodes.
    if (doc.ok()) {
        const px::Node root = doc.root();
        EXPECT_EQ(root.name(), "feed");
        EXPECT_EQ(root.attribute("xmlns"), cAtomNamespace);
        EXPECT_EQ(root.attribute("xmlns:ny"), cArticleXmlNamespace);
        EXPECT_EQ(root.attribute("xmlns:nyc"), cArticleXmlCustomNamespace);
    }
    return doc;
}

// Compares the document byte for byte with its file. While NYRVO_UPDATE_EXPECTED is set, to
// whatever value, the file is rewritten in binary mode and nothing is compared, so such a run does
// not prove the output right.
void ExpectMatchesFile(const std::string &xml, const std::string &name) {
    const std::filesystem::path file = testsupport::dataFile("article_xml/" + name);
    if (std::getenv("NYRVO_UPDATE_EXPECTED")) {
        std::ofstream(file, std::ios::binary) << xml;
        return;
    }
    EXPECT_EQ(xml, testsupport::readFile(file)) << name;
}

// Callers pass the name in capitals, "ENTRY" for the element "entry". The first match is returned,
// so "LINK" in an entry gives the article's own link and not an enclosure; a missing child gives a
// node that tests as false.
px::Node Child(const px::Node &parent, const std::string &upperName) {
    return parent.findChildElement(upperName);
}

// The database is seeded once for the suite and copied for each test, so a test may add rows, as
// the one with 230 articles does, without the others seeing them.
class ArticleXmlDocuments : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Local time two hours ahead of UTC (POSIX sign), so "ny:updated" shows the conversion.
        tz = std::make_unique<testsupport::ScopedEnv>("TZ", std::string("XYZ-2"));
        tzset();
        seed = std::make_unique<SeedDatabase>();
        Seed(*seed);
        // Closed so that the copies made by SetUp are taken from a file that no connection is
        // still writing to.
        seed->conn.close();
    }
    static void TearDownTestSuite() {
        // tzset runs last, after the object that set TZ is gone, so that the C library takes up
        // the value the variable has from then on.
        seed.reset();
        tz.reset();
        tzset();
    }

    // Each test works on its own copy of the seeded file.
    void SetUp() override {
        // A new fixture object, and with it a new directory, is made for each test, so the target
        // does not exist yet. copy_file without options would fail if it did.
        const std::filesystem::path copy = dir / "copy.fdb";
        std::filesystem::copy_file(seed->file, copy);
        conn.setFileName(copy.string());
        conn.open();
    }
    void TearDown() override { conn.close(); }

    // Builds the document of one article on this test's copy. rtl 1 asks for the "ny:rtlEnabled"
    // element, whose value then comes from the feed; rtl 0 leaves the element out.
    std::string Article(int id, int rtl = 1, const std::string &imageBase = "/opt/nyrvo/",
                        const std::string &format = cDateFormat) {
        // A recognisable text instead of an empty one: a missing article must give "", which shows
        // that the output is cleared even when nothing is written.
        std::string xml = "not cleared";
        BuildArticleXml(&conn, id, rtl, imageBase, format, xml);
        return xml;
    }

    // Builds the tree of a smart feed: the top node carries the feed's name in Field, and its one
    // child is the condition "feed_id in (...)". The child is handed to Children and not deleted
    // here.
    static std::unique_ptr<TFilter> SmartFeed(const std::string &name,
                                              std::initializer_list<std::string> feeds) {
        auto *cond = new TFilter(nullptr, false, true);
        cond->Field = "articles.feed_id";
        cond->Operator = cFoIn;
        cond->DataType = cFdInteger;
        for (const auto &f : feeds)
            cond->AddValue(f);
        auto top = std::make_unique<TFilter>(nullptr, false, true);
        top->Field = name;
        top->Children.Add(cond);
        return top;
    }

    static std::unique_ptr<testsupport::ScopedEnv> tz;
    static std::unique_ptr<SeedDatabase> seed;
    testsupport::TempDir dir;
    TDbConnWrapper conn;
};
std::unique_ptr<testsupport::ScopedEnv> ArticleXmlDocuments::tz;
std::unique_ptr<SeedDatabase> ArticleXmlDocuments::seed;

TEST_F(ArticleXmlDocuments, EachArticleMatchesItsExpectedFileAndParsesBack) {
    struct Case {
        int id;
        int rtl;
        const char *file;
    } cases[] = {
        {101, 1, "article_101.xml"},     // keywords, enclosures, custom tags, escaped plain values
        {102, 0, "article_102.xml"},     // wrapped body, "]]>" in the title, no rtl element
        {103, 1, "article_103_rtl.xml"}, // right-to-left, no date, no creator, CDATA inside content
        {104, 1, "article_104.xml"},     // summary of escaped markup, forbidden characters
    };
    for (const Case &c : cases) {
        const std::string xml = Article(c.id, c.rtl);
        ExpectMatchesFile(xml, c.file);
        // Also runs while the expected files are being rewritten, so a document that is not
        // well-formed fails even then.
        ParsedBack(xml);
    }
}

TEST_F(ArticleXmlDocuments, EntryElementsComeInTheContractOrder) {
    px::Document doc = ParsedBack(Article(101));
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> names;
    for (const px::Node &n : doc.root().childElements())
        names.push_back(n.name());
    EXPECT_EQ(names, (std::vector<std::string>{"title", "link", "ny:imagebase", "entry"}));
    names.clear();
    for (const px::Node &n : Child(doc.root(), "ENTRY").childElements())
        names.push_back(n.name());
    // The custom tags stand before the title, the two categories are the two keywords, and the
    // last two links are the enclosures. Article 101 has a third enclosure, but without an
    // address, so a third link here would be wrong.
    EXPECT_EQ(names,
              (std::vector<std::string>{"ny:status",      "ny:flag",   "ny:rating",  "ny:updated",
                                        "ny:rtlEnabled",  "source",    "ny:item_id", "nyc:media_thumbnail",
                                        "nyc:dc_subject", "nyc:a_b_c", "title",      "id",
                                        "link",           "author",    "updated",    "category",
                                        "category",       "content",   "link",       "link"}));
    const px::Node entry = Child(doc.root(), "ENTRY");
    EXPECT_EQ(Child(entry, "NY:STATUS").text(), "1");
    EXPECT_EQ(Child(entry, "NY:FLAG").text(), "3");
    EXPECT_EQ(Child(entry, "NY:RATING").text(), "4");
    EXPECT_EQ(Child(entry, "NY:UPDATED").text(), "2026-12-01 10:30"); // local, two hours ahead
    EXPECT_EQ(Child(entry, "UPDATED").text(), "2026-12-01T08:30Z");
    // The element is present because rtl was 1; its value 0 is the setting of feed 1.
    EXPECT_EQ(Child(entry, "NY:RTLENABLED").text(), "0");
    const px::Node content = Child(entry, "CONTENT");
    // The order of the attributes is part of the contract: "mode" before "type" in the document of
    // one article, the other way round in a smart feed.
    EXPECT_EQ(content.attributes()[0].name, "mode");
    EXPECT_EQ(content.attributes()[1].name, "type");
}

// Regression: plain values were escaped by the writer on top of an escaping of their own
// ("&amp;amp;"), and "&nbsp;" reached the document as an undeclared entity.
TEST_F(ArticleXmlDocuments, PlainValuesAreDecodedOnceAndEscapedOnce) {
    const std::string xml = Article(101);
    // The raw text is searched, because a parser would already have undone one level of escaping
    // and hidden the doubled one.
    EXPECT_EQ(xml.find("&amp;amp;"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("&nbsp;"), std::string::npos) << xml;
    px::Document doc = ParsedBack(xml);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(Child(doc.root(), "LINK").attribute("href"), "http://a.example/feed?x=1&y=2");
    const px::Node entry = Child(doc.root(), "ENTRY");
    EXPECT_EQ(Child(entry, "ID").text(), "urn:g&101");
    EXPECT_EQ(Child(entry, "LINK").attribute("href"), "http://x.example/a?b=1&c=2&d=3");
    // The literal is split before "Bob" because a hex escape takes in every hex digit that
    // follows: "\xA0Bob" would read the B as part of the number.
    EXPECT_EQ(Child(Child(entry, "AUTHOR"), "NAME").text(), "Ann\xC2\xA0&\xC2\xA0"
                                                            "Bob");
    EXPECT_EQ(Child(entry, "CATEGORY").nextSiblingElement().attribute("term"), "r&d");
    EXPECT_EQ(Child(entry, "NYC:MEDIA_THUMBNAIL").attribute("nyc:url"), "http://t.example/1.jpg?s=1&t=2");
    const px::Node source = Child(entry, "SOURCE");
    // The source holds two links, the feed address first and the homepage right after it.
    EXPECT_EQ(Child(source, "LINK").nextSiblingElement().attribute("href"), "http://a.example/?p=1&q=2");
    // Content keeps the escaping of text inside real markup.
    EXPECT_EQ(Child(entry, "CONTENT").text(), "<p>Markup &lt;kept&gt; &amp; x\xC2\xA0y</p>");
}

// Regression: "]]>" in a title, a feed title or a custom-tag value ended its CDATA section
// early, and control characters made the document unreadable for the style sheet.
TEST_F(ArticleXmlDocuments, EveryCDataSectionAndEveryCharacterStaysWellFormed) {
    {
        px::Document doc = ParsedBack(Article(102));
        ASSERT_TRUE(doc.ok());
        // Inside a CDATA section the parser resolves nothing, so the escaped marker is read back
        // literally as "]]&gt;", while "<daily>" passes as plain characters.
        EXPECT_EQ(Child(doc.root(), "TITLE").text(), "News & Views ]]&gt; <daily>");
        const px::Node entry = Child(doc.root(), "ENTRY");
        EXPECT_EQ(Child(entry, "TITLE").text(), "Title with ]]&gt; inside");
        EXPECT_EQ(Child(entry, "CONTENT").text(), "<p>Wrapped body</p>");
    }
    {
        px::Document doc = ParsedBack(Article(101));
        ASSERT_TRUE(doc.ok());
        EXPECT_EQ(Child(Child(doc.root(), "ENTRY"), "NYC:DC_SUBJECT").text(), "x ]]&gt; y <b>");
    }
    {
        const std::string xml = Article(104);
        EXPECT_EQ(xml.find('\x01'), std::string::npos);
        EXPECT_EQ(xml.find('\x0B'), std::string::npos);
        px::Document doc = ParsedBack(xml);
        ASSERT_TRUE(doc.ok());
        const px::Node entry = Child(doc.root(), "ENTRY");
        EXPECT_EQ(Child(entry, "TITLE").text(), "Bell and tab\there");
        // The escaped tags of the summary become markup, "&amp;amp;" loses one level, and the 0x0B
        // at its end is gone.
        EXPECT_EQ(Child(entry, "CONTENT").text(), "Escaped <b>bold</b> &amp; more");
    }
}

TEST_F(ArticleXmlDocuments, OptionalElementsAreLeftOut) {
    // No modified time: neither date; rtl 0: no rtl element; no creator: no author; empty image base.
    px::Document doc = ParsedBack(Article(103, 0, ""));
    ASSERT_TRUE(doc.ok());
    const px::Node entry = Child(doc.root(), "ENTRY");
    for (const char *absent : {"NY:UPDATED", "UPDATED", "NY:RTLENABLED", "AUTHOR"})
        EXPECT_FALSE(Child(entry, absent)) << absent;
    EXPECT_FALSE(Child(doc.root(), "NY:IMAGEBASE"));
    // An enclosure of size 0 has no size, one without a type no type.
    px::Document full = ParsedBack(Article(101));
    ASSERT_TRUE(full.ok());
    std::vector<px::Node> enclosures;
    // The article's own link is a "link" element too, so the enclosures are told apart by their
    // "rel" attribute.
    for (const px::Node &n : Child(full.root(), "ENTRY").childElements())
        if (n.attribute("rel") == "enclosure")
            enclosures.push_back(n);
    ASSERT_EQ(enclosures.size(), 2u);
    EXPECT_FALSE(enclosures[0].hasAttribute("size"));
    EXPECT_FALSE(enclosures[0].hasAttribute("type"));
    EXPECT_EQ(enclosures[1].attribute("size"), "1234");
    EXPECT_EQ(enclosures[1].attribute("type"), "audio/ogg");
}

TEST_F(ArticleXmlDocuments, AnEmptyDateFormatGivesTheIsoTime) {
    px::Document doc = ParsedBack(Article(101, 1, "", ""));
    ASSERT_TRUE(doc.ok());
    // Without a format the value is the UTC time with its "Z", 08:30, and not the local 10:30 that
    // a pattern gives.
    EXPECT_EQ(Child(Child(doc.root(), "ENTRY"), "NY:UPDATED").text(), "2026-12-01T08:30Z");
}

TEST_F(ArticleXmlDocuments, MissingArticlesGiveNothingAndOrphansRaise) {
    EXPECT_EQ(Article(999), "");
    EXPECT_EQ(Article(106), ""); // deleted
    EXPECT_EQ(Article(0), "");
    // Article 105 exists but its feed 99 has no row. That is an error, whereas an unknown or
    // deleted article just gives an empty text.
    EXPECT_EQ(RaisedBy([&] { Article(105); }), "Article not bound with feed");
    TDbConnWrapper closed;
    std::string xml;
    EXPECT_EQ(RaisedBy([&] { BuildArticleXml(&closed, 101, 1, "", "", xml); }), "No active connection");
}

TEST_F(ArticleXmlDocuments, SmartFeedMatchesItsExpectedFile) {
    auto filter = SmartFeed("Reading list", {"1", "2"});
    std::string xml;
    BuildFilterXml(&conn, filter.get(), 1, 100, 0, "articles.created desc", "/opt/nyrvo/", cDateFormat,
                   "Nyrvo 1.0", xml);
    ExpectMatchesFile(xml, "smart_feed.xml");
    px::Document doc = ParsedBack(xml);
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> names, items;
    for (const px::Node &n : doc.root().childElements()) {
        names.push_back(n.name());
        if (n.name() == "entry")
            items.push_back(Child(n, "NY:ITEM_ID").text());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"title", "generator", "ny:imagebase", "link", "entry", "entry",
                                               "entry", "entry"}));
    // Created grows with the id, so the descending order runs from 104 to 101. Article 105 belongs
    // to no feed of the filter and 106 is deleted.
    EXPECT_EQ(items, (std::vector<std::string>{"104", "103", "102", "101"}));
    EXPECT_EQ(Child(doc.root(), "TITLE").text(), "Reading list");
    EXPECT_EQ(Child(doc.root(), "LINK").attribute("href"), cArticleXmlNamespace);
    // Each entry's rtl flag and source come from the article's own feed.
    const px::Node first = Child(doc.root(), "ENTRY");
    // The first entry is 104 of feed 2, the right-to-left one. Taking the flag or the source from
    // feed 1 would show here.
    EXPECT_EQ(Child(first, "NY:RTLENABLED").text(), "1");
    EXPECT_EQ(Child(Child(first, "SOURCE"), "NY:FEED_ID").text(), "2");
    const px::Node content = Child(first, "CONTENT");
    EXPECT_EQ(content.attributes()[0].name, "type");
    EXPECT_EQ(content.attributes()[1].name, "mode");
}

TEST_F(ArticleXmlDocuments, SmartFeedWithoutNameLimitAndRtl) {
    auto filter = SmartFeed("", {"1"});
    std::string xml;
    // The count is 1 and the first row 5. Feed 1 has just two articles that are not deleted, so
    // applying the 5 would leave the document without an entry.
    BuildFilterXml(&conn, filter.get(), 0, 1, 5, "articles.created desc", "", "", "", xml);
    px::Document doc = ParsedBack(xml);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(Child(doc.root(), "TITLE").text(), "User defined feed");
    EXPECT_FALSE(Child(doc.root(), "GENERATOR"));
    EXPECT_FALSE(Child(doc.root(), "NY:IMAGEBASE"));
    std::vector<std::string> items;
    for (const px::Node &n : doc.root().childElements())
        if (n.name() == "entry") {
            items.push_back(Child(n, "NY:ITEM_ID").text());
            EXPECT_FALSE(Child(n, "NY:RTLENABLED"));
        }
    EXPECT_EQ(items, (std::vector<std::string>{"102"})); // the newest one; first is not used
}

TEST_F(ArticleXmlDocuments, ListWithoutFeedColumnsTakesEachArticlesOwnFeed) {
    auto filter = SmartFeed("x", {"1", "2"});
    auto list = TArticlesByFilter::Create(&conn);
    // The false asks for no feed columns, so the rows carry only a feed id and the writer has to
    // look up the title, addresses and rtl flag of each feed itself.
    list->FetchByFilter(filter.get(), false, 0, cAcmAll, cFgNone, nullptr,
                        ParseFilterOrder("articles.created"), 0, 0);
    ASSERT_EQ(list->Count(), 4);
    std::string xml;
    BuildArticleListXml(&conn, "Tom & Jerry", list.get(), "", cDateFormat, 1, "", xml);
    ExpectMatchesFile(xml, "list_without_feed_columns.xml");
    px::Document doc = ParsedBack(xml);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(Child(doc.root(), "TITLE").text(), "Tom & Jerry");
    const px::Node first = Child(doc.root(), "ENTRY"); // 101, of feed 1
    EXPECT_EQ(Child(Child(first, "SOURCE"), "LINK").attribute("href"), "http://a.example/feed?x=1&y=2");
    EXPECT_EQ(Child(first, "NY:RTLENABLED").text(), "0");
    // The children are read beside the list: its rows keep no loaded child collections.
    for (int i = 0; i < list->Count(); ++i) {
        EXPECT_EQ(list->GetItem(i)->Keywords->Count(), 0);
        EXPECT_EQ(list->GetItem(i)->CustomTags->Count(), 0);
        EXPECT_EQ(list->GetItem(i)->Enclosures->Count(), 0);
    }
}

// The children are read for 100 articles at a time: each entry gets its own across the batches.
TEST_F(ArticleXmlDocuments, LongListsKeepEachArticlesChildren) {
    // More than two full batches of 100, with a last one of 30, so the borders between batches and
    // a partly filled batch are both passed.
    constexpr int kCount = 230;
    {
        TTranWrapper tr(&conn);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().setText("insert into feeds(feed_id,title,link) values(3,'many','http://m.example/')");
        q.execute();
        q.close();
        // Ids run from 1001 to 1230, and article number i is dated i days after the base date, so
        // the newest has the highest id. Each article gets one keyword with its own id in the
        // text, which makes a keyword given to the wrong entry visible.
        for (int i = 1; i <= kCount; ++i) {
            const std::string id = std::to_string(1000 + i);
            for (const std::string &sql :
                 {"insert into articles(id,feed_id,guid,title,body,created,modified) values(" + id + ",3,'g" +
                      id + "','t" + id + "','b'," + std::to_string(i) +
                      "+cast('2026-01-01' as timestamp),null)",
                  "insert into keywords(id,value_) values(" + id + ",'k" + id + "')",
                  "insert into article_keywords(article_id,keyword_id) values(" + id + "," + id + ")"}) {
                q.sql().setText(sql);
                q.execute();
                q.close();
            }
            if (i % 7 == 0) {
                q.sql().setText("insert into enclosures(article_id,url_) values(" + id +
                                ",'http://m.example/" + id + ".mp3')");
                q.execute();
                q.close();
            }
        }
        tr.commit();
    }
    auto filter = SmartFeed("many", {"3"});
    std::string xml;
    BuildFilterXml(&conn, filter.get(), 1, 0, 0, "articles.created desc", "", "", "", xml);
    px::Document doc = ParsedBack(xml);
    ASSERT_TRUE(doc.ok());
    // The entries come newest first, so the expected id counts down from 1230. The number of
    // entries is compared after the loop, since a document with too few would otherwise pass.
    int expected = 1000 + kCount, entries = 0;
    for (const px::Node &entry : doc.root().childElements()) {
        if (entry.name() != "entry")
            continue;
        ++entries;
        const std::string id = std::to_string(expected);
        EXPECT_EQ(Child(entry, "NY:ITEM_ID").text(), id);
        std::vector<std::string> terms, enclosures;
        for (const px::Node &n : entry.childElements()) {
            if (n.name() == "category")
                terms.push_back(n.attribute("term"));
            if (n.attribute("rel") == "enclosure")
                enclosures.push_back(n.attribute("url"));
        }
        EXPECT_EQ(terms, std::vector<std::string>{"k" + id}) << id;
        // Subtracting 1000 gives back the running number used while seeding; each seventh article
        // got one enclosure and the others must have none.
        EXPECT_EQ(enclosures, (expected - 1000) % 7 == 0
                                  ? std::vector<std::string>{"http://m.example/" + id + ".mp3"}
                                  : std::vector<std::string>{})
            << id;
        --expected;
    }
    EXPECT_EQ(entries, kCount);
}

// Regression: an empty list gave a document without any element, which no style sheet reads.
TEST_F(ArticleXmlDocuments, EmptyAndMissingLists) {
    auto filter = SmartFeed("Nothing", {"77"});
    std::string xml;
    BuildFilterXml(&conn, filter.get(), 1, 100, 0, "articles.created desc", "", "", "", xml);
    px::Document doc = ParsedBack(xml);
    ASSERT_TRUE(doc.ok());
    EXPECT_FALSE(Child(doc.root(), "ENTRY"));
    EXPECT_EQ(Child(doc.root(), "TITLE").text(), "Nothing");

    std::string untouched = "kept";
    // A null list returns without touching the output, unlike a missing article, whose output is
    // cleared.
    BuildArticleListXml(&conn, "t", nullptr, "", "", 1, "", untouched);
    EXPECT_EQ(untouched, "kept");
    TDbConnWrapper closed;
    // The list is null here as well, yet the call raises: the connection is checked before the
    // list.
    EXPECT_EQ(RaisedBy([&] { BuildArticleListXml(&closed, "t", nullptr, "", "", 1, "", untouched); }),
              "No active connection");
}

} // namespace
