#include "kelpo_ArticlesByFilter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "kelpo_Utilities.h"

namespace kelpo {

namespace {

// The group of an article without keyword in mode 5.
const char *const kNoKeywordGroup = "empty__";
// A sorted fetch of more rows than this reads all columns in one statement.
constexpr int kMaxTwoStepRows = 5000;
// The keyword order as it was before the article id broke its ties.
const char *const kKeywordDateOrder = "keywords.value_ collate UTF8, articles.created desc";
// Keyword ids per look-up of their texts.
constexpr size_t kKeywordTextBatch = 64;
// Ids per look-up of the enclosures of a fetch's rows, and of its feeds' rows. Each row found is
// tested against the whole list again, so a longer list costs more than the statements it saves.
constexpr size_t kIdLookupBatch = 25;
// Links the keyword walk of a tagged filter reads at least before it weighs the two roads.
constexpr size_t kTaggedWalkSample = 500;
// How much cheaper the rest of the keyword walk must look than the link statement to go on.
constexpr double kTaggedWalkMargin = 12.0;

TDateTime DateOrMinusOne(const TQueryWrapper &q, int col) {
    return q.fieldIsNull(col) ? -1.0 : q.fieldAsDateTime(col);
}

TArticleReadStatus ToReadStatus(int v) {
    return v == 1 ? cmarkAsRead : cmarkasUnRead;
}

TArticleFlagType ToFlag(int v) {
    return v >= cFTNoFlag && v < cFTNoChange ? static_cast<TArticleFlagType>(v) : cFTNoFlag;
}

// Tags and blanks removed; "(no title)" when nothing is left or only the dots of an empty body.
std::string CleanTitle(const std::string &raw) {
    std::string t = Trim(StripHtmlTags(raw));
    if (t.empty() || t == "...")
        return FormatMsg(msg65149);
    return t;
}

bool SameOrder(const TFilterOrder &a, const TFilterOrder &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].Field != b[i].Field || a[i].Descending != b[i].Descending)
            return false;
    return true;
}

// Feeds per statement of a fetch grouped by feed title: the first statement, the most, and how
// many are taken feed by feed before the rest goes in one statement. Past a few dozen values the
// optimizer stops using the feed index for the list.
constexpr size_t kFirstFeedBatch = 16;
constexpr size_t kMaxFeedBatch = 32;
constexpr size_t kFeedBatchLimit = 160;

// The feeds a filter is limited to: a condition "= id" or "in (ids)" on articles.feed_id or
// feeds.feed_id that holds for the whole filter (a top-level operand when every joiner at the top
// is AND). False when the filter names no such list.
bool FeedsNamedBy(TFilter *filter, std::set<int32_t> &feeds) {
    bool found = false;
    for (int i = 0; i < filter->Children.Count(); ++i) {
        TFilter *c = filter->Children[i];
        if (!c)
            continue;
        if (c->Operator == cFoOr)
            return false; // an OR joiner or an OR-joined group: no operand holds for the whole
        if (c->Operator <= cFoAnd || c->DataType != cFdInteger ||
            (c->Operator != cFoEqual && c->Operator != cFoIn))
            continue;
        const std::string field = CanonicalFilterField(c->Field).Name;
        if (field != "articles.feed_id" && field != "feeds.feed_id")
            continue;
        std::set<int32_t> ids;
        for (const TFilterData &v : c->Values) {
            char *end = nullptr;
            const long long id = std::strtoll(v.Value.c_str(), &end, 10);
            if (v.Value.empty() || !end || *end != 0 || id < INT32_MIN || id > INT32_MAX)
                return false;
            ids.insert(static_cast<int32_t>(id));
        }
        if (found) {
            std::set<int32_t> both;
            for (int32_t id : ids)
                if (feeds.count(id))
                    both.insert(id);
            feeds.swap(both);
        } else {
            feeds.swap(ids);
        }
        found = true;
    }
    return found;
}

// Orders a descending index of the schema delivers (IDX_ARTICLES_CREATED, IDX_Articles_modified_desc):
// the statement walks the index and stops after the rows asked for, no sort, so one statement
// reads all the columns. Every other order sorts all matching rows first.
bool WalksAnIndex(const TFilterOrder &order) {
    if (order.empty())
        return true;
    return order.size() == 1 && order[0].Descending &&
           (order[0].Field == "articles.created" || order[0].Field == "articles.modified");
}

// The column mask of a fetch statement: with feed columns, their feed ids alone (TFetchFeedRows).
uint16_t StatementMask(TArticleColumnMask mask, bool withFeedColumns) {
    return withFeedColumns ? static_cast<uint16_t>(mask | cFeedIdOnlyColumnBit) : mask;
}

void RollbackQuietly(TTranWrapper *tr) {
    try {
        if (tr && tr->inTransaction())
            tr->rollback();
    } catch (...) {
    }
}

void ResetQuery(TQueryWrapper *q) {
    SafeClose(q);
    q->sql().clear();
}

// (feed ids IN or NOT IN the list) AND (the filter's own conditions, borrowed, not copied). The
// nodes point at each other, so it stays where it was made.
struct TFeedRestrictedFilter {
    TFilter Top{nullptr, false, false};
    TFilter Group{nullptr, false, false};
    TFilter FeedCond{nullptr, false, true};

    TFeedRestrictedFilter(TFilter *filter, const std::vector<int32_t> &feedIds, bool inList) {
        FeedCond.Field = "articles.feed_id";
        FeedCond.Operator = inList ? cFoIn : cFoNotIn;
        FeedCond.DataType = cFdInteger;
        for (int32_t id : feedIds)
            FeedCond.AddValue(std::to_string(id));
        Group.Operator = cFoAnd;
        for (int i = 0; i < filter->Children.Count(); ++i)
            Group.Children.Add(filter->Children[i]);
        Top.Children.Add(&FeedCond);
        Top.Children.Add(&Group);
    }
    TFeedRestrictedFilter(const TFeedRestrictedFilter &) = delete;
    TFeedRestrictedFilter &operator=(const TFeedRestrictedFilter &) = delete;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The feed columns of a fetch

// The statements of a fetch with feed columns read only feeds.feed_id: the nineteen wide feed
// columns cost each row more than its article columns. Each feed's row is read here once, in the
// fetch's transaction (a snapshot), so every article of a feed gets the values the join gave.
class TFetchFeedRows {
public:
    explicit TFetchFeedRows(TTranWrapper *transaction) : FTransaction(transaction) {}
    TFetchFeedRows(const TFetchFeedRows &) = delete;
    TFetchFeedRows &operator=(const TFetchFeedRows &) = delete;

    // A copy of the feed's row for one article.
    std::unique_ptr<TFeedProperty> Copy(int32_t feedId, TBaseClass *owner);
    // Reads the rows of those feeds not read yet, a batch of feeds per statement (a statement per
    // feed costs about half as much again).
    void ReadAll(std::vector<int32_t> feedIds);
    // Whether the statement's feeds join gives the feed's articles: the feed exists and, with
    // listedOnly (the join of the default order), is neither marked for deletion nor a list.
    bool Joined(int32_t feedId, bool listedOnly);

private:
    struct TRow {
        std::unique_ptr<TFeedProperty> feed;
        bool exists = false;
        bool listed = false;
    };
    const TRow &Row(int32_t feedId);
    // The feed row of the query's current row.
    static TRow RowOf(const TQueryWrapper &q, int32_t feedId);

