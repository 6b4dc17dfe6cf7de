// The article view's browser: download options, scripts only on outside pages, the isolated world,
// local files only from the allowed folders, program links that reach the window and never the
// desktop, silent script errors.
#include "WebBrowserFix.h"

#include "functions.h"
#include "kelpo_Msg.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineSettings>

#include <gtest/gtest.h>

#include <map>

using namespace WebBrowserFix;
using testsupport::TempDir;

namespace {

// With the default of 10000 ms this makes at most 1000 waits of 10 ms. Only the waits are counted,
// so a slow condition, such as one that runs a script itself, can stretch the real time.
bool waitFor(const std::function<bool()> &done, int ms = 10000) {
    for (int waited = 0; !done() && waited < ms; waited += 10)
        QTest::qWait(10);
    return done();
}

// Returns the QVariant itself, so callers can read numbers as well as text. After a timeout it is
// invalid and converts to an empty string or 0.
QVariant runScript(TWebBrowserFix &view, const QString &script) {
    QVariant result;
    bool done = false;
    view.RunScript(script, [&](const QVariant &v) {
        result = v;
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done; })) << script.toStdString();
    return result;
}

bool load(TWebBrowserFix &view, const QUrl &url) {
    // Created ahead of the load so that its finish cannot slip by unseen; a navigation that fails
    // or takes over 10 seconds makes the function return false.
    QSignalSpy finished(view.page(), &QWebEnginePage::loadFinished);
    view.load(url);
    return finished.wait(10000) && finished.first().first().toBool();
}

QUrl fileUrl(const std::filesystem::path &p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string()));
}

// The 40 pixel side is what the image width checks expect as naturalWidth. Missing parent folders
// are created first, since saving does not create them. ASSERT_TRUE leaves only this helper, so
// the calling test goes on with the failure recorded.
void writePng(const std::filesystem::path &p, const QColor &colour) {
    std::filesystem::create_directories(p.parent_path());
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(QString::fromStdString(p.string())));
}

// Stands in for the desktop's handlers of the schemes while it lives.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // QDesktopServices calls the handler by its name, so open has to be a slot and the class needs
    // Q_OBJECT, which is also why the moc file is included at the end.
    explicit UrlRecorder(QStringList schemes) : schemes_(std::move(schemes)) {
        for (const QString &s : schemes_)
            QDesktopServices::setUrlHandler(s, this, "open");
    }
    // The handlers are global to the process; without this they would still point at the recorder
    // after its end and affect later tests.
    ~UrlRecorder() override {
        for (const QString &s : schemes_)
            QDesktopServices::unsetUrlHandler(s);
    }
    QStringList opened;
public slots:
    void open(const QUrl &url) { opened << url.toString(); }

private:
    QStringList schemes_;
};

// A shown browser with a cache folder and a program folder (the image base) it may read.
class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        view.resize(600, 400);
        // The roots are two subfolders and not the temporary folder itself, so a sibling such as
        // "elsewhere" counts as outside.
        view.SetLocalRoots({(dir / "cache").string(), (dir / "program").string()});
        view.show();
    }

    // Declared before the view, so the folder outlives the browser that reads from it.
    TempDir dir;
    TWebBrowserFix view;
};

} // namespace

// ---- Options

