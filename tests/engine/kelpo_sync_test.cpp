// The synchroniser on real database files: the packed file and its layout, the merge rules between two
// installations through a shared folder, a real FTP server (pyftpdlib, plain and with TLS) and an HTTP
// proxy of our own that speaks FTP for its clients, and the failures each transport reports.
//
// The two installations are two database files, each opened by its own real engine in turn: one
// engine per process at a time (the insert helper is process-wide), so a side's engine is closed
// before the other side's opens. Each export and import runs exactly as in the program.
#include "kelpo_sync.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kelpo.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Utilities.h"
#include "support/http_test_server.h"
#include "support/script_server.h"
#include "support/test_support.h"

using namespace kelpo;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Far from UTC, so that a synchronisation time stored as local time would show.
const bool kZoneSet = [] {
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
    return true;
}();

constexpr const char *kDbPassword = "sync-db-pw";
const std::string kFtpUser = "syncuser";
const std::string kFtpPassword = "Ftp-Pa55-secret";
const std::string kProxyUser = "proxyuser";
const std::string kProxyPassword = "Proxy-Pa55-secret";
constexpr double kMinute = 1.0 / 1440.0;
constexpr double kSecond = 1.0 / 86400.0;

double utcNow() {
    return static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0;
}
// A whole minute some minutes ago (UTC) ...
double minutesAgo(int minutes) {
    return std::floor(utcNow() * 1440.0) / 1440.0 - minutes * kMinute;
}
// ... and 30 seconds into it: such a time is never equal to the whole minute the file carries.
double halfMinutesAgo(int minutes) {
    return minutesAgo(minutes) + 30 * kSecond;
}

struct EngineOnFile {
    std::unique_ptr<Tkelpo> engine;
    explicit EngineOnFile(const fs::path &file) {
        engine = std::make_unique<Tkelpo>();
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword(kDbPassword);
        std::string path, error;
        engine->CreateDatabase(file.string(), "sysdba", kDbPassword, path, error);
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
        engine->CreateTables(error);
    }
    Tkelpo &operator*() { return *engine; }
    Tkelpo *operator->() { return engine.get(); }
};

int32_t insertFeed(Tkelpo &engine, const std::string &link) {
    TTranWrapper tr(engine.GetMainConnection());
    TQueryWrapper q(&tr);
    tr.start();
    const int32_t id = GlobalDbHelper->InsertFeed(&q, "NaN", "", "feed " + link, link, 0);
    tr.commit();
    return id;
}

struct Art {
    std::string guid;
    std::string md5;
    int read = 0;
    int flag = 0;
    int deleted = 0;
    double sync = -1; // below 0: null
    std::string keywords;
};

int32_t insertArticle(Tkelpo &engine, int32_t feedId, const Art &a) {
    platform::fb::Transaction tr(engine.GetMainConnection());
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText("insert into articles(feed_id,guid,articlemd5,title,readstatus,flag,deleted,syncmodified,"
                    "keywordcache) values(?,?,?,?,?,?,?,?,?) returning id");
    q.setParamInt(0, feedId);
    q.setParamString(1, a.guid);
    q.setParamString(2, a.md5);
    q.setParamString(3, "title of " + a.guid);
    q.setParamInt(4, a.read);
    q.setParamInt(5, a.flag);
    q.setParamInt(6, a.deleted);
    if (a.sync < 0)
        q.setParamNull(7);
    else
        q.setParamDateTime(7, a.sync);
    q.setParamString(8, a.keywords);
    q.execute();
    const int32_t id = q.fieldAsInt(0);
    q.close();
    tr.commit();
    return id;
}

struct Row {
    int read = -1, flag = -1, deleted = -1;
    double sync = -1;
    std::string title, keywords;
};

Row article(Tkelpo &engine, const std::string &guid) {
    platform::fb::Transaction tr(engine.GetMainConnection());
    tr.start();
    platform::fb::Query q(&tr);
    q.sql().setText(
        "select readstatus,flag,deleted,syncmodified,title,keywordcache from articles where guid=?");
    q.setParamString(0, guid);
    q.execute();
    Row r;
    if (!q.eof()) {
        r.read = q.fieldAsInt(0);
        r.flag = q.fieldAsInt(1);
        r.deleted = q.fieldAsInt(2);
        r.sync = q.fieldIsNull(3) ? -1 : q.fieldAsDateTime(3);
        r.title = q.fieldAsString(4);
        r.keywords = q.fieldAsString(5);
    }
    q.close();
    tr.commit();
    return r;
}

std::vector<std::string> splitCrLf(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, p - start));
        start = p + 2;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string packedText(const std::string &text) {
    return PackSyncText(text);
}

// ---------------------------------------------------------------------------------------------
// The file itself

