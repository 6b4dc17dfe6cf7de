/*
 * Free functions that clean up text, encode and fingerprint strings, read and write dates, take
 * addresses and file names apart, and pull links or plain text out of HTML. The feed date parsers
 * return the clock time as written and hand the zone offset back separately; ApplyZoneOffset then
 * subtracts it to reach UTC. Addresses go through parseUri into pieces, and MakeAbsoluteUrl joins
 * those pieces to a link and normalises the path. The only changing object kept between calls is
 * the per-thread random generator for temporary names, so the functions need no set-up and no
 * order of calls.
 */
#include "kelpo_Utilities.h"

#include "html_entities.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace kelpo {

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string_view TrimView(std::string_view text) {
    // Everything up to and including the blank counts as trimmable, so tabs, line breaks and NUL
    // go too. The cast to unsigned keeps UTF-8 bytes above 0x7F from comparing as negative and
    // being cut. The result is a view into the caller's text and lives only as long as that text.
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ')
        --e;
    return text.substr(b, e - b);
}

// The owning form of TrimView, for callers whose source text does not outlive the result.
std::string Trim(std::string_view text) {
    return std::string(TrimView(text));
}

namespace {
inline char upperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
inline char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
} // namespace

// Changes ASCII letters only. UTF-8 bytes outside ASCII pass through unchanged, so the length and
// byte positions stay the same.
std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = upperAscii(c);
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = lowerAscii(c);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Scrambling, base64 and fingerprints

namespace {
// Built-in keys; a value stored with one key reads back only with the same key.
constexpr char kFeedPasswordKey[] = {'\x5a', '\x3c', '\x91', '\x0e'};
constexpr char kSettingsKey[] = {'\x6b', '\x2f', '\xd4', '\x17', '\x88'};
// Two digit sets are kept because the callers differ: XorToHex writes lower case and StreamMD5Hex
// writes upper case. hexValue reads both.
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// Builds a comma-separated list of question marks: 3 gives "?,?,?" and 0 gives an empty string.
// Two characters per mark are reserved, which covers the result with one to spare.
std::string ParamMarks(size_t count) {
    std::string marks;
    marks.reserve(count * 2);
    for (size_t i = 0; i < count; ++i)
        marks += i ? ",?" : "?";
    return marks;
}

// Shifts ASCII letters by 13 places and leaves everything else alone. Since 13 is half the
// alphabet, applying it twice restores the text, which is why the encoders and the decoders of
// passwords both call it.
std::string Rot13(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if ((c >= 'A' && c <= 'M') || (c >= 'a' && c <= 'm'))
            c = static_cast<char>(c + 13);
        else if ((c >= 'N' && c <= 'Z') || (c >= 'n' && c <= 'z'))
            c = static_cast<char>(c - 13);
    }
    return out;
}

// Writes each byte, combined with the repeating key, as two lower-case hex digits. With the key
// byte 0x01 the text "A" (0x41) becomes 0x40 and is written "40". An empty key gives the plain hex
// of the text.
std::string XorToHex(std::string_view key, std::string_view text) {
    std::string out;
    out.resize(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (!key.empty())
            b ^= static_cast<unsigned char>(key[i % key.size()]);
        out[2 * i] = kHexLower[b >> 4];
        out[2 * i + 1] = kHexLower[b & 15];
    }
    return out;
}

// The reverse of XorToHex under the same key. The loop needs both digits of a pair, so an odd
// digit at the end is ignored.
std::string XorFromHex(std::string_view key, std::string_view text) {
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; 2 * i + 1 < text.size(); ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        // A pair with a character that is not a hex digit stands for a blank (32), and the key is
        // still applied to it. Damaged input thus keeps the positions of the bytes after it
        // instead of raising an error.
        unsigned char b = (hi < 0 || lo < 0) ? 32 : static_cast<unsigned char>(hi * 16 + lo);
        if (!key.empty())
            b ^= static_cast<unsigned char>(key[i % key.size()]);
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// Rot13 runs first and the key second, so DecodeFeedPassword has to undo them in the opposite
// order. The key array has no terminating NUL, hence the explicit length.
std::string EncodeFeedPassword(std::string_view clear) {
    return XorToHex(std::string_view(kFeedPasswordKey, sizeof kFeedPasswordKey), Rot13(clear));
}

// Removes the key before the letter shift. Swapping the two steps would shift letters in bytes
// that are still keyed and give different text.
std::string DecodeFeedPassword(std::string_view stored) {
    return Rot13(XorFromHex(std::string_view(kFeedPasswordKey, sizeof kFeedPasswordKey), stored));
}

// Same steps as EncodeFeedPassword but with the settings key, so values of the two kinds cannot be
// exchanged.
std::string EncodeSettingsPassword(std::string_view clear) {
    return XorToHex(std::string_view(kSettingsKey, sizeof kSettingsKey), Rot13(clear));
}

std::string DecodeSettingsPassword(std::string_view stored) {
    return Rot13(XorFromHex(std::string_view(kSettingsKey, sizeof kSettingsKey), stored));
}

std::string Base64Encode(std::string_view text) {
    if (text.empty())
        return std::string();
    // Three input bytes become four characters, rounded up to a whole group: 4 bytes need 8
    // characters. The extra byte holds the NUL that EVP_EncodeBlock writes after its output, and
    // the resize below drops it again.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Gives the digest as 32 upper-case hex digits. Throws when OpenSSL cannot compute the digest or
// returns a length other than 16.
std::string StreamMD5Hex(const void *data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Stands in for a null pointer, which an empty string_view may carry. A null data pointer is
    // therefore acceptable only together with size 0.
    static const unsigned char empty = 0;
    if (!EVP_Digest(data ? data : &empty, size, digest, &len, EVP_md5(), nullptr) || len != 16)
        throw Exception("MD5 failed");
    std::string out(32, '0');
    for (unsigned i = 0; i < 16; ++i) {
        out[2 * i] = kHexUpper[digest[i] >> 4];
        out[2 * i + 1] = kHexUpper[digest[i] & 15];
    }
    return out;
}

std::string StreamMD5Hex(std::string_view bytes) {
    return StreamMD5Hex(bytes.data(), bytes.size());
}

// Appends the text as UTF-16 with the low byte first and keeps what out already holds. The view s
// must not point into out, because the resize can move that buffer. Malformed UTF-8 does not stop
// the conversion; it turns into U+FFFD.
void AppendUtf16LE(std::string_view s, std::string &out) {
    // No UTF-8 sequence gives more than two bytes of UTF-16 per byte read, so one sizing suffices.
    const size_t n = s.size();
    const size_t start = out.size();
    // Sized for the largest case up front so the loop can write through a raw pointer with no
    // checks. The last resize cuts the unused tail.
    out.resize(start + 2 * n);
    char *w = out.data() + start;
    auto put = [&w](uint32_t u) {
        *w++ = static_cast<char>(u & 0xFF);
        *w++ = static_cast<char>((u >> 8) & 0xFF);
    };
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            *w++ = static_cast<char>(c);
            *w++ = 0;
            ++i;
            continue;
        }
        // The defaults describe a malformed byte: one U+FFFD and a step of a single byte. The
        // branches below replace them only for a complete, valid sequence, so reading resumes at
        // the very next byte after an error.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        // Tests the bound before reading the byte, so a sequence cut off by the end of the text
        // fails here instead of reading past it.
        auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
        // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
        // character.
        if (c >= 0xC2 && c <= 0xDF && cont(1)) {
            cp = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
            const uint32_t v = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            // Refuses overlong forms, which have values below 0x800, and the surrogate range,
            // which is not valid in UTF-8.
            if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
                cp = v;
                len = 3;
            }
        } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
            const uint32_t v =
                ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            // The lower limit refuses overlong forms; the upper one is the last Unicode code
            // point, which a lead byte of 0xF4 could otherwise exceed.
            if (v >= 0x10000 && v <= 0x10FFFF) {
                cp = v;
                len = 4;
            }
        }
        if (cp >= 0x10000) {
            // Splits the value into a surrogate pair. U+1F600 leaves 0xF600 after the subtraction;
            // its upper part 0x3D gives 0xD83D and its lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    out.resize(static_cast<size_t>(w - out.data()));
}

