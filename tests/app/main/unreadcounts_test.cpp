// The unread counts of the whole window on its real engine and database: recounts through the helper
// thread, adjustments by new, purged and read articles, the widening of "Unread news", the progress
// window, and rebuilds while counts are still on their way.
#include "main/unreadcounts.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <tuple>

#include "WebBrowserFix.h"
#include "helperThreadMod.h"
#include "kelpo_Filters.h"
#include "main/programentry.h"
#include "window_test_support.h"
#include "windows/form_unreadupdateprogress.h"

namespace {

using windowtest::Window;

// Two feeds in a folder with a sub-folder, a third at the top, and a smart feed on a title word:
//   Tech (Alpha, Sub (Beta)), Gamma, "Word contains" (title contains "zebra"), Unread news, Starred news.
class UnreadCounts : public ::testing::Test {
protected:
    Window w;
    int32_t alpha = 0, beta = 0, gamma = 0;
    kelpo::TFolder *tech = nullptr;

    void SetUp() override {
        w.start();
        alpha = w.addFeed("Alpha", "http://127.0.0.1:9/alpha");
        beta = w.addFeed("Beta", "http://127.0.0.1:9/beta");
        gamma = w.addFeed("Gamma", "http://127.0.0.1:9/gamma");
        tech = w.addFolder(nullptr, "Tech");
        kelpo::TFolder *sub = w.addFolder(tech, "Sub");
        w.addFeedSmartFeed(tech, "Alpha", alpha);
        w.addFeedSmartFeed(sub, "Beta", beta);
        w.addFeedSmartFeed(nullptr, "Gamma", gamma);
        w.addSmartFeed(nullptr, "Word contains", "articles.title", kelpo::cFoContains, kelpo::cFdText,
                       "zebra");
        // A folder mixing one-feed smart feeds with another kind: counted partly from the feeds' look-up.
        w.addSmartFeed(tech, "Starred in Tech", "articles.flag", kelpo::cFoEqual, kelpo::cFdInteger, "1");
    }

    // The ways an adjustment can count: the feeds' look-up with the other smart feeds matched all at
    // once, the look-up with a count per node, and the Part's count per filter.
    struct Way {
        const char *name;
        bool lookup, atOnce;
    };
    static constexpr Way kWays[] = {
        {"look-up, matched at once", true, true},
        {"look-up, a count per node", true, false},
        {"count per filter", false, false},
    };
    void use(const Way &way) {
        w.form->UnreadCounts.FFeedLookup = way.lookup;
        w.form->UnreadCounts.FMatchAtOnce = way.atOnce;
    }

