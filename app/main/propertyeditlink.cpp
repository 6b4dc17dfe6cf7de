/*
 * Builds, fills and reads back the controls that edit one cell of the condition tree. The view
 * asks for a control through createEditor, which picks one by column and, for the Value column, by
 * the row's definition; setEditorData then shows the row's present choice in it. On Enter the
 * event filter has the view commit, and EndEdit writes the choice into the row and tells the model
 * only if it stored something. Feed and tag lists are read on a pool thread and may arrive after
 * the control has been filled, so the wanted choice is kept with the control until then.
 */
#include "main/propertyeditlink.h"

#include "kelpo.h"
#include "main/smartfeededitor.h"
#include "windows/formengine.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QSet>
#include <QThreadPool>
#include <QTreeView>

#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>

namespace {

// The stored value of a condition (SQLFilterValues.value_) holds at most this many characters.
constexpr int cStoredValueChars = 512;

// The Field column's choices, in the order they are offered ("Web page" and "Rating" are not).
constexpr int cFieldChoices[] = {ckTitle,      ckFeedName, ckBody,      ckTag,   ckStatus,
                                 ckArticleAge, ckFlag,     ckEnclosure, ckAuthor};

// The name matters beyond lookup: setEditorData and EndEdit tell the field, operator and value
// drop-downs apart by it. The parent owns the control, which stays hidden until the view shows it.
QComboBox *NewDropDown(QWidget *parent, const char *name) {
    auto *combo = new QComboBox(parent);
    combo->setObjectName(QLatin1String(name));
    combo->setEditable(false);
    combo->setFrame(false);
    combo->hide();
    return combo;
}

// The name also tells EndEdit whether to store a number (cRatingEdit) or plain text.
QLineEdit *NewTextEdit(QWidget *parent, const char *name) {
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setFrame(false);
    edit->hide();
    return edit;
}

// Properties of a value drop-down whose items are still being read: the mark, and the id it
// chooses once they arrive.
constexpr const char *cLoading = "loading";
constexpr const char *cPendingId = "pendingId";

// A load's own transaction on the reader's connection, read-only: it takes no locks and cannot
// write. The collection frees it with its query.
void ReadOnlySession(kelpo::TBaseClass &collection, kelpo::TDbConnWrapper &connection) {
    auto *transaction = new kelpo::TTranWrapper();
    transaction->setDatabase(&connection);
    transaction->setParams({platform::fb::Isolation::ReadCommitted, true, 0, true});
    collection.Transaction = transaction;
    collection.EnsureSession();
}

// Every feed by its title, as the feed drop-down and check list offer them.
std::vector<TCheckListModel::TItem> AllFeeds(kelpo::TDbConnWrapper &connection) {
    std::vector<TCheckListModel::TItem> items;
    kelpo::TFeeds feeds(&connection);
    ReadOnlySession(feeds, connection);
    feeds.LoadByIds({0}, "upper(title collate utf8)", 0, 0);
    items.reserve(feeds.Items().size());
    for (const auto &item : feeds.Items()) {
        // The cast relies on a feed collection holding nothing but feed properties.
        const auto *feed = static_cast<const kelpo::TFeedProperty *>(item.get());
        items.push_back({QString::fromStdString(feed->Title), feed->Id, false});
    }
    return items;
}

// Has the same signature as AllFeeds so that either can be given to ReadInBackground, which also
// catches what they throw.
std::vector<TCheckListModel::TItem> AllKeywords(kelpo::TDbConnWrapper &connection) {
    std::vector<TCheckListModel::TItem> items;
    // Every keyword of either kind, as GetKeywords lists them, sorted without the database's sort.
    kelpo::TArticleKeyWords keywords(&connection, -1);
    ReadOnlySession(keywords, connection);
    keywords.LoadAllSortedHere(2);
    items.reserve(keywords.Items().size());
    for (const auto &item : keywords.Items()) {
        const auto *k = static_cast<const kelpo::TArticleKeyWordProperty *>(item.get());
        items.push_back({QString::fromStdString(k->Value), k->Id, false});
    }
    return items;
}

using TItems = std::vector<TCheckListModel::TItem>;

// Reads a list on a worker with a connection of its own (20,000 tags take about 100 ms) and hands
// it to apply on the user-interface thread, unless the control is gone by then. A list that cannot
// be read arrives empty.
void ReadInBackground(kelpo::Tkelpo *engine, TItems (*read)(kelpo::TDbConnWrapper &), QObject *control,
                      std::function<void(TItems)> apply) {
    struct TTicket {
        QPointer<QObject> Control; // looked at on the user-interface thread only
        std::function<void(TItems)> Apply;
    };
    // The worker passes around only this shared pointer. The QPointer inside is neither copied nor
    // read off the user-interface thread, where the control may be deleted at the same moment.
    auto ticket = std::make_shared<TTicket>(TTicket{control, std::move(apply)});
    if (!engine) {
        // Queued even though there is nothing to read, so the caller gets its control back before
        // the items arrive, just as with a real read.
        QMetaObject::invokeMethod(
            control, [ticket] { ticket->Apply({}); }, Qt::QueuedConnection);
        return;
    }
    std::shared_ptr<kelpo::TDbConnWrapper> connection = engine->NewConnection();
    QThreadPool::globalInstance()->start([ticket, connection, read]() mutable {
        TItems items;
        // An exception must not leave a pool task, as that would end the program. Closing has its
        // own try so that a failed close does not throw away items already read.
        try {
            connection->open();
            items = read(*connection);
        } catch (const std::exception &) {
            items.clear();
        }
        try {
            connection->close();
        } catch (const std::exception &) {
        }
        connection.reset();
        // Posted to the application object and not to the control, which may already be gone. The
        // control is checked inside the call, on the thread that deletes it, so it cannot vanish
        // between the check and Apply.
        QMetaObject::invokeMethod(
            qApp,
            [ticket = std::move(ticket), items = std::move(items)]() mutable {
                if (ticket->Control)
                    ticket->Apply(std::move(items));
            },
            Qt::QueuedConnection);
    });
}

// False for any control that is not a drop-down. The event filter asks this because an open list
// needs Up and Down for itself.
bool DropDownOpen(QObject *editor) {
    auto *combo = qobject_cast<QComboBox *>(editor);
    return combo && combo->view() && combo->view()->isVisible();
}

// The first pair of a row (a row whose check list was left empty has none).
valuepairs &FirstPair(TConditionRowData &row) {
    // The placeholder pair, one space with id -1, only makes the returned reference valid; callers
    // overwrite it at once. The reference holds until Values is next changed.
    if (row.Values.empty())
        row.Values.push_back(valuepairs{QStringLiteral(" "), -1});
    return row.Values.front();
}

} // namespace