std::string Utf8ToUtf16LE(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    AppendUtf16LE(text, out);
    return out;
}

// Hashes the UTF-16 bytes of both texts joined without a separator, so only the combined text
// counts. The conversion is part of the value: hashing the UTF-8 bytes directly would give other
// fingerprints. A failure gives an empty string, not an exception.
std::string ArticleFingerprint(std::string_view first, std::string_view second) {
    try {
        std::string bytes;
        bytes.reserve((first.size() + second.size()) * 2);
        AppendUtf16LE(first, bytes);
        AppendUtf16LE(second, bytes);
        return "MD5-" + StreamMD5Hex(bytes);
    } catch (...) {
        return std::string();
    }
}

// ---------------------------------------------------------------------------------------------
// Number reading shared by the parsers

namespace {

// Reads an integer the way the run-time library's converter does: leading blanks, an optional sign,
// decimal digits or "$" and hex digits, nothing after them. False when it does not read.
bool readInt(std::string_view s, int &value) {
    // value is written only on success, so a caller's default survives a failed read. Only blanks
    // are skipped in front; a tab, a blank at the end or a sign with nothing after it makes the
    // read fail.
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    if (i >= s.size())
        return false;
    int64_t v = 0;
    if (s[i] == '$') {
        if (++i >= s.size())
            return false;
        for (; i < s.size(); ++i) {
            int h = hexValue(s[i]);
            if (h < 0)
                return false;
            v = v * 16 + h;
            // Checked after every digit, so the 64-bit accumulator cannot overflow however long
            // the input is.
            if (v > 0xFFFFFFFFLL)
                return false;
        }
        // Eight hex digits are taken as the bit pattern of a signed 32-bit number: "$FFFFFFFF"
        // reads as -1.
        v = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else {
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            v = v * 10 + (s[i] - '0');
            // Lets 2147483648 through for now, because it is valid after a minus sign. The check
            // after the loop refuses it when there was none.
            if (v > 0x80000000LL)
                return false;
        }
        if (!neg && v > 0x7FFFFFFFLL)
            return false;
    }
    value = static_cast<int>(neg ? -v : v);
    return true;
}

[[noreturn]] void throwNotInteger(std::string_view s) {
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

// The throwing form of readInt, for callers such as splitRfc822 where a field that does not read
// ends the whole parse.
int toInt(std::string_view s) {
    int v = 0;
    if (!readInt(s, v))
        throwNotInteger(s);
    return v;
}

// The first index is 1 for a leap year, the second is the month counted from 0.
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
constexpr double kMsPerDay = 86400000.0;

// Days from 1899-12-30 of a proleptic Gregorian date (no checks).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Counts the year from March, so January and February belong to the year before and the leap
    // day falls at the very end. Month lengths then follow one formula with no leap case.
    y -= m <= 2;
    // Division in C++ rounds towards zero, so the shift by 399 makes negative years round down and
    // keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // There are 146097 days in 400 years. For 1970-01-01 the year becomes 1969, so era is 4, yoe
    // 369, doy 306 and doe 135080; 584388 + 135080 - 719468 + 25569 gives 25569.
    return era * 146097 + doe - 719468 + 25569; // 25569 = days from 1899-12-30 to 1970-01-01
}

// The exact inverse of daysFromCivil, with the same era of 400 years and the same year starting in
// March. mp is 0 for March and 11 for February, so the last step moves January and February back
// into the next calendar year.
void civilFromDays(int64_t days, int &y, int &m, int &d) {
    int64_t z = days - 25569 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool validDate(int year, int month, int day) {
    // The month is tested before it is used as a table index, and the year before it is narrowed
    // to 16 bits; the order of the conditions matters.
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= kMonthDays[IsLeapYear(static_cast<uint16_t>(year)) ? 1 : 0][month - 1];
}

// The date and time without checks; negative days count the time backwards as the format does.
TDateTime encodeUnchecked(int year, int month, int day, int hour, int minute, int second, int msec) {
    const double days = static_cast<double>(daysFromCivil(year, month, day));
    const double time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / kMsPerDay;
    // The fraction always holds the time as a positive amount, moved away from zero. 1899-12-29
    // 06:00 is day -1 with a quarter, stored as -1.25 and not as -0.75. DecodeDateTime relies on
    // this.
    return days >= 0 ? days + time : days - time;
}

// 0 = Monday ... 6 = Sunday.
int mondayBasedWeekday(int64_t days) {
    // 1899-12-30 was a Saturday.
    int64_t w = (days + 5) % 7;
    // The remainder keeps the sign of its dividend, so earlier days can come out negative. Day -6,
    // 1899-12-24, gives -1 and becomes 6, a Sunday.
    if (w < 0)
        w += 7;
    return static_cast<int>(w);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Dates and time zones

namespace {
// Local minus UTC in seconds now; false when the C library cannot tell.
bool localOffsetSeconds(long &offset) {
    time_t now = time(nullptr);
    struct tm tmv;
    if (!localtime_r(&now, &tmv))
        return false;
    // tm_gmtoff is positive east of Greenwich and already includes daylight saving time.
    offset = tmv.tm_gmtoff;
    return true;
}

[[noreturn]] void throwUnknownZone() {
    // tzset fills the global timezone, the seconds west of UTC, which the message then shows in
    // minutes.
    tzset();
    throw Exception(Format("Unknown timezone ! (Bias %d)", static_cast<int>(timezone / 60)));
}
} // namespace

// Uses the offset in force at the moment of the call, whatever date is passed in. Offsets are
// seconds and dates are days, hence the division: at 7200 seconds the result is two hours earlier.
// Throws when the zone cannot be determined.
TDateTime LocalToUtc(TDateTime local) {
    long off = 0;
    if (!localOffsetSeconds(off))
        throwUnknownZone();
    return local - off / 86400.0;
}

TDateTime UtcToLocal(TDateTime utc) {
    long off = 0;
    if (!localOffsetSeconds(off))
        throwUnknownZone();
    return utc + off / 86400.0;
}

// The sign is the opposite of LocalUtcOffsetMinutes, UTC minus local, and the value is cut to
// whole hours: an offset of +5:30 gives -5. An unknown zone gives 0, the same as UTC.
int TimeZoneBiasHours() {
    long off = 0;
    if (!localOffsetSeconds(off))
        return 0;
    return static_cast<int>(-off / 60 / 60);
}

// Local minus UTC, so +5:30 gives 330. An unknown zone gives 0 here, unlike the two conversion
// functions, which throw.
int LocalUtcOffsetMinutes() {
    long off = 0;
    if (!localOffsetSeconds(off))
        return 0;
    return static_cast<int>(off / 60);
}

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool IsLeapYear(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The checked way to build a date: any field out of range throws EConvertError. A leap second, 60,
// is refused as well, so a parser that accepts it has to lower it first.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    if (!validDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59 || msec < 0 || msec > 999)
        throw EConvertError("Invalid argument to date encode");
    return encodeUnchecked(year, month, day, hour, minute, second, msec);
}

void DecodeDateTime(TDateTime t, int &year, int &month, int &day, int &hour, int &minute, int &second,
                    int &msec) {
    int64_t days = static_cast<int64_t>(t); // truncation: the time counts away from day 0
    // The magnitude of the fraction is the time of day also for negative values: -1.25 has day -1
    // and a quarter, which is 06:00 on 1899-12-29.
    int64_t ms = static_cast<int64_t>(std::llround(std::fabs(t - static_cast<double>(days)) * kMsPerDay));
    // Rounding to milliseconds can reach a full day when the time is a hair before midnight. The
    // carry goes away from zero, in the direction in which the days count; without it the hour
    // could come out as 24.
    if (ms >= 86400000) {
        ms -= 86400000;
        days += t >= 0 ? 1 : -1;
    }
    civilFromDays(days, year, month, day);
    hour = static_cast<int>(ms / 3600000);
    minute = static_cast<int>(ms / 60000 % 60);
    second = static_cast<int>(ms / 1000 % 60);
    msec = static_cast<int>(ms % 1000);
}

// Returns the clock time as written; offset receives the zone as a fraction of a day and must
// still be subtracted. For "2024-05-01T10:30:15.25+02:00" the result is 10:30:15, offset is 2/24
// and zoneText is "*+02:00". The leading "*" keeps zoneText from being empty, so ApplyZoneOffset
// does not skip the date.
TDateTime ParseW3CDateTime(std::string_view text, double &offset, std::string &zoneText) {
    offset = 0;
    zoneText.assign("*");
    auto fail = [&](const char *msg) { throw EkelpoInvalidDate(msg + std::string(text)); };

    // Split at the first T (either case), the time part at most 20 characters.
    size_t t = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == 'T' || text[i] == 't') {
            t = i;
            break;
        }
    // Without a T the date part stays empty, so the year fails to read and the text is refused.
    std::string_view date = t == std::string_view::npos ? std::string_view() : text.substr(0, t);
    std::string_view time = t == std::string_view::npos ? std::string_view() : text.substr(t + 1, 20);

    int year = 0;
    if (!readInt(date.substr(0, 4), year))
        fail("Invalid year ! ");
    // The fields are taken by position: four characters of year and one separator, whose value is
    // not looked at.
    date.remove_prefix(std::min<size_t>(5, date.size()));
    int month = 0;
    if (!readInt(date.substr(0, 2), month) || month < 1 || month > 12)
        fail("Invalid month ! ");
    date.remove_prefix(std::min<size_t>(3, date.size()));
    int day = 0;
    // The field can read as a negative number, as "-123" does. Such a year must not be narrowed to
    // 16 bits for the leap test; validDate refuses it further down.
    const bool leap = year >= 0 && IsLeapYear(static_cast<uint16_t>(year));
    if (!readInt(date.substr(0, 2), day) || day < 1 || day > kMonthDays[leap ? 1 : 0][month - 1])
        fail("Invalid day ! ");

    int hour = 0, minute = 0, second = 0;
    // An empty time or a lone Z means midnight UTC, with offset 0 and zoneText left at "*".
    if (!(time.empty() || (time.size() == 1 && (time[0] == 'Z' || time[0] == 'z')))) {
        if (!readInt(time.substr(0, 2), hour) || hour < 0 || hour > 23)
            fail("Invalid hour ! ");
        time.remove_prefix(std::min<size_t>(3, time.size()));
        if (!readInt(time.substr(0, 2), minute) || minute < 0 || minute > 59)
            fail("Invalid hour ! ");
        time.remove_prefix(std::min<size_t>(2, time.size()));
        if (!time.empty() && time[0] == ':') {
            time.remove_prefix(1);
            if (!readInt(time.substr(0, 2), second))
                fail("Invalid second ! ");
            // A leap second is lowered to 59, since a day here has no place for a sixtieth second.
            if (second == 60)
                second = 59;
            if (second < 0 || second > 59)
                fail("Invalid second ! ");
            time.remove_prefix(std::min<size_t>(2, time.size()));
            if (!time.empty() && time[0] == '.') {
                size_t k = 1;
                while (k < time.size() && time[k] >= '0' && time[k] <= '9')
                    ++k;
                // Digits up to the end stay: they are read as the zone below.
                time.remove_prefix(k < time.size() ? k : 1);
            }
        }
        // No zone at all counts as UTC, as an RFC 822 date without one does.
        for (char c : time)
            zoneText.push_back(upperAscii(c));
        // The hours of the zone are the two characters after the sign, the minutes start at its
        // fifth character, after the colon. "+05:30" gives 5/24 + 30/1440.
        if (!time.empty() && (time[0] == '+' || time[0] == '-')) {
            int zh = 0, zm = 0;
            std::string_view rest = time.substr(std::min<size_t>(4, time.size()));
            if (!readInt(time.substr(1, 2), zh) || zh < 0 || zh > 23 || !readInt(rest.substr(0, 2), zm) ||
                zm < 0 || zm > 59)
                throw EkelpoInvalidDate("Incorrect time offset !");
            offset = zh / 24.0 + zm / 1440.0;
            if (time[0] == '-')
                offset = -offset;
        }
    }
    // The month and day were checked above but the year was not, so "0000" is caught here, with
    // EConvertError instead of EkelpoInvalidDate.
    if (!validDate(year, month, day))
        throw EConvertError("Invalid argument to date encode");
    return encodeUnchecked(year, month, day, hour, minute, second, 0);
}

namespace {
constexpr std::string_view kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDayNames[7] = {"MON,", "TUE,", "WED,", "THU,", "FRI,", "SAT,", "SUN,"};

// Only s is folded to upper case. The second argument must already be upper case, or nothing
// containing letters will match.
bool equalsUpper(std::string_view s, std::string_view upper) {
    if (s.size() != upper.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (upperAscii(s[i]) != upper[i])
            return false;
    return true;
}

// The text before the first c (empty when there is none, as the run-time library's copy gives),
// and the rest after it (unchanged when there is none).
std::string_view takeBefore(std::string_view &s, char c) {
    size_t p = s.find(c);
    if (p == std::string_view::npos)
        return std::string_view();
    std::string_view head = s.substr(0, p);
    s.remove_prefix(p + 1);
    return head;
}

struct Rfc822Parts {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    // A view into the text given to splitRfc822, so it must be copied before that text goes away.
    std::string_view zone;
};

// Eats the text from the left, one field at a time. "Tue, 05 Mar 2024 10:15:30 +0100" loses its
// day name, then yields 5, 3, 2024, 10, 15 and 30, and leaves "+0100" as the zone. A missing
// separator gives an empty field, on which toInt throws. The fields are read but not checked for
// range.
void splitRfc822(std::string_view text, Rfc822Parts &p) {
    std::string_view s = TrimView(text);
    // The day name is optional and is dropped only when it matches a known one with its comma. It
    // is not compared with the date.
    size_t blank = s.find(' ');
    if (blank != std::string_view::npos) {
        std::string_view word = s.substr(0, blank);
        for (auto name : kDayNames)
            if (equalsUpper(word, name)) {
                s = TrimView(s.substr(blank + 1));
                break;
            }
    }
    p.day = toInt(takeBefore(s, ' '));
    std::string_view monthWord = takeBefore(s, ' ');
    p.month = 0;
    // Month names must match in case as well: "Mar" is accepted and "MAR" is not.
    for (int i = 0; i < 12; ++i)
        if (monthWord == kMonthNames[i]) {
            p.month = i + 1;
            break;
        }
    if (p.month == 0)
        throw EkelpoInvalidDate("Invalid RFC822 date !");
    std::string_view yearText = takeBefore(s, ' ');
    p.year = toInt(yearText);
    // Two-digit years 50-99 are of the last century (RFC 2822); other short years of this one.
    if (p.year < 1000)
        p.year += (p.year >= 50 && TrimView(yearText).size() <= 2) ? 1900 : 2000;
    p.hour = toInt(takeBefore(s, ':'));
    // A second colon means that seconds are present; otherwise the minute ends at the next blank
    // and the seconds stay 0.
    if (s.find(':') != std::string_view::npos) {
        p.minute = toInt(takeBefore(s, ':'));
        size_t b = s.find(' ');
        if (b != std::string_view::npos && b > 0) {
            p.second = toInt(s.substr(0, b));
            s.remove_prefix(b + 1);
        } else if (b == 0) {
            // Nothing stands between the colon and the blank, so the seconds stay 0 and the rest
            // is the zone.
            s.remove_prefix(1);
        } else if (!s.empty() && s.size() <= 2 &&
                   std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Seconds with no zone after them: the time is GMT, the digits are not a zone.
            p.second = toInt(s);
            s = std::string_view();
        }
    } else {
        p.minute = toInt(takeBefore(s, ' '));
    }
    p.zone = TrimView(s);
}
} // namespace

// Gives the raw fields without building a date. The outputs are reset first, so they hold zeros
// and an empty zone if the text does not read. Ranges are not checked, and msec stays 0 because
// the format has no such field.
void SplitRfc822Date(std::string_view text, uint16_t &day, uint16_t &month, uint16_t &year, uint16_t &hour,
                     uint16_t &minute, uint16_t &second, uint16_t &msec, std::string &zonePart) {
    day = month = year = hour = minute = second = msec = 0;
    zonePart.clear();
    Rfc822Parts p;
    splitRfc822(text, p);
    day = static_cast<uint16_t>(p.day);
    month = static_cast<uint16_t>(p.month);
    year = static_cast<uint16_t>(p.year);
    hour = static_cast<uint16_t>(p.hour);
    minute = static_cast<uint16_t>(p.minute);
    second = static_cast<uint16_t>(p.second);
    zonePart.assign(p.zone);
}

// Returns the clock time as written and the zone separately, in the manner of ParseW3CDateTime.
// The prefix "**" keeps zoneText from being empty even for a date without a zone. It is set only
// after EncodeDateTime has accepted the fields, so zoneText stays empty when this throws.
TDateTime ParseRfc822DateTime(std::string_view text, double &offset, std::string &zoneText) {
    offset = 0;
    zoneText.clear();
    Rfc822Parts p;
    splitRfc822(TrimView(text), p);
    // The parts are 16-bit: wrap as they would.
    const TDateTime result = EncodeDateTime(
        static_cast<uint16_t>(p.year), static_cast<uint16_t>(p.month), static_cast<uint16_t>(p.day),
        static_cast<uint16_t>(p.hour), static_cast<uint16_t>(p.minute), static_cast<uint16_t>(p.second), 0);
    zoneText.assign("**");
    zoneText.append(p.zone);
    offset = ParseRfc822Zone(p.zone);
    return result;
}

namespace {
// n as hhmm: n div 100 + (n mod 100) / 60, the sign carried by both parts.
double hhmmHours(int n) {
    // -330 gives -3 and -30/60, together -3.5 hours. This works because both the quotient and the
    // remainder take the sign of n.
    return n / 100 + (n % 100) / 60.0;
}

struct ZoneName {
    std::string_view name;
    int hours;
};
// Hours that local time is ahead of UTC. Names are compared in upper case, so new entries must be
// written that way.
constexpr ZoneName kZones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                               {"PST", -8}, {"PDT", -7}, {"A", -1},   {"M", -12},  {"N", 1},    {"Y", 12}};
} // namespace

// Turns the text of a zone into a fraction of a day. "-0330" gives -3.5/24, and "GMT+0100" gives
// 1/24 because GMT itself adds nothing. A name from the table wins over a number written after it:
// "EST-0500" is -5 hours from the table.
double ParseRfc822Zone(std::string_view zonePart) {
    std::string_view z = TrimView(zonePart);
    char upper[64];
    if (z.size() > sizeof upper)
        z = z.substr(0, sizeof upper); // no zone is this long
    for (size_t i = 0; i < z.size(); ++i)
        upper[i] = upperAscii(z[i]);
    std::string_view u(upper, z.size());

    // A minus is looked for only when there is no plus. The part before the sign is the name, the
    // part from the sign on is the number.
    size_t sign = u.find('+');
    if (sign == std::string_view::npos)
        sign = u.find('-');
    double hours = 0;
    std::string_view name = u;
    if (sign != std::string_view::npos) {
        std::string_view piece = u.substr(sign);
        name = u.substr(0, sign);
        // Only a sign with three or four characters is read as hhmm, such as "+330" for three and
        // a half hours. Other lengths leave the hours at 0.
        if (piece.size() == 4 || piece.size() == 5) {
            int n = 0;
            if (!readInt(piece, n))
                n = 0;
            hours = hhmmHours(n);
        }
    }
    name = TrimView(name);
    if (!(name.empty() || name == "GMT" || name == "UT" || name == "Z")) {
        bool found = false;
        for (const auto &zn : kZones)
            if (name == zn.name) {
                hours = zn.hours;
                found = true;
                break;
            }
        if (!found) {
            // A number without a sign, such as "0200", is read as hhmm as well. A name that is not
            // in the table reads as 0, which means UTC.
            int n = 0;
            if (!readInt(name, n))
                n = 0;
            hours = hhmmHours(n);
        }
    }
    return hours / 24.0;
}

// Reads "yyyy-mm-dd", optionally followed by a blank and "hh:mm". Anything after a second colon is
// ignored, so "2024-05-01 10:30:59" gives 10:30:00. There is no zone; the value comes back as
// written.
TDateTime ParseSimpleDateTime(std::string_view text) {
    auto fail = [&]() -> TDateTime { throw EkelpoInvalidDate("Invalid date" + std::string(text)); };
    std::string_view s = TrimView(text);
    // find returns the first dash, so this demands exactly four characters before it. The later
    // tests at position 2 do the same for the month and the hour.
    if (s.find('-') != 4)
        return fail();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (!readInt(s.substr(0, 4), year))
        return fail();
    s.remove_prefix(5);
    if (s.find('-') != 2)
        return fail();
    if (!readInt(s.substr(0, 2), month))
        return fail();
    s.remove_prefix(3);
    size_t blank = s.find(' ');
    if (blank == std::string_view::npos) {
        if (s.size() != 2 || !readInt(s, day))
            return fail();
    } else {
        if (!readInt(s.substr(0, blank), day))
            return fail();
        s = TrimView(s.substr(blank + 1));
        if (s.find(':') != 2)
            return fail();
        if (!readInt(s.substr(0, 2), hour))
            return fail();
        s.remove_prefix(3);
        size_t colon = s.find(':');
        if (!readInt(colon == std::string_view::npos ? s : s.substr(0, colon), minute))
            return fail();
    }
    // All fields are checked here together, so encodeUnchecked needs no checks of its own and
    // every failure ends in the same exception type.
    if (!validDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return fail();
    return encodeUnchecked(year, month, day, hour, minute, 0, 0);
}

// The last step after a date parser: 10:30 with an offset of 2/24 becomes 08:30 UTC. An empty zone
// text or "X" marks a date to which no offset applies, and it is returned unchanged.
TDateTime ApplyZoneOffset(std::string_view zoneText, TDateTime date, double offset) {
    if (zoneText.empty() || zoneText == "X")
        return date;
    return date - offset;
}

// The "Z" is written without any conversion, so t must already be UTC. Seconds are cut off, not
// rounded.
std::string FormatIsoDateTime(TDateTime t) {
    int y, m, d, h, n, s, ms;
    DecodeDateTime(t, y, m, d, h, n, s, ms);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02dT%02d:%02dZ", y, m, d, h, n);
    return buf;
}

// Labels the time with the present offset of this machine; the time itself is not shifted.
std::string FormatRfc822DateTime(TDateTime local) {
    return FormatRfc822DateTime(local, LocalUtcOffsetMinutes());
}

std::string FormatRfc822DateTime(TDateTime local, int zoneMinutes) {
    static constexpr const char *kDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    int y, m, d, h, n, s, ms;
    DecodeDateTime(local, y, m, d, h, n, s, ms);
    // The weekday comes from the decoded date, not from the whole part of the number, because
    // DecodeDateTime may have rounded up into the next day.
    const int64_t days = daysFromCivil(y, m, d);
    // The sign is printed on its own, so hours and minutes must be taken from the magnitude: -330
    // gives "-", 5 and 30, written "-0530".
    const int az = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d",
                  kDays[mondayBasedWeekday(days)], d, std::string(kMonthNames[m - 1]).c_str(), y, h, n, s,
                  zoneMinutes < 0 ? '-' : '+', az / 60, az % 60);
    return buf;
}

// Sorts a date into groups by age: 1 for today or later, 2 for yesterday, 3 for earlier in this
// week, 4 to 7 for one to four weeks back, and 8 for anything older. Weeks start on Monday.
int DateAgeGroup(TDateTime now, TDateTime date) {
    const int64_t today = static_cast<int64_t>(std::floor(now));
    const int64_t day = static_cast<int64_t>(std::floor(date));
    if (day >= today)
        return 1;
    if (today - day == 1)
        return 2;
    // Both days are moved back to their Monday, so the difference is a whole number of weeks. Seen
    // from a Monday, the Saturday before is two days back but one week earlier, which gives group
    // 4.
    const int64_t mondayNow = today - mondayBasedWeekday(today);
    const int64_t mondayDate = day - mondayBasedWeekday(day);
    const int64_t weeks = (mondayNow - mondayDate) / 7;
    return weeks <= 4 ? static_cast<int>(3 + weeks) : 8;
}

// ---------------------------------------------------------------------------------------------
// URLs and file names

namespace {

// The needle must be given in upper case. An empty needle counts as not found, and at is written
// only on a hit. The size test also protects the unsigned subtraction below from wrapping.
bool containsNoCase(std::string_view hay, std::string_view upperNeedle, size_t *at = nullptr) {
    if (upperNeedle.empty() || hay.size() < upperNeedle.size())
        return false;
    const size_t last = hay.size() - upperNeedle.size();
    for (size_t i = 0; i <= last; ++i) {
        if (upperAscii(hay[i]) != upperNeedle[0])
            continue;
        size_t k = 1;
        while (k < upperNeedle.size() && upperAscii(hay[i + k]) == upperNeedle[k])
            ++k;
        if (k == upperNeedle.size()) {
            if (at)
                *at = i;
            return true;
        }
    }
    return false;
}

bool startsWithNoCase(std::string_view s, std::string_view upperPrefix) {
    return s.size() >= upperPrefix.size() && equalsUpper(s.substr(0, upperPrefix.size()), upperPrefix);
}

// An address split as the network library's URI parser does: protocol, host (with its port, without
// user information), path from the first "/" through the last "/" before any query, document, query.
struct UriParts {
    // These are views into the parsed address, so the address must outlive them. host keeps the
    // port, which is needed to rebuild the address; hostName lacks it, for comparing names.
    std::string_view protocol, host, hostName, path, document, query, fragment;
    bool ok = true;
};

UriParts parseUri(std::string_view url) {
    UriParts u;
    std::string_view rest = url;
    size_t sep = rest.find("://");
    if (sep != std::string_view::npos) {
        u.protocol = rest.substr(0, sep);
        rest.remove_prefix(sep + 3);
    }
    if (!(u.protocol.empty() && !rest.empty() && rest[0] == '/')) {
        size_t e = rest.find_first_of("/?#");
        if (e == std::string_view::npos)
            e = rest.size();
        u.host = rest.substr(0, e);
        rest.remove_prefix(e);
        size_t at = u.host.rfind('@');
        if (at != std::string_view::npos)
            u.host.remove_prefix(at + 1);
        u.hostName = u.host;
        size_t colon = u.hostName.rfind(':');
        // A colon with "]" after it is part of a bracketed IPv6 address and not the start of a
        // port: "[::1]" stays whole, while "[::1]:80" loses ":80".
        if (colon != std::string_view::npos && u.hostName.find(']', colon) == std::string_view::npos)
            u.hostName = u.hostName.substr(0, colon);
    }
    // A protocol with no host after it gives nothing to resolve against. Callers must look at ok
    // before they build addresses from the parts.
    if (!u.protocol.empty() && u.host.empty())
        u.ok = false;
    // The fragment is cut off before the query, because a "?" after the "#" belongs to the
    // fragment.
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        u.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        u.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) {
        u.path = "/";
        u.document = rest;
    } else {
        u.path = rest.substr(0, slash + 1);
        u.document = rest.substr(slash + 1);
    }
    return u;
}

// Normalises the path of an absolute address "scheme://authority/path?query#fragment".
std::string normaliseAbsolute(const std::string &url) {
    size_t sep = url.find("://");
    if (sep == std::string::npos)
        return url;
    size_t pathStart = url.find('/', sep + 3);
    if (pathStart == std::string::npos)
        return url;
    size_t pathEnd = url.find_first_of("?#", pathStart);
    if (pathEnd == std::string::npos)
        pathEnd = url.size();
    std::string_view path(url.data() + pathStart, pathEnd - pathStart);
    // A quick way out: without "/." the path has no dot segment to remove. Names such as "/.x"
    // also get past this test and come through RemoveDotSegments unchanged.
    if (path.find("/.") == std::string_view::npos)
        return url;
    std::string out = url.substr(0, pathStart);
    std::string clean = RemoveDotSegments(path);
    out.append(clean.empty() ? "/" : clean);
    out.append(url, pathEnd, std::string::npos);
    return out;
}

// A server's name can never place a file outside the folder it is meant for: no separators, no
// "." or "..", no control characters, no leading dot or dash, at most 255 bytes.
std::string plainFileName(std::string name) {
    // Separators are replaced before the leading dots are cut, so "../x" turns into ".._x" and
    // then "_x". The result can be empty, for example for a name of dots only.
    for (char &c : name) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '/' || c == '\\')
            c = '_';
    }
    size_t lead = 0;
    while (lead < name.size() && (name[lead] == '.' || name[lead] == '-' || name[lead] == ' '))
        ++lead;
    name.erase(0, lead);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    constexpr size_t kMax = 255;
    // Shortens the name but keeps an extension of up to 16 bytes, dot included. A 300-byte name
    // ending in ".torrent" is cut to 247 bytes, and those 8 are put back.
    if (name.size() > kMax) {
        size_t dot = name.rfind('.');
        std::string ext = (dot != std::string::npos && name.size() - dot <= 16) ? name.substr(dot) : "";
        size_t cut = kMax - ext.size();
        // Moves the cut back to the start of a UTF-8 character, so that no half character remains
        // before the extension.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
        name += ext;
    }
    return name;
}

} // namespace

