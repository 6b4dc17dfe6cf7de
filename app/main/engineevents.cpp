// The engine's events in the main window: status texts, the update animation, failing feeds, new
// articles for the bubbles, unread counts, the refresh of the headline list, the end of a subscription
// from the add-feed bar, the credentials prompt, feed icons and the enclosure download rows. Also the
// update commands. Every handler traps its own failures.
#include "main/engineevents.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <cmath>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "kelpo.h"
#include "main/mainwindow.h"
#include "main/unreadcounts.h"
#include "windows/form_password_unit.h"

namespace engineevents {

// Painted on the first call and kept from then on; a pixmap needs the running application, so this
// cannot happen during static initialization. Each of the eight frames shows eight dots on a
// circle, 45 degrees apart, and the darkest dot moves on by one from frame to frame.
const std::vector<QPixmap> &AnimationFrames() {
    static const std::vector<QPixmap> frames = [] {
        std::vector<QPixmap> made;
        for (int i = 0; i < 8; ++i) {
            QPixmap p(16, 16);
            p.fill(Qt::transparent);
            QPainter painter(&p);
            painter.setRenderHint(QPainter::Antialiasing);
            for (int k = 0; k < 8; ++k) {
                const double angle = (k * 45.0) * M_PI / 180.0;
                // Adding 8 keeps the remainder from going negative: in frame 2, dot 5 gets (2 - 5
                // + 8) % 8 = 5.
                const int age = (i - k + 8) % 8; // the newest dot is the darkest
                painter.setPen(Qt::NoPen);
                // The opacity falls from 255 at age 0 to 255 - 7 * 28 = 59 at age 7, so the oldest
                // dot can still be seen.
                painter.setBrush(QColor(0, 104, 165, 255 - age * 28));
                // The outermost point of a dot lies at 8 + 5.5 + 1.7 = 15.2, inside the 16 pixels.
                // As y grows downwards, rising angles run clockwise.
                painter.drawEllipse(QPointF(8 + 5.5 * std::cos(angle), 8 + 5.5 * std::sin(angle)), 1.7, 1.7);
            }
            made.push_back(p);
        }
        return made;
    }();
    return frames;
}

// Takes ids by value so that it can sort its own copy. Ids of 0 or below are dropped, and
// duplicates are kept. Without the cap the list is sorted only within each call's batch.
void AppendNewArticleIds(std::vector<int32_t> &list, std::vector<int32_t> ids, bool capped) {
    std::sort(ids.begin(), ids.end());
    for (int32_t id : ids)
        if (id > 0)
            list.push_back(id);
    // Over the limit, only the largest ids stay. The whole list is sorted first because ids from
    // earlier calls may lie between the new ones; with three ids too many, the three smallest go.
    if (capped && list.size() > kMaxNewArticleIds) {
        std::sort(list.begin(), list.end());
        list.erase(list.begin(), list.end() - static_cast<long>(kMaxNewArticleIds));
    }
}

} // namespace engineevents

namespace {

// Replaces the first mark only and does not scan the inserted text again, so a title that itself
// contains "%s" is shown as it is. A translation without the mark comes back unchanged.
std::string Replaced(std::string text, const char *mark, const std::string &with) {
    const size_t at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, std::string(mark).size(), with);
    return text;
}

std::string Resolved(const std::string &text) {
    std::string result;
    try {
        kelpo::Tkelpo::ResolveXmlReferences(text, "", result);
    } catch (...) {
        // A failed resolution may have left part of a result, so the raw text replaces it and the
        // title can still be shown.
        result = text;
    }
    return result;
}

// The status bar's panel 0: the animation's frame while feeds are updated.
class TAnimationPanel final : public QWidget {
public:
    // The fixed size leaves a margin around the 16 pixel frames. The panel keeps only a reference
    // to the form, which has to outlive it.
    TAnimationPanel(Tform_Main &form, QWidget *parent) : QWidget(parent), F(form) { setFixedSize(22, 18); }

protected:
    // The form does the drawing because it holds the frame number and the updating flag.
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        F.StatusBar1DrawPanel(painter, rect());
    }

private:
    Tform_Main &F;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Binding

