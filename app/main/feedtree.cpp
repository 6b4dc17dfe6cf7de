#include "main/feedtree.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

#include "functions.h"
#include "kelpo.h"
#include "kelpo_Utilities.h"
#include "translatorClass.h"

using kelpo::TFilter;
using kelpo::TFolder;

namespace {

constexpr const char *kAllNewsId = "00000E52EA3";
constexpr const char *kNewId = "000000052A7";
constexpr int kImageCount = 73; // the pictures of our own stand at 0..72, feed icons follow
constexpr int kIdsPerInList = 1400;
constexpr qint64 kMaxIconFileBytes = 1024 * 1024;
constexpr int kMaxIconSide = 1024;
constexpr int kAllNewsHeight = 29;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A value of a filter as an integer; throws on anything else.
int32_t FilterInteger(const std::string &value) {
    const std::string t = kelpo::Trim(value);
    size_t used = 0;
    const long long v = std::stoll(t, &used);
    if (used != t.size() || v < INT32_MIN || v > INT32_MAX)
        throw std::invalid_argument("not an integer");
    return static_cast<int32_t>(v);
}

// A condition "articles.feed_id" = / IN one value.
bool IsSingleFeedCondition(const TFilter *node) {
    return node && (node->Operator == kelpo::cFoEqual || node->Operator == kelpo::cFoIn) &&
           node->ValueCount() == 1 && Lower(kelpo::Trim(node->Field)) == "articles.feed_id";
}

TFilter *NewNode(uint8_t op, const std::string &field = {}, uint8_t dataType = kelpo::cFdText) {
    auto *node = new TFilter(nullptr, false, true);
    node->Operator = op;
    node->Field = field;
    node->DataType = dataType;
    return node;
}

TFilter *NewCondition(const std::string &field, uint8_t op, const std::vector<std::string> &values) {
    TFilter *node = NewNode(op, field, kelpo::cFdInteger);
    for (const std::string &v : values)
        node->AddValue(v);
    return node;
}

QString Utf8(const std::string &s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// ---- the pictures of ImageList_treeview

QPixmap Blank() {
    QPixmap p(16, 16);
    p.fill(Qt::transparent);
    return p;
}

QPixmap FolderPicture(bool newItems, bool opml) {
    QPixmap p = Blank();
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QColor(176, 128, 32));
    g.setBrush(QColor(240, 196, 84));
    g.drawRoundedRect(QRectF(1.5, 2.5, 6, 3), 1, 1);
    g.setBrush(QColor(252, 214, 110));
    g.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 1.5, 1.5);
    if (opml) {
        g.setPen(Qt::NoPen);
        g.setBrush(QColor(232, 110, 20));
        g.drawEllipse(QRectF(6, 7, 5, 5));
    }
    if (newItems) {
        g.setPen(QColor(20, 120, 20));
        g.setBrush(QColor(60, 190, 60));
        g.drawEllipse(QRectF(9.5, 0.5, 6, 6));
    }
    return p;
}

// The feed picture: an orange tile with the broadcast arcs; grey when nothing is unread.
QPixmap FeedPicture(const QColor &tile, bool newItems, bool smart) {
    QPixmap p = Blank();
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(tile.darker(130));
    g.setBrush(tile);
    g.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 3, 3);
    g.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    g.setBrush(Qt::NoBrush);
    if (smart) {
        // A funnel: a smart feed selects.
        g.setBrush(Qt::white);
        g.setPen(Qt::NoPen);
        g.drawPolygon(QPolygonF({QPointF(4, 4.5), QPointF(12, 4.5), QPointF(9, 8.5), QPointF(9, 12),
                                 QPointF(7, 12.5), QPointF(7, 8.5)}));
    } else {
        g.drawArc(QRectF(-1.5, 5.5, 12, 12), 0 * 16, 90 * 16);
        g.drawArc(QRectF(-5.5, 1.5, 20, 20), 0 * 16, 90 * 16);
        g.setPen(Qt::NoPen);
        g.setBrush(Qt::white);
        g.drawEllipse(QRectF(3.3, 10, 2.6, 2.6));
    }
    if (newItems) {
        g.setPen(QColor(20, 120, 20));
        g.setBrush(QColor(60, 190, 60));
        g.drawEllipse(QRectF(9.5, 0.5, 6, 6));
    }
    return p;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Nodes and the model

TFeedTreeModel::TFeedTreeModel(TFeedTree &tree) : QAbstractItemModel(&tree), FTree(tree) {}

TFeedTreeNode *TFeedTreeModel::node(const QModelIndex &index) const {
    return index.isValid() ? static_cast<TFeedTreeNode *>(index.internalPointer()) : nullptr;
}

QModelIndex TFeedTreeModel::index(int row, int column, const QModelIndex &parent) const {
    if (column != 0 || row < 0)
        return {};
    const auto &list = parent.isValid() ? node(parent)->Children : FRoots;
    if (row >= static_cast<int>(list.size()))
        return {};
    return createIndex(row, 0, list[static_cast<size_t>(row)].get());
}

QModelIndex TFeedTreeModel::indexOf(const TFeedTreeNode *n) const {
    if (!n)
        return {};
    const auto &list = n->Parent ? n->Parent->Children : FRoots;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == n)
            return createIndex(static_cast<int>(i), 0, const_cast<TFeedTreeNode *>(n));
    return {};
}

QModelIndex TFeedTreeModel::parent(const QModelIndex &child) const {
    TFeedTreeNode *n = node(child);
    return n ? indexOf(n->Parent) : QModelIndex();
}

int TFeedTreeModel::rowCount(const QModelIndex &parent) const {
    if (parent.column() > 0)
        return 0;
    return static_cast<int>(parent.isValid() ? node(parent)->Children.size() : FRoots.size());
}

int TFeedTreeModel::columnCount(const QModelIndex &) const {
    return 1;
}

