// The browser's host side: the host style, borders and scroll bars, and the program's own context menu.
#include "UWBUIWrapper.h"

#include "WebBrowserFix.h"
#include "kelpo_Msg.h"
#include "support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineSettings>

#include <gtest/gtest.h>

using testsupport::TempDir;

namespace {

// At the CSS rate of 96 pixels to 72 points, 8pt computes to 8 * 96 / 72 = 10.6667px, the size the
// style test expects.
const char *const kMainWindowCss = "body {font-family: \"Tahoma\";font-size: 8pt;}";

// qWait runs the event loop, so page callbacks and signals can arrive between checks. The
// condition is evaluated again after the last wait, so it has to tolerate repeated calls, and one
// that turns true in the final 10 ms still counts.
bool waitFor(const std::function<bool()> &done, int ms = 10000) {
    for (int waited = 0; !done() && waited < ms; waited += 10)
        QTest::qWait(10);
    return done();
}

// Turns the asynchronous RunScript into a plain call by pumping events until the callback has set
// done. On a timeout the test is marked failed but goes on, with an empty string as the result.
QString runScript(TWebBrowserFix &view, const QString &script) {
    QVariant result;
    bool done = false;
    view.RunScript(script, [&](const QVariant &v) {
        result = v;
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done; })) << script.toStdString();
    return result.toString();
}

bool load(TWebBrowserFix &view, const std::filesystem::path &file) {
    // The spy has to exist before load() starts, or an early loadFinished would be missed.
    QSignalSpy finished(view.page(), &QWebEnginePage::loadFinished);
    view.load(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    // The wait comes first in the condition: if no signal arrived, first() on the empty spy is
    // never reached. The signal's argument is the success flag, so a page that finished with an
    // error gives false.
    return finished.wait(10000) && finished.first().first().toBool();
}

// A visible menu other than the given one.
QMenu *otherVisibleMenu(const QMenu *own) {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *m = qobject_cast<QMenu *>(w); m && m != own && m->isVisible())
            return m;
    return nullptr;
}

class Host : public ::testing::Test {
protected:
    void SetUp() override {
        view.resize(500, 300);
        // Pages are written into the temporary folder, so it has to be an allowed root before the
        // first load.
        view.SetLocalRoots({dir.path().string()});
        view.show();
    }

    // Members are destroyed in reverse order: the wrapper goes before the view it points to, and
    // the folder goes last.
    TempDir dir;
    TWebBrowserFix view;
    TWBUIWrapper host{&view};
};

} // namespace

TEST(TWBUIWrapper, NeedsABrowserAndAWrapper) {
    // A try block instead of EXPECT_THROW, because the message is checked as well.
    try {
        TWBUIWrapper wrapper(nullptr);
        ADD_FAILURE() << "created without a browser";
    } catch (const kelpo::EAssertionFailed &e) {
        // rfind with start position 0 can match only at the very beginning, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Assertion failure", 0), 0u) << e.what();
    }
    EXPECT_THROW(TDocHostUIHandler(nullptr), kelpo::EAssertionFailed);
}

TEST(TWBUIWrapper, HostInfoFromTheFlags) {
    TWebBrowserFix view;
    TWBUIWrapper host(&view);
    ASSERT_NE(view.UIHandler(), nullptr);
    EXPECT_FALSE(host.OwnMenu());
    EXPECT_TRUE(host.Show3DBorder());
    EXPECT_TRUE(host.ShowScrollBars());
    EXPECT_EQ(host.HostCSS(), "");
    // The flags are negative ones: with border and scroll bars both shown, no bit is set.
    EXPECT_EQ(view.UIHandler()->GetHostInfo().flags, 0u);
    host.SetShow3DBorder(false);
    EXPECT_EQ(view.UIHandler()->GetHostInfo().flags, DOCHOSTUIFLAG_NO3DBORDER);
    // Hiding the border must leave the scroll bars alone, in the flags and in the page settings
    // alike.
    EXPECT_TRUE(view.page()->settings()->testAttribute(QWebEngineSettings::ShowScrollBars));
    host.SetShowScrollBars(false);
    EXPECT_EQ(view.UIHandler()->GetHostInfo().flags, DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_SCROLL_NO);
    EXPECT_FALSE(view.page()->settings()->testAttribute(QWebEngineSettings::ShowScrollBars));
    host.SetHostCSS(kMainWindowCss);
    EXPECT_EQ(view.UIHandler()->GetHostInfo().css, kMainWindowCss);
    // The base handler leaves everything to the browser.
    TBaseDocHostUIHandler base;
    EXPECT_FALSE(base.ShowContextMenu(QPoint(1, 1)));
    EXPECT_EQ(base.GetHostInfo().flags, 0u);
}

