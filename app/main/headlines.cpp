/*
 * Shows the articles of one filter as a tree of rows and handles sorting, selection, columns and
 * menus around it. A call to fillview copies the filter, fetches its articles through the engine
 * and either sizes the top level once the fetch returns or, when grouped, appends a group row from
 * groupcaptioncallback as a group completes. Article rows start as empty slots that
 * THeadlineModel::Child fills on demand, taking the article by position, and the delegate asks
 * THeadlines for their text, pictures and colours. Rows hold plain pointers into the article list
 * kept in THeadlinesState, so they have to be cleared before that list is dropped. Events are
 * handled in the middle of a fill, so FFillStamp and FFillActive tell a running fetch whether its
 * results are still wanted, and FDuplicateStamp does the same for a duplicate discovery.
 */
#include "main/headlines.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "functions.h"
#include "kelpo_ArticleXml.h"
#include "kelpo_Utilities.h"
#include "translatorClass.h"
#include "windows/formengine.h"

using namespace kelpo;

namespace {

// The class name under which Text() looks up the captions of this pane in the translator.
constexpr const char *kClassName = "Tform_Main";
// Longer texts are cut before they reach the painter: a 100 KB title elides the same, far quicker.
constexpr qsizetype kMaxCellChars = 1024;
// The columns the list reads (created, modified, title, creator, link, readstatus, flag, keywordCache).
constexpr TArticleColumnMask kHeadlineMask = 4590;
// Articles whose first enclosure one statement reads: about two screens of rows.
constexpr size_t kEnclosureBatch = 48;

// One line of plain text: line breaks and tabs become blanks, the length is capped.
QString CellText(const std::string &utf8) {
    // A UTF-8 character takes at most four bytes, so 4 * 1024 = 4096 bytes yield at least the 1024
    // units that are kept. If the cut falls inside a character, the damaged end lies beyond unit
    // 1024 and goes with the truncation below.
    const size_t cap = static_cast<size_t>(4 * kMaxCellChars);
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(std::min(utf8.size(), cap)));
    if (text.size() > kMaxCellChars)
        text.truncate(kMaxCellChars);
    // Blanks replace the breaks one for one, so the length stays as capped and the text fits a row
    // of a single line.
    for (QChar &c : text)
        if (c == u'\r' || c == u'\n' || c == u'\t')
            c = u' ';
    return text;
}

// The text of an XML title or feed name as a cell shows it. Trimming comes after the references
// are resolved, so that blanks written as references at either end can go as well, and the cap
// comes last, on the text that is really shown.
QString Resolved(const std::string &text) {
    std::string out;
    Tkelpo::ResolveXmlReferences(text, std::string(), out);
    return CellText(Trim(out));
}

// A number into a translated "%7.4f"; a translation is not trusted as a printf format.
QString FormatSeconds(const QString &text, double seconds) {
    // Only the constant pattern reaches asprintf; the translated text just has the placeholder
    // replaced. 0.25 seconds gives " 0.2500", padded to seven characters, and a translation
    // without the placeholder is shown unchanged.
    QString out = text;
    out.replace(QStringLiteral("%7.4f"), QString::asprintf("%7.4f", seconds));
    return out;
}