void Tform_Main::bindengineevents() {
    using namespace kelpo;
    // Titles and addresses in the status bar are text, never markup.
    label_status->setTextFormat(Qt::PlainText);
    // Widgets, actions and their connections are made once, with the timer as the mark. A repeated
    // call only sets the engine's handlers anew; without this test each command would be connected
    // twice and run twice.
    if (!timer_animation) {
        timer_animation = new QTimer(this);
        timer_animation->setObjectName("timer_animation");
        // Eight frames of 100 ms make one turn in 0.8 seconds.
        timer_animation->setInterval(100);
        connect(timer_animation, &QTimer::timeout, this, &Tform_Main::timer_animationTimer);
        panel_animation = new TAnimationPanel(*this, statusBar());
        panel_animation->setObjectName("panel_animation");
        statusBar()->insertWidget(0, panel_animation);
        image_newitems = new QLabel(label_unreadcount ? label_unreadcount->parentWidget() : nullptr);
        image_newitems->setObjectName("image_newitems");
        QPixmap star(12, 12);
        star.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the pixmap is handed to the label.
            QPainter p(&star);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 196, 92));
            p.drawEllipse(QRectF(1, 1, 10, 10));
        }
        image_newitems->setPixmap(star);
        image_newitems->resize(12, 12);
        image_newitems->hide();

        action_updateallfeeds = new QAction(this);
        action_updateallfeeds->setObjectName("action_updateallfeeds");
        action_updateallfeeds->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F5));
        registerText(action_updateallfeeds, "text", "Update all feeds");
        // The shortcut works only once the action belongs to a widget, here the main window.
        addAction(action_updateallfeeds);
        connect(action_updateallfeeds, &QAction::triggered, this, &Tform_Main::action_updateallfeedsExecute);
        // A menu item that does not exist is passed over.
        for (const char *name : {"Updateallfeeds1", "Updateallfeeds2"})
            if (auto *item = findChild<QAction *>(name))
                connect(item, &QAction::triggered, this, &Tform_Main::Updateallfeeds1Click);
        Updatefeed1 = new QAction(this);
        Updatefeed1->setObjectName("Updatefeed1");
        registerText(Updatefeed1, "text", "Update feed");
        addAction(Updatefeed1);
        connect(Updatefeed1, &QAction::triggered, this, &Tform_Main::updatefeedsinfilter);
    }
    // Set only while empty, so a callback installed before the binding stays in place. The same
    // holds for RunModal.
    if (!EngineEvents.AskYesNo)
        EngineEvents.AskYesNo = [this](const QString &text) {
            // While the window is hidden the question gets no parent and stands on its own.
            return QMessageBox::question(isVisible() ? this : nullptr, QString(), text,
                                         QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        };
    if (!EngineEvents.RunModal)
        EngineEvents.RunModal = [](QDialog &form) { return form.exec() == QDialog::Accepted; };

    kelpo1->SetOnFeedProcessed([this](uint32_t threadID, int32_t jobCount, const std::string &url,
                                      int32_t feedId, const std::string &feedTitle, int32_t items,
                                      TFeedOpType operation, void *userData, int32_t httpRCode,
                                      int32_t deletedItems, TErrorCategory errCat, const std::string &errMsg,
                                      const TDynIntArray &articleIds) {
        kelpo1OnFeedProcessed(threadID, jobCount, url, feedId, feedTitle, items, operation, userData,
                              httpRCode, deletedItems, errCat, errMsg, articleIds);
    });
    kelpo1->SetOnNoNeedForUpdate(
        [this](int32_t feedId, const std::string &title) { kelpo1NoNeedForUpdate(feedId, title); });
    kelpo1->SetOnNotArticleIdsBeforeDelete(
        [this](uint32_t threadID, int32_t feedId, const TDynIntArray &ids) {
            kelpo1NotArticleIdsBeforeDelete(threadID, feedId, ids);
        });
    kelpo1->OnSmrtUpdateTimer = [this](int32_t items) { kelpo1SmrtUpdateTimer(items); };
    kelpo1->SetOnHttpAuthenticate([this](uint32_t threadID, TFeedOpType operation, const std::string &url,
                                         int32_t itemId, TQueueJobTypes jobtype, std::string &username,
                                         std::string &password) {
        kelpo1HttpAuthenticate(threadID, operation, url, itemId, jobtype, username, password);
    });
    kelpo1->SetOnDownloading([this](uint32_t threadID, int32_t done, int32_t total, const std::string &url,
                                    int32_t parentItemId, int32_t itemId, TQueueJobTypes jobtype,
                                    bool &terminate) {
        kelpo1Downloading(threadID, done, total, url, parentItemId, itemId, jobtype, terminate);
    });
    // The error arguments are not passed on: a failed download takes its row off the list just as
    // a finished one does.
    kelpo1->SetOnEnclosureDownloaded(
        [this](uint32_t threadID, uint32_t encID, const std::string &url, int32_t, const std::string &,
               const std::string &, TErrorCategory,
               const std::string &) { kelpo1EnclosureDownloaded(threadID, encID, url); });
    kelpo1->SetOnRawDataDownloaded([this](int32_t threadId, const std::string &url,
                                          const std::string &errorMsg, int32_t errorCode,
                                          const std::string &type, int64_t size, PHttpRawDataReq record) {
        kelpo1RawDataDownloaded(threadId, url, errorMsg, errorCode, type, size, record);
    });
    // The pane and the closing flag are tested here, as the add-feed bar takes the event directly
    // and no method of the form stands between them.
    kelpo1->SetOnFeedAutoDiscovery(
        [this](const std::string &page, const TStrings &urls, const TStrings &titles) {
            if (pane_addfeedbar && !EngineEvents.FClosing)
                pane_addfeedbar->kelpo1FeedAutoDiscovery(page, urls, titles);
        });
    kelpo1->OnOPMLImportStarted = [this](const std::string &file) { kelpo1OPMLImportStarted(file); };
    kelpo1->OnOPMLNodeProcessingStart = [this](int32_t total) { kelpo1OPMLNodeProcessingStart(total); };
    kelpo1->OnOPMLImportEnded = [this](const std::string &file) { kelpo1OPMLImportEnded(file); };
}

