// The whole main window driven as a user would: a fresh data folder, a feed subscribed through the
// add-feed bar from a local web server, its headlines in the list, an article clicked and rendered
// and marked read, then the program closed and started again on the same folder.
#include "main/mainwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QTreeView>
#include <QWebEnginePage>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "WebBrowserFix.h"
#include "kelpo.h"
#include "kelpo_Utilities.h"
#include "main/programentry.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Three items with fixed dates; each description carries a word found nowhere else.
const char *kFeed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel>
<title>Local test feed</title><link>http://127.0.0.1/</link><description>Feed of the test</description>
<item><title>First headline</title><link>http://127.0.0.1/1</link><guid>item-1</guid>
<pubDate>Mon, 21 Dec 2026 08:00:00 GMT</pubDate><description>Body of the first: marigold</description></item>
<item><title>Second headline</title><link>http://127.0.0.1/2</link><guid>item-2</guid>
<pubDate>Tue, 22 Dec 2026 08:00:00 GMT</pubDate><description>Body of the second: &lt;b&gt;quokka&lt;/b&gt;</description></item>
<item><title>Third headline</title><link>http://127.0.0.1/3</link><guid>item-3</guid>
<pubDate>Wed, 23 Dec 2026 08:00:00 GMT</pubDate><description>Body of the third: zeppelin</description></item>
</channel></rss>)";

// Only the path is worked on: the first parent_path drops the "x" and the next two climb two
// directories, so the source root is taken to lie two levels above the test data folder. If that
// folder moves, the number of steps here must change with it.
fs::path sourceRoot() {
    return testsupport::dataFile("x").parent_path().parent_path().parent_path();
}

// The order of the members matters. home is built first, because the environment values and
// program are derived from it, and so it is also destroyed last. The windows are locals of the
// test bodies, which means they are gone before messages, the list their hook writes to, and
// before the server.
class EndToEnd : public ::testing::Test {
protected:
    TempDir home;
    // These four are set while the fixture is constructed, before a test can build a window. Each
    // points into home, so what is looked up through them lands in this test's own folder and not
    // in the user's.
    ScopedEnv homeEnv{"HOME", home.path().string()};
    ScopedEnv dataEnv{"XDG_DATA_HOME", (home / "data").string()};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv cacheEnv{"XDG_CACHE_HOME", (home / "cache").string()};
    // Kept in the fixture and not in start(), so that a second start within one test is given the
    // same program folder as the first.
    fs::path program = home / "program";
    testsupport::HttpTestServer server;
    // The texts that reach ShowMessage, from each window the test starts. The list is not emptied
    // between two starts, so finding it empty at the end of a test speaks for both runs.
    QStringList messages;

    void SetUp() override {
        // The program's folder with the real style sheets and translations.
        fs::create_directories(program);
        // Without the recursive option fs::copy would take just the files lying directly in each
        // folder and leave out what is in its subfolders.
        for (const char *folder : {"stylesheet", "localizations"})
            fs::copy(sourceRoot() / folder, program / folder, fs::copy_options::recursive);
        server.on("/feed.xml", [](testsupport::HttpExchange &ex) {
            ex.reply(200, kFeed, {{"Content-Type", "application/rss+xml"}});
        });
        // The clipboard belongs to the application and not to the fixture, so text left there by
        // one test would still be there for the next.
        QGuiApplication::clipboard()->clear();
    }

    // Builds and shows one main window; the caller owns it. The ShowMessage hook is set before
    // FormCreate, so a message raised during creation is recorded too. The close action is written
    // after FormCreate, through the engine's configuration, and before a test can call close().
    std::unique_ptr<Tform_Main> start() {
        TStartupContext context;
        context.programFolder = program.string();
        context.programName = "nyrvo";
        auto form = std::make_unique<Tform_Main>(context);
        form->ShowMessage = [this](const QString &text, QMessageBox::Icon) { messages << text; };
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with
        // a result does not allow. A failed creation is therefore reported with the recorded
        // messages and the function goes on.
        EXPECT_TRUE(form->FormCreate()) << messages.join("\n").toStdString();
        // As a user who told the close question to remember "Close application".
        form->kelpo1->Configuration->WriteString("closeaction", "1");
        form->ShowAfterStartup();
        // The tests click at positions taken from the layout, so the window has to be exposed
        // before it is handed out.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        return form;
    }

