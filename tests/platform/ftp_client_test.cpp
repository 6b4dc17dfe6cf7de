// The FTP layer against a real FTP server (pyftpdlib) on 127.0.0.1: clear text, explicit TLS, and the
// same server playing an FTP proxy for the proxy logins.
#include "platform/ftp_client.h"

#include "support/script_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

using namespace testsupport;
namespace ftp = platform::ftp;
namespace fs = std::filesystem;

namespace {

// The credentials below go both into the server's command line in start() and into the client
// settings, so a login succeeds because the two sides read the same constants.
const std::string kUser = "syncuser";
const std::string kPassword = "Ftp-Pa55word";
const std::string kProxyUser = "proxyuser";
const std::string kProxyPassword = "Proxy-Pa55";
// Names under .invalid do not resolve in DNS, so a proxy test can pass only when the client
// connects to proxyHost and leaves this name for the proxy to handle.
const std::string kTarget = "ftp.example.invalid";

// The fixed seed makes each call repeat the same sequence, so a failure can be reproduced. The
// bytes cover the whole 0 to 255 range, including zeros and line ends, so a transfer that stopped
// at a zero or translated line ends would alter the content.
std::string randomBytes(std::size_t n) {
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng() & 0xff);
    return s;
}

// Asks the same interpreter that start() runs the server with, so the answer holds for that
// server. A failed import ends Python with a non-zero status.
bool pythonHasOpenSsl() {
    return runProgram({kSystemPython, "-c", "import OpenSSL"}) == 0;
}

// Each test gets its own fixture object, hence its own temporary folder, log and server. SetUp
// only makes the folders; a test must call start() itself, because the server's options differ
// from test to test, and must do so before direct().
class FtpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "sync");
        fs::create_directories(local());
    }

    // The server's root and the download folder are kept apart, so tests can inspect the remote
    // side directly on disk instead of trusting the client's own answer.
    fs::path root() const { return tmp_ / "root"; }
    fs::path local() const { return tmp_ / "local"; }
    fs::path logFile() const { return tmp_ / "commands.log"; }

    // Builds the argument list step by step and launches the server last, once the list is
    // complete. Without tls the server gets no certificate and so has nothing to offer for an
    // encrypted session.
    void start(bool tls = false, bool proxy = false) {
        std::vector<std::string> args = {kSystemPython, supportScript("ftp_server.py").string(),
                                         "--root",      root().string(),
                                         "--user",      kUser,
                                         "--password",  kPassword,
                                         "--log",       logFile().string()};
        if (tls) {
            // Kept in a member because the TLS test later needs caFile from the same set to verify
            // this certificate.
            certs_ = serverCertificateFiles();
            args.insert(args.end(), {"--cert", certs_.certFile.string(), "--key", certs_.keyFile.string()});
        }
        if (proxy)
            args.insert(args.end(), {"--proxy-target", kTarget, "--proxy-user", kProxyUser,
                                     "--proxy-password", kProxyPassword});
        server_ = std::make_unique<ScriptServer>(args);
    }

    // Settings for a login without a proxy. It dereferences server_ to learn the port, so calling
    // it before start() would use a null pointer. TLS and proxy fields keep their defaults, and
    // tests change the returned copy.
    ftp::Settings direct() const {
        ftp::Settings s;
        s.host = "127.0.0.1";
        s.port = server_->port();
        s.userName = kUser;
        s.password = kPassword;
        s.connectTimeoutMs = 10000;
        s.transferTimeoutMs = 20000;
        return s;
    }

    // Logged commands of the login (USER, PASS, SITE, OPEN), in order.
    std::vector<std::string> loginCommands() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(logFile()));
        std::string line;
        // rfind with position 0 matches only at the start of a line, so a command word further
        // along is ignored. The space in each prefix demands an argument and keeps longer words
        // from matching. The whole log is read on every call, earlier sessions included.
        while (std::getline(in, line))
            for (const char *cmd : {"USER ", "PASS ", "SITE ", "OPEN "})
                if (line.rfind(cmd, 0) == 0)
                    out.push_back(line);
        return out;
    }

    // Members are destroyed in reverse order, so server_ goes first and the folder it serves and
    // logs into goes last.
    TempDir tmp_;
    ServerCertificateFiles certs_;
    std::unique_ptr<ScriptServer> server_;
};

