// The SMTP layer against a real SMTP server (aiosmtpd) on 127.0.0.1 with STARTTLS and AUTH.
#include "platform/smtp_client.h"

#include "support/script_server.h"
#include "support/test_support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace testsupport;
namespace smtp = platform::smtp;

namespace {

const std::string kUser = "mailer";
const std::string kPassword = "Pa55-w0rd!x";

// Gives each test its own folder and certificates. A test calls startServer before settings,
// because the port is known from the running server, and then reads what was delivered through
// mailFile.
class SmtpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server gets this folder as --outdir, and mailFile looks for its results in the same
        // place.
        std::filesystem::create_directory(tmp_ / "mail");
        certs_ = serverCertificateFiles();
    }

    // secure: STARTTLS and AUTH offered, login required.
    void startServer(bool secure) {
        std::vector<std::string> args = {kSystemPython, supportScript("smtp_server.py").string(), "--outdir",
                                         (tmp_ / "mail").string()};
        // Without these arguments the server has no certificate and no account, which is the
        // clear-text case of the tests below.
        if (secure)
            args.insert(args.end(), {"--cert", certs_.certFile.string(), "--key", certs_.keyFile.string(),
                                     "--user", kUser, "--password", kPassword});
        server_ = std::make_unique<ScriptServer>(args);
    }

    // Dereferences server_, so startServer must have run. With withCa false the CA file stays
    // unset, and the certificate of the test server then has an issuer that the client does not
    // know. Both timeouts are 10 seconds, which bounds a hanging test.
    smtp::Settings settings(bool withCa = true) const {
        smtp::Settings s;
        s.host = "127.0.0.1";
        s.port = server_->port();
        s.userName = kUser;
        s.password = kPassword;
        s.connectTimeoutMs = 10000;
        s.readTimeoutMs = 10000;
        if (withCa)
            s.caFile = certs_.caFile.string();
        return s;
    }

    // Messages count from 1 for each server: mailFile(1) is mail/mail-1.eml with the message
    // itself, and mailFile(1, ".json") describes its envelope and session.
    std::filesystem::path mailFile(int n, const char *ext = ".eml") const {
        return tmp_ / "mail" / ("mail-" + std::to_string(n) + ext);
    }

    // Members are destroyed in reverse order, so the server goes first and the folder it writes
    // into goes last.
    TempDir tmp_;
    ServerCertificateFiles certs_;
    std::unique_ptr<ScriptServer> server_;
};

// A line with a single dot ends the data in SMTP. If the client sent this body without dot
// stuffing, the message would stop before "last line".
const std::string kMessage = "From: <a@example.invalid>\r\nTo: <b@example.invalid>\r\nSubject: hi\r\n\r\n"
                             "first line\r\n.a line starting with a dot\r\n.\r\nlast line\r\n";

TEST_F(SmtpClientTest, MessageTravelsOverStartTlsWithLoginAndArrivesUnchanged) {
    startServer(true);
    smtp::Client client;
    client.setSettings(settings());
    auto c = client.connect();
    ASSERT_TRUE(c.ok) << c.errorText;
    EXPECT_TRUE(client.connected());

    // Two recipients in one call make one message; the envelope below lists both.
    auto r = client.send("a@example.invalid", {"b@example.invalid", "c@example.invalid"}, kMessage);
    ASSERT_TRUE(r.ok) << r.errorText;
    // The lone dot and the dot at a line start were stuffed on the way and unstuffed by the server.
    EXPECT_EQ(readFile(mailFile(1)), kMessage);
    std::string meta = readFile(mailFile(1, ".json"));
    EXPECT_NE(meta.find("\"tls\": true"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"authenticated\": true"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"mail_from\": \"a@example.invalid\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"rcpt_tos\": [\"b@example.invalid\", \"c@example.invalid\"]"), std::string::npos)
        << meta;

    // A second message on the same client.
    r = client.send("a@example.invalid", {"b@example.invalid"}, kMessage);
    ASSERT_TRUE(r.ok) << r.errorText;
    // The counter moved on to 2, so the second send was a delivery of its own and did not
    // overwrite the first.
    EXPECT_TRUE(std::filesystem::exists(mailFile(2)));
}

