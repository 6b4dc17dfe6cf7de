// A fresh database file with the whole schema, in a folder of its own that is removed afterwards,
// and small helpers to run plain SQL against it in tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelpo_Compability.h"
#include "support/test_support.h"

namespace testsupport {

using Rows = std::vector<std::vector<std::string>>;

// A database file with the whole schema, made once per test program (and removed at its end): tests
// copy it to a folder of their own, which is far quicker than creating a database each time.
const std::filesystem::path &TemplateDatabaseFile();
// Copies the template to target (which must not exist yet).
void CopyTemplateDatabase(const std::filesystem::path &target);

struct TestDatabase {
    TempDir dir;
    kelpo::TDbConnWrapper conn;

    // Asynchronous writes: tests do not need the file to survive a power cut.
    explicit TestDatabase(const std::string &fileName = "test.fdb");

    // Runs one statement with text parameters in a transaction of its own; NULL columns read "<null>".
    Rows rows(const std::string &sql, const std::vector<std::string> &params = {});
    void exec(const std::string &sql, const std::vector<std::string> &params = {}) { rows(sql, params); }
    // The first column of the first row as a number (0 without rows).
    int count(const std::string &sql, const std::vector<std::string> &params = {});
};

} // namespace testsupport
