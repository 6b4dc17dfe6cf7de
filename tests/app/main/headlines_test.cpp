// The headline list on a real engine and database: the four groupings and their captions, the
// day limit of a smart feed, the refresh that keeps a read article, the column settings, sorting,
// pictures and fonts, a fill started from inside a running one, bad settings and texts, and
// screenshots of a list of 1,000 headlines.
#include "main/headlines.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolTip>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "functions.h"
#include "kelpo.h"
#include "kelpo_ArticleXml.h"
#include "kelpo_Utilities.h"
#include "support/filter_trees.h"
#include "support/test_support.h"

using namespace kelpo;
namespace fs = std::filesystem;

namespace {

// A zone far from UTC, so that a time shown in UTC instead of local time shows (the embedded
// database takes the zone when it is first loaded).
const bool kZoneSet = [] {
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
    // The value itself carries nothing; the constant exists so that its initialiser runs with the
    // other globals, before a test body can call Db and load the database. The zone is 5:45 ahead
    // of UTC, so 09:05 local is stored as 03:20 and a missed conversion shows in the text.
    return true;
}();

// Used for the engine's login and for creating the database, and the two have to agree for the
// connection that follows.
constexpr const char *kPassword = "headlines-pw";

// "Now" of the engine and the list, local time: Sunday 2026-12-27 15:00.
const TDateTime kNow = EncodeDateTime(2026, 12, 27, 15, 0, 0, 0);

// The host of the list: every call into another pane is recorded.
struct RecordingHost : THeadlinesHost {
    // Entries are the bare method name, or the name with its argument in parentheses where the
    // argument matters. Order of arrival is kept across all panes.
    std::vector<std::string> calls;
    // Every text set on panel 1, oldest first, so a test can look at the first text of a fill as
    // well as the last.
    std::vector<QString> status;
    int opened = 0;
    QModelIndex lastOpened;
    bool fullLayout = false;
    // This and the next two fields are canned answers about the focused tree node. They have to be
    // set before fillview, as the right-to-left test does, and -1 in oneFeed stands for a filter
    // that is not a single feed.
    THeadlineNodeKind kind = THeadlineNodeKind::SmartFeed;
    int32_t oneFeed = -1;
    TDynIntArray folderFeeds;
    // Optional hooks: an empty one leaves the call recorded and nothing more, and an empty rating
    // answers 0.0. AttentionPane fills all three with the real code.
    std::function<double(const std::string &, int32_t, std::string &)> rating;
    std::function<void()> initRating;
    std::function<void(int32_t)> discover;

    void openarticle(const QModelIndex &row) override {
        ++opened;
        lastOpened = row;
        calls.push_back("openarticle");
    }
    bool FullLayoutChecked() override { return fullLayout; }
    void RenderFullLayoutPage(TFilter *) override { calls.push_back("RenderFullLayoutPage"); }
    void WB_LoadHTML(const std::string &html) override { calls.push_back("WB_LoadHTML(" + html + ")"); }
    void tree_itemsColumnDblClick(int column) override {
        calls.push_back("tree_itemsColumnDblClick(" + std::to_string(column) + ")");
    }
    void Delete1Click() override { calls.push_back("Delete1Click"); }
    void tree_itemsGetPopupMenu(const QModelIndex &, const QPoint &) override { calls.push_back("popup"); }
    QWidget *CreateHeadlineEditor(QWidget *, const QModelIndex &) override { return nullptr; }
    // The call is recorded before the hook runs, so a test without a hook can still count how
    // often the list asked for a discovery.
    void discoverduplicates(int32_t stamp) override {
        calls.push_back("discoverduplicates");
        if (discover)
            discover(stamp);
    }
    void init_attention_rating() override {
        calls.push_back("init_attention_rating");
        if (initRating)
            initRating();
    }
    // The explanation is an out parameter that only the hook writes; without a hook it is left as
    // the caller passed it.
    double attention_calculate_rating(const std::string &title, int32_t feedId,
                                      std::string &explanation) override {
        calls.push_back("attention_calculate_rating");
        return rating ? rating(title, feedId, explanation) : 0.0;
    }
    void AnimateTrayIcon(int image) override {
        calls.push_back("AnimateTrayIcon(" + std::to_string(image) + ")");
    }
    void changerecentstatus() override {}
    bool FeedTreeEditing() override { return false; }
    THeadlineNodeKind FocusedFeedNodeKind() override { return kind; }
    int32_t filterisfeed2(TFilter *) override { return oneFeed; }
    void GetAllFeedIdsFromFilter(TFilter *, TDynIntArray &ids) override { ids = folderFeeds; }
    // Texts for other panels are dropped, so that status.back() is the last text of panel 1
    // whatever else was reported.
    void SetStatusText(int panel, const QString &text) override {
        if (panel == 1)
            status.push_back(text);
    }
    // Reading back the last text lets code build on what is already shown: the duplicate test
    // expects one text that starts with "Found 10 articles." and ends with the number of
    // duplicates.
    QString StatusText(int panel) override {
        return panel == 1 && !status.empty() ? status.back() : QString();
    }
    void RepaintStatusBar() override {}
    void SetRefreshImageVisible(bool) override {}

    // Compares whole entries, arguments included: "AnimateTrayIcon(0)" is counted, while
    // "AnimateTrayIcon" alone would give 0. The comparison yields 0 or 1, which is added up.
    int count(const std::string &call) const {
        int n = 0;
        for (const auto &c : calls)
            n += c == call;
        return n;
    }
};

// Articles relative to kNow, the clock of the engine and of the list.
struct SeedArticle {
    int id;
    int feed;
    std::string title;
    double days; // created, local days from now; 1e9: no date
    // 0 is unread and 1 is read, the values the filter on articles.readstatus compares with.
    int read;
    int flag;
    std::string creator;
    // Ids in the keywords table, which Seed numbers from 1: 1 is politics, 2 is sport. An article
    // with two of them gets a row under each tag.
    std::vector<int> keywords;
    // As the picture test reads them: 0 waiting, 1 downloading, 2 downloaded, 3 failed.
    int enclosure; // -1 none, else its download status
};

// The ages put one article into each date group up to four weeks back and two into the last. From
// Sunday the 27th, -3 is Thursday of the same week, -8 is Saturday the 19th (last week), -15 the
// 12th, -22 the 5th, -29 is 28 November and -60 is 28 October. Ids rise with age, so newest first
// reads 1 to 9; many tests rely on that, so a new article needs both its id and its age chosen to
// fit.
const std::vector<SeedArticle> &SmallSet() {
    static const std::vector<SeedArticle> set = {
        {1, 1, "Zebra crossing", -0.0005, 0, 1, "Ann", {1}, -1},
        {2, 1, "apple pie", -1, 1, 0, "bob", {}, -1},
        {3, 2, "\xD0\xAF\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE", -3, 0, 0, "Cleo", {1, 2}, -1}, // Яблоко
        {4, 2, "\xCE\xAC\xCE\xBB\xCF\x86\xCE\xB1", -8, 1, 0, "", {}, 2},                          // άλφα
        {5, 3, "\xD0\x91\xD0\xBE\xD1\x80\xD1\x89", -15, 0, 0, "dora", {2}, 1},                    // Борщ
        {6, 3, "Fish &amp; chips", -22, 1, 0, "Eve", {}, 3},
        {7, 1, "beta test", -29, 0, 0, "", {}, 0},
        {8, 2, "\xCE\xA9mega", -60, 1, 0, "Finn", {}, 2}, // Ωmega, its file missing
        {9, 3, "No date", 1e9, 1, 0, "", {}, -1},
    };
    return set;
}

// The same meaning of days as in SeedArticle, but without the no-date value: Seed stores each of
// these with a date, unread and without a creator.
struct DuplicateArticle {
    int id;
    int feed;
    std::string title;
    double days;
    int flag;
};

// Three pairs are meant to be found: 201 with 203, 202 with 210 and 204 with 207. The other four
// titles must stay alone. The ages decide the row a pair hangs under: the newer article comes
// first in the list and takes the older one, even across days. Changing a title or an age here
// changes kGroupedByDate and the expected count of 3.
const std::vector<DuplicateArticle> &DuplicateSet() {
    static const std::vector<DuplicateArticle> set = {
        {201, 20, "Storm hits the coast of Florida", -0.01, 0},
        {202, 21, "Markets rally on rate cut", -0.02, 0},
        {203, 22, "Storm hits coast of Florida", -0.03, 0},
        {204, 20, "Council election", -0.05, 1}, // 16 characters, starred
        {205, 21, "Local team wins the regional final", -0.06, 0},
        {206, 22, "New library opens its doors downtown", -0.08, 0},
        {207, 20, "Council elections", -1.1, 0}, // 17 characters, a day later
        {208, 20, "Researchers map the deep ocean floor", -1.2, 0},
        {209, 21, "Festival brings thousands to the old town", -1.3, 0},
        {210, 22, "Markets rally on rate cuts", -3, 0}, // alone in its group
    };
    return set;
}

// Members are destroyed in reverse order, so the engine goes before the directory that holds its
// database and before the loop whose address it was given. Keep the engine declared after both.
struct Fixture {
    TLoopDispatcher loop;
    testsupport::TempDir dir;
    std::unique_ptr<Tkelpo> engine;
    std::string downloaded; // the file of article 4's enclosure
    TDateTime seededAt = 0; // local

