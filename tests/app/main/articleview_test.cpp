// The article view on a real engine and database: cached pages shown and marked read once, a quick walk
// that navigates only to the last row, the parser block, the Full page's limit and its dropped renders,
// the layouts, the text-size limits, hostile content that stays inert, mail to a local SMTP server, the
// error pages; and screenshots of the layouts, a right-to-left article and enclosures.
#include "main/articleview.h"

#include <QMenu>

#include "UWBUIWrapper.h"
#include "WebBrowserFix.h"
#include "app/windows/dialog_test_support.h"
#include "functions.h"
#include "kelpo.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "support/script_server.h"
#include "support/test_support.h"
#include "translatorClass.h"
#include "windows/form_sendemail_unit.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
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

// Used to create the database and to log in to it, so both places must take the same value.
constexpr const char *kPassword = "view-pw";

// True as soon as done() holds once: asked again, a page between two loads may have gone blank.
bool waitFor(const std::function<bool()> &done, int ms = 15000) {
    // Each qWait runs the event loop, which is what lets page loads and timers get on. Only these
    // waits count towards ms, so a slow done() makes the real time longer. After the last wait the
    // condition is asked once more: with 15000 ms that is up to 1500 tries and a final one.
    for (int waited = 0; waited < ms; waited += 10) {
        if (done())
            return true;
        QTest::qWait(10);
    }
    return done();
}

// Records the hooks the view calls into the other panes.
struct Host : IArticleViewHost {
    // The answer to the view's question about the selection. Tests fill it before they open an
    // article, since the view does not learn the selection from the list widget.
    std::vector<TViewRow> selected;
    // Starts at 10, so marking one article read must give "label 9". The view reads this value and
    // writes the new one back through paint_unreadcount.
    int unreadLabel = 10;
    // Stands for the number of the current fill. A render that finds it changed has been
    // overtaken.
    int stamp = 1;
    // Lets a test raise the stamp in the middle of a render, at the moment the view sets its
    // status text.
    bool bumpStampOnStatus = false;
    // The hook calls in the order they came, each as a word and its arguments, so a test can
    // compare the whole sequence.
    std::vector<std::string> calls;
    std::vector<std::string> messages;
    std::string status;
    // Optional reaction to a fill. A test sets it to render the page that the real owner of the
    // list would ask for.
    std::function<void(bool)> onFill;

    bool Closing() const override { return false; }
    std::vector<TViewRow> SelectedRows() const override { return selected; }
    void RepaintRow(const TViewRow &row) override {
        calls.push_back("repaint " + std::to_string(row.article->Id));
    }
    int UnreadLabelCount() const override { return unreadLabel; }
    void paint_unreadcount(int count) override {
        unreadLabel = count;
        calls.push_back("label " + std::to_string(count));
    }
    // Notes only the first id and the sign. The list must not be empty, as at(0) throws on an
    // empty one.
    void update_unreadcount2(const std::vector<int32_t> &ids, const std::vector<int32_t> &,
                             int sign) override {
        calls.push_back("counts " + std::to_string(ids.at(0)) + " " + std::to_string(sign));
    }
    void AnimateTrayIcon(int image) override { calls.push_back("tray " + std::to_string(image)); }
    void fillview(bool clearView) override {
        calls.push_back(std::string("fillview ") + (clearView ? "clear" : "keep"));
        if (onFill)
            onFill(clearView);
    }
    int FillStamp() const override { return stamp; }
    // The stamp goes up after the text is stored, so a render that was dropped has still left its
    // status behind.
    void SetStatusText(const std::string &text) override {
        status = text;
        if (bumpStampOnStatus)
            ++stamp;
    }
    void SetTreeFontSizes(int delta) override { calls.push_back("trees " + std::to_string(delta)); }
    void ShowMessage(const std::string &text) override { messages.push_back(text); }
    // Counts the calls that begin with the prefix: "fillview" finds both "fillview clear" and
    // "fillview keep".
    int count(const std::string &prefix) const {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const std::string &c) { return c.rfind(prefix, 0) == 0; }));
    }
};

// Doubles single quotes for use inside an SQL literal: it's becomes it''s. Both branches build a
// string, because the conditional needs one type.
std::string sqlText(const std::string &s) {
    std::string out;
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
}

// Runs the view in a real window on a fresh database in a temporary folder. Tests insert rows by
// SQL, load them with rows(), name the selection with select() and then open one. waitShown() and
// js() look at the result in the browser.
class ArticleViewTest : public ::testing::Test {
protected:
    TempDir dir;
    // Set before the engine is made, so settings looked up under the configuration home are found
    // in the temporary folder and not in the user's own.
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    TLoopDispatcher loop;
    // Declared after loop, which it holds a pointer to, and before the objects that use its
    // connection.
    std::unique_ptr<Tkelpo> engine;
    std::unique_ptr<TArticles> articles;
    TArticleViewState state;
    Host host;
    // Owns the splitter, list and view through Qt's parent links. The raw pointers below are valid
    // only until the window is reset.
    std::unique_ptr<QWidget> window;
    QSplitter *splitter2 = nullptr;
    QListWidget *list = nullptr;
    TArticleView *view = nullptr;
    int32_t feedId = 0;