// ---- Check list

void TCheckListModel::SetItems(std::vector<TItem> items) {
    // The swap has to lie between the two reset calls, so that views drop their old indexes before
    // the rows change.
    beginResetModel();
    FItems = std::move(items);
    endResetModel();
}

void TCheckListModel::SetChecked(int row, bool checked) {
    // A row out of range is ignored, and an unchanged mark sends no signal. Preselecting 3 of
    // 20,000 unchecked tags therefore emits dataChanged 3 times.
    if (row < 0 || row >= static_cast<int>(FItems.size()) || FItems[row].Checked == checked)
        return;
    FItems[row].Checked = checked;
    const QModelIndex i = index(row);
    emit dataChanged(i, i, {Qt::CheckStateRole});
}

// A flat list: an item, given as a valid parent, has no rows below it.
int TCheckListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FItems.size());
}

// The id is offered under UserRole; roles not listed here give an empty value and the view uses
// its defaults.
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

// A click on a check box arrives here from the view. Only the check role is accepted, so texts and
// ids cannot be edited, and a value other than Checked clears the mark.
bool TCheckListModel::setData(const QModelIndex &index, const QVariant &value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole)
        return false;
    SetChecked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

// ItemIsEditable is left out on purpose of the list's use: the marks change, the texts do not.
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

// The mark FLoaded is set before the signal, so a listener that ends the edit gets its choice
// stored. Items come in unchecked and take their marks from the last Preselect call, if there was
// one.
void TConditionCheckList::ItemsArrived(std::vector<TCheckListModel::TItem> items) {
    FItems->SetItems(std::move(items));
    FLoaded = true;
    ApplyPreselection();
    emit itemsArrived();
}

// Works in either order with ItemsArrived. With id 3 preselected on an empty list, nothing is
// checked yet; when the items arrive, the stored set checks the one with id 3.
void TConditionCheckList::Preselect(std::unordered_set<int> ids, QSet<QString> texts, bool byText) {
    FIds = std::move(ids);
    FTexts = std::move(texts);
    FByText = byText;
    ApplyPreselection();
}

