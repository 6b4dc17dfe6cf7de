/*
 * Carries out Client's FTP calls through one of two engines: libcurl, or a hand-written control
 * channel for proxy logins that libcurl cannot produce. Client refuses names with line breaks,
 * connects on demand and passes the call to the engine that connect() chose from the proxy
 * settings. The libcurl engine remembers the working folder itself and writes it into the URL of
 * each request; the other engine sends CWD and lets the server remember. An engine keeps one
 * connection and one last reply between calls, so calls on the same Client must run one after
 * another.
 */
#include "platform/ftp_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::ftp {

namespace {

// libcurl's process-wide setup has to precede the first handle. If it throws, the once_flag stays
// unset, so the next backend that is built tries again.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("curl_global_init failed");
    });
}

// libcurl calls this while it sets up a TLS context. The certificates are added to the store
// already in that context, so they extend the usual roots instead of replacing them. The context
// keeps ownership of the store, hence nothing is freed here; an error code makes the connection
// fail.
CURLcode addCaFile(CURL *, void *sslCtx, void *file) {
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslCtx));
    if (!store || X509_STORE_load_file(store, static_cast<const char *>(file)) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Rounds up, so that a short time-out does not become 0, which would mean no limit: 1 gives 1,
// 1500 gives 2499 / 1000 = 2, and 2000 stays 2. Zero and negative values give 0.
long wholeSeconds(long ms) {
    return ms <= 0 ? 0 : (ms + 999) / 1000;
}

// A name or folder sent inside a command: a line break would start a command of its own.
bool safeArgument(const std::string &s) {
    // A zero byte is refused too, because text passed on through c_str() would end there. An empty
    // string passes; callers that need a name test for that themselves.
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0)
            return false;
    return true;
}

// The server as a proxy expects it inside a user name or a SITE/OPEN command. The default port is
// left out: port 0 or 21 gives "host", port 2121 gives "host:2121".
std::string hostSpec(const Settings &s) {
    int port = s.port > 0 ? s.port : 21;
    return port == 21 ? s.host : s.host + ":" + std::to_string(port);
}

Result failure(const std::string &text) {
    return Result{false, text};
}

// The folder a working-folder change leads to, as path segments; "." is dropped, ".." climbs.
void applyDir(std::vector<std::string> &segments, bool &absolute, const std::string &dir) {
    // Works on the caller's segments in place, so a caller that may have to go back must copy them
    // first. With {"a","b"}, the folder "../c" gives {"a","c"}, and "/x" gives {"x"} with absolute
    // set.
    std::string d = dir;
    for (char &c : d)
        if (c == '\\')
            c = '/';
    // A leading slash starts again from the root; from then on the path stays absolute until
    // connect() clears the flag.
    if (!d.empty() && d.front() == '/') {
        segments.clear();
        absolute = true;
    }
    std::size_t start = 0;
    // The bound includes d.size() because a trailing slash leaves one empty segment there, which
    // is dropped below. After the last segment start becomes d.size() + 1 and the loop ends.
    while (start <= d.size()) {
        auto end = d.find('/', start);
        if (end == std::string::npos)
            end = d.size();
        std::string seg = d.substr(start, end - start);
        // Climbing removes the last real segment. With none left, a relative path keeps the "..",
        // since the login folder may have a parent, while an absolute path stays at the root.
        if (seg == "..") {
            if (!segments.empty() && segments.back() != "..")
                segments.pop_back();
            else if (!absolute)
                segments.push_back(seg);
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        start = end + 1;
    }
}

// Encodes bytes, not characters, so a space becomes %20 and a two-byte UTF-8 letter becomes two
// escapes. The unsigned loop variable matters: a negative char would be invalid for isalnum and
// would print more than two hex digits.
std::string percentEncode(const std::string &s) {
    std::string out;
    // Room for the percent sign, two hex digits and the terminating zero.
    char buf[4];
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

} // namespace

// Error texts may quote what was sent or what a server echoed, so both engines pass those texts
// through here before they reach the caller. An empty secret is skipped, because find would match
// it at each position.
std::string maskSecrets(std::string text, const Settings &settings) {
    for (const std::string *secret : {&settings.password, &settings.proxyPassword}) {
        if (secret->empty())
            continue;
        // The search goes on behind the three stars just written; otherwise a secret made of stars
        // would match its own replacement without end.
        for (std::size_t p = text.find(*secret); p != std::string::npos; p = text.find(*secret, p + 3))
            text.replace(p, secret->size(), "***");
    }
    return text;
}

// The contract both engines fulfil. Failures of the server or the network come back as a Result
// with text. get() writes to a descriptor that stays the caller's to close, and size() returns -1
// with the reason in error.
struct Client::Backend {
    virtual ~Backend() = default;
    virtual Result connect() = 0;
    virtual void disconnect() = 0;
    virtual bool usedTls() const = 0;
    virtual Result changeDir(const std::string &dir) = 0;
    virtual Result deleteFile(const std::string &name) = 0;
    virtual Result put(const std::string &local, const std::string &remote,
                       const ProgressCallback &progress) = 0;
    virtual Result get(const std::string &remote, int fd, const ProgressCallback &progress) = 0;
    virtual std::int64_t size(const std::string &name, Result &error) = 0;
};

namespace {

// ---------------------------------------------------------------------------------------------
// libcurl: a direct connection, or a proxy login written into user name and password.

struct Transfer {
    // Last control line of at least three characters that the server sent during this request;
    // finish() and size() quote it in error texts.
    std::string lastReply;
    bool tls = false;
    // Borrowed from the caller of put() or get(), so it is valid only while that call runs. Null
    // for requests that report no progress.
    const ProgressCallback *progress = nullptr;
    bool upload = false;
    // The local ends of a transfer, in for uploads and out for downloads. Both are borrowed; the
    // callbacks neither open nor close them.
    FILE *in = nullptr;
    int out = -1;
    // Tells get() that a failure came from the local disk, which libcurl's own error code would
    // not make clear to the user.
    bool writeFailed = false;
};

// Listens to libcurl's debug stream, where incoming headers are the FTP server's replies. The data
// has no terminating zero, so the line is built from its length.
int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    if (type != CURLINFO_HEADER_IN)
        return 0;
    auto *t = static_cast<Transfer *>(user);
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.size() >= 3) {
        t->lastReply = line;
        if (line.compare(0, 3, "234") == 0) // AUTH TLS accepted
            t->tls = true;
    }
    return 0;
}