    // Each step needs the one before: login data and database, then tables, then a feed row, then
    // the style sheets, then the view that uses them all.
    void SetUp() override {
        engine = std::make_unique<Tkelpo>(&loop);
        engine->Configuration = std::make_unique<TConfiguration>();
        engine->Configuration->LoadFromFile((dir / "nyrvo.ini").string());
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword(kPassword);
        std::string path, error;
        engine->CreateDatabase((dir / "rssengine.fdb").string(), "sysdba", kPassword, path, error);
        ASSERT_EQ(error, "");
        engine->SetConnected(true);
        engine->CreateTables(error);
        // The feed that insertArticle and rows() use unless told otherwise.
        feedId = insertFeed("Planet Example", "http://127.0.0.1/feed.xml", 0);
        state.ProgramFolder = TTranslator::ProgramFolder();
        state.DataFolder = (dir / "data").string();
        // Messages from loading land in host.messages, where the tests that compare that list
        // exactly would notice them. ProgramFolder must be set by now, as the sheets are looked up
        // from it.
        articleview::LoadStyleSheets(state, [this](const std::string &m) { host.messages.push_back(m); });
        ASSERT_TRUE(state.FArticleXsl) << state.FArticleXslError;
        ASSERT_TRUE(state.FEmailXsl);

        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        splitter2 = new QSplitter(Qt::Vertical);
        list = new QListWidget;
        splitter2->addWidget(list);
        // The view works on references to state, host and engine, so all three must outlive it.
        view = new TArticleView(state, host, *engine);
        splitter2->addWidget(view);
        layout->addWidget(splitter2, 1);
        auto *bar = new QStatusBar;
        auto *panel1 = new QLabel;
        bar->addWidget(panel1);
        layout->addWidget(bar);
        // Called once the list and the view are both in the splitter, because the layouts turn and
        // size it and hide the list.
        view->AttachLayout(nullptr, splitter2, list);
        view->AttachStatusBar(bar, panel1);
        window->resize(1000, 700);
        window->show();
        // Layout tests measure widths and heights, which are final only when the window has been
        // shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // The view goes first because it uses the engine, then the articles, which were loaded over
    // the engine's connection, and the engine last.
    void TearDown() override {
        window.reset();
        articles.reset();
        engine.reset();
    }

    // Runs one statement in a transaction of its own and commits it, so the change is visible to
    // whatever the engine reads next.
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
    // The row is committed before exec fills in the home page and direction, since exec works in a
    // second transaction that could not see it otherwise.
    int32_t insertFeed(const std::string &title, const std::string &link, int rtl) {
        TTranWrapper tr(engine->GetMainConnection());
        TQueryWrapper q(&tr);
        tr.start();
        const int32_t id = GlobalDbHelper->InsertFeed(&q, "NaN", "", title, link, 0);
        tr.commit();
        exec(
            Format("update feeds set homepage='http://127.0.0.1/', rtlenabled=%d where feed_id=%d", rtl, id));
        return id;
    }
    // The counter is static, so guids stay unique across all tests of the process. It also gives
    // the minute: article 7 is dated 09:07, later ones follow in order, and article 60 starts
    // again at 09:00. A feed of 0 stands for the fixture's own feed.
    int32_t insertArticle(const std::string &title, const std::string &body, int32_t feed = 0, int read = 0) {
        static int n = 0;
        const std::string guid = "g" + std::to_string(++n);
        exec(Format(
            "insert into articles(feed_id,guid,articlemd5,title,body,link,creator,readstatus,deleted,"
            "created,modified) values(%d,'%s','md5-%s','%s','%s','http://127.0.0.1/a/%s','Ann Writer',%d,0,"
            "'2026-12-20 09:%02d:00','2026-12-20 09:%02d:00')",
            feed ? feed : feedId, guid, guid, sqlText(title), sqlText(body), guid, read, n % 60, n % 60));
        return std::stoi(scalar(Format("select id from articles where guid='%s'", guid)));
    }
    // Rows of the list for the ids, loaded as the headline list holds them.
    std::vector<TViewRow> rows(const std::vector<int32_t> &ids) {
        // Replaces the previous set, so rows from an earlier call must not be used after this one.
        articles = std::make_unique<TArticles>(engine->GetMainConnection(), feedId);
        articles->LoadByIds(ids, false, "", 0, 0);
        // Puts the loaded articles into the order of ids, whatever order the load gave. An id that
        // was not loaded makes at() throw here and not later in the view.
        std::map<int32_t, TArticleProperty *> byId;
        for (int i = 0; i < articles->Count(); ++i)
            byId[articles->GetItem(i)->Id] = articles->GetItem(i);
        std::vector<TViewRow> out;
        for (int32_t id : ids)
            out.push_back({byId.at(id), byId.at(id), false});
        return out;
    }
    // Repeats the naming of the view's cache: article 12 is cache/article12.htm below the data
    // folder. The two must change together.
    std::string cacheFile(int32_t id) const {
        return state.DataFolder + "/cache/article" + std::to_string(id) + ".htm";
    }
    QUrl shown() const { return view->WebBrowser1->url(); }
    bool waitShown(const std::string &file) {
        // The address can change before the page is complete, so the end of loading is awaited as
        // well. A script run in between could meet a half-built document.
        return waitFor([&] { return shown() == QUrl::fromLocalFile(QString::fromStdString(file)); }) &&
               waitFor([&] { return !view->WebBrowser1->page()->isLoading(); });
    }
    // RunScript answers through a callback, so this waits until it has come. If it doesn't, the
    // test fails and the result is an invalid variant, which reads as 0, false or an empty text.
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
    // The view asks the host for the selection while it opens an article, so this comes before
    // openarticle.
    void select(const std::vector<TViewRow> &r, size_t i) { host.selected = {r.at(i)}; }
    // The wait gives the browser time to paint: a loaded page need not be on the screen yet.
    void shot(const std::string &name) {
        QTest::qWait(300);
        const QString file = QStringLiteral("/tmp/i20/%1.png").arg(QString::fromStdString(name));
        fs::create_directories("/tmp/i20");
        EXPECT_TRUE(window->grab().save(file));
    }
};

} // namespace

