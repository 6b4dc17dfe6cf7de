// The notifications on a real engine and database: the decision (pinned clock, a full-screen probe, the
// session flags), the bubbles queued per smart feed, the automatic enclosure downloads against a local
// HTTP server, the opening check and the list of running downloads.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelpo_Utilities.h"
#include "kelpo_extclasses.h"
#include "main/notifications.h"
#include "pane_test_support.h"
#include "support/http_test_server.h"
#include "windows/alertbox_unit.h"

namespace fs = std::filesystem;
using panetest::EngineOnFile;

namespace {

// Keeps the images in the order they were set, so a test can check both which one came and that it
// came once.
struct FakeTray : TNotificationTray {
    std::vector<int> images;
    void SetImage(int image) override { images.push_back(image); }
};

struct FakeSound : TNotificationSound {
    int plays = 0;
    void Play() override { ++plays; }
};

// Stands in for the main window. The tests set focused and selected as inputs; status, messages
// and opened record what the notifications asked for. Opening a file reports success without
// starting a program, so the file lists can be compared afterwards.
struct RecordingHost : TNotificationsHost {
    std::string dataFolder;
    std::vector<QString> status, messages;
    std::vector<std::string> opened;
    bool focused = false;
    std::vector<int32_t> selected;
    std::string DataFolder() override { return dataFolder; }
    void SetStatusText(const QString &text) override { status.push_back(text); }
    void ShowMessage(const QString &text) override { messages.push_back(text); }
    bool OpenFileWithDesktop(const std::string &path) override {
        opened.push_back(path);
        return true;
    }
    bool HeadlinesFocused() override { return focused; }
    std::vector<int32_t> SelectedArticleIds() override { return selected; }
};

// Screen and pointer for the bubbles, fixed so that the real desktop has no influence. The pointer
// lies far outside the 1280 by 800 work area, so it cannot be over a bubble. Seconds and geometry
// are handed out by reference and must live as long as the bubbles do.
struct BubbleHost : TBubbleHost {
    int seconds = 10;
    TBubbleGeometry geometry;
    int &BubbleSeconds() override { return seconds; }
    TBubbleGeometry &BubbleGeometry() override { return geometry; }
    std::optional<QPoint> PointerPosition() override { return QPoint(-5000, -5000); }
    QRect WorkArea() override { return {0, 0, 1280, 800}; }
};

// Runs events until the condition holds. It is tested before the clock, so one that is already
// true returns at once, even with a limit of 0. A timeout gives false for the caller to assert on.
// Engine results that arrive as events get through only while this loop runs.
bool WaitFor(const std::function<bool()> &done, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A time on one fixed day in UTC, so differences between two calls are plain clock arithmetic,
// free of time zone and daylight saving.
QDateTime At(int hour, int minute) {
    return QDateTime(QDate(2026, 12, 27), QTime(hour, minute), Qt::UTC);
}

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine's own settings: the workers keep a pointer to them.
        e->Configuration->LoadFromFile((e.dir / "nyrvo.ini").string());
        host.dataFolder = e.dir.path().string() + "/";
        // Articles are written into the database by arrive(), so nothing has to answer at these
        // addresses.
        feed = e.addFeed("Feed one", "http://127.0.0.1:1/one");
        other = e.addFeed("Feed two", "http://127.0.0.1:1/two");
        concern = std::make_unique<TNotifications>(*e, state, session, host, tray, sound);
        // The lambda reads the member at each call, so assigning to now or fullScreen in a test
        // takes effect at the next decision.
        concern->Now = [this] { return now; };
        concern->FullScreenInFront = [this] { return fullScreen; };
        // setChecked has no effect on an action that is not checkable, and the paused cases would
        // then run as unpaused ones.
        pause.setCheckable(true);
        concern->AttachTrayItems(&pause, &show);
        concern->BubbleHost = &bubbles;
    }
    // A smart feed of one feed's articles in the root folder, with its "enablenotify".
    int32_t smartFeed(const std::string &name, int32_t feedId, const std::string &enable = "true") {
        kelpo::TFilter *f = panetest::FeedFilter(*e, name, feedId);
        e->FolderManagement->RootFolder()->AddFilter(f);
        e->FolderManagement->SaveTree();
        // An empty string stores nothing at all. That is a case of its own in the enable table,
        // next to the stored "---".
        if (!enable.empty())
            e->setCustomVariable("filter", "enablenotify", f->Id, enable);
        return f->Id;
    }
    // New unread articles of the feed: their ids.
    std::vector<int32_t> arrive(int32_t feedId, int count, int read = 0) {
        // The ids are taken as the range between the highest id before and after the inserts,
        // which holds as long as nothing else adds articles meanwhile. With 2 there before and 3
        // added, the result is 3, 4, 5. A read value of 1 makes articles that are no news.
        const int32_t before = e->GetMaxArticleId();
        for (int i = 0; i < count; ++i)
            e.addArticle(feedId, read);
        std::vector<int32_t> ids;
        const int32_t last = e->GetMaxArticleId();
        for (int32_t id = before + 1; id <= last; ++id)
            ids.push_back(id);
        return ids;
    }
    // Imitates the end of an update: new ids join those still waiting, the total grows and the
    // decision is taken. The total is not reset here, so tests with several batches set it to 0
    // themselves. Tests that call trigger_notifications directly skip the decision, and with it
    // the clock, the away state and the pause.
    void batch(const std::vector<int32_t> &ids) {
        state.FNewArticleIds.insert(state.FNewArticleIds.end(), ids.begin(), ids.end());
        state.FNewItemTotal += static_cast<int32_t>(ids.size());
        concern->NotificationDecision();
    }
    size_t rowsQueued() const {
        size_t n = 0;
        for (const Talertboxdata &a : state.FAlertQueue)
            n += a.Rows.size();
        return n;
    }