    TTranWrapper *FTransaction;
    std::unique_ptr<TQueryWrapper> FQuery, FBatchQuery;
    std::unordered_map<int32_t, TRow> FRows;
};

// ---------------------------------------------------------------------------------------------
// TArticlesByFilterGrouper

TArticlesByFilterGrouper::TArticlesByFilterGrouper(uint8_t mode, TArticleGroupEvent onGroup)
    : OnGroup(std::move(onGroup)), Mode(mode),
      Tree(std::make_unique<TUbinaryTree>(nullptr, &TArticlesByFilterGrouper::FreeGroupList)) {}

TArticlesByFilterGrouper::~TArticlesByFilterGrouper() {
    CurrentGroup = nullptr;
    Tree.reset();
}

void TArticlesByFilterGrouper::FreeGroupList(void *list) {
    try {
        delete static_cast<TArticleGroupList *>(list);
    } catch (...) {
    }
}

void TArticlesByFilterGrouper::Reset() {
    CurrentGroup = nullptr;
    Tree->Clear();
    FNameKeys.clear();
    FKeyNames.clear();
}

TArticleGroupList *TArticlesByFilterGrouper::GroupItems(int32_t key) const {
    PUbinaryTreeNode node = Tree->Find(key);
    return node ? static_cast<TArticleGroupList *>(node->Data) : nullptr;
}

int32_t TArticlesByFilterGrouper::NamedGroupKey(const std::string &name) const {
    auto it = FNameKeys.find(name);
    return it == FNameKeys.end() ? 0 : it->second;
}

const std::string *TArticlesByFilterGrouper::GroupName(int32_t key) const {
    if (key < 1 || static_cast<size_t>(key) > FKeyNames.size())
        return nullptr;
    return &FKeyNames[static_cast<size_t>(key) - 1];
}

bool TArticlesByFilterGrouper::Report(int32_t key, TFilteredArticleProperty *article, uint8_t state,
                                      const TArticleGroupList &list, const std::string *text, bool last) {
    return OnGroup(key, article, Mode, state, list, text, last);
}

// In mode 5 a complete report names the keyword of the group's first article.
const std::string *TArticlesByFilterGrouper::FirstKeyword(const TArticleGroupList &list,
                                                          const std::string *text) const {
    if (Mode == cFgKeyword && !list.empty() && list.front())
        return &list.front()->GroupKeyword;
    return text;
}

void TArticlesByFilterGrouper::AddToGroup(int32_t key, TFilteredArticleProperty *article,
                                          const std::string *text, bool last, bool &goOn) {
    goOn = true;
    try {
        PUbinaryTreeNode previous = CurrentGroup;
        // Rows sorted by group mostly land in the current group: spare the walk down the tree.
        PUbinaryTreeNode node = CurrentGroup && CurrentGroup->Key == key ? CurrentGroup : Tree->Find(key);
        uint8_t state = cGsOpened;
        if (node && !node->Data && (Mode == cFgCreated || Mode == cFgModified)) {
            node->Data = new TArticleGroupList{article};
            CurrentGroup = node;
        } else if (!node) {
            TArticleGroupList *list = article ? new TArticleGroupList : nullptr;
            try {
                node = Tree->Insert(key, list);
            } catch (const EAbort &) {
                node = nullptr;
            }
            if (!node) {
                delete list;
                KELPO_ASSERT(false, "Grp node is invalid");
            }
            CurrentGroup = list ? node : nullptr;
        } else if (node->Data) {
            state = cGsJoined;
        }
        auto *list = static_cast<TArticleGroupList *>(node->Data);
        if (!list)
            return;
        bool present = false;
        for (TFilteredArticleProperty *a : *list)
            if (a == article) {
                present = true;
                break;
            }
        if (!present)
            list->push_back(article);
        if (!OnGroup)
            return;

        if (previous && last) {
            const auto &prevList = *static_cast<TArticleGroupList *>(previous->Data);
            goOn = Report(previous->Key, nullptr, cGsComplete, prevList, FirstKeyword(prevList, text),
                          last && state == cGsJoined);
        }
        // The article's own group: with rows sorted by group it is the current group, and it is
        // never a group the article did not go into.
        goOn = Report(node->Key, article, state, *list, text, last);
        if (state == cGsOpened) {
            if (CurrentGroup && last) {
                const auto &curList = *static_cast<TArticleGroupList *>(CurrentGroup->Data);
                goOn = Report(CurrentGroup->Key, nullptr, cGsComplete, curList, FirstKeyword(curList, text),
                              true);
            } else if (previous) {
                const auto &prevList = *static_cast<TArticleGroupList *>(previous->Data);
                goOn = Report(previous->Key, nullptr, cGsComplete, prevList, FirstKeyword(prevList, text),
                              false);
            }
        }
    } catch (const EAbort &) {
        goOn = false;
        throw;
    } catch (const std::exception &e) {
        goOn = false;
        RaiseMsg(msg65161, std::string(e.what()));
    }
}

void TArticlesByFilterGrouper::AddToNamedGroup(const std::string &name, TFilteredArticleProperty *article,
                                               const std::string *text, bool last, bool &goOn) {
    // A number per distinct text: two names whose hashes agree still make two groups.
    auto it = FNameKeys.find(name);
    int32_t key;
    if (it != FNameKeys.end()) {
        key = it->second;
    } else {
        FKeyNames.push_back(name);
        key = static_cast<int32_t>(FKeyNames.size());
        FNameKeys.emplace(name, key);
    }
    AddToGroup(key, article, text, last, goOn);
}

// ---------------------------------------------------------------------------------------------
// TArticlesByFilter

std::shared_ptr<TArticlesByFilter> TArticlesByFilter::Create(TDbConnWrapper *connection) {
    return std::shared_ptr<TArticlesByFilter>(new TArticlesByFilter(connection));
}

TArticlesByFilter::TArticlesByFilter(TDbConnWrapper *connection)
    : TArticles(connection, -1), Grouper(std::make_unique<TArticlesByFilterGrouper>(cFgNone, nullptr)) {}

TArticlesByFilter::~TArticlesByFilter() {
    Grouper.reset();
    FItems.clear();
}

TFilteredArticleProperty *TArticlesByFilter::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65195);
    return static_cast<TFilteredArticleProperty *>(FItems[static_cast<size_t>(index)].get());
}

void TArticlesByFilter::Clear() {
    KELPO_ASSERT(!FRunning, "A filter fetch of this collection is running");
    Grouper->Reset();
    ClearItems();
}

TFilterOrder TArticlesByFilter::DefaultGroupOrder(uint8_t mode) {
    switch (mode) {
    case cFgCreated:
        return ParseFilterOrder("articles.created desc");
    case cFgModified:
        return ParseFilterOrder("articles.modified desc");
    case cFgFeed:
        return ParseFilterOrder("feeds.title  collate UTF8 ,articles.created desc");
    case cFgKeyword:
        // The article id last: every road and every page of a fetch give rows of one keyword and
        // one date in the same order.
        return ParseFilterOrder("keywords.value_  collate UTF8 ,articles.created desc,articles.id desc");
    default:
        return TFilterOrder();
    }
}

void TArticlesByFilter::FetchByFilter(TFilter *filter, bool withFeedColumns, TDateTime since,
                                      TArticleColumnMask mask, uint8_t mode, TArticleGroupEvent onGroup,
                                      const TFilterOrder &order, int count, int skip, int reserved) {
    (void)reserved;
    EnsureSession();
    KELPO_ASSERT(!FRunning, "A filter fetch of this collection is running");
    bool fits = true;
    switch (mode) {
    case cFgNone:
        break;
    case cFgCreated:
        fits = mask == 0 || (mask & cAcmCreated);
        break;
    case cFgModified:
        fits = mask == 0 || (mask & cAcmModified);
        break;
    case cFgFeed:
        fits = withFeedColumns;
        break;
    case cFgKeyword:
        break;
    default:
        fits = false;
    }
    if (!fits)
        RaiseMsg(msg65160);
    // The keyword order without its last term is the default order too: its ties have no order.
    const bool defaultOrder =
        order.empty() || (mode == cFgKeyword && SameOrder(order, ParseFilterOrder(kKeywordDateOrder)));
    const TFilterOrder effectiveOrder = defaultOrder ? DefaultGroupOrder(mode) : order;

    // An owner may drop its last reference from inside the callback: the collection then goes
    // when this fetch returns, never under it.
    std::shared_ptr<TArticlesByFilter> self = weak_from_this().lock();
    struct Done {
        TArticlesByFilter &c;
        ~Done() {
            c.FRunning = false;
            c.FetchDone = true;
        }
    };
    Aborted = false;
    Loaded = false;
    FetchDone = false;
    FRunning = true;
    Done done{*this};

    try {
        Grouper->Reset();
        Grouper->OnGroup = std::move(onGroup);
        Grouper->Mode = mode;
        const TDateTime now = Clock ? Clock() : CurrentLocalTime();
        if (!Transaction->inTransaction())
            Transaction->start();
        FFeedRows = withFeedColumns ? std::make_unique<TFetchFeedRows>(Transaction) : nullptr;
        ClearItems();
        ResetQuery(Query);
        if (!WalksAnIndex(effectiveOrder) && count > 0 && count <= kMaxTwoStepRows) {
            ReadSortedRows(filter, effectiveOrder, mode, withFeedColumns, mask, since, count, skip, now);
        } else if (mode != cFgKeyword && count > 0 && count <= kMaxTwoStepRows && skip == 0 &&
                   ReadPageRows(filter, effectiveOrder, mode, withFeedColumns, mask, since, count, now)) {
        } else {
            TFilterWorkShop::PrepareFilterQuery(Query, filter, effectiveOrder, count, skip, withFeedColumns,
                                                mode, StatementMask(mask, withFeedColumns), since);
            // A filter that compiles to nothing selects nothing.
            if (!Query->sql().empty()) {
                ExecQuery();
                ReadRows(mode, withFeedColumns, mask, now);
            }
        }
        Loaded = true;
        ResetQuery(Query);
        FFeedRows.reset();
        Transaction->commit();
    } catch (const EAbort &) {
        Loaded = false;
        ResetQuery(Query);
        FFeedRows.reset();
        RollbackQuietly(Transaction);
    } catch (...) {
        Loaded = false;
        ResetQuery(Query);
        FFeedRows.reset();
        RollbackQuietly(Transaction);
        throw;
    }
}

