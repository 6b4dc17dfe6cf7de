// The add-feed bar against a real engine and a local web server: subscribing, refusing a stored or a
// hostile address, and the feeds a page announces (listed, subscribed once, never in a loop).
#include "main/addfeedbar.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "pane_test_support.h"
#include "support/http_test_server.h"

using namespace panetest;
using testsupport::HttpExchange;

namespace {

// One entry for each report of a processed feed. The folder pointer is copied out of the request's
// extension before that is deleted, so tests can compare it with the root folder.
struct Processed {
    std::string url;
    int32_t feedId;
    kelpo::TFolder *folder;
};

// The members depend on each other in this order: host is initialised from e, and the tree and bar
// made in SetUp take references to e, state and host. A member moved above one it uses would be
// built too early.
struct AddFeedBarTest : ::testing::Test {
    EngineOnFile e;
    RecordingHost host{*e, (e.dir / "data").string() + "/"};
    TFeedTreeState state;
    std::unique_ptr<TFeedTree> tree;
    std::unique_ptr<TAddFeedBar> bar;
    testsupport::HttpTestServer server;
    std::vector<Processed> processed;
    std::vector<std::string> discovered; // page address of each discovery

    // Serves the pages and feeds first, then builds the tree and the bar, then hooks the engine.
    // The last callback uses bar, so the bar has to exist before any feed is requested.
    void SetUp() override {
        const std::string feed = testsupport::readFile(testsupport::dataFile("feeds/rss20_full.xml"));
        for (const char *page : {"two_feeds", "one_feed", "self_announcing"}) {
            const std::string html =
                testsupport::readFile(testsupport::dataFile(std::string("discovery/") + page + ".html"));
            // The html is captured by copy because the handler runs long after this loop iteration
            // has ended.
            server.on(std::string("/") + page + ".html", [html](HttpExchange &ex) {
                ex.reply(200, html, {{"Content-Type", "text/html; charset=utf-8"}});
            });
        }
        const std::string self =
            testsupport::readFile(testsupport::dataFile("discovery/self_announcing.html"));
        // The same page as /self_announcing.html under a second path. A test can enter by one
        // address and count the requests for the other.
        server.on("/self.html", [self](HttpExchange &ex) {
            ex.reply(200, self, {{"Content-Type", "text/html; charset=utf-8"}});
        });
        // All three paths answer with one feed document, so the tests tell the subscriptions apart
        // by address and request count, not by content.
        for (const char *path : {"/posts.xml", "/comments.xml", "/feed.xml"})
            server.on(path, [feed](HttpExchange &ex) {
                ex.reply(200, feed, {{"Content-Type", "application/rss+xml"}});
            });
        tree = std::make_unique<TFeedTree>(*e, nullptr, state, host);
        // The tree is filled before the bar receives it, so a root folder and an All news node are
        // there to be used.
        tree->update_feedtree(false);
        bar = std::make_unique<TAddFeedBar>(*e, nullptr, host, tree.get());
        bar->resize(520, 220);
        // This callback owns userData: the folder is read out, then the extension is deleted. The
        // cast holds only while requests with user data carry a TAddFeedExt_. A null one is
        // recorded with a null folder.
        e->SetOnFeedProcessed([this](uint32_t, int32_t, const std::string &url, int32_t feedId,
                                     const std::string &, int32_t, kelpo::TFeedOpType, void *userData,
                                     int32_t, int32_t, kelpo::TErrorCategory, const std::string &,
                                     const kelpo::TDynIntArray &) {
            auto *ext = static_cast<kelpo::TAddFeedExt_ *>(userData);
            processed.push_back({url, feedId, ext ? ext->Folder : nullptr});
            delete ext;
        });
        // The page is recorded before the bar hears of it, because the bar may answer by
        // requesting the announced feed, and that can lead to another discovery.
        e->SetOnFeedAutoDiscovery(
            [this](const std::string &page, const kelpo::TStrings &urls, const kelpo::TStrings &titles) {
                discovered.push_back(page);
                bar->kelpo1FeedAutoDiscovery(page, urls, titles);
            });
    }
    // The workers stop first, as the callbacks above use the bar. After that nothing can report
    // into a bar or tree that is gone.
    void TearDown() override {
        e->StopWorkerThreads(true);
        bar.reset();
        tree.reset();
    }
    // Waits until the engine's workers have nothing left.
    void settle() {
        // An empty queue can be a gap between two steps, for example when a discovered page makes
        // the bar request its feed. So the loop runs 200 ms longer, with a condition that is never
        // true, and then the queue must be empty again. A failed assertion leaves this function
        // only, and the calling test goes on.
        ASSERT_TRUE(e.loop.runUntil([&] { return e->TotalQueueLength() == 0; }, std::chrono::seconds(30)));
        e.loop.runUntil([] { return false; }, std::chrono::milliseconds(200));
        ASSERT_TRUE(e.loop.runUntil([&] { return e->TotalQueueLength() == 0; }, std::chrono::seconds(30)));
    }
    // Compares the path without the query, so a request for /feed.xml?a=1&b=2 counts for
    // "/feed.xml".
    int requestsFor(const std::string &path) {
        int n = 0;
        for (const auto &r : server.requests())
            n += r.path == path ? 1 : 0;
        return n;
    }
    // Sends real key events, so the edit field reacts as it does to a user; setText would not emit
    // textEdited.
    void type(const std::string &text) {
        bar->edit_feedlocation->clear();
        QTest::keyClicks(bar->edit_feedlocation, QString::fromStdString(text));
    }
};

} // namespace

