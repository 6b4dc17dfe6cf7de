// The way out of the main window on a real engine and database: the close question and closeaction
// with and without a tray, Exit with downloads running, what the save before exit writes, the
// session's end by request and by SIGTERM, the tray's round trip of a maximised window, session
// codes, the application-wide keys, the keep-in-front bound, the "More" menu guard, the bar buttons
// and the hand-over's cut.
#include "main/mainwindow.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWebEngineHistory>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "../windows/dialog_test_support.h"
#include "NyrvoButton.h"
#include "WebBrowserFix.h"
#include "fake_tray.h"
#include "helperThreadMod.h"
#include "kelpo.h"
#include "kelpo_DbHelper.h"
#include "lirgradpanel.h"
#include "main/programentry.h"
#include "main/singleinstance.h"
#include "support/http_test_server.h"
#include "support/test_support.h"
#include "windows/form_closequestion_unit.h"
#include "windows/form_closingApp.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace mainwindow {
// Declared by hand for MoreMenuGuard. Parameter types that differ from the definition would name
// another overload and fail at link time.
bool InsideMoreButton(const QPoint &p, const QRect &button);
}

namespace {

// The frame with the hooks of concerns built elsewhere recorded.
class TRecordingForm : public Tform_Main {
public:
    using Tform_Main::Tform_Main;
    // What enclosuredownloadrows answers. With 2, Exit asks about "2 downloads" before it goes on.
    int downloadRows = 0;
    int bubblesClosed = 0;
    int notificationsShown = 0;
    int nextUnread = 0;
    std::vector<int> scrolls;
    int forceCalls = 0;
    bool refuseForeground = false; // a window manager that prevents focus stealing

    // These overrides replace the frame's own hooks and do not call them; only forceforeground can
    // pass on to its base.
    int enclosuredownloadrows() override { return downloadRows; }
    void closebubbles() override { ++bubblesClosed; }
    void showwaitingnotifications() override { ++notificationsShown; }
    void action_nextunread() override { ++nextUnread; }
    void scrollnews(int delta) override { scrolls.push_back(delta); }
    void forceforeground() override {
        // Counted before the refusal is looked at, so a refused try counts too. When refused, the
        // base is not called and the window stays behind, which gives the caller a reason to try
        // again.
        ++forceCalls;
        if (!refuseForeground)
            Tform_Main::forceforeground();
    }
};

// The environment is turned to the temporary home before a form is started, and home is declared
// first because the other members take their paths from it. Every start() within one test uses the
// same folders, which is how a restart finds what the run before it saved.
class Shutdown : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().string()};
    ScopedEnv dataEnv{"XDG_DATA_HOME", (home / "data").string()};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv cacheEnv{"XDG_CACHE_HOME", (home / "cache").string()};
    fs::path program = home / "program";
    fs::path dataFolder = home / "data" / "Nyrvo";
    QStringList messages;
    // Filled through the factory that start() hands over, so it stands for the tray of the form
    // started last.
    TFakeTray *tray = nullptr;

    void SetUp() override {
        fs::create_directories(program / "stylesheet");
        std::ofstream(program / "stylesheet" / "atom.xsl") << "<?xml version=\"1.0\"?><xsl:stylesheet/>";
    }

    std::unique_ptr<TRecordingForm> start(bool trayAvailable = true, const std::string &settings = "") {
        // The stream truncates, so given settings replace the whole nyrvo.ini of an earlier start
        // in the same test. Without settings the file is left as the last run wrote it, and the
        // form starts from that.
        if (!settings.empty()) {
            fs::create_directories(dataFolder);
            std::ofstream(dataFolder / "nyrvo.ini") << "[misc]\nlanguage=en\n" << settings;
        }
        TStartupContext context;
        context.programFolder = program.string();
        context.programName = "nyrvo";
        context.makeTray = FakeTrayFactory(&tray, trayAvailable);
        auto form = std::make_unique<TRecordingForm>(context);
        // Set before FormCreate, so a startup problem is collected and printed with the failed
        // expectation instead of opening a box that waits for a click.
        form->ShowMessage = [this](const QString &text, QMessageBox::Icon) { messages << text; };
        EXPECT_TRUE(form->FormCreate()) << messages.join("\n").toStdString();
        // Needed for starts without settings, where the language line above was not written; a
        // later test compares an English question.
        form->kelpo1->Configuration->WriteString("language", "en");
        form->ShowAfterStartup();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A failure is recorded and the form is still handed back.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        return form;
    }

    // Asks the running configuration, not the file on disk. It is also used after the program has
    // ended, while the form object still exists.
    std::string setting(Tform_Main &form, const std::string &key) {
        return form.kelpo1->Configuration->ReadString(key, "<none>");
    }

    static std::string variable(Tform_Main &form, const char *type, const char *name, int32_t id) {
        std::string value;
        form.kelpo1->getCustomVariable(type, name, id, "<none>", 0, value);
        return value;
    }

    // All three are needed: a window in the tray is hidden too, but it has not terminated. The
    // form object itself lives on, so its settings, nodes and flags can still be read.
    static bool ended(const Tform_Main &form) {
        return form.Shutdown.FTerminated && form.EngineEvents.FClosing && !form.isVisible();
    }

    // A question or box that should not be there fails the test instead of hanging it.
    static void failOnModal() {
        // The timer fires inside the modal window's own event loop, so it gets through while the
        // test is blocked in the call that opened it. done(0) makes that call return. It fires
        // once and belongs to no object, so it may go off in a later step, where it does nothing
        // unless a modal window is open at that moment.
        QTimer::singleShot(3000, [] {
            if (QWidget *w = QApplication::activeModalWidget()) {
                ADD_FAILURE() << "a modal window was shown: " << w->objectName().toStdString();
                if (auto *d = qobject_cast<QDialog *>(w))
                    d->done(0);
            }
        });
    }
};

