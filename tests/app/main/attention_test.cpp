// Attention rating and duplicate discovery: the title word rules, the model from a real engine on a
// temporary database (starred and archived articles), the rating and its explanation, and duplicate
// grouping over a tree model standing in for the headline list.
#include "main/attention.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTextDocument>
#include <QToolTip>
#include <QTreeView>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "kelpo.h"
#include "support/test_database.h"
#include "support/test_support.h"

// Readable failures.
void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// ---- the word rules

TEST(AttentionWords, QualifyingWordsAndTheirStems) {
    // The blacklist is written with a comma before and after it, so ",," is a list with no words.
    // The expected words stand in title order as lower-case token and stem; "the" and "of" drop
    // out for having 3 characters or fewer.
    const struct {
        const char *title;
        const char *blacklist;
        std::vector<std::pair<std::string, std::string>> words; // token, stem
    } cases[] = {
        {"Storm hits the coast of Florida",
         ",,",
         {{"storm", "storm"}, {"hits", "hit"}, {"coast", "coast"}, {"florida", "florida"}}},
        {"Storm hits the coast", ",storm,the,", {{"hits", "hit"}, {"coast", "coast"}}}, // blacklisted
        {"2026 budget: 3 bid", ",,", {{"budget", "budget"}}}, // a digit first, 3 characters or fewer
        {"Rock &amp; Roll&#x2019;s", ",,", {{"rock", "rock"}, {"roll", "roll"}}}, // references resolved
        {"<Hello/>World> GENERALIZATIONS",
         ",,",
         {{"hello>world", "hello>world"}, {"generalizations", "gener"}}},
        {"Sensationalism", ",,", {{"sensationalism", "sensat"}}}, // stemmed until it stays
        {"Лето «Зима»", ",,", {{"лето", "лето"}, {"зима", "зима"}}},
        {"is it so", ",,", {}},
    };
    // Token and stem are copied into pairs so that one comparison covers order, count and both
    // texts; the title is printed to show which case failed.
    for (const auto &c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto &w : AttentionWords(c.title, c.blacklist))
            got.emplace_back(w.Token, w.Stem);
        EXPECT_EQ(got, c.words) << c.title;
    }
}

// Repeated stemming must come to an end even on a word of 10 MB. Only the return and a shorter
// result are checked, not an exact stem or a time limit.
TEST(AttentionWords, CraftedLongWordEnds) {
    const std::string word = "banana" + std::string(10 * 1024 * 1024, 'e');
    EXPECT_LT(StemUntilStable(word).size(), word.size());
    // "Sensationalism" in the table above ends at this same stem, so a word and its longer form
    // meet in the model.
    EXPECT_EQ(StemUntilStable("sensation"), "sensat");
}

TEST(AttentionTexts, NumbersHintsAndColumnText) {
    // Numbers carry at most 15 significant digits without trailing zeros: 600 / 13 gives 2 digits
    // before the point and 13 after it.
    EXPECT_EQ(FloatToStrGeneral(5), "5");
    EXPECT_EQ(FloatToStrGeneral(200.0 * 3 / 13), "46.1538461538462");
    EXPECT_EQ(FloatToStrGeneral(0.5), "0.5");
    EXPECT_EQ(FloatToStrGeneral(2e-5), "2E-5");
    // 1e15 would need 16 digits and switches to the exponent form, written without a plus sign or
    // padding; 1e14 has 15 digits and is still written out.
    EXPECT_EQ(FloatToStrGeneral(1e15), "1E15");
    EXPECT_EQ(FloatToStrGeneral(1e14), "100000000000000");

    // Zero and negative ratings show as a single space, not as an empty text.
    EXPECT_EQ(AttentionRatingText(0), " ");
    EXPECT_EQ(AttentionRatingText(-1), " ");
    // Halves round to the even neighbour: 6.5 goes down to 6 while 7.5 goes up to 8.
    EXPECT_EQ(AttentionRatingText(6.5), "6");
    EXPECT_EQ(AttentionRatingText(7.5), "8");
    EXPECT_EQ(AttentionRatingText(52.15), "52");

    // A word can carry "<" (escaped in a title): the hint stays plain text.
    const QString tip = AttentionToolTip("Feed +5<br>\"a<b>c\" +2<br>");
    // The hint is parsed as HTML and read back as plain text, which proves that the angle brackets
    // of the word survive as characters and not as a tag. Line separators are turned into newlines
    // before comparing. The explanation ends in a line break, yet the expected text has none at
    // its end.
    QTextDocument document;
    document.setHtml(tip);
    EXPECT_EQ(document.toPlainText().replace(QChar(0x2028), QLatin1Char('\n')), "Feed +5\n\"a<b>c\" +2");
    EXPECT_TRUE(AttentionToolTip("").isEmpty());
}

