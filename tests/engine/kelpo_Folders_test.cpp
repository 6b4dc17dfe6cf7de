// The folder tree on real database files: round trips of folders and their filters (weights,
// order, duplicate names, states), moves and deletes, the all-or-nothing save, cycles in stored
// parent links, ids taken from the inserted row, the order of the nested locks, CollectFilters.
#include "kelpo_Folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "kelpo_DbHelper.h"
#include "kelpo_Utilities.h"
#include "kelpo_tables.h"
#include "support/test_database.h"
#include "support/test_support.h"

using namespace kelpo;
using testsupport::Rows;

namespace {

// The engine's insert helper exists for the whole program, as it does in the engine.
class HelperEnvironment : public ::testing::Environment {
public:
    // Runs once before the first test. The lock test reaches for GlobalDbHelper->Lock directly, so
    // the helper must already exist by then.
    void SetUp() override { CreateGlobalDbHelper(); }
    void TearDown() override { FreeGlobalDbHelper(); }
};
// The variable exists only so that its initializer registers the environment before main runs the
// tests. googletest takes ownership of the object and deletes it, so it must not be deleted here.
const ::testing::Environment *const helperEnvironment =
    ::testing::AddGlobalTestEnvironment(new HelperEnvironment);

// A fresh database with the schema.
struct TestDatabase : testsupport::TestDatabase {
    TestDatabase() : testsupport::TestDatabase("folders.fdb") {}
};

// Folder rows as "name<-parent name", in id order ("-" for parent 0).
std::vector<std::string> folderRows(TestDatabase &db) {
    // The left join keeps folders whose parent has no row, and coalesce turns the missing name
    // into "-". With the root stored and "News" below it, the result is "*<--" and "News<-*".
    // Since the order is by id, the list also shows the order in which the rows were inserted.
    std::vector<std::string> out;
    for (const auto &r : db.rows("select f.foldername, coalesce(p.foldername,'-') from folders f "
                                 "left join folders p on p.id=f.parentfolder order by f.id"))
        out.push_back(r[0] + "<-" + r[1]);
    return out;
}

// Builds one node below a filter's top node. Connectors are nodes as well: they pass an empty
// field and no values, and carry their meaning in the operator alone.
TFilter *Condition(TFilterWorkShop *ws, const std::string &field, uint8_t op, uint8_t dataType,
                   const std::vector<std::string> &values) {
    auto *c = new TFilter(ws, false, true);
    c->Field = field;
    c->Operator = op;
    c->DataType = dataType;
    for (const auto &v : values)
        c->AddValue(v);
    return c;
}

// A smart feed "title contains <word> AND unread".
TFilter *SmartFeed(TFolderManagement &m, const std::string &name, int16_t weight = 0,
                   const std::string &word = "news") {
    // The name of the feed lives in the Field of the top node. The AND stands between the two
    // conditions as a sibling, not above them. Once saved, a feed therefore takes 4 rows in
    // sqlfilters (top node and 3 children) and 2 rows in sqlfiltervalues, since AND has no value;
    // the counts in the delete test rest on this.
    auto *top = new TFilter(m.Workshop, false, true);
    top->Field = name;
    top->Weight = weight;
    top->Children.Add(Condition(m.Workshop, "articles.title", cFoContains, cFdText, {word}));
    top->Children.Add(Condition(m.Workshop, "", cFoAnd, cFdText, {}));
    top->Children.Add(Condition(m.Workshop, "articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    return top;
}

// Renders a node and everything below it as text, so that two trees can be compared as strings. A
// plain condition gives field, operator/data type and values, as in "articles.title 9/1 [news]"; a
// connector gives just its word. Children follow in parentheses, separated by "; ".
std::string DescribeNode(TFilter *n) {
    std::string s;
    if (n->Operator == cFoOr || n->Operator == cFoAnd)
        s = n->Operator == cFoOr ? "OR" : "AND";
    else
        s = n->Field + " " + std::to_string(n->Operator) + "/" + std::to_string(n->DataType);
    if (n->ValueCount() > 0) {
        s += " [";
        for (int i = 0; i < n->ValueCount(); ++i)
            s += (i ? "," : "") + n->GetValue(i);
        s += "]";
    }
    if (n->Children.Count() > 0) {
        s += " (";
        for (int i = 0; i < n->Children.Count(); ++i)
            s += (i ? "; " : "") + DescribeNode(n->Children.GetItem(i));
        s += ")";
    }
    return s;
}

// The tree as indented lines: "name wN sN" per folder, "~ filter wN: conditions" per filter.
std::string Describe(TFolder *f, int depth = 0) {
    // Each level indents by two spaces. The state is part of the text, so comparing two
    // descriptions also compares which folders still wait to be saved; "s0" is a clean folder. A
    // folder's filters are listed before its sub-folders.
    std::string pad(static_cast<size_t>(depth) * 2, ' ');
    std::string s = pad + f->Name + " w" + std::to_string(f->Weight) + " s" + std::to_string(f->State) + "\n";
    for (TFilter *filter : f->Filters) {
        s += pad + "  ~ " + filter->Field + " w" + std::to_string(filter->Weight) + ":";
        for (int i = 0; i < filter->Children.Count(); ++i)
            s += (i ? "; " : " ") + DescribeNode(filter->Children.GetItem(i));
        s += "\n";
    }
    for (int i = 0; i < f->SubFolderCount(); ++i)
        s += Describe(f->GetSubFolder(i), depth + 1);
    return s;
}

// Looks at direct children only and returns the first one with that name, or null when there is
// none.
TFolder *Child(TFolder *f, const std::string &name) {
    for (int i = 0; i < f->SubFolderCount(); ++i)
        if (f->GetSubFolder(i)->Name == name)
            return f->GetSubFolder(i);
    return nullptr;
}

// The weight goes straight into the field before the folder is attached. The check has to be
// EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
// returns something.
TFolder *AddNew(TFolderManagement &m, TFolder *parent, const std::string &name, int16_t weight = 0) {
    TFolder *f = m.NewFolder(name);
    f->Weight = weight;
    EXPECT_TRUE(parent->AddSubFolder(f));
    return f;
}

// Every folder and filter node of the tree, for checks over all of them.
void ForEachFolder(TFolder *f, const std::function<void(TFolder *)> &fn) {
    // A folder is visited before its sub-folders, so fn sees parents first.
    fn(f);
    for (int i = 0; i < f->SubFolderCount(); ++i)
        ForEachFolder(f->GetSubFolder(i), fn);
}
// Visits the top node first, then each child's whole branch in order. Two filters of the same
// shape give the same sequence, which lets a caller compare them position by position.
void ForEachNode(TFilter *n, const std::function<void(TFilter *)> &fn) {
    fn(n);
    for (int i = 0; i < n->Children.Count(); ++i)
        ForEachNode(n->Children.GetItem(i), fn);
}

// Turns an exception into its text, so a refusal can be compared like any other value. "<no
// error>" marks a call that returned normally; something thrown that does not derive from
// std::exception passes through and fails the test.
std::string MessageOf(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no error>";
}

// One database file serves the whole suite, and the tables are emptied before each test. Triggers,
// exceptions, tables and generators that a test creates are not removed by this, so each test has
// to drop its own.
class FolderTreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db = new TestDatabase(); }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }
    // Values go before filters and filters before folders, from the dependent rows up. Deleting
    // rows does not reset the id generators, so ids keep growing from test to test and the tests
    // read them from the objects instead of expecting fixed numbers. Tests that loop over cases
    // call this themselves to start each case on empty tables.
    void SetUp() override {
        for (const char *sql : {"delete from sqlfiltervalues", "delete from sqlfilters",
                                "delete from folders", "delete from variables where type_='folder'"})
            db->exec(sql);
    }
    // A manager with a stored, empty root.
    std::unique_ptr<TFolderManagement> Manager() {
        // On emptied tables LoadTree leaves a root in state cFolderNew with Id 0, and its row is
        // written by the first SaveTree. On a filled database the same call reads the stored tree,
        // which the last test uses.
        auto m = std::make_unique<TFolderManagement>(&db->conn);
        m->LoadTree();
        return m;
    }
    static TestDatabase *db;
};
// A static data member needs this one definition outside the class; SetUpTestSuite gives it its
// object.
TestDatabase *FolderTreeTest::db = nullptr;

} // namespace

