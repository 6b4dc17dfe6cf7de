/*
 * Turns a stored smart-feed filter into rows of a condition tree and turns such rows back into a
 * filter. initfiltergenerator has to run first, because both directions look definitions up in the
 * shared editor state: loading matches them by operator and field, saving by the definition Id
 * kept in the row. loadfiltertogenerator prepares the names and starts loadfilter, which recurses
 * through the filter and adds rows to TConditionTreeModel, whose records keep ids beside the shown
 * texts. walktree_new reads those records and writes the ids, not the translated names, wherever a
 * value has one. validatefilter judges a filter tree on its own, without rows or definitions.
 */
#include "main/smartfeededitor.h"

#include "kelpo.h"
#include "windows/formengine.h"

#include <QApplication>
#include <QMessageBox>
#include <QTreeView>

#include <charconv>
#include <exception>

using kelpo::TFilter;

namespace smartfeed {

namespace {

QString Tr(const char *id, const char *english) {
    return formengine::MainText(id, english);
}

// A whole number as the stored value of an integer or age condition: an optional sign and digits.
bool WholeNumber(const std::string &text, int &value) {
    const char *first = text.data();
    const char *last = first + text.size();
    // std::from_chars accepts a leading minus but no plus, so a plus is stepped over here: "+7"
    // gives 7. The next test refuses an empty text, a second plus and a sign without digits.
    if (first != last && *first == '+')
        ++first;
    if (first == last || *first == '+' || (*first == '-' && first + 1 == last))
        return false;
    // Both conditions below matter: an out-of-range number sets error, while "12a" parses as 12
    // without one and is caught because end stops before last. When parsing fails, value keeps
    // what the caller put there.
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last;
}

} // namespace

// The caption is looked up anew at each call, so it follows the language in use at that moment. A
// kind outside the enumeration gives an empty string.
QString KindCaption(int kind) {
    switch (kind) {
    case ckTitle:
        return Tr("0000058E905", "Title");
    case ckBody:
        return Tr("00000047399", "Body");
    case ckWebPage:
        return QStringLiteral("Web page");
    case ckStatus:
        return Tr("000058869A3", "Status");
    case ckEnclosure:
        return Tr("0000814C045", "Enclosure");
    case ckFeedName:
        return Tr("00009657085", "Feed name");
    case ckTag:
        return Tr("00000005857", "Tag");
    case ckAuthor:
        return Tr("000046A8D42", "Author");
    case ckRating:
        return QStringLiteral("Rating");
    case ckArticleAge:
        return Tr("00008413D65", "Article age");
    case ckFlag:
        return Tr("0000004B057", "Flag");
    }
    return QString();
}

// Works by comparing with each caption as it reads now, so a caption produced under another
// language is not found. The loop relies on the kinds running from 0 to cConditionKindCount - 1
// without gaps; if two kinds had the same caption, the lower one would win.
int KindOfCaption(const QString &caption) {
    for (int kind = 0; kind < cConditionKindCount; ++kind)
        if (KindCaption(kind) == caption)
            return kind;
    return -1;
}

// Each entry holds the age twice: value is the stored number in negative minutes, number is what
// the caption shows in its own unit. Seven days are 7 * 24 * 60 = 10080 minutes, hence -10080 with
// the number 7. The two must be changed together.
std::vector<TAgeChoice> AgeChoices() {
    struct TAge {
        int value;
        const char *id;
        const char *format;
        int number;
    };
    static const TAge ages[] = {
        {-30, "00001E13EF3", "%d minutes", 30},  {-60, "0000964D482", "%d hour", 1},
        {-120, "000064D48E3", "%d hours", 2},    {-360, "000064D48E3", "%d hours", 6},
        {-720, "000064D48E3", "%d hours", 12},   {-1440, "00002964869", "%d day", 1},
        {-2880, "000096486C3", "%d days", 2},    {-10080, "000096486C3", "%d days", 7},
        {-43200, "000096486C3", "%d days", 30},  {-86400, "000096486C3", "%d days", 60},
        {-129600, "000096486C3", "%d days", 90},
    };
    std::vector<TAgeChoice> out;
    out.reserve(std::size(ages));
    // A translated format is never handed to printf: only its "%d" is filled.
    for (const TAge &age : ages)
        out.push_back({age.value, formengine::FormatNumber(Tr(age.id, age.format), age.number)});
    return out;
}

// Only an exact match counts: -60 finds the one-hour caption, -90 finds nothing and gives an empty
// string.
QString AgeCaption(int value) {
    for (const TAgeChoice &age : AgeChoices())
        if (age.Value == value)
            return age.Caption;
    return QString();
}

QString UnreadText() {
    return Tr("00005A36954", "Unread");
}
QString ReadText() {
    return Tr("00000056954", "Read");
}
QString StarredText() {
    return Tr("000088676C4", "Starred");
}
QString NotDownloadedText() {
    return Tr("0000777C904", "Not downloaded");
}
QString DownloadingText() {
    return Tr("000017CC217", "Downloading");
}
QString DownloadedText() {
    return Tr("0000317CC54", "Downloaded");
}

} // namespace smartfeed

