// The main window: the frame that owns the engine, the translator, the settings, the helper thread and
// the panes, and runs the start-up sequence. Each pane lives in its own class and reaches the others
// through the frame (panewiring.cpp); the hooks of panes not built yet do the minimum.
#pragma once

#include <QColor>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main/addfeedbar.h"
#include "main/articleview.h"
#include "main/attention.h"
#include "main/feedtree.h"
#include "main/headlines.h"
#include "main/notifications.h"
#include "main/sessionwatch.h"
#include "main/stopsignals.h"
#include "main/tray.h"
#include "qtdispatcher.h"
#include "windows/form_closingApp.h"

class QAction;
class QActionGroup;
class QLabel;
class QLineEdit;
class QMenu;
class QSlider;
class QSplitter;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;
class QToolBar;
class QToolButton;
class QSessionManager;
class THelperThread;
class TNyrvoButton;
class TNyrvoJobQueueItem;
class TTranslator;
class TWBUIWrapper;
class TWebBrowserFix;
class TlirgradientPanel;
class Tform_splashscreen;
class Tform_unreadupdateprogress;
class QDialog;
class QPainter;

namespace kelpo {
class Tkelpo;
class TFilter;
class TDbConnWrapper;
struct THttpRawDataReq;
struct TAddFeedExt_;
} // namespace kelpo

// What the program entry hands the window, and the seams of the tests.
struct TStartupContext {
    std::string programFolder; // the executable's folder (no trailing "/"); empty: /proc/self/exe's
    std::string programName;   // the executable's file name; empty: /proc/self/exe's
    QStringList arguments;     // the command line after the program
    // Called with each step number as the step begins; a throw fails the start-up at that step.
    std::function<void(int step)> onStep;
    // Makes the tray; empty: the desktop's (MakeTrayIndicator).
    TTrayFactory makeTray;
};

namespace mainwindow {

// The data folder rule: the program's folder when "<name less its extension, lower case>.ini" lies
// in it (portable), else the user's data folder of the product. Always ends with "/".
std::string DataFolderFor(const std::string &programFolder, const std::string &programName,
                          const std::string &productName);
bool IsPortable(const std::string &programFolder, const std::string &programName);
// The settings file's name the store opens: the program's file name in lower case, extension ".ini".
std::string SettingsFileName(const std::string &programName);
// The engine settings lines once written to firebird.conf, in their order.
std::vector<std::string> FirebirdConfLines(const std::string &addperformance);
// The fit of a stored window rectangle to the work area: sizes no larger than the area, the window
// moved inside it where it would lie outside.
QRect FitToWorkArea(const QRect &window, const QRect &workArea);

} // namespace mainwindow

class Tform_Main : public QMainWindow {
    Q_OBJECT
public:
    explicit Tform_Main(TStartupContext context = {}, QWidget *parent = nullptr);
    ~Tform_Main() override;

    // ---- start-up
    // Runs the start-up sequence. False when the program is to end: ExitCode() tells how.
    bool FormCreate();
    int ExitCode() const { return FExitCode; }
    // Shows the window as the stored state asks (normal, maximised) unless it went to the tray.
    void ShowAfterStartup();
    std::string getdatadirectory() const;
    void generatefirebirdconf(const std::string &addperformance);
    void changedatabaseforasync(const std::string &databaseFolder);
    void SetSplash(Tform_splashscreen *splash);

    // ---- hand-over of a second start (first form of the window message)
    void WMCopyData(const QString &payload);

