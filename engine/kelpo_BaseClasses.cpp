/*
 * Reads feeds, articles and their keywords, links, web pages, enclosures and custom fields from an
 * SQL database into collections of owned objects, and writes single changes back. A load builds
 * its statement as lines of text and passes it to RunCollectionLoad with a callback that turns a
 * row into an item in FItems. Callbacks read columns by position, so a select list and its
 * callback have to change together. A collection has one Transaction and one Query, marked by Busy
 * while a statement executes, so its loads and writes must follow one another. Setters store
 * through CollectionWrite, which commits or rolls back itself, while feed deletion and article
 * purging run through ExecOn inside the caller's transaction.
 */
#include "kelpo_BaseClasses.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "kelpo_DbHelper.h"
#include "kelpo_Utilities.h"

namespace kelpo {

// ---------------------------------------------------------------------------------------------
// Shared helpers

size_t Utf8CharCount(std::string_view text) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the total is
    // the number of lead bytes. For "é", stored as C3 A9, C3 counts and A9 does not, which gives
    // 1. Nothing checks that the text is valid UTF-8.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// The insert helper cuts its dictionary texts with the same function, so both sides agree.
std::string CutToColumn(std::string_view text, size_t maxChars) {
    return TkelpoDbHelper::ColumnText(text, maxChars);
}

// The result is a count of days whose fraction is the time of day. 129600000 ms after the epoch is
// 1.5 days, so the function returns 25570.5, noon on 1970-01-02.
TDateTime CurrentUtcTime() {
    using namespace std::chrono;
    const double ms =
        static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    return 25569.0 + ms / 86400000.0; // 1970-01-01 is day 25569
}

TDateTime CurrentLocalTime() {
    return UtcToLocal(CurrentUtcTime());
}

namespace {

// Statements put this text straight behind a table name or alias, so whatever it holds must be
// valid SQL at that spot, including any blank it needs in front.
const std::string &Hint() {
    return TableLockHint;
}

// At most maxBytes bytes, cut before a character, never inside one.
std::string CutToBytes(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return std::string(text);
    size_t end = maxBytes;
    // text[end] is the first byte that would be dropped, and it exists because the text is longer
    // than maxBytes. If it continues a character, the cut moves back to that character's lead
    // byte. "aé" (61 C3 A9) cut to 2 bytes starts at A9, steps back to C3 and returns "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

// Only 1 means read; any other number in the column counts as unread.
TArticleReadStatus ToReadStatus(int v) {
    return v == 1 ? cmarkAsRead : cmarkasUnRead;
}
// Numbers outside the known flags become cFTNoFlag. cFTNoChange itself is shut out as well, since
// it tells an update to leave the flag alone and is not a state an article can have.
TArticleFlagType ToFlag(int v) {
    return v >= cFTNoFlag && v < cFTNoChange ? static_cast<TArticleFlagType>(v) : cFTNoFlag;
}

// -1.0 stands for "no date in the row". Code that uses such a field has to test for it first,
// because as a TDateTime it is also an ordinary day in 1899.
TDateTime DateOrMinusOne(const TQueryWrapper &q, int col) {
    return q.fieldIsNull(col) ? -1.0 : q.fieldAsDateTime(col);
}

// Meant for catch blocks that re-raise: an exception leaving the rollback would take the place of
// the error that caused it. A null transaction or one that is not running is accepted.
void rollbackQuietly(TTranWrapper *tr) {
    try {
        if (tr && tr->inTransaction())
            tr->rollback();
    } catch (...) {
    }
}

// The query is closed before its text is cleared, so no open result outlives the statement it came
// from.
void resetQuery(TQueryWrapper &q) {
    SafeClose(&q);
    q.sql().clear();
}

// One statement on a collection's session, in its own transaction: start, statement, guarded
// execution, afterExec (may inspect the result and raise), close, commit; rollback and re-raise.
void CollectionWrite(TBaseClass *owner, const TStrings &sql, const std::function<void(TQueryWrapper &)> &bind,
                     const std::function<void(TQueryWrapper &)> &afterExec = nullptr) {
    // EnsureSession is handed Transaction and Query and may set them, so both are read only after
    // this call.
    owner->EnsureSession();
    TTranWrapper *tr = owner->Transaction;
    TQueryWrapper &q = *owner->Query;
    try {
        // If the owner already has a transaction running, the statement joins it. The commit or
        // rollback below then ends that earlier work too.
        if (!tr->inTransaction())
            tr->start();
        resetQuery(q);
        for (const std::string &line : sql)
            q.sql().add(line);
        q.prepare();
        if (bind)
            bind(q);
        // Execution goes through the owner's ExecQuery so that Busy is set meanwhile. afterExec
        // has to run before the reset, while the row count still belongs to this statement, and
        // before the commit, so that raising from it undoes the change.
        owner->ExecQuery();
        if (afterExec)
            afterExec(q);
        resetQuery(q);
        tr->commit();
    } catch (...) {
        resetQuery(q);
        rollbackQuietly(tr);
        throw;
    }
}

// One statement on a caller's query inside the caller's transaction; the query is closed and
// cleared before and after, also when the statement fails.
void ExecOn(TQueryWrapper *q, const TStrings &sql,
            const std::function<void(TQueryWrapper &)> &bind = nullptr) {
    // Nothing here starts, commits or rolls back. When a statement fails, the error passes on and
    // the caller decides what happens to the transaction and the statements that ran before it.
    try {
        resetQuery(*q);
        for (const std::string &line : sql)
            q->sql().add(line);
        q->prepare();
        if (bind)
            bind(*q);
        // There is only a bare query here and no collection, so Busy is neither tested nor set.
        ExecTimed(q);
        resetQuery(*q);
    } catch (...) {
        resetQuery(*q);
        throw;
    }
}

// The id condition of a load by ids, any number of ids (OR-joined IN lists keep one statement).
std::string IdCondition(const std::string &column, const TDynIntArray &ids) {
    return InListCondition(column, ids);
}

// Positions found in the lowered copy are used to erase from the original, which relies on
// LowerCase keeping the byte length. The search starts over after each removal, so a marker formed
// by joining the remaining pieces goes as well. The marker must not be empty, or the loop would
// find it at 0 for ever. "title [allowopml]" becomes "title ".
std::string RemoveAllNoCase(std::string text, const std::string &marker) {
    const std::string lowerMarker = LowerCase(marker);
    for (;;) {
        const std::string lower = LowerCase(text);
        const size_t pos = lower.find(lowerMarker);
        if (pos == std::string::npos)
            return text;
        text.erase(pos, marker.size());
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TBaseClass

TBaseClass::TBaseClass(TDbConnWrapper *connection) : Database(connection) {}

// The session is given back only when no statement is marked as running on it.
TBaseClass::~TBaseClass() {
    if (!Busy)
        ReleaseSession(Transaction, Query);
    FItems.clear();
}

void TBaseClass::Reload(const std::string &orderBy, int count, int skip) {
    (void)skip;
    EnsureSession();
    Load(OwnerId, orderBy, count, 0);
}

// Busy is cleared on both ways out. If it stayed set after an error, every later statement on this
// collection would fail the assertion and the destructor would not release the session.
void TBaseClass::ExecQuery() {
    KELPO_ASSERT(!Busy.load(), "Can't perform execSQL operation. Query active ?");
    Busy = true;
    try {
        ExecTimed(Query);
    } catch (...) {
        Busy = false;
        throw;
    }
    Busy = false;
}

void TBaseClass::EnsureSession() {
    // The kelpo:: prefix is required: inside the class the plain name means this member function,
    // which would call itself.
    kelpo::EnsureSession(Database, Transaction, Query);
}

// This destroys the items, so pointers obtained from GetItem are invalid afterwards. Since loads
// clear first, that also holds for any reload.
void TBaseClass::ClearItems() {
    FItems.clear();
    Loaded = false;
}

bool TBaseClass::RunCollectionLoad(const TStrings &sql, const std::function<void(TQueryWrapper &)> &onRow,
                                   bool swallowAbort, const std::function<void(TQueryWrapper &)> &bind) {
    // The old rows are dropped before the statement runs, so a load that fails never leaves rows
    // of two different loads side by side. Aborted is reset here because its address is handed to
    // RunLoad as the flag to watch.
    EnsureSession();
    Clear();
    Aborted = false;
    TLoadSteps steps;
    steps.bindParams = bind;
    // RunLoad executes through ExecQuery instead of using the query directly, which keeps the Busy
    // rule in force for loads.
    steps.execute = [this](TQueryWrapper &) { ExecQuery(); };
    steps.onRow = onRow;
    steps.onLoaded = [this] { Loaded = true; };
    steps.abortFlag = &Aborted;
    steps.swallowAbort = swallowAbort;
    try {
        return RunLoad(*Transaction, *Query, sql, steps);
    } catch (...) {
        // Rows pushed before the error stay in FItems. Loaded is set to false to show that they
        // are not a complete list, even if onLoaded had already run.
        Loaded = false;
        throw;
    }
}

// Unlike RunCollectionLoad, this leaves the items, Loaded and Aborted untouched, so a Load can ask
// for a count before its real statement. Both use the same Query, so the count must be finished
// first. Without a result row the answer is 0.
int64_t TBaseClass::ReadCount(const TStrings &sql) {
    EnsureSession();
    int64_t n = 0;
    TLoadSteps steps;
    steps.execute = [this](TQueryWrapper &) { ExecQuery(); };
    steps.onRow = [&n](TQueryWrapper &q) { n = q.fieldAsInt64(0); };
    RunLoad(*Transaction, *Query, sql, steps);
    return n;
}

// ---------------------------------------------------------------------------------------------
// TFeedProperty

TFeedProperty::TFeedProperty(TBaseClass *owner, int32_t feedId)
    : Owner(owner), Database(owner ? owner->Database : nullptr), Id(feedId) {
    // The child collections only receive the connection and the feed id here; their rows are not
    // read until someone loads them. A null owner is tolerated at this point and rejected later by
    // CheckValid.
    Articles = std::make_unique<TArticles>(Database, feedId);
    CustomTags = std::make_unique<TFeedCustomTags>(Database, feedId);
}

TFeedProperty::~TFeedProperty() = default;

// Stored feeds have ids from 1 up. The setters dereference Owner after this check, so they depend
// on RaiseMsg not returning.
void TFeedProperty::CheckValid() const {
    if (!Owner || Id < 1)
        RaiseMsg(msg65164);
}

// Password holds the text as it stands in the row, and the clear text is worked out on each call
// instead of being kept in the object.
std::string TFeedProperty::GetPassword() const {
    return DecodeFeedPassword(Password);
}

// An update that finds no row still counts as success here. A setter that needs to know passes its
// own afterExec to CollectionWrite, as SetTitle does.
void TFeedProperty::Store(const TStrings &sql, const std::function<void(TQueryWrapper &)> &bind) {
    CollectionWrite(Owner, sql, bind);
}

// The setters work on the owner's Query, and resetting it would close a result the owner is still
// reading. Owner is used without a null test, so CheckValid has to come first.
void TFeedProperty::CheckOwnerQueryClosed() const {
    if (Owner->Busy || (Owner->Query && Owner->Query->active()))
        RaiseMsg(msg65165);
}

void TFeedProperty::SetTitle(const std::string &value) {
    if (value == Title)
        return;
    CheckValid();
    // Trimming serves only this test for a blank title; the value is stored with its outer blanks.
    if (Trim(value).empty())
        RaiseMsg(msg65190);
    const std::string stored = CutToColumn(value, ColumnSize::FeedTitle);
    CollectionWrite(
        Owner, {"update feeds", "set title=?", "where feed_id=?"},
        [&](TQueryWrapper &q) {
            q.setParamString(0, stored);
            q.setParamInt(1, Id);
        },
        [](TQueryWrapper &q) {
            // Raising here happens before the commit, so a title update that did not hit exactly
            // one row is rolled back and no change event is sent.
            if (q.rowsAffected() != 1)
                RaiseMsg(msg65190);
        });
    // Title keeps the value it was loaded with; a reload shows the new one.
    DoChange(cChangeFeedTitle);
}

void TFeedProperty::SetLink(const std::string &value) {
    if (value == Link)
        return;
    CheckValid();
    if (value.empty())
        RaiseMsg(msg65173);
    const std::string stored = CutToColumn(value, ColumnSize::FeedLink);
    Store({"update feeds", "set link=?", "where feed_id=?"}, [&](TQueryWrapper &q) {
        q.setParamString(0, stored);
        q.setParamInt(1, Id);
    });
    DoChange(cChangeFeedLink);
}

void TFeedProperty::SetRtlEnabled(int16_t value) {
    if (value == RtlEnabled)
        return;
    CheckValid();
    Store({"update feeds", "set rtlEnabled=?", "where feed_id=?"}, [&](TQueryWrapper &q) {
        q.setParamInt(0, value);
        q.setParamInt(1, Id);
    });
    // The event comes before the assignment, so a handler that reads RtlEnabled still sees the old
    // value. SetUserName and SetPassword use the same order.
    DoChange(cChangeRtlEnabled);
    RtlEnabled = value;
}

void TFeedProperty::SetUserName(const std::string &value) {
    if (value == UserName)
        return;
    CheckValid();
    const std::string stored = CutToColumn(value, ColumnSize::FeedUserName);
    Store({"update feeds", "set username_=?", "where feed_id=?"}, [&](TQueryWrapper &q) {
        q.setParamString(0, stored);
        q.setParamInt(1, Id);
    });
    DoChange(cChangeUserName);
    // The field takes the cut text, not the argument, so that it matches what the row holds.
    UserName = stored;
}

void TFeedProperty::SetPassword(const std::string &clearText) {
    // There is no early return for an unchanged value, because Password holds the scrambled form
    // and cannot be compared with the clear text.
    CheckValid();
    // The scrambled form takes two characters per byte: cut the clear text so that it fits.
    const std::string fitted = CutToBytes(clearText, ColumnSize::FeedPassword / 2);
    // The cut above counts bytes because the scrambling works byte by byte: a column of 64 would
    // leave room for 32 bytes of clear text. An empty password is stored as an empty string and is
    // not encoded, so clearing it really empties the column.
    const std::string stored = fitted.empty() ? std::string() : EncodeFeedPassword(fitted);
    Store({"update feeds", "set password_=?", "where feed_id=?"}, [&](TQueryWrapper &q) {
        q.setParamString(0, stored);
        q.setParamInt(1, Id);
    });
    DoChange(cChangePassword);
    Password = stored;
}

void TFeedProperty::SetArchiveSize(int32_t value) {
    if (value == ArchiveSize)
        return;
    CheckValid();
    if (value < 0)
        RaiseMsg(msg65138);
    CheckOwnerQueryClosed();
    Store({"update feeds", "set archivesize=?", "where feed_id=?"}, [&](TQueryWrapper &q) {
        q.setParamInt(0, value);
        q.setParamInt(1, Id);
    });
    // Here the field changes before the event, so handlers read the new size. SetUpdateInterval
    // and SetKeywordSeparator do the same.
    ArchiveSize = value;
    DoChange(cChangeArchiveSize);
}

void TFeedProperty::SetUpdateInterval(int32_t minutes) {
    if (minutes == UpdateInterval)
        return;
    CheckValid();
    // -2 means that the feed is skipped and is the only negative value allowed. Everything else
    // must lie between 0 and 20000 minutes.
    if (minutes != -2 && (minutes < 0 || minutes > 20000))
        RaiseMsg(msg65177);
    CheckOwnerQueryClosed();
    Owner->EnsureSession();
    TTranWrapper *tr = Owner->Transaction;
    TQueryWrapper &q = *Owner->Query;
    // The read and the update share one transaction, which is why this method has its own start,
    // commit and rollback instead of using CollectionWrite for each statement.
    try {
        const TDateTime now = CurrentUtcTime();
        if (!tr->inTransaction())
            tr->start();
        resetQuery(q);
        q.sql().add("select last_feedupdate from feeds " + Hint() + " where  feed_id=?");
        q.prepare();
        q.setParamInt(0, Id);
        Owner->ExecQuery();
        // The next update normally counts from the last one, but from now if that is missing or at
        // most 10 minutes away. With 60 minutes and a last update 30 minutes ago, the next is due
        // in 30 minutes; with one 5 minutes ago, it is due in 60.
        TDateTime base = now;
        if (!q.eof() && !q.fieldIsNull(0)) {
            const TDateTime last = q.fieldAsDateTime(0);
            // Days times 1440 gives minutes, and fabs makes a last update in the future count by
            // its distance too. The small addend keeps an exact 11 minutes, computed as
            // 10.99999999, from being floored to 10.
            const double wholeMinutes = std::floor(std::fabs(last - now) * 1440.0 + 1e-7);
            if (wholeMinutes > 10)
                base = last;
        }
        resetQuery(q);
        q.sql().add("update feeds set update_interval=?,next_feedupdate=?,skipFeed=? where feed_id=?");
        q.prepare();
        // -2 never reaches the update_interval column: it is stored as interval 0 with skipFeed 1,
        // and TFeeds::LoadByIds turns that pair back into -2.
        q.setParamInt(0, minutes >= 1 ? minutes : 0);
        q.setParamDateTime(1, base + minutes / 1440.0);
        q.setParamInt(2, minutes == -2 ? 1 : 0);
        q.setParamInt(3, Id);
        Owner->ExecQuery();
        SafeUnprepare(&q);
        resetQuery(q);
        tr->commit();
    } catch (...) {
        resetQuery(q);
        rollbackQuietly(tr);
        throw;
    }
    // The fields change only after the commit, so a failed store leaves the object as it was.
    UpdateInterval = minutes;
    SkipFeed = minutes == -2;
    DoChange(cChangeUpdateInterval);
}

void TFeedProperty::SetKeywordSeparator(const std::string &value) {
    if (value == KeywordSeparator)
        return;
    // A separator that is too long is refused instead of cut, since a shortened one would be a
    // different separator. The length is measured in characters, not bytes.
    if (Utf8CharCount(value) > ColumnSize::FeedKeywordSeparator)
        RaiseMsg(msg65196);
    CheckValid();
    CheckOwnerQueryClosed();
    Store({"update feeds set keywordSeparator=? where feed_id=?"}, [&](TQueryWrapper &q) {
        q.setParamString(0, value);
        q.setParamInt(1, Id);
    });
    KeywordSeparator = value;
    DoChange(cChangeKeywordSeparator);
}

// ---------------------------------------------------------------------------------------------
// TFeeds

TFeeds::TFeeds(TDbConnWrapper *connection) : TBaseClass(connection) {
    // Reload passes OwnerId on as the feed id. 0 is not a real feed id, so LoadByIds does not bind
    // it as a single feed.
    OwnerId = 0;
}

TFeeds::~TFeeds() {
    // Items keep a raw Owner pointer to their collection. Emptying the list here destroys them
    // while the TFeeds part still exists, before the base destructor runs. The other collections
    // do the same.
    FItems.clear();
}

// The collection keeps ownership of the returned item, which lives until the next Clear or load.
// The unchecked cast is valid because the row callback of this class puts only TFeedProperty
// objects into FItems.
TFeedProperty *TFeeds::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65195);
    return static_cast<TFeedProperty *>(FItems[static_cast<size_t>(index)].get());
}

void TFeeds::Clear() {
    ClearItems();
}

void TFeeds::Load(int32_t feedId, const std::string &orderBy, int count, int skip) {
    (void)skip;
    LoadByIds(TDynIntArray{feedId}, orderBy, count, 0);
}

// The columns of a feed row that every feed load reads, in the order ReadFeedRowColumns takes them.
std::string FeedRowColumns(const std::string &prefix) {
    // The prefix goes in front of each name, so "f1." yields "f1.title,f1.link," and so on. There
    // are 17 columns, and any change to them has to be matched in ReadFeedRowColumns.
    std::string out;
    for (const char *c : {"title", "link", "homepage", "favIcon", "image", "feedmodified", "eTag", "feedMD5",
                          "page_lastmodified", "httpGetTime", "update_interval", "username_", "password_",
                          "archivesize", "feedrating", "keywordSeparator", "lastHTTPCode"})
        out += (out.empty() ? "" : ",") + prefix + c;
    return out;
}

int ReadFeedRowColumns(TQueryWrapper &q, int first, TFeedProperty &f, bool readFingerprint) {
    // The return value is the position behind the last feed column, so callers can append columns
    // of their own. Starting at 1, the 17 columns end at 17 and the result is 18.
    int c = first;
    f.Title = q.fieldAsString(c++);
    f.Link = q.fieldAsString(c++);
    f.Homepage = q.fieldAsString(c++);
    f.Favicon = q.fieldAsString(c++);
    f.Image = q.fieldAsString(c++);
    f.FeedModified = DateOrMinusOne(q, c++);
    f.ETag = q.fieldAsString(c++);
    // The fingerprint is part of the select list either way. The step over its column stands
    // outside the condition, or everything after it would be read one place too early.
    if (readFingerprint)
        f.FeedMD5 = q.fieldAsString(c);
    ++c;
    f.PageLastModified = DateOrMinusOne(q, c++);
    // Dividing by 1000.0 keeps the fraction: a stored 1500 becomes 1.5.
    f.HttpGetTime = q.fieldAsInt(c++) / 1000.0;
    f.UpdateInterval = q.fieldAsInt(c++);
    f.UserName = q.fieldAsString(c++);
    f.Password = q.fieldAsString(c++);
    f.ArchiveSize = q.fieldAsInt(c++);
    f.Rating = static_cast<int16_t>(q.fieldAsInt(c++));
    f.KeywordSeparator = q.fieldAsString(c++);
    f.LastHTTPCode = q.fieldAsInt(c++);
    return c;
}

int TFeeds::LoadByIds(const TDynIntArray &ids, const std::string &orderBy, int count, int skip) {
    EnsureSession();
    Clear();
    if (ids.empty())
        return 0;
    // The marker travels inside the orderBy text and lifts the filter on the feed type. It is not
    // SQL and must be gone before the text reaches the order by clause.
    const bool allowOpml = orderBy.find("[AllowOPML]") != std::string::npos;
    const std::string order = RemoveAllNoCase(orderBy, "[AllowOPML]");
    std::vector<std::string> conditions;
    // One id is bound, so the statement's text stays the same from feed to feed.
    const bool oneId = ids.size() == 1 && ids.front() > 0;
    if (oneId)
        conditions.push_back("feed_id=?");
    else if (!IntArrayToCsv(ids).empty())
        conditions.push_back(IdCondition("feed_id", ids));
    // The coalesce is needed for feeds without a type: NULL compared with != is neither true nor
    // false in SQL, and the row would be dropped.
    if (!allowOpml)
        conditions.push_back("upper(coalesce(type_,''))!='OPML'");
    // This hides feeds that DeleteFeed has only marked, as it puts this prefix in front of the
    // link. The condition is always added, so the where clause below never ends up empty.
    conditions.push_back(" link not like 'DELMARKED:%'");
    std::string where = " where ";
    for (size_t i = 0; i < conditions.size(); ++i)
        where += (i ? " and " : "") + conditions[i];

    TStrings sql{"select " + FirstSkipClause(count, skip) + "feed_Id,", FeedRowColumns(""),
                 ",last_feedupdate,next_feedupdate,skipFeed,rtlEnabled,type_,parentFeed",
                 "from feeds" + Hint(), where};
    if (!order.empty())
        sql.push_back(Format("order by %s", order));

    RunCollectionLoad(
        sql,
        [this](TQueryWrapper &q) {
            auto f = std::make_unique<TFeedProperty>(this, q.fieldAsInt(0));
            // Column 0 is the id and the shared feed columns take 1 to 17, so next is 18, the
            // position of last_feedupdate. The offsets up to next + 5 follow the tail of the
            // select list.
            const int next = ReadFeedRowColumns(q, 1, *f, true);
            f->LastFeedUpdate = q.fieldAsDateTime(next);
            f->NextFeedUpdate = q.fieldAsDateTime(next + 1);
            f->SkipFeed = q.fieldAsInt(next + 2) == 1;
            // A skipped feed is stored with interval 0, so the -2 that SetUpdateInterval accepts
            // has to be rebuilt from the skip column.
            if (f->SkipFeed)
                f->UpdateInterval = -2;
            f->RtlEnabled = static_cast<int16_t>(q.fieldAsInt(next + 3));
            f->IsOPML = UpperCase(q.fieldAsString(next + 4)) == "OPML";
            f->ParentFeedId = q.fieldAsInt(next + 5);
            FItems.push_back(std::move(f));
        },
        true,
        [&](TQueryWrapper &q) {
            // The statement has a parameter only in the case of one id, so binding depends on the
            // same condition that chose "feed_id=?".
            if (oneId)
                q.setParamInt(0, ids.front());
        });
    // This is the number of rows read, which is smaller than the number of ids when some are
    // missing, marked as deleted or filtered out.
    return Count();
}

int TOPMLFeeds::LoadByIds(const TDynIntArray &ids, const std::string &, int, int) {
    EnsureSession();
    Clear();
    return static_cast<int>(ids.size());
}

void TFeeds::DeleteFeed(TQueryWrapper *query, int32_t feedId, bool markOnly) {
    // Works on the caller's query and leaves the commit to the caller. Marking keeps all rows and
    // hides them from the loads; real deletion removes the articles first, then what hangs on the
    // feed, and the feed row last.
    SafeClose(query);
    try {
        if (markOnly) {
            // A link already at its column's size would no longer fit behind the marker.
            ExecOn(
                query,
                {"update feeds",
                 "set next_feedupdate=?,skipfeed=1,link=substring('DELMARKED:'||coalesce(link,'') from 1 for "
                 "1000)",
                 "where feed_id=?"},
                [&](TQueryWrapper &q) {
                    q.setParamDateTime(0, 54789.0); // 2050-01-01 00:00
                    q.setParamInt(1, feedId);
                });
            const TDateTime now = CurrentUtcTime();
            ExecOn(query,
                   {"update articles", "set deleted=1,syncmodified=?", Format("where feed_id=%d", feedId)},
                   [&](TQueryWrapper &q) { q.setParamDateTime(0, now); });
        } else {
            // An empty id list together with a feed id makes the purge pick all articles of the
            // feed. Those with a downloaded enclosure survive it as rows with deleted = 2.
            TArticles::PurgeArticles(query, TDynIntArray{}, true, feedId);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ExecOn(query, {Format("delete from feed_namespaces where feed_id=%d", feedId)});
            // The attributes have to go before the custom fields, because this statement finds
            // them through the feeds_customfields rows that the next one deletes.
            ExecOn(query,
                   {"delete from feeds_customfields_attr", "where exists(select *",
                    "             from feeds_customfields",
                    Format("             where  feeds_customfields.feed_id=%d", feedId),
                    "             and feeds_customfields_attr.feed_customfield_id=feeds_customfields.id)"});
            ExecOn(query, {Format("delete from feeds_customfields where feed_id=%d", feedId)});
            ExecOn(query, {Format("delete from feeds where feed_id=%d", feedId)});
        }
    } catch (...) {
        resetQuery(*query);
        throw;
    }
    resetQuery(*query);
}

// ---------------------------------------------------------------------------------------------
// TArticleProperty

TArticleProperty::TArticleProperty(TBaseClass *owner, int32_t articleId) : Owner(owner), Id(articleId) {
    // This check comes before anything is read through the owner. RaiseMsg ends the constructor,
    // so an article without a collection cannot exist.
    if (!owner)
        RaiseMsg(msg65164);
    TDbConnWrapper *db = owner->Database;
    Links = std::make_unique<TArticleLinks>(db, articleId);
    CustomTags = std::make_unique<TArticleCustomTags>(db, articleId);
    Enclosures = std::make_unique<TEnclosures>(db, articleId);
    WebPage = std::make_unique<TArticleWebPage>(db, articleId);
    // The keyword collection reads Owner and Id from this half-built article. That works because
    // both are set in the initializer list, before the body runs.
    Keywords = std::make_unique<TArticleKeyWords>(this);
}

TArticleProperty::~TArticleProperty() {
    // Keywords goes first because it points back to this article; the rest of the object is still
    // complete at that moment.
    Keywords.reset();
    Links.reset();
    CustomTags.reset();
    Enclosures.reset();
    WebPage.reset();
}

// A lost read or star state must not look saved: a failed store keeps the old value and raises
// no event.
bool TArticleProperty::SetReadStatus(TArticleReadStatus status) {
    if (status == cRSNoChange)
        return true;
    try {
        // cFTNoChange and -1 make the update leave the flag and the rating as they are. A false
        // result means that no row has this id, and it is reported the same way as a database
        // error.
        if (!TArticles::UpdateArticleState(Owner, Id, status, cFTNoChange, -1))
            return false;
    } catch (const std::exception &) {
        return false;
    }
    ReadStatus = status;
    DoChange(cChangeReadStatus);
    return true;
}

bool TArticleProperty::SetFlag(TArticleFlagType flag) {
    if (flag == cFTNoChange)
        return true;
    try {
        if (!TArticles::UpdateArticleState(Owner, Id, cRSNoChange, flag, -1))
            return false;
    } catch (const std::exception &) {
        return false;
    }
    Flag = flag;
    DoChange(cChangeFlag);
    return true;
}

// ---------------------------------------------------------------------------------------------
// TArticles

TArticles::TArticles(TDbConnWrapper *connection, int32_t feedId) : TBaseClass(connection) {
    OwnerId = feedId;
}

TArticles::~TArticles() {
    FItems.clear();
}

TArticleProperty *TArticles::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65169);
    // TArticleLinks inherits this list and fills it with a different item type. The checked cast
    // turns a wrong item into an error instead of a pointer of the wrong type.
    auto *item = dynamic_cast<TArticleProperty *>(FItems[static_cast<size_t>(index)].get());
    if (!item)
        RaiseMsg(msg65169);
    return item;
}

void TArticles::Clear() {
    ClearItems();
}

namespace {

// The title of the full loads: tags and blanks removed, "(no title)" when nothing is left.
std::string CleanTitle(const std::string &raw) {
    std::string t = Trim(StripHtmlTags(raw));
    // For an empty title the statement delivers the start of the body followed by "...". If the
    // body is empty too, only "..." arrives, and that counts as no title.
    if (t.empty() || t == "...")
        return FormatMsg(msg65149);
    return t;
}

TStrings FullArticleStatement(int count, int skip, bool byIds) {
    // AddFullRow reads the result by position, from id at 0 to keywordCache at 15. Both branches
    // on byIds select the same columns in the same order and differ only in their line breaks. The
    // text stops after the from clause, so callers add their own where and order by.
    TStrings sql{
        "select " + FirstSkipClause(count, skip) + "id,guid,created,modified,",
        "(case when title='' then",
        Format("      cast(substring(%s from 1 for 512) as varchar(512) character set utf8)||'...'", "body"),
        " else",
        "      title",
        " end) as title,"};
    if (byIds) {
        sql.push_back("summary,creator,");
        sql.push_back("link,readstatus,flag,rating,articleMD5,body,feed_Id,");
    } else {
        sql.push_back("summary,creator,link,readstatus,flag,rating,articleMD5,body,feed_id,");
    }
    sql.push_back(" (select count(*)");
    sql.push_back("  from Enclosures" + Hint());
    sql.push_back("  where Enclosures.article_id=Articles.id) as encnt,");
    sql.push_back("keywordCache");
    sql.push_back("from Articles" + Hint());
    return sql;
}

} // namespace

void TArticles::AddFullRow(TQueryWrapper &q, bool skipBody) {
    auto a = std::make_unique<TArticleProperty>(this, q.fieldAsInt(0));
    a->Guid = q.fieldAsString(1);
    a->Created = DateOrMinusOne(q, 2);
    a->Modified = DateOrMinusOne(q, 3);
    a->Title = CleanTitle(q.fieldAsBlob(4));
    a->Summary = q.fieldAsString(5);
    a->Creator = q.fieldAsString(6);
    a->Link = q.fieldAsString(7);
    a->ReadStatus = ToReadStatus(q.fieldAsInt(8));
    a->Flag = ToFlag(q.fieldAsInt(9));
    a->Rating = q.fieldAsInt(10);
    a->ArticleMD5 = q.fieldAsString(11);
    // The body is selected even when it is skipped, so the positions after it stay the same. Only
    // the reading of the blob is saved.
    if (!skipBody)
        a->Body = q.fieldAsBlob(12);
    a->FeedId = q.fieldAsInt(13);
    a->EnclosureCount = q.fieldAsInt(14);
    a->KeywordCache = q.fieldAsString(15);
    FItems.push_back(std::move(a));
}

void TArticles::Load(int32_t feedId, const std::string &orderBy, int count, int skip) {
    TStrings sql = FullArticleStatement(count, skip, false);
    sql.push_back("where feed_id=?");
    // Rows marked with 1 and tombstones marked with 2 are both left out.
    sql.push_back(" and deleted=0");
    if (!orderBy.empty())
        sql.push_back(Format("order by %s", orderBy));
    RunCollectionLoad(
        sql, [this](TQueryWrapper &q) { AddFullRow(q, false); }, true,
        [feedId](TQueryWrapper &q) { q.setParamInt(0, feedId); });
}

void TArticles::LoadByIds(const TDynIntArray &ids, bool skipBody, const std::string &orderBy, int count,
                          int skip) {
    // An empty list gives an empty collection. A list without any usable id is an error here,
    // whereas TFeeds::LoadByIds merely leaves out the id condition in that case.
    EnsureSession();
    Clear();
    if (ids.empty())
        return;
    // A list without a real id would give "id in ()", which the database rejects.
    if (IntArrayToCsv(ids).empty())
        throw Exception(Format("Article id list holds no article id (%d)", ids.front()));
    TStrings sql = FullArticleStatement(count, skip, true);
    sql.push_back("where " + IdCondition("id", ids));
    sql.push_back(" and deleted=0");
    if (!orderBy.empty())
        sql.push_back(Format("order by %s", orderBy));
    RunCollectionLoad(
        sql, [this, skipBody](TQueryWrapper &q) { AddFullRow(q, skipBody); }, true);
}

void TArticles::LoadById(int32_t articleId, bool skipBody, const std::string &orderBy, int count) {
    Clear();
    LoadByIds(TDynIntArray{articleId}, skipBody, orderBy, count, 0);
}

bool TArticles::UpdateArticleState(TBaseClass *collection, int32_t articleId, TArticleReadStatus readStatus,
                                   TArticleFlagType flag, int32_t rating) {
    collection->EnsureSession();
    // Each of the three values has its own "leave alone" marker. If all three are set there is
    // nothing to store, so the call succeeds without a write and syncmodified stays as it was.
    if (readStatus == cRSNoChange && flag == cFTNoChange && rating == -1)
        return true;
    int64_t changed = 0;
    CollectionWrite(
        collection,
        {"update articles",
         "set "
         "flag=coalesce(?,flag),readstatus=coalesce(?,readstatus),rating=coalesce(?,rating),syncmodified=?",
         "where id=?"},
        [&](TQueryWrapper &q) {
            // A NULL parameter makes coalesce(?,flag) fall back to the column's own value. With
            // only a read status given, flag and rating are written back unchanged, so one fixed
            // statement serves every combination.
            if (flag == cFTNoChange)
                q.setParamNull(0);
            else
                q.setParamInt(0, static_cast<int32_t>(flag));
            if (readStatus == cRSNoChange)
                q.setParamNull(1);
            else
                q.setParamInt(1, static_cast<int32_t>(readStatus));
            if (rating == -1)
                q.setParamNull(2);
            else
                q.setParamInt(2, rating);
            q.setParamDateTime(3, CurrentUtcTime());
            q.setParamInt(4, articleId);
        },
        [&](TQueryWrapper &q) { changed = q.rowsAffected(); });
    // Zero changed rows means that the id does not exist, and the callers report this as a
    // failure.
    return changed > 0;
}

void TArticles::LoadFeedArticles(TArticles *collection, int32_t feedId, TArticleSkipMask skipMask,
                                 bool includeDeleted, const std::string &orderBy, int count, int skip) {
    struct Col {
        uint32_t bit;
        std::vector<std::string> lines;
    };
    // A set bit in skipMask leaves the column out. The order of this table decides the order of
    // the select list and, through read, the order in which the row callback takes the columns.
    const std::vector<Col> cols{
        {cSkipGuid, {",guid"}},
        {cSkipCreated, {",created"}},
        {cSkipModified, {",modified"}},
        {cSkipTitle, {",title"}},
        {cSkipSummary, {",summary"}},
        {cSkipCreator, {",creator"}},
        {cSkipLink, {",link"}},
        {cSkipReadStatus, {",readstatus"}},
        {cSkipFlag, {",flag"}},
        {cSkipRating, {",rating"}},
        {cSkipArticleMD5, {",articleMD5"}},
        {cSkipBody, {",body"}},
        {cSkipEnclosureCount,
         {",(select count(*)", "  from enclosures" + Hint(),
          "  where enclosures.article_id=articles.id) as encnt"}},
        {cSkipKeywordCache, {",keywordCache"}},
    };
    TStrings sql{"select " + FirstSkipClause(count, skip) + "id,feed_id,deleted"};
    std::vector<uint32_t> read;
    for (const Col &c : cols) {
        if (skipMask & c.bit)
            continue;
        // read remembers the columns that were really selected. If only title and body are wanted,
        // it holds those two, and they arrive at 3 and 4 behind the fixed id, feed_id and deleted.
        read.push_back(c.bit);
        sql.insert(sql.end(), c.lines.begin(), c.lines.end());
    }
    sql.push_back("from articles" + Hint());
    sql.push_back("where feed_id=?");
    if (!includeDeleted)
        sql.push_back(" and deleted=0");
    if (!orderBy.empty())
        sql.push_back(Format("order by %s", orderBy));

    collection->RunCollectionLoad(
        sql,
        [collection, &read](TQueryWrapper &q) {
            auto a = std::make_unique<TArticleProperty>(collection, q.fieldAsInt(0));
            a->FeedId = q.fieldAsInt(1);
            // Both forms of deletion, 1 and 2, show as true.
            a->Deleted = q.fieldAsInt(2) > 0;
            int col = 3;
            for (uint32_t bit : read) {
                switch (bit) {
                case cSkipGuid:
                    a->Guid = q.fieldAsString(col);
                    break;
                case cSkipCreated:
                    a->Created = DateOrMinusOne(q, col);
                    break;
                case cSkipModified:
                    a->Modified = DateOrMinusOne(q, col);
                    break;
                case cSkipTitle:
                    // The title is taken as stored, without the replacement text that the full
                    // loads put in for an empty one.
                    a->Title = q.fieldAsString(col);
                    break;
                case cSkipSummary:
                    a->Summary = q.fieldAsString(col);
                    break;
                case cSkipCreator:
                    a->Creator = q.fieldAsString(col);
                    break;
                case cSkipLink:
                    a->Link = q.fieldAsString(col);
                    break;
                case cSkipReadStatus:
                    a->ReadStatus = ToReadStatus(q.fieldAsInt(col));
                    break;
                case cSkipFlag:
                    a->Flag = ToFlag(q.fieldAsInt(col));
                    break;
                case cSkipRating:
                    a->Rating = q.fieldAsInt(col);
                    break;
                case cSkipArticleMD5:
                    a->ArticleMD5 = q.fieldAsString(col);
                    break;
                case cSkipBody:
                    a->Body = q.fieldAsBlob(col);
                    break;
                case cSkipEnclosureCount:
                    a->EnclosureCount = q.fieldAsInt(col);
                    break;
                case cSkipKeywordCache:
                    a->KeywordCache = q.fieldAsString(col);
                    break;
                default:
                    break;
                }
                // The position advances once for each entry of read, whatever the switch did,
                // which keeps it in step with the select list.
                ++col;
            }
            collection->FItems.push_back(std::move(a));
        },
        true, [feedId](TQueryWrapper &q) { q.setParamInt(0, feedId); });
}

int32_t TArticles::NewPurgeBatchNumber() {
    static std::mutex m;
    static std::mt19937 gen{std::random_device{}()};
    int32_t r;
    {
        // The generator is shared by all threads and changes with each draw, so it is used only
        // under the lock.
        std::lock_guard<std::mutex> lock(m);
        r = std::uniform_int_distribution<int32_t>(0, 39519)(gen);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // The random part is below 65536 and can therefore add bits only in the lower 16. The clock
    // supplies the rest, cut to 32 bits. The result may be negative, which does no harm because it
    // is only compared for equality.
    return static_cast<int32_t>(static_cast<uint32_t>(r) | static_cast<uint32_t>(ms));
}

void TArticles::PurgeArticles(TQueryWrapper *query, const TDynIntArray &ids, bool hard, int32_t feedId) {
    // The batch is a set of rows in buffer under the number b: type_ 1 holds article ids, type_ 2
    // link ids. The steps find their rows through it and the last one removes it. A feed id above
    // 0 decides the batch and ids is then not used to fill it. With neither, the batch stays empty
    // and nothing is changed. No step commits.
    const int32_t b = NewPurgeBatchNumber();
    // This text is evaluated anew in each statement that contains it. Once step 8 has taken the
    // tombstones out of the batch, later steps using it no longer touch them.
    const std::string inBatch =
        Format("(select b.itemid_ from buffer b where b.uniqId_=%d and b.type_=1)", b);

    // 1. The articles of the batch.
    if (feedId > 0) {
        ExecOn(query, {"insert into buffer(itemid_,type_,uniqId_)", Format("select id,1,%d", b),
                       "from articles", Format("where feed_id=%d", feedId)});
    } else if (!ids.empty()) {
        try {
            resetQuery(*query);
            query->sql().add("insert into buffer(itemid_,type_,uniqId_)");
            query->sql().add("values(?,1,?)");
            // The insert is prepared once and executed for each id, which is why this part does
            // not go through ExecOn.
            query->prepare();
            for (int32_t id : ids) {
                query->setParamInt(0, id);
                query->setParamInt(1, b);
                ExecTimed(query);
            }
            resetQuery(*query);
        } catch (...) {
            resetQuery(*query);
            throw;
        }
    }
    // 2. Enclosures that were not downloaded.
    ExecOn(query,
           {Format("delete from enclosures where enclosures.article_id in (select itemid_ from buffer where "
                   "uniqId_=%d and type_=1) and (coalesce(enclosures.download_status,0)!=2)",
                   b)});
    // 3. The articles' links.
    ExecOn(query, {"insert into buffer(itemid_,type_,uniqId_)", Format("select a.link_id,2,%d", b),
                   "from articles_links a,buffer b", "where a.article_id=b.itemid_", "  and b.type_=1",
                   Format("  and b.uniqId_=%d", b)});
    // 4.
    ExecOn(query, {Format("delete from articles_links where exists(select b.itemid_ from buffer b where "
                          "b.itemId_=articles_links.article_id and b.uniqId_=%d and b.type_=1) and "
                          "articles_links.article_id>0",
                          b)});
    // 6. Keywords (the delete trigger rebuilds keywordCache).
    ExecOn(query,
           {"delete from article_keywords ",
            Format("where exists(select b.itemId_ from buffer b where b.itemId_=article_keywords.article_id "
                   "and b.type_=1 and b.uniqId_=%d)",
                   b),
            "and article_keywords.article_id>0"});
    // 7. Web pages.
    ExecOn(query, {"delete from webpages where article_id in " + inBatch});
    // 5. Link rows that no other article and no remaining web page refers to: shared rows stay, or
    // the other articles would lose their links and related articles. Runs after the web pages of
    // the batch are gone so that those do not keep their links.
    ExecOn(query, {Format("delete from links where exists(select b.itemid_ from buffer b where "
                          "b.itemid_=links.link_id and b.uniqId_=%d and b.type_=2) and links.link_id>0",
                          b),
                   " and not exists(select al.link_id from articles_links al where al.link_id=links.link_id)",
                   " and not exists(select w.id from webpages w where w.link_id=links.link_id)"});

    // 8. Tombstones: articles with a downloaded enclosure stay with deleted = 2, and leave the batch.
    const TDateTime now = CurrentUtcTime();
    // Both fragments begin with " and" because they extend a where clause. isTombstone looks at
    // the deleted column, so the update to 2 must run before the buffer delete that uses it.
    // Articles that were tombstones before this call leave the batch as well.
    const std::string hasDownload =
        Format(" and exists(select enclosures.enclosure_id from enclosures where "
               "enclosures.article_id=articles.id and enclosures.download_status=%d)",
               2);
    const std::string isTombstone =
        " and exists(select articles.id from articles where articles.id=buffer.itemid_ and "
        "coalesce(articles.deleted,0)=2)";
    if (ids.empty()) {
        ExecOn(query,
               {"update articles", "set deleted=2,syncmodified=?",
                "where  articles.id>=0 and articles.id in " + inBatch, hasDownload},
               [&](TQueryWrapper &q) { q.setParamDateTime(0, now); });
        ExecOn(query,
               {Format("delete from buffer where buffer.type_=1 and buffer.uniqId_=%d", b), isTombstone});
    } else {
        for (int32_t id : ids) {
            if (id <= 0)
                continue;
            ExecOn(query,
                   {"update articles", "set deleted=2,syncmodified=?", Format("where  articles.id=%d", id),
                    hasDownload},
                   [&](TQueryWrapper &q) { q.setParamDateTime(0, now); });
            ExecOn(
                query,
                {Format("delete from buffer where buffer.type_=1 and buffer.uniqId_=%d and buffer.itemid_=%d",
                        b, id),
                 isTombstone});
        }
    }
    // 9. The articles themselves.
    if (hard && feedId > 0) {
        // Without the coalesce, a NULL in deleted would make the comparison unknown and the
        // article would stay.
        ExecOn(query,
               {Format("delete from articles where feed_id=%d and coalesce(articles.deleted,0)!=2", feedId)});
    } else if (hard) {
        ExecOn(query,
               {"delete from articles where id in " + inBatch + " and coalesce(articles.deleted,0)!=2"});
    } else if (ids.empty()) {
        // Soft deletion keeps the row and its id but empties the texts and sets deleted to 1, so
        // the loads that ask for deleted=0 no longer show it.
        ExecOn(query,
               {"update articles", "set body='',title='',summary='',keywordcache='',deleted=1,syncmodified=?",
                "where  articles.id>=0 and articles.id in " + inBatch,
                " and coalesce(articles.deleted,0)!=2"},
               [&](TQueryWrapper &q) { q.setParamDateTime(0, now); });
    } else {
        for (int32_t id : ids) {
            if (id <= 0)
                continue;
            // This way goes by id and not by batch, so leaving the batch does not shield a
            // tombstone here. The condition on 2 is what keeps it from being emptied and set back
            // to 1.
            ExecOn(query,
                   {"update articles",
                    "set body='',title='',summary='',keywordcache='',deleted=1,syncmodified=?",
                    Format("where  articles.id=%d and coalesce(articles.deleted,0)!=2", id)},
                   [&](TQueryWrapper &q) { q.setParamDateTime(0, now); });
            SafeUnprepare(query);
        }
    }
    // 10. Custom fields of the batch.
    ExecOn(query,
           {"delete from articles_customfields_attr", "where exists(select *",
            "             from articles_customfields",
            "             where  articles_customfields.article_id in " + inBatch,
            "             and articles_customfields_attr.articles_customfield_id=articles_customfields.id)"});
    ExecOn(query, {"delete from articles_customfields where article_id in " + inBatch});
    // 11.
    ExecOn(query, {Format("delete  from buffer b where b.uniqId_=%d and b.type_ in (1,2)", b)});
}

// ---------------------------------------------------------------------------------------------
// Related articles

TFilteredArticleProperty::TFilteredArticleProperty(TBaseClass *owner, int32_t feedId, int32_t articleId)
    : TArticleProperty(owner, articleId) {
    FeedId = feedId;
}

TFilteredArticleProperty::~TFilteredArticleProperty() = default;

TArticlesExt::TArticlesExt(TDbConnWrapper *connection) : TBaseClass(connection) {}

TArticlesExt::~TArticlesExt() {
    FItems.clear();
}

TFilteredArticleProperty *TArticlesExt::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65195);
    return static_cast<TFilteredArticleProperty *>(FItems[static_cast<size_t>(index)].get());
}

