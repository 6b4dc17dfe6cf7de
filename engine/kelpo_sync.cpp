/*
 * Exchanges article states (deleted, flag, read) with another installation through one gzip-packed
 * text file kept in a local folder, on an FTP server, or on an FTP server reached through an HTTP
 * proxy. An export selects recently changed articles, builds the text, packs it and stores it; an
 * import fetches, unpacks and parses the file, collects the matching articles and then applies the
 * changes in one transaction. Both run under the same lock, and both keep their temporary folder,
 * FTP client and proxy thread in one run object whose destruction cleans up after success and
 * failure alike. The proxy transfer works on its own thread, and the caller polls its done flag,
 * so a stream handed to it has to outlive the transfer.
 */
#include "kelpo_sync.h"

#include "kelpo.h"
#include "kelpo_BaseClasses.h"
#include "kelpo_Compability.h"
#include "kelpo_Ftp.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "kelpo_extclasses.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kelpo {

namespace {

// A step that failed: its statement closed and its transaction undone, quietly.
void undoStep(TQueryWrapper *q, TTranWrapper *tr) {
    // The statement is closed before the rollback so that no open cursor stays on the transaction.
    // A failing rollback is swallowed because the callers have already stored the error that
    // matters.
    SafeClose(q);
    try {
        if (tr && tr->inTransaction())
            tr->rollback();
    } catch (...) {
    }
}

constexpr const char *cInvalidDateTime = "Invalid datetime !";
constexpr const char *cBoundAssertion = "sync object must be bound only with kelpo object !";
// The wait for a proxy transfer polls a flag, so its end is noticed up to about this much later.
constexpr int cProxyPollMs = 35;
// Seconds, not the few hundred milliseconds that end a transfer at the first pause of a slow link.
constexpr int cFtpTransferTimeoutMs = 120000;

// Zero or a negative time returns at once, so a LinePauseMs of 0 switches the pause between lines
// off.
void pauseMs(int ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Days as a fraction, in UTC: 1970-01-01 00:00 is 25569, so noon of the following day gives
// 25570.5.
TDateTime utcNow() {
    using namespace std::chrono;
    const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return seconds / 86400.0 + 25569.0;
}

// A guid, digest or address holding one of these would break the line format: a guid ending in a line
// break followed by "feed:" would even switch the feed for the lines after it.
bool breaksLineFormat(std::string_view text) {
    // A tab counts too, because the reader finds the fields by counting tabs: one inside a guid
    // would push the digest into the place of the date.
    return text.find_first_of("\t\r\n") != std::string_view::npos;
}

// The decimal state number; anything else makes the line unreadable.
int32_t parseState(const std::string &text) {
    // At most nine digits keeps the value at or below 999999999, so std::stoi cannot overflow an
    // int. Signs and spaces are refused. The three bytes the import takes out of a state need no
    // more than eight digits (16777215).
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        throw Exception("Invalid state");
    return std::stoi(text);
}

// The stream is checked after close, not after write: buffered bytes may reach the disk only at
// the close, and a full disk would otherwise go unnoticed.
void writeFile(const std::string &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw Exception("Can't write \"" + path + "\": " + std::strerror(errno));
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. Example: "a@b"
// gives "a%40b", as "@" is 0x40. The unsigned loop variable keeps the index c >> 4 within 0 to 15
// for bytes from 0x80 up.
std::string percentEncode(std::string_view text) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at each position and the loop would never
// end.
void replaceAll(std::string &text, const std::string &what, const std::string &with) {
    if (what.empty())
        return;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
        text.replace(p, what.size(), with);
}

// A folder of this run's own (mode 0700) under the system's temporary folder, removed at the end:
// fixed names in a shared temporary folder could be planted or read by another user.
class TPrivateFolder {
public:
    TPrivateFolder() = default;
    // An empty path means that no folder was made and there is nothing to remove. The error_code
    // overload reports a failed removal instead of throwing it out of the destructor.
    ~TPrivateFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TPrivateFolder(const TPrivateFolder &) = delete;
    TPrivateFolder &operator=(const TPrivateFolder &) = delete;

    // The folder with a trailing "/", made at the first call.
    const std::string &path() {
        // Made on demand: an import from a local folder never asks for the path and leaves the
        // temporary folder untouched.
        if (path_.empty()) {
            std::string pattern = GetTempDirectory() + "nyrvosync-XXXXXX";
            // mkdtemp replaces the six X in place, so the buffer must be writable. path_ is set
            // only after success; after a failure it stays empty and the destructor removes
            // nothing.
            if (::mkdtemp(pattern.data()) == nullptr)
                throw Exception("Can't create a temporary folder: " + std::string(std::strerror(errno)));
            path_ = pattern + "/";
        }
        return path_;
    }

private:
    std::string path_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The archive

std::string PackSyncText(std::string_view text) {
    // Window bits 15 ask for the 32 KiB window, and the added 16 makes zlib write a gzip wrapper
    // instead of its own.
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Exception("Can't pack the sync file");
    gz_header header{};
    std::string name = cSyncTextFileName;
    // zlib keeps pointers to the header and the name rather than copies, so both must live until
    // the header has been written; as locals of this function they do.
    header.name = reinterpret_cast<Bytef *>(name.data());
    header.time = static_cast<uLong>(std::time(nullptr));
    header.os = 3; // Unix
    deflateSetHeader(&z, &header);
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    char buffer[65536];
    int rc;
    // The whole input is present from the start, so Z_FINISH is passed at each round. The loop
    // hands out an empty buffer until zlib reports the end of the stream.
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = deflate(&z, Z_FINISH);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&z);
            throw Exception("Can't pack the sync file");
        }
        // avail_out is the room left over: with 65000 bytes left, 536 of the 65536 were filled.
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&z);
    return out;
}

std::string UnpackSyncArchive(std::string_view packed) {
    // 18 bytes is the least a gzip member takes: a 10-byte header and an 8-byte trailer. The two
    // magic bytes are tested here so that a file of another kind gets its own message, not the one
    // for damage.
    if (packed.size() < 18 || static_cast<unsigned char>(packed[0]) != 0x1f ||
        static_cast<unsigned char>(packed[1]) != 0x8b)
        throw Exception("The sync file is not a gzip archive");
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) // gzip only
        throw Exception("Can't unpack the sync file");
    gz_header header{};
    inflateGetHeader(&z, &header);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    char buffer[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        // zlib compares the checksum and length in the gzip trailer itself, so a mismatch arrives
        // here as an error code as well.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw Exception("The sync archive is damaged");
        }
        out.append(buffer, sizeof buffer - z.avail_out);
        // Tested after each round, so a small archive that expands enormously is given up at most
        // one buffer (64 KiB) past the limit.
        if (out.size() > cMaxSyncTextBytes) {
            inflateEnd(&z);
            throw Exception("The sync archive is too large");
        }
        // Input used up and output room left over, yet no end of stream: the archive is cut short.
        // With a full output buffer zlib may still hold bytes back, so that case gets another
        // round.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            inflateEnd(&z);
            throw Exception("The sync archive is damaged");
        }
    } while (rc != Z_STREAM_END);
    // Read before the stream is closed: the input zlib did not consume lies behind the member.
    // With 1000 bytes packed and 24 left, the check below starts at index 976.
    const size_t rest = z.avail_in;
    inflateEnd(&z);
    // Padding of zero bytes after the member is tolerated; a second member is not.
    for (size_t i = packed.size() - rest; i < packed.size(); ++i)
        if (packed[i] != '\0')
            throw Exception("The sync archive holds more than one member");
    return out;
}