bool TFeedTreeModel::hasChildren(const QModelIndex &parent) const {
    if (!parent.isValid())
        return !FRoots.empty();
    TFeedTreeNode *n = node(parent);
    return n->HasChildren || !n->Children.empty();
}

QVariant TFeedTreeModel::data(const QModelIndex &index, int role) const {
    TFeedTreeNode *n = node(index);
    if (!n)
        return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return FTree.tree_feedsGetText(n, 0);
    return {};
}

void TFeedTreeModel::NodeChanged(const TFeedTreeNode *n) {
    const QModelIndex i = indexOf(n);
    if (i.isValid())
        emit dataChanged(i, i);
}

// ---------------------------------------------------------------------------------------------
// Painting

TFeedTreeDelegate::TFeedTreeDelegate(TFeedTree &tree) : QStyledItemDelegate(&tree), FTree(tree) {}

QSize TFeedTreeDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    const TFeedTreeNode *n = FTree.Model()->node(index);
    s.setHeight(n && n->Data.Kind == cNodeAllNews ? FTree.tree_feedsMeasureItem(n)
                                                  : std::max(18, option.fontMetrics.height() + 4));
    return s;
}

void TFeedTreeDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
    TFeedTreeNode *n = FTree.Model()->node(index);
    if (!n)
        return;
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QWidget *view = opt.widget;
    painter->save();
    const bool allNews = n->Data.Kind == cNodeAllNews;
    // The cell spans the whole row of the one column.
    QRect cell = opt.rect;
    if (allNews && view)
        cell.setLeft(0);
    if (allNews)
        FTree.tree_feedsBeforeCellPaint(*painter, n, cell);
    const bool selected = opt.state & QStyle::State_Selected;
    if (selected) {
        QColor hl = opt.palette.color(QPalette::Highlight);
        if (allNews)
            hl.setAlpha(90);
        painter->fillRect(opt.rect, hl);
    }
    int x = opt.rect.left() + 2;
    const int image = FTree.tree_feedsGetImageIndex(n);
    if (image >= 0 && image < static_cast<int>(FTree.ImageList_treeview.size())) {
        const QPixmap &pm = FTree.ImageList_treeview[static_cast<size_t>(image)];
        painter->drawPixmap(x, opt.rect.top() + (opt.rect.height() - 16) / 2, pm);
        x += 20;
    } else if (!allNews) {
        x += 20; // names line up whether an icon is shown or not
    } else {
        x += 4;
    }
    QFont font = opt.font;
    QColor colour = selected && !allNews ? opt.palette.color(QPalette::HighlightedText)
                                         : opt.palette.color(QPalette::Text);
    if (!FTree.tree_feeds->isEnabled())
        colour = opt.palette.color(QPalette::Disabled, QPalette::Text);
    FTree.tree_feedsPaintText(n, 0, font, colour);
    const QString name = FTree.tree_feedsGetText(n, 0);
    const QString count = FTree.tree_feedsGetText(n, 1);
    QFont countFont = opt.font;
    QColor countColour = colour;
    FTree.tree_feedsPaintText(n, 1, countFont, countColour);
    const QFontMetrics fm(font), cfm(countFont);
    int right = opt.rect.right() - 2;
    if (allNews)
        right -= 70; // room for the "New" button
    const int countWidth = count.isEmpty() ? 0 : cfm.horizontalAdvance(count) + 4;
    const QString shown = fm.elidedText(name, Qt::ElideRight, std::max(0, right - x - countWidth));
    painter->setFont(font);
    painter->setPen(colour);
    const QRect textRect(x, opt.rect.top(), std::max(0, right - x), opt.rect.height());
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    if (!count.isEmpty()) {
        const int cx = x + fm.horizontalAdvance(shown) + 4;
        painter->setFont(countFont);
        painter->setPen(selected ? opt.palette.color(QPalette::HighlightedText) : countColour);
        painter->drawText(QRect(cx, opt.rect.top(), std::max(0, right - cx + 4), opt.rect.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, count);
    }
    if (allNews) {
        painter->setFont(font);
        FTree.tree_feedsAfterCellPaint(*painter, n, cell);
    }
    painter->restore();
}

// ---------------------------------------------------------------------------------------------
// The pane

TFeedTree::TFeedTree(kelpo::Tkelpo &engine, TTranslator *translator, TFeedTreeState &state,
                     TFeedTreeHost &host, QWidget *parent)
    : QWidget(parent), FEngine(engine), FTranslator(translator), FState(state), FHost(host) {
    KeyboardModifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };
    Now = [] { return QDateTime::currentDateTime(); };
    ProgramFolder = TTranslator::ProgramFolder();
    BuildImageList();

    tree_feeds = new QTreeView(this);
    tree_feeds->setObjectName("tree_feeds");
    FModel = new TFeedTreeModel(*this);
    tree_feeds->setModel(FModel);
    tree_feeds->setItemDelegate(new TFeedTreeDelegate(*this));
    tree_feeds->setHeaderHidden(true);
    tree_feeds->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_feeds->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_feeds->setUniformRowHeights(false);
    tree_feeds->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_feeds->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_feeds->setDragDropMode(QAbstractItemView::InternalMove);
    tree_feeds->setDefaultDropAction(Qt::MoveAction);
    tree_feeds->setIndentation(16);
    tree_feeds->setIconSize(QSize(16, 16));
    tree_feeds->setTextElideMode(Qt::ElideRight);
    tree_feeds->header()->setStretchLastSection(true);
    tree_feeds->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree_feeds->viewport()->installEventFilter(this);
    tree_feeds->installEventFilter(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tree_feeds);

    Hidereadfeeds1 = new QAction(Utf8(translatestring("0000E3FBC13", "Hide read feeds")), this);
    Hidereadfeeds1->setObjectName("Hidereadfeeds1");
    Hidereadfeeds1->setCheckable(true);
    Hidereadfeeds1->setVisible(false);
    connect(Hidereadfeeds1, &QAction::triggered, this, [this] { Togglehidereadfeeds(); });

    connect(tree_feeds->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current, const QModelIndex &previous) {
                if (FRestoringFocus || FBuilding)
                    return;
                TFeedTreeNode *now = FModel->node(current);
                TFeedTreeNode *before = FModel->node(previous);
                if (!tree_feedsFocusChanging(before, now)) {
                    FRestoringFocus = true;
                    tree_feeds->selectionModel()->setCurrentIndex(previous,
                                                                  QItemSelectionModel::ClearAndSelect);
                    FRestoringFocus = false;
                    return;
                }
                tree_feedsFocusChanged(now);
            });
    connect(tree_feeds, &QTreeView::expanded, this, [this](const QModelIndex &i) {
        if (!FBuilding)
            tree_feedsExpanding(FModel->node(i));
    });
    connect(tree_feeds, &QTreeView::collapsed, this, [this](const QModelIndex &i) {
        if (!FBuilding && !tree_feedsCollapsing(FModel->node(i)))
            tree_feeds->expand(i);
    });
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        const bool wasIn = old && (old == tree_feeds || tree_feeds->isAncestorOf(old));
        const bool isIn = now && (now == tree_feeds || tree_feeds->isAncestorOf(now));
        if (wasIn && !isIn)
            tree_feedsExit();
    });
}

