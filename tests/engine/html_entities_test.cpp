/*
 * Checks the entity tables, the lookups by name and the conversions between Windows-1252, code
 * points and UTF-8. Counts pin the size of the tables, and the decode table is also rebuilt from
 * the full entity list and the code page, so a change to one without the others fails. Names are
 * matched whole and by exact case throughout.
 */
#include "html_entities.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace kelpo;

namespace {

// Characters the 8-bit decoder spells differently from the code page.
const std::set<std::string> kSpelledDifferently = {"shy", "nbsp", "minus", "ndash", "frasl", "circ", "tilde"};

std::string utf8(char32_t cp) {
    std::string s;
    AppendUtf8(s, cp);
    return s;
}

} // namespace

TEST(HtmlEntities, TablesHoldTheHtml4NamesPlusApos) {
    auto all = Html4Entities();
    EXPECT_EQ(all.size(), 253u);
    int html4 = 0, known = 0;
    for (const auto &e : all) {
        // The flags are bools added as 0 or 1. The totals fit together: 252 names plus apos make
        // 253, and 253 less the 28 names dropped in the next test make 225.
        html4 += e.html4;
        known += e.known;
        EXPECT_EQ(Html4EntityCodePoint(e.name), e.codePoint) << e.name;
    }
    EXPECT_EQ(html4, 252);
    EXPECT_EQ(known, 225);
    EXPECT_EQ(DecodeTable().size(), 124u);
}

TEST(HtmlEntities, KnownNamesLeaveOutTheTwentyEightExactCase) {
    const char *dropped[] = {"Chi",   "Omega",   "Omicron", "Phi",    "Pi",     "Psi",   "Rho",
                             "Sigma", "Tau",     "Upsilon", "Xi",     "aacute", "alpha", "beta",
                             "delta", "epsilon", "eta",     "gamma",  "iota",   "kappa", "lambda",
                             "mu",    "nu",      "rdquo",   "rfloor", "sim",    "theta", "zeta"};
    for (const char *name : dropped) {
        // A dropped name keeps its code point; only the "known" answer leaves it out.
        EXPECT_NE(Html4EntityCodePoint(name), 0u) << name;
        EXPECT_FALSE(IsKnownEntityName(name)) << name;
    }
    // The other case of a dropped name stays known, and case is never folded.
    for (const char *name :
         {"Aacute", "Alpha", "omega", "chi", "sigma", "ldquo", "lfloor", "amp", "apos", "nbsp"})
        EXPECT_TRUE(IsKnownEntityName(name)) << name;
    for (const char *name : {"AMP", "Amp", "foo", "", "amp;", "&amp", "nbs", "nbspx"})
        EXPECT_FALSE(IsKnownEntityName(name)) << name;
}

