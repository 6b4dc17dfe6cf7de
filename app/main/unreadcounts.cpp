// The unread counts of the feed tree: recounts through the helper thread, adjustments by a list of
// articles, the "%d unread" label and the full recount with its progress window.
#include "main/unreadcounts.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeView>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "kelpo.h"
#include "kelpo_Compability.h"
#include "kelpo_FilterMatch.h"
#include "kelpo_Filters.h"
#include "main/mainwindow.h"
#include "windows/form_unreadupdateprogress.h"

namespace unreadcounts {

std::vector<kelpo::TDynIntArray> Chunks(const kelpo::TDynIntArray &ids) {
    std::vector<kelpo::TDynIntArray> chunks;
    for (size_t start = 0; start < ids.size(); start += kIdsPerCount)
        chunks.emplace_back(ids.begin() + static_cast<long>(start),
                            ids.begin() + static_cast<long>(std::min(ids.size(), start + kIdsPerCount)));
    return chunks;
}

kelpo::TFilter *IntegerCondition(const std::string &field, uint8_t op,
                                 const std::vector<std::string> &values) {
    auto *c = new kelpo::TFilter(nullptr, false, true);
    c->Field = field;
    c->Operator = op;
    c->DataType = kelpo::cFdInteger;
    for (const std::string &v : values)
        c->AddValue(v);
    return c;
}

kelpo::TFilter *AndJoiner() {
    auto *j = new kelpo::TFilter(nullptr, false, true);
    j->Operator = kelpo::cFoAnd;
    return j;
}

} // namespace unreadcounts

void changefilterforunreadcountcomputing(kelpo::TFilter *&filter) {
    if (!filter)
        return;
    auto widen = [](kelpo::TFilter *c) {
        if (c->Field == "articles.readstatus" && c->Operator == kelpo::cFoEqual &&
            c->DataType == kelpo::cFdInteger && c->ValueCount() == 1 && c->GetValue(0) == "0") {
            c->Operator = kelpo::cFoIn;
            c->Values.clear();
            c->AddValue("0");
            c->AddValue("1");
        }
    };
    for (int i = 0; i < filter->Children.Count(); ++i) {
        kelpo::TFilter *child = filter->Children[i];
        widen(child);
        for (int k = 0; k < child->Children.Count(); ++k)
            widen(child->Children[k]);
    }
}

namespace {

using kelpo::TDynIntArray;
using kelpo::TFilter;

std::string Replaced(std::string text, const char *mark, const std::string &with) {
    const size_t at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, std::string(mark).size(), with);
    return text;
}

std::vector<std::string> Texts(const TDynIntArray &ids) {
    std::vector<std::string> values;
    values.reserve(ids.size());
    for (int32_t id : ids)
        values.push_back(std::to_string(id));
    return values;
}

std::vector<std::unique_ptr<TFeedTreeNode>> &SiblingsOf(TFeedTree &tree, TFeedTreeNode *node) {
    return node->Parent ? node->Parent->Children : tree.Model()->Roots();
}

// The nodes from this one to the last of its siblings, taken before any of them is visited.
std::vector<TFeedTreeNode *> FromHereOn(TFeedTree &tree, TFeedTreeNode *node, bool singleNode) {
    std::vector<TFeedTreeNode *> nodes;
    if (singleNode)
        return {node};
    bool found = false;
    for (auto &n : SiblingsOf(tree, node)) {
        if (n.get() == node)
            found = true;
        if (found)
            nodes.push_back(n.get());
    }
    return nodes;
}

tnodeobject *NodeObjectOf(TNyrvoJobQueueItem &job) {
    if (job.Objects.Count() != 1)
        return nullptr;
    return dynamic_cast<tnodeobject *>(job.Objects.GetItem(0));
}