// ---- the model on a real engine

constexpr const char *kPassword = "attention-pw";

// Member order matters: the engine is given a pointer to the loop and works on a file in the
// directory, so it is declared last and destroyed first.
struct EngineOnDatabase {
    testsupport::TempDir dir;
    kelpo::TLoopDispatcher loop;
    std::unique_ptr<kelpo::Tkelpo> engine;

    EngineOnDatabase() {
        const auto file = dir / "rssengine.fdb";
        testsupport::CopyTemplateDatabase(file);
        engine = std::make_unique<kelpo::Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword(kPassword);
        std::string path, error;
        engine->CreateDatabase(file.string(), "sysdba", kPassword, path, error);
        // CreateDatabase reports failure through its last argument. Throwing here fails the test
        // at once instead of letting it run on an engine without a database. The destructor does
        // not run after a throw from the constructor, so the workers are not stopped on that path.
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
    }
    // The destructor body runs before any member is destroyed, so the workers are told to stop
    // while engine, loop and directory still exist.
    ~EngineOnDatabase() { engine->StopWorkerThreads(true); }

    // Runs one statement in a transaction of its own and commits it, so that a model built
    // afterwards can read the rows. Parameters are bound by position from 0 and as strings,
    // including ids and flags. If a step throws, the commit is not reached.
    void exec(const std::string &sql, const std::vector<std::string> &params = {}) {
        platform::fb::Transaction tr(engine->GetMainConnection());
        tr.start();
        platform::fb::Query q(&tr);
        q.sql().setText(sql);
        q.prepare();
        for (size_t i = 0; i < params.size(); ++i)
            q.setParamString(static_cast<int>(i), params[i]);
        q.execute();
        tr.commit();
    }
    int32_t feed(const std::string &title, const std::string &link) {
        return engine->InsertFeedRecord(title, link);
    }
    void article(int32_t feedId, const std::string &title, int flag) {
        // The counter is shared by all tests in the process, so guid and checksum differ for each
        // article: "g1" with "md5-g1", then "g2" with "md5-g2".
        static int guid = 0;
        const std::string g = "g" + std::to_string(++guid);
        exec("insert into articles(feed_id,guid,articlemd5,title,flag,deleted) values(?,?,?,?,?,0)",
             {std::to_string(feedId), g, "md5-" + g, title, std::to_string(flag)});
    }
};

class AttentionModel : public ::testing::Test {
protected:
    EngineOnDatabase db;
    // Declared after the database holder because it takes the engine pointer from it; it is also
    // destroyed before it.
    TAttention attention{db.engine.get()};
    int32_t feedA = 0;
    int32_t feedB = 0;
    int32_t archive = 0;