TEST(HtmlEntities, CodePointsOfSampleNames) {
    // A code point of 0 means that the name was not found, as for zcaron, which HTML 4 does not
    // define.
    struct Case {
        const char *name;
        char32_t cp;
    } cases[] = {{"amp", 0x26},   {"apos", 0x27},    {"nbsp", 0xA0},      {"yuml", 0xFF},
                 {"Yuml", 0x178}, {"euro", 0x20AC},  {"hellip", 0x2026},  {"sigmaf", 0x3C2},
                 {"and", 0x2227}, {"diams", 0x2666}, {"thetasym", 0x3D1}, {"lang", 0x2329},
                 {"AMP", 0},      {"", 0},           {"zcaron", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(Html4EntityCodePoint(c.name), c.cp) << c.name;
}

TEST(HtmlEntities, DecodeTableIsTheCp1252NamesWithTheListedChanges) {
    std::set<char32_t> codePage;
    for (int b = 0; b < 256; ++b) {
        char32_t cp = Cp1252ToUnicode(static_cast<unsigned char>(b));
        // An undefined byte comes back as its own value, such as 0x81 as U+0081, while 0x80 gives
        // U+20AC and is kept. Outside this range equality is normal, so the test is limited to
        // 0x80 to 0x9F.
        if (b >= 0x80 && b < 0xA0 && cp == static_cast<char32_t>(b))
            continue; // undefined byte
        codePage.insert(cp);
    }
    std::set<std::string> derived;
    for (const auto &e : Html4Entities()) {
        // Leaves out apos, whose character is in the code page and which would otherwise be
        // derived.
        if (!e.html4)
            continue;
        std::string n(e.name);
        // These three have characters in the code page but no place in the decode table.
        if (n == "bdquo" || n == "euro" || n == "sbquo")
            continue;
        if (codePage.count(e.codePoint))
            derived.insert(n);
    }
    // The opposite case: U+2044 and U+2212 are not in the code page, yet the table has both names.
    // The sum is 125 matches, less 3, plus 2, which gives 124.
    derived.insert("frasl");
    derived.insert("minus");
    std::set<std::string> table;
    for (const auto &e : DecodeTable())
        table.insert(std::string(e.name));
    EXPECT_EQ(derived.size(), 124u);
    EXPECT_EQ(table, derived);
}

TEST(HtmlEntities, DecodedTextIsTheCharacterSaveTheSpelledOnes) {
    for (const auto &e : DecodeTable()) {
        std::string n(e.name);
        // Comparing addresses shows that the lookup returns the table's own entry; a name listed
        // twice would fail here.
        ASSERT_EQ(FindDecodeTableEntry(e.name), &e);
        if (kSpelledDifferently.count(n))
            continue;
        char32_t cp = Html4EntityCodePoint(e.name);
        EXPECT_EQ(std::string(e.utf8), utf8(cp)) << n;
        EXPECT_EQ(static_cast<int>(e.byte), UnicodeToCp1252(cp)) << n;
    }
    // Text and byte are checked apart because one does not follow from the other: shy has an empty
    // text but byte 1. For ndash both give the plain hyphen, 45, and not the code page's own 0x96.
    struct Case {
        const char *name;
        const char *text;
        int byte;
    } cases[] = {{"shy", "", 1},
                 {"nbsp", " ", 32},
                 {"minus", "-", 45},
                 {"ndash", "-", 45},
                 {"frasl", "/", 47},
                 {"circ", "^", 94},
                 {"tilde", "~", 126},
                 {"amp", "&", 38},
                 {"hellip", "\xE2\x80\xA6", 133},
                 {"eacute", "\xC3\xA9", 233},
                 {"mdash", "\xE2\x80\x94", 151},
                 {"Yuml", "\xC5\xB8", 159},
                 {"trade", "\xE2\x84\xA2", 153}};
    for (const auto &c : cases) {
        const DecodeTableEntry *e = FindDecodeTableEntry(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_STREQ(e->utf8, c.text) << c.name;
        EXPECT_EQ(e->byte, c.byte) << c.name;
        EXPECT_STREQ(DecodeTableEntity(c.name), c.text) << c.name;
    }
    // A missing name gives nullptr, whereas shy gives an empty string, so callers have to test for
    // null and not for emptiness.
    for (const char *name : {"euro", "bdquo", "sbquo", "apos", "alpha", "AMP", "rarr", "", "ampx"})
        EXPECT_EQ(DecodeTableEntity(name), nullptr) << name;
}

TEST(HtmlEntities, Cp1252UpperHalfAsBrowsersRead) {
    struct Case {
        unsigned char byte;
        char32_t cp;
    } cases[] = {{0x41, 0x41}, {0x7F, 0x7F},  {0x80, 0x20AC}, {0x81, 0x81}, {0x85, 0x2026},
                 {0x8D, 0x8D}, {0x8E, 0x17D}, {0x8F, 0x8F},   {0x90, 0x90}, {0x93, 0x201C},
                 {0x9D, 0x9D}, {0x9F, 0x178}, {0xA0, 0xA0},   {0xFF, 0xFF}};
    for (const auto &c : cases)
        EXPECT_EQ(Cp1252ToUnicode(c.byte), c.cp) << int(c.byte);
    EXPECT_EQ(UnicodeToCp1252(0x20AC), 0x80);
    // The way back is not symmetric: byte 0x81 reads as U+0081, but U+0081 has no byte and gives
    // -1.
    EXPECT_EQ(UnicodeToCp1252(0x81), -1);
    EXPECT_EQ(UnicodeToCp1252(0x2260), -1);
}

TEST(HtmlEntities, AppendUtf8CoversEveryLength) {
    // The cases sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
    // and 0x10000. U+20AC splits into the bits 0010, 000010 and 101100, which give E2 82 AC. A
    // surrogate or a value above 0x10FFFF becomes U+FFFD, EF BF BD.
    struct Case {
        char32_t cp;
        const char *text;
    } cases[] = {{0x24, "$"},
                 {0x7F, "\x7F"},
                 {0x80, "\xC2\x80"},
                 {0x7FF, "\xDF\xBF"},
                 {0x800, "\xE0\xA0\x80"},
                 {0x20AC, "\xE2\x82\xAC"},
                 {0xFFFF, "\xEF\xBF\xBF"},
                 {0x10000, "\xF0\x90\x80\x80"},
                 {0x1F600, "\xF0\x9F\x98\x80"},
                 {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                 {0xD800, "\xEF\xBF\xBD"},
                 {0x110000, "\xEF\xBF\xBD"}};
    for (const auto &c : cases)
        EXPECT_EQ(utf8(c.cp), c.text) << std::hex << static_cast<unsigned>(c.cp);
    std::string s = "a";
    AppendUtf8(s, 0);
    // The explicit length of 2 is needed, because a string built from the bare literal would end
    // at the zero byte and compare as "a".
    EXPECT_EQ(s, std::string("a\0", 2));
}