void TArticlesExt::Clear() {
    ClearItems();
}

// Related articles need an article to start from, so this list is filled by LoadRelated. A plain
// Load or Reload leaves it as it is.
void TArticlesExt::Load(int32_t, const std::string &, int, int) {}

void TArticlesExt::LoadRelated(int32_t articleId, const std::string &orderBy) {
    // An article is related when it shares a link that 1 to 10 articles_links rows use, the given
    // article included. If article 5 shares one link with article 8 only and another with 11
    // others, only 8 is found, because the second link has 12 uses.
    TStrings sql{"select  a1.id,a1.guid,a1.created,a1.modified,a1.title,a1.summary,a1.creator,",
                 "        a1.link,a1.readstatus,a1.flag,a1.rating,a1.articleMD5,a1.body,a1.feed_id,",
                 "       (select count(*)",
                 "        from enclosures",
                 "        where enclosures.article_id=a1.id) as encnt,",
                 "        " + FeedRowColumns("f1."),
                 ",f1.rtlEnabled",
                 "from articles a1,articles_links a2,feeds f1",
                 "where  a1.deleted=0",
                 "   and a1.id=a2.article_id",
                 "   and a2.link_id in (select distinct a3.link_id",
                 "                      from articles_links a3",
                 "                      where a3.article_id=?",
                 "                       and  a3.link_id in (",
                 "                                           SELECT distinct a4.link_id",
                 "                                           FROM articles_links a4",
                 "                                           GROUP BY a4.link_id",
                 "                                           HAVING count(a4.article_id ) between 1 and 10))",
                 "   and  a1.id!=?",
                 "   and  f1.feed_id=a1.feed_id"};
    if (!orderBy.empty())
        sql.push_back(Format("order by %s", orderBy));
    RunCollectionLoad(
        sql,
        [this](TQueryWrapper &q) {
            // The constructor needs the feed id first, although it stands at 13. The article's own
            // columns take 0 to 14 and those of the feed 15 to 31, which leaves rtlEnabled at 32.
            const int32_t feedId = q.fieldAsInt(13);
            auto a = std::make_unique<TFilteredArticleProperty>(this, feedId, q.fieldAsInt(0));
            a->Guid = q.fieldAsString(1);
            a->Created = DateOrMinusOne(q, 2);
            a->Modified = DateOrMinusOne(q, 3);
            a->Title = q.fieldAsString(4);
            a->Summary = q.fieldAsString(5);
            a->Creator = q.fieldAsString(6);
            a->Link = q.fieldAsString(7);
            a->ReadStatus = ToReadStatus(q.fieldAsInt(8));
            a->Flag = ToFlag(q.fieldAsInt(9));
            a->Rating = q.fieldAsInt(10);
            a->Body = q.fieldAsBlob(12);
            a->EnclosureCount = q.fieldAsInt(14);
            // Each related article owns a feed object of its own, even if several come from the
            // same feed.
            auto f = std::make_unique<TFeedProperty>(this, feedId);
            // Related articles show their feed; its fingerprint stays unread.
            const int next = ReadFeedRowColumns(q, 15, *f, false);
            f->RtlEnabled = static_cast<int16_t>(q.fieldAsInt(next));
            a->Feed = std::move(f);
            FItems.push_back(std::move(a));
        },
        false,
        [articleId](TQueryWrapper &q) {
            // The first parameter picks the links of the given article, the second keeps that
            // article out of its own result.
            q.setParamInt(0, articleId);
            q.setParamInt(1, articleId);
        });
}

