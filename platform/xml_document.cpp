/*
 * Reads XML leniently into a libxml2 tree, gives access to it through Node, and builds new
 * documents through DocumentWriter and WriterElement. Document::parse works out the encoding, lets
 * RepairContext rewrite references and bytes that libxml2 would stumble over, parses with its own
 * SAX callbacks, and has Expander replace entity references within a budget. During the parse a
 * ParseState collects the errors; callbacks reach it through the parser context or a thread-local
 * pointer. Nodes and WriterElements point into the tree, so they must not be used after the
 * Document or DocumentWriter that owns it is gone.
 */
#include "platform/xml_document.h"
#include "platform/utf8.h"

#include <libxml/HTMLparser.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace platform::xml {

namespace {

// Cap on the errors gathered during a parse, applied to the repair notes, to libxml2's errors and
// to the two lists joined, so that a document broken throughout does not fill memory with
// messages.
constexpr std::size_t kMaxErrors = 100;
// RECOVER makes libxml2 hand out a tree in spite of errors, and NONET forbids network access.
// Substitution of entities is not asked for, so references stay in the tree as nodes and Expander
// can replace them within its budget.
constexpr int kParseOptions = XML_PARSE_RECOVER | XML_PARSE_NONET;

const xmlChar *X(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}
const char *C(const xmlChar *s) {
    return reinterpret_cast<const char *>(s);
}

// Takes over a string allocated by libxml2 and frees it with xmlFree; null gives an empty string.
std::string takeXmlString(xmlChar *s) {
    if (!s)
        return {};
    std::string out(C(s));
    xmlFree(s);
    return out;
}

// Independent of the locale, unlike toupper, and leaves the bytes of multi-byte UTF-8 characters
// alone.
char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiUpper(a[i]) != asciiUpper(b[i]))
            return false;
    return true;
}

// The characters XML 1.0 allows. Surrogates, U+FFFE, U+FFFF and most control characters are not
// among them, and may not be written as numeric references either.
bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Windows-1252 bytes 128-159; the five the code page leaves undefined give U+FFFD.
char32_t cp1252ToUnicode(unsigned char c) {
    static constexpr char32_t high[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
    };
    // Outside 0x80 to 0x9F Windows-1252 agrees with Latin-1, where the byte is the code point:
    // 0xE9 gives U+00E9.
    return (c >= 0x80 && c < 0xA0) ? high[c - 0x80] : c;
}