// ---- The condition tree's rows

struct TConditionTreeModel::TNode {
    // A node owns its children, and Parent is a plain back pointer that stays valid because a
    // child is destroyed with its parent's list. The children are held by unique_ptr so that their
    // addresses do not move when the vector grows; model indexes carry these addresses.
    TConditionRowData Data;
    TNode *Parent = nullptr;
    std::vector<std::unique_ptr<TNode>> Children;

    // The position is searched among the siblings instead of being stored, so nothing has to be
    // renumbered when rows are added. The root has no parent and reports 0.
    int Row() const {
        if (!Parent)
            return 0;
        for (size_t i = 0; i < Parent->Children.size(); ++i)
            if (Parent->Children[i].get() == this)
                return static_cast<int>(i);
        return 0;
    }
};

// The root node is a container that is not shown itself; NodeOf maps the invalid index to it, so
// top-level rows are handled like all others.
TConditionTreeModel::TConditionTreeModel(QObject *parent)
    : QAbstractItemModel(parent), FRoot(std::make_unique<TNode>()) {}

// Defined here because destroying FRoot needs the complete TNode, which the header only declares.
TConditionTreeModel::~TConditionTreeModel() = default;

// The internal pointer was put into the index by createIndex, so the index must come from this
// model and must not have been kept across a Clear, which destroys the nodes.
TConditionTreeModel::TNode *TConditionTreeModel::NodeOf(const QModelIndex &index) const {
    return index.isValid() ? static_cast<TNode *>(index.internalPointer()) : FRoot.get();
}

QModelIndex TConditionTreeModel::AddRow(const QModelIndex &parent, const TConditionRowData &data) {
    // Children hang on column 0 alone, as index and rowCount require. A parent given by another
    // cell of its row is therefore moved to column 0 before the views are told about the
    // insertion.
    const QModelIndex parentIndex = parent.isValid() ? parent.siblingAtColumn(0) : QModelIndex();
    TNode *p = NodeOf(parentIndex);
    const int row = static_cast<int>(p->Children.size());
    // Qt requires this announcement before the child list changes and endInsertRows after it. The
    // new row goes last, so its number is the count before the insertion and the existing rows
    // keep theirs.
    beginInsertRows(parentIndex, row, row);
    auto node = std::make_unique<TNode>();
    node->Data = data;
    node->Parent = p;
    p->Children.push_back(std::move(node));
    endInsertRows();
    return index(row, 0, parentIndex);
}

// The root node itself stays and loses its children, which frees all rows below them too. Pointers
// from RowData and plain indexes are invalid afterwards; Tag keeps its value.
void TConditionTreeModel::Clear() {
    beginResetModel();
    FRoot->Children.clear();
    endResetModel();
}

// The pointer leads to the live record and stays good while rows are added, until Clear. Writing
// through it informs no view, so RowChanged has to follow.
TConditionRowData *TConditionTreeModel::RowData(const QModelIndex &index) {
    return index.isValid() ? &NodeOf(index)->Data : nullptr;
}

const TConditionRowData *TConditionTreeModel::RowData(const QModelIndex &index) const {
    return index.isValid() ? &NodeOf(index)->Data : nullptr;
}

// The whole row is reported, not one cell, because the columns depend on each other: a new field
// caption, for example, can make the operator cell editable.
void TConditionTreeModel::RowChanged(const QModelIndex &index) {
    if (index.isValid())
        emit dataChanged(index.siblingAtColumn(0), index.siblingAtColumn(colCount - 1));
}

