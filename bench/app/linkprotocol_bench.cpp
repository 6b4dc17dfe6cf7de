// The article page's star link on a real engine, database and browser, on the offscreen platform: from
// a click of the mouse on the star to the class changed in the page and the row repainted. Baselines of
// the same run: a click on a link the window stops (to the navigation's arrival) and one round trip of
// the program's own script in the page.
#include "main/linkprotocol.h"

#include <QMenu>

#include "UWBUIWrapper.h"
#include "WebBrowserFix.h"
#include "kelpo.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "main/articleview.h"
#include "translatorClass.h"

#include <QApplication>
#include <QEventLoop>
#include <QMouseEvent>
#include <QTimer>
#include <QWebEnginePage>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

using namespace kelpo;
namespace fs = std::filesystem;

namespace {

// The window's side of the article view, without a window behind it: most calls do nothing or give
// a fixed answer. What matters is SelectedRows, which hands back the row World chose, and the
// repaint counter, which the star benchmark reads.
struct Host : IArticleViewHost {
    std::vector<TViewRow> selected;
    // Only ever grows during a run, so a caller compares it with a value it noted before the
    // click.
    int repainted = 0;
    bool Closing() const override { return false; }
    std::vector<TViewRow> SelectedRows() const override { return selected; }
    void RepaintRow(const TViewRow &) override { ++repainted; }
    int UnreadLabelCount() const override { return 0; }
    void paint_unreadcount(int) override {}
    void update_unreadcount2(const std::vector<int32_t> &, const std::vector<int32_t> &, int) override {}
    void AnimateTrayIcon(int) override {}
    void fillview(bool) override {}
    int FillStamp() const override { return 1; }
    void SetStatusText(const std::string &) override {}
    void SetTreeFontSizes(int) override {}
    void ShowMessage(const std::string &) override {}
};

// One engine, database and article view shared by all the benchmarks of the run. It needs a
// running QApplication, because its constructor shows a widget and waits in an event loop.
struct World {
    std::string folder;
    TLoopDispatcher loop;
    std::unique_ptr<Tkelpo> engine;
    TArticleViewState state;
    Host host;
    std::unique_ptr<TArticleView> view;
    std::unique_ptr<TArticles> articles;
    TViewRow row;
    QPoint star, plain;