TEST_F(ArticleViewTest, SelectionWritesThePageShowsItAndMarksReadOnce) {
    const int32_t id =
        insertArticle("Storage news & more", "<p>Disks are <b>cheap</b> again. Grüße, שלום.</p>");
    auto r = rows({id});
    select(r, 0);
    view->openarticle(r[0]);
    // The file is there as soon as openarticle returns, while the browser shows it later and has
    // to be waited for.
    ASSERT_TRUE(fs::exists(cacheFile(id)));
    ASSERT_TRUE(waitShown(cacheFile(id)));
    EXPECT_EQ(scalar(Format("select readstatus from articles where id=%d", id)), "1");
    // Checks order as well as content: the row is repainted, then the label drops from 10 to 9,
    // then the feed counts move by -1 for this article.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"tray 0", "repaint " + std::to_string(id), "label 9",
                                                    "counts " + std::to_string(id) + " -1"}));
    EXPECT_EQ(js(QStringLiteral("document.getElementById('article%1').className").arg(id)).toString(),
              "entry read");
    EXPECT_EQ(js(QStringLiteral("document.getElementById('star%1').className").arg(id)).toString(),
              "unstarred");
    // Links of the program use the ny: scheme with the action and the article id, which is how a
    // click in the page finds its article.
    EXPECT_EQ(js(QStringLiteral("document.querySelector('a.readmark').getAttribute('href')")).toString(),
              QStringLiteral("ny:toggleread/%1").arg(id));
    EXPECT_EQ(js(QStringLiteral("document.querySelector('.content').textContent.trim()")).toString(),
              QString::fromUtf8("Disks are cheap again. Grüße, שלום."));
    EXPECT_FALSE(state.FBrowserHost->OwnMenu());
    // The cached pages hold what the user reads, so no permission bit for group or others may be
    // set on the folder.
    const auto mode = fs::status(state.DataFolder + "/cache").permissions();
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    host.calls.clear();
    // The row was marked read by the first call, so repaint, label and counts must stay out. Just
    // the tray call comes again.
    view->openarticle(r[0]);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"tray 0"})) << "a second selection changes nothing";

    // The result is the number of files removed. A single page was written in this test.
    EXPECT_EQ(view->deleteCache(), 1);
    EXPECT_FALSE(fs::exists(cacheFile(id)));
}

TEST_F(ArticleViewTest, FailedReadMarkMovesNoCounts) {
    const int32_t id = insertArticle("Gone meanwhile", "<p>x</p>");
    auto r = rows({id});
    // The row in memory still says unread while the record is gone. The update then changes
    // nothing, and neither the label nor the counts may move.
    exec(Format("delete from articles where id=%d", id)); // the store takes no change now
    select(r, 0);
    view->openarticle(r[0]);
    EXPECT_EQ(host.count("label"), 0);
    EXPECT_EQ(host.count("counts"), 0);
}

TEST_F(ArticleViewTest, QuickWalkWritesEveryPageButNavigatesOnlyToTheLast) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 10; ++i)
        ids.push_back(insertArticle("Walk " + std::to_string(i), "<p>step " + std::to_string(i) + "</p>"));
    auto r = rows(ids);
    // Setting up the view may have navigated already, so only the difference from here counts.
    const int before = view->OwnNavigations();
    // Each selection change arrives while the previous render runs the event loop.
    for (size_t i = 0; i < r.size(); ++i)
        QTimer::singleShot(1 + static_cast<int>(i), view, [&, i] {
            select(r, i);
            view->openarticle(r[i]);
        });
    // Opening an article records one tray call, so ten of them mean that all ten selections got
    // their turn.
    ASSERT_TRUE(waitFor([&] { return host.count("tray") == 10; }));
    for (int32_t id : ids)
        EXPECT_TRUE(fs::exists(cacheFile(id))) << id;
    // Nine of the ten renders found a newer selection and left the browser alone, though their
    // cache files were written.
    EXPECT_EQ(view->OwnNavigations() - before, 1);
    EXPECT_TRUE(waitShown(cacheFile(ids.back())));
}