TEST(DownloadOptions, ControlWordIsTheSumOfTheOptionsBits) {
    EXPECT_EQ(DownloadControlWord({}), 0u);
    // Four options give four bits: three in 0x70 and one in 0x40000000.
    EXPECT_EQ(DownloadControlWord(MainWindowDownloadOptions()), 0x40000070u);
    // Three options, three bits: 0x80000000 + 0x100 + 0x80. The order in the list has no effect on
    // the sum.
    EXPECT_EQ(DownloadControlWord({DLCTL_NO_SCRIPTS, DLCTL_NO_JAVA, DLCTL_OFFLINE}), 0x80000180u);
    uint32_t all = 0;
    // Walks the enumeration by number, so DLCTL_DLIMAGES has to stay its first value and
    // DLCTL_OFFLINE its last; an option added outside that range would not be checked.
    for (int o = DLCTL_DLIMAGES; o <= DLCTL_OFFLINE; ++o) {
        const uint32_t bit = OptionValue(static_cast<TDownloadOption>(o));
        // Subtracting 1 flips the lowest set bit and all below it, so a single bit leaves nothing:
        // 0x40 & 0x3F = 0, while 0x60 & 0x5F = 0x40.
        EXPECT_EQ(bit & (bit - 1), 0u) << o; // one bit each
        EXPECT_EQ(all & bit, 0u) << o;       // and no two alike
        all |= bit;
    }
    TWebBrowserFix view;
    // A new view starts with pictures, videos and sounds but without DLCTL_SILENT, which the main
    // window's options add.
    EXPECT_EQ(view.DownloadOptions(), (TDownloadOptions{DLCTL_DLIMAGES, DLCTL_VIDEOS, DLCTL_BGSOUNDS}));
    EXPECT_TRUE(view.BreakErroneousScript());
    EXPECT_TRUE(view.fpExceptions());
    view.SetDownloadOptions(MainWindowDownloadOptions());
    EXPECT_EQ(view.DownloadControlWord(), 0x40000070u);

    // Plugins are always off, so the Java and ActiveX options change nothing the page could see.
    auto attributes = [&] {
        std::vector<bool> on;
        // Collects a whole range of page settings, so a change to any of them shows up when the
        // two lists are compared.
        for (int a = QWebEngineSettings::AutoLoadImages; a <= QWebEngineSettings::NavigateOnDropEnabled; ++a)
            on.push_back(
                view.page()->settings()->testAttribute(static_cast<QWebEngineSettings::WebAttribute>(a)));
        return on;
    };
    const std::vector<bool> plain = attributes();
    // Scripts and pictures stay on here; only the two disable settings differ from the case
    // before, so any difference in the attributes would come from them.
    view.SetDownloadOptions(
        DownloadOptionsFromSettings(MainWindowDownloadOptions(), {"true", "1", "true", "true"}));
    EXPECT_EQ(attributes(), plain);
    EXPECT_FALSE(view.page()->settings()->testAttribute(QWebEngineSettings::PluginsEnabled));
}

TEST(DownloadOptions, SettingsChangeTheStoredOptions) {
    const TDownloadOptions base = MainWindowDownloadOptions();
    // Each case applies four settings, in the order JavaScript, pictures, ActiveX, Java, to the
    // same base. Empty settings change nothing. The value is compared with its case: "True" does
    // not count as "true", so DLCTL_NO_SCRIPTS is added just as for "false".
    const struct {
        TBrowserSettings settings;
        // The complete set expected, so an option wrongly kept or added fails too. With pictures
        // "0" the images, videos and sounds all go, and both ActiveX options are added even though
        // disableactivex is "false".
        TDownloadOptions options;
    } cases[] = {
        {{}, base},
        {{"false", "1", "false", "false"},
         {DLCTL_DLIMAGES, DLCTL_VIDEOS, DLCTL_BGSOUNDS, DLCTL_SILENT, DLCTL_NO_SCRIPTS}},
        {{"True", "1", "false", "false"},
         {DLCTL_DLIMAGES, DLCTL_VIDEOS, DLCTL_BGSOUNDS, DLCTL_SILENT, DLCTL_NO_SCRIPTS}},
        {{"true", "0", "false", "false"}, {DLCTL_SILENT, DLCTL_NO_RUNACTIVEXCTLS, DLCTL_NO_DLACTIVEXCTLS}},
        {{"true", "1", "true", "false"},
         {DLCTL_DLIMAGES, DLCTL_VIDEOS, DLCTL_BGSOUNDS, DLCTL_SILENT, DLCTL_NO_RUNACTIVEXCTLS,
          DLCTL_NO_DLACTIVEXCTLS}},
        {{"true", "1", "false", "true"},
         {DLCTL_DLIMAGES, DLCTL_VIDEOS, DLCTL_BGSOUNDS, DLCTL_SILENT, DLCTL_NO_JAVA}},
    };
    for (const auto &c : cases) {
        // Names the case in a failure message by its four values, for example
        // "true/0/false/false".
        SCOPED_TRACE(c.settings.enablejavascript + "/" + c.settings.showpictures + "/" +
                     c.settings.disableactivex + "/" + c.settings.disablejava);
        EXPECT_EQ(DownloadOptionsFromSettings(base, c.settings), c.options);
    }
    // Only two of the four keys are stored, so the other two have to come back with the default
    // that Read passes to the callback: "1" for pictures and "false" for ActiveX.
    std::map<std::string, std::string> stored{{"enablejavascript", "false"}, {"disablejava", "true"}};
    const TBrowserSettings read = TBrowserSettings::Read([&](const std::string &key, const std::string &def) {
        auto it = stored.find(key);
        return it == stored.end() ? def : it->second;
    });
    EXPECT_EQ(read.enablejavascript, "false");
    EXPECT_EQ(read.showpictures, "1");
    EXPECT_EQ(read.disableactivex, "false");
    EXPECT_EQ(read.disablejava, "true");
}