// Resolves "." and ".." by moving segments from in to out. For "/a/b/../c" out grows to "/a/b",
// ".." shortens it to "/a", and the result is "/a/c". Going above the root removes nothing:
// "/../a" gives "/a".
std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            // Drops only two of the three characters; the remaining slash starts the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Takes the last segment back together with its slash.
            size_t p = out.rfind('/');
            out.resize(p == std::string::npos ? 0 : p);
        } else if (in == "." || in == "..") {
            in = std::string_view();
        } else {
            // The search starts after the first character, so the leading slash travels with its
            // segment and each pass consumes something.
            size_t p = in.find('/', 1);
            if (p == std::string_view::npos)
                p = in.size();
            out.append(in.substr(0, p));
            in.remove_prefix(p);
        }
    }
    return out;
}

std::string_view CutFeedScheme(std::string_view url) {
    std::string_view t = TrimView(url);
    if (startsWithNoCase(t, "FEED://"))
        t.remove_prefix(7);
    else if (startsWithNoCase(t, "FEED:"))
        t.remove_prefix(5);
    return TrimView(t);
}

// Returns the scheme in lower case without its colon, or an empty string when there is none. A
// scheme starts with a letter and goes on with letters, digits, "+", "-" or ".".
std::string UrlSchemeOf(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return {};
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return {};
    }
    // "host:8080/feed" names a port, not a scheme.
    size_t end = colon + 1;
    while (end < url.size() && std::isdigit(static_cast<unsigned char>(url[end])))
        ++end;
    if (end > colon + 1 && (end == url.size() || url[end] == '/' || url[end] == '?' || url[end] == '#'))
        return {};
    return LowerCase(url.substr(0, colon));
}

