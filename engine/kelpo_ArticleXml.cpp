/*
 * Turns stored articles into Atom documents with extra "ny" and "nyc" elements, either one article
 * or a list of them. The filter entry point fetches its articles and hands them to the list
 * builder; both builders then load the child rows (custom tags, keywords, enclosures) by article
 * id and write each article through the same WriteEntry. Text from feeds passes through the
 * treatments in the middle of the code, which unwrap CDATA, resolve references once and keep "]]>"
 * from closing a section early. Nothing is cached between calls: each call needs a live connection
 * and fills the caller's string only when the document is complete.
 */
#include "kelpo_ArticleXml.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "html_entities.h"
#include "kelpo_ArticlesByFilter.h"
#include "kelpo_BaseClasses.h"
#include "kelpo_Filters.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "platform/xml_document.h"

namespace kelpo {

namespace px = platform::xml;

namespace {

// The character of a reference's name (the text between "&" and ";"); false when it names none.
bool ReferenceCodePoint(std::string_view name, char32_t &cp) {
    // Numeric form, decimal or hexadecimal: "#65" and "#x41" both give 65, the letter A. A lone
    // "#" is too short to enter here and ends up unknown to the name lookups.
    if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        std::string_view digits = name.substr(hex ? 2 : 1);
        // Eight digits at most keep v within 32 bits: the largest hexadecimal value is 0xFFFFFFFF
        // and the largest decimal one 99999999. Leading zeros count towards the limit.
        if (digits.empty() || digits.size() > 8)
            return false;
        uint32_t v = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        }
        // Zero, values past the end of Unicode and the surrogate halves are no characters, so such
        // a reference is refused and the caller leaves it in the text.
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return false;
        cp = v;
        return true;
    }
    // XML's own five names are tried first; "apos" is not among the HTML 4 entities, so the table
    // lookup below cannot be relied on for it.
    static constexpr struct {
        std::string_view name;
        char32_t cp;
    } predefined[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto &p : predefined)
        if (name == p.name) {
            cp = p.cp;
            return true;
        }
    // The lookup's 0 stands for an unknown name, which is why cp may be overwritten even when the
    // result is false.
    cp = Html4EntityCodePoint(name);
    return cp != 0;
}

// The cast matters: isalnum is undefined for negative values, which a plain char may hold for
// bytes from 0x80 up.
bool IsAsciiNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// The local part of a custom name; asciiOnly also turns every non-ASCII byte into "_" (for names
// whose non-ASCII characters XML does not allow in a name).
std::string CustomLocalName(std::string_view name, bool asciiOnly) {
    std::string local(name);
    const size_t colon = local.find(':');
    if (colon != std::string::npos)
        local[colon] = '_';
    // Works byte by byte, so the length stays the same: "my tag:x" becomes "my_tag_x". Bytes from
    // 0x80 up are kept unless asciiOnly is set.
    for (char &c : local) {
        const bool ascii = static_cast<unsigned char>(c) < 0x80;
        if (ascii ? !IsAsciiNameChar(c) : asciiOnly)
            c = '_';
    }
    // An XML name may not start with a digit, "-" or ".", and may not be empty: "2nd" becomes
    // "_2nd" and an empty name becomes "_".
    if (local.empty() || std::isdigit(static_cast<unsigned char>(local[0])) || local[0] == '-' ||
        local[0] == '.')
        local.insert(0, "_");
    return local;
}

// Tries the name with its non-ASCII characters first and relies on the writer throwing
// std::invalid_argument for one it rejects. The second try replaces each byte, not each character:
// "5×" in UTF-8 ends up as "nyc:_5__", because "×" takes two bytes and the leading digit needs a
// prefix.
px::WriterElement AppendCustomElement(px::WriterElement &parent, std::string_view name) {
    try {
        return parent.appendElement("nyc:" + CustomLocalName(name, false));
    } catch (const std::invalid_argument &) {
        return parent.appendElement("nyc:" + CustomLocalName(name, true));
    }
}

// Same two attempts as AppendCustomElement; only the name differs between them, the value is
// passed unchanged. Different source names can meet in one attribute name, as "a b" and "a:b" both
// become "nyc:a_b".
void SetCustomAttribute(px::WriterElement &element, std::string_view name, std::string_view value) {
    try {
        element.setAttribute("nyc:" + CustomLocalName(name, false), value);
    } catch (const std::invalid_argument &) {
        element.setAttribute("nyc:" + CustomLocalName(name, true), value);
    }
}