TEST(DownloadOptions, TextSizesZoomAndAreKept) {
    TempDir dir;
    // ExecZoom stores the chosen size, so the configuration folder is moved into the temporary one
    // before the first call; the user's own setting stays untouched.
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    TWebBrowserFix view;
    // Sizes run from 0 to 4. The largest gives a factor of 1.5 and the smallest 0.75, and each is
    // read back from the stored configuration.
    view.ExecZoom(4);
    EXPECT_DOUBLE_EQ(view.zoomFactor(), 1.5);
    EXPECT_EQ(functions::GetIEFontSize([](const std::string &) {}), 4);
    view.ExecZoom(0);
    EXPECT_DOUBLE_EQ(view.zoomFactor(), 0.75);
    EXPECT_THROW(view.ExecZoom(5), kelpo::Exception);
    // The rejected size 5 must not have been stored: the last valid one, 0, is still there.
    EXPECT_EQ(functions::GetIEFontSize([](const std::string &) {}), 0);
}

// ---- Scripts

TEST_F(Browser, OwnPagesNeverRunTheirScriptsButTheProgramsWorkRunsInTheIsolatedWorld) {
    // Scripts allowed by the settings: a cache page still runs none of the scripts it carries.
    view.SetDownloadOptions(MainWindowDownloadOptions());
    // The page tries two ways to run code: a script element, and an error handler on an image that
    // does not exist. Each would leave its own mark in the body's dataset.
    const auto page = dir.write("cache/article.html",
                                "<html><body><p id=p>feed text</p>"
                                "<script>document.body.dataset.ran = 'yes';</script>"
                                "<img src=missing.png onerror=\"document.body.dataset.handler = 'yes'\">"
                                "</body></html>");
    ASSERT_TRUE(load(view, fileUrl(page)));
    // Off although the options allow scripts, because the page comes from the program's own
    // folder.
    EXPECT_FALSE(view.page()->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled));
    // A mark that was never set is undefined, and the script turns that into 'no', so an empty
    // answer from a failed call cannot pass for it.
    EXPECT_EQ(runScript(view, "document.body.dataset.ran || 'no'").toString(), "no");
    EXPECT_EQ(runScript(view, "document.body.dataset.handler || 'no'").toString(), "no");
    // The program's own script sees and changes the page.
    EXPECT_EQ(runScript(view, "document.getElementById('p').textContent").toString(), "feed text");
    // A script returns the value of its last expression, so the 7 shows that the assignment before
    // it ran through.
    EXPECT_EQ(runScript(view, "document.getElementById('p').className = 'entry read'; 7").toInt(), 7);
    EXPECT_EQ(runScript(view, "document.getElementById('p').className").toString(), "entry read");

    // Literal HTML is an own page too.
    QSignalSpy finished(view.page(), &QWebEnginePage::loadFinished);
    // The spy was created first because setHtml reports its finish through the same signal as a
    // load.
    view.setHtml("<body><script>document.body.dataset.ran = 'yes';</script></body>");
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(runScript(view, "document.body.dataset.ran || 'no'").toString(), "no");
}

