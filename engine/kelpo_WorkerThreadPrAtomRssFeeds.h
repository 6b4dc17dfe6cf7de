// The engine's feed worker: on top of the network half (TkelpoWorkerThreadBase) it recognises what a
// feed job brought back (a feed document, a web page with feed links, an unchanged document, a bare
// status), repairs and parses the document, reads RSS 0.9x/2.0, RDF and Atom 0.3/1.0 into the feed's
// row and its articles, matches items with the articles already stored, and schedules the next update.
//
// Each worker has its own job queue (scheduled updates at the tail, everything else at the head) and
// takes its jobs one by one: it prepares the job by its kind, runs the HTTP exchange and hands the
// result to the processor of that kind, raising the engine's events in a fixed order around it.
//
// Its sources: the job loop, queue and events (kelpo_WorkerThreadPrAtomRssFeeds.cpp); _intake
// (recognition, encoding and repair, element helpers); _rss and _atom (the two processors); _store
// (identity, child rows, the feed's row, the end of a document); _schedule (next update and purge).
#pragma once

#include "kelpo_Compability.h"
#include "kelpo_Struct.h"
#include "kelpo_WorkerThreadBase.h"
#include "kelpo_extclasses.h"

#include "platform/xml_document.h"
#include "rssEngUtilities/vokQueueUnit.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelpo {

class TArticleProperty;
class TArticles;
class TFeedProperty;
class TFeeds;
class TFilter;
class TFolder;
class TNewCustomTagsClass;

// What a feed being added carries to its OnFeedProcessed: the receiver of that event owns it.
struct TAddFeedExt_ {
    TFolder *Folder = nullptr; // receives the new feed's smart feed
    TFilter *Filter = nullptr; // filled by the receiver with the smart feed it makes
    std::string Title;
    int32_t Tag = 0;
};

// One queued job. It stays in the queue, marked taken, while it runs.
struct TWorkerJob {
    std::atomic<uint32_t> TakerThreadId{0}; // 0 until a worker takes it
    std::string Url;                        // none for a feed update (the stored link is used)
    std::string Folder;                     // an enclosure's own target folder
    int32_t ItemId = 0; // feed id, -1 for a feed being added, enclosure id, raw-data record address
    TQueueJobTypes JobType = CNoJob;
    void *UserData = nullptr; // TAddFeedExt_, THttpRawDataReq or none
};

class TkelpoWorkerThreadPrAtomRssFeeds : public TkelpoWorkerThreadBase {
public:
    // workersConnection: the engine's connection shared by all workers; the worker keeps its own
    // transaction and query on it.
    TkelpoWorkerThreadPrAtomRssFeeds(TkelpoWorkerEnvironment environment, TDbConnWrapper *workersConnection,
                                     int32_t connectTimeoutMs = cDefaultHttpTimeoutMs);
    ~TkelpoWorkerThreadPrAtomRssFeeds() override;

    // ---- the queue (any thread)
    // Nothing once the thread is terminated. Scheduled updates go to the tail, immediate ones to the head.
    void QueueFeedJob(int32_t feedId, bool atHead);
    // Always at the head; the folder is kept for enclosure jobs only.
    void QueueEnclosureJob(const std::string &url, int32_t enclosureId, TQueueJobTypes jobType,
                           const std::string &folder);
    // At the head: a feed being added (item id -1, a TAddFeedExt_) or raw data (a THttpRawDataReq).
    // A record that never reaches its event is freed with the job.
    void QueueJob(const std::string &url, void *userData, int32_t itemId, TQueueJobTypes jobType);
    // Whether a job of that type is queued or running, leaving out only the job that the thread with id
    // exceptThread (above 0) has taken: a worker asking about its own queue still sees the jobs behind
    // the one it runs. False once terminated.
    bool HasQueuedJobType(TQueueJobTypes jobType, int32_t exceptThread) const;
    // The same for a job of that type with that item id.
    bool HasQueuedItem(int32_t itemId, TQueueJobTypes jobType, int32_t exceptThread) const;
    // Whether the enclosure and its article still exist and the article is not deleted; false on any
    // error.
    bool IsEnclosureWanted(int32_t enclosureId);
    // Clears the worker's query and the result fields of the job (after OnStopWorking and after a
    // failing handler).
    void ResetJobState();

