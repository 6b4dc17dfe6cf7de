// The smart-feed editor's conditions on a real engine over a temporary database: the definitions,
// the conversion of filters into condition rows and back, the validity test, and the cell editor
// driven with keys and clicks on a condition tree.
#include "main/smartfeededitor.h"

#include "kelpo.h"
#include "main/propertyeditlink.h"
#include "support/test_database.h"
#include "translatorClass.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kelpo;
using testsupport::TempDir;

namespace {

// ---- One engine for the whole program (the engine is one per process), seeded once.

struct Seeded {
    // The keys are the exact seeded texts, markup and ampersands included, so a test looks a feed
    // up with the same literal that was inserted.
    std::map<std::string, int> feeds;    // title -> id
    std::map<std::string, int> keywords; // value -> id
};

// Gtest calls SetUp once before the first test and TearDown once after the last, so the tests
// share one database and one set of ids. A test that added or changed feeds, keywords or
// enclosures would change the lists that the later tests compare item by item.
class EngineEnvironment : public ::testing::Environment {
public:
    // The steps build on one another: the template file must lie in the temporary directory before
    // the engine is pointed at it, the login is set before the database call, and the inserts at
    // the end need the tables and the main connection.
    void SetUp() override {
        dir = std::make_unique<TempDir>();
        const auto file = dir->path() / "rssengine.fdb";
        testsupport::CopyTemplateDatabase(file);
        engine = std::make_unique<Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword("conditions");
        std::string path, error;
        engine->CreateDatabase(file.string(), "sysdba", "conditions", path, error);
        // A failure here would leave every later test without a database, so the engine's message
        // is thrown at once instead of showing up as many unrelated failures.
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
        engine->CreateTables(error);
        // Titles that would mislead a list taking markup, mnemonics or formats.
        for (const char *title : {"beta", "Alpha", "gamma <b>&amp; & %s</b>", "Delta"})
            seeded.feeds[title] = insertFeed(title);
        // These keywords are stored with the user flag 0, and "mine" below with 1. The flag
        // decides the order in the tag list: "mine" is expected first, then these four by their
        // text.
        for (const char *kw : {"linux", "&firebird", "qt <i>6</i>", "zebra"})
            seeded.keywords[kw] = insertKeyword(kw, 0);
        seeded.keywords["mine"] = insertKeyword("mine", 1);
        // The three media types feed the check list of definition 15. The empty type is seeded on
        // purpose: that list is expected to show it as its first item, "". The types are literals
        // without quotes, so they can be joined into the statement.
        for (const char *type : {"video/mp4", "audio/mpeg", ""})
            exec("insert into enclosures(article_id,url_,type_) values(0,'http://127.0.0.1/x','" +
                 std::string(type) + "')");
    }
    // The engine goes before the directory, because its database file lies in that directory.
    void TearDown() override {
        engine.reset();
        dir.reset();
    }

    // Runs one statement in a transaction of its own and returns every row with each field as
    // text. The fields are copied out before the query is closed and the transaction committed, so
    // the result stays usable afterwards.
    std::vector<std::vector<std::string>> rows(const std::string &sql) {
        TTranWrapper tr(engine->GetMainConnection());
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().setText(sql);
        q.execute();
        std::vector<std::vector<std::string>> out;
        while (!q.eof()) {
            std::vector<std::string> row;
            for (int i = 0; i < q.fieldCount(); ++i)
                row.push_back(q.fieldAsString(i));
            out.push_back(row);
            // The first row is there right after execute, so it is read before the query moves on;
            // stepping first would lose it.
            q.next();
        }
        q.close();
        tr.commit();
        return out;
    }
    // Meant for statements whose result does not matter; it shares the transaction handling of
    // rows and drops what comes back.
    void exec(const std::string &sql) { rows(sql); }
    // Inserts one feed and returns the id the database gave it. The title is bound as a parameter,
    // so its "<", "&" and "%" reach the table unparsed, which the display tests rely on.
    int insertFeed(const std::string &title) {
        TTranWrapper tr(engine->GetMainConnection());
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().setText("insert into feeds(title,link) values(?,?) returning feed_id");
        q.prepare();
        q.setParamString(0, title);
        // The counter is raised before use, so the feeds get the endings 1, 2, 3 and 4 and no two
        // of them share a link.
        q.setParamString(1, "http://127.0.0.1/" + std::to_string(++feedCounter));
        q.execute();
        // The returning clause makes the insert deliver a row, so the new id is readable straight
        // after execute, and it has to be read before the query is closed.
        const int id = q.fieldAsInt(0);
        q.close();
        tr.commit();
        return id;
    }
    // Works like insertFeed, but for a keyword. The flag is an int, so its digits go into the
    // statement text, while the value stays a bound parameter.
    int insertKeyword(const std::string &value, int userDefined) {
        TTranWrapper tr(engine->GetMainConnection());
        tr.start();
        TQueryWrapper q(&tr);
        q.sql().setText("insert into keywords(value_,isuserdefined) values(?," + std::to_string(userDefined) +
                        ") returning id");
        q.prepare();
        q.setParamString(0, value);
        q.execute();
        const int id = q.fieldAsInt(0);
        q.close();
        tr.commit();
        return id;
    }

    // Declared before the engine because the engine is built with a pointer to it: members are
    // destroyed in reverse order, so the dispatcher outlives the engine.
    TLoopDispatcher loop;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Tkelpo> engine;
    Seeded seeded;
    int feedCounter = 0;
};

// Registration happens during static initialisation, before the tests are run, and gtest takes
// ownership of the object, so nothing here deletes it. The pointer is kept to give the helpers
// below access to the engine and the seeded ids.
EngineEnvironment *const gEnv =
    static_cast<EngineEnvironment *>(::testing::AddGlobalTestEnvironment(new EngineEnvironment));

// Null until SetUp has run and again after TearDown, so it is to be called from inside a test and
// not from a static initialiser.
Tkelpo *engine() {
    return gEnv->engine.get();
}
// A title that was not seeded makes at() throw, so a misspelt name fails the test instead of
// quietly giving the id 0.
int feedId(const std::string &title) {
    return gEnv->seeded.feeds.at(title);
}
int keywordId(const std::string &value) {
    return gEnv->seeded.keywords.at(value);
}

// ---- Filter trees

TFilter *Add(TFilter *parent, uint8_t op, const std::string &field = {}, uint8_t dataType = cFdText,
             const std::vector<std::string> &values = {}) {
    // With the default arguments the node carries an operator alone, which is how joiners and
    // groups are written. A list of siblings alternates condition, joiner, condition: "A or B" is
    // the three children A, cFoOr, B. A joiner that has children of its own is at the same time
    // the group it joins, so "A and (B or C)" is A, then cFoAnd holding B, cFoOr, C.
    auto *node = new TFilter(nullptr, false, true);
    node->Operator = op;
    node->Field = field;
    node->DataType = dataType;
    for (const std::string &v : values)
        node->AddValue(v);
    parent->Children.Add(node);
    return node;
}

// The top node carries the smart feed's name in its Field and its conditions as children. A round
// trip gives it another name, so the tests compare the children and leave the top node out.
std::unique_ptr<TFilter> Top(const std::string &name = "My smart feed") {
    auto top = std::make_unique<TFilter>(nullptr, false, true);
    top->Field = name;
    return top;
}

// A node and its subtree as text: operator, field, data type, values, children.
std::string Shape(const TFilter *node) {
    // A condition reads like "9 articles.title t1 [A]": operator 9, field, data type 1, values. A
    // joiner is the bare number, 1 for or and 2 for and, followed by its children in braces when
    // it is a group.
    std::string s = std::to_string(node->Operator);
    if (!node->Field.empty())
        s += " " + node->Field;
    // Operators below cFoEqual are the joiners, which have no data type or values worth comparing,
    // so those are printed from cFoEqual upwards.
    if (node->Operator >= cFoEqual) {
        s += " t" + std::to_string(node->DataType) + " [";
        for (size_t i = 0; i < node->Values.size(); ++i)
            s += (i ? "," : "") + node->Values[i].Value;
        s += "]";
    }
    if (node->Children.Count() > 0) {
        s += " {";
        for (int i = 0; i < node->Children.Count(); ++i)
            s += (i ? "; " : "") + Shape(node->Children.GetItem(i));
        s += "}";
    }
    return s;
}

// Leaves the node itself out, so that the original filter named "My smart feed" and the converted
// one named "back" can be compared as equal.
std::string ChildrenShape(const TFilter *node) {
    std::string s;
    for (int i = 0; i < node->Children.Count(); ++i)
        s += (i ? "; " : "") + Shape(node->Children.GetItem(i));
    return s;
}

// The rows under an index as text: groups with their word, conditions with field, operator,
// definition and value pairs.
std::string RowsText(const TConditionTreeModel &model, const QModelIndex &parent = QModelIndex()) {
    // Called without a parent it starts at the invisible root, whose one row is the top group, and
    // calls itself for each group. A filter with one title condition gives "G or
    // {Title|contains|#1|(A:-1)}".
    std::string s;
    for (int i = 0; i < model.rowCount(parent); ++i) {
        const QModelIndex idx = model.index(i, 0, parent);
        const TConditionRowData *d = model.RowData(idx);
        if (i)
            s += "; ";
        if (d->Kind == cRowGroup) {
            s += "G " + d->OperatorCaption.toStdString() + " {" + RowsText(model, idx) + "}";
        } else {
            // The number after "#" is the definition's id, and a row that matched no definition
            // shows 0. Such a row has no values either, so it ends in "|", as in
            // "articles.summary||#0|".
            s += d->FieldCaption.toStdString() + "|" + d->OperatorCaption.toStdString() + "|#" +
                 std::to_string(d->DefinitionId) + "|";
            for (size_t v = 0; v < d->Values.size(); ++v)
                s += (v ? "," : "") + std::string("(") + d->Values[v].Value.toStdString() + ":" +
                     std::to_string(d->Values[v].Id) + ")";
        }
    }
    return s;
}

// ---- A translation in which every text the editor takes is marked, so that each key shows.

std::string XmlEscape(const std::string &text) {
    // Each character is replaced once while it is copied, so the ampersand of an inserted "&lt;"
    // is not escaped a second time. Quotes stay as they are, because the result is used as element
    // text and not inside an attribute.
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// While an object of this class lives, its translation is the program's main translator, so a test
// creates it before the editor whose captions it wants to see marked. A text that comes back
// without "~" did not pass through the translator.
class MarkedTranslation {
public:
    // Every English text becomes "~" + text, except the overrides.
    MarkedTranslation(const std::vector<std::string> &texts,
                      const std::map<std::string, std::string> &overrides) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<nyrvo>\n  <lang language=\"xx\">\n";
        for (const std::string &t : texts) {
            const auto o = overrides.find(t);
            const std::string text = o != overrides.end() ? o->second : "~" + t;
            // Items are stored under the key computed from the English text, the same key the
            // lookup uses, so the English wording itself does not appear in the file except inside
            // the marked translation.
            xml += "    <item id=\"" + TTranslator::TranslationId(t) + "\">" + XmlEscape(text) + "</item>\n";
        }
        // The filler is an XML comment after the closing root tag: it makes the file longer
        // without adding an item to it.
        xml += "  </lang>\n</nyrvo>\n<!--" + std::string(600, 'x') + "-->\n";
        // The file has to exist before the translator is built on its directory, and its name
        // carries the language code "xx" that is passed below.
        dir.write("translation_xx.xml", xml);
        translator = std::make_unique<TTranslator>("xx", dir.path().string());
        translatorClass::SetMainTranslator(translator.get());
    }
    // The destructor body runs before the members are destroyed, so the program's pointer is
    // cleared while the translator still exists and does not dangle afterwards.
    ~MarkedTranslation() { translatorClass::SetMainTranslator(nullptr); }

private:
    TempDir dir;
    std::unique_ptr<TTranslator> translator;
};

// ---- The definitions the Part's tables give, in English.

struct ExpectedDefinition {
    // The kind is an index into kKindCaptions and the operator is the number stored in the filter.
    // The id is not listed, because it follows from the position: the first entry is definition 1.
    int kind;
    const char *caption;
    int op;
    const char *field;
};
// The order is part of what is tested, since rows refer to definitions by id. An equal caption
// does not mean an equal operator: "is" stands for 3 on a title, status, feed, author or flag, but
// for 13 on an enclosure, whose value comes from a check list and may hold several entries.
const ExpectedDefinition kDefinitions[] = {
    {0, "contains", 9, "articles.title"},
    {0, "does not contain", 10, "articles.title"},
    {0, "is", 3, "articles.title"},
    {0, "is not", 4, "articles.title"},
    {0, "begins with", 11, "articles.title"},
    {0, "ends with", 12, "articles.title"},
    {1, "contains", 9, "articles.body"},
    {1, "does not contain", 10, "articles.body"},
    {2, "contains", 9, "webpages.body"},
    {2, "does not contain", 10, "webpages.body"},
    {3, "is", 3, "articles.readstatus"},
    {3, "is not", 4, "articles.readstatus"},
    {4, "is", 13, "enclosures.download_status"},
    {4, "is not", 14, "enclosures.download_status"},
    {4, "type is one of following", 13, "enclosures.type_"},
    {5, "is", 3, "articles.feed_id"},
    {5, "is one of following", 13, "articles.feed_id"},
    {5, "is not any of following", 14, "articles.feed_id"},
    {6, "is one of following", 13, "keywords.id"},
    {6, "is not any of following", 14, "keywords.id"},
    {7, "contains", 9, "articles.creator"},
    {7, "does not contain", 10, "articles.creator"},
    {7, "is", 3, "articles.creator"},
    {7, "is not", 4, "articles.creator"},
    {7, "begins with", 11, "articles.creator"},
    {7, "ends with", 12, "articles.creator"},
    {8, "is higher than", 6, "articles.rating"},
    {8, "is lower than", 8, "articles.rating"},
    {9, "is newer than", 6, "articles.created"},
    {9, "is older than", 8, "articles.created"},
    {10, "is", 3, "articles.flag"},
    {10, "is not", 4, "articles.flag"},
};
// Indexed by the kind, so an entry's position must match the kind numbers in the table above: 4 is
// "Enclosure", 10 is "Flag".
const char *const kKindCaptions[] = {"Title", "Body",   "Web page", "Status",      "Enclosure", "Feed name",
                                     "Tag",   "Author", "Rating",   "Article age", "Flag"};

} // namespace