    EngineOnFile e;
    TNotificationsState state;
    TSessionFlags session;
    RecordingHost host;
    BubbleHost bubbles;
    FakeTray tray;
    FakeSound sound;
    QAction pause, show;
    // Declared after the engine, state, host, tray and sound it was built with, so it is destroyed
    // before them.
    std::unique_ptr<TNotifications> concern;
    QDateTime now = At(10, 0);
    bool fullScreen = false;
    int32_t feed = 0, other = 0;
};

TEST_F(Notifications, OnceAnHourShowsAtTenWaitsAtHalfPastAndThenShowsBoth) {
    e->Configuration->WriteString("kind_notify", "1");
    smartFeed("Mine", feed);
    batch(arrive(feed, 1));
    ASSERT_EQ(state.FAlertQueue.size(), 1u);
    EXPECT_EQ(state.FLastNotificationTime, At(10, 0));
    // Emptying the queue stands in for the bubbles having been shown, so that the next size check
    // counts the new batch alone.
    state.FAlertQueue.clear();
    state.FNewItemTotal = 0;

    // Thirty minutes after the last notification, so the hour is not over and the ids wait. At
    // 11:05 it is 65 minutes, and the two waiting articles go out with the new one: 2 + 1 = 3
    // rows.
    now = At(10, 30);
    const std::vector<int32_t> second = arrive(feed, 2);
    batch(second);
    EXPECT_TRUE(state.FAlertQueue.empty());
    EXPECT_EQ(state.FNewArticleIds, second); // kept for later
    state.FNewItemTotal = 0;

    now = At(11, 5);
    batch(arrive(feed, 1));
    ASSERT_EQ(state.FAlertQueue.size(), 1u);
    EXPECT_EQ(state.FAlertQueue.front().Rows.size(), 3u); // the half-past batch and this one
    EXPECT_TRUE(state.FNewArticleIds.empty());
}

// Each reason to hold back is tried alone, and away is also combined with full screen, where both
// marks are set. Paused and "no notifications" set neither mark, so nothing later brings those ids
// out on its own account.
TEST_F(Notifications, DecisionTable) {
    struct Case {
        const char *name;
        std::string kind;
        bool away, fullScreen, paused;
        bool shows, deferredAway, deferredFullScreen;
    };
    const Case cases[] = {
        {"as items arrive", "0", false, false, false, true, false, false},
        {"no notifications", "2", false, false, false, false, false, false},
        {"away", "0", true, false, false, false, true, false},
        {"full screen in front", "0", false, true, false, false, false, true},
        {"away and full screen", "0", true, true, false, false, true, true},
        {"paused", "0", false, false, true, false, false, false},
    };
    const int32_t mine = smartFeed("Mine", feed);
    (void)mine;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigns into the same object, because the concern keeps working on it. The reset takes
        // away the last notification time, the queue and the waiting ids of the case before.
        state = TNotificationsState();
        e->Configuration->WriteString("kind_notify", c.kind);
        session.FAway = c.away;
        fullScreen = c.fullScreen;
        pause.setChecked(c.paused);
        const std::vector<int32_t> ids = arrive(feed, 1);
        batch(ids);
        EXPECT_EQ(!state.FAlertQueue.empty(), c.shows);
        EXPECT_EQ(state.FDeferredAway, c.deferredAway);
        EXPECT_EQ(state.FDeferredFullScreen, c.deferredFullScreen);
        // Ids wait unless they were notified (no notifications at all keeps them too).
        EXPECT_EQ(state.FNewArticleIds.empty(), c.shows);
    }
}

TEST_F(Notifications, AwayWaitsUntilUnlockAndFullScreenUntilTheNextBatch) {
    smartFeed("Mine", feed);
    session.FAway = true;
    batch(arrive(feed, 2));
    EXPECT_TRUE(state.FAlertQueue.empty());
    // Unlocking clears the away flag and shows the waiting ids in the same call, without a new
    // batch.
    concern->SessionUnlocked();
    EXPECT_FALSE(session.FAway);
    ASSERT_EQ(state.FAlertQueue.size(), 1u);
    EXPECT_EQ(state.FAlertQueue.front().Rows.size(), 2u);

    state.FAlertQueue.clear();
    state.FNewItemTotal = 0;
    fullScreen = true;
    batch(arrive(feed, 1));
    EXPECT_TRUE(state.FAlertQueue.empty());
    // The next batch ends with nothing new but the full-screen window gone: the waiting ones show.
    fullScreen = false;
    // A total of 0 means the update brought nothing. The decision still shows the waiting article,
    // because the deferred mark from the full-screen case is set, and then takes the mark down.
    state.FNewItemTotal = 0;
    concern->NotificationDecision();
    EXPECT_EQ(state.FAlertQueue.size(), 1u);
    EXPECT_FALSE(state.FDeferredFullScreen);
}

TEST_F(Notifications, PausedKeepsTheIdsAndDisplayUnseenShowsThem) {
    smartFeed("Mine", feed);
    pause.setChecked(true);
    const std::vector<int32_t> ids = arrive(feed, 2);
    batch(ids);
    EXPECT_TRUE(state.FAlertQueue.empty());
    EXPECT_EQ(state.FNewArticleIds, ids);
    tray.images.clear();
    // The menu action shows the waiting ids although pause is still checked. The image list was
    // emptied just before, so the single 0 comes from this click.
    show.trigger();
    EXPECT_EQ(tray.images, std::vector<int>{0});
    ASSERT_EQ(state.FAlertQueue.size(), 1u);
    EXPECT_TRUE(state.FNewArticleIds.empty());
}

