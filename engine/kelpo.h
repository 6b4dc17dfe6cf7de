// The engine component: what the host talks to for everything the feed engine does. It owns the
// settings store, the three database connections (main, readers, workers), the collections and the
// folder and filter trees on the main connection, the process-wide insert helper, and the worker
// threads with the settings and event handlers it hands them.
//
// One engine per process: the insert helper is process-wide, and a second engine is refused with
// "DB helper class already exists !".
//
// Start-up order of a host:
//
//     kelpo::TLoopDispatcher dispatcher;
//     kelpo::Tkelpo engine(&dispatcher);
//     engine.Configuration->LoadFromFile(dataFolder + "/nyrvo.ini");
//     engine.SetDbLoginname("sysdba");
//     engine.SetDbPassword(password);
//     std::string path, error;
//     bool created = engine.CreateDatabase(dataFolder + "/rssengine.fdb", "sysdba", password, path, error);
//     if (!error.empty()) { /* show it and stop */ }
//     engine.SetConnected(true);
//     engine.CreateTables(error);
//     engine.SetUserAgent(kelpo::Format(kelpo::cUserAgentFormat, "Nyrvo 1.0"));
//
// Everything here is called on the host's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "event_dispatcher.h"
#include "kelpo_ArticlesByFilter.h"
#include "kelpo_BaseClasses.h"
#include "kelpo_Compability.h"
#include "kelpo_Filters.h"
#include "kelpo_Folders.h"
#include "kelpo_ImportOPML.h"
#include "kelpo_Struct.h"
#include "kelpo_WorkerPool.h"
#include "kelpo_WorkerThreadPrAtomRssFeeds.h"
#include "kelpo_extclasses.h"

namespace platform::xml {
class WriterElement;
}

class TTranslator; // the host's; the engine only carries it for the windows it is given to

namespace kelpo {

// The class of the pool's threads.
using TkelpoWorkerThread = TkelpoWorkerThreadPrAtomRssFeeds;

// The database file's name and folder are the user's: both are made readable by their owner only.
constexpr unsigned cOwnerOnlyFolderMode = 0700;
constexpr unsigned cOwnerOnlyFileMode = 0600;

// Creates the folder with every missing parent, each new level with mode 0700; the folder itself,
// when it exists already, loses any group and other rights. True when the folder exists afterwards.
bool ForceOwnerOnlyDirectories(const std::string &folder);

// A subscription's address as given at an entry point: normalised by EnsureHttpScheme (raises for
// another scheme), its "user:password@" taken out into userName and password (in clear).
void SplitFeedAddress(std::string &url, std::string &userName, std::string &password);
// Stores a feed's user name and scrambled password on the query's transaction; nothing when both
// are empty.
void StoreFeedCredentials(TQueryWrapper *query, int32_t feedId, const std::string &userName,
                          const std::string &password);

class Tkelpo {
    // A transaction with its query; given back to the pools (or freed) when it goes.
    struct TSession {
        TTranWrapper *Transaction = nullptr;
        TQueryWrapper *Query = nullptr;
        TSession(TDbConnWrapper *connection, bool pooled);
        ~TSession();
        TSession(const TSession &) = delete;
        TSession &operator=(const TSession &) = delete;
    };

    // Declared first, so that they outlive everything bound to them.
    std::unique_ptr<TDbConnWrapper> FMainConnection;
    std::unique_ptr<TDbConnWrapper> FReadersConnection;
    std::unique_ptr<TDbConnWrapper> FWorkersConnection;
    std::unique_ptr<TSession> FMainSession;    // pooled
    std::unique_ptr<TSession> FReadersSession; // the engine's own

public:
    // dispatcher: the host's thread, to which the workers hand their events (none: the handlers run on
    // the workers' threads). It must outlive the engine.
    explicit Tkelpo(TEventDispatcher *dispatcher = nullptr);
    ~Tkelpo();
    Tkelpo(const Tkelpo &) = delete;
    Tkelpo &operator=(const Tkelpo &) = delete;