namespace {

// The feed columns of a feed row from column c on (feeds.feed_id before them).
std::unique_ptr<TFeedProperty> ReadFeedColumns(const TQueryWrapper &q, int c, int32_t feedId,
                                               TBaseClass *owner) {
    auto f = std::make_unique<TFeedProperty>(owner, feedId);
    f->Title = q.fieldAsString(c++);
    f->Link = q.fieldAsString(c++);
    f->Homepage = q.fieldAsString(c++);
    f->Favicon = q.fieldAsString(c++);
    f->Image = q.fieldAsString(c++);
    f->FeedModified = DateOrMinusOne(q, c++);
    f->ETag = q.fieldAsString(c++);
    ++c; // feedMD5 stays empty
    f->PageLastModified = DateOrMinusOne(q, c++);
    f->HttpGetTime = q.fieldAsInt(c++) / 1000.0;
    f->UpdateInterval = q.fieldAsInt(c++);
    f->UserName = q.fieldAsString(c++);
    f->Password = q.fieldAsString(c++);
    f->ArchiveSize = q.fieldAsInt(c++);
    f->Rating = static_cast<int16_t>(q.fieldAsInt(c++));
    f->KeywordSeparator = q.fieldAsString(c++);
    f->LastHTTPCode = q.fieldAsInt(c++);
    f->RtlEnabled = static_cast<int16_t>(q.fieldAsInt(c++));
    return f;
}

std::unique_ptr<TFeedProperty> CopyFeed(const TFeedProperty &sf, TBaseClass *owner) {
    auto f = std::make_unique<TFeedProperty>(owner, sf.Id);
    f->Title = sf.Title;
    f->Link = sf.Link;
    f->Homepage = sf.Homepage;
    f->Favicon = sf.Favicon;
    f->Image = sf.Image;
    f->FeedModified = sf.FeedModified;
    f->ETag = sf.ETag;
    f->PageLastModified = sf.PageLastModified;
    f->HttpGetTime = sf.HttpGetTime;
    f->UpdateInterval = sf.UpdateInterval;
    f->UserName = sf.UserName;
    f->Password = sf.Password;
    f->ArchiveSize = sf.ArchiveSize;
    f->Rating = sf.Rating;
    f->KeywordSeparator = sf.KeywordSeparator;
    f->LastHTTPCode = sf.LastHTTPCode;
    f->RtlEnabled = sf.RtlEnabled;
    return f;
}

// The masked article columns from column c on, then the enclosure count and the feed id, whose
// row comes from feeds.
void ReadArticleColumns(TQueryWrapper &q, TFilteredArticleProperty *a, int c, TArticleColumnMask mask,
                        bool withFeedColumns, TFetchFeedRows *feeds, TBaseClass *owner) {
    auto has = [mask](uint16_t bit) { return mask == 0 || (mask & bit) != 0; };
    if (has(cAcmGuid))
        a->Guid = q.fieldAsString(c++);
    if (has(cAcmCreated))
        a->Created = DateOrMinusOne(q, c++);
    if (has(cAcmModified))
        a->Modified = DateOrMinusOne(q, c++);
    if (has(cAcmTitle))
        a->Title = CleanTitle(q.fieldAsBlob(c++));
    if (has(cAcmSummary))
        a->Summary = q.fieldAsString(c++);
    if (has(cAcmCreator))
        a->Creator = q.fieldAsString(c++);
    if (has(cAcmLink))
        a->Link = q.fieldAsString(c++);
    if (has(cAcmReadStatus))
        a->ReadStatus = ToReadStatus(q.fieldAsInt(c++));
    if (has(cAcmFlag))
        a->Flag = ToFlag(q.fieldAsInt(c++));
    if (has(cAcmRating))
        a->Rating = q.fieldAsInt(c++);
    if (has(cAcmArticleMD5)) {
        if (mask & cAcmArticleMD5)
            a->ArticleMD5 = q.fieldAsString(c);
        ++c;
    }
    if (has(cAcmBody))
        a->Body = q.fieldAsBlob(c++);
    if (has(cAcmKeywordCache))
        a->KeywordCache = q.fieldAsString(c++);
    a->EnclosureCount = q.fieldAsInt(c++);
    if (!withFeedColumns)
        return;
    KELPO_ASSERT(feeds, "Transaction lost !");
    a->Feed = feeds->Copy(a->FeedId, owner);
}

// The same article once more (mode 5 shows an article once per keyword).
std::unique_ptr<TFilteredArticleProperty> CopyArticle(const TFilteredArticleProperty &src,
                                                      TBaseClass *owner) {
    auto a = std::make_unique<TFilteredArticleProperty>(owner, src.FeedId, src.Id);
    a->Guid = src.Guid;
    a->Created = src.Created;
    a->Modified = src.Modified;
    a->Title = src.Title;
    a->Summary = src.Summary;
    a->Creator = src.Creator;
    a->Body = src.Body;
    a->Link = src.Link;
    a->ReadStatus = src.ReadStatus;
    a->Flag = src.Flag;
    a->Rating = src.Rating;
    a->ArticleMD5 = src.ArticleMD5;
    a->EnclosureCount = src.EnclosureCount;
    a->KeywordCache = src.KeywordCache;
    if (const TFeedProperty *sf = src.Feed.get())
        a->Feed = CopyFeed(*sf, owner);
    return a;
}

// Rows of articles already read: each article once, in mode 5 once per keyword.
class TSeenRows {
public:
    explicit TSeenRows(bool keywordMode) : FKeywordMode(keywordMode) {}
    // False when the row was seen before.
    bool Remember(int32_t id, const std::string &keyword) {
        return FKeywordMode ? FPairs.emplace(id, keyword).second : FIds.insert(id).second;
    }
    bool Seen(int32_t id, const std::string &keyword) const {
        return FKeywordMode ? FPairs.count({id, keyword}) > 0 : FIds.count(id) > 0;
    }

private:
    bool FKeywordMode;
    std::unordered_set<int32_t> FIds;
    std::set<std::pair<int32_t, std::string>> FPairs;
};

std::string KeywordOf(const TQueryWrapper &q) {
    return q.fieldIsNull(0) ? std::string() : q.fieldAsString(0);
}

// Keyword rows met by the date walk before the group without keyword is complete: up to this
// many per row wanted are sorted here, more are read again keyword by keyword (a walk that costs
// about one article read per link of the keywords walked).
constexpr size_t kKeywordRowsSortedPerRow = 10;

// The order of the database's collation UTF8: code points (the byte order of UTF-8), the shorter
// text compared as if padded with blanks.
bool Utf8CollationLess(const std::string &a, const std::string &b) {
    const size_t n = std::min(a.size(), b.size());
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0)
        return c < 0;
    const bool aLonger = a.size() > b.size();
    const std::string &longer = aLonger ? a : b;
    for (size_t i = n; i < longer.size(); ++i) {
        const auto ch = static_cast<unsigned char>(longer[i]);
        if (ch != ' ')
            return (ch < ' ') == aLonger;
    }
    return false;
}

// A row of the keyword grouping read for its place in the order.
struct TKeywordRow {
    int32_t id;
    std::string keyword;
    bool hasCreated;
    TDateTime created;
};

// Newest first, rows without date last (the database's order of "created desc"), then the higher
// article id first.
bool NewerRow(const TKeywordRow &a, const TKeywordRow &b) {
    if (a.hasCreated != b.hasCreated)
        return a.hasCreated;
    if (a.hasCreated && a.created != b.created)
        return a.created > b.created;
    return a.id > b.id;
}

