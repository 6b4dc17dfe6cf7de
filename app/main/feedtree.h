// The feed tree of the main window: folders and smart feeds of the engine's folder tree, with their
// cached unread counts, icons, new-item marks and failing feeds, the one filter that stands for a
// folder, and the hand-over of the focused node's filter to the headline list.
//
// The pane stands on its own: it takes the engine, the translator, the window state it shares with
// the other panes (TFeedTreeState, owned by the main window) and a host through which it reaches
// the other panes (counts, headline list, news bar, add-feed bar).
//
//     TFeedTreeState state;
//     TFeedTree tree(engine, translator, state, host);
//     tree.update_feedtree(false);
#pragma once

#include <QAbstractItemModel>
#include <QDateTime>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kelpo_Struct.h"

class QAction;
class QLabel;
class QLineEdit;
class TTranslator;

namespace kelpo {
class Tkelpo;
class TFilter;
class TFolder;
} // namespace kelpo

// Node kinds.
enum : int32_t {
    cNodeFolder = 0,
    cNodeSmartFeed = 1,
    cNodeAllNews = 3,
};

struct TFeedTreeNodeData {
    std::string Caption;     // folder or smart feed name, "All news"
    int32_t Id = 0;          // folder id; for a smart feed its position in its folder
    int32_t ImageIndex = -1; // smart feeds: the feed's icon in ImageList_treeview
    int32_t UnreadCount = 0; // for a folder, of everything below it
    int32_t Kind = cNodeSmartFeed;
    kelpo::TFolder *Folder = nullptr; // folders: the folder; All news: the root folder
    kelpo::TFilter *Filter = nullptr; // smart feeds: the folder tree's own filter; All news: the tree's
    int32_t LastSeen = 0;
    bool NewItems = false;
    bool Archive = false; // exactly the archive feed
};

// One node of the tree; the model's rows.
struct TFeedTreeNode {
    TFeedTreeNodeData Data;
    TFeedTreeNode *Parent = nullptr; // nil for the top level
    std::vector<std::unique_ptr<TFeedTreeNode>> Children;
    bool HasChildren = false; // the folder has sub-folders or smart feeds
    bool Visible = true;
    // Expires with the node: work queued for the node holds a weak reference and checks it first.
    std::shared_ptr<const int> Handle = std::make_shared<const int>(0);
};

// Ids of the feeds whose last update failed; every access holds the lock.
struct TFailingFeeds {
    std::mutex Lock;
    std::vector<int32_t> Ids;
};

// The main window's state that the tree reads and writes.
struct TFeedTreeState {
    bool FRecountUnread = false;
    int32_t FSelectArticleId = 0;  // to select in the next list fill, 0 when none
    int32_t FNewsbarFilterId = -1; // kelpo_filter, opened once in the news bar
    int FNewButtonWidth = 0;       // width of "New" on the All news row, 0 when ">" is drawn
    bool FKeepFocus = false;
    TFailingFeeds FFailingFeeds;
    bool FHighlightFeedErrors = false; // highlightfeederrors
    bool FShowFavicons = false;        // showfavicons
    bool FNeverHideStarred = false;    // neverhidestarred
    bool FShowUnreadCount = false;     // showunreadcount: the count beside the names
};

// What the tree asks of the other panes of the main window.
class TFeedTreeHost {
public:
    virtual ~TFeedTreeHost() = default;
    // The count jobs of the node and (unless singleNode) its following siblings.
    virtual void update_unreadcount(TFeedTreeNode *node, int32_t feedId, int32_t countHint, bool markNew,
                                    bool foldersOnly, bool singleNode, bool force) = 0;
    // The "%d unread" label.
    virtual void paint_unreadcount(int32_t count) = 0;
    // The headline list shows the filter's articles (it keeps a copy); a nil filter empties it.
    virtual void fillview(kelpo::TFilter *filter, int mode, const kelpo::TDynIntArray &selectIds) = 0;
    virtual void initnewsbar(kelpo::TFilter *filter) = 0;
    // The add-feed bar opens.
    virtual void Feed1Click() = 0;
    // The menu New feed / New smartfeed / New folder at the screen point.
    virtual void popup_createnew(const QPoint &screenPos) = 0;
    // "Hide read articles" is checked.
    virtual bool show_unread() = 0;
    // The information bar's labels and the search box; any may be nil.
    virtual QLabel *label_name() = 0;
    virtual QLabel *label_unreadcount() = 0;
    virtual QLineEdit *edtSearchText() = 0;
    // The data folder, with a trailing "/".
    virtual std::string getdatadirectory() = 0;
};

