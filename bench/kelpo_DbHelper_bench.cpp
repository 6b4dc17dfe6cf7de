// Articles stored per second through the insert helper: 30,000 articles, each with two links, two
// keywords (a category) and one custom field, one transaction per feed of 50 items, beside the raw
// rate of one prepared INSERT into Articles in one transaction for the same number of rows. Each
// run uses a fresh database file with the schema and asynchronous writes. Every article's links are
// new, its keywords come from a pool of 200 (so nearly all exist already) and the custom field's
// definition exists after the first article: the mix a feed worker sees. Also printed: the same
// rows by plain statements (what the schema's indexes and keyword-cache trigger cost by
// themselves) and the helper with each feed's links found or inserted in one call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelpo_BaseClasses.h"
#include "kelpo_DbHelper.h"
#include "kelpo_tables.h"

namespace fs = std::filesystem;
using namespace kelpo;

namespace {

// With kPerFeed at 50 this makes 600 transactions for each run through the helper or the plain
// statements.
constexpr int kArticles = 30000;
constexpr int kPerFeed = 50;
constexpr int kKeywordPool = 200;

// One rate is added per finished run, and main() takes the medians once all benchmarks are done. A
// vector stays empty when a command-line filter leaves its benchmark out.
std::vector<double> helperRates, rawRates;

// A database of its own for each run, in a fresh temporary directory that the destructor removes.
// Declare it before the transaction and the statements that use conn: locals are destroyed in
// reverse order, so those are gone before the connection closes.
struct ScratchDb {
    std::string dir;
    TDbConnWrapper conn;
    ScratchDb() {
        // mkdtemp overwrites the six X characters in the string's own buffer, so the path must be
        // a writable std::string, and templ holds the real directory name afterwards.
        std::string templ = (fs::temp_directory_path() / "nyrvo-bench-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp");
        dir = templ;
        conn.setFileName(dir + "/bench.fdb");
        conn.setAsyncWrites(true);
        conn.create();
        TkelpoGenerateTables(&conn).CreateMissingTables();
    }
    ~ScratchDb() {
        // The connection is closed first so that the database file is no longer in use when its
        // directory goes. The error_code overload of remove_all reports failure without throwing,
        // which matters because an exception leaving a destructor would end the program.
        conn.close();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Names repeat every 200 numbers: 5 and 205 both give "Topic 5". After the pool has been used
// once, later articles only meet names already stored.
std::string keyword(int i) {
    return "Topic " + std::to_string(i % kKeywordPool);
}

// batchLinks: the feed's links are resolved by one FindOrInsertLinks call before its items are
// stored (the new ones committed together), instead of one FindOrInsertLink per link.
double runThroughHelper(bool batchLinks) {
    ScratchDb db;
    TkelpoDbHelper helper;
    // Both statements hang on this one transaction, so a feed's articles, links and tags are
    // committed together.
    TTranWrapper tr(&db.conn);
    TQueryWrapper q(&tr);
    TQueryWrapper linkRow(&tr); // the worker's own statement for an article's link rows
    linkRow.sql().setText("insert into Articles_links(article_id,link_id) values(?,?)");
    int32_t feed;
    {
        tr.start();
        // The feed row is committed before the clock starts, so only the articles and what belongs
        // to them are timed.
        feed = helper.InsertFeed(&q, "rss", "en", "Benchmark feed", "http://bench.example/rss", 0);
        tr.commit();
    }
    auto start = std::chrono::steady_clock::now();
    for (int base = 0; base < kArticles; base += kPerFeed) {
        TNewCustomTagsClass nodes;
        // The cap matters only if kArticles stops being a multiple of kPerFeed; then the last feed
        // is shorter.
        const int end = std::min(base + kPerFeed, kArticles);
        // Each pair of i and k gives a different address, so in a fresh database no link has been
        // stored before. Both the batched and the single path use this function and so store the
        // same 60,000 links.
        auto linkOf = [](int i, int k) {
            return (k == 0 ? "http://bench.example/a/" : "http://bench.example/c/") + std::to_string(i);
        };
        tr.start();
        std::vector<int32_t> feedLinks;
        if (batchLinks) {
            // The order here, article by article with link 0 before link 1, is what the index into
            // feedLinks below counts on. For base 50, article 52 and k 1 the index is (52 - 50) *
            // 2 + 1 = 5, the sixth address pushed. Change one and the other must follow.
            std::vector<std::string> links;
            for (int i = base; i < end; ++i)
                for (int k = 0; k < 2; ++k)
                    links.push_back(linkOf(i, k));
            feedLinks = helper.FindOrInsertLinks(&q, links);
        }
        for (int i = base; i < end; ++i) {
            // The article goes in first because its link rows and its tags need the new id.
            int32_t article = helper.InsertArticle(&q, feed);
            std::string n = std::to_string(i);
            for (int k = 0; k < 2; ++k) {
                int32_t linkId = batchLinks ? feedLinks[static_cast<size_t>((i - base) * 2 + k)]
                                            : helper.FindOrInsertLink(&q, linkOf(i, k));
                linkRow.setParamInt(0, article);
                linkRow.setParamInt(1, linkId);
                linkRow.execute();
            }
            TNewCustomTagBaseProperty *field = nodes.Add("dc:subject", "Subject of article " + n);
            // Both keywords travel in one tag value, joined by the same comma that is passed to
            // StoreArticleCustomTags as separator. Article 30 gives "Topic 30,Topic 13", since 30
            // * 7 + 3 = 213 and 213 % 200 = 13.
            TNewCustomTagBaseProperty *cat =
                nodes.Add("cmdinscategory:", keyword(i) + "," + keyword(i * 7 + 3));
            // nodes gathers the tags of all the feed's articles, so each tag has to carry the id
            // of the article it belongs to.
            field->OwnerId = cat->OwnerId = article;
            field->Store = cat->Store = true;
        }
        // One call stores the tags of the whole feed. It comes after the loop, when every tag has
        // its owner, and before the commit, so that it shares the feed's transaction.
        helper.StoreArticleCustomTags(&q, {&nodes}, ",");
        tr.commit();
    }
    // The clock is read after the last commit, so the cost of all commits is in the figure.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    linkRow.unprepare();
    return kArticles / secs;
}

// The upper reference: one statement, prepared once, and a single commit for all rows. The start
// of the transaction, the prepare and the commit are all inside the timed span.
double runRawInsert() {
    ScratchDb db;
    TTranWrapper tr(&db.conn);
    TQueryWrapper q(&tr);
    auto start = std::chrono::steady_clock::now();
    tr.start();
    q.sql().setText("insert into Articles(feed_id,created) values(?,?)");
    q.prepare();
    for (int i = 0; i < kArticles; ++i) {
        q.setParamInt(0, 1);
        // Each row is one second later than the one before, with a day counted as 1: row 3600 lies
        // 1/24 above the first. The divisor must stay a floating-point number, because integer
        // division would give 0 for every row here.
        q.setParamDateTime(1, 45000.0 + i / 86400.0);
        q.execute();
    }
    tr.commit();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    q.unprepare();
    return kArticles / secs;
}

// The same rows written by plain prepared statements in the feed's transaction, without look-ups
// or duplicate checks: what the schema itself (indexes, keyword-cache trigger) costs.
double runPlainStatements() {
    ScratchDb db;
    TTranWrapper tr(&db.conn);
    // Every statement made here is tied to tr, so it runs in whatever transaction tr has open at
    // the time.
    auto stmt = [&](const char *sql) {
        auto q = std::make_unique<TQueryWrapper>(&tr);
        q->sql().setText(sql);
        return q;
    };
    // The position in this vector is the keyword's number in the pool, so the timed loop gets an
    // id by index and needs no query.
    std::vector<int32_t> keywordIds;
    tr.start();
    {
        auto kw = stmt("insert into keywords(value_,isuserdefined) values(?,0) returning id");
        for (int i = 0; i < kKeywordPool; ++i) {
            kw->setParamString(0, "topic " + std::to_string(i));
            kw->execute();
            keywordIds.push_back(kw->fieldAsInt(0));
        }
        // This is the first definition in a new database, and the custom field insert below relies
        // on that by naming customfield_id 1 outright.
        auto def = stmt("insert into Customfield_definitions(customfield_tag) values('dc:subject')");
        def->execute();
    }
    tr.commit();
    // The statement objects are made once, outside the clock, and reused for all articles, so the
    // loop only sets parameters and executes.
    auto article = stmt("insert into Articles(feed_id,created) values(?,?) returning id");
    auto link = stmt("insert into links(link) values(?) returning link_id");
    auto articleLink = stmt("insert into Articles_links(article_id,link_id) values(?,?)");
    auto pair = stmt("insert into Article_KeyWords(article_id,keyword_id) values(?,?)");
    auto value = stmt("insert into articles_customfields(article_id,customfield_id,value_) values(?,1,?)");
    auto start = std::chrono::steady_clock::now();
    for (int base = 0; base < kArticles; base += kPerFeed) {
        tr.start();
        for (int i = base; i < base + kPerFeed && i < kArticles; ++i) {
            article->setParamInt(0, 1);
            article->setParamDateTime(1, 45000.0);
            article->execute();
            // The id comes from the insert's returning clause and is copied out at once, as the
            // link, keyword and custom field rows below all need it.
            int32_t id = article->fieldAsInt(0);
            std::string n = std::to_string(i);
            for (const std::string &l : {"http://bench.example/a/" + n, "http://bench.example/c/" + n}) {
                link->setParamString(0, l);
                link->execute();
                articleLink->setParamInt(0, id);
                // The link id is read straight from the insert just executed; the next pass of the
                // loop executes link again for another address.
                articleLink->setParamInt(1, link->fieldAsInt(0));
                articleLink->execute();
            }
            // The two numbers differ by 6 * i + 3, which is odd and so never a multiple of 200.
            // For i = 33 they are 33 and 234 % 200 = 34.
            for (int k : {i % kKeywordPool, (i * 7 + 3) % kKeywordPool}) { // never the same one
                pair->setParamInt(0, id);
                pair->setParamInt(1, keywordIds[static_cast<size_t>(k)]);
                pair->execute();
            }
            value->setParamInt(0, id);
            value->setParamString(1, "Subject of article " + n);
            value->execute();
        }
        tr.commit();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return kArticles / secs;
}

std::vector<double> plainRates;
void BM_SameRowsByPlainStatements(benchmark::State &state) {
    for (auto _ : state) {
        double rate = runPlainStatements();
        plainRates.push_back(rate);
        // Turns the rate back into the seconds that were measured: 10,000 articles per second
        // becomes 3 seconds. With UseManualTime this is the time reported, so creating and
        // deleting the database stays out of it. The other benchmarks here do the same.
        state.SetIterationTime(kArticles / rate);
        state.counters["articles/s"] = rate;
    }
}

std::vector<double> batchedRates;
void BM_ArticlesThroughInsertHelperLinksPerFeed(benchmark::State &state) {
    for (auto _ : state) {
        double rate = runThroughHelper(true);
        batchedRates.push_back(rate);
        state.SetIterationTime(kArticles / rate);
        state.counters["articles/s"] = rate;
    }
}

void BM_ArticlesThroughInsertHelper(benchmark::State &state) {
    for (auto _ : state) {
        double rate = runThroughHelper(false);
        helperRates.push_back(rate);
        state.SetIterationTime(kArticles / rate);
        state.counters["articles/s"] = rate;
    }
}

void BM_RawSingleStatementInsert(benchmark::State &state) {
    for (auto _ : state) {
        double rate = runRawInsert();
        rawRates.push_back(rate);
        state.SetIterationTime(kArticles / rate);
        state.counters["rows/s"] = rate;
    }
}

// One iteration is one complete run on a new database, and three repetitions put three rates into
// the vector, from which main() takes the middle one.
BENCHMARK(BM_RawSingleStatementInsert)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameRowsByPlainStatements)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArticlesThroughInsertHelper)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArticlesThroughInsertHelperLinksPerFeed)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Takes a copy, so sorting leaves the caller's vector in the order of the runs. An empty vector
// gives 0, and an even count gives the upper of the two middle values: 3 for 1, 2, 3, 4.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double helper = median(helperRates), raw = median(rawRates);
    // A median of 0 means that benchmark did not run. Without both figures there is nothing to
    // compare, and the division by raw below would have no meaning.
    if (helper > 0 && raw > 0) {
        std::printf("\n%d articles, median of %zu runs each (asynchronous writes):\n", kArticles,
                    helperRates.size());
        std::printf("  raw single-statement INSERT into Articles, one transaction: %10.0f rows/s\n", raw);
        std::printf("  through the insert helper (2 links, 2 keywords, 1 custom field each,\n"
                    "  %d articles per transaction):                              %10.0f articles/s\n",
                    kPerFeed, helper);
        std::printf("  helper / raw: %.3f\n", helper / raw);
        std::printf("  the same rows by plain prepared statements, no look-ups:   %10.0f articles/s\n",
                    median(plainRates));
        // This line is left out when the batched benchmark was filtered away, whereas the plain
        // statements' line above would show 0.
        if (!batchedRates.empty())
            std::printf(
                "  through the helper, each feed's links by one FindOrInsertLinks: %4.0f articles/s\n",
                median(batchedRates));
    }
    return 0;
}
