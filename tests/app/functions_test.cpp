// Desktop entries, the key-value store, handlers, path macros, clipboard formats, the style sheet,
// web archives, the folder picker and the drawing helpers.
#include "functions.h"

#include "kelpo_Msg.h"
#include "platform/keyvaluestore.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>

using namespace functions;
using testsupport::readFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// HOME and the XDG folders inside a temporary folder, so nothing of the user's is read or written.
struct TempHome {
    // Members are initialised in declaration order, so the folder has to come first: the variables
    // below build their values from its path. Destruction runs in reverse, so the folder object
    // goes last.
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    // The system-wide search paths are redirected as well; otherwise a look-up that finds nothing
    // in the user's folders could pick up an entry installed on the machine running the tests.
    ScopedEnv configDirs{"XDG_CONFIG_DIRS", (dir / "etc-xdg").string()};
    ScopedEnv dataDirs{"XDG_DATA_DIRS", (dir / "usr-share").string()};
};

// Tells whether a file was written anew: a save that replaces the file gives a new inode number,
// while a call that leaves it alone keeps the old one. A missing file gives 0, so two missing
// files compare equal.
ino_t inodeOf(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Polls in nominal steps of 10 ms while the Qt event loop keeps running, so queued events can make
// the condition true. The condition is evaluated again after the loop, so it must have no side
// effects and must stay true once reached.
bool waitFor(const std::function<bool()> &done, int ms = 5000) {
    for (int waited = 0; !done() && waited < ms; waited += 10)
        QTest::qWait(10);
    return done();
}

// Undoes quoted-printable encoding independently of the writer under test. Bytes other than "="
// are copied, "=" before a line break is a soft break and vanishes, and "=3D" becomes "=".
// Anything else after "=" that is not hexadecimal makes std::stoi throw, which fails the test.
std::string decodeQuotedPrintable(const std::string &in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '=') {
            out += in[i];
        } else if (in.compare(i + 1, 2, "\r\n") == 0) {
            // Together with the loop's own step this passes three characters: the "=" and the
            // CRLF.
            i += 2;
        } else {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// The body of the one part of a web archive, and the number of parts.
std::string mhtBody(const std::string &mht, int *parts) {
    // The boundary is read from the archive's own header rather than assumed, so these checks do
    // not depend on how the writer forms it.
    const std::string b = "boundary=\"";
    const size_t bp = mht.find(b);
    const std::string boundary =
        "--" + mht.substr(bp + b.size(), mht.find('"', bp + b.size()) - bp - b.size());
    *parts = 0;
    // Only opening delimiter lines count. The closing one has "--" after the boundary instead of a
    // line break, so it does not match.
    for (size_t p = mht.find(boundary + "\r\n"); p != std::string::npos;
         p = mht.find(boundary + "\r\n", p + 1))
        ++*parts;
    // The part's headers end at the first blank line after its delimiter; the 4 skips that CRLF
    // CRLF.
    const size_t start = mht.find("\r\n\r\n", mht.find(boundary + "\r\n")) + 4;
    // The line break before the closing delimiter belongs to the delimiter, not to the body, so it
    // is left out. With several parts this range would cover them all, which is why callers also
    // check the count.
    const size_t end = mht.find("\r\n" + boundary + "--");
    return decodeQuotedPrintable(mht.substr(start, end - start));
}

} // namespace

// ---- Clipboard

TEST(WrapClipboardHtml, OffsetsAreExactByteOffsets) {
    // Plain ASCII, a fragment whose umlauts take two bytes each, and an empty one. The second has
    // 9 characters but 11 bytes, so offsets counted in characters would fail here.
    for (const std::string &fragment :
         {std::string("0123456789"), std::string("<b>\xc3\xa4\xc3\xb6</b>"), std::string()}) {
        SCOPED_TRACE(fragment);
        std::string html = fragment;
        WrapClipboardHtml(html);
        const size_t L = fragment.size();
        // 269 bytes stand before the fragment and 32 after it, so the total is the fragment's
        // length plus 301.
        EXPECT_EQ(html.size(), L + 301);
        EXPECT_EQ(html.substr(269, L), fragment);
        EXPECT_EQ(html.find("<!DOCTYPE"), 97u);
        EXPECT_EQ(html.find("<!--EndFragment-->"), L + 269);
        EXPECT_EQ(html.substr(0, 13), "Version:1.0\r\n");
    }
    // The header's numbers traced for 10 bytes: the markup starts at 97, the fragment at 269 and
    // ends at 269 + 10 = 279, and the whole text ends at 10 + 301 = 311. Each number is padded to
    // eight digits, which keeps the header's length constant.
    std::string ten = "0123456789";
    WrapClipboardHtml(ten);
    EXPECT_NE(
        ten.find(
            "StartHTML:00000097\r\nEndHTML:00000311\r\nStartFragment:00000269\r\nEndFragment:00000279\r\n"),
        std::string::npos);
    EXPECT_EQ(ten[269], '0');
}

TEST(ClipboardUrl, AnAddressMustStartWithinTheFirstFourCharacters) {
    const std::string long1024 = "http://x/" + std::string(1024 - 9, 'a');
    const struct {
        std::string text;
        bool found;
        std::string url;
    } cases[] = {
        {"http://example.org/a b", true, "http://example.org/a"},
        {"  \t https://example.org/x\r\n", true, "https://example.org/x"},
        {"www.example.org/p\tq", true, "www.example.org/p"}, // no scheme added
        {"abchttp://example.org", true, "http://example.org"},
        {"abcdhttp://example.org", false, ""},     // the fifth character
        {"    abcdhttp://example.org", false, ""}, // counted after trimming
        {"HTTP://Example.ORG/Path", true, "HTTP://Example.ORG/Path"},
        {"\xc3\xa4\xc3\xb6\xc3\xbc"
         "http://x.y",
         true, "http://x.y"}, // characters, not bytes
        {"ftp://example.org", false, ""},
        {"see http://example.org", false, ""},
        {"", false, ""},
        {long1024, true, long1024},
        {long1024 + "a", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string url = "unchanged";
        EXPECT_EQ(UrlFromClipboardText(c.text, url), c.found);
        // The address is compared only on success; what the variable holds after a refusal is left
        // open.
        if (c.found) {
            EXPECT_EQ(url, c.url);
        }
    }
}

TEST(ClipboardUrl, ReadsOnlyTextFromTheClipboard) {
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(" https://example.org/feed.xml more");
    std::string url;
    EXPECT_TRUE(GetClipboardUrl(url));
    EXPECT_EQ(url, "https://example.org/feed.xml");
    // The clipboard takes ownership of the object in setMimeData, so it is not deleted here.
    auto *image = new QMimeData;
    image->setImageData(QImage(4, 4, QImage::Format_RGB32));
    clipboard->setMimeData(image);
    // An image without text must give false, even though the clipboard held a usable address a
    // moment before.
    EXPECT_FALSE(GetClipboardUrl(url));

    SetClipboardHtml("<b>bold</b>");
    ASSERT_NE(clipboard->mimeData(), nullptr);
    EXPECT_TRUE(clipboard->mimeData()->hasHtml());
    // Qt gets the bare fragment. The offset header that WrapClipboardHtml puts in front must not
    // show up here.
    EXPECT_EQ(clipboard->mimeData()->html(), "<b>bold</b>");
}

// ---- Style sheet

TEST(ReadXslFile, ByteOrderMarksAndErrors) {
    TempDir dir;
    // A UTF-8 mark is stripped, both UTF-16 marks are refused, and so is a text that starts with a
    // zero byte, as big-endian UTF-16 without a mark does. Those strings are given with their
    // length because a plain literal would end at its first zero byte.
    const struct {
        std::string bytes;
        std::string text;
        std::string error;
    } cases[] = {
        {"<xsl:stylesheet/>", "<xsl:stylesheet/>", ""},
        {"\xEF\xBB\xBF<x/>", "<x/>", ""},
        {"\xEF\xBB\xBF", "", ""},
        {"ab", "", ""}, // fewer than 3 bytes
        {std::string("\xFF\xFE<\0x\0", 6), "", "Can't read XSL file - Unsupported BOM !"},
        {std::string("\xFE\xFF\0<\0x", 6), "", "Can't read XSL file - Unsupported BOM !"},
        {std::string("\0<\0x", 4), "", "Can't read XSL file - Unsupported BOM !"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto file = dir.write("atom.xsl", c.bytes);
        // Fresh for each case, so an empty value proves that no message was sent.
        std::string shown;
        EXPECT_EQ(ReadXslFile(file.string(), [&](const std::string &m) { shown = m; }), c.text);
        EXPECT_EQ(shown, c.error);
    }
    std::string shown;
    // A missing file gives the same empty text as an empty or refused one; only the message tells
    // them apart.
    EXPECT_EQ(ReadXslFile((dir / "missing.xsl").string(), [&](const std::string &m) { shown = m; }), "");
    EXPECT_EQ(shown, "ATOM.XSL file not found.\rMake sure \"STYLESHEET\" folder exists under application "
                     "directory and it contains ATOM.XSL");
}

// ---- Paths, macros and the store

TEST(PosFrom, OneBasedPositionAtOrAfterStart) {
    // In "a%b%c" the signs stand at 2 and 4, so a search from 2 still finds 2 and one from 3 finds
    // 4. Zero means not found, and also answers an empty search text, a start below 1 and a start
    // past the end.
    const struct {
        const char *sub, *text;
        int start, pos;
    } cases[] = {
        {"%", "a%b%c", 1, 2}, {"%", "a%b%c", 2, 2}, {"%", "a%b%c", 3, 4}, {"%", "a%b%c", 5, 0},
        {"x", "abc", 1, 0},   {"", "abc", 1, 0},    {"a", "abc", 0, 0},   {"c", "abc", 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sub) + " in " + c.text + " from " + std::to_string(c.start));
        EXPECT_EQ(PosFrom(c.sub, c.text, c.start), c.pos);
    }
}

TEST(ExpandPathMacros, FirstMacroOnlyWithoutTrailingSeparator) {
    TempHome home;
    // The folder ends in a separator but the macro's value must not, or "%systemroot%/bin/sh"
    // would become "/usr//bin/sh".
    EXPECT_EQ(GetWindowsFolder(), "/usr/");
    const struct {
        const char *path, *expanded;
    } defaults[] = {
        {"%systemroot%/bin/sh", "/usr/bin/sh"},
        {"%SystemRoot%/bin/sh", "/usr/bin/sh"}, // compared in lower case
        {"%ProgramFiles%/reader/run", "/opt/reader/run"},
        {"%other%/x", "???"
                      "/x"},
        {"%systemroot%/a/%systemroot%", "/usr/a/%systemroot%"},
        {"/plain/path", "/plain/path"},
        {"/lone%sign", "/lone%sign"},
    };
    for (const auto &c : defaults) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ExpandPathMacros(c.path), c.expanded);
    }
    // The program-files macro and folder come from the store when it has them.
    platform::KeyValueStore store(KeyValueStoreFile());
    // The store can rename the macro as well as move its folder, so both values are set here.
    store.setValue("Paths", "ProgramFilesPath", "%PF%");
    store.setValue("Paths", "ProgramFilesDir", "/srv/programs//");
    // The values must be in the file before the next call, since ExpandPathMacros is not handed
    // this object.
    store.save();
    // Both trailing slashes of the stored folder are dropped, and the macro's name is still
    // compared without regard to case.
    EXPECT_EQ(ExpandPathMacros("%pf%/tool"), "/srv/programs/tool");
    // Once the store names the macro %PF%, the built-in name is no longer known and expands like
    // any other unknown macro.
    EXPECT_EQ(ExpandPathMacros("%ProgramFiles%/tool"), "???"
                                                       "/tool");
}