TEST_F(AddFeedBarTest, OpeningDisablesTheTreeAndTakesAnAddressFromTheClipboard) {
    QGuiApplication::clipboard()->setText("  https://example.org/feed.xml and more words");
    bar->action_showaddfeedpanelExecute();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(tree->tree_feeds->isEnabled());
    EXPECT_EQ(host.name.text(), "Add feed");
    EXPECT_EQ(bar->edit_feedlocation->text(), "https://example.org/feed.xml");
    // isVisibleTo asks whether the image would show if the bar did, so the answer doesn't depend
    // on the bar's own parents.
    EXPECT_TRUE(bar->Image5->isVisibleTo(bar.get()));
    EXPECT_TRUE(bar->button_add->isEnabled());
    QTest::mouseClick(bar->Image5, Qt::LeftButton);
    EXPECT_EQ(bar->edit_feedlocation->text(), "");
    EXPECT_FALSE(bar->Image5->isVisibleTo(bar.get()));

    // The clipboard changes before the bar closes, so the next opening finds no address there. The
    // focused node gives the cancel button a name to put back in place of "Add feed".
    QGuiApplication::clipboard()->setText("no address here");
    tree->SetFocusedNode(tree->AllNewsNode());
    QTest::mouseClick(bar->button_cancel, Qt::LeftButton);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(tree->tree_feeds->isEnabled());
    EXPECT_EQ(host.name.text(), "All news");
    // The field must come up empty: neither the words on the clipboard nor an address from the
    // first opening may be left in it.
    bar->action_showaddfeedpanelExecute();
    EXPECT_EQ(bar->edit_feedlocation->text(), "");
}

TEST_F(AddFeedBarTest, OkQueuesTheTrimmedResolvedAddressIntoTheRootFolder) {
    bar->action_showaddfeedpanelExecute();
    // Return on an empty field starts nothing, which shows in the add button staying enabled.
    QTest::keyClick(bar->edit_feedlocation, Qt::Key_Return); // nothing to subscribe to
    EXPECT_TRUE(bar->button_add->isEnabled());
    // Blanks at both ends and an escaped ampersand: "  .../feed.xml?a=1&amp;b=2  " has to be
    // requested as .../feed.xml?a=1&b=2.
    type("  " + server.url("/feed.xml") + "?a=1&amp;b=2  ");
    QTest::keyClick(bar->edit_feedlocation, Qt::Key_Return);
    // Checked before settle, while the request is still on its way. Once the event loop has run,
    // the bar may have left its busy state.
    EXPECT_FALSE(bar->button_add->isEnabled()); // busy
    EXPECT_TRUE(bar->image_animation->isVisibleTo(bar.get()));
    settle();
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].url, server.url("/feed.xml") + "?a=1&b=2");
    EXPECT_GT(processed[0].feedId, 0);
    EXPECT_EQ(processed[0].folder, e->FolderManagement->RootFolder());
    EXPECT_EQ(requestsFor("/feed.xml"), 1);
    // The server's view of the address: the entity was resolved before the request went out, not
    // just in the reported address.
    EXPECT_EQ(server.requests().back().query, "a=1&b=2");
}