// The size is tested twice: with fstat, to refuse a large file before reading, and again at each
// block. Returns the raw bytes, still packed; each failure is thrown with the path in its message.
std::string ReadSyncSourceFile(const std::string &path, int64_t maxBytes) {
    // No following of a link, no waiting on a FIFO: the type is checked on what was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link, which
        // deserves a clearer message than the system's text.
        if (errno == ELOOP)
            throw Exception("\"" + path + "\" is a symbolic link, not a sync file");
        throw Exception("Can't read \"" + path + "\": " + std::strerror(errno));
    }
    // Closes the descriptor on each way out from here on, the exceptions included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw Exception("Can't read \"" + path + "\": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw Exception("\"" + path + "\" is not a regular file");
    // The shift by 20 turns bytes into MiB for the message: 67108864 shows as 64.
    if (st.st_size > maxBytes)
        throw Exception("The sync file \"" + path + "\" is larger than " + std::to_string(maxBytes >> 20) +
                        " MiB");
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal came before any byte was read; nothing is lost, so the read is repeated.
            if (errno == EINTR)
                continue;
            throw Exception("Can't read \"" + path + "\": " + std::strerror(errno));
        }
        if (n == 0)
            break;
        // The file may grow while it is read.
        if (static_cast<int64_t>(bytes.size()) + n > maxBytes)
            throw Exception("The sync file \"" + path + "\" is larger than " +
                            std::to_string(maxBytes >> 20) + " MiB");
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// The text

TSyncFileReader::TSyncFileReader(std::string_view text) : text_(text) {
    // Counts line breaks, plus one for a last line without a break, then takes off the two header
    // lines. Three lines give a count of 1, whether or not the last one ends in a break.
    for (size_t p = text.find('\n'); p != std::string_view::npos; p = text.find('\n', p + 1))
        ++lineCount_;
    if (!text.empty() && text.back() != '\n')
        ++lineCount_;
    lineCount_ -= 2;
    std::string_view header, created;
    // A file with nothing after its two header lines is refused, so a reader that was constructed
    // has at least one line to give.
    if (lineCount_ <= 0 || !NextRaw(header) || !NextRaw(created))
        RaiseMsg(msg65210);
    // Only the beginning of the first line is compared; whatever follows the colon is accepted.
    if (header.rfind("nyrvo_sync:", 0) != 0 || created.rfind(cSyncCreatedPrefix, 0) != 0)
        RaiseMsg(msg65211);
    // Called for its check alone: a creation date that cannot be read throws out of the
    // constructor, and the value is dropped.
    Tkelpo_sync::ParseSyncDate(std::string(created.substr(std::strlen(cSyncCreatedPrefix))));
}

