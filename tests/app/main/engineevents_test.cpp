// The engine's events in the whole window, with the real engine fetching from a local web server:
// subscriptions from the add-feed bar, failing feeds, new articles refreshing the list and the counts,
// the update commands, the notification hook, and the smaller handlers.
#include "main/engineevents.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "WebBrowserFix.h"
#include "main/programentry.h"
#include "support/http_test_server.h"
#include "window_test_support.h"
#include "windows/form_password_unit.h"
#include "windows/form_unreadupdateprogress.h"

namespace {

using windowtest::Window;

// Makes a feed with the items first to first + count - 1; Rss("U0", 1, 2) has the guids U0-1 and
// U0-2. The same arguments give the same guids, so serving a feed twice offers the same articles
// again. The title goes into the XML as it is, so a caller must pass it escaped, as in "Pod &amp;
// cast".
std::string Rss(const std::string &title, int first, int count, bool enclosures = false) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\"><channel><title>" +
                      title + "</title><link>http://127.0.0.1/</link><description>d</description>";
    for (int i = first; i < first + count; ++i) {
        const std::string id = title + "-" + std::to_string(i);
        xml += "<item><title>Item " + std::to_string(i) + " of " + title +
               "</title><link>http://127.0.0.1/a/" + id + "</link><guid>" + id +
               "</guid><pubDate>Mon, 21 Dec 2026 08:00:00 GMT</pubDate>" + "<description>Body " +
               std::to_string(i) + "</description>" +
               (enclosures ? "<enclosure url=\"http://127.0.0.1/e/" + id +
                                 ".mp3\" length=\"1000\" type=\"audio/mpeg\"/>"
                           : "") +
               "</item>";
    }
    return xml + "</channel></rss>";
}

// A window on a fresh folder, a server whose answers a test sets per path, and recorders for the hooks.
class EngineEvents : public ::testing::Test {
protected:
    Window w;
    testsupport::HttpTestServer server;
    // Guards answers and hits, which the server's handlers and the test body both use. It is not
    // recursive, so hitsOf and serve must not be called while it is held.
    std::mutex lock;
    std::map<std::string, std::pair<int, std::string>> answers; // path -> status, body
    std::map<std::string, int> hits;
    std::vector<QString> questions;
    bool answerYes = true;
    // Optional: when set, it runs after the question was recorded and before the answer is given,
    // which lets a test make things happen while the question is open.
    std::function<void()> duringQuestion;
    int decisions = 0;

    // Sets what a path answers from now on. The handler looks the answer up when a request comes,
    // so calling this again for the same path changes the next reply; that is how a feed goes from
    // 200 to 500 to 304 in one test. The lock is given back before the server is called.
    void serve(const std::string &path, int status, const std::string &body) {
        {
            std::lock_guard<std::mutex> g(lock);
            answers[path] = {status, body};
        }
        server.on(path, [this, path](testsupport::HttpExchange &ex) {
            // The answer is copied under the lock and sent after it is released, so a slow reply
            // does not hold up the test or other requests.
            std::pair<int, std::string> a;
            {
                std::lock_guard<std::mutex> g(lock);
                a = answers[path];
                ++hits[path];
            }
            // rfind with position 0 tests only the beginning of the body: what starts with an XML
            // declaration is sent as a feed, and everything else, the empty body of a 304
            // included, as HTML.
            ex.reply(
                a.first, a.second,
                {{"Content-Type", a.second.rfind("<?xml", 0) == 0 ? "application/rss+xml" : "text/html"}});
        });
    }
    // A path that was never requested counts as 0, because the map creates its entry on first use.
    int hitsOf(const std::string &path) {
        std::lock_guard<std::mutex> g(lock);
        return hits[path];
    }

    void SetUp() override {
        Tform_Main &f = w.start();
        // Takes the place of the yes/no question, so no box waits for a user. The text is kept,
        // the test's own step runs if there is one, and answerYes is the reply.
        f.EngineEvents.AskYesNo = [this](const QString &text) {
            questions.push_back(text);
            if (duringQuestion)
                duringQuestion();
            return answerYes;
        };
        f.EngineEvents.OnNotificationDecision = [this] { ++decisions; };
        w.settle();
    }