TEST_F(Notifications, EnableNotifyAgainstNotifyPerFeed) {
    struct Case {
        std::string enable; // empty: no value stored
        std::string perFeed;
        bool notifies;
    };
    // A stored "true" or "false" decides by itself. Both "---" and no value fall back to
    // notifyperfeed, in which "0" notifies for all smart feeds and "1" leaves out those not
    // marked: "---" with "0" gives a bubble, "---" with "1" gives none.
    const Case cases[] = {{"true", "0", true},   {"true", "1", true}, {"false", "0", false},
                          {"false", "1", false}, {"---", "0", true},  {"---", "1", false},
                          {"", "0", true},       {"", "1", false}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("enablenotify '" + c.enable + "', notifyperfeed " + c.perFeed);
        ++n;
        // A new feed for each case, since the smart feeds of earlier cases stay in the tree. They
        // match other feeds and so add no bubble to the count.
        const int32_t f = e.addFeed("Feed " + std::to_string(n), "http://127.0.0.1:1/f" + std::to_string(n));
        smartFeed("Smart " + std::to_string(n), f, c.enable);
        e->Configuration->WriteString("notifyperfeed", c.perFeed);
        state.FAlertQueue.clear();
        state.FNewArticleIds = arrive(f, 1);
        concern->trigger_notifications();
        EXPECT_EQ(state.FAlertQueue.size(), c.notifies ? 1u : 0u);
    }
}

// "enablenotify" is kept from run to run and read again after any write of a custom variable: each way of
// writing it turns the smart feed's bubble off and on again at the next run.
TEST_F(Notifications, EnableNotifyWrittenBetweenRunsAppliesToTheNextRun) {
    const int32_t id = smartFeed("Watched", feed);
    struct Writer {
        const char *what;
        std::function<void(const std::string &)> write;
    };
    const Writer writers[] = {
        {"one variable",
         [&](const std::string &v) { e->setCustomVariable("filter", "enablenotify", id, v); }},
        {"many in one transaction",
         [&](const std::string &v) {
             e->setCustomVariables({{"filter", "enablenotify", id, v}});
         }},
        {"every smart feed's",
         [&](const std::string &v) { e->setCustomVariableForAll("filter", "enablenotify", v); }},
    };
    // Each run needs a new unread article, because a run uses up the ids it handles. The returned
    // size is therefore 1 or 0 by the setting alone.
    auto run = [&] {
        state.FAlertQueue.clear();
        state.FNewArticleIds = arrive(feed, 1);
        concern->trigger_notifications();
        return state.FAlertQueue.size();
    };
    // Run twice, so that the second one works from the kept value before the first write comes.
    // The two runs after "false" check in the same way that the new value stays in force.
    EXPECT_EQ(run(), 1u);
    EXPECT_EQ(run(), 1u);
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.what);
        w.write("false");
        EXPECT_EQ(run(), 0u);
        EXPECT_EQ(run(), 0u);
        w.write("true");
        EXPECT_EQ(run(), 1u);
    }
}

// The ids come from three feeds in one list, and each smart feed picks its own. The headings also
// cover singular and plural, "1 new message" against "3 new messages".
TEST_F(Notifications, ThreeSmartFeedsGiveThreeBubblesInTurnAndOneSound) {
    const int32_t third = e.addFeed("Feed three", "http://127.0.0.1:1/three");
    const int32_t a = smartFeed("Alpha", feed);
    smartFeed("Beta", other);
    smartFeed("Gamma", third);
    std::vector<int32_t> ids = arrive(feed, 1);
    for (int32_t id : arrive(other, 3))
        ids.push_back(id);
    for (int32_t id : arrive(third, 2))
        ids.push_back(id);
    arrive(third, 1, 1); // a read article is no news
    // The read article's id is put into the list on purpose. Gamma still has two rows, so the read
    // state is checked during the run and not taken for granted from the list.
    ids.push_back(e->GetMaxArticleId());
    state.FNewArticleIds = ids;
    concern->trigger_notifications();
    ASSERT_EQ(state.FAlertQueue.size(), 3u);
    EXPECT_EQ(sound.plays, 1);
    EXPECT_EQ(state.FAlertQueue[0].FilterId, a);
    EXPECT_EQ(state.FAlertQueue[0].Heading, "Alpha : 1 new message");
    EXPECT_EQ(state.FAlertQueue[1].Heading, "Beta : 3 new messages");
    EXPECT_EQ(state.FAlertQueue[2].Rows.size(), 2u);

    // One bubble at a time, the next once the open one has closed.
    concern->AlertboxenginetimerTimer();
    TNewBubbleWindow *first = concern->OpenBubble();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->FTitle, "Alpha : 1 new message");
    EXPECT_EQ(first->FSteps, 20);
    // A tick while a bubble is open changes nothing: the same window stays and two bubbles keep
    // waiting. After the click closes it, the next tick takes Beta, which leaves one.
    concern->AlertboxenginetimerTimer();
    EXPECT_EQ(concern->OpenBubble(), first);
    EXPECT_EQ(state.FAlertQueue.size(), 2u);
    first->Image2Click();
    concern->AlertboxenginetimerTimer();
    ASSERT_NE(concern->OpenBubble(), nullptr);
    EXPECT_EQ(concern->OpenBubble()->FTitle, "Beta : 3 new messages");
    EXPECT_EQ(state.FAlertQueue.size(), 1u);
    concern->OpenBubble()->Image2Click();
}

// The bubble is still queued; the setting silences the sound alone. With nothing stored, the
// three-bubble test hears one.
TEST_F(Notifications, SoundOnlyWhenPlaySoundsIsOne) {
    smartFeed("Mine", feed);
    e->Configuration->WriteString("playsounds", "0");
    state.FNewArticleIds = arrive(feed, 1);
    concern->trigger_notifications();
    EXPECT_EQ(state.FAlertQueue.size(), 1u);
    EXPECT_EQ(sound.plays, 0);
}