    // Searches the list's model by exact title and gives null when no row matches, which the tests
    // use as the condition to poll on. A row of another kind is passed over before its Article is
    // looked at, and the walk is told to stop, by returning false, once a match is held.
    static THeadlineNode *articleRow(Tform_Main &form, const std::string &title) {
        THeadlineNode *found = nullptr;
        form.pane_headlines->Model->Walk([&](THeadlineNode *node) {
            if (node->Data.Kind == cHeadlineArticleRow && node->Data.Article &&
                node->Data.Article->Title == title)
                found = node;
            return found == nullptr;
        });
        return found;
    }

    // The callback has no result with which to end the walk, so the test of found makes the first
    // node with the caption win when several share it. Null means that there is none.
    static TFeedTreeNode *treeNode(Tform_Main &form, const std::string &caption) {
        TFeedTreeNode *found = nullptr;
        form.pane_feedtree->ForEachNode([&](TFeedTreeNode *node) {
            if (!found && node->Data.Caption == caption)
                found = node;
        });
        return found;
    }

    // Turns the page's asynchronous toPlainText into a plain call: the wait runs the event loop
    // until the callback has filled the optional, for at most 10 seconds. On a timeout the result
    // is a null string, which contains no word, so a caller that polls simply tries again.
    static QString pageText(Tform_Main &form) {
        // Shared: an answer arriving after the wait gave up has somewhere to go.
        auto answer = std::make_shared<std::optional<QString>>();
        form.WebBrowser1->page()->toPlainText([answer](const QString &t) { *answer = t; });
        if (!QTest::qWaitFor([&] { return answer->has_value(); }, 10000))
            return {};
        // The first star goes through the shared pointer, the second through the optional, which
        // is known to hold a value here.
        return **answer;
    }

    // Another row, then the row again: the selection opens it.
    static void openAgain(Tform_Main &form, THeadlineNode *row) {
        // The view keeps the selection and the current index apart, so both are cleared. The click
        // that follows is then a change even when this row was the current one; clicking a row
        // that is already selected would change nothing.
        QTreeView *view = form.pane_headlines->tree_items;
        view->clearSelection();
        view->setCurrentIndex(QModelIndex());
        click(view, form.pane_headlines->Model->IndexOf(row, cColTitle));
    }

    // The steps build on each other: a row in a collapsed group has no visible rectangle, so its
    // parent is expanded first, and the scrolling comes before the rectangle is read. Only the
    // direct parent is expanded, which suits articles one level below their group. The click goes
    // to the viewport because visualRect is in its coordinates.
    static void click(QTreeView *view, const QModelIndex &index) {
        if (index.parent().isValid())
            view->expand(index.parent());
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
    }
};

