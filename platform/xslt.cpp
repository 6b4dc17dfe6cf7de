/*
 * Compiles XSLT sheets and applies them to parsed documents through libxml2 and libxslt, keeping
 * file reads under one folder. Parsing, compiling and transforming each put an ErrorCollector and
 * a ReadRootScope on the stack around the library calls. While those run, the library hooks look
 * at the thread-local root to admit a file, and note what they refuse in thread-local counters.
 * The collector's flush then turns refusals and unfinished messages into errors, so it has to run
 * before the errors are read.
 */
#include "platform/xslt.h"

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxslt/extensions.h>
#include <libxslt/extra.h>
#include <libxslt/functions.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace platform::xslt {

namespace {

// The folder the sheet being compiled or applied on this thread may read from; null outside the layer.
thread_local const std::string *tReadRoot = nullptr;

// Keeps only a pointer, so the string passed in has to outlive the scope. The destructor puts back
// the previous root, which lets scopes nest.
struct ReadRootScope {
    const std::string *previous;
    explicit ReadRootScope(const std::string &root) : previous(tReadRoot) { tReadRoot = &root; }
    ~ReadRootScope() { tReadRoot = previous; }
};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A file name from a URI or path; empty for anything that is not a local file.
std::string localPath(const char *value) {
    if (!value)
        return {};
    std::string v = value;
    if (v.rfind("file://", 0) == 0) {
        v.erase(0, 7);
        if (v.rfind("localhost/", 0) == 0)
            v.erase(0, 9);
    } else if (v.find("://") != std::string::npos) {
        return {};
    }
    // Decoding comes before the folder check, so "my%20sheet.xsl" is looked up as "my sheet.xsl"
    // and "%2e%2e" counts as "..". If decoding gives null, the text stays as it was.
    if (char *unescaped = reinterpret_cast<char *>(xmlURIUnescapeString(v.c_str(), 0, nullptr))) {
        v = unescaped;
        xmlFree(unescaped);
    }
    return v;
}

bool readAllowed(const char *value) {
    if (!tReadRoot)
        return false;
    const std::string path = localPath(value);
    return !path.empty() && IsInsideFolder(path, *tReadRoot);
}

// Reads refused on this thread since the last reset: a sheet that tried one fails as a whole.
thread_local int tRefusedReads = 0;
thread_local std::string tFirstRefused;

void refuse(const char *value) {
    if (tRefusedReads++ == 0)
        tFirstRefused = value ? value : "";
}

int checkRead(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char *value) {
    if (readAllowed(value))
        return 1;
    refuse(value);
    return 0;
}

// External entities of sheets and of documents they read come through here too: only files under the
// read root, nothing from the network. Other parses in the process keep the loader they had.
xmlExternalEntityLoader gPreviousLoader = nullptr;
// Returning null tells libxml2 that the entity could not be loaded. The refusal is counted as
// well, so the operation can be failed even where the parser carries on without the entity.
xmlParserInputPtr guardedLoader(const char *url, const char *id, xmlParserCtxtPtr ctxt) {
    if (tReadRoot) {
        if (!readAllowed(url)) {
            refuse(url);
            return nullptr;
        }
    }
    return gPreviousLoader ? gPreviousLoader(url, id, ctxt) : nullptr;
}

xsltSecurityPrefsPtr gPrefs = nullptr;

void ensureInitialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        exsltRegisterAll();
        xsltRegisterExtModuleFunction(BAD_CAST "node-set", BAD_CAST cMsxslNamespace.data(),
                                      xsltFunctionNodeSet);
        // The old loader is fetched before the new one is set; the other way round gPreviousLoader
        // would be guardedLoader itself, which would then call itself without end.
        gPreviousLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(guardedLoader);
        gPrefs = xsltNewSecurityPrefs();
        xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
        xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
        xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
        xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
        xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_FILE, checkRead);
        // Includes and imports are checked against the default preferences (they have no transform).
        xsltSetDefaultSecurityPrefs(gPrefs);
    });
}

// Collects libxml2's structured errors (the first one kept) and libxslt's generic ones while it lives.
struct ErrorCollector {
    Error first;
    std::string messages;
    void *previousStructuredContext;
    xmlStructuredErrorFunc previousStructured;
    void *previousGenericContext;
    xmlGenericErrorFunc previousGeneric;

    // Saves the handlers in force before installing its own, and zeroes this thread's refusal
    // count. It must therefore exist before the library call it watches, and a second collector
    // made meanwhile would wipe the count of the first.
    ErrorCollector()
        : previousStructuredContext(xmlStructuredErrorContext), previousStructured(xmlStructuredError),
          previousGenericContext(xsltGenericErrorContext), previousGeneric(xsltGenericError) {
        xmlSetStructuredErrorFunc(this, onStructured);
        xsltSetGenericErrorFunc(this, onGeneric);
        tRefusedReads = 0;
        tFirstRefused.clear();
    }
    ~ErrorCollector() {
        xmlSetStructuredErrorFunc(previousStructuredContext, previousStructured);
        xsltSetGenericErrorFunc(previousGenericContext, previousGeneric);
    }
    ErrorCollector(const ErrorCollector &) = delete;
    ErrorCollector &operator=(const ErrorCollector &) = delete;

