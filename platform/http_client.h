// HTTP client over libcurl: one Client per thread, one easy handle per Client, so connections to a
// host are reused from one request to the next. Redirects and 401 challenges are not followed here:
// the caller sees the status, Location and WWW-Authenticate and decides (its rules differ from curl's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

enum class Method { Get, Head, Put, Post };

// Which scheme the credentials go out with. None keeps them back (the first request of an exchange
// learns the server's challenge); Any lets libcurl probe and pick between Basic and Digest.
enum class AuthScheme { None, Basic, Digest, Any };

// Why a request ended without a complete answer.
enum class ErrorKind {
    None,      // complete answer (any status, 4xx and 5xx included)
    NoStatus,  // no status line came, or the peer spoke something other than HTTP
    Socket,    // refused connection, failed name look-up, reset, time-out
    Tls,       // TLS handshake or certificate verification failed
    Aborted,   // the progress callback, the body sink or cancel() stopped the transfer
    SizeLimit, // the decoded body grew past Request::maxBodyBytes
    Truncated, // the answer started but was cut short (connection closed mid-body, bad chunking)
    BadUrl,    // malformed address or a scheme other than http and https
    Other,
};

const char *errorKindName(ErrorKind kind);

// Header list in arrival order with case-insensitive look-up.
class Headers {
public:
    void add(std::string name, std::string value);
    void clear() { items_.clear(); }
    bool has(std::string_view name) const;
    // First value of the name, "" when absent.
    std::string get(std::string_view name) const;
    std::vector<std::string> getAll(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>> &items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

struct Proxy {
    std::string host; // empty: no proxy
    int port = 0;
    std::string userName;
    std::string password;
    // Addresses that go direct: an item that occurs anywhere in the address without its scheme
    // (both lower-cased, the item's scheme stripped too) bypasses the proxy.
    std::vector<std::string> bypass;
};

// Bytes of the answer as they come off the wire (before decoding); total is its Content-Length, 0 while
// unknown. Returns false to stop the transfer at once (ErrorKind::Aborted).
using ProgressCallback = std::function<bool(std::uint64_t received, std::uint64_t total)>;
// Receives the (decoded) body as it arrives; returns false to stop (ErrorKind::Aborted).
using BodySink = std::function<bool(const char *data, std::size_t size)>;

struct Request {
    Method method = Method::Get;
    // Credentials inside the address are taken out before libcurl sees it; they become userName
    // and password when those are empty.
    std::string url;
    Headers headers; // Accept, Accept-Charset, If-Modified-Since, If-None-Match, Pragma, ...
    std::string userAgent;
    // Sent as Accept-Encoding ("gzip,identity") and the answer decoded; empty: not sent, no decoding.
    std::string acceptEncoding;
    std::string body; // PUT and POST
    std::string userName;
    std::string password;
    AuthScheme auth = AuthScheme::None;
    Proxy proxy;
    long connectTimeoutMs = 55000;
    // Longest silence while waiting for or reading the answer (whole seconds, rounded up).
    long readTimeoutMs = 55000;
    long totalTimeoutMs = 0; // 0: no limit on the whole transfer
    // Extra CA certificates (PEM) trusted beside the system's.
    std::string caFile;
    std::uint64_t maxBodyBytes = 0; // 0: no limit
    BodySink sink;                  // empty: the body is collected in Response::body
    ProgressCallback progress;
};

struct Response {
    long status = 0; // 0 when no status line arrived
    std::string reason;
    Headers headers;                 // of the final answer
    std::string body;                // when no sink was given
    std::string effectiveUrl;        // without credentials
    std::uint64_t bytesReceived = 0; // body bytes delivered (after decoding)
    bool decoded = false;            // the body was inflated from the Content-Encoding
    ErrorKind error = ErrorKind::None;
    std::string errorText; // libcurl's reason (or ours), never with credentials
    int curlCode = 0;

    bool ok() const { return error == ErrorKind::None; }
};

class Client {
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Performs one exchange. Never throws for network failures; they are in Response::error.
    Response perform(const Request &request);

    // Thread-safe: the running transfer stops at its next progress call (ErrorKind::Aborted); libcurl
    // makes one at least about once a second even while the peer is silent. A cancel made before a
    // transfer stops that one too: it holds until the owner calls clearCancel().
    void cancel();
    // The owner prepares a new request: earlier cancels no longer count.
    void clearCancel();

    // Drops the kept connections (the next request connects anew).
    void disconnect();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Basic when the challenge offers "Basic ", else Digest when it offers "Digest ", else None.
AuthScheme authSchemeFromChallenge(std::string_view wwwAuthenticate);

// The address without "user:password@" before the host.
std::string stripUrlCredentials(std::string_view url);
// Every address inside the text with its user information replaced by "***".
std::string maskUrlCredentials(std::string_view text);

// True when the proxy's bypass list sends the address direct.
bool isProxyBypassed(const Proxy &proxy, std::string_view url);

} // namespace platform::http
