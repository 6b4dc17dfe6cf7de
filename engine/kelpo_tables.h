// The database schema as statement texts, and the builder that makes a database file current:
// it creates every missing table with its generator, id trigger, indexes and extras, then upgrades
// an older schema step by step to the current version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelpo_Compability.h"

namespace kelpo {

// The schema version this build writes and expects.
constexpr int cDbTableVersion = 1021;
constexpr int cSchemaTableCount = 20;

// Where the schema version is kept: Variables row (type_, variableName_).
extern const char *const cDbVersionType; // "dbVerChk"
extern const char *const cDbVersionName; // "dbtableVer"

// Appended to a table name passed to the index builder: the index is made DESCENDING.
extern const char *const cDescIndexMarker; // "#DINDX"

// The 20 tables in the order they are checked and created.
const std::vector<std::string> &SchemaTableNames();
// "CREATE TABLE <name> (...)" of table tableNo (0..19).
const std::string &SchemaCreateTableSql(int tableNo);
// The id column filled by the table's generator; empty when the table has none.
std::string SchemaIdColumn(int tableNo);

// "CREATE GENERATOR <table>_id_gen".
std::string GeneratorSql(const std::string &table);
// The BEFORE INSERT trigger that fills idColumn from the generator when the insert leaves it null.
std::string IdTriggerSql(const std::string &table, const std::string &idColumn);

// One index of the schema: "IDX_" + table + "_" + suffix.
struct TSchemaIndex {
    std::string table; // may carry cDescIndexMarker
    std::string suffix;
    std::string columns;
    bool unique = false;
};
// The indexes made with each table, in table order.
const std::vector<TSchemaIndex> &SchemaIndexes();
// Indexes the queries need beyond those: made with their table in a new database, and added to
// an older one at every open when missing. IDX_Article_KeyWords_keyword (keyword_id) lets a tag
// smart feed start from the keyword's links instead of reading every article;
// IDX_Articles_modified_desc lets "order by articles.modified desc" walk the index and stop after
// the rows asked for, where the ascending IDX_Articles_modified cannot serve.
// IDX_SQLFilterValues_node_id lets deleting a filter's values find them without reading the table.
const std::vector<TSchemaIndex> &AddedIndexes();

// The statements of one index; a table name carrying cDescIndexMarker selects DESCENDING and the
// marker is left out of both the index name and the table name.
struct TIndexStatements {
    std::string name;
    std::string table;
    bool descending = false;
    std::string dropSql;   // "DROP INDEX <name>"
    std::string createSql; // "CREATE [UNIQUE |DESCENDING ]INDEX <name> ON <table>(<columns>)"
};
TIndexStatements IndexStatements(const std::string &tableArg, const std::string &suffix,
                                 const std::string &columns, bool unique);

// The two triggers that keep Articles.keywordCache equal to the article's keywords joined by ", "
// (cut to 3000 characters); alterForm gives the ALTER TRIGGER texts that replace them in place.
std::string KeywordCacheTriggerSql(bool alterForm);       // ARTICLE_KEYWORDCache
std::string KeywordCacheDeleteTriggerSql(bool alterForm); // ARTICLE_KEYWORDS_DEL
extern const char *const cKeywordCacheTrigger;            // "ARTICLE_KEYWORDCACHE"
extern const char *const cKeywordCacheDeleteTrigger;      // "ARTICLE_KEYWORDS_DEL"

// The three text-search functions the filter SQL calls, as PSQL functions (the server here loads
// no UDF libraries). Names as stored (upper-case) and their CREATE OR ALTER FUNCTION texts.
const std::vector<std::string> &BlobFunctionNames();
const std::vector<std::string> &BlobFunctionSql();

// Upgrade steps, numbered in the order they run. Step 20 replaces the text-search functions when
// one is missing or still an external (UDF) declaration; it runs before the stamp (19).
enum : int { cStepStampVersion = 19, cStepBlobFunctions = 20 };
// Listed under FailedSteps when an added index could not be made. Unlike a step it does not hold
// the version back: the indexes are checked at every open anyway.
enum : int { cStepAddedIndexes = 21 };
// Listed under FailedSteps when index statistics could not be recomputed; holds nothing back.
enum : int { cStepIndexStatistics = 22 };

// Index statistics (the selectivities the optimizer plans with) are computed only when an index is
// built, and the schema's indexes are built on empty tables. RefreshIndexStatistics recomputes them for
// the indexes still at 0 on a table that has rows, and for every index of the user tables once
// the Articles generator has reached cStatsMinArticleIds and at least doubled since the last
// recompute (its value then is kept in Variables as type_ "dbStats", variableName_ "articlesGenId").
// Cost on 300,000 articles: about 0.2 s for every index of the schema (file in the OS cache).
constexpr int64_t cStatsMinArticleIds = 1000;
extern const char *const cStatsVariableType; // "dbStats"
extern const char *const cStatsVariableName; // "articlesGenId"

// Reads the stored version text: decimal digits with an optional sign; anything else is 0.
int ParseDbVersion(const std::string &text);

class TkelpoGenerateTables {
public:
    struct TFailedStep {
        int step;
        std::string message;
    };

