// The article page's links on a real engine, database and browser, clicked with the mouse: star and
// read marks in the Classic and Full pages (with and without "ny:"), the keyword, feed and tag links,
// links that must change nothing (forged ids, script-made, refreshes, frames), outside pages in the view
// or on the desktop with the browser bar, "Subscribe" for the feeds a local page announces, the Full
// page's walk, the menu of a selected text, status texts; and screenshots.
#include "main/linkprotocol.h"

#include <QMenu>

#include "NyrvoButton.h"
#include "UWBUIWrapper.h"
#include "WebBrowserFix.h"
#include "kelpo.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "main/articleview.h"
#include "support/http_test_server.h"
#include "support/test_support.h"
#include "translatorClass.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using namespace kelpo;
using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// One password for both SetDbPassword and CreateDatabase, so the login kept by the engine fits the
// database it creates.
constexpr const char *kPassword = "links-pw";

// Polls `done` about every 10 ms. QTest::qWait runs the event loop between the checks, so page
// loads, script answers and signals can arrive; a plain sleep would block them. The default 15000
// gives 1500 rounds, and the time spent inside `done` is not counted. The last call after the loop
// catches a condition met during the final wait.
bool waitFor(const std::function<bool()> &done, int ms = 15000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (done())
            return true;
        QTest::qWait(10);
    }
    return done();
}

// Stands in for the desktop's handlers of the web schemes while it lives.
class DesktopStub : public QObject {
    Q_OBJECT
public:
    // setUrlHandler works for the whole process: from here on QDesktopServices::openUrl with one
    // of these schemes calls the slot `open` by its name and starts no program. A scheme left out
    // of this list would still reach the real desktop.
    DesktopStub() {
        for (const char *s : {"http", "https", "ftp", "mailto", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(s), this, "open");
    }
    // The handlers are global and outlive the test, so they have to be taken back here; otherwise
    // a later openUrl would go to a destroyed object. The list must name the same schemes as the
    // constructor.
    ~DesktopStub() override {
        for (const char *s : {"http", "https", "ftp", "mailto", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(s));
    }
    // The addresses in the order they were handed over; the tests compare both their number and
    // their order.
    QStringList opened;
public slots:
    void open(const QUrl &url) { opened << url.toString(); }
};

// Records the hooks into the other panes.
struct Host : IArticleViewHost {
    // What SelectedRows answers. openSelected fills it with the row it opens; some tests then
    // change that row's article in memory through it.
    std::vector<TViewRow> selected;
    // The number on the unread label. paint_unreadcount stores the new value, so changes add up
    // over a test: from 10, marking one article read gives 9 and marking it unread again gives 10.
    int unreadLabel = 10;
    bool attention = false;
    bool tagsOk = false;
    // One text per recorded hook call, in order, with its arguments. Comparing the whole vector
    // therefore checks the order, the ids and that no other recorded call came in between.
    std::vector<std::string> calls;
    std::string status = "<none>";

    bool Closing() const override { return false; }
    std::vector<TViewRow> SelectedRows() const override { return selected; }
    void RepaintRow(const TViewRow &row) override { add("repaint " + std::to_string(row.article->Id)); }
    int UnreadLabelCount() const override { return unreadLabel; }
    void paint_unreadcount(int count) override {
        unreadLabel = count;
        add("label " + std::to_string(count));
    }
    // Only the first article and feed id are recorded, as in "counts 12/1 -1" for article 12 of
    // feed 1 being taken out. at() throws on an empty list, so a call without ids does not pass
    // unnoticed.
    void update_unreadcount2(const std::vector<int32_t> &ids, const std::vector<int32_t> &feeds,
                             int sign) override {
        add("counts " + std::to_string(ids.at(0)) + "/" + std::to_string(feeds.at(0)) + " " +
            std::to_string(sign));
    }
    // This hook, fillview and SetTreeFontSizes leave no entry in `calls`, so a test that compares
    // the list says nothing about them.
    void AnimateTrayIcon(int) override {}
    void fillview(bool) override {}
    int FillStamp() const override { return 1; }
    void SetStatusText(const std::string &text) override { status = text; }
    void SetTreeFontSizes(int) override {}
    void ShowMessage(const std::string &text) override { add("message " + text); }
    void SetTreesRepaint(bool on) override { add(on ? "trees on" : "trees off"); }
    bool AttentionRatingOn() const override { return attention; }
    void ResetAttentionModel() override { add("attention"); }
    // The answer comes from `tagsOk`: false plays an editor that was cancelled, true one closed
    // with OK.
    bool EditArticleTags(int32_t id) override {
        add("tags " + std::to_string(id));
        return tagsOk;
    }
    void UnselectFeedNode() override { add("unselect"); }
    void showallitemsbytag(int32_t id) override { add("bytag " + std::to_string(id)); }
    void showallitemsfrom(int32_t id) override { add("from " + std::to_string(id)); }
    void OpenAddFeedBar(const std::string &address) override { add("addfeed " + address); }
    void NyrvoButton5Click(const std::string &, int tag) override { add("subscribe " + std::to_string(tag)); }
    void Button8Click(const std::string &text) override { add("phrase " + text); }
    void KeepInForeground() override { add("foreground"); }
    void action_refresharticlelist() override { add("refresh"); }

    void add(const std::string &call) { calls.push_back(call); }
    // Counts the calls that begin with `prefix`; rfind with position 0 matches at the start only.
    // "counts" therefore finds both "counts 5/1 -1" and "counts 5/1 1", whatever the ids are.
    int count(const std::string &prefix) const {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const std::string &c) { return c.rfind(prefix, 0) == 0; }));
    }
};