void Tform_Main::setstatustext(const std::string &text) {
    label_status->setText(QString::fromStdString(text));
}

// ---------------------------------------------------------------------------------------------
// A processed feed

void Tform_Main::kelpo1OnFeedProcessed(uint32_t threadID, int32_t jobCount, const std::string &url,
                                       int32_t feedId, const std::string &feedTitle, int32_t items,
                                       kelpo::TFeedOpType feedOperation, void *userData, int32_t, int32_t,
                                       kelpo::TErrorCategory errCat, const std::string &errMsg,
                                       const kelpo::TDynIntArray &articleIds) {
    // One at a time: an event arriving while one is handled (the list's fill, the enclosure question and
    // a prompt run the message loop) waits until that one is done, as each may rebuild the tree the
    // other holds nodes of.
    auto handle = [=, this] {
        // Everything is captured by value, because a waiting event runs after the engine's
        // references have ended. userData is copied as a bare pointer, and its record is freed in
        // the one run of this call.
        handlefeedprocessed(threadID, jobCount, url, feedId, feedTitle, items, feedOperation, userData,
                            errCat, errMsg, articleIds);
    };
    if (EngineEvents.FInFeedProcessed) {
        EngineEvents.FWaitingFeedEvents.push_back(handle);
        return;
    }
    EngineEvents.FInFeedProcessed = true;
    handle();
    // The flag is still set here, so events arriving during a waiting one join the end of the
    // queue and are handled in this same loop, in order of arrival.
    while (!EngineEvents.FWaitingFeedEvents.empty()) {
        // Taken out of the queue before it runs, since the call may append further events.
        const auto next = std::move(EngineEvents.FWaitingFeedEvents.front());
        EngineEvents.FWaitingFeedEvents.pop_front();
        next();
    }
    EngineEvents.FInFeedProcessed = false;
}