    // ---- component state
    // While loading, the properties are stored without touching the connections (a stored file path
    // is taken unchecked, to be replaced by CreateDatabase).
    void BeginLoading() { FLoading = true; }
    void EndLoading() { FLoading = false; }
    bool Loading() const { return FLoading; }

    // ---- connection and file
    // False while loading, else whether the main connection is open.
    bool connected() const;
    // True: opens main, readers and workers when main is not open (on a failure the ones opened are
    // closed again and the error reaches the caller). False: closes all three, errors ignored.
    void SetConnected(bool value);
    std::string dbFilePath() const;
    // "Database file \"%s\" not found" for a missing file (unless loading).
    void SetDbFilePath(const std::string &path);
    std::string dbLoginname() const;
    void SetDbLoginname(const std::string &name);
    std::string dbPassword() const;
    void SetDbPassword(const std::string &password);

    // The program's folder + "/data/".
    static void GetDefaultDataFolder(std::string &folder);
    // Binds the connections to the database file of fileName, creating it (and its folder) when no
    // such file exists. True only when a file was created. Never throws: a failure leaves errorText
    // with the reason and resultPath empty, and nothing on disk is replaced.
    bool CreateDatabase(const std::string &fileName, const std::string &user, const std::string &password,
                        std::string &resultPath, std::string &errorText);
    // A new database is built as its file name + this, and renamed when complete.
    static constexpr const char *cCreatingSuffix = ".creating";
    // For tests: called while a new database is made, with 1 after the file was created and 2 after
    // its schema; a throw stands for the process dying there.
    std::function<void(int step)> CreationStepHook;
    // The schema on the main connection (created or upgraded), then ClearBuffer's result. Errors of
    // the schema builder reach the caller.
    bool CreateTables(std::string &errorText);
    // Empties table Buffer, the work table of the article purge; false on any error.
    bool ClearBuffer();
    TDbConnWrapper *GetMainConnection() const { return FMainConnection.get(); }
    TDbConnWrapper *GetReaderConnection() const { return FReadersConnection.get(); }
    // A connection of its own to the engine's database, set up as the engine's and not open yet: for
    // a reader on another thread (a connection is used by one thread at a time).
    std::unique_ptr<TDbConnWrapper> NewConnection() const;
    TDbConnWrapper *GetWorkersConnection() const { return FWorkersConnection.get(); }

    // ---- settings handed to the workers
    // Given to every worker only when it differs from the text held.
    void SetUserAgent(const std::string &text);
    const std::string &UserAgent() const { return FUserAgent; }
    // A count of 0 or more goes to the workers; ArchiveSize takes every count.
    void SetArchiveSize(int32_t count);
    // Given to the workers only when it differs from the value held.
    void SetErrorRetryMinutes(int32_t minutes);
    int32_t ErrorRetryMinutes() const { return FErrorRetryMinutes; }
    int32_t HttpTimeout() const { return FHttpTimeout; }
    // The update timer runs on the engine's dispatcher (none: it never ticks); its tick queues the
    // feeds that are due. Switching off also sets the interval back to 1000 ms, so that the next
    // switch-on ticks after one second.
    void SetUpdateTimerEnabled(bool on) { FPool->SetUpdateTimerEnabled(on); }
    bool UpdateTimerEnabled() const { return FPool->UpdateTimerEnabled(); }
    int32_t UpdateTimerInterval() const { return FPool->UpdateTimerInterval(); }
    int32_t UpdateTickSelection() const { return FPool->UpdateTickSelection(); }
    // The timer's handler; raises OnSmrtUpdateTimer with the number of due feeds.
    void SmartUpdateTick() { FPool->SmartUpdateTick(); }

