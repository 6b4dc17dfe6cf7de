// The article XML: the Atom 1.0 document the article view transforms with its style sheets, for one
// article, for a list of filter results, or for the articles of a smart feed. The element names, their
// order and the text treatments are the contract with the style sheets.
//
// Every document written is well-formed XML: plain values (addresses, ids, names) are decoded once
// and escaped exactly once by the writer, every CDATA section has its "]]>" turned into "]]&gt;", and
// characters XML 1.0 forbids are dropped.
//
// Usage (the article view):
//
//     std::string xml;
//     kelpo::BuildArticleXml(connection, articleId, rtl, imageBase, "hh:nn ddddd", xml);
//     if (xml.empty()) { /* nothing to show */ }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelpo_Compability.h"
#include "kelpo_Struct.h"

namespace kelpo {

class TArticlesByFilter;
class TFilter;

// The engine's namespace of the extension elements ("ny:"); the custom tags ("nyc:") live in the same
// name followed by "/nyc". The article view's style sheets declare exactly these two names.
#define KELPO_ARTICLE_XML_NAMESPACE "http://nyrvo.org/ns/3.0"
inline constexpr std::string_view cArticleXmlNamespace = KELPO_ARTICLE_XML_NAMESPACE;
inline constexpr std::string_view cArticleXmlCustomNamespace = KELPO_ARTICLE_XML_NAMESPACE "/nyc";
inline constexpr std::string_view cAtomNamespace = "http://www.w3.org/2005/Atom";

// The title of a smart feed's document when the filter has no name.
inline constexpr std::string_view cUserDefinedFeedTitle = "User defined feed";

// ---------------------------------------------------------------------------------------------
// Text treatments

enum : int {
    // A text wholly wrapped in a CDATA section (its "<![CDATA[" within the first 20 characters and
    // the text's first "]]>" after it) becomes what stands between the two; others stay unchanged.
    cUnwrapCDataSection = 1,
    // The ">" of every "]]>" becomes "&gt;", so the text fits in a CDATA section.
    cEscapeCDataEnd = 2,
};
std::string UnwrapCData(std::string_view text, int mode);

// Character references, the five predefined entities and the HTML 4 entity names resolved once
// ("&amp;lt;" gives "&lt;"), except those whose character is one of keep (ASCII), which stay as
// written. A bare "&" or an unknown name stays as written.
std::string ResolveReferencesOnce(std::string_view text, std::string_view keep);

// The article title of the document: unwrapped, tags removed, references resolved, "]]>" escaped.
std::string ArticleXmlTitle(std::string_view title);
// The content of the document: the body, or the summary when the body is empty; unwrapped; when it
// holds real markup ("<" and ">") the references of "&", "<" and ">" stay escaped, else they are
// resolved to markup; "]]>" escaped.
std::string ArticleXmlContent(std::string_view body, std::string_view summary);
// A feed title of the document: references resolved, "]]>" escaped.
std::string ArticleXmlFeedTitle(std::string_view title);
// A plain attribute or text value from the store, decoded once; the writer escapes it.
std::string ArticleXmlValue(std::string_view text);
// The element name of a custom tag or of one of its attributes: "nyc:" + the name with its first ":"
// turned into "_". Characters that cannot stand in an XML name become "_" as well.
std::string ArticleXmlCustomName(std::string_view name);

// A local time by a date-time pattern: "yyyy", "yy", "m", "mm" (the minute right after an hour),
// "mmm", "mmmm", "d", "dd", "ddd", "dddd", "ddddd" (the system's short date), "h", "hh", "n", "nn",
// "s", "ss", "zzz", "t" (hh:nn), "tt" (hh:nn:ss); quoted text ('...' or "...") is copied; letters
// compare without case; anything else is copied.
std::string FormatDateTimePattern(std::string_view pattern, TDateTime local);
// The "ny:updated" text of a stored UTC time: the pattern applied to its local time, or the ISO form
// of the UTC time when the pattern is empty.
std::string ArticleXmlLocalDate(TDateTime utc, std::string_view pattern);

// ---------------------------------------------------------------------------------------------
// Documents

// The document of one article, read on the connection. xml stays empty when no
// live article has the id; an article whose feed is not found raises "Article not bound with feed".
// rtl 1 writes the feed's right-to-left flag.
void BuildArticleXml(TDbConnWrapper *connection, int32_t articleId, int32_t rtl, const std::string &imageBase,
                     const std::string &dateFormat, std::string &xml);

// The document of the articles of a loaded list, in list order. The custom tags, keywords and
// enclosures are read on the connection for 100 articles at a time and dropped once their entries
// are written, so a long list neither keeps them all nor costs statements per article; the list's
// own child collections are left alone. Raises "No active connection" when the connection is not
// open. A null list writes nothing (xml unchanged); an empty one a feed without entries. Each
// article's own feed row gives its source; an article fetched without feed columns has its feed
// loaded once per feed.
void BuildArticleListXml(TDbConnWrapper *connection, const std::string &title, TArticlesByFilter *articles,
                         const std::string &imageBase, const std::string &dateFormat, int16_t rtl,
                         const std::string &generator, std::string &xml);

// The document of a smart feed: the filter's name as title ("User defined feed" when it has none),
// the articles of the filter fetched with every column and their feeds, without grouping, limit rows
// (0: all) by the order text, then BuildArticleListXml. first is not used: the fetch starts at the
// first row. Raises "No active connection" when the connection is not open.
void BuildFilterXml(TDbConnWrapper *connection, TFilter *filter, int16_t rtl, int limit, int first,
                    const std::string &order, const std::string &imageBase, const std::string &dateFormat,
                    const std::string &generator, std::string &xml);

} // namespace kelpo