TEST_F(ArticleViewTest, ParserErrorGoesBeforeTheEndOfThePageOrAtItsEnd) {
    // A raw < inside an attribute value is not allowed in XML. It stands on the third line, hence
    // "Line:3" in the block.
    auto doc = platform::xslt::InputDocument::Parse("<feed>\n<entry>\n<a b='<'/>\n</entry>\n</feed>");
    struct Case {
        std::string page, expected;
    };
    const std::string block = "<BR>Parser error ----------<BR>Line:3<BR>Reason:";
    // The block goes in front of </html>, so "...x</body></html>" becomes "...x</body>", the
    // block, and then the rest. The search minds the case: with </HTML>, as with no end tag, the
    // block is put at the very end.
    const Case cases[] = {{"<html><body>x</body></html>", "<html><body>x</body>" + block},
                          {"<p>no end</p>", "<p>no end</p>" + block},
                          {"<HTML>x</HTML>", "<HTML>x</HTML>" + block}};
    for (const Case &c : cases) {
        std::string page = c.page;
        articleview::AddParserError(doc, page);
        // Compares the beginning only, since the parser's own wording of the reason follows the
        // block.
        EXPECT_EQ(page.rfind(c.expected, 0), 0u) << page;
        EXPECT_EQ(page.find("'<'"), std::string::npos) << "the reason is escaped: " << page;
        EXPECT_NE(page.find("&#39;&lt;&#39;"), std::string::npos) << page;
    }
    // Without a parser error the page must come back unchanged.
    std::string clean = "<html></html>";
    articleview::AddParserError(platform::xslt::InputDocument::Parse("<feed/>"), clean);
    EXPECT_EQ(clean, "<html></html>");
}

TEST_F(ArticleViewTest, ErrorPagesForABrokenSheetAPurgedArticleAndAnUnwritableCache) {
    const int32_t id = insertArticle("Broken", "<p>x</p>");
    auto r = rows({id});
    select(r, 0);
    // Gives an empty text while the document has no body, so polling between two pages does not
    // raise a script error.
    auto pageText = [&] {
        return js(QStringLiteral("document.body ? document.body.textContent : ''")).toString().toStdString();
    };

    // The record is deleted after its row was loaded, so the view has a row to open but nothing to
    // build a page from.
    exec(Format("delete from articles where id=%d", id));
    view->openarticle(r[0]);
    ASSERT_TRUE(waitFor([&] { return pageText().rfind("Error: Error writing to cache : ", 0) == 0; }))
        << pageText();
    // Kept so that the second error can be told from this one. Both contain the same words, and
    // the old page stays up until the new one arrives.
    const std::string firstError = pageText();

    // With a plain file at the path of the cache folder, the folder can't be created and no page
    // can be written.
    fs::remove_all(state.DataFolder + "/cache");
    { std::ofstream(state.DataFolder + "/cache") << "a file where the folder belongs"; }
    const int32_t other = insertArticle("Other", "<p>y</p>");
    auto r2 = rows({other});
    select(r2, 0);
    view->openarticle(r2[0]);
    // The first error page says the same words: wait for the new one.
    ASSERT_TRUE(waitFor([&] {
        const std::string text = pageText();
        return text != firstError && text.find("Error writing to cache : ") != std::string::npos;
    })) << pageText();
    // Clears the path again, so a later write could create the folder.
    fs::remove(state.DataFolder + "/cache");

    // A custom sheet that reads outside its folder or does not parse gives an error page.
    const fs::path program = dir / "program";
    fs::create_directories(program / "stylesheet");
    // The first sheet is well-formed but reads a file outside its folder through document(). The
    // second is never closed, so it does not parse. Each is written to custom.xsl and closed
    // before it is loaded.
    for (const char *text :
         {"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
          "<xsl:template match=\"/\"><html><body><xsl:copy-of select=\"document('/etc/passwd')\"/>"
          "</body></html></xsl:template></xsl:stylesheet>",
          "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"}) {
        { std::ofstream(program / "stylesheet" / "custom.xsl") << text; }
        // A fresh state for each sheet, so nothing loaded in SetUp or in the round before can
        // stand in for the broken one.
        TArticleViewState custom;
        custom.ProgramFolder = program.string();
        articleview::LoadStyleSheets(custom, [](const std::string &) {});
        platform::xslt::InputDocument doc;
        std::string xml;
        engine->BuildArticleXml(other, 0, "/", "hh:nn ddddd", xml);
        // The trouble may show while loading or while transforming. The load error is passed
        // along, so either way ends in the same kind of exception.
        EXPECT_THROW(
            articleview::TransformArticleXml(custom.FArticleXsl.get(), custom.FArticleXslError, xml, doc),
            kelpo::Exception);
    }
}

