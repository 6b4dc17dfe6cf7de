/*
 * Tests the Firebird session layer (Database, Transaction, Query and the lock folder choice)
 * against real database files in temporary folders. The FirebirdSession fixture creates a fresh
 * database for a test, and exec and scalarString run single statements in transactions of their
 * own. Cases that need a second process or another user start this same program again through
 * Child. A static ChildMode object sees NYRVO_FB_CHILD before main, does the requested job and
 * exits, so the test runner never starts there. Parent and child talk over two pipes: lines of
 * text come back, and closing the child's input tells a holding child to finish.
 */
#include "platform/firebird_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/test_support.h"

// Declared here because Child copies the whole environment by hand to build the one it passes to
// the new process.
extern char **environ;

namespace fs = std::filesystem;
using namespace platform::fb;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Runs one statement in its own transaction.
void exec(Database &db, const std::string &sql) {
    // The Query is declared after its Transaction, so it is destroyed first. An error from execute
    // leaves before the commit, and the caller gets the exception.
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    q.sql().add(sql);
    q.execute();
    tr.commit();
}

// Returns the first column of the first row as text. A result without rows gives the marker <eof>,
// which a comparison can tell apart from an empty or NULL value. The value is copied out before
// the commit ends the transaction.
std::string scalarString(Database &db, const std::string &sql) {
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    q.sql().add(sql);
    q.execute();
    std::string v = q.eof() ? std::string("<eof>") : q.fieldAsString(0);
    tr.commit();
    return v;
}

// ---------------------------------------------------------------------------------------------
// Child processes: the test program runs itself with NYRVO_FB_CHILD set (before main) to hold a
// database open from another process, or to act as a non-root user.