// Returns exactly -1, 0 or 1. SortRows looks only at the sign, and 0 makes the stable sort keep
// the two rows in the order they had.
int CompareTexts(const QString &a, const QString &b) {
    // Case-insensitive by Unicode case folding, so Cyrillic and Greek titles sort as read.
    const int c = QString::compare(a, b, Qt::CaseInsensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares without subtracting, so small differences between two dates are not lost by rounding to
// an integer. Values that are neither smaller nor larger count as equal.
int CompareNumbers(double a, double b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The pictures of the list, drawn here: any set with the same roles will do.
QPixmap DrawImage(int index) {
    // Starts as a fully transparent 16 x 16 picture, and an index without a case returns it that
    // way. The delegate relies on this for index 0, the blank picture that keeps a duplicate's
    // title in line with the title of the row above it.
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The clip shape shared by the enclosure states: the plain one is the clip alone, the others
    // add a badge whose colour tells the state.
    auto clip = [&p](const QColor &colour) {
        QPainterPath path;
        path.moveTo(6, 13);
        path.lineTo(6, 4);
        path.arcTo(6, 1, 5, 5, 180, -180);
        path.lineTo(11, 11);
        path.arcTo(4, 9, 7, 6, 0, -180);
        path.lineTo(4, 5);
        p.setPen(QPen(colour, 1.4));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    };
    // A dot in the lower right corner. It runs from 9.5 to 15.5, so its outline still fits into
    // the 16 pixels, and it is drawn after the clip to lie on top of it.
    auto badge = [&p](const QColor &colour) {
        p.setPen(QPen(colour.darker(130), 1));
        p.setBrush(colour);
        p.drawEllipse(QRectF(9.5, 9.5, 6, 6));
    };
    switch (index) {
    case 1:   // collapsed
    case 2: { // expanded
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(90, 90, 90));
        QPolygonF tri;
        if (index == 1)
            tri << QPointF(5, 3.5) << QPointF(11, 8) << QPointF(5, 12.5);
        else
            tri << QPointF(3.5, 5) << QPointF(12.5, 5) << QPointF(8, 11);
        p.drawPolygon(tri);
        break;
    }
    case 24: // enclosure
        clip(QColor(110, 110, 110));
        break;
    case 67: // downloaded
        clip(QColor(110, 110, 110));
        badge(QColor(60, 170, 60));
        break;
    case 73: // downloading
        clip(QColor(110, 110, 110));
        badge(QColor(50, 120, 220));
        break;
    case 74: // failed
        clip(QColor(110, 110, 110));
        badge(QColor(210, 50, 50));
        break;
    case 75: // queued
        clip(QColor(110, 110, 110));
        badge(QColor(235, 170, 40));
        break;
    case 53: // header of the read state
        p.setPen(QPen(QColor(120, 120, 120), 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(4.5, 4.5, 7, 7));
        break;
    case 54: // unread
        p.setPen(QPen(QColor(30, 100, 40), 1));
        p.setBrush(QColor(70, 180, 80));
        p.drawEllipse(QRectF(4, 4, 8, 8));
        break;
    case 63:    // header of the flag column
    case 100:   // flag
    case 101: { // flag on a selected row of the focused list
        // One shape in three colours: grey for the header, red for a flagged row and white for a
        // flagged row that is selected in the focused list.
        const QColor colour = index == 63 ? QColor(130, 130, 130)
                                          : (index == 100 ? QColor(220, 60, 40) : QColor(255, 255, 255));
        p.setPen(QPen(index == 101 ? colour : QColor(90, 90, 90), 1.2));
        p.drawLine(QPointF(3.5, 2), QPointF(3.5, 14));
        QPolygonF flag;
        flag << QPointF(4, 2.5) << QPointF(12.5, 4.5) << QPointF(4, 8.5);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPolygon(flag);
        break;
    }
    default:
        break;
    }
    return pm;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// THeadlinesState

THeadlinesState::~THeadlinesState() {
    // A running fetch may hold its own reference, so dropping ours does not end it. The flag is
    // set first, while our reference still keeps the list reachable.
    if (FArticleList && !FArticleList->FetchDone)
        FArticleList->Aborted = true;
    FArticleList.reset();
    // The shown filter is the copy fillview made with CopyFilter, and this state owns it.
    if (FShownFilter)
        FreeFilter(FShownFilter);
}

// Counts the steps up to the hidden root, which is level 0. Without groups an article is at 1 and
// its duplicates at 2; inside a group the article is at 2 and its duplicates at 3. Level 3
// therefore always means a duplicate within a group, while level 2 alone does not tell an article
// from a duplicate.
int THeadlineNode::Level() const {
    int level = 0;
    for (const THeadlineNode *n = Parent; n; n = n->Parent)
        ++level;
    return level;
}

// ---------------------------------------------------------------------------------------------
// THeadlineModel

THeadlineModel::THeadlineModel(THeadlines &list) : QAbstractItemModel(&list), FList(list) {}

THeadlineModel::~THeadlineModel() = default;

// An invalid index stands for the hidden root, as Qt means it for the top level, so the model's
// methods can treat the top level and a row's children alike. Code that wants a real row has to
// check the index first.
THeadlineNode *THeadlineModel::NodeOf(const QModelIndex &index) const {
    return index.isValid() ? static_cast<THeadlineNode *>(index.internalPointer()) : &FRoot;
}

// The position comes from node->Row and is not searched for. Whatever moves nodes within Children
// must therefore renumber them, as SortAll, TakeOut and MoveToLastChild do, or the index would
// point to another row.
QModelIndex THeadlineModel::IndexOf(THeadlineNode *node, int column) const {
    if (!node || node == &FRoot)
        return QModelIndex();
    return createIndex(node->Row, column, node);
}

// Returns the row's node and makes it on first use; a slot stays null until something asks for it.
// A new node gets its article by its position at that moment. For that reason, siblings have to be
// made before their order or number changes, or a late one would pick up the article of another
// position. A row out of range gives null.
THeadlineNode *THeadlineModel::Child(THeadlineNode *parent, int row) const {
    if (!parent || row < 0 || row >= static_cast<int>(parent->Children.size()))
        return nullptr;
    auto &slot = parent->Children[static_cast<size_t>(row)];
    if (!slot) {
        slot = std::make_unique<THeadlineNode>();
        slot->Parent = parent;
        slot->Row = row;
        FList.tree_itemsInitNode(parent, slot.get(), row);
    }
    return slot.get();
}

// Only column 0 has children, as usual for Qt tree models. Asking for an index makes the node,
// since its address is what the index carries.
QModelIndex THeadlineModel::index(int row, int column, const QModelIndex &parent) const {
    if (column < 0 || column >= cHeadlineColumns || (parent.isValid() && parent.column() != 0))
        return QModelIndex();
    THeadlineNode *node = Child(NodeOf(parent), row);
    return node ? createIndex(row, column, node) : QModelIndex();
}

QModelIndex THeadlineModel::parent(const QModelIndex &child) const {
    if (!child.isValid())
        return QModelIndex();
    return IndexOf(NodeOf(child)->Parent);
}

// Counts the slots, whether or not their nodes exist, so a list of 1000 articles reports its size
// without making 1000 rows.
int THeadlineModel::rowCount(const QModelIndex &parent) const {
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return static_cast<int>(NodeOf(parent)->Children.size());
}

int THeadlineModel::columnCount(const QModelIndex &) const {
    return cHeadlineColumns;
}

bool THeadlineModel::hasChildren(const QModelIndex &parent) const {
    return rowCount(parent) > 0;
}

// The rows count as editable although the view has no edit triggers: an editor opens only when
// code asks the view for it, and the view refuses that for rows without this flag.
Qt::ItemFlags THeadlineModel::flags(const QModelIndex &index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

QVariant THeadlineModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid())
        return QVariant();
    // The node is reached through the index alone. The texts and pictures themselves come from
    // THeadlines, which keeps what is costly to make, as views ask for these roles on each
    // repaint.
    const THeadlineNode &node = *NodeOf(index);
    switch (role) {
    case Qt::DisplayRole:
        return FList.tree_itemsGetText(node, index.column());
    case Qt::DecorationRole: {
        const int image = FList.tree_itemsGetImageIndex(node, index.column());
        return image >= 0 ? QVariant(FList.Icon(image)) : QVariant();
    }
    case Qt::ToolTipRole: {
        const QString hint = FList.tree_itemsGetHint(node, index.column());
        // Rating words come from article titles: shown as plain text, never as markup.
        return hint.isEmpty() ? QVariant() : QVariant(Qt::convertFromPlainText(hint, Qt::WhiteSpacePre));
    }
    default:
        break;
    }
    return QVariant();
}

QVariant THeadlineModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= cHeadlineColumns)
        return QVariant();
    if (role == Qt::DisplayRole)
        return FHeaderTexts[section];
    if (role == Qt::DecorationRole && !FHeaderImages[section].isNull())
        return FHeaderImages[section];
    return QVariant();
}

// Withdraws the current duplicate stamp. A discovery that compares its own stamp with
// DuplicateStamp() sees that the rows have changed under it. The moves and deletions of
// TDuplicateList itself leave the stamp alone, or a discovery would end itself with its first
// find.
void THeadlineModel::ChangeDuplicateStamp() {
    FList.FState.FDuplicateStamp = -1;
}

// Destroys the nodes and with them their plain pointers into the article list, so it has to run
// before that list is released. The reset also makes the view drop the indexes it holds.
void THeadlineModel::Clear() {
    ChangeDuplicateStamp();
    beginResetModel();
    FRoot.Children.clear();
    endResetModel();
}

// Replaces the rows with empty slots for an ungrouped list. The article list must already be in
// the state, because the view may ask for rows as soon as the reset ends and tree_itemsInitNode
// reads the articles from there. A negative count gives an empty list.
void THeadlineModel::SetRootRowCount(int count) {
    ChangeDuplicateStamp();
    beginResetModel();
    FRoot.Children.clear();
    FRoot.Children.resize(static_cast<size_t>(std::max(0, count)));
    endResetModel();
}

// Appends a finished group node. It is made here and not by Child, because tree_itemsInitNode
// would turn a top-level row into an article row. The group's own rows are only slots until they
// are shown.
QModelIndex THeadlineModel::AppendGroupRow(const THeadlineRowData &data, int count) {
    const int row = static_cast<int>(FRoot.Children.size());
    beginInsertRows(QModelIndex(), row, row);
    auto node = std::make_unique<THeadlineNode>();
    node->Data = data;
    node->Parent = &FRoot;
    node->Row = row;
    node->Children.resize(static_cast<size_t>(std::max(0, count)));
    // The plain pointer stays good after the move: the vector takes over the ownership, the node
    // keeps its address.
    THeadlineNode *made = node.get();
    FRoot.Children.push_back(std::move(node));
    endInsertRows();
    return IndexOf(made);
}

// Adds the rows a group has gained and does nothing when there are none. With 3 rows and a count
// of 5, rows 3 and 4 are announced and added as empty slots; the 3 existing ones keep their nodes
// and any selection.
void THeadlineModel::GrowGroup(THeadlineNode *group, int count) {
    const int have = static_cast<int>(group->Children.size());
    if (count <= have)
        return;
    beginInsertRows(IndexOf(group), have, count - 1);
    group->Children.resize(static_cast<size_t>(count));
    group->Data.GroupCount = count;
    endInsertRows();
}

// Visits the rows depth first, a parent before its children, and makes those that do not exist
// yet. When visit returns false, the result passes up through all levels and ends the whole walk,
// not just the current branch.
void THeadlineModel::Walk(const std::function<bool(THeadlineNode *)> &visit) {
    std::function<bool(THeadlineNode *)> walk = [&](THeadlineNode *parent) {
        for (int i = 0; i < static_cast<int>(parent->Children.size()); ++i) {
            THeadlineNode *n = Child(parent, i);
            if (!visit(n) || !walk(n))
                return false;
        }
        return true;
    };
    walk(&FRoot);
}

// Sorts each level by itself, so articles stay within their group and duplicates under their
// article. The current row and the selection are carried over through the persistent indexes. The
// sort is stable: rows that compare equal, which includes group rows, keep their order.
void THeadlineModel::SortAll(const std::function<bool(const THeadlineNode &, const THeadlineNode &)> &less) {
    ChangeDuplicateStamp();
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::function<void(THeadlineNode *)> sortLevel = [&](THeadlineNode *parent) {
        // Empty slots can't be compared, and a node made after the sort would take the article
        // that belonged to its new position. So the whole level is made first.
        for (int i = 0; i < static_cast<int>(parent->Children.size()); ++i)
            Child(parent, i);
        std::stable_sort(parent->Children.begin(), parent->Children.end(),
                         [&](const std::unique_ptr<THeadlineNode> &a,
                             const std::unique_ptr<THeadlineNode> &b) { return less(*a, *b); });
        for (int i = 0; i < static_cast<int>(parent->Children.size()); ++i) {
            parent->Children[static_cast<size_t>(i)]->Row = i;
            sortLevel(parent->Children[static_cast<size_t>(i)].get());
        }
    };
    sortLevel(&FRoot);
    // The sort moved the owning pointers, not the nodes, so the address in an old index still
    // names the same row. Its Row has been renumbered by now, and IndexOf builds the matching new
    // index from it.
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &old : before)
        after.push_back(IndexOf(static_cast<THeadlineNode *>(old.internalPointer()), old.column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void THeadlineModel::RowChanged(THeadlineNode *node) {
    emit dataChanged(IndexOf(node, 0), IndexOf(node, cHeadlineColumns - 1));
}

// Fixes the articles of all rows below the parent. Needed before a removal or a move, as later
// rows change their position then.
void THeadlineModel::MakeChildren(THeadlineNode *parent) const {
    for (int i = 0; i < static_cast<int>(parent->Children.size()); ++i)
        Child(parent, i);
}

// Takes the node out of its parent and hands its ownership to the caller. It tells the views
// nothing, so callers put it between the begin and end calls of the model. All siblings must exist
// already, because the renumbering below follows their pointers.
void THeadlineModel::TakeOut(THeadlineNode *node, std::unique_ptr<THeadlineNode> &taken) {
    THeadlineNode *parent = node->Parent;
    auto &siblings = parent->Children;
    taken = std::move(siblings[static_cast<size_t>(node->Row)]);
    siblings.erase(siblings.begin() + node->Row);
    // The node lives on in "taken", so its Row still marks the gap. Taking row 2 out of 5
    // renumbers the old rows 3 and 4 to 2 and 3.
    for (int i = node->Row; i < static_cast<int>(siblings.size()); ++i)
        siblings[static_cast<size_t>(i)]->Row = i;
    if (parent->Data.Kind == cHeadlineGroupRow)
        parent->Data.GroupCount = static_cast<int32_t>(siblings.size());
}

// Removes a row on behalf of the rest of the program and withdraws the duplicate stamp, unlike
// DeleteRow, which a duplicate discovery calls on its own rows. The root and null are ignored.
void THeadlineModel::RemoveRow(THeadlineNode *node) {
    if (!node || !node->Parent)
        return;
    ChangeDuplicateStamp();
    DeleteRow(node);
}

// A null row stands for the top level. Without children the result is null, since Child refuses
// row 0 of an empty parent, and that ends the caller's loop over the rows.
TDuplicateList::Row THeadlineModel::FirstChild(Row parent) {
    return Child(parent ? static_cast<THeadlineNode *>(parent) : &FRoot, 0);
}

TDuplicateList::Row THeadlineModel::NextSibling(Row row) {
    auto *node = static_cast<THeadlineNode *>(row);
    return node->Parent ? Child(node->Parent, node->Row + 1) : nullptr;
}

// The hidden root is not shown to the duplicate list: a top-level row has null as its parent,
// which matches what FirstChild accepts.
TDuplicateList::Row THeadlineModel::ParentRow(Row row) {
    THeadlineNode *parent = static_cast<THeadlineNode *>(row)->Parent;
    return parent == &FRoot ? nullptr : parent;
}

bool THeadlineModel::IsArticleRow(Row row) {
    const auto *node = static_cast<THeadlineNode *>(row);
    return node->Data.Kind == cHeadlineArticleRow && node->Data.Article;
}

std::string THeadlineModel::RowTitle(Row row) {
    const auto *node = static_cast<THeadlineNode *>(row);
    return node->Data.Article ? node->Data.Article->Title : std::string();
}

// Puts a row with everything below it at the end of another row's children; its own children hang
// on the node and travel with it. The node keeps its address, so row handles held by the caller
// stay good.
void THeadlineModel::MoveToLastChild(Row row, Row parent) {
    auto *node = static_cast<THeadlineNode *>(row);
    auto *target = static_cast<THeadlineNode *>(parent);
    // The rows after it shift up: those not made yet would take another row's article.
    MakeChildren(node->Parent);
    MakeChildren(target);
    const int at = static_cast<int>(target->Children.size());
    // Qt refuses a move that makes no sense, such as a row into its own subtree. Nothing has been
    // changed at this point, so leaving here keeps the tree as it was. Both parent indexes are
    // built before TakeOut renumbers any rows.
    if (!beginMoveRows(IndexOf(node->Parent), node->Row, node->Row, IndexOf(target), at))
        return;
    std::unique_ptr<THeadlineNode> taken;
    TakeOut(node, taken);
    taken->Parent = target;
    taken->Row = at;
    target->Children.push_back(std::move(taken));
    endMoveRows();
}

void THeadlineModel::DeleteRow(Row row) {
    auto *node = static_cast<THeadlineNode *>(row);
    if (!node->Parent)
        return;
    MakeChildren(node->Parent);
    beginRemoveRows(IndexOf(node->Parent), node->Row, node->Row);
    // Holds the removed node until the method returns, so the node and its subtree are freed only
    // after endRemoveRows has let the views drop their indexes to them.
    std::unique_ptr<THeadlineNode> taken;
    TakeOut(node, taken);
    endRemoveRows();
}

// User input and timers handled here can refill or clear the list. After this call a row handle is
// good only if the duplicate stamp is still the one the caller started with.
void THeadlineModel::ProcessMessages() {
    QCoreApplication::processEvents();
}

int64_t THeadlineModel::DuplicateStamp() {
    return FList.FState.FDuplicateStamp;
}

void THeadlineModel::SetDuplicateStamp(int64_t stamp) {
    FList.FState.FDuplicateStamp = static_cast<int32_t>(stamp);
}

void THeadlineModel::AppendStatusText(const QString &text) {
    FList.FHost.SetStatusText(1, FList.FHost.StatusText(1) + text);
}

// ---------------------------------------------------------------------------------------------
// THeadlineDelegate

THeadlineDelegate::THeadlineDelegate(THeadlines &list) : QStyledItemDelegate(&list), FList(list) {}

// Runs for drawing and for measuring a cell alike, as the base class calls it in both. The base
// fills in the model's values first, then the row's own font, colours, direction and pictures
// replace them; the other way round they would be lost.
void THeadlineDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    const THeadlineNode &node = *FList.Model->NodeOf(index);
    const bool selected = option->state & QStyle::State_Selected;
    const bool focused = FList.tree_items->hasFocus();
    QColor colour;
    FList.tree_itemsPaintText(node, index.column(), selected, focused, option->font, colour);
    option->font = SharedFont(option->font);
    option->fontMetrics = QFontMetrics(option->font);
    // An invalid colour means that the row has no wish and the palette stays. A valid one goes
    // into both roles, because the style takes Text or HighlightedText depending on the selection.
    if (colour.isValid()) {
        option->palette.setColor(QPalette::Text, colour);
        option->palette.setColor(QPalette::HighlightedText, colour);
    }
    const QColor erase = FList.tree_itemsBeforeItemErase(node);
    if (erase.isValid())
        option->backgroundBrush = erase;
    if (index.column() == cColTitle && FList.TitleRightToLeft()) {
        option->direction = Qt::RightToLeft;
        option->displayAlignment = Qt::AlignRight | Qt::AlignVCenter;
    }
    // An article with its duplicates under it: the open/close picture before its title, where a
    // tree has it (column 0 holds the flag picture).
    if (index.column() == cColTitle && node.Data.Kind == cHeadlineArticleRow) {
        const bool duplicate = node.Parent && node.Parent != FList.Model->Root() &&
                               node.Parent->Data.Kind == cHeadlineArticleRow;
        if (!node.Children.empty() || duplicate) {
            // A duplicate's title starts under its first row's (an empty picture), then indents.
            option->icon = FList.Icon(!node.Children.empty()
                                          ? (FList.tree_items->isExpanded(index.siblingAtColumn(0)) ? 2 : 1)
                                          : 0);
            option->features |= QStyleOptionViewItem::HasDecoration;
            option->decorationSize = QSize(16, 16);
        }
    }
    if (node.MultiLine)
        option->features |= QStyleOptionViewItem::WrapText;
    else
        option->features &= ~QStyleOptionViewItem::WrapText;
}

// Returns a stored font equal to the one asked for, so that cells with the same look share one
// QFont and what Qt has already looked up for it. The resolve mask is compared as well, since two
// fonts can match in their values and still differ in which of them were set explicitly. The
// reference holds only until the next call, which may empty or grow the store; copy it at once.
const QFont &THeadlineDelegate::SharedFont(const QFont &font) const {
    for (const QFont &known : FFonts)
        if (known == font && known.resolveMask() == font.resolveMask())
            return known;
    // A few variants at most; a new base font (a size change) starts over.
    if (FFonts.size() >= 8)
        FFonts.clear();
    FFonts.push_back(font);
    return FFonts.back();
}

void THeadlineDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
    const THeadlineNode &node = *FList.Model->NodeOf(index);
    const bool selected = option.state & QStyle::State_Selected;
    const bool focused = FList.tree_items->hasFocus();
    const bool expanded = !node.Children.empty() && FList.tree_items->isExpanded(index.siblingAtColumn(0));
    if (node.Data.Kind == cHeadlineGroupRow) {
        // A group row spans the whole row: its expand picture and its caption.
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // Text and icon are emptied so that the style draws just the background and the selection.
        // The picture and the caption follow by hand, because their places differ from those of a
        // normal cell.
        opt.text.clear();
        opt.icon = QIcon();
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        const QRect r = option.rect;
        if (!node.Children.empty())
            painter->drawPixmap(r.left() + 2, r.top() + (r.height() - 16) / 2, FList.Image(expanded ? 2 : 1));
        QFont font = option.font;
        QColor colour;
        FList.tree_itemsPaintText(node, cColFlag, selected, focused, font, colour);
        painter->save();
        painter->setFont(font);
        painter->setPen(selected ? option.palette.color(QPalette::HighlightedText) : colour);
        // The picture takes 16 pixels from 2 on, and a gap of 4 follows: 2 + 16 + 4 = 22.
        // OnGroupToggle takes clicks over about the same stretch, so change both together.
        const QRect textRect = r.adjusted(22, 0, -4, 0);
        const QString caption =
            QFontMetrics(font).elidedText(node.Data.Caption, Qt::ElideRight, std::max(0, textRect.width()));
        painter->drawText(textRect,
                          Qt::AlignVCenter | (FList.TitleRightToLeft() ? Qt::AlignRight : Qt::AlignLeft),
                          caption);
        painter->restore();
        return;
    }
    QStyledItemDelegate::paint(painter, option, index);
    // The flag is drawn after the base class has painted the cell, or the background would cover
    // it.
    if (index.column() == cColFlag)
        FList.tree_itemsAfterCellPaint(*painter, node, index.column(), option.rect, selected, focused);
}

// At least 18 pixels, so that a row with a small font still has room for a 16-pixel picture.
QSize THeadlineDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(std::max(size.height(), 18));
    return size;
}

