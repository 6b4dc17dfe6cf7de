// The store's free functions: dates and time zones, URLs, HTML and XML text, file names, id lists,
// password scrambling and content fingerprints. All texts are UTF-8.
#pragma once

#include "kelpo_Msg.h"
#include "kelpo_Struct.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelpo {

// ---------------------------------------------------------------------------------------------
// Scrambling of stored passwords, base64 and fingerprints

// ROT13 of the ASCII letters; every other byte is kept.
// "?,?,…": count parameter marks, for an IN list whose values are bound.
std::string ParamMarks(size_t count);

std::string Rot13(std::string_view text);
// Each byte XOR key[i mod key length] (the byte itself for an empty key) as two lower-case hex digits.
std::string XorToHex(std::string_view key, std::string_view text);
// The reverse of XorToHex: a pair that is not hexadecimal reads as 32; a last odd character is ignored.
std::string XorFromHex(std::string_view key, std::string_view text);

// Feed passwords (column Feeds.password_), 4-byte key.
std::string EncodeFeedPassword(std::string_view clear);
std::string DecodeFeedPassword(std::string_view stored);
// Password values of the settings store, 5-byte key. An empty text scrambles to the empty text.
std::string EncodeSettingsPassword(std::string_view clear);
std::string DecodeSettingsPassword(std::string_view stored);

// MIME base64 (RFC 2045) on one line, without line breaks.
std::string Base64Encode(std::string_view text);

// MD5 of the bytes as 32 upper-case hex digits.
std::string StreamMD5Hex(std::string_view bytes);
std::string StreamMD5Hex(const void *data, std::size_t size);

// UTF-16LE bytes of a UTF-8 text; an invalid sequence becomes U+FFFD.
std::string Utf8ToUtf16LE(std::string_view text);
// Appends the UTF-16LE bytes of a UTF-8 text to out.
void AppendUtf16LE(std::string_view text, std::string &out);

// "MD5-" + MD5 over the UTF-16LE bytes of first followed by second; empty when anything fails.
// Other installations compute the same digest from the same texts, so the byte form is fixed.
std::string ArticleFingerprint(std::string_view first, std::string_view second);

// ---------------------------------------------------------------------------------------------
// Dates and time zones

// Raised by the date parsers for a malformed date.
class EkelpoInvalidDate : public Exception {
public:
    using Exception::Exception;
};

// Raised where a number or a calendar date does not convert (the RFC 822 parts).
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// The bias in force at the moment of the call is used for every date.
TDateTime LocalToUtc(TDateTime local);
TDateTime UtcToLocal(TDateTime utc);
// UTC minus local time in whole hours (truncated), 0 when the zone cannot be read.
int TimeZoneBiasHours();
// Local minus UTC in minutes at the moment of the call (+330 for India), 0 when unknown.
int LocalUtcOffsetMinutes();

bool IsLeapYear(uint16_t year);
// Days since 30 December 1899; throws EConvertError for a date or time that does not exist.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
// Splits a time into its parts; millisecond is rounded.
void DecodeDateTime(TDateTime t, int &year, int &month, int &day, int &hour, int &minute, int &second,
                    int &msec);

// yyyy-mm-ddThh:mm[:ss[.f]](Z|+hh:mm|-hh:mm). offset is a fraction of a day; zone text "*" + zone.
TDateTime ParseW3CDateTime(std::string_view text, double &offset, std::string &zoneText);
// [Day,] d Mon yy[yy] hh:mm[:ss] [zone]. Zone text "**" + the zone part.
TDateTime ParseRfc822DateTime(std::string_view text, double &offset, std::string &zoneText);
void SplitRfc822Date(std::string_view text, uint16_t &day, uint16_t &month, uint16_t &year, uint16_t &hour,
                     uint16_t &minute, uint16_t &second, uint16_t &msec, std::string &zonePart);
// The offset of a zone part as a fraction of a day.
double ParseRfc822Zone(std::string_view zonePart);
// yyyy-mm-dd[ hh:mm[:ss]], seconds not read; local time.
TDateTime ParseSimpleDateTime(std::string_view text);
// date - offset, or date unchanged when the zone text is empty or "X".
TDateTime ApplyZoneOffset(std::string_view zoneText, TDateTime date, double offset);