    // The order matters: login data, then the new database, then the connection, then the tables,
    // and only then the rows. The clock and the enclosure's file come before Seed as well, because
    // the rows are laid out around the one and store the path of the other.
    Fixture() {
        engine = std::make_unique<Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword(kPassword);
        std::string path, error;
        engine->CreateDatabase((dir / "headlines.fdb").string(), "sysdba", kPassword, path, error);
        // A throw here leaves the static in Db uninitialised, so the calling test fails with the
        // reason and the next call to Db tries again from the start.
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
        engine->CreateTables(error);
        // Fixed, so that the ages the engine works out are the ones the seed was laid out for, on
        // whatever day the tests run.
        engine->SetClock([] { return kNow; });
        downloaded = dir.write("episode.mp3", "mp3").string();
        Seed();
    }

    // All rows go in within one transaction that is committed at the end. Each statement is
    // prepared once and run again with new parameters, which keeps more than a thousand inserts
    // cheap.
    void Seed() {
        TTranWrapper tr(engine->GetMainConnection());
        tr.start();
        // Five statements live side by side because the loops below switch between them: an
        // article, then its keywords, then its enclosure, each referring to the article id just
        // inserted.
        TQueryWrapper f(&tr), k(&tr), a(&tr), ak(&tr), e(&tr);
        f.sql().setText("insert into feeds(feed_id,title,link) values(?,?,?)");
        f.prepare();
        // The ids form separate blocks, and each test picks a block through FeedsFilter: 1 to 3
        // for the small set, 4 for the fixed dates, 10 to 13 for the thousand headlines, 20 to 22
        // for the duplicates. Feed 3 is stored with an escaped ampersand on purpose, since the
        // list has to show it as "Gamma & Co". The small letter of "beta feed" tells a sort by
        // code points from one that ignores case.
        const std::vector<std::pair<int, std::string>> feeds = {
            {1, "Alpha feed"},    {2, "beta feed"},         {3, "Gamma &amp; Co"}, {4, "Fixed dates"},
            {10, "Morning Post"}, {11, "Evening Standard"}, {12, "Tech Daily"},    {13, "Science Weekly"},
            {20, "City Herald"},  {21, "Coast Courier"},    {22, "Daily Wire"}};
        for (const auto &[id, title] : feeds) {
            f.setParamInt(0, id);
            f.setParamString(1, title);
            f.setParamString(2, "http://127.0.0.1/feed" + std::to_string(id));
            f.execute();
        }
        k.sql().setText("insert into keywords(id,value_) values(?,?)");
        k.prepare();
        const std::vector<std::string> words = {"politics", "sport", "science", "travel", "music"};
        // Ids start at 1, so words[0], politics, becomes keyword 1 and words[4], music, becomes
        // keyword 5.
        for (size_t i = 0; i < words.size(); ++i) {
            k.setParamInt(0, static_cast<int>(i) + 1);
            k.setParamString(1, words[i]);
            k.execute();
        }
        a.sql().setText(
            "insert into articles(id,feed_id,guid,articlemd5,title,created,readstatus,flag,creator,"
            "link,deleted) values(?,?,?,?,?,?,?,?,?,?,0)");
        a.prepare();
        ak.sql().setText("insert into article_keywords(article_id,keyword_id) values(?,?)");
        ak.prepare();
        e.sql().setText("insert into enclosures(article_id,url_,type_,download_status,filelocation) "
                        "values(?,?,'audio/mpeg',?,?)");
        e.prepare();
        // Inserts one article with an id chosen by the caller, so that tests can name it. The
        // guid, the md5 text and the link are built from that id and therefore differ between
        // articles.
        auto add = [&](int id, int feed, const std::string &title, double createdUtc, bool hasDate, int read,
                       int flag, const std::string &creator) {
            a.setParamInt(0, id);
            a.setParamInt(1, feed);
            a.setParamString(2, "guid-" + std::to_string(id));
            a.setParamString(3, "md5-" + std::to_string(id));
            a.setParamString(4, title);
            // Without a date the column is set to NULL and createdUtc is ignored. The null has to
            // be bound explicitly, or the prepared statement could keep the date of the article
            // before.
            if (hasDate)
                a.setParamDateTime(5, createdUtc);
            else
                a.setParamNull(5);
            a.setParamInt(6, read);
            a.setParamInt(7, flag);
            a.setParamString(8, creator);
            a.setParamString(9, "http://127.0.0.1/item/" + std::to_string(id));
            a.execute();
        };
        // Called at most once per article, so a picture in the list always has exactly one
        // download status behind it.
        auto enclosure = [&](int article, int status, const std::string &file) {
            e.setParamInt(0, article);
            e.setParamString(1, "http://127.0.0.1/e" + std::to_string(article) + ".mp3");
            e.setParamInt(2, status);
            e.setParamString(3, file);
            e.execute();
        };
        const TDateTime now = kNow;
        seededAt = now;
        for (const SeedArticle &s : SmallSet()) {
            // The dates of the set are local and the column holds UTC, hence the conversion.
            // Article 1 with -0.0005 days is 43 seconds old: 14:59:17 local, 09:14:17 stored. The
            // comparison with 1e8 turns the 1e9 of article 9 into no date.
            add(s.id, s.feed, s.title, LocalToUtc(now + s.days), s.days < 1e8, s.read, s.flag, s.creator);
            for (int kw : s.keywords) {
                ak.setParamInt(0, s.id);
                ak.setParamInt(1, kw);
                ak.execute();
            }
            // Articles 4 and 8 both have status 2, but only the path of 4 leads to a file that was
            // written. The difference between their pictures therefore comes from the disk, not
            // from the database.
            if (s.enclosure >= 0)
                enclosure(s.id, s.enclosure, s.id == 4 ? downloaded : (dir / "missing.mp3").string());
        }
        // Two articles at fixed local dates for the date texts.
        add(101, 4, "This morning", LocalToUtc(EncodeDateTime(2026, 12, 27, 9, 5, 0, 0)), true, 0, 0, "");
        add(102, 4, "Yesterday evening", LocalToUtc(EncodeDateTime(2026, 12, 26, 18, 30, 0, 0)), true, 0, 0,
            "");
        // 1,000 headlines over four feeds and six weeks, for the screenshots.
        const char *const topics[] = {
            "Council approves new budget for city parks", "Storm expected to reach the coast by Friday",
            "Researchers map the deep ocean floor",       "Local team wins the regional championship",
            "New library opens its doors downtown",       "Markets rally after the central bank decision",
            "Festival brings thousands to the old town",  "Engineers test a quieter electric bus"};
        // Ids 1001 to 2000, clear of every other set. The remainders by different divisors mix the
        // properties, so neighbouring rows differ. For i = 5: id 1006, feed 11, "Markets rally
        // after the central bank decision (6)", read, keyword 1.
        for (int i = 0; i < 1000; ++i) {
            const int id = 1001 + i;
            // Steps of 0.045 days, about 22 headlines a day, back to almost 45 days for i = 999.
            // The extra 0.0005 keeps the first one just before kNow instead of exactly on it.
            const double days = -(i * 45.0 / 1000.0) - 0.0005;
            add(id, 10 + i % 4, std::string(topics[i % 8]) + " (" + std::to_string(i + 1) + ")",
                LocalToUtc(now + days), true, i % 3 == 0 ? 0 : 1, i % 11 == 0 ? 1 : 0,
                "Reporter " + std::to_string(i % 7));
            // One article in four, which are exactly those of feed 13, stays without a keyword, so
            // grouping by tag has 250 untagged rows. The others get one keyword each, so no
            // headline of this set appears twice in that grouping.
            if (i % 4 != 3) {
                ak.setParamInt(0, id);
                ak.setParamInt(1, 1 + i % 5);
                ak.execute();
            }
            // Every ninth article, 112 in all, gets an enclosure whose status is i modulo 4. Only
            // status 2 carries the path of the real file: i = 18 is a finished download, i = 27 a
            // failed one without a path.
            if (i % 9 == 0)
                enclosure(id, i % 4 == 0 ? 0 : (i % 4 == 1 ? 1 : (i % 4 == 2 ? 2 : 3)),
                          i % 4 == 2 ? downloaded : std::string());
        }
        // Near-duplicate headlines of three feeds over three days, one of them starred.
        for (const DuplicateArticle &d : DuplicateSet())
            add(d.id, d.feed, d.title, LocalToUtc(now + d.days), true, 0, d.flag, "");
        // Has to be the last step: until the commit, other transactions do not see the rows.
        tr.commit();
    }
};

// Built by the first test that asks and then shared by all of them. A test that changes stored
// data, such as a read flag, a custom variable or a feed's direction, has to put it back, or the
// result of later tests depends on the order they run in.
Fixture &Db() {
    static Fixture fixture;
    return fixture;
}

using testsupport::Cond;

// Builds a container with one condition: the feed id is in the given list. Callers narrow it by
// adding a cFoAnd entry and then a further condition, in that order. The id only matters where the
// engine keeps variables for a filter, as the day count test does with 4711. The caller owns the
// result and must keep it alive during fillview.
std::unique_ptr<TFilter> FeedsFilter(const std::vector<std::string> &feeds, int32_t id = 0) {
    auto top = std::make_unique<TFilter>(nullptr, false, true);
    top->Field = "test";
    top->Id = id;
    top->Children.Add(Cond("articles.feed_id", cFoIn, cFdInteger, feeds));
    return top;
}

using Settings = std::map<std::string, std::string>;

// A list pane with its own settings file.
struct Pane {
    // The list is given references or pointers to the host, the state and the configuration, so
    // these are declared before it and outlive it.
    RecordingHost host;
    THeadlinesState state;
    testsupport::TempDir dir;
    TConfiguration configuration;
    std::unique_ptr<THeadlines> list;

