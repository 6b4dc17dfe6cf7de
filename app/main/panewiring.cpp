// The main window's panes wired into the frame: the frame owns their state, answers their hooks
// (TPaneHost) and forwards each hook to the pane that owns the method. Hooks into concerns not built
// yet (unread counts, article commands, the tag editor, the search box) do nothing here.
#include "main/mainwindow.h"
#include "main/programentry.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLayout>
#include <QTimer>
#include <QLineEdit>
#include <QMenu>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>

#include <algorithm>

#include "UWBUIWrapper.h"
#include "WebBrowserFix.h"
#include "kelpo.h"
#include "main/linkprotocol.h"
#include "translatorClass.h"

namespace {

// Calls back when the watched widget is shown or hidden by its own setVisible.
class TVisibilityWatch final : public QObject {
public:
    // The watched widget becomes the parent, so the watch is deleted with it and nobody has to
    // keep a pointer to it.
    TVisibilityWatch(QObject *watched, std::function<void(bool)> onChange)
        : QObject(watched), FOnChange(std::move(onChange)) {
        watched->installEventFilter(this);
    }

protected:
    // ShowToParent and HideToParent follow the widget's own show state. Show and Hide would also
    // arrive when an ancestor page is switched, which the callback in createPanes itself does. The
    // base result is returned, so the widget still gets the event.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)
            FOnChange(event->type() == QEvent::ShowToParent);
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(bool)> FOnChange;
};

// The place of a row in tree order: the rows from the top level down.
std::vector<int> TreePath(const THeadlineNode *node) {
    // Climbs from the row to the top and then reverses. The root has no Parent and adds nothing.
    // Row 1 under top-level row 3 is collected as 1, 3 and returned as {3, 1}; a null node gives
    // an empty path.
    std::vector<int> path;
    for (; node && node->Parent; node = node->Parent)
        path.push_back(node->Row);
    std::reverse(path.begin(), path.end());
    return path;
}

} // namespace

