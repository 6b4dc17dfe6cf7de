// The schema builder on real database files: a fresh database, reopening, upgrades from every
// older version range, the keyword-cache triggers and the text-search functions.
#include "kelpo_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "support/test_support.h"

using namespace kelpo;

namespace {

// The schema of a fresh database, column positions included.
const char *const kFreshSchema = R"(
COLUMN ARTICLES.00 ID INTEGER NOT NULL
COLUMN ARTICLES.01 GUID VARCHAR(255) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.02 FEED_ID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES.03 ARTICLES_PARENT INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES.04 CREATED TIMESTAMP DEFAULT CURRENT_TIMESTAMP
COLUMN ARTICLES.05 CREATEDTZ VARCHAR(20) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.06 MODIFIED TIMESTAMP DEFAULT CURRENT_TIMESTAMP
COLUMN ARTICLES.07 MODIFIEDTZ VARCHAR(20) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.08 TITLE VARCHAR(512) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.09 SUMMARY VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.10 CREATOR VARCHAR(128) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.11 BODY BLOB TEXT UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.12 LINK VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.13 READSTATUS SMALLINT DEFAULT 0 NOT NULL
COLUMN ARTICLES.14 FLAG SMALLINT DEFAULT 0 NOT NULL
COLUMN ARTICLES.15 RATING SMALLINT DEFAULT 0 NOT NULL
COLUMN ARTICLES.16 ARTICLEMD5 VARCHAR(200) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.17 LASTTIMEUPDATED TIMESTAMP DEFAULT CURRENT_TIMESTAMP
COLUMN ARTICLES.18 KEYWORDCACHE VARCHAR(3000) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES.19 DELETED SMALLINT DEFAULT 0 NOT NULL
COLUMN ARTICLES.20 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES.21 SYNCMODIFIED TIMESTAMP
COLUMN ARTICLES_CUSTOMFIELDS.00 ID INTEGER NOT NULL
COLUMN ARTICLES_CUSTOMFIELDS.01 ARTICLE_ID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES_CUSTOMFIELDS.02 CUSTOMFIELD_ID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES_CUSTOMFIELDS.03 VALUE_ VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES_CUSTOMFIELDS.04 VALID SMALLINT DEFAULT 1 NOT NULL
COLUMN ARTICLES_CUSTOMFIELDS.05 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES_CUSTOMFIELDS_ATTR.00 ARTICLES_CUSTOMFIELD_ID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES_CUSTOMFIELDS_ATTR.01 ATTRB_ID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES_CUSTOMFIELDS_ATTR.02 ATTR_VALUE VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN ARTICLES_CUSTOMFIELDS_ATTR.03 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES_LINKS.00 ARTICLE_ID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES_LINKS.01 LINK_ID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLES_LINKS.02 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN ARTICLE_KEYWORDS.00 ARTICLE_ID INTEGER NOT NULL
COLUMN ARTICLE_KEYWORDS.01 KEYWORD_ID INTEGER NOT NULL
COLUMN ARTICLE_KEYWORDS.02 DUMMY SMALLINT DEFAULT 0 NOT NULL
COLUMN ARTICLE_KEYWORDS.03 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN BUFFER.00 ITEMID_ INTEGER DEFAULT 0 NOT NULL
COLUMN BUFFER.01 TYPE_ SMALLINT DEFAULT 0 NOT NULL
COLUMN BUFFER.02 UNIQID_ INTEGER DEFAULT 0 NOT NULL
COLUMN BUFFER.03 MISC_ INTEGER DEFAULT 0 NOT NULL
COLUMN BUFFER.04 TIMESTAMP_ TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL
COLUMN BUFFER.05 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN CUSTOMFIELD_ATTRIBUTES.00 ID INTEGER NOT NULL
COLUMN CUSTOMFIELD_ATTRIBUTES.01 ATTR_NAME VARCHAR(255) UTF8 DEFAULT '' NOT NULL
COLUMN CUSTOMFIELD_ATTRIBUTES.02 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN CUSTOMFIELD_DEFINITIONS.00 CUSTOMFIELD_ID INTEGER NOT NULL
COLUMN CUSTOMFIELD_DEFINITIONS.01 CUSTOMFIELD_TAG VARCHAR(200) UTF8 DEFAULT '' NOT NULL
COLUMN CUSTOMFIELD_DEFINITIONS.02 VALID SMALLINT DEFAULT 1 NOT NULL
COLUMN CUSTOMFIELD_DEFINITIONS.03 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN ENCLOSURES.00 ENCLOSURE_ID INTEGER NOT NULL
COLUMN ENCLOSURES.01 ARTICLE_ID INTEGER DEFAULT 0 NOT NULL
COLUMN ENCLOSURES.02 URL_ VARCHAR(512) UTF8 DEFAULT '' NOT NULL
COLUMN ENCLOSURES.03 SIZE_ INTEGER DEFAULT 0 NOT NULL
COLUMN ENCLOSURES.04 TYPE_ VARCHAR(85) UTF8 DEFAULT '' NOT NULL
COLUMN ENCLOSURES.05 DOWNLOAD_STATUS SMALLINT DEFAULT 0 NOT NULL
COLUMN ENCLOSURES.06 FILELOCATION VARCHAR(512) UTF8 DEFAULT '' NOT NULL
COLUMN ENCLOSURES.07 DOWNLOADSTART TIMESTAMP DEFAULT CURRENT_TIMESTAMP
COLUMN ENCLOSURES.08 DOWNLOADEND TIMESTAMP DEFAULT CURRENT_TIMESTAMP
COLUMN ENCLOSURES.09 VALID SMALLINT DEFAULT 1 NOT NULL
COLUMN ENCLOSURES.10 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN ENCLOSURES.11 ENCLONGDESCR VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN ENCLOSURES.12 LASTHTTPCODE INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS.00 FEED_ID INTEGER NOT NULL
COLUMN FEEDS.01 TITLE VARCHAR(512) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.02 LINK VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.03 LINKTYPE VARCHAR(35) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.04 DESCRIPTION VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.05 TYPE_ VARCHAR(10) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.06 ARCHIVESIZE INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS.07 HOMEPAGE VARCHAR(512) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.08 FAVICON VARCHAR(255) UTF8
COLUMN FEEDS.09 IMAGE VARCHAR(255) UTF8
COLUMN FEEDS.10 LANGUAGE_ VARCHAR(5) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.11 FEEDMODIFIED TIMESTAMP
COLUMN FEEDS.12 FEEDMODIFIEDTZ VARCHAR(20) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.13 LAST_FEEDUPDATE TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL
COLUMN FEEDS.14 NEXT_FEEDUPDATE TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL
COLUMN FEEDS.15 FEEDCREATED TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL
COLUMN FEEDS.16 FEEDCREATEDTZ VARCHAR(20) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.17 ETAG VARCHAR(80) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.18 PAGE_LASTMODIFIED TIMESTAMP
COLUMN FEEDS.19 PAGE_LASTMODIFIEDTZ VARCHAR(10) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.20 USERNAME_ VARCHAR(50) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.21 PASSWORD_ VARCHAR(255) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.22 FEEDMD5 VARCHAR(200) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.23 HTTPGETTIME INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS.24 UPDATE_INTERVAL SMALLINT DEFAULT 0 NOT NULL
COLUMN FEEDS.25 KEYWORDSEPARATOR VARCHAR(5) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.26 SKIPFEED SMALLINT DEFAULT 0 NOT NULL
COLUMN FEEDS.27 LASTFEEDPROCESSINGERROR VARCHAR(200) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS.28 LASTHTTPCODE INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS.29 FEEDRATING SMALLINT DEFAULT 0 NOT NULL
COLUMN FEEDS.30 PARENTFEED INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS.31 RTLENABLED SMALLINT DEFAULT 0 NOT NULL
COLUMN FEEDS.32 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS_CUSTOMFIELDS.00 ID INTEGER NOT NULL
COLUMN FEEDS_CUSTOMFIELDS.01 FEED_ID INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS_CUSTOMFIELDS.02 CUSTOMFIELD_ID INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS_CUSTOMFIELDS.03 VALUE_ VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS_CUSTOMFIELDS.04 VALID SMALLINT DEFAULT 1 NOT NULL
COLUMN FEEDS_CUSTOMFIELDS.05 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS_CUSTOMFIELDS_ATTR.00 FEED_CUSTOMFIELD_ID INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS_CUSTOMFIELDS_ATTR.01 ATTRB_ID INTEGER DEFAULT 0 NOT NULL
COLUMN FEEDS_CUSTOMFIELDS_ATTR.02 ATTR_VALUE VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN FEEDS_CUSTOMFIELDS_ATTR.03 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN FEED_NAMESPACES.00 FEED_ID INTEGER DEFAULT 0 NOT NULL
COLUMN FEED_NAMESPACES.01 NAMESPACEIDF VARCHAR(85) UTF8 DEFAULT '' NOT NULL
COLUMN FEED_NAMESPACES.02 NAMESPACEVAL VARCHAR(255) UTF8 DEFAULT '' NOT NULL
COLUMN FEED_NAMESPACES.03 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN FOLDERS.00 ID INTEGER NOT NULL
COLUMN FOLDERS.01 PARENTFOLDER INTEGER DEFAULT 0 NOT NULL
COLUMN FOLDERS.02 FOLDERNAME VARCHAR(512) UTF8 NOT NULL
COLUMN FOLDERS.03 WEIGHT SMALLINT DEFAULT 0 NOT NULL
COLUMN FOLDERS.04 SUBSCRIBED SMALLINT DEFAULT 0 NOT NULL
COLUMN FOLDERS.05 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN KEYWORDS.00 ID INTEGER NOT NULL
COLUMN KEYWORDS.01 PARENTKEYWORD_ID INTEGER DEFAULT 0 NOT NULL
COLUMN KEYWORDS.02 VALUE_ VARCHAR(512) UTF8 DEFAULT '' NOT NULL
COLUMN KEYWORDS.03 ISUSERDEFINED SMALLINT DEFAULT 1 NOT NULL
COLUMN KEYWORDS.04 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN LINKS.00 LINK_ID INTEGER NOT NULL
COLUMN LINKS.01 LINK VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN LINKS.02 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN SQLFILTERS.00 ID INTEGER NOT NULL
COLUMN SQLFILTERS.01 FOLDERID INTEGER DEFAULT 0 NOT NULL
COLUMN SQLFILTERS.02 WEIGHT SMALLINT DEFAULT 0 NOT NULL
COLUMN SQLFILTERS.03 PARENT_NODE INTEGER
COLUMN SQLFILTERS.04 FIELD VARCHAR(512) UTF8 NOT NULL
COLUMN SQLFILTERS.05 OPERTYPE INTEGER DEFAULT 0 NOT NULL
COLUMN SQLFILTERS.06 DATATYPE SMALLINT DEFAULT 0 NOT NULL
COLUMN SQLFILTERS.07 SUBSCRIBED SMALLINT DEFAULT 0 NOT NULL
COLUMN SQLFILTERS.08 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN SQLFILTERVALUES.00 NODE_ID INTEGER NOT NULL
COLUMN SQLFILTERVALUES.01 VALUE_ VARCHAR(512) UTF8 NOT NULL
COLUMN SQLFILTERVALUES.02 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN VARIABLES.00 ID INTEGER NOT NULL
COLUMN VARIABLES.01 ITEMID INTEGER DEFAULT 0 NOT NULL
COLUMN VARIABLES.02 TYPE_ VARCHAR(10) UTF8 DEFAULT '' NOT NULL
COLUMN VARIABLES.03 VARIABLENAME_ VARCHAR(50) UTF8 DEFAULT '' NOT NULL
COLUMN VARIABLES.04 VALUE_ VARCHAR(1000) UTF8 DEFAULT '' NOT NULL
COLUMN VARIABLES.05 USERID INTEGER DEFAULT 0 NOT NULL
COLUMN WEBPAGES.00 ID INTEGER NOT NULL
COLUMN WEBPAGES.01 ARTICLE_ID INTEGER NOT NULL
COLUMN WEBPAGES.02 LINK_ID INTEGER NOT NULL
COLUMN WEBPAGES.03 CONTENT BLOB BINARY NOT NULL
COLUMN WEBPAGES.04 LAST_UPDATED TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL
COLUMN WEBPAGES.05 USERID INTEGER DEFAULT 0 NOT NULL
FUNCTION F_UTF8BLOBENDSWITH(VARCHAR(1024) UTF8, BLOB BINARY) RETURNS INTEGER PSQL
FUNCTION F_UTF8BLOBSEARCH(VARCHAR(1024) UTF8, BLOB BINARY) RETURNS INTEGER PSQL
FUNCTION F_UTF8BLOBSEARCHEXT(VARCHAR(1024) UTF8, BLOB BINARY) RETURNS INTEGER PSQL
GENERATOR ARTICLES_CUSTOMFIELDS_ID_GEN
GENERATOR ARTICLES_ID_GEN
GENERATOR CUSTOMFIELD_ATTRIBUTES_ID_GEN
GENERATOR CUSTOMFIELD_DEFINITIONS_ID_GEN
GENERATOR ENCLOSURES_ID_GEN
GENERATOR FEEDS_CUSTOMFIELDS_ID_GEN
GENERATOR FEEDS_ID_GEN
GENERATOR FOLDERS_ID_GEN
GENERATOR KEYWORDS_ID_GEN
GENERATOR LINKS_ID_GEN
GENERATOR SQLFILTERS_ID_GEN
GENERATOR VARIABLES_ID_GEN
GENERATOR WEBPAGES_ID_GEN
INDEX IDX_ARTICLES_CREATED ON ARTICLES(CREATED) DESCENDING
INDEX IDX_ARTICLES_CUSTOMFIELDS_1 ON ARTICLES_CUSTOMFIELDS(ARTICLE_ID)
INDEX IDX_ARTICLES_CUSTOMFIELDS_2 ON ARTICLES_CUSTOMFIELDS(VALUE_)
INDEX IDX_ARTICLES_CUSTOMFIELDS_ATTR_ ON ARTICLES_CUSTOMFIELDS_ATTR(ARTICLES_CUSTOMFIELD_ID,ATTRB_ID) UNIQUE
INDEX IDX_ARTICLES_FEED_ID ON ARTICLES(FEED_ID)
INDEX IDX_ARTICLES_FEED_MODIFIED ON ARTICLES(FEED_ID,MODIFIED) DESCENDING
INDEX IDX_ARTICLES_FLAG ON ARTICLES(FLAG)
INDEX IDX_ARTICLES_LINK ON ARTICLES(LINK)
INDEX IDX_ARTICLES_LINKS_ ON ARTICLES_LINKS(ARTICLE_ID,LINK_ID)
INDEX IDX_ARTICLES_MODIFIED ON ARTICLES(MODIFIED)
INDEX IDX_ARTICLES_MODIFIED_DESC ON ARTICLES(MODIFIED) DESCENDING
INDEX IDX_ARTICLES_READSTATUS ON ARTICLES(READSTATUS)
INDEX IDX_ARTICLES_TITLE ON ARTICLES(TITLE)
INDEX IDX_ARTICLE_KEYWORDS_ ON ARTICLE_KEYWORDS(ARTICLE_ID,KEYWORD_ID) UNIQUE
INDEX IDX_ARTICLE_KEYWORDS_KEYWORD ON ARTICLE_KEYWORDS(KEYWORD_ID)
INDEX IDX_BUFFER_ ON BUFFER(ITEMID_,TYPE_,UNIQID_)
INDEX IDX_CUSTOMFIELD_ATTRIBUTES_ ON CUSTOMFIELD_ATTRIBUTES(ATTR_NAME) UNIQUE
INDEX IDX_CUSTOMFIELD_DEFINITIONS_ ON CUSTOMFIELD_DEFINITIONS(CUSTOMFIELD_TAG) UNIQUE
INDEX IDX_ENCLOSURES_ ON ENCLOSURES(ARTICLE_ID)
INDEX IDX_FEEDS_1 ON FEEDS(LINK)
INDEX IDX_FEEDS_2 ON FEEDS(TYPE_)
INDEX IDX_FEEDS_3 ON FEEDS(LANGUAGE_)
INDEX IDX_FEEDS_CUSTOMFIELDS_1 ON FEEDS_CUSTOMFIELDS(FEED_ID)
INDEX IDX_FEEDS_CUSTOMFIELDS_2 ON FEEDS_CUSTOMFIELDS(VALUE_)
INDEX IDX_FEEDS_CUSTOMFIELDS_ATTR_ ON FEEDS_CUSTOMFIELDS_ATTR(FEED_CUSTOMFIELD_ID,ATTRB_ID) UNIQUE
INDEX IDX_KEYWORDS_ ON KEYWORDS(VALUE_) UNIQUE
INDEX IDX_LINKS_ ON LINKS(LINK) UNIQUE
INDEX IDX_SQLFILTERS_ ON SQLFILTERS(PARENT_NODE)
INDEX IDX_SQLFILTERVALUES_NODE_ID ON SQLFILTERVALUES(NODE_ID)
INDEX IDX_VARIABLES_1 ON VARIABLES(ITEMID)
INDEX IDX_VARIABLES_2 ON VARIABLES(TYPE_)
INDEX IDX_VARIABLES_3 ON VARIABLES(VARIABLENAME_)
INDEX IDX_WEBPAGES_ ON WEBPAGES(ARTICLE_ID)
PRIMARY KEY ARTICLES(ID)
PRIMARY KEY ARTICLES_CUSTOMFIELDS(ID)
PRIMARY KEY CUSTOMFIELD_ATTRIBUTES(ID)
PRIMARY KEY CUSTOMFIELD_DEFINITIONS(CUSTOMFIELD_ID)
PRIMARY KEY ENCLOSURES(ENCLOSURE_ID)
PRIMARY KEY FEEDS(FEED_ID)
PRIMARY KEY FEEDS_CUSTOMFIELDS(ID)
PRIMARY KEY FOLDERS(ID)
PRIMARY KEY KEYWORDS(ID)
PRIMARY KEY LINKS(LINK_ID)
PRIMARY KEY SQLFILTERS(ID)
PRIMARY KEY VARIABLES(ID)
PRIMARY KEY WEBPAGES(ID)
TABLE ARTICLES
TABLE ARTICLES_CUSTOMFIELDS
TABLE ARTICLES_CUSTOMFIELDS_ATTR
TABLE ARTICLES_LINKS
TABLE ARTICLE_KEYWORDS
TABLE BUFFER
TABLE CUSTOMFIELD_ATTRIBUTES
TABLE CUSTOMFIELD_DEFINITIONS
TABLE ENCLOSURES
TABLE FEEDS
TABLE FEEDS_CUSTOMFIELDS
TABLE FEEDS_CUSTOMFIELDS_ATTR
TABLE FEED_NAMESPACES
TABLE FOLDERS
TABLE KEYWORDS
TABLE LINKS
TABLE SQLFILTERS
TABLE SQLFILTERVALUES
TABLE VARIABLES
TABLE WEBPAGES
TRIGGER ARTICLES_CUSTOMFIELDS_ID_TRIG ON ARTICLES_CUSTOMFIELDS TYPE 1 POSITION 0 ACTIVE
TRIGGER ARTICLES_ID_TRIG ON ARTICLES TYPE 1 POSITION 0 ACTIVE
TRIGGER ARTICLE_KEYWORDCACHE ON ARTICLE_KEYWORDS TYPE 18 POSITION 0 ACTIVE
TRIGGER ARTICLE_KEYWORDS_DEL ON ARTICLE_KEYWORDS TYPE 6 POSITION 1 ACTIVE
TRIGGER CUSTOMFIELD_ATTRIBUTES_ID_TRIG ON CUSTOMFIELD_ATTRIBUTES TYPE 1 POSITION 0 ACTIVE
TRIGGER CUSTOMFIELD_DEFINITIONS_ID_TRIG ON CUSTOMFIELD_DEFINITIONS TYPE 1 POSITION 0 ACTIVE
TRIGGER ENCLOSURES_ID_TRIG ON ENCLOSURES TYPE 1 POSITION 0 ACTIVE
TRIGGER FEEDS_CUSTOMFIELDS_ID_TRIG ON FEEDS_CUSTOMFIELDS TYPE 1 POSITION 0 ACTIVE
TRIGGER FEEDS_ID_TRIG ON FEEDS TYPE 1 POSITION 0 ACTIVE
TRIGGER FOLDERS_ID_TRIG ON FOLDERS TYPE 1 POSITION 0 ACTIVE
TRIGGER KEYWORDS_ID_TRIG ON KEYWORDS TYPE 1 POSITION 0 ACTIVE
TRIGGER LINKS_ID_TRIG ON LINKS TYPE 1 POSITION 0 ACTIVE
TRIGGER SQLFILTERS_ID_TRIG ON SQLFILTERS TYPE 1 POSITION 0 ACTIVE
TRIGGER VARIABLES_ID_TRIG ON VARIABLES TYPE 1 POSITION 0 ACTIVE
TRIGGER WEBPAGES_ID_TRIG ON WEBPAGES TYPE 1 POSITION 0 ACTIVE
)";