TEST_F(Notifications, AVisibleTimeOutsideOneToADayCountsAsTen) {
    smartFeed("Mine", feed);
    // Zero, a negative number and one second more than the 86400 of a day. All give 20 steps, the
    // same as the untouched setting gives in the three-bubble test. The bubble is closed at the
    // end of each pass, or the next tick would leave the old one standing.
    for (int seconds : {0, -3, 86401}) {
        SCOPED_TRACE(seconds);
        state.FBubbleSeconds = seconds;
        state.FNewArticleIds = arrive(feed, 1);
        concern->trigger_notifications();
        concern->AlertboxenginetimerTimer();
        ASSERT_NE(concern->OpenBubble(), nullptr);
        EXPECT_EQ(concern->OpenBubble()->FSteps, 20);
        concern->OpenBubble()->Image2Click();
    }
}

// Before: one IN list of every new id, which the database refuses over 1,500 values, so a large first
// update lost every bubble. Here the range around the new ids holds more unread articles than one
// fetch takes, so the ids themselves are asked for, in lists.
TEST_F(Notifications, ABatchOf3000IdsStillGivesItsBubble) {
    smartFeed("Mine", feed);
    const int32_t before = e->GetMaxArticleId();
    // One block inserts 10500 articles in the server, all of them unread and in the smart feed's
    // feed, so that unread state and feed alone cannot tell new ids from the rest.
    e.exec(kelpo::Format("execute block as declare i integer = 0; begin while (i < 10500) do begin "
                         "insert into articles(feed_id,guid,articlemd5,title,readstatus,flag,deleted) "
                         "values(%d,'big'||:i,'bm'||:i,'Big '||:i,0,0,0); i = i + 1; end end",
                         feed));
    const int32_t last = e->GetMaxArticleId();
    // Takes two neighbouring ids out of every seven: 10500 / 7 = 1500 pairs, or 3000 ids, whatever
    // the first id is. No run is longer than two, so the new ids lie scattered over the whole
    // range.
    for (int32_t id = before + 1; id <= last; ++id)
        if (id % 7 < 2)
            state.FNewArticleIds.push_back(id);
    ASSERT_EQ(state.FNewArticleIds.size(), 3000u);
    concern->trigger_notifications();
    ASSERT_EQ(state.FAlertQueue.size(), 1u);
    EXPECT_EQ(state.FAlertQueue.front().Rows.size(), 3000u);
}

TEST_F(Notifications, RunsOfNewIdsAndSingleOnesAreBothFound) {
    smartFeed("Mine", feed);
    // The list becomes runs of 5, 2 and 4 with one unlisted article in each gap. Those two are
    // unread and in the same feed, so a fetch that took the span from first to last would show 13
    // rows instead of 11.
    std::vector<int32_t> ids = arrive(feed, 5); // one run
    const std::vector<int32_t> skipped = arrive(feed, 1);
    for (int32_t id : arrive(feed, 2)) // a pair: listed
        ids.push_back(id);
    arrive(feed, 1);
    for (int32_t id : arrive(feed, 4)) // another run
        ids.push_back(id);
    state.FNewArticleIds = ids;
    concern->trigger_notifications();
    ASSERT_EQ(state.FAlertQueue.size(), 1u);
    std::vector<int32_t> shown;
    for (const TAlertDataRow &r : state.FAlertQueue.front().Rows)
        shown.push_back(r.ArticleId);
    // Rows come newest first, while the expected ids were collected in rising order.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, ids);
}

// Before: the run emptied the whole list at its end, so ids arriving while it let events run were
// dropped; and it walked the live smart feeds, which a deletion meanwhile freed.
TEST_F(Notifications, IdsArrivingAndASmartFeedDeletedDuringARunAreHandled) {
    smartFeed("First", feed);
    smartFeed("Second", other);
    const std::vector<int32_t> ids = arrive(feed, 1);
    const std::vector<int32_t> late = arrive(other, 1);
    state.FNewArticleIds = ids;
    bool done = false;
    // Fires when the run lets events through, so it acts in the middle of trigger_notifications.
    // The done flag proves that this happened during the call; otherwise the checks below would
    // pass or fail for the wrong reason.
    QTimer::singleShot(0, [&] {
        state.FNewArticleIds.push_back(late.front());
        kelpo::TFolder *root = e->FolderManagement->RootFolder();
        kelpo::TFilter *second = root->Filters.back();
        root->DeleteFilter(second);
        done = true;
    });
    concern->trigger_notifications();
    EXPECT_TRUE(done);
    // What remains is exactly the id that arrived during the run. The ids the run started with are
    // gone, and the deleted smart feed has neither a bubble nor a dangling use.
    EXPECT_EQ(state.FNewArticleIds, late);
    ASSERT_EQ(state.FAlertQueue.size(), 1u);
    EXPECT_EQ(state.FAlertQueue.front().Heading, "First : 1 new message");
    EXPECT_FALSE(state.FNotifying);
}