QWidget *THeadlineDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                         const QModelIndex &index) const {
    QWidget *editor = FList.tree_itemsCreateEditor(parent, index);
    // Remembered so that CloseEditor can end an edit when the rows are about to go.
    FEditor = editor;
    return editor;
}

void THeadlineDelegate::destroyEditor(QWidget *editor, const QModelIndex &index) const {
    // Only the remembered editor is forgotten. If another one has been opened before the old one
    // is destroyed, the newer pointer must stay.
    if (FEditor == editor)
        FEditor = nullptr;
    QStyledItemDelegate::destroyEditor(editor, index);
}

// ---------------------------------------------------------------------------------------------
// THeadlineTreeView

THeadlineTreeView::THeadlineTreeView(THeadlines &list, QWidget *parent) : QTreeView(parent), FList(list) {}

// Ends an edit without writing its text back. Called before the rows are cleared, as an open
// editor belongs to an index that is about to disappear. Without an editor it does nothing.
void THeadlineTreeView::CloseEditor() {
    if (QWidget *editor = FList.Delegate->FEditor)
        closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
}

void THeadlineTreeView::scrollTo(const QModelIndex &index, ScrollHint hint) {
    // A row scrolled into view lands in the middle of the list.
    if (hint == EnsureVisible && index.isValid()) {
        // Only a row that sticks out of the viewport is centred. One that is already in view keeps
        // its place, so moving through visible rows does not make the list jump.
        const QRect r = visualRect(index);
        if (r.top() < 0 || r.bottom() > viewport()->height())
            hint = PositionAtCenter;
    }
    QTreeView::scrollTo(index, hint);
}

// Tells whether a point lies on the open/close picture of a row, as the delegate draws it. Rows
// without children have none. For a group it is the first 20 pixels of the row: with the left edge
// at 0, x = 19 toggles and x = 20 selects. For an article it is the first 22 pixels of its title
// cell, counted from the right edge when titles run right to left.
bool THeadlineTreeView::OnGroupToggle(const QPoint &pos) const {
    const QModelIndex index = indexAt(pos);
    const THeadlineNode *node = index.isValid() ? FList.Model->NodeOf(index) : nullptr;
    if (!node || node->Children.empty())
        return false;
    if (node->Data.Kind == cHeadlineGroupRow) {
        const QRect r = visualRect(index.siblingAtColumn(0));
        return pos.x() >= r.left() && pos.x() < r.left() + 20;
    }
    // The picture before the title of an article with duplicates.
    const QRect r = visualRect(index.siblingAtColumn(cColTitle));
    return FList.TitleRightToLeft() ? pos.x() > r.right() - 22 && pos.x() <= r.right()
                                    : pos.x() >= r.left() && pos.x() < r.left() + 22;
}

void THeadlineTreeView::keyReleaseEvent(QKeyEvent *event) {
    QTreeView::keyReleaseEvent(event);
    FList.tree_itemsKeyUp(event->key());
}

void THeadlineTreeView::mousePressEvent(QMouseEvent *event) {
    // A click on the picture ends here and does not reach the base class, so opening or closing a
    // row neither changes the selection nor opens an article.
    if (event->button() == Qt::LeftButton && OnGroupToggle(event->position().toPoint())) {
        const QModelIndex index = indexAt(event->position().toPoint()).siblingAtColumn(0);
        setExpanded(index, !isExpanded(index));
        return;
    }
    QTreeView::mousePressEvent(event);
}

void THeadlineTreeView::mouseDoubleClickEvent(QMouseEvent *event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // An article's double click belongs to the host alone. The base class would also open or close
    // the row if it has duplicates below it.
    if (index.isValid() && event->button() == Qt::LeftButton &&
        FList.Model->NodeOf(index)->Data.Kind == cHeadlineArticleRow) {
        FList.FHost.tree_itemsColumnDblClick(index.column());
        return;
    }
    QTreeView::mouseDoubleClickEvent(event); // a group row opens or closes
}

