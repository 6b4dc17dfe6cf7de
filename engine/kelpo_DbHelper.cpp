#include "kelpo_DbHelper.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <ctime>
#include <cwctype>
#include <locale.h>
#include <map>
#include <thread>
#include <unordered_map>
#include <wctype.h>

#include "kelpo_BaseClasses.h"
#include "kelpo_Utilities.h"
#include "platform/utf8.h"

namespace kelpo {

TkelpoDbHelper *GlobalDbHelper = nullptr;

namespace {

constexpr int kTries = 10;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// A lookup transaction is committed and started afresh after this many look-ups.
constexpr int kLookUpsPerTransaction = 256;
// Idle sessions kept for later calls; more are freed on release.
constexpr size_t kIdleSessions = 32;
// Caller transactions whose statements are kept before those of freed transactions are dropped.
constexpr size_t kCallerEntries = 256;

constexpr size_t kFeedTypeSize = 10;
constexpr size_t kFeedLanguageSize = 5;
constexpr size_t kNamespacePrefixSize = 85;
constexpr size_t kNamespaceUriSize = 255;

const char *const kCategoryTag = "cmdinscategory:";

// The four dictionaries.
enum TDictKind : int { dkLink = 0, dkKeyword, dkDefinition, dkAttribute };

const char *const kFindSql[] = {
    "select link_id\nfrom links\nwhere link=?",
    // The column's own collation is UTF8: "value_ collate UTF8 =?" compares alike but keeps the
    // optimizer off the unique index and reads the whole table on every look-up.
    "select id from keywords where value_=?",
    "select customfield_id from Customfield_definitions where customfield_tag=?",
    "select id from CustomField_Attributes where attr_name=?",
};
const char *const kInsertSql[] = {
    "insert into links(link)\nvalues(?) returning link_id",
    // Parenthesised: one element in two literals, which clang would take for a missing comma.
    ("insert into keywords(parentKeyword_id,value_,isuserdefined)\nvalues(?,substring(? from 1 for 512),?) "
     "returning id"),
    "insert into Customfield_definitions(customfield_tag)\nvalues(?) returning customfield_id",
    "insert into CustomField_Attributes(attr_name)\nvalues(?) returning id",
};

// Find or insert in one statement (one round trip under Lock): the look-up again, then the insert
// when the row is still missing. Parameters as the insert's.
const char *const kFindOrInsertSql[] = {
    "execute block (v varchar(1000) character set utf8 = ?) returns (id integer) as begin\n"
    "  select link_id from links where link=:v into :id;\n"
    "  if (id is null) then insert into links(link) values(:v) returning link_id into :id;\n"
    "  suspend;\nend",
    "execute block (p integer = ?, v varchar(512) character set utf8 = ?, u smallint = ?)\n"
    "returns (id integer) as begin\n"
    "  select id from keywords where value_=:v into :id;\n"
    "  if (id is null) then insert into keywords(parentKeyword_id,value_,isuserdefined)\n"
    "    values(:p,:v,:u) returning id into :id;\n"
    "  suspend;\nend",
    "execute block (v varchar(200) character set utf8 = ?) returns (id integer) as begin\n"
    "  select customfield_id from Customfield_definitions where customfield_tag=:v into :id;\n"
    "  if (id is null) then insert into Customfield_definitions(customfield_tag) values(:v)\n"
    "    returning customfield_id into :id;\n"
    "  suspend;\nend",
    "execute block (v varchar(255) character set utf8 = ?) returns (id integer) as begin\n"
    "  select id from CustomField_Attributes where attr_name=:v into :id;\n"
    "  if (id is null) then insert into CustomField_Attributes(attr_name) values(:v) returning id into :id;\n"
    "  suspend;\nend",
};

const char *const kFeedAttrInsertSql = "insert into Feeds_customfields_attr(\n"
                                       "feed_customfield_id,attrb_id,attr_value)\nvalues(?,?,?)";
const char *const kArticleAttrInsertSql = "insert into Articles_customfields_attr(\n"
                                          "articles_customfield_id,attrb_id,attr_value)\nvalues(?,?,?)";
// The duplicate check and the insert of a custom-field value in one round trip: the new id, or -1
// when the owner already has this value for the definition.
const char *const kFeedValueOnceSql =
    "execute block (o integer = ?, c integer = ?, v varchar(1000) character set utf8 = ?)\n"
    "returns (id integer) as begin\n"
    "  id = -1;\n"
    "  if (not exists(select 1 from Feeds_customfields where feed_id=:o and customfield_id=:c\n"
    "                 and value_=substring(:v from 1 for 1000))) then\n"
    "    insert into Feeds_customfields(feed_id,customfield_id,value_)\n"
    "    values(:o,:c,substring(:v from 1 for 1000)) returning id into :id;\n"
    "  suspend;\nend";
const char *const kArticleValueOnceSql =
    "execute block (o integer = ?, c integer = ?, v varchar(1000) character set utf8 = ?)\n"
    "returns (id integer) as begin\n"
    "  id = -1;\n"
    "  if (not exists(select 1 from articles_customfields where article_id=:o and customfield_id=:c\n"
    "                 and value_=substring(:v from 1 for 1000))) then\n"
    "    insert into articles_customfields(article_id,customfield_id,value_)\n"
    "    values(:o,:c,substring(:v from 1 for 1000)) returning id into :id;\n"
    "  suspend;\nend";
// An article's keyword row unless it is there already, in one round trip.
const char *const kPairOnceSql =
    "execute block (a integer = ?, k integer = ?) as begin\n"
    "  if (not exists(select 1 from Article_KeyWords where article_id=:a and keyword_id=:k)) then\n"
    "    insert into Article_KeyWords(article_id,keyword_id) values(:a,:k);\n"
    "end";

// The current time in UTC as a date-time (what LocalToUtc of the local now gives).
TDateTime UtcNow() {
    using namespace std::chrono;
    double secs = duration<double>(system_clock::now().time_since_epoch()).count();
    return secs / 86400.0 + 25569.0;
}

// Decodes one UTF-8 sequence at text[i]; an invalid or overlong one gives U+FFFD and length 1.
char32_t DecodeUtf8(std::string_view text, size_t i, size_t &len) {
    char32_t cp;
    len = platform::utf8::Decode(text, i, cp);
    if (len == 0) {
        len = 1;
        return 0xFFFD;
    }
    return cp;
}

locale_t CaseLocale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l)
            l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void RollbackQuietly(platform::fb::Transaction *tr) {
    try {
        if (tr && tr->inTransaction())
            tr->rollback();
    } catch (...) {
    }
}

TQueryWrapper *CheckQuery(TQueryWrapper *query) {
    if (!query || !query->transaction() || !query->transaction()->database())
        RaiseMsg(msg65166);
    return query;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Sessions: the helper's own transactions and prepared statements on one database

struct TkelpoDbHelper::TSession {
    explicit TSession(platform::fb::Database *database) : db(database) {
        readTr = std::make_unique<TTranWrapper>(db);
        readTr->setParams({platform::fb::Isolation::ReadCommitted, false, 0, true});
        writeTr = std::make_unique<TTranWrapper>(db);
        writeTr->setParams({platform::fb::Isolation::ReadCommitted, false, 0, false});
    }

    // The statement on the read or the write transaction, prepared at its first use.
    TQueryWrapper *Stmt(bool write, const char *sql) {
        auto &map = write ? writeStmts : readStmts;
        auto &q = map[sql];
        if (!q || q->transaction() != (write ? writeTr.get() : readTr.get())) {
            q = std::make_unique<TQueryWrapper>(write ? writeTr.get() : readTr.get());
            q->sql().setText(sql);
        }
        return q.get();
    }

    // The look-up transaction, started when needed (also after the database was reopened).
    void BeginRead() {
        if (!readTr->inTransaction()) {
            readTr->start();
            reads = 0;
        }
    }
    void EndRead() {
        if (++reads >= kLookUpsPerTransaction)
            readTr->commit();
    }

    bool Usable(platform::fb::Database *database) const {
        return db == database && readTr->database() == database && writeTr->database() == database;
    }

    platform::fb::Database *db;
    std::unique_ptr<TTranWrapper> readTr;  // read committed, read only, no wait; stays active
    std::unique_ptr<TTranWrapper> writeTr; // read committed, no wait; one per insert
    int reads = 0;
    // Declared after the transactions: the statements go first.
    std::map<const char *, std::unique_ptr<TQueryWrapper>> readStmts;
    std::map<const char *, std::unique_ptr<TQueryWrapper>> writeStmts;
};

// Prepared statements of the helper bound to one caller's transaction: a feed worker inserts
// thousands of rows in a run, and preparing each statement anew would cost more than running it.
struct TkelpoDbHelper::TCallerStatements {
    struct Entry {
        std::unique_ptr<TQueryWrapper> q;
        platform::fb::Database *db = nullptr;
        uint64_t generation = 0;
    };
    explicit TCallerStatements(platform::fb::Transaction *transaction) : tr(transaction) {}

    TQueryWrapper *Get(const char *sql) {
        Entry &e = stmts[sql];
        platform::fb::Database *db = tr->database();
        // A statement of another attachment (the transaction was bound to another database since,
        // or the database was reopened) is made afresh.
        if (!e.q || e.q->transaction() != tr || e.db != db || e.generation != db->generation()) {
            e.q = std::make_unique<TQueryWrapper>(tr);
            e.q->sql().setText(sql);
            e.db = db;
            e.generation = db->generation();
        }
        return e.q.get();
    }
    // The transaction object is gone: its statements were unbound from it.
    bool Dead() const {
        for (const auto &kv : stmts)
            if (kv.second.q && kv.second.q->transaction() != tr)
                return true;
        return false;
    }

    platform::fb::Transaction *tr;
    bool inUse = false;
    std::map<const char *, Entry> stmts;
};

namespace {
// Hands a session back to its helper whatever way the scope ends.
struct SessionGuard {
    std::function<void()> release;
    ~SessionGuard() {
        if (release)
            release();
    }
};

int32_t LookUpOn(TQueryWrapper *q, const std::string &value) {
    q->setParamString(0, value);
    q->execute();
    int32_t id = q->eof() ? -1 : q->fieldAsInt(0);
    q->close();
    return id;
}
} // namespace

TkelpoDbHelper::TkelpoDbHelper() = default;

TkelpoDbHelper::TCallerStatements *TkelpoDbHelper::AcquireCaller(platform::fb::Transaction *transaction) {
    std::lock_guard<std::mutex> guard(FSessionsLock);
    auto &slot = FCallers[transaction];
    KELPO_ASSERT(!slot || !slot->inUse, "One transaction used by two threads at once");
    if (slot && slot->Dead())
        slot.reset(); // a freed transaction object, another one made at its address since
    if (!slot) {
        // Statements of freed transactions are dropped once many have gathered (the engine's
        // transactions are pooled or live as long as their worker, so this is rare).
        for (auto it = FCallers.begin(); FCallers.size() > kCallerEntries && it != FCallers.end();) {
            if (it->second && !it->second->inUse && it->second->Dead())
                it = FCallers.erase(it);
            else
                ++it;
        }
        slot = std::make_unique<TCallerStatements>(transaction);
    }
    slot->inUse = true;
    return slot.get();
}

void TkelpoDbHelper::ReleaseCaller(TCallerStatements *statements) {
    std::lock_guard<std::mutex> guard(FSessionsLock);
    statements->inUse = false;
}

int64_t TkelpoDbHelper::RunInCaller(TQueryWrapper *query, const char *sql,
                                    const std::function<void(TQueryWrapper &)> &bind, bool returnsRow) {
    SafeClose(query);
    query->sql().clear();
    TCallerStatements *stmts = AcquireCaller(query->transaction());
    SessionGuard sg{[&] { ReleaseCaller(stmts); }};
    TQueryWrapper *q = stmts->Get(sql);
    try {
        if (bind)
            bind(*q);
        ExecTimed(q);
        int64_t v = 0;
        if (returnsRow && !q->eof())
            v = q->fieldAsInt64(0);
        SafeClose(q);
        return v;
    } catch (...) {
        SafeClose(q);
        throw;
    }
}

TkelpoDbHelper::~TkelpoDbHelper() {
    std::lock_guard<std::mutex> guard(FSessionsLock);
    for (auto &s : FSessions) {
        try {
            s->readStmts.clear();
            s->writeStmts.clear();
            RollbackQuietly(s->readTr.get());
            RollbackQuietly(s->writeTr.get());
        } catch (...) {
        }
    }
    FSessions.clear();
    FCallers.clear();
}

TkelpoDbHelper::TSession *TkelpoDbHelper::AcquireSession(TQueryWrapper *query) {
    platform::fb::Database *db = CheckQuery(query)->transaction()->database();
    {
        std::lock_guard<std::mutex> guard(FSessionsLock);
        for (size_t i = FSessions.size(); i-- > 0;) {
            if (FSessions[i]->db != db)
                continue;
            std::unique_ptr<TSession> s = std::move(FSessions[i]);
            FSessions.erase(FSessions.begin() + static_cast<std::ptrdiff_t>(i));
            // A session whose database object was freed (another one may sit at the same address)
            // is dropped.
            if (s->Usable(db))
                return s.release();
        }
    }
    return new TSession(db);
}

void TkelpoDbHelper::ReleaseSession(TSession *session) {
    std::unique_ptr<TSession> s(session);
    RollbackQuietly(s->writeTr.get());
    std::lock_guard<std::mutex> guard(FSessionsLock);
    if (FSessions.size() < kIdleSessions)
        FSessions.push_back(std::move(s));
}

void TkelpoDbHelper::CheckAborted() const {
    if (Aborted.load())
        throw EAbort();
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string TkelpoDbHelper::ColumnText(std::string_view text, size_t maxChars) {
    // Counts characters, not bytes: every text column of the schema is UTF8.
    size_t i = 0, chars = 0;
    bool valid = true;
    while (i < text.size() && chars < maxChars) {
        size_t len;
        if (DecodeUtf8(text, i, len) == 0xFFFD && len == 1)
            valid = false;
        i += len;
        ++chars;
    }
    if (valid)
        return std::string(text.substr(0, i));
    return platform::utf8::Valid(text.substr(0, i));
}

std::string TkelpoDbHelper::FoldKeyword(std::string_view text) {
    locale_t loc = CaseLocale();
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t len;
        char32_t cp = DecodeUtf8(text, i, len);
        i += len;
        if (loc) {
            cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        } else if (cp >= 'A' && cp <= 'Z') {
            cp = cp - 'A' + 'a';
        }
        platform::utf8::Append(out, cp);
    }
    return out;
}

std::vector<std::string> TkelpoDbHelper::SplitCategory(const std::string &separators,
                                                       const std::string &text) {
    std::string seps;
    for (char c : separators)
        if (static_cast<unsigned char>(c) < 0x80 && seps.find(c) == std::string::npos)
            seps += c;
    std::vector<std::string> list;
    if (seps.empty()) {
        if (!text.empty())
            list.push_back(text);
        return list;
    }
    std::vector<std::string> folded;
    auto addPiece = [&](std::string_view piece) {
        size_t b = 0, e = piece.size();
        while (b < e && static_cast<unsigned char>(piece[b]) <= ' ')
            ++b;
        while (e > b && static_cast<unsigned char>(piece[e - 1]) <= ' ')
            --e;
        if (b == e)
            return;
        std::string p(piece.substr(b, e - b));
        std::string f = FoldKeyword(p);
        for (const std::string &x : folded)
            if (x == f)
                return;
        folded.push_back(f);
        list.push_back(p);
    };
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (seps.find(text[i]) != std::string::npos) {
            addPiece(std::string_view(text).substr(start, i - start));
            start = i + 1;
        }
    }
    addPiece(std::string_view(text).substr(start));
    return list;
}

// ---------------------------------------------------------------------------------------------
// Plain inserts in the caller's transaction

int32_t TkelpoDbHelper::InsertFeed(TQueryWrapper *query, const std::string &feedType,
                                   const std::string &language, const std::string &title,
                                   const std::string &link, int32_t parentFeedId) {
    CheckQuery(query);
    std::string type = ColumnText(feedType, kFeedTypeSize);
    std::string lang = ColumnText(language, kFeedLanguageSize);
    std::string tit = ColumnText(title, ColumnSize::FeedTitle);
    std::string lnk = ColumnText(link, ColumnSize::FeedLink);
    std::lock_guard<std::recursive_mutex> guard(Lock);
    TDateTime now = UtcNow();
    TDateTime next = lnk.empty() ? now + 2.0 / (24 * 60) : now;
    return RunOnQuery(
        query,
        "insert into "
        "feeds(type_,language_,feedCreated,link,title,next_feedupdate,last_feedupdate,parentFeed) "
        "values(?,?,?,?,substring(? from 1 for 512),?,?,?) returning feed_id",
        [&](TQueryWrapper &q) {
            q.setParamString(0, type);
            q.setParamString(1, lang);
            q.setParamDateTime(2, now);
            q.setParamString(3, lnk);
            q.setParamString(4, tit);
            q.setParamDateTime(5, next);
            q.setParamDateTime(6, next);
            q.setParamInt(7, parentFeedId);
        },
        true);
}

int32_t TkelpoDbHelper::InsertArticle(TQueryWrapper *query, int32_t feedId) {
    CheckQuery(query);
    std::lock_guard<std::recursive_mutex> guard(Lock);
    CheckAborted();
    return RunOnQuery(
        query, "insert into Articles(feed_id,created) values(?,?) returning id",
        [&](TQueryWrapper &q) {
            q.setParamInt(0, feedId);
            q.setParamDateTime(1, UtcNow());
        },
        true);
}

int32_t TkelpoDbHelper::InsertFolder(TQueryWrapper *query, int32_t parentFolderId, int16_t weight,
                                     const std::string &name) {
    CheckAborted();
    if (name.empty())
        RaiseMsg(msg65157);
    CheckQuery(query);
    std::string n = ColumnText(name, ColumnSize::FolderName);
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return RunOnQuery(
        query,
        "insert into folders(parentfolder,weight,foldername)\nvalues(?,?,substring(? from 1 for 512)) "
        "returning id",
        [&](TQueryWrapper &q) {
            q.setParamInt(0, parentFolderId);
            q.setParamInt(1, weight);
            q.setParamString(2, n);
        },
        true);
}

void TkelpoDbHelper::InsertFeedNamespace(TQueryWrapper *query, int32_t feedId, const std::string &prefix,
                                         const std::string &namespaceUri) {
    CheckAborted();
    CheckQuery(query);
    std::string p = ColumnText(prefix, kNamespacePrefixSize);
    std::string u = ColumnText(namespaceUri, kNamespaceUriSize);
    RunOnQuery(
        query, "insert into Feed_NameSpaces(feed_id,nameSpaceIdf,nameSpaceVal)\nvalues(?,?,?)",
        [&](TQueryWrapper &q) {
            q.setParamInt(0, feedId);
            q.setParamString(1, p);
            q.setParamString(2, u);
        },
        false);
}

// The dictionary inserts below run in the caller's transaction and take no lock: the id comes
// back with the row, and a unique-index wait on another transaction must not stall every worker.
int32_t TkelpoDbHelper::InsertCustomFieldDefinition(TQueryWrapper *query, const std::string &tagName) {
    CheckAborted();
    CheckQuery(query);
    std::string v = ColumnText(AsciiLower(tagName), ColumnSize::CustomFieldTag);
    return RunOnQuery(
        query, kInsertSql[dkDefinition], [&](TQueryWrapper &q) { q.setParamString(0, v); }, true);
}

int32_t TkelpoDbHelper::InsertCustomFieldAttribute(TQueryWrapper *query, const std::string &attrName) {
    CheckAborted();
    CheckQuery(query);
    std::string v = ColumnText(AsciiLower(attrName), ColumnSize::AttributeName);
    return RunOnQuery(
        query, kInsertSql[dkAttribute], [&](TQueryWrapper &q) { q.setParamString(0, v); }, true);
}

int32_t TkelpoDbHelper::InsertKeyword(TQueryWrapper *query, const std::string &keyword, uint8_t userDefined,
                                      int32_t parentKeywordId) {
    CheckAborted();
    CheckQuery(query);
    std::string v = ColumnText(FoldKeyword(keyword), ColumnSize::KeywordValue);
    return RunOnQuery(
        query, kInsertSql[dkKeyword],
        [&](TQueryWrapper &q) {
            q.setParamInt(0, parentKeywordId);
            q.setParamString(1, v);
            q.setParamInt(2, userDefined);
        },
        true);
}

// ---------------------------------------------------------------------------------------------
// Dictionary look-ups and find-or-insert

// The value as stored in its dictionary: the same text for the look-up and for the insert.
static std::string DictValue(int kind, const std::string &text) {
    switch (kind) {
    case dkLink:
        return TkelpoDbHelper::ColumnText(text, ColumnSize::LinkValue);
    case dkKeyword:
        return TkelpoDbHelper::ColumnText(TkelpoDbHelper::FoldKeyword(text), ColumnSize::KeywordValue);
    case dkDefinition:
        return TkelpoDbHelper::ColumnText(AsciiLower(text), ColumnSize::CustomFieldTag);
    default:
        return TkelpoDbHelper::ColumnText(AsciiLower(text), ColumnSize::AttributeName);
    }
}

int32_t TkelpoDbHelper::LookUp(TQueryWrapper *query, int kind, const std::string &value) {
    TSession *s = AcquireSession(query);
    SessionGuard sg{[&] { ReleaseSession(s); }};
    try {
        s->BeginRead();
        int32_t id = LookUpOn(s->Stmt(false, kFindSql[kind]), value);
        s->EndRead();
        return id;
    } catch (...) {
        RollbackQuietly(s->readTr.get());
        throw;
    }
}

int32_t TkelpoDbHelper::FindCustomFieldDefinition(TQueryWrapper *query, const std::string &tagName) {
    CheckAborted();
    return LookUp(query, dkDefinition, DictValue(dkDefinition, tagName));
}

int32_t TkelpoDbHelper::FindCustomFieldAttribute(TQueryWrapper *query, const std::string &attrName) {
    CheckAborted();
    return LookUp(query, dkAttribute, DictValue(dkAttribute, attrName));
}

int32_t TkelpoDbHelper::FindLink(TQueryWrapper *query, const std::string &link) {
    return LookUp(query, dkLink, DictValue(dkLink, link));
}

int32_t TkelpoDbHelper::FindKeyword(TQueryWrapper *query, const std::string &keyword) {
    CheckAborted();
    return LookUp(query, dkKeyword, DictValue(dkKeyword, keyword));
}

// Up to 10 tries, 100 ms apart: look the row up in the helper's read-committed transaction; when
// it is missing, under Lock look again and insert it in a no-wait transaction of the helper's
// own, committed at once. A conflict with another transaction fails at once, Lock is left and the
// next try finds the row once that transaction has committed.
int32_t TkelpoDbHelper::FindOrInsert(TQueryWrapper *query, int kind, const std::string &value,
                                     uint8_t userDefined, bool abortIsFailedTry, int32_t failResult) {
    TSession *s = AcquireSession(query);
    SessionGuard sg{[&] { ReleaseSession(s); }};
    int32_t last = -1;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(kRetryPause);
        if (Aborted.load()) {
            if (abortIsFailedTry)
                continue;
            throw EAbort();
        }
        try {
            s->BeginRead();
            int32_t id = LookUpOn(s->Stmt(false, kFindSql[kind]), value);
            s->EndRead();
            last = id;
            if (id >= 1)
                return id;
            std::lock_guard<std::recursive_mutex> guard(Lock);
            s->writeTr->start();
            TQueryWrapper *ins = s->Stmt(true, kFindOrInsertSql[kind]);
            if (kind == dkKeyword) {
                ins->setParamInt(0, 0);
                ins->setParamString(1, value);
                ins->setParamInt(2, userDefined);
            } else {
                ins->setParamString(0, value);
            }
            ins->execute();
            id = ins->eof() ? 0 : ins->fieldAsInt(0);
            ins->close();
            s->writeTr->commit();
            if (id >= 1)
                return id;
        } catch (const EAbort &) {
            throw;
        } catch (...) {
            RollbackQuietly(s->readTr.get());
            RollbackQuietly(s->writeTr.get());
        }
    }
    return failResult == -1 ? -1 : last;
}

