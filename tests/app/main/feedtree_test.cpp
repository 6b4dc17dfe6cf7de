// The feed tree on a real engine and database: the build with its cached counts, the folder filters,
// the one-feed tests, the filter handed to the headline list, hiding read feeds, the New button of the
// All news row and the feed icons.
#include "main/feedtree.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pane_test_support.h"
#include "support/http_test_server.h"

using namespace panetest;
using kelpo::TFilter;
using kelpo::TFolder;
namespace fs = std::filesystem;

namespace {

struct FeedTreeTest : ::testing::Test {
    EngineOnFile e;
    std::string dataFolder = (e.dir / "data").string() + "/";
    RecordingHost host{*e, dataFolder};
    TFeedTreeState state;
    std::unique_ptr<TFeedTree> tree;

    void SetUp() override {
        fs::create_directories(dataFolder);
        tree = std::make_unique<TFeedTree>(*e, nullptr, state, host);
        tree->KeyboardModifiers = [] { return Qt::KeyboardModifiers(); };
        tree->Now = [] { return QDateTime(QDate(2026, 12, 27), QTime(12, 0)); };
        tree->ProgramFolder = (e.dir / "program").string();
        tree->resize(260, 500);
    }
    void TearDown() override { tree.reset(); }

    kelpo::TFolder *root() { return e->FolderManagement->RootFolder(); }
    void save() { e->FolderManagement->SaveTree(); }
    TFeedTreeNode *top(size_t i) { return tree->Model()->Roots().at(i).get(); }
    TFeedTreeNode *find(const std::string &caption) {
        TFeedTreeNode *found = nullptr;
        tree->ForEachNode([&](TFeedTreeNode *n) {
            if (!found && n->Data.Caption == caption)
                found = n;
        });
        return found;
    }
    void click(TFeedTreeNode *node) {
        const QRect r = tree->tree_feeds->visualRect(tree->Model()->indexOf(node));
        QTest::mouseClick(tree->tree_feeds->viewport(), Qt::LeftButton, {}, QPoint(40, r.center().y()));
    }
};

// Root: folder News (sub-folder Tech with feed T; feed N), folder Empty, then feeds A and B.
struct SeededTree : FeedTreeTest {
    int32_t feedA = 0, feedB = 0, feedN = 0, feedT = 0;
    TFolder *news = nullptr, *tech = nullptr, *empty = nullptr;
    TFilter *filterA = nullptr, *filterB = nullptr, *filterN = nullptr, *filterT = nullptr;
    void SetUp() override {
        FeedTreeTest::SetUp();
        feedA = e.addFeed("A", "http://127.0.0.1:1/a");
        feedB = e.addFeed("B", "http://127.0.0.1:1/b");
        feedN = e.addFeed("N", "http://127.0.0.1:1/n");
        feedT = e.addFeed("T", "http://127.0.0.1:1/t");
        news = AddFolder(*e, root(), "News");
        tech = AddFolder(*e, news, "Tech");
        empty = AddFolder(*e, root(), "Empty");
        root()->AddFilter(filterA = FeedFilter(*e, "A", feedA));
        root()->AddFilter(filterB = FeedFilter(*e, "B &amp; more", feedB));
        news->AddFilter(filterN = FeedFilter(*e, "N", feedN));
        tech->AddFilter(filterT = FeedFilter(*e, "T", feedT));
        save();
    }
};

} // namespace

TEST_F(SeededTree, AllNewsFirstThenFoldersBeforeSmartFeeds) {
    tree->update_feedtree(false);
    auto &roots = tree->Model()->Roots();
    ASSERT_EQ(roots.size(), 5u);
    EXPECT_EQ(top(0)->Data.Kind, cNodeAllNews);
    EXPECT_EQ(top(0)->Data.Caption, "All news");
    EXPECT_EQ(top(0)->Data.Folder, root());
    ASSERT_EQ(top(0)->Data.Filter->Children.Count(), 1);
    TFilter *c = top(0)->Data.Filter->Children[0];
    EXPECT_EQ(c->Field, "articles.readstatus");
    EXPECT_EQ(c->Operator, kelpo::cFoIn);
    EXPECT_EQ(c->DataType, kelpo::cFdInteger);
    EXPECT_EQ(c->ValueCount(), 2);

    EXPECT_EQ(top(1)->Data.Caption, "News");
    EXPECT_EQ(top(1)->Data.Kind, cNodeFolder);
    EXPECT_EQ(top(1)->Data.Id, news->Id);
    EXPECT_EQ(top(2)->Data.Caption, "Empty");
    EXPECT_FALSE(top(2)->HasChildren);
    EXPECT_EQ(top(3)->Data.Filter, filterA); // the folder tree's own filter, not a copy
    EXPECT_EQ(top(3)->Data.Id, 0);
    EXPECT_EQ(top(4)->Data.Id, 1);
    EXPECT_EQ(top(4)->Data.Kind, cNodeSmartFeed);
    ASSERT_EQ(top(1)->Children.size(), 2u);
    EXPECT_EQ(top(1)->Children[0]->Data.Caption, "Tech"); // sub-folder before the folder's smart feed
    EXPECT_EQ(top(1)->Children[1]->Data.Caption, "N");
    EXPECT_EQ(top(1)->Children[0]->Children[0]->Data.Caption, "T");
    // Names show with their references resolved.
    EXPECT_EQ(tree->tree_feedsGetText(top(4), 0), "B & more");
}