int childHold(const std::string &path) {
    // Prints "ready" once the file is open, then blocks on standard input until the parent closes
    // its end of the pipe. An open error is printed in place of "ready", so the parent's first
    // readLine shows what went wrong.
    try {
        Database db;
        db.setFileName(path);
        db.open();
        std::printf("ready\n");
        // Standard output is a pipe here and therefore fully buffered. Without the flush the
        // parent would wait for a line that is still in this process.
        std::fflush(stdout);
        char c;
        // Bytes received are ignored. End of input or a read error ends the wait, so the database
        // is also let go when the parent dies.
        while (::read(0, &c, 1) > 0) {
        }
        db.close();
        return 0;
    } catch (const std::exception &e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}

// Prints exactly four lines on success, LOCK, ROUNDTRIP, ROOTDB and RODIR in that order, and
// NonRootUserCreatesAndOpensADatabase checks them by position. A new line here needs a matching
// change there.
int childNonRoot(const std::string &work, const std::string &rootDb) {
    try {
        // The environment is prepared before the first Database is used, and the folder it reports
        // is what the parent compares with the user's own cache folder.
        std::printf("LOCK %s\n", prepareEmbeddedEnvironment().c_str());
        {
            Database db;
            db.setFileName(work + "/user.fdb");
            db.create();
            exec(db, "create table t (v varchar(20))");
            exec(db, "insert into t values ('made by user')");
            db.close();
            // Closing and opening again makes the select read what reached the file, through a new
            // attachment.
            db.open();
            std::printf("ROUNDTRIP %s\n", scalarString(db, "select v from t").c_str());
        }
        {
            Database db;
            db.setFileName(rootDb);
            db.open();
            std::printf("ROOTDB %s\n", scalarString(db, "select v from t").c_str());
        }
        // This failure is the expected result, so it has its own handler and does not turn into
        // exit code 1.
        try {
            Database db;
            db.setFileName(work + "/ro/x.fdb");
            db.create();
            std::printf("RODIR created\n");
        } catch (const Error &e) {
            std::string m = e.what();
            // Firebird messages can span several lines. Joining them with a bar keeps the report
            // to one line, as the parent counts lines.
            for (char &c : m)
                if (c == '\n')
                    c = '|';
            std::printf("RODIR %s\n", m.c_str());
        }
        return 0;
    } catch (const std::exception &e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}

// Works by having a constructor with side effects: the static object below is built before main.
// Without the variable it returns at once and the program goes on as a normal test run.
struct ChildMode {
    ChildMode() {
        const char *mode = std::getenv("NYRVO_FB_CHILD");
        if (!mode)
            return;
        std::string m = mode;
        // Exit code 2 marks a mode name that matches neither job. The jobs themselves return 0 or
        // 1.
        int rc = 2;
        if (m == "hold")
            rc = childHold(std::getenv("NYRVO_FB_PATH"));
        if (m == "nonroot")
            rc = childNonRoot(std::getenv("NYRVO_FB_WORK"), std::getenv("NYRVO_FB_ROOTDB"));
        // _Exit skips static destructors and does not flush stdio, so the flush must come first or
        // the last lines of the report would be lost.
        std::fflush(stdout);
        std::_Exit(rc);
    }
};
ChildMode childMode;

// A child process with its standard input and output connected to this one. It owns the process id
// and both pipe ends, and finish releases them; the destructor calls finish too, so a test that
// returns early still reaps its child.
struct Child {
    pid_t pid = -1;
    int toChild = -1;
    FILE *fromChild = nullptr;

    Child(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv) {
        int in[2], out[2];
        // The child reads from in and writes to out, so the parent keeps in[1] and out[0].
        if (::pipe(in) || ::pipe(out))
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep a copy of the write end of its own input. If it did, closing the
        // parent's end would not produce end of input and childHold would wait forever.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // The extra entries go in front of the inherited ones, so a lookup that takes the first
        // match finds them even if the same name is already set.
        std::vector<std::string> env = extraEnv;
        for (char **e = environ; *e; ++e)
            env.push_back(*e);
        std::vector<char *> argv, envp;
        // The spawn call wants char pointers without const. The pointers refer to the caller's
        // strings and to env, and both outlive the call.
        for (auto &a : const_cast<std::vector<std::string> &>(args))
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The p variant searches PATH, which lets a test name a plain command such as runuser as
        // well as a full path.
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        // The parent drops the child's pipe ends whether or not the spawn worked. While it held
        // out[1] itself, reading fromChild would never reach end of file.
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0)
            throw std::runtime_error("spawn failed");
        toChild = in[1];
        fromChild = ::fdopen(out[0], "r");
    }
    // Returns one line without its newline, or an empty string at end of output. An empty line
    // looks the same as the end, so a child's report must not contain one. A line that does not
    // fit the 4096 byte buffer comes back in pieces.
    std::string readLine() {
        char buf[4096];
        if (!std::fgets(buf, sizeof buf, fromChild))
            return std::string();
        std::string s = buf;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    // Closes the child's input, waits for it to exit and returns its exit code, or -1 if it was
    // ended by a signal. The input is closed before the wait, because a holding child exits only
    // after it sees end of input. Members are reset along the way, so the later call from the
    // destructor has nothing left to release.
    int finish() {
        if (toChild >= 0)
            ::close(toChild);
        toChild = -1;
        int st = 0;
        if (pid > 0)
            ::waitpid(pid, &st, 0);
        pid = -1;
        if (fromChild)
            std::fclose(fromChild);
        fromChild = nullptr;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Child() { finish(); }
};

// Resolves the running binary through /proc, so the path holds whatever the working folder or the
// way the program was started.
std::string selfExe() {
    return fs::read_symlink("/proc/self/exe").string();
}

class FirebirdSession : public ::testing::Test {
protected:
    // Declaration order matters: path is built from dir, and db is destroyed before both, so the
    // database is gone before its folder object is.
    TempDir dir;
    std::string path = (dir / "test.fdb").string();
    Database db;

    void SetUp() override {
        db.setFileName(path);
        // 16392 is 8 more than the page size 16384 and not a valid size itself. The first test
        // checks that the file ends up with 16384.
        db.setPageSize(16392);
        db.create();
    }
};

// ---------------------------------------------------------------------------------------------

TEST_F(FirebirdSession, CreatedDatabaseHasPageSize16384AndUtf8AndReopens) {
    EXPECT_EQ(db.pageSizeOnDisk(), 16384);
    EXPECT_TRUE(db.forcedWritesOnDisk());
    // Two separate settings are checked: the default character set of the database, and below it
    // the one of the current connection.
    EXPECT_EQ(scalarString(db, "select trim(rdb$character_set_name) from rdb$database"), "UTF8");
    EXPECT_EQ(scalarString(db, "select trim(c.rdb$character_set_name) from mon$attachments a "
                               "join rdb$character_sets c on c.rdb$character_set_id = a.mon$character_set_id "
                               "where a.mon$attachment_id = current_connection"),
              "UTF8");
    // The fixture sets no user name, so this is the user an embedded attachment gets by default.
    EXPECT_EQ(scalarString(db, "select current_user from rdb$database"), "SYSDBA");
    exec(db, "create table t (id integer, v varchar(10))");
    exec(db, "insert into t values (1, 'kept')");
    db.close();
    EXPECT_FALSE(db.connected());
    db.open();
    EXPECT_EQ(scalarString(db, "select v from t where id = 1"), "kept");
    EXPECT_THROW(db.open(), Error); // already open
}

TEST_F(FirebirdSession, AsyncWritesOptionSwitchesForcedWritesOff) {
    // The fixture's database was created without the option, so it has to be closed and opened
    // again for the option to take effect on an attach.
    db.close();
    db.setAsyncWrites(true);
    db.open();
    EXPECT_FALSE(db.forcedWritesOnDisk());
    // The switch is the file's from then on: a later attach without the option finds it off.
    db.close();
    Database plain;
    plain.setFileName(path);
    plain.open();
    EXPECT_FALSE(plain.forcedWritesOnDisk());
    // The forced option switches it back, and the last of the two options set wins.
    plain.close();
    plain.setAsyncWrites(true);
    plain.setForcedWrites(true);
    // The two options exclude each other: setting one clears the other. This is checked on the
    // object first and then on the file after opening.
    EXPECT_FALSE(plain.asyncWrites());
    plain.open();
    EXPECT_TRUE(plain.forcedWritesOnDisk());
    plain.close();
    plain.setAsyncWrites(true);
    EXPECT_FALSE(plain.forcedWrites());
    plain.open();
    EXPECT_FALSE(plain.forcedWritesOnDisk());
}

// The lines a firebird.conf would hold travel in every attach's configuration item; the engine
// takes them (a name it no longer knows included), and a smaller cache figure gives way to a
// connection's own page buffers.
TEST(FirebirdAttachConfig, SettingsLinesReachEveryAttach) {
    // The attach configuration belongs to the process and not to one Database, so it would leak
    // into later tests. The guard clears it on every way out, and as the first local it is
    // destroyed after the databases below.
    struct Restore {
        ~Restore() { setAttachConfig(""); }
    } restore;
    // Mixes the forms the parser has to cope with: a CRLF ending, spaces around the equals sign, a
    // line without one, a line with an empty name, and a Providers line of its own.
    const std::string lines =
        "DefaultDbCachePages = 1800\r\nSortMemBlockSize = 2097152\nDeadlockTimeout = 18\n"
        "LockMemSize = 307200\nLockHashSlots = 130\nMaxUnflushedWrites = 100\n"
        "MaxUnflushedWriteTime = 5\nno equals sign\n = 3\nProviders = Remote\n";
    setAttachConfig(lines);
    // The result starts with the fixed Providers=Engine12, followed by the accepted settings in
    // their given order with spaces and the carriage return removed. The two malformed lines and
    // the Providers=Remote line are gone.
    EXPECT_EQ(attachConfigItem(0), "Providers=Engine12\nDefaultDbCachePages=1800\nSortMemBlockSize=2097152\n"
                                   "DeadlockTimeout=18\nLockMemSize=307200\nLockHashSlots=130\n"
                                   "MaxUnflushedWrites=100\nMaxUnflushedWriteTime=5");
    EXPECT_EQ(attachCachePages(0), 1800);
    // The larger of the two figures is used: 1800 against 8192 gives 8192 here, and at the end of
    // the test 5000 against 3000 gives 5000. A connection's own value of 0 means it asks for
    // nothing.
    EXPECT_EQ(attachCachePages(8192), 8192);
    EXPECT_EQ(
        attachConfigItem(8192).rfind("Providers=Engine12\nDefaultDbCachePages=8192\nSortMemBlockSize=", 0),
        0u);

    TempDir dir;
    {
        // No page buffers are set on this object, so the engine's figure of 1800 can come only
        // from the configuration lines.
        Database created;
        created.setFileName((dir / "a.fdb").string());
        created.create();
        EXPECT_EQ(created.pageBuffersInUse(), 1800);
    }
    {
        Database opened;
        opened.setFileName((dir / "a.fdb").string());
        opened.setPageBuffers(8192);
        opened.open();
        EXPECT_EQ(opened.pageBuffersInUse(), 8192);
        EXPECT_EQ(scalarString(opened, "select 1 from rdb$database"), "1");
    }
    setAttachConfig("DefaultDbCachePages = 5000\n");
    Database bigger;
    bigger.setFileName((dir / "a.fdb").string());
    bigger.setPageBuffers(3000);
    bigger.open();
    EXPECT_EQ(bigger.pageBuffersInUse(), 5000);
}

// The cache size asked for reaches the engine; without it the engine's own figure stays, and the
// option does not stick to the file.
TEST_F(FirebirdSession, PageBuffersOptionSetsTheCacheSize) {
    const int engineDefault = db.pageBuffersInUse();
    ASSERT_GT(engineDefault, 0);
    // Picks a figure that differs from the engine's own. Asking for 4096 where that is already the
    // default would pass even if the option were ignored.
    const int asked = engineDefault == 4096 ? 3000 : 4096;
    db.close();
    {
        // The block closes this attachment before db opens the file again, so the second figure is
        // not taken from a cache that is still in use.
        Database big;
        big.setFileName(path);
        big.setPageBuffers(asked);
        EXPECT_EQ(asked, big.pageBuffers());
        big.open();
        EXPECT_EQ(asked, big.pageBuffersInUse());
    }
    db.open();
    EXPECT_EQ(engineDefault, db.pageBuffersInUse());
    EXPECT_THROW(Database().pageBuffersInUse(), Error); // not open
}

TEST_F(FirebirdSession, CreatingOverAnExistingFileFailsAndLeavesItAlone) {
    // Closed first so that the bytes on disk are settled and can be compared before and after the
    // attempt.
    db.close();
    std::string fbBefore = testsupport::readFile(path);
    auto text = dir.write("notes.fdb", "my notes, not a database\n");
    // Covers both a real database and a file that merely has the extension. Neither may be
    // overwritten, and the error has to name the file.
    for (const std::string &target : {path, text.string()}) {
        std::string before = testsupport::readFile(target);
        Database other;
        other.setFileName(target);
        try {
            other.create();
            ADD_FAILURE() << "created over " << target;
        } catch (const Error &e) {
            EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
        }
        EXPECT_EQ(testsupport::readFile(target), before) << target;
    }
    db.open(); // the database is still whole
}

TEST_F(FirebirdSession, BadFilesGiveAnErrorNamingTheFileAndFirebirdsReason) {
    struct Case {
        std::string name;
        std::string content; // empty: no file written
        std::string reason;  // part of Firebird's text
    };
    // 64 KiB is long enough to get past the engine's check for a short file, so the zeros and the
    // long text are rejected for their content.
    std::string zeros(64 * 1024, '\0');
    std::string longText;
    while (longText.size() < 64 * 1024)
        longText += "a feed reader's notes, not a database\n";
    const Case cases[] = {
        {"short.fdb", "this is not a database\n", "File size is less than expected"},
        {"text.fdb", longText, "not a valid database"},
        {"zeros.fdb", zeros, "not a valid database"},
        {"missing.fdb", "", "No such file or directory"},
    };
    for (const Case &c : cases) {
        fs::path p = dir / c.name;
        if (!c.content.empty())
            dir.write(c.name, c.content);
        Database bad;
        bad.setFileName(p.string());
        try {
            bad.open();
            ADD_FAILURE() << c.name << " opened";
        } catch (const Error &e) {
            std::string m = e.what();
            EXPECT_NE(m.find(p.string()), std::string::npos) << m;
            EXPECT_NE(m.find(c.reason), std::string::npos) << m;
            // The error must carry an engine code besides its text, which shows that the failure
            // was passed on from Firebird.
            EXPECT_NE(e.gdsCode(), 0);
        }
        // Opening must not create a missing file, and a file that was rejected must keep its
        // content byte for byte.
        if (c.content.empty())
            EXPECT_FALSE(fs::exists(p));
        else
            EXPECT_EQ(testsupport::readFile(p), c.content) << c.name;
    }
    // A path that exists but is a folder has to be refused too. The wording is left open here.
    Database folder;
    folder.setFileName(dir.path().string());
    EXPECT_THROW(folder.open(), Error);
}

TEST_F(FirebirdSession, FileHeldByAnotherProcessGivesAClearErrorAndStaysIntact) {
    exec(db, "create table t (v varchar(10))");
    exec(db, "insert into t values ('intact')");
    // The fixture's own attachment has to go first, or the child would be the one to be refused.
    db.close();
    {
        Child holder({selfExe()}, {"NYRVO_FB_CHILD=hold", "NYRVO_FB_PATH=" + path});
        // Waiting for this line guarantees that the child has the file open before the second
        // attach is tried. If the child failed, the comparison shows its error text.
        ASSERT_EQ(holder.readLine(), "ready");
        Database second;
        second.setFileName(path);
        try {
            second.open();
            ADD_FAILURE() << "opened a file another process holds";
        } catch (const Error &e) {
            std::string m = e.what();
            EXPECT_NE(m.find(path), std::string::npos) << m;
            EXPECT_NE(m.find("Database already opened"), std::string::npos) << m;
        }
        // Lets the child close the database and exit. Code 0 shows that its close raised no error,
        // and the file is free again for the open below.
        EXPECT_EQ(holder.finish(), 0);
    }
    db.open();
    EXPECT_EQ(scalarString(db, "select v from t"), "intact");
}

// A small tmpfs stands for a full disk; mounting needs root.
class Tmpfs {
public:
    // The folder has to exist before it can be a mount point. A failed mount is only recorded, so
    // the test can ask mounted and skip.
    Tmpfs(const fs::path &where, const std::string &size) : where_(where) {
        fs::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~Tmpfs() {
        if (mounted_)
            ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

TEST_F(FirebirdSession, FullDiskGivesAClearErrorAndKeepsCommittedRows) {
    // Both mounts are declared before the databases that live on them, so those databases are
    // destroyed before the unmount.
    Tmpfs tiny(dir / "tiny", "256k");
    Tmpfs small(dir / "small", "6m");
    if (!tiny.mounted() || !small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";

    // Creating on a disk too small for the new file.
    std::string tinyPath = (dir / "tiny" / "new.fdb").string();
    Database t;
    t.setFileName(tinyPath);
    try {
        t.create();
        ADD_FAILURE() << "created on a full disk";
    } catch (const Error &e) {
        std::string m = e.what();
        EXPECT_NE(m.find(tinyPath), std::string::npos) << m;
        EXPECT_NE(m.find("No space left on device"), std::string::npos) << m;
    }

    // Filling the disk from an open database.
    std::string smallPath = (dir / "small" / "fill.fdb").string();
    Database f;
    f.setFileName(smallPath);
    f.create();
    exec(f, "create table t (id integer, b blob sub_type 0)");
    exec(f, "insert into t values (0, 'committed before')");
    std::string failure;
    {
        Transaction tr(&f);
        tr.start();
        Query q(&tr);
        q.sql().add("insert into t values (?, ?)");
        std::string big(512 * 1024, 'x');
        try {
            // Up to 99 blobs of 512 KiB come to about 49 MiB, far more than the 6 MiB disk holds.
            // The error may appear in an execute or at the commit, so both are inside the try.
            for (int i = 1; i < 100; ++i) {
                q.setParamInt(0, i);
                q.setParamBlob(1, big);
                q.execute();
            }
            tr.commit();
        } catch (const Error &e) {
            failure = e.what();
        }
    }
    // If nothing failed, the string is empty, the search finds nothing and the check fails, so a
    // missing error is noticed here.
    EXPECT_NE(failure.find(smallPath), std::string::npos) << failure;
    EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
    // A close may need to write to the full disk, so an error from it is accepted. What counts is
    // that the file can be opened again and the row committed earlier is there.
    try {
        f.close();
    } catch (const Error &) {
    }
    Database again;
    again.setFileName(smallPath);
    again.open();
    EXPECT_EQ(scalarString(again, "select cast(b as varchar(40)) from t where id = 0"), "committed before");
}

TEST_F(FirebirdSession, EmojiAndNonLatinTextRoundTrip) {
    // The column length counts characters and not bytes. The first text is five four-byte
    // sequences, 20 bytes in all, and has to fit varchar(5).
    exec(db, "create table t (v varchar(5), b blob sub_type text)");
    const std::string texts[] = {
        "\xF0\x9F\x98\x80\xF0\x9F\x93\xB0\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x9A\x80",
        "\xC3\x9Cn\xC3\xAF\xE2\x80\x94", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", ""};
    Transaction tr(&db);
    tr.start();
    Query ins(&tr);
    ins.sql().add("insert into t (v, b) values (?, ?)");
    for (const std::string &s : texts) {
        ins.setParamString(0, s);
        ins.setParamString(1, s); // a text parameter of a blob column becomes the blob
        ins.execute();
    }
    Query sel(&tr);
    sel.sql().add("select v, b, char_length(v) from t");
    sel.execute();
    int n = 0;
    for (; !sel.eof(); sel.next(), ++n) {
        EXPECT_EQ(sel.fieldAsString(0), texts[n]);
        EXPECT_EQ(sel.fieldAsBlob(1), texts[n]);
        EXPECT_EQ(sel.fieldAsString(1), texts[n]);
    }
    EXPECT_EQ(n, 4);
    tr.commit();
}

TEST_F(FirebirdSession, BlobsOfSeveralMegabytesRoundTrip) {
    exec(db, "create table t (id integer, txt blob sub_type text, bin blob sub_type 0)");
    std::string text;
    // The running size in each line makes the lines differ, so a lost, repeated or swapped segment
    // changes the text.
    while (text.size() < 3 * 1024 * 1024)
        text += "Zeile \xC3\xA4\xC3\xB6\xC3\xBC \xF0\x9F\x98\x80 " + std::to_string(text.size()) + "\n";
    std::string bin;
    // As 7 is odd, i * 7 modulo 256 runs through all 256 byte values before it repeats: 0, 7, 14
    // and so on. Zero bytes are therefore included, which would cut the data short if it were
    // handled as a C string.
    for (int i = 0; i < 2 * 1024 * 1024; ++i)
        bin.push_back(static_cast<char>((i * 7) & 0xff));
    {
        Transaction tr(&db);
        tr.start();
        Query q(&tr);
        q.sql().add("insert into t values (1, ?, ?)");
        q.setParamBlob(0, text);
        q.setParamBlob(1, bin);
        q.execute();
        tr.commit();
    }
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    q.sql().add("select txt, bin, octet_length(txt) from t");
    q.execute();
    ASSERT_FALSE(q.eof());
    // octet_length counts bytes, so it has to equal the size of the std::string even though the
    // text has multi-byte characters.
    EXPECT_EQ(q.fieldAsInt64(2), static_cast<int64_t>(text.size()));
    // Compared as a plain boolean, so a failure does not print megabytes of data. The two names
    // also show that the lookup ignores case.
    EXPECT_TRUE(q.fieldAsBlob("TXT") == text);
    EXPECT_TRUE(q.fieldAsBlob("bin") == bin);
    tr.commit();
}

TEST_F(FirebirdSession, NullsInEveryTypeAndUnsetParameters) {
    exec(db, "create table t (i integer, b bigint, d double precision, ts timestamp, v varchar(10), bl blob "
             "sub_type text)");
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    q.sql().add("insert into t values (?, ?, ?, ?, ?, ?)");
    // Preparing first makes the number of parameters known before any value is set.
    q.prepare();
    ASSERT_EQ(q.paramCount(), 6);
    for (int i = 0; i < 6; ++i)
        q.setParamNull(i);
    q.execute();
    q.sql().clear();
    q.sql().add("insert into t (i, v) values (?, ?)");
    q.setParamInt(0, 7); // the second parameter is never set: NULL
    q.execute();
    q.sql().clear();
    // Nulls first puts the all-NULL row ahead of the row with i = 7, which the loop and the checks
    // after it rely on.
    q.sql().add("select i, b, d, ts, v, bl from t order by i nulls first");
    q.execute();
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(q.fieldIsNull(i)) << i;
        EXPECT_EQ(q.fieldAsString(i), "");
        EXPECT_EQ(q.fieldAsBlob(i), "");
    }
    // NULL reads as a neutral value: 0 for numbers, 0.0 for dates and an empty string for text and
    // blobs. fieldIsNull is the way to tell it from a real zero.
    EXPECT_EQ(q.fieldAsInt(0), 0);
    EXPECT_EQ(q.fieldAsDateTime(3), 0.0);
    q.next();
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.fieldAsInt(0), 7);
    EXPECT_TRUE(q.fieldIsNull("V"));
    q.next();
    EXPECT_TRUE(q.eof());
    EXPECT_THROW(q.fieldAsInt(0), Error); // no current row
    tr.commit();
}

// Day 0.0 is Firebird day 15018, and the time counts ten-thousandths of a second, 864000000 to a
// day. So 54789.5 gives 54789 + 15018 = 69807 and half a day, 432000000. For a negative value the
// fraction still counts forward: -1.25 is day 15017 plus a quarter day, 216000000.
TEST(FirebirdDateTime, ConversionMatchesTheCalendar) {
    struct Case {
        double dt;
        int32_t mjd;
        uint32_t ticks;
    };
    const Case cases[] = {
        {0.0, 15018, 0},               // 1899-12-30
        {-1.0, 15017, 0},              // "no date": 1899-12-29
        {-1.25, 15017, 216000000},     // 06:00 of 1899-12-29
        {54789.0, 69807, 0},           // 2050-01-01
        {54789.5, 69807, 432000000},   // noon
        {45000.99999999999, 60019, 0}, // rounds up into the next day
    };
    for (const Case &c : cases) {
        Timestamp ts = dateTimeToTimestamp(c.dt);
        EXPECT_EQ(ts.date, c.mjd) << c.dt;
        EXPECT_EQ(ts.time, c.ticks) << c.dt;
    }
    EXPECT_DOUBLE_EQ(timestampToDateTime(Timestamp{15017, 216000000}), -1.25);
}

TEST_F(FirebirdSession, TimestampsRoundTripAndMeanTheRightDates) {
    exec(db, "create table t (n integer, ts timestamp)");
    struct Case {
        double dt;
        std::string text; // as Firebird reads it
    };
    // 12:34:56.789 as a fraction of a day, a value that a double cannot hold exactly, so it tests
    // rounding to the nearest tick.
    const double ms123 = 45000.0 + (12.0 * 3600 + 34 * 60 + 56.789) / 86400.0;
    const Case cases[] = {
        {-1.0, "1899-12-29 00:00:00.0000"}, {54789.0, "2050-01-01 00:00:00.0000"},
        {0.0, "1899-12-30 00:00:00.0000"},  {ms123, "2023-03-15 12:34:56.7890"},
        {-1.5, "1899-12-29 12:00:00.0000"},
    };
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    q.sql().add("insert into t values (?, ?)");
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The row number is stored with the value so that the select can return the rows in the
        // order of the cases.
        q.setParamInt(0, static_cast<int>(i));
        q.setParamDateTime(1, cases[i].dt);
        q.execute();
    }
    q.sql().clear();
    // The cast has the engine itself write out the stored value. A wrong day offset applied in
    // both directions would cancel out in the round trip, but not in this text.
    q.sql().add("select ts, cast(ts as varchar(30)) from t order by n");
    q.execute();
    for (const Case &c : cases) {
        ASSERT_FALSE(q.eof());
        // One tick is 1/864000000 of a day, so rounding can move a value by half of that, about
        // 0.58e-9. The tolerance is just above it.
        EXPECT_NEAR(q.fieldAsDateTime(0), c.dt, 0.6e-9) << c.text;
        EXPECT_EQ(q.fieldAsString(1), c.text);
        q.next();
    }
    tr.commit();
}

TEST_F(FirebirdSession, InsertReturningGivesTheGeneratedIdAndCountsRows) {
    exec(db, "create table t (id integer not null primary key, v varchar(10))");
    exec(db, "create generator t_id_gen");
    // The trigger fills in the id when the insert leaves it NULL, so the client can learn the
    // number only through the returning clause.
    exec(db, "create trigger t_id_trig for t active before insert position 0 as begin "
             "if (new.id is null) then new.id = gen_id(t_id_gen, 1); end");
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    q.sql().add("insert into t (v) values (?)");
    // Added as a second line; the two lines together are one statement.
    q.sql().add("returning id");
    // The same Query runs three times with a new parameter value. Each run gives one result row,
    // and next then reaches the end.
    for (int expected = 1; expected <= 3; ++expected) {
        q.setParamString(0, "r" + std::to_string(expected));
        q.execute();
        ASSERT_FALSE(q.eof());
        EXPECT_EQ(q.fieldAsInt("id"), expected);
        EXPECT_EQ(q.fieldName(0), "ID");
        EXPECT_EQ(q.rowsAffected(), 1);
        q.next();
        EXPECT_TRUE(q.eof());
    }
    Query upd(&tr);
    upd.sql().add("update t set v = 'x' where id >= 2");
    upd.execute();
    // The ids are 1, 2 and 3, so the condition meets two rows. The delete after it counts all
    // three.
    EXPECT_EQ(upd.rowsAffected(), 2);
    upd.sql().clear();
    upd.sql().add("delete from t");
    upd.execute();
    EXPECT_EQ(upd.rowsAffected(), 3);
    tr.commit();
}

TEST_F(FirebirdSession, ColumnsByPositionAndNameWithConversions) {
    exec(db,
         "create table t (id integer, amount numeric(10,2), name char(4), big bigint, r double precision)");
    exec(db, "insert into t values (42, 12.34, 'ab', 9000000000, 0.25)");
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    // Firebird folds unquoted names to upper case and keeps a quoted alias as written. fieldNames
    // shows these forms, while lookups ignore case.
    q.sql().add("select id, amount, name, big, r, id as \"MixedCase\" from t");
    q.execute();
    EXPECT_EQ(q.fieldNames(), (std::vector<std::string>{"ID", "AMOUNT", "NAME", "BIG", "R", "MixedCase"}));
    EXPECT_EQ(q.fieldIndex("mixedcase"), 5);
    // fieldIndex reports an unknown name as -1, while the value getters throw for it.
    EXPECT_EQ(q.fieldIndex("nope"), -1);
    EXPECT_THROW(q.fieldAsInt("nope"), Error);
    EXPECT_EQ(q.fieldAsString("Id"), "42");
    EXPECT_EQ(q.fieldAsString(1), "12.34");
    EXPECT_DOUBLE_EQ(q.fieldAsDouble(1), 12.34);
    EXPECT_EQ(q.fieldAsString(2), "ab  "); // CHAR keeps its padding
    // Beyond the 32-bit range, so the value must not pass through an int on its way out.
    EXPECT_EQ(q.fieldAsInt64(3), 9000000000LL);
    EXPECT_DOUBLE_EQ(q.fieldAsDouble("r"), 0.25);
    EXPECT_THROW(q.fieldAsInt(2), Error); // "ab" is not a number
    tr.commit();
}

TEST_F(FirebirdSession, ErrorsCarryFirebirdsTextAndCodes) {
    exec(db, "create table t (id integer not null primary key, v varchar(5))");
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    q.sql().add("selec nothing");
    try {
        q.prepare();
        ADD_FAILURE();
    } catch (const Error &e) {
        EXPECT_EQ(e.sqlCode(), -104);
        EXPECT_NE(std::string(e.what()).find("Token unknown"), std::string::npos) << e.what();
    }
    q.sql().clear();
    q.sql().add("insert into t values (?, ?)");
    q.setParamInt(0, 1);
    q.setParamString(1, "ok");
    q.execute();
    try {
        // Parameters keep their values between runs, so this inserts the same key 1 again and hits
        // the primary key.
        q.execute();
        ADD_FAILURE();
    } catch (const Error &e) {
        EXPECT_EQ(e.sqlCode(), -803);
        EXPECT_TRUE(e.hasGdsCode(kGdsUniqueKey));
        EXPECT_NE(std::string(e.what()).find("PRIMARY or UNIQUE KEY"), std::string::npos) << e.what();
    }
    // Text longer than the column: Firebird's error, and the statement stays usable.
    q.setParamInt(0, 2);
    q.setParamString(1, std::string(40, 'z'));
    try {
        q.execute();
        ADD_FAILURE();
    } catch (const Error &e) {
        EXPECT_NE(std::string(e.what()).find("truncation"), std::string::npos) << e.what();
    }
    // Either call may raise the error, as both are inside the block: it does not matter whether
    // the length is refused when set or when sent.
    EXPECT_THROW(
        {
            q.setParamString(1, std::string(40000, 'z')); // beyond any VARCHAR
            q.execute();
        },
        Error);
    // Parameter 0 still holds 2 from above, and no row with that key was stored by the failed
    // runs, so the insert goes through.
    q.setParamString(1, "fits");
    q.execute();
    EXPECT_EQ(q.rowsAffected(), 1);
    tr.commit();
}

TEST_F(FirebirdSession, TransactionParametersAreApplied) {
    exec(db, "create table t (id integer, v integer)");
    exec(db, "insert into t values (1, 0)");

    TransactionParams noWait;
    // Both transactions run on this one thread. If b waited for the lock held by a, nothing could
    // ever release it and the test would hang.
    noWait.wait = false;
    Transaction a(&db), b(&db);
    a.setParams(noWait);
    b.setParams(noWait);
    a.start();
    b.start();
    Query qa(&a), qb(&b);
    qa.sql().add("update t set v = v + 1 where id = 1");
    qb.sql().add("update t set v = v + 10 where id = 1");
    qa.execute();
    try {
        qb.execute();
        ADD_FAILURE() << "no lock conflict";
    } catch (const Error &e) {
        EXPECT_TRUE(e.hasGdsCode(kGdsLockConflict) || e.hasGdsCode(kGdsDeadlock)) << e.what();
    }
    b.rollback();
    // Commits the work but leaves the transaction active, so the plain commit after it is still
    // allowed. Once that has ended the transaction, another commit is an error.
    a.commitRetaining();
    EXPECT_TRUE(a.inTransaction());
    a.commit();
    EXPECT_FALSE(a.inTransaction());
    EXPECT_THROW(a.commit(), Error);

    // A snapshot does not see a later commit; read committed does.
    Transaction snap(&db), rc(&db);
    TransactionParams readCommitted;
    readCommitted.isolation = Isolation::ReadCommitted;
    rc.setParams(readCommitted);
    snap.start();
    rc.start();
    Query qs(&snap), qr(&rc);
    qs.sql().add("select v from t");
    qr.sql().add("select v from t");
    // Both queries read 1, the result of a's committed update, before the change. They are run
    // again after it, and only the read committed one moves to 5.
    qs.execute();
    qr.execute();
    EXPECT_EQ(qs.fieldAsInt(0), 1);
    exec(db, "update t set v = 5");
    qs.execute();
    qr.execute();
    EXPECT_EQ(qs.fieldAsInt(0), 1);
    EXPECT_EQ(qr.fieldAsInt(0), 5);
    snap.commit();
    rc.commit();

    TransactionParams ro;
    ro.readOnly = true;
    Transaction r(&db);
    r.setParams(ro);
    r.start();
    Query qro(&r);
    qro.sql().add("insert into t values (2, 2)");
    EXPECT_THROW(qro.execute(), Error);
    r.rollback();
}

TEST_F(FirebirdSession, PlanShowsTheIndexesAStatementUses) {
    // The unnamed primary key gets an index name from the engine. It is RDB$PRIMARY1 in the plans
    // below, as this is the first such key in a fresh database.
    exec(db, "create table t (id integer not null primary key, v integer, w varchar(20))");
    exec(db, "create index t_v on t(v)");
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    // The plan of a statement prepared here, without running it.
    q.sql().add("select count(*) from t where v = ?");
    EXPECT_EQ(q.plan(), "PLAN (T INDEX (T_V))");
    EXPECT_TRUE(q.prepared());
    q.setParamInt(0, 1);
    q.execute();
    EXPECT_EQ(q.fieldAsInt(0), 0);
    // A changed text gets its own plan; a subquery gives a line of its own, in Firebird's order.
    q.sql().clear();
    q.sql().add("select id from t a where w containing 'x' and exists(select 1 from t b where b.id = a.v)");
    EXPECT_EQ(q.plan(), "PLAN (B INDEX (RDB$PRIMARY1))\nPLAN (A NATURAL)");
    q.sql().clear();
    q.sql().add("select id from t order by id");
    EXPECT_EQ(q.plan(), "PLAN (T ORDER RDB$PRIMARY1)");
    // A statement that reads no table has no plan.
    q.sql().clear();
    q.sql().add("insert into t (id, v) values (1, 2)");
    EXPECT_EQ(q.plan(), "");
    tr.commit();
    // Preparing needs an active transaction, as for execute.
    Query idle(&tr);
    idle.sql().add("select id from t");
    EXPECT_THROW(idle.plan(), Error);
}

TEST_F(FirebirdSession, FiveThreadsShareOneAttachment) {
    exec(db, "create table t (thread_no integer, n integer, v varchar(40))");
    // Each thread inserts its 300 rows in three rounds of 100, with a new transaction per round,
    // so its own count must read 100, 200 and then 300.
    constexpr int kThreads = 5, kRows = 300;
    std::atomic<int> failures{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The threads share just the Database; each has its own Transaction and Query objects. An
        // exception must not leave the thread function, as that would end the program, so it is
        // stored in the slot of its thread and checked after the join.
        threads.emplace_back([&, t] {
            try {
                for (int round = 0; round < 3; ++round) {
                    Transaction tr(&db);
                    tr.start();
                    Query ins(&tr);
                    ins.sql().add("insert into t values (?, ?, ?)");
                    for (int i = 0; i < kRows / 3; ++i) {
                        ins.setParamInt(0, t);
                        ins.setParamInt(1, round * 1000 + i);
                        ins.setParamString(2, "thread " + std::to_string(t));
                        ins.execute();
                    }
                    Query sel(&tr);
                    // The filter on the thread's own number keeps the expected count exact,
                    // whatever the other threads have inserted by then. min(v) would show text
                    // that was mixed up between threads.
                    sel.sql().add("select count(*), min(v) from t where thread_no = ?");
                    sel.setParamInt(0, t);
                    sel.execute();
                    if (sel.fieldAsInt(0) != (round + 1) * (kRows / 3) ||
                        sel.fieldAsString(1) != "thread " + std::to_string(t))
                        ++failures;
                    tr.commit();
                }
            } catch (const std::exception &e) {
                errors[static_cast<size_t>(t)] = e.what();
                ++failures;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (const auto &e : errors)
        EXPECT_EQ(e, "");
    EXPECT_EQ(failures.load(), 0);
    // Read after all threads have ended: 5 * 300 = 1500 rows.
    EXPECT_EQ(scalarString(db, "select count(*) from t"), std::to_string(kThreads * kRows));
}

TEST_F(FirebirdSession, ClosingTheDatabaseEndsItsTransactionsAndStatements) {
    exec(db, "create table t (v integer)");
    exec(db, "insert into t values (1)");
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    q.sql().add("select v from t");
    q.execute();
    EXPECT_TRUE(q.prepared());
    // Closing with a live transaction and an open cursor is allowed. Both objects stay usable: tr
    // can be started again after the next open, and q keeps its text.
    db.close();
    EXPECT_FALSE(tr.inTransaction());
    EXPECT_FALSE(q.prepared());
    db.open();
    tr.start();
    q.execute(); // prepared again on the new attachment
    EXPECT_EQ(q.fieldAsInt(0), 1);
    tr.commit();
}

TEST_F(FirebirdSession, ObjectsMayBeDestroyedInAnyOrder) {
    auto *tr = new Transaction(&db);
    auto *q = new Query(tr);
    tr->start();
    q->sql().add("select 1 from rdb$database");
    q->execute();
    delete tr; // rolls back; the query forgets it
    EXPECT_EQ(q->transaction(), nullptr);
    // The query outlives its transaction here, so its destructor has to cope with a null
    // transaction.
    delete q;
    auto *db2 = new Database();
    db2->setFileName(path);
    db.close();
    db2->open();
    // A local object on purpose: it is destroyed at the end of the test, after its Database has
    // been deleted.
    Transaction t2(db2);
    t2.start();
    delete db2; // detaches; the transaction forgets it
    EXPECT_EQ(t2.database(), nullptr);
    EXPECT_FALSE(t2.inTransaction());
}

// ---------------------------------------------------------------------------------------------
// Statement cache

TEST_F(FirebirdSession, KeptStatementsServeTheSameTextAndStartWithNullParameters) {
    exec(db, "create table t (id integer, v varchar(10))");
    // The cache is sized after the table exists, and the counts below depend on what has been
    // given up since then.
    db.setStatementCacheSize(8);
    Transaction tr(&db);
    tr.start();
    {
        Query ins(&tr);
        ins.sql().add("insert into t values (?, ?)");
        ins.setParamInt(0, 1);
        ins.setParamString(1, "one");
        ins.execute();
    } // given up: kept
    EXPECT_EQ(db.cachedStatements(), 1u);
    Query again(&tr);
    again.sql().add("insert into t values (?, ?)");
    // Preparing the same text takes the kept statement out of the cache, which is why the count
    // falls from 1 to 0.
    again.prepare();
    EXPECT_EQ(db.cachedStatements(), 0u); // taken out, not shared
    again.setParamInt(0, 2);
    again.execute(); // v was never set for this query: NULL, not "one"
    tr.commit();
    EXPECT_EQ(scalarString(db, "select count(*) from t where id = 2 and v is null"), "1");

    // Two queries running one text side by side each hold their own statement.
    tr.start();
    Query a(&tr), b(&tr);
    a.sql().add("select id from t order by id");
    b.sql().add("select id from t order by id");
    a.execute();
    b.execute();
    // Moving b on to its second row must not move a. With a shared statement they would have
    // shared one cursor as well.
    b.next();
    EXPECT_EQ(a.fieldAsInt(0), 1);
    EXPECT_EQ(b.fieldAsInt(0), 2);
    tr.commit();
}

TEST_F(FirebirdSession, CacheIsBoundedAndEmptiedByDdlAndClose) {
    exec(db, "create table t (id integer)");
    exec(db, "insert into t values (7)");
    db.setStatementCacheSize(3);
    Transaction tr(&db);
    tr.start();
    Query q(&tr);
    // Five different texts go through one Query. Changing the text gives up the previous
    // statement, and unprepare gives up the last, so five are offered and three remain.
    for (int i = 0; i < 5; ++i) {
        q.sql().clear();
        q.sql().add("select id + " + std::to_string(i) + " from t");
        q.execute();
        EXPECT_EQ(q.fieldAsInt(0), 7 + i);
    }
    q.unprepare();
    EXPECT_EQ(db.cachedStatements(), 3u);

    // DDL on the attachment empties the cache before it runs; what was kept sees the new table.
    q.sql().clear();
    // This text is kept on purpose before the table changes. If it were reused after the alter,
    // its result would still describe one column.
    q.sql().add("select * from t");
    q.execute();
    EXPECT_EQ(q.fieldCount(), 1);
    q.unprepare();
    tr.commit();
    EXPECT_EQ(db.cachedStatements(), 3u);
    exec(db, "alter table t add w integer default 5 not null");
    // Zero also shows that the alter statement itself was not kept when its Query ended.
    EXPECT_EQ(db.cachedStatements(), 0u);
    tr.start();
    q.sql().clear();
    q.sql().add("select * from t");
    q.execute();
    EXPECT_EQ(q.fieldCount(), 2);
    q.unprepare();
    tr.commit();
    EXPECT_EQ(db.cachedStatements(), 1u);

    db.close();
    EXPECT_EQ(db.cachedStatements(), 0u);
    db.open();
    tr.start();
    q.sql().clear();
    q.sql().add("select * from t");
    q.execute(); // prepared anew on the new attachment
    // The row from before the alter has no stored value for the new column and reads as the
    // default 5.
    EXPECT_EQ(q.fieldAsInt(1), 5);
    tr.commit();
}

TEST_F(FirebirdSession, KeptStatementsWorkAcrossTransactionsAndThreads) {
    exec(db, "create table t (thread_no integer, n integer)");
    // Four places are fewer than five threads giving up two statements a round can fill, so the
    // limit and the handing over between threads are both exercised.
    db.setStatementCacheSize(4);
    constexpr int kThreads = 5, kRounds = 40;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                Transaction tr(&db);
                // One Transaction object is started and committed 40 times. The insert is given up
                // while the transaction is active and the select after its commit, so statements
                // return to the cache in both states.
                for (int r = 0; r < kRounds; ++r) {
                    tr.start();
                    {
                        Query ins(&tr);
                        ins.sql().add("insert into t values (?, ?)");
                        ins.setParamInt(0, t);
                        ins.setParamInt(1, r);
                        ins.execute();
                    }
                    Query sel(&tr);
                    sel.sql().add("select count(*) from t where thread_no = ?");
                    sel.setParamInt(0, t);
                    sel.execute();
                    // Earlier rounds are committed and this round's row is the transaction's own,
                    // so round r must count r + 1. A statement that came from the cache with
                    // another thread's parameter would give a different number.
                    if (sel.fieldAsInt(0) != r + 1)
                        throw std::runtime_error("thread " + std::to_string(t) + " counted " +
                                                 std::to_string(sel.fieldAsInt(0)) + " in round " +
                                                 std::to_string(r));
                    tr.commit();
                }
            } catch (const std::exception &e) {
                errors[static_cast<size_t>(t)] = e.what();
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (const auto &e : errors)
        EXPECT_EQ(e, "");
    // An upper bound and not an exact count, as how many statements are kept at the end depends on
    // how the threads ran.
    EXPECT_LE(db.cachedStatements(), 4u);
    EXPECT_EQ(scalarString(db, "select count(*) from t"), std::to_string(kThreads * kRounds));
}

// ---------------------------------------------------------------------------------------------
// Lock folder

TEST(FirebirdLockFolder, SelectionFollowsWhatIsWritable) {
    // An empty result means that no other folder has to be set. Any other result is the fallback
    // folder to use instead, below XDG_CACHE_HOME or, without it, below .cache in HOME.
    TempDir dir;
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    ScopedEnv noLock("FIREBIRD_LOCK", std::nullopt);
    std::string fallback = (dir / "cache").string() + "/nyrvo/firebird";
    fs::create_directories(dir / "usable");
    dir.write("plainfile", "x");
    EXPECT_EQ(chooseLockFolder((dir / "usable").string()), "");
    EXPECT_EQ(chooseLockFolder((dir / "not-yet").string()), ""); // made by the engine in a writable parent
    // The parent folder itself is missing, so the engine could not make the last folder by a
    // single step, unlike in the case above.
    EXPECT_EQ(chooseLockFolder("/nonexistent-parent/sub/firebird"), fallback);
    // The path exists but is a file, so it can never serve as a folder.
    EXPECT_EQ(chooseLockFolder((dir / "plainfile").string()), fallback);
    {
        ScopedEnv home("XDG_CACHE_HOME", std::nullopt);
        ScopedEnv h("HOME", "/home/someone");
        EXPECT_EQ(chooseLockFolder("/nonexistent-parent/firebird"), "/home/someone/.cache/nyrvo/firebird");
    }
    // A lock folder given by the environment is taken as it is when usable.
    fs::create_directories(dir / "private");
    ScopedEnv lock("FIREBIRD_LOCK", (dir / "private").string());
    EXPECT_EQ(chooseLockFolder("/nonexistent-parent/firebird"), "");
}

// A non-root user on a fresh machine creates and opens a database; as root the test runs this
// program as a throw-away user.
TEST_F(FirebirdSession, NonRootUserCreatesAndOpensADatabase) {
    // Permission bits do not stop root, so the case of a folder without write permission needs a
    // process with a normal user id.
    if (::geteuid() != 0) {
        // Already a normal user: the other tests of this program are that case; only the folder
        // without write permission is left to check.
        fs::create_directories(dir / "ro");
        fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        Database ro;
        ro.setFileName((dir / "ro" / "x.fdb").string());
        try {
            ro.create();
            ADD_FAILURE() << "created in a read-only folder";
        } catch (const Error &e) {
            EXPECT_NE(std::string(e.what()).find((dir / "ro" / "x.fdb").string()), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
        }
        // Write permission is given back so that the temporary folder can be cleared away.
        fs::permissions(dir / "ro", fs::perms::owner_all);
        return;
    }
    exec(db, "create table t (v varchar(20))");
    exec(db, "insert into t values ('made by root')");
    // Another process is about to open this file, and it would be refused while this one still has
    // it open.
    db.close();

    // The process id keeps the name apart from that of another run on the same machine.
    std::string user = "nyrvofb" + std::to_string(::getpid());
    fs::path home = dir / "home";
    fs::path work = dir / "work";
    if (std::system(
            ("useradd -M -d " + home.string() + " -s /usr/sbin/nologin " + user + " 2>/dev/null").c_str()) !=
        0)
        GTEST_SKIP() << "cannot add a user here";
    // Removes the account on every way out, including a failed ASSERT. It is declared before
    // child, so the child process has been reaped by the time the user is deleted.
    struct RemoveUser {
        std::string name;
        ~RemoveUser() { (void)std::system(("userdel " + name + " 2>/dev/null").c_str()); }
    } removeUser{user};

    // The new user has to pass through this folder to reach its home, the work folder, the program
    // copy and root's database.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(home);
    fs::create_directories(work / "ro");
    // The copy sits where the user can reach it; the folder the program was built in may be closed
    // to other users.
    fs::copy_file(selfExe(), dir / "prog");
    fs::permissions(dir / "prog", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(std::system(("chown -R " + user + " " + home.string() + " " + work.string()).c_str()), 0);
    fs::permissions(work / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    ::chmod(path.c_str(), 0666);

    // env -i wipes the environment, so no lock or cache variable of this process can steer the
    // child's choice of folder. For the same reason the NYRVO variables are given on the env
    // command line, and the list of extra variables stays empty.
    Child child({"runuser", "-u", user, "--", "env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin",
                 "NYRVO_FB_CHILD=nonroot", "NYRVO_FB_WORK=" + work.string(), "NYRVO_FB_ROOTDB=" + path,
                 (dir / "prog").string()},
                {});
    std::vector<std::string> lines;
    // Reads until the child ends and readLine returns an empty string. An error line from the
    // child ends up in the list too, so the check of the count prints it.
    for (std::string l = child.readLine(); !l.empty(); l = child.readLine())
        lines.push_back(l);
    EXPECT_EQ(child.finish(), 0);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    // /tmp/firebird belongs to root (made by this program's own attaches).
    EXPECT_EQ(lines[0], "LOCK " + home.string() + "/.cache/nyrvo/firebird");
    EXPECT_EQ(lines[1], "ROUNDTRIP made by user");
    EXPECT_EQ(lines[2], "ROOTDB made by root");
    EXPECT_NE(lines[3].find((work / "ro" / "x.fdb").string()), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("Permission denied"), std::string::npos) << lines[3];
    // The failed create must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(work / "ro" / "x.fdb"));
}

} // namespace
