// The parts of the feed worker that its source files share: small helpers and the working state
// of one document. Only the worker's own sources include it.
#pragma once

#include "kelpo_BaseClasses.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "kelpo_WorkerThreadPrAtomRssFeeds.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelpo {

namespace worker_detail {

using platform::xml::Node;
using platform::xml::NodeKind;

constexpr const char *cCategoryTag = "cmdinscategory:";
constexpr const char *cRdfSyntaxNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns";
constexpr const char *cAtom10Ns = "http://www.w3.org/2005/Atom";
constexpr const char *cAtom03Ns = "http://purl.org/atom/ns";
constexpr int32_t cFailureCode = 999;
constexpr TDateTime cOneMinute = 1.0 / 1440.0;

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Runs of white space become one blank; no white space at either end.
inline std::string collapseWhitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (char c : text) {
        if (isSpace(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending)
            out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

inline int32_t toIntOrZero(const std::string &text) {
    const std::string t = Trim(text);
    if (t.empty())
        return 0;
    try {
        size_t used = 0;
        const long long v = std::stoll(t, &used);
        if (used != t.size() || v < INT32_MIN || v > INT32_MAX)
            return 0;
        return static_cast<int32_t>(v);
    } catch (...) {
        return 0;
    }
}

inline TDateTime localTodayUtc() {
    return LocalToUtc(std::floor(CurrentLocalTime()));
}

// Whether a Last-Modified header gives a usable instant.
inline bool readLastModified(const std::string &header, TDateTime &utc) {
    if (Trim(header).empty())
        return false;
    return ParseHttpDate(Trim(header), utc);
}

// Gives the first column of the statement's row (INSERT ... RETURNING), 0 when it has none.
inline int32_t runStatement(TQueryWrapper *q, const TStrings &lines,
                            const std::function<void(TQueryWrapper &)> &bind) {
    SafeClose(q);
    q->sql().clear();
    for (const auto &line : lines)
        q->sql().add(line);
    q->prepare();
    if (bind)
        bind(*q);
    ExecTimed(q);
    const int32_t first = q->eof() ? 0 : q->fieldAsInt(0);
    SafeClose(q);
    SafeUnprepare(q);
    return first;
}

inline void setText(TQueryWrapper &q, int index, std::string_view text, size_t column) {
    q.setParamString(index, CutToColumn(text, column));
}

} // namespace worker_detail

// A stored article as the identity test needs it.
struct TkelpoWorkerThreadPrAtomRssFeeds::TStoredArticle {
    int32_t Id = 0;
    std::string Guid;
    std::string ArticleMD5;
    TDateTime Modified = -1;
    bool Deleted = false;
};

// The identity of an item, read once. For Atom also the texts it was taken from, which are the
// texts stored.
struct TkelpoWorkerThreadPrAtomRssFeeds::TItemIdentity {
    std::string guid; // the explicit guid or id, else the digest
    bool explicitGuid = false;
    std::string digest;
    std::string title, content, summary; // Atom
};

// What a document gives the feed's row.
struct TkelpoWorkerThreadPrAtomRssFeeds::TFeedRowValues {
    std::string homepage, description, modifiedZone, createdZone, language, title;
    TDateTime pageLastModified = 0, modified = 0, created = 0, now = 0, next = 0;
    bool hasPageLastModified = false;
    bool writeLanguage = false; // RSS names it; Atom's went in with the new row
};

// What an item names beside its row: stored once the row is written (a new row has no id before).
struct TkelpoWorkerThreadPrAtomRssFeeds::TPendingChildren {
    struct Enclosure {
        std::string type;
        int32_t length;
        std::string address;
    };
    std::vector<Enclosure> enclosures;
    std::vector<std::string> relatedLinks;
};

// One document being processed: its inputs and the working lists of the processors.
struct TkelpoWorkerThreadPrAtomRssFeeds::TDocument {
    std::string fingerprint;
    TkelpoTrdJobPropClass *result = nullptr;
    TFeedProperty *stored = nullptr;
    platform::xml::Document xml;
    platform::xml::Node root;
    int32_t feedId = -1;
    bool storedFeed = false;
    std::unique_ptr<TNewCustomTagsClass> feedTags = std::make_unique<TNewCustomTagsClass>();
    std::vector<std::unique_ptr<TNewCustomTagsClass>> itemTags;
    std::vector<std::pair<std::string, int32_t>> links;
    // The stored articles the document's items may match, in the order they are tried (rows with
    // deleted = 0 first); looked up once, before any item is written.
    std::vector<TStoredArticle> stored_;
    std::unordered_map<std::string, size_t> byGuid, byDigest; // the first row of each value
    bool storedLoaded = false;
    std::unordered_map<const void *, TItemIdentity> identities; // per item element
    std::string rootBase; // RFC 3986 base of the root: its xml:base against the document's address
    TkelpoDbHelper::TKeywordMemo keywords; // the keywords of the new articles' categories
};

} // namespace kelpo