void EnsureHttpScheme(std::string &url) {
    // The subscription link's "feed:" and "feed://" forms are cut off as the hand-over does.
    std::string_view t = CutFeedScheme(url);
    if (t.empty())
        RaiseMsg(msg65173);
    const std::string scheme = UrlSchemeOf(t);
    if (scheme == "http" || scheme == "https") {
        // t points into url itself, so the text is copied out before url is overwritten.
        url = std::string(t);
        return;
    }
    // Another scheme is refused: "javascript:", "file:" or "ftp:" with "http://" in front would send
    // its name out as a host to look up.
    if (!scheme.empty())
        throw Exception("Only http and https addresses can be fetched, not \"" + scheme + ":\"");
    url = "http://" + std::string(t);
}

// Looks only at the beginning of the trimmed text; what follows the scheme is not checked.
bool IsHttpUrl(std::string_view text) {
    std::string_view t = TrimView(text);
    return startsWithNoCase(t, "HTTP://") || startsWithNoCase(t, "HTTPS://");
}

bool IsHttpsUrl(std::string_view text) {
    return startsWithNoCase(TrimView(text), "HTTPS:");
}

// The scheme is searched for anywhere in the text, and everything before it goes too. The three
// are tried in the listed order, not by where they stand. Text without any of them comes back
// trimmed.
std::string StripUrlScheme(std::string_view url) {
    std::string_view t = TrimView(url);
    for (std::string_view scheme : {"HTTP://", "FTP://", "HTTPS://"}) {
        size_t at = 0;
        if (containsNoCase(t, scheme, &at))
            return std::string(t.substr(at + scheme.size()));
    }
    return std::string(t);
}