// ---------------------------------------------------------------------------------------------
// Keywords

TArticleKeyWordProperty::TArticleKeyWordProperty(TArticleKeyWords *owner) : Owner(owner) {}

std::unique_ptr<TArticleKeyWordProperty> TArticleKeyWordProperty::Delete() {
    // Removes the keyword from the article and hands the object to the caller, who owns it from
    // then on. If the result is ignored, the object is destroyed at the end of that statement and
    // must not be used again.
    if (!Owner || Id < 0 || Owner->OwnerId < 0)
        RaiseMsg(msg65164);
    TArticleKeyWords *owner = Owner;
    const auto &items = owner->Items();
    // The check compares addresses, so an object already taken out of the list is refused before
    // the database is touched.
    if (std::none_of(items.begin(), items.end(), [this](const auto &p) { return p.get() == this; }))
        RaiseMsg(msg65172);
    owner->EnsureSession();
    // An item with id 0 has no stored row, so it only leaves the list. For the others just the tie
    // to the article is deleted; the keyword itself stays in its table.
    if (Id > 0) {
        CollectionWrite(owner, {"delete from Article_KeyWords", "where article_id=? and keyword_id=?"},
                        [&](TQueryWrapper &q) {
                            q.setParamInt(0, owner->OwnerId);
                            q.setParamInt(1, Id);
                        });
    }
    // The item leaves the list only after the database change has gone through, so an error above
    // keeps list and table in step.
    std::unique_ptr<TArticleKeyWordProperty> self = owner->TakeItem(this);
    if (owner->Article) {
        // No raiser is passed, so the rebuild stays silent and the only event is the
        // cChangeKeywordRemoved sent below.
        owner->RebuildKeywordCache(0, nullptr);
        if (OnChange)
            OnChange(owner->Article, owner->Article->Tag, cChangeKeywordRemoved);
    }
    return self;
}

