// The headline list: the middle pane of the main window. It lists the articles of the smart feed,
// feed or folder chosen in the feed tree, optionally under group rows (by date, tag or source),
// fills itself from a filter through the engine while the user can go on working, and hands the
// chosen article to the article view.
//
// The pane stands on its own: the frame gives it the engine, the translator, the settings store,
// the state it keeps for the other panes (THeadlinesState) and a host (THeadlinesHost) through
// which the list reaches the other panes.
//
//     THeadlinesState state;                 // owned by the frame
//     THeadlines list(engine, translator, configuration, state, host, parent);
//     list.LoadSettings();                   // start-up: grouping, columns, limits
//     list.fillview(filter, true, {});       // a feed-tree node was chosen
#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QElapsedTimer>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelpo.h"
#include "main/attention.h"

class QAction;
class QActionGroup;
class QMenu;
class TTranslator;

// The record of every row of the list.
struct THeadlineRowData {
    int32_t Kind = 1;     // 0 group row, 1 article row
    int32_t GroupKey = 0; // the grouper's key of a group row
    QString Caption;      // the group caption
    // The row's article, one of THeadlinesState::FArticleList's (not owned); null when unknown.
    kelpo::TFilteredArticleProperty *Article = nullptr;
    // The grouper's article list of a group row (owned by the grouper of the fetch).
    const kelpo::TArticleGroupList *GroupItems = nullptr;
    int32_t GroupCount = 0;
    double Rating = -1.0;          // attention rating, -1.0 until computed
    std::string RatingExplanation; // lines separated by "<br>"
};

enum : int32_t { cHeadlineGroupRow = 0, cHeadlineArticleRow = 1 };

// Columns of the list.
enum : int {
    cColFlag = 0,
    cColF = 1,
    cColTitle = 2,
    cColStatus = 3,
    cColDate = 4,
    cColTag = 5,
    cColSource = 6,
    cColCreator = 7,
    cColRating = 8,
    cHeadlineColumns = 9,
};

// What the list keeps for the main window; the frame owns it, the list and the other panes read it.
struct THeadlinesState {
    THeadlinesState() = default;
    ~THeadlinesState();
    THeadlinesState(const THeadlinesState &) = delete;
    THeadlinesState &operator=(const THeadlinesState &) = delete;

    // The result of the latest fill; its rows point into it.
    std::shared_ptr<kelpo::TArticlesByFilter> FArticleList;
    // The window's own copy (ids kept) of the filter shown; freed when replaced.
    kelpo::TFilter *FShownFilter = nullptr;
    bool FFillActive = false;
    // The generation of the latest fill: raised by every fill, so that two fills never share it.
    uint32_t FFillStamp = 0;
    int32_t FReselectArticleId = 0;
    bool FSkipReopen = false;
    int32_t FSelectArticleId = 0;
    bool FOpenReselected = false;
    int32_t FDuplicateStamp = -1;
    int32_t FViewCount = 1000;
    bool FVisualSupport = false;
    bool FWrapTitles = false;
    bool FAttentionEnabled = false;
    int32_t FRtlSupport = 0;

    QColor FUnreadColour{0, 0, 0};
    QColor FSelectedColour{255, 255, 255};
    QColor FGroupCaptionColour{58, 110, 165}; // the gradient colour of an active caption
    QColor FNotTaggedColour{128, 128, 128};
    QColor FDuplicateParentColour{255, 215, 215};
    QColor FDuplicateColour{255, 230, 230};
};

// The feed-tree node the list shows, as far as the list needs to know it.
enum class THeadlineNodeKind { None, Folder, SmartFeed };

// What the list asks of the rest of the main window.
class THeadlinesHost {
public:
    virtual ~THeadlinesHost() = default;

    // The article view: render the article of the first selected row while row is that row.
    virtual void openarticle(const QModelIndex &row) = 0;
    // Whether the Full layout is checked, and its page for a filter.
    virtual bool FullLayoutChecked() = 0;
    virtual void RenderFullLayoutPage(kelpo::TFilter *filter) = 0;
    // Replaces the article view's document by a literal page (" " blanks it).
    virtual void WB_LoadHTML(const std::string &html) = 0;