    // What every node shows, in one line, for the table of expectations.
    std::string counts() {
        std::string line;
        for (const char *n : {"Tech", "Alpha", "Sub", "Beta", "Gamma", "Word contains", "Unread news"})
            line += std::string(n) + "=" + std::to_string(w.count(n)) + " ";
        return line + "all=" + std::to_string(w.allNews()->Data.UnreadCount);
    }
};

TEST_F(UnreadCounts, ARecountCountsEveryNodeAndAnEmptyFolderShowsZero) {
    w.addFolder(nullptr, "Empty");
    w.addArticles(alpha, 3, 0);
    w.addArticles(alpha, 2, 1);
    w.addArticles(beta, 4, 0);
    w.addArticles(gamma, 1, 0);
    ASSERT_TRUE(w.rebuildAndCount());
    EXPECT_EQ(counts(), "Tech=7 Alpha=3 Sub=4 Beta=4 Gamma=1 Word contains=0 Unread news=8 all=8");
    EXPECT_EQ(w.count("Empty"), 0);
}

// New articles, then read changes and purges, each adjusted by the articles alone; the feed look-up
// (matching the other smart feeds at once or node by node) and the Part's count per filter give the
// same numbers.
TEST_F(UnreadCounts, AdjustmentsByNewReadAndPurgedArticlesMatchTheDatabaseWithAndWithoutTheFeedLookup) {
    for (const Way &way : kWays) {
        SCOPED_TRACE(way.name);
        w.exec("delete from articles");
        ASSERT_TRUE(w.rebuildAndCount());
        use(way);
        Tform_Main &f = *w.form;

        // An update: 3 of Alpha, 2 of Beta, all new and unread, and a starred one of Gamma (in Tech too).
        kelpo::TDynIntArray ids = w.addArticles(alpha, 3, 0);
        const kelpo::TDynIntArray starred = w.addArticles(gamma, 1, 0);
        w.exec("update articles set flag=1 where id=" + std::to_string(starred[0]));
        const kelpo::TDynIntArray betaIds = w.addArticles(beta, 2, 0);
        ids.insert(ids.end(), betaIds.begin(), betaIds.end());
        f.update_unreadcount2(f.firstvisiblenode(), ids, {}, 1, true, true);
        f.update_unreadcount2(f.firstvisiblenode(), starred, {}, 1, true, true);
        EXPECT_EQ(counts(), "Tech=6 Alpha=3 Sub=2 Beta=2 Gamma=1 Word contains=0 Unread news=6 all=6");
        EXPECT_EQ(w.count("Starred in Tech"), 1);
        w.exec("update articles set readstatus=1 where id=" + std::to_string(starred[0]));
        f.update_unreadcount2(f.firstvisiblenode(), starred, {}, -1, false, true);
        EXPECT_EQ(counts(), "Tech=5 Alpha=3 Sub=2 Beta=2 Gamma=0 Word contains=0 Unread news=5 all=5");
        EXPECT_TRUE(w.node("Alpha")->Data.NewItems);
        EXPECT_FALSE(w.node("Word contains")->Data.NewItems);

        // Three of Alpha read: the user's command lowers by all three, read or not (the widening keeps
        // them in "Unread news").
        w.exec("update articles set readstatus=1 where feed_id=" + std::to_string(alpha));
        const kelpo::TDynIntArray alphaIds(ids.begin(), ids.begin() + 3);
        f.update_unreadcount2(f.firstvisiblenode(), alphaIds, {}, -1, false, true);
        EXPECT_EQ(counts(), "Tech=2 Alpha=0 Sub=2 Beta=2 Gamma=0 Word contains=0 Unread news=2 all=2");

        // A purge of every article: only the unread ones among them come off, All news included.
        f.update_unreadcount2(f.firstvisiblenode(), ids, {}, -1, true, true);
        EXPECT_EQ(counts(), "Tech=0 Alpha=0 Sub=0 Beta=0 Gamma=0 Word contains=0 Unread news=0 all=0");

        // Never below 0: the same purge again.
        f.update_unreadcount2(f.firstvisiblenode(), ids, {}, -1, false, true);
        EXPECT_EQ(counts(), "Tech=0 Alpha=0 Sub=0 Beta=0 Gamma=0 Word contains=0 Unread news=0 all=0");
    }
}

// The notification decision ending an event's batch takes the smart feeds' matches of the unread counts'
// statement: the counts and the bubbles are those of separate matches, with smart feeds of every kind
// (one feed, a title word, starred, a feed name, one that cannot compile, one that does not notify,
// "Unread news", whose count widens it). A pass of the event loop after the counts drops their match.
TEST_F(UnreadCounts, AnEventsCountsAndBubblesAreThoseOfSeparateMatches) {
    Tform_Main &f = *w.form;
    f.Alertboxenginetimer->stop(); // the queue stays as the decision left it
    w.addSmartFeed(nullptr, "Named Beta", "feeds.title", kelpo::cFoContains, kelpo::cFdText, "beta");
    // A number column cannot contain: refused as it compiles.
    w.addSmartFeed(tech, "Broken", "articles.flag", kelpo::cFoContains, kelpo::cFdInteger, "1");
    kelpo::TFilter *quiet =
        w.addSmartFeed(nullptr, "Quiet", "articles.flag", kelpo::cFoEqual, kelpo::cFdInteger, "0");
    f.kelpo1->setCustomVariable("filter", "enablenotify", quiet->Id, "false");
    ASSERT_TRUE(w.rebuildAndCount());
    f.kelpo1->setCustomVariable("filter", "enablenotify", w.node("Unread news")->Data.Filter->Id, "true");

    // New articles of three feeds: titles with the word, starred ones, read ones, dates shared by
    // several and none.
    kelpo::TDynIntArray ids = w.addArticles(alpha, 6, 0);
    for (const kelpo::TDynIntArray &more :
         {w.addArticles(beta, 4, 0), w.addArticles(gamma, 3, 1), w.addArticles(gamma, 3, 0)})
        ids.insert(ids.end(), more.begin(), more.end());
    auto idAt = [&](size_t i) { return std::to_string(ids[i]); };
    w.exec("update articles set title='Zebra ' || id where id in (" + idAt(1) + "," + idAt(7) + "," +
           idAt(11) + ")");
    w.exec("update articles set flag=1 where id in (" + idAt(0) + "," + idAt(7) + "," + idAt(13) + ")");
    w.exec("update articles set readstatus=1 where id=" + idAt(8));
    w.exec("update articles set created=timestamp '2026-12-27 08:00' where mod(id, 3) = 0 and id >= " +
           idAt(0));
    w.exec("update articles set created=timestamp '2026-12-27 09:30' where mod(id, 3) = 1 and id >= " +
           idAt(4));

    std::map<TFeedTreeNode *, std::pair<int32_t, bool>> before;
    f.pane_feedtree->ForEachNode([&](TFeedTreeNode *n) {
        before[n] = {n->Data.UnreadCount, n->Data.NewItems};
    });
    struct Outcome {
        std::string counts;
        std::vector<std::string> bubbles; // heading, then each row's id and title
        bool shared = false;
    };
    auto event = [&](bool share) {
        for (auto &[n, was] : before)
            std::tie(n->Data.UnreadCount, n->Data.NewItems) = was;
        f.pane_notifications->FShareCountsMatch = share;
        f.NotificationsState.FAlertQueue.clear();
        f.NotificationsState.FNewArticleIds.clear();
        f.NotificationsState.FNewItemTotal = 0;
        Outcome o;
        const std::function<void()> decide = f.EngineEvents.OnNotificationDecision;
        f.EngineEvents.OnNotificationDecision = [&] {
            o.shared = f.NotificationsState.FEventMatch != nullptr;
            decide();
        };
        w.engine().OnFeedProcessed()(1, 1, "http://127.0.0.1:9/alpha", alpha, "Alpha",
                                     static_cast<int32_t>(ids.size()), kelpo::cUpdate, nullptr, 200, 0,
                                     kelpo::noErrors, "", ids);
        f.EngineEvents.OnNotificationDecision = decide;
        o.counts = counts();
        for (const char *n : {"Starred in Tech", "Named Beta", "Broken", "Quiet", "Starred news"})
            o.counts += std::string(" ") + n + "=" + std::to_string(w.count(n));
        for (const Talertboxdata &a : f.NotificationsState.FAlertQueue) {
            o.bubbles.push_back(a.Heading.toStdString());
            for (const TAlertDataRow &r : a.Rows)
                o.bubbles.push_back("  " + std::to_string(r.ArticleId) + " " + r.Title.toStdString());
        }
        return o;
    };
    const Outcome separate = event(false);
    const Outcome shared = event(true);
    EXPECT_FALSE(separate.shared);
    EXPECT_TRUE(shared.shared);
    EXPECT_EQ(shared.counts, separate.counts);
    EXPECT_EQ(shared.bubbles, separate.bubbles);
    std::vector<std::string> headings;
    for (const std::string &line : separate.bubbles)
        if (line.rfind("  ", 0) != 0)
            headings.push_back(line);
    // In the tree's order: the root's smart feeds, then Tech's, then Sub's.
    EXPECT_EQ(headings,
              (std::vector<std::string>{"Unread news : 12 new messages", "Gamma : 3 new messages",
                                        "Word contains : 2 new messages", "Named Beta : 3 new messages",
                                        "Alpha : 6 new messages", "Starred in Tech : 3 new messages",
                                        "Beta : 3 new messages"}));

    // The counts' match, then an event-loop pass in which an article is read: the decision asks again.
    f.update_unreadcount2(f.firstvisiblenode(), ids, {}, 1, true, true);
    ASSERT_NE(f.NotificationsState.FEventMatch, nullptr);
    w.exec("update articles set readstatus=1 where id=" + idAt(0));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.NotificationsState.FEventMatch, nullptr);
    f.NotificationsState.FAlertQueue.clear();
    f.NotificationsState.FNewArticleIds = ids;
    f.pane_notifications->trigger_notifications();
    headings.clear();
    for (const Talertboxdata &a : f.NotificationsState.FAlertQueue) {
        headings.push_back(a.Heading.toStdString());
        for (const TAlertDataRow &r : a.Rows)
            EXPECT_NE(r.ArticleId, ids[0]) << a.Heading.toStdString();
    }
    EXPECT_EQ(headings,
              (std::vector<std::string>{"Unread news : 11 new messages", "Gamma : 3 new messages",
                                        "Word contains : 2 new messages", "Named Beta : 3 new messages",
                                        "Alpha : 5 new messages", "Starred in Tech : 2 new messages",
                                        "Beta : 3 new messages"}));
}