TEST_F(Browser, OutsidePagesFollowTheScriptSettingSetBeforeEachNavigation) {
    testsupport::HttpTestServer server;
    // Registered by path alone; the number after the question mark gives each load below a URL of
    // its own.
    server.on("/page", [](testsupport::HttpExchange &ex) {
        ex.reply(200, "<html><body><script>document.body.dataset.ran = 'yes';</script></body></html>",
                 {{"Content-Type", "text/html"}});
    });
    view.SetDownloadOptions(MainWindowDownloadOptions());
    ASSERT_TRUE(load(view, QUrl(QString::fromStdString(server.url("/page?1")))));
    EXPECT_EQ(runScript(view, "document.body.dataset.ran || 'no'").toString(), "yes");

    // Switching scripts off makes the next page load without running them.
    view.SetDownloadOptions(
        DownloadOptionsFromSettings(MainWindowDownloadOptions(), {"false", "1", "false", "false"}));
    // The option is set before the load and the page is the same apart from its query, so only the
    // changed setting can explain the different answer.
    ASSERT_TRUE(load(view, QUrl(QString::fromStdString(server.url("/page?2")))));
    EXPECT_EQ(runScript(view, "document.body.dataset.ran || 'no'").toString(), "no");

    // And back from an outside page with scripts to an own page: off again.
    view.SetDownloadOptions(MainWindowDownloadOptions());
    ASSERT_TRUE(load(view, QUrl(QString::fromStdString(server.url("/page?3")))));
    EXPECT_EQ(runScript(view, "document.body.dataset.ran || 'no'").toString(), "yes");
    // The outside page just before had scripts running, so this own page would run its script if
    // the earlier state were carried over.
    const auto own =
        dir.write("cache/a.html", "<body><script>document.body.dataset.ran = 'yes';</script></body>");
    ASSERT_TRUE(load(view, fileUrl(own)));
    EXPECT_EQ(runScript(view, "document.body.dataset.ran || 'no'").toString(), "no");
}

TEST_F(Browser, ScriptErrorsAreSilentAndBreakingStopsThePagesScripts) {
    testsupport::HttpTestServer server;
    // The click handler is installed before the error is thrown, so it exists in both passes.
    // Whether it still reacts afterwards tells if the page's scripts were stopped.
    server.on("/throws", [](testsupport::HttpExchange &ex) {
        ex.reply(200,
                 "<html><body><script>document.onclick = function () { document.title = 'went on'; };"
                 "throw new Error('broken');</script></body></html>",
                 {{"Content-Type", "text/html"}});
    });
    view.SetDownloadOptions(MainWindowDownloadOptions());
    for (bool breakOnError : {false, true}) {
        SCOPED_TRACE(breakOnError);
        // Set before the load, since the page throws while it is loading.
        view.SetBreakErroneousScript(breakOnError);
        // The flag becomes 0 or 1 in the query, so the second pass does not reload the URL of the
        // first.
        ASSERT_TRUE(
            load(view, QUrl(QString::fromStdString(server.url("/throws?" + std::to_string(breakOnError))))));
        if (breakOnError) {
            // The script error is handled on its own schedule and may come later than
            // loadFinished, so the switch is waited for.
            ASSERT_TRUE(waitFor([&] {
                return !view.page()->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled);
            }));
        }
        runScript(view, "1"); // the setting has reached the page
        // The click comes from the program's script, which still runs when the page's scripts are
        // off, but the handler it triggers belongs to the page.
        runScript(view, "document.body.click(); 1");
        // The page has no title of its own. It stays empty when the handler was stopped and
        // becomes 'went on' when it ran.
        EXPECT_EQ(runScript(view, "document.title").toString(), breakOnError ? "" : "went on");
        // An error must not open a dialog in either pass, so every top-level window is looked at.
        for (QWidget *w : QApplication::topLevelWidgets())
            EXPECT_FALSE(qobject_cast<QDialog *>(w) && w->isVisible()) << "a dialog was shown";
    }
}

