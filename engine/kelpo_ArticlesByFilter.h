// Filter results: the articles of a smart feed read by its SELECT and grouped while they are read
// (by the age of their date, by feed or by keyword), each group reported to the caller through a
// callback as soon as it is complete.
//
// Usage (the headline list):
//
//     auto articles = kelpo::TArticlesByFilter::Create(&db);   // shared: see FetchByFilter
//     articles->FetchByFilter(filter, true, 0, kelpo::cAcmHeadlines, kelpo::cFgFeed,
//         [&](int32_t key, kelpo::TFilteredArticleProperty *, uint8_t, uint8_t state,
//             const kelpo::TArticleGroupList &list, const std::string *, bool) {
//             if (state == kelpo::cGsComplete && !list.empty())
//                 addGroupHeader(key, list.size());
//             return true;                                      // false stops the fetch
//         },
//         kelpo::TFilterOrder(), 1000, 0);
//
// A fetch made with rows sorted by group (the default order of each mode does that) reports every
// group complete exactly once: when the first row of the next group arrives, and the last group
// with the last row.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelpo_BaseClasses.h"
#include "kelpo_Filters.h"
#include "vokQueueUnit.h"

namespace kelpo {

// The article columns a filter fetch selects and reads (set bit = read; 0 = every column). The
// ids of the article and its feed and the enclosure count are always read.
using TArticleColumnMask = uint16_t;
enum : uint16_t {
    cAcmAll = 0,
    cAcmGuid = 0x1,
    cAcmCreated = 0x2,
    cAcmModified = 0x4,
    cAcmTitle = 0x8,
    cAcmSummary = 0x10,
    cAcmCreator = 0x20,
    cAcmLink = 0x40,
    cAcmReadStatus = 0x80,
    cAcmFlag = 0x100,
    cAcmRating = 0x200,
    cAcmArticleMD5 = 0x400, // read only when named: the mask 0 selects the column but leaves it empty
    cAcmBody = 0x800,
    cAcmKeywordCache = 0x1000,
    // The headline list: created, modified, title, creator, link, readstatus, flag, keywordCache.
    cAcmHeadlines = 0x11EE,
    // Lighter lists: created, modified, title.
    cAcmLight = 0xE,
};

// States of a group report.
enum : uint8_t {
    cGsOpened = 0,   // the article opened a new group
    cGsJoined = 1,   // the article joined an existing group
    cGsComplete = 2, // the group is complete (no article)
};

// The articles of one group in arrival order. Owned by the grouper; the articles belong to the
// collection.
using TArticleGroupList = std::vector<TFilteredArticleProperty *>;

// (group key, the article just added or null in a complete report, mode, state, the group's list,
// the group's keyword in mode 5 and null otherwise, whether the row that caused the report is the
// last row). Returns false to stop the fetch after the current row. The list and the text are
// valid until the next fetch; the receiver must not keep them longer.
using TArticleGroupEvent =
    std::function<bool(int32_t key, TFilteredArticleProperty *article, uint8_t mode, uint8_t state,
                       const TArticleGroupList &list, const std::string *text, bool last)>;

class TFetchFeedRows;

// Statements the connection of the headline fetches keeps prepared (the engine's main connection):
// a fetch's statement names every value of its filter and costs 10-15 ms to prepare on a large
// archive. The engine empties its connections' caches before it changes the schema.
constexpr size_t cFetchStatementCache = 32;

// Keeps the groups of one fetch in a tree keyed by the group key and reports them through OnGroup.
// Keys: in modes 2 and 3 the age group of the date (1 to 8); in modes 4 and 5 a number given, in
// order of first appearance from 1, to each distinct name of this fetch.
class TArticlesByFilterGrouper {
public:
    TArticlesByFilterGrouper(uint8_t mode, TArticleGroupEvent onGroup);
    ~TArticlesByFilterGrouper();
    TArticlesByFilterGrouper(const TArticlesByFilterGrouper &) = delete;
    TArticlesByFilterGrouper &operator=(const TArticlesByFilterGrouper &) = delete;

    // No current group, no groups, no names.
    void Reset();
    // Adds the article to the group of the key and makes the reports; goOn is the answer of the
    // last report (true when none was made). An article of null makes an empty group node.
    // Errors are raised as "Error in grouping function ! \r\n\r\n%s"; the silent abort raised by
    // the receiver passes as it is.
    void AddToGroup(int32_t key, TFilteredArticleProperty *article, const std::string *text, bool last,
                    bool &goOn);
    // AddToGroup with the key of the name: names are told apart by their exact text.
    void AddToNamedGroup(const std::string &name, TFilteredArticleProperty *article, const std::string *text,
                         bool last, bool &goOn);
    // The articles of the group with that key; null when there is none.
    TArticleGroupList *GroupItems(int32_t key) const;
    // The key this fetch gave to a name; 0 when the name has none yet.
    int32_t NamedGroupKey(const std::string &name) const;
    // The name of a key given by AddToNamedGroup; null for any other key.
    const std::string *GroupName(int32_t key) const;

    // The tree's free-data callback; swallows errors.
    static void FreeGroupList(void *list);

    PUbinaryTreeNode CurrentGroup = nullptr; // the group that received the last new group, or null
    TArticleGroupEvent OnGroup;              // may be empty
    uint8_t Mode;
    std::unique_ptr<TUbinaryTree> Tree; // key = group key, data = TArticleGroupList*

private:
    bool Report(int32_t key, TFilteredArticleProperty *article, uint8_t state, const TArticleGroupList &list,
                const std::string *text, bool last);
    const std::string *FirstKeyword(const TArticleGroupList &list, const std::string *text) const;

