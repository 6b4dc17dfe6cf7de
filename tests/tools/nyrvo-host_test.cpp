// The headless host as a user meets it: exit codes and summary lines of the commands that run jobs,
// the titles of new subscriptions, what fetch writes, what archive reports, the article commands and
// the stored mail password. The built program runs on a data folder of the test's against a server
// on 127.0.0.1.
#include "kelpo.h"
#include "kelpo_Utilities.h"

#include <gtest/gtest.h>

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

// The path comes from the running test binary: two parent_path calls drop its name and its folder,
// so /b/tests/host_test leads to /b/tools/nyrvo-host. If the link cannot be read, the error goes
// to ec and the result is a relative path, which SetUp then checks for existence.
fs::path hostProgram() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "tools/nyrvo-host";
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Each guid is the title plus the item's index, so feeds with different titles share no guid. Only
// item 0 carries the enclosure. Title and enclosure go in unescaped: the enclosure is meant as
// markup, and a title must be free of it.
std::string rss(const std::string &title, int items, const std::string &enclosure = "") {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title + "</title>";
    for (int i = 0; i < items; ++i)
        doc += "<item><title>Item " + std::to_string(i) + "</title><guid>" + title + "-" + std::to_string(i) +
               "</guid>" + (i == 0 ? enclosure : "") + "</item>";
    return doc + "</channel></rss>";
}