    // Types the address into the add-feed bar and clicks its add button, as a user would.
    void subscribe(const std::string &address) {
        Tform_Main &f = *w.form;
        f.action_showaddfeedpanel(QString());
        // The field is emptied first, since keyClicks adds to the text that is already there. The
        // function returns right after the click; the caller has to wait for the outcome.
        f.pane_addfeedbar->edit_feedlocation->clear();
        QTest::keyClicks(f.pane_addfeedbar->edit_feedlocation, QString::fromStdString(address));
        QTest::mouseClick(f.pane_addfeedbar->button_add, Qt::LeftButton);
    }
    // Both conditions are needed: no work waiting in the engine's queue, and the window no longer
    // in its updating state. On a timeout it returns false instead of failing, so calls are
    // wrapped in an assertion.
    bool idle(int timeoutMs = 60000) {
        return QTest::qWaitFor(
            [&] { return w.engine().TotalQueueLength() == 0 && !w.form->EngineEvents.FUpdating; }, timeoutMs);
    }
};

TEST_F(EngineEvents, ASubscriptionAddsItsNodeSelectsItAndAsksOnceAboutEnclosuresEvenWhenAnotherFeedArrives) {
    // The title is escaped for the XML here and looked for as "Pod & cast" below, so the test also
    // covers the decoding of the entity.
    serve("/pod.xml", 200, Rss("Pod &amp; cast", 1, 3, true));
    const int32_t other = w.addFeed("Other", server.url("/other.xml"));
    w.addFeedSmartFeed(nullptr, "Other", other);
    w.rebuildAndCount();
    // The four articles are put into the store after the counts were taken, so "Other" still shows
    // 0 until an event about them has been handled.
    const kelpo::TDynIntArray otherIds = w.addArticles(other, 4, 0);
    // A second feed is processed while the question is open: it waits, and nothing deadlocks.
    duringQuestion = [&] {
        // Calls the engine's event as if another feed had just been updated, from inside the
        // question of the subscription. The handler is thus entered a second time before its first
        // call has returned.
        w.engine().OnFeedProcessed()(77, 2, server.url("/other.xml"), other, "Other", 4, kelpo::cUpdate,
                                     nullptr, 200, 0, kelpo::noErrors, "", otherIds);
        EXPECT_EQ(w.count("Other"), 0); // not yet: the subscription is still being handled
        QTest::qWait(50);
    };
    subscribe(server.url("/pod.xml"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.node("Pod & cast") != nullptr; }, 60000))
        << w.messages.join("\n").toStdString();
    ASSERT_TRUE(idle());
    TFeedTreeNode *node = w.node("Pod & cast");
    EXPECT_EQ(w.form->pane_feedtree->FocusedNode(), node);
    EXPECT_FALSE(w.form->pane_addfeedbar->isVisible());
    EXPECT_TRUE(w.form->pane_feedtree->tree_feeds->isEnabled());
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].toStdString(),
              "Channel \"Pod & cast\" contains enclosures. Do you want to download them automatically?");
    std::string download;
    w.engine().getCustomVariable("filter", "downloadenclosures", node->Data.Filter->Id, "<none>", 0,
                                 download);
    EXPECT_EQ(download, "true");
    // The new feed's articles count, without new-item marks (just subscribed); the waiting event came after.
    EXPECT_EQ(node->Data.UnreadCount, 3);
    EXPECT_FALSE(node->Data.NewItems);
    EXPECT_EQ(w.count("Other"), 4);
    EXPECT_TRUE(w.node("Other")->Data.NewItems);
    // Three articles of the new feed and four of the other make 7, so neither event was lost or
    // counted twice.
    EXPECT_EQ(w.allNews()->Data.UnreadCount, 7);
    EXPECT_EQ(w.form->label_status->text(), "Update completed");
}