TEST(TextSize, CreatedAsTwoAndKeptInTheStore) {
    TempHome home;
    std::string shown;
    auto sink = [&](const std::string &m) { shown = m; };
    // With no value stored yet, reading returns the default and also writes it; the next line
    // checks that with a store object of its own.
    EXPECT_EQ(GetIEFontSize(sink), 2);
    EXPECT_EQ(platform::KeyValueStore(KeyValueStoreFile()).value("International", "IEFontSize"), "2");
    EXPECT_TRUE(SetIEFontSize(4));
    EXPECT_EQ(GetIEFontSize(sink), 4);
    // 5 and -1 are out of range. They are refused without touching the stored 4, and without a
    // message.
    EXPECT_FALSE(SetIEFontSize(5));
    EXPECT_FALSE(SetIEFontSize(-1));
    EXPECT_EQ(GetIEFontSize(sink), 4);
    EXPECT_EQ(shown, "");
    {
        platform::KeyValueStore store(KeyValueStoreFile());
        // A number out of range that is already in the file is not passed on; reading falls back
        // to 2.
        store.setValue("International", "IEFontSize", "9");
        store.save();
    }
    EXPECT_EQ(GetIEFontSize(sink), 2);
    // A store that cannot be written: the message, and the default.
    TempDir other;
    // A plain file takes the name the config folder needs, so the folder cannot be created. Unlike
    // removed write permission, this also holds when the tests run as root.
    other.write("config", "a file where the config folder should be");
    // Hides the setting made by TempHome. It is declared later, so it is also destroyed before
    // that one.
    ScopedEnv config("XDG_CONFIG_HOME", (other / "config").string());
    EXPECT_EQ(GetIEFontSize(sink), 2);
    // rfind with position 0 tests for a prefix only; the reason that follows in the message is not
    // pinned down.
    EXPECT_EQ(shown.rfind("Problem changing font size (getieextsize). ", 0), 0u) << shown;
}

