// The archive the benchmarks share: 300,000 articles over 1,000 feeds ("Feed number n", link
// "http://feeds.example/n/rss", ids 1-1000), 200 keywords, enclosures on every tenth article; old
// articles mostly read. Kept at $NYRVO_FILTERS_BENCH_DB (default /tmp/nyrvo-filters-bench-v1.fdb) and
// reused by later runs; delete the file to seed again.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kelpo_Compability.h"
#include "kelpo_tables.h"

namespace {

using namespace kelpo;

// EnsureSeededArchive is the entry point: it returns the path of the shared database and has Seed
// build the file when none exists. Seed fills feeds and keywords first, then articles, then the
// rows that refer to articles, each stage in a transaction of its own. Row ids are assigned by the
// loops, so later stages can refer to them without reading anything back. The keyword choices are
// held in memory between the article stage and the link stage.
constexpr int kFeeds = 1000;
constexpr int kArticles = 300000;
constexpr int kKeywords = 200;
constexpr int kSmartFeeds = 200;

inline std::string DbPath() {
    const char *env = std::getenv("NYRVO_FILTERS_BENCH_DB");
    // An empty variable counts as unset and gives the default path.
    return env && *env ? env : "/tmp/nyrvo-filters-bench-v1.fdb";
}

inline TDateTime NowUtc() {
    using namespace std::chrono;
    // Days as a floating-point number, where 25569 is the day number of 1970-01-01 counted from
    // 1899-12-30. For example, 129,600,000 ms after the epoch is 1.5 days and gives 25570.5, noon
    // on 1970-01-02.
    return 25569.0 +
           static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) /
               86400000.0;
}

// Sixteen words; the word distribution in Seed draws indexes 0 to 15 and must be changed together
// with this list.
const char *kWords[] = {"firebird", "release", "kernel",  "market", "election", "weather",
                        "football", "science", "climate", "budget", "space",    "music",
                        "health",   "travel",  "review",  "update"};

// Runs a single statement in its own transaction and commits before returning, so Seed's next
// transaction starts with the trigger already switched.
inline void Exec(TDbConnWrapper &db, const std::string &sql) {
    TTranWrapper tr(&db);
    tr.start();
    TQueryWrapper q(&tr);
    q.sql().add(sql);
    q.execute();
    q.close();
    tr.commit();
}