TEST_F(ArticleViewTest, HostileContentIsInertAndForgesNothing) {
    // Script, event handler, refresh and frame try to run or load something. The extra closing div
    // tags try to leave the content block, the forged entry poses as an article and the ny: link
    // as a command of the program.
    const std::string hostile = "<p>Before</p><script>document.title='pwned'</script><img src=\"x.png\" "
                                "onload=\"document.title='pwned'\">"
                                "<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:9/\"><iframe "
                                "src=\"http://127.0.0.1:9/\"></iframe>"
                                "<div id=\"article9999\" class=\"entry\">forged</div></div></div><a "
                                "href=\"ny:togglestar/1\">star</a><p>After</p>";
    const int32_t id = insertArticle("Hostile", hostile);
    auto r = rows({id});
    select(r, 0);
    view->openarticle(r[0]);
    ASSERT_TRUE(waitShown(cacheFile(id)));
    const std::string page = testsupport::readFile(cacheFile(id));
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("onload"), std::string::npos);
    EXPECT_EQ(page.find("<iframe"), std::string::npos);
    EXPECT_EQ(page.find("refresh"), std::string::npos);
    EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
    // Counted in the browser's document, not in the file's text: this shows how the surplus </div>
    // tags were really understood. One entry means that none of the content broke out.
    EXPECT_EQ(js("document.querySelectorAll('div.entry').length").toInt(), 1);
    EXPECT_EQ(js("document.querySelectorAll('[id^=article]').length").toInt(), 1);
    EXPECT_FALSE(js("document.getElementById('article9999') !== null").toBool());
    // Four is the number of command links the page itself carries for one article. A fifth would
    // be the link from the content.
    EXPECT_EQ(js("document.querySelectorAll('a[href*=\"ny:\"]').length").toInt(), 4)
        << "only the page's own links";
    // The text after the hostile part must survive, so the content is cleaned and not cut off.
    EXPECT_TRUE(js("document.querySelector('.content').textContent.indexOf('After') >= 0").toBool());
    // Gives a delayed script or refresh time to act before the title and address are checked.
    QTest::qWait(500);
    EXPECT_NE(js("document.title").toString(), "pwned");
    EXPECT_EQ(shown(), QUrl::fromLocalFile(QString::fromStdString(cacheFile(id))));
}

TEST_F(ArticleViewTest, FullPageKeepsToTheLimitAndDropsAnOvertakenRender) {
    // Five articles with a limit of 3 below, so the limit really cuts. Odd ones are inserted as
    // read: unread, read, unread, read, unread.
    for (int i = 0; i < 5; ++i)
        insertArticle("Full " + std::to_string(i), "<p>entry " + std::to_string(i) + "</p>", 0, i % 2);
    engine->Configuration->WriteString("webviewcount", "3");
    // The outer filter only groups. Its child does the selecting: the article's feed id must be in
    // a list that holds just the fixture's feed.
    auto filter = std::make_unique<TFilter>(nullptr, false, true);
    filter->Field = "smart";
    auto *cond = new TFilter(nullptr, false, true);
    cond->Field = "articles.feed_id";
    cond->Operator = cFoIn;
    cond->DataType = cFdInteger;
    cond->AddValue(std::to_string(feedId));
    filter->Children.Add(cond);

    ASSERT_TRUE(view->RenderFilterPage(filter.get()));
    EXPECT_EQ(host.status, "Limiting output to 3 articles.");
    EXPECT_EQ(view->WebBrowser1->property("Tag").toInt(), -1);
    // The name has a varying part after "~feed", so only its beginning can be compared.
    ASSERT_TRUE(waitFor([&] { return shown().fileName().startsWith("~feed"); }));
    ASSERT_TRUE(waitFor([&] { return !view->WebBrowser1->page()->isLoading(); }));
    EXPECT_EQ(js("document.querySelectorAll('div.entry').length").toInt(), 3);
    // The selector [class="entry"] matches the exact attribute, so it leaves out "entry read".
    // Read and unread entries together must make up the 3 on the page.
    EXPECT_EQ(js("document.querySelectorAll('div.entry.read').length").toInt() +
                  js("document.querySelectorAll('div[class=\"entry\"]').length").toInt(),
              3);
    // The varying part has a fixed width, so all names of this kind are equally long.
    EXPECT_EQ(shown().fileName().size(), QStringLiteral("~feed00000000000.htm").size());

    const int navigations = view->OwnNavigations();
    // The stamp goes up between the start of the render and its navigation. The render must
    // notice, return false and leave the browser where it is.
    host.bumpStampOnStatus = true; // a newer fill starts while this one shows its status
    EXPECT_FALSE(view->RenderFilterPage(filter.get()));
    EXPECT_EQ(view->OwnNavigations(), navigations);

    // A value that is no number falls back to a limit of 100.
    engine->Configuration->WriteString("webviewcount", "many");
    // Without this reset the next render would be dropped like the last one.
    host.bumpStampOnStatus = false;
    ASSERT_TRUE(view->RenderFilterPage(filter.get()));
    EXPECT_EQ(host.status, "Limiting output to 100 articles.");
}