// The line is a view into the text given to the constructor, so that text must outlive the reader
// and the lines taken from it. One "\r" before the break is removed, so both kinds of line ends
// are read.
bool TSyncFileReader::NextRaw(std::string_view &line) {
    if (pos_ >= text_.size())
        return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos)
        end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // After a last line without a break this goes one past the end of the text, which is why the
    // test at the top uses >= and not ==.
    pos_ = end + 1;
    return true;
}

// False means the end of the text and nothing else. An unreadable line returns true with the
// default kind, so the caller can skip it and its line count stays right.
bool TSyncFileReader::Next(TSyncLine &out) {
    std::string_view line;
    if (!NextRaw(line))
        return false;
    out = TSyncLine{};
    if (line.rfind("feed:", 0) == 0) {
        out.kind = TSyncLine::TKind::Feed;
        out.feedLink = TrimView(line.substr(5));
        return true;
    }
    // Four tabs must be present; the text behind the fourth is not looked at. In "g1", "d1",
    // "20240305 10:59", "256" joined and ended by tabs, they stand at 2, 5, 20 and 24, so the date
    // is the 14 bytes from 6.
    size_t tabs[4];
    size_t from = 0;
    for (size_t &t : tabs) {
        t = line.find('\t', from);
        if (t == std::string_view::npos)
            return true; // unreadable
        from = t + 1;
    }
    // Date and state are parsed before the kind is set, so a line that fails here cannot pass for
    // an article with half its fields filled.
    try {
        out.time = Tkelpo_sync::ParseSyncDate(std::string(line.substr(tabs[1] + 1, tabs[2] - tabs[1] - 1)));
        out.state = parseState(std::string(line.substr(tabs[2] + 1, tabs[3] - tabs[2] - 1)));
    } catch (const std::exception &) {
        return true; // unreadable
    }
    out.kind = TSyncLine::TKind::Article;
    out.guid = line.substr(0, tabs[0]);
    out.digest = line.substr(tabs[0] + 1, tabs[1] - tabs[0] - 1);
    return true;
}

// ---------------------------------------------------------------------------------------------
// THttpFTPProxyWrapper

THttpFTPProxyWrapper::THttpFTPProxyWrapper(TkelpoWorkerEnvironment environment, int32_t connectTimeoutMs,
                                           int32_t readTimeoutMs)
    : TkelpoWorkerThreadBase(std::move(environment), connectTimeoutMs, readTimeoutMs) {
    // The thread is not running yet; the first StartTransfer starts it.
    SetCurrentJobType(CgetRawData);
}

// The thread uses members of this class, so it has to be finished before they are destroyed. A run
// calls Shutdown earlier as well, so it must bear being called twice.
THttpFTPProxyWrapper::~THttpFTPProxyWrapper() {
    Shutdown();
}

void THttpFTPProxyWrapper::Shutdown() {
    // The stop request comes before the signal, so a thread woken by the signal already sees that
    // it must end. WaitFor comes last, because a thread still asleep on the event would not
    // finish.
    StopAndTerminate();
    {
        std::lock_guard lock(eventLock_);
        signalled_ = true;
    }
    event_.notify_all();
    WaitFor();
}

// Must not be called while a transfer runs: the thread works on raw_ through a pointer without
// holding the lock. The stream stays the caller's and has to live until IsDone returns true.
void THttpFTPProxyWrapper::StartTransfer(const std::string &url, TStream *stream, uint8_t method) {
    std::string address = url;
    EnsureHttpScheme(address);
    {
        // The old result is cleared before the event is set. Otherwise the thread could still find
        // done_ true and skip the request, or the caller could take the previous result for the
        // new one.
        std::unique_lock lock(doneLock_);
        done_ = false;
        // Stays 0 when no result arrives, which the callers treat as a failure because it is none
        // of the codes they accept.
        statusCode_ = 0;
        statusText_.clear();
    }
    {
        std::lock_guard lock(eventLock_);
        raw_ = THttpRawDataReq{};
        raw_.Stream = stream;
        raw_.Method = method == 1 ? 1 : 0;
        url_ = address;
        signalled_ = true;
    }
    event_.notify_all();
    // The event is already set at this point, so a new thread goes straight to the request; later
    // transfers only wake the thread.
    if (!started_) {
        started_ = true;
        Start();
    }
}

