/*
 * Keeps a text file of "[group]" headers and "key=value" entries in memory as a list of lines and
 * writes it back whole. parse fills the list, in which each line carries its text beside the
 * parsed parts; lookups and edits go by the parts, and text() joins the texts, so comments and
 * untouched lines keep their wording. Edits stay in memory until save, which goes through
 * WriteFileAtomic. setValue and value convert through escape and unescape; setRawValue and
 * rawValue do not.
 */
#include "platform/keyvaluestore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

std::string SysError(const std::string &what, const std::filesystem::path &path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

bool ReadWholeFile(const std::filesystem::path &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return false;
    out = ss.str();
    return true;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

// Fills a temporary file beside path and renames it over path, so a reader finds either the old
// content or the new. On failure the temporary file is removed and the old one stays.
void WriteFileAtomic(const std::filesystem::path &path, std::string_view data, mode_t mode) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            throw KeyValueStoreError("Cannot create folder " + path.parent_path().string() + ": " +
                                     ec.message());
    }
    std::string tmp = path.string() + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        throw KeyValueStoreError(SysError("Cannot create a temporary file for", path));
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // close() and unlink() may overwrite errno, so the number of an earlier failure is kept and
    // put back before SysError reads it.
    int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return;
    if (ok)
        savedErrno = errno;
    ::unlink(tmp.c_str());
    errno = savedErrno;
    throw KeyValueStoreError(SysError("Cannot write", path));
}

// A path where no file is found starts an empty store, while a file that is found but cannot be
// read throws rather than being taken for empty.
KeyValueStore::KeyValueStore(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec))
        return;
    std::string text;
    if (!ReadWholeFile(path_, text))
        throw KeyValueStoreError(SysError("Cannot read", path_));
    parse(text);
}

void KeyValueStore::parse(const std::string &text) {
    lines_.clear();
    // Remembers whether the last line was terminated, as "a=1" with and without a line feed gives
    // the same single line; text() needs it to restore the ending.
    finalNewline_ = text.empty() || text.back() == '\n';
    std::string group;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string raw = text.substr(pos, end - pos);
        pos = end + 1;
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        Line line;
        line.text = raw;
        std::string_view t = TrimBlanks(raw);
        // Tested before the entry case, so "[a=b]" is a group. Lines after it belong to that group
        // until the next header; those above the first header get the empty group name.
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            line.kind = Line::Group;
            group = std::string(t.substr(1, t.size() - 2));
        } else if (!t.empty() && t.front() != '#' && t.find('=') != std::string_view::npos) {
            size_t eq = t.find('=');
            line.kind = Line::Entry;
            line.key = std::string(TrimBlanks(t.substr(0, eq)));
            std::string_view v = t.substr(eq + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            line.value = std::string(v);
        }
        line.group = group;
        lines_.push_back(std::move(line));
    }
}

// Goes by the group name stored in each line, so a group whose header occurs twice is searched as
// one; of duplicate keys the first wins. Letter case matters. The pointer leads into lines_ and is
// valid only until a line is inserted or removed.
const KeyValueStore::Line *KeyValueStore::find(std::string_view group, std::string_view key) const {
    for (const Line &l : lines_)
        if (l.kind == Line::Entry && l.group == group && l.key == key)
            return &l;
    return nullptr;
}

KeyValueStore::Line *KeyValueStore::find(std::string_view group, std::string_view key) {
    return const_cast<Line *>(std::as_const(*this).find(group, key));
}

bool KeyValueStore::hasGroup(std::string_view group) const {
    for (const Line &l : lines_)
        if (l.kind == Line::Group && l.group == group)
            return true;
    return false;
}

std::optional<std::string> KeyValueStore::value(std::string_view group, std::string_view key) const {
    if (const Line *l = find(group, key))
        return unescape(l->value);
    return std::nullopt;
}

std::optional<std::string> KeyValueStore::rawValue(std::string_view group, std::string_view key) const {
    if (const Line *l = find(group, key))
        return l->value;
    return std::nullopt;
}

void KeyValueStore::setValue(std::string_view group, std::string_view key, std::string_view value) {
    setRawValue(group, key, escape(value));
}