    // ---- results of the jobs
    virtual void ProcessRawData(TkelpoTrdJobPropClass *payload, void *userData, TFeedProperty *feedObject);
    // A feed job's outcome: storedFeed is the feed's row, or null while a feed is being added
    // (FeedId below 1).
    virtual void ProcessFeed(TkelpoTrdJobPropClass *result, void *userData, TFeedProperty *storedFeed);
    virtual void ProcessWebPage(TkelpoTrdJobPropClass *payload, void *userData, TFeedProperty *feedObject);
    virtual void ProcessEnclosure(TkelpoTrdJobPropClass *payload, void *userData, int phase,
                                  TFeedProperty *feedObject);

    // ---- document repair and recognition
    // Makes a document UTF-8 by XML's own rules (a byte-order mark, else the first bytes of "<?xml"):
    // UTF-16 and UTF-32 are converted and their declaration then names UTF-8; a UTF-8 mark is dropped.
    // True when the bytes changed.
    static bool DecodeToUtf8(std::string &bytes);
    // Puts an XML declaration in front of a document without one in its first 512 bytes, turns the
    // byte 0x80 of a document declared "ISO-8859-1" into "&#8364;", and writes "&#X" as "&#x". True
    // when the bytes changed.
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
    // storeStatusCode: the same write also keeps statusCode as the feed's last answer.
    void ScheduleNextUpdate(int32_t feedId, bool readInterval, int32_t statusCode,
                            bool storeStatusCode = false);
    int32_t ComputeSmartInterval(int32_t feedId);
    // The modified times of the feed's ten newest articles, newest first (NULLs last); firstNull when
    // the first of them has none. Runs in the worker's transaction when one is open.
    std::vector<TDateTime> NewestArticleTimes(int32_t feedId, bool &firstNull);
    int32_t PurgeArchive(int32_t feedId, int32_t archiveSize);
    void UpdateLastHttpCode(int32_t feedId, int32_t code);
    // The feed's lastFeedProcessingError: the reason of the last failed job, empty after a good one.
    void StoreProcessingError(int32_t feedId, const std::string &text);
    void WritePendingHttpCode();
    void SetErrorRetryMinutes(int32_t minutes);
    int32_t GetErrorRetryMinutes() const { return ErrorRetryMinutes; }
    int32_t GetArchiveSize() const;
    void SetArchiveSize(int32_t size);

    // Jobs queued on this worker, the running one included.
    virtual int32_t QueueLength() const;

    // ---- events, copied in by the engine
    TFeedProcessed OnFeedProcessed;
    TFeedAutoDiscovery OnFeedAutoDiscovery;
    TNoNeedForUpdate OnNoNeedForUpdate;
    // Raised on the worker's own thread during the archive purge, while the ids still exist; the worker
    // waits for the handler. A handler that needs the host's thread makes a call-and-wait there (the
    // engine's stop keeps serving such calls).
    TOnNotArticleIdsBeforeDelete OnNotArticleIdsBeforeDelete;
    TWorkStartEvent OnStartWorking;
    TWorkStartEvent OnStopWorking;
    TWebPageDownLoaded OnArticleWebPageDownLoaded;
    TEnclosureDownloaded OnEnclosureDownloaded;
    TOnRawDataFetchCompleted OnRawDataDownloaded;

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
    int64_t ContentSize = 0; // bytes: a raw download may pass 2 GiB
    std::string LocalFileName;
    void *UserData = nullptr;
    std::atomic<int32_t> ErrorRetryMinutes{45}; // the host may change it while a job runs

    // Opens NewArticleIds for a new feed job (the job loop does this before each feed job).
    void BeginFeedJob();

    // True once the thread body has returned (the thread then ends at once).
    bool Ended() const { return FEnded.load(); }

    // Frees a job and, when it never reached its event, its raw-data or new-feed record.
    static void FreeJob(void *item);

protected:
    void Execute() override;
    void ProcessResult(TkelpoTrdJobPropClass *payload, void *userData, int phase,
                       TFeedProperty *feedObject) override;

