// The alert bubble as a user meets it: placed in the work area, counting down, pausing under the
// pointer, fading, marking its articles read on a real database, opening a row's article.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

#include <memory>

#include "../main/pane_test_support.h"
#include "kelpo_Utilities.h"
#include "kelpo_extclasses.h"
#include "windows/alertbox_unit.h"

using panetest::EngineOnFile;

namespace {

// Stands in for the main window. It supplies the pointer, work area and settings a test chooses,
// and records the bubble's requests in calls, so that both their presence and their order can be
// compared.
struct Host : TBubbleHost {
    int seconds = 10;
    TBubbleGeometry geometry;
    QRect area{0, 0, 1280, 800};
    // Far outside the work area by default, so the bubble counts down. No value means that the
    // position cannot be read.
    std::optional<QPoint> pointer = QPoint(-5000, -5000);
    std::vector<int32_t> smartFeeds; // the nodes of the feed tree
    std::vector<std::string> calls;
    std::vector<int32_t> marked;
    // Returned by reference, as is the geometry: the bubble writes the user's choices back through
    // it.
    int &BubbleSeconds() override { return seconds; }
    TBubbleGeometry &BubbleGeometry() override { return geometry; }
    std::optional<QPoint> PointerPosition() override { return pointer; }
    QRect WorkArea() override { return area; }
    bool HasSmartFeedNode(int32_t id) override {
        return std::find(smartFeeds.begin(), smartFeeds.end(), id) != smartFeeds.end();
    }
    void action_showmainform() override { calls.push_back("show"); }
    void SelectArticleOnNextFill(int32_t id) override { calls.push_back("article " + std::to_string(id)); }
    void SelectSmartFeedNode(int32_t id) override { calls.push_back("node " + std::to_string(id)); }
    void update_unreadcount2(const std::vector<int32_t> &ids) override {
        marked = ids;
        calls.push_back("counts");
    }
    void action_refresharticlelistExecute() override { calls.push_back("refresh"); }
    void AnimateTrayIcon(int image) override { calls.push_back("tray " + std::to_string(image)); }
};

// Stored positions are percentages of the work area, counted from its own corner: 50 and 25 give
// 1280 * 50 / 100 = 640 and 800 * 25 / 100 = 200. A value of -1 means unset and puts the bubble at
// the bottom right, 17 pixels from the side and 2 from the bottom.
TEST(BubblePlacement, WithinTheAvailableArea) {
    struct Case {
        const char *name;
        int left, top;
        QSize size;
        QRect area;
        QPoint expected;
    };
    const QRect plain(0, 0, 1280, 800);
    const QRect topPanel(0, 30, 1280, 770);     // a panel above
    const QRect offOrigin(1920, 0, 1280, 1024); // the primary screen right of another
    const QSize s(366, 83);
    // Results are rounded to the nearest pixel: 71 percent of 1280 is 908.8, so 909, and 909 + 366
    // = 1275 still fits. At 90 percent the left side would be 1152, past the last fitting 914, so
    // the bubble goes to the corner.
    const Case cases[] = {
        {"unset", -1, -1, s, plain, {1280 - 366 - 17, 800 - 83 - 2}},
        {"stored", 50, 25, s, plain, {640, 200}},
        {"too far right and down", 90, 95, s, plain, {1280 - 366 - 17, 800 - 83 - 2}},
        {"at the very edge", 71, 89, s, plain, {909, 712}},
        {"top panel", 0, 0, s, topPanel, {0, 30}},
        {"top panel unset", -1, -1, s, topPanel, {1280 - 366 - 17, 30 + 770 - 83 - 2}},
        {"screen off the origin", 10, 10, s, offOrigin, {1920 + 128, 102}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alertbox::BubblePosition(c.left, c.top, c.size, c.area), c.expected);
    }
    // A width or height of zero or less selects the default size, and one larger than the work
    // area is cut down to it.
    EXPECT_EQ(alertbox::BubbleSize(0, -1, plain), QSize(366, 83));
    EXPECT_EQ(alertbox::BubbleSize(500, 120, plain), QSize(500, 120));
    EXPECT_EQ(alertbox::BubbleSize(5000, 3000, plain), QSize(1280, 800));
}

// For a width of 366 the left zone is x from 0 to 9 and the right zone from 356 to 365. For a
// height of 83 the bottom zone begins at y = 73. A point in two zones gives both edges, which is a
// corner.
TEST(BubbleEdges, APressWithinNinePixelsResizes) {
    const QSize s(366, 83);
    struct Case {
        QPoint at;
        Qt::Edges edges;
    };
    const Case cases[] = {{{0, 0}, Qt::TopEdge | Qt::LeftEdge},
                          {{9, 40}, Qt::LeftEdge},
                          {{10, 40}, {}},
                          {{200, 40}, {}},
                          {{356, 40}, Qt::RightEdge},
                          {{355, 40}, {}},
                          {{365, 82}, Qt::RightEdge | Qt::BottomEdge},
                          {{5, 80}, Qt::LeftEdge | Qt::BottomEdge},
                          {{200, 3}, Qt::TopEdge},
                          {{200, 73}, Qt::BottomEdge}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.at.x()) + "," + std::to_string(c.at.y()));
        EXPECT_EQ(alertbox::ResizeEdges(s, c.at), c.edges);
    }
}

