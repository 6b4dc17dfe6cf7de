// The headless host's synchronisation and mail commands, run as the built program against real
// database files, a real FTP server (pyftpdlib) and a real SMTP server (aiosmtpd) on 127.0.0.1.
// The articles are put in by an engine of the test process, closed before the program runs.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelpo.h"
#include "kelpo_DbHelper.h"
#include "support/script_server.h"
#include "support/test_support.h"

using namespace kelpo;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The host's own database login when its settings name none.
constexpr const char *kDbLogin = "sysdba";
// Passed to the engine in seed, so the test process opens the same database with the same login as
// the host.
constexpr const char *kDbPassword = "quiltborn";
const std::string kFtpUser = "hostsync";
// The tests search the program's output and settings file for this text, so it must be a string
// that cannot turn up there by chance.
const std::string kFtpPassword = "Ftp-H0st-secret";
const std::string kFeed = "http://feeds.example/news";

// The path is worked out from the running test binary: the two parent steps drop its file name and
// its directory, so build/tests/x leads to build/tools/nyrvo-host. If the link cannot be read, the
// error code keeps this from throwing and a relative path comes back, which SetUp then tests for
// existence.
fs::path hostProgram() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "tools/nyrvo-host";
}

// A whole minute some minutes ago (UTC), 30 seconds into it.
double halfMinutesAgo(int minutes) {
    // Unix seconds become a count of days with a fraction, on a scale where 1970-01-01 is day
    // 25569.
    const double now = static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0;
    // At 12:34:56 with minutes = 5 this gives 12:34:00 - 5 min + 30 s = 12:29:30. Standing in the
    // middle of a minute, the value cannot slip into a neighbouring minute through rounding of the
    // double.
    return std::floor(now * 1440.0) / 1440.0 - minutes / 1440.0 + 30.0 / 86400.0;
}

// One row for seed to insert. The sync tests give both sides the same guid and md5 but different
// states; the row id comes from the database and so has no field here.
struct Article {
    std::string guid, md5;
    int read = 0;
    double sync = -1; // below 0: null
    std::string title = "An article", body;
};