// ---- Desktop entries

TEST(DesktopExecValue, QuotesPerTheDesktopEntrySpecification) {
    // An argument is quoted when it is empty or holds a blank or reserved character, and within
    // the quotes a double quote, dollar sign, backtick and backslash each get a backslash. A
    // percent sign is doubled, since a single one would start a field code. The field code itself
    // is appended outside the quotes.
    const struct {
        std::vector<std::string> args;
        const char *codes;
        const char *exec;
    } cases[] = {
        {{"/usr/bin/nyrvo"}, "", "/usr/bin/nyrvo"},
        {{"/usr/bin/nyrvo"}, "%u", "/usr/bin/nyrvo %u"},
        {{"/opt/My Reader/nyrvo"}, "%u", "\"/opt/My Reader/nyrvo\" %u"},
        {{"/opt/100%/nyrvo"}, "", "/opt/100%%/nyrvo"},
        {{"/a/b\"c$d`e\\f"}, "", "\"/a/b\\\"c\\$d\\`e\\\\f\""},
        {{"/a/it's;(x)&y|z*?#~<>"}, "", "\"/a/it's;(x)&y|z*?#~<>\""},
        {{"/bin/x", "", "two words"}, "", "/bin/x \"\" \"two words\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.exec);
        EXPECT_EQ(DesktopExecValue(c.args, c.codes), c.exec);
        // Splitting must give back exactly the arguments that went in, with quotes and doubled
        // percent signs undone. A field code comes back as a last argument of its own and is taken
        // off before the comparison.
        std::vector<std::string> back = SplitDesktopExec(c.exec);
        if (*c.codes) {
            ASSERT_FALSE(back.empty());
            EXPECT_EQ(back.back(), c.codes);
            back.pop_back();
        }
        EXPECT_EQ(back, c.args);
    }
    // Written into an entry, a literal backslash becomes four: the value's escape and the quoting rule.
    TempDir dir;
    platform::KeyValueStore entry(dir / "x.desktop");
    entry.setValue("Desktop Entry", "Exec", DesktopExecValue({"/a\\b c"}));
    entry.save();
    EXPECT_EQ(readFile(dir / "x.desktop"), "[Desktop Entry]\nExec=\"/a\\\\\\\\b c\"\n");
}

TEST(SetRunAtStartup, AutostartEntryWrittenOnlyWhenItDiffersAndRemoved) {
    TempHome home;
    // The path is derived from the environment, so TempHome has to be in place first.
    const std::string file = AutostartEntryFile("nyrvo");
    EXPECT_EQ(file, (home.dir / "config" / "autostart" / "nyrvo.desktop").string());
    // The first argument only names the entry and the second is the command. A full path and the
    // bare "nyrvo" lead to the same file, as the next call shows. In the third argument 1 writes
    // the entry and 2 removes it.
    EXPECT_TRUE(SetRunAtStartup("/opt/My Reader/nyrvo", "/opt/My Reader/nyrvo", 1));
    platform::KeyValueStore entry(file);
    EXPECT_EQ(entry.value("Desktop Entry", "Type"), "Application");
    EXPECT_EQ(entry.value("Desktop Entry", "Exec"), "\"/opt/My Reader/nyrvo\"");
    EXPECT_EQ(entry.value("Desktop Entry", "Hidden"), "false");
    const ino_t first = inodeOf(file);
    // The content would be identical, so the file must not be rewritten; the unchanged inode shows
    // it.
    EXPECT_TRUE(SetRunAtStartup("nyrvo", "/opt/My Reader/nyrvo", 1));
    EXPECT_EQ(inodeOf(file), first);
    EXPECT_TRUE(SetRunAtStartup("nyrvo", "/usr/bin/nyrvo", 1));
    EXPECT_NE(inodeOf(file), first);
    // Read through a new store, because the object above was loaded before the change.
    EXPECT_EQ(platform::KeyValueStore(file).value("Desktop Entry", "Exec"), "/usr/bin/nyrvo");

    EXPECT_FALSE(SetRunAtStartup("nyrvo", "/usr/bin/nyrvo", 0)); // no run-once list on the desktop
    EXPECT_TRUE(SetRunAtStartup("nyrvo", "", 2));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(SetRunAtStartup("nyrvo", "", 2));
    EXPECT_FALSE(SetRunAtStartup("", "/usr/bin/nyrvo", 1));

    // The entry's file name keeps to plain characters whatever the program is called.
    EXPECT_TRUE(SetRunAtStartup("/opt/x/my reader;\n*", "/opt/x/my reader;\n*", 1));
    // Only the last path component is used, and the blank, semicolon, line break and asterisk each
    // become an underscore.
    EXPECT_TRUE(std::filesystem::exists(home.dir / "config" / "autostart" / "my_reader___.desktop"));
    // Replacement works on bytes: the umlaut takes two in UTF-8 and the blank one, which gives
    // three underscores before the "b".
    EXPECT_EQ(FeedHandlerEntryId("/opt/x/ü b"), "___b-feed.desktop");
}

TEST(RegisterFeedProtocol, HandlerEntryAndDefaultWrittenOnceAndFoundAgain) {
    TempHome home;
    // An empty program path is refused before anything is created, not even the folders.
    EXPECT_FALSE(RegisterFeedProtocol(""));
    EXPECT_FALSE(std::filesystem::exists(home.dir / "config"));
    EXPECT_FALSE(std::filesystem::exists(home.dir / "data"));

    // A list with a default of its own is in place beforehand, to show that registering adds to
    // the file instead of replacing it.
    home.dir.write("config/mimeapps.list", "[Default Applications]\ntext/html=browser.desktop;\n");
    const std::string exe = "/opt/My Reader/nyrvo";
    ASSERT_TRUE(RegisterFeedProtocol(exe));
    const std::string entryFile = FeedHandlerEntryFile(exe);
    EXPECT_EQ(entryFile, (home.dir / "data" / "applications" / "nyrvo-feed.desktop").string());
    platform::KeyValueStore entry(entryFile);
    EXPECT_EQ(entry.value("Desktop Entry", "Exec"), "\"/opt/My Reader/nyrvo\" %u");
    EXPECT_EQ(entry.value("Desktop Entry", "MimeType"), "x-scheme-handler/feed;");
    platform::KeyValueStore apps(MimeAppsListFile());
    EXPECT_EQ(apps.value("Default Applications", "x-scheme-handler/feed"), "nyrvo-feed.desktop;");
    EXPECT_EQ(apps.value("Default Applications", "text/html"), "browser.desktop;"); // kept
    EXPECT_EQ(apps.value("Added Associations", "x-scheme-handler/feed"), "nyrvo-feed.desktop;");

    // Taken after the first registration, so that a second write to either file would show as a
    // new inode.
    const ino_t entryInode = inodeOf(entryFile), appsInode = inodeOf(MimeAppsListFile());
    ASSERT_TRUE(RegisterFeedProtocol(exe));
    EXPECT_EQ(inodeOf(entryFile), entryInode); // nothing written the second time
    EXPECT_EQ(inodeOf(MimeAppsListFile()), appsInode);

    // The look-up finds the program through the same entries, blanks in its path and all.
    EXPECT_EQ(GetProtocolHandler("feed:https://example.org/rss"), exe);
    EXPECT_EQ(GetProtocolHandler("FEED://example.org/rss"), exe);
}

TEST(GetProtocolHandler, DefaultApplicationOfTheSchemeInPrecedenceOrder) {
    TempHome home;
    home.dir.write("usr-share/applications/sysbrowser.desktop",
                   "[Desktop Entry]\nType=Application\nExec=%systemroot%/bin/sysbrowser %U\n");
    // The first name in the list has no entry file, so the look-up has to go on to the second.
    home.dir.write("usr-share/applications/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=missing.desktop;sysbrowser.desktop;\n");
    EXPECT_EQ(GetProtocolHandler("http://example.org"), "/usr/bin/sysbrowser"); // macros expanded
    // Only http has a default here, and it must not be used for https.
    EXPECT_EQ(GetProtocolHandler("https://example.org"), "");
    // An empty scheme and a text without a colon both give an empty answer.
    EXPECT_EQ(GetProtocolHandler(":http://x"), "");
    EXPECT_EQ(GetProtocolHandler("no scheme"), "");

    // The user's own list comes first; a hidden entry counts as missing.
    home.dir.write("data/applications/mine.desktop", "[Desktop Entry]\nExec=\"/home/u/my browser\" %u\n");
    home.dir.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=mine.desktop\n");
    EXPECT_EQ(GetProtocolHandler("http://example.org"), "/home/u/my browser");
    home.dir.write("data/applications/mine.desktop", "[Desktop Entry]\nExec=/x %u\nHidden=true\n");
    // The system list still names sysbrowser for http, yet the answer is empty: once the user's
    // own list has a line for the scheme, the look-up does not go on to the system's.
    EXPECT_EQ(GetProtocolHandler("http://example.org"), "");
}

// ---- Handing addresses to the desktop

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public slots:
    // QDesktopServices calls this by its name through the meta-object system, so it must stay a
    // slot named "open". The class lives in a source file, which is why the generated moc file is
    // included at the end.
    void open(const QUrl &url) { opened << url.toString(); }
};

