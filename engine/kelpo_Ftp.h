// Thin FTP wrapper for the synchroniser: every failure becomes an error text, nothing is raised.
#pragma once

#include "platform/ftp_client.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kelpo {

// workMode: 0 reading (download), 1 writing (upload). A handler may raise (EAbort to stop): the
// transfer then fails with the exception's message.
using TFtpWorkEvent = std::function<void(int workMode, std::int64_t workCount)>;
using TFtpWorkBeginEvent = std::function<void(int workMode, std::int64_t workCountMax)>;

class Tkelpo_Ftp {
public:
    Tkelpo_Ftp();
    ~Tkelpo_Ftp();
    Tkelpo_Ftp(const Tkelpo_Ftp &) = delete;
    Tkelpo_Ftp &operator=(const Tkelpo_Ftp &) = delete;

    // Connects or disconnects when the state differs; a failed connect leaves the reason in LastStatus().
    void SetConnected(bool value);
    bool Connected() const { return client_.connected(); }

    void SetHost(const std::string &host); // a leading "ftp://" (any case) is removed
    void SetPort(int port);
    void SetUserName(const std::string &userName);
    void SetPassword(const std::string &password);

    bool ChangeDir(const std::string &dir, std::string &error);
    bool DeleteFile(const std::string &name, std::string &error);
    bool PutFile(const std::string &localFile, std::string &error, const std::string &remoteName);
    bool GetFile(const std::string &remoteName, const std::string &localFile, std::string &error);
    std::int64_t FileSize(const std::string &name); // -1 on any error

    void SetTransferType(int type); // 0 ASCII, 1 binary; other values ignored
    int TransferType() const { return settings_.binary ? 1 : 0; }
    // 0 none, 1 user-site, 2 site, 3 open, 4 user-pass, 5 transparent; other values leave the mode.
    void SetProxyType(std::uint8_t type);
    std::uint8_t ProxyType() const { return proxyType_; }
    void SetProxyHost(const std::string &host);
    void SetProxyPort(int port);
    void SetProxyUserName(const std::string &userName);
    void SetProxyPassword(const std::string &password);

    // Milliseconds. A transfer time-out below kMinTransferTimeoutMs is raised to it.
    void SetTransferTimeout(int ms);
    void SetConnectTimeout(int ms);
    int TransferTimeout() const { return static_cast<int>(settings_.transferTimeoutMs); }
    static constexpr int kMinTransferTimeoutMs = 10000;

    void SetOnWork(TFtpWorkEvent handler) { onWork_ = std::move(handler); }
    void SetOnWorkBegin(TFtpWorkBeginEvent handler) { onWorkBegin_ = std::move(handler); }

    // Extra CA certificates (PEM) trusted for explicit TLS.
    void SetCaFile(const std::string &file);

    // The last status text reported by the client (its last failure, "" after a success).
    const std::string &LastStatus() const { return lastStatus_; }

private:
    void apply();
    platform::ftp::ProgressCallback progress(int workMode, std::int64_t knownTotal, std::string &raised);
    bool finish(const platform::ftp::Result &r, const std::string &raised, std::string &error);

    platform::ftp::Client client_;
    platform::ftp::Settings settings_;
    std::uint8_t proxyType_ = 0;
    std::string lastStatus_;
    TFtpWorkEvent onWork_;
    TFtpWorkBeginEvent onWorkBegin_;
};

} // namespace kelpo
