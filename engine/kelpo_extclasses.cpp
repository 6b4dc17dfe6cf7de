/*
 * Provides the streams, file operations and settings store the engine builds on. Streams share one
 * Read, Write and Seek contract, with a memory and a POSIX descriptor implementation, and a job
 * payload either owns its stream or borrows the caller's. The file helpers report errors through
 * return values and errno, and an empty file claimed by UniqueFileName can later be overwritten by
 * MoveFileWide with the placeholder flag. Settings go from TConfiguration through TDataSWrapper to
 * an ini file, which LoadFromFile must open before values are read or written. Proxy values are
 * also cached in memory, with lock_ guarding the store and fieldLock_ the cached copies.
 */
#include "kelpo_extclasses.h"

#include "kelpo_Utilities.h"
#include "platform/ini_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpo {

// ---------------------------------------------------------------------------------------------
// Streams

int64_t TStream::Size() {
    // The size is found by seeking to the end, so the current position is saved first and put back
    // afterwards. A caller can therefore ask in the middle of a read.
    const int64_t position = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(position, soBeginning);
    return size;
}

// Rewinds first, so the result does not depend on where the stream stood, and leaves the position
// at the end of what was read. An error ends the loop just like end of data, and the bytes
// gathered so far are returned.
std::string TStream::ReadAllBytes() {
    Seek(0, soBeginning);
    std::string out;
    char buf[65536];
    for (;;) {
        int64_t n = Read(buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

int64_t TMemoryStream::Read(void *buffer, int64_t count) {
    const int64_t size = Size();
    // Seek allows a position beyond the end, so this test also keeps the subtraction below from
    // going negative.
    if (count <= 0 || position_ >= size)
        return 0;
    const int64_t n = std::min(count, size - position_);
    std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void *buffer, int64_t count) {
    if (count <= 0)
        return 0;
    // The buffer grows only when the write passes its end. Writing 2 bytes at position 10 of a
    // 4-byte stream resizes it to 12, and bytes 4 to 9 become zeros.
    if (position_ + count > Size())
        bytes_.resize(static_cast<size_t>(position_ + count));
    std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    return count;
}

// Negative results are clamped to 0, but there is no upper limit: a position past the end is kept,
// Read returns 0 there and Write fills the gap.
int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t p = offset;
    if (origin == soCurrent)
        p = position_ + offset;
    if (origin == soEnd)
        p = Size() + offset;
    position_ = std::max<int64_t>(p, 0);
    return position_;
}

// Shrinking pulls the position back to the new end, while growing leaves it alone. A negative size
// counts as 0.
void TMemoryStream::SetSize(int64_t newSize) {
    bytes_.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
    position_ = std::min(position_, Size());
}

void TMemoryStream::Clear() {
    bytes_.clear();
    position_ = 0;
}

TFileStreamExt::TFileStreamExt(const std::string &fileName, uint32_t mode) : fileName_(fileName) {
    // fmCreate is compared as a whole mask and takes precedence over the access bits: an existing
    // file is emptied, and the descriptor is open for both reading and writing.
    if ((mode & fmCreate) == fmCreate) {
        fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0)
            throw EFCreateError(Format("Can't create file %s \r\n%s", fileName, std::strerror(errno)));
        return;
    }
    // The low two bits of mode select the access, and a value matching neither test opens the file
    // read-only. No O_CREAT is passed here, so a missing file ends in EFCreateError.
    int access = O_RDONLY;
    if ((mode & 3) == fmOpenWrite)
        access = O_WRONLY;
    if ((mode & 3) == fmOpenReadWrite)
        access = O_RDWR;
    fd_ = ::open(fileName.c_str(), access | O_CLOEXEC);
    if (fd_ < 0)
        throw EFCreateError(Format("Can't open file %s \r\n%s", fileName, std::strerror(errno)));
}

TFileStreamExt::~TFileStreamExt() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Repeats the system call until count bytes are in, so a result below count means end of file or
// an error. An error after some data returns the partial count; -1 is returned only when nothing
// was read.
int64_t TFileStreamExt::Read(void *buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd_, static_cast<char *>(buffer) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done > 0 ? done : -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

// A single write() may accept fewer bytes than asked, so the rest is sent again. As in Read, -1
// means that nothing was transferred, and a shorter count means that the write stopped early.
int64_t TFileStreamExt::Write(const void *buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd_, static_cast<const char *>(buffer) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? done : -1;
        done += n;
    }
    return done;
}

int64_t TFileStreamExt::Seek(int64_t offset, TSeekOrigin origin) {
    const int whence = origin == soCurrent ? SEEK_CUR : origin == soEnd ? SEEK_END : SEEK_SET;
    return ::lseek(fd_, offset, whence);
}

// Leaves the position at the new end of the file, unlike the memory stream, which moves its
// position only when it lies beyond the new size.
void TFileStreamExt::SetSize(int64_t newSize) {
    if (::ftruncate(fd_, newSize) != 0 || ::lseek(fd_, newSize, SEEK_SET) < 0)
        throw Exception(Format("Can't set the size of file %s \r\n%s", fileName_, std::strerror(errno)));
}

std::string StreamMD5Hex(TStream *stream) {
    if (stream == nullptr)
        return std::string();
    if (auto *memory = dynamic_cast<TMemoryStream *>(stream)) {
        // ReadAllBytes leaves its stream at the end, so the position is moved there on this path
        // too, and callers see the same state for both kinds of stream.
        memory->Seek(0, soEnd);
        return StreamMD5Hex(std::string_view(memory->Bytes()));
    }
    return StreamMD5Hex(std::string_view(stream->ReadAllBytes()));
}

// ---------------------------------------------------------------------------------------------
// Job payload

TkelpoTrdJobPropClass::TkelpoTrdJobPropClass(const std::string &url, int kind, const std::string &fileName,
                                             TStream *callersStream)
    : Url(url), FileName(fileName) {
    // The kind decides both storage and ownership: 1 and 2 collect in memory, 3 writes to FileName
    // and throws if it can't be created, 4 borrows the caller's stream. Other kinds allocate
    // nothing.
    switch (kind) {
    case 1:
    case 2:
        Stream = new TMemoryStream;
        break;
    case 3:
        Stream = new TFileStreamExt(FileName, fmCreate);
        break;
    case 4:
        // The borrowed stream must outlive its use through this object. The flag keeps FreeStream
        // from deleting it.
        Stream = callersStream;
        StreamNotOwned = true;
        break;
    default:
        break;
    }
}

TkelpoTrdJobPropClass::~TkelpoTrdJobPropClass() {
    FreeStream();
}

// The old stream has to be released while StreamNotOwned still describes it. Clearing the flag
// first would delete a stream that belongs to the caller.
void TkelpoTrdJobPropClass::ReplaceStream(std::unique_ptr<TStream> stream) {
    FreeStream();
    Stream = stream.release();
    StreamNotOwned = false;
}

// The pointer is cleared even for a borrowed stream, so a second call, such as the destructor's
// after an explicit one, has nothing left to delete.
void TkelpoTrdJobPropClass::FreeStream() {
    if (!StreamNotOwned)
        delete Stream;
    Stream = nullptr;
}

// ---------------------------------------------------------------------------------------------
// File helpers

bool FileExistsWide(const std::string &name) {
    struct stat st {};
    // stat() follows symbolic links, so a dangling link counts as missing and a link to a folder
    // is rejected like the folder itself.
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

// A bare name gives "." and a file in the root gives "/", so the result can always be opened as a
// folder: "/a/b" gives "/a", "/b" gives "/".
std::string folderOf(const std::string &name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Best effort: a path that can't be opened is skipped and the result of fsync is dropped, so
// MoveFileWide still reports success once the file has moved.
void syncPath(const std::string &path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// rename() that fails with EEXIST instead of replacing an existing target.
bool renameNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors mean that the flag or the call is unsupported. Others, such as EEXIST
    // and EXDEV, go back to the caller in errno, and MoveFileWide relies on EXDEV to choose the
    // copy.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag: a hard link fails on an existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

bool copyContent(int in, int out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // write() may take only part of the buffer, so the remainder is offered again before the
        // next read overwrites it.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// Across file systems: a copy beside the target first, then renamed into place, then the source goes.
bool moveByCopy(const std::string &from, const std::string &to, const struct stat &src, bool replace,
                bool writeThrough) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // The temporary file lies in the target's folder so that the final rename stays within one
    // file system. For "/d/a.txt" the template is "/d/.a.txt.XXXXXX"; a bare name gets no folder
    // prefix.
    std::string slash = to.rfind('/') == std::string::npos ? std::string() : folderOf(to) + "/";
    std::string base = to.substr(to.rfind('/') == std::string::npos ? 0 : to.rfind('/') + 1);
    std::string temp = slash + "." + base + ".XXXXXX";
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        // close() and unlink() can change errno, so the original error is saved around the
        // cleanup, here and below, for the caller to read.
        int err = errno;
        ::close(in);
        errno = err;
        return false;
    }
    // mkostemp creates the file readable and writable by its owner only, so the source's
    // permission bits are set explicitly. With writeThrough the content is flushed before the
    // rename gives it the final name.
    bool ok = copyContent(in, out) && ::fchmod(out, src.st_mode & 07777) == 0 &&
              (!writeThrough || ::fsync(out) == 0);
    int err = errno;
    ::close(in);
    // close() comes first in the condition so that it runs even after a failed copy. Its own error
    // counts too, since some file systems report a failed write only at this point.
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        // Without replace, the target may have appeared while the copy was running, and
        // renameNoReplace still refuses to overwrite it.
        ok = replace ? ::rename(temp.c_str(), to.c_str()) == 0 : renameNoReplace(temp, to);
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Creates the file exclusively: 0 when this call made it, else the error.
int claimFile(const std::string &name) {
    // O_EXCL makes the check and the creation one atomic step, so of several callers racing for a
    // name just one gets 0. The file stays behind, empty, as the claim.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

} // namespace

// lstat() looks at the link itself, so a symbolic link is moved as a link and not as the file it
// points to. An empty name fails without setting errno.
bool MoveFileWide(const std::string &oldName, const std::string &newName, uint32_t flags) {
    struct stat src {};
    if (oldName.empty() || newName.empty() || ::lstat(oldName.c_str(), &src) != 0)
        return false;
    bool replace = false;
    struct stat dst {};
    if (::lstat(newName.c_str(), &dst) == 0) {
        if (S_ISDIR(dst.st_mode)) {
            errno = EISDIR;
            return false;
        }
        // An existing target is replaced either unconditionally or, with the placeholder flag,
        // only if it is an empty regular file, which is what UniqueFileName leaves behind.
        // Otherwise the move fails with EEXIST.
        if (flags & MOVEFILE_REPLACE_EXISTING)
            replace = true;
        else if ((flags & MOVEFILE_REPLACE_PLACEHOLDER) && S_ISREG(dst.st_mode) && dst.st_size == 0)
            replace = true;
        else {
            errno = EEXIST;
            return false;
        }
    }
    const bool writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
    // If no target was found above, the rename must still refuse to replace one, because another
    // process can create it between the check and this call.
    bool moved =
        replace ? ::rename(oldName.c_str(), newName.c_str()) == 0 : renameNoReplace(oldName, newName);
    if (!moved) {
        // Copying is the fallback for just one case: the names lie on different file systems, the
        // caller allowed it and the source is a regular file. Other failures keep their errno.
        if (errno != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(src.st_mode))
            return false;
        if (!moveByCopy(oldName, newName, src, replace, writeThrough))
            return false;
    }
    // The folder is flushed as well as the file, because the new name is an entry in the folder
    // and syncing the file alone need not make that entry durable.
    if (writeThrough) {
        syncPath(newName, O_RDONLY);
        syncPath(folderOf(newName), O_RDONLY | O_DIRECTORY);
    }
    return true;
}

bool DeleteFileByWideName(const std::string &name) {
    return !name.empty() && DeleteFileWide(name);
}

// position is the 1-based place of the dot, with 0 for no extension, and length includes the dot:
// "a/b.txt" gives 4, 4 and ".txt". The scan stops at a slash, so dots in folder names don't count,
// and a dot in last place is passed over.
void SplitFileExtension(const std::string &name, int32_t &position, int32_t &length, std::string &extension) {
    position = 0;
    length = 0;
    extension.clear();
    for (size_t i = name.size(); i-- > 0;) {
        if (name[i] == '/')
            break;
        if (name[i] == '.' && i + 1 < name.size()) {
            position = static_cast<int32_t>(i + 1);
            length = static_cast<int32_t>(name.size() - i);
            extension = name.substr(i);
            return;
        }
    }
}

std::string UniqueFileName(const std::string &name) {
    // Each candidate is claimed by creating it exclusively: two callers asking at once never get
    // one name, and an existing file is never handed out.
    int err = claimFile(name);
    // Both success and errors other than EEXIST, such as a missing folder, return the name
    // unchanged. A returned name is therefore no proof that the file was created.
    if (err != EEXIST)
        return name;

    int32_t position = 0, length = 0;
    std::string extension;
    SplitFileExtension(name, position, length, extension);
    // position is 1-based, so one is subtracted to cut just before the dot: "a/b.txt" has position
    // 4 and stem "a/b", and the first candidate is "a/b(1).txt".
    const std::string stem = position > 0 ? name.substr(0, static_cast<size_t>(position - 1)) : name;
    for (int n = 1; n <= 1024; ++n) {
        std::string candidate = stem + "(" + std::to_string(n) + ")" + extension;
        err = claimFile(candidate);
        if (err == 0)
            return candidate;
        if (err != EEXIST)
            return name;
    }
    // With all 1024 numbers taken, random eight-digit hexadecimal suffixes are tried, which avoids
    // counting on through a crowded folder.
    std::random_device random;
    for (int attempt = 0; attempt < 64; ++attempt) {
        char part[16];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        std::string candidate = stem + "(" + part + ")" + extension;
        err = claimFile(candidate);
        if (err == 0)
            return candidate;
        if (err != EEXIST)
            break;
    }
    return name;
}

// ---------------------------------------------------------------------------------------------
// Settings store

namespace {

// Turns the ini backend's own error type into Exception, so callers of TDataSWrapper's read and
// write methods need not know platform::IniError.
template <typename F> auto backendCall(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const platform::IniError &e) {
        throw Exception(e.what());
    }
}

bool parseInt32(std::string_view text, int32_t &value) {
    // std::from_chars does not accept a leading plus sign, so one is removed beforehand.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number within range. "12a" returns false although value already
    // holds 12, so callers must use value only after true.
    return ec == std::errc() && end == text.data() + text.size();
}

// The name with its extension (from the last ".") replaced.
std::string changeFileExt(const std::string &name, const char *extension) {
    // The last dot of the whole string is taken, folders included, so callers pass the bare file
    // name: "my.app.cfg" becomes "my.app.ini".
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + extension;
}

std::filesystem::path programPath() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

const char *proxyKey(int index) {
    static const char *const keys[] = {"proxyusername", "proxypassword", "proxyserver",
                                       "proxyport",     "proxyEnabled",  "bypassProxyForAddresses"};
    // Indexes start at 1, and the table order must agree with the constants that the SetProxy
    // methods compare against, or a value would be stored under one key and cached as another.
    if (index < 1 || index > 6)
        throw Exception(kelpoMsgText(msg65171));
    return keys[index - 1];
}

bool isPasswordKey(const std::string &key) {
    // Matches the word anywhere and in any case, so a key such as "dbPassword" is stored scrambled
    // by AccessValue too.
    return LowerCase(key).find("password") != std::string::npos;
}

} // namespace

TDataSWrapper::TDataSWrapper(const std::string &fileName)
    : fileName_(fileName), ini_(std::make_unique<platform::IniFile>(fileName)) {}

TDataSWrapper::~TDataSWrapper() = default;

std::string TDataSWrapper::ReadString(const std::string &section, const std::string &key,
                                      const std::string &defaultValue) {
    auto value = backendCall([&] { return ini_->read(section, key); });
    // An empty value counts as absent: the default is returned.
    return value && !value->empty() ? *value : defaultValue;
}

bool TDataSWrapper::ReadBool(const std::string &section, const std::string &key, bool defaultValue) {
    // Booleans are stored as "1" and "0". Any nonzero integer reads as true, while text that is no
    // number, such as "yes", gives the default.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

int32_t TDataSWrapper::ReadInteger(const std::string &section, const std::string &key, int32_t defaultValue) {
    int32_t value = 0;
    return parseInt32(ReadString(section, key, std::string()), value) ? value : defaultValue;
}

void TDataSWrapper::WriteString(const std::string &section, const std::string &key,
                                const std::string &value) {
    backendCall([&] { ini_->write(section, key, value); });
}

void TDataSWrapper::WriteBool(const std::string &section, const std::string &key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TDataSWrapper::WriteInteger(const std::string &section, const std::string &key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

bool TDataSWrapper::ValueExists(const std::string &section, const std::string &key) {
    return backendCall([&] { return ini_->exists(section, key); });
}

TConfiguration::TConfiguration() = default;
TConfiguration::~TConfiguration() = default;

// The ini file sits beside the program and only its file name is lowercased: "/opt/App/Tool.bin"
// gives "/opt/App/tool.ini".
std::string TConfiguration::DefaultFileName() {
    const auto exe = programPath();
    return exe.parent_path().string() + "/" + changeFileExt(LowerCase(exe.filename().string()), ".ini");
}

void TConfiguration::LoadFromFile(const std::string &path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The old store goes first, so a failed load leaves no store at all, and later accesses fail
    // in checkLoadedLocked instead of using the previous file.
    store_.reset();
    std::string fileName;
    const std::string trimmed = Trim(path);
    if (trimmed.empty()) {
        fileName = DefaultFileName();
    } else {
        // "/etc/x/My.Cfg" becomes "/etc/x/my.ini" if the folder exists, and "/etc/x/" takes the
        // program's name. A path without a folder, or with one that doesn't exist, falls back to
        // DefaultFileName, and the given name is dropped.
        const size_t slash = trimmed.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
        std::string name = LowerCase(Trim(slash == std::string::npos ? trimmed : trimmed.substr(slash + 1)));
        if (name.empty())
            name = LowerCase(programPath().filename().string());
        name = changeFileExt(name, ".ini");
        std::error_code ec;
        fileName =
            !folder.empty() && std::filesystem::is_directory(folder, ec) ? folder + name : DefaultFileName();
    }
    try {
        store_ = std::make_unique<TDataSWrapper>(fileName);
        // Takes lock_ a second time on this thread, which is why the mutex has to be recursive.
        LoadProxySettings();
    } catch (const Exception &) {
        store_.reset();
        throw;
    } catch (const std::exception &e) {
        // The TDataSWrapper constructor does not go through backendCall, so its failures can
        // arrive as another exception type and are converted here.
        store_.reset();
        RaiseMsg(msg65158, std::string(e.what()));
    }
}

void TConfiguration::LoadProxySettings() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
        checkLoadedLocked();
        std::string userName = store_->ReadString("conf", "proxyusername", "");
        std::string password = DecodeSettingsPassword(store_->ReadString("conf", "proxypassword", ""));
        // The current server and port are the starting values and stay in force when
        // useBrowserProxySettings is set. These getters take fieldLock_, which is not recursive,
        // so they must run before the guard further down.
        std::string server = ProxyServer();
        int32_t port = ProxyPort();
        if (!store_->ReadBool("conf", "useBrowserProxySettings", false)) {
            server = store_->ReadString("conf", "proxyserver", "");
            port = store_->ReadInteger("conf", "proxyport", 0);
        }
        const bool enabledByDefault = !Trim(server).empty();
        // A missing proxyEnabled is written at once, as true if a server is set, so that later
        // loads follow the stored choice and not the server name.
        if (!store_->ValueExists("conf", "proxyEnabled"))
            store_->WriteBool("conf", "proxyEnabled", enabledByDefault);
        const bool enabled = store_->ReadBool("conf", "proxyEnabled", enabledByDefault);
        std::string bypass = store_->ReadString("conf", "bypassProxyForAddresses", "");

        // The values were gathered in locals and are published together here: a failed read leaves
        // the old cached values intact, and no file access happens under fieldLock_. lock_ is
        // taken before fieldLock_, never the other way round.
        std::lock_guard<std::mutex> fields(fieldLock_);
        proxyUserName_ = std::move(userName);
        proxyPassword_ = std::move(password);
        proxyServer_ = std::move(server);
        proxyPort_ = port;
        proxyEnabled_ = enabled;
        bypassList_ = std::move(bypass);
    } catch (const std::exception &e) {
        RaiseMsg(msg65158, std::string(e.what()));
    }
}

void TConfiguration::WriteProxyValue(int index, const TConfigValue &value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
        checkLoadedLocked();
        writeProxyValueLocked(index, value);
    } catch (const std::exception &e) {
        throw Exception(std::string("Can't write to configuration file ! \r\nReason: ") + e.what());
    }
}

// Requires lock_ to be held and store_ to be present; WriteProxyValue sees to both and adds its
// prefix to errors thrown here.
void TConfiguration::writeProxyValueLocked(int index, const TConfigValue &value) {
    const std::string key = proxyKey(index);
    // Type codes of the kinds that have no writer (see TConfigValue).
    static const int codes[] = {0, 2, 3, 5, 11, 16, 17, 18, 19, 20, 256};
    // The writer is chosen at compile time from the type held in the variant. For a type without
    // one, value.index() selects the code to report, so the codes table must follow the order of
    // alternatives in TConfigValue.
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                store_->WriteBool("conf", key, v);
            else if constexpr (std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
                               std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                               std::is_same_v<T, uint32_t>)
                store_->WriteInteger("conf", key, static_cast<int32_t>(v));
            else if constexpr (std::is_same_v<T, std::string>)
                store_->WriteString("conf", key, v);
            else
                throw Exception(Format("Write to configuration file failed ! Unknown data type: %d",
                                       codes[value.index()]));
        },
        value);
}

void TConfiguration::SetProxyString(int index, const std::string &text) {
    // Only the stored password is scrambled; the cached copy below stays in clear. The write comes
    // first and throws on failure, so the cache never runs ahead of the file.
    WriteProxyValue(index, index == cProxyPassword ? EncodeSettingsPassword(text) : text);
    std::lock_guard<std::mutex> fields(fieldLock_);
    if (index == cProxyUserName)
        proxyUserName_ = text;
    if (index == cProxyPassword)
        proxyPassword_ = text;
    if (index == cProxyServer)
        proxyServer_ = text;
    if (index == cBypassProxyForAddresses)
        bypassList_ = text;
}

void TConfiguration::SetProxyInteger(int index, int32_t value) {
    WriteProxyValue(index, value);
    std::lock_guard<std::mutex> fields(fieldLock_);
    if (index == cProxyPort)
        proxyPort_ = value;
}

void TConfiguration::SetProxyBoolean(int index, bool value) {
    WriteProxyValue(index, value);
    std::lock_guard<std::mutex> fields(fieldLock_);
    if (index == cProxyEnabled)
        proxyEnabled_ = value;
}

// Works on the store alone: proxy keys written through here reach the cached fields only with the
// next LoadProxySettings. A write returns the value in clear, even when it was stored scrambled.
std::string TConfiguration::AccessValue(const std::string &section, const std::string &key, bool write,
                                        const std::string &defaultOrValue) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    checkLoadedLocked();
    const bool password = isPasswordKey(key);
    if (write) {
        store_->WriteString(section, key, password ? EncodeSettingsPassword(defaultOrValue) : defaultOrValue);
        return defaultOrValue;
    }
    // A default stands for an absent key and is given in clear: only a stored value is unscrambled
    // (unscrambling the clear default of "dbpassword" would hand out garbage).
    std::string value = store_->ReadString(section, key, std::string());
    if (value.empty())
        return defaultOrValue;
    return password ? DecodeSettingsPassword(value) : value;
}

