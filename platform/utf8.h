// UTF-8 encoding and decoding shared by every layer: all text in this program is UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Appends the UTF-8 of a code point; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void Append(std::string &out, char32_t cp);

// Decodes the sequence starting at s[i] into cp and returns its length in bytes, or 0 when it is
// malformed (overlong, a surrogate, beyond U+10FFFF, cut short); cp is then undefined.
std::size_t Decode(std::string_view s, std::size_t i, char32_t &cp);

// The text with every malformed sequence replaced by U+FFFD (one per bad byte).
std::string Valid(std::string_view text);

} // namespace platform::utf8
