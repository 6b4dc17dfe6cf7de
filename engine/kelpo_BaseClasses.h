// The store's row objects and the database-backed collections over them: feeds, articles, their
// enclosures, keywords, links, web pages and custom fields, the purge of articles and the deletion
// of feeds, and the in-memory custom-tag tree the feed parser gathers for the insert helper.
//
// A collection owns its row objects; a row object lives until its collection's next Clear, load
// or destruction. Setters of the row objects write through at once on the owner's session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelpo_Compability.h"
#include "kelpo_Msg.h"
#include "kelpo_Struct.h"

namespace kelpo {

class TBaseProperty;
class TBaseClass;
class TArticles;
class TArticleProperty;
class TArticleLinks;
class TArticleKeyWords;
class TArticleWebPage;
class TEnclosures;
class TFeedCustomTags;
class TArticleCustomTags;
class TCustomTagAttributes;
class TNewCustomTagsClass;

// ---------------------------------------------------------------------------------------------
// Shared helpers

// Sizes (in characters) of the text columns that the store fills from feed data. Every column of
// the schema is UTF8, so a size counts characters, not bytes.
namespace ColumnSize {
constexpr size_t FeedTitle = 512;
constexpr size_t FeedLink = 1000;
constexpr size_t FeedUserName = 50;
constexpr size_t FeedPassword = 255;
constexpr size_t FeedKeywordSeparator = 5;
constexpr size_t ArticleGuid = 255;
constexpr size_t ArticleTitle = 512;
constexpr size_t ArticleSummary = 1000;
constexpr size_t ArticleCreator = 128;
constexpr size_t ArticleLink = 1000;
constexpr size_t ArticleMD5 = 200;
constexpr size_t KeywordCache = 3000;
constexpr size_t KeywordValue = 512;
constexpr size_t LinkValue = 1000;
constexpr size_t CustomFieldTag = 200;
constexpr size_t CustomFieldValue = 1000;
constexpr size_t AttributeName = 255;
constexpr size_t AttributeValue = 1000;
constexpr size_t EnclosureUrl = 512;
constexpr size_t EnclosureType = 85;
constexpr size_t EnclosureFile = 512;
constexpr size_t FolderName = 512;
} // namespace ColumnSize

// The text as valid UTF-8 of at most maxChars characters; a multi-byte sequence is never
// split. Every text bound to a sized column goes through this, before a look-up and before the
// insert alike, so the row stored is the row found again.
std::string CutToColumn(std::string_view text, size_t maxChars);
// Number of UTF-8 characters (lead bytes) in the text.
size_t Utf8CharCount(std::string_view text);

// The current time as a date-time, in UTC and in local time. Stored times are always UTC.
TDateTime CurrentUtcTime();
TDateTime CurrentLocalTime();

class TFeedProperty;
// The columns every feed load reads ("title,link,...,lastHTTPCode", each with the prefix), and
// their reader from column first on; gives the column after them. readFingerprint false leaves
// FeedMD5 empty.
std::string FeedRowColumns(const std::string &prefix);
int ReadFeedRowColumns(TQueryWrapper &q, int first, TFeedProperty &feed, bool readFingerprint);

// ---------------------------------------------------------------------------------------------
// Row objects and collections

// Change codes raised through TBaseProperty::OnChange.
enum : int32_t {
    cChangeArchiveSize = 1000,
    cChangeUpdateInterval = 1001,
    cChangeFeedTitle = 1002,
    cChangeFeedLink = 1003,
    cChangeUserName = 1004,
    cChangePassword = 1005,
    cChangeKeywordSeparator = 1007,
    cChangeRtlEnabled = 1008,
    cChangeReadStatus = 2000,
    cChangeFlag = 2001,
    cChangeKeywordRemoved = 2002,
    cChangeKeywordCache = 2003,
};

// (row object that changed, its Tag, change code)
using TPropertyChangeEvent = std::function<void(TBaseProperty *sender, int32_t tag, int32_t code)>;

// The base of every row object.
class TBaseProperty {
public:
    TBaseProperty() = default;
    virtual ~TBaseProperty() = default;
    TBaseProperty(const TBaseProperty &) = delete;
    TBaseProperty &operator=(const TBaseProperty &) = delete;