// The smart feeds matched at once give the bubbles that one fetch per smart feed gives: the same smart
// feeds in the same order, the same headings, the same rows in the same order (newest first, several at
// one date, some without a date), on more new ids than one IN list takes, with smart feeds that overlap,
// one naming a feed column, one that cannot compile, one that does not notify and one of read articles.
TEST_F(Notifications, MatchingAtOnceGivesTheBubblesOfAFetchPerSmartFeed) {
    const int32_t third = e.addFeed("Feed three", "http://127.0.0.1:1/three");
    // Makes one condition of a smart feed. The "no test" operator gets no value, since it accepts
    // whatever the field holds.
    auto condition = [](const std::string &field, uint8_t op, uint8_t type, const std::string &value) {
        auto *c = new kelpo::TFilter(nullptr, false, true);
        c->Field = field;
        c->Operator = op;
        c->DataType = type;
        if (op != kelpo::cFoNoTest)
            c->AddValue(value);
        return c;
    };
    // Adds a smart feed with several conditions. Their order counts: the "or" entry stands between
    // the two conditions it joins.
    auto add = [&](const std::string &name, std::vector<kelpo::TFilter *> children,
                   const std::string &enable) {
        kelpo::TFilter *f = e->NewFilter();
        f->Field = name;
        for (kelpo::TFilter *c : children)
            f->Children.Add(c);
        e->FolderManagement->RootFolder()->AddFilter(f);
        e->FolderManagement->SaveTree();
        if (!enable.empty())
            e->setCustomVariable("filter", "enablenotify", f->Id, enable);
    };
    smartFeed("One", feed);
    add("Storms", {condition("articles.title", kelpo::cFoContains, kelpo::cFdText, "storm")}, "true");
    // Matches starred articles or those of the second feed. An article that is both must still be
    // one row.
    auto *orJoin = new kelpo::TFilter(nullptr, false, true);
    orJoin->Operator = kelpo::cFoOr;
    add("Starred or two",
        {condition("articles.flag", kelpo::cFoEqual, kelpo::cFdInteger, "1"), orJoin,
         condition("articles.feed_id", kelpo::cFoEqual, kelpo::cFdInteger, std::to_string(other))},
        "");
    // A number column cannot contain: refused as it compiles.
    add("Broken", {condition("articles.flag", kelpo::cFoContains, kelpo::cFdInteger, "1")}, "true");
    smartFeed("Quiet", feed, "false");
    add("Named three", {condition("feeds.title", kelpo::cFoContains, kelpo::cFdText, "three")}, "true");
    add("Read ones", {condition("articles.readstatus", kelpo::cFoEqual, kelpo::cFdInteger, "1")}, "true");
    add("Everything", {condition("articles.title", kelpo::cFoNoTest, kelpo::cFdText, "")}, "true");
    arrive(feed, 3); // unread, but not new
    const int32_t before = e->GetMaxArticleId();
    // Six articles share each date; every 97th has none; some are read, starred, untitled.
    e.exec(kelpo::Format(
        "execute block as declare i integer = 0; begin while (i < 1600) do begin "
        "insert into articles(feed_id,guid,articlemd5,title,body,readstatus,flag,deleted,created) values("
        "case mod(:i, 3) when 0 then %d when 1 then %d else %d end, 'eq'||:i, 'em'||:i, "
        "case when mod(:i, 11) = 0 then '' when mod(:i, 5) = 0 then 'Storm '||:i else 'Item '||:i end, "
        "'Body of '||:i, case when mod(:i, 13) = 0 then 1 else 0 end, case when mod(:i, 4) = 0 then 1 else 0 "
        "end, 0, case when mod(:i, 97) = 0 then null else dateadd(:i / 6 second to timestamp '2026-12-27 "
        "09:00:00') end); i = i + 1; end end",
        feed, other, third));
    // Takes in the read articles as well, so that leaving them out is left to the run.
    std::vector<int32_t> ids;
    for (int32_t id = before + 1; id <= e->GetMaxArticleId(); ++id)
        ids.push_back(id);
    ASSERT_EQ(ids.size(), 1600u);

    // Both passes start from the same ids and an empty queue and differ in FMatchAtOnce alone. The
    // queue is copied out because the next pass clears it.
    auto run = [&](bool atOnce) {
        concern->FMatchAtOnce = atOnce;
        state.FAlertQueue.clear();
        state.FNewArticleIds = ids;
        concern->trigger_notifications();
        EXPECT_TRUE(state.FNewArticleIds.empty());
        return std::vector<Talertboxdata>(state.FAlertQueue.begin(), state.FAlertQueue.end());
    };
    const std::vector<Talertboxdata> byFetch = run(false);
    const std::vector<Talertboxdata> atOnce = run(true);
    std::vector<std::string> headings;
    for (const Talertboxdata &a : byFetch)
        headings.push_back(a.Heading.toStdString());
    // The counts follow from the insert. Of 1600 articles, 534 are in the first feed and 42 of
    // those are read, which leaves 492; over all feeds 124 are read, which leaves 1476. "Broken",
    // "Quiet" and "Read ones" have no bubble. Fixed headings also keep the comparison below from
    // passing on two empty lists.
    EXPECT_EQ(headings,
              (std::vector<std::string>{"One : 492 new messages", "Storms : 268 new messages",
                                        "Starred or two : 738 new messages", "Named three : 492 new messages",
                                        "Everything : 1476 new messages"}));
    // The sizes are asserted, not just expected, because the loops index both lists with the same
    // numbers. Rows are compared by position, so a different order among articles of one date
    // fails as well.
    ASSERT_EQ(atOnce.size(), byFetch.size());
    for (size_t b = 0; b < byFetch.size(); ++b) {
        SCOPED_TRACE(byFetch[b].Heading.toStdString());
        EXPECT_EQ(atOnce[b].FilterId, byFetch[b].FilterId);
        EXPECT_EQ(atOnce[b].Heading, byFetch[b].Heading);
        ASSERT_EQ(atOnce[b].Rows.size(), byFetch[b].Rows.size());
        for (size_t r = 0; r < byFetch[b].Rows.size(); ++r) {
            ASSERT_EQ(atOnce[b].Rows[r].ArticleId, byFetch[b].Rows[r].ArticleId) << "row " << r;
            ASSERT_EQ(atOnce[b].Rows[r].Title.toStdString(), byFetch[b].Rows[r].Title.toStdString())
                << "row " << r;
        }
    }
}