// Changes the first matching entry or inserts a new one. The check comes first, so refused input
// leaves the store unchanged: a line break would split the entry on the next parse, and a key
// holding '=' would be cut short there.
void KeyValueStore::setRawValue(std::string_view group, std::string_view key, std::string_view raw) {
    auto hasAny = [](std::string_view s, std::string_view chars) { return s.find_first_of(chars) != s.npos; };
    const std::string_view trimmedKey = TrimBlanks(key);
    if (hasAny(group, "\r\n]") || hasAny(key, "\r\n=[") || trimmedKey.empty() || trimmedKey != key ||
        key.front() == '#' || hasAny(raw, "\r\n") ||
        (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')))
        throw KeyValueStoreError("Cannot store the key \"" + std::string(key) + "\" of [" +
                                 std::string(group) + "]");
    const std::string text = std::string(key) + "=" + std::string(raw);
    if (Line *found = find(group, key)) {
        Line &l = *found;
        // An equal value leaves the text alone, so "k = 1" keeps its blanks when 1 is set again,
        // while setting 2 rewrites it as "k=2".
        if (l.value != raw) {
            l.value = std::string(raw);
            l.text = text;
        }
        return;
    }
    Line entry;
    entry.kind = Line::Entry;
    entry.text = text;
    entry.group = std::string(group);
    entry.key = std::string(key);
    entry.value = std::string(raw);
    // After the last key of the group (or its header), so that trailing blank lines stay trailing.
    size_t insertAt = lines_.size();
    // Only the first group of the name is looked at here. With "[A]", "x=1", an empty line and
    // "[B]" at 0 to 3, insertAt goes to 1, then 2, and the loop ends at "[B]".
    bool inGroup = false;
    for (size_t i = 0; i < lines_.size() && !group.empty(); ++i) {
        const Line &l = lines_[i];
        if (l.kind == Line::Group) {
            if (inGroup)
                break;
            if (l.group == group) {
                inGroup = true;
                insertAt = i + 1;
            }
        } else if (inGroup && l.kind == Line::Entry) {
            insertAt = i + 1;
        }
    }
    if (group.empty()) {
        // Keys before the first group header.
        inGroup = true;
        // Passes comments and blank lines too, but stops at the first header, since an entry
        // placed below it would belong to that group.
        insertAt = 0;
        while (insertAt < lines_.size() && lines_[insertAt].kind != Line::Group)
            ++insertAt;
    }
    if (!inGroup) {
        if (!lines_.empty() && !TrimBlanks(lines_.back().text).empty())
            lines_.push_back(Line{});
        Line header;
        header.kind = Line::Group;
        header.text = "[" + std::string(group) + "]";
        header.group = std::string(group);
        lines_.push_back(std::move(header));
        insertAt = lines_.size();
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(entry));
}

// Takes out duplicates as well; if only the first went, find would then return the next one.
bool KeyValueStore::remove(std::string_view group, std::string_view key) {
    size_t before = lines_.size();
    std::erase_if(lines_,
                  [&](const Line &l) { return l.kind == Line::Entry && l.group == group && l.key == key; });
    return lines_.size() != before;
}

std::vector<std::string> KeyValueStore::keys(std::string_view group) const {
    std::vector<std::string> out;
    for (const Line &l : lines_)
        if (l.kind == Line::Entry && l.group == group)
            out.push_back(l.key);
    return out;
}

std::string KeyValueStore::text() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
        out += lines_[i].text;
        if (i + 1 < lines_.size() || finalNewline_)
            out += '\n';
    }
    return out;
}

// Returns true when the file was written. On equal content the file is left as it is, and mode is
// not applied either. A file that cannot be read counts as different.
bool KeyValueStore::save(mode_t mode) const {
    const std::string wanted = text();
    std::string onDisk;
    std::error_code ec;
    if (std::filesystem::exists(path_, ec) && ReadWholeFile(path_, onDisk) && onDisk == wanted)
        return false;
    WriteFileAtomic(path_, wanted, mode);
    return true;
}

// " a b " becomes "\sa b\s": parse would trim bare outer blanks, while inner ones can stay
// readable. Backslashes are doubled so that unescape does not take a backslash and an n in the
// value for a line break.
std::string KeyValueStore::escape(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        // Blanks around the value are not part of it, so a leading or trailing blank is escaped.
        case ' ':
            out += (i == 0 || i + 1 == value.size()) ? "\\s" : " ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Consumes the character after each backslash, so a doubled backslash followed by n gives one
// backslash and an n. Unknown pairs such as "\q" and a lone backslash at the end are kept
// unchanged.
std::string KeyValueStore::unescape(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\' || i + 1 == raw.size()) {
            out += c;
            continue;
        }
        char n = raw[++i];
        switch (n) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += n;
        }
    }
    return out;
}

} // namespace platform
