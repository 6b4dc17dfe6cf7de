// Reading an OPML subscription list on a thread of its own, from a file or an http(s) address, so that
// a slow download does not hold up the host. The thread stores nothing: it walks the outlines depth
// first and reports every folder (group) and every feed through its events, all of them raised on the
// host's thread; the receivers decide what to subscribe.
#pragma once

#include "event_dispatcher.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::http {
class Client;
}
namespace platform::xml {
class Node;
}

namespace kelpo {

class TConfiguration;

// Events of the import. OnOPMLImportEnded shares the type of OnOPMLImportStarted, OnOPMLGroupEnd the
// type of OnOPMLGroupStart.
using TOnOPMLImportStarted = std::function<void(const std::string &fileName)>;
using TOnOPMLNodeProcessingStart = std::function<void(int32_t itemsTotal)>;
using TOnOPMLGroupStart = std::function<void(int32_t level, const std::string &text, int32_t nodesProcessed)>;
// Returns false to end the walk.
using TOnOPMLReadNode = std::function<bool(int32_t level, const std::string &tagType, const std::string &url,
                                           const std::string &text, int32_t nodesProcessed)>;
using TOnOPMLImportError = std::function<void(const std::string &error)>;
using TOnOPMLHttpWork = std::function<void(int32_t bytesDownloaded, int32_t bytesTotal,
                                           const std::string &url, bool &terminateDownload)>;

// The engine's proxy record.
struct TOPMLProxySettings {
    bool enabled = false;
    std::string server;
    int32_t port = 0;
    std::string userName;
    std::string password; // in clear

    static TOPMLProxySettings FromConfiguration(const TConfiguration &configuration);
};

// What the engine hands to each import besides the address.
struct TOPMLImportSettings {
    TEventDispatcher *dispatcher = nullptr; // the host's thread; must outlive the import
    // The engine's stop: once set, the import ends at once and raises no further event.
    const TStopFlag *engineStop = nullptr;
    std::string userAgent = "Kelpo";
    TOPMLProxySettings proxy;
    long connectTimeoutMs = 55000;
    long readTimeoutMs = 55000;
    std::string caFile; // extra CA certificates (PEM) trusted beside the system's
};

class TkelpoImportOMPL {
public:
    // Created suspended: set the handlers, then Start.
    TkelpoImportOMPL(std::string address, TOPMLImportSettings settings);
    // Stops the import (no further events) and waits for its thread.
    ~TkelpoImportOMPL();
    TkelpoImportOMPL(const TkelpoImportOMPL &) = delete;
    TkelpoImportOMPL &operator=(const TkelpoImportOMPL &) = delete;

    void Start();
    // From any thread: the walk ends at the next outline; OnOPMLImportEnded still follows. The folders
    // open at that point still get their OnOPMLGroupEnd.
    void Terminate();
    // From any thread: the download is cancelled and the import ends without any further event.
    void Stop();
    // The thread body has returned (its last event, if any, was delivered).
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    const std::string &Address() const { return address_; }

    // Set before Start; read by the thread, called on the host's thread.
    TOnOPMLImportStarted OnOPMLImportStarted;
    TOnOPMLNodeProcessingStart OnOPMLNodeProcessingStart;
    TOnOPMLReadNode OnOPMLReadNode;
    TOnOPMLGroupStart OnOPMLGroupStart;
    TOnOPMLGroupStart OnOPMLGroupEnd;
    TOnOPMLImportStarted OnOPMLImportEnded;
    TOnOPMLImportError OPMLImportError;
    TOnOPMLHttpWork OnOPMLHttpWork;

private:
    void Execute();
    void ReadOutlines(int32_t level, const platform::xml::Node &first);
    bool LostItsAddress(const platform::xml::Node &outline) const;
    // Fetches the address into body, at most the feeds' size limit once decoded (gzip is accepted);
    // false with errorText_ set when the answer is not usable.
    bool Download(const std::string &url, std::string &body);
    bool Work(std::uint64_t received, std::uint64_t total);
    // Runs fn on the host's thread and waits; throws when a stop came first.
    void Sync(std::function<void()> fn);

    // The walk's events go to the host's thread in batches: one hand-over per outline cost more than
    // storing the outline. The host runs a batch's events in order as if each had come alone.
    enum class TEventKind { GroupStart, Node, GroupEnd };
    struct TQueuedEvent {
        TEventKind kind;
        int32_t met;                            // outlines met when the thread read it
        std::function<bool(int32_t met)> raise; // false: the walk ends here
    };
    // Shared with the batches on the host's thread, which may still run after the import is gone.
    struct TWalkState {
        std::atomic<bool> terminated{false};
        std::atomic<bool> stopped{false};
        // On the host's thread only: the outlines met when the walk was ended, and the groups the
        // thread opened after that.
        int32_t metAtEnd = 0;
        int32_t skippedGroups = 0;
    };
    void Queue(TEventKind kind, std::function<bool(int32_t met)> raise);
    void Flush();

    const std::string address_;
    // The address as events and messages show it: credentials masked.
    const std::string shownAddress_;
    const TOPMLImportSettings settings_;
    std::unique_ptr<platform::http::Client> httpClient_;

    // Touched by the thread only.
    int32_t bytesDone_ = 0;
    int32_t bytesTotal_ = 0;
    int32_t lastReportedBytes_ = -1;
    int32_t outlineTotal_ = 0;
    int32_t outlinesMet_ = 0;
    int32_t level_ = 0;
    std::string url_;
    std::string htmlUrl_;
    std::string text_;
    std::string tagType_; // stays empty
    std::string errorText_;
    // A document the parser recovered: the first error, and the lines of every error that lost
    // markup (an outline on such a line without an address lost it there).
    bool damaged_ = false;
    std::vector<int> damageLines_;
    int32_t outlinesLost_ = 0;
    bool terminateDownload_ = false;
    std::exception_ptr workFailure_; // a failure inside the progress callback, raised after the transfer

    std::vector<TQueuedEvent> queued_; // touched by the thread only
    const std::shared_ptr<TWalkState> walk_ = std::make_shared<TWalkState>();
    std::atomic<bool> finished_{false};
    TStopFlag stop_;
    std::unique_ptr<TStopFlag::TCallback> cancelOnStop_;
    std::unique_ptr<TStopFlag::TCallback> followEngineStop_;
    std::thread thread_;
};

} // namespace kelpo