TEST(SyncArchive, IsOneGzipMemberNamedAfterTheTextFile) {
    const std::string text = "nyrvo_sync:1.00\r\nfile_created:20261221 10:00\r\n";
    const std::string packed = PackSyncText(text);
    ASSERT_GT(packed.size(), 24u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    EXPECT_EQ(packed[2], 8); // deflate
    ASSERT_TRUE(packed[3] & 0x08) << "no file name in the header";
    EXPECT_EQ(std::string(packed.c_str() + 10), "nyrvosync.nys");
    EXPECT_EQ(UnpackSyncArchive(packed), text);
    // Another program's single member, without a name, is read as well.
    EXPECT_EQ(UnpackSyncArchive(testsupport::gzipCompress(text)), text);
    // The gzip tool's own form, read back by the gzip tool.
    TempDir tmp;
    auto file = tmp.write("nyrvosync.nyz", packed);
    EXPECT_EQ(testsupport::captureProgram({"/bin/gzip", "-dc", file.string()}), text);
    EXPECT_NE(testsupport::captureProgram({"/bin/gzip", "-lN", file.string()}).find("nyrvosync.nys"),
              std::string::npos);
}

TEST(SyncArchive, RefusesWhatIsNotOneCompleteMember) {
    const std::string packed = PackSyncText(std::string(5000, 'x'));
    const struct {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"plain text", "nyrvo_sync:1.00\r\nfile_created:20261221 10:00\r\n",
         "The sync file is not a gzip archive"},
        {"empty", "", "The sync file is not a gzip archive"},
        {"cut short", packed.substr(0, packed.size() - 12), "The sync archive is damaged"},
        {"two members", packed + packed, "The sync archive holds more than one member"},
    };
    for (const auto &c : cases) {
        try {
            UnpackSyncArchive(c.bytes);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::exception &e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

TEST(SyncDate, ReadsExactlyTheFourteenCharacterForm) {
    EXPECT_DOUBLE_EQ(Tkelpo_sync::ParseSyncDate("20261221 09:05"), EncodeDateTime(2026, 12, 21, 9, 5, 0, 0));
    EXPECT_EQ(Tkelpo_sync::FormatSyncDate(EncodeDateTime(2026, 1, 2, 3, 4, 59, 900)), "20260102 03:04");
    for (const char *bad : {"2026122 09:05", "20261221 09:05 ", "20261221 9:05", "2026-12-21 09:05",
                            "20261321 09:05", "20261221 25:00", "", "abcdefgh ij:kl"}) {
        try {
            Tkelpo_sync::ParseSyncDate(bad);
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const Exception &e) {
            EXPECT_STREQ(e.what(), "Invalid datetime !") << bad;
        }
    }
}

TEST(SyncObject, MustBeBoundToAnEngine) {
    try {
        Tkelpo_sync sync(nullptr);
        ADD_FAILURE() << "made without an engine";
    } catch (const EAssertionFailed &e) {
        EXPECT_NE(std::string(e.what()).find("sync object must be bound only with kelpo object !"),
                  std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// Two installations

class SyncTest : public ::testing::Test {
protected:
    fs::path dbA() const { return tmp_ / "a.fdb"; }
    fs::path dbB() const { return tmp_ / "b.fdb"; }
    fs::path shared() const { return tmp_ / "shared"; }

    void SetUp() override { fs::create_directories(shared()); }

    // The local folder transport.
    std::function<void(Tkelpo_sync &)> folderTransport() const {
        return [dir = shared().string()](Tkelpo_sync &s) {
            s.RemoteMode = false;
            s.Folder = dir;
        };
    }

    struct Outcome {
        bool ok = false;
        std::string error;
        int32_t updated = 0;
    };
    static Outcome exportFrom(const fs::path &db, const std::function<void(Tkelpo_sync &)> &transport,
                              int days = 7) {
        EngineOnFile e(db);
        Tkelpo_sync sync(e.engine.get());
        transport(sync);
        Outcome o;
        o.ok = sync.ExportSyncFile(o.error, days);
        return o;
    }
    static Outcome importInto(const fs::path &db, const std::function<void(Tkelpo_sync &)> &transport) {
        EngineOnFile e(db);
        Tkelpo_sync sync(e.engine.get());
        transport(sync);
        Outcome o;
        o.ok = sync.ImportSyncFile(o.updated, o.error);
        return o;
    }

    // Both sides hold the same feed and articles with different states; returns nothing, checks all.
    void runExchange(const std::function<void(Tkelpo_sync &)> &transport);

    TempDir tmp_;
};

void SyncTest::runExchange(const std::function<void(Tkelpo_sync &)> &transport) {
    const double equalTime = minutesAgo(25);
    const double a1Time = halfMinutesAgo(30);
    {
        EngineOnFile a(dbA());
        const int32_t feed = insertFeed(*a, "http://feeds.example/news");
        insertArticle(*a, feed, {"a1", "m1", 1, 0, 0, a1Time, "kw-from-a"});
        insertArticle(*a, feed, {"a2", "m2", 0, 2, 0, halfMinutesAgo(30), ""});
        const int32_t a3 = insertArticle(*a, feed, {"a3", "m3", 0, 0, 0, halfMinutesAgo(90), ""});
        a->DeleteArticle(a3); // blanked and stamped now: travels as a deletion
        insertArticle(*a, feed, {"a4", "m4", 1, 0, 0, halfMinutesAgo(40), ""});
        insertArticle(*a, feed, {"a5", "m5-changed", 1, 0, 0, halfMinutesAgo(30), ""});
        insertArticle(*a, feed, {"a6", "m6", 1, 0, 0, equalTime, ""});
        insertArticle(*a, feed, {"a7", "m7", 1, 0, 0, halfMinutesAgo(30), ""});
        const int32_t other = insertFeed(*a, "http://only-a.example/rss");
        insertArticle(*a, other, {"x1", "mx", 1, 0, 0, halfMinutesAgo(30), ""});
    }
    {
        EngineOnFile b(dbB());
        // The same feed written another way: found by its address without letter case.
        const int32_t feed = insertFeed(*b, "HTTP://FEEDS.example/NEWS");
        insertArticle(*b, feed, {"a1", "m1", 0, 0, 0, -1, "kw-of-b"});
        insertArticle(*b, feed, {"a2", "m2", 0, 0, 0, halfMinutesAgo(60), ""});
        insertArticle(*b, feed, {"a3", "m3", 0, 0, 0, -1, ""});
        insertArticle(*b, feed, {"a4", "m4", 0, 4, 0, halfMinutesAgo(20), ""}); // newer here
        insertArticle(*b, feed, {"a5", "m5", 0, 0, 0, -1, ""});                 // content differs
        insertArticle(*b, feed, {"a6", "m6", 0, 0, 0, equalTime, ""});          // same time
        insertArticle(*b, feed, {"a7", "m7", 0, 0, 1, halfMinutesAgo(50), ""}); // deleted here
        insertFeed(*b, "http://only-b.example/rss");
    }

    Outcome out = exportFrom(dbA(), transport);
    ASSERT_TRUE(out.ok) << out.error;
    Outcome in = importInto(dbB(), transport);
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(in.updated, 3) << "a1, a2 and a3 only";
    {
        EngineOnFile b(dbB());
        Row r = article(*b, "a1");
        EXPECT_EQ(r.read, 1);
        EXPECT_NEAR(r.sync, a1Time - 30 * kSecond, kSecond) << "the line's time, to the minute";
        EXPECT_EQ(r.keywords, "kw-of-b") << "keywords travel for information only";
        EXPECT_EQ(article(*b, "a2").flag, 2);
        r = article(*b, "a3");
        EXPECT_EQ(r.deleted, 1);
        EXPECT_EQ(r.title, "");
        // The purge stamps its own time, in UTC.
        EXPECT_NEAR(r.sync, utcNow(), 5 * kMinute);
        r = article(*b, "a4");
        EXPECT_EQ(r.read, 0);
        EXPECT_EQ(r.flag, 4);
        EXPECT_EQ(article(*b, "a5").read, 0);
        EXPECT_EQ(article(*b, "a6").read, 0);
        r = article(*b, "a7");
        EXPECT_EQ(r.deleted, 1);
        EXPECT_EQ(r.read, 0);
    }

    // Back: only a4, newer on this side, changes the other one.
    out = exportFrom(dbB(), transport);
    ASSERT_TRUE(out.ok) << out.error;
    in = importInto(dbA(), transport);
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(in.updated, 1);
    {
        EngineOnFile a(dbA());
        Row r = article(*a, "a4");
        EXPECT_EQ(r.read, 0);
        EXPECT_EQ(r.flag, 4);
        EXPECT_EQ(article(*a, "a1").read, 1);
        EXPECT_EQ(article(*a, "a6").read, 1);
        EXPECT_EQ(article(*a, "a7").deleted, 0) << "an older deletion does not win";
    }

    // A second run changes nothing in either direction.
    for (const auto &[from, to] : {std::pair{dbA(), dbB()}, std::pair{dbB(), dbA()}}) {
        out = exportFrom(from, transport);
        ASSERT_TRUE(out.ok) << out.error;
        in = importInto(to, transport);
        ASSERT_TRUE(in.ok) << in.error;
        EXPECT_EQ(in.updated, 0) << from << " -> " << to;
    }
}

TEST_F(SyncTest, ExportWritesTheFileLayout) {
    const double t = halfMinutesAgo(10);
    {
        EngineOnFile a(dbA());
        const int32_t f1 = insertFeed(*a, "http://a.example/feed1");
        const int32_t f2 = insertFeed(*a, "http://b.example/rss");
        insertArticle(*a, f1, {"g1", "m1", 1, 0, 0, t, "alpha, beta"});
        insertArticle(*a, f1, {"g2", "m2", 0, 3, 0, t, ""});
        insertArticle(*a, f1, {"g3", "m3", 1, 0, 0, -1, ""});                    // never changed
        insertArticle(*a, f1, {"g4", "m4", 1, 0, 0, minutesAgo(10 * 1440), ""}); // before the period
        insertArticle(*a, f2, {"g5", "m5", 1, 1, 1, t, ""});
    }
    Outcome out = exportFrom(dbA(), folderTransport());
    ASSERT_TRUE(out.ok) << out.error;
    const std::string text = UnpackSyncArchive(testsupport::readFile(shared() / "nyrvosync.nyz"));
    const auto lines = splitCrLf(text);
    ASSERT_EQ(lines.size(), 7u) << text;
    EXPECT_EQ(lines[0], "nyrvo_sync:1.00");
    ASSERT_EQ(lines[1].substr(0, 13), "file_created:");
    // Written in UTC although the zone here is hours away from it.
    EXPECT_NEAR(Tkelpo_sync::ParseSyncDate(lines[1].substr(13)), utcNow(), 2 * kMinute);
    EXPECT_EQ(lines[2], "feed:http://a.example/feed1");
    const std::string when = Tkelpo_sync::FormatSyncDate(t);
    EXPECT_EQ((std::set<std::string>{lines[3], lines[4]}),
              (std::set<std::string>{"g1\tm1\t" + when + "\t65536\t" + Base64Encode("alpha, beta"),
                                     "g2\tm2\t" + when + "\t768\t"}));
    EXPECT_EQ(lines[5], "feed:http://b.example/rss");
    EXPECT_EQ(lines[6], "g5\tm5\t" + when + "\t65793\t");
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // Nothing else is left in the shared folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared()), fs::directory_iterator()), 1);
}

// Safe form: such a guid would break its line, and one ending in a line break followed by "feed:"
// would switch the feed for every line after it.
TEST_F(SyncTest, GuidsAndAddressesThatWouldBreakTheLineAreLeftOut) {
    const double t = halfMinutesAgo(10);
    {
        EngineOnFile a(dbA());
        const int32_t f1 = insertFeed(*a, "http://a.example/feed1");
        insertArticle(*a, f1, {"tab\tguid", "m1", 1, 0, 0, t, ""});
        insertArticle(*a, f1, {"evil\r\nfeed:http://victim.example/", "m2", 1, 0, 0, t, ""});
        insertArticle(*a, f1, {"lf\nguid", "m3", 1, 0, 0, t, ""});
        insertArticle(*a, f1, {"good", "m4", 1, 0, 0, t, ""});
        const int32_t bad = insertFeed(*a, "http://c.example/\nfeed:http://victim.example/");
        insertArticle(*a, bad, {"in-bad-feed", "m5", 1, 0, 0, t, ""});
    }
    Outcome out = exportFrom(dbA(), folderTransport());
    ASSERT_TRUE(out.ok) << out.error;
    const std::string text = UnpackSyncArchive(testsupport::readFile(shared() / "nyrvosync.nyz"));
    const auto lines = splitCrLf(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[2], "feed:http://a.example/feed1");
    EXPECT_EQ(lines[3].substr(0, 5), "good\t");
    EXPECT_EQ(text.find("victim"), std::string::npos);
    size_t lf = 0;
    for (char c : text)
        lf += c == '\n';
    EXPECT_EQ(lf, lines.size());
}

TEST_F(SyncTest, ExportStoresNothingWhenNothingChangedOrWhenStopped) {
    {
        EngineOnFile a(dbA());
        const int32_t f1 = insertFeed(*a, "http://a.example/feed1");
        insertArticle(*a, f1, {"old", "m1", 1, 0, 0, minutesAgo(3 * 1440), ""});
    }
    Outcome out = exportFrom(dbA(), folderTransport(), 1);
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.error, "");
    EXPECT_FALSE(fs::exists(shared() / "nyrvosync.nyz"));

    EngineOnFile a(dbA());
    Tkelpo_sync sync(a.engine.get());
    folderTransport()(sync);
    int calls = 0;
    sync.OnUploadProgress = [&](int direction, int stage, int64_t position, int64_t total) {
        EXPECT_EQ(std::tie(direction, stage, position, total), std::make_tuple(0, 1, -1, -1));
        ++calls;
        return false;
    };
    std::string error = "stale";
    EXPECT_FALSE(sync.ExportSyncFile(error, 7));
    EXPECT_EQ(error, "");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(shared() / "nyrvosync.nyz"));
}

// Decided change: a local move that fails is a failure, not a success that stored nothing.
TEST_F(SyncTest, AFailedMoveIntoTheFolderIsReported) {
    {
        EngineOnFile a(dbA());
        insertArticle(*a, insertFeed(*a, "http://a.example/feed1"),
                      {"g1", "m1", 1, 0, 0, halfMinutesAgo(5), ""});
    }
    fs::create_directories(shared() / "nyrvosync.nyz"); // a folder where the file should go
    for (const fs::path &folder : {tmp_ / "no-such-folder", shared()}) {
        Outcome out = exportFrom(dbA(), [&](Tkelpo_sync &s) { s.Folder = folder.string(); });
        EXPECT_FALSE(out.ok) << folder;
        EXPECT_NE(out.error.find("nyrvosync.nyz"), std::string::npos) << out.error;
    }
}

TEST_F(SyncTest, ForeignOrDamagedFilesGiveTheirMessages) {
    const struct {
        const char *name;
        std::string bytes; // empty: no file
        const char *message;
    } cases[] = {
        {"no file", "", "Syncronization file not found !"},
        {"two lines", packedText("nyrvo_sync:1.00\r\nfile_created:20261221 10:00\r\n"),
         "Invalid sync file   !"},
        {"one line", packedText("nyrvo_sync:1.00"), "Invalid sync file   !"},
        {"other first line", packedText("other_sync:1.00\r\nfile_created:20261221 10:00\r\nfeed:x\r\n"),
         "Invalid file header !"},
        {"other second line", packedText("nyrvo_sync:1.00\r\ncreated:20261221 10:00\r\nfeed:x\r\n"),
         "Invalid file header !"},
        {"short time", packedText("nyrvo_sync:1.00\r\nfile_created:2026122 10:00\r\nfeed:x\r\n"),
         "Invalid datetime !"},
        {"not packed", "nyrvo_sync:1.00\r\nfile_created:20261221 10:00\r\nfeed:x\r\n",
         "The sync file is not a gzip archive"},
    };
    EngineOnFile a(dbA());
    for (const auto &c : cases) {
        fs::remove(shared() / "nyrvosync.nyz");
        if (!c.bytes.empty())
            std::ofstream(shared() / "nyrvosync.nyz", std::ios::binary) << c.bytes;
        Tkelpo_sync sync(a.engine.get());
        folderTransport()(sync);
        int32_t updated = -1;
        std::string error;
        EXPECT_FALSE(sync.ImportSyncFile(updated, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_EQ(updated, 0) << c.name;
    }
}

// Before, whoever could write the shared folder could make the import hang (a FIFO) or read without
// end (a link to /dev/zero), and a small file of line breaks took gigabytes, one string per line.
TEST_F(SyncTest, HostileFilesInTheSharedFolderAreRefusedOrReadInBounds) {
    const fs::path target = shared() / "nyrvosync.nyz";
    const struct {
        const char *name;
        std::function<void()> plant;
        const char *message;
    } cases[] = {
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", target); }, "is a symbolic link"},
        {"a link to a good file",
         [&] {
             std::ofstream(tmp_ / "elsewhere.nyz", std::ios::binary)
                 << packedText("nyrvo_sync:1.00\r\nfile_created:20261221 10:00\r\nfeed:x\r\n");
             fs::create_symlink(tmp_ / "elsewhere.nyz", target);
         },
         "is a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, "is not a regular file"},
        {"a folder", [&] { fs::create_directory(target); }, "Syncronization file not found !"},
        {"a packed file over the limit",
         [&] {
             std::ofstream out(target, std::ios::binary);
             out << packedText("nyrvo_sync:1.00\r\nfile_created:20261221 10:00\r\n");
             out << std::string(static_cast<size_t>(cMaxSyncPackedBytes) + 1, '\0');
         },
         "is larger than 32 MiB"},
        {"a text over the limit once unpacked",
         [&] {
             std::ofstream(target, std::ios::binary) << packedText(std::string(cMaxSyncTextBytes + 1, '\n'));
         },
         "The sync archive is too large"},
    };
    EngineOnFile a(dbA());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        c.plant();
        Tkelpo_sync sync(a.engine.get());
        folderTransport()(sync);
        int32_t updated = -1;
        std::string error;
        EXPECT_FALSE(sync.ImportSyncFile(updated, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(updated, 0);
    }

    // Line breaks only, as many as fit under the limit: read through without a change.
    fs::remove_all(target);
    std::ofstream(target, std::ios::binary)
        << packedText("nyrvo_sync:1.00\r\nfile_created:20261221 10:00\r\n" + std::string(4000000, '\n'));
    Tkelpo_sync sync(a.engine.get());
    folderTransport()(sync);
    sync.LinePauseMs = 0;
    int64_t last = 0;
    sync.OnDownloadProgress = [&](int, int stage, int64_t, int64_t total) {
        if (stage == 1)
            last = total;
        return true;
    };
    int32_t updated = -1;
    std::string error;
    EXPECT_TRUE(sync.ImportSyncFile(updated, error)) << error;
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(last, 4000001); // lines of the whole file less one, as before
}

TEST(SyncFileReader, WalksTheLinesOverTheCallersText) {
    const std::string text = "nyrvo_sync:1.00\r\nfile_created:20261221 10:00\r\nfeed: http://f.example/x \r\n"
                             "g1\tm1\t20261220 08:00\t65536\ta3c=\r\n"
                             "g2\tm2\t2026122 08:00\t1\t\r\n"   // bad time
                             "g3\tm3\t20261220 08:00\t-1\t\r\n" // bad state
                             "too\tfew\n"
                             "g4\tm4\t20261220 09:30\t257\t";
    TSyncFileReader reader(text);
    EXPECT_EQ(reader.LineCount(), 6);
    TSyncLine line;
    std::vector<TSyncLine::TKind> kinds;
    while (reader.Next(line)) {
        kinds.push_back(line.kind);
        if (line.kind == TSyncLine::TKind::Feed) {
            EXPECT_EQ(line.feedLink, "http://f.example/x");
        }
        if (line.kind == TSyncLine::TKind::Article) {
            // Views into the text, not copies.
            EXPECT_GE(line.guid.data(), text.data());
            EXPECT_LT(line.guid.data(), text.data() + text.size());
        }
        if (line.guid == "g4") {
            EXPECT_EQ(line.digest, "m4");
            EXPECT_EQ(line.state, 257);
            EXPECT_DOUBLE_EQ(line.time, EncodeDateTime(2026, 12, 20, 9, 30, 0, 0));
        }
    }
    using K = TSyncLine::TKind;
    EXPECT_EQ(kinds,
              (std::vector<K>{K::Feed, K::Article, K::Unreadable, K::Unreadable, K::Unreadable, K::Article}));
}

// A file packed by the gzip tool under another member name, as another program would store it:
// read lines apply, a line with a malformed time or too few fields is skipped, and the lines of a
// feed this side does not hold change nothing.
TEST_F(SyncTest, ImportsAFilePackedElsewhere) {
    fs::copy_file(testsupport::dataFile("sync/other_member_name.nyz"), shared() / "nyrvosync.nyz");
    {
        EngineOnFile b(dbB());
        const int32_t feed = insertFeed(*b, "http://feeds.example/news");
        for (const char *g : {"fx1", "fx2", "fx3", "fx4", "fx5"})
            insertArticle(*b, feed, {g, std::string("m") + g, 0, 0, 0, -1, "local"});
    }
    Outcome in = importInto(dbB(), folderTransport());
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(in.updated, 2);
    EngineOnFile b(dbB());
    Row r = article(*b, "fx1");
    EXPECT_EQ(std::tie(r.read, r.flag, r.deleted), std::make_tuple(1, 0, 0));
    EXPECT_DOUBLE_EQ(r.sync, EncodeDateTime(2026, 12, 20, 8, 0, 0, 0));
    r = article(*b, "fx2");
    EXPECT_EQ(std::tie(r.read, r.flag, r.keywords), std::make_tuple(0, 3, std::string("local")));
    for (const char *g : {"fx3", "fx4", "fx5"}) {
        r = article(*b, g);
        EXPECT_EQ(r.read, 0) << g;
        EXPECT_EQ(r.sync, -1) << g;
    }
}

TEST_F(SyncTest, StatesTravelThroughAFolderBothWays) {
    runExchange(folderTransport());
}

TEST_F(SyncTest, StoppingWhileReadingAppliesNothingAndWhileApplyingKeepsWhatWasDone) {
    {
        EngineOnFile a(dbA());
        const int32_t feed = insertFeed(*a, "http://feeds.example/news");
        for (const char *g : {"s1", "s2", "s3"})
            insertArticle(*a, feed, {g, std::string("m") + g, 1, 0, 0, halfMinutesAgo(10), ""});
    }
    {
        EngineOnFile b(dbB());
        const int32_t feed = insertFeed(*b, "http://feeds.example/news");
        for (const char *g : {"s1", "s2", "s3"})
            insertArticle(*b, feed, {g, std::string("m") + g, 0, 0, 0, -1, ""});
    }
    ASSERT_TRUE(exportFrom(dbA(), folderTransport()).ok);

    EngineOnFile b(dbB());
    auto readCount = [&] {
        int n = 0;
        for (const char *g : {"s1", "s2", "s3"})
            n += article(*b, g).read;
        return n;
    };
    {
        Tkelpo_sync sync(b.engine.get());
        folderTransport()(sync);
        std::vector<std::tuple<int, int64_t, int64_t>> seen;
        sync.OnDownloadProgress = [&](int direction, int stage, int64_t position, int64_t total) {
            EXPECT_EQ(direction, 1);
            seen.emplace_back(stage, position, total);
            return position < 4; // the line after the second article
        };
        int32_t updated = -1;
        std::string error;
        EXPECT_FALSE(sync.ImportSyncFile(updated, error));
        EXPECT_EQ(updated, 0);
        EXPECT_EQ(readCount(), 0);
        // Lines 2.. of 0..5: the feed line and the article lines.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), std::make_tuple(1, int64_t{2}, int64_t{5}));
    }
    {
        Tkelpo_sync sync(b.engine.get());
        folderTransport()(sync);
        sync.OnDownloadProgress = [&](int, int stage, int64_t position, int64_t total) {
            if (stage == 2) {
                EXPECT_EQ(total, 2);
            }
            return stage == 1 || position < 2;
        };
        int32_t updated = -1;
        std::string error;
        EXPECT_TRUE(sync.ImportSyncFile(updated, error)) << error;
        EXPECT_EQ(updated, 2);
        EXPECT_EQ(readCount(), 2);
    }
}

// ---------------------------------------------------------------------------------------------
// FTP

class SyncFtpTest : public SyncTest {
protected:
    fs::path ftpRoot() const { return tmp_ / "ftproot"; }

    void startServer(const std::vector<std::string> &extra = {}) {
        fs::create_directories(ftpRoot() / "sync");
        std::vector<std::string> argv{testsupport::kSystemPython,
                                      testsupport::supportScript("ftp_server.py").string(),
                                      "--root",
                                      ftpRoot().string(),
                                      "--user",
                                      kFtpUser,
                                      "--password",
                                      kFtpPassword};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server_ = std::make_unique<testsupport::ScriptServer>(argv);
    }

    std::function<void(Tkelpo_sync &)> ftpTransport(const std::string &folder = "sync",
                                                    const std::string &password = kFtpPassword) const {
        return [port = server_->port(), folder, password, ca = caFile_](Tkelpo_sync &s) {
            s.RemoteMode = true;
            s.SetHost("ftp://127.0.0.1");
            s.SetPort(port);
            s.SetUserName(kFtpUser);
            s.SetPassword(password);
            s.Folder = folder;
            s.ConnectTimeout = 10000;
            if (!ca.empty())
                s.Engine()->WorkerEnvironment().CaFile = ca;
        };
    }

    std::unique_ptr<testsupport::ScriptServer> server_;
    std::string caFile_;
};

TEST_F(SyncFtpTest, StatesTravelThroughAnFtpServerBothWays) {
    startServer();
    runExchange(ftpTransport());
    EXPECT_TRUE(fs::exists(ftpRoot() / "sync" / "nyrvosync.nyz"));
}

TEST_F(SyncFtpTest, StatesTravelOverExplicitTlsWhenTheServerOffersIt) {
    const auto &certs = testsupport::TestCertificates::get();
    const fs::path log = tmp_ / "ftp.log";
    startServer(
        {"--cert", certs.server.cert.string(), "--key", certs.server.key.string(), "--log", log.string()});
    caFile_ = certs.caFile.string();
    runExchange(ftpTransport());
    const std::string commands = testsupport::readFile(log);
    EXPECT_NE(commands.find("AUTH TLS"), std::string::npos);
    EXPECT_NE(commands.find("PROT P"), std::string::npos);
}

TEST_F(SyncFtpTest, MissingFolderOrFileAndWrongLoginFailWithoutShowingThePassword) {
    startServer();
    {
        EngineOnFile a(dbA());
        insertArticle(*a, insertFeed(*a, "http://a.example/feed1"),
                      {"g1", "m1", 1, 0, 0, halfMinutesAgo(5), ""});
    }
    Outcome out = exportFrom(dbA(), ftpTransport("no_such_folder"));
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.error.find("550"), std::string::npos) << out.error;
    EXPECT_FALSE(fs::exists(ftpRoot() / "no_such_folder"));

    Outcome in = importInto(dbA(), ftpTransport());
    EXPECT_FALSE(in.ok);
    EXPECT_EQ(in.error, "Syncronization file not found !");

    const std::string wrong = "Wr0ng-Secret-Value";
    out = exportFrom(dbA(), ftpTransport("sync", wrong));
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.error.empty());
    EXPECT_EQ(out.error.find(wrong), std::string::npos) << out.error;
    in = importInto(dbA(), ftpTransport("sync", wrong));
    EXPECT_FALSE(in.ok);
    EXPECT_EQ(in.error.find(wrong), std::string::npos) << in.error;
}

// Decided changes: the temporary files live in a folder of the run's own, never under a fixed name
// in the shared temporary folder; and a configured time-out of a few hundred milliseconds does not
// end a transfer that pauses for two seconds.
TEST_F(SyncFtpTest, TemporaryFilesStayInAPrivateFolderAndASlowServerIsWaitedFor) {
    startServer({"--slow", "nyrvosync.nyz"});
    const fs::path systemTemp = tmp_ / "systemp";
    fs::create_directories(systemTemp);
    testsupport::ScopedEnv tmpdir("TMPDIR", systemTemp.string());
    const fs::path victim = tmp_.write("victim.txt", "keep me");
    for (const char *name : {"nyrvosync.nys", "nyrvosync.gz", "nyrvosync.nyz"})
        fs::create_symlink(victim, systemTemp / name);
    {
        EngineOnFile a(dbA());
        insertArticle(*a, insertFeed(*a, "http://feeds.example/news"),
                      {"g1", "m1", 1, 0, 0, halfMinutesAgo(5), ""});
    }
    {
        EngineOnFile b(dbB());
        insertArticle(*b, insertFeed(*b, "http://feeds.example/news"), {"g1", "m1", 0, 0, 0, -1, ""});
    }
    std::vector<unsigned> modes;
    auto withTimeout = [&](Tkelpo_sync &s) {
        ftpTransport()(s);
        s.TransferTimeout = 300;
        s.OnUploadProgress = [&](int, int stage, int64_t, int64_t) {
            if (stage == 2)
                for (const auto &entry : fs::directory_iterator(systemTemp))
                    if (entry.is_directory() &&
                        entry.path().filename().string().rfind("nyrvosync-", 0) == 0) {
                        struct stat st {};
                        ::stat(entry.path().c_str(), &st);
                        modes.push_back(st.st_mode & 0777);
                    }
            return true;
        };
    };
    Outcome out = exportFrom(dbA(), withTimeout);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_FALSE(modes.empty());
    for (unsigned m : modes)
        EXPECT_EQ(m, 0700u);
    Outcome in = importInto(dbB(), withTimeout);
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(in.updated, 1);
    EXPECT_EQ(testsupport::readFile(victim), "keep me");
    // Nothing of the runs is left behind.
    std::set<std::string> left;
    for (const auto &entry : fs::directory_iterator(systemTemp))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"nyrvosync.gz", "nyrvosync.nys", "nyrvosync.nyz"}));
}

// ---------------------------------------------------------------------------------------------
// FTP through an HTTP proxy

// An HTTP proxy that speaks FTP for its clients, playing the FTP server itself: it keeps what is put
// and answers the folder's listing. It asks for the proxy's Basic login. (The test server files a
// request target holding "://" under the path after it; the whole target is checked here.)
class FtpSpeakingProxy {
public:
    explicit FtpSpeakingProxy(const std::string &ftpPath) : folder_(ftpPath) {
        const std::string served = ftpPath.substr(ftpPath.find('/', ftpPath.find("://") + 3));
        server_.on(served, [this](testsupport::HttpExchange &ex) {
            if (!authorised(ex, folder_))
                return;
            ex.reply(listingStatus, "nyrvosync.nyz\r\n");
        });
        server_.on(served + "nyrvosync.nyz", [this](testsupport::HttpExchange &ex) {
            if (!authorised(ex, folder_ + "nyrvosync.nyz"))
                return;
            if (pauseMs > 0)
                ex.pause(std::chrono::milliseconds(pauseMs));
            std::lock_guard lock(mutex_);
            if (ex.request().method == "PUT") {
                stored_ = ex.request().body;
                ex.reply(putStatus);
            } else if (getStatus != 200 || stored_.empty()) {
                ex.reply(getStatus != 200 ? getStatus.load() : 404, "<html>no such file</html>");
            } else {
                ex.reply(200, stored_);
            }
        });
    }
    // The handlers use the members below: the server ends first.
    ~FtpSpeakingProxy() { server_.stop(); }
    testsupport::HttpTestServer &server() { return server_; }
    std::string stored() {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    // Set by the test between runs, read by the server's threads.
    std::atomic<int> listingStatus{200};
    std::atomic<int> putStatus{201};
    std::atomic<int> getStatus{200};
    std::atomic<int> pauseMs{0};

private:
    bool authorised(testsupport::HttpExchange &ex, const std::string &target) {
        if (ex.request().target != target) {
            ex.reply(404, "not " + target);
            return false;
        }
        if (ex.request().header("Authorization") ==
            testsupport::basicAuthorization(kProxyUser, kProxyPassword))
            return true;
        ex.reply(401, "", {{"WWW-Authenticate", "Basic realm=\"proxy\""}});
        return false;
    }
    testsupport::HttpTestServer server_;
    std::string folder_;
    std::mutex mutex_;
    std::string stored_;
};

class SyncProxyTest : public SyncTest {
protected:
    const std::string ftpPath = "/ftp://" + kFtpUser + ":" + kFtpPassword + "@ftp.example/sync/";

    std::function<void(Tkelpo_sync &)> proxyTransport(FtpSpeakingProxy &proxy) const {
        return [port = proxy.server().port()](Tkelpo_sync &s) {
            s.RemoteMode = true;
            s.ProxyType = 6;
            s.ProxyHost = "127.0.0.1";
            s.ProxyPort = port;
            s.ProxyUserName = kProxyUser;
            s.ProxyPassword = kProxyPassword;
            s.SetHost("ftp.example");
            s.SetUserName(kFtpUser);
            s.SetPassword(kFtpPassword);
            s.Folder = "sync";
        };
    }
};

TEST(SyncProxyAddress, IsBuiltFromTheProxyTheServerAndTheFolder) {
    Tkelpo engine;
    const struct {
        const char *host;
        int port;
        bool secure;
        const char *ftpHost, *user, *password, *folder;
        const char *expected;
    } cases[] = {
        {"proxy.example", 8080, true, "ftp.example/", "anna", "secret", "sync",
         "https://proxy.example:8080/ftp://anna:secret@ftp.example/sync/"},
        {"http://proxy.example/", 0, true, "ftp.example", "anna", "", "/sync/deep",
         "http://proxy.example/ftp://ftp.example/sync/deep/"},
        {"proxy.example", 3128, false, "ftp://ftp.example\\", "", "secret", "",
         "http://proxy.example:3128/ftp://ftp.example/"},
        {"proxy.example", 3128, false, "ftp.example", "a@b", "p:w/d", "s",
         "http://proxy.example:3128/ftp://a%40b:p%3Aw%2Fd@ftp.example/s/"},
    };
    for (const auto &c : cases) {
        Tkelpo_sync sync(&engine);
        sync.ProxyHost = c.host;
        sync.ProxyPort = c.port;
        sync.ProxySecure = c.secure;
        sync.SetHost(c.ftpHost);
        sync.SetUserName(c.user);
        sync.SetPassword(c.password);
        sync.Folder = c.folder;
        EXPECT_EQ(sync.BuildProxyUrl(), c.expected) << c.host << " " << c.ftpHost;
    }
}

TEST_F(SyncProxyTest, StatesTravelThroughTheProxyBothWays) {
    FtpSpeakingProxy proxy(ftpPath);
    runExchange(proxyTransport(proxy));
    EXPECT_EQ(UnpackSyncArchive(proxy.stored()).substr(0, 15), "nyrvo_sync:1.00");
    bool sawPut = false;
    for (const auto &r : proxy.server().requests()) {
        if (r.method == "PUT") {
            sawPut = true;
            EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
            EXPECT_EQ(r.target, ftpPath + "nyrvosync.nyz");
        }
    }
    EXPECT_TRUE(sawPut);
}

// Decided change: an answer other than 200 to the download is a failure, never an "archive" made of
// an error page; and other answers of the proxy fail with its status text, without the passwords.
TEST_F(SyncProxyTest, AnswersOtherThanSuccessAreFailures) {
    {
        EngineOnFile a(dbA());
        insertArticle(*a, insertFeed(*a, "http://a.example/feed1"),
                      {"g1", "m1", 1, 0, 0, halfMinutesAgo(5), ""});
    }
    FtpSpeakingProxy proxy(ftpPath);
    proxy.putStatus = 500;
    Outcome out = exportFrom(dbA(), proxyTransport(proxy));
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.error.find("500"), std::string::npos) << out.error;

    proxy.putStatus = 201;
    ASSERT_TRUE(exportFrom(dbA(), proxyTransport(proxy)).ok);
    proxy.getStatus = 403;
    Outcome in = importInto(dbA(), proxyTransport(proxy));
    EXPECT_FALSE(in.ok);
    EXPECT_NE(in.error.find("403"), std::string::npos) << in.error;

    proxy.getStatus = 200;
    proxy.listingStatus = 404;
    in = importInto(dbA(), proxyTransport(proxy));
    EXPECT_FALSE(in.ok);
    EXPECT_NE(in.error.find("404"), std::string::npos) << in.error;
    for (const std::string &e : {out.error, in.error}) {
        EXPECT_EQ(e.find(kFtpPassword), std::string::npos) << e;
        EXPECT_EQ(e.find(kProxyPassword), std::string::npos) << e;
    }
}

TEST_F(SyncProxyTest, ACancelledWaitStopsTheRun) {
    {
        EngineOnFile a(dbA());
        insertArticle(*a, insertFeed(*a, "http://a.example/feed1"),
                      {"g1", "m1", 1, 0, 0, halfMinutesAgo(5), ""});
    }
    FtpSpeakingProxy proxy(ftpPath);
    proxy.pauseMs = 20000;
    int polls = 0;
    Outcome out = exportFrom(dbA(), [&](Tkelpo_sync &s) {
        proxyTransport(proxy)(s);
        s.OnAppMessage = [&] { return ++polls < 3; };
    });
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "Operation was terminated !");
    EXPECT_EQ(polls, 3);
}

} // namespace