// Cuts any mixture of "%" and "?" at the end, so "a?%" becomes "a".
std::string TrimUrlTail(std::string_view url) {
    std::string_view t = TrimView(url);
    while (!t.empty() && (t.back() == '%' || t.back() == '?'))
        t.remove_suffix(1);
    return std::string(t);
}

void SplitUrlBase(std::string_view url, std::string &site, std::string &folder) {
    site.clear();
    folder.clear();
    if (url.empty())
        return;
    UriParts u = parseUri(url);
    if (u.protocol.empty())
        site.assign(u.host);
    else
        site = std::string(u.protocol) + "://" + std::string(u.host);
    if (!u.ok)
        return;
    folder = std::string(u.protocol) + "://" + std::string(u.host) + std::string(u.path);
    if (folder.size() > 1 && folder.back() != '/')
        folder.push_back('/');
}

// Rewrites link in place as seen from the page. It stays as it was when it already holds "://",
// when it has at most two characters after trimming, or when the page address has no host.
void MakeAbsoluteUrl(std::string_view pageUrl, std::string &link) {
    if (link.find("://") != std::string::npos)
        return;
    const UriParts base = parseUri(TrimView(pageUrl));
    std::string_view l = TrimView(link);
    // Besides skipping links too short to resolve, this makes the read of the third character
    // below valid.
    if (l.size() <= 2)
        return;
    if (!base.ok || base.host.empty())
        return; // nothing to resolve against

    const std::string origin = std::string(base.protocol) + "://" + std::string(base.host);
    std::string result;
    if (l.substr(0, 2) == "//" && l[2] != '/') {
        // A network-path reference names its own host (RFC 3986, 5.2.2).
        result = std::string(base.protocol) + ":" + std::string(l);
    } else if (l[0] == '?') {
        // A link of only a query replaces the page's query and keeps its path and document.
        result = origin + std::string(base.path) + std::string(base.document) + std::string(l);
    } else if (l[0] == '#') {
        // A link of only a fragment stays on the same page, so the page's own query is kept.
        result = origin + std::string(base.path) + std::string(base.document);
        if (!base.query.empty())
            result += "?" + std::string(base.query);
        result += l;
    } else {
        // A link that repeats the host (with or without its www.) loses it and the character after it.
        std::string hostKey = UpperCase(base.hostName);
        size_t www = hostKey.find("WWW.");
        if (www != std::string::npos)
            hostKey.erase(www, 4);
        size_t at = 0;
        if (!hostKey.empty() && containsNoCase(l, hostKey, &at))
            l.remove_prefix(std::min(l.size(), at + hostKey.size() + 1));
        // Remembered before the slashes are stripped, since afterwards a link from the site's root
        // would look like one relative to the folder.
        const bool rooted = !l.empty() && l[0] == '/';
        while (!l.empty() && l[0] == '/')
            l.remove_prefix(1);
        if (rooted)
            result = origin + "/" + std::string(l);
        else
            result = origin + std::string(base.path) + std::string(l);
    }
    // With the page folder "/a/c/" the link "../b.xml" is first joined to "/a/c/../b.xml" and then
    // reduced to "/a/b.xml". The view l points into link, so link may be overwritten only here,
    // after its last use.
    link = normaliseAbsolute(result);
}

