// The main window's way out and its window messages: the close request and the close steps, Exit,
// the save before exit, the session's end, the tray, session locks, the application-wide keys, the
// keep-in-front guard, the "More" menu guard and the placement of the information-bar buttons.
#include "main/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSessionManager>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include <chrono>
#include <cstdio>
#include <malloc.h>

#include "NyrvoButton.h"
#include "WebBrowserFix.h"
#include "functions.h"
#include "helperThreadMod.h"
#include "kelpo.h"
#include "lirgradpanel.h"
#include "main/articleview.h"
#include "main/linkprotocol.h"
#include "main/sessionwatch.h"
#include "main/stopsignals.h"
#include "windows/form_closequestion_unit.h"
#include "windows/form_closingApp.h"
#include "windows/formengine.h"

namespace {

// One step of the way out: its failure is swallowed so that the program always ends; the save steps
// say on standard error what they could not keep.
template <typename F> void closestep(const char *what, F &&f) {
    // The step runs on the caller's thread and returns normally whatever f throws, so the next
    // step always gets its turn. Values that f was to fill keep what they held before the throw.
    try {
        f();
    } catch (const std::exception &e) {
        // A null name makes the step silent; the save steps pass a name and so leave a trace.
        if (what)
            std::fprintf(stderr, "nyrvo: %s failed at exit: %s\n", what, e.what());
    } catch (...) {
        if (what)
            std::fprintf(stderr, "nyrvo: %s failed at exit\n", what);
    }
}

// A steady clock, so setting the system time cannot stretch or cut the one-second limit in
// FormDeactivate.
int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isTextEditor(const QWidget *w) {
    return qobject_cast<const QLineEdit *>(w) || qobject_cast<const QTextEdit *>(w) ||
           qobject_cast<const QPlainTextEdit *>(w);
}

// Null on either side gives false. The widget itself counts too, because isAncestorOf is false for
// a widget and itself.
bool within(const QWidget *outer, const QWidget *w) {
    return outer && w && (outer == w || outer->isAncestorOf(w));
}

} // namespace

namespace mainwindow {

// The "More" button's rectangle in form coordinates keeps its menu open; both bounds exclusive, the
// height one pixel more.
bool InsideMoreButton(const QPoint &p, const QRect &button) {
    // With a button at top 10, height 20, left 100 and width 50, y from 11 to 30 and x from 101 to
    // 149 count as inside. QRect's own last row is 29, so one row below the button still holds the
    // menu open.
    return p.y() > button.top() && p.y() < button.top() + button.height() + 1 && p.x() > button.left() &&
           p.x() < button.left() + button.width();
}

} // namespace mainwindow

// The application's event filter: the keys, the bars' resizes and the deactivation.
class Tform_Main::TApplicationEvents final : public QObject {
public:
    explicit TApplicationEvents(Tform_Main &form) : QObject(&form), F(form) {}

protected:
    // The filter sits on the application and sees the events of every object, so each case must
    // check who receives the event. A true result swallows the event; resizes end in false so that
    // the panels still get theirs.
    bool eventFilter(QObject *watched, QEvent *event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
            return F.ApplicationEvents1Message(watched, event);
        case QEvent::Resize:
            if (watched == F.panel_infobar)
                F.place_nybuttons();
            else if (watched == F.panel_browserbar)
                F.place_nybuttons2();
            break;
        default:
            break;
        }
        return false;
    }

private:
    Tform_Main &F;
};