// True when a row of the keyword grouping can match only with a keyword: a condition on the
// keywords table holds for the whole filter (a top-level operand, every top-level joiner AND).
// The keyword grouping tests such a condition on the row's own keyword.
bool NeedsAKeyword(TFilter *filter) {
    bool found = false;
    try {
        for (int i = 0; i < filter->Children.Count(); ++i) {
            TFilter *c = filter->Children[i];
            if (!c)
                continue;
            if (c->Operator == cFoOr)
                return false;
            if (c->Operator <= cFoAnd || c->Operator > cFoLast || c->Operator == cFoNoTest)
                continue;
            if (CanonicalFilterField(c->Field).Name.rfind("keywords.", 0) == 0)
                found = true;
        }
    } catch (const std::exception &) {
        return false; // the statement raises it
    }
    return found;
}

// A filter NeedsAKeyword accepts, split: its top-level conditions on keywords into keywords, the
// other operands into rest (both borrow the nodes; the joiners made are kept in joiners).
void SplitKeywordConditions(TFilter *filter, TFilter &keywords, TFilter &rest,
                            std::vector<std::unique_ptr<TFilter>> &joiners) {
    for (int i = 0; i < filter->Children.Count(); ++i) {
        TFilter *c = filter->Children[i];
        if (!c || (c->Operator <= cFoAnd && c->Children.Count() == 0))
            continue; // the joiners between them are all AND
        const bool condition = c->Operator > cFoAnd;
        const bool tested = condition && c->Operator <= cFoLast && c->Operator != cFoNoTest;
        TFilter &to =
            tested && CanonicalFilterField(c->Field).Name.rfind("keywords.", 0) == 0 ? keywords : rest;
        // A group carries its own joiner.
        if (condition && to.Children.Count() > 0) {
            joiners.push_back(std::make_unique<TFilter>(nullptr, false, true));
            joiners.back()->Operator = cFoAnd;
            to.Children.Add(joiners.back().get());
        }
        to.Children.Add(c);
    }
}

} // namespace

bool TArticlesByFilter::Group(uint8_t mode, TFilteredArticleProperty *a, bool last, TDateTime now) {
    bool goOn = true;
    switch (mode) {
    case cFgCreated:
        Grouper->AddToGroup(DateAgeGroup(now, UtcToLocal(a->Created)), a, nullptr, last, goOn);
        break;
    case cFgModified:
        Grouper->AddToGroup(DateAgeGroup(now, UtcToLocal(a->Modified)), a, nullptr, last, goOn);
        break;
    case cFgFeed:
        Grouper->AddToNamedGroup(a->Feed ? a->Feed->Title : std::string(), a, nullptr, last, goOn);
        break;
    case cFgKeyword:
        Grouper->AddToNamedGroup(a->GroupKeyword.empty() ? std::string(kNoKeywordGroup) : a->GroupKeyword, a,
                                 &a->GroupKeyword, last, goOn);
        break;
    default:
        break;
    }
    return goOn;
}

void TArticlesByFilter::ReadRows(uint8_t mode, bool withFeedColumns, TArticleColumnMask mask, TDateTime now) {
    TQueryWrapper &q = *Query;
    const bool keywordMode = mode == cFgKeyword;
    const int base = keywordMode ? 1 : 0; // in mode 5 the keyword comes first
    // A joined enclosure or web page gives an article once per joined row.
    TSeenRows seen(keywordMode);
    auto rowSeen = [&]() {
        return seen.Seen(q.fieldAsInt(base + 1), keywordMode ? KeywordOf(q) : std::string());
    };

    while (!q.eof() && !Aborted) {
        const int32_t feedId = q.fieldAsInt(base);
        const int32_t articleId = q.fieldAsInt(base + 1);
        auto owned = std::make_unique<TFilteredArticleProperty>(this, feedId, articleId);
        TFilteredArticleProperty *a = owned.get();
        FItems.push_back(std::move(owned));
        if (keywordMode)
            a->GroupKeyword = KeywordOf(q);
        seen.Remember(articleId, a->GroupKeyword);
        ReadArticleColumns(q, a, base + 2, mask, withFeedColumns, FFeedRows.get(), this);

        // Past the rows of articles already read, so that "last" tells the last row kept.
        q.next();
        while (!q.eof() && rowSeen())
            q.next();
        if (!Group(mode, a, q.eof(), now))
            break;
    }
}

void TArticlesByFilter::CollectByFeedTitle(TFilter *filter, int count,
                                           const std::function<int(TFilter *, int)> &collect) {
    // Sorting by feed title sorts every matching row of the archive before the first one comes
    // back. The feeds are few: taken in title order, a few feeds at a time, each statement reads
    // only their articles through the feed index and sorts those, and the fetch usually ends after
    // one or two of them. Feeds sharing a title stay in one statement, since their articles mix by
    // date. Once kFeedBatchLimit feeds are covered the rest goes in one statement, so a filter
    // that matches little costs about one sort, as before.
    TQueryWrapper &q = *Query;
    std::vector<std::pair<int32_t, std::string>> feeds; // in title order
    q.sql().add("select feed_id, title from feeds order by title collate UTF8, feed_id");
    ExecQuery();
    std::set<int32_t> named;
    const bool limited = FeedsNamedBy(filter, named);
    for (; !q.eof(); q.next())
        if (!limited || named.count(q.fieldAsInt(0)))
            feeds.emplace_back(q.fieldAsInt(0), q.fieldAsString(1));
    ResetQuery(&q);

    auto restricted = [&](const std::vector<int32_t> &feedIds, bool inList, int first) {
        TFeedRestrictedFilter restrictedFilter(filter, feedIds, inList);
        return collect(&restrictedFilter.Top, first);
    };

    size_t next = 0;
    size_t batch = kFirstFeedBatch;
    int collected = 0;
    std::vector<int32_t> covered;
    while (next < feeds.size() && collected < count) {
        if (covered.size() >= kFeedBatchLimit) {
            restricted(covered, false, count - collected);
            return;
        }
        std::vector<int32_t> ids;
        while (next < feeds.size() &&
               (ids.size() < batch || (next > 0 && feeds[next].second == feeds[next - 1].second)))
            ids.push_back(feeds[next++].first);
        collected = restricted(ids, true, count - collected);
        if (collected < 0)
            return; // the filter compiles to nothing
        covered.insert(covered.end(), ids.begin(), ids.end());
        batch = std::min(batch * 2, kMaxFeedBatch);
    }
}

