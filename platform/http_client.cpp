/*
 * Runs blocking HTTP and HTTPS requests on one libcurl handle that is kept between calls, so
 * connections can be reused. Client::perform moves credentials out of the address, turns away
 * other schemes and ".invalid" hosts before any network use, then sets every option afresh and
 * starts the transfer. Meanwhile onHeader, onWrite and onProgress fill the Response through a
 * Transfer on perform's stack and note there why they stopped. Afterwards perform turns these
 * notes and libcurl's code into one ErrorKind and a text with secrets masked. The cancel flag
 * outlasts a request until clearCancel.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace platform::http {

namespace {

// The cast to unsigned char matters: tolower is undefined for a negative char, which bytes above
// 0x7f can be.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Line ends are cut at the back only, which is where a header line carries them. The result is a
// view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void globalInit() {
    // If the initialisation throws, the flag stays unset and the next Client tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("curl_global_init failed");
    });
}

// Position and length of the "user:password" part of the address starting at `from` (just after
// "://"), or npos when the authority has none.
struct UserInfo {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0; // index of the '@'
};

// The authority ends at a slash, query or fragment, and also at quotes, angle brackets and white
// space, because maskUrlCredentials runs this over whole sentences.
UserInfo findUserInfo(std::string_view text, std::size_t from) {
    std::size_t stop = from;
    while (stop < text.size()) {
        char c = text[stop];
        if (c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' ||
            std::isspace(static_cast<unsigned char>(c)))
            break;
        ++stop;
    }
    std::size_t at = text.substr(from, stop - from).rfind('@');
    if (at == std::string_view::npos)
        return {};
    return {from, from + at};
}

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must be there and be hexadecimal, otherwise the "%" is kept as text:
        // "p%40ss" gives "p@ss" (4 * 16 + 0 = 64), while "100%" stays unchanged. A "+" is not
        // turned into a blank.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string_view withoutScheme(std::string_view s) {
    auto p = s.find("://");
    return p == std::string_view::npos ? s : s.substr(p + 3);
}

// The status tells two cases apart where libcurl's code does not: with none read yet a broken
// answer is NoStatus, after one it is Truncated.
ErrorKind classify(CURLcode rc, long status) {
    switch (rc) {
    case CURLE_OK:
        return ErrorKind::None;
    case CURLE_URL_MALFORMAT:
        return ErrorKind::BadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: // the scheme was checked before: this is an HTTP/0.9 answer
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
        return status == 0 ? ErrorKind::NoStatus : ErrorKind::Truncated;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // The connect, silence and total time limits set in perform all end with this code.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_INTERFACE_FAILED:
        return ErrorKind::Socket;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return status == 0 ? ErrorKind::NoStatus : ErrorKind::Truncated;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return ErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
        return ErrorKind::Aborted;
    // CURLE_WRITE_ERROR needs no case for onWrite: whenever it returns 0 it has set a flag in
    // Transfer, and perform looks at those flags before it calls classify.
    default:
        return ErrorKind::Other;
    }
}

// Host part of an http(s) address, lower-cased, without a trailing dot.
std::string hostOf(std::string_view url) {
    auto p = url.find("://");
    if (p == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(p + 3);
    // The path is cut off first, so that an "@" or ":" in it cannot be taken for part of the
    // authority.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    // An IPv6 address keeps its brackets and loses the port: "[::1]:8080" gives "[::1]". Without a
    // closing bracket npos + 1 wraps to 0 and the host is empty.
    if (!rest.empty() && rest.front() == '[')
        return lower(rest.substr(0, rest.find(']') + 1));
    std::string host = lower(rest.substr(0, rest.find(':')));
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

// Names under ".invalid" never resolve (RFC 6761); answering that here keeps the look-up on this machine.
bool isInvalidName(const std::string &host) {
    // ".invalid" has eight characters and the dot is part of the comparison, so "a.invalid"
    // matches and "notinvalid" does not.
    return host == "invalid" || (host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0);
}

bool curlDecodes(std::string_view encoding) {
    std::string e = lower(trim(encoding));
    if (e == "gzip" || e == "x-gzip" || e == "deflate")
        return true;
    // Most answers name no encoding; the version record is built afresh on every call.
    if (e != "br" && e != "zstd")
        return false;
    // Brotli and zstd are optional when libcurl is built, so the library in use is asked.
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    if (e == "br")
        return (info->features & CURL_VERSION_BROTLI) != 0;
    if (e == "zstd")
        return (info->features & CURL_VERSION_ZSTD) != 0;
    return false;
}

} // namespace

const char *errorKindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::None:
        return "none";
    case ErrorKind::NoStatus:
        return "no status";
    case ErrorKind::Socket:
        return "socket";
    case ErrorKind::Tls:
        return "tls";
    case ErrorKind::Aborted:
        return "aborted";
    case ErrorKind::SizeLimit:
        return "size limit";
    case ErrorKind::Truncated:
        return "truncated";
    case ErrorKind::BadUrl:
        return "bad url";
    case ErrorKind::Other:
        return "other";
    }
    // Reached for a value outside the enumeration; without a default label a compiler can warn
    // when a new kind has no name here.
    return "?";
}

// ---- Headers

void Headers::add(std::string name, std::string value) {
    // Nothing is replaced: repeated names stay side by side in the order they were added, which
    // getAll relies on.
    items_.emplace_back(std::move(name), std::move(value));
}

bool Headers::has(std::string_view name) const {
    return std::any_of(items_.begin(), items_.end(), [&](const auto &h) { return iequals(h.first, name); });
}

std::string Headers::get(std::string_view name) const {
    // The first match wins. An absent header and an empty one both give "", so use has to tell
    // them apart.
    for (const auto &h : items_)
        if (iequals(h.first, name))
            return h.second;
    return {};
}

std::vector<std::string> Headers::getAll(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto &h : items_)
        if (iequals(h.first, name))
            out.push_back(h.second);
    return out;
}

// ---- address helpers

std::string stripUrlCredentials(std::string_view url) {
    // Text without "://" comes back unchanged, even if it contains an "@".
    auto p = url.find("://");
    if (p == std::string_view::npos)
        return std::string(url);
    UserInfo ui = findUserInfo(url, p + 3);
    if (ui.begin == std::string_view::npos)
        return std::string(url);
    std::string out(url.substr(0, ui.begin));
    out += url.substr(ui.end + 1);
    return out;
}

std::string maskUrlCredentials(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto p = text.find("://", pos);
        if (p == std::string_view::npos)
            break;
        UserInfo ui = findUserInfo(text, p + 3);
        // Nothing to hide here, but a later address in the same text may have something, so copy
        // past the "://" and go on.
        if (ui.begin == std::string_view::npos) {
            out += text.substr(pos, p + 3 - pos);
            pos = p + 3;
            continue;
        }
        out += text.substr(pos, ui.begin - pos);
        out += "***";
        pos = ui.end; // keeps the '@'
    }
    out += text.substr(pos);
    return out;
}

bool isProxyBypassed(const Proxy &proxy, std::string_view url) {
    std::string address = lower(withoutScheme(url));
    for (const auto &raw : proxy.bypass) {
        std::string item = lower(withoutScheme(trim(raw)));
        if (!item.empty() && address.find(item) != std::string::npos)
            return true;
    }
    return false;
}

AuthScheme authSchemeFromChallenge(std::string_view challenge) {
    // Basic is looked for first, so it wins when a challenge offers both.
    if (challenge.find("Basic ") != std::string_view::npos)
        return AuthScheme::Basic;
    if (challenge.find("Digest ") != std::string_view::npos)
        return AuthScheme::Digest;
    return AuthScheme::None;
}

// ---- Client

struct Client::Impl {
    // Owns the connection cache; replaced by disconnect, freed by the destructor.
    CURL *easy = nullptr;
    std::atomic<bool> cancelled{false};
    // libcurl writes its error text through a pointer to this array, so it has to live as long as
    // the handle uses it.
    char errbuf[CURL_ERROR_SIZE] = {};

    Impl() {
        // Must come before the first handle is made. Either step can throw, so constructing a
        // Client can too.
        globalInit();
        easy = curl_easy_init();
        if (!easy)
            throw std::runtime_error("curl_easy_init failed");
    }
    ~Impl() {
        if (easy)
            curl_easy_cleanup(easy);
    }
};

namespace {

// What the callbacks of one request share. The pointers are borrowed from perform and hold for
// that call alone.
struct Transfer {
    const Request *request = nullptr;
    Response *response = nullptr;
    std::atomic<bool> *cancelled = nullptr;
    CURL *easy = nullptr;
    // These two flags keep the reason for a stop, since libcurl reports merely that a callback
    // failed.
    bool sizeExceeded = false;
    bool stoppedByCaller = false;
    bool firstWrite = true;
    std::string failure;                                      // what a callback threw
    // Gathered here and moved into the Response after the transfer, so headers of interim answers
    // are not mixed in.
    std::vector<std::pair<std::string, std::string>> headers; // of the answer being read
};

size_t onHeader(char *data, size_t size, size_t count, void *user) {
    // The data has no terminating zero, so the length limits the view. Returning anything but n
    // would make libcurl fail the transfer, so lines that are of no use are accepted as well.
    auto *t = static_cast<Transfer *>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    Response &r = *t->response;
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new answer (after a 100 Continue, an authentication round or a proxy's CONNECT).
        t->headers.clear();
        r.reason.clear();
        r.status = 0;
        std::string_view rest = trim(line);
        auto sp = rest.find(' ');
        if (sp != std::string_view::npos) {
            rest = rest.substr(sp + 1);
            // "HTTP/1.1 404 Not Found" leaves "404 Not Found" here, giving 404 and "Not Found".
            // "HTTP/2 200" has no second blank: the whole rest is the code and the reason stays
            // empty.
            auto sp2 = rest.find(' ');
            std::string_view code = rest.substr(0, sp2);
            long v = 0;
            for (char c : code)
                if (c >= '0' && c <= '9')
                    v = v * 10 + (c - '0');
            r.status = v;
            if (sp2 != std::string_view::npos)
                r.reason = std::string(trim(rest.substr(sp2 + 1)));
        }
        return n;
    }
    std::string_view body = trim(line);
    if (body.empty())
        return n;
    // Tested on the raw line, because trim has already taken the leading blank off body.
    if ((line[0] == ' ' || line[0] == '\t') && !t->headers.empty()) {
        // Folded continuation of the previous header.
        t->headers.back().second += ' ';
        t->headers.back().second += body;
        return n;
    }
    auto colon = body.find(':');
    if (colon == std::string_view::npos)
        return n;
    t->headers.emplace_back(std::string(trim(body.substr(0, colon))),
                            std::string(trim(body.substr(colon + 1))));
    return n;
}

size_t onWrite(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    std::size_t n = size * count;
    // Returning less than n makes libcurl end the transfer; the flag set beside it tells perform
    // why.
    if (t->cancelled->load(std::memory_order_relaxed)) {
        t->stoppedByCaller = true;
        return 0;
    }
    const Request &q = *t->request;
    Response &r = *t->response;
    if (t->firstWrite) {
        t->firstWrite = false;
        curl_off_t declared = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        // An answer that declares too much is refused before any of it is stored. The length is -1
        // when unknown, and a limit of 0 means none.
        if (q.maxBodyBytes && declared > 0 && static_cast<std::uint64_t>(declared) > q.maxBodyBytes) {
            t->sizeExceeded = true;
            return 0;
        }
        // Reserving saves repeated growth, but a mere declaration gets less than 64 MiB; larger
        // bodies grow as data arrives.
        if (!q.sink && declared > 0 && static_cast<std::uint64_t>(declared) < (64u << 20))
            r.body.reserve(static_cast<std::size_t>(declared));
    }
    // The declared length may be missing or count compressed bytes, so the running total is
    // checked too. With a limit of 100 and 90 received, a block of 20 ends the transfer and is not
    // delivered; exactly 100 is allowed.
    if (q.maxBodyBytes && r.bytesReceived + n > q.maxBodyBytes) {
        t->sizeExceeded = true;
        return 0;
    }
    // An exception must not unwind through libcurl's C frames: it ends the transfer instead.
    try {
        if (q.sink) {
            if (!q.sink(data, n)) {
                t->stoppedByCaller = true;
                return 0;
            }
        } else {
            r.body.append(data, n);
        }
    } catch (const std::exception &e) {
        t->stoppedByCaller = true;
        t->failure = e.what();
        return 0;
    }
    // Counted after delivery, so a refused block does not show in the total.
    r.bytesReceived += n;
    return n;
}

// libcurl also calls this while no data moves, so a cancel is noticed on a silent connection,
// where onWrite would not run. A non-zero return aborts; the total is 0 while unknown.
int onProgress(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto *t = static_cast<Transfer *>(user);
    if (t->cancelled->load(std::memory_order_relaxed)) {
        t->stoppedByCaller = true;
        return 1;
    }
    try {
        if (t->request->progress &&
            !t->request->progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal))) {
            t->stoppedByCaller = true;
            return 1;
        }
    } catch (const std::exception &e) {
        t->stoppedByCaller = true;
        t->failure = e.what();
        return 1;
    }
    return 0;
}

struct SList {
    curl_slist *list = nullptr;
    ~SList() {
        if (list)
            curl_slist_free_all(list);
    }
    // libcurl copies the line. On failure it returns null and leaves the old list intact, so the
    // list is not overwritten before the throw and the destructor can still free it.
    void add(const std::string &line) {
        curl_slist *next = curl_slist_append(list, line.c_str());
        if (!next)
            throw std::bad_alloc();
        list = next;
    }
};

std::string scrub(std::string text, const std::string &secret) {
    // Addresses are masked first, then the secret wherever it stands alone. That search goes on
    // after the three stars, so it cannot find its own replacement.
    text = maskUrlCredentials(text);
    // Short secrets would mask ordinary words; addresses never carry them (see perform).
    if (secret.size() >= 4)
        for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 3))
            text.replace(p, secret.size(), "***");
    return text;
}

} // namespace

Client::Client() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;

// Touches the atomic flag and not the handle, so another thread may call it while perform runs.
// The callbacks pick it up.
void Client::cancel() {
    impl_->cancelled.store(true);
}

// perform does not reset the flag; without this call the next transfer is stopped too.
void Client::clearCancel() {
    impl_->cancelled.store(false);
}

void Client::disconnect() {
    // The new handle is made first, so a failure leaves the client with its old one. Cleaning up
    // the old handle closes its cached connections.
    CURL *fresh = curl_easy_init();
    if (!fresh)
        throw std::runtime_error("curl_easy_init failed");
    curl_easy_cleanup(impl_->easy);
    impl_->easy = fresh;
}

Response Client::perform(const Request &q) {
    Response r;

    // Credentials never travel inside the address: libcurl would echo it in its effective URL.
    std::string userName = q.userName, password = q.password;
    std::string url(trim(q.url));
    if (auto p = url.find("://"); p != std::string::npos) {
        UserInfo ui = findUserInfo(url, p + 3);
        if (ui.begin != std::string::npos) {
            std::string_view info = std::string_view(url).substr(ui.begin, ui.end - ui.begin);
            // Credentials given in the request win; those in the address are then dropped unused.
            if (userName.empty() && password.empty()) {
                auto colon = info.find(':');
                // Split before decoding, so an encoded colon stays in the name: "a%3Ab:c" gives
                // user "a:b" and password "c".
                userName = percentDecode(info.substr(0, colon));
                if (colon != std::string_view::npos)
                    password = percentDecode(info.substr(colon + 1));
            }
            // info is a view into url, so it must not be used after this assignment.
            url = stripUrlCredentials(url);
        }
    }
    // Set early, so that the refusals below report an address too, already without credentials.
    r.effectiveUrl = url;

    // Only http and https, whatever else the address contains ("file:///etc/passwd?http://").
    auto schemeEnd = url.find("://");
    std::string scheme = schemeEnd == std::string::npos ? std::string() : lower(url.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") {
        r.error = ErrorKind::BadUrl;
        r.curlCode = CURLE_UNSUPPORTED_PROTOCOL;
        r.errorText = scheme.empty() ? "No http or https scheme in the address"
                                     : "Protocol \"" + scrub(scheme, password) + "\" not supported";
        return r;
    }

    // A proxy needs both a host and a positive port; otherwise the connection is direct.
    bool viaProxy = !q.proxy.host.empty() && q.proxy.port > 0 && !isProxyBypassed(q.proxy, url);
    std::string host =
        viaProxy
            ? hostOf(q.proxy.host.find("://") == std::string::npos ? "http://" + q.proxy.host : q.proxy.host)
            : hostOf(url);
    if (isInvalidName(host)) {
        r.error = ErrorKind::Socket;
        r.curlCode = viaProxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST;
        r.errorText = std::string(viaProxy ? "Could not resolve proxy: " : "Could not resolve host: ") + host;
        return r;
    }

    CURL *h = impl_->easy;
    curl_easy_reset(h); // keeps the connection cache
    // An old message would otherwise be reported for a failure that writes none.
    impl_->errbuf[0] = 0;

    Transfer t;
    t.request = &q;
    t.response = &r;
    t.cancelled = &impl_->cancelled;
    t.easy = h;

    SList headers;
    // For libcurl "Name:" without a value means leaving out its own header of that name.
    for (const auto &[name, value] : q.headers.items())
        headers.add(value.empty() ? name + ":" : name + ": " + value);
    // Suppresses "Expect: 100-continue", so the body is sent without waiting for an interim
    // answer.
    if (q.method == Method::Post || q.method == Method::Put)
        headers.add("Expect:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect comes back to the caller as an ordinary answer with its 3xx status.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time limits, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errbuf);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!q.caFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, q.caFile.c_str());

    if (q.connectTimeoutMs > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, q.connectTimeoutMs);
    if (q.readTimeoutMs > 0) {
        // Less than one byte a second for that long counts as silence.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Whole seconds, rounded up: 1500 ms gives 2499 / 1000 = 2. Rounded down, anything below
        // 1000 would be 0, which turns the check off.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (q.readTimeoutMs + 999) / 1000);
    }
    if (q.totalTimeoutMs > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, q.totalTimeoutMs);

    switch (q.method) {
    case Method::Get:
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        break;
    case Method::Head:
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        break;
    case Method::Put:
        // PUT sends its body the way POST does, with just the method name replaced.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        [[fallthrough]];
    case Method::Post:
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy the body, so q.body must stay unchanged until the transfer ends.
        // The explicit size lets it contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, q.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(q.body.size()));
        break;
    }
    if (headers.list)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    if (!q.userAgent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, q.userAgent.c_str());
    if (!q.acceptEncoding.empty())
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, q.acceptEncoding.c_str());

    if (q.auth != AuthScheme::None && (!userName.empty() || !password.empty())) {
        // With both bits set libcurl waits for the server's challenge before choosing, so onHeader
        // can see more than one answer.
        long mask = q.auth == AuthScheme::Basic    ? CURLAUTH_BASIC
                    : q.auth == AuthScheme::Digest ? CURLAUTH_DIGEST
                                                   : (CURLAUTH_BASIC | CURLAUTH_DIGEST);
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, mask);
        // Name and password are set separately, so a colon in the name is not taken for the
        // separator.
        curl_easy_setopt(h, CURLOPT_USERNAME, userName.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }

    if (viaProxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, q.proxy.host.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(q.proxy.port));
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(h, CURLOPT_NOPROXY, ""); // the environment's no_proxy does not apply
        if (!q.proxy.userName.empty() || !q.proxy.password.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, q.proxy.userName.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, q.proxy.password.c_str());
        }
    } else {
        // An empty proxy also keeps the environment's http_proxy and all_proxy out.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress is off by default; without this onProgress would not be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(h);
    r.curlCode = rc;

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // When a proxy refuses the CONNECT there is no answer from the server, and the proxy's status,
    // such as 407, is reported instead.
    if (code == 0)
        curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &code);
    if (code != 0)
        r.status = code;
    // Without a status there was no usable answer, so reason and headers stay empty.
    if (r.status == 0)
        r.reason.clear();
    else
        for (auto &[name, value] : t.headers)
            r.headers.add(std::move(name), std::move(value));
    char *eff = nullptr;
    // The string belongs to the handle; stripUrlCredentials makes the copy that is kept.
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
        r.effectiveUrl = stripUrlCredentials(eff);
    // Tells the caller that the body no longer matches its Content-Encoding. The headers must have
    // been moved into r by now.
    r.decoded = !q.acceptEncoding.empty() && r.status != 0 && q.method != Method::Head &&
                curlDecodes(r.headers.get("Content-Encoding"));

    // The callbacks' own reasons come first, because rc then says no more than that a write failed
    // or a callback aborted.
    if (t.sizeExceeded) {
        r.error = ErrorKind::SizeLimit;
        r.errorText = "Answer larger than " + std::to_string(q.maxBodyBytes) + " bytes";
    } else if (t.stoppedByCaller) {
        r.error = ErrorKind::Aborted;
        r.errorText =
            t.failure.empty() ? "Transfer aborted" : "Transfer aborted: " + scrub(t.failure, password);
    } else if (rc != CURLE_OK) {
        r.error = classify(rc, r.status);
        // libcurl does not fill the buffer for every failure, so its general text for the code
        // stands in.
        std::string text = impl_->errbuf[0] ? impl_->errbuf : curl_easy_strerror(rc);
        r.errorText = scrub(text, password);
        if (!q.proxy.password.empty())
            r.errorText = scrub(r.errorText, q.proxy.password);
    }
    // The callbacks point into this frame.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    // The list is freed when this function returns, so the handle must not keep pointing to it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    return r;
}

} // namespace platform::http