TEST_F(SeededTree, CachedCountsServeOneStartAndAreStoredBackAsMissing) {
    e->setCustomVariable("allnews", "unreadcount", 0, "30");
    e->setCustomVariable("folder", "unreadcount", news->Id, "12");
    e->setCustomVariable("folder", "unreadcount", tech->Id, "5");
    e->setCustomVariable("folder", "unreadcount", empty->Id, "0");
    e->setCustomVariable("filter", "unreadcount", filterA->Id, "7");
    e->setCustomVariable("filter", "unreadcount", filterB->Id, "0");
    e->setCustomVariable("filter", "unreadcount", filterN->Id, "7");
    e->setCustomVariable("filter", "unreadcount", filterT->Id, "5");
    state.FShowUnreadCount = true;
    EXPECT_TRUE(tree->update_feedtree(false));
    tree->WaitForCountWriteBack(); // the counts are marked used off the user-interface thread
    EXPECT_TRUE(host.unreadcount.empty());
    EXPECT_FALSE(state.FRecountUnread);
    EXPECT_EQ(top(0)->Data.UnreadCount, 30);
    EXPECT_EQ(find("News")->Data.UnreadCount, 12);
    EXPECT_EQ(find("A")->Data.UnreadCount, 7);
    EXPECT_EQ(tree->tree_feedsGetText(find("A"), 1), "(7)");
    EXPECT_EQ(tree->tree_feedsGetText(find("B &amp; more"), 1), "");
    for (const auto &[type, id] : std::vector<std::pair<std::string, int32_t>>{
             {"allnews", 0}, {"folder", news->Id}, {"filter", filterA->Id}, {"filter", filterT->Id}})
        EXPECT_EQ(e.variable(type, "unreadcount", id), "-1") << type << " " << id;

    // The next start finds them all missing: the nodes show nothing and a recount is queued.
    EXPECT_FALSE(tree->update_feedtree(false));
    EXPECT_TRUE(state.FRecountUnread);
    ASSERT_EQ(host.unreadcount.size(), 1u);
    EXPECT_EQ(host.unreadcount[0].node, top(0));
    EXPECT_EQ(host.unreadcount[0].feedId, -1);
    EXPECT_EQ(tree->tree_feedsGetText(find("A"), 1), "");
}

TEST_F(SeededTree, AnUnusableCachedCountQueuesARecount) {
    for (const char *bad : {"abc", "-5", "", "99999999999"}) {
        e->setCustomVariable("allnews", "unreadcount", 0, "3");
        e->setCustomVariable("folder", "unreadcount", news->Id, "1");
        e->setCustomVariable("folder", "unreadcount", tech->Id, "1");
        e->setCustomVariable("folder", "unreadcount", empty->Id, "0");
        e->setCustomVariable("filter", "unreadcount", filterA->Id, "1");
        e->setCustomVariable("filter", "unreadcount", filterB->Id, bad);
        e->setCustomVariable("filter", "unreadcount", filterN->Id, "1");
        e->setCustomVariable("filter", "unreadcount", filterT->Id, "1");
        host.unreadcount.clear();
        EXPECT_FALSE(tree->update_feedtree(false)) << bad;
        tree->WaitForCountWriteBack(); // before the next round writes the same rows
        EXPECT_EQ(host.unreadcount.size(), 1u) << bad;
        EXPECT_EQ(find("B &amp; more")->Data.UnreadCount, -1) << bad;
        EXPECT_EQ(find("A")->Data.UnreadCount, 1) << bad;
    }
}