TEST_F(AddFeedBarTest, AnAddressAlreadyStoredIsRefused) {
    e.addFeed("Stored", server.url("/feed.xml"));
    bar->action_showaddfeedpanelExecute();
    // The stored address is /feed.xml in lower case. Upper case in both the path and the scheme
    // shows that the comparison with the database ignores case.
    std::string upper = server.url("/FEED.XML");
    upper.replace(0, 4, "HTTP");
    type(upper);
    QTest::mouseClick(bar->button_add, Qt::LeftButton);
    ASSERT_EQ(host.warnings.size(), 1u);
    EXPECT_EQ(host.warnings[0], "You have already subscribed to this feed and it exists in database");
    EXPECT_TRUE(bar->button_add->isEnabled());
    // Lets the workers run dry before looking for requests. Without it a wrongly queued download
    // would not have reached the server yet and the test would pass.
    settle();
    EXPECT_TRUE(processed.empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AddFeedBarTest, HostileAddressesEndInTheErrorLineWithoutARequest) {
    // Three schemes that are not web addresses, and one good address spoilt by a control
    // character. In "\x01x" the escape ends before the x, which is no hex digit, so the text holds
    // character 1 followed by an x.
    for (const std::string &address :
         {std::string("javascript:alert(1)"), std::string("file:///etc/passwd"),
          std::string("ftp://127.0.0.1/feed"), server.url("/feed.xml") + "\x01x"}) {
        // Opened anew for each address, so the error line seen below comes from this address and
        // not from the one before.
        bar->action_showaddfeedpanelExecute();
        bar->edit_feedlocation->setText(QString::fromStdString(address));
        bar->button_addClick();
        EXPECT_TRUE(bar->panel_error->isVisibleTo(bar.get())) << address;
        EXPECT_EQ(bar->panel_error->text(), "Error adding feed : Invalid URL !") << address;
        EXPECT_EQ(bar->height(), 100);
        EXPECT_TRUE(bar->button_add->isEnabled());
    }
    settle();
    EXPECT_TRUE(processed.empty());
    EXPECT_TRUE(server.requests().empty());
    // A host with a port is no scheme.
    bar->edit_feedlocation->setText(QString::fromStdString(server.url("/feed.xml").substr(7)));
    bar->button_addClick();
    settle();
    EXPECT_EQ(processed.size(), 1u);
}

TEST_F(AddFeedBarTest, APageWithTwoFeedsListsThemForTheUserToChoose) {
    bar->action_showaddfeedpanelExecute();
    type(server.url("/two_feeds.html"));
    QTest::mouseClick(bar->button_add, Qt::LeftButton);
    settle();
    ASSERT_EQ(discovered.size(), 1u);
    // The engine may report the page itself as processed. Such an entry has an id below 1, which
    // means no feed was stored.
    EXPECT_TRUE(processed.empty() || processed[0].feedId < 1); // nothing subscribed yet
    ASSERT_EQ(bar->list_foundfeeds->count(), 2);
    EXPECT_TRUE(bar->panel_foundfeeds->isVisibleTo(bar.get()));
    EXPECT_FALSE(bar->image_animation->isVisibleTo(bar.get()));
    EXPECT_EQ(bar->list_foundfeeds->item(0)->text(), "Posts");
    EXPECT_EQ(bar->list_foundfeeds->item(1)->text(), "Comments <b>all</b>"); // shown as text
    EXPECT_EQ(requestsFor("/posts.xml"), 0);
    // A picture is saved only when the environment names a folder. The bar is shown and the events
    // are processed first, so the grab sees the finished layout.
    if (const char *dir = std::getenv("NYRVO_SCREENSHOT_DIR")) {
        bar->show();
        QApplication::processEvents();
        bar->grab().save(QString::fromUtf8(dir) + "/addfeedbar.png");
    }

    // List items are no widgets, so the click goes to the viewport at the centre of the second
    // item's rectangle.
    const QRect second = bar->list_foundfeeds->visualItemRect(bar->list_foundfeeds->item(1));
    QTest::mouseClick(bar->list_foundfeeds->viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(bar->edit_feedlocation->text().toStdString(), server.url("/comments.xml"));
    // Drops what the page request reported, so that the size below counts the chosen feed alone.
    processed.clear();
    QTest::mouseClick(bar->button_add, Qt::LeftButton);
    settle();
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].url, server.url("/comments.xml"));
    EXPECT_GT(processed[0].feedId, 0);
}

