/*
 * Builds the main window, runs the start-up sequence that brings its database, settings and panes
 * to life, and takes them apart again. The constructor makes the frame from built-in values and
 * creates the engine; FormCreate then loads the settings, opens the database, makes the panes and
 * restores the stored state, in numbered steps whose order matters. ShowAfterStartup shows the
 * result, and WMCopyData receives the text of a second start. Settings pass through readString and
 * readInteger, texts through the translator, and stopEngine ends the threads both after a failed
 * start and in the destructor.
 */
#include "main/mainwindow.h"
#include "main/programentry.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "NyrvoButton.h"
#include "UWBUIWrapper.h"
#include "WebBrowserFix.h"
#include "functions.h"
#include "helperThreadMod.h"
#include "kelpo.h"
#include "lirgradpanel.h"
#include "platform/firebird_session.h"
#include "productwebserver.h"
#include "translatorClass.h"
#include "windows/form_splashscreen_unit.h"

namespace fs = std::filesystem;

namespace {

// Both translatestring and translateform look texts up under this class name, so changing it
// changes the key of every lookup made here.
constexpr const char *kClassName = "Tform_Main";
// Appended to the database folder both by changedatabaseforasync and by the CreateDatabase call in
// step 16, so the two work on the same file.
constexpr const char *kDatabaseFileName = "rssengine.fdb";

std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    // Empty or all-blank text ends here; going on would call substr with npos as the start, which
    // throws std::out_of_range.
    if (b == std::string::npos)
        return std::string();
    // The length is last minus first plus one: for "  ab \n" the first kept index is 2 and the
    // last is 3, so two characters are copied.
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
    // values, which a plain char can give for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string withSlash(std::string folder) {
    // An empty folder also gets the slash and becomes "/", so the result is never empty and ends
    // in exactly the slash that callers append file names to.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// The error_code overload reports a missing or unreadable path as false instead of throwing, so
// callers can pass a folder name straight from the settings.
bool isDirectory(const std::string &path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

bool isFile(const std::string &path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Reads the link that Linux keeps to the running executable. If the link can't be read the result
// is an empty string, not an exception.
std::string selfExe() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

// The system's icon font size, which the trees take at least.
int iconFontPointSize() {
    // Qt gives -1 here when the font's size is set in pixels; the comparison in step 2 is then
    // false for any window font with a point size, and no size is forced.
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSize();
}

} // namespace

namespace mainwindow {

std::string SettingsFileName(const std::string &programName) {
    // The name is lowered before the extension is replaced, so "Nyrvo.EXE" gives "nyrvo.ini". On a
    // case-sensitive file system the settings file must therefore have a lower-case name to be
    // found.
    std::string name = lower(programName);
    const size_t dot = name.rfind('.');
    // A dot in first place is part of the name and not the start of an extension: ".nyrvo" becomes
    // ".nyrvo.ini", while "a.b.c" loses its last part only and becomes "a.b.ini".
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name + ".ini";
}

// A program counts as portable when its settings file lies beside it. The disk is asked on each
// call, so creating or removing that file between two calls changes the answer, and with it the
// folders the callers choose.
bool IsPortable(const std::string &programFolder, const std::string &programName) {
    return isFile(withSlash(programFolder) + SettingsFileName(programName));
}

// A portable program keeps its data in its own folder, others in the application data folder of
// the product. Both branches end with a slash, which getdatadirectory's callers rely on.
std::string DataFolderFor(const std::string &programFolder, const std::string &programName,
                          const std::string &productName) {
    if (IsPortable(programFolder, programName))
        return withSlash(programFolder);
    return withSlash(functions::GetAppDataFolder(productName));
}

std::vector<std::string> FirebirdConfLines(const std::string &addperformance) {
    // The comparison is exact, so "True" or "yes" counts as off and gives the smaller page cache.
    const bool performance = addperformance == "1" || addperformance == "true";
    return {performance ? "DefaultDbCachePages = 5000" : "DefaultDbCachePages = 1800",
            "SortMemBlockSize = 2097152",
            "DeadlockTimeout = 18",
            "LockMemSize = 307200",
            "LockHashSlots = 130",
            "MaxUnflushedWrites = 100",
            "MaxUnflushedWriteTime = 5"};
}

// Shrinks the window to the area first and moves it afterwards. With an area of 1920 by 1040 at
// 0,0, a 900 by 650 window at 1500,700 has its right edge at 2399 and its bottom at 1349, so it is
// moved to 1020,390.
QRect FitToWorkArea(const QRect &window, const QRect &area) {
    // Without a usable area the window is returned unchanged. The test also keeps std::clamp below
    // from being given an upper bound under its lower bound of 1, which is undefined.
    if (area.width() <= 0 || area.height() <= 0)
        return window;
    QRect r = window;
    r.setWidth(std::clamp(r.width(), 1, area.width()));
    r.setHeight(std::clamp(r.height(), 1, area.height()));
    if (r.right() > area.right())
        r.moveRight(area.right());
    if (r.bottom() > area.bottom())
        r.moveBottom(area.bottom());
    // The left and top edges are checked last. Because the size already fits the area, moving the
    // window right or down here can't push the opposite edge out again.
    if (r.left() < area.left())
        r.moveLeft(area.left());
    if (r.top() < area.top())
        r.moveTop(area.top());
    return r;
}

} // namespace mainwindow

// ---------------------------------------------------------------------------------------------
// Construction: built-in values and the frame

Tform_Main::Tform_Main(TStartupContext context, QWidget *parent)
    : QMainWindow(parent), FContext(std::move(context)) {
    setObjectName("form_main");
    const std::string exe = selfExe();
    // Folder and name are taken from the running executable only where the context leaves them
    // empty, so a caller can set either one on its own.
    if (FContext.programFolder.empty())
        FContext.programFolder = fs::path(exe).parent_path().string();
    if (FContext.programName.empty())
        FContext.programName = fs::path(exe).filename().string();

    // Addresses on the product's server (unset while its base is unset).
    const std::string base = productwebserver::kBaseAddressDefault;
    Startup.FHomePageUrl = productwebserver::HomePageUrl(base);
    Startup.FDocumentationUrl = productwebserver::DocumentationUrl(base);
    Startup.FDownloadUrl = productwebserver::DownloadUrl(base);
    Startup.FDefaultOpmlUrl = productwebserver::DefaultSubscriptionListUrl(base);
    Colours.buttonBack = NyrvoButton::clGray();
    Colours.buttonHover = NyrvoButton::clMedGray();

    // The engine keeps working through FDispatcher, and kelpo1 is a plain pointer to the object
    // FEngine owns. It is set before buildFrame so that whatever the frame creates can already
    // reach the engine.
    FEngine = std::make_unique<kelpo::Tkelpo>(&FDispatcher);
    kelpo1 = FEngine.get();
    buildFrame();
    installWindowMessages();
    // FormCreate reports its failures through this, often before the window is shown, so the box
    // takes the window as parent only when it is visible. exec runs its own event loop and returns
    // when the user closes the box, which holds up the start until then.
    ShowMessage = [this](const QString &text, QMessageBox::Icon icon) {
        QMessageBox box(icon, QString(), text, QMessageBox::Ok, isVisible() ? this : nullptr);
        box.exec();
    };
}

// The order of destruction follows who uses whom: first the source of events, then the threads,
// then the panes, and the engine last.
Tform_Main::~Tform_Main() {
    // No event reaches the frame's handlers while it is taken apart.
    delete FApplicationEvents;
    FApplicationEvents = nullptr;
    stopEngine();
    // FTranslator goes with the window's members, so the global pointer is cleared to keep it from
    // dangling. It is left alone when it points to another translator.
    if (translatorClass::MainTranslator() == FTranslator.get())
        translatorClass::SetMainTranslator(nullptr);
    // The helper thread's callbacks call kelpo1 and this window, so the object goes while both
    // still exist. stopEngine above has already waited for the thread to end.
    FHelperThread.reset();
    // The panes go before the engine and the state they point into.
    delete pane_addfeedbar;
    delete pane_headlines;
    delete pane_feedtree;
    delete pane_articleview;
    pane_addfeedbar = nullptr;
    pane_headlines = nullptr;
    pane_feedtree = nullptr;
    pane_articleview = nullptr;
    // It was made with the engine's pointer, so it is released before the engine is.
    FAttentionRating.reset();
    FPaneHost.reset();
    FEngine.reset();
    kelpo1 = nullptr;
}

void Tform_Main::SetSplash(Tform_splashscreen *splash) {
    FSplash = splash;
}

// Shows the English text at once and remembers object, property and text, so that translateform
// can replace it later. The English text doubles as the lookup key, so rewording it here also
// changes which translation is found.
void Tform_Main::registerText(QObject *object, const char *property, const char *text) {
    object->setProperty(property, QString::fromUtf8(text));
    FTexts.push_back({object, property, text});
}

QAction *Tform_Main::addMenuAction(QMenu *menu, const char *objectName, const char *text) {
    QAction *action = menu->addAction(QString());
    action->setObjectName(objectName);
    registerText(action, "text", text);
    return action;
}

// Without a parent the menu goes to the menu bar. The text is registered on the menu's action,
// because a QMenu takes its title from there.
QMenu *Tform_Main::addSubMenu(QMenu *parent, const char *objectName, const char *text) {
    QMenu *menu = parent ? parent->addMenu(QString()) : menuBar()->addMenu(QString());
    menu->setObjectName(objectName);
    registerText(menu->menuAction(), "text", text);
    return menu;
}

// Builds left side, right side, menus, status bar and tray in that order. buildMenus attaches a
// menu to NyrvoButton2, buildStatusBar uses pane_articleview, and the tray needs menu_tray, so
// none of them can move ahead of the part it uses. Sizes and texts are built-in ones, which
// FormCreate replaces from the settings.
void Tform_Main::buildFrame() {
    registerText(this, "windowTitle", "Nyrvo");
    resize(900, 650);

    // Left: the search box over the feed tree.
    panel_left = new QWidget;
    panel_left->setObjectName("panel_left");
    auto *left = new QVBoxLayout(panel_left);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    panel_search = new QWidget;
    panel_search->setObjectName("panel_search");
    new QVBoxLayout(panel_search);
    panel_search->layout()->setContentsMargins(0, 0, 0, 0);
    panel_feedtree = new QWidget;
    panel_feedtree->setObjectName("panel_feedtree");
    new QVBoxLayout(panel_feedtree);
    panel_feedtree->layout()->setContentsMargins(0, 0, 0, 0);
    left->addWidget(panel_search);
    // The stretch of 1 gives the tree the height that the search box above it leaves over.
    left->addWidget(panel_feedtree, 1);

    // Right: the information bar over the article pane or one of the panels that take its place.
    panel_right = new QWidget;
    panel_right->setObjectName("panel_right");
    auto *right = new QVBoxLayout(panel_right);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    panel_infobar = new TlirgradientPanel;
    panel_infobar->setObjectName("panel_infobar");
    panel_infobar->setFixedHeight(34);
    auto *info = new QHBoxLayout(panel_infobar);
    info->setContentsMargins(10, 4, 12, 4);
    label_name = new QLabel;
    label_name->setObjectName("label_name");
    registerText(label_name, "text", "Welcome!");
    QFont nameFont = label_name->font();
    nameFont.setBold(true);
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.25);
    label_name->setFont(nameFont);
    label_unreadcount = new QLabel;
    label_unreadcount->setObjectName("label_unreadcount");
    NyrvoButton1 = new TNyrvoButton;
    NyrvoButton1->setObjectName("NyrvoButton1");
    // The caption is registered for later translation and also set through setCaption, the same
    // pair of calls translateform makes for a TNyrvoButton.
    registerText(NyrvoButton1, "caption", "Next unread");
    NyrvoButton1->setCaption(QStringLiteral("Next unread"));
    NyrvoButton2 = new TNyrvoButton;
    NyrvoButton2->setObjectName("NyrvoButton2");
    NyrvoButton2->setCaption(QStringLiteral("More"));
    info->addWidget(label_name);
    info->addSpacing(8);
    info->addWidget(label_unreadcount);
    info->addStretch(1);
    // The two buttons are placed by place_nybuttons, from the bar's right edge.
    NyrvoButton1->setParent(panel_infobar);
    NyrvoButton2->setParent(panel_infobar);
    right->addWidget(panel_infobar);

    stack_right = new QStackedWidget;
    stack_right->setObjectName("stack_right");
    page_articles = new QWidget;
    page_articles->setObjectName("page_articles");
    auto *articles = new QVBoxLayout(page_articles);
    articles->setContentsMargins(0, 0, 0, 0);
    splitter_articles = new QSplitter(Qt::Vertical);
    splitter_articles->setObjectName("splitter_articles");
    panel_headlines = new QWidget;
    panel_headlines->setObjectName("panel_headlines");
    new QVBoxLayout(panel_headlines);
    panel_headlines->layout()->setContentsMargins(0, 0, 0, 0);
    auto *articlePane = new QWidget;
    articlePane->setObjectName("panel_article");
    auto *articleLayout = new QVBoxLayout(articlePane);
    articleLayout->setContentsMargins(0, 0, 0, 0);
    articleLayout->setSpacing(0);
    panel_browserbar = new QWidget;
    panel_browserbar->setObjectName("panel_browserbar");
    auto *browserBar = new QHBoxLayout(panel_browserbar);
    browserBar->setContentsMargins(4, 2, 7, 2);
    NyrvoButton3 = new TNyrvoButton;
    NyrvoButton3->setObjectName("NyrvoButton3");
    NyrvoButton4 = new TNyrvoButton;
    NyrvoButton4->setObjectName("NyrvoButton4");
    NyrvoButton5 = new TNyrvoButton;
    NyrvoButton5->setObjectName("NyrvoButton5");
    browserBar->addWidget(NyrvoButton3);
    browserBar->addStretch(1);
    // Placed by place_nybuttons2.
    NyrvoButton5->setParent(panel_browserbar);
    NyrvoButton4->setParent(panel_browserbar);
    panel_browserbar->hide(); // shown while an outside page is open
    articleLayout->addWidget(panel_browserbar);
    // Must run before pane_articleview is put into the layout below and before buildStatusBar,
    // which hands the status bar to that pane.
    createArticleView();
    articleLayout->addWidget(pane_articleview, 1);
    splitter_articles->addWidget(panel_headlines);
    splitter_articles->addWidget(articlePane);
    // The list keeps the height (Classic) or width (Wide) the layout gives it; the article takes the rest.
    splitter_articles->setStretchFactor(0, 0);
    splitter_articles->setStretchFactor(1, 1);
    articles->addWidget(splitter_articles);
    stack_right->addWidget(page_articles);

    panel_addfeedbar = new QWidget;
    panel_addfeedbar->setObjectName("panel_addfeedbar");
    auto *addFeed = new QVBoxLayout(panel_addfeedbar);
    addFeed->setContentsMargins(0, 0, 0, 0);
    // The bar's own field takes its place when the bar is made.
    edit_addfeedaddress = new QLineEdit;
    edit_addfeedaddress->setObjectName("edit_addfeedaddress");
    addFeed->addWidget(edit_addfeedaddress);
    addFeed->addStretch(1);
    stack_right->addWidget(panel_addfeedbar);
    panel_smartfeededitor = new QWidget;
    panel_smartfeededitor->setObjectName("panel_smartfeededitor");
    new QVBoxLayout(panel_smartfeededitor);
    stack_right->addWidget(panel_smartfeededitor);
    panel_managefeeds = new QWidget;
    panel_managefeeds->setObjectName("panel_managefeeds");
    new QVBoxLayout(panel_managefeeds);
    stack_right->addWidget(panel_managefeeds);
    right->addWidget(stack_right, 1);

    splitter_main = new QSplitter(Qt::Horizontal);
    splitter_main->setObjectName("splitter_main");
    splitter_main->addWidget(panel_left);
    splitter_main->addWidget(panel_right);
    splitter_main->setStretchFactor(1, 1);
    // 900 is the width given to resize above, so a tree width of 245 leaves 655 for the right
    // side. Step 26 sets the sizes again from the stored width.
    splitter_main->setSizes({FeedTree.FTreeWidth, 900 - FeedTree.FTreeWidth});
    setCentralWidget(splitter_main);

    buildMenus();
    buildStatusBar();
    // The context may supply its own way to make the tray indicator; without one the standard one
    // is made. Either way FTray is used without a further check during start-up.
    FTray = FContext.makeTray ? FContext.makeTray(menu_tray) : MakeTrayIndicator(menu_tray);

    // The two timers are only prepared here, with periods of ten seconds and one second;
    // FormCreate starts them in its last step.
    timer_checkupdate = new QTimer(this);
    timer_checkupdate->setObjectName("timer_checkupdate");
    timer_checkupdate->setInterval(10000);
    Alertboxenginetimer = new QTimer(this);
    Alertboxenginetimer->setObjectName("Alertboxenginetimer");
    Alertboxenginetimer->setInterval(1000);
}

void Tform_Main::buildMenus() {
    QMenu *file = addSubMenu(nullptr, "File1", "File");
    QMenu *fileNew = addSubMenu(file, "New1", "New");
    QAction *newFeed = addMenuAction(fileNew, "Feed1", "Feed");
    addMenuAction(fileNew, "Smartfeed1", "Smartfeed");
    addMenuAction(fileNew, "Folder1", "Folder");
    addMenuAction(file, "Feeds1", "Manage feeds");
    file->addSeparator();
    addMenuAction(file, "ImportOPML1", "Import OPML");
    addMenuAction(file, "ExportOPML1", "Export OPML");
    addMenuAction(file, "Aboutdatabase1", "Database information");
    file->addSeparator();
    Exit2 = addMenuAction(file, "Exit2", "Exit");
    Exit2->setShortcut(QKeySequence(Qt::Key_F10));
    connect(Exit2, &QAction::triggered, this, &Tform_Main::Exit1Click);
    connect(newFeed, &QAction::triggered, this, [this] { action_showaddfeedpanel(QString()); });

    QMenu *view = addSubMenu(nullptr, "View1", "View");
    // An action group is exclusive by default, so checking one of its items unchecks the others.
    // The start-up code relies on this and only ever checks the wanted item.
    auto *groups = new QActionGroup(this);
    grp_nogroup = addMenuAction(view, "grp_nogroup", "No grouping");
    grp_date = addMenuAction(view, "grp_date", "Group by date");
    grp_tag = addMenuAction(view, "grp_tag", "Group by tag");
    grp_source = addMenuAction(view, "grp_source", "Group by source");
    for (QAction *a : {grp_nogroup, grp_date, grp_tag, grp_source}) {
        a->setCheckable(true);
        groups->addAction(a);
    }
    view->addSeparator();
    QMenu *columns = addSubMenu(view, "Visiblefields2", "Visible columns");
    col_flag = addMenuAction(columns, "col_flag", "Flag");
    col_status = addMenuAction(columns, "col_status", "Status");
    col_created = addMenuAction(columns, "col_created", "Date");
    col_tag = addMenuAction(columns, "col_tag", "Tag");
    col_source = addMenuAction(columns, "col_source", "Source");
    col_creator = addMenuAction(columns, "col_creator", "Creator");
    // The tag is the headline column's index.
    const std::pair<QAction *, int> columnTags[] = {{col_flag, 1}, {col_status, 3}, {col_created, 4},
                                                    {col_tag, 5},  {col_source, 6}, {col_creator, 7}};
    // The tag also forms the name of the setting read in step 26: col_created has tag 4 and so
    // reads "columnsvisible4". Renumbering a column would make it pick up another column's stored
    // state.
    for (const auto &[a, tag] : columnTags) {
        a->setCheckable(true);
        a->setData(tag);
    }
    // These three are shown by default, and step 26 starts from this state: for flag and date it
    // can only take the check away.
    col_flag->setChecked(true);
    col_status->setChecked(true);
    col_created->setChecked(true);
    QMenu *layouts = addSubMenu(view, "Viewmode1", "View layout");
    auto *layoutGroup = new QActionGroup(this);
    layout_one = addMenuAction(layouts, "layout_one", "Classic");
    layout_two = addMenuAction(layouts, "layout_two", "Wide");
    layout_three = addMenuAction(layouts, "layout_three", "Full");
    // The items get 0, 1 and 2 in the order of the list, the same numbers that the viewmode
    // setting holds and that index the array in step 25.
    int tag = 0;
    for (QAction *a : {layout_one, layout_two, layout_three}) {
        a->setCheckable(true);
        a->setData(tag++);
        layoutGroup->addAction(a);
        // The action is captured by value, since the loop variable is gone when the user clicks.
        // The triggered signal doesn't fire on setChecked, so restoring the check in step 25
        // doesn't switch the layout, and step 26 calls switchview itself.
        connect(a, &QAction::triggered, this, [this, a] { switchview(a->data().toInt()); });
    }
    QMenu *sorting = addSubMenu(view, "Sortfeeds1", "Sort feeds");
    auto *sortGroup = new QActionGroup(this);
    Alphabeticalsort1 = addMenuAction(sorting, "Alphabeticalsort1", "Alphabetically");
    Byunreadcount1 = addMenuAction(sorting, "Byunreadcount1", "Unread items");
    Manualsort1 = addMenuAction(sorting, "Manualsort1", "Manually");
    // The order of this list matches the sortfeeds setting: 0 is alphabetical, 1 by unread items
    // and 2 manual, as step 27 indexes the same three.
    for (QAction *a : {Alphabeticalsort1, Byunreadcount1, Manualsort1}) {
        a->setCheckable(true);
        sortGroup->addAction(a);
    }
    view->addSeparator();
    show_unread = addMenuAction(view, "show_unread", "Hide read articles");
    show_unread->setCheckable(true);
    Hidereadfeeds1 = addMenuAction(view, "Hidereadfeeds1", "Hide read feeds");
    Hidereadfeeds1->setCheckable(true);
    // The item stays out of the menu unless the hidereadfeeds setting is "true", when step 21
    // checks and shows it together.
    Hidereadfeeds1->setVisible(false);

    QMenu *tools = addSubMenu(nullptr, "ools1", "Tools");
    addMenuAction(tools, "Enclosures1", "Enclosure Browser");
    Preloadfeeds1 = addMenuAction(tools, "Preloadfeeds1", "Preload Feeds");
    // Step 10 shows it once a subscription list to preload from is known.
    Preloadfeeds1->setVisible(false);
    addMenuAction(tools, "Properties1", "Options");

    QMenu *help = addSubMenu(nullptr, "Nyrvo1", "Help");
    addMenuAction(help, "Help1", "User guide");
    addMenuAction(help, "Homepage1", "Homepage");
    Help_subscribenews = help->addAction(QString());
    Help_subscribenews->setObjectName("Help_subscribenews");
    Help_subscribenews->setVisible(false);
    Help_subscribeblog = help->addAction(QString());
    Help_subscribeblog->setObjectName("Help_subscribeblog");
    Help_subscribeblog->setVisible(false);
    addMenuAction(help, "About1", "About");

    // The headline list's menu item that the cache setting enables.
    Downloadselectedarticles1 = new QAction(this);
    Downloadselectedarticles1->setObjectName("Downloadselectedarticles1");
    registerText(Downloadselectedarticles1, "text", "Download selected articles");
    Downloadselectedarticles1->setEnabled(false);

    menu_more = new QMenu(this);
    menu_more->setObjectName("menu_more");
    NyrvoButton2->setPopDownMenu(menu_more);

    menu_tray = new QMenu(this);
    menu_tray->setObjectName("menu_tray");
    TrayItems.Showwindow1 = addMenuAction(menu_tray, "Showwindow1", "Show window");
    menu_tray->setDefaultAction(TrayItems.Showwindow1);
    connect(TrayItems.Showwindow1, &QAction::triggered, this, &Tform_Main::action_showmainform);
    TrayItems.Enclosurebrowser1 = addMenuAction(menu_tray, "Enclosurebrowser1", "Enclosure browser");
    TrayItems.Updateallfeeds1 = addMenuAction(menu_tray, "Updateallfeeds1", "Update all feeds");
    TrayItems.check_pausenotifications =
        addMenuAction(menu_tray, "check_pausenotifications", "Pause notifications");
    TrayItems.check_pausenotifications->setCheckable(true);
    TrayItems.Shownotifications1 =
        addMenuAction(menu_tray, "Shownotifications1", "Display unseen notifications");
    TrayItems.Exit1 = addMenuAction(menu_tray, "Exit1", "Exit");
    connect(TrayItems.Exit1, &QAction::triggered, this, &Tform_Main::Exit1Click);

    toolbar_main = addToolBar(QString());
    toolbar_main->setObjectName("toolbar_main");
    toolbar_main->setMovable(false);
    toolbar_main->setToolButtonStyle(Qt::ToolButtonTextOnly);
    QAction *tbFeed = toolbar_main->addAction(QString());
    tbFeed->setObjectName("NEwnewssource1");
    registerText(tbFeed, "text", "New feed");
    connect(tbFeed, &QAction::triggered, this, [this] { action_showaddfeedpanel(QString()); });
    QAction *tbSmart = toolbar_main->addAction(QString());
    tbSmart->setObjectName("Newsmartfeed1");
    registerText(tbSmart, "text", "New smartfeed");
    QAction *tbFolder = toolbar_main->addAction(QString());
    tbFolder->setObjectName("Newfolder1");
    registerText(tbFolder, "text", "New folder");
    toolbar_main->addSeparator();
    QAction *tbUpdate = toolbar_main->addAction(QString());
    tbUpdate->setObjectName("Updateallfeeds2");
    registerText(tbUpdate, "text", "Update all feeds");
}

// Needs pane_articleview, so it runs after createArticleView. Permanent widgets line up at the
// right end in the order they are added, while the stretched label takes the rest of the bar.
void Tform_Main::buildStatusBar() {
    QStatusBar *bar = statusBar();
    bar->setObjectName("StatusBar1");
    label_status = new QLabel;
    label_status->setObjectName("label_status");
    bar->addWidget(label_status, 1);
    slider_detail = new QSlider(Qt::Horizontal);
    slider_detail->setObjectName("slider_detail");
    slider_detail->setRange(0, 2);
    slider_detail->setFixedWidth(80);
    bar->addPermanentWidget(slider_detail);
    // The layout pictures and the text size ones are the article view's.
    pane_articleview->AttachStatusBar(bar, label_status);
    button_enclosures = new QToolButton;
    button_enclosures->setObjectName("button_enclosures");
    button_enclosures->setAutoRaise(true);
    registerText(button_enclosures, "text", "Enclosure Browser");
    bar->addPermanentWidget(button_enclosures);
}

// ---------------------------------------------------------------------------------------------
// Settings and texts

std::string Tform_Main::readString(const std::string &key, const std::string &defaultValue) {
    return kelpo1->Configuration->ReadString(key, defaultValue);
}

int Tform_Main::readInteger(const std::string &key, int defaultValue) {
    return kelpo1->Configuration->ReadInteger(key, defaultValue);
}

std::string Tform_Main::translatestring(const std::string &id, const std::string &englishDefault) const {
    // FormCreate's error handler calls this too, and a start can fail before step 3 has made the
    // translator; the message then comes out in English.
    if (!FTranslator)
        return englishDefault;
    return FTranslator->Translate(kClassName, englishDefault, id, false);
}

// Each lookup starts from the stored English text and not from what the object shows now, so the
// method can run again after a change of language. Entries whose object is gone are skipped.
void Tform_Main::translateform(TTranslator &translator) {
    for (const TTextEntry &entry : FTexts) {
        if (!entry.object)
            continue;
        const std::string text =
            translator.Translate(kClassName, entry.english, TTranslator::TranslationId(entry.english), false);
        entry.object->setProperty(entry.property, QString::fromStdString(text));
        // For these buttons the text is handed over through setCaption as well as by property, as
        // buildFrame does.
        if (auto *button = qobject_cast<TNyrvoButton *>(entry.object.data()))
            button->setCaption(QString::fromStdString(text));
    }
}

std::string Tform_Main::getdatadirectory() const {
    return mainwindow::DataFolderFor(FContext.programFolder, FContext.programName, Startup.FProductName);
}

// Joins the lines into one text, keeps a copy in Startup and gives it to the database layer as the
// configuration for attaching. It has to run before the first attach, which is why step 3 calls it
// long before step 16 touches the database.
void Tform_Main::generatefirebirdconf(const std::string &addperformance) {
    std::string text;
    for (const std::string &line : mainwindow::FirebirdConfLines(addperformance))
        text += line + "\n";
    Startup.FFirebirdConf = text;
    platform::fb::setAttachConfig(text);
}

// Switches a database made by an earlier start to asynchronous writes, once: by one attach that asks
// for them (the file keeps the setting). Marked done only when the file then reads so.
void Tform_Main::changedatabaseforasync(const std::string &databaseFolder) {
    const std::string file = withSlash(databaseFolder) + kDatabaseFileName;
    // Nothing is done without a database file or once the flag is "1". On a first start there is
    // no file yet and step 16 stores "0" after creating one; the second start finds file and "0"
    // and makes the switch; from the third start on this line returns.
    if (!isFile(file) || trim(readString("dbSyncFlagAdded", "0")) == "1")
        return;
    bool asyncNow = false;
    try {
        platform::fb::Database database;
        database.setFileName(file);
        database.setUserName(readString("dbloginname", "sysdba"));
        database.setAsyncWrites(true);
        database.open();
        // The result is read back from the open database instead of being assumed. If open throws,
        // asyncNow stays false and the flag isn't written.
        asyncNow = !database.forcedWritesOnDisk();
        database.close();
    } catch (const std::exception &) {
        // Not reported: the next start tries again.
    }
    if (asyncNow)
        kelpo1->Configuration->WriteString("dbSyncFlagAdded", "1");
}

// ---------------------------------------------------------------------------------------------
// The start-up sequence

void Tform_Main::setStep(int step) {
    // The number is stored before the callback runs, and it is what the error message of
    // FormCreate shows as the place of failure.
    Startup.FStartupStep = step;
    if (FContext.onStep)
        FContext.onStep(step);
}

namespace {
// Runs one guarded part of a step: its failure is swallowed and the sequence goes on.
template <typename F> void guarded(F &&f) {
    // Among what ends here are the exceptions std::stoi throws for a setting without a number or
    // with one too large. What the part had set before the throw stays, so callers put a usable
    // default in place first.
    try {
        f();
    } catch (...) {
    }
}
} // namespace

// Runs the whole start in numbered steps; the numbers skip 20 and 24. Parts in guarded may fail
// without stopping it, while an exception from any other part reaches the handler at the end. A
// false result means the message was shown, the engine is stopped and FExitCode is 1.
bool Tform_Main::FormCreate() {
    QElapsedTimer stepClock;
    stepClock.start();
    int timedStep = 0;
    // Charges the time since the last call to the step that is ending and then moves on: step(1)
    // adds the time spent in step 0 to FStepMs[0]. The amounts are added up because 3 and 13 are
    // entered twice.
    const auto step = [&](int n) {
        Startup.FStepMs[timedStep] += static_cast<double>(stepClock.nsecsElapsed()) / 1e6;
        stepClock.restart();
        timedStep = n;
        setStep(n);
    };
    Attention.FRatings.assign(1, 0);
    Attention.FWeights.assign(1, 0);
    Startup.FStartupStep = 0;
    try {
        step(0);
        guarded([&] {
            for (TNyrvoButton *b : {NyrvoButton1, NyrvoButton2}) {
                b->setBackColor(Colours.buttonBack);
                b->setHoverColor(Colours.buttonHover);
            }
            // The configured back colour is grey, so these three take a lighter one.
            for (TNyrvoButton *b : {NyrvoButton3, NyrvoButton4, NyrvoButton5}) {
                b->setBackColor(QColor(150, 150, 150));
                b->setHoverColor(Colours.buttonHover);
            }
            NyrvoButton2->setArrowVisible(false);
        });
        Notifications.FLastNotification = 0;
        Session.FAway = false;
        Notifications.FDeferred = false;
        Notifications.FAlertQueue.clear();
        Startup.FDataFolder = getdatadirectory();
        // The data folder ends with a slash, guaranteed by DataFolderFor, and the article view
        // gets it without that slash: "/home/u/x/" becomes "/home/u/x".
        ArticleView.DataFolder = Startup.FDataFolder.substr(0, Startup.FDataFolder.size() - 1);
        WebBrowser1->SetLocalRoots({pane_articleview->CacheFolder(), ArticleView.ProgramFolder});
        guarded([&] {
            const bool portable = mainwindow::IsPortable(FContext.programFolder, FContext.programName);
            kelpo::ForceOwnerOnlyDirectories(Startup.FDataFolder);
            // The user's own folder is kept to its owner; a portable program's folder is left as it is.
            if (!portable)
                ::chmod(Startup.FDataFolder.c_str(), kelpo::cOwnerOnlyFolderMode);
            // The cache is limited to its owner in both cases, also inside a portable program's
            // folder. The chmod after the creation also covers a cache folder that was already
            // there with a wider mode.
            const std::string cache = Startup.FDataFolder + "cache";
            kelpo::ForceOwnerOnlyDirectories(cache);
            ::chmod(cache.c_str(), kelpo::cOwnerOnlyFolderMode);
        });

        step(1);
        // Stored settings are read from here on, so nothing above may depend on them. The call
        // isn't guarded: an exception here ends the start.
        kelpo1->Configuration->LoadFromFile(Startup.FDataFolder + FContext.programName);

        step(2);
        guarded([&] {
            Startup.FFontName = readString("fontname", "");
            if (!Startup.FFontName.empty()) {
                QFont f = font();
                f.setFamily(QString::fromStdString(Startup.FFontName));
                setFont(f);
            }
            // -1 stands for no stored size. If the window font has 9 points and the system font
            // 10, size becomes 10; if both have 10, size stays -1 and the panes keep the font they
            // inherit.
            int size = readInteger("fontsize", -1);
            if (size < 0 && font().pointSize() < iconFontPointSize())
                size = iconFontPointSize();
            // Accepts 1 to 99 points, which drops both the -1 for unset and a stored 0.
            if (size > 0 && size < 100)
                for (QWidget *pane : {panel_feedtree, panel_headlines, panel_managefeeds}) {
                    QFont f = pane->font();
                    f.setPointSize(size);
                    pane->setFont(f);
                }
        });

        step(3);
        Startup.FUseCache = readString("usecache", "0") == "1";
        Downloadselectedarticles1->setEnabled(Startup.FUseCache);
        // Called here because the configuration must be in place before changedatabaseforasync and
        // CreateDatabase attach in step 16.
        guarded([&] { generatefirebirdconf(readString("addperformance", "0")); });
        guarded([&] {
            const auto settings = WebBrowserFix::TBrowserSettings::Read(
                [this](const std::string &k, const std::string &d) { return readString(k, d); });
            WebBrowser1->SetDownloadOptions(WebBrowserFix::DownloadOptionsFromSettings(
                WebBrowserFix::MainWindowDownloadOptions(), settings));
        });
        guarded([&] {
            FeedTree.FHighlightFeedErrors = readString("highlightfeederrors", "0") == "1";
            Headlines.FVisualSupport = readInteger("visualsupport", 0) == 1;
        });
        FAttentionRating = std::make_unique<TAttention>(kelpo1);
        FAttentionRating->ReadSettings(*kelpo1->Configuration);
        Headlines.FAttentionEnabled = FAttentionRating->FAttentionEnabled;
        FeedTree.FNeverHideStarred = readInteger("neverhidestarred", 0) == 1;
        const int viewCount = readInteger("viewcount", 1000);
        // Zero and negative counts fall back to 1000, the same value as for a missing setting.
        Headlines.FViewCount = viewCount > 0 ? viewCount : 1000;
        FeedTree.FShowFavicons = readInteger("showfavicons", 0) == 1;
        guarded([&] { Headlines.FAutoResize = readString("autoresize", "1") != "0"; });
        // A value that isn't a number leaves FRtlSupport as it was, and the line below then hands
        // that value to the list and the article view.
        guarded([&] { Startup.FRtlSupport = std::stoi(readString("rtlsupport", "0")); });
        Headlines.FRtlSupport = ArticleView.FRtlSupport = Startup.FRtlSupport;
        guarded([&] { Headlines.FWrapTitles = readString("wrapitemtitle", "0") == "1"; });
        FeedTree.FNewsbarFilterId = -1;
        guarded([&] { FeedTree.FNewsbarFilterId = readInteger("kelpo_filter", -1); });
        step(3);
        FTranslator = std::make_unique<TTranslator>(readString("language", "en"),
                                                    withSlash(FContext.programFolder) + "localizations");

        step(4);
        // The engine and the global pointer both borrow the object FTranslator owns. Replacing
        // FTranslator therefore means pointing both at the new one first, as step 19 does.
        kelpo1->Translator = FTranslator.get();
        translatorClass::SetMainTranslator(FTranslator.get());

        step(5);
        FStringList1.clear();
        step(6);
        FStringList2.clear();
        // Steps 7 and 8 made the page document, which the article view keeps now.
        step(7);
        step(8);

        step(9);
        guarded([&] {
            // A host that is already there is kept; only its style text is set again.
            if (!ArticleView.FBrowserHost)
                ArticleView.FBrowserHost = std::make_unique<TWBUIWrapper>(WebBrowser1);
            Startup.FHostCss = "body {font-family: \"Tahoma\";font-size: 8pt;}";
            ArticleView.FBrowserHost->SetHostCSS(Startup.FHostCss);
        });

        step(10);
        // The import.opml beside the program is optional; the menu item for preloading appears
        // when either this file or a default list address exists.
        const std::string presetFile = withSlash(FContext.programFolder) + "import.opml";
        if (isFile(presetFile))
            Startup.FPresetOpmlFile = presetFile;
        Preloadfeeds1->setVisible(!Startup.FDefaultOpmlUrl.empty() || !Startup.FPresetOpmlFile.empty());

        step(11);
        guarded([&] {
            QPalette p = label_unreadcount->palette();
            p.setColor(QPalette::WindowText, Colours.unreadLabel);
            label_unreadcount->setPalette(p);
            panel_infobar->setBeginColor(Colours.infobarBegin);
            panel_infobar->setEndColor(Colours.infobarEnd);
            QPalette white = label_name->palette();
            white.setColor(QPalette::WindowText, Colours.white);
            label_name->setPalette(white);
            // A child widget without autoFillBackground lets its parent show through, so the
            // palette colours set here would not be painted.
            for (QWidget *w : {panel_left, panel_right, panel_search, panel_headlines, panel_browserbar})
                w->setAutoFillBackground(true);
            // The tree and the list are white like the views that will fill them.
            for (QWidget *w : {panel_feedtree, panel_headlines}) {
                QPalette base = w->palette();
                base.setColor(QPalette::Window, base.color(QPalette::Base));
                w->setPalette(base);
                w->setAutoFillBackground(true);
            }
        });

        step(12);
        stack_right->setCurrentWidget(page_articles);
        panel_right->raise();

        step(13);
        place_searchbox();
        step(13);
        // The article sheet and, when there is one, the e-mail sheet, compiled once.
        articleview::LoadStyleSheets(ArticleView, [this](const std::string &m) {
            ShowMessage(QString::fromStdString(m), QMessageBox::Critical);
        });

        step(14);
        // Portable programs keep the database one level down, so "/opt/nyrvo/" gives
        // "/opt/nyrvo/data/". Others have it directly in the data folder.
        std::string dbFolder = mainwindow::IsPortable(FContext.programFolder, FContext.programName)
                                   ? Startup.FDataFolder + "data/"
                                   : Startup.FDataFolder;

        step(15);
        // A folder named in the settings wins over both defaults, but only when it exists.
        // Otherwise the default folder is used without a message.
        const std::string dbDirectory = trim(readString("dbdirectory", ""));
        if (!dbDirectory.empty() && isDirectory(dbDirectory))
            dbFolder = withSlash(dbDirectory);

        step(16);
        if (dbFolder.empty())
            kelpo::Tkelpo::GetDefaultDataFolder(dbFolder);
        Startup.FDatabaseFolder = dbFolder;
        std::string errorText;
        {
            // Runs before the engine opens the file, so its short attach is closed again by the
            // time CreateDatabase works on it.
            changedatabaseforasync(dbFolder);
            const std::string login = readString("dbloginname", "sysdba");
            const std::string password = readString("dbpassword", "quiltborn");
            kelpo1->SetDbLoginname(login);
            kelpo1->SetDbPassword(password);
            std::string path;
            Startup.FNewDatabase =
                kelpo1->CreateDatabase(dbFolder + kDatabaseFileName, login, password, path, errorText);
            Startup.FDatabaseFile = path;
            // A newly created file hasn't been through changedatabaseforasync, so a "1" left by an
            // earlier database is reset and the next start handles this one.
            if (Startup.FNewDatabase)
                kelpo1->Configuration->WriteString("dbSyncFlagAdded", "0");
            if (errorText.empty()) {
                // With "0", also the value for a missing setting, the thread count is set here
                // before connecting; any other value leaves the engine's own count.
                if (readString("multiplethreads", "0") == "0")
                    guarded([&] {
                        kelpo1->SetThreadCount(2);
                        kelpo1->SetThreadReserved(1, 1);
                    });
                kelpo1->SetConnected(true);
            }
        }

        step(17);
        if (!errorText.empty()) {
            // The program ends here: a window without its database would only overwrite the
            // stored size and place when it closes.
            ShowMessage(QString::fromStdString(errorText), QMessageBox::Critical);
            stopEngine();
            FExitCode = 1;
            return false;
        }

        step(18);
        // The splash is left out when the program starts minimised, and on a new database, where
        // the first-run part follows.
        if (readString("startminimized", "0") != "1" && !Startup.FNewDatabase && FSplash) {
            FSplash->show();
            FSplash->repaint();
            // The event loop isn't running yet, so the splash gets its pending paint and window
            // events here, before the table and tree loading blocks the thread.
            QApplication::processEvents();
        }
        {
            std::string schemaError;
            kelpo1->CreateTables(schemaError);
            // CreateTables reports failure as text. Throwing it sends it to the handler at the
            // end, which adds the step number and stops the engine; the feed tree isn't loaded
            // from an incomplete database.
            if (!schemaError.empty())
                throw std::runtime_error(schemaError);
            QElapsedTimer loadClock;
            loadClock.start();
            kelpo1->FolderManagement->LoadTree();
            Startup.FLoadTreeMs = static_cast<double>(loadClock.nsecsElapsed()) / 1e6;
        }

        step(19);
        // The default here is empty, unlike the "en" in step 3, so that a language never chosen
        // can be told from English chosen on purpose.
        const std::string language = readString("language", "");
        if (Startup.FNewDatabase || language.empty()) {
            runfirstrunwizard(Startup.FNewDatabase, language);
            guarded([&] {
                // The new translator is handed to the engine and the global pointer before the
                // move destroys the old one, so neither ever points to a deleted object. If making
                // it throws, the old one stays in use everywhere.
                auto translator = std::make_unique<TTranslator>(
                    readString("language", "en"), withSlash(FContext.programFolder) + "localizations");
                kelpo1->Translator = translator.get();
                translatorClass::SetMainTranslator(translator.get());
                FTranslator = std::move(translator);
            });
            // Comes after the translator is in place, because the names of the smart feeds are
            // translated once and then stored in the database.
            if (Startup.FNewDatabase)
                createDefaultSmartFeeds();
            guarded([&] {
                const int minutes = std::stoi(readString("updateintervalonerror", "-1"));
                if (minutes >= 0)
                    kelpo1->SetErrorRetryMinutes(minutes);
            });
            // Step 23 sets the same user agent on every start, but here the update timer goes on
            // earlier, so the name has to be set before it.
            kelpo1->SetUserAgent(Startup.FProductName + " " + Startup.FVersion + " (Powered by Kelpo)");
            kelpo1->SetUpdateTimerEnabled(true);
            UnreadCounts.FTimerSwitchedOn = true;
        }
        translateform(*FTranslator);
        // Follows translateform because the captions of the buttons it places may just have
        // changed.
        place_nybuttons();
        Startup.FNewSmartfeedName = translatestring("00004D1F1D4", "New smartfeed");

        step(21);
        guarded([&] {
            Notifications.FBubbleGeometry.relative = readInteger("bubblerelative", 0) == 1;
            const QScreen *screen = QGuiApplication::primaryScreen();
            const QRect area = screen ? screen->availableGeometry() : QRect();
            auto &g = Notifications.FBubbleGeometry;
            g.left = readInteger("bubbleleft", -1);
            g.top = readInteger("bubbletop", -1);
            // Positions stored in pixels are turned into percentages of the work area: a left of
            // 960 on an area 1920 wide becomes 50. Values stored as relative are taken as they
            // are, and -1 stays as the mark for not set.
            if (!g.relative) {
                // A zero work area leaves them unset.
                if (g.left >= 0)
                    g.left = area.width() > 0 ? qRound(g.left * 100.0 / area.width()) : -1;
                if (g.top >= 0)
                    g.top = area.height() > 0 ? qRound(g.top * 100.0 / area.height()) : -1;
            }
            g.width = readInteger("bubblewidth", -1);
            g.height = readInteger("bubbleheight", -1);
            Notifications.FBubbleSeconds =
                readInteger("notificationwindowvisibletime", Notifications.FBubbleSeconds);
            // Hiding read articles is on for any value but "all", which is also the default.
            show_unread->setChecked(readString("showarticles", "all") != "all");
            if (readString("hidereadfeeds", "false") == "true") {
                Hidereadfeeds1->setChecked(true);
                Hidereadfeeds1->setVisible(true);
            }
        });
        guarded([&] {
            FHelperThread = std::make_unique<THelperThread>(
                FDispatcher,
                [this](kelpo::TFilter *filter) { return kelpo1->CountUnreadArticles(filter, -1); }, true,
                [this](TNyrvoJobQueueItem &job) { VCLProcCallBack(job); });
            // The thread is bound and given its priority before Start, so this set-up is done by
            // the time its first job runs.
            bindunreadcounting(*FHelperThread);
            FHelperThread->SetLowerPriority(true);
            FHelperThread->Start();
            FHelperThread->SetQueueEmptyHook([this] { FJobThreadedEnded(); });
        });
        {
            // The ids are collected before the first deletion, so the loop doesn't walk a list
            // that DeleteFeed is changing. It runs before createPanes, when no pane shows these
            // feeds yet, and processEvents keeps the splash painted during long deletions.
            kelpo::TDynIntArray deleted;
            kelpo1->GetDeletedFeedIds(deleted);
            for (int32_t id : deleted) {
                kelpo1->DeleteFeed(id, false);
                QApplication::processEvents();
            }
        }

        step(22);
        // The steps below fill, sort and select in the panes, so they must exist from here on.
        createPanes();
        guarded([&] {
            // -1 means the setting is missing and leaves the engine's own interval; 0 is a valid
            // value and is passed on.
            const int minutes = std::stoi(readString("updateintervalonerror", "-1"));
            if (minutes >= 0)
                kelpo1->SetErrorRetryMinutes(minutes);
        });
        guarded([&] {
            // When the counts can't be used yet and a recount is queued, the timer stays off here,
            // so feed updates don't start while the recount is still running.
            const bool countsUsable = update_feedtree(true);
            // Without a helper thread, or with no recount queued, nothing would switch it on later.
            if (countsUsable || !FHelperThread || FHelperThread->JobCount() == 0) {
                kelpo1->SetUpdateTimerEnabled(true);
                UnreadCounts.FTimerSwitchedOn = true;
            }
        });

        step(23);
        kelpo1->SetUserAgent(Startup.FProductName + " " + Startup.FVersion + " (Powered by Kelpo)");
        FTray->SetHint(QString::fromStdString(Startup.FProductName + " " + Startup.FVersion));
        // The edition may be empty, which would leave a blank at the end of the name; trimmed
        // removes it.
        QApplication::setApplicationDisplayName(
            QString::fromStdString(Startup.FProductName + " " + Startup.FVersion + " " + Startup.FEdition)
                .trimmed());
        guarded([&] {
            // 100 is set first as the fallback: if the setting holds no number, std::stoi throws
            // before the second call and the size stays at 100.
            kelpo1->SetArchiveSize(100);
            kelpo1->SetArchiveSize(std::stoi(readString("defaultarchivesize", "100")));
        });
        guarded([&] {
            // On by default. The program's present path is passed at each such start, so a program
            // that was moved registers its new place.
            if (readString("defaultnyrvo", "1") == "1")
                functions::RegisterFeedProtocol(withSlash(FContext.programFolder) + FContext.programName);
        });
        {
            const std::string group = readString("groupmode", "2");
            // The modes run from 1 to 4 for none, date, tag and source. Any other stored value
            // keeps mode 2.
            Headlines.FGroupMode = 2;
            if (group == "1")
                Headlines.FGroupMode = 1, grp_nogroup->setChecked(true);
            else if (group == "3")
                Headlines.FGroupMode = 3, grp_tag->setChecked(true);
            else if (group == "4")
                Headlines.FGroupMode = 4, grp_source->setChecked(true);
            else if (group == "2")
                grp_date->setChecked(true);
        }

        step(25);
        {
            const int layout = readInteger("viewmode", 1);
            // The stored number indexes the array of three items below, so anything outside 0 to 2
            // is replaced by 1 first.
            Startup.FLayout = layout >= 0 && layout <= 2 ? layout : 1;
            QAction *items[] = {layout_one, layout_two, layout_three};
            items[Startup.FLayout]->setChecked(true);
        }

        step(26);
        guarded([&] {
            switchview(Startup.FLayout);
            // Reads the stored state of a column by its tag, so the status column with tag 3 reads
            // "columnsvisible3".
            const auto value = [this](QAction *a, const char *def) {
                return readString("columnsvisible" + std::to_string(a->data().toInt()), def);
            };
            col_status->setChecked(value(col_status, "visible") == "visible");
            // Flag and date are hidden only by an explicit "hidden", and source and creator below
            // are shown only by an explicit "visible"; other text leaves their state alone. Status
            // and tag follow the setting both ways, so for them anything but "visible" hides the
            // column.
            for (QAction *a : {col_flag, col_created})
                if (a->isChecked() && value(a, "visible") == "hidden")
                    a->setChecked(false);
            col_tag->setChecked(value(col_tag, "hidden") == "visible");
            for (QAction *a : {col_source, col_creator})
                if (!a->isChecked() && value(a, "hidden") == "visible")
                    a->setChecked(true);
            // Applies the final check states to the list, after all six have been settled.
            for (QAction *a : {col_flag, col_status, col_created, col_tag, col_source, col_creator})
                Set_column_visibility(a->data().toInt(), a->isChecked());
            const int width = readInteger("treewidth", 245);
            // Widths outside 20 to 4000 fall back to 245, so a damaged setting can't make the tree
            // vanish or fill the screen.
            FeedTree.FTreeWidth = width >= 20 && width <= 4000 ? width : 245;
            // The right side gets at least 100: a window 900 wide with a tree of 245 leaves 655,
            // while one 250 wide would leave 5 and gets 100. QSplitter scales sizes that don't add
            // up to its width.
            splitter_main->setSizes(
                {FeedTree.FTreeWidth, std::max(100, this->width() - FeedTree.FTreeWidth)});
        });

        step(27);
        // Done before applycolumnlayout, so that the extra column is there when the stored layout
        // is applied.
        if (FAttentionRating && FAttentionRating->FAttentionEnabled)
            addattentioncolumn();
        guarded([&] { applycolumnlayout(); });
        expandfirstnode();
        guarded([&] {
            const int mode = readInteger("sortfeeds", 0);
            // Values outside 0 to 2 become 0, which also keeps the index into the array below
            // within its three items.
            FeedTree.FSortFeeds = mode >= 0 && mode <= 2 ? mode : 0;
            QAction *items[] = {Alphabeticalsort1, Byunreadcount1, Manualsort1};
            items[FeedTree.FSortFeeds]->setChecked(true);
            sortfeeds(FeedTree.FSortFeeds);
        });
        guarded([&] {
            // An id below 1 means nothing was stored. With both at 0 the first node is taken
            // without calling selectnode at all. It comes after sorting, so the first node is the
            // first one in the order the user sees.
            const int filterId = readInteger("selectedfilter", 0);
            const int folderId = readInteger("selectedfolder", 0);
            // A smart feed or folder that is gone selects the first node.
            if ((filterId < 1 && folderId < 1) || !selectnode(filterId, folderId))
                selectfirstnode();
        });
        guarded([&] { applyWindowGeometry(); });
        guarded([&] {
            const std::string show = readString("showunreadcount", "false");
            FeedTree.FShowUnreadCount = show == "true" || show == "1";
            changeunreadcountvisibility(FeedTree.FShowUnreadCount);
        });
        Headlines.FColumnCaptions = {QString::fromStdString(translatestring("0000058E905", "Title")),
                                     QString::fromStdString(translatestring("000058869A3", "Status")),
                                     QString::fromStdString(translatestring("00000048685", "Date")),
                                     QString::fromStdString(translatestring("00000005857", "Tag")),
                                     QString::fromStdString(translatestring("0000584A675", "Source")),
                                     QString::fromStdString(translatestring("00008696902", "Creator"))};
        guarded([&] { createarticletagsdialog(); });
        guarded([&] {
            if (FSplash) {
                FSplash->close();
                FSplash->deleteLater();
                // Cleared at once because deleteLater destroys the splash only when control gets
                // back to the event loop, and nothing may use it in between.
                FSplash = nullptr;
            }
        });
        FTray->Animate(0);
        guarded([&] { FTray->SetVisible(true); });
        kelpo1->ResetEnclosureDownloads();

        step(28);
        guarded([&] { trigger_enclosure_downloads(); });
        guarded([&] {
            if (readString("startminimized", "0") == "1")
                OnAppMinimize();
        });
        // The timers start this late on purpose of order: processEvents runs several times above,
        // and a timer already running could fire there, before the panes and the engine are ready.
        timer_checkupdate->start();
        Alertboxenginetimer->start();
        guarded([&] {
            const QString first = FContext.arguments.isEmpty() ? QString() : FContext.arguments.front();
            // A first argument other than "addopml" is taken as the text for the add-feed panel.
            // The window is shown first, so that the panel opens in a visible window.
            if (!first.isEmpty() && first != QLatin1String("addopml")) {
                ShowAfterStartup();
                action_showaddfeedpanel(first);
            }
        });
        guarded([&] { changetextsize(); });
        guarded([&] {
            Help_subscribenews->setVisible(false);
            Help_subscribeblog->setVisible(false);
        });
        // No later call of step closes the last one, so its time is added here.
        Startup.FStepMs[timedStep] += static_cast<double>(stepClock.nsecsElapsed()) / 1e6;
    } catch (const std::exception &e) {
        // Gives, for example, "Application cannot start (18). " followed by the exception's text,
        // where 18 is the step reached last.
        const QString text =
            QString::fromStdString(translatestring("0000141E708", "Application cannot start (")) +
            QString::number(Startup.FStartupStep) + QStringLiteral("). ") + QString::fromStdString(e.what());
        ShowMessage(text, QMessageBox::Critical);
        // Ends the threads before returning, as the caller gets a window that was never finished.
        // The destructor's later call then returns at once.
        stopEngine();
        FExitCode = 1;
        return false;
    }
    return true;
}

// Makes one smart feed for unread and one for starred articles. Each is a named root filter with a
// single child condition: "Unread news" holds articles whose readstatus equals 0, "Starred news"
// those whose flag equals 1. The name is translated now and stored, so it doesn't follow a later
// change of language.
void Tform_Main::createDefaultSmartFeeds() {
    const struct {
        const char *field;
        const char *value;
        const char *id;
        const char *name;
    } feeds[] = {{"articles.readstatus", "0", "000053F1C53", "Unread news"},
                 {"articles.flag", "1", "0000CED4DA3", "Starred news"}};
    for (const auto &f : feeds) {
        kelpo::TFilter *root = kelpo1->NewFilter();
        root->Field = translatestring(f.id, f.name);
        kelpo::TFilter *condition = kelpo1->NewFilter();
        condition->Field = f.field;
        condition->Operator = kelpo::cFoEqual;
        condition->DataType = kelpo::cFdInteger;
        condition->AddValue(f.value);
        root->Children.Add(condition);
        // While AddFilter returns false the filter still belongs to this method, which deletes it
        // and goes on with the next; after success the tree holds it and it must not be deleted
        // here.
        if (!kelpo1->FolderManagement->RootFolder()->AddFilter(root)) {
            delete root;
            continue;
        }
        // The tree is saved before root->Id is read, since the variable below is stored under that
        // id. That last call is guarded, so a failure there costs the notification setting but not
        // the smart feed.
        kelpo1->FolderManagement->SaveTree();
        guarded([&] { kelpo1->setCustomVariable("filter", "enablenotify", root->Id, "false"); });
    }
}

// Restores the stored size and place and leaves showing the window to ShowAfterStartup. A width or
// height of zero or less falls back to 900 by 650.
void Tform_Main::applyWindowGeometry() {
    const int w = readInteger("width", 900);
    const int h = readInteger("height", 650);
    const int l = readInteger("Left", 0);
    const int t = readInteger("Top", 0);
    QRect r(geometry().topLeft(), QSize(w > 0 ? w : 900, h > 0 ? h : 650));
    // Coordinates below -2 are ignored and the window keeps its present one: a stored Left of -500
    // changes nothing, while -2 is taken and then corrected by FitToWorkArea when it lies outside
    // the area.
    if (l >= -2)
        r.moveLeft(l);
    if (t >= -2)
        r.moveTop(t);
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen)
        r = mainwindow::FitToWorkArea(r, screen->availableGeometry());
    setGeometry(r);
    // The state is only kept here, with 1 for minimised, 2 for maximised and 0 for anything else.
    // ShowAfterStartup applies it, after the normal geometry has been set for the window to return
    // to.
    const int state = readInteger("State", 0);
    Startup.FWindowState = state >= 0 && state <= 2 ? state : 0;
}