// What the panes ask of the frame. One object for the four panes: their hooks share names with the
// frame's own members (label_name, ShowMessage), so the frame answers them through this class.
class Tform_Main::TPaneHost final : public TFeedTreeHost,
                                    public TAddFeedBarHost,
                                    public THeadlinesHost,
                                    public IArticleViewHost {
public:
    // The article view is made by createArticleView, the other three panes later by createPanes. A
    // hook can therefore arrive while some pane pointers are still null, which is why the hooks
    // test them before forwarding.
    explicit TPaneHost(Tform_Main &form) : F(form) {}

    // ---- feed tree and add-feed bar
    void update_unreadcount(TFeedTreeNode *node, int32_t feedId, int32_t countHint, bool markNew,
                            bool foldersOnly, bool singleNode, bool force) override {
        F.update_unreadcount(node, feedId, countHint, markNew, foldersOnly, singleNode, force);
    }
    void paint_unreadcount(int32_t count) override { F.paint_unreadcount(count); }
    void fillview(kelpo::TFilter *filter, int mode, const kelpo::TDynIntArray &selectIds) override {
        // The tree's integer mode becomes the list's flag here: 0 is false, any other value is
        // true.
        if (F.pane_headlines)
            F.pane_headlines->fillview(filter, mode != 0, selectIds);
    }
    void initnewsbar(kelpo::TFilter *) override {}
    void Feed1Click() override {
        if (F.pane_addfeedbar)
            F.pane_addfeedbar->Feed1Click();
    }
    void popup_createnew(const QPoint &) override {}
    bool show_unread() override { return F.show_unread->isChecked(); }
    QLabel *label_name() override { return F.label_name; }
    QLabel *label_unreadcount() override { return F.label_unreadcount; }
    QLineEdit *edtSearchText() override { return nullptr; }
    std::string getdatadirectory() override { return F.Startup.FDataFolder; }
    void ShowWarning(const QString &text) override { F.ShowMessage(text, QMessageBox::Warning); }

    // ---- headline list
    void openarticle(const QModelIndex &row) override {
        // The article view doesn't work with model indexes, so the index is resolved to its node
        // and packed into a TViewRow first.
        if (F.pane_articleview && F.pane_headlines)
            F.pane_articleview->openarticle(ViewRow(F.pane_headlines->Model->NodeOf(row)));
    }
    bool FullLayoutChecked() override {
        return F.pane_articleview && F.pane_articleview->layout_three->isChecked();
    }
    void RenderFullLayoutPage(kelpo::TFilter *filter) override {
        if (F.pane_articleview)
            F.pane_articleview->RenderFilterPage(filter);
    }
    void WB_LoadHTML(const std::string &html) override {
        if (F.pane_articleview)
            F.pane_articleview->WB_LoadHTML(F.WebBrowser1, html);
    }
    void tree_itemsColumnDblClick(int) override {}
    void Delete1Click() override {}
    void tree_itemsGetPopupMenu(const QModelIndex &, const QPoint &) override {}
    QWidget *CreateHeadlineEditor(QWidget *, const QModelIndex &) override { return nullptr; }
    void discoverduplicates(int32_t stamp) override {
        if (F.FAttentionRating && F.pane_headlines)
            F.FAttentionRating->discoverduplicates(*F.pane_headlines->Model, stamp);
    }
    void init_attention_rating() override {
        if (F.FAttentionRating)
            F.FAttentionRating->init_attention_rating();
    }
    double attention_calculate_rating(const std::string &title, int32_t feedId,
                                      std::string &explanation) override {
        // Without a rating object each title rates 0.0 and explanation is left as the caller
        // passed it.
        return F.FAttentionRating ? F.FAttentionRating->attention_calculate_rating(title, feedId, explanation)
                                  : 0.0;
    }
    void AnimateTrayIcon(int image) override {
        if (F.FTray)
            F.FTray->Animate(image);
    }
    void changerecentstatus() override {
        if (F.pane_feedtree)
            if (TFeedTreeNode *node = F.pane_feedtree->FocusedNode())
                F.pane_feedtree->changerecentstatus(node);
    }
    bool FeedTreeEditing() override {
        // A name editor open in the tree has the focus.
        QWidget *focus = QApplication::focusWidget();
        // Both tests are needed: the focus must be a line edit, and it must lie inside the tree. A
        // focused address field elsewhere in the window doesn't count as editing the tree.
        return F.pane_feedtree && focus && qobject_cast<QLineEdit *>(focus) &&
               F.pane_feedtree->tree_feeds->isAncestorOf(focus);
    }
    THeadlineNodeKind FocusedFeedNodeKind() override {
        const TFeedTreeNode *node = F.pane_feedtree ? F.pane_feedtree->FocusedNode() : nullptr;
        if (!node)
            return THeadlineNodeKind::None;
        // Two-way choice: a focused node that isn't a folder is reported as SmartFeed, whatever
        // its kind. None means that no node has the focus or the tree isn't made yet.
        return node->Data.Kind == cNodeFolder ? THeadlineNodeKind::Folder : THeadlineNodeKind::SmartFeed;
    }
    int32_t filterisfeed2(kelpo::TFilter *filter) override { return TFeedTree::filterisfeed2(filter); }
    void GetAllFeedIdsFromFilter(kelpo::TFilter *filter, kelpo::TDynIntArray &ids) override {
        TFeedTree::GetAllFeedIdsFromFilter(filter, ids);
    }
    void SetStatusText(int panel, const QString &text) override {
        // Panel 1 is the one text panel the frame has for these hooks. Text for another panel
        // number is dropped, and StatusText answers such a number with an empty string.
        if (panel == 1)
            F.label_status->setText(text);
    }
    QString StatusText(int panel) override { return panel == 1 ? F.label_status->text() : QString(); }
    void RepaintStatusBar() override { F.statusBar()->update(); }
    void SetRefreshImageVisible(bool) override {}

    // ---- article view
    bool Closing() const override { return F.EngineEvents.FClosing; }
    // Gives the selected rows in the order they stand in the list, group rows included. The result
    // is empty when there is no list or nothing is selected.
    std::vector<TViewRow> SelectedRows() const override {
        std::vector<TViewRow> rows;
        if (!F.pane_headlines)
            return rows;
        std::vector<THeadlineNode *> nodes;
        for (const QModelIndex &i : F.pane_headlines->tree_items->selectionModel()->selectedRows())
            if (THeadlineNode *node = F.pane_headlines->Model->NodeOf(i))
                nodes.push_back(node);
        // The selection model doesn't promise list order, so the nodes are sorted by their paths.
        // Vectors compare element by element and a shorter prefix comes first: group row {2}
        // precedes its child {2, 0}, which precedes {3}.
        std::sort(nodes.begin(), nodes.end(),
                  [](const THeadlineNode *a, const THeadlineNode *b) { return TreePath(a) < TreePath(b); });
        for (THeadlineNode *node : nodes)
            rows.push_back(ViewRow(node));
        return rows;
    }
    void RepaintRow(const TViewRow &row) override {
        // The key is the node pointer that ViewRow stored, cast back to its real type. It is valid
        // only while that node lives, so a row kept from an earlier fill must not be passed in. A
        // null key is ignored.
        if (F.pane_headlines && row.key)
            F.pane_headlines->Model->RowChanged(static_cast<THeadlineNode *>(const_cast<void *>(row.key)));
    }
    int UnreadLabelCount() const override { return F.FUnreadLabelCount; }
    // The articles themselves when given: the feeds' variant counts every unread article of the feeds.
    void update_unreadcount2(const std::vector<int32_t> &articleIds, const std::vector<int32_t> &feedIds,
                             int sign) override {
        // The feed ids are passed on only when there are no article ids. Articles {5, 6} with
        // feeds {2} go out as {5, 6} and {}; no articles with feeds {2} go out as {} and {2}.
        F.update_unreadcount2(F.firstvisiblenode(), articleIds, articleIds.empty() ? feedIds : std::vector<int32_t>{},
                              sign, false, true);
    }
    void fillview(bool clearView) override {
        // Fills the list again from the filter it already shows, with no articles to select.
        if (F.pane_headlines)
            F.pane_headlines->fillview(F.Headlines.FShownFilter, clearView, {});
    }
    int FillStamp() const override { return static_cast<int>(F.Headlines.FFillStamp); }
    void SetStatusText(const std::string &text) override {
        F.label_status->setText(QString::fromStdString(text));
    }
    void SetTreeFontSizes(int delta) override {
        // The two pane types differ, so both pointers are cast to QWidget to fit one list. A pane
        // that isn't made yet stays null through the cast and is skipped.
        for (QWidget *tree :
             {static_cast<QWidget *>(F.pane_feedtree), static_cast<QWidget *>(F.pane_headlines)}) {
            if (!tree)
                continue;
            QFont font = tree->font();
            // The size is worked out from the start-up size, not from the current font, so
            // repeated calls don't add up. From 9, a delta of 2 gives 11 both times; a delta of -7
            // would give 2 and is raised to 4.
            font.setPointSize(std::max(4, FTreeFontSize + delta));
            tree->setFont(font);
        }
    }
    void ShowMessage(const std::string &text) override {
        F.ShowMessage(QString::fromStdString(text), QMessageBox::Information);
    }
    // Switching updates off lets a series of changes pass without a repaint for each. A call with
    // false must be followed by one with true, or both trees stay unpainted.
    void SetTreesRepaint(bool on) override {
        if (F.pane_feedtree)
            F.pane_feedtree->tree_feeds->setUpdatesEnabled(on);
        if (F.pane_headlines)
            F.pane_headlines->tree_items->setUpdatesEnabled(on);
    }
    bool AttentionRatingOn() const override {
        return F.FAttentionRating && F.FAttentionRating->FAttentionEnabled;
    }
    void ResetAttentionModel() override { F.ResetAttentionModel(); }
    void OpenAddFeedBar(const std::string &address) override {
        if (F.pane_addfeedbar)
            F.pane_addfeedbar->OpenWithAddress(address);
    }
    void NyrvoButton5Click(const std::string &address, int tag) override {
        if (F.pane_addfeedbar)
            F.pane_addfeedbar->NyrvoButton5Click(address, tag);
    }
    void action_refresharticlelist() override {
        if (F.pane_headlines)
            F.pane_headlines->action_refresharticlelistExecute();
    }

    // The 9 is just a fallback: createPanes overwrites it with the feed tree's real point size,
    // and SetTreeFontSizes counts from that.
    int FTreeFontSize = 9; // the trees' size at start-up

private:
    // Packs a list node for the article view. The node's address serves as the key that RepaintRow
    // later turns back into a node. A null node gives a row with a null key.
    static TViewRow ViewRow(THeadlineNode *node) {
        TViewRow row;
        row.key = node;
        if (node) {
            row.article = node->Data.Article;
            row.group = node->Data.Kind == cHeadlineGroupRow;
        }
        return row;
    }

    Tform_Main &F;
};

