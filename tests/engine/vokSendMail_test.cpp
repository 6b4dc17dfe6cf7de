// Mails built by TVokSendMail, sent to a real SMTP server (aiosmtpd, STARTTLS and AUTH) on 127.0.0.1
// and read back with Python's email package.
#include "vokSendMail.h"

#include "support/script_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace testsupport;
using kelpo::TStrings;
using kelpo::TVokSendMail;

namespace {

const std::string kUser = "mailer";
const std::string kPassword = "Pa55-w0rd!x";

// Turns pairs of hex digits into bytes, so bodies with tabs, line breaks or NULs survive the
// line-based dump. A lone "-" means empty: splitting with getline drops an empty last field, which
// would upset the field counts parseMail checks. An odd last digit is ignored, and a pair that
// doesn't start with a hex digit makes stoi throw.
std::string fromHex(const std::string &hex) {
    if (hex == "-")
        return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// One node of the MIME tree. Multipart containers are entries too, so a mail with two alternatives
// has three parts, the container first.
struct MimePart {
    int depth = 0;
    std::string type, charset, encoding, fileName, body;
};

struct Mail {
    std::vector<std::pair<std::string, std::string>> rawHeaders, headers; // raw and RFC 2047-decoded
    std::vector<MimePart> parts;
    // Stays -1 when the dump has no DEFECTS line, so a missing report can't pass for zero defects.
    int defects = -1;

    // Returns the first field with exactly this spelling. The "<absent>" marker keeps a missing
    // field apart from one with an empty value.
    std::string header(const std::string &name) const {
        for (const auto &[n, v] : headers)
            if (n == name)
                return v;
        return "<absent>";
    }
    std::string rawHeader(const std::string &name) const {
        for (const auto &[n, v] : rawHeaders)
            if (n == name)
                return v;
        return "<absent>";
    }
    // Ignores case because header names are case-insensitive. The tests use it to prove absence,
    // where an exact comparison would overlook a field spelled "BCC".
    bool hasHeader(const std::string &name) const {
        for (const auto &[n, v] : headers) {
            std::string a = n, b = name;
            for (auto &c : a)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (auto &c : b)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (a == b)
                return true;
        }
        return false;
    }
    // Gives one line per part, indented two spaces per level, so nesting and order can be compared
    // as one string.
    std::string tree() const {
        std::string out;
        for (const auto &p : parts)
            out += std::string(static_cast<std::size_t>(p.depth) * 2, ' ') + p.type + "\n";
        return out;
    }
};

// Runs the Python dump script on a stored mail and rebuilds its tab-separated records. Reading
// with an independent parser keeps a mistake in the builder from being hidden by the same mistake
// in the reader. A failing script is reported with its output, but parsing continues, so callers
// may get an empty Mail and must assert the part count before indexing.
Mail parseMail(const std::filesystem::path &file) {
    int status = -1;
    std::string out =
        captureProgram({kSystemPython, supportScript("mail_dump.py").string(), file.string()}, &status);
    EXPECT_EQ(status, 0) << out;
    Mail m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string item;
        std::istringstream ls(line);
        while (std::getline(ls, item, '\t'))
            f.push_back(item);
        // The tag and the field count must both match; other lines are skipped, which keeps the
        // indexing below in range.
        if (f.size() == 4 && f[0] == "HEADER") {
            m.rawHeaders.emplace_back(f[1], fromHex(f[2]));
            m.headers.emplace_back(f[1], fromHex(f[3]));
        } else if (f.size() == 8 && f[0] == "PART") {
            m.parts.push_back(MimePart{std::stoi(f[2]), f[3], f[4], f[5], fromHex(f[6]), fromHex(f[7])});
        } else if (f.size() == 2 && f[0] == "DEFECTS") {
            m.defects = std::stoi(f[1]);
        }
    }
    return m;
}

class VokSendMailTest : public ::testing::Test {
protected:
    // The order matters: the server's command line names the mail directory and the certificate
    // files, so both are prepared first. GoogleTest builds a new fixture for each test, so each
    // starts with its own server and its own mail numbering.
    void SetUp() override {
        std::filesystem::create_directory(tmp_ / "mail");
        certs_ = serverCertificateFiles();
        server_ = std::make_unique<ScriptServer>(
            std::vector<std::string>{kSystemPython, supportScript("smtp_server.py").string(), "--outdir",
                                     (tmp_ / "mail").string(), "--cert", certs_.certFile.string(), "--key",
                                     certs_.keyFile.string(), "--user", kUser, "--password", kPassword});
    }