TArticleKeyWords::TArticleKeyWords(TArticleProperty *article)
    : TBaseClass(article && article->Owner ? article->Owner->Database : nullptr), Article(article) {
    // The base class is built before this check runs, which is why the initializer tests both
    // pointers as well before it follows them.
    if (!article || !article->Owner)
        RaiseMsg(msg65164);
    OwnerId = article->Id;
}

TArticleKeyWords::TArticleKeyWords(TDbConnWrapper *connection, int32_t ownerId) : TBaseClass(connection) {
    OwnerId = ownerId;
}

TArticleKeyWords::~TArticleKeyWords() {
    FItems.clear();
}

std::unique_ptr<TArticleKeyWords> TArticleKeyWords::CreateForArticle(TArticleProperty *article) {
    return std::make_unique<TArticleKeyWords>(article);
}

TArticleKeyWordProperty *TArticleKeyWords::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65195);
    return static_cast<TArticleKeyWordProperty *>(FItems[static_cast<size_t>(index)].get());
}

void TArticleKeyWords::Clear() {
    ClearItems();
}

void TArticleKeyWords::Reload(const std::string &, int, int) {
    // Ordering and limits have no effect for keywords: LoadForArticle has a fixed order and reads
    // all rows.
    LoadForArticle(OwnerId);
}