    // Settings are written before the list is built, and LoadSettings runs after that, so a test
    // sees the same path as a program start with an existing settings file. Keys that are not
    // given fall back to the list's defaults.
    explicit Pane(const Settings &settings = {}) {
        configuration.LoadFromFile((dir / "nyrvo.ini").string());
        for (const auto &[key, value] : settings)
            configuration.WriteString(key, value);
        list = std::make_unique<THeadlines>(*Db().engine, nullptr, &configuration, state, host);
        // Must agree with the engine's clock. With two different days, the groups and the date
        // texts would disagree about what today is.
        list->SetClock([] { return kNow; });
        list->resize(900, 600);
        list->LoadSettings();
        list->show();
    }
    // The list goes first, while the host and state it refers to still exist. The explicit reset
    // keeps that true even if the members are rearranged.
    ~Pane() { list.reset(); }

    THeadlineModel &model() { return *list->Model; }
    // Captions of the group rows in order.
    std::vector<std::string> captions() {
        std::vector<std::string> out;
        // Reads the top level only, which is where group rows stand. An ungrouped list gives an
        // empty vector.
        for (int i = 0; i < model().rowCount(); ++i) {
            const THeadlineNode *n = model().NodeOf(model().index(i, 0));
            if (n->Data.Kind == cHeadlineGroupRow)
                out.push_back(n->Data.Caption.toStdString());
        }
        return out;
    }
    // Article ids of the rows in tree order.
    std::vector<int> ids() {
        std::vector<int> out;
        // Rows are counted, not articles: grouped by tag, an article with two keywords appears
        // twice. Duplicates nested under another row are included, since the walk goes down all
        // levels.
        model().Walk([&out](THeadlineNode *n) {
            if (n->Data.Kind == cHeadlineArticleRow && n->Data.Article)
                out.push_back(n->Data.Article->Id);
            return true;
        });
        return out;
    }
    // Asks the list for the text as it would paint it, for the first row of the article. An
    // article without a row gives an empty string, which differs from the single space of an empty
    // cell.
    QString text(int id, int column) {
        QString out;
        model().Walk([&](THeadlineNode *n) {
            if (n->Data.Article && n->Data.Article->Id == id) {
                out = list->tree_itemsGetText(*n, column);
                return false;
            }
            return true;
        });
        return out;
    }
    // First row of the article in tree order, or null when it has none. The pointer is good only
    // until the next fill or the removal of that row, so fetch it anew after each of them.
    THeadlineNode *node(int id) {
        THeadlineNode *found = nullptr;
        model().Walk([&](THeadlineNode *n) {
            if (n->Data.Article && n->Data.Article->Id == id) {
                found = n;
                return false;
            }
            return true;
        });
        return found;
    }
    // The rows in tree order, one line each, indented by level: group captions and titles.
    std::string shape() {
        std::string out;
        model().Walk([&out](THeadlineNode *n) {
            // Top rows are level 1 and get no indent, articles in a group are level 2 with two
            // spaces, duplicates under them level 3 with four. The walk must not hand out the
            // root: a level of 0 would make the cast produce a huge length.
            out += std::string(static_cast<size_t>(2 * (n->Level() - 1)), ' ') +
                   (n->Data.Kind == cHeadlineGroupRow ? n->Data.Caption.toStdString()
                                                      : (n->Data.Article ? n->Data.Article->Title : "?")) +
                   "\n";
            return true;
        });
        return out;
    }
    // setChecked does not emit triggered, so the item's handler does not run: the mode is stored
    // by hand and takes effect at the next fillview. The item's data is the stored number, for
    // example 3 for tags.
    void group(QAction *item) {
        item->setChecked(true);
        configuration.WriteString("groupmode", std::to_string(item->data().toInt()));
    }
};

const std::vector<std::string> kSmallFeeds = {"1", "2", "3"};

} // namespace

TEST(Headlines, DateGroupsFollowTheEngineAgesAndCountEveryArticle) {
    Pane pane;
    auto filter = FeedsFilter(kSmallFeeds);
    pane.list->fillview(filter.get(), true, {});
    // Seen from Sunday 2026-12-27, weeks from Monday; an article without a date is older.
    const std::vector<std::string> expected = {"Today",          "Yesterday",     "This week",
                                               "Last week",      "Two weeks ago", "Three weeks ago",
                                               "Four weeks ago", "Older"};
    std::map<std::string, int> sizes;
    for (const std::string &caption : expected)
        sizes[caption] = caption == "Older" ? 2 : 1; // Ωmega of October and the undated one
    EXPECT_EQ(pane.captions(), expected);
    for (int i = 0; i < pane.model().rowCount(); ++i) {
        const THeadlineNode *g = pane.model().NodeOf(pane.model().index(i, 0));
        // The seven named periods hold one article each and "Older" holds two, nine in all, so a
        // count that is off by one points at the wrong group directly.
        EXPECT_EQ(g->Data.GroupCount, sizes[g->Data.Caption.toStdString()]) << g->Data.Caption.toStdString();
        EXPECT_TRUE(pane.list->tree_items->isExpanded(pane.model().index(i, 0)));
        EXPECT_TRUE(pane.list->tree_items->isFirstColumnSpanned(i, QModelIndex()));
    }
    EXPECT_EQ(pane.ids().size(), SmallSet().size());
    EXPECT_FALSE(pane.list->tree_items->isColumnHidden(cColFlag));
    ASSERT_GE(pane.host.status.size(), 2u);
    EXPECT_EQ(pane.host.status.front(), "Fetching records");
    EXPECT_TRUE(pane.host.status.back().startsWith("Found 9 articles. Access time : "))
        << pane.host.status.back().toStdString();
    // The article pane is emptied once per fill by loading a page with a single space, so nothing
    // of the article shown before stays on screen.
    EXPECT_EQ(pane.host.count("WB_LoadHTML( )"), 1);
    EXPECT_EQ(pane.host.count("AnimateTrayIcon(0)"), 1);
    EXPECT_EQ(pane.state.FArticleList->Count(), 9);
}

