// What the tests of the main window's panes share: a real engine on a fresh database file (events
// delivered on the Qt event loop), a few seeding helpers, and a host that records the calls the panes
// make into the other panes of the main window.
#pragma once

#include <QLabel>
#include <QLineEdit>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelpo.h"
#include "kelpo_Utilities.h"
#include "main/addfeedbar.h"
#include "main/feedtree.h"
#include "qtdispatcher.h"
#include "support/test_support.h"

namespace panetest {

// Members are destroyed in reverse order of declaration, so the engine goes first, then the
// dispatcher it holds a pointer to, then the folder with its database file. New members must keep
// that order.
struct EngineOnFile {
    testsupport::TempDir dir;
    TQtDispatcher loop;
    std::unique_ptr<kelpo::Tkelpo> engine;

    EngineOnFile() {
        engine = std::make_unique<kelpo::Tkelpo>(&loop);
        engine->SetDbLoginname("sysdba");
        engine->SetDbPassword("pane-pw");
        std::string path, error;
        engine->CreateDatabase((dir / "rssengine.fdb").string(), "sysdba", "pane-pw", path, error);
        // A throw from here leaves the constructor, so ~EngineOnFile does not run; the members
        // built so far are still destroyed.
        if (!error.empty())
            throw std::runtime_error(error);
        engine->SetConnected(true);
        engine->CreateTables(error);
        engine->SetUserAgent("Nyrvo-test 1.0 (Powered by Kelpo)");
        engine->FolderManagement->LoadTree();
    }
    // The body runs before any member is destroyed, so the workers stop while the engine, the
    // dispatcher and the folder still exist.
    ~EngineOnFile() { engine->StopWorkerThreads(true); }
    kelpo::Tkelpo &operator*() { return *engine; }
    kelpo::Tkelpo *operator->() { return engine.get(); }

    // Each call has its own transaction and commits it, so a statement's effect is there for the
    // next exec, scalar or engine call.
    void exec(const std::string &sql) {
        kelpo::TTranWrapper tr(engine->GetMainConnection());
        tr.start();
        kelpo::TQueryWrapper q(&tr);
        q.sql().setText(sql);
        q.execute();
        tr.commit();
    }
    std::string scalar(const std::string &sql) {
        kelpo::TTranWrapper tr(engine->GetMainConnection());
        tr.start();
        kelpo::TQueryWrapper q(&tr);
        q.sql().setText(sql);
        q.execute();
        const std::string v = q.eof() ? "<none>" : q.fieldAsString(0);
        q.close();
        tr.commit();
        return v;
    }
    // An id of 0 or below is taken as a failure and thrown, so callers can use the result
    // unchecked.
    int32_t addFeed(const std::string &title, const std::string &link) {
        const int32_t id = engine->InsertFeedRecord(title, link);
        if (id <= 0)
            throw std::runtime_error("feed not stored");
        return id;
    }
    // read 0/1, flag 0/1
    void addArticle(int32_t feedId, int read, int flag = 0) {
        // The counter is shared by every instance in the process and is not reset, so guids,
        // hashes and titles differ even across databases: g1 and "Article 1", then g2 and "Article
        // 2". A test must not count on a certain number.
        static int serial = 0;
        ++serial;
        exec(kelpo::Format("insert into articles(feed_id,guid,articlemd5,title,readstatus,flag,deleted) "
                           "values(%d,'g%d','m%d','Article %d',%d,%d,0)",
                           feedId, serial, serial, serial, read, flag));
    }
    std::string variable(const std::string &type, const std::string &name, int32_t item) {
        std::string v;
        engine->getCustomVariable(type, name, item, "<none>", 0, v);
        return v;
    }
};

// A smart feed standing for one feed, as the subscription makes it.
inline kelpo::TFilter *FeedFilter(kelpo::Tkelpo &engine, const std::string &name, int32_t feedId) {
    kelpo::TFilter *f = engine.NewFilter();
    f->Field = name;
    // The condition sits in a child filter, while the outer one carries the name. For feedId 7 the
    // child compares articles.feed_id with the integer 7, handed over as the text "7".
    auto *c = new kelpo::TFilter(engine.FilterWorkShop.get(), false, true);
    c->Field = "articles.feed_id";
    c->Operator = kelpo::cFoEqual;
    c->DataType = kelpo::cFdInteger;
    c->AddValue(std::to_string(feedId));
    f->Children.Add(c);
    return f;
}

inline kelpo::TFolder *AddFolder(kelpo::Tkelpo &engine, kelpo::TFolder *parent, const std::string &name) {
    kelpo::TFolder *folder = engine.FolderManagement->NewFolder(name);
    parent->AddSubFolder(folder);
    return folder;
}

struct UnreadCountCall {
    TFeedTreeNode *node;
    int32_t feedId;
    int32_t countHint;
};

struct FillviewCall {
    bool hasFilter = false;
    int32_t matching = 0; // articles of the filter, counted by the engine
    int mode = 0;
    kelpo::TDynIntArray selectIds;
};

// Records the calls into the other panes; the labels and the search box are real widgets.
class RecordingHost : public TFeedTreeHost, public TAddFeedBarHost {
public:
    explicit RecordingHost(kelpo::Tkelpo &engine, const std::string &dataFolder)
        : FEngine(engine), FDataFolder(dataFolder) {
        name.move(10, 5);
        count.move(200, 5);
    }
    void update_unreadcount(TFeedTreeNode *node, int32_t feedId, int32_t countHint, bool, bool, bool,
                            bool) override {
        unreadcount.push_back({node, feedId, countHint});
    }
    void paint_unreadcount(int32_t c) override { painted.push_back(c); }
    void fillview(kelpo::TFilter *filter, int mode, const kelpo::TDynIntArray &ids) override {
        FillviewCall call;
        call.hasFilter = filter != nullptr;
        // Counted during the call, so later changes to the articles do not alter the record. No
        // filter and a filter matching nothing both give 0, which is why hasFilter is kept beside
        // it.
        call.matching = filter ? FEngine.CountFilterArticles(filter) : 0;
        call.mode = mode;
        call.selectIds = ids;
        fills.push_back(call);
    }
    void initnewsbar(kelpo::TFilter *filter) override { newsbar.push_back(filter); }
    void Feed1Click() override { ++feed1Clicks; }
    void popup_createnew(const QPoint &at) override { popups.push_back(at); }
    bool show_unread() override { return hideRead; }
    QLabel *label_name() override { return &name; }
    QLabel *label_unreadcount() override { return &count; }
    QLineEdit *edtSearchText() override { return &search; }
    std::string getdatadirectory() override { return FDataFolder; }
    void ShowWarning(const QString &text) override { warnings.push_back(text.toStdString()); }

    std::vector<UnreadCountCall> unreadcount;
    std::vector<int32_t> painted;
    std::vector<FillviewCall> fills;
    std::vector<kelpo::TFilter *> newsbar;
    int feed1Clicks = 0;
    std::vector<QPoint> popups;
    std::vector<std::string> warnings;
    bool hideRead = false;
    // Must stay declared before the labels and the search box. They are its Qt children but also
    // members: being destroyed first, they leave the parent in time, and it does not try to delete
    // them itself.
    QWidget bar;
    QLabel name{&bar};
    QLabel count{&bar};
    QLineEdit search{&bar};

private:
    // Held by reference, so the engine must outlive the host.
    kelpo::Tkelpo &FEngine;
    std::string FDataFolder;
};

} // namespace panetest