    // Lists the user tables that exist on the connection (upper-cased).
    explicit TkelpoGenerateTables(TDbConnWrapper *connection);
    ~TkelpoGenerateTables();
    TkelpoGenerateTables(const TkelpoGenerateTables &) = delete;
    TkelpoGenerateTables &operator=(const TkelpoGenerateTables &) = delete;

    // Creates every missing table with its extras, then runs UpgradeSchema. Raises on failure.
    void CreateMissingTables();
    // Brings an existing schema to cDbTableVersion, then makes the missing AddedIndexes.
    void UpgradeSchema();
    // Makes each index of AddedIndexes the database lacks (asked of RDB$INDICES), each in its own
    // transaction. A failure is listed under FailedSteps as cStepAddedIndexes and not raised.
    void CreateAddedIndexes();
    // Recomputes stale index statistics (see cStepIndexStatistics). A failure is listed under
    // FailedSteps as cStepIndexStatistics and not raised. Not run by an open yet: with true
    // statistics the optimizer drives the unordered filter statement (plain feed join) from Feeds
    // and sorts the whole result, 6 s instead of 30 ms on 300,000 articles.
    void RefreshIndexStatistics();

    // What the run found and did.
    const std::vector<std::string> &ExistingTables() const { return FTables; }
    const std::vector<std::string> &TablesCreated() const { return FTablesCreated; }
    // The version read before the upgrade (0 when missing or not a number).
    int VersionFound() const { return FVersionFound; }
    bool VersionRowFound() const { return FVersionRowFound; }
    // Upgrade steps that ran, in order (a step whose condition did not hold is not listed).
    const std::vector<int> &StepsRun() const { return FStepsRun; }
    // Steps whose statements failed or whose objects were still missing afterwards; while any is
    // listed the version is not stamped, so the next open tries again.
    const std::vector<TFailedStep> &FailedSteps() const { return FFailedSteps; }
    // Every statement text the builder executed, reads included, in order.
    const std::vector<std::string> &StatementsRun() const { return FStatements; }
    // Names of the AddedIndexes this run made in an existing database.
    const std::vector<std::string> &IndexesAdded() const { return FIndexesAdded; }
    // Indexes (names as stored) whose statistics this run recomputed, in order.
    const std::vector<std::string> &StatisticsRefreshed() const { return FStatisticsRefreshed; }

private:
    void ListTables();
    bool TableExists(const std::string &name) const;

    // Statements on the builder's own query, in the current transaction.
    void Exec(const std::vector<std::string> &lines);
    void Exec(const std::string &sql) { Exec(std::vector<std::string>{sql}); }
    // The first column of the first row as a number (0 when no row).
    int64_t ReadInt(const std::vector<std::string> &lines, const std::vector<std::string> &params);

    // Questions to the system tables (names compared upper-cased).
    bool ColumnExists(const std::string &table, const std::string &column);
    int ColumnCharLength(const std::string &table, const std::string &column); // -1 when missing
    bool IndexExists(const std::string &name);
    bool IndexDescending(const std::string &name);
    bool TriggerExists(const std::string &name);
    bool TriggerIsCurrent(const std::string &name, int type, int position, const std::string &createSql);
    bool KeywordTriggersCurrent(bool cacheTrigger, bool deleteTrigger);
    bool FunctionIsExternal(const std::string &name);
    bool FunctionIsPsql(const std::string &name);
    bool BlobFunctionsInPlace();

    // Extras of a table created in the current transaction.
    void CreateIndex(const TSchemaIndex &index);
    void CreateBlobFunctions();

    // Parts of the upgrade steps (each checks first, then changes what is missing).
    void AddColumn(const std::string &table, const std::string &column, const std::string &alterSql);
    void WidenColumn(const std::string &table, const std::string &column, int length,
                     const std::string &alterSql);
    void DropKeywordTriggers();
    void CreateKeywordTriggers();
    void RunStep(int step, void (TkelpoGenerateTables::*apply)(), bool (TkelpoGenerateTables::*done)(),
                 bool raiseErrors);
    void Commit();
    void Rollback();

    void Step1();
    bool Step1Done();
    void Step2();
    bool Step2Done();
    void Step3();
    bool Step3Done();
    void Step4();
    bool Step4Done();
    void Step5();
    bool Step5Done();
    void Step6();
    bool Step6Done();
    void Step7();
    bool Step7Done();
    void Step8();
    bool Step8Done();
    void Step9();
    bool Step9Done();
    void Step10();
    bool Step10Done();
    void Step11();
    bool Step11Done();
    void Step12();
    bool Step12Done();
    void Step13();
    bool Step13Done();
    void Step14();
    bool Step14Done();
    void Step15();
    bool Step15Done();
    void Step16();
    bool Step16Done();
    void Step17();
    bool Step17Done();
    void Step18();
    bool Step18Done();
    void StepBlobFunctions();
    bool StepBlobFunctionsDone();

    TDbConnWrapper *FConnection;
    TTranWrapper *FTran = nullptr;
    TQueryWrapper *FQuery = nullptr;
    std::vector<std::string> FTables;
    std::vector<std::string> FTablesCreated;
    int FVersionFound = 0;
    bool FVersionRowFound = false;
    std::vector<int> FStepsRun;
    std::vector<TFailedStep> FFailedSteps;
    std::vector<std::string> FStatements;
    std::vector<std::string> FIndexesAdded;
    std::vector<std::string> FStatisticsRefreshed;
};

} // namespace kelpo