// The articles (or the feeds' unread articles) an adjustment is about, and what each node gains or loses.
class TCountSelection {
public:
    TCountSelection(kelpo::Tkelpo &engine, kelpo::TDbConnWrapper *connection, TFeedTree &tree,
                    const TDynIntArray &articleIds, const TDynIntArray &feedIds, bool unreadOnly,
                    bool feedLookup, bool matchAtOnce, bool shareWithNotifications)
        : FEngine(engine), FConnection(connection), FTree(tree), FUnreadOnly(unreadOnly),
          FUseLookup(feedLookup), FMatchAtOnce(matchAtOnce), FShareWanted(shareWithNotifications) {
        FByFeed = !feedIds.empty();
        for (int32_t id : FByFeed ? feedIds : articleIds)
            if (!FByFeed || id > 0)
                FIds.push_back(id);
        if (!FByFeed && FIds.empty())
            FIds.push_back(-1);
        std::sort(FIds.begin(), FIds.end());
        FIds.erase(std::unique(FIds.begin(), FIds.end()), FIds.end());
    }

    // The articles of the node among the selection. With the look-up, the articles of the node's one-feed
    // smart feeds come from it, and only the rest is counted against the node's other smart feeds.
    int32_t Count(TFeedTreeNode *node) {
        if (!FUseLookup)
            return CountByFilter(node, FIds);
        if (FByFeed)
            return OnlyOneFeedNodes(node) ? LookupSum(node) : CountByFilter(node, FIds);
        std::set<int32_t> feeds;
        FeedsUnder(node, feeds);
        const std::vector<TFilter *> others = OthersOf(node);
        if (FMatchAtOnce)
            LoadMatches();
        else
            LoadLookup();
        int32_t inFeeds = 0;
        TDynIntArray rest;
        for (int32_t id : FIds) {
            auto it = FArticles.find(id);
            if (it == FArticles.end())
                continue; // not stored (any more)
            if (feeds.count(it->second.feed))
                inFeeds += FUnreadOnly ? (it->second.unread ? 1 : 0) : 1;
            else
                rest.push_back(id);
        }
        if (others.empty() || rest.empty())
            return inFeeds;
        if (FMatchAtOnce)
            return inFeeds + MatchedAmong(node, others, rest);
        TFilter group(nullptr, false, true);
        for (TFilter *other : others) {
            if (group.Children.Count() > 0) {
                auto *joiner = new TFilter(nullptr, false, true);
                joiner->Operator = kelpo::cFoOr;
                group.Children.Add(joiner);
            }
            group.Children.Add(FEngine.CopyFilter(other, nullptr, false));
        }
        return inFeeds + CountWith(&group, rest);
    }

    // What All news gains or loses: the ids, or the unread ones among them when unread are counted.
    int32_t AllNewsCount() {
        if (!FUnreadOnly)
            return static_cast<int32_t>(FIds.size());
        if (FMatchAtOnce && FUseLookup && !FByFeed)
            LoadMatches();
        else
            LoadLookup();
        int32_t sum = 0;
        for (const auto &[feed, counts] : FLookup)
            sum += counts.unread;
        return sum;
    }

    // The live smart feeds' matches the counts' statement made for the notification decision, if any.
    std::shared_ptr<const TEventMatch> Shared() const { return FShared; }

private:
    struct TFeedCounts {
        int32_t all = 0, unread = 0;
    };

    // The feeds of the node's one-feed smart feeds (a folder: of everything below it).
    void FeedsUnder(TFeedTreeNode *node, std::set<int32_t> &feeds) {
        if (node->Data.Kind == cNodeSmartFeed) {
            const int32_t feed = FeedOf(node->Data.Filter);
            if (feed != -1)
                feeds.insert(feed);
        } else if (node->Data.Kind == cNodeFolder) {
            for (auto &c : node->Children)
                FeedsUnder(c.get(), feeds);
        }
    }
    // The node's other smart feeds' filters, in the tree's order; a folder's made once per adjustment
    // from its children's.
    std::vector<TFilter *> OthersOf(TFeedTreeNode *node) {
        if (node->Data.Kind == cNodeSmartFeed)
            return FeedOf(node->Data.Filter) == -1 ? std::vector<TFilter *>{node->Data.Filter}
                                                   : std::vector<TFilter *>{};
        if (node->Data.Kind != cNodeFolder)
            return {};
        if (auto it = FOthers.find(node); it != FOthers.end())
            return it->second;
        std::vector<TFilter *> others;
        for (auto &c : node->Children) {
            if (c->Data.Kind == cNodeSmartFeed) {
                if (FeedOf(c->Data.Filter) == -1)
                    others.push_back(c->Data.Filter);
            } else if (c->Data.Kind == cNodeFolder) {
                const std::vector<TFilter *> below = OthersOf(c.get());
                others.insert(others.end(), below.begin(), below.end());
            }
        }
        FOthers.emplace(node, others);
        return others;
    }
    // The feed of a one-feed smart feed, else -1; asked once per filter of the adjustment.
    int32_t FeedOf(TFilter *filter) {
        auto [it, added] = FFeedOf.try_emplace(filter, -1);
        if (added)
            it->second = TFeedTree::filterisfeed(filter);
        return it->second;
    }
    bool OnlyOneFeedNodes(TFeedTreeNode *node) { return OthersOf(node).empty(); }
    // By feed: the unread articles of the node's feeds.
    int32_t LookupSum(TFeedTreeNode *node) {
        std::set<int32_t> feeds;
        FeedsUnder(node, feeds);
        LoadLookup();
        int32_t sum = 0;
        for (int32_t f : feeds) {
            auto it = FLookup.find(f);
            if (it != FLookup.end())
                sum += FUnreadOnly ? it->second.unread : it->second.all;
        }
        return sum;
    }