    // Article commands: the double click on a column of the selected row, the deletion of the
    // selected rows, the pop-up menu of an article row.
    virtual void tree_itemsColumnDblClick(int column) = 0;
    virtual void Delete1Click() = 0;
    virtual void tree_itemsGetPopupMenu(const QModelIndex &row, const QPoint &globalPos) = 0;
    // The in-place tag editor of an article row (null: none).
    virtual QWidget *CreateHeadlineEditor(QWidget *parent, const QModelIndex &row) = 0;

    // Duplicates and attention rating.
    virtual void discoverduplicates(int32_t stamp) = 0;
    virtual void init_attention_rating() = 0;
    virtual double attention_calculate_rating(const std::string &title, int32_t feedId,
                                              std::string &explanation) = 0;

    // The tray icon's picture.
    virtual void AnimateTrayIcon(int image) = 0;

    // The feed tree: the new-items mark of the focused node, whether a node is being renamed, the
    // kind of the focused node, and the feed ids a filter names.
    virtual void changerecentstatus() = 0;
    virtual bool FeedTreeEditing() = 0;
    virtual THeadlineNodeKind FocusedFeedNodeKind() = 0;
    virtual int32_t filterisfeed2(kelpo::TFilter *filter) = 0;
    virtual void GetAllFeedIdsFromFilter(kelpo::TFilter *filter, kelpo::TDynIntArray &ids) = 0;

    // The status bar and the refresh image beside the list.
    virtual void SetStatusText(int panel, const QString &text) = 0;
    virtual QString StatusText(int panel) {
        (void)panel;
        return QString();
    }
    virtual void RepaintStatusBar() = 0;
    virtual void SetRefreshImageVisible(bool visible) = 0;
};

class THeadlines;

// A row of the model: its record and its place in the tree. Child rows are made when first asked.
struct THeadlineNode {
    THeadlineRowData Data;
    THeadlineNode *Parent = nullptr;
    int Row = 0;
    bool MultiLine = false;
    bool NotTagged = false; // the group of articles without keyword
    // Texts made on first paint; a fill rebuilds the rows.
    mutable QString TitleText, DateText, SourceText;
    mutable bool TextsMade = false;
    std::vector<std::unique_ptr<THeadlineNode>> Children; // null until made
    int Level() const;
};

// The rows of the list. The records point into the articles of the latest fill, so the rows are
// always dropped before that list goes. Duplicate discovery walks and moves them as a
// TDuplicateList; whatever else frees, moves or reorders rows (a fill, a sort, RemoveRow) changes the
// list's duplicate stamp, so that a discovery running in the message loop stops before it meets one.
class THeadlineModel : public QAbstractItemModel, public TDuplicateList {
    Q_OBJECT
public:
    explicit THeadlineModel(THeadlines &list);
    ~THeadlineModel() override;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;

    // Drops every row.
    void Clear();
    // count article rows at the root, made when first shown.
    void SetRootRowCount(int count);
    // A group row at the end of the root with count child rows.
    QModelIndex AppendGroupRow(const THeadlineRowData &data, int count);
    // More child rows for a group that grew.
    void GrowGroup(THeadlineNode *group, int count);

    THeadlineNode *NodeOf(const QModelIndex &index) const;
    QModelIndex IndexOf(THeadlineNode *node, int column = 0) const;
    THeadlineNode *Root() { return &FRoot; }
    // The child, made now when it was not yet.
    THeadlineNode *Child(THeadlineNode *parent, int row) const;
    // Every row in tree order (made where needed); stops when visit answers false.
    void Walk(const std::function<bool(THeadlineNode *)> &visit);
    // Sorts the children of every level (group rows compare equal and keep their order).
    void SortAll(const std::function<bool(const THeadlineNode &, const THeadlineNode &)> &less);
    void RowChanged(THeadlineNode *node);
    // Removes a row with everything under it (deleting or archiving its article).
    void RemoveRow(THeadlineNode *node);

    // TDuplicateList
    Row FirstChild(Row parent) override;
    Row NextSibling(Row row) override;
    Row ParentRow(Row row) override;
    bool IsArticleRow(Row row) override;
    std::string RowTitle(Row row) override;
    void MoveToLastChild(Row row, Row parent) override;
    void DeleteRow(Row row) override;
    void ProcessMessages() override;
    int64_t DuplicateStamp() override;
    void SetDuplicateStamp(int64_t stamp) override;
    void AppendStatusText(const QString &text) override;