void Tform_Main::handlefeedprocessed(uint32_t threadID, int32_t jobCount, const std::string &url,
                                     int32_t feedId, const std::string &feedTitle, int32_t items,
                                     kelpo::TFeedOpType feedOperation, void *userData,
                                     kelpo::TErrorCategory errCat, const std::string &errMsg,
                                     const kelpo::TDynIntArray &articleIds) {
    // The subscription's record is this handler's to free, whatever happens.
    std::unique_ptr<kelpo::TAddFeedExt_> ext(
        feedOperation == kelpo::cInsert ? static_cast<kelpo::TAddFeedExt_ *>(userData) : nullptr);

    // Kept ahead of the closing check below, so the list of failing feeds is updated even when the
    // rest of the event is dropped.
    if (FeedTree.FHighlightFeedErrors) {
        bool changed = false;
        {
            // The block releases the lock before the tree is asked to repaint.
            std::lock_guard<std::mutex> guard(FeedTree.FFailingFeeds.Lock);
            auto &ids = FeedTree.FFailingFeeds.Ids;
            const auto at = std::find(ids.begin(), ids.end(), feedId);
            // A feed counts as failing only with a valid id, an error category and a message. Any
            // other result takes it off the list.
            if (feedId < 1 || errCat == kelpo::noErrors || errMsg.empty()) {
                if (at != ids.end()) {
                    ids.erase(at);
                    changed = true;
                }
            } else if (at == ids.end()) {
                // Reached only when the id is absent, so no feed is listed twice and one erase is
                // enough to clear it.
                ids.push_back(feedId);
                changed = true;
            }
        }
        if (changed && pane_feedtree)
            pane_feedtree->tree_feeds->viewport()->update();
    }

    // Recursive, so the thread that holds it may take it again while the handler runs the message
    // loop.
    std::lock_guard<std::recursive_mutex> lock(EngineEvents.FEventLock);
    // Leaving here still frees the subscription's record, through ext.
    if (EngineEvents.FClosing || QCoreApplication::closingDown() || !pane_feedtree)
        return;
    // If showing the start of the update fails, the event is given up here, before any
    // subscription or count is touched.
    try {
        EngineEvents.FUpdating = true;
        timer_animation->start();
        // The list of new ids is capped only when kind_notify is "2".
        engineevents::AppendNewArticleIds(NotificationsState.FNewArticleIds, articleIds,
                                          kelpo1->Configuration->ReadString("kind_notify", "0") == "2");
        setstatustext(Replaced(translatestring("000068CC623", "Updated %s"), "%s", Resolved(feedTitle)));
    } catch (...) {
        return;
    }
    // With one job left, that job is the reporting thread's own. The thread is named to
    // HasQueuedJob below so that its job does not hold back the completion; otherwise -1 names no
    // thread.
    const int32_t skipThread = jobCount == 1 ? static_cast<int32_t>(threadID) : -1;
    try {
        // release() hands the record over, and subscriptionprocessed takes ownership in its first
        // statement, so it is freed exactly once.
        if (feedOperation == kelpo::cInsert)
            subscriptionprocessed(feedId, url, feedTitle, ext.release(), errMsg);
        // New articles of the shown node: the list is refreshed, or the information bar says so.
        if (!articleIds.empty()) {
            // Trapped separately, so that a failed refresh does not keep the unread counts and the
            // completion below from running.
            try {
                TFeedTreeNode *selected = pane_feedtree->FocusedNode();
                if (selected && showsnewarticles(selected, articleIds)) {
                    const bool full = pane_articleview && pane_articleview->layout_three->isChecked();
                    // The list is left alone in the third layout or when noautomaticviewrefresh is
                    // "1"; the marker image_newitems is shown instead.
                    if (!full && kelpo1->Configuration->ReadString("noautomaticviewrefresh", "0") != "1") {
                        if (pane_headlines)
                            pane_headlines->action_refresharticlelistExecute();
                    } else if (image_newitems) {
                        image_newitems->show();
                    }
                }
            } catch (...) {
            }
        }
        if (items > 0) {
            // Sums up over the feeds until kelpo1SmrtUpdateTimer sets it back to 0.
            NotificationsState.FNewItemTotal += items;
            // The 1 adds the articles to the counts; kelpo1NotArticleIdsBeforeDelete makes the
            // same call with -1 to take them off.
            update_unreadcount2(firstvisiblenode(), articleIds, {}, 1, feedOperation != kelpo::cInsert, true);
        }
        // The last feed of a round ends it: the import flag falls, the notification is decided and
        // the animation stops.
        if (!kelpo1->HasQueuedJob(kelpo::CfeedOperation, skipThread)) {
            EngineEvents.FImportInProgress = false;
            if (EngineEvents.OnNotificationDecision)
                EngineEvents.OnNotificationDecision();
            setstatustext(translatestring("00004D24C54", "Update completed"));
            // Cleared before the repaint is requested, so that StatusBar1DrawPanel leaves the
            // panel blank instead of painting one more frame.
            EngineEvents.FUpdating = false;
            statusBar()->update();
            if (panel_animation)
                panel_animation->update();
            timer_animation->stop();
        }
    } catch (...) {
    }
}