TEST_F(AddFeedBarTest, APageWithOneFeedIsSubscribedOnceWithoutAsking) {
    bar->action_showaddfeedpanelExecute();
    type(server.url("/one_feed.html"));
    QTest::mouseClick(bar->button_add, Qt::LeftButton);
    settle();
    EXPECT_EQ(discovered.size(), 1u);
    EXPECT_EQ(requestsFor("/posts.xml"), 1);
    int subscribed = 0;
    // Counts stored entries for the announced address only. An entry for the page itself may be in
    // the list too and must not count as a subscription.
    for (const Processed &p : processed)
        subscribed += p.feedId > 0 && p.url == server.url("/posts.xml") ? 1 : 0;
    EXPECT_EQ(subscribed, 1);
    EXPECT_FALSE(bar->panel_foundfeeds->isVisibleTo(bar.get()));
}

TEST_F(AddFeedBarTest, APageAnnouncingItselfIsListedNotFetchedForEver) {
    bar->action_showaddfeedpanelExecute();
    type(server.url("/self_announcing.html"));
    QTest::mouseClick(bar->button_add, Qt::LeftButton);
    settle();
    // The page, then its one link once; that answer is listed.
    EXPECT_EQ(discovered.size(), 2u);
    // The typed page leads to /self.html, which announces itself again. A single request for it
    // shows that the second discovery was listed and not followed.
    EXPECT_EQ(requestsFor("/self.html"), 1);
    ASSERT_EQ(bar->list_foundfeeds->count(), 1);
    EXPECT_EQ(bar->list_foundfeeds->item(0)->text(), "This page");
    EXPECT_TRUE(bar->button_add->isEnabled());
    // The user's next request may subscribe without asking again.
    type(server.url("/one_feed.html"));
    // Following a lone link is held back once per request, not for good: this page's one feed is
    // fetched with no choice to make.
    bar->button_addClick();
    settle();
    EXPECT_EQ(requestsFor("/posts.xml"), 1);
}

TEST_F(AddFeedBarTest, HandedOverAddressesLoseTheirFeedPrefix) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"feed://example.org/rss", "example.org/rss"},
        {"feed:https://example.org/rss", "https://example.org/rss"},
        // Only a leading scheme goes: the cut at the first "feed:" anywhere turned the last one into "rss".
        {"feed://feed:http://example.org/rss", "feed:http://example.org/rss"},
        {"http://example.org/?f=feed:rss", "http://example.org/?f=feed:rss"},
        {"http://example.org/rss", "http://example.org/rss"},
    };
    // Opening the bar can take an address from the clipboard. It is emptied so that the field can
    // only hold what was handed over.
    QGuiApplication::clipboard()->clear();
    for (const Case &c : cases) {
        bar->OpenWithAddress(c.in);
        EXPECT_EQ(bar->edit_feedlocation->text().toStdString(), c.out) << c.in;
    }
    EXPECT_TRUE(processed.empty());
}

TEST_F(AddFeedBarTest, TheBrowserButtonSubscribesAtOnceOnlyToAPageOfSeveralFeeds) {
    // With a count of 1 the address is just put into the field and the user still has to confirm.
    // With 2, as below, the page is requested at once and its feeds are listed.
    bar->NyrvoButton5Click(server.url("/feed.xml"), 1);
    EXPECT_EQ(bar->edit_feedlocation->text().toStdString(), server.url("/feed.xml"));
    settle();
    EXPECT_TRUE(processed.empty());
    bar->NyrvoButton5Click(server.url("/two_feeds.html"), 2);
    settle();
    EXPECT_EQ(bar->list_foundfeeds->count(), 2);
    // The Help items stay hidden while their addresses are not set.
    bar->ShowHelpItems();
    EXPECT_FALSE(bar->SubscribetoNyrvonews1->isVisible());
    EXPECT_FALSE(bar->SubscribetoNyrvoDevelopmentblog1->isVisible());
}