TEST_F(Shutdown, EachCloseActionAgainstEachAnswerWithAndWithoutATray) {
    enum Answer { None, CloseApp, Cancel, Minimise, TitleBar };
    const struct {
        // "1" closes and "2" minimises without asking; "0", "yes" and an empty text all ask. A
        // minimise ends in the tray if there is one, and otherwise leaves a plain minimised
        // window.
        const char *closeaction;
        Answer answer;
        bool trayAvailable;
        bool closes;
        bool inTray;    // hidden in the tray
        bool minimised; // a plain minimise
    } cases[] = {
        {"1", None, true, true, false, false},      {"1", None, false, true, false, false},
        {"2", None, true, false, true, false},      {"2", None, false, false, false, true},
        {"0", CloseApp, true, true, false, false},  {"0", Cancel, true, false, false, false},
        {"0", Minimise, true, false, true, false},  {"0", Minimise, false, false, false, true},
        {"0", TitleBar, true, false, false, false}, {"yes", CloseApp, false, true, false, false},
        {"", Cancel, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("closeaction \"") + c.closeaction + "\" answer " + std::to_string(c.answer) +
                     (c.trayAvailable ? " tray" : " no tray"));
        // The case before may have left the window minimised for the next start.
        auto form = start(c.trayAvailable, "State=0\n");
        form->kelpo1->Configuration->WriteString("closeaction", c.closeaction);
        bool asked = false;
        // The answer has to be arranged before close(), which does not return until the question
        // has been answered.
        if (c.answer != None)
            dialogtest::whenModal([&](QWidget *dialog) {
                auto *question = qobject_cast<Tform_closequestion *>(dialog);
                ASSERT_NE(question, nullptr);
                asked = true;
                switch (c.answer) {
                case CloseApp:
                    QTest::mouseClick(question->button_close, Qt::LeftButton);
                    break;
                case Cancel:
                    QTest::mouseClick(question->button_cancel, Qt::LeftButton);
                    break;
                case Minimise:
                    QTest::mouseClick(question->button_minimize, Qt::LeftButton);
                    break;
                default:
                    question->close(); // the title bar's close button
                }
            });
        else
            failOnModal();
        form->close();
        // Catches both a question that was left out and one that was not expected.
        EXPECT_EQ(asked, c.answer != None);
        EXPECT_EQ(ended(*form), c.closes);
        EXPECT_EQ(form->Session.FMinimizedToTray, c.inTray);
        EXPECT_EQ(form->isMinimized(), c.minimised);
        // Qt still reports a minimised window as visible, so only the end of the program and the
        // tray count as hidden here.
        EXPECT_EQ(form->isVisible(), !c.closes && !c.inTray);
        if (c.inTray) {
            EXPECT_TRUE(tray->visible);
        }
        if (c.closes) {
            EXPECT_EQ(form->bubblesClosed, 1);
            EXPECT_TRUE(form->Shutdown.FStopped);
            EXPECT_FALSE(form->timer_checkupdate->isActive());
            EXPECT_EQ(form->ClosingWindow(), nullptr); // freed at the end
            EXPECT_FALSE(form->Shutdown.FPrepared);    // the close button saves nothing
        }
        // "Exit" still ends the program, whatever closeaction says.
        if (!c.closes) {
            // The window may be open, minimised or in the tray at this point, and Exit must end
            // the program from each of these without a question.
            failOnModal();
            form->Exit1Click();
            EXPECT_TRUE(ended(*form));
        }
    }
}

