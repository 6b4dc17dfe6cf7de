// Hot-path text functions of a feed update, each beside a baseline measured in the same run:
// dates (the feed parsers' cascade) against glibc strptime + timegm, entity decoding and feed-link
// discovery against a plain memchr scan over the same bytes.
#include "kelpo_Utilities.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Three text functions are timed, each paired with a baseline over the same input, so the two
// figures of a pair can be compared directly. The inputs are function-local statics, built on
// first use; the benchmarks fetch them before their timed loops, so building them is not measured.
// Date runs report items per second, text runs bytes of input per second. Results go through
// DoNotOptimize so that the compiler cannot drop the work.
const std::vector<std::string> &DateMix() {
    static const std::vector<std::string> dates{
        "Mon, 02 Jan 2006 10:20:30 GMT",   "2006-01-02T10:20:30Z",
        "Tue, 10 Jun 2003 04:00:00 +0000", "2026-12-21T17:52:31+01:00",
        "Wed, 21 Dec 2026 17:52:31 -0500", "2003-12-13T18:30:02.25-05:00",
        "Thu, 05 Mar 2007 09:04:59 EST",   "2019-07-04T12:00:00Z",
        "Fri, 9 Nov 2018 23:59:59 +0530",  "2011-11-11T11:11:11.111+05:30",
        "Sat, 01 Jan 2000 00:00:00 PDT",   "2015-02-28T23:59:59-08:00",
    };
    return dates;
}

// The feed parsers' order: RFC 822 unless the first "-" is the fifth character, then W3C.
kelpo::TDateTime ParseFeedDate(const std::string &text, std::string &zone) {
    // The parser fills offset and zone, and ApplyZoneOffset then uses both to shift the parsed
    // value. The zone string belongs to the caller, so its buffer can be reused from call to call.
    double offset = 0;
    kelpo::TDateTime d;
    const size_t dash = text.find('-');
    // In "2006-01-02T10:20:30Z" the first dash is at index 4, so the RFC 822 attempt is skipped.
    // In "Wed, 21 Dec 2026 17:52:31 -0500" it is at index 26, and a text without a dash gives
    // npos; both try RFC 822 first.
    if (dash != 4) {
        try {
            d = kelpo::ParseRfc822DateTime(text, offset, zone);
            return kelpo::ApplyZoneOffset(zone, d, offset);
        } catch (const kelpo::Exception &) {
        }
    }
    // Reached for a dash at index 4 or after the RFC 822 attempt threw. Nothing catches an
    // exception here, so a text that neither parser takes ends in the caller.
    d = kelpo::ParseW3CDateTime(text, offset, zone);
    return kelpo::ApplyZoneOffset(zone, d, offset);
}

void BM_Dates_FeedCascade(benchmark::State &state) {
    const auto &dates = DateMix();
    std::string zone;
    zone.reserve(32);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseFeedDate(dates[i], zone));
        // The index wraps after the twelfth date. RFC 822 and W3C forms alternate in the list, so
        // the time per item is an average over both.
        if (++i == dates.size())
            i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Dates_FeedCascade);