// The arguments are the height, the total steps and the steps left. With 10 of 20 left the band is
// 80 * 10 / 20 = 40. The count runs below zero before the bubble closes, so the result is capped
// at the full height.
TEST(BubbleBar, TheWhiteBandGrowsAsStepsRunOut) {
    EXPECT_EQ(alertbox::WhiteBandHeight(80, 20, 20), 0);
    EXPECT_EQ(alertbox::WhiteBandHeight(80, 20, 10), 40);
    EXPECT_EQ(alertbox::WhiteBandHeight(80, 20, 0), 80);
    EXPECT_EQ(alertbox::WhiteBandHeight(80, 20, -1), 80);
    EXPECT_EQ(alertbox::WhiteBandHeight(80, 0, 0), 0); // no steps: no division
}

class Bubble : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine's own settings: the workers keep a pointer to them.
        e->Configuration->LoadFromFile((e.dir / "nyrvo.ini").string());
        feed = e.addFeed("Feed", "http://127.0.0.1:1/feed");
    }
    TNewBubbleWindow *open(const std::vector<TAlertDataRow> &rows, int32_t filterId = 7, int steps = 20,
                           bool fade = false) {
        // The fade choice, the steps and the rows are set before init, which shows the window and
        // starts its timers from them.
        auto *b = new TNewBubbleWindow(nullptr, e.engine.get(), host);
        b->Panel2Colors(QColor(0, 126, 195), QColor(0, 126, 195));
        b->FUseFade = fade;
        b->AddVisibleTimeItems(host.seconds);
        // Steps are passed separately from host.seconds. The tests use two per second: 20 for ten
        // seconds, 14 for seven.
        b->FSteps = steps;
        b->Setvalue(filterId, "Smart : 3 new messages", rows);
        b->init(host.geometry.left, host.geometry.top, host.geometry.width, host.geometry.height);
        bubble = b;
        return b;
    }
    int32_t article(int read) {
        e.addArticle(feed, read);
        // The article just added has the highest id.
        return e->GetMaxArticleId();
    }
    // The window uses the engine and the host, so it has to go while these members still exist.
    // The QPointer turns null if the window was already destroyed, which prevents a second delete.
    void TearDown() override {
        if (bubble)
            delete bubble.data();
    }
    EngineOnFile e;
    Host host;
    int32_t feed = 0;
    QPointer<TNewBubbleWindow> bubble;
};

