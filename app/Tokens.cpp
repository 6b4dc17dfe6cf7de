/*
 * Splits a UTF-8 text into tokens in one pass of a three-state machine and hands them out by
 * number. The tokens lie end to end in one string beside a list of end offsets. Opening a token
 * pushes the current length, and each appended code point moves that last offset on, so a token
 * opened without text stays as an empty one.
 */
#include "Tokens.h"

#include <algorithm>

#include "platform/utf8.h"

TTokens::TTokens(std::string_view text, std::u32string_view delimiters, char32_t openingQuote,
                 char32_t closingQuote, char32_t escape, bool collapse) {
    enum class State { Between, Plain, Quoted };
    State state = State::Between;
    bool justClosed = false;
    bool literalNext = false;
    FTokens.reserve(text.size());
    // ASCII delimiters by table, so that a long text costs one look-up per character.
    bool ascii[128] = {};
    std::u32string other;
    for (char32_t d : delimiters) {
        if (d < 128)
            ascii[d] = true;
        else
            other.push_back(d);
    }
    const auto isDelimiter = [&](char32_t c) {
        return c < 128 ? ascii[c] : std::find(other.begin(), other.end(), c) != other.end();
    };
    const auto closeToken = [&] { FEnds.back() = static_cast<uint32_t>(FTokens.size()); };
    // False when the token may not start: the count is full and every later token is dropped.
    const auto openToken = [&] {
        if (FEnds.size() >= cMaxTokens)
            return false;
        FEnds.push_back(static_cast<uint32_t>(FTokens.size()));
        return true;
    };
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        size_t length = platform::utf8::Decode(text, i, c);
        // A length of 0 marks bytes that cannot be decoded; stepping over one byte keeps the loop
        // moving.
        if (length == 0) {
            c = 0xFFFD;
            length = 1;
        }
        i += length;
        switch (state) {
        case State::Between:
            if (c != 0 && isDelimiter(c)) {
                // With a comma as delimiter and no collapse, a,,b gives a, an empty token and b:
                // the first comma only leaves Plain, the second opens the empty token. After a
                // closing quote the flag absorbs one comma, so "a",b gives two tokens.
                if (justClosed) {
                    justClosed = false;
                } else if (!collapse) {
                    if (!openToken())
                        return;
                }
            } else if (c != 0 && c == openingQuote) {
                justClosed = false;
                if (!openToken())
                    return;
                // The token already counts here, so a pair of quotes with nothing between them
                // gives an empty token, even with collapse set.
                state = State::Quoted;
            } else {
                justClosed = false;
                if (!openToken())
                    return;
                platform::utf8::Append(FTokens, c);
                closeToken();
                state = State::Plain;
            }
            break;
        case State::Plain:
            // Quotes and the escape are ordinary characters once an unquoted token has begun.
            if (c != 0 && isDelimiter(c)) {
                state = State::Between;
            } else {
                platform::utf8::Append(FTokens, c);
                closeToken();
            }
            break;
        case State::Quoted:
            if (literalNext) {
                literalNext = false;
                platform::utf8::Append(FTokens, c);
                closeToken();
            } else if (c != 0 && c == closingQuote) {
                state = State::Between;
                justClosed = true;
            } else if (c != 0 && c == escape) {
                literalNext = true;
            } else {
                platform::utf8::Append(FTokens, c);
                closeToken();
            }
            break;
        }
    }
}

std::string TTokens::Token(int i) const {
    if (i < 1 || i > static_cast<int>(FEnds.size()))
        return std::string();
    // A token begins where the one before it ends, and the first begins at 0.
    const uint32_t begin = i == 1 ? 0 : FEnds[i - 2];
    return FTokens.substr(begin, FEnds[i - 1] - begin);
}
