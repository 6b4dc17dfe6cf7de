/*
 * Checks the free functions of kelpo_Utilities against literal results: scrambling and digests,
 * date parsing and formatting, URL repair, file names, and HTML or XML text. Most tests walk a
 * local table of cases and put the failing input into the message. Dates are built with At and
 * compared as day counts with a small tolerance, while the zone offset and zone text are checked
 * apart from the time. Functions that write through reference arguments often get stale values
 * first, so an output left untouched shows up. Tests that depend on the environment set TZ or
 * TMPDIR through scoped objects.
 */
#include "kelpo_Utilities.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

using namespace kelpo;

namespace {

// One second as a fraction of a day, the unit of TDateTime. Tolerances of kSecond / 100 below
// therefore mean ten milliseconds.
constexpr double kSecond = 1.0 / 86400.0;

// Milliseconds are fixed at zero, and a call with just a date means midnight. An impossible date
// throws from EncodeDateTime, so a mistyped expectation can't slip through as a neighbouring day.
TDateTime At(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
    return EncodeDateTime(y, m, d, h, n, s, 0);
}

// Valid UTF-8 without overlong forms or surrogates.
bool IsValidUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4. Other
        // values, among them a stray continuation byte 0x80 to 0xBF, give 0 and are refused on the
        // next line.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length test has to come before the loop below, which reads up to s[i + len - 1].
        // Lead bytes 0xC0 and 0xC1 could only encode values under 0x80, so two-byte overlong forms
        // are caught here.
        if (!len || i + len > s.size() || (len == 2 && c < 0xC2))
            return false;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9 that leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // These forms are well built byte by byte and can be judged only by the finished value:
        // longer than needed, above 0x10FFFF, or in the surrogate range.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// TZ for one test; the C library reads it again on entry and exit.
class ScopedTimeZone {
public:
    // The member initialiser sets TZ before the body runs, so tzset already reads the new zone.
    explicit ScopedTimeZone(const char *tz) : env_("TZ", std::string(tz)) { tzset(); }
    ~ScopedTimeZone() { tzset(); }

private:
    testsupport::ScopedEnv env_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Scrambling, base64, fingerprints

TEST(Scrambling, Rot13MovesAsciiLettersOnly) {
    EXPECT_EQ(Rot13("abc-XYZ"), "nop-KLM");
    // Thirteen is half of the alphabet, so a second pass restores the text. The bytes of the
    // umlaut lie outside ASCII and have to pass through unchanged both times.
    EXPECT_EQ(Rot13(Rot13("Hello, Wörld 42!")), "Hello, Wörld 42!");
    EXPECT_EQ(Rot13("é"), "é");
    // M and N are the two sides of the wrap: M moves up to Z, N goes round to A, and case is kept.
    EXPECT_EQ(Rot13("MmNn"), "ZzAa");
}

TEST(Scrambling, XorHexWithEmptyKeyAndBadPairs) {
    EXPECT_EQ(XorToHex("", "A "), "4120");
    EXPECT_EQ(XorFromHex("", "4120"), "A ");
    EXPECT_EQ(XorFromHex("", "zz41"), " A"); // a pair that is not hexadecimal reads as a blank
    EXPECT_EQ(XorFromHex("", "41A"), "A");   // a last odd character is ignored
    EXPECT_EQ(XorFromHex("", "4A4a"), "JJ");
    // 'A' is 0x41: with key bytes 01 and 02 the three letters give 41^01 = 40, 41^02 = 43 and,
    // with the key starting over, 41^01 = 40.
    EXPECT_EQ(XorToHex(std::string("\x01\x02", 2), "AAA"), "404340"); // the key repeats
    EXPECT_EQ(XorFromHex(std::string("\x01\x02", 2), "404340"), "AAA");
}

TEST(Scrambling, PasswordsRoundTripAsLowerHexOfTwiceTheLength) {
    // The embedded NUL needs the explicit length 8; built from the bare literal the string would
    // end after "nul". It shows that the scrambling goes by size and not by terminator.
    const std::string passwords[] = {"",
                                     "a",
                                     "secret",
                                     "pässwörd with blanks",
                                     std::string("nul\0byte", 8),
                                     "0123456789abcdefghijklmnopqrstuvwxyz!@#$%^&*()"};
    for (const auto &clear : passwords) {
        // Each encoder is paired with its own decoder, so the same checks run on the feed and the
        // settings functions.
        for (auto [encode, decode] : {std::pair{&EncodeFeedPassword, &DecodeFeedPassword},
                                      std::pair{&EncodeSettingsPassword, &DecodeSettingsPassword}}) {
            const std::string stored = encode(clear);
            // One byte becomes two hexadecimal digits, so the 8-byte text with the NUL is stored
            // as 16 characters.
            EXPECT_EQ(stored.size(), clear.size() * 2);
            EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos) << stored;
            EXPECT_EQ(decode(stored), clear);
        }
    }
    EXPECT_EQ(EncodeSettingsPassword(""), "");
    // The two keys differ: a value stored with one does not read back with the other.
    EXPECT_NE(EncodeFeedPassword("secret"), EncodeSettingsPassword("secret"));
    EXPECT_NE(DecodeSettingsPassword(EncodeFeedPassword("secret")), "secret");
    // The scrambled form is not the plain ROT13 hex.
    EXPECT_NE(EncodeFeedPassword("secret"), XorToHex("", Rot13("secret")));
}

TEST(Scrambling, Base64IsMimeOnOneLine) {
    // The members are std::string and not const char* because the last case starts with a NUL
    // byte, which a C string would lose.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"user:pa\xc3\xa9ss", "dXNlcjpwYcOpc3M="},
        {std::string("\0\xff", 2), "AP8="},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Base64Encode(c.in), c.out);
    const std::string longText(200, 'x');
    const std::string encoded = Base64Encode(longText);
    // 200 bytes make 67 groups of three, the last one padded, and 67 * 4 = 268. That is well past
    // the 76 characters at which MIME encoders usually break lines, so a wrapping encoder would
    // fail here.
    EXPECT_EQ(encoded.size(), 268u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

TEST(Fingerprints, Md5IsThirtyTwoUpperHexDigits) {
    EXPECT_EQ(StreamMD5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(StreamMD5Hex("hello"), "5D41402ABC4B2A76B9719D911017C592");
    // A null pointer is accepted together with length 0 and gives the digest of empty input, the
    // same as the empty string above.
    EXPECT_EQ(StreamMD5Hex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
    // These four bytes are "ab" in UTF-16 little endian. The same digest comes back in the article
    // test below, which ties the two functions together.
    const std::string bytes("a\0b\0", 4);
    EXPECT_EQ(StreamMD5Hex(bytes.data(), bytes.size()), "AA3A791E273BCE9CF4A2A7CAA9028B36");
}

TEST(Fingerprints, ArticleDigestIsOverUtf16LittleEndianOfBothTexts) {
    // The same digests as other installations compute from the UTF-16 text.
    EXPECT_EQ(ArticleFingerprint("ab", ""), "MD5-AA3A791E273BCE9CF4A2A7CAA9028B36");
    // The two texts are joined without a separator, so moving the boundary between them does not
    // change the fingerprint. Adding a separator would change the digest of articles where both
    // texts are present.
    EXPECT_EQ(ArticleFingerprint("a", "b"), ArticleFingerprint("ab", ""));
    EXPECT_EQ(ArticleFingerprint("", ""), "MD5-D41D8CD98F00B204E9800998ECF8427E");
    // Non-ASCII and a character outside the BMP (a surrogate pair).
    EXPECT_EQ(ArticleFingerprint("Title \xc3\xa9", "Body \xf0\x9f\x98\x80"),
              "MD5-C528D6B4F7D23A133271068FD5D44293");
}

// Code units are written low byte first and without a byte order mark. The literals "\xff" and "a"
// further down stay apart because a hexadecimal escape swallows the hexadecimal digits that follow
// it.
TEST(Fingerprints, Utf16LittleEndianBytes) {
    EXPECT_EQ(Utf8ToUtf16LE("ab"), std::string("a\0b\0", 4));
    EXPECT_EQ(Utf8ToUtf16LE("\xc3\xa9"), std::string("\xe9\0", 2));
    EXPECT_EQ(Utf8ToUtf16LE("\xe2\x80\x9c"), std::string("\x1c\x20", 2));
    // U+1F600 minus 0x10000 is 0xF600. Its upper ten bits 0x3D give D83D and its lower ten bits
    // 0x200 give DE00, each stored low byte first.
    EXPECT_EQ(Utf8ToUtf16LE("\xf0\x9f\x98\x80"), std::string("\x3d\xd8\x00\xde", 4));
    // A broken sequence becomes U+FFFD instead of failing.
    EXPECT_EQ(Utf8ToUtf16LE("\xff"
                            "a"),
              std::string("\xfd\xff"
                          "a\0",
                          4));
    // A three-byte sequence cut after two bytes gives one U+FFFD for each of the two bytes, not
    // one for the whole sequence.
    EXPECT_EQ(Utf8ToUtf16LE("\xe2\x80"), std::string("\xfd\xff\xfd\xff", 4));
}

// ---------------------------------------------------------------------------------------------
// Dates

TEST(Dates, EncodeAndDecodeCountDaysFrom1899) {
    // Day zero is 30 December 1899. The whole part counts days from there and the fraction is the
    // time of day, so noon adds 0.5.
    EXPECT_DOUBLE_EQ(At(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(At(2006, 1, 2), 38719.0);
    EXPECT_DOUBLE_EQ(At(2006, 1, 2, 12), 38719.5);
    int y, m, d, h, n, s, ms;
    DecodeDateTime(At(2007, 3, 5, 9, 4, 59), y, m, d, h, n, s, ms);
    EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{2007, 3, 5, 9, 4, 59, 0}));
    // 2006 is no leap year, and the 29th is refused instead of rolling over to 1 March. Hour 24 is
    // likewise not taken as midnight of the next day.
    EXPECT_THROW(EncodeDateTime(2006, 2, 29, 0, 0, 0, 0), EConvertError);
    EXPECT_THROW(EncodeDateTime(2006, 1, 1, 24, 0, 0, 0), EConvertError);
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2008));
    // 1900 divides by 100 but not by 400, so it is a common year, while 2000 above is a leap year.
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_FALSE(IsLeapYear(2006));
}

namespace {
// One row for either date parser. With error set, it is the exact exception text and the remaining
// members are not looked at. Otherwise expected holds the clock time as written in the text,
// before any zone is applied, and offsetHours is in hours although the parsers hand back a
// fraction of a day.
struct DateCase {
    const char *text;
    const char *error; // nullptr: parses
    TDateTime expected;
    double offsetHours;
    const char *zone;
};
} // namespace

// The "T" is required, even with no time after it. The zone text comes back in upper case behind
// one "*", which stands alone when the input had no zone. Second 60 is accepted and becomes 59,
// while 61 is an error. Messages repeat the input, except the one for the time offset.
TEST(Dates, W3CDateTime) {
    const DateCase cases[] = {
        {"2006-01-02", "Invalid year ! 2006-01-02", 0, 0, ""},
        {"2006-01-02T", nullptr, At(2006, 1, 2), 0, "*"},
        {"2006-01-02TZ", nullptr, At(2006, 1, 2), 0, "*"},
        // Without a zone the time is UTC.
        {"2006-01-02T10:20", nullptr, At(2006, 1, 2, 10, 20), 0, "*"},
        {"2006-01-02T10:20:30", nullptr, At(2006, 1, 2, 10, 20, 30), 0, "*"},
        {"2006-01-02T10:20:60Z", nullptr, At(2006, 1, 2, 10, 20, 59), 0, "*Z"},
        {"2006-02-29T00:00Z", "Invalid day ! 2006-02-29T00:00Z", 0, 0, ""},
        {"2008-02-29T00:00Z", nullptr, At(2008, 2, 29), 0, "*Z"},
        {"2006-04-31T00:00Z", "Invalid day ! 2006-04-31T00:00Z", 0, 0, ""},
        {"2006-01-02t10:20:30z", nullptr, At(2006, 1, 2, 10, 20, 30), 0, "*Z"},
        {"2006-01-02T10:20:30.5+01:30", nullptr, At(2006, 1, 2, 10, 20, 30), 1.5, "*+01:30"},
        {"2006-01-02T10:20-05:00", nullptr, At(2006, 1, 2, 10, 20), -5, "*-05:00"},
        {"2006-01-02T10:20:30.123456789012+01:00", nullptr, At(2006, 1, 2, 10, 20, 30), 0, "*12345678901"},
        {"2006-01-02T10:20:30.", nullptr, At(2006, 1, 2, 10, 20, 30), 0, "*"},
        {"2006-01-02T10:20+", "Incorrect time offset !", 0, 0, ""},
        {"2006-01-02T10:20gmt", nullptr, At(2006, 1, 2, 10, 20), 0, "*GMT"},
        {"2006-13-02T10:20Z", "Invalid month ! 2006-13-02T10:20Z", 0, 0, ""},
        {"2006-01-02T24:00Z", "Invalid hour ! 2006-01-02T24:00Z", 0, 0, ""},
        {"2006-01-02T10:61Z", "Invalid hour ! 2006-01-02T10:61Z", 0, 0, ""},
        {"2006-01-02T10:20:61Z", "Invalid second ! 2006-01-02T10:20:61Z", 0, 0, ""},
        {"2006-01-02T10:20+24:00", "Incorrect time offset !", 0, 0, ""},
        {"2006-01-02T10:20+01:xx", "Incorrect time offset !", 0, 0, ""},
        {"abcd-01-02T10:20Z", "Invalid year ! abcd-01-02T10:20Z", 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 99 or "stale", so a parser that leaves an output untouched fails the
        // checks below.
        double offset = 99;
        std::string zone = "stale";
        if (c.error) {
            try {
                ParseW3CDateTime(c.text, offset, zone);
                // ADD_FAILURE records the problem and goes on, so the remaining rows still run.
                ADD_FAILURE() << "no error";
            } catch (const EkelpoInvalidDate &e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            // This call also fills offset and zone, so it must come before the next two checks.
            // The tolerance of 1e-9 day is about 0.09 milliseconds, fine enough to show that the
            // half second in "10:20:30.5" is dropped.
            EXPECT_NEAR(ParseW3CDateTime(c.text, offset, zone), c.expected, 1e-9);
            // The offset is a fraction of a day: "+01:30" is 0.0625, and times 24 that is 1.5
            // hours.
            EXPECT_NEAR(offset * 24, c.offsetHours, 1e-9);
            EXPECT_EQ(zone, c.zone);
        }
    }
}

// The zone text carries two stars here. The day name is not checked against the date: 2 January
// 2006 was a Monday, yet "Tue" is accepted. Day names match in either case, but "jan" is refused,
// as is a full month name. A sign covers the minutes too, so -0930 is -9.5 hours.
TEST(Dates, Rfc822DateTime) {
    const DateCase cases[] = {
        {"Mon, 02 Jan 2006 10:20:30 GMT", nullptr, At(2006, 1, 2, 10, 20, 30), 0, "**GMT"},
        {"2 Jan 06 10:20 -0500", nullptr, At(2006, 1, 2, 10, 20), -5, "**-0500"},
        {"  mon, 02 Jan 2006 10:20:30   PDT  ", nullptr, At(2006, 1, 2, 10, 20, 30), -7, "**PDT"},
        {"Tue, 02 Jan 2006 10:20:30 +0530", nullptr, At(2006, 1, 2, 10, 20, 30), 5.5, "**+0530"},
        {"Tue, 02 Jan 2006 10:20:30 -0930", nullptr, At(2006, 1, 2, 10, 20, 30), -9.5, "**-0930"},
        {"Tue, 02 Jan 2006 10:20:30 +05:00", nullptr, At(2006, 1, 2, 10, 20, 30), 0, "**+05:00"},
        {"Tue, 02 Jan 2006 10:20:30 XYZ", nullptr, At(2006, 1, 2, 10, 20, 30), 0, "**XYZ"},
        {"Tue, 02 Jan 2006 10:20:30 EST+0100", nullptr, At(2006, 1, 2, 10, 20, 30), -5, "**EST+0100"},
        {"Tue, 02 Jan 2006 10:20 +0100", nullptr, At(2006, 1, 2, 10, 20), 1, "**+0100"},
        {"Tue, 02 Jan 49 10:20:30 GMT", nullptr, At(2049, 1, 2, 10, 20, 30), 0, "**GMT"},
        {"Tue, 02 Jan 006 10:20:30 GMT", nullptr, At(2006, 1, 2, 10, 20, 30), 0, "**GMT"},
        {"Mon, 02 jan 2006 10:20:30 GMT", "Invalid RFC822 date !", 0, 0, ""},
        {"Mon, 02 January 2006 10:20:30 GMT", "Invalid RFC822 date !", 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        double offset = 99;
        std::string zone = "stale";
        if (c.error) {
            try {
                ParseRfc822DateTime(c.text, offset, zone);
                ADD_FAILURE() << "no error";
            } catch (const EkelpoInvalidDate &e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            // The expected value is the written clock time: 10:20:30 PDT stays 10:20:30, and the
            // seven hours show up in offset alone.
            EXPECT_NEAR(ParseRfc822DateTime(c.text, offset, zone), c.expected, 1e-9);
            EXPECT_NEAR(offset * 24, c.offsetHours, 1e-9);
            EXPECT_EQ(zone, c.zone);
        }
    }
}

// Fields that are not numbers and dates that do not exist raise EConvertError here, whereas the
// misspelt months of the table above raise EkelpoInvalidDate with a fixed text. Code that handles
// one has to think of the other.
TEST(Dates, Rfc822NumbersAndImpossibleDatesRaiseConversionErrors) {
    const char *texts[] = {
        "Mon, xx Jan 2006 10:20:30 GMT", // day not a number
        "Mon, 31 Feb 2006 10:20:30 GMT", // no such day
        "Mon, 02 Jan 2006 25:20:30 GMT", // no such hour
        "2 Jan 06 10:20",                // no minute text without a blank after it
        "Mon,02 Jan 2006 10:20:30 GMT",  // the day name needs its blank
        "",
    };
    for (const char *t : texts) {
        // Left without a value because just the throw matters in this loop, and nothing reads it
        // afterwards.
        double offset;
        std::string zone;
        EXPECT_THROW(ParseRfc822DateTime(t, offset, zone), EConvertError) << t;
    }
}

// Before: the seconds of "10:20:30" with no zone were read as a zone ("30" = +0:30) and the time
// lost them.
TEST(Dates, Rfc822SecondsWithoutZoneAreKeptAndGmt) {
    double offset = 99;
    std::string zone;
    EXPECT_NEAR(ParseRfc822DateTime("Mon, 02 Jan 2006 10:20:30", offset, zone), At(2006, 1, 2, 10, 20, 30),
                1e-9);
    // The preset 99 must be replaced by an exact zero. The zone is then the bare two-star prefix,
    // so it is not empty even though the text named no zone.
    EXPECT_EQ(offset, 0.0);
    EXPECT_EQ(zone, "**");
}

// Before: every year below 1000 got 2000 added, so 99 was 2099.
TEST(Dates, Rfc822TwoDigitYearsFiftyToNinetyNineAreLastCentury) {
    // The number of digits decides along with the value: "99" becomes 1999 but "099" becomes 2099.
    // Two-digit years up to 49 belong to this century, and a four-digit year is taken as it
    // stands.
    struct Case {
        const char *year;
        int expected;
    } cases[] = {{"99", 1999}, {"50", 1950},  {"49", 2049},  {"06", 2006},
                 {"0", 2000},  {"099", 2099}, {"1998", 1998}};
    for (const auto &c : cases) {
        uint16_t d, m, y, h, n, s, ms;
        std::string zone;
        SplitRfc822Date(std::string("Sun, 03 Jan ") + c.year + " 10:20:30 GMT", d, m, y, h, n, s, ms, zone);
        EXPECT_EQ(y, c.expected) << c.year;
    }
}

// The parts come back day first, then month and year. The zone is trimmed and bare; the two stars
// that ParseRfc822DateTime shows are not part of it at this level.
TEST(Dates, SplitRfc822GivesThePartsAndTheZone) {
    uint16_t d, m, y, h, n, s, ms;
    std::string zone;
    SplitRfc822Date("Sat, 31 Dec 2005 23:59:58   +0100 ", d, m, y, h, n, s, ms, zone);
    EXPECT_EQ((std::vector<int>{d, m, y, h, n, s, ms}), (std::vector<int>{31, 12, 2005, 23, 59, 58, 0}));
    EXPECT_EQ(zone, "+0100");
}

// Names are trimmed and matched in either case, and the result is a fraction of a day. Four digits
// are hours and minutes, so -0130 is -(1 + 30/60) = -1.5; "+100" reads as 0100, and a missing sign
// counts as plus. EST keeps its own offset before further digits, but GMT+0200 takes the digits.
// Text that fits no rule, such as "+05:00" or "XYZ", gives zero instead of an error.
TEST(Dates, Rfc822ZoneTable) {
    struct Case {
        const char *zone;
        double hours;
    } cases[] = {
        {"", 0},     {"GMT", 0},    {" ut ", 0},  {"z", 0},         {"EST", -5},     {"edt", -4},
        {"CST", -6}, {"CDT", -5},   {"MST", -7},  {"MDT", -6},      {"PST", -8},     {"PDT", -7},
        {"A", -1},   {"M", -12},    {"N", 1},     {"Y", 12},        {"+0100", 1},    {"-0130", -1.5},
        {"+100", 1}, {"+05:00", 0}, {"+01", 0},   {"EST+0100", -5}, {"GMT+0200", 2}, {"0200", 2},
        {"XYZ", 0},  {"-0000", 0},  {"+0x10", 0},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(ParseRfc822Zone(c.zone) * 24, c.hours, 1e-9) << '"' << c.zone << '"';
}

TEST(Dates, SimpleDateTime) {
    EXPECT_DOUBLE_EQ(ParseSimpleDateTime("2006-01-02"), At(2006, 1, 2));
    // Seconds may be present but are dropped: 10:20:30 gives 10:20:00. Blanks around the text, or
    // several between date and time, do no harm.
    EXPECT_DOUBLE_EQ(ParseSimpleDateTime(" 2006-01-02 10:20:30 "), At(2006, 1, 2, 10, 20));
    EXPECT_DOUBLE_EQ(ParseSimpleDateTime("2006-01-02   10:20"), At(2006, 1, 2, 10, 20));
    // Year, month, day and hour need their full number of digits, and a time needs its minutes.
    // Values out of range and the empty text fail in the same way.
    const char *bad[] = {
        "2006-1-02",     "2006-01-2",        "06-01-02",         "2006-02-30", "2006-01-02 1:20",
        "2006-01-02 10", "2006-01-02 25:00", "2006-01-02 10:xx", "2006-13-01", ""};
    for (const char *t : bad) {
        try {
            ParseSimpleDateTime(t);
            ADD_FAILURE() << t;
        } catch (const EkelpoInvalidDate &e) {
            // The message has no blank between "Invalid date" and the text, so "2006-13-01" gives
            // "Invalid date2006-13-01".
            EXPECT_EQ(e.what(), std::string("Invalid date") + t);
        }
    }
}

// The offset is subtracted: 10:00 with 0.25 day, that is +0600, becomes 04:00. The stars put in
// front by the date parsers keep their zone text from being empty, so their results do get
// converted.
TEST(Dates, ZoneOffsetIsAppliedUnlessTheZoneIsEmptyOrX) {
    const TDateTime d = At(2006, 1, 2, 10);
    EXPECT_DOUBLE_EQ(ApplyZoneOffset("", d, 0.25), d);
    EXPECT_DOUBLE_EQ(ApplyZoneOffset("X", d, 0.25), d);
    EXPECT_DOUBLE_EQ(ApplyZoneOffset("**+0600", d, 0.25), d - 0.25);
    EXPECT_DOUBLE_EQ(ApplyZoneOffset("*", d, 0), d);
}

TEST(Dates, InvalidDateIsTheGeneralException) {
    double offset;
    std::string zone;
    // Refused dates of both formats can be caught through the general exception type, without
    // naming the more specific one.
    EXPECT_THROW(ParseW3CDateTime("x", offset, zone), kelpo::Exception);
    EXPECT_THROW(ParseRfc822DateTime("x y z", offset, zone), kelpo::Exception);
}

TEST(Dates, IsoFormatHasNoSecondsAndNoConversion) {
    // The 59 seconds are cut, not rounded up to 09:05. The "Z" is fixed text, so it is true only
    // when the caller passes a time that is already UTC.
    EXPECT_EQ(FormatIsoDateTime(At(2007, 3, 5, 9, 4, 59)), "2007-03-05T09:04Z");
    EXPECT_EQ(FormatIsoDateTime(At(1999, 12, 31, 23, 59)), "1999-12-31T23:59Z");
    EXPECT_EQ(FormatIsoDateTime(At(2006, 1, 2)), "2006-01-02T00:00Z");
}

TEST(Dates, Rfc822FormatWritesDayNamesAndZones) {
    // The second argument is the zone in minutes east of UTC. It is only written behind the time
    // and does not shift the clock: 09:04:59 stays as passed. The day has no leading zero.
    EXPECT_EQ(FormatRfc822DateTime(At(2007, 3, 5, 9, 4, 59), 60), "Mon, 5 Mar 2007 09:04:59 +0100");
    EXPECT_EQ(FormatRfc822DateTime(At(2006, 12, 31, 23, 0, 0), 0), "Sun, 31 Dec 2006 23:00:00 +0000");
    EXPECT_EQ(FormatRfc822DateTime(At(2006, 1, 7, 1, 2, 3), -300), "Sat, 7 Jan 2006 01:02:03 -0500");
    // Our own output reads back.
    double offset;
    std::string zone;
    // Neither the writer nor the parser applies the zone, so the clock time returns unchanged and
    // 120 minutes come back as two hours.
    EXPECT_NEAR(ParseRfc822DateTime(FormatRfc822DateTime(At(2010, 6, 15, 8, 30, 15), 120), offset, zone),
                At(2010, 6, 15, 8, 30, 15), 1e-9);
    EXPECT_NEAR(offset * 24, 2, 1e-9);
}

// Before: the zone was written as whole hours, so India's +05:30 came out as +0500.
TEST(Dates, Rfc822FormatWritesZoneMinutes) {
    EXPECT_EQ(FormatRfc822DateTime(At(2007, 3, 5, 9, 4, 59), 330), "Mon, 5 Mar 2007 09:04:59 +0530");
    // Hours and minutes are split from the amount without its sign: 570 is 9 * 60 + 30, written
    // after the minus as 0930.
    EXPECT_EQ(FormatRfc822DateTime(At(2007, 3, 5, 9, 4, 59), -570), "Mon, 5 Mar 2007 09:04:59 -0930");
    // In a TZ string the sign counts westward, so "IST-5:30" lies five and a half hours east of
    // UTC. Without a second argument the formatter takes the zone from here.
    ScopedTimeZone tz("IST-5:30");
    EXPECT_EQ(FormatRfc822DateTime(At(2007, 3, 5, 9, 4, 59)), "Mon, 5 Mar 2007 09:04:59 +0530");
}

TEST(Dates, ZoneBiasIsTheOneInForceNow) {
    {
        // The braces end this zone before the next block sets its own. Noon local time minus 5:30
        // is 06:30 UTC.
        ScopedTimeZone tz("IST-5:30");
        const TDateTime local = At(2006, 7, 1, 12);
        EXPECT_NEAR(LocalToUtc(local), At(2006, 7, 1, 6, 30), kSecond / 100);
        EXPECT_NEAR(UtcToLocal(At(2006, 7, 1, 6, 30)), local, kSecond / 100);
        EXPECT_EQ(TimeZoneBiasHours(), -5); // truncated
        // The two functions count in opposite directions: the bias in hours is negative east of
        // Greenwich, while the offset in minutes is positive there. Mixing them up flips the sign.
        EXPECT_EQ(LocalUtcOffsetMinutes(), 330);
    }
    {
        ScopedTimeZone tz("AAA+3");
        EXPECT_EQ(TimeZoneBiasHours(), 3);
        // 21:00 plus three hours is midnight, so the conversion also has to carry into the next
        // day.
        EXPECT_NEAR(LocalToUtc(At(2006, 1, 1, 21)), At(2006, 1, 2), kSecond / 100);
    }
    {
        // A zone with daylight saving: summer and winter dates convert with the bias of today, whatever
        // period they fall in.
        ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
        // The shift is measured rather than written down because it depends on the day of the test
        // run: one hour back in winter, two in summer.
        const double shift = LocalToUtc(At(2006, 1, 15, 12)) - At(2006, 1, 15, 12);
        EXPECT_NEAR(LocalToUtc(At(2006, 7, 15, 12)) - At(2006, 7, 15, 12), shift, kSecond / 100);
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        // tm_gmtoff holds seconds east of UTC, and going from local time to UTC moves the other
        // way, hence the minus sign. The factor 86400 turns days into seconds.
        EXPECT_NEAR(shift * 86400, -t.tm_gmtoff, 1e-3);
    }
}

// Group 1 is today or later, 2 the day before, 3 earlier in this week, 4 to 7 the four weeks
// before that, and 8 anything older. The day before wins over the week: seen from Monday, Sunday
// is 2 although it belongs to the previous week. Days are calendar days, so Sunday 23:00 is one
// day back from Monday noon.
TEST(Dates, AgeGroupsWithWeeksFromMonday) {
    const TDateTime monday = At(2007, 3, 5, 12);    // a Monday
    const TDateTime wednesday = At(2007, 3, 7, 12); // the same week
    struct Case {
        TDateTime now, date;
        int group;
    } cases[] = {
        {monday, At(2007, 3, 6), 1},     // future
        {monday, At(2007, 3, 5, 8), 1},  // today, earlier
        {monday, At(2007, 3, 4, 23), 2}, // Sunday before: one day apart
        {monday, At(2007, 3, 3, 23), 4}, // Saturday before that: the previous week
        {wednesday, At(2007, 3, 6), 2},  {wednesday, At(2007, 3, 5), 3}, // earlier this week
        {wednesday, At(2007, 3, 4), 4},  {wednesday, At(2007, 2, 26), 4}, {wednesday, At(2007, 2, 25), 5},
        {wednesday, At(2007, 2, 19), 5}, {wednesday, At(2007, 2, 12), 6}, {wednesday, At(2007, 2, 5), 7},
        {wednesday, At(2007, 2, 4), 8},  {wednesday, At(1999, 1, 1), 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DateAgeGroup(c.now, c.date), c.group) << FormatIsoDateTime(c.date);
}

// ---------------------------------------------------------------------------------------------
// URLs and file names

TEST(Urls, EnsureHttpScheme) {
    // Trimming and the scheme are the whole change; case and path stay as typed. A colon followed
    // by a port, as in "localhost:8080/feed", must not be taken for the end of a scheme.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"example.com/feed", "http://example.com/feed"},
        {"  example.com  ", "http://example.com"},
        {"HTTPS://Example.com/", "HTTPS://Example.com/"},
        {" http://example.com ", "http://example.com"},
        {"localhost:8080/feed", "http://localhost:8080/feed"},
        {"example.com:81", "http://example.com:81"},
        // The subscription link's forms lose their "feed" part instead of gaining "http://".
        {"feed:http://example.com/x", "http://example.com/x"},
        {"FEED://example.com/x", "http://example.com/x"},
        {"feed://https://example.com/x", "https://example.com/x"},
        // Before, an address holding "http://" anywhere was taken as it stood.
        {"example.com/go?to=http://other.example/", "http://example.com/go?to=http://other.example/"},
    };
    for (const auto &c : cases) {
        std::string url = c.in;
        EnsureHttpScheme(url);
        EXPECT_EQ(url, c.out);
    }
    for (const char *empty : {"", "   ", "feed:", " feed:// "}) {
        std::string url = empty;
        try {
            EnsureHttpScheme(url);
            ADD_FAILURE() << empty;
        } catch (const kelpo::Exception &e) {
            EXPECT_STREQ(e.what(), "Invalid URL !");
        }
    }
}

// Before, each of these got "http://" in front and an update looked up "javascript", "file", "ftp".
TEST(Urls, EnsureHttpSchemeRefusesOtherSchemes) {
    struct Case {
        const char *in;
        const char *scheme;
    } cases[] = {
        {"javascript:alert(1)", "javascript"},    {"data:text/html,<b>x</b>", "data"},
        {"file:///etc/passwd", "file"},           {"ftp://files.example.com/f", "ftp"},
        {"feed:file:///etc/passwd", "file"},      {"Gopher://h/x", "gopher"},
        {"mailto:someone@example.com", "mailto"},
    };
    for (const auto &c : cases) {
        std::string url = c.in;
        try {
            EnsureHttpScheme(url);
            ADD_FAILURE() << c.in << " became " << url;
        } catch (const kelpo::Exception &e) {
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.scheme + ":\""), std::string::npos)
                << e.what();
        }
        // EnsureHttpScheme changes its argument in place, but on refusal even the blanks and
        // "feed:" must still be there, so the caller can show the text as it was entered.
        EXPECT_EQ(url, c.in); // left as it was
    }
}

TEST(Urls, SchemeTestsStripAndTail) {
    // Both tests skip leading blanks and ignore case, and they look at the very start. A "feed:"
    // link therefore counts as HTTP only after EnsureHttpScheme has taken the prefix off.
    EXPECT_TRUE(IsHttpUrl(" http://a"));
    EXPECT_TRUE(IsHttpUrl("HTTPS://a"));
    EXPECT_FALSE(IsHttpUrl("ftp://a"));
    EXPECT_FALSE(IsHttpUrl("feed:http://a"));
    // The colon is enough; the two slashes are not required.
    EXPECT_TRUE(IsHttpsUrl(" https:x"));
    EXPECT_FALSE(IsHttpsUrl("http://a"));

    EXPECT_EQ(StripUrlScheme(" http://a/b "), "a/b");
    EXPECT_EQ(StripUrlScheme("FTP://a/b"), "a/b");
    EXPECT_EQ(StripUrlScheme("https://a/b"), "a/b");
    // Both layers go in one call, first "feed:" and then the scheme inside it.
    EXPECT_EQ(StripUrlScheme("feed:http://a/b"), "a/b");
    EXPECT_EQ(StripUrlScheme("a/b"), "a/b");

    // Question marks, percent signs and blanks are removed from the end as a run, so "?%? "
    // disappears whole. A query with content stops the trimming.
    EXPECT_EQ(TrimUrlTail(" http://a/b?%? "), "http://a/b");
    EXPECT_EQ(TrimUrlTail("http://a/b?x=1"), "http://a/b?x=1");
}

// The site has no slash at its end and the folder has one, so a rooted link can be added to the
// first and a relative link to the second. A port is kept, but user name and password are dropped
// and do not travel into links made from the page.
TEST(Urls, SplitUrlBaseGivesSiteAndFolder) {
    struct Case {
        const char *url;
        const char *site;
        const char *folder;
    } cases[] = {
        {"http://www.example.com/blog/index.html?x=1", "http://www.example.com",
         "http://www.example.com/blog/"},
        {"http://example.com", "http://example.com", "http://example.com/"},
        {"https://example.com:8443/a/b/", "https://example.com:8443", "https://example.com:8443/a/b/"},
        {"http://user:pw@example.com/x", "http://example.com", "http://example.com/"},
        {"", "", ""},
        {"http:///nohost", "http://", ""},
    };
    for (const auto &c : cases) {
        // Both outputs must be written even for an empty URL, otherwise a caller would go on with
        // the values of the page before.
        std::string site = "stale", folder = "stale";
        SplitUrlBase(c.url, site, folder);
        EXPECT_EQ(site, c.site) << c.url;
        EXPECT_EQ(folder, c.folder) << c.url;
    }
}

TEST(Urls, MakeAbsoluteKeepsThePageRules) {
    const char *page = "http://www.example.com/blog/index.html?x=1";
    struct Case {
        const char *link;
        const char *out;
    } cases[] = {
        {"/rss.xml", "http://www.example.com/rss.xml"},
        {"rss.xml", "http://www.example.com/blog/rss.xml"},
        {"  /rss.xml ", "http://www.example.com/rss.xml"},
        {"https://other.org/f.xml", "https://other.org/f.xml"},
        {"ab", "ab"},                                                     // two characters or fewer
        {"example.com/feed.xml", "http://www.example.com/blog/feed.xml"}, // the host repeated
        {"www.example.com/feed.xml", "http://www.example.com/blog/feed.xml"},
        {"EXAMPLE.COM//feed.xml", "http://www.example.com/feed.xml"},
        {"///x.xml", "http://www.example.com/x.xml"},
    };
    for (const auto &c : cases) {
        std::string link = c.link;
        MakeAbsoluteUrl(page, link);
        EXPECT_EQ(link, c.out) << c.link;
    }
    // The port belongs to the site, so a rooted link on a local server keeps :8080.
    std::string link = "/a.xml";
    MakeAbsoluteUrl("http://localhost:8080/feeds/", link);
    EXPECT_EQ(link, "http://localhost:8080/a.xml");
}

// Before: what the rules left was glued to the page folder: "../rss.xml" stayed in the path,
// "//cdn.other.org/f" became a path on the page's host and "?page=2" lost the page's document.
TEST(Urls, MakeAbsoluteResolvesTheRestByRfc3986) {
    // Surplus ".." steps stop at the root, and dots inside a query are left alone. "?page=2" keeps
    // the document and replaces the query, while "#top" keeps both and replaces the page's own
    // "#frag".
    const char *page = "http://www.example.com/blog/2006/index.html?x=1#frag";
    struct Case {
        const char *link;
        const char *out;
    } cases[] = {
        {"../rss.xml", "http://www.example.com/blog/rss.xml"},
        {"../../../../rss.xml", "http://www.example.com/rss.xml"},
        {"./a/../b.xml", "http://www.example.com/blog/2006/b.xml"},
        {"/a/./b/../c.xml?q=../x", "http://www.example.com/a/c.xml?q=../x"},
        {"//cdn.other.org/f.xml", "http://cdn.other.org/f.xml"},
        {"//cdn.other.org/a/../f.xml", "http://cdn.other.org/f.xml"},
        {"?page=2", "http://www.example.com/blog/2006/index.html?page=2"},
        {"#top", "http://www.example.com/blog/2006/index.html?x=1#top"},
    };
    for (const auto &c : cases) {
        std::string link = c.link;
        MakeAbsoluteUrl(page, link);
        EXPECT_EQ(link, c.out) << c.link;
    }
    // A link that starts with two slashes takes its scheme from the page, so the https page here
    // gives https, where the page above gave http.
    std::string link = "//secure.other.org/f";
    MakeAbsoluteUrl("https://example.com/", link);
    EXPECT_EQ(link, "https://secure.other.org/f");
}

// Query and fragment are cut before the last segment is taken, and percent escapes are not
// decoded. Characters such as ":" or "<" become underscores one for one. A URL that ends in a
// slash or has no path gives an empty name, so the caller needs a name of its own.
TEST(FileNames, UrlToFileNameTakesTheLastSegment) {
    struct Case {
        const char *url;
        const char *name;
    } cases[] = {
        {"http://h.org/dir/show.mp3?x=1", "show.mp3"},
        {"http://h.org/a/b%20c.mp3", "b%20c.mp3"},
        {"http://h.org/a/x:y*z|w\"q.mp3", "x_y_z_w_q.mp3"},
        {"http://h.org/a/<b>.mp3#frag", "_b_.mp3"},
        {"http://h.org/dir/", ""},
        {"http://h.org", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UrlToFileName(c.url), c.name) << c.url;
}

namespace {
// The rules shared by names from URLs and from headers. Empty is allowed and means that no usable
// name was left. A leading dot would hide the file, a leading dash could be read as an option by
// command-line tools, and 255 bytes is the usual limit of file systems for one name.
void ExpectPlainFileName(const std::string &name) {
    EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << name;
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_LE(name.size(), 255u);
    if (!name.empty()) {
        EXPECT_NE(name[0], '.') << name;
        EXPECT_NE(name[0], '-') << name;
    }
    // The loop variable is unsigned on purpose: where char is signed, the bytes of UTF-8 letters
    // would be negative and fail the test for control characters.
    for (unsigned char c : name)
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << name;
}
} // namespace

// Before: a server could hand back "..", ".hidden", "-rf" or control characters as a file name.
TEST(FileNames, UrlToFileNameGivesOnlyAPlainName) {
    // Dots and dashes at the front are removed, while a backslash or control character is replaced
    // by "_". Dots further inside stay, since they are harmless without a separator around them.
    struct Case {
        std::string url;
        std::string name;
    } cases[] = {
        {"http://h.org/dir/..", ""},
        {"http://h.org/dir/.", ""},
        {"http://h.org/.bashrc", "bashrc"},
        {"http://h.org/x/-rf", "rf"},
        {"http://h.org/x/a\x01"
         "b\x7f.mp3",
         "a_b_.mp3"},
        {"http://h.org/x/a\\..\\b.mp3", "a_.._b.mp3"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UrlToFileName(c.url), c.name) << c.url;
        ExpectPlainFileName(UrlToFileName(c.url));
    }
    // 300 letters and ".mp3" are 304 bytes. The cut is taken out of the stem, leaving 251 letters,
    // so that the extension survives.
    const std::string longName = UrlToFileName("http://h.org/" + std::string(300, 'a') + ".mp3");
    ExpectPlainFileName(longName);
    EXPECT_EQ(longName.size(), 255u);
    EXPECT_EQ(longName.substr(longName.size() - 4), ".mp3");
    // A cut never splits a UTF-8 character.
    std::string wide;
    // Each of these letters takes two bytes, so the limit of 255, an odd number, falls in the
    // middle of one.
    for (int i = 0; i < 200; ++i)
        wide += "\xc3\xa9";
    EXPECT_TRUE(IsValidUtf8(UrlToFileName("http://h.org/" + wide)));
}

// "filename=" has to be in lower case. The value ends at a semicolon, a NUL or a backslash, then
// blanks and quote characters are removed, so 'it''s.mp3' becomes its.mp3. A header without the
// parameter gives an empty name.
TEST(FileNames, ContentDispositionFileName) {
    struct Case {
        std::string header;
        std::string name;
    } cases[] = {
        {"attachment; filename=\"a b.mp3\"", "a b.mp3"},
        {"attachment; filename=show.mp3", "show.mp3"},
        {"attachment; filename=x.mp3; size=3", "x.mp3"},
        {"attachment; filename='it''s.mp3'", "its.mp3"},
        {"attachment; FILENAME=x.mp3", ""}, // case as written
        {"inline", ""},
        {std::string("filename=ab\0cd", 14), "ab"},
        {"filename=C:\\dir\\y.mp3", "C:"},
        {"filename=  spaced.mp3  ", "spaced.mp3"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ContentDispositionFileName(c.header), c.name) << c.header;
}

// Before: "../../etc/passwd" came back as "....etcpasswd" and ".." as "..".
TEST(FileNames, ContentDispositionGivesOnlyAPlainName) {
    // Slashes are dropped here, not replaced as backslashes are in UrlToFileName: the first case
    // leaves "....etcpasswd", and removing the dots in front gives "etcpasswd". Control
    // characters, the tab included, become underscores.
    struct Case {
        std::string header;
        std::string name;
    } cases[] = {
        {"attachment; filename=\"../../etc/passwd\"", "etcpasswd"},
        {"attachment; filename=\"..\"", ""},
        {"attachment; filename=\".hidden\"", "hidden"},
        {"attachment; filename=\"--help.mp3\"", "help.mp3"},
        {"attachment; filename=\"a\x07"
         "b\tc.mp3\"",
         "a_b_c.mp3"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ContentDispositionFileName(c.header), c.name) << c.header;
        ExpectPlainFileName(ContentDispositionFileName(c.header));
    }
    // 400 letters plus ".ogg" exceed the limit, and again the stem gives way: 251 letters and four
    // bytes of extension make 255.
    const std::string longName =
        ContentDispositionFileName("attachment; filename=\"" + std::string(400, 'z') + ".ogg\"");
    EXPECT_EQ(longName.size(), 255u);
    EXPECT_EQ(longName.substr(251), ".ogg");
}

// Before: the random part was below 10, so two downloads on one day shared a name, and nothing
// claimed it.
TEST(FileNames, TempDownloadNamesAreClaimedExclusively) {
    testsupport::TempDir dir;
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // Month and day are written without leading zeros, so the date takes six digits on 2 January
    // and eight on 31 December.
    const std::string prefix = "download" + std::to_string(t.tm_year + 1900) + std::to_string(t.tm_mon + 1) +
                               std::to_string(t.tm_mday);
    // "download", the date (6 to 8 digits), 8 upper-case hex digits, ".tmp".
    auto hasForm = [](const std::string &n) {
        // The fixed parts are 8 for "download", 8 for the hexadecimal digits and 4 for ".tmp";
        // with 6 to 8 for the date that makes 26 to 28.
        if (n.size() < 26 || n.size() > 28 || n.rfind("download", 0) != 0 || n.substr(n.size() - 4) != ".tmp")
            return false;
        // Taking 20 from the length leaves exactly the digits of the date, whatever their number.
        const std::string date = n.substr(8, n.size() - 20), hex = n.substr(n.size() - 12, 8);
        return date.find_first_not_of("0123456789") == std::string::npos &&
               hex.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    };

    // A set drops duplicates, so its size shows whether a name was handed out twice: four threads
    // with 50 names each must give 200 entries.
    std::set<std::string> names;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                std::string name = TempDownloadFileName(dir.path());
                // The lock covers the set alone. It is taken after the name was made, so the
                // threads really compete inside TempDownloadFileName.
                std::lock_guard<std::mutex> g(lock);
                names.insert(name);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(names.size(), 200u);
    for (const auto &name : names) {
        EXPECT_TRUE(hasForm(name)) << name;
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        // The name is claimed by creating an empty file. The caller gets a file that already
        // exists and has to write into it, or delete it when the download is dropped.
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name));
        EXPECT_EQ(std::filesystem::file_size(dir / name), 0u);
    }
    // A directory that does not exist is an error and is not created on the way.
    EXPECT_THROW(TempDownloadFileName(dir / "missing"), kelpo::Exception);
}

TEST(FileNames, TempDirectoryAndDelete) {
    testsupport::TempDir dir;
    {
        // The directory follows TMPDIR, and a slash is added at the end so that a file name can be
        // appended directly.
        testsupport::ScopedEnv env("TMPDIR", dir.path().string());
        EXPECT_EQ(GetTempDirectory(), dir.path().string() + "/");
    }
    const auto file = dir.write("gone.txt", "x");
    EXPECT_TRUE(DeleteFileWide(file.string()));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Deleting a file that is already gone returns false and does not throw.
    EXPECT_FALSE(DeleteFileWide(file.string()));
}

TEST(Texts, SplitSemicolonListAddsTrimmedItems) {
    // The list is added to and not cleared, which the entry "kept" shows. Items that are blank
    // after trimming are skipped, so repeated semicolons leave no empty entries.
    TStrings list{"kept"};
    SplitSemicolonList(" a; ;b ;;c ", list);
    EXPECT_EQ(list, (TStrings{"kept", "a", "b", "c"}));
    SplitSemicolonList("", list);
    EXPECT_EQ(list.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// HTML and XML text

TEST(FeedLinks, CollectLinkTagsAsWritten) {
    // "<link" is searched as plain text in either case, and what follows is returned up to and
    // including ">". There is no check for the end of the word, so "<linkage>" gives "age>", and a
    // tag without an end runs to the end of the text.
    TStrings tags;
    CollectLinkTags("<html><LINK rel=x><p><link href='y'/>text<linkage>\n<Link a", tags);
    EXPECT_EQ(tags, (TStrings{" rel=x>", " href='y'/>", "age>", " a"}));
}

TEST(FeedLinks, DiscoveryOnAPageWithSeveralLinkTags) {
    const std::string page = testsupport::readFile(testsupport::dataFile("feed_links_page.html"));
    // ASSERT and not EXPECT, because without the page the comparisons below would just repeat the
    // same failure.
    ASSERT_FALSE(page.empty());
    TStrings urls, titles;
    // The two lists run in parallel: the title at an index belongs to the URL at that index, in
    // the order of the page. An address that occurs twice is kept twice, and a missing title
    // becomes "No title".
    DiscoverFeedLinks("http://www.example.com/blog/index.html", page, urls, titles);
    EXPECT_EQ(titles, (TStrings{"Main feed", "Atom feed", "No title", "Main feed", "Über café"}));
    EXPECT_EQ(urls, (TStrings{"http://www.example.com/rss.xml", "http://www.example.com/blog/atom.xml",
                              "http://feeds.other.org/x", "http://www.example.com/rss.xml",
                              "http://www.example.com/comments/feed.xml"}));
}

TEST(FeedLinks, DiscoveryRules) {
    struct Case {
        const char *tag;
        const char *url; // nullptr: skipped
        const char *title;
    } cases[] = {
        {"<link rel='alternate' type='application/rss+xml' href='/a.xml'>", nullptr, ""}, // rel runs to ">"
        {"<link rel=\"\" type=\"application/rss+xml\" href=\"/a.xml\">", "http://h.org/a.xml", "No title"},
        {"<link rel=\" Alternate \" type=\"application/atom+xml\" href=\"/a.xml\">", "http://h.org/a.xml",
         "No title"},
        {"<link type=\"application/rss+xml\" title=\"T\">", nullptr, ""}, // no href
        {"<link type=\"application/rss+xml\" href=\"\">", nullptr, ""},   // empty address
        {"<link type=\"application/rss+xml\" href='/b.xml' title='It''s'>", "http://h.org/b.xml", "Its"},
        {"<link type=\"application/rss+xml\" href=\"/c.xml\" title=\" Spaced \">", "http://h.org/c.xml",
         "Spaced"},
    };
    for (const auto &c : cases) {
        TStrings urls, titles;
        DiscoverFeedLinks("http://h.org/", c.tag, urls, titles);
        if (!c.url) {
            // A skipped tag must add nothing to either list. One entry too many in a single list
            // would pair all later titles with the wrong address.
            EXPECT_TRUE(urls.empty()) << c.tag;
            EXPECT_TRUE(titles.empty()) << c.tag;
        } else {
            EXPECT_EQ(urls, TStrings{c.url}) << c.tag;
            EXPECT_EQ(titles, TStrings{c.title}) << c.tag;
        }
    }
}

// An ampersand stays only when it starts a reference that is known and closed by ";". In "&a&amp;"
// the first one meets another ampersand before a semicolon and is escaped, while the second stays.
// Names are matched with case, so "&Alpha;" is kept and "&alpha;" is not. Numbers of characters
// that XML forbids, such as 1, are escaped as well.
TEST(XmlText, EscapeKeepsKnownReferences) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"a &amp; b", "a &amp; b"},
        {"a & b", "a &amp; b"},
        {"&#169; 2006", "&#169; 2006"},
        {"&#x1F600;", "&#x1F600;"},
        {"&foo;", "&amp;foo;"},
        {"x &abc", "x &amp;abc"},
        {"<a href=\"x\">'", "&lt;a href=&quot;x&quot;&gt;&apos;"},
        {"&nbsp;&Alpha;&apos;&hellip;", "&nbsp;&Alpha;&apos;&hellip;"},
        {"&alpha;&rdquo;&Omega;", "&amp;alpha;&amp;rdquo;&amp;Omega;"}, // names left out of the kept set
        {"&averyverylongname;", "&amp;averyverylongname;"},
        {"&#1;", "&amp;#1;"},
        {"a;b", "a;b"},
        {"&a&amp;", "&amp;a&amp;"},
        {"&a<b", "&amp;a&lt;b"},
        {"&#;", "&amp;#;"},
        {"caf\xc3\xa9 &\xc3\xa9\xc3\xa9;", "caf\xc3\xa9 &amp;\xc3\xa9\xc3\xa9;"},
        {"&#\xc3\xa9;", "&amp;#\xc3\xa9;"}, // two characters, though three bytes
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(EscapeXmlText(c.in), c.out) << c.in;
}

// Unknown names become a blank, and the character that ends a name goes with it. Because the last
// reference is decoded first, "&lt&amp;" turns into "&lt&" and then into "<", the new ampersand
// serving as the end of "lt". What a reference produced does not start a second one, so "&amp;lt;"
// stops at "&lt;".
TEST(XmlText, DecodeReferencesKeepsThePartsRules) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"&amp;", "&"},
        {"&#x41;", "A"},
        {"&#X41;", "A"},
        {"&#65;", "A"},
        {"&AMP;", " "}, // the table is case-sensitive
        {"& x", "& x"},
        {"a&lt;b&gt;c", "a<b>c"},
        {"&amp;lt;", "&lt;"}, // decoded once
        {"&lt&amp;", "<"},    // the later reference is decoded first
        {"AT&T", "AT&T"},     // the name stops before the text's last character
        {"AT&amp", "AT "},
        {"&a &b;", "  "}, // unknown names are a blank, the blank ending a name is consumed
        {"&euro;", " "},  // not in the decoding table
        {"&#65x;", " "},
        {"&#;", " "},
        {"&65;", "A"}, // a bare number reads as one
        {"&;", "&;"},
        {"&", "&"},
        {"x & y &amp; z", "x & y & z"},
        {"no references", "no references"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        DecodeHtmlEntities(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

// Before: references gave one Windows-1252 byte, or a blank above 255: "&#8220;" was a blank and
// "&hellip;" the raw byte 133, which is not UTF-8.
TEST(XmlText, DecodeReferencesToUtf8) {
    // 150 is a dash in Windows-1252 and becomes U+2013, not the control character of that number.
    // The six forbidden numbers give six blanks; the last does not fit into 32 bits and must not
    // wrap round to some valid character. A non-breaking space turns into a plain one, and a soft
    // hyphen vanishes.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"&#8220;quoted&#8221;", "\xe2\x80\x9cquoted\xe2\x80\x9d"},
        {"&#x1F600;", "\xf0\x9f\x98\x80"},
        {"&#233;", "\xc3\xa9"},
        {"&#150;", "\xe2\x80\x93"}, // 128-159 as Windows-1252
        {"&#128;", "\xe2\x82\xac"},
        {"&#9;&#10;", "\t\n"},
        {"&#1;&#0;&#xD800;&#xFFFE;&#x110000;&#99999999999;", "      "}, // forbidden in XML
        {"&hellip;", "\xe2\x80\xa6"},
        {"&eacute;t&eacute;", "\xc3\xa9t\xc3\xa9"},
        {"&trade;&copy;", "\xe2\x84\xa2\xc2\xa9"},
        {"&nbsp;", " "},
        {"soft&shy;hyphen", "softhyphen"},
        {"&minus;&ndash;&frasl;&circ;&tilde;", "--/^~"},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        DecodeHtmlEntities(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
    // The same digits are read once as decimal and once as hexadecimal: 100 tests code points 100
    // and 0x100. ASSERT stops at the first bad one instead of reporting thousands.
    for (uint32_t cp = 0; cp < 0x3000; ++cp) {
        std::string text = "&#" + std::to_string(cp) + ";x&#x" + std::to_string(cp) + ";";
        DecodeHtmlEntities(text);
        ASSERT_TRUE(IsValidUtf8(text)) << cp;
    }
}

TEST(XmlText, DecodeManyReferencesInALongText) {
    std::string text, expected;
    // The three references shrink by different amounts, "&amp;" from 5 bytes to 1, "&#8220;" from
    // 7 to 3 and "&lt;" from 4 to 1. A position that is off by one would spoil the text after it.
    for (int i = 0; i < 20000; ++i) {
        text += "a&amp;b&#8220;c&lt;d ";
        expected += "a&b\xe2\x80\x9c"
                    "c<d ";
    }
    DecodeHtmlEntities(text);
    EXPECT_EQ(text, expected);
    // Ampersands without an end: each one's name runs to the text's last character.
    std::string amps(5000, '&');
    DecodeHtmlEntities(amps);
    EXPECT_TRUE(IsValidUtf8(amps));
    // The exact result is left open here; the text just has to get shorter and stay valid UTF-8.
    EXPECT_LT(amps.size(), 5000u);
}

TEST(XmlText, StripTags) {
    EXPECT_EQ(StripHtmlTags("<b>bold</b> text"), "bold text");
    // There is no real parsing: a ">" outside a tag is dropped too, and the blanks on both sides
    // of it remain.
    EXPECT_EQ(StripHtmlTags("a > b"), "a  b");
    // A "<" without an end takes the rest of the text with it.
    EXPECT_EQ(StripHtmlTags("a <b unclosed"), "a ");
    EXPECT_EQ(StripHtmlTags("<p>caf\xc3\xa9</p>"), "caf\xc3\xa9");
    EXPECT_EQ(StripHtmlTags(""), "");
}

TEST(Texts, HttpStatusTexts) {
    EXPECT_EQ(HttpStatusText(200), "(200) Success");
    // Both codes share one text. Replacing the three digits after the bracket turns the 410 result
    // into the one for 404.
    EXPECT_EQ(HttpStatusText(404), HttpStatusText(410).replace(1, 3, "404"));
    EXPECT_EQ(HttpStatusText(410), "(410) The document that has been requested either no longer exists, or "
                                   "has never existed on the server");
    EXPECT_EQ(HttpStatusText(411),
              "(411) When trying to send a document to the server the server did not recieve a "
              "Content-Length specification in the header");
    EXPECT_EQ(HttpStatusText(503),
              "(503) The server is overloaded or down for maintenance and due to this was "
              "unable to process the client request");
    EXPECT_EQ(HttpStatusText(505), "(505) HTTP Version not supported");
    // An unknown code still gives its number in brackets and the blank, but no text and no error.
    EXPECT_EQ(HttpStatusText(299), "(299) ");
    EXPECT_EQ(HttpStatusText(-1), "(-1) ");
}

TEST(Texts, IdListsAndClauses) {
    EXPECT_EQ(IntArrayToCsv({}), "");
    // A single id of zero or less counts as no id at all. In a longer list such values are written
    // like the others, as in "3,0,5".
    EXPECT_EQ(IntArrayToCsv({0}), "");
    EXPECT_EQ(IntArrayToCsv({-3}), "");
    EXPECT_EQ(IntArrayToCsv({7}), "7");
    EXPECT_EQ(IntArrayToCsv({3, 0, 5}), "3,0,5");
    EXPECT_EQ(IntArrayToCsv({0, 0}), "0,0");
    EXPECT_EQ(FirstSkipClause(10, 20), " FIRST(10) SKIP(20) ");
    // Without a row limit there is no clause, and the number of rows to skip is dropped with it.
    EXPECT_EQ(FirstSkipClause(0, 5), "");
    // Duplicates must survive the sort. The largest int next to -1 catches a comparison by
    // subtraction, since 2147483647 - (-1) overflows.
    TDynIntArray ids{5, -1, 3, 3, 0, 2147483647};
    SortIntArray(ids);
    EXPECT_EQ(ids, (TDynIntArray{-1, 0, 3, 3, 5, 2147483647}));
}

TEST(Texts, ElfHashAndOrdinalCompare) {
    EXPECT_EQ(StringHash(""), 0u);
    EXPECT_EQ(StringHash("UNREAD NEWS"), 0x053F1C53u);
    EXPECT_EQ(StringHash("STARRED NEWS"), 0x0CED4DA3u);
    // The hash keeps its top four bits clear, even after a long run of 0xFF bytes. If those were
    // read as signed they would be added as -1 and change the result.
    EXPECT_LE(StringHash(std::string(1000, '\xff')), 0x0FFFFFFFu);
    EXPECT_LT(CompareStrOrdinal("a", "b"), 0);
    EXPECT_GT(CompareStrOrdinal("b", "a"), 0);
    EXPECT_EQ(CompareStrOrdinal("same", "same"), 0);
    // 0xE9 is 233 and 'z' is 122. As signed chars the first would be -23 and sort in front.
    EXPECT_GT(CompareStrOrdinal("\xe9", "z"), 0); // bytes compare unsigned
    EXPECT_GT(CompareStrOrdinal("ab", "a"), 0);
}