void Tform_Main::ShowAfterStartup() {
    // A window already put away in the tray stays there, whatever state was stored.
    if (Session.FMinimizedToTray)
        return;
    if (Startup.FWindowState == 2)
        showMaximized();
    else if (Startup.FWindowState == 1)
        showMinimized();
    else
        show();
}

void Tform_Main::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    FormShow();
}

// Runs on each show event and writes product name, version and edition over the title that
// translateform set from the registered "Nyrvo".
void Tform_Main::FormShow() {
    setWindowTitle(
        QString::fromStdString(Startup.FProductName + " " + Startup.FVersion + " " + Startup.FEdition));
}

// Ends the helper thread before the engine's own workers, because its jobs call into the engine.
// Both the failure paths of FormCreate and the destructor call this, so the flag makes the second
// call do nothing; it is set first, which also covers a call that comes in while the threads are
// being awaited.
void Tform_Main::stopEngine() {
    if (Shutdown.FStopped)
        return;
    Shutdown.FStopped = true;
    if (FHelperThread) {
        // Stop asks the thread to end and WaitFor blocks until it has. The connections below may
        // be dropped only after that, as a running count could still be using them.
        FHelperThread->Stop();
        FHelperThread->WaitFor();
    }
    UnreadCounts.FCountConnection.reset(); // the helper thread's, now that it has ended
    UnreadCounts.FAdjustConnection.reset();
    if (kelpo1)
        kelpo1->StopWorkerThreads(true);
}

