// FTP client: libcurl for direct connections (explicit TLS whenever the server offers it, with the
// certificate verified) and for the proxy logins libcurl can write; a small control-channel client of
// our own for the proxy modes that need commands before or between logins. Passive mode, binary by
// default. Never throws for network failures; passwords never appear in error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::ftp {

// The classic FTP proxy logins (the proxy at proxyHost:proxyPort, the server at host:port):
//   UserSite     [USER proxyuser, PASS proxypass,] USER user@host, PASS pass
//   Site         [USER proxyuser, PASS proxypass,] SITE host, USER user, PASS pass
//   Open         [USER proxyuser, PASS proxypass,] OPEN host, USER user, PASS pass
//   UserPass     USER user@proxyuser@host, PASS pass@proxypass
//   Transparent  [USER proxyuser, PASS proxypass,] USER user, PASS pass
// "host" carries ":port" when the port is not 21. Connections through a proxy speak clear text.
enum class ProxyMode { None, UserSite, Site, Open, UserPass, Transparent };

struct Settings {
    std::string host;
    int port = 21;
    std::string userName; // empty: "anonymous"
    std::string password;
    ProxyMode proxyMode = ProxyMode::None;
    std::string proxyHost;
    int proxyPort = 21;
    std::string proxyUserName;
    std::string proxyPassword;
    long connectTimeoutMs = 45000;
    // Longest wait for a reply or for a transfer to move (whole seconds, rounded up).
    long transferTimeoutMs = 120000;
    bool binary = true;
    // Extra CA certificates (PEM) trusted beside the system's.
    std::string caFile;
    // Refuse a direct connection when the server offers no TLS.
    bool requireTls = false;
};

struct Result {
    bool ok = false;
    // The reason (libcurl's or ours) with the server's last reply; never a password.
    std::string errorText;
};

// Bytes moved so far and the size when known (0 otherwise); false stops the transfer.
using ProgressCallback = std::function<bool(std::uint64_t position, std::uint64_t total)>;

class Client {
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Takes effect at the next connect (the current connection is closed).
    void setSettings(const Settings &settings);
    const Settings &settings() const { return settings_; }

    // Logs in (and checks the login); the working folder starts at the login folder.
    Result connect();
    void disconnect();
    bool connected() const { return connected_; }
    // True when the control connection of the last login was encrypted.
    bool usedTls() const;

    // CWD: relative to the working folder, or absolute when it starts with "/".
    Result changeDir(const std::string &dir);
    Result deleteFile(const std::string &name);
    // STOR (replacing, not appending) of a local file.
    Result putFile(const std::string &localPath, const std::string &remoteName,
                   const ProgressCallback &progress = {});
    // RETR into a new local file: an existing file is not overwritten; a failed download leaves none.
    Result getFile(const std::string &remoteName, const std::string &localPath,
                   const ProgressCallback &progress = {});
    // SIZE; -1 on any error (error set when given).
    std::int64_t fileSize(const std::string &name, Result *error = nullptr);

    struct Backend;

private:
    Result ensureConnected();

    std::unique_ptr<Backend> backend_;
    Settings settings_;
    bool connected_ = false;
};

// Masks each non-empty secret in the text with "***".
std::string maskSecrets(std::string text, const Settings &settings);

} // namespace platform::ftp