class TFeedTree;

// The nodes as a Qt model of one column; the display role is the text shown.
class TFeedTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit TFeedTreeModel(TFeedTree &tree);

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    TFeedTreeNode *node(const QModelIndex &index) const;
    QModelIndex indexOf(const TFeedTreeNode *node) const;
    // The top level (All news first).
    std::vector<std::unique_ptr<TFeedTreeNode>> &Roots() { return FRoots; }

    void BeginBuild() { beginResetModel(); }
    void EndBuild() { endResetModel(); }
    void BeginAppendRoot() { beginInsertRows(QModelIndex(), rowCount(), rowCount()); }
    void EndAppendRoot() { endInsertRows(); }
    void NodeChanged(const TFeedTreeNode *node);

private:
    TFeedTree &FTree;
    std::vector<std::unique_ptr<TFeedTreeNode>> FRoots;
};

// Paints a node: the All news row's gradient and "New" pill, the icon, the name and the count.
class TFeedTreeDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TFeedTreeDelegate(TFeedTree &tree);
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    TFeedTree &FTree;
};

class TFeedTree : public QWidget {
    Q_OBJECT
public:
    TFeedTree(kelpo::Tkelpo &engine, TTranslator *translator, TFeedTreeState &state, TFeedTreeHost &host,
              QWidget *parent = nullptr);
    ~TFeedTree() override;

    // ---- build
    // Rebuilds the tree; true when every cached count was usable. Ctrl held or force: every count anew.
    bool update_feedtree(bool force);
    // True when a count was missing.
    bool loadfolderstotree(QTreeView *tree);
    bool loadFolders(QTreeView *tree, TFeedTreeNode *parentNode, int depth, kelpo::TFolder *folder);
    // A new node at the end of the top level, shown at once.
    TFeedTreeNode *AddTopLevelNode();
    // Waits for the cached counts of the last build to be marked used ("-1"), which runs off this
    // thread; whoever writes the counts at exit waits first.
    void WaitForCountWriteBack();

    // ---- filters
    // A new filter standing for the folder and everything below it.
    std::unique_ptr<kelpo::TFilter> generatefilterforfolder(kelpo::TFolder *folder);
    // The feed id of a smart feed that is exactly one feed, else -1.
    static int32_t filterisfeed(kelpo::TFilter *filter);
    // The same, or the feed of a feed condition ANDed at the top level with other conditions.
    static int32_t filterisfeed2(kelpo::TFilter *filter);
    static bool feedisinfolder(kelpo::TFolder *folder, int32_t feedId);
    // Every feed id the filter tree names, repeats kept.
    static void GetAllFeedIdsFromFilter(kelpo::TFilter *filter, kelpo::TDynIntArray &ids);

    // ---- icons
    // The feed's icon in ImageList_treeview, or -1 (and the icon is requested when wanted).
    int32_t insertfavicon(int32_t feedId, const std::string &feedLink);
    void get_fav_icon(int32_t feedId, const std::string &feedLink);
    // The host:port an icon is named and fetched after; empty when the link gives none.
    static std::string FaviconHost(const std::string &feedLink);
    // Loads an icon file into ImageList_treeview; -1 when it is no usable image.
    int32_t AddIconFile(const std::string &fileName);

    // ---- visibility and marks
    void changevisibility(TFeedTreeNode *node, bool visible);
    void Togglehidereadfeeds();
    void changerecentstatus(TFeedTreeNode *node);