bool isControlByte(unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Works on bytes and takes each one from 0x80 up as part of a name, so names in other scripts are
// accepted whole without being decoded.
bool isNameStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool isNameChar(unsigned char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// ---------------------------------------------------------------------------------------------
// Repairs before libxml2 sees the bytes. libxml2 in recovery mode drops every entity reference
// (even &amp; and &lt;) once it has met any well-formedness error, and feeds are full of bare
// ampersands and HTML entity names. So bare "&" becomes "&amp;", an undeclared name becomes the
// numeric references of its text (or stays visible as text when unknown), references to characters
// XML forbids and control bytes are dropped. Comments, CDATA, PIs and the DOCTYPE keep their "&".

struct RepairContext {
    std::string_view in;
    // Held by reference, so the resolver must outlive this object; Document::parse keeps it in a
    // local variable for that.
    const EntityResolver &resolve;
    std::vector<ParseError> &errors;
    std::string out;
    bool changed = false;
    bool utf8 = false; // bytes that are not UTF-8 get repaired
    bool notedCp1252 = false;
    std::size_t copied = 0; // input before this is in out (when changed)
    int line = 1;
    std::size_t lineStart = 0;
    // Entity names declared in the DOCTYPE. References to them are left for libxml2. The
    // std::less<> comparator allows a lookup by string_view without building a string.
    std::set<std::string, std::less<>> declared;

    RepairContext(std::string_view input, const EntityResolver &resolver, std::vector<ParseError> &notes)
        : in(input), resolve(resolver), errors(notes) {}

    void note(std::size_t at, std::string message) {
        if (errors.size() >= kMaxErrors)
            return;
        // Columns count bytes from 1: a note at offset 12 in a line that starts at offset 10 gets
        // column 3.
        errors.push_back({line, static_cast<int>(at - lineStart) + 1, 0, false, std::move(message)});
    }
    // Replaces in[from, to) by text.
    void replace(std::size_t from, std::size_t to, std::string_view text) {
        // Nothing is copied until the first repair, so a document that needs none is parsed
        // straight from the caller's bytes. The reserve adds a sixteenth and 64 bytes because many
        // replacements are longer than what they replace.
        if (!changed) {
            changed = true;
            out.reserve(in.size() + in.size() / 16 + 64);
        }
        // Calls must come in rising order of position, as copied only moves forward. For "a&b" the
        // call with 1 and 2 appends "a" and then the escaped ampersand, and sets copied to 2;
        // run() adds the "b" at its end.
        out.append(in.data() + copied, from - copied);
        out.append(text);
        copied = to;
    }
    void newline(std::size_t at) {
        ++line;
        lineStart = at + 1;
    }
    // One byte outside markup that needs no parsing; returns the position after it.
    std::size_t plainByte(std::size_t i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\n') {
            newline(i);
        } else if (isControlByte(c)) {
            note(i, "Control character dropped");
            replace(i, i + 1, {});
        } else if (c >= 0x80 && utf8) {
            char32_t cp;
            // A well-formed sequence is passed over whole; looking at its continuation bytes one
            // by one would take them for stray 8-bit characters.
            std::size_t len = platform::utf8::Decode(in, i, cp);
            if (len > 0)
                return i + len;
            // A UTF-8 document with stray 8-bit bytes was almost always written in Windows-1252.
            if (!notedCp1252)
                note(i, "Bytes that are not UTF-8 read as Windows-1252");
            // The note is given once per document; later bytes of this kind are converted without
            // one.
            notedCp1252 = true;
            std::string text;
            platform::utf8::Append(text, cp1252ToUnicode(c));
            replace(i, i + 1, text);
        }
        return i + 1;
    }
    // Passes over in[from, to) without parsing it; returns to.
    std::size_t passRegion(std::size_t from, std::size_t to) {
        // The region is walked rather than jumped over, because its line feeds must be counted for
        // later notes and stray bytes in it still need repair.
        for (std::size_t i = from; i < to;)
            i = plainByte(i);
        return to;
    }
    // When the closing mark is missing the construct reaches to the end of the input, so nothing
    // behind its start is treated as a reference.
    std::size_t findOr(std::string_view what, std::size_t from) const {
        std::size_t p = in.find(what, from);
        return p == std::string_view::npos ? in.size() : p + what.size();
    }
    void collectEntityNames(std::size_t from, std::size_t to) {
        std::string_view body = in.substr(from, to - from);
        for (std::size_t p = body.find("<!ENTITY"); p != std::string_view::npos;
             p = body.find("<!ENTITY", p + 8)) {
            std::size_t k = p + 8;
            while (k < body.size() &&
                   (body[k] == ' ' || body[k] == '\t' || body[k] == '\r' || body[k] == '\n'))
                ++k;
            // Parameter entities are declared with "%" and cannot be used as "&name;" in content,
            // so their names are not collected.
            if (k < body.size() && body[k] == '%')
                continue;
            std::size_t start = k;
            while (k < body.size() && isNameChar(static_cast<unsigned char>(body[k])))
                ++k;
            if (k > start)
                declared.emplace(body.substr(start, k - start));
        }
    }
    // Finds the ">" that closes the DOCTYPE. One inside quotes or inside the bracketed internal
    // subset does not count, so the ">" of an entity declaration there does not end the scan.
    // Without a closing one the result is the end of the input.
    std::size_t doctypeEnd(std::size_t from) const {
        std::size_t k = from;
        char quote = 0;
        int depth = 0;
        for (; k < in.size(); ++k) {
            char c = in[k];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                --depth;
            } else if (c == '>' && depth <= 0) {
                return k + 1;
            }
        }
        return in.size();
    }
    // A reference at in[i] == '&'; returns the position after what was handled.
    std::size_t reference(std::size_t i) {
        std::size_t k = i + 1;
        const std::size_t n = in.size();
        if (k < n && in[k] == '#') {
            ++k;
            bool hex = k < n && (in[k] == 'x' || in[k] == 'X');
            if (hex)
                ++k;
            std::size_t digits = k;
            unsigned long value = 0;
            while (k < n && (hex ? std::isxdigit(static_cast<unsigned char>(in[k]))
                                 : std::isdigit(static_cast<unsigned char>(in[k])))) {
                // Once the value has passed 0x10FFFF further digits are read but no longer added,
                // so a very long number cannot wrap round to an allowed character.
                if (value <= 0x10FFFF)
                    value = value * (hex ? 16 : 10) + (std::isdigit(static_cast<unsigned char>(in[k]))
                                                           ? in[k] - '0'
                                                           : (asciiUpper(in[k]) - 'A' + 10));
                ++k;
            }
            if (k > digits && k < n && in[k] == ';') {
                if (!isXmlChar(static_cast<char32_t>(value))) {
                    note(i, "Reference to a character XML does not allow dropped");
                    replace(i, k + 1, {});
                }
                return k + 1;
            }
            // No digits or no ";" means this was no reference. Only the "&" is handled, and the
            // scan goes on right behind it with "#" as plain text.
            note(i, "Bare '&' escaped");
            replace(i, i + 1, "&amp;");
            return i + 1;
        }
        if (k < n && isNameStart(static_cast<unsigned char>(in[k]))) {
            ++k;
            while (k < n && isNameChar(static_cast<unsigned char>(in[k])))
                ++k;
            if (k < n && in[k] == ';') {
                std::string_view name = in.substr(i + 1, k - i - 1);
                // The five names built into XML and those declared in the DOCTYPE are left as they
                // are for libxml2.
                if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos" ||
                    declared.count(name))
                    return k + 1;
                std::string text;
                if (resolve(name, text)) {
                    // The replacement is written as numeric references, so that a "<" or "&" in it
                    // stays text and the output is ASCII whatever the encoding of the document.
                    // With the HTML names, "&nbsp;" becomes "&#160;".
                    std::string refs;
                    for (std::size_t p = 0; p < text.size();) {
                        char32_t cp;
                        std::size_t len = platform::utf8::Decode(text, p, cp);
                        if (len == 0) {
                            cp = 0xFFFD;
                            len = 1;
                        }
                        p += len;
                        if (isXmlChar(cp))
                            refs += "&#" + std::to_string(static_cast<unsigned long>(cp)) + ";";
                    }
                    note(i, "Undeclared entity '" + std::string(name) + "' resolved");
                    replace(i, k + 1, refs);
                } else {
                    note(i, "Undeclared entity '" + std::string(name) + "' kept as text");
                    // Only the "&" is replaced. The name and the ";" are still in the input and
                    // get copied later, so the reader sees "&foo;" as it was typed.
                    replace(i, i + 1, "&amp;");
                }
                return k + 1;
            }
        }
        note(i, "Bare '&' escaped");
        replace(i, i + 1, "&amp;");
        return i + 1;
    }

    void run() {
        // Bytes that may need a look; everything else (most of a document) is passed over in bulk.
        static const std::array<bool, 256> special = [] {
            std::array<bool, 256> t{};
            // "<" is in the table because it may open a comment, CDATA section, processing
            // instruction or DOCTYPE, in which "&" must not be touched.
            for (int c = 0; c < 256; ++c)
                t[static_cast<std::size_t>(c)] = c == '&' || c == '<' || c == '\n' || c >= 0x80 ||
                                                 isControlByte(static_cast<unsigned char>(c));
            return t;
        }();
        const std::size_t n = in.size();
        const auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
        std::size_t i = 0;
        while (i < n) {
            while (i < n && !special[bytes[i]])
                ++i;
            if (i >= n)
                break;
            unsigned char c = bytes[i];
            if (c == '&') {
                i = reference(i);
            } else if (c == '<' && i + 1 < n && (in[i + 1] == '!' || in[i + 1] == '?')) {
                std::string_view rest = in.substr(i);
                std::size_t end;
                if (rest.starts_with("<!--"))
                    end = findOr("-->", i + 4);
                else if (rest.starts_with("<![CDATA["))
                    end = findOr("]]>", i + 9);
                else if (rest.starts_with("<?"))
                    end = findOr("?>", i + 2);
                else if (rest.starts_with("<!DOCTYPE")) {
                    end = doctypeEnd(i + 9);
                    // Must happen before the scan moves on, since reference() looks the names up
                    // for everything that follows.
                    collectEntityNames(i, end);
                } else {
                    // For other "<!" markup only these two characters are passed over, and the
                    // rest is scanned like ordinary text.
                    end = i + 2;
                }
                i = passRegion(i, end);
            } else if (c == '\n' || c >= 0x80 || isControlByte(c)) {
                i = plainByte(i);
            } else {
                // The "<" of an ordinary tag. Stepping over this one byte lets references in
                // attribute values be repaired like those in text.
                ++i;
            }
        }
        // Adds the input behind the last replacement. When nothing was replaced, out stays empty
        // and Document::parse goes on with the original bytes.
        if (changed)
            out.append(in.data() + copied, n - copied);
    }
};