// The first Exit, answered No, must change nothing; the second, answered Yes, runs the whole save.
// The values prepared below are then looked up one by one in the settings, the database and the
// cache folder.
TEST_F(Shutdown, ExitWithDownloadsAnsweredNoKeepsRunningAndYesSavesEverything) {
    auto form = start();
    kelpo::TFolder *folder = form->kelpo1->FolderManagement->NewFolder("Reading");
    form->kelpo1->FolderManagement->RootFolder()->AddSubFolder(folder);
    // The folder has to be saved and the tree rebuilt before a node for it can be found. Its Id is
    // later the key of the stored variables.
    form->kelpo1->FolderManagement->SaveTree();
    form->update_feedtree(false);
    TFeedTreeNode *folderNode = nullptr, *smartNode = nullptr, *allNews = nullptr;
    form->pane_feedtree->ForEachNode([&](TFeedTreeNode *n) {
        if (n->Data.Kind == cNodeFolder && n->Data.Folder == folder)
            folderNode = n;
        else if (n->Data.Kind == cNodeSmartFeed && !smartNode)
            smartNode = n;
        else if (n->Data.Kind == cNodeAllNews)
            allNews = n;
    });
    ASSERT_TRUE(folderNode && smartNode && allNews);
    // The rebuild's recount lands first, so that it cannot overwrite the counts set below.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Starts as true on each poll and turns false at any node whose count is still below
            // 0. An empty job queue is required as well, since a job still waiting could replace
            // the counts afterwards.
            bool counted = true;
            form->pane_feedtree->ForEachNode(
                [&](TFeedTreeNode *n) { counted = counted && n->Data.UnreadCount >= 0; });
            return counted && form->HelperThread()->JobCount() == 0;
        },
        30000));
    // Three different numbers, so a count stored under the wrong key shows up.
    folderNode->Data.UnreadCount = 4;
    smartNode->Data.UnreadCount = 9;
    allNews->Data.UnreadCount = 13;
    form->pane_feedtree->SetFocusedNode(smartNode);
    // The values come back below as relative 1, left 12, top 34, width 320 and height 140.
    form->NotificationsState.FBubbleGeometry = {true, 12, 34, 320, 140};
    QHeaderView *header = form->pane_headlines->tree_items->header();
    int resizable = -1;
    // Takes the last visible column that a user could resize. A hidden or stretched one would not
    // show a width that was set.
    for (int i = header->count() - 1; i >= 0 && resizable < 0; --i)
        if (header->sectionResizeMode(i) == QHeaderView::Interactive && !header->isSectionHidden(i))
            resizable = i;
    ASSERT_GE(resizable, 0);
    // Seven pixels less makes the width differ from the one at the start. It is read back
    // afterwards because the header may hold it to a minimum.
    header->resizeSection(resizable, header->sectionSize(resizable) - 7);
    const std::string shownWidth = std::to_string(header->sectionSize(resizable));

    // The page cache holds pages and a link to a file outside it, which must survive.
    const fs::path cache = dataFolder / "cache";
    std::ofstream(cache / "article1.htm") << "<html/>";
    std::ofstream(cache / "~feed0000000001A.htm") << "<html/>";
    const fs::path outside = home / "precious.txt";
    std::ofstream(outside) << "keep me";
    fs::create_symlink(outside, cache / "link.htm");

    form->downloadRows = 2;
    QString asked;
    dialogtest::whenModal([&](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        ASSERT_NE(box, nullptr);
        asked = box->text();
        QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
    });
    form->Exit1Click();
    EXPECT_TRUE(asked.startsWith("There are 2 downloads active.")) << asked.toStdString();
    EXPECT_FALSE(form->Shutdown.FPrepared);
    EXPECT_FALSE(form->EngineEvents.FClosing);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(fs::exists(cache / "article1.htm"));

    // The question comes again on the second Exit, so it needs an answer of its own.
    dialogtest::whenModal([&](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        ASSERT_NE(box, nullptr);
        QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    });
    form->Exit1Click();
    ASSERT_TRUE(ended(*form));
    EXPECT_TRUE(form->Shutdown.FPrepared);
    EXPECT_EQ(form->Shutdown.FTag, 1);
    EXPECT_FALSE(tray->visible);

    // State 0 is a normal window, neither minimised (1) nor maximised (2). The selected folder is
    // 0 because the focus was on a smart feed, whose id goes to selectedfilter instead.
    const std::pair<const char *, const char *> keys[] = {
        {"bubblewidth", "320"},  {"bubbleheight", "140"}, {"bubbleleft", "12"}, {"bubbletop", "34"},
        {"bubblerelative", "1"}, {"selectedfolder", "0"}, {"State", "0"}};
    for (const auto &[key, value] : keys)
        EXPECT_EQ(setting(*form, key), value) << key;
    EXPECT_EQ(setting(*form, "selectedfilter"), std::to_string(smartNode->Data.Filter->Id));
    EXPECT_EQ(setting(*form, "columnwidth" + std::to_string(resizable)), shownWidth);
    // No column was moved, so each position equals its index.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(setting(*form, "columnposition" + std::to_string(i)), std::to_string(i)) << i;
    // The real place and size depend on the platform, so only their presence is checked.
    for (const char *key : {"width", "height", "Left", "Top"})
        EXPECT_NE(setting(*form, key), "<none>") << key;
    EXPECT_EQ(variable(*form, "folder", "unreadcount", folder->Id), "4");
    // The folder was not opened in this run, so it is stored as collapsed.
    EXPECT_EQ(variable(*form, "folder", "expanded", folder->Id), "0");
    EXPECT_EQ(variable(*form, "filter", "unreadcount", smartNode->Data.Filter->Id), "9");
    EXPECT_EQ(variable(*form, "allnews", "unreadcount", 0), "13");

    // The cache's entries are gone; the link went, the file it pointed at did not.
    EXPECT_TRUE(fs::is_empty(cache));
    EXPECT_TRUE(fs::exists(outside));

    // The settings file on disk holds them for the next start.
    std::ifstream in(dataFolder / "nyrvo.ini");
    // Read from disk on purpose: setting() would be content with values that exist only in memory.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("bubblewidth=320"), std::string::npos) << text;
}

