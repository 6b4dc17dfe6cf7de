/*
 * Exercises streams, job payloads, file helpers and the settings store against real files instead
 * of mocks. Tests that need the disk work in a TempDir, and the table-driven ones list inputs with
 * expected results in a local Case array and loop over it. The file helpers work as a chain:
 * UniqueFileName claims a name by creating a file there, and MoveFileWide may then replace that
 * placeholder with the finished download. The settings tests load a TConfiguration first, change
 * it through its methods, then compare both the values it returns and the bytes on disk. Some
 * tests change process-wide state, such as the file size limit and the umask.
 */
#include "kelpo_extclasses.h"

#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace kelpo;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

std::string str(const fs::path &p) {
    return p.string();
}

// A temporary folder on another file system than /tmp, when the machine has one.
class OtherFileSystemDir {
public:
    OtherFileSystemDir() {
        // mkdtemp overwrites the six X characters in this buffer, so it has to be a writable
        // string and not a literal. On success the same buffer holds the final path.
        std::string templ = "/dev/shm/nyrvo-test-XXXXXX";
        if (::mkdtemp(templ.data()))
            path_ = templ;
    }
    ~OtherFileSystemDir() {
        // The error_code overload keeps remove_all from reporting a failed cleanup by throwing,
        // which would end the program inside a destructor.
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Two paths share a file system when stat reports the same device number for both. If either stat
// fails the answer is false, the same as for different devices.
bool sameDevice(const fs::path &a, const fs::path &b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Keeps every file write of the process below a size for one scope ("disk full").
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write call fails with an error instead, and that is what the code under
        // test has to handle.
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved_;
        // Only the soft limit is lowered. An unprivileged process can't raise a hard limit again,
        // so changing that one would make the restore in the destructor fail.
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // The handler goes back only after the limit has been lifted. The other way round, a write
        // between the two steps could still raise the signal with its default action and kill the
        // test run.
        std::signal(SIGXFSZ, handler_);
    }

private:
    struct rlimit saved_ {};
    void (*handler_)(int) = nullptr;
};

// Takes the folder from the running binary and not from the working directory, so the expected
// default settings path holds wherever the tests are started.
std::string programFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Streams and the job payload

TEST(MemoryStream, ReadsWritesSeeksAndHashes) {
    TMemoryStream s;
    EXPECT_EQ(s.WriteBytes("hello"), 5);
    EXPECT_EQ(s.Size(), 5);
    // Two bytes back from the end of five is position 3. Writing "p!" there overwrites "lo", so
    // "hello" becomes "help!" and the size stays 5.
    EXPECT_EQ(s.Seek(-2, soEnd), 3);
    s.WriteBytes("p!");
    EXPECT_EQ(s.Bytes(), "help!");
    // Position 7 lies two bytes past the end of the five-byte content. The seek is allowed, and
    // the next write has to fill bytes 5 and 6.
    s.Seek(7, soBeginning);
    s.WriteBytes("x"); // a gap is zero-filled
    // The explicit length of 8 is needed because the text contains zero bytes; without it the
    // string would stop after "help!".
    EXPECT_EQ(s.Bytes(), std::string("help!\0\0x", 8));
    // The position was 8 after the last write, so shrinking to 3 must pull it back to the new end.
    s.SetSize(3);
    EXPECT_EQ(s.Position(), 3);
    // The position is already at the end here, yet all three bytes come back: ReadAllBytes doesn't
    // start at the current position.
    EXPECT_EQ(s.ReadAllBytes(), "hel");
    TMemoryStream abc("abc");
    // This is the well-known MD5 test value for "abc", in upper-case digits. A null stream gives
    // an empty text and not the digest of empty input.
    EXPECT_EQ(StreamMD5Hex(&abc), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(StreamMD5Hex(static_cast<TStream *>(nullptr)), "");
}

TEST(FileStreamExt, CreatesOpensAndReportsTheSystemsReason) {
    TempDir dir;
    const std::string name = str(dir / "body.bin");
    {
        // The inner scopes close each stream before the next one opens the same file, so the
        // reader sees the complete content and the share mode meets no open writer.
        TFileStreamExt out(name, fmCreate);
        EXPECT_EQ(out.WriteBytes("feed body"), 9);
    }
    {
        TFileStreamExt in(name, fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(in.Size(), 9);
        EXPECT_EQ(in.ReadAllBytes(), "feed body");
        EXPECT_EQ(in.Write("x", 1), -1); // opened for reading only
    }
    {
        TFileStreamExt again(name, fmCreate); // truncates
        EXPECT_EQ(again.Size(), 0);
    }
    struct Case {
        uint32_t mode;
        const char *verb;
    } cases[] = {{fmCreate, "create"}, {fmOpenReadWrite, "open"}, {fmOpenRead, "open"}};
    for (const auto &c : cases) {
        // The parent folder doesn't exist, so creating and opening both fail for the same system
        // reason. All modes throw EFCreateError, even the opening ones; only the verb in the
        // message differs.
        const std::string missing = str(dir / "no-such-folder" / "x.bin");
        try {
            TFileStreamExt s(missing, c.mode);
            FAIL() << "no exception";
        } catch (const EFCreateError &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Can't ") + c.verb + " file " + missing + " \r\nNo such file or directory");
        }
    }
}

// The kind number selects the stream: 1 and 2 get a fresh memory stream, 3 a file stream on the
// given name, 4 the caller's own stream, and 0 and 5 none. The caller's stream is passed in every
// case, to show that kinds other than 4 ignore it.
TEST(JobPayload, StreamDependsOnTheKind) {
    TempDir dir;
    TMemoryStream callers;
    struct Case {
        int kind;
        bool memory, file, callersOwn;
    } cases[] = {
        {1, true, false, false}, {2, true, false, false},  {3, false, true, false},
        {4, false, false, true}, {0, false, false, false}, {5, false, false, false},
    };
    for (const auto &c : cases) {
        const std::string file = str(dir / ("kind" + std::to_string(c.kind) + ".tmp"));
        TkelpoTrdJobPropClass job("http://example.org/feed", c.kind, file, &callers);
        EXPECT_EQ(job.Url, "http://example.org/feed");
        EXPECT_EQ(job.FileName, file);
        EXPECT_EQ(job.ResultCode, 0);
        EXPECT_TRUE(job.LastModified.empty());
        EXPECT_FALSE(job.Failed);
        // The caller's stream is a TMemoryStream too, so the cast alone would also accept kind 4.
        // The pointer comparison separates a stream made by the job from a borrowed one.
        EXPECT_EQ(dynamic_cast<TMemoryStream *>(job.Stream) != nullptr && job.Stream != &callers, c.memory)
            << c.kind;
        EXPECT_EQ(dynamic_cast<TFileStreamExt *>(job.Stream) != nullptr, c.file) << c.kind;
        EXPECT_EQ(job.Stream == &callers, c.callersOwn) << c.kind;
        EXPECT_EQ(job.StreamNotOwned, c.callersOwn) << c.kind;
        // Only kind 3 may leave a file on disk. The check runs while the job is still alive, so it
        // sees what the constructor did and not what the destructor left.
        EXPECT_EQ(fs::exists(file), c.file) << c.kind;
        if (!job.Stream && c.kind != 0 && c.kind != 5)
            ADD_FAILURE() << c.kind;
    }
    EXPECT_THROW(TkelpoTrdJobPropClass("u", 3, str(dir / "missing" / "x.tmp")), EFCreateError);
}

TEST(JobPayload, CallersStreamOutlivesThePayload) {
    TMemoryStream callers;
    {
        TkelpoTrdJobPropClass job("u", 4, "", &callers);
        job.Stream->WriteBytes("raw data");
        // The body of a gzip answer replaces the stream; the caller's one must stay alive.
        job.ReplaceStream(std::make_unique<TMemoryStream>("inflated"));
        // The flag describes the current stream. The replacement came in as a unique_ptr and
        // belongs to the job, so the flag must drop to false, or the new stream would never be
        // freed.
        EXPECT_FALSE(job.StreamNotOwned);
    }
    // Reading and then writing after the job is gone shows that its destructor neither freed nor
    // changed the borrowed stream.
    EXPECT_EQ(callers.Bytes(), "raw data");
    callers.WriteBytes("!");
    EXPECT_EQ(callers.Bytes(), "raw data!");

    TDummyClass dummy(7, "caf\xC3\xA9");
    EXPECT_EQ(dummy.Value, 7);
    EXPECT_EQ(dummy.Text, "caf\xC3\xA9");
}

// ---------------------------------------------------------------------------------------------
// File helpers

TEST(FileHelpers, FileExistsIsFalseForFoldersAndMissingNames) {
    TempDir dir;
    dir.write("a.txt", "x");
    EXPECT_TRUE(FileExistsWide(str(dir / "a.txt")));
    EXPECT_FALSE(FileExistsWide(str(dir.path())));
    EXPECT_FALSE(FileExistsWide(str(dir / "b.txt")));
    EXPECT_FALSE(FileExistsWide(""));
    EXPECT_TRUE(DeleteFileByWideName(str(dir / "a.txt")));
    // A second delete of the same name reports false, so the result tells whether this call
    // removed a file.
    EXPECT_FALSE(DeleteFileByWideName(str(dir / "a.txt")));
    EXPECT_FALSE(FileExistsWide(str(dir / "a.txt")));
}

// Positions count from 1 and the length includes the dot. In "show.mp3" the dot has index 4, which
// gives position 5 and length 4. When no extension is found, both numbers are 0 and the text is
// empty.
TEST(FileHelpers, SplitFileExtensionFindsTheLastDotOfTheLastSegment) {
    struct Case {
        const char *name;
        int32_t position, length;
        const char *extension;
    } cases[] = {
        {"show.mp3", 5, 4, ".mp3"},
        {"archive.tar.gz", 12, 3, ".gz"},
        {"/media/pod.casts/ep 1.ogg", 22, 4, ".ogg"},
        {"trailing.", 0, 0, ""},     // the only dot is the last character
        {"folder.d/name", 0, 0, ""}, // the only dot lies in a folder part
        {"noext", 0, 0, ""},
        {"", 0, 0, ""},
        {"caf\xC3\xA9.txt", 6, 4, ".txt"}, // byte positions
    };
    for (const auto &c : cases) {
        // The outputs start with values no case expects, so a path that returns without setting
        // them is caught.
        int32_t position = -1, length = -1;
        std::string extension = "stale";
        SplitFileExtension(c.name, position, length, extension);
        EXPECT_EQ(position, c.position) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(extension, c.extension) << c.name;
    }
}

// The number goes in front of the last extension, and the first free one wins. With "show.mp3" and
// "show(2).mp3" present the answer is "show(1).mp3", so gaps get filled. A name without an
// extension gets the number at its end.
TEST(FileHelpers, UniqueFileNameCountsUpPastExistingFiles) {
    struct Case {
        std::vector<const char *> present;
        const char *asked;
        const char *expected;
    } cases[] = {
        {{}, "show.mp3", "show.mp3"},
        {{"show.mp3"}, "show.mp3", "show(1).mp3"},
        {{"show.mp3", "show(1).mp3"}, "show.mp3", "show(2).mp3"},
        {{"show.mp3", "show(2).mp3"}, "show.mp3", "show(1).mp3"},
        {{"README"}, "README", "README(1)"},
        {{"a.tar.gz"}, "a.tar.gz", "a.tar(1).gz"},
    };
    for (const auto &c : cases) {
        // Each case gets an empty folder of its own, since files left by an earlier case would
        // shift the numbering.
        TempDir dir;
        for (const char *p : c.present)
            dir.write(p, "old content");
        const std::string got = UniqueFileName(str(dir / c.asked));
        EXPECT_EQ(got, str(dir / c.expected)) << c.asked;
        EXPECT_TRUE(FileExistsWide(got)) << "the result is claimed";
        for (const char *p : c.present)
            EXPECT_EQ(testsupport::readFile(dir / p), "old content");
    }
}

// Asked twice for one name, the literal search answers the same free name twice.
TEST(FileHelpers, UniqueFileNameNeverHandsOutOneNameTwice) {
    TempDir dir;
    const std::string asked = str(dir / "episode.mp3");
    EXPECT_EQ(UniqueFileName(asked), asked);
    EXPECT_EQ(UniqueFileName(asked), str(dir / "episode(1).mp3"));

    // 12 threads asking 15 times each give 180 names, far below the 1024 numbered candidates, so
    // the search never runs out here.
    constexpr int kThreads = 12, kPerThread = 15;
    std::mutex lock;
    std::vector<std::string> names;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string n = UniqueFileName(asked);
                // The lock guards only the result vector. UniqueFileName runs outside it, so the
                // calls really compete with each other.
                std::lock_guard<std::mutex> g(lock);
                names.push_back(n);
            }
        });
    for (auto &t : threads)
        t.join();
    std::set<std::string> distinct(names.begin(), names.end());
    // A set drops duplicates, so equal sizes mean that all the names differ. The two names claimed
    // before the threads started must not turn up again either.
    EXPECT_EQ(distinct.size(), names.size());
    EXPECT_EQ(distinct.count(asked), 0u);
    EXPECT_EQ(distinct.count(str(dir / "episode(1).mp3")), 0u);
    for (const auto &n : names)
        EXPECT_TRUE(FileExistsWide(n)) << n;
}