TEST_F(SeededTree, CtrlHeldReadsNoCachedCount) {
    e->setCustomVariable("folder", "unreadcount", news->Id, "12");
    e->setCustomVariable("filter", "unreadcount", filterA->Id, "7");
    tree->KeyboardModifiers = [] { return Qt::KeyboardModifiers(Qt::ControlModifier); };
    EXPECT_FALSE(tree->update_feedtree(false));
    EXPECT_TRUE(state.FRecountUnread);
    EXPECT_EQ(find("News")->Data.UnreadCount, -1);
    EXPECT_EQ(find("A")->Data.UnreadCount, -1);
    // Neither read nor written: the next start can still use them.
    EXPECT_EQ(e.variable("folder", "unreadcount", news->Id), "12");
    EXPECT_EQ(e.variable("filter", "unreadcount", filterA->Id), "7");
    EXPECT_EQ(host.unreadcount.size(), 1u);
}

TEST_F(SeededTree, ADatabaseGoneMidBuildLeavesTheNodesAndARecount) {
    e->setCustomVariable("filter", "unreadcount", filterA->Id, "7");
    e->SetConnected(false);
    EXPECT_FALSE(tree->update_feedtree(false));
    e->SetConnected(true);
    EXPECT_EQ(tree->Model()->Roots().size(), 5u);
    EXPECT_EQ(find("A")->Data.UnreadCount, -1);
    EXPECT_EQ(host.unreadcount.size(), 1u);
}

TEST_F(SeededTree, FolderExpandedStateAndNewsBarFilterAreTakenOnce) {
    e->setCustomVariable("folder", "expanded", news->Id, "1");
    e->setCustomVariable("filter", "lastseen", filterN->Id, "4711");
    state.FNewsbarFilterId = filterT->Id;
    tree->update_feedtree(false);
    EXPECT_TRUE(tree->tree_feeds->isExpanded(tree->Model()->indexOf(find("News"))));
    EXPECT_FALSE(tree->tree_feeds->isExpanded(tree->Model()->indexOf(find("Tech"))));
    EXPECT_EQ(find("N")->Data.LastSeen, 4711);
    ASSERT_EQ(host.newsbar.size(), 1u);
    EXPECT_EQ(host.newsbar[0], filterT);
    EXPECT_EQ(state.FNewsbarFilterId, -1);
    tree->update_feedtree(false);
    EXPECT_EQ(host.newsbar.size(), 1u);
}

TEST_F(FeedTreeTest, AFolderOf3000FeedsStandsForEveryOneOfThem) {
    // Before: ids past the 2,800th were dropped, so the folder showed and counted too little.
    const int32_t first = e.addFeed("first", "http://127.0.0.1:1/1");
    const int32_t middle = e.addFeed("middle", "http://127.0.0.1:1/2");
    const int32_t last = e.addFeed("last", "http://127.0.0.1:1/3");
    TFolder *big = AddFolder(*e, root(), "Big");
    for (int i = 0; i < 3000; ++i) {
        int32_t id = 100000 + i;
        if (i == 0)
            id = first;
        else if (i == 1500)
            id = middle;
        else if (i == 2999)
            id = last;
        big->AddFilter(FeedFilter(*e, "f" + std::to_string(i), id));
    }
    auto *other = new TFilter(nullptr, false, true); // a smart feed without conditions is left out
    other->Field = "nothing";
    big->AddFilter(other);
    e.addArticle(first, 0);
    e.addArticle(middle, 1);
    e.addArticle(last, 0);
    e.addArticle(last, 0);

    std::unique_ptr<TFilter> f = tree->generatefilterforfolder(big);
    ASSERT_EQ(f->Children.Count(), 5); // IN, OR, IN, OR, IN
    EXPECT_EQ(f->Children[0]->ValueCount(), 1400);
    EXPECT_EQ(f->Children[1]->Operator, kelpo::cFoOr);
    EXPECT_EQ(f->Children[2]->ValueCount(), 1400);
    EXPECT_EQ(f->Children[4]->ValueCount(), 200);
    kelpo::TDynIntArray ids;
    TFeedTree::GetAllFeedIdsFromFilter(f.get(), ids);
    EXPECT_EQ(ids.size(), 3000u);
    EXPECT_EQ(e->CountFilterArticles(f.get()), 4);
    EXPECT_EQ(e->CountUnreadArticles(f.get(), -1), 3);

    TFolder *hollow = AddFolder(*e, root(), "Hollow");
    auto *bare = new TFilter(nullptr, false, true);
    bare->Field = "bare";
    hollow->AddFilter(bare);
    EXPECT_EQ(tree->generatefilterforfolder(hollow)->Children.Count(), 0);
}