// Doubles each single quote so the text can stand inside a quoted SQL literal: it's becomes it''s.
// Titles and bodies are formatted straight into the statements, where a lone quote would end the
// literal early.
std::string sqlText(const std::string &s) {
    std::string out;
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
}

// Gives each test its own folder, database, engine and visible window. Members are built in the
// order they are declared, so `dir` has to come before `config`, which takes its path from it, and
// the configuration folder is redirected before SetUp creates the engine.
class LinkProtocolTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    TLoopDispatcher loop;
    std::unique_ptr<Tkelpo> engine;
    std::unique_ptr<TArticles> articles;
    std::unique_ptr<TFilter> filter;
    TArticleViewState state;
    Host host;
    // Owns the widget tree. The bar, its buttons, the list and the view below are plain pointers
    // to descendants of this window and are gone once it is reset.
    std::unique_ptr<QWidget> window;
    QWidget *bar = nullptr;
    TNyrvoButton *back = nullptr, *open = nullptr, *subscribe = nullptr;
    QListWidget *list = nullptr;
    TArticleView *view = nullptr;
    TLinkProtocol *links = nullptr;
    int32_t feedId = 0;

    void SetUp() override {
        // The order counts: configuration and login come first, then the database, then the
        // connected state, and the tables last. insertFeed below already needs those tables.
        engine = std::make_unique<Tkelpo>(&loop);
        engine->Configuration = std::make_unique<TConfiguration>();
        engine->Configuration->LoadFromFile((dir / "nyrvo.ini").string());
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword(kPassword);
        std::string path, error;
        engine->CreateDatabase((dir / "rssengine.fdb").string(), "sysdba", kPassword, path, error);
        // A fatal failure in SetUp makes GoogleTest skip the test's body but still run TearDown,
        // so TearDown has to cope with a window that was never built.
        ASSERT_EQ(error, "");
        engine->SetConnected(true);
        engine->CreateTables(error);
        feedId = insertFeed("Planet Example", "http://127.0.0.1/feed.xml");
        state.ProgramFolder = TTranslator::ProgramFolder();
        state.DataFolder = (dir / "data").string();
        // The style sheets are loaded before the view is built and used. Messages from the loading
        // go into host.calls, and a missing article style sheet stops the test at the next line
        // with its error text.
        articleview::LoadStyleSheets(state, [this](const std::string &m) { host.add("message " + m); });
        ASSERT_TRUE(state.FArticleXsl) << state.FArticleXslError;

        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto *splitter = new QSplitter(Qt::Vertical);
        list = new QListWidget;
        splitter->addWidget(list);
        auto *pane = new QWidget;
        auto *paneLayout = new QVBoxLayout(pane);
        paneLayout->setContentsMargins(0, 0, 0, 0);
        paneLayout->setSpacing(0);
        // The frame's browser bar, as the window builds it.
        bar = new QWidget;
        auto *barLayout = new QHBoxLayout(bar);
        barLayout->setContentsMargins(4, 2, 7, 2);
        back = new TNyrvoButton;
        open = new TNyrvoButton;
        subscribe = new TNyrvoButton;
        for (TNyrvoButton *b : {back, open, subscribe})
            b->setBackColor(QColor(150, 150, 150));
        barLayout->addWidget(back);
        barLayout->addStretch(1);
        barLayout->addWidget(subscribe);
        barLayout->addSpacing(5);
        barLayout->addWidget(open);
        // Starts hidden, so a test that later sees the bar visible knows the link code has shown
        // it.
        bar->hide();
        paneLayout->addWidget(bar);
        view = new TArticleView(state, host, *engine);
        paneLayout->addWidget(view, 1);
        splitter->addWidget(pane);
        layout->addWidget(splitter, 1);
        auto *statusBar = new QStatusBar;
        auto *panel1 = new QLabel;
        statusBar->addWidget(panel1);
        layout->addWidget(statusBar);
        // The view is given the widgets around it here: the splitter and list for the layouts, the
        // status bar with its label, and after that the browser bar with its three buttons.
        view->AttachLayout(nullptr, splitter, list);
        view->AttachStatusBar(statusBar, panel1);
        links = view->Links;
        links->AttachBrowserBar(bar, back, open, subscribe);
        // A fixed zoom keeps the page's layout the same from run to run. `click` still multiplies
        // by the current factor and does not rely on it being 1.
        view->WebBrowser1->setZoomFactor(1.0);
        window->resize(1000, 720);
        window->show();
        // The window must really be shown: isVisible() is true only when all parents are visible
        // too, and the mouse events and screenshots need a laid out page.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        view->switchview(view->layout_one);
    }

    // Order matters. The view inside the window holds references to the engine, the host and the
    // state, and the articles were loaded over the engine's connection, so the window goes first
    // and the engine last.
    void TearDown() override {
        window.reset();
        articles.reset();
        engine.reset();
    }

    // Runs one statement in a transaction of its own and commits it at once, so that transactions
    // started later, by the program or by `scalar`, can see the change.
    void exec(const std::string &sql) {
        platform::fb::Transaction tr(engine->GetMainConnection());
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        tr.commit();
    }
    std::string scalar(const std::string &sql) {
        platform::fb::Transaction tr(engine->GetMainConnection());
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        std::string v = q.eof() ? "<none>" : q.fieldAsString(0);
        q.close();
        tr.commit();
        return v;
    }
    std::string column(const std::string &name, int32_t id) {
        return scalar(Format("select %s from articles where id=%d", name, id));
    }
    int32_t insertFeed(const std::string &title, const std::string &link) {
        TTranWrapper tr(engine->GetMainConnection());
        TQueryWrapper q(&tr);
        tr.start();
        const int32_t id = GlobalDbHelper->InsertFeed(&q, "NaN", "", title, link, 0);
        tr.commit();
        return id;
    }
    // The counter is static, so guids stay unique over all tests of the process, and the new id is
    // found again by its guid. `minute` must lie in 0 to 59; it sets the creation time and so the
    // place in the Full page, where the newest comes first: minute 3 stands above minute 2.
    int32_t insertArticle(const std::string &title, const std::string &body, int read = 0, int minute = 0) {
        static int n = 0;
        const std::string guid = "l" + std::to_string(++n);
        exec(Format("insert into articles(feed_id,guid,articlemd5,title,body,link,creator,readstatus,deleted,"
                    "created,modified) values(%d,'%s','md5-%s','%s','%s','http://127.0.0.1/a/%s','Ann',%d,0,"
                    "'2026-12-20 09:%02d:00','2026-12-20 09:%02d:00')",
                    feedId, guid, guid, sqlText(title), sqlText(body), guid, read, minute, minute));
        return std::stoi(scalar(Format("select id from articles where guid='%s'", guid)));
    }
    // A second step after insertArticle, for bodies whose links contain the article's own id,
    // which is known only once the row exists.
    void setBody(int32_t id, const std::string &body) {
        exec(Format("update articles set body='%s' where id=%d", sqlText(body), id));
    }
    // Loads the article as the list would hold it. `articles` is replaced on each call, so a row
    // from an earlier call must not be relied on afterwards. The article has to exist, as item 0
    // is taken without a check.
    TViewRow row(int32_t id) {
        articles = std::make_unique<TArticles>(engine->GetMainConnection(), feedId);
        articles->LoadByIds({id}, false, "", 0, 0);
        return {articles->GetItem(0), articles->GetItem(0), false};
    }
    std::string cacheFile(int32_t id) const {
        return state.DataFolder + "/cache/article" + std::to_string(id) + ".htm";
    }
    QUrl shown() const { return view->WebBrowser1->url(); }
    // Tells only that no load is running, which is also true before one has begun. Callers that
    // expect another page therefore wait for its address first and call this afterwards.
    bool loaded() {
        return waitFor([&] { return !view->WebBrowser1->page()->isLoading(); });
    }
    // The article selected in the list and shown (which marks it read).
    TViewRow openSelected(int32_t id) {
        TViewRow r = row(id);
        // Set before openarticle, so that code asking the host for the selected rows during the
        // opening already finds this one.
        host.selected = {r};
        view->openarticle(r);
        EXPECT_TRUE(
            waitFor([&] { return shown() == QUrl::fromLocalFile(QString::fromStdString(cacheFile(id))); }));
        EXPECT_TRUE(loaded());
        // Opening marks the article read and so calls hooks itself. They are dropped here, and a
        // test sees only what its own clicks cause; the label number is kept.
        host.calls.clear();
        return r;
    }
    // Shows all articles of the test feed as one page. The outer filter holds one condition,
    // articles.feed_id in (feedId), and stays in a member so that it outlives the rendering. The
    // ASSERTs leave only this helper: after a failure the calling test still runs on, with the
    // failure recorded.
    void openFullPage() {
        filter = std::make_unique<TFilter>(nullptr, false, true);
        filter->Field = "smart";
        auto *cond = new TFilter(nullptr, false, true);
        cond->Field = "articles.feed_id";
        cond->Operator = cFoIn;
        cond->DataType = cFdInteger;
        cond->AddValue(std::to_string(feedId));
        filter->Children.Add(cond);
        view->layout_three->setChecked(true);
        list->hide();
        ASSERT_TRUE(view->RenderFilterPage(filter.get()));
        ASSERT_TRUE(waitFor([&] { return shown().fileName().startsWith("~feed"); }));
        ASSERT_TRUE(loaded());
        host.calls.clear();
    }
    // RunScript answers later through a callback. This waits with the event loop running until the
    // answer is there, which makes the call synchronous for the tests. A script that returns null
    // yields a value whose toList() is empty, which `click` uses to notice a missing element.
    QVariant js(const QString &script) {
        QVariant result;
        bool done = false;
        view->WebBrowser1->RunScript(script, [&](const QVariant &v) {
            result = v;
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; })) << script.toStdString();
        return result;
    }
    QString className(const QString &id) {
        return js(QStringLiteral(
                      "(function(){var e=document.getElementById('%1');return e?e.className:'<none>';})()")
                      .arg(id))
            .toString();
    }
    // A click of the mouse in the middle of the page's element.
    void click(const QString &selector, bool twice = false) {
        // Takes the first element that matches, scrolls it into view and only then measures it,
        // since scrolling moves the rectangle. The point lies half way down and at most 20 pixels
        // from the left edge: an element 12 wide is hit at 6, a paragraph 900 wide at 20, where
        // its text begins and not in the empty space behind it.
        const QVariantList at =
            js(QStringLiteral("(function(){var e=document.querySelector('%1');if(!e)return null;"
                              "e.scrollIntoView({block:'center'});var b=e.getBoundingClientRect();"
                              "return [b.left+Math.min(b.width/2,20),b.top+b.height/2];})()")
                   .arg(selector))
                .toList();
        ASSERT_EQ(at.size(), 2) << selector.toStdString();
        // The page measures in CSS pixels and the widget in its own, so the point is scaled: at
        // zoom 1.5 a position of 100 in the page is 150 in the widget.
        const double zoom = view->WebBrowser1->zoomFactor();
        // The web view does not take the mouse itself; its focus proxy is the inner widget that
        // receives input. Events sent to the view would not reach the page.
        QWidget *page = view->WebBrowser1->focusProxy();
        ASSERT_NE(page, nullptr);
        const QPoint point(static_cast<int>(at[0].toDouble() * zoom),
                           static_cast<int>(at[1].toDouble() * zoom));
        if (twice) {
            // A double click as the desktop sends it: press, release, press, double click, release.
            QTest::mousePress(page, Qt::LeftButton, {}, point);
            QTest::mouseRelease(page, Qt::LeftButton, {}, point);
            QMouseEvent press(QEvent::MouseButtonPress, point, page->mapToGlobal(point), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QMouseEvent twiceEvent(QEvent::MouseButtonDblClick, point, page->mapToGlobal(point),
                                   Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, point, page->mapToGlobal(point), Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(page, &press);
            QApplication::sendEvent(page, &twiceEvent);
            QApplication::sendEvent(page, &release);
        } else
            QTest::mouseClick(page, Qt::LeftButton, {}, point);
    }
    // Lets a navigation that would change something arrive.
    void settle() {
        QTest::qWait(400);
        js("1");
    }
    // Waits a little so the last change is painted. A picture of the same name from an earlier run
    // is overwritten.
    void shot(const std::string &name) {
        QTest::qWait(300);
        fs::create_directories("/tmp/i21");
        EXPECT_TRUE(window->grab().save(QStringLiteral("/tmp/i21/%1.png").arg(QString::fromStdString(name))));
    }
};

} // namespace