    QString FHeaderTexts[cHeadlineColumns];
    QPixmap FHeaderImages[cHeadlineColumns];

private:
    // Every child of the node made, so that rows can move without shifting the lazily made ones.
    void MakeChildren(THeadlineNode *parent) const;
    void TakeOut(THeadlineNode *node, std::unique_ptr<THeadlineNode> &taken);
    // Rows are about to be freed or reordered: a running discovery stops.
    void ChangeDuplicateStamp();

    THeadlines &FList;
    mutable THeadlineNode FRoot;
};

// Paints the rows: fonts and colours by read state, the backgrounds of duplicates, the flag picture,
// the group rows with their expand state.
class THeadlineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit THeadlineDelegate(THeadlines &list);
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *, const QModelIndex &) const override {}
    void setModelData(QWidget *, QAbstractItemModel *, const QModelIndex &) const override {}
    void destroyEditor(QWidget *editor, const QModelIndex &index) const override;

    mutable QPointer<QWidget> FEditor; // the open tag editor

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    // The one copy of an equal font: a font changed per cell (bold, struck out) would be resolved
    // anew for every cell painted.
    const QFont &SharedFont(const QFont &font) const;

    THeadlines &FList;
    mutable std::vector<QFont> FFonts;
};

// The list control.
class THeadlineTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit THeadlineTreeView(THeadlines &list, QWidget *parent);
    // Ends the open tag editor without storing it.
    void CloseEditor();
    // Whether a point of the viewport is on the expand picture of a row with children.
    bool OnGroupToggle(const QPoint &pos) const;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;

protected:
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    THeadlines &FList;
};

class THeadlines : public QWidget {
    Q_OBJECT
public:
    THeadlines(kelpo::Tkelpo &engine, TTranslator *translator, kelpo::TConfiguration *configuration,
               THeadlinesState &state, THeadlinesHost &host, QWidget *parent = nullptr);
    ~THeadlines() override;

    // Start-up: limits and options, grouping, column visibility, positions and widths.
    void LoadSettings();
    // Exit: every column's position and every resizable column's width.
    void SaveColumns();
    // The captions of the list and its menus in the translator's language.
    void RetranslateTexts();

    // Fills the list (or the Full-layout page) for the filter; ids may hold one article id that
    // stays in the list and is selected again. A nil or empty filter empties the list.
    void fillview(kelpo::TFilter *filter, bool clearView, const kelpo::TDynIntArray &ids);
    // Drops the rows and releases the latest fill's articles (a running fetch is told to stop and
    // frees them itself). Whether there was a list.
    bool stoparticlefetch();

    bool groupcaptioncallback(uint32_t stamp, int32_t key, kelpo::TFilteredArticleProperty *article,
                              uint8_t mode, uint8_t state, const kelpo::TArticleGroupList &list,
                              const std::string *text, bool last);
    void AddGroupRow(int32_t key, const QString &caption, const kelpo::TArticleGroupList &items);

    void action_refresharticlelistExecute();
    void ComboBox1Change(QAction *item);
    void Set_column_visibility(QAction *item);
    void popup_headerPopup();
    void Collapseallgroups1Click();
    void Expandallgroups1Click();

    // List events.
    void tree_itemsInitNode(THeadlineNode *parent, THeadlineNode *node, int index);
    QString tree_itemsGetText(const THeadlineNode &node, int column) const;
    int tree_itemsGetImageIndex(const THeadlineNode &node, int column) const;
    void tree_itemsPaintText(const THeadlineNode &node, int column, bool selected, bool focused, QFont &font,
                             QColor &colour) const;
    QColor tree_itemsBeforeItemErase(const THeadlineNode &node) const;
    void tree_itemsAfterCellPaint(QPainter &painter, const THeadlineNode &node, int column, const QRect &cell,
                                  bool selected, bool focused) const;
    QString tree_itemsGetHint(const THeadlineNode &node, int column) const;
    // -1, 0 or 1; rows without an article compare equal.
    int tree_itemsCompareNodes(const THeadlineNode &a, const THeadlineNode &b, int column) const;
    void tree_itemsHeaderClick(int column, Qt::MouseButton button);
    void tree_itemsUpdating(bool begin);
    void tree_itemsChange(const QModelIndex &row);
    void tree_itemsColumnResize(int column);
    void tree_itemsKeyUp(int key);
    QWidget *tree_itemsCreateEditor(QWidget *parent, const QModelIndex &row);
    void tree_itemsMeasureItem() {}