// ---- Local files

TEST_F(Browser, LocalFilesLoadOnlyFromTheCacheAndProgramFolders) {
    writePng(dir / "program" / "images" / "star.png", Qt::red);
    writePng(dir / "cache" / "own.png", Qt::green);
    writePng(dir / "elsewhere" / "secret.png", Qt::blue);
    // The link lies in an allowed folder but leads to a file outside, so a check of the path as
    // written would let it through; the target has to be what counts.
    std::filesystem::create_symlink(dir / "elsewhere" / "secret.png", dir / "cache" / "link.png");
    // Ends in a slash, so "images/star.png" can be appended directly.
    const std::string base = fileUrl(dir / "program").toString().toStdString() + "/";
    const auto page = dir.write(
        "cache/article.html",
        "<html><body style='margin:0'>"
        "<img id=base src='" +
            base +
            "images/star.png' style='position:absolute;left:0;top:0'>"
            "<img id=own src='own.png' style='position:absolute;left:50px;top:0'>"
            "<img id=other src='../elsewhere/secret.png' style='position:absolute;left:100px;top:0'>"
            "<img id=abs src='" +
            fileUrl(dir / "elsewhere" / "secret.png").toString().toStdString() +
            "' style='position:absolute;left:150px;top:0'>"
            "<img id=link src='link.png' style='position:absolute;left:200px;top:0'>"
            "</body></html>");
    ASSERT_TRUE(load(view, fileUrl(page)));
    // Gives one number per image: -1 while it is loading, its width once loaded and 0 when it was
    // refused, because a failed image also counts as complete.
    const QString widths =
        "['base','own','other','abs','link'].map(function (id) {"
        "  var i = document.getElementById(id); return i.complete ? i.naturalWidth : -1; })"
        ".join(',')";
    // Waits until no image is pending; before that a refused image could not be told from a slow
    // one.
    ASSERT_TRUE(waitFor([&] { return !runScript(view, widths).toString().contains("-1"); }));
    EXPECT_EQ(runScript(view, widths).toString().toStdString(), "40,40,0,0,0");
    // The images under the image base and the cache are on the screen (painted in any order), the
    // ones elsewhere are not.
    auto shown = [&](const QImage &shot) {
        // The images are 40 pixels wide and placed every 50, so x = 20, 70, 120, 170 and 220 at y
        // = 20 fall inside the five places in turn. These two are the allowed ones.
        return shot.pixelColor(20, 20) == QColor(Qt::red) && shot.pixelColor(70, 20) == QColor(Qt::green);
    };
    EXPECT_TRUE(waitFor([&] { return shown(view.grab().toImage()); }));
    const QImage shot = view.grab().toImage();
    EXPECT_EQ(shot.pixelColor(20, 20), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(70, 20), QColor(Qt::green));
    // Blue is the colour of the file outside, so it must not show at the places of the relative
    // path, the absolute path and the link.
    EXPECT_NE(shot.pixelColor(120, 20), QColor(Qt::blue));
    EXPECT_NE(shot.pixelColor(170, 20), QColor(Qt::blue));
    EXPECT_NE(shot.pixelColor(220, 20), QColor(Qt::blue));

    // A page elsewhere is not even navigated to.
    const auto outside = dir.write("elsewhere/page.html", "<p>outside</p>");
    view.load(fileUrl(outside));
    // A round trip through the page gives the refused navigation time to take effect, if it were
    // going to, before the address is compared.
    runScript(view, "1");
    EXPECT_EQ(view.url(), fileUrl(page));
    EXPECT_FALSE(view.IsLocalFileAllowed(fileUrl(outside)));
    EXPECT_TRUE(view.IsLocalFileAllowed(fileUrl(page)));

    // Pictures off: not even an allowed image loads.
    writePng(dir / "program" / "images" / "fresh.png", Qt::red);
    const auto second = dir.write("cache/second.html", "<img id=fresh src='" + base + "images/fresh.png'>");
    view.SetDownloadOptions(
        DownloadOptionsFromSettings(MainWindowDownloadOptions(), {"true", "0", "false", "false"}));
    ASSERT_TRUE(load(view, fileUrl(second)));
    EXPECT_EQ(runScript(view, "document.getElementById('fresh').naturalWidth").toInt(), 0);
}