// Picks the counters for the direction of the transfer. Calls made before there is anything to
// count are swallowed, so the caller's callback does not see the login phase. A false from that
// callback becomes 1, which makes libcurl abort the transfer.
int onProgress(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto *t = static_cast<Transfer *>(user);
    if (!t->progress || !*t->progress)
        return 0;
    curl_off_t now = t->upload ? ulnow : dlnow, total = t->upload ? ultotal : dltotal;
    if (now <= 0 && total <= 0)
        return 0;
    // An unknown total is handed on as 0.
    return (*t->progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total < 0 ? 0 : total))
               ? 0
               : 1;
}

// Returning 0 tells libcurl that the upload is complete, so a read error has to be reported as an
// abort or a truncated file would count as a success.
size_t onRead(char *buffer, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t n = std::fread(buffer, 1, size * count, t->in);
    if (n == 0 && std::ferror(t->in))
        return CURL_READFUNC_ABORT;
    return n;
}

// write() may take only part of the block, so the loop goes on with the rest. Returning less than
// libcurl offered makes it stop with a write error.
size_t onWrite(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t total = size * count, done = 0;
    while (done < total) {
        ssize_t n = ::write(t->out, data + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            t->writeFailed = true;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return total;
}

// Without a transfer, libcurl writes the file's facts ("Content-Length: ...") as the body.
size_t discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

struct CurlBackend : Client::Backend {
    Settings settings; // as given (for masking)
    // The proxy when one is used, otherwise the server itself. With a proxy, the real server's
    // name travels inside user.
    std::string host;  // where the control connection goes
    int port = 21;
    std::string user, pass; // the login as sent
    bool viaProxy = false;
    CURL *handle = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // libcurl holds this object's address during a request, so prepare() assigns new contents to
    // it and leaves it where it is.
    Transfer transfer;
    // Working folder as segments, changed by applyDir(). While absolute is false they count from
    // the folder the login lands in.
    std::vector<std::string> dir;
    bool absolute = false;
    bool tls = false;

    explicit CurlBackend(const Settings &s) : settings(s) {
        globalInit();
        handle = curl_easy_init();
        if (!handle)
            throw std::runtime_error("curl_easy_init failed");
        // Turns the proxy mode into one USER/PASS pair. For UserPass with user "u", proxy user "p"
        // and server "h" on port 2121, the login name is "u@p@h:2121" and the password is the two
        // passwords joined by "@".
        switch (s.proxyMode) {
        case ProxyMode::None:
            host = s.host;
            port = s.port > 0 ? s.port : 21;
            user = s.userName;
            pass = s.password;
            break;
        case ProxyMode::UserPass:
            viaProxy = true;
            user = s.userName + "@" + s.proxyUserName + "@" + hostSpec(s);
            pass = s.password + "@" + s.proxyPassword;
            break;
        case ProxyMode::UserSite:
            viaProxy = true;
            user = s.userName + "@" + hostSpec(s);
            pass = s.password;
            break;
        default: // Transparent without a proxy login
            viaProxy = true;
            user = s.userName;
            pass = s.password;
            break;
        }
        if (viaProxy) {
            host = s.proxyHost;
            port = s.proxyPort > 0 ? s.proxyPort : 21;
        }
    }
    ~CurlBackend() override { curl_easy_cleanup(handle); }

    std::string url(const std::string &file) const {
        // A colon in the host means a bare IPv6 address, which a URL needs in brackets so that the
        // port can be told apart. An empty host has no colon, so front() is not reached.
        std::string h = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
        std::string u = "ftp://" + h + ":" + std::to_string(port) + "/";
        if (absolute)
            u += "%2F";
        for (const auto &seg : dir)
            u += percentEncode(seg) + "/";
        return u + percentEncode(file);
    }

    // Sets up the handle from scratch for one request. Callers add what is special to theirs
    // afterwards, because options and Transfer fields set earlier would be wiped here.
    bool prepare(const std::string &address, Result &r) {
        // These characters would end the host part of the URL or shift its boundaries, so that
        // libcurl would contact a different host from the one configured.
        if (host.empty() || host.find_first_of("/@?# \r\n") != std::string::npos) {
            r = failure("Invalid FTP server name");
            return false;
        }
        CURL *h = handle;
        // Clears the options but keeps the open connection, which is how successive calls share
        // one login.
        curl_easy_reset(h);
        errorBuffer[0] = 0;
        // The flag survives the reset because a reused connection does not send AUTH TLS again, so
        // onDebug would not see a second 234.
        bool keepTls = transfer.tls;
        transfer = Transfer{};
        transfer.tls = keepTls;
        curl_easy_setopt(h, CURLOPT_URL, address.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
        // Keeps libcurl from using signals for time-outs, which matters in a program with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A proxy is the peer of the control connection and cannot show the server's certificate.
        curl_easy_setopt(h, CURLOPT_USE_SSL,
                         viaProxy              ? static_cast<long>(CURLUSESSL_NONE)
                         : settings.requireTls ? static_cast<long>(CURLUSESSL_ALL)
                                               : static_cast<long>(CURLUSESSL_TRY));
        curl_easy_setopt(h, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.caFile.empty()) {
            // libcurl does not copy this data pointer; it stays valid because settings lives as
            // long as the backend and is not changed.
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addCaFile);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, settings.caFile.c_str());
        }
        // The login goes in as options and not in the URL, so "@" and ":" inside it need no
        // escaping. Without a user name, libcurl logs in anonymously.
        if (!user.empty()) {
            curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, pass.c_str());
        }
        if (settings.connectTimeoutMs > 0)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
        // There is no limit on the whole transfer, which would punish large files. Instead the
        // server has secs to answer a command, and data may move slower than one byte per second
        // for at most secs. Zero switches both off.
        if (long secs = wholeSeconds(settings.transferTimeoutMs); secs > 0) {
            curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs);
        }
        curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, settings.binary ? 0L : 1L);
        // The default for requests that want no body; without it libcurl would print to standard
        // output. get() replaces it.
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        // onDebug is called only in verbose mode, and both lastReply and the TLS flag depend on
        // it.
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transfer);
        // libcurl calls onProgress only when this is switched off.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        return true;
    }

    // Turns libcurl's result into ours. The detailed text in errorBuffer is preferred to the
    // general one, and a 4xx or 5xx reply is added unless already quoted: "Access denied: 530"
    // becomes "Access denied: 530 (530 Login incorrect.)".
    Result finish(CURLcode rc) {
        tls = tls || transfer.tls;
        if (rc == CURLE_OK)
            return Result{true, {}};
        std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
        const std::string &reply = transfer.lastReply;
        if (!reply.empty() && (reply[0] == '4' || reply[0] == '5') && text.find(reply) == std::string::npos)
            text += " (" + reply + ")";
        return failure(maskSecrets(text, settings));
    }

    // A new session starts in the login folder, so the remembered path and TLS state are cleared
    // before the URL is built.
    Result connect() override {
        dir.clear();
        absolute = false;
        tls = false;
        transfer.tls = false;
        Result r;
        if (!prepare(url(""), r))
            return r;
        // Asks for no data: libcurl connects, logs in and stops, which is enough to test the
        // settings.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        return finish(curl_easy_perform(handle));
    }

    void disconnect() override {
        // The open connection belongs to the handle, so cleaning the handle up is what closes it.
        // A new one is made at once to keep the backend usable.
        curl_easy_cleanup(handle);
        handle = curl_easy_init();
        if (!handle)
            throw std::runtime_error("curl_easy_init failed");
    }

    bool usedTls() const override { return tls; }

    Result changeDir(const std::string &d) override {
        // The new folder is tried by making libcurl enter it. If that fails the old path is
        // restored, since later requests build their URLs from it.
        auto oldDir = dir;
        bool oldAbsolute = absolute;
        applyDir(dir, absolute, d);
        Result r;
        if (!prepare(url(""), r)) {
            dir = oldDir;
            absolute = oldAbsolute;
            return r;
        }
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        r = finish(curl_easy_perform(handle));
        if (!r.ok) {
            dir = oldDir;
            absolute = oldAbsolute;
        }
        return r;
    }

    Result deleteFile(const std::string &name) override {
        Result r;
        if (!prepare(url(""), r))
            return r;
        curl_slist *cmds = curl_slist_append(nullptr, ("DELE " + name).c_str());
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        // Sent after libcurl has entered the folder named in the URL, so the bare file name is
        // resolved there. libcurl does not copy the list, which is why it is freed only after the
        // request.
        curl_easy_setopt(handle, CURLOPT_POSTQUOTE, cmds);
        r = finish(curl_easy_perform(handle));
        curl_slist_free_all(cmds);
        return r;
    }

    Result put(const std::string &local, const std::string &remote,
               const ProgressCallback &progress) override {
        FILE *in = std::fopen(local.c_str(), "rb");
        if (!in)
            return failure("Cannot open local file \"" + local + "\": " + std::strerror(errno));
        struct stat st {};
        fstat(fileno(in), &st);
        Result r;
        if (prepare(url(remote), r)) {
            // Has to follow prepare(), which empties transfer.
            transfer.in = in;
            transfer.upload = true;
            transfer.progress = &progress;
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_APPEND, 0L);
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
            // Gives onProgress its total for the upload.
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
            r = finish(curl_easy_perform(handle));
        }
        std::fclose(in);
        return r;
    }

    Result get(const std::string &remote, int fd, const ProgressCallback &progress) override {
        Result r;
        if (!prepare(url(remote), r))
            return r;
        transfer.out = fd;
        transfer.progress = &progress;
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onWrite);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        r = finish(curl_easy_perform(handle));
        // errorText was already masked by finish(), so only the hint about the local side is put
        // in front.
        if (!r.ok && transfer.writeFailed)
            r.errorText = "Cannot write the local file: " + r.errorText;
        return r;
    }

    // Asks for the file without its body, so that libcurl only collects its facts. The length
    // remains -1 if the server did not supply one, and that is reported as a failure of its own.
    std::int64_t size(const std::string &name, Result &error) override {
        if (!prepare(url(name), error))
            return -1;
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        error = finish(curl_easy_perform(handle));
        if (!error.ok)
            return -1;
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length < 0)
            error = failure("The server gave no size for \"" + name + "\"" +
                            (transfer.lastReply.empty() ? "" : " (" + transfer.lastReply + ")"));
        return length;
    }
};