// Returns an invalid index for everything that does not exist, including children of any column
// but 0. The range is checked before the child is read, so a view may ask for a row past the end.
QModelIndex TConditionTreeModel::index(int row, int column, const QModelIndex &parent) const {
    if (column < 0 || column >= colCount || row < 0 || (parent.isValid() && parent.column() != 0))
        return QModelIndex();
    TNode *p = NodeOf(parent);
    if (row >= static_cast<int>(p->Children.size()))
        return QModelIndex();
    return createIndex(row, column, p->Children[row].get());
}

QModelIndex TConditionTreeModel::parent(const QModelIndex &child) const {
    if (!child.isValid())
        return QModelIndex();
    TNode *p = NodeOf(child)->Parent;
    // A top-level row has the hidden root as its parent, which Qt expects as an invalid index.
    // Other parents are given by their column 0, matching the indexes AddRow returns.
    if (!p || p == FRoot.get())
        return QModelIndex();
    return createIndex(p->Row(), 0, p);
}

int TConditionTreeModel::rowCount(const QModelIndex &parent) const {
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return static_cast<int>(NodeOf(parent)->Children.size());
}

int TConditionTreeModel::columnCount(const QModelIndex &) const {
    return colCount;
}

QVariant TConditionTreeModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole)
        return QVariant();
    const TConditionRowData &d = NodeOf(index)->Data;
    // The words "and" and "or" on a group row are internal marks that are compared as they are and
    // must stay untranslated; the user sees the sentence chosen here.
    if (d.Kind == cRowGroup) {
        switch (index.column()) {
        case colField:
            return d.OperatorCaption != QLatin1String("or")
                       ? formengine::MainText("00006E10AC3", "Match all of the following rules")
                       : formengine::MainText("00006510AC3", "Match any of the following rules");
        case colI1:
        case colI2:
            return QStringLiteral(" ");
        default:
            return QVariant();
        }
    }
    switch (index.column()) {
    case colField:
        return d.FieldCaption;
    case colOperator:
        return d.OperatorCaption;
    case colValue: {
        QString text;
        // Joins the values that have a visible text: "News", " " and "Sport" become "News; Sport".
        // If all are blank, as in a fresh record with its single " ", the placeholder is shown
        // instead.
        for (const valuepairs &pair : d.Values) {
            if (formengine::TrimBlanks(pair.Value).isEmpty())
                continue;
            if (!text.isEmpty())
                text += QStringLiteral("; ");
            text += pair.Value;
        }
        return text.isEmpty() ? smartfeed::NotChosen() : text;
    }
    case colI3:
        return QStringLiteral(" ");
    default:
        return QVariant();
    }
}

Qt::ItemFlags TConditionTreeModel::flags(const QModelIndex &index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    const TConditionRowData &d = NodeOf(index)->Data;
    // A group row can be selected, but none of its cells can be edited in place.
    if (d.Kind != cRowCondition)
        return f;
    // The operator waits for a field, the value for an operator that has a definition.
    const bool editable = (index.column() == colField) ||
                          (index.column() == colOperator && !d.FieldCaption.isEmpty() &&
                           d.FieldCaption != smartfeed::NotChosen()) ||
                          (index.column() == colValue && d.DefinitionId > 0);
    return editable ? f | Qt::ItemIsEditable : f;
}

// ---- Definitions and conversions

TSmartFeedEditor::TSmartFeedEditor(TSmartFeedEditorState &state, kelpo::Tkelpo *engine)
    : FState(state), FEngine(engine) {}