TEST_F(ArticleViewTest, ClassicAndWideKeepThePageLeavingFullRefillsAndBlanks) {
    const int32_t id = insertArticle("Layouts", "<p>kept</p>");
    auto r = rows({id});
    view->switchview(view->layout_one); // start-up: the first switch fills the list
    EXPECT_EQ(host.count("fillview"), 1);
    EXPECT_EQ(view->Viewmode1->data().toInt(), 1);
    EXPECT_EQ(splitter2->orientation(), Qt::Vertical);
    // With no height stored yet, Classic gives the list 200 pixels. The tolerance of 2 leaves room
    // for the splitter's rounding.
    EXPECT_NEAR(list->height(), 200, 2);
    select(r, 0);
    view->openarticle(r[0]);
    ASSERT_TRUE(waitShown(cacheFile(id)));

    host.calls.clear();
    // Clicks the status image, so the link from image to menu action is covered too. The other
    // switches trigger the action directly.
    QTest::mouseClick(view->img_v2, Qt::LeftButton);
    EXPECT_TRUE(view->layout_two->isChecked());
    EXPECT_EQ(splitter2->orientation(), Qt::Horizontal);
    EXPECT_NEAR(list->width(), 400, 2);
    EXPECT_EQ(engine->Configuration->ReadString("viewmode", ""), "1");
    // Classic and Wide show the same list and article. No refill means that the selection and the
    // page stay as they are.
    EXPECT_EQ(host.count("fillview"), 0);
    EXPECT_EQ(shown(), QUrl::fromLocalFile(QString::fromStdString(cacheFile(id))));

    view->layout_three->trigger();
    EXPECT_FALSE(list->isVisible());
    // The Full page is built by a fill, so the switch asks for one and has the old view cleared.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"fillview clear"}));
    EXPECT_EQ(view->Viewmode1->data().toInt(), 0);
    EXPECT_EQ(engine->Configuration->ReadString("viewmode", ""), "2");

    host.calls.clear();
    // The way back needs a fill too, as the list was hidden during Full. The article shown before
    // does not belong to the new selection, so the browser goes blank.
    view->layout_one->trigger();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"fillview clear"}));
    EXPECT_TRUE(list->isVisible());
    // Waits for the address to change first. Otherwise the loading check would be true at once for
    // the old page.
    ASSERT_TRUE(
        waitFor([&] { return shown() != QUrl::fromLocalFile(QString::fromStdString(cacheFile(id))); }));
    ASSERT_TRUE(waitFor([&] { return !view->WebBrowser1->page()->isLoading(); }));
    EXPECT_EQ(js("document.body ? document.body.textContent.trim() : ''").toString(), "");

    // The list height the user drags to is kept for Classic.
    splitter2->setSizes({260, 400});
    // setSizes does not emit splitterMoved as a drag by the user does, so the handler is called by
    // hand.
    view->Splitter2Moved();
    // Compared with the size the splitter reports, because it may adjust the 260 asked for by a
    // pixel or two.
    EXPECT_EQ(engine->Configuration->ReadString("articlepanelheight", ""),
              std::to_string(splitter2->sizes()[0]));
    EXPECT_NEAR(splitter2->sizes()[0], 260, 2);
}

TEST_F(ArticleViewTest, TextSizeStopsAtItsEndsAndSizesTheTrees) {
    struct Case {
        int from;
        bool larger;
        int to;
        std::vector<std::string> calls;
    };
    // Sizes run from 0 to 4. A step beyond either end changes nothing and leaves the trees alone.
    // Other steps pass the trees a value that belongs to the new size: 0 gives -2, 3 gives 1 and 4
    // gives 3.
    const Case cases[] = {{0, false, 0, {}},
                          {4, true, 4, {}},
                          {2, true, 3, {"trees 1"}},
                          {1, false, 0, {"trees -2"}},
                          {3, true, 4, {"trees 3"}}};
    for (const Case &c : cases) {
        ASSERT_TRUE(functions::SetIEFontSize(c.from));
        // Put back to 1.0 in each round, so a click that must do nothing can be told from one that
        // sets the zoom for the size.
        view->WebBrowser1->setZoomFactor(1.0);
        host.calls.clear();
        QTest::mouseClick(c.larger ? view->img_font_larger : view->img_font_smaller, Qt::LeftButton);
        EXPECT_EQ(functions::GetIEFontSize(), c.to) << c.from;
        EXPECT_EQ(host.calls, c.calls) << c.from;
        EXPECT_DOUBLE_EQ(view->WebBrowser1->zoomFactor(),
                         c.to == c.from ? 1.0 : WebBrowserFix::ZoomFactorOfTextSize(c.to));
    }
}

