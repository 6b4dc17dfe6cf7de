#include "html_entities.h"

#include <algorithm>

namespace kelpo {

namespace {

// clang-format off
constexpr HtmlEntity kEntities[] = {
    {"AElig", 0x00C6, true, true},
    {"Aacute", 0x00C1, true, true},
    {"Acirc", 0x00C2, true, true},
    {"Agrave", 0x00C0, true, true},
    {"Alpha", 0x0391, true, true},
    {"Aring", 0x00C5, true, true},
    {"Atilde", 0x00C3, true, true},
    {"Auml", 0x00C4, true, true},
    {"Beta", 0x0392, true, true},
    {"Ccedil", 0x00C7, true, true},
    {"Chi", 0x03A7, false, true},
    {"Dagger", 0x2021, true, true},
    {"Delta", 0x0394, true, true},
    {"ETH", 0x00D0, true, true},
    {"Eacute", 0x00C9, true, true},
    {"Ecirc", 0x00CA, true, true},
    {"Egrave", 0x00C8, true, true},
    {"Epsilon", 0x0395, true, true},
    {"Eta", 0x0397, true, true},
    {"Euml", 0x00CB, true, true},
    {"Gamma", 0x0393, true, true},
    {"Iacute", 0x00CD, true, true},
    {"Icirc", 0x00CE, true, true},
    {"Igrave", 0x00CC, true, true},
    {"Iota", 0x0399, true, true},
    {"Iuml", 0x00CF, true, true},
    {"Kappa", 0x039A, true, true},
    {"Lambda", 0x039B, true, true},
    {"Mu", 0x039C, true, true},
    {"Ntilde", 0x00D1, true, true},
    {"Nu", 0x039D, true, true},
    {"OElig", 0x0152, true, true},
    {"Oacute", 0x00D3, true, true},
    {"Ocirc", 0x00D4, true, true},
    {"Ograve", 0x00D2, true, true},
    {"Omega", 0x03A9, false, true},
    {"Omicron", 0x039F, false, true},
    {"Oslash", 0x00D8, true, true},
    {"Otilde", 0x00D5, true, true},
    {"Ouml", 0x00D6, true, true},
    {"Phi", 0x03A6, false, true},
    {"Pi", 0x03A0, false, true},
    {"Prime", 0x2033, true, true},
    {"Psi", 0x03A8, false, true},
    {"Rho", 0x03A1, false, true},
    {"Scaron", 0x0160, true, true},
    {"Sigma", 0x03A3, false, true},
    {"THORN", 0x00DE, true, true},
    {"Tau", 0x03A4, false, true},
    {"Theta", 0x0398, true, true},
    {"Uacute", 0x00DA, true, true},
    {"Ucirc", 0x00DB, true, true},
    {"Ugrave", 0x00D9, true, true},
    {"Upsilon", 0x03A5, false, true},
    {"Uuml", 0x00DC, true, true},
    {"Xi", 0x039E, false, true},
    {"Yacute", 0x00DD, true, true},
    {"Yuml", 0x0178, true, true},
    {"Zeta", 0x0396, true, true},
    {"aacute", 0x00E1, false, true},
    {"acirc", 0x00E2, true, true},
    {"acute", 0x00B4, true, true},
    {"aelig", 0x00E6, true, true},
    {"agrave", 0x00E0, true, true},
    {"alefsym", 0x2135, true, true},
    {"alpha", 0x03B1, false, true},
    {"amp", 0x0026, true, true},
    {"and", 0x2227, true, true},
    {"ang", 0x2220, true, true},
    {"apos", 0x0027, true, false},
    {"aring", 0x00E5, true, true},
    {"asymp", 0x2248, true, true},
    {"atilde", 0x00E3, true, true},
    {"auml", 0x00E4, true, true},
    {"bdquo", 0x201E, true, true},
    {"beta", 0x03B2, false, true},
    {"brvbar", 0x00A6, true, true},
    {"bull", 0x2022, true, true},
    {"cap", 0x2229, true, true},
    {"ccedil", 0x00E7, true, true},
    {"cedil", 0x00B8, true, true},
    {"cent", 0x00A2, true, true},
    {"chi", 0x03C7, true, true},
    {"circ", 0x02C6, true, true},
    {"clubs", 0x2663, true, true},
    {"cong", 0x2245, true, true},
    {"copy", 0x00A9, true, true},
    {"crarr", 0x21B5, true, true},
    {"cup", 0x222A, true, true},
    {"curren", 0x00A4, true, true},
    {"dArr", 0x21D3, true, true},
    {"dagger", 0x2020, true, true},
    {"darr", 0x2193, true, true},
    {"deg", 0x00B0, true, true},
    {"delta", 0x03B4, false, true},
    {"diams", 0x2666, true, true},
    {"divide", 0x00F7, true, true},
    {"eacute", 0x00E9, true, true},
    {"ecirc", 0x00EA, true, true},
    {"egrave", 0x00E8, true, true},
    {"empty", 0x2205, true, true},
    {"emsp", 0x2003, true, true},
    {"ensp", 0x2002, true, true},
    {"epsilon", 0x03B5, false, true},
    {"equiv", 0x2261, true, true},
    {"eta", 0x03B7, false, true},
    {"eth", 0x00F0, true, true},
    {"euml", 0x00EB, true, true},
    {"euro", 0x20AC, true, true},
    {"exist", 0x2203, true, true},
    {"fnof", 0x0192, true, true},
    {"forall", 0x2200, true, true},
    {"frac12", 0x00BD, true, true},
    {"frac14", 0x00BC, true, true},
    {"frac34", 0x00BE, true, true},
    {"frasl", 0x2044, true, true},
    {"gamma", 0x03B3, false, true},
    {"ge", 0x2265, true, true},
    {"gt", 0x003E, true, true},
    {"hArr", 0x21D4, true, true},
    {"harr", 0x2194, true, true},
    {"hearts", 0x2665, true, true},
    {"hellip", 0x2026, true, true},
    {"iacute", 0x00ED, true, true},
    {"icirc", 0x00EE, true, true},
    {"iexcl", 0x00A1, true, true},
    {"igrave", 0x00EC, true, true},
    {"image", 0x2111, true, true},
    {"infin", 0x221E, true, true},
    {"int", 0x222B, true, true},
    {"iota", 0x03B9, false, true},
    {"iquest", 0x00BF, true, true},
    {"isin", 0x2208, true, true},
    {"iuml", 0x00EF, true, true},
    {"kappa", 0x03BA, false, true},
    {"lArr", 0x21D0, true, true},
    {"lambda", 0x03BB, false, true},
    {"lang", 0x2329, true, true},
    {"laquo", 0x00AB, true, true},
    {"larr", 0x2190, true, true},
    {"lceil", 0x2308, true, true},
    {"ldquo", 0x201C, true, true},
    {"le", 0x2264, true, true},
    {"lfloor", 0x230A, true, true},
    {"lowast", 0x2217, true, true},
    {"loz", 0x25CA, true, true},
    {"lrm", 0x200E, true, true},
    {"lsaquo", 0x2039, true, true},
    {"lsquo", 0x2018, true, true},
    {"lt", 0x003C, true, true},
    {"macr", 0x00AF, true, true},
    {"mdash", 0x2014, true, true},
    {"micro", 0x00B5, true, true},
    {"middot", 0x00B7, true, true},
    {"minus", 0x2212, true, true},
    {"mu", 0x03BC, false, true},
    {"nabla", 0x2207, true, true},
    {"nbsp", 0x00A0, true, true},
    {"ndash", 0x2013, true, true},
    {"ne", 0x2260, true, true},
    {"ni", 0x220B, true, true},
    {"not", 0x00AC, true, true},
    {"notin", 0x2209, true, true},
    {"nsub", 0x2284, true, true},
    {"ntilde", 0x00F1, true, true},
    {"nu", 0x03BD, false, true},
    {"oacute", 0x00F3, true, true},
    {"ocirc", 0x00F4, true, true},
    {"oelig", 0x0153, true, true},
    {"ograve", 0x00F2, true, true},
    {"oline", 0x203E, true, true},
    {"omega", 0x03C9, true, true},
    {"omicron", 0x03BF, true, true},
    {"oplus", 0x2295, true, true},
    {"or", 0x2228, true, true},
    {"ordf", 0x00AA, true, true},
    {"ordm", 0x00BA, true, true},
    {"oslash", 0x00F8, true, true},
    {"otilde", 0x00F5, true, true},
    {"otimes", 0x2297, true, true},
    {"ouml", 0x00F6, true, true},
    {"para", 0x00B6, true, true},
    {"part", 0x2202, true, true},
    {"permil", 0x2030, true, true},
    {"perp", 0x22A5, true, true},
    {"phi", 0x03C6, true, true},
    {"pi", 0x03C0, true, true},
    {"piv", 0x03D6, true, true},
    {"plusmn", 0x00B1, true, true},
    {"pound", 0x00A3, true, true},
    {"prime", 0x2032, true, true},
    {"prod", 0x220F, true, true},
    {"prop", 0x221D, true, true},
    {"psi", 0x03C8, true, true},
    {"quot", 0x0022, true, true},
    {"rArr", 0x21D2, true, true},
    {"radic", 0x221A, true, true},
    {"rang", 0x232A, true, true},
    {"raquo", 0x00BB, true, true},
    {"rarr", 0x2192, true, true},
    {"rceil", 0x2309, true, true},
    {"rdquo", 0x201D, false, true},
    {"real", 0x211C, true, true},
    {"reg", 0x00AE, true, true},
    {"rfloor", 0x230B, false, true},
    {"rho", 0x03C1, true, true},
    {"rlm", 0x200F, true, true},
    {"rsaquo", 0x203A, true, true},
    {"rsquo", 0x2019, true, true},
    {"sbquo", 0x201A, true, true},
    {"scaron", 0x0161, true, true},
    {"sdot", 0x22C5, true, true},
    {"sect", 0x00A7, true, true},
    {"shy", 0x00AD, true, true},
    {"sigma", 0x03C3, true, true},
    {"sigmaf", 0x03C2, true, true},
    {"sim", 0x223C, false, true},
    {"spades", 0x2660, true, true},
    {"sub", 0x2282, true, true},
    {"sube", 0x2286, true, true},
    {"sum", 0x2211, true, true},
    {"sup", 0x2283, true, true},
    {"sup1", 0x00B9, true, true},
    {"sup2", 0x00B2, true, true},
    {"sup3", 0x00B3, true, true},
    {"supe", 0x2287, true, true},
    {"szlig", 0x00DF, true, true},
    {"tau", 0x03C4, true, true},
    {"there4", 0x2234, true, true},
    {"theta", 0x03B8, false, true},
    {"thetasym", 0x03D1, true, true},
    {"thinsp", 0x2009, true, true},
    {"thorn", 0x00FE, true, true},
    {"tilde", 0x02DC, true, true},
    {"times", 0x00D7, true, true},
    {"trade", 0x2122, true, true},
    {"uArr", 0x21D1, true, true},
    {"uacute", 0x00FA, true, true},
    {"uarr", 0x2191, true, true},
    {"ucirc", 0x00FB, true, true},
    {"ugrave", 0x00F9, true, true},
    {"uml", 0x00A8, true, true},
    {"upsih", 0x03D2, true, true},
    {"upsilon", 0x03C5, true, true},
    {"uuml", 0x00FC, true, true},
    {"weierp", 0x2118, true, true},
    {"xi", 0x03BE, true, true},
    {"yacute", 0x00FD, true, true},
    {"yen", 0x00A5, true, true},
    {"yuml", 0x00FF, true, true},
    {"zeta", 0x03B6, false, true},
    {"zwj", 0x200D, true, true},
    {"zwnj", 0x200C, true, true},
};

// Holds the text to put in place of an entity, which is not always the character that kEntities
// names. There nbsp is U+00A0, ndash U+2013 and minus U+2212; here they become an ordinary space
// and twice a hyphen, while mdash keeps its own character. The number at the end goes with the
// text, not with the code point: Dagger has 135, the Windows-1252 byte 0x87, which kCp1252High[7]
// maps to U+2021. Names such as alpha and euro have no row here.
constexpr DecodeTableEntry kDecodeTable[] = {
    {"AElig", "\xc3\x86", 198},
    {"Aacute", "\xc3\x81", 193},
    {"Acirc", "\xc3\x82", 194},
    {"Agrave", "\xc3\x80", 192},
    {"Aring", "\xc3\x85", 197},
    {"Atilde", "\xc3\x83", 195},
    {"Auml", "\xc3\x84", 196},
    {"Ccedil", "\xc3\x87", 199},
    {"Dagger", "\xe2\x80\xa1", 135},
    {"ETH", "\xc3\x90", 208},
    {"Eacute", "\xc3\x89", 201},
    {"Ecirc", "\xc3\x8a", 202},
    {"Egrave", "\xc3\x88", 200},
    {"Euml", "\xc3\x8b", 203},
    {"Iacute", "\xc3\x8d", 205},
    {"Icirc", "\xc3\x8e", 206},
    {"Igrave", "\xc3\x8c", 204},
    {"Iuml", "\xc3\x8f", 207},
    {"Ntilde", "\xc3\x91", 209},
    {"OElig", "\xc5\x92", 140},
    {"Oacute", "\xc3\x93", 211},
    {"Ocirc", "\xc3\x94", 212},
    {"Ograve", "\xc3\x92", 210},
    {"Oslash", "\xc3\x98", 216},
    {"Otilde", "\xc3\x95", 213},
    {"Ouml", "\xc3\x96", 214},
    {"Scaron", "\xc5\xa0", 138},
    {"THORN", "\xc3\x9e", 222},
    {"Uacute", "\xc3\x9a", 218},
    {"Ucirc", "\xc3\x9b", 219},
    {"Ugrave", "\xc3\x99", 217},
    {"Uuml", "\xc3\x9c", 220},
    {"Yacute", "\xc3\x9d", 221},
    {"Yuml", "\xc5\xb8", 159},
    {"aacute", "\xc3\xa1", 225},
    {"acirc", "\xc3\xa2", 226},
    {"acute", "\xc2\xb4", 180},
    {"aelig", "\xc3\xa6", 230},
    {"agrave", "\xc3\xa0", 224},
    {"amp", "&", 38},
    {"aring", "\xc3\xa5", 229},
    {"atilde", "\xc3\xa3", 227},
    {"auml", "\xc3\xa4", 228},
    {"brvbar", "\xc2\xa6", 166},
    {"bull", "\xe2\x80\xa2", 149},
    {"ccedil", "\xc3\xa7", 231},
    {"cedil", "\xc2\xb8", 184},
    {"cent", "\xc2\xa2", 162},
    {"circ", "^", 94},
    {"copy", "\xc2\xa9", 169},
    {"curren", "\xc2\xa4", 164},
    {"dagger", "\xe2\x80\xa0", 134},
    {"deg", "\xc2\xb0", 176},
    {"divide", "\xc3\xb7", 247},
    {"eacute", "\xc3\xa9", 233},
    {"ecirc", "\xc3\xaa", 234},
    {"egrave", "\xc3\xa8", 232},
    {"eth", "\xc3\xb0", 240},
    {"euml", "\xc3\xab", 235},
    {"fnof", "\xc6\x92", 131},
    {"frac12", "\xc2\xbd", 189},
    {"frac14", "\xc2\xbc", 188},
    {"frac34", "\xc2\xbe", 190},
    {"frasl", "/", 47},
    {"gt", ">", 62},
    {"hellip", "\xe2\x80\xa6", 133},
    {"iacute", "\xc3\xad", 237},
    {"icirc", "\xc3\xae", 238},
    {"iexcl", "\xc2\xa1", 161},
    {"igrave", "\xc3\xac", 236},
    {"iquest", "\xc2\xbf", 191},
    {"iuml", "\xc3\xaf", 239},
    {"laquo", "\xc2\xab", 171},
    {"ldquo", "\xe2\x80\x9c", 147},
    {"lsaquo", "\xe2\x80\xb9", 139},
    {"lsquo", "\xe2\x80\x98", 145},
    {"lt", "<", 60},
    {"macr", "\xc2\xaf", 175},
    {"mdash", "\xe2\x80\x94", 151},
    {"micro", "\xc2\xb5", 181},
    {"middot", "\xc2\xb7", 183},
    {"minus", "-", 45},
    {"nbsp", " ", 32},
    {"ndash", "-", 45},
    {"not", "\xc2\xac", 172},
    {"ntilde", "\xc3\xb1", 241},
    {"oacute", "\xc3\xb3", 243},
    {"ocirc", "\xc3\xb4", 244},
    {"oelig", "\xc5\x93", 156},
    {"ograve", "\xc3\xb2", 242},
    {"ordf", "\xc2\xaa", 170},
    {"ordm", "\xc2\xba", 186},
    {"oslash", "\xc3\xb8", 248},
    {"otilde", "\xc3\xb5", 245},
    {"ouml", "\xc3\xb6", 246},
    {"para", "\xc2\xb6", 182},
    {"permil", "\xe2\x80\xb0", 137},
    {"plusmn", "\xc2\xb1", 177},
    {"pound", "\xc2\xa3", 163},
    {"quot", "\"", 34},
    {"raquo", "\xc2\xbb", 187},
    {"rdquo", "\xe2\x80\x9d", 148},
    {"reg", "\xc2\xae", 174},
    {"rsaquo", "\xe2\x80\xba", 155},
    {"rsquo", "\xe2\x80\x99", 146},
    {"scaron", "\xc5\xa1", 154},
    {"sect", "\xc2\xa7", 167},
    {"shy", "", 1},
    {"sup1", "\xc2\xb9", 185},
    {"sup2", "\xc2\xb2", 178},
    {"sup3", "\xc2\xb3", 179},
    {"szlig", "\xc3\x9f", 223},
    {"thorn", "\xc3\xbe", 254},
    {"tilde", "~", 126},
    {"times", "\xc3\x97", 215},
    {"trade", "\xe2\x84\xa2", 153},
    {"uacute", "\xc3\xba", 250},
    {"ucirc", "\xc3\xbb", 251},
    {"ugrave", "\xc3\xb9", 249},
    {"uml", "\xc2\xa8", 168},
    {"uuml", "\xc3\xbc", 252},
    {"yacute", "\xc3\xbd", 253},
    {"yen", "\xc2\xa5", 165},
    {"yuml", "\xc3\xbf", 255},
};
// clang-format on

// Code points of Windows-1252 bytes 128-159; the undefined ones hold the byte itself.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The order is by character value, so capitals come before small letters: AElig stands before
// Aacute because E is less than a, and sup comes before sup1 and supe. A new row must go where
// this comparison puts it, not where a dictionary would.
constexpr bool kEntitiesSorted = std::is_sorted(std::begin(kEntities), std::end(kEntities),
                                                [](const auto &a, const auto &b) { return a.name < b.name; });
// An unsorted table would not fail visibly at run time; the binary search would just miss some
// names. Here it stops the build instead. Two equal names next to each other pass this check, and
// the search would then find the first of them.
static_assert(kEntitiesSorted, "entity table must be sorted for binary search");
// The same order as above, since findByName searches both tables with one comparison.
constexpr bool kDecodeSorted = std::is_sorted(std::begin(kDecodeTable), std::end(kDecodeTable),
                                              [](const auto &a, const auto &b) { return a.name < b.name; });
static_assert(kDecodeSorted, "decoding table must be sorted for binary search");
// Catches a row lost or added by accident, so an intended change of the table must change this
// number too. The rows include apos, which HTML 4 itself does not define.
static_assert(std::size(kEntities) == 253);
static_assert(std::size(kDecodeTable) == 124);

// Returns the row whose name is exactly equal, or null. The comparison respects case, as it must:
// Dagger and dagger are different characters. The names are stored without ampersand and
// semicolon, so a caller has to strip both first; a search for "amp;" finds nothing.
template <typename T, std::size_t N> const T *findByName(const T (&table)[N], std::string_view name) {
    // Yields the first row that is not less than the name, which need not be a match: "foo" in
    // kEntities lands on forall. About eight comparisons are enough for the 253 rows.
    auto it = std::lower_bound(std::begin(table), std::end(table), name,
                               [](const T &e, std::string_view n) { return e.name < n; });
    // The end is tested first because a name behind the last row, such as "zz" after zwnj, leaves
    // nothing to dereference. An empty name lands on the first row and fails the comparison.
    return (it != std::end(table) && it->name == name) ? it : nullptr;
}

} // namespace

// The span points into the constant table itself, so it stays valid for the whole run and the
// caller owns nothing. The rows come in the order of the search, capitals first, and include those
// whose known is false.
std::span<const HtmlEntity> Html4Entities() {
    return kEntities;
}

// A view of the constant table under the same terms as Html4Entities; its rows carry replacement
// texts, not code points.
std::span<const DecodeTableEntry> DecodeTable() {
    return kDecodeTable;
}

char32_t Html4EntityCodePoint(std::string_view name) {
    const HtmlEntity *e = findByName(kEntities, name);
    // Zero can stand for an unknown name because no row has that code point; the smallest in the
    // table is 0x0022 for quot. The known flag is not looked at, so a name that IsKnownEntityName
    // refuses can still give its code point here.
    return e ? e->codePoint : 0;
}

bool IsKnownEntityName(std::string_view name) {
    const HtmlEntity *e = findByName(kEntities, name);
    // False has two causes: the name has no row, or its row has known switched off. A caller who
    // must tell them apart can ask Html4EntityCodePoint, which returns 0 only in the first case.
    return e && e->known;
}

const DecodeTableEntry *FindDecodeTableEntry(std::string_view name) {
    // The pointer leads into the constant table: it stays valid, must not be freed, and is null
    // for a name without a row.
    return findByName(kDecodeTable, name);
}

const char *DecodeTableEntity(std::string_view name) {
    const DecodeTableEntry *e = findByName(kDecodeTable, name);
    // Null means that there is no row, so the result must be tested before it is used as a string.
    // For example, mdash gives the three bytes e2 80 94, while alpha gives null although kEntities
    // has it.
    return e ? e->utf8 : nullptr;
}

char32_t Cp1252ToUnicode(unsigned char byte) {
    // The two limits keep the index within 0 to 31, the size of the table. Byte 0x93 gives index
    // 19 and so U+201C, the left double quotation mark.
    if (byte >= 0x80 && byte < 0xA0)
        return kCp1252High[byte - 0x80];
    // Outside that range Windows-1252 and Unicode agree, so byte 0xE9 is U+00E9 as it stands.
    return byte;
}

// The reverse of Cp1252ToUnicode, with an int as result so that -1 stays distinct from all byte
// values 0 to 255. The way back fails for the five undefined bytes: 0x81 becomes U+0081 there, but
// U+0081 gives -1 here.
int UnicodeToCp1252(char32_t codePoint) {
    // The code points that equal their byte. U+0080 to U+009F are left out on purpose, since those
    // byte values stand for other characters in the code page; they go through the search below
    // and end at -1.
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return static_cast<int>(codePoint);
    // The table is ordered by byte, not by code point, so it is searched from the start. U+0153 is
    // found at index 28 and gives 0x80 + 28 = 156, the number that oelig has in kDecodeTable.
    for (int i = 0; i < 32; ++i) {
        // The undefined bytes map to themselves only one way: U+0081 is not a character of the code page.
        if (kCp1252High[i] == codePoint && codePoint > 0xFF)
            return 0x80 + i;
    }
    // The code page has no such character, as with U+0391, the Greek Alpha. A caller must check
    // for this before narrowing the result to a byte, where -1 would turn into 255.
    return -1;
}

void AppendUtf8(std::string &out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no valid UTF-8 form. They are replaced by U+FFFD,
    // so each call appends exactly one well-formed character and bad input still leaves a mark in
    // the text.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    // One byte holds the 7 bits of ASCII. Zero takes this branch too and appends a zero byte, so a
    // caller that uses 0 for "not found", as Html4EntityCodePoint does, must test for it before
    // coming here.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Two bytes carry 5 + 6 bits. U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9, the same
        // text as the eacute row of kDecodeTable.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits. U+2014 splits into 2, 0 and 0x14, which gives E2 80
        // 94, the text of mdash.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Four bytes carry 3 + 6 + 6 + 6 bits. U+1F600 splits into 0, 0x1F, 0x18 and 0, which
        // gives F0 9F 98 80. Because of the limit checked at the top, the first byte cannot exceed
        // F4.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace kelpo
