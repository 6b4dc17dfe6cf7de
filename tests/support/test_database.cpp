/*
 * Creates databases with the full schema, either once as a template file to copy or afresh for a
 * TestDatabase, and runs SQL on the latter. count() goes through rows(), which gives every
 * statement its own transaction and turns the results into text.
 */
#include "support/test_database.h"

#include "kelpo_tables.h"

namespace testsupport {

const std::filesystem::path &TemplateDatabaseFile() {
    // Declared before file, so the folder exists when the lambda runs, once, on the first call.
    static TempDir dir;
    static const std::filesystem::path file = [] {
        const std::filesystem::path f = dir / "template.fdb";
        kelpo::TDbConnWrapper db;
        db.setFileName(f.string());
        db.setPageSize(16392);
        db.setAsyncWrites(true);
        db.create();
        kelpo::TkelpoGenerateTables(&db).CreateMissingTables();
        db.close();
        return f;
    }();
    return file;
}

void CopyTemplateDatabase(const std::filesystem::path &target) {
    // copy_file throws when the target already exists.
    std::filesystem::copy_file(TemplateDatabaseFile(), target);
}

TestDatabase::TestDatabase(const std::string &fileName) {
    conn.setFileName((dir / fileName).string());
    conn.setAsyncWrites(true);
    conn.create();
    kelpo::TkelpoGenerateTables(&conn).CreateMissingTables();
}

Rows TestDatabase::rows(const std::string &sql, const std::vector<std::string> &params) {
    platform::fb::Transaction tr(&conn);
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText(sql);
    q.prepare();
    // Parameters are numbered from 0, in the order of params.
    for (size_t i = 0; i < params.size(); ++i)
        q.setParamString(static_cast<int>(i), params[i]);
    q.execute();
    Rows out;
    while (!q.eof()) {
        std::vector<std::string> row;
        for (int c = 0; c < q.fieldCount(); ++c)
            row.push_back(q.fieldIsNull(c) ? "<null>" : q.fieldAsString(c));
        out.push_back(row);
        q.next();
    }
    q.close();
    tr.commit();
    return out;
}

int TestDatabase::count(const std::string &sql, const std::vector<std::string> &params) {
    Rows r = rows(sql, params);
    // The first column must read as a number: stoi throws on "<null>".
    return r.empty() ? 0 : std::stoi(r[0][0]);
}

} // namespace testsupport
