/*
 * Checks that decoding gives a length and a code point, or length 0 for a malformed sequence, and
 * that building and repairing text put U+FFFD (EF BF BD) where no valid character can stand.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

using namespace platform::utf8;

TEST(Utf8, DecodesWellFormedAndRefusesMalformedSequences) {
    struct Case {
        std::string bytes;
        std::size_t len;
        char32_t cp;
    } cases[] = {
        {"A", 1, U'A'},
        {"\xC3\xA9", 2, U'\u00E9'},
        {"\xE2\x80\x9C", 3, U'\u201C'},
        {"\xF0\x9F\x93\xB0", 4, U'\U0001F4F0'},
        {"\xC0\xAF", 0, 0},         // overlong
        {"\xE0\x80\xAF", 0, 0},     // overlong
        {"\xED\xA0\x80", 0, 0},     // surrogate
        {"\xF4\x90\x80\x80", 0, 0}, // beyond U+10FFFF
        {"\xE2\x80", 0, 0},         // cut short
        {"\x80", 0, 0},             // lone continuation byte
    };
    for (const auto &c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(Decode(c.bytes, 0, cp), c.len) << c.bytes;
        // The code point is compared for well-formed input alone; for a refused sequence the
        // length of 0 is the whole answer.
        if (c.len) {
            EXPECT_EQ(cp, c.cp);
        }
    }
}

TEST(Utf8, AppendAndValidRoundTrip) {
    std::string out;
    // The last two values are a surrogate and a number above U+10FFFF. Neither can be encoded, so
    // each adds one U+FFFD.
    for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)})
        Append(out, cp);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(Valid(out), out);
    // Repair works byte by byte here: FF gives one replacement, and the cut sequence E2 80 gives
    // two.
    EXPECT_EQ(Valid("ok\xFF!\xE2\x80"), "ok\xEF\xBF\xBD!\xEF\xBF\xBD\xEF\xBF\xBD");
}
