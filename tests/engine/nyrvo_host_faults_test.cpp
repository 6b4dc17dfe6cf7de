// The headless host under faults and hostile input: killed while it makes its first database, stopped
// by a signal during an update, given addresses with credentials or of other schemes, and served cut
// short. The program runs as its own process on a data folder of the test's, against servers on
// 127.0.0.1.
#include "kelpo_Utilities.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/firebird_session.h"
#include "support/http_test_server.h"
#include "support/script_server.h"
#include "support/test_support.h"

using testsupport::HttpExchange;
using testsupport::HttpTestServer;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path hostProgram() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "tools/nyrvo-host";
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

unsigned modeOf(const fs::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class HostFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(hostProgram()))
            GTEST_SKIP() << "build the nyrvo-host target first";
    }

    std::string data() const { return (tmp_ / "Nyrvo").string(); }

    // Shell words giving the run a lock folder of its own, made fresh.
    std::string privateLocks() const {
        const fs::path locks = tmp_ / ("locks" + std::to_string(++lockFolders_));
        fs::create_directories(locks);
        return "export FIREBIRD_LOCK=" + locks.string() + ";";
    }

    // prefix: shell words run before the program in the same shell ("ulimit -f 64;").
    std::string run(const std::vector<std::string> &args, int &status, const std::string &prefix = "") const {
        std::string line = prefix + " exec " + hostProgram().string() + " --data " + data();
        for (const std::string &a : args)
            line += " '" + a + "'";
        return testsupport::captureProgram({"/bin/bash", "-c", line + " 2>&1"}, &status);
    }

    // Rows of one statement on the host's database, read while the host does not run.
    std::vector<std::string> rows(const std::string &sql) const {
        platform::fb::Database db;
        db.setFileName(data() + "/rssengine.fdb");
        db.setUserName("sysdba");
        db.open();
        std::vector<std::string> out;
        {
            platform::fb::Transaction tr(&db);
            tr.start();
            platform::fb::Query q(&tr);
            q.sql().setText(sql);
            q.execute();
            for (; !q.eof(); q.next())
                out.push_back(q.fieldAsString(0));
            q.close();
            tr.commit();
        }
        db.close();
        return out;
    }

    TempDir tmp_;
    mutable int lockFolders_ = 0;
};

// A port nobody listens on.
int closedPort() {
    HttpTestServer s;
    const int port = s.port();
    s.stop();
    return port;
}