TEST_F(Notifications, HeadingsAndTitlesStayPlainText) {
    // Built by hand because the name itself is under test: it holds markup that a label with
    // automatic text format would turn into bold type.
    kelpo::TFilter *f = panetest::FeedFilter(*e, "<b>Mine</b>", feed);
    e->FolderManagement->RootFolder()->AddFilter(f);
    e->setCustomVariable("filter", "enablenotify", f->Id, "true");
    state.FNewArticleIds = arrive(feed, 1);
    // The title is stored with entities, as feeds deliver it. The bubble decodes them once, so
    // "&lt;b&gt;" becomes the visible characters "<b>" and is not read as a tag.
    e.exec("update articles set title='Fish &amp; chips &lt;b&gt;'");
    concern->trigger_notifications();
    ASSERT_EQ(state.FAlertQueue.size(), 1u);
    concern->AlertboxenginetimerTimer();
    TNewBubbleWindow *bubble = concern->OpenBubble();
    ASSERT_NE(bubble, nullptr);
    EXPECT_EQ(bubble->Label1->textFormat(), Qt::PlainText);
    EXPECT_EQ(bubble->Label1->text(), "<b>Mine</b> : 1 new message");
    EXPECT_EQ(bubble->VirtualStringTree1GetText(0), "Fish & chips <b>");
    bubble->Image2Click();
}

// ---- enclosures

class Enclosures : public Notifications {
protected:
    // The base set-up comes first, as it creates the feeds and the concern these tests use. A path
    // without a handler here is not used for a download that should succeed.
    void SetUp() override {
        Notifications::SetUp();
        server.on("/good.mp3", [](testsupport::HttpExchange &x) { x.reply(200, std::string(2000, 'a')); });
        // A server error (not a 404) goes back to waiting at the next start-up.
        server.on("/gone.mp3", [](testsupport::HttpExchange &x) { x.reply(503, "busy"); });
    }
    // Inserts an enclosure row directly and returns its id. In these tests status 0 is waiting, 2
    // is downloaded and 3 is failed. The id is read back as the highest one, which is right while
    // no other inserts run.
    int32_t enclosure(int32_t articleId, const std::string &path, int status = 0,
                      const std::string &file = "") {
        e.exec(kelpo::Format("insert into enclosures(article_id,url_,type_,download_status,filelocation) "
                             "values(%d,'%s','audio/mpeg',%d,'%s')",
                             articleId, server.url(path).c_str(), status, file.c_str()));
        return std::stoi(e.scalar("select max(enclosure_id) from enclosures"));
    }
    int status(int32_t enclosureId) {
        return std::stoi(e.scalar(
            kelpo::Format("select download_status from enclosures where enclosure_id=%d", enclosureId)));
    }
    // Requests that reached the server for exactly this path. It shows a second download that the
    // status column alone would hide.
    int requestsFor(const std::string &path) {
        int n = 0;
        for (const auto &r : server.requests())
            n += r.path == path;
        return n;
    }
    // Waits for the engine's queue to drain. Counts of requests are final only after that, since a
    // second download might still be on its way.
    bool idle() {
        return WaitFor([&] { return e->TotalQueueLength() == 0; });
    }
    testsupport::HttpTestServer server;
};

TEST_F(Enclosures, EachAddressIsQueuedOnceAndAFailedOneNotAgain) {
    // Notification is left unset and downloading switched on, so the two settings are shown to be
    // independent.
    const int32_t smart = smartFeed("Podcasts", feed, "");
    e->setCustomVariable("filter", "downloadenclosures", smart, "true");
    smartFeed("Others", other, ""); // not marked for downloads
    const std::vector<int32_t> articles = arrive(feed, 2);
    const int32_t good = enclosure(articles[0], "/good.mp3");
    const int32_t gone = enclosure(articles[1], "/gone.mp3");
    const int32_t twin = enclosure(articles[1], "/good.mp3"); // the same address again
    const std::vector<int32_t> elsewhere = arrive(other, 1);
    const int32_t notMine = enclosure(elsewhere[0], "/good.mp3?other");

    concern->trigger_enclosure_downloads();
    // One of the two rows of the shared address is fetched, the other is left alone.
    ASSERT_TRUE(WaitFor([&] { return status(good) + status(twin) == 2 && status(gone) == 3; }));
    ASSERT_TRUE(idle());
    // The sum of 2 reached above could also be 1 + 1. A product of 0 rules that out: one row is at
    // 2 and its twin is still at 0.
    EXPECT_EQ(status(good) * status(twin), 0);
    EXPECT_EQ(status(notMine), 0);
    EXPECT_TRUE(fs::is_directory(e.dir / "downloads"));
    EXPECT_EQ(requestsFor("/good.mp3"), 1);
    EXPECT_EQ(requestsFor("/gone.mp3"), 1);

    // The failed one goes back to waiting (as at the next start-up) and is not queued again in this run.
    e->ResetEnclosureDownloads();
    ASSERT_EQ(status(gone), 0);
    concern->trigger_enclosure_downloads();
    EXPECT_FALSE(e->IsEnclosureQueued(gone));
    ASSERT_TRUE(idle());
    EXPECT_EQ(requestsFor("/gone.mp3"), 1);
    EXPECT_EQ(status(gone), 0);
}