// Nothing at exit can be written to the data folder: each save is skipped with its reason on
// standard error, and the program still ends.
TEST_F(Shutdown, FailingSavesAtExitArePrintedAndTheProgramStillEnds) {
    auto form = start();
    // The open database keeps working from the moved folder; a plain file stands where it was.
    fs::rename(dataFolder, home / "moved");
    // Every path below the data folder now leads through a plain file, so opening nyrvo.ini fails
    // even for root, which removing write permission would not ensure.
    std::ofstream(dataFolder) << "a file where the data folder should be";
    testing::internal::CaptureStderr();
    form->Exit1Click();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended(*form));
    EXPECT_TRUE(form->Shutdown.FPrepared);
    // Two separate messages show that the first failed save did not keep the next one from being
    // tried.
    EXPECT_NE(printed.find("nyrvo: the bubble's place failed at exit: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("nyrvo: the window's place failed at exit: "), std::string::npos) << printed;
}

TEST_F(Shutdown, TheCloseButtonLeavesTheCachedCountsOfTheLastExit) {
    auto form = start();
    form->kelpo1->Configuration->WriteString("closeaction", "1");
    // Plays the count an earlier Exit left behind. A save at close would replace it with the
    // tree's present count.
    form->kelpo1->setCustomVariable("allnews", "unreadcount", 0, "42");
    form->NotificationsState.FBubbleGeometry.width = 999;
    form->close();
    ASSERT_TRUE(ended(*form));
    EXPECT_EQ(variable(*form, "allnews", "unreadcount", 0), "42");
    // Only 999 is ruled out, as the setting may be missing or hold another value.
    EXPECT_NE(setting(*form, "bubblewidth"), "999");
}

TEST_F(Shutdown, ACommitDataRequestAndASigtermSaveAndEndWithoutAQuestion) {
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "commit-data request");
        auto form = start();
        form->kelpo1->Configuration->WriteString("closeaction", "0"); // would ask
        // The passes use different widths, 502 and then 501. Both write to the same settings file,
        // so one shared number would let the second pass succeed on what the first had stored.
        form->NotificationsState.FBubbleGeometry.width = bySignal ? 501 : 502;
        failOnModal();
        if (bySignal) {
            // Must succeed before the signal is raised: with no handler, SIGTERM would end the
            // whole test process.
            ASSERT_TRUE(form->InstallStopSignals());
            ASSERT_EQ(::raise(SIGTERM), 0);
        } else {
            // The save is checked right after the call, without running the event loop; the end
            // itself may come later and is waited for below.
            form->QueryEndSession();
            EXPECT_TRUE(form->Shutdown.FPrepared); // saved before the answer goes back
            EXPECT_FALSE(tray->visible);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended(*form); }, 10000));
        EXPECT_EQ(setting(*form, "bubblewidth"), bySignal ? "501" : "502");
        // A node not counted yet holds a number below 0, and an exit this soon after the start can
        // meet one. That marker must not be stored as a count.
        EXPECT_NE(variable(*form, "allnews", "unreadcount", 0), "-1");
    }
}

TEST_F(Shutdown, AMaximisedWindowStaysSoThroughTheTrayAndARestart) {
    {
        // The enclosing block destroys this form before the second start, so two of them do not
        // work on the same data folder at once.
        auto form = start();
        form->showMaximized();
        // Gives the maximised state time to settle, so that the minimise that follows has
        // something to remember.
        QTest::qWait(50);
        form->showMinimized(); // the minimise goes to the tray
        // The window goes to the tray from the event loop, after the change of state has been
        // delivered, so the flag has to be waited for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->Session.FMinimizedToTray; }, 5000));
        EXPECT_FALSE(form->isVisible());
        EXPECT_TRUE(tray->visible);
        tray->Click();
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(form->isMaximized());
        EXPECT_FALSE(form->Session.FMinimizedToTray);

        // A second start without arguments while in the tray brings it back the same.
        form->showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->Session.FMinimizedToTray; }, 5000));
        form->WMCopyData(singleinstance::HandOverText(QByteArray("restoreapplication")));
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(form->isMaximized());
        // The restore command must not be taken for a feed address, which would have opened the
        // address bar.
        EXPECT_NE(form->stack_right->currentWidget(), form->panel_addfeedbar);

        form->Exit1Click();
        ASSERT_TRUE(ended(*form));
        EXPECT_EQ(setting(*form, "State"), "2");
    }
    // Started without settings, so it reads the State=2 that the first run stored.
    auto again = start();
    EXPECT_TRUE(again->isMaximized());
    // Closed from the tray: the next start is minimised.
    again->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return again->Session.FMinimizedToTray; }, 5000));
    again->Exit1Click();
    EXPECT_EQ(setting(*again, "State"), "1");
}