TEST_F(Browser, OwnPagesShowPicturesFromTheWebUnlessPicturesAreOff) {
    QImage png(30, 30, QImage::Format_RGB32);
    png.fill(Qt::red);
    QByteArray bytes;
    // The picture is encoded into memory, and the handler below refers to these bytes. They are
    // declared before the server and so outlive it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    png.save(&buffer, "PNG");
    testsupport::HttpTestServer server;
    server.on("/pic.png", [&](testsupport::HttpExchange &ex) {
        ex.reply(200, bytes.toStdString(), {{"Content-Type", "image/png"}});
    });
    for (bool pictures : {true, false}) {
        SCOPED_TRACE(pictures);
        view.SetDownloadOptions(DownloadOptionsFromSettings(
            MainWindowDownloadOptions(), {"true", pictures ? "1" : "0", "false", "false"}));
        // Page and picture get names of their own in each pass, so the second cannot be answered
        // with the picture fetched in the first.
        const auto page =
            dir.write("cache/remote" + std::to_string(pictures) + ".html",
                      "<img id=pic src='" + server.url("/pic.png?" + std::to_string(pictures)) + "'>");
        ASSERT_TRUE(load(view, fileUrl(page)));
        // 30 is the side of the picture served, and 0 means it was not loaded.
        EXPECT_EQ(runScript(view, "document.getElementById('pic').naturalWidth").toInt(), pictures ? 30 : 0);
    }
}

// ---- Program links