    TPropertyChangeEvent OnChange; // raised by the write-through setters after a successful store
    int32_t Tag = 0;               // free for the holder; passed back to OnChange

    // Raises OnChange (when assigned) with this row object, its Tag and the code.
    void DoChange(int32_t code) {
        if (OnChange)
            OnChange(this, Tag, code);
    }
};

// The base of every database-backed collection.
class TBaseClass {
public:
    explicit TBaseClass(TDbConnWrapper *connection);
    // Releases the session and frees the row objects. A destructor must not throw, so while a
    // statement of this collection runs the session is left alone instead of freed under it.
    virtual ~TBaseClass();
    TBaseClass(const TBaseClass &) = delete;
    TBaseClass &operator=(const TBaseClass &) = delete;

    virtual void Clear() = 0;
    // EnsureSession, then Load(OwnerId, orderBy, count, 0). Classes with a skip argument use it.
    virtual void Reload(const std::string &orderBy, int count, int skip = 0);
    virtual void Load(int32_t ownerId, const std::string &orderBy, int count, int skip) = 0;

    int Count() const { return static_cast<int>(FItems.size()); }
    // Runs the collection's query through ExecTimed with Busy set for the duration.
    void ExecQuery();
    // On first use a pooled transaction bound to Database and a pooled query on it.
    void EnsureSession();

    const std::vector<std::unique_ptr<TBaseProperty>> &Items() const { return FItems; }

    bool Loaded = false;
    int32_t OwnerId = 0;
    std::atomic<bool> Aborted{false}; // set by a caller to end a running load loop early
    std::atomic<bool> Busy{false};
    TDbConnWrapper *Database = nullptr;
    TTranWrapper *Transaction = nullptr;
    TQueryWrapper *Query = nullptr;

protected:
    // Frees every row object; Loaded false.
    void ClearItems();
    // The load convention: session, clear, abort flag, one transaction, rollback on error.
    // onRow makes the row object of the current row and appends it. Returns false when a silent
    // abort was swallowed (swallowAbort).
    bool RunCollectionLoad(const TStrings &sql, const std::function<void(TQueryWrapper &)> &onRow,
                           bool swallowAbort, const std::function<void(TQueryWrapper &)> &bind = nullptr);
    // An integer read by one statement in its own load transaction (the count statements).
    int64_t ReadCount(const TStrings &sql);

    std::vector<std::unique_ptr<TBaseProperty>> FItems;
};

// ---------------------------------------------------------------------------------------------
// Feeds

class TFeedProperty : public TBaseProperty {
public:
    TFeedProperty(TBaseClass *owner, int32_t feedId);
    ~TFeedProperty() override;

    // "Parent class is missing or invalid id !" without owner or with an id below 1.
    void CheckValid() const;
    // The clear text of Password.
    std::string GetPassword() const;

    void SetTitle(const std::string &value);
    void SetLink(const std::string &value);
    void SetRtlEnabled(int16_t value);
    void SetUserName(const std::string &value);
    void SetPassword(const std::string &clearText);
    void SetArchiveSize(int32_t value);
    void SetUpdateInterval(int32_t minutes);
    void SetKeywordSeparator(const std::string &value);

