// A settings file in the INI format, read and written key by key. Sections and keys are matched
// without regard to ASCII letter case; texts are UTF-8; a UTF-8 byte-order mark and CRLF or LF line
// breaks are kept. Reading follows the Windows profile functions: surrounding blanks are trimmed and
// a value wrapped in matching double or single quotes is read without them. Nothing is cached: each
// read parses the file, each write replaces it at once, atomically.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IniFile {
public:
    explicit IniFile(std::filesystem::path path);
    IniFile(const IniFile &) = delete;
    IniFile &operator=(const IniFile &) = delete;

    const std::filesystem::path &path() const { return path_; }

    // The value of the first matching key of the first matching section; nullopt when absent (also
    // when the file does not exist). Throws IniError when the file exists but cannot be read.
    std::optional<std::string> read(std::string_view section, std::string_view key) const;
    bool exists(std::string_view section, std::string_view key) const {
        return read(section, key).has_value();
    }

    // Writes the key, keeping the rest of the file as it was: an existing line is replaced in place, a
    // new key goes after the last key of its section, a new section at the end. The file is replaced
    // through a temporary file in the same folder (flushed to disk, then renamed), so a crash leaves
    // either the old or the new file. A new file is readable by its owner only. Throws IniError.
    void write(std::string_view section, std::string_view key, std::string_view value);

    // The text a value is written as: quoted when reading would otherwise change it.
    static std::string encodeValue(std::string_view value);
    // The value of the text after "=" as the profile functions read it.
    static std::string decodeValue(std::string_view raw);

private:
    std::filesystem::path path_;
    mutable std::mutex lock_;
};

} // namespace platform