TEST_F(Browser, ProgramLinksReachTheWindowAndNeverTheDesktop) {
    // Takes over each scheme the links use, so a link handed to the desktop would be recorded here
    // instead of opening a real program.
    UrlRecorder desktop({"ny", "feed", "http", "https", "file"});
    testsupport::HttpTestServer server;
    server.on("/out", [](testsupport::HttpExchange &ex) {
        ex.reply(200, "<p>out</p>", {{"Content-Type", "text/html"}});
    });
    // Without a margin, four blocks of 40 pixels fill y = 0 to 160, so the clicks at 20, 60, 100
    // and 140 hit the middle of one link each.
    const auto page = dir.write(
        "cache/article.html",
        "<html><body style='margin:0'>"
        "<a id=star href='ny:togglestar/5' style='display:block;height:40px'>star</a>"
        "<a id=feed href='feed:https://example.org/rss' style='display:block;height:40px'>subscribe</a>"
        "<a id=out href='" +
            server.url("/out") +
            "' style='display:block;height:40px'>outside</a>"
            "<a id=blank href='" +
            server.url("/new") +
            "' target=_blank style='display:block;height:40px'>new</a>"
            "</body></html>");
    ASSERT_TRUE(load(view, fileUrl(page)));
    // Both spies start after the article has loaded, so its own navigation is not among the counts
    // below.
    QSignalSpy before(&view, &TWebBrowserFix::BeforeNavigate2);
    QSignalSpy newWindow(&view, &TWebBrowserFix::NewWindow2);
    auto click = [&](int y) { QTest::mouseClick(view.focusProxy(), Qt::LeftButton, {}, QPoint(20, y)); };

    click(20);
    ASSERT_TRUE(waitFor([&] { return before.size() == 1; }));
    // The arguments are read in the order of the signal: address, flag, navigation type, and the
    // pointer through which a receiver can cancel.
    EXPECT_EQ(before[0][0].toUrl().toString(), "ny:togglestar/5");
    EXPECT_TRUE(before[0][1].toBool());
    EXPECT_EQ(before[0][2].value<QWebEnginePage::NavigationType>(),
              QWebEnginePage::NavigationTypeLinkClicked);
    click(60);
    ASSERT_TRUE(waitFor([&] { return before.size() == 2; }));
    EXPECT_EQ(before[1][0].toUrl().toString(), "feed:https://example.org/rss");

    // The window may stop any navigation.
    QObject::connect(
        &view, &TWebBrowserFix::BeforeNavigate2,
        [](const QUrl &, bool, QWebEnginePage::NavigationType, bool *cancel) { *cancel = true; });
    // From here on the connected function cancels each navigation announced; the spy still counts
    // the signal.
    click(100);
    ASSERT_TRUE(waitFor([&] { return before.size() == 3; }));
    EXPECT_EQ(before[2][0].toUrl().toString().toStdString(), server.url("/out"));

    // This link asks for a new window, which is reported through NewWindow2 with the address and
    // leaves the article in place.
    click(140);
    ASSERT_TRUE(waitFor([&] { return newWindow.size() == 1; }));
    EXPECT_EQ(newWindow[0][0].toUrl().toString().toStdString(), server.url("/new"));

    // Lets a navigation that was wrongly let through show itself before the final checks.
    runScript(view, "1");
    EXPECT_EQ(view.url(), fileUrl(page)); // still the article
    // No request at all: the outside link was stopped before anything was fetched, and the new
    // window's page was not fetched either.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(desktop.opened.isEmpty()) << desktop.opened.join(' ').toStdString();
}

TEST_F(Browser, Screenshot) {
    // An unusual colour that the page's style does not use, so finding it in the picture means the
    // star was painted.
    writePng(dir / "program" / "images" / "star.png", QColor(230, 160, 0));
    const auto page = dir.write(
        "cache/article.html",
        "<html><head><style>body{font-family:sans-serif;margin:16px} .entry{border:1px solid "
        "#ccc;padding:8px}"
        "</style></head><body><div class=entry id=article1><img src='" +
            fileUrl(dir / "program" / "images" / "star.png").toString().toStdString() +
            "' width=20 height=20> <b>Local article page</b><p>Shown from the cache folder with its star "
            "image "
            "from the program folder.</p><a href='ny:togglestar/1'>ny:togglestar/1</a></div></body></html>");
    ASSERT_TRUE(load(view, fileUrl(page)));
    // Margin 16, border 1 and padding 8 put the image's corner at 25, and it is 20 pixels wide, so
    // the point 30, 30 lies inside it.
    ASSERT_TRUE(waitFor([&] { return view.grab().toImage().pixelColor(30, 30) == QColor(230, 160, 0); }));
    const QString shots = qEnvironmentVariable("NYRVO_SHOTS_DIR");
    if (!shots.isEmpty()) {
        // The folder is created first, since saving a picture does not create it.
        QDir().mkpath(shots);
        ASSERT_TRUE(view.grab().save(shots + "/browser-local-page.png"));
    }
}

int main(int argc, char **argv) {
    // Comes first, before any Qt application object exists.
    WebBrowserFix::PrepareBeforeApplication();
    // Falls back to drawing without a display, unless the caller chose a platform. It has no
    // effect once the application has been constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own options out of the arguments, so Qt sees only the
    // rest. The object lives until all tests have run, because widgets need it.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

#include "WebBrowserFix_test.moc"
