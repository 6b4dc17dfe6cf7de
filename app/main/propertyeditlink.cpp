#include "main/propertyeditlink.h"

#include "kelpo.h"
#include "main/smartfeededitor.h"
#include "windows/formengine.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSet>

#include <exception>
#include <unordered_set>

namespace {

// The stored value of a condition (SQLFilterValues.value_) holds at most this many characters.
constexpr int cStoredValueChars = 512;

// The Field column's choices, in the order they are offered ("Web page" and "Rating" are not).
constexpr int cFieldChoices[] = {ckTitle,      ckFeedName, ckBody,      ckTag,   ckStatus,
                                 ckArticleAge, ckFlag,     ckEnclosure, ckAuthor};

QComboBox *NewDropDown(QWidget *parent, const char *name) {
    auto *combo = new QComboBox(parent);
    combo->setObjectName(QLatin1String(name));
    combo->setEditable(false);
    combo->setFrame(false);
    combo->hide();
    return combo;
}

QLineEdit *NewTextEdit(QWidget *parent, const char *name) {
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setFrame(false);
    edit->hide();
    return edit;
}

// Every feed by its title, as the feed drop-down and check list offer them.
std::vector<TCheckListModel::TItem> AllFeeds(kelpo::Tkelpo *engine) {
    std::vector<TCheckListModel::TItem> items;
    if (!engine)
        return items;
    kelpo::TFeeds feeds(engine->GetMainConnection());
    feeds.LoadByIds({0}, "upper(title collate utf8)", 0, 0);
    items.reserve(feeds.Items().size());
    for (const auto &item : feeds.Items()) {
        const auto *feed = static_cast<const kelpo::TFeedProperty *>(item.get());
        items.push_back({QString::fromStdString(feed->Title), feed->Id, false});
    }
    return items;
}

std::vector<TCheckListModel::TItem> AllKeywords(kelpo::Tkelpo *engine) {
    std::vector<TCheckListModel::TItem> items;
    if (!engine)
        return items;
    // Every keyword of either kind, as GetKeywords lists them, sorted without the database's sort.
    kelpo::TArticleKeyWords keywords(engine->GetMainConnection(), -1);
    keywords.LoadAllSortedHere(2);
    items.reserve(keywords.Items().size());
    for (const auto &item : keywords.Items()) {
        const auto *k = static_cast<const kelpo::TArticleKeyWordProperty *>(item.get());
        items.push_back({QString::fromStdString(k->Value), k->Id, false});
    }
    return items;
}

bool DropDownOpen(QObject *editor) {
    auto *combo = qobject_cast<QComboBox *>(editor);
    return combo && combo->view() && combo->view()->isVisible();
}

// The first pair of a row (a row whose check list was left empty has none).
valuepairs &FirstPair(TConditionRowData &row) {
    if (row.Values.empty())
        row.Values.push_back(valuepairs{QStringLiteral(" "), -1});
    return row.Values.front();
}

} // namespace

// ---- Check list

void TCheckListModel::SetItems(std::vector<TItem> items) {
    beginResetModel();
    FItems = std::move(items);
    endResetModel();
}

void TCheckListModel::SetChecked(int row, bool checked) {
    if (row < 0 || row >= static_cast<int>(FItems.size()) || FItems[row].Checked == checked)
        return;
    FItems[row].Checked = checked;
    const QModelIndex i = index(row);
    emit dataChanged(i, i, {Qt::CheckStateRole});
}

int TCheckListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FItems.size());
}

QVariant TCheckListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(FItems.size()))
        return QVariant();
    const TItem &item = FItems[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return item.Text;
    case Qt::CheckStateRole:
        return item.Checked ? Qt::Checked : Qt::Unchecked;
    case Qt::UserRole:
        return item.Id;
    default:
        return QVariant();
    }
}

