// An HTTP/1.1 server for tests: listens on 127.0.0.1 on a free port while the object lives, answers
// each path with a handler, records what it got. Optional TLS (OpenSSL) and a forward-proxy mode that
// relays only to this machine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target; // as on the request line (absolute form when sent to a proxy)
    std::string path;   // the target's path without the query
    std::string query;  // without the '?'
    HttpHeaderList headers;
    std::string body;
    int connection = 0; // serial number of the connection it came on (1, 2, ...)

    // First value of the header (case-insensitive), "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

class HttpTestServer;

// One request being answered. A handler calls one of the answering functions once; when it calls
// none the server answers 500.
class HttpExchange {
public:
    const RecordedRequest &request() const { return request_; }

    // A complete answer with Content-Length (no body for HEAD).
    void reply(int status, const std::string &body = {}, const HttpHeaderList &headers = {});
    // The body gzip-compressed, with "Content-Encoding: gzip".
    void replyGzip(int status, const std::string &body, const HttpHeaderList &headers = {});
    // "Transfer-Encoding: chunked"; truncated: the connection closes after the chunks, before the last one.
    void replyChunked(int status, const std::vector<std::string> &chunks, const HttpHeaderList &headers = {},
                      bool truncated = false);
    void redirect(int status, const std::string &location);
    // Bytes as they are: garbage, a hand-made answer. The connection closes afterwards.
    void sendRaw(const std::string &bytes);
    // The head, then the body one byte per interval; gives up when the server stops or the peer leaves.
    void trickle(int status, const std::string &body, std::chrono::milliseconds interval,
                 const HttpHeaderList &headers = {});
    // Waits (a handler playing a stalled server); returns early when the server stops.
    void pause(std::chrono::milliseconds duration);
    // Closes with a reset and no answer.
    void closeAbruptly();
    // Ends the connection after this answer (no keep-alive).
    void closeAfterReply() { keepAlive_ = false; }

private:
    friend class HttpTestServer;
    struct Connection;
    HttpExchange(HttpTestServer &server, Connection &conn, RecordedRequest request)
        : server_(server), conn_(conn), request_(std::move(request)) {}
    void head(int status, const HttpHeaderList &headers, const std::string &framing);
    bool write(std::string_view bytes);

    HttpTestServer &server_;
    Connection &conn_;
    RecordedRequest request_;
    bool answered_ = false;
    bool keepAlive_ = true;
};

using HttpHandler = std::function<void(HttpExchange &)>;

struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// Certificates made once per test program with the openssl command-line tool, in a temporary folder.
struct TestCertificates {
    static const TestCertificates &get();
    std::filesystem::path caFile; // the test CA
    TlsFiles server;              // signed by the test CA for 127.0.0.1 and localhost
    TlsFiles otherHost;           // signed by the test CA for another host name
    TlsFiles selfSigned;          // for 127.0.0.1 and localhost, signed by itself
};

class HttpTestServer {
public:
    explicit HttpTestServer(std::optional<TlsFiles> tls = std::nullopt);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer &) = delete;
    HttpTestServer &operator=(const HttpTestServer &) = delete;

    // Handler for an exact path (without the query); other paths get 404.
    void on(const std::string &path, HttpHandler handler);
    // Act as a forward proxy (plain servers only): absolute-form requests and CONNECT tunnels to
    // 127.0.0.1 or localhost are relayed, others get 502. With credentials, requests without them as Basic
    // Proxy-Authorization get 407.
    void enableProxy(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https with TLS).
    std::string url(const std::string &path = "/") const;
    std::vector<RecordedRequest> requests() const;
    int connectionCount() const { return connections_.load(); }

    // Ends every connection and waits for its thread; the destructor calls it.
    void stop();

private:
    friend class HttpExchange;
    void acceptLoop();
    void serve(HttpExchange::Connection &conn);
    void dispatch(HttpExchange &ex);
    void relay(HttpExchange &ex);
    bool waitStop(std::chrono::milliseconds duration);

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    void *sslCtx_ = nullptr; // SSL_CTX*
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};

    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    std::map<std::string, HttpHandler> handlers_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::unique_ptr<HttpExchange::Connection>> conns_;
    bool proxy_ = false;
    std::optional<std::pair<std::string, std::string>> proxyCredentials_;
};

std::string gzipCompress(std::string_view data);
std::string base64Encode(std::string_view data);
// "Basic <base64 of user:password>"
std::string basicAuthorization(const std::string &user, const std::string &password);
// Checks an "Authorization: Digest ..." header of the request (RFC 2617, MD5, qop auth or none).
bool digestAuthorizationValid(const RecordedRequest &request, const std::string &user,
                              const std::string &password, const std::string &realm);

} // namespace testsupport