    void SetUp() override {
        feedA = db.feed("Alpha", "http://127.0.0.1/a.xml");
        feedB = db.feed("Beta", "http://127.0.0.1/b.xml");
        bool created = false;
        archive = db.engine->GetArchiveFeed("Archive", created, true);
        // Set by hand because no settings are read here; with the flag off, ResetAttentionModel
        // would only empty the model.
        attention.FAttentionEnabled = true;
    }
    // Four model articles from two feeds: two starred of feed A, two in the archive.
    void fillModel() {
        db.article(feedA, "Budget talks resume in parliament", 1);
        db.article(feedA, "Parliament passes budget", 1);
        // Archived articles qualify through their feed, so their flag stays 0.
        db.article(archive, "Storm hits coast", 0);
        db.article(archive, "Old news about the budget", 0);
        db.article(feedA, "Unstarred budget story", 0); // neither starred nor archived
        // Neither this article nor the one before may enter the model. If they did, the word total
        // would be 18 instead of 13 and "budget" would count 5 times instead of 3.
        db.article(feedB, "Budget chaos", 0);
    }
    // Rebuilds the model before each rating, so articles and blacklist words set just before the
    // call take effect. Tests that rate several titles also depend on the rebuild starting from
    // zero.
    double rate(const std::string &title, int32_t feedId, std::string &explanation) {
        attention.init_attention_rating();
        return attention.attention_calculate_rating(title, feedId, explanation);
    }
};

TEST_F(AttentionModel, WithoutStarredOrArchivedArticlesEveryRatingIsZero) {
    db.article(feedA, "Budget talks resume", 0);
    // Starts with a text so that the check below proves the explanation is cleared and not merely
    // left alone.
    std::string explanation = "old";
    const double rating = rate("Budget talks resume", feedA, explanation);
    EXPECT_EQ(rating, 0);
    EXPECT_EQ(explanation, "");
    EXPECT_EQ(AttentionRatingText(rating), " ");
}

TEST_F(AttentionModel, FeedAndWordPartsFromStarredAndArchivedArticles) {
    fillModel();
    std::string explanation;
    // 5 x 2 / 2 for the feed; no word of the title is in the model.
    EXPECT_DOUBLE_EQ(rate("Quiet weekend ahead", feedA, explanation), 6);
    // The rating is 6 but the explanation lists 5: a rating above zero gets 1 added that is not
    // explained.
    EXPECT_EQ(explanation, "Feed +5<br>");
    // Only the two starred articles count for feeds. The archived ones add words but no feed, or
    // this would be 4.
    EXPECT_EQ(attention.FAttentionData.FeedCount, 2);
    // Words: talks, resume, parliament, budget, parliament, passes, budget, storm, hits, coast,
    // news, about, budget.
    EXPECT_EQ(attention.FAttentionData.WordTotal, 13);

    // "budget" 3 of 13, once per title however often it comes; "the" and "on" are too short.
    const double rating = rate("Budget vote on the budgets", feedA, explanation);
    // 5 for the feed, about 46.15 for "budget" and the extra 1 make about 52.15, shown as 52.
    // "budgets" has the same stem as "budget" and adds nothing.
    EXPECT_DOUBLE_EQ(rating, 5 + 200.0 * 3 / 13 + 1);
    EXPECT_EQ(explanation, "Feed +5<br>\"budget\" +46.1538461538462<br>");
    EXPECT_EQ(AttentionRatingText(rating), "52");

    // A feed outside the model: only the words.
    EXPECT_DOUBLE_EQ(rate("Parliament storm", feedB, explanation), 200.0 * 2 / 13 + 200.0 / 13 + 1);
    // Word parts follow the order of the title: "parliament" is 2 of 13 and "storm" 1 of 13. There
    // is no feed line, since the one article of this feed is not starred.
    EXPECT_EQ(explanation, "\"parliament\" +30.7692307692308<br>\"storm\" +15.3846153846154<br>");
}