// TPaneHost is complete only in this source file, so the delete has to stand here, where its
// destructor is known. The smart pointer in the frame calls it through this deleter.
void Tform_Main::TPaneHostDeleter::operator()(TPaneHost *host) const {
    delete host;
}

// ---------------------------------------------------------------------------------------------
// Making the panes

// With the frame: the status bar and the layouts need it before the start-up runs.
void Tform_Main::createArticleView() {
    // The host comes first because each pane gets a reference to it in its constructor.
    // createPanes relies on it too, so this method has to run before that one.
    FPaneHost.reset(new TPaneHost(*this));
    ArticleView.ProgramFolder = FContext.programFolder;
    ArticleView.FProductName = Startup.FProductName;
    const std::string data = getdatadirectory();
    // Cuts the last character, which is taken to be the closing separator: "/home/u/data/" becomes
    // "/home/u/data". The folder must therefore end with one, or a letter of its name is lost.
    ArticleView.DataFolder = data.substr(0, data.size() - 1);
    pane_articleview = new TArticleView(ArticleView, *FPaneHost, *kelpo1);
    pane_articleview->setObjectName("pane_articleview");
    // The frame keeps its own pointer to the view's browser; the list's WB_LoadHTML hook passes it
    // back to the view.
    WebBrowser1 = pane_articleview->WebBrowser1;
    ArticleView.FDefaultOpenLinkInDefaultBrowser = Notifications.FDefaultOpenLinkInDefaultBrowser;
    pane_articleview->Links->AttachBrowserBar(panel_browserbar, NyrvoButton3, NyrvoButton4, NyrvoButton5);
    pane_articleview->AttachLayout(splitter_main, splitter_articles, panel_headlines);
    // The view's own layout items (Alt+1 to Alt+3, the status-bar pictures) keep the menu's in step.
    QAction *items[] = {pane_articleview->layout_one, pane_articleview->layout_two,
                        pane_articleview->layout_three};
    for (int i = 0; i < 3; ++i) {
        addAction(items[i]);
        // Toggled also fires for the item being switched off. Only the one going on is passed to
        // syncLayoutItems, with its index 0 to 2 captured by value.
        connect(items[i], &QAction::toggled, this, [this, i](bool on) {
            if (on)
                syncLayoutItems(i);
        });
    }
}