void Tform_Main::installWindowMessages() {
    // FormDeactivate measures its time limit with this function, so it has to be set before the
    // guard can be armed.
    Shutdown.FClock = steadyMilliseconds;
    timer_popupkiller = new QTimer(this);
    timer_popupkiller->setObjectName("timer_popupkiller");
    timer_popupkiller->setInterval(100);
    connect(timer_popupkiller, &QTimer::timeout, this, &Tform_Main::timer_popupkillerTimer);
    // The timer runs only while the menu may be open: the popup starts it, and popupkillerAt stops
    // it once it has closed the menu.
    connect(NyrvoButton2, &TNyrvoButton::OnPopup, timer_popupkiller, qOverload<>(&QTimer::start));
    timDeactivatewatchdog = new QTimer(this);
    timDeactivatewatchdog->setObjectName("timDeactivatewatchdog");
    // Ten seconds is how long ArmKeepInForeground stays in force if the window never loses the
    // front.
    timDeactivatewatchdog->setInterval(10000);
    connect(timDeactivatewatchdog, &QTimer::timeout, this, &Tform_Main::timDeactivatewatchdogTimer);

    connect(NyrvoButton1, &TNyrvoButton::OnMoveNeeded, this, &Tform_Main::place_nybuttons);
    connect(NyrvoButton2, &TNyrvoButton::OnMoveNeeded, this, &Tform_Main::place_nybuttons);
    connect(NyrvoButton4, &TNyrvoButton::OnMoveNeeded, this, &Tform_Main::place_nybuttons2);
    connect(NyrvoButton5, &TNyrvoButton::OnMoveNeeded, this, &Tform_Main::place_nybuttons2);

    FTray->SetOnClick([this] { CoolTrayIcon1Click(); });
    FSessionWatch = std::make_unique<TSessionWatch>([this](int code) { sessionchange(code); });
    FStopSignals = std::make_unique<TStopSignals>([this](int) { QueryEndSession(); });

    FApplicationEvents = new TApplicationEvents(*this);
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(FApplicationEvents);
        if (auto *gui = qobject_cast<QGuiApplication *>(app)) {
            // Qt's session management answers for the session manager; the save is never refused.
            connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) {
                // After Exit or a stop signal the save has already been done, and a second request
                // must not repeat it.
                if (!Shutdown.FPrepared)
                    QueryEndSession();
            });
            connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                // FormDeactivate clears the armed flag before it handles events, so the state
                // changes it causes itself do not enter here again.
                if (state != Qt::ApplicationActive && Shutdown.FDeactivateArmed)
                    FormDeactivate();
            });
        }
    }
}

void Tform_Main::StartSessionServices() {
    // Both results are dropped on purpose of the flow: without stop signals or a bus the window
    // runs on, only without those messages.
    InstallStopSignals();
    if (FSessionWatch)
        FSessionWatch->ConnectToBuses();
}

bool Tform_Main::InstallStopSignals() {
    // False as well when installWindowMessages has not yet created the object.
    return FStopSignals && FStopSignals->Install();
}

// ---------------------------------------------------------------------------------------------
// Close request and close steps