std::string TConfiguration::ReadString(const std::string &key, const std::string &defaultValue) {
    return AccessValue("misc", key, false, defaultValue);
}

void TConfiguration::WriteString(const std::string &key, const std::string &value) {
    AccessValue("misc", key, true, value);
}

int32_t TConfiguration::ReadInteger(const std::string &key, int32_t defaultValue) {
    int32_t value = 0;
    // The empty default makes an absent key fail to parse, so absent and malformed values both end
    // in defaultValue. An unloaded configuration is still reported by AccessValue.
    return parseInt32(AccessValue("misc", key, false, std::string()), value) ? value : defaultValue;
}

// Every failure, including a configuration that was never loaded, becomes false, whereas
// WriteString lets the exception through.
bool TConfiguration::WriteInteger(const std::string &key, int32_t value) {
    try {
        AccessValue("misc", key, true, std::to_string(value));
        return true;
    } catch (...) {
        return false;
    }
}

int TConfiguration::StoreKind() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return store_ ? 1 : 0;
}

bool TConfiguration::ReadsFromWriteKey(const std::string &) const {
    return false;
}

void TConfiguration::CheckLoaded() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    checkLoadedLocked();
}

// The caller must hold lock_. Callers dereference store_ right after this returns, so RaiseMsg
// must not come back when there is no store.
void TConfiguration::checkLoadedLocked() const {
    if (!store_)
        RaiseMsg(msg65146);
}