    // ---- worker pool (5 running workers after construction)
    // 5 after construction, -1 after a stop.
    int16_t ThreadCount() const { return FPool->ThreadCount(); }
    const std::vector<std::unique_ptr<TkelpoWorkerThread>> &Workers() const { return FPool->Workers(); }
    // What every worker takes from the engine and the host. The workers copy it when they are made
    // (at construction and by SetThreadCount); later changes reach the engine's own requests only.
    TkelpoWorkerEnvironment &WorkerEnvironment() { return FWorkerEnvironment; }
    // 1-16; rebuilds the pool with the last worker's handlers and settings (queued jobs are lost).
    void SetThreadCount(int16_t count) { FPool->SetThreadCount(count); }
    // index 1-based; mark 0 clears, 1 sets the worker's download reservation.
    void SetThreadReserved(int32_t index, uint8_t mark) { FPool->SetThreadReserved(index, mark); }
    // Stops the workers, the last one first, and frees them; calls that workers make to the host
    // thread meanwhile are served. final: for good (the timer goes off, the insert helper refuses
    // further work, later calls do nothing). callback(count, n) before the n-th wait.
    void StopWorkerThreads(bool final, const TStopProgressEvent &callback = nullptr);
    bool Stopping() const { return FStopping || FPool->Stopping(); }

    // ---- jobs for the workers
    // Immediate updates (atHead) or scheduled ones. "No active connection".
    void QueueFeedUpdates(const TDynIntArray &feedIds, bool atHead) {
        FPool->QueueFeedUpdates(feedIds, atHead);
    }
    // Due now, then an immediate update. "Feed (%d) not found".
    void UpdateFeedNow(int32_t feedId) { FPool->UpdateFeedNow(feedId); }
    // A new feed by address; OnFeedProcessed (or OnFeedAutoDiscovery for a web page with feed links)
    // hands back its TAddFeedExt_, which the receiver frees. "Can't add/update feed.".
    // An address of another scheme than http or https is refused (raised).
    void AddFeed(const std::string &url, TFolder *folder, TFilter *filter, const std::string &title,
                 int32_t tag);
    void QueueEnclosureDownloads(const TDynIntArray &enclosureIds, const std::string &folder) {
        FPool->QueueEnclosureDownloads(enclosureIds, folder);
    }
    bool QueueRawDataRequest(const std::string &url, const std::string &fileName, TStream *stream,
                             int32_t itemId, uint8_t flag) {
        return FPool->QueueRawDataRequest(url, fileName, stream, itemId, flag);
    }
    // Jobs queued or running over all workers.
    int32_t TotalQueueLength() const { return FPool->TotalQueueLength(); }
    bool HasQueuedJob(TQueueJobTypes jobType, int32_t exceptThread) const {
        return FPool->HasQueuedJob(jobType, exceptThread);
    }
    bool IsEnclosureQueued(int32_t enclosureId) const { return FPool->IsEnclosureQueued(enclosureId); }