void TArticlesByFilter::CollectByKeyword(TFilter *filter, bool withFeedColumns, TArticleColumnMask mask,
                                         TDateTime since, int count, const TKeepKeywordRow &keep) {
    // The default keyword order sorts every matching row with its keyword text, a long sort key,
    // before the first one comes back. The rows without keyword come first in that order: they
    // are read newest first along the date index, with all their columns, and often fill the
    // fetch alone. The keyword rows met on the way are kept by id; when they are few they are
    // sorted here, otherwise the keywords are walked in their order and each keyword's rows
    // sorted here, until count rows are in. When every row needs a keyword there is no date walk:
    // the filter's links are read as the database finds them and sorted here while they are few.
    TQueryWrapper &q = *Query;
    const bool keywordRequired = NeedsAKeyword(filter);
    const size_t maxSorted = static_cast<size_t>(count) * kKeywordRowsSortedPerRow;
    int rows = 0;
    std::vector<TKeywordRow> keyed;
    bool tooMany = false;
    if (keywordRequired) {
        if (CollectTaggedLinks(filter, withFeedColumns, mask, since, count, maxSorted, keep))
            return;
        tooMany = true;
    } else {
        // The walk reads the date whatever the mask: it orders the keyword rows.
        const TArticleColumnMask walkMask =
            mask == 0 ? mask : static_cast<TArticleColumnMask>(mask | cAcmCreated);
        const int createdColumn = 3 + (walkMask == 0 || (walkMask & cAcmGuid) ? 1 : 0);
        auto rowOf = [&]() {
            TKeywordRow r{q.fieldAsInt(2), std::string(), !q.fieldIsNull(createdColumn), 0};
            if (r.hasCreated)
                r.created = q.fieldAsDateTime(createdColumn);
            return r;
        };
        // The walk gives each link's keyword id; the texts of the keywords met are read after it.
        // A link to a keyword that has no row counts as a row without keyword: when the texts show
        // one, the walk runs again knowing those ids (their columns are read by id later).
        std::unordered_set<int32_t> noKeyword;
        std::unordered_map<int32_t, std::string> texts;
        std::vector<std::pair<TKeywordRow, std::unique_ptr<TFilteredArticleProperty>>> plain;
        std::vector<std::pair<int32_t, TKeywordRow>> links;
        for (;;) {
            plain.clear();
            links.clear();
            tooMany = false;
            std::unordered_set<int32_t> plainIds, met;
            // Without the feeds join and the enclosure count: a row whose feed has no row is
            // passed over here, as the join of this order dropped it, and the enclosures of the
            // rows kept are counted after the walk.
            TFilterWorkShop::PrepareKeywordDateWalkQuery(
                &q, filter, withFeedColumns,
                static_cast<uint16_t>(StatementMask(walkMask, withFeedColumns) | cPageLookupsColumnBit),
                since);
            if (q.sql().empty())
                return;
            ExecQuery();
            // The index gives the rows of one date in the order of their records: the rows without
            // keyword of one date wait here and are kept by id, so the walk ends past the date of
            // the last row kept.
            std::vector<std::pair<TKeywordRow, std::unique_ptr<TFilteredArticleProperty>>> sameDate;
            auto keepSameDate = [&]() {
                std::stable_sort(sameDate.begin(), sameDate.end(),
                                 [](const auto &x, const auto &y) { return NewerRow(x.first, y.first); });
                for (auto &row : sameDate)
                    if (plainIds.size() < static_cast<size_t>(count) && plainIds.insert(row.first.id).second)
                        plain.push_back(std::move(row));
                sameDate.clear();
            };
            for (; !q.eof() && !Aborted; q.next()) {
                if (withFeedColumns && !FFeedRows->Joined(q.fieldAsInt(1), false))
                    continue;
                const bool noLink = q.fieldIsNull(0);
                const int32_t keywordId = noLink ? 0 : q.fieldAsInt(0);
                if (noLink || noKeyword.count(keywordId)) {
                    TKeywordRow r = rowOf();
                    const TKeywordRow &first = sameDate.empty() ? r : sameDate.front().first;
                    if (first.hasCreated != r.hasCreated || first.created != r.created) {
                        keepSameDate();
                        if (plainIds.size() >= static_cast<size_t>(count))
                            break;
                    }
                    std::unique_ptr<TFilteredArticleProperty> a;
                    if (noLink) {
                        a = std::make_unique<TFilteredArticleProperty>(this, q.fieldAsInt(1),
                                                                       q.fieldAsInt(2));
                        ReadArticleColumns(q, a.get(), 3, walkMask, withFeedColumns, FFeedRows.get(), this);
                        if (mask != 0 && !(mask & cAcmCreated))
                            a->Created = -1.0;
                    }
                    sameDate.emplace_back(std::move(r), std::move(a));
                } else {
                    met.insert(keywordId);
                    if (!tooMany) {
                        links.emplace_back(keywordId, rowOf());
                        if (links.size() > maxSorted) {
                            tooMany = true;
                            std::vector<std::pair<int32_t, TKeywordRow>>().swap(links);
                        }
                    }
                }
            }
            if (!Aborted)
                keepSameDate();
            ResetQuery(&q);
            if (Aborted)
                return;
            std::vector<int32_t> unread;
            for (int32_t id : met)
                if (!texts.count(id) && !noKeyword.count(id))
                    unread.push_back(id);
            std::unordered_map<int32_t, std::string> read = ReadKeywordTexts(unread);
            if (Aborted)
                return;
            bool missing = false;
            for (int32_t id : unread) {
                if (auto it = read.find(id); it != read.end()) {
                    texts.emplace(id, std::move(it->second));
                } else {
                    noKeyword.insert(id);
                    missing = true;
                }
            }
            if (!missing)
                break;
        }
        std::vector<TFilteredArticleProperty *> counted;
        for (const auto &row : plain)
            if (row.second)
                counted.push_back(row.second.get());
        CountEnclosures(counted);
        if (Aborted)
            return;
        for (auto &[r, a] : plain)
            rows = keep(r.id, std::string(), std::move(a));
        for (auto &[keywordId, r] : links) {
            r.keyword = texts[keywordId];
            keyed.push_back(std::move(r));
        }
    }
    if (rows >= count || Aborted)
        return;

    if (!tooMany) {
        std::stable_sort(keyed.begin(), keyed.end(), [](const TKeywordRow &a, const TKeywordRow &b) {
            if (Utf8CollationLess(a.keyword, b.keyword))
                return true;
            if (Utf8CollationLess(b.keyword, a.keyword))
                return false;
            return NewerRow(a, b);
        });
        for (TKeywordRow &r : keyed)
            if ((rows = keep(r.id, std::move(r.keyword), nullptr)) >= count)
                break;
        return;
    }
    // The keywords' index orders a keyword's extensions after it, where the collation puts those
    // that go on with a character below the blank ("a\t") before it. So a keyword's rows wait
    // until a later keyword of the walk sorts after it: no keyword after that one can sort
    // before it.
    TFilterWorkShop::PrepareKeywordWalkQuery(&q, filter, cAcmCreated, since);
    ExecQuery();
    std::vector<std::vector<TKeywordRow>> waiting; // the rows of each keyword not yet kept
    // Keeps the rows of the waiting keywords that sort before next (all of them without next).
    auto flush = [&](const std::string *next) {
        std::vector<std::vector<TKeywordRow>> ready, later;
        for (auto &group : waiting)
            (!next || Utf8CollationLess(group.front().keyword, *next) ? ready : later)
                .push_back(std::move(group));
        waiting.swap(later);
        std::stable_sort(ready.begin(), ready.end(), [](const auto &a, const auto &b) {
            return Utf8CollationLess(a.front().keyword, b.front().keyword);
        });
        for (std::vector<TKeywordRow> &group : ready) {
            std::stable_sort(group.begin(), group.end(), NewerRow);
            for (TKeywordRow &r : group)
                if ((rows = keep(r.id, std::move(r.keyword), nullptr)) >= count)
                    return;
        }
    };
    const int walkCreated = 3; // keyword, feed, id, created
    for (; !q.eof() && !Aborted; q.next()) {
        TKeywordRow r{q.fieldAsInt(2), KeywordOf(q), !q.fieldIsNull(walkCreated), 0};
        if (r.hasCreated)
            r.created = q.fieldAsDateTime(walkCreated);
        if (waiting.empty() || r.keyword != waiting.back().front().keyword) {
            flush(&r.keyword);
            if (rows >= count)
                break;
            waiting.emplace_back();
        }
        waiting.back().push_back(std::move(r));
    }
    if (rows < count)
        flush(nullptr);
    ResetQuery(&q);
}

