// The engine's feed worker: on top of the network half (TkelpoWorkerThreadBase) it recognises what a
// feed job brought back (a feed document, a web page with feed links, an unchanged document, a bare
// status), repairs and parses the document, reads RSS 0.9x/2.0, RDF and Atom 0.3/1.0 into the feed's
// row and its articles, matches items with the articles already stored, and schedules the next update.
//
// The job loop, the queue and the pool come with the engine's worker pool; until then Execute only
// waits for a stop and the intake (ProcessFeed) is driven directly with a job payload.
#pragma once

#include "kelpo_Compability.h"
#include "kelpo_Struct.h"
#include "kelpo_WorkerThreadBase.h"
#include "kelpo_extclasses.h"

#include "platform/xml_document.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelpo {

class TArticleProperty;
class TArticles;
class TFeedProperty;
class TNewCustomTagsClass;

class TkelpoWorkerThreadPrAtomRssFeeds : public TkelpoWorkerThreadBase {
public:
    // workersConnection: the engine's connection shared by all workers; the worker keeps its own
    // transaction and query on it.
    TkelpoWorkerThreadPrAtomRssFeeds(TkelpoWorkerEnvironment environment, TDbConnWrapper *workersConnection,
                                     int32_t connectTimeoutMs = cDefaultHttpTimeoutMs);
    ~TkelpoWorkerThreadPrAtomRssFeeds() override;

    // ---- results of the jobs (raw data, web pages and enclosures come with the job loop)
    virtual void ProcessRawData(TkelpoTrdJobPropClass *payload, void *userData, TFeedProperty *feedObject);
    // A feed job's outcome: storedFeed is the feed's row, or null while a feed is being added
    // (FeedId below 1).
    virtual void ProcessFeed(TkelpoTrdJobPropClass *result, void *userData, TFeedProperty *storedFeed);
    virtual void ProcessWebPage(TkelpoTrdJobPropClass *payload, void *userData, TFeedProperty *feedObject);
    virtual void ProcessEnclosure(TkelpoTrdJobPropClass *payload, void *userData, int phase,
                                  TFeedProperty *feedObject);

    // ---- document repair and recognition
    // Puts an XML declaration in front of a document without one in its first 512 bytes, and turns the
    // byte 0x80 of a document declared "ISO-8859-1" into "&#8364;". True when the bytes changed.
    static bool RepairFeedXml(std::string &bytes);
    // A carriage return not followed by a line feed becomes a line feed.
    static void FixLineBreaks(std::string &bytes);
    // Whether a text served as HTML is really a feed: an <rss>, <feed> or <rdf: tag outside comments
    // within its first 4096 characters.
    static bool IsFeedContent(const std::string &text);
    // The folder form of an absolute address ("http://host/path/"), else empty.
    static std::string ValidateBaseUrl(const std::string &address);

    // ---- element helpers of both processors
    // mode 0: the node's own value; 1: its text content.
    static std::string GetNodeContent(const platform::xml::Node &node, int mode);
    std::string GetInnerMarkup(const platform::xml::Node &element, bool raw);
    static bool IsSpacePreserved(const platform::xml::Node &element);
    platform::xml::Node FindChildElement(const platform::xml::Node &parent, const std::string &upperName);
    void AddCustomTag(const platform::xml::Node &element, TNewCustomTagsClass *tags, int32_t ownerId);

    // "MD5-" + MD5 over the UTF-16LE text of title followed by text; empty on any failure.
    static std::string ArticleDigest(const std::string &title, const std::string &text);

    // ---- scheduling and purge
    void ScheduleNextUpdate(int32_t feedId, bool readInterval, int32_t statusCode);
    int32_t ComputeSmartInterval(int32_t feedId);
    int32_t PurgeArchive(int32_t feedId, int32_t archiveSize);
    void UpdateLastHttpCode(int32_t feedId, int32_t code);
    void SetErrorRetryMinutes(int32_t minutes);
    int32_t GetErrorRetryMinutes() const { return ErrorRetryMinutes; }
    int32_t GetArchiveSize() const;
    void SetArchiveSize(int32_t size);

    // Jobs queued on this worker, the running one included (the queue comes with the job loop).
    virtual int32_t QueueLength() const { return 0; }

    // ---- events, copied in by the engine
    TFeedProcessed OnFeedProcessed;
    TFeedAutoDiscovery OnFeedAutoDiscovery;
    TNoNeedForUpdate OnNoNeedForUpdate;
    TOnNotArticleIdsBeforeDelete OnNotArticleIdsBeforeDelete;

    // ---- result of the feed job in progress
    std::string FeedTitle;
    TFeedOpType FeedOperation = cunknown;
    int32_t ItemCount = 0;
    int32_t DeletedCount = 0;
    TErrorCategory ErrorCategory = noErrors;
    std::string ErrorMessage;
    std::string ContentType;
    std::string DocumentBase;
    TDynIntArray NewArticleIds;
    int32_t NewArticleCount = -1; // -1: no ids collected
    int16_t WhitespaceMode = 0;   // 0 not read yet, 1 on, -1 off
    TStrings FoundUrls;
    TStrings FoundTitles;
    int32_t HttpCode = 0;
    void *UserData = nullptr;
    int32_t ErrorRetryMinutes = 45;

    // Opens NewArticleIds for a new feed job (the job loop does this before each feed job).
    void BeginFeedJob();

protected:
    // The job loop comes with the worker pool; until then the thread only waits for its stop.
    void Execute() override;
    void ProcessResult(TkelpoTrdJobPropClass *payload, void *userData, int phase,
                       TFeedProperty *feedObject) override;

    void DoFeedProcessed();
    void DoNoNeedForUpdate();
    void DoFeedAutoDiscovery();

private:
    struct TDocument;
    struct TItemValues;

    void ParseFeedDocument(TkelpoTrdJobPropClass *result, TFeedProperty *storedFeed);
    void ReadWhitespaceMode();
    void ParseRssChannel(TDocument &doc, bool isRdf);
    void ParseAtomFeed(TDocument &doc, bool isAtom10);
    int ProcessRssItem(TDocument &doc, const platform::xml::Node &item, TDateTime defaultDate,
                       const std::string &defaultZone);
    int ProcessAtomEntry(TDocument &doc, const platform::xml::Node &entry, TDateTime defaultDate,
                         const std::string &defaultZone);
    // Stored article matching the identity, null when none; the stored list is scanned in order.
    TArticleProperty *FindStoredArticle(TDocument &doc, const std::string &guid, bool explicitGuid,
                                        const std::string &digest, bool atom);
    void StoreEnclosure(bool storedFeed, const std::string &type, int32_t length, const std::string &address,
                        int32_t articleId);
    void StoreRelatedLink(int32_t articleId, const std::string &address);
    void StoreArticleLinks(const std::vector<std::pair<std::string, int32_t>> &links);
    void AddNewArticleId(int32_t articleId);
    // Storage after the document's commit, the completion event and the purge (both processors).
    void FinishDocument(TDocument &doc);
    void FailDocument(TDocument &doc, const std::exception *error, bool aborted);
    void StartTransaction();
    void RollbackQuietly();
    TDateTime NextUpdateFor(TDocument &doc, TDateTime nowUtc);

    TDbConnWrapper *FDatabase = nullptr;
    TTranWrapper *FTransaction = nullptr;
    TQueryWrapper *FQuery = nullptr;
    int32_t FWorkerArchiveSize = 0; // under WorkerLock
    bool FFeedProcessedRaised = false;
};

} // namespace kelpo
