// The Full layout's wait: the article XML of a smart feed's 100 newest articles (fetch, the keywords,
// custom tags and enclosures of each, serialisation), and the XML of one article as the article view
// asks for it on every selection. The database holds 5,000 articles of 25 feeds, each with a body of
// about 2 KB and two keywords; every third article has an enclosure, every fifth a custom tag with
// an attribute. It is seeded into a temporary folder that is removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "kelpo_ArticleXml.h"
#include "kelpo_ArticlesByFilter.h"
#include "kelpo_Filters.h"
#include "kelpo_Utilities.h"
#include "kelpo_tables.h"

namespace fs = std::filesystem;
using namespace kelpo;

namespace {

constexpr int kFeeds = 25;
constexpr int kArticles = 5000;
constexpr int kKeywords = 200;

// Shared by the benchmarks: SetUp fills all three before any run, and they stay unchanged until
// TearDown.
std::string gDir;
std::unique_ptr<TDbConnWrapper> gDb;
std::unique_ptr<TFilter> gFilter;

// Runs one statement without parameters. Callers paste values straight into the text, so these
// must not contain a single quote.
void Run(TTranWrapper &tr, const std::string &sql) {
    TQueryWrapper q(&tr);
    q.sql().setText(sql);
    q.execute();
    q.close();
}

// Writes everything in one transaction, with feeds, keywords and the custom field definition
// before the articles that refer to them by id.
void Seed(TDbConnWrapper &db) {
    TTranWrapper tr(&db);
    tr.start();
    // The title holds an already escaped ampersand and the link a bare one, so the XML is built
    // from both forms.
    for (int f = 1; f <= kFeeds; ++f)
        Run(tr, "insert into feeds(feed_id,title,link,homepage) values(" + std::to_string(f) + ",'Feed " +
                    std::to_string(f) + " &amp; friends','http://f" + std::to_string(f) +
                    ".example/rss?a=1&b=2','http://f" + std::to_string(f) + ".example/')");
    for (int k = 1; k <= kKeywords; ++k)
        Run(tr, "insert into keywords(id,value_) values(" + std::to_string(k) + ",'keyword " +
                    std::to_string(k) + "')");
    Run(tr,
        "insert into customfield_definitions(customfield_id,customfield_tag) values(1,'media:thumbnail')");
    Run(tr, "insert into customfield_attributes(id,attr_name) values(1,'url')");

    // Whole sentences of 93 characters are added until 2,000 is reached: 22 of them, giving 2,053
    // characters with the paragraph tags.
    std::string body = "<p>";
    while (body.size() < 2000)
        body +=
            "Some text of the article with <a href=\"http://x.example/?a=1&amp;b=2\">a link</a> &amp; more. ";
    body += "</p>";

    // Prepared once and executed for each article; parameters are numbered from 0 in the order of
    // the column list.
    TQueryWrapper a(&tr);
    a.sql().setText("insert into articles(id,feed_id,guid,title,summary,creator,body,link,created,modified) "
                    "values(?,?,?,?,?,?,?,?,?,?)");
    a.prepare();
    TQueryWrapper kw(&tr);
    kw.sql().setText("insert into article_keywords(article_id,keyword_id) values(?,?)");
    kw.prepare();
    const TDateTime start = EncodeDateTime(2026, 1, 1, 0, 0, 0, 0);
    for (int i = 1; i <= kArticles; ++i) {
        const std::string n = std::to_string(i);
        a.setParamInt(0, i);
        // Spreads the articles evenly, 200 to a feed: article 1 goes to feed 2, article 25 to feed
        // 1.
        a.setParamInt(1, 1 + i % kFeeds);
        a.setParamString(2, "urn:article:" + n);
        a.setParamString(3, "Article " + n + " &amp; <b>more</b>");
        a.setParamString(4, "Summary " + n);
        a.setParamString(5, "Author " + n);
        a.setParamString(6, body);
        a.setParamString(7, "http://x.example/article/" + n + "?utm=1&amp;x=2");
        // Dates count in days, so articles lie 14.4 minutes apart and a higher id is newer;
        // article 5000 falls 50 days after the start.
        a.setParamDateTime(8, start + i / 100.0);
        a.setParamDateTime(9, start + i / 100.0);
        a.execute();
        // The two keywords always differ: they could only coincide if 6i + 13, an odd number, were
        // a multiple of 200. Article 1 gets keywords 2 and 21.
        for (int k : {i % kKeywords + 1, (i * 7 + 13) % kKeywords + 1}) {
            kw.setParamInt(0, i);
            kw.setParamInt(1, k);
            kw.execute();
        }
        if (i % 3 == 0)
            Run(tr, "insert into enclosures(article_id,url_,size_,type_) values(" + n +
                        ",'http://e.example/" + n + ".mp3',123456,'audio/mpeg')");
        if (i % 5 == 0) {
            // The row reuses the article's id as its own, which lets the attribute row below refer
            // to it without a lookup. The value contains the sequence that ends a CDATA section,
            // so it cannot go into one unsplit.
            Run(tr, "insert into articles_customfields(id,article_id,customfield_id,value_) values(" + n +
                        "," + n + ",1,'thumbnail ]]> " + n + "')");
            Run(tr, "insert into articles_customfields_attr(articles_customfield_id,attrb_id,attr_value) "
                    "values(" +
                        n + ",1,'http://t.example/" + n + ".jpg')");
        }
    }
    a.close();
    kw.close();
    tr.commit();
}

void SetUp() {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/nyrvo-articlexml-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("no temporary folder");
    gDir = tmpl;
    gDb = std::make_unique<TDbConnWrapper>();
    gDb->setFileName(gDir + "/bench.fdb");
    gDb->setAsyncWrites(true);
    gDb->create();
    TkelpoGenerateTables(gDb.get()).CreateMissingTables();
    Seed(*gDb);

    // The smart feed: five of the feeds (1,000 articles), the 100 newest of them shown.
    auto *cond = new TFilter(nullptr, false, true);
    cond->Field = "articles.feed_id";
    cond->Operator = cFoIn;
    cond->DataType = cFdInteger;
    for (int f = 1; f <= 5; ++f)
        cond->AddValue(std::to_string(f));
    // The root node carries the feed's name in Field; the actual condition is its child.
    gFilter = std::make_unique<TFilter>(nullptr, false, true);
    gFilter->Field = "Bench feed";
    gFilter->Children.Add(cond);
}

// The connection is closed before the folder holding its database file is removed. With the error
// code, a failed removal does not throw.
void TearDown() {
    gFilter.reset();
    gDb->close();
    gDb.reset();
    std::error_code ec;
    fs::remove_all(gDir, ec);
}

// Each iteration starts from an empty string, so allocating and freeing the XML is part of the
// time. The counter reports the size from the last iteration.
void BM_SmartFeedXml100(benchmark::State &state) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string xml;
        BuildFilterXml(gDb.get(), gFilter.get(), 1, 100, 0, "articles.created desc", "/opt/nyrvo/",
                       "hh:nn ddddd", "Nyrvo", xml);
        bytes = xml.size();
        benchmark::DoNotOptimize(xml);
    }
    state.counters["xml_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SmartFeedXml100)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The share of the fetch alone: the same 100 rows with their feed columns, no XML.
void BM_SmartFeedFetchOnly(benchmark::State &state) {
    for (auto _ : state) {
        auto list = TArticlesByFilter::Create(gDb.get());
        // No grouping and no callback here; the order and the limit of 100 match the XML
        // benchmark, so the two times can be compared.
        list->FetchByFilter(gFilter.get(), true, 0, cAcmAll, cFgNone, nullptr,
                            ParseFilterOrder("articles.created desc"), 100, 0);
        benchmark::DoNotOptimize(list->Count());
    }
}
BENCHMARK(BM_SmartFeedFetchOnly)->Unit(benchmark::kMillisecond);

void BM_OneArticleXml(benchmark::State &state) {
    int id = 0;
    for (auto _ : state) {
        std::string xml;
        // Steps through the ids by 37 (1, 38, 75, ...). As 37 and 5,000 share no factor, all
        // articles are visited before one repeats, mixing those with and without enclosures and
        // custom tags.
        BuildArticleXml(gDb.get(), 1 + (id++ * 37) % kArticles, 1, "/opt/nyrvo/", "hh:nn ddddd", xml);
        benchmark::DoNotOptimize(xml);
    }
}
BENCHMARK(BM_OneArticleXml)->Unit(benchmark::kMicrosecond);

} // namespace

// Seeding happens once, outside the measured loops, and the database is removed only after the
// last benchmark has used it.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    SetUp();
    benchmark::RunSpecifiedBenchmarks();
    TearDown();
    benchmark::Shutdown();
    return 0;
}