    void DoFeedProcessed();
    void DoNoNeedForUpdate();
    void DoFeedAutoDiscovery();
    void DoStartWorking();
    void DoStopWorking();
    void DoWebPageDownLoaded();
    void DoEnclosureDownloaded();
    void DoRawDataDownloaded(const std::shared_ptr<THttpRawDataReq> &record);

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
    struct TStoredArticle;
    struct TItemIdentity;
    // The stored articles whose guid or digest one of the document's items has (a stored feed).
    void LoadStoredArticles(TDocument &doc, bool atom);
    // The first stored article, in the loaded order, that the identity matches; null when none.
    const TStoredArticle *FindStoredArticle(TDocument &doc, const TItemIdentity &identity, bool atom);
    const TItemIdentity &IdentityOf(TDocument &doc, const platform::xml::Node &item, bool atom);
    // Looks up, once for the document, the keywords the categories of its new items name.
    void PrefetchKeywords(TDocument &doc, bool atom, bool isRdf);
    TItemIdentity RssItemIdentity(const platform::xml::Node &item);
    TItemIdentity AtomEntryIdentity(const platform::xml::Node &entry);
    void StoreEnclosure(bool storedFeed, const std::string &type, int32_t length, const std::string &address,
                        int32_t articleId);
    void StoreRelatedLink(int32_t articleId, const std::string &address);
    void StoreArticleLinks(const std::vector<std::pair<std::string, int32_t>> &links);
    struct TPendingChildren;
    // Writes an item's row (articleId 0: inserted complete, else rewritten), then what it names
    // beside it. Gives 1 for a new article.
    void StoreChildren(TDocument &doc, int32_t articleId, const TPendingChildren &pending);
    int WriteItem(TDocument &doc, int32_t articleId, const TStrings &insertSql, const TStrings &updateSql,
                  const std::function<void(TQueryWrapper &)> &bind, TNewCustomTagsClass *tags,
                  const TPendingChildren &pending, const std::string &link);
    void AddNewArticleId(int32_t articleId);
    struct TFeedRowValues;
    void WriteFeedRow(TDocument &doc, const TFeedRowValues &values);
    // Storage after the document's commit, the completion event and the purge (both processors).
    void FinishDocument(TDocument &doc);
    void FailDocument(TDocument &doc, const std::exception *error, bool aborted);
    // After a rollback: no ids, no child rows; a new feed reports id -1, a stored one is rescheduled.
    void DiscardDocument(TDocument &doc);
    // The document's transaction committed and its children stored, or, after an item's error, undone.
    void EndDocument(TDocument &doc);
    void StartTransaction();
    void RollbackQuietly();
    TDateTime NextUpdateFor(TDocument &doc, TDateTime nowUtc);

    void ProcessJob(PRoundListNode node);
    // Runs a handler call on the host's thread; a handler's exception becomes ErrUnknown with its text,
    // and, unless resetAfter is false, the job's result fields are reset.
    void RaiseEvent(const std::function<void()> &call, bool resetAfter = true);

    std::unique_ptr<TIRoundList> JobQueue;
    std::unique_ptr<TFeeds> FFeedRows; // the feed row of the job in progress
    bool FUserDataDelivered = false;
    std::atomic<bool> FEnded{false};     // the job's record reached its event (its receiver owns it)
    TDbConnWrapper *FDatabase = nullptr; // the engine's workers connection: opened and closed by it
    // The worker's own attachment to that file, opened on its thread for a run of jobs and closed when
    // its queue is empty or the thread ends (workers on one attachment take turns on its lock).
    // Touched on the worker's thread only.
    std::unique_ptr<TDbConnWrapper> FOwnDatabase;
    uint64_t FOwnForGeneration = 0;
    // Before a job: the own attachment while the engine's is open (made afresh after the engine
    // reopened its connection), else the engine's, on which the job fails as it would have.
    void AttachForJob();
    void DetachOwnDatabase();
    TTranWrapper *FTransaction = nullptr;
    TQueryWrapper *FQuery = nullptr;
    int32_t FWorkerArchiveSize = 0; // under WorkerLock
    bool FFeedProcessedRaised = false;
    // A document the parser recovered: its first error, kept as the feed's error text.
    std::string FRecoveryNote;
    // Enclosures of this document left out because their address is longer than its column.
    int32_t FLongEnclosureUrls = 0;
    // A 200 answer's code not yet written: it goes with the job's next write of the feed row.
    int32_t FPendingHttpCode = 0;
};

} // namespace kelpo