bool TCheckListModel::setData(const QModelIndex &index, const QVariant &value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole)
        return false;
    SetChecked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags TCheckListModel::flags(const QModelIndex &index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

TConditionCheckList::TConditionCheckList(QWidget *parent)
    : QListView(parent), FItems(new TCheckListModel(this)) {
    // Rows of one height: a list of 20,000 tags is laid out without measuring each one.
    setUniformItemSizes(true);
    setModel(FItems);
}

// ---- The cell editor

TPropertyEditLink::TPropertyEditLink(QWidget *mainWindow, kelpo::Tkelpo *engine,
                                     const TSmartFeedEditorState &state, QObject *parent)
    : QStyledItemDelegate(parent), FMainWindow(mainWindow), FEngine(engine), FState(state) {}

const tfiltercondition *TPropertyEditLink::DefinitionOf(const TConditionRowData &row) const {
    const auto &defs = FState.FConditionDefinitions;
    if (row.DefinitionId < 1 || row.DefinitionId > static_cast<int>(defs.size()))
        return nullptr;
    return defs[row.DefinitionId - 1].get();
}

QWidget *TPropertyEditLink::ValueEditor(QWidget *parent, const tfiltercondition &def) const {
    using namespace smartfeed;
    auto checkList = [parent](std::vector<TCheckListModel::TItem> items) {
        auto *list = new TConditionCheckList(parent);
        list->setObjectName(QLatin1String(cValueCheckList));
        list->hide();
        list->Items()->SetItems(std::move(items));
        return list;
    };
    auto textEdit = [parent, &def]() {
        QLineEdit *edit = NewTextEdit(parent, cValueEdit);
        // A bound text longer than its column fails every fill and count of the smart feed.
        int limit = cStoredValueChars;
        if (def.Field == QLatin1String("articles.title"))
            limit = static_cast<int>(kelpo::ColumnSize::ArticleTitle);
        else if (def.Field == QLatin1String("articles.creator"))
            limit = static_cast<int>(kelpo::ColumnSize::ArticleCreator);
        edit->setMaxLength(limit);
        return edit;
    };
    switch (def.Operator) {
    case kelpo::cFoEqual:
    case kelpo::cFoNotEqual:
        if (def.Kind == ckFlag) {
            QComboBox *combo = NewDropDown(parent, cValueCombo);
            combo->addItem(StarredText(), 1);
            return combo;
        }
        if (def.Kind == ckStatus) {
            QComboBox *combo = NewDropDown(parent, cValueCombo);
            combo->addItem(UnreadText(), 0);
            combo->addItem(ReadText(), 1);
            return combo;
        }
        if (def.Kind == ckFeedName) {
            QComboBox *combo = NewDropDown(parent, cValueCombo);
            for (const TCheckListModel::TItem &feed : AllFeeds(FEngine))
                combo->addItem(feed.Text, feed.Id);
            return combo;
        }
        return textEdit();
    case kelpo::cFoGreaterEqual:
    case kelpo::cFoLessEqual:
        if (def.Kind == ckArticleAge) {
            QComboBox *combo = NewDropDown(parent, cValueCombo);
            for (const TAgeChoice &age : AgeChoices())
                combo->addItem(age.Caption, age.Value);
            return combo;
        }
        {
            // Up to seven digits; an empty field stores 0.
            QLineEdit *edit = NewTextEdit(parent, cRatingEdit);
            edit->setMaxLength(7);
            edit->setValidator(
                new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,7}")), edit));
            return edit;
        }
    case kelpo::cFoContains:
    case kelpo::cFoNotContains:
    case kelpo::cFoBeginsWith:
    case kelpo::cFoEndsWith:
        return textEdit();
    case kelpo::cFoIn:
    case kelpo::cFoNotIn:
        if (def.Kind == ckTag)
            return checkList(AllKeywords(FEngine));
        if (def.Kind == ckFeedName)
            return checkList(AllFeeds(FEngine));
        if (def.Kind == ckEnclosure && def.Id == 15) {
            std::vector<TCheckListModel::TItem> items;
            if (FEngine)
                for (const std::string &type : FEngine->GetEnclosureMediaTypes())
                    items.push_back({QString::fromStdString(type), -1, false});
            return checkList(std::move(items));
        }
        if (def.Kind == ckEnclosure)
            return checkList({{NotDownloadedText(), 0, false},
                              {DownloadingText(), 1, false},
                              {DownloadedText(), 2, false}});
        return nullptr;
    default:
        return nullptr;
    }
}

QWidget *TPropertyEditLink::PrepareEdit(QWidget *parent, const QModelIndex &index) const {
    const auto *model = qobject_cast<const TConditionTreeModel *>(index.model());
    const TConditionRowData *row = model ? model->RowData(index) : nullptr;
    if (!row || row->Kind != cRowCondition)
        return nullptr;
    try {
        switch (index.column()) {
        case TConditionTreeModel::colField: {
            QComboBox *combo = NewDropDown(parent, cFieldCombo);
            combo->setMaxVisibleItems(20);
            for (int kind : cFieldChoices)
                combo->addItem(smartfeed::KindCaption(kind));
            return combo;
        }
        case TConditionTreeModel::colOperator: {
            QComboBox *combo = NewDropDown(parent, cOperatorCombo);
            const int kind = smartfeed::KindOfCaption(row->FieldCaption);
            for (const auto &def : FState.FConditionDefinitions)
                if (def->Kind == kind)
                    combo->addItem(def->Caption, def->Id);
            return combo;
        }
        case TConditionTreeModel::colValue:
            if (const tfiltercondition *def = DefinitionOf(*row))
                return ValueEditor(parent, *def);
            return nullptr;
        default:
            return nullptr;
        }
    } catch (const std::exception &) {
        // The feeds or keywords could not be read: no edit starts.
        return nullptr;
    }
}

QWidget *TPropertyEditLink::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                         const QModelIndex &index) const {
    return PrepareEdit(parent, index);
}