// ---- Definitions

TEST(ConditionDefinitions, AreThe32OfTheEditorInOrderAndRebuiltEachTime) {
    TSmartFeedEditorState state;
    TSmartFeedEditor editor(state, engine());
    editor.initfiltergenerator();
    // Asserted rather than expected, because the loop below indexes the editor's list by the
    // length of the expected table.
    ASSERT_EQ(state.FConditionDefinitions.size(), std::size(kDefinitions));
    for (size_t i = 0; i < std::size(kDefinitions); ++i) {
        const tfiltercondition &d = *state.FConditionDefinitions[i];
        SCOPED_TRACE("definition " + std::to_string(i + 1));
        EXPECT_EQ(d.Id, static_cast<int>(i) + 1);
        EXPECT_EQ(d.Kind, kDefinitions[i].kind);
        EXPECT_EQ(d.Caption.toStdString(), kDefinitions[i].caption);
        EXPECT_EQ(d.Operator, kDefinitions[i].op);
        EXPECT_EQ(d.Field.toStdString(), kDefinitions[i].field);
        // Compared by address: the lookup has to return the object held in the list and not an
        // equal one.
        EXPECT_EQ(editor.Definition(d.Id), &d);
    }
    // The ids run from 1 to 32, so these are the two nearest misses. 0 is also the id of a row
    // whose operator has not been chosen, which therefore must find nothing.
    EXPECT_EQ(editor.Definition(0), nullptr);
    EXPECT_EQ(editor.Definition(33), nullptr);
    for (int kind = 0; kind < cConditionKindCount; ++kind) {
        EXPECT_EQ(smartfeed::KindCaption(kind).toStdString(), kKindCaptions[kind]);
        // Caption and kind must convert both ways, because a row stores its field as the caption
        // and the kind has to be found again from it.
        EXPECT_EQ(smartfeed::KindOfCaption(smartfeed::KindCaption(kind)), kind);
    }
    // "..." is what a row shows while no field is chosen, so it must not be taken for any kind.
    EXPECT_EQ(smartfeed::KindOfCaption("..."), -1);

    // An age is a negative number of minutes counted back from now: one day is 24 * 60 = 1440, so
    // 30 days are -43200 and 90 days are -129600.
    const std::vector<std::pair<int, std::string>> ages = {
        {-30, "30 minutes"}, {-60, "1 hour"},     {-120, "2 hours"},   {-360, "6 hours"},
        {-720, "12 hours"},  {-1440, "1 day"},    {-2880, "2 days"},   {-10080, "7 days"},
        {-43200, "30 days"}, {-86400, "60 days"}, {-129600, "90 days"}};
    const auto choices = smartfeed::AgeChoices();
    ASSERT_EQ(choices.size(), ages.size());
    for (size_t i = 0; i < ages.size(); ++i) {
        EXPECT_EQ(choices[i].Value, ages[i].first);
        EXPECT_EQ(choices[i].Caption.toStdString(), ages[i].second);
    }

    const tfiltercondition *before = state.FConditionDefinitions.front().get();
    editor.initfiltergenerator();
    EXPECT_EQ(state.FConditionDefinitions.size(), 32u);
    EXPECT_NE(state.FConditionDefinitions.front().get(), before) << "the list was not made anew";
}

TEST(ConditionDefinitions, TakeEveryTextThroughTheTranslatorByItsKey) {
    // Each text of the editor, with the key the program knows it by.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"Title", "0000058E905"},
        {"Body", "00000047399"},
        {"Status", "000058869A3"},
        {"Enclosure", "0000814C045"},
        {"Feed name", "00009657085"},
        {"Tag", "00000005857"},
        {"Author", "000046A8D42"},
        {"Article age", "00008413D65"},
        {"Flag", "0000004B057"},
        {"contains", "00004385AB3"},
        {"does not contain", "0000374503E"},
        {"is", "000000004E3"},
        {"is not", "00004E55344"},
        {"begins with", "00003132568"},
        {"ends with", "0000955F4A8"},
        {"type", "00000059E45"},
        {"is one of following", "0000C79B537"},
        {"is not any of following", "0000226E1E7"},
        {"is higher than", "0000F09537E"},
        {"is lower than", "000041098AE"},
        {"is newer than", "0000410A6AE"},
        {"is older than", "0000410CC9E"},
        {"Unread", "00005A36954"},
        {"Read", "00000056954"},
        {"Starred", "000088676C4"},
        {"Not downloaded", "0000777C904"},
        {"Downloading", "000017CC217"},
        {"Downloaded", "0000317CC54"},
        {"%d minutes", "00001E13EF3"},
        {"%d hour", "0000964D482"},
        {"%d hours", "000064D48E3"},
        {"%d day", "00002964869"},
        {"%d days", "000096486C3"},
        {"Filter incorrectly defined. Please remove empty conditions if necessary.", "0000664617E"},
        {"Match all of the following rules", "00006E10AC3"},
        {"Match any of the following rules", "00006510AC3"},
    };
    // The loop below checks each key and at the same time gathers the texts, so the marked
    // translation covers exactly the texts whose keys were compared.
    std::vector<std::string> texts;
    for (const auto &[text, key] : keys) {
        EXPECT_EQ(TTranslator::TranslationId(text), key) << text;
        texts.push_back(text);
    }
    // A translated age is filled in its "%d" only: any other "%" stays as written.
    MarkedTranslation marked(texts, {{"%d days", "%s: %d Tage 100%"}});

    // Built after the translation is installed, because the captions are fetched when
    // initfiltergenerator makes the definitions and are then kept in them.
    TSmartFeedEditorState state;
    TSmartFeedEditor editor(state, engine());
    editor.initfiltergenerator();
    for (size_t i = 0; i < std::size(kDefinitions); ++i) {
        const std::string caption = state.FConditionDefinitions[i]->Caption.toStdString();
        // Index 14 is definition 15, whose caption is put together from two separately translated
        // texts, "type" and "is one of following", so it carries a mark on both parts. The other
        // captions are one text each.
        const std::string expected =
            i == 14 ? "~type ~is one of following" : "~" + std::string(kDefinitions[i].caption);
        EXPECT_EQ(caption, expected) << "definition " << i + 1;
    }
    EXPECT_EQ(smartfeed::KindCaption(ckTitle).toStdString(), "~Title");
    EXPECT_EQ(smartfeed::KindCaption(ckWebPage).toStdString(), "Web page"); // never translated
    EXPECT_EQ(smartfeed::KindCaption(ckRating).toStdString(), "Rating");
    EXPECT_EQ(smartfeed::AgeCaption(-30).toStdString(), "~30 minutes");
    // -10080 minutes are 7 days, so the text for "%d days" is used. Its override holds "%s" before
    // the number and a lone "%" at the end, which a printf-style call would misread; here the 7
    // replaces "%d" and the rest stays.
    EXPECT_EQ(smartfeed::AgeCaption(-10080).toStdString(), "%s: 7 Tage 100%");
    // The loop runs over the functions and not over their results, so each text is fetched while
    // the marked translation is installed.
    for (auto *text : {smartfeed::UnreadText, smartfeed::ReadText, smartfeed::StarredText,
                       smartfeed::NotDownloadedText, smartfeed::DownloadingText, smartfeed::DownloadedText})
        EXPECT_EQ(text().left(1).toStdString(), "~");
}

