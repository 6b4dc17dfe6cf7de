// Addresses on the product's own web server and the forms of its answers, as the client uses them.
// The server's base address is a setting that is empty by default; while it is empty (or not an
// http or https address) every address below is empty too, and empty means unset: nothing is fetched
// or opened.
#pragma once

#include <optional>
#include <string>

namespace productwebserver {

// Settings key of the base address (scheme and host, e.g. "https://example.org").
inline constexpr const char *kBaseAddressKey = "productserver";
inline constexpr const char *kBaseAddressDefault = "";

inline constexpr const char *kHomePath = "/?fromny";
inline constexpr const char *kDocumentationPath = "/documentation/?fromny";
inline constexpr const char *kDownloadPath = "/download/?fromny";
inline constexpr const char *kVersionCheckPath = "/version/?version=%s";
inline constexpr const char *kFirstTimeSuffix = "-firsttime";
inline constexpr const char *kPackageListPath = "/opml/getpackagelist.php?lang=";
inline constexpr const char *kDefaultSubscriptionListPath = "/opml/nyrvo.opml";

// The base as used: trimmed, without trailing slashes; empty when unset or not http(s).
std::string ServerBase(const std::string &baseSetting);
bool IsServerSet(const std::string &baseSetting);
// An address built here is unset when it is empty.
inline bool IsAddressSet(const std::string &address) {
    return !address.empty();
}

std::string HomePageUrl(const std::string &baseSetting);
std::string DocumentationUrl(const std::string &baseSetting);
std::string DownloadUrl(const std::string &baseSetting);
// "%s" becomes the version, followed by "-firsttime" on the first check of an installation.
std::string VersionCheckUrl(const std::string &baseSetting, const std::string &version, bool firstCheck);
std::string PackageListUrl(const std::string &baseSetting, const std::string &languageCode);
std::string DefaultSubscriptionListUrl(const std::string &baseSetting);

// The version check's answer: lines name=value; the trimmed value of "currentversion" (name
// compared without regard to case). No such line, or an empty value, gives nothing.
std::optional<std::string> ParseVersionAnswer(const std::string &answer);

} // namespace productwebserver
