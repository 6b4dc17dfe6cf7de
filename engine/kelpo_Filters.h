// Smart-feed filters: the node tree, its compilation into the article SELECT with bound values,
// storage of trees in SQLFilters / SQLFilterValues, and the article counts of a filter.
//
// A smart feed is a top node (operator 0, Field = its name) whose children are conditions and
// joiners in order. A joiner (operator 1 OR, 2 AND) stands between two siblings; a joiner with
// children is a group joined to its previous sibling by its word. "A and (B or C)" is:
//
//     top ── A
//        └── AND ── B
//                ├─ OR
//                └─ C
//
// Values are always bound parameters. A condition's field names a known column as
// "table.column" (see CanonicalFilterField); anything else raises "Filter inpropertly defined".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelpo_Compability.h"
#include "kelpo_Msg.h"
#include "kelpo_Struct.h"

namespace kelpo {

class TFilter;
class TFilterWorkShop;

// Operator codes of TFilter::Operator.
enum : uint8_t {
    cFoNone = 0,         // top node (name only) or plain container
    cFoOr = 1,           // joiner; with children a group joined by OR
    cFoAnd = 2,          // joiner; with children a group joined by AND
    cFoEqual = 3,        // " =? "
    cFoNotEqual = 4,     // " !=? "
    cFoGreater = 5,      // " >?"
    cFoGreaterEqual = 6, // " >=? "
    cFoLess = 7,         // " <?"
    cFoLessEqual = 8,    // " <=? "
    cFoContains = 9,
    cFoNotContains = 10,
    cFoBeginsWith = 11,
    cFoEndsWith = 12,
    cFoIn = 13,
    cFoNotIn = 14,
    cFoNoTest = 15, // adds no condition and binds nothing
};
constexpr uint8_t cFoLast = cFoNoTest;

// Data type codes of TFilter::DataType.
enum : uint8_t {
    cFdText = 1,     // bound as text
    cFdInteger = 2,  // bound as a 64-bit integer
    cFdDateTime = 3, // "+n"/"-n" minutes from now (UTC), else a date "yyyy-mm-dd[ hh:mm]"
    cFdBlob = 4,     // searched through F_UTF8BLOBSEARCH / F_UTF8BLOBENDSWITH
};

// Grouping modes of a fetch: 1 none, 2 created date, 3 modified date, 4 feed, 5 keyword.
enum : uint8_t { cFgNone = 1, cFgCreated = 2, cFgModified = 3, cFgFeed = 4, cFgKeyword = 5 };

// Kinds of the recognised filter columns.
enum class TFilterColumnKind { Text, TextBlob, BinaryBlob, Integer, DateTime };

struct TFilterColumn {
    std::string Name; // canonical "table.column", lower-case
    TFilterColumnKind Kind;
};

// The canonical "table.column" of a field a filter may name (case and surrounding blanks
// ignored; "webpages.body" is the old name of webpages.content). Raises "Filter inpropertly
// defined" for anything else.
const TFilterColumn &CanonicalFilterField(const std::string &field);
// Every column a filter may name.
const std::vector<TFilterColumn> &FilterColumns();

// One term of a sort order; text columns sort under collation UTF8.
struct TFilterOrderTerm {
    std::string Field;
    bool Descending = false;
};
using TFilterOrder = std::vector<TFilterOrderTerm>;
// Reads an order text such as "feeds.title  collate UTF8 ,articles.created desc": comma-separated
// terms of a known field, an optional "collate UTF8" and an optional "asc" or "desc". Raises
// "Filter inpropertly defined" for anything else.
TFilterOrder ParseFilterOrder(const std::string &text);

// A column-mask bit of the article SELECT: with the feed columns asked for, the statement joins
// the feeds as it would but reads only feeds.feed_id of them. A feed's wide columns cost the
// fetch of every row; the caller reads each feed's row once, in the same transaction.
constexpr uint16_t cFeedIdOnlyColumnBit = 0x2000;
// A column-mask bit of the article SELECT: the statement joins the feeds only where its condition
// or order names them (articles.feed_id stands for feeds.feed_id) and selects 0 as the enclosure
// count. The caller checks each row's feed and counts the enclosures of the rows kept, once per
// fetch instead of once per row.
constexpr uint16_t cPageLookupsColumnBit = 0x4000;

// A condition added after the filter's own: " AND " + field ["+0"] + comparison + number.
struct TFilterExtraCondition {
    std::string Field;    // a known integer column
    uint8_t Operator = 0; // 3..8; 0 means none
    int64_t Value = 0;
    bool AvoidIndex = false; // "+0" keeps the optimizer off the column's index
    bool Empty() const { return Operator == 0; }
};
// " AND articles.readstatus+0=0": unread only, without the read-status index (most rows are read,
// so the index would only slow the count down).
TFilterExtraCondition UnreadOnlyCondition();

class TFilterData {
public:
    explicit TFilterData(std::string value = std::string()) : Value(std::move(value)) {}
    std::string Value;
};

class TFilterextClass {
public:
    int32_t UnreadCount = 0;
    int32_t PreviousUnreadCount = 0; // the count UnreadCount replaced
};

class TFilterConditions {
public:
    explicit TFilterConditions(bool ownsItems = true) : OwnsItems(ownsItems) {}
    ~TFilterConditions();
    TFilterConditions(const TFilterConditions &) = delete;
    TFilterConditions &operator=(const TFilterConditions &) = delete;

