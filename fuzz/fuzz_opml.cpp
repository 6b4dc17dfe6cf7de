// An OPML list as the import reads it: the recovering parser, then every outline's attributes and
// folder test, depth first.
#include "kelpo_Utilities.h"
#include "platform/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace {

// Goes through a node and its following siblings, and into the children of each OUTLINE element.
void walk(const platform::xml::Node &first, int level) {
    for (platform::xml::Node node = first; node; node = node.nextSibling()) {
        // Text nodes and foreign elements are skipped together with all they contain.
        if (!node.isElement() || !node.hasUpperName("OUTLINE"))
            continue;
        std::string url, htmlUrl, text;
        // text and title share one variable, so the later of the two attributes wins.
        for (const auto &attribute : node.attributes()) {
            const std::string name = kelpo::LowerCase(attribute.name);
            if (name == "xmlurl")
                url = kelpo::Trim(attribute.value);
            else if (name == "htmlurl")
                htmlUrl = kelpo::Trim(attribute.value);
            else if (name == "text" || name == "title")
                text = kelpo::Trim(attribute.value);
        }
        // Caught per outline, so one refused address does not end the walk.
        try {
            if (!url.empty())
                kelpo::EnsureHttpScheme(url);
        } catch (const std::exception &) {
        }
        if (node.hasChildNodes())
            walk(node.firstChild(), level + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    // The address gives the parser a base for the document; the bytes come from the input.
    platform::xml::ParseOptions options;
    options.url = "http://127.0.0.1/list.opml";
    const platform::xml::Document doc = platform::xml::Document::parse(bytes, options);
    if (!doc.ok())
        return 0;
    const platform::xml::Node root = doc.root();
    if (!root.hasUpperName("OPML"))
        return 0;
    // Without a BODY there is nothing to walk, which is a normal end like the other early returns.
    const platform::xml::Node body = root.findChildElement("BODY");
    if (body)
        walk(body.firstChild(), 0);
    return 0;
}
