// The feed worker's storage: article identity against the stored articles, the rows an item
// names beside its own, the feed's row, and the end of a document.
#include "kelpo_WorkerThreadPrAtomRssFeeds_parts.h"

#include <thread>

namespace kelpo {

using namespace worker_detail;

// ---------------------------------------------------------------------------------------------
// Article identity and storage

const TkelpoWorkerThreadPrAtomRssFeeds::TStoredArticle *
TkelpoWorkerThreadPrAtomRssFeeds::FindStoredArticle(TDocument &doc, const TItemIdentity &identity,
                                                    bool atom) {
    // Until LoadStoredArticles has finished, nothing matches and an item counts as new. A returned
    // pointer leads into doc.stored_ and ends when FinishDocument clears it.
    if (!doc.storedLoaded)
        return nullptr;
    if (GetStopRequested())
        throw EAbort();
    // The size serves as "not found", being larger than any valid index, so std::min below works
    // without a special case.
    size_t best = doc.stored_.size();
    if (auto it = doc.byGuid.find(identity.guid); it != doc.byGuid.end())
        best = it->second;
    // An RSS item with its own guid may also match by content, which finds an article whose guid
    // has changed. The lower index wins: guid at 7 and digest at 3 give 3. Without an explicit
    // guid the digest already stands in identity.guid.
    if (!atom && identity.explicitGuid && !identity.digest.empty())
        if (auto it = doc.byDigest.find(identity.digest); it != doc.byDigest.end())
            best = std::min(best, it->second);
    return best < doc.stored_.size() ? &doc.stored_[best] : nullptr;
}

// Gathers the document's identities, reads only the matching rows of the feed, and builds the
// sorted list with the two indexes that FindStoredArticle searches.
void TkelpoWorkerThreadPrAtomRssFeeds::LoadStoredArticles(TDocument &doc, bool atom) {
    // The identities of every item the document holds, wherever it stands.
    std::vector<std::string> guids, digests;
    // Digests are collected under the same condition as FindStoredArticle uses them; the two must
    // change together, or a look-up would miss rows never loaded.
    auto collect = [&](const Node &item) {
        const TItemIdentity &id = IdentityOf(doc, item, atom);
        guids.push_back(id.guid);
        if (!atom && id.explicitGuid && !id.digest.empty())
            digests.push_back(id.digest);
    };
    const char *itemName = atom ? "ENTRY" : "ITEM";
    for (Node c = doc.root.firstChildElement(); c; c = c.nextSiblingElement()) {
        if (c.hasUpperName(itemName))
            collect(c);
        else if (!atom && c.hasUpperName("CHANNEL"))
            for (Node i = c.firstChildElement(); i; i = i.nextSiblingElement())
                if (i.hasUpperName(itemName))
                    collect(i);
    }
    // Only those rows, bounded IN lists at a time (one walk of the feed's rows for both columns); a
    // value longer than its column matches nothing.
    auto prepareValues = [](std::vector<std::string> &values, size_t columnSize) {
        // std::unique drops only neighbouring duplicates, so the sort has to come first.
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        std::erase_if(values,
                      [&](const std::string &v) { return v.empty() || Utf8CharCount(v) > columnSize; });
    };
    prepareValues(guids, ColumnSize::ArticleGuid);
    prepareValues(digests, ColumnSize::ArticleMD5);
    // Keyed by id, because one row can match by guid in one batch and by digest in another, and
    // must be listed once.
    std::unordered_map<int32_t, TStoredArticle> rows;
    constexpr size_t cMaxInList = 1500;
    // Both lists advance together. With 2000 guids and 800 digests the first pass asks for 1500
    // and 800, the second for 500 guids alone. The loop condition leaves at least one list with
    // values, so the where text is never empty.
    for (size_t from = 0; from < guids.size() || from < digests.size(); from += cMaxInList) {
        const size_t ng = from < guids.size() ? std::min(cMaxInList, guids.size() - from) : 0;
        const size_t nd = from < digests.size() ? std::min(cMaxInList, digests.size() - from) : 0;
        std::string where;
        if (ng)
            where = "guid in (" + ParamMarks(ng) + ")";
        if (nd)
            where += (where.empty() ? "" : " or ") + std::string("articleMD5 in (") + ParamMarks(nd) + ")";
        SafeClose(FQuery);
        FQuery->sql().clear();
        FQuery->sql().add("select id,guid,articleMD5,modified,deleted");
        FQuery->sql().add("from articles" + TableLockHint);
        FQuery->sql().add("where feed_id=?");
        FQuery->sql().add("  and (" + where + ")");
        FQuery->prepare();
        // The parameters follow the order of the marks: the feed id, then the guids, then the
        // digests. Moving a clause means moving its loop.
        int p = 0;
        FQuery->setParamInt(p++, doc.feedId);
        for (size_t i = 0; i < ng; ++i)
            FQuery->setParamString(p++, guids[from + i]);
        for (size_t i = 0; i < nd; ++i)
            FQuery->setParamString(p++, digests[from + i]);
        FQuery->execute();
        while (!FQuery->eof()) {
            TStoredArticle a;
            a.Id = FQuery->fieldAsInt(0);
            a.Guid = FQuery->fieldIsNull(1) ? std::string() : FQuery->fieldAsString(1);
            a.ArticleMD5 = FQuery->fieldIsNull(2) ? std::string() : FQuery->fieldAsString(2);
            // A missing date is held as -1.0, so users of Modified must not take it for a real
            // time.
            a.Modified = FQuery->fieldIsNull(3) ? -1.0 : FQuery->fieldAsDateTime(3);
            a.Deleted = !FQuery->fieldIsNull(4) && FQuery->fieldAsInt(4) != 0;
            rows.emplace(a.Id, std::move(a));
            FQuery->next();
        }
        SafeClose(FQuery);
        SafeUnprepare(FQuery);
    }
    // Live rows first, as the whole archive was once read, then by id.
    std::vector<std::pair<std::pair<int32_t, int32_t>, TStoredArticle>> ordered;
    // The key sorts by deleted state before id: live 40 comes before deleted 12.
    for (auto &[id, a] : rows)
        ordered.push_back({{a.Deleted ? 1 : 0, id}, std::move(a)});
    std::sort(ordered.begin(), ordered.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    doc.stored_.clear();
    for (auto &o : ordered)
        doc.stored_.push_back(std::move(o.second));
    // emplace keeps the first entry of a key, so among rows with the same guid or digest the live
    // one with the lowest id is found. The indexes are positions in doc.stored_, which must not be
    // reordered afterwards.
    for (size_t i = 0; i < doc.stored_.size(); ++i) {
        doc.byGuid.emplace(doc.stored_[i].Guid, i);
        doc.byDigest.emplace(doc.stored_[i].ArticleMD5, i);
    }
    // Set last, so a load that threw halfway is not taken for a complete one.
    doc.storedLoaded = true;
}

// Fills doc.keywords, which WriteItem later hands to the same look-up for each new article. It is
// only a saving of queries: a failure here costs nothing but that.
void TkelpoWorkerThreadPrAtomRssFeeds::PrefetchKeywords(TDocument &doc, bool atom, bool isRdf) {
    if (!GlobalDbHelper)
        return;
    // The categories each new item's row will be linked to, in document order: a few look-ups for
    // the document in place of one for nearly every article. Items that match a stored article
    // are left out (their categories, if any, take the road after the commit, as before).
    std::vector<std::string> texts;
    auto collect = [&](const Node &item) {
        // A feed not yet stored has no articles to match, so all its items count as new.
        if (doc.storedFeed && FindStoredArticle(doc, IdentityOf(doc, item, atom), atom))
            return;
        for (Node c = item.firstChildElement(); c; c = c.nextSiblingElement()) {
            std::string value;
            if (atom) {
                // Atom carries the category in the term attribute, RSS in the element's text.
                if (c.hasUpperName("CATEGORY") && c.hasAttributes())
                    value = Trim(c.attribute("term"));
            } else if (c.hasUpperName("CATEGORY") || c.hasUpperName("DC:SUBJECT")) {
                value = Trim(c.text());
            }
            if (!value.empty())
                texts.push_back(std::move(value));
        }
    };
    // The items the processor takes: RSS those in the channel, else (RDF, or none there) those
    // beside it; Atom the entries.
    const char *itemName = atom ? "ENTRY" : "ITEM";
    // Becomes true only when an item is really found, so a channel without items still lets the
    // loop below look beside it.
    bool inChannel = false;
    if (!atom && !isRdf)
        if (Node channel = FindChildElement(doc.root, "CHANNEL"))
            for (Node i = channel.firstChildElement(); i; i = i.nextSiblingElement())
                if (i.hasUpperName(itemName)) {
                    inChannel = true;
                    collect(i);
                }
    if (!inChannel)
        for (Node c = doc.root.firstChildElement(); c; c = c.nextSiblingElement())
            if (c.hasUpperName(itemName))
                collect(c);
    if (texts.empty())
        return;
    try {
        (void)GlobalDbHelper->ArticleKeywords(
            FQuery, texts, doc.stored ? doc.stored->KeywordSeparator : std::string(), doc.keywords);
    } catch (const EAbort &) {
        // A stop request must get through; swallowed with the other errors, the worker would carry
        // on with the document.
        throw;
    } catch (...) {
        // Each article looks up what is still missing, as without this.
    }
}

const TkelpoWorkerThreadPrAtomRssFeeds::TItemIdentity &
TkelpoWorkerThreadPrAtomRssFeeds::IdentityOf(TDocument &doc, const Node &item, bool atom) {
    // Each item's identity is worked out once and kept by its node handle, since the digest needs
    // the item's title and description markup. The atom flag is not part of the key, so it must be
    // the same for every call on one document.
    auto [it, added] = doc.identities.try_emplace(item.handle());
    if (added)
        it->second = atom ? AtomEntryIdentity(item) : RssItemIdentity(item);
    return it->second;
}

// The GUID element comes before rdf:about, and the content digest steps in when both are empty.
// explicitGuid remembers which case it was, as FindStoredArticle and LoadStoredArticles treat them
// differently.
TkelpoWorkerThreadPrAtomRssFeeds::TItemIdentity
TkelpoWorkerThreadPrAtomRssFeeds::RssItemIdentity(const Node &item) {
    TItemIdentity id;
    id.guid = item.attribute("rdf:about");
    id.explicitGuid = !id.guid.empty();
    Node guidNode = FindChildElement(item, "GUID");
    // An empty GUID element must not wipe out a usable rdf:about.
    if (guidNode && !guidNode.text().empty()) {
        id.guid = guidNode.text();
        id.explicitGuid = true;
    }
    Node titleNode = FindChildElement(item, "TITLE");
    Node descNode;
    // The first description in document order counts, whichever of the two names it has; a change
    // of choice here would change the digests and lose matches with stored articles.
    for (Node c = item.firstChildElement(); c; c = c.nextSiblingElement())
        if (c.hasUpperName("DESCRIPTION") || c.hasUpperName("DC:DESCRIPTION")) {
            descNode = c;
            break;
        }
    id.digest =
        ArticleDigest(GetNodeContent(titleNode, 1),
                      descNode ? GetInnerMarkup(descNode, IsSpacePreserved(descNode)) : std::string());
    if (!id.explicitGuid)
        id.guid = id.digest;
    return id;
}

// Adds one enclosure inside the document's transaction. Blank addresses are skipped, and over-long
// ones are counted for the note FinishDocument writes.
void TkelpoWorkerThreadPrAtomRssFeeds::StoreEnclosure(bool storedFeed, const std::string &type,
                                                      int32_t length, const std::string &address,
                                                      int32_t articleId) {
    if (Trim(address).empty())
        return;
    // An over-long address loses only that enclosure, not the whole document.
    if (Utf8CharCount(address) > ColumnSize::EnclosureUrl) {
        ++FLongEnclosureUrls;
        return;
    }
    // An article of a stored feed may be an updated one that already has this address, so it is
    // looked up first. For a new feed the query is spared.
    if (storedFeed) {
        int32_t count = 0;
        try {
            SafeClose(FQuery);
            FQuery->sql().clear();
            FQuery->sql().add("select count(*) as idc");
            FQuery->sql().add("from enclosures");
            FQuery->sql().add("where article_id=?");
            FQuery->sql().add("  and url_=?");
            FQuery->prepare();
            FQuery->setParamInt(0, articleId);
            FQuery->setParamString(1, address);
            FQuery->execute();
            count = FQuery->eof() ? 0 : FQuery->fieldAsInt(0);
            SafeClose(FQuery);
        } catch (const std::exception &e) {
            // The failure goes up with a readable heading before the database's own text, and the
            // enclosure is not inserted on an unknown count.
            throw Exception(std::string(kelpoMsgText(msg65198)) + "\r\n" + e.what());
        }
        if (count != 0)
            return;
    }
    const TDateTime now = CurrentUtcTime();
    runStatement(FQuery,
                 {"insert into enclosures(article_id,url_,size_,type_,downloadstart,downloadend)",
                  "values(?,?,?,?,?,?)"},
                 [&](TQueryWrapper &q) {
                     q.setParamInt(0, articleId);
                     q.setParamString(1, address);
                     q.setParamInt(2, length);
                     setText(q, 3, type, ColumnSize::EnclosureType);
                     q.setParamDateTime(4, now);
                     q.setParamDateTime(5, now);
                 });
}

void TkelpoWorkerThreadPrAtomRssFeeds::StoreRelatedLink(int32_t articleId, const std::string &address) {
    if (Trim(address).empty() || !GlobalDbHelper)
        return;
    // The address is cut before the look-up, so the value searched for is the one the column can
    // hold. An id below 1 means there is no link to join.
    const int32_t linkId =
        GlobalDbHelper->FindOrInsertLink(FQuery, CutToColumn(address, ColumnSize::LinkValue));
    if (linkId < 1)
        return;
    runStatement(FQuery, {"insert into articles_links(article_id,link_id)", "values(?,?)"},
                 [&](TQueryWrapper &q) {
                     q.setParamInt(0, articleId);
                     q.setParamInt(1, linkId);
                 });
}

// Joins articles to their links after the document's commit. Errors stay inside, since the
// articles are already stored and should not be reported as failed over a link.
void TkelpoWorkerThreadPrAtomRssFeeds::StoreArticleLinks(
    const std::vector<std::pair<std::string, int32_t>> &links) {
    if (!GlobalDbHelper)
        return;
    std::vector<std::pair<int32_t, std::string>> pairs;
    // The incoming pairs hold text then article id, while JoinArticleLinks takes them the other
    // way round. Blank texts and entries without an article id drop out here.
    for (const auto &[text, articleId] : links)
        if (!Trim(text).empty() && articleId != 0)
            pairs.emplace_back(articleId, CutToColumn(text, ColumnSize::LinkValue));
    if (pairs.empty() || GetStopRequested())
        return;
    // The document's links go in together; a pair whose statement failed (a link another writer
    // holds uncommitted, say) takes the road with retries below.
    std::vector<std::string> texts;
    std::vector<int32_t> owners;
    try {
        const std::vector<bool> joined = GlobalDbHelper->JoinArticleLinks(FQuery, pairs);
        // joined is read by position, one flag for each pair. The pairs left over go into owners
        // and texts, which must stay in step because linkIds is matched to them by index.
        for (size_t i = 0; i < pairs.size(); ++i)
            if (!joined[i]) {
                owners.push_back(pairs[i].first);
                texts.push_back(pairs[i].second);
            }
    } catch (...) {
        return;
    }
    if (texts.empty() || GetStopRequested())
        return;
    std::vector<int32_t> linkIds;
    try {
        linkIds = GlobalDbHelper->FindOrInsertLinks(FQuery, texts);
    } catch (...) {
        return;
    }
    try {
        StartTransaction();
        for (size_t i = 0; i < texts.size() && i < linkIds.size(); ++i) {
            if (GetStopRequested())
                throw EAbort();
            // No link was found or made for this text; the other pairs still go in.
            if (linkIds[i] < 1)
                continue;
            try {
                // rdb$database has exactly one row, so the select gives one row or none. A pair
                // joined in the meantime is therefore not inserted twice.
                runStatement(
                    FQuery,
                    {"insert into articles_links(article_id,link_id)", "select ?,? from rdb$database",
                     "where not exists(select 1 from articles_links where article_id=? and link_id=?)"},
                    [&](TQueryWrapper &q) {
                        q.setParamInt(0, owners[i]);
                        q.setParamInt(1, linkIds[i]);
                        q.setParamInt(2, owners[i]);
                        q.setParamInt(3, linkIds[i]);
                    });
            } catch (const EAbort &) {
                // A stop leaves the loop for the commit below, while any other error costs only
                // its own pair.
                throw;
            } catch (...) {
            }
        }
        FTransaction->commit();
    } catch (const EAbort &) {
        // Stopping keeps what was joined so far.
        try {
            FTransaction->commit();
        } catch (...) {
            RollbackQuietly();
        }
    } catch (...) {
        RollbackQuietly();
    }
}

// Needs the article's final id, so WriteItem calls it after the insert or update. Exceptions pass
// on to the caller.
void TkelpoWorkerThreadPrAtomRssFeeds::StoreChildren(TDocument &doc, int32_t articleId,
                                                     const TPendingChildren &pending) {
    for (const auto &e : pending.enclosures)
        StoreEnclosure(doc.storedFeed, e.type, e.length, e.address, articleId);
    for (const auto &address : pending.relatedLinks)
        StoreRelatedLink(articleId, address);
}

// Writes one article with its enclosures and related links: an articleId of 0 inserts, any other
// updates. The result is 1 for a new article and 0 for an updated one. The commit is left to
// EndDocument, so a failure here can still undo the whole document.
int TkelpoWorkerThreadPrAtomRssFeeds::WriteItem(TDocument &doc, int32_t articleId, const TStrings &insertSql,
                                                const TStrings &updateSql,
                                                const std::function<void(TQueryWrapper &)> &bind,
                                                TNewCustomTagsClass *tags, const TPendingChildren &pending,
                                                const std::string &link) {
    const bool isNew = articleId == 0;
    if (isNew) {
        if (GetStopRequested())
            throw EAbort();
        // The new row's keywords: the links go in first (the trigger then has no row to rewrite)
        // and the row takes the cache they make. Without them (an error, too many links) the
        // categories are stored after the commit as an updated article's are.
        std::vector<TNewCustomTagBaseProperty *> categories;
        std::vector<std::string> texts;
        for (int i = 0; GlobalDbHelper && i < tags->Count(); ++i) {
            TNewCustomTagBaseProperty *node = tags->GetItem(i);
            // Only tags still marked for storing count, and categories and texts are filled side
            // by side from them.
            if (node && node->Store && TkelpoDbHelper::IsCategoryTag(node->Name)) {
                categories.push_back(node);
                texts.push_back(node->Value);
            }
        }
        int32_t presetId = 0;
        std::string cache;
        if (!categories.empty()) {
            try {
                const auto keywords = GlobalDbHelper->ArticleKeywords(
                    FQuery, texts, doc.stored ? doc.stored->KeywordSeparator : std::string(), doc.keywords);
                std::vector<int32_t> ids;
                std::vector<std::string> values;
                for (const auto &[id, value] : keywords) {
                    ids.push_back(id);
                    values.push_back(value);
                }
                if (!ids.empty())
                    presetId = GlobalDbHelper->LinkNewArticle(FQuery, ids);
                // The cache is made only when the links exist; otherwise the row would name
                // keywords it is not linked to.
                if (presetId > 0)
                    cache = TkelpoDbHelper::KeywordCacheOf(values);
            } catch (const EAbort &) {
                throw;
            } catch (...) {
                // Back to the road without a preset id: the row is inserted with a null there and
                // its categories keep their Store mark.
                presetId = 0;
            }
        }
        articleId = runStatement(FQuery, insertSql, [&](TQueryWrapper &q) {
            bind(q);
            // bind fills the leading marks, and the last two of insertSql belong to the preset id
            // and the keyword cache. With 20 marks these are 18 and 19, so a new insert column
            // must go before them.
            const int n = q.paramCount();
            if (presetId > 0)
                q.setParamInt(n - 2, presetId);
            else
                q.setParamNull(n - 2);
            q.setParamString(n - 1, cache);
        });
        // The keyword links already point to presetId. A row under another id would leave them
        // hanging on the wrong article, so the item fails instead.
        if (articleId < 1 || (presetId > 0 && articleId != presetId))
            throw Exception("The new article got no id");
        // The tags are stored after the commit and need to know their article by then. This must
        // follow the insert, which is what yields the id.
        for (int i = 0; i < tags->Count(); ++i)
            tags->GetItem(i)->OwnerId = articleId;
        // These categories are linked already; clearing the mark keeps them from being taken up
        // again with the remaining tags.
        if (presetId > 0)
            for (TNewCustomTagBaseProperty *node : categories)
                node->Store = false;
    } else {
        // The update takes no preset id or cache, so bind alone must fill all of its marks.
        runStatement(FQuery, updateSql, bind);
    }
    StoreChildren(doc, articleId, pending);
    // Only queued here; StoreArticleLinks joins these after the commit, when the article's row is
    // in place.
    if (!Trim(link).empty())
        doc.links.emplace_back(Trim(link), articleId);
    // Comes after the children, so an article whose enclosure or link failed is not listed as new.
    if (isNew)
        AddNewArticleId(articleId);
    return isNew ? 1 : 0;
}

void TkelpoWorkerThreadPrAtomRssFeeds::AddNewArticleId(int32_t articleId) {
    // A negative count switches the list off, which is the state DiscardDocument leaves behind.
    if (NewArticleCount < 0)
        return;
    // Grows by 255 zeros at a time: from empty, the 256th id makes it 510 long. Only the first
    // NewArticleCount entries are ids, so the vector's size is no count of articles.
    if (NewArticleCount >= static_cast<int32_t>(NewArticleIds.size()))
        NewArticleIds.resize(NewArticleIds.size() + 255, 0);
    NewArticleIds[NewArticleCount++] = articleId;
}

// Follows the same order as ScheduleNextUpdate, but takes the interval from the loaded feed
// instead of reading it. With the document's transaction open, the smart interval also sees the
// articles just written in it.
TDateTime TkelpoWorkerThreadPrAtomRssFeeds::NextUpdateFor(TDocument &doc, TDateTime nowUtc) {
    if (doc.storedFeed && doc.stored && doc.stored->UpdateInterval > 0)
        return nowUtc + doc.stored->UpdateInterval * cOneMinute;
    return std::min(nowUtc + ComputeSmartInterval(doc.feedId) * cOneMinute, nowUtc + 1.0);
}

// The feed's row after its document, one statement for RSS and Atom alike.
void TkelpoWorkerThreadPrAtomRssFeeds::WriteFeedRow(TDocument &doc, const TFeedRowValues &v) {
    const TkelpoTrdJobPropClass *result = doc.result;
    // A feed subscribed without a title holds its address until its document names it.
    const bool writeTitle =
        !doc.storedFeed || !doc.stored || doc.stored->Title.empty() || doc.stored->Title == doc.stored->Link;
    // The marks are bound by position below. A column added or moved here needs the same change
    // there, and the two optional ones stay just before the feed id.
    TStrings sql{"update feeds",
                 "set link=substring(? from 1 for 1000),homepage=substring(? from 1 for 512),",
                 "description=substring(? from 1 for 1000),page_lastmodified=?,",
                 "feedmodified=?,feedmodifiedTZ=?,etag=substring(? from 1 for 80),feedMD5=?,",
                 "last_feedupdate=?,next_feedupdate=?,feedCreated=?,feedCreatedTZ=?,",
                 "username_=?,password_=?,lastHTTPCode=?,archiveSize=?,rtlEnabled=?"};
    if (v.writeLanguage)
        sql.push_back(",language_=substring(? from 1 for 5)");
    if (writeTitle)
        sql.push_back(",title=substring(? from 1 for 512)");
    sql.push_back("where feed_id=?");
    runStatement(FQuery, sql, [&](TQueryWrapper &q) {
        int p = 0;
        setText(q, p++, Trim(JobUrl), ColumnSize::FeedLink);
        setText(q, p++, v.homepage, 512);
        setText(q, p++, Trim(v.description), 1000);
        // A missing page date is stored as null, so it cannot pass for a real one.
        if (v.hasPageLastModified)
            q.setParamDateTime(p++, v.pageLastModified);
        else
            q.setParamNull(p++);
        q.setParamDateTime(p++, v.modified);
        setText(q, p++, v.modifiedZone, 20);
        setText(q, p++, result->ETag, 80);
        q.setParamString(p++, doc.fingerprint);
        q.setParamDateTime(p++, v.now);
        q.setParamDateTime(p++, v.next);
        q.setParamDateTime(p++, v.created);
        setText(q, p++, v.createdZone, 20);
        setText(q, p++, result->UserName, ColumnSize::FeedUserName);
        setText(q, p++, result->Password, ColumnSize::FeedPassword);
        // The answer code goes in with this row, which is why EndDocument can clear the pending
        // one after its commit.
        q.setParamInt(p++, result->ResultCode);
        // A stored feed gets its own archive size back. A new one gets 0, which FinishDocument
        // reads as "use the general size" on later updates.
        q.setParamInt(p++, doc.storedFeed && doc.stored ? doc.stored->ArchiveSize : 0);
        // Text direction is worked out from the language only for a new feed; afterwards the
        // stored setting is kept, whatever the document says.
        q.setParamInt(p++, !doc.storedFeed ? (IsRtlLanguage(v.language) ? 1 : 0)
                                           : (doc.stored ? doc.stored->RtlEnabled : 0));
        // The same conditions as in the statement text decide whether these two are bound. If they
        // parted, every later parameter would land on the wrong mark.
        if (v.writeLanguage)
            setText(q, p++, Trim(v.language), 5);
        if (writeTitle)
            setText(q, p++, v.title, ColumnSize::FeedTitle);
        q.setParamInt(p, doc.feedId);
    });
}

// Runs after the commit and does what may fail without losing the articles: tags and links first,
// then the result, and the purge last.
void TkelpoWorkerThreadPrAtomRssFeeds::FinishDocument(TDocument &doc) {
    try {
        // Tags and links share one try: if storing the tags throws, the links are skipped too, but
        // the rest of the method still runs.
        if (GlobalDbHelper) {
            GlobalDbHelper->StoreFeedCustomTags(FQuery, doc.feedId, doc.feedTags.get(), doc.storedFeed);
            std::vector<TNewCustomTagsClass *> collections;
            // The pointers are only borrowed; doc.itemTags has to stay alive until the call
            // returns.
            for (auto &tags : doc.itemTags)
                collections.push_back(tags.get());
            GlobalDbHelper->StoreArticleCustomTags(FQuery, collections,
                                                   doc.stored ? doc.stored->KeywordSeparator : std::string());
        }
        StoreArticleLinks(doc.links);
    } catch (...) {
        RollbackQuietly();
    }
    doc.stored_.clear();
    // Must come before WritePendingHttpCode, which writes to the row named by FeedId.
    FeedId = doc.feedId;
    if (doc.storedFeed)
        WritePendingHttpCode();
    // Said with the feed's result, and kept with the feed as a document read in part is.
    if (FLongEnclosureUrls > 0) {
        const std::string note = Format("%d enclosure addresses longer than %d characters left out",
                                        FLongEnclosureUrls, static_cast<int>(ColumnSize::EnclosureUrl));
        // Only the message grows. ErrorCategory is left as it was, so leaving out an enclosure
        // does not turn the document into a failed one.
        ErrorMessage = JoinErrorText(ErrorMessage, "; ", note);
        FRecoveryNote = JoinErrorText(FRecoveryNote, "; ", note);
    }
    // The result goes out before the purge, so at this point PurgeArchive has not yet negated any
    // new ids or set DeletedCount.
    DoFeedProcessed();
    if (doc.storedFeed) {
        // The feed's own size comes first, and anything below 1 falls back to the general setting.
        int32_t size = doc.stored ? doc.stored->ArchiveSize : 0;
        if (size < 1)
            size = GetArchiveSize();
        DeletedCount = PurgeArchive(doc.feedId, size);
    }
}

void TkelpoWorkerThreadPrAtomRssFeeds::FailDocument(TDocument &doc, const std::exception *error,
                                                    bool aborted) {
    // The rollback has to precede DiscardDocument: its ScheduleNextUpdate would otherwise join the
    // open transaction and commit the half-written document along with the new time.
    RollbackQuietly();
    ErrorCategory = ErrUnknown;
    // A stop has its own text and goes before any error given; with neither, the message is empty.
    ErrorMessage = aborted ? std::string(kelpoMsgText(msg65191)) : std::string(error ? error->what() : "");
    DiscardDocument(doc);
}

void TkelpoWorkerThreadPrAtomRssFeeds::EndDocument(TDocument &doc) {
    // A document that set an error category without throwing is undone here as well, and its
    // result is still reported, which FailDocument leaves to its caller.
    if (ErrorCategory != noErrors) {
        RollbackQuietly();
        DiscardDocument(doc);
        DoFeedProcessed();
        return;
    }
    // Articles and feed row become permanent together. FinishDocument must wait for this, since
    // its steps run and roll back transactions of their own, and a rollback there would take the
    // articles too.
    FTransaction->commit();
    FPendingHttpCode = 0; // the feed's row took the code
    FinishDocument(doc);
}

// Expects the rollback to have been done already; it clears the worker's counts and lists and
// plans the retry.
void TkelpoWorkerThreadPrAtomRssFeeds::DiscardDocument(TDocument &doc) {
    // The rows went with the rollback: nothing hangs on them and no id of them is reported.
    NewArticleIds.clear();
    // Minus one rather than zero: AddNewArticleId then ignores further ids and the loop in
    // PurgeArchive does not run.
    NewArticleCount = -1;
    ItemCount = 0;
    doc.itemTags.clear();
    doc.links.clear();
    if (!doc.storedFeed) {
        // A new feed's row is gone, so no id may stay behind; with -1, WritePendingHttpCode also
        // writes nothing.
        FeedId = -1;
        return;
    }
    // A broken feed still gets its next try, so it is not fetched again every minute.
    try {
        // cFailureCode selects the retry delay of ErrorRetryMinutes, so the feed's own interval is
        // not read despite the true. This opens and commits a transaction of its own.
        ScheduleNextUpdate(doc.feedId, true, cFailureCode);
    } catch (...) {
        RollbackQuietly();
    }
}

} // namespace kelpo