TEST_F(AttentionModel, BlacklistedWordsNeverCount) {
    fillModel();
    // Must be set before rate() builds the model, because the list also filters the model's words:
    // 13 less 3 times "budget" leaves 10, so "talks" is worth 200 / 10 = 20.
    attention.FAttentionBlacklist = ",budget,";
    std::string explanation;
    EXPECT_DOUBLE_EQ(rate("Budget talks", feedB, explanation), 200.0 / 10 + 1);
    EXPECT_EQ(explanation, "\"talks\" +20<br>");
    EXPECT_EQ(functions::FindInAttentionArray(attention.FAttentionData.Words, "budget"), -1);
}

// The counts were kept across rebuilds, so every rebuild made all ratings smaller.
TEST_F(AttentionModel, StarToggleRebuildsWithFreshCounts) {
    fillModel();
    // One build and two resets read the same articles three times. Counts carried over would read
    // 6 and 39 instead of 2 and 13.
    attention.init_attention_rating();
    attention.ResetAttentionModel();
    attention.ResetAttentionModel();
    EXPECT_EQ(attention.FAttentionData.FeedCount, 2);
    EXPECT_EQ(attention.FAttentionData.WordTotal, 13);

    // Starring this article adds one to the feed count and two words, "budget" and "chaos", which
    // makes 3 and 15.
    db.exec("update articles set flag=1 where title='Budget chaos'");
    attention.ResetAttentionModel();
    EXPECT_EQ(attention.FAttentionData.FeedCount, 3);
    EXPECT_EQ(attention.FAttentionData.WordTotal, 15);

    attention.FAttentionEnabled = false; // off: emptied, not rebuilt
    attention.ResetAttentionModel();
    EXPECT_TRUE(attention.FAttentionData.Feeds.empty());
    EXPECT_EQ(attention.FAttentionData.WordTotal, 0);
}

TEST_F(AttentionModel, SettingsFromTheSettingsFile) {
    testsupport::TempDir folder;
    kelpo::TConfiguration configuration;
    // Nothing has written this file, so the first read shows the defaults.
    configuration.LoadFromFile((folder / "nyrvo.ini").string());
    attention.ReadSettings(configuration);
    // SetUp had switched the rating on, so this also proves that reading the settings overwrites
    // the old value.
    EXPECT_FALSE(attention.FAttentionEnabled);
    EXPECT_EQ(attention.FAttentionBlacklist, ",,");
    EXPECT_EQ(attention.FMaxDistance, 20);
    EXPECT_FALSE(attention.FAutoDuplicateDiscovery);

    configuration.WriteString("enableattention", "1");
    configuration.WriteString("attention_wordblacklist", "news,today");
    configuration.WriteString("maxdistance", "35");
    configuration.WriteString("autoduplicatediscovery", "1");
    attention.ReadSettings(configuration);
    EXPECT_TRUE(attention.FAttentionEnabled);
    // The stored list has no outer commas; reading adds them, which gives the form AttentionWords
    // takes.
    EXPECT_EQ(attention.FAttentionBlacklist, ",news,today,");
    EXPECT_EQ(attention.FMaxDistance, 35);
    EXPECT_TRUE(attention.FAutoDuplicateDiscovery);

    // An unusable number falls back to the default 20, not to the 35 read before, and "1.5" is not
    // cut down to 1.
    for (const char *bad : {"1.5", "abc", ""}) {
        configuration.WriteString("maxdistance", bad);
        attention.ReadSettings(configuration);
        EXPECT_EQ(attention.FMaxDistance, 20) << bad;
    }
}

// ---- duplicate discovery

enum { KindRole = Qt::UserRole + 1, TitleRole, ExplanationRole };

// The headline list as a tree model: group rows (kind 0) and article rows (kind 1) in column 0,
// the rating in column 1.
class TreeList : public TDuplicateList {
public:
    QStandardItemModel model;
    // The discovery reads and sets this through the two stamp methods. Tests put it back to -1
    // whenever they refill the list or delete a row, which tells a running walk that its rows may
    // be gone.
    int64_t stamp = -1;
    QString status;
    // Counts message-loop passes. Hooks use the number to act at a chosen point of the walk.
    int passes = 0;
    std::function<void()> onPass;                     // runs inside the message-loop pass
    std::function<void(const std::string &)> onTitle; // may throw