    int32_t ParentFeedId = 0;
    TBaseClass *Owner = nullptr;
    TDbConnWrapper *Database = nullptr;
    std::unique_ptr<TArticles> Articles;         // bound to this feed id, not loaded until asked
    std::unique_ptr<TFeedCustomTags> CustomTags; // bound to this feed id
    bool IsOPML = false;
    int32_t UpdateInterval = 0; // minutes; -2 when SkipFeed
    int32_t Id = 0;
    std::string Title;
    std::string Link;
    std::string Homepage;
    std::string Favicon;
    std::string Image;
    std::string ETag;
    std::string FeedMD5;
    std::string UserName;
    std::string Password; // scrambled, as stored
    TDateTime FeedModified = -1.0;
    TDateTime PageLastModified = -1.0;
    double HttpGetTime = 0;       // seconds
    TDateTime LastFeedUpdate = 0; // UTC
    TDateTime NextFeedUpdate = 0; // UTC
    int32_t ArchiveSize = 0;
    bool SkipFeed = false;
    int16_t Rating = 0;
    std::string KeywordSeparator;
    int32_t LastHTTPCode = 0; // the column is INTEGER: 2147483647 marks a feed already stored
    int16_t RtlEnabled = 0;

private:
    // One UPDATE on the owner's session (rollback and re-raise on error).
    void Store(const TStrings &sql, const std::function<void(TQueryWrapper &)> &bind);
    void CheckOwnerQueryClosed() const;
};

class TFeeds : public TBaseClass {
public:
    explicit TFeeds(TDbConnWrapper *connection);
    ~TFeeds() override;

    // "Feed index out of bounds !" outside 0..Count-1.
    TFeedProperty *GetItem(int index) const;
    // An empty list loads nothing (Loaded stays false); [0] loads every feed. The order text may
    // carry "[AllowOPML]" to include OPML feeds.
    virtual int LoadByIds(const TDynIntArray &ids, const std::string &orderBy, int count, int skip);
    void Clear() override;
    // LoadByIds with [feedId]; the skip argument is not passed on.
    void Load(int32_t feedId, const std::string &orderBy, int count, int skip) override;

    // Marks the feed for deletion (link "DELMARKED:"..., skipped, its articles deleted) or deletes it
    // with its articles (tombstones kept) and custom fields, on the caller's query and transaction.
    static void DeleteFeed(TQueryWrapper *query, int32_t feedId, bool markOnly);
};

// A feed collection that reads nothing.
class TOPMLFeeds : public TFeeds {
public:
    using TFeeds::TFeeds;
    int LoadByIds(const TDynIntArray &ids, const std::string &orderBy, int count, int skip) override;
};

// ---------------------------------------------------------------------------------------------
// Articles

// Columns left out by TArticles::LoadFeedArticles (set bit = not read).
using TArticleSkipMask = uint32_t;
enum : uint32_t {
    cSkipGuid = 0x1,
    cSkipCreated = 0x2,
    cSkipModified = 0x4,
    cSkipTitle = 0x8,
    cSkipSummary = 0x10,
    cSkipCreator = 0x20,
    cSkipLink = 0x40,
    cSkipReadStatus = 0x80,
    cSkipFlag = 0x100,
    cSkipRating = 0x200,
    cSkipArticleMD5 = 0x400,
    cSkipBody = 0x800,
    cSkipEnclosureCount = 0x1000,
    cSkipKeywordCache = 0x2000,
    // What the feed workers leave out when matching incoming items.
    cWorkerSkipMask = 0x3838,
};

class TArticleProperty : public TBaseProperty {
public:
    // "Parent class is missing or invalid id !" without owner.
    TArticleProperty(TBaseClass *owner, int32_t articleId);
    ~TArticleProperty() override;

    // Store the state through TArticles::UpdateArticleState; false (old value kept, no event)
    // when the store failed.
    bool SetReadStatus(TArticleReadStatus status);
    bool SetFlag(TArticleFlagType flag);

    TBaseClass *Owner = nullptr;
    std::string GroupKeyword;
    std::unique_ptr<TArticleLinks> Links;
    std::unique_ptr<TArticleCustomTags> CustomTags;
    std::unique_ptr<TEnclosures> Enclosures;
    std::unique_ptr<TArticleKeyWords> Keywords;
    std::unique_ptr<TArticleWebPage> WebPage;
    int32_t Id = 0;
    int32_t FeedId = 0;
    std::string Guid;
    TDateTime Created = -1.0;  // UTC
    TDateTime Modified = -1.0; // UTC
    std::string Title;
    std::string Summary;
    std::string Creator;
    std::string Body;
    std::string Link;
    TArticleReadStatus ReadStatus = cmarkasUnRead;
    TArticleFlagType Flag = cFTNoFlag;
    int32_t Rating = 0;
    std::string ArticleMD5;
    bool Deleted = false;
    int32_t EnclosureCount = 0;
    std::string KeywordCache;
};

class TArticles : public TBaseClass {
public:
    TArticles(TDbConnWrapper *connection, int32_t feedId);
    ~TArticles() override;