TFeedTree::~TFeedTree() {
    WaitForCountWriteBack();
    // The nodes point into the folder tree; they go before anything else.
    FModel->BeginBuild();
    FModel->Roots().clear();
    FModel->EndBuild();
}

std::string TFeedTree::translatestring(const char *id, const char *englishDefault) const {
    if (!FTranslator)
        return englishDefault;
    return FTranslator->Translate("Tform_Main", englishDefault, id, false);
}

std::string TFeedTree::ReadSetting(const std::string &key, const std::string &defaultValue) const {
    try {
        if (FEngine.Configuration && FEngine.Configuration->StoreKind() != 0)
            return FEngine.Configuration->ReadString(key, defaultValue);
    } catch (...) {
    }
    return defaultValue;
}

void TFeedTree::WriteSetting(const std::string &key, const std::string &value) {
    try {
        if (FEngine.Configuration && FEngine.Configuration->StoreKind() != 0)
            FEngine.Configuration->WriteString(key, value);
    } catch (...) {
    }
}

void TFeedTree::BuildImageList() {
    ImageList_treeview.assign(kImageCount, Blank());
    const QColor orange(236, 124, 30), blue(52, 118, 196), grey(160, 160, 160);
    ImageList_treeview[1] = FolderPicture(false, false);
    ImageList_treeview[69] = FolderPicture(true, false);
    ImageList_treeview[72] = FolderPicture(false, true);
    ImageList_treeview[50] = FeedPicture(orange, false, false);
    ImageList_treeview[70] = FeedPicture(orange, true, false);
    ImageList_treeview[61] = FeedPicture(blue, false, true);
    ImageList_treeview[71] = FeedPicture(blue, true, true);
    ImageList_treeview[59] = FeedPicture(grey, false, false);
}

TFeedTreeNode *TFeedTree::AddNode(TFeedTreeNode *parentNode) {
    auto node = std::make_unique<TFeedTreeNode>();
    node->Parent = parentNode;
    auto &list = parentNode ? parentNode->Children : FModel->Roots();
    list.push_back(std::move(node));
    return list.back().get();
}

void TFeedTree::ForEachNode(const std::function<void(TFeedTreeNode *)> &fn) const {
    std::function<void(std::vector<std::unique_ptr<TFeedTreeNode>> &)> walk =
        [&](std::vector<std::unique_ptr<TFeedTreeNode>> &list) {
            for (auto &n : list) {
                fn(n.get());
                walk(n->Children);
            }
        };
    walk(FModel->Roots());
}

TFeedTreeNode *TFeedTree::AllNewsNode() const {
    auto &roots = FModel->Roots();
    return roots.empty() ? nullptr : roots.front().get();
}

TFeedTreeNode *TFeedTree::FocusedNode() const {
    return FModel->node(tree_feeds->currentIndex());
}

void TFeedTree::SetFocusedNode(TFeedTreeNode *node) {
    tree_feeds->selectionModel()->setCurrentIndex(FModel->indexOf(node), QItemSelectionModel::ClearAndSelect);
}

void TFeedTree::RepaintNode(const TFeedTreeNode *node) {
    FModel->NodeChanged(node);
}

void TFeedTree::ApplyVisibility(const TFeedTreeNode *node) {
    const QModelIndex i = FModel->indexOf(node);
    if (i.isValid())
        tree_feeds->setRowHidden(i.row(), i.parent(), !node->Visible);
}

// ---------------------------------------------------------------------------------------------
// Building