TEST_F(ArticleViewTest, StatusImagesSitWhereTheLayoutPutsThem) {
    view->place_searchbox();
    // The font images keep their distance from the right edge: on a panel 500 wide they stand at
    // 475 and 456. The layout images are placed from the left.
    EXPECT_EQ(view->img_font_larger->x(), view->statuspanel2->width() - 25);
    EXPECT_EQ(view->img_font_smaller->x(), view->statuspanel2->width() - 44);
    EXPECT_EQ(view->img_v1->x(), 4);
    EXPECT_EQ(view->img_v3->x(), 42);
    EXPECT_EQ(view->img_v2->y(), 3);
}

TEST_F(ArticleViewTest, ThreeArticlesMailedArriveAsOneHtmlBody) {
    std::vector<int32_t> ids;
    for (const char *t : {"First story", "Second story", "Third story"})
        ids.push_back(insertArticle(t, std::string("<p>Body of ") + t + " <script>x()</script></p>"));
    auto r = rows(ids);
    // All three rows are selected, so the mail command has to gather them into one message.
    host.selected = r;

    // No sender or server is configured yet, so the command stops at its message and opens no
    // dialog. The handler for the dialog is installed only later for that reason.
    view->Emailarticle1Click();
    EXPECT_EQ(host.messages, (std::vector<std::string>{"Please configure mail sending options first"}));
    host.messages.clear();

    TempDir mail;
    // A mail server in a process of its own, which writes what it receives to the mail folder.
    testsupport::ScriptServer server({testsupport::kSystemPython,
                                      testsupport::supportScript("smtp_server.py").string(), "--outdir",
                                      mail.path().string()});
    auto &cfg = *engine->Configuration;
    cfg.WriteString("sendername", "Ann Reader");
    cfg.WriteString("senderemail", "ann@127.0.0.1");
    cfg.WriteString("smtpserver", "127.0.0.1");
    cfg.WriteString("smtpport", std::to_string(server.port()));
    QString subject;
    // Installed before the click, as the modal dialog runs its own event loop and the click does
    // not return until it is closed. The subject is read in here because the form exists only that
    // long.
    dialogtest::whenModal([&](QWidget *dialog) {
        auto *form = qobject_cast<Tform_sendemail *>(dialog);
        ASSERT_NE(form, nullptr);
        subject = form->edit_subject->text();
        // The blanks around the address must be gone from the remembered recipients checked below.
        form->edit_emailrecipients->setEditText(QStringLiteral("  bob@127.0.0.1 "));
        QTest::mouseClick(form->button_send, Qt::LeftButton);
    });
    view->Emailarticle1Click();
    EXPECT_EQ(subject, "Articles from Nyrvo");
    EXPECT_EQ(host.messages, std::vector<std::string>{});
    // The server writes the file in another process, so it may appear after the view has finished
    // sending.
    ASSERT_TRUE(waitFor([&] { return fs::exists(mail / "mail-1.eml"); }));
    const std::string message = testsupport::readFile(mail / "mail-1.eml");
    EXPECT_NE(message.find("Articles from Nyrvo"), std::string::npos);
    EXPECT_EQ(state.FRecipients, std::vector<std::string>{"bob@127.0.0.1"});
    // Starts as a failure, so a dump program that did not run is not mistaken for one that
    // succeeded.
    int status = -1;
    const std::string dump = testsupport::captureProgram({testsupport::kSystemPython,
                                                          testsupport::supportScript("mail_dump.py").string(),
                                                          (mail / "mail-1.eml").string()},
                                                         &status);
    ASSERT_EQ(status, 0) << dump;
    EXPECT_NE(dump.find("text/html"), std::string::npos) << dump;
    // One mail carries all three articles, so no second file may turn up.
    EXPECT_FALSE(fs::exists(mail / "mail-2.eml"));
}

TEST_F(ArticleViewTest, MailBodyHoldsEveryPageWithoutProgramLinksOrScripts) {
    std::vector<int32_t> ids;
    for (const char *t : {"One", "Two", "Three"})
        ids.push_back(insertArticle(t, std::string("<p>Text ") + t + "<script>x()</script></p>"));
    std::string body;
    for (int32_t id : ids) {
        std::string xml;
        // Builds the XML with an empty folder argument where the error test passes "/". A mailed
        // page must not point to files on this computer.
        engine->BuildArticleXml(id, 0, "", "hh:nn ddddd", xml);
        platform::xslt::InputDocument doc;
        // The pages are simply joined. The error text is empty because SetUp has checked that the
        // mail sheet was loaded.
        body += articleview::TransformArticleXml(state.FEmailXsl.get(), "", xml, doc);
    }
    for (const char *t : {"Text One", "Text Two", "Text Three"})
        EXPECT_NE(body.find(t), std::string::npos) << t;
    // What a mail program can't use or must not get: program commands, scripts, local files,
    // images and style blocks.
    EXPECT_EQ(body.find("ny:"), std::string::npos);
    EXPECT_EQ(body.find("<script"), std::string::npos);
    EXPECT_EQ(body.find("file:"), std::string::npos);
    EXPECT_EQ(body.find("<img"), std::string::npos);
    EXPECT_EQ(body.find("<style"), std::string::npos);
}