void TArticleKeyWords::Load(int32_t ownerId, const std::string &, int, int) {
    LoadForArticle(ownerId);
}

namespace {
auto KeywordRow(TArticleKeyWords *owner, std::vector<std::unique_ptr<TBaseProperty>> &items) {
    // The callback keeps a reference to the item list and must not outlive the collection. It
    // expects id, value and the user-defined mark in columns 0 to 2.
    return [owner, &items](TQueryWrapper &q) {
        auto k = std::make_unique<TArticleKeyWordProperty>(owner);
        k->Id = q.fieldAsInt(0);
        k->Value = q.fieldAsString(1);
        k->IsUserDefined = q.fieldAsInt(2) == 1;
        items.push_back(std::move(k));
    };
}
} // namespace

void TArticleKeyWords::LoadForArticle(int32_t articleId) {
    RunCollectionLoad({"select  id,value_,isuserdefined",
                       "from article_keywords k" + Hint() + ",keywords x" + Hint(), "where",
                       Format("(k.article_id=%d)", articleId), " and (x.id=k.keyword_id)",
                       "order by x.isuserdefined desc,x.value_  collate UTF8 "},
                      KeywordRow(this, FItems), false);
}

void TArticleKeyWords::LoadAll(uint8_t filter) {
    TStrings sql{"select id,value_,isuserdefined", "from keywords" + Hint()};
    // 0 selects the keywords that are not user-defined, 1 only the user-defined ones, and any
    // other value reads both.
    if (filter == 0)
        sql.push_back("where isuserdefined=0");
    else if (filter == 1)
        sql.push_back("where isuserdefined=1");
    sql.push_back("order by isuserdefined desc,value_  collate UTF8 ");
    RunCollectionLoad(sql, KeywordRow(this, FItems), false);
}