// ---------------------------------------------------------------------------------------------
// Date patterns

const char *const cShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const cLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char *const cShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const cLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

std::string TwoDigits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// The system's short date (the C library's "%x" of the current locale).
std::string ShortDate(int year, int month, int day, int weekday) {
    // Only the date fields are filled, which suffices for a date-only format. tm counts years from
    // 1900 and months from 0, hence the two offsets. If the result did not fit the buffer,
    // strftime would return 0 and the string would be empty.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_wday = weekday;
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%x", &tm);
    return std::string(buf, n);
}

// ---------------------------------------------------------------------------------------------
// Documents

struct FeedInfo {
    int32_t Id = 0;
    std::string Title;
    std::string Link;
    std::string Homepage;
    int16_t RtlEnabled = 0;
};

// Copies the fields, so the result stays usable after the TFeeds collection that loaded the feed
// is gone; the list builder's feed cache depends on this.
FeedInfo InfoOf(const TFeedProperty &feed) {
    return {feed.Id, feed.Title, feed.Link, feed.Homepage, feed.RtlEnabled};
}

void CheckConnected(TDbConnWrapper *connection) {
    if (!connection || !connection->connected())
        RaiseMsg(msg65152);
}

// Declares the default namespace and both prefixes on the root, so the unprefixed, "ny:" and
// "nyc:" names written further down all resolve. A new prefix must be declared here before any
// entry uses it.
px::WriterElement StartDocument(px::DocumentWriter &doc) {
    px::WriterElement root = doc.root();
    root.setAttribute("xmlns", cAtomNamespace);
    root.setAttribute("xmlns:ny", cArticleXmlNamespace);
    root.setAttribute("xmlns:nyc", cArticleXmlCustomNamespace);
    return root;
}

void AppendNumber(px::WriterElement &parent, std::string_view name, int64_t value) {
    parent.appendTextElement(name, std::to_string(value));
}

void AppendFeedTitle(px::WriterElement &parent, const std::string &title) {
    parent.appendElement("title").appendCData(ArticleXmlFeedTitle(title));
}

// Status and flag go out as the numbers behind their values, so renumbering those values would
// change the meaning of the documents for the style sheets.
void AddArticleStateElements(px::WriterElement &entry, const TArticleProperty &a) {
    AppendNumber(entry, "ny:status", static_cast<int>(a.ReadStatus));
    AppendNumber(entry, "ny:flag", static_cast<int>(a.Flag));
    AppendNumber(entry, "ny:rating", a.Rating);
}

// The custom tags, keywords and enclosures of a batch of articles, read together: one statement per
// kind for the whole batch instead of several per article. Orders are those of the article's own
// collections (tags by value row, keywords user-defined first then by value, enclosures by id).
struct CustomTagRow {
    // Id of the article's own value row in articles_customfields, not of the field's definition;
    // it decides the order of the tags.
    int32_t Id = 0;
    std::string Name;
    std::string Value;
    std::vector<std::pair<std::string, std::string>> Attributes;
};
struct KeywordRow {
    // Written out as part of the category's scheme, see AddKeywords.
    int32_t Id = 0;
    std::string Value;
};
struct EnclosureRow {
    std::string Url;
    // Anything not above 0 counts as unknown and is left out of the document.
    int32_t Size = 0;
    std::string MediaType;
};
// What LoadChildRows gathers for one article. An article with no rows of any kind has no entry in
// the map, so callers must fall back to an empty ChildRows.
struct ChildRows {
    std::vector<CustomTagRow> CustomTags;
    std::vector<KeywordRow> Keywords;
    std::vector<EnclosureRow> Enclosures;
};
using ChildRowMap = std::unordered_map<int32_t, ChildRows>;

// Articles per batch: bounds both the memory of a long list and the length of the IN lists.
constexpr size_t cChildBatch = 100;