bool TArticlesByFilter::CollectTaggedLinks(TFilter *filter, bool withFeedColumns, TArticleColumnMask mask,
                                           TDateTime since, int count, size_t maxRows,
                                           const TKeepKeywordRow &keep) {
    // Two roads give the same rows. The link statement reads every link of the filter's articles,
    // in the order the database finds them, and sorts them here: its cost grows with the rows of
    // the filter. The keyword walk reads the links of the passing keywords one keyword at a time,
    // in the keywords' order, and ends once count rows are in: its cost grows with the links
    // walked, about count divided by the share of links that pass. The walk starts, and its first
    // links tell which road costs less. A keyword condition tests the row's own link: the top-level
    // ones are read once as the set of keywords they let through.
    TQueryWrapper &q = *Query;
    TFilter keywordPart(nullptr, false, false), rest(nullptr, false, false);
    std::vector<std::unique_ptr<TFilter>> joiners;
    SplitKeywordConditions(filter, keywordPart, rest, joiners);
    const std::string &hint = TableLockHint;
    auto bindConditions = [](TQueryWrapper *to, TFilter *part, int16_t &at) {
        bool f = false, w = false, e = false;
        int k = 0;
        std::string unused;
        TFilterWorkShop::CompileFilter(part, f, w, e, k, true, at, true, to, true, unused);
    };
    std::string keywordCondition;
    {
        bool f = false, w = false, e = false;
        int k = 0;
        int16_t at = 0;
        TFilterWorkShop::CompileFilter(&keywordPart, f, w, e, k, true, at, false, nullptr, true,
                                       keywordCondition);
    }
    if (keywordCondition.empty())
        return true; // the filter compiles to nothing
    bool feedsJoin = false, webpagesJoin = false, enclosuresJoin = false;
    int keywordCounter = 0;
    int16_t paramIndex = 0;
    std::string condition;
    TFilterWorkShop::CompileFilter(&rest, feedsJoin, webpagesJoin, enclosuresJoin, keywordCounter, true,
                                   paramIndex, false, nullptr, true, condition);
    if (condition.empty())
        return false; // nothing narrows the articles: the keyword walk starts from the keywords

    // The keyword conditions name the link's keyword id: a table of the keywords goes by the link
    // table's name. The passing keywords in the collation's order (texts are unique).
    std::vector<std::pair<std::string, int32_t>> keywords;
    q.sql().add("select article_keywords.keyword_id,article_keywords.keyword_text from (select keywords.id "
                "as keyword_id,keywords.value_ as keyword_text from keywords " +
                hint + ") article_keywords");
    q.sql().add("where (" + keywordCondition + ")");
    q.prepare();
    {
        int16_t at = 0;
        bindConditions(&q, &keywordPart, at);
    }
    ExecQuery();
    for (; !q.eof(); q.next())
        if (!q.fieldIsNull(1))
            keywords.emplace_back(q.fieldAsString(1), q.fieldAsInt(0));
    ResetQuery(&q);
    if (keywords.empty())
        return true;
    std::sort(keywords.begin(), keywords.end(), [](const auto &a, const auto &b) {
        if (Utf8CollationLess(a.first, b.first))
            return true;
        if (Utf8CollationLess(b.first, a.first))
            return false;
        return a.second < b.second;
    });
    std::unordered_map<int32_t, size_t> place;
    for (size_t i = 0; i < keywords.size(); ++i)
        place.emplace(keywords[i].second, i);

    // The joins the filter's conditions need, after the FROM of either road.
    std::vector<std::string> joins;
    if (feedsJoin)
        joins.push_back("inner join feeds " + hint + " on (feeds.feed_id=articles.feed_id+0)");
    if (webpagesJoin)
        joins.push_back("inner join webpages " + hint + " on (webpages.article_id=articles.id)");
    if (enclosuresJoin)
        joins.push_back("inner join enclosures " + hint + " on (enclosures.article_id=articles.id)");
    int rows = 0;

    // The walk reads the columns of the look-up by id (ReadSortedRows), then the link's keyword id
    // and the date; the rows handed on carry their columns, so that they are not looked up.
    std::string columns;
    {
        TFilter byId(nullptr, false, true);
        auto *cond = new TFilter(nullptr, false, true);
        cond->Field = "articles.id";
        cond->Operator = cFoEqual;
        cond->DataType = cFdInteger;
        cond->AddValue("0");
        byId.Children.Add(cond);
        TFilterWorkShop::BuildFilterQuery(
            &byId, ParseFilterOrder("articles.id"), TFilterExtraCondition(), false, withFeedColumns, 0, 0,
            cFgNone, static_cast<uint16_t>(StatementMask(mask, withFeedColumns) | cPageLookupsColumnBit), 0,
            columns);
        columns.resize(columns.find("\nFROM articles"));
        columns += ",article_keywords.keyword_id,articles.created";
    }
    // The article of the current row, its feed checked as the look-up checks it.
    auto articleOf = [&](TQueryWrapper &from) {
        auto a = std::make_unique<TFilteredArticleProperty>(this, from.fieldAsInt(0), from.fieldAsInt(1));
        ReadArticleColumns(from, a.get(), 2, mask, false, nullptr, this);
        return a;
    };
    // Hands on rows in order until count rows are in; the articles of the first of them get their
    // enclosures counted and their feed, and a row whose feed the look-up drops goes on without
    // its columns (the look-up drops it, as before).
    using TArticles = std::unordered_map<int32_t, std::unique_ptr<TFilteredArticleProperty>>;
    auto handOn = [&](const std::vector<std::pair<const std::string *, const TKeywordRow *>> &sorted,
                      TArticles &articles) {
        std::vector<TFilteredArticleProperty *> first;
        std::unordered_set<int32_t> ids;
        const size_t wanted = static_cast<size_t>(count) + static_cast<size_t>(rows);
        for (size_t i = 0; i < sorted.size() && ids.size() < wanted; ++i) {
            const int32_t id = sorted[i].second->id;
            auto it = articles.find(id);
            if (ids.insert(id).second && it != articles.end()) {
                if (withFeedColumns && !FFeedRows->Joined(it->second->FeedId, false)) {
                    articles.erase(it);
                    continue;
                }
                if (withFeedColumns)
                    it->second->Feed = FFeedRows->Copy(it->second->FeedId, this);
                first.push_back(it->second.get());
            }
        }
        CountEnclosures(first);
        for (const auto &[keyword, row] : sorted) {
            std::unique_ptr<TFilteredArticleProperty> a;
            if (auto it = articles.find(row->id); it != articles.end())
                a = std::move(it->second);
            if ((rows = keep(row->id, *keyword, std::move(a))) >= count)
                return true;
        }
        return false;
    };

    // The link statement; false when the filter has more than maxRows passing links.
    auto linkRoad = [&]() {
        // Without the columns: reading them for every link costs more than looking up the rows kept.
        q.sql().add("select articles.feed_id,articles.id,article_keywords.keyword_id,articles.created");
        q.sql().add("from articles " + hint);
        for (const std::string &line : joins)
            q.sql().add(line);
        // An outer join keeps the articles first: the database starts from the filter's own indexes.
        q.sql().add("left join article_keywords " + hint + " on (article_keywords.article_id=articles.id)");
        q.sql().add("where");
        if (since > 0)
            q.sql().add("(articles.created>=?) and");
        q.sql().add("(" + condition + ") and articles.deleted=0");
        q.prepare();
        int16_t bindIndex = 0;
        if (since > 0)
            q.setParamDateTime(bindIndex++, since);
        bindConditions(&q, &rest, bindIndex);
        ExecQuery();
        std::vector<std::pair<size_t, TKeywordRow>> links; // the keyword's place, the row
        TArticles articles;
        const int keywordColumn = q.fieldCount() - 2, createdColumn = keywordColumn + 1;
        for (; !q.eof() && !Aborted; q.next()) {
            if (q.fieldIsNull(keywordColumn))
                continue; // no link
            auto it = place.find(q.fieldAsInt(keywordColumn));
            if (it == place.end())
                continue; // a link the keyword conditions do not let through
            if (links.size() >= maxRows) {
                ResetQuery(&q);
                return false;
            }
            TKeywordRow r{q.fieldAsInt(1), std::string(), !q.fieldIsNull(createdColumn), 0};
            if (r.hasCreated)
                r.created = q.fieldAsDateTime(createdColumn);
            links.emplace_back(it->second, std::move(r));
        }
        ResetQuery(&q);
        if (Aborted)
            return true;
        std::sort(links.begin(), links.end(), [](const auto &a, const auto &b) {
            if (a.first != b.first)
                return a.first < b.first;
            return NewerRow(a.second, b.second);
        });
        std::vector<std::pair<const std::string *, const TKeywordRow *>> sorted;
        sorted.reserve(links.size());
        for (const auto &[at, row] : links)
            sorted.emplace_back(&keywords[at].first, &row);
        handOn(sorted, articles);
        return true;
    };

    // The walk: per keyword its links' count, then the rows that pass, with their own statements
    // so that the link statement can run between two keywords.
    auto countLinks = std::make_unique<TQueryWrapper>(Transaction);
    countLinks->sql().add("select count(*) from article_keywords " + hint + " where keyword_id=?");
    countLinks->prepare();
    auto walk = std::make_unique<TQueryWrapper>(Transaction);
    walk->sql().add(columns);
    walk->sql().add("from article_keywords " + hint);
    // The outer join keeps the links first; the WHERE drops the links without article.
    walk->sql().add("left join articles " + hint + " on (articles.id=article_keywords.article_id)");
    for (const std::string &line : joins)
        walk->sql().add(line);
    // The filter's test inside a CASE is made once per joined row: as plain conditions the same
    // rows read about a fifth more pages.
    walk->sql().add("where article_keywords.keyword_id=? and articles.deleted=0 and (case when");
    if (since > 0)
        walk->sql().add("(articles.created>=?) and");
    walk->sql().add("(" + condition + ") then 1 else 0 end)=1");
    walk->prepare();
    {
        int16_t bindIndex = 1;
        if (since > 0)
            walk->setParamDateTime(bindIndex++, since);
        bindConditions(walk.get(), &rest, bindIndex);
    }
    size_t next = 0;             // the next keyword to walk
    size_t walked = 0, kept = 0; // links walked, rows of them that passed
    std::optional<size_t> nextLinks;
    // Walks keywords while goOn (asked before each keyword, with its links) holds; true when the
    // walk is complete.
    auto walkWhile = [&](const std::function<bool(size_t)> &goOn) {
        while (next < keywords.size() && !Aborted) {
            if (!nextLinks) {
                countLinks->setParamInt(0, keywords[next].second);
                ExecTimed(countLinks.get());
                nextLinks = static_cast<size_t>(countLinks->fieldAsInt(0));
                SafeClose(countLinks.get());
            }
            if (*nextLinks > 0 && !goOn(*nextLinks))
                return false;
            const auto &[text, id] = keywords[next++];
            walked += *nextLinks;
            const bool any = *nextLinks > 0;
            nextLinks.reset();
            if (!any)
                continue;
            walk->setParamInt(0, id);
            ExecTimed(walk.get());
            std::vector<TKeywordRow> group;
            TArticles articles;
            const int createdColumn = walk->fieldCount() - 1;
            for (; !walk->eof() && !Aborted; walk->next()) {
                TKeywordRow r{walk->fieldAsInt(1), std::string(), !walk->fieldIsNull(createdColumn), 0};
                if (r.hasCreated)
                    r.created = walk->fieldAsDateTime(createdColumn);
                if (!articles.count(r.id))
                    articles.emplace(r.id, articleOf(*walk));
                group.push_back(std::move(r));
            }
            SafeClose(walk.get());
            if (Aborted)
                return true;
            kept += group.size();
            std::stable_sort(group.begin(), group.end(), NewerRow);
            std::vector<std::pair<const std::string *, const TKeywordRow *>> sorted;
            sorted.reserve(group.size());
            for (const TKeywordRow &r : group)
                sorted.emplace_back(&text, &r);
            if (handOn(sorted, articles))
                return true;
        }
        return true;
    };
    auto finish = [&]() {
        SafeClose(walk.get());
        SafeClose(countLinks.get());
        return true;
    };

    // The first links walked, a keyword or more, are a sample (the larger of the fetch's rows and
    // kTaggedWalkSample); a keyword that would take the sample past that is not walked, and the
    // link statement goes first, as it does without a sample. Then the walk goes on while the links it still
    // needs, estimated from the share of the links walked that passed, stay well below the rows of the link
    // statement, estimated from that share and the links of the keywords walked. The first keywords are often
    // denser than the rest (a keyword's links come from the same feeds, of the same days): the margin keeps
    // the walk from going on long on a share that the later keywords lower.
    const size_t sampleLimit = std::max(static_cast<size_t>(count), kTaggedWalkSample);
    auto walkOn = [&](size_t links) {
        if (walked < kTaggedWalkSample)
            return walked + links <= sampleLimit;
        if (kept == 0)
            return false;
        const double share = static_cast<double>(kept) / static_cast<double>(walked);
        const double walkLeft = static_cast<double>(count - rows) / share;
        const double linksOfKeywords =
            static_cast<double>(walked) / static_cast<double>(next) * static_cast<double>(keywords.size());
        return walkLeft * kTaggedWalkMargin < share * linksOfKeywords;
    };
    if (walkWhile(walkOn))
        return finish();
    if (!Aborted && linkRoad())
        return finish();
    walkWhile([](size_t) { return true; });
    return finish();
}