// ---- Conversion

namespace {

// An editor with its definitions and a condition tree model, as the editor panel holds them.
struct Converter {
    // The order of these members matters: the editor is initialised with the state, so the state
    // comes first, and the view comes after the model it shows, so it is destroyed before it.
    TSmartFeedEditorState state;
    TSmartFeedEditor editor{state, engine()};
    TConditionTreeModel model;
    QTreeView view;
    Converter() {
        editor.initfiltergenerator();
        view.setModel(&model);
    }
    // Clearing first keeps the rows of the previous filter out of the result, which lets one
    // Converter serve a whole table of cases. The editor is given the view alone and fills the
    // model set on it.
    std::string load(TFilter *filter) {
        model.Clear();
        editor.loadfiltertogenerator(filter, &view);
        return RowsText(model);
    }
    // The rows back into a new top node; its children's shape, or "failed".
    std::string walk() {
        auto out = Top("back");
        // The walk starts at the top group's row, not at the invisible root. It returns false when
        // some row cannot be turned into a filter node, and that is reported as a word no shape
        // can equal.
        if (!editor.walktree_new(out.get(), &model, model.index(0, 0)))
            return "failed";
        return ChildrenShape(out.get());
    }
};

} // namespace

TEST(ConditionConversion, EveryDefinitionGoesToRowsAndBackUnchanged) {
    // Filter values are stored as text, also when they are ids, so the ids are turned into strings
    // once here.
    const std::string alpha = std::to_string(feedId("Alpha"));
    const std::string delta = std::to_string(feedId("Delta"));
    const std::string linux_ = std::to_string(keywordId("linux"));
    const std::string mine = std::to_string(keywordId("mine"));
    struct Case {
        int definition;
        uint8_t dataType;
        std::vector<std::string> values;
        std::string row; // the value pairs the row shows
    };
    // In the row column the number after the colon tells what the value is: -1 marks plain text, a
    // number from 0 up is a stored integer or id, and an age is its negative minutes. For
    // definition 13 the stored "0" and "2" become "(Not downloaded:0),(Downloaded:2)", so the row
    // shows words and keeps the numbers.
    const std::vector<Case> cases = {
        {1, cFdText, {"firebird"}, "(firebird:-1)"},
        {2, cFdText, {"sport"}, "(sport:-1)"},
        {3, cFdText, {"Release notes"}, "(Release notes:-1)"},
        {4, cFdText, {"x"}, "(x:-1)"},
        {5, cFdText, {"Re:"}, "(Re::-1)"},
        {6, cFdText, {"(video)"}, "((video):-1)"},
        {7, cFdText, {"kernel"}, "(kernel:-1)"},
        {8, cFdText, {"advert"}, "(advert:-1)"},
        {9, cFdText, {"comments"}, "(comments:-1)"},
        {10, cFdText, {"paywall"}, "(paywall:-1)"},
        {11, cFdInteger, {"1"}, "(Read:1)"},
        {12, cFdInteger, {"0"}, "(Unread:0)"},
        {13, cFdInteger, {"0", "2"}, "(Not downloaded:0),(Downloaded:2)"},
        {14, cFdInteger, {"1"}, "(Downloading:1)"},
        {15, cFdText, {"audio/mpeg", "video/mp4"}, "(audio/mpeg:-1),(video/mp4:-1)"},
        {16, cFdInteger, {alpha}, "(Alpha:" + alpha + ")"},
        {17, cFdInteger, {alpha, delta}, "(Alpha:" + alpha + "),(Delta:" + delta + ")"},
        {18, cFdInteger, {delta}, "(Delta:" + delta + ")"},
        {19, cFdInteger, {linux_, mine}, "(linux:" + linux_ + "),(mine:" + mine + ")"},
        {20, cFdInteger, {mine}, "(mine:" + mine + ")"},
        {21, cFdText, {"Smith"}, "(Smith:-1)"},
        {22, cFdText, {"bot"}, "(bot:-1)"},
        {23, cFdText, {"Jane Doe"}, "(Jane Doe:-1)"},
        {24, cFdText, {"anonymous"}, "(anonymous:-1)"},
        {25, cFdText, {"J"}, "(J:-1)"},
        {26, cFdText, {"son"}, "(son:-1)"},
        {27, cFdInteger, {"5"}, "(5:5)"},
        {28, cFdInteger, {"0"}, "(0:0)"},
        {29, cFdDateTime, {"-1440"}, "(1 day:-1440)"},
        {30, cFdDateTime, {"-129600"}, "(90 days:-129600)"},
        {31, cFdInteger, {"1"}, "(Starred:1)"},
        {32, cFdInteger, {"1"}, "(Starred:1)"},
    };
    // Guards against a definition being added to the table without a round-trip case here.
    ASSERT_EQ(cases.size(), std::size(kDefinitions));
    Converter c;
    for (const Case &k : cases) {
        // Case numbers are definition ids, which start at 1, while the array starts at 0.
        const ExpectedDefinition &d = kDefinitions[k.definition - 1];
        SCOPED_TRACE("definition " + std::to_string(k.definition));
        auto top = Top();
        Add(top.get(), static_cast<uint8_t>(d.op), d.field, k.dataType, k.values);
        // The filter holds a single condition and so no joiner to name the group's word; the top
        // group is then expected to read "or". Definition 1 gives "G or
        // {Title|contains|#1|(firebird:-1)}".
        EXPECT_EQ(c.load(top.get()), "G or {" + std::string(kKindCaptions[d.kind]) + "|" + d.caption + "|#" +
                                         std::to_string(k.definition) + "|" + k.row + "}");
        EXPECT_EQ(c.model.Tag, 1);
        // Comparing against the source tree instead of a literal also checks the data type, which
        // has to be worked out again from the value pairs, as the rows do not hold it.
        EXPECT_EQ(c.walk(), ChildrenShape(top.get()));
    }
}

TEST(ConditionConversion, GroupsBecomeGroupRowsAndTheirJoinerNodesAgain) {
    Converter c;
    // A and (B or C)
    auto top = Top();
    Add(top.get(), cFoContains, "articles.title", cFdText, {"A"});
    // This one node does two jobs: its operator joins the group to condition A, which makes the
    // top row read "and", and its children form the group. The word of the group's own row comes
    // from the cFoOr inside it.
    TFilter *group = Add(top.get(), cFoAnd);
    Add(group, cFoContains, "articles.title", cFdText, {"B"});
    Add(group, cFoOr);
    Add(group, cFoContains, "articles.title", cFdText, {"C"});
    EXPECT_EQ(c.load(top.get()), "G and {Title|contains|#1|(A:-1); G or {Title|contains|#1|(B:-1); "
                                 "Title|contains|#1|(C:-1)}}");
    // Read from the left: condition A, then 2 as joiner and group in one, holding B, the joiner 1
    // and C. The group is written as a single node and not as a joiner followed by a separate
    // group.
    EXPECT_EQ(c.walk(), "9 articles.title t1 [A]; 2 {9 articles.title t1 [B]; 1; 9 articles.title t1 [C]}");

    // A group as the first row of its parent gets a joiner node of its own.
    auto first = Top();
    // There is nothing before this node to join it to, yet it still needs an operator to be a
    // group. It carries or, the word of the list it stands in, and the same holds for the node
    // written back.
    TFilter *g = Add(first.get(), cFoOr);
    Add(g, cFoIn, "keywords.id", cFdInteger, {std::to_string(keywordId("zebra"))});
    Add(g, cFoAnd);
    Add(g, cFoEqual, "articles.flag", cFdInteger, {"1"});
    Add(first.get(), cFoOr);
    Add(first.get(), cFoEqual, "articles.readstatus", cFdInteger, {"0"});
    c.load(first.get());
    EXPECT_EQ(c.walk(), ChildrenShape(first.get()));

    // A group of one condition is a group node with one child.
    auto one = Top();
    Add(one.get(), cFoContains, "articles.title", cFdText, {"A"});
    TFilter *single = Add(one.get(), cFoOr);
    Add(single, cFoContains, "articles.body", cFdText, {"B"});
    // The inner group has one condition and no joiner, so its own word is unknown and shows as
    // "or", just as for a top group with a single condition.
    EXPECT_EQ(c.load(one.get()), "G or {Title|contains|#1|(A:-1); G or {Body|contains|#7|(B:-1)}}");
    EXPECT_EQ(c.walk(), "9 articles.title t1 [A]; 1 {9 articles.body t1 [B]}");

    // A joiner without children adds no row.
    auto lone = Top();
    Add(lone.get(), cFoAnd);
    // The joiner still has an effect: it sets the top group's word to "and", although the group
    // stays empty.
    EXPECT_EQ(c.load(lone.get()), "G and {}");
}