TEST_F(Shutdown, SessionCodesSetAwayAndAnUnlockShowsTheWaitingNotificationsOnce) {
    auto form = start();
    const struct {
        // The rows run in order on one form, so the away state carries over. Only code 8 shows
        // notifications: 1 and 3 also end the absence but leave the count at 1. After the second
        // 7, codes 5, 0 and 6 leave the form away, and the last 8 brings the count to 2.
        int code;
        bool away;
        int shown; // notification hook calls so far
    } cases[] = {{7, true, 0}, {8, false, 1}, {2, true, 1}, {1, false, 1}, {4, true, 1}, {3, false, 1},
                 {7, true, 1}, {5, true, 1},  {0, true, 1}, {6, true, 1},  {8, false, 2}};
    for (const auto &c : cases) {
        form->sessionchange(c.code);
        EXPECT_EQ(form->Session.FAway, c.away) << c.code;
        EXPECT_EQ(form->notificationsShown, c.shown) << c.code;
    }
    // Paused notifications stay waiting after an unlock.
    form->TrayItems.check_pausenotifications->setChecked(true);
    form->sessionchange(7);
    form->sessionchange(8);
    EXPECT_FALSE(form->Session.FAway);
    EXPECT_EQ(form->notificationsShown, 2);
    // Lifting the pause shows nothing by itself; the count reaches 3 only through the single
    // unlock below.
    form->TrayItems.check_pausenotifications->setChecked(false);

    // Fed by the session's sources: logind and a screen saver telling of one lock give one unlock.
    TSessionWatch *watch = form->SessionWatch();
    ASSERT_NE(watch, nullptr);
    watch->LogindPropertiesChanged("org.freedesktop.login1.Session", {{"LockedHint", true}}, {});
    EXPECT_TRUE(form->Session.FAway);
    watch->ScreenSaverActiveChanged(true);
    // This is the change that unlocks. The LockedHint after it repeats the same news and must not
    // show the notifications a second time.
    watch->ScreenSaverActiveChanged(false);
    watch->LogindPropertiesChanged("org.freedesktop.login1.Session", {{"LockedHint", false}}, {});
    EXPECT_FALSE(form->Session.FAway);
    EXPECT_EQ(form->notificationsShown, 3);
}