int32_t TFeedTree::CachedCount(const std::unordered_map<int32_t, std::string> &values, int32_t id) const {
    if (FCacheUnreadable)
        return -1;
    auto it = values.find(id);
    if (it == values.end())
        return -1;
    // Only a plain count is a count; "abc" or "-5" is as good as missing.
    const std::string t = kelpo::Trim(it->second);
    if (t.empty() || t.size() > 9 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoi(t);
}

void TFeedTree::LoadFeedLinks() {
    FFeedLinks.clear();
    kelpo::TTranWrapper tr(FEngine.GetReaderConnection());
    tr.start();
    try {
        kelpo::TQueryWrapper q(&tr);
        q.sql().setText("select feed_id,link from feeds");
        q.execute();
        while (!q.eof()) {
            FFeedLinks.emplace(q.fieldAsInt(0), q.fieldAsString(1));
            q.next();
        }
        q.close();
        tr.commit();
    } catch (...) {
        tr.rollback();
        throw;
    }
}

const std::string &TFeedTree::FeedLink(int32_t feedId) const {
    static const std::string none;
    auto it = FFeedLinks.find(feedId);
    return it == FFeedLinks.end() ? none : it->second;
}

TFeedTreeNode *TFeedTree::AddTopLevelNode() {
    FModel->BeginAppendRoot();
    TFeedTreeNode *node = AddNode(nullptr);
    FModel->EndAppendRoot();
    return node;
}

void TFeedTree::WaitForCountWriteBack() {
    if (FCountWriteBack.joinable())
        FCountWriteBack.join();
}

bool TFeedTree::update_feedtree(bool force) {
    WaitForCountWriteBack();
    bool recount = force || (KeyboardModifiers && (KeyboardModifiers() & Qt::ControlModifier));
    FState.FRecountUnread = recount;
    FBuildRecount = recount;
    // The list and the information bar go on showing the focused node: its new node takes the focus
    // back, or the refresh after an update would find nothing focused. Only the addresses are kept, the
    // objects may be gone by the end of the build.
    const TFeedTreeNode *focused = FocusedNode();
    const int32_t focusedKind = focused ? focused->Data.Kind : -1;
    const kelpo::TFolder *focusedFolder = focused ? focused->Data.Folder : nullptr;
    const TFilter *focusedFilter = focused ? focused->Data.Filter : nullptr;
    FBuilding = true;
    FCurrent = nullptr;
    FToExpand.clear();
    FCacheUnreadable = false;
    FModel->BeginBuild();
    FModel->Roots().clear();
    try {
        TFeedTreeNode *node = AddNode(nullptr);
        TFeedTreeNodeData &d = node->Data;
        d.Kind = cNodeAllNews;
        // The cached values, each variable in one read; a failure counts every count as missing.
        try {
            if (!recount) {
                FEngine.getCustomVariables("folder", "unreadcount", 0, FCachedFolderCounts);
                FEngine.getCustomVariables("filter", "unreadcount", 0, FCachedFilterCounts);
            }
        } catch (...) {
            FCacheUnreadable = true;
        }
        try {
            FEngine.getCustomVariables("folder", "expanded", 0, FCachedExpanded);
            FEngine.getCustomVariables("filter", "lastseen", 0, FCachedLastSeen);
        } catch (...) {
            FCachedExpanded.clear();
            FCachedLastSeen.clear();
        }
        try {
            LoadFeedLinks();
        } catch (...) {
            FFeedLinks.clear();
        }
        if (!recount) {
            std::unordered_map<int32_t, std::string> allNews;
            try {
                std::string value;
                FEngine.getCustomVariable("allnews", "unreadcount", 0, "-1", 0, value);
                allNews[0] = value;
            } catch (...) {
                FCacheUnreadable = true;
            }
            d.UnreadCount = CachedCount(allNews, 0);
            if (d.UnreadCount == -1)
                recount = true;
        }
        d.Caption = translatestring(kAllNewsId, "All news");
        FAllNewsFilter = std::make_unique<TFilter>(nullptr, false, true);
        FAllNewsFilter->Children.Add(NewCondition("articles.readstatus", kelpo::cFoIn, {"1", "0"}));
        d.Filter = FAllNewsFilter.get();
        d.Folder = FEngine.FolderManagement ? FEngine.FolderManagement->RootFolder() : nullptr;
        if (loadfolderstotree(tree_feeds))
            recount = true;
    } catch (...) {
        // The nodes made so far stay; their counts come from a recount.
        recount = true;
    }
    FModel->EndBuild();
    ForEachNode([this](TFeedTreeNode *n) {
        if (!n->Visible)
            ApplyVisibility(n);
    });
    if (TFeedTreeNode *first = AllNewsNode())
        tree_feeds->expand(FModel->indexOf(first));
    for (TFeedTreeNode *n : FToExpand)
        tree_feeds->expand(FModel->indexOf(n));
    FToExpand.clear();
    if (focusedKind >= 0) {
        TFeedTreeNode *again = nullptr;
        ForEachNode([&](TFeedTreeNode *n) {
            const TFeedTreeNodeData &d = n->Data;
            if (again || d.Kind != focusedKind)
                return;
            if (d.Kind == cNodeAllNews || (d.Kind == cNodeFolder && d.Folder == focusedFolder) ||
                (d.Kind == cNodeSmartFeed && d.Filter == focusedFilter))
                again = n;
        });
        // Still building: the list is not filled again.
        if (again) {
            SetFocusedNode(again);
            FCurrent = again;
        }
    }
    FBuilding = false;
    // A count survives one start only: what was read is stored back as "-1". All news goes first, here:
    // while it is "-1" the next build recounts everything, so a crash before the folders and smart
    // feeds are written (off this thread, on a connection of their own) trusts none of them.
    if (!FBuildRecount && !FCacheUnreadable) {
        try {
            FEngine.setCustomVariableForAll("allnews", "unreadcount", "-1");
            FCountWriteBack = std::thread(
                [file = FEngine.dbFilePath(), user = FEngine.dbLoginname(), password = FEngine.dbPassword()] {
                    try {
                        kelpo::TDbConnWrapper db;
                        db.setFileName(file);
                        db.setUserName(user);
                        db.setPassword(password);
                        db.open();
                        {
                            kelpo::TTranWrapper tr(&db);
                            tr.start();
                            kelpo::TQueryWrapper q(&tr);
                            q.sql().setText("update Variables set value_='-1' where type_ in ('folder','filter') "
                                            "and variableName_='unreadcount' and coalesce(userid,0)=0 "
                                            "and value_<>'-1'");
                            q.execute();
                            q.close();
                            tr.commit();
                        }
                        db.close();
                    } catch (...) {
                        // the next build then reads counts that All news' "-1" keeps from being trusted
                    }
                });
        } catch (...) {
        }
    }
    FState.FRecountUnread = recount;
    if (recount) {
        TFeedTreeNode *first = nullptr;
        for (auto &n : FModel->Roots())
            if (n->Visible) {
                first = n.get();
                break;
            }
        if (first) {
            try {
                FHost.update_unreadcount(first, -1, 0, false, false, false, false);
            } catch (...) {
            }
        }
    }
    return !recount;
}

bool TFeedTree::loadfolderstotree(QTreeView *tree) {
    if (!FEngine.FolderManagement || !FEngine.FolderManagement->RootFolder())
        return false;
    return loadFolders(tree, nullptr, 0, FEngine.FolderManagement->RootFolder());
}

bool TFeedTree::loadFolders(QTreeView *tree, TFeedTreeNode *parentNode, int depth, TFolder *folder) {
    bool missing = false;
    TFeedTreeNode *node = parentNode;
    if (depth > 0) {
        node = AddNode(parentNode);
        TFeedTreeNodeData &d = node->Data;
        d.Caption = folder->Name;
        d.Id = folder->Id;
        d.Kind = cNodeFolder;
        d.Folder = folder;
        if (FBuildRecount) {
            d.UnreadCount = -1;
        } else {
            d.UnreadCount = CachedCount(FCachedFolderCounts, folder->Id);
        }
        if (d.UnreadCount == -1)
            missing = true;
        changevisibility(node, d.UnreadCount > 0);
        node->HasChildren = folder->SubFolderCount() > 0 || folder->FilterCount() > 0;
    }
    for (int i = 0; i < folder->SubFolders.Count(); ++i)
        if (loadFolders(tree, node, depth + 1, folder->SubFolders[i]))
            missing = true;
    for (size_t i = 0; i < folder->Filters.size(); ++i) {
        TFilter *filter = folder->Filters[i];
        if (!filter)
            continue;
        TFeedTreeNode *child = AddNode(node);
        TFeedTreeNodeData &d = child->Data;
        d.Caption = filter->Field;
        d.Id = static_cast<int32_t>(i);
        d.Kind = cNodeSmartFeed;
        d.Filter = filter;
        if (FState.FNewsbarFilterId >= 0 && FState.FNewsbarFilterId == filter->Id) {
            FState.FNewsbarFilterId = -1;
            try {
                FHost.initnewsbar(filter);
            } catch (...) {
            }
        }
        try {
            const int32_t feed = filterisfeed(filter);
            d.ImageIndex = insertfavicon(feed, FeedLink(feed));
        } catch (...) {
            d.ImageIndex = -1;
        }
        if (FBuildRecount) {
            d.UnreadCount = -1;
        } else {
            d.UnreadCount = CachedCount(FCachedFilterCounts, filter->Id);
        }
        if (d.UnreadCount == -1)
            missing = true;
        d.Archive = Lower(kelpo::Trim(FeedLink(filterisfeed2(filter)))) == "archive";
        changevisibility(child, d.UnreadCount > 0 || d.Archive);
        auto seen = FCachedLastSeen.find(filter->Id);
        if (seen != FCachedLastSeen.end()) {
            try {
                d.LastSeen = std::stoi(seen->second);
            } catch (...) {
                d.LastSeen = 0;
            }
        }
    }
    if (depth > 0) {
        auto it = FCachedExpanded.find(folder->Id);
        if (it != FCachedExpanded.end() && it->second == "1")
            FToExpand.push_back(node);
    }
    return missing;
}

// ---------------------------------------------------------------------------------------------
// Filters

std::unique_ptr<TFilter> TFeedTree::generatefilterforfolder(TFolder *folder) {
    auto result = std::make_unique<TFilter>(nullptr, false, true);
    if (!folder)
        return result;
    auto joiner = [&] {
        if (result->Children.Count() > 0)
            result->Children.Add(NewNode(kelpo::cFoOr));
    };
    for (int i = 0; i < folder->SubFolders.Count(); ++i) {
        std::unique_ptr<TFilter> sub = generatefilterforfolder(folder->SubFolders[i]);
        if (sub->Children.Count() > 0) {
            joiner();
            result->Children.Add(sub.release());
        }
    }
    std::vector<std::string> ids;
    for (TFilter *filter : folder->Filters) {
        if (!filter || filter->Children.Count() == 0)
            continue;
        if (filter->Children.Count() == 1) {
            TFilter *c = filter->Children[0];
            if (IsSingleFeedCondition(c)) {
                try {
                    ids.push_back(std::to_string(FilterInteger(c->GetValue(0))));
                    continue;
                } catch (...) {
                    // not a feed id: taken as any other smart feed
                }
            }
        }
        joiner();
        TFilter *copy = FEngine.CopyFilter(filter, nullptr, false);
        result->Children.Add(copy);
    }
    // Every feed of the folder, in as many lists as the database takes.
    for (size_t start = 0; start < ids.size(); start += kIdsPerInList) {
        const size_t end = std::min(ids.size(), start + kIdsPerInList);
        joiner();
        result->Children.Add(NewCondition("articles.feed_id", kelpo::cFoIn,
                                          std::vector<std::string>(ids.begin() + static_cast<long>(start),
                                                                   ids.begin() + static_cast<long>(end))));
    }
    return result;
}

int32_t TFeedTree::filterisfeed(TFilter *filter) {
    try {
        if (!filter || filter->Children.Count() != 1)
            return -1;
        TFilter *c = filter->Children[0];
        return IsSingleFeedCondition(c) ? FilterInteger(c->GetValue(0)) : -1;
    } catch (...) {
        return -1;
    }
}

int32_t TFeedTree::filterisfeed2(TFilter *filter) {
    const int32_t id = filterisfeed(filter);
    if (id != -1 || !filter)
        return id;
    try {
        bool andJoiner = false;
        int32_t feed = -1;
        bool found = false;
        for (int i = 0; i < filter->Children.Count(); ++i) {
            TFilter *c = filter->Children[i];
            if (c->Operator == kelpo::cFoAnd)
                andJoiner = true;
            if (IsSingleFeedCondition(c)) {
                feed = FilterInteger(c->GetValue(0));
                found = true;
            }
        }
        return andJoiner && found ? feed : -1;
    } catch (...) {
        return -1;
    }
}

bool TFeedTree::feedisinfolder(TFolder *folder, int32_t feedId) {
    if (!folder)
        return false;
    for (TFilter *filter : folder->Filters) {
        const int32_t id = filterisfeed2(filter);
        if (id == -1 || id == feedId)
            return true;
    }
    return false;
}

void TFeedTree::GetAllFeedIdsFromFilter(TFilter *filter, kelpo::TDynIntArray &ids) {
    std::function<void(TFilter *)> walk = [&](TFilter *node) {
        for (int i = 0; i < node->Children.Count(); ++i) {
            TFilter *c = node->Children[i];
            if (c->Children.Count() > 0)
                walk(c);
            else if ((c->Operator == kelpo::cFoEqual || c->Operator == kelpo::cFoIn) &&
                     Lower(kelpo::Trim(c->Field)) == "articles.feed_id")
                for (int v = 0; v < c->ValueCount(); ++v)
                    ids.push_back(FilterInteger(c->GetValue(v)));
        }
    };
    try {
        if (filter)
            walk(filter);
    } catch (...) {
        // the ids found so far
    }
}

// ---------------------------------------------------------------------------------------------
// Icons

std::string TFeedTree::FaviconHost(const std::string &feedLink) {
    QString link = Utf8(kelpo::Trim(feedLink));
    if (link.isEmpty())
        return {};
    if (!link.contains(QLatin1String("://")))
        link = QStringLiteral("http://") + link;
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return {};
    // The host names a file and a request: after IDNA only letters, digits, "." and "-".
    const QByteArray ace = QUrl::toAce(url.host()).toLower();
    if (ace.isEmpty() || ace.size() > 253)
        return {};
    for (char c : ace)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return {};
    std::string host = ace.toStdString();
    if (url.port() >= 0)
        host += ":" + std::to_string(url.port());
    return host;
}

int32_t TFeedTree::AddIconFile(const std::string &fileName) {
    auto known = FIconIndexes.find(fileName);
    if (known != FIconIndexes.end())
        return known->second;
    const QString path = Utf8(fileName);
    const QFileInfo info(path);
    if (!info.isFile() || info.size() <= 0 || info.size() > kMaxIconFileBytes)
        return -1;
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kMaxIconSide || size.height() > kMaxIconSide))
        return -1;
    const QImage image = reader.read();
    if (image.isNull() || image.width() > kMaxIconSide || image.height() > kMaxIconSide)
        return -1;
    ImageList_treeview.push_back(
        QPixmap::fromImage(image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    const int32_t index = static_cast<int32_t>(ImageList_treeview.size()) - 1;
    FIconIndexes[fileName] = index;
    return index;
}

int32_t TFeedTree::insertfavicon(int32_t feedId, const std::string &feedLink) {
    const std::string link = kelpo::Trim(feedLink);
    if (link.empty() || Lower(link) == "archive" || !FState.FShowFavicons)
        return -1;
    const std::string host = FaviconHost(link);
    if (host.empty())
        return -1;
    const std::string name = host + ".ico";
    int32_t index = -1;
    // The program's own icons are not the user's: a broken one is passed over, never deleted.
    const std::string shipped = ProgramFolder + "/Favicons/" + name;
    if (QFileInfo::exists(Utf8(shipped)))
        index = AddIconFile(shipped);
    if (index >= 0)
        return index;
    bool wanted = false;
    const std::string cached = FHost.getdatadirectory() + "Favicons/" + name;
    const QFileInfo info(Utf8(cached));
    if (info.exists()) {
        index = AddIconFile(cached);
        if (index < 0 && info.lastModified().daysTo(Now ? Now() : QDateTime::currentDateTime()) > 7) {
            QFile::remove(Utf8(cached));
            wanted = true;
        }
    } else {
        wanted = true;
    }
    if (feedId > 0 && index < 0 && wanted)
        get_fav_icon(feedId, link);
    return index;
}

void TFeedTree::get_fav_icon(int32_t feedId, const std::string &feedLink) {
    const std::string host = FaviconHost(feedLink);
    if (host.empty())
        return;
    try {
        const std::string folder = FHost.getdatadirectory() + "Favicons";
        QDir().mkpath(Utf8(folder));
        FEngine.QueueRawDataRequest("http://" + host + "/favicon.ico", folder + "/" + host + ".ico", nullptr,
                                    feedId, 0);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Visibility and new-item marks

void TFeedTree::changevisibility(TFeedTreeNode *node, bool visible) {
    if (!node || !Hidereadfeeds1->isVisible())
        return;
    if (node->Data.Kind == cNodeAllNews)
        return; // the first row stays: it carries the New button
    if (visible || Hidereadfeeds1->isChecked()) {
        node->Visible = visible;
        if (!FBuilding)
            ApplyVisibility(node);
    }
}

void TFeedTree::Togglehidereadfeeds() {
    const bool hide = Hidereadfeeds1->isChecked();
    WriteSetting("hidereadfeeds", hide ? "true" : "false");
    ForEachNode([&](TFeedTreeNode *n) {
        if (n->Data.Kind == cNodeAllNews)
            return;
        n->Visible = !hide || n->Data.UnreadCount > 0 || n->Data.Archive;
        ApplyVisibility(n);
    });
}

void TFeedTree::changerecentstatus(TFeedTreeNode *node) {
    if (!node)
        return;
    if (node->Data.NewItems) {
        node->Data.NewItems = false;
        RepaintNode(node);
    }
    if (node->Data.Kind == cNodeFolder) {
        for (auto &c : node->Children) {
            if (c->Data.Kind == cNodeSmartFeed) {
                c->Data.NewItems = false;
                RepaintNode(c.get());
            } else if (c->Data.Kind == cNodeFolder) {
                changerecentstatus(c.get());
            }
        }
    }
    if (!node->Parent)
        return;
    for (auto &sibling : node->Parent->Children)
        if (sibling->Data.NewItems)
            return;
    changerecentstatus(node->Parent);
}

// ---------------------------------------------------------------------------------------------
// Events

QString TFeedTree::tree_feedsGetText(const TFeedTreeNode *node, int textType) const {
    if (!node)
        return {};
    if (textType == 1) {
        if (!FState.FShowUnreadCount || node->Data.Kind == cNodeAllNews || node->Data.UnreadCount <= 0)
            return {};
        return QStringLiteral("(%1)").arg(node->Data.UnreadCount);
    }
    if (node->Data.Kind == cNodeAllNews)
        return Utf8(translatestring(kAllNewsId, "All news"));
    std::string resolved;
    try {
        kelpo::Tkelpo::ResolveXmlReferences(node->Data.Caption, "", resolved);
    } catch (...) {
        resolved = node->Data.Caption;
    }
    // One line: a name never breaks the row.
    QString text = Utf8(resolved);
    for (QChar &c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QChar(' ');
    return text;
}

bool TFeedTree::NodeIsFailing(const TFeedTreeNode *node) {
    std::lock_guard<std::mutex> guard(FState.FFailingFeeds.Lock);
    const auto &list = FState.FFailingFeeds.Ids;
    if (list.empty())
        return false;
    auto failing = [&](int32_t id) { return std::find(list.begin(), list.end(), id) != list.end(); };
    if (node->Data.Kind == cNodeSmartFeed)
        return failing(filterisfeed2(node->Data.Filter));
    if (node->Data.Kind == cNodeFolder) {
        std::unique_ptr<TFilter> f = generatefilterforfolder(node->Data.Folder);
        kelpo::TDynIntArray ids;
        GetAllFeedIdsFromFilter(f.get(), ids);
        return std::any_of(ids.begin(), ids.end(), failing);
    }
    return false;
}

void TFeedTree::tree_feedsPaintText(const TFeedTreeNode *node, int textType, QFont &font,
                                    QColor &colour) const {
    if (!node)
        return;
    try {
        if (node->Data.Kind == cNodeAllNews) {
            font.setBold(true);
            font.setPointSize(9);
            return;
        }
        if (textType == 0) {
            if (FState.FHighlightFeedErrors && const_cast<TFeedTree *>(this)->NodeIsFailing(node))
                colour = Qt::red;
            font.setBold(node->Data.UnreadCount > 0);
        } else {
            colour = Qt::blue;
        }
    } catch (...) {
    }
}

int TFeedTree::tree_feedsGetImageIndex(const TFeedTreeNode *node) const {
    if (!node || !tree_feeds->isEnabled() || node->Data.Kind == cNodeAllNews)
        return -1;
    const TFeedTreeNodeData &d = node->Data;
    if (d.Kind == cNodeFolder)
        return d.UnreadCount > 0 && d.NewItems ? 69 : 1;
    int image;
    if (d.UnreadCount <= 0)
        image = 59;
    else if (filterisfeed(d.Filter) != -1)
        image = d.NewItems ? 70 : 50;
    else
        image = d.NewItems ? 71 : 61;
    return d.ImageIndex >= 0 ? d.ImageIndex : image;
}

void TFeedTree::tree_feedsBeforeCellPaint(QPainter &painter, const TFeedTreeNode *node,
                                          const QRect &cellRect) const {
    if (!node || node->Data.Kind != cNodeAllNews)
        return;
    // Filled with level 233, then each time one row shorter and one level darker: dark at the top.
    const int h = cellRect.height();
    for (int y = 0; y < h; ++y) {
        const int level = std::max(0, 233 - (h - 1 - y));
        painter.fillRect(QRect(cellRect.left(), cellRect.top() + y, cellRect.width(), 1),
                         QColor(level, level, level));
    }
}

void TFeedTree::tree_feedsAfterCellPaint(QPainter &painter, const TFeedTreeNode *node,
                                         const QRect &cellRect) {
    if (!node || node->Data.Kind != cNodeAllNews)
        return;
    const QFontMetrics cellMetrics(painter.font());
    const QString allNews = Utf8(translatestring(kAllNewsId, "All news"));
    const std::string newText = translatestring(kNewId, "New");
    const int w1 = cellMetrics.horizontalAdvance(allNews);
    const int w2 = cellMetrics.horizontalAdvance(Utf8(newText));
    const QRect r = cellRect.adjusted(1, 1, -1, -1);
    const int right = r.left() + r.width(); // the edge past the last pixel
    QFont pill = painter.font();
    pill.setBold(false);
    pill.setPointSize(8);
    painter.save();
    painter.setFont(pill);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor grey(150, 150, 150);
    if (r.width() < w1 + w2 + 70) {
        functions::DrawTagLabel(painter, right - 22, cellRect.top() + 6, true, grey, true, "");
        FState.FNewButtonWidth = 0;
    } else {
        functions::DrawTagLabel(painter, right - w2 - 40, cellRect.top() + 6, true, grey, false, newText);
        FState.FNewButtonWidth = w2;
    }
    painter.restore();
}

int TFeedTree::tree_feedsMeasureItem(const TFeedTreeNode *node) const {
    if (node && node->Data.Kind == cNodeAllNews)
        return kAllNewsHeight;
    return std::max(18, tree_feeds->fontMetrics().height() + 4);
}

bool TFeedTree::tree_feedsMouseDown(int x, int y) {
    TFeedTreeNode *allNews = AllNewsNode();
    if (!allNews || !allNews->Visible)
        return false;
    // The button sits on the All news row wherever the tree is scrolled.
    const QRect row = tree_feeds->visualRect(FModel->indexOf(allNews));
    if (!row.isValid())
        return false;
    y -= row.top();
    const int w = tree_feeds->viewport()->width();
    const int b = FState.FNewButtonWidth;
    if (x >= w - 10 || y <= 5 || y >= 23)
        return false;
    if (b > 0 ? x <= w - b - 40 : x <= w - 20)
        return false;
    FState.FKeepFocus = true;
    try {
        if (x > w - 30)
            FHost.popup_createnew(tree_feeds->viewport()->mapToGlobal(QPoint(w - b - 40, row.top() + 24)));
        else
            FHost.Feed1Click();
    } catch (...) {
    }
    return true;
}

bool TFeedTree::eventFilter(QObject *watched, QEvent *event) {
    if (watched == tree_feeds->viewport()) {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            auto *me = static_cast<QMouseEvent *>(event);
            FState.FKeepFocus = false;
            const QPoint p = me->position().toPoint();
            if (me->button() == Qt::LeftButton && tree_feeds->isEnabled() &&
                tree_feedsMouseDown(p.x(), p.y()))
                return true; // the click was the button's: the focused node stays
        } else if (event->type() == QEvent::MouseButtonRelease) {
            if (FState.FKeepFocus) {
                FState.FKeepFocus = false;
                return true;
            }
        }
    } else if (watched == tree_feeds && event->type() == QEvent::KeyPress) {
        FState.FKeepFocus = false;
    }
    return QWidget::eventFilter(watched, event);
}

bool TFeedTree::tree_feedsFocusChanging(TFeedTreeNode *oldNode, TFeedTreeNode *newNode) {
    (void)oldNode;
    (void)newNode;
    if (FState.FKeepFocus) {
        FState.FKeepFocus = false;
        return false;
    }
    return true;
}

std::unique_ptr<TFilter> TFeedTree::ViewFilterOf(TFeedTreeNode *node, bool &emptyList) {
    emptyList = false;
    const TFeedTreeNodeData &d = node->Data;
    if (d.Kind == cNodeFolder) {
        if (node->HasChildren || !node->Children.empty())
            return generatefilterforfolder(d.Folder);
        emptyList = true;
        return nullptr;
    }
    if (!d.Filter)
        return nullptr;
    return std::unique_ptr<TFilter>(FEngine.CopyFilter(d.Filter, nullptr, false));
}

void TFeedTree::tree_feedsFocusChanged(TFeedTreeNode *node) {
    FCurrent = node;
    try {
        kelpo::TDynIntArray selectIds;
        if (FState.FSelectArticleId > 0) {
            selectIds.push_back(FState.FSelectArticleId);
            FState.FSelectArticleId = 0;
        }
        if (QLineEdit *search = FHost.edtSearchText())
            if (search->text() != Utf8(translatestring("00005796678", "Search")))
                search->clear();
        if (!node)
            return;
        QLabel *name = FHost.label_name();
        QLabel *count = FHost.label_unreadcount();
        if (count)
            count->clear();
        auto showName = [&](const QString &text) {
            if (!name)
                return;
            name->setTextFormat(Qt::PlainText);
            name->setText(name->fontMetrics().elidedText(text, Qt::ElideRight, 400));
            name->adjustSize();
            if (count)
                count->move(name->x() + name->width() + 7, count->y());
        };
        bool emptyList = false;
        std::unique_ptr<TFilter> view = ViewFilterOf(node, emptyList);
        const TFeedTreeNodeData &d = node->Data;
        if (d.Kind == cNodeAllNews) {
            showName(tree_feedsGetText(node, 0));
            FHost.paint_unreadcount(0);
        } else {
            showName(tree_feedsGetText(node, 0));
            FHost.paint_unreadcount(d.UnreadCount);
        }
        if (view && FHost.show_unread() && !(d.Kind == cNodeSmartFeed && d.Archive)) {
            auto wrapped = std::make_unique<TFilter>(nullptr, false, true);
            wrapped->Children.Add(view.release());
            wrapped->Children.Add(NewNode(kelpo::cFoAnd));
            if (FState.FNeverHideStarred) {
                TFilter *group = NewNode(kelpo::cFoNone);
                group->Children.Add(NewCondition("articles.readstatus", kelpo::cFoEqual, {"0"}));
                group->Children.Add(NewNode(kelpo::cFoOr));
                group->Children.Add(NewCondition("articles.flag", kelpo::cFoEqual, {"1"}));
                wrapped->Children.Add(group);
            } else {
                wrapped->Children.Add(NewCondition("articles.readstatus", kelpo::cFoEqual, {"0"}));
            }
            view = std::move(wrapped);
        }
        (void)emptyList;
        FHost.fillview(view.get(), 1, selectIds);
    } catch (...) {
    }
}

void TFeedTree::tree_feedsExpanding(TFeedTreeNode *node) {
    if (!node || !(node->HasChildren || !node->Children.empty()))
        return;
    if (ReadSetting("leavefoldersopen", "0") == "1")
        return;
    // One branch open at a time: everything off the path to this node closes.
    std::vector<const TFeedTreeNode *> path;
    for (const TFeedTreeNode *p = node; p; p = p->Parent)
        path.push_back(p);
    FBuilding = true;
    ForEachNode([&](TFeedTreeNode *n) {
        if (n->Data.Kind == cNodeAllNews || std::find(path.begin(), path.end(), n) != path.end())
            return;
        const QModelIndex i = FModel->indexOf(n);
        if (tree_feeds->isExpanded(i))
            tree_feeds->collapse(i);
    });
    FBuilding = false;
}

bool TFeedTree::tree_feedsCollapsing(TFeedTreeNode *node) {
    return node != AllNewsNode();
}

void TFeedTree::tree_feedsExit() {
    // An edit in progress is given up when the tree loses the focus (the editors are the viewport's
    // only children).
    for (QWidget *w : tree_feeds->viewport()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        QMetaObject::invokeMethod(
            tree_feeds, "closeEditor", Q_ARG(QWidget *, w),
            Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::RevertModelCache));
}
