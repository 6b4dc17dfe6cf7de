// A tokenizer with delimiters, an opening and a closing quote and an escape character, run once over
// the text when the object is made. Text and tokens are UTF-8; delimiters, quotes and the escape are
// code points, so that a delimiter never cuts a multi-byte letter apart. Malformed bytes read as
// U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TTokens {
public:
    // At most this many tokens are kept; later ones are dropped.
    static constexpr uint16_t cMaxTokens = 65535;

    // Between tokens a delimiter ends an empty token (unless collapse is set), except the first
    // delimiter after a closing quote. Inside quotes delimiters are plain characters and the escape
    // character makes the next character literal. A code point of 0 stands for "none".
    TTokens(std::string_view text, std::u32string_view delimiters, char32_t openingQuote,
            char32_t closingQuote, char32_t escape, bool collapse);

    // The i-th token, counting from 1; empty outside 1..Count.
    std::string Token(int i) const;
    uint16_t Count() const { return static_cast<uint16_t>(FEnds.size()); }

private:
    std::string FTokens;         // the tokens one after another
    std::vector<uint32_t> FEnds; // end offset of each token in FTokens
};