TEST_F(FeedTreeTest, SubFoldersAndOtherSmartFeedsJoinTheFolderFilterByOr) {
    const int32_t a = e.addFeed("a", "http://127.0.0.1:1/a");
    const int32_t b = e.addFeed("b", "http://127.0.0.1:1/b");
    TFolder *outer = AddFolder(*e, root(), "Outer");
    TFolder *inner = AddFolder(*e, outer, "Inner");
    inner->AddFilter(FeedFilter(*e, "b", b));
    outer->AddFilter(FeedFilter(*e, "a", a));
    TFilter *starred = e->NewFilter();
    starred->Field = "Starred";
    auto *flag = new TFilter(nullptr, false, true);
    flag->Field = "articles.flag";
    flag->Operator = kelpo::cFoEqual;
    flag->DataType = kelpo::cFdInteger;
    flag->AddValue("1");
    starred->Children.Add(flag);
    outer->AddFilter(starred);
    const int32_t c = e.addFeed("c", "http://127.0.0.1:1/c");
    e.addArticle(a, 0);
    e.addArticle(b, 0);
    e.addArticle(c, 1, 1); // only starred
    e.addArticle(c, 1, 0); // in none
    std::unique_ptr<TFilter> f = tree->generatefilterforfolder(outer);
    // inner folder, OR, copy of Starred, OR, IN (a)
    ASSERT_EQ(f->Children.Count(), 5);
    EXPECT_NE(f->Children[2], starred);
    EXPECT_EQ(e->CountFilterArticles(f.get()), 3);
    EXPECT_TRUE(TFeedTree::feedisinfolder(outer, 9999)); // Starred is not one feed
    EXPECT_TRUE(TFeedTree::feedisinfolder(inner, b));
    EXPECT_FALSE(TFeedTree::feedisinfolder(inner, a));
}

TEST(FeedTreeFilters, OneFeedTests) {
    auto cond = [](const std::string &field, uint8_t op, std::vector<std::string> values) {
        auto *c = new TFilter(nullptr, false, true);
        c->Field = field;
        c->Operator = op;
        c->DataType = kelpo::cFdInteger;
        for (auto &v : values)
            c->AddValue(v);
        return c;
    };
    auto joiner = [](uint8_t op) {
        auto *j = new TFilter(nullptr, false, true);
        j->Operator = op;
        return j;
    };
    struct Case {
        const char *name;
        std::vector<TFilter *> children;
        int32_t feed;
        int32_t feed2;
    };
    std::vector<Case> cases;
    cases.push_back({"feed 12 alone", {cond("articles.feed_id", kelpo::cFoEqual, {"12"})}, 12, 12});
    cases.push_back({"IN of one", {cond("Articles.Feed_ID", kelpo::cFoIn, {"12"})}, 12, 12});
    cases.push_back({"IN of two", {cond("articles.feed_id", kelpo::cFoIn, {"12", "13"})}, -1, -1});
    cases.push_back({"feed 12 AND title",
                     {cond("articles.feed_id", kelpo::cFoEqual, {"12"}), joiner(kelpo::cFoAnd),
                      cond("articles.title", kelpo::cFoContains, {"x"})},
                     -1,
                     12});
    cases.push_back({"feed 12 OR title",
                     {cond("articles.feed_id", kelpo::cFoEqual, {"12"}), joiner(kelpo::cFoOr),
                      cond("articles.title", kelpo::cFoContains, {"x"})},
                     -1,
                     -1});
    cases.push_back({"not equal", {cond("articles.feed_id", kelpo::cFoNotEqual, {"12"})}, -1, -1});
    cases.push_back({"no number", {cond("articles.feed_id", kelpo::cFoEqual, {"x12"})}, -1, -1});
    cases.push_back({"no conditions", {}, -1, -1});
    for (Case &c : cases) {
        TFilter top(nullptr, false, true);
        for (TFilter *child : c.children)
            top.Children.Add(child);
        EXPECT_EQ(TFeedTree::filterisfeed(&top), c.feed) << c.name;
        EXPECT_EQ(TFeedTree::filterisfeed2(&top), c.feed2) << c.name;
    }
    EXPECT_EQ(TFeedTree::filterisfeed(nullptr), -1);
    EXPECT_EQ(TFeedTree::filterisfeed2(nullptr), -1);
}

namespace {

// One feed with an unread, a read and a read starred article; the archive feed with two read ones.
struct FocusTree : FeedTreeTest {
    int32_t feed = 0, archive = 0;
    void SetUp() override {
        FeedTreeTest::SetUp();
        feed = e.addFeed("Feed", "http://127.0.0.1:1/feed");
        bool created = false;
        archive = e->GetArchiveFeed("Archive", created, false);
        e.addArticle(feed, 0);
        e.addArticle(feed, 1);
        e.addArticle(feed, 1, 1);
        e.addArticle(archive, 1);
        e.addArticle(archive, 1);
        root()->AddFilter(FeedFilter(*e, "Feed", feed));
        root()->AddFilter(FeedFilter(*e, "Archive", archive));
        AddFolder(*e, root(), "Empty");
        save();
        tree->update_feedtree(false);
        tree->show();
        QApplication::processEvents();
    }
};

} // namespace