TEST(ConditionConversion, TwoHundredConditionsTwentyLevelsDeepComeBackUnchanged) {
    auto top = Top();
    TFilter *level = top.get();
    int n = 0;
    for (int depth = 0; depth < 20; ++depth) {
        // Levels alternate between or and and, starting with or at the top, so a word taken from
        // the wrong level would change the shape.
        const uint8_t word = depth % 2 ? cFoAnd : cFoOr;
        for (int i = 0; i < 10; ++i) {
            // A joiner goes before each condition except the first, which gives 10 conditions and
            // 9 joiners on a level.
            if (i)
                Add(level, word);
            Add(level, cFoContains, depth % 3 ? "articles.title" : "articles.creator", cFdText,
                {"word" + std::to_string(++n)});
        }
        // The next level hangs on a node with this level's word, which joins it to the ten
        // conditions before it. The last level gets no such node, so it holds conditions alone.
        if (depth < 19)
            level = Add(level, word);
    }
    Converter c;
    c.load(top.get());
    EXPECT_EQ(c.walk(), ChildrenShape(top.get()));
    // The deepest group sits 20 rows below the root.
    QModelIndex deepest = c.model.index(0, 0);
    int depth = 1;
    // Joiners make no rows, so a level with a nested group has 11 rows, the group being row 10,
    // and the deepest level has 10. The descent starts at depth 1 and goes down 19 times, which
    // gives 20.
    while (c.model.rowCount(deepest) > 10) {
        deepest = c.model.index(10, 0, deepest);
        ++depth;
    }
    EXPECT_EQ(depth, 20);
    // The parent of the deepest group's first child is that group again, so this checks that
    // loading opened the tree all the way down.
    EXPECT_TRUE(c.view.isExpanded(c.model.parent(c.model.index(0, 0, deepest))));
}

TEST(ConditionConversion, StoredValuesShowAsTheEditorShowsThem) {
    Converter c;
    struct Case {
        std::string field;
        uint8_t op;
        uint8_t dataType;
        std::string value;
        std::string row;
    };
    // The point of these rows is that a value with nothing to show is not lost: the number stays
    // in the pair behind an empty or blank text. A feed that is gone shows " " with the id 987654,
    // and saving the filter again writes 987654.
    const std::vector<Case> cases = {
        // a day back is "Article age" "is newer than" "1 day"
        {"articles.created", 6, cFdDateTime, "-1440", "Article age|is newer than|#29|(1 day:-1440)"},
        // an age outside the table shows no text but keeps its value
        {"articles.created", 8, cFdDateTime, "-100", "Article age|is older than|#30|(:-100)"},
        // a feed that no longer exists
        {"articles.feed_id", 3, cFdInteger, "987654", "Feed name|is|#16|( :987654)"},
        // a tag that no longer exists
        {"keywords.id", 13, cFdInteger, "987654", "Tag|is one of following|#19|( :987654)"},
        // a flag of 0
        {"articles.flag", 3, cFdInteger, "0", "Flag|is|#31|(:0)"},
        // a markup title is a title
        {"articles.feed_id", 3, cFdInteger, std::to_string(feedId("gamma <b>&amp; & %s</b>")),
         "Feed name|is|#16|(gamma <b>&amp; & %s</b>:" + std::to_string(feedId("gamma <b>&amp; & %s</b>")) +
             ")"},
        // no definition: the field alone
        {"articles.summary", 9, cFdText, "x", "articles.summary||#0|"},
        {"articles.title", 7, cFdText, "x", "articles.title||#0|"},
        // a stored integer or age that is not a whole number: the field alone too
        {"articles.readstatus", 3, cFdInteger, "yes", "articles.readstatus||#0|"},
        {"articles.created", 6, cFdDateTime, "2026-12-01 10:00", "articles.created||#0|"},
        {"articles.created", 6, cFdDateTime, "", "articles.created||#0|"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.field + " " + k.value);
        auto top = Top();
        Add(top.get(), k.op, k.field, k.dataType, {k.value});
        EXPECT_EQ(c.load(top.get()), "G or {" + k.row + "}");
        // "||#0|" appears in the expected text when no operator caption and no definition were
        // found. Such a row holds no value pairs, so converting it back would lose the stored
        // value, and the walk has to fail instead.
        if (k.row.find("||#0|") != std::string::npos)
            EXPECT_EQ(c.walk(), "failed") << "a row without definition must be replaced first";
        else
            EXPECT_EQ(c.walk(), ChildrenShape(top.get()));
    }
    // The row of an unknown condition shows its field and no value.
    auto top = Top();
    Add(top.get(), cFoContains, "articles.summary", cFdText, {"x"});
    c.load(top.get());
    // The first index is the top group, the second its first row. The tests reach conditions this
    // way because the group is always between the root and a condition.
    const QModelIndex row = c.model.index(0, 0, c.model.index(0, 0));
    EXPECT_EQ(c.model.data(row).toString().toStdString(), "articles.summary");
    // The value column shows "..." for a row without values, so an unknown condition does not
    // reveal what it was stored with.
    EXPECT_EQ(c.model.data(row.siblingAtColumn(TConditionTreeModel::colValue)).toString().toStdString(),
              "...");
}

TEST(ConditionConversion, RowsThatAreNotConditionsFailTheConversion) {
    Converter c;
    // One group row and one valid title row serve as patterns; the cases below copy them and
    // change what they need.
    TConditionRowData group;
    group.Kind = cRowGroup;
    group.OperatorCaption = "and";
    TConditionRowData a;
    a.FieldCaption = "Title";
    a.OperatorCaption = "contains";
    a.DefinitionId = 1;
    a.Values = {{"A", -1}};

    // An empty group.
    const QModelIndex top = c.model.AddRow(QModelIndex(), group);
    c.model.AddRow(top, a);
    // The valid condition before it shows that the failure comes from the empty group alone, not
    // from a tree without conditions.
    c.model.AddRow(top, group);
    EXPECT_EQ(c.walk(), "failed");

    // A field without operator, an operator without definition.
    for (int id : {0, -1}) {
        c.model.Clear();
        const QModelIndex t = c.model.AddRow(QModelIndex(), group);
        TConditionRowData open = a;
        open.DefinitionId = id;
        // The incomplete row goes first and a valid one after it, so the empty child list checked
        // below proves that the walk stopped at the failure and did not skip over it.
        c.model.AddRow(t, open);
        c.model.AddRow(t, a);
        auto out = Top();
        EXPECT_FALSE(c.editor.walktree_new(out.get(), &c.model, t));
        EXPECT_EQ(out->Children.Count(), 0) << "rows after the failing one were converted";
    }

    // Values: ids give integers, ages below -1 dates, the rest text (the id -1 of an age too).
    c.model.Clear();
    // Three rows show how the data type follows from the id alone. -1440 lies below -1 and gives
    // type 3, a date. 0 gives type 2, an integer. -1 gives type 1, and there the text itself is
    // stored.
    const QModelIndex t = c.model.AddRow(QModelIndex(), group);
    TConditionRowData age = a;
    age.FieldCaption = "Article age";
    age.DefinitionId = 29;
    age.Values = {{"1 day", -1440}};
    c.model.AddRow(t, age);
    TConditionRowData rating = a;
    rating.DefinitionId = 27;
    // The text and the number differ on purpose: the filter has to receive "0", made from the id,
    // and not the seven zeros that were typed.
    rating.Values = {{"0000000", 0}};
    c.model.AddRow(t, rating);
    TConditionRowData text = a;
    text.Values = {{" ", -1}};
    c.model.AddRow(t, text);
    EXPECT_EQ(c.walk(),
              "6 articles.created t3 [-1440]; 2; 6 articles.rating t2 [0]; 2; 9 articles.title t1 [ ]");
}

// ---- Validity

TEST(ConditionValidity, EmptyConditionsGroupsAndJoinersAreRefused) {
    struct Case {
        const char *what;
        // Each case builds its tree on a fresh top node, so an invalid one leaves nothing behind
        // for the next.
        std::function<void(TFilter *)> build;
        bool valid;
    };
    // A value counts as empty when it holds nothing but white space, so the placeholder " " of a
    // new condition is refused like " \t ". An empty value list is refused as well, which covers a
    // check list with nothing ticked.
    const std::vector<Case> cases = {
        {"a new condition (the placeholder)",
         [](TFilter *t) { Add(t, cFoContains, "articles.title", cFdText, {" "}); }, false},
        {"a typed value", [](TFilter *t) { Add(t, cFoContains, "articles.title", cFdText, {"news"}); }, true},
        {"a blank value", [](TFilter *t) { Add(t, cFoContains, "articles.title", cFdText, {" \t "}); },
         false},
        {"a smart feed without conditions", [](TFilter *) {}, false},
        {"a lone joiner", [](TFilter *t) { Add(t, cFoOr); }, false},
        {"a lone group",
         [](TFilter *t) {
             // The same cFoOr node is refused when it has no children, as in the case before. With
             // a valid condition inside it is a group, and a group may stand alone.
             TFilter *g = Add(t, cFoOr);
             Add(g, cFoContains, "articles.title", cFdText, {"a"});
         },
         true},
        {"a check list left empty", [](TFilter *t) { Add(t, cFoIn, "keywords.id", cFdInteger, {}); }, false},
        {"a check list with a tag", [](TFilter *t) { Add(t, cFoIn, "keywords.id", cFdInteger, {"7"}); },
         true},
        {"an empty value in a group",
         [](TFilter *t) {
             Add(t, cFoContains, "articles.title", cFdText, {"a"});
             TFilter *g = Add(t, cFoAnd);
             Add(g, cFoContains, "articles.title", cFdText, {"b"});
             Add(g, cFoOr);
             // The second of two values is empty, two levels down, while everything else in the
             // tree is valid. So the test has to look at each value of each nested condition and
             // not stop at the first good one.
             Add(g, cFoIn, "enclosures.type_", cFdText, {"audio/mpeg", ""});
         },
         false},
        {"a group holding a lone joiner",
         [](TFilter *t) {
             // Each level but the innermost has children, and the innermost holds a bare joiner
             // and no condition. One such group makes the whole filter invalid, although a valid
             // condition stands beside it.
             Add(t, cFoContains, "articles.title", cFdText, {"a"});
             TFilter *g = Add(t, cFoAnd);
             TFilter *inner = Add(g, cFoOr);
             Add(inner, cFoAnd);
         },
         false},
    };
    for (const Case &k : cases) {
        auto top = Top();
        k.build(top.get());
        EXPECT_EQ(TSmartFeedEditor::validatefilter(top.get()), k.valid) << k.what;
    }
    // A missing filter is refused like an empty one and does not have to be tested for by the
    // caller.
    EXPECT_FALSE(TSmartFeedEditor::validatefilter(nullptr));
}