TEST_F(Enclosures, DownloadKeySkipsArticlesWhoseFileIsPresent) {
    const std::vector<int32_t> articles = arrive(feed, 3);
    const fs::path present = e.dir.write("present.mp3", "sound");
    // Waiting by its status, but with a file that exists on disk. Its status stays 0, which shows
    // that the file's presence decides here.
    const int32_t kept = enclosure(articles[0], "/good.mp3", 0, present.string());
    const int32_t fetched = enclosure(articles[1], "/good.mp3");
    const int32_t second = enclosure(articles[1], "/gone.mp3"); // only the first enclosure goes
    const int32_t unselected = enclosure(articles[2], "/good.mp3");
    host.selected = {articles[0], articles[1]};

    // The key acts when the headlines have the focus. Without it the same selection queues nothing
    // and sends no request.
    host.focused = false;
    concern->queueenclosures();
    EXPECT_FALSE(e->IsEnclosureQueued(fetched));
    EXPECT_EQ(server.requests().size(), 0u);

    host.focused = true;
    concern->queueenclosures();
    ASSERT_TRUE(WaitFor([&] { return status(fetched) == 2; }));
    ASSERT_TRUE(idle());
    // The selection had two articles and just one row was fetched: the first article has its file,
    // the second gives its first enclosure only, and the third was not selected.
    EXPECT_EQ(status(kept), 0);
    EXPECT_EQ(status(second), 0);
    EXPECT_EQ(status(unselected), 0);
    EXPECT_EQ(requestsFor("/good.mp3"), 1);
}

TEST_F(Enclosures, ADownloadFolderThatCannotBeMadeQueuesNothingAndSaysWhy) {
    // A plain file in the position of the parent folder makes creating the directory fail for any
    // user, which a permission change would not do for root.
    const fs::path blocker = e.dir.write("blocker", "a file where a folder should be");
    e->Configuration->WriteString("downloaddirectory", (blocker / "downloads").string());
    const int32_t smart = smartFeed("Podcasts", feed, "");
    e->setCustomVariable("filter", "downloadenclosures", smart, "true");
    const std::vector<int32_t> articles = arrive(feed, 1);
    const int32_t id = enclosure(articles[0], "/good.mp3");

    concern->trigger_enclosure_downloads();
    concern->downloadselectedenclosure(id);
    host.focused = true;
    host.selected = articles;
    concern->queueenclosures();
    EXPECT_FALSE(e->IsEnclosureQueued(id));
    // One text for each of the three ways to start a download: the automatic run, the single
    // enclosure and the key. The folder's path is in the text, so the user can tell which setting
    // to change.
    ASSERT_EQ(host.status.size(), 3u);
    EXPECT_TRUE(host.status[0].contains(QString::fromStdString((blocker / "downloads").string())));
    ASSERT_TRUE(idle());
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Enclosures, DownloadingOneAgainPutsItBackToPendingFirst) {
    const std::vector<int32_t> articles = arrive(feed, 1);
    // Starts as failed, a state the automatic run leaves alone. An explicit request is honoured
    // all the same and ends in 2.
    const int32_t id = enclosure(articles[0], "/good.mp3", 3);
    concern->downloadselectedenclosure(id);
    ASSERT_TRUE(WaitFor([&] { return status(id) == 2; }));
}

TEST_F(Enclosures, OpeningHandsOnlySafeFilesToTheDesktop) {
    const std::vector<int32_t> articles = arrive(feed, 2);
    const fs::path song = e.dir.write("song.mp3", std::string("ID3\x03\x00", 5) + std::string(200, '\x01'));
    // Named like a sound file but starting with a script line, so the refusal must come from the
    // content.
    const fs::path script = e.dir.write("song2.mp3", "#!/bin/sh\necho hi\n");
    const int32_t safe = enclosure(articles[0], "/good.mp3", 2, song.string());
    const int32_t unsafe = enclosure(articles[1], "/gone.mp3", 2, script.string());
    concern->openselectedenclosure(safe);
    concern->openselectedenclosure(unsafe);
    // One file opened and one message for the other: a refusal is reported to the user and is not
    // silent.
    EXPECT_EQ(host.opened, std::vector<std::string>{song.string()});
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_TRUE(host.messages[0].contains("song2.mp3"));
}

TEST(OpeningCheck, RefusesProgramsScriptsEntriesArchivesAndLinks) {
    testsupport::TempDir dir;
    struct Case {
        const char *name;
        std::string content;
        bool executable;
        bool safe;
    };
    // Names and contents are mixed, so that neither alone decides: a text file is refused for its
    // execute bit, for a "#!" line or for a desktop entry after a comment, while install.sh is
    // refused by name. Strings with zero bytes are given their length, or they would end at the
    // first one. "ELF" stands in its own literal because the E would otherwise be read as part of
    // the hex escape.
    const Case cases[] = {
        {"notes.txt", "plain words\n", false, true},
        {"picture.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'), false, true},
        {"episode.mp3", std::string("ID3\x03\x00", 5) + std::string(64, '\x01'), false, true},
        {"marked.txt", "plain words\n", true, false},
        {"hidden.txt", "#!/bin/sh\nrm -rf ~\n", false, false},
        {"program.mp3",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7) +
             std::string(64, '\0'),
         false, false},
        {"dos.avi", "MZ" + std::string(64, '\0'), false, false},
        {"launcher.desktop", "[Desktop Entry]\nExec=sh\n", false, false},
        {"launcher.txt", "# comment\n[Desktop Entry]\nExec=sh\n", false, false},
        {"tool.jar", "PK\x03\x04 something", false, false},
        {"tool.zip", std::string("PK\x03\x04", 4) + "META-INF/MANIFEST.MF", false, false},
        {"install.sh", "echo\n", false, false},
        {"run.py", "print(1)\n", false, false},
        {"setup.exe", "data", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.write(c.name, c.content);
        // Adds the bit to the mode the file has, so it stays readable and the execute bit is the
        // one difference from notes.txt.
        if (c.executable)
            fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add);
        std::string reason;
        EXPECT_EQ(notifications::IsSafeToOpen(p.string(), reason), c.safe) << reason;
        // A refusal has to bring a reason, since that is what the user gets to see.
        if (!c.safe) {
            EXPECT_FALSE(reason.empty());
        }
    }
    // A link to a harmless file is not followed; a folder and a missing file are no files to open.
    const fs::path link = dir / "link.txt";
    // The target is the file accepted in the first case, so the link itself is the cause of the
    // refusal.
    fs::create_symlink(dir / "notes.txt", link);
    fs::create_directory(dir / "folder.mp3");
    for (const fs::path &p : {link, dir / "folder.mp3", dir / "missing.mp3"}) {
        SCOPED_TRACE(p.string());
        std::string reason;
        EXPECT_FALSE(notifications::IsSafeToOpen(p.string(), reason));
    }
}