TEST_F(Bubble, OpensInTheCornerAndHandsItsGeometryBack) {
    host.area = QRect(0, 30, 1280, 770);
    TNewBubbleWindow *b = open({{1, "One"}});
    EXPECT_TRUE(b->isVisible());
    EXPECT_TRUE(b->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(b->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(b->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(b->size(), QSize(366, 83));
    EXPECT_EQ(b->pos(), QPoint(1280 - 366 - 17, 30 + 770 - 83 - 2));
    // The new place is half way along both axes of the work area: 640 of 1280, and 385 of 770
    // below its top at 30. That is why 50 and 50 are expected back, while width and height are
    // handed back in pixels.
    b->move(640, 30 + 385);
    b->resize(400, 120);
    b->Image2Click();
    EXPECT_TRUE(host.geometry.relative);
    EXPECT_EQ(host.geometry.left, 50);
    EXPECT_EQ(host.geometry.top, 50);
    EXPECT_EQ(host.geometry.width, 400);
    EXPECT_EQ(host.geometry.height, 120);
    // The next one opens there, as large.
    TNewBubbleWindow *next = open({{1, "One"}});
    EXPECT_EQ(next->geometry(), QRect(640, 30 + 385, 400, 120));
}

// The handler is called by hand, and no event loop runs in between, so the real timer cannot add
// ticks. The bubble closes two ticks after the steps are used up: 20 + 2 = 22.
TEST_F(Bubble, ClosesOnThe22ndTickForTenSeconds) {
    TNewBubbleWindow *b = open({{1, "One"}}, 7, 20);
    EXPECT_TRUE(b->closingtimer->isActive());
    for (int tick = 1; tick <= 21; ++tick) {
        b->closingtimerTimer();
        ASSERT_FALSE(b->Closed()) << tick;
    }
    b->closingtimerTimer();
    EXPECT_TRUE(b->Closed());
}

// Tag is 1 while the pointer is over the bubble and 0 otherwise. Each pass of the control timer
// compares the position anew, stops or restarts the countdown, and blocks input while the pointer
// is away.
TEST_F(Bubble, ThePointerOverItPausesTheCountDown) {
    TNewBubbleWindow *b = open({{1, "One"}});
    b->controltimerTimer(); // pointer away: counting, no input
    EXPECT_EQ(b->Tag, 0);
    EXPECT_TRUE(b->InputBlocked());
    EXPECT_TRUE(b->closingtimer->isActive());
    for (int i = 0; i < 5; ++i)
        b->closingtimerTimer();
    host.pointer = b->frameGeometry().center();
    b->controltimerTimer();
    EXPECT_EQ(b->Tag, 1);
    EXPECT_FALSE(b->InputBlocked());
    EXPECT_FALSE(b->closingtimer->isActive());
    // Five ticks took the count from 20 to 15, and the pause neither resets it nor lets it run on.
    EXPECT_EQ(b->closingtimerTag, 15); // kept
    // Just outside the rectangle grown by 2: away again.
    host.pointer = QPoint(b->frameGeometry().left() - 2, b->frameGeometry().center().y());
    b->controltimerTimer();
    EXPECT_EQ(b->Tag, 0);
    EXPECT_TRUE(b->closingtimer->isActive());
    // An unreadable pointer (the session away) closes it.
    host.pointer.reset();
    b->controltimerTimer();
    EXPECT_TRUE(b->Closed());
}

TEST_F(Bubble, APointerRestingOnItAtOpeningKeepsTheFullBar) {
    // This is (997, 755), inside the default corner position (897, 715) with its size of 366 by
    // 83.
    host.pointer = QPoint(1280 - 366 - 17 + 100, 800 - 83 - 2 + 40);
    TNewBubbleWindow *b = open({{1, "One"}});
    b->controltimerTimer();
    EXPECT_EQ(b->Tag, 1);
    EXPECT_FALSE(b->closingtimer->isActive());
    EXPECT_EQ(b->closingtimerTag, 20);
}

// With fading on, the bubble starts fully transparent, and the end of the countdown starts the
// fade-out instead of closing it. The window closes only when the alpha value is back at 0.
TEST_F(Bubble, FadesInAndOutThenCloses) {
    TNewBubbleWindow *b = open({{1, "One"}}, 7, 2, true);
    EXPECT_EQ(b->FAlpha, 0);
    EXPECT_TRUE(b->timer_fadein->isActive());
    int ticks = 0;
    // The limit of 100 makes a fade that does not finish fail the count below instead of hanging
    // the test.
    while (b->timer_fadein->isActive() && ticks < 100) {
        b->timer_fadeinTimer();
        ++ticks;
    }
    EXPECT_EQ(ticks, 25);
    EXPECT_EQ(b->FAlpha, 255);
    // Two steps and the two extra ticks.
    for (int i = 0; i < 4; ++i)
        b->closingtimerTimer();
    EXPECT_FALSE(b->Closed());
    EXPECT_TRUE(b->timer_fadeout->isActive());
    ticks = 0;
    while (!b->Closed() && ticks < 100) {
        b->timer_fadeoutTimer();
        ++ticks;
    }
    EXPECT_TRUE(b->Closed());
    EXPECT_EQ(b->FAlpha, 0);
    EXPECT_EQ(ticks, 24);
}

// Already read rows are left out of the ids handed to the host, so the unread counts are not
// lowered for them. The counts are updated before the article list is refreshed.
TEST_F(Bubble, MarkAsReadMarksOnlyTheUnreadRows) {
    const int32_t unread1 = article(0), read = article(1), unread2 = article(0);
    TNewBubbleWindow *b = open({{unread1, "A"}, {read, "B"}, {unread2, "C"}});
    b->Markasread1->trigger();
    EXPECT_EQ(host.marked, (std::vector<int32_t>{unread1, unread2}));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"counts", "refresh", "tray 0"}));
    EXPECT_EQ(e.scalar(kelpo::Format("select count(*) from articles where readstatus=0 and id in (%d,%d,%d)",
                                     unread1, read, unread2)),
              "0");
    EXPECT_TRUE(b->Closed());
}