    // Begin and end of an update of the list; the outermost pair raises tree_itemsUpdating.
    void BeginUpdate();
    void EndUpdate();

    // "Now" in local time; the machine's clock unless a test pins it.
    void SetClock(std::function<kelpo::TDateTime()> localNow) { FLocalNow = std::move(localNow); }
    kelpo::TDateTime LocalNow() const { return FLocalNow(); }

    // The grouping of the checked item: 1 none, 2 date, 3 tag, 4 source.
    int GroupMode() const;
    int SortColumn() const { return FSortColumn; }
    bool TitleRightToLeft() const { return FTitleRtl; }

    THeadlineTreeView *tree_items = nullptr;
    THeadlineModel *Model = nullptr;
    THeadlineDelegate *Delegate = nullptr;

    QAction *action_refresharticlelist = nullptr; // Ctrl+U
    QActionGroup *GroupingItems = nullptr;
    QAction *grp_nogroup = nullptr;  // Tag 1, Ctrl+1
    QAction *grp_date = nullptr;     // Tag 2, Ctrl+2
    QAction *grp_tag = nullptr;      // Tag 3, Ctrl+3
    QAction *grp_source = nullptr;   // Tag 4, Ctrl+4
    QMenu *Visiblefields2 = nullptr; // "Visible columns" of the View menu
    QAction *col_flag = nullptr;     // Tag 1, a hidden item
    QAction *col_status = nullptr;   // Tag 3
    QAction *col_created = nullptr;  // Tag 4
    QAction *col_tag = nullptr;      // Tag 5
    QAction *col_source = nullptr;   // Tag 6
    QAction *col_creator = nullptr;  // Tag 7
    QMenu *popup_header = nullptr;
    QMenu *popup_group = nullptr;
    QAction *Collapseallgroups1 = nullptr;
    QAction *Expandallgroups1 = nullptr;

    // Pictures of the list by their image index (24, 53, 54, 63, 67, 73, 74, 75; 1 and 2 the expand
    // states), and the flag pictures.
    QPixmap Image(int index) const;
    QIcon Icon(int index) const;
    QPixmap image_flag;
    QPixmap image_flag2;

    THeadlinesState &State() { return FState; }
    kelpo::Tkelpo &Engine() { return FEngine; }

private:
    friend class THeadlineModel;
    friend class THeadlineDelegate;
    friend class THeadlineTreeView;

    QString Text(const char *id, const char *english) const;
    std::string Setting(const std::string &key, const std::string &defaultValue) const;
    void WriteSetting(const std::string &key, const std::string &value);
    void SetupColumns();
    void SetupMenus();
    void SetTitleDirection(kelpo::TFilter *filter);
    void ShowGroupingColumn();
    void SortRows(int column, Qt::SortOrder order);
    void RateRows();
    void ReselectArticle();
    // The first enclosure of an article: its id, download status and file.
    struct TFirstEnclosure {
        int32_t Id = 0;
        int32_t DownloadStatus = 0;
        std::string FileLocation;
    };
    // Null when the article has none. An article not known yet is read with those around it in the
    // list: one statement per screen of rows, not one per row painted.
    const TFirstEnclosure *FirstEnclosure(const kelpo::TFilteredArticleProperty &article) const;
    void MakeTexts(const THeadlineNode &node) const;
    QString DateCaption(int32_t key) const;

    kelpo::Tkelpo &FEngine;
    TTranslator *FTranslator;
    kelpo::TConfiguration *FConfiguration;
    THeadlinesState &FState;
    THeadlinesHost &FHost;
    std::function<kelpo::TDateTime()> FLocalNow;

    int FUpdateCount = 0;
    int FSortColumn = cColDate; // the remembered column of the header clicks
    int FHeaderSortColumn = -1; // the column the rows are sorted by, -1 none
    Qt::SortOrder FHeaderSortOrder = Qt::AscendingOrder;
    bool FTitleRtl = false;
    bool FAutoResize = true;
    std::array<int, cHeadlineColumns> FMinWidth{};
    std::array<int, cHeadlineColumns> FMaxWidth{};
    QString FNotTagged;
    mutable std::vector<QPixmap> FImages;
    mutable std::vector<QIcon> FIcons;
    mutable std::unordered_map<int32_t, TFirstEnclosure> FEnclosures; // by article id; Id 0: none
    std::string FTimeFormat, FDateTimeFormat;                         // of the article times
};
