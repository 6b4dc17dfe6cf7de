/*
 * Exercises an in-memory stream that stores text as UTF-16LE bytes, comparing exact bytes, size,
 * capacity and position after each operation. Sizes, seeks, reads and writes count bytes, whereas
 * SetSize counts two-byte characters. A stream made from text starts with its position at the end,
 * so tests seek to 0 before reading content back. The digest tests check that hashing ignores the
 * position.
 */
#include "vokwidestringstream.h"

#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"

#include <gtest/gtest.h>

#include <string>

using namespace kelpo;

namespace {
// Reads from the current position and moves it. The buffer is cut to the count Read returns, so
// the result holds only delivered bytes, including NULs.
std::string readRest(TStream &s, int64_t count = 1 << 20) {
    std::string out(static_cast<size_t>(count), '\0');
    out.resize(static_cast<size_t>(s.Read(out.data(), count)));
    return out;
}
} // namespace

TEST(WideStringStream, HoldsTheUtf16LeBytesOfTheTextWithThePositionAtTheEnd) {
    TWideStringStream s("ab");
    EXPECT_EQ(s.Size(), 4);
    EXPECT_EQ(s.Capacity(), 4);
    EXPECT_EQ(s.Position(), 4);
    EXPECT_EQ(readRest(s), ""); // callers seek to 0 first
    EXPECT_EQ(s.Seek(0, soBeginning), 0);
    // The explicit length keeps the embedded NULs; without it the expected string would end after
    // "a".
    EXPECT_EQ(readRest(s), std::string("a\0b\0", 4));
}