// Sets every mark, not just the wanted ones: an item outside the preselection is cleared, even if
// the user had checked it.
void TConditionCheckList::ApplyPreselection() {
    const auto &all = FItems->Items();
    for (int i = 0; i < static_cast<int>(all.size()); ++i)
        FItems->SetChecked(i, FByText ? FTexts.contains(all[i].Text) : FIds.count(all[i].Id) > 0);
}

// ---- The cell editor

TPropertyEditLink::TPropertyEditLink(QWidget *mainWindow, kelpo::Tkelpo *engine,
                                     const TSmartFeedEditorState &state, QObject *parent)
    : QStyledItemDelegate(parent), FMainWindow(mainWindow), FEngine(engine), FState(state) {}

// A definition id is its position in the list plus one: 15 finds defs[14]. The operator drop-down
// stores the definition's own Id in the row, so ids and positions must stay in step. The values 0
// (field just changed) and -1 (no operator) give null, and no value edit starts.
const tfiltercondition *TPropertyEditLink::DefinitionOf(const TConditionRowData &row) const {
    const auto &defs = FState.FConditionDefinitions;
    if (row.DefinitionId < 1 || row.DefinitionId > static_cast<int>(defs.size()))
        return nullptr;
    return defs[row.DefinitionId - 1].get();
}

// Chooses by operator first and by kind within it. Null means that the cell cannot be edited. The
// lambdas use parent and def by reference or pointer only during this call.
QWidget *TPropertyEditLink::ValueEditor(QWidget *parent, const tfiltercondition &def) const {
    using namespace smartfeed;
    // For items known at once: the list counts as loaded before it is returned, and setEditorData
    // checks the row's values afterwards.
    auto checkList = [parent](std::vector<TCheckListModel::TItem> items) {
        auto *list = new TConditionCheckList(parent);
        list->setObjectName(QLatin1String(cValueCheckList));
        list->hide();
        list->ItemsArrived(std::move(items));
        return list;
    };
    // Feeds and tags are read anew each time, on a worker: the list shows at once and fills when
    // they arrive.
    auto readCheckList = [this, parent](TItems (*read)(kelpo::TDbConnWrapper &)) {
        auto *list = new TConditionCheckList(parent);
        list->setObjectName(QLatin1String(cValueCheckList));
        list->hide();
        ReadInBackground(FEngine, read, list, [list](TItems items) { list->ItemsArrived(std::move(items)); });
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
        // The number given with each item of a value drop-down is what EndEdit stores as the
        // pair's Id; the caption becomes its Value.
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
            // Set before the read starts. While it is true the drop-down is empty, and
            // setEditorData leaves the row's feed id in cPendingId instead of searching for it.
            combo->setProperty(cLoading, true);
            ReadInBackground(FEngine, AllFeeds, combo, [combo](TItems feeds) {
                for (const TCheckListModel::TItem &feed : feeds)
                    combo->addItem(feed.Text, feed.Id);
                const QVariant pending = combo->property(cPendingId);
                // Adding the first item to an empty drop-down selects it, so the index must be set
                // even when nothing is pending; otherwise EndEdit would store the first feed
                // unasked. With feeds 3 and 7 and 7 pending, findData gives index 1; a feed no
                // longer there gives -1.
                combo->setCurrentIndex(pending.isValid() ? combo->findData(pending) : -1);
                combo->setProperty(cLoading, false);
            });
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
            // Seven digits reach 9,999,999 at most, which fits an int, so the conversion in
            // EndEdit cannot overflow.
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
            return readCheckList(AllKeywords);
        if (def.Kind == ckFeedName)
            return readCheckList(AllFeeds);
        // These items are known by text alone and all carry id -1. setEditorData makes the same
        // test to match by text, so the two conditions must change together.
        if (def.Kind == ckEnclosure && def.Id == 15) {
            std::vector<TCheckListModel::TItem> items;
            if (FEngine)
                for (const std::string &type : FEngine->GetEnclosureMediaTypes())
                    items.push_back({QString::fromStdString(type), -1, false});
            return checkList(std::move(items));
        }
        // The other enclosure definitions choose among fixed states, stored by the ids 0, 1 and 2.
        if (def.Kind == ckEnclosure)
            return checkList({{NotDownloadedText(), 0, false},
                              {DownloadingText(), 1, false},
                              {DownloadedText(), 2, false}});
        return nullptr;
    default:
        return nullptr;
    }
}