// One prepared statement per table, one transaction per table, asynchronous writes.
inline void Seed(const std::string &path) {
    TDbConnWrapper db;
    db.setFileName(path);
    db.setAsyncWrites(true);
    db.create();
    {
        TkelpoGenerateTables tables(&db);
        tables.CreateMissingTables();
    }
    // The keyword-cache trigger would update each article once per keyword; the cache is written
    // with the article instead.
    Exec(db, "ALTER TRIGGER ARTICLE_KEYWORDCache INACTIVE");
    // The fixed seed makes the random draws repeat with the same standard library. Dates still
    // differ between seedings, because ages are subtracted from the current time.
    std::mt19937 rng(20261221);
    const TDateTime now = NowUtc();
    auto started = std::chrono::steady_clock::now();
    {
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add("insert into feeds(feed_id,title,link,homepage) values(?,?,?,?)");
        q.prepare();
        for (int f = 1; f <= kFeeds; ++f) {
            q.setParamInt(0, f);
            q.setParamString(1, "Feed number " + std::to_string(f));
            q.setParamString(2, "http://feeds.example/" + std::to_string(f) + "/rss");
            q.setParamString(3, "http://feeds.example/" + std::to_string(f));
            q.execute();
        }
        q.sql().clear();
        q.sql().add("insert into keywords(id,value_) values(?,?)");
        q.prepare();
        for (int k = 1; k <= kKeywords; ++k) {
            q.setParamInt(0, k);
            q.setParamString(1, "tag" + std::to_string(k));
            q.execute();
        }
        tr.commit();
    }
    // Indexed by article id, which starts at 1, so there is one extra slot and slot 0 stays empty.
    std::vector<std::vector<int>> articleKeywords(static_cast<size_t>(kArticles) + 1);
    {
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add("insert into articles(id,guid,feed_id,created,modified,title,summary,creator,body,link,"
                    "readstatus,flag,rating,keywordCache) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        q.prepare();
        std::uniform_real_distribution<double> age(0, 90); // days
        std::uniform_int_distribution<int> word(0, 15), pct(0, 99), kwCount(0, 3), kw(1, kKeywords);
        for (int a = 1; a <= kArticles; ++a) {
            // Deals articles out in turn: article 1 goes to feed 1, 1000 to feed 1000, 1001 to
            // feed 1 again. Each feed ends up with 300.
            const int feed = (a - 1) % kFeeds + 1;
            const double ageDays = age(rng);
            const std::string title =
                std::string(kWords[word(rng)]) + " " + kWords[word(rng)] + " news item " + std::to_string(a);
            std::string cache;
            auto &kws = articleKeywords[static_cast<size_t>(a)];
            // Draws zero to three keywords. A repeat is skipped, not drawn again, so no article
            // gets the same keyword twice: draws 5, 5, 12 leave two keywords and the cache "tag5,
            // tag12".
            for (int n = kwCount(rng); n > 0; --n) {
                int k = kw(rng);
                if (std::find(kws.begin(), kws.end(), k) != kws.end())
                    continue;
                kws.push_back(k);
                cache += (cache.empty() ? "" : ", ") + ("tag" + std::to_string(k));
            }
            q.setParamInt(0, a);
            q.setParamString(1, "guid-" + std::to_string(a));
            q.setParamInt(2, feed);
            q.setParamDateTime(3, now - ageDays);
            q.setParamDateTime(4, now - ageDays);
            q.setParamString(5, title);
            q.setParamString(6, "Summary of " + title);
            q.setParamString(7, "Author " + std::to_string(a % 97));
            q.setParamString(8, "<p>" + title + " and the body that goes with it.</p>");
            q.setParamString(9,
                             "http://feeds.example/" + std::to_string(feed) + "/item/" + std::to_string(a));
            // Old articles are mostly read, recent ones mostly unread.
            q.setParamInt(10, ageDays > 7 ? (pct(rng) < 95 ? 1 : 0) : (pct(rng) < 40 ? 1 : 0));
            q.setParamInt(11, pct(rng) < 3 ? 1 : 0);
            // The remainder gives ratings 0 to 5, nearly evenly spread.
            q.setParamInt(12, pct(rng) % 6);
            q.setParamString(13, cache);
            q.execute();
        }
        tr.commit();
    }
    {
        TTranWrapper tr(&db);
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().add("insert into article_keywords(article_id,keyword_id) values(?,?)");
        q.prepare();
        for (int a = 1; a <= kArticles; ++a)
            for (int k : articleKeywords[static_cast<size_t>(a)]) {
                q.setParamInt(0, a);
                q.setParamInt(1, k);
                q.execute();
            }
        q.sql().clear();
        q.sql().add("insert into enclosures(article_id,url_,type_,size_) values(?,?,?,?)");
        q.prepare();
        // Steps through articles 1, 11, 21 and so on, 30,000 in all. Those with remainder 1 modulo
        // 20 (1, 21, 41) get video, the ones between (11, 31) audio.
        for (int a = 1; a <= kArticles; a += 10) {
            q.setParamInt(0, a);
            q.setParamString(1, "http://media.example/" + std::to_string(a) + ".mp3");
            q.setParamString(2, a % 20 == 1 ? "video/mp4" : "audio/mpeg");
            q.setParamInt(3, 1000000 + a);
            q.execute();
        }
        tr.commit();
    }
    // Switched back on only after the keyword links are committed, since their inserts are what it
    // reacts to; users of the finished file get the trigger working.
    Exec(db, "ALTER TRIGGER ARTICLE_KEYWORDCache ACTIVE");
    db.close();
    std::printf("seeded %d articles over %d feeds in %.1f s\n", kArticles, kFeeds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// The seeded file's path, seeding it first when there is none.
inline std::string EnsureSeededArchive() {
    const std::string path = DbPath();
    if (!std::filesystem::exists(path)) {
        // Seeding goes to a side file that is renamed once complete. An interrupted run leaves
        // only the partial file, which the next run removes, so a file at path is one whose
        // seeding finished.
        const std::string partial = path + ".partial";
        std::filesystem::remove(partial);
        Seed(partial);
        std::filesystem::rename(partial, path);
    } else {
        // Existence is the only test, so a file seeded with other constants is reused as it is
        // until it is deleted.
        std::printf("reusing the seeded database %s\n", path.c_str());
    }
    return path;
}

} // namespace