void TPropertyEditLink::setEditorData(QWidget *editor, const QModelIndex &index) const {
    const auto *model = qobject_cast<const TConditionTreeModel *>(index.model());
    const TConditionRowData *row = model ? model->RowData(index) : nullptr;
    if (!row)
        return;
    const QString name = editor->objectName();
    const valuepairs first = row->Values.empty() ? valuepairs{QString(), -1} : row->Values.front();
    if (auto *combo = qobject_cast<QComboBox *>(editor)) {
        int at = -1;
        if (name == QLatin1String(cFieldCombo))
            at = combo->findText(row->FieldCaption, Qt::MatchExactly | Qt::MatchCaseSensitive);
        else if (name == QLatin1String(cOperatorCombo))
            at = combo->findText(row->OperatorCaption, Qt::MatchExactly | Qt::MatchCaseSensitive);
        else if (const tfiltercondition *def = DefinitionOf(*row); def && def->Kind == ckFlag)
            at = 0; // "Starred", the only choice
        else
            at = combo->findData(first.Id);
        combo->setCurrentIndex(at);
    } else if (auto *list = qobject_cast<TConditionCheckList *>(editor)) {
        const tfiltercondition *def = DefinitionOf(*row);
        const bool byText = def && def->Kind == ckEnclosure && def->Id == 15;
        std::unordered_set<int> ids;
        QSet<QString> texts;
        for (const valuepairs &pair : row->Values) {
            ids.insert(pair.Id);
            texts.insert(pair.Value);
        }
        TCheckListModel *items = list->Items();
        const auto &all = items->Items();
        for (int i = 0; i < static_cast<int>(all.size()); ++i)
            items->SetChecked(i, byText ? texts.contains(all[i].Text) : ids.count(all[i].Id) > 0);
    } else if (auto *edit = qobject_cast<QLineEdit *>(editor)) {
        edit->setText(first.Value);
    }
}