// The encoding the parse will use, upper-cased: the forced one, else the declared one; "UTF-16"
// for a UTF-16 or UTF-32 byte order; empty when nothing says.
std::string effectiveEncoding(std::string_view bytes, const std::string &forced) {
    std::string enc = forced;
    if (enc.empty()) {
        if (bytes.size() >= 2 &&
            ((bytes[0] == '\xFE' && bytes[1] == '\xFF') || (bytes[0] == '\xFF' && bytes[1] == '\xFE')))
            return "UTF-16";
        // Without a byte order mark, 16-bit and 32-bit encodings still show themselves by zero
        // bytes beside the first ASCII characters, such as "<".
        if (bytes.substr(0, 4).find('\0') != std::string_view::npos)
            return "UTF-16";
        if (bytes.starts_with("\xEF\xBB\xBF"))
            bytes.remove_prefix(3);
        if (bytes.starts_with("<?xml")) {
            // Keeps the search inside the declaration. If "?>" is missing, find gives npos and min
            // turns that into 256 bytes.
            std::string_view decl = bytes.substr(0, std::min<std::size_t>(bytes.find("?>"), 256));
            std::size_t p = decl.find("encoding");
            // A failed step hands npos on to the next one, so only a complete quoted value is
            // taken: encoding='utf-8' gives "UTF-8" after the upper-casing below.
            std::size_t q = p == std::string_view::npos ? p : decl.find_first_of("\"'", p);
            std::size_t e = q == std::string_view::npos ? q : decl.find(decl[q], q + 1);
            if (e != std::string_view::npos)
                enc = std::string(decl.substr(q + 1, e - q - 1));
        }
    }
    for (char &ch : enc)
        ch = asciiUpper(ch);
    return enc;
}

// The repairs work on bytes, so only for encodings where "&", "<" and control bytes stand for
// themselves.
bool asciiCompatible(const std::string &enc) {
    // The parts are looked for anywhere in the name, so "UTF-16LE" and "ISO-2022-JP" are refused
    // as well. An empty name passes, because XML without a declaration is UTF-8.
    for (const char *bad :
         {"UTF-16", "UTF16", "UTF-32", "UTF32", "UCS", "2022", "EBCDIC", "IBM-037", "CP037"})
        if (enc.find(bad) != std::string::npos)
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Parse state, reached from libxml2's callbacks through the context's _private.

struct ParseState {
    // Points at the error list of the Document being built; not owned.
    std::vector<ParseError> *errors = nullptr;
    // Once set, clearWellFormed leaves libxml2's flag alone and Document::parse throws the tree
    // away.
    bool loopDetected = false;
    bool anyError = false;
};

// The parse running on this thread, or null. Callbacks fall back on it when the context gives no
// state, and denyingLoader uses it to tell these parses from other uses of libxml2.
thread_local ParseState *tCurrentParse = nullptr;

void recordError(ParseState *state, const xmlError *e) {
    if (!state || !e)
        return;
    if (e->level == XML_ERR_NONE)
        return;
    // Both flags are set before the cap is tested, so they are right even when the message is
    // dropped. Warnings are listed without setting anyError.
    if (e->level >= XML_ERR_ERROR)
        state->anyError = true;
    if (e->code == XML_ERR_ENTITY_LOOP)
        state->loopDetected = true;
    if (state->errors->size() >= kMaxErrors)
        return;
    std::string message = e->message ? e->message : "XML error";
    // libxml2 ends its messages with a line feed, which would break up the lines of errorText().
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    state->errors->push_back({e->line, e->int2, e->code, e->level == XML_ERR_FATAL, std::move(message)});
}

void structuredError(void *userData, xmlErrorPtr error) {
    auto *ctxt = static_cast<xmlParserCtxtPtr>(userData);
    // libxml2 passes the context's userData here, which by default is the context itself.
    ParseState *state = ctxt ? static_cast<ParseState *>(ctxt->_private) : nullptr;
    recordError(state ? state : tCurrentParse, error);
}

// Errors raised outside a parser context during our parse (encoding converters) reach the thread's
// handler; libxml2 keeps that handler per thread.
void threadError(void *userData, xmlErrorPtr error) {
    recordError(static_cast<ParseState *>(userData), error);
}

// libxml2 drops every entity reference after a well-formedness error (see above); the repairs
// remove the usual causes, and for the rest each callback clears the flag again. Errors are
// tracked in ParseState instead.
void clearWellFormed(void *ctx) {
    auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (!ctxt)
        return;
    // After an entity loop libxml2's early returns are what keeps the expansion bounded.
    auto *state = ctxt->_private ? static_cast<ParseState *>(ctxt->_private) : tCurrentParse;
    if (state && !state->loopDetected)
        ctxt->wellFormed = 1;
}

// This callback and those below first clear the flag and then call libxml2's standard SAX2
// handler, which builds the tree. The order matters, because the handlers should already see the
// cleared flag.
void onStartElementNs(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *URI,
                      int nb_namespaces, const xmlChar **namespaces, int nb_attributes, int nb_defaulted,
                      const xmlChar **attributes) {
    clearWellFormed(ctx);
    xmlSAX2StartElementNs(ctx, localname, prefix, URI, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
}
void onEndElementNs(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *URI) {
    clearWellFormed(ctx);
    xmlSAX2EndElementNs(ctx, localname, prefix, URI);
}
void onCharacters(void *ctx, const xmlChar *ch, int len) {
    clearWellFormed(ctx);
    xmlSAX2Characters(ctx, ch, len);
}
void onCData(void *ctx, const xmlChar *value, int len) {
    clearWellFormed(ctx);
    xmlSAX2CDataBlock(ctx, value, len);
}
void onComment(void *ctx, const xmlChar *value) {
    clearWellFormed(ctx);
    xmlSAX2Comment(ctx, value);
}
void onPI(void *ctx, const xmlChar *target, const xmlChar *data) {
    clearWellFormed(ctx);
    xmlSAX2ProcessingInstruction(ctx, target, data);
}
void onReference(void *ctx, const xmlChar *name) {
    clearWellFormed(ctx);
    xmlSAX2Reference(ctx, name);
}
xmlEntityPtr onGetEntity(void *ctx, const xmlChar *name) {
    clearWellFormed(ctx);
    return xmlSAX2GetEntity(ctx, name);
}

xmlExternalEntityLoader gDefaultLoader = nullptr;

// Our parses load nothing from outside: no DTD, no external entity, no network. Other users of
// libxml2 in the process (the XSLT layer reading style sheets) keep the default loader.
xmlParserInputPtr denyingLoader(const char *URL, const char *ID, xmlParserCtxtPtr ctxt) {
    if (tCurrentParse) {
        // The refusal is listed as an error, so a document that asks for an external entity is not
        // reported as well-formed. Returning null tells libxml2 that there is nothing to read.
        if (ctxt && tCurrentParse->errors->size() < kMaxErrors)
            tCurrentParse->errors->push_back(
                {0, 0, XML_IO_NETWORK_ATTEMPT, false,
                 std::string("External entity not loaded: ") + (URL ? URL : (ID ? ID : ""))});
        return nullptr;
    }
    return gDefaultLoader ? gDefaultLoader(URL, ID, ctxt) : nullptr;
}

void ensureInitialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // The default loader must be fetched before the replacement is set, or denyingLoader would
        // later call itself. The loader belongs to the whole process, so this is done once.
        gDefaultLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(denyingLoader);
    });
}