bool THttpFTPProxyWrapper::IsDone() const {
    std::shared_lock lock(doneLock_);
    return done_;
}

int32_t THttpFTPProxyWrapper::StatusCode() const {
    std::shared_lock lock(doneLock_);
    return statusCode_;
}

std::string THttpFTPProxyWrapper::StatusText() const {
    std::shared_lock lock(doneLock_);
    return statusText_;
}

// Hands the worker an empty proxy: the proxy's host is already the host of the address
// BuildProxyUrl made, and its login is passed to SendRequest in Execute.
bool THttpFTPProxyWrapper::GetJobProxy(uint8_t &, std::string &server, int32_t &port, std::string &password,
                                       std::string &userName) {
    server.clear();
    port = 0;
    password.clear();
    userName.clear();
    return true;
}

// Stores the outcome but leaves done_ alone; Execute sets that after it has reset the event.
// Without a payload the code stays 0 and the text empty.
void THttpFTPProxyWrapper::ProcessResult(TkelpoTrdJobPropClass *payload, void *, int, TFeedProperty *) {
    if (!payload)
        return;
    std::unique_lock lock(doneLock_);
    statusCode_ = payload->ResultCode;
    statusText_ = payload->ErrorMessage.empty() ? HttpStatusText(payload->ResultCode) : payload->ErrorMessage;
}

void THttpFTPProxyWrapper::Execute() {
    while (!Terminated()) {
        std::string url;
        THttpRawDataReq *raw = nullptr;
        {
            std::unique_lock lock(eventLock_);
            // The predicate covers a signal given before the wait began, as at the first transfer,
            // and wake-ups without a signal.
            event_.wait(lock, [this] { return signalled_; });
            if (Terminated())
                break;
            url = url_;
            raw = &raw_;
        }
        // An empty address or a missing stream sends nothing, yet the transfer is still marked
        // done below, so the caller does not wait for ever.
        if (!url.empty() && !IsDone() && !Terminated() && raw->Stream) {
            SetCurrentJobType(CgetRawData);
            SendRequest(url, std::string(), std::string(), ProxyUserName, ProxyPassword, std::string(),
                        std::string(), raw, nullptr);
        }
        // The event is reset before the flag is set: a transfer started as soon as this one is seen
        // done must find the event set.
        {
            std::lock_guard lock(eventLock_);
            signalled_ = false;
        }
        std::unique_lock lock(doneLock_);
        done_ = true;
    }
    // Also reached when a stop ends the loop early, so that anyone polling IsDone is released.
    std::unique_lock lock(doneLock_);
    done_ = true;
}

// ---------------------------------------------------------------------------------------------
// Tkelpo_sync

struct Tkelpo_sync::TRun {
    // Members are destroyed in reverse order, so the folder declared first goes last, after the
    // FTP client and the file stream inside it.
    TPrivateFolder temp;
    std::unique_ptr<Tkelpo_Ftp> ftp;
    std::unique_ptr<TStream> stream; // of the proxy transfer: stopped before it goes
    std::unique_ptr<THttpFTPProxyWrapper> proxy;
    std::string proxyBase;
    // Runs before any member is destroyed, so the thread has stopped using the stream by the time
    // the stream is freed, even when an exception ends the run.
    ~TRun() {
        if (proxy)
            proxy->Shutdown();
    }
};

Tkelpo_sync::Tkelpo_sync(Tkelpo *engine) : FEngine(engine) {
    KELPO_ASSERT(engine != nullptr, cBoundAssertion);
}

Tkelpo_sync::~Tkelpo_sync() = default;

TDateTime Tkelpo_sync::ParseSyncDate(const std::string &text) {
    // The form is fixed at 14 characters, "20240305 10:59": the date in 0 to 7, a blank at 8,
    // hours at 9, a colon at 11, minutes at 12. The digits are checked first because atoi would
    // also take signs and blanks, or turn letters into 0.
    if (text.size() != 14 || text[8] != ' ' || text[11] != ':')
        throw Exception(cInvalidDateTime);
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13})
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            throw Exception(cInvalidDateTime);
    auto number = [&](size_t pos, size_t len) { return std::atoi(text.substr(pos, len).c_str()); };
    try {
        // A text of the right form can still name an impossible date, such as month 13; an
        // exception thrown for it becomes the same message as a wrong form.
        return EncodeDateTime(number(0, 4), number(4, 2), number(6, 2), number(9, 2), number(12, 2), 0, 0);
    } catch (const std::exception &) {
        throw Exception(cInvalidDateTime);
    }
}

std::string Tkelpo_sync::FormatSyncDate(TDateTime t) {
    // Whole minutes, never rounded up: a time of 10:59:59.9 is 10:59.
    const double minutes = std::floor(t * 1440.0 + 1e-7);
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(minutes / 1440.0, y, mo, d, h, mi, s, ms);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d %02d:%02d", y, mo, d, h, mi);
    return buffer;
}