TEST(ConditionValidity, TheErrorBoxSaysWhatIsWrongAndHasOneOkButton) {
    bool seen = false;
    // ShowFilterError does not return until the box is closed, so the checks cannot follow the
    // call. The timer is set beforehand and fires inside the box's own event loop, where the
    // lambda inspects the box and closes it.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        // A fatal assertion inside the lambda leaves the lambda only, and a box that did not
        // appear would not run it in time. The flag, checked after the call, shows that the box
        // was really met.
        seen = true;
        EXPECT_EQ(box->text().toStdString(),
                  "Filter incorrectly defined. Please remove empty conditions if necessary.");
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        ASSERT_EQ(box->buttons().size(), 1);
        QAbstractButton *ok = box->button(QMessageBox::Ok);
        ASSERT_NE(ok, nullptr);
        // The click ends the box's event loop, which lets ShowFilterError return to the test.
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    TSmartFeedEditor::ShowFilterError(nullptr);
    EXPECT_TRUE(seen);
}

// ---- The cell editor on a condition tree

namespace {

// A condition tree as the editor panel shows it: Field, Operator, Value and three button columns.
struct ConditionTree {
    // The state is handed to both the editor and the cell editor link, so the link offers the
    // definitions that initfiltergenerator made. The window is declared after the model and is
    // therefore destroyed first, taking the view with it.
    TSmartFeedEditorState state;
    TSmartFeedEditor editor{state, engine()};
    TConditionTreeModel model;
    QWidget window;
    QTreeView *view;
    TPropertyEditLink *link;

    ConditionTree() {
        editor.initfiltergenerator();
        window.resize(520, 300);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new QTreeView(&window);
        layout->addWidget(view);
        view->setModel(&model);
        // The link is the view's item delegate: the tree asks it for a control when a cell is
        // edited, and it writes the chosen value back into the model.
        link = new TPropertyEditLink(&window, engine(), state, view);
        view->setItemDelegate(link);
        view->header()->hide();
        view->header()->setStretchLastSection(false);
        // Fixed widths in the order Field, Operator, Value and the three button columns. They add
        // up to 506, which fits the window's 520 pixels, so no cell is clicked or measured outside
        // the visible part.
        const int widths[] = {160, 130, 156, 20, 20, 20};
        for (int i = 0; i < 6; ++i)
            view->setColumnWidth(i, widths[i]);
        // CurrentChanged makes a cell open its control as soon as it becomes the current one. The
        // tests for the arrow keys and for passing through cells depend on this.
        view->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::EditKeyPressed);
        window.show();
        // Cell rectangles and key focus need a window that is really on the screen, so the
        // constructor waits for it before a test can open a cell.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        (void)QTest::qWaitForWindowActive(&window);
    }
    // Detaching the model while model, window and link all still exist ends open edits cleanly,
    // before the members are destroyed one by one.
    ~ConditionTree() { view->setModel(nullptr); }

    // A top group "or" holding the conditions.
    QModelIndex top() {
        // The group is made on first use. When a test has loaded a filter into the model, its top
        // group is already there and is returned as it is.
        if (model.rowCount() == 0) {
            TConditionRowData g;
            g.Kind = cRowGroup;
            g.OperatorCaption = "or";
            model.AddRow(QModelIndex(), g);
        }
        return model.index(0, 0);
    }
    // Fills a row the way the editor does, from the definition's kind and caption. The id must be
    // one of 1 to 32, as the definition is used without a test for null. Without values the row
    // gets the placeholder, a space with the id -1.
    QModelIndex add(int definition, std::vector<valuepairs> values = {{" ", -1}}) {
        const tfiltercondition *d = editor.Definition(definition);
        TConditionRowData row;
        row.FieldCaption = smartfeed::KindCaption(d->Kind);
        row.OperatorCaption = d->Caption;
        row.DefinitionId = d->Id;
        row.Values = std::move(values);
        const QModelIndex idx = model.AddRow(top(), row);
        // Rows under a collapsed group have no rectangle and cannot be edited, so the tree is
        // opened after each added row.
        view->expandAll();
        return idx;
    }
    TConditionRowData &row(const QModelIndex &idx) { return *model.RowData(idx); }

    // Starts editing the cell as the tree does when the cell is focused; the control, or null.
    QWidget *open(const QModelIndex &idx, int column) {
        const QModelIndex cell = idx.siblingAtColumn(column);
        // The offscreen platform leaves a closed drop-down list the active window.
        QApplication::processEvents();
        if (QApplication::activeWindow() != &window) {
            window.activateWindow();
            EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }));
        }
        // The order matters: the tree gets the focus first, then the current cell changes, which
        // opens the control through the edit trigger.
        view->setFocus();
        view->setCurrentIndex(cell);
        // When the cell was already current there is no change and no control, so the edit is
        // started by hand. Cells that are not editable are left alone, and the function then
        // returns null, which the tests use to check that a cell is locked.
        if (!view->indexWidget(cell) && (model.flags(cell) & Qt::ItemIsEditable))
            view->edit(cell);
        QApplication::processEvents();
        QWidget *control = view->indexWidget(cell);
        // Feeds and tags are read on a worker: the control fills when they arrive.
        if (auto *list = qobject_cast<TConditionCheckList *>(control)) {
            EXPECT_TRUE(QTest::qWaitFor([list] { return list->Loaded(); }));
        }
        // The feed drop-down is shown before its feeds are read and marks itself with this
        // property. Without the wait a test would see an empty list or no chosen item.
        if (control && control->property("loading").toBool()) {
            EXPECT_TRUE(QTest::qWaitFor([control] { return !control->property("loading").toBool(); }));
        }
        return control;
    }
    // Enter in the control; the edit ends and the control goes.
    void enter(QWidget *editor) {
        // The key only starts the end of the edit; handling the events that follow lets the tree
        // remove the control, so the next open begins from a closed cell.
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents();
    }
    // The text the tree shows, which can differ from the stored pairs: the placeholder and an
    // empty list both read "...", and several values are joined with "; ".
    std::string value(const QModelIndex &idx) {
        return model.data(idx.siblingAtColumn(TConditionTreeModel::colValue)).toString().toStdString();
    }
};

std::vector<std::string> ItemTexts(QComboBox *combo) {
    std::vector<std::string> out;
    for (int i = 0; i < combo->count(); ++i)
        out.push_back(combo->itemText(i).toStdString());
    return out;
}

std::vector<std::string> ItemTexts(TConditionCheckList *list) {
    std::vector<std::string> out;
    for (const auto &item : list->Items()->Items())
        out.push_back(item.Text.toStdString());
    return out;
}

// Goes through the items from top to bottom, so the result is in list order and not in the order
// of the clicks.
std::vector<std::string> CheckedTexts(TConditionCheckList *list) {
    std::vector<std::string> out;
    for (const auto &item : list->Items()->Items())
        if (item.Checked)
            out.push_back(item.Text.toStdString());
    return out;
}

// Picks an item of a drop-down as a user does: opens its list with F4 and clicks the item.
void Pick(QComboBox *combo, const QString &text) {
    // Picking changes the choice in the drop-down and nothing else. The row is written when the
    // edit is ended with Enter afterwards, and Escape throws the choice away.
    QTest::keyClick(combo, Qt::Key_F4);
    QAbstractItemView *list = combo->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }));
    // An exact match is needed because some captions begin others: "is" is also the start of "is
    // not" and "is one of following".
    const int at = combo->findText(text, Qt::MatchExactly);
    ASSERT_GE(at, 0) << text.toStdString();
    const QModelIndex item = list->model()->index(at, combo->modelColumn());
    // The click is aimed at the item's rectangle, which lies outside the visible part of a long
    // list until the item is scrolled into view.
    list->scrollTo(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }));
    EXPECT_EQ(combo->currentText(), text);
}

// Clicks the check box of a check-list item.
void ClickCheck(TConditionCheckList *list, int row) {
    // A click toggles an item when it hits the check box itself, so its place is asked of the
    // style instead of being assumed, because it differs between styles.
    const QModelIndex item = list->model()->index(row, 0);
    list->scrollTo(item);
    QStyleOptionViewItem option;
    option.initFrom(list);
    option.rect = list->visualRect(item);
    // The style lays out box and text together, so the option must say that the item has both, and
    // carry the text, for the box to come out where it is painted.
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = item.data().toString();
    const QRect box = list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center());
}

// The window's picture with the open drop-down list painted where it lies, to
// $NYRVO_SHOTS_DIR/<name>.png when that variable is set.
void Shot(QWidget *window, const QString &name, QWidget *popup = nullptr) {
    // Without the variable nothing is written and the pictures cost nothing. The tests calling
    // this still run their other steps.
    const QString dir = qEnvironmentVariable("NYRVO_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QPixmap picture = window->grab();
    if (popup && popup->isVisible()) {
        // A drop-down list is a window of its own and is missing from the picture of the main one,
        // so it is grabbed separately and placed by the difference of the two screen positions.
        const QPoint at = popup->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0));
        // The picture grows to hold both. With a 520 by 300 window and a 160 by 200 list at (10,
        // 280), the area is 520 by 480. A list starting left of or above the window gives a
        // negative corner, which is why both pictures are drawn shifted by that corner.
        const QRect area = QRect(QPoint(0, 0), picture.size()).united(QRect(at, popup->size()));
        QPixmap whole(area.size());
        whole.fill(Qt::darkGray);
        QPainter painter(&whole);
        painter.drawPixmap(-area.topLeft(), picture);
        painter.drawPixmap(at - area.topLeft(), popup->grab());
        // Painting has to end before the pixmap is copied into the result, since the painter would
        // still hold it.
        painter.end();
        picture = whole;
    }
    EXPECT_TRUE(picture.save(dir + "/" + name + ".png")) << name.toStdString();
}

} // namespace