// Firebird stores unquoted identifiers in upper case, so mixed-case names from the schema tables
// go through here before they are compared with catalog names. It also makes keyword checks such
// as IsRead independent of case.
std::string Upper(std::string s) {
    // toupper is undefined for negative values, and bytes above 0x7F are negative where char is
    // signed, hence the cast to unsigned char first.
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Turns every run of blanks, tabs and line ends into one space and drops those at both ends, so
// two source texts that differ only in layout compare equal. For example " a \n b " becomes "a b".
// Letter case is left alone, so a difference in case still counts.
std::string Squeeze(const std::string &s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // A space is only remembered here and written when the next visible character arrives.
            // Leading blanks are dropped because out is still empty, and trailing ones because no
            // character follows to write them.
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// Puts the separator before every item except the first, so there is none at the end, and an empty
// list gives an empty text.
std::string Join(const std::vector<std::string> &lines, const std::string &sep = "\n") {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i ? sep : "") + lines[i];
    return out;
}

// One database file, attached as the engine attaches it.
class TestDb {
public:
    // Only the file name is set here. Each test must call create() or open() before the first
    // query.
    explicit TestDb(const std::filesystem::path &file) { conn.setFileName(file.string()); }

    // The page size of a Firebird database is fixed when the file is made, so it has to be set
    // before create().
    void create() {
        conn.setPageSize(16392);
        conn.create();
    }
    void open() { conn.open(); }
    void close() { conn.close(); }

    // Statements in one transaction, committed.
    void exec(const std::vector<std::string> &statements) {
        // All the statements share one transaction, so an exception from any of them leaves before
        // the commit. Firebird does part of its DDL work at commit time, which means commit()
        // itself can also throw.
        platform::fb::Transaction tr(&conn);
        tr.start();
        platform::fb::Query q(&tr);
        for (const std::string &sql : statements) {
            q.sql().setText(sql);
            q.execute();
            q.close();
        }
        tr.commit();
    }
    void execOne(const std::string &sql) { exec(std::vector<std::string>{sql}); }

    // Every row as texts (blobs included), NULL as "<null>".
    std::vector<std::vector<std::string>> rows(const std::string &sql,
                                               const std::vector<std::string> &params = {}) {
        // Results are read completely into memory and the transaction ends before returning. This
        // lets SchemaDump run further queries while it walks over the rows of an earlier one.
        platform::fb::Transaction tr(&conn);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        // The parameters are positional and belong to the prepared statement, so they can only be
        // set after prepare(). params[0] goes to the first question mark.
        q.prepare();
        for (size_t i = 0; i < params.size(); ++i)
            q.setParamString(static_cast<int>(i), params[i]);
        q.execute();
        std::vector<std::vector<std::string>> out;
        // execute() already stands on the first row, so eof() is tested before any next(). An
        // empty result skips the loop and returns an empty list.
        while (!q.eof()) {
            std::vector<std::string> row;
            for (int c = 0; c < q.fieldCount(); ++c) {
                // NULL needs its own marker, otherwise it would look like an empty text.
                // SchemaDump relies on this to tell a column without a default from one whose
                // default is ''.
                if (q.fieldIsNull(c))
                    row.push_back("<null>");
                else
                    row.push_back(q.fieldAsBlob(c));
            }
            out.push_back(row);
            q.next();
        }
        q.close();
        tr.commit();
        return out;
    }
    // Returns the first field of the first row as text, so counts are compared with "1" rather
    // than 1. "<no row>", "<null>" and an empty text are three different answers, and further rows
    // are ignored; a test that cares about duplicates must count them.
    std::string scalar(const std::string &sql, const std::vector<std::string> &params = {}) {
        auto r = rows(sql, params);
        return r.empty() ? "<no row>" : r[0][0];
    }
    // Keeps the first field of each row in the order the query delivers them, so a caller that
    // depends on the order must sort in its SQL.
    std::vector<std::string> column(const std::string &sql) {
        std::vector<std::string> out;
        for (auto &r : rows(sql))
            out.push_back(r[0]);
        return out;
    }
    // Asks how the optimizer would run the statement. execute() is not called here, so a delete
    // can be examined in the same way as a select.
    std::string plan(const std::string &sql) {
        platform::fb::Transaction tr(&conn);
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        std::string p = q.plan();
        tr.commit();
        return p;
    }

    // Public because the tests hand its address to TkelpoGenerateTables. The builder and this
    // class work on the same connection, so the TestDb must outlive any builder made from it.
    TDbConnWrapper conn;
};

// Builds a readable type from the numeric codes in Firebird's system tables. Type 37 with length
// 255 and character set UTF8 becomes "VARCHAR(255) UTF8", and type 261 with sub-type 1 becomes
// "BLOB TEXT UTF8". The callers pass the length in characters, not bytes, so the figure matches
// the one in the DDL.
std::string TypeText(const std::string &type, const std::string &subType, const std::string &length,
                     const std::string &charset) {
    std::string t;
    // The type must be a number: stoi throws on the "<null>" marker. A code not listed here is
    // printed as it is, so an unexpected type shows up as a difference in the dump instead of
    // being hidden.
    switch (std::stoi(type)) {
    case 7:
        t = "SMALLINT";
        break;
    case 8:
        t = "INTEGER";
        break;
    case 16:
        t = "BIGINT";
        break;
    case 35:
        t = "TIMESTAMP";
        break;
    case 14:
        t = "CHAR(" + length + ")";
        break;
    case 37:
        t = "VARCHAR(" + length + ")";
        break;
    case 261:
        t = std::string("BLOB") + (subType == "1" ? " TEXT" : " BINARY");
        break;
    default:
        t = "TYPE" + type;
    }
    // A character set only matters for CHAR, VARCHAR and text blobs, so it is left out for the
    // rest. The name comes from a padded CHAR column that the queries do not trim, and Squeeze
    // removes the padding.
    if (charset != "<null>" && !charset.empty() && (type == "14" || type == "37" || subType == "1"))
        t += " " + Squeeze(charset);
    return t;
}

// The defaults suit comparing an upgraded database with a fresh one: ALTER TABLE adds columns at
// the end, so positions would differ although the columns are the same. The check against
// kFreshSchema uses the opposite of both settings.
struct DumpOptions {
    bool positions = false; // column positions (fresh layout only)
    bool sources = true;    // trigger and function bodies
};

// The user schema of a database as sorted lines, one per object: tables, columns (type, length,
// character set, default, NOT NULL), primary keys, indexes (uniqueness, direction, columns),
// generators, triggers and functions.
std::vector<std::string> SchemaDump(TestDb &db, DumpOptions opt = {}) {
    // Each query below reads one kind of object from the system tables, and the lines are sorted
    // only at the end. The system flag may be NULL for user objects, so it is read through
    // coalesce; a plain comparison with 0 would lose those rows.
    std::vector<std::string> out;
    for (auto &r : db.rows("select trim(rdb$relation_name) from rdb$relations "
                           "where coalesce(rdb$system_flag,0)=0 and rdb$view_blr is null"))
        out.push_back("TABLE " + r[0]);
    // Default and NOT NULL can be recorded on the column itself or on the domain behind it. The
    // column's own entry is asked first and the domain's second, so both ways of declaring them
    // give the same line.
    for (auto &r : db.rows(
             "select trim(rf.rdb$relation_name), rf.rdb$field_position, trim(rf.rdb$field_name), "
             "f.rdb$field_type, "
             "coalesce(f.rdb$field_sub_type,0), coalesce(f.rdb$character_length,0), "
             "cs.rdb$character_set_name, "
             "coalesce(rf.rdb$default_source, f.rdb$default_source), "
             "coalesce(rf.rdb$null_flag, f.rdb$null_flag, 0) "
             "from rdb$relation_fields rf join rdb$relations r on r.rdb$relation_name=rf.rdb$relation_name "
             "join rdb$fields f on f.rdb$field_name=rf.rdb$field_source "
             "left join rdb$character_sets cs on cs.rdb$character_set_id=f.rdb$character_set_id "
             "where coalesce(r.rdb$system_flag,0)=0 and r.rdb$view_blr is null")) {
        std::string line = "COLUMN " + r[0] + ".";
        // A one-digit position gets a leading zero because the lines are sorted as text: position
        // 2 becomes "02" and comes before "10". This holds up to 99 columns; the widest table here
        // ends at position 32.
        if (opt.positions)
            line += (r[1].size() < 2 ? "0" : "") + r[1] + " ";
        line += r[2] + " " + TypeText(r[3], r[4], r[5], r[6]);
        // The stored source already includes the word DEFAULT, so nothing is put in front of it.
        if (r[7] != "<null>")
            line += " " + Squeeze(r[7]);
        if (r[8] == "1")
            line += " NOT NULL";
        out.push_back(line);
    }
    // One line is written per key column, so a key over two columns would give two lines. The
    // constraint's name is left out, and only the table and column have to match.
    for (auto &r :
         db.rows("select trim(c.rdb$relation_name), trim(s.rdb$field_name) from rdb$relation_constraints c "
                 "join rdb$index_segments s on s.rdb$index_name=c.rdb$index_name "
                 "where c.rdb$constraint_type='PRIMARY KEY'"))
        out.push_back("PRIMARY KEY " + r[0] + "(" + r[1] + ")");
    // Indexes that belong to a constraint are skipped. Firebird names them itself, such as
    // RDB$PRIMARY4, and the number depends on the order of creation, so listing them would make
    // equal schemas look different. Their columns already appear in the PRIMARY KEY lines.
    for (auto &r :
         db.rows("select trim(i.rdb$index_name), trim(i.rdb$relation_name), coalesce(i.rdb$unique_flag,0), "
                 "coalesce(i.rdb$index_type,0), coalesce(i.rdb$index_inactive,0) from rdb$indices i "
                 "where coalesce(i.rdb$system_flag,0)=0 and not exists (select 1 from "
                 "rdb$relation_constraints c where c.rdb$index_name=i.rdb$index_name)")) {
        // Column order is part of what an index is: (FEED_ID,MODIFIED) serves other queries than
        // (MODIFIED,FEED_ID). That is why the segments are sorted by position here.
        std::vector<std::string> segs = db.column("select trim(rdb$field_name) from rdb$index_segments where "
                                                  "rdb$index_name='" +
                                                  r[0] + "' order by rdb$field_position");
        std::string line = "INDEX " + r[0] + " ON " + r[1] + "(" + Join(segs, ",") + ")";
        if (r[2] == "1")
            line += " UNIQUE";
        if (r[3] == "1")
            line += " DESCENDING";
        if (r[4] == "1")
            line += " INACTIVE";
        out.push_back(line);
    }
    for (auto &r :
         db.rows("select trim(rdb$generator_name) from rdb$generators where coalesce(rdb$system_flag,0)=0"))
        out.push_back("GENERATOR " + r[0]);
    // Type and position are printed as the catalog's own numbers. A trigger that was replaced but
    // now fires at another event or in another order is therefore reported even when its source is
    // the same.
    for (auto &r : db.rows("select trim(rdb$trigger_name), trim(rdb$relation_name), rdb$trigger_type, "
                           "rdb$trigger_sequence, coalesce(rdb$trigger_inactive,0), rdb$trigger_source "
                           "from rdb$triggers where coalesce(rdb$system_flag,0)=0")) {
        std::string line = "TRIGGER " + r[0] + " ON " + r[1] + " TYPE " + r[2] + " POSITION " + r[3] +
                           (r[4] == "1" ? " INACTIVE" : " ACTIVE");
        // Layout differences in the body are squeezed away, but wording and letter case are not.
        // An old trigger body left behind by an upgrade changes this line.
        if (opt.sources)
            line += " SOURCE " + Squeeze(r[5]);
        out.push_back(line);
    }
    for (auto &r : db.rows("select trim(rdb$function_name), coalesce(rdb$legacy_flag,0), rdb$module_name, "
                           "rdb$function_source from rdb$functions where coalesce(rdb$system_flag,0)=0")) {
        std::vector<std::string> args;
        std::string returns;
        // A function argument can take its type from a domain or carry it directly, so both places
        // are read. The function name is bound as a parameter, and the rows come in argument order
        // because the text joins them in that order.
        for (auto &a : db.rows(
                 "select a.rdb$argument_position, coalesce(f.rdb$field_type, a.rdb$field_type), "
                 "coalesce(f.rdb$field_sub_type, a.rdb$field_sub_type, 0), "
                 "coalesce(f.rdb$character_length, a.rdb$character_length, 0), cs.rdb$character_set_name, "
                 "fn.rdb$return_argument "
                 "from rdb$function_arguments a join rdb$functions fn on "
                 "fn.rdb$function_name=a.rdb$function_name "
                 "left join rdb$fields f on f.rdb$field_name=a.rdb$field_source "
                 "left join rdb$character_sets cs on cs.rdb$character_set_id="
                 "coalesce(f.rdb$character_set_id, a.rdb$character_set_id) "
                 "where a.rdb$function_name=? order by a.rdb$argument_position",
                 {r[0]})) {
            std::string t = TypeText(a[1], a[2], a[3], a[4]);
            // The result is stored among the arguments. The row whose position equals the
            // function's return argument is the returned value, and the others are real arguments.
            if (a[0] == a[5])
                returns = t;
            else
                args.push_back(t);
        }
        // Either the legacy flag or a module name marks a function as external. An old library
        // declaration that survives an upgrade therefore gives a different line from the PSQL
        // function of the same name.
        std::string line = "FUNCTION " + r[0] + "(" + Join(args, ", ") + ") RETURNS " + returns +
                           (r[1] == "1" || r[2] != "<null>" ? " EXTERNAL " + Squeeze(r[2]) : " PSQL");
        if (opt.sources)
            line += " SOURCE " + Squeeze(r[3]);
        out.push_back(line);
    }
    // The catalog queries have no ORDER BY of their own, so without this the dump would depend on
    // the order in which the objects were stored.
    std::sort(out.begin(), out.end());
    return out;
}

// One long text instead of a list, because googletest prints a line-by-line difference when two
// multi-line strings are unequal.
std::string DumpText(TestDb &db, DumpOptions opt = {}) {
    return Join(SchemaDump(db, opt));
}

// Runs the builder as the engine does after opening the file.
struct BuildResult {
    // The lists are copied out of the builder, since it no longer exists once Build returns. Tests
    // that need the added indexes or the refreshed statistics use TkelpoGenerateTables directly.
    std::vector<std::string> tablesCreated;
    // Step numbers in the order they ran; the upgrade tests compare the order as well as the set.
    std::vector<int> steps;
    // Steps that raised an error, each with its number and message. A failed step shows up here
    // and not as an exception.
    std::vector<TkelpoGenerateTables::TFailedStep> failed;
    // The text of every statement the builder ran, reads included; the tests separate reads from
    // changes with IsRead.
    std::vector<std::string> statements;
    // The version the builder read from the database, not the one it may have written afterwards.
    int versionFound = 0;
};

// An exception from CreateMissingTables goes straight through and the lists are lost with the
// builder. A test that wants to see how far a failed run came must hold the builder itself.
BuildResult Build(TestDb &db) {
    TkelpoGenerateTables gen(&db.conn);
    gen.CreateMissingTables();
    // Filled by position, so the order here must follow the order of the fields in BuildResult.
    // Two of the lists have different element types, but mixing up others could still compile.
    return {gen.TablesCreated(), gen.StepsRun(), gen.FailedSteps(), gen.StatementsRun(), gen.VersionFound()};
}

// Gives "<no row>" when the version was never stamped. Only the first match is returned, so a
// duplicate version row would not be noticed here.
std::string VersionRow(TestDb &db) {
    return db.scalar("select value_ from variables where type_='dbVerChk' and variableName_='dbtableVer'");
}

} // namespace

