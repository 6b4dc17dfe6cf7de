// Addresses on the product web server and its version answer.
#include "productwebserver.h"

#include <gtest/gtest.h>

using namespace productwebserver;

namespace {

// Every address the program builds, for one base setting.
std::vector<std::string> allAddresses(const std::string &base) {
    // The version check appears twice because its last argument selects between the plain and the
    // first-time form. The base is passed on unprepared, so every builder has to validate and trim
    // it itself.
    return {HomePageUrl(base),
            DocumentationUrl(base),
            DownloadUrl(base),
            VersionCheckUrl(base, "1.2.3", false),
            VersionCheckUrl(base, "1.2.3", true),
            PackageListUrl(base, "en"),
            DefaultSubscriptionListUrl(base)};
}

} // namespace

TEST(ProductWebServer, UnsetBaseGivesOnlyEmptyAddresses) {
    EXPECT_STREQ(kBaseAddressDefault, "");
    // Not a bare path like "/?fromny": an empty address is unset and nothing is contacted.
    for (const char *base : {"", "   ", "\t\r\n", "/", "example.org", "file:///etc", "ftp://example.org",
                             "javascript:alert(1)", "http://", "https:///path", "http://bad host"}) {
        // Names the base in a failure message, which would otherwise not tell which round of the
        // loop failed.
        SCOPED_TRACE(base);
        EXPECT_FALSE(IsServerSet(base));
        for (const std::string &address : allAddresses(base)) {
            EXPECT_EQ(address, "");
            EXPECT_FALSE(IsAddressSet(address));
        }
    }
}

TEST(ProductWebServer, AddressesAreTheBaseFollowedByTheirPaths) {
    for (const char *base :
         {"https://news.example.org", "  https://news.example.org//  ", "HTTPS://news.example.org/"}) {
        SCOPED_TRACE(base);
        const std::string b = ServerBase(base);
        EXPECT_TRUE(b == "https://news.example.org" || b == "HTTPS://news.example.org");
        EXPECT_EQ(HomePageUrl(base), b + "/?fromny");
        EXPECT_EQ(DocumentationUrl(base), b + "/documentation/?fromny");
        EXPECT_EQ(DownloadUrl(base), b + "/download/?fromny");
        EXPECT_EQ(VersionCheckUrl(base, "2.0.1.55", false), b + "/version/?version=2.0.1.55");
        // The first-time mark is joined to the version value with a hyphen; it is not a parameter
        // of its own.
        EXPECT_EQ(VersionCheckUrl(base, "2.0.1.55", true), b + "/version/?version=2.0.1.55-firsttime");
        EXPECT_EQ(PackageListUrl(base, "de"), b + "/opml/getpackagelist.php?lang=de");
        EXPECT_EQ(DefaultSubscriptionListUrl(base), b + "/opml/nyrvo.opml");
        for (const std::string &address : allAddresses(base))
            EXPECT_TRUE(IsAddressSet(address));
    }
    EXPECT_EQ(HomePageUrl("http://127.0.0.1:8080"), "http://127.0.0.1:8080/?fromny");
    // A path in the base is kept and only its last slash dropped, so the joined address has no
    // double slash.
    EXPECT_EQ(HomePageUrl("http://host/sub/"), "http://host/sub/?fromny");
}

TEST(ProductWebServer, QueryValuesAreEncoded) {
    EXPECT_EQ(PackageListUrl("http://h", "pt-BR"), "http://h/opml/getpackagelist.php?lang=pt-BR");
    // Left as they are, & and = would start a second parameter y; encoded, the whole text stays
    // the value of lang. The hyphen in pt-BR needs no encoding.
    EXPECT_EQ(PackageListUrl("http://h", "x&y=z"), "http://h/opml/getpackagelist.php?lang=x%26y%3Dz");
    // A raw # would begin the fragment and cut off the 2. The space becomes %20, not a plus sign.
    EXPECT_EQ(VersionCheckUrl("http://h", "1 beta#2", false), "http://h/version/?version=1%20beta%232");
}

TEST(ProductWebServer, VersionAnswerReadsOnlyCurrentVersion) {
    // The key matches in any case but must start its line, so a leading space rejects it. The
    // value runs from the first equals sign, giving "1=2" for currentversion=1=2, and is trimmed;
    // a blank one counts as no version. The literal with the byte order mark is split because the
    // c after \xBF would be read as another hex digit.
    const struct {
        const char *answer;
        std::optional<std::string> version;
    } cases[] = {
        {"currentversion=2.1.0", "2.1.0"},
        {"name=Nyrvo\r\ncurrentversion= 2.1.0 \r\nreleased=2026-12-01\r\n", "2.1.0"},
        {"released=2026\ncurrentversion=3.0\n", "3.0"},
        {"CurrentVersion=3.0\r", "3.0"},
        {"\xEF\xBB\xBF"
         "currentversion=3.0",
         "3.0"},
        {"currentversion=1=2", "1=2"},
        {"", std::nullopt},
        {"\r\n\r\n", std::nullopt},
        {"version=2.1.0\r\nlatest=2.1.0", std::nullopt},
        {"currentversion", std::nullopt},
        {"currentversion=   ", std::nullopt},
        {" currentversion=2.0", std::nullopt},
        {"<html><body>Not found</body></html>", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(ParseVersionAnswer(c.answer), c.version);
    }
}