// ---------------------------------------------------------------------------------------------
// Our own control channel for the proxy logins libcurl cannot write (commands before the login or
// between two logins). Clear text, passive mode.

class Socket {
public:
    // Sole owner of a descriptor, with -1 for none. It can be moved but not copied, since two
    // owners would close the same number twice, the second time perhaps hitting a descriptor
    // opened since.
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    Socket(Socket &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket &operator=(Socket &&o) noexcept {
        // Without this test, assigning a socket to itself would close it.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Waits for the socket; false on time-out or error.
bool waitFor(int fd, short events, long timeoutMs) {
    // A time-out of 0 or less waits without limit. An interrupted wait starts again with the full
    // time. A result above 0 can also mean an error or hang-up on the socket, which the caller's
    // next send or recv then reports.
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMs > 0 ? static_cast<int>(timeoutMs) : -1);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

// Connects with a time-out; the error text says why not.
Socket connectTo(const sockaddr *addr, socklen_t len, long timeoutMs, std::string &error) {
    // Non-blocking, so that the time-out can cover connect. The socket stays that way afterwards,
    // which is why the send and receive loops call waitFor() and retry on EAGAIN.
    Socket s(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
        error = std::strerror(errno);
        return {};
    }
    if (::connect(s.fd(), addr, len) != 0) {
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            return {};
        }
        if (!waitFor(s.fd(), POLLOUT, timeoutMs)) {
            error = "Connection timed out";
            return {};
        }
        // Writable only means that the attempt has ended. Whether it succeeded is in SO_ERROR: 0
        // for connected, otherwise the errno of the failure.
        int soError = 0;
        socklen_t l = sizeof soError;
        getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soError, &l);
        if (soError != 0) {
            error = std::strerror(soError);
            return {};
        }
    }
    return s;
}

struct ControlBackend : Client::Backend {
    Settings settings;
    Socket control;
    // Bytes received but not yet used. One recv may bring several replies or half a line, so the
    // remainder has to wait here for the next readReply().
    std::string buffer;
    // First line of the latest complete reply. Besides error texts, openPassive(), get() and
    // size() read their numbers from it.
    std::string lastReply;