// Each side, such as "a" or "b", is a subdirectory of one temporary directory with its own
// database and settings file. The tests prepare a side with seed and setting, act on it through
// run, and look at the result through the program's own output.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program is a separate build target, so its absence skips the test instead of failing
        // it. A skip in SetUp also keeps the test body from running.
        if (!fs::exists(hostProgram()))
            GTEST_SKIP() << "build the nyrvo-host target first";
    }

    std::string data(const std::string &side) const { return (tmp_ / side).string(); }

    // env: "NAME=value" words put before the program.
    std::string run(const std::string &side, const std::vector<std::string> &args, int &status,
                    const std::string &env = "") const {
        // A NAME=value word in front of the command makes the shell set that variable for this one
        // run only. Neither env nor the paths are quoted, so they must hold no blanks or shell
        // characters.
        std::string line = env + (env.empty() ? "" : " ") + hostProgram().string() + " --data " + data(side);
        // Single quotes keep blanks, ampersands and angle brackets inside one argument, as the
        // mail recipient needs. An argument that itself holds a single quote would break the
        // command line.
        for (const std::string &a : args)
            line += " '" + a + "'";
        // Standard error is joined to standard output, so a test can look for any message in one
        // text.
        return testsupport::captureProgram({"/bin/sh", "-c", line + " 2>&1"}, &status);
    }

    // The side's database made by the program, then one feed and its articles put in.
    std::vector<int32_t> seed(const std::string &side, const std::vector<Article> &articles) const {
        // Starting at -1 means that a run which sets no status cannot pass for a success.
        int status = -1;
        const std::string out = run(side, {}, status);
        EXPECT_EQ(status, 0) << out;
        Tkelpo engine;
        engine.SetDbLoginname(kDbLogin);
        engine.SetDbPassword(kDbPassword);
        std::string path, error;
        engine.CreateDatabase(data(side) + "/rssengine.fdb", kDbLogin, kDbPassword, path, error);
        EXPECT_EQ(error, "");
        engine.SetConnected(true);
        int32_t feed = 0;
        {
            // The feed row is committed in a transaction of its own before the one for the
            // articles starts, so that the articles can refer to its id.
            TTranWrapper ftr(engine.GetMainConnection());
            TQueryWrapper fq(&ftr);
            ftr.start();
            feed = GlobalDbHelper->InsertFeed(&fq, "NaN", "", "News", kFeed, 0);
            ftr.commit();
        }
        // Filled in the order of the articles given, so front() is the id of the first one.
        std::vector<int32_t> ids;
        platform::fb::Transaction tr(engine.GetMainConnection());
        tr.start();
        for (const Article &a : articles) {
            platform::fb::Query q(&tr);
            // The parameters are numbered from 0 in column order, feed_id being 0 and link 7. The
            // new row's id comes back as field 0 and has to be read before the query is closed.
            q.sql().setText(
                "insert into articles(feed_id,guid,articlemd5,title,readstatus,syncmodified,body,link) "
                "values(?,?,?,?,?,?,?,?) returning id");
            q.setParamInt(0, feed);
            q.setParamString(1, a.guid);
            q.setParamString(2, a.md5);
            q.setParamString(3, a.title);
            q.setParamInt(4, a.read);
            // A negative time is stored as null, which marks a row without any sync time; 0 would
            // be stored as a real date.
            if (a.sync < 0)
                q.setParamNull(5);
            else
                q.setParamDateTime(5, a.sync);
            q.setParamString(6, a.body);
            q.setParamString(7, "http://feeds.example/" + a.guid + ".html");
            q.execute();
            ids.push_back(q.fieldAsInt(0));
            q.close();
        }
        // The rows last only once they are committed, so this comes before the disconnect.
        tr.commit();
        engine.SetConnected(false);
        return ids;
    }

    // The file is loaded before the key is written, so repeated calls build up one set of
    // settings. The value must be in the file by the time this returns, since the next run reads
    // it from there.
    void setting(const std::string &side, const std::string &key, const std::string &value) const {
        TConfiguration settings;
        settings.LoadFromFile(data(side) + "/nyrvo-host.ini");
        settings.WriteString(key, value);
    }

    // "read" or "unread" as the program lists the article.
    std::string stateOf(const std::string &side, const std::string &title) const {
        // Only lines with exactly four tab-separated fields count, the second being the state and
        // the third the title; other output is passed over. A line that ends in a tab yields no
        // empty last field and so has one field fewer.
        int status = -1;
        const std::string out = run(side, {"articles"}, status);
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::string item;
            std::istringstream ls(line);
            while (std::getline(ls, item, '\t'))
                f.push_back(item);
            if (f.size() == 4 && f[2] == title)
                return f[1];
        }
        // The whole output is returned here, so a failing comparison shows what the program
        // printed, and the text can equal neither state.
        return "<absent> in " + out;
    }

    // A fixture object is built for every test, so sides of the same name in different tests do
    // not share files.
    TempDir tmp_;
};

// ---------------------------------------------------------------------------------------------
// Synchronisation