    int Count() const { return static_cast<int>(FItems.size()); }
    // A node already in the list is not added again.
    void Add(TFilter *node);
    // Frees the nodes when OwnsItems.
    void Clear();
    // Removes one node (freed when OwnsItems); "Invalid item index" outside 0..Count-1.
    void Delete(int index);
    // "Invalid item index" outside 0..Count-1.
    TFilter *GetItem(int index) const;
    TFilter *operator[](int index) const { return GetItem(index); }

    bool OwnsItems;

private:
    std::vector<TFilter *> FItems;
};

class TFilter {
public:
    TFilter(TFilterWorkShop *workshop, bool writeThrough, bool ownsChildren);
    ~TFilter();
    TFilter(const TFilter &) = delete;
    TFilter &operator=(const TFilter &) = delete;

    // With WriteThrough, a workshop and a stored id, these update the stored row first (in the
    // workshop's own transaction); on an error nothing changes and the error propagates.
    // SetField writes through only a non-empty text.
    void SetField(const std::string &field);
    void SetDataType(uint8_t dataType);
    void SetWeight(int16_t weight);

    void AddValue(const std::string &value);
    int ValueCount() const { return static_cast<int>(Values.size()); }
    // "Invalid item index" outside 0..ValueCount-1.
    const std::string &GetValue(int index) const;

    bool OwnsChildren;
    int16_t Weight = 0;
    bool WriteThrough;
    TFilterWorkShop *Workshop;
    int32_t FolderId = 0;
    int32_t Id = 0;       // SQLFilters.id; 0 while not stored
    int32_t ParentId = 0; // SQLFilters.parent_node; 0 for a top-level filter
    TFilterConditions Children;
    uint8_t DataType = cFdText;
    uint8_t Operator = cFoNone;
    std::string Field; // the name of a top node, the "table.column" of a condition
    std::vector<TFilterData> Values;
    std::unique_ptr<TFilterextClass> Counts;
};

// Frees the filter and clears the reference.
void FreeFilter(TFilter *&filter);

// Serialises every storage operation of every workshop (re-entrant for the same thread).
// Lock order when nested: the folder tree's lock, then this one, then the insert helper's.
extern std::recursive_mutex GlobalFilterLock;

class TFilterWorkShop {
public:
    explicit TFilterWorkShop(TDbConnWrapper *connection);
    ~TFilterWorkShop();
    TFilterWorkShop(const TFilterWorkShop &) = delete;
    TFilterWorkShop &operator=(const TFilterWorkShop &) = delete;