    // ---- event properties
    // The setters of the events the workers raise refuse a change with "All threads must finish their
    // job first" while a worker is busy; otherwise they store the handler and write it into every
    // worker, also when it is cleared, so that no worker keeps calling a receiver that is gone.
    const TOnHttpAuthenticate &OnHttpAuthenticate() const { return FOnHttpAuthenticate; }
    void SetOnHttpAuthenticate(TOnHttpAuthenticate handler);
    const TOnHttpWorkExt &OnDownloading() const { return FOnDownloading; }
    void SetOnDownloading(TOnHttpWorkExt handler);
    const TWorkStartEvent &OnStartWorking() const { return FOnStartWorking; }
    void SetOnStartWorking(TWorkStartEvent handler);
    const TWorkStartEvent &OnStopWorking() const { return FOnStopWorking; }
    void SetOnStopWorking(TWorkStartEvent handler);
    const TNoNeedForUpdate &OnNoNeedForUpdate() const { return FOnNoNeedForUpdate; }
    void SetOnNoNeedForUpdate(TNoNeedForUpdate handler);
    const TWebPageDownLoaded &OnArticleWebPageDownLoaded() const { return FOnArticleWebPageDownLoaded; }
    void SetOnArticleWebPageDownLoaded(TWebPageDownLoaded handler);
    const TEnclosureDownloaded &OnEnclosureDownloaded() const { return FOnEnclosureDownloaded; }
    void SetOnEnclosureDownloaded(TEnclosureDownloaded handler);
    const TFeedAutoDiscovery &OnFeedAutoDiscovery() const { return FOnFeedAutoDiscovery; }
    void SetOnFeedAutoDiscovery(TFeedAutoDiscovery handler);
    // The workers call DoFeedProcessed, which calls the handler the engine holds at that moment.
    const TFeedProcessed &OnFeedProcessed() const { return FOnFeedProcessed; }
    void SetOnFeedProcessed(TFeedProcessed handler);
    const TOnRawDataFetchCompleted &OnRawDataDownloaded() const { return FOnRawDataDownloaded; }
    void SetOnRawDataDownloaded(TOnRawDataFetchCompleted handler);
    const TOnNotArticleIdsBeforeDelete &OnNotArticleIdsBeforeDelete() const {
        return FOnNotArticleIdsBeforeDelete;
    }
    void SetOnNotArticleIdsBeforeDelete(TOnNotArticleIdsBeforeDelete handler);
    const THttpGetStart &OnHttpReqBegin() const { return FOnHttpReqBegin; }
    void SetOnHttpReqBegin(THttpGetStart handler);
    const THttpGetEnd &OnHttpReqEnd() const { return FOnHttpReqEnd; }
    void SetOnHttpReqEnd(THttpGetEnd handler);
    const TOnFeedsAddToOpml &OnFeedsAddToOpml() const { return FOnFeedsAddToOpml; }
    void SetOnFeedsAddToOpml(TOnFeedsAddToOpml handler);
    const TOnFeedsAddToOpml &OnFeedsDeleteFromOpml() const { return FOnFeedsDeleteFromOpml; }
    void SetOnFeedsDeleteFromOpml(TOnFeedsAddToOpml handler);
    const TOnNeedToRefreshFolders &OnNeedToRefreshFolders() const { return FOnNeedToRefreshFolders; }
    void SetOnNeedToRefreshFolders(TOnNeedToRefreshFolders handler);
    const TOnDeleteFeed &OnDeleteFeed() const { return FOnDeleteFeed; }
    void SetOnDeleteFeed(TOnDeleteFeed handler);

    void DoFeedProcessed(uint32_t threadID, int32_t jobCount, const std::string &url, int32_t feedId,
                         const std::string &feedTitle, int32_t items, TFeedOpType feedOperation,
                         void *userData, int32_t httpRCode, int32_t deletedItems, TErrorCategory errCat,
                         const std::string &errMsg, const TDynIntArray &articleIds);

    // Plain fields: the update timer raises the first, each OPML import takes the OPML events when it
    // is started, the OPML export the last.
    TSmrtUpdateTimer OnSmrtUpdateTimer;
    TOnOPMLImportStarted OnOPMLImportStarted;
    TOnOPMLNodeProcessingStart OnOPMLNodeProcessingStart;
    TOnOPMLReadNode OnOPMLReadNode;
    TOnOPMLGroupStart OnOPMLGroupStart;
    TOnOPMLGroupStart OnOPMLGroupEnd;
    TOnOPMLImportStarted OnOPMLImportEnded;
    TOnOPMLImportError OPMLImportError;
    TOnOPMLHttpWork OnOPMLHttpWork;
    TOPMLExportEvent OPMLExportEvent;