// The host started in the background with its output on a pipe.
class RunningHost {
public:
    explicit RunningHost(const std::vector<std::string> &argv) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~RunningHost() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Reads until the output holds text; false after the wait or at the end of the output.
    bool waitFor(const std::string &text, std::chrono::seconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!contains(output_, text)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }
    void signal(int number) { ::kill(pid_, number); }
    // The exit status after the rest of the output; -1 when it did not exit by itself.
    int finish() {
        while (readSome(60000)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string &output() const { return output_; }

private:
    bool readSome(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string output_;
};

} // namespace

// Before, a kill or a full disk while the first database was made left a partial file, and every
// later start failed until the user deleted it.
TEST_F(HostFaults, AFirstStartKilledWhileTheDatabaseIsMadeDoesNotSpoilTheNextStart) {
    // The file size limit kills the process (SIGXFSZ) when a file grows past it: at different points
    // of the creation.
    for (int kib : {64, 1024, 4096}) {
        SCOPED_TRACE(kib);
        fs::remove_all(data());
        int status = 0;
        // Its own lock folder: a process killed inside the database engine leaves that engine's shared
        // lock files behind, and one of another test whose file got the same inode would hang.
        std::string out = run({}, status, privateLocks() + "ulimit -f " + std::to_string(kib) + ";");
        EXPECT_NE(status, 0) << out;
        EXPECT_FALSE(fs::exists(data() + "/rssengine.fdb"));
        out = run({}, status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(contains(out, "rssengine.fdb (created)")) << out;
        EXPECT_FALSE(fs::exists(data() + "/rssengine.fdb.creating"));
        out = run({"feeds"}, status);
        EXPECT_EQ(status, 0) << out;
    }
}

// Before, 0755 stayed 0755 although the README promises a folder of the owner's only.
TEST_F(HostFaults, AnExistingDataFolderIsTightened) {
    fs::create_directories(data());
    fs::permissions(data(), static_cast<fs::perms>(0755));
    int status = 0;
    const std::string out = run({}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(modeOf(data()), 0700u);
}

// Before, Ctrl-C did not stop the host, and a SIGTERM during an update shut the database under the
// running workers, ended most jobs silently and exited 0.
TEST_F(HostFaults, ASignalStopsAnUpdateInBoundsAndTheRunFails) {
    HttpTestServer server;
    server.on("/slow.xml", [](HttpExchange &ex) {
        ex.trickle(200, "<rss version=\"2.0\"><channel><title>t</title>" + std::string(4000, ' '),
                   std::chrono::milliseconds(200));
    });
    int status = 0;
    std::string out = run({"subscribe", server.url("/slow.xml"), "Slow"}, status);
    ASSERT_EQ(status, 0) << out;
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        RunningHost host({hostProgram().string(), "--data", data(), "update"});
        ASSERT_TRUE(host.waitFor("event downloading", std::chrono::seconds(60))) << host.output();
        host.signal(number);
        EXPECT_EQ(host.finish(), 128 + number) << host.output();
        EXPECT_TRUE(contains(host.output(), "stopped by signal " + std::to_string(number))) << host.output();
        out = run({"feeds"}, status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(contains(out, "1 feeds")) << out;
    }
}

// Before, "user:password@" stayed in the stored link until the first update and in the title for good,
// export-opml wrote it into the shared list, and the events printed it.
TEST_F(HostFaults, CredentialsInAnAddressAreStoredApartAndNeverShown) {
    const int port = closedPort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    int status = 0;
    std::string out = run({"subscribe", "http://alice:S3cret-sub@" + host + "/a.xml"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(contains(out, "subscribed: feed 1 http://" + host + "/a.xml")) << out;

    const fs::path list = tmp_.write("list.opml", "<?xml version=\"1.0\"?><opml version=\"1.1\"><body>"
                                                  "<outline xmlUrl=\"http://bob:S3cret-opml@" +
                                                      host + "/b.xml\"/></body></opml>");
    out = run({"import-opml", list.string()}, status);
    EXPECT_EQ(status, 0) << out;
    out += run({"add", "http://carol:S3cret-add@" + host + "/c.xml"}, status);
    out += run({"feeds"}, status);
    const fs::path exported = tmp_ / "out.opml";
    out += run({"export-opml", exported.string()}, status);
    const std::string written = testsupport::readFile(exported);
    EXPECT_FALSE(contains(out, "S3cret")) << out;
    EXPECT_FALSE(contains(written, "S3cret")) << written;
    EXPECT_TRUE(contains(written, "xmlUrl=\"http://" + host + "/b.xml\"")) << written;

    EXPECT_EQ(rows("select link from feeds order by feed_id"),
              (std::vector<std::string>{"http://" + host + "/a.xml", "http://" + host + "/b.xml"}));
    EXPECT_EQ(rows("select title from feeds order by feed_id"),
              (std::vector<std::string>{"http://" + host + "/a.xml", "http://" + host + "/b.xml"}));
    EXPECT_EQ(rows("select username_ from feeds order by feed_id"),
              (std::vector<std::string>{"alice", "bob"}));
    const std::vector<std::string> passwords = rows("select password_ from feeds order by feed_id");
    ASSERT_EQ(passwords.size(), 2u);
    EXPECT_FALSE(contains(passwords[0], "S3cret")) << "stored scrambled";
    EXPECT_EQ(kelpo::DecodeFeedPassword(passwords[0]), "S3cret-sub");
    EXPECT_EQ(kelpo::DecodeFeedPassword(passwords[1]), "S3cret-opml");
}

// Before, "javascript:", "file:" and "ftp:" got "http://" in front and were looked up as host names,
// and "feed://h/x" looked up "feed".
TEST_F(HostFaults, AddressesOfOtherSchemesAreRefusedAtEntry) {
    const int port = closedPort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    int status = 0;
    for (const std::string &bad :
         std::vector<std::string>{"javascript:alert(1)", "file:///etc/passwd", "ftp://" + host + "/x"}) {
        SCOPED_TRACE(bad);
        for (const char *command : {"subscribe", "add"}) {
            std::string out = run({command, bad}, status);
            EXPECT_EQ(status, 1) << out;
            EXPECT_TRUE(contains(out, "Only http and https addresses")) << out;
            EXPECT_FALSE(contains(out, "event start-working")) << out;
        }
    }
    const fs::path list =
        tmp_.write("list.opml", "<?xml version=\"1.0\"?><opml version=\"1.1\"><body>"
                                "<outline text=\"js\" xmlUrl=\"javascript:alert(1)\"/>"
                                "<outline text=\"data\" xmlUrl=\"data:text/xml,&lt;rss/&gt;\"/>"
                                "<outline text=\"file\" xmlUrl=\"file:///etc/passwd\"/>"
                                "<outline text=\"ok\" xmlUrl=\"feed://" +
                                    host + "/ok.xml\"/></body></opml>");
    std::string out = run({"import-opml", list.string()}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(contains(out, "imported: 1 feeds added")) << out;
    EXPECT_TRUE(contains(out, "3 addresses left out")) << out;
    EXPECT_EQ(rows("select link from feeds"), std::vector<std::string>{"http://" + host + "/ok.xml"});
}

// Before, the message of a failed add was the status text: "(-1)" for a refused connection or a
// time-out, "(301) The requested page has been permanently moved" for an endless redirect.
TEST_F(HostFaults, AFailedAddKeepsTheTransportsReason) {
    HttpTestServer server;
    server.on("/loop", [](HttpExchange &ex) { ex.redirect(301, "/loop"); });
    server.on("/file", [](HttpExchange &ex) { ex.redirect(302, "file:///etc/passwd"); });
    struct Case {
        std::string url;
        std::string reason;
    } cases[] = {
        {"feed://127.0.0.1:" + std::to_string(closedPort()) + "/x.xml", "onnect"},
        {server.url("/loop"), "redirect"},
        {server.url("/file"), "only http and https addresses are followed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        int status = 0;
        const std::string out = run({"add", c.url}, status);
        EXPECT_TRUE(contains(out, "event feed-processed")) << out;
        EXPECT_TRUE(contains(out, c.reason)) << out;
        EXPECT_FALSE(contains(out, "message=(")) << out;
    }
}

// Before, 1,000 of 100,000 bytes came back as code 200 with no error.
TEST_F(HostFaults, ACutShortFetchIsReportedAsAFailure) {
    HttpTestServer server;
    server.on("/big.bin", [](HttpExchange &ex) {
        ex.sendRaw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'));
    });
    int status = 0;
    const std::string out = run({"fetch", server.url("/big.bin"), (tmp_ / "big.bin").string()}, status);
    const size_t at = out.find("event raw-data");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string event = out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(contains(event, "code=999")) << event;
    EXPECT_TRUE(contains(event, "message=")) << event;
}

// Before, a stored feed whose document did not parse raised nothing and kept no error text, a
// document the parser recovered passed for a whole one, and a full disk during the update failed the
// jobs without an event.
TEST_F(HostFaults, AFeedThatCannotBeReadOrStoredSaysWhy) {
    const std::string truncated = testsupport::readFile(testsupport::dataFile("feeds/truncated.xml"));
    std::string big = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Big</title>";
    for (int i = 0; i < 400; ++i)
        big += "<item><title>Item " + std::to_string(i) + "</title><guid>big-" + std::to_string(i) +
               "</guid><description>" + std::string(3000, static_cast<char>('a' + i % 26)) +
               "</description></item>";
    big += "</channel></rss>";
    HttpTestServer server;
    server.on("/broken.xml", [](HttpExchange &ex) {
        ex.reply(200, "<<< not a feed >>>", {{"Content-Type", "application/rss+xml"}});
    });
    server.on("/truncated.xml", [&](HttpExchange &ex) {
        ex.reply(200, truncated, {{"Content-Type", "application/rss+xml"}});
    });
    server.on("/big.xml", [&](HttpExchange &ex) {
        ex.reply(200, big, {{"Content-Type", "application/rss+xml"}});
    });
    int status = 0;
    for (const char *path : {"/broken.xml", "/truncated.xml", "/big.xml"})
        ASSERT_EQ((run({"subscribe", server.url(path)}, status), status), 0);

    std::string out = run({"update", "1", "2"}, status);
    EXPECT_TRUE(contains(out, "event feed-processed thread=")) << out;
    std::vector<std::string> errors = rows("select lastFeedProcessingError from feeds order by feed_id");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_FALSE(errors[0].empty()) << "the broken document";
    EXPECT_EQ(errors[1].rfind("The document was read in part", 0), 0u) << errors[1];
    EXPECT_NE(rows("select count(*) from articles where feed_id=2"), std::vector<std::string>{"0"})
        << "what was read is kept";
    size_t at = out.find("feed=1 ");
    ASSERT_NE(at, std::string::npos) << out;

    // No room for the 1.2 MB of the big feed: the write fails (the signal that would kill is ignored).
    const auto size = fs::file_size(data() + "/rssengine.fdb");
    out = run({"update", "3"}, status,
              privateLocks() + "trap '' XFSZ; ulimit -f " + std::to_string(size / 1024 + 8) + ";");
    at = out.find("event feed-processed");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string event = out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(contains(event, "feed=3")) << event;
    EXPECT_FALSE(contains(event, "error=0")) << event;
    EXPECT_TRUE(contains(event, "message=")) << event;
    EXPECT_EQ(rows("select count(*) from articles where feed_id=3"), std::vector<std::string>{"0"});
}