// ---- the list of running downloads

TEST(EnclosureBar, DoneWidthAndGreen) {
    struct Case {
        int64_t downloaded, total;
        int cell;
        int width;
    };
    // The width is the done share of the cell: 50 of 100 in 200 pixels gives 100, and 1 of 3 in
    // 100 pixels is cut to 33. Results stay between 0 and the cell's width, and a total of 0 is
    // caught before it could divide.
    const Case cases[] = {{0, 100, 200, 0}, {50, 100, 200, 100},  {100, 100, 200, 200},
                          {1, 3, 100, 33},  {500, 100, 200, 200}, // more than announced fills the cell only
                          {10, 0, 200, 0},                        // no total: nothing
                          {-5, 100, 200, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.downloaded) + "/" + std::to_string(c.total));
        EXPECT_EQ(notifications::DoneWidth(c.downloaded, c.total, c.cell), c.width);
    }
    // Green is 255 less the distance from the bar's right end: at 199 of 299 the distance is 100,
    // which gives 155. At 44 it is 255 and gives 0, and further left it stays at 0 instead of
    // going negative.
    EXPECT_EQ(notifications::BarGreen(299, 299), 255);
    EXPECT_EQ(notifications::BarGreen(299, 199), 155);
    EXPECT_EQ(notifications::BarGreen(299, 44), 0);
    EXPECT_EQ(notifications::BarGreen(299, 0), 0); // cells over 255 px: g stops at 0
}

TEST_F(Notifications, TheDownloadListShowsRunningDownloadsAndTakesTheCancelMark) {
    QWidget window;
    window.resize(245, 120);
    auto *layout = new QVBoxLayout(&window);
    layout->addStretch(1);
    layout->addWidget(concern->CreateEnclosurePanel(&window));
    // The window has to be shown for the tree to get its size; the cell rectangles used below come
    // from that layout.
    window.show();
    // isHidden asks for the panel's own state, not whether it can be seen on screen. The panel
    // appears with the first row and hides again when the last one is removed.
    EXPECT_TRUE(concern->panel_enclosures->isHidden());

    TEnclosureListModel &rows = *concern->EnclosureRows;
    rows.AddRow("http://127.0.0.1/show-41.mp3", 4000000);
    rows.AddRow("http://127.0.0.1/show-42.mp3", 1000);
    rows.Progress("http://127.0.0.1/show-41.mp3", 2600000, 4000000);
    rows.Progress("http://127.0.0.1/show-42.mp3", 250, 1000);
    EXPECT_FALSE(concern->panel_enclosures->isHidden());
    EXPECT_EQ(rows.tree_enclosuresGetText(0, 0), "2600000/4000000");
    EXPECT_EQ(rows.tree_enclosuresGetText(0, 1), "");
    EXPECT_EQ(rows.tree_enclosuresGetHint(1), "http://127.0.0.1/show-42.mp3");
    EXPECT_EQ(TEnclosureListModel::tree_enclosuresGetImageIndex(1), 62);

    QApplication::processEvents();
    window.grab().save("/tmp/nyrvo-enclosure-list.png");
    // The bar of the first row: orange-yellow near the done part's right end, blank beyond.
    const QImage shot = concern->tree_enclosures->viewport()->grab().toImage();
    const QRect cell = concern->tree_enclosures->visualRect(rows.index(0, 0));
    // The bar leaves two pixels free on either side of the cell, hence 4 in all. At an inner width
    // of 200, 2600000 of 4000000 would fill 130 pixels.
    const int inner = cell.width() - 4;
    const int done = notifications::DoneWidth(2600000, 4000000, inner);
    // Taken two pixels inside the done part's right end and near the top of the cell. The expected
    // green uses the same x, measured from the right end of the whole bar and not of the done
    // part.
    const QColor filled = shot.pixelColor(cell.left() + 2 + done - 2, cell.top() + 3);
    EXPECT_EQ(
        filled,
        QColor(255, notifications::BarGreen(cell.left() + 2 + inner - 1, cell.left() + 2 + done - 2), 0));
    // Two pixels past the done part. The bar's colours have no blue, so any blue at all means the
    // bar is not painted here.
    EXPECT_NE(shot.pixelColor(cell.left() + 2 + done + 2, cell.top() + 3).blue(), 0);

    // The second row's cell in the cancel column. Clicking it marks that address alone, and the
    // row stays in the list until RemoveRow takes it out.
    const QRect cancel = concern->tree_enclosures->visualRect(rows.index(1, 1));
    QTest::mouseClick(concern->tree_enclosures->viewport(), Qt::LeftButton, {}, cancel.center());
    EXPECT_TRUE(rows.Cancelled("http://127.0.0.1/show-42.mp3"));
    EXPECT_FALSE(rows.Cancelled("http://127.0.0.1/show-41.mp3"));

    rows.RemoveRow("http://127.0.0.1/show-41.mp3");
    rows.RemoveRow("http://127.0.0.1/show-42.mp3");
    EXPECT_TRUE(concern->panel_enclosures->isHidden());
}

} // namespace