    TDbConnWrapper *Connection() const { return FConnection; }
    // The workshop's own session, used by the write-through setters of its nodes.
    TTranWrapper *Transaction() const { return FTransaction; }
    TQueryWrapper *Query() const { return FQuery; }

    // ---- Storage (each under GlobalFilterLock) ---------------------------------------------

    // A node "*" (owns its children, no write-through) holding every stored top-level filter with
    // its subtree, heaviest first (weight 0 before all others), ties by id. The caller owns it.
    TFilter *LoadAllFilters();
    // Loads the top-level filter with this id (-1: all of them; with a container they are added
    // to it) and returns the last one loaded, nil when none. Without a transaction the operation
    // runs in its own; with one it neither starts nor commits it.
    TFilter *LoadFilter(int32_t id, TTranWrapper *transaction = nullptr, TFilter *container = nullptr);
    // Every stored top-level filter with its whole subtree (writing through), in three statements
    // however many filters there are: the top nodes, the nodes below them, the values. Handed out by
    // folder id, each folder's filters in the order LoadFilter gives them. A transaction as there.
    std::unordered_map<int32_t, std::vector<std::unique_ptr<TFilter>>>
    LoadFiltersByFolder(TTranWrapper *transaction = nullptr);
    // Stores a top-level filter: its row is inserted or updated and every stored node below it is
    // replaced by the tree in memory.
    void SaveFilter(TFilter *filter, TTranWrapper *transaction = nullptr);
    // A new filter of one condition with one value is saved in one execute; false saves it in the
    // three statements of any other filter (the same rows).
    bool SingleConditionInOneExecute = true;
    // Deletes the stored rows of the filter's nodes, of every stored node below it and their
    // values and custom variables; keepTopNode keeps the top node's own rows.
    void DeleteFilter(TFilter *filter, bool keepTopNode, TTranWrapper *transaction = nullptr);
    // Copies a tree in memory into target (a new node when nil) and returns the target. keepIds
    // keeps the ids of the top node and of its direct children only.
    TFilter *CopyFilter(TFilter *source, TFilter *target, bool keepIds);

    // ---- Counts (no lock) -------------------------------------------------------------------

    // Unread articles matching the filter. Without a filter, or when it compiles to nothing, by
    // kind: 0 unread, 1 read, 2 all articles not deleted. A since date other than -1 needs a
    // filter ("Empty filter !"); above 0 it limits to articles created since then.
    static int32_t CountUnreadArticles(TDbConnWrapper *connection, TFilter *filter, TDateTime since,
                                       int kind);
    // Articles matching the filter, read or not; 0 when it compiles to nothing.
    static int32_t CountFilterArticles(TDbConnWrapper *connection, TFilter *filter);

    // ---- Compilation (class functions) ------------------------------------------------------

