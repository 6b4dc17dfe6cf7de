// Synchronisation of what the user did with articles (read, flagged, deleted) between installations
// through one packed text file in a shared place: a local or network folder, an FTP server, or an FTP
// server reached through an HTTP proxy that speaks FTP for its clients.
//
//     kelpo::Tkelpo_sync sync(&engine);
//     sync.RemoteMode = false;
//     sync.Folder = "/mnt/share/nyrvo";
//     std::string error;
//     if (!sync.ExportSyncFile(error, 7)) { /* error holds the reason (empty: stopped by the caller) */ }
//     int32_t updated = 0;
//     if (!sync.ImportSyncFile(updated, error)) { ... }
//
// The file "nyrvosync.nys" (lines ending in CR LF):
//     nyrvo_sync:1.00
//     file_created:yyyymmdd hh:nn                 (UTC)
//     feed:<feed link>                            before the first article of each feed
//     guid TAB articleMD5 TAB yyyymmdd hh:nn TAB state TAB base64(keywords)
// state = deleted + 256 * flag + 65536 * readstatus. It travels gzip-packed (one member named
// "nyrvosync.nys") as "nyrvosync.nyz".
//
// A line changes a local article only when that article is of the same feed (by link), has the same
// guid and content digest, is not deleted, and its own synchronisation time is empty or older.
// Export and import run on the caller's thread; only a transfer through the HTTP proxy runs on a
// thread of its own, which the caller polls every 35 ms.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kelpo_Struct.h"
#include "kelpo_WorkerThreadBase.h"

namespace kelpo {

class Tkelpo;
class Tkelpo_Ftp;
class TStream;

// direction 0 upload, 1 download; false stops the operation.
using TSyncProgressEvent = std::function<bool(int direction, int stage, int64_t position, int64_t total)>;
// Called every 35 ms while a proxy transfer runs; false stops the wait ("Operation was terminated !").
using TSyncAppMsgEvent = std::function<bool()>;

inline constexpr const char *cSyncTextFileName = "nyrvosync.nys";
inline constexpr const char *cSyncPackedFileName = "nyrvosync.nyz";
inline constexpr const char *cSyncTempPackedFileName = "nyrvosync.gz";
inline constexpr const char *cSyncHeader = "nyrvo_sync:1.00";
inline constexpr const char *cSyncCreatedPrefix = "file_created:";

// The gzip form of the file: one member whose header carries the name "nyrvosync.nys".
std::string PackSyncText(std::string_view text);
// The first and only member of a gzip archive, whatever name it carries. Raises for anything else
// (not gzip, damaged, several members, or larger than the size limit).
std::string UnpackSyncArchive(std::string_view packed);

// Largest packed file read and largest text it may unpack to: whoever can write the shared place must
// not be able to fill this machine's memory.
inline constexpr int64_t cMaxSyncPackedBytes = 32ll * 1024 * 1024;
inline constexpr size_t cMaxSyncTextBytes = 128u * 1024u * 1024u;

// Reads a file of the shared folder: a regular file only (a symbolic link, a FIFO or a device is
// refused before anything is read) of at most maxBytes. Raises with the reason.
std::string ReadSyncSourceFile(const std::string &path, int64_t maxBytes = cMaxSyncPackedBytes);

// One line of the unpacked text after its two header lines.
struct TSyncLine {
    enum class TKind { Feed, Article, Unreadable };
    TKind kind = TKind::Unreadable;
    std::string_view feedLink; // Feed: trimmed
    std::string_view guid;     // Article
    std::string_view digest;
    TDateTime time = 0;
    int32_t state = 0;
};

// Walks the unpacked text line by line over the caller's buffer: nothing is copied per line, so a
// file of line breaks costs no more memory than the text itself.
class TSyncFileReader {
public:
    // Checks the two header lines: msg65210 for too few lines, msg65211 for a wrong header, and
    // "Invalid datetime !" for a bad creation date.
    explicit TSyncFileReader(std::string_view text);
    // The next line after the header; false at the end.
    bool Next(TSyncLine &line);
    // Lines after the header (counted once, for the progress).
    int64_t LineCount() const { return lineCount_; }

private:
    bool NextRaw(std::string_view &line);
    std::string_view text_;
    size_t pos_ = 0;
    int64_t lineCount_ = 0;
};

// The state number of an article line.
inline int32_t SyncState(uint8_t deleted, uint8_t flag, uint8_t readStatus) {
    return deleted + 256 * flag + 65536 * readStatus;
}

// Sends one PUT or GET to "proxy/ftp://..." on a thread of its own; the caller polls IsDone.
class THttpFTPProxyWrapper : public TkelpoWorkerThreadBase {
public:
    // Made suspended: the thread starts with the first transfer.
    THttpFTPProxyWrapper(TkelpoWorkerEnvironment environment, int32_t connectTimeoutMs = 55000,
                         int32_t readTimeoutMs = 55000);
    ~THttpFTPProxyWrapper() override;

