// Address handling on any text: the first line is the page's address, the rest a link or a page.
#include "kelpo_Utilities.h"
#include "platform/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kelpo;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    // Without a line break, cut is npos: substr then gives the whole input as the page address.
    // The rest needs its own test, because npos + 1 is 0 and would yield the whole input again.
    const size_t cut = input.find('\n');
    const std::string page(input.substr(0, cut));
    const std::string rest(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
    try {
        std::string link = rest;
        MakeAbsoluteUrl(page, link);
        RemoveDotSegments(link);
        std::string site, folder;
        SplitUrlBase(page, site, folder);
        // A fresh copy, since link may have been rewritten above and the next calls should see the
        // raw text.
        std::string address = rest;
        EnsureHttpScheme(address);
        IsHttpUrl(address);
        IsHttpsUrl(address);
        StripUrlScheme(address);
        TrimUrlTail(address);
        UrlToFileName(rest);
        ContentDispositionFileName(rest);
        platform::xml::ResolveUri(rest, page);
        TStrings urls, titles;
        DiscoverFeedLinks(page, rest, urls, titles);
    } catch (const std::exception &) {
    }
    return 0;
}