// After the first-run wizard (the translator is the start-up's last) and before the tree is built.
void Tform_Main::createPanes() {
    // The feed tree's pointer doubles as the mark that the panes exist, so a second call changes
    // nothing.
    if (pane_feedtree)
        return;
    pane_feedtree = new TFeedTree(*kelpo1, FTranslator.get(), FeedTree, *FPaneHost);
    pane_feedtree->setObjectName("pane_feedtree");
    pane_feedtree->ProgramFolder = FContext.programFolder;
    // The tree takes over the state of the frame's own menu item, so the two agree from the start.
    pane_feedtree->Hidereadfeeds1->setChecked(Hidereadfeeds1->isChecked());
    panel_feedtree->layout()->addWidget(pane_feedtree);
    // Read before anything can change the font, because SetTreeFontSizes takes this as its fixed
    // base.
    FPaneHost->FTreeFontSize = pane_feedtree->font().pointSize();

    pane_headlines =
        new THeadlines(*kelpo1, FTranslator.get(), kelpo1->Configuration.get(), Headlines, *FPaneHost);
    pane_headlines->setObjectName("pane_headlines");
    panel_headlines->layout()->addWidget(pane_headlines);

    // The bar is given the feed tree, so the tree has to be made before it.
    pane_addfeedbar = new TAddFeedBar(*kelpo1, FTranslator.get(), *FPaneHost, pane_feedtree);
    pane_addfeedbar->setObjectName("pane_addfeedbar");
    // Hidden before the visibility watch below is attached, so this first hide doesn't switch the
    // right-hand page. A hand-over that is already waiting there can still be recognised further
    // down.
    pane_addfeedbar->hide();
    // The bar's field replaces the frame's placeholder.
    const QString pending = edit_addfeedaddress->text();
    // The placeholder's text was copied just above because it dies here. The member then points at
    // the bar's field, so later uses of edit_addfeedaddress reach a live widget.
    delete edit_addfeedaddress;
    edit_addfeedaddress = pane_addfeedbar->edit_feedlocation;
    // The cast is unchecked: the panel's layout must be a QVBoxLayout, since insertWidget at
    // position 0 puts the bar on top.
    auto *addFeed = static_cast<QVBoxLayout *>(panel_addfeedbar->layout());
    addFeed->insertWidget(0, pane_addfeedbar);
    addAction(pane_addfeedbar->action_showaddfeedpanel);
    // The bar opens and closes itself; the right-hand side follows it.
    new TVisibilityWatch(pane_addfeedbar, [this](bool shown) {
        // This is the single place that follows the bar: shown brings up its panel, hidden brings
        // back the articles. The tree is enabled in both cases, which undoes the disabling by an
        // early action_showaddfeedpanel.
        stack_right->setCurrentWidget(shown ? panel_addfeedbar : page_articles);
        panel_feedtree->setEnabled(true);
    });
    // The add-feed page is in front at this point when action_showaddfeedpanel ran before the bar
    // existed. The address it left in the placeholder is now opened in the real bar.
    if (stack_right->currentWidget() == panel_addfeedbar)
        pane_addfeedbar->OpenWithAddress(pending.toStdString());

    // The View menu's grouping and column items drive the list's own.
    const std::pair<QAction *, QAction *> groups[] = {{grp_nogroup, pane_headlines->grp_nogroup},
                                                      {grp_date, pane_headlines->grp_date},
                                                      {grp_tag, pane_headlines->grp_tag},
                                                      {grp_source, pane_headlines->grp_source}};
    // Connected to triggered, which a user's choice emits but setChecked doesn't.
    // applycolumnlayout can therefore tick these items without regrouping the list.
    for (const auto &[mine, theirs] : groups)
        connect(mine, &QAction::triggered, this, [this, theirs] { pane_headlines->ComboBox1Change(theirs); });
    // Each item carries its column number in data(), and the lambda hands that on as the tag
    // together with the new check state.
    for (QAction *a : {col_flag, col_status, col_created, col_tag, col_source, col_creator})
        connect(a, &QAction::triggered, this,
                [this, a](bool on) { Set_column_visibility(a->data().toInt(), on); });

    // "Discover related articles" (Ctrl+D) groups the shown list's near-duplicates.
    action_discoverrelated = TAttention::NewDiscoverRelatedAction(this);
    // Added to the window itself, so that the shortcut works without the action being in a menu.
    addAction(action_discoverrelated);
    connect(action_discoverrelated, &QAction::triggered, this, [this] {
        if (FAttentionRating && pane_headlines)
            FAttentionRating->action_discoverrelatedExecute(*pane_headlines->Model);
    });

    // These two come last, when all four pane pointers are set.
    createNotifications();
    bindengineevents();
}