// The index must belong to the condition tree model itself; with another model, such as a proxy,
// the cast fails and no edit starts. Group rows are not edited here either.
QWidget *TPropertyEditLink::PrepareEdit(QWidget *parent, const QModelIndex &index) const {
    const auto *model = qobject_cast<const TConditionTreeModel *>(index.model());
    const TConditionRowData *row = model ? model->RowData(index) : nullptr;
    if (!row || row->Kind != cRowCondition)
        return nullptr;
    // Covers what runs on this thread, such as reading the media types. A background read that
    // fails does not come here; its list arrives empty.
    try {
        switch (index.column()) {
        case TConditionTreeModel::colField: {
            QComboBox *combo = NewDropDown(parent, cFieldCombo);
            combo->setMaxVisibleItems(20);
            for (int kind : cFieldChoices)
                combo->addItem(smartfeed::KindCaption(kind));
            return combo;
        }
        // Offers just the definitions of the row's field. Each item carries its definition id,
        // which EndEdit stores as DefinitionId and the Value column later uses to pick its
        // control.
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

// The Field, Operator and Value cells of a group row each draw the same caption at the same place,
// clipped to their own cell, so the pieces join into one line. Other rows and columns are drawn as
// usual.
void TPropertyEditLink::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
    const auto *model = qobject_cast<const TConditionTreeModel *>(index.model());
    const TConditionRowData *row = model ? model->RowData(index) : nullptr;
    const auto *view = qobject_cast<const QTreeView *>(option.widget);
    if (!row || row->Kind != cRowGroup || !view || index.column() > TConditionTreeModel::colValue) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // With the text removed, the style draws the background and selection only; the caption
    // follows by hand.
    opt.text.clear();
    QStyle *style = view->style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, view);
    const QRect first = view->visualRect(index.siblingAtColumn(TConditionTreeModel::colField));
    const QRect last = view->visualRect(index.siblingAtColumn(TConditionTreeModel::colValue));
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    // The span is the same whichever cell is painted. With Field from 20, Value ending at 299 and
    // a margin of 3, it runs from 23 to 296; an Operator cell starting at 120 then shows the
    // caption from there on.
    const QRect span(QPoint(first.left() + margin, option.rect.top()),
                     QPoint(last.right() - margin, option.rect.bottom()));
    // Shortened to the whole span, not to the cell, so that all three cells cut the text at the
    // same point.
    const QString caption = opt.fontMetrics.elidedText(
        index.siblingAtColumn(TConditionTreeModel::colField).data().toString(), Qt::ElideRight, span.width());
    // The view goes on to paint other cells with this painter, so clip, font and pen are put back
    // afterwards.
    painter->save();
    painter->setClipRect(option.rect);
    painter->setFont(opt.font);
    painter->setPen(
        opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(span, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
    painter->restore();
}

QWidget *TPropertyEditLink::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                         const QModelIndex &index) const {
    return PrepareEdit(parent, index);
}

// Shows the row's stored choice and changes nothing in the row. The order of the tests matters:
// field and operator drop-downs go by caption, value drop-downs by the stored id.
void TPropertyEditLink::setEditorData(QWidget *editor, const QModelIndex &index) const {
    const auto *model = qobject_cast<const TConditionTreeModel *>(index.model());
    const TConditionRowData *row = model ? model->RowData(index) : nullptr;
    if (!row)
        return;
    const QString name = editor->objectName();
    const valuepairs first = row->Values.empty() ? valuepairs{QString(), -1} : row->Values.front();
    if (auto *combo = qobject_cast<QComboBox *>(editor)) {
        // Stays -1 when the row's choice is not among the items; EndEdit then leaves the row
        // alone.
        int at = -1;
        if (name == QLatin1String(cFieldCombo))
            at = combo->findText(row->FieldCaption, Qt::MatchExactly | Qt::MatchCaseSensitive);
        else if (name == QLatin1String(cOperatorCombo))
            at = combo->findText(row->OperatorCaption, Qt::MatchExactly | Qt::MatchCaseSensitive);
        else if (const tfiltercondition *def = DefinitionOf(*row); def && def->Kind == ckFlag)
            at = 0; // "Starred", the only choice
        else if (combo->property(cLoading).toBool())
            combo->setProperty(cPendingId, first.Id); // chosen when the feeds arrive
        else
            at = combo->findData(first.Id);
        // Needed for -1 too: filling the drop-down selected its first item, which would otherwise
        // look like the user's choice.
        combo->setCurrentIndex(at);
    } else if (auto *list = qobject_cast<TConditionCheckList *>(editor)) {
        const tfiltercondition *def = DefinitionOf(*row);
        // Media types all have id -1, so matching by id would check every one of them as soon as
        // the row held a single type.
        const bool byText = def && def->Kind == ckEnclosure && def->Id == 15;
        std::unordered_set<int> ids;
        QSet<QString> texts;
        for (const valuepairs &pair : row->Values) {
            ids.insert(pair.Id);
            texts.insert(pair.Value);
        }
        list->Preselect(std::move(ids), std::move(texts), byText);
    } else if (auto *edit = qobject_cast<QLineEdit *>(editor)) {
        edit->setText(first.Value);
    }
}

// Stores the control's choice according to its type and name. The result is true in every case,
// even if nothing was stored; whether the row changed shows only in the RowChanged call.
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
                // Operators belong to a field, so a new field clears operator, value and
                // definition together; DefinitionId 0 keeps the Value cell closed until an
                // operator is picked. Choosing the same field again keeps them all.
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
                    // The new definition may need another kind of control and value, so the old
                    // values are dropped with it.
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
        // Ended before its items arrived: nothing was chosen, the row keeps its values.
        if (!list->Loaded())
            return true;
        // The checked items replace the row's values as a whole. With none checked, Values ends up
        // empty, which is why other code tests for that before taking its front.
        std::vector<valuepairs> values;
        for (const TCheckListModel::TItem &item : list->Items()->Items())
            if (item.Checked)
                values.push_back(valuepairs{item.Text, item.Id});
        row->Values = std::move(values);
        changed = true;
    } else if (auto *edit = qobject_cast<QLineEdit *>(editor)) {
        // Compared as a number: "007" in a row holding 7 changes nothing. An empty field becomes
        // "0", and since a fresh row holds id -1, that is a change and stores the pair "0" and 0.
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
            // Text is stored untrimmed with id -1. An empty field is stored as one space, the same
            // placeholder a fresh row has, so clearing it there counts as no change.
            const QString text = edit->text().isEmpty() ? QStringLiteral(" ") : edit->text();
            if (row->Values.empty() || text != row->Values.front().Value) {
                FirstPair(*row) = valuepairs{text, -1};
                changed = true;
            }
        }
    }
    // Called once, after all parts of the row are set, so that whoever listens does not meet a new
    // field with its old operator.
    if (changed)
        model->RowChanged(index);
    return true;
}