void TArticleKeyWords::LoadAllSortedHere(uint8_t filter) {
    TStrings sql{"select id,value_,isuserdefined", "from keywords" + Hint()};
    if (filter == 0)
        sql.push_back("where isuserdefined=0");
    else if (filter == 1)
        sql.push_back("where isuserdefined=1");
    // This reads the same rows as LoadAll but without an order by; the sort below must give the
    // same order that LoadAll gets from the database.
    RunCollectionLoad(sql, KeywordRow(this, FItems), false);
    // Collation UTF8 orders by code point, which is the order of the UTF-8 bytes, and ignores
    // trailing blanks.
    auto padded = [](const std::string &text) {
        std::string_view v(text);
        while (!v.empty() && v.back() == ' ')
            v.remove_suffix(1);
        return v;
    };
    std::sort(FItems.begin(), FItems.end(), [&](const auto &a, const auto &b) {
        const auto *x = static_cast<const TArticleKeyWordProperty *>(a.get());
        const auto *y = static_cast<const TArticleKeyWordProperty *>(b.get());
        if (x->IsUserDefined != y->IsUserDefined)
            return x->IsUserDefined;
        // Comparing string views orders bytes as unsigned values, so "zoo" comes before "éa".
        // Texts that differ only in trailing blanks are equal here, and the lower id goes first,
        // which keeps the result independent of the order of arrival.
        const int order = padded(x->Value).compare(padded(y->Value));
        return order != 0 ? order < 0 : x->Id < y->Id;
    });
}

