// Small pieces the feed engine uses: byte streams, the payload of one HTTP request of a worker, file
// helpers, and the settings store over the program's INI file.
#pragma once

#include "kelpo_Msg.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {
class IniFile;
}

namespace kelpo {

// ---------------------------------------------------------------------------------------------
// Streams

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// A byte stream with a position. Subclasses decide where the bytes live.
class TStream {
public:
    virtual ~TStream() = default;
    // Copies at most count bytes from the position; returns how many were read (-1: a file error).
    virtual int64_t Read(void *buffer, int64_t count) = 0;
    // Writes count bytes at the position, growing the stream as needed; returns how many were written
    // (fewer, or -1, when a file cannot take them).
    virtual int64_t Write(const void *buffer, int64_t count) = 0;
    // Returns the new position.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual void SetSize(int64_t newSize) = 0;
    virtual int64_t Size();

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t position) { Seek(position, soBeginning); }
    // The whole content, read from position 0; the position ends at the end.
    std::string ReadAllBytes();
    int64_t WriteBytes(std::string_view bytes) {
        return Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
};

// Bytes in memory. Seeking from the end adds the (usually negative) offset to the size.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}

    int64_t Read(void *buffer, int64_t count) override;
    int64_t Write(const void *buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;
    int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }

    const std::string &Bytes() const { return bytes_; }
    void Clear();

private:
    std::string bytes_;
    int64_t position_ = 0;
};

// File open modes (access in the low bits; the sharing bits are accepted and ignored).
enum : uint32_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareCompat = 0x0000,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyRead = 0x0030,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,
};

// Raised when a file stream cannot create or open its file.
class EFCreateError : public Exception {
public:
    using Exception::Exception;
};

// A stream over a file. fmCreate makes (or truncates) the file; any other mode opens it.
class TFileStreamExt : public TStream {
public:
    TFileStreamExt(const std::string &fileName, uint32_t mode);
    ~TFileStreamExt() override;
    TFileStreamExt(const TFileStreamExt &) = delete;
    TFileStreamExt &operator=(const TFileStreamExt &) = delete;

    int64_t Read(void *buffer, int64_t count) override;
    int64_t Write(const void *buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;

    const std::string &FileName() const { return fileName_; }
    int Handle() const { return fd_; }

private:
    std::string fileName_;
    int fd_ = -1;
};

// The empty text for no stream; else MD5 of the whole content (from position 0) as 32 upper-case
// hexadecimal digits.
std::string StreamMD5Hex(TStream *stream);

// ---------------------------------------------------------------------------------------------
// Job payload

// The payload of one HTTP request of a worker; the HTTP retrieval fills the fields.
class TkelpoTrdJobPropClass {
public:
    // kind 1 or 2: a new memory stream; 3: a new file stream creating fileName; 4: the caller's stream,
    // not owned; any other kind: no stream.
    TkelpoTrdJobPropClass(const std::string &url, int kind, const std::string &fileName = std::string(),
                          TStream *callersStream = nullptr);
    ~TkelpoTrdJobPropClass();
    TkelpoTrdJobPropClass(const TkelpoTrdJobPropClass &) = delete;
    TkelpoTrdJobPropClass &operator=(const TkelpoTrdJobPropClass &) = delete;

    // Puts a stream of the payload's own in place of the current one (which is freed when owned).
    void ReplaceStream(std::unique_ptr<TStream> stream);
    // Frees the stream when owned (closing a file stream) and leaves none.
    void FreeStream();

    bool StreamNotOwned = false;
    int32_t ResultCode = 0;
    TStream *Stream = nullptr;
    std::string LastModified;
    std::string Server;
    std::string ETag;
    std::string Url;
    std::string UserName;
    std::string Password;
    std::string ErrorMessage;
    std::string ContentType;
    std::string ContentEncoding;
    int64_t ContentLength = 0;
    std::string FileName;
    bool Failed = false;
};

// An integer and a text held by a list item or a raw-data request.
class TDummyClass {
public:
    TDummyClass(int32_t value, std::string text) : Value(value), Text(std::move(text)) {}
    int32_t Value;
    std::string Text;
};

// ---------------------------------------------------------------------------------------------
// File helpers (names are UTF-8; the folder separator is "/"). They report failure by their result.

// True when the name exists and is not a folder.
bool FileExistsWide(const std::string &name);

// Move flags.
enum : uint32_t {
    MOVEFILE_REPLACE_EXISTING = 0x1,
    MOVEFILE_COPY_ALLOWED = 0x2,
    MOVEFILE_WRITE_THROUGH = 0x8,
    // Replace the target only when it is the empty placeholder that UniqueFileName claimed; any
    // other file of that name is left alone and the move fails.
    MOVEFILE_REPLACE_PLACEHOLDER = 0x10000,
};
// Without a replace flag an existing target makes the move fail. COPY_ALLOWED copies across file
// systems; WRITE_THROUGH returns only when the move is on disk. On failure errno tells why.
bool MoveFileWide(const std::string &oldName, const std::string &newName, uint32_t flags);
bool DeleteFileByWideName(const std::string &name);

// The extension of the last path segment: from the last "." that has a character after it. position
// is the 1-based byte index of the ".", length the bytes from it to the end; 0, 0, "" when none.
void SplitFileExtension(const std::string &name, int32_t &position, int32_t &length, std::string &extension);

// A name that no file had, claimed by creating it (empty) exclusively so that no other caller gets
// it: the name itself, else name(1).ext .. name(1024).ext, else the name with a random part. When no
// file can be created in the folder at all, the name itself (unclaimed).
std::string UniqueFileName(const std::string &name);

// ---------------------------------------------------------------------------------------------
// Settings store

// The backend: an INI file read and written key by key, nothing cached. Booleans are written as
// "1" and "0" and read as an integer (not 0 is true); integers are written in decimal.
class TDataSWrapper {
public:
    explicit TDataSWrapper(const std::string &fileName);
    virtual ~TDataSWrapper();

