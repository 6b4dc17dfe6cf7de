/*
 * Creates the engine's Firebird tables with their generators, triggers and indexes, and brings an
 * older database up to the current layout. The text builders at the top supply the SQL, and
 * TkelpoGenerateTables asks the system tables what is lacking before it runs them. One transaction
 * and one query serve the whole class, so helpers work inside whatever transaction their caller
 * has started. The constructor lists the existing tables, CreateMissingTables adds the absent ones
 * and then calls UpgradeSchema. That runs the steps the stored version calls for, stamps the
 * version when no step failed, and ends with added indexes and index statistics.
 */
#include "kelpo_tables.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>

namespace kelpo {

// Stored in Variables.type_, which is VARCHAR(10), so a type tag put here must not exceed 10
// characters.
const char *const cDbVersionType = "dbVerChk";
const char *const cDbVersionName = "dbtableVer";
// A suffix on the table name in the index lists, not part of any real name. IndexStatements cuts
// it off and makes the index descending.
const char *const cDescIndexMarker = "#DINDX";
// The SQL texts spell this trigger in mixed case without quotes. Firebird folds such names to
// upper case, so both spellings mean the same trigger.
const char *const cKeywordCacheTrigger = "ARTICLE_KEYWORDCACHE";
const char *const cKeywordCacheDeleteTrigger = "ARTICLE_KEYWORDS_DEL";
// This Variables row keeps the article generator's value at the last full statistics refresh.
// RefreshIndexStatistics compares the present value with it.
const char *const cStatsVariableType = "dbStats";
const char *const cStatsVariableName = "articlesGenId";

namespace {

struct TTableDef {
    const char *name;
    const char *idColumn; // "" when no generated id
    // The text between the parentheses of CREATE TABLE. It has to describe the newest layout,
    // because a database created from it skips the upgrade steps.
    const char *columns;
};

// Column definitions in stored order; UTF8 columns name their character set, the others take
// the database's default (UTF8 as well).
const TTableDef kTables[cSchemaTableCount] = {
    {"Folders", "id",
     "id INTEGER NOT NULL PRIMARY KEY, parentFolder INTEGER DEFAULT 0 NOT NULL, "
     "folderName VARCHAR(512) CHARACTER SET UTF8 NOT NULL, weight SMALLINT DEFAULT 0 NOT NULL, "
     "subscribed SMALLINT DEFAULT 0 NOT NULL, userid INTEGER DEFAULT 0 NOT NULL"},
    {"SQLFilters", "id",
     "id INTEGER NOT NULL PRIMARY KEY, folderId INTEGER DEFAULT 0 NOT NULL, weight SMALLINT DEFAULT 0 NOT "
     "NULL, "
     "parent_node INTEGER, field VARCHAR(512) CHARACTER SET UTF8 NOT NULL, operType INTEGER DEFAULT 0 NOT "
     "NULL, "
     "datatype SMALLINT DEFAULT 0 NOT NULL, subscribed SMALLINT DEFAULT 0 NOT NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
    {"SQLFilterValues", "",
     "node_id INTEGER NOT NULL, value_ VARCHAR(512) CHARACTER SET UTF8 NOT NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
    {"Webpages", "id",
     "id INTEGER NOT NULL PRIMARY KEY, article_id INTEGER NOT NULL, link_id INTEGER NOT NULL, "
     "content BLOB NOT NULL, last_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
    {"Articles", "id",
     "id INTEGER NOT NULL PRIMARY KEY, guid VARCHAR(255) CHARACTER SET UTF8 DEFAULT '' NOT NULL, "
     "feed_id INTEGER DEFAULT 0 NOT NULL, articles_parent INTEGER DEFAULT 0 NOT NULL, "
     "created TIMESTAMP DEFAULT CURRENT_TIMESTAMP, createdTZ VARCHAR(20) DEFAULT '' NOT NULL, "
     "modified TIMESTAMP DEFAULT CURRENT_TIMESTAMP, modifiedTZ VARCHAR(20) DEFAULT '' NOT NULL, "
     "title VARCHAR(512) CHARACTER SET UTF8 DEFAULT '' NOT NULL, summary VARCHAR(1000) DEFAULT '' NOT NULL, "
     "creator VARCHAR(128) CHARACTER SET UTF8 DEFAULT '' NOT NULL, "
     "body BLOB SUB_TYPE TEXT CHARACTER SET UTF8 DEFAULT '' NOT NULL, link VARCHAR(1000) DEFAULT '' NOT "
     "NULL, "
     "readstatus SMALLINT DEFAULT 0 NOT NULL, flag SMALLINT DEFAULT 0 NOT NULL, "
     "rating SMALLINT DEFAULT 0 NOT NULL, articleMD5 VARCHAR(200) DEFAULT '' NOT NULL, "
     "lastTimeUpdated TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
     "keywordCache VARCHAR(3000) CHARACTER SET UTF8 DEFAULT '' NOT NULL, deleted SMALLINT DEFAULT 0 NOT "
     "NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL, syncmodified TIMESTAMP"},
    {"Keywords", "id",
     "id INTEGER NOT NULL PRIMARY KEY, parentKeyword_id INTEGER DEFAULT 0 NOT NULL, "
     "value_ VARCHAR(512) CHARACTER SET UTF8 DEFAULT '' NOT NULL, isuserdefined SMALLINT DEFAULT 1 NOT NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
    {"Article_KeyWords", "",
     "article_id INTEGER NOT NULL, keyword_id INTEGER NOT NULL, dummy SMALLINT DEFAULT 0 NOT NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
    {"Articles_customfields", "id",
     "id INTEGER NOT NULL PRIMARY KEY, article_id INTEGER DEFAULT 0 NOT NULL, "
     "customfield_id INTEGER DEFAULT 0 NOT NULL, value_ VARCHAR(1000) CHARACTER SET UTF8 DEFAULT '' NOT "
     "NULL, "
     "valid SMALLINT DEFAULT 1 NOT NULL, userid INTEGER DEFAULT 0 NOT NULL"},
    {"Articles_customfields_attr", "",
     "articles_customfield_id INTEGER DEFAULT 0 NOT NULL, attrb_id INTEGER DEFAULT 0 NOT NULL, "
     "attr_value VARCHAR(1000) CHARACTER SET UTF8 DEFAULT '' NOT NULL, userid INTEGER DEFAULT 0 NOT NULL"},
    {"Articles_links", "",
     "article_id INTEGER DEFAULT 0 NOT NULL, link_id INTEGER DEFAULT 0 NOT NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
    {"Customfield_definitions", "customfield_id",
     "customfield_id INTEGER NOT NULL PRIMARY KEY, "
     "customfield_tag VARCHAR(200) CHARACTER SET UTF8 DEFAULT '' NOT NULL, valid SMALLINT DEFAULT 1 NOT "
     "NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
    {"Customfield_Attributes", "id",
     "id INTEGER NOT NULL PRIMARY KEY, attr_name VARCHAR(255) DEFAULT '' NOT NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
    {"Enclosures", "enclosure_id",
     "enclosure_id INTEGER NOT NULL PRIMARY KEY, article_id INTEGER DEFAULT 0 NOT NULL, "
     "url_ VARCHAR(512) DEFAULT '' NOT NULL, size_ INTEGER DEFAULT 0 NOT NULL, type_ VARCHAR(85) DEFAULT '' "
     "NOT NULL, "
     "download_status SMALLINT DEFAULT 0 NOT NULL, filelocation VARCHAR(512) DEFAULT '' NOT NULL, "
     "downloadStart TIMESTAMP DEFAULT CURRENT_TIMESTAMP, downloadEnd TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
     "valid SMALLINT DEFAULT 1 NOT NULL, userid INTEGER DEFAULT 0 NOT NULL, "
     "encLongDescr VARCHAR(1000) CHARACTER SET UTF8 DEFAULT '' NOT NULL, lastHTTPCode INTEGER DEFAULT 0 NOT "
     "NULL"},
    {"Feeds", "feed_id",
     "feed_id INTEGER NOT NULL PRIMARY KEY, title VARCHAR(512) CHARACTER SET UTF8 DEFAULT '' NOT NULL, "
     "link VARCHAR(1000) DEFAULT '' NOT NULL, linkType VARCHAR(35) DEFAULT '' NOT NULL, "
     "description VARCHAR(1000) CHARACTER SET UTF8 DEFAULT '' NOT NULL, type_ VARCHAR(10) DEFAULT '' NOT "
     "NULL, "
     "archivesize INTEGER DEFAULT 0 NOT NULL, homepage VARCHAR(512) DEFAULT '' NOT NULL, "
     "favicon VARCHAR(255), image VARCHAR(255), language_ VARCHAR(5) DEFAULT '' NOT NULL, "
     "feedmodified TIMESTAMP, feedmodifiedTZ VARCHAR(20) DEFAULT '' NOT NULL, "
     "last_feedupdate TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, "
     "next_feedupdate TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, "
     "feedCreated TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, feedCreatedTZ VARCHAR(20) DEFAULT '' NOT "
     "NULL, "
     "etag VARCHAR(80) DEFAULT '' NOT NULL, page_lastmodified TIMESTAMP, "
     "page_lastmodifiedTZ VARCHAR(10) DEFAULT '' NOT NULL, username_ VARCHAR(50) DEFAULT '' NOT NULL, "
     "password_ VARCHAR(255) DEFAULT '' NOT NULL, feedMD5 VARCHAR(200) DEFAULT '' NOT NULL, "
     "httpGetTime INTEGER DEFAULT 0 NOT NULL, update_interval SMALLINT DEFAULT 0 NOT NULL, "
     "keywordSeparator VARCHAR(5) DEFAULT '' NOT NULL, skipFeed SMALLINT DEFAULT 0 NOT NULL, "
     "lastFeedProcessingError VARCHAR(200) DEFAULT '' NOT NULL, lastHTTPCode INTEGER DEFAULT 0 NOT NULL, "
     "feedRating SMALLINT DEFAULT 0 NOT NULL, parentFeed INTEGER DEFAULT 0 NOT NULL, "
     "rtlEnabled SMALLINT DEFAULT 0 NOT NULL, userid INTEGER DEFAULT 0 NOT NULL"},
    {"Feed_NameSpaces", "",
     "feed_id INTEGER DEFAULT 0 NOT NULL, nameSpaceIdf VARCHAR(85) DEFAULT '' NOT NULL, "
     "nameSpaceVal VARCHAR(255) DEFAULT '' NOT NULL, userid INTEGER DEFAULT 0 NOT NULL"},
    {"Feeds_customfields", "id",
     "id INTEGER NOT NULL PRIMARY KEY, feed_id INTEGER DEFAULT 0 NOT NULL, "
     "customfield_id INTEGER DEFAULT 0 NOT NULL, value_ VARCHAR(1000) CHARACTER SET UTF8 DEFAULT '' NOT "
     "NULL, "
     "valid SMALLINT DEFAULT 1 NOT NULL, userid INTEGER DEFAULT 0 NOT NULL"},
    {"Feeds_customfields_attr", "",
     "feed_customfield_id INTEGER DEFAULT 0 NOT NULL, attrb_id INTEGER DEFAULT 0 NOT NULL, "
     "attr_value VARCHAR(1000) CHARACTER SET UTF8 DEFAULT '' NOT NULL, userid INTEGER DEFAULT 0 NOT NULL"},
    {"Links", "link_id",
     "link_id INTEGER NOT NULL PRIMARY KEY, link VARCHAR(1000) DEFAULT '' NOT NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
    {"Variables", "id",
     "id INTEGER NOT NULL PRIMARY KEY, itemId INTEGER DEFAULT 0 NOT NULL, type_ VARCHAR(10) DEFAULT '' NOT "
     "NULL, "
     "variableName_ VARCHAR(50) CHARACTER SET UTF8 DEFAULT '' NOT NULL, "
     "value_ VARCHAR(1000) CHARACTER SET UTF8 DEFAULT '' NOT NULL, userid INTEGER DEFAULT 0 NOT NULL"},
    {"Buffer", "",
     "itemId_ INTEGER DEFAULT 0 NOT NULL, type_ SMALLINT DEFAULT 0 NOT NULL, uniqId_ INTEGER DEFAULT 0 NOT "
     "NULL, "
     "misc_ INTEGER DEFAULT 0 NOT NULL, timestamp_ TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, "
     "userid INTEGER DEFAULT 0 NOT NULL"},
};

// Position in kTables, counted from 0. Articles (4) and Keywords (5) stand before it, so both
// exist when the keyword triggers that use them are created. Inserting a table further up means
// changing this number.
constexpr int kTableArticleKeyWords = 6;
// Also a position in kTables. The blob functions belong to no table; creating them along with
// Feeds is how a new database gets them, since it returns from UpgradeSchema before the function
// step.
constexpr int kTableFeeds = 13;

// Works byte by byte, which suits the ASCII names used here. The cast to unsigned char is needed
// because toupper is undefined for negative values.
std::string Upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Strips blanks, tabs and line ends from both ends; a text of nothing else gives an empty string.
// Names from the system tables can arrive padded with blanks and would not compare equal without
// this.
std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Puts a line feed between lines and none at the end. TriggerIsCurrent relies on this when it
// looks for "AS" standing on a line of its own.
std::string JoinLines(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &line : lines) {
        if (!out.empty())
            out += '\n';
        out += line;
    }
    return out;
}

// Body of both keyword-cache trigger forms after the first line. The keyword comes by its primary
// key, so the look-up has no DISTINCT: that would sort once per link stored.
const std::vector<std::string> &KeywordCacheBody() {
    // Each inserted or updated link appends its keyword: a cache of 'news' and the keyword 'linux'
    // give 'news, linux', cut at the column's 3000 characters. The "when any do exit" swallows an
    // error in the cache update, so storing the link itself still succeeds.
    static const std::vector<std::string> lines{
        "ACTIVE AFTER INSERT OR UPDATE POSITION 0",
        "AS",
        "BEGIN",
        " if (INSERTING or UPDATING) then",
        "  begin",
        "    update articles",
        "    set keywordCache=substring(",
        "    (coalesce(case",
        "              when articles.keywordCache!='' then",
        "                 (articles.keywordCache||', ') collate utf8",
        "              else",
        "              ''  ",
        "    end,'') collate utf8 || ",
        "    coalesce((select first (1) coalesce(keywords.value_,'') collate utf8",
        "              from  keywords",
        "              where keywords.id=new.keyword_id),'') collate utf8)",
        "     from 1 for 3000)",
        "     where  articles.id=new.article_id;",
        "     when any do",
        "          exit;",
        "  end",
        "END",
    };
    return lines;
}

// A keyword can't be cut out of the joined text reliably, so the cache is emptied and rebuilt.
// Adding 1 to dummy changes nothing of meaning, but it updates the article's remaining links and
// so fires the insert-or-update trigger, which appends their keywords again. An article linked to
// a, b and c that loses b ends up with a and c.
const std::vector<std::string> &KeywordCacheDeleteBody() {
    static const std::vector<std::string> lines{
        "ACTIVE AFTER DELETE POSITION 1",
        "AS",
        "BEGIN",
        " update articles",
        " set    articles.keywordcache=''",
        " where  articles.id=old.article_id",
        "    and articles.deleted=0;",
        "  update article_keywords",
        "  set dummy=dummy+1",
        "  where article_keywords.article_id=old.article_id;",
        "END",
    };
    return lines;
}

// Search is case-insensitive on the Unicode upper case of both texts, as CONTAINING is for the
// text columns. A blob that is not valid UTF-8 (a web page in another encoding) is searched byte
// by byte as it is, instead of failing the whole filter query.
std::string SearchFunctionSql(const std::string &name) {
    // The result is the position of the match counted from 1, or 0 for no match or a null
    // argument. The inner block's empty WHEN ANY handler drops a conversion error and lets control
    // reach the byte search below it.
    return JoinLines({
        "CREATE OR ALTER FUNCTION " + name + " (SEARCHTEXT VARCHAR(1024), BLOBTEXT BLOB)",
        "RETURNS INTEGER",
        "AS",
        "BEGIN",
        "  IF (SEARCHTEXT IS NULL OR BLOBTEXT IS NULL) THEN",
        "    RETURN 0;",
        "  BEGIN",
        "    RETURN POSITION(UPPER(SEARCHTEXT), UPPER(CAST(BLOBTEXT AS BLOB SUB_TYPE TEXT CHARACTER SET "
        "UTF8)));",
        "    WHEN ANY DO",
        "    BEGIN",
        "    END",
        "  END",
        "  RETURN POSITION(SEARCHTEXT, BLOBTEXT);",
        "END",
    });
}

// Returns 1 or 0. The search starts at the one place where a match would end with the text: for
// "Hello" and "lo" that is 5 - 2 + 1 = 4, and a hit at 4 means yes. Starting there also keeps an
// earlier occurrence from hiding the last one. If the text can't be converted to UTF8, the same
// sum is done in bytes, without folding case.
std::string EndsWithFunctionSql(const std::string &name) {
    return JoinLines({
        "CREATE OR ALTER FUNCTION " + name + " (SEARCHTEXT VARCHAR(1024), BLOBTEXT BLOB)",
        "RETURNS INTEGER",
        "AS",
        "DECLARE TEXTUPPER BLOB SUB_TYPE TEXT CHARACTER SET UTF8;",
        "DECLARE SEARCHUPPER VARCHAR(1024) CHARACTER SET UTF8;",
        "DECLARE STARTAT BIGINT;",
        "BEGIN",
        "  IF (SEARCHTEXT IS NULL OR BLOBTEXT IS NULL) THEN",
        "    RETURN 0;",
        "  IF (SEARCHTEXT = '') THEN",
        "    RETURN 1;",
        "  BEGIN",
        "    TEXTUPPER = UPPER(CAST(BLOBTEXT AS BLOB SUB_TYPE TEXT CHARACTER SET UTF8));",
        "    SEARCHUPPER = UPPER(SEARCHTEXT);",
        "    STARTAT = CHAR_LENGTH(TEXTUPPER) - CHAR_LENGTH(SEARCHUPPER) + 1;",
        "    IF (STARTAT < 1) THEN",
        "      RETURN 0;",
        "    IF (POSITION(SEARCHUPPER, TEXTUPPER, STARTAT) = STARTAT) THEN",
        "      RETURN 1;",
        "    RETURN 0;",
        "    WHEN ANY DO",
        "    BEGIN",
        "    END",
        "  END",
        "  STARTAT = OCTET_LENGTH(BLOBTEXT) - OCTET_LENGTH(SEARCHTEXT) + 1;",
        "  IF (STARTAT < 1) THEN",
        "    RETURN 0;",
        "  IF (POSITION(SEARCHTEXT, BLOBTEXT, STARTAT) = STARTAT) THEN",
        "    RETURN 1;",
        "  RETURN 0;",
        "END",
    });
}

// Shared by the query that reads the version row and the update that stamps it, so both address
// the same row. The values are constants of this code and need no escaping.
std::string VersionWhere() {
    return std::string("type_='") + cDbVersionType + "' and variableName_='" + cDbVersionName + "'";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Schema texts

const std::vector<std::string> &SchemaTableNames() {
    // Built once, in kTables order, so an index into this list is also the table number the other
    // schema functions take.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const TTableDef &t : kTables)
            v.emplace_back(t.name);
        return v;
    }();
    return names;
}

const std::string &SchemaCreateTableSql(int tableNo) {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> v;
        for (const TTableDef &t : kTables)
            v.push_back(std::string("CREATE TABLE ") + t.name + " (" + t.columns + ")");
        return v;
    }();
    // Checked before the array access, because a number outside the table list would read past the
    // end of it.
    KELPO_ASSERT(tableNo >= 0 && tableNo < cSchemaTableCount, "table number out of range");
    return texts[static_cast<size_t>(tableNo)];
}

// An empty result tells CreateMissingTables that the table gets neither a generator nor an id
// trigger, as with the link table Article_KeyWords.
std::string SchemaIdColumn(int tableNo) {
    KELPO_ASSERT(tableNo >= 0 && tableNo < cSchemaTableCount, "table number out of range");
    return kTables[tableNo].idColumn;
}

// IdTriggerSql builds the same "_id_gen" name, and CreateMissingTables looks for it in the system
// tables. RefreshIndexStatistics also reads Articles_id_gen by name, so the pattern must change in
// all these places together.
std::string GeneratorSql(const std::string &table) {
    return "CREATE GENERATOR " + table + "_id_gen";
}

// An id is drawn only when the insert leaves the column null. A row that brings its own id keeps
// it and does not move the generator.
std::string IdTriggerSql(const std::string &table, const std::string &idColumn) {
    return JoinLines({
        "CREATE TRIGGER " + table + "_id_trig FOR " + table,
        "ACTIVE BEFORE INSERT POSITION 0",
        "AS",
        "BEGIN",
        "IF (NEW." + idColumn + " IS NULL) THEN",
        "    NEW." + idColumn + " = GEN_ID(" + table + "_id_gen,1);",
        "END",
    });
}

// The fields are table, name suffix, columns and unique. Table and suffix form the index name, so
// two entries of one table need different suffixes; with the same one, CreateIndex would drop the
// first index to make the second.
const std::vector<TSchemaIndex> &SchemaIndexes() {
    static const std::vector<TSchemaIndex> indexes{
        {"SQLFilters", "", "parent_node", false},
        {"Webpages", "", "article_id", false},
        {"Articles", "link", "link", false},
        {"Articles", "feed_id", "feed_id", false},
        {std::string("Articles") + cDescIndexMarker, "created", "created", false},
        {"Articles", "title", "title", false},
        {"Articles", "modified", "modified", false},
        {"Articles", "readstatus", "readstatus", false},
        {"Articles", "flag", "flag", false},
        {"Keywords", "", "value_", true},
        {"Article_KeyWords", "", "article_id,keyword_id", true},
        {"Articles_customfields", "1", "article_id", false},
        {"Articles_customfields", "2", "value_", false},
        {"Articles_customfields_attr", "", "articles_customfield_id,attrb_id", true},
        {"Articles_links", "", "article_id,link_id", false},
        {"Customfield_definitions", "", "customfield_tag", true},
        {"Customfield_Attributes", "", "attr_name", true},
        {"Enclosures", "", "article_id", false},
        {"Feeds", "1", "link", false},
        {"Feeds", "2", "type_", false},
        {"Feeds", "3", "language_", false},
        {"Feeds_customfields", "1", "feed_id", false},
        {"Feeds_customfields", "2", "value_", false},
        {"Feeds_customfields_attr", "", "feed_customfield_id,attrb_id", true},
        {"Links", "", "link", true},
        {"Variables", "1", "itemId", false},
        {"Variables", "2", "type_", false},
        {"Variables", "3", "variableName_", false},
        {"Buffer", "", "itemId_,type_,uniqId_", false},
    };
    return indexes;
}

// Indexes that existing databases receive as well: CreateAddedIndexes looks for them at the end of
// UpgradeSchema, whatever the stored version. A newly created table gets them at once from
// CreateMissingTables.
const std::vector<TSchemaIndex> &AddedIndexes() {
    static const std::vector<TSchemaIndex> indexes{
        {"Article_KeyWords", "keyword", "keyword_id", false},
        {std::string("Articles") + cDescIndexMarker, "modified_desc", "modified", false},
        {std::string("Articles") + cDescIndexMarker, "feed_modified", "feed_id,modified", false},
        {"SQLFilterValues", "node_id", "node_id", false},
    };
    return indexes;
}

// Turns one list entry into its name and SQL. "Articles#DINDX" with suffix and column "created"
// gives the table Articles, the index IDX_Articles_created and "CREATE DESCENDING INDEX
// IDX_Articles_created ON Articles(created)". An empty suffix leaves a trailing underscore, as in
// IDX_Keywords_.
TIndexStatements IndexStatements(const std::string &tableArg, const std::string &suffix,
                                 const std::string &columns, bool unique) {
    TIndexStatements s;
    s.table = tableArg;
    const std::string marker = cDescIndexMarker;
    size_t at = s.table.find(marker);
    if (at != std::string::npos) {
        s.descending = true;
        s.table.erase(at, marker.size());
    }
    s.name = "IDX_" + s.table + "_" + suffix;
    // Descending takes precedence: a marked entry that also asks for unique becomes a plain
    // descending index.
    std::string kind = s.descending ? "DESCENDING " : (unique ? "UNIQUE " : "");
    s.dropSql = "DROP INDEX " + s.name;
    s.createSql = "CREATE " + kind + "INDEX " + s.name + " ON " + s.table + "(" + columns + ")";
    return s;
}

// Both forms share the body and differ in the first line, because ALTER TRIGGER takes no FOR
// clause. The CREATE form also serves TriggerIsCurrent as the reference text.
std::string KeywordCacheTriggerSql(bool alterForm) {
    std::vector<std::string> lines{alterForm ? "ALTER TRIGGER ARTICLE_KEYWORDCache"
                                             : "CREATE TRIGGER ARTICLE_KEYWORDCache FOR Article_KeyWords"};
    const auto &body = KeywordCacheBody();
    lines.insert(lines.end(), body.begin(), body.end());
    return JoinLines(lines);
}

std::string KeywordCacheDeleteTriggerSql(bool alterForm) {
    std::vector<std::string> lines{alterForm ? "ALTER TRIGGER ARTICLE_KEYWORDS_DEL"
                                             : "CREATE TRIGGER ARTICLE_KEYWORDS_DEL FOR ARTICLE_KEYWORDS"};
    const auto &body = KeywordCacheDeleteBody();
    lines.insert(lines.end(), body.begin(), body.end());
    return JoinLines(lines);
}

// Upper case, as the system tables store unquoted names. The list must name the same functions
// that BlobFunctionSql creates, or BlobFunctionsInPlace would report a wrong state.
const std::vector<std::string> &BlobFunctionNames() {
    static const std::vector<std::string> names{"F_UTF8BLOBSEARCH", "F_UTF8BLOBSEARCHEXT",
                                                "F_UTF8BLOBENDSWITH"};
    return names;
}

// The two search functions get the same body under different names. CREATE OR ALTER makes these
// texts usable whether or not the function exists.
const std::vector<std::string> &BlobFunctionSql() {
    static const std::vector<std::string> texts{
        SearchFunctionSql("F_UTF8BLOBSEARCH"),
        SearchFunctionSql("F_UTF8BlobSearchExt"),
        EndsWithFunctionSql("F_UTF8BlobEndsWith"),
    };
    return texts;
}

// Reads an optional sign and digits, nothing else: "1021" gives 1021, while an empty text, a lone
// sign, "10a" or " 1021" gives 0. UpgradeSchema takes 0 as an unknown version and runs all its
// numbered steps.
int ParseDbVersion(const std::string &text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size())
        return 0;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + (text[i] - '0');
        // Tested after each digit, so value never grows beyond roughly ten times INT_MAX and can't
        // overflow the long long, however long the text is.
        if (value > INT_MAX)
            return 0;
    }
    return static_cast<int>(negative ? -value : value);
}

// ---------------------------------------------------------------------------------------------
// TkelpoGenerateTables

TkelpoGenerateTables::TkelpoGenerateTables(TDbConnWrapper *connection) : FConnection(connection) {
    // The order matters: the transaction needs its database and the query its transaction before
    // ListTables runs the first statement.
    FTran = NewTransaction(true);
    FTran->setDatabase(FConnection);
    FQuery = NewQuery(true);
    FQuery->setTransaction(FTran);
    ListTables();
}

// Work that was not committed is rolled back. Errors are swallowed because an exception must not
// leave a destructor, and the query is released before the transaction it is attached to.
TkelpoGenerateTables::~TkelpoGenerateTables() {
    try {
        if (FTran && FTran->inTransaction())
            FTran->rollback();
    } catch (...) {
    }
    ReleaseQuery(FQuery);
    ReleaseTransaction(FTran);
}

// Fills FTables with the user's own tables: the system flag filters out Firebird's tables, and
// RDB$VIEW_BLR is set for views. It runs in a transaction of its own and lets no error out.
void TkelpoGenerateTables::ListTables() {
    FTables.clear();
    try {
        FTran->start();
        SafeClose(FQuery);
        FQuery->sql().clear();
        const std::string sql =
            "SELECT RDB$RELATION_NAME as tableName FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0 AND "
            "RDB$VIEW_BLR IS NULL";
        FQuery->sql().add(sql);
        FStatements.push_back(sql);
        FQuery->execute();
        while (!FQuery->eof()) {
            // Stored trimmed and in upper case, the form TableExists compares with.
            FTables.push_back(Upper(Trim(FQuery->fieldAsString(0))));
            FQuery->next();
        }
        SafeClose(FQuery);
        FTran->commit();
    } catch (...) {
        // The names read so far are kept.
        SafeClose(FQuery);
        Rollback();
    }
    FQuery->sql().clear();
}

// Answers from the list in memory, not from the database. CreateMissingTables therefore has to add
// each table it creates.
bool TkelpoGenerateTables::TableExists(const std::string &name) const {
    return std::find(FTables.begin(), FTables.end(), Upper(name)) != FTables.end();
}

// Runs one statement given as lines, in the transaction the caller has started; it neither starts
// nor commits one. After an exception the query keeps its text, which is why the methods here
// close and clear it before they use it.
void TkelpoGenerateTables::Exec(const std::vector<std::string> &lines) {
    SafeClose(FQuery);
    FQuery->sql().clear();
    for (const std::string &line : lines)
        FQuery->sql().add(line);
    // Recorded before it runs, so a statement that fails is in the list too.
    FStatements.push_back(FQuery->sql().text());
    ExecTimed(FQuery);
    SafeClose(FQuery);
    FQuery->sql().clear();
}

// Gives the first column of the first row, or 0 when there is no row. The existence tests build on
// that. Parameters are bound as strings in the order of the question marks.
int64_t TkelpoGenerateTables::ReadInt(const std::vector<std::string> &lines,
                                      const std::vector<std::string> &params) {
    SafeClose(FQuery);
    FQuery->sql().clear();
    for (const std::string &line : lines)
        FQuery->sql().add(line);
    FStatements.push_back(FQuery->sql().text());
    FQuery->prepare();
    for (size_t i = 0; i < params.size(); ++i)
        FQuery->setParamString(static_cast<int>(i), params[i]);
    FQuery->execute();
    int64_t value = FQuery->eof() ? 0 : FQuery->fieldAsInt64(0);
    SafeClose(FQuery);
    FQuery->sql().clear();
    return value;
}

// Both names are put in upper case, since that is how Firebird stores names created without
// quotes. A name created in quotes with small letters would not be found.
bool TkelpoGenerateTables::ColumnExists(const std::string &table, const std::string &column) {
    return ReadInt({"select count(*) from rdb$relation_fields",
                    "where rdb$relation_name = ? and rdb$field_name = ?"},
                   {Upper(table), Upper(column)}) > 0;
}

// Three kinds of answer: -1 for a missing column, 0 for a column that has no character length,
// otherwise the length in characters, not bytes.
int TkelpoGenerateTables::ColumnCharLength(const std::string &table, const std::string &column) {
    if (!ColumnExists(table, column))
        return -1;
    return static_cast<int>(ReadInt({"select coalesce(f.rdb$character_length, 0) from rdb$relation_fields rf",
                                     "join rdb$fields f on f.rdb$field_name = rf.rdb$field_source",
                                     "where rf.rdb$relation_name = ? and rf.rdb$field_name = ?"},
                                    {Upper(table), Upper(column)}));
}

bool TkelpoGenerateTables::IndexExists(const std::string &name) {
    return ReadInt({"select count(*) from rdb$indices where rdb$index_name = ?"}, {Upper(name)}) > 0;
}

// Index type 1 means descending; an ascending index has 0 or null. A missing index also gives
// false, so Step8 asks IndexExists first.
bool TkelpoGenerateTables::IndexDescending(const std::string &name) {
    return ReadInt({"select coalesce(rdb$index_type, 0) from rdb$indices where rdb$index_name = ?"},
                   {Upper(name)}) == 1;
}

bool TkelpoGenerateTables::TriggerExists(const std::string &name) {
    return ReadInt({"select count(*) from rdb$triggers where rdb$trigger_name = ?"}, {Upper(name)}) > 0;
}

// The trigger exists, is active and has the kind (RDB$TRIGGER_TYPE), position and body of its
// CREATE text.
bool TkelpoGenerateTables::TriggerIsCurrent(const std::string &name, int type, int position,
                                            const std::string &createSql) {
    // The stored source starts at "AS".
    size_t asAt = createSql.find("\nAS\n");
    // Without an "AS" line there is no source to compare with, and the trigger counts as outdated.
    if (asAt == std::string::npos)
        return false;
    SafeClose(FQuery);
    FQuery->sql().clear();
    FQuery->sql().add("select rdb$trigger_type, rdb$trigger_sequence, coalesce(rdb$trigger_inactive, 0),");
    FQuery->sql().add("rdb$trigger_source from rdb$triggers where rdb$trigger_name = ?");
    FStatements.push_back(FQuery->sql().text());
    FQuery->prepare();
    FQuery->setParamString(0, Upper(name));
    FQuery->execute();
    bool current = false;
    // A missing trigger leaves the result false. The source is compared exactly apart from blanks
    // at its ends, so a change of case or spacing in the body lines makes an existing trigger
    // count as outdated.
    if (!FQuery->eof())
        current = FQuery->fieldAsInt(0) == type && FQuery->fieldAsInt(1) == position &&
                  FQuery->fieldAsInt(2) == 0 &&
                  Trim(FQuery->fieldAsBlob(3)) == Trim(createSql.substr(asAt + 1));
    SafeClose(FQuery);
    FQuery->sql().clear();
    return current;
}

// Recognises a function declared from an external library, by the legacy flag or a module name.
// Functions inside packages are left out, as they may carry the same name.
bool TkelpoGenerateTables::FunctionIsExternal(const std::string &name) {
    return ReadInt({"select count(*) from rdb$functions",
                    "where rdb$function_name = ? and rdb$package_name is null",
                    "and (rdb$legacy_flag = 1 or rdb$module_name is not null)"},
                   {Upper(name)}) > 0;
}

// Not simply the opposite of FunctionIsExternal: for a function that does not exist both return
// false. It asks for compiled PSQL code and for no external module or engine.
bool TkelpoGenerateTables::FunctionIsPsql(const std::string &name) {
    return ReadInt({"select count(*) from rdb$functions",
                    "where rdb$function_name = ? and rdb$package_name is null",
                    "and coalesce(rdb$legacy_flag, 0) = 0 and rdb$module_name is null",
                    "and rdb$engine_name is null and rdb$function_blr is not null"},
                   {Upper(name)}) > 0;
}

// One function that is missing or still external is enough for false, and then the step makes all
// of them anew.
bool TkelpoGenerateTables::BlobFunctionsInPlace() {
    for (const std::string &name : BlobFunctionNames())
        if (!FunctionIsPsql(name))
            return false;
    return true;
}

// Replaces an index of the same name, whatever its definition. Index names are unique across the
// database, so an index of that name left on another table would otherwise make the CREATE fail.
// CreateAddedIndexes, in contrast, keeps what it finds.
void TkelpoGenerateTables::CreateIndex(const TSchemaIndex &index) {
    TIndexStatements s = IndexStatements(index.table, index.suffix, index.columns, index.unique);
    if (IndexExists(s.name))
        Exec(s.dropSql);
    Exec(s.createSql);
}

void TkelpoGenerateTables::CreateBlobFunctions() {
    // Old databases declare them as external functions of a UDF library that is never loaded here.
    const auto &names = BlobFunctionNames();
    // Old declarations go first, so their names are free for the PSQL versions. Functions that are
    // already PSQL are not dropped; CREATE OR ALTER simply defines them again.
    for (const std::string &name : names)
        if (FunctionIsExternal(name))
            Exec("DROP EXTERNAL FUNCTION " + name);
    for (const std::string &sql : BlobFunctionSql())
        Exec(sql);
}

// Closes the query before the transaction ends and does nothing if none is active. Errors pass to
// the caller, which matters because index builds can fail at this point.
void TkelpoGenerateTables::Commit() {
    SafeClose(FQuery);
    if (FTran->inTransaction())
        FTran->commit();
}

// Meant for catch blocks: it lets no error of its own out, so a following "throw;" passes on the
// error that led here.
void TkelpoGenerateTables::Rollback() {
    try {
        SafeClose(FQuery);
        if (FTran->inTransaction())
            FTran->rollback();
    } catch (...) {
    }
}

// Each table is created with everything that belongs to it in a transaction of its own. If
// something fails, that table disappears completely, the ones committed before it stay, and the
// exception reaches the caller before UpgradeSchema is called.
void TkelpoGenerateTables::CreateMissingTables() {
    const auto &names = SchemaTableNames();
    for (int no = 0; no < cSchemaTableCount; ++no) {
        const std::string &name = names[static_cast<size_t>(no)];
        if (TableExists(name))
            continue;
        try {
            FTran->start();
            Exec(SchemaCreateTableSql(no));
            std::string idColumn = SchemaIdColumn(no);
            // Dropping a table in Firebird removes its triggers but not its generator. That is why
            // the generator is looked up first and the trigger is created without a test.
            if (!idColumn.empty()) {
                // A generator left behind by a dropped table is reused.
                if (ReadInt({"select count(*) from rdb$generators where rdb$generator_name = ?"},
                            {Upper(name + "_id_gen")}) == 0)
                    Exec(GeneratorSql(name));
                Exec(IdTriggerSql(name, idColumn));
            }
            // Both lists are searched, so a new table leaves here with its later additions too,
            // and CreateAddedIndexes finds nothing to do for it.
            for (const auto *list : {&SchemaIndexes(), &AddedIndexes()})
                for (const TSchemaIndex &index : *list) {
                    TIndexStatements s =
                        IndexStatements(index.table, index.suffix, index.columns, index.unique);
                    // Compared after IndexStatements has removed the marker; the raw entry
                    // "Articles#DINDX" would not match "Articles".
                    if (Upper(s.table) == Upper(name))
                        CreateIndex(index);
                }
            if (no == kTableArticleKeyWords)
                CreateKeywordTriggers();
            if (no == kTableFeeds)
                CreateBlobFunctions();
            Commit();
        } catch (...) {
            Rollback();
            throw;
        }
        // Noted only after the commit, so a table that was rolled back appears in neither list.
        // UpgradeSchema compares the number of created tables with the full count to recognise a
        // new database.
        FTables.push_back(Upper(name));
        FTablesCreated.push_back(name);
    }
    UpgradeSchema();
}

// ---------------------------------------------------------------------------------------------
// Upgrade

void TkelpoGenerateTables::AddColumn(const std::string &table, const std::string &column,
                                     const std::string &alterSql) {
    // The test makes the call repeatable: a step that runs again, or on a table created in this
    // run, finds the column and changes nothing.
    if (!ColumnExists(table, column))
        Exec(alterSql);
}

// Only lengthens. With a wanted length of 512, a column of 255 is altered and one of 512 or 1000
// is left alone. A missing column has length -1, so the ALTER is tried, fails, and RunStep reports
// the step.
void TkelpoGenerateTables::WidenColumn(const std::string &table, const std::string &column, int length,
                                       const std::string &alterSql) {
    if (ColumnCharLength(table, column) < length)
        Exec(alterSql);
}

// Does not commit. A caller that goes on to change a column the triggers read must commit first.
void TkelpoGenerateTables::DropKeywordTriggers() {
    if (TriggerExists(cKeywordCacheTrigger))
        Exec("drop trigger ARTICLE_KEYWORDCache");
    if (TriggerExists(cKeywordCacheDeleteTrigger))
        Exec("drop trigger ARTICLE_KEYWORDS_DEL");
}

// Tests for existence only. A trigger with an old body passes here; replacing it is the work of
// Step16.
void TkelpoGenerateTables::CreateKeywordTriggers() {
    if (!TriggerExists(cKeywordCacheTrigger))
        Exec(KeywordCacheTriggerSql(false));
    if (!TriggerExists(cKeywordCacheDeleteTrigger))
        Exec(KeywordCacheDeleteTriggerSql(false));
}

// Applies a step in one transaction and checks it in a second, so the check sees what was really
// committed. With raiseErrors a failure leaves as an exception and ends the upgrade. Otherwise it
// goes into FFailedSteps, the next steps still run, and UpgradeSchema holds back the version
// stamp.
void TkelpoGenerateTables::RunStep(int step, void (TkelpoGenerateTables::*apply)(),
                                   bool (TkelpoGenerateTables::*done)(), bool raiseErrors) {
    // Listed before the attempt, so FStepsRun includes steps that failed.
    FStepsRun.push_back(step);
    try {
        FTran->start();
        (this->*apply)();
        // Deferred work (index builds, dependency checks) fails here, and takes only this step back.
        Commit();
    } catch (const std::exception &e) {
        Rollback();
        if (raiseErrors)
            throw;
        FFailedSteps.push_back({step, e.what()});
        return;
    }
    // Stays false if the check itself throws; message then holds that error instead of the general
    // text, and the failure is handled in the same way.
    bool ok = false;
    std::string message = "objects of the step are missing";
    try {
        FTran->start();
        ok = (this->*done)();
        Commit();
    } catch (const std::exception &e) {
        Rollback();
        message = e.what();
    }
    if (ok)
        return;
    if (raiseErrors)
        throw Exception(Format("Schema upgrade step %d failed: %s", step, message));
    FFailedSteps.push_back({step, message});
}

// Only needed when the stored version is missing or unreadable. Like Step2 it runs with
// raiseErrors set, so UpgradeSchema does not go on without it.
void TkelpoGenerateTables::Step1() {
    AddColumn("folders", "weight", "alter table folders add weight SMALLINT  DEFAULT 0 NOT NULL");
}
bool TkelpoGenerateTables::Step1Done() {
    return ColumnExists("folders", "weight");
}

// Goes through the whole table list, which is complete in the database because CreateMissingTables
// has run before. Tables made in this run already have the column. The default of 0 gives existing
// rows a value for the NOT NULL column.
void TkelpoGenerateTables::Step2() {
    for (const std::string &table : SchemaTableNames())
        AddColumn(table, "userid", "alter table " + table + " add userid INTEGER  DEFAULT 0 NOT NULL");
}
bool TkelpoGenerateTables::Step2Done() {
    for (const std::string &table : SchemaTableNames())
        if (!ColumnExists(table, "userid"))
            return false;
    return true;
}

void TkelpoGenerateTables::Step3() {
    WidenColumn("folders", "foldername", 512, "ALTER TABLE folders ALTER foldername  TYPE VARCHAR(512)");
}
bool TkelpoGenerateTables::Step3Done() {
    return ColumnCharLength("folders", "foldername") >= 512;
}

void TkelpoGenerateTables::Step4() {
    WidenColumn("feeds", "password_", 255, "ALTER TABLE feeds ALTER password_  TYPE VARCHAR(255)");
}
bool TkelpoGenerateTables::Step4Done() {
    return ColumnCharLength("feeds", "password_") >= 255;
}

// The keyword-cache triggers read the column, so they are dropped (and committed) before its type
// changes and made again afterwards.
void TkelpoGenerateTables::Step5() {
    // The drop is already committed when the type change runs, so a failure there does not bring
    // the triggers back. Step16 runs for every version that runs this step, and it creates a
    // trigger that is missing.
    if (ColumnCharLength("articles", "keywordcache") < 3000) {
        DropKeywordTriggers();
        Commit();
        FTran->start();
        Exec("ALTER TABLE articles ALTER keywordcache TYPE VARCHAR(3000)");
    }
    // Also reached when the column is wide enough, so a database that merely lost a trigger gets
    // it back.
    CreateKeywordTriggers();
}
bool TkelpoGenerateTables::Step5Done() {
    return ColumnCharLength("articles", "keywordcache") >= 3000 && TriggerExists(cKeywordCacheTrigger) &&
           TriggerExists(cKeywordCacheDeleteTrigger);
}

// The four columns are widened in one transaction, so an error in one of them takes back the
// others. The next attempt finds their old lengths and starts over.
void TkelpoGenerateTables::Step6() {
    WidenColumn("articles", "createdTZ", 20, "ALTER TABLE articles ALTER createdTZ TYPE VARCHAR(20)");
    WidenColumn("articles", "modifiedTZ", 20, "ALTER TABLE articles ALTER modifiedTZ TYPE VARCHAR(20)");
    WidenColumn("feeds", "feedCreatedTZ", 20, "ALTER TABLE feeds ALTER feedCreatedTZ TYPE VARCHAR(20)");
    WidenColumn("feeds", "feedmodifiedTZ", 20, "ALTER TABLE feeds ALTER feedmodifiedTZ TYPE VARCHAR(20)");
}
bool TkelpoGenerateTables::Step6Done() {
    return ColumnCharLength("articles", "createdTZ") >= 20 &&
           ColumnCharLength("articles", "modifiedTZ") >= 20 &&
           ColumnCharLength("feeds", "feedCreatedTZ") >= 20 &&
           ColumnCharLength("feeds", "feedmodifiedTZ") >= 20;
}

// The insert-or-update trigger reads keywords.value_, so this change needs the same sequence as
// Step5: drop, commit, alter, create again.
void TkelpoGenerateTables::Step7() {
    if (ColumnCharLength("keywords", "value_") < 512) {
        DropKeywordTriggers();
        Commit();
        FTran->start();
        Exec("ALTER TABLE keywords ALTER value_ TYPE VARCHAR(512)");
    }
    CreateKeywordTriggers();
}
bool TkelpoGenerateTables::Step7Done() {
    return ColumnCharLength("keywords", "value_") >= 512 && TriggerExists(cKeywordCacheTrigger) &&
           TriggerExists(cKeywordCacheDeleteTrigger);
}

// This is the index that SchemaIndexes lists for Articles with the suffix "created", here in its
// stored upper-case spelling. A descending one is kept; an ascending one is dropped and made
// again, because the direction of an index can't be altered.
void TkelpoGenerateTables::Step8() {
    if (IndexExists("IDX_ARTICLES_CREATED")) {
        if (IndexDescending("IDX_ARTICLES_CREATED"))
            return;
        Exec("DROP INDEX IDX_ARTICLES_CREATED");
    }
    // Two lines: the name and "ON" must stay apart.
    Exec(std::vector<std::string>{"CREATE DESCENDING INDEX IDX_ARTICLES_CREATED", "ON ARTICLES (CREATED)"});
}
bool TkelpoGenerateTables::Step8Done() {
    return IndexExists("IDX_ARTICLES_CREATED") && IndexDescending("IDX_ARTICLES_CREATED");
}

void TkelpoGenerateTables::Step9() {
    AddColumn("feeds", "rtlEnabled", "ALTER TABLE feeds ADD rtlEnabled SmallInt DEFAULT 0 NOT NULL");
}
bool TkelpoGenerateTables::Step9Done() {
    return ColumnExists("feeds", "rtlEnabled");
}

void TkelpoGenerateTables::Step10() {
    // Tested first because CREATE INDEX fails if the name is already taken.
    if (!IndexExists("delIndx"))
        Exec("CREATE INDEX delIndx ON articles(deleted)");
}
bool TkelpoGenerateTables::Step10Done() {
    return IndexExists("delIndx");
}

void TkelpoGenerateTables::Step11() {
    AddColumn("folders", "subscribed", "ALTER TABLE Folders    ADD subscribed SmallInt DEFAULT 0 NOT NULL");
    AddColumn("sqlfilters", "subscribed",
              "ALTER TABLE SQLFilters ADD subscribed SmallInt DEFAULT 0 NOT NULL");
}
bool TkelpoGenerateTables::Step11Done() {
    return ColumnExists("folders", "subscribed") && ColumnExists("sqlfilters", "subscribed");
}

void TkelpoGenerateTables::Step12() {
    WidenColumn("variables", "value_", 1000, "ALTER TABLE Variables ALTER Value_ TYPE VARCHAR(1000)");
}
bool TkelpoGenerateTables::Step12Done() {
    return ColumnCharLength("variables", "value_") >= 1000;
}

void TkelpoGenerateTables::Step13() {
    if (ColumnExists("feeds", "parentFeed"))
        return;
    // Renaming keeps the column's type and the values in it, whereas adding a column would start
    // every feed at 0.
    if (ColumnExists("feeds", "reserved"))
        Exec("ALTER TABLE Feeds ALTER Reserved TO parentFeed");
    else // neither column: a damaged schema still gets the column the engine reads
        Exec("ALTER TABLE Feeds ADD parentFeed INTEGER DEFAULT 0 NOT NULL");
}
bool TkelpoGenerateTables::Step13Done() {
    return ColumnExists("feeds", "parentFeed");
}

void TkelpoGenerateTables::Step14() {
    AddColumn(
        "enclosures", "encLongDescr",
        "ALTER TABLE Enclosures  ADD EncLongDescr varchar(1000)  character set UTF8  DEFAULT '' NOT NULL");
}
bool TkelpoGenerateTables::Step14Done() {
    return ColumnExists("enclosures", "encLongDescr");
}

void TkelpoGenerateTables::Step15() {
    AddColumn("enclosures", "lastHTTPCode",
              "ALTER TABLE Enclosures  ADD lastHTTPCode INTEGER  DEFAULT 0 NOT NULL");
}
bool TkelpoGenerateTables::Step15Done() {
    return ColumnExists("enclosures", "lastHTTPCode");
}

void TkelpoGenerateTables::Step16() {
    // An outdated trigger is altered in place and a missing one is created. The shared body begins
    // with ACTIVE, so altering also switches on a trigger that had been made inactive.
    if (!KeywordTriggersCurrent(true, false))
        Exec(KeywordCacheTriggerSql(TriggerExists(cKeywordCacheTrigger)));
    if (!KeywordTriggersCurrent(false, true))
        Exec(KeywordCacheDeleteTriggerSql(TriggerExists(cKeywordCacheDeleteTrigger)));
}
bool TkelpoGenerateTables::Step16Done() {
    return KeywordTriggersCurrent(true, true);
}

// The flags choose which triggers are examined, and one that is not asked for does not affect the
// result. Step16 can so repair each by itself and then check both together.
bool TkelpoGenerateTables::KeywordTriggersCurrent(bool cacheTrigger, bool deleteTrigger) {
    // After insert or update is type 18, after delete type 6.
    if (cacheTrigger && !TriggerIsCurrent(cKeywordCacheTrigger, 18, 0, KeywordCacheTriggerSql(false)))
        return false;
    if (deleteTrigger &&
        !TriggerIsCurrent(cKeywordCacheDeleteTrigger, 6, 1, KeywordCacheDeleteTriggerSql(false)))
        return false;
    return true;
}

// Each index is tested on its own, so a database that has some of them gets just the rest.
void TkelpoGenerateTables::Step17() {
    if (!IndexExists("feedsLink_"))
        Exec("CREATE INDEX feedsLink_ ON feeds(link)");
    if (!IndexExists("feedsType_"))
        Exec("CREATE INDEX feedsType_ ON feeds(type_)");
    if (!IndexExists("feedsLanguage_"))
        Exec("CREATE INDEX feedsLanguage_ ON feeds(language_)");
}
bool TkelpoGenerateTables::Step17Done() {
    return IndexExists("feedsLink_") && IndexExists("feedsType_") && IndexExists("feedsLanguage_");
}

// Without NOT NULL or a default, unlike the other added columns: articles already stored get null
// here.
void TkelpoGenerateTables::Step18() {
    AddColumn("articles", "syncmodified", " ALTER TABLE articles ADD syncmodified TIMESTAMP");
}
bool TkelpoGenerateTables::Step18Done() {
    return ColumnExists("articles", "syncmodified");
}

void TkelpoGenerateTables::StepBlobFunctions() {
    CreateBlobFunctions();
}
// Repeats the test with which UpgradeSchema decided to run the step, so passing it means the step
// is not chosen again at the next open.
bool TkelpoGenerateTables::StepBlobFunctionsDone() {
    return BlobFunctionsInPlace();
}

// One transaction per index, so an index that can't be built does not stop the others. The error
// is recorded under the index name. This runs after the version stamp and regardless of the
// version, so a failure does not hold back the stamp and is tried again next time.
void TkelpoGenerateTables::CreateAddedIndexes() {
    for (const TSchemaIndex &index : AddedIndexes()) {
        const TIndexStatements s = IndexStatements(index.table, index.suffix, index.columns, index.unique);
        try {
            FTran->start();
            const bool missing = !IndexExists(s.name);
            if (missing)
                Exec(s.createSql);
            // The index is built at commit.
            Commit();
            // Reported after the commit, since a build that fails there must not be listed as
            // added.
            if (missing)
                FIndexesAdded.push_back(s.name);
        } catch (const std::exception &e) {
            Rollback();
            FFailedSteps.push_back({cStepAddedIndexes, s.name + ": " + e.what()});
        }
    }
}

// First reads in one transaction which indexes need new statistics, then computes them in a
// second. It takes every active index once the article ids have at least doubled since the last
// full run, and otherwise the indexes without statistics whose table has rows. An error is
// recorded and the schema work stays valid.
void TkelpoGenerateTables::RefreshIndexStatistics() {
    FStatisticsRefreshed.clear();
    // Articles supplies the generator value and Variables the stored marker; without either there
    // is nothing to compare.
    if (!TableExists("Articles") || !TableExists("Variables"))
        return;
    try {
        FTran->start();
        // Active indexes of the user tables: name, table, whether statistics were never computed.
        std::vector<std::pair<std::string, std::string>> all, zero;
        SafeClose(FQuery);
        FQuery->sql().clear();
        FQuery->sql().add("select trim(i.rdb$index_name), trim(i.rdb$relation_name),");
        FQuery->sql().add("coalesce(i.rdb$statistics, 0)");
        FQuery->sql().add(
            "from rdb$indices i join rdb$relations r on r.rdb$relation_name = i.rdb$relation_name");
        FQuery->sql().add(
            "where coalesce(r.rdb$system_flag, 0) = 0 and coalesce(i.rdb$index_inactive, 0) = 0");
        // Sorted by table, then by name. The loop over the zero list counts on this order to ask
        // just once per table whether it has rows.
        FQuery->sql().add("order by 2, 1");
        FStatements.push_back(FQuery->sql().text());
        FQuery->execute();
        for (; !FQuery->eof(); FQuery->next()) {
            std::pair<std::string, std::string> row{FQuery->fieldAsString(0), FQuery->fieldAsString(1)};
            if (FQuery->fieldAsDouble(2) <= 0)
                zero.push_back(row);
            all.push_back(std::move(row));
        }
        SafeClose(FQuery);
        FQuery->sql().clear();

        // A step of 0 reads the generator without advancing it. The value counts ids handed out,
        // not rows present, so deleting articles does not lower it, and no count over the table is
        // needed.
        const int64_t genId = ReadInt({"select gen_id(Articles_id_gen, 0) from rdb$database"}, {});
        int64_t lastGenId = 0;
        bool markerFound = false;
        {
            FQuery->sql().add("select value_ from variables where type_ = ? and variableName_ = ?");
            FStatements.push_back(FQuery->sql().text());
            FQuery->prepare();
            FQuery->setParamString(0, cStatsVariableType);
            FQuery->setParamString(1, cStatsVariableName);
            FQuery->execute();
            if (!FQuery->eof()) {
                markerFound = true;
                const std::string text = Trim(FQuery->fieldAsString(0));
                char *end = nullptr;
                const long long v = std::strtoll(text.c_str(), &end, 10);
                // The whole text must be a positive number; anything else counts as 0. Then the
                // minimum alone decides whether a full refresh is due.
                lastGenId = end && *end == 0 && v > 0 ? v : 0;
            }
            SafeClose(FQuery);
            FQuery->sql().clear();
        }
        // With 10000 stored, 19999 is not enough and 20000 is, provided the value also reaches
        // cStatsMinArticleIds. Doubling makes full refreshes rarer as the database grows.
        const bool grown = genId >= cStatsMinArticleIds && genId >= 2 * lastGenId;

        std::vector<std::string> chosen;
        if (grown) {
            for (const auto &row : all)
                chosen.push_back(row.first);
        } else {
            // An index left at 0 is recomputed once its table has rows (cheap to ask: one row).
            std::string table;
            bool hasRows = false;
            for (const auto &row : zero) {
                if (row.second != table) {
                    table = row.second;
                    // The one-row table rdb$database turns the EXISTS into 1 or 0, and the search
                    // ends at the first row found. The name is quoted because it comes in its
                    // stored spelling.
                    hasRows = ReadInt({"select count(*) from rdb$database",
                                       "where exists(select 1 from \"" + table + "\")"},
                                      {}) > 0;
                }
                if (hasRows)
                    chosen.push_back(row.first);
            }
        }
        // Ends the reading transaction here, so nothing stays open when there is nothing to
        // refresh.
        Commit();
        if (chosen.empty())
            return;

        FTran->start();
        for (const std::string &name : chosen) {
            std::string quoted;
            // Doubles a quote inside the name, as a quoted identifier requires: a"b becomes
            // "a""b".
            for (char ch : name)
                quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            Exec("SET STATISTICS INDEX \"" + quoted + "\"");
        }
        // The marker moves only with a full refresh. If the partial one moved it too, the growth
        // since the last full run would be lost.
        if (grown) {
            SafeClose(FQuery);
            FQuery->sql().clear();
            // Both statements take value, type and name in the same order, so one set of bindings
            // below fits either.
            FQuery->sql().add(markerFound
                                  ? "update variables set value_ = ? where type_ = ? and variableName_ = ?"
                                  : "insert into variables(value_, type_, variableName_) values(?, ?, ?)");
            FStatements.push_back(FQuery->sql().text());
            FQuery->prepare();
            FQuery->setParamString(0, std::to_string(genId));
            FQuery->setParamString(1, cStatsVariableType);
            FQuery->setParamString(2, cStatsVariableName);
            ExecTimed(FQuery);
            SafeClose(FQuery);
            FQuery->sql().clear();
        }
        Commit();
        // Set after the commit, so the list stays empty when the refresh failed.
        FStatisticsRefreshed = chosen;
    } catch (const std::exception &e) {
        Rollback();
        FFailedSteps.push_back({cStepIndexStatistics, e.what()});
    }
}

// Decides from the version row and the system tables what an opened database still needs. Errors
// while reading the version, in steps 1 and 2, and while stamping go to the caller; the remaining
// steps collect theirs in FFailedSteps.
void TkelpoGenerateTables::UpgradeSchema() {
    // The results of an earlier call are dropped. FTablesCreated is left alone, because
    // CreateMissingTables has just filled it and it is needed below.
    FStepsRun.clear();
    FFailedSteps.clear();
    FIndexesAdded.clear();

    std::string versionText;
    bool functionsInPlace = false;
    try {
        FTran->start();
        SafeClose(FQuery);
        FQuery->sql().clear();
        FQuery->sql().add("select value_");
        FQuery->sql().add("from variables");
        FQuery->sql().add("where " + VersionWhere());
        FStatements.push_back(FQuery->sql().text());
        FQuery->execute();
        // Kept apart from the parsed version, because a row with unreadable text also gives 0.
        // Such a row must be updated; an insert would leave two version rows.
        FVersionRowFound = !FQuery->eof();
        if (FVersionRowFound)
            versionText = FQuery->fieldAsString(0);
        SafeClose(FQuery);
        FQuery->sql().clear();
        functionsInPlace = BlobFunctionsInPlace();
        Commit();
    } catch (...) {
        Rollback();
        // Without a reliable reading the upgrade must not start, since an error is not the same as
        // a missing row.
        throw;
    }
    FVersionFound = FVersionRowFound ? ParseDbVersion(versionText) : 0;
    const int v = FVersionFound;

    // Writes the version in a transaction of its own, by update or insert depending on the row
    // found above. A failure is rolled back and passed on.
    auto stamp = [&] {
        try {
            FTran->start();
            if (FVersionRowFound) {
                Exec(std::vector<std::string>{"update variables", "set value_='1021'",
                                              "where " + VersionWhere()});
            } else {
                SafeClose(FQuery);
                FQuery->sql().clear();
                FQuery->sql().add("insert into Variables(type_,variableName_,value_)");
                FQuery->sql().add("values(?,?,?)");
                FStatements.push_back(FQuery->sql().text());
                FQuery->prepare();
                FQuery->setParamString(0, cDbVersionType);
                FQuery->setParamString(1, cDbVersionName);
                FQuery->setParamString(2, std::to_string(cDbTableVersion));
                ExecTimed(FQuery);
                SafeClose(FQuery);
                FQuery->sql().clear();
            }
            Commit();
        } catch (...) {
            Rollback();
            throw;
        }
    };

    // A database whose every table was made by this run is current already: it only needs its
    // version row.
    if (!FTablesCreated.empty() && static_cast<int>(FTablesCreated.size()) == cSchemaTableCount &&
        !FVersionRowFound) {
        // The steps can be skipped because the tables came from the newest definitions and the
        // keyword triggers and blob functions were made with them. FStepsRun stays empty in this
        // case.
        stamp();
        CreateAddedIndexes();
        RefreshIndexStatistics();
        return;
    }

    if (v != cDbTableVersion) {
        // A missing or unreadable version says nothing about the schema: every step runs, and
        // each one looks at the system tables before it changes anything.
        const bool all = v == 0;
        // The argument is the last version that still needs the step. For a stored 1008, Step7
        // with its bound of 1007 is skipped and the steps from 8 to 18 run. An unknown version
        // passes every test.
        auto upTo = [&](int n) { return all || (v >= 1 && v <= n); };
        using G = TkelpoGenerateTables;
        // Steps 1 and 2 pass true, so a failure ends the upgrade here; the later steps pass false
        // and do not block one another.
        if (all)
            RunStep(1, &G::Step1, &G::Step1Done, true);
        if (all || v <= 1000)
            RunStep(2, &G::Step2, &G::Step2Done, true);
        if (upTo(1001))
            RunStep(3, &G::Step3, &G::Step3Done, false);
        if (upTo(1002))
            RunStep(4, &G::Step4, &G::Step4Done, false);
        if (upTo(1005))
            RunStep(5, &G::Step5, &G::Step5Done, false);
        if (upTo(1006))
            RunStep(6, &G::Step6, &G::Step6Done, false);
        if (upTo(1007))
            RunStep(7, &G::Step7, &G::Step7Done, false);
        if (upTo(1008))
            RunStep(8, &G::Step8, &G::Step8Done, false);
        if (upTo(1009))
            RunStep(9, &G::Step9, &G::Step9Done, false);
        if (upTo(1010))
            RunStep(10, &G::Step10, &G::Step10Done, false);
        if (upTo(1011))
            RunStep(11, &G::Step11, &G::Step11Done, false);
        if (upTo(1015))
            RunStep(12, &G::Step12, &G::Step12Done, false);
        if (upTo(1013))
            RunStep(13, &G::Step13, &G::Step13Done, false);
        if (upTo(1016))
            RunStep(14, &G::Step14, &G::Step14Done, false);
        if (upTo(1017))
            RunStep(15, &G::Step15, &G::Step15Done, false);
        if (upTo(1018))
            RunStep(16, &G::Step16, &G::Step16Done, false);
        if (upTo(1019))
            RunStep(17, &G::Step17, &G::Step17Done, false);
        if (upTo(1020))
            RunStep(18, &G::Step18, &G::Step18Done, false);
    }
    // Decided by the state of the functions and not by the version, so a database with a current
    // version but old external functions is converted too.
    if (!functionsInPlace)
        RunStep(cStepBlobFunctions, &TkelpoGenerateTables::StepBlobFunctions,
                &TkelpoGenerateTables::StepBlobFunctionsDone, false);

    if (v != cDbTableVersion || !FVersionRowFound) {
        // Marks that the stamp was due, not that it was written; FFailedSteps tells whether it was
        // held back.
        FStepsRun.push_back(cStepStampVersion);
        // A step that did not land is tried again at the next open.
        if (FFailedSteps.empty())
            stamp();
    }
    CreateAddedIndexes();
    RefreshIndexStatistics();
}

} // namespace kelpo
