/*
 * Builds a whole mail as one string and passes it with sender and recipients to the SMTP client.
 * SendMailMessage runs the steps: it reconnects if needed, splits the recipient text, writes the
 * header fields, adds either one text part or a multipart body, and sends. The small helpers
 * encode pieces for one position each (header text, phrase, address, file name, body), so a value
 * has to go through the helper for its place. Helpers report trouble by throwing; SendMailMessage
 * turns that into a false result and lastError_. The connection outlives a single send and is
 * shared by the sends of one object.
 */
#include "vokSendMail.h"

#include "kelpo_Msg.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

namespace kelpo {

namespace {

const char *const kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four 6-bit digits; the tail is padded with
// '='. "A" gives "QQ==" and "AB" gives "QUI=". No line breaks are added here, which encodedWords
// relies on; EncodeBase64Lines breaks the result for bodies.
std::string base64(const std::string &in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts matter: a plain char from 0x80 up may be negative, and its sign bits would
        // overwrite the neighbouring bytes of v.
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // One or two bytes are left. The missing ones count as zero bits; with one byte the last two
    // digits become '=', with two bytes just the last.
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The cast to unsigned char is required by std::tolower, whose behaviour is undefined for negative
// values other than EOF.
std::string lowerAscii(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// CR, LF and the other control characters would end a header line or confuse a reader.
std::string headerSafe(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            c = ' ';
    }
    return out;
}

// "=?" is refused as well, because a reader would take it for the start of an encoded-word and
// decode text that was meant literally.
bool plainPrintable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e)
            return false;
    return s.find("=?") == std::string::npos;
}

// Encoded-words of at most 39 bytes of text each (64 characters, so a line stays short after the field name),
// never splitting a UTF-8 sequence.
std::string encodedWords(const std::string &text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // text[i + n] is the first byte after the piece. If it is a continuation byte (10xxxxxx),
        // the piece would end inside a character, so n shrinks until the next piece starts on a
        // lead byte. With 38 ASCII letters followed by "é" and more text, n goes from 39 to 38.
        std::size_t n = std::min<std::size_t>(39, text.size() - i);
        while (i + n < text.size() && n > 0 && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
            --n;
        // Reached when the whole window holds nothing but continuation bytes, which is not valid
        // UTF-8. The piece is then cut at full length, since with n == 0 the loop would never
        // advance.
        if (n == 0)
            n = std::min<std::size_t>(39, text.size() - i);
        // CR LF plus a blank folds the header. Readers drop the white space between adjacent
        // encoded-words, so the decoded text joins without a gap.
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + base64(text.substr(i, n)) + "?=";
        i += n;
    }
    return out;
}

std::string joinLines(const TStrings &lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += "\r\n";
        out += lines[i];
    }
    return out;
}

// Every line break as CR LF, the text ending with one.
std::string crlfText(const std::string &text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            // A CR LF pair counts as one break, while a lone CR or a lone LF is a break of its
            // own: "a\r\nb\rc\n" has three.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    // Empty text becomes a single CR LF, so a part's body is never empty.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out;
}

// SMTP allows 998 bytes per line: a longer 8-bit line would be cut or refused on the way.
bool fitsSmtpLines(const std::string &crlf) {
    std::size_t start = 0;
    while (start < crlf.size()) {
        auto end = crlf.find("\r\n", start);
        if (end == std::string::npos)
            end = crlf.size();
        // The two bytes of CR LF are not counted: a line of 998 bytes passes, one of 999 does not.
        if (end - start > 998)
            return false;
        start = end + 2;
    }
    return true;
}

// The result is placed between quotes in a Content-Type field without escaping, so a name with any
// other character is replaced as a whole. This concerns the label alone; the bytes of the text are
// not converted.
std::string safeCharset(const std::string &charset) {
    if (charset.empty())
        return "utf-8";
    for (unsigned char c : charset)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':')
            return "utf-8";
    return charset;
}

// A text part's header and body: 8-bit, or quoted-printable when a line is too long for SMTP.
std::string textPart(const std::string &type, const std::string &charset, const std::string &text) {
    // Line breaks are unified first, because fitsSmtpLines recognises nothing but CR LF and would
    // take text with bare LFs for one long line.
    std::string body = crlfText(text);
    bool eightBit = fitsSmtpLines(body);
    std::string out = "Content-Type: " + type + "; charset=\"" + charset + "\"\r\n";
    out += std::string("Content-Transfer-Encoding: ") + (eightBit ? "8bit" : "quoted-printable") + "\r\n\r\n";
    out += eightBit ? body : mime::EncodeQuotedPrintable(body);
    return out;
}