    World() {
        // mkdtemp writes the folder's name over the six X's, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/nyrvo-bench-XXXXXX";
        folder = mkdtemp(tmpl);
        engine = std::make_unique<Tkelpo>(&loop);
        engine->Configuration = std::make_unique<TConfiguration>();
        engine->Configuration->LoadFromFile(folder + "/nyrvo.ini");
        engine->Configuration->WriteString("markreadthenselected", "0");
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword("bench");
        std::string path, error;
        engine->CreateDatabase(folder + "/rssengine.fdb", "sysdba", "bench", path, error);
        engine->SetConnected(true);
        engine->CreateTables(error);
        int32_t feedId = 0;
        {
            // The feed is committed in its own block before exec inserts the article: exec opens
            // another transaction, which would not see an uncommitted feed.
            TTranWrapper tr(engine->GetMainConnection());
            TQueryWrapper q(&tr);
            tr.start();
            feedId = GlobalDbHelper->InsertFeed(&q, "NaN", "", "Bench feed", "http://127.0.0.1/feed.xml", 0);
            tr.commit();
        }
        // Unread: every toggle also counts the article out and back in.
        exec(
            Format("insert into articles(feed_id,guid,articlemd5,title,body,link,creator,readstatus,deleted) "
                   "values(%d,'g1','m1','A typical article','<p>Body with <a href=\"http://127.0.0.1/x\">a "
                   "link</a>.</p><p><a href=\"ny:nothing\">x</a></p>','http://127.0.0.1/a1','Ann',0,0)",
                   feedId));
        state.ProgramFolder = TTranslator::ProgramFolder();
        state.DataFolder = folder + "/data";
        articleview::LoadStyleSheets(state,
                                     [](const std::string &m) { std::fprintf(stderr, "%s\n", m.c_str()); });
        view = std::make_unique<TArticleView>(state, host, *engine);
        view->resize(900, 700);
        view->show();
        articles = std::make_unique<TArticles>(engine->GetMainConnection(), feedId);
        // The article is the first row of a fresh database, so its id is taken to be 1. The
        // selector "#star1" and the id "star1" awaited in the star benchmark rest on the same
        // number.
        articles->LoadByIds({1}, false, "", 0, 0);
        row = {articles->GetItem(0), articles->GetItem(0), false};
        host.selected = {row};
        QEventLoop wait;
        // Connected before openarticle, so the end of the load can't be missed. The positions
        // below can be measured only once the page is laid out.
        auto c = QObject::connect(view->WebBrowser1->page(), &QWebEnginePage::loadFinished, &wait,
                                  [&](bool) { wait.quit(); });
        view->openarticle(row);
        wait.exec();
        QObject::disconnect(c);
        // Measured once and reused for every click, which holds only while the page keeps its
        // size, scroll position and layout.
        star = centre("#star1");
        plain = centre("h1.title a");
    }
    // The view goes first, as it was built on the engine, state and host; then the articles, which
    // use the engine's connection; then the engine. The folder is removed last, when the database
    // in it is no longer in use.
    ~World() {
        view.reset();
        articles.reset();
        engine.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    void exec(const std::string &sql) {
        platform::fb::Transaction tr(engine->GetMainConnection());
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        tr.commit();
    }
    // Turns the asynchronous RunScript into a plain call: the nested loop runs until the callback
    // has stored the result. The callback refers to locals of this function, so it must not return
    // earlier.
    QVariant script(const QString &text) {
        QVariant result;
        QEventLoop wait;
        view->WebBrowser1->RunScript(text, [&](const QVariant &v) {
            result = v;
            wait.quit();
        });
        wait.exec();
        return result;
    }
    // The middle of the first element that matches, in the page's visible area. With left 10,
    // width 16, top 20 and height 16 it gives (18, 28). A result that is not a list gives (0, 0).
    // The selector goes between single quotes, so it can't contain one.
    QPoint centre(const QString &selector) {
        const QVariantList at = script(QStringLiteral("(function(){var b=document.querySelector('%1')"
                                                      ".getBoundingClientRect();"
                                                      "return [b.left+b.width/2,b.top+b.height/2];})()")
                                           .arg(selector))
                                    .toList();
        return {at.value(0).toInt(), at.value(1).toInt()};
    }
    // A click of the mouse, as the desktop delivers it.
    void click(const QPoint &at) {
        // Qt WebEngine takes mouse input in an inner widget, reached through the view's
        // focusProxy; events sent to the view itself would not arrive in the page.
        QWidget *page = view->WebBrowser1->focusProxy();
        const QPoint global = page->mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // The buttons argument is the state after the event: the left button is down after the
        // press, and none is down after the release.
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(page, &press);
        QApplication::sendEvent(page, &release);
    }
};

World *gWorld = nullptr;

void BM_Baseline_ScriptRoundTrip(benchmark::State &s) {
    for (auto _ : s)
        benchmark::DoNotOptimize(gWorld->script(QStringLiteral("document.title")));
}

// A click on the title's outside link, stopped by the window: the click's way to the navigation.
void BM_Baseline_ClickToNavigation(benchmark::State &s) {
    // Connected ahead of the loop's own handler and kept for the whole run. Cancelling keeps the
    // article in place, so the same point can be clicked again in the next pass.
    auto stop = QObject::connect(
        gWorld->view->WebBrowser1, &TWebBrowserFix::BeforeNavigate2,
        [](const QUrl &, bool, QWebEnginePage::NavigationType, bool *cancel) { *cancel = true; });
    for (auto _ : s) {
        QEventLoop wait;
        auto c = QObject::connect(
            gWorld->view->WebBrowser1, &TWebBrowserFix::BeforeNavigate2, &wait,
            [&](const QUrl &, bool, QWebEnginePage::NavigationType, bool *) { wait.quit(); });
        // Ends the wait after five seconds if no signal comes. With the loop as its context, the
        // timer can't fire into a loop that is already gone.
        QTimer::singleShot(5000, &wait, &QEventLoop::quit);
        gWorld->click(gWorld->plain);
        wait.exec();
        QObject::disconnect(c);
    }
    QObject::disconnect(stop);
}

// Each pass clicks the star once, so the passes alternate between setting and clearing it.
void BM_StarClickToClassChangedAndRowRepainted(benchmark::State &s) {
    for (auto _ : s) {
        const int repainted = gWorld->host.repainted;
        bool changed = false;
        QEventLoop wait;
        auto c =
            QObject::connect(gWorld->view->Links, &TLinkProtocol::PageChanged, &wait, [&](const QString &id) {
                changed = id == QLatin1String("star1");
                // The loop ends here only when the page reports star1 and the repaint is already
                // counted: with 7 noted before the click, the counter must be at least 8.
                if (changed && gWorld->host.repainted > repainted)
                    wait.quit();
            });
        QTimer::singleShot(5000, &wait, &QEventLoop::quit);
        gWorld->click(gWorld->star);
        wait.exec();
        QObject::disconnect(c);
        // Reached after the signal or the time limit; if either effect is absent, the run is
        // reported as an error and not as a time.
        if (!changed || gWorld->host.repainted == repainted)
            s.SkipWithError("the star did not change");
    }
}

} // namespace

// A fixed count keeps the library from choosing its own number of passes.
BENCHMARK(BM_Baseline_ScriptRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Baseline_ClickToNavigation)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_StarClickToClassChangedAndRowRepainted)->Unit(benchmark::kMillisecond)->Iterations(30);

int main(int argc, char **argv) {
    WebBrowserFix::PrepareBeforeApplication();
    // The platform is read when QApplication is constructed, so it must be set before that. A
    // value given by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Declared after the application so that it is destroyed before it: widgets must not outlive
    // QApplication.
    World world;
    gWorld = &world;
    benchmark::RunSpecifiedBenchmarks();
    gWorld = nullptr;
    benchmark::Shutdown();
    return 0;
}