// Runs one statement to its end and calls onRow once per row. The transaction must already be
// started, and onRow must only read fields: advancing the query there would skip rows.
void ReadRows(TTranWrapper &tr, const std::string &sql, const std::function<void(TQueryWrapper &)> &onRow) {
    TQueryWrapper q(&tr);
    q.sql().setText(sql);
    q.execute();
    while (!q.eof()) {
        onRow(q);
        q.next();
    }
    q.close();
}

// withEnclosures: the ids of the articles whose enclosure count is above 0 (an empty list reads none).
// The statements start from the article ids through left joins, which keeps Firebird from walking a
// whole dictionary table for every id of the list; rows are put in order here, not by the database,
// for the same reason.
ChildRowMap LoadChildRows(TDbConnWrapper *connection, const TDynIntArray &ids,
                          const TDynIntArray &withEnclosures) {
    ChildRowMap rows;
    // An empty id list ends here, before a transaction is opened, because "in ()" is not valid
    // SQL.
    const std::string idList = IntArrayToCsv(ids);
    if (idList.empty())
        return rows;
    // One read-only transaction serves all the statements below; its parameters are set before
    // start.
    TTranWrapper tr(connection);
    platform::fb::TransactionParams params;
    params.readOnly = true;
    tr.setParams(params);
    tr.start();

    // A tag comes once per attribute (once without any); attribute ids order its attributes.
    struct TagAttribute {
        int32_t Id;
        std::string Name, Value;
    };
    // Keyed by article id and value row id. The key folds the repeated rows of a tag into one
    // entry, and the map's order puts the tags of an article in row order. Tag 7 of article 3 with
    // two attributes arrives as two rows, both under {3, 7}, and leaves one tag with two
    // attributes.
    std::map<std::pair<int32_t, int32_t>, std::pair<CustomTagRow, std::vector<TagAttribute>>> tags;
    ReadRows(tr,
             "select a.article_id,a.id,b.customfield_tag,a.value_,c.id,c.attr_name,t.attr_value "
             "from articles_customfields a "
             "left join customfield_definitions b on b.customfield_id=a.customfield_id "
             "left join articles_customfields_attr t on t.articles_customfield_id=a.id "
             "left join customfield_attributes c on c.id=t.attrb_id "
             "where a.article_id in (" +
                 idList + ")",
             [&](TQueryWrapper &q) {
                 if (q.fieldIsNull(2))
                     return; // a value without its definition
                 // Creates the entry on the tag's first row; later rows write the same name and
                 // value again and only add an attribute.
                 auto &[tag, attributes] = tags[{q.fieldAsInt(0), q.fieldAsInt(1)}];
                 tag.Id = q.fieldAsInt(1);
                 tag.Name = q.fieldAsString(2);
                 tag.Value = q.fieldAsString(3);
                 // The left joins leave this column null for a tag without attributes; the tag
                 // itself is still kept.
                 if (!q.fieldIsNull(4))
                     attributes.push_back({q.fieldAsInt(4), q.fieldAsString(5), q.fieldAsString(6)});
             });
    for (auto &[key, entry] : tags) {
        auto &[tag, attributes] = entry;
        // The map orders the tags but not their attributes, which arrive in whatever order the
        // database returns them.
        std::sort(attributes.begin(), attributes.end(),
                  [](const TagAttribute &x, const TagAttribute &y) { return x.Id < y.Id; });
        for (TagAttribute &attr : attributes)
            tag.Attributes.emplace_back(std::move(attr.Name), std::move(attr.Value));
        // The map is walked by article and then by row id, so appending keeps each article's tags
        // in order. The tag is moved out and must not be read from the map afterwards.
        rows[key.first].CustomTags.push_back(std::move(tag));
    }

    // User-defined keywords first, then by value (UTF8 collation is code point order, as byte order).
    struct KeywordOrder {
        int16_t UserDefined;
        KeywordRow Row;
    };
    std::unordered_map<int32_t, std::vector<KeywordOrder>> keywords;
    ReadRows(tr,
             "select k.article_id,x.id,x.value_,x.isuserdefined from article_keywords k "
             "left join keywords x on x.id=k.keyword_id where k.article_id in (" +
                 idList + ")",
             [&](TQueryWrapper &q) {
                 // A link whose keyword row does not exist is dropped.
                 if (q.fieldIsNull(1))
                     return;
                 keywords[q.fieldAsInt(0)].push_back(
                     {static_cast<int16_t>(q.fieldAsInt(3)), {q.fieldAsInt(1), q.fieldAsString(2)}});
             });
    for (auto &[articleId, list] : keywords) {
        // The flag outranks the text: a user-defined "zoo" comes before an "apple" that is not
        // user-defined.
        std::sort(list.begin(), list.end(), [](const KeywordOrder &x, const KeywordOrder &y) {
            if (x.UserDefined != y.UserDefined)
                return x.UserDefined > y.UserDefined;
            return x.Row.Value < y.Row.Value;
        });
        auto &target = rows[articleId].Keywords;
        for (KeywordOrder &k : list)
            target.push_back(std::move(k.Row));
    }

    const std::string enclosureIds = IntArrayToCsv(withEnclosures);
    // Skips the statement when no article of the batch has enclosures, which also avoids an empty
    // IN list.
    if (!enclosureIds.empty()) {
        std::map<std::pair<int32_t, int32_t>, EnclosureRow> enclosures; // (article, enclosure id)
        ReadRows(tr,
                 "select article_id,enclosure_id,url_,size_,type_ from enclosures where article_id in (" +
                     enclosureIds + ")",
                 [&](TQueryWrapper &q) {
                     // The two-part key gives the order by enclosure id without a sort.
                     enclosures[{q.fieldAsInt(0), q.fieldAsInt(1)}] = {q.fieldAsString(2), q.fieldAsInt(3),
                                                                       q.fieldAsString(4)};
                 });
        for (auto &[key, e] : enclosures)
            rows[key.first].Enclosures.push_back(std::move(e));
    }
    tr.commit();
    return rows;
}