// ---------------------------------------------------------------------------------------------
// Hand-over of a second start

void Tform_Main::WMCopyData(const QString &payload) {
    // The window is brought forward whatever the text says, so a second start without an argument
    // still has a visible effect.
    action_showmainform();
    raise();
    activateWindow();
    QString text = payload;
    // The text ends at the first null character, and this cut comes before the comparison below:
    // "restoreapplication" followed by a null and more characters still matches.
    const int nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    // At most 1000 characters are kept, so an oversized message can't fill the address field
    // without limit.
    text.truncate(1000);
    if (text == QLatin1String("restoreapplication"))
        return;
    action_showaddfeedpanel(text);
}

// ---------------------------------------------------------------------------------------------
// Hooks of concerns not built yet (the panes' hooks are in panewiring.cpp)

void Tform_Main::trigger_enclosure_downloads() {
    // The notification pane may be absent, and then there is nothing to start the downloads with.
    if (pane_notifications)
        pane_notifications->trigger_enclosure_downloads();
}

bool Tform_Main::runfirstrunwizard(bool, const std::string &) {
    return true;
}

// Looks in the program's folder and then in the product's data folder without stopping at the
// first hit, so a subscriptions.xml in the data folder wins when both have one. The result is
// empty when neither does.
std::string Tform_Main::previoussubscriptionlist() const {
    std::string found;
    for (const std::string &folder :
         {withSlash(FContext.programFolder), withSlash(functions::GetAppDataFolder(Startup.FProductName))})
        if (isFile(folder + "subscriptions.xml"))
            found = folder + "subscriptions.xml";
    return found;
}

void Tform_Main::createarticletagsdialog() {}