// Whether any of the new articles belongs to the node (read or unread).
bool Tform_Main::showsnewarticles(const TFeedTreeNode *node, const kelpo::TDynIntArray &articleIds) {
    // Only ids above 0 are looked at; a list without any belongs to no node.
    kelpo::TDynIntArray positive;
    for (int32_t id : articleIds)
        if (id > 0)
            positive.push_back(id);
    if (node->Data.Kind == cNodeAllNews)
        return !positive.empty();
    // Node kinds other than all news, smart feed and folder never show new articles, so they cause
    // no query.
    if (node->Data.Kind != cNodeSmartFeed && node->Data.Kind != cNodeFolder)
        return false;
    if (positive.empty())
        return false;
    // The ids are asked for in chunks, so that no single condition has to hold them all. The first
    // chunk with a hit ends the search.
    for (const kelpo::TDynIntArray &chunk : unreadcounts::Chunks(positive)) {
        kelpo::TFilter probe(nullptr, false, true);
        // The leading -1 matches none of the positive ids and keeps the value list from ever being
        // empty.
        std::vector<std::string> values{"-1"};
        for (int32_t id : chunk)
            values.push_back(std::to_string(id));
        // The probe reads: id in this chunk, and the node's own condition.
        probe.Children.Add(unreadcounts::IntegerCondition("articles.id", kelpo::cFoIn, values));
        probe.Children.Add(unreadcounts::AndJoiner());
        // The smart feed's filter is copied and the folder's is generated for this call, so the
        // change made below does not reach the filter the tree uses.
        kelpo::TFilter *own = node->Data.Kind == cNodeSmartFeed
                                  ? kelpo1->CopyFilter(node->Data.Filter, nullptr, false)
                                  : pane_feedtree->generatefilterforfolder(node->Data.Folder).release();
        changefilterforunreadcountcomputing(own);
        probe.Children.Add(own);
        if (kelpo::TFilterWorkShop::CountFilterArticles(kelpo1->GetReaderConnection(), &probe) > 0)
            return true;
    }
    return false;
}

// The end of a subscription from the add-feed bar. ext may be nil; it is freed here.
void Tform_Main::subscriptionprocessed(int32_t feedId, const std::string &url, const std::string &feedTitle,
                                       kelpo::TAddFeedExt_ *extRecord, const std::string &errMsg) {
    std::unique_ptr<kelpo::TAddFeedExt_> ext(extRecord);
    // Only a feed the store holds gets its smart feed; a failed add answers with -1, an add the worker
    // gave up on with 0.
    bool stored = false;
    if (feedId >= 1 && ext) {
        // If the question itself fails, the feed is treated as not stored.
        try {
            stored = kelpo1->FeedExists(feedId);
        } catch (...) {
        }
    }
    if (!stored) {
        // The bar stays open with the message, so the user can correct the address and try again.
        if (pane_addfeedbar) {
            pane_addfeedbar->ShowAddError(errMsg);
            pane_addfeedbar->image_animation->hide();
        }
        timer_animation->stop();
        return;
    }
    kelpo::TFilter *made = nullptr;
    TFeedTreeNode *node = nullptr;
    try {
        // Without a folder no smart feed is made, and the steps below only close the bar.
        if (ext->Folder) {
            const std::string title = Resolved(feedTitle);
            // The new smart feed is a root filter named after the title, or after the address when
            // the title is empty, with one condition on the feed's id.
            kelpo::TFilter *root = kelpo1->NewFilter();
            root->Field = title.empty() ? url : title;
            root->DataType = kelpo::cFdText;
            kelpo::TFilter *condition = kelpo1->NewFilter();
            condition->Field = "articles.feed_id";
            condition->DataType = kelpo::cFdInteger;
            condition->Operator = kelpo::cFoEqual;
            condition->AddValue(std::to_string(feedId));
            root->Children.Add(condition);
            // On success the folder holds the filter, and the tree is saved at once. On refusal
            // nobody else has it, so it is deleted here and made stays null.
            if (ext->Folder->AddFilter(root)) {
                ext->Filter = made = root;
                kelpo1->FolderManagement->SaveTree();
            } else {
                delete root;
            }
        }
        const bool atTop =
            made && kelpo1->FolderManagement && ext->Folder == kelpo1->FolderManagement->RootFolder();
        if (made && !atTop) {
            // A smart feed in a folder is shown in its folder: the tree is built again (its counts are
            // recounted) and the node found by its filter.
            pane_feedtree->update_feedtree(false);
            pane_feedtree->ForEachNode([&](TFeedTreeNode *n) {
                if (!node && n->Data.Filter == made)
                    node = n;
            });
        } else if (made) {
            // A smart feed at the top level needs no rebuild: its node is added and filled in
            // directly, starting with an unread count of 0.
            node = pane_feedtree->AddTopLevelNode();
            TFeedTreeNodeData &d = node->Data;
            d.Kind = cNodeSmartFeed;
            d.Caption = made->Field;
            // The filter's position in the folder, taken as the last one: with five filters the id
            // is 4.
            d.Id = static_cast<int32_t>(ext->Folder->Filters.size()) - 1;
            d.UnreadCount = 0;
            d.Filter = made;
            // A missing link or icon is no reason to lose the node, which then keeps its default
            // image.
            try {
                std::string link;
                kelpo1->GetFeedLink(feedId, link);
                d.ImageIndex = pane_feedtree->insertfavicon(feedId, link);
            } catch (...) {
            }
        }
        if (made) {
            try {
                kelpo::TTranWrapper tr(kelpo1->GetReaderConnection());
                tr.start();
                kelpo::TQueryWrapper q(&tr);
                // One row is enough, as only the existence of an enclosure matters.
                q.sql().setText(
                    "select first 1 articles.id from articles join enclosures on "
                    "enclosures.article_id=articles.id where articles.deleted=0 and articles.feed_id=" +
                    std::to_string(feedId));
                q.execute();
                const bool enclosures = !q.eof();
                // The query is closed and the transaction committed before the question, so none
                // stays open while the user decides.
                q.close();
                tr.commit();
                if (enclosures &&
                    EngineEvents.AskYesNo(QString::fromStdString(Replaced(
                        translatestring("0000067E0BF", "Channel \"%s\" contains enclosures. Do you want "
                                                       "to download them automatically?"),
                        "%s", Resolved(feedTitle))))) {
                    // The choice is stored under the filter's id before the downloads are
                    // triggered, so that it is in place when they start.
                    kelpo1->setCustomVariable("filter", "downloadenclosures", made->Id, "true");
                    trigger_enclosure_downloads();
                }
            } catch (...) {
            }
        }
    } catch (...) {
        // the bar is closed all the same
    }
    // The question ran the message loop: the node may be gone with a rebuild.
    if (node) {
        bool present = false;
        // Only addresses are compared, so a node that has been freed is not read.
        pane_feedtree->ForEachNode([&](TFeedTreeNode *n) { present = present || n == node; });
        if (!present)
            node = nullptr;
    }
    // Runs after a failure above as well, so the tree does not stay disabled.
    pane_feedtree->setEnabled(true);
    pane_addfeedbar->button_cancelClick();
    timer_animation->stop();
    if (node) {
        pane_feedtree->RepaintNode(node);
        pane_feedtree->tree_feeds->scrollTo(pane_feedtree->Model()->indexOf(node));
        pane_feedtree->tree_feeds->clearSelection();
        // Choosing the node fills the list, which may run the message loop: the node is not touched
        // after it.
        pane_feedtree->SetFocusedNode(node);
        pane_feedtree->tree_feeds->setFocus();
        // Only the alphabetical and unread-count orders are sorted again; in any other order the
        // node stays where it was put.
        if ((Alphabeticalsort1 && Alphabeticalsort1->isChecked()) ||
            (Byunreadcount1 && Byunreadcount1->isChecked()))
            sortfeeds(FeedTree.FSortFeeds);
    }
}