// "%d-%s-%sT%s:%sZ": no seconds, no zone conversion (callers pass UTC).
std::string FormatIsoDateTime(TDateTime t);
// "Tue, 5 Mar 2007 09:04:59 +0100" with the local zone at the moment of the call.
std::string FormatRfc822DateTime(TDateTime local);
// The same with a given zone of local minus UTC in minutes.
std::string FormatRfc822DateTime(TDateTime local, int zoneMinutes);

// 1 today or later, 2 yesterday, 3 earlier this week, 4 last week, 5..7 two to four weeks back, 8 older.
// Weeks begin on Monday.
int DateAgeGroup(TDateTime now, TDateTime date);

// ---------------------------------------------------------------------------------------------
// URLs and file names

// The path with its "." and ".." segments removed (RFC 3986, 5.2.4).
std::string RemoveDotSegments(std::string_view path);

// Trims; throws "Invalid URL !" for an empty URL; puts "http://" in front unless http:// or https:// occurs.
// Trims, cuts a leading "feed://" or "feed:", and puts "http://" in front of an address without a
// scheme. "Invalid URL !" when empty; an address of another scheme than http or https is refused.
void EnsureHttpScheme(std::string &url);
// The address, trimmed, without a leading "feed://" or "feed:".
std::string_view CutFeedScheme(std::string_view url);
// The scheme of an address, lower-cased ("http"), or empty when it has none ("host:8080/x" has none).
std::string UrlSchemeOf(std::string_view url);
bool IsHttpUrl(std::string_view text);
bool IsHttpsUrl(std::string_view text);
std::string StripUrlScheme(std::string_view url);
std::string TrimUrlTail(std::string_view url);
// site = protocol://host, folder = protocol://host/path/ ; folder empty on a parse error.
void SplitUrlBase(std::string_view url, std::string &site, std::string &folder);
// Makes a link found on a page absolute against the page's address.
void MakeAbsoluteUrl(std::string_view pageUrl, std::string &link);
// A plain file name for the last path segment of the URL (never a path).
std::string UrlToFileName(std::string_view url);
// The file name of a Content-Disposition header as a plain file name; empty without "filename=".
std::string ContentDispositionFileName(std::string_view header);
// Creates a new empty file "download<y><m><d><8 hex>.tmp" in folder exclusively and returns its name
// (without the folder). Throws Exception when no file can be created there.
std::string TempDownloadFileName(const std::filesystem::path &folder);
// Adds every non-empty, trimmed ";"-separated item to list.
void SplitSemicolonList(std::string_view text, TStrings &list);

// ---------------------------------------------------------------------------------------------
// HTML and XML text

// The feed links of an HTML page; urls and titles grow in step, in page order.
void DiscoverFeedLinks(std::string_view pageUrl, std::string_view page, TStrings &urls, TStrings &titles);
// The text of each "<link" tag after its name, through the closing ">".
void CollectLinkTags(std::string_view page, TStrings &list);
// XML escaping that keeps the entity references already present.
std::string EscapeXmlText(std::string_view text);
// Replaces character references with the UTF-8 of their characters.
void DecodeHtmlEntities(std::string &text);
// The text without its tags; an unclosed "<" drops the rest.
std::string StripHtmlTags(std::string_view text);
// "(" + code + ") " + the status text; an unlisted code gives "(" + code + ") " alone.
std::string HttpStatusText(int code);
// The two parts of an error text with the separator between them, or the one that is not empty.
std::string JoinErrorText(std::string_view first, std::string_view separator, std::string_view second);

// ---------------------------------------------------------------------------------------------
// Other functions

// The ids joined by ","; empty for an empty array and for one id of 0 or less.
std::string IntArrayToCsv(const TDynIntArray &ids);
// " FIRST(%d) SKIP(%d) " when count > 0, else empty.
std::string FirstSkipClause(int count, int skip);
void SortIntArray(TDynIntArray &ids);
// The ELF (PJW) 32-bit hash of the bytes.
uint32_t StringHash(std::string_view text);
// Byte-wise comparison as for zero-terminated strings: < 0, 0 or > 0.
int CompareStrOrdinal(const char *a, const char *b);
// The system's temporary folder with a trailing "/".
std::string GetTempDirectory();
bool DeleteFileWide(const std::string &name);

// ---------------------------------------------------------------------------------------------
// Small text helpers shared by the engine (ASCII case rules: locale-free and UTF-8 safe)

// Trims bytes up to and including the blank from both ends.
std::string_view TrimView(std::string_view text);
std::string Trim(std::string_view text);
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);

} // namespace kelpo
