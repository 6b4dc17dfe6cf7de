/*
 * Parses a piece of HTML into a libxml2 tree, removes elements and attributes from the tree in
 * place, and writes back what is left under the body. CleanContent drives it: the text goes
 * through withoutDocumentEndTags, gets a wrapper with an open body and is parsed; cleanTree then
 * walks the nodes and hands the elements it keeps to cleanAttributes. The order matters, since the
 * output is dumped from the cleaned tree and the document is freed last. No state outlives a call.
 */
#include "platform/html_content_cleaner.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

namespace platform::html {

namespace {

// Type and count are deduced, so a name can be added without touching a size. It must be in lower
// case, because contains compares it exactly with lowerName's result.
constexpr std::array kDroppedElements{"script",   "iframe",  "frame",    "frameset", "object",    "embed",
                                      "applet",   "form",    "meta",     "base",     "link",      "style",
                                      "noscript", "noembed", "noframes", "xmp",      "plaintext", "template"};

// Void elements keep what the parser put inside them: their end is implied in HTML, the text after
// them is the content's own.
constexpr std::array kHoistedElements{"embed", "meta", "base", "link", "frame"};

// Being listed does not remove an attribute: cleanAttributes passes its value to unsafeAddress,
// which decides.
constexpr std::array kAddressAttributes{"href",     "src",      "action",   "formaction", "background",
                                        "poster",   "cite",     "longdesc", "usemap",     "data",
                                        "codebase", "dynsrc",   "lowsrc",   "srcset",     "xlink:href",
                                        "ping",     "manifest", "profile",  "archive",    "classid"};

std::string lowerName(const xmlChar *name) {
    // A null name becomes an empty string, which matches no list entry.
    std::string s = name ? reinterpret_cast<const char *>(name) : "";
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

template <size_t N> bool contains(const std::array<const char *, N> &list, const std::string &name) {
    return std::any_of(list.begin(), list.end(), [&](const char *item) { return name == item; });
}

// The address as a browser reads its scheme: blanks and control characters anywhere ignored, no case.
std::string schemeForm(const std::string &value) {
    std::string s;
    for (unsigned char c : value) {
        if (c <= 0x20 || c == 0x7f)
            continue;
        s += static_cast<char>(std::tolower(c));
        // Seventeen characters are enough for the prefix tests, whose longest prefix has eleven:
        // "Java Script:alert(1)" gives "javascript:alert(" and stops there.
        if (s.size() > 16)
            break;
    }
    return s;
}

bool unsafeAddress(const std::string &attribute, const std::string &value) {
    const std::string s = schemeForm(value);
    auto starts = [&](const char *prefix) { return s.rfind(prefix, 0) == 0; };
    if (starts("javascript:") || starts("vbscript:") || starts("livescript:") || starts("ny:"))
        return true;
    // Inline data passes for a picture in src. The same picture in an href or srcset is refused,
    // as this test comes before the one for srcset.
    if (starts("data:"))
        return !(attribute == "src" && starts("data:image/"));
    if (attribute == "srcset")
        return schemeForm(value).find("javascript:") != std::string::npos;
    return false;
}

std::string attributeValue(xmlNodePtr node, xmlAttrPtr attr) {
    // libxml2 keeps the value as child nodes; the last argument has entities replaced by their
    // text. The string belongs to the caller, and is null when there is no value.
    xmlChar *v = xmlNodeListGetString(node->doc, attr->children, 1);
    std::string s = v ? reinterpret_cast<const char *>(v) : "";
    if (v)
        xmlFree(v);
    return s;
}

void cleanAttributes(xmlNodePtr node) {
    for (xmlAttrPtr attr = node->properties; attr;) {
        // Fetched first, because xmlRemoveProp frees the attribute together with its link.
        xmlAttrPtr next = attr->next;
        std::string name = lowerName(attr->name);
        if (attr->ns && attr->ns->prefix)
            name = lowerName(attr->ns->prefix) + ":" + name;
        // Testing two letters covers event handlers without a list of them, at the price of any
        // other name that begins with "on".
        bool remove = name.rfind("on", 0) == 0 || name == "srcdoc" || name == "class" || name == "formaction";
        if (!remove && contains(kAddressAttributes, name))
            remove = unsafeAddress(name, attributeValue(node, attr));
        if (remove) {
            xmlRemoveProp(attr);
        } else if (name == "id" || name == "for") {
            // BAD_CAST is a bare cast, so c_str() binds to the joined string, which lives until
            // xmlSetProp has returned. "for" gets the same prefix as "id", so labels still find
            // their fields.
            xmlSetProp(node, attr->name, BAD_CAST("content-" + attributeValue(node, attr)).c_str());
        } else if (name == "href") {
            // "#star" becomes "#content-star". A lone "#" and an address such as "page.html#star"
            // stay as they are.
            const std::string value = attributeValue(node, attr);
            if (!value.empty() && value[0] == '#' && value.size() > 1)
                xmlSetProp(node, attr->name, BAD_CAST("#content-" + value.substr(1)).c_str());
        }
        attr = next;
    }
}

// Depth-first over the body without recursion (content may nest deeply).
void cleanTree(xmlNodePtr body) {
    xmlNodePtr node = body->children;
    while (node) {
        xmlNodePtr next = nullptr;
        bool drop = false;
        if (node->type == XML_ELEMENT_NODE) {
            drop = contains(kDroppedElements, lowerName(node->name));
            if (!drop)
                cleanAttributes(node);
        } else if (node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE &&
                   node->type != XML_ENTITY_REF_NODE) {
            drop = true; // comments, processing instructions
        }
        // The successor is chosen before anything is freed, since it is found through this node's
        // links. A dropped element takes the other branch, which passes over its subtree.
        if (!drop && node->type == XML_ELEMENT_NODE && node->children) {
            next = node->children;
        } else {
            // Climb until an ancestor has a next sibling; reaching the body means the walk is
            // over.
            xmlNodePtr up = node;
            while (up != body && !up->next)
                up = up->parent;
            next = up == body ? nullptr : up->next;
        }
        if (drop && node->type == XML_ELEMENT_NODE && node->children &&
            contains(kHoistedElements, lowerName(node->name))) {
            next = node->children;
            // Each child goes directly before the node, which keeps their order. The walk resumes
            // at the first of them, so lifted content is cleaned too, and the last one leads on to
            // the node's old sibling.
            while (xmlNodePtr child = node->children) {
                xmlUnlinkNode(child);
                xmlAddPrevSibling(node, child);
            }
        }
        if (drop) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        }
        node = next;
    }
}

// The first body in document order ends the search, so its content is not descended into.
xmlNodePtr findBody(xmlNodePtr node) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (lowerName(node->name) == "body")
            return node;
        if (xmlNodePtr inner = findBody(node->children))
            return inner;
    }
    return nullptr;
}