TEST(ConditionValueEditor, FieldAndOperatorCellsOfferTheirChoices) {
    ConditionTree t;
    const QModelIndex body = t.add(7, {{"kernel", -1}});
    auto *field = qobject_cast<QComboBox *>(t.open(body, TConditionTreeModel::colField));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->objectName(), "fieldCombo");
    EXPECT_FALSE(field->isEditable());
    EXPECT_EQ(field->maxVisibleItems(), 20);
    // Nine of the eleven kinds are offered, in an order of their own that differs from the kind
    // numbers. "Web page" and "Rating" are left out, so a row with one of them finds no matching
    // entry here.
    EXPECT_EQ(ItemTexts(field), (std::vector<std::string>{"Title", "Feed name", "Body", "Tag", "Status",
                                                          "Article age", "Flag", "Enclosure", "Author"}));
    EXPECT_EQ(field->currentText(), "Body");
    QTest::keyClick(field, Qt::Key_Escape);
    QApplication::processEvents();

    // The operator cell lists the definitions of the row's field, "Web page" and "Rating" included.
    struct Case {
        int definition;
        std::vector<std::string> items;
    };
    // The expected items are the captions of the definitions that share the row's kind, in id
    // order. Definition 10 is of kind 2, which has definitions 9 and 10, so two items are offered;
    // definition 17 is of kind 5 and gets the three feed operators.
    const std::vector<Case> cases = {
        {1, {"contains", "does not contain", "is", "is not", "begins with", "ends with"}},
        {10, {"contains", "does not contain"}},
        {12, {"is", "is not"}},
        {15, {"is", "is not", "type is one of following"}},
        {17, {"is", "is one of following", "is not any of following"}},
        {19, {"is one of following", "is not any of following"}},
        {28, {"is higher than", "is lower than"}},
        {29, {"is newer than", "is older than"}},
        {32, {"is", "is not"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("definition " + std::to_string(k.definition));
        const QModelIndex row = t.add(k.definition);
        auto *op = qobject_cast<QComboBox *>(t.open(row, TConditionTreeModel::colOperator));
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op->objectName(), "operatorCombo");
        EXPECT_EQ(ItemTexts(op), k.items);
        EXPECT_EQ(op->currentText(), t.editor.Definition(k.definition)->Caption);
        // Each item carries its definition's id. The caption would not be enough to find the
        // definition, since "is" occurs for six different fields.
        EXPECT_EQ(op->currentData().toInt(), k.definition);
        QTest::keyClick(op, Qt::Key_Escape);
        QApplication::processEvents();
    }

    // No control for the button columns or a group row.
    for (int column : {3, 4, 5})
        EXPECT_EQ(t.open(body, column), nullptr);
    // A group row has a word instead of a field, so its cells do not open.
    EXPECT_EQ(t.open(t.top(), TConditionTreeModel::colField), nullptr);
}

TEST(ConditionValueEditor, EachDefinitionGetsItsValueControlWithItsPreselection) {
    ConditionTree t;
    const int alpha = feedId("Alpha"), delta = feedId("Delta"), gamma = feedId("gamma <b>&amp; & %s</b>");
    // Sorted without regard to case: "beta" stands between "Alpha" and "Delta", where a plain byte
    // order would put it after both. The rows were inserted in yet another order.
    const std::vector<std::string> feeds = {"Alpha", "beta", "Delta", "gamma <b>&amp; & %s</b>"};
    // The user's own tag first, then the others by their text.
    const std::vector<std::string> tags = {"mine", "&firebird", "linux", "qt <i>6</i>", "zebra"};
    const std::vector<std::string> ages = {"30 minutes", "1 hour", "2 hours", "6 hours", "12 hours", "1 day",
                                           "2 days",     "7 days", "30 days", "60 days", "90 days"};
    struct Case {
        int definition;
        std::vector<valuepairs> values;
        std::string control;
        std::vector<std::string> items; // of a drop-down or check list
        std::string shown;              // the preselected item or the edit's text
        std::vector<std::string> checked;
    };
    // Preselection goes by the id where there is one: the pairs "x" and "y" with the ids of two
    // feeds check exactly those feeds, whatever their text says. An id that is not offered, like
    // 987654, or the placeholder leaves a drop-down without a choice. The flag is the exception:
    // its one item is chosen even for a stored 0.
    const std::vector<Case> cases = {
        {1, {{"news", -1}}, "valueEdit", {}, "news", {}},
        {3, {{" ", -1}}, "valueEdit", {}, " ", {}},
        {7, {{"kernel", -1}}, "valueEdit", {}, "kernel", {}},
        {9, {{"page", -1}}, "valueEdit", {}, "page", {}},
        {11, {{"Read", 1}}, "valueCombo", {"Unread", "Read"}, "Read", {}},
        {12, {{" ", -1}}, "valueCombo", {"Unread", "Read"}, "", {}},
        {13,
         {{"Downloaded", 2}},
         "valueCheckList",
         {"Not downloaded", "Downloading", "Downloaded"},
         "",
         {"Downloaded"}},
        {15, {{"video/mp4", -1}}, "valueCheckList", {"", "audio/mpeg", "video/mp4"}, "", {"video/mp4"}},
        {16, {{"Delta", delta}}, "valueCombo", feeds, "Delta", {}},
        {16, {{" ", 987654}}, "valueCombo", feeds, "", {}},
        {17, {{"x", gamma}, {"y", alpha}}, "valueCheckList", feeds, "", {"Alpha", "gamma <b>&amp; & %s</b>"}},
        {20, {{"zebra", keywordId("zebra")}}, "valueCheckList", tags, "", {"zebra"}},
        {23, {{"Jane", -1}}, "valueEdit", {}, "Jane", {}},
        {27, {{"42", 42}}, "ratingEdit", {}, "42", {}},
        {30, {{"7 days", -10080}}, "valueCombo", ages, "7 days", {}},
        {31, {{"", 0}}, "valueCombo", {"Starred"}, "Starred", {}},
        {2, {{"sport", -1}}, "valueEdit", {}, "sport", {}},
        {4, {{"x", -1}}, "valueEdit", {}, "x", {}},
        {5, {{"Re:", -1}}, "valueEdit", {}, "Re:", {}},
        {6, {{"(video)", -1}}, "valueEdit", {}, "(video)", {}},
        {8, {{"advert", -1}}, "valueEdit", {}, "advert", {}},
        {10, {{"paywall", -1}}, "valueEdit", {}, "paywall", {}},
        {14,
         {{"Not downloaded", 0}, {"Downloading", 1}},
         "valueCheckList",
         {"Not downloaded", "Downloading", "Downloaded"},
         "",
         {"Not downloaded", "Downloading"}},
        {18, {{" ", -1}}, "valueCheckList", feeds, "", {}},
        {19,
         {{"a", keywordId("&firebird")}, {"b", keywordId("mine")}},
         "valueCheckList",
         tags,
         "",
         {"mine", "&firebird"}},
        {21, {{"Smith", -1}}, "valueEdit", {}, "Smith", {}},
        {22, {{"bot", -1}}, "valueEdit", {}, "bot", {}},
        {24, {{"anonymous", -1}}, "valueEdit", {}, "anonymous", {}},
        {25, {{"J", -1}}, "valueEdit", {}, "J", {}},
        {26, {{"son", -1}}, "valueEdit", {}, "son", {}},
        {28, {{"0", 0}}, "ratingEdit", {}, "0", {}},
        {29, {{" ", -1}}, "valueCombo", ages, "", {}},
        {32, {{"Starred", 1}}, "valueCombo", {"Starred"}, "Starred", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("definition " + std::to_string(k.definition));
        const QModelIndex row = t.add(k.definition, k.values);
        QWidget *editor = t.open(row, TConditionTreeModel::colValue);
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->objectName().toStdString(), k.control);
        EXPECT_TRUE(editor->isVisible());
        // The control's class decides which columns of the case are compared. For a check list the
        // shown text is left empty in the table, for an edit the items are.
        if (auto *combo = qobject_cast<QComboBox *>(editor)) {
            EXPECT_FALSE(combo->isEditable());
            EXPECT_EQ(ItemTexts(combo), k.items);
            EXPECT_EQ(combo->currentText().toStdString(), k.shown);
        } else if (auto *list = qobject_cast<TConditionCheckList *>(editor)) {
            EXPECT_EQ(ItemTexts(list), k.items);
            EXPECT_EQ(CheckedTexts(list), k.checked);
        } else if (auto *edit = qobject_cast<QLineEdit *>(editor)) {
            EXPECT_EQ(edit->text().toStdString(), k.shown);
        }
        QTest::keyClick(editor, Qt::Key_Escape);
        QApplication::processEvents();
        // Escape must remove the control, otherwise the following case would open its row while
        // the old edit still lies over the tree.
        EXPECT_EQ(t.view->indexWidget(row.siblingAtColumn(TConditionTreeModel::colValue)), nullptr);
    }
}

TEST(ConditionValueEditor, ChoosingAnotherFieldResetsTheRowAndLocksItsValue) {
    ConditionTree t;
    const QModelIndex row = t.add(1, {{"news", -1}});
    auto *field = qobject_cast<QComboBox *>(t.open(row, TConditionTreeModel::colField));
    ASSERT_NE(field, nullptr);
    Pick(field, "Status");
    t.enter(field);
    // The old operator and value belong to "Title" and mean nothing for "Status", so changing the
    // field resets both: the operator to "..." with the id 0, the value to the placeholder.
    EXPECT_EQ(t.row(row).FieldCaption, "Status");
    EXPECT_EQ(t.row(row).OperatorCaption, "...");
    EXPECT_EQ(t.row(row).DefinitionId, 0);
    EXPECT_EQ(t.row(row).Values, (std::vector<valuepairs>{{" ", -1}}));
    EXPECT_EQ(t.value(row), "...");
    EXPECT_EQ(t.open(row, TConditionTreeModel::colValue), nullptr) << "the value waits for an operator";

    auto *op = qobject_cast<QComboBox *>(t.open(row, TConditionTreeModel::colOperator));
    ASSERT_NE(op, nullptr);
    // No item is preselected, because none of the offered captions matches "...". The user has to
    // choose one before the value cell opens.
    EXPECT_EQ(op->currentIndex(), -1);
    Pick(op, "is not");
    t.enter(op);
    EXPECT_EQ(t.row(row).OperatorCaption, "is not");
    // "is not" also exists for the title, as definition 4. The row gets 12, the one belonging to
    // "Status", so the id comes from the item and the row's own field.
    EXPECT_EQ(t.row(row).DefinitionId, 12);

    auto *value = qobject_cast<QComboBox *>(t.open(row, TConditionTreeModel::colValue));
    ASSERT_NE(value, nullptr);
    Pick(value, "Read");
    t.enter(value);
    EXPECT_EQ(t.row(row).Values, (std::vector<valuepairs>{{"Read", 1}}));
    // Opened again, the value shows "Read" again.
    value = qobject_cast<QComboBox *>(t.open(row, TConditionTreeModel::colValue));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentText(), "Read");
    t.enter(value);
    // Ending an edit without a change writes the same pair again and does not fall back to the
    // text form with the id -1.
    EXPECT_EQ(t.row(row).Values, (std::vector<valuepairs>{{"Read", 1}}));

    // The same field again changes nothing; Escape leaves the row as it was.
    field = qobject_cast<QComboBox *>(t.open(row, TConditionTreeModel::colField));
    // Were the reset done whenever the field is written, just entering and leaving the cell would
    // wipe the operator and the value.
    t.enter(field);
    EXPECT_EQ(t.row(row).DefinitionId, 12);
    field = qobject_cast<QComboBox *>(t.open(row, TConditionTreeModel::colField));
    Pick(field, "Title");
    QTest::keyClick(field, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(t.row(row).FieldCaption, "Status");

    // A row whose field is not chosen locks its operator too.
    TConditionRowData open;
    open.FieldCaption = "...";
    open.OperatorCaption = "...";
    const QModelIndex unchosen = t.model.AddRow(t.top(), open);
    // The three cells open one after the other: the operator needs a field, the value needs an
    // operator, and the field cell is open from the start.
    EXPECT_EQ(t.open(unchosen, TConditionTreeModel::colOperator), nullptr);
    EXPECT_EQ(t.open(unchosen, TConditionTreeModel::colValue), nullptr);
    EXPECT_NE(t.open(unchosen, TConditionTreeModel::colField), nullptr);
}