void THeadlineTreeView::contextMenuEvent(QContextMenuEvent *event) {
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    if (FList.Model->NodeOf(index)->Data.Kind == cHeadlineGroupRow)
        FList.popup_group->popup(event->globalPos());
    else
        FList.FHost.tree_itemsGetPopupMenu(index, event->globalPos());
}

// ---------------------------------------------------------------------------------------------
// THeadlines

THeadlines::THeadlines(Tkelpo &engine, TTranslator *translator, TConfiguration *configuration,
                       THeadlinesState &state, THeadlinesHost &host, QWidget *parent)
    : QWidget(parent), FEngine(engine), FTranslator(translator), FConfiguration(configuration), FState(state),
      FHost(host), FLocalNow([] { return CurrentLocalTime(); }) {
    // The order below matters. The header has no sections until the view has its model, so
    // SetupColumns comes after setModel, and so does the connection to the selection model, which
    // setModel creates. RetranslateTexts writes into the actions that SetupMenus makes.
    image_flag = DrawImage(100);
    image_flag2 = DrawImage(101);
    Model = new THeadlineModel(*this);
    Delegate = new THeadlineDelegate(*this);
    tree_items = new THeadlineTreeView(*this, this);
    tree_items->setObjectName(QStringLiteral("tree_items"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tree_items);
    tree_items->setModel(Model);
    tree_items->setItemDelegate(Delegate);
    tree_items->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_items->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_items->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Group rows draw their own expand picture; article rows start at the left edge.
    tree_items->setRootIsDecorated(false);
    tree_items->setIndentation(0);
    // With equal heights the view measures one row and works out the rest, so rows outside the
    // view need not be made. LoadSettings switches this off when titles may wrap.
    tree_items->setUniformRowHeights(true);
    tree_items->setAllColumnsShowFocus(true);
    tree_items->setExpandsOnDoubleClick(true);
    tree_items->setTextElideMode(Qt::ElideRight);
    SetupColumns();
    SetupMenus();
    RetranslateTexts();
    connect(tree_items->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection &selected, const QItemSelection &) {
                // Contains only what has been newly selected. When a change merely deselects rows
                // it is empty, and the current row is reported instead.
                const QModelIndexList rows = selected.indexes();
                tree_itemsChange(rows.isEmpty() ? tree_items->currentIndex()
                                                : rows.first().siblingAtColumn(0));
            });
}

THeadlines::~THeadlines() {
    // A fetch running further up the stack stops at its next report.
    FState.FFillActive = false;
    ++FState.FFillStamp;
    // The rows point into the list in the state, which is not owned here, so they are cleared here
    // and not left to the model's own destruction later.
    Model->Clear();
}

// The caption for a translation id. Without a translator the English text is shown, so the pane
// also works on its own.
QString THeadlines::Text(const char *id, const char *english) const {
    if (!FTranslator)
        return QString::fromUtf8(english);
    return QString::fromStdString(FTranslator->Translate(kClassName, english, id, false));
}

// Reads a setting. No configuration and a read that throws both give the default, so callers need
// to check only the value and not for errors.
std::string THeadlines::Setting(const std::string &key, const std::string &defaultValue) const {
    if (!FConfiguration)
        return defaultValue;
    try {
        return FConfiguration->ReadString(key, defaultValue);
    } catch (const std::exception &) {
        return defaultValue;
    }
}

// A write that fails is given up quietly: the change on screen stays, but it is not stored.
void THeadlines::WriteSetting(const std::string &key, const std::string &value) {
    if (!FConfiguration)
        return;
    try {
        FConfiguration->WriteString(key, value);
    } catch (const std::exception &) {
    }
}

// Pictures are drawn once and kept by index. The store grows to fit: asking first for 75 makes 76
// slots, of which one is filled. A null picture marks a slot not drawn yet, which works because
// DrawImage always returns a picture of 16 x 16. A negative index gives no picture.
QPixmap THeadlines::Image(int index) const {
    if (index < 0)
        return QPixmap();
    if (FImages.size() <= static_cast<size_t>(index))
        FImages.resize(static_cast<size_t>(index) + 1);
    QPixmap &pm = FImages[static_cast<size_t>(index)];
    if (pm.isNull())
        pm = DrawImage(index);
    return pm;
}

QIcon THeadlines::Icon(int index) const {
    if (index < 0)
        return QIcon();
    if (FIcons.size() <= static_cast<size_t>(index))
        FIcons.resize(static_cast<size_t>(index) + 1);
    QIcon &icon = FIcons[static_cast<size_t>(index)];
    if (icon.isNull())
        icon = QIcon(Image(index));
    return icon;
}

void THeadlines::SetupColumns() {
    QHeaderView *header = tree_items->header();
    header->setSectionsMovable(true);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(5);
    header->setSortIndicatorShown(true);
    // Section -1 shows no sort arrow until SortRows sets one.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setSectionsClickable(true);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
        QFont font(QStringLiteral("Tahoma"));
        font.setPointSize(8);
        header->setFont(font);
    }
    struct Spec {
        int width, min, max;
        bool fixed;
    };
    // One entry per column in the order of the column numbers. The limits go to FMinWidth and
    // FMaxWidth, which tree_itemsColumnResize enforces; 100000 amounts to no upper limit. "fixed"
    // only stops the user from dragging; the program can still set the width.
    const Spec specs[cHeadlineColumns] = {
        {20, 5, 20, true},       {18, 5, 18, false},      {320, 80, 100000, false},
        {20, 20, 20, true},      {120, 40, 160, false},   {100, 5, 100000, false},
        {120, 5, 100000, false}, {100, 5, 100000, false}, {35, 35, 35, true},
    };
    for (int i = 0; i < cHeadlineColumns; ++i) {
        FMinWidth[static_cast<size_t>(i)] = specs[i].min;
        FMaxWidth[static_cast<size_t>(i)] = specs[i].max;
        header->resizeSection(i, specs[i].width);
        header->setSectionResizeMode(i, specs[i].fixed ? QHeaderView::Fixed : QHeaderView::Interactive);
    }
    // Comes after the loop, which has just given the Title column its plain mode. With stretching
    // on, Title takes the width that the other columns leave.
    header->setSectionResizeMode(cColTitle, FAutoResize ? QHeaderView::Stretch : QHeaderView::Interactive);
    Model->FHeaderImages[cColFlag] = Image(63);
    Model->FHeaderImages[cColStatus] = Image(53);
    for (int i = cColTag; i <= cColCreator; ++i)
        tree_items->setColumnHidden(i, true);
    tree_items->setColumnHidden(cColRating, !FState.FAttentionEnabled);
    // Connected after the starting widths are set, so those do not run through
    // tree_itemsColumnResize.
    connect(header, &QHeaderView::sectionResized, this,
            [this](int column, int, int) { tree_itemsColumnResize(column); });
    connect(header, &QHeaderView::sectionClicked, this,
            [this](int column) { tree_itemsHeaderClick(column, Qt::LeftButton); });
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QWidget::customContextMenuRequested, this, [this, header](const QPoint &pos) {
        // The menu is rebuilt for each opening, so it shows the columns' present state and
        // language.
        popup_headerPopup();
        popup_header->popup(header->mapToGlobal(pos));
    });
}

void THeadlines::SetupMenus() {
    action_refresharticlelist = new QAction(this);
    action_refresharticlelist->setObjectName(QStringLiteral("action_refresharticlelist"));
    action_refresharticlelist->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
    connect(action_refresharticlelist, &QAction::triggered, this,
            [this] { action_refresharticlelistExecute(); });

    GroupingItems = new QActionGroup(this);
    GroupingItems->setExclusive(true);
    // The tag is the value stored as "groupmode" and returned by GroupMode(). The menu items react
    // to "triggered", which setChecked does not emit, so checking one from code never starts a
    // fill.
    auto grouping = [this](const char *name, int tag, Qt::Key key) {
        auto *item = new QAction(this);
        item->setObjectName(QString::fromLatin1(name));
        item->setCheckable(true);
        item->setData(tag);
        item->setShortcut(QKeySequence(Qt::CTRL | key));
        GroupingItems->addAction(item);
        connect(item, &QAction::triggered, this, [this, item] { ComboBox1Change(item); });
        return item;
    };
    grp_nogroup = grouping("grp_nogroup", 1, Qt::Key_1);
    grp_date = grouping("grp_date", 2, Qt::Key_2);
    grp_tag = grouping("grp_tag", 3, Qt::Key_3);
    grp_source = grouping("grp_source", 4, Qt::Key_4);
    grp_date->setChecked(true);
    // Their shortcuts work wherever the frame puts the items, and in the pane on its own.
    addAction(action_refresharticlelist);
    addActions(GroupingItems->actions());

    Visiblefields2 = new QMenu(this);
    Visiblefields2->setObjectName(QStringLiteral("Visiblefields2"));
    // The tag is the column number that Set_column_visibility hides or shows and that forms part
    // of the setting's name.
    auto column = [this](const char *name, int tag, bool checked) {
        auto *item = new QAction(this);
        item->setObjectName(QString::fromLatin1(name));
        item->setCheckable(true);
        item->setChecked(checked);
        item->setData(tag);
        Visiblefields2->addAction(item);
        connect(item, &QAction::triggered, this, [this, item] { Set_column_visibility(item); });
        return item;
    };
    col_flag = column("col_flag", cColF, true);
    // Keeps the entry out of the menu. The copy in the header menu takes this over through
    // isVisible().
    col_flag->setVisible(false);
    col_status = column("col_status", cColStatus, true);
    col_created = column("col_created", cColDate, true);
    col_tag = column("col_tag", cColTag, false);
    col_source = column("col_source", cColSource, false);
    col_creator = column("col_creator", cColCreator, false);

    popup_header = new QMenu(this);
    popup_header->setObjectName(QStringLiteral("popup_header"));

    popup_group = new QMenu(this);
    popup_group->setObjectName(QStringLiteral("popup_group"));
    Collapseallgroups1 = popup_group->addAction(QString());
    Collapseallgroups1->setObjectName(QStringLiteral("Collapseallgroups1"));
    connect(Collapseallgroups1, &QAction::triggered, this, [this] { Collapseallgroups1Click(); });
    Expandallgroups1 = popup_group->addAction(QString());
    Expandallgroups1->setObjectName(QStringLiteral("Expandallgroups1"));
    connect(Expandallgroups1, &QAction::triggered, this, [this] { Expandallgroups1Click(); });
    popup_group->addSeparator();
}