// Builds the complete list before it replaces the old one. The replacement destroys the former
// definitions, so pointers obtained from Definition must not be kept across this call. Operator
// and field together must be unique in the table, since loadfilter recognises a stored condition
// by that pair and takes the first match.
void TSmartFeedEditor::initfiltergenerator() {
    struct TDef {
        int kind;
        const char *id;
        const char *caption;
        uint8_t op;
        const char *field;
    };
    static const TDef defs[] = {
        {ckTitle, "00004385AB3", "contains", kelpo::cFoContains, "articles.title"},
        {ckTitle, "0000374503E", "does not contain", kelpo::cFoNotContains, "articles.title"},
        {ckTitle, "000000004E3", "is", kelpo::cFoEqual, "articles.title"},
        {ckTitle, "00004E55344", "is not", kelpo::cFoNotEqual, "articles.title"},
        {ckTitle, "00003132568", "begins with", kelpo::cFoBeginsWith, "articles.title"},
        {ckTitle, "0000955F4A8", "ends with", kelpo::cFoEndsWith, "articles.title"},
        {ckBody, "00004385AB3", "contains", kelpo::cFoContains, "articles.body"},
        {ckBody, "0000374503E", "does not contain", kelpo::cFoNotContains, "articles.body"},
        {ckWebPage, "00004385AB3", "contains", kelpo::cFoContains, "webpages.body"},
        {ckWebPage, "0000374503E", "does not contain", kelpo::cFoNotContains, "webpages.body"},
        {ckStatus, "000000004E3", "is", kelpo::cFoEqual, "articles.readstatus"},
        {ckStatus, "00004E55344", "is not", kelpo::cFoNotEqual, "articles.readstatus"},
        {ckEnclosure, "000000004E3", "is", kelpo::cFoIn, "enclosures.download_status"},
        {ckEnclosure, "00004E55344", "is not", kelpo::cFoNotIn, "enclosures.download_status"},
        {ckEnclosure, nullptr, nullptr, kelpo::cFoIn, "enclosures.type_"}, // "type is one of following"
        {ckFeedName, "000000004E3", "is", kelpo::cFoEqual, "articles.feed_id"},
        {ckFeedName, "0000C79B537", "is one of following", kelpo::cFoIn, "articles.feed_id"},
        {ckFeedName, "0000226E1E7", "is not any of following", kelpo::cFoNotIn, "articles.feed_id"},
        {ckTag, "0000C79B537", "is one of following", kelpo::cFoIn, "keywords.id"},
        {ckTag, "0000226E1E7", "is not any of following", kelpo::cFoNotIn, "keywords.id"},
        {ckAuthor, "00004385AB3", "contains", kelpo::cFoContains, "articles.creator"},
        {ckAuthor, "0000374503E", "does not contain", kelpo::cFoNotContains, "articles.creator"},
        {ckAuthor, "000000004E3", "is", kelpo::cFoEqual, "articles.creator"},
        {ckAuthor, "00004E55344", "is not", kelpo::cFoNotEqual, "articles.creator"},
        {ckAuthor, "00003132568", "begins with", kelpo::cFoBeginsWith, "articles.creator"},
        {ckAuthor, "0000955F4A8", "ends with", kelpo::cFoEndsWith, "articles.creator"},
        {ckRating, "0000F09537E", "is higher than", kelpo::cFoGreaterEqual, "articles.rating"},
        {ckRating, "000041098AE", "is lower than", kelpo::cFoLessEqual, "articles.rating"},
        {ckArticleAge, "0000410A6AE", "is newer than", kelpo::cFoGreaterEqual, "articles.created"},
        {ckArticleAge, "0000410CC9E", "is older than", kelpo::cFoLessEqual, "articles.created"},
        {ckFlag, "000000004E3", "is", kelpo::cFoEqual, "articles.flag"},
        {ckFlag, "00004E55344", "is not", kelpo::cFoNotEqual, "articles.flag"},
    };
    std::vector<std::unique_ptr<tfiltercondition>> list;
    list.reserve(std::size(defs));
    for (const TDef &d : defs) {
        auto c = std::make_unique<tfiltercondition>();
        // The list size before the insertion plus one gives Ids 1 to 32 in table order, which
        // Definition depends on. Inserting an entry shifts the later Ids; saved filters are not
        // affected, because walktree_new stores the operator and field and not the Id.
        c->Id = static_cast<int>(list.size()) + 1;
        // The one entry without an id gets its caption from two translated pieces, "type" and "is
        // one of following", joined by a space.
        c->Caption = d.id ? formengine::MainText(d.id, d.caption)
                          : formengine::MainText("00000059E45", "type") + QLatin1Char(' ') +
                                formengine::MainText("0000C79B537", "is one of following");
        c->Operator = d.op;
        c->Kind = d.kind;
        c->Field = QString::fromLatin1(d.field);
        list.push_back(std::move(c));
    }
    FState.FConditionDefinitions = std::move(list);
}

