/*
 * Runs a small HTTP/1.1 server on the loopback address for client tests, optionally over TLS, and
 * can also act as a proxy to other loopback ports. An accept thread starts one thread per
 * connection, which parses requests, records them and passes them to the handler registered for
 * the path; the handler answers through HttpExchange. Handlers, recorded requests and the
 * connection list are shared under the server's mutex, while a stop flag ends waits and loops
 * early. Helpers create short-lived certificates with the openssl command and compute gzip, Basic
 * and Digest values.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result points into the argument's storage, so that storage must outlive it. A carriage
// return is trimmed only at the end, where it remains after a line is split at the newline.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

const char *reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 407:
        return "Proxy Authentication Required";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    default:
        return "Status";
    }
}

std::string md5Hex(const std::string &s) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string out;
    // Writes the high half of a byte first, so 0x4f becomes "4f" and the 16-byte digest becomes 32
    // lower-case digits.
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

} // namespace

// ---- RecordedRequest

std::string RecordedRequest::header(std::string_view name) const {
    // The first header of that name wins. An absent header and an empty one both give an empty
    // string; hasHeader tells them apart.
    for (const auto &[n, v] : headers)
        if (iequals(n, name))
            return v;
    return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
    for (const auto &h : headers)
        if (iequals(h.first, name))
            return true;
    return false;
}

// ---- Connection

struct HttpExchange::Connection {
    std::mutex mutex; // guards fd against stop() while the thread closes it
    // Is -1 once the connection is closed. write() and serve() rely on this to notice that a
    // handler has already closed it.
    int fd = -1;
    SSL *ssl = nullptr;
    int serial = 0;
    std::thread thread;
    // Bytes received but not yet consumed. They outlast a single request, since one read can bring
    // a body or the start of the next request along with the headers.
    std::string input;

    long readSome(char *buf, std::size_t n) {
        if (ssl)
            return SSL_read(ssl, buf, static_cast<int>(n));
        return ::recv(fd, buf, n, 0);
    }
    // One call may take only part of the bytes, so the loop drops what was sent and goes on. False
    // means the peer is gone or the write failed, possibly after some bytes went out.
    bool writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            long n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                         : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until `input` holds at least `size` bytes.
    bool fill(std::size_t size) {
        char buf[16384];
        // Received bytes stay in input even when the peer closes before the wanted size is
        // reached. A read may also bring more than was asked for.
        while (input.size() < size) {
            long n = readSome(buf, sizeof buf);
            if (n <= 0)
                return false;
            input.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    void close(bool reset) {
        // Holding the lock until fd is -1 keeps interrupt() from touching a descriptor number that
        // the system may already have given to something else. A second call returns without doing
        // anything.
        std::lock_guard<std::mutex> lock(mutex);
        if (fd < 0)
            return;
        if (reset) {
            // Lingering with a zero timeout makes close() send a reset instead of an orderly end,
            // so the client sees a broken connection.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (ssl) {
            // Sends the TLS closing notice, which must go out before the session is freed and the
            // socket shut down.
            SSL_shutdown(ssl);
        }
        if (ssl)
            SSL_free(ssl);
        ssl = nullptr;
        if (!reset)
            ::shutdown(fd, SHUT_WR);
        ::close(fd);
        fd = -1;
    }
    // Only shuts the socket down, which wakes a thread blocked on it. Closing it is left to the
    // serving thread, which is still using the descriptor.
    void interrupt() {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
};

// ---- HttpExchange

bool HttpExchange::write(std::string_view bytes) {
    return conn_.fd >= 0 && conn_.writeAll(bytes);
}

void HttpExchange::head(int status, const HttpHeaderList &headers, const std::string &framing) {
    // Marks the exchange as answered so that serve() adds no error reply. framing must be complete
    // header lines with their line ends, or empty. keepAlive_ has to be settled before this call,
    // because the Connection header is written from it.
    answered_ = true;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto &[n, v] : headers)
        out += n + ": " + v + "\r\n";
    out += framing;
    if (!keepAlive_)
        out += "Connection: close\r\n";
    out += "\r\n";
    write(out);
}

void HttpExchange::reply(int status, const std::string &body, const HttpHeaderList &headers) {
    // For HEAD the length still describes the body that is held back.
    head(status, headers, "Content-Length: " + std::to_string(body.size()) + "\r\n");
    if (request_.method != "HEAD")
        write(body);
}

void HttpExchange::replyGzip(int status, const std::string &body, const HttpHeaderList &headers) {
    // reply() receives the compressed bytes, so Content-Length counts those and not the original
    // text.
    HttpHeaderList h = headers;
    h.emplace_back("Content-Encoding", "gzip");
    reply(status, gzipCompress(body), h);
}

void HttpExchange::replyChunked(int status, const std::vector<std::string> &chunks,
                                const HttpHeaderList &headers, bool truncated) {
    // Must come before head() so that the answer announces the close. With the final zero chunk
    // left out, the client sees the connection end in the middle of the body.
    if (truncated)
        keepAlive_ = false;
    head(status, headers, "Transfer-Encoding: chunked\r\n");
    char size[32];
    for (const auto &c : chunks) {
        // The size line is hexadecimal: 255 bytes give "ff". An empty entry in chunks would be
        // written as size 0, which a client reads as the end of the body.
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        if (!write(size) || !write(c) || !write("\r\n"))
            return;
    }
    if (!truncated)
        write("0\r\n\r\n");
}

void HttpExchange::redirect(int status, const std::string &location) {
    reply(status, {}, {{"Location", location}});
}

void HttpExchange::sendRaw(const std::string &bytes) {
    // The caller supplies the status line and headers too. The server cannot know where such an
    // answer ends, so the connection is closed afterwards.
    answered_ = true;
    keepAlive_ = false;
    write(bytes);
}

void HttpExchange::trickle(int status, const std::string &body, std::chrono::milliseconds interval,
                           const HttpHeaderList &headers) {
    // The full length is promised at once and the body follows one byte per interval: 10 bytes at
    // 50 ms take about half a second. waitStop both sets the pace and ends the loop when the
    // server stops.
    keepAlive_ = false;
    head(status, headers, "Content-Length: " + std::to_string(body.size()) + "\r\n");
    for (char c : body) {
        if (!write(std::string_view(&c, 1)))
            return;
        if (server_.waitStop(interval))
            return;
    }
}

void HttpExchange::pause(std::chrono::milliseconds duration) {
    server_.waitStop(duration);
}

void HttpExchange::closeAbruptly() {
    // Counts as an answer, so serve() does not try to send an error. close() sets fd to -1, and
    // that makes serve() return.
    answered_ = true;
    keepAlive_ = false;
    conn_.close(true);
}

// ---- HttpTestServer

HttpTestServer::HttpTestServer(std::optional<TlsFiles> tls) {
    // A peer that leaves mid-answer must not kill the test program through SIGPIPE (OpenSSL writes
    // with write(2)).
    std::signal(SIGPIPE, SIG_IGN);
    if (tls) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
            // A constructor that throws gets no destructor call, so the context has to be released
            // here.
            if (ctx)
                SSL_CTX_free(ctx);
            throw std::runtime_error("test server: cannot load " + tls->cert.string());
        }
        sslCtx_ = ctx;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("test server: socket failed");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so several servers can run side by side.
    // getsockname then reads back the chosen number for url().
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 128) != 0)
        throw std::runtime_error("test server: bind failed");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket and the TLS context at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    // The connection threads use the TLS context, so they must have ended before it is freed.
    stop();
    if (sslCtx_)
        SSL_CTX_free(static_cast<SSL_CTX *>(sslCtx_));
}

void HttpTestServer::stop() {
    // Only the first call does the work, so calling stop() in a test and again from the destructor
    // does no harm.
    if (stopping_.exchange(true))
        return;
    {
        // A waiter holds this mutex between testing the flag and falling asleep. Taking it here
        // means the notice cannot slip into that gap and be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        stopCv_.notify_all();
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor has ended, no connection can be added, so the list copied below is
    // complete.
    if (acceptor_.joinable())
        acceptor_.join();
    ::close(listenFd_);
    // The pointers are copied so that the joins happen without mutex_, which the serving threads
    // may need in order to finish.
    std::vector<HttpExchange::Connection *> conns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &c : conns_)
            conns.push_back(c.get());
    }
    // Every connection is woken before the first join, so the threads wind down together and not
    // one after another.
    for (auto *c : conns)
        c->interrupt();
    for (auto *c : conns)
        if (c->thread.joinable())
            c->thread.join();
}

bool HttpTestServer::waitStop(std::chrono::milliseconds duration) {
    // Waiting releases the mutex, so other connections carry on meanwhile. The result is true when
    // the server is stopping and false when the full time passed.
    std::unique_lock<std::mutex> lock(mutex_);
    return stopCv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void HttpTestServer::on(const std::string &path, HttpHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[path] = std::move(handler);
}

void HttpTestServer::enableProxy(std::optional<std::pair<std::string, std::string>> credentials) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy_ = true;
    proxyCredentials_ = std::move(credentials);
}

std::string HttpTestServer::url(const std::string &path) const {
    return std::string(sslCtx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    // Returns a copy, because connection threads may append to the list while the test reads it.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void HttpTestServer::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_)
                break;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Other errors, such as running out of descriptors, can persist, and retrying without
            // a pause would keep a processor busy.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (stopping_) {
            ::close(fd);
            break;
        }
        int one = 1;
        // Sends small writes at once. Otherwise the system could merge the single bytes of
        // trickle() and hide the slow arrival being tested.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_unique<HttpExchange::Connection>();
        conn->fd = fd;
        // The serial is copied into the recorded requests, so a test can tell whether two of them
        // shared a connection.
        conn->serial = ++connections_;
        HttpExchange::Connection *c = conn.get();
        // Held until c->thread is assigned. The list owns the object through a pointer, so its
        // address stays valid for the thread when the list grows.
        std::lock_guard<std::mutex> lock(mutex_);
        conns_.push_back(std::move(conn));
        c->thread = std::thread([this, c] { serve(*c); });
    }
}

void HttpTestServer::serve(HttpExchange::Connection &conn) {
    // The handshake runs on the connection's own thread, so a slow client does not hold up new
    // connections.
    if (sslCtx_) {
        conn.ssl = SSL_new(static_cast<SSL_CTX *>(sslCtx_));
        SSL_set_fd(conn.ssl, conn.fd);
        if (SSL_accept(conn.ssl) != 1) { // e.g. the client refused the certificate
            ERR_clear_error();
            conn.close(true);
            return;
        }
    }
    while (!stopping_) {
        std::size_t end;
        while ((end = conn.input.find("\r\n\r\n")) == std::string::npos) {
            // Asking for one byte more than is held forces at least one read. A head that passes 1
            // MiB without a blank line closes the connection, as does a client that leaves.
            if (conn.input.size() > (1u << 20) || !conn.fill(conn.input.size() + 1)) {
                conn.close(false);
                return;
            }
        }
        std::string headText = conn.input.substr(0, end);
        // Drops the head and its blank line. What remains is the body or the next request.
        conn.input.erase(0, end + 4);

        RecordedRequest req;
        req.connection = conn.serial;
        std::istringstream lines(headText);
        std::string line;
        std::getline(lines, line);
        {
            std::istringstream first(std::string(trim(line)));
            std::string version;
            first >> req.method >> req.target >> version;
        }
        while (std::getline(lines, line)) {
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            req.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                                     std::string(trim(std::string_view(line).substr(colon + 1))));
        }
        std::string pathPart = req.target;
        if (auto p = pathPart.find("://"); p != std::string::npos) {
            auto slash = pathPart.find('/', p + 3);
            pathPart = slash == std::string::npos ? "/" : pathPart.substr(slash);
        }
        auto q = pathPart.find('?');
        req.path = pathPart.substr(0, q);
        if (q != std::string::npos)
            req.query = pathPart.substr(q + 1);

        // Must be sent before the body is read, since the client may hold the body back until it
        // sees this line.
        if (iequals(req.header("Expect"), "100-continue"))
            conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
        bool chunkedBody = lower(req.header("Transfer-Encoding")).find("chunked") != std::string::npos;
        if (std::string cl = req.header("Content-Length"); !cl.empty() && !chunkedBody) {
            std::size_t n = std::strtoul(cl.c_str(), nullptr, 10);
            if (!conn.fill(n)) {
                conn.close(false);
                return;
            }
            req.body = conn.input.substr(0, n);
            conn.input.erase(0, n);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the request is dispatched, so a test also sees requests that were
            // refused or whose handler failed.
            requests_.push_back(req);
        }

        HttpExchange ex(*this, conn, std::move(req));
        ex.keepAlive_ = lower(ex.request_.header("Connection")).find("close") == std::string::npos;
        // The chunks are never read and would be taken for the next request, so the connection has
        // to close after this answer.
        if (chunkedBody) {
            ex.closeAfterReply();
            ex.reply(501, "chunked request bodies are not supported here");
        } else {
            // An exception that escaped the thread would end the whole test program. If part of an
            // answer has already gone out, no second one is added.
            try {
                dispatch(ex);
            } catch (const std::exception &e) {
                if (!ex.answered_)
                    ex.reply(500, std::string("handler failed: ") + e.what());
            }
        }
        if (!ex.answered_)
            ex.reply(500, "handler gave no answer");
        if (conn.fd < 0)
            return;
        if (!ex.keepAlive_)
            break;
    }
    conn.close(false);
}

void HttpTestServer::dispatch(HttpExchange &ex) {
    HttpHandler handler;
    bool proxy;
    {
        // The handler is copied and called after the lock is released. pause() and requests() take
        // the same mutex, so calling it under the lock would block forever.
        std::lock_guard<std::mutex> lock(mutex_);
        proxy = proxy_;
        auto it = handlers_.find(ex.request().path);
        if (it != handlers_.end())
            handler = it->second;
    }
    // Requests with a plain path still reach the handlers when the proxy is on, so one server can
    // play both parts.
    if (proxy && !sslCtx_ &&
        (ex.request().method == "CONNECT" || ex.request().target.find("://") != std::string::npos)) {
        relay(ex);
        return;
    }
    if (!handler) {
        ex.reply(404, "no handler for " + ex.request().path);
        return;
    }
    handler(ex);
}

namespace {

// A connection to 127.0.0.1 or localhost; -1 for any other host (this proxy never leaves the machine).
int connectLocal(const std::string &host, int port) {
    if (host != "127.0.0.1" && lower(host) != "localhost")
        return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// "host:port" (port 80 when absent).
std::pair<std::string, int> splitAuthority(std::string_view authority) {
    // "localhost:8443" gives {"localhost", 8443}. Searching from the right takes the last colon as
    // the start of the port.
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(authority), 80};
    return {std::string(authority.substr(0, colon)),
            std::atoi(std::string(authority.substr(colon + 1)).c_str())};
}

} // namespace

void HttpTestServer::relay(HttpExchange &ex) {
    const RecordedRequest &req = ex.request();
    std::optional<std::pair<std::string, std::string>> creds;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        creds = proxyCredentials_;
    }
    // Comes before closeAfterReply(), so after a 407 the client may retry with credentials on the
    // same connection.
    if (creds && req.header("Proxy-Authorization") != basicAuthorization(creds->first, creds->second)) {
        ex.reply(407, "proxy credentials needed", {{"Proxy-Authenticate", "Basic realm=\"test proxy\""}});
        return;
    }
    ex.closeAfterReply();
    const bool tunnel = req.method == "CONNECT";
    std::string_view authority = req.target;
    if (!tunnel) {
        if (lower(req.target.substr(0, 7)) != "http://") {
            ex.reply(502, "this proxy relays only http");
            return;
        }
        authority = authority.substr(7);
        authority = authority.substr(0, authority.find('/'));
    }
    auto [host, port] = splitAuthority(authority);
    int fd = connectLocal(host, port);
    if (fd < 0) {
        ex.reply(502, "this proxy reaches only 127.0.0.1");
        return;
    }
    if (tunnel) {
        ex.head(200, {}, "");
        // The client may have sent its first tunnel bytes along with CONNECT. They are already off
        // the socket, so poll() would not report them and they must be passed on here.
        if (!ex.conn_.input.empty())
            ::send(fd, ex.conn_.input.data(), ex.conn_.input.size(), MSG_NOSIGNAL);
        ex.conn_.input.clear();
    } else {
        std::string out =
            req.method + " " + req.path + (req.query.empty() ? "" : "?" + req.query) + " HTTP/1.1\r\n";
        // These headers concern only the link between client and proxy, so they are not forwarded.
        for (const auto &[n, v] : req.headers)
            if (!iequals(n, "Proxy-Authorization") && !iequals(n, "Proxy-Connection") &&
                !iequals(n, "Connection") && !iequals(n, "Keep-Alive"))
                out += n + ": " + v + "\r\n";
        // Makes the target close after its answer. The loop below does not look for the end of a
        // response, so that close is what ends the relay.
        out += "Connection: close\r\n\r\n" + req.body;
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    ex.answered_ = true;
    // Pump both ways (the client side only matters for a tunnel) until one side closes.
    char buf[16384];
    while (!stopping_) {
        // Without a tunnel no input is requested from the client, but poll() still reports an
        // error or hang-up on that socket.
        pollfd p[2] = {{fd, POLLIN, 0}, {ex.conn_.fd, static_cast<short>(tunnel ? POLLIN : 0), 0}};
        // The time limit brings the loop back to the stop flag even when both sides are silent.
        int ready = ::poll(p, 2, 100);
        if (ready == 0)
            continue;
        if (ready < 0)
            break;
        if (p[0].revents) {
            long n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || !ex.write(std::string_view(buf, static_cast<std::size_t>(n))))
                break;
        }
        if (p[1].revents) {
            long n = ex.conn_.readSome(buf, sizeof buf);
            if (n <= 0 || ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
    }
    ::close(fd);
}

// ---- certificates

namespace {

struct CertificateFolder {
    std::filesystem::path dir;
    TestCertificates certs;

    CertificateFolder() {
        std::string templ = (std::filesystem::temp_directory_path() / "nyrvo-certs-XXXXXX").string();
        // Replaces the trailing X characters in the string itself, so templ holds the real folder
        // name afterwards.
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = templ;
        auto write = [&](const std::string &name, const std::string &text) {
            std::ofstream(dir / name) << text;
        };
        auto run = [&](const std::string &args) {
            // Changing into the folder first lets the arguments use bare file names. The commands'
            // output is collected in a log, which the exception quotes on failure.
            std::string cmd = "cd '" + dir.string() + "' && openssl " + args + " >>openssl.log 2>&1";
            if (std::system(cmd.c_str()) != 0)
                throw std::runtime_error("openssl failed: " + args + "\n" + readLog());
        };
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string leafExt = "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                                    "extendedKeyUsage = serverAuth\n";
        write("ca.cnf",
              "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3\n[dn]\nCN = Nyrvo Test CA\n"
              "[v3]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier = hash\n");
        write("leaf.cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = localhost\n");
        write("server.ext", "[v3]\n" + leafExt + "subjectAltName = IP:127.0.0.1,DNS:localhost\n");
        // Signed by the same authority as the server certificate but made out to another host, so
        // only the host name check fails. The self-signed one below is the reverse: its name fits,
        // but the test authority did not sign it.
        write("other.ext", "[v3]\n" + leafExt + "subjectAltName = DNS:other.example.invalid\n");
        write("self.cnf",
              "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3\n[dn]\nCN = localhost\n"
              "[v3]\n" +
                  leafExt + "subjectAltName = IP:127.0.0.1,DNS:localhost\n");
        // Has to run first, because the two signing steps below need the authority's key and
        // certificate.
        run("req -x509 -config ca.cnf " + key + " -keyout ca.key -out ca.pem -days 3");
        run("req -new -config leaf.cnf " + key + " -keyout server.key -out server.csr");
        run("x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 3 -extfile server.ext "
            "-extensions v3 -out server.pem");
        run("req -new -config leaf.cnf " + key + " -keyout other.key -out other.csr");
        run("x509 -req -in other.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 3 -extfile other.ext "
            "-extensions v3 -out other.pem");
        run("req -x509 -config self.cnf " + key + " -keyout self.key -out self.pem -days 3");
        certs.caFile = dir / "ca.pem";
        certs.server = {dir / "server.pem", dir / "server.key"};
        certs.otherHost = {dir / "other.pem", dir / "other.key"};
        certs.selfSigned = {dir / "self.pem", dir / "self.key"};
    }
    ~CertificateFolder() {
        // With an error code the removal reports a failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string readLog() const {
        std::ifstream in(dir / "openssl.log");
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

} // namespace

const TestCertificates &TestCertificates::get() {
    // Built on the first call and shared by later ones, so openssl runs once per program. The
    // folder is deleted at program exit, and the returned paths are good until then.
    static CertificateFolder folder;
    return folder.certs;
}

// ---- helpers

std::string gzipCompress(std::string_view data) {
    z_stream zs{};
    // 15 selects the largest window, and adding 16 asks for a gzip wrapper instead of a zlib one.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    char buf[65536];
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc;
    // Z_OK means the buffer filled up and more output is waiting; Z_STREAM_END ends the loop. The
    // space left is subtracted, so only bytes written in this round are appended.
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = deflate(&zs, Z_FINISH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

std::string base64Encode(std::string_view data) {
    // Four characters for every three bytes begun, plus one for the zero byte that EVP_EncodeBlock
    // writes. Five bytes reserve 9 and use 8, and the resize removes the rest.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string basicAuthorization(const std::string &user, const std::string &password) {
    return "Basic " + base64Encode(user + ":" + password);
}

bool digestAuthorizationValid(const RecordedRequest &request, const std::string &user,
                              const std::string &password, const std::string &realm) {
    std::string h = request.header("Authorization");
    if (h.rfind("Digest ", 0) != 0)
        return false;
    std::map<std::string, std::string> params;
    // Starts after "Digest ", which is 7 characters long.
    std::size_t i = 7;
    while (i < h.size()) {
        while (i < h.size() && (h[i] == ' ' || h[i] == ','))
            ++i;
        auto eq = h.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string name = lower(trim(std::string_view(h).substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        // A quoted value runs to the next quote, so it may contain commas. An unquoted one, such
        // as nc=00000001, ends at the comma.
        if (i < h.size() && h[i] == '"') {
            auto close = h.find('"', i + 1);
            value = h.substr(i + 1, close - i - 1);
            i = close == std::string::npos ? h.size() : close + 1;
        } else {
            auto comma = h.find(',', i);
            value = std::string(trim(std::string_view(h).substr(i, comma - i)));
            i = comma == std::string::npos ? h.size() : comma;
        }
        params[name] = value;
    }
    // Looking up a missing name inserts an empty value, so a missing field compares as empty. qop
    // is not looked up this way, which keeps the count() below a true test of whether the client
    // sent it.
    if (params["username"] != user || params["realm"] != realm || params["uri"] != request.target)
        return false;
    std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    std::string ha2 = md5Hex(request.method + ":" + params["uri"]);
    // With qop the counter and client nonce go into the hash as well; without it the shorter form
    // is used. The values come from the header as the client sent them.
    std::string expected = params.count("qop")
                               ? md5Hex(ha1 + ":" + params["nonce"] + ":" + params["nc"] + ":" +
                                        params["cnonce"] + ":" + params["qop"] + ":" + ha2)
                               : md5Hex(ha1 + ":" + params["nonce"] + ":" + ha2);
    return params["response"] == expected;
}

} // namespace testsupport