TEST(DesktopAddresses, OnlyWebAndMailAddressesReachTheDesktop) {
    UrlRecorder recorder;
    const QStringList schemes = {"http", "https", "ftp",        "mailto", "file",
                                 "ny",   "feed",  "javascript", "data",   "smb"};
    // The schemes that must be refused get a handler too. An address that slipped through would
    // then be recorded, and no real program starts on the test machine.
    for (const QString &s : schemes)
        QDesktopServices::setUrlHandler(s, &recorder, "open");
    const struct {
        const char *url;
        bool opened;
    } cases[] = {
        {"http://example.org/a", true}, {"https://example.org/a", true},
        {"ftp://example.org/f", true},  {"mailto:someone@example.org", true},
        {"HTTPS://example.org", true},  {"file:///etc/passwd", false},
        {"ny:togglestar/5", false},     {"feed:http://example.org", false},
        {"javascript:alert(1)", false}, {"data:text/html,x", false},
        {"smb://host/share", false},    {"http://", false},
        {"not an address", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        recorder.opened.clear();
        // The return value and the recorder are checked separately, so a false answer cannot hide
        // an address that was passed on all the same.
        EXPECT_EQ(OpenUrlWithDesktop(c.url), c.opened);
        EXPECT_EQ(recorder.opened.size(), c.opened ? 1 : 0);
    }
    // The recorder is a local object, so its registrations must be gone before it is destroyed.
    for (const QString &s : schemes)
        QDesktopServices::unsetUrlHandler(s);
}

TEST(DesktopAddresses, HandlerProgramGetsTheAddressAsOneArgument) {
    TempHome home;
    const auto out = home.dir / "args.txt";
    // The script writes the number of its arguments and then each one on its own line. Both its
    // folder and its name contain a blank, so a command line split at blanks would not find it.
    const auto script = home.dir.write("bin dir/record args", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" +
                                                                  out.string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // This file is written by hand, not through the store, so the value needs the store's escaping
    // on top of the Exec quoting.
    home.dir.write("data/applications/recorder.desktop",
                   "[Desktop Entry]\nExec=" +
                       platform::KeyValueStore::escape(DesktopExecValue({script.string()}, "%u")) + "\n");
    // The program's own scheme gets the same handler, so the refusal at the end cannot be put down
    // to a missing one.
    home.dir.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=recorder.desktop;\n"
                                           "x-scheme-handler/ny=recorder.desktop;\n");
    // A semicolon, an ampersand, a command substitution and a quote: a shell in between would
    // change or run parts of this text. It must arrive unchanged as a single argument.
    const std::string url = "http://127.0.0.1/x;touch+pwned&y=$(id)'";
    ASSERT_TRUE(StartProtocolHandler(url));
    // The program runs on its own after the call returns, so its output has to be waited for.
    ASSERT_TRUE(waitFor([&] { return readFile(out).find('\n') != std::string::npos; }));
    EXPECT_EQ(readFile(out), "1\n" + url + "\n");
    EXPECT_FALSE(StartProtocolHandler("ny:togglestar/1")); // handler or not, never a program link
}

// ---- Web archives

TEST(SaveAsMht, OnlyThePageItselfGoesIntoTheArchive) {
    // The page refers to a style sheet, an image, a frame, an object and a sound. The "=" in "x=1"
    // needs encoding, and the run of 200 letters forces soft line breaks.
    const std::string page = "<html><head><title>Front page</title><link rel=stylesheet href=/s.css></head>"
                             "<body><img src=/img.png><iframe src=/frame.html></iframe><object data=/o.swf>"
                             "</object><bgsound src=/s.wav><p>x=1 " +
                             std::string(200, 'y') + "</p></body></html>\r\n";
    testsupport::HttpTestServer server;
    server.on("/old", [](testsupport::HttpExchange &ex) { ex.redirect(301, "/page"); });
    server.on("/page", [&](testsupport::HttpExchange &ex) {
        ex.reply(200, page, {{"Content-Type", "text/html; charset=iso-8859-1"}});
    });
    // These addresses would answer if asked, so a fetch of any of them would succeed and show up
    // in the request list.
    for (const char *res : {"/s.css", "/img.png", "/frame.html", "/o.swf", "/s.wav"})
        server.on(res, [](testsupport::HttpExchange &ex) { ex.reply(200, "resource"); });
    TempDir dir;
    const std::string target = (dir / "link0123456789ab.mht").string();
    SaveAsMht(server.url("/old"), target);
    const std::string mht = readFile(target);
    int parts = 0;
    EXPECT_EQ(mhtBody(mht, &parts), page);
    EXPECT_EQ(parts, 1);
    // The archive names the address the page finally came from, not the redirecting one that was
    // asked for.
    EXPECT_NE(mht.find("Content-Location: " + server.url("/page") + "\r\n"), std::string::npos);
    EXPECT_NE(mht.find("Content-Type: text/html; charset=iso-8859-1\r\n"), std::string::npos);
    EXPECT_NE(mht.find("Subject: Front page\r\n"), std::string::npos);
    // Taken before the saves further down, which send requests of their own.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u); // the redirect and the page; nothing the page links to
    EXPECT_EQ(requests[1].path, "/page");
    // Walks over every line that ends in CRLF, headers included. 76 characters without the line
    // break is the limit for quoted-printable lines.
    for (size_t p = 0, e; (e = mht.find("\r\n", p)) != std::string::npos; p = e + 2)
        EXPECT_LE(e - p, 76u);

    SaveAsMht(server.url("/page"), target); // overwrites
    EXPECT_EQ(mhtBody(readFile(target), &parts), page);
    // Failures are reported by exception: first an address the server has no page for, then a
    // local file that does not exist.
    EXPECT_THROW(SaveAsMht(server.url("/missing"), target), kelpo::Exception);
    EXPECT_THROW(SaveAsMht((dir / "nothing.html").string(), target), kelpo::Exception);

    const auto local = dir.write("cache/article.html", "<p>local</p>");
    SaveAsMht(QUrl::fromLocalFile(QString::fromStdString(local.string())).toString().toStdString(), target);
    // The page from the web ended in a line break and this one does not. Both come back byte for
    // byte, so the writer adds nothing to the body.
    EXPECT_EQ(mhtBody(readFile(target), &parts), "<p>local</p>");
}

TEST(SaveAsMht, BodyCannotEndThePartEarly) {
    // A page that holds the boundary itself: "=" is always encoded, so the text never matches it.
    const std::string html = "----=_NextPart_000_0000_01D0.NYRVO--\r\nend \xe2\x82\xac";
    // The empty third argument means no known character set, so the Content-Type line checked
    // below has none.
    const std::string mht = BuildMhtml(html, "http://example.org/", "", "Caf\xc3\xa9");
    int parts = 0;
    EXPECT_EQ(mhtBody(mht, &parts), html); // line breaks are CRLF already
    EXPECT_EQ(parts, 1);
    EXPECT_NE(mht.find("Content-Type: text/html\r\n"), std::string::npos);
    // A title with non-ASCII characters becomes a Base64 encoded word: the UTF-8 bytes 43 61 66 C3
    // A9 give "Q2Fmw6k=". A plain ASCII title, as in the test above, stays readable.
    EXPECT_NE(mht.find("Subject: =?utf-8?B?Q2Fmw6k=?=\r\n"), std::string::npos);
}

// ---- Folders

TEST(Folders, AppDataFolderIsTheDataFolderWithTheProduct) {
    TempHome home;
    EXPECT_EQ(GetAppDataFolder("Nyrvo"), (home.dir / "data" / "Nyrvo").string());
}

TEST(Folders, FolderPickerIsCentredAndGivesTheChosenFolder) {
    TempHome home; // the dialog keeps its state in the user's settings
    TempDir dir;
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        QRect shown;
        QString title;
        // BrowseForFolder blocks until the dialog closes, so the reaction has to be queued
        // beforehand. The timer fires inside the dialog's own event loop, when it is the active
        // modal widget.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            shown = dialog->geometry();
            title = dialog->windowTitle();
            // Accepting without a selection then gives this folder, which makes the expected
            // result known.
            dialog->setDirectory(QString::fromStdString(dir.path().string()));
            // QFileDialog declares accept as protected, while QDialog has it public. The call
            // through the base pointer is virtual and still reaches the file dialog's version.
            QDialog *asDialog = dialog;
            if (accept)
                asDialog->accept();
            else
                asDialog->reject();
        });
        const std::string chosen = BrowseForFolder("Select a folder");
        EXPECT_EQ(title, "Select a folder");
        const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
        // A sum of 2 pixels over both axes is allowed, because halving odd sizes rounds.
        EXPECT_LE((shown.center() - centre).manhattanLength(), 2);
        // Cancelling gives an empty string, not the folder that was showing.
        EXPECT_EQ(chosen, accept ? dir.path().string() : "");
    }
}