TEST(LinkParse, CommandsAndIds) {
    using linkprotocol::TCommand;
    // The ids are positive 32-bit numbers: 2147483647 is the largest and still accepted, one more
    // is refused and not wrapped around. A sign, trailing letters, zero or an empty id refuse the
    // whole link, and the command must stand at the very start, so "x/togglestar/5" is none. A
    // refused link carries both None and id 0.
    const struct {
        const char *target;
        TCommand command;
        int32_t id;
    } cases[] = {
        {"ny:togglestar/5", TCommand::ToggleStar, 5},
        {"togglestar/5", TCommand::ToggleStar, 5},
        {"ny:ny:togglestar/5", TCommand::ToggleStar, 5},
        {"togny:glestar/5", TCommand::ToggleStar, 5}, // every "ny:" goes, wherever it is
        {"ny:toggleread/12", TCommand::ToggleRead, 12},
        {"ny:edittags/3", TCommand::EditTags, 3},
        {"ny:tag/7", TCommand::Tag, 7},
        {"ny:feed/9", TCommand::Feed, 9},
        {"ny:togglestar/2147483647", TCommand::ToggleStar, 2147483647},
        {"ny:togglestar/2147483648", TCommand::None, 0},
        {"ny:togglestar/12345678901234567890", TCommand::None, 0},
        {"ny:togglestar/-5", TCommand::None, 0},
        {"ny:togglestar/+5", TCommand::None, 0},
        {"ny:togglestar/abc", TCommand::None, 0},
        {"ny:togglestar/5x", TCommand::None, 0},
        {"ny:togglestar/0", TCommand::None, 0},
        {"ny:togglestar/", TCommand::None, 0},
        {"ny:imagebase", TCommand::None, 0},
        {"x/togglestar/5", TCommand::None, 0},
        {"feed:http://127.0.0.1/rss", TCommand::None, 0},
    };
    for (const auto &c : cases) {
        const auto link = linkprotocol::ParseLink(c.target);
        EXPECT_EQ(link.command, c.command) << c.target;
        EXPECT_EQ(link.id, c.id) << c.target;
    }
}