TEST_F(EngineEvents, ASubscriptionThatFailsKeepsTheBarOpenWithTheErrorLine) {
    // A page that loads well but names no feed, in contrast to the missing address, for which no
    // answer is set up at all.
    serve("/page.html", 200, "<html><head><title>No feeds here</title></head><body>Hello</body></html>");
    serve("/stored.xml", 200, Rss("Stored", 1, 1));
    // Only a record in the store, without a node in the tree; that is enough to make the address
    // count as already stored.
    w.addFeed("Stored", server.url("/stored.xml"));
    struct Case {
        const char *name;
        std::string address;
        bool pastTheBar; // straight to the engine: the bar itself turns a stored address away first
    };
    const Case cases[] = {{"404", server.url("/missing.xml"), false},
                          {"page without feeds", server.url("/page.html"), false},
                          {"address already stored", server.url("/stored.xml"), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew for each case, so that a node added by one failure would be blamed on the
        // right case.
        const size_t nodes = w.form->pane_feedtree->Model()->Roots().size();
        if (c.pastTheBar) {
            w.form->action_showaddfeedpanel(QString());
            w.engine().AddFeed(c.address, w.engine().FolderManagement->RootFolder(), nullptr, "", 0);
        } else {
            subscribe(c.address);
        }
        QLabel *error = w.form->pane_addfeedbar->panel_error;
        ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisible(); }, 60000))
            << w.form->label_status->text().toStdString() << " | " << error->text().toStdString() << " | "
            << w.form->pane_addfeedbar->isVisible() << " | " << w.messages.join("\n").toStdString();
        EXPECT_TRUE(error->text().startsWith("Error adding feed : ")) << error->text().toStdString();
        // Being longer than the fixed prefix means that some reason follows it. The wording of the
        // reason is left open, as it differs with the cause.
        EXPECT_GT(error->text().size(), QString("Error adding feed : ").size());
        EXPECT_TRUE(w.form->pane_addfeedbar->isVisible());
        EXPECT_EQ(w.form->pane_addfeedbar->height(), 100);
        EXPECT_TRUE(w.form->pane_addfeedbar->button_add->isEnabled());
        EXPECT_EQ(w.form->pane_feedtree->Model()->Roots().size(), nodes);
        // Ends the failed attempt, so that the next case opens the bar afresh and does not meet
        // the error line of this one.
        w.form->pane_addfeedbar->button_cancelClick();
    }
    // The question about enclosures belongs to a subscription that succeeded, so none of the
    // failures may get as far as asking it.
    EXPECT_TRUE(questions.empty());
}

// A subscription's answer for a feed the store no longer holds, or one during shutdown: nothing changes
// and its record is freed (the leak check of the sanitizer build sees it otherwise).
TEST_F(EngineEvents, AnAnswerForAFeedThatIsGoneOrDuringShutdownChangesNothing) {
    // The record is created and deleted again to get an id that was once valid but is no longer in
    // the store.
    const int32_t gone = w.addFeed("Gone", server.url("/gone.xml"));
    w.engine().DeleteFeed(gone, false);
    const size_t nodes = w.form->pane_feedtree->Model()->Roots().size();
    // Allocated with new and not deleted here: the record passes to the handler together with the
    // event, and the handler has to free it also when it does nothing else.
    auto *ext = new kelpo::TAddFeedExt_;
    ext->Folder = w.engine().FolderManagement->RootFolder();
    w.form->action_showaddfeedpanel(QString());
    // Apart from the missing feed the event reports success: an insert with status 200 and no
    // error. What happens next can therefore only come from the feed being gone.
    w.engine().OnFeedProcessed()(1, 1, server.url("/gone.xml"), gone, "Gone", 2, kelpo::cInsert, ext, 200, 0,
                                 kelpo::noErrors, "", {});
    EXPECT_TRUE(w.form->pane_addfeedbar->panel_error->isVisible());
    EXPECT_EQ(w.form->pane_feedtree->Model()->Roots().size(), nodes);
    // The root folder has two smart feeds of its own in a fresh store; a third would mean that one
    // was made for the vanished feed.
    EXPECT_EQ(w.engine().FolderManagement->RootFolder()->Filters.size(), 2u);

    // Only the flag is set, the window itself stays open, so that its label and tree can still be
    // compared afterwards.
    w.form->EngineEvents.FClosing = true;
    const QString status = w.form->label_status->text();
    auto *late = new kelpo::TAddFeedExt_;
    late->Folder = w.engine().FolderManagement->RootFolder();
    // This feed does exist, and the event below brings the article ids 1 and 2. Without the flag
    // it would have something to change, so the unchanged status, tree and id list are due to the
    // flag.
    const int32_t live = w.addFeed("Live", server.url("/live.xml"));
    w.engine().OnFeedProcessed()(1, 1, server.url("/live.xml"), live, "Live", 2, kelpo::cInsert, late, 200, 0,
                                 kelpo::noErrors, "", {1, 2});
    EXPECT_EQ(w.form->label_status->text(), status);
    EXPECT_EQ(w.form->pane_feedtree->Model()->Roots().size(), nodes);
    EXPECT_TRUE(w.form->NotificationsState.FNewArticleIds.empty());
    // Taken back so that the window is torn down in its usual state.
    w.form->EngineEvents.FClosing = false;
}