// ---------------------------------------------------------------------------------------------
// After the parse: declared entities are expanded into the tree (with a budget, as a second fence
// behind libxml2's own amplification check), comments removed, neighbouring text merged.

struct Expander {
    xmlDocPtr doc;
    // Bytes that expansion may still add, counted over the whole document and not for each entity.
    std::size_t budget;
    bool exceeded = false;

    bool spend(std::size_t n) {
        // With 100 left, a request for 60 leaves 40 and a following one for 50 fails. Failure sets
        // exceeded, which ends the loops on each level, and Document::parse then discards the
        // tree.
        if (n > budget) {
            exceeded = true;
            budget = 0;
            return false;
        }
        budget -= n;
        return true;
    }

    // The text of an entity's replacement, for attribute values.
    void entityText(xmlEntityPtr ent, std::string &out, int depth) {
        // Entities that refer to each other and hold no text would recurse without using any
        // budget, so the depth is limited too. What lies deeper adds nothing.
        if (!ent || exceeded || depth > 40 || ent->etype != XML_INTERNAL_GENERAL_ENTITY)
            return;
        if (ent->children) {
            listText(ent->children, out, depth + 1);
        } else if (ent->content) {
            // The entity has only its source text, so a node list is built for this call and freed
            // again. The children in the branch above belong to the entity and must not be freed.
            xmlNodePtr list = xmlStringGetNodeList(doc, ent->content);
            listText(list, out, depth + 1);
            xmlFreeNodeList(list);
        }
    }
    void listText(xmlNodePtr n, std::string &out, int depth) {
        for (; n && !exceeded; n = n->next) {
            if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
                std::size_t len = n->content ? std::strlen(C(n->content)) : 0;
                if (!spend(len))
                    return;
                out.append(C(n->content), len);
            } else if (n->type == XML_ENTITY_REF_NODE) {
                entityText(xmlGetDocEntity(doc, n->name), out, depth);
            } else if (n->type == XML_ELEMENT_NODE) {
                // An attribute value cannot hold markup, so an element in the entity gives only
                // its text.
                listText(n->children, out, depth + 1);
            }
        }
    }

    void attributes(xmlNodePtr element) {
        for (xmlAttrPtr a = element->properties; a && !exceeded; a = a->next) {
            bool hasRef = false;
            // The value of an attribute is a list of nodes, and a child that is not text stands
            // for an entity reference. Plain values are left untouched.
            for (xmlNodePtr c = a->children; c; c = c->next)
                if (c->type != XML_TEXT_NODE)
                    hasRef = true;
            if (!hasRef)
                continue;
            std::string value;
            listText(a->children, value, 0);
            xmlFreeNodeList(a->children);
            xmlNodePtr text = xmlNewDocTextLen(doc, X(value.c_str()), static_cast<int>(value.size()));
            // The new node is linked in by hand: its parent, and the children and last pointers of
            // the attribute, must agree, since the old list they pointed to has just been freed.
            text->parent = reinterpret_cast<xmlNodePtr>(a);
            a->children = a->last = text;
        }
    }

    // The cost of inserting a list: its text, plus 64 for each element, so that an entity made of
    // many empty elements uses up the budget too. A "b" element holding "hi" costs 66. References
    // inside are charged when they are expanded themselves.
    static std::size_t textBytes(xmlNodePtr n) {
        std::size_t total = 0;
        for (; n; n = n->next) {
            if (n->content && (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE))
                total += std::strlen(C(n->content));
            else if (n->type == XML_ELEMENT_NODE)
                total += 64 + textBytes(n->children);
        }
        return total;
    }

    // Puts list in place of node; returns the first node put there (or node's successor).
    static xmlNodePtr replaceWithList(xmlNodePtr node, xmlNodePtr list) {
        // Both neighbours are read first, because the node is gone after xmlFreeNode.
        xmlNodePtr next = node->next;
        xmlNodePtr parent = node->parent;
        xmlUnlinkNode(node);
        xmlFreeNode(node);
        if (!list)
            return next;
        xmlNodePtr last = list;
        // The list must not be linked into any tree yet. Each of its nodes gets the new parent,
        // and last ends on its tail.
        for (xmlNodePtr c = list; c; c = c->next) {
            c->parent = parent;
            last = c;
        }
        // Read after the unlink, so this is the node before the gap or, when nothing follows, the
        // last child the parent still has.
        xmlNodePtr prev = next ? next->prev : (parent ? parent->last : nullptr);
        list->prev = prev;
        last->next = next;
        if (prev)
            prev->next = list;
        else if (parent)
            parent->children = list;
        if (next)
            next->prev = last;
        else if (parent)
            parent->last = last;
        return list;
    }

    // Cleans up one level and goes down into its elements. The loop continues with whatever
    // replaceWithList returns, so inserted content is visited like the rest, including comments
    // and elements that came from an entity.
    void children(xmlNodePtr parent, int depth) {
        if (depth > 1000)
            return;
        xmlNodePtr n = parent->children;
        while (n && !exceeded) {
            if (n->type == XML_COMMENT_NODE) {
                n = replaceWithList(n, nullptr);
                continue;
            }
            if (n->type == XML_ENTITY_REF_NODE) {
                xmlEntityPtr ent = xmlGetDocEntity(doc, n->name);
                xmlNodePtr copies = nullptr;
                if (ent && ent->etype == XML_INTERNAL_GENERAL_ENTITY) {
                    if (ent->children)
                        copies = xmlDocCopyNodeList(doc, ent->children);
                    else if (ent->content)
                        copies = xmlStringGetNodeList(doc, ent->content);
                }
                if (!spend(textBytes(copies))) {
                    // The copies are not linked in yet and have no other owner.
                    xmlFreeNodeList(copies);
                    return;
                }
                n = replaceWithList(n, copies); // copies may hold references of their own
                continue;
            }
            if (n->type == XML_ELEMENT_NODE) {
                attributes(n);
                children(n, depth + 1);
            }
            n = n->next;
        }
        // Removed comments and replaced references leave text nodes side by side. After a merge c
        // stays where it is, as its new neighbour may be text as well. xmlTextMerge does not join
        // nodes whose name pointers differ, so without that comparison the loop would not move on.
        for (xmlNodePtr c = parent->children; c && c->next;) {
            if (c->type == XML_TEXT_NODE && c->next->type == XML_TEXT_NODE && c->name == c->next->name)
                xmlTextMerge(c, c->next);
            else
                c = c->next;
        }
    }
};