// Id n lies at position n - 1. Rows without a definition carry 0 or -1, which the range test turns
// into null.
const tfiltercondition *TSmartFeedEditor::Definition(int id) const {
    const auto &defs = FState.FConditionDefinitions;
    if (id < 1 || id > static_cast<int>(defs.size()))
        return nullptr;
    return defs[id - 1].get();
}

// Fills the map at the first question and answers later ones from it. An unknown feed, or a
// missing engine, gives a single blank, which the Value column treats as no text. The returned
// reference into the map ends with the reset in loadfiltertogenerator, so loadfilter copies the
// title.
const QString &TSmartFeedEditor::FeedTitle(int feedId) {
    static const QString none = QStringLiteral(" ");
    if (!FFeedTitles) {
        FFeedTitles.emplace();
        if (FEngine && FEngine->Feeds)
            for (const auto &item : FEngine->Feeds->Items()) {
                const auto *feed = static_cast<const kelpo::TFeedProperty *>(item.get());
                FFeedTitles->emplace(feed->Id, QString::fromStdString(feed->Title));
            }
    }
    const auto it = FFeedTitles->find(feedId);
    return it == FFeedTitles->end() ? none : it->second;
}

// Works like FeedTitle but reads the keywords from the database itself, so a filter without tag
// conditions costs no such read.
const QString &TSmartFeedEditor::KeywordText(int keywordId) {
    static const QString none = QStringLiteral(" ");
    if (!FKeywords) {
        // The map is set before the read is tried. If the read throws, the map still counts as
        // filled, and the read is not repeated for every further tag of the same load.
        FKeywords.emplace();
        try {
            if (FEngine) {
                kelpo::TArticleKeyWords keywords(FEngine->GetMainConnection(), -1);
                keywords.LoadAllSortedHere(2);
                for (const auto &item : keywords.Items()) {
                    const auto *k = static_cast<const kelpo::TArticleKeyWordProperty *>(item.get());
                    FKeywords->emplace(k->Id, QString::fromStdString(k->Value));
                }
            }
        } catch (const std::exception &) {
            // The rows still load; a tag then shows no text but keeps its id.
        }
    }
    const auto it = FKeywords->find(keywordId);
    return it == FKeywords->end() ? none : it->second;
}

// A tree without a TConditionTreeModel is left alone. The rows are added after those the model
// already holds; nothing is cleared here.
void TSmartFeedEditor::loadfiltertogenerator(TFilter *filter, QTreeView *tree) {
    auto *model = tree ? qobject_cast<TConditionTreeModel *>(tree->model()) : nullptr;
    if (!model)
        return;
    // Drops names left from an earlier load, so that renamed feeds and keywords appear with their
    // current text. The feeds must be loaded before loadfilter runs, because FeedTitle copies
    // whatever the engine's collection holds at that time.
    FFeedTitles.reset();
    FKeywords.reset();
    try {
        if (FEngine && FEngine->Feeds)
            FEngine->Feeds->LoadByIds({0}, std::string(), 0, 0);
    } catch (const std::exception &) {
        // Feeds that cannot be read show no names; their ids are kept.
    }
    loadfilter(filter, model, QModelIndex());
    tree->expandAll();
    FFeedTitles.reset();
    FKeywords.reset();
}