TEST_F(SmtpClientTest, CertificateOfAnUnknownAuthorityIsRefused) {
    startServer(true);
    smtp::Client client;
    // The one difference from the successful test is the missing CA file, so a failure can be put
    // down to certificate checking.
    client.setSettings(settings(false));
    auto c = client.connect();
    EXPECT_FALSE(c.ok);
    EXPECT_FALSE(client.connected());
    // The failed connect leaves the client usable: send tries again by itself and reports the
    // reason as a curl code.
    auto r = client.send("a@example.invalid", {"b@example.invalid"}, kMessage);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.curlCode, CURLE_PEER_FAILED_VERIFICATION) << r.errorText;
    EXPECT_FALSE(r.errorText.empty());
    EXPECT_FALSE(std::filesystem::exists(mailFile(1)));
}

TEST_F(SmtpClientTest, WrongPasswordFailsWithoutShowingIt) {
    startServer(true);
    smtp::Client client;
    auto s = settings();
    s.password = "Secret-Wr0ng-Value";
    client.setSettings(s);
    // There is no connect call before this, so send has to open the connection and log in itself.
    auto r = client.send("a@example.invalid", {"b@example.invalid"}, kMessage);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.curlCode, CURLE_LOGIN_DENIED) << r.errorText;
    EXPECT_FALSE(r.errorText.empty());
    // The search is for the password used in this attempt, which is not kPassword.
    EXPECT_EQ(r.errorText.find(s.password), std::string::npos) << r.errorText;
    EXPECT_FALSE(std::filesystem::exists(mailFile(1)));
}

TEST_F(SmtpClientTest, ServerWithoutStartTlsIsUsedInClearUnlessTlsIsRequired) {
    startServer(false);
    smtp::Client client;
    auto s = settings();
    // This server has no account, so the user name is cleared. The password stays set, and the
    // message must still go through.
    s.userName.clear();
    client.setSettings(s);
    auto r = client.send("a@example.invalid", {"b@example.invalid"}, kMessage);
    ASSERT_TRUE(r.ok) << r.errorText;
    EXPECT_NE(readFile(mailFile(1, ".json")).find("\"tls\": false"), std::string::npos);

    // The client has just sent a message in clear. New settings must take effect on the next send,
    // so an earlier clear connection may not be used again for it.
    s.requireTls = true;
    client.setSettings(s);
    r = client.send("a@example.invalid", {"b@example.invalid"}, kMessage);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.curlCode, CURLE_USE_SSL_FAILED) << r.errorText;
}

TEST_F(SmtpClientTest, AddressesThatWouldEndTheirCommandAreRefused) {
    startServer(true);
    smtp::Client client;
    client.setSettings(settings());
    struct Case {
        std::string from, to;
    };
    // The first two cases carry a line break that would start a further SMTP command. The third
    // closes the angle bracket early and adds a parameter to RCPT TO, which needs no line break.
    const Case cases[] = {
        {"a@example.invalid", "b@example.invalid>\r\nRCPT TO:<c@example.invalid"},
        {"a@example.invalid\r\nRSET", "b@example.invalid"},
        {"a@example.invalid", "b@example.invalid> SIZE=1"},
        {"a@example.invalid", ""},
    };
    for (const auto &c : cases) {
        auto r = client.send(c.from, {c.to}, kMessage);
        EXPECT_FALSE(r.ok) << c.to;
        EXPECT_FALSE(r.errorText.empty());
    }
    // With no recipient at all there is nobody to deliver to, and the call fails as well.
    EXPECT_FALSE(client.send("a@example.invalid", {}, kMessage).ok);
    // One check after the loop covers all the calls, since the first accepted message would have
    // created this file.
    EXPECT_FALSE(std::filesystem::exists(mailFile(1)));
}

TEST_F(SmtpClientTest, ClosedPortGivesTheReason) {
    startServer(false);
    // Taken while the server is up, because settings asks it for the port. After stop that port
    // has no listener, and the connection is refused.
    auto s = settings();
    server_->stop();
    smtp::Client client;
    client.setSettings(s);
    auto r = client.send("a@example.invalid", {"b@example.invalid"}, kMessage);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.curlCode, CURLE_COULDNT_CONNECT) << r.errorText;
    EXPECT_EQ(r.errorText.find(kPassword), std::string::npos);
}

TEST(MaskSecret, EveryOccurrenceIsHidden) {
    EXPECT_EQ(smtp::maskSecret("a pw b pw", "pw"), "a *** b ***");
    EXPECT_EQ(smtp::maskSecret("nothing", ""), "nothing");
}

} // namespace