TEST(LinkParse, SelectionCaptionIsTrimmedAndElided) {
    EXPECT_EQ(linkprotocol::SelectionCaption(QStringLiteral("  storage \n")), "storage");
    // 1 << 20 is 1048576 characters. The caption keeps 40 of them in total, the ellipsis included,
    // so 39 letters and U+2026 remain.
    const QString big = linkprotocol::SelectionCaption(QString(1 << 20, QLatin1Char('x')));
    EXPECT_EQ(big.size(), 40);
    EXPECT_TRUE(big.endsWith(QChar(0x2026)));
}

TEST_F(LinkProtocolTest, StarLinkInClassicAndWideFlagsTogglesAndRepaints) {
    for (QAction *layout : {view->layout_one, view->layout_two}) {
        SCOPED_TRACE(layout->text().toStdString());
        layout->trigger();
        const int32_t id = insertArticle("Star me", "<p>x</p>");
        host.attention = true;
        openSelected(id);
        const QString star = QStringLiteral("star%1").arg(id);
        EXPECT_EQ(className(star), "unstarred");
        // Opening has marked the article read. It is set back to unread both in the database and
        // in the selected row, because the star link touches the counts only for an unread
        // article.
        exec(Format("update articles set readstatus=0 where id=%d", id));
        host.selected.front().article->ReadStatus = cmarkasUnRead;

        click("#" + star);
        // The database and the page are waited for separately: the class is changed by a script in
        // the page, which may finish later than the commit.
        ASSERT_TRUE(waitFor([&] { return column("flag", id) == "1"; }));
        ASSERT_TRUE(waitFor([&] { return className(star) == "starred"; }));
        const std::string c = std::to_string(id) + "/" + std::to_string(feedId);
        // The unread article is taken out of the counts before the change and put back after it,
        // so -1 and 1 cancel out, and the trees' repainting is held off around the pair. The row
        // and the attention model follow once that is done.
        EXPECT_EQ(host.calls,
                  (std::vector<std::string>{"trees off", "counts " + c + " -1", "counts " + c + " 1",
                                            "trees on", "repaint " + std::to_string(id), "attention"}));
        EXPECT_EQ(column("readstatus", id), "0") << "an unread article stays unread";

        host.calls.clear();
        // The second click goes the other way with the attention rating off, which must leave the
        // model alone while the row is still repainted.
        host.attention = false;
        click("#" + star);
        ASSERT_TRUE(waitFor([&] { return className(star) == "unstarred"; }));
        EXPECT_EQ(column("flag", id), "0");
        EXPECT_EQ(host.count("attention"), 0);
        EXPECT_EQ(host.count("repaint"), 1);
    }
}