TEST_F(Shutdown, TheKeyTable) {
    testsupport::HttpTestServer server;
    server.on("/page.html", [](testsupport::HttpExchange &ex) {
        ex.reply(200, "<html><body>outside page</body></html>", {{"Content-Type", "text/html"}});
    });
    auto form = start();
    kelpo::TFolder *folder = form->kelpo1->FolderManagement->NewFolder("With feeds");
    form->kelpo1->FolderManagement->RootFolder()->AddSubFolder(folder);
    auto *inner = form->kelpo1->NewFilter();
    inner->Field = "Inner";
    // Gives the folder a child. Without one there would be nothing to expand, and the first Right
    // key could not be told from the second.
    folder->AddFilter(inner);
    form->kelpo1->FolderManagement->SaveTree();
    form->update_feedtree(false);
    form->activateWindow();
    // Qt reports no focus widget while none of its windows is active, so every focus check below
    // depends on this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTreeView *tree = form->pane_feedtree->tree_feeds;
    QTreeView *list = form->pane_headlines->tree_items;
    TFeedTreeNode *leaf = nullptr, *withChildren = nullptr;
    form->pane_feedtree->ForEachNode([&](TFeedTreeNode *n) {
        if (n->Data.Kind == cNodeSmartFeed && !leaf)
            leaf = n;
        if (n->Data.Kind == cNodeFolder && n->Data.Folder == folder)
            withChildren = n;
    });
    ASSERT_TRUE(leaf && withChildren);

    const auto focusOn = [&](QWidget *w) {
        w->setFocus(Qt::OtherFocusReason);
        // A failed ASSERT leaves only this lambda: the failure is recorded, and the test goes on
        // with the next key.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == w; }, 2000));
    };
    // Asked anew for each key, so the key goes to whichever widget has the focus then, as it would
    // from a keyboard.
    const auto focused = [&] { return QApplication::focusWidget(); };

    // Plain arrows between list and tree, outside the Full layout.
    form->switchview(1);
    focusOn(list);
    QTest::keyClick(focused(), Qt::Key_Left);
    EXPECT_EQ(focused(), tree);
    form->pane_feedtree->SetFocusedNode(leaf);
    focusOn(tree);
    QTest::keyClick(focused(), Qt::Key_Right);
    EXPECT_EQ(focused(), list);
    form->pane_feedtree->SetFocusedNode(withChildren);
    // Collapsed first, so the two Right keys have a known start: the first expands the folder, the
    // second moves to the list.
    tree->collapse(form->pane_feedtree->Model()->indexOf(withChildren));
    focusOn(tree);
    QTest::keyClick(focused(), Qt::Key_Right); // the tree opens the folder instead
    EXPECT_EQ(focused(), tree);
    EXPECT_TRUE(tree->isExpanded(form->pane_feedtree->Model()->indexOf(withChildren)));
    QTest::keyClick(focused(), Qt::Key_Right); // now expanded: over to the list
    EXPECT_EQ(focused(), list);
    form->switchview(2);
    // Shown by hand, because a hidden list cannot take the focus.
    form->pane_headlines->show();
    form->panel_headlines->show();
    focusOn(list);
    QTest::keyClick(focused(), Qt::Key_Left); // the Full layout keeps the list's arrows
    EXPECT_EQ(focused(), list);

    // Ctrl or Alt with Up and Down move through the page only while the layout marker is 0.
    const struct {
        // The number given to switchview. Only 2, the Full layout, scrolls: Up gives -1 and Down
        // gives 1, with Ctrl or Alt alike. In layouts 1 and 0 nothing is recorded, yet the key is
        // still swallowed.
        int layout;
        Qt::Key key;
        Qt::KeyboardModifier modifier;
        std::vector<int> scrolls;
    } scrolls[] = {{2, Qt::Key_Up, Qt::ControlModifier, {-1}},
                   {2, Qt::Key_Down, Qt::AltModifier, {1}},
                   {1, Qt::Key_Down, Qt::ControlModifier, {}},
                   {0, Qt::Key_Up, Qt::AltModifier, {}}};
    for (const auto &c : scrolls) {
        form->switchview(c.layout);
        form->scrolls.clear();
        focusOn(tree);
        QTest::keyClick(focused(), c.key, c.modifier);
        EXPECT_EQ(form->scrolls, c.scrolls) << c.layout << " " << c.key;
        EXPECT_EQ(focused(), tree); // taken in every case: the tree did not move
    }

    // A text field keeps Ctrl+Left for itself.
    form->switchview(1);
    QLineEdit *field = form->edit_addfeedaddress;
    form->action_showaddfeedpanel("http://x.org/word");
    focusOn(field);
    // From the end of the text a jump by one word must lower the position. It would stay at the
    // end if the window took the key.
    field->setCursorPosition(static_cast<int>(field->text().size()));
    QTest::keyClick(field, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_LT(field->cursorPosition(), field->text().size());

    // Space on a page of the program's own goes to the next unread article; on an outside page not.
    const fs::path page = dataFolder / "cache" / "article7.htm";
    std::ofstream(page) << "<html><body>own page</body></html>";
    form->stack_right->setCurrentWidget(form->page_articles);
    const struct {
        QUrl url;
        int nextUnread;
    } spaces[] = {{QUrl::fromLocalFile(QString::fromStdString(page.string())), 1},
                  {QUrl(QString::fromStdString(server.url("/page.html"))), 0}};
    // The expected count runs on across the pages: one more after the program's own page,
    // unchanged after the outside one.
    int expected = form->nextUnread;
    for (const auto &c : spaces) {
        SCOPED_TRACE(c.url.toString().toStdString());
        bool loaded = false;
        auto connection =
            QObject::connect(form->WebBrowser1, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
        form->WebBrowser1->setUrl(c.url);
        ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, 20000));
        // The slot refers to a variable of this pass, so it must be gone before the pass ends. It
        // is connected before setUrl so that the signal cannot be missed.
        QObject::disconnect(connection);
        // The web view hands its focus to an inner widget that takes the keys. The view itself is
        // used only if there is no such widget.
        QWidget *browserFocus =
            form->WebBrowser1->focusProxy() ? form->WebBrowser1->focusProxy() : form->WebBrowser1;
        focusOn(browserFocus);
        QTest::keyClick(browserFocus, Qt::Key_Space);
        expected += c.nextUnread;
        EXPECT_EQ(form->nextUnread, expected);
    }

    // Ctrl+Left goes back only when the page says it can.
    ASSERT_TRUE(form->WebBrowser1->history()->canGoBack());
    const QUrl outsideUrl = form->WebBrowser1->url();
    QWidget *browserFocus =
        form->WebBrowser1->focusProxy() ? form->WebBrowser1->focusProxy() : form->WebBrowser1;
    form->ArticleView.FCanGoBack = false;
    focusOn(browserFocus);
    QTest::keyClick(browserFocus, Qt::Key_Left, Qt::ControlModifier);
    // That nothing happens cannot be waited for, so a wrong step back gets 300 ms to show itself.
    QTest::qWait(300);
    EXPECT_EQ(form->WebBrowser1->url(), outsideUrl);
    form->ArticleView.FCanGoBack = true;
    QTest::keyClick(browserFocus, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->WebBrowser1->url() != outsideUrl; }, 10000));
}

TEST_F(Shutdown, KeepInForegroundTriesTenTimesOrOneSecondAndTheWatchdogEndsTheGuard) {
    auto form = start(true, "KeepInForeground=1\n");
    QWidget other;
    other.resize(200, 100);
    other.show();
    // Another window holds the activation, so the form is not in front when the tries begin.
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    form->refuseForeground = true;

    int64_t clock = 0;
    int64_t step = 0;
    // Each reading moves the time on by step, so no real waiting is needed. With step 0 time
    // stands still and the limit of ten tries applies. With 300, one reading at the start and one
    // after each try give 300, 600, 900 and 1200 ms, so the fourth try is the last. With 2000 the
    // first try already passes the second.
    form->Shutdown.FClock = [&] { return clock += step; };
    const struct {
        int64_t step;
        int tries;
    } cases[] = {{0, 10}, {300, 4}, {2000, 1}};
    for (const auto &c : cases) {
        step = c.step;
        form->forceCalls = 0;
        // Armed again for each case, since one switch away uses the guard up, as the two checks at
        // the end of the loop show.
        form->ArmKeepInForeground();
        EXPECT_TRUE(form->timDeactivatewatchdog->isActive());
        EXPECT_EQ(form->timDeactivatewatchdog->interval(), 10000);
        // Sent by hand, so the test does not depend on the platform to report the change. The
        // tries have to be over when the call returns, as they are counted right after it.
        emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        EXPECT_EQ(form->forceCalls, c.tries) << c.step;
        EXPECT_FALSE(form->timDeactivatewatchdog->isActive());
        EXPECT_FALSE(form->Shutdown.FDeactivateArmed);
    }

    // Ten seconds on: the watchdog ends the guard; a later switch away is left alone.
    form->ArmKeepInForeground();
    form->forceCalls = 0;
    form->timDeactivatewatchdogTimer(); // as its timeout calls it
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(form->forceCalls, 0);

    // A window manager that lets the window come to the front ends the tries at once.
    form->refuseForeground = false;
    step = 0;
    form->ArmKeepInForeground();
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    // How soon the window counts as being in front is up to the platform, so only the bounds are
    // fixed.
    EXPECT_GE(form->forceCalls, 1);
    EXPECT_LE(form->forceCalls, 10);

    // Any other value of the setting arms nothing.
    form->kelpo1->Configuration->WriteString("KeepInForeground", "yes");
    form->ArmKeepInForeground();
    EXPECT_FALSE(form->timDeactivatewatchdog->isActive());
    EXPECT_FALSE(form->Shutdown.FDeactivateArmed);
}