// The tag's value goes into CDATA with its references left as they are; only "]]>" is escaped.
// Attribute values, by contrast, have their references resolved.
void AddCustomTags(px::WriterElement &entry, const ChildRows &children) {
    for (const CustomTagRow &tag : children.CustomTags) {
        px::WriterElement element = AppendCustomElement(entry, tag.Name);
        for (const auto &[name, value] : tag.Attributes)
            SetCustomAttribute(element, name, ArticleXmlValue(value));
        element.appendCData(UnwrapCData(tag.Value, cEscapeCDataEnd));
    }
}

// The term carries the keyword's text and the scheme its id, so keyword 42 gets the scheme
// "tag/42".
void AddKeywords(px::WriterElement &entry, const ChildRows &children) {
    for (const KeywordRow &k : children.Keywords)
        entry.appendElement("category")
            .setAttribute("term", ArticleXmlValue(k.Value))
            .setAttribute("scheme", "tag/" + std::to_string(k.Id));
}

// An enclosure without an address is skipped whole, while an unknown size or type only loses its
// attribute. The address goes into "url", not into "href" as with the entry's other links.
void AddEnclosures(px::WriterElement &entry, const ChildRows &children) {
    for (const EnclosureRow &e : children.Enclosures) {
        if (e.Url.empty())
            continue;
        px::WriterElement link = entry.appendElement("link");
        link.setAttribute("rel", "enclosure").setAttribute("url", ArticleXmlValue(e.Url));
        if (e.Size > 0)
            link.setAttribute("size", std::to_string(e.Size));
        if (!e.MediaType.empty())
            link.setAttribute("type", ArticleXmlValue(e.MediaType));
    }
}