TEST_F(ArticleViewTest, Screenshots) {
    // These items only fill the list for the picture. They have no tie to the articles in the
    // database.
    for (int i = 0; i < 6; ++i)
        list->addItem(QStringLiteral("Headline %1 of the example feed").arg(i + 1));
    const int32_t id = insertArticle(
        "Local-first software: you own your data, in spite of the cloud",
        "<p>Cloud apps like Google Docs and Trello are popular because they enable real-time collaboration "
        "with "
        "colleagues, and they make it easy to access our work from all of our devices.</p>"
        "<blockquote>We share some of our findings from developing local-first software "
        "prototypes.</blockquote>"
        "<p>The <a href=\"http://127.0.0.1/paper\">full paper</a> discusses <code>CRDTs</code>:</p>"
        "<pre>merge(a, b) == merge(b, a)</pre><ul><li>Fast</li><li>Multi-device</li><li>Offline</li></ul>");
    // Done before rows() loads the article, so the row in memory carries the flag as well.
    exec(Format("update articles set flag=1 where id=%d", id));
    exec(Format(
        "insert into enclosures(article_id,url_,size_,type_) values(%d,'http://127.0.0.1/episode-42.mp3',"
        "48234567,'audio/mpeg')",
        id));
    exec(Format("insert into enclosures(article_id,url_,size_,type_) values(%d,'http://127.0.0.1/slides.pdf',"
                "734003,'application/pdf')",
                id));
    auto r = rows({id});
    view->switchview(view->layout_one);
    select(r, 0);
    view->openarticle(r[0]);
    ASSERT_TRUE(waitShown(cacheFile(id)));
    shot("layout_classic_enclosures");
    view->layout_two->trigger();
    // Opened again after the switch, so the page is rendered for the new layout before the picture
    // is taken.
    view->openarticle(r[0]);
    ASSERT_TRUE(waitShown(cacheFile(id)));
    shot("layout_wide");

    const int32_t rtlFeed = insertFeed("חדשות", "http://127.0.0.1/he.xml", 1);
    const int32_t rtlId =
        insertArticle("כותרת המאמר בעברית",
                      "<p>זהו טקסט לדוגמה בעברית, הנכתב מימין לשמאל. הוא כולל <b>הדגשה</b> ו<a "
                      "href=\"http://127.0.0.1/\">קישור</a>.</p>",
                      rtlFeed);
    // Set after the first pictures, so those are taken with the default. The feed's own rtlenabled
    // value was stored as 1 above.
    state.FRtlSupport = 1;
    // Loaded here and not through rows(), which is bound to the fixture's first feed.
    articles = std::make_unique<TArticles>(engine->GetMainConnection(), rtlFeed);
    articles->LoadByIds({rtlId}, false, "", 0, 0);
    TViewRow rtlRow{articles->GetItem(0), articles->GetItem(0), false};
    host.selected = {rtlRow};
    view->openarticle(rtlRow);
    ASSERT_TRUE(waitShown(cacheFile(rtlId)));
    // The direction is set on the root element, so it applies to the whole page and not just the
    // article text.
    EXPECT_EQ(js("document.documentElement.dir").toString(), "rtl");
    shot("article_rtl");

    for (int i = 0; i < 4; ++i)
        insertArticle(
            "Full layout entry number " + std::to_string(i + 1),
            "<p>Summary text of the entry, long enough to wrap onto a second line in the Full layout of "
            "the article view.</p>",
            0, i % 2);
    auto filter = std::make_unique<TFilter>(nullptr, false, true);
    filter->Field = "smart";
    auto *cond = new TFilter(nullptr, false, true);
    cond->Field = "articles.feed_id";
    cond->Operator = cFoIn;
    cond->DataType = cFdInteger;
    cond->AddValue(std::to_string(feedId));
    filter->Children.Add(cond);
    // Plays the owner of the list: a fill renders the filter's page, but only in the Full layout.
    // It is set after the earlier switches, so they do not render it.
    host.onFill = [&](bool) {
        if (view->layout_three->isChecked())
            view->RenderFilterPage(filter.get());
    };
    view->layout_three->trigger();
    ASSERT_TRUE(waitFor([&] { return shown().fileName().startsWith("~feed"); }));
    ASSERT_TRUE(waitFor([&] { return !view->WebBrowser1->page()->isLoading(); }));
    shot("layout_full");
}

int main(int argc, char **argv) {
    // Must run before the QApplication is made, as the name says and as the web engine needs for
    // settings that are read at start-up.
    WebBrowserFix::PrepareBeforeApplication();
    // Qt picks its platform plugin when the application object is created, so this comes first. A
    // platform set from outside is kept, which allows a run on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // Made after GoogleTest has taken its own flags out of argc and argv, so Qt sees what is left.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