TEST_F(LinkProtocolTest, LinksWithoutTheirPrefixActTheSame) {
    const int32_t id = insertArticle("Plain links", "<p>x</p>");
    setBody(id, Format("<p><a id=\"plainstar\" href=\"togglestar/%d\">star</a> "
                       "<a id=\"plainread\" href=\"toggleread/%d\">read</a></p>",
                       id, id));
    openSelected(id);
    // Ids inside an article's body appear in the page with "content-" in front, so "plainstar" is
    // found as "content-plainstar". This keeps them apart from the program's own ids such as
    // "star5".
    click("#content-plainstar");
    ASSERT_TRUE(waitFor([&] { return column("flag", id) == "1"; }));
    ASSERT_TRUE(waitFor([&] { return className(QStringLiteral("star%1").arg(id)) == "starred"; }));
    click("#content-plainread");
    ASSERT_TRUE(waitFor([&] { return column("readstatus", id) == "0"; }));
    ASSERT_TRUE(waitFor([&] { return className(QStringLiteral("article%1").arg(id)) == "entry"; }));
    // The relative link would otherwise lead to a file beside the cached page. The unchanged
    // address shows the click was taken as a command and not followed.
    EXPECT_EQ(shown(), QUrl::fromLocalFile(QString::fromStdString(cacheFile(id))));
}

TEST_F(LinkProtocolTest, ReadLinkInClassicGoesBothWays) {
    const int32_t id = insertArticle("Read me", "<p>x</p>");
    openSelected(id); // shown: marked read
    const QString article = QStringLiteral("article%1").arg(id);
    const std::string c = std::to_string(id) + "/" + std::to_string(feedId);
    struct Step {
        const char *readstatus;
        const char *cls;
        std::vector<std::string> calls;
    };
    // Opening the unread article has brought the label from 10 to 9. The first click makes it
    // unread, giving 10 and a count of 1; the second makes it read again, giving 9 and -1. The
    // same link serves both directions.
    const Step steps[] = {
        {"0", "entry", {"repaint " + std::to_string(id), "label 10", "counts " + c + " 1"}},
        {"1", "entry read", {"repaint " + std::to_string(id), "label 9", "counts " + c + " -1"}},
    };
    for (const Step &s : steps) {
        host.calls.clear();
        click("a.readmark");
        ASSERT_TRUE(waitFor([&] { return column("readstatus", id) == s.readstatus; })) << s.cls;
        ASSERT_TRUE(waitFor([&] { return className(article) == s.cls; })) << s.cls;
        EXPECT_EQ(host.calls, s.calls) << s.cls;
    }
}

TEST_F(LinkProtocolTest, FullPageStarAndReadByIdKeepTheActiveEntry) {
    // The older article is read from the start and the newer one unread, so one page covers both
    // cases: starring the first leaves the counts alone, marking the second read changes them.
    const int32_t older = insertArticle("Older", "<p>older</p>", 1, 1);
    const int32_t newer = insertArticle("Newer", "<p>newer</p>", 0, 2);
    openFullPage();
    const QString star = QStringLiteral("star%1").arg(older);
    click("#" + star);
    ASSERT_TRUE(waitFor([&] { return column("flag", older) == "1"; }));
    ASSERT_TRUE(waitFor([&] { return className(star) == "starred"; }));
    EXPECT_EQ(host.count("repaint"), 0) << "no row in the Full layout";
    EXPECT_EQ(host.count("counts"), 0) << "a read article is not counted out";

    // A step forward with no active entry activates the topmost, here the newer one. With false as
    // second argument it is not marked read, hence "entry active" without "read".
    links->scrollnews(1, false);
    const QString entry = QStringLiteral("article%1").arg(newer);
    ASSERT_TRUE(waitFor([&] { return className(entry) == "entry active"; }));
    host.calls.clear();
    // Both entries have a read link, so the selector is limited to this entry; a bare "a.readmark"
    // would take the first on the page.
    click(QStringLiteral("#%1 a.readmark").arg(entry));
    ASSERT_TRUE(waitFor([&] { return column("readstatus", newer) == "1"; }));
    // The class has to gain "read" and keep "active": losing it would drop the reader's place in
    // the walk.
    ASSERT_TRUE(waitFor([&] { return className(entry) == "entry read active"; }));
    const std::string c = std::to_string(newer) + "/" + std::to_string(feedId);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"label 9", "counts " + c + " -1"}));
}