TEST_F(Host, HostStyleShowsWhereThePageHasNoneOfItsOwn) {
    host.SetHostCSS(kMainWindowCss);
    ASSERT_TRUE(load(view, dir.write("plain.html", "<html><body><p>unstyled</p></body></html>")));
    EXPECT_EQ(runScript(view, "getComputedStyle(document.body).fontSize"), "10.6667px"); // 8 pt
    EXPECT_EQ(runScript(view, "getComputedStyle(document.body).fontFamily"), "Tahoma");

    // Both rules select body, so this checks which one gains the upper hand for the same property.
    ASSERT_TRUE(load(view, dir.write("styled.html", "<html><head><style>body{font-size:20px}</style></head>"
                                                    "<body><p>styled</p></body></html>")));
    EXPECT_EQ(runScript(view, "getComputedStyle(document.body).fontSize"), "20px"); // the page's own wins

    // Quotes and line breaks in the style cannot break out of the script that places it.
    host.SetHostCSS("body {font-size: 12px;}\n/* it's \"quoted\" </style> */");
    // The 12px below shows that the whole style arrived, although a line break, both kinds of
    // quotes and a closing tag stand in it.
    ASSERT_TRUE(load(view, dir / "plain.html"));
    EXPECT_EQ(runScript(view, "getComputedStyle(document.body).fontSize"), "12px");
    // An empty style must leave nothing of the previous one behind; 16px is the browser's own
    // default.
    host.SetHostCSS("");
    ASSERT_TRUE(load(view, dir / "plain.html"));
    EXPECT_EQ(runScript(view, "getComputedStyle(document.body).fontSize"), "16px");
}

TEST_F(Host, RightClickShowsTheProgramsMenuOnlyWhenAsked) {
    QMenu own;
    own.addAction("See all items containing \"storage\"");
    host.SetPopupMenu(&own);
    // aboutToShow counts every opening of the program's menu, even one that is closed again at
    // once.
    QSignalSpy ownShown(&own, &QMenu::aboutToShow);
    ASSERT_TRUE(load(view, dir.write("page.html", "<body><p>some storage text</p></body>")));
    // The view's focus proxy is the inner widget that takes the mouse input, so the click is sent
    // there and not to the view itself.
    auto rightClick = [&] { QTest::mouseClick(view.focusProxy(), Qt::RightButton, {}, QPoint(30, 15)); };

    rightClick(); // no selection: the browser's own menu
    ASSERT_TRUE(waitFor([&] { return otherVisibleMenu(&own) != nullptr; }));
    EXPECT_EQ(ownShown.size(), 0);
    // Left open, this menu would be found again by the check after the second click.
    otherVisibleMenu(&own)->close();

    host.SetOwnMenu(true); // set by the article view after text was selected
    rightClick();
    // A total of one also confirms that the first right click did not open this menu.
    ASSERT_TRUE(waitFor([&] { return ownShown.size() == 1; }));
    EXPECT_EQ(otherVisibleMenu(&own), nullptr);
    own.close();
}

TEST_F(Host, Screenshot) {
    host.SetHostCSS(kMainWindowCss);
    ASSERT_TRUE(
        load(view, dir.write("article.html",
                             "<html><body><h3>Host style</h3><p>This page has no style of its own, so the "
                             "host style sheet sets its font and size.</p></body></html>")));
    // Painted once some text is on the screen.
    ASSERT_TRUE(waitFor([&] {
        // Loading finishes before painting does, so the view is grabbed again and again until a
        // dark pixel appears. Every second pixel in both directions is enough to hit the text, and
        // lightness runs from 0 to 255, with the white background at the top.
        const QImage shot = view.grab().toImage();
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width(); x += 2)
                if (shot.pixelColor(x, y).lightness() < 128)
                    return true;
        return false;
    }));
    // The picture is written only when the variable names a folder; otherwise the test ends with
    // the check that text was painted.
    const QString shots = qEnvironmentVariable("NYRVO_SHOTS_DIR");
    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        ASSERT_TRUE(view.grab().save(shots + "/browser-host-style.png"));
    }
}

int main(int argc, char **argv) {
    // Must stay ahead of the QApplication constructor below.
    WebBrowserFix::PrepareBeforeApplication();
    // Qt reads the platform name while QApplication is constructed, so it is set before that. A
    // value given from outside is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