// FindOrInsert for several values at once: the look-ups share the read transaction, and the
// missing rows of one try go into one short transaction with one commit (a commit writes its pages
// out and costs more than the inserts). The same rules as above: a conflict fails the try at once,
// Lock is left, and the next try finds or inserts what is still missing.
std::vector<int32_t> TkelpoDbHelper::FindOrInsertMany(TQueryWrapper *query, int kind,
                                                      const std::vector<std::string> &values,
                                                      uint8_t userDefined, bool abortIsFailedTry,
                                                      int32_t failResult) {
    std::vector<int32_t> ids(values.size(), -1);
    if (values.empty())
        return ids;
    TSession *s = AcquireSession(query);
    SessionGuard sg{[&] { ReleaseSession(s); }};
    std::vector<size_t> missing;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(kRetryPause);
        if (Aborted.load()) {
            if (abortIsFailedTry)
                continue;
            throw EAbort();
        }
        try {
            missing.clear();
            for (size_t i = 0; i < values.size(); ++i) {
                if (ids[i] >= 1)
                    continue;
                s->BeginRead();
                ids[i] = LookUpOn(s->Stmt(false, kFindSql[kind]), values[i]);
                s->EndRead();
                if (ids[i] < 1)
                    missing.push_back(i);
            }
            if (missing.empty())
                break;
            std::vector<int32_t> found(missing.size(), 0);
            {
                std::lock_guard<std::recursive_mutex> guard(Lock);
                s->writeTr->start();
                TQueryWrapper *ins = s->Stmt(true, kFindOrInsertSql[kind]);
                for (size_t m = 0; m < missing.size(); ++m) {
                    const std::string &value = values[missing[m]];
                    if (kind == dkKeyword) {
                        ins->setParamInt(0, 0);
                        ins->setParamString(1, value);
                        ins->setParamInt(2, userDefined);
                    } else {
                        ins->setParamString(0, value);
                    }
                    ins->execute();
                    found[m] = ins->eof() ? 0 : ins->fieldAsInt(0);
                    ins->close();
                }
                s->writeTr->commit();
            }
            // Only committed ids count: a failed try leaves its rows to the next one.
            bool all = true;
            for (size_t m = 0; m < missing.size(); ++m) {
                if (found[m] >= 1)
                    ids[missing[m]] = found[m];
                else
                    all = false;
            }
            if (all)
                break;
        } catch (const EAbort &) {
            throw;
        } catch (...) {
            RollbackQuietly(s->readTr.get());
            RollbackQuietly(s->writeTr.get());
        }
    }
    if (failResult == -1)
        for (int32_t &id : ids)
            if (id < 1)
                id = -1;
    return ids;
}