    // "Article index out of bounds" outside 0..Count-1.
    TArticleProperty *GetItem(int index) const;
    // Clears, then LoadByIds([articleId]).
    virtual void LoadById(int32_t articleId, bool skipBody, const std::string &orderBy, int count);
    void Clear() override;
    // The articles of a feed that are not deleted.
    void Load(int32_t feedId, const std::string &orderBy, int count, int skip) override;

    // The live articles with these ids, any number of them. An empty list loads nothing; a list
    // without a real id (such as [0]) raises instead of sending an invalid statement.
    void LoadByIds(const TDynIntArray &ids, bool skipBody, const std::string &orderBy, int count, int skip);

    // Stores the values that are not their no-change value and stamps syncmodified (UTC). Raises
    // database errors after rollback; false when no article row took the change.
    static bool UpdateArticleState(TBaseClass *collection, int32_t articleId, TArticleReadStatus readStatus,
                                   TArticleFlagType flag, int32_t rating);
    // The light load the feed workers use to match incoming items.
    static void LoadFeedArticles(TArticles *collection, int32_t feedId, TArticleSkipMask skipMask,
                                 bool includeDeleted, const std::string &orderBy, int count, int skip);
    // Purges the articles of a feed (feedId > 0) or of the id list, on the caller's query and
    // transaction. Tombstones (downloaded enclosures) are kept with deleted = 2.
    static void PurgeArticles(TQueryWrapper *query, const TDynIntArray &ids, bool hard, int32_t feedId);

    // Batch number of a purge: random 0..39519 OR the tick count in milliseconds.
    static int32_t NewPurgeBatchNumber();

protected:
    // The full article row (Load and LoadByIds) into a new row object.
    void AddFullRow(TQueryWrapper &q, bool skipBody);
};

// An article row of a filter result or of the related articles, with its own feed row.
class TFilteredArticleProperty : public TArticleProperty {
public:
    TFilteredArticleProperty(TBaseClass *owner, int32_t feedId, int32_t articleId);
    ~TFilteredArticleProperty() override;

    std::unique_ptr<TFeedProperty> Feed; // null unless the feed columns were read
};

// Articles related to one article by shared links.
class TArticlesExt : public TBaseClass {
public:
    explicit TArticlesExt(TDbConnWrapper *connection);
    ~TArticlesExt() override;

    // "Feed index out of bounds !" outside 0..Count-1.
    TFilteredArticleProperty *GetItem(int index) const;
    void Clear() override;
    // Nothing: the collection has no owner to reload for (LoadRelated is the load).
    void Load(int32_t ownerId, const std::string &orderBy, int count, int skip) override;
    void LoadRelated(int32_t articleId, const std::string &orderBy);
};

// ---------------------------------------------------------------------------------------------
// Keywords, links and web pages

class TArticleKeyWordProperty : public TBaseProperty {
public:
    explicit TArticleKeyWordProperty(TArticleKeyWords *owner);

    // Removes this keyword from its article (database and collection) and hands the row object
    // to the caller, who drops it.
    std::unique_ptr<TArticleKeyWordProperty> Delete();

    TArticleKeyWords *Owner = nullptr;
    int32_t Id = 0;
    std::string Value;
    bool IsUserDefined = false;
};

class TArticleKeyWords : public TBaseClass {
public:
    // Bound to an article ("Parent class is missing or invalid id !" without article or owner).
    explicit TArticleKeyWords(TArticleProperty *article);
    // Unbound: the list of all keywords.
    TArticleKeyWords(TDbConnWrapper *connection, int32_t ownerId);
    ~TArticleKeyWords() override;

    static std::unique_ptr<TArticleKeyWords> CreateForArticle(TArticleProperty *article);