    // ---- events of tree_feeds
    // kind 0 the name, 1 the count beside it.
    QString tree_feedsGetText(const TFeedTreeNode *node, int textType) const;
    void tree_feedsPaintText(const TFeedTreeNode *node, int textType, QFont &font, QColor &colour) const;
    int tree_feedsGetImageIndex(const TFeedTreeNode *node) const;
    void tree_feedsBeforeCellPaint(QPainter &painter, const TFeedTreeNode *node, const QRect &cellRect) const;
    void tree_feedsAfterCellPaint(QPainter &painter, const TFeedTreeNode *node, const QRect &cellRect);
    int tree_feedsMeasureItem(const TFeedTreeNode *node) const;
    // x, y in the client area of the tree; true when the click was the All news button's.
    bool tree_feedsMouseDown(int x, int y);
    // False refuses the change.
    bool tree_feedsFocusChanging(TFeedTreeNode *oldNode, TFeedTreeNode *newNode);
    void tree_feedsFocusChanged(TFeedTreeNode *node);
    void tree_feedsExpanding(TFeedTreeNode *node);
    bool tree_feedsCollapsing(TFeedTreeNode *node);
    void tree_feedsExpanded(TFeedTreeNode *node) { (void)node; }
    void tree_feedsExit();

    // ---- access
    TFeedTreeModel *Model() const { return FModel; }
    TFeedTreeNode *FocusedNode() const;
    void SetFocusedNode(TFeedTreeNode *node);
    TFeedTreeNode *AllNewsNode() const;
    // Nodes in tree order.
    void ForEachNode(const std::function<void(TFeedTreeNode *)> &fn) const;
    void RepaintNode(const TFeedTreeNode *node);
    // The text of a translation id.
    std::string translatestring(const char *id, const char *englishDefault) const;

    QTreeView *tree_feeds;
    QAction *Hidereadfeeds1; // "Hide read feeds", hidden until start-up shows it
    std::vector<QPixmap> ImageList_treeview;

    // Seams: the modifier keys (Ctrl forces a recount), the clock of the icon rule, the program folder.
    std::function<Qt::KeyboardModifiers()> KeyboardModifiers;
    std::function<QDateTime()> Now;
    std::string ProgramFolder;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class TFeedTreeModel;
    TFeedTreeNode *AddNode(TFeedTreeNode *parentNode);
    void ApplyVisibility(const TFeedTreeNode *node);
    void LoadFeedLinks();
    const std::string &FeedLink(int32_t feedId) const;
    // The cached value read at the start of a build; -1 when missing or unusable.
    int32_t CachedCount(const std::unordered_map<int32_t, std::string> &values, int32_t id) const;
    std::string ReadSetting(const std::string &key, const std::string &defaultValue) const;
    void WriteSetting(const std::string &key, const std::string &value);
    std::unique_ptr<kelpo::TFilter> ViewFilterOf(TFeedTreeNode *node, bool &emptyList);
    bool NodeIsFailing(const TFeedTreeNode *node);
    void BuildImageList();

    kelpo::Tkelpo &FEngine;
    TTranslator *FTranslator;
    TFeedTreeState &FState;
    TFeedTreeHost &FHost;
    TFeedTreeModel *FModel;
    std::unique_ptr<kelpo::TFilter> FAllNewsFilter;
    bool FBuilding = false;
    TFeedTreeNode *FCurrent = nullptr; // the focused node as tree_feedsFocusChanged saw it last

    // Read once per build.
    bool FBuildRecount = false;
    std::unordered_map<int32_t, std::string> FCachedFolderCounts, FCachedFilterCounts, FCachedExpanded,
        FCachedLastSeen;
    std::unordered_map<int32_t, std::string> FFeedLinks;
    std::vector<TFeedTreeNode *> FToExpand;
    bool FCacheUnreadable = false;
    bool FRestoringFocus = false;
    std::unordered_map<std::string, int32_t> FIconIndexes; // icon file -> image index
    std::thread FCountWriteBack;
};