// When nothing is left to mark, the counts and the list stay untouched, but the tray icon is still
// reset. A row whose article was deleted counts as nothing to mark.
TEST_F(Bubble, MarkAsReadOnReadRowsOnlyResetsTheTrayAndCloses) {
    const int32_t a = article(1), gone = 999999; // the second no longer exists
    TNewBubbleWindow *b = open({{a, "A"}, {gone, "Gone"}});
    b->Markasread1Click();
    EXPECT_EQ(host.calls, std::vector<std::string>{"tray 0"});
    EXPECT_TRUE(b->Closed());
}

TEST_F(Bubble, ARowOpensItsArticleAndARemovedSmartFeedIsIgnored) {
    host.smartFeeds = {7};
    TNewBubbleWindow *b = open({{41, "One"}, {42, "Two"}}, 7);
    // Lets the tree lay out its rows; the click below needs the real rectangle of the second one.
    QApplication::processEvents();
    const QRect row = b->VirtualStringTree1->visualRect(b->Rows->index(1, 0));
    QTest::mouseClick(b->VirtualStringTree1->viewport(), Qt::LeftButton, {}, row.center());
    // The pointer watch had not run: the bubble takes input.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"show", "article 42", "node 7"}));
    EXPECT_FALSE(b->Closed());

    host.calls.clear();
    host.smartFeeds.clear(); // the smart feed was removed from the tree
    // Row 1 is current after the click, so moving to row 0 is a real change of the current row.
    // The missing node stops the whole action, and even the main window is not shown.
    b->VirtualStringTree1->setCurrentIndex(b->Rows->index(0, 0));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_FALSE(b->Closed());
}

TEST_F(Bubble, ARightClickClosesIt) {
    TNewBubbleWindow *b = open({{1, "One"}});
    QTest::mouseClick(b->Panel1, Qt::RightButton, {}, QPoint(30, 30));
    EXPECT_TRUE(b->Closed());
}