std::string qname(const xmlNs *ns, const xmlChar *name) {
    if (ns && ns->prefix)
        return std::string(C(ns->prefix)) + ":" + C(name);
    return C(name);
}
std::string nodeQName(const xmlNode *n) {
    return qname(n->ns, n->name);
}

// Compares with the prefix as written, not with the namespace behind it, and builds no joined
// string. For "dc:date" the sizes must add up as 2 + 1 + 4 = 7.
bool qnameEquals(const xmlNs *ns, const xmlChar *local, std::string_view name) {
    std::string_view l = C(local);
    if (ns && ns->prefix) {
        std::string_view p = C(ns->prefix);
        return name.size() == p.size() + 1 + l.size() && name.starts_with(p) && name[p.size()] == ':' &&
               name.ends_with(l);
    }
    return name == l;
}

// A single text child is read directly. Other lists are joined by libxml2, where the 1 asks for
// references to be replaced by their text.
std::string attrValue(xmlAttrPtr a) {
    if (a->children && !a->children->next && a->children->type == XML_TEXT_NODE)
        return a->children->content ? C(a->children->content) : "";
    return takeXmlString(xmlNodeListGetString(a->doc, a->children, 1));
}

// libxml2 keeps namespace declarations apart from the attributes, so a lookup by name has to
// search them separately. "xmlns:dc" looks for the prefix "dc", plain "xmlns" for the declaration
// without a prefix.
const xmlNs *findNsDef(const xmlNode *n, std::string_view name, bool &found) {
    found = false;
    if (name != "xmlns" && !name.starts_with("xmlns:"))
        return nullptr;
    std::string_view prefix = name == "xmlns" ? std::string_view() : name.substr(6);
    for (const xmlNs *ns = n->nsDef; ns; ns = ns->next) {
        bool match = prefix.empty() ? ns->prefix == nullptr : (ns->prefix && prefix == C(ns->prefix));
        if (match) {
            found = true;
            return ns;
        }
    }
    return nullptr;
}