// ---- Other

TEST(ArticleDateFormat, TwelveHourLocalesUseTheShortTimeFormat) {
    // An am/pm marker, in either case and before or after the time, selects "t"; otherwise the
    // pattern is "hh:mm". The date only appends " ddddd".
    const struct {
        const char *timeFormat;
        bool withDate;
        const char *pattern;
    } cases[] = {
        {"h:mm AP", true, "t ddddd"}, {"h:mm ap", false, "t"},         {"HH:mm", true, "hh:mm ddddd"},
        {"HH:mm", false, "hh:mm"},    {"HH 'Uhr' mm", false, "hh:mm"}, {"a h:mm", false, "t"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeFormat);
        EXPECT_EQ(ArticleDateFormat(c.withDate, c.timeFormat), c.pattern);
    }
    // Without a time format the result depends on the machine's settings, so either pattern
    // passes.
    const std::string own = ArticleDateFormat(true);
    EXPECT_TRUE(own == "t ddddd" || own == "hh:mm ddddd") << own;
    EXPECT_EQ(BoolToInt(true), 1);
    EXPECT_EQ(BoolToInt(false), 0);
}

TEST(ForceForegroundWindow, BringsAHiddenOrMinimisedWindowBack) {
    QWidget other, window;
    // A second visible window is there to compete for the activation.
    other.show();
    window.showMinimized();
    ForceForegroundWindow(&window);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    // The window system reports activation later through events, so it is waited for rather than
    // checked at once.
    EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == &window; }));
    // A null pointer must be accepted; the check is simply that the call returns.
    ForceForegroundWindow(nullptr);
}

