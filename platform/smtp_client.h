// SMTP client over libcurl: one message per send, over a connection that libcurl keeps open between
// sends of one Client. STARTTLS is used whenever the server offers it (implicit TLS on port 465), and
// the server's certificate is always verified.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform::smtp {

struct Settings {
    std::string host;
    int port = 25;
    std::string userName; // empty: no AUTH
    std::string password;
    long connectTimeoutMs = 30000;
    // Longest wait for a server reply or for the upload to move (whole seconds, rounded up); 0: libcurl's.
    long readTimeoutMs = 0;
    // Extra CA certificates (PEM) trusted beside the system's.
    std::string caFile;
    // Refuse to go on in clear text when the server does not offer STARTTLS.
    bool requireTls = false;
};

struct Result {
    bool ok = false;
    // libcurl's reason with the server's last reply; never holds the password.
    std::string errorText;
    int curlCode = 0;
};

class Client {
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void setSettings(const Settings &settings);
    const Settings &settings() const { return settings_; }

    // Opens a session (greeting, EHLO, STARTTLS, AUTH) to check the settings and closes it again.
    Result connect();
    // True after a successful connect() or send(), until disconnect().
    bool connected() const { return connected_; }
    // Closes the kept connection (QUIT); the next send connects anew.
    void disconnect();

    // MAIL FROM, RCPT TO for each recipient, DATA with the prepared message (CR LF line ends; dots at
    // line starts are stuffed by libcurl). Addresses are bare ("a@b"), without angle brackets.
    Result send(const std::string &from, const std::vector<std::string> &recipients,
                const std::string &message);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Settings settings_;
    bool connected_ = false;
};

// The text with every occurrence of the secret replaced by "***".
std::string maskSecret(std::string text, const std::string &secret);

} // namespace platform::smtp