// One "entry" in the fixed order of the style sheets' contract. typeFirst: the list document writes
// the content's "type" attribute before "mode".
void WriteEntry(px::WriterElement &root, const TArticleProperty &a, const ChildRows &children,
                const FeedInfo &feed, bool rtl, const std::string &dateFormat, bool typeFirst) {
    px::WriterElement entry = root.appendElement("entry");
    AddArticleStateElements(entry, a);
    // A Modified of -1.0 marks an article without a date; both date elements are then missing from
    // the entry.
    const bool dated = a.Modified != -1.0;
    // Display date, in local time and the caller's pattern. The "updated" element further down
    // takes the same stored value without converting it to local time.
    if (dated)
        entry.appendTextElement("ny:updated", ArticleXmlLocalDate(a.Modified, dateFormat));
    // The parameter only decides whether the element appears; its value is the feed's own setting.
    if (rtl)
        AppendNumber(entry, "ny:rtlEnabled", feed.RtlEnabled);

    // The feed's details are repeated in every entry, so a list mixing several feeds still tells
    // where each article comes from.
    px::WriterElement source = entry.appendElement("source");
    AppendNumber(source, "ny:feed_id", feed.Id);
    AppendFeedTitle(source, feed.Title);
    source.appendElement("link").setAttribute("rel", "self").setAttribute("href", ArticleXmlValue(feed.Link));
    source.appendElement("link")
        .setAttribute("rel", "alternate")
        .setAttribute("type", "text/html")
        .setAttribute("href", ArticleXmlValue(feed.Homepage));

    AppendNumber(entry, "ny:item_id", a.Id);
    AddCustomTags(entry, children);
    entry.appendElement("title").appendCData(ArticleXmlTitle(a.Title));
    entry.appendTextElement("id", ArticleXmlValue(a.Guid));
    entry.appendElement("link")
        .setAttribute("rel", "alternate")
        .setAttribute("type", "text/html")
        .setAttribute("href", ArticleXmlValue(a.Link));
    if (!a.Creator.empty())
        entry.appendElement("author").appendTextElement("name", ArticleXmlValue(a.Creator));
    if (dated)
        entry.appendTextElement("updated", FormatIsoDateTime(a.Modified));
    AddKeywords(entry, children);

    px::WriterElement content = entry.appendElement("content");
    if (typeFirst)
        content.setAttribute("type", "html").setAttribute("mode", "unescaped");
    else
        content.setAttribute("mode", "unescaped").setAttribute("type", "html");
    content.appendCData(ArticleXmlContent(a.Body, a.Summary));

    AddEnclosures(entry, children);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Text treatments

std::string UnwrapCData(std::string_view text, int mode) {
    // Returns what lies between the markers and drops the text around them: "x <![CDATA[Hi]]> y"
    // gives "Hi". Without an opening marker the text comes back unchanged.
    if (mode == cUnwrapCDataSection) {
        static constexpr std::string_view open = "<![CDATA[";
        const size_t start = text.find(open);
        if (start == std::string_view::npos)
            return std::string(text);
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The section
        // is unwrapped with up to 19 characters before it; from 20 on it is taken as part of the
        // text.
        size_t chars = 0; // characters before the marker, not bytes
        for (size_t i = 0; i < start; ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                ++chars;
        // Looks for the first end marker in the whole text, so one standing before the section,
        // like a missing one, leaves the text unchanged. The comparison also keeps the length
        // below from wrapping around.
        const size_t end = text.find("]]>");
        if (chars >= 20 || end == std::string_view::npos || end < start + open.size())
            return std::string(text);
        return std::string(text.substr(start + open.size(), end - start - open.size()));
    }
    // Makes text fit for a CDATA section, which the first "]]>" would otherwise close: "a]]>b"
    // becomes "a]]&gt;b". XML resolves no references inside CDATA, so a reader receives the "&gt;"
    // literally.
    if (mode == cEscapeCDataEnd) {
        std::string out;
        out.reserve(text.size());
        size_t i = 0;
        for (size_t hit; (hit = text.find("]]>", i)) != std::string_view::npos; i = hit + 3) {
            out.append(text, i, hit - i);
            out.append("]]&gt;");
        }
        out.append(text, i);
        return out;
    }
    return std::string(text);
}

// Goes over the text once, left to right, and never looks again at what it has written: "&amp;lt;"
// becomes "&lt;", not "<". Characters listed in keep stay in their escaped form.
std::string ResolveReferencesOnce(std::string_view text, std::string_view keep) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text, i);
            break;
        }
        out.append(text, i, amp - i);
        // A reference is a short run of name characters closed by ";".
        size_t end = amp + 1;
        // Accepts up to 33 name characters. A longer run stops on a character other than ";" and
        // therefore stays text, which also bounds the search after every "&".
        while (end < text.size() && end - amp <= 33 &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '#'))
            ++end;
        char32_t cp = 0;
        // The test below 0x80 guards the cast to char: U+0126 would otherwise be cut down to 0x26
        // and mistaken for "&".
        if (end < text.size() && text[end] == ';' &&
            ReferenceCodePoint(text.substr(amp + 1, end - amp - 1), cp) &&
            !(cp < 0x80 && keep.find(static_cast<char>(cp)) != std::string_view::npos)) {
            AppendUtf8(out, cp);
            i = end + 1;
        } else {
            // Only the "&" itself is consumed, so a reference directly after it is still found:
            // "&&lt;" gives "&<".
            out += '&';
            i = amp + 1;
        }
    }
    return out;
}