// The first title shows that surrounding blanks are trimmed and that named, decimal and
// hexadecimal references are decoded: 8211 is U+2013.
TEST_F(Bubble, TitlesShowTheirCharactersAndLongOnesWrap) {
    const QString longTitle = QString(QStringLiteral("word ")).repeated(102) + QStringLiteral("end."); // 514
    TNewBubbleWindow *b = open({{1, "  Fish &amp; chips &#8211; &#x263A; "}, {2, longTitle}, {3, "Short"}});
    EXPECT_EQ(b->VirtualStringTree1GetText(0), QString::fromUtf8("Fish & chips \u2013 \u263A"));
    QApplication::processEvents();
    const int shortRow = b->VirtualStringTree1->visualRect(b->Rows->index(2, 0)).height();
    const int longRow = b->VirtualStringTree1->visualRect(b->Rows->index(1, 0)).height();
    EXPECT_GT(longRow, 4 * shortRow);
}

// The window keeps the steps and the fade choice it was opened with. A menu choice goes to the
// host and the configuration, where the next bubble picks it up.
TEST_F(Bubble, TheVisibleTimeItemsAndTheFadeChoiceServeLaterBubblesOnly) {
    host.seconds = 7;
    TNewBubbleWindow *b = open({{1, "One"}}, 7, 14);
    std::vector<int> tags;
    QAction *checked = nullptr;
    // Only the time entries carry data, which separates them from the other entries of the menu.
    for (QAction *a : b->Options1->actions())
        if (a->data().isValid()) {
            tags.push_back(a->data().toInt());
            if (a->isChecked())
                checked = a;
        }
    // The current seven seconds take their sorted place between 5 and 10, and that entry is
    // checked.
    EXPECT_EQ(tags, (std::vector<int>{2, 5, 7, 10, 15, 20, 30, 60}));
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(checked->text(), "Show window for 7 seconds");

    for (QAction *a : b->Options1->actions())
        if (a->data().toInt() == 30)
            a->trigger();
    EXPECT_EQ(host.seconds, 30);
    EXPECT_EQ(e->Configuration->ReadString("notificationwindowvisibletime", ""), "30");
    // Still 7 * 2 = 14 after 30 seconds were chosen, so the running countdown does not jump.
    EXPECT_EQ(b->FSteps, 14);
    EXPECT_EQ(b->closingtimerTag, 14);

    b->Usefadeinandfadeout1->trigger();
    EXPECT_EQ(e->Configuration->ReadString("usefade", ""), "1");
    EXPECT_FALSE(b->FUseFade);
}

TEST_F(Bubble, ScreenshotOfThreeRowsPartWayThroughItsCountDown) {
    TNewBubbleWindow *b = open({{1, "Firebird 5.0.2 released with faster index builds"},
                                {2, "Kernel &amp; drivers: what changes in the next long-term release"},
                                {3, "Weather: snow on the coast tonight, clearing by morning"}});
    // Eight of 20 steps are used, so the white band covers 40 percent of the bar and the gradient
    // the rest. Samples near the top and the bottom stay well clear of the boundary.
    for (int i = 0; i < 8; ++i)
        b->closingtimerTimer();
    QApplication::processEvents();
    const QImage shot = b->grab().toImage();
    // The saved pictures are for viewing only, the bar at four times its size; the checks below
    // read the image in memory.
    shot.save("/tmp/nyrvo-bubble-countdown.png");
    shot.copy(QRect(shot.width() - 40, 0, 40, shot.height()))
        .scaled(160, shot.height() * 4)
        .save("/tmp/nyrvo-bubble-bar.png");
    // The bar: white above, the orange gradient below.
    const QPoint bar = b->paint->mapTo(b, QPoint(1, 0));
    EXPECT_EQ(shot.pixelColor(bar.x(), bar.y() + 2), QColor(Qt::white));
    const QColor lower = shot.pixelColor(bar.x(), bar.y() + b->paint->height() - 3);
    EXPECT_GE(lower.red(), 254);
    EXPECT_GT(lower.green(), 150);
    EXPECT_LT(lower.blue(), 150);
}

} // namespace