void Tform_Main::closeEvent(QCloseEvent *event) {
    // The close steps ran (Exit, the session's end): the window only goes.
    if (EngineEvents.FClosing || FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

// True means more than permission: the close steps have already run by the time it returns. A
// prepared exit skips the question. Otherwise "closeaction" decides: "1" closes, "2" minimises,
// and anything else asks the user.
bool Tform_Main::FormCloseQuery() {
    bool canClose = true;
    if (!Shutdown.FPrepared) {
        std::string action;
        // A failed read leaves the action empty, which leads to the question and not to a silent
        // close.
        closestep(nullptr, [&] { action = readString("closeaction", "0"); });
        if (action == "2") {
            OnAppMinimize();
            canClose = false;
        } else if (action != "1") {
            Tform_closequestion question(this, TFormEngine{FTranslator.get(), kelpo1->Configuration.get()});
            const int answer = question.exec();
            if (answer == mrCancel) {
                canClose = false;
            } else if (answer == mrIgnore) {
                // Ignore is the answer that minimises and Cancel changes nothing; every other
                // answer closes.
                OnAppMinimize();
                canClose = false;
            }
        }
    }
    if (canClose)
        runclosesteps();
    return canClose;
}

// The order matters: timers stop first, then FClosing is set, the threads are stopped behind the
// progress window, the window's place is saved, and only then is the loop told to end. Each part
// is a step of its own, so a failure in one does not hold up the rest.
void Tform_Main::runclosesteps() {
    closestep(nullptr, [&] { closebubbles(); });
    closestep(nullptr, [&] {
        // The search goes through all descendants, so the panes' timers stop as well and no tick
        // lands in a half-closed program.
        for (QTimer *timer : findChildren<QTimer *>())
            timer->stop();
        if (kelpo1)
            kelpo1->SetUpdateTimerEnabled(false);
    });
    closestep(nullptr, [&] {
        // It has no parent, so it has to be deleted by hand at the end of these steps.
        FClosingWindow = new TformClosingApp(nullptr, TFormEngine{FTranslator.get(), nullptr});
    });
    // From here closeEvent accepts without asking, and QueryEndSession, Exit and the key filter
    // leave the closing program alone.
    EngineEvents.FClosing = true;
    closestep(nullptr, [&] {
        if (pane_headlines)
            pane_headlines->stoparticlefetch();
    });
    closestep(nullptr, [&] {
        hide();
        if (FClosingWindow) {
            FClosingWindow->show();
            FClosingWindow->PlaceOnScreen();
            FClosingWindow->SetProgress(1, 0);
        }
    });
    closestep(nullptr, [&] {
        // Stop is followed by a wait, so this thread has ended before the worker threads are
        // stopped. FStopped keeps a second run from stopping either of them again.
        if (FHelperThread && !Shutdown.FStopped) {
            FHelperThread->Stop();
            FHelperThread->WaitFor();
        }
    });
    closestep(nullptr, [&] {
        if (kelpo1 && !Shutdown.FStopped) {
            // The callback holds a guarded pointer: the window may never have been created, or may
            // be gone when a progress report comes.
            QPointer<TformClosingApp> window = FClosingWindow;
            kelpo1->StopWorkerThreads(true, [window](int32_t total, int32_t position) {
                if (window)
                    window->SetProgress(total, position);
            });
        }
        Shutdown.FStopped = true;
    });
    // In every case at the end.
    Shutdown.FStopped = true;
    // It runs after hide(), so it reads the geometry and state that the hidden window still keeps.
    closestep("the window's place", [&] { FormDestroy(); });
    closestep(nullptr, [&] {
        if (FClosingWindow) {
            FClosingWindow->close();
            delete FClosingWindow.data();
        }
    });
    terminateApplication();
}

void Tform_Main::terminateApplication() {
    // Set even when no loop is running, so the end is on record although quit() is not called.
    Shutdown.FTerminated = true;
    // Only a running loop is told to end: a quit with none would end the next modal loop at once.
    if (QCoreApplication::instance() && QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::quit();
}

// Asks about running downloads first, then saves, then closes. Any answer but Yes, closing the box
// included, returns before anything has been saved or stopped.
void Tform_Main::Exit1Click() {
    const int rows = enclosuredownloadrows();
    if (rows > 0) {
        const QString text = formengine::FormatNumber(
            QString::fromStdString(translatestring("0000AD3665F",
                                                   "There are %d downloads active. If you close application, "
                                                   "downloads will be cancelled. Do you still want to close "
                                                   "application?")),
            rows);
        // A hidden window, as when it sits in the tray, is not used as the parent of the box.
        QMessageBox box(QMessageBox::Warning, windowTitle(), text, QMessageBox::Yes | QMessageBox::No,
                        isVisible() ? this : nullptr);
        box.setObjectName("box_downloadsactive");
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    // This sets FPrepared, so the FormCloseQuery below closes without the close question.
    PrepareAppTermination();
    // The box ran a loop of its own in which the session's end may have done the close steps; they
    // must not run twice.
    if (!EngineEvents.FClosing && FormCloseQuery())
        hide();
}

// Reached from a stop signal and from the session manager's request. The save is done before this
// returns, while the close steps wait for the next turn of the loop.
void Tform_Main::QueryEndSession() {
    if (EngineEvents.FClosing)
        return;
    closestep(nullptr, [&] { FTray->SetVisible(false); });
    PrepareAppTermination();
    Shutdown.FPrepared = true;
    // The answer goes back first; the close steps follow from the loop.
    QTimer::singleShot(0, this, [this] {
        // Several requests can each leave a call waiting. The first one sets FClosing and the
        // others then do nothing.
        if (!EngineEvents.FClosing)
            FormCloseQuery();
    });
}

// Saves what the close steps would no longer find and marks the exit as prepared. Each part is a
// separate step, so one that fails costs only its own data. It closes nothing; FormCloseQuery has
// to follow.
void Tform_Main::PrepareAppTermination() {
    closestep(nullptr, [&] {
        timer_popupkiller->stop();
        FTray->SetVisible(false);
    });
    kelpo::TConfiguration *config = kelpo1 ? kelpo1->Configuration.get() : nullptr;
    closestep("the bubble's place", [&] {
        // The bubble's own geometry: its close stores it in percent of the work area.
        const auto &g = NotificationsState.FBubbleGeometry;
        config->WriteString("bubblewidth", std::to_string(g.width));
        config->WriteString("bubbleheight", std::to_string(g.height));
        config->WriteString("bubbleleft", std::to_string(g.left));
        config->WriteString("bubbletop", std::to_string(g.top));
        config->WriteString("bubblerelative", "1");
    });
    closestep("the list's columns", [&] {
        if (pane_headlines)
            pane_headlines->SaveColumns();
    });
    closestep("emptying the page cache", [&] {
        if (pane_articleview)
            pane_articleview->deleteCache();
    });
    closestep("the folder tree", [&] { kelpo1->FolderManagement->SaveTree(); });
    closestep("the selection", [&] {
        // One of the two ids is written and the other set to 0, so an earlier choice cannot remain
        // beside the new one. Folder 12 in focus gives selectedfilter 0 and selectedfolder 12.
        // Other kinds of node, or no focus, leave the stored pair as it was.
        const TFeedTreeNode *node = pane_feedtree ? pane_feedtree->FocusedNode() : nullptr;
        if (!node)
            return;
        if (node->Data.Kind == cNodeSmartFeed && node->Data.Filter) {
            config->WriteString("selectedfilter", std::to_string(node->Data.Filter->Id));
            config->WriteString("selectedfolder", "0");
        } else if (node->Data.Kind == cNodeFolder && node->Data.Folder) {
            config->WriteString("selectedfilter", "0");
            config->WriteString("selectedfolder", std::to_string(node->Data.Folder->Id));
        }
    });
    closestep("the unread counts", [&] {
        if (!pane_feedtree)
            return;
        // The build's "-1" write-back would otherwise meet these rows in another transaction.
        pane_feedtree->WaitForCountWriteBack();
        // One transaction for the whole tree.
        std::vector<kelpo::Tkelpo::TCustomVariableWrite> writes;
        // The writes are gathered first and stored with one call. A folder gives two rows, a smart
        // feed one, and the all-news node one under id 0: one all-news node, two smart feeds and
        // three folders make 1 + 2 + 6 = 9 writes.
        pane_feedtree->ForEachNode([&](TFeedTreeNode *node) {
            const auto &d = node->Data;
            const std::string count = std::to_string(d.UnreadCount);
            if (d.Kind == cNodeFolder && d.Folder) {
                // Whether a folder is open is known to the view, not taken from the node, so it is
                // asked through the model's index.
                const bool expanded =
                    pane_feedtree->tree_feeds->isExpanded(pane_feedtree->Model()->indexOf(node));
                writes.push_back({"folder", "expanded", d.Folder->Id, expanded ? "1" : "0"});
                writes.push_back({"folder", "unreadcount", d.Folder->Id, count});
            } else if (d.Kind == cNodeSmartFeed && d.Filter) {
                writes.push_back({"filter", "unreadcount", d.Filter->Id, count});
            } else if (d.Kind == cNodeAllNews) {
                writes.push_back({"allnews", "unreadcount", 0, count});
            }
        });
        kelpo1->setCustomVariables(writes);
    });
    // Set even if some of the steps failed: the exit goes on with what could be saved.
    Shutdown.FPrepared = true;
    Shutdown.FTag = 1;
}

void Tform_Main::FormDestroy() {
    if (!kelpo1 || !kelpo1->Configuration)
        return;
    kelpo::TConfiguration &config = *kelpo1->Configuration;
    // For a maximised window this is the rectangle it returns to, so the screen-filling size is
    // not stored as its ordinary one. The current geometry stands in when there is no valid normal
    // one.
    const QRect r = normalGeometry().isValid() ? normalGeometry() : geometry();
    config.WriteString("width", std::to_string(r.width()));
    config.WriteString("height", std::to_string(r.height()));
    config.WriteString("Left", std::to_string(r.x()));
    config.WriteString("Top", std::to_string(r.y()));
    // The window's own state; a window in the tray or minimised counts as minimised.
    const int state = Session.FMinimizedToTray || isMinimized() ? 1 : isMaximized() ? 2 : 0;
    // Minimised is tested before maximised, so a maximised window lying in the tray is stored as 1
    // and not as 2.
    config.WriteString("State", std::to_string(state));
}

// ---------------------------------------------------------------------------------------------
// Tray and minimise

void Tform_Main::changeEvent(QEvent *event) {
    // The base class handles the change first; the code below only reacts to its result.
    QMainWindow::changeEvent(event);
    // After the minimise is done: a hide inside it would be undone by the show that follows.
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The call comes later from the loop, and by then the window may have been
                // restored, sent to the tray or begun to close. All three are therefore checked
                // again.
                if (isMinimized() && !EngineEvents.FClosing && !Session.FMinimizedToTray)
                    OnAppMinimize();
            },
            Qt::QueuedConnection);
}

void Tform_Main::OnAppMinimize() {
    // The working set's trim: freed heap goes back to the system.
    closestep(nullptr, [] { ::malloc_trim(0); });
    if (!FTray || !FTray->Available()) {
        // No tray: a plain minimise to the taskbar.
        if (!isMinimized())
            showMinimized();
        // FMinimizedToTray stays false here, since the window is still in the taskbar and was not
        // hidden.
        return;
    }
    // A window never shown yet (start minimised) keeps the state the start-up read.
    const bool maximised = isVisible() || isMinimized() ? windowState().testFlag(Qt::WindowMaximized)
                                                        : Startup.FWindowState == 2;
    FTray->SetVisible(true);
    Session.FMinimizedToTray = true;
    // action_showmainform reads this to bring the window back as it was: 2 for maximised, 0 for
    // normal.
    Shutdown.FStateBeforeTray = maximised ? 2 : 0;
    hide();
}

// Brings the window back from the tray, from the taskbar or from behind other windows. The tray
// flag is cleared first, so a later minimise is handled as a new one.
void Tform_Main::action_showmainform() {
    Session.FMinimizedToTray = false;
    if (isVisible() && !isMinimized()) {
        raise();
        functions::ForceForegroundWindow(this);
        return;
    }
    const bool maximised = Shutdown.FStateBeforeTray == 2 || windowState().testFlag(Qt::WindowMaximized);
    // This replaces the whole set of state flags, which also drops the minimised one before the
    // window is shown.
    setWindowState(maximised ? Qt::WindowMaximized : Qt::WindowNoState);
    if (maximised)
        showMaximized();
    else
        showNormal();
    raise();
    functions::ForceForegroundWindow(this);
}

void Tform_Main::CoolTrayIcon1Click() {
    // A failure of the icon must not keep the window from coming back.
    closestep(nullptr, [&] { FTray->Animate(0); });
    action_showmainform();
}

// ---------------------------------------------------------------------------------------------
// Session changes

void Tform_Main::sessionchange(int code) {
    switch (code) {
    case 1:
    // Codes 3 and 4 are treated like 1 and 2, although the session watch has no constants for
    // them.
    case 3:
        Session.FAway = false;
        break;
    case 2:
    case 4:
    case 7:
        Session.FAway = true;
        break;
    case 8:
        Session.FAway = false;
        // Only the unlock brings up the waiting notifications, and only after FAway is cleared.
        // While the pause item is checked they keep waiting; a connect just ends the absence.
        if (!TrayItems.check_pausenotifications || !TrayItems.check_pausenotifications->isChecked())
            closestep(nullptr, [&] { showwaitingnotifications(); });
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Application-wide keys

bool Tform_Main::ApplicationEvents1Message(QObject *receiver, QEvent *event) {
    // The event passes through the window before it reaches the focused widget: it is judged once.
    QWidget *focus = QApplication::focusWidget();
    // Keys for dialogs and other windows fail the window test and go on to their own receivers.
    if (receiver != focus || !focus || focus->window() != this || EngineEvents.FClosing)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    const Qt::KeyboardModifiers mods = key->modifiers();
    const bool ctrlOrAlt = mods.testFlag(Qt::ControlModifier) || mods.testFlag(Qt::AltModifier);
    const bool inBrowser = within(WebBrowser1, focus);

    // Space on one of the program's own pages goes to the next unread article.
    if (key->key() == Qt::Key_Space && !ctrlOrAlt && inBrowser && isActiveWindow()) {
        // The test looks for the schemes anywhere in the address. A page such as about:blank has
        // none of them and moves on to the next unread article; on a web page Space stays with the
        // browser.
        const QString address = WebBrowser1->url().toString();
        if (!address.contains(QLatin1String("http://")) && !address.contains(QLatin1String("ftp://")) &&
            !address.contains(QLatin1String("https://"))) {
            action_nextunread();
            return true;
        }
        return false;
    }
    const int k = key->key();
    if (k != Qt::Key_Left && k != Qt::Key_Right && k != Qt::Key_Up && k != Qt::Key_Down)
        return false;
    // A text field keeps its own arrows (with Ctrl: word by word).
    if (isTextEditor(focus))
        return false;

    if (!ctrlOrAlt) {
        // In this layout the plain arrows stay with the focused widget.
        if (pane_articleview && pane_articleview->layout_three->isChecked())
            return false;
        QTreeView *list = pane_headlines ? pane_headlines->tree_items : nullptr;
        QTreeView *tree = pane_feedtree ? pane_feedtree->tree_feeds : nullptr;
        // Left goes from the list to the tree and Right from the tree to the list. Up and Down are
        // not taken here and move within each view.
        if (k == Qt::Key_Left && within(list, focus) && tree) {
            tree->setFocus(Qt::OtherFocusReason);
            return true;
        }
        if (k == Qt::Key_Right && within(tree, focus) && list) {
            const TFeedTreeNode *node = pane_feedtree->FocusedNode();
            // A node whose Children are empty is still no leaf while HasChildren is set. Right on
            // a collapsed node is left to the tree, which opens it; the next Right then goes to
            // the list.
            const bool leaf = !node || (node->Children.empty() && !node->HasChildren);
            if (leaf || tree->isExpanded(tree->currentIndex())) {
                list->setFocus(Qt::OtherFocusReason);
                return true;
            }
        }
        return false;
    }

    switch (k) {
    case Qt::Key_Left:
        // When there is no page to go back to, nothing happens, but the key is still swallowed by
        // the true at the end.
        if (ArticleView.FCanGoBack && WebBrowser1)
            WebBrowser1->back();
        break;
    case Qt::Key_Right:
        if (ArticleView.FCanGoForward && WebBrowser1)
            WebBrowser1->forward();
        break;
    default: {
        const int marker =
            pane_articleview && pane_articleview->Viewmode1 ? pane_articleview->Viewmode1->data().toInt() : 0;
        // Up passes -1 and Down 1. A marker other than 0 turns the scrolling off; a missing view
        // mode counts as 0.
        if (marker == 0)
            scrollnews(k == Qt::Key_Up ? -1 : 1);
        break;
    }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Keeping the window in front while a link opens outside

void Tform_Main::ArmKeepInForeground() {
    std::string keep;
    // If the setting cannot be read, the text stays empty and the guard is not armed.
    closestep(nullptr, [&] { keep = readString("KeepInForeground", "0"); });
    if (keep != "1")
        return;
    Shutdown.FDeactivateArmed = true;
    // Starting a running timer begins its interval anew, so each call gives a full ten seconds.
    timDeactivatewatchdog->start();
}

void Tform_Main::forceforeground() {
    functions::ForceForegroundWindow(this);
}

// Returns the number of tries made, at least 1, since the first is made before any condition is
// tested.
int Tform_Main::FormDeactivate() {
    // Disarmed before the loop, because the events handled inside it can report another state
    // change.
    timDeactivatewatchdog->stop();
    Shutdown.FDeactivateArmed = false;
    // Focus-stealing prevention may refuse for ever: ten tries or one second, whichever ends first.
    const int64_t start = Shutdown.FClock();
    int tries = 0;
    do {
        ++tries;
        forceforeground();
        // The activation arrives as an event, so isActiveWindow can only tell the outcome after
        // the events are handled.
        QCoreApplication::processEvents();
    } while (!isActiveWindow() && tries < 10 && Shutdown.FClock() - start < 1000);
    return tries;
}

// The window kept the front for the whole interval, so a later switch by the user must not be
// fought.
void Tform_Main::timDeactivatewatchdogTimer() {
    timDeactivatewatchdog->stop();
    Shutdown.FDeactivateArmed = false;
}

// ---------------------------------------------------------------------------------------------
// The "More" menu guard and the information-bar buttons

void Tform_Main::timer_popupkillerTimer() {
    popupkillerAt(QCursor::pos());
}

// Each early return leaves the timer running, so the cursor is judged again at the next tick. The
// menu closes only when the cursor is over neither the button, nor the menu, nor another menu.
void Tform_Main::popupkillerAt(const QPoint &globalCursor) {
    const QPoint local = mapFromGlobal(globalCursor);
    // Mapped to the form, because the button's own position is relative to its parent.
    const QRect button(NyrvoButton2->mapTo(this, QPoint(0, 0)), NyrvoButton2->size());
    if (mainwindow::InsideMoreButton(local, button))
        return;
    if (menu_more && menu_more->isVisible() && menu_more->geometry().contains(globalCursor))
        return;
    // This keeps the menu open while the cursor is over a submenu, which lies outside the menu's
    // own rectangle.
    if (qobject_cast<QMenu *>(QApplication::widgetAt(globalCursor)))
        return;
    if (menu_more)
        menu_more->close();
    timer_popupkiller->stop();
    NyrvoButton2->setArrowVisible(false);
}

void Tform_Main::place_nybuttons() {
    closestep(nullptr, [&] {
        // QRect::right() is the last column inside, so one is added to get the edge.
        const int width = panel_infobar->contentsRect().right() + 1;
        for (TNyrvoButton *b : {NyrvoButton1, NyrvoButton2})
            b->resize(b->sizeHint());
        const auto middle = [this](QWidget *b) { return (panel_infobar->height() - b->height()) / 2; };
        // Placed from the right, after the resize, because each x needs the final widths. With an
        // edge at 800 and widths 100 and 80, NyrvoButton2 lands at 800 - 12 - 100 = 688 and
        // NyrvoButton1 at 688 - 5 - 80 = 603.
        NyrvoButton2->move(width - 12 - NyrvoButton2->width(), middle(NyrvoButton2));
        NyrvoButton1->move(NyrvoButton2->x() - 5 - NyrvoButton1->width(), middle(NyrvoButton1));
    });
}

void Tform_Main::place_nybuttons2() {
    closestep(nullptr, [&] {
        const int width = panel_browserbar->contentsRect().right() + 1;
        for (TNyrvoButton *b : {NyrvoButton4, NyrvoButton5})
            b->resize(b->sizeHint());
        const auto middle = [this](QWidget *b) { return (panel_browserbar->height() - b->height()) / 2; };
        // Here NyrvoButton4 is the outer one, 7 from the edge: with 800 and widths 90 and 60 the
        // two land at 703 and 638.
        NyrvoButton4->move(width - 7 - NyrvoButton4->width(), middle(NyrvoButton4));
        NyrvoButton5->move(NyrvoButton4->x() - 5 - NyrvoButton5->width(), middle(NyrvoButton5));
    });
}

// ---------------------------------------------------------------------------------------------
// Addresses and files handed to the desktop

void Tform_Main::openurl(const std::string &address) {
    closestep(nullptr, [&] { functions::OpenUrlWithDesktop(address); });
}

// The desktop's default action only: a file is opened with its handler, never run as a program.
bool Tform_Main::executefile(const std::string &file, bool resolve) {
    // Stays false when the call throws, so a failure reads as not opened.
    bool done = false;
    closestep(nullptr, [&] {
        done = resolve ? functions::StartProtocolHandler(file) : functions::OpenUrlWithDesktop(file);
    });
    return done;
}

void Tform_Main::scrollnews(int delta) {
    // Without an article pane or its links the request is dropped.
    if (pane_articleview && pane_articleview->Links)
        pane_articleview->Links->scrollnews(delta, false);
}
