// What the tests of the whole main window share: a fresh data folder with the real style sheets and
// translations, the window started on it, and a few helpers to seed feeds, folders and articles through
// the window's own engine and to find the tree's nodes.
#pragma once

#include <QTest>

#include <filesystem>
#include <memory>
#include <string>

#include "helperThreadMod.h"
#include "kelpo.h"
#include "kelpo_Utilities.h"
#include "main/mainwindow.h"
#include "support/test_support.h"

namespace windowtest {

namespace fs = std::filesystem;

// Climbs from a data file's path to the source tree: for root/a/b/x the three parent steps give
// root/a/b, root/a and root. Moving the data folder to another depth breaks the constructor's
// copy.
inline fs::path SourceRoot() {
    return testsupport::dataFile("x").parent_path().parent_path().parent_path();
}

// Members are initialised in declaration order, so home must stay first: the environment values
// and the program folder are built from its path. Constructing the object only prepares folders; a
// test must call start() before using any other helper, because they reach through form without a
// null check.
class Window {
public:
    testsupport::TempDir home;
    testsupport::ScopedEnv homeEnv{"HOME", home.path().string()};
    testsupport::ScopedEnv dataEnv{"XDG_DATA_HOME", (home / "data").string()};
    testsupport::ScopedEnv configEnv{"XDG_CONFIG_HOME", (home / "config").string()};
    testsupport::ScopedEnv cacheEnv{"XDG_CACHE_HOME", (home / "cache").string()};
    fs::path program = home / "program";
    // Filled by the ShowMessage handler that start() installs, in place of message boxes; a failed
    // start-up quotes it in its exception.
    QStringList messages;
    std::unique_ptr<Tform_Main> form;

    // Copies the two folders, so a test can change them without touching the source tree.
    // create_directories must run first, because a recursive copy does not create missing parents
    // of its target.
    Window() {
        fs::create_directories(program);
        for (const char *folder : {"stylesheet", "localizations"})
            fs::copy(SourceRoot() / folder, program / folder, fs::copy_options::recursive);
    }
    ~Window() {
        // form is null when start() was not called. After a failed FormCreate it is set although
        // the engine or its configuration may be missing, hence the further null checks.
        if (form) {
            // The close button would ask whether to close or minimise.
            if (form->kelpo1 && form->kelpo1->Configuration)
                form->kelpo1->Configuration->WriteString("closeaction", "1");
            form->close();
        }
        // Destroys the window while the temporary folders, the environment settings and messages,
        // which its handler writes to, still exist.
        form.reset();
    }

    // Assigns form before anything can fail, so after an exception the destructor still finds the
    // half-started window and closes it.
    Tform_Main &start() {
        TStartupContext context;
        context.programFolder = program.string();
        context.programName = "nyrvo";
        form = std::make_unique<Tform_Main>(context);
        // Must be set before FormCreate, so that messages from start-up itself are captured and
        // can explain a failure.
        form->ShowMessage = [this](const QString &text, QMessageBox::Icon) { messages << text; };
        if (!form->FormCreate())
            throw std::runtime_error("start-up failed: " + messages.join("\n").toStdString());
        form->ShowAfterStartup();
        if (!QTest::qWaitForWindowExposed(form.get()))
            throw std::runtime_error("the window was not shown");
        return *form;
    }
    kelpo::Tkelpo &engine() { return *form->kelpo1; }