TEST_F(EndToEnd, SubscribeReadAnArticleAndFindItReadAfterARestart) {
    {
        // The enclosing block bounds the life of the first window: it is closed and then destroyed
        // at the closing brace, so the second start below does not share the folder with a window
        // still alive.
        auto form = start();
        ASSERT_NE(form->pane_feedtree, nullptr);
        // The start lands on a node of the new tree.
        ASSERT_NE(form->pane_feedtree->FocusedNode(), nullptr);
        // The date groups are taken from a fixed "now".
        form->pane_headlines->SetClock([] { return kelpo::EncodeDateTime(2026, 12, 27, 12, 0, 0, 0); });

        // New feed on the toolbar opens the bar in place of the article pane.
        QAction *newFeed = form->toolbar_main->findChild<QAction *>("NEwnewssource1");
        // The action is looked up by its object name, and findChild gives null when nothing bears
        // it. The assertion ends the test here instead of passing null on to the toolbar.
        ASSERT_NE(newFeed, nullptr);
        // widgetForAction gives the button the toolbar shows for the action. Clicking it tests the
        // way from the button to the action, which trigger() would skip.
        QTest::mouseClick(form->toolbar_main->widgetForAction(newFeed), Qt::LeftButton);
        EXPECT_EQ(form->stack_right->currentWidget(), form->panel_addfeedbar);
        EXPECT_EQ(form->label_name->text(), "Add feed");
        QTest::keyClicks(form->edit_addfeedaddress, QString::fromStdString(server.url("/feed.xml")));
        QTest::mouseClick(form->pane_addfeedbar->button_add, Qt::LeftButton);

        // The feed's smart feed appears, is chosen, and its headlines fill the list.
        ASSERT_TRUE(QTest::qWaitFor([&] { return articleRow(*form, "Third headline") != nullptr; }, 60000))
            << messages.join("\n").toStdString();
        // The node is sought by the channel's own title from the XML, not by the address that was
        // typed, so finding it shows that the title was taken from the feed.
        TFeedTreeNode *node = treeNode(*form, "Local test feed");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(form->pane_feedtree->FocusedNode(), node);
        EXPECT_EQ(form->stack_right->currentWidget(), form->page_articles);
        EXPECT_EQ(form->label_name->text(), "Local test feed");
        EXPECT_TRUE(form->pane_feedtree->tree_feeds->isEnabled());
        for (const char *title : {"First headline", "Second headline"})
            EXPECT_NE(articleRow(*form, title), nullptr) << title;

        // A click on the second headline renders its page through the style sheet and marks it read.
        THeadlineNode *row = articleRow(*form, "Second headline");
        ASSERT_NE(row, nullptr);
        // Taken before the click, so that the read mark checked further down can be put down to
        // the click.
        EXPECT_NE(row->Data.Article->ReadStatus, kelpo::cmarkAsRead);
        click(form->pane_headlines->tree_items, form->pane_headlines->Model->IndexOf(row, cColTitle));
        // The page is named after the article's id: with Id 7 the browser is expected to stand at
        // article7.htm.
        const int32_t articleId = row->Data.Article->Id;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The file name is compared first, so the slower question for the text is asked
                // only once the browser stands at the right page.
                return form->WebBrowser1->url().fileName() ==
                           QStringLiteral("article%1.htm").arg(articleId) &&
                       pageText(*form).contains("quokka");
            },
            30000))
            << form->WebBrowser1->url().toString().toStdString();
        const QString text = pageText(*form);
        EXPECT_TRUE(text.contains("Second headline"));
        // The feed carries the tags as &lt;b&gt;, which XML parsing turns into real markup. A page
        // that escaped them again would show them as text.
        EXPECT_FALSE(text.contains("<b>")); // the markup is rendered, not shown
        // "marigold" stands in the first item alone, so its absence shows that the neighbouring
        // article is not part of this page.
        EXPECT_FALSE(text.contains("marigold"));
        EXPECT_EQ(row->Data.Article->ReadStatus, kelpo::cmarkAsRead);
        EXPECT_NE(articleRow(*form, "First headline")->Data.Article->ReadStatus, kelpo::cmarkAsRead);

        QTest::qWait(200);
        fs::create_directories("/tmp/nyrvo-screens");
        form->grab().save("/tmp/nyrvo-screens/endtoend-article.png");
        form->close();
    }

    // Started again on the same folder: the feed is there and the article read, the others not.
    auto form = start();
    // Nothing is subscribed in this run, so the node can only come from what the first run stored
    // in the folder.
    TFeedTreeNode *node = treeNode(*form, "Local test feed");
    ASSERT_NE(node, nullptr);
    // Here the node is focused by a call and not by a click; the list is still expected to fill
    // from the change of focus.
    form->pane_feedtree->SetFocusedNode(node);
    ASSERT_TRUE(QTest::qWaitFor([&] { return articleRow(*form, "Second headline") != nullptr; }, 30000));
    EXPECT_EQ(articleRow(*form, "Second headline")->Data.Article->ReadStatus, kelpo::cmarkAsRead);
    for (const char *title : {"First headline", "Third headline"})
        EXPECT_NE(articleRow(*form, title)->Data.Article->ReadStatus, kelpo::cmarkAsRead) << title;
    EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
    form->close();
}