// ---- Drawing

TEST(GradientFillRect, RunsThroughTheColoursWithinTheRectangle) {
    QImage image(120, 60, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter p(&image);
        // 101 columns run from 10 to 110, so column 60 is exactly the middle, and half of (200,
        // 100, 50) is (100, 50, 25).
        GradientFillRect(p, QRect(10, 5, 101, 20), true, {QColor(0, 0, 0), QColor(200, 100, 50)});
        GradientFillRect(p, QRect(10, 30, 20, 21), false,
                         {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)});
    }
    EXPECT_EQ(image.pixelColor(10, 5), QColor(0, 0, 0));
    EXPECT_EQ(image.pixelColor(110, 24), QColor(200, 100, 50)); // the last column gets the end colour
    EXPECT_EQ(image.pixelColor(60, 10), QColor(100, 50, 25));   // truncated halfway
    EXPECT_EQ(image.pixelColor(111, 10), QColor(Qt::black));    // nothing right of the rectangle
    // 21 rows, 2 segments: s = round(10.5) = 10 (a half to the even neighbour), the middle colour at row 10.
    EXPECT_EQ(image.pixelColor(15, 30), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(15, 40), QColor(0, 255, 0));
    EXPECT_EQ(image.pixelColor(15, 50), QColor(0, 0, 255));
    EXPECT_EQ(image.pixelColor(15, 51), QColor(Qt::black));

    QPainter p(&image);
    // Caught by hand instead of with EXPECT_THROW, because the message is checked as well.
    try {
        GradientFillRect(p, QRect(0, 0, 10, 10), true, {QColor(Qt::red)});
        ADD_FAILURE() << "one colour accepted";
    } catch (const kelpo::Exception &e) {
        EXPECT_STREQ(e.what(), "Es müssen mindestens zwei Farben angegeben werden.");
    }
}