    // ---- shutdown, tray, session and window messages (shutdown.cpp)
    // The close request: the question or closeaction, then the close steps. True when it closes.
    bool FormCloseQuery();
    void Exit1Click();
    void PrepareAppTermination();
    // The session ends (commit-data request, SIGTERM, SIGINT): saved, then closed without a question.
    void QueryEndSession();
    void FormDestroy();
    void CoolTrayIcon1Click();
    // Session codes: 1, 3 connect; 2, 4 disconnect; 7 lock; 8 unlock.
    void sessionchange(int code);
    // After the start-up: the stop signals' handlers (the engine's attach has taken them over) and
    // the session's buses.
    void StartSessionServices();
    bool InstallStopSignals();
    TSessionWatch *SessionWatch() const { return FSessionWatch.get(); }
    // The article view opens a link in the external browser: with KeepInForeground "1" the next
    // switch away within 10 s brings the window back.
    void ArmKeepInForeground();
    // Tries to come to the front; the number of tries (at most ten, within one second).
    int FormDeactivate();
    void timDeactivatewatchdogTimer();
    void timer_popupkillerTimer();
    void popupkillerAt(const QPoint &globalCursor);
    void openurl(const std::string &address);
    bool executefile(const std::string &file, bool resolve);
    // The application-wide key handling; true when the event is taken.
    bool ApplicationEvents1Message(QObject *receiver, QEvent *event);
    TformClosingApp *ClosingWindow() const { return FClosingWindow; }
    QTimer *timer_popupkiller = nullptr;
    QTimer *timDeactivatewatchdog = nullptr;

    // ---- hooks into concerns built elsewhere (virtual: the tests record them)
    virtual int enclosuredownloadrows();     // rows of the enclosure download list
    virtual void closebubbles();             // every open notification bubble
    virtual void showwaitingnotifications(); // by kind_notify, when new ids wait
    virtual void action_nextunread() {}
    virtual void scrollnews(int delta);
    virtual void forceforeground();

    // ---- texts
    void translateform(TTranslator &translator);
    std::string translatestring(const std::string &id, const std::string &englishDefault) const;

    // The messages the window shows; the default is a modal box. Tests record them instead.
    std::function<void(const QString &text, QMessageBox::Icon icon)> ShowMessage;

    // ---- hooks of the panes (each pane's owner replaces the body)
    // Feed tree: rebuilds the tree; true when every cached unread count was usable.
    bool update_feedtree(bool force);
    // Feed tree: selects and focuses the node of the smart feed or folder; false when none matches.
    bool selectnode(int32_t filterId, int32_t folderId);
    void selectfirstnode();
    void expandfirstnode();
    void sortfeeds(int mode);
    void changeunreadcountvisibility(bool visible);
    // Headline list: fills the list with the filter's articles.
    void fillview(kelpo::TFilter *filter);
    void Set_column_visibility(int tag, bool visible);
    void addattentioncolumn();
    // A star was toggled: the attention model is emptied and, while the rating is on, built again.
    void ResetAttentionModel();
    void applycolumnlayout();
    // Article view.
    void openarticle(int32_t articleId);
    void switchview(int layout);
    void changetextsize();
    // Add-feed bar: opens it with the address in its field.
    void action_showaddfeedpanel(const QString &address);
    // Search box.
    void place_searchbox();
    // Information bar.
    void place_nybuttons();
    void place_nybuttons2();
    // Unread counts.
    void VCLProcCallBack(TNyrvoJobQueueItem &job);
    void FJobThreadedEnded();
    // Notifications, tray and window.
    void trigger_enclosure_downloads();
    void OnAppMinimize();
    void action_showmainform();
    // Secondary windows.
    bool runfirstrunwizard(bool newDatabase, const std::string &language);
    // The previous version's subscription list the wizard offers to import: "subscriptions.xml" in the
    // program's folder, then in the user's data folder of the product (which wins); empty when none.
    std::string previoussubscriptionlist() const;
    void createarticletagsdialog();

    // ---- parts the panes and the tests reach
    kelpo::Tkelpo *kelpo1 = nullptr; // owned (FEngine)
    TTranslator *Translator() const { return FTranslator.get(); }
    TQtDispatcher &Dispatcher() { return FDispatcher; }
    TTrayIndicator *Tray() const { return FTray.get(); }
    THelperThread *HelperThread() const { return FHelperThread.get(); }

    // The panes (made once the translator of the start-up is settled, before the tree is built; the
    // article view with the frame).
    TFeedTree *pane_feedtree = nullptr;
    TAddFeedBar *pane_addfeedbar = nullptr;
    THeadlines *pane_headlines = nullptr;
    TArticleView *pane_articleview = nullptr;
    TAttention *AttentionRating() const { return FAttentionRating.get(); }
    QAction *action_discoverrelated = nullptr; // Ctrl+D, made with the panes

