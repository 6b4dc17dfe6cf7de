// The network half of every engine worker: one HTTP client per thread and SendRequest, the whole
// exchange of one job (conditional headers, credentials, proxy, TLS, redirects, progress with a size
// cap, gzip, the enclosure's temporary and final file), whose outcome goes to the subclass's
// ProcessResult.
#pragma once

#include "event_dispatcher.h"
#include "kelpo_Struct.h"
#include "kelpo_extclasses.h"

#include "platform/http_client.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelpo {

class TFeedProperty;

// A raw-data request of the host: the engine queues it, the worker fills or sends its stream and hands
// it back in OnRawDataDownloaded.
struct THttpRawDataReq {
    std::string FileName; // empty when the name is longer than 255 bytes
    uint8_t Method = 0;   // 0 GET into Stream, 1 PUT of Stream, 2 POST of Stream
    TStream *Stream = nullptr;
    int32_t ItemId = 0; // the caller's
    uint8_t Flag = 0;   // the caller's, not read by the engine
    bool OwnsStream = false;
};

// What a worker takes from its engine and host; the engine fills it once for all its workers.
struct TkelpoWorkerEnvironment {
    TConfiguration *Configuration = nullptr; // proxy settings; none: requests go direct
    // The host's thread: every event is handed over to it and the worker waits. None: the handlers
    // run on the worker's own thread.
    TEventDispatcher *Dispatcher = nullptr;
    const TStopFlag *EngineStop = nullptr; // the engine's stop also stops this worker
    // Whether a feed with this address is stored already (a feed being added is refused then).
    std::function<bool(const std::string &link)> FeedLinkExists;
    // Enclosure jobs without a folder of their own download here.
    std::string DownloadFolder;
    // Extra CA certificates (PEM) trusted beside the system's.
    std::string CaFile;
};

// "%s" takes the product name, a blank and the version ("Nyrvo 1.0 (Powered by Kelpo)").
inline constexpr const char *cUserAgentFormat = "%s (Powered by Kelpo)";
inline constexpr int32_t cMaxRedirects = 4;
inline constexpr int32_t cFeedSizeLimit = 5242880;
inline constexpr int32_t cDefaultHttpTimeoutMs = 55000;
// Longest a feed or page transfer may take in all: the read time-out alone lets a server that sends
// a byte now and then hold a worker for days. Enclosures and raw data get this plus a second for
// every cDeadlineBytesPerSecond bytes of their declared size (ten times this when none is declared).
inline constexpr int32_t cDefaultTransferDeadlineMs = 180000;
inline constexpr int64_t cDeadlineBytesPerSecond = 16384;
// Result codes besides HTTP statuses.
inline constexpr int32_t cNoStatusCode = -1;
inline constexpr int32_t cSocketErrorCode = 999;
inline constexpr int32_t cFeedAlreadyStoredCode = 2147483647;

// HTTP dates (RFC 7231): Last-Modified is stored as the UTC instant it names, and If-Modified-Since is
// that instant in IMF-fixdate form, so the server gets back exactly the date it sent.
// "Sun, 06 Nov 1994 08:49:37 GMT" from a UTC time.
std::string FormatHttpDate(TDateTime utc);
// IMF-fixdate, the obsolete RFC 850 and asctime forms; false for anything else.
bool ParseHttpDate(std::string_view text, TDateTime &utc);

class TkelpoWorkerThreadBase {
public:
    // The thread is not started here (its body is the subclass's): the owner calls Start once the
    // object is complete.
    TkelpoWorkerThreadBase(TkelpoWorkerEnvironment environment,
                           int32_t connectTimeoutMs = cDefaultHttpTimeoutMs,
                           int32_t readTimeoutMs = cDefaultHttpTimeoutMs);
    // A subclass whose thread may still run must StopAndTerminate and WaitFor in its own destructor.
    virtual ~TkelpoWorkerThreadBase();
    TkelpoWorkerThreadBase(const TkelpoWorkerThreadBase &) = delete;
    TkelpoWorkerThreadBase &operator=(const TkelpoWorkerThreadBase &) = delete;

    // ---- thread
    void Start();
    void WaitFor();
    bool Terminated() const { return terminated_.load(); }
    // Small, stable and never 0: the thread id that the events carry.
    uint32_t ThreadID() const { return threadId_; }