TEST_F(FocusTree, TheFocusedNodesFilterGoesToTheHeadlineList) {
    struct Case {
        const char *node;
        bool hideRead;
        bool neverHideStarred;
        int matching;
    } cases[] = {
        {"Feed", false, false, 3},    {"Feed", true, false, 1},
        {"Feed", true, true, 2},      {"Archive", true, false, 2}, // the archive shows all its articles
        {"All news", true, false, 1}, {"All news", false, false, 5},
    };
    for (const Case &c : cases) {
        host.hideRead = c.hideRead;
        state.FNeverHideStarred = c.neverHideStarred;
        host.fills.clear();
        tree->SetFocusedNode(nullptr);
        click(find(c.node));
        ASSERT_EQ(host.fills.size(), 1u) << c.node;
        EXPECT_TRUE(host.fills[0].hasFilter) << c.node;
        EXPECT_EQ(host.fills[0].matching, c.matching) << c.node << " hide " << c.hideRead;
        EXPECT_EQ(host.fills[0].mode, 1);
    }
    EXPECT_TRUE(find("Archive")->Data.Archive);
    EXPECT_FALSE(find("Feed")->Data.Archive);
}

TEST_F(FocusTree, AFocusChangeSetsTheLabelsAndTakesTheArticleToSelect) {
    host.fills.clear();
    state.FSelectArticleId = 42;
    host.search.setText("old words");
    host.painted.clear();
    find("Feed")->Data.UnreadCount = 1;
    click(find("Feed"));
    ASSERT_EQ(host.fills.size(), 1u);
    EXPECT_EQ(host.fills[0].selectIds, kelpo::TDynIntArray{42});
    EXPECT_EQ(state.FSelectArticleId, 0);
    EXPECT_EQ(host.search.text(), "");
    EXPECT_EQ(host.name.text(), "Feed");
    EXPECT_EQ(host.count.x(), host.name.x() + host.name.width() + 7);
    EXPECT_EQ(host.painted, std::vector<int32_t>{1});
    // The grey hint text stays; a folder without children empties the list.
    host.search.setText("Search");
    click(find("Empty"));
    EXPECT_EQ(host.search.text(), "Search");
    ASSERT_EQ(host.fills.size(), 2u);
    EXPECT_FALSE(host.fills[1].hasFilter);
    EXPECT_TRUE(host.fills[1].selectIds.empty());
}

// A rebuild (an import, a subscription into a folder) gives the focused node back to its new node, so
// that what the list shows stays focused and an update's refresh finds it; the list is not filled again.
TEST_F(FocusTree, ARebuildKeepsTheFocusedNodeWithoutFillingTheListAgain) {
    TFolder *moved = AddFolder(*e, root(), "Moved");
    save();
    tree->update_feedtree(false);
    for (const char *caption : {"All news", "Feed", "Empty"}) {
        click(find(caption));
        host.fills.clear();
        tree->update_feedtree(false);
        ASSERT_NE(tree->FocusedNode(), nullptr) << caption;
        EXPECT_EQ(tree->FocusedNode(), find(caption));
        EXPECT_TRUE(tree->tree_feeds->selectionModel()->isSelected(tree->Model()->indexOf(find(caption))));
        EXPECT_TRUE(host.fills.empty()) << caption;
    }
    // A smart feed moved to another folder is found there; a click afterwards fills as before.
    click(find("Feed"));
    TFilter *feedFilter = find("Feed")->Data.Filter;
    ASSERT_TRUE(root()->MoveFilter(feedFilter, moved));
    save();
    tree->update_feedtree(false);
    ASSERT_NE(tree->FocusedNode(), nullptr);
    EXPECT_EQ(tree->FocusedNode()->Data.Filter, feedFilter);
    host.fills.clear();
    click(find("All news"));
    EXPECT_EQ(host.fills.size(), 1u);
    // A focused smart feed that is gone leaves nothing focused.
    click(find("Archive"));
    TFilter *archiveFilter = find("Archive")->Data.Filter;
    root()->DeleteFilter(archiveFilter);
    save();
    tree->update_feedtree(false);
    EXPECT_EQ(tree->FocusedNode(), nullptr);
    EXPECT_EQ(find("Archive"), nullptr);
}