// Both separators count, so Windows paths work too. A path that ends in a separator gives an empty
// name.
std::string baseName(const std::string &path) {
    auto p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

// A file-name parameter: quoted ASCII, or RFC 2231 (UTF-8, percent-encoded) when it is not ASCII.
std::string fileNameParam(const std::string &key, const std::string &name) {
    // Quotes and backslashes are dropped instead of escaped, so the quoted form below needs no
    // escaping.
    std::string clean;
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\')
            clean += static_cast<char>(c);
    bool ascii = true;
    for (unsigned char c : clean)
        if (c > 0x7e)
            ascii = false;
    if (ascii)
        return key + "=\"" + clean + "\"";
    // The name is taken to be UTF-8 already: "é.txt" under the key "filename" becomes
    // filename*=utf-8''%C3%A9.txt.
    std::string out = key + "*=utf-8''";
    char buf[4];
    for (unsigned char c : clean) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The exception ends up in LastError() by way of SendMailMessage. An empty file is no error and
// gives an empty string.
std::string readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Exception("Cannot open file \"" + path + "\"");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Day and month names come from fixed tables because the mail format wants English names, whatever
// the locale of the process.
std::string rfc5322Date(std::time_t now) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    localtime_r(&now, &t);
    // Seconds to minutes, with the sign split off before dividing so that both parts print as
    // positive numbers: 19800 s is 330 and prints +0530, -12600 s is -210 and prints -0330.
    long off = t.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign, off / 60,
                  off % 60);
    return buf;
}

// Gives 24 hex digits for the Message-ID and the multipart boundary. Each thread has its own
// generator, so no lock is needed.
std::string randomToken() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%08llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    return buf;
}

std::string addressHeader(const std::vector<mime::Address> &list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ",\r\n ";
        std::string addr = headerSafe(list[i].address);
        out += list[i].name.empty() ? addr : mime::EncodePhrase(list[i].name) + " <" + addr + ">";
    }
    return out;
}

} // namespace