TEST_F(UnreadCounts, TheLabelOfTheFocusedNodeFollowsOnlyWhenMarkingNew) {
    ASSERT_TRUE(w.rebuildAndCount());
    Tform_Main &f = *w.form;
    f.pane_feedtree->SetFocusedNode(w.node("Alpha"));
    QApplication::processEvents();
    f.paint_unreadcount(0);
    const kelpo::TDynIntArray ids = w.addArticles(alpha, 3, 0);
    f.update_unreadcount2(f.firstvisiblenode(), ids, {}, 1, false, true);
    EXPECT_EQ(f.FUnreadLabelCount, 0);
    EXPECT_EQ(w.count("Alpha"), 3);
    f.update_unreadcount2(f.firstvisiblenode(), ids, {}, 1, true, true);
    EXPECT_EQ(f.FUnreadLabelCount, 3);
    EXPECT_EQ(f.label_unreadcount->text(), "3 unread");
    f.paint_unreadcount(-2);
    EXPECT_EQ(f.label_unreadcount->text(), "");
}

// More ids than the database takes in one IN list: counted chunk by chunk, added up.
TEST_F(UnreadCounts, TenThousandNewIdsAreCountedInFull) {
    ASSERT_TRUE(w.rebuildAndCount());
    const kelpo::TDynIntArray ids = w.addArticles(alpha, 10000, 0);
    ASSERT_EQ(ids.size(), 10000u);
    for (const Way &way : kWays) {
        SCOPED_TRACE(way.name);
        use(way);
        w.form->update_unreadcount2(w.form->firstvisiblenode(), ids, {}, 1, false, true);
        EXPECT_EQ(w.count("Alpha"), 10000);
        EXPECT_EQ(w.count("Tech"), 10000);
        EXPECT_EQ(w.count("Unread news"), 10000);
        EXPECT_EQ(w.allNews()->Data.UnreadCount, 10000);
        w.form->update_unreadcount2(w.form->firstvisiblenode(), ids, {}, -1, true, true);
        EXPECT_EQ(w.count("Alpha"), 0);
        EXPECT_EQ(w.allNews()->Data.UnreadCount, 0);
    }
}