// Sets texts only and leaves checks, widths and order alone, so it can run again after a change of
// language. Group rows already in the list keep the captions they were made with.
void THeadlines::RetranslateTexts() {
    Model->FHeaderTexts[cColFlag] = QString();
    Model->FHeaderTexts[cColF] = QStringLiteral("F");
    Model->FHeaderTexts[cColTitle] = Text("0000058E905", "Title");
    Model->FHeaderTexts[cColStatus] = QString(); // its picture stands for it
    Model->FHeaderTexts[cColDate] = Text("00000048685", "Date");
    Model->FHeaderTexts[cColTag] = Text("00000005857", "Tag");
    Model->FHeaderTexts[cColSource] = Text("0000584A675", "Source");
    Model->FHeaderTexts[cColCreator] = Text("00008696902", "Creator");
    Model->FHeaderTexts[cColRating] = QStringLiteral("R");
    emit Model->headerDataChanged(Qt::Horizontal, 0, cHeadlineColumns - 1);
    FNotTagged = Text("00005808FF4", "Not Tagged");
    action_refresharticlelist->setText(Text("0000DA62144", "Refresh article list"));
    grp_nogroup->setText(Text("00007195AE7", "No grouping"));
    grp_date->setText(Text("0000BC02485", "Group by date"));
    grp_tag->setText(Text("00000BC1277", "Group by tag"));
    grp_source->setText(Text("00001E6ADB5", "Group by source"));
    Visiblefields2->setTitle(Text("00001F6DD93", "Visible columns"));
    col_flag->setText(Text("0000004B057", "Flag"));
    col_status->setText(Text("000058869A3", "Status"));
    col_created->setText(Text("00000048685", "Date"));
    col_tag->setText(Text("00000005857", "Tag"));
    col_source->setText(Text("0000584A675", "Source"));
    col_creator->setText(Text("00008696902", "Creator"));
    Collapseallgroups1->setText(Text("0000BF42CA3", "Collapse all groups"));
    Expandallgroups1->setText(Text("00006E9DED3", "Expand all groups"));
}

// Takes over the stored settings. It uses the actions and columns the constructor has made, and
// starts no fill by itself: values such as the view count count from the next one on.
void THeadlines::LoadSettings() {
    bool ok = false;
    const int viewCount = QString::fromStdString(Setting("viewcount", "1000")).trimmed().toInt(&ok);
    // Text that is no number, zero and negative values all fall back to 1000, so a bad setting
    // can't empty the list.
    FState.FViewCount = ok && viewCount > 0 ? viewCount : 1000;
    FState.FWrapTitles = Setting("wrapitemtitle", "0") == "1";
    FState.FVisualSupport = Setting("visualsupport", "0") == "1";
    FState.FAttentionEnabled = Setting("enableattention", "0") == "1";
    FAutoResize = Setting("autoresize", "1") != "0";
    QHeaderView *header = tree_items->header();
    header->setSectionResizeMode(cColTitle, FAutoResize ? QHeaderView::Stretch : QHeaderView::Interactive);
    // Wrapped titles make rows of different height, so uniform heights and word wrap have to
    // change together.
    tree_items->setUniformRowHeights(!FState.FWrapTitles);
    tree_items->setWordWrap(FState.FWrapTitles);
    tree_items->setColumnHidden(cColRating, !FState.FAttentionEnabled);

    const std::string mode = Setting("groupmode", "2");
    // "2" and any unknown value end up at grouping by date.
    QAction *item = mode == "1" ? grp_nogroup : mode == "3" ? grp_tag : mode == "4" ? grp_source : grp_date;
    item->setChecked(true);

    // Flag and Date can only be switched off, the others only on, by what is stored.
    auto restore = [this](QAction *column, const char *defaultValue) {
        const std::string value =
            Setting("columnsvisible" + std::to_string(column->data().toInt()), defaultValue);
        if (column->isChecked() && value == "hidden")
            column->setChecked(false);
        else if (!column->isChecked() && value == "visible")
            column->setChecked(true);
        // Also writes the value back, so after the first start each of these columns has a stored
        // "visible" or "hidden".
        Set_column_visibility(column);
    };
    restore(col_flag, "visible");
    restore(col_created, "visible");
    restore(col_status, "visible");
    restore(col_tag, "hidden");
    restore(col_source, "hidden");
    restore(col_creator, "hidden");

    // Positions: a column whose stored position is not a number in range keeps its place.
    std::vector<std::pair<int, int>> order; // (wanted position, column)
    for (int i = 0; i < cHeadlineColumns; ++i) {
        const int current = header->visualIndex(i);
        const int wanted =
            QString::fromStdString(Setting("columnposition" + std::to_string(i), std::to_string(current)))
                .trimmed()
                .toInt(&ok);
        order.emplace_back(ok && wanted >= 0 && wanted < cHeadlineColumns ? wanted : current, i);
    }
    // If two columns ask for the same place, the one with the lower number goes first. Wishes of
    // 0, 1, 1 and 3 for columns 0 to 3 still give the order 0, 1, 2, 3.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // Places are filled from the left. A column being placed always stands at pos or further
    // right, so the move shifts only columns that are not placed yet.
    for (int pos = 0; pos < cHeadlineColumns; ++pos)
        header->moveSection(header->visualIndex(order[static_cast<size_t>(pos)].second), pos);
    for (int i = cColDate; i < cHeadlineColumns; ++i) {
        // Fixed and stretched columns get their width from elsewhere, so a stored one is ignored.
        // The others are clamped to their limits, which also covers values written under other
        // limits.
        if (header->sectionResizeMode(i) != QHeaderView::Interactive)
            continue;
        const int width = QString::fromStdString(Setting("columnwidth" + std::to_string(i),
                                                         std::to_string(header->sectionSize(i))))
                              .trimmed()
                              .toInt(&ok);
        if (ok)
            header->resizeSection(
                i, std::clamp(width, FMinWidth[static_cast<size_t>(i)], FMaxWidth[static_cast<size_t>(i)]));
    }
}

void THeadlines::SaveColumns() {
    QHeaderView *header = tree_items->header();
    for (int i = 0; i < cHeadlineColumns; ++i) {
        WriteSetting("columnposition" + std::to_string(i), std::to_string(header->visualIndex(i)));
        // Places are stored for all columns, but widths only where the user can set them. The
        // width of a stretched Title merely follows from the size of the window.
        if (header->sectionResizeMode(i) == QHeaderView::Interactive)
            WriteSetting("columnwidth" + std::to_string(i), std::to_string(header->sectionSize(i)));
    }
}

// 1 is no grouping, 2 by date, 3 by tag, 4 by source. With no item checked or a tag outside this
// range, grouping by date applies.
int THeadlines::GroupMode() const {
    QAction *checked = GroupingItems->checkedAction();
    const int tag = checked ? checked->data().toInt() : 2;
    return tag >= 1 && tag <= 4 ? tag : 2;
}

// The caption for a date group's key. An unknown key gives an empty text, which AddGroupRow
// replaces with the "Not Tagged" caption.
QString THeadlines::DateCaption(int32_t key) const {
    switch (key) {
    case 1:
        return Text("00000593869", "Today");
    case 2:
        return Text("000088A35C9", "Yesterday");
    case 3:
        return Text("0000E55E15B", "This week");
    case 4:
        return Text("0000865E9FB", "Last week");
    case 5:
        return Text("00001C41E7F", "Two weeks ago");
    case 6:
        return Text("000009246EF", "Three weeks ago");
    case 7:
        return Text("0000EA11A9F", "Four weeks ago");
    case 8:
        return Text("000005408A2", "Older");
    default:
        return QString();
    }
}

// ---- filling

void THeadlines::BeginUpdate() {
    // Updates can nest: only the outermost pair stops painting and runs tree_itemsUpdating. Each
    // call needs its EndUpdate, or the list stays without painting.
    if (FUpdateCount++ == 0) {
        // As the list control of the design: no painting between begin and end of an update.
        tree_items->setUpdatesEnabled(false);
        tree_itemsUpdating(true);
    }
}

void THeadlines::EndUpdate() {
    // A call without its begin is ignored, so the count can't drop below zero and block later
    // updates.
    if (FUpdateCount == 0)
        return;
    if (--FUpdateCount == 0) {
        tree_items->setUpdatesEnabled(true);
        tree_itemsUpdating(false);
    }
}

// Empties the list and tells a running fetch to stop. Returns true when there was a list to drop.
// The order is fixed: the editor belongs to a row, the rows point into the list, so they go in
// that sequence and the list comes last.
bool THeadlines::stoparticlefetch() {
    tree_items->CloseEditor();
    // The rows go first: they point into the list.
    Model->Clear();
    // A grouped fetch also notices this flag: its next report returns false from
    // groupcaptioncallback and ends it.
    FState.FFillActive = false;
    if (!FState.FArticleList)
        return false;
    FEnclosures.clear();
    // A fetch still running frees its list itself when it stops. Only then is there anything to
    // wait for; a finished list goes at once.
    const bool running = !FState.FArticleList->FetchDone;
    if (running)
        FState.FArticleList->Aborted = true;
    FState.FArticleList.reset();
    if (running)
        QThread::msleep(20);
    return true;
}

// Decides whether titles run right to left. A single feed with that setting among those of the
// filter is enough for the whole list. If the filter names no feed, or reading fails before one is
// found, titles stay left to right.
void THeadlines::SetTitleDirection(TFilter *filter) {
    FTitleRtl = false;
    if (FState.FRtlSupport != 1)
        return;
    try {
        TDynIntArray ids;
        switch (FHost.FocusedFeedNodeKind()) {
        case THeadlineNodeKind::Folder:
            FHost.GetAllFeedIdsFromFilter(filter, ids);
            break;
        case THeadlineNodeKind::SmartFeed: {
            const int32_t id = FHost.filterisfeed2(filter);
            // A smart feed that can't be traced to one feed gives a negative id, so nothing is
            // loaded for it.
            if (id >= 0)
                ids.push_back(id);
            break;
        }
        default:
            break;
        }
        // [0] would load every feed.
        ids.erase(std::remove_if(ids.begin(), ids.end(), [](int32_t id) { return id <= 0; }), ids.end());
        if (ids.empty())
            return;
        TFeeds feeds(FEngine.GetMainConnection());
        feeds.LoadByIds(ids, std::string(), 0, 0);
        for (int i = 0; i < feeds.Count(); ++i)
            if (feeds.GetItem(i)->RtlEnabled != 0)
                FTitleRtl = true;
    } catch (const std::exception &) {
    }
}