// With "All news" selected, as the start leaves it, the tree is built again (as an import of
// subscriptions does) and "Update all feeds" is clicked: the new headlines are listed under "All news".
TEST_F(EndToEnd, AfterAnUpdateWithAllNewsSelectedItsHeadlinesAreListed) {
    // The second feed is made from the first by renaming, so that the two differ in guids and
    // titles: "item-1" becomes "other item-1" and "First headline" becomes "other First headline".
    // The channel title stays the same in both.
    server.on("/second.xml", [](testsupport::HttpExchange &ex) {
        std::string xml = kFeed;
        for (const char *from : {"item-", "First headline", "Second headline", "Third headline"}) {
            const std::string to = std::string("other ") + from;
            // The new text contains the old one, so the search goes on behind the whole
            // replacement. Starting again at the same place would find "item-" inside "other
            // item-" and never end.
            for (size_t at = xml.find(from); at != std::string::npos; at = xml.find(from, at + to.size()))
                xml.replace(at, std::string(from).size(), to);
        }
        ex.reply(200, xml, {{"Content-Type", "application/rss+xml"}});
    });
    auto form = start();
    // The clock stands on 27 December 2026, four days after the newest item and six after the
    // oldest, so the date groups do not depend on the day the test is run.
    form->pane_headlines->SetClock([] { return kelpo::EncodeDateTime(2026, 12, 27, 12, 0, 0, 0); });
    // The rest of the test rests on this: no node is chosen by hand, so "All news" has to be the
    // focus from the start.
    ASSERT_EQ(form->pane_feedtree->FocusedNode(), form->pane_feedtree->AllNewsNode());
    kelpo::Tkelpo &engine = *form->kelpo1;
    kelpo::TFolder *folder = engine.FolderManagement->NewFolder("Imported");
    engine.FolderManagement->RootFolder()->AddSubFolder(folder);
    // Each feed gets a record in the store and a smart feed in the new folder, made directly
    // instead of through the add-feed bar. The smart feed has one child condition,
    // articles.feed_id equal to the id just inserted, so it selects that feed's articles and no
    // others.
    for (const char *path : {"/feed.xml", "/second.xml"}) {
        const int32_t id = engine.InsertFeedRecord(path, server.url(path));
        ASSERT_GT(id, 0);
        kelpo::TFilter *smart = engine.NewFilter();
        smart->Field = path;
        kelpo::TFilter *condition = engine.NewFilter();
        condition->Field = "articles.feed_id";
        condition->Operator = kelpo::cFoEqual;
        condition->DataType = kelpo::cFdInteger;
        condition->AddValue(std::to_string(id));
        smart->Children.Add(condition);
        folder->AddFilter(smart);
    }
    // The folder and its smart feeds are complete and saved before the window is told to build its
    // tree again.
    engine.FolderManagement->SaveTree();
    form->update_feedtree(true);
    EXPECT_EQ(form->label_name->text(), "All news");

    QAction *update = form->toolbar_main->findChild<QAction *>("Updateallfeeds2");
    ASSERT_NE(update, nullptr);
    QTest::mouseClick(form->toolbar_main->widgetForAction(update), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // One headline of each feed must be listed. Titles are compared whole, so "other Third
            // headline" cannot stand in for "Third headline".
            return articleRow(*form, "Third headline") != nullptr &&
                   articleRow(*form, "other Third headline") != nullptr;
        },
        60000))
        << messages.join("\n").toStdString();
    // AllNewsNode is asked again instead of comparing with a pointer from before, since the tree
    // was rebuilt in between.
    EXPECT_EQ(form->pane_feedtree->FocusedNode(), form->pane_feedtree->AllNewsNode());
    EXPECT_EQ(form->label_name->text(), "All news");
    EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
    form->close();
}