    // Runs one statement in a transaction of its own. The commit makes the change visible to
    // transactions started later; when execute throws, it is not reached.
    void exec(const std::string &sql) {
        kelpo::TTranWrapper tr(engine().GetMainConnection());
        tr.start();
        kelpo::TQueryWrapper q(&tr);
        q.sql().setText(sql);
        q.execute();
        tr.commit();
    }
    // Reads the first column of the first row. An empty result gives -1, which a caller cannot
    // tell from a stored -1, so use it for counts and ids.
    int32_t scalarInt(const std::string &sql) {
        kelpo::TTranWrapper tr(engine().GetMainConnection());
        tr.start();
        kelpo::TQueryWrapper q(&tr);
        q.sql().setText(sql);
        q.execute();
        const int32_t v = q.eof() ? -1 : q.fieldAsInt(0);
        q.close();
        tr.commit();
        return v;
    }
    // Accepts only a positive id, so a rejected insert stops the test here and not in later steps
    // that rely on the feed.
    int32_t addFeed(const std::string &title, const std::string &link) {
        const int32_t id = engine().InsertFeedRecord(title, link);
        if (id <= 0)
            throw std::runtime_error("feed not stored");
        return id;
    }
    // count articles of the feed, read or unread; their ids in ascending order.
    kelpo::TDynIntArray addArticles(int32_t feedId, int count, int read) {
        // Static, so it goes on counting across Window objects and gives each call its own prefix.
        // The first call makes b1-0, b1-1 and so on, the second b2-0; the hyphen keeps a search
        // for b1- from also matching b10-0.
        static int batch = 0;
        const std::string prefix = "b" + std::to_string(++batch) + "-";
        kelpo::TTranWrapper tr(engine().GetMainConnection());
        tr.start();
        kelpo::TQueryWrapper q(&tr);
        q.sql().setText("insert into articles(feed_id,guid,articlemd5,title,readstatus,flag,deleted) "
                        "values(?,?,?,?,?,0,0)");
        // Prepared once and executed per article with new values. The parameter indexes start at
        // 0, in the order of the question marks; flag and deleted are fixed at 0.
        q.prepare();
        for (int i = 0; i < count; ++i) {
            const std::string tag = prefix + std::to_string(i);
            q.setParamInt(0, feedId);
            q.setParamString(1, "g" + tag);
            q.setParamString(2, "m" + tag);
            q.setParamString(3, "Article " + tag);
            q.setParamInt(4, read);
            q.execute();
        }
        q.close();
        tr.commit();
        kelpo::TDynIntArray ids;
        // The ids come from a second transaction, begun after the insert was committed. The batch
        // prefix limits the result to the rows just added, even when the feed already had
        // articles.
        kelpo::TTranWrapper rt(engine().GetMainConnection());
        rt.start();
        kelpo::TQueryWrapper r(&rt);
        r.sql().setText("select id from articles where guid starting with 'g" + prefix + "' order by id");
        r.execute();
        while (!r.eof()) {
            ids.push_back(r.fieldAsInt(0));
            r.next();
        }
        r.close();
        rt.commit();
        return ids;
    }
    // A null parent means the root folder. Unlike addSmartFeed this does not call SaveTree, so a
    // test that needs that must do it itself.
    kelpo::TFolder *addFolder(kelpo::TFolder *parent, const std::string &name) {
        kelpo::TFolder *folder = engine().FolderManagement->NewFolder(name);
        (parent ? parent : engine().FolderManagement->RootFolder())->AddSubFolder(folder);
        return folder;
    }
    // A smart feed of one condition in the folder (the root for nil).
    kelpo::TFilter *addSmartFeed(kelpo::TFolder *folder, const std::string &name, const std::string &field,
                                 uint8_t op, uint8_t dataType, const std::string &value) {
        kelpo::TFilter *f = engine().NewFilter();
        // Field has two uses here: on the outer filter it holds the smart feed's name, on the
        // child condition the database field to compare.
        f->Field = name;
        auto *c = new kelpo::TFilter(engine().FilterWorkShop.get(), false, true);
        c->Field = field;
        c->Operator = op;
        c->DataType = dataType;
        c->AddValue(value);
        f->Children.Add(c);
        (folder ? folder : engine().FolderManagement->RootFolder())->AddFilter(f);
        // Comes last, when the condition is in the filter and the filter in its folder, so that
        // the saved tree has both.
        engine().FolderManagement->SaveTree();
        return f;
    }
    // The id is passed as text although the comparison is by integer: feed 7 becomes the condition
    // articles.feed_id equal to "7".
    kelpo::TFilter *addFeedSmartFeed(kelpo::TFolder *folder, const std::string &name, int32_t feedId) {
        return addSmartFeed(folder, name, "articles.feed_id", kelpo::cFoEqual, kelpo::cFdInteger,
                            std::to_string(feedId));
    }

    // Returns the first node visited with this caption, or null. The walk goes on after a match,
    // so the check of found keeps a later duplicate from replacing it.
    TFeedTreeNode *node(const std::string &caption) {
        TFeedTreeNode *found = nullptr;
        form->pane_feedtree->ForEachNode([&](TFeedTreeNode *n) {
            if (!found && n->Data.Caption == caption)
                found = n;
        });
        return found;
    }
    TFeedTreeNode *allNews() { return form->pane_feedtree->AllNewsNode(); }
    // A missing node gives -100, so a wrong caption is not mistaken for a feed with 0 unread
    // articles.
    int32_t count(const std::string &caption) {
        TFeedTreeNode *n = node(caption);
        return n ? n->Data.UnreadCount : -100;
    }
    // Rebuilds the tree with every count anew and waits for the helper thread to finish them.
    bool rebuildAndCount() {
        form->update_feedtree(true);
        return settle();
    }
    // Until the helper thread's queue has been empty for a while (a job's hand-back may queue more).
    bool settle(int timeoutMs = 60000) {
        // Counts checks in a row that saw no job, not milliseconds. One waiting job sets it back
        // to 0, so 59 empty checks followed by a job start the count again. qWaitFor handles
        // events between checks, which lets hand-backs to the GUI thread run; the result is false
        // on timeout.
        int quiet = 0;
        return QTest::qWaitFor(
            [&] {
                quiet = form->HelperThread()->JobCount() == 0 ? quiet + 1 : 0;
                return quiet >= 60;
            },
            timeoutMs);
    }
};

} // namespace windowtest