// Takes the last piece of the path, without query or fragment, and makes it fit for a file name.
// An address that ends in "/" gives an empty name. If building the name throws, one made from the
// processor clock is returned.
std::string UrlToFileName(std::string_view url) {
    try {
        UriParts u = parseUri(TrimView(url));
        std::string name(TrimView(u.document));
        for (char &c : name)
            if (std::strchr("/\\*?\"<>|:", c) && c != '\0')
                c = '_';
        return plainFileName(std::move(name));
    } catch (...) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X.dmp", static_cast<unsigned>(clock()));
        return buf;
    }
}

// Reads the value after "filename=", whose nine characters are skipped. Quotes and slashes are
// left out, and a semicolon or backslash ends the name: filename="a b.zip"; size=3 gives "a
// b.zip". The result is empty when the header carries no such field.
std::string ContentDispositionFileName(std::string_view header) {
    size_t p = header.find("filename=");
    if (p == std::string_view::npos)
        return std::string();
    std::string name;
    for (size_t i = p + 9; i < header.size(); ++i) {
        char c = header[i];
        if (c == '\0' || c == ';' || c == '\\')
            break;
        if (c == '"' || c == '\'' || c == '/')
            continue;
        name.push_back(c);
    }
    return plainFileName(Trim(name));
}

// Returns the bare name, not the path, of an empty file that now exists in folder. The caller has
// to fill it or delete it.
std::string TempDownloadFileName(const std::filesystem::path &folder) {
    // One generator per thread, so parallel downloads need no lock around it.
    static thread_local std::mt19937 random{std::random_device{}()};
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    for (int attempt = 0; attempt < 64; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "download%d%d%d%08X.tmp", tmv.tm_year + 1900, tmv.tm_mon + 1,
                      tmv.tm_mday, static_cast<unsigned>(random()));
        const std::filesystem::path path = folder / name;
        // Claimed by an exclusive create, so two downloads never share a file.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        // Only a name already taken is worth another try. Other errors, such as a missing folder,
        // would come back each time and are reported at once.
        if (errno != EEXIST)
            throw Exception("Cannot create temporary file " + path.string() + ": " + std::strerror(errno));
    }
    throw Exception("Cannot create a temporary file in " + folder.string());
}

// Adds to list without clearing it. Items are trimmed and empty ones left out, so "a; ;b" adds "a"
// and "b".
void SplitSemicolonList(std::string_view text, TStrings &list) {
    while (true) {
        size_t p = text.find(';');
        // Without a semicolon p is npos, and substr then gives the whole remainder, which makes
        // this the last item.
        std::string_view item = TrimView(text.substr(0, p));
        if (!item.empty())
            list.emplace_back(item);
        if (p == std::string_view::npos)
            break;
        text.remove_prefix(p + 1);
    }
}

// ---------------------------------------------------------------------------------------------
// HTML and XML text

namespace {

// Calls fn with the text of each "<link" tag after its name, through the closing ">".
template <typename Fn> void forEachLinkTag(std::string_view page, Fn &&fn) {
    const char *const begin = page.data();
    const char *const end = begin + page.size();
    const char *p = begin;
    while (end - p >= 5) {
        // The search stops four bytes before the end, so the four characters after a hit can be
        // read without another bound check.
        const char *lt = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(end - p - 4)));
        if (!lt)
            return;
        // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so "<LINK"
        // matches too.
        if ((lt[1] | 0x20) == 'l' && (lt[2] | 0x20) == 'i' && (lt[3] | 0x20) == 'n' &&
            (lt[4] | 0x20) == 'k') {
            const char *start = lt + 5;
            const char *gt =
                static_cast<const char *>(std::memchr(start, '>', static_cast<size_t>(end - start)));
            // A tag that is never closed runs to the end of the page. It is still handed over, and
            // the scan stops after it.
            const char *stop = gt ? gt + 1 : end;
            fn(std::string_view(start, static_cast<size_t>(stop - start)));
            if (!gt)
                return;
            p = stop;
        } else {
            p = lt + 1;
        }
    }
}

