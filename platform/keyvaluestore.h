// A key file of groups and key=value lines: the format of desktop entries and mimeapps.list, and of
// the program's own store for the few values a Windows program keeps in the registry. Comments, blank
// lines and the order of lines are kept; groups and keys are matched exactly (as desktop entries
// are). Values are read and written with the key-file escapes (\s \n \t \r \\); other escapes, such
// as "\;" inside lists, pass through untouched.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

class KeyValueStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces the file through a temporary file in the same folder (flushed, then renamed over it), so a
// crash leaves either the old or the new file; missing folders are created. Throws KeyValueStoreError.
void WriteFileAtomic(const std::filesystem::path &path, std::string_view data, mode_t mode = 0644);

class KeyValueStore {
public:
    // Reads the file; a missing file is an empty store. Throws KeyValueStoreError when the file
    // exists but cannot be read.
    explicit KeyValueStore(std::filesystem::path path);

    const std::filesystem::path &path() const { return path_; }

    bool hasGroup(std::string_view group) const;
    // The value of the first such key in the first such group, unescaped; nullopt when absent.
    std::optional<std::string> value(std::string_view group, std::string_view key) const;
    // The value as written in the file, escapes and all.
    std::optional<std::string> rawValue(std::string_view group, std::string_view key) const;
    // Replaces the value in place, or adds the key after the last key of its group, or adds the
    // group at the end. Throws KeyValueStoreError for a group, key or raw value that would not read
    // back as written (a line break, "=" in a key, "]" in a group).
    void setValue(std::string_view group, std::string_view key, std::string_view value);
    void setRawValue(std::string_view group, std::string_view key, std::string_view raw);
    // Removes every line of the key in the group; false when there was none.
    bool remove(std::string_view group, std::string_view key);
    std::vector<std::string> keys(std::string_view group) const;

    // The whole file as it would be written.
    std::string text() const;
    // Writes the file only when its text differs from what is on disk (or the file is missing);
    // true when it was written. Throws KeyValueStoreError.
    bool save(mode_t mode = 0644) const;

    static std::string escape(std::string_view value);
    static std::string unescape(std::string_view raw);

private:
    struct Line {
        enum Kind { Other, Group, Entry } kind = Other;
        std::string text;  // the line as read (Other, Group)
        std::string group; // the group it belongs to ("" before the first group)
        std::string key;   // Entry
        std::string value; // Entry: the raw value
    };
    void parse(const std::string &text);
    const Line *find(std::string_view group, std::string_view key) const;
    Line *find(std::string_view group, std::string_view key);

    std::filesystem::path path_;
    std::vector<Line> lines_;
    bool finalNewline_ = true;
};

} // namespace platform
