// The tokenizer: empty tokens between delimiters, quoted tokens with the escape character, the
// delimiter swallowed after a closing quote, collapsing, Unicode delimiters and the token limit.
#include "Tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/attention.h"

namespace {

std::vector<std::string> tokensOf(const TTokens &tokens) {
    std::vector<std::string> out;
    for (int i = 1; i <= tokens.Count(); ++i)
        out.push_back(tokens.Token(i));
    return out;
}

std::vector<std::string> titleTokens(const std::string &text, bool collapse = false) {
    return tokensOf(TTokens(text, cAttentionDelimiters, U'<', U'>', U'/', collapse));
}

} // namespace

TEST(Tokens, SplitsAtDelimitersQuotesAndEscapes) {
    const struct {
        const char *text;
        bool collapse;
        std::vector<std::string> expected;
    } cases[] = {
        {"a, b", false, {"a", "", "b"}}, // a blank after the comma is an empty token
        {"a, b", true, {"a", "b"}},      // ... unless collapsed
        {"<x/>y>", false, {"x>y"}},      // the escaped closing quote is kept
        {"<x, y>", false, {"x, y"}},     // delimiters inside quotes do not split
        {"a,<b c>,d",
         false,
         {"a", "b c", "d"}},               // a quote right after a delimiter; the comma after it is swallowed
        {"<b>,,d", false, {"b", "", "d"}}, // only the first delimiter after the quote
        {"<b>c", false, {"b", "c"}},
        {"<ab/", false, {"ab"}},  // an escape at the end adds nothing
        {"<abc", false, {"abc"}}, // an open quote runs to the end
        {",a", false, {"", "a"}},
        {"a,", false, {"a"}},
        {"a/b", false, {"a", "b"}}, // outside quotes the slash is a delimiter
        {"x<y", false, {"x<y"}},    // a quote inside a plain token is a character
        {"", false, {}},
        {"   ", true, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(titleTokens(c.text, c.collapse), c.expected) << c.text;
}

TEST(Tokens, TokenOutsideTheRangeIsEmpty) {
    const TTokens tokens("one two", U" ", 0, 0, 0, false);
    ASSERT_EQ(tokens.Count(), 2);
    EXPECT_EQ(tokens.Token(0), "");
    EXPECT_EQ(tokens.Token(1), "one");
    EXPECT_EQ(tokens.Token(2), "two");
    EXPECT_EQ(tokens.Token(3), "");
    EXPECT_EQ(tokens.Token(-1), "");
}

// The 8-bit delimiter codes once cut UTF-8 letters apart: Cyrillic "л" is D0 BB, and BB is "»".
TEST(Tokens, DelimitersAreCharactersNotBytes) {
    EXPECT_EQ(titleTokens("лето» зима"), (std::vector<std::string>{"лето", "", "зима"}));
    EXPECT_EQ(titleTokens("it’s…done «now»"), (std::vector<std::string>{"it", "s", "done", "", "now"}));
    EXPECT_EQ(titleTokens("a\xff"
                          "b"),
              (std::vector<std::string>{"a\xEF\xBF\xBD"
                                        "b"})); // U+FFFD
}

TEST(Tokens, CountStopsAtItsLimitOnLongText) {
    std::string text;
    for (int i = 0; i < 70000; ++i)
        text += "w,";
    const TTokens many(text, U",", 0, 0, 0, false);
    EXPECT_EQ(many.Count(), 65535);
    EXPECT_EQ(many.Token(65535), "w");
    EXPECT_EQ(many.Token(65536), "");

    const std::string word(10 * 1024 * 1024, 'x');
    const TTokens one(word, cAttentionDelimiters, U'<', U'>', U'/', false);
    ASSERT_EQ(one.Count(), 1);
    EXPECT_EQ(one.Token(1).size(), word.size());
}