// ---------------------------------------------------------------------------------------------
// The frame's hooks, forwarded to the panes

bool Tform_Main::update_feedtree(bool force) {
    // Before the tree exists the answer is true, so a caller doesn't take the missing pane for a
    // failed update.
    const bool usable = pane_feedtree ? pane_feedtree->update_feedtree(force) : true;
    // The counts' statement of the rebuilt tree is prepared while the window is idle, with an id
    // no article has: otherwise the first processed feed pays for it.
    QTimer::singleShot(0, this, [this] {
        // The timer fires from the event loop, after this method has returned. The shutdown may
        // have begun by then, so the state is tested again here and not when the timer is set.
        if (!Shutdown.FStopped && kelpo1 && pane_feedtree)
            update_unreadcount2(firstvisiblenode(), {-1}, {}, 1, false, false);
    });
    return usable;
}

// A positive filterId wins and folderId is then ignored: (7, 3) looks for smart feed 7, (0, 3) for
// folder 3. (0, 0) matches nothing and returns false, as does an id that isn't in the tree; the
// focus then stays where it was.
bool Tform_Main::selectnode(int32_t filterId, int32_t folderId) {
    if (!pane_feedtree)
        return false;
    TFeedTreeNode *found = nullptr;
    pane_feedtree->ForEachNode([&](TFeedTreeNode *node) {
        // The callback has no way to end the walk, so once a node is found the remaining ones are
        // skipped and the first match is kept.
        if (found)
            return;
        const auto &d = node->Data;
        if (filterId > 0 && d.Kind == cNodeSmartFeed && d.Filter && d.Filter->Id == filterId)
            found = node;
        else if (filterId < 1 && folderId > 0 && d.Kind == cNodeFolder && d.Folder &&
                 d.Folder->Id == folderId)
            found = node;
    });
    if (!found)
        return false;
    pane_feedtree->tree_feeds->scrollTo(pane_feedtree->Model()->indexOf(found));
    pane_feedtree->SetFocusedNode(found);
    return true;
}

