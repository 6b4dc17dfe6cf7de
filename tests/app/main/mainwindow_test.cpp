// The start-up sequence on a real engine and database in a temporary home: data folder, settings,
// the new database's smart feeds, asynchronous writes at the second start, portable mode, bad
// settings and failures, and screenshots of the splash and the first window.
#include "main/mainwindow.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QProcess>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "WebBrowserFix.h"
#include "kelpo.h"
#include "main/programentry.h"
#include "platform/firebird_session.h"
#include "support/test_support.h"
#include "windows/form_splashscreen_unit.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Permission bits of a path. The struct starts zeroed, so a path that stat cannot read gives 0,
// which fails the 0700 and 0600 comparisons below rather than passing on leftover stack data. The
// mask drops the file type and the set-id and sticky bits.
unsigned modeOf(const fs::path &p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Every test here gets its own home, and the four variables steer the program's folders into it.
// gtest builds a new fixture for each test, so files, settings and recorded messages do not carry
// over. Two starts share a data folder when one test body makes two windows.
class StartUp : public ::testing::Test {
protected:
    // Declared first because the initializers below read it. Members are destroyed in reverse
    // order, so the variables are released before the folder goes.
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().string()};
    ScopedEnv dataEnv{"XDG_DATA_HOME", (home / "data").string()};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv cacheEnv{"XDG_CACHE_HOME", (home / "cache").string()};
    fs::path program = home / "program";
    // Where the data folder is expected when no settings file lies beside the program:
    // XDG_DATA_HOME plus the application's name. Keep it in step with dataEnv.
    fs::path dataFolder = home / "data" / "Nyrvo";
    QStringList messages;

    // Gives the program folder the style sheet that the start looks for. Without it FormCreate
    // still succeeds but leaves a message, so the tests that expect an empty list or exactly one
    // message would fail.
    void SetUp() override {
        fs::create_directories(program / "stylesheet");
        std::ofstream(program / "stylesheet" / "atom.xsl") << "<?xml version=\"1.0\"?><xsl:stylesheet/>";
    }

    // Builds the window without starting it. The start runs in FormCreate, so a test can still
    // write files, set a splash or install a step callback in between. The callback gets the
    // number of the start-up step and may throw to make that step fail.
    std::unique_ptr<Tform_Main> makeWindow(std::function<void(int)> onStep = {}, QStringList arguments = {}) {
        TStartupContext context;
        context.programFolder = program.string();
        context.programName = "nyrvo";
        context.arguments = arguments;
        context.onStep = std::move(onStep);
        auto form = std::make_unique<Tform_Main>(context);
        // Collects messages in place of a dialog, which would wait for a click that no test gives.
        // The lambda holds the fixture's pointer, so a window must not outlive the fixture; the
        // tests keep theirs in local variables.
        form->ShowMessage = [this](const QString &text, QMessageBox::Icon) { messages << text; };
        return form;
    }

    // The folder chosen decides the mode: a settings file in the program folder makes the start
    // portable, one in dataFolder is read by an ordinary start. The lines all land in the [misc]
    // section and bring their own line ends.
    void writeSettings(const fs::path &folder, const std::string &lines) {
        fs::create_directories(folder);
        std::ofstream(folder / "nyrvo.ini") << "[misc]\n" << lines;
    }

    // Names of the smart feeds directly under the root folder, in tree order, so a comparison
    // checks the order too. A smart feed carries its name in the Field of its top filter.
    static std::vector<std::string> rootSmartFeeds(Tform_Main &form) {
        std::vector<std::string> names;
        kelpo::TFolder *root = form.kelpo1->FolderManagement->RootFolder();
        for (kelpo::TFilter *f : root->Filters)
            names.push_back(f->Field);
        return names;
    }
};

} // namespace

