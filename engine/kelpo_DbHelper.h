// The insert helper: the one place through which the store inserts rows whose new id it needs at
// once (feeds, articles, folders, custom fields, links, keywords), the find-or-insert of the
// shared dictionary rows with a bounded retry, and the storage of the custom tags a feed parser
// gathered.
//
// Ids come back through INSERT ... RETURNING: reading the generator after the insert could hand
// out the id of another insert into the same table made outside this helper.
//
// Dictionary rows (links, keywords, custom-field definitions, attribute names) are looked up in a
// read-committed transaction of the helper's own, so a row another worker committed after the
// caller's transaction began is found, not inserted a second time. A missing row is inserted and
// committed at once in a no-wait transaction of the helper's own under Lock; a conflict fails at
// once and is retried (at most 10 tries, 100 ms apart) with Lock released, so no worker ever waits
// on the database while it holds Lock.
//
// Locks of the store, when nested: the folder tree's, then the global filter lock, then Lock.
// The helper takes no other lock while it holds Lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelpo_Compability.h"

namespace kelpo {

class TNewCustomTagsClass;

class TkelpoDbHelper {
public:
    TkelpoDbHelper();
    ~TkelpoDbHelper();
    TkelpoDbHelper(const TkelpoDbHelper &) = delete;
    TkelpoDbHelper &operator=(const TkelpoDbHelper &) = delete;

    // Serialises the dictionary inserts and the duplicate checks of the value rows.
    std::recursive_mutex Lock;
    // Set once by the engine when it stops its workers; the operations then refuse work (EAbort).
    std::atomic<bool> Aborted{false};

    // Rows inserted in the query's transaction (the caller commits). Results are the new ids.
    int32_t InsertFeed(TQueryWrapper *query, const std::string &feedType, const std::string &language,
                       const std::string &title, const std::string &link, int32_t parentFeedId);
    int32_t InsertArticle(TQueryWrapper *query, int32_t feedId);
    int32_t InsertFolder(TQueryWrapper *query, int32_t parentFolderId, int16_t weight,
                         const std::string &name);
    void InsertFeedNamespace(TQueryWrapper *query, int32_t feedId, const std::string &prefix,
                             const std::string &namespaceUri);
    int32_t InsertCustomFieldDefinition(TQueryWrapper *query, const std::string &tagName);
    int32_t InsertCustomFieldAttribute(TQueryWrapper *query, const std::string &attrName);
    int32_t InsertKeyword(TQueryWrapper *query, const std::string &keyword, uint8_t userDefined,
                          int32_t parentKeywordId);

    // Dictionary look-ups in the helper's own read-committed transaction; -1 when no row.
    int32_t FindCustomFieldDefinition(TQueryWrapper *query, const std::string &tagName);
    int32_t FindCustomFieldAttribute(TQueryWrapper *query, const std::string &attrName);
    int32_t FindLink(TQueryWrapper *query, const std::string &link);
    int32_t FindKeyword(TQueryWrapper *query, const std::string &keyword);

    // Find or insert with retries. FindOrInsertLink gives -1 when every try failed.
    int32_t FindOrInsertLink(TQueryWrapper *query, const std::string &link);
    int32_t FindOrInsertCustomFieldDefinition(TQueryWrapper *query, const std::string &tagName);
    int32_t FindOrInsertCustomFieldAttribute(TQueryWrapper *query, const std::string &attrName);
    int32_t FindOrInsertKeyword(TQueryWrapper *query, const std::string &keyword, uint8_t userDefined);
    // FindOrInsertLink for several links, the new ones committed together: one id per link, in
    // order, -1 for a link whose every try failed.
    std::vector<int32_t> FindOrInsertLinks(TQueryWrapper *query, const std::vector<std::string> &links);
    // Each article joined to its link, the link found or inserted, all pairs in one statement each
    // and one commit (under the helper's lock, so no other writer of links races it); a pair
    // already joined stays as it is. In order: true for a pair joined, false where its statement or
    // the commit failed (the caller may take the slower road for those).
    std::vector<bool> JoinArticleLinks(TQueryWrapper *query,
                                       const std::vector<std::pair<int32_t, std::string>> &pairs);

    // Value rows of custom fields: -1 when the owner already has this value for the definition.
    // With the query's transaction active the row joins it; otherwise the helper commits it in a
    // transaction of its own. The feed variant gives -1 on an error, the article variant raises it.
    int32_t InsertFeedCustomField(TQueryWrapper *query, int32_t feedId, int32_t customFieldId,
                                  const std::string &value);
    int32_t InsertArticleCustomField(TQueryWrapper *query, int32_t articleId, int32_t customFieldId,
                                     const std::string &value);

    // Finds or inserts the keyword and links it to the article (once). The link row joins the
    // query's transaction when that is active, else it is committed at once. Keyword id, or -1.
    int32_t AddArticleKeyword(TQueryWrapper *query, int32_t articleId, const std::string &keyword,
                              uint8_t userDefined);