void TArticleKeyWords::AddKeyword(const std::string &text) {
    EnsureSession();
    if (!Transaction || !Transaction->database())
        RaiseMsg(msg65166);
    if (OwnerId < 1)
        RaiseMsg(msg65164);
    // Cut to the column here, so that the text shown is the text stored and found again.
    // The helper's own fold, so the text shown is the text it stores.
    const std::string value = CutToColumn(TkelpoDbHelper::FoldKeyword(Trim(text)), ColumnSize::KeywordValue);
    // Nothing is stored for a text that is empty after trimming and folding. The cache below is
    // still rebuilt and the change event still sent.
    if (!value.empty()) {
        if (!GlobalDbHelper)
            RaiseMsg(msg65159);
        const int32_t id = GlobalDbHelper->AddArticleKeyword(Query, OwnerId, value, 0);
        // Only an id above 0 stands for a stored keyword, so the list does not grow when the
        // helper returns anything else.
        if (id > 0) {
            auto k = std::make_unique<TArticleKeyWordProperty>(this);
            k->Id = id;
            k->Value = value;
            FItems.push_back(std::move(k));
        }
    }
    if (Article)
        RebuildKeywordCache(cChangeKeywordCache, Article);
}

void TArticleKeyWords::RebuildKeywordCache(int32_t code, TBaseProperty *raiser) {
    // Joins the values in list order, so the items "a" and "b" give "a, b", and an empty list
    // gives an empty text. Article must not be null, which both callers check. Only the object is
    // changed, not the database.
    std::string cache;
    for (const auto &p : FItems) {
        if (!cache.empty())
            cache += ", ";
        cache += static_cast<const TArticleKeyWordProperty *>(p.get())->Value;
    }
    Article->KeywordCache = cache;
    if (raiser)
        raiser->DoChange(code);
}

std::unique_ptr<TArticleKeyWordProperty> TArticleKeyWords::TakeItem(const TArticleKeyWordProperty *item) {
    for (auto it = FItems.begin(); it != FItems.end(); ++it) {
        if (it->get() == item) {
            // release() gives up ownership before the erase; otherwise erasing the entry would
            // destroy the object that is being returned.
            std::unique_ptr<TArticleKeyWordProperty> out(
                static_cast<TArticleKeyWordProperty *>(it->release()));
            FItems.erase(it);
            return out;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Links

TArticleLinks::TArticleLinks(TDbConnWrapper *connection, int32_t articleId)
    : TArticles(connection, articleId) {}

TArticleLinks::~TArticleLinks() {
    FItems.clear();
}

TArticleLinksProperty *TArticleLinks::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65170);
    return static_cast<TArticleLinksProperty *>(FItems[static_cast<size_t>(index)].get());
}

void TArticleLinks::Clear() {
    ClearItems();
}

void TArticleLinks::Load(int32_t articleId, const std::string &orderBy, int count, int skip) {
    // The inherited OwnerId holds the article id in this class, although the base constructor uses
    // it for a feed id.
    EnsureSession();
    Clear();
    Aborted = false;
    const int64_t n =
        ReadCount({Format("select count(*) as bfsize from articles_links where article_id=%d", articleId)});
    // Without links the second statement is saved. Loaded is set all the same, because an empty
    // list is a complete result.
    if (n <= 0) {
        Loaded = true;
        return;
    }
    TStrings sql{"select " + FirstSkipClause(count, skip) + "b.link_id,b.link",
                 "from articles_links a " + Hint() + ",links b" + Hint(),
                 Format("where a.article_id=%d and b.link_Id=a.link_Id", articleId)};
    if (!orderBy.empty())
        sql.push_back(Format("order by %s", orderBy));
    RunCollectionLoad(
        sql,
        [this](TQueryWrapper &q) {
            auto l = std::make_unique<TArticleLinksProperty>(q.fieldAsInt(0));
            l->Link = q.fieldAsString(1);
            FItems.push_back(std::move(l));
        },
        false,
        [this, n](TQueryWrapper &) { FItems.reserve(static_cast<size_t>(std::min<int64_t>(n, 4096))); });
}

// ---------------------------------------------------------------------------------------------
// Web pages

TArticleWebPage::TArticleWebPage(TDbConnWrapper *connection, int32_t) : TBaseClass(connection) {}

TArticleWebPage::~TArticleWebPage() {
    FItems.clear();
}

TArticleWebPageProperty *TArticleWebPage::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65171);
    return static_cast<TArticleWebPageProperty *>(FItems[static_cast<size_t>(index)].get());
}

void TArticleWebPage::Clear() {
    ClearItems();
}

void TArticleWebPage::Load(int32_t articleId, const std::string &, int, int) {
    // An article without a stored page gives an empty list, which still counts as a successful
    // load.
    RunCollectionLoad(
        {"select id,content", "from webpages" + Hint(), Format("where article_id=%d", articleId)},
        [this](TQueryWrapper &q) {
            auto w = std::make_unique<TArticleWebPageProperty>();
            w->Id = q.fieldAsInt(0);
            w->Content = q.fieldAsBlob(1);
            FItems.push_back(std::move(w));
        },
        false);
}

// ---------------------------------------------------------------------------------------------
// Enclosures

TEnclosures::TEnclosures(TDbConnWrapper *connection, int32_t articleId) : TBaseClass(connection) {
    OwnerId = articleId;
}

TEnclosures::~TEnclosures() {
    FItems.clear();
}

TEnclosuresProperty *TEnclosures::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65197);
    return static_cast<TEnclosuresProperty *>(FItems[static_cast<size_t>(index)].get());
}

void TEnclosures::Clear() {
    ClearItems();
}

namespace {
void FillEnclosure(TEnclosuresProperty &e, TQueryWrapper &q) {
    // Both enclosure collections use this, so their select lists must start with these six columns
    // in this order. The address is decoded in place, since a stored "&amp;" would not work as
    // part of an address.
    e.Id = q.fieldAsInt(0);
    e.Url = q.fieldAsString(1);
    DecodeHtmlEntities(e.Url);
    e.Size = q.fieldAsInt(2);
    e.MediaType = q.fieldAsString(3);
    e.FileLocation = q.fieldAsString(4);
    e.DownloadStatus = q.fieldAsInt(5);
}
} // namespace

void TEnclosures::Load(int32_t articleId, const std::string &tail, int count, int skip) {
    TStrings sql{"select " + FirstSkipClause(count, skip) +
                     "enclosure_id,url_,size_,type_,filelocation,download_status",
                 "from enclosures" + Hint()};
    // A negative id leaves out the where clause and reads the enclosures of all articles. tail is
    // added as it is, so it has to be a whole clause such as "order by size_", unlike the orderBy
    // of LoadByIds.
    if (articleId >= 0)
        sql.push_back(Format("where article_id=%d", articleId));
    if (!tail.empty())
        sql.push_back(tail);
    RunCollectionLoad(
        sql,
        [this](TQueryWrapper &q) {
            auto e = std::make_unique<TEnclosuresProperty>();
            FillEnclosure(*e, q);
            FItems.push_back(std::move(e));
        },
        false);
}

void TEnclosures::LoadByIds(const TDynIntArray &ids, const std::string &orderBy, int count, int skip) {
    EnsureSession();
    Clear();
    if (ids.empty())
        return;
    TStrings sql{"select " + FirstSkipClause(count, skip) +
                     "enclosure_id,url_,size_,type_,filelocation,download_status",
                 "from enclosures" + Hint()};
    // A list that is not empty but holds no usable id leaves out the condition and so reads all
    // enclosures.
    if (!IntArrayToCsv(ids).empty())
        sql.push_back("where " + IdCondition("enclosure_id", ids));
    if (!orderBy.empty())
        sql.push_back(Format("order by %s", orderBy));
    RunCollectionLoad(
        sql,
        [this](TQueryWrapper &q) {
            auto e = std::make_unique<TEnclosuresProperty>();
            FillEnclosure(*e, q);
            FItems.push_back(std::move(e));
        },
        false);
}

void TEnclosures::LoadById(int32_t enclosureId, const std::string &orderBy, int count) {
    LoadByIds(TDynIntArray{enclosureId}, orderBy, count, 0);
}

TEnclosuresExt::TEnclosuresExt(TDbConnWrapper *connection) : TBaseClass(connection) {}

TEnclosuresExt::~TEnclosuresExt() {
    FItems.clear();
}