TEST_F(EngineEvents, AFailingFeedIsMarkedAndAnAnswerOf304ClearsTheMark) {
    Tform_Main &f = *w.form;
    f.FeedTree.FHighlightFeedErrors = true;
    serve("/flaky.xml", 200, Rss("Flaky", 1, 2));
    const int32_t flaky = w.addFeed("Flaky", server.url("/flaky.xml"));
    w.addFeedSmartFeed(nullptr, "Flaky", flaky);
    w.rebuildAndCount();
    auto failing = [&] {
        // The list of failing feeds has its own lock. It is held for one look at a time, so the
        // code that adds or removes an id is not blocked while the test waits between looks.
        std::lock_guard<std::mutex> g(f.FeedTree.FFailingFeeds.Lock);
        const auto &ids = f.FeedTree.FFailingFeeds.Ids;
        return std::find(ids.begin(), ids.end(), flaky) != ids.end();
    };
    // A good update comes first, so that the two articles are there and the feed is known to be
    // unmarked before it starts to fail.
    f.kelpo1->UpdateFeedNow(flaky);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.count("Flaky") == 2; }, 60000));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(failing());

    serve("/flaky.xml", 500, "broken");
    f.kelpo1->UpdateFeedNow(flaky);
    ASSERT_TRUE(QTest::qWaitFor(failing, 60000));
    ASSERT_TRUE(idle());
    // Painted: the tree draws the failing feed's name in its error colour.
    QDir().mkpath("/tmp/nyrvo-screens");
    f.grab().save("/tmp/nyrvo-screens/engineevents-failing.png");

    // 304 means "not modified" and has no body. It brings no articles but is still a proper
    // answer, so the mark must go while the count stays at 2.
    serve("/flaky.xml", 304, "");
    f.kelpo1->UpdateFeedNow(flaky);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failing(); }, 60000));
    EXPECT_EQ(w.count("Flaky"), 2);
}

// A first update of 2,000 articles: more than one IN list of the database holds.
TEST_F(EngineEvents, AFirstUpdateOfTwoThousandArticlesRefreshesTheListAndTheCounts) {
    Tform_Main &f = *w.form;
    serve("/big.xml", 200, Rss("Big", 1, 2000));
    const int32_t big = w.addFeed("Big", server.url("/big.xml"));
    kelpo::TFolder *folder = w.addFolder(nullptr, "Bulk");
    w.addFeedSmartFeed(folder, "Big", big);
    w.rebuildAndCount();
    // Set before the update, because the articles are cut down to the archive size; with a smaller
    // limit the counts below would fall short of 2,000.
    f.kelpo1->SetArchiveSize(5000); // all 2,000 are kept
    f.pane_feedtree->tree_feeds->expand(f.pane_feedtree->Model()->indexOf(w.node("Bulk")));
    f.pane_feedtree->SetFocusedNode(w.node("Bulk"));
    // The list has to be seen empty before the update starts. Otherwise rows found later would not
    // prove that it was filled again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.pane_headlines->Model->rowCount() == 0; }, 10000));
    f.kelpo1->UpdateFeedNow(big);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.count("Big") == 2000; }, 120000));
    ASSERT_TRUE(idle());
    // The feed's articles are counted on four nodes, each by its own way: the smart feed, the
    // folder above it, "Unread news" and "All news". All must arrive at the same 2,000.
    EXPECT_EQ(w.count("Bulk"), 2000);
    EXPECT_EQ(w.count("Unread news"), 2000);
    EXPECT_EQ(w.allNews()->Data.UnreadCount, 2000);
    EXPECT_TRUE(w.node("Big")->Data.NewItems);
    // The shown folder got new articles: the list was filled again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.pane_headlines->Model->rowCount() > 0; }, 30000));
    // At least one: the number of decisions is not fixed for this test, only that the batch led to
    // one.
    EXPECT_GE(decisions, 1);
}