TEST(Headlines, EachGroupingShowsItsCaptions) {
    struct Case {
        const char *name;
        std::function<QAction *(THeadlines &)> item;
        std::vector<std::string> captions; // empty: no group rows
    };
    const std::vector<Case> cases = {
        {"none", [](THeadlines &l) { return l.grp_nogroup; }, {}},
        // In the database's order of the stored titles (code points).
        {"source", [](THeadlines &l) { return l.grp_source; }, {"Alpha feed", "Gamma & Co", "beta feed"}},
        {"tag", [](THeadlines &l) { return l.grp_tag; }, {"Not Tagged", "politics", "sport"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pane pane;
        pane.group(c.item(*pane.list));
        auto filter = FeedsFilter(kSmallFeeds);
        pane.list->fillview(filter.get(), true, {});
        std::vector<std::string> captions = pane.captions();
        // The order of the tag groups is left open by this test, so both sides are compared
        // sorted. By byte order the capital N of "Not Tagged" comes before the two small-letter
        // keywords.
        if (std::string(c.name) == "tag")
            std::sort(captions.begin(), captions.end());
        EXPECT_EQ(captions, c.captions);
        if (c.captions.empty()) {
            EXPECT_EQ(pane.model().rowCount(), 9);
            // Newest first.
            EXPECT_EQ(pane.ids(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        }
        if (std::string(c.name) == "tag") {
            // Article 3 has two keywords and shows under both; those without any under the grey group.
            EXPECT_EQ(pane.ids().size(), 10u);
            for (int i = 0; i < pane.model().rowCount(); ++i) {
                THeadlineNode *g = pane.model().NodeOf(pane.model().index(i, 0));
                QFont font;
                QColor colour;
                pane.list->tree_itemsPaintText(*g, 0, false, false, font, colour);
                EXPECT_TRUE(font.bold());
                if (g->Data.Caption == "Not Tagged") {
                    EXPECT_EQ(colour, QColor(128, 128, 128));
                    // Articles 2, 4, 6, 7, 8 and 9 have no keyword. With 1 and 3 under politics
                    // and 3 and 5 under sport, that makes the 10 rows.
                    EXPECT_EQ(g->Data.GroupCount, 6);
                } else {
                    EXPECT_EQ(colour, pane.state.FGroupCaptionColour);
                }
            }
        }
    }
}

TEST(Headlines, SmartFeedDayCountLimitsToItsDays) {
    Pane pane;
    pane.group(pane.list->grp_nogroup);
    // The limit is stored under the id of the filter, not in the filter, so the filter below has
    // to carry the same 4711 and the variable has to be there before the fill.
    Db().engine->setCustomVariable("filter", "daycount", 4711, "7");
    auto filter = FeedsFilter(kSmallFeeds, 4711);
    pane.list->fillview(filter.get(), true, {});
    // Article 3 is three days old and stays, article 4 with eight days falls outside the seven.
    EXPECT_EQ(pane.ids(), (std::vector<int>{1, 2, 3}));
    // A refresh fills from the shown copy, which keeps the id and so the limit.
    pane.list->action_refresharticlelistExecute();
    EXPECT_EQ(pane.ids(), (std::vector<int>{1, 2, 3}));
    // The pane keeps its own copy, so the caller may free or change the filter after fillview
    // without harming a later refresh.
    EXPECT_NE(pane.state.FShownFilter, filter.get());
    EXPECT_EQ(pane.state.FShownFilter->Id, 4711);
    // The variable lives in the shared database and is taken back for the tests that follow.
    Db().engine->setCustomVariable("filter", "daycount", 4711, "deletevar");
}

TEST(Headlines, RefreshKeepsTheSelectedArticleAfterItWasReadWithoutRenderingItAgain) {
    Pane pane;
    // "Hide read articles": unread only.
    auto filter = FeedsFilter(kSmallFeeds);
    // Conditions are joined by an entry of their own between them, so the cFoAnd entry must come
    // before the second condition.
    filter->Children.Add(Cond("", cFoAnd, cFdText, {}));
    filter->Children.Add(Cond("articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    pane.list->fillview(filter.get(), true, {});
    ASSERT_EQ(pane.ids().size(), 4u); // 1, 3, 5, 7
    THeadlineNode *row = pane.node(3);
    ASSERT_NE(row, nullptr);
    const QModelIndex index = pane.model().IndexOf(row);
    pane.list->tree_items->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                                        QItemSelectionModel::Rows);
    EXPECT_EQ(pane.host.opened, 1);
    // Changes the database behind the list. Article 3 no longer matches "readstatus = 0", so a
    // plain refill would lose the row the user is looking at.
    Db().engine->SetReadStatus(3, cmarkAsRead);

    pane.list->action_refresharticlelistExecute();
    EXPECT_EQ(pane.ids().size(), 4u) << "the read article is ORed in by its id";
    const QModelIndexList selected = pane.list->tree_items->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(pane.model().NodeOf(selected.first())->Data.Article->Id, 3);
    EXPECT_EQ(pane.model().NodeOf(selected.first())->Data.Article->ReadStatus, cmarkAsRead);
    EXPECT_EQ(pane.host.opened, 1) << "selected without rendering again";
    // The flag that suppresses rendering is meant for one reselection. If it stayed set, the
    // user's next click would not open its article.
    EXPECT_FALSE(pane.state.FSkipReopen);

    // The news bar asks for the article to be shown: it is selected and rendered.
    pane.state.FOpenReselected = true;
    pane.list->action_refresharticlelistExecute();
    EXPECT_EQ(pane.host.opened, 2);
    // Also good for one refresh only; left set, every later refresh would render the selected
    // article again.
    EXPECT_FALSE(pane.state.FOpenReselected);
    // Other tests count on article 3 being unread, for instance the one that sorts by status.
    Db().engine->SetReadStatus(3, cmarkasUnRead);
}

TEST(Headlines, ColumnSettingsRoundTripAndTheHeaderMenuHidesTag) {
    // Declared outside the block so that the copied settings file outlives the first pane and its
    // directory.
    testsupport::TempDir keep;
    {
        // The number in a key is the column: 2 title, 4 date, 5 tag, 6 source, 7 creator. Title
        // and source swap places, while position 99, width 999 and width "abc" are the bad values,
        // each of which must leave the other settings untouched.
        Pane pane(Settings{{"columnsvisible5", "visible"},
                           {"columnsvisible4", "hidden"},
                           {"columnposition2", "6"},
                           {"columnposition6", "2"},
                           {"columnposition7", "99"},
                           {"columnwidth4", "999"},
                           {"columnwidth5", "abc"},
                           {"columnwidth6", "140"},
                           {"columnsvisible6", "visible"}});
        QHeaderView *h = pane.list->tree_items->header();
        EXPECT_FALSE(pane.list->tree_items->isColumnHidden(cColTag));
        EXPECT_TRUE(pane.list->col_tag->isChecked());
        EXPECT_TRUE(pane.list->tree_items->isColumnHidden(cColDate));
        EXPECT_EQ(h->visualIndex(cColSource), 2);
        EXPECT_EQ(h->visualIndex(cColTitle), 6);
        EXPECT_EQ(h->visualIndex(cColCreator), 7) << "an out-of-range position keeps the column's place";
        EXPECT_EQ(h->sectionSize(cColTag), 100) << "a width that is no number keeps the default";
        EXPECT_EQ(h->sectionSize(cColSource), 140);
        // Qt reports the size of a hidden section as 0, so the date column has to be shown before
        // its width can be checked. Setting the check mark does not trigger the item, hence the
        // explicit call after it.
        pane.list->col_created->setChecked(true);
        pane.list->Set_column_visibility(pane.list->col_created);
        EXPECT_EQ(h->sectionSize(cColDate), 160) << "kept within its limits";

        // The header's pop-up: "Tag" unchecked there unchecks the View menu's item and stores it.
        pane.list->popup_headerPopup();
        QAction *tag = nullptr;
        for (QAction *a : pane.list->popup_header->actions())
            if (a->text() == "Tag")
                tag = a;
        ASSERT_NE(tag, nullptr);
        EXPECT_TRUE(tag->isChecked());
        EXPECT_FALSE(pane.list->popup_header->actions().at(0)->isVisible()) << "Flag stays a hidden item";
        tag->trigger();
        EXPECT_FALSE(pane.list->col_tag->isChecked());
        EXPECT_TRUE(pane.list->tree_items->isColumnHidden(cColTag));
        EXPECT_EQ(pane.configuration.ReadString("columnsvisible5", ""), "hidden");

        pane.list->SaveColumns();
        EXPECT_EQ(pane.configuration.ReadString("columnposition6", ""), "2");
        // The limited width is what gets written, not the 999 from the file, so the bad value does
        // not come back at the next start.
        EXPECT_EQ(pane.configuration.ReadString("columnwidth4", ""), "160");
        fs::copy_file(pane.dir / "nyrvo.ini", keep / "nyrvo.ini");
    }
    // A second start reads back what the first wrote.
    RecordingHost host;
    THeadlinesState state;
    TConfiguration configuration;
    configuration.LoadFromFile((keep / "nyrvo.ini").string());
    // No clock, size or fill is needed here: only the header's state after LoadSettings is
    // compared.
    THeadlines list(*Db().engine, nullptr, &configuration, state, host);
    list.LoadSettings();
    EXPECT_EQ(list.tree_items->header()->visualIndex(cColSource), 2);
    EXPECT_EQ(list.tree_items->header()->visualIndex(cColTitle), 6);
    EXPECT_EQ(list.tree_items->header()->sectionSize(cColDate), 160);
    EXPECT_TRUE(list.tree_items->isColumnHidden(cColTag));
    EXPECT_FALSE(list.tree_items->isColumnHidden(cColDate));
}

TEST(Headlines, EveryColumnSorts) {
    Pane pane(Settings{{"enableattention", "1"}});
    pane.group(pane.list->grp_nogroup);
    // The rating is simply the feed id, which makes the expected order known: feed 3 first. The
    // explanation mixes line breaks with bold markup in quotes, so the hint can be checked for
    // keeping the one and escaping the other.
    pane.host.rating = [](const std::string &, int32_t feedId, std::string &explanation) {
        explanation = "Feed +" + std::to_string(feedId) + "<br>\"<b>word</b>\" +1<br>";
        return static_cast<double>(feedId);
    };
    auto filter = FeedsFilter(kSmallFeeds);
    pane.list->fillview(filter.get(), true, {});
    auto ids = [&] { return pane.ids(); };
    // Stands for a left click on a column header. A second click on the same column reverses the
    // order, and a click on another column starts with that column's own first direction.
    auto click = [&](int column) { pane.list->tree_itemsHeaderClick(column, Qt::LeftButton); };

    click(cColDate);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9})) << "first click on Date: newest first";
    click(cColDate);
    EXPECT_EQ(ids(), (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1})) << "no date sorts as the oldest";

    // Latin, then Greek, then Cyrillic, each without regard to case (as 8-bit text "Ωmega" came
    // before "άλφα" and "Яблоко" before "Борщ").
    click(cColTitle);
    // In titles: apple pie, beta test, Fish & chips, No date, Zebra crossing, then άλφα, Ωmega,
    // then Борщ, Яблоко. The order has to hold for the shown text, in which the ampersand is
    // already decoded.
    EXPECT_EQ(ids(), (std::vector<int>{2, 7, 6, 9, 1, 4, 8, 5, 3}));
    click(cColTitle);
    EXPECT_EQ(ids(), (std::vector<int>{3, 5, 8, 4, 1, 9, 6, 7, 2}));

    click(cColStatus);
    const std::vector<int> byStatus = ids();
    // Articles 1, 3, 5 and 7 are the four unread ones. Their order among themselves is not
    // checked, because the status alone does not define it.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(pane.node(byStatus[i])->Data.Article->ReadStatus, cmarkasUnRead);
    click(cColFlag);
    EXPECT_EQ(ids().front(), 1) << "starred first";
    click(cColSource);
    // Ignoring case, the feeds run Alpha, beta, Gamma. This differs from the group captions, which
    // follow the database and put "beta feed" last.
    EXPECT_EQ(pane.node(ids().front())->Data.Article->FeedId, 1);
    EXPECT_EQ(pane.node(ids().back())->Data.Article->FeedId, 3) << "\"Gamma & Co\" after \"beta feed\"";
    click(cColCreator);
    std::vector<std::string> creators;
    for (int id : ids())
        creators.push_back(pane.node(id)->Data.Article->Creator);
    EXPECT_EQ(creators, (std::vector<std::string>{"", "", "", "Ann", "bob", "Cleo", "dora", "Eve", "Finn"}));
    click(cColTag);
    // Searching backwards from position 0 is a test for a prefix: the last row must have a keyword
    // text that begins with "sport".
    EXPECT_EQ(pane.node(ids().back())->Data.Article->KeywordCache.rfind("sport", 0), 0u);

    // The rating: the model is built once and every rating computed before the sort.
    click(cColRating);
    EXPECT_EQ(pane.host.count("init_attention_rating"), 1);
    // Nine calls for nine rows: every row is rated before any two are compared, and none is rated
    // twice, although a sort compares each row several times.
    EXPECT_EQ(pane.host.count("attention_calculate_rating"), 9);
    EXPECT_EQ(pane.node(ids().front())->Data.Article->FeedId, 3) << "highest first";
    EXPECT_EQ(pane.text(5, cColRating), "3");
    // The hint is plain text: the markup of title words is shown, not rendered.
    const QString hint =
        pane.model().data(pane.model().IndexOf(pane.node(5), cColRating), Qt::ToolTipRole).toString();
    // Turning the hint from HTML into plain text shows what a user would read. The line breaks
    // became real ones, while the bold tags survive as visible characters, which proves they were
    // escaped.
    const QString shown = QTextDocumentFragment::fromHtml(hint).toPlainText();
    EXPECT_EQ(shown.toStdString(), "Feed +3\n\"<b>word</b>\" +1\n") << hint.toStdString();
    click(cColRating);
    EXPECT_EQ(pane.host.count("attention_calculate_rating"), 9) << "ratings are kept in the rows";
}

TEST(Headlines, PicturesFollowTheEnclosureState) {
    Pane pane;
    pane.group(pane.list->grp_nogroup);
    auto filter = FeedsFilter(kSmallFeeds);
    pane.list->fillview(filter.get(), true, {});
    const std::map<int, int> expected = {
        {1, 54}, // unread, no enclosure
        {2, -1}, // read, no enclosure
        {4, 67}, // downloaded, file there
        {8, 24}, // downloaded, file gone
        {5, 73}, // downloading
        {6, 74}, // failed
        {7, 24}, // waiting
    };
    // An enclosure's picture takes the place of the read mark: 5 and 7 are unread and 4, 6 and 8
    // are read, yet none of them gets the 54 of an unread article.
    for (const auto &[id, image] : expected)
        EXPECT_EQ(pane.list->tree_itemsGetImageIndex(*pane.node(id), cColStatus), image) << "article " << id;
    // Only the status column carries these pictures; -1 means no picture.
    EXPECT_EQ(pane.list->tree_itemsGetImageIndex(*pane.node(1), cColTitle), -1);
}

TEST(Headlines, UnreadRowsBoldAndReadRowsStruckOutWithVisualSupport) {
    for (const bool visual : {false, true}) {
        SCOPED_TRACE(visual);
        Pane pane(Settings{{"visualsupport", visual ? "1" : "0"}});
        pane.group(pane.list->grp_nogroup);
        auto filter = FeedsFilter(kSmallFeeds);
        pane.list->fillview(filter.get(), true, {});
        QFont unreadFont, readFont;
        QColor unreadColour, readColour, selectedColour;
        // The two flags are whether the row is selected and whether the list has the focus. Here
        // the row is not selected, so the plain colour is expected.
        pane.list->tree_itemsPaintText(*pane.node(1), cColTitle, false, true, unreadFont, unreadColour);
        pane.list->tree_itemsPaintText(*pane.node(2), cColTitle, false, true, readFont, readColour);
        EXPECT_EQ(unreadColour, QColor(0, 0, 0));
        // The two modes mark opposite rows: without visual support the unread article is bold,
        // with it the read one is struck out and nothing is bold.
        EXPECT_EQ(unreadFont.bold(), !visual);
        EXPECT_FALSE(unreadFont.strikeOut());
        EXPECT_FALSE(readFont.bold());
        EXPECT_EQ(readFont.strikeOut(), visual);
        if (!visual) {
            QFont font;
            pane.list->tree_itemsPaintText(*pane.node(2), cColTitle, true, true, font, selectedColour);
            EXPECT_EQ(selectedColour, QColor(255, 255, 255)) << "a selected row of the focused list";
        }
    }
}

TEST(Headlines, TodayShowsTheTimeOnlyAndAMissingDateNothing) {
    Pane pane;
    pane.group(pane.list->grp_nogroup);
    pane.list->SetClock([] { return EncodeDateTime(2026, 12, 27, 15, 0, 0, 0); });
    // Feed 4 has the two articles at fixed times; feed 3 adds the undated article 9 and article 6
    // with its escaped ampersand.
    auto filter = FeedsFilter({"3", "4"});
    pane.list->fillview(filter.get(), true, {});
    const TDateTime morning = EncodeDateTime(2026, 12, 27, 9, 5, 0, 0);
    const TDateTime evening = EncodeDateTime(2026, 12, 26, 18, 30, 0, 0);
    EXPECT_EQ(pane.text(101, cColDate).toStdString(),
              FormatDateTimePattern(functions::ArticleDateFormat(false), morning));
    EXPECT_EQ(pane.text(102, cColDate).toStdString(),
              FormatDateTimePattern(functions::ArticleDateFormat(true), evening));
    // The stored value is 03:20 UTC, so finding 9:05 proves the conversion to local time.
    EXPECT_TRUE(pane.text(101, cColDate).contains("09:05") || pane.text(101, cColDate).contains("9:05"));
    EXPECT_GT(pane.text(102, cColDate).size(), pane.text(101, cColDate).size()) << "with the date";
    // An empty cell is one space. As the helper returns an empty string for an article without a
    // row, this also proves that article 9 is in the list.
    EXPECT_EQ(pane.text(9, cColDate), " ");
    EXPECT_EQ(pane.text(6, cColTitle), "Fish & chips");
    EXPECT_EQ(pane.text(6, cColSource), "Gamma & Co");
    EXPECT_EQ(pane.text(9, cColCreator), " ");
    EXPECT_EQ(pane.text(9, cColTag), " ");
}

// A click in the feed tree or a grouping change while a grouped fill runs: the old fetch stops
// at its next report and only the new result is shown. Before, a group of the old list could land
// in the new list and point into freed articles.
TEST(Headlines, NewFillStartedFromInsideTheCallbackShowsOnlyTheNewResult) {
    struct Case {
        const char *name;
        std::function<QAction *(THeadlines &)> item;
    };
    const std::vector<Case> cases = {
        {"date", [](THeadlines &l) { return l.grp_date; }},
        {"tag", [](THeadlines &l) { return l.grp_tag; }},
        {"source", [](THeadlines &l) { return l.grp_source; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pane pane;
        pane.group(c.item(*pane.list));
        // A thousand headlines make the outer fill long enough to report progress, and the two
        // filters share no feed, so any row of the old fill gives itself away by its feed.
        auto first = FeedsFilter({"10", "11", "12", "13"});
        auto second = FeedsFilter({"2"});
        bool started = false;
        // A timer of 0 ms fires as soon as the outer fill lets events run, and so lands in the
        // middle of it. The list as context object cancels the timer should the list be gone
        // first.
        QTimer::singleShot(0, pane.list.get(), [&] {
            started = true;
            pane.list->fillview(second.get(), true, {});
        });
        pane.list->fillview(first.get(), true, {});
        // If the outer fill never let events run, the checks below would prove nothing, so the
        // test stops here.
        ASSERT_TRUE(started);
        const std::vector<int> ids = pane.ids();
        ASSERT_FALSE(ids.empty());
        for (int id : ids)
            EXPECT_EQ(pane.node(id)->Data.Article->FeedId, 2) << "article " << id;
        // Both numbers count rows rather than distinct articles. Grouped by tag, feed 2 gives four
        // for its three articles, because article 3 stands under politics and under sport.
        EXPECT_EQ(ids.size(), static_cast<size_t>(pane.state.FArticleList->Count()));
        EXPECT_TRUE(pane.host.status.back().startsWith(QString("Found %1 articles.").arg(ids.size())))
            << pane.host.status.back().toStdString();
        // Every row still reads its article (a freed one would not be in the list).
        for (int i = 0; i < pane.model().rowCount(); ++i)
            for (int j = 0; j < pane.model().rowCount(pane.model().index(i, 0)); ++j) {
                const THeadlineNode *n =
                    pane.model().NodeOf(pane.model().index(j, 0, pane.model().index(i, 0)));
                // The search compares addresses only and never reads through the row's pointer, so
                // it gives an answer even for a pointer to an article that no longer exists.
                bool inList = false;
                for (int k = 0; k < pane.state.FArticleList->Count(); ++k)
                    inList = inList || pane.state.FArticleList->GetItem(k) == n->Data.Article;
                EXPECT_TRUE(inList);
            }
        // Lets events that are still queued run while the pane and both filters exist, so that a
        // late one shows up in this case and not in the next.
        QTest::qWait(50);
    }
}

TEST(Headlines, BadSettingsAndTextsFallBack) {
    for (const char *value : {"0", "-5", "abc", ""}) {
        // Zero, a negative number, a word and an empty text all have to end at the default of
        // 1000, because none of them is a usable limit. The mode 9 is outside the known groupings
        // and becomes 2, the date.
        Pane pane(Settings{{"viewcount", value}, {"groupmode", "9"}});
        EXPECT_EQ(pane.state.FViewCount, 1000) << value;
        EXPECT_EQ(pane.list->GroupMode(), 2) << "groupmode 9 groups by date";
    }
    Pane pane(Settings{{"viewcount", "2"}});
    pane.group(pane.list->grp_nogroup);
    auto filter = FeedsFilter(kSmallFeeds);
    pane.list->fillview(filter.get(), true, {});
    // The limit cuts after sorting by date, so the two newest articles are left.
    EXPECT_EQ(pane.ids(), (std::vector<int>{1, 2}));

    // A title of 100 KB with line breaks shows as one plain line, cut.
    TFilteredArticleProperty article(pane.state.FArticleList.get(), 1, 77);
    article.Title = "<b>" + std::string(100 * 1024, 'x') + "\r\nsecond line";
    // A node on the stack that is never added to the model. With the root as its parent it counts
    // as a top-level row, so no indent is put before the title.
    THeadlineNode node;
    node.Data.Article = &article;
    node.Parent = pane.model().Root();
    const QString text = pane.list->tree_itemsGetText(node, cColTitle);
    // The cut protects the painting of the row: more than 102,400 characters go in and no more
    // than 1024 may come out.
    EXPECT_LE(text.size(), 1024);
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_TRUE(text.startsWith("<b>x")) << "markup is text";
}

TEST(Headlines, SelectionRendersOrOpensTheLinkAndDeleteKeyDeletes) {
    Pane pane(Settings{{"autoopenlink", "0"}});
    pane.group(pane.list->grp_nogroup);
    auto filter = FeedsFilter(kSmallFeeds);
    pane.list->fillview(filter.get(), true, {});
    QTreeView *view = pane.list->tree_items;
    view->setFocus();
    // Row 1 is article 2 of feed 1. With the general setting off, its selection renders the
    // article in the pane.
    view->selectionModel()->setCurrentIndex(pane.model().index(1, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(pane.host.opened, 1);
    QTest::keyClick(view, Qt::Key_Delete);
    EXPECT_EQ(pane.host.count("Delete1Click"), 1);
    // The feed's own choice opens the link instead.
    Db().engine->setCustomVariable("feed", "autoopenlink", 1, "1");
    // Row 0 is article 1, of the same feed, so only the feed's variable can cause the different
    // behaviour. It has to be another row than before, since selecting the current one again
    // changes nothing.
    view->selectionModel()->setCurrentIndex(pane.model().index(0, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // 2 is the title column: opening the link goes through the same path as a double click on the
    // title.
    EXPECT_EQ(pane.host.count("tree_itemsColumnDblClick(2)"), 1);
    // Still the count from before: the link is opened instead of the article, not in addition to
    // it.
    EXPECT_EQ(pane.host.opened, 1);
    Db().engine->setCustomVariable("feed", "autoopenlink", 1, "deletevar");
    // A grouping item refills the shown filter and is stored.
    pane.list->grp_tag->trigger();
    // Here the item is really triggered, unlike in Pane::group, so the list itself stores the mode
    // and refills.
    EXPECT_EQ(pane.configuration.ReadString("groupmode", ""), "3");
    EXPECT_EQ(pane.captions().size(), 3u);
    // Duplicate discovery after every fill when asked for.
    pane.configuration.WriteString("autoduplicatediscovery", "1");
    pane.list->action_refresharticlelist->trigger();
    // Exactly one call, from this refresh. The earlier fills ran without the setting, which also
    // shows that it is read at each fill and not just at the start.
    EXPECT_EQ(pane.host.count("discoverduplicates"), 1);
    EXPECT_NE(pane.state.FDuplicateStamp, -1);
    // The Full layout renders the page instead of filling the list.
    pane.host.fullLayout = true;
    pane.list->fillview(filter.get(), true, {});
    EXPECT_EQ(pane.host.count("RenderFullLayoutPage"), 1);
    pane.host.fullLayout = false;
    // An empty container empties the list.
    TFilter empty(nullptr, false, true);
    pane.list->fillview(&empty, true, {});
    EXPECT_EQ(pane.model().rowCount(), 0);
    // No filter at all is allowed and gives an empty list, just like a container without
    // conditions.
    pane.list->fillview(nullptr, true, {});
    EXPECT_EQ(pane.model().rowCount(), 0);
}

TEST(Headlines, ScreenshotsOfAThousandHeadlines) {
    struct Case {
        const char *file;
        std::function<QAction *(THeadlines &)> item;
    };
    const std::vector<Case> cases = {
        {"/tmp/headlines-by-date.png", [](THeadlines &l) { return l.grp_date; }},
        {"/tmp/headlines-by-tag.png", [](THeadlines &l) { return l.grp_tag; }},
        {"/tmp/headlines-by-source.png", [](THeadlines &l) { return l.grp_source; }},
        {"/tmp/headlines-ungrouped.png", [](THeadlines &l) { return l.grp_nogroup; }},
    };
    for (const Case &c : cases) {
        Pane pane(Settings{{"columnsvisible6", "visible"}});
        pane.group(c.item(*pane.list));
        auto filter = FeedsFilter({"10", "11", "12", "13"});
        pane.list->fillview(filter.get(), true, {});
        // The default limit is 1000 as well, so this set just fits: one more headline would be cut
        // off. The count also holds for tags because no article of this set has two keywords.
        EXPECT_EQ(pane.state.FArticleList->Count(), 1000);
        pane.list->tree_items->setFocus();
        // Two steps down from the first row. In a grouped list that is the second article, below
        // the caption and the first one; in the ungrouped list it is the third row.
        const QModelIndex second =
            pane.list->tree_items->indexBelow(pane.list->tree_items->indexBelow(pane.model().index(0, 0)));
        pane.list->tree_items->selectionModel()->setCurrentIndex(second, QItemSelectionModel::ClearAndSelect |
                                                                             QItemSelectionModel::Rows);
        QTest::qWait(20);
        EXPECT_TRUE(pane.list->grab().save(c.file));
        // Mode 1 has no groups, so there is nothing to collapse. The other modes get a second
        // picture with only their second group open.
        if (pane.list->GroupMode() != 1) {
            pane.list->Collapseallgroups1Click();
            pane.list->tree_items->expand(pane.model().index(1, 0));
            QTest::qWait(20);
            EXPECT_TRUE(pane.list->grab().save(QString(c.file).replace(".png", "-collapsed.png")));
        }
    }
}

TEST(Headlines, TitlesRunRightToLeftWhenAFeedShownAsksForIt) {
    // Each statement gets its own committed transaction, so the fill that follows sees the change.
    auto exec = [](const std::string &sql) {
        TTranWrapper tr(Db().engine->GetMainConnection());
        TQueryWrapper q(&tr);
        tr.start();
        q.sql().setText(sql);
        q.execute();
        tr.commit();
    };
    exec("update feeds set rtlEnabled=1 where feed_id=2");
    struct Case {
        int32_t support;
        THeadlineNodeKind kind;
        int32_t oneFeed;
        TDynIntArray folderFeeds;
        bool rtl;
    };
    // The filter is the same in every case, so only the host's answers and the support setting
    // decide. A single feed counts by its own flag, a folder is right-to-left as soon as one of
    // its feeds is (1 and 2, but not 1 and 3), and a support value of 0 turns it off altogether.
    const std::vector<Case> cases = {
        {1, THeadlineNodeKind::SmartFeed, 2, {}, true},    {1, THeadlineNodeKind::SmartFeed, 1, {}, false},
        {1, THeadlineNodeKind::Folder, -1, {1, 3}, false}, {1, THeadlineNodeKind::Folder, -1, {1, 2}, true},
        {0, THeadlineNodeKind::SmartFeed, 2, {}, false},
    };
    for (const Case &c : cases) {
        Pane pane;
        // Set before the fill, because the direction is worked out there.
        pane.state.FRtlSupport = c.support;
        pane.host.kind = c.kind;
        pane.host.oneFeed = c.oneFeed;
        pane.host.folderFeeds = c.folderFeeds;
        auto filter = FeedsFilter(kSmallFeeds);
        pane.list->fillview(filter.get(), true, {});
        EXPECT_EQ(pane.list->TitleRightToLeft(), c.rtl) << c.support << " " << c.oneFeed;
    }
    // The flag is stored in the shared database and has to be cleared for the other tests.
    exec("update feeds set rtlEnabled=0 where feed_id=2");
}

TEST(Headlines, AFailedFetchLeavesAStatusTextAndNoRows) {
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one braced list.
    for (QAction *(*item)(THeadlines &) :
         {+[](THeadlines &l) { return l.grp_nogroup; }, +[](THeadlines &l) { return l.grp_date; }}) {
        Pane pane;
        pane.group(item(*pane.list));
        // A successful fill comes first, so that there are rows which the failed one has to
        // remove.
        auto good = FeedsFilter(kSmallFeeds);
        pane.list->fillview(good.get(), true, {});
        ASSERT_GT(pane.model().rowCount(), 0);
        auto bad = FeedsFilter(kSmallFeeds);
        bad->Children.Add(Cond("", cFoAnd, cFdText, {}));
        // The column does not exist, so the database rejects the statement, while the filter
        // itself is built correctly.
        bad->Children.Add(Cond("articles.nosuchcolumn", cFoEqual, cFdInteger, {"1"}));
        pane.list->fillview(bad.get(), true, {});
        EXPECT_EQ(pane.model().rowCount(), 0);
        // After a failure there is no article list at all, not an empty one; code that reads the
        // state has to check for null.
        EXPECT_EQ(pane.state.FArticleList, nullptr);
        ASSERT_FALSE(pane.host.status.empty());
        EXPECT_TRUE(pane.host.status.back().startsWith("Found 0 articles."))
            << pane.host.status.back().toStdString();
        // Matched letter by letter against the text the program shows, so the spelling here has to
        // follow the one there.
        EXPECT_TRUE(pane.host.status.back().contains("inpropertly defined"))
            << pane.host.status.back().toStdString();
        // The list works on after it.
        pane.list->fillview(good.get(), true, {});
        EXPECT_EQ(pane.ids().size(), 9u);
    }
}

// ---- duplicates and the attention rating on the real list

namespace {

const std::vector<std::string> kDuplicateFeeds = {"20", "21", "22"};

// The format of Pane::shape, two spaces per level. Seven rows stand directly under their day and
// three duplicates one level deeper, which makes the ten articles of the set.
const char *const kGroupedByDate = "Today\n"
                                   "  Storm hits the coast of Florida\n"
                                   "    Storm hits coast of Florida\n"
                                   "  Markets rally on rate cut\n"
                                   "    Markets rally on rate cuts\n"
                                   "  Council election\n"
                                   "    Council elections\n"
                                   "  Local team wins the regional final\n"
                                   "  New library opens its doors downtown\n"
                                   "Yesterday\n"
                                   "  Researchers map the deep ocean floor\n"
                                   "  Festival brings thousands to the old town\n";

// A pane whose host runs the real rating and duplicate discovery on the test database.
struct AttentionPane : Pane {
    TAttention attention{Db().engine.get()};
    // The base class builds the list before the hooks exist. That works because its constructor
    // runs no fill; the hooks are in place before a test calls fillview.
    explicit AttentionPane(const Settings &settings) : Pane(settings) {
        attention.ReadSettings(configuration);
        // The model is looked up when the hook is called. The hooks hold this object's address, so
        // a pane has to stay where it was built.
        host.discover = [this](int32_t stamp) { attention.discoverduplicates(model(), stamp); };
        host.initRating = [this] { attention.init_attention_rating(); };
        host.rating = [this](const std::string &title, int32_t feed, std::string &explanation) {
            return attention.attention_calculate_rating(title, feed, explanation);
        };
    }
    // Searches the whole history and not just the last text, so a discovery message that was
    // overwritten later is found too.
    bool anyDiscoveryText() const {
        for (const QString &text : host.status)
            if (text.contains("Discovered"))
                return true;
        return false;
    }
};

} // namespace

TEST(HeadlineDuplicates, NearTitlesGoUnderTheFirstRowAfterEveryFill) {
    AttentionPane pane(Settings{{"autoduplicatediscovery", "1"}});
    auto filter = FeedsFilter(kDuplicateFeeds);
    pane.list->fillview(filter.get(), true, {});
    // The 16- and 17-character pair across two days under one row; "This week" held only the
    // duplicate of a row of today and is gone.
    EXPECT_EQ(pane.shape(), kGroupedByDate);
    ASSERT_FALSE(pane.host.status.empty());
    EXPECT_TRUE(pane.host.status.back().startsWith("Found 10 articles."));
    EXPECT_TRUE(pane.host.status.back().endsWith(" Discovered 3 duplicate articles"))
        << pane.host.status.back().toStdString();
    EXPECT_NE(pane.state.FDuplicateStamp, -1);
    // A duplicate inside a group is indented and painted on its own background, its first row too.
    const THeadlineNode *first = pane.node(201);
    const THeadlineNode *duplicate = pane.node(203);
    EXPECT_EQ(pane.text(203, cColTitle), "    Storm hits coast of Florida");
    EXPECT_EQ(pane.list->tree_itemsBeforeItemErase(*first), QColor(255, 215, 215));
    EXPECT_EQ(pane.list->tree_itemsBeforeItemErase(*duplicate), QColor(255, 230, 230));
    // The lookup takes a non-const pointer; the cast only satisfies the signature and the node is
    // not changed.
    EXPECT_TRUE(pane.model().hasChildren(pane.model().IndexOf(const_cast<THeadlineNode *>(first))));
    // Every row still reads an article of the fill.
    pane.model().Walk([&](THeadlineNode *n) {
        if (n->Data.Kind == cHeadlineArticleRow) {
            bool inList = false;
            for (int k = 0; k < pane.state.FArticleList->Count(); ++k)
                inList = inList || pane.state.FArticleList->GetItem(k) == n->Data.Article;
            EXPECT_TRUE(inList) << n->Data.Article;
        }
        return true;
    });
    // Grouped rows are not grouped again; the ungrouped list groups the same pairs.
    pane.attention.action_discoverrelatedExecute(pane.model());
    // A second run over the same rows must find nothing new, since the three duplicates already
    // hang under their first rows. The message is still written, with a zero.
    EXPECT_TRUE(pane.host.status.back().endsWith(" Discovered 0 duplicate articles"));
    pane.group(pane.list->grp_nogroup);
    pane.list->fillview(filter.get(), true, {});
    // Ten articles less the three duplicates leave seven rows at the top. Article 207 is the
    // single child of 204.
    EXPECT_EQ(pane.model().rowCount(), 7);
    EXPECT_EQ(pane.model().rowCount(pane.model().IndexOf(pane.node(204))), 1);
}

// Whatever frees or reorders rows while the discovery runs the message loop stops it quietly:
// before, the stamp was the millisecond of the day and a delete did not change it.
TEST(HeadlineDuplicates, FillDeleteAndSortDuringTheMessageLoopStopTheDiscovery) {
    struct Case {
        const char *name;
        std::function<void(AttentionPane &)> act;
        std::function<void(AttentionPane &)> check;
    };
    // Static, so that the lambdas without a capture can reach it. It is released at the end of the
    // test.
    static std::unique_ptr<TFilter> other;
    other = FeedsFilter(kSmallFeeds);
    const std::vector<Case> cases = {
        {"new fill", [](AttentionPane &p) { p.list->fillview(other.get(), true, {}); },
         [](AttentionPane &p) {
             EXPECT_EQ(p.ids().size(), SmallSet().size());
             EXPECT_EQ(p.node(201), nullptr);
         }},
        {"delete", [](AttentionPane &p) { p.model().RemoveRow(p.node(207)); },
         [](AttentionPane &p) {
             EXPECT_EQ(p.node(207), nullptr);
             // Level 2 is directly under the day. A discovery that went on would have put 203
             // under 201, at level 3.
             EXPECT_EQ(p.node(203)->Level(), 2) << "nothing moved after the delete";
         }},
        {"sort", [](AttentionPane &p) { p.list->tree_itemsHeaderClick(cColTitle, Qt::LeftButton); },
         [](AttentionPane &p) { EXPECT_EQ(p.node(203)->Level(), 2); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Automatic discovery stays off, so the fill leaves all rows flat and the only run is the
        // one started by hand below.
        AttentionPane pane(Settings{});
        auto filter = FeedsFilter(kDuplicateFeeds);
        pane.list->fillview(filter.get(), true, {});
        bool acted = false;
        // Fires when the discovery first lets events run, that is, while it is working on the rows
        // the action now frees, removes or reorders.
        QTimer::singleShot(0, pane.list.get(), [&] {
            acted = true;
            c.act(pane);
        });
        pane.attention.action_discoverrelatedExecute(pane.model());
        ASSERT_TRUE(acted);
        // A stopped run must not report a number, since it did not look at all pairs.
        EXPECT_FALSE(pane.anyDiscoveryText());
        c.check(pane);
    }
    other.reset();
}

TEST(HeadlineDuplicates, ScreenshotWithRatingsAndAnOpenDuplicateGroup) {
    AttentionPane pane(
        Settings{{"enableattention", "1"}, {"autoduplicatediscovery", "1"}, {"columnsvisible6", "visible"}});
    ASSERT_FALSE(pane.list->tree_items->isColumnHidden(cColRating));
    EXPECT_EQ(pane.list->tree_items->header()->sectionSize(cColRating), 35);
    EXPECT_EQ(pane.list->tree_items->header()->sectionResizeMode(cColRating), QHeaderView::Fixed);
    auto filter = FeedsFilter(kDuplicateFeeds);
    pane.list->fillview(filter.get(), true, {});
    // The sort by "R" rates every row from the starred and archived articles first.
    pane.list->tree_itemsHeaderClick(cColRating, Qt::LeftButton);
    const THeadlineNode *starredFeed = pane.node(204); // feed 20 has a starred article
    EXPECT_GT(starredFeed->Data.Rating, 1.0);
    EXPECT_EQ(starredFeed->Data.RatingExplanation.rfind("Feed +", 0), 0u)
        << starredFeed->Data.RatingExplanation;
    // Starts above any expected rating, so the first row always passes and each further one is
    // compared with the row before it.
    double previous = 1e9;
    // Goes through the rows directly under the first group; duplicates nested below them are left
    // out of the comparison.
    for (int i = 0; i < pane.model().rowCount(pane.model().index(0, 0)); ++i) {
        const double r = pane.model().NodeOf(pane.model().index(i, 0, pane.model().index(0, 0)))->Data.Rating;
        EXPECT_LE(r, previous) << "highest first";
        previous = r;
    }
    // The duplicates open with a click on the picture before the title, as a user opens them.
    const QModelIndex storm = pane.model().IndexOf(pane.node(201));
    // Taken after the sort, because the sort moves the rows and with them the place to click.
    const QRect title = pane.list->tree_items->visualRect(storm.siblingAtColumn(cColTitle));
    // The click toggles, so the row has to start closed for the check after it to mean anything.
    ASSERT_FALSE(pane.list->tree_items->isExpanded(storm));
    // Nine pixels in from the left edge of the title cell hits the picture in front of the text.
    // The click goes to the viewport, as that is the widget that receives the mouse in an item
    // view.
    QTest::mouseClick(pane.list->tree_items->viewport(), Qt::LeftButton, {},
                      QPoint(title.left() + 9, title.center().y()));
    EXPECT_TRUE(pane.list->tree_items->isExpanded(storm));
    pane.list->tree_items->setFocus();
    pane.list->tree_items->selectionModel()->setCurrentIndex(pane.model().IndexOf(pane.node(205)),
                                                             QItemSelectionModel::ClearAndSelect |
                                                                 QItemSelectionModel::Rows);
    QTest::qWait(20);
    // The picture covers the list and its child widgets. A tooltip is a window of its own and is
    // missing from it, so it is painted in afterwards.
    QPixmap shot = pane.list->grab();
    // The hint of the storm row's rating, drawn where the pointer would show it.
    const QRect cell = pane.list->tree_items->visualRect(storm.siblingAtColumn(cColRating));
    const QString hint = pane.model().data(storm.siblingAtColumn(cColRating), Qt::ToolTipRole).toString();
    ASSERT_FALSE(hint.isEmpty());
    EXPECT_TRUE(QTextDocumentFragment::fromHtml(hint).toPlainText().contains("\"storm\" +"));
    QToolTip::showText(pane.list->tree_items->viewport()->mapToGlobal(cell.center()), hint,
                       pane.list->tree_items->viewport());
    QTest::qWait(20);
    // Qt's tooltip widget has no public class, so it is found among the top-level windows by its
    // class name. If none is visible, the picture is simply saved without it.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible()) {
            QPainter painter(&shot);
            // From the tooltip's corner to screen coordinates and back into those of the list,
            // which is where the picture starts.
            const QPoint at = pane.list->mapFromGlobal(w->mapToGlobal(QPoint(0, 0)));
            painter.drawPixmap(at, w->grab());
        }
    // The tooltip belongs to the application and not to the pane, so it is hidden here instead of
    // being left for the next test.
    QToolTip::hideText();
    EXPECT_TRUE(shot.save("/tmp/headlines-duplicates-rating.png"));
}