    // "Feed index out of bounds !" outside 0..Count-1.
    TArticleKeyWordProperty *GetItem(int index) const;
    void Clear() override;
    // LoadForArticle(OwnerId); the arguments are ignored.
    void Reload(const std::string &orderBy = std::string(), int count = 0, int skip = 0) override;
    // LoadForArticle(ownerId).
    void Load(int32_t ownerId, const std::string &orderBy, int count, int skip) override;
    void LoadForArticle(int32_t articleId);
    // 0 automatic keywords, 1 user-defined ones, anything else all; user-defined first.
    void LoadAll(uint8_t filter);
    // LoadAll's rows in LoadAll's order, sorted here rather than by the database, which sorts rows
    // of the column's full 512 characters: for 20,000 tags that spills to disk and takes half a second.
    void LoadAllSortedHere(uint8_t filter);
    // Adds the trimmed, lower-cased text to the article through the insert helper.
    void AddKeyword(const std::string &text);

    TArticleProperty *Article = nullptr;

private:
    friend class TArticleKeyWordProperty;
    void RebuildKeywordCache(int32_t code, TBaseProperty *raiser);
    std::unique_ptr<TArticleKeyWordProperty> TakeItem(const TArticleKeyWordProperty *item);
};

class TArticleLinksProperty : public TBaseProperty {
public:
    explicit TArticleLinksProperty(int32_t linkId) : LinkId(linkId) {}

    int32_t LinkId = 0;
    std::string Link;
};

class TArticleLinks : public TArticles {
public:
    TArticleLinks(TDbConnWrapper *connection, int32_t articleId);
    ~TArticleLinks() override;

    // "Link index out of bound" outside 0..Count-1.
    TArticleLinksProperty *GetItem(int index) const;
    void Clear() override;
    void Load(int32_t articleId, const std::string &orderBy, int count, int skip) override;
};

class TArticleWebPageProperty : public TBaseProperty {
public:
    TArticleWebPageProperty() = default;

    int32_t Id = 0;
    std::string Content; // webpages.content, read from its start
};

class TArticleWebPage : public TBaseClass {
public:
    // The article id is not kept (OwnerId stays 0): loads name the article.
    TArticleWebPage(TDbConnWrapper *connection, int32_t articleId);
    ~TArticleWebPage() override;

    // "Invalid item index" outside 0..Count-1.
    TArticleWebPageProperty *GetItem(int index) const;
    void Clear() override;
    void Load(int32_t articleId, const std::string &orderBy, int count, int skip) override;
    void Load(int32_t articleId) { Load(articleId, std::string(), 0, 0); }
};

// ---------------------------------------------------------------------------------------------
// Enclosures

class TEnclosuresProperty : public TBaseProperty {
public:
    std::string Url; // character references decoded
    int32_t Size = 0;
    int32_t Id = 0;
    std::string MediaType;
    std::string FileLocation;
    int32_t DownloadStatus = 0; // 0 waiting, 1 started, 2 downloaded, 3 failed, 4 deleted
};

class TEnclosuresExtProperty : public TEnclosuresProperty {
public:
    int32_t ArticleId = 0;
    std::string ArticleLink;
    std::string ArticleTitle;
    std::string ArticleBody;
    TDateTime ArticleCreated = 0; // local time
    int32_t FeedId = 0;
    std::string FeedTitle;
};

class TEnclosures : public TBaseClass {
public:
    // articleId -1: not bound to an article.
    TEnclosures(TDbConnWrapper *connection, int32_t articleId);
    ~TEnclosures() override;

    // "Enclosure index out of bounds" outside 0..Count-1.
    TEnclosuresProperty *GetItem(int index) const;
    void Clear() override;
    // The enclosures of an article (all of them for a negative id), then the tail (complete
    // clauses) as one more line.
    void Load(int32_t articleId, const std::string &tail, int count, int skip) override;
    // [0] gives all enclosures; an empty list only clears.
    virtual void LoadByIds(const TDynIntArray &ids, const std::string &orderBy, int count, int skip);
    virtual void LoadById(int32_t enclosureId, const std::string &orderBy, int count);
};

// The downloaded enclosures with their article and feed.
class TEnclosuresExt : public TBaseClass {
public:
    explicit TEnclosuresExt(TDbConnWrapper *connection);
    ~TEnclosuresExt() override;

