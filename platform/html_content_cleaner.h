// Feed content made harmless before it goes into one of the program's pages: the HTML is parsed by
// libxml2's HTML parser and written again from its tree, so that it is balanced and can neither close
// nor forge the page's own elements.
//
// Dropped with everything inside: script, iframe, frame, frameset, object, embed, applet, form, meta,
// base, link, style, noscript, noembed, noframes, xmp, plaintext, comments. Removed attributes: every
// on* handler, srcdoc, class, and any address attribute whose value is a javascript:, vbscript:, data:
// (except data:image/ pictures) or "ny:" address. Ids get the prefix "content-" (and "#id" links with
// them), so content never carries the page's "article" or "star" ids.
#pragma once

#include <string>
#include <string_view>

namespace platform::html {

// The cleaned UTF-8 fragment; "" for empty input.
std::string CleanContent(std::string_view html);

} // namespace platform::html