std::vector<int32_t> TkelpoDbHelper::FindOrInsertLinks(TQueryWrapper *query,
                                                       const std::vector<std::string> &links) {
    CheckAborted();
    std::vector<std::string> values;
    values.reserve(links.size());
    for (const std::string &link : links)
        values.push_back(DictValue(dkLink, link));
    return FindOrInsertMany(query, dkLink, values, 0, true, -1);
}

std::vector<bool>
TkelpoDbHelper::JoinArticleLinks(TQueryWrapper *query,
                                 const std::vector<std::pair<int32_t, std::string>> &pairs) {
    // Up to kJoinBatch pairs go in one statement: the engine's cost per statement is nearly twice
    // that of a pair. A batch whose statement fails is undone alone and its pairs are tried one by
    // one. A link inserted here has a new id, so no article can be joined to it yet.
    constexpr size_t kJoinBatch = 8;
    static const std::array<std::string, kJoinBatch + 1> kJoinSql = [] {
        std::array<std::string, kJoinBatch + 1> texts;
        for (size_t n = 1; n <= kJoinBatch; ++n) {
            std::string head = "execute block (", body;
            for (size_t i = 0; i < n; ++i) {
                const std::string a = "a" + std::to_string(i), v = "v" + std::to_string(i);
                head += (i ? ", " : "") + a + " integer = ?, " + v + " varchar(1000) character set utf8 = ?";
                body += "  id = null;\n"
                        "  select link_id from links where link=:" +
                        v +
                        " into :id;\n"
                        "  if (id is null) then\n  begin\n"
                        "    insert into links(link) values(:" +
                        v +
                        ") returning link_id into :id;\n"
                        "    insert into articles_links(article_id,link_id) values(:" +
                        a +
                        ",:id);\n"
                        "  end\n"
                        "  else if (not exists(select 1 from articles_links where article_id=:" +
                        a +
                        " and link_id=:id)) then\n"
                        "    insert into articles_links(article_id,link_id) values(:" +
                        a + ",:id);\n";
            }
            texts[n] = head + ") as\ndeclare id integer;\nbegin\n" + body + "end";
        }
        return texts;
    }();
    CheckAborted();
    std::vector<bool> joined(pairs.size(), false);
    if (pairs.empty())
        return joined;
    TSession *s = AcquireSession(query);
    SessionGuard sg{[&] { ReleaseSession(s); }};
    std::lock_guard<std::recursive_mutex> guard(Lock);
    auto run = [&](size_t from, size_t n) {
        TQueryWrapper *q = s->Stmt(true, kJoinSql[n].c_str());
        for (size_t i = 0; i < n; ++i) {
            q->setParamInt(static_cast<int>(2 * i), pairs[from + i].first);
            q->setParamString(static_cast<int>(2 * i + 1), DictValue(dkLink, pairs[from + i].second));
        }
        q->execute();
        std::fill_n(joined.begin() + static_cast<std::ptrdiff_t>(from), n, true);
    };
    try {
        s->writeTr->start();
        for (size_t from = 0; from < pairs.size(); from += kJoinBatch) {
            CheckAborted();
            const size_t n = std::min(kJoinBatch, pairs.size() - from);
            try {
                run(from, n);
                continue;
            } catch (const EAbort &) {
                throw;
            } catch (...) {
                if (n == 1)
                    continue; // the failed statement alone is undone
            }
            for (size_t i = from; i < from + n; ++i) {
                CheckAborted();
                try {
                    run(i, 1);
                } catch (const EAbort &) {
                    throw;
                } catch (...) {
                }
            }
        }
        s->writeTr->commit();
    } catch (const EAbort &) {
        RollbackQuietly(s->writeTr.get());
        throw;
    } catch (...) {
        RollbackQuietly(s->writeTr.get());
        std::fill(joined.begin(), joined.end(), false);
    }
    return joined;
}