    void add(int code, int line, const std::string &message) {
        if (!first) {
            // Error counts as set only when its code is not 0, so a message without a code gets 1.
            first.code = code ? code : 1;
            first.line = line;
            first.reason = message;
        }
        if (messages.size() < 4096) {
            if (!messages.empty())
                messages += "\n";
            messages += message;
        }
    }
    static void onStructured(void *context, xmlErrorPtr error) {
        if (error && error->level != XML_ERR_WARNING)
            static_cast<ErrorCollector *>(context)->add(error->code, error->line,
                                                        trimmed(error->message ? error->message : ""));
    }
    static void onGeneric(void *context, const char *format, ...) {
        char buffer[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        auto *self = static_cast<ErrorCollector *>(context);
        // libxslt writes one message in pieces; the pieces are joined to one line.
        if (self->pendingOpen) {
            self->pending += buffer;
        } else {
            self->pending = buffer;
            self->pendingOpen = true;
        }
        if (!self->pending.empty() && self->pending.back() == '\n') {
            self->add(1, 0, trimmed(self->pending));
            self->pendingOpen = false;
        }
    }
    // Closes a message that never got its newline, then puts a refused read ahead of other errors:
    // it replaces first and heads messages.
    void flush() {
        if (pendingOpen && !pending.empty())
            add(1, 0, trimmed(pending));
        pendingOpen = false;
        if (tRefusedReads > 0) {
            const std::string message = "Read outside the style sheet folder refused: " + tFirstRefused;
            first = {XML_IO_NETWORK_ATTEMPT, 0, message};
            messages = message + (messages.empty() ? "" : "\n" + messages);
        }
    }
    bool refused() const { return tRefusedReads > 0; }
    std::string pending;
    bool pendingOpen = false;
};

} // namespace

// Compares whole path components, so with the folder "/a/b" the file "/a/b/c.xsl" is inside, while
// "/a/bc/d.xsl" fails at "bc" against "b". A path that cannot be resolved counts as outside.
bool IsInsideFolder(const std::string &path, const std::string &folder) {
    std::error_code ec;
    const auto root = std::filesystem::weakly_canonical(folder, ec);
    if (ec || root.empty())
        return false;
    const auto target = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (r->empty() && std::next(r) == root.end())
            break; // a trailing separator
        if (t == target.end() || *r != *t)
            return false;
    }
    // Something of the target must be left after the folder's components, so "/a/b" is not inside
    // "/a/b".
    return t != target.end();
}

// ---------------------------------------------------------------------------------------------
// InputDocument

InputDocument InputDocument::Parse(std::string_view bytes) {
    ensureInitialised();
    InputDocument result;
    ErrorCollector errors;
    {
        // The document reads nothing from outside, not even under the sheet's folder.
        static const std::string nowhere;
        ReadRootScope scope(nowhere);
        // The encoding given here takes precedence over the one the document declares, so callers
        // must hand in UTF-8. With recovery on, a broken document can yield both a tree and an
        // error.
        result.doc_ = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                                    XML_PARSE_RECOVER | XML_PARSE_NONET);
    }
    errors.flush();
    result.error_ = errors.first;
    if (!result.doc_ && !result.error_) {
        result.error_.code = XML_ERR_DOCUMENT_EMPTY;
        result.error_.reason = "Document is empty";
    }
    return result;
}

InputDocument::InputDocument(InputDocument &&other) noexcept
    : doc_(other.doc_), error_(std::move(other.error_)) {
    other.doc_ = nullptr;
}

InputDocument &InputDocument::operator=(InputDocument &&other) noexcept {
    if (this != &other) {
        if (doc_)
            xmlFreeDoc(doc_);
        doc_ = other.doc_;
        error_ = std::move(other.error_);
        other.doc_ = nullptr;
    }
    return *this;
}

InputDocument::~InputDocument() {
    if (doc_)
        xmlFreeDoc(doc_);
}