void BM_Dates_Baseline_strptime(benchmark::State &state) {
    const auto &dates = DateMix();
    size_t i = 0;
    for (auto _ : state) {
        const std::string &s = dates[i];
        // Zeroed for each date because strptime sets just the fields its format names, and timegm
        // reads the rest too.
        struct tm t {};
        // Neither format covers fractions or zones, so strptime stops after the seconds:
        // "2026-12-21T17:52:31+01:00" becomes 17:52:31 taken as UTC. The baseline therefore does
        // less work than the cascade, which also applies the offset.
        const char *fmt = s.find('-') == 4 ? "%Y-%m-%dT%H:%M:%S" : "%a, %d %b %Y %H:%M:%S";
        benchmark::DoNotOptimize(strptime(s.c_str(), fmt, &t));
        benchmark::DoNotOptimize(timegm(&t));
        if (++i == dates.size())
            i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Dates_Baseline_strptime);

// About 200 KB of article text with a reference every 60 bytes or so.
const std::string &EntityText() {
    static const std::string text = [] {
        static const char *pieces[] = {
            "Lorem ipsum dolor sit amet, &ldquo;consectetur&rdquo; adipiscing elit ",
            "&amp; sed do eiusmod tempor &#8220;incididunt&#8221; ut labore et dolore ",
            "magna aliqua &ndash; Ut enim ad minim veniam, quis nostrud &lt;b&gt;exercitation&lt;/b&gt; ",
            "ullamco laboris nisi ut aliquip ex ea commodo consequat&hellip; Duis aute irure ",
            "dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat &#x2019;nulla&#x2019; ",
            "pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia. ",
        };
        std::string s;
        // The divisor must equal the number of pieces. The loop stops once 204,800 bytes are
        // reached, so the text overshoots by less than one piece.
        for (size_t i = 0; s.size() < 200 * 1024; ++i)
            s += pieces[i % 6];
        return s;
    }();
    return text;
}

void BM_DecodeEntities(benchmark::State &state) {
    const std::string &text = EntityText();
    std::string work;
    // Decoding changes the string in place, so each round needs a fresh copy. Reserving the full
    // size up front keeps that copy from allocating inside the timed loop.
    work.reserve(text.size());
    for (auto _ : state) {
        work.assign(text); // the copy is part of the measured work
        kelpo::DecodeHtmlEntities(work);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEntities);

// Jumps from match to match and steps one byte past each. For "a&b&" it finds index 1, then index
// 3, then searches zero bytes, gets null and returns 2. An empty string returns 0 the same way.
size_t CountByte(const std::string &s, char c) {
    size_t count = 0;
    const char *p = s.data();
    const char *end = p + s.size();
    while ((p = static_cast<const char *>(std::memchr(p, c, static_cast<size_t>(end - p))))) {
        ++count;
        ++p;
    }
    return count;
}

void BM_DecodeEntities_Baseline_memchr(benchmark::State &state) {
    const std::string &text = EntityText();
    for (auto _ : state)
        benchmark::DoNotOptimize(CountByte(text, '&'));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEntities_Baseline_memchr);

// A generated 200 KB blog page: a head with feed, style and icon links, then posts full of tags.
const std::string &BlogPage() {
    static const std::string page = [] {
        std::string s =
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>A blog</title>\n"
            "<link rel=\"stylesheet\" href=\"/css/site.css\" type=\"text/css\">\n"
            "<link rel=\"icon\" href=\"/favicon.ico\">\n"
            "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Posts\" href=\"/feed.xml\">\n"
            "<link rel=\"alternate\" type=\"application/atom+xml\" title=\"Atom\" href=\"atom.xml\">\n"
            "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Comments\" "
            "href=\"http://www.example.com/comments/feed\">\n"
            "<link rel=\"canonical\" href=\"http://www.example.com/blog/\">\n"
            "<script src=\"/js/app.js\"></script>\n</head>\n<body>\n";
        // The body stops growing 200 bytes short of 200 KB, which leaves room for the footer added
        // below.
        for (int n = 0; s.size() < 200 * 1024 - 200; ++n) {
            const std::string id = std::to_string(n);
            s += "<div class=\"post\" id=\"post-" + id + "\"><h2><a href=\"/2006/01/post-" + id +
                 ".html\">Post title " + id +
                 "</a></h2>\n<p>Lorem ipsum dolor sit amet, <em>consectetur</em> adipiscing elit, sed do "
                 "eiusmod tempor <a href=\"http://other.org/x\">incididunt</a> ut labore et dolore magna "
                 "aliqua.</p>\n<p><img src=\"/i/" +
                 id +
                 ".png\" alt=\"image\"> Ut enim ad minim veniam, quis "
                 "nostrud exercitation ullamco laboris.</p></div>\n";
        }
        // A fourth feed link behind all the posts, after the three in the head. It is found only
        // if the discovery reads the whole page, which makes the measured bytes honest.
        s += "<footer><link rel=\"alternate\" type=\"application/rss+xml\" href=\"/late.xml\"></footer>\n"
             "</body>\n</html>\n";
        return s;
    }();
    return page;
}

void BM_DiscoverFeedLinks(benchmark::State &state) {
    const std::string &page = BlogPage();
    kelpo::TStrings urls, titles;
    for (auto _ : state) {
        // Emptied each round, so the check after the loop sees the links of the last round alone.
        urls.clear();
        titles.clear();
        kelpo::DiscoverFeedLinks("http://www.example.com/blog/index.html", page, urls, titles);
        benchmark::DoNotOptimize(urls.data());
    }
    // Three alternate links in the head plus the late one in the footer; the stylesheet, icon and
    // canonical links must not count.
    if (urls.size() != 4)
        state.SkipWithError("unexpected number of feed links");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DiscoverFeedLinks);

void BM_DiscoverFeedLinks_Baseline_memchr(benchmark::State &state) {
    const std::string &page = BlogPage();
    for (auto _ : state)
        benchmark::DoNotOptimize(CountByte(page, '<'));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DiscoverFeedLinks_Baseline_memchr);

} // namespace

BENCHMARK_MAIN();
