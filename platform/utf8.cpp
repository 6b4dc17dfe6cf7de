/*
 * Converts between code points and UTF-8 and repairs malformed text. Decode checks one sequence
 * and reports failure as length 0, and Valid walks a text with it, putting in U+FFFD through
 * Append where it fails.
 */
#include "platform/utf8.h"

namespace platform::utf8 {

void Append(std::string &out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Upper bits go behind the lead marker, the low 6 behind 10: U+00E9 gives 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t Decode(std::string_view s, std::size_t i, char32_t &cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The caller must pass i below s.size(); only the bytes after the first are checked against
    // the end.
    const unsigned char c = b(i);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        // Here c is a stray continuation byte, a lead that could only start an overlong form
        // (0xC0, 0xC1), or above 0xF4.
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // These show only in the finished value: E0 80 80 gives 0, which is below 0x800 and so
    // overlong.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

std::string Valid(std::string_view text) {
    std::size_t i = 0;
    char32_t cp;
    while (i < text.size()) {
        const std::size_t len = Decode(text, i, cp);
        if (len == 0)
            break;
        i += len;
    }
    if (i >= text.size())
        return std::string(text);
    std::string out(text.substr(0, i));
    while (i < text.size()) {
        const std::size_t len = Decode(text, i, cp);
        if (len == 0) {
            Append(out, 0xFFFD);
            // Moves on by one byte only, so that a good character right behind a bad byte
            // survives: 0xC3 followed by "A" gives U+FFFD and "A".
            ++i;
        } else {
            out.append(text.data() + i, len);
            i += len;
        }
    }
    return out;
}

} // namespace platform::utf8