// Recurses depth first and handles three sorts of node: a joiner sets the word of its parent row,
// a node with children becomes a group row, and any other node becomes a condition row. For A, AND
// {B, OR, C} under the top, A gives a row, the AND node marks the top group "and" and opens a new
// group, and the OR node marks that new group "or".
void TSmartFeedEditor::loadfilter(TFilter *node, TConditionTreeModel *tree, const QModelIndex &parent) {
    if (!node || !tree)
        return;
    const bool joiner = node->Operator == kelpo::cFoOr || node->Operator == kelpo::cFoAnd;
    if (joiner) {
        // Siblings are linked by joiner nodes, while the tree shows one word on the group above
        // them, so the word is written to the parent row. At the root there is no record and
        // nothing is written.
        if (TConditionRowData *p = tree->RowData(parent)) {
            p->Kind = cRowGroup;
            p->OperatorCaption =
                node->Operator == kelpo::cFoOr ? QStringLiteral("or") : QStringLiteral("and");
            tree->RowChanged(parent);
        }
    }
    if (node->Children.Count() > 0) {
        TConditionRowData group;
        group.Kind = cRowGroup;
        // This word is provisional: a joiner among the children overwrites it when the loop
        // reaches it. It remains for a group with a single child, which contains no joiner.
        group.OperatorCaption =
            node->Operator == kelpo::cFoAnd ? QStringLiteral("and") : QStringLiteral("or");
        const QModelIndex row = tree->AddRow(parent, group);
        for (int i = 0; i < node->Children.Count(); ++i)
            loadfilter(node->Children.GetItem(i), tree, row);
        return;
    }
    // A joiner without children has done its work by marking the parent and gets no row of its
    // own.
    if (joiner)
        return;

    tree->Tag = 1;
    TConditionRowData row;
    // A new record starts with one blank value. It is removed so that the row holds exactly the
    // stored values.
    row.Values.clear();
    const QString field = QString::fromStdString(node->Field);
    const tfiltercondition *def = nullptr;
    for (const auto &d : FState.FConditionDefinitions)
        if (d->Operator == node->Operator && d->Field == field) {
            def = d.get();
            break;
        }
    // A stored integer or age that is not a whole number (an older or hand-edited database) cannot
    // be shown by the definition's controls: the row then shows its field, like an unknown one.
    if (def && (node->DataType == kelpo::cFdInteger || node->DataType == kelpo::cFdDateTime)) {
        for (const kelpo::TFilterData &v : node->Values) {
            int id = 0;
            if (!smartfeed::WholeNumber(v.Value, id)) {
                def = nullptr;
                break;
            }
        }
    }
    // The raw "table.column" text stands in for the caption and DefinitionId stays 0. The operator
    // cell is then editable, the value cell is not, and walktree_new returns false as long as the
    // row has no definition.
    if (!def) {
        row.FieldCaption = field;
        tree->AddRow(parent, row);
        return;
    }
    row.FieldCaption = smartfeed::KindCaption(def->Kind);
    row.DefinitionId = def->Id;
    row.OperatorCaption = def->Caption;
    for (const kelpo::TFilterData &v : node->Values) {
        valuepairs pair;
        const QString text = QString::fromStdString(v.Value);
        if (node->DataType == kelpo::cFdInteger) {
            // The result needs no test here, because a value that is not a whole number has
            // already removed the definition above. An id without a known name keeps its number in
            // pair.Id, and that number is what walktree_new writes.
            smartfeed::WholeNumber(v.Value, pair.Id);
            switch (def->Kind) {
            case ckFeedName:
                pair.Value = FeedTitle(pair.Id);
                break;
            case ckStatus:
                pair.Value = pair.Id == 0   ? smartfeed::UnreadText()
                             : pair.Id == 1 ? smartfeed::ReadText()
                                            : QString();
                break;
            case ckFlag:
                pair.Value = pair.Id == 1 ? smartfeed::StarredText() : QString();
                break;
            case ckTag:
                pair.Value = KeywordText(pair.Id);
                break;
            case ckEnclosure:
                // The download states by the captions their check list shows, not as codes.
                pair.Value = pair.Id == 0   ? smartfeed::NotDownloadedText()
                             : pair.Id == 1 ? smartfeed::DownloadingText()
                             : pair.Id == 2 ? smartfeed::DownloadedText()
                                            : text;
                break;
            default:
                pair.Value = text;
                break;
            }
        } else if (node->DataType == kelpo::cFdDateTime) {
            // An age outside the offered choices gets an empty caption but keeps its number: -90
            // shows the placeholder and is still written back as -90.
            smartfeed::WholeNumber(v.Value, pair.Id);
            pair.Value = smartfeed::AgeCaption(pair.Id);
        } else {
            // The id -1 marks free text and makes walktree_new store Value itself.
            pair.Id = -1;
            pair.Value = text;
        }
        row.Values.push_back(pair);
    }
    tree->AddRow(parent, row);
}

