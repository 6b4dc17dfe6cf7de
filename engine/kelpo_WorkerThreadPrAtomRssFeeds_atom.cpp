// The feed worker's Atom 0.3 and 1.0 intake.
#include "kelpo_WorkerThreadPrAtomRssFeeds_parts.h"

#include <thread>

namespace kelpo {

using namespace worker_detail;

// ---------------------------------------------------------------------------------------------
// Atom 0.3 and 1.0

namespace {

// Matches exactly and by case. An entry whose content has another type, image/png for example,
// gets no body from it, though its title, summary and links are still read.
bool isContentType(const std::string &type) {
    return type == "text" || type == "html" || type == "xhtml" || type == "text/html" ||
           type == "application/xhtml+xml";
}

// Atom content is text when it has no type (RFC 4287 4.1.3), so untyped content counts too.
bool isReadableContent(const Node &content) {
    // A missing type and an empty one differ: without the attribute the content is read, while
    // type="" goes through the list below and is refused.
    if (!content.hasAttribute("type"))
        return true;
    return isContentType(content.attribute("type"));
}

// An entry date by the Atom cascade; false when no parser reads it.
bool readAtomDate(const std::string &text, TDateTime &date, std::string &zone) {
    // Tries the W3C form first, with its zone offset applied. The parsers report failure by
    // throwing, so each attempt has its own try. On false, zone may already hold something from
    // the failed attempt, so a caller must put back its own value or pass a temporary.
    double offset = 0;
    try {
        const TDateTime raw = ParseW3CDateTime(text, offset, zone);
        date = ApplyZoneOffset(zone, raw, offset);
        return true;
    } catch (...) {
    }
    // The second form carries no zone: the text is taken as local time and turned into UTC, and
    // the zone text becomes "***" in place of a parsed one.
    try {
        date = LocalToUtc(ParseSimpleDateTime(text));
        zone = "***";
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

// Reads the texts that tell one entry from another, from direct children only. For a repeated
// element the rules differ: the first non-empty id is kept, while the last title, readable content
// or summary replaces earlier ones.
TkelpoWorkerThreadPrAtomRssFeeds::TItemIdentity
TkelpoWorkerThreadPrAtomRssFeeds::AtomEntryIdentity(const Node &entry) {
    TItemIdentity id;
    std::string firstId;
    for (Node c = entry.firstChildElement(); c; c = c.nextSiblingElement()) {
        // The exception leaves the whole document, not just this entry: ParseAtomFeed catches it
        // and ends the document as aborted.
        if (GetStopRequested())
            throw EAbort();
        if (c.hasUpperName("ID")) {
            if (firstId.empty())
                firstId = c.text();
        } else if (c.hasUpperName("TITLE")) {
            id.title = GetInnerMarkup(c, IsSpacePreserved(c));
        } else if (c.hasUpperName("CONTENT")) {
            if (isReadableContent(c))
                id.content = GetInnerMarkup(c, IsSpacePreserved(c)); // a later one replaces it
        } else if (c.hasUpperName("SUMMARY")) {
            id.summary = GetInnerMarkup(c, IsSpacePreserved(c));
        }
    }
    // Title, content and summary all enter the digest, so a change in any of them marks an undated
    // entry as changed in ProcessAtomEntry.
    id.digest = ArticleDigest(id.title, id.content + id.summary);
    id.explicitGuid = !firstId.empty();
    // An entry without an id is known by its digest, so once its text changes its guid changes
    // too. explicitGuid keeps the two cases apart.
    id.guid = id.explicitGuid ? firstId : id.digest;
    return id;
}

// Gives 1 for a new article and 0 for a deleted, unchanged or rewritten one; the caller adds these
// up as the count of new items. The children are gathered first, then the change test decides
// whether the row is written at all.
int TkelpoWorkerThreadPrAtomRssFeeds::ProcessAtomEntry(TDocument &doc, const Node &entry,
                                                       TDateTime defaultDate,
                                                       const std::string &defaultZone) {
    // The identity and the texts it is taken from are read once, in one pass.
    const TItemIdentity &identity = IdentityOf(doc, entry, true);
    const TStoredArticle *match = doc.storedFeed ? FindStoredArticle(doc, identity, true) : nullptr;
    // An article marked deleted stays so: the method leaves before any tag, enclosure or row is
    // handled, even if the feed still lists the entry with a newer date.
    if (match && match->Deleted)
        return 0;
    const bool isNew = match == nullptr;
    int32_t articleId = isNew ? 0 : match->Id; // a new row is written once, complete, at the end
    TPendingChildren pending;

    // The document owns the tag list, so the raw pointer stays good after this call and while the
    // vector grows with later entries.
    doc.itemTags.push_back(std::make_unique<TNewCustomTagsClass>());
    TNewCustomTagsClass *tags = doc.itemTags.back().get();
    const std::string &content = identity.content, &summary = identity.summary, &title = identity.title;
    std::string creator, alternate, otherLink;
    std::string updatedText, publishedText, modifiedText, createdText;
    bool alternateSet = false;
    for (Node c = entry.firstChildElement(); c; c = c.nextSiblingElement()) {
        if (GetStopRequested())
            throw EAbort();
        const std::string n = c.upperName();
        if (n == "CATEGORY" && c.hasAttributes()) {
            const std::string term = Trim(c.attribute("term"));
            // For a new article the owner is 0 here, because no id exists yet. The loop that later
            // sets Store compares with this same articleId, so both must use the same value.
            if (!term.empty())
                tags->Add(cCategoryTag, term)->OwnerId = articleId;
        } else if (n == "CONTENT" || n == "ID" || n == "SUMMARY" || n == "TITLE") {
            // read with the identity
        } else if (n == "LINK" && c.hasAttributes() && !c.attribute("href").empty()) {
            const std::string href = c.attribute("href");
            const std::string rel = c.attribute("rel");
            // Relative addresses resolve by RFC 3986 against xml:base, else the document's address.
            std::string base = c.resolvedBase();
            if (base.empty())
                base = JobUrl;
            if (rel == "alternate") {
                // The first alternate is taken whatever its type, and a later one replaces it only
                // when it is text/html. With application/pdf, text/html and application/json in
                // that order, the text/html address remains.
                if (!alternateSet || c.attribute("type") == "text/html")
                    alternate = platform::xml::ResolveUri(Trim(href), base);
                alternateSet = true;
            } else if (rel == "enclosure") {
                pending.enclosures.push_back({c.attribute("type"), toIntOrZero(c.attribute("length")),
                                              platform::xml::ResolveUri(Trim(href), base)});
            } else {
                // Links with any other rel, or none, land here. The first of them stands in as the
                // article's link when there is no alternate; all are kept as related links, but
                // only while the feed is being added.
                const std::string resolved = platform::xml::ResolveUri(Trim(href), base);
                if (otherLink.empty())
                    otherLink = resolved;
                if (!doc.storedFeed)
                    pending.relatedLinks.push_back(resolved);
            }
        } else if (n == "UPDATED") {
            updatedText = collapseWhitespace(c.text());
        } else if (n == "PUBLISHED") {
            publishedText = collapseWhitespace(c.text());
        } else if (n == "MODIFIED") {
            modifiedText = collapseWhitespace(c.text());
        } else if (n == "CREATED") {
            createdText = collapseWhitespace(c.text());
        } else if (n == "ISSUED") {
            (void)c.text();
        } else if (n == "CREATOR" || n == "DC:CREATOR") {
            creator = collapseWhitespace(c.text());
        } else if (n == "AUTHOR") {
            Node name = FindChildElement(c, "NAME");
            // The last creator or author in the entry wins. An author without a name element
            // leaves the earlier value alone.
            if (name)
                creator = collapseWhitespace(name.text());
        } else {
            AddCustomTag(c, tags, articleId);
        }
        std::this_thread::yield();
    }

    const std::string &digest = identity.digest;
    bool rewrite = isNew;
    if (!isNew) {
        // For a stored article the entry's own date decides, modified before updated. The digest
        // is compared only when both are blank, so a text edited under an unchanged date does not
        // cause a rewrite.
        const std::string changeText = !modifiedText.empty() ? modifiedText : updatedText;
        if (Trim(changeText).empty()) {
            rewrite = !equalsIgnoreCase(digest, match->ArticleMD5);
        } else {
            TDateTime t = 0;
            std::string zone;
            double offset = 0;
            try {
                const TDateTime raw = ParseW3CDateTime(changeText, offset, zone);
                t = ApplyZoneOffset(zone, raw, offset);
                // Dates count in days, so the tolerance is half a second. It absorbs rounding in
                // the stored value, while a date one second later (1/86400) still causes a
                // rewrite.
                rewrite = std::fabs(t - match->Modified) > 0.5 / 86400.0;
            } catch (...) {
                // A change date that cannot be read is no proof of a change, so the stored row is
                // kept.
                rewrite = false;
            }
        }
    }
    if (!rewrite) {
        StoreChildren(doc, articleId, pending); // an unchanged item may still name a new enclosure
        return 0;
    }
    // Reached only when the row will be written; tags of an unchanged entry have already been
    // passed over by the return above.
    for (int i = 0; i < tags->Count(); ++i)
        if (tags->GetItem(i)->OwnerId == articleId)
            tags->GetItem(i)->Store = true;

    const std::string created = !createdText.empty() ? createdText : publishedText;
    // With nothing but a published date, that date serves as both modified and created. An entry
    // without any date gets the feed's date as it stands at this point of the document.
    const std::string modifiedSource =
        !modifiedText.empty() ? modifiedText : (!updatedText.empty() ? updatedText : created);
    TDateTime modified = defaultDate;
    std::string modifiedZone = defaultZone;
    if (!modifiedSource.empty() && !readAtomDate(modifiedSource, modified, modifiedZone)) {
        // The failed read may have altered the zone, so date and zone are put back together as a
        // pair.
        modified = defaultDate;
        modifiedZone = defaultZone;
    }
    // Without a created or published text, the created date equals the modified one. One that is
    // present but unreadable falls back to the feed's default instead.
    TDateTime createdDate = modified;
    std::string createdZone = modifiedZone;
    if (!created.empty() && !readAtomDate(created, createdDate, createdZone)) {
        createdDate = defaultDate;
        createdZone = defaultZone;
    }
    const std::string link = !Trim(alternate).empty() ? Trim(alternate) : otherLink;
    const std::string &storedGuid = identity.guid;
    // Both statements share one binder, so their first thirteen parameters must keep the same
    // order. Position 13 differs in meaning: the article's id in the update, the feed's id in the
    // insert.
    const TStrings updateSql{
        "update Articles",
        "set guid=substring(? from 1 for 255),articles_parent=?,created=?,createdTZ=substring(? from 1 "
        "for 20),modified=?,modifiedTZ=substring(? from 1 for 20),",
        "body=?,summary=substring(? from 1 for 1000),",
        "link=substring(? from 1 for 1000),lastTimeUpdated=?,articlemd5=?",
        ",title=substring(? from 1 for 512),creator=substring(? from 1 for 128)",
        "where id=?"};
    const TStrings insertSql{
        "insert into Articles(guid,articles_parent,created,createdTZ,modified,modifiedTZ,body,summary,link,",
        "lastTimeUpdated,articlemd5,title,creator,feed_id,id,keywordCache)",
        "values(substring(? from 1 for 255),?,?,substring(? from 1 for 20),?,substring(? from 1 for 20),",
        "?,substring(? from 1 for 1000),substring(? from 1 for 1000),?,?,substring(? from 1 for 512),",
        "substring(? from 1 for 128),?,?,?)",
        "returning id"};
    // Captures locals by reference, so it must not outlive this call. It fills positions 0 to 13;
    // the insert's last two, id and keywordCache, are not set here.
    const std::function<void(TQueryWrapper &)> bind = [&](TQueryWrapper &q) {
        setText(q, 0, storedGuid, ColumnSize::ArticleGuid);
        q.setParamInt(1, 0);
        q.setParamDateTime(2, createdDate);
        setText(q, 3, createdZone, 20);
        q.setParamDateTime(4, modified);
        setText(q, 5, modifiedZone, 20);
        q.setParamBlob(6, content);
        setText(q, 7, summary, ColumnSize::ArticleSummary);
        setText(q, 8, link, ColumnSize::ArticleLink);
        q.setParamDateTime(9, CurrentUtcTime());
        setText(q, 10, digest, ColumnSize::ArticleMD5);
        setText(q, 11, title, ColumnSize::ArticleTitle);
        setText(q, 12, creator, ColumnSize::ArticleCreator);
        q.setParamInt(13, isNew ? doc.feedId : articleId);
    };
    return WriteItem(doc, articleId, insertSql, updateSql, bind, tags, pending, link);
}

// Runs the document inside one transaction: the feed's row or stored articles first, then the
// root's children in document order, then the feed's values. Both normal and failing ends go
// through a method that closes the document.
void TkelpoWorkerThreadPrAtomRssFeeds::ParseAtomFeed(TDocument &doc, bool isAtom10) {
    (void)isAtom10;
    TkelpoTrdJobPropClass *result = doc.result;
    try {
        if (!GlobalDbHelper)
            throw Exception("DB helper class is missing");
        TDateTime lastModified = 0;
        const bool hasLastModified = readLastModified(result->LastModified, lastModified);
        TDateTime d = CurrentUtcTime();
        // The server's date becomes the default only if it lies between 365 days ago and one day
        // ahead. Outside that range the current time stays the default, though the header's value
        // is still written to the feed's row below.
        if (hasLastModified && lastModified <= d + 1.0 && lastModified >= d - 365.0)
            d = lastModified;
        std::string zd = "X";
        const std::string language = doc.root.attribute("xml:lang");
        // A new feed's row must exist before its entries, because each inserted article carries
        // doc.feedId.
        if (!doc.storedFeed) {
            StartTransaction();
            doc.feedId =
                GlobalDbHelper->InsertFeed(FQuery, "ATOM", CutToColumn(Trim(language), 5), "", "", 0);
            FeedId = doc.feedId;
        } else {
            StartTransaction();
            LoadStoredArticles(doc, true);
        }
        PrefetchKeywords(doc, true, false);
        ItemCount = 0;
        std::string title, description, alternate, plainLink;
        bool homepageSet = false;
        // Order matters here: d and zd are handed to each entry as they stand, so a feed date
        // placed after some entries affects only the entries that follow it.
        for (Node c = doc.root.firstChildElement(); c; c = c.nextSiblingElement()) {
            if (GetStopRequested())
                throw EAbort();
            const std::string n = c.upperName();
            if (n == "LINK" && c.hasAttributes()) {
                const std::string rel = UpperCase(c.attribute("rel"));
                const std::string href = c.attribute("href");
                if (Trim(rel).empty() && !href.empty()) {
                    plainLink = href;
                } else if (rel == "ALTERNATE" && !href.empty()) {
                    const std::string type = c.attribute("type");
                    // An untyped alternate is taken only while no homepage is set; a text/html one
                    // always replaces it. Alternates of other types are ignored.
                    if (!homepageSet && type.empty())
                        alternate = href;
                    else if (UpperCase(type) == "TEXT/HTML")
                        alternate = href;
                    homepageSet = !alternate.empty();
                }
            } else if (n == "TITLE") {
                title = c.text();
                FeedTitle = title;
            } else if (n == "TAGLINE") {
                description = c.text();
            } else if (n == "ID" || n == "ICON" || n == "LOGO") {
            } else if (n == "AUTHOR") {
                if (c.hasChildNodes())
                    (void)FindChildElement(c, "NAME");
            } else if (n == "MODIFIED" || n == "UPDATED") {
                // A feed date no parser reads is left as if the feed gave none: the entries still count.
                const std::string t = Trim(c.text());
                // Read into temporaries, so a failed parse cannot disturb the default date and
                // zone that the entries receive.
                TDateTime read = 0;
                std::string zone;
                if (!t.empty() && readAtomDate(t, read, zone)) {
                    d = read;
                    zd = zone;
                }
            } else if (n == "ENTRY") {
                ItemCount += ProcessAtomEntry(doc, c, d, zd);
            } else {
                AddCustomTag(c, doc.feedTags.get(), doc.feedId);
            }
            std::this_thread::yield();
        }
        // Last chance to stop before the feed's own row is written; the work so far then ends as
        // aborted.
        if (GetStopRequested())
            throw EAbort();
        // After an item's error the feed's row is left alone, but EndDocument still has to run,
        // since it is what undoes the transaction.
        if (ErrorCategory == noErrors) {
            const TDateTime now = CurrentUtcTime();
            const TDateTime next = NextUpdateFor(doc, now);
            // Every attribute of the root element is stored, not just namespace declarations, and
            // only when the feed is first added.
            if (!doc.storedFeed)
                for (const auto &a : doc.root.attributes())
                    GlobalDbHelper->InsertFeedNamespace(FQuery, doc.feedId, a.name, a.value);
            std::string homepage = Trim(alternate);
            if (homepage.empty())
                homepage = Trim(plainLink);
            if (homepage.empty())
                homepage = DocumentBase;
            // The homepage resolves by RFC 3986 like the entry links.
            if (!homepage.empty())
                homepage = platform::xml::ResolveUri(homepage, doc.rootBase);
            TFeedRowValues row;
            row.homepage = homepage;
            row.description = description;
            row.hasPageLastModified = hasLastModified;
            row.pageLastModified = lastModified;
            row.modified = d;
            row.modifiedZone = zd;
            row.language = language; // reached the row through InsertFeed; only the flag is written here
            row.created = d;
            row.createdZone = zd;
            row.title = title;
            row.now = now;
            row.next = next;
            WriteFeedRow(doc, row);
        }
        EndDocument(doc);
    } catch (const EAbort &) {
        // A requested stop is told apart from a real error: no exception is passed on, only the
        // aborted flag.
        FailDocument(doc, nullptr, true);
    } catch (const std::exception &e) {
        FailDocument(doc, &e, false);
    }
}

} // namespace kelpo
