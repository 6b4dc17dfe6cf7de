// HTML character entity data: the HTML 4.01 names (plus "apos"), the names kept by XML escaping, the
// decoding table of the 8-bit entity decoder and the Windows-1252 upper half. All lookups are binary
// searches over sorted constant arrays: no allocation, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kelpo {

struct HtmlEntity {
    std::string_view name;
    char32_t codePoint;
    bool known; // kept as a reference by EscapeXmlText
    bool html4; // one of the 252 names of HTML 4.01 (false for "apos" only)
};

struct DecodeTableEntry {
    std::string_view name;
    const char *utf8;   // the decoded text in this UTF-8 build ("" for shy)
    unsigned char byte; // the Windows-1252 byte the 8-bit decoder gives (1 for shy, 32 for nbsp, ...)
};

// The 253 entities, sorted by name (byte order, so case-sensitive).
std::span<const HtmlEntity> Html4Entities();
// The 124 names of the decoding table, sorted by name.
std::span<const DecodeTableEntry> DecodeTable();

// The code point of an HTML 4.01 entity name or "apos" (exact case); 0 when there is none.
char32_t Html4EntityCodePoint(std::string_view name);
// One of the 225 names that EscapeXmlText keeps as references (exact case).
bool IsKnownEntityName(std::string_view name);
// The decoded UTF-8 text of a decoding-table name (exact case); nullptr when the name is not in the table.
const char *DecodeTableEntity(std::string_view name);
// The decoding-table entry of a name, or nullptr.
const DecodeTableEntry *FindDecodeTableEntry(std::string_view name);

// Windows-1252 byte to code point. Bytes below 128 and from 160 are themselves; 128-159 map to the
// code page's characters, and its five undefined bytes (129, 141, 143, 144, 157) stay themselves, as in
// browsers' numeric references.
char32_t Cp1252ToUnicode(unsigned char byte);
// The Windows-1252 byte of a code point, or -1 when the code page lacks the character.
int UnicodeToCp1252(char32_t codePoint);

// Appends the UTF-8 form of a code point; surrogates and values above U+10FFFF append U+FFFD.
void AppendUtf8(std::string &out, char32_t codePoint);

} // namespace kelpo