    TEnclosuresExtProperty *GetItem(int index) const;
    void Clear() override;
    // LoadAll(orderBy, count, skip).
    void Load(int32_t ownerId, const std::string &orderBy, int count, int skip) override;
    virtual void LoadAll(const std::string &tail, int count, int skip);
    // An empty tail orders by download start, newest first.
    virtual void LoadByIds(const TDynIntArray &ids, const std::string &tail, int count, int skip);
    virtual void LoadById(int32_t enclosureId, const std::string &tail, int count, int skip);
};

// ---------------------------------------------------------------------------------------------
// Custom fields as stored

class TCustomTagBaseProperty : public TBaseProperty {
public:
    std::string Name;  // customfield_tag of a value, attr_name of an attribute
    std::string Value; // value_ or attr_value
    int32_t Id = 0;    // value row id, or attribute name id
};

class TCustomTagProperty : public TCustomTagBaseProperty {
public:
    TCustomTagProperty(TDbConnWrapper *connection, int32_t valueRowId, const std::string &attrTableName);
    ~TCustomTagProperty() override;

    std::unique_ptr<TCustomTagAttributes> Attributes;
};

// The custom field values of one feed or article.
class TCustomTagBase : public TBaseClass {
public:
    TCustomTagBase(TDbConnWrapper *connection, int32_t ownerId);
    ~TCustomTagBase() override;

    // "Feed index out of bounds !" outside 0..Count-1.
    TCustomTagBaseProperty *GetItem(int index) const;
    void Clear() override;
    void Reload(const std::string &orderBy, int count, int skip = 0) override;
    void Load(int32_t ownerId, const std::string &orderBy, int count, int skip) override;

protected:
    std::string FValueTable = "articles_customfields";
    std::string FOwnerColumn = "article_id";
    std::string FAttrTable = "articles_customfields_attr";
};

class TFeedCustomTags : public TCustomTagBase {
public:
    TFeedCustomTags(TDbConnWrapper *connection, int32_t feedId);
};

class TArticleCustomTags : public TCustomTagBase {
public:
    TArticleCustomTags(TDbConnWrapper *connection, int32_t articleId);
};

// The attributes of one value row.
class TCustomTagAttributes : public TCustomTagBase {
public:
    TCustomTagAttributes(TDbConnWrapper *connection, int32_t valueRowId, const std::string &tableName);

    void Load(int32_t valueRowId, const std::string &orderBy, int count, int skip) override;

    std::string TableName; // "articles_customfields_attr" or "feeds_customfields_attr"
};

// ---------------------------------------------------------------------------------------------
// Custom tags as parsed (memory only)

class TNewCustomTagBaseProperty : public TCustomTagBaseProperty {
public:
    TNewCustomTagBaseProperty();
    ~TNewCustomTagBaseProperty() override;

    std::unique_ptr<TNewCustomTagsClass> Attributes; // the element's XML attributes (name, value)
    int32_t OwnerId = 0;                             // the article or feed it belongs to
    bool Store = false;                              // the insert helper stores flagged nodes only
};

class TNewCustomTagsClass {
public:
    TNewCustomTagsClass() = default;
    virtual ~TNewCustomTagsClass();
    TNewCustomTagsClass(const TNewCustomTagsClass &) = delete;
    TNewCustomTagsClass &operator=(const TNewCustomTagsClass &) = delete;

    virtual void Clear();
    // "Invalid item index" outside 0..Count-1.
    virtual TNewCustomTagBaseProperty *GetItem(int index) const;
    // Appends a node (Store false, no attributes) and returns it.
    virtual TNewCustomTagBaseProperty *Add(const std::string &name, const std::string &value);
    int Count() const { return static_cast<int>(FItems.size()); }

private:
    std::vector<std::unique_ptr<TNewCustomTagBaseProperty>> FItems;
};

} // namespace kelpo