std::string ArticleXmlTitle(std::string_view title) {
    // Tags are stripped before references are resolved, so an escaped "&lt;b&gt;" survives as the
    // visible text "<b>". Escaping the CDATA end comes last because resolving "]]&gt;" can produce
    // a new "]]>".
    return UnwrapCData(ResolveReferencesOnce(StripHtmlTags(UnwrapCData(title, cUnwrapCDataSection)), {}),
                       cEscapeCDataEnd);
}

std::string ArticleXmlContent(std::string_view body, std::string_view summary) {
    // The summary stands in only when the body is empty; the two are never combined.
    const std::string text = UnwrapCData(body.empty() ? summary : body, cUnwrapCDataSection);
    // Text counts as markup when it holds both a raw "<" and a raw ">". So "<p>1 &lt; 2</p>" keeps
    // its "&lt;", while the fully escaped "&lt;p&gt;Hi&lt;/p&gt;" holds neither and turns into
    // "<p>Hi</p>".
    const bool markup = text.find('<') != std::string::npos && text.find('>') != std::string::npos;
    // Markup that the feed escaped inside real markup is text of the article: it stays escaped.
    return UnwrapCData(ResolveReferencesOnce(text, markup ? "&<>" : ""), cEscapeCDataEnd);
}

// Unlike an article's title, a feed's title keeps its tags and is not unwrapped from CDATA.
std::string ArticleXmlFeedTitle(std::string_view title) {
    return UnwrapCData(ResolveReferencesOnce(title, {}), cEscapeCDataEnd);
}

// Resolves "&lt;" and "&amp;" too, so the result is plain text: hand it to the writer as a value,
// never join it into markup.
std::string ArticleXmlValue(std::string_view text) {
    return ResolveReferencesOnce(text, {});
}

// Gives the first-choice name. When the writer rejects that name, the element actually written
// carries the ASCII-only form from AppendCustomElement instead.
std::string ArticleXmlCustomName(std::string_view name) {
    return "nyc:" + CustomLocalName(name, false);
}