// With withSiblings set, n and all nodes after it are written, which gives the inner XML when n is
// the first child. A null n gives an empty string.
std::string dumpNode(xmlDocPtr doc, xmlNodePtr n, bool withSiblings) {
    xmlBufferPtr buf = xmlBufferCreate();
    if (!buf)
        return {};
    for (; n; n = withSiblings ? n->next : nullptr)
        xmlNodeDump(buf, doc, n, 0, 0);
    std::string out(C(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------

bool ResolveHtmlEntity(std::string_view name, std::string &utf8) {
    char buf[33];
    // The lookup needs a zero-terminated name. Up to 32 characters fit into the buffer with the
    // zero, and longer names are refused rather than cut. utf8 is changed only on success.
    if (name.empty() || name.size() >= sizeof buf)
        return false;
    std::memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    const htmlEntityDesc *e = htmlEntityLookup(X(buf));
    if (!e)
        return false;
    utf8.clear();
    platform::utf8::Append(utf8, static_cast<char32_t>(e->value));
    return true;
}

NodeKind Node::kind() const {
    if (!node_)
        return NodeKind::Other;
    switch (node_->type) {
    case XML_ELEMENT_NODE:
        return NodeKind::Element;
    case XML_TEXT_NODE:
        return NodeKind::Text;
    case XML_CDATA_SECTION_NODE:
        return NodeKind::CData;
    default:
        return NodeKind::Other;
    }
}

std::string Node::name() const {
    return isElement() ? nodeQName(node_) : std::string();
}

std::string Node::upperName() const {
    std::string n = name();
    for (char &c : n)
        c = asciiUpper(c);
    return n;
}

// Compares in place, without building the upper-cased name, since findChildElement calls it for
// child after child. "CONTENT:ENCODED" matches the prefix "content" and the name "encoded": 7 + 1
// + 7 = 15 characters.
bool Node::hasUpperName(std::string_view upper) const {
    if (!isElement())
        return false;
    std::string_view local = C(node_->name);
    if (node_->ns && node_->ns->prefix) {
        std::string_view p = C(node_->ns->prefix);
        return upper.size() == p.size() + 1 + local.size() &&
               equalsIgnoreAsciiCase(upper.substr(0, p.size()), p) && upper[p.size()] == ':' &&
               equalsIgnoreAsciiCase(upper.substr(p.size() + 1), local);
    }
    return equalsIgnoreAsciiCase(upper, local);
}

std::vector<Attribute> Node::attributes() const {
    std::vector<Attribute> out;
    if (!isElement())
        return out;
    // Namespace declarations are listed first and then the ordinary attributes, so the order can
    // differ from that in the source.
    for (const xmlNs *ns = node_->nsDef; ns; ns = ns->next)
        out.push_back({ns->prefix ? "xmlns:" + std::string(C(ns->prefix)) : std::string("xmlns"),
                       ns->href ? C(ns->href) : ""});
    for (xmlAttrPtr a = node_->properties; a; a = a->next)
        out.push_back({qname(a->ns, a->name), attrValue(a)});
    return out;
}

bool Node::hasAttributes() const {
    return isElement() && (node_->nsDef || node_->properties);
}

bool Node::hasAttribute(std::string_view name) const {
    if (!isElement())
        return false;
    bool found;
    findNsDef(node_, name, found);
    if (found)
        return true;
    for (xmlAttrPtr a = node_->properties; a; a = a->next)
        if (qnameEquals(a->ns, a->name, name))
            return true;
    return false;
}

std::string Node::attribute(std::string_view name) const {
    if (!isElement())
        return {};
    bool found;
    if (const xmlNs *ns = findNsDef(node_, name, found))
        return ns->href ? C(ns->href) : "";
    if (found)
        return {};
    for (xmlAttrPtr a = node_->properties; a; a = a->next)
        if (qnameEquals(a->ns, a->name, name))
            return attrValue(a);
    return {};
}

Node Node::parent() const {
    // The parent of the root element is the document node, so the root gives an empty Node and a
    // walk upwards ends there.
    if (!node_ || !node_->parent || node_->parent->type != XML_ELEMENT_NODE)
        return Node();
    return Node(node_->parent);
}

Node Node::firstChild() const {
    if (!isElement())
        return Node();
    return Node(node_->children);
}

Node Node::nextSibling() const {
    return node_ ? Node(node_->next) : Node();
}

bool Node::hasChildNodes() const {
    return isElement() && node_->children;
}

Node Node::firstChildElement() const {
    if (!isElement())
        return Node();
    for (xmlNodePtr c = node_->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            return Node(c);
    return Node();
}

Node Node::nextSiblingElement() const {
    if (!node_)
        return Node();
    for (xmlNodePtr c = node_->next; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            return Node(c);
    return Node();
}

std::vector<Node> Node::childElements() const {
    std::vector<Node> out;
    for (Node c = firstChildElement(); c; c = c.nextSiblingElement())
        out.push_back(c);
    return out;
}

Node Node::findChildElement(std::string_view upper) const {
    for (Node c = firstChildElement(); c; c = c.nextSiblingElement())
        if (c.hasUpperName(upper))
            return c;
    return Node();
}

std::string Node::value() const {
    if (!node_ || (node_->type != XML_TEXT_NODE && node_->type != XML_CDATA_SECTION_NODE) || !node_->content)
        return {};
    return C(node_->content);
}

std::string Node::text() const {
    if (!node_)
        return {};
    if (node_->type == XML_TEXT_NODE || node_->type == XML_CDATA_SECTION_NODE)
        return value();
    if (node_->type != XML_ELEMENT_NODE)
        return {};
    // The common case, one text or CDATA child, without libxml2's buffer.
    xmlNodePtr c = node_->children;
    if (!c)
        return {};
    if (!c->next && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE))
        return c->content ? C(c->content) : "";
    return takeXmlString(xmlNodeGetContent(node_));
}

std::string Node::innerXml() const {
    if (!isElement())
        return {};
    return dumpNode(node_->doc, node_->children, true);
}

std::string Node::outerXml() const {
    if (!node_)
        return {};
    return dumpNode(node_->doc, node_, false);
}

std::string Node::xmlBase() const {
    // Takes the nearest element that has the attribute, starting with the node itself, and returns
    // the value as written. resolvedBase() is the one that combines it with outer bases and the
    // document's URL.
    for (xmlNodePtr n = node_; n && n->type == XML_ELEMENT_NODE; n = n->parent)
        for (xmlAttrPtr a = n->properties; a; a = a->next)
            if (qnameEquals(a->ns, a->name, "xml:base"))
                return attrValue(a);
    return {};
}

std::string Node::resolvedBase() const {
    if (!node_)
        return {};
    return takeXmlString(xmlNodeGetBase(node_->doc, node_));
}

int Node::line() const {
    return node_ ? static_cast<int>(xmlGetLineNo(node_)) : 0;
}

// ---------------------------------------------------------------------------------------------

Document::Document(Document &&other) noexcept
    : doc_(other.doc_), wellFormed_(other.wellFormed_), errors_(std::move(other.errors_)) {
    // The source must let go of the tree, or both destructors would free it. The tree does not
    // move, so Nodes taken earlier stay usable.
    other.doc_ = nullptr;
}

Document &Document::operator=(Document &&other) noexcept {
    if (this != &other) {
        // Frees the tree held so far, which ends the life of all Nodes taken from it.
        if (doc_)
            xmlFreeDoc(doc_);
        doc_ = other.doc_;
        wellFormed_ = other.wellFormed_;
        errors_ = std::move(other.errors_);
        other.doc_ = nullptr;
    }
    return *this;
}

Document::~Document() {
    if (doc_)
        xmlFreeDoc(doc_);
}

Node Document::root() const {
    return doc_ ? Node(xmlDocGetRootElement(doc_)) : Node();
}

std::string Document::encoding() const {
    return doc_ && doc_->encoding ? C(doc_->encoding) : "";
}

std::string Document::errorText(std::size_t maxErrors) const {
    std::string out;
    for (std::size_t i = 0; i < errors_.size() && i < maxErrors; ++i) {
        if (!out.empty())
            out += '\n';
        if (errors_[i].line > 0)
            out += "line " + std::to_string(errors_[i].line) + ": ";
        out += errors_[i].message;
    }
    return out;
}

// Reports failure through the result: the Document then has an empty root and at least one entry
// in its error list. A tree that was recovered from broken input comes back together with its
// errors.
Document Document::parse(std::string_view bytes, const ParseOptions &options) {
    ensureInitialised();
    Document result;
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        result.errors_.push_back({0, 0, XML_ERR_NO_MEMORY, true, "Document too large"});
        return result;
    }
    std::vector<ParseError> repairs;
    const EntityResolver resolver =
        options.resolveEntity ? options.resolveEntity : EntityResolver(ResolveHtmlEntity);
    RepairContext repair(bytes, resolver, repairs);
    const std::string encoding = effectiveEncoding(bytes, options.encoding);
    if (asciiCompatible(encoding)) {
        // Only in UTF-8 can a byte from 0x80 up be malformed. In an encoding such as ISO-8859-1 it
        // is a character of its own and is left to libxml2's converter.
        repair.utf8 = encoding.empty() || encoding == "UTF-8" || encoding == "UTF8";
        repair.run();
        // From here bytes points into repair.out, so repair must live until libxml2 has read the
        // input.
        if (repair.changed)
            bytes = repair.out;
    }

    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        result.errors_.push_back({0, 0, XML_ERR_NO_MEMORY, true, "Out of memory"});
        return result;
    }
    ParseState state;
    state.errors = &result.errors_;
    // The state lives on the stack of this call, and the pointer to it is cleared again before the
    // context is freed.
    ctxt->_private = &state;
    xmlSAXHandlerPtr sax = ctxt->sax;
    sax->serror = structuredError;
    sax->startElementNs = onStartElementNs;
    sax->endElementNs = onEndElementNs;
    sax->characters = onCharacters;
    // White space between elements takes the same path as other text and so stays in the tree.
    sax->ignorableWhitespace = onCharacters;
    sax->cdataBlock = onCData;
    sax->comment = onComment;
    sax->processingInstruction = onPI;
    sax->reference = onReference;
    sax->getEntity = onGetEntity;

    // The current parse and the thread's error handler are saved here and put back after the read,
    // so that an enclosing parse or a caller with its own handler goes on as before.
    ParseState *previousParse = tCurrentParse;
    tCurrentParse = &state;
    void *previousErrorContext = xmlStructuredErrorContext;
    xmlStructuredErrorFunc previousError = xmlStructuredError;
    xmlSetStructuredErrorFunc(&state, threadError);

    xmlDocPtr doc =
        xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()),
                          options.url.empty() ? nullptr : options.url.c_str(),
                          options.encoding.empty() ? nullptr : options.encoding.c_str(), kParseOptions);

    xmlSetStructuredErrorFunc(previousErrorContext, previousError);
    tCurrentParse = previousParse;
    ctxt->_private = nullptr;
    xmlFreeParserCtxt(ctxt);

    // Repairs first: they happened before anything libxml2 reports.
    if (!repairs.empty()) {
        repairs.insert(repairs.end(), result.errors_.begin(), result.errors_.end());
        // Up to 100 notes and 100 errors can come together. The cut takes from the end, so
        // libxml2's errors are dropped before the notes.
        if (repairs.size() > kMaxErrors)
            repairs.resize(kMaxErrors);
        result.errors_ = std::move(repairs);
    }
    if (!doc) {
        // Makes sure that a parse without a tree gives a reason.
        if (result.errors_.empty())
            result.errors_.push_back({0, 0, XML_ERR_DOCUMENT_EMPTY, true, "Document is empty"});
        return result;
    }
    if (state.loopDetected) {
        // Following such a reference would never end, so the tree is dropped without being
        // expanded.
        xmlFreeDoc(doc);
        return result;
    }
    Expander expander{doc, options.maxEntityExpansion};
    // Starting from the document node instead of the root also removes comments before and behind
    // the root element. libxml2 lays out xmlDoc and xmlNode alike at their start, which makes the
    // cast possible.
    expander.children(reinterpret_cast<xmlNodePtr>(doc), 0);
    if (expander.exceeded) {
        xmlFreeDoc(doc);
        result.errors_.push_back({0, 0, XML_ERR_ENTITY_LOOP, true, "Entity expansion exceeds the limit"});
        return result;
    }
    result.doc_ = doc;
    // Repair notes and warnings count here too: the flag is true only when there was nothing at
    // all to report.
    result.wellFormed_ = !state.anyError && result.errors_.empty();
    return result;
}