TEST_F(LinkProtocolTest, TagFeedAndTagEditorLinksReachTheirHooksWithTheId) {
    const int32_t id = insertArticle("Tagged", "<p>x</p>");
    exec("insert into keywords(value_,isuserdefined) values('storage',1)");
    const std::string keyword = scalar("select id from keywords where value_='storage'");
    exec(Format("insert into article_keywords(article_id,keyword_id) values(%d,%s)", id, keyword));
    openSelected(id);
    // Checked first, so that a missing keyword link is reported as one failure and the feed and
    // tag editor links are still tested.
    if (js("document.querySelector('a.tag') !== null").toBool()) {
        click("a.tag");
        ASSERT_TRUE(waitFor([&] { return host.count("bytag") == 1; }));
        // The feed node is unselected before the new list is asked for, and the id handed over is
        // that of the keyword, not of the article.
        EXPECT_EQ(host.calls, (std::vector<std::string>{"unselect", "bytag " + keyword}));
    } else {
        ADD_FAILURE() << "the page shows no keyword link";
    }
    host.calls.clear();
    click("a.feed");
    ASSERT_TRUE(waitFor([&] { return host.count("from") == 1; }));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"unselect", "from " + std::to_string(feedId)}));

    // Taken before the clicks, so the test can tell whether the view has loaded a page of its own.
    // A cancelled editor must leave the number as it is; OK raises it by exactly one.
    const int navigations = view->OwnNavigations();
    host.calls.clear();
    click("a.edittags");
    ASSERT_TRUE(waitFor([&] { return host.count("tags") == 1; }));
    EXPECT_EQ(host.calls, std::vector<std::string>{"tags " + std::to_string(id)});
    EXPECT_EQ(view->OwnNavigations(), navigations) << "cancelled: nothing rendered";
    host.tagsOk = true;
    click("a.edittags");
    ASSERT_TRUE(waitFor([&] { return view->OwnNavigations() == navigations + 1; })) << "OK renders again";
}

TEST_F(LinkProtocolTest, ForgedScriptMadeRefreshedAndFramedCommandsChangeNothing) {
    const int32_t id = insertArticle("Target", "<p>x</p>");
    // This article is not opened, so it stays unread with flag 0, and a forged link that worked
    // would show in either column.
    const int32_t other = insertArticle("Other", "<p>x</p>");
    // Feed content keeps no "ny:" link; its plain forms aim at another article and an unknown feed.
    setBody(id, Format("<p><a id=\"forged\" href=\"togglestar/%d\">forged</a> "
                       "<a id=\"forgedread\" href=\"toggleread/%d\">forged</a> "
                       "<a id=\"forgedfeed\" href=\"feed/%d\">feed</a></p>",
                       other, other, feedId + 100));
    openSelected(id);
    // A script of the program's own world stands in for any script-made navigation.
    js(QStringLiteral("location.href='ny:togglestar/%1';").arg(id));
    js(QStringLiteral(
           "var a=document.createElement('a');a.href='ny:toggleread/%1';document.body.appendChild(a);"
           "a.click();")
           .arg(id));
    settle();
    click("#content-forged");
    click("#content-forgedread");
    click("#content-forgedfeed");
    settle();
    EXPECT_EQ(column("flag", other), "0");
    EXPECT_EQ(column("readstatus", other), "0");
    EXPECT_EQ(column("flag", id), "0");
    // 1 comes from the opening, so a script-made toggleread that got through would have turned it
    // to 0.
    EXPECT_EQ(column("readstatus", id), "1");
    EXPECT_EQ(host.calls, std::vector<std::string>{});

    // A page counted as the program's own, with a refresh and a frame aimed at its own id.
    const std::string file = state.DataFolder + "/cache/article" + std::to_string(id) + ".htm";
    // Overwrites the cached page under its own name. The stream is a temporary that closes at the
    // end of this statement, so the file is complete before it is loaded. The refresh and the
    // frames name the article's real id, which leaves the way they navigate as the reason to
    // refuse them.
    std::ofstream(file, std::ios::trunc)
        << Format("<html><head><meta http-equiv=\"refresh\" content=\"0;url=ny:togglestar/%d\">"
                  "</head><body><iframe src=\"ny:toggleread/%d\"></iframe>"
                  "<iframe src=\"togglestar/%d\"></iframe></body></html>",
                  id, id, id);
    view->WebBrowser1->load(QUrl::fromLocalFile(QString::fromStdString(file)));
    ASSERT_TRUE(loaded());
    settle();
    EXPECT_EQ(column("flag", id), "0");
    EXPECT_EQ(column("readstatus", id), "1");
    EXPECT_EQ(host.calls, std::vector<std::string>{});
}

TEST_F(LinkProtocolTest, AStoreThatTakesNothingLeavesPageRowAndCounts) {
    const int32_t id = insertArticle("Vanishing", "<p>x</p>", 0);
    openSelected(id);
    // The row disappears while its page stays open, so the updates the links trigger find no
    // article to change.
    exec(Format("delete from articles where id=%d", id));
    // Unread in memory: for a read article the star link would leave the counts alone anyway, and
    // the check for no count calls would prove nothing.
    host.selected.front().article->ReadStatus = cmarkasUnRead;
    click(QStringLiteral("#star%1").arg(id));
    click("a.readmark");
    settle();
    EXPECT_EQ(className(QStringLiteral("star%1").arg(id)), "unstarred");
    EXPECT_EQ(className(QStringLiteral("article%1").arg(id)), "entry read");
    EXPECT_EQ(host.count("counts"), 0);
    EXPECT_EQ(host.count("label"), 0);
    EXPECT_EQ(host.count("repaint"), 0);
}