// Writes the children of row in order with a joiner between neighbours: A, B and C in an "and"
// group become A, AND, B, AND, C. A row without children adds nothing and gives true. On false the
// nodes appended so far stay in filter, so the caller must not use it as a finished result.
bool TSmartFeedEditor::walktree_new(TFilter *filter, const TConditionTreeModel *tree,
                                    const QModelIndex &row) const {
    if (!filter || !tree)
        return false;
    const TConditionRowData *r = tree->RowData(row);
    const uint8_t joinOp = r && r->OperatorCaption == QLatin1String("and") ? kelpo::cFoAnd : kelpo::cFoOr;
    auto newNode = [filter](uint8_t op) {
        auto *node = new TFilter(filter->Workshop, false, true);
        node->Operator = op;
        filter->Children.Add(node);
        return node;
    };
    const int count = tree->rowCount(row);
    TFilter *joinerBefore = nullptr; // the joiner appended after the previous child
    for (int i = 0; i < count; ++i) {
        const QModelIndex child = tree->index(i, 0, row);
        if (tree->rowCount(child) > 0) {
            // A group: its word links it to the previous sibling, so it takes the joiner's place.
            TFilter *group = joinerBefore ? joinerBefore : newNode(joinOp);
            if (!walktree_new(group, tree, child))
                return false;
        } else {
            const TConditionRowData *c = tree->RowData(child);
            // A group row without children also ends up here and is refused by its Kind, as is a
            // condition whose operator was not chosen yet.
            const tfiltercondition *def =
                c && c->Kind == cRowCondition && c->DefinitionId > 0 ? Definition(c->DefinitionId) : nullptr;
            if (!def)
                return false;
            TFilter *node = newNode(def->Operator);
            node->Field = def->Field.toStdString();
            for (const valuepairs &pair : c->Values) {
                // The id decides how a value is stored. A feed with id 42 becomes "42" as an
                // integer, an age of one day "-1440" as a date-time. -1 is reserved for free text,
                // which is why ages must lie below it; text leaves DataType as the node was
                // created.
                if (pair.Id >= 0) {
                    node->AddValue(std::to_string(pair.Id));
                    node->DataType = kelpo::cFdInteger;
                } else if (pair.Id < -1 && def->Kind == ckArticleAge) {
                    node->AddValue(std::to_string(pair.Id));
                    node->DataType = kelpo::cFdDateTime;
                } else {
                    node->AddValue(pair.Value.toStdString());
                }
            }
        }
        // No joiner follows the last child, since one without a right-hand neighbour would join
        // nothing.
        joinerBefore = i + 1 < count ? newNode(joinOp) : nullptr;
    }
    return true;
}

// Checks a node and then all its descendants; the first unsound one makes the whole filter
// invalid. A null filter is invalid too.
bool TSmartFeedEditor::validatefilter(const TFilter *filter) {
    if (!filter)
        return false;
    const int count = filter->Children.Count();
    if (count == 0) {
        // Relies on the order of the operator codes: comparisons start at cFoEqual, and the
        // joiners, which carry no values, must lie below it or every joined filter would be
        // refused. One blank value among several is enough to refuse a condition.
        if (filter->Operator >= kelpo::cFoEqual) {
            // A condition without values (a check list left empty) compiles to a bare column,
            // which the compiler refuses: the smart feed would never show anything.
            if (filter->Values.empty())
                return false;
            for (const kelpo::TFilterData &v : filter->Values)
                if (formengine::TrimBlanks(QString::fromStdString(v.Value)).isEmpty())
                    return false;
        }
        // Applies to childless nodes alone: without an operator such a node is an empty filter,
        // whereas a node with children may serve as a mere container.
        if (filter->Operator == kelpo::cFoNone)
            return false;
    }
    if (count == 1) {
        // A lone joiner has nothing to join; a lone group (a joiner with children) is sound.
        const TFilter *only = filter->Children.GetItem(0);
        if ((only->Operator == kelpo::cFoOr || only->Operator == kelpo::cFoAnd) &&
            only->Children.Count() == 0)
            return false;
    }
    for (int i = 0; i < count; ++i)
        if (!validatefilter(filter->Children.GetItem(i)))
            return false;
    return true;
}

// Blocks until the box is closed. Plain text is set so that Qt does not interpret markup in a
// translated message.
void TSmartFeedEditor::ShowFilterError(QWidget *parent) {
    QMessageBox box(
        QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
        formengine::MainText("0000664617E",
                             "Filter incorrectly defined. Please remove empty conditions if necessary."),
        QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