    // ---- article XML (the document the article view transforms); on the main connection, and
    // "No active connection" while it is not open.
    void BuildArticleXml(int32_t articleId, int32_t rtl, const std::string &imageBase,
                         const std::string &dateFormat, std::string &xml);
    void BuildArticleListXml(const std::string &title, TArticlesByFilter *articles,
                             const std::string &imageBase, const std::string &dateFormat, int16_t rtl,
                             const std::string &generator, std::string &xml);
    void BuildFilterXml(TFilter *filter, int16_t rtl, int limit, int first, const std::string &order,
                        const std::string &imageBase, const std::string &dateFormat,
                        const std::string &generator, std::string &xml);
    static std::string UnwrapCData(const std::string &text, int mode);

    // ---- text helpers shared with the article XML writer and the windows
    // Named and numeric HTML entities replaced.
    static void DecodeEntities(const std::string &text, std::string &result);
    // Character references and the five predefined XML entities resolved, except references to the
    // characters of keep (ASCII), which stay as written. Malformed input comes back unchanged.
    static void ResolveXmlReferences(const std::string &text, const std::string &keep, std::string &result);
    static void EscapeXml(const std::string &text, std::string &result);
    static void StripHtml(const std::string &text, std::string &result);

    // One message through the mail sender (mailer name "Nyrvo", connect time-out 60000 ms); the body
    // is its single line. A failure raises the sender's reason.
    void SendMail(const std::string &recipients, const std::string &senderName,
                  const std::string &senderAddress, const std::string &subject, const std::string &body,
                  bool html, const std::string &host, int port, const std::string &user,
                  const std::string &password, const TStrings *attachments, const std::string &charset);

    // ---- custom variables (table Variables: one value per item id, type, name and user; a user id
    // of 0 matches rows whose userId is null). Serialised by the engine's custom-variable lock.
    // The value "deletevar" deletes the row ("Custom variable not found !" when there is none).
    void setCustomVariable(const std::string &type, const std::string &name, int32_t itemId,
                           const std::string &value, int32_t userId = 0);
    // value = the stored value, or defaultValue when there is no row.
    void getCustomVariable(const std::string &type, const std::string &name, int32_t itemId,
                           const std::string &defaultValue, int32_t userId, std::string &value);
    // Every stored value of one variable of a type, by item id, in one read (the first row of an item
    // wins, as in getCustomVariable). values is emptied first.
    void getCustomVariables(const std::string &type, const std::string &name, int32_t userId,
                            std::unordered_map<int32_t, std::string> &values);
    // Many writes in one transaction, all or nothing, each as setCustomVariable does it, except that
    // "deletevar" of a variable that does not exist does nothing.
    struct TCustomVariableWrite {
        std::string Type;
        std::string Name;
        int32_t ItemId = 0;
        std::string Value;
    };
    void setCustomVariables(const std::vector<TCustomVariableWrite> &writes, int32_t userId = 0);
    // Every stored value of one variable of a type that differs from value becomes value, in one
    // statement; returns the number of rows changed.
    int32_t setCustomVariableForAll(const std::string &type, const std::string &name,
                                    const std::string &value, int32_t userId = 0);
    // Writes of custom variables made so far by the three above: a reader keeping values it read needs
    // to read them again only once this changed (taken before its read).
    uint64_t CustomVariableWrites() const { return FCustomVariableWrites.load(); }

    // ---- deletions (main session; failures are rolled back and raised with the operation's message)
    // markOnly: the feed is marked for a later deletion by a worker.
    bool DeleteFeed(int32_t feedId, bool markOnly);
    // The articles are blanked and kept as deleted tombstones, so the next update does not bring
    // them back.
    void DeleteArticles(const TDynIntArray &articleIds);
    void DeleteArticle(int32_t articleId);
    // A downloaded enclosure becomes state 4 (deleted); one whose article was purged already is
    // removed and the article purged for good. deleteFile also removes the downloaded file.
    bool DeleteEnclosure(int32_t enclosureId, bool deleteFile);
    // Enclosures left started or failed go back to waiting (partial ".tmp" files deleted). Without
    // ids every such enclosure except those that failed with 404. Failures are swallowed.
    void ResetEnclosureDownloads(const TDynIntArray *enclosureIds = nullptr);