bool TArticlesByFilter::ReadPageRows(TFilter *filter, const TFilterOrder &order, uint8_t mode,
                                     bool withFeedColumns, TArticleColumnMask mask, TDateTime since,
                                     int count, TDateTime now) {
    // A joined feed row and an enclosure count on every row cost more than the walk's own work,
    // for a hundred feeds or so a fetch. Without the join, FIRST counts the rows of feeds the join
    // would drop too: when such rows come, those feeds are left out by a condition and the
    // statement runs once more.
    TQueryWrapper &q = *Query;
    // The statement of an empty order joins only the listed feeds; of any other, every feed.
    const bool listedOnly = order.empty();
    std::vector<int32_t> excluded;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<TFeedRestrictedFilter> restrictedFilter;
        TFilter *f = filter;
        if (!excluded.empty()) {
            restrictedFilter.emplace(filter, excluded, false);
            f = &restrictedFilter->Top;
        }
        TFilterWorkShop::PrepareFilterQuery(
            &q, f, order, count, 0, withFeedColumns, mode,
            static_cast<uint16_t>(StatementMask(mask, withFeedColumns) | cPageLookupsColumnBit), since);
        if (q.sql().empty())
            return true; // the filter compiles to nothing
        ExecQuery();
        std::vector<std::unique_ptr<TFilteredArticleProperty>> rows;
        std::unordered_set<int32_t> seen; // a joined enclosure or web page repeats an article
        for (; !q.eof() && !Aborted; q.next()) {
            const int32_t id = q.fieldAsInt(1);
            if (!seen.insert(id).second)
                continue;
            auto a = std::make_unique<TFilteredArticleProperty>(this, q.fieldAsInt(0), id);
            // The feeds are read after, all at once.
            ReadArticleColumns(q, a.get(), 2, mask, false, nullptr, this);
            rows.push_back(std::move(a));
        }
        ResetQuery(&q);
        std::set<int32_t> dropped;
        if (withFeedColumns) {
            std::vector<int32_t> feedIds;
            feedIds.reserve(rows.size());
            for (const auto &a : rows)
                feedIds.push_back(a->FeedId);
            FFeedRows->ReadAll(std::move(feedIds));
            for (const auto &a : rows)
                if (!FFeedRows->Joined(a->FeedId, listedOnly))
                    dropped.insert(a->FeedId);
        }
        if (!dropped.empty()) {
            excluded.insert(excluded.end(), dropped.begin(), dropped.end());
            continue;
        }
        std::vector<TFilteredArticleProperty *> kept;
        for (const auto &a : rows) {
            if (withFeedColumns)
                a->Feed = FFeedRows->Copy(a->FeedId, this);
            kept.push_back(a.get());
        }
        CountEnclosures(kept);
        for (size_t i = 0; i < rows.size() && !Aborted; ++i) {
            TFilteredArticleProperty *a = rows[i].get();
            FItems.push_back(std::move(rows[i]));
            if (!Group(mode, a, i + 1 == rows.size(), now))
                break;
        }
        return true;
    }
    return false;
}

void TArticlesByFilter::CountEnclosures(const std::vector<TFilteredArticleProperty *> &rows) {
    // Ids a statement: one prepared statement serves every fetch, the last batch repeats an id.
    constexpr size_t kBatch = kIdLookupBatch;
    if (rows.empty())
        return;
    TQueryWrapper &q = *Query;
    q.sql().add("select article_id from enclosures " + TableLockHint + " where article_id in (" +
                ParamMarks(kBatch) + ")");
    q.prepare();
    std::unordered_map<int32_t, TFilteredArticleProperty *> byId;
    for (TFilteredArticleProperty *a : rows) {
        a->EnclosureCount = 0;
        byId.emplace(a->Id, a);
    }
    for (size_t from = 0; from < rows.size(); from += kBatch) {
        for (size_t i = 0; i < kBatch; ++i)
            q.setParamInt(static_cast<int>(i), rows[std::min(from + i, rows.size() - 1)]->Id);
        ExecQuery();
        for (; !q.eof(); q.next())
            if (auto it = byId.find(q.fieldAsInt(0)); it != byId.end())
                ++it->second->EnclosureCount;
        SafeClose(&q);
    }
    ResetQuery(&q);
}

std::unordered_map<int32_t, std::string> TArticlesByFilter::ReadKeywordTexts(std::vector<int32_t> ids) {
    // The last id repeated fills the last batch.
    std::unordered_map<int32_t, std::string> texts;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty())
        return texts;
    TQueryWrapper &q = *Query;
    q.sql().add("select id,value_ from keywords " + TableLockHint + " where id in (" +
                ParamMarks(kKeywordTextBatch) + ")");
    q.prepare();
    for (size_t at = 0; at < ids.size() && !Aborted; at += kKeywordTextBatch) {
        for (size_t i = 0; i < kKeywordTextBatch; ++i)
            q.setParamInt(static_cast<int>(i), ids[std::min(at + i, ids.size() - 1)]);
        ExecQuery();
        for (; !q.eof(); q.next())
            if (!q.fieldIsNull(1))
                texts.emplace(q.fieldAsInt(0), q.fieldAsString(1));
        SafeClose(&q);
    }
    ResetQuery(&q);
    return texts;
}