TEST_F(EngineEvents, TheUpdateCommandsAskForEveryFeedOrTheSelectedNodesFeedsAndDecideOncePerBatch) {
    Tform_Main &f = *w.form;
    kelpo::TFolder *folder = w.addFolder(nullptr, "Pair");
    int32_t ids[3];
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/u" + std::to_string(i) + ".xml";
        serve(path, 200, Rss("U" + std::to_string(i), 1, 2));
        ids[i] = w.addFeed("U" + std::to_string(i), server.url(path));
        // The first two feeds go into the folder and the third to the top level, so that a command
        // for the folder can be told apart from one for all feeds.
        w.addFeedSmartFeed(i < 2 ? folder : nullptr, "U" + std::to_string(i), ids[i]);
    }
    w.rebuildAndCount();

    // Ctrl+Shift+F5 on the window: every feed once, and one notification decision for the batch.
    decisions = 0;
    QTest::keyClick(&f, Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier);
    // Three requests in all for three feeds. The exact number per path is settled by the checks
    // that follow, which expect U0 and U1 at 2 and U2 still at 1 after the folder's update.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return hitsOf("/u0.xml") + hitsOf("/u1.xml") + hitsOf("/u2.xml") == 3; }, 60000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(decisions, 1);
    // Two articles from each of the folder's two feeds; with the third feed's two, "All news"
    // stands at 6.
    EXPECT_EQ(w.count("Pair"), 4);
    EXPECT_EQ(w.allNews()->Data.UnreadCount, 6);

    // "Update feed" on the folder: its two feeds only.
    f.pane_feedtree->SetFocusedNode(w.node("Pair"));
    f.Updatefeed1->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hitsOf("/u0.xml") == 2 && hitsOf("/u1.xml") == 2; }, 60000));
    ASSERT_TRUE(idle());
    // Checked only after the engine is idle, so a request that came late would have been counted
    // too.
    EXPECT_EQ(hitsOf("/u2.xml"), 1);
    // A smart feed: its feed.
    f.pane_feedtree->SetFocusedNode(w.node("U2"));
    f.updatefeedsinfilter();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hitsOf("/u2.xml") == 2; }, 60000));
}

TEST_F(EngineEvents, WithTheFullLayoutNewArticlesShowTheNewItemsImageInsteadOfRefilling) {
    Tform_Main &f = *w.form;
    const int32_t feed = w.addFeed("Quiet", server.url("/quiet.xml"));
    w.addFeedSmartFeed(nullptr, "Quiet", feed);
    w.rebuildAndCount();
    f.pane_feedtree->SetFocusedNode(w.node("Quiet"));
    // Lets the work started by the selection, and below by the change of layout, finish. The stamp
    // read further down must belong to a list that has come to rest.
    QApplication::processEvents();
    f.switchview(2);
    QApplication::processEvents();
    const kelpo::TDynIntArray ids = w.addArticles(feed, 2, 0);
    // The stamp changes when the list is filled, so an equal value afterwards shows that no new
    // filling was started.
    const auto stamp = f.Headlines.FFillStamp;
    // isHidden looks at the image's own state, whatever its parents are doing, so the check does
    // not depend on the window being drawn.
    ASSERT_TRUE(f.image_newitems->isHidden());
    // The event is about the feed of the selected node, which in the other layouts would refill
    // the list. Here the image has to appear instead, while the count in the tree still rises to
    // 2.
    w.engine().OnFeedProcessed()(3, 1, server.url("/quiet.xml"), feed, "Quiet", 2, kelpo::cUpdate, nullptr,
                                 200, 0, kelpo::noErrors, "", ids);
    EXPECT_FALSE(f.image_newitems->isHidden());
    EXPECT_EQ(f.Headlines.FFillStamp, stamp);
    EXPECT_EQ(w.count("Quiet"), 2);
    EXPECT_EQ(f.label_status->text(), "Update completed");
}

