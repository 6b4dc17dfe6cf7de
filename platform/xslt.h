// XSLT 1.0 over libxslt and libexslt: a style sheet compiled once and applied to parsed documents.
//
// The sheets lie beside the program and a user may replace them, so a sheet is not trusted: it may not
// write files or folders, may not touch the network, and reads files (xsl:include, xsl:import,
// document(), external entities) only under the folder it was compiled for. EXSLT and msxsl:node-set
// are available, so that sheets written for other processors run. libxslt's template depth limit ends a
// sheet that recurses without end.
//
// Usage:
//
//     platform::xslt::Error error;
//     auto sheet = platform::xslt::Stylesheet::Compile(bytes, folder + "/atom.xsl", folder, error);
//     auto doc = platform::xslt::InputDocument::Parse(xml);
//     std::string html, reason;
//     if (sheet && sheet->Transform(doc, html, reason)) { ... }
//
// One thread at a time per sheet and document; the layer is meant for the user-interface thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct _xmlDoc;
struct _xsltStylesheet;

namespace platform::xslt {

// The namespace of msxsl:node-set.
inline constexpr std::string_view cMsxslNamespace = "urn:schemas-microsoft-com:xslt";

struct Error {
    int code = 0; // libxml2's error code; 0: no error
    int line = 0; // 1-based; 0 when unknown
    std::string reason;
    explicit operator bool() const { return code != 0; }
};

// A document to transform, parsed tolerantly (recovery on, no network, no external entities or DTDs).
// The first parser error is kept; a document with errors may still hold a tree to transform.
class InputDocument {
public:
    static InputDocument Parse(std::string_view bytes);

    InputDocument() = default;
    InputDocument(InputDocument &&other) noexcept;
    InputDocument &operator=(InputDocument &&other) noexcept;
    InputDocument(const InputDocument &) = delete;
    InputDocument &operator=(const InputDocument &) = delete;
    ~InputDocument();

    bool ok() const { return doc_ != nullptr; }
    const Error &parseError() const { return error_; }
    _xmlDoc *handle() const { return doc_; }

    // Replaces the text of every element with this namespace name and local name by one CDATA
    // section holding rewrite(old text). Returns the number of elements rewritten.
    int RewriteText(std::string_view namespaceUri, std::string_view localName,
                    const std::function<std::string(std::string_view)> &rewrite);

private:
    _xmlDoc *doc_ = nullptr;
    Error error_;
};

class Stylesheet {
public:
    // Compiles the sheet's bytes. path names the sheet (base of relative includes); readRoot is the one
    // folder the sheet may read from. Null with the parser's or compiler's error when it fails.
    static std::unique_ptr<Stylesheet> Compile(std::string_view bytes, const std::string &path,
                                               const std::string &readRoot, Error &error);
    ~Stylesheet();
    Stylesheet(const Stylesheet &) = delete;
    Stylesheet &operator=(const Stylesheet &) = delete;

    // The serialised result by the sheet's xsl:output (UTF-8 unless the sheet asks for another
    // encoding). False with the reason when the transform failed or was stopped (a forbidden read or
    // write, the depth limit, xsl:message terminate).
    bool Transform(const InputDocument &document, std::string &result, std::string &reason) const;

    const std::string &ReadRoot() const { return readRoot_; }

private:
    Stylesheet() = default;
    _xsltStylesheet *sheet_ = nullptr;
    std::string readRoot_;
};

// True when path names a file inside folder (after "." and ".." and symbolic links are resolved).
bool IsInsideFolder(const std::string &path, const std::string &folder);

} // namespace platform::xslt