// The value is compared as text: "yes" gets the ordinary 1800 pages just as "0" does. The list has
// seven lines either way, with the page count first, and the size is asserted before the lines are
// indexed.
TEST(FirebirdConf, PerformanceLinesOnlyForOneAndTrue) {
    const struct {
        const char *value;
        const char *first;
    } cases[] = {{"1", "DefaultDbCachePages = 5000"},
                 {"true", "DefaultDbCachePages = 5000"},
                 {"yes", "DefaultDbCachePages = 1800"},
                 {"0", "DefaultDbCachePages = 1800"}};
    for (const auto &c : cases) {
        const auto lines = mainwindow::FirebirdConfLines(c.value);
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[0], c.first) << c.value;
        EXPECT_EQ(lines[6], "MaxUnflushedWriteTime = 5");
    }
}

TEST(DataFolder, RuleAndWindowFit) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir / "xdg").string());
    EXPECT_EQ(mainwindow::SettingsFileName("Nyrvo"), "nyrvo.ini");
    EXPECT_EQ(mainwindow::SettingsFileName("nyrvo.bin"), "nyrvo.ini");
    EXPECT_EQ(mainwindow::DataFolderFor(dir.path().string(), "nyrvo", "Nyrvo"),
              (dir / "xdg" / "Nyrvo").string() + "/");
    std::ofstream(dir / "nyrvo.ini") << "";
    EXPECT_EQ(mainwindow::DataFolderFor(dir.path().string(), "nyrvo", "Nyrvo"), dir.path().string() + "/");
    EXPECT_EQ(mainwindow::DataFolderFor(dir.path().string(), "other", "Nyrvo"),
              (dir / "xdg" / "Nyrvo").string() + "/");

    const QRect area(0, 0, 1280, 800);
    // Too far right: the left edge moves to 1280 - 900 = 380 and the size stays. In the next case
    // the width of 5000 is cut to 1280 and the negative corner moves to 0,0. A window that already
    // fits is unchanged, and so is one tested against an empty work area, where there is nothing
    // to fit to.
    EXPECT_EQ(mainwindow::FitToWorkArea(QRect(9000, 10, 900, 650), area), QRect(380, 10, 900, 650));
    EXPECT_EQ(mainwindow::FitToWorkArea(QRect(-2, -2, 5000, 650), area), QRect(0, 0, 1280, 650));
    EXPECT_EQ(mainwindow::FitToWorkArea(QRect(40, 30, 900, 650), area), QRect(40, 30, 900, 650));
    EXPECT_EQ(mainwindow::FitToWorkArea(QRect(40, 30, 900, 650), QRect()), QRect(40, 30, 900, 650));
}

