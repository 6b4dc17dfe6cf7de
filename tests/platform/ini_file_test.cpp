#include "platform/ini_file.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::IniError;
using platform::IniFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path copyFixture(const TempDir &dir, const std::string &name) {
    fs::path target = dir / name;
    fs::copy_file(testsupport::dataFile(name), target);
    return target;
}

// The file with one line replaced, for comparing whole files after a write.
std::string replaceOnce(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::vector<fs::path> filesIn(const fs::path &dir) {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename());
    return out;
}

} // namespace

TEST(IniFile, ReadsAsTheProfileFunctionsDo) {
    IniFile ini(testsupport::dataFile("settings_crlf_bom.ini"));
    struct Case {
        const char *section, *key;
        std::optional<std::string> expected;
    } cases[] = {
        {"conf", "proxyserver", "proxy.example.org"}, // surrounding blanks trimmed
        {"CONF", "PROXYSERVER", "proxy.example.org"}, // sections and keys ignore letter case
        {"conf", "proxyport", "8080"},                // the first section of a name counts
        {"conf", "extra", std::nullopt},              // ... the second one is not read
        {"conf", "proxyusername", "  spaced user  "}, // matching double quotes removed, blanks inside kept
        {"conf", "quotedsingle", "it''s"},            // matching single quotes removed
        {"conf", "mismatched", "\"open only"},
        {"conf", "innerquotes", "say \"hi\" now"},
        {"conf", "empty", ""},
        {"conf", "emptyquoted", ""},
        {"conf", "# a comment line, not a key", std::nullopt},
        {"conf", "title", std::nullopt}, // belongs to misc
        {"misc", "indented", "kept as written"},
        {"misc", "title", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"misc", "equals", "a=b=c"},
        {"misc", "noequalsline", std::nullopt},
        {"", "orphan", std::nullopt}, // keys before any section belong to none
        {"nosuchsection", "proxyport", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ini.read(c.section, c.key), c.expected) << c.section << "/" << c.key;
    EXPECT_TRUE(ini.exists("Conf", "Empty"));
    EXPECT_FALSE(ini.exists("conf", "absent"));
}

TEST(IniFile, MissingFileReadsAsEmptyAndAFolderIsAnError) {
    TempDir dir;
    IniFile missing(dir / "none.ini");
    EXPECT_EQ(missing.read("misc", "x"), std::nullopt);
    fs::create_directory(dir / "folder.ini");
    IniFile folder(dir / "folder.ini");
    EXPECT_THROW(folder.read("misc", "x"), IniError);
    EXPECT_THROW(folder.write("misc", "x", "1"), IniError);
}

TEST(IniFile, WritingAKeyChangesOnlyItsLineAndKeepsBomCrlfAndComments) {
    TempDir dir;
    fs::path file = copyFixture(dir, "settings_crlf_bom.ini");
    const std::string before = testsupport::readFile(file);
    IniFile ini(file);

    ini.write("CONF", "proxyServer", "other.example.org"); // the line keeps its own spelling and spacing
    EXPECT_EQ(testsupport::readFile(file), replaceOnce(before, "ProxyServer = proxy.example.org \r\n",
                                                       "ProxyServer = other.example.org\r\n"));

    ini.write("misc", "Indented", "changed");
    EXPECT_EQ(ini.read("misc", "indented"), "changed");
    EXPECT_NE(testsupport::readFile(file).find("\r\n  indented = changed\r\n"), std::string::npos);
    EXPECT_EQ(ini.read("conf", "proxyserver"), "other.example.org");
}

TEST(IniFile, NewKeysGoAfterTheLastKeyOfTheirSectionAndNewSectionsAtTheEnd) {
    TempDir dir;
    fs::path file = copyFixture(dir, "settings_lf.ini");
    IniFile ini(file);
    ini.write("misc", "third", "3");
    ini.write("window", "top", "20"); // the file had no final line break
    ini.write("Network", "timeout", "30");
    EXPECT_EQ(testsupport::readFile(file), "[misc]\nfirst=1\nsecond=2\nthird=3\n\n; keys of the window\n"
                                           "[window]\nleft=10\ntop=20\n[Network]\ntimeout=30\n");

    TempDir other;
    fs::path crlf = copyFixture(other, "settings_crlf_bom.ini");
    IniFile ini2(crlf);
    ini2.write("misc", "added", "x");
    ini2.write("brandnew", "k", "v");
    const std::string text = testsupport::readFile(crlf);
    EXPECT_NE(text.find("equals=a=b=c\r\nadded=x\r\nnoequalsline\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 17), "[brandnew]\r\nk=v\r\n");
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(text.find("\n", 0), text.find("\r\n", 0) + 1); // still CRLF throughout
    for (size_t i = 0; (i = text.find('\n', i)) != std::string::npos; ++i)
        ASSERT_EQ(text[i - 1], '\r') << i;
}

TEST(IniFile, EveryValueReadsBackAsWritten) {
    TempDir dir;
    IniFile ini(dir / "round.ini");
    const std::string values[] = {
        "",
        "plain",
        " leading blank",
        "trailing blank ",
        "\tTab",
        "\"quoted\"",
        "'single'",
        "\"",
        "'",
        "a\"",
        "\"mixed'",
        "a=b",
        ";not a comment",
        "[not a section]",
        "Caf\xC3\xA9 \xF0\x9F\x98\x80",
        "  \"both\"  ",
    };
    int i = 0;
    for (const auto &v : values)
        ini.write("misc", "key" + std::to_string(i++), v);
    i = 0;
    for (const auto &v : values)
        EXPECT_EQ(ini.read("misc", "key" + std::to_string(i++)), v) << '[' << v << ']';
    // And through a second reader: nothing is cached.
    IniFile again(dir / "round.ini");
    EXPECT_EQ(again.read("MISC", "KEY5"), "\"quoted\"");
}

TEST(IniFile, TextsThatWouldBreakTheFileAreRefused) {
    TempDir dir;
    fs::path file = dir.write("s.ini", "[misc]\nname=old\n");
    IniFile ini(file);
    EXPECT_THROW(ini.write("misc", "name", "line one\nproxyserver=evil"), IniError);
    EXPECT_THROW(ini.write("misc", "name", "cr\rhere"), IniError);
    EXPECT_THROW(ini.write("misc", "a=b", "1"), IniError);
    EXPECT_THROW(ini.write("misc", "", "1"), IniError);
    EXPECT_THROW(ini.write("misc", "[x", "1"), IniError);
    EXPECT_THROW(ini.write("misc", " padded", "1"), IniError);
    EXPECT_THROW(ini.write("mi]sc", "k", "1"), IniError);
    EXPECT_THROW(ini.write("misc\n[conf", "k", "1"), IniError);
    EXPECT_EQ(testsupport::readFile(file), "[misc]\nname=old\n");
}

TEST(IniFile, NewFileIsReadableByItsOwnerOnlyAndAnExistingFileKeepsItsMode) {
    TempDir dir;
    IniFile fresh(dir / "new.ini");
    ::umask(022);
    fresh.write("misc", "password", "x");
    EXPECT_EQ(fs::status(dir / "new.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    fs::path shared = dir.write("shared.ini", "[misc]\na=1\n");
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    IniFile ini(shared);
    ini.write("misc", "a", "2");
    EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(IniFile, WritingThroughALinkReplacesTheFileItPointsTo) {
    TempDir dir;
    fs::path real = dir.write("real.ini", "[misc]\na=1\n");
    fs::create_symlink(real, dir / "link.ini");
    IniFile ini(dir / "link.ini");
    ini.write("misc", "a", "2");
    EXPECT_TRUE(fs::is_symlink(dir / "link.ini"));
    EXPECT_EQ(testsupport::readFile(real), "[misc]\na=2\n");
}

// An in-place write that fails half-way leaves a truncated file; the replacement leaves the old one.
TEST(IniFile, AWriteThatFailsHalfwayLeavesTheOldFileWhole) {
    TempDir dir;
    std::string old = "[misc]\n";
    for (int i = 0; i < 20; ++i)
        old += "key" + std::to_string(i) + "=value number " + std::to_string(i) + "\n";
    fs::path file = dir.write("settings.ini", old);
    IniFile ini(file);

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100; // the disk is "full" after 100 bytes of any file
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        ini.write("misc", "key3", "a new value that is a good deal longer than the old one");
    } catch (const IniError &) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(testsupport::readFile(file), old);
    EXPECT_EQ(filesIn(dir.path()), std::vector<fs::path>{"settings.ini"}) << "no temporary file is left";
    EXPECT_EQ(ini.read("misc", "key3"), "value number 3");
}

TEST(IniFile, AStaleTemporaryFileOfACrashedWriteChangesNothing) {
    TempDir dir;
    fs::path file = dir.write("settings.ini", "[misc]\na=1\n");
    dir.write(".settings.ini.Xy12Ab", "[misc]\na=half-writ"); // what a killed writer leaves
    IniFile ini(file);
    EXPECT_EQ(ini.read("misc", "a"), "1");
    ini.write("misc", "b", "2");
    EXPECT_EQ(testsupport::readFile(file), "[misc]\na=1\nb=2\n");
    EXPECT_EQ(testsupport::readFile(dir / ".settings.ini.Xy12Ab"), "[misc]\na=half-writ");
}

// A writer killed at random moments: the file always holds one whole version, never a mix.
TEST(IniFile, AWriterKilledMidWriteLeavesOneWholeVersion) {
    TempDir dir;
    const std::string a(4000, 'A'), b(4000, 'B');
    fs::path file = dir / "settings.ini";
    {
        IniFile ini(file);
        ini.write("misc", "big", a);
        ini.write("misc", "other", "kept");
    }
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            IniFile ini(file);
            for (int i = 0;; ++i)
                ini.write("misc", "big", i % 2 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + round * 3));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        IniFile ini(file);
        auto big = ini.read("misc", "big");
        ASSERT_TRUE(big.has_value()) << "round " << round;
        EXPECT_TRUE(*big == a || *big == b) << "round " << round << ": " << big->size() << " bytes";
        EXPECT_EQ(ini.read("misc", "other"), "kept") << "round " << round;
    }
}

TEST(IniFile, ThreadsWritingThroughOneStoreLoseNoKey) {
    TempDir dir;
    IniFile ini(dir / "s.ini");
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                ini.write("misc", "t" + std::to_string(t) + "k" + std::to_string(i), std::to_string(i));
                (void)ini.read("misc", "t0k0");
            }
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 6; ++t)
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ(ini.read("misc", "t" + std::to_string(t) + "k" + std::to_string(i)), std::to_string(i));
}