TEST_F(FtpClientTest, FileRoundTripInAFolder) {
    start();
    ftp::Client client;
    client.setSettings(direct());
    auto r = client.connect();
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_FALSE(client.usedTls());
    ASSERT_TRUE(client.changeDir("sync").ok);

    std::string content = randomBytes(300000);
    auto upload = tmp_.write("upload.bin", content);
    std::uint64_t lastPosition = 0, lastTotal = 0;
    // Returning true lets the upload go on. The variables hold the last report, which must be
    // 300000 of 300000: progress has to reach the end, not stop at the last but one block.
    r = client.putFile(upload.string(), "nyrvosync.nyz", [&](std::uint64_t pos, std::uint64_t total) {
        lastPosition = pos;
        lastTotal = total;
        return true;
    });
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ(readFile(root() / "sync" / "nyrvosync.nyz"), content);
    EXPECT_EQ(lastPosition, content.size());
    EXPECT_EQ(lastTotal, content.size());

    // STOR replaces an existing file.
    auto smaller = tmp_.write("smaller.bin", "short");
    // Five bytes over 300000: if the old file were written over without being cut, its tail would
    // remain and the comparison below would fail. The large file is then put back for the size and
    // download checks.
    ASSERT_TRUE(client.putFile(smaller.string(), "nyrvosync.nyz").ok);
    EXPECT_EQ(readFile(root() / "sync" / "nyrvosync.nyz"), "short");
    ASSERT_TRUE(client.putFile(upload.string(), "nyrvosync.nyz").ok);

    // The size is signed because -1 reports failure, hence the cast of the expected value.
    EXPECT_EQ(client.fileSize("nyrvosync.nyz"), static_cast<std::int64_t>(content.size()));
    auto target = local() / "down.bin";
    r = client.getFile("nyrvosync.nyz", target.string());
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ(readFile(target), content);

    // No overwrite: the existing local file stays as it is.
    std::ofstream(target, std::ios::trunc) << "mine";
    EXPECT_FALSE(client.getFile("nyrvosync.nyz", target.string()).ok);
    EXPECT_EQ(readFile(target), "mine");

    ASSERT_TRUE(client.deleteFile("nyrvosync.nyz").ok);
    EXPECT_FALSE(fs::exists(root() / "sync" / "nyrvosync.nyz"));
    // The optional second argument carries the reason, since -1 alone cannot say why the size is
    // unavailable.
    ftp::Result error;
    EXPECT_EQ(client.fileSize("nyrvosync.nyz", &error), -1);
    EXPECT_FALSE(error.ok);
    // The second delete must fail with the server's own reply code, 550, kept in the error text.
    r = client.deleteFile("nyrvosync.nyz");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.errorText.find("550"), std::string::npos) << r.errorText;

    // A missing remote file leaves no local file behind.
    auto none = local() / "none.bin";
    EXPECT_FALSE(client.getFile("absent.bin", none.string()).ok);
    EXPECT_FALSE(fs::exists(none));
}

TEST_F(FtpClientTest, FolderChangesFollowTheServer) {
    start();
    fs::create_directories(root() / "a" / "b");
    ftp::Client client;
    client.setSettings(direct());
    // There is no connect() before this. A 550 can only come from a server's reply, so the command
    // must have opened the connection and logged in by itself.
    auto r = client.changeDir("missing");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.errorText.find("550"), std::string::npos) << r.errorText;

    auto file = tmp_.write("f.txt", "x");
    // The working folder goes from /a/b up to /a, stays there after the failed change, then moves
    // to /a/b again through the relative name. The two uploads prove each position by where the
    // file lands on disk.
    ASSERT_TRUE(client.changeDir("/a/b").ok);
    ASSERT_TRUE(client.changeDir("..").ok);
    // A failed change keeps the working folder.
    EXPECT_FALSE(client.changeDir("nothing/here").ok);
    ASSERT_TRUE(client.putFile(file.string(), "in_a.txt").ok);
    EXPECT_TRUE(fs::exists(root() / "a" / "in_a.txt"));
    ASSERT_TRUE(client.changeDir("b").ok);
    ASSERT_TRUE(client.putFile(file.string(), "in_b.txt").ok);
    EXPECT_TRUE(fs::exists(root() / "a" / "b" / "in_b.txt"));
    // A name that would end its command is refused before anything is sent.
    EXPECT_FALSE(client.deleteFile("in_b.txt\r\nDELE in_a.txt").ok);
    EXPECT_TRUE(fs::exists(root() / "a" / "in_a.txt"));
}