    std::unordered_map<std::string, int32_t> FNameKeys;
    std::vector<std::string> FKeyNames; // the name of key i at i - 1
};

// The result of one filter fetch (feed id -1). Made only through Create: a fetch keeps the
// collection alive until it returns, so an owner may drop its reference from inside the callback.
class TArticlesByFilter : public TArticles, public std::enable_shared_from_this<TArticlesByFilter> {
public:
    // The collection and its grouper (mode 1, no event).
    static std::shared_ptr<TArticlesByFilter> Create(TDbConnWrapper *connection);
    // Frees the grouper, then the rows.
    ~TArticlesByFilter() override;

    // "Feed index out of bounds !" outside 0..Count-1.
    TFilteredArticleProperty *GetItem(int index) const;
    // Frees the rows and the groups over them; Loaded false. Refused while a fetch runs (its
    // groups still point at the rows).
    void Clear() override;

    // Runs the filter's SELECT and groups the rows as they are read. mode 2 needs the created
    // column, mode 3 the modified column, mode 4 the feed columns; an empty order takes the mode's
    // default order, which sorts the rows by group. A mode that does not fit raises "Group item
    // inpropertly defined" before any statement. since <= 0: no limit; count > 0 limits the rows
    // (FIRST), skip skips rows. An article comes once per fetch (once per keyword in mode 5), even
    // when a joined table gives it several rows. Setting Aborted or answering false from the
    // callback ends the fetch after the current row; the rows read so far stay, marked loaded.
    // The silent abort ends it quietly (nothing loaded); any other error rolls back and propagates.
    // A text order is read with ParseFilterOrder. reserved is not used. With feed columns, the
    // statements read only the feed ids and each feed's row is read once, in the fetch's transaction.
    void FetchByFilter(TFilter *filter, bool withFeedColumns, TDateTime since, TArticleColumnMask mask,
                       uint8_t mode, TArticleGroupEvent onGroup, const TFilterOrder &order, int count,
                       int skip, int reserved = 0);

    // The order a mode sorts by when the caller gives none (empty for mode 1: the newest first).
    static TFilterOrder DefaultGroupOrder(uint8_t mode);

    // The local time a fetch counts the age groups from, asked once per fetch.
    std::function<TDateTime()> Clock = CurrentLocalTime;
    // False exactly while a fetch runs.
    std::atomic<bool> FetchDone{true};
    std::unique_ptr<TArticlesByFilterGrouper> Grouper;

private:
    explicit TArticlesByFilter(TDbConnWrapper *connection);
    void ReadRows(uint8_t mode, bool withFeedColumns, TArticleColumnMask mask, TDateTime now);
    void ReadSortedRows(TFilter *filter, const TFilterOrder &order, uint8_t mode, bool withFeedColumns,
                        TArticleColumnMask mask, TDateTime since, int count, int skip, TDateTime now);
    // The ids of the default feed-title order, gathered feed batch by feed batch through collect
    // (filter, rows wanted; returns the rows gathered so far, -1 when the filter compiles to
    // nothing) until count rows are in.
    void CollectByFeedTitle(TFilter *filter, int count, const std::function<int(TFilter *, int)> &collect);
    // (article id, keyword, the article when its columns were read with it, else null); returns
    // the rows gathered so far.
    using TKeepKeywordRow =
        std::function<int(int32_t, std::string, std::unique_ptr<TFilteredArticleProperty>)>;
    // The rows of the default keyword order, passed to keep in that order until count rows are in.
    void CollectByKeyword(TFilter *filter, bool withFeedColumns, TArticleColumnMask mask, TDateTime since,
                          int count, const TKeepKeywordRow &keep);
    // The rows of a filter whose every row needs a keyword, kept in the default keyword order
    // (the link statement sorts up to maxRows links here, or the keywords are walked); false when
    // nothing but keyword conditions narrows the articles (nothing kept then).
    bool CollectTaggedLinks(TFilter *filter, bool withFeedColumns, TArticleColumnMask mask, TDateTime since,
                            int count, size_t maxRows, const TKeepKeywordRow &keep);
    // A limited fetch along an index, from its first row: the statement reads the articles alone
    // (no feeds join, no enclosure count); each feed is checked and the enclosures of the rows kept
    // are counted once for the fetch, and the rows are grouped after. False when the rows of
    // feeds that the join drops came twice: the caller then runs the joined statement.
    bool ReadPageRows(TFilter *filter, const TFilterOrder &order, uint8_t mode, bool withFeedColumns,
                      TArticleColumnMask mask, TDateTime since, int count, TDateTime now);
    // Sets the enclosure count of each row from one look-up of the rows' ids.
    void CountEnclosures(const std::vector<TFilteredArticleProperty *> &rows);
    // The texts of the keywords of ids, a batch of ids per statement; an id without a keyword
    // row is not in the result.
    std::unordered_map<int32_t, std::string> ReadKeywordTexts(std::vector<int32_t> ids);
    // Hands the article to the grouper; false when the fetch is to stop.
    bool Group(uint8_t mode, TFilteredArticleProperty *a, bool last, TDateTime now);

    bool FRunning = false;
    // The feed rows of the running fetch (see FetchByFilter).
    std::unique_ptr<TFetchFeedRows> FFeedRows;
};

} // namespace kelpo