TEST(GradientFillRect, TinySpansDrawNothingOutsideAndDoNotFail) {
    // Four colours make three segments, but there are at most three columns to fill. With one
    // column, a segment's rounded length is 0, so nothing may be divided by it. At width 0 the
    // rectangle contains no pixel and the whole picture must stay white.
    for (int span : {0, 1, 2, 3}) {
        SCOPED_TRACE(span);
        QImage image(20, 20, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            EXPECT_NO_THROW(
                GradientFillRect(p, QRect(5, 5, span, 4), true,
                                 {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue), QColor(Qt::black)}));
        }
        for (int x = 0; x < 20; ++x)
            for (int y = 0; y < 20; ++y)
                if (!QRect(5, 5, span, 4).contains(x, y)) {
                    // ASSERT stops at the first wrong pixel instead of reporting up to 400 of
                    // them.
                    ASSERT_EQ(image.pixelColor(x, y), QColor(Qt::white));
                }
    }
}

TEST(DrawTagLabel, LabelWithArrowAndMarker) {
    QImage image(200, 60, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QColor grey(150, 150, 150);
    int e = 0;
    {
        QPainter p(&image);
        // The label's width depends on the font, so it is measured with the same painter. "New" is
        // measured without blanks because the label trims its text. From here on, e stands 20
        // pixels before the label's right end.
        e = 10 + p.fontMetrics().horizontalAdvance("New") + 15;
        DrawTagLabel(p, 10, 10, true, grey, false, "  New ");
        // With the marker flag set, the text does not widen the shape: it stays 17 pixels, columns
        // 10 to 26, so column 28 is already background.
        DrawTagLabel(p, 10, 35, false, grey, true, "ignored");
    }
    EXPECT_EQ(image.pixelColor(e + 15, 18), grey); // the label reaches to e + 20
    EXPECT_EQ(image.pixelColor(e + 21, 18), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(e + 5, 17), QColor(Qt::white)); // the drop arrow
    EXPECT_EQ(image.pixelColor(10, 10), QColor(Qt::white));    // rounded corner
    EXPECT_EQ(image.pixelColor(12, 40), grey);                 // the square marker, nearly to its corner
    EXPECT_EQ(image.pixelColor(28, 40), QColor(Qt::white));    // 17 wide

    // Around (x + 20, y + 5) a black surface takes the colour: outside a marker, that is its background.
    QImage dark(60, 30, QImage::Format_RGB32);
    dark.fill(Qt::black);
    {
        QPainter p(&dark);
        // The marker covers columns 2 to 18, so the probed point (22, 7) lies beside it on the
        // black surface. The pixel checked below is outside the marker too and must have taken the
        // colour.
        DrawTagLabel(p, 2, 2, true, grey, true, "");
    }
    EXPECT_EQ(dark.pixelColor(40, 20), grey);
    // When this variable names a folder, the picture is stored there for viewing. The result of
    // the test does not depend on it.
    const QString shots = qEnvironmentVariable("NYRVO_SHOTS_DIR");
    if (!shots.isEmpty())
        image.save(shots + "/functions-taglabel.png");
}

// ---------------------------------------------------------------------------------------------
// Word index and edit distance

namespace {

// Byte-wise order as unsigned bytes: a UTF-8 lead byte sorts after every ASCII letter.
bool byteLess(const std::string &a, const std::string &b) {
    // Plain char may be signed, in which case the lead byte 0xC3 would be negative and sort before
    // "a"; the casts prevent that.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// Leaves out the article lists, so that two arrays can be compared by order alone.
std::vector<std::string> keysOf(const TAttentionArray &array) {
    std::vector<std::string> keys;
    for (const auto &entry : array)
        keys.push_back(entry.Key);
    return keys;
}

// The textbook table as a reference: d[i][j] is the distance between the first i characters of one
// text and the first j of the other. It needs a cell for every pair of positions, so it is meant
// for the short random words below.
int fullLevenshtein(const std::u16string &a, const std::u16string &b) {
    std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j)
            d[i][j] = std::min(
                {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    return d[a.size()][b.size()];
}

} // namespace

TEST(AttentionArray, SortsFindsAndInsertsByByteOrder) {
    // The seed is fixed so that a failure can be repeated. Numbers are taken with "%" because the
    // standard defines this generator's output exactly, but not that of its distributions.
    std::mt19937 random(20261227);
    // The mix covers upper and lower case, the last ASCII character, two-byte letters and the
    // empty syllable, which can even produce an empty key.
    const std::vector<std::string> syllables = {"a", "b", "ab", "Z", "é", "zz", "\x7f", "ла", ""};
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) {
        std::string key;
        for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n)
            key += syllables[random() % syllables.size()];
        // Each key may occur only once, since its index is later expected as the sole article. The
        // list may therefore end up shorter than 300.
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    }
    TAttentionArray array;
    TAttentionArray inserted;
    // The same keys go into both arrays, appended unsorted in the first and inserted in order in
    // the second. The function returns true for a key that is new.
    for (size_t i = 0; i < keys.size(); ++i) {
        array.push_back({keys[i], {static_cast<int32_t>(i)}});
        EXPECT_TRUE(AddToAttentionArray(inserted, keys[i], static_cast<int32_t>(i)));
    }
    // Both bounds are inclusive, hence the size minus one.
    SortAttentionArray(array, 0, static_cast<int>(array.size()) - 1);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end(), byteLess);
    EXPECT_EQ(keysOf(array), sorted);
    EXPECT_EQ(keysOf(inserted), sorted); // straight to its place: the order a re-sort gives

    for (size_t i = 0; i < keys.size(); ++i) {
        const int found = FindInAttentionArray(array, keys[i]);
        ASSERT_GE(found, 0) << keys[i];
        // The article number is the key's original index, so this also shows that sorting moved
        // each list along with its key.
        EXPECT_EQ(array[static_cast<size_t>(found)].Articles, std::vector<int32_t>{static_cast<int32_t>(i)});
    }
    EXPECT_EQ(FindInAttentionArray(array, "not a key"), -1);
    EXPECT_EQ(FindInAttentionArray(TAttentionArray(), "a"), -1);

    // A known key gets the article appended.
    EXPECT_FALSE(AddToAttentionArray(inserted, keys[0], 99));
    EXPECT_EQ(inserted[static_cast<size_t>(FindInAttentionArray(inserted, keys[0]))].Articles,
              (std::vector<int32_t>{0, 99}));

    // Only the range given is sorted.
    TAttentionArray part = {{"d", {}}, {"c", {}}, {"b", {}}, {"a", {}}};
    // Only positions 1 and 2 are in the range: "c" and "b" change places, while "d" and "a" stay
    // although they are out of order.
    SortAttentionArray(part, 1, 2);
    EXPECT_EQ(keysOf(part), (std::vector<std::string>{"d", "b", "c", "a"}));
}