// A matching element has its whole content flattened: if it holds "x" and a child element holding
// "y", rewrite receives "xy" and the child is gone afterwards. An element without a namespace
// matches only an empty namespaceUri.
int InputDocument::RewriteText(std::string_view namespaceUri, std::string_view localName,
                               const std::function<std::string(std::string_view)> &rewrite) {
    if (!doc_)
        return 0;
    int count = 0;
    const std::string ns(namespaceUri), name(localName);
    // Iterative walk: documents may nest deeply.
    xmlNodePtr node = xmlDocGetRootElement(doc_);
    while (node) {
        bool descend = true;
        if (node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char *>(node->name) &&
            ((node->ns && node->ns->href && ns == reinterpret_cast<const char *>(node->ns->href)) ||
             (!node->ns && ns.empty()))) {
            xmlChar *text = xmlNodeGetContent(node);
            const std::string replaced = rewrite(text ? reinterpret_cast<const char *>(text) : "");
            if (text)
                xmlFree(text);
            // Unlinking a node before freeing it moves node->children on to the next sibling,
            // which is what ends the loop.
            while (node->children) {
                xmlNodePtr child = node->children;
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            }
            xmlAddChild(node,
                        xmlNewCDataBlock(doc_, BAD_CAST replaced.data(), static_cast<int>(replaced.size())));
            ++count;
            descend = false;
        }
        if (descend && node->children) {
            node = node->children;
            continue;
        }
        // Climbs until a node has a next sibling. The parent of the root is the document, not an
        // element, so the climb ends there with null and the walk stops.
        while (node && !node->next)
            node = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
        if (node)
            node = node->next;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Stylesheet

std::unique_ptr<Stylesheet> Stylesheet::Compile(std::string_view bytes, const std::string &path,
                                                const std::string &readRoot, Error &error) {
    ensureInitialised();
    error = {};
    std::unique_ptr<Stylesheet> result(new Stylesheet);
    result->readRoot_ = readRoot;
    ErrorCollector errors;
    ReadRootScope scope(result->readRoot_);
    // Entities declared inside the sheet are expanded as every XSLT processor does; external ones
    // pass the guarded loader, so they read only under the folder.
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(), nullptr,
                                  XML_PARSE_NOENT | XML_PARSE_NOCDATA | XML_PARSE_NONET);
    errors.flush();
    // Stricter than InputDocument::Parse: one parser error rejects the sheet even if a tree came
    // back. Warnings do not count, as onStructured drops them.
    if (!doc || errors.first) {
        error = errors.first;
        if (!error) {
            error.code = XML_ERR_DOCUMENT_EMPTY;
            error.reason = "Document is empty";
        }
        if (doc)
            xmlFreeDoc(doc);
        return nullptr;
    }
    // On success the sheet owns doc; when null comes back, doc still has to be freed here.
    result->sheet_ = xsltParseStylesheetDoc(doc);
    errors.flush();
    if (!result->sheet_ || result->sheet_->errors != 0) {
        if (result->sheet_)
            xsltFreeStylesheet(result->sheet_); // frees the document with it
        else
            xmlFreeDoc(doc);
        // result is destroyed on return, and its destructor would free the sheet a second time if
        // the pointer were kept.
        result->sheet_ = nullptr;
        error = errors.first;
        if (!error) {
            error.code = 1;
            error.reason = "The style sheet could not be compiled";
        }
        return nullptr;
    }
    return result;
}

Stylesheet::~Stylesheet() {
    if (sheet_)
        xsltFreeStylesheet(sheet_);
}

bool Stylesheet::Transform(const InputDocument &document, std::string &result, std::string &reason) const {
    result.clear();
    reason.clear();
    if (!document.ok()) {
        reason = "No document to transform";
        return false;
    }
    ErrorCollector errors;
    ReadRootScope scope(readRoot_);
    xsltTransformContextPtr ctxt = xsltNewTransformContext(sheet_, document.handle());
    if (!ctxt) {
        reason = "The transform could not start";
        return false;
    }
    // gPrefs is already set, since a Stylesheet comes only from Compile, which runs the set-up.
    xsltSetCtxtSecurityPrefs(gPrefs, ctxt);
    xmlDocPtr out = xsltApplyStylesheetUser(sheet_, document.handle(), nullptr, nullptr, nullptr, ctxt);
    // Read before the context is freed. A run that was stopped can still hand back a tree, and
    // only the state tells it from a finished one.
    const bool stopped = ctxt->state != XSLT_STATE_OK;
    xsltFreeTransformContext(ctxt);
    errors.flush();
    if (!out || stopped || errors.refused()) {
        if (out)
            xmlFreeDoc(out);
        reason = errors.messages.empty() ? std::string("The transform failed") : errors.messages;
        return false;
    }
    xmlChar *bytes = nullptr;
    int length = 0;
    const int written = xsltSaveResultToString(&bytes, &length, out, sheet_);
    xmlFreeDoc(out);
    if (written < 0) {
        if (bytes)
            xmlFree(bytes);
        reason = "The result could not be written";
        return false;
    }
    // A transform that produces nothing can leave bytes null; it still succeeds, with an empty
    // result. The reported length is used rather than a search for a zero byte, because an
    // encoding such as UTF-16 contains zeros.
    if (bytes) {
        result.assign(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
        xmlFree(bytes);
    }
    return true;
}

} // namespace platform::xslt