TEnclosuresExtProperty *TEnclosuresExt::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65197);
    return static_cast<TEnclosuresExtProperty *>(FItems[static_cast<size_t>(index)].get());
}

void TEnclosuresExt::Clear() {
    ClearItems();
}

void TEnclosuresExt::Load(int32_t, const std::string &orderBy, int count, int skip) {
    LoadAll(orderBy, count, skip);
}

void TEnclosuresExt::LoadAll(const std::string &tail, int count, int skip) {
    // 0 is not a real id. It gets the list past the test for emptiness without naming an
    // enclosure, so the id condition is left out and every downloaded enclosure is read.
    LoadByIds(TDynIntArray{0}, tail, count, skip);
}

void TEnclosuresExt::LoadById(int32_t enclosureId, const std::string &tail, int count, int skip) {
    LoadByIds(TDynIntArray{enclosureId}, tail, count, skip);
}

void TEnclosuresExt::LoadByIds(const TDynIntArray &ids, const std::string &tail, int count, int skip) {
    EnsureSession();
    Clear();
    if (ids.empty())
        return;
    // Only downloaded enclosures, those with status 2, are listed. The outer joins keep them in
    // the result when the article or feed is gone; the columns from 6 on are then NULL.
    TStrings sql{
        "select " + FirstSkipClause(count, skip),
        " enclosures.enclosure_id,enclosures.url_,enclosures.size_,",
        " enclosures.type_,enclosures.filelocation,enclosures.download_status,",
        " articles.id,articles.link,articles.title,articles.body,articles.created,feeds.feed_id,feeds.title",
        " from enclosures" + Hint(),
        " left outer join articles " + Hint() + " on ",
        " articles.id=enclosures.article_id",
        " left outer join feeds " + Hint() + " on",
        " feeds.feed_id=articles.feed_id",
        Format(" where enclosures.download_status=%d", 2)};
    if (!IntArrayToCsv(ids).empty())
        sql.push_back("   and " + IdCondition("enclosure_id", ids));
    // tail replaces the default order, the latest download first, and must therefore be a complete
    // clause of its own.
    sql.push_back(tail.empty() ? std::string("order by enclosures.downloadstart desc") : tail);
    RunCollectionLoad(
        sql,
        [this](TQueryWrapper &q) {
            auto e = std::make_unique<TEnclosuresExtProperty>();
            FillEnclosure(*e, q);
            e->ArticleId = q.fieldAsInt(6);
            e->ArticleLink = q.fieldAsString(7);
            DecodeHtmlEntities(e->ArticleLink);
            e->ArticleTitle = q.fieldAsString(8);
            // The article may be missing because of the outer join. The body then becomes empty
            // and the date becomes the present local time, where the article loads would put -1. A
            // stored date is UTC and is converted for display.
            e->ArticleBody = q.fieldIsNull(9) ? std::string() : q.fieldAsBlob(9);
            e->ArticleCreated = q.fieldIsNull(10) ? CurrentLocalTime() : UtcToLocal(q.fieldAsDateTime(10));
            e->FeedId = q.fieldAsInt(11);
            e->FeedTitle = q.fieldAsString(12);
            FItems.push_back(std::move(e));
        },
        false);
}

// ---------------------------------------------------------------------------------------------
// Custom fields as stored

TCustomTagProperty::TCustomTagProperty(TDbConnWrapper *connection, int32_t valueRowId,
                                       const std::string &attrTableName) {
    Id = valueRowId;
    // The attributes are bound to the id of this value row, not to the feed or article, and are
    // read only when they are loaded themselves.
    Attributes = std::make_unique<TCustomTagAttributes>(connection, valueRowId, attrTableName);
}

TCustomTagProperty::~TCustomTagProperty() = default;

TCustomTagBase::TCustomTagBase(TDbConnWrapper *connection, int32_t ownerId) : TBaseClass(connection) {
    OwnerId = ownerId;
}

TCustomTagBase::~TCustomTagBase() {
    FItems.clear();
}

TCustomTagBaseProperty *TCustomTagBase::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65195);
    return static_cast<TCustomTagBaseProperty *>(FItems[static_cast<size_t>(index)].get());
}

void TCustomTagBase::Clear() {
    ClearItems();
}

void TCustomTagBase::Reload(const std::string &orderBy, int count, int skip) {
    // Passes skip on to Load, which the base class version does not do.
    Load(OwnerId, orderBy, count, skip);
}

void TCustomTagBase::Load(int32_t ownerId, const std::string &orderBy, int count, int skip) {
    EnsureSession();
    Clear();
    Aborted = false;
    // Counting only the owner's rows (by its index) gives the same answer to "is there anything to
    // read" as counting the whole table, without a scan of the table for every article shown.
    const int64_t n = ReadCount({Format("select count(*) as bfsize from %s", FValueTable),
                                 Format("where %s=%d", FOwnerColumn, ownerId)});
    if (n <= 0) {
        Loaded = true;
        return;
    }
    // The hint becomes part of the format text before Format fills in the table name, so it must
    // not contain a percent sign. The table and column names are set by the derived class and go
    // into the statement as text.
    TStrings sql{
        "select " + FirstSkipClause(count, skip) + " a.id,b.customfield_tag,a.value_",
        Format(("from %s a " + Hint() + ",customfield_definitions b " + Hint()).c_str(), FValueTable),
        Format("where  a.%s=%d", FOwnerColumn, ownerId), "  and  b.customfield_id=a.customfield_id"};
    if (!orderBy.empty())
        sql.push_back(Format("order by %s", orderBy));
    RunCollectionLoad(
        sql,
        [this](TQueryWrapper &q) {
            auto t = std::make_unique<TCustomTagProperty>(Database, q.fieldAsInt(0), FAttrTable);
            t->Name = q.fieldAsString(1);
            t->Value = q.fieldAsString(2);
            FItems.push_back(std::move(t));
        },
        false);
}

TFeedCustomTags::TFeedCustomTags(TDbConnWrapper *connection, int32_t feedId)
    : TCustomTagBase(connection, feedId) {
    // These three names are all that ties the shared Load to feeds: where the values are, which
    // column holds the owner, and which table the attributes of each value come from.
    FValueTable = "feeds_customfields";
    FOwnerColumn = "feed_id";
    FAttrTable = "feeds_customfields_attr";
}

TArticleCustomTags::TArticleCustomTags(TDbConnWrapper *connection, int32_t articleId)
    : TCustomTagBase(connection, articleId) {}

TCustomTagAttributes::TCustomTagAttributes(TDbConnWrapper *connection, int32_t valueRowId,
                                           const std::string &tableName)
    : TCustomTagBase(connection, valueRowId), TableName(tableName) {}

void TCustomTagAttributes::Load(int32_t valueRowId, const std::string &orderBy, int count, int skip) {
    EnsureSession();
    Clear();
    Aborted = false;
    // The attribute table decides which value table and key column belong to it. Any name other
    // than the article one, compared without regard to case, is treated as the feed table.
    const bool articles = LowerCase(TableName) == "articles_customfields_attr";
    const std::string valueTable = articles ? " articles_customfields " : " feeds_customfields ";
    // The same condition serves the count and the select. The select also joins the attribute
    // names, so a row whose name is missing is counted but not loaded.
    const std::string cond = articles ? Format(" b.id=%d and b.id=a.articles_customfield_id ", valueRowId)
                                      : Format(" b.id=%d and b.id=a.feed_customfield_id ", valueRowId);
    const int64_t n =
        ReadCount({"select count(*) as bfsize",
                   Format(("from %s a " + Hint() + ", %s b" + Hint()).c_str(), TableName, valueTable),
                   "where " + cond});
    if (n <= 0) {
        Loaded = true;
        return;
    }
    TStrings sql{"select " + FirstSkipClause(count, skip) + "c.id,c.attr_name,a.attr_value",
                 Format(("from %s a,%s b" + Hint() + ",customfield_attributes c" + Hint()).c_str(), TableName,
                        valueTable),
                 "where", cond, " and c.id=a.attrb_id"};
    if (!orderBy.empty())
        sql.push_back(Format("order by %s", orderBy));
    RunCollectionLoad(
        sql,
        [this](TQueryWrapper &q) {
            auto t = std::make_unique<TCustomTagBaseProperty>();
            t->Id = q.fieldAsInt(0);
            t->Name = q.fieldAsString(1);
            t->Value = q.fieldAsString(2);
            FItems.push_back(std::move(t));
        },
        false);
}

// ---------------------------------------------------------------------------------------------
// Custom tags as parsed

TNewCustomTagBaseProperty::TNewCustomTagBaseProperty()
    : Attributes(std::make_unique<TNewCustomTagsClass>()) {}

// A node owns its attributes, which are a list of the same node type, so destroying a node takes
// everything below it along.
TNewCustomTagBaseProperty::~TNewCustomTagBaseProperty() = default;

TNewCustomTagsClass::~TNewCustomTagsClass() {
    Clear();
}

void TNewCustomTagsClass::Clear() {
    FItems.clear();
}

TNewCustomTagBaseProperty *TNewCustomTagsClass::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65171);
    return FItems[static_cast<size_t>(index)].get();
}

// Name and value are copied, and a name that already exists gets a second node. The list keeps
// ownership; the returned pointer lets the caller add attributes and stays valid until Clear,
// because growing the list moves only the owning pointers and not the nodes.
TNewCustomTagBaseProperty *TNewCustomTagsClass::Add(const std::string &name, const std::string &value) {
    auto node = std::make_unique<TNewCustomTagBaseProperty>();
    node->Name = name;
    node->Value = value;
    FItems.push_back(std::move(node));
    return FItems.back().get();
}

} // namespace kelpo