    TreeList() { model.setHorizontalHeaderLabels({"Title", "R"}); }

    QStandardItem *group(const QString &caption) {
        auto *item = new QStandardItem(caption);
        item->setData(0, KindRole);
        model.appendRow({item, new QStandardItem()});
        return item;
    }
    QStandardItem *article(QStandardItem *parent, const QString &title, double rating = 0,
                           const QString &explanation = {}) {
        auto *item = new QStandardItem(title);
        item->setData(1, KindRole);
        // The title is kept in a role of its own, so RowTitle reads it from there and not from the
        // displayed text.
        item->setData(title, TitleRole);
        auto *r = new QStandardItem(AttentionRatingText(rating));
        r->setToolTip(AttentionToolTip(explanation.toStdString()));
        (parent ? parent : model.invisibleRootItem())->appendRow({item, r});
        return item;
    }
    // The tree as text: one line per row, indented by level.
    QString shape(QStandardItem *parent = nullptr, int level = 0) const {
        QString out;
        QStandardItem *p = parent ? parent : model.invisibleRootItem();
        for (int i = 0; i < p->rowCount(); ++i) {
            out += QString(level * 2, ' ') + p->child(i)->text() + "\n";
            out += shape(p->child(i), level + 1);
        }
        return out;
    }

    // A row handle is the pointer of the column 0 item and stays valid only while that item
    // exists.
    static QStandardItem *item(Row row) { return static_cast<QStandardItem *>(row); }
    // Qt returns null as the parent of a top-level item. The invisible root takes its place here,
    // so rows can be taken or removed at every level; ParentRow passes the null on.
    QStandardItem *parentOf(QStandardItem *i) const {
        return i->parent() ? i->parent() : model.invisibleRootItem();
    }

    Row FirstChild(Row parent) override {
        QStandardItem *p = parent ? item(parent) : model.invisibleRootItem();
        return p->rowCount() > 0 ? p->child(0) : nullptr;
    }
    // The sibling is found from the row's position at the time of the call, so after a move this
    // answers for the new place.
    Row NextSibling(Row row) override {
        QStandardItem *p = parentOf(item(row));
        const int next = item(row)->row() + 1;
        return next < p->rowCount() ? p->child(next) : nullptr;
    }
    Row ParentRow(Row row) override { return item(row)->parent(); }
    bool IsArticleRow(Row row) override { return item(row)->data(KindRole).toInt() == 1; }
    std::string RowTitle(Row row) override {
        const std::string title = item(row)->data(TitleRole).toString().toStdString();
        // The hook runs before the title is returned; if it throws, the caller gets the exception
        // in place of a title.
        if (onTitle)
            onTitle(title);
        return title;
    }
    void MoveToLastChild(Row row, Row parent) override {
        // takeRow detaches both columns without deleting them, and children travel with their
        // item, so the handle stays valid after the move. DeleteRow frees the items instead.
        const QList<QStandardItem *> taken = parentOf(item(row))->takeRow(item(row)->row());
        item(parent)->appendRow(taken);
    }
    void DeleteRow(Row row) override { parentOf(item(row))->removeRow(item(row)->row()); }
    void ProcessMessages() override {
        // Counted before the hook runs, so onPass sees the number of the current pass, starting at
        // 1.
        ++passes;
        QApplication::processEvents();
        if (onPass)
            onPass();
    }
    int64_t DuplicateStamp() override { return stamp; }
    void SetDuplicateStamp(int64_t value) override { stamp = value; }
    void AppendStatusText(const QString &text) override { status += text; }
};