// A reader's day: dozens of feeds in folders, hundreds of headlines. A folder shows the articles of
// every feed in it; the three layouts arrange the same panes. Screenshots go to /tmp/nyrvo-screens.
TEST_F(EndToEnd, FeedsInFoldersFillTheListPerFolderInEveryLayout) {
    const char *folders[] = {"News", "Technology", "Science", "Blogs"};
    const char *topics[] = {"Harbour", "Compiler", "Orbit",   "Garden",
                            "Railway", "Library",  "Glacier", "Market"};
    // Four folders of 8 feeds with 12 items each make 384 headlines, 96 of them in each folder.
    constexpr int kFeedsPerFolder = 8, kItems = 12;
    for (int f = 0; f < 4; ++f)
        for (int n = 0; n < kFeedsPerFolder; ++n) {
            const std::string name = std::string(folders[f]) + " - " + topics[n] + " weekly";
            std::string xml =
                "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\"><channel><title>" + name +
                "</title><link>http://127.0.0.1/</link><description>d</description>";
            for (int i = 1; i <= kItems; ++i) {
                const std::string id = std::to_string(f) + "-" + std::to_string(n) + "-" + std::to_string(i);
                // Worked through for f = 1, n = 1, i = 3: the topic is number (1 + 3) % 8 = 4, so
                // the title reads "Railway report 3 from Technology - Compiler weekly" with the id
                // 1-1-3. The date is 03 Dec 2026 03:15; taking i % 10 for the hour keeps it at two
                // digits, so item 12 gets 02:15.
                xml +=
                    "<item><title>" + std::string(topics[(n + i) % 8]) + " report " + std::to_string(i) +
                    " from " + name + "</title><link>http://127.0.0.1/a/" + id + "</link><guid>" + id +
                    "</guid><pubDate>" + (i < 10 ? "0" : "") + std::to_string(i) + " Dec 2026 0" +
                    std::to_string(i % 10) + ":15:00 GMT</pubDate><description>&lt;p&gt;The " + topics[n] +
                    " desk reports on item " + id +
                    ".&lt;/p&gt;&lt;p&gt;A second paragraph with &lt;a href=\"http://127.0.0.1/more\"&gt;a "
                    "link&lt;/a&gt; and more text to read.&lt;/p&gt;</description></item>";
            }
            xml += "</channel></rss>";
            // The handler holds its own copy of the XML, because the string built in this pass of
            // the loop is gone when the request comes.
            server.on("/f" + std::to_string(f) + "-" + std::to_string(n) + ".xml",
                      [xml](testsupport::HttpExchange &ex) {
                          ex.reply(200, xml, {{"Content-Type", "application/rss+xml"}});
                      });
        }

    auto form = start();
    form->resize(1280, 800);
    form->pane_headlines->SetClock([] { return kelpo::EncodeDateTime(2026, 12, 27, 12, 0, 0, 0); });
    kelpo::TFolder *root = form->kelpo1->FolderManagement->RootFolder();
    std::vector<kelpo::TFolder *> made;
    for (const char *name : folders) {
        kelpo::TFolder *folder = form->kelpo1->FolderManagement->NewFolder(name);
        root->AddSubFolder(folder);
        made.push_back(folder);
    }
    form->kelpo1->FolderManagement->SaveTree();
    // All 32 subscriptions are asked for in one go, without waiting between them, so the engine
    // has a real queue to work through.
    for (int f = 0; f < 4; ++f)
        for (int n = 0; n < kFeedsPerFolder; ++n)
            form->kelpo1->AddFeed(server.url("/f" + std::to_string(f) + "-" + std::to_string(n) + ".xml"),
                                  made[static_cast<size_t>(f)], nullptr, "", 0);
    // Each subscription puts its smart feed into the folder it was asked for.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Two things are awaited: that each folder holds at least its 8 smart feeds, and that
            // the engine's queue is empty. The test goes on only when both are true in the same
            // look.
            for (kelpo::TFolder *folder : made)
                if (static_cast<int>(folder->Filters.size()) < kFeedsPerFolder)
                    return false;
            return form->kelpo1->TotalQueueLength() == 0;
        },
        120000));
    TFeedTreeNode *technology = treeNode(*form, "Technology");
    ASSERT_NE(technology, nullptr);
    form->pane_feedtree->tree_feeds->expand(form->pane_feedtree->Model()->indexOf(technology));
    QTest::mouseClick(
        form->pane_feedtree->tree_feeds->viewport(), Qt::LeftButton, {},
        form->pane_feedtree->tree_feeds->visualRect(form->pane_feedtree->Model()->indexOf(technology))
            .center());
    int rows = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The condition runs many times, so the count starts from zero each time. Only article
            // rows are added up, as group rows are in the same model; the goal is 8 * 12 = 96.
            // rows lives outside the lambda so that a timeout can report the last count.
            rows = 0;
            form->pane_headlines->Model->Walk([&](THeadlineNode *node) {
                rows += node->Data.Kind == cHeadlineArticleRow ? 1 : 0;
                return true;
            });
            return rows == kFeedsPerFolder * kItems;
        },
        30000))
        << rows;
    EXPECT_EQ(form->label_name->text(), "Technology");
    THeadlineNode *row = articleRow(*form, "Railway report 3 from Technology - Compiler weekly");
    ASSERT_NE(row, nullptr);
    click(form->pane_headlines->tree_items, form->pane_headlines->Model->IndexOf(row, cColTitle));
    // The text is searched for a part, so the item must have an id that does not begin a longer
    // one: "item 1-1-1" would also be found in "item 1-1-10", while 1-1-3 has no such neighbour.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pageText(*form).contains("item 1-1-3"); }, 30000));
    fs::create_directories("/tmp/nyrvo-screens");
    QTest::qWait(300);
    form->grab().save("/tmp/nyrvo-screens/seeded-wide.png");

    // Classic: the list over the article, its stored height; Full: the folder's page alone.
    QTest::mouseClick(form->pane_articleview->img_v1, Qt::LeftButton);
    EXPECT_TRUE(form->layout_one->isChecked());
    EXPECT_EQ(form->splitter_articles->orientation(), Qt::Vertical);
    EXPECT_EQ(form->panel_headlines->height(), 200);
    openAgain(*form, row);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pageText(*form).contains("item 1-1-3"); }, 30000));
    QTest::qWait(300);
    form->grab().save("/tmp/nyrvo-screens/seeded-classic.png");
    QTest::mouseClick(form->pane_articleview->img_v3, Qt::LeftButton);
    EXPECT_TRUE(form->layout_three->isChecked());
    EXPECT_FALSE(form->panel_headlines->isVisible());
    // The last item of the folder's last feed, number 7, was never clicked. Its text in the
    // browser shows that the page now covers the folder and not the one article opened before.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pageText(*form).contains("item 1-7-12"); }, 30000));
    QTest::qWait(300);
    form->grab().save("/tmp/nyrvo-screens/seeded-full.png");
    EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
    form->close();
}

} // namespace

int main(int argc, char **argv) {
    // The order of these steps counts: this call comes before the application object exists, and
    // Qt reads QT_QPA_PLATFORM while that object is constructed. A platform already set in the
    // environment is kept, so the tests can also be watched on a real display.
    WebBrowserFix::PrepareBeforeApplication();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already taken its own options out of argv. This one application object serves
    // all tests of the program and outlives them.
    TNyrvoApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