    // The tables besides articles a filter's statement joins, as a mask (feeds 1, web pages 2,
    // enclosures 4); -1 when it cannot compile.
    int JoinedTables(TFilter *filter) {
        auto [it, added] = FJoinedTables.try_emplace(filter, -1);
        if (added)
            it->second = CompiledJoins(filter);
        return it->second;
    }
    static int CompiledJoins(TFilter *filter) {
        try {
            bool f = false, w = false, e = false;
            int k = 0;
            int16_t p = 0;
            std::string text;
            kelpo::TFilterWorkShop::CompileFilter(filter, f, w, e, k, false, p, false, nullptr, true, text);
            return (f ? 1 : 0) | (w ? 2 : 0) | (e ? 4 : 0);
        } catch (...) {
            return -1;
        }
    }

    // A copy of a smart feed's filter as the count of a node holding it widens it: the conditions on
    // the read state directly below its top match read articles too.
    TFilter *WidenedCopy(TFilter *filter) {
        std::unique_ptr<TFilter> copy(FEngine.CopyFilter(filter, nullptr, false));
        TFilter holder(nullptr, false, false); // the copy stays ours
        holder.Children.Add(copy.get());
        TFilter *h = &holder;
        changefilterforunreadcountcomputing(h);
        return copy.release();
    }

