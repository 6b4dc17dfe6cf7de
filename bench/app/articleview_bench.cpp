// The article view's pipeline on a real engine and database, on the offscreen platform: from a
// selection to the view's load finished for a typical article, its parts (article XML, transform with
// the content cleaner, cache file) and a 100-article Full page. Baseline of the same run: the browser
// loading a small static local page, and the cached page with its icons as files instead of inside it.
#include "main/articleview.h"

#include <QMenu>

#include "UWBUIWrapper.h"
#include "WebBrowserFix.h"
#include "kelpo.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "translatorClass.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

using namespace kelpo;
namespace fs = std::filesystem;

namespace {

struct Host : IArticleViewHost {
    std::vector<TViewRow> selected;
    bool Closing() const override { return false; }
    std::vector<TViewRow> SelectedRows() const override { return selected; }
    void RepaintRow(const TViewRow &) override {}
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

// A typical article: about 6 KB of markup with links, a picture, a list and a quote.
std::string typicalBody() {
    // The text must hold no single quote, because World puts it straight into a quoted SQL
    // literal, which a quote would end.
    std::string body;
    for (int i = 0; i < 8; ++i)
        body += "<p>Paragraph " + std::to_string(i) +
                " of a typical article with <a href=\"http://127.0.0.1/l" + std::to_string(i) +
                "\">a link</a>, <b>bold</b> and <i>italic</i> words, long enough to wrap over a few lines of "
                "the view at its usual width. Grüße und שלום.</p>\n";
    body +=
        "<blockquote>A quote from somewhere else.</blockquote><ul><li>one</li><li>two</li><li>three</li></ul>"
        "";
    return body;
}

// The setup shared by the benchmarks: a temporary database with one feed of 120 articles, the view
// on it, and a filter that covers the feed. The engine and the view are given the address of or
// references to earlier members (loop, state, host), so those have to be declared first and
// outlive them.
struct World {
    std::string folder;
    TLoopDispatcher loop;
    std::unique_ptr<Tkelpo> engine;
    TArticleViewState state;
    Host host;
    std::unique_ptr<TArticleView> view;
    std::unique_ptr<TArticles> articles;
    std::vector<TViewRow> rows;
    std::unique_ptr<TFilter> filter;
    int32_t feedId = 0;