void Tform_Main::selectfirstnode() {
    if (!pane_feedtree)
        return;
    // The all-news node is preferred, and the first top-level node stands in when there is none.
    // An empty tree leaves the focus alone.
    TFeedTreeNode *first = pane_feedtree->AllNewsNode();
    if (!first && !pane_feedtree->Model()->Roots().empty())
        first = pane_feedtree->Model()->Roots().front().get();
    if (first)
        pane_feedtree->SetFocusedNode(first);
}

void Tform_Main::expandfirstnode() {
    if (pane_feedtree && pane_feedtree->Model()->rowCount() > 0)
        pane_feedtree->tree_feeds->expand(pane_feedtree->Model()->index(0, 0));
}

void Tform_Main::sortfeeds(int) {}
void Tform_Main::changeunreadcountvisibility(bool) {}

void Tform_Main::fillview(kelpo::TFilter *filter) {
    if (pane_headlines)
        pane_headlines->fillview(filter, true, {});
}

void Tform_Main::Set_column_visibility(int tag, bool visible) {
    // Stored before the pane is tested, so a choice made while there is no list yet is kept in
    // Headlines, which the list receives when it is made. The tag is used directly as an index and
    // must be a valid column number.
    Headlines.FColumnVisible[tag] = visible;
    if (!pane_headlines)
        return;
    for (QAction *a : {pane_headlines->col_flag, pane_headlines->col_status, pane_headlines->col_created,
                       pane_headlines->col_tag, pane_headlines->col_source, pane_headlines->col_creator})
        if (a && a->data().toInt() == tag) {
            // The check state is set first because the list's method receives only the action,
            // without a flag for the wanted visibility.
            a->setChecked(visible);
            pane_headlines->Set_column_visibility(a);
        }
}

void Tform_Main::addattentioncolumn() {
    // The flag is set even without a list; the column itself can be uncovered only once the list
    // exists.
    Headlines.FAttentionEnabled = true;
    if (pane_headlines)
        pane_headlines->tree_items->setColumnHidden(cColRating, false);
}