TEST(EditDistance, AnswersWithinTheLimitAndCutsOffAboveIt) {
    const std::u16string florida = u"Storm hits the coast of Florida";
    const std::u16string shorter = u"Storm hits coast of Florida";
    // Mean 29, ratio 0.2: limit 5.8. A test of single cells cut this pair off at 7 before.
    EXPECT_EQ(EditDistance(florida, shorter, 29, 0.2), 4);
    // Upper and lower case count as different characters: one replacement, within the limit of 16
    // x 0.2 = 3.2.
    EXPECT_EQ(EditDistance(u"Storm hits coast", u"Storm hits coasT", 16, 0.2), 1);
    EXPECT_EQ(EditDistance(u"same", u"same", 4, 0.2), 0);
    EXPECT_EQ(EditDistance(u"", u"", 0, 0.2), 0);
    // Lengths too far apart: the rounded limit (halves to even) plus 1 at once.
    EXPECT_EQ(EditDistance(u"abc", u"abcdefghij", 6, 0.2), 2); // 1.2
    // The two halves round in different directions: 2.5 goes to the even 2 and gives 3, while 3.5
    // goes to the even 4 and gives 5.
    EXPECT_EQ(EditDistance(u"ab", u"abcdefgh", 5, 0.5), 3);    // 2.5
    EXPECT_EQ(EditDistance(u"ab", u"abcdefgh", 7, 0.5), 5);    // 3.5
    EXPECT_EQ(EditDistance(u"kitten", u"sitting", 6, 0.2), 2); // 1.2, distance 3 is above it
    EXPECT_EQ(EditDistance(u"kitten", u"sitting", 6, 0.5), 3); // within 3
    EXPECT_EQ(EditDistanceCutOff(5.8), 7);
    EXPECT_EQ(EditDistanceCutOff(0.5), 1);

    // 10 MB texts: the ratio test, and the band that keeps memory to two rows of 2 x 1000 cells.
    const std::u16string big(10 * 1024 * 1024, u'a');
    // The limit is 5,000,000 x 0.2 = 1,000,000 and the lengths differ by over ten million, so the
    // length test alone gives the answer.
    EXPECT_EQ(EditDistance(big, u"a", 5e6, 0.2), 1000001);
    const std::u16string other(10 * 1024 * 1024, u'b');
    // Equal lengths get past the length test, so the band itself has to notice that the limit of
    // 1000 is exceeded. A full table for these texts would need about 10^14 cells.
    EXPECT_EQ(EditDistance(big, other, 1e7, 0.0001), 1001);
}

TEST(EditDistance, MatchesTheFullTableWithinTheLimit) {
    std::mt19937 random(12272026);
    for (int round = 0; round < 20000; ++round) {
        std::u16string a, b;
        // Up to 12 characters from an alphabet of three, so chance matches are frequent and there
        // are many competing ways to align two words. Empty words occur too.
        for (int n = static_cast<int>(random() % 13); n > 0; --n)
            a += static_cast<char16_t>(u'a' + random() % 3);
        b = a;
        // Mostly near pairs, some unrelated.
        if (random() % 4 == 0) {
            b.clear();
            for (int n = static_cast<int>(random() % 13); n > 0; --n)
                b += static_cast<char16_t>(u'a' + random() % 3);
        }
        // At most four changes, so a pair that starts out equal ends with a distance of 4 or less,
        // often close to the limit.
        for (int edits = static_cast<int>(random() % 5); edits > 0; --edits) {
            // The position may equal the length, which is valid only for inserting. The other two
            // cases check for it and then leave the word as it is.
            const size_t at = b.empty() ? 0 : random() % (b.size() + 1);
            switch (random() % 3) {
            case 0:
                b.insert(b.begin() + static_cast<long>(at), static_cast<char16_t>(u'a' + random() % 3));
                break;
            case 1:
                if (at < b.size())
                    b.erase(at, 1);
                break;
            default:
                if (at < b.size())
                    b[at] = static_cast<char16_t>(u'a' + random() % 3);
            }
        }
        // The reference length is at most the longer text's (duplicate discovery takes the mean).
        const size_t longer = std::max(a.size(), b.size());
        // Odd rounds use the whole-number mean of both lengths. Even rounds draw hundredths
        // between 0 and the longer length, so that limits with fractions occur as well.
        const double length = round % 2 ? static_cast<double>((a.size() + b.size()) / 2)
                                        : static_cast<double>(random() % (longer * 100 + 1)) / 100.0;
        const double ratio = (random() % 101) / 100.0;
        const double limit = length * ratio;
        const int exact = fullLevenshtein(a, b);
        const int answer = EditDistance(a, b, length, ratio);
        // Within the limit the answer must be the exact distance. Above it only "more than the
        // limit" is promised: with a distance of 3 and a limit of 1.2, an answer of 2 is correct.
        if (exact <= limit)
            ASSERT_EQ(answer, exact) << "limit " << limit;
        else
            ASSERT_GT(answer, limit) << "exact " << exact;
    }
}

#include "functions_test.moc"