// The content without end tags of body, html and head: the parser would end the body there and lose
// what follows.
std::string withoutDocumentEndTags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    size_t i = 0;
    while (i < html.size()) {
        const size_t lt = html.find("</", i);
        if (lt == std::string_view::npos) {
            out.append(html.substr(i));
            break;
        }
        out.append(html.substr(i, lt - i));
        std::string name;
        size_t j = lt + 2;
        // Five letters are one more than the longest name wanted, so "</bodyx" reads as "bodyx"
        // and does not match; for "</body2" the boundary test below says no.
        while (j < html.size() && std::isalpha(static_cast<unsigned char>(html[j])) && name.size() < 5)
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j++])));
        const bool boundary = j >= html.size() || !std::isalnum(static_cast<unsigned char>(html[j]));
        if (boundary && (name == "body" || name == "html" || name == "head")) {
            // Anything up to the ">" goes with the tag; with no ">" the rest of the input is
            // dropped.
            const size_t gt = html.find('>', j);
            i = gt == std::string_view::npos ? html.size() : gt + 1;
        } else {
            // Copy just the two characters; the next round copies the name as ordinary text.
            out.append("</");
            i = lt + 2;
        }
    }
    return out;
}

} // namespace

std::string CleanContent(std::string_view html) {
    if (html.empty())
        return {};
    // The body is opened before the content, so that leading text or a "<title>" cannot move the
    // content into a head that is not written out.
    const std::string wrapped = "<html><body>" + withoutDocumentEndTags(html) + "</body></html>";
    htmlDocPtr doc = htmlReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                        HTML_PARSE_NOWARNING | HTML_PARSE_NOIMPLIED);
    if (!doc)
        return {};
    std::string result;
    if (xmlNodePtr body = findBody(doc->children)) {
        cleanTree(body);
        xmlBufferPtr buffer = xmlBufferCreate();
        xmlOutputBufferPtr out = xmlOutputBufferCreateBuffer(buffer, nullptr);
        // Dumping the children leaves the wrapper's own tags out; format 0 adds no white space.
        for (xmlNodePtr child = body->children; child; child = child->next)
            htmlNodeDumpFormatOutput(out, doc, child, "UTF-8", 0);
        // Closing flushes the pending output into the buffer, so it must come before the buffer is
        // read. The buffer itself stays ours to free.
        xmlOutputBufferClose(out);
        result.assign(reinterpret_cast<const char *>(xmlBufferContent(buffer)),
                      static_cast<size_t>(xmlBufferLength(buffer)));
        xmlBufferFree(buffer);
    }
    xmlFreeDoc(doc);
    return result;
}

} // namespace platform::html