std::string Tkelpo_sync::BuildProxyUrl() const {
    // The result is the proxy's address followed by the complete FTP address as its path, ending
    // in "/" so that the file name can be appended directly.
    std::string url = Trim(ProxyHost);
    const std::string lower = LowerCase(url);
    if (lower.find("http://") == std::string::npos && lower.find("https://") == std::string::npos)
        url = (ProxySecure ? "https://" : "http://") + url;
    if (ProxyPort > 0)
        url += ":" + std::to_string(ProxyPort);
    if (url.size() < 3)
        RaiseMsg(msg65209);
    if (url.back() != '/')
        url += '/';
    url += "ftp://";
    // Encoded because a raw "@" or "/" in a name or password would end the login part too early.
    // With either of the two empty, no login is written.
    if (!FUserName.empty() && !FPassword.empty())
        url += percentEncode(FUserName) + ":" + percentEncode(FPassword) + "@";
    std::string host = Trim(FHost);
    // A host written with its own scheme would put "ftp://" twice into the address.
    if (LowerCase(host.substr(0, 6)) == "ftp://")
        host.erase(0, 6);
    url += host;
    // The host's own trailing separator goes, so the folder joined next is preceded by exactly one
    // "/" from here.
    if (!url.empty() && (url.back() == '/' || url.back() == '\\'))
        url.pop_back();
    if (!Folder.empty() && Folder[0] == '/')
        url += Folder;
    else
        url += "/" + Folder;
    if (url.size() > 8 && url.back() != '/')
        url += '/';
    return url;
}

std::string Tkelpo_sync::HidePasswords(std::string text) const {
    // Each password is looked for in clear and in its percent-encoded form, since an error text
    // may quote the address from BuildProxyUrl, where "a@b" reads "a%40b".
    for (const std::string &secret : {FPassword, ProxyPassword}) {
        if (secret.empty())
            continue;
        replaceAll(text, secret, "***");
        replaceAll(text, percentEncode(secret), "***");
    }
    return text;
}

void Tkelpo_sync::SetupFtp(TRun &run, bool upload) {
    run.ftp = std::make_unique<Tkelpo_Ftp>();
    Tkelpo_Ftp &ftp = *run.ftp;
    ftp.SetHost(FHost);
    ftp.SetPort(Port());
    ftp.SetUserName(FUserName);
    ftp.SetPassword(FPassword);
    // A default that the TransferTimeout setting replaces further down when it is above 0.
    ftp.SetTransferTimeout(cFtpTransferTimeoutMs);
    ftp.SetTransferType(1);
    ftp.SetProxyType(ProxyType);
    ftp.SetProxyHost(ProxyHost);
    ftp.SetProxyPort(ProxyPort);
    ftp.SetProxyUserName(ProxyUserName);
    ftp.SetProxyPassword(ProxyPassword);
    if (ConnectTimeout > 0)
        ftp.SetConnectTimeout(ConnectTimeout);
    if (TransferTimeout > 0)
        ftp.SetTransferTimeout(TransferTimeout);
    if (!FEngine->WorkerEnvironment().CaFile.empty())
        ftp.SetCaFile(FEngine->WorkerEnvironment().CaFile);
    if (upload) {
        ftp.SetOnWorkBegin([this](int, std::int64_t total) { FUploadTotal = total; });
        ftp.SetOnWork([this](int, std::int64_t position) {
            // EAbort is the way out of a running upload: the callback has no result with which it
            // could ask the client to stop.
            if (OnUploadProgress && !OnUploadProgress(0, 2, position, FUploadTotal))
                throw EAbort();
            pauseMs(5);
        });
    } else {
        ftp.SetOnWorkBegin([this](int, std::int64_t total) {
            // FetchPacked asks the server for the file size before the download; the total
            // reported here is a fallback for when that gave nothing above 0.
            if (FDownloadTotal <= 0)
                FDownloadTotal = total;
        });
        ftp.SetOnWork([this](int, std::int64_t position) {
            bool goOn = true;
            if (OnDownloadProgress)
                goOn = OnDownloadProgress(1, 3, position, FDownloadTotal);
            if (goOn)
                pauseMs(5);
        });
    }
}

// Prepares the address and the worker but sends nothing; the thread begins with StartTransfer. The
// environment is a copy, so clearing its dispatcher does not touch the engine's other workers.
void Tkelpo_sync::StartProxy(TRun &run) {
    run.proxyBase = BuildProxyUrl();
    TkelpoWorkerEnvironment env = FEngine->WorkerEnvironment();
    env.Dispatcher = nullptr; // nothing of the transfer goes to the window: the caller polls
    run.proxy = std::make_unique<THttpFTPProxyWrapper>(env, 60000, 45000);
    run.proxy->ProxyUserName = ProxyUserName;
    run.proxy->ProxyPassword = ProxyPassword;
    run.proxy->SetUserAgent(FEngine->UserAgent().empty() ? std::string("Nyrvo") : FEngine->UserAgent());
}