// The text of an attribute value from one character after its name up to the first stop character.
std::string_view attributeValue(std::string_view tag, size_t nameEnd, std::string_view stops) {
    // nameEnd is the position just after the "=", so the extra one skips the opening quote.
    size_t start = nameEnd + 1;
    if (start >= tag.size())
        return std::string_view();
    size_t stop = tag.find_first_of(stops, start);
    return tag.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
}

// Every "'" removed, then trimmed.
std::string withoutApostrophes(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v)
        if (c != '\'')
            out.push_back(c);
    return Trim(out);
}

} // namespace

// Appends the text of every link tag, whatever its type, without the leading "<link" but with the
// closing ">". The entries are copies and do not depend on page afterwards.
void CollectLinkTags(std::string_view page, TStrings &list) {
    forEachLinkTag(page, [&list](std::string_view tag) { list.emplace_back(tag); });
}

// Adds one title and one address for each feed the page announces, so the two lists stay matched
// by index. Tags of other types, tags whose rel is something other than "alternate" and tags
// without an address add nothing.
void DiscoverFeedLinks(std::string_view pageUrl, std::string_view page, TStrings &urls, TStrings &titles) {
    forEachLinkTag(page, [&](std::string_view tag) {
        if (!containsNoCase(tag, "APPLICATION/RSS+XML") && !containsNoCase(tag, "APPLICATION/ATOM+XML"))
            return;
        size_t at = 0;
        if (containsNoCase(tag, "REL=", &at)) {
            // An absent or empty rel is accepted; otherwise the whole value must be "alternate".
            std::string rel = UpperCase(withoutApostrophes(TrimView(attributeValue(tag, at + 4, "\">"))));
            if (!rel.empty() && rel != "ALTERNATE")
                return;
        }
        if (!containsNoCase(tag, "HREF=", &at))
            return;
        // With href='/f.xml' the apostrophe takes the place of the skipped quote, and the value
        // runs on to the next blank or ">". The closing apostrophe is still attached then, and
        // withoutApostrophes removes it.
        std::string address = withoutApostrophes(attributeValue(tag, at + 5, " \">"));
        std::string title = "No title";
        // A blank is no stop character here, because titles contain blanks.
        if (containsNoCase(tag, "TITLE=", &at))
            title = withoutApostrophes(attributeValue(tag, at + 6, "\">"));
        if (address.empty())
            return;
        titles.push_back(std::move(title));
        MakeAbsoluteUrl(pageUrl, address);
        urls.push_back(std::move(address));
    });
}

// Escapes the five XML characters but keeps references already present, so "a & b &#38; c" becomes
// "a &amp; b &#38; c". Whether an "&" starts a reference is known only at the next ";", so it is
// held back in pending until then.
std::string EscapeXmlText(std::string_view text) {
    try {
        std::string out;
        out.reserve(text.size() + text.size() / 16 + 16);
        const size_t none = std::string_view::npos;
        size_t pending = none; // position of an "&" not yet written
        auto flush = [&](size_t upTo) {
            if (pending == none)
                return;
            // The held "&" turned out to be plain text. It is written escaped, followed by the
            // ordinary characters that were held back with it.
            out.append("&amp;");
            out.append(text.substr(pending + 1, upTo - pending - 1));
            pending = none;
        };
        const size_t n = text.size();
        size_t i = 0;
        while (i < n) {
            const char c = text[i];
            switch (c) {
            case '"':
                flush(i);
                out.append("&quot;");
                break;
            case '\'':
                flush(i);
                out.append("&apos;");
                break;
            case '<':
                flush(i);
                out.append("&lt;");
                break;
            case '>':
                flush(i);
                out.append("&gt;");
                break;
            case '&':
                flush(i);
                pending = i;
                break;
            case ';':
                if (pending == none) {
                    out.push_back(';');
                } else {
                    std::string_view name = text.substr(pending + 1, i - pending - 1);
                    // Counts characters, not bytes, by skipping UTF-8 continuation bytes, so the
                    // limits below apply to the visible length of the name.
                    size_t chars = 0;
                    for (char b : name)
                        if ((static_cast<unsigned char>(b) & 0xC0) != 0x80)
                            ++chars;
                    if (chars > 2 && name[0] == '#')
                        out.push_back('&');
                    else if (chars > 9)
                        out.append("&amp;");
                    else if (IsKnownEntityName(name))
                        out.push_back('&');
                    else
                        out.append("&amp;");
                    out.append(name);
                    out.push_back(';');
                    pending = none;
                }
                break;
            default: {
                // A run of ordinary characters at once.
                size_t j = i + 1;
                // strchr also matches a NUL, which therefore ends a run. Since j starts one past
                // i, the loop still advances.
                while (j < n && !std::strchr("\"'<>&;", text[j]))
                    ++j;
                // While an "&" is pending the run is not written; flush or the ";" case copies it
                // from text later. Writing it here would put it out twice.
                if (pending == none)
                    out.append(text.substr(i, j - i));
                i = j;
                continue;
            }
            }
            ++i;
        }
        // An "&" still pending at the end never met its ";" and is escaped as plain text.
        flush(n);
        return out;
    } catch (...) {
        return std::string(text);
    }
}

namespace {

// The character range of XML 1.0: of the control characters below 0x20 only tab, line feed and
// carriage return are allowed, and surrogates are not.
bool xmlAllowed(uint32_t cp) {
    if (cp < 0x20)
        return cp == 9 || cp == 10 || cp == 13;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return false;
    return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// The replacement of a reference name; out receives at most 4 bytes.
void decodeReferenceName(std::string_view name, std::string &out) {
    bool numeric = false;
    bool hex = false;
    std::string_view digits;
    // Reads the first character without a test, so the caller must not pass an empty name;
    // DecodeHtmlEntities handles that case itself.
    if (name[0] == '#') {
        numeric = true;
        digits = name.substr(1);
        if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
            hex = true;
            digits.remove_prefix(1);
        }
    } else if (name.size() >= 2 && ((name[0] >= '0' && name[0] <= '9') || name[0] == '$')) {
        // A bare number reads as one too, "$" marking hexadecimal.
        numeric = true;
        hex = name[0] == '$';
        digits = hex ? name.substr(1) : name;
    }
    if (numeric) {
        uint32_t cp = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
            int v = hex ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            // The limit is tested before the multiplication, so cp cannot wrap around however many
            // digits follow.
            if (v < 0 || cp > 0x10FFFF) {
                ok = false;
                break;
            }
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        }
        // As browsers do, 128-159 are the characters of Windows-1252.
        if (ok && cp >= 128 && cp <= 159)
            cp = Cp1252ToUnicode(static_cast<unsigned char>(cp));
        // A number that does not read or names a forbidden character becomes a blank: "#65" gives
        // "A" and "#0" a blank.
        if (ok && xmlAllowed(cp))
            AppendUtf8(out, static_cast<char32_t>(cp));
        else
            out.push_back(' ');
        return;
    }
    if (const char *decoded = DecodeTableEntity(name))
        out.append(decoded);
    else
        out.push_back(' ');
}

} // namespace