// Shows the filter's articles. With an id in "ids", only the first of which is used, that article
// stays in the list and is selected again at the end. The filter may be the shown copy itself, as
// when refreshing or regrouping. A null or empty filter clears the rows and leaves the shown
// filter as it was.
void THeadlines::fillview(TFilter *filter, bool clearView, const TDynIntArray &ids) {
    FState.FDuplicateStamp = -1;
    FState.FReselectArticleId = 0;
    FHost.SetRefreshImageVisible(false);
    // Makes a fetch further up the stack out of date: this method can be reached from events
    // handled inside that fetch's report. The local value identifies this fill for the rest of the
    // method.
    const uint32_t stamp = ++FState.FFillStamp;
    FState.FFillActive = false;
    if (!filter || (filter->Operator == cFoNone && filter->Children.Count() == 0)) {
        tree_items->CloseEditor();
        Model->Clear();
        return;
    }
    FSortColumn = cColDate;
    FHost.AnimateTrayIcon(0);
    // Read before the shown copy may replace the filter.
    const int32_t filterId = filter->Id;
    // A refresh passes the shown filter itself; copying it and then freeing the old one would be
    // pointless there. Otherwise the new copy is made before the old one is freed, and from here
    // on the work is done on the copy, whatever the caller does with its own.
    if (filter != FState.FShownFilter) {
        TFilter *copy = FEngine.CopyFilter(filter, nullptr, true);
        if (FState.FShownFilter)
            FreeFilter(FState.FShownFilter);
        FState.FShownFilter = copy;
        filter = copy;
    }
    std::unique_ptr<TFilter> reselectRoot;
    TFilter *fetched = filter;
    if (!ids.empty()) {
        // The article stays in the list even when the filter no longer matches it (read while read
        // articles are hidden): the filter OR its id.
        reselectRoot = std::make_unique<TFilter>(nullptr, false, true);
        reselectRoot->Children.Add(FEngine.CopyFilter(filter, nullptr, false));
        auto *joiner = new TFilter(nullptr, false, true);
        joiner->Operator = cFoOr;
        reselectRoot->Children.Add(joiner);
        auto *byId = new TFilter(nullptr, false, true);
        byId->Field = "articles.id";
        byId->Operator = cFoEqual;
        byId->DataType = cFdInteger;
        byId->AddValue(std::to_string(ids.front()));
        reselectRoot->Children.Add(byId);
        FState.FReselectArticleId = ids.front();
        fetched = reselectRoot.get();
    }
    // Takes the plain filter and not the widened one, whose additional id condition would hide the
    // fact that it stands for a single feed.
    SetTitleDirection(filter);
    // In the full layout the articles go into a page and not into rows, so the list is neither
    // fetched nor changed here.
    if (FHost.FullLayoutChecked()) {
        FHost.RenderFullLayoutPage(fetched);
        FHost.changerecentstatus();
        return;
    }

    QApplication::setOverrideCursor(Qt::BusyCursor);
    // Comes before the old rows are dropped, so their removal is not painted. Exceptions are
    // caught below, which lets the EndUpdate and the cursor's restore at the end run in any case.
    BeginUpdate();
    try {
        stoparticlefetch();
        TDateTime since = -1.0;
        // A stored filter can limit its articles to a number of days. TDateTime counts in days, so
        // with a daycount of 7 the limit is the present moment minus 7, turned into UTC like the
        // articles' dates. With no usable number "since" stays at -1.
        if (filterId > 0) {
            std::string days;
            FEngine.getCustomVariable("filter", "daycount", filterId, "0", 0, days);
            bool ok = false;
            const int n = QString::fromStdString(days).trimmed().toInt(&ok);
            if (ok && n > 0)
                since = LocalToUtc(LocalNow() - n);
        }
        if (clearView)
            FHost.WB_LoadHTML(" ");
        QElapsedTimer timer;
        timer.start();
        Model->Clear();
        FEnclosures.clear();
        FTimeFormat = functions::ArticleDateFormat(false);
        FDateTimeFormat = functions::ArticleDateFormat(true);
        // Set only now, because stoparticlefetch above has switched it off. Until then any report
        // would be taken for one of an abandoned fill.
        FState.FFillActive = true;

        uint8_t mode = cFgNone;
        std::string order = "articles.created desc";
        switch (GroupMode()) {
        case 2:
            mode = cFgCreated;
            break;
        case 3:
            mode = cFgKeyword;
            order.clear();
            break;
        case 4:
            mode = cFgFeed;
            order.clear();
            break;
        default:
            break;
        }
        TArticleGroupEvent onGroup;
        if (mode != cFgNone) {
            // Group rows carry their caption in this column and span the row from it; hidden, they
            // would have nothing to show.
            tree_items->setColumnHidden(cColFlag, false);
            // Takes the stamp by value. Each report thus says which fill it belongs to, even after
            // a newer one has changed FFillStamp.
            onGroup = [this, stamp](int32_t key, TFilteredArticleProperty *article, uint8_t m, uint8_t state,
                                    const TArticleGroupList &list, const std::string *text, bool last) {
                return groupcaptioncallback(stamp, key, article, m, state, list, text, last);
            };
        }
        std::shared_ptr<TArticlesByFilter> list;
        QString failure;
        try {
            FEngine.GetArticlesByFilter(list, fetched, true, kHeadlineMask, mode, onGroup, since,
                                        FState.FViewCount, 0, order);
        } catch (const std::exception &e) {
            failure = CellText(e.what());
        }
        // A newer fill (started from inside a report) or a stop owns the list control now.
        const bool stale = stamp != FState.FFillStamp || !FState.FFillActive || (list && list->Aborted);
        if (!stale) {
            // A grouped fetch handed its list over with its first report; a failed one keeps the rows
            // read so far through it.
            if (list)
                FState.FArticleList = list;
            // Ungrouped rows appear in one step after the fetch. Grouped ones are already there,
            // added by the reports.
            if (mode == cFgNone && FState.FArticleList)
                Model->SetRootRowCount(FState.FArticleList->Count());
            // A sort chosen in the header outlasts the fill: the new rows are put in that order
            // too. Grouped rows are sorted within their groups.
            if (FHeaderSortColumn >= 0)
                SortRows(FHeaderSortColumn, FHeaderSortOrder);
            const int count = FState.FArticleList ? FState.FArticleList->Count() : 0;
            QString status = formengine::FormatNumber(Text("0000EF6EE4E", "Found %d articles."), count) +
                             QStringLiteral(" ") +
                             FormatSeconds(Text("0000CD33EA6", "Access time : %7.4f"),
                                           static_cast<double>(timer.elapsed()) / 1000.0);
            if (!failure.isEmpty())
                status += QStringLiteral(" ") + failure;
            FHost.SetStatusText(1, status);
            QThread::msleep(50);
        }
    } catch (const std::exception &) {
    }
    EndUpdate();
    QApplication::restoreOverrideCursor();
}

// Receives a group from the running fetch; returning false ends the fetch. Only completed groups
// with articles become rows, other states just let it go on. The caption comes from the date key,
// from the feed of the group's first article or from the tag text, depending on the mode.
bool THeadlines::groupcaptioncallback(uint32_t stamp, int32_t key, TFilteredArticleProperty *article,
                                      uint8_t mode, uint8_t state, const TArticleGroupList &list,
                                      const std::string *text, bool last) {
    (void)last;
    // A report of an older fill stops its fetch: its rows are gone and its list is being dropped.
    if (!FState.FFillActive || stamp != FState.FFillStamp)
        return false;
    if (!FState.FArticleList && article) {
        // The engine hands the list over only when the fetch returns; the rows need it now (and
        // keep it when the fetch fails half way).
        if (auto *owner = dynamic_cast<TArticlesByFilter *>(article->Owner))
            FState.FArticleList = owner->shared_from_this();
    }
    if (state != cGsComplete || list.empty())
        return true;
    QString caption;
    switch (mode) {
    case cFgCreated:
    case cFgModified:
        caption = DateCaption(key);
        break;
    case cFgFeed:
        if (list.front() && list.front()->Feed)
            caption = Resolved(list.front()->Feed->Title);
        break;
    case cFgKeyword:
        if (text)
            caption = CellText(*text);
        break;
    default:
        break;
    }
    AddGroupRow(key, caption, list);
    // Keeps the window responsive during a long fetch. The user may open another filter or stop
    // this one meanwhile, so the stamp and the flag are checked again before the fetch is told to
    // continue.
    QCoreApplication::processEvents();
    return FState.FFillActive && stamp == FState.FFillStamp;
}

void THeadlines::AddGroupRow(int32_t key, const QString &caption, const TArticleGroupList &items) {
    const int count = static_cast<int>(items.size());
    // A group reported again keeps its row and takes the articles that came since.
    for (auto &child : Model->Root()->Children)
        if (child && child->Data.Kind == cHeadlineGroupRow && child->Data.GroupItems == &items) {
            Model->GrowGroup(child.get(), count);
            return;
        }
    THeadlineRowData data;
    data.Kind = cHeadlineGroupRow;
    data.Caption = caption.isEmpty() ? FNotTagged : caption;
    data.GroupKey = key;
    data.GroupItems = &items;
    data.GroupCount = count;
    const QModelIndex index = Model->AppendGroupRow(data, count);
    // Remembered separately because the replaced caption can be translated and could also be the
    // name of a real tag; it selects the caption's colour.
    Model->NodeOf(index)->NotTagged = caption.isEmpty();
    tree_items->setFirstColumnSpanned(index.row(), QModelIndex(), true);
    tree_items->expand(index);
}

// ---- rows

void THeadlines::tree_itemsInitNode(THeadlineNode *parent, THeadlineNode *node, int index) {
    try {
        if (parent == Model->Root()) {
            if (!FState.FArticleList)
                return;
            node->Data.Kind = cHeadlineArticleRow;
            node->Data.Rating = -1.0;
            node->MultiLine = FState.FWrapTitles;
            node->Data.Article = FState.FArticleList->GetItem(index);
            return;
        }
        node->Data.Kind = cHeadlineArticleRow;
        node->Data.Rating = -1.0;
        node->MultiLine = FState.FWrapTitles;
        const TArticleGroupList *items = parent->Data.GroupItems;
        node->Data.Article = items && index >= 0 && index < static_cast<int>(items->size())
                                 ? (*items)[static_cast<size_t>(index)]
                                 : nullptr;
    } catch (const std::exception &) {
    }
}