TEST_F(FtpClientTest, StoppedUploadFails) {
    start();
    ftp::Client client;
    client.setSettings(direct());
    auto file = tmp_.write("big.bin", randomBytes(2000000));
    // A callback that returns false stops the upload, and putFile must report that as a failure
    // with a text, not as a short but successful transfer.
    auto r = client.putFile(file.string(), "big.bin", [](std::uint64_t, std::uint64_t) { return false; });
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.errorText.empty());
}

TEST_F(FtpClientTest, WrongPasswordFailsWithoutShowingIt) {
    start();
    ftp::Client client;
    auto s = direct();
    s.password = "Wr0ng-Secret-Value";
    client.setSettings(s);
    auto r = client.connect();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.errorText.empty());
    // Login errors may end up in front of a user or in a log, so the text must not contain the
    // password that was tried.
    EXPECT_EQ(r.errorText.find(s.password), std::string::npos) << r.errorText;
    EXPECT_FALSE(client.connected());
}

TEST_F(FtpClientTest, ExplicitTlsWhenOfferedWithTheCertificateChecked) {
    if (!pythonHasOpenSsl())
        GTEST_SKIP() << "python3-openssl is not installed: pyftpdlib cannot offer TLS";
    start(true);
    ftp::Client client;
    auto s = direct();
    // The server's certificate comes from the test's own CA, so verification needs this file.
    // requireTls is not set here: encryption must come about because the server offers it.
    s.caFile = certs_.caFile.string();
    client.setSettings(s);
    auto r = client.connect();
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_TRUE(client.usedTls());
    auto file = tmp_.write("secret.bin", randomBytes(50000));
    ASSERT_TRUE(client.changeDir("sync").ok);
    r = client.putFile(file.string(), "nyrvosync.nyz");
    ASSERT_TRUE(r.ok) << r.errorText;
    auto back = local() / "back.bin";
    ASSERT_TRUE(client.getFile("nyrvosync.nyz", back.string()).ok);
    EXPECT_EQ(readFile(back), readFile(file));
    std::string log = readFile(logFile());
    // AUTH TLS encrypts the control connection only; PROT P asks for encrypted data connections as
    // well. Both must be logged, or file contents could travel in clear text behind an encrypted
    // login.
    EXPECT_NE(log.find("AUTH TLS"), std::string::npos) << log;
    EXPECT_NE(log.find("PROT P"), std::string::npos) << log;

    // Without the test CA the server's certificate is not trusted.
    ftp::Client untrusting;
    untrusting.setSettings(direct());
    r = untrusting.connect();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorText.find(kPassword), std::string::npos);
}

TEST_F(FtpClientTest, ClearServerIsUsedUnlessTlsIsRequired) {
    start();
    ftp::Client client;
    auto s = direct();
    // The server was started without a certificate, so the connection must fail here instead of
    // falling back to clear text. FileRoundTripInAFolder covers the same server without this flag,
    // where clear text is accepted.
    s.requireTls = true;
    client.setSettings(s);
    EXPECT_FALSE(client.connect().ok);
}

TEST_F(FtpClientTest, ProxyModesSendTheirLogins) {
    start(false, true);
    // One row of the table: port is the target's port as the proxy must be told it, not the
    // proxy's own, and commands is the exact login sequence expected in the log.
    struct Case {
        ftp::ProxyMode mode;
        bool proxyLogin;
        int port;
        std::vector<std::string> commands;
    };
    const std::string user = "USER " + kUser, pass = "PASS " + kPassword;
    const std::string proxyUser = "USER " + kProxyUser, proxyPass = "PASS " + kProxyPassword;
    const Case cases[] = {
        {ftp::ProxyMode::UserSite, false, 21, {user + "@" + kTarget, pass}},
        {ftp::ProxyMode::UserSite, false, 2121, {user + "@" + kTarget + ":2121", pass}},
        {ftp::ProxyMode::UserSite, true, 21, {proxyUser, proxyPass, user + "@" + kTarget, pass}},
        {ftp::ProxyMode::Site, true, 21, {proxyUser, proxyPass, "SITE " + kTarget, user, pass}},
        {ftp::ProxyMode::Site, false, 21, {"SITE " + kTarget, user, pass}},
        {ftp::ProxyMode::Open, true, 21, {proxyUser, proxyPass, "OPEN " + kTarget, user, pass}},
        {ftp::ProxyMode::UserPass,
         true,
         21,
         {user + "@" + kProxyUser + "@" + kTarget, pass + "@" + kProxyPassword}},
        {ftp::ProxyMode::Transparent, true, 21, {proxyUser, proxyPass, user, pass}},
        {ftp::ProxyMode::Transparent, false, 21, {user, pass}},
    };
    auto file = tmp_.write("p.bin", "proxied");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        // One server handles all rows and loginCommands() reads the whole log, so without this the
        // second row would also see the first row's login.
        std::ofstream(logFile(), std::ios::trunc).close();
        ftp::Settings s;
        s.host = kTarget;
        s.port = c.port;
        s.userName = kUser;
        s.password = kPassword;
        s.proxyMode = c.mode;
        s.proxyHost = "127.0.0.1";
        s.proxyPort = server_->port();
        if (c.proxyLogin) {
            s.proxyUserName = kProxyUser;
            s.proxyPassword = kProxyPassword;
        }
        s.connectTimeoutMs = 10000;
        s.transferTimeoutMs = 20000;
        ftp::Client client;
        client.setSettings(s);
        auto r = client.connect();
        ASSERT_TRUE(r.ok) << r.errorText;
        EXPECT_FALSE(client.usedTls());
        // Each row uploads under its own name, p0.bin to p8.bin, so a file left by an earlier row
        // cannot satisfy the check. The increment comes after SCOPED_TRACE has taken the row's
        // index.
        std::string name = "p" + std::to_string(n++) + ".bin";
        r = client.putFile(file.string(), name);
        ASSERT_TRUE(r.ok) << r.errorText;
        EXPECT_EQ(readFile(root() / name), "proxied");
        client.disconnect();
        // Compared after the upload, so a second login made for the transfer would add lines and
        // fail the row.
        EXPECT_EQ(loginCommands(), c.commands);
    }
}

