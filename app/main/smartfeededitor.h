// The smart-feed editor's conditions: the fixed list of condition definitions the editor offers, the
// rows of its condition tree, and the conversion of a stored filter tree into rows and back.
//
// The condition tree shows a smart feed as group rows ("Match all/any of the following rules") and
// condition rows (field, operator, value). Its first row is always the top group, which stands for
// the smart feed itself. "A and (B or C)" is shown as
//
//     group "and" ── A
//                 └─ group "or" ── B
//                               └─ C
//
// and stored as the filter tree of kelpo_Filters.h (top ── A, AND ── {B, OR, C}).
#pragma once

#include <QAbstractItemModel>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class QTreeView;
class QWidget;

namespace kelpo {
class TFilter;
class Tkelpo;
} // namespace kelpo

// Field groups of the definitions (tfiltercondition::Kind).
enum TConditionKind : int {
    ckTitle = 0,
    ckBody = 1,
    ckWebPage = 2,
    ckStatus = 3,
    ckEnclosure = 4,
    ckFeedName = 5,
    ckTag = 6,
    ckAuthor = 7,
    ckRating = 8,
    ckArticleAge = 9,
    ckFlag = 10,
};
constexpr int cConditionKindCount = 11;

// One condition the editor offers: a field group, an operator caption and what it compiles to.
class tfiltercondition {
public:
    int Id = 0;           // 1-based position in the list
    QString Caption;      // translated operator caption
    uint8_t Operator = 0; // operator code of kelpo_Filters.h
    int Kind = 0;         // TConditionKind
    QString Field;        // "table.column"
};

// One value of a condition row: its text and its id (-1 for free text).
struct valuepairs {
    QString Value;
    int Id = -1;
    bool operator==(const valuepairs &other) const = default;
};

enum : int { cRowGroup = 0, cRowCondition = 1 };

// The record of every row of the condition tree.
struct TConditionRowData {
    int Kind = cRowCondition; // cRowGroup or cRowCondition
    QString FieldCaption;     // the field group's caption of a condition row
    QString OperatorCaption;  // the definition's caption; "and" or "or" on a group row
    int DefinitionId = 0;     // the definition's Id; 0 only the field chosen, -1 no definition
    std::vector<valuepairs> Values{valuepairs{QStringLiteral(" "), -1}};
};

// What the main window keeps for the editor; the definitions are rebuilt each time it opens.
struct TSmartFeedEditorState {
    std::vector<std::unique_ptr<tfiltercondition>> FConditionDefinitions;
};

namespace smartfeed {

// The caption of a field group as the Field column shows it ("Web page" and "Rating" untranslated).
QString KindCaption(int kind);
// The field group a caption names, -1 for none.
int KindOfCaption(const QString &caption);

// The choices of the article-age definitions: minutes before now (negative) and caption.
struct TAgeChoice {
    int Value;
    QString Caption;
};
std::vector<TAgeChoice> AgeChoices();
// The caption of one of the ages, empty for any other value.
QString AgeCaption(int value);

// Value captions of the fixed choices.
QString UnreadText();
QString ReadText();
QString StarredText();
QString NotDownloadedText();
QString DownloadingText();
QString DownloadedText();

// The Field column's text when no field is chosen, and the Value column's when no value is.
inline const QString &NotChosen() {
    static const QString text = QStringLiteral("...");
    return text;
}

} // namespace smartfeed

// The rows of the condition tree. Columns: Field, Operator, Value and three narrow button columns.
class TConditionTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column : int { colField = 0, colOperator, colValue, colI1, colI2, colI3, colCount };

    explicit TConditionTreeModel(QObject *parent = nullptr);
    ~TConditionTreeModel() override;

    // Appends a row under parent (the root for an invalid index) and returns its index.
    QModelIndex AddRow(const QModelIndex &parent, const TConditionRowData &data);
    void Clear();
    // The row's record; null for the root.
    TConditionRowData *RowData(const QModelIndex &index);
    const TConditionRowData *RowData(const QModelIndex &index) const;
    // Repaints the row after its record changed.
    void RowChanged(const QModelIndex &index);

    // The condition tree's tag: set to 1 once a stored condition was loaded.
    int Tag = 0;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct TNode;
    TNode *NodeOf(const QModelIndex &index) const;
    std::unique_ptr<TNode> FRoot;
};

// The definitions, the conversions and the validity test of the smart-feed editor.
class TSmartFeedEditor {
public:
    TSmartFeedEditor(TSmartFeedEditorState &state, kelpo::Tkelpo *engine);

    // Rebuilds the 32 definitions, translated now.
    void initfiltergenerator();
    // Loads every feed into the engine's feed collection (for the names), converts the filter into
    // rows under the tree's root and expands every row. The tree's model is a TConditionTreeModel.
    void loadfiltertogenerator(kelpo::TFilter *filter, QTreeView *tree);
    // The recursive filter-to-rows step for one node under a parent row (the root when invalid).
    void loadfilter(kelpo::TFilter *node, TConditionTreeModel *tree, const QModelIndex &parent);
    // Appends to filter the nodes for the children of row; false when a row cannot be converted
    // (no further rows are converted then).
    bool walktree_new(kelpo::TFilter *filter, const TConditionTreeModel *tree, const QModelIndex &row) const;
    // True when the filter may be saved.
    static bool validatefilter(const kelpo::TFilter *filter);
    // "Filter incorrectly defined. ..." in an error box with an OK button.
    static void ShowFilterError(QWidget *parent);

    // The definition with this Id, null for none.
    const tfiltercondition *Definition(int id) const;
    const TSmartFeedEditorState &State() const { return FState; }

private:
    const QString &FeedTitle(int feedId);
    const QString &KeywordText(int keywordId);

    TSmartFeedEditorState &FState;
    kelpo::Tkelpo *FEngine;
    // Names of the feeds and keywords while a filter is loaded; read once per load.
    std::optional<std::unordered_map<int, QString>> FFeedTitles;
    std::optional<std::unordered_map<int, QString>> FKeywords;
};