void DecodeHtmlEntities(std::string &text) {
    // The text is scanned from its end, so each reference sees the decoded text after it. The decoded
    // part lives at [w, n) of the same buffer; [0, r) is still to be scanned.
    size_t n = text.size();
    size_t w = n;
    size_t r = n;
    std::string repl;
    // Each round moves the plain text after the last unread "&" up against the decoded part, then
    // decodes that reference. In "&#65;x" the name is "#65" and "A" goes where the ";" stood; the
    // four bytes in front are erased at the end, leaving "Ax". A decoded "&" is not read again,
    // since it lies outside [0, r): "&#38;lt;" ends as "&lt;".
    while (true) {
        const void *hit = r ? memrchr(text.data(), '&', r) : nullptr;
        const size_t amp = hit ? static_cast<size_t>(static_cast<const char *>(hit) - text.data()) : 0;
        const size_t from = hit ? amp + 1 : 0;
        const size_t len = r - from;
        // memmove is needed because the two ranges can overlap. While nothing has been shortened
        // yet, the text already stands in place and the copy is skipped.
        if (len && w - len != from)
            std::memmove(text.data() + w - len, text.data() + from, len);
        w -= len;
        if (!hit)
            break;
        r = amp;

        // End of the reference: the first blank or ";" after it, else the text's last position.
        size_t end = n;
        for (size_t k = w; k < n; ++k)
            if (text[k] == ' ' || text[k] == ';') {
                end = k;
                break;
            }
        if (end == n) {
            if (w == n) { // "&" is the last character
                // There is room for this byte: w is always past the position of the "&", which has
                // just been taken out of the unread part.
                text[--w] = '&';
                continue;
            }
            end = n - 1;
        }
        std::string_view name(text.data() + w, end - w);
        // "&" directly followed by a blank or ";" is no reference. The "&" is put back and the
        // character after it stays.
        if (name.empty()) {
            text[--w] = '&';
            continue;
        }
        repl.clear();
        decodeReferenceName(name, repl);
        // The reference "&" .. end is replaced by repl.
        size_t newW = end + 1 - repl.size();
        if (end + 1 < repl.size() || newW < r) { // never longer than the reference; kept safe anyway
            const size_t gap = r + repl.size() - (end + 1);
            text.insert(r, gap, ' ');
            end += gap;
            n += gap;
            newW = r;
        }
        std::memcpy(text.data() + newW, repl.data(), repl.size());
        w = newW;
    }
    // Up to here the result stood at the end of the buffer; this drops the space freed in front of
    // it.
    text.erase(0, w);
}

// Removes everything from "<" through the next ">", so "a<b>c</b>" gives "ac". A ">" outside a tag
// is dropped on its own, and a "<" that is never closed takes the rest of the text with it.
// References such as "&lt;" are not decoded.
std::string StripHtmlTags(std::string_view text) {
    try {
        std::string out;
        out.reserve(text.size());
        size_t i = 0;
        while (i < text.size()) {
            size_t lt = text.find_first_of("<>", i);
            if (lt == std::string_view::npos) {
                out.append(text.substr(i));
                break;
            }
            out.append(text.substr(i, lt - i));
            if (text[lt] == '>') {
                i = lt + 1;
                continue;
            }
            size_t gt = text.find('>', lt + 1);
            if (gt == std::string_view::npos)
                break;
            i = gt + 1;
        }
        return out;
    } catch (...) {
        return std::string(text);
    }
}

// The separator appears only between two non-empty texts, so callers can collect messages without
// testing for the first one.
std::string JoinErrorText(std::string_view first, std::string_view separator, std::string_view second) {
    if (first.empty())
        return std::string(second);
    if (second.empty())
        return std::string(first);
    std::string out;
    out.reserve(first.size() + separator.size() + second.size());
    out.append(first).append(separator).append(second);
    return out;
}

// Puts the code in parentheses before the text. A code without an entry gives only the number, as
// in "(599) " with the blank at the end.
std::string HttpStatusText(int code) {
    const char *text = "";
    switch (code) {
    case 200:
        text = "Success";
        break;
    case 300:
        text = "The address is pointing to two multiple files and/or locations";
        break;
    case 301:
        text = "The requested page has been permanently moved";
        break;
    case 302:
        text = "The requested page has been temporarily moved";
        break;
    case 303:
        text = "The requested data is stored in an alternate location";
        break;
    case 304:
        text = "The requested data has not been modified since the last request";
        break;
    case 305:
        text = "The requested data may only be accessed via the use of a proxy server";
        break;
    case 307:
        text = "The requested page has been moved";
        break;
    case 400:
        text = "The request was denied due to a syntax error in the request";
        break;
    case 401:
        text = "Your IP address or the username/password you entered were not correct";
        break;
    case 402:
        text = "The data is not accessible at the time";
        break;
    case 403:
        text = "The server was unable to serve the data that was requested";
        break;
    case 404:
    case 410:
        text = "The document that has been requested either no longer exists, or has never existed on the "
               "server";
        break;
    case 405:
        text = "The method you are using to access the document is not allowed";
        break;
    case 406:
        text = "The client (webbrowser) does not accept the document format";
        break;
    case 407:
        text = "The browser has not been authenticated on the required proxy server to access the data";
        break;
    case 408:
        text = "The server has closed the socket due to communications between the client and server taking "
               "too long";
        break;
    case 409:
        text = "Too many requests for the same file at one time";
        break;
    case 411:
        text = "When trying to send a document to the server the server did not recieve a Content-Length "
               "specification in the header";
        break;
    case 412:
        text = "A precondition setting required by the client or server has not been met";
        break;
    case 413:
        text = "The process is too large to process";
        break;
    case 414:
        text = "Request-URI Too Large";
        break;
    case 415:
        text = "Unsupported Media Type";
        break;
    case 416:
        text = "Requested Range Not Satisfiable";
        break;
    case 417:
        text = "Expectation Failed";
        break;
    case 500:
        text = "The server encountered an error";
        break;
    case 501:
        text = "The method you are using to access the document can not be performed by the server";
        break;
    case 502:
        text = "Bad Gateway";
        break;
    case 503:
        text = "The server is overloaded or down for maintenance and due to this was unable to process the "
               "client "
               "request";
        break;
    case 504:
        text = "Gateway Timeout";
        break;
    case 505:
        text = "HTTP Version not supported";
        break;
    default:
        break;
    }
    return "(" + std::to_string(code) + ") " + text;
}

// ---------------------------------------------------------------------------------------------
// Other functions

std::string IntArrayToCsv(const TDynIntArray &ids) {
    // An array with a single value of 0 or less stands for no selection and gives an empty string.
    // In longer arrays such values are kept: 3 and 0 give "3,0".
    if (ids.empty() || (ids.size() == 1 && ids[0] <= 0))
        return std::string();
    std::string out;
    out.reserve(ids.size() * 8);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out.push_back(',');
        out += std::to_string(ids[i]);
    }
    return out;
}

// A count of 0 or less means no limit, and skip is then ignored as well. The blanks at both ends
// let the clause be put between two words of a statement.
std::string FirstSkipClause(int count, int skip) {
    return count > 0 ? Format(" FIRST(%d) SKIP(%d) ", count, skip) : std::string();
}

// Equal integers cannot be told apart, so any ascending sort gives the neighbour-exchange result.
void SortIntArray(TDynIntArray &ids) {
    std::sort(ids.begin(), ids.end());
}

// Shifts in four bits per byte and folds the top four back into the lower part, so the result
// always fits in 28 bits. "ab" gives 97 * 16 + 98 = 1650. The bytes are taken as unsigned so that
// UTF-8 text adds no negative values.
uint32_t StringHash(std::string_view text) {
    uint32_t h = 0;
    for (unsigned char b : text) {
        h = (h << 4) + b;
        uint32_t g = h & 0xF0000000u;
        if (g)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// Compares byte by byte without regard to language, treats null as an empty string, and reduces
// the result to -1, 0 or 1.
int CompareStrOrdinal(const char *a, const char *b) {
    int c = std::strcmp(a ? a : "", b ? b : "");
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The result always ends in "/", so a file name can be appended directly. "/tmp" is used when the
// library finds no usable directory, which also keeps back() from being called on an empty string.
std::string GetTempDirectory() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty())
        dir = "/tmp";
    if (dir.back() != '/')
        dir.push_back('/');
    return dir;
}

// False covers every failure, including a file that does not exist; errno tells the reason.
bool DeleteFileWide(const std::string &name) {
    return ::unlink(name.c_str()) == 0;
}

} // namespace kelpo