QString THeadlines::tree_itemsGetText(const THeadlineNode &node, int column) const {
    try {
        if (node.Data.Kind == cHeadlineGroupRow) {
            // The Title column repeats the caption when titles run right to left; the other
            // columns of a group row stay empty.
            if (column == cColFlag || (column == cColTitle && FTitleRtl))
                return node.Data.Caption;
            return QString();
        }
        const TFilteredArticleProperty *a = node.Data.Article;
        if (!a)
            return QStringLiteral(" ");
        switch (column) {
        case cColTitle:
            MakeTexts(node);
            // A duplicate grouped under an article inside a group.
            return node.Level() == 3 ? QStringLiteral("    ") + node.TitleText : node.TitleText;
        case cColDate:
            MakeTexts(node);
            return node.DateText;
        case cColTag:
            return a->KeywordCache.empty() ? QStringLiteral(" ") : CellText(a->KeywordCache);
        case cColSource:
            MakeTexts(node);
            return node.SourceText;
        case cColCreator:
            return a->Creator.empty() ? QStringLiteral(" ") : CellText(a->Creator);
        case cColRating:
            return AttentionRatingText(node.Data.Rating);
        default:
            return QStringLiteral(" ");
        }
    } catch (const std::exception &) {
        return QString();
    }
}

// Makes the resolved title, the date and the feed name once, when a row first needs one of them,
// and keeps them in the node. Rows that are never shown cost nothing, and repaints only read.
void THeadlines::MakeTexts(const THeadlineNode &node) const {
    if (node.TextsMade || !node.Data.Article)
        return;
    const TFilteredArticleProperty &a = *node.Data.Article;
    node.TitleText = Resolved(a.Title);
    if (a.Created < 0) {
        node.DateText = QStringLiteral(" ");
    } else {
        const TDateTime local = UtcToLocal(a.Created);
        // Both values are local days with the time as a fraction, so equal whole parts mean the
        // same date. At 00:10 an article from 23:30 is only 40 minutes old, but its whole part is
        // one less, and it gets the pattern with the date.
        const bool today = std::floor(local) == std::floor(LocalNow());
        const std::string &pattern = today ? FTimeFormat : FDateTimeFormat;
        node.DateText = QString::fromStdString(
            FormatDateTimePattern(pattern.empty() ? functions::ArticleDateFormat(!today) : pattern, local));
    }
    node.SourceText = a.Feed ? Resolved(a.Feed->Title) : QStringLiteral(" ");
    node.TextsMade = true;
}

// The first enclosure of an article, from a store that is filled a screenful at a time. Null means
// that the article has none or that none could be read. The store is emptied with each fill, and
// until then a status read once is used again.
const THeadlines::TFirstEnclosure *THeadlines::FirstEnclosure(const TFilteredArticleProperty &article) const {
    if (article.EnclosureCount <= 0)
        return nullptr;
    auto found = FEnclosures.find(article.Id);
    if (found == FEnclosures.end()) {
        // This article and those around it in the list (the rows painted with it) whose enclosures
        // are not known yet: one short statement per screen.
        std::vector<int32_t> ids{article.Id};
        // Entered before the query, with Id 0. If the query finds nothing or fails, the entry
        // remains and later repaints do not ask the database again.
        FEnclosures[article.Id] = TFirstEnclosure();
        if (const TArticlesByFilter *list = FState.FArticleList.get()) {
            int at = 0;
            // Searches by address, since the article does not know its place in the list. If it is
            // not found, the batch starts at the top.
            while (at < list->Count() && list->GetItem(at) != &article)
                ++at;
            if (at == list->Count())
                at = 0;
            // Starts up to 16 articles earlier to cover rows above this one as well. For the
            // article at 100 the search runs from 84 on, until 48 ids are collected. emplace skips
            // articles already known, this one included, so no id appears twice.
            for (int i = std::max(0, at - 16); i < list->Count() && ids.size() < kEnclosureBatch; ++i) {
                const TFilteredArticleProperty *a = list->GetItem(i);
                if (a->EnclosureCount > 0 && FEnclosures.emplace(a->Id, TFirstEnclosure()).second)
                    ids.push_back(a->Id);
            }
        }
        try {
            TTranWrapper tr(FEngine.GetMainConnection());
            TQueryWrapper q(&tr);
            tr.start();
            {
                std::string list;
                for (int32_t id : ids)
                    list += (list.empty() ? "" : ",") + std::to_string(id);
                q.sql().setText("select article_id,enclosure_id,download_status,filelocation from enclosures "
                                "where article_id in (" +
                                list + ") order by article_id,enclosure_id");
                q.execute();
                while (!q.eof()) {
                    TFirstEnclosure &e = FEnclosures[q.fieldAsInt(0)];
                    // The rows arrive ordered by article and enclosure, so the first one of an
                    // article has its lowest enclosure id. Id 0 marks an entry still unfilled;
                    // later enclosures of the same article are passed over.
                    if (e.Id == 0) {
                        e.Id = q.fieldAsInt(1);
                        e.DownloadStatus = q.fieldAsInt(2);
                        e.FileLocation = q.fieldAsString(3);
                    }
                    q.next();
                }
                q.close();
            }
            tr.commit();
        } catch (const std::exception &) {
        }
        // Looked up again, because adding the neighbours may have made the earlier iterator
        // invalid.
        found = FEnclosures.find(article.Id);
    }
    return found->second.Id != 0 ? &found->second : nullptr;
}

// The picture of the status column, or -1 for none. An article with enclosures shows their state
// in place of the unread dot; its bold or coloured text still tells that it is unread.
int THeadlines::tree_itemsGetImageIndex(const THeadlineNode &node, int column) const {
    if (column != cColStatus || node.Data.Kind != cHeadlineArticleRow || !node.Data.Article)
        return -1;
    const TFilteredArticleProperty &a = *node.Data.Article;
    if (a.EnclosureCount <= 0)
        return a.ReadStatus == cmarkasUnRead ? 54 : -1;
    const TFirstEnclosure *e = FirstEnclosure(a);
    if (!e)
        return 24;
    std::error_code ec;
    // A finished download counts only while its file is still there. Once the file is gone, the
    // picture falls back to the plain clip, or to the queued one if the enclosure is waiting
    // again. The error code keeps an unreadable path from throwing while painting.
    if (e->DownloadStatus == 2 && !e->FileLocation.empty() && std::filesystem::exists(e->FileLocation, ec))
        return 67;
    if (e->DownloadStatus == 1)
        return 73;
    if (e->DownloadStatus == 3)
        return 74;
    return FEngine.IsEnclosureQueued(e->Id) ? 75 : 24;
}

// Sets the font and colour of a row and leaves the colour untouched when the row has no wish. With
// visual support on, unread rows are coloured without bold and read ones are struck out. Otherwise
// unread rows are bold, and their colour replaces that of a selected row because it is set last.
void THeadlines::tree_itemsPaintText(const THeadlineNode &node, int column, bool selected, bool focused,
                                     QFont &font, QColor &colour) const {
    (void)column;
    if (node.Data.Kind == cHeadlineGroupRow) {
        font.setBold(true);
        colour = node.NotTagged ? FState.FNotTaggedColour : FState.FGroupCaptionColour;
        return;
    }
    const TFilteredArticleProperty *a = node.Data.Article;
    const bool unread = a && a->ReadStatus == cmarkasUnRead;
    if (FState.FVisualSupport) {
        font.setBold(false);
        if (unread)
            colour = FState.FUnreadColour;
        else
            font.setStrikeOut(true);
        return;
    }
    if (selected && focused)
        colour = FState.FSelectedColour;
    if (unread) {
        font.setBold(true);
        colour = FState.FUnreadColour;
    }
}

// The background of duplicates in a group and of articles that have duplicates. An invalid colour
// leaves the row as the view paints it.
QColor THeadlines::tree_itemsBeforeItemErase(const THeadlineNode &node) const {
    if (node.Data.Kind != cHeadlineArticleRow)
        return QColor();
    if (node.Level() >= 3)
        return FState.FDuplicateColour;
    if (!node.Children.empty())
        return FState.FDuplicateParentColour;
    return QColor();
}

void THeadlines::tree_itemsAfterCellPaint(QPainter &painter, const THeadlineNode &node, int column,
                                          const QRect &cell, bool selected, bool focused) const {
    if (column != cColFlag || node.Data.Kind != cHeadlineArticleRow || !node.Data.Article ||
        node.Data.Article->Flag != cFTRed)
        return;
    painter.drawPixmap(cell.left() + 4, cell.top() + 3, selected && focused ? image_flag2 : image_flag);
}

QString THeadlines::tree_itemsGetHint(const THeadlineNode &node, int column) const {
    if (column != cColRating || node.Data.RatingExplanation.empty())
        return QString();
    QString hint = QString::fromStdString(node.Data.RatingExplanation);
    // The explanation comes with markup line breaks, but the tooltip shows plain text, so they
    // become real line breaks.
    hint.replace(QStringLiteral("<br>"), QStringLiteral("\n"));
    return hint;
}

// ---- sorting

int THeadlines::tree_itemsCompareNodes(const THeadlineNode &a, const THeadlineNode &b, int column) const {
    const TFilteredArticleProperty *x = a.Data.Article;
    const TFilteredArticleProperty *y = b.Data.Article;
    if (!x || !y || a.Data.Kind != cHeadlineArticleRow || b.Data.Kind != cHeadlineArticleRow)
        return 0;
    switch (column) {
    case cColFlag:
        // A flagged row counts as 0 and any other as 1, so flagged against unflagged gives -1 and
        // flagged rows come first. Unread rows are put first below in the same way.
        return (x->Flag == cFTRed ? 0 : 1) - (y->Flag == cFTRed ? 0 : 1);
    case cColTitle:
        return CompareTexts(Resolved(x->Title), Resolved(y->Title));
    case cColStatus:
        return (x->ReadStatus == cmarkasUnRead ? 0 : 1) - (y->ReadStatus == cmarkasUnRead ? 0 : 1);
    case cColDate:
        // Every fill remembers this column, so its first click sorts descending: newest first.
        return CompareNumbers(x->Created, y->Created);
    case cColTag:
        return CompareTexts(QString::fromStdString(x->KeywordCache), QString::fromStdString(y->KeywordCache));
    case cColSource:
        return CompareTexts(x->Feed ? Resolved(x->Feed->Title) : QString(),
                            y->Feed ? Resolved(y->Feed->Title) : QString());
    case cColCreator:
        return CompareTexts(QString::fromStdString(x->Creator), QString::fromStdString(y->Creator));
    case cColRating:
        // The operands are swapped, so the first click, which sorts ascending, shows the highest
        // rating on top. Rows still at -1 go to the end.
        return CompareNumbers(b.Data.Rating, a.Data.Rating);
    default:
        return 0;
    }
}