namespace {

// The raw string in kFreshSchema starts and ends with a line end that Join does not produce. Only
// the outer ones are removed, and a text made of nothing but line ends becomes empty instead of
// calling substr with npos.
std::string TrimNewlines(const std::string &s) {
    size_t b = s.find_first_not_of('\n');
    size_t e = s.find_last_not_of('\n');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Looks only at the first six characters. A statement with leading blanks, or one that starts with
// WITH, counts as a change, so the checks that use this are strict rather than lenient.
bool IsRead(const std::string &sql) {
    return Upper(sql.substr(0, 6)) == "SELECT";
}

// ---------------------------------------------------------------------------------------------
// Older schemas, made the way the older versions left them

// The last version each upgrade step was written for (steps 3 to 18 run on 1..max).
const std::vector<std::pair<int, int>> kStepMaxVersion{
    {3, 1001},  {4, 1002},  {5, 1005},  {6, 1006},  {7, 1007},  {8, 1008},  {9, 1009},  {10, 1010},
    {11, 1011}, {12, 1015}, {13, 1013}, {14, 1016}, {15, 1017}, {16, 1018}, {17, 1019}, {18, 1020},
};

// Whether a database at version v still lacks what the step brings (v 0: missing or unreadable).
bool Lacks(int step, int v) {
    // Step 1 applies only to databases without a usable version. A database at version 1 already
    // starts with step 2.
    if (step == 1)
        return v == 0;
    // There is no lower limit here, so a negative version also needs step 2. The later steps
    // demand at least 1, which is why version -3 is expected to run step 2 and none from 3 to 18.
    if (step == 2)
        return v <= 1000;
    // The limits do not rise evenly: step 12 reaches 1015 but step 13 only 1013. At version 1014
    // the answer is therefore true for 12, false for 13 and true again for 14.
    for (auto [s, max] : kStepMaxVersion)
        if (s == step)
            return v == 0 || (v >= 1 && v <= max);
    // Steps outside 1 to 18, such as the function and version steps, do not depend on this table
    // and are never reported as lacking.
    return false;
}

// Changes the first match only, and the search is case-sensitive. If the schema text is reworded,
// the assertion fails loudly; a silent miss would leave the supposedly old table current and the
// upgrade test would prove nothing. ASSERT leaves only this helper, not the test that called it,
// and needs a void return type.
void Replace(std::string &sql, const std::string &from, const std::string &to) {
    size_t at = sql.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << sql;
    sql.replace(at, from.size(), to);
}

// Cuts a column out together with one separator so that the list stays valid SQL. Removing "b
// INTEGER" from "(a INTEGER, b INTEGER)" erases 9 + 2 characters and leaves "(a INTEGER)". The
// definition must match the schema text exactly.
void RemoveColumn(std::string &sql, const std::string &def) {
    size_t at = sql.find(", " + def);
    if (at != std::string::npos) {
        sql.erase(at, def.size() + 2);
        return;
    }
    // The first column of a table has no comma in front of it, so the one behind it is taken
    // instead.
    at = sql.find(def + ", ");
    ASSERT_NE(at, std::string::npos) << def << " not in " << sql;
    sql.erase(at, def.size() + 2);
}

// The old bodies differ clearly from the current ones: this one only adds a comma to the cache. If
// the upgrade left it in place, the dump with sources would show it.
const char *const kOldKeywordTrigger =
    "CREATE TRIGGER ARTICLE_KEYWORDCache FOR Article_KeyWords\nACTIVE AFTER INSERT POSITION 0\nAS\nBEGIN\n"
    "  update articles set keywordCache = keywordCache || ',' where id = new.article_id;\nEND";
// Empties the whole cache when one link is removed, where the current trigger rebuilds it from the
// links that remain.
const char *const kOldKeywordDeleteTrigger =
    "CREATE TRIGGER ARTICLE_KEYWORDS_DEL FOR ARTICLE_KEYWORDS\nACTIVE AFTER DELETE POSITION 1\nAS\nBEGIN\n"
    "  update articles set keywordcache = '' where id = old.article_id;\nEND";

// Declares the three functions under the names the PSQL versions use, so the upgrade has to remove
// these before it can create its own. BuildOldSchema adds them for each version, and so the
// function step is expected in every upgrade case.
std::vector<std::string> ExternalFunctionDeclarations() {
    return {
        "DECLARE EXTERNAL FUNCTION F_UTF8BLOBSEARCH VARCHAR(1024), BLOB RETURNS INTEGER BY VALUE "
        "ENTRY_POINT 'F_UTF8BlobSearch' MODULE_NAME 'FBHlpUdf'",
        "DECLARE EXTERNAL FUNCTION F_UTF8BlobSearchExt VARCHAR(1024), BLOB RETURNS INTEGER BY VALUE "
        "ENTRY_POINT 'F_UTF8BlobSearchExt' MODULE_NAME 'FBHlpUdf'",
        "DECLARE EXTERNAL FUNCTION F_UTF8BlobEndsWith VARCHAR(1024), BLOB RETURNS INTEGER BY VALUE "
        "ENTRY_POINT 'F_UTF8BlobEndsWith' MODULE_NAME 'FBHlpUdf'",
    };
}

// The current schema with the changes of every step that version v had not received undone,
// the external-function declarations of the old server library, a few rows, and the version row
// (none when versionText is empty).
void BuildOldSchema(TestDb &db, int v, const std::optional<std::string> &versionText) {
    // Expects a database that has just been created and has no tables. It starts from the current
    // CREATE statements and undoes changes, so whoever adds an upgrade step must also add its
    // reversal here; otherwise the old database already has the new state and the step is not
    // really tested.
    std::vector<std::string> ddl;
    const auto &names = SchemaTableNames();
    for (int no = 0; no < cSchemaTableCount; ++no) {
        // The upper-case name is only for the comparisons below. The generator and trigger texts
        // further down get the name as the schema spells it.
        const std::string name = Upper(names[static_cast<size_t>(no)]);
        std::string sql = SchemaCreateTableSql(no);
        // Step 2 touches every table, so this comes before the branches by table name.
        // RemoveColumn fails the test if a table has no such column.
        if (Lacks(2, v))
            RemoveColumn(sql, "userid INTEGER DEFAULT 0 NOT NULL");
        if (name == "FOLDERS") {
            // Each condition is separate because a version can lack some of these and already have
            // others. A database at 1005 has the longer folder name from step 3 but not yet the
            // subscribed column from step 11.
            if (Lacks(1, v))
                RemoveColumn(sql, "weight SMALLINT DEFAULT 0 NOT NULL");
            if (Lacks(3, v))
                Replace(sql, "folderName VARCHAR(512)", "folderName VARCHAR(255)");
            if (Lacks(11, v))
                RemoveColumn(sql, "subscribed SMALLINT DEFAULT 0 NOT NULL");
        } else if (name == "SQLFILTERS") {
            // Step 11 adds this column to two tables, so it is undone both here and for FOLDERS.
            if (Lacks(11, v))
                RemoveColumn(sql, "subscribed SMALLINT DEFAULT 0 NOT NULL");
        } else if (name == "ARTICLES") {
            if (Lacks(5, v))
                Replace(sql, "keywordCache VARCHAR(3000)", "keywordCache VARCHAR(1000)");
            // Step 6 widens the time-zone columns in ARTICLES and in FEEDS. Both tables must be
            // narrowed under the same condition.
            if (Lacks(6, v)) {
                Replace(sql, "createdTZ VARCHAR(20)", "createdTZ VARCHAR(10)");
                Replace(sql, "modifiedTZ VARCHAR(20)", "modifiedTZ VARCHAR(10)");
            }
            // This column comes with step 18, the last numbered one, so every version from 1 to
            // 1020 lacks it. Other tests look for it to see that an upgrade ran through to its
            // end.
            if (Lacks(18, v))
                RemoveColumn(sql, "syncmodified TIMESTAMP");
        } else if (name == "KEYWORDS") {
            if (Lacks(7, v))
                Replace(sql, "value_ VARCHAR(512)", "value_ VARCHAR(255)");
        } else if (name == "ENCLOSURES") {
            if (Lacks(14, v))
                RemoveColumn(sql, "encLongDescr VARCHAR(1000) CHARACTER SET UTF8 DEFAULT '' NOT NULL");
            // Its limit is one version later than that of the column above: a database at 1017
            // already has encLongDescr but still lacks lastHTTPCode.
            if (Lacks(15, v))
                RemoveColumn(sql, "lastHTTPCode INTEGER DEFAULT 0 NOT NULL");
        } else if (name == "FEEDS") {
            if (Lacks(4, v))
                Replace(sql, "password_ VARCHAR(255)", "password_ VARCHAR(50)");
            if (Lacks(6, v)) {
                Replace(sql, "feedmodifiedTZ VARCHAR(20)", "feedmodifiedTZ VARCHAR(10)");
                Replace(sql, "feedCreatedTZ VARCHAR(20)", "feedCreatedTZ VARCHAR(10)");
            }
            if (Lacks(9, v))
                RemoveColumn(sql, "rtlEnabled SMALLINT DEFAULT 0 NOT NULL");
            // Before step 13 the column existed under another name, so it is renamed here and not
            // removed. At 1014 and 1015 it keeps its new name, since step 13 no longer runs there.
            if (Lacks(13, v))
                Replace(sql, "parentFeed INTEGER", "Reserved INTEGER");
        } else if (name == "VARIABLES") {
            if (Lacks(12, v))
                Replace(sql, "value_ VARCHAR(1000)", "value_ VARCHAR(255)");
        }
        ddl.push_back(sql);
        std::string idColumn = SchemaIdColumn(no);
        // Tables without an id column of their own, such as the pure link tables, get neither
        // generator nor trigger. The generator is created first because the trigger draws its
        // values from it.
        if (!idColumn.empty()) {
            ddl.push_back(GeneratorSql(names[static_cast<size_t>(no)]));
            ddl.push_back(IdTriggerSql(names[static_cast<size_t>(no)], idColumn));
        }
    }
    // Only the indexes of the original schema are made here. Those from AddedIndexes() stay absent
    // at every version, so each older database must receive them when it is next opened.
    for (const TSchemaIndex &index : SchemaIndexes()) {
        TIndexStatements s = IndexStatements(index.table, index.suffix, index.columns, index.unique);
        // Before step 8 the descending indexes existed under the same names but ascending.
        // Checking the name alone would not reveal this; only the direction differs.
        if (s.descending && Lacks(8, v))
            ddl.push_back("CREATE INDEX " + s.name + " ON " + s.table + "(" + index.columns + ")");
        else
            ddl.push_back(s.createSql);
    }
    // The condition is reversed on purpose: this index is brought by step 10 and is not part of a
    // fresh schema. A database beyond 1010 must already have it, because step 10 will not run
    // there to add it.
    if (!Lacks(10, v))
        ddl.push_back("CREATE INDEX delIndx ON articles(deleted)");
    // The same goes for the three indexes of step 17, so every upgraded database ends with all
    // four entries of kOlderIndexes, whatever version it started from.
    if (!Lacks(17, v)) {
        ddl.push_back("CREATE INDEX feedsLink_ ON feeds(link)");
        ddl.push_back("CREATE INDEX feedsType_ ON feeds(type_)");
        ddl.push_back("CREATE INDEX feedsLanguage_ ON feeds(language_)");
    }
    // At 1018 and below the old trigger bodies are used, and after that the current ones, since
    // step 16 would not replace them any more.
    if (Lacks(16, v)) {
        ddl.push_back(kOldKeywordTrigger);
        ddl.push_back(kOldKeywordDeleteTrigger);
    } else {
        ddl.push_back(KeywordCacheTriggerSql(false));
        ddl.push_back(KeywordCacheDeleteTriggerSql(false));
    }
    for (const std::string &d : ExternalFunctionDeclarations())
        ddl.push_back(d);
    // The schema must be committed before the inserts: Firebird cannot use a table in the
    // transaction that creates it.
    db.exec(ddl);

    // The rows refer to each other by id 1. That works because every generator starts at 0 and the
    // id triggers hand out 1 for the first row of each table. The columns named here exist in all
    // versions built above.
    std::vector<std::string> rows{
        "insert into folders(folderName) values('News')",
        "insert into feeds(title, link) values('A feed', 'http://127.0.0.1/feed')",
        "insert into articles(feed_id, title, body) values(1, 'First', 'Body text')",
        "insert into keywords(value_) values('kw')",
        "insert into article_keywords(article_id, keyword_id) values(1, 1)",
    };
    // The row is separate from v because the two can disagree: a schema at 0 may have no row, the
    // text "0" or the text "abc".
    if (versionText)
        rows.push_back(
            "insert into variables(type_, variableName_, value_) values('dbVerChk', 'dbtableVer', '" +
            *versionText + "')");
    db.exec(rows);
}

// The indexes that only upgraded databases carry.
const std::vector<std::string> kOlderIndexes{
    "INDEX DELINDX ON ARTICLES(DELETED)",
    "INDEX FEEDSLANGUAGE_ ON FEEDS(LANGUAGE_)",
    "INDEX FEEDSLINK_ ON FEEDS(LINK)",
    "INDEX FEEDSTYPE_ ON FEEDS(TYPE_)",
};

// A fresh database's schema, made once for the whole program.
const std::vector<std::string> &FreshDump() {
    // Made with the default options, so it holds bodies but no column positions and can only be
    // compared with a dump made in the same way. The lambda runs at the first call, and later
    // callers share the finished list.
    static const std::vector<std::string> dump = [] {
        testsupport::TempDir dir;
        TestDb db(dir / "fresh.fdb");
        db.create();
        Build(db);
        auto d = SchemaDump(db);
        db.close();
        return d;
    }();
    return dump;
}

// Works on a copy, so the shared fresh dump is not changed. The added lines go to the end and the
// list must be sorted again, because SchemaDump delivers sorted lines and the texts are compared
// in order.
std::vector<std::string> FreshDumpWithOlderIndexes() {
    std::vector<std::string> d = FreshDump();
    d.insert(d.end(), kOlderIndexes.begin(), kOlderIndexes.end());
    std::sort(d.begin(), d.end());
    return d;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// A fresh database

TEST(FreshDatabase, HasExactlyTheSchemaPageSizeAndVersion) {
    // The directory is declared before the database here and in the other tests. Objects are
    // destroyed in reverse order, so the connection is gone before the directory that holds its
    // file.
    testsupport::TempDir dir;
    TestDb db(dir / "nyrvo.fdb");
    db.create();
    BuildResult r = Build(db);

    // Positions are switched on and bodies off, which matches the way kFreshSchema is written.
    EXPECT_EQ(TrimNewlines(kFreshSchema), DumpText(db, {true, false}));
    // Compares the order too: the tables must be created in the order in which the schema lists
    // them.
    EXPECT_EQ(r.tablesCreated, SchemaTableNames());
    // Built as it is: no upgrade step, one version row.
    EXPECT_TRUE(r.steps.empty());
    EXPECT_TRUE(r.failed.empty());
    EXPECT_EQ("1", db.scalar("select count(*) from variables"));
    EXPECT_EQ("1021", VersionRow(db));
    // 16392 is asked for; the engine stores 16384.
    EXPECT_EQ(16384, db.conn.pageSizeOnDisk());
    // Position 0 means that the statement begins with ALTER. The word may appear later in a
    // statement, and a text without it gives npos, which also passes.
    for (const std::string &sql : r.statements)
        EXPECT_NE(0u, Upper(sql).find("ALTER ")) << sql;
}

TEST(FreshDatabase, ReopeningRunsNothingButReads) {
    testsupport::TempDir dir;
    TestDb db(dir / "nyrvo.fdb");
    db.create();
    Build(db);
    // Taken with trigger and function bodies, so a reopen that rewrote one of them would be
    // noticed at the end.
    std::string before = DumpText(db);
    db.close();

    db.open();
    BuildResult r = Build(db);
    EXPECT_TRUE(r.tablesCreated.empty());
    EXPECT_TRUE(r.steps.empty());
    EXPECT_EQ(1021, r.versionFound);
    // Without this the loop below would pass on an empty list and prove nothing. The builder must
    // at least have read the version.
    ASSERT_FALSE(r.statements.empty());
    for (const std::string &sql : r.statements)
        EXPECT_TRUE(IsRead(sql)) << sql;
    EXPECT_EQ(before, DumpText(db));
}

TEST(FreshDatabase, IdColumnsComeFromTheirGenerators) {
    testsupport::TempDir dir;
    TestDb db(dir / "nyrvo.fdb");
    db.create();
    Build(db);
    // The insert with an explicit id keeps 500 and does not draw from the generator. The next
    // automatic id is therefore 2, neither 3 nor 501.
    db.exec({"insert into feeds(title) values('one')",
             "insert into feeds(feed_id, title) values(500, 'given')",
             "insert into feeds(title) values('two')"});
    EXPECT_EQ("1", db.scalar("select feed_id from feeds where title='one'"));
    EXPECT_EQ("500", db.scalar("select feed_id from feeds where title='given'"));
    EXPECT_EQ("2", db.scalar("select feed_id from feeds where title='two'"));
    // An increment of 0 reads the generator without moving it.
    EXPECT_EQ("2", db.scalar("select gen_id(Feeds_id_gen, 0) from rdb$database"));
    // The version row took the first id of Variables.
    EXPECT_EQ("1", db.scalar("select id from variables"));
}

TEST(SchemaTexts, IndexNamesAndTheDescendingMarker) {
    // The "#DINDX" ending on the table name is a marker and not part of the name. It is cut off
    // before the table is used and turns the statement into CREATE DESCENDING INDEX.
    TIndexStatements d = IndexStatements("Articles#DINDX", "created", "created", false);
    EXPECT_EQ("IDX_Articles_created", d.name);
    EXPECT_EQ("Articles", d.table);
    EXPECT_EQ("DROP INDEX IDX_Articles_created", d.dropSql);
    EXPECT_EQ("CREATE DESCENDING INDEX IDX_Articles_created ON Articles(created)", d.createSql);
    // An empty suffix still leaves the underscore, so the index is called "IDX_Keywords_".
    // Existing databases are searched by this exact name.
    TIndexStatements u = IndexStatements("Keywords", "", "value_", true);
    EXPECT_EQ("CREATE UNIQUE INDEX IDX_Keywords_ ON Keywords(value_)", u.createSql);
    EXPECT_EQ("CREATE INDEX IDX_Feeds_1 ON Feeds(link)",
              IndexStatements("Feeds", "1", "link", false).createSql);
}

TEST(SchemaTexts, VersionTextsThatAreNotNumbersReadAsZero) {
    const std::vector<std::pair<std::string, int>> cases{
        {"1021", 1021}, {"1010", 1010}, {"-3", -3},   {"0", 0},           {"", 0},
        {"abc", 0},     {"10a", 0},     {" 1021", 0}, {"99999999999", 0}, {"-", 0},
    };
    // The whole text has to be a number: "10a" gives 0 and not 10, and a leading blank or a value
    // too large for an int also gives 0. Since 0 makes every upgrade step run, a damaged version
    // leads to too many checks rather than to skipped steps.
    for (auto &[text, v] : cases)
        EXPECT_EQ(v, ParseDbVersion(text)) << "'" << text << "'";
}

TEST(CreateMissingTables, AFailingTableStopsTheRunAndLeavesNoHalfOfIt) {
    testsupport::TempDir dir;
    TestDb db(dir / "nyrvo.fdb");
    db.create();
    // A view holds the name of table Links: its CREATE fails.
    db.exec(std::vector<std::string>{"CREATE TABLE other_ (x INTEGER)",
                                     "CREATE VIEW Links AS SELECT x FROM other_"});

    // The builder is used directly because Build would lose its lists when the exception passes
    // through.
    TkelpoGenerateTables gen(&db.conn);
    EXPECT_THROW(gen.CreateMissingTables(), std::exception);
    EXPECT_EQ(17u, gen.TablesCreated().size());
    EXPECT_TRUE(gen.StepsRun().empty());
    // Read back from the catalog to show that the 17 reported tables were really committed and
    // that the failure did not take them back. The view and its base table are filtered out.
    auto tables = db.column("select trim(rdb$relation_name) from rdb$relations where rdb$system_flag=0 "
                            "and rdb$view_blr is null and rdb$relation_name <> 'OTHER_'");
    EXPECT_EQ(17u, tables.size());
    // The failed table has left no generator behind. The next check shows that the run ended
    // there, since VARIABLES comes after LINKS; without that table there is no version row either.
    EXPECT_EQ("0", db.scalar("select count(*) from rdb$generators where rdb$generator_name='LINKS_ID_GEN'"));
    EXPECT_EQ("0", db.scalar("select count(*) from rdb$relations where rdb$relation_name='VARIABLES'"));
}

// ---------------------------------------------------------------------------------------------
// Upgrades

struct UpgradeCase {
    // Becomes part of the test's name, so it must be unique and may contain only letters, digits
    // and underscores.
    std::string label;
    std::optional<std::string> versionText; // none: no version row
    int v;                                  // the version the older schema was left at
    std::vector<int> steps;                 // steps expected to run
};

// Both ends are included: Range(3, 5) gives 3, 4, 5. A start beyond the end gives an empty list.
std::vector<int> Range(int from, int to) {
    std::vector<int> r;
    for (int i = from; i <= to; ++i)
        r.push_back(i);
    return r;
}

// Steps from..18, with step 13 in its place after 12 (12 covers up to 1015, 13 only up to 1013).
std::vector<int> StepsFrom(int from, bool withStep13 = true) {
    // The last two steps are not numbered with the rest: replacing the search functions and, at
    // the very end, stamping the version. StepsFrom(17) gives 17, 18 and then these two.
    std::vector<int> r;
    for (int s : Range(from, 18))
        if (s != 13 || withStep13)
            r.push_back(s);
    r.push_back(cStepBlobFunctions);
    r.push_back(cStepStampVersion);
    return r;
}

std::vector<UpgradeCase> UpgradeCases() {
    // These cases lie outside the regular versions. A version above the current one runs no
    // numbered step, but the old functions are still replaced and the row is set back to 1021, as
    // the test checks for every case.
    std::vector<UpgradeCase> cases{
        {"missing_row", std::nullopt, 0, StepsFrom(1)},
        {"zero", "0", 0, StepsFrom(1)},
        {"not_a_number", "abc", 0, StepsFrom(1)},
        {"negative", "-3", -3, {2, cStepBlobFunctions, cStepStampVersion}},
        {"v1", "1", 1, StepsFrom(2)},
        {"v1000", "1000", 1000, StepsFrom(2)},
        {"above_current", "1022", 1022, {cStepBlobFunctions, cStepStampVersion}},
        {"far_above_current", "5000", 5000, {cStepBlobFunctions, cStepStampVersion}},
    };
    // Finds the first step that version v still lacks. For 1003 the limits of steps 3 and 4 are
    // already passed and step 5 reaches 1005, so the expected run starts at 5. The search ends by
    // 18 at the latest, because that step still applies at 1020.
    for (int v = 1001; v <= 1020; ++v) {
        int from = 3;
        while (from <= 18 && !Lacks(from, v))
            ++from;
        // Only in this range do the steps not form one unbroken row. At 1012 and 1013 both 12 and
        // 13 run, but at 1014 and 1015 the list is 12, 14, 15 and so on.
        if (v >= 1012 && v <= 1015)
            cases.push_back({"v" + std::to_string(v), std::to_string(v), v, StepsFrom(12, v <= 1013)});
        else
            cases.push_back({"v" + std::to_string(v), std::to_string(v), v, StepsFrom(from)});
    }
    return cases;
}

// googletest finds this overload by the type of its argument and prints the label on a failure.
// Without it the structure would be printed as raw bytes.
void PrintTo(const UpgradeCase &c, std::ostream *os) {
    *os << c.label;
}

// Holds no state of its own. The class only ties the cases to the test below, and each run makes
// its own database.
class Upgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(Upgrade, EndsWithTheFreshSchemaPlusTheOlderIndexes) {
    const UpgradeCase &c = GetParam();
    testsupport::TempDir dir;
    TestDb db(dir / "old.fdb");
    db.create();
    BuildOldSchema(db, c.v, c.versionText);

    BuildResult r = Build(db);
    // The old database already has all tables, so none may be created; all differences have to be
    // closed by the upgrade steps.
    EXPECT_TRUE(r.tablesCreated.empty());
    EXPECT_EQ(c.steps, r.steps);
    // Reports each failed step with its message and continues, so one run shows all of them and
    // not only their number.
    for (auto &f : r.failed)
        ADD_FAILURE() << "step " << f.step << ": " << f.message;
    EXPECT_EQ("1021", VersionRow(db));
    // Compared without positions, as added columns stand at the end of their tables, but with
    // trigger and function bodies, which proves that the old ones were replaced.
    EXPECT_EQ(Join(FreshDumpWithOlderIndexes()), DumpText(db));
    // The rows survived and the added columns took their defaults.
    EXPECT_EQ("1",
              db.scalar("select count(*) from feeds where title='A feed' and rtlEnabled=0 and parentFeed=0"));
    EXPECT_EQ("1", db.scalar("select count(*) from articles where title='First' and userid=0"));

    // A second opening must find nothing left to do. A step that did not recognise its own result
    // would run its statements again here.
    db.close();
    db.open();
    BuildResult again = Build(db);
    EXPECT_TRUE(again.steps.empty());
    for (const std::string &sql : again.statements)
        EXPECT_TRUE(IsRead(sql)) << sql;
}

INSTANTIATE_TEST_SUITE_P(EveryVersionRange, Upgrade, ::testing::ValuesIn(UpgradeCases()),
                         [](const ::testing::TestParamInfo<UpgradeCase> &info) { return info.param.label; });

// Before, a missing version row ran only the first two steps and stamped the database current.
TEST(UpgradeDecisions, MissingVersionRowRunsEveryStep) {
    testsupport::TempDir dir;
    TestDb db(dir / "old.fdb");
    db.create();
    BuildOldSchema(db, 0, std::nullopt);
    BuildResult r = Build(db);
    EXPECT_EQ(StepsFrom(1), r.steps);
    // These two columns come from steps 18 and 13, well past the first two steps, so they show
    // that the later steps changed the database and were not merely listed.
    EXPECT_EQ("1", db.scalar("select count(*) from rdb$relation_fields where rdb$relation_name='ARTICLES' "
                             "and rdb$field_name='SYNCMODIFIED'"));
    EXPECT_EQ("1", db.scalar("select count(*) from rdb$relation_fields where rdb$relation_name='FEEDS' "
                             "and rdb$field_name='PARENTFEED'"));
}

// Whether an object exists is asked of the system tables: a current schema whose version row was
// lost runs every step but changes only what is missing (the older indexes), where the blind
// statements would all have been run again.
TEST(UpgradeDecisions, CurrentSchemaWithoutVersionRowChangesOnlyWhatIsMissing) {
    testsupport::TempDir dir;
    TestDb db(dir / "nyrvo.fdb");
    db.create();
    Build(db);
    db.execOne("delete from variables");

    BuildResult r = Build(db);
    // All 18 steps are listed as run although most change nothing: a step counts as run when its
    // checks were made.
    std::vector<int> expected = Range(1, 18);
    expected.push_back(cStepStampVersion); // the functions are in place
    EXPECT_EQ(expected, r.steps);
    EXPECT_TRUE(r.failed.empty());
    // Only the changing statements are kept, in the order they ran. The insert appears with
    // question marks because the list holds the statement text and not the bound values.
    std::vector<std::string> changes;
    for (const std::string &sql : r.statements)
        if (!IsRead(sql))
            changes.push_back(Squeeze(sql));
    EXPECT_EQ(
        Join({"CREATE INDEX delIndx ON articles(deleted)", "CREATE INDEX feedsLink_ ON feeds(link)",
              "CREATE INDEX feedsType_ ON feeds(type_)", "CREATE INDEX feedsLanguage_ ON feeds(language_)",
              "insert into Variables(type_,variableName_,value_) values(?,?,?)"}),
        Join(changes));
    EXPECT_EQ(Join(FreshDumpWithOlderIndexes()), DumpText(db));
    EXPECT_EQ("1021", VersionRow(db));
}

// One transaction for the whole upgrade let one failing step take every other step back at
// commit, or stamped the version over a step whose error had been swallowed.
struct FailingStepCase {
    std::string label;
    // Serves both as the state of the schema and as the version row. Here the two always agree.
    int v;
    std::vector<std::string> breakIt; // statements run on the older schema
    int failingStep;
};

void PrintTo(const FailingStepCase &c, std::ostream *os) {
    *os << c.label;
}

class UpgradeStepFailure : public ::testing::TestWithParam<FailingStepCase> {};

TEST_P(UpgradeStepFailure, TakesBackOnlyItsOwnStepAndLeavesTheVersion) {
    const FailingStepCase &c = GetParam();
    testsupport::TempDir dir;
    TestDb db(dir / "old.fdb");
    db.create();
    BuildOldSchema(db, c.v, std::to_string(c.v));
    db.exec(c.breakIt);

    // The second run starts from a database in which the other steps have already landed. It shows
    // that they can be repeated without error, while the broken step fails again and the version
    // stays where it was.
    for (int run = 0; run < 2; ++run) {
        BuildResult r = Build(db);
        // A fatal assertion, because the next lines read the first entry and an empty list would
        // be accessed out of range.
        ASSERT_EQ(1u, r.failed.size()) << "run " << run;
        EXPECT_EQ(c.failingStep, r.failed[0].step);
        EXPECT_FALSE(r.failed[0].message.empty());
        // Not stamped: the next open tries again.
        EXPECT_EQ(std::to_string(c.v), VersionRow(db));
    }
    // The other steps landed.
    EXPECT_EQ("1", db.scalar("select count(*) from rdb$relation_fields where rdb$relation_name='ARTICLES' "
                             "and rdb$field_name='SYNCMODIFIED'"));
    // The objects checked here belong to steps 17, 18 and 9, all later than the failing steps 4
    // and 8. They exist only if the run went on after the error.
    EXPECT_EQ("1", db.scalar("select count(*) from rdb$indices where rdb$index_name='FEEDSLINK_'"));
    EXPECT_EQ("1", db.scalar("select count(*) from rdb$relation_fields where rdb$relation_name='FEEDS' "
                             "and rdb$field_name='RTLENABLED'"));
    // The function replacement also ran in spite of the failure, so no external declaration is
    // left.
    EXPECT_EQ("0", db.scalar("select count(*) from rdb$functions where rdb$legacy_flag=1"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeStepFailure,
    ::testing::Values(
        // A procedure whose plan names the index: dropping it fails only at commit.
        FailingStepCase{"at_commit",
                        1008,
                        {"CREATE PROCEDURE newest_ RETURNS (r INTEGER) AS BEGIN FOR SELECT id FROM articles "
                         "WHERE created > current_timestamp PLAN (articles INDEX (IDX_ARTICLES_CREATED)) "
                         "INTO :r DO SUSPEND; END"},
                        8},
        // A column that cannot change its type: the statement itself fails.
        FailingStepCase{
            "at_statement",
            1001,
            {"ALTER TABLE feeds DROP password_", "ALTER TABLE feeds ADD password_ BLOB SUB_TYPE TEXT"},
            4}),
    [](const ::testing::TestParamInfo<FailingStepCase> &info) { return info.param.label; });

// Fragments of one statement are kept apart: "...IDX_ARTICLES_CREATED" + "ON ARTICLES" glued
// together failed, after the old index had been dropped.
TEST(UpgradeDecisions, StepEightLeavesTheDescendingIndex) {
    testsupport::TempDir dir;
    TestDb db(dir / "old.fdb");
    db.create();
    BuildOldSchema(db, 1008, "1008");
    // Makes sure that the starting point really is ascending; otherwise the check after the
    // upgrade would pass without step 8 having done anything. An unset type also counts as 0.
    ASSERT_EQ("0", db.scalar("select coalesce(rdb$index_type,0) from rdb$indices "
                             "where rdb$index_name='IDX_ARTICLES_CREATED'"));
    Build(db);
    EXPECT_EQ(
        "1", db.scalar("select rdb$index_type from rdb$indices where rdb$index_name='IDX_ARTICLES_CREATED'"));
}

// ---------------------------------------------------------------------------------------------
// Indexes added to the schema

// The indexes the queries need beyond the original schema: the keyword-side index that tag smart
// feeds start from, the descending index on modified that a newest-modified list walks, and the
// feed's own descending one that the next-update estimate takes its ten newest rows from, and the
// index that deleting a filter's values goes through. Each
// is made with its table in a new database, added at the next open to an older one (also one whose
// version already says current), and after that only looked for.
TEST(AddedIndexes, FreshAndOlderDatabasesGetEachIndexOnce) {
    // The name is spelled as the builder reports it, in mixed case, while the dump line and the
    // plan use the catalog's upper-case form.
    struct Added {
        std::string name;
        std::string line;
        std::string query;
        std::string plan;
    };
    // The order matters: the names are compared with IndexesAdded() as a list. The third query
    // sorts by both columns because only then does its order match the index; with feed_id fixed
    // by the condition the result is simply newest first.
    const std::vector<Added> added{
        {"IDX_Article_KeyWords_keyword", "INDEX IDX_ARTICLE_KEYWORDS_KEYWORD ON ARTICLE_KEYWORDS(KEYWORD_ID)",
         "select article_id from article_keywords where keyword_id = 1",
         "PLAN (ARTICLE_KEYWORDS INDEX (IDX_ARTICLE_KEYWORDS_KEYWORD))"},
        {"IDX_Articles_modified_desc", "INDEX IDX_ARTICLES_MODIFIED_DESC ON ARTICLES(MODIFIED) DESCENDING",
         "select first 10 id from articles order by modified desc",
         "PLAN (ARTICLES ORDER IDX_ARTICLES_MODIFIED_DESC)"},
        {"IDX_Articles_feed_modified",
         "INDEX IDX_ARTICLES_FEED_MODIFIED ON ARTICLES(FEED_ID,MODIFIED) DESCENDING",
         "select first 10 modified from articles where feed_id = 1 order by feed_id desc, modified desc",
         "PLAN (ARTICLES ORDER IDX_ARTICLES_FEED_MODIFIED)"},
        {"IDX_SQLFilterValues_node_id", "INDEX IDX_SQLFILTERVALUES_NODE_ID ON SQLFILTERVALUES(NODE_ID)",
         "delete from SQLFilterValues where node_id=1",
         "PLAN (SQLFILTERVALUES INDEX (IDX_SQLFILTERVALUES_NODE_ID))"},
    };
    std::vector<std::string> allNames;
    for (const Added &a : added)
        allNames.push_back(a.name);
    // Version 0 means an older schema without a version row, which is different from no version at
    // all, meaning a new database.
    struct Case {
        std::string label;
        std::optional<int> oldVersion; // none: a new database
    };
    for (const Case &c : {Case{"fresh", std::nullopt}, Case{"current_version", 1021}, Case{"v1010", 1010},
                          Case{"no_version_row", 0}}) {
        SCOPED_TRACE(c.label);
        testsupport::TempDir dir;
        TestDb db(dir / "nyrvo.fdb");
        db.create();
        if (c.oldVersion) {
            BuildOldSchema(db, *c.oldVersion,
                           *c.oldVersion ? std::optional<std::string>(std::to_string(*c.oldVersion))
                                         : std::nullopt);
            // Confirms that the older database starts without these indexes, so finding them later
            // is really the builder's work.
            for (const Added &a : added)
                ASSERT_EQ("0", db.scalar("select count(*) from rdb$indices where rdb$index_name='" +
                                         Upper(a.name) + "'"));
        }
        {
            TkelpoGenerateTables gen(&db.conn);
            gen.CreateMissingTables();
            EXPECT_TRUE(gen.FailedSteps().empty());
            // In a new database the indexes are made together with their tables and do not count
            // as added. An older database must report all of them, even when its version already
            // says 1021.
            EXPECT_EQ(c.oldVersion ? allNames : std::vector<std::string>{}, gen.IndexesAdded());
        }
        auto dump = SchemaDump(db);
        for (const Added &a : added) {
            // The count must be exactly 1: 0 would mean that the index is missing or has other
            // columns or another direction.
            EXPECT_EQ(1, std::count(dump.begin(), dump.end(), a.line)) << a.name;
            // The optimizer takes it.
            EXPECT_EQ(a.plan, db.plan(a.query));
        }
        EXPECT_EQ("1021", VersionRow(db));

        // The new connection and new builder must recognise the indexes by looking them up,
        // without trying to create them a second time.
        db.close();
        db.open();
        TkelpoGenerateTables again(&db.conn);
        again.CreateMissingTables();
        EXPECT_TRUE(again.IndexesAdded().empty());
        for (const std::string &sql : again.StatementsRun())
            EXPECT_TRUE(IsRead(sql)) << sql;
        dump = SchemaDump(db);
        for (const Added &a : added)
            EXPECT_EQ(1, std::count(dump.begin(), dump.end(), a.line)) << a.name;
    }
}

// The database works without the index, only slower: a failure to make it is listed, not raised.
TEST(AddedIndexes, AFailureIsListedAndNotRaised) {
    testsupport::TempDir dir;
    TestDb db(dir / "nyrvo.fdb");
    db.create(); // no tables at all: the index has no table to go on
    TkelpoGenerateTables gen(&db.conn);
    EXPECT_NO_THROW(gen.CreateAddedIndexes());
    // Fatal on a mismatch, since the lines below access entries 0 to 3. All of them are present,
    // so a failure on one index does not keep the next from being tried.
    ASSERT_EQ(AddedIndexes().size(), gen.FailedSteps().size());
    EXPECT_EQ(cStepAddedIndexes, gen.FailedSteps()[0].step);
    EXPECT_NE(std::string::npos, gen.FailedSteps()[0].message.find("IDX_Article_KeyWords_keyword"));
    EXPECT_EQ(cStepAddedIndexes, gen.FailedSteps()[1].step);
    EXPECT_NE(std::string::npos, gen.FailedSteps()[1].message.find("IDX_Articles_modified_desc"));
    EXPECT_NE(std::string::npos, gen.FailedSteps()[2].message.find("IDX_Articles_feed_modified"));
    EXPECT_NE(std::string::npos, gen.FailedSteps()[3].message.find("IDX_SQLFilterValues_node_id"));
    EXPECT_TRUE(gen.IndexesAdded().empty());
}

// ---------------------------------------------------------------------------------------------
// Index statistics

namespace {

// The statistic is 1 divided by the number of different values, so smaller is better. The cast
// gives a fixed number of decimals, which lets the tests compare exact text such as "0.200000",
// and an unset statistic reads as 0. The index name must be in upper case.
std::string Selectivity(TestDb &db, const std::string &index) {
    return db.scalar("select cast(coalesce(rdb$statistics, 0) as numeric(9,6)) from rdb$indices "
                     "where rdb$index_name='" +
                     index + "'");
}

// Stands for the next start of the program on the same file, so the database must already be open
// when it is called. It returns the indexes whose statistics were recomputed and, when asked, also
// the statements that were run.
std::vector<std::string> OpenAndBuild(TestDb &db, std::vector<std::string> *statements = nullptr) {
    db.close();
    db.open();
    TkelpoGenerateTables gen(&db.conn);
    gen.CreateMissingTables(); // recomputes stale statistics itself
    EXPECT_TRUE(gen.FailedSteps().empty());
    if (statements)
        *statements = gen.StatementsRun();
    return gen.StatisticsRefreshed();
}

bool Contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

// The schema's indexes are built on empty tables and Firebird never recomputes their statistics
// by itself: an index still at 0 is recomputed at the next refresh once its table has rows (tables
// still empty are left alone), and every index once the Articles generator has doubled.
TEST(IndexStatistics, StaleStatisticsAreRecomputedAtOpen) {
    testsupport::TempDir dir;
    TestDb db(dir / "nyrvo.fdb");
    db.create();
    {
        TkelpoGenerateTables gen(&db.conn);
        gen.CreateMissingTables();
        // Only Variables has a row yet (the version row).
        for (const std::string &name : gen.StatisticsRefreshed())
            EXPECT_EQ("VARIABLES", db.scalar("select trim(rdb$relation_name) from rdb$indices "
                                             "where rdb$index_name='" +
                                             name + "'"));
    }
    std::vector<std::string> rows;
    for (int i = 1; i <= 40; ++i) // five feeds, explicit ids: the generator stays at 0
        rows.push_back("insert into articles(id, feed_id, readstatus) values(" + std::to_string(i) + ", " +
                       std::to_string(1 + i % 5) + ", " + std::to_string(i % 2) + ")");
    db.exec(rows);
    // The 40 rows are in, but the statistic still has its value from the empty table. This is the
    // stale state that the next opening has to repair.
    EXPECT_EQ("0.000000", Selectivity(db, "IDX_ARTICLES_FEED_ID"));

    std::vector<std::string> refreshed = OpenAndBuild(db);
    EXPECT_TRUE(Contains(refreshed, "IDX_ARTICLES_FEED_ID"));
    EXPECT_TRUE(Contains(refreshed, "RDB$PRIMARY4") || Contains(refreshed, "IDX_ARTICLES_READSTATUS"));
    EXPECT_FALSE(Contains(refreshed, "IDX_WEBPAGES_"));                // its table is empty
    EXPECT_EQ("0.200000", Selectivity(db, "IDX_ARTICLES_FEED_ID"));    // 1 / 5 feeds
    EXPECT_EQ("0.500000", Selectivity(db, "IDX_ARTICLES_READSTATUS")); // 1 / 2 values
    EXPECT_EQ("0.000000", Selectivity(db, "IDX_WEBPAGES_"));

    // Computed once: the next open only reads.
    std::vector<std::string> statements;
    // Nothing may be recomputed although WEBPAGES still has statistics of 0: its table is empty,
    // so it must not be tried again at every opening.
    EXPECT_TRUE(OpenAndBuild(db, &statements).empty());
    for (const std::string &sql : statements)
        EXPECT_TRUE(IsRead(sql)) << sql;

    // Ten feeds now, but the generator is below the threshold: the old figure stays.
    rows.clear();
    // The new ids run from 41 to 80 and 1 + i % 10 gives feeds 1 to 10. The true figure is now 0.1
    // while the stored one stays at 0.2, so it is easy to see whether a refresh took place.
    for (int i = 41; i <= 80; ++i)
        rows.push_back("insert into articles(id, feed_id) values(" + std::to_string(i) + ", " +
                       std::to_string(1 + i % 10) + ")");
    db.exec(rows);
    db.execOne("alter sequence Articles_id_gen restart with " + std::to_string(cStatsMinArticleIds - 1));
    EXPECT_TRUE(OpenAndBuild(db).empty());
    EXPECT_EQ("0.200000", Selectivity(db, "IDX_ARTICLES_FEED_ID"));

    // At the threshold every index is recomputed, empty tables' too, and the generator is noted.
    db.execOne("alter sequence Articles_id_gen restart with " + std::to_string(cStatsMinArticleIds));
    // The figure now matches the ten feeds, 1 / 10. The index of the empty WEBPAGES table is
    // included this time, because this refresh goes over all indexes and not just those still at
    // 0.
    refreshed = OpenAndBuild(db);
    EXPECT_TRUE(Contains(refreshed, "IDX_ARTICLES_FEED_ID"));
    EXPECT_TRUE(Contains(refreshed, "IDX_WEBPAGES_"));
    EXPECT_EQ("0.100000", Selectivity(db, "IDX_ARTICLES_FEED_ID"));
    // This row keeps the generator value of the last full refresh. The next one is due when the
    // generator reaches twice that value.
    const std::string marker = "select value_ from variables where type_='dbStats' and "
                               "variableName_='articlesGenId'";
    EXPECT_EQ(std::to_string(cStatsMinArticleIds), db.scalar(marker));

    // Not doubled since: nothing; doubled: all again, the one marker row updated.
    db.execOne("alter sequence Articles_id_gen restart with " + std::to_string(2 * cStatsMinArticleIds - 1));
    // One below the doubled value must not trigger anything; the next statement moves the
    // generator exactly onto the limit.
    EXPECT_TRUE(OpenAndBuild(db).empty());
    db.execOne("alter sequence Articles_id_gen restart with " + std::to_string(2 * cStatsMinArticleIds));
    EXPECT_TRUE(Contains(OpenAndBuild(db), "IDX_ARTICLES_FEED_ID"));
    EXPECT_EQ(std::to_string(2 * cStatsMinArticleIds), db.scalar(marker));
    // A second full refresh must update the row and not insert another one, otherwise the table
    // would grow with each doubling.
    EXPECT_EQ("1", db.scalar("select count(*) from variables where type_='dbStats'"));
}

// ---------------------------------------------------------------------------------------------
// Text-search functions

// The old external declarations point into a library this server never loads; they are replaced
// by PSQL functions, also in a database that is otherwise current.
TEST(BlobFunctions, ExternalDeclarationsAreReplaced) {
    testsupport::TempDir dir;
    TestDb db(dir / "old.fdb");
    db.create();
    BuildOldSchema(db, 1021, "1021");
    // Checks the starting point: all three functions are external before the builder runs.
    ASSERT_EQ("3", db.scalar("select count(*) from rdb$functions where rdb$legacy_flag=1 "
                             "and rdb$module_name='FBHlpUdf'"));
    BuildResult r = Build(db);
    // Only the function step runs. The version already says 1021, so not even the stamp is
    // repeated, which shows that this step is decided by the functions and not by the version.
    EXPECT_EQ(std::vector<int>{cStepBlobFunctions}, r.steps);
    EXPECT_EQ(Join(FreshDumpWithOlderIndexes()), DumpText(db));
    // Calls the new function for real: 'body' is found at position 1 of "Body text" without regard
    // to case.
    EXPECT_EQ("1", db.scalar("select F_UTF8BLOBSEARCH('body', body) from articles"));
}

struct SearchCase {
    // A missing text or blob stands for SQL NULL, which the functions must handle differently from
    // an empty text.
    std::string function;
    std::optional<std::string> text;
    std::optional<std::string> blob;
    std::string expect; // "N" exactly, ">0", "<1"
};

TEST(BlobFunctions, AnswerWhatTheFilterSqlRelies) {
    testsupport::TempDir dir;
    TestDb db(dir / "nyrvo.fdb");
    db.create();
    Build(db);
    // The literal is split because B and C are hexadecimal digits and would otherwise be read as
    // part of the \xff escape. The length of 4 is the byte A, the byte 0xFF, then B and C.
    const std::string notUtf8("A\xff"
                              "BC",
                              4);
    // The emoji case shows that characters are counted: emoji 1, blank 2, STRASSE 3 to 9, blank
    // 10, so "straße" starts at 11. In bytes it would be 14, since the emoji takes four. It also
    // shows that ß does not match SS.
    const std::vector<SearchCase> cases{
        {"F_UTF8BLOBSEARCH", "hello", "Hello World", "1"}, // begins with it, any case
        {"F_UTF8BLOBSEARCH", "WORLD", "Hello World", "7"},
        {"F_UTF8BLOBSEARCH", "xyz", "Hello World", "0"},
        {"F_UTF8BLOBSEARCH", "ÄÖ", "xäöy", "2"},                                 // upper case beyond ASCII
        {"F_UTF8BLOBSEARCH", "straße", "\xF0\x9F\x98\x80 STRASSE straße", "11"}, // counts characters
        {"F_UTF8BLOBSEARCH", "", "Hello", "1"},
        {"F_UTF8BLOBSEARCH", "x", std::nullopt, "0"},
        {"F_UTF8BLOBSEARCH", std::nullopt, "x", "0"},
        {"F_UTF8BLOBSEARCH", "BC", notUtf8, "3"}, // not UTF-8: searched byte by byte
        {"F_UTF8BLOBSEARCHEXT", "world", "Hello World", "7"},
        {"F_UTF8BLOBSEARCHEXT", "nope", "Hello World", "0"},
        {"F_UTF8BLOBENDSWITH", "WORLD", "Hello World", ">0"},
        {"F_UTF8BLOBENDSWITH", "öy", "xÄÖY", ">0"},
        {"F_UTF8BLOBENDSWITH", "Hello", "Hello World", "<1"},
        {"F_UTF8BLOBENDSWITH", "a longer text than the blob", "blob", "<1"},
        {"F_UTF8BLOBENDSWITH", "World ", "Hello World", "<1"},
        {"F_UTF8BLOBENDSWITH", "", "Hello", ">0"},
        {"F_UTF8BLOBENDSWITH", "x", std::nullopt, "<1"},
        {"F_UTF8BLOBENDSWITH", "BC", notUtf8, ">0"},
        {"F_UTF8BLOBENDSWITH", "AB", notUtf8, "<1"},
    };
    // The same content is stored as a UTF8 text blob and as a binary blob, so each function can be
    // tried on both kinds in one query.
    db.execOne("create table probe_ (t VARCHAR(1024), b BLOB SUB_TYPE TEXT CHARACTER SET UTF8, raw BLOB)");
    for (const SearchCase &c : cases) {
        platform::fb::Transaction tr(&db.conn);
        tr.start();
        platform::fb::Query q(&tr);
        // The table must hold exactly one row per case, because the query below has no condition
        // and only its first row is read.
        q.sql().setText("delete from probe_");
        q.execute();
        q.sql().setText("insert into probe_(t, b, raw) values(?, ?, ?)");
        q.prepare();
        // False only for the content that is not valid UTF-8. It is not put into the UTF8 column,
        // and both calls then read the binary one. A missing blob counts as valid here and is
        // stored as NULL in both columns.
        bool utf8 = !c.blob || *c.blob != notUtf8;
        if (c.text) {
            q.setParamString(0, *c.text);
        } else {
            q.setParamNull(0);
        }
        if (c.blob && utf8) {
            q.setParamBlob(1, *c.blob);
        } else {
            q.setParamNull(1);
        }
        if (c.blob) {
            q.setParamBlob(2, *c.blob);
        } else {
            q.setParamNull(2);
        }
        q.execute();
        // Article bodies are text blobs, web pages binary ones.
        q.sql().setText("select " + c.function + "(t, " + (utf8 ? "b" : "raw") + "), " + c.function +
                        "(t, raw) from probe_");
        q.execute();
        int32_t fromText = q.fieldAsInt(0);
        int32_t fromRaw = q.fieldAsInt(1);
        // Even with a NULL argument the function must answer with a number. A NULL result would
        // make a filter condition unknown, and its negation too.
        EXPECT_FALSE(q.fieldIsNull(0));
        q.close();
        tr.commit();
        std::string label = c.function + "(" + c.text.value_or("NULL") + ", " + c.blob.value_or("NULL") + ")";
        // Some cases fix the exact position and others only the side of the limit, because for the
        // ending test it matters only whether the result is above 0.
        if (c.expect == ">0")
            EXPECT_GT(fromText, 0) << label;
        else if (c.expect == "<1")
            EXPECT_LT(fromText, 1) << label;
        else
            EXPECT_EQ(std::stoi(c.expect), fromText) << label;
        // For the binary blob only found or not found is compared, not the position.
        EXPECT_EQ(fromText > 0, fromRaw > 0) << label << " on a binary blob";
    }
}

TEST(BlobFunctions, SearchAMultiMegabyteBody) {
    testsupport::TempDir dir;
    TestDb db(dir / "nyrvo.fdb");
    db.create();
    Build(db);
    // 3,145,728 characters come before the searched text, far more than fits into a VARCHAR. The
    // functions must therefore read the blob to its end and cannot convert it to a string in one
    // go.
    std::string body(3 * 1024 * 1024, 'x');
    body += " Ende ÜBER";
    platform::fb::Transaction tr(&db.conn);
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText("insert into articles(title, body) values('big', ?)");
    q.prepare();
    q.setParamBlob(0, body);
    q.execute();
    // Insert and search share one transaction, which sees its own uncommitted row. Both conditions
    // must hold for that row: "ende" occurs near the end and "über" matches "ÜBER" as the last
    // word.
    q.sql().setText("select count(*) from articles where F_UTF8BLOBSEARCH(?, articles.body)>=1 "
                    "and F_UTF8BLOBENDSWITH(?, articles.body)>0");
    // The new statement text needs its own prepare() before its two parameters are set, in the
    // order of the question marks.
    q.prepare();
    q.setParamString(0, "ende");
    q.setParamString(1, "über");
    q.execute();
    EXPECT_EQ(1, q.fieldAsInt(0));
    q.close();
    tr.commit();
}

// ---------------------------------------------------------------------------------------------
// Keyword-cache triggers, on a fresh database and on one whose triggers came from the upgrade

class KeywordCache : public ::testing::TestWithParam<bool> {
protected:
    // With the parameter true, an older database is made first and Build upgrades it; with false,
    // Build creates everything. The rest is the same, so both ways must lead to triggers that
    // behave alike.
    void SetUp() override {
        db = std::make_unique<TestDb>(dir / "nyrvo.fdb");
        db->create();
        // From 1010 the triggers are replaced in place (the ALTER form).
        if (GetParam())
            BuildOldSchema(*db, 1010, "1010");
        Build(*db);
        // Removes the rows BuildOldSchema leaves behind, links first; in a fresh database these
        // deletes find nothing. The two articles get fixed ids so that the tests can name them.
        db->exec({"delete from article_keywords", "delete from articles", "delete from keywords",
                  "insert into articles(id, title) values(100, 'one')",
                  "insert into articles(id, title) values(200, 'other')"});
    }
    // The insert is all that is needed: the trigger on the link table writes the cache of the
    // article. Each call commits by itself, so cache() sees the result.
    void link(int keywordId, int articleId = 100) {
        db->execOne("insert into article_keywords(article_id, keyword_id) values(" +
                    std::to_string(articleId) + ", " + std::to_string(keywordId) + ")");
    }
    // The id comes from the generator and is read back by the text, which is unique in KEYWORDS.
    // The text is put straight into the SQL, so it must not contain a quote and cannot be added
    // twice.
    int keyword(const std::string &text) {
        db->execOne("insert into keywords(value_) values('" + text + "')");
        return std::stoi(db->scalar("select id from keywords where value_=?", {text}));
    }
    std::string cache(int articleId = 100) {
        return db->scalar("select keywordCache from articles where id=" + std::to_string(articleId));
    }

    // Must stay before db: members are destroyed in reverse order, and the database has to be
    // released before its directory.
    testsupport::TempDir dir;
    std::unique_ptr<TestDb> db;
};

TEST_P(KeywordCache, JoinsKeywordsAndRebuildsAfterDelete) {
    int a = keyword("a");
    int b = keyword("b");
    // The first keyword stands alone, and the separator ", " appears only from the second one on.
    // The link to article 200 checks that a trigger run touches only its own article.
    link(a);
    EXPECT_EQ("a", cache());
    link(b);
    EXPECT_EQ("a, b", cache());
    link(b, 200);
    EXPECT_EQ("b", cache(200));

    // Only the first of two keywords is removed, so the rest must be rebuilt without a leading
    // separator. Article 200 shares keyword b and must keep it.
    db->execOne("delete from article_keywords where article_id=100 and keyword_id=" + std::to_string(a));
    EXPECT_EQ("b", cache());
    EXPECT_EQ("b", cache(200));
    // With no links left the cache becomes an empty text and not NULL, as the column is NOT NULL.
    db->execOne("delete from article_keywords where article_id=100");
    EXPECT_EQ("", cache());
}

TEST_P(KeywordCache, CutsAtThreeThousandCharacters) {
    // Seven keywords of 512 two-byte characters: 3,596 characters joined, cut to the first 3,000.
    const std::vector<std::string> letters{"ä", "ö", "ü", "é", "ñ", "ç", "ø"};
    std::string joined;
    size_t joinedChars = 0;
    // The loop builds the expected text while it links the keywords, so it assumes that the
    // trigger joins them in this same order. Seven times 512 characters and six separators of two
    // make 3,596. The sixth link already goes past the limit, so the seventh must succeed without
    // changing the cache.
    for (const std::string &l : letters) {
        std::string text;
        for (int i = 0; i < 512; ++i)
            text += l;
        link(keyword(text));
        if (!joined.empty())
            joined += ", ", joinedChars += 2;
        joined += text;
        joinedChars += 512;
    }
    EXPECT_EQ(3596u, joinedChars);
    EXPECT_EQ("3000", db->scalar("select char_length(keywordCache) from articles where id=100"));
    // The cut counts characters, not bytes: it falls inside the sixth keyword.
    std::string prefix;
    size_t chars = 0;
    // Walks through the text by characters while i counts bytes. Five keywords and five separators
    // take up 2,570 characters, so the cut falls 430 characters into the sixth. The text contains
    // only ASCII and two-byte letters, which is why looking at the first byte is enough to know
    // the length.
    for (size_t i = 0; i < joined.size() && chars < 3000; ++chars) {
        size_t len = static_cast<unsigned char>(joined[i]) < 0x80 ? 1 : 2;
        prefix += joined.substr(i, len);
        i += len;
    }
    EXPECT_EQ(prefix, cache());
}

INSTANTIATE_TEST_SUITE_P(FreshAndUpgraded, KeywordCache, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // These names replace the default 0 and 1, so a failure shows
                             // directly whether the fresh or the upgraded triggers are concerned.
                             return std::string(info.param ? "upgraded_from_1010" : "fresh");
                         });