TEST_F(StartUp, AFreshHomeGetsItsFolderSettingsAndADatabaseWithBothSmartFeeds) {
    // A QPointer turns null when its object is deleted, which is how the test later sees that the
    // start disposed of the splash. Both variables stand outside the blocks because the step
    // callback captures them by reference.
    QPointer<Tform_splashscreen> splash;
    bool splashShown = false;
    {
        auto form = makeWindow();
        ASSERT_TRUE(form->FormCreate()) << messages.join("\n").toStdString();
        EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
        EXPECT_EQ(form->Startup.FDataFolder, dataFolder.string() + "/");
        EXPECT_EQ(form->Startup.FDatabaseFile, (dataFolder / "rssengine.fdb").string());
        EXPECT_TRUE(form->Startup.FNewDatabase);
        EXPECT_EQ(modeOf(dataFolder), 0700u);
        EXPECT_EQ(modeOf(dataFolder / "cache"), 0700u);
        EXPECT_EQ(modeOf(dataFolder / "rssengine.fdb"), 0600u);
        EXPECT_TRUE(fs::exists(dataFolder / "nyrvo.ini"));
        EXPECT_EQ(rootSmartFeeds(*form), (std::vector<std::string>{"Unread news", "Starred news"}));
        for (kelpo::TFilter *f : form->kelpo1->FolderManagement->RootFolder()->Filters) {
            std::string value;
            form->kelpo1->getCustomVariable("filter", "enablenotify", f->Id, "", 0, value);
            EXPECT_EQ(value, "false");
        }
        EXPECT_EQ(form->kelpo1->Configuration->ReadString("dbSyncFlagAdded", ""), "0");
        EXPECT_TRUE(form->kelpo1->UpdateTimerEnabled());
        EXPECT_EQ(form->kelpo1->UserAgent(), "Nyrvo 3.09 (Powered by Kelpo)");
        EXPECT_EQ(form->kelpo1->ThreadCount(), 2);
        EXPECT_EQ(form->Tray()->Hint(), "Nyrvo 3.09");
        EXPECT_FALSE(form->Tray()->Available()); // no tray offscreen: the state is kept all the same
        EXPECT_TRUE(form->Tray()->Visible());
        // The list is looked up in two places, and the files are created in an order that proves
        // the preference: nothing found gives an empty string, the program folder's file is then
        // found, and the data folder's file wins once both exist.
        EXPECT_EQ(form->previoussubscriptionlist(), "");
        std::ofstream(program / "subscriptions.xml") << "<opml/>";
        EXPECT_EQ(form->previoussubscriptionlist(), (program / "subscriptions.xml").string());
        std::ofstream(dataFolder / "subscriptions.xml") << "<opml/>";
        EXPECT_EQ(form->previoussubscriptionlist(), (dataFolder / "subscriptions.xml").string());
        EXPECT_EQ(form->Startup.FNewSmartfeedName, "New smartfeed");
        EXPECT_FALSE(form->Preloadfeeds1->isVisible()); // no preset file, no server address
        EXPECT_TRUE(form->timer_checkupdate->isActive());
        EXPECT_EQ(form->timer_checkupdate->interval(), 10000);
        // rfind with position 0 matches at the very start of the text or not at all, so this is a
        // prefix test. The page count is the ordinary one because addperformance is not set here;
        // the portable test sets it and gets 5000.
        EXPECT_EQ(platform::fb::attachConfig().rfind("DefaultDbCachePages = 1800\n", 0), 0u);
        form->kelpo1->Configuration->WriteString("language", "en"); // as the first-run wizard leaves it
    }
    {
        // The second start shows the splash until the window is ready, switches the file to
        // asynchronous writes once, keeps the two smart feeds and, with no recount queued, starts
        // the update timer.
        auto form = makeWindow([&](int step) {
            if (step == 19)
                splashShown = splash && splash->isVisible();
        });
        // Assigned after the callback was made but before FormCreate runs the steps. The callback
        // reads the variable when step 19 arrives, so it sees this window.
        splash = new Tform_splashscreen(nullptr);
        form->SetSplash(splash);
        ASSERT_TRUE(form->FormCreate()) << messages.join("\n").toStdString();
        // A deferred delete waits for an event loop, and the test body runs outside one. Sending
        // those events by hand lets a splash marked for deletion go now, so the null check below
        // is meaningful.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(splashShown);
        EXPECT_TRUE(splash.isNull());
        EXPECT_FALSE(form->Startup.FNewDatabase);
        EXPECT_EQ(form->kelpo1->Configuration->ReadString("dbSyncFlagAdded", ""), "1");
        EXPECT_EQ(rootSmartFeeds(*form).size(), 2u);
        // With no counts stored at the last exit a recount is queued: its end switches the timer on.
        EXPECT_TRUE(QTest::qWaitFor([&] { return form->kelpo1->UpdateTimerEnabled(); }, 30000));
    }
    // Opened after the block above has destroyed the window. The setting is read from the database
    // itself, which shows that the switch reached the disk and not just the "dbSyncFlagAdded"
    // entry.
    platform::fb::Database database;
    database.setFileName((dataFolder / "rssengine.fdb").string());
    database.open();
    EXPECT_FALSE(database.forcedWritesOnDisk());
}

TEST_F(StartUp, APortableProgramKeepsEverythingBesideItself) {
    // The settings file beside the program is what makes it portable. Its addperformance line also
    // takes the "true" branch of the page count, seen below as 5000.
    writeSettings(program, "language=en\naddperformance=true\n");
    auto form = makeWindow();
    ASSERT_TRUE(form->FormCreate()) << messages.join("\n").toStdString();
    EXPECT_EQ(form->Startup.FDataFolder, program.string() + "/");
    EXPECT_TRUE(fs::exists(program / "data" / "rssengine.fdb"));
    // The ordinary data folder must not appear even as an empty directory, since a portable start
    // leaves nothing in the user's home.
    EXPECT_FALSE(fs::exists(dataFolder));
    EXPECT_EQ(platform::fb::attachConfig().rfind("DefaultDbCachePages = 5000\n", 0), 0u);
    EXPECT_EQ(form->kelpo1->Configuration->ReadString("language", ""), "en");
}