bool TPropertyEditLink::EndEdit(QWidget *editor, QAbstractItemModel *abstractModel,
                                const QModelIndex &index) const {
    auto *model = qobject_cast<TConditionTreeModel *>(abstractModel);
    TConditionRowData *row = model ? model->RowData(index) : nullptr;
    if (!editor || !row)
        return true;
    const QString name = editor->objectName();
    bool changed = false;
    if (auto *combo = qobject_cast<QComboBox *>(editor)) {
        // A drop-down left without a choice (the row's text is none of its items, as for a
        // "Web page" row) keeps the row: passing through a cell must not reset it.
        if (combo->currentIndex() >= 0) {
            const QString text = combo->currentText();
            if (name == QLatin1String(cFieldCombo)) {
                const QString field = text.isEmpty() ? smartfeed::NotChosen() : text;
                if (field != row->FieldCaption) {
                    row->FieldCaption = field;
                    row->OperatorCaption = smartfeed::NotChosen();
                    row->Values = {valuepairs{QStringLiteral(" "), -1}};
                    row->DefinitionId = 0;
                    changed = true;
                }
            } else if (name == QLatin1String(cOperatorCombo)) {
                const QString op = text.isEmpty() ? smartfeed::NotChosen() : text;
                if (op != row->OperatorCaption) {
                    row->OperatorCaption = op;
                    row->DefinitionId = combo->currentData().isValid() ? combo->currentData().toInt() : -1;
                    row->Values = {valuepairs{QStringLiteral(" "), -1}};
                    changed = true;
                }
            } else {
                const QString value = text.isEmpty() ? QStringLiteral(" ") : text;
                if (row->Values.empty() || value != row->Values.front().Value) {
                    FirstPair(*row) = valuepairs{value, combo->currentData().toInt()};
                    changed = true;
                }
            }
        }
    } else if (auto *list = qobject_cast<TConditionCheckList *>(editor)) {
        std::vector<valuepairs> values;
        for (const TCheckListModel::TItem &item : list->Items()->Items())
            if (item.Checked)
                values.push_back(valuepairs{item.Text, item.Id});
        row->Values = std::move(values);
        changed = true;
    } else if (auto *edit = qobject_cast<QLineEdit *>(editor)) {
        if (name == QLatin1String(cRatingEdit)) {
            QString text = edit->text().trimmed();
            if (text.isEmpty())
                text = QStringLiteral("0");
            bool ok = false;
            const int number = text.toInt(&ok);
            if (ok && (row->Values.empty() || number != row->Values.front().Id)) {
                FirstPair(*row) = valuepairs{text, number};
                changed = true;
            }
        } else {
            const QString text = edit->text().isEmpty() ? QStringLiteral(" ") : edit->text();
            if (row->Values.empty() || text != row->Values.front().Value) {
                FirstPair(*row) = valuepairs{text, -1};
                changed = true;
            }
        }
    }
    if (changed)
        model->RowChanged(index);
    return true;
}

void TPropertyEditLink::setModelData(QWidget *editor, QAbstractItemModel *model,
                                     const QModelIndex &index) const {
    EndEdit(editor, model, index);
}

void TPropertyEditLink::SetBounds(QWidget *editor, const QRect &cellRect) const {
    QRect r = cellRect;
    if (qobject_cast<TConditionCheckList *>(editor) && editor->parentWidget()) {
        r.setTop(0);
        r.setHeight(editor->parentWidget()->height());
    }
    editor->setGeometry(r);
}

QRect TPropertyEditLink::GetBounds(QWidget *editor) const {
    return editor ? editor->geometry() : QRect();
}

void TPropertyEditLink::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                             const QModelIndex &) const {
    SetBounds(editor, option.rect);
}

bool TPropertyEditLink::eventFilter(QObject *object, QEvent *event) {
    auto *editor = qobject_cast<QWidget *>(object);
    if (editor && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            emit commitData(editor);
            emit closeEditor(editor, QAbstractItemDelegate::NoHint);
            return true;
        case Qt::Key_Escape:
            emit closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
            return true;
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (!(key->modifiers() & (Qt::ShiftModifier | Qt::AltModifier)) && !DropDownOpen(editor)) {
                QWidget *viewport = editor->parentWidget();
                if (auto *tree =
                        viewport ? qobject_cast<QAbstractItemView *>(viewport->parentWidget()) : nullptr) {
                    QCoreApplication::postEvent(
                        tree, new QKeyEvent(QEvent::KeyPress, key->key(), key->modifiers()));
                    return true;
                }
            }
            // A text field has no use for them, and passed on to its parent they would move the tree.
            if (qobject_cast<QLineEdit *>(editor))
                return true;
            break;
        default:
            break;
        }
    }
    return QStyledItemDelegate::eventFilter(object, event);
}