int32_t TkelpoDbHelper::FindOrInsertLink(TQueryWrapper *query, const std::string &link) {
    CheckAborted();
    return FindOrInsert(query, dkLink, DictValue(dkLink, link), 0, true, -1);
}

int32_t TkelpoDbHelper::FindOrInsertCustomFieldDefinition(TQueryWrapper *query, const std::string &tagName) {
    CheckAborted();
    return FindOrInsert(query, dkDefinition, DictValue(dkDefinition, tagName), 0, false, 0);
}

int32_t TkelpoDbHelper::FindOrInsertCustomFieldAttribute(TQueryWrapper *query, const std::string &attrName) {
    CheckAborted();
    return FindOrInsert(query, dkAttribute, DictValue(dkAttribute, attrName), 0, false, 0);
}

int32_t TkelpoDbHelper::FindOrInsertKeyword(TQueryWrapper *query, const std::string &keyword,
                                            uint8_t userDefined) {
    CheckAborted();
    return FindOrInsert(query, dkKeyword, DictValue(dkKeyword, keyword), userDefined, false, -1);
}

// ---------------------------------------------------------------------------------------------
// Value rows

int32_t TkelpoDbHelper::InsertCustomFieldValue(TQueryWrapper *query, bool forFeed, int32_t ownerId,
                                               int32_t customFieldId, const std::string &value) {
    CheckAborted();
    CheckQuery(query);
    std::string v = ColumnText(value, ColumnSize::CustomFieldValue);
    const char *onceSql = forFeed ? kFeedValueOnceSql : kArticleValueOnceSql;
    auto bind = [&](TQueryWrapper &q) {
        q.setParamInt(0, ownerId);
        q.setParamInt(1, customFieldId);
        q.setParamString(2, v);
    };
    if (query->transaction()->inTransaction()) {
        // Joins the caller's transaction: neither statement can wait on another transaction (the
        // value table has no unique index), so holding Lock here costs no database wait.
        try {
            std::lock_guard<std::recursive_mutex> guard(Lock);
            return RunOnQuery(query, onceSql, bind, true);
        } catch (...) {
            if (forFeed)
                return -1;
            throw;
        }
    }
    TSession *s = AcquireSession(query);
    SessionGuard sg{[&] { ReleaseSession(s); }};
    try {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        s->writeTr->start();
        TQueryWrapper *ins = s->Stmt(true, onceSql);
        bind(*ins);
        ins->execute();
        int32_t id = ins->eof() ? 0 : ins->fieldAsInt(0);
        ins->close();
        s->writeTr->commit();
        return id;
    } catch (...) {
        RollbackQuietly(s->writeTr.get());
        if (forFeed)
            return -1;
        throw;
    }
}

