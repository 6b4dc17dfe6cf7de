#include "productwebserver.h"

#include <cctype>

namespace productwebserver {

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string Trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b]))
        ++b;
    while (e > b && IsSpace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool StartsWithNoCase(const std::string &s, const std::string &prefix) {
    return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// Query values are percent-encoded except for the unreserved characters.
std::string EncodeQueryValue(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Join(const std::string &baseSetting, const std::string &path) {
    const std::string base = ServerBase(baseSetting);
    return base.empty() ? std::string() : base + path;
}

} // namespace

std::string ServerBase(const std::string &baseSetting) {
    std::string base = Trim(baseSetting);
    // Only a web address may become the start of addresses that are opened in the browser.
    std::string rest;
    if (StartsWithNoCase(base, "http://"))
        rest = base.substr(7);
    else if (StartsWithNoCase(base, "https://"))
        rest = base.substr(8);
    else
        return std::string();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.empty() || rest.front() == '/')
        return std::string();
    for (char c : base)
        if (IsSpace(c) || static_cast<unsigned char>(c) < 0x20 || c == '?' || c == '#')
            return std::string();
    return base;
}

bool IsServerSet(const std::string &baseSetting) {
    return !ServerBase(baseSetting).empty();
}

std::string HomePageUrl(const std::string &baseSetting) {
    return Join(baseSetting, kHomePath);
}
std::string DocumentationUrl(const std::string &baseSetting) {
    return Join(baseSetting, kDocumentationPath);
}
std::string DownloadUrl(const std::string &baseSetting) {
    return Join(baseSetting, kDownloadPath);
}

std::string VersionCheckUrl(const std::string &baseSetting, const std::string &version, bool firstCheck) {
    std::string path = kVersionCheckPath;
    const std::string value = EncodeQueryValue(version) + (firstCheck ? kFirstTimeSuffix : "");
    path.replace(path.find("%s"), 2, value);
    return Join(baseSetting, path);
}

std::string PackageListUrl(const std::string &baseSetting, const std::string &languageCode) {
    return Join(baseSetting, kPackageListPath + EncodeQueryValue(Trim(languageCode)));
}

std::string DefaultSubscriptionListUrl(const std::string &baseSetting) {
    return Join(baseSetting, kDefaultSubscriptionListPath);
}

std::optional<std::string> ParseVersionAnswer(const std::string &answer) {
    size_t start = answer.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (start <= answer.size()) {
        size_t end = answer.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = answer.size();
        const std::string line = answer.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos && Lower(line.substr(0, eq)) == "currentversion") {
            std::string value = Trim(line.substr(eq + 1));
            if (value.empty())
                return std::nullopt;
            return value;
        }
        if (end >= answer.size())
            break;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace productwebserver