    // The articles of the selection and, for every smart feed of the tree that is not one feed, which
    // of them it matches: one statement for the whole adjustment instead of a count per node. A folder
    // counts the articles any of its smart feeds matches; only where their filters join different
    // tables (which then hold for all of them) is the folder's own OR of them matched.
    void LoadMatches() {
        if (FMatchesLoaded)
            return;
        std::vector<std::unique_ptr<TFilter>> owned;
        std::vector<TFilter *> filters;
        std::unordered_map<const TFilter *, size_t> columnOf;
        std::unordered_map<const TFeedTreeNode *, size_t> groupOf;
        std::function<void(TFeedTreeNode *)> walk = [&](TFeedTreeNode *n) {
            if (n->Data.Kind == cNodeSmartFeed && n->Data.Filter && FeedOf(n->Data.Filter) == -1 &&
                !columnOf.count(n->Data.Filter)) {
                try {
                    owned.emplace_back(WidenedCopy(n->Data.Filter));
                    columnOf[n->Data.Filter] = filters.size();
                    filters.push_back(owned.back().get());
                } catch (...) {
                    // no column: the nodes holding it keep their counts
                }
            }
            if (n->Data.Kind != cNodeFolder)
                return;
            const std::vector<TFilter *> others = OthersOf(n);
            std::set<int> joins;
            for (TFilter *o : others)
                joins.insert(JoinedTables(o));
            if (joins.size() > 1 && !joins.count(-1)) {
                try {
                    auto group = std::make_unique<TFilter>(nullptr, false, true);
                    for (TFilter *o : others) {
                        if (group->Children.Count() > 0) {
                            auto *joiner = new TFilter(nullptr, false, true);
                            joiner->Operator = kelpo::cFoOr;
                            group->Children.Add(joiner);
                        }
                        group->Children.Add(WidenedCopy(o));
                    }
                    groupOf[n] = filters.size();
                    filters.push_back(group.get());
                    owned.push_back(std::move(group));
                } catch (...) {
                }
            }
            for (auto &c : n->Children)
                walk(c.get());
        };
        for (auto &root : FTree.Model()->Roots())
            walk(root.get());
        // The notification decision ending the batch asks about the live smart feeds and the same ids:
        // their columns ride along (the same filter's column is asked once), with the titles.
        const size_t ownColumns = filters.size();
        std::vector<std::pair<const TFilter *, int32_t>> smartFeeds;
        if (FShareWanted) {
            try {
                std::unique_ptr<TFilter> all(FEngine.GetFolderFilter(nullptr));
                for (int i = 0; all && i < all->Children.Count(); ++i) {
                    TFilter *f = all->Children[i];
                    smartFeeds.emplace_back(f, f ? f->Id : 0);
                    filters.push_back(f);
                }
                if (!all)
                    FShareWanted = false;
            } catch (...) {
                filters.resize(ownColumns);
                smartFeeds.clear();
                FShareWanted = false;
            }
        }
        kelpo::TFilterMatches matches = kelpo::MatchFilters(FConnection, filters, FIds, FShareWanted);
        if (FShareWanted) {
            auto share = std::make_shared<TEventMatch>();
            share->Ids = FIds;
            share->SmartFeeds = std::move(smartFeeds);
            share->Matches.Articles = matches.Articles;
            share->Matches.Matched.assign(matches.Matched.begin() + static_cast<long>(ownColumns),
                                          matches.Matched.end());
            share->Matches.Failed.assign(matches.Failed.begin() + static_cast<long>(ownColumns),
                                         matches.Failed.end());
            FShared = std::move(share);
        }
        std::unordered_map<int32_t, TFeedCounts> lookup;
        for (size_t i = 0; i < matches.Articles.size(); ++i) {
            const kelpo::TFilterMatchArticle &a = matches.Articles[i];
            FArticles[a.Id] = {a.FeedId, a.Unread};
            FIndexOf[a.Id] = i;
            TFeedCounts &c = lookup[a.FeedId];
            c.all += 1;
            c.unread += a.Unread ? 1 : 0;
        }
        FLookup = std::move(lookup);
        FLookupLoaded = true;
        FMatches = std::move(matches);
        FColumnOf = std::move(columnOf);
        FGroupOf = std::move(groupOf);
        FMatchesLoaded = true;
    }

    // The articles among rest that the node's other smart feeds match (unread ones when counting unread).
    int32_t MatchedAmong(TFeedTreeNode *node, const std::vector<TFilter *> &others,
                         const TDynIntArray &rest) {
        std::vector<size_t> columns;
        if (auto g = FGroupOf.find(node); g != FGroupOf.end()) {
            columns.push_back(g->second);
        } else {
            for (TFilter *o : others) {
                auto c = FColumnOf.find(o);
                if (c == FColumnOf.end())
                    throw kelpo::Exception("a smart feed of the node was not matched");
                columns.push_back(c->second);
            }
        }
        std::vector<char> hit(FMatches.Articles.size(), 0);
        for (size_t c : columns) {
            if (FMatches.Failed[c])
                throw kelpo::Exception("a smart feed of the node cannot be counted");
            for (size_t i : FMatches.Matched[c])
                hit[i] = 1;
        }
        int32_t n = 0;
        for (int32_t id : rest) {
            auto it = FIndexOf.find(id);
            if (it != FIndexOf.end() && hit[it->second] &&
                (!FUnreadOnly || FMatches.Articles[it->second].Unread))
                ++n;
        }
        return n;
    }