void TArticlesByFilter::ReadSortedRows(TFilter *filter, const TFilterOrder &order, uint8_t mode,
                                       bool withFeedColumns, TArticleColumnMask mask, TDateTime since,
                                       int count, int skip, TDateTime now) {
    // A sorted statement sorts every matching row with all its columns, and the wide text columns
    // make the sort records large: the rows are first sorted with their ids alone, then the
    // columns are read for the rows kept, in the same transaction.
    TQueryWrapper &q = *Query;
    const bool keywordMode = mode == cFgKeyword;
    const int base = keywordMode ? 1 : 0;
    TSeenRows seen(keywordMode);
    std::vector<std::pair<int32_t, std::string>> rows;
    TDynIntArray ids;
    std::unordered_map<int32_t, std::unique_ptr<TFilteredArticleProperty>> byId; // the rows read
    // The ids of one sorted statement, after those already collected; returns how many rows are
    // in, -1 when the filter compiles to nothing.
    auto collect = [&](TFilter *f, int first, int skipRows) {
        TFilterWorkShop::PrepareFilterQuery(&q, f, order, first, skipRows, false, mode, cAcmCreated, since);
        if (q.sql().empty())
            return -1;
        ExecQuery();
        for (; !q.eof(); q.next()) {
            const int32_t id = q.fieldAsInt(base + 1);
            std::string keyword = keywordMode ? KeywordOf(q) : std::string();
            if (!seen.Remember(id, keyword))
                continue;
            if (!keywordMode || std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
            rows.emplace_back(id, std::move(keyword));
        }
        ResetQuery(&q);
        return static_cast<int>(rows.size());
    };
    if (mode == cFgFeed && skip == 0 && SameOrder(order, DefaultGroupOrder(cFgFeed))) {
        CollectByFeedTitle(filter, count, [&](TFilter *f, int first) { return collect(f, first, 0); });
    } else if (mode == cFgKeyword && skip == 0 && SameOrder(order, DefaultGroupOrder(cFgKeyword))) {
        CollectByKeyword(filter, withFeedColumns, mask, since, count,
                         [&](int32_t id, std::string keyword, std::unique_ptr<TFilteredArticleProperty> a) {
                             if (seen.Remember(id, keyword)) {
                                 if (a)
                                     byId.emplace(id, std::move(a));
                                 if (std::find(ids.begin(), ids.end(), id) == ids.end())
                                     ids.push_back(id);
                                 rows.emplace_back(id, std::move(keyword));
                             }
                             return static_cast<int>(rows.size());
                         });
    } else {
        collect(filter, count, skip);
    }
    if (rows.empty())
        return;
    // One prepared statement run once per id still to read: a list of a thousand ids in one
    // statement costs several times as much, since every row read is tested against the whole
    // list.
    TDynIntArray missing;
    for (int32_t id : ids)
        if (!byId.count(id))
            missing.push_back(id);
    if (!missing.empty()) {
        TFilter byId1(nullptr, false, true);
        auto *cond = new TFilter(nullptr, false, true);
        cond->Field = "articles.id";
        cond->Operator = cFoEqual;
        cond->DataType = cFdInteger;
        cond->AddValue(std::to_string(missing.front()));
        byId1.Children.Add(cond);
        // Without the feeds join and the enclosure count: each feed is checked, as the join of an
        // order would, and the enclosures are counted for all the rows after.
        TFilterWorkShop::PrepareFilterQuery(
            &q, &byId1, ParseFilterOrder("articles.id"), 0, 0, withFeedColumns, cFgNone,
            static_cast<uint16_t>(StatementMask(mask, withFeedColumns) | cPageLookupsColumnBit), 0);
        KELPO_ASSERT(q.paramCount() == 1, "Article lookup takes one parameter");
        std::vector<TFilteredArticleProperty *> looked;
        for (int32_t id : missing) {
            if (Aborted)
                break;
            q.setParamInt(0, id);
            ExecQuery();
            if (!q.eof()) {
                auto a = std::make_unique<TFilteredArticleProperty>(this, q.fieldAsInt(0), q.fieldAsInt(1));
                ReadArticleColumns(q, a.get(), 2, mask, withFeedColumns, FFeedRows.get(), this);
                if (!withFeedColumns || FFeedRows->Joined(a->FeedId, false)) {
                    looked.push_back(a.get());
                    byId[a->Id] = std::move(a);
                }
            }
            SafeClose(&q);
        }
        ResetQuery(&q);
        CountEnclosures(looked);
    }
    std::unordered_map<int32_t, TFilteredArticleProperty *> used;
    for (size_t i = 0; i < rows.size() && !Aborted; ++i) {
        std::unique_ptr<TFilteredArticleProperty> owned;
        auto it = byId.find(rows[i].first);
        if (it != byId.end() && it->second) {
            owned = std::move(it->second);
            used[rows[i].first] = owned.get();
        } else if (auto u = used.find(rows[i].first); u != used.end()) {
            owned = CopyArticle(*u->second, this);
        } else {
            continue; // not found again: cannot happen inside one snapshot
        }
        TFilteredArticleProperty *a = owned.get();
        a->GroupKeyword = rows[i].second;
        FItems.push_back(std::move(owned));
        if (!Group(mode, a, i + 1 == rows.size(), now))
            break;
    }
}

std::unique_ptr<TFeedProperty> TFetchFeedRows::Copy(int32_t feedId, TBaseClass *owner) {
    return CopyFeed(*Row(feedId).feed, owner);
}

bool TFetchFeedRows::Joined(int32_t feedId, bool listedOnly) {
    const TRow &row = Row(feedId);
    return row.exists && (row.listed || !listedOnly);
}

namespace {

// The feed row statement of TFetchFeedRows, up to its condition.
std::unique_ptr<TQueryWrapper> FeedRowQuery(TTranWrapper *transaction, const std::string &condition) {
    auto q = std::make_unique<TQueryWrapper>(transaction);
    q->sql().add("select feeds.feed_Id,feeds.title,feeds.link,feeds.homepage,feeds.favIcon,");
    q->sql().add("feeds.image,feeds.feedmodified,feeds.eTag,feeds.feedMD5,feeds.page_lastmodified,");
    q->sql().add(
        "feeds.httpGetTime,feeds.update_interval,feeds.username_,feeds.password_,feeds.archivesize,");
    q->sql().add("feeds.feedrating,feeds.keywordSeparator,feeds.lastHTTPCode,feeds.rtlEnabled,");
    // The condition of the default order's join, as the statement words it.
    q->sql().add("case when (feeds.link not like 'DELMARKED:%') and "
                 "(coalesce(feeds.type_,''))!='OPML' then 1 else 0 end");
    q->sql().add("from feeds " + TableLockHint + " where " + condition);
    q->prepare();
    return q;
}

} // namespace

TFetchFeedRows::TRow TFetchFeedRows::RowOf(const TQueryWrapper &q, int32_t feedId) {
    TRow row;
    row.exists = true;
    row.feed = ReadFeedColumns(q, 1, feedId, nullptr);
    row.listed = q.fieldAsInt(19) == 1;
    return row;
}

void TFetchFeedRows::ReadAll(std::vector<int32_t> feedIds) {
    std::sort(feedIds.begin(), feedIds.end());
    feedIds.erase(std::unique(feedIds.begin(), feedIds.end()), feedIds.end());
    feedIds.erase(
        std::remove_if(feedIds.begin(), feedIds.end(), [this](int32_t id) { return FRows.count(id) > 0; }),
        feedIds.end());
    if (feedIds.empty())
        return;
    KELPO_ASSERT(FTransaction->inTransaction(), "Transaction lost !");
    if (!FBatchQuery)
        FBatchQuery = FeedRowQuery(FTransaction, "feeds.feed_id in (" + ParamMarks(kIdLookupBatch) + ")");
    TQueryWrapper &q = *FBatchQuery;
    // The last id repeated fills the last batch.
    for (size_t at = 0; at < feedIds.size(); at += kIdLookupBatch) {
        for (size_t i = 0; i < kIdLookupBatch; ++i)
            q.setParamInt(static_cast<int>(i), feedIds[std::min(at + i, feedIds.size() - 1)]);
        ExecTimed(&q);
        for (; !q.eof(); q.next()) {
            const int32_t id = q.fieldAsInt(0);
            if (!FRows.count(id))
                FRows.emplace(id, RowOf(q, id));
        }
        SafeClose(&q);
    }
    for (int32_t id : feedIds)
        if (!FRows.count(id)) {
            TRow none;
            none.feed = std::make_unique<TFeedProperty>(nullptr, id);
            FRows.emplace(id, std::move(none));
        }
}

const TFetchFeedRows::TRow &TFetchFeedRows::Row(int32_t feedId) {
    auto found = FRows.find(feedId);
    if (found == FRows.end()) {
        KELPO_ASSERT(FTransaction->inTransaction(), "Transaction lost !");
        if (!FQuery)
            FQuery = FeedRowQuery(FTransaction, "feeds.feed_id=?");
        FQuery->setParamInt(0, feedId);
        ExecTimed(FQuery.get());
        TRow row;
        if (!FQuery->eof())
            row = RowOf(*FQuery, feedId);
        else
            row.feed = std::make_unique<TFeedProperty>(nullptr, feedId);
        SafeClose(FQuery.get());
        found = FRows.emplace(feedId, std::move(row)).first;
    }
    return found->second;
}

} // namespace kelpo