TEST(ConditionValueEditor, ADropDownLeftWithoutAChoiceKeepsTheRow) {
    // Focusing a cell opens its control at once, so passing through must not reset a row whose
    // text the control does not offer ("Web page", a feed that is gone).
    ConditionTree t;
    // Definition 9 belongs to "Web page", which the field drop-down does not offer, so the control
    // opens with no choice and Enter has nothing to store.
    const QModelIndex page = t.add(9, {{"comments", -1}});
    QWidget *field = t.open(page, TConditionTreeModel::colField);
    ASSERT_NE(field, nullptr);
    t.enter(field);
    EXPECT_EQ(t.row(page).FieldCaption, "Web page");
    EXPECT_EQ(t.row(page).DefinitionId, 9);
    EXPECT_EQ(t.row(page).Values, (std::vector<valuepairs>{{"comments", -1}}));

    const QModelIndex gone = t.add(16, {{" ", 987654}});
    QWidget *value = t.open(gone, TConditionTreeModel::colValue);
    ASSERT_NE(value, nullptr);
    t.enter(value);
    // The id of the missing feed has to survive. Writing an empty choice back would turn a
    // condition that still names its feed into an unfinished one.
    EXPECT_EQ(t.row(gone).Values, (std::vector<valuepairs>{{" ", 987654}}));
}

TEST(ConditionValueEditor, CheckListsStoreTheCheckedItemsInListOrder) {
    ConditionTree t;
    const QModelIndex tags = t.add(19, {{"zebra", keywordId("zebra")}});
    auto *list = qobject_cast<TConditionCheckList *>(t.open(tags, TConditionTreeModel::colValue));
    ASSERT_NE(list, nullptr);
    // The list reads mine, &firebird, linux, qt, zebra. "zebra" is checked from the row, then
    // items 2, 0 and 1 are added in that order, so a result in click order would differ from the
    // expected one.
    ClickCheck(list, 2); // linux
    ClickCheck(list, 0); // mine
    // Space on the focused item checks it too.
    list->setCurrentIndex(list->model()->index(1, 0));
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(CheckedTexts(list), (std::vector<std::string>{"mine", "&firebird", "linux", "zebra"}));
    t.enter(list);
    EXPECT_EQ(t.row(tags).Values, (std::vector<valuepairs>{{"mine", keywordId("mine")},
                                                           {"&firebird", keywordId("&firebird")},
                                                           {"linux", keywordId("linux")},
                                                           {"zebra", keywordId("zebra")}}));
    EXPECT_EQ(t.value(tags), "mine; &firebird; linux; zebra");

    // Media types carry no ids.
    const QModelIndex types = t.add(15);
    list = qobject_cast<TConditionCheckList *>(t.open(types, TConditionTreeModel::colValue));
    ASSERT_NE(list, nullptr);
    // Item 0 is the empty media type, so 1 and 2 are audio and video. They are clicked in reverse
    // to show again that list order decides, and both get the id -1 because they are stored as
    // text.
    ClickCheck(list, 2);
    ClickCheck(list, 1);
    t.enter(list);
    EXPECT_EQ(t.row(types).Values, (std::vector<valuepairs>{{"audio/mpeg", -1}, {"video/mp4", -1}}));

    // Nothing checked: no values, "..." shown, and the smart feed cannot be saved so.
    list = qobject_cast<TConditionCheckList *>(t.open(tags, TConditionTreeModel::colValue));
    ASSERT_NE(list, nullptr);
    // A click toggles, so just the checked ones among the five tags are clicked; clicking all of
    // them would check "qt <i>6</i>" instead of leaving the list empty.
    for (int i = 0; i < 5; ++i)
        if (list->Items()->Items()[i].Checked)
            ClickCheck(list, i);
    t.enter(list);
    EXPECT_TRUE(t.row(tags).Values.empty());
    EXPECT_EQ(t.value(tags), "...");
    auto filter = Top();
    // The walk accepts a row with a definition and no values, and gives a condition with an empty
    // value list. Refusing it is left to validatefilter, which has to be called before saving.
    ASSERT_TRUE(t.editor.walktree_new(filter.get(), &t.model, t.top()));
    EXPECT_EQ(filter->Children.GetItem(0)->ValueCount(), 0);
    EXPECT_FALSE(TSmartFeedEditor::validatefilter(filter.get()));
}

// The tags and feeds are read on a worker: the list is shown at once, takes them when they arrive
// with the row's choice checked, and an edit ended before then leaves the row as it was.
TEST(ConditionValueEditor, CheckListsShowAtOnceAndFillWhenTheirItemsArrive) {
    ConditionTree t;
    const int mine = keywordId("mine");
    const QModelIndex tags = t.add(19, {{"mine", mine}});
    const QModelIndex feed = t.add(16, {{"x", -1}});
    const QModelIndex cell = tags.siblingAtColumn(TConditionTreeModel::colValue);
    // The cell is opened by hand here, because the open helper handles events and waits until the
    // list is filled, which would skip the very state under test.
    t.view->setFocus();
    t.view->setCurrentIndex(cell);
    t.view->edit(cell);
    // No event has been handled yet, so nothing has arrived, however quick the worker.
    auto *list = qobject_cast<TConditionCheckList *>(t.view->indexWidget(cell));
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->Loaded());
    EXPECT_EQ(list->Items()->rowCount(), 0);
    // An unfilled list has no checked items, which looks the same as a list the user has emptied.
    // Ending the edit now must not store that, or the row would lose its tag.
    t.enter(list);
    EXPECT_EQ(t.row(tags).Values, (std::vector<valuepairs>{{"mine", mine}})) << "nothing chosen yet";

    list = qobject_cast<TConditionCheckList *>(t.open(tags, TConditionTreeModel::colValue));
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->Loaded());
    EXPECT_EQ(list->Items()->rowCount(), 5);
    EXPECT_EQ(CheckedTexts(list), (std::vector<std::string>{"mine"}));
    QTest::keyClick(list, Qt::Key_Escape);
    QApplication::processEvents();

    // The feed drop-down chooses the row's feed once the feeds are there.
    t.row(feed).Values = {{"Delta", feedId("Delta")}};
    auto *combo = qobject_cast<QComboBox *>(t.open(feed, TConditionTreeModel::colValue));
    ASSERT_NE(combo, nullptr);
    // The four feeds seeded at the start. The row's value was replaced before the cell was opened,
    // so the choice shown comes from the new id.
    EXPECT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->currentText(), "Delta");
    QTest::keyClick(combo, Qt::Key_Escape);
    QApplication::processEvents();
}

// Indented, "Match any of the following rules" is wider than the Field column: it runs on over the
// group row's empty Operator cell instead of being cut there.
TEST(ConditionValueEditor, GroupCaptionsRunOverTheirEmptyCells) {
    ConditionTree t;
    TConditionRowData group;
    group.Kind = cRowGroup;
    group.OperatorCaption = "or";
    // The inner group is indented one level further than the top one, so its caption starts
    // further right. Both rows are checked.
    const QModelIndex inner = t.model.AddRow(t.top(), group);
    t.view->expandAll();
    QApplication::processEvents();
    const QImage shot = t.view->viewport()->grab().toImage();
    for (const QModelIndex &row : {t.top(), inner}) {
        const QRect cell = t.view->visualRect(row.siblingAtColumn(TConditionTreeModel::colOperator));
        // Counts the dark pixels inside the Operator cell. The cell has no text of its own on a
        // group row, so any ink there belongs to the caption running over from the Field column; a
        // caption cut at the column edge would leave the count at 0.
        int ink = 0;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                ink += qGray(shot.pixel(x, y)) < 128;
        EXPECT_GT(ink, 0) << "no text in the Operator cell of the group row at " << cell.top();
    }
}

