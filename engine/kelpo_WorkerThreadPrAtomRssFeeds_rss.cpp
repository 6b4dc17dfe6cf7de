// The feed worker's RSS 0.9x/2.0 and RDF intake.
#include "kelpo_WorkerThreadPrAtomRssFeeds_parts.h"

#include <thread>

namespace kelpo {

using namespace worker_detail;

// ---------------------------------------------------------------------------------------------
// RSS 0.9x/2.0 and RDF

struct TkelpoWorkerThreadPrAtomRssFeeds::TItemValues {
    // For body and description the first element wins, which the two flags record; for title,
    // link, creator and date the last one read does. permaLink starts as true because RSS treats a
    // guid without the attribute as a permanent link.
    std::string title, link, creator, content, description, guid, dateText, summary;
    bool hasContent = false, hasDescription = false, permaLink = true;
};

namespace {

// The item date cascade; zone is the zone text the parser saw.
void readItemDate(const std::string &text, TDateTime defaultDate, const std::string &defaultZone,
                  TDateTime &date, std::string &zone) {
    // White space is collapsed first because feeds may break a date over lines. The forms are then
    // tried from the strictest to the loosest, and each failure falls through to the next, so an
    // item ends up with a date in any case.
    const std::string t = collapseWhitespace(text);
    if (t.empty()) {
        date = defaultDate;
        zone = defaultZone;
        return;
    }
    double offset = 0;
    // A "-" at index 4, as in "2024-05-01", marks a W3C date, so the RFC 822 attempt is skipped.
    // The length test guards the index.
    if (!(t.size() >= 5 && t[4] == '-')) {
        try {
            const TDateTime raw = ParseRfc822DateTime(t, offset, zone);
            date = ApplyZoneOffset(zone, raw, offset);
            return;
        } catch (...) {
        }
    }
    try {
        const TDateTime raw = ParseW3CDateTime(t, offset, zone);
        date = ApplyZoneOffset(zone, raw, offset);
        return;
    } catch (...) {
    }
    try {
        // A date without a zone is read as local time; "***" records that the text named none.
        date = LocalToUtc(ParseSimpleDateTime(t));
        zone = "***";
        return;
    } catch (...) {
    }
    // Nothing could read the text, so the item gets the start of today's local day, marked with
    // zone "L".
    date = localTodayUtc();
    zone = "L";
}

} // namespace

int TkelpoWorkerThreadPrAtomRssFeeds::ProcessRssItem(TDocument &doc, const Node &item, TDateTime defaultDate,
                                                     const std::string &defaultZone) {
    // Works in three stages: find the stored article by identity, collect the item's elements,
    // then write the row if it is new or its digest changed. Returns 0 for an item it skips and
    // otherwise what WriteItem gives; the caller adds these up in ItemCount.
    const TItemIdentity &identity = IdentityOf(doc, item, false);
    const std::string &guid = identity.guid;
    const bool explicitGuid = identity.explicitGuid;
    const std::string &digest = identity.digest;
    const TStoredArticle *match = doc.storedFeed ? FindStoredArticle(doc, identity, false) : nullptr;
    // An article that was deleted stays so: the item is dropped before anything is collected or
    // stored for it.
    if (match && match->Deleted)
        return 0;
    const bool isNew = match == nullptr;
    // A new row is written once, complete, at the end (0 until then): an empty insert followed by
    // the update would put every index entry and the whole record down twice.
    int32_t articleId = isNew ? 0 : match->Id;
    TPendingChildren pending;

    // The document owns the list, so the plain pointer outlives this call. Later items can make
    // the vector grow without harm, since that moves the owning pointers and not the lists.
    doc.itemTags.push_back(std::make_unique<TNewCustomTagsClass>());
    TNewCustomTagsClass *tags = doc.itemTags.back().get();
    TItemValues v;
    for (Node c = item.firstChildElement(); c; c = c.nextSiblingElement()) {
        if (GetStopRequested())
            throw EAbort();
        const std::string n = c.upperName();
        if (n == "TITLE") {
            v.title = c.text();
        } else if (n == "LINK") {
            v.link = c.text();
        } else if (n == "CATEGORY" || n == "DC:SUBJECT") {
            const std::string value = Trim(c.text());
            // Categories travel in the same list as custom tags, told apart by the cCategoryTag
            // name. For a new article the owner id is 0 at this point.
            if (!value.empty())
                tags->Add(cCategoryTag, value)->OwnerId = articleId;
        } else if (n == "AUTHOR" || n == "DC:CREATOR") {
            v.creator = c.text();
        } else if (n == "CONTENT:ENCODED") {
            // The flag is set even if the element was empty, so a second content:encoded cannot
            // replace the first.
            if (!v.hasContent)
                v.content = GetInnerMarkup(c, IsSpacePreserved(c));
            v.hasContent = true;
        } else if (n == "DESCRIPTION" || n == "DC:DESCRIPTION") {
            if (!v.hasDescription)
                v.description = GetInnerMarkup(c, IsSpacePreserved(c));
            v.hasDescription = true;
        } else if (n == "GUID") {
            v.guid = c.text();
            // The guid serves as a link unless isPermaLink is present with a value other than
            // "true" in any letter case.
            v.permaLink = !c.hasAttributes() || !c.hasAttribute("isPermaLink") ||
                          UpperCase(c.attribute("isPermaLink")) == "TRUE";
        } else if (n == "ENCLOSURE") {
            const std::string url = c.attribute("url");
            // An enclosure without an address is dropped. A length that is not a whole number in
            // the int32 range, such as "12kb", becomes 0 and does not cost the enclosure.
            if (!url.empty())
                pending.enclosures.push_back({c.attribute("type"), toIntOrZero(c.attribute("length")), url});
        } else if (n == "PUBDATE" || n == "DC:DATE") {
            v.dateText = c.text();
        } else {
            AddCustomTag(c, tags, articleId);
        }
        std::this_thread::yield();
    }

    // The digest is hexadecimal text, so letter case makes no difference. The isNew test comes
    // first because match is null for a new item.
    const bool rewrite = isNew || !equalsIgnoreCase(digest, match->ArticleMD5);
    if (!rewrite) {
        StoreChildren(doc, articleId, pending); // an unchanged item may still name a new enclosure
        return 0;
    }
    // Tags are marked for storing here and not while they are collected, since an unchanged item
    // has returned by now and its tags must stay unmarked.
    for (int i = 0; i < tags->Count(); ++i)
        if (tags->GetItem(i)->OwnerId == articleId)
            tags->GetItem(i)->Store = true;

    TDateTime modified = 0;
    std::string zone;
    readItemDate(v.dateText, defaultDate, defaultZone, modified, zone);
    // With content:encoded present, that is the body and the description becomes the summary. With
    // a description alone, it is the body and the summary stays empty.
    const std::string body = v.hasContent ? v.content : v.description;
    const std::string summary = v.hasContent ? v.description : std::string();
    std::string link = v.link;
    // An item with no real link borrows its guid, but just an explicit one that is an HTTP address
    // and not declared a non-permanent link. A digest standing in for the guid is thus never used
    // as a link.
    if (Trim(link).size() < 3 && v.permaLink && IsHttpUrl(guid) && explicitGuid)
        link = guid;
    // Both statements take their first 13 parameters, 0 to 12, in the same order so that one bind
    // function serves them. A column added to one has to be added at the same place in the other.
    const TStrings updateSql{
        "update Articles",
        "set guid=substring(? from 1 for 255),articles_parent=?,modified=?,modifiedtz=substring(? from 1 "
        "for 20),created=?,createdtz=substring(? from 1 for 20),",
        "title=substring(? from 1 for 512),body=?,",
        "link=substring(? from 1 for 1000),creator=substring(? from 1 for 128),lastTimeUpdated=?,"
        "articleMD5=?,summary=substring(? from 1 for 1000)",
        "where id=?"};
    const TStrings insertSql{
        "insert into Articles(guid,articles_parent,modified,modifiedtz,created,createdtz,title,body,link,",
        "creator,lastTimeUpdated,articleMD5,summary,feed_id,id,keywordCache)",
        "values(substring(? from 1 for 255),?,?,substring(? from 1 for 20),?,substring(? from 1 for 20),",
        "substring(? from 1 for 512),?,substring(? from 1 for 1000),substring(? from 1 for 128),?,?,",
        "substring(? from 1 for 1000),?,?,?)",
        "returning id"};
    // Captures the locals by reference, so it is good just for the duration of the WriteItem call
    // below.
    const std::function<void(TQueryWrapper &)> bind = [&](TQueryWrapper &q) {
        setText(q, 0, guid, ColumnSize::ArticleGuid);
        q.setParamInt(1, 0);
        q.setParamDateTime(2, modified);
        setText(q, 3, zone, 20);
        // The item has one date, which goes into both the modified and the created columns, on an
        // update too.
        q.setParamDateTime(4, modified);
        setText(q, 5, zone, 20);
        setText(q, 6, v.title, ColumnSize::ArticleTitle);
        q.setParamBlob(7, body);
        setText(q, 8, Trim(link), ColumnSize::ArticleLink);
        setText(q, 9, v.creator, ColumnSize::ArticleCreator);
        q.setParamDateTime(10, CurrentUtcTime());
        setText(q, 11, digest, ColumnSize::ArticleMD5);
        setText(q, 12, summary, ColumnSize::ArticleSummary);
        // Parameter 13 is feed_id in the insert and the row's id in the update. The insert's last
        // two, id and keywordCache, are not set here.
        q.setParamInt(13, isNew ? doc.feedId : articleId);
    };
    return WriteItem(doc, articleId, insertSql, updateSql, bind, tags, pending, link);
}

void TkelpoWorkerThreadPrAtomRssFeeds::ParseRssChannel(TDocument &doc, bool isRdf) {
    TkelpoTrdJobPropClass *result = doc.result;
    try {
        // Thrown inside the try, so even this goes through FailDocument like any other failure of
        // the document.
        if (!GlobalDbHelper)
            throw Exception("DB helper class is missing");
        TDateTime lastModified = 0;
        const bool hasLastModified = readLastModified(result->LastModified, lastModified);
        TDateTime d0 = CurrentUtcTime();
        // TDateTime counts days, so Last-Modified is taken as the default date if it lies at most
        // one day ahead and at most 365 days back. Otherwise the current time is used.
        if (hasLastModified && lastModified <= d0 + 1.0 && lastModified >= d0 - 365.0)
            d0 = lastModified;
        // d follows the channel's build date and p its pubDate; both start from the default, and
        // "X" is the zone text that goes with it.
        TDateTime d = d0, p = d0;
        std::string zd = "X", zp = "X";

        if (!doc.storedFeed) {
            StartTransaction();
            // The feed's row is inserted before any item, because the articles need its id. It
            // shares the transaction opened just above.
            doc.feedId = GlobalDbHelper->InsertFeed(FQuery, isRdf ? "RDF" : "RSS", "", "", "", 0);
            FeedId = doc.feedId;
        } else {
            StartTransaction();
            // The stored articles must be loaded before the first item is processed, since each
            // item is matched against them.
            LoadStoredArticles(doc, false);
        }
        PrefetchKeywords(doc, false, isRdf);
        ItemCount = 0;

        std::string title, description, homepage, language;
        bool titleRead = false, dateRead = false, pubRead = false, hasItems = false;
        std::string dateText, pubText;
        auto processItem = [&](const Node &item, TDateTime def, const std::string &defZone) {
            ItemCount += ProcessRssItem(doc, item, def, defZone);
        };
        Node channel = FindChildElement(doc.root, "CHANNEL");
        // Elements are handled in document order, so an item sees just those channel dates that
        // stand before it.
        for (Node c = channel ? channel.firstChildElement() : Node(); c; c = c.nextSiblingElement()) {
            if (GetStopRequested())
                throw EAbort();
            const std::string n = c.upperName();
            if (n == "TITLE") {
                title = GetInnerMarkup(c, IsSpacePreserved(c));
                titleRead = true;
                FeedTitle = title;
            } else if (n == "DESCRIPTION") {
                description = GetInnerMarkup(c, IsSpacePreserved(c));
            } else if (n == "LINK") {
                homepage = c.text();
            } else if (n == "IMAGE") {
                (void)FindChildElement(c, "URL");
            } else if (n == "PUBDATE") {
                const std::string t = collapseWhitespace(c.text());
                if (!t.empty()) {
                    pubRead = true;
                    pubText = t;
                    try {
                        double offset = 0;
                        p = ParseRfc822DateTime(t, offset, zp);
                    } catch (...) {
                        p = localTodayUtc();
                    }
                }
            } else if (n == "LASTBUILDDATE" || n == "DC:DATE") {
                const std::string t = collapseWhitespace(c.text());
                if (!t.empty()) {
                    dateRead = true;
                    dateText = t;
                    bool done = false;
                    double offset = 0;
                    if (!(t.size() >= 5 && t[4] == '-')) {
                        try {
                            const TDateTime raw = ParseRfc822DateTime(t, offset, zd);
                            d = ApplyZoneOffset(zd, raw, offset);
                            done = true;
                        } catch (...) {
                        }
                    }
                    if (!done) {
                        try {
                            const TDateTime raw = ParseW3CDateTime(t, offset, zd);
                            d = ApplyZoneOffset(zd, raw, offset);
                            done = true;
                        } catch (...) {
                        }
                    }
                    if (!done) {
                        // An unreadable build date falls back to today, or to the Last-Modified
                        // header if there is one. Clearing dateRead lets a readable pubDate take
                        // over afterwards.
                        d = localTodayUtc();
                        zd = "L";
                        dateRead = false;
                        dateText.clear();
                        if (hasLastModified) {
                            d = lastModified;
                            zd = "X";
                        }
                    }
                }
            } else if (n == "LANGUAGE") {
                language = c.text();
            } else if (n == "RDF:SEQ") {
            } else if (n == "ITEM" && !isRdf) {
                hasItems = true;
                if (!dateRead && pubRead) {
                    d = p;
                    zd = zp;
                }
                TDateTime def = d;
                std::string defZone = zd;
                // Undated items get the newer of the two channel dates: with a build date of 1 May
                // and a pubDate of 3 May they are dated 3 May. The channel's own d stays
                // unchanged.
                if (dateRead && pubRead && dateText != pubText && p > d) {
                    def = p;
                    defZone = zp;
                }
                processItem(c, def, defZone);
            } else {
                // Other channel elements are kept as tags of the feed. IMAGE and RDF:SEQ have
                // branches of their own above, which keeps them out of this list.
                AddCustomTag(c, doc.feedTags.get(), doc.feedId);
            }
            std::this_thread::yield();
        }
        // Repeated after the loop for channels whose items stand outside it or whose pubDate
        // follows the last item; the feed's row and the items below use d.
        if (!dateRead && pubRead) {
            d = p;
            zd = zp;
        }
        // In RDF the items stand beside the channel, under the root. The same search serves an RSS
        // document that had no items inside its channel; siblings with other names are passed
        // over.
        if (!hasItems) {
            for (Node c = FindChildElement(doc.root, "ITEM"); c; c = c.nextSiblingElement()) {
                if (GetStopRequested())
                    throw EAbort();
                if (c.hasUpperName("ITEM"))
                    processItem(c, d, zd);
            }
        }
        // A last check before the feed's row is written, so a stop request does not leave a row
        // updated for a document that was broken off.
        if (GetStopRequested())
            throw EAbort();

        if (ErrorCategory == noErrors) {
            const TDateTime now = CurrentUtcTime();
            const TDateTime next = NextUpdateFor(doc, now);
            // The root's attributes, namespaces among them, are stored once, when the feed is
            // added.
            if (!doc.storedFeed)
                for (const auto &a : doc.root.attributes())
                    GlobalDbHelper->InsertFeedNamespace(FQuery, doc.feedId, a.name, a.value);
            TFeedRowValues row;
            row.homepage = Trim(homepage);
            row.description = description;
            // The index is valid because hasLastModified is tested first and implies a header that
            // is not blank. A header beginning with a digit is not passed on as the page's date.
            row.hasPageLastModified =
                hasLastModified && !std::isdigit(static_cast<unsigned char>(Trim(result->LastModified)[0]));
            row.pageLastModified = lastModified;
            // d has its final value only now, after both item loops and the pubDate fallback.
            row.modified = d;
            row.modifiedZone = zd;
            row.writeLanguage = true;
            row.language = language;
            row.created = p;
            row.createdZone = zp;
            row.title = title;
            row.now = now;
            row.next = next;
            WriteFeedRow(doc, row);
            (void)titleRead;
        }
        EndDocument(doc);
    } catch (const EAbort &) {
        // Both kinds of failure end in FailDocument instead of going on to ProcessFeed. A stop
        // brings no exception and is told apart by the last argument.
        FailDocument(doc, nullptr, true);
    } catch (const std::exception &e) {
        FailDocument(doc, &e, false);
    }
}

} // namespace kelpo