// ---------------------------------------------------------------------------------------------
// Round trips

TEST_F(FolderTreeTest, TreeRoundTripsWithWeightsOrderDuplicateNamesAndFilters) {
    auto m = Manager();
    TFolder *root = m->RootFolder();
    TFolder *news = AddNew(*m, root, "News", 5);
    TFolder *blogs = AddNew(*m, root, "Blogs", 0);
    AddNew(*m, root, "Misc", 5);
    TFolder *personal = AddNew(*m, blogs, "Personal", 2);
    ASSERT_TRUE(news->AddFilter(SmartFeed(*m, "Tech", 0, "rust")));
    // The second "Tech" in the same folder has to be stored under another name; the expected text
    // below shows it as "Tech (1)".
    ASSERT_TRUE(news->AddFilter(SmartFeed(*m, "Tech", 2, "go")));
    ASSERT_TRUE(news->AddFilter(SmartFeed(*m, "Sport", 5, "ball")));
    ASSERT_TRUE(personal->AddFilter(SmartFeed(*m, "Diary", 0, "me")));
    m->SaveTree();

    // Everything stored is clean and carries the id of its own row.
    ForEachFolder(root, [&](TFolder *f) {
        EXPECT_EQ(f->State, cFolderClean) << f->Name;
        // Asking for id and name together shows that the folder holds the id of its own row; an id
        // taken from a neighbour's row would find another name and count 0.
        EXPECT_EQ(db->count("select count(*) from folders where id=? and foldername=?",
                            {std::to_string(f->Id), f->Name}),
                  1)
            << f->Name;
        for (TFilter *filter : f->Filters)
            EXPECT_EQ(db->count("select count(*) from sqlfilters where id=? and folderid=? and parent_node=0",
                                {std::to_string(filter->Id), std::to_string(f->Id)}),
                      1)
                << filter->Field;
    });
    // Personal comes before Misc because the whole branch of Blogs is saved before the next child
    // of the root.
    EXPECT_EQ(folderRows(*db),
              (std::vector<std::string>{"*<--", "News<-*", "Blogs<-*", "Personal<-Blogs", "Misc<-*"}))
        << "inserted depth first";

    // Heaviest first, weight 0 before all others, ties by id; conditions and values come back.
    const std::string cond = " AND; articles.readstatus 3/2 [0]";
    // Blogs has weight 0 and leads. News and Misc both weigh 5, and News has the lower id. Among
    // the filters of News the order is Tech with 0, Sport with 5, then "Tech (1)" with 2.
    const std::string expected = "* w0 s0\n"
                                 "  Blogs w0 s0\n"
                                 "    Personal w2 s0\n"
                                 "      ~ Diary w0: articles.title 9/1 [me];" +
                                 cond +
                                 "\n"
                                 "  News w5 s0\n"
                                 "    ~ Tech w0: articles.title 9/1 [rust];" +
                                 cond +
                                 "\n"
                                 "    ~ Sport w5: articles.title 9/1 [ball];" +
                                 cond +
                                 "\n"
                                 "    ~ Tech (1) w2: articles.title 9/1 [go];" +
                                 cond +
                                 "\n"
                                 "  Misc w5 s0\n";
    // A second manager shares nothing with the first but the connection, so all it shows has been
    // read from the database.
    TFolderManagement second(&db->conn);
    second.LoadTree();
    EXPECT_TRUE(second.Loaded);
    EXPECT_EQ(Describe(second.RootFolder()), expected);
    EXPECT_EQ(second.RootFolder()->Id, root->Id);
    ForEachFolder(second.RootFolder(), [&](TFolder *f) {
        for (TFilter *filter : f->Filters) {
            EXPECT_EQ(filter->FolderId, f->Id);
            EXPECT_TRUE(filter->WriteThrough) << "filters of the tree store their setter changes";
        }
    });

    // Changes made on the loaded tree: rename, reweigh, move, drop a filter, add one.
    TFolder *misc = Child(second.RootFolder(), "Misc");
    TFolder *blogs2 = Child(second.RootFolder(), "Blogs");
    TFolder *news2 = Child(second.RootFolder(), "News");
    misc->SetName("Other");
    blogs2->SetWeight(9);
    // The move takes the folder's filter along: Diary turns up below News in the expected text of
    // the third load.
    Child(blogs2, "Personal")->MoveTo(news2);
    // Index 1 follows the loaded order Tech, Sport, "Tech (1)", not the order in which the filters
    // were added by weight. The ASSERT on the name keeps the test from deleting the wrong filter
    // if that order changes.
    TFilter *sport = news2->GetFilter(1);
    ASSERT_EQ(sport->Field, "Sport");
    // DeleteFilter takes the pointer by reference and sets it to null, so the caller is not left
    // holding a freed filter.
    news2->DeleteFilter(sport);
    EXPECT_EQ(sport, nullptr);
    // The folder now called Other has no "Tech" of its own, so the name stays as it is although
    // News has one.
    misc->AddFilter(SmartFeed(second, "Tech", 0, "c"));
    second.SaveTree();

    TFolderManagement third(&db->conn);
    third.LoadTree();
    // Blogs now weighs 9 and comes first; News and Other keep their order by id.
    EXPECT_EQ(Describe(third.RootFolder()), "* w0 s0\n"
                                            "  Blogs w9 s0\n"
                                            "  News w5 s0\n"
                                            "    ~ Tech w0: articles.title 9/1 [rust];" +
                                                cond +
                                                "\n"
                                                "    ~ Tech (1) w2: articles.title 9/1 [go];" +
                                                cond +
                                                "\n"
                                                "    Personal w2 s0\n"
                                                "      ~ Diary w0: articles.title 9/1 [me];" +
                                                cond +
                                                "\n"
                                                "  Other w5 s0\n"
                                                "    ~ Tech w0: articles.title 9/1 [c];" +
                                                cond + "\n");
    // Counting by name over the whole table also finds a row that lost its folder but was left
    // behind; the description of the tree would not show such a row.
    EXPECT_EQ(db->count("select count(*) from sqlfilters where parent_node=0 and field='Sport'"), 0);
}