// A folder whose smart feeds join different tables: its count is that of the OR of them, where the
// feed join one of them needs holds for all (a feed marked deleted leaves its articles out), not the
// articles any one of them matches on its own.
TEST_F(UnreadCounts, AFolderWhoseSmartFeedsJoinDifferentTablesCountsAsItsOwnFilterDoes) {
    const int32_t gone = w.addFeed("Gone", "http://127.0.0.1:9/gone");
    w.addSmartFeed(tech, "Named Gamma", "feeds.title", kelpo::cFoEqual, kelpo::cFdText, "Gamma");
    ASSERT_TRUE(w.rebuildAndCount());
    for (const Way &way : kWays) {
        SCOPED_TRACE(way.name);
        w.exec("delete from articles");
        ASSERT_TRUE(w.rebuildAndCount());
        ASSERT_EQ(w.count("Tech"), 0);
        use(way);
        w.exec("update feeds set link='DELMARKED:http://127.0.0.1:9/gone' where feed_id=" +
               std::to_string(gone));
        kelpo::TDynIntArray ids = w.addArticles(gone, 2, 0);
        w.exec("update articles set flag=1 where feed_id=" + std::to_string(gone));
        const kelpo::TDynIntArray gammaIds = w.addArticles(gamma, 1, 0);
        ids.insert(ids.end(), gammaIds.begin(), gammaIds.end());
        w.form->update_unreadcount2(w.form->firstvisiblenode(), ids, {}, 1, false, true);
        EXPECT_EQ(w.count("Starred in Tech"), 2);
        EXPECT_EQ(w.count("Named Gamma"), 1);
        EXPECT_EQ(w.count("Tech"), 1);
        EXPECT_EQ(w.count("Unread news"), 3);
        w.exec("update feeds set link='http://127.0.0.1:9/gone' where feed_id=" + std::to_string(gone));
    }
}