TEST_F(StartUp, BadSettingsGiveTheirDefaultsAndAWindowOnTheScreen) {
    const fs::path notAFolder = home / "plain-file";
    std::ofstream(notAFolder) << "x";
    // One start covers many bad values: text for a number, a negative width, a position off the
    // screen, choices out of range and a database folder that is a plain file. State=2 and
    // multiplethreads=1 are valid and must survive, so the fallback is made value by value and not
    // for the whole file.
    writeSettings(dataFolder, "viewcount=abc\ntreewidth=-5\nLeft=9000\nTop=-7\nwidth=800\nheight=600\n"
                              "selectedfilter=999\nviewmode=7\nsortfeeds=9\nState=2\nmultiplethreads=1\n"
                              "dbdirectory=" +
                                  notAFolder.string() + "\n");
    auto form = makeWindow();
    ASSERT_TRUE(form->FormCreate()) << messages.join("\n").toStdString();
    EXPECT_EQ(form->Headlines.FViewCount, 1000);
    EXPECT_EQ(form->FeedTree.FTreeWidth, 245);
    EXPECT_EQ(form->Startup.FLayout, 1);
    EXPECT_TRUE(form->layout_two->isChecked());
    EXPECT_EQ(form->FeedTree.FSortFeeds, 0);
    EXPECT_EQ(form->Startup.FWindowState, 2);
    EXPECT_EQ(form->Startup.FDatabaseFolder, dataFolder.string() + "/");
    EXPECT_EQ(form->kelpo1->ThreadCount(), 5); // multiple threads kept
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(area.contains(form->geometry())) << form->geometry().x();
}

// The number in the message is the step whose callback threw, so the text must change together
// with the 16 above it. The failed start also has to leave exit code 1 and an engine that is
// already stopping.
TEST_F(StartUp, AFailureInAStepStopsTheStartWithItsNumber) {
    auto form = makeWindow([](int step) {
        if (step == 16)
            throw std::runtime_error("injected");
    });
    EXPECT_FALSE(form->FormCreate());
    EXPECT_EQ(form->ExitCode(), 1);
    EXPECT_EQ(messages, QStringList{"Application cannot start (16). injected"});
    EXPECT_TRUE(form->kelpo1->Stopping());
}

TEST_F(StartUp, AFileThatIsNoDatabaseIsReportedAndEndsTheProgram) {
    fs::create_directories(dataFolder);
    // 40000 bytes of text under the database's name. The size is compared again at the end, so a
    // start that replaced or truncated the unreadable file would fail the test.
    std::ofstream(dataFolder / "rssengine.fdb") << std::string(40000, 'x');
    auto form = makeWindow();
    EXPECT_FALSE(form->FormCreate());
    EXPECT_EQ(form->ExitCode(), 1);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("rssengine.fdb")) << messages[0].toStdString();
    EXPECT_EQ(form->Startup.FStartupStep, 17);
    EXPECT_EQ(fs::file_size(dataFolder / "rssengine.fdb"), 40000u); // left as it was
}

