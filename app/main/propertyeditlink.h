// The in-place cell editor of the smart-feed editor's condition tree. For each cell of a condition
// row it builds the control that fits the column and the row's definition (a drop-down, a text
// field, the rating field or a check list), shows it over the cell and writes the choice back into
// the row's record when the edit ends.
//
// The tree's edit-link operations are played by the delegate's: createEditor prepares the control
// (PrepareEdit), the view shows and focuses it (BeginEdit), setModelData stores it (EndEdit),
// closing with RevertModelCache cancels (CancelEdit), updateEditorGeometry places it (SetBounds)
// and eventFilter sees its keys first (ProcessMessage).
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>

#include <unordered_set>
#include <vector>

struct TSmartFeedEditorState;
struct TConditionRowData;
class tfiltercondition;

namespace kelpo {
class Tkelpo;
}

// The items of a check list: text, id (-1 for none) and check mark, in list order.
class TCheckListModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct TItem {
        QString Text;
        int Id = -1;
        bool Checked = false;
    };

    using QAbstractListModel::QAbstractListModel;

    void SetItems(std::vector<TItem> items);
    const std::vector<TItem> &Items() const { return FItems; }
    void SetChecked(int row, bool checked);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    std::vector<TItem> FItems;
};

// A list of check boxes over a TCheckListModel. Its items may arrive after it is shown (read on a
// worker); the choice set before then is checked when they come.
class TConditionCheckList : public QListView {
    Q_OBJECT
public:
    explicit TConditionCheckList(QWidget *parent = nullptr);
    TCheckListModel *Items() const { return FItems; }
    // False while its items are still being read.
    bool Loaded() const { return FLoaded; }
    // The list's items, with the preselection checked.
    void ItemsArrived(std::vector<TCheckListModel::TItem> items);
    // Checks the items with these ids (byText: these texts), now or when the items arrive.
    void Preselect(std::unordered_set<int> ids, QSet<QString> texts, bool byText);

signals:
    void itemsArrived();

private:
    void ApplyPreselection();

    TCheckListModel *FItems;
    bool FLoaded = false;
    std::unordered_set<int> FIds;
    QSet<QString> FTexts;
    bool FByText = false;
};

class TPropertyEditLink : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Create(main window, engine); the state holds the definitions the rows name.
    TPropertyEditLink(QWidget *mainWindow, kelpo::Tkelpo *engine, const TSmartFeedEditorState &state,
                      QObject *parent = nullptr);

    // The control of the cell, hidden and parented to the tree's viewport; null (no edit) for a
    // column or definition without one. Feeds and keywords are read from the engine each time.
    QWidget *PrepareEdit(QWidget *parent, const QModelIndex &index) const;
    // Stores the control's choice into the row's record; true.
    bool EndEdit(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const;
    // The cell's rectangle with the column's edges; a check list covers the tree's full height.
    void SetBounds(QWidget *editor, const QRect &cellRect) const;
    QRect GetBounds(QWidget *editor) const;

    // A group row's caption runs on over its empty Operator and Value cells, each cell drawing its
    // own part: indented, "Match all of the following rules" no longer fits the Field column.
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override;

    // Object names of the controls (tests and style sheets find them by these).
    static constexpr const char *cFieldCombo = "fieldCombo";
    static constexpr const char *cOperatorCombo = "operatorCombo";
    static constexpr const char *cValueCombo = "valueCombo";
    static constexpr const char *cValueCheckList = "valueCheckList";
    static constexpr const char *cRatingEdit = "ratingEdit";
    static constexpr const char *cValueEdit = "valueEdit";

protected:
    // Enter ends the edit, Escape cancels it, Up and Down without Shift (and no open drop-down
    // list) go to the tree so that it moves to the previous or next row.
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    const tfiltercondition *DefinitionOf(const TConditionRowData &row) const;
    QWidget *ValueEditor(QWidget *parent, const tfiltercondition &def) const;

    QPointer<QWidget> FMainWindow;
    kelpo::Tkelpo *FEngine;
    const TSmartFeedEditorState &FState;
};