    // Articles (read or unread, or only unread) of the selection by feed, one query per chunk.
    void LoadLookup() {
        if (FLookupLoaded)
            return;
        std::unordered_map<int32_t, TFeedCounts> lookup;
        kelpo::TTranWrapper tr(FConnection);
        tr.start();
        try {
            for (const TDynIntArray &chunk : unreadcounts::Chunks(FIds)) {
                std::string list;
                for (int32_t id : chunk)
                    list += (list.empty() ? "" : ",") + std::to_string(id);
                kelpo::TQueryWrapper q(&tr);
                q.sql().setText(
                    FByFeed ? "select feed_id, count(*), count(*) from articles where deleted=0 and "
                              "readstatus=0 and feed_id in (" +
                                  list + ") group by feed_id"
                            : "select id, feed_id, readstatus from articles where deleted=0 and id in (" +
                                  list + ")");
                q.execute();
                while (!q.eof()) {
                    if (FByFeed) {
                        TFeedCounts &c = lookup[q.fieldAsInt(0)];
                        c.all += q.fieldAsInt(1);
                        c.unread += q.fieldAsInt(2);
                    } else {
                        const bool unread = q.fieldAsInt(2) == 0;
                        FArticles[q.fieldAsInt(0)] = {q.fieldAsInt(1), unread};
                        TFeedCounts &c = lookup[q.fieldAsInt(1)];
                        c.all += 1;
                        c.unread += unread ? 1 : 0;
                    }
                    q.next();
                }
                q.close();
            }
            tr.commit();
        } catch (...) {
            tr.rollback();
            throw;
        }
        FLookup = std::move(lookup);
        FLookupLoaded = true;
    }

    // The selection, AND, the node's own filter widened to read and unread articles.
    int32_t CountByFilter(TFeedTreeNode *node, const TDynIntArray &ids) {
        std::unique_ptr<TFilter> own(node->Data.Kind == cNodeSmartFeed
                                         ? FEngine.CopyFilter(node->Data.Filter, nullptr, false)
                                         : FTree.generatefilterforfolder(node->Data.Folder).release());
        return CountWith(own.get(), ids);
    }
    // The selection (in chunks, added up), AND, a copy of the filter widened.
    int32_t CountWith(TFilter *filter, const TDynIntArray &ids) {
        int32_t total = 0;
        for (const TDynIntArray &chunk : unreadcounts::Chunks(ids)) {
            TFilter probe(nullptr, false, true);
            if (FByFeed) {
                probe.Children.Add(
                    unreadcounts::IntegerCondition("articles.feed_id", kelpo::cFoIn, Texts(chunk)));
                probe.Children.Add(unreadcounts::AndJoiner());
                probe.Children.Add(
                    unreadcounts::IntegerCondition("articles.readstatus", kelpo::cFoIn, {"0"}));
            } else {
                probe.Children.Add(unreadcounts::IntegerCondition("articles.id", kelpo::cFoIn, Texts(chunk)));
            }
            probe.Children.Add(unreadcounts::AndJoiner());
            TFilter *own = FEngine.CopyFilter(filter, nullptr, false);
            try {
                changefilterforunreadcountcomputing(own);
            } catch (...) {
            }
            probe.Children.Add(own);
            total += FUnreadOnly ? kelpo::TFilterWorkShop::CountUnreadArticles(FConnection, &probe, -1, 0)
                                 : kelpo::TFilterWorkShop::CountFilterArticles(FConnection, &probe);
        }
        return total;
    }

    kelpo::Tkelpo &FEngine;
    kelpo::TDbConnWrapper *FConnection;
    TFeedTree &FTree;
    bool FUnreadOnly;
    bool FUseLookup;
    bool FMatchAtOnce;
    bool FShareWanted;
    std::shared_ptr<const TEventMatch> FShared;
    std::unordered_map<const TFilter *, int32_t> FFeedOf;
    std::unordered_map<const TFilter *, int> FJoinedTables;
    std::unordered_map<const TFeedTreeNode *, std::vector<TFilter *>> FOthers; // of folders
    bool FByFeed = false;
    TDynIntArray FIds;
    bool FLookupLoaded = false;
    std::unordered_map<int32_t, TFeedCounts> FLookup;
    struct TArticleRow {
        int32_t feed = 0;
        bool unread = false;
    };
    std::unordered_map<int32_t, TArticleRow> FArticles; // by id, for a selection of articles
    bool FMatchesLoaded = false;
    kelpo::TFilterMatches FMatches;
    std::unordered_map<int32_t, size_t> FIndexOf;               // id: index into FMatches.Articles
    std::unordered_map<const TFilter *, size_t> FColumnOf;      // a tree's filter: its column
    std::unordered_map<const TFeedTreeNode *, size_t> FGroupOf; // a folder matched as a whole
};