// A list grouped by date as a fill leaves it.
void fillByDate(TreeList &list) {
    QStandardItem *today = list.group("Today");
    list.article(today, "Storm hits the coast of Florida", 17.4, "Feed +2.5<br>\"storm\" +13.9<br>");
    list.article(today, "Markets rally on rate cut", 0);
    list.article(today, "Council election", 6.2, "Feed +5.2<br>");
    // Differs from the first title by "the " alone: 4 characters on a mean length of 29, a ratio
    // of about 0.14.
    list.article(today, "Storm hits coast of Florida", 9, "\"storm\" +8<br>");
    // The only article of this group is close to one under Today, so moving it leaves the group
    // empty.
    QStandardItem *yesterday = list.group("Yesterday");
    list.article(yesterday, "Council elections", 3);
}

class Duplicates : public ::testing::Test {
protected:
    // Discovery compares titles from the list and needs no engine, hence the null pointer.
    TAttention attention{nullptr};
    TreeList list;
};

TEST_F(Duplicates, NearTitlesGoUnderTheFirstAndEmptiedGroupsGo) {
    fillByDate(list);
    attention.action_discoverrelatedExecute(list);
    EXPECT_EQ(list.shape(), "Today\n"
                            "  Storm hits the coast of Florida\n"
                            "    Storm hits coast of Florida\n"
                            "  Markets rally on rate cut\n"
                            "  Council election\n"
                            "    Council elections\n");
    EXPECT_EQ(list.status, " Discovered 2 duplicate articles");
    // One pass of the message loop per row walked: two groups... the emptied one is gone by then.
    EXPECT_EQ(list.passes, 4); // Today, Storm, Markets, Council

    // Grouped rows are not grouped again.
    list.status.clear();
    attention.action_discoverrelatedExecute(list);
    EXPECT_EQ(list.status, " Discovered 0 duplicate articles");

    // A look at the grouped list with its rating column and the hint of one rating.
    QTreeView view;
    view.setModel(&list.model);
    view.resize(480, 170);
    view.header()->setStretchLastSection(false);
    view.header()->resizeSection(0, 420);
    view.header()->resizeSection(1, 36);
    view.expandAll();
    // The view has to be shown and its events handled before the grabs and visualRect below have a
    // finished layout to work with.
    view.show();
    QApplication::processEvents();
    const QString shots = qEnvironmentVariable("NYRVO_SHOTS_DIR", "/tmp");
    view.grab().save(shots + "/attention-duplicates.png");
    // Column 1 of the first article under Today. Child rows hang on column 0 of the group, so the
    // parent index uses that column; 17.4 is shown as "17".
    const QModelIndex rating = list.model.index(0, 1, list.model.index(0, 0));
    ASSERT_EQ(rating.data(Qt::DisplayRole).toString(), "17");
    QToolTip::showText(view.viewport()->mapToGlobal(view.visualRect(rating).center()),
                       rating.data(Qt::ToolTipRole).toString(), view.viewport());
    QApplication::processEvents();
    // Qt shows the hint in a top-level widget of its own, found here by class name. If none is
    // visible, no picture is saved and the test still passes.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible())
            w->grab().save(shots + "/attention-hint.png");
    QToolTip::hideText();
}

TEST_F(Duplicates, RatioAndEqualTitles) {
    // maxDistance is a percentage: titles are grouped when distance divided by mean length is
    // strictly below maxDistance / 100. The mean is a whole number, so lengths 0 and 1 give 0, and
    // such a pair is not grouped.
    const struct {
        const char *a;
        const char *b;
        int maxDistance;
        bool grouped;
    } cases[] = {
        {"Same title", "Same title", 20, true},
        {"Same title", "Same title", 0, false}, // ratio 0 is not below 0
        {"Council election", "Council elections", 20, true},
        {"Council election", "Council elections", 6, false}, // 1 / 16 is above 0.06
        {"Markets rally on rate cut", "Storm hits coast of Florida", 20, false},
        {"", "x", 20, false},                          // mean length 0
        {"Rock &amp; roll", "Rock & roll", 20, true},  // references resolved
        {"  Padded title ", "Padded title", 20, true}, // trimmed
    };
    for (const auto &c : cases) {
        TreeList l;
        // Both articles are at the top level without a group row, so a grouped pair leaves one
        // top-level row and any other pair leaves two.
        l.article(nullptr, c.a);
        l.article(nullptr, c.b);
        attention.FMaxDistance = c.maxDistance;
        attention.action_discoverrelatedExecute(l);
        EXPECT_EQ(l.model.rowCount() == 1, c.grouped) << c.a << " / " << c.b;
    }
}