TEST_F(LinkProtocolTest, OutsidePagesInTheViewOrOnTheDesktop) {
    testsupport::HttpTestServer server;
    server.on("/page", [](testsupport::HttpExchange &ex) {
        ex.reply(200, "<html><head><title>Outside</title></head><body><h1>Outside page</h1></body></html>",
                 {{"Content-Type", "text/html"}});
    });
    const int32_t id = insertArticle("Links out", "<p>x</p>");
    setBody(id, "<p><a id=\"out\" href=\"" + server.url("/page") +
                    "\">outside</a> <a id=\"secure\" href=\"https://127.0.0.1:9/secure\">secure</a> "
                    "<a id=\"sub\" href=\"feed://127.0.0.1/rss\">subscribe</a></p>");
    // In place before the first click, so that no link opened on the desktop during the test
    // starts a real program.
    DesktopStub desktop;
    const TViewRow r = openSelected(id);
    const QUrl article = shown();

    // A feed address goes to the bar for adding feeds with its text unchanged, without leaving the
    // article.
    click("#content-sub");
    ASSERT_TRUE(waitFor([&] { return host.count("addfeed") == 1; }));
    EXPECT_EQ(host.calls, std::vector<std::string>{"addfeed feed://127.0.0.1/rss"});

    click("#content-out");
    ASSERT_TRUE(waitFor([&] { return shown().toString().toStdString() == server.url("/page"); }));
    ASSERT_TRUE(loaded());
    EXPECT_TRUE(bar->isVisible());
    // The page announces no feed, so the bar comes up with the way back but without the subscribe
    // button.
    EXPECT_FALSE(subscribe->isVisible());
    EXPECT_EQ(back->Caption(), "Back to feed");
    QTest::mouseClick(back, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown() == article; }));
    ASSERT_TRUE(loaded());
    EXPECT_FALSE(bar->isVisible());

    // Written after the view was built and the article opened: the next click already has to
    // follow the new settings, without a reload.
    engine->Configuration->WriteString("openlinkindefaultbrowser", "1");
    engine->Configuration->WriteString("KeepInForeground", "1");
    host.calls.clear();
    click("#content-secure");
    // The address has to arrive at the stub once; nothing needs to answer on port 9, as the view
    // does not load it.
    ASSERT_TRUE(waitFor([&] { return desktop.opened.size() == 1; }));
    EXPECT_EQ(desktop.opened.front(), "https://127.0.0.1:9/secure");
    EXPECT_EQ(host.calls, std::vector<std::string>{"foreground"});
    settle();
    EXPECT_EQ(shown(), article);
    EXPECT_EQ(r.article->Id, id);

    // New windows: web and mail addresses only.
    desktop.opened.clear();
    for (const char *u : {"ny:togglestar/1", "file:///etc/passwd", "javascript:alert(1)",
                          "mailto:ann@127.0.0.1", "ftp://127.0.0.1/x"})
        links->WebBrowser1NewWindow2(QUrl(QString::fromLatin1(u)));
    EXPECT_EQ(desktop.opened, (QStringList{"mailto:ann@127.0.0.1", "ftp://127.0.0.1/x"}));
}

TEST_F(LinkProtocolTest, SubscribeCountsTheAnnouncedFeedsUnlessOneIsSubscribed) {
    testsupport::HttpTestServer server;
    auto announcing = [](int n) {
        std::string head;
        for (int i = 0; i < n; ++i)
            head += "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Feed " + std::to_string(i) +
                    "\" href=\"/feeds/" + std::to_string(i) + ".xml\">";
        return "<html><head><title>Blog</title>" + head + "</head><body><h1>A blog</h1></body></html>";
    };
    server.on("/two", [&](testsupport::HttpExchange &ex) {
        ex.reply(200, announcing(2), {{"Content-Type", "text/html"}});
    });
    server.on("/many", [&](testsupport::HttpExchange &ex) {
        ex.reply(200, announcing(500), {{"Content-Type", "text/html"}});
    });
    server.on("/none", [&](testsupport::HttpExchange &ex) {
        ex.reply(200, announcing(0), {{"Content-Type", "text/html"}});
    });
    // The settling at the end gives the look for announced feeds time to finish. Without it a
    // check that the button is hidden could pass merely because the answer is still on its way.
    auto visit = [&](const std::string &path) {
        view->WebBrowser1->load(QUrl(QString::fromStdString(server.url(path))));
        EXPECT_TRUE(waitFor([&] { return shown().toString().toStdString() == server.url(path); }));
        EXPECT_TRUE(loaded());
        settle();
    };
    visit("/two");
    ASSERT_TRUE(waitFor([&] { return subscribe->isVisible(); }));
    // The button's Tag property holds the number of announced feeds, and the click passes it on to
    // the host, which gives "subscribe 2".
    EXPECT_EQ(subscribe->property("Tag").toInt(), 2);
    EXPECT_TRUE(bar->isVisible());
    shot("outside_page_subscribe");
    QTest::mouseClick(subscribe, Qt::LeftButton);
    EXPECT_EQ(host.calls, std::vector<std::string>{"subscribe 2"});

    visit("/many");
    ASSERT_TRUE(waitFor([&] { return subscribe->property("Tag").toInt() == 500; }));
    EXPECT_TRUE(subscribe->isVisible());

    visit("/none");
    EXPECT_FALSE(subscribe->isVisible());

    // Stored with its full address, while the page names it relatively, so the two match only
    // after the page's address has been resolved. One known feed out of two is enough to hide the
    // button.
    insertFeed("Feed 1", server.url("/feeds/1.xml"));
    visit("/two");
    EXPECT_FALSE(subscribe->isVisible()) << "one of the two is subscribed";
}