    // ---- lookups and simple writes
    // -1 when no feed has this address (compared without letter case, "http://" added when it has no
    // scheme). With a transaction the look-up runs in it and leaves it as it is.
    int32_t FindFeedByLink(const std::string &url, TTranWrapper *transaction = nullptr);
    bool FeedExists(int32_t feedId);
    void GetFeedLink(int32_t feedId, std::string &link);
    void GetFeedTitle(int32_t feedId, std::string &title);
    int32_t GetMaxArticleId();
    // True when a row took the change; database errors are raised.
    bool SetReadStatus(int32_t articleId, TArticleReadStatus status);
    // False on any failure; status stays cRSNoChange when the article does not exist.
    bool GetReadStatus(int32_t articleId, TArticleReadStatus &status);
    // Feeds marked for deletion.
    void GetDeletedFeedIds(TDynIntArray &ids);
    // The new feed's id; 0 for an empty address and on any failure.
    int32_t InsertFeedRecord(const std::string &title, const std::string &url);
    // mode 0 automatic keywords, 1 user-defined, anything else both. The caller owns the result.
    std::unique_ptr<TArticleKeyWords> GetKeywords(uint8_t mode);
    // Every enclosure media type in use, the empty one included, sorted.
    TStrings GetEnclosureMediaTypes();

    // ---- archive
    // The id of the archive feed (type "ARCHIVE", link "archive"); with lookUp an existing one is
    // taken, otherwise (or when there is none) one is made with the title ("archive" when empty).
    int32_t GetArchiveFeed(const std::string &title, bool &created, bool lookUp);
    // Moves the live articles into the archive feed, leaving a deleted tombstone of each in its own
    // feed (synchronisation time in UTC) so that the feed's next update does not add it again.
    // Articles of an archive feed stay. Returns the number of ids; "Archive feed not found !".
    int32_t MoveArticlesToArchive(int32_t archiveId, const TDynIntArray &articleIds, bool lookUp);

    // ---- article lists
    // list is reset first; the filter is copied (ids not kept) for the fetch, which always starts at
    // the first row (rowsToSkip is not used).
    void GetArticlesByFilter(std::shared_ptr<TArticlesByFilter> &list, TFilter *filter, bool withFeedColumns,
                             TArticleColumnMask columnMask, uint8_t groupingMode,
                             TArticleGroupEvent groupEvent, TDateTime since, int rowCount, int rowsToSkip,
                             const std::string &order, uint8_t collectionFlag = 1);
    // The local time the article lists count their age groups from; the machine's clock unless a
    // host (a test, a benchmark) pins it.
    void SetClock(std::function<TDateTime()> localNow) { FClock = std::move(localNow); }
    TDateTime LocalNow() const { return FClock ? FClock() : CurrentLocalTime(); }
    // Articles sharing links with the article, on the readers connection.
    void GetRelatedArticles(int32_t articleId, std::unique_ptr<TArticlesExt> &list, const std::string &order,
                            int rowCount = 0, int rowsToSkip = 0);
    // The main connection; a given transaction is bound to it and started.
    TDbConnWrapper *BindMainTransaction(TTranWrapper *transaction);

    // ---- filter and folder facade
    // A new empty filter of the workshop, writing through and owning its children; the caller owns it.
    TFilter *NewFilter();
    TFilter *CopyFilter(TFilter *source, TFilter *target, bool keepIds);
    void DeleteFilter(TFilter *filter, bool keepTopNode);
    // Every stored filter under a node "*"; nil without a workshop. The caller owns it.
    TFilter *LoadFilters();
    // The filters of the folder (the root for nil) and its sub-folders; the caller frees the
    // container only. Nil when there is no folder tree or it is not loaded.
    TFilter *GetFolderFilter(TFolder *folder);
    void SaveFilter(TFilter *filter);
    // 0 on any failure.
    int32_t CountFilterArticles(TFilter *filter);
    // Unread articles of the filter, created since then (-1: any time); 0 on any failure.
    int32_t CountUnreadArticles(TFilter *filter, TDateTime since);