// The framework makes a new fixture for each test, so each starts with an empty folder and its own
// server. The tests rely on this when they write ids as plain numbers: the first feed added is
// feed 1, its first article is article 1.
class Host : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so a build without
        // the host shows skipped tests, not failed ones.
        if (!fs::exists(hostProgram()))
            GTEST_SKIP() << "build the nyrvo-host target first";
        server.on("/news.xml", [](HttpExchange &ex) {
            ex.reply(200, rss("News of the day", 3), {{"Content-Type", "application/rss+xml"}});
        });
        // The enclosure address holds the server's own port, so the handler needs the fixture and
        // builds the document at each request.
        server.on("/pod.xml", [this](HttpExchange &ex) {
            ex.reply(
                200,
                rss("Pod", 2,
                    "<enclosure url=\"" + server.url("/ep.mp3") + "\" length=\"5\" type=\"audio/mpeg\"/>"),
                {{"Content-Type", "application/rss+xml"}});
        });
        server.on("/ep.mp3", [](HttpExchange &ex) { ex.reply(200, "audio"); });
        server.on("/page.html", [](HttpExchange &ex) {
            ex.reply(200, "<html><head><title>A page</title></head><body>no feeds</body></html>",
                     {{"Content-Type", "text/html"}});
        });
        // The status and content type are those of a good feed, but the body is not XML, so the
        // failure has to come from reading the document.
        server.on("/text.xml", [](HttpExchange &ex) {
            ex.reply(200, "just words", {{"Content-Type", "application/rss+xml"}});
        });
        server.on("/missing", [](HttpExchange &ex) { ex.reply(404, "<html>error page</html>"); });
    }

    // The fixture does not create this folder; the host does on its first run. Later runs in the
    // same test find the database that the earlier ones left.
    std::string data() const { return (tmp / "Nyrvo").string(); }

    // Each argument is put in single quotes, so spaces and the '?' of an address reach the host
    // unchanged, but an argument must not contain a single quote itself. The program path and the
    // data folder go in unquoted and must hold no spaces.
    std::string run(const std::vector<std::string> &args, int &status, const std::string &input = "") const {
        std::string line = hostProgram().string() + " --data " + data();
        for (const std::string &a : args)
            line += " '" + a + "'";
        if (!input.empty())
            line = "printf '%s\\n' '" + input + "' | " + line;
        // The redirection stands last and so applies to the host, also behind the pipe; its error
        // lines are then found in the same text as its output. A pipeline's status is that of its
        // last command, which is again the host.
        return testsupport::captureProgram({"/bin/sh", "-c", line + " 2>&1"}, &status);
    }
    std::string runOk(const std::vector<std::string> &args) const {
        int status = -1;
        const std::string out = run(args, status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    // Reads the database directly, past the host, and returns the first column of each row as
    // text, so a count of three comes back as "3". Call it between runs, when the host has exited.
    std::vector<std::string> rows(const std::string &sql) const {
        platform::fb::Database db;
        db.setFileName(data() + "/rssengine.fdb");
        db.setUserName("sysdba");
        db.open();
        std::vector<std::string> out;
        {
            // The inner block ends the query and the transaction before the connection they use is
            // closed.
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

    // The server is started only to obtain a free port and then stopped, so that a connection to
    // that port is refused.
    int closedPort() const {
        HttpTestServer s;
        const int port = s.port();
        s.stop();
        return port;
    }

    TempDir tmp;
    HttpTestServer server;
};

} // namespace

// Before, add, update, fetch and enclosures exited 0 on every failure and left the user to read the
// events.
TEST_F(Host, JobCommandsExitByTheirResultWithOneSummaryLine) {
    // Added first, so that Pod is feed 1 and its enclosure is enclosure 1; the table below depends
    // on both.
    runOk({"add", server.url("/pod.xml")});
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x.xml";
    // The cases share one database and run in this order. News becomes feed 2, and the failed adds
    // must leave no feed behind, or the last update would count more than two. An unknown feed id
    // stops an update before anything is queued, while an unknown enclosure id still lets
    // enclosure 1 download and only makes the run fail.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string summary;
    } cases[] = {
        {{"add", server.url("/news.xml")}, 0, "subscribed feed 2 'News of the day', 3 new articles"},
        {{"add", server.url("/missing")}, 1, "failed: HTTP 404"},
        {{"add", refused}, 1, "failed: Socket error"},
        {{"add", server.url("/text.xml")}, 1, "failed: "},
        {{"add", server.url("/page.html")}, 1, "failed: No RSS URLs found"},
        {{"update", "1", "2"}, 0, "updated 2 feeds: 0 new articles, 2 unchanged, 0 failed"},
        {{"update", "99"}, 1, "no feed 99"},
        {{"update", "2", "99", "1"}, 1, "no feed 99"},
        {{"enclosures", (tmp / "downloads").string(), "1"}, 0, "downloaded 1 enclosures into "},
        {{"enclosures", (tmp / "downloads").string(), "1", "77"},
         1,
         "failed: enclosure 77: no such enclosure"},
        {{"fetch", server.url("/ep.mp3"), (tmp / "ep.mp3").string()}, 0, "fetched 5 bytes into "},
        {{"fetch", server.url("/missing"), (tmp / "missing.html").string()}, 1, "failed: HTTP 404"},
        {{"fetch", refused, (tmp / "refused.bin").string()}, 1, "failed: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        int status = -1;
        const std::string out = run(c.args, status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_TRUE(contains(out, c.summary)) << out;
    }
    // A feed that fails to update fails the update, and says which one.
    server.on("/pod.xml", [](HttpExchange &ex) { ex.reply(410, "gone"); });
    int status = -1;
    // Without ids every feed is updated, so the untouched news feed counts too: 1 unchanged and 1
    // failed make the 2 feeds of the summary.
    const std::string out = run({"update"}, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(contains(out, "failed: feed 1 'Pod': HTTP 410")) << out;
    EXPECT_TRUE(contains(out, "updated 2 feeds: 0 new articles, 1 unchanged, 1 failed")) << out;
}

// Before, "add URL TITLE" dropped the title, and a feed subscribed without one kept its address as
// its title for good.
TEST_F(Host, AGivenTitleIsKeptAndAMissingOneComesFromTheDocument) {
    runOk({"add", server.url("/news.xml"), "My own name"});
    // Unlike add, subscribe only inserts the row and fetches nothing, so the address stands in as
    // title until the first update.
    runOk({"subscribe", server.url("/pod.xml")});
    // The query makes this a different address. With the plain one, subscribe would answer
    // "already subscribed" and store no title.
    runOk({"subscribe", server.url("/news.xml?again"), "Named at subscription"});
    EXPECT_EQ(rows("select title from feeds order by feed_id"),
              (std::vector<std::string>{"My own name", server.url("/pod.xml"), "Named at subscription"}));
    runOk({"update"});
    // The second run checks that titles also survive an update of feeds that were fetched before.
    runOk({"update"});
    EXPECT_EQ(rows("select title from feeds order by feed_id"),
              (std::vector<std::string>{"My own name", "Pod", "Named at subscription"}));
}

// Before, a 404 wrote its error page into the file and exited 0.
TEST_F(Host, FetchWritesOnlyTheBodyOfASuccessfulAnswer) {
    const fs::path kept = tmp.write("kept.bin", "older download");
    const fs::path fresh = tmp / "fresh.bin";
    int status = -1;
    run({"fetch", server.url("/missing"), kept.string()}, status);
    EXPECT_EQ(status, 1);
    run({"fetch", server.url("/missing"), fresh.string()}, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(testsupport::readFile(kept), "older download");
    EXPECT_FALSE(fs::exists(fresh));
    runOk({"fetch", server.url("/ep.mp3"), kept.string()});
    EXPECT_EQ(testsupport::readFile(kept), "audio");
    // The host downloads into a hidden file beside the target, named with ".part-" and its process
    // id, and renames it on success. None may remain after the two failures or the success.
    for (const auto &entry : fs::directory_iterator(tmp.path()))
        EXPECT_FALSE(contains(entry.path().filename().string(), ".part")) << entry.path();
}

// Before, archiving an article that does not exist, or one archived already, said "1 articles moved".
TEST_F(Host, ArchiveReportsWhatMoved) {
    runOk({"add", server.url("/news.xml")});
    // The order matters: article 1 is moved by the first case, so the second finds it in the
    // archive and moves 0. Ids with nothing to move are reported without failing the run, hence
    // status 0 throughout.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"archive", "1", "2"}, 0, "2 articles moved to archive feed 2"},
        {{"archive", "1"}, 0, "0 articles moved to archive feed 2"},
        {{"archive", "99999"}, 0, "no article 99999"},
        {{"archive", "3", "99999"}, 0, "1 articles moved to archive feed 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        int status = -1;
        const std::string out = run(c.args, status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_TRUE(contains(out, c.says)) << out;
    }
    // 2 + 0 + 0 + 1 moves make all three articles of the feed.
    EXPECT_EQ(rows("select count(*) from articles where feed_id=2"), std::vector<std::string>{"3"});
}

// Before, no command showed enclosure ids nor marked an article, so sync-export had nothing to carry.
TEST_F(Host, ArticlesAreListedWithTheirEnclosuresAndMarkedThroughTheEngine) {
    runOk({"add", server.url("/pod.xml")});
    std::string out = runOk({"articles"});
    // The columns are id, state, title and link, then the extras. These items have no link, so two
    // tabs follow the title here, and the line of article 2 ends right after one.
    EXPECT_TRUE(contains(out, "  1\tunread\tItem 0\t\tenclosures 1\n")) << out;
    EXPECT_TRUE(contains(out, "  2\tunread\tItem 1\t\n")) << out;

    // The last two fields are the columns of article 1 after the case, and they carry over:
    // "unread 2" leaves it read. A flag without a colour means red. "read 1 404" marks article 1
    // and still fails, while "pink" is no colour, is taken for an id and is refused before any
    // change.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says, readstatus, flag;
    } cases[] = {
        {{"read", "1", "2"}, 0, "2 articles marked read", "1", "0"},
        {{"unread", "2"}, 0, "1 articles marked unread", "1", "0"},
        {{"flag", "1"}, 0, "1 articles marked flagged red", "1", "1"},
        {{"flag", "purple", "1"}, 0, "1 articles marked flagged purple", "1", "6"},
        {{"flag", "none", "1"}, 0, "1 articles marked flagged none", "1", "0"},
        {{"read", "1", "404"}, 1, "no article 404", "1", "0"},
        {{"flag", "pink", "1"}, 2, "not an article id: pink", "1", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        int status = -1;
        out = run(c.args, status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_TRUE(contains(out, c.says)) << out;
        EXPECT_EQ(rows("select readstatus from articles where id=1"), std::vector<std::string>{c.readstatus});
        EXPECT_EQ(rows("select flag from articles where id=1"), std::vector<std::string>{c.flag});
    }
    runOk({"flag", "green", "2"});
    out = runOk({"articles"});
    EXPECT_TRUE(contains(out, "  2\tunread\tItem 1\t\tflag green\n")) << out;
    // The marks are stamped for synchronisation.
    fs::create_directories(tmp / "shared");
    out = runOk({"sync-export", (tmp / "shared").string()});
    EXPECT_TRUE(contains(out, "exported: 2 articles")) << out;
}

// Before, a password typed into the settings file in clear was read as scrambled and the server
// refused the login.
TEST_F(Host, APasswordIsStoredScrambledFromStandardInput) {
    int status = -1;
    std::string out = run({"store-password", "smtppassword"}, status, "Mail-S3cret");
    EXPECT_EQ(status, 0) << out;
    const std::string file = testsupport::readFile(data() + "/nyrvo-host.ini");
    EXPECT_TRUE(contains(file, "[misc]")) << file;
    EXPECT_TRUE(contains(file, "smtppassword=")) << file;
    EXPECT_FALSE(contains(file, "Mail-S3cret")) << file;
    // Reading the value back through the settings class shows that what was stored unscrambles to
    // the password typed.
    kelpo::TConfiguration settings;
    settings.LoadFromFile(data() + "/nyrvo-host.ini");
    EXPECT_EQ(settings.ReadString("smtppassword", ""), "Mail-S3cret");

    // A key outside the accepted list, a missing key and an extra argument are each refused as
    // wrong usage, before standard input is read.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"store-password", "dbpassword"}, {"store-password"}, {"store-password", "smtppassword", "x"}}) {
        out = run(args, status, "whatever");
        EXPECT_EQ(status, 2) << out;
    }
}

// Before, a "<br>" inside an attribute value stored a few of the list's feeds, made the damaged outline
// an empty folder, and the import reported success.
TEST_F(Host, ADamagedListIsImportedAsFarAsItCanBeReadAndTheRunFails) {
    int status = -1;
    const std::string out =
        run({"import-opml", testsupport::dataFile("opml/damaged_attribute.opml").string()}, status);
    // The import prints its counts first and the reading error after them, so a partial import
    // shows both and still exits 1.
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(contains(out, "imported: 4 feeds added, 0 known, 1 folders added")) << out;
    EXPECT_TRUE(contains(out,
                         "The OPML file was read in part: line 7: Unescaped '<' not allowed in attributes "
                         "values"))
        << out;
    EXPECT_EQ(rows("select link from feeds order by feed_id"),
              (std::vector<std::string>{"http://orbit.example/rss", "http://fossils.example/rss",
                                        "http://comets.example/rss", "http://weather.example/rss"}));
    EXPECT_EQ(rows("select foldername from folders where foldername<>'*'"),
              std::vector<std::string>{"Science"});
}

// Before, an enclosure whose address was too long for its column was left out without a word.
TEST_F(Host, EnclosuresLeftOutForTheirAddressAreCountedInTheFeedsResult) {
    // The 600 letters alone take the address past the limit of 512 characters.
    const std::string longUrl = server.url("/" + std::string(600, 'e') + ".mp3");
    // Built here because rss() gives an enclosure to the first item only. Items 0 and 1 get the
    // long address and item 2 a short one: two left out, one stored.
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Long</title>";
    for (int i = 0; i < 3; ++i)
        doc += "<item><title>I" + std::to_string(i) + "</title><guid>l" + std::to_string(i) +
               "</guid><enclosure url=\"" + (i == 2 ? server.url("/ep.mp3") : longUrl) +
               "\" length=\"5\" type=\"audio/mpeg\"/></item>";
    doc += "</channel></rss>";
    // The handler keeps its own copy of the document, since the server is a fixture member and
    // outlives this local string.
    server.on("/long.xml", [doc](HttpExchange &ex) {
        ex.reply(200, doc, {{"Content-Type", "application/rss+xml"}});
    });
    // Addresses left out do not make the feed fail: the run exits 0 and the count appears as the
    // feed's message.
    const std::string out = runOk({"add", server.url("/long.xml")});
    EXPECT_TRUE(contains(out, "message=2 enclosure addresses longer than 512 characters left out")) << out;
    EXPECT_EQ(rows("select lastFeedProcessingError from feeds"),
              std::vector<std::string>{"2 enclosure addresses longer than 512 characters left out"});
    EXPECT_EQ(rows("select count(*) from enclosures"), std::vector<std::string>{"1"});
}