namespace mime {

std::string EncodeHeaderText(const std::string &text) {
    // The 900-byte limit leaves room for the field name within the 998 bytes of an SMTP line.
    // Longer text is encoded even when it is plain, because encodedWords folds it.
    std::string safe = headerSafe(text);
    if (plainPrintable(safe) && safe.size() <= 900)
        return safe;
    return encodedWords(safe);
}

// Encoding is decided before quoting, since an encoded-word inside quotes would not be decoded.
// Names with special characters are quoted: Smith, J. becomes "Smith, J.", which keeps the comma
// from separating two addresses.
std::string EncodePhrase(const std::string &name) {
    std::string safe = headerSafe(name);
    if (!plainPrintable(safe) || safe.size() > 900)
        return encodedWords(safe);
    if (safe.find_first_of("()<>@,;:\\\".[]") == std::string::npos)
        return safe;
    std::string out = "\"";
    for (char c : safe) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string EncodeQuotedPrintable(const std::string &bytes) {
    static const char *const hex = "0123456789ABCDEF";
    std::string out;
    std::size_t lineLen = 0;
    // Writes a piece whole, so an =XX group is never split over two lines. At most 75 characters
    // plus the soft break's "=" make the 76 that quoted-printable allows: at 74 characters, "=3D"
    // goes to a new line.
    auto emit = [&](const std::string &piece) {
        if (lineLen + piece.size() > 75) {
            out += "=\r\n";
            lineLen = 0;
        }
        out += piece;
        lineLen += piece.size();
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A CR without LF is not a break here and is written as =0D. A lone LF comes out as CR LF.
        bool lineBreak = (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') || c == '\n';
        if (lineBreak) {
            if (c == '\r')
                ++i;
            out += "\r\n";
            lineLen = 0;
            continue;
        }
        // A blank or tab at the end of a line is written as =20 or =09, because mail systems may
        // strip trailing white space.
        bool atLineEnd = i + 1 == bytes.size() || bytes[i + 1] == '\n' ||
                         (bytes[i + 1] == '\r' && i + 2 < bytes.size() && bytes[i + 2] == '\n');
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
        // A dot alone at a line start is kept safe from servers that do not unstuff.
        if (c == '.' && lineLen == 0)
            literal = false;
        if (literal)
            emit(std::string(1, static_cast<char>(c)));
        else
            emit(std::string{'=', hex[c >> 4], hex[c & 15]});
    }
    return out;
}

// 100 bytes give 136 digits, written as lines of 76 and 60. Empty input gives no line at all.
std::string EncodeBase64Lines(const std::string &bytes) {
    std::string b = base64(bytes), out;
    for (std::size_t i = 0; i < b.size(); i += 76)
        out += b.substr(i, 76) + "\r\n";
    return out;
}

// Works in two passes: the first cuts the text into items, keeping quotes and brackets in them,
// the second splits each item into name and address. Nothing is checked for being a valid address.
std::vector<Address> ParseAddressList(const std::string &text) {
    std::vector<std::string> items;
    std::string cur;
    bool quoted = false, angle = false;
    for (char c : text) {
        if (quoted) {
            cur += c;
            if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
            cur += c;
        } else if (c == '<') {
            angle = true;
            cur += c;
        } else if (c == '>') {
            angle = false;
            cur += c;
        } else if (c == '\r' || c == '\n' || (!angle && (c == ',' || c == ';'))) {
            // A line break ends the item even inside angle brackets, and the flag is cleared, so a
            // '<' that was never closed cannot swallow the lines after it.
            items.push_back(cur);
            cur.clear();
            angle = false;
        } else {
            cur += c;
        }
    }
    items.push_back(cur);
    std::vector<Address> out;
    for (const auto &raw : items) {
        std::string item = trim(raw);
        if (item.empty())
            continue;
        Address a;
        auto lt = item.rfind('<');
        auto gt = item.find('>', lt == std::string::npos ? 0 : lt);
        if (lt != std::string::npos && gt != std::string::npos) {
            a.address = trim(item.substr(lt + 1, gt - lt - 1));
            a.name = trim(item.substr(0, lt));
            if (a.name.size() >= 2 && a.name.front() == '"' && a.name.back() == '"') {
                std::string n;
                for (std::size_t i = 1; i + 1 < a.name.size(); ++i) {
                    // Takes the character after a backslash literally. The bound keeps the closing
                    // quote, at size() - 1, from being taken as the escaped character.
                    if (a.name[i] == '\\' && i + 2 < a.name.size())
                        ++i;
                    n += a.name[i];
                }
                a.name = n;
            }
        } else {
            a.address = item;
        }
        // "Name <>" has no address and is dropped.
        if (!a.address.empty())
            out.push_back(a);
    }
    return out;
}

} // namespace mime

TVokSendMail::TVokSendMail(const std::string &host, int port, const std::string &userName,
                           const std::string &password, const std::string &mailAgent, int connectTimeoutMs,
                           const std::string &caFile)
    : mailAgent_(mailAgent) {
    try {
        platform::smtp::Settings s;
        s.host = host;
        s.port = port;
        s.userName = userName;
        s.password = password;
        // Zero or less leaves both time-outs at the defaults of Settings.
        if (connectTimeoutMs > 0) {
            s.connectTimeoutMs = connectTimeoutMs;
            s.readTimeoutMs = connectTimeoutMs / 2;
        }
        s.caFile = caFile;
        client_.setSettings(s);
        client_.connect();
    } catch (...) {
        // The next send connects again and reports what fails.
    }
}

// An exception leaving a destructor would end the program, so a failing disconnect is ignored.
TVokSendMail::~TVokSendMail() {
    try {
        if (client_.connected())
            client_.disconnect();
    } catch (...) {
    }
}

std::string TVokSendMail::DefangHtml(const std::string &text) {
    std::string result = text;
    try {
        // The search runs in an upper-case copy with the same byte positions. Each replacement has
        // the length of what it overwrites and is made in both strings, so the positions keep
        // matching: <script>x</script> becomes <!--ipt>x</scri-->.
        std::string upper = text;
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto replaceAll = [&](const std::string &tag, std::size_t at, const std::string &with) {
            for (auto p = upper.find(tag); p != std::string::npos; p = upper.find(tag, p + 1)) {
                upper.replace(p + at, with.size(), with);
                result.replace(p + at, with.size(), with);
            }
        };
        replaceAll("<SCRIPT", 1, "!--");
        replaceAll("</SCRIPT>", 6, "--");
        replaceAll("<OBJECT", 1, "!--");
        replaceAll("</OBJECT>", 6, "--");
    } catch (...) {
    }
    return result;
}

void TVokSendMail::ContentTypeOf(const std::string &fileName, std::string &encoding,
                                 std::string &contentType) {
    // The folder is cut off first, so a dot in a folder name is not taken for an extension:
    // "/a.b/readme" has none and gets the type for unknown files.
    std::string name = baseName(fileName);
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : lowerAscii(name.substr(dot));
    struct Row {
        const char *ext, *type, *encoding;
    };
    static const Row table[] = {
        {".gif", "image/gif", "base64"},
        {".jpg", "image/jpg", "base64"},
        {".png", "image/png", "base64"},
        {".css", "text/css", "quoted-printable"},
        {".htm", "text/html", "quoted-printable"},
        {".html", "text/html", "quoted-printable"},
        {".asp", "text/plain", "quoted-printable"},
        {".aspx", "text/plain", "quoted-printable"},
        {".xml", "text/xml", "quoted-printable"},
        {".js", "text/javascript", "quoted-printable"},
        {".txt", "text/plain", "quoted-printable"},
        {".log", "text/plain", "quoted-printable"},
    };
    for (const auto &row : table)
        if (ext == row.ext) {
            contentType = row.type;
            encoding = row.encoding;
            return;
        }
    contentType = "application/octet-stream";
    encoding = "base64";
}

bool TVokSendMail::SendMailMessage(const std::string &recipients, const std::string &senderName,
                                   const std::string &senderAddress, const std::string &subject,
                                   const TStrings &body, const TStrings *plainAlternative,
                                   const TStrings *attachments, bool html, const std::string &charset,
                                   bool neutralise) {
    lastError_.clear();
    try {
        if (!client_.connected() || reconnect_) {
            // A broken connection may fail to say goodbye; that must not prevent the new one. The
            // flag is cleared before connecting, and if that fails the next send still tries again
            // because the client is not connected.
            try {
                client_.disconnect();
            } catch (...) {
            }
            reconnect_ = false;
            if (auto c = client_.connect(); !c.ok)
                throw Exception(c.errorText);
        }

        auto to = mime::ParseAddressList(recipients);
        std::string cs = safeCharset(charset);
        std::string bodyType = html ? "text/html" : "text/plain";
        std::string bodyText = joinLines(body);
        if (html && neutralise)
            bodyText = DefangHtml(bodyText);
        bool withAlternative = plainAlternative && !plainAlternative->empty();
        bool withAttachments = attachments && !attachments->empty();

        // Header fields carry article text (subject, names): no line break can reach them unencoded,
        // so a title cannot add header fields of its own.
        std::string msg;
        msg +=
            "From: " +
            (senderName.empty() ? headerSafe(senderAddress)
                                : mime::EncodePhrase(senderName) + " <" + headerSafe(senderAddress) + ">") +
            "\r\n";
        msg += "To: " + addressHeader(to) + "\r\n";
        msg += "Subject: " + mime::EncodeHeaderText(subject) + "\r\n";
        msg += "Date: " + rfc5322Date(std::time(nullptr)) + "\r\n";
        std::string domain = senderAddress.substr(senderAddress.rfind('@') + 1);
        if (domain.empty() || domain.size() == senderAddress.size() ||
            domain.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                std::string::npos)
            domain = "localhost";
        msg += "Message-ID: <" + randomToken() + "@" + domain + ">\r\n";
        if (!mailAgent_.empty())
            msg += "X-Mailer: " + mime::EncodeHeaderText(mailAgent_) + "\r\n";
        msg += "MIME-Version: 1.0\r\n";

        if (!withAlternative && !withAttachments) {
            msg += textPart(bodyType, cs, bodyText);
        } else {
            // "=_" cannot occur in quoted-printable or base64 output, and the random token makes a
            // clash with an 8-bit body improbable. The parameter is quoted because '=' is not
            // allowed in a bare value.
            std::string boundary = "=_nyrvo_" + randomToken();
            std::string type = withAttachments ? "multipart/mixed" : "multipart/alternative";
            msg += "Content-Type: " + type + "; boundary=\"" + boundary + "\"\r\n\r\n";
            msg += "This is a multi-part message in MIME format.\r\n";
            // The CR LF before "--" belongs to the boundary, not to the part in front of it.
            msg += "\r\n--" + boundary + "\r\n" + textPart(bodyType, cs, bodyText);
            if (withAlternative)
                msg +=
                    "\r\n--" + boundary + "\r\n" + textPart("text/plain", cs, joinLines(*plainAlternative));
            if (withAttachments)
                for (const auto &file : *attachments) {
                    std::string encoding, contentType;
                    ContentTypeOf(file, encoding, contentType);
                    // A file that cannot be read throws here, before anything has been handed to
                    // the client, so no partial message goes out.
                    std::string data = readWholeFile(file);
                    std::string name = baseName(file);
                    msg += "\r\n--" + boundary + "\r\n";
                    msg += "Content-Type: " + contentType + "; " + fileNameParam("name", name) + "\r\n";
                    msg += "Content-Transfer-Encoding: " + encoding + "\r\n";
                    msg += "Content-Disposition: attachment; " + fileNameParam("filename", name) + "\r\n\r\n";
                    // Base64 keeps the bytes exactly; the quoted-printable types are treated as
                    // text, and their line breaks become CR LF.
                    msg += encoding == "base64" ? mime::EncodeBase64Lines(data)
                                                : mime::EncodeQuotedPrintable(data);
                }
            msg += "\r\n--" + boundary + "--\r\n";
        }

        // The server delivers to these bare addresses; the To field above is just what the reader
        // sees.
        std::vector<std::string> envelope;
        for (const auto &a : to)
            envelope.push_back(a.address);
        auto r = client_.send(senderAddress, envelope, msg);
        if (!r.ok)
            throw Exception(r.errorText);
        return true;
    } catch (const std::exception &e) {
        lastError_ = e.what();
        return false;
    }
}

} // namespace kelpo