TEST_F(FolderTreeTest, ADatabaseWithoutRootGetsItOnTheNextSave) {
    // This test does without Manager() to look at the root between loading and saving.
    TFolderManagement m(&db->conn);
    m.LoadTree();
    EXPECT_EQ(m.RootFolder()->State, cFolderNew);
    EXPECT_EQ(m.RootFolder()->Id, 0);
    EXPECT_EQ(m.RootFolder()->Name, "*");
    m.SaveTree();
    Rows r = db->rows("select id, parentfolder, foldername from folders");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][1], "0");
    EXPECT_EQ(r[0][2], "*");
    EXPECT_EQ(std::to_string(m.RootFolder()->Id), r[0][0]);
    EXPECT_EQ(m.RootFolder()->State, cFolderClean);

    // Loading again finds the stored root with the same id and in the clean state, so a further
    // save has no reason to insert a second one.
    TFolderManagement again(&db->conn);
    again.LoadTree();
    EXPECT_EQ(again.RootFolder()->State, cFolderClean);
    EXPECT_EQ(again.RootFolder()->Id, m.RootFolder()->Id);
}

TEST_F(FolderTreeTest, StatesFollowTheChangesMade) {
    auto m = Manager();
    TFolder *root = m->RootFolder();
    TFolder *a = AddNew(*m, root, "A");
    TFolder *b = AddNew(*m, root, "B");
    TFolder *a1 = AddNew(*m, a, "A1");
    EXPECT_EQ(a->State, cFolderNew) << "a new folder stays new when a child is attached";
    m->SaveTree();
    ForEachFolder(root, [](TFolder *f) { EXPECT_EQ(f->State, cFolderClean) << f->Name; });

    // The setters compare before they mark. Without that, writing back unchanged values would turn
    // clean folders into modified ones and cause needless updates.
    a->SetName("A");
    a->SetWeight(0);
    EXPECT_EQ(a->State, cFolderClean) << "setting the same values changes nothing";
    a->SetWeight(4);
    EXPECT_EQ(a->State, cFolderModified);

    // The move marks the moved folder and its new parent. The old parent tells nothing here, since
    // A was already modified by its new weight.
    a1->MoveTo(b);
    EXPECT_EQ(a1->State, cFolderModified);
    EXPECT_EQ(b->State, cFolderModified);
    EXPECT_EQ(a1->Parent, b);
    EXPECT_EQ(a->SubFolderCount(), 0);
    EXPECT_EQ(root->State, cFolderClean) << "the root was not touched";
    m->SaveTree();
    // A1 is listed before B although it now lies below it: ids were given in the first save, in
    // the order A, A1, B, and a move keeps the id.
    EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--", "A<-*", "A1<-B", "B<-*"}));
    EXPECT_EQ(db->count("select weight from folders where foldername='A'"), 4);

    // AddSubFolder of a folder with another parent moves it.
    EXPECT_TRUE(a->AddSubFolder(a1));
    EXPECT_EQ(a1->Parent, a);
    EXPECT_EQ(a->State, cFolderModified);
    EXPECT_EQ(b->SubFolderCount(), 0);
    EXPECT_TRUE(a->AddFilter(SmartFeed(*m, "F")));
    m->SaveTree();
    EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--", "A<-*", "A1<-A", "B<-*"}));
    // The filter was added to a folder that already had a row, so its own row must carry that
    // folder's id.
    EXPECT_EQ(db->count("select count(*) from sqlfilters where parent_node=0 and folderid=?",
                        {std::to_string(a->Id)}),
              1);
}

TEST_F(FolderTreeTest, AModifiedFolderWithoutIdIsNotWritten) {
    auto m = Manager();
    TFolder *ghost = AddNew(*m, m->RootFolder(), "Ghost");
    // Forces a combination that normal use does not give: marked as stored and changed, but with
    // Id 0. The save passes over such a folder without an error and leaves its state alone, so
    // just the root's row appears.
    ghost->State = cFolderModified;
    m->SaveTree();
    EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--"}));
    EXPECT_EQ(ghost->State, cFolderModified);
    EXPECT_EQ(ghost->Id, 0);
}