TEST_F(HostTest, FolderExportThenImportMovesAReadState) {
    // Only "first" differs between the sides: read with a recent sync time in a, unread with none
    // in b. "second" is the same in both and has no time, so it must show up in neither count
    // below.
    seed("a", {{"g1", "m1", 1, halfMinutesAgo(5), "first", ""}, {"g2", "m2", 0, -1, "second", ""}});
    seed("b", {{"g1", "m1", 0, -1, "first", ""}, {"g2", "m2", 0, -1, "second", ""}});
    const std::string share = (tmp_ / "share").string();
    fs::create_directories(share);
    int status = -1;

    // The folder exists but is still empty. A command that fails while working ends with status 1,
    // whereas the refused arguments further down end with 2.
    std::string out = run("b", {"sync-import", share}, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Syncronization file not found !"), std::string::npos) << out;

    // The last argument is a number of days; a change made five minutes ago lies well within 7.
    out = run("a", {"sync-export", share, "7"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("exported: 1 articles"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(tmp_ / "share" / "nyrvosync.nyz"));

    out = run("b", {"sync-import", share}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("imported: 1 records updated"), std::string::npos) << out;
    EXPECT_EQ(stateOf("b", "first"), "read");
    EXPECT_EQ(stateOf("b", "second"), "unread");
    // The same file again: the times are equal now, nothing changes.
    out = run("b", {"sync-import", share}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("imported: 0 records updated"), std::string::npos) << out;

    const struct {
        std::vector<std::string> args;
        int status;
        const char *text;
    } refused[] = {
        {{"sync-export", share, "0"}, 2, "not a number of days: 0"},
        {{"sync-export"}, 2, "usage: nyrvo-host"},
        {{"sync", share, "extra"}, 2, "usage: nyrvo-host"},
        {{"sync-import", "http://127.0.0.1/share"}, 2, "not a folder or an ftp:// address"},
        {{"sync-import", "ftp://127.0.0.1:99999/sync"}, 2, "not a port: 99999"},
    };
    // Each case needs both its status and its message: zero days, a missing folder, one word too
    // many, a scheme that is not accepted and a port above 65535.
    for (const auto &c : refused) {
        out = run("b", c.args, status);
        EXPECT_EQ(status, c.status) << c.args.back() << "\n" << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

TEST_F(HostTest, SyncThroughAnFtpServerWithTheLoginFromSettingsOrEnvironment) {
    // This is the directory the target address names, seen from the server's root, and it is made
    // before the server starts.
    fs::create_directories(tmp_ / "ftproot" / "sync");
    testsupport::ScriptServer server(
        {testsupport::kSystemPython, testsupport::supportScript("ftp_server.py").string(), "--root",
         (tmp_ / "ftproot").string(), "--user", kFtpUser, "--password", kFtpPassword});
    const std::string target = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/sync";
    seed("a", {{"g1", "m1", 1, halfMinutesAgo(5), "first", ""}});
    seed("b", {{"g1", "m1", 0, -1, "first", ""}});
    setting("a", "sync_username", kFtpUser);
    setting("a", "sync_password", kFtpPassword);
    // Side b gets the user name alone, so its password can come only from the environment of each
    // run below.
    setting("b", "sync_username", kFtpUser);
    EXPECT_EQ(testsupport::readFile(tmp_ / "a" / "nyrvo-host.ini").find(kFtpPassword), std::string::npos)
        << "the password is stored in clear";
    int status = -1;

    // A login in the address is refused before anything is sent.
    std::string out = run("a",
                          {"sync", "ftp://" + kFtpUser + ":" + kFtpPassword +
                                       "@127.0.0.1:" + std::to_string(server.port()) + "/sync"},
                          status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("must not hold a user name or password"), std::string::npos) << out;
    // The refusal must not repeat the address together with its password.
    EXPECT_EQ(out.find(kFtpPassword), std::string::npos) << out;

    // First run: nothing on the server yet, this side's change goes up.
    out = run("a", {"sync", target}, status);
    // The download comes before the upload, and a file that is not there yet does not count as a
    // failure, or no first run could ever succeed.
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("nothing to download: Syncronization file not found !"), std::string::npos) << out;
    EXPECT_NE(out.find("exported: 1 articles"), std::string::npos) << out;
    EXPECT_NE(out.find("event sync-progress upload stage=2"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(tmp_ / "ftproot" / "sync" / "nyrvosync.nyz"));

    // A wrong password from the environment: a failure that does not show it, nothing uploaded.
    const std::string wrong = "Wr0ng-H0st-secret";
    out = run("b", {"sync", target}, status, "NYRVO_FTP_PASSWORD=" + wrong);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("upload skipped"), std::string::npos) << out;
    EXPECT_EQ(out.find(wrong), std::string::npos) << out;
    // Still unread, so the change seen after the next run must come from that run.
    EXPECT_EQ(stateOf("b", "first"), "unread");

    out = run("b", {"sync", target}, status, "NYRVO_FTP_PASSWORD=" + kFtpPassword);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Updated 1 records while doing synchronization."), std::string::npos) << out;
    EXPECT_NE(out.find("event sync-progress download stage=3"), std::string::npos) << out;
    EXPECT_EQ(out.find(kFtpPassword), std::string::npos) << out;
    EXPECT_EQ(stateOf("b", "first"), "read");
}

// ---------------------------------------------------------------------------------------------
// Mail

TEST_F(HostTest, MailSendsTheArticleAsOneDefangedHtmlPage) {
    const fs::path mailDir = tmp_ / "mail";
    fs::create_directories(mailDir);
    testsupport::ScriptServer server({testsupport::kSystemPython,
                                      testsupport::supportScript("smtp_server.py").string(), "--outdir",
                                      mailDir.string()});
    // The umlauts force an encoded subject and the ampersand forces escaping in the page, so both
    // conversions are tested by one title.
    const std::string title = "Grüße & news";
    const int32_t id =
        seed("a", {{"g1", "m1", 0, -1, title, "<p>Body text</p><ScRiPt>steal()</ScRiPt>"}}).front();
    int status = -1;

    // No mail settings are written yet, so the command has to stop with a hint, although the
    // article exists.
    std::string out = run("a", {"mail", std::to_string(id), "ann@example.invalid"}, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Please configure mail sending options first"), std::string::npos) << out;

    setting("a", "sendername", "Nyrvo Reader");
    setting("a", "senderemail", "me@example.invalid");
    setting("a", "smtpserver", "127.0.0.1");
    setting("a", "smtpport", std::to_string(server.port()));
    // The settings are complete by now, so this failure comes from the article id and not from the
    // check above.
    out = run("a", {"mail", "999", "ann@example.invalid"}, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("no article 999"), std::string::npos) << out;

    // The blanks around the recipient are gone in the report, and the server's record must hold
    // the bare address without the display name.
    out = run("a", {"mail", std::to_string(id), " Ann <ann@example.invalid> "}, status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("mailed: article " + std::to_string(id) + " to Ann <ann@example.invalid>"),
              std::string::npos)
        << out;
    const fs::path mail = mailDir / "mail-1.eml";
    ASSERT_TRUE(fs::exists(mail));
    EXPECT_NE(testsupport::readFile(mailDir / "mail-1.json").find("[\"ann@example.invalid\"]"),
              std::string::npos);

    // Subject and the parts, as Python's email package reads them.
    const std::string dump = testsupport::captureProgram(
        {testsupport::kSystemPython, "-c",
         "import email,email.header,sys\n"
         "m=email.message_from_bytes(open(sys.argv[1],'rb').read())\n"
         "print('SUBJECT', str(email.header.make_header(email.header.decode_header(m['Subject']))))\n"
         "print('FROM', m['From'])\n"
         "for p in m.walk(): print('PART', p.get_content_type(), p.get_content_charset(), "
         "p['Content-Transfer-Encoding'])\n"
         "print('BODY', m.get_payload(decode=True).decode('utf-8'))\n",
         mail.string()},
        &status);
    ASSERT_EQ(status, 0) << dump;
    EXPECT_NE(dump.find("SUBJECT " + title + "\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("FROM Nyrvo Reader <me@example.invalid>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("PART text/html utf-8 8bit\n"), std::string::npos) << dump;
    // The second search starts four characters on, just past the first "PART". A multipart mail
    // would list its container and every part, and so would give a second hit.
    EXPECT_EQ(dump.find("PART", dump.find("PART") + 4), std::string::npos) << "more than one part\n" << dump;
    // The title links to the address that seed built from the guid. The ampersand is escaped while
    // the umlauts stay as they are.
    EXPECT_NE(dump.find("<a href=\"http://feeds.example/g1.html\">Grüße &amp; news</a>"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("<p>Body text</p>"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("<ScRiPt>"), std::string::npos) << dump;
    // The script element becomes an HTML comment of the same length: "<ScR" at the start is
    // replaced by "<!--" and "Pt>" at the end by "-->", which leaves "iPt>steal()</ScRi" between
    // them. The mixed case shows that the tag is found whatever its spelling.
    EXPECT_NE(dump.find("<!--iPt>steal()</ScRi-->"), std::string::npos) << dump;
}

} // namespace