void TPropertyEditLink::setModelData(QWidget *editor, QAbstractItemModel *model,
                                     const QModelIndex &index) const {
    EndEdit(editor, model, index);
}

// A check list keeps the cell's left edge and width but takes the full height: a cell at top 60 in
// a viewport 400 high gives top 0, height 400. The top must be set first, because setTop keeps the
// bottom edge; the other way round the height would come to 460.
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

// The view calls this again when the cell moves or is resized, so a check list also follows the
// viewport's height.
void TPropertyEditLink::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                             const QModelIndex &) const {
    SetBounds(editor, option.rect);
}

// Returning true keeps a key from the control; false lets the control handle it.
bool TPropertyEditLink::eventFilter(QObject *object, QEvent *event) {
    auto *editor = qobject_cast<QWidget *>(object);
    if (editor && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Commit comes before close, because the view may discard the editor once it is
            // closed. The signal leads to setModelData and from there to EndEdit.
            emit commitData(editor);
            emit closeEditor(editor, QAbstractItemDelegate::NoHint);
            return true;
        case Qt::Key_Escape:
            // No commitData is sent, so the row stays as it was.
            emit closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
            return true;
        case Qt::Key_Up:
        case Qt::Key_Down:
            // Alt is left out because Alt+Down opens a drop-down. The editor's parent is the
            // viewport and the viewport's parent is the tree.
            if (!(key->modifiers() & (Qt::ShiftModifier | Qt::AltModifier)) && !DropDownOpen(editor)) {
                QWidget *viewport = editor->parentWidget();
                if (auto *tree =
                        viewport ? qobject_cast<QAbstractItemView *>(viewport->parentWidget()) : nullptr) {
                    // Posted, not sent: moving to another row can close this editor, which must
                    // not happen while its own key event is still being handled.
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
    // Other events, such as Tab or loss of focus, keep the base class's handling, which commits
    // and closes.
    return QStyledItemDelegate::eventFilter(object, event);
}