// ---------------------------------------------------------------------------------------------
// The other events

void Tform_Main::kelpo1NoNeedForUpdate(int32_t feedId, const std::string &) {
    if (!FeedTree.FHighlightFeedErrors)
        return;
    // A feed reported here leaves the list of failing feeds. The repaint waits until the lock is
    // released and is skipped when the feed was not listed.
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(FeedTree.FFailingFeeds.Lock);
        auto &ids = FeedTree.FFailingFeeds.Ids;
        const auto at = std::find(ids.begin(), ids.end(), feedId);
        if (at != ids.end()) {
            ids.erase(at);
            removed = true;
        }
    }
    if (removed && pane_feedtree)
        pane_feedtree->tree_feeds->viewport()->update();
}

// On the worker's thread, which waits: the counts are taken while the articles are still stored.
void Tform_Main::kelpo1NotArticleIdsBeforeDelete(uint32_t, int32_t, const kelpo::TDynIntArray &articleIds) {
    if (EngineEvents.FClosing || articleIds.empty())
        return;
    // The ids are copied into the task, which does not depend on the caller's list.
    auto work = [this, ids = articleIds] {
        // Asked again, because the form may have begun to close between the worker's call and the
        // run on the host thread.
        if (EngineEvents.FClosing)
            return;
        // A failure ends here and does not travel back to the waiting worker.
        try {
            update_unreadcount2(firstvisiblenode(), ids, {}, -1, true, true);
        } catch (...) {
        }
    };
    // Already on the host thread the task runs directly; waiting there for the host thread would
    // mean waiting for itself.
    if (FDispatcher.isHostThread())
        work();
    else
        FDispatcher.callAndWait(work);
}