// The purge event comes on the worker's thread, which waits; the counts are taken on the window's.
TEST_F(UnreadCounts, ThePurgeEventFromAWorkerThreadLowersByTheUnreadArticlesBeforeTheyGo) {
    const kelpo::TDynIntArray unread = w.addArticles(gamma, 4, 0);
    const kelpo::TDynIntArray read = w.addArticles(gamma, 6, 1);
    ASSERT_TRUE(w.rebuildAndCount());
    ASSERT_EQ(w.count("Gamma"), 4);
    kelpo::TDynIntArray purged = read;
    purged.insert(purged.end(), unread.begin(), unread.begin() + 2);
    bool done = false;
    std::thread worker([&] {
        w.engine().OnNotArticleIdsBeforeDelete()(7, gamma, purged);
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
    worker.join();
    EXPECT_EQ(w.count("Gamma"), 2);
    EXPECT_EQ(w.allNews()->Data.UnreadCount, 2);
    EXPECT_EQ(w.count("Unread news"), 2);
}

TEST_F(UnreadCounts, ACountThatFailsLeavesThatNodesCountAndTheOthersGoOn) {
    // Stored as it is; its value cannot be bound as a number, so every count of it fails.
    w.addSmartFeed(nullptr, "Broken", "articles.feed_id", kelpo::cFoEqual, kelpo::cFdInteger, "not a number");
    w.addArticles(gamma, 2, 0);
    ASSERT_TRUE(w.rebuildAndCount());
    EXPECT_EQ(w.count("Gamma"), 2);
    w.node("Broken")->Data.UnreadCount = 5;
    int32_t expected = 2;
    for (const Way &way : kWays) {
        SCOPED_TRACE(way.name);
        use(way);
        const kelpo::TDynIntArray ids = w.addArticles(gamma, 3, 0);
        w.form->update_unreadcount2(w.form->firstvisiblenode(), ids, {}, 1, false, true);
        expected += 3;
        EXPECT_EQ(w.count("Broken"), 5);
        EXPECT_EQ(w.count("Gamma"), expected);
        EXPECT_EQ(w.count("Unread news"), expected);
    }
    const int32_t gammaCount = w.count("Gamma");
    // A recount of it fails on the helper thread: it keeps its number too.
    w.form->update_unreadcount(w.node("Broken"), -1, 0, false, false, true, true);
    w.form->update_unreadcount(w.node("Gamma"), -1, 0, false, false, true, true);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.count("Broken"), 5);
    EXPECT_EQ(w.count("Gamma"), gammaCount);
}

TEST_F(UnreadCounts, TheProgressWindowClosesByItselfAndHideOnlyHidesIt) {
    w.addArticles(alpha, 2, 0);
    w.addArticles(beta, 1, 0);
    ASSERT_TRUE(w.rebuildAndCount());
    Tform_Main &f = *w.form;
    w.exec("update articles set readstatus=1 where feed_id=" + std::to_string(alpha));

    f.recountallunread();
    ASSERT_NE(f.form_unreadupdateprogress, nullptr);
    Tform_unreadupdateprogress &p = *f.form_unreadupdateprogress;
    EXPECT_TRUE(p.isVisible());
    EXPECT_EQ(p.windowTitle(), "Refreshing unread articles count");
    EXPECT_EQ(p.button_hide->text(), "Hide");
    EXPECT_TRUE(p.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_GT(p.ProgressBar1->maximum(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.ProgressBar1->value() > 0; }, 20000));
    EXPECT_TRUE(p.label_description->text().startsWith("Updated "));
    QDir().mkpath("/tmp/nyrvo-screens");
    f.grab().save("/tmp/nyrvo-screens/unreadcounts-recount-window.png");
    p.grab().save("/tmp/nyrvo-screens/unreadcounts-progress.png");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.isVisible(); }, 60000));
    EXPECT_EQ(f.HelperThread()->JobCount(), 0);
    EXPECT_EQ(counts(), "Tech=1 Alpha=0 Sub=1 Beta=1 Gamma=0 Word contains=0 Unread news=1 all=1");

    // Hide: the window goes, the counts still come.
    w.exec("update articles set readstatus=0");
    f.recountallunread();
    QTest::mouseClick(p.button_hide, Qt::LeftButton);
    EXPECT_FALSE(p.isVisible());
    EXPECT_GT(f.HelperThread()->JobCount(), 0);
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(counts(), "Tech=3 Alpha=2 Sub=1 Beta=1 Gamma=0 Word contains=0 Unread news=3 all=3");
}