    World() {
        // mkdtemp writes the unique name into this array, so it cannot be a string constant.
        char tmpl[] = "/tmp/nyrvo-bench-XXXXXX";
        folder = mkdtemp(tmpl);
        engine = std::make_unique<Tkelpo>(&loop);
        engine->Configuration = std::make_unique<TConfiguration>();
        engine->Configuration->LoadFromFile(folder + "/nyrvo.ini");
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword("bench");
        std::string path, error;
        // The order matters: the database has to exist before the connection, and the connection
        // before the tables.
        engine->CreateDatabase(folder + "/rssengine.fdb", "sysdba", "bench", path, error);
        engine->SetConnected(true);
        engine->CreateTables(error);
        {
            TTranWrapper tr(engine->GetMainConnection());
            TQueryWrapper q(&tr);
            tr.start();
            // The new id goes into each article and into the filter below, so the feed is
            // committed before the articles are inserted.
            feedId = GlobalDbHelper->InsertFeed(&q, "NaN", "", "Bench feed", "http://127.0.0.1/feed.xml", 0);
            tr.commit();
        }
        const std::string body = typicalBody();
        // 120 rows, each in a transaction of its own, so the page of 100 articles has enough to
        // draw on.
        for (int i = 0; i < 120; ++i)
            exec(Format(
                "insert into articles(feed_id,guid,articlemd5,title,body,link,creator,readstatus,deleted) "
                "values(%d,'g%d','m%d','Typical article number %d','%s','http://127.0.0.1/a%d','Ann',1,0)",
                feedId, i, i, i, body, i));
        state.ProgramFolder = TTranslator::ProgramFolder();
        state.DataFolder = folder + "/data";
        // Loads the style sheets into state before the view is used; the transform benchmarks
        // later take FArticleXsl from there. Messages go to stderr and leave the results on stdout
        // readable.
        articleview::LoadStyleSheets(state,
                                     [](const std::string &m) { std::fprintf(stderr, "%s\n", m.c_str()); });
        view = std::make_unique<TArticleView>(state, host, *engine);
        view->resize(900, 700);
        view->show();
        articles = std::make_unique<TArticles>(engine->GetMainConnection(), feedId);
        // Relies on a fresh database numbering its articles from 1. The benchmarks switch between
        // rows[0] and rows[1], so both have to be found.
        articles->LoadByIds({1, 2}, false, "", 0, 0);
        for (int i = 0; i < articles->Count(); ++i)
            rows.push_back({articles->GetItem(i), articles->GetItem(i), false});
        // The outer filter carries one condition, the article's feed being in a list that holds
        // just the bench feed, so it matches the 120 articles.
        filter = std::make_unique<TFilter>(nullptr, false, true);
        filter->Field = "smart";
        auto *cond = new TFilter(nullptr, false, true);
        cond->Field = "articles.feed_id";
        cond->Operator = cFoIn;
        cond->DataType = cFdInteger;
        cond->AddValue(std::to_string(feedId));
        filter->Children.Add(cond);
        // A first navigation, so that starting the browser is not counted in a benchmark.
        waitLoaded([&] { view->WebBrowser1->load(QUrl(QStringLiteral("about:blank"))); });
        // Both cached pages exist before any benchmark loads them.
        for (const TViewRow &row : rows) {
            // Set before opening, so the host names the same article the view is asked to open.
            host.selected = {row};
            waitLoaded([&] { view->openarticle(row); });
        }
    }
    // Taken down by hand in order of use: the view refers to the engine and the articles were
    // loaded over its connection, so the engine goes last. The folder with the database is removed
    // after that, and an error there is ignored.
    ~World() {
        view.reset();
        articles.reset();
        engine.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // Runs one statement in its own transaction and commits it, so later readers on the connection
    // see the row.
    void exec(const std::string &sql) {
        platform::fb::Transaction tr(engine->GetMainConnection());
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.execute();
        tr.commit();
    }
    // Runs start and waits for the view's next load finished.
    void waitLoaded(const std::function<void()> &start) {
        QEventLoop loop;
        // The success flag is ignored, so a failed load also ends the wait and counts as a round.
        auto c = QObject::connect(view->WebBrowser1->page(), &QWebEnginePage::loadFinished, &loop,
                                  [&](bool) { loop.quit(); });
        // A load that does not finish costs 20 seconds instead of hanging the run. The timer is
        // tied to this loop, so it cannot fire into a later wait.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        start();
        loop.exec();
        QObject::disconnect(c);
    }
};

// Benchmarks are plain functions registered before main, so they reach the setup through this
// pointer. It is set only while main runs them.
World *gWorld = nullptr;

void BM_Baseline_LoadStaticLocalPage(benchmark::State &s) {
    // In the cache folder, where the browser may load files from.
    const std::string page = gWorld->view->CacheFolder() + "/static.htm";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is copied.
    std::ofstream(page) << "<!DOCTYPE html><html><body><p>static</p></body></html>";
    int n = 0;
    for (auto _ : s) {
        // Two files, so every round is a navigation to another page.
        const std::string file = page + (n++ % 2 ? "" : "l");
        // The first round uses "static.html" and makes the copy, the second "static.htm"; from
        // then on both exist and nothing is copied.
        if (!fs::exists(file))
            fs::copy_file(page, file);
        gWorld->waitLoaded(
            [&] { gWorld->view->WebBrowser1->load(QUrl::fromLocalFile(QString::fromStdString(file))); });
    }
}

void BM_SelectionToLoadFinished(benchmark::State &s) {
    int n = 0;
    for (auto _ : s) {
        // Alternates between the two articles, so no round opens the one already on show.
        const TViewRow row = gWorld->rows[n++ % 2];
        gWorld->host.selected = {row};
        gWorld->waitLoaded([&] { gWorld->view->openarticle(row); });
    }
}

// The browser's part alone: loading the two cached article pages in turn.
void BM_LoadCachedArticlePage(benchmark::State &s) {
    int n = 0;
    for (auto _ : s) {
        // The path is worked out inside the timed loop, so this small cost is part of the result.
        const std::string file = gWorld->view->generateTempFile(gWorld->rows[n++ % 2].article->Id);
        gWorld->waitLoaded(
            [&] { gWorld->view->WebBrowser1->load(QUrl::fromLocalFile(QString::fromStdString(file))); });
    }
}

// The cached page with its icons as files beside the program, as the pages had them before: tells what
// inlining them saves.
void BM_LoadCachedPageWithFileIcons(benchmark::State &s) {
    // The changed pages are written before the loop, so rewriting them is not timed.
    const std::string images = gWorld->state.ProgramFolder + "/stylesheet/images/";
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        std::ifstream in(gWorld->view->generateTempFile(gWorld->rows[i].article->Id));
        std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto &entry : fs::directory_iterator(images)) {
            std::ifstream svg(entry.path());
            std::string text((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
            // The search below needs the exact Base64 text from the page. A single trailing line
            // break would alter the end of the encoding and the icon would not be found.
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
                text.pop_back();
            const std::string inlined =
                "data:image/svg+xml;base64," + QByteArray::fromStdString(text).toBase64().toStdString();
            // Replaces each occurrence of an icon. The loop ends because the file address put in
            // does not contain the Base64 text again.
            for (size_t at; (at = page.find(inlined)) != std::string::npos;)
                page.replace(at, inlined.size(), "file://" + entry.path().string());
        }
        // In the cache folder: the browser loads files only from there and the program's folder.
        files.push_back(gWorld->view->CacheFolder() + "/fileicons" + std::to_string(i) + ".htm");
        std::ofstream(files.back()) << page;
    }
    int n = 0;
    for (auto _ : s) {
        // Two different pages in turn, as in the benchmark with inlined icons, so the two results
        // can be compared.
        const std::string &file = files[n++ % 2];
        gWorld->waitLoaded(
            [&] { gWorld->view->WebBrowser1->load(QUrl::fromLocalFile(QString::fromStdString(file))); });
    }
}

void BM_ArticleXml(benchmark::State &s) {
    std::string xml;
    for (auto _ : s) {
        gWorld->engine->BuildArticleXml(1, 0, "/opt/nyrvo/", "hh:nn ddddd", xml);
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(xml);
    }
    // The size of the last round's XML, not a sum over the rounds.
    s.counters["bytes"] = static_cast<double>(xml.size());
}

void BM_TransformWithCleaner(benchmark::State &s) {
    std::string xml;
    // Built once outside the loop, so only the transform is timed; doc is likewise handed to every
    // round.
    gWorld->engine->BuildArticleXml(1, 0, "/opt/nyrvo/", "hh:nn ddddd", xml);
    platform::xslt::InputDocument doc;
    for (auto _ : s)
        benchmark::DoNotOptimize(
            articleview::TransformArticleXml(gWorld->state.FArticleXsl.get(), "", xml, doc));
}

void BM_CacheFile(benchmark::State &s) {
    std::string xml;
    gWorld->engine->BuildArticleXml(1, 0, "/opt/nyrvo/", "hh:nn ddddd", xml);
    platform::xslt::InputDocument doc;
    const std::string page = articleview::TransformArticleXml(gWorld->state.FArticleXsl.get(), "", xml, doc);
    // The cache path of article 1, so the rounds overwrite the page that World had cached.
    const std::string file = gWorld->view->generateTempFile(1);
    for (auto _ : s) {
        const std::string temp = file + ".part";
        // The stream is a temporary, closed and flushed before the rename on the next line.
        std::ofstream(temp, std::ios::binary) << page;
        // Within one folder the rename replaces the old file in a single step, so a reader finds
        // the old page or the new one, not a half-written one.
        fs::rename(temp, file);
    }
}

void BM_FullPage100Articles(benchmark::State &s) {
    // Stays in the configuration after this benchmark, which does no harm to the others because it
    // is registered last.
    gWorld->engine->Configuration->WriteString("webviewcount", "100");
    for (auto _ : s)
        gWorld->waitLoaded([&] { gWorld->view->RenderFilterPage(gWorld->filter.get()); });
}

} // namespace

// The page loads have a fixed number of rounds, as a navigation is too slow for the library to
// search for one. An even 30 gives each of the two pages 15 loads.
BENCHMARK(BM_Baseline_LoadStaticLocalPage)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SelectionToLoadFinished)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LoadCachedArticlePage)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LoadCachedPageWithFileIcons)->Unit(benchmark::kMillisecond)->Iterations(30);
// No fixed count here: the library repeats these short steps until the timing is steady enough.
BENCHMARK(BM_ArticleXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformWithCleaner)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPage100Articles)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char **argv) {
    WebBrowserFix::PrepareBeforeApplication();
    // Qt reads this variable while QApplication is constructed, so it is set before. A value given
    // from outside is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Declared before world and so destroyed after it: the view's widgets need a living
    // application to the end.
    QApplication app(argc, argv);
    // Takes the library's own options out of the argument list, after Qt has taken its own.
    benchmark::Initialize(&argc, argv);
    World world;
    gWorld = &world;
    benchmark::RunSpecifiedBenchmarks();
    gWorld = nullptr;
    benchmark::Shutdown();
    return 0;
}