Document Document::parseFile(const std::filesystem::path &path, const ParseOptions &options) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in)
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        Document result;
        result.errors_.push_back({0, 0, XML_IO_LOAD_ERROR, true, "Cannot read file " + path.string()});
        return result;
    }
    ParseOptions withUrl = options;
    // The path becomes the base of the document, against which resolvedBase() works; a URL given
    // by the caller takes precedence.
    if (withUrl.url.empty())
        withUrl.url = path.string();
    return parse(bytes, withUrl);
}

std::string ResolveUri(std::string_view reference, std::string_view base) {
    // A string_view need not end in a zero, which libxml2 relies on, hence the copies.
    std::string ref(reference), b(base);
    xmlChar *out = xmlBuildURI(X(ref.c_str()), X(b.c_str()));
    if (!out)
        return ref;
    return takeXmlString(out);
}

std::string SanitizeXmlText(std::string_view text) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        // Looks for the first byte that may need work. Plain ASCII text without control
        // characters, the common case, is returned without decoding.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 || isControlByte(c))
            break;
    }
    if (i == text.size())
        return std::string(text);
    std::string out(text.substr(0, i));
    out.reserve(text.size());
    while (i < text.size()) {
        char32_t cp;
        std::size_t len = platform::utf8::Decode(text, i, cp);
        if (len == 0) {
            platform::utf8::Append(out, 0xFFFD);
            ++i;
            continue;
        }
        // A well-formed character that XML forbids is dropped without a mark, while a malformed
        // byte leaves U+FFFD: "a", 0x01, "b" gives "ab". Markup characters are kept as they are
        // and get escaped when the tree is written.
        if (isXmlChar(cp))
            out.append(text.data() + i, len);
        i += len;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::string checkedName(std::string_view name) {
    std::string n(name);
    // xmlValidateQName returns 0 for a valid name, and its 0 argument rules out spaces around it.
    // A bad name throws, as writing it would give a document that cannot be read back.
    if (n.empty() || xmlValidateQName(X(n.c_str()), 0) != 0)
        throw std::invalid_argument("Not an XML name: \"" + n + "\"");
    return n;
}

// Creates an element without linking it in. When the prefix is known at the parent, the node gets
// that namespace and the local name. When it is not, the node keeps the full name, such as
// "media:title", until setAttribute declares the prefix and bindNamespace splits the name.
xmlNodePtr newElement(xmlNodePtr parent, xmlDocPtr doc, std::string_view qname) {
    std::string n = checkedName(qname);
    std::size_t colon = n.find(':');
    xmlNsPtr ns = nullptr;
    if (colon != std::string::npos) {
        std::string prefix = n.substr(0, colon);
        ns = parent ? xmlSearchNs(doc, parent, X(prefix.c_str())) : nullptr;
        if (ns)
            n = n.substr(colon + 1);
    } else if (parent) {
        // An element without a prefix takes over the default namespace in force at the parent, or
        // none.
        ns = xmlSearchNs(doc, parent, nullptr);
    }
    xmlNodePtr node = xmlNewDocNode(doc, ns, X(n.c_str()), nullptr);
    if (!node)
        throw std::bad_alloc();
    return node;
}

// A declaration made after the element exists binds the element itself and its children where
// they used the prefix unbound.
void bindNamespace(xmlNodePtr node, xmlNsPtr ns) {
    std::string prefix = ns->prefix ? C(ns->prefix) : "";
    // A lambda has no name to call itself by, so it receives itself as an argument.
    const auto bind = [&](xmlNodePtr n, const auto &self) -> void {
        if (n->type != XML_ELEMENT_NODE)
            return;
        // An element that already has a namespace keeps it, but its children are still visited.
        if (!n->ns) {
            std::string name = C(n->name);
            std::size_t colon = name.find(':');
            // The colon must stand right behind the prefix, so "media" matches "media:title" and
            // not "mediax:title". The name is then cut to "title", because libxml2 writes the
            // prefix from the namespace and would otherwise print it twice.
            if (prefix.empty() ? colon == std::string::npos
                               : (colon == prefix.size() && name.starts_with(prefix))) {
                if (!prefix.empty())
                    xmlNodeSetName(n, X(name.substr(colon + 1).c_str()));
                xmlSetNs(n, ns);
            }
        }
        for (xmlNodePtr c = n->children; c; c = c->next)
            self(c, self);
    };
    bind(node, bind);
}

} // namespace