    // ---- OPML and network
    // Reads the file or http(s) address on a thread of its own with the engine's dispatcher, User-Agent
    // and proxy settings and the OPML events held at this moment. The engine keeps each import until it
    // has finished (or stops it when the engine goes).
    void StartOPMLImport(const std::string &fileNameOrUrl);
    // Imports still running.
    int OPMLImportsRunning();
    int32_t SubscribeOPML(const std::string &url) {
        (void)url;
        return 0;
    }
    void UpdateOPMLSubscription(int32_t id) { (void)id; }
    // The body of a GET answered 200, else empty; every failure is swallowed.
    void HttpGetText(const std::string &url, std::string &text);

    // Writes every feed into an OPML 1.1 file (UTF-8) with the folder tree: feeds in no folder first,
    // then each folder with its feeds and sub-folders; a feed held by several folders is written in
    // the first met, the archive feed never. The file is replaced only once it is complete. True when
    // written; errorText holds the failure (and the old file is kept). Nothing to write: false with an
    // empty errorText and no file.
    bool ExportOPML(const std::string &fileName, std::string &errorText);

    // ---- public members (owned by the engine)
    std::unique_ptr<TConfiguration> Configuration; // empty until the host loads it
    std::unique_ptr<TFeeds> Feeds;                 // on the main connection
    std::unique_ptr<TArticles> Articles;           // owner id -1
    std::unique_ptr<TEnclosures> Enclosures;       // not bound to an article
    std::unique_ptr<TFolderManagement> FolderManagement;
    std::unique_ptr<TFilterWorkShop> FilterWorkShop;
    TTranslator *Translator = nullptr; // the host's; never read by the engine
    int32_t ArchiveSize = 0;           // default number of articles kept per feed

private:
    std::function<TDateTime()> FClock; // empty: the machine's clock
    // Raises "All threads must finish their job first" while a worker is busy.
    void CheckWorkersIdle() const;
    // The engine's current handlers into one worker.
    void ApplyHandlers(TkelpoWorkerThread &worker);
    void ApplyHandlersToWorkers();
    template <typename Handler> void SetWorkerEvent(Handler &field, Handler handler);
    // Frees the imports whose thread has ended.
    void ReapOPMLImports();
    // The ids of the feeds a folder's filters select, then those of its sub-folders, depth first.
    void CountFolderFeeds(TFolder *folder, int32_t &count, TDynIntArray &ids);
    void WriteFolderOutlines(TFolder *folder, platform::xml::WriterElement &element, int32_t total,
                             int32_t &processed, TDynIntArray &ids,
                             const std::vector<TFeedProperty *> &feeds);

    bool FLoading = false;
    std::mutex FCustomVariableLock; // the custom-variable operations share the readers session
    std::atomic<uint64_t> FCustomVariableWrites{0};

    std::unique_ptr<TEnclosuresExt> FEnclosuresExt;
    std::unique_ptr<TArticleWebPage> FArticleWebPage;
    bool FOwnsDbHelper = false;

    int32_t FHttpTimeout = cDefaultHttpTimeoutMs;
    std::string FUserAgent;
    int32_t FErrorRetryMinutes = 0;