    explicit ControlBackend(const Settings &s) : settings(s) {}
    ~ControlBackend() override { disconnect(); }

    // Uses the same rounding as the libcurl engine, so 1500 ms waits 2000 ms here as well. 0 means
    // no limit.
    long timeoutMs() const { return wholeSeconds(settings.transferTimeoutMs) * 1000; }

    Result fail(const std::string &what) const {
        std::string text = what;
        if (!lastReply.empty() && text.find(lastReply) == std::string::npos)
            text += " (" + lastReply + ")";
        return failure(maskSecrets(text, settings));
    }

    // The time-out applies to each wait and not to the whole block, so a slow but moving transfer
    // goes on. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    bool sendAll(int fd, const char *data, std::size_t size) const {
        std::size_t done = 0;
        while (done < size) {
            if (!waitFor(fd, POLLOUT, timeoutMs()))
                return false;
            ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next complete reply; its code, or -1 when the connection failed or went silent.
    int readReply() {
        std::string first;
        for (;;) {
            auto eol = buffer.find('\n');
            // No complete line yet: fetch more and look again.
            if (eol == std::string::npos) {
                if (!control.valid() || !waitFor(control.fd(), POLLIN, timeoutMs()))
                    return -1;
                char chunk[4096];
                ssize_t n = ::recv(control.fd(), chunk, sizeof chunk, 0);
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (n <= 0)
                    return -1;
                buffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Lines before the first one that starts with a digit are skipped. "230-Welcome" opens
            // a multi-line reply that lasts until a line starting with "230 "; a reply such as
            // "230 Ok" ends at once.
            if (first.empty()) {
                if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])))
                    continue;
                first = line;
                if (line.size() == 3 || line[3] != '-')
                    break;
            } else if (line.size() >= 4 && line.compare(0, 3, first, 0, 3) == 0 && line[3] == ' ') {
                break;
            }
        }
        // For a multi-line reply this keeps the opening line, not the closing one.
        lastReply = first;
        return std::stoi(first.substr(0, 3));
    }

    // One command, one reply. Callers have to refuse line breaks beforehand, since a second line
    // would bring a second reply and later commands would read the wrong one.
    int command(const std::string &line) {
        std::string out = line + "\r\n";
        if (!control.valid() || !sendAll(control.fd(), out.data(), out.size())) {
            lastReply.clear();
            return -1;
        }
        return readReply();
    }

    // PASS is sent only when the server asks for more with 331 or 332; a 230 straight after USER
    // already completes the login. An empty user name logs in as "anonymous".
    bool login(const std::string &user, const std::string &pass) {
        int code = command("USER " + (user.empty() ? std::string("anonymous") : user));
        if (code == 331 || code == 332)
            code = command("PASS " + pass);
        return code == 230 || code == 202;
    }

    Result connect() override {
        disconnect();
        // All of these may end up inside a command line, so they are checked before a connection
        // is made.
        if (settings.proxyHost.empty() || !safeArgument(settings.proxyHost) || !safeArgument(settings.host) ||
            !safeArgument(settings.userName) || !safeArgument(settings.password) ||
            !safeArgument(settings.proxyUserName) || !safeArgument(settings.proxyPassword))
            return failure("Invalid proxy settings");
        addrinfo hints{}, *found = nullptr;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        std::string port = std::to_string(settings.proxyPort > 0 ? settings.proxyPort : 21);
        int rc = ::getaddrinfo(settings.proxyHost.c_str(), port.c_str(), &hints, &found);
        if (rc != 0)
            return failure("Could not resolve proxy: " + settings.proxyHost + " (" + gai_strerror(rc) + ")");
        std::string error = "no address";
        // Tries the resolved addresses in turn, IPv4 or IPv6, until one connects. If none does,
        // error holds the reason of the last attempt.
        for (addrinfo *a = found; a && !control.valid(); a = a->ai_next)
            control = connectTo(a->ai_addr, a->ai_addrlen, settings.connectTimeoutMs, error);
        ::freeaddrinfo(found);
        if (!control.valid())
            return failure("Failed to connect to " + settings.proxyHost + " port " + port + ": " + error);
        // Drops the reply of an earlier session so that it cannot be quoted as the reason for a
        // missing greeting.
        lastReply.clear();
        if (readReply() != 220)
            return failure(fail("The proxy did not greet").errorText);

        // With a separate proxy login the proxy is satisfied first and the server login follows on
        // the same connection. UserPass is left out because it joins both logins in one.
        bool proxyLogin = !settings.proxyUserName.empty();
        if (proxyLogin && settings.proxyMode != ProxyMode::UserPass &&
            !login(settings.proxyUserName, settings.proxyPassword))
            return fail("Proxy login denied");
        bool ok = false;
        switch (settings.proxyMode) {
        case ProxyMode::UserSite:
            ok = login(settings.userName + "@" + hostSpec(settings), settings.password);
            break;
        case ProxyMode::Site:
        case ProxyMode::Open: {
            // SITE or OPEN makes the proxy connect to the server; the USER that follows is then
            // meant for that server.
            int code =
                command((settings.proxyMode == ProxyMode::Site ? "SITE " : "OPEN ") + hostSpec(settings));
            if (code < 200 || code > 299)
                return fail("The proxy refused the server");
            ok = login(settings.userName, settings.password);
            break;
        }
        case ProxyMode::UserPass:
            ok = login(settings.userName + "@" + settings.proxyUserName + "@" + hostSpec(settings),
                       settings.password + "@" + settings.proxyPassword);
            break;
        default:
            ok = login(settings.userName, settings.password);
            break;
        }
        if (!ok)
            return fail("Login denied");
        return Result{true, {}};
    }

    void disconnect() override {
        // A polite goodbye without waiting: MSG_DONTWAIT keeps a stalled peer from holding up the
        // close, and the reply is not read.
        if (control.valid()) {
            std::string quit = "QUIT\r\n";
            ::send(control.fd(), quit.data(), quit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        control.reset();
        // Leftover bytes would otherwise be taken for the greeting of the next connection.
        buffer.clear();
    }

    bool usedTls() const override { return false; }

    Result simple(const std::string &line, int low, int high, const std::string &what) {
        int code = command(line);
        if (code < low || code > high)
            return fail(what);
        return Result{true, {}};
    }

    Result changeDir(const std::string &dir) override {
        return simple("CWD " + dir, 200, 299, "Server denied you to change to the given directory");
    }
    Result deleteFile(const std::string &name) override {
        return simple("DELE " + name, 200, 299, "DELE failed");
    }

    // PASV towards the address the control connection already reaches (a proxy's PASV answer may name
    // an inner address).
    Socket openPassive(Result &r) {
        // The answer ends in six numbers: "(10,0,0,5,195,80)" means port 195 * 256 + 80 = 50000.
        // The first four, the address, are parsed to check the format but not used.
        int code = command("PASV");
        auto open = lastReply.find('(');
        if (code != 227 || open == std::string::npos) {
            r = fail("PASV failed");
            return {};
        }
        int n[6] = {};
        if (std::sscanf(lastReply.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4],
                        &n[5]) != 6) {
            r = fail("Unreadable PASV answer");
            return {};
        }
        // Takes the address from the control connection and replaces just its port, in the
        // structure that fits IPv4 or IPv6.
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        getpeername(control.fd(), reinterpret_cast<sockaddr *>(&peer), &len);
        auto dataPort = static_cast<std::uint16_t>(n[4] * 256 + n[5]);
        if (peer.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port = htons(dataPort);
        else
            reinterpret_cast<sockaddr_in *>(&peer)->sin_port = htons(dataPort);
        std::string error;
        Socket s = connectTo(reinterpret_cast<sockaddr *>(&peer), len, settings.connectTimeoutMs, error);
        if (!s.valid())
            r = failure("Failed to open the data connection: " + error);
        return s;
    }

    Result setType() { return simple(settings.binary ? "TYPE I" : "TYPE A", 200, 299, "TYPE failed"); }

    Result put(const std::string &local, const std::string &remote,
               const ProgressCallback &progress) override {
        // Opened before anything is sent, so a missing local file leaves the server untouched.
        FILE *in = std::fopen(local.c_str(), "rb");
        if (!in)
            return failure("Cannot open local file \"" + local + "\": " + std::strerror(errno));
        struct stat st {};
        fstat(fileno(in), &st);
        auto total = static_cast<std::uint64_t>(st.st_size);
        // The order is fixed by the protocol: set the type, open the data connection, then STOR. A
        // failure on the way leaves data invalid, and r carries the reason down to the common
        // fclose.
        Result r = setType();
        Socket data;
        if (r.ok)
            data = openPassive(r);
        if (data.valid()) {
            int code = command("STOR " + remote);
            // 125 and 150 announce that the transfer begins; the final reply comes after the data.
            if (code != 125 && code != 150) {
                r = fail("STOR failed");
            } else {
                char chunk[65536];
                std::uint64_t sent = 0;
                bool stopped = false, broken = false;
                for (;;) {
                    std::size_t n = std::fread(chunk, 1, sizeof chunk, in);
                    if (n == 0)
                        break;
                    if (!sendAll(data.fd(), chunk, n)) {
                        broken = true;
                        break;
                    }
                    sent += n;
                    if (progress && !progress(sent, total)) {
                        stopped = true;
                        break;
                    }
                }
                // Closing the data connection is what marks the end of the file, so it must come
                // before the wait for the final reply. That reply is read even after a stop or an
                // error, to keep it from being taken as the answer to the next command.
                data.reset();
                code = readReply();
                if (stopped)
                    r = failure("Operation aborted");
                else if (broken || code < 200 || code > 299)
                    r = fail("Upload failed");
            }
        }
        std::fclose(in);
        return r;
    }

    Result get(const std::string &remote, int fd, const ProgressCallback &progress) override {
        Result r = setType();
        Socket data;
        if (r.ok)
            data = openPassive(r);
        if (!data.valid())
            return r;
        int code = command("RETR " + remote);
        if (code != 125 && code != 150)
            return fail("RETR failed");
        // Many servers give the size in this reply, as in "150 Opening data connection for a.bin
        // (2048 bytes)". The last parenthesis is used because the file name may contain one too.
        // Without a number, total stays 0.
        std::uint64_t total = 0, got = 0;
        if (auto p = lastReply.rfind('('); p != std::string::npos)
            total = std::strtoull(lastReply.c_str() + p + 1, nullptr, 10);
        char chunk[65536];
        bool stopped = false, broken = false;
        for (;;) {
            if (!waitFor(data.fd(), POLLIN, timeoutMs())) {
                broken = true;
                break;
            }
            ssize_t n = ::recv(data.fd(), chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // 0 bytes is the normal end of the file and a negative count is a broken connection.
            // The final reply decides whether the server regards the transfer as complete.
            if (n < 0)
                broken = true;
            if (n <= 0)
                break;
            std::size_t done = 0;
            while (done < static_cast<std::size_t>(n)) {
                ssize_t w = ::write(fd, chunk + done, static_cast<std::size_t>(n) - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return failure("Cannot write the local file: " + std::string(std::strerror(errno)));
                done += static_cast<std::size_t>(w);
            }
            got += static_cast<std::uint64_t>(n);
            if (progress && !progress(got, total)) {
                stopped = true;
                break;
            }
        }
        data.reset();
        code = readReply();
        if (stopped)
            return failure("Operation aborted");
        if (broken || code < 200 || code > 299)
            return fail("Download failed");
        return Result{true, {}};
    }

    std::int64_t size(const std::string &name, Result &error) override {
        // The type is set first because the size a server reports can depend on it: in text mode
        // line ends may count differently.
        error = setType();
        if (!error.ok)
            return -1;
        if (command("SIZE " + name) != 213) {
            error = fail("SIZE failed");
            return -1;
        }
        error = Result{true, {}};
        // Skips the code and the space behind it: "213 2048" gives 2048.
        return std::strtoll(lastReply.c_str() + 4, nullptr, 10);
    }
};

// libcurl sends one USER/PASS pair, so it fits the modes that need just one. A separate proxy
// login needs two, and the modes under default need a command before the server login; those go to
// ControlBackend.
bool curlCanLogIn(const Settings &s) {
    switch (s.proxyMode) {
    case ProxyMode::None:
    case ProxyMode::UserPass:
        return true;
    case ProxyMode::UserSite:
    case ProxyMode::Transparent:
        return s.proxyUserName.empty();
    default:
        return false;
    }
}

} // namespace

// Defined here and not in the header, because destroying backend_ needs the complete Backend type.
Client::Client() = default;
Client::~Client() {
    disconnect();
}

void Client::setSettings(const Settings &settings) {
    // An open session belongs to the old settings, so it is closed and the next call connects with
    // the new ones.
    disconnect();
    settings_ = settings;
}

Result Client::connect() {
    // Starts from a clean state: if a check or the login fails, no backend remains and connected_
    // is false.
    disconnect();
    if (!safeArgument(settings_.userName) || !safeArgument(settings_.password) ||
        !safeArgument(settings_.host))
        return failure("Invalid login settings");
    if (curlCanLogIn(settings_))
        backend_ = std::make_unique<CurlBackend>(settings_);
    else
        backend_ = std::make_unique<ControlBackend>(settings_);
    Result r = backend_->connect();
    connected_ = r.ok;
    // Keeps the rule the other methods rely on: when connected_ is true, backend_ is set.
    if (!r.ok)
        backend_.reset();
    return r;
}

void Client::disconnect() {
    if (backend_)
        backend_->disconnect();
    backend_.reset();
    connected_ = false;
}

bool Client::usedTls() const {
    return backend_ && backend_->usedTls();
}

Result Client::ensureConnected() {
    // Relies on the flag and does not probe the server, so a connection dropped in the meantime
    // shows up as an error of the next command.
    if (connected_)
        return Result{true, {}};
    return connect();
}

Result Client::changeDir(const std::string &dir) {
    if (dir.empty() || !safeArgument(dir))
        return failure("Invalid folder name");
    // On success backend_ is set, so it can be used without a further test. The same pattern
    // serves the methods below.
    Result r = ensureConnected();
    return r.ok ? backend_->changeDir(dir) : r;
}

Result Client::deleteFile(const std::string &name) {
    if (name.empty() || !safeArgument(name))
        return failure("Invalid file name");
    Result r = ensureConnected();
    return r.ok ? backend_->deleteFile(name) : r;
}

Result Client::putFile(const std::string &localPath, const std::string &remoteName,
                       const ProgressCallback &progress) {
    if (remoteName.empty() || !safeArgument(remoteName))
        return failure("Invalid file name");
    Result r = ensureConnected();
    return r.ok ? backend_->put(localPath, remoteName, progress) : r;
}

Result Client::getFile(const std::string &remoteName, const std::string &localPath,
                       const ProgressCallback &progress) {
    if (remoteName.empty() || !safeArgument(remoteName))
        return failure("Invalid file name");
    Result r = ensureConnected();
    if (!r.ok)
        return r;
    // O_EXCL refuses a file that already exists, so a download does not overwrite one. It also
    // means that the unlink below removes a file this call created.
    int fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return failure("Cannot create local file \"" + localPath + "\": " + std::strerror(errno));
    r = backend_->get(remoteName, fd, progress);
    // Some file systems report a failed write only on close, so its result counts, but without
    // hiding an earlier error.
    if (::close(fd) != 0 && r.ok)
        r = failure("Cannot write local file \"" + localPath + "\"");
    // Leaves no partial download behind after a failure or a stop by the callback.
    if (!r.ok)
        ::unlink(localPath.c_str());
    return r;
}

std::int64_t Client::fileSize(const std::string &name, Result *error) {
    Result local;
    // The caller may pass null for error; the reason then goes into a local that is thrown away,
    // and only the -1 tells of the failure.
    Result &r = error ? *error : local;
    if (name.empty() || !safeArgument(name)) {
        r = failure("Invalid file name");
        return -1;
    }
    r = ensureConnected();
    if (!r.ok)
        return -1;
    return backend_->size(name, r);
}

} // namespace platform::ftp
