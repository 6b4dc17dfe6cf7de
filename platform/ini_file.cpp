/*
 * Reads and writes single keys of an INI file by going back to disk on every call. load splits the
 * file into lines that keep their own line break, classify tells section, key and other lines
 * apart, and serialize joins the lines again, so whatever a write does not touch comes out byte
 * for byte. read stops at the first match; write edits or inserts one line in the same list and
 * hands the result to replaceFile. Both hold the object's mutex from load to finish, so threads
 * sharing an IniFile cannot lose each other's changes.
 */
#include "platform/ini_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

std::string errnoText(const std::string &what, const std::filesystem::path &path, int err) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

struct Line {
    std::string text;
    std::string eol; // "\r\n", "\n" or empty for a last line without a break
};

enum class LineKind { Other, Section, Key };

// name is a view into the text given to classify, so it is valid only until that line is changed
// or destroyed.
struct Parsed {
    LineKind kind = LineKind::Other;
    std::string_view name; // section name or key
    size_t valueStart = 0; // key lines: index of the first character after "=" and its blanks
};

// A section header is recognised by its opening bracket alone: "[ A ] x" and "[A" both give the
// name "A". Comment marks count only at the start of a line, so a ';' after the '=' belongs to the
// value.
Parsed classify(const std::string &text) {
    Parsed p;
    std::string_view t = trim(text);
    if (t.empty() || t.front() == ';' || t.front() == '#')
        return p;
    if (t.front() == '[') {
        t.remove_prefix(1);
        size_t close = t.find(']');
        p.kind = LineKind::Section;
        p.name = trim(close == std::string_view::npos ? t : t.substr(0, close));
        return p;
    }
    // Searched in the untrimmed text, since valueStart has to index the line as stored. For "  Key
    // =  v" the '=' is at 6 and valueStart is 9; with nothing after the blanks valueStart equals
    // the text's length.
    size_t eq = text.find('=');
    if (eq == std::string::npos)
        return p;
    p.kind = LineKind::Key;
    p.name = trim(std::string_view(text).substr(0, eq));
    size_t v = eq + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t'))
        ++v;
    p.valueStart = v;
    return p;
}

struct Document {
    bool exists = false;
    bool bom = false;
    mode_t mode = 0;
    std::vector<Line> lines;

    std::string lineBreak() const {
        for (const auto &l : lines)
            if (!l.eol.empty())
                return l.eol;
        return "\n";
    }
};

// A missing file is not an error but an empty document with exists false, which lets read answer
// nullopt and write create the file. Other failures throw, after closing the descriptor if it was
// opened.
Document load(const std::filesystem::path &path) {
    Document doc;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return doc;
        throw IniError(errnoText("Can't open", path, errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        throw IniError(errnoText("Can't read", path, err));
    }
    std::string content;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            throw IniError(errnoText("Can't read", path, err));
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    doc.exists = true;
    doc.mode = st.st_mode & 07777;

    std::string_view rest = content;
    if (rest.substr(0, kBom.size()) == kBom) {
        doc.bom = true;
        rest.remove_prefix(kBom.size());
    }
    // "a\r\nb" becomes "a" with CRLF and "b" with no break. A break at the very end adds no empty
    // line, so serialize gives back the same bytes.
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        Line line;
        if (nl == std::string_view::npos) {
            line.text = std::string(rest);
            rest = {};
        } else {
            size_t end = nl;
            if (end > 0 && rest[end - 1] == '\r') {
                --end;
                line.eol = "\r\n";
            } else {
                line.eol = "\n";
            }
            line.text = std::string(rest.substr(0, end));
            rest.remove_prefix(nl + 1);
        }
        doc.lines.push_back(std::move(line));
    }
    return doc;
}

std::string serialize(const Document &doc) {
    std::string out;
    if (doc.bom)
        out += kBom;
    for (const auto &l : doc.lines) {
        out += l.text;
        out += l.eol;
    }
    return out;
}

void writeAll(int fd, const std::string &data, const std::filesystem::path &path) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw IniError(errnoText("Can't write", path, errno));
        }
        done += static_cast<size_t>(n);
    }
}

// Writes a temporary file beside the target, flushes it to disk and renames it over the target.
void replaceFile(const std::filesystem::path &target, const std::string &data, bool existed, mode_t mode) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    // rename() is atomic only within one file system, hence the target's own folder. "a.ini" gives
    // ".a.ini.XXXXXX", whose last six characters mkostemp fills in place, so templ then names the
    // real file.
    std::string templ = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(templ.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        throw IniError(errnoText("Can't create a temporary file for", target, errno));
    try {
        if (existed && ::fchmod(fd, mode) != 0)
            throw IniError(errnoText("Can't set the mode of", templ, errno));
        writeAll(fd, data, templ);
        // The data must be on disk before the rename, or a crash could leave the target's name
        // pointing at an incomplete file.
        if (::fsync(fd) != 0)
            throw IniError(errnoText("Can't flush", templ, errno));
        int rc = ::close(fd);
        // Cleared before the result is tested, so the handler below does not close the descriptor
        // a second time.
        fd = -1;
        if (rc != 0)
            throw IniError(errnoText("Can't close", templ, errno));
        if (::rename(templ.c_str(), target.c_str()) != 0)
            throw IniError(errnoText("Can't replace", target, errno));
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(templ.c_str());
        throw;
    }
    // Flushing the folder makes the rename itself durable. A failure is ignored here, as the
    // target has been replaced already.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Refuses names that classify would read back differently: outer blanks are trimmed, a ']' ends a
// section name, an '=' ends a key, and a key starting with '[', ';' or '#' would turn into a
// header or comment.
void checkName(std::string_view what, std::string_view name, bool isKey) {
    bool bad = name.empty() || trim(name).size() != name.size();
    for (char c : name)
        if (c == '\r' || c == '\n' || c == '\0' || (isKey ? c == '=' : c == ']'))
            bad = true;
    if (isKey && !name.empty() && (name.front() == '[' || name.front() == ';' || name.front() == '#'))
        bad = true;
    if (bad)
        throw IniError("Invalid " + std::string(what) + " name \"" + std::string(name) + "\"");
}

} // namespace