WriterElement WriterElement::appendElement(std::string_view name) {
    xmlNodePtr child = newElement(node_, node_->doc, name);
    xmlAddChild(node_, child);
    return WriterElement(child);
}

WriterElement WriterElement::prependElement(std::string_view name) {
    xmlNodePtr child = newElement(node_, node_->doc, name);
    // With no child to put it in front of, the new element is simply added.
    if (node_->children)
        xmlAddPrevSibling(node_->children, child);
    else
        xmlAddChild(node_, child);
    return WriterElement(child);
}

WriterElement WriterElement::appendTextElement(std::string_view name, std::string_view text) {
    WriterElement child = appendElement(name);
    child.appendText(text);
    return child;
}

WriterElement &WriterElement::setAttribute(std::string_view name, std::string_view value) {
    std::string n = checkedName(name);
    std::string v = SanitizeXmlText(value);
    // A prefix should be declared before attributes that use it are set: bindNamespace goes
    // through elements only, and an attribute set earlier keeps its full name, colon included.
    if (n == "xmlns" || n.starts_with("xmlns:")) {
        std::string prefix = n == "xmlns" ? "" : n.substr(6);
        xmlNsPtr ns = xmlNewNs(node_, X(v.c_str()), prefix.empty() ? nullptr : X(prefix.c_str()));
        // xmlNewNs gives null when this element already declares the prefix; the first declaration
        // then stays in force.
        if (ns)
            bindNamespace(node_, ns);
        return *this;
    }
    std::size_t colon = n.find(':');
    if (colon != std::string::npos) {
        std::string prefix = n.substr(0, colon);
        // The search covers the outer elements and the built-in "xml" prefix, so "xml:lang" needs
        // no declaration. An unknown prefix falls through and is stored as part of the name.
        if (xmlNsPtr ns = xmlSearchNs(node_->doc, node_, X(prefix.c_str()))) {
            xmlSetNsProp(node_, ns, X(n.substr(colon + 1).c_str()), X(v.c_str()));
            return *this;
        }
    }
    // Replaces the value of an attribute that exists already. The value is passed unescaped, and
    // libxml2 escapes it when writing.
    xmlSetProp(node_, X(n.c_str()), X(v.c_str()));
    return *this;
}

WriterElement &WriterElement::appendText(std::string_view text) {
    std::string t = SanitizeXmlText(text);
    // xmlAddChild joins the text to a text node that is already last and frees the new one, so the
    // new node must not be used afterwards.
    if (!t.empty())
        xmlAddChild(node_, xmlNewDocTextLen(node_->doc, X(t.c_str()), static_cast<int>(t.size())));
    return *this;
}

WriterElement &WriterElement::appendCData(std::string_view text) {
    std::string t = SanitizeXmlText(text);
    // Unlike appendText, this adds a section even for empty text.
    xmlAddChild(node_, xmlNewCDataBlock(node_->doc, X(t.c_str()), static_cast<int>(t.size())));
    return *this;
}

DocumentWriter::DocumentWriter(std::string_view rootName) {
    ensureInitialised();
    doc_ = xmlNewDoc(X("1.0"));
    if (!doc_)
        throw std::bad_alloc();
    // A destructor does not run for an object whose constructor throws, so the document must be
    // freed here when the root name is refused.
    try {
        xmlDocSetRootElement(doc_, newElement(nullptr, doc_, rootName));
    } catch (...) {
        xmlFreeDoc(doc_);
        throw;
    }
}

DocumentWriter::~DocumentWriter() {
    xmlFreeDoc(doc_);
}

WriterElement DocumentWriter::root() {
    return WriterElement(xmlDocGetRootElement(doc_));
}

std::string DocumentWriter::toString(bool indent) const {
    xmlChar *mem = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(doc_, &mem, &len, "UTF-8", indent ? 1 : 0);
    // A null buffer is the sign of failure; otherwise the buffer belongs to the caller and goes
    // back through xmlFree.
    if (!mem)
        throw std::runtime_error("XML serialisation failed");
    std::string out(C(mem), static_cast<std::size_t>(len));
    xmlFree(mem);
    return out;
}

// Writes a temporary file beside the target and renames it over the target, so a failed write
// leaves the old file in place. The same folder keeps the rename within one file system.
void DocumentWriter::saveFile(const std::filesystem::path &path, bool indent) const {
    const std::string text = toString(indent);
    std::filesystem::path temp = path;
    static std::atomic<unsigned> counter{0};
    // The process id separates programs and the counter separates calls within one: "a.xml"
    // becomes "a.xml.tmp812-0" and, on the next call, "a.xml.tmp812-1" in a process with id 812.
    temp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a full disk may show only now; the stream is tested after
        // it for that reason.
        out.close();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            throw std::runtime_error("Cannot write " + path.string());
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw std::runtime_error("Cannot replace " + path.string() + ": " + ec.message());
    }
}

} // namespace platform::xml