TEST_F(LinkProtocolTest, ScrollNewsWalksTheEntriesAndMarksReadOnce) {
    const int32_t third = insertArticle("Third", "<p>third</p>", 1, 1);
    const int32_t second = insertArticle("Second", "<p>second</p>", 0, 2);
    // Feed content whose div looks like an entry of another article.
    const int32_t first = insertArticle("First", "", 0, 3);
    setBody(first, Format("<div class=\"entry-content\" id=\"article%d\">inner</div><p>first</p>", second));
    openFullPage();
    // -1 means no entry is active yet. After that the property holds the active entry's position,
    // counted from 0 at the top.
    EXPECT_EQ(view->WebBrowser1->property("Tag").toInt(), -1);

    links->scrollnews(1, true);
    const QString firstEntry = QStringLiteral("article%1").arg(first);
    // Marking read through the walk does not add "read" to the class, which stays "entry active",
    // although the database and the counts have changed.
    ASSERT_TRUE(waitFor([&] { return className(firstEntry) == "entry active"; }));
    ASSERT_TRUE(waitFor([&] { return host.count("counts") == 1; }));
    EXPECT_EQ(view->WebBrowser1->property("Tag").toInt(), 0);
    EXPECT_EQ(column("readstatus", first), "1");
    EXPECT_EQ(column("readstatus", second), "0") << "the content's div is not an entry";
    const std::string c = std::to_string(first) + "/" + std::to_string(feedId);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"label 9", "counts " + c + " -1"}));

    struct Step {
        int direction;
        int32_t active;
        int tag;
    };
    // Starting at position 0: forward to 1 and 2, then forward once more, which stays on 2 as
    // there is no entry after it, then back to 1 and 0. Each step carries the id expected at that
    // position.
    const Step steps[] = {{1, second, 1}, {1, third, 2}, {1, third, 2}, {-1, second, 1}, {-1, first, 0}};
    for (const Step &s : steps) {
        links->scrollnews(s.direction, false);
        const QString entry = QStringLiteral("article%1").arg(s.active);
        ASSERT_TRUE(waitFor([&] {
            return className(entry).endsWith(" active") &&
                   view->WebBrowser1->property("Tag").toInt() == s.tag;
        })) << s.direction
            << " " << s.tag;
        // The mark has to move with the walk: the entry left behind must lose it, or two would be
        // active at once.
        EXPECT_EQ(js("document.querySelectorAll('div.active').length").toInt(), 1);
    }
    // Still only the call from the first step, because the later steps were made with false and
    // marked nothing read, though the second article is unread.
    EXPECT_EQ(host.count("counts"), 1);
    click(QStringLiteral("#star%1").arg(second));
    ASSERT_TRUE(waitFor([&] { return className(QStringLiteral("star%1").arg(second)) == "starred"; }));
    EXPECT_EQ(className(firstEntry), "entry active");
    shot("full_page_active_and_starred");
}

TEST_F(LinkProtocolTest, SelectedTextOffersThePhraseSearch) {
    const int32_t id = insertArticle("Disks", "<p>Cheap <span id=\"word\">storage</span> again.</p>");
    openSelected(id);
    // A double click selects the word under the mouse.
    click("#content-word", true);
    // Trimmed, because a double click may select the space behind the word as well.
    ASSERT_TRUE(waitFor([&] { return view->WebBrowser1->selectedText().trimmed() == "storage"; }));
    // Set while text is selected; the browser then offers the program's menu as its popup.
    ASSERT_TRUE(waitFor([&] { return state.FBrowserHost->OwnMenu(); }));
    ASSERT_FALSE(links->popup_webbrowser->actions().isEmpty());
    EXPECT_EQ(links->popup_webbrowser->actions().front()->text(), "See all items containing \"storage\"");
    EXPECT_EQ(state.FBrowserHost->PopupMenu(), links->popup_webbrowser);
    links->popup_webbrowser->actions().front()->trigger();
    EXPECT_EQ(host.calls, std::vector<std::string>{"phrase storage"});

    // A megabyte of one word, put into the page by the test.
    js("var p=document.createElement('p');p.id='big';p.textContent='y'.repeat(1048576);"
       "document.body.appendChild(p);");
    click("#big", true);
    ASSERT_TRUE(waitFor([&] { return view->WebBrowser1->selectedText().size() == (1 << 20); }));
    // The menu holds the earlier caption until the new selection has been handled, so the ellipsis
    // is the sign that it was rebuilt.
    ASSERT_TRUE(
        waitFor([&] { return links->popup_webbrowser->actions().front()->text().contains(QChar(0x2026)); }));
    // The fixed words with both quotes take 27 characters and the elided text at most 40, 67
    // together. A caption with the whole selection would be a million long.
    EXPECT_LT(links->popup_webbrowser->actions().front()->text().size(), 80);
    // The entry is replaced with each new selection and not added to the earlier one.
    EXPECT_EQ(links->popup_webbrowser->actions().size(), 1);

    // A click elsewhere drops the selection, and the program's menu has to go with it.
    click("h1.title");
    ASSERT_TRUE(waitFor([&] { return !state.FBrowserHost->OwnMenu(); }));
}

TEST_F(LinkProtocolTest, StatusTexts) {
    const struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"http://127.0.0.1/?a=1&b=2", "http://127.0.0.1/?a=1&b=2"},
        {"nyrvo://x", "<none>"},
        {"about:blank", "<none>"},
        {"Done", ""},
        {"", ""},
        {"<b>bold</b>", "<b>bold</b>"},
    };
    for (const auto &c : cases) {
        host.status = "<none>";
        links->WebBrowser1StatusTextChange(QString::fromLatin1(c.text));
        EXPECT_EQ(host.status, c.shown) << c.text;
    }
    auto *panel = window->findChild<QStatusBar *>()->findChild<QLabel *>();
    ASSERT_NE(panel, nullptr);
    // A QLabel guesses the format by default and would show "<b>bold</b>" as bold text. As status
    // texts come from web pages, the label must take them literally.
    EXPECT_EQ(panel->textFormat(), Qt::PlainText);
}

int main(int argc, char **argv) {
    // This and the platform choice below must come before QApplication is constructed, which reads
    // QT_QPA_PLATFORM only then. A value already set is respected, so the tests can also run on a
    // real screen.
    WebBrowserFix::PrepareBeforeApplication();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // There is no app.exec(): the event loop turns only inside the waits of the tests. `app`
    // outlives all fixtures, since each TearDown destroys its window before this returns.
    return RUN_ALL_TESTS();
}

#include "linkprotocol_test.moc"