void Tkelpo_sync::WaitProxy(TRun &run) {
    while (!run.proxy->IsDone()) {
        pauseMs(cProxyPollMs);
        // A false result gives up the wait with an exception; the run's destructor then stops the
        // thread.
        if (OnAppMessage && !OnAppMessage())
            RaiseMsg(msg65208);
    }
}

// Packs into the private folder first, then delivers the finished file in one of three ways: a
// move into a local folder, an upload through the HTTP proxy (ProxyType 6), or plain FTP.
void Tkelpo_sync::StorePacked(TRun &run, const std::string &text) {
    const std::string packed = PackSyncText(text);
    const std::string tempPacked = run.temp.path() + cSyncTempPackedFileName;
    writeFile(tempPacked, packed);

    if (!RemoteMode) {
        std::string folder = Folder;
        if (folder.empty() || folder.back() != '/')
            folder += '/';
        // Replaced in one step: a reader on the other side sees the old file or the new one.
        const std::string target = folder + cSyncPackedFileName;
        // The temporary folder may lie on another file system than the target, where a plain
        // rename fails, so copying is allowed.
        if (!MoveFileWide(tempPacked, target,
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
            throw Exception("Can't store \"" + target + "\": " + std::strerror(errno));
        return;
    }

    if (ProxyType == 6) {
        StartProxy(run);
        // Held by the run and not by a local variable: if the wait throws, the thread may still be
        // reading from the stream until the run stops it.
        run.stream = std::make_unique<TFileStreamExt>(tempPacked, fmOpenRead);
        run.proxy->StartTransfer(run.proxyBase + cSyncPackedFileName, run.stream.get(), 1);
        WaitProxy(run);
        const int32_t code = run.proxy->StatusCode();
        // 201 (created) and 202 (accepted) count as stored; the initial 0, left when no answer
        // came, ends in the exception too.
        if (code != 201 && code != 202)
            throw Exception(run.proxy->StatusText());
        return;
    }

    SetupFtp(run, true);
    Tkelpo_Ftp &ftp = *run.ftp;
    ftp.SetConnected(true);
    if (!ftp.Connected())
        throw Exception(ftp.LastStatus());
    std::string error;
    if (!Folder.empty() && !ftp.ChangeDir(Folder, error))
        throw Exception(error);
    ftp.DeleteFile(cSyncPackedFileName, error); // there may be none yet
    if (!ftp.PutFile(tempPacked, error, cSyncPackedFileName))
        throw Exception(error);
    ftp.SetConnected(false);
}

// Returns the packed bytes whatever the way. Remote files are first saved in the private folder
// and then read by the same function as local ones, so the same type and size checks apply.
std::string Tkelpo_sync::FetchPacked(TRun &run) {
    if (!RemoteMode) {
        std::string folder = Folder;
        if (folder.empty() || folder.back() != '/')
            folder += '/';
        const std::string source = folder + cSyncPackedFileName;
        if (!FileExistsWide(source))
            RaiseMsg(msg65212);
        return ReadSyncSourceFile(source);
    }

    if (ProxyType == 6) {
        StartProxy(run);
        run.stream = std::make_unique<TMemoryStream>();
        // The folder itself is requested first and its body is not used: only if that is answered
        // with 200 is the file asked for.
        run.proxy->StartTransfer(run.proxyBase, run.stream.get(), 0);
        WaitProxy(run);
        if (run.proxy->StatusCode() != 200)
            throw Exception(run.proxy->StatusText());
        const std::string tempPacked = run.temp.path() + cSyncTempPackedFileName;
        // Replacing the stream frees the previous one, which is allowed only because WaitProxy has
        // returned and the thread no longer uses it.
        run.stream = std::make_unique<TFileStreamExt>(tempPacked, fmCreate);
        run.proxy->StartTransfer(run.proxyBase + cSyncPackedFileName, run.stream.get(), 0);
        WaitProxy(run);
        // An error page is no archive: the download must have been answered 200.
        if (run.proxy->StatusCode() != 200)
            throw Exception(run.proxy->StatusText());
        return ReadSyncSourceFile(tempPacked);
    }

    SetupFtp(run, false);
    Tkelpo_Ftp &ftp = *run.ftp;
    ftp.SetConnected(true);
    if (!ftp.Connected())
        throw Exception(ftp.LastStatus());
    std::string error;
    if (!Folder.empty() && !ftp.ChangeDir(Folder, error))
        throw Exception(error);
    const std::string tempPacked = run.temp.path() + cSyncPackedFileName;
    // Serves two ends: a negative size is reported as a missing file, and the size becomes the
    // total for the progress calls.
    FDownloadTotal = ftp.FileSize(cSyncPackedFileName);
    if (FDownloadTotal < 0)
        RaiseMsg(msg65212);
    if (!ftp.GetFile(cSyncPackedFileName, tempPacked, error))
        throw Exception(error);
    ftp.SetConnected(false);
    return ReadSyncSourceFile(tempPacked);
}

// Returns true also when there was nothing to export; no file is stored then, and an existing one
// stays as it is. A stop by the progress callback while lines are collected returns false with an
// empty error.
bool Tkelpo_sync::ExportSyncFile(std::string &error, int32_t days) {
    std::lock_guard lock(FLock);
    error.clear();
    FUploadTotal = 0;
    TTranWrapper *tr = nullptr;
    TQueryWrapper *q = nullptr;
    bool result = false;
    try {
        TRun run;
        EnsureSession(FEngine->GetMainConnection(), tr, q);
        try {
            if (!tr->inTransaction())
                tr->start();
            SafeClose(q);
            q->sql().clear();
            q->sql().add(
                "select a.guid,a.articlemd5,a.link,a.syncmodified,f.link,a.deleted,a.flag,a.readstatus,"
                "f.feed_id,a.keywordcache");
            q->sql().add("from articles a " + TableLockHint + ",feeds f " + TableLockHint);
            q->sql().add("where (a.syncmodified is not null)");
            q->sql().add("  and (a.syncmodified>=?)");
            q->sql().add("  and (f.feed_id=a.feed_id)");
            // The order keeps the articles of a feed together, so one "feed:" line can stand for
            // all that follow it.
            q->sql().add("order by f.feed_id");
            q->prepare();
            // Times are counted in days, so the number of days is subtracted directly: 45356.5
            // less 7 is 45349.5.
            q->setParamDateTime(0, utcNow() - days);
            q->execute();

            std::string text;
            int lines = 0;
            int32_t lastFeed = 0;
            bool feedWritten = false;
            bool stopped = false;
            while (!q->eof()) {
                // Written with the first row, so an empty result leaves the text empty and the
                // line count at 0.
                if (lines == 0) {
                    text += std::string(cSyncHeader) + "\r\n";
                    text += std::string(cSyncCreatedPrefix) + FormatSyncDate(utcNow()) + "\r\n";
                    lines = 2;
                }
                if (OnUploadProgress && !OnUploadProgress(0, 1, -1, -1)) {
                    stopped = true;
                    break;
                }
                const int32_t feedId = q->fieldAsInt(8);
                const std::string feedLink = q->fieldAsString(4);
                // feedWritten marks the first row, so a feed whose id equals the initial 0 would
                // still get its line.
                if (!feedWritten || feedId != lastFeed) {
                    lastFeed = feedId;
                    feedWritten = true;
                    if (!breaksLineFormat(feedLink)) {
                        text += "feed:" + feedLink + "\r\n";
                        ++lines;
                    }
                }
                const std::string guid = q->fieldAsString(0);
                const std::string digest = q->fieldAsString(1);
                // The link is tested again here: a feed left out above has no line of its own, and
                // its articles would be credited to the feed before it.
                if (!breaksLineFormat(feedLink) && !breaksLineFormat(guid) && !breaksLineFormat(digest)) {
                    const int32_t state = SyncState(static_cast<uint8_t>(q->fieldAsInt(5)),
                                                    static_cast<uint8_t>(q->fieldAsInt(6)),
                                                    static_cast<uint8_t>(q->fieldAsInt(7)));
                    // Base64 keeps tabs and line breaks in the keyword text from splitting the
                    // line.
                    text += guid + "\t" + digest + "\t" + FormatSyncDate(q->fieldAsDateTime(3)) + "\t" +
                            std::to_string(state) + "\t" + Base64Encode(q->fieldAsString(9)) + "\r\n";
                    ++lines;
                }
                q->next();
            }
            SafeClose(q);
            if (stopped) {
                if (tr->inTransaction())
                    tr->rollback();
            } else {
                // Two lines are the header alone, as when each article was left out for its
                // characters. The import refuses such a file, so it is not stored.
                if (lines > 2)
                    StorePacked(run, text);
                if (tr->inTransaction())
                    tr->commit();
                result = true;
            }
        } catch (const std::exception &e) {
            error = HidePasswords(e.what());
            undoStep(q, tr);
            result = false;
        }
    } catch (const std::exception &e) {
        error = HidePasswords(e.what());
        result = false;
    }
    // Reached on success, stop and failure alike; the exceptions end in the handlers above.
    ReleaseSession(tr, q);
    return result;
}

// Works in two passes, first collecting the changes and then applying them, so a stop during the
// first leaves the database as it was. That stop returns false with an empty error.
bool Tkelpo_sync::ImportSyncFile(int32_t &updated, std::string &error) {
    std::lock_guard lock(FLock);
    updated = 0;
    error.clear();
    FDownloadTotal = 0;
    TTranWrapper *tr = nullptr;
    TQueryWrapper *q = nullptr;
    bool result = false;
    try {
        TRun run;
        // Fetched and unpacked before the session is opened, so no transaction waits on a slow
        // transfer. The text must stay alive as long as the reader, whose lines point into it.
        const std::string text = UnpackSyncArchive(FetchPacked(run));
        TSyncFileReader reader(text);

        struct TChange {
            int32_t id;
            int32_t state;
            TDateTime time;
        };
        std::vector<TChange> changes;
        EnsureSession(FEngine->GetMainConnection(), tr, q);
        try {
            if (!tr->inTransaction())
                tr->start();
            SafeClose(q);
            q->sql().clear();
            q->sql().add("select id");
            q->sql().add("from articles " + TableLockHint);
            q->sql().add(" where  feed_id=?");
            q->sql().add("   and  guid=?");
            q->sql().add("   and  articlemd5=?");
            q->sql().add("   and  coalesce(deleted,0)=0");
            // The newer change wins, and equal times change nothing, so importing the same file
            // again finds no match. A local change at 10:59:59.9 is exported as 10:59, which is
            // older, so one's own export does not match either.
            q->sql().add("   and ((syncmodified is null) or (syncmodified<?))");
            q->prepare();

            // Positions as the lines of the whole file, the header's two included.
            const int64_t last = reader.LineCount() + 1;
            int32_t feedId = -1;
            bool stopped = false;
            TSyncLine line;
            // With 5 lines after the header, i runs from 2 to 6 and last is 6.
            for (int64_t i = 2; reader.Next(line); ++i) {
                if (OnDownloadProgress && !OnDownloadProgress(1, 1, i, last)) {
                    stopped = true;
                    break;
                }
                try {
                    if (line.kind == TSyncLine::TKind::Feed) {
                        // Reset before the lookup: if that throws, the articles that follow must
                        // not be looked up under the previous feed.
                        feedId = -1;
                        feedId = FEngine->FindFeedByLink(std::string(line.feedLink), tr);
                        continue;
                    }
                    if (feedId < 1 || line.kind != TSyncLine::TKind::Article)
                        continue; // a line that cannot be read changes nothing
                    SafeClose(q);
                    q->setParamInt(0, feedId);
                    q->setParamString(1, std::string(line.guid));
                    q->setParamString(2, std::string(line.digest));
                    q->setParamDateTime(3, line.time);
                    q->execute();
                    if (!q->eof())
                        changes.push_back({q->fieldAsInt(0), line.state, line.time});
                    SafeClose(q);
                    pauseMs(LinePauseMs);
                } catch (const std::exception &) {
                    // A line whose lookup fails is passed over and the import goes on with the
                    // next one.
                    SafeClose(q);
                }
            }
            SafeClose(q);
            SafeUnprepare(q);

            if (stopped) {
                if (tr->inTransaction())
                    tr->rollback();
            } else {
                const int64_t lastChange = static_cast<int64_t>(changes.size()) - 1;
                for (size_t i = 0; i < changes.size(); ++i) {
                    // A stop in this pass ends the loop but not the import: the changes made so
                    // far are committed and counted.
                    if (OnDownloadProgress && !OnDownloadProgress(1, 2, static_cast<int64_t>(i), lastChange))
                        break;
                    const TChange &c = changes[i];
                    ++updated;
                    // The state holds three bytes, the lowest first: 65792 is 0x010100, so deleted
                    // is 0, flag 1 and read status 1.
                    const uint8_t deleted = static_cast<uint8_t>(c.state & 0xFF);
                    const uint8_t flag = static_cast<uint8_t>((c.state >> 8) & 0xFF);
                    const uint8_t readStatus = static_cast<uint8_t>((c.state >> 16) & 0xFF);
                    if (deleted == 1 || deleted == 2) {
                        TArticles::PurgeArticles(q, TDynIntArray{c.id}, false, -1);
                    } else {
                        SafeClose(q);
                        // The text is set anew for each change, because the purge in the other
                        // branch is given the same statement.
                        q->sql().clear();
                        q->sql().add("update articles");
                        q->sql().add("set flag=?,readstatus=?,syncmodified=?");
                        q->sql().add("where id=?");
                        q->prepare();
                        q->setParamInt(0, flag);
                        q->setParamInt(1, readStatus);
                        // The time from the file is kept, not the time of the import, so later
                        // comparisons still see when the change was really made.
                        q->setParamDateTime(2, c.time);
                        q->setParamInt(3, c.id);
                        q->execute();
                        SafeClose(q);
                    }
                    pauseMs(LinePauseMs);
                }
                tr->commit();
                result = true;
            }
        } catch (const std::exception &e) {
            error = HidePasswords(e.what());
            undoStep(q, tr);
            // The rollback took back the changes counted so far.
            updated = 0;
            result = false;
        }
    } catch (const std::exception &e) {
        error = HidePasswords(e.what());
        result = false;
    }
    ReleaseSession(tr, q);
    return result;
}

} // namespace kelpo