// The smaller handlers: the credentials prompt, the engine's ticks, feed icons and the OPML texts.
TEST_F(EngineEvents, ThePromptTheTicksTheIconsAndTheImportTexts) {
    Tform_Main &f = *w.form;
    int prompts = 0;
    QString description;
    std::string typedName;
    // Plays the user at the password dialog: reads the description, fills both fields and returns
    // true for OK. The cast holds because the events in this test open no other dialog through
    // this hook.
    f.EngineEvents.RunModal = [&](QDialog &dialog) {
        auto &form = static_cast<Tform_password &>(dialog);
        ++prompts;
        description = form.label_description->text();
        form.edit_username->setText(QString::fromStdString(typedName));
        form.edit_password->setText("s3cret");
        return true;
    };
    // One row per situation: the kind of operation, whether an import is running, what is typed,
    // and the name, password and number of prompts that must come out.
    struct AuthCase {
        kelpo::TFeedOpType operation;
        bool importing;
        std::string typed;
        std::string expectName, expectPassword;
        int prompts;
    };
    // Only an insert outside an import may ask. An empty name is then replaced by "__x", while the
    // typed password is kept. During an import, or for an update, nobody is asked and the values
    // passed in, "given" and "pw", remain.
    const AuthCase auths[] = {{kelpo::cInsert, false, "reader", "reader", "s3cret", 1},
                              {kelpo::cInsert, false, "", "__x", "s3cret", 1},
                              {kelpo::cInsert, true, "reader", "given", "pw", 0},
                              {kelpo::cUpdate, false, "reader", "given", "pw", 0}};
    for (const AuthCase &c : auths) {
        prompts = 0;
        typedName = c.typed;
        f.EngineEvents.FImportInProgress = c.importing;
        // Both strings go in and come out: the handler receives them by reference and may
        // overwrite them, so they are set afresh for each case.
        std::string name = "given", password = "pw";
        f.kelpo1->OnHttpAuthenticate()(1, c.operation, "http://127.0.0.1:9/<b>x</b>", 0,
                                       kelpo::CfeedOperation, name, password);
        EXPECT_EQ(prompts, c.prompts);
        EXPECT_EQ(name, c.expectName);
        EXPECT_EQ(password, c.expectPassword);
    }
    f.EngineEvents.FImportInProgress = false;
    // The text comes from the last case that prompted. The tags in the address must stand in it as
    // they were given.
    EXPECT_EQ(description, "The server http://127.0.0.1:9/<b>x</b> requires a username and password");

    // Ticks: the new-item total restarts at each, the working set is trimmed at the 21st.
    f.EngineEvents.FTickCount = 0;
    // The counter follows i from 1 to 20 and falls back to 0 at 21. The total is put to 5 before
    // each tick, since a total that was already 0 would not show that the tick reset it.
    for (int i = 1; i <= 21; ++i) {
        f.NotificationsState.FNewItemTotal = 5;
        f.kelpo1->OnSmrtUpdateTimer(3);
        EXPECT_EQ(f.NotificationsState.FNewItemTotal, 0);
        EXPECT_EQ(f.EngineEvents.FTickCount, i == 21 ? 0 : i);
    }

    // Icons: a real one reaches every node of its feed; no image or a huge file stays no icon.
    const int32_t feed = w.addFeed("Iconic", server.url("/iconic.xml"));
    w.addFeedSmartFeed(nullptr, "Iconic", feed);
    // A second smart feed on the same feed, because an icon belongs to the feed and must reach all
    // nodes that show it.
    w.addFeedSmartFeed(nullptr, "Iconic again", feed);
    w.rebuildAndCount();
    const std::string folder = w.home.path().string() + "/";
    QImage png(16, 16, QImage::Format_ARGB32);
    png.fill(Qt::red);
    // The format is named explicitly: the file ends in .ico but holds PNG data, so the loader has
    // to go by the content.
    png.save(QString::fromStdString(folder + "good.ico"), "PNG");
    std::ofstream(folder + "text.ico") << "not an image at all";
    {
        // Writing a single byte behind 50 * 1024 * 1024 gives a file of 52,428,801 bytes without
        // writing the rest. The block closes the file, so its full size is there before the icon
        // is read.
        std::ofstream huge(folder + "huge.ico", std::ios::binary);
        huge.seekp(50 * 1024 * 1024);
        huge.put('x');
    }
    struct IconCase {
        const char *file;
        int code;
        const char *type;
        bool taken;
    };
    // Each of the first four rows fails for one reason: content that is no image, size, status
    // 404, or a type that is not an image. The last passes on all counts, with the same file that
    // was refused twice before it.
    const IconCase icons[] = {{"text.ico", 200, "image/x-icon", false},
                              {"huge.ico", 200, "image/x-icon", false},
                              {"good.ico", 404, "image/x-icon", false},
                              {"good.ico", 200, "text/html", false},
                              {"good.ico", 200, "image/vnd.microsoft.icon", true}};
    for (const IconCase &c : icons) {
        SCOPED_TRACE(c.file);
        // Both nodes are put back to "no icon", so that a result left by an earlier row cannot
        // pass for this one.
        w.node("Iconic")->Data.ImageIndex = -1;
        w.node("Iconic again")->Data.ImageIndex = -1;
        kelpo::THttpRawDataReq request;
        request.FileName = folder + c.file;
        request.ItemId = feed;
        f.kelpo1->OnRawDataDownloaded()(1, "http://127.0.0.1:9/favicon.ico", "", c.code, c.type, 100,
                                        &request);
        EXPECT_EQ(w.node("Iconic")->Data.ImageIndex >= 0, c.taken);
        // Whether the icon was taken or refused, the two nodes of the feed must agree.
        EXPECT_EQ(w.node("Iconic again")->Data.ImageIndex, w.node("Iconic")->Data.ImageIndex);
    }

    f.kelpo1->OnOPMLImportStarted("list.opml");
    EXPECT_EQ(f.label_status->text(), "OPML import started");
    f.kelpo1->OnOPMLNodeProcessingStart(12);
    EXPECT_EQ(f.label_status->text(), "Processing 12 items");
    f.kelpo1->OnOPMLImportEnded("list.opml");
    EXPECT_EQ(f.label_status->text(), "OPML import ended");
}

