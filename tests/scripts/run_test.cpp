// scripts/run.sh as a pipe sees it: the real script runs, copied beside stand-ins of the installer and
// the build that print as ninja does, and starts the built host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/script_server.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

fs::path buildFolder() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// Before, every run printed ninja's lines on standard output ahead of the command's own.
TEST(RunScript, TheBuildsProgressGoesToStandardError) {
    if (!fs::exists(buildFolder() / "tools/nyrvo-host"))
        GTEST_SKIP() << "build the nyrvo-host target first";
    testsupport::TempDir tmp;
    fs::create_directories(tmp.path() / "scripts");
    fs::copy_file(fs::path(NYRVO_TEST_DATA_DIR) / "../../scripts/run.sh", tmp.path() / "scripts/run.sh");
    const std::string ninja = "#!/bin/sh\necho '[1/2] Building CXX object tools/nyrvo-host.cpp.o'\n"
                              "echo 'ninja: no work to do.'\n";
    tmp.write("scripts/install-deps.sh", "#!/bin/sh\necho 'all packages present'\n");
    tmp.write("scripts/build.sh", ninja);
    for (const char *name : {"run.sh", "install-deps.sh", "build.sh"})
        fs::permissions(tmp.path() / "scripts" / name, fs::perms::owner_all);

    const std::string line = "NYRVO_BUILD_DIR='" + buildFolder().string() + "' XDG_DATA_HOME='" +
                             tmp.path().string() + "' '" + (tmp.path() / "scripts/run.sh").string() +
                             "' host --help";
    int status = -1;
    const std::string out = testsupport::captureProgram({"/bin/sh", "-c", line + " 2>/dev/null"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.rfind("usage: nyrvo-host", 0), 0u) << out;
    EXPECT_FALSE(contains(out, "ninja")) << out;
    EXPECT_FALSE(contains(out, "packages")) << out;
    const std::string err =
        testsupport::captureProgram({"/bin/sh", "-c", line + " 2>&1 >/dev/null"}, &status);
    EXPECT_TRUE(contains(err, "[1/2] Building")) << err;
    EXPECT_TRUE(contains(err, "all packages present")) << err;
}