    // method 1 uploads the stream by PUT, 0 downloads into it by GET. The stream must outlive the
    // transfer.
    void StartTransfer(const std::string &url, TStream *stream, uint8_t method);
    bool IsDone() const;
    // Of the last transfer: the HTTP status (0 when none came) and its text.
    int32_t StatusCode() const;
    std::string StatusText() const;
    // Sent as the request's credentials (the proxy's own login).
    std::string ProxyUserName;
    std::string ProxyPassword;

    // No configured proxy: the request goes straight to the proxy's address.
    bool GetJobProxy(uint8_t &flag, std::string &server, int32_t &port, std::string &password,
                     std::string &userName) override;
    // Wakes the thread so that it sees the stop; then WaitFor.
    void Shutdown();

protected:
    void Execute() override;
    void ProcessResult(TkelpoTrdJobPropClass *payload, void *userData, int phase,
                       TFeedProperty *feedObject) override;

private:
    mutable std::shared_mutex doneLock_;
    bool done_ = true;
    std::mutex eventLock_;
    std::condition_variable event_;
    bool signalled_ = false; // manual-reset event
    bool started_ = false;
    std::string url_;
    THttpRawDataReq raw_{};
    int32_t statusCode_ = 0;
    std::string statusText_;
};

class Tkelpo_sync {
public:
    // "sync object must be bound only with kelpo object !" without an engine.
    explicit Tkelpo_sync(Tkelpo *engine);
    ~Tkelpo_sync();
    Tkelpo_sync(const Tkelpo_sync &) = delete;
    Tkelpo_sync &operator=(const Tkelpo_sync &) = delete;

    // The articles whose synchronisation time lies in the last days, stored by the transport. No
    // changed article: nothing is stored and the result is true. False with an empty error: stopped
    // by OnUploadProgress.
    bool ExportSyncFile(std::string &error, int32_t days);
    // Fetches and applies the file; updated = the changes applied.
    bool ImportSyncFile(int32_t &updated, std::string &error);

    // "yyyymmdd hh:nn" (exactly 14 characters); anything else raises "Invalid datetime !".
    static TDateTime ParseSyncDate(const std::string &text);
    static std::string FormatSyncDate(TDateTime t);

    // The HTTP-proxy transport's base address: proxy + "/ftp://" [+ user:password@] + host + folder + "/",
    // the credentials percent-encoded. It carries the FTP password: never shown, never logged (every
    // error text of a run has the passwords masked). "Invalid proxy server !" for a proxy address
    // shorter than 3 characters.
    std::string BuildProxyUrl() const;

    Tkelpo *Engine() const { return FEngine; }
    void SetHost(const std::string &host) { FHost = host; }
    void SetPort(int32_t port) { FPort = port; }
    void SetUserName(const std::string &name) { FUserName = name; }
    void SetPassword(const std::string &password) { FPassword = password; }
    const std::string &Host() const { return FHost; }
    int32_t Port() const { return FPort > 0 ? FPort : 21; }

    bool RemoteMode = false; // false: local folder; true: FTP (ProxyType 6: through an HTTP proxy)
    std::string Folder;      // local folder, or the server's directory
    bool ProxySecure = false;
    uint8_t ProxyType = 0; // 0 none, 1..5 the FTP proxy modes, 6 FTP through an HTTP proxy
    std::string ProxyHost;
    int32_t ProxyPort = 0;
    std::string ProxyUserName;
    std::string ProxyPassword;
    int32_t ConnectTimeout = 0;  // ms, used when above 0
    int32_t TransferTimeout = 0; // ms, used when above 0 (the FTP wrapper raises it to seconds)
    TSyncProgressEvent OnUploadProgress;
    TSyncProgressEvent OnDownloadProgress;
    TSyncAppMsgEvent OnAppMessage;

    // Byte counts of the last FTP transfer, for progress.
    int64_t UploadTotal() const { return FUploadTotal; }
    int64_t DownloadTotal() const { return FDownloadTotal; }

    // The pause after each searched and each applied line (ms); lets the workers and the window run.
    int32_t LinePauseMs = 25;

private:
    struct TRun;
    void StorePacked(TRun &run, const std::string &text);
    std::string FetchPacked(TRun &run);
    void SetupFtp(TRun &run, bool upload);
    void StartProxy(TRun &run);
    void WaitProxy(TRun &run);
    // The text with every password of the configuration masked.
    std::string HidePasswords(std::string text) const;

    std::mutex FLock;
    Tkelpo *FEngine;
    std::string FHost;
    int32_t FPort = 21;
    std::string FUserName;
    std::string FPassword;
    int64_t FUploadTotal = 0;
    int64_t FDownloadTotal = 0;
};

} // namespace kelpo