TEST(ConditionValueEditor, TypedValuesAreKeptToTheirColumns) {
    ConditionTree t;
    // Rating: digits only, seven at most; empty stores 0, "0000000" is 0.
    const QModelIndex rating = t.add(27);
    auto *edit = qobject_cast<QLineEdit *>(t.open(rating, TConditionTreeModel::colValue));
    ASSERT_NE(edit, nullptr);
    // The placeholder is one real space. It opens selected, so the first key typed replaces it and
    // the stored text does not begin with a blank.
    EXPECT_EQ(edit->selectedText(), " ") << "typing would not replace the placeholder";
    QTest::keyClicks(edit, "12a345678");
    // The letter is refused and the typing goes on, then the eighth digit is refused too: of
    // "12a345678" the digits 1 to 7 remain.
    EXPECT_EQ(edit->text(), "1234567");
    t.enter(edit);
    EXPECT_EQ(t.row(rating).Values, (std::vector<valuepairs>{{"1234567", 1234567}}));
    edit = qobject_cast<QLineEdit *>(t.open(rating, TConditionTreeModel::colValue));
    edit->clear();
    t.enter(edit);
    EXPECT_EQ(t.row(rating).Values, (std::vector<valuepairs>{{"0", 0}}));
    // Set directly in the model, to start again from the state of a new row instead of the 0
    // stored by the step before.
    t.row(rating).Values = {{" ", -1}};
    edit = qobject_cast<QLineEdit *>(t.open(rating, TConditionTreeModel::colValue));
    QTest::keyClicks(edit, "0000000");
    t.enter(edit);
    // The text is kept as typed and the number beside it is 0. The filter is built from the
    // number, so the shape checked below ends in "[0]".
    EXPECT_EQ(t.row(rating).Values, (std::vector<valuepairs>{{"0000000", 0}}));
    auto filter = Top();
    ASSERT_TRUE(t.editor.walktree_new(filter.get(), &t.model, t.top()));
    EXPECT_EQ(Shape(filter->Children.GetItem(0)), "6 articles.rating t2 [0]");

    // Text: as typed, at most the column's characters; empty gives the placeholder back.
    struct Case {
        int definition;
        int limit;
    };
    // The author takes 128 characters, the other three text fields 512, so one limit for all would
    // fail at least one of these cases.
    for (const Case &k : {Case{1, 512}, Case{21, 128}, Case{7, 512}, Case{9, 512}}) {
        SCOPED_TRACE("definition " + std::to_string(k.definition));
        const QModelIndex row = t.add(k.definition);
        edit = qobject_cast<QLineEdit *>(t.open(row, TConditionTreeModel::colValue));
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->maxLength(), k.limit);
        edit->selectAll();
        // Twenty keys too many are typed, and what is stored has to stop exactly at the limit: for
        // the author 148 keys leave 128 characters.
        QTest::keyClicks(edit, QString(k.limit + 20, QLatin1Char('x')));
        t.enter(edit);
        EXPECT_EQ(t.row(row).Values.front().Value.size(), k.limit);
        EXPECT_EQ(t.row(row).Values.front().Id, -1);
        edit = qobject_cast<QLineEdit *>(t.open(row, TConditionTreeModel::colValue));
        edit->clear();
        t.enter(edit);
        // Clearing a text does not store an empty string. The row goes back to the placeholder, so
        // it shows "..." again and is refused by the validity test until something is typed.
        EXPECT_EQ(t.row(row).Values, (std::vector<valuepairs>{{" ", -1}}));
    }
}

TEST(ConditionValueEditor, UpAndDownMoveTheTreeUnlessADropDownListIsOpen) {
    ConditionTree t;
    const QModelIndex first = t.add(1, {{"one", -1}});
    const QModelIndex second = t.add(11, {{"Unread", 0}});
    const QModelIndex third = t.add(21, {{"three", -1}});

    // In a text edit: the typed text is stored and the next row's cell is edited.
    auto *edit = qobject_cast<QLineEdit *>(t.open(first, TConditionTreeModel::colValue));
    ASSERT_NE(edit, nullptr);
    QTest::keyClicks(edit, "uno");
    // Down both ends the edit, storing the text, and moves the tree one row on in the same column.
    // The next control then opens through the edit trigger, which is why the following lines find
    // a drop-down already in place.
    QTest::keyClick(edit, Qt::Key_Down);
    QApplication::processEvents();
    EXPECT_EQ(t.view->currentIndex(), second.siblingAtColumn(TConditionTreeModel::colValue));
    EXPECT_EQ(t.row(first).Values.front().Value, "uno");

    // In a closed drop-down: the tree moves instead of the choice.
    auto *combo = qobject_cast<QComboBox *>(t.view->indexWidget(t.view->currentIndex()));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->currentText(), "Unread");
    QTest::keyClick(combo, Qt::Key_Up);
    QApplication::processEvents();
    EXPECT_EQ(t.view->currentIndex(), first.siblingAtColumn(TConditionTreeModel::colValue));
    EXPECT_EQ(t.row(second).Values, (std::vector<valuepairs>{{"Unread", 0}}));

    // In an open list: Down moves within the list; Enter takes the item.
    combo = qobject_cast<QComboBox *>(t.open(second, TConditionTreeModel::colValue));
    ASSERT_NE(combo, nullptr);
    QTest::keyClick(combo, Qt::Key_F4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return combo->view()->isVisible(); }));
    // The key goes to the open list and not to the drop-down, since the list is a window of its
    // own and has the keyboard while it is shown.
    QTest::keyClick(combo->view(), Qt::Key_Down);
    QApplication::processEvents();
    EXPECT_EQ(t.view->currentIndex(), second.siblingAtColumn(TConditionTreeModel::colValue));
    EXPECT_EQ(combo->view()->currentIndex().row(), 1);
    QTest::keyClick(combo->view(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !combo->view()->isVisible(); }));
    EXPECT_EQ(combo->currentText(), "Read");
    // Two Returns are needed: the first takes the item and closes the list, the second ends the
    // edit and writes the row.
    QTest::keyClick(combo, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(t.row(second).Values, (std::vector<valuepairs>{{"Read", 1}}));
    EXPECT_EQ(t.view->currentIndex(), second.siblingAtColumn(TConditionTreeModel::colValue));

    // With Shift the key stays in the control.
    edit = qobject_cast<QLineEdit *>(t.open(third, TConditionTreeModel::colValue));
    ASSERT_NE(edit, nullptr);
    QTest::keyClick(edit, Qt::Key_Up, Qt::ShiftModifier);
    QApplication::processEvents();
    EXPECT_EQ(t.view->currentIndex(), third.siblingAtColumn(TConditionTreeModel::colValue));
    // The same control must still be there, which shows that the edit was not ended and started
    // again at the same cell.
    EXPECT_EQ(t.view->indexWidget(t.view->currentIndex()), edit);
}

TEST(ConditionValueEditor, ACheckListCoversTheWholeHeightOfTheTree) {
    ConditionTree t;
    for (int i = 0; i < 3; ++i)
        t.add(1, {{"x", -1}});
    // The row stands in the middle, with rows above and below it, so a list kept to its own cell
    // or starting at it would not pass for one covering the whole height.
    const QModelIndex tags = t.add(19, {{"linux", keywordId("linux")}});
    t.add(29, {{"1 day", -1440}});
    auto *list = qobject_cast<TConditionCheckList *>(t.open(tags, TConditionTreeModel::colValue));
    ASSERT_NE(list, nullptr);
    const QRect cell = t.view->visualRect(tags.siblingAtColumn(TConditionTreeModel::colValue));
    // Left edge and width come from the value cell, top and height from the viewport. Both
    // rectangles are in viewport coordinates, since the list is a child of the viewport.
    EXPECT_EQ(list->geometry(), QRect(cell.left(), 0, cell.width(), t.view->viewport()->height()));
    EXPECT_EQ(t.link->GetBounds(list), list->geometry());
    EXPECT_EQ(list->parentWidget(), t.view->viewport());
    // Other controls keep to their cell.
    QTest::keyClick(list, Qt::Key_Escape);
    QApplication::processEvents();
    QWidget *edit = t.open(t.model.index(0, 0, t.top()), TConditionTreeModel::colValue);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->geometry(), t.view->visualRect(t.model.index(0, TConditionTreeModel::colValue, t.top())));
}

TEST(ConditionValueEditor, ScreenshotsOfTheControlsOverTheTree) {
    ConditionTree t;
    // The tree reads: title contains "release", and (tag linux or mine, or newer than 2 days), and
    // the feed with markup in its title. -2880 minutes are the 2 days. Together it shows text, a
    // nested group, a check-list value, an age and a feed in one picture.
    auto top = Top();
    Add(top.get(), cFoContains, "articles.title", cFdText, {"release"});
    TFilter *g = Add(top.get(), cFoAnd);
    Add(g, cFoIn, "keywords.id", cFdInteger,
        {std::to_string(keywordId("linux")), std::to_string(keywordId("mine"))});
    Add(g, cFoOr);
    Add(g, cFoGreaterEqual, "articles.created", cFdDateTime, {"-2880"});
    Add(top.get(), cFoAnd);
    Add(top.get(), cFoEqual, "articles.feed_id", cFdInteger,
        {std::to_string(feedId("gamma <b>&amp; & %s</b>"))});
    t.editor.loadfiltertogenerator(top.get(), t.view);
    Shot(&t.window, "smartfeed_conditions");

    const QModelIndex title = t.model.index(0, 0, t.top());
    auto *field = qobject_cast<QComboBox *>(t.open(title, TConditionTreeModel::colField));
    ASSERT_NE(field, nullptr);
    field->showPopup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->view()->isVisible(); }));
    // The view is only the inner part of the drop-down, so its window is passed to get the list
    // with its frame.
    Shot(&t.window, "smartfeed_field_dropdown", field->view()->window());
    // Escape closes the open list first; a second one, sent to the drop-down itself, then ends the
    // edit without storing anything.
    QTest::keyClick(field->view(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !field->view()->isVisible(); }));
    QTest::keyClick(field, Qt::Key_Escape);

    // Rows are counted without the joiners: under the top group the title is 0, the nested group 1
    // and the feed 2. Inside the nested group the tags are 0 and the age is 1.
    const QModelIndex group = t.model.index(1, 0, t.top());
    const QModelIndex tags = t.model.index(0, 0, group);
    auto *list = qobject_cast<TConditionCheckList *>(t.open(tags, TConditionTreeModel::colValue));
    ASSERT_NE(list, nullptr);
    Shot(&t.window, "smartfeed_tag_checklist");
    QTest::keyClick(list, Qt::Key_Escape);

    const QModelIndex age = t.model.index(1, 0, group);
    auto *ages = qobject_cast<QComboBox *>(t.open(age, TConditionTreeModel::colValue));
    ASSERT_NE(ages, nullptr);
    ages->showPopup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ages->view()->isVisible(); }));
    Shot(&t.window, "smartfeed_age_dropdown", ages->view()->window());
    QTest::keyClick(ages->view(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ages->view()->isVisible(); }));
    QTest::keyClick(ages, Qt::Key_Escape);
}