    // An absent or empty value reads as the default.
    virtual std::string ReadString(const std::string &section, const std::string &key,
                                   const std::string &defaultValue);
    virtual bool ReadBool(const std::string &section, const std::string &key, bool defaultValue);
    // A value that is not a decimal 32-bit number reads as the default.
    virtual int32_t ReadInteger(const std::string &section, const std::string &key, int32_t defaultValue);
    virtual void WriteString(const std::string &section, const std::string &key, const std::string &value);
    virtual void WriteBool(const std::string &section, const std::string &key, bool value);
    virtual void WriteInteger(const std::string &section, const std::string &key, int32_t value);
    virtual bool ValueExists(const std::string &section, const std::string &key);

    const std::string &FileName() const { return fileName_; }

private:
    std::string fileName_;
    std::unique_ptr<platform::IniFile> ini_;
};

// A value handed to WriteProxyValue. The type codes in its errors follow the variant numbering:
// 0 empty, 2 16-bit, 3 32-bit, 5 double, 11 Boolean, 16 signed 8-bit, 17 unsigned 8-bit, 18 unsigned
// 16-bit, 19 unsigned 32-bit, 20 64-bit, 256 text.
using TConfigValue = std::variant<std::monostate, int16_t, int32_t, double, bool, int8_t, uint8_t, uint16_t,
                                  uint32_t, int64_t, std::string>;

// Proxy keys of section "conf" by index.
enum : int {
    cProxyUserName = 1,
    cProxyPassword = 2,
    cProxyServer = 3,
    cProxyPort = 4,
    cProxyEnabled = 5,
    cBypassProxyForAddresses = 6,
};

// All program settings. The proxy keys of "conf" are read into fields at load; every other key lives
// in "misc" and is read and written through at each call. Values of keys whose name contains
// "password" are kept scrambled in the file.
class TConfiguration {
public:
    TConfiguration();
    ~TConfiguration();
    TConfiguration(const TConfiguration &) = delete;
    TConfiguration &operator=(const TConfiguration &) = delete;

    void LoadFromFile(const std::string &path);
    // The program's folder, "/", the program's file name in lower case with the extension ".ini".
    static std::string DefaultFileName();

    std::string ReadString(const std::string &key, const std::string &defaultValue);
    void WriteString(const std::string &key, const std::string &value);
    int32_t ReadInteger(const std::string &key, int32_t defaultValue);
    bool WriteInteger(const std::string &key, int32_t value);
    // Reads (write false) or writes any key of any section; returns the value read, or the value written.
    std::string AccessValue(const std::string &section, const std::string &key, bool write,
                            const std::string &defaultOrValue);

    void SetProxyString(int index, const std::string &text);
    void SetProxyInteger(int index, int32_t value);
    void SetProxyBoolean(int index, bool value);
    void WriteProxyValue(int index, const TConfigValue &value);
    void LoadProxySettings();

    // 0 while nothing is loaded, 1 for the INI file.
    int StoreKind() const;
    bool ReadsFromWriteKey(const std::string &key) const;
    void CheckLoaded() const;
    // The backend, or nullptr until loaded.
    TDataSWrapper *Store() const;

    // The proxy fields. Worker threads read them while the user-interface thread sets them, so each is
    // handed out as a copy under a small lock of its own rather than read as a bare field.
    std::string ProxyUserName() const;
    std::string ProxyPassword() const; // in clear
    std::string ProxyServer() const;
    int32_t ProxyPort() const;
    bool ProxyEnabled() const;
    std::string BypassList() const;

private:
    void checkLoadedLocked() const;
    void writeProxyValueLocked(int index, const TConfigValue &value);

    mutable std::mutex fieldLock_;
    std::string proxyUserName_;
    std::string proxyPassword_;
    std::string proxyServer_;
    int32_t proxyPort_ = 0;
    bool proxyEnabled_ = false;
    std::string bypassList_;

    std::unique_ptr<TDataSWrapper> store_;
    mutable std::recursive_mutex lock_;
};

} // namespace kelpo