TEST_F(FtpClientTest, ControlChannelClientRunsEveryCommand) {
    start(false, true);
    ftp::Settings s;
    s.host = kTarget;
    s.userName = kUser;
    s.password = kPassword;
    s.proxyMode = ftp::ProxyMode::Site;
    s.proxyHost = "127.0.0.1";
    s.proxyPort = server_->port();
    s.proxyUserName = kProxyUser;
    s.proxyPassword = kProxyPassword;
    s.connectTimeoutMs = 10000;
    s.transferTimeoutMs = 20000;
    ftp::Client client;
    client.setSettings(s);

    // As in the direct case, the first command has to connect and log in, here through the proxy's
    // SITE step.
    auto r = client.changeDir("missing");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.errorText.find("550"), std::string::npos) << r.errorText;
    ASSERT_TRUE(client.changeDir("sync").ok);
    std::string content = randomBytes(400000);
    auto file = tmp_.write("c.bin", content);
    std::uint64_t lastPosition = 0;
    r = client.putFile(file.string(), "nyrvosync.nyz", [&](std::uint64_t pos, std::uint64_t) {
        lastPosition = pos;
        return true;
    });
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ(lastPosition, content.size());
    EXPECT_EQ(readFile(root() / "sync" / "nyrvosync.nyz"), content);
    EXPECT_EQ(client.fileSize("nyrvosync.nyz"), static_cast<std::int64_t>(content.size()));
    auto back = local() / "back.bin";
    r = client.getFile("nyrvosync.nyz", back.string());
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_EQ(readFile(back), content);
    // The download target now exists, so the same call that just succeeded must be refused.
    EXPECT_FALSE(client.getFile("nyrvosync.nyz", back.string()).ok);
    ASSERT_TRUE(client.deleteFile("nyrvosync.nyz").ok);
    EXPECT_EQ(client.fileSize("nyrvosync.nyz"), -1);
    auto none = local() / "none.bin";
    EXPECT_FALSE(client.getFile("nyrvosync.nyz", none.string()).ok);
    EXPECT_FALSE(fs::exists(none));
    EXPECT_FALSE(client.putFile(file.string(), "x", [](std::uint64_t, std::uint64_t) { return false; }).ok);

    // A wrong proxy password stops at the proxy and is not shown.
    s.proxyPassword = "Wr0ng-Proxy-Secret";
    // The client has already been used with the right password. connect() must apply the new
    // settings; if it kept the earlier session, it would succeed and the test would fail.
    client.setSettings(s);
    r = client.connect();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorText.find(s.proxyPassword), std::string::npos) << r.errorText;
    EXPECT_EQ(r.errorText.find(kPassword), std::string::npos) << r.errorText;
}

TEST(MaskSecrets, BothPasswordsAreHidden) {
    ftp::Settings s;
    s.password = "one";
    s.proxyPassword = "two";
    // Both values are replaced wherever they occur, while "three", which matches neither, stays
    // readable.
    EXPECT_EQ(ftp::maskSecrets("one two three", s), "*** *** three");
}

} // namespace