int32_t TkelpoDbHelper::InsertFeedCustomField(TQueryWrapper *query, int32_t feedId, int32_t customFieldId,
                                              const std::string &value) {
    return InsertCustomFieldValue(query, true, feedId, customFieldId, value);
}

int32_t TkelpoDbHelper::InsertArticleCustomField(TQueryWrapper *query, int32_t articleId,
                                                 int32_t customFieldId, const std::string &value) {
    return InsertCustomFieldValue(query, false, articleId, customFieldId, value);
}

void TkelpoDbHelper::InsertAttributeValue(TQueryWrapper *query, bool forFeed, int32_t valueId, int32_t attrId,
                                          const std::string &value) {
    std::string v = ColumnText(value, ColumnSize::AttributeValue);
    const char *sql = forFeed ? kFeedAttrInsertSql : kArticleAttrInsertSql;
    auto bind = [&](TQueryWrapper &q) {
        q.setParamInt(0, valueId);
        q.setParamInt(1, attrId);
        q.setParamString(2, v);
    };
    if (query->transaction()->inTransaction()) {
        RunOnQuery(query, sql, bind, false);
        return;
    }
    TSession *s = AcquireSession(query);
    SessionGuard sg{[&] { ReleaseSession(s); }};
    try {
        s->writeTr->start();
        TQueryWrapper *ins = s->Stmt(true, sql);
        bind(*ins);
        ins->execute();
        s->writeTr->commit();
    } catch (...) {
        RollbackQuietly(s->writeTr.get());
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Keywords of an article

int32_t TkelpoDbHelper::AddArticleKeyword(TQueryWrapper *query, int32_t articleId, const std::string &keyword,
                                          uint8_t userDefined) {
    CheckAborted();
    CheckQuery(query);
    int32_t keywordId = FindOrInsert(query, dkKeyword, DictValue(dkKeyword, keyword), userDefined, false, -1);
    if (keywordId < 1)
        return -1;
    LinkArticleKeyword(query, articleId, keywordId);
    return keywordId;
}

void TkelpoDbHelper::LinkArticleKeyword(TQueryWrapper *query, int32_t articleId, int32_t keywordId) {
    auto bind = [&](TQueryWrapper &q) {
        q.setParamInt(0, articleId);
        q.setParamInt(1, keywordId);
    };
    if (query->transaction()->inTransaction()) {
        // In the caller's transaction the link row may wait on another transaction's copy of it
        // (unique index), so Lock is not taken here.
        RunOnQuery(query, kPairOnceSql, bind, false);
        return;
    }
    TSession *s = AcquireSession(query);
    SessionGuard sg{[&] { ReleaseSession(s); }};
    try {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        s->writeTr->start();
        TQueryWrapper *ins = s->Stmt(true, kPairOnceSql);
        bind(*ins);
        ins->execute();
        s->writeTr->commit();
    } catch (...) {
        RollbackQuietly(s->writeTr.get());
        throw;
    }
}

bool TkelpoDbHelper::StoreCategoryKeywords(TQueryWrapper *query, int32_t articleId,
                                           const std::string &separators, const std::string &text) {
    try {
        // The keywords are found or inserted together, then linked in their order (the order of
        // the article's keyword cache).
        CheckAborted();
        CheckQuery(query);
        std::vector<std::string> values;
        for (const std::string &kw : SplitCategory(separators, text))
            values.push_back(DictValue(dkKeyword, kw));
        std::vector<int32_t> ids = FindOrInsertMany(query, dkKeyword, values, 0, false, -1);
        for (int32_t id : ids)
            if (id >= 1)
                LinkArticleKeyword(query, articleId, id);
        return true;
    } catch (...) {
        return false;
    }
}

// A document's categories in few statements: each distinct keyword is found or inserted once, and the
// links go in one transaction (each link in its own would cost a commit, most of a link's price).
// When that transaction fails, the links are stored one by one as StoreCategoryKeywords does, so
// one bad link (a copy another transaction holds, say) costs only itself.
void TkelpoDbHelper::StoreCategoryKeywordsOf(TQueryWrapper *query,
                                             const std::vector<std::pair<int32_t, std::string>> &texts,
                                             const std::string &separators) {
    try {
        CheckAborted();
        CheckQuery(query);
        std::vector<std::string> values;
        std::unordered_map<std::string, size_t> indexOf;
        std::vector<std::pair<int32_t, size_t>> wanted; // article id, index into values
        for (const auto &[articleId, text] : texts)
            for (const std::string &kw : SplitCategory(separators, text)) {
                std::string value = DictValue(dkKeyword, kw);
                auto [it, added] = indexOf.emplace(value, values.size());
                if (added)
                    values.push_back(std::move(value));
                wanted.emplace_back(articleId, it->second);
            }
        if (wanted.empty())
            return;
        const std::vector<int32_t> ids = FindOrInsertMany(query, dkKeyword, values, 0, false, -1);
        std::vector<std::pair<int32_t, int32_t>> pairs;
        // A pair named twice (two category elements alike) is stored once by the statement itself.
        for (const auto &[articleId, index] : wanted)
            if (ids[index] >= 1)
                pairs.emplace_back(articleId, ids[index]);
        const auto oneByOne = [&] {
            for (const auto &[articleId, keywordId] : pairs) {
                try {
                    LinkArticleKeyword(query, articleId, keywordId);
                } catch (const EAbort &) {
                    throw;
                } catch (...) {
                }
            }
        };
        if (query->transaction()->inTransaction()) {
            oneByOne();
            return;
        }
        bool stored = false;
        {
            TSession *s = AcquireSession(query);
            SessionGuard sg{[&] { ReleaseSession(s); }};
            try {
                std::lock_guard<std::recursive_mutex> guard(Lock);
                s->writeTr->start();
                TQueryWrapper *ins = s->Stmt(true, kPairOnceSql);
                for (const auto &[articleId, keywordId] : pairs) {
                    ins->setParamInt(0, articleId);
                    ins->setParamInt(1, keywordId);
                    ins->execute();
                }
                s->writeTr->commit();
                stored = true;
            } catch (...) {
                RollbackQuietly(s->writeTr.get());
            }
        }
        if (!stored)
            oneByOne();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// A new article's keywords, written with its row

namespace {
const char *const kKeywordTextSql = "select value_ from keywords where id=?";
constexpr size_t kMaxNewArticleLinks = 32;
constexpr size_t kMaxKeywordsLookedUp = 8;

// Keywords with their stored texts, by the number of values looked up at once.
const std::array<std::string, kMaxKeywordsLookedUp + 1> &KeywordLookUpSql() {
    static const std::array<std::string, kMaxKeywordsLookedUp + 1> texts = [] {
        std::array<std::string, kMaxKeywordsLookedUp + 1> t;
        for (size_t n = 1; n <= kMaxKeywordsLookedUp; ++n)
            t[n] = "select id, value_ from keywords where value_ in (" + ParamMarks(n) + ")";
        return t;
    }();
    return texts;
}

// The id drawn and the links inserted in one statement, by the number of links.
const std::array<std::string, kMaxNewArticleLinks + 1> &NewArticleLinkSql() {
    static const std::array<std::string, kMaxNewArticleLinks + 1> texts = [] {
        std::array<std::string, kMaxNewArticleLinks + 1> t;
        for (size_t n = 0; n <= kMaxNewArticleLinks; ++n) {
            std::string head = "execute block ", body;
            for (size_t i = 0; i < n; ++i) {
                const std::string k = "k" + std::to_string(i);
                head += (i ? ", " : "(") + k + " integer = ?";
                body += "  insert into Article_KeyWords(article_id,keyword_id) values(:id,:" + k + ");\n";
            }
            if (n)
                head += ") ";
            t[n] = head + "returns (id integer) as begin\n  id = gen_id(Articles_id_gen, 1);\n" + body +
                   "  suspend;\nend";
        }
        return t;
    }();
    return texts;
}
} // namespace

bool TkelpoDbHelper::IsCategoryTag(const std::string &name) {
    return AsciiLower(name) == kCategoryTag;
}

std::vector<std::pair<int32_t, std::string>>
TkelpoDbHelper::ArticleKeywords(TQueryWrapper *query, const std::vector<std::string> &texts,
                                const std::string &separators, TKeywordMemo &memo) {
    CheckAborted();
    CheckQuery(query);
    std::vector<std::string> values, missing;
    for (const std::string &text : texts)
        for (const std::string &kw : SplitCategory(separators, text)) {
            std::string value = DictValue(dkKeyword, kw);
            if (!memo.count(value) && std::find(missing.begin(), missing.end(), value) == missing.end())
                missing.push_back(value);
            values.push_back(std::move(value));
        }
    if (!missing.empty()) {
        // The cache takes the text as the keyword row holds it, as the trigger reads it: the
        // look-up's equality ignores blanks at the end, so a row found may hold more than the value.
        TSession *s = AcquireSession(query);
        SessionGuard sg{[&] { ReleaseSession(s); }};
        const auto padless = [](std::string_view v) {
            while (!v.empty() && v.back() == ' ')
                v.remove_suffix(1);
            return std::string(v);
        };
        try {
            for (size_t from = 0; from < missing.size(); from += kMaxKeywordsLookedUp) {
                const size_t n = std::min(kMaxKeywordsLookedUp, missing.size() - from);
                s->BeginRead();
                TQueryWrapper *q = s->Stmt(false, KeywordLookUpSql()[n].c_str());
                for (size_t i = 0; i < n; ++i)
                    q->setParamString(static_cast<int>(i), missing[from + i]);
                q->execute();
                std::unordered_map<std::string, std::pair<int32_t, std::string>> found;
                while (!q->eof()) {
                    std::string stored = q->fieldIsNull(1) ? std::string() : q->fieldAsString(1);
                    found.emplace(padless(stored), std::make_pair(q->fieldAsInt(0), stored));
                    q->next();
                }
                q->close();
                s->EndRead();
                for (size_t i = 0; i < n; ++i)
                    if (auto it = found.find(padless(missing[from + i])); it != found.end())
                        memo[missing[from + i]] = it->second;
            }
        } catch (...) {
            RollbackQuietly(s->readTr.get());
            throw;
        }
        std::erase_if(missing, [&](const std::string &v) { return memo.count(v) > 0; });
    }
    if (!missing.empty()) {
        const std::vector<int32_t> ids = FindOrInsertMany(query, dkKeyword, missing, 0, false, -1);
        // A keyword whose tries all failed is kept as failed for the document, as the document's
        // categories were tried once.
        TSession *s = AcquireSession(query);
        SessionGuard sg{[&] { ReleaseSession(s); }};
        try {
            for (size_t i = 0; i < missing.size(); ++i) {
                std::string stored;
                if (ids[i] >= 1) {
                    s->BeginRead();
                    TQueryWrapper *q = s->Stmt(false, kKeywordTextSql);
                    q->setParamInt(0, ids[i]);
                    q->execute();
                    if (!q->eof() && !q->fieldIsNull(0))
                        stored = q->fieldAsString(0);
                    q->close();
                    s->EndRead();
                }
                memo[missing[i]] = {ids[i], std::move(stored)};
            }
        } catch (...) {
            RollbackQuietly(s->readTr.get());
            throw;
        }
    }
    std::vector<std::pair<int32_t, std::string>> keywords;
    for (const std::string &value : values) {
        const std::pair<int32_t, std::string> &found = memo.at(value);
        const int32_t id = found.first;
        if (id < 1)
            continue;
        // A keyword named twice is linked once, where it first came.
        if (std::none_of(keywords.begin(), keywords.end(), [id](const auto &k) { return k.first == id; }))
            keywords.emplace_back(id, found.second);
    }
    return keywords;
}

std::string TkelpoDbHelper::KeywordCacheOf(const std::vector<std::string> &keywords) {
    // Each link appends "(cache != '' ? cache || ', ' : '') || keyword", cut to the column; in SQL
    // a cache of blanks only equals ''.
    std::string cache;
    for (const std::string &keyword : keywords) {
        const bool empty = cache.find_first_not_of(' ') == std::string::npos;
        cache = ColumnText(empty ? keyword : cache + ", " + keyword, ColumnSize::KeywordCache);
    }
    return cache;
}

int32_t TkelpoDbHelper::LinkNewArticle(TQueryWrapper *query, const std::vector<int32_t> &keywordIds) {
    CheckAborted();
    CheckQuery(query);
    if (keywordIds.size() > kMaxNewArticleLinks)
        return 0;
    const std::string &sql = NewArticleLinkSql()[keywordIds.size()];
    return RunOnQuery(
        query, sql.c_str(),
        [&](TQueryWrapper &q) {
            for (size_t i = 0; i < keywordIds.size(); ++i)
                q.setParamInt(static_cast<int>(i), keywordIds[i]);
        },
        true);
}

// ---------------------------------------------------------------------------------------------
// Custom tags

void TkelpoDbHelper::StoreFeedCustomTags(TQueryWrapper *query, int32_t feedId, TNewCustomTagsClass *nodes,
                                         bool skip) {
    if (skip)
        return;
    CheckAborted();
    if (!nodes)
        return;
    for (int i = 0; i < nodes->Count(); ++i) {
        CheckAborted();
        TNewCustomTagBaseProperty *node = nodes->GetItem(i);
        // An error of the definition's look-up itself is not retried: it leaves the operation.
        std::string def = DictValue(dkDefinition, node->Name);
        int32_t defId = LookUp(query, dkDefinition, def);
        if (defId < 1)
            defId = FindOrInsert(query, dkDefinition, def, 0, false, 0);
        if (defId < 1)
            continue;
        int32_t valueId = InsertFeedCustomField(query, feedId, defId, node->Value);
        if (valueId < 1 || !node->Attributes)
            continue;
        for (int a = 0; a < node->Attributes->Count(); ++a) {
            CheckAborted();
            TNewCustomTagBaseProperty *attr = node->Attributes->GetItem(a);
            int32_t attrId =
                FindOrInsert(query, dkAttribute, DictValue(dkAttribute, attr->Name), 0, false, 0);
            if (attrId >= 1)
                InsertAttributeValue(query, true, valueId, attrId, attr->Value);
        }
    }
}

void TkelpoDbHelper::StoreArticleCustomTags(TQueryWrapper *query,
                                            const std::vector<TNewCustomTagsClass *> &collections,
                                            const std::string &separators) {
    CheckAborted();
    // Categories are gathered and stored together after the other nodes.
    std::vector<std::pair<int32_t, std::string>> categories;
    for (TNewCustomTagsClass *nodes : collections) {
        CheckAborted();
        if (!nodes)
            continue;
        for (int i = 0; i < nodes->Count(); ++i) {
            TNewCustomTagBaseProperty *node = nodes->GetItem(i);
            if (!node || !node->Store)
                continue;
            try {
                if (Aborted.load())
                    return;
                if (AsciiLower(node->Name) == kCategoryTag) {
                    categories.emplace_back(node->OwnerId, node->Value);
                    continue;
                }
                int32_t defId =
                    FindOrInsert(query, dkDefinition, DictValue(dkDefinition, node->Name), 0, false, 0);
                if (defId < 1)
                    continue;
                int32_t valueId = InsertArticleCustomField(query, node->OwnerId, defId, node->Value);
                if (valueId < 1 || !node->Attributes)
                    continue;
                for (int a = 0; a < node->Attributes->Count(); ++a) {
                    TNewCustomTagBaseProperty *attr = node->Attributes->GetItem(a);
                    int32_t attrId =
                        FindOrInsert(query, dkAttribute, DictValue(dkAttribute, attr->Name), 0, false, 0);
                    if (attrId < 1)
                        continue;
                    try {
                        InsertAttributeValue(query, false, valueId, attrId, attr->Value);
                    } catch (const EAbort &) {
                        throw;
                    } catch (...) {
                    }
                }
            } catch (const EAbort &) {
                return;
            } catch (...) {
            }
        }
    }
    StoreCategoryKeywordsOf(query, categories, separators);
}

// ---------------------------------------------------------------------------------------------
// The single instance

namespace {
std::mutex &GlobalLock() {
    static std::mutex m;
    return m;
}
} // namespace

void CreateGlobalDbHelper() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    if (GlobalDbHelper)
        throw Exception("DB helper class already exists !");
    GlobalDbHelper = new TkelpoDbHelper();
}

void FreeGlobalDbHelper() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    try {
        delete GlobalDbHelper;
    } catch (...) {
    }
    GlobalDbHelper = nullptr;
}

} // namespace kelpo