    // " OR " for 1, " AND " for 2; anything else raises "Filter inpropertly defined".
    static std::string JoinerSql(uint8_t op);
    // The text after the column expression. textColumn false leaves out the collation, which
    // only text columns take.
    static std::string OperatorSql(int valueCount, uint8_t op, uint8_t dataType, bool textColumn = true);
    // The condition text of a node tree (SQL pass), or the binding of its values (bind pass) at
    // paramIndex onwards, which both passes walk in the same order. The join flags and the
    // keyword counter are raised as conditions need them; keywordMode is the keyword grouping,
    // where the query joins article_keywords itself.
    static void CompileFilter(TFilter *node, bool &feedsJoin, bool &webpagesJoin, bool &enclosuresJoin,
                              int &keywordCounter, bool keywordMode, int16_t &paramIndex, bool bindPass,
                              TQueryWrapper *query, bool noJoiner, std::string &conditionText);
    // The article SELECT of a filter, each line followed by "\n"; empty when the filter compiles
    // to nothing. A keyword condition that must hold for the whole filter (a conjunct of it) is
    // written as a join of the ids of the articles having such a keyword ("inner join (select
    // distinct ...) kwN on (kwN.article_id=articles.id)"), with that test in its place in the
    // WHERE, so the database starts from the keyword's links; its values then come before the
    // since date's. Other keyword conditions keep CompileFilter's exists clause. PrepareFilterQuery
    // and the counts bind in this order.
    static void BuildFilterQuery(TFilter *filter, const TFilterOrder &order,
                                 const TFilterExtraCondition &extraCondition, bool countOnly,
                                 bool withFeedColumns, int first, int skip, uint8_t groupMode,
                                 uint16_t columnMask, TDateTime since, std::string &text);
    // The keyword grouping's SELECT read keyword by keyword: it starts from the keywords in the
    // order of their index on keywords.value_ and joins each keyword's articles; within one
    // keyword the rows come in no order. That order is the collation UTF8's except that a keyword
    // comes before its extensions even where one goes on with a character below the blank
    // ("a" before "a\t"). No rows of articles without keyword. Columns, conditions and binding
    // as BuildFilterQuery in mode 5.
    // The keyword grouping's SELECT newest first along the dates (articles.created desc), as
    // BuildFilterQuery in mode 5 makes it, except that the masked columns but the date, the
    // enclosure count and the feed columns are read only on rows without keyword (null on the
    // others). Binding as BuildFilterQuery in mode 5.
    static void BuildKeywordDateWalkQuery(TFilter *filter, bool withFeedColumns, uint16_t columnMask,
                                          TDateTime since, std::string &text);
    static void PrepareKeywordDateWalkQuery(TQueryWrapper *query, TFilter *filter, bool withFeedColumns,
                                            uint16_t columnMask, TDateTime since);
    static void BuildKeywordWalkQuery(TFilter *filter, uint16_t columnMask, TDateTime since,
                                      std::string &text);
    static void PrepareKeywordWalkQuery(TQueryWrapper *query, TFilter *filter, uint16_t columnMask,
                                        TDateTime since);
    // Puts the SELECT into the query, prepares it (the query's transaction must be active) and
    // binds the since date and the filter's values. Nothing when the filter compiles to nothing.
    static void PrepareFilterQuery(TQueryWrapper *query, TFilter *filter, const TFilterOrder &order,
                                   int first, int skip, bool withFeedColumns, uint8_t groupMode,
                                   uint16_t columnMask, TDateTime since);
    // The feed ids of a filter that stands for feeds (conditions "= id" or "in (id)" with one value
    // on articles.feed_id or feeds.feed_id). A filter of one such condition gives its id alone (true
    // when above 0); otherwise its direct children's ids in order, padded with -1 to a length of
    // 10 + 11n, true when a child is an AND joiner and the first id is above 0; false empties ids.
    static bool GetFeedIds(TFilter *filter, TDynIntArray &ids);

private:
    TFilter *LoadFilterLocked(int32_t id, TQueryWrapper &query, TFilter *container);
    void LoadChildren(TQueryWrapper &query, TFilter *parent, bool writeThrough, std::vector<int32_t> &seen);
    void LoadValues(TQueryWrapper &query, TFilter *parent);
    int32_t InsertNode(TQueryWrapper &query, int32_t parentId, TFilter *node);
    void InsertValues(TQueryWrapper &query, int32_t nodeId, TFilter *node);
    void SaveNode(TQueryWrapper &query, int32_t parentId, TFilter *top, TFilter *node);
    bool InsertSingleCondition(TQueryWrapper &query, TFilter *filter);
    void DeleteNodeRows(TQueryWrapper &query, TFilter *node, bool keep);
    TFilter *CopyNode(TFilter *parent, TFilter *node, bool keepIds);
    TFilter *NewCopy(TFilter *node, bool keepId);

    TDbConnWrapper *FConnection;
    TTranWrapper *FTransaction = nullptr;
    TQueryWrapper *FQuery = nullptr;
};

} // namespace kelpo