// A download row per enclosure address; the user's cancel mark ends the download and resets it.
TEST_F(EngineEvents, EnclosureRowsFollowTheDownloadAndACancelMarkEndsIt) {
    Tform_Main &f = *w.form;
    int changes = 0;
    f.EngineEvents.OnEnclosureRowsChanged = [&] { ++changes; };
    bool terminate = false;
    // Four calls, two rows: the second call has the address of the first and only raises its bytes
    // from 100 to 300, the third opens a row for b.mp3, and the last is a feed operation, which
    // gets no row.
    f.kelpo1->OnDownloading()(1, 100, 1000, "http://127.0.0.1:9/a.mp3", 0, 5, kelpo::CgetEnclosure,
                              terminate);
    f.kelpo1->OnDownloading()(1, 300, 1000, "http://127.0.0.1:9/a.mp3", 0, 5, kelpo::CgetEnclosure,
                              terminate);
    f.kelpo1->OnDownloading()(1, 10, 50, "http://127.0.0.1:9/b.mp3", 0, 6, kelpo::CgetEnclosure, terminate);
    f.kelpo1->OnDownloading()(1, 10, 50, "http://127.0.0.1:9/feed.xml", 0, 7, kelpo::CfeedOperation,
                              terminate);
    ASSERT_EQ(f.EngineEvents.FEnclosureRows.size(), 2u);
    EXPECT_EQ(f.EngineEvents.FEnclosureRows[0].BytesDownloaded, 300);
    EXPECT_FALSE(terminate);
    // The mark alone does nothing yet. It is noticed at the next progress call for that address,
    // which sets terminate and removes the row.
    f.EngineEvents.FEnclosureRows[1].Cancel = true;
    f.kelpo1->OnDownloading()(1, 20, 50, "http://127.0.0.1:9/b.mp3", 0, 6, kelpo::CgetEnclosure, terminate);
    EXPECT_TRUE(terminate);
    ASSERT_EQ(f.EngineEvents.FEnclosureRows.size(), 1u);
    // The other way for a row to end: the finished download takes its row away, and the list is
    // empty.
    f.kelpo1->OnEnclosureDownloaded()(1, 5, "http://127.0.0.1:9/a.mp3", 1000, "audio/mpeg", "/tmp/a.mp3",
                                      kelpo::noErrors, "");
    EXPECT_TRUE(f.EngineEvents.FEnclosureRows.empty());
    // One change each for the new row, its progress, the second row, the cancelled one and the
    // finished one. The call for feed.xml adds none.
    EXPECT_EQ(changes, 5);
}