void Tform_Main::ResetAttentionModel() {
    if (FAttentionRating)
        FAttentionRating->ResetAttentionModel();
}

// The list's stored grouping, columns and widths; the View menu then shows what the list has.
void Tform_Main::applycolumnlayout() {
    if (!pane_headlines)
        return;
    // Has to come before the copying below, which reads the state that this call loads into the
    // list's own items.
    pane_headlines->LoadSettings();
    const std::pair<QAction *, QAction *> items[] = {
        {grp_nogroup, pane_headlines->grp_nogroup}, {grp_date, pane_headlines->grp_date},
        {grp_tag, pane_headlines->grp_tag},         {grp_source, pane_headlines->grp_source},
        {col_flag, pane_headlines->col_flag},       {col_status, pane_headlines->col_status},
        {col_created, pane_headlines->col_created}, {col_tag, pane_headlines->col_tag},
        {col_source, pane_headlines->col_source},   {col_creator, pane_headlines->col_creator}};
    for (const auto &[mine, theirs] : items)
        if (theirs)
            mine->setChecked(theirs->isChecked());
    // The frame's stored mode is taken from the list after loading, so it matches what is really
    // shown.
    Headlines.FGroupMode = pane_headlines->GroupMode();
}

// Selects the article's row; the list's selection opens it.
void Tform_Main::openarticle(int32_t articleId) {
    if (!pane_headlines)
        return;
    THeadlineNode *found = nullptr;
    pane_headlines->Model->Walk([&](THeadlineNode *node) {
        // Group rows are passed over by their kind, and the article pointer is tested before its
        // Id is read. If the article isn't in the shown list, found stays null and the current row
        // is unchanged.
        if (node->Data.Kind == cHeadlineArticleRow && node->Data.Article &&
            node->Data.Article->Id == articleId)
            found = node;
        return found == nullptr;
    });
    if (found)
        pane_headlines->tree_items->setCurrentIndex(pane_headlines->Model->IndexOf(found));
}

void Tform_Main::switchview(int layout) {
    // The number is used as an index into three items here and in syncLayoutItems, so anything
    // outside 0 to 2 is turned away first.
    if (layout < 0 || layout > 2)
        return;
    QAction *items[] = {pane_articleview->layout_one, pane_articleview->layout_two,
                        pane_articleview->layout_three};
    items[layout]->setChecked(true);
    pane_articleview->switchview(items[layout]);
    // Checking an item that was off already reaches syncLayoutItems through its toggled signal. An
    // item that was on emits nothing, so this direct call covers that case; running twice does no
    // harm because it sets the same values.
    syncLayoutItems(layout);
}

void Tform_Main::syncLayoutItems(int layout) {
    // Both ways of changing the layout, the view's own items and switchview, end here, so the
    // remembered layout and the menu item change together.
    Startup.FLayout = layout;
    QAction *items[] = {layout_one, layout_two, layout_three};
    items[layout]->setChecked(true);
}

// The stored text size is the browser's own; the pictures of the status bar change it.
void Tform_Main::changetextsize() {}

void Tform_Main::action_showaddfeedpanel(const QString &address) {
    const QString stripped = programentry::StripFeedScheme(address);
    // Until createPanes has run there is no bar. The address waits in the placeholder, the
    // add-feed page is brought to the front as the sign of it, and the tree is disabled until the
    // bar is shown or hidden.
    if (!pane_addfeedbar) {
        // A hand-over before the panes are made: kept in the placeholder until the bar takes it.
        edit_addfeedaddress->setText(stripped);
        stack_right->setCurrentWidget(panel_addfeedbar);
        panel_feedtree->setEnabled(false);
        return;
    }
    // An address that is empty, or empty once its scheme is cut, opens the bar through its own
    // command; any other text is handed to it.
    if (stripped.isEmpty())
        pane_addfeedbar->action_showaddfeedpanelExecute();
    else
        pane_addfeedbar->OpenWithAddress(stripped.toStdString());
}

void Tform_Main::place_searchbox() {
    if (pane_articleview)
        pane_articleview->place_searchbox();
}