    TOnHttpAuthenticate FOnHttpAuthenticate;
    TOnHttpWorkExt FOnDownloading;
    TWorkStartEvent FOnStartWorking;
    TWorkStartEvent FOnStopWorking;
    TNoNeedForUpdate FOnNoNeedForUpdate;
    TWebPageDownLoaded FOnArticleWebPageDownLoaded;
    TEnclosureDownloaded FOnEnclosureDownloaded;
    TFeedAutoDiscovery FOnFeedAutoDiscovery;
    TFeedProcessed FOnFeedProcessed;
    TOnRawDataFetchCompleted FOnRawDataDownloaded;
    TOnNotArticleIdsBeforeDelete FOnNotArticleIdsBeforeDelete;
    THttpGetStart FOnHttpReqBegin;
    THttpGetEnd FOnHttpReqEnd;
    TOnFeedsAddToOpml FOnFeedsAddToOpml;
    TOnFeedsAddToOpml FOnFeedsDeleteFromOpml;
    TOnNeedToRefreshFolders FOnNeedToRefreshFolders;
    TOnDeleteFeed FOnDeleteFeed;

    // Declared last: the workers go first, before anything they use.
    TStopFlag FEngineStop;
    TkelpoWorkerEnvironment FWorkerEnvironment;
    bool FStopping = false;
    std::unique_ptr<TkelpoWorkerPool> FPool;
    // Gone before the stop flag and the dispatcher they use.
    std::vector<std::unique_ptr<TkelpoImportOMPL>> FOPMLImports;
};

// Stores what an OPML import reports into the engine's store: each feed once (an address already
// subscribed is taken as it is, letter case and a missing scheme ignored) and each folder, found again
// by name under the same parent, holding a filter that stands for each of its feeds. Feeds outside any
// folder stay in none. The feeds are inserted in one transaction, committed with the folder tree when
// the import ends, so a list read in part is stored as far as it was read.
//
//     kelpo::TOPMLSubscriber subscriber(engine);
//     subscriber.Attach();                 // takes the engine's OPML import events
//     engine.StartOPMLImport(path);
//     dispatcher.runUntil([&] { return engine.OPMLImportsRunning() == 0; }, timeout);
//
// Everything runs on the host's thread, where the import raises its events.
class TOPMLSubscriber {
public:
    explicit TOPMLSubscriber(Tkelpo &engine);
    // An import not ended yet is rolled back; after Attach the engine's OPML import events are cleared.
    // It must outlive the imports started while it is attached.
    ~TOPMLSubscriber();
    TOPMLSubscriber(const TOPMLSubscriber &) = delete;
    TOPMLSubscriber &operator=(const TOPMLSubscriber &) = delete;

    // Sets the engine's OPML import events to this receiver; imports started afterwards report here.
    void Attach();

    void ImportStarted(const std::string &address);
    bool ReadNode(const std::string &url, const std::string &text);
    void GroupStart(const std::string &text);
    void GroupEnd();
    void ImportEnded();
    void ImportError(const std::string &error);

    int32_t FeedsAdded = 0;   // new subscriptions
    int32_t FeedsKnown = 0;   // addresses subscribed already
    int32_t FeedsRefused = 0; // addresses of another scheme than http or https, left out
    std::string LastRefusal;  // the reason of the last of them
    int32_t FoldersAdded = 0; // new folders
    std::string LastError;    // of the import or of storing it
    bool Ended = false;

private:
    bool StoreFeed(const std::string &url, const std::string &text);
    void Rollback();
    void RestoreStatementCache();

    Tkelpo &FEngine;
    bool FAttached = false;
    std::unique_ptr<TTranWrapper> FTransaction;
    std::unique_ptr<TQueryWrapper> FQuery;
    // The main connection's statement cache before the import widened it; SIZE_MAX when untouched.
    size_t FSavedStatementCache = SIZE_MAX;
    std::vector<TFolder *> FFolders;                      // the open groups, the root first
    std::unordered_map<std::string, int32_t> FKnownLinks; // upper-cased address → feed id
    // Per folder of this import, the feeds a one-condition filter of it stands for already.
    std::unordered_map<const TFolder *, std::unordered_set<int32_t>> FFolderFeeds;
};

} // namespace kelpo