// The lock covers only the fetch of the pointer. TConfiguration keeps ownership, and the next
// LoadFromFile destroys the object, so callers must not keep the pointer across a reload.
TDataSWrapper *TConfiguration::Store() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return store_.get();
}

// Like the getters below, this takes only fieldLock_, so a reader does not wait for file access
// done under lock_. It returns a copy, because a reference would be read after the guard is gone.
std::string TConfiguration::ProxyUserName() const {
    std::lock_guard<std::mutex> fields(fieldLock_);
    return proxyUserName_;
}

std::string TConfiguration::ProxyPassword() const {
    std::lock_guard<std::mutex> fields(fieldLock_);
    return proxyPassword_;
}

std::string TConfiguration::ProxyServer() const {
    std::lock_guard<std::mutex> fields(fieldLock_);
    return proxyServer_;
}

int32_t TConfiguration::ProxyPort() const {
    std::lock_guard<std::mutex> fields(fieldLock_);
    return proxyPort_;
}

bool TConfiguration::ProxyEnabled() const {
    std::lock_guard<std::mutex> fields(fieldLock_);
    return proxyEnabled_;
}

std::string TConfiguration::BypassList() const {
    std::lock_guard<std::mutex> fields(fieldLock_);
    return bypassList_;
}

} // namespace kelpo