    // The custom tags of a feed (nothing when skip is set).
    void StoreFeedCustomTags(TQueryWrapper *query, int32_t feedId, TNewCustomTagsClass *nodes, bool skip);
    // The flagged nodes of each collection; a node named "cmdinscategory:" becomes keywords split
    // by the separator characters. An error of one node is swallowed and the next follows.
    void StoreArticleCustomTags(TQueryWrapper *query, const std::vector<TNewCustomTagsClass *> &collections,
                                const std::string &separators);
    // The category text split by the separator characters into distinct keywords of the article.
    bool StoreCategoryKeywords(TQueryWrapper *query, int32_t articleId, const std::string &separators,
                               const std::string &text);

    // A new article's keywords go in with its row: the links first, in the row's own transaction,
    // so the keyword-cache trigger finds no row to rewrite, then the row with the cache the trigger
    // would have built. A document's keywords, once found: stored text -> (id, text as stored).
    using TKeywordMemo = std::unordered_map<std::string, std::pair<int32_t, std::string>>;
    static bool IsCategoryTag(const std::string &name);
    // The distinct keywords the category texts name, in link order (as StoreArticleCustomTags links
    // them), found or inserted: (id, stored text); one whose every try failed is left out.
    std::vector<std::pair<int32_t, std::string>> ArticleKeywords(TQueryWrapper *query,
                                                                 const std::vector<std::string> &texts,
                                                                 const std::string &separators,
                                                                 TKeywordMemo &memo);
    // The cache the trigger leaves on an article with an empty one once these keywords are linked
    // in this order.
    static std::string KeywordCacheOf(const std::vector<std::string> &keywords);
    // Draws a new article id and links it to the keywords, in the query's transaction, in one
    // statement (all or nothing). The article's row must follow in the same transaction. 0 when
    // there are more links than the statement takes.
    int32_t LinkNewArticle(TQueryWrapper *query, const std::vector<int32_t> &keywordIds);

    // The pieces of a category text: split at the (ASCII) separator characters, trimmed of blanks
    // and control characters, empty and repeated pieces (in any letter case) dropped. Without
    // separators the whole text is the one piece.
    static std::vector<std::string> SplitCategory(const std::string &separators, const std::string &text);
    // Every character to upper case and then to lower case (Unicode case tables).
    static std::string FoldKeyword(std::string_view text);
    // Valid UTF-8 (an invalid sequence becomes U+FFFD) of at most maxChars characters.
    static std::string ColumnText(std::string_view text, size_t maxChars);

    struct TSession;
    struct TCallerStatements;

private:
    TSession *AcquireSession(TQueryWrapper *query);
    void ReleaseSession(TSession *session);
    int32_t LookUp(TQueryWrapper *query, int kind, const std::string &value);
    int32_t FindOrInsert(TQueryWrapper *query, int kind, const std::string &value, uint8_t userDefined,
                         bool abortIsFailedTry, int32_t failResult);
    std::vector<int32_t> FindOrInsertMany(TQueryWrapper *query, int kind,
                                          const std::vector<std::string> &values, uint8_t userDefined,
                                          bool abortIsFailedTry, int32_t failResult);
    void LinkArticleKeyword(TQueryWrapper *query, int32_t articleId, int32_t keywordId);
    // The category texts of several articles (article id, text), as StoreCategoryKeywords would
    // store each in turn; errors are swallowed.
    void StoreCategoryKeywordsOf(TQueryWrapper *query,
                                 const std::vector<std::pair<int32_t, std::string>> &texts,
                                 const std::string &separators);
    int32_t InsertCustomFieldValue(TQueryWrapper *query, bool forFeed, int32_t ownerId, int32_t customFieldId,
                                   const std::string &value);
    void InsertAttributeValue(TQueryWrapper *query, bool forFeed, int32_t valueId, int32_t attrId,
                              const std::string &value);
    void CheckAborted() const;
    // One statement in the caller's transaction on the helper's statement prepared for it; the
    // caller's query is closed and cleared first. Gives the first column of the row, 0 for none.
    int64_t RunInCaller(TQueryWrapper *query, const char *sql,
                        const std::function<void(TQueryWrapper &)> &bind, bool returnsRow);
    int32_t RunOnQuery(TQueryWrapper *query, const char *sql,
                       const std::function<void(TQueryWrapper &)> &bind, bool returnsRow) {
        return static_cast<int32_t>(RunInCaller(query, sql, bind, returnsRow));
    }
    TCallerStatements *AcquireCaller(platform::fb::Transaction *transaction);
    void ReleaseCaller(TCallerStatements *statements);

    std::mutex FSessionsLock; // a leaf lock: guards FSessions only
    std::vector<std::unique_ptr<TSession>> FSessions;
    std::map<platform::fb::Transaction *, std::unique_ptr<TCallerStatements>> FCallers; // also FSessionsLock
};

// The single instance, created by the engine; null until then.
extern TkelpoDbHelper *GlobalDbHelper;
// Creates GlobalDbHelper; raises "DB helper class already exists !" when it is already set.
void CreateGlobalDbHelper();
// Frees GlobalDbHelper (errors swallowed) and sets it back to null. Only the engine whose
// CreateGlobalDbHelper succeeded calls it.
void FreeGlobalDbHelper();

} // namespace kelpo