TEST(MoreMenuGuard, TheButtonsRectangleWithExclusiveBounds) {
    const QRect button(100, 20, 50, 17); // left 100, top 20, 50 wide, 17 high
    const struct {
        // Both sides of each edge are tried. Across, 101 to 149 are inside, so the left edge 100
        // and 150 (left plus width) are out. Down, 21 to 37 are inside, so the lower bound is 38,
        // one more than top plus height.
        QPoint at;
        bool inside;
    } cases[] = {{{120, 30}, true},  {{100, 30}, false}, {{101, 30}, true}, {{149, 30}, true},
                 {{150, 30}, false}, {{120, 20}, false}, {{120, 21}, true}, {{120, 37}, true},
                 {{120, 38}, false}, {{10, 10}, false}};
    for (const auto &c : cases)
        EXPECT_EQ(mainwindow::InsideMoreButton(c.at, button), c.inside) << c.at.x() << "," << c.at.y();
}

TEST_F(Shutdown, TheMoreMenuGuardClosesTheMenuWhenTheCursorLeaves) {
    auto form = start();
    form->menu_more->addAction("Item");
    form->NyrvoButton2->setArrowVisible(true);
    emit form->NyrvoButton2->OnPopup();
    EXPECT_TRUE(form->timer_popupkiller->isActive());
    EXPECT_EQ(form->timer_popupkiller->interval(), 100);
    const QPoint overButton = form->NyrvoButton2->mapToGlobal(form->NyrvoButton2->rect().center());
    // The position is passed in, so the real cursor plays no part. Over the button, the guard
    // keeps running and the arrow stays.
    form->popupkillerAt(overButton);
    EXPECT_TRUE(form->timer_popupkiller->isActive());
    EXPECT_TRUE(form->NyrvoButton2->ArrowVisible());
    // A point near the window's lower left corner, away from the button. One such check must stop
    // the timer, hide the arrow and close the menu.
    form->popupkillerAt(form->mapToGlobal(QPoint(5, form->height() - 5)));
    EXPECT_FALSE(form->timer_popupkiller->isActive());
    EXPECT_FALSE(form->NyrvoButton2->ArrowVisible());
    EXPECT_FALSE(form->menu_more->isVisible());
}

TEST_F(Shutdown, TheBarButtonsKeepTheirPlaceFromTheRightEdge) {
    auto form = start();
    form->panel_browserbar->show();
    for (const int width : {900, 1200}) {
        form->resize(width, 650);
        QTest::qWait(20);
        const auto check = [](QWidget *bar, TNyrvoButton *outer, TNyrvoButton *inner, int margin) {
            // QRect::right() is the last pixel inside, hence the extra 1: in a bar 900 wide with a
            // margin of 12 the outer button ends at 887. The inner one ends 5 pixels before the
            // outer one begins.
            EXPECT_EQ(outer->geometry().right(), bar->width() - margin - 1)
                << outer->objectName().toStdString();
            EXPECT_EQ(inner->geometry().right(), outer->x() - 5 - 1) << inner->objectName().toStdString();
            EXPECT_GT(inner->width(), 0);
        };
        check(form->panel_infobar, form->NyrvoButton2, form->NyrvoButton1, 12);
        check(form->panel_browserbar, form->NyrvoButton4, form->NyrvoButton5, 7);
        // A longer caption asks for a new place.
        form->NyrvoButton1->setCaption(width == 900 ? "Next unread article" : "Next");
        form->NyrvoButton5->setCaption(width == 900 ? "Subscribe to this feed" : "Subscribe");
        QTest::qWait(20);
        check(form->panel_infobar, form->NyrvoButton2, form->NyrvoButton1, 12);
        check(form->panel_browserbar, form->NyrvoButton4, form->NyrvoButton5, 7);
    }
    // The picture is for looking at only; no check depends on it.
    fs::create_directories("/tmp/nyrvo-screens");
    form->grab().save("/tmp/nyrvo-screens/bar-buttons.png");
}

