// XML documents over libxml2: a tolerant parser with a read-only node model, and a writer.
//
// Parsing recovers from the faults feeds are full of (undeclared prefixes, HTML entities such as &nbsp;,
// bare ampersands, truncation) and never loads external entities or DTDs nor touches the network.
// Entity references are resolved into text; comments are dropped. A Document owns its tree; Node
// handles stay valid while the Document lives. Different Documents may be used on different threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace platform::xml {

struct ParseError {
    int line = 0;   // 1-based; 0 when unknown
    int column = 0; // 1-based; 0 when unknown
    int code = 0;   // libxml2's error code
    bool fatal = false;
    std::string message; // libxml2's reason, without a trailing line break
};

// Gives the UTF-8 text of an entity the document uses without declaring it; false when the name is
// unknown. Must be thread-safe when several threads parse.
using EntityResolver = std::function<bool(std::string_view name, std::string &utf8)>;

// The resolver used when ParseOptions has none: the HTML 4 entity names (with "apos") by libxml2's
// own HTML table.
bool ResolveHtmlEntity(std::string_view name, std::string &utf8);

struct ParseOptions {
    std::string url;                           // the document's address: base of relative xml:base values
    std::string encoding;                      // overrides the declared encoding when not empty
    EntityResolver resolveEntity;              // empty: ResolveHtmlEntity
    std::size_t maxEntityExpansion = 8u << 20; // bytes of declared-entity text the tree may gain
};

enum class NodeKind { Element, Text, CData, Other };

struct Attribute {
    std::string name; // qualified as written: "version", "xml:base", "xmlns", "xmlns:dc"
    std::string value;
};

class Node {
public:
    Node() = default;
    explicit Node(_xmlNode *node) : node_(node) {}

    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const Node &other) const { return node_ == other.node_; }
    NodeKind kind() const;
    bool isElement() const { return kind() == NodeKind::Element; }

    // Element name with its prefix as written ("dc:date"); empty for other nodes.
    std::string name() const;
    // name() upper-cased (ASCII): "DC:DATE".
    std::string upperName() const;
    // Compares name() with an upper-case name, ignoring ASCII case, without allocating.
    bool hasUpperName(std::string_view upper) const;

    // Namespace declarations first (as "xmlns" / "xmlns:prefix"), then the attributes, each in
    // document order.
    std::vector<Attribute> attributes() const;
    bool hasAttributes() const;
    bool hasAttribute(std::string_view name) const;
    // The value of an attribute by qualified name, exact case; empty when absent.
    std::string attribute(std::string_view name) const;

    Node parent() const;
    // All child nodes (elements, text, CDATA; comments are already gone).
    Node firstChild() const;
    Node nextSibling() const;
    bool hasChildNodes() const;
    // Element children only.
    Node firstChildElement() const;
    Node nextSiblingElement() const;
    std::vector<Node> childElements() const;
    // The first child element whose upper-cased name equals upper, or a null node.
    Node findChildElement(std::string_view upper) const;

    // Text or CDATA content of a text node; empty for elements.
    std::string value() const;
    // The text of the node and all its descendants, CDATA included.
    std::string text() const;
    // The markup of the node's children, and of the node itself, serialised as UTF-8.
    std::string innerXml() const;
    std::string outerXml() const;

    // The nearest xml:base value on the node or its ancestors, as written; empty when none.
    std::string xmlBase() const;
    // The absolute base of the node: every xml:base up the tree resolved against the document's address.
    std::string resolvedBase() const;
    int line() const;

    _xmlNode *handle() const { return node_; }

private:
    _xmlNode *node_ = nullptr;
};

class Document {
public:
    // Never throws for bad input: a document that cannot be read has no root and says why in errors().
    static Document parse(std::string_view bytes, const ParseOptions &options = {});
    static Document parseFile(const std::filesystem::path &path, const ParseOptions &options = {});

    Document() = default;
    Document(Document &&other) noexcept;
    Document &operator=(Document &&other) noexcept;
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;
    ~Document();

    // A tree with a root element was built (possibly by recovery).
    bool ok() const { return static_cast<bool>(root()); }
    // No error of any kind was met.
    bool wellFormed() const { return wellFormed_; }
    Node root() const;
    const std::vector<ParseError> &errors() const { return errors_; }
    // "line L: reason" of the first errors, one a line.
    std::string errorText(std::size_t maxErrors = 5) const;
    // The encoding the document declares; empty when it declares none.
    std::string encoding() const;

    _xmlDoc *handle() const { return doc_; }

private:
    _xmlDoc *doc_ = nullptr;
    bool wellFormed_ = false;
    std::vector<ParseError> errors_;
};

// Resolves a reference against a base address by RFC 3986; the reference itself when that fails.
std::string ResolveUri(std::string_view reference, std::string_view base);

// The text with every character XML 1.0 forbids dropped (controls other than tab, line feed and
// carriage return, U+FFFE, U+FFFF); bytes that are not UTF-8 become U+FFFD.
std::string SanitizeXmlText(std::string_view text);

class DocumentWriter;

// An element of a document being written. Text given to it is escaped exactly once on output.
// Names with a prefix bind to a declaration made on the element or an ancestor.
class WriterElement {
public:
    WriterElement appendElement(std::string_view name);
    // Inserted before the existing children.
    WriterElement prependElement(std::string_view name);
    // A child element holding one text node.
    WriterElement appendTextElement(std::string_view name, std::string_view text);
    // "xmlns" and "xmlns:prefix" declare namespaces.
    WriterElement &setAttribute(std::string_view name, std::string_view value);
    WriterElement &appendText(std::string_view text);
    // A "]]>" inside is split across two sections on output, so the text reads back unchanged.
    WriterElement &appendCData(std::string_view text);

    _xmlNode *handle() const { return node_; }

private:
    friend class DocumentWriter;
    explicit WriterElement(_xmlNode *node) : node_(node) {}
    _xmlNode *node_;
};

class DocumentWriter {
public:
    // Names that are not XML names throw std::invalid_argument, here and in WriterElement.
    explicit DocumentWriter(std::string_view rootName);
    DocumentWriter(const DocumentWriter &) = delete;
    DocumentWriter &operator=(const DocumentWriter &) = delete;
    ~DocumentWriter();

    WriterElement root();
    // UTF-8 with the declaration <?xml version="1.0" encoding="UTF-8"?>; indent puts each element of
    // element-only content on a line of its own.
    std::string toString(bool indent = true) const;
    // Writes a temporary file beside path and renames it over path; throws std::runtime_error.
    void saveFile(const std::filesystem::path &path, bool indent = true) const;

    _xmlDoc *handle() const { return doc_; }

private:
    _xmlDoc *doc_;
};

} // namespace platform::xml