void Tform_Main::kelpo1SmrtUpdateTimer(int32_t) {
    // A new round starts with the first frame and with no new items counted.
    EngineEvents.FAnimationFrame = 0;
    NotificationsState.FNewItemTotal = 0;
    // The 21st call resets the counter and does the trimming, so the cost comes once in 21 ticks.
    if (++EngineEvents.FTickCount >= 21) {
        EngineEvents.FTickCount = 0;
#ifdef __GLIBC__
        malloc_trim(0); // gives the freed heap back to the system
#endif
    }
}

void Tform_Main::kelpo1HttpAuthenticate(uint32_t, kelpo::TFeedOpType operation, const std::string &url,
                                        int32_t, kelpo::TQueueJobTypes, std::string &username,
                                        std::string &password) {
    // Only a subscription made by hand asks for credentials. Regular updates and imports go on
    // without a dialog, and both strings stay as they came in.
    if (operation != kelpo::cInsert || EngineEvents.FImportInProgress || EngineEvents.FClosing)
        return;
    try {
        Tform_password form(this);
        // The address is shown literally, even if it contains something that looks like markup.
        form.label_description->setTextFormat(Qt::PlainText);
        form.label_description->setText(QString::fromStdString(Replaced(
            translatestring("00006079F34", "The server %s requires a username and password"), "%s", url)));
        // A cancelled form leaves username and password untouched.
        if (!EngineEvents.RunModal(form))
            return;
        username = form.edit_username->text().toStdString();
        password = form.edit_password->text().toStdString();
        // A confirmed form always hands back a user name, even if only a password was typed, which
        // sets it apart from a cancelled one.
        if (username.empty())
            username = "__x";
    } catch (...) {
    }
}

void Tform_Main::kelpo1Downloading(uint32_t, int32_t bytesDownloaded, int32_t bytesTotal,
                                   const std::string &url, int32_t, int32_t itemId,
                                   kelpo::TQueueJobTypes jobtype, bool &terminateDownload) {
    // Keeps the window responsive during a download, for every kind of job. It runs before the
    // closing flag is read, since the events handled here may set that flag.
    QApplication::processEvents();
    if (jobtype != kelpo::CgetEnclosure || EngineEvents.FClosing)
        return;
    try {
        auto &rows = EngineEvents.FEnclosureRows;
        // Rows are told apart by address, so repeated reports for one download update a single
        // row.
        auto row = std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return r.Url == url; });
        if (row == rows.end()) {
            rows.push_back({});
            // Appending may move the rows in memory, so the iterator is taken again.
            row = rows.end() - 1;
            row->Url = url;
        }
        row->BytesTotal = bytesTotal;
        row->BytesDownloaded = bytesDownloaded;
        // A cancel takes effect with the next progress report: the stored download state is reset,
        // the row goes, and the engine is told to stop.
        if (row->Cancel) {
            // Trapped separately, so the row is removed and the download stopped even when the
            // reset fails.
            try {
                const kelpo::TDynIntArray ids{itemId};
                kelpo1->ResetEnclosureDownloads(&ids);
            } catch (...) {
            }
            rows.erase(row);
            terminateDownload = true;
        }
        if (EngineEvents.OnEnclosureRowsChanged)
            EngineEvents.OnEnclosureRowsChanged();
    } catch (...) {
    }
}

void Tform_Main::kelpo1EnclosureDownloaded(uint32_t, uint32_t encID, const std::string &url) {
    try {
        auto &rows = EngineEvents.FEnclosureRows;
        auto row = std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return r.Url == url; });
        // The row may already be gone or may never have existed; both callbacks run all the same.
        if (row != rows.end())
            rows.erase(row);
        if (EngineEvents.OnEnclosureBrowserRefresh)
            EngineEvents.OnEnclosureBrowserRefresh(encID);
        if (EngineEvents.OnEnclosureRowsChanged)
            EngineEvents.OnEnclosureRowsChanged();
    } catch (...) {
    }
}