    // Notifications, the alert bubbles and the automatic enclosure downloads (main/notifications.cpp).
    TNotifications *pane_notifications = nullptr;
    TNotificationsState NotificationsState;
    TSessionFlags Session; // the session handling's away and tray flags, as the notifications read them
    // The decision on notifications, once a batch of feed updates has ended.
    void notificationdecision();
    void AnimateTrayIcon(int flag);
    void queueenclosures();
    void downloadselectedenclosure(int32_t enclosureId);
    void openselectedenclosure(int32_t enclosureId);
    QTimer *Timer_enclosure_download = nullptr;

    // The containers the panes go into.
    QWidget *panel_feedtree = nullptr;        // the feed tree (and the add-feed bar's discovery list)
    QWidget *panel_search = nullptr;          // the search box above the tree
    QWidget *panel_headlines = nullptr;       // the headline list
    QWidget *panel_addfeedbar = nullptr;      // the add-feed bar, in place of the list and the article
    QWidget *panel_smartfeededitor = nullptr; // the smart-feed editor, likewise
    QWidget *panel_managefeeds = nullptr;     // the manage-feeds panel, likewise
    QStackedWidget *stack_right = nullptr;    // the article pane and the three panels above
    QWidget *page_articles = nullptr;
    QSplitter *splitter_main = nullptr;     // tree | right-hand panel
    QSplitter *splitter_articles = nullptr; // headlines / article
    QWidget *panel_left = nullptr;
    QWidget *panel_right = nullptr;
    TlirgradientPanel *panel_infobar = nullptr;
    QWidget *panel_browserbar = nullptr;
    TWebBrowserFix *WebBrowser1 = nullptr; // the article view's browser
    QLabel *label_status = nullptr;        // status panel 1
    QLabel *label_name = nullptr;
    QLabel *label_unreadcount = nullptr;
    QLineEdit *edit_addfeedaddress = nullptr; // the add-feed bar's address field
    TNyrvoButton *NyrvoButton1 = nullptr;     // "Next unread"
    TNyrvoButton *NyrvoButton2 = nullptr;     // "More"
    TNyrvoButton *NyrvoButton3 = nullptr;     // "Back to feed"
    TNyrvoButton *NyrvoButton4 = nullptr;     // "Open in browser"
    TNyrvoButton *NyrvoButton5 = nullptr;     // "Subscribe"
    QToolBar *toolbar_main = nullptr;
    QSlider *slider_detail = nullptr;
    QToolButton *button_enclosures = nullptr;
    QMenu *menu_tray = nullptr;
    TTrayMenuItems TrayItems; // the tray menu's items
    QMenu *menu_more = nullptr;

    // Menu items the start-up sets.
    QAction *Preloadfeeds1 = nullptr;
    QAction *show_unread = nullptr; // "Hide read articles"
    QAction *Hidereadfeeds1 = nullptr;
    QAction *grp_nogroup = nullptr, *grp_date = nullptr, *grp_tag = nullptr, *grp_source = nullptr;
    QAction *layout_one = nullptr, *layout_two = nullptr, *layout_three = nullptr;
    QAction *col_flag = nullptr, *col_status = nullptr, *col_created = nullptr, *col_tag = nullptr,
            *col_source = nullptr, *col_creator = nullptr;
    QAction *Alphabeticalsort1 = nullptr, *Byunreadcount1 = nullptr, *Manualsort1 = nullptr;
    QAction *Downloadselectedarticles1 = nullptr;
    QAction *Help_subscribenews = nullptr, *Help_subscribeblog = nullptr;
    QAction *Exit2 = nullptr;
    QTimer *timer_checkupdate = nullptr;
    QTimer *Alertboxenginetimer = nullptr;

    // ---- state, grouped by the concern that writes it