// Reads the pattern as runs of one letter, where the length of the run picks the form. For 5 March
// 2024, 14:07, "yyyy-mm-dd hh:mm" gives "2024-03-05 14:07": the first "mm" is the month, the
// second follows an hour and is the minute.
std::string FormatDateTimePattern(std::string_view pattern, TDateTime local) {
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(local, year, month, day, hour, minute, second, msec);
    // Day 0 (30 December 1899) was a Saturday.
    const long days = static_cast<long>(std::floor(local));
    // Sunday is 0, matching the day name tables. Day 0 gives (0 + 6) % 7 = 6, Saturday. The second
    // modulo is for dates before that: day -8 gives -2, then 5, Friday; a negative index would
    // read outside the tables.
    const int weekday = static_cast<int>(((days + 6) % 7 + 7) % 7);

    std::string out;
    // True while the last token was an hour, which lets a following "m" or "mm" mean minutes.
    bool afterHour = false;
    size_t i = 0;
    while (i < pattern.size()) {
        const char raw = pattern[i];
        // Quoted text is copied without its quotes, and an unclosed quote runs to the end of the
        // pattern. The continue leaves afterHour alone, so in "hh'h'mm" the "mm" is still the
        // minute.
        if (raw == '\'' || raw == '"') {
            const size_t close = pattern.find(raw, i + 1);
            const size_t stop = close == std::string_view::npos ? pattern.size() : close;
            out.append(pattern, i + 1, stop - i - 1);
            i = stop == pattern.size() ? stop : stop + 1;
            continue;
        }
        // Letters are compared in lower case, so "YYYY" equals "yyyy" and a run may mix cases.
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
        size_t n = 1;
        while (i + n < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[i + n])) == c)
            ++n;
        bool hourToken = false;
        switch (c) {
        case 'y':
            // One or two letters give the last two digits, "24" for 2024; three or more give the
            // full year.
            out += n >= 3 ? std::to_string(year) : TwoDigits(year % 100);
            break;
        case 'm':
            // Only the short forms can be minutes; "mmm" and longer name the month even right
            // after an hour.
            if (afterHour && n <= 2)
                out += n == 1 ? std::to_string(minute) : TwoDigits(minute);
            else if (n <= 2)
                out += n == 1 ? std::to_string(month) : TwoDigits(month);
            else
                out += n == 3 ? cShortMonths[month - 1] : cLongMonths[month - 1];
            break;
        case 'd':
            // One or two letters give the number, three the short day name, four the long one,
            // five or more the system's short date.
            if (n <= 2)
                out += n == 1 ? std::to_string(day) : TwoDigits(day);
            else if (n <= 4)
                out += n == 3 ? cShortDays[weekday] : cLongDays[weekday];
            else
                out += ShortDate(year, month, day, weekday);
            break;
        case 'h':
            out += n == 1 ? std::to_string(hour) : TwoDigits(hour);
            hourToken = true;
            break;
        case 'n':
            out += n == 1 ? std::to_string(minute) : TwoDigits(minute);
            break;
        case 's':
            out += n == 1 ? std::to_string(second) : TwoDigits(second);
            break;
        case 'z': {
            // Milliseconds have at most three digits, so the buffer is large enough. Only "zzz"
            // pads: 5 gives "005" there and "5" for "z" or "zz".
            char buf[8];
            std::snprintf(buf, sizeof buf, n >= 3 ? "%03d" : "%d", msec);
            out += buf;
            break;
        }
        case 't':
            // "t" gives hours and minutes, as in "09:05"; "tt" adds the seconds.
            out += TwoDigits(hour) + ":" + TwoDigits(minute);
            if (n >= 2)
                out += ":" + TwoDigits(second);
            break;
        default:
            // Copied from the pattern and not from c, so literal text keeps its case.
            out.append(pattern, i, n);
            i += n;
            continue; // literal text keeps an hour's claim on a following "m"
        }
        // Any token other than an hour ends the claim, so in "hh:nn mm" the "mm" is the month.
        afterHour = hourToken;
        i += n;
    }
    return out;
}

// An empty pattern selects the ISO form, and the time is then not converted to local.
std::string ArticleXmlLocalDate(TDateTime utc, std::string_view pattern) {
    if (pattern.empty())
        return FormatIsoDateTime(utc);
    return FormatDateTimePattern(pattern, UtcToLocal(utc));
}

// ---------------------------------------------------------------------------------------------
// Documents

void BuildArticleXml(TDbConnWrapper *connection, int32_t articleId, int32_t rtl, const std::string &imageBase,
                     const std::string &dateFormat, std::string &xml) {
    // Cleared before anything can fail, so an invalid id or an unknown article leaves an empty
    // string and not an earlier document.
    xml.clear();
    CheckConnected(connection);
    if (articleId <= 0)
        return;
    TArticles articles(connection, -1);
    articles.LoadById(articleId, false, std::string(), 0);
    if (articles.Count() != 1)
        return;
    TArticleProperty &a = *articles.GetItem(0);
    TFeeds feeds(connection);
    // An id of 0 would load every feed.
    if (a.FeedId > 0)
        feeds.LoadByIds({a.FeedId}, "[AllowOPML]", 0, 0);
    // Also reached with a FeedId of 0 or below, since nothing was loaded then. A single article
    // needs its feed, whereas the list builder makes do with the feed's id.
    if (feeds.Count() != 1)
        RaiseMsg(msg65153);
    const FeedInfo feed = InfoOf(*feeds.GetItem(0));

    px::DocumentWriter doc("feed");
    px::WriterElement root = StartDocument(doc);
    AppendFeedTitle(root, feed.Title);
    root.appendElement("link").setAttribute("href", ArticleXmlValue(feed.Link));
    if (!imageBase.empty())
        root.appendTextElement("ny:imagebase", imageBase);
    const ChildRowMap children =
        LoadChildRows(connection, {a.Id}, a.EnclosureCount > 0 ? TDynIntArray{a.Id} : TDynIntArray{});
    const auto found = children.find(a.Id);
    WriteEntry(root, a, found == children.end() ? ChildRows() : found->second, feed, rtl == 1, dateFormat,
               false);
    xml = doc.toString(true);
}