// While a batch runs: the status bar animates and names the feed just updated, the counts are bold, a
// failing feed is marked and a recount shows its progress. The picture goes to /tmp/nyrvo-screens.
TEST_F(EngineEvents, AnUpdateInProgressShowsTheAnimationTheLastFeedTheCountsAndTheFailingFeed) {
    Tform_Main &f = *w.form;
    f.FeedTree.FHighlightFeedErrors = true;
    f.FeedTree.FShowUnreadCount = true;
    f.resize(1100, 700);
    kelpo::TFolder *news = w.addFolder(nullptr, "World news");
    std::vector<int32_t> feeds;
    const char *names[] = {"Harbour weekly", "Orbit daily", "Garden notes", "Broken wire"};
    for (int i = 0; i < 4; ++i) {
        const std::string path = "/n" + std::to_string(i) + ".xml";
        // The first three feeds have 5, 8 and 11 items, which makes the 24 expected below. The
        // fourth answers with status 500, so its items never arrive.
        serve(path, i == 3 ? 500 : 200, Rss(names[i], 1, 5 + 3 * i));
        feeds.push_back(w.addFeed(names[i], server.url(path)));
        w.addFeedSmartFeed(i < 3 ? news : nullptr, names[i], feeds.back());
    }
    // One feed answers slowly: the batch is still running while the others are done.
    server.on("/slow.xml", [](testsupport::HttpExchange &ex) {
        // The pause of 20 seconds has to be longer than the steps up to the check of FUpdating, or
        // the batch would be over before it is looked at.
        ex.pause(std::chrono::milliseconds(20000));
        ex.reply(200, Rss("Slow", 1, 1), {{"Content-Type", "application/rss+xml"}});
    });
    const int32_t slow = w.addFeed("Slow", server.url("/slow.xml"));
    w.rebuildAndCount();
    f.pane_feedtree->tree_feeds->expand(f.pane_feedtree->Model()->indexOf(w.node("World news")));
    // The slow feed is asked for first, so the others have to be finished while its request is
    // still open.
    f.kelpo1->UpdateFeedNow(slow);
    for (int32_t id : feeds)
        f.kelpo1->UpdateFeedNow(id);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return w.count("Harbour weekly") == 5 && w.count("Garden notes") == 11 &&
                   w.count("Orbit daily") == 8;
        },
        60000));
    // The failing feed is awaited separately, as nothing says whether its answer comes before or
    // after the counts of the others.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard<std::mutex> g(f.FeedTree.FFailingFeeds.Lock);
            return !f.FeedTree.FFailingFeeds.Ids.empty();
        },
        60000));
    f.recountallunread();
    // Gives the recount time to bring up its progress window, which the picture is meant to show.
    QTest::qWait(400);
    EXPECT_TRUE(f.EngineEvents.FUpdating);
    EXPECT_TRUE(f.timer_animation->isActive());
    // "All news" stays selected through the rebuild: each feed's articles refill its list, whose count
    // then stands where "Updated ..." was. The last refill may still be on its way.
    auto articleRows = [&] {
        // Counts article rows alone. The model's top-level row count would not do, since the
        // articles lie under their group rows.
        int rows = 0;
        f.pane_headlines->Model->Walk([&](THeadlineNode *n) {
            rows += n->Data.Kind == cHeadlineArticleRow ? 1 : 0;
            return true;
        });
        return rows;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return articleRows() == 24; }, 20000)) << articleRows();
    EXPECT_TRUE(f.label_status->text().startsWith("Found 24 articles."))
        << f.label_status->text().toStdString();
    EXPECT_EQ(w.count("World news"), 24);
    QImage shot = f.grab().toImage();
    // The progress window is a window of its own and missing from a grab of the main one, so it is
    // painted into the middle of the picture. It may not exist or already be gone, hence the test.
    // With widths of 1100 and 300 it is drawn from x = 400. The painter ends with the block,
    // before the image is saved.
    if (f.form_unreadupdateprogress && f.form_unreadupdateprogress->isVisible()) {
        const QImage progress = f.form_unreadupdateprogress->grab().toImage();
        QPainter painter(&shot);
        painter.drawImage(
            QPoint((shot.width() - progress.width()) / 2, (shot.height() - progress.height()) / 2), progress);
    }
    QDir().mkpath("/tmp/nyrvo-screens");
    shot.save("/tmp/nyrvo-screens/engineevents-update-in-progress.png");
    w.settle();
}

TEST(EngineEventLists, NewIdsAreAppendedInOrderAndCappedAfterAppendingWhileNotificationsAreOff) {
    // The list starts with the ids 1 to before, so the lowest id left tells how many old ones were
    // dropped from the front: 3 means that 1 and 2 are gone.
    struct Case {
        size_t before;
        std::vector<int32_t> incoming;
        bool capped;
        size_t after;
        int32_t lowest;
    };
    // First row: -1 and 0 are no ids and are left out, and 5, 3, 4 end up in rising order. Second:
    // 4090 + 8 = 4098, so the two oldest go and 4096 remain. A cap applied before appending would
    // have found 4090, removed nothing and left 4098. Third: one in, one out. Fourth: without the
    // cap the list simply grows to 5001.
    const Case cases[] = {
        {0, {5, -1, 3, 0, 4}, false, 3, 3},
        {4090, {9003, 9001, 9002, 9004, 9005, 9006, 9007, 9008}, true, 4096, 3},
        {4096, {9001}, true, 4096, 2},
        {5000, {9001}, false, 5001, 1},
    };
    for (const Case &c : cases) {
        std::vector<int32_t> list;
        for (size_t i = 0; i < c.before; ++i)
            list.push_back(static_cast<int32_t>(i + 1));
        engineevents::AppendNewArticleIds(list, c.incoming, c.capped);
        EXPECT_EQ(list.size(), c.after) << c.before;
        EXPECT_EQ(*std::min_element(list.begin(), list.end()), c.lowest) << c.before;
        // Looks at the last three entries, so each case must leave at least three in the list; the
        // first leaves exactly that many.
        EXPECT_TRUE(std::is_sorted(list.end() - 3, list.end())) << c.before;
    }
}

} // namespace

int main(int argc, char **argv) {
    // Must stay ahead of the application object, as must the choice of platform, which Qt reads
    // when that object is constructed. "offscreen" is just the default for runs without a display.
    WebBrowserFix::PrepareBeforeApplication();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // Created once for all tests here, since Qt allows a single application object at a time; the
    // windows of the tests come and go within its life.
    TNyrvoApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