// Another process holds the database (the headless host running): its reason is shown, nothing breaks.
TEST_F(StartUp, ADatabaseHeldByAnotherProcessIsReportedAndEndsTheProgram) {
    {
        // A complete first start creates the database. The block then destroys this window, so
        // that the helper process can take the file.
        auto form = makeWindow();
        ASSERT_TRUE(form->FormCreate());
    }
    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This variable sends main() of the same test binary into its helper branch, which opens the
    // named database and runs no tests.
    env.insert("NYRVO_TEST_HOLD_DATABASE", QString::fromStdString((dataFolder / "rssengine.fdb").string()));
    holder.setProcessEnvironment(env);
    holder.start(QCoreApplication::applicationFilePath(), {});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    // The helper prints this line after its open has returned. Waiting for it rules out a race in
    // which the window below gets to the file first.
    ASSERT_EQ(holder.readLine().trimmed(), "held");

    auto form = makeWindow();
    EXPECT_FALSE(form->FormCreate());
    EXPECT_EQ(form->ExitCode(), 1);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("rssengine.fdb")) << messages[0].toStdString();
    // Closing the pipe gives the helper end of input, which ends its read loop and lets it exit
    // normally. The wait then keeps it from outliving the temporary folder.
    holder.closeWriteChannel();
    EXPECT_TRUE(holder.waitForFinished(30000));
}

TEST_F(StartUp, AMissingStyleSheetIsReportedAndTheStartGoesOn) {
    fs::remove_all(program / "stylesheet");
    auto form = makeWindow();
    EXPECT_TRUE(form->FormCreate());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith("ATOM.XSL file not found.")) << messages[0].toStdString();
}

TEST_F(StartUp, AnAddressOnTheCommandLineOpensTheAddFeedBarButAddopmlDoesNot) {
    {
        auto form = makeWindow({}, {"FEED://example.org/rss"});
        ASSERT_TRUE(form->FormCreate());
        EXPECT_EQ(form->stack_right->currentWidget(), form->panel_addfeedbar);
        EXPECT_EQ(form->edit_addfeedaddress->text(), "example.org/rss");
        EXPECT_TRUE(form->isVisible());
    }
    auto form = makeWindow({}, {"addopml"});
    ASSERT_TRUE(form->FormCreate());
    EXPECT_EQ(form->stack_right->currentWidget(), form->page_articles);
}

// An exception that leaves an event handler is shown and the program goes on.
TEST(AppException, AnEscapedExceptionIsShownWithTheMessage) {
    QStringList shown;
    // The sink captures a local list by reference, so it has to be replaced with an empty one
    // before the test returns. The zero timer makes the throw happen during event delivery rather
    // than in the test body.
    programentry::SetAppExceptionSink([&](const QString &text) { shown << text; });
    QTimer::singleShot(0, [] { throw std::runtime_error("boom"); });
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    programentry::SetAppExceptionSink({});
    EXPECT_EQ(shown, QStringList{"A error occured in program\r\n\r\nboom"});
}

TEST_F(StartUp, ScreenshotsOfTheSplashAndTheFirstWindow) {
    Tform_splashscreen splash;
    splash.setPicture(Tform_splashscreen::DefaultPicture("3.09"));
    splash.show();
    QCoreApplication::processEvents();
    const QImage splashImage = splash.grab().toImage();
    EXPECT_FALSE(splashImage.isNull());
    fs::create_directories("/tmp/nyrvo-screens");
    splashImage.save("/tmp/nyrvo-screens/splash.png");

    auto form = makeWindow();
    ASSERT_TRUE(form->FormCreate());
    form->ShowAfterStartup();
    form->resize(1000, 680);
    // Layout and painting after the resize are driven by events. Several passes let events posted
    // by earlier ones be handled before the window is grabbed.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(form->windowTitle().trimmed(), "Nyrvo 3.09");
    const QImage window = form->grab().toImage();
    EXPECT_EQ(window.width(), form->width());
    window.save("/tmp/nyrvo-screens/first-start.png");
}

int main(int argc, char **argv) {
    // The helper process of the test above: holds the database open until its input closes.
    if (const char *path = std::getenv("NYRVO_TEST_HOLD_DATABASE")) {
        platform::fb::Database database;
        database.setFileName(path);
        database.open();
        std::printf("held\n");
        // Output to a pipe is buffered in full, so without the flush the parent would wait for
        // "held" until its time limit.
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    WebBrowserFix::PrepareBeforeApplication();
    // The platform plugin is chosen when the application object is built, so the variable has to
    // be set before that. A value given from outside is kept, which allows a run on a real
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // Built after gtest has taken its own flags out of the arguments, and alive until the last
    // test ends, as the widgets in the tests need it.
    TNyrvoApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
