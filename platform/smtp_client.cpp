/*
 * Sends mail through libcurl. Both connect() and send() run Impl::prepare, which checks the host
 * and sets the shared options, then curl_easy_perform, then finish, which turns the curl code, the
 * error buffer and the last server reply into a Result. connect() uses a handle of its own, while
 * send() reuses the one in Impl so that libcurl can keep the connection. The Exchange in Impl
 * serves both: the debug callback writes the last reply into it and the read callback takes the
 * message from it, so a Client can run one transfer at a time.
 */
#include "platform/smtp_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace platform::smtp {

namespace {

// call_once lets one thread initialise libcurl while others wait. When the initialisation throws,
// the flag stays unset and the next Client tries again.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("curl_global_init failed");
    });
}

// Adds the extra CA file to the store libcurl already filled with the system's certificates.
CURLcode addCaFile(CURL *, void *sslCtx, void *file) {
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslCtx));
    // A result other than CURLE_OK makes libcurl give up the connection, so an unreadable CA file
    // fails the transfer instead of being ignored. The store belongs to the SSL_CTX and is not
    // freed here.
    if (!store || X509_STORE_load_file(store, static_cast<const char *>(file)) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// An envelope address or host name must not be able to end the command it is sent in.
bool safeToken(const std::string &s) {
    // With a signed char, UTF-8 bytes would be negative and fail the test against 0x20. An empty
    // string passes, which lets send() accept an empty sender ("<>"); host and recipients are
    // tested for emptiness by their callers.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == ' ')
            return false;
    return true;
}

// Rounds up so that a short limit does not become 0, which prepare() takes as "not set": 1 ms
// gives 1, 1000 gives 1, 1001 gives 2.
long wholeSeconds(long ms) {
    return ms <= 0 ? 0 : (ms + 999) / 1000;
}

struct Exchange {
    std::string lastReply; // server's last reply line
    // Points at the caller's message without copying it, so it is usable only while send() runs.
    const std::string *body = nullptr;
    std::size_t offset = 0;
};

int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    if (type == CURLINFO_HEADER_IN) {
        std::string line(data, size);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (!line.empty())
            static_cast<Exchange *>(user)->lastReply = line;
    }
    return 0;
}

// Returns 0 once offset has reached the end of the body, which tells libcurl that the upload is
// complete.
size_t onRead(char *buffer, size_t size, size_t count, void *user) {
    auto *ex = static_cast<Exchange *>(user);
    std::size_t n = std::min(size * count, ex->body->size() - ex->offset);
    std::memcpy(buffer, ex->body->data() + ex->offset, n);
    ex->offset += n;
    return n;
}

} // namespace

std::string maskSecret(std::string text, const std::string &secret) {
    // An empty secret is found at any position, so the loop below would insert asterisks without
    // end.
    if (secret.empty())
        return text;
    // The search resumes 3 characters on, behind the inserted asterisks, so a secret made of
    // asterisks cannot match its own replacement.
    for (std::size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 3))
        text.replace(p, secret.size(), "***");
    return text;
}

struct Client::Impl {
    CURL *handle = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Exchange exchange;

    Impl() {
        globalInit();
        handle = curl_easy_init();
        if (!handle)
            throw std::runtime_error("curl_easy_init failed");
    }
    ~Impl() { curl_easy_cleanup(handle); }

    // Options common to connect() and send(); false with the error set when the settings are unusable.
    bool prepare(CURL *h, const Settings &s, Result &result) {
        if (s.host.empty() || !safeToken(s.host) || s.host.find_first_of("/@?#") != std::string::npos) {
            result.errorText = "Invalid SMTP server name";
            return false;
        }
        int port = s.port > 0 ? s.port : 25;
        // A colon means an IPv6 address, which a URL needs in brackets: "::1" becomes "[::1]".
        std::string host =
            s.host.find(':') != std::string::npos && s.host.front() != '[' ? "[" + s.host + "]" : s.host;
        // Port 465 speaks TLS from the first byte; elsewhere STARTTLS when offered.
        std::string url = (port == 465 ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
        errorBuffer[0] = 0;
        exchange = Exchange{};
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_USE_SSL,
                         s.requireTls ? static_cast<long>(CURLUSESSL_ALL)
                                      : static_cast<long>(CURLUSESSL_TRY));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!s.caFile.empty()) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addCaFile);
            // libcurl copies string options but keeps this one as a bare pointer, so the settings
            // must stay alive until the transfer is over.
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, s.caFile.c_str());
        }
        if (!s.userName.empty()) {
            curl_easy_setopt(h, CURLOPT_USERNAME, s.userName.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
        }
        if (s.connectTimeoutMs > 0)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, s.connectTimeoutMs);
        if (long secs = wholeSeconds(s.readTimeoutMs); secs > 0) {
            curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs);
        }
        // libcurl calls the debug function only in verbose mode, and without it lastReply would
        // stay empty.
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &exchange);
        return true;
    }

    Result finish(CURLcode rc, const Settings &s) {
        Result r;
        r.curlCode = rc;
        r.ok = rc == CURLE_OK;
        if (!r.ok) {
            std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
            if (!exchange.lastReply.empty() && text.find(exchange.lastReply) == std::string::npos)
                text += " (" + exchange.lastReply + ")";
            // Masking comes last so that it also covers the server's reply, which may repeat what
            // was sent.
            r.errorText = maskSecret(text, s.password);
        }
        return r;
    }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

void Client::setSettings(const Settings &settings) {
    settings_ = settings;
    // The kept connection was opened with the former host and login.
    disconnect();
}

Result Client::connect() {
    CURL *probe = curl_easy_init();
    if (!probe)
        return Result{false, "curl_easy_init failed", 0};
    Result r;
    if (impl_->prepare(probe, settings_, r)) {
        curl_easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L);
        r = impl_->finish(curl_easy_perform(probe), settings_);
    }
    curl_easy_cleanup(probe);
    connected_ = r.ok;
    return r;
}

void Client::disconnect() {
    curl_easy_cleanup(impl_->handle);
    impl_->handle = curl_easy_init();
    connected_ = false;
    if (!impl_->handle)
        throw std::runtime_error("curl_easy_init failed");
}

Result Client::send(const std::string &from, const std::vector<std::string> &recipients,
                    const std::string &message) {
    Result r;
    if (!safeToken(from)) {
        r.errorText = "Invalid sender address";
        return r;
    }
    if (recipients.empty()) {
        r.errorText = "No recipient";
        return r;
    }
    for (const auto &to : recipients)
        if (to.empty() || !safeToken(to)) {
            r.errorText = "Invalid recipient address";
            return r;
        }
    CURL *h = impl_->handle;
    // Clears the options of the previous send but keeps the open connection, which is what makes
    // reuse possible.
    curl_easy_reset(h);
    if (!impl_->prepare(h, settings_, r))
        return r;
    std::string mailFrom = "<" + from + ">";
    curl_slist *rcpt = nullptr;
    for (const auto &to : recipients)
        rcpt = curl_slist_append(rcpt, ("<" + to + ">").c_str());
    // Must follow prepare(), which replaces the whole Exchange and would clear this pointer.
    impl_->exchange.body = &message;
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &impl_->exchange);
    CURLcode rc = curl_easy_perform(h);
    // libcurl does not copy the list, so it is freed only after the transfer.
    curl_slist_free_all(rcpt);
    r = impl_->finish(rc, settings_);
    connected_ = r.ok;
    return r;
}

} // namespace platform::smtp