// Rates the rows that are not rated yet. If the rating can't be set up, the rows stay as they are.
// If a single article fails, it keeps -1 and is tried again with the next sort by rating.
void THeadlines::RateRows() {
    try {
        FHost.init_attention_rating();
    } catch (const std::exception &) {
        return;
    }
    Model->Walk([this](THeadlineNode *node) {
        if (node->Data.Kind == cHeadlineArticleRow && node->Data.Article && node->Data.Rating < 0) {
            try {
                std::string title, explanation;
                Tkelpo::ResolveXmlReferences(node->Data.Article->Title, std::string(), title);
                node->Data.Rating =
                    FHost.attention_calculate_rating(Trim(title), node->Data.Article->FeedId, explanation);
                node->Data.RatingExplanation = explanation;
            } catch (const std::exception &) {
            }
        }
        return true;
    });
}

void THeadlines::SortRows(int column, Qt::SortOrder order) {
    if (column == cColRating)
        RateRows(); // so that the comparator only compares
    FHeaderSortColumn = column;
    FHeaderSortOrder = order;
    Model->SortAll([this, column, order](const THeadlineNode &a, const THeadlineNode &b) {
        // Equal rows give false in both directions, as std::stable_sort requires. Reversing the
        // result with "not" for descending order would break that.
        const int c = tree_itemsCompareNodes(a, b, column);
        return order == Qt::AscendingOrder ? c < 0 : c > 0;
    });
    tree_items->header()->setSortIndicator(column, order);
}

// The first click on a column sorts ascending, the next one descending, and after that the column
// is forgotten. Clicks on Title thus give ascending, descending, ascending.
void THeadlines::tree_itemsHeaderClick(int column, Qt::MouseButton button) {
    if (button != Qt::LeftButton || column < 0 || column >= cHeadlineColumns)
        return;
    if (column != FSortColumn) {
        SortRows(column, Qt::AscendingOrder);
        FSortColumn = column;
    } else {
        SortRows(column, Qt::DescendingOrder);
        FSortColumn = 0;
    }
}

// ---- end of a fill, selection

void THeadlines::ReselectArticle() {
    tree_items->selectionModel()->clearSelection();
    THeadlineNode *found = nullptr;
    const int32_t id = FState.FReselectArticleId;
    Model->Walk([&found, id](THeadlineNode *node) {
        if (node->Data.Kind == cHeadlineArticleRow && node->Data.Article && node->Data.Article->Id == id) {
            found = node;
            return false;
        }
        return true;
    });
    if (!found)
        return;
    // Set before the selection, whose change renders unless told not to.
    if (!FState.FOpenReselected)
        FState.FSkipReopen = true;
    FState.FOpenReselected = false;
    const QModelIndex index = Model->IndexOf(found);
    // Opens the rows above the found one, from the inside out. A row inside a closed group can't
    // be scrolled to.
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent())
        tree_items->expand(p);
    tree_items->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                             QItemSelectionModel::Rows);
    tree_items->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

// Runs at both ends of the outermost update. The end part prepares the new list: first to the top,
// then back to the former article, and last the search for duplicates, which moves rows and needs
// the finished list.
void THeadlines::tree_itemsUpdating(bool begin) {
    if (begin) {
        if (!FState.FShownFilter)
            return;
        FState.FDuplicateStamp = -1;
        tree_items->CloseEditor();
        FHost.SetStatusText(1, Text("000015EC543", "Fetching records"));
        return;
    }
    // A row may have been selected while the fill was handling events. The position and the choice
    // of the user then take precedence, and nothing of the work below is done.
    if (tree_items->selectionModel()->hasSelection())
        return;
    if (Model->rowCount() > 0)
        tree_items->scrollTo(Model->index(0, 0), QAbstractItemView::PositionAtCenter);
    if (FState.FReselectArticleId > 0) {
        try {
            ReselectArticle();
        } catch (const std::exception &) {
        }
    }
    if (Setting("autoduplicatediscovery", "0") == "1") {
        // A generation: the millisecond of the day can repeat and let an older discovery go on.
        FState.FDuplicateStamp = NewDuplicateStamp();
        FHost.discoverduplicates(FState.FDuplicateStamp);
    }
    FHost.RepaintStatusBar();
}

// Reacts to a newly selected row: it either follows the article's link or has the article opened.
void THeadlines::tree_itemsChange(const QModelIndex &row) {
    try {
        FHost.changerecentstatus();
        const THeadlineNode *node = row.isValid() ? Model->NodeOf(row) : nullptr;
        if (node && node->Data.Kind == cHeadlineArticleRow && node->Data.Article) {
            std::string perFeed;
            FEngine.getCustomVariable("feed", "autoopenlink", node->Data.Article->FeedId, "-1", 0, perFeed);
            // The feed's own value decides first: "1" follows the link. "-1", which is also the
            // default, leaves it to the general setting, and any other value opens the article in
            // the usual way.
            if (perFeed == "1" || (perFeed == "-1" && Setting("autoopenlink", "0") == "1")) {
                FHost.tree_itemsColumnDblClick(cColTitle);
                return;
            }
        }
        // Opening is skipped only for a reselected row with no other article waiting to be
        // selected. A positive FSelectArticleId has the row opened even when FSkipReopen is set.
        if (!(FState.FSkipReopen && FState.FSelectArticleId <= 0))
            FHost.openarticle(row);
    } catch (const std::exception &) {
    }
    // The flag holds for one selection change only; left set, it would keep the next article the
    // user picks from opening.
    FState.FSkipReopen = false;
}

void THeadlines::tree_itemsColumnResize(int column) {
    // Widths outside a column's limits go back to them; the stretching Title takes up the rest.
    if (column < 0 || column >= cHeadlineColumns || column == cColTitle || tree_items->isColumnHidden(column))
        return;
    QHeaderView *header = tree_items->header();
    const int width = header->sectionSize(column);
    const int clamped =
        std::clamp(width, FMinWidth[static_cast<size_t>(column)], FMaxWidth[static_cast<size_t>(column)]);
    // Setting the width brings the header's signal back to this method. The second time the width
    // is within the limits, so it ends there. A column limited to 40 to 160 and dragged to 200
    // returns to 160.
    if (clamped != width)
        header->resizeSection(column, clamped);
}

// The Delete key removes articles, except while a name in the feed tree is being edited, where it
// belongs to the text.
void THeadlines::tree_itemsKeyUp(int key) {
    if (key == Qt::Key_Delete && !FHost.FeedTreeEditing())
        FHost.Delete1Click();
}

QWidget *THeadlines::tree_itemsCreateEditor(QWidget *parent, const QModelIndex &row) {
    return FHost.CreateHeadlineEditor(parent, row);
}

// ---- commands

void THeadlines::action_refresharticlelistExecute() {
    TDynIntArray ids;
    if (!FHost.FullLayoutChecked()) {
        const QModelIndexList rows = tree_items->selectionModel()->selectedRows();
        if (!rows.isEmpty()) {
            const THeadlineNode *node = Model->NodeOf(rows.first());
            if (node->Data.Kind == cHeadlineArticleRow && node->Data.Article)
                ids.push_back(node->Data.Article->Id);
        }
    }
    fillview(FState.FShownFilter, false, ids);
}

void THeadlines::ComboBox1Change(QAction *item) {
    if (!item)
        return;
    // The group of actions is exclusive, so this unchecks the others. It has to come before the
    // fill, which reads the grouping from the checked item.
    item->setChecked(true);
    WriteSetting("groupmode", std::to_string(item->data().toInt()));
    fillview(FState.FShownFilter, true, {});
}

// Applies an item's check to its column and stores it. The item may come from the fixed menu or be
// one of the header menu's copies; both carry the column number.
void THeadlines::Set_column_visibility(QAction *item) {
    if (!item)
        return;
    const int column = item->data().toInt();
    if (column < 0 || column >= cHeadlineColumns)
        return;
    tree_items->setColumnHidden(column, !item->isChecked());
    // A column that reappears may have a width outside its limits, as hidden columns are not
    // checked.
    tree_itemsColumnResize(column);
    WriteSetting("columnsvisible" + std::to_string(column), item->isChecked() ? "visible" : "hidden");
    // A copy in the header menu is a separate action, so its check is carried over to the item
    // with the same text in the fixed menu. setChecked does not emit "triggered", so this does not
    // call the method again.
    if (popup_header->actions().contains(item)) {
        for (QAction *same : Visiblefields2->actions())
            if (same->text() == item->text())
                same->setChecked(item->isChecked());
    }
}

void THeadlines::popup_headerPopup() {
    for (QAction *old : popup_header->actions()) {
        popup_header->removeAction(old);
        // Deleted later and not at once, as an old action may still be in the middle of delivering
        // its signal.
        old->deleteLater();
    }
    for (QAction *source : Visiblefields2->actions()) {
        // Copies of the items of the fixed menu. They take over text, check, visibility and column
        // number, and are thrown away the next time the menu opens.
        auto *item = new QAction(source->text(), popup_header);
        item->setObjectName(source->objectName() + QStringLiteral("_header"));
        item->setCheckable(source->isCheckable());
        item->setVisible(source->isVisible());
        item->setChecked(source->isChecked());
        item->setData(source->data());
        connect(item, &QAction::triggered, this, [this, item] { Set_column_visibility(item); });
        popup_header->addAction(item);
    }
}

void THeadlines::Collapseallgroups1Click() {
    tree_items->collapseAll();
}

void THeadlines::Expandallgroups1Click() {
    tree_items->expandAll();
}