    // Start-up sequence and data folder.
    struct TStartupState {
        std::string FProductName = "Nyrvo";
        std::string FVersion = "3.09";
        std::string FAcceptedVersion = "3.08";
        std::string FEdition;
        std::string FHomePageUrl, FDocumentationUrl, FDownloadUrl, FVersionCheckUrl, FDefaultOpmlUrl;
        int FLayout = 1; // "Wide"
        std::string FFontName;
        int FRtlSupport = 0;
        std::string FPresetOpmlFile;
        std::string FDataFolder;     // ends with "/"
        std::string FDatabaseFolder; // ends with "/"
        std::string FDatabaseFile;
        bool FNewDatabase = false;
        int FStartupStep = 0;
        std::string FNewSmartfeedName = "New smartfeed";
        std::string FHostCss;
        bool FUseCache = false;
        int FWindowState = 0; // 0 normal, 1 minimised, 2 maximised
        // How long the steps took, for the start-up benchmark.
        std::map<int, double> FStepMs;
        double FLoadTreeMs = 0;
        std::string FFirebirdConf; // the lines given to every attach
    } Startup;

    // Shutdown, tray and window messages.
    struct TShutdownState {
        bool FPrepared = false;
        int FStateBeforeTray = 0;
        bool FStopped = false;                          // helper thread and workers stopped
        int FTag = 0;                                   // the form's tag: 1 once prepared
        bool FTerminated = false;                       // the application was told to end
        bool FDeactivateArmed = false;
        // Milliseconds of a steady clock; the keep-in-front bound reads it.
        std::function<int64_t()> FClock;
    } Shutdown;

    // Notifications and the alert bubble.
    struct TNotificationState {
        int FBubbleSeconds = 10;
        int FDefaultPlaySounds = 1;
        int FDefaultOpenLinkInDefaultBrowser = 0;
        int FDefaultKindNotify = 0;
        int FDefaultRunOnStartup = 0;
        double FLastNotification = 0; // none yet
        bool FDeferred = false;
        std::vector<int32_t> FAlertQueue;
        // Bubble geometry: left and top in percent of the work area when relative, else pixels.
        struct {
            bool relative = false;
            int left = -1, top = -1, width = -1, height = -1;
        } FBubbleGeometry;
    } Notifications;

    // Engine events (the failing feeds and their highlighting are the tree's state below).
    struct TEngineEventState {
        bool FClosing = false;
        bool FUpdating = false;         // a feed batch runs: the status bar animates
        bool FImportInProgress = false; // the feed-import frame subscribes many feeds
        int FTickCount = 0;        // update ticks since the last trim of the working set
        int FAnimationFrame = 0;
        // Re-entrant: the enclosure question and the credentials prompt run a modal loop.
        std::recursive_mutex FEventLock;
        // The enclosure download list's rows (the list itself belongs to the notifications).
        struct TEnclosureRow {
            std::string Url;
            int32_t BytesTotal = 0, BytesDownloaded = 0;
            bool Cancel = false; // the user's cancel mark
        };
        std::vector<TEnclosureRow> FEnclosureRows;
        // Hooks into concerns built elsewhere; each may be empty.
        std::function<void()> OnNotificationDecision;  // once no feed job is left
        std::function<void()> OnEnclosureRowsChanged;  // the list is to be sized and repainted
        std::function<void(uint32_t encId)> OnEnclosureBrowserRefresh;
        // The enclosure question (Yes: true); the default is a modal box.
        std::function<bool(const QString &text)> AskYesNo;
        // Shows the credentials window modally; true when it was confirmed. The default runs it.
        std::function<bool(QDialog &form)> RunModal;
        // A processed feed arriving while one is handled (the list's fill runs the message loop)
        // waits until that one is done: each rebuilds the tree the other holds nodes of.
        bool FInFeedProcessed = false;
        std::deque<std::function<void()>> FWaitingFeedEvents;
    } EngineEvents;

    // Feed tree: the pane's state and the frame's own.
    struct TFeedTreeFrameState : ::TFeedTreeState {
        int FTreeWidth = 245;
        int FSortFeeds = 0;
        // The tree's image indexes.
        int FImageOneFeed = 50, FImageOneFeedNew = 70, FImageSmartFeed = 61, FImageSmartFeedNew = 71,
            FImageSmartFeedEmpty = 59, FImageFolder = 1, FImageFolderNew = 69, FImageOpmlFolder = 72;
    } FeedTree;