// ---------------------------------------------------------------------------------------------
// Duplicate names of new filters

TEST_F(FolderTreeTest, NewFiltersRepeatingANameInOneSaveAreNumbered) {
    auto m = Manager();
    TFolder *one = AddNew(*m, m->RootFolder(), "One");
    TFolder *two = AddNew(*m, m->RootFolder(), "Two");
    m->SaveTree();
    // This "A" is saved first, on its own, so that the next save meets one stored filter and new
    // ones with the same name.
    TFilter *stored = SmartFeed(*m, "A");
    one->AddFilter(stored);
    m->SaveTree();

    // "Aq" and "Ba" share their 32-bit hash value; they are two names all the same. Letter case
    // counts; a filter stored before is not compared; the count runs over the whole call.
    ASSERT_EQ(StringHash("Aq"), StringHash("Ba"));
    for (const char *name : {"A", "A", "B", "B", "Aq", "Ba", "News", "news", "B"})
        one->AddFilter(SmartFeed(*m, name));
    for (const char *name : {"B", "B"})
        two->AddFilter(SmartFeed(*m, name));
    m->SaveTree();

    std::vector<std::string> names;
    for (TFilter *f : one->Filters)
        names.push_back(f->Field);
    // Traced: the stored A is left out of the comparison, so the first new A keeps its name and
    // the next becomes "A (1)". The counter then goes on across names: the second B is "B (2)",
    // not "B (1)", and the last B is "B (3)". "Aq" and "Ba" stay as they are, as do "News" and
    // "news".
    EXPECT_EQ(names, (std::vector<std::string>{"A", "A", "A (1)", "B", "B (2)", "Aq", "Ba", "News", "news",
                                               "B (3)"}));
    EXPECT_EQ(two->Filters[0]->Field, "B");
    EXPECT_EQ(two->Filters[1]->Field, "B (1)") << "each folder's save counts on its own";
    // The numbered names must have reached the rows too, not just the objects in memory.
    for (TFilter *f : one->Filters)
        EXPECT_EQ(db->count("select count(*) from sqlfilters where id=? and field=?",
                            {std::to_string(f->Id), f->Field}),
                  1)
            << f->Field;
}

// ---------------------------------------------------------------------------------------------
// Deleting

TEST_F(FolderTreeTest, DeletingAFolderRemovesItsSubFoldersFiltersRowsAndCounts) {
    auto m = Manager();
    TFolder *parent = AddNew(*m, m->RootFolder(), "Parent");
    TFolder *s1 = AddNew(*m, parent, "S1");
    TFolder *s2 = AddNew(*m, parent, "S2");
    TFolder *keep = AddNew(*m, m->RootFolder(), "Keep");
    parent->AddFilter(SmartFeed(*m, "P"));
    s1->AddFilter(SmartFeed(*m, "F1"));
    s2->AddFilter(SmartFeed(*m, "F2"));
    keep->AddFilter(SmartFeed(*m, "K"));
    m->SaveTree();
    // Each folder gets a stored unread count, so the test can see that deleting a folder removes
    // its count and leaves the count of Keep.
    for (TFolder *f : {parent, s1, s2, keep})
        db->exec(
            "insert into Variables(itemId,type_,variableName_,value_) values(?,'folder','unreadcount','3')",
            {std::to_string(f->Id)});
    // The order the rows go in.
    db->exec("create table folder_dellog (seq integer, folder_id integer)");
    db->exec("create generator folder_dellog_gen");
    // The trigger writes down each deleted folder id with a running number from its own generator,
    // since the rows themselves are gone by the time the test looks.
    db->exec("create trigger folder_dellog_trig for folders active after delete position 0 as begin "
             "insert into folder_dellog values (gen_id(folder_dellog_gen,1), old.id); end");
    // The ids are copied out now because Delete frees these three objects.
    const std::string parentId = std::to_string(parent->Id), s1Id = std::to_string(s1->Id),
                      s2Id = std::to_string(s2->Id);

    int live = TFolder::Live();
    parent->Delete();
    EXPECT_EQ(TFolder::Live(), live - 3) << "the folder and both sub-folders are freed";
    EXPECT_EQ(m->RootFolder()->SubFolderCount(), 1);
    EXPECT_EQ(m->RootFolder()->GetSubFolder(0), keep);

    Rows order = db->rows("select folder_id from folder_dellog order by seq");
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0][0], s2Id) << "sub-folders go last first, before their parent";
    EXPECT_EQ(order[1][0], s1Id);
    EXPECT_EQ(order[2][0], parentId);
    EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--", "Keep<-*"}));
    // All four feeds together had 16 rows; the 4 of K remain. The 2 values checked below are K's
    // word and its read status.
    EXPECT_EQ(db->count("select count(*) from sqlfilters"), 4) << "only K's top node and 3 conditions";
    EXPECT_EQ(db->count("select count(*) from sqlfilters where parent_node=0 and field='K'"), 1);
    EXPECT_EQ(db->count("select count(*) from sqlfiltervalues"), 2);
    Rows counts = db->rows("select itemId from Variables where type_='folder'");
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0][0], std::to_string(keep->Id));

    // The trigger goes first because it depends on the table and the generator. The database is
    // shared by the suite, so leaving them would disturb later tests.
    db->exec("drop trigger folder_dellog_trig");
    db->exec("drop table folder_dellog");
    db->exec("drop generator folder_dellog_gen");
}