TEST_F(FocusTree, HideReadFeedsKeepsTheArchiveFeed) {
    find("Feed")->Data.UnreadCount = 0;
    find("Archive")->Data.UnreadCount = 0;
    tree->Hidereadfeeds1->setVisible(true);
    tree->Hidereadfeeds1->trigger(); // checks it
    auto hidden = [&](const char *caption) {
        const QModelIndex i = tree->Model()->indexOf(find(caption));
        return tree->tree_feeds->isRowHidden(i.row(), i.parent());
    };
    EXPECT_TRUE(hidden("Feed"));
    EXPECT_TRUE(hidden("Empty"));
    EXPECT_FALSE(hidden("Archive"));
    EXPECT_FALSE(hidden("All news"));
    // A count rising shows the node; with the item unchecked nodes are only ever shown.
    tree->changevisibility(find("Feed"), true);
    EXPECT_FALSE(hidden("Feed"));
    tree->Hidereadfeeds1->trigger();
    EXPECT_FALSE(hidden("Empty"));
    tree->changevisibility(find("Empty"), false);
    EXPECT_FALSE(hidden("Empty"));
}

TEST_F(FocusTree, NewMarksClearUpToTheFolder) {
    TFolder *folder = AddFolder(*e, root(), "Marks");
    folder->AddFilter(FeedFilter(*e, "m1", feed));
    folder->AddFilter(FeedFilter(*e, "m2", feed));
    tree->update_feedtree(false);
    TFeedTreeNode *marks = find("Marks");
    marks->Data.NewItems = true;
    find("m1")->Data.NewItems = true;
    find("m2")->Data.NewItems = true;
    tree->changerecentstatus(find("m1"));
    EXPECT_TRUE(marks->Data.NewItems); // m2 still has new items
    tree->changerecentstatus(find("m2"));
    EXPECT_FALSE(marks->Data.NewItems);
    marks->Data.NewItems = true;
    find("m1")->Data.NewItems = true;
    tree->changerecentstatus(marks);
    EXPECT_FALSE(find("m1")->Data.NewItems);
}

TEST_F(FocusTree, TheNewButtonAndItsClickZones) {
    for (int width : {320, 110}) {
        tree->resize(width, 300);
        QApplication::processEvents();
        tree->tree_feeds->viewport()->grab(); // paints the All news row
        const int w = tree->tree_feeds->viewport()->width();
        const int b = state.FNewButtonWidth;
        if (width > 200)
            EXPECT_GT(b, 0) << "wide: New";
        else
            EXPECT_EQ(b, 0) << "narrow: the > marker";
        host.feed1Clicks = 0;
        host.popups.clear();
        auto press = [&](int x, int y) {
            QTest::mouseClick(tree->tree_feeds->viewport(), Qt::LeftButton, {}, QPoint(x, y));
        };
        const int arrow = b > 0 ? w - 25 : w - 15;
        press(w - 5, 14);  // within 10 pixels of the right edge
        press(arrow, 3);   // above the button
        press(arrow, 24);  // below it
        press(w - 21, 14); // left of the ">" marker, or on the "New" button's arrow
        const int arrowHits = b > 0 ? 1 : 0;
        EXPECT_EQ(host.feed1Clicks, 0) << width;
        EXPECT_EQ(static_cast<int>(host.popups.size()), arrowHits) << width;
        click(find("Feed"));
        TFeedTreeNode *focused = tree->FocusedNode();
        host.fills.clear();
        press(arrow, 14);
        ASSERT_EQ(static_cast<int>(host.popups.size()), arrowHits + 1) << width;
        EXPECT_EQ(host.popups.back(), tree->tree_feeds->viewport()->mapToGlobal(QPoint(w - b - 40, 24)));
        EXPECT_EQ(tree->FocusedNode(), focused); // the click on the button leaves the focus
        EXPECT_TRUE(host.fills.empty());
        if (b > 0) {
            press(w - b - 35, 14); // the label
            EXPECT_EQ(host.feed1Clicks, 1);
            EXPECT_EQ(tree->FocusedNode(), focused);
            press(w - b - 41, 14); // left of the button: a click on the row
            EXPECT_EQ(host.feed1Clicks, 1);
            EXPECT_EQ(tree->FocusedNode(), top(0));
        }
    }
}

TEST(FeedTreeIcons, IconNamesComeFromTheHostAlone) {
    struct Case {
        const char *link;
        const char *host;
    } cases[] = {
        {"http://www.Example.com/news/rss.xml", "www.example.com"},
        {"https://example.com:8443/feed", "example.com:8443"},
        {"http://user:secret@example.com/feed", "example.com"}, // never the credentials
        {"example.com/feed", "example.com"},
        {"http://b\xC3\xBC"
         "cher.de/rss",
         "xn--bcher-kva.de"},
        {"archive", "archive"},
        {"http://../../etc/passwd", ""},
        {"http://a%2Fb/feed", ""},
        {"http://[::1]/feed", ""},
        {"http://exa mple.com/", ""},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"ftp://example.com/x", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TFeedTree::FaviconHost(c.link), c.host) << c.link;
    EXPECT_EQ(TFeedTree::FaviconHost("http://" + std::string(250, 'a') + ".com/"), "");
}