TEST_F(Duplicates, NewFillDuringTheMessageLoopStopsQuietly) {
    fillByDate(list);
    list.onPass = [&] {
        if (list.passes == 2) { // inside the walk: a click on another feed fills the list anew
            // Pass 2 belongs to the first storm article, and this frees it and the rest of the old
            // rows in the middle of the walk. The two fresh titles are near each other on purpose:
            // a walk that went on would group them and change the shape.
            list.model.removeRows(0, list.model.rowCount());
            list.stamp = -1;
            list.article(nullptr, "Fresh headline");
            list.article(nullptr, "Fresh headlines");
        }
    };
    attention.action_discoverrelatedExecute(list);
    EXPECT_EQ(list.shape(), "Fresh headline\nFresh headlines\n");
    EXPECT_EQ(list.status, "");
}

TEST_F(Duplicates, DeleteDuringTheMessageLoopStopsQuietly) {
    fillByDate(list);
    list.onPass = [&] {
        if (list.passes == 2) { // the Delete key on the last row: it is freed
            // The row freed here is one the walk has not reached yet, so stopping must not depend
            // on the current row being the one deleted.
            QStandardItem *yesterday = list.model.item(1);
            yesterday->removeRow(0);
            list.stamp = -1;
        }
    };
    attention.action_discoverrelatedExecute(list);
    EXPECT_EQ(list.status, "");
    // All four are still in place; a completed discovery would leave three, with the second storm
    // title under the first.
    EXPECT_EQ(list.model.item(0)->rowCount(), 4); // nothing moved after the delete
}

TEST_F(Duplicates, SecondDiscoveryInsideTheFirstLeavesOneStatusText) {
    fillByDate(list);
    list.onPass = [&] {
        // The nested run raises the pass count further, so this condition holds once and the hook
        // does not recurse without end. The nested run does the whole grouping, and the outer one
        // then ends without adding its own text.
        if (list.passes == 1)
            attention.action_discoverrelatedExecute(list); // Ctrl+D again
    };
    attention.action_discoverrelatedExecute(list);
    EXPECT_EQ(list.status, " Discovered 2 duplicate articles");
    EXPECT_EQ(list.model.rowCount(), 1);
}

TEST_F(Duplicates, ErrorEndsTheWalkWithItsCount) {
    fillByDate(list);
    // Throws at the title of the last row. The storm pair comes earlier in the list and is already
    // grouped, so the status reports 1, and the exception does not reach the test.
    list.onTitle = [](const std::string &title) {
        if (title == "Council elections")
            throw std::runtime_error("broken row");
    };
    attention.action_discoverrelatedExecute(list);
    EXPECT_EQ(list.status, " Error Discovered 1 duplicate articles");
}

TEST(DiscoverRelatedAction, CaptionShortcutAndName) {
    QObject owner;
    // A static call: the action is created without a TAttention object or an engine.
    QAction *action = TAttention::NewDiscoverRelatedAction(&owner);
    EXPECT_EQ(action->text(), "Discover related articles");
    EXPECT_EQ(action->shortcut(), QKeySequence("Ctrl+D"));
    EXPECT_EQ(action->objectName(), "action_discoverrelated");
}

} // namespace
