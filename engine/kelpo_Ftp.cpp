/*
 * Runs FTP commands through a platform client and turns their outcome into true or false plus an
 * error text. The connection setters edit one settings struct and hand the whole of it to the
 * client through apply(), so they can be called in any order. Commands pass the client's result to
 * finish(), which fills the caller's error and the last status. Uploads and downloads also build a
 * callback with progress(), which drives the work hooks while the transfer runs.
 */
#include "kelpo_Ftp.h"

#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>

namespace kelpo {

Tkelpo_Ftp::Tkelpo_Ftp() {
    settings_.binary = true;
    settings_.transferTimeoutMs = 120000;
    settings_.connectTimeoutMs = 45000;
    apply();
}

Tkelpo_Ftp::~Tkelpo_Ftp() {
    try {
        // An exception leaving a destructor would end the process, so a failed disconnect is
        // swallowed.
        client_.disconnect();
    } catch (...) {
    }
}

// New values take effect at the next connect (the client connects again on its next command).
void Tkelpo_Ftp::apply() {
    client_.setSettings(settings_);
}

void Tkelpo_Ftp::SetConnected(bool value) {
    try {
        // Asking for the present state does nothing and leaves the last status as it was; a
        // successful disconnect leaves it too.
        if (value == client_.connected())
            return;
        if (value) {
            auto r = client_.connect();
            lastStatus_ = r.ok ? std::string() : r.errorText;
        } else {
            client_.disconnect();
        }
    } catch (const std::exception &e) {
        lastStatus_ = e.what();
    }
}

void Tkelpo_Ftp::SetHost(const std::string &host) {
    std::string h = host;
    if (h.size() >= 6) {
        std::string prefix = h.substr(0, 6);
        for (char &c : prefix)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefix == "ftp://")
            h.erase(0, 6);
    }
    settings_.host = h;
    apply();
}

void Tkelpo_Ftp::SetPort(int port) {
    settings_.port = port;
    apply();
}

void Tkelpo_Ftp::SetUserName(const std::string &userName) {
    settings_.userName = userName;
    apply();
}

void Tkelpo_Ftp::SetPassword(const std::string &password) {
    settings_.password = password;
    apply();
}

void Tkelpo_Ftp::SetTransferType(int type) {
    if (type != 0 && type != 1)
        return;
    settings_.binary = type == 1;
    apply();
}

void Tkelpo_Ftp::SetProxyType(std::uint8_t type) {
    using platform::ftp::ProxyMode;
    static const ProxyMode modes[] = {ProxyMode::None, ProxyMode::UserSite, ProxyMode::Site,
                                      ProxyMode::Open, ProxyMode::UserPass, ProxyMode::Transparent};
    // Must come before the table lookup: the table has six entries, so 5 is the last valid index.
    if (type > 5)
        return;
    proxyType_ = type;
    settings_.proxyMode = modes[type];
    apply();
}

void Tkelpo_Ftp::SetProxyHost(const std::string &host) {
    settings_.proxyHost = host;
    apply();
}

void Tkelpo_Ftp::SetProxyPort(int port) {
    settings_.proxyPort = port;
    apply();
}

void Tkelpo_Ftp::SetProxyUserName(const std::string &userName) {
    settings_.proxyUserName = userName;
    apply();
}

void Tkelpo_Ftp::SetProxyPassword(const std::string &password) {
    settings_.proxyPassword = password;
    apply();
}

// Callers have passed a few hundred milliseconds here, which ends every transfer at the first pause
// of a slow link; a floor of seconds keeps the time-out a guard against a dead server only.
void Tkelpo_Ftp::SetTransferTimeout(int ms) {
    settings_.transferTimeoutMs = ms < kMinTransferTimeoutMs ? kMinTransferTimeoutMs : ms;
    apply();
}

void Tkelpo_Ftp::SetConnectTimeout(int ms) {
    // Zero or a negative value brings back the constructor's default, so 0 cannot be used to mean
    // "no limit".
    settings_.connectTimeoutMs = ms > 0 ? ms : 45000;
    apply();
}

void Tkelpo_Ftp::SetCaFile(const std::string &file) {
    settings_.caFile = file;
    apply();
}

// The client's progress, handed to the work hooks. An exception of a hook cannot cross libcurl: it
// is kept, the transfer stopped, and its message becomes the error text.
platform::ftp::ProgressCallback Tkelpo_Ftp::progress(int workMode, std::int64_t knownTotal,
                                                     std::string &raised) {
    // Shared, not captured by value, so that copies of the callback agree on whether the begin
    // hook has run. The raised string is captured by reference and must outlive the transfer.
    auto begun = std::make_shared<bool>(false);
    return [this, workMode, knownTotal, begun, &raised](std::uint64_t position, std::uint64_t total) {
        try {
            if (!*begun) {
                *begun = true;
                // Runs on the first progress report, before the first work hook. A known total
                // wins, even 0; with -1 the total from that first report is used.
                if (onWorkBegin_)
                    onWorkBegin_(workMode, knownTotal >= 0 ? knownTotal : static_cast<std::int64_t>(total));
            }
            if (onWork_)
                onWork_(workMode, static_cast<std::int64_t>(position));
            return true;
        } catch (const std::exception &e) {
            raised = e.what();
        } catch (...) {
            raised = "Operation aborted";
        }
        return false;
    };
}

bool Tkelpo_Ftp::finish(const platform::ftp::Result &r, const std::string &raised, std::string &error) {
    if (r.ok) {
        lastStatus_.clear();
        return true;
    }
    // A hook's message goes to the caller, while the last status keeps the client's own text, so
    // the two can differ after a stopped transfer.
    error = raised.empty() ? r.errorText : raised;
    lastStatus_ = r.errorText;
    return false;
}

bool Tkelpo_Ftp::ChangeDir(const std::string &dir, std::string &error) {
    error.clear();
    try {
        return finish(client_.changeDir(dir), {}, error);
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

bool Tkelpo_Ftp::DeleteFile(const std::string &name, std::string &error) {
    error.clear();
    try {
        return finish(client_.deleteFile(name), {}, error);
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

bool Tkelpo_Ftp::PutFile(const std::string &localFile, std::string &error, const std::string &remoteName) {
    error.clear();
    try {
        std::error_code ec;
        // The error_code overload does not throw when the size cannot be read; -1 then lets
        // progress() fall back to the client's total.
        auto size = std::filesystem::file_size(localFile, ec);
        std::string raised;
        auto cb = progress(1, ec ? -1 : static_cast<std::int64_t>(size), raised);
        // The transfer has ended before finish() reads raised, so a message stored by a hook is
        // already there.
        return finish(client_.putFile(localFile, remoteName, cb), raised, error);
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

bool Tkelpo_Ftp::GetFile(const std::string &remoteName, const std::string &localFile, std::string &error) {
    error.clear();
    try {
        std::string raised;
        auto cb = progress(0, -1, raised);
        return finish(client_.getFile(remoteName, localFile, cb), raised, error);
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

std::int64_t Tkelpo_Ftp::FileSize(const std::string &name) {
    try {
        platform::ftp::Result r;
        std::int64_t size = client_.fileSize(name, &r);
        lastStatus_ = r.ok ? std::string() : r.errorText;
        // The size counts only when the client reports success. An exception also gives -1, but
        // leaves the last status unchanged.
        return r.ok ? size : -1;
    } catch (...) {
        return -1;
    }
}

} // namespace kelpo