    // Headline list: the pane's state and the frame's own.
    struct THeadlineFrameState : ::THeadlinesState {
        bool FAutoResize = true;
        int FGroupMode = 2;
        QStringList FColumnCaptions; // columns 2 to 7
        std::map<int, bool> FColumnVisible;
    } Headlines;

    // Attention rating (its settings and model are the rating object's, AttentionRating()).
    struct TAttentionState {
        std::vector<int> FRatings{0}, FWeights{0}; // the two one-element arrays of the rating
    } Attention;

    // Article view.
    TArticleViewState ArticleView;

    // The unread label's count.
    int32_t FUnreadLabelCount = 0;

    // Unread counts.
    struct TUnreadState {
        bool FTimerSwitchedOn = false;
        // One look-up of the articles' feeds serves every one-feed node and the folders made only of
        // them; off: every node is counted by its filter.
        bool FFeedLookup = true;
        // With the look-up: the other smart feeds are matched against the articles all at once, in
        // one statement; off: one count per node.
        bool FMatchAtOnce = true;
        // The helper thread's own connection for its counts (made and used there).
        std::shared_ptr<kelpo::TDbConnWrapper> FCountConnection;
        // The user-interface thread's own for the adjustments, with its statements kept prepared.
        std::shared_ptr<kelpo::TDbConnWrapper> FAdjustConnection;
    } UnreadCounts;

    // Colours of the information bar, the search panel and the custom controls.
    struct TColourState {
        QColor infobarBegin{0, 104, 165}, infobarEnd{0, 126, 195};
        QColor unreadLabel{129, 190, 224};
        QColor searchBegin{128, 128, 128}, searchEnd{128, 128, 128};
        QColor searchText{128, 128, 128};
        QColor buttonBack, buttonHover;
        QColor custom1{254, 216, 145}, custom2{255, 196, 92}, white{255, 255, 255}, black{0, 0, 0};
    } Colours;

    // ---- engine events and update commands (engineevents.cpp)
    void kelpo1OnFeedProcessed(uint32_t threadID, int32_t jobCount, const std::string &url, int32_t feedId,
                               const std::string &feedTitle, int32_t items, kelpo::TFeedOpType feedOperation,
                               void *userData, int32_t httpRCode, int32_t deletedItems,
                               kelpo::TErrorCategory errCat, const std::string &errMsg,
                               const kelpo::TDynIntArray &articleIds);
    void kelpo1NoNeedForUpdate(int32_t feedId, const std::string &feedTitle);
    void kelpo1NotArticleIdsBeforeDelete(uint32_t threadID, int32_t feedId, const kelpo::TDynIntArray &articleIds);
    void kelpo1SmrtUpdateTimer(int32_t itemsToCheck);
    void kelpo1HttpAuthenticate(uint32_t threadID, kelpo::TFeedOpType operation, const std::string &url,
                                int32_t itemId, kelpo::TQueueJobTypes jobtype, std::string &username,
                                std::string &password);
    void kelpo1Downloading(uint32_t threadID, int32_t bytesDownloaded, int32_t bytesTotal, const std::string &url,
                           int32_t parentItemId, int32_t itemId, kelpo::TQueueJobTypes jobtype,
                           bool &terminateDownload);
    void kelpo1EnclosureDownloaded(uint32_t threadID, uint32_t encID, const std::string &url);
    void kelpo1RawDataDownloaded(int32_t threadId, const std::string &url, const std::string &errorMsg,
                                 int32_t errorCode, const std::string &retContentType, int64_t retContentSize,
                                 kelpo::THttpRawDataReq *rawDataRec);
    void kelpo1OPMLImportStarted(const std::string &fileName);
    void kelpo1OPMLNodeProcessingStart(int32_t itemsTotal);
    void kelpo1OPMLImportEnded(const std::string &fileName);
    void action_updateallfeedsExecute();
    void Updateallfeeds1Click() { action_updateallfeedsExecute(); }
    void updatefeedsinfilter();
    void timer_animationTimer();
    void StatusBar1DrawPanel(QPainter &painter, const QRect &rect);
    QAction *action_updateallfeeds = nullptr; // Ctrl+Shift+F5
    QAction *Updatefeed1 = nullptr;           // "Update feed", on the selected node
    QTimer *timer_animation = nullptr;
    QWidget *panel_animation = nullptr; // status panel 0
    QLabel *image_newitems = nullptr;   // the information bar's "new items" image

