/*
 * Checks a language code against the right-to-left list; an empty or blank code gives false.
 */
#include "kelpo_Struct.h"

#include <algorithm>
#include <cctype>

namespace kelpo {

bool IsRtlLanguage(const std::string& languageCode) {
    auto begin = languageCode.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return false;
    auto end = languageCode.find_last_not_of(" \t\r\n");
    std::string code = languageCode.substr(begin, end - begin + 1);
    // Taking unsigned char keeps non-ASCII bytes from reaching std::toupper as negative values,
    // which would be undefined.
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto& codes = RtlLanguageCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace kelpo