IniFile::IniFile(std::filesystem::path path) : path_(std::move(path)) {}

// Removes at most one pair of quotes, after the outer trim, so blanks inside them survive. A lone
// quote character is kept, as it has no partner.
std::string IniFile::decodeValue(std::string_view raw) {
    std::string_view v = trim(raw);
    if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) {
        v.remove_prefix(1);
        v.remove_suffix(1);
    }
    return std::string(v);
}

// A value already wrapped in quotes gets a second pair: "a" with its quotes is written as ""a"",
// and decodeValue takes off just the outer pair. Inner quotes need no escape because only the
// first and last characters are looked at.
std::string IniFile::encodeValue(std::string_view value) {
    if (value.empty())
        return {};
    bool quote = isBlank(value.front()) || isBlank(value.back()) ||
                 (value.size() >= 2 && value.front() == value.back() &&
                  (value.front() == '"' || value.front() == '\''));
    if (!quote)
        return std::string(value);
    return "\"" + std::string(value) + "\"";
}

std::optional<std::string> IniFile::read(std::string_view section, std::string_view key) const {
    std::lock_guard<std::mutex> guard(lock_);
    Document doc = load(path_);
    bool inSection = false, seenSection = false;
    for (const auto &line : doc.lines) {
        Parsed p = classify(line.text);
        if (p.kind == LineKind::Section) {
            // Only the first section of a name counts, as with the profile functions.
            if (inSection)
                return std::nullopt;
            inSection = !seenSection && sameName(p.name, section);
            seenSection = seenSection || inSection;
        } else if (p.kind == LineKind::Key && inSection && sameName(p.name, key)) {
            return decodeValue(std::string_view(line.text).substr(p.valueStart));
        }
    }
    return std::nullopt;
}

void IniFile::write(std::string_view section, std::string_view key, std::string_view value) {
    checkName("section", section, false);
    checkName("key", key, true);
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            throw IniError("A value of key \"" + std::string(key) + "\" holds a line break");

    std::lock_guard<std::mutex> guard(lock_);
    std::filesystem::path target = path_;
    std::error_code ec;
    // Replace the file a link points to, not the link.
    if (std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::canonical(target, ec);
        if (!ec)
            target = resolved;
    }
    Document doc = load(target);
    const std::string eol = doc.lineBreak();
    const std::string encoded = encodeValue(value);

    // The line count stands for "not found". The first section of the name is taken, the same one
    // that read searches.
    size_t sectionLine = doc.lines.size();
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        Parsed p = classify(doc.lines[i].text);
        if (p.kind == LineKind::Section && sameName(p.name, section)) {
            sectionLine = i;
            break;
        }
    }
    if (sectionLine == doc.lines.size()) {
        // Without this the new header would be glued to the end of an unterminated last line.
        if (!doc.lines.empty() && doc.lines.back().eol.empty())
            doc.lines.back().eol = eol;
        doc.lines.push_back({"[" + std::string(section) + "]", eol});
        doc.lines.push_back({std::string(key) + "=" + encoded, eol});
    } else {
        // Moves behind each key passed, so comments and blank lines at the section's end stay
        // below the new key. With "[A]", "x=1", an empty line and "[B]" at 0 to 3, the new key
        // goes in at 2; with no keys it follows the header.
        size_t insertAt = sectionLine + 1;
        bool replaced = false;
        for (size_t i = sectionLine + 1; i < doc.lines.size(); ++i) {
            Parsed p = classify(doc.lines[i].text);
            if (p.kind == LineKind::Section)
                break;
            if (p.kind != LineKind::Key)
                continue;
            if (sameName(p.name, key)) {
                // Everything up to valueStart stays, so the key's spelling and the blanks round
                // '=' are kept: "Key = old" becomes "Key = new".
                doc.lines[i].text = doc.lines[i].text.substr(0, p.valueStart) + encoded;
                replaced = true;
                break;
            }
            insertAt = i + 1;
        }
        if (!replaced) {
            if (doc.lines[insertAt - 1].eol.empty())
                doc.lines[insertAt - 1].eol = eol;
            doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                             Line{std::string(key) + "=" + encoded, eol});
        }
    }
    replaceFile(target, serialize(doc), doc.exists, doc.mode);
}

} // namespace platform