namespace {

std::string PngBytes(int side, QColor colour) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A bitmap header claiming 30,000 by 30,000 pixels, and no pixels.
std::string HugeBitmapHeader() {
    std::string b(54, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, 54 + 30000u * 30000u * 3u);
    put32(10, 54);
    put32(14, 40);
    put32(18, 30000);
    put32(22, 30000);
    b[26] = 1;
    b[28] = 24;
    return b;
}

// Relative to the tree's pinned clock.
void SetAge(const std::string &file, int days) {
    QFile f(QString::fromStdString(file));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.setFileTime(QDateTime(QDate(2026, 12, 27), QTime(12, 0)).addDays(-days),
                  QFileDevice::FileModificationTime);
}

} // namespace

TEST_F(FeedTreeTest, IconsAreLoadedOrFetchedOnceAndBrokenOnesAreNoIcon) {
    testsupport::HttpTestServer server;
    const std::string png = PngBytes(32, Qt::red);
    server.on("/favicon.ico", [&](testsupport::HttpExchange &ex) {
        ex.reply(200, png, {{"Content-Type", "image/x-icon"}});
    });
    const std::string link = server.url("/feed.xml");
    const std::string host = TFeedTree::FaviconHost(link);
    state.FShowFavicons = true;

    // Off: no icon and no request.
    state.FShowFavicons = false;
    EXPECT_EQ(tree->insertfavicon(5, link), -1);
    state.FShowFavicons = true;
    EXPECT_EQ(tree->insertfavicon(5, "archive"), -1);
    EXPECT_EQ(tree->insertfavicon(5, "  "), -1);

    // None cached: requested into the data folder with the feed id as the item id.
    int32_t itemId = 0;
    std::string fileName;
    e->SetOnRawDataDownloaded([&](int32_t, const std::string &, const std::string &, int32_t,
                                  const std::string &, int32_t, kelpo::PHttpRawDataReq rec) {
        itemId = rec->ItemId;
        fileName = rec->FileName;
    });
    EXPECT_EQ(tree->insertfavicon(5, link), -1);
    ASSERT_TRUE(e.loop.runUntil([&] { return itemId != 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(itemId, 5);
    EXPECT_EQ(fileName, dataFolder + "Favicons/" + host + ".ico");
    EXPECT_EQ(server.requests().at(0).path, "/favicon.ico");
    // Now it is there.
    const int32_t index = tree->insertfavicon(5, link);
    EXPECT_GE(index, 73);
    EXPECT_EQ(tree->ImageList_treeview.at(static_cast<size_t>(index)).size(), QSize(16, 16));

    // Broken files in the data folder: a fresh one is left and not fetched again, an old one goes.
    const std::string cached = dataFolder + "Favicons/brokenhost.ico";
    for (const std::string &content :
         {std::string("<html>not found</html>"), std::string(), HugeBitmapHeader()}) {
        std::ofstream(cached, std::ios::binary) << content;
        SetAge(cached, 1);
        EXPECT_EQ(tree->insertfavicon(0, "http://brokenhost/feed"), -1);
        EXPECT_TRUE(fs::exists(cached));
        SetAge(cached, 10);
        EXPECT_EQ(tree->insertfavicon(0, "http://brokenhost/feed"), -1);
        EXPECT_FALSE(fs::exists(cached));
    }
    {
        std::ofstream big(cached, std::ios::binary);
        big << png;
    }
    fs::resize_file(cached, 50u * 1024 * 1024);
    EXPECT_EQ(tree->insertfavicon(0, "http://brokenhost/feed"), -1);

    // The program's own folder: used first; a broken one there is passed over and kept.
    fs::create_directories(tree->ProgramFolder + "/Favicons");
    const std::string shipped = tree->ProgramFolder + "/Favicons/shipped.ico";
    std::ofstream(shipped, std::ios::binary) << "GIF89a broken";
    EXPECT_EQ(tree->insertfavicon(0, "http://shipped/feed"), -1);
    EXPECT_TRUE(fs::exists(shipped));
    std::ofstream(shipped, std::ios::binary) << PngBytes(16, Qt::blue);
    EXPECT_GE(tree->insertfavicon(0, "http://shipped/feed"), 73);
    // The handler ran on the worker, which may still be finishing that job: the engine refuses a new
    // handler until it is idle.
    ASSERT_TRUE(e.loop.runUntil(
        [&] {
            for (const auto &worker : e->Workers())
                if (worker && worker->GetBusy())
                    return false;
            return true;
        },
        std::chrono::seconds(20)));
    e->SetOnRawDataDownloaded(nullptr);
}

// 50 feeds in six folders with cached counts, icons, a failing feed and the New button, painted as
// the user sees them (saved as a picture when NYRVO_SCREENSHOT_DIR is set).
TEST_F(FeedTreeTest, ASeededTreeShowsCountsIconsAndAFailingFeed) {
    const char *names[] = {"World", "Technology", "Science", "Sport", "Culture", "Local"};
    const char *hosts[] = {"news.one.test", "tech.two.test", "science.three.test", "sport.four.test"};
    const QColor colours[] = {QColor(200, 40, 40), QColor(40, 120, 200), QColor(40, 160, 80),
                              QColor(230, 150, 20)};
    fs::create_directories(dataFolder + "Favicons");
    for (int i = 0; i < 4; ++i) {
        std::ofstream(dataFolder + "Favicons/" + hosts[i] + ".ico", std::ios::binary)
            << PngBytes(16, colours[i]);
    }
    std::vector<TFolder *> folders;
    for (const char *n : names)
        folders.push_back(AddFolder(*e, root(), n));
    int32_t failing = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string link = i % 5 == 4
                                     ? "http://127.0.0.1:1/f" + std::to_string(i)
                                     : std::string("http://") + hosts[i % 4] + "/feed" + std::to_string(i);
        const std::string title = i == 18 ? "A feed whose name is far too long to fit into the tree at all"
                                          : "Feed number " + std::to_string(i + 1);
        const int32_t id = e.addFeed(title, link);
        if (i == 3)
            failing = id;
        TFilter *f = FeedFilter(*e, title, id);
        (i < 44 ? folders[static_cast<size_t>(i % 6)] : root())->AddFilter(f);
    }
    save();
    e->setCustomVariable("allnews", "unreadcount", 0, "321");
    for (TFolder *f : folders) {
        e->setCustomVariable("folder", "unreadcount", f->Id, std::to_string(f->Id * 7 % 40));
        e->setCustomVariable("folder", "expanded", f->Id, f == folders[0] || f == folders[3] ? "1" : "0");
        for (size_t i = 0; i < f->Filters.size(); ++i)
            e->setCustomVariable("filter", "unreadcount", f->Filters[i]->Id,
                                 std::to_string(i % 3 == 0 ? 0 : i * 3));
    }
    e->setCustomVariable("filter", "unreadcount", root()->Filters[0]->Id, "12");
    state.FShowFavicons = true;
    state.FShowUnreadCount = true;
    state.FHighlightFeedErrors = true;
    state.FFailingFeeds.Ids.push_back(failing);
    tree->update_feedtree(false);
    tree->resize(260, 640);
    tree->show();
    QApplication::processEvents();
    find("Feed number 25")->Data.NewItems = true;
    tree->SetFocusedNode(find("Feed number 13"));
    QApplication::processEvents();
    const QImage shot = tree->grab().toImage();
    if (const char *dir = std::getenv("NYRVO_SCREENSHOT_DIR"))
        shot.save(QString::fromUtf8(dir) + "/feedtree.png");

    // The failing feed's row has red text, its folder too; counts are blue; feed icons are used.
    auto rowHas = [&](TFeedTreeNode *n, auto test) {
        const QRect r = tree->tree_feeds->visualRect(tree->Model()->indexOf(n));
        const QPoint off = tree->tree_feeds->viewport()->mapTo(tree.get(), QPoint(0, 0));
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, std::min(shot.height() - 1, y + off.y()));
                if (test(c))
                    return true;
            }
        return false;
    };
    auto red = [](const QColor &c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; };
    auto blue = [](const QColor &c) { return c.blue() > 200 && c.red() < 60 && c.green() < 60; };
    TFeedTreeNode *failingNode = find("Feed number 4");
    ASSERT_NE(failingNode, nullptr);
    EXPECT_TRUE(rowHas(failingNode, red));
    EXPECT_TRUE(rowHas(find("Feed number 7"), blue));  // its count
    EXPECT_FALSE(rowHas(find("Feed number 1"), blue)); // nothing unread: no count
    EXPECT_GE(find("Feed number 1")->Data.ImageIndex, 73);
    EXPECT_EQ(find("Feed number 5")->Data.ImageIndex, -1);
    EXPECT_GT(state.FNewButtonWidth, 0);
}