void BuildArticleListXml(TDbConnWrapper *connection, const std::string &title, TArticlesByFilter *articles,
                         const std::string &imageBase, const std::string &dateFormat, int16_t rtl,
                         const std::string &generator, std::string &xml) {
    CheckConnected(connection);
    // Without a list the caller's string stays as it was; it is assigned only at the very end.
    if (!articles)
        return;
    px::DocumentWriter doc("feed");
    px::WriterElement root = StartDocument(doc);
    // The title is written as given, without the reference and CDATA treatment that feed titles
    // receive.
    root.appendTextElement("title", title);
    if (!generator.empty())
        root.appendTextElement("generator", generator);
    if (!imageBase.empty())
        root.appendTextElement("ny:imagebase", imageBase);
    root.appendElement("link").setAttribute("href", cArticleXmlNamespace);

    std::map<int32_t, FeedInfo> loadedFeeds; // feeds of articles fetched without their feed row
    // Prefers the feed attached to the article and otherwise loads it once per document. A feed
    // that cannot be loaded is remembered too, with only its id filled in, so its other articles
    // do not query again.
    const auto feedOf = [&](const TFilteredArticleProperty &a) -> FeedInfo {
        if (a.Feed)
            return InfoOf(*a.Feed);
        auto found = loadedFeeds.find(a.FeedId);
        if (found == loadedFeeds.end()) {
            FeedInfo info;
            info.Id = a.FeedId;
            // Guards against the id 0, for which LoadByIds would load every feed.
            if (a.FeedId > 0) {
                TFeeds feeds(connection);
                feeds.LoadByIds({a.FeedId}, "[AllowOPML]", 0, 0);
                if (feeds.Count() == 1)
                    info = InfoOf(*feeds.GetItem(0));
            }
            found = loadedFeeds.emplace(a.FeedId, std::move(info)).first;
        }
        return found->second;
    };
    // Being const like the map's values, it lets the conditional below yield a reference, so no
    // child rows are copied per article.
    const ChildRows none;
    const size_t count = static_cast<size_t>(articles->Count());
    // Walks the list in batches, each with its own child row load: 250 articles are read as 0 to
    // 99, 100 to 199 and 200 to 249.
    for (size_t first = 0; first < count; first += cChildBatch) {
        const size_t last = std::min(count, first + cChildBatch);
        TDynIntArray ids, withEnclosures;
        for (size_t i = first; i < last; ++i) {
            const TFilteredArticleProperty &a = *articles->GetItem(static_cast<int>(i));
            ids.push_back(a.Id);
            if (a.EnclosureCount > 0)
                withEnclosures.push_back(a.Id);
        }
        const ChildRowMap children = LoadChildRows(connection, ids, withEnclosures);
        for (size_t i = first; i < last; ++i) {
            const TFilteredArticleProperty &a = *articles->GetItem(static_cast<int>(i));
            const auto found = children.find(a.Id);
            WriteEntry(root, a, found == children.end() ? none : found->second, feedOf(a), rtl == 1,
                       dateFormat, true);
        }
    }
    xml = doc.toString(true);
}

void BuildFilterXml(TDbConnWrapper *connection, TFilter *filter, int16_t rtl, int limit, int first,
                    const std::string &order, const std::string &imageBase, const std::string &dateFormat,
                    const std::string &generator, std::string &xml) {
    (void)first;
    CheckConnected(connection);
    if (!filter)
        return;
    // The filter's Field serves as the document's title when it is set, the fixed title otherwise.
    const std::string title = filter->Field.empty() ? std::string(cUserDefinedFeedTitle) : filter->Field;
    // The shared pointer owns the list and must live until BuildArticleListXml returns, as that
    // function receives only the raw pointer.
    std::shared_ptr<TArticlesByFilter> list = TArticlesByFilter::Create(connection);
    list->FetchByFilter(filter, true, 0, cAcmAll, cFgNone, nullptr, ParseFilterOrder(order), limit, 0);
    BuildArticleListXml(connection, title, list.get(), imageBase, dateFormat, rtl, generator, xml);
}

} // namespace kelpo