TEST_F(Shutdown, TheHandOverIsCutOnceAtItsStart) {
    auto form = start();
    const QByteArray big(1024 * 1024, 'a');
    const struct {
        // Only the exact text "restoreapplication" is the command; with a line break after it, it
        // is trimmed and taken as an address. The feed prefix goes in any letter case, but only at
        // the start, so "?f=feed:rss" keeps its own. The text stops at a zero byte, which is why
        // that row gives its length, 18. The bytes ff and fe become one replacement character
        // each, and a megabyte is cut to 1000 characters.
        QByteArray bytes;
        bool opens;
        QString field;
    } cases[] = {
        {"restoreapplication", false, {}},
        {"feed://x.org/rss", true, "x.org/rss"},
        {"FEED:http://x.org/a", true, "http://x.org/a"},
        {"http://x.org/?f=feed:rss", true, "http://x.org/?f=feed:rss"},
        {"  feed:x.org/r\r\n", true, "x.org/r"},
        {QByteArray("x.org/one\0feed:two", 18), true, "x.org/one"},
        {"x.org/\xff\xfe", true, QString("x.org/") + QChar(0xFFFD) + QChar(0xFFFD)},
        {big, true, QString(1000, 'a')},
        {"restoreapplication\n", true, "restoreapplication"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.left(40).toStdString());
        // Back to the articles page with an empty field, so that each row is judged by its own
        // hand-over and not by the one before it.
        form->stack_right->setCurrentWidget(form->page_articles);
        if (form->pane_addfeedbar)
            form->pane_addfeedbar->hide();
        form->edit_addfeedaddress->clear();
        form->WMCopyData(singleinstance::HandOverText(c.bytes));
        EXPECT_EQ(form->stack_right->currentWidget() == form->panel_addfeedbar, c.opens);
        if (c.opens) {
            EXPECT_EQ(form->edit_addfeedaddress->text(), c.field);
        }
    }
}

// Workers held by a trickling server: the close steps stop them in bounds while the closing window
// shows how far the stop has come.
TEST_F(Shutdown, TheClosingWindowShowsTheStopOfBusyWorkers) {
    testsupport::HttpTestServer server;
    server.on("/slow.xml", [](testsupport::HttpExchange &ex) {
        // The reply comes in small portions with pauses, so a worker stays inside its request
        // until the close stops it.
        ex.trickle(200, std::string(200000, ' '), std::chrono::milliseconds(50),
                   {{"Content-Type", "application/rss+xml"}});
    });
    auto form = start(true, "multiplethreads=1\n");
    form->kelpo1->SetThreadCount(5);
    kelpo::TDynIntArray ids;
    {
        kelpo::TTranWrapper tr(form->kelpo1->GetMainConnection());
        kelpo::TQueryWrapper q(&tr);
        tr.start();
        // Ten feeds for five workers, so there is still work queued when the close begins. The
        // number in the query gives each feed an address of its own.
        for (int i = 0; i < 10; ++i)
            ids.push_back(
                kelpo::GlobalDbHelper->InsertFeed(&q, "NaN", "", "Slow " + std::to_string(i),
                                                  server.url("/slow.xml") + "?n=" + std::to_string(i), 0));
        // Committed before the updates are queued, because other connections do not see rows of an
        // open transaction.
        tr.commit();
    }
    form->kelpo1->QueueFeedUpdates(ids, true);
    // Every worker is inside a request before the close.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() >= 5; }, 20000));
    form->kelpo1->Configuration->WriteString("closeaction", "1");

    QImage shot;
    int shownMaximum = 0, shownValue = -1;
    QTimer watcher;
    // close() returns only when the closing window has gone, so it can be seen only from inside
    // the event loop that runs meanwhile.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        TformClosingApp *w = form->ClosingWindow();
        if (!w || !shot.isNull() || !w->isVisible())
            return;
        const int value = w->ProgressBar1->value(), maximum = w->ProgressBar1->maximum();
        // Both ends are left out: an empty or a full bar would not prove that progress was shown.
        // The first picture that fits is kept.
        if (value > 0 && value < maximum) {
            shot = w->grab().toImage();
            shownMaximum = maximum;
            shownValue = value;
        }
    });
    // With an interval of 0 it fires on every round of the event loop, so that a short-lived value
    // is less likely to be missed.
    watcher.start(0);
    // The timers of the frame are stopped by the close; this one is the test's.
    form->close();
    ASSERT_TRUE(ended(*form));
    fs::create_directories("/tmp/nyrvo-screens");
    if (!shot.isNull())
        shot.save("/tmp/nyrvo-screens/closing-window.png");
    EXPECT_FALSE(shot.isNull()) << "the bar never stood between its ends";
    EXPECT_GT(shownMaximum, 1);
    EXPECT_GT(shownValue, 0);
}

} // namespace

int main(int argc, char **argv) {
    // Has to come before the application object is built.
    WebBrowserFix::PrepareBeforeApplication();
    // Settled before the application is built, since Qt picks its platform then. A value set by
    // the caller is kept; otherwise the tests run without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // Built after InitGoogleTest has taken its own options out of argv, and alive until all tests
    // have run, since the widgets need it.
    TNyrvoApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