void AdjustCounts(Tform_Main &form, TFeedTree &tree, TFeedTreeNode *node, TCountSelection &selection,
                  int sign, bool markNew) {
    for (TFeedTreeNode *n : FromHereOn(tree, node, false)) {
        try {
            TFeedTreeNodeData &d = n->Data;
            if (d.Kind == cNodeAllNews) {
                const int32_t before = d.UnreadCount;
                d.UnreadCount = std::max(0, d.UnreadCount + selection.AllNewsCount() * sign);
                if (d.UnreadCount != before)
                    tree.RepaintNode(n);
                continue;
            }
            if (d.Kind != cNodeSmartFeed && !(d.Kind == cNodeFolder && n->HasChildren))
                continue;
            const int32_t c = selection.Count(n);
            if (c <= 0)
                continue;
            if (sign > 0 && markNew) {
                d.NewItems = true;
                if (form.Tray())
                    form.Tray()->Animate(1);
            }
            if (markNew && tree.FocusedNode() == n)
                form.paint_unreadcount(form.FUnreadLabelCount + c * sign);
            const int32_t before = d.UnreadCount;
            d.UnreadCount = std::max(0, d.UnreadCount + c * sign);
            if (d.UnreadCount != before || (sign > 0 && markNew))
                tree.RepaintNode(n);
            tree.changevisibility(n, d.UnreadCount > 0 || d.Archive);
            if (d.Kind == cNodeFolder && !n->Children.empty())
                AdjustCounts(form, tree, n->Children.front().get(), selection, sign, markNew);
        } catch (...) {
            // that node keeps its count; the others go on
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Recounting

void Tform_Main::bindunreadcounting(THelperThread &thread) {
    // A job whose node went (a rebuild, a deleted smart feed) is dropped before its filter is touched.
    thread.SetJobCheck([](TNyrvoJobQueueItem &job) {
        const tnodeobject *o = NodeObjectOf(job);
        return o && !o->Handle.expired();
    });
    // The count runs here, on a connection of the helper thread's own; only the number is handed back.
    thread.SetBackgroundCount([this, file = kelpo1->dbFilePath(), user = kelpo1->dbLoginname(),
                               password = kelpo1->dbPassword()](TNyrvoJobQueueItem &job) -> int32_t {
        tnodeobject *o = NodeObjectOf(job);
        TFilter *filter =
            o && o->CountFilter ? o->CountFilter.get() : (job.OwnsFilter ? job.Filter : nullptr);
        if (!filter)
            throw kelpo::Exception("nothing to count");
        auto &connection = UnreadCounts.FCountConnection;
        if (!connection || !connection->connected()) {
            auto made = std::make_shared<kelpo::TDbConnWrapper>();
            made->setFileName(file);
            made->setUserName(user);
            made->setPassword(password);
            made->open();
            connection = std::move(made);
        }
        return kelpo::TFilterWorkShop::CountUnreadArticles(connection.get(), filter, -1, 0);
    });
}

void Tform_Main::update_unreadcount(TFeedTreeNode *node, int32_t feedId, int32_t countHint, bool markNew,
                                    bool foldersOnly, bool singleNode, bool force) {
    if (!node || !pane_feedtree)
        return;
    for (TFeedTreeNode *n : FromHereOn(*pane_feedtree, node, singleNode)) {
        TFeedTreeNodeData &d = n->Data;
        if (d.Kind == cNodeFolder && !n->HasChildren) {
            d.UnreadCount = 0;
            pane_feedtree->RepaintNode(n);
            continue;
        }
        if (!(force || d.UnreadCount != 0 || countHint >= 0))
            continue;
        if (!FHelperThread)
            continue;
        try {
            std::unique_ptr<TNyrvoJobQueueItem> job;
            std::unique_ptr<TFilter> countCopy;
            bool folders = foldersOnly;
            if (d.Kind == cNodeFolder) {
                if (feedId != -1 && !TFeedTree::feedisinfolder(d.Folder, feedId))
                    continue;
                job.reset(THelperThread::NewJob(cJobUnreadCount, true, true));
                job->Filter = pane_feedtree->generatefilterforfolder(d.Folder).release();
            } else if (d.Kind == cNodeAllNews) {
                job.reset(THelperThread::NewJob(cJobUnreadCount, false, true));
                job->Filter = d.Filter;
                countCopy.reset(kelpo1->CopyFilter(d.Filter, nullptr, false));
            } else {
                if (foldersOnly)
                    continue;
                const int32_t own = TFeedTree::filterisfeed2(d.Filter);
                if (!(feedId == -1 || feedId == own || own == -1))
                    continue;
                job.reset(THelperThread::NewJob(cJobUnreadCount, false, true));
                job->Filter = d.Filter;
                countCopy.reset(kelpo1->CopyFilter(d.Filter, nullptr, false));
                folders = false;
            }
            auto *o = new tnodeobject;
            o->Node = n;
            o->FeedId = feedId;
            o->CountHint = countHint;
            o->MarkNew = markNew;
            o->FoldersOnly = folders;
            o->Force = force;
            o->Handle = n->Handle;
            o->CountFilter = std::move(countCopy);
            job->Objects.Add(o);
            FHelperThread->AddJob(job.release());
            FHelperThread->Signal();
        } catch (...) {
            // that job is skipped
        }
    }
}

void Tform_Main::VCLProcCallBack(TNyrvoJobQueueItem &job) {
    if (job.Kind != cJobUnreadCount || !job.Filter || !job.Filter->Counts || !pane_feedtree)
        return;
    tnodeobject *o = NodeObjectOf(job);
    if (!o || o->Handle.expired())
        return;
    const std::weak_ptr<const int> handle = o->Handle;
    TFeedTreeNode *node = o->Node;
    TFeedTreeNodeData &d = node->Data;
    const int32_t n = job.Filter->Counts->UnreadCount;
    const int32_t old = d.UnreadCount;
    try {
        if (form_unreadupdateprogress && form_unreadupdateprogress->isVisible()) {
            form_unreadupdateprogress->ProgressBar1->setValue(
                form_unreadupdateprogress->ProgressBar1->value() + 1);
            std::string caption;
            kelpo::Tkelpo::ResolveXmlReferences(d.Caption, "", caption);
            form_unreadupdateprogress->label_description->setText(QString::fromStdString(
                Replaced(translatestring("000068CC623", "Updated %s"), "%s", caption)));
        }
    } catch (...) {
    }
    if (o->MarkNew && old < n) {
        if (FTray)
            FTray->Animate(1);
        if (pane_feedtree->FocusedNode() == node)
            paint_unreadcount(n);
    }
    if (d.Kind == cNodeAllNews || o->Force || old != n) {
        if ((d.Kind == cNodeFolder || d.Kind == cNodeAllNews) && !node->Children.empty()) {
            if (n != 0) {
                update_unreadcount(node->Children.front().get(), o->FeedId, o->CountHint, o->MarkNew,
                                   o->FoldersOnly, false, o->Force);
            } else {
                // Nothing below is unread: every node below shows 0, also one still waiting for its
                // first count (-1), which no job would reach.
                std::vector<std::weak_ptr<const int>> handles;
                std::vector<TFeedTreeNode *> nodes;
                std::function<void(TFeedTreeNode *)> collect = [&](TFeedTreeNode *parent) {
                    for (auto &c : parent->Children) {
                        handles.push_back(c->Handle);
                        nodes.push_back(c.get());
                        collect(c.get());
                    }
                };
                collect(node);
                for (size_t i = 0; i < nodes.size(); ++i) {
                    // The message loop below may rebuild the tree.
                    if (handles[i].expired())
                        return;
                    if (nodes[i]->Data.UnreadCount != 0) {
                        nodes[i]->Data.UnreadCount = 0;
                        pane_feedtree->RepaintNode(nodes[i]);
                        QApplication::processEvents();
                    }
                }
                if (handle.expired())
                    return;
            }
        }
        d.UnreadCount = n;
        pane_feedtree->changevisibility(node, n > 0 || d.Archive);
        if (old != n && node->Visible)
            pane_feedtree->RepaintNode(node);
        resortbyunread();
    }
    try {
        if (form_unreadupdateprogress && FHelperThread && FHelperThread->JobCount() == 0)
            form_unreadupdateprogress->close();
    } catch (...) {
    }
}

void Tform_Main::FJobThreadedEnded() {
    // On the helper thread: the switch belongs to the user-interface thread.
    FDispatcher.post([this] {
        if (UnreadCounts.FTimerSwitchedOn || !kelpo1)
            return;
        UnreadCounts.FTimerSwitchedOn = true;
        kelpo1->SetUpdateTimerEnabled(true);
    });
}

void Tform_Main::resortbyunread() {
    if (Byunreadcount1 && Byunreadcount1->isChecked())
        sortfeeds(FeedTree.FSortFeeds);
}

// ---------------------------------------------------------------------------------------------
// Adjusting

kelpo::TDbConnWrapper *Tform_Main::adjustconnection() {
    // A connection of its own that keeps the counts' statements prepared: each event asks the same
    // few statements with other ids.
    auto &connection = UnreadCounts.FAdjustConnection;
    if ((!connection || !connection->connected()) && kelpo1) {
        try {
            auto made = std::make_shared<kelpo::TDbConnWrapper>();
            made->setFileName(kelpo1->dbFilePath());
            made->setUserName(kelpo1->dbLoginname());
            made->setPassword(kelpo1->dbPassword());
            made->setStatementCacheSize(256);
            made->open();
            connection = std::move(made);
        } catch (...) {
            connection.reset();
        }
    }
    return connection.get();
}

void Tform_Main::update_unreadcount2(TFeedTreeNode *node, const kelpo::TDynIntArray &articleIds,
                                     const kelpo::TDynIntArray &feedIds, int sign, bool markNew,
                                     bool resort) {
    if (!node || !pane_feedtree)
        return;
    kelpo::TDbConnWrapper *connection = adjustconnection();
    // New articles: the notification decision ending the batch may take the counts' match of them.
    const bool share = sign > 0 && feedIds.empty() && !articleIds.empty() && pane_notifications &&
                       pane_notifications->FMatchAtOnce && pane_notifications->FShareCountsMatch;
    TCountSelection selection(*kelpo1, connection ? connection : kelpo1->GetReaderConnection(),
                              *pane_feedtree, articleIds, feedIds, sign < 0 && markNew,
                              UnreadCounts.FFeedLookup, UnreadCounts.FMatchAtOnce, share);
    AdjustCounts(*this, *pane_feedtree, node, selection, sign, markNew);
    if (std::shared_ptr<const TEventMatch> made = selection.Shared()) {
        NotificationsState.FEventMatch = made;
        // Any pass of the event loop may change the articles or the tree: it drops the match.
        QMetaObject::invokeMethod(
            this,
            [this, weak = std::weak_ptr<const TEventMatch>(made)] {
                if (NotificationsState.FEventMatch == weak.lock())
                    NotificationsState.FEventMatch.reset();
            },
            Qt::QueuedConnection);
    }
    if (resort)
        resortbyunread();
}

TFeedTreeNode *Tform_Main::firstvisiblenode() const {
    if (!pane_feedtree)
        return nullptr;
    for (auto &n : pane_feedtree->Model()->Roots())
        if (n->Visible)
            return n.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The label and the full recount

void Tform_Main::paint_unreadcount(int32_t count) {
    FUnreadLabelCount = count;
    if (!label_unreadcount)
        return;
    if (count <= 0) {
        label_unreadcount->clear();
    } else {
        label_unreadcount->setText(QString::fromStdString(
            Replaced(translatestring("00005A34034", "%d unread"), "%d", std::to_string(count))));
        label_unreadcount->adjustSize();
    }
    if (image_newitems) {
        const QRect r = label_unreadcount->geometry();
        image_newitems->move(r.right() + 1 + 10, r.top() + 5);
    }
}

void Tform_Main::recountallunread() {
    if (!form_unreadupdateprogress)
        form_unreadupdateprogress = new Tform_unreadupdateprogress(this);
    Tform_unreadupdateprogress &progress = *form_unreadupdateprogress;
    progress.ProgressBar1->setValue(0);
    try {
        std::unique_ptr<TFilter> all(kelpo1->GetFolderFilter(nullptr));
        if (all) {
            progress.ProgressBar1->setMaximum(all->Children.Count());
            // The container only: its filters are the folders'.
            all->OwnsChildren = false;
        }
    } catch (...) {
    }
    progress.button_hide->setText(QString::fromStdString(translatestring("0000004CD85", "Hide")));
    progress.setWindowTitle(
        QString::fromStdString(translatestring("00001C1B264", "Refreshing unread articles count")));
    progress.ShowCentred();
    update_unreadcount(firstvisiblenode(), -1, -1, false, false, false, true);
}