    // ---- the exchange
    // The caller sets FeedId, JobUrl (or passes it as url), CurrentJobType and, for enclosures,
    // TargetFolder before. Never throws.
    virtual void SendRequest(const std::string &url, const std::string &ifModifiedSince,
                             const std::string &etag, const std::string &userName,
                             const std::string &password, const std::string &targetFolder,
                             const std::string &fileName, void *userData, TFeedProperty *feedObject);
    // True: the values replace the configured proxy for the job in progress (empty server: none).
    virtual bool GetJobProxy(uint8_t &flag, std::string &server, int32_t &port, std::string &password,
                             std::string &userName);

    // ---- settings, each under WorkerLock
    void SetUserAgent(const std::string &text);
    std::string GetUserAgent() const;
    void SetConnectTimeout(int32_t ms); // 0 or less: ignored
    void SetReadTimeout(int32_t ms);
    int32_t GetConnectTimeout() const;
    int32_t GetReadTimeout() const;
    void SetTransferDeadline(int32_t ms); // 0 or less: ignored
    int32_t GetTransferDeadline() const;

    // ---- control
    void RequestStop();
    void StopAndTerminate();
    bool GetStopRequested() const;
    void SetBusy(bool busy);
    bool GetBusy() const;
    void SetCurrentJobType(TQueueJobTypes jobType);
    TQueueJobTypes GetCurrentJobType() const;
    // Runs fn on the host's thread and waits; false when it did not run there to the end (a stop came).
    // An exception from fn reaches the caller.
    bool SyncCall(const std::function<void()> &fn);

    // ---- address helpers
    // The credentials before the host, taken out of the address ("user:password@"; a user name
    // without ":" has an empty password); both empty when it has none. Percent escapes are decoded.
    static void ExtractUrlCredentials(std::string &url, std::string &userName, std::string &password);
    // The redirect's target as an absolute address: scheme, host and port of the current address
    // unless the location names its own, the path resolved against the current one.
    static std::string ResolveRedirect(const std::string &current, const std::string &location);
    bool IsProxyBypassed(const std::string &address) const;
    virtual bool FeedLinkExists(const std::string &url);

    // ---- events, copied in by the engine; raised on the host's thread, never while stopping
    TOnHttpAuthenticate OnHttpAuthenticate;
    TOnHttpWorkExt OnDownloading;
    THttpGetStart OnHttpReqBegin;
    THttpGetEnd OnHttpReqEnd;

    // ---- job in progress (the worker thread's own)
    int32_t FeedId = -1; // feed id (below 1: a feed being added), enclosure or article id
    int32_t ParentItemId = 0;
    std::string JobUrl;
    std::string TargetFolder;
    std::string JobUserName;
    std::string JobPassword; // in clear; emptied after each request
    int32_t BytesTotal = 0;
    int32_t BytesDownloaded = 0;
    int32_t RedirectCount = 0;
    bool PermanentRedirect = false;
    bool TerminateDownload = false;
    // Bit 0: reserved for enclosures and raw data (set by the engine).
    uint8_t Reserved = 0;

protected:
    virtual void Execute() = 0;
    // phase 1: an enclosure's download starts; 2: it ended; 0: every other job's outcome.
    virtual void ProcessResult(TkelpoTrdJobPropClass *payload, void *userData, int phase,
                               TFeedProperty *feedObject) = 0;

    void DoHttpReqBegin();
    void DoHttpReqEnd(int32_t responseCode);
    // Lets the handler change JobUserName and JobPassword; false when it did not run.
    bool DoHttpAuthenticate();
    // Sets TerminateDownload from the handler.
    void DoDownloading();

    // Waits that a stop ends at once; true when stopped.
    bool SleepUnlessStopped(int ms);

    const TkelpoWorkerEnvironment &Environment() const { return env_; }
    mutable std::shared_mutex WorkerLock;

private:
    struct Exchange;
    void transfer(Exchange &x);
    void chooseEnclosureName(Exchange &x);
    void finishEnclosure(Exchange &x);

    TkelpoWorkerEnvironment env_;
    const uint32_t threadId_;
    std::unique_ptr<platform::http::Client> client_;
    TStopFlag stop_;
    std::unique_ptr<TStopFlag::TCallback> cancelOnStop_;
    std::unique_ptr<TStopFlag::TCallback> engineStopLink_;
    std::thread thread_;
    std::atomic<bool> terminated_{false};

    // Under WorkerLock.
    bool busy_ = false;
    TQueueJobTypes currentJobType_ = CNoJob;
    std::string userAgent_ = "Kelpo";
    int32_t connectTimeoutMs_;
    int32_t readTimeoutMs_;
    int32_t transferDeadlineMs_ = cDefaultTransferDeadlineMs;
};

} // namespace kelpo