// After 1024 taken candidates the literal search returns the name itself, an existing file.
TEST(FileHelpers, UniqueFileNameAddsARandomPartWhenTheCountRunsOut) {
    TempDir dir;
    dir.write("show.mp3", "keep");
    // Together with the plain name this fills every candidate up to "show(1024).mp3".
    for (int n = 1; n <= 1024; ++n)
        dir.write("show(" + std::to_string(n) + ").mp3", "");
    const std::string got = UniqueFileName(str(dir / "show.mp3"));
    EXPECT_NE(got, str(dir / "show.mp3"));
    const std::string file = fs::path(got).filename().string();
    EXPECT_EQ(file.rfind("show(", 0), 0u) << file;
    EXPECT_EQ(file.substr(file.size() - 5), ").mp3") << file;
    // Only the length of the random part is fixed, at eight characters between the brackets,
    // because its content can't be predicted.
    EXPECT_EQ(file.size(), std::string("show(12345678).mp3").size()) << file;
    EXPECT_TRUE(FileExistsWide(got));
    EXPECT_EQ(testsupport::readFile(dir / "show.mp3"), "keep");
}

// The placeholder can't be created without its folder. The caller gets the name back unchanged and
// unclaimed, so the failure shows up later, when the file is really written.
TEST(FileHelpers, UniqueFileNameInAMissingFolderClaimsNothing) {
    TempDir dir;
    const std::string asked = str(dir / "gone" / "x.mp3");
    EXPECT_EQ(UniqueFileName(asked), asked);
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

// MOVEFILE_REPLACE_PLACEHOLDER allows replacing an empty file only, while
// MOVEFILE_REPLACE_EXISTING accepts one with content. This protects a file that someone else put
// under the claimed name in the meantime. A folder is refused even with both flags set.
TEST(FileHelpers, MoveReplacesOnlyWhatItsFlagsAllow) {
    struct Case {
        const char *what;
        const char *target; // nullptr: no target file; "" an empty one
        bool targetIsFolder;
        uint32_t flags;
        bool moved;
    } cases[] = {
        {"free name", nullptr, false, 0, true},
        {"existing file, no replace flag", "old", false, 0, false},
        {"existing file, replace", "old", false, MOVEFILE_REPLACE_EXISTING, true},
        {"claimed placeholder", "", false, MOVEFILE_REPLACE_PLACEHOLDER, true},
        {"someone's file under the claimed name", "old", false, MOVEFILE_REPLACE_PLACEHOLDER, false},
        {"empty file without the placeholder flag", "", false, MOVEFILE_COPY_ALLOWED, false},
        {"folder", nullptr, true, MOVEFILE_REPLACE_EXISTING | MOVEFILE_REPLACE_PLACEHOLDER, false},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string from = str(dir.write("download.tmp", "new body"));
        const std::string to = str(dir / "final.mp3");
        if (c.target)
            dir.write("final.mp3", c.target);
        if (c.targetIsFolder)
            fs::create_directory(to);
        const bool moved = MoveFileWide(from, to, c.flags | MOVEFILE_WRITE_THROUGH);
        EXPECT_EQ(moved, c.moved) << c.what;
        // The source disappears exactly when the move succeeds. After a refusal it must still be
        // there, since it holds the only copy of the download.
        EXPECT_EQ(fs::exists(from), !c.moved) << c.what;
        if (c.moved) {
            EXPECT_EQ(testsupport::readFile(to), "new body") << c.what;
        } else if (c.target) {
            EXPECT_EQ(testsupport::readFile(to), c.target) << c.what;
        }
    }
    TempDir dir;
    EXPECT_FALSE(MoveFileWide(str(dir / "missing"), str(dir / "x"), 0));
}

TEST(FileHelpers, EnclosureFlowMovesTheTemporaryFileOntoItsClaimedName) {
    TempDir dir;
    dir.write("show.mp3", "an earlier download");
    const std::string temp = str(dir.write("download20261221ab12cd34.tmp", "episode audio"));
    const std::string final = UniqueFileName(str(dir / "show.mp3"));
    // Stops the test here if the name is wrong, because the move below would otherwise work on an
    // unexpected file.
    ASSERT_EQ(final, str(dir / "show(1).mp3"));
    EXPECT_TRUE(MoveFileWide(temp, final,
                             MOVEFILE_REPLACE_PLACEHOLDER | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(testsupport::readFile(final), "episode audio");
    EXPECT_EQ(testsupport::readFile(dir / "show.mp3"), "an earlier download");
}

TEST(FileHelpers, MoveAcrossFileSystemsCopiesOnlyWhenAllowed) {
    TempDir dir;
    OtherFileSystemDir other;
    // Without a second device the move would be a plain rename and the copy path would not run, so
    // the test is skipped and does not pass by accident.
    if (other.path().empty() || sameDevice(dir.path(), other.path()))
        GTEST_SKIP() << "no second file system";
    const std::string from = str(dir.write("download.tmp", "payload"));
    const std::string to = str(other.path() / "final.mp3");
    EXPECT_FALSE(MoveFileWide(from, to, 0));
    // errno must be checked right after the failed move, before another call can change it. EXDEV
    // is the system's answer to a rename between file systems.
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(fs::exists(from));
    EXPECT_TRUE(MoveFileWide(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(testsupport::readFile(to), "payload");

    // Onto a claimed placeholder on the other side, and never onto someone's file.
    const std::string from2 = str(dir.write("download2.tmp", "second"));
    // "final.mp3" is taken by the first move, so the claim lands on "final(1).mp3".
    const std::string claimed = UniqueFileName(to);
    EXPECT_EQ(claimed, str(other.path() / "final(1).mp3"));
    // Permission to copy doesn't widen what may be replaced: the target holds "payload" and isn't
    // an empty placeholder. The source has to survive this refusal, because the next move uses it
    // again.
    EXPECT_FALSE(MoveFileWide(from2, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_PLACEHOLDER));
    EXPECT_EQ(testsupport::readFile(to), "payload");
    EXPECT_TRUE(MoveFileWide(from2, claimed, MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_PLACEHOLDER));
    EXPECT_EQ(testsupport::readFile(claimed), "second");
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(other.path()))
        left.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before comparing. "(" sorts before
    // ".", which puts "final(1).mp3" first.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"final(1).mp3", "final.mp3"})) << "no temporary copy is left";
}

// ---------------------------------------------------------------------------------------------
// Settings store

TEST(Configuration, NothingWorksBeforeItIsLoaded) {
    TConfiguration conf;
    EXPECT_EQ(conf.StoreKind(), 0);
    EXPECT_EQ(conf.Store(), nullptr);
    for (auto call : std::vector<std::function<void()>>{
             [&] { conf.CheckLoaded(); }, [&] { conf.ReadString("k", ""); },
             [&] { conf.WriteString("k", "v"); }, [&] { conf.ReadInteger("k", 1); },
             [&] { conf.AccessValue("conf", "k", false, ""); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const Exception &e) {
            EXPECT_STREQ(e.what(), "Configuration file not loaded !");
        }
    }
    EXPECT_FALSE(conf.WriteInteger("k", 1));
    try {
        conf.SetProxyInteger(cProxyPort, 1);
        ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(),
                     "Can't write to configuration file ! \r\nReason: Configuration file not loaded !");
    }
}

TEST(Configuration, LoadingAnOldFileWritesProxyEnabledFromTheServer) {
    struct Case {
        const char *server; // replaces the fixture's proxyserver line
        bool enabled;
    } cases[] = {{"  proxy.local  ", true}, {"   ", false}, {"", false}};
    for (const auto &c : cases) {
        TempDir dir;
        std::string text = testsupport::readFile(testsupport::dataFile("settings_proxy_without_enabled.ini"));
        // The 15 replaced characters are the 11 of "proxy.local" plus two spaces on each side.
        // Blanks alone count as no server, so that case must store proxyEnabled=0.
        text.replace(text.find("  proxy.local  "), 15, c.server);
        const fs::path file = dir.write("nyrvo.ini", text);
        TConfiguration conf;
        conf.LoadFromFile(str(file));
        EXPECT_EQ(conf.StoreKind(), 1);
        EXPECT_EQ(conf.ProxyEnabled(), c.enabled) << '"' << c.server << '"';
        const std::string after = testsupport::readFile(file);
        // The added line is expected to end in \r\n here, whereas a file the store creates itself
        // uses plain \n, as the setter test below shows.
        EXPECT_NE(after.find(std::string("proxyEnabled=") + (c.enabled ? "1" : "0") + "\r\n"),
                  std::string::npos)
            << after;
        EXPECT_EQ(conf.ProxyUserName(), "alice");
        EXPECT_EQ(conf.ProxyPort(), 3128);
        EXPECT_EQ(conf.BypassList(), "localhost;127.0.0.1");
        EXPECT_EQ(conf.ProxyPassword(), "");
    }
}

TEST(Configuration, AStoredProxyEnabledIsReadAndNotRewritten) {
    TempDir dir;
    // The server is set but proxyEnabled is 0. The stored value must win over the one derived from
    // the server, and loading must leave the file unchanged byte for byte.
    const fs::path file = dir.write("s.ini", "[conf]\nproxyserver=p.local\nproxyport=8080\nproxyEnabled=0\n");
    TConfiguration conf;
    conf.LoadFromFile(str(file));
    EXPECT_FALSE(conf.ProxyEnabled());
    EXPECT_EQ(conf.ProxyServer(), "p.local");
    EXPECT_EQ(testsupport::readFile(file), "[conf]\nproxyserver=p.local\nproxyport=8080\nproxyEnabled=0\n");
}

TEST(Configuration, BrowserProxySettingsKeepTheServerFields) {
    TempDir dir;
    TConfiguration conf;
    // Both files are loaded into the same object, as the rule concerns what a second load leaves
    // alone. With useBrowserProxySettings=1 the server and port of the first file stay.
    conf.LoadFromFile(str(dir.write("a.ini", "[conf]\nproxyserver=first.local\nproxyport=1111\n")));
    ASSERT_EQ(conf.ProxyServer(), "first.local");
    conf.LoadFromFile(str(
        dir.write("b.ini", "[conf]\nuseBrowserProxySettings=1\nproxyserver=second.local\nproxyport=2222\n")));
    EXPECT_EQ(conf.ProxyServer(), "first.local");
    EXPECT_EQ(conf.ProxyPort(), 1111);
    EXPECT_TRUE(conf.ProxyEnabled()); // the default follows the kept server
}

TEST(Configuration, MiscReadsGiveTheDefaultForEmptyAbsentAndNonNumbers) {
    TempDir dir;
    // The extra lines land in the last section of the fixture. "neg" and "plus" are found only if
    // that is the section ReadInteger looks in.
    const fs::path file = dir.write(
        "s.ini", testsupport::readFile(testsupport::dataFile("settings_proxy_without_enabled.ini")) +
                     "big=99999999999\nneg=-7\nplus=+5\nmixed=12abc\n");
    TConfiguration conf;
    conf.LoadFromFile(str(file));
    EXPECT_EQ(conf.ReadString("emptyvalue", "dflt"), "dflt");
    EXPECT_EQ(conf.ReadString("absent", "dflt"), "dflt");
    // Key lookup ignores letter case: the key is asked for as "WORD" and as "word" further down.
    EXPECT_EQ(conf.ReadString("WORD", "dflt"), "abc");
    struct Case {
        // A number has to fill the whole value and fit 32 bits. "12abc" gives the default and not
        // 12, and 99999999999 gives the default and not a cut-off value.
        const char *key;
        int32_t expected;
    } ints[] = {{"word", -1}, {"emptyvalue", -1}, {"absent", -1}, {"number", 42},
                {"big", -1},  {"neg", -7},        {"plus", 5},    {"mixed", -1}};
    for (const auto &c : ints)
        EXPECT_EQ(conf.ReadInteger(c.key, -1), c.expected) << c.key;
}

// The profile functions give a present but empty value as the empty text; the store gives the default.
TEST(Configuration, EmptyValuesOfAnySectionGiveTheDefault) {
    TempDir dir;
    TConfiguration conf;
    conf.LoadFromFile(str(dir.write("s.ini", "[conf]\nproxyport=\nproxyusername=\n[window]\nlayout=\n")));
    EXPECT_EQ(conf.AccessValue("window", "layout", false, "classic"), "classic");
    EXPECT_EQ(conf.AccessValue("conf", "proxyusername", false, "nobody"), "nobody");
    EXPECT_EQ(conf.Store()->ReadInteger("conf", "proxyport", 80), 80);
    EXPECT_TRUE(conf.Store()->ReadBool("conf", "proxyport", true));
}

TEST(Configuration, PasswordKeysAreScrambledInAnyLetterCase) {
    TempDir dir;
    const fs::path file = dir / "s.ini";
    TConfiguration conf;
    conf.LoadFromFile(str(file));
    conf.WriteString("sync_PassWord", "s3cret value");
    // The third argument of AccessValue chooses writing (true) or reading (false). The fourth is
    // the value to write or, when reading, the default.
    conf.AccessValue("mail", "SMTPPASSWORD", true, "mail pw");
    conf.WriteString("plainkey", "visible");
    const std::string text = testsupport::readFile(file);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("mail pw"), std::string::npos) << text;
    // The key keeps the spelling it was first written with. The later write through
    // "sync_password" changes this same line and adds no second one.
    EXPECT_NE(text.find("sync_PassWord=" + EncodeSettingsPassword("s3cret value")), std::string::npos)
        << text;
    EXPECT_NE(text.find("SMTPPASSWORD=" + EncodeSettingsPassword("mail pw")), std::string::npos) << text;
    EXPECT_NE(text.find("plainkey=visible"), std::string::npos) << text;
    EXPECT_EQ(conf.ReadString("SYNC_password", ""), "s3cret value");
    EXPECT_EQ(conf.AccessValue("mail", "smtppassword", false, ""), "mail pw");

    // Empty text is stored as nothing after the equals sign, not as a scrambled empty value, so
    // reading it back gives the default.
    conf.WriteString("sync_password", ""); // an empty password stays empty
    EXPECT_NE(testsupport::readFile(file).find("sync_PassWord=\n"), std::string::npos);
    EXPECT_EQ(conf.ReadString("sync_password", ""), "");
}

// The default of an absent password key used to be unscrambled like a stored value, which turned the
// clear default of "dbpassword" into garbage.
TEST(Configuration, AbsentPasswordKeyGivesItsDefaultInClear) {
    TempDir dir;
    TConfiguration conf;
    conf.LoadFromFile(str(dir / "s.ini"));
    EXPECT_EQ(conf.ReadString("dbpassword", "quiltborn"), "quiltborn");
    EXPECT_EQ(conf.AccessValue("misc", "smtppassword", false, "dflt"), "dflt");
    // Once a value is stored it goes through scrambling and back, and it takes precedence over the
    // default.
    conf.WriteString("dbpassword", "other");
    EXPECT_EQ(conf.ReadString("dbpassword", "quiltborn"), "other");
}

TEST(Configuration, ProxySettersWriteTheFileAndKeepTheFields) {
    TempDir dir;
    const fs::path file = dir / "nyrvo.ini";
    {
        TConfiguration conf;
        conf.LoadFromFile(str(file));
        conf.SetProxyString(cProxyUserName, "bob");
        conf.SetProxyString(cProxyPassword, "pa55");
        conf.SetProxyString(cProxyServer, "squid.local");
        conf.SetProxyInteger(cProxyPort, 3128);
        conf.SetProxyBoolean(cProxyEnabled, true);
        conf.SetProxyString(cBypassProxyForAddresses, "intranet;10.0.0.1");
        EXPECT_EQ(conf.ProxyPassword(), "pa55"); // the field keeps the clear text
        EXPECT_EQ(conf.ProxyPort(), 3128);
        // Only a setter of the matching type updates a field. The text "3129" reaches the file
        // while ProxyPort() stays 3128, and the reload below then reads 3129.
        conf.SetProxyString(cProxyPort, "3129"); // written, but no field changes
        EXPECT_EQ(conf.ProxyPort(), 3128);
        // The same holds for an integer sent to the server key: the field keeps its text, but the
        // file gets the number. The last string write puts "squid.local" back so that the reload
        // finds it.
        conf.SetProxyInteger(cProxyServer, 5);
        EXPECT_EQ(conf.ProxyServer(), "squid.local");
        conf.SetProxyInteger(cProxyServer, 0);
        conf.SetProxyString(cProxyServer, "squid.local");
    }
    const std::string text = testsupport::readFile(file);
    EXPECT_EQ(text.find("pa55"), std::string::npos);
    EXPECT_NE(text.find("proxypassword=" + EncodeSettingsPassword("pa55") + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("proxyEnabled=1\n"), std::string::npos) << text;
    // A second object has only the file to go by, so these checks prove what was saved and not
    // what the first object remembered.
    TConfiguration reloaded;
    reloaded.LoadFromFile(str(file));
    EXPECT_EQ(reloaded.ProxyUserName(), "bob");
    EXPECT_EQ(reloaded.ProxyPassword(), "pa55");
    EXPECT_EQ(reloaded.ProxyServer(), "squid.local");
    EXPECT_EQ(reloaded.ProxyPort(), 3129);
    EXPECT_TRUE(reloaded.ProxyEnabled());
    EXPECT_EQ(reloaded.BypassList(), "intranet;10.0.0.1");
}

// The type of the value decides whether it is written, not the key: even the text "t" is accepted
// for the port. Types outside the supported set are refused with their code at the end of the
// message, and int64_t and int8_t are refused although the value 1 would fit.
TEST(Configuration, ProxyValuesOfEveryIntegerKindAndUnknownKinds) {
    TempDir dir;
    const fs::path file = dir / "s.ini";
    TConfiguration conf;
    conf.LoadFromFile(str(file));
    struct Case {
        TConfigValue value;
        const char *written;
    } ok[] = {{int16_t(-3), "-3"},        {int32_t(8080), "8080"},    {uint8_t(200), "200"},
              {uint16_t(65000), "65000"}, {uint32_t(70000), "70000"}, {true, "1"},
              {std::string("t"), "t"}};
    for (const auto &c : ok) {
        conf.WriteProxyValue(cProxyPort, c.value);
        EXPECT_EQ(conf.Store()->ReadString("conf", "proxyport", ""), c.written);
    }
    struct Bad {
        TConfigValue value;
        int code;
    } bad[] = {{2.5, 5}, {int64_t(1), 20}, {int8_t(1), 16}, {std::monostate{}, 0}};
    for (const auto &c : bad) {
        try {
            conf.WriteProxyValue(cProxyPort, c.value);
            ADD_FAILURE() << "no exception for code " << c.code;
        } catch (const Exception &e) {
            EXPECT_EQ(std::string(e.what()),
                      "Can't write to configuration file ! \r\nReason: Write to configuration file failed ! "
                      "Unknown data type: " +
                          std::to_string(c.code));
        }
    }
}

// The file part is trimmed, lower-cased and given the extension .ini, so "Settings.CONF" opens
// "settings.ini". A missing or absent folder leads to the default file beside the program. A
// folder without a file part gets a file named after the program.
TEST(Configuration, FileLocationRules) {
    TempDir dir;
    fs::create_directory(dir / "data");
    const std::string exeName = fs::read_symlink("/proc/self/exe").filename().string();
    std::string lowerExe = exeName;
    std::transform(lowerExe.begin(), lowerExe.end(), lowerExe.begin(), ::tolower);
    const std::string defaultName = programFolder() + "/" + lowerExe + ".ini";
    ASSERT_EQ(TConfiguration::DefaultFileName(), defaultName);
    // Some cases really create the default file beside the test binary. Remembering whether it was
    // there before keeps the cleanup from deleting a file that this test didn't make.
    const bool defaultExisted = fs::exists(defaultName);

    const std::string d = str(dir / "data") + "/";
    struct Case {
        std::string given, opened;
    } cases[] = {
        {d + "Settings.CONF", d + "settings.ini"},
        {"  " + d + "  My.Ini  ", d + "my.ini"},
        {d + "noext", d + "noext.ini"},
        {d, d + lowerExe + ".ini"}, // no file part: named after the program
        {str(dir / "missing") + "/nyrvo.ini", defaultName},
        {"nyrvo.ini", defaultName}, // no folder part
        {"   ", defaultName},
    };
    for (const auto &c : cases) {
        TConfiguration conf;
        conf.LoadFromFile(c.given);
        ASSERT_NE(conf.Store(), nullptr);
        EXPECT_EQ(conf.Store()->FileName(), c.opened) << '"' << c.given << '"';
        EXPECT_TRUE(fs::exists(c.opened)) << c.opened;
    }
    if (!defaultExisted)
        fs::remove(defaultName);
}

TEST(Configuration, AFileThatCannotBeReadClosesTheStore) {
    TempDir dir;
    fs::create_directory(dir / "nyrvo.ini"); // a folder where the file should be
    TConfiguration conf;
    // A good file is loaded first, so the failure has an open store to close. Without it, the
    // final checks would only see the state of a new object.
    conf.LoadFromFile(str(dir.write("ok.ini", "[misc]\na=1\n")));
    ASSERT_EQ(conf.StoreKind(), 1);
    try {
        conf.LoadFromFile(str(dir / "nyrvo.ini"));
        FAIL() << "no exception";
    } catch (const Exception &e) {
        // Only the start of the message is compared, as the system's reason follows it.
        EXPECT_EQ(std::string(e.what()).rfind("Can't read configuration file ->\r\n", 0), 0u) << e.what();
    }
    EXPECT_EQ(conf.StoreKind(), 0);
    EXPECT_EQ(conf.Store(), nullptr);
}

// The profile functions create the file with the default mode (world-readable with the usual umask)
// and rewrite it in place.
TEST(Configuration, SettingsFileIsPrivateAndAFailedWriteLeavesItWhole) {
    TempDir dir;
    ::umask(022);
    const fs::path file = dir / "nyrvo.ini";
    TConfiguration conf;
    conf.LoadFromFile(str(file));
    // With umask 022 a plainly created file would be readable by everybody. The expected mode is
    // read and write for the owner alone.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Ten lines such as "key0=some value 0" take about 180 bytes, well above the 64-byte limit set
    // below, so rewriting the file has to fail partway.
    for (int i = 0; i < 10; ++i)
        conf.WriteString("key" + std::to_string(i), "some value " + std::to_string(i));
    const std::string before = testsupport::readFile(file);
    bool written = true;
    {
        // The result is kept in a variable and checked after the scope ends, so the test's own
        // output isn't written under the limit.
        FileSizeLimit full(64);
        written = conf.WriteInteger("key3", 123456);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(testsupport::readFile(file), before);
    // The value in memory must match the file again: a failed write may not leave the new number
    // visible to readers.
    EXPECT_EQ(conf.ReadString("key3", ""), "some value 3");
    size_t files = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir.path()))
        ++files;
    // One file in the folder means that the failed attempt left no partial copy behind.
    EXPECT_EQ(files, 1u);
    EXPECT_TRUE(conf.WriteInteger("key3", 123456));
    EXPECT_EQ(conf.ReadInteger("key3", 0), 123456);
}

// Workers read the proxy fields and misc keys while the user-interface thread writes them.
TEST(Configuration, ReadersAndWritersOnManyThreads) {
    TempDir dir;
    TConfiguration conf;
    conf.LoadFromFile(str(dir / "s.ini"));
    std::atomic<bool> done{false};
    // Readers count their failures in an atomic, and the main thread does the single check once
    // they have been joined.
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::string server = conf.ProxyServer();
                // An empty server is valid until the first write. After that, each value starts
                // with "proxy", so any other text would be a torn or mixed read.
                if (!server.empty() && server.rfind("proxy", 0) != 0)
                    badReads.fetch_add(1);
                const int32_t n = conf.ReadInteger("counter", 0);
                // 0 is the default before the first write and 40 is the last value written, so
                // anything outside that range was never stored.
                if (n < 0 || n > 40)
                    badReads.fetch_add(1);
                (void)conf.ReadString("sync_password", "");
            }
        });
    for (int i = 1; i <= 40; ++i) {
        conf.SetProxyString(cProxyServer, "proxy" + std::to_string(i) + ".local");
        ASSERT_TRUE(conf.WriteInteger("counter", i));
        conf.WriteString("sync_password", "pw" + std::to_string(i));
    }
    // Set only after the last write, so the readers overlap with the whole writing loop. They are
    // joined before the final values are checked.
    done = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(conf.ReadInteger("counter", 0), 40);
    EXPECT_EQ(conf.ReadString("sync_password", ""), "pw40");
    EXPECT_EQ(conf.ProxyServer(), "proxy40.local");
    EXPECT_FALSE(conf.ReadsFromWriteKey("counter"));
}