    // Builds a new sender for the port the current server listens on, trusting the test CA. The
    // password is a parameter so that a failed login can be provoked.
    std::unique_ptr<TVokSendMail> sender(const std::string &password = kPassword) const {
        return std::make_unique<TVokSendMail>("127.0.0.1", server_->port(), kUser, password,
                                              "Nyrvo Test Mailer", 10000, certs_.caFile.string());
    }

    // Mails are numbered from 1 within a test. The .eml file holds the message and the .json file
    // the session facts: TLS, authentication and envelope recipients.
    std::filesystem::path mailFile(int n, const char *ext = ".eml") const {
        return tmp_ / "mail" / ("mail-" + std::to_string(n) + ext);
    }

    // Members are destroyed in reverse order, so the server goes before the certificates and the
    // directory it was started with. Keep it declared last.
    TempDir tmp_;
    ServerCertificateFiles certs_;
    std::unique_ptr<ScriptServer> server_;
};

TEST(DefangHtml, ScriptAndObjectTagsBecomeCommentsWhateverTheirCase) {
    struct Case {
        std::string in, out;
    };
    // The replacement overwrites in place and keeps the length: "<ScR" becomes "<!--", and the
    // last three characters of the closing tag, "pT>", become "-->". What remains of the tag names
    // ends up inside the comment. The words alone, without a tag, are left untouched.
    const Case cases[] = {
        {"<p>a</p><ScRiPt>alert(1)</sCrIpT><p>b</p>", "<p>a</p><!--iPt>alert(1)</sCrI--><p>b</p>"},
        {"<script src=\"x.js\"></SCRIPT>", "<!--ipt src=\"x.js\"></SCRI-->"},
        {"<OBJECT data=\"x\"></object>", "<!--ECT data=\"x\"></obje-->"},
        {"a script in plain text, <b>Script</b> too", "a script in plain text, <b>Script</b> too"},
        {"Grüße <script>x</script> ü", "Grüße <!--ipt>x</scri--> ü"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TVokSendMail::DefangHtml(c.in), c.out) << c.in;
}

TEST(ContentTypeOf, ExtensionsPickTypeAndEncodingIgnoringCase) {
    struct Case {
        std::string file, type, encoding;
    };
    // Only the last extension of the file name counts: "archive.txt.gz" is judged by "gz", and the
    // dot in "/some.dir/file" belongs to the directory. Text types go quoted-printable; images and
    // unknown files go base64.
    const Case cases[] = {
        {"page.HTML", "text/html", "quoted-printable"},
        {"a.htm", "text/html", "quoted-printable"},
        {"pic.jpg", "image/jpg", "base64"},
        {"pic.GIF", "image/gif", "base64"},
        {"x.png", "image/png", "base64"},
        {"s.css", "text/css", "quoted-printable"},
        {"d.aspx", "text/plain", "quoted-printable"},
        {"d.xml", "text/xml", "quoted-printable"},
        {"c.js", "text/javascript", "quoted-printable"},
        {"log.Log", "text/plain", "quoted-printable"},
        {"data.bin", "application/octet-stream", "base64"},
        {"no_extension", "application/octet-stream", "base64"},
        {"/some.dir/file", "application/octet-stream", "base64"},
        {"archive.txt.gz", "application/octet-stream", "base64"},
    };
    for (const auto &c : cases) {
        std::string encoding, type;
        TVokSendMail::ContentTypeOf(c.file, encoding, type);
        EXPECT_EQ(type, c.type) << c.file;
        EXPECT_EQ(encoding, c.encoding) << c.file;
    }
}

TEST(AddressList, NamesQuotesAndSeparators) {
    // Both comma and semicolon separate entries, but the comma inside quotes doesn't. The line
    // break and the empty entry after the last comma are dropped, leaving three.
    auto list = kelpo::mime::ParseAddressList(
        "Ann <ann@example.invalid>, bob@example.invalid; \"Last, First\" <lf@example.invalid>\r\n , ");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Ann");
    EXPECT_EQ(list[0].address, "ann@example.invalid");
    EXPECT_EQ(list[1].name, "");
    EXPECT_EQ(list[1].address, "bob@example.invalid");
    EXPECT_EQ(list[2].name, "Last, First");
    EXPECT_EQ(list[2].address, "lf@example.invalid");
}

TEST_F(VokSendMailTest, HtmlMailIsOnePartEightBitAndDefanged) {
    auto mail = sender();
    // The constructor already connects and logs in, so this holds before anything is sent.
    EXPECT_TRUE(mail->Connected());
    TStrings body = {"<html><body><p>Grüße aus dem Feed</p>", "<ScRiPt>steal()</ScRiPt>", "</body></html>"};
    // After the body come the plain alternative and the attachment list, both optional as null
    // pointers, then the HTML flag, the charset and the flag that turns on defanging.
    ASSERT_TRUE(mail->SendMailMessage("Ann <ann@example.invalid>, \"Last, First\" <lf@example.invalid>",
                                      "Nyrvo Reader", "me@example.invalid", "An article", body, nullptr,
                                      nullptr, true, "utf-8", true))
        << mail->LastError();
    EXPECT_EQ(mail->LastError(), "");

    std::string meta = readFile(mailFile(1, ".json"));
    EXPECT_NE(meta.find("\"tls\": true"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"authenticated\": true"), std::string::npos) << meta;
    // Envelope recipients are bare addresses. The quoted comma in "Last, First" must not split off
    // a third one.
    EXPECT_NE(meta.find("[\"ann@example.invalid\", \"lf@example.invalid\"]"), std::string::npos) << meta;

    Mail m = parseMail(mailFile(1));
    EXPECT_EQ(m.defects, 0);
    ASSERT_EQ(m.parts.size(), 1u) << m.tree();
    EXPECT_EQ(m.parts[0].type, "text/html");
    EXPECT_EQ(m.parts[0].charset, "utf-8");
    EXPECT_EQ(m.parts[0].encoding, "8bit");
    // Each body entry becomes one line ended by CRLF, the last one included.
    EXPECT_EQ(m.parts[0].body, "<html><body><p>Grüße aus dem Feed</p>\r\n<!--iPt>steal()</ScRi-->\r\n"
                               "</body></html>\r\n");
    EXPECT_EQ(m.header("Subject"), "An article");
    EXPECT_EQ(m.header("From"), "Nyrvo Reader <me@example.invalid>");
    EXPECT_EQ(m.header("To"), "Ann <ann@example.invalid>, \"Last, First\" <lf@example.invalid>");
    EXPECT_EQ(m.header("X-Mailer"), "Nyrvo Test Mailer");
    EXPECT_EQ(m.header("MIME-Version"), "1.0");
    EXPECT_NE(m.header("Date"), "<absent>");
}

TEST_F(VokSendMailTest, PlainBodyWithoutNeutraliseKeepsItsText) {
    auto mail = sender();
    TStrings body = {"<script> stays in a plain mail", "second line"};
    ASSERT_TRUE(mail->SendMailMessage("ann@example.invalid", "", "me@example.invalid", "plain", body, nullptr,
                                      nullptr, false, "iso-8859-1", false))
        << mail->LastError();
    Mail m = parseMail(mailFile(1));
    ASSERT_EQ(m.parts.size(), 1u) << m.tree();
    EXPECT_EQ(m.parts[0].type, "text/plain");
    EXPECT_EQ(m.parts[0].charset, "iso-8859-1");
    EXPECT_EQ(m.parts[0].body, "<script> stays in a plain mail\r\nsecond line\r\n");
    // With an empty sender name the address stands alone, without angle brackets.
    EXPECT_EQ(m.header("From"), "me@example.invalid");
}

TEST_F(VokSendMailTest, AlternativeOnlyIsMultipartAlternative) {
    auto mail = sender();
    TStrings body = {"<p>rich</p>"}, plain = {"plain text"};
    ASSERT_TRUE(mail->SendMailMessage("ann@example.invalid", "N", "me@example.invalid", "alt", body, &plain,
                                      nullptr, true, "utf-8", true))
        << mail->LastError();
    Mail m = parseMail(mailFile(1));
    EXPECT_EQ(m.defects, 0);
    // A plain alternative alone turns the mail into a container with two children, the HTML part
    // before the plain one.
    EXPECT_EQ(m.tree(), "multipart/alternative\n  text/html\n  text/plain\n");
    ASSERT_EQ(m.parts.size(), 3u);
    EXPECT_EQ(m.parts[1].body, "<p>rich</p>\r\n");
    EXPECT_EQ(m.parts[2].body, "plain text\r\n");
    EXPECT_EQ(m.parts[2].encoding, "8bit");
    EXPECT_EQ(m.parts[2].charset, "utf-8");
}

TEST_F(VokSendMailTest, AttachmentsMakeMultipartMixedTypedByExtension) {
    // All 256 byte values, twice, put NULs and bare CR and LF into the attachment; an encoding
    // that treated it as text would change them.
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary += static_cast<char>(i);
    binary += binary;
    // Each piece strains quoted-printable or SMTP: "=" must be escaped, the run of 200 letters
    // needs soft line breaks, the blank before a line end must be protected, and a line with only
    // a dot would end the SMTP data if sent unescaped.
    std::string html =
        "<html>\r\n<p class=\"x\">=?not a word?= " + std::string(200, 'w') + " </p>\r\n.\r\n</html>\r\n";
    std::string text = "tab\tand trailing blank \r\nÜmlaut line\r\n";
    auto bin = tmp_.write("data.bin", binary);
    auto page = tmp_.write("Page.HTML", html);
    auto log = tmp_.write("notes.txt", text);
    // Four bytes plus " jpeg" make 9. The space also ends the hex escape, which would otherwise
    // take in following hex digits.
    auto pic = tmp_.write("Bild ä.jpg", std::string("\xff\xd8\xff\xe0 jpeg", 9));

    auto mail = sender();
    TStrings body = {"<p>see attachments</p>"}, plain = {"see attachments"};
    TStrings files = {bin.string(), page.string(), log.string(), pic.string()};
    ASSERT_TRUE(mail->SendMailMessage("ann@example.invalid", "N", "me@example.invalid", "files", body, &plain,
                                      &files, true, "utf-8", true))
        << mail->LastError();
    Mail m = parseMail(mailFile(1));
    EXPECT_EQ(m.defects, 0);
    // With attachments, both body versions sit directly under multipart/mixed with no nested
    // alternative container. Files follow in list order: one container, two bodies and four files
    // give the seven parts asserted below.
    EXPECT_EQ(m.tree(),
              "multipart/mixed\n  text/html\n  text/plain\n  application/octet-stream\n  text/html\n"
              "  text/plain\n  image/jpg\n");
    ASSERT_EQ(m.parts.size(), 7u);
    EXPECT_EQ(m.parts[3].encoding, "base64");
    EXPECT_EQ(m.parts[3].fileName, "data.bin");
    EXPECT_EQ(m.parts[3].body, binary);
    EXPECT_EQ(m.parts[4].encoding, "quoted-printable");
    EXPECT_EQ(m.parts[4].fileName, "Page.HTML");
    EXPECT_EQ(m.parts[4].body, html);
    EXPECT_EQ(m.parts[5].encoding, "quoted-printable");
    EXPECT_EQ(m.parts[5].fileName, "notes.txt");
    EXPECT_EQ(m.parts[5].body, text);
    EXPECT_EQ(m.parts[6].encoding, "base64");
    EXPECT_EQ(m.parts[6].fileName, "Bild ä.jpg");
    EXPECT_EQ(m.parts[6].body, std::string("\xff\xd8\xff\xe0 jpeg", 9));
}

TEST_F(VokSendMailTest, MissingAttachmentFailsTheSend) {
    auto mail = sender();
    TStrings body = {"x"}, files = {(tmp_ / "absent.png").string()};
    EXPECT_FALSE(mail->SendMailMessage("ann@example.invalid", "N", "me@example.invalid", "s", body, nullptr,
                                       &files, true, "utf-8", true));
    // The error names the file, so a user can tell which attachment stopped the mail.
    EXPECT_NE(mail->LastError().find("absent.png"), std::string::npos) << mail->LastError();
    // Nothing reached the server: the failure must not leave a mail without its attachment.
    EXPECT_FALSE(std::filesystem::exists(mailFile(1)));
}

// Article titles and sender names go into header fields: a line break in them used to end the field,
// so the title "x\r\nBcc: ..." added a header of its own.
TEST_F(VokSendMailTest, ArticleTextCannotAddHeaderFields) {
    auto mail = sender();
    TStrings body = {"x"};
    ASSERT_TRUE(mail->SendMailMessage("ann@example.invalid", "Evil\r\nX-Injected: 1", "me@example.invalid",
                                      "Hello\r\nBcc: victim@example.invalid\r\n\r\nbody?", body, nullptr,
                                      nullptr, true, "utf-8", true))
        << mail->LastError();
    Mail m = parseMail(mailFile(1));
    EXPECT_FALSE(m.hasHeader("Bcc"));
    EXPECT_FALSE(m.hasHeader("X-Injected"));
    // Each CR and LF turns into one space, so "\r\n" leaves two and the double break four. The
    // text survives in the subject but can't start a new field.
    EXPECT_EQ(m.header("Subject"), "Hello  Bcc: victim@example.invalid    body?");
    // The sender name is quoted because a colon isn't allowed in an unquoted display name.
    EXPECT_EQ(m.header("From"), "\"Evil  X-Injected: 1\" <me@example.invalid>");
    ASSERT_EQ(m.parts.size(), 1u);
    EXPECT_EQ(m.parts[0].body, "x\r\n");
    // The envelope is checked as well, since delivery follows it and not the header: the address
    // in the title must not become a recipient.
    EXPECT_NE(readFile(mailFile(1, ".json")).find("\"rcpt_tos\": [\"ann@example.invalid\"]"),
              std::string::npos);
}

TEST_F(VokSendMailTest, NonAsciiHeaderTextIsEncodedWords) {
    auto mail = sender();
    TStrings body = {"x"};
    std::string subject =
        "Grüße – 日本語のニュース, a rather long title that needs more than one encoded word";
    ASSERT_TRUE(mail->SendMailMessage("Jürgen <j@example.invalid>", "Zoë Reader", "me@example.invalid",
                                      subject, body, nullptr, nullptr, false, "utf-8", false))
        << mail->LastError();
    Mail m = parseMail(mailFile(1));
    // The title is long enough to need several encoded words. Decoding must join them without
    // losing or adding a character, so no multi-byte character may be damaged where they meet.
    EXPECT_EQ(m.header("Subject"), subject);
    EXPECT_EQ(m.header("From"), "Zoë Reader <me@example.invalid>");
    EXPECT_EQ(m.header("To"), "Jürgen <j@example.invalid>");
    std::string raw = m.rawHeader("Subject");
    EXPECT_EQ(raw.rfind("=?UTF-8?B?", 0), 0u) << raw;
    for (unsigned char c : raw)
        EXPECT_LT(c, 0x80) << raw;
    std::string file = readFile(mailFile(1));
    // Keeps only the header block, which ends at the first empty line.
    std::string head = file.substr(0, file.find("\r\n\r\n"));
    std::size_t start = 0;
    // Walks the physical lines, folded ones included, and holds each to 78 characters without its
    // CRLF. The last line has no CRLF left after the cut, so its end is the end of the block.
    while (start < head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos)
            end = head.size();
        EXPECT_LE(end - start, 78u) << head.substr(start, end - start);
        start = end + 2;
    }
}

// SMTP lines hold at most 998 bytes: a one-line article page goes quoted-printable instead of 8-bit.
TEST_F(VokSendMailTest, OverlongBodyLineIsSentQuotedPrintable) {
    auto mail = sender();
    // 3 + 3000 + 2 + 4 = 3009 bytes, as "ä" takes two in UTF-8, which is far over the limit.
    std::string line = "<p>" + std::string(3000, 'a') + "ä</p>";
    ASSERT_TRUE(mail->SendMailMessage("ann@example.invalid", "N", "me@example.invalid", "long", {line},
                                      nullptr, nullptr, true, "utf-8", true))
        << mail->LastError();
    Mail m = parseMail(mailFile(1));
    ASSERT_EQ(m.parts.size(), 1u);
    EXPECT_EQ(m.parts[0].encoding, "quoted-printable");
    // Soft line breaks vanish in decoding, so the page comes back as one line.
    EXPECT_EQ(m.parts[0].body, line + "\r\n");
}

TEST_F(VokSendMailTest, FailuresAreReportedAndTheNextSendConnectsAgain) {
    auto wrong = sender("Not-The-Password-42");
    // A rejected login leaves a usable object that isn't connected; the constructor doesn't throw.
    EXPECT_FALSE(wrong->Connected());
    TStrings body = {"x"};
    EXPECT_FALSE(wrong->SendMailMessage("ann@example.invalid", "N", "me@example.invalid", "s", body, nullptr,
                                        nullptr, true, "utf-8", true));
    EXPECT_FALSE(wrong->LastError().empty());
    // The message may be shown or logged, so it must not contain the password.
    EXPECT_EQ(wrong->LastError().find("Not-The-Password-42"), std::string::npos) << wrong->LastError();

    // A sender made while the server is down still exists; once the server is back, the send connects.
    int port = server_->port();
    // The port is saved before stopping because the sender keeps the number it was given, so the
    // new server must listen on the same one. Stopping here also matters for the replacement
    // below: make_unique starts the new server before the assignment destroys the old object,
    // which would otherwise still hold the port.
    server_->stop();
    TVokSendMail late("127.0.0.1", port, kUser, kPassword, "m", 5000, certs_.caFile.string());
    EXPECT_FALSE(late.Connected());
    EXPECT_FALSE(late.SendMailMessage("ann@example.invalid", "N", "me@example.invalid", "s", body, nullptr,
                                      nullptr, true, "utf-8", true));
    EXPECT_FALSE(late.LastError().empty());
    server_ = std::make_unique<ScriptServer>(std::vector<std::string>{
        kSystemPython, supportScript("smtp_server.py").string(), "--outdir", (tmp_ / "mail").string(),
        "--cert", certs_.certFile.string(), "--key", certs_.keyFile.string(), "--user", kUser, "--password",
        kPassword, "--port", std::to_string(port)});
    // The same object is reused: the send itself makes the connection that failed before.
    EXPECT_TRUE(late.SendMailMessage("ann@example.invalid", "N", "me@example.invalid", "s", body, nullptr,
                                     nullptr, true, "utf-8", true))
        << late.LastError();
    // A successful send clears the error left by the previous attempt.
    EXPECT_EQ(late.LastError(), "");
    EXPECT_TRUE(std::filesystem::exists(mailFile(1)));
}

} // namespace