TEST_F(FolderTreeTest, DeletingTheRootEmptiesItAndKeepsItsRow) {
    auto m = Manager();
    TFolder *root = m->RootFolder();
    // The inner call returns A, which becomes the parent of A1, so the root has to empty two
    // levels.
    AddNew(*m, AddNew(*m, root, "A"), "A1");
    root->AddFilter(SmartFeed(*m, "R"));
    m->SaveTree();
    int32_t rootId = root->Id;
    root->Delete();
    // The root is the one folder that survives its own Delete: same object, same id, same row.
    // Sub-folders and filters go as with other folders.
    EXPECT_EQ(m->RootFolder(), root);
    EXPECT_EQ(root->Id, rootId);
    EXPECT_EQ(root->State, cFolderClean);
    EXPECT_EQ(root->SubFolderCount(), 0);
    EXPECT_EQ(root->FilterCount(), 0);
    EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--"}));
    EXPECT_EQ(db->count("select count(*) from sqlfilters"), 0);
}

TEST_F(FolderTreeTest, FiltersAreDeletedAndMovedOneByOne) {
    auto m = Manager();
    TFolder *a = AddNew(*m, m->RootFolder(), "A");
    TFolder *b = AddNew(*m, m->RootFolder(), "B");
    TFilter *f1 = SmartFeed(*m, "F1");
    TFilter *f2 = SmartFeed(*m, "F2");
    a->AddFilter(f1);
    a->AddFilter(f2);
    // AddFilter answers a duplicate or a null with false and does not throw.
    EXPECT_FALSE(a->AddFilter(f1)) << "already in the folder";
    EXPECT_FALSE(a->AddFilter(nullptr));
    m->SaveTree();

    EXPECT_FALSE(a->MoveFilter(nullptr, b));
    EXPECT_FALSE(a->MoveFilter(f1, nullptr));
    EXPECT_FALSE(b->MoveFilter(f1, a)) << "B has no filters";
    // The filter's FolderId changes at once, and marking the target as modified makes the next
    // save visit it. The row is looked up by the filter's id, which shows that it was moved and
    // not inserted anew.
    EXPECT_TRUE(a->MoveFilter(f1, b));
    EXPECT_EQ(a->State, cFolderClean) << "the source is not marked";
    EXPECT_EQ(b->State, cFolderModified);
    EXPECT_EQ(f1->FolderId, b->Id);
    m->SaveTree();
    EXPECT_EQ(db->count("select folderid from sqlfilters where id=?", {std::to_string(f1->Id)}), b->Id);

    // The id is needed after DeleteFilter has freed the filter and set f2 to null.
    const std::string f2Id = std::to_string(f2->Id);
    a->DeleteFilter(f2);
    EXPECT_EQ(f2, nullptr);
    EXPECT_EQ(a->FilterCount(), 0);
    // The second condition covers the children: the three nodes below the top one carry its id as
    // parent_node, so none may be left without its filter.
    EXPECT_EQ(db->count("select count(*) from sqlfilters where id=? or parent_node=?", {f2Id, f2Id}), 0);
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST_F(FolderTreeTest, RefusalsCarryTheirMessages) {
    auto m = Manager();
    TFolder *root = m->RootFolder();
    TFolder *a = AddNew(*m, root, "A");
    TFolder *a1 = AddNew(*m, a, "A1");
    // This filter is never added to a folder, so the test owns it and deletes it after the cases
    // have run.
    TFilter *foreign = SmartFeed(*m, "Foreign");
    // These two folders live on the stack. That works because each attempt to attach one is
    // refused; a folder that went into the tree would be freed by it.
    TFolder orphan(nullptr, "Orphan");
    TFolder unnamed(m.get(), "");
    struct Case {
        const char *what;
        std::function<void()> run;
        const char *message;
    } cases[] = {
        {"nil sub-folder", [&] { root->SubFolders.Add(nullptr); }, "Folder is unassigned"},
        {"sub-folder without name", [&] { root->SubFolders.Add(&unnamed); }, "Folder has no name"},
        {"attach without name", [&] { root->AddSubFolder(&unnamed); }, "Folder has no name"},
        {"sub-folder index", [&] { root->GetSubFolder(5); }, "Invalid item index"},
        {"filter index", [&] { a->GetFilter(-1); }, "Invalid item index"},
        {"move to nil", [&] { a->MoveTo(nullptr); }, "Folder not found !"},
        {"move unattached", [&] { orphan.MoveTo(a); }, "Folder not found !"},
        {"move below itself", [&] { a->MoveTo(a1); }, "Folder not found !"},
        {"move into itself", [&] { a->MoveTo(a); }, "Folder not found !"},
        {"filter of another folder", [&] { a->DeleteFilter(foreign); }, "Filter class not found"},
        {"delete without manager", [&] { orphan.Delete(); },
         "Can't perform this operation ! Managment class is missing"},
        {"filter delete without manager", [&] { orphan.DeleteFilter(foreign); },
         "Can't perform this operation ! Managment class is missing"},
    };
    // The cases share one tree, so each refusal has to leave it as it was; the parent checks
    // further down confirm that.
    for (const Case &c : cases)
        EXPECT_EQ(MessageOf(c.run), c.message) << c.what;
    // Where MoveTo throws, AddSubFolder returns false for the same kind of target.
    EXPECT_FALSE(a1->AddSubFolder(a)) << "an ancestor below its descendant would be a cycle";
    EXPECT_FALSE(a->AddSubFolder(a));
    EXPECT_FALSE(a->AddSubFolder(nullptr));
    EXPECT_EQ(a1->Parent, a);
    EXPECT_EQ(a->Parent, root);
    delete foreign;

    // A new folder that already has an id cannot be inserted.
    a->Id = 77;
    EXPECT_EQ(MessageOf([&] { m->SaveTree(); }), "Failed to save folder");
}

// ---------------------------------------------------------------------------------------------
// A failed save

TEST_F(FolderTreeTest, AFailedSaveChangesNothingAndIsReported) {
    // Each cause strikes after other folders and filters of the same save were inserted.
    struct Case {
        const char *what;
        // Puts the fault into folder C, the last child of the root. A, B and their filters come
        // before it in the depth-first save, so there is work to undo when C fails.
        std::function<void(TFolderManagement &, TFolder *)> breakIt;
        std::function<void(TFolderManagement &, TFolder *)> mendIt;
        const char *message; // empty: the database's own text
    } cases[] = {
        {"empty folder name on insert", [](TFolderManagement &, TFolder *c) { c->SetName(""); },
         [](TFolderManagement &, TFolder *c) { c->SetName("C"); }, "Failed to save folder"},
        {"filter insert refused by the database",
         [this](TFolderManagement &m, TFolder *c) {
             db->exec("create exception folder_test_refused 'refused'");
             // The database itself refuses the row, so the failure comes from inside a filter's
             // insert, with an error text the engine does not make. Only a filter named 'poison'
             // sets it off.
             db->exec("create trigger folder_test_refuse for sqlfilters active before insert position 0 as "
                      "begin if (new.field='poison') then exception folder_test_refused; end");
             c->AddFilter(SmartFeed(m, "poison"));
         },
         [this](TFolderManagement &, TFolder *) {
             db->exec("drop trigger folder_test_refuse");
             db->exec("drop exception folder_test_refused");
         },
         ""},
    };
    for (const Case &c : cases) {
        // googletest calls SetUp once per test, not per case, so the tables are emptied here by
        // hand.
        SetUp();
        auto m = Manager();
        TFolder *root = m->RootFolder();
        TFolder *stored = AddNew(*m, root, "Stored");
        m->SaveTree();
        // A stored folder with a pending rename puts an update into the failing save as well as
        // inserts. Its row must keep the old name.
        stored->SetName("Renamed");
        TFolder *a = AddNew(*m, root, "A");
        TFolder *b = AddNew(*m, a, "B");
        a->AddFilter(SmartFeed(*m, "X"));
        // The repeated name matters: the save renames the second one to "X (1)", and after the
        // failure it must read "X" again in memory.
        a->AddFilter(SmartFeed(*m, "X"));
        b->AddFilter(SmartFeed(*m, "Y"));
        TFolder *cf = AddNew(*m, root, "C");
        c.breakIt(*m, cf);
        // Taken just before the failing save. The text holds names, weights and states, so
        // comparing it afterwards shows whether any change made to the objects during the save was
        // left in place.
        const std::string before = Describe(root);
        const std::vector<std::string> rowsBefore = folderRows(*db);

        std::string message = MessageOf([&] { m->SaveTree(); });
        EXPECT_NE(message, "<no error>") << c.what << ": the failure is reported";
        // An empty expected text means that just the fact of a failure is checked, since the
        // wording belongs to the database.
        if (*c.message) {
            EXPECT_EQ(message, c.message) << c.what;
        }
        EXPECT_EQ(folderRows(*db), rowsBefore) << c.what;
        EXPECT_EQ(db->count("select count(*) from sqlfilters"), 0) << c.what;
        EXPECT_EQ(Describe(root), before) << c.what << ": names and states as before";
        for (TFolder *f : {a, b, cf})
            EXPECT_EQ(f->Id, 0) << c.what << ": " << f->Name << " keeps no id of a rolled-back row";
        EXPECT_EQ(stored->State, cFolderModified) << c.what;
        // Conditions below a filter are rows with ids of their own, so every node is checked and
        // not just the top ones. A leftover id would point to a row that was rolled back.
        ForEachFolder(root, [&](TFolder *f) {
            for (TFilter *filter : f->Filters)
                ForEachNode(filter, [&](TFilter *n) { EXPECT_EQ(n->Id, 0) << c.what << ": " << n->Field; });
        });

        // Mended, the same tree saves whole.
        c.mendIt(*m, cf);
        // This second save is the proof that the rollback in memory was complete: with a leftover
        // id or a state wrongly set to clean, a folder would be refused or passed over.
        m->SaveTree();
        EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--", "Renamed<-*", "A<-*", "B<-A", "C<-*"}))
            << c.what;
        EXPECT_EQ(a->Filters[1]->Field, "X (1)") << c.what;
        TFolderManagement check(&db->conn);
        check.LoadTree();
        // The two texts can be compared directly because all weights are 0: the loaded order is
        // then by id, which equals the order of insertion.
        EXPECT_EQ(Describe(check.RootFolder()), Describe(root)) << c.what;
    }
}

TEST_F(FolderTreeTest, AFailedDeleteLeavesTheFolderInPlace) {
    auto m = Manager();
    TFolder *a = AddNew(*m, m->RootFolder(), "A");
    AddNew(*m, a, "A1");
    m->SaveTree();
    db->exec("create exception folder_test_nodelete 'kept'");
    // Only A is protected. Its sub-folder A1 is deleted first, so its row is already gone when the
    // refusal comes, and the test can see that it returns.
    db->exec("create trigger folder_test_keep for folders active before delete position 0 as "
             "begin if (old.foldername='A') then exception folder_test_nodelete; end");
    int live = TFolder::Live();
    EXPECT_NE(MessageOf([&] { a->Delete(); }), "<no error>");
    // An unchanged count means that no folder object was freed, so the pointers a and its child
    // can still be used in the checks that follow.
    EXPECT_EQ(TFolder::Live(), live);
    EXPECT_EQ(a->State, cFolderClean);
    EXPECT_EQ(a->GetSubFolder(0)->State, cFolderClean);
    EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--", "A<-*", "A1<-A"}));
    db->exec("drop trigger folder_test_keep");
    db->exec("drop exception folder_test_nodelete");
    // With the trigger gone the same object can be deleted normally, which shows that the failed
    // attempt left it usable.
    a->Delete();
    EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--"}));
}

// ---------------------------------------------------------------------------------------------
// Stored parent links that run in a circle

TEST_F(FolderTreeTest, ACycleInStoredParentLinksEndsTheWalk) {
    // Only a row with id 0 can close a circle reachable from the root: its children are the rows
    // whose parent is 0, the root among them.
    struct Case {
        const char *what;
        std::function<void()> seed;
        const char *expected;
    } cases[] = {
        {"row 0 below the stored root",
         [this] {
             db->exec("insert into folders(parentfolder,foldername) values(0,'*')");
             // The select fetches the root's generated id, so that row 0 becomes its child. The
             // children of row 0 are the rows with parent 0, which leads back to the root: the
             // circle is root, zero, root. The expected text shows zero with nothing below it.
             db->exec("insert into folders(id,parentfolder,foldername) select 0,id,'zero' from folders "
                      "where foldername='*'");
         },
         "* w0 s0\n  zero w0 s0\n"},
        {"row 0 its own parent, no stored root",
         [this] {
             // Row 0 is its own parent and also that of 'top', so going down into 'loop' would
             // meet both again. Each is expected once, directly below the root.
             db->exec("insert into folders(id,parentfolder,foldername) values(0,0,'loop')");
             db->exec("insert into folders(parentfolder,foldername) values(0,'top')");
         },
         "* w0 s0\n  loop w0 s0\n  top w0 s0\n"},
    };
    for (const Case &c : cases) {
        SetUp();
        c.seed();
        TFolderManagement m(&db->conn);
        // Returning at all is half of the test; a walk without a stop would keep going round the
        // circle.
        m.LoadTree();
        EXPECT_EQ(Describe(m.RootFolder()), c.expected) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Ids

TEST_F(FolderTreeTest, ANewFolderTakesTheIdOfItsOwnRow) {
    // Something else moving the generator between the insert and a read-back of the generator.
    db->exec("create trigger folder_test_bump for folders active after insert position 0 as "
             "declare n integer; begin n = gen_id(folders_id_gen, 10); end");
    // Both ways of inserting are tried, with the global helper and without it, as each has to find
    // the new id.
    for (bool withHelper : {true, false}) {
        SetUp();
        if (!withHelper)
            FreeGlobalDbHelper();
        auto m = Manager();
        m->SaveTree();
        TFolder *a = AddNew(*m, m->RootFolder(), "A");
        TFolder *a1 = AddNew(*m, a, "A1");
        m->SaveTree();
        // The helper is put back as soon as the save is done, because the next tests and the final
        // clean-up of the program expect it.
        if (!withHelper)
            CreateGlobalDbHelper();
        for (TFolder *f : {m->RootFolder(), a, a1})
            EXPECT_EQ(db->count("select count(*) from folders where id=? and foldername=?",
                                {std::to_string(f->Id), f->Name}),
                      1)
                << f->Name << (withHelper ? " (helper)" : " (no helper)");
        // The parent names add a second check: A1 is stored with the id held by A, so a wrong id
        // there would show up as "A1<--".
        EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--", "A<-*", "A1<-A"}));
    }
    db->exec("drop trigger folder_test_bump");
}

TEST_F(FolderTreeTest, LongFolderNamesAreCut) {
    auto m = Manager();
    // 600 letters make 1200 bytes. The expected 512 is a number of characters, so a cut by bytes
    // would leave fewer letters and could split one in half.
    std::string longName;
    for (int i = 0; i < 600; ++i)
        longName += "\xc3\xa9"; // é, two bytes each
    TFolder *f = AddNew(*m, m->RootFolder(), longName);
    m->SaveTree();
    EXPECT_EQ(db->count("select char_length(foldername) from folders where id=?", {std::to_string(f->Id)}),
              512);
    // The added letter makes the name differ from the one set before, so the folder is marked as
    // modified and the second save goes through the update, which has to cut as well.
    f->SetName(longName + "x");
    m->SaveTree();
    EXPECT_EQ(db->count("select char_length(foldername) from folders where id=?", {std::to_string(f->Id)}),
              512);
}

// ---------------------------------------------------------------------------------------------
// Locks

TEST_F(FolderTreeTest, NestedLocksAreTakenFolderTreeThenFilterThenHelper) {
    auto m = Manager();
    AddNew(*m, m->RootFolder(), "Locked");
    // Holding the helper's lock here stops the save in the other thread at its first insert, so
    // the locks it has taken up to that point can be observed.
    std::unique_lock<std::recursive_mutex> helperLock(GlobalDbHelper->Lock);
    // The async policy forces a real second thread. Run in this thread, the save would pass
    // straight through the recursive locks and nothing could be seen.
    auto saving = std::async(std::launch::async, [&] { m->SaveTree(); });
    // The save needs the helper's lock for its insert; before it waits there it must hold the
    // folder tree's lock and the global filter lock.
    bool heldBoth = false;
    // If the locks are not both held while the save waits, the loop ends after 20 seconds and the
    // test fails instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!heldBoth && std::chrono::steady_clock::now() < deadline) {
        // A lock that can be taken is given back at once, so that the probe does not hold up the
        // save it watches.
        bool folderFree = m->TryLock();
        if (folderFree)
            m->Unlock();
        bool filterFree = GlobalFilterLock.try_lock();
        if (filterFree)
            GlobalFilterLock.unlock();
        // Both locks have to be seen as taken in the same round; finding one now and the other
        // later would not show that they are nested.
        heldBoth = !folderFree && !filterFree;
        if (!heldBoth)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The order matters: the save waits for this lock, so calling get() before the unlock would
    // block for good. get() also passes on an exception thrown by the save.
    helperLock.unlock();
    saving.get();
    EXPECT_TRUE(heldBoth);
    // The connection is used from this thread again only after the save has finished.
    EXPECT_EQ(folderRows(*db), (std::vector<std::string>{"*<--", "Locked<-*"}));
}

// ---------------------------------------------------------------------------------------------
// CollectFilters

TEST_F(FolderTreeTest, CollectFiltersGathersAFolderDepthFirst) {
    TFolderManagement fresh(&db->conn);
    EXPECT_EQ(fresh.CollectFilters(nullptr), nullptr) << "nothing before the tree is loaded";

    auto m = Manager();
    TFolder *root = m->RootFolder();
    TFolder *top = AddNew(*m, root, "Top");
    TFolder *s1 = AddNew(*m, top, "S1");
    TFolder *s1a = AddNew(*m, s1, "S1a");
    TFolder *s2 = AddNew(*m, top, "S2");
    root->AddFilter(SmartFeed(*m, "root"));
    top->AddFilter(SmartFeed(*m, "t1"));
    top->AddFilter(SmartFeed(*m, "t2"));
    s1->AddFilter(SmartFeed(*m, "s1"));
    s1a->AddFilter(SmartFeed(*m, "s1a"));
    s2->AddFilter(SmartFeed(*m, "s2"));
    m->SaveTree();

    // Reads just the direct children, since the container holds the gathered filters as one flat
    // list.
    auto names = [](TFilter *container) {
        std::vector<std::string> out;
        for (int i = 0; i < container->Children.Count(); ++i)
            out.push_back(container->Children.GetItem(i)->Field);
        return out;
    };
    // The container belongs to the caller, the filters in it to their folders. OwnsChildren must
    // be false, or freeing the container would free filters that the tree still uses.
    std::unique_ptr<TFilter> ofTop(m->CollectFilters(top));
    ASSERT_NE(ofTop, nullptr);
    // A folder's own filters come first, then each sub-folder with its whole branch: s1a follows
    // s1 and comes before s2. The root's filter is left out because the walk starts at Top.
    EXPECT_EQ(names(ofTop.get()), (std::vector<std::string>{"t1", "t2", "s1", "s1a", "s2"}));
    EXPECT_FALSE(ofTop->OwnsChildren);
    EXPECT_FALSE(ofTop->WriteThrough);
    EXPECT_EQ(ofTop->Workshop, nullptr);
    // A null folder stands for the whole tree, so the root's own filter leads the list.
    std::unique_ptr<TFilter> all(m->CollectFilters(nullptr));
    EXPECT_EQ(names(all.get()), (std::vector<std::string>{"root", "t1", "t2", "s1", "s1a", "s2"}));
    // Both containers are freed before the checks below, so that these would notice if the filters
    // had gone with them.
    ofTop.reset();
    all.reset();
    // The filters stay the folders'.
    EXPECT_EQ(top->FilterCount(), 2);
    EXPECT_EQ(top->GetFilter(0)->Field, "t1");
    EXPECT_EQ(top->GetFilter(0)->Children.Count(), 3);

    TFolderManagement loaded(&db->conn);
    loaded.LoadTree();
    // A tree read from the database gives the same sequence, since all weights are 0 and the ids
    // follow the depth-first save.
    std::unique_ptr<TFilter> stored(loaded.CollectFilters(nullptr));
    EXPECT_EQ(names(stored.get()), (std::vector<std::string>{"root", "t1", "t2", "s1", "s1a", "s2"}));
}

// The tree is read in a few statements for all its filters: each filter must come back as loading it
// alone gives it (groups, several values, weights, writing through), also beside stored rows whose
// parent links run in a circle.
TEST_F(FolderTreeTest, EachFilterOfTheTreeIsAsLoadingItAloneGivesIt) {
    auto m = Manager();
    TFolder *news = AddNew(*m, m->RootFolder(), "News", 2);
    TFolder *inner = AddNew(*m, news, "Inner");
    news->AddFilter(SmartFeed(*m, "Plain", 3, "plain"));
    auto *grouped = new TFilter(m->Workshop, false, true);
    grouped->Field = "Grouped";
    // Here the connector is a parent with its conditions below it, unlike the AND that stands
    // between siblings in SmartFeed. Both forms have to survive loading.
    auto *group = Condition(m->Workshop, "", cFoOr, cFdText, {});
    group->Children.Add(Condition(m->Workshop, "articles.creator", cFoIn, cFdText, {"ann", "bo", "cy"}));
    group->Children.Add(Condition(m->Workshop, "articles.flag", cFoGreater, cFdInteger, {"0"}));
    grouped->Children.Add(group);
    grouped->Children.Add(Condition(m->Workshop, "articles.readstatus", cFoEqual, cFdInteger, {"0"}));
    inner->AddFilter(grouped);
    inner->AddFilter(SmartFeed(*m, "Heavy", 9, "heavy"));
    m->SaveTree();
    // A node whose stored parent is itself, and two that are each other's parent, under no filter.
    db->exec("insert into sqlfilters(id,parent_node,field,opertype,datatype,folderid) "
             "values(9001,9001,'articles.title',9,1,0)");
    db->exec("insert into sqlfilters(id,parent_node,field,opertype,datatype,folderid) "
             "values(9002,9003,'articles.title',9,1,0)");
    db->exec("insert into sqlfilters(id,parent_node,field,opertype,datatype,folderid) "
             "values(9003,9002,'articles.title',9,1,0)");

    auto loaded = Manager();
    std::vector<std::string> tree, alone;
    ForEachFolder(loaded->RootFolder(), [&](TFolder *f) {
        for (TFilter *filter : f->Filters) {
            tree.push_back(f->Name + ": " + filter->Field + " w" + std::to_string(filter->Weight) + " " +
                           DescribeNode(filter));
            // Loads the same filter by its id into a separate object, which belongs to this test
            // and is freed at the end of the round.
            std::unique_ptr<TFilter> one(loaded->Workshop->LoadFilter(filter->Id));
            ASSERT_TRUE(one);
            alone.push_back(f->Name + ": " + one->Field + " w" + std::to_string(one->Weight) + " " +
                            DescribeNode(one.get()));
            std::vector<TFilter *> a, b;
            ForEachNode(filter, [&](TFilter *n) { a.push_back(n); });
            ForEachNode(one.get(), [&](TFilter *n) { b.push_back(n); });
            // The loop below uses one index for both lists, so their sizes must agree first. An
            // ASSERT in a lambda leaves just the lambda, which ends the visit to this folder but
            // not the test.
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(a[i]->Id, b[i]->Id);
                EXPECT_EQ(a[i]->ParentId, b[i]->ParentId);
                EXPECT_EQ(a[i]->FolderId, b[i]->FolderId);
                // Checked on the tree's nodes alone; the separately loaded copy is compared by ids
                // and content.
                EXPECT_TRUE(a[i]->WriteThrough);
            }
        }
    });
    EXPECT_EQ(tree, alone);
    // Without this count, two empty lists would pass as equal. The three are Plain, Grouped and
    // Heavy.
    EXPECT_EQ(tree.size(), 3u);
    // Heavy is last because its weight 9 sorts behind Grouped with 0. The name appears twice, once
    // from the loop above and once from DescribeNode, which prints the top node like any other.
    EXPECT_EQ(tree[2],
              "Inner: Heavy w9 Heavy 0/1 (articles.title 9/1 [heavy]; AND; articles.readstatus 3/2 [0])");
}