TEST(WideStringStream, Utf8TextBecomesUtf16IncludingSurrogatePairs) {
    // e-acute, euro sign, and an emoji outside the BMP (a surrogate pair).
    TWideStringStream s("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // Two bytes each for U+00E9 and U+20AC plus four for the surrogate pair D83D DE00 make 8.
    EXPECT_EQ(s.Size(), 8);
    s.Seek(0, soBeginning);
    EXPECT_EQ(readRest(s), std::string("\xE9\x00\xAC\x20\x3D\xD8\x00\xDE", 8));
}

TEST(WideStringStream, EmptyTextHasAZeroFilledBufferAndNoBytes) {
    TWideStringStream s("");
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Capacity(), 32768);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(readRest(s), "");
    // This is the MD5 of zero bytes, so the digest follows Size and not the 32768 bytes of
    // zero-filled capacity.
    EXPECT_EQ(StreamMD5Hex(s), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(WideStringStream, FingerprintCoversTheWholeContentWhereverThePositionIs) {
    struct Case {
        const char *text;
        const char *md5;
    } cases[] = {
        {"ab", "AA3A791E273BCE9CF4A2A7CAA9028B36"},
        {"Hello w\xC3\xB6rld \xE2\x82\xAC\xF0\x9F\x98\x80", "0094D5B832A94A288C838BECB6F5524D"},
    };
    for (const auto &c : cases) {
        TWideStringStream s(c.text);
        EXPECT_EQ(StreamMD5Hex(s), c.md5) << c.text; // created with the position at the end
        s.Seek(1, soBeginning);
        EXPECT_EQ(StreamMD5Hex(s), c.md5) << c.text;
        EXPECT_EQ(StreamMD5Hex(static_cast<TStream *>(&s)), c.md5) << c.text;
    }
    // A null stream gives an empty string, unlike an empty stream, which still has a digest.
    EXPECT_EQ(StreamMD5Hex(static_cast<TStream *>(nullptr)), "");
}

TEST(WideStringStream, ReadCopiesWhatIsLeftAndAdvances) {
    TWideStringStream s("abc"); // 6 bytes
    s.Seek(0, soBeginning);
    char buf[16];
    EXPECT_EQ(s.Read(buf, 4), 4);
    EXPECT_EQ(s.Position(), 4);
    // Ten bytes are asked for but only 6 - 4 = 2 remain; a short count is no error.
    EXPECT_EQ(s.Read(buf, 10), 2);
    EXPECT_EQ(buf[0], 'c');
    EXPECT_EQ(s.Position(), 6);
    EXPECT_EQ(s.Read(buf, 10), 0);
    EXPECT_EQ(s.Read(buf, -3), 0);
}

TEST(WideStringStream, SeekIsClampedAndCountsFromTheEndBackwards) {
    struct Case {
        int64_t start, offset;
        TSeekOrigin origin;
        int64_t expected;
    } cases[] = {
        {0, 3, soBeginning, 3}, {0, -2, soBeginning, 0}, {0, 99, soBeginning, 8},
        {2, 3, soCurrent, 5},   {5, -4, soCurrent, 1},   {5, -9, soCurrent, 0},
        {5, 9, soCurrent, 8},   {0, 0, soEnd, 8},        {0, 2, soEnd, 6}, // size minus offset
        {0, 20, soEnd, 0},      {0, -2, soEnd, 8},
    };
    for (const auto &c : cases) {
        TWideStringStream s("abcd");
        s.Seek(c.start, soBeginning);
        // The text is 8 bytes long. From the end, offset 2 gives 8 - 2 = 6, and offset -2 gives
        // 10, clamped to 8.
        EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected) << c.start << " " << c.offset << " " << c.origin;
        EXPECT_EQ(s.Position(), c.expected);
    }
}

TEST(WideStringStream, WriteGrowsBySizeDifferenceAndOverwritesInPlace) {
    TWideStringStream s("ab");
    s.Seek(2, soBeginning);
    EXPECT_EQ(s.Write("XY", 2), 2); // inside: no growth
    EXPECT_EQ(s.Size(), 4);
    EXPECT_EQ(s.Position(), 4);
    EXPECT_EQ(s.Write("cd", 2), 2); // at the end
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(s.Capacity(), 6); // grown to the size exactly
    s.Seek(5, soBeginning);
    // From position 5, one byte is overwritten and three are appended: 5 + 4 = 9.
    EXPECT_EQ(s.Write("1234", 4), 4); // straddling the end
    EXPECT_EQ(s.Size(), 9);
    s.Seek(0, soBeginning);
    EXPECT_EQ(readRest(s), std::string("a\0XYc1234", 9));
    EXPECT_EQ(s.Write("", 0), 0);

    TWideStringStream empty("");
    EXPECT_EQ(empty.Write("abc", 3), 3);
    EXPECT_EQ(empty.Size(), 3);
    EXPECT_EQ(empty.Capacity(), 32768); // room enough: the buffer stays
    try {
        empty.Write("x", -1);
        FAIL() << "no exception";
    } catch (const EAssertionFailed &e) {
        // Searching backwards from index 0 can match only there, making this a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid size !", 0), 0u) << e.what();
    }
    EXPECT_EQ(empty.Size(), 3);
}

TEST(WideStringStream, SetSizeCountsCharactersAndZeroFreesTheBuffer) {
    TWideStringStream s("abcd");
    s.SetSize(1);
    EXPECT_EQ(s.Size(), 2);
    EXPECT_EQ(s.Position(), 2); // pulled back to the new size
    s.Seek(0, soBeginning);
    EXPECT_EQ(readRest(s), std::string("a\0", 2));
    s.SetSize(10);
    EXPECT_EQ(s.Size(), 20);
    EXPECT_GE(s.Capacity(), 20);
    // Growing leaves the position alone; only shrinking below it moves it.
    EXPECT_EQ(s.Position(), 2);
    s.SetSize(0);
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Capacity(), 0);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(s.Write("zz", 2), 2); // usable after being emptied
    EXPECT_EQ(s.Size(), 2);
}

TEST(WideStringStream, FingerprintMatchesTheArticleDigestOverTheSameTexts) {
    const std::string title = "Caf\xC3\xA9 news",
                      body = "<p>\xE2\x80\x9Cquoted\xE2\x80\x9D \xF0\x9F\x98\x80</p>";
    TWideStringStream s(title + body);
    EXPECT_EQ("MD5-" + StreamMD5Hex(s), ArticleFingerprint(title, body));
}