void Tform_Main::kelpo1RawDataDownloaded(int32_t, const std::string &, const std::string &, int32_t errorCode,
                                         const std::string &retContentType, int64_t,
                                         kelpo::THttpRawDataReq *rawDataRec) {
    if (!rawDataRec || errorCode != 200 || !pane_feedtree || EngineEvents.FClosing)
        return;
    try {
        const std::string file = rawDataRec->FileName.substr(0, 255);
        // The server's content type decides, by a case-sensitive search: "image/x-icon" passes and
        // "image/png" is ignored.
        if (file.empty() || retContentType.find("icon") == std::string::npos)
            return;
        // A negative index means that no image was added, and the nodes keep the one they have.
        const int32_t index = pane_feedtree->AddIconFile(file);
        if (index < 0)
            return;
        // Walks the whole tree without stopping at the first match, since several smart feeds can
        // stand for the same feed.
        pane_feedtree->ForEachNode([&](TFeedTreeNode *node) {
            if (node->Data.Kind == cNodeSmartFeed &&
                TFeedTree::filterisfeed(node->Data.Filter) == rawDataRec->ItemId) {
                node->Data.ImageIndex = index;
                pane_feedtree->RepaintNode(node);
            }
        });
    } catch (...) {
    }
}

void Tform_Main::kelpo1OPMLImportStarted(const std::string &) {
    setstatustext(translatestring("0000EA3EA54", "OPML import started"));
}

void Tform_Main::kelpo1OPMLNodeProcessingStart(int32_t itemsTotal) {
    setstatustext(
        Replaced(translatestring("00004FF6263", "Processing %d items"), "%d", std::to_string(itemsTotal)));
}

// Leaves FImportInProgress alone. It falls in handlefeedprocessed once no feed job is queued, so
// feeds still being added by the import raise no password prompt.
void Tform_Main::kelpo1OPMLImportEnded(const std::string &) {
    setstatustext(translatestring("00002E00D04", "OPML import ended"));
}

// ---------------------------------------------------------------------------------------------
// Update commands and the animation

void Tform_Main::action_updateallfeedsExecute() {
    // If the feeds cannot be loaded the command ends quietly; a failure with a single feed below
    // does not stop the others.
    try {
        kelpo1->Feeds->LoadByIds({0}, "", 0, 0);
    } catch (...) {
        return;
    }
    for (int i = 0; i < kelpo1->Feeds->Count(); ++i) {
        try {
            kelpo1->UpdateFeedNow(kelpo1->Feeds->GetItem(i)->Id);
        } catch (...) {
            // the next one is tried
        }
    }
}

void Tform_Main::updatefeedsinfilter() {
    if (!pane_feedtree)
        return;
    TFeedTreeNode *node = pane_feedtree->FocusedNode();
    if (!node)
        return;
    kelpo::TDynIntArray ids;
    try {
        // Other kinds of node leave ids empty, and the command then does nothing. The filter
        // generated for a folder is a temporary that lives until the call has finished.
        if (node->Data.Kind == cNodeSmartFeed)
            TFeedTree::GetAllFeedIdsFromFilter(node->Data.Filter, ids);
        else if (node->Data.Kind == cNodeFolder)
            TFeedTree::GetAllFeedIdsFromFilter(
                pane_feedtree->generatefilterforfolder(node->Data.Folder).get(), ids);
    } catch (...) {
        return;
    }
    for (int32_t id : ids) {
        if (id <= 0)
            continue;
        try {
            // A filter may still name a feed that has been removed, so each id is checked first.
            if (kelpo1->FeedExists(id))
                kelpo1->UpdateFeedNow(id);
        } catch (...) {
        }
    }
}

void Tform_Main::timer_animationTimer() {
    const auto &frames = engineevents::AnimationFrames();
    // Goes round from 7 back to 0. The add-feed bar and the status panel share this number and so
    // turn in step.
    EngineEvents.FAnimationFrame = (EngineEvents.FAnimationFrame + 1) % static_cast<int>(frames.size());
    if (pane_addfeedbar && pane_addfeedbar->image_animation->isVisible())
        pane_addfeedbar->image_animation->setPixmap(
            frames[static_cast<size_t>(EngineEvents.FAnimationFrame)]);
    // The timer can also run for the add-feed bar alone; the status panel then needs no repaint.
    if (EngineEvents.FUpdating && panel_animation)
        panel_animation->update();
}

void Tform_Main::StatusBar1DrawPanel(QPainter &painter, const QRect &rect) {
    // Filled before the check, so that the last frame disappears once the update is over.
    painter.fillRect(rect, palette().window());
    if (!EngineEvents.FUpdating)
        return;
    const auto &frames = engineevents::AnimationFrames();
    // The remainder keeps the index inside the frames whatever the counter holds.
    const QPixmap &frame = frames[static_cast<size_t>(EngineEvents.FAnimationFrame) % frames.size()];
    // In the 22 by 18 panel the centre is (10, 8), so a 16 pixel frame starts at (2, 0).
    painter.drawPixmap(rect.center() - QPoint(frame.width() / 2, frame.height() / 2), frame);
}