// Count jobs wait for nodes that a rebuild frees: they are dropped, and the new tree gets its own.
TEST_F(UnreadCounts, ATreeRebuiltDuringARecountDropsTheOldNodesJobs) {
    w.addArticles(alpha, 2, 0);
    w.addArticles(gamma, 3, 0);
    ASSERT_TRUE(w.rebuildAndCount());
    for (int i = 0; i < 3; ++i) {
        w.form->recountallunread();
        QTest::qWait(100 + 150 * i);
        w.form->update_feedtree(true);
    }
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(counts(), "Tech=2 Alpha=2 Sub=0 Beta=0 Gamma=3 Word contains=0 Unread news=5 all=5");
}

TEST(UnreadCountFilters, TheWideningChangesOnlyReadStatusEqualsZeroOnTheFirstTwoLevels) {
    struct Case {
        const char *field;
        uint8_t op;
        std::vector<std::string> values;
        int depth; // 1 a child of the root, 2 a grandchild, 3 below that
        bool widened;
    };
    const Case cases[] = {
        {"articles.readstatus", kelpo::cFoEqual, {"0"}, 1, true},
        {"articles.readstatus", kelpo::cFoEqual, {"0"}, 2, true},
        {"articles.readstatus", kelpo::cFoEqual, {"0"}, 3, false},
        {"articles.readstatus", kelpo::cFoEqual, {"1"}, 1, false},
        {"articles.readstatus", kelpo::cFoNotEqual, {"0"}, 1, false},
        {"articles.readstatus", kelpo::cFoEqual, {"0", "1"}, 1, false},
        {"articles.flag", kelpo::cFoEqual, {"0"}, 1, false},
    };
    for (const Case &c : cases) {
        auto *root = new kelpo::TFilter(nullptr, false, true);
        kelpo::TFilter *parent = root;
        for (int d = 1; d < c.depth; ++d) {
            auto *group = new kelpo::TFilter(nullptr, false, true);
            group->Operator = kelpo::cFoAnd;
            parent->Children.Add(group);
            parent = group;
        }
        kelpo::TFilter *condition = unreadcounts::IntegerCondition(c.field, c.op, c.values);
        parent->Children.Add(condition);
        changefilterforunreadcountcomputing(root);
        std::vector<std::string> values;
        for (int i = 0; i < condition->ValueCount(); ++i)
            values.push_back(condition->GetValue(i));
        if (c.widened) {
            EXPECT_EQ(condition->Operator, kelpo::cFoIn) << c.field << " depth " << c.depth;
            EXPECT_EQ(values, (std::vector<std::string>{"0", "1"}));
        } else {
            EXPECT_EQ(condition->Operator, c.op) << c.field << " depth " << c.depth;
            EXPECT_EQ(values, c.values);
        }
        delete root;
    }
}

TEST(UnreadCountFilters, ChunksHoldAtMost1400IdsEachInOrder) {
    for (size_t n : {0u, 1u, 1400u, 1401u, 10000u}) {
        kelpo::TDynIntArray ids;
        for (size_t i = 0; i < n; ++i)
            ids.push_back(static_cast<int32_t>(i + 1));
        const auto chunks = unreadcounts::Chunks(ids);
        kelpo::TDynIntArray joined;
        for (const auto &c : chunks) {
            EXPECT_LE(c.size(), unreadcounts::kIdsPerCount);
            EXPECT_FALSE(c.empty());
            joined.insert(joined.end(), c.begin(), c.end());
        }
        EXPECT_EQ(joined, ids) << n;
        EXPECT_EQ(chunks.size(), (n + 1399) / 1400) << n;
    }
}

} // namespace

int main(int argc, char **argv) {
    WebBrowserFix::PrepareBeforeApplication();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    TNyrvoApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