    // ---- unread counts (unreadcounts.cpp)
    void update_unreadcount(TFeedTreeNode *node, int32_t feedId, int32_t countHint, bool markNew,
                            bool foldersOnly, bool singleNode, bool force);
    void update_unreadcount2(TFeedTreeNode *node, const kelpo::TDynIntArray &articleIds,
                             const kelpo::TDynIntArray &feedIds, int sign, bool markNew, bool resort);
    // The adjustments' own connection, attached on first use (null when it cannot be).
    kelpo::TDbConnWrapper *adjustconnection();
    void paint_unreadcount(int32_t count);
    // Every count anew, with the progress window (after synchronisation and the Options dialog).
    void recountallunread();
    TFeedTreeNode *firstvisiblenode() const;
    Tform_unreadupdateprogress *form_unreadupdateprogress = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildFrame();
    void buildMenus();
    void buildStatusBar();
    QAction *addMenuAction(QMenu *menu, const char *objectName, const char *text);
    QMenu *addSubMenu(QMenu *parent, const char *objectName, const char *text);
    void registerText(QObject *object, const char *property, const char *text);
    void setStep(int step);
    std::string readString(const std::string &key, const std::string &defaultValue);
    int readInteger(const std::string &key, int defaultValue);
    void createDefaultSmartFeeds();
    void applyWindowGeometry();
    void stopEngine();
    void FormShow();
    // panewiring.cpp
    class TPaneHost;
    struct TPaneHostDeleter {
        void operator()(TPaneHost *host) const;
    };
    void createArticleView();
    void createPanes();
    void createNotifications(); // main/notifications.cpp
    class TNotificationsAdapter;
    void syncLayoutItems(int layout);
    // shutdown.cpp
    class TApplicationEvents;
    void installWindowMessages();
    void runclosesteps();
    void terminateApplication();
    // engineevents.cpp: the twelve handlers bound, the commands and the animation made.
    void bindengineevents();
    void handlefeedprocessed(uint32_t threadID, int32_t jobCount, const std::string &url, int32_t feedId,
                             const std::string &feedTitle, int32_t items, kelpo::TFeedOpType feedOperation,
                             void *userData, kelpo::TErrorCategory errCat, const std::string &errMsg,
                             const kelpo::TDynIntArray &articleIds);
    void subscriptionprocessed(int32_t feedId, const std::string &url, const std::string &feedTitle,
                               kelpo::TAddFeedExt_ *ext, const std::string &errMsg);
    bool showsnewarticles(const TFeedTreeNode *node, const kelpo::TDynIntArray &articleIds);
    void setstatustext(const std::string &text);
    // unreadcounts.cpp
    void bindunreadcounting(THelperThread &thread);
    void resortbyunread();

    TStartupContext FContext;
    int FExitCode = 0;
    // The dispatcher goes last: the engine and the helper thread hand their work to it.
    TQtDispatcher FDispatcher;
    std::unique_ptr<TTranslator> FTranslator;
    std::unique_ptr<kelpo::Tkelpo> FEngine;
    std::unique_ptr<THelperThread> FHelperThread;
    std::unique_ptr<TPaneHost, TPaneHostDeleter> FPaneHost;
    std::unique_ptr<TAttention> FAttentionRating;
    std::unique_ptr<TTrayIndicator> FTray;
    std::unique_ptr<TSessionWatch> FSessionWatch;
    std::unique_ptr<TStopSignals> FStopSignals;
    QPointer<TformClosingApp> FClosingWindow;
    QObject *FApplicationEvents = nullptr; // a child: the application's event filter
    QPointer<Tform_splashscreen> FSplash;
    QStringList FStringList1, FStringList2; // the window's working lists
    struct TTextEntry {
        QPointer<QObject> object;
        const char *property;
        std::string english;
    };
    std::vector<TTextEntry> FTexts; // the translation table, in the order of the form
};
