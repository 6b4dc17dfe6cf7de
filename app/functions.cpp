/*
 * Connects the program to the desktop session and adds self-contained drawing, word-index and
 * text-comparison helpers. Autostart, the feed handler and a few settings live in key-value files
 * below the XDG folders, which are opened anew at each call, so nothing is cached in between.
 * Registration writes a desktop entry and then names it in mimeapps.list; a lookup goes the other
 * way, from an address's scheme through the mimeapps.list files to an entry and its command line.
 * Addresses pass one scheme check before they reach the desktop. The word index needs its array
 * sorted by key before it is searched or added to.
 */
#include "functions.h"

#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "platform/http_client.h"
#include "platform/keyvaluestore.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace functions {

namespace {

const char *const kEntryGroup = "Desktop Entry";
// HandlerCommand builds the same text from an address's scheme, so both must keep the
// "x-scheme-handler/" form for a registered handler to be found.
const char *const kFeedMimeType = "x-scheme-handler/feed";

// An unset variable and an empty one give the same empty text, as the XDG rules want it: the
// folder functions below use their default in both cases.
std::string Env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string Home() {
    return Env("HOME");
}

// The XDG base folders, read at each call so that a changed environment counts.
std::string ConfigHome() {
    std::string v = Env("XDG_CONFIG_HOME");
    return v.empty() ? Home() + "/.config" : v;
}

std::string DataHome() {
    std::string v = Env("XDG_DATA_HOME");
    return v.empty() ? Home() + "/.local/share" : v;
}

// Keeps the order and drops empty items, so "/a::/b:" gives "/a" and "/b". An empty item would
// become a path at the root once "/applications/" is appended to it.
std::vector<std::string> SplitPathList(const std::string &list) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(list);
    while (std::getline(in, item, ':'))
        if (!item.empty())
            out.push_back(item);
    return out;
}

std::vector<std::string> ConfigDirs() {
    std::string v = Env("XDG_CONFIG_DIRS");
    return SplitPathList(v.empty() ? "/etc/xdg" : v);
}

std::vector<std::string> DataDirs() {
    std::string v = Env("XDG_DATA_DIRS");
    return SplitPathList(v.empty() ? "/usr/local/share:/usr/share" : v);
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters alone, so schemes and macros compare the same on each system.
std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Cuts after the last slash or backslash, so both path styles work. A text that ends in a
// separator gives an empty name, which SetRunAtStartup refuses.
std::string FilePart(const std::string &name) {
    size_t p = name.find_last_of("/\\");
    return p == std::string::npos ? name : name.substr(p + 1);
}

// An empty file is a success with an empty text. When the file cannot be opened, out keeps its old
// content, so callers must look at the result first.
bool ReadBytes(const fs::path &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// A desktop-file id or file name made of the program's name: letters, digits, ".", "_" and "-" only.
std::string EntryName(const std::string &name) {
    // Works byte by byte, each refused byte becoming one "_": "My App" gives "My_App", and a
    // two-byte UTF-8 letter gives "__". The folder does not count, so programs with the same file
    // name in different folders share one entry.
    std::string out;
    for (char c : FilePart(name)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        out += plain ? c : '_';
    }
    return out;
}

// Pads with zeros to eight digits, 97 becoming "00000097". WrapClipboardHtml depends on this fixed
// width, because its offsets also count the header lines that hold them.
std::string Pad8(size_t value) {
    return kelpo::Format("%.8d", static_cast<int>(value));
}

} // namespace

// Blocks until the user closes the box. Without an active window the box simply has no parent.
void ShowErrorBox(const std::string &message) {
    QMessageBox::critical(QApplication::activeWindow(), QGuiApplication::applicationDisplayName(),
                          QString::fromStdString(message));
}

// ---- Key-value store, desktop entries and handlers

std::string KeyValueStoreFile() {
    return ConfigHome() + "/nyrvo/keys.conf";
}

// Builds an Exec line that SplitDesktopExec can take apart again. Percent signs are doubled first,
// then the argument is quoted if needed: /opt/my app/5% becomes "/opt/my app/5%%". The field codes
// are appended as they stand, so that "%u" remains a code for the launcher to replace.
std::string DesktopExecValue(const std::vector<std::string> &arguments, const std::string &fieldCodes) {
    // Characters the Desktop Entry Specification reserves: an argument holding one is quoted as a whole.
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    for (const std::string &arg : arguments) {
        std::string a;
        for (char c : arg) {
            if (c == '%')
                a += "%%"; // a literal percent sign, not a field code
            else
                a += c;
        }
        // An empty argument is quoted as well; without the quotes it would vanish between two
        // blanks.
        if (a.empty() || a.find_first_of(reserved) != std::string::npos) {
            std::string q = "\"";
            // These four characters keep a special meaning inside quotes, so each gets a
            // backslash. SplitDesktopExec takes it off again for the same four.
            for (char c : a) {
                if (c == '"' || c == '`' || c == '$' || c == '\\')
                    q += '\\';
                q += c;
            }
            a = q + "\"";
        }
        if (!out.empty())
            out += ' ';
        out += a;
    }
    if (!fieldCodes.empty())
        out += (out.empty() ? "" : " ") + fieldCodes;
    return out;
}

// Reads in two states, inside and outside quotes. A blank ends an argument only outside, so
// "/opt/my app" %u gives two items, with "%u" left as it is. "%%" becomes "%" in both states. A
// quote left open runs to the end of the text, and what was gathered is still returned.
std::vector<std::string> SplitDesktopExec(const std::string &exec) {
    std::vector<std::string> out;
    std::string cur;
    // inArg is kept apart from cur because a quoted empty argument has begun although cur is
    // empty; a test of cur alone would lose it.
    bool inArg = false, quoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size() &&
                std::string("\"`$\\").find(exec[i + 1]) != std::string::npos)
                cur += exec[++i];
            else if (c == '"')
                quoted = false;
            else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%')
                cur += exec[++i];
            else
                cur += c;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            // Only a begun argument is stored, so a run of blanks adds no empty ones.
            if (inArg)
                out.push_back(cur);
            cur.clear();
            inArg = false;
        } else {
            inArg = true;
            if (c == '"')
                quoted = true;
            else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%')
                cur += exec[++i];
            else
                cur += c;
        }
    }
    if (inArg)
        out.push_back(cur);
    return out;
}

// Adding and removing must be given the same name, as the file is found by it alone.
std::string AutostartEntryFile(const std::string &name) {
    return ConfigHome() + "/autostart/" + EntryName(name) + ".desktop";
}

// Mode 1 writes the autostart entry, mode 2 deletes it, and other modes give false. Exceptions end
// here as false too, so the caller learns only whether it worked.
bool SetRunAtStartup(const std::string &name, const std::string &command, int mode) {
    try {
        // A name such as "/opt/" has no file part and would lead to an entry file called just
        // ".desktop".
        if (FilePart(name).empty())
            return false;
        const std::string file = AutostartEntryFile(name);
        switch (mode) {
        case 1: {
            platform::KeyValueStore entry(file);
            entry.setValue(kEntryGroup, "Type", "Application");
            entry.setValue(kEntryGroup, "Name", FilePart(name));
            // The command goes in as one argument and is quoted as a whole if it holds blanks, so
            // it has to be a program path, not a command line with parameters.
            entry.setValue(kEntryGroup, "Exec", DesktopExecValue({command}));
            entry.setValue(kEntryGroup, "Terminal", "false");
            // A hidden entry counts as deleted, so an entry the user switched off is switched on again.
            entry.setValue(kEntryGroup, "Hidden", "false");
            entry.setValue(kEntryGroup, "X-GNOME-Autostart-enabled", "true");
            entry.save();
            return true;
        }
        case 2: {
            // With an error_code, a missing file is no error, so removing an entry that does not
            // exist counts as success.
            std::error_code ec;
            fs::remove(file, ec);
            return !ec;
        }
        default:
            // The session has no list of programs started once.
            return false;
        }
    } catch (const std::exception &) {
        return false;
    }
}

// For "/opt/nyrvo" this is "nyrvo-feed.desktop". The id is both the entry's file name and the text
// put into mimeapps.list; FindDesktopFile gets from one to the other by it.
std::string FeedHandlerEntryId(const std::string &exePath) {
    return EntryName(exePath) + "-feed.desktop";
}

std::string FeedHandlerEntryFile(const std::string &exePath) {
    return DataHome() + "/applications/" + FeedHandlerEntryId(exePath);
}

std::string MimeAppsListFile() {
    return ConfigHome() + "/mimeapps.list";
}

// The entry is saved before the list names it: if the first save fails, mimeapps.list stays
// untouched and does not point to an entry that was not written. If the second fails, the entry
// stays behind without being the default.
bool RegisterFeedProtocol(const std::string &exePath) {
    if (exePath.empty())
        return false;
    try {
        const std::string id = FeedHandlerEntryId(exePath);
        platform::KeyValueStore entry(FeedHandlerEntryFile(exePath));
        entry.setValue(kEntryGroup, "Type", "Application");
        entry.setValue(kEntryGroup, "Name", FilePart(exePath));
        // The launcher replaces "%u" with the one address to be opened.
        entry.setValue(kEntryGroup, "Exec", DesktopExecValue({exePath}, "%u"));
        entry.setValue(kEntryGroup, "MimeType", std::string(kFeedMimeType) + ";");
        // Keeps the entry out of the application menus while it still serves as a handler.
        entry.setValue(kEntryGroup, "NoDisplay", "true");
        entry.setValue(kEntryGroup, "Terminal", "false");
        entry.save();

        platform::KeyValueStore apps(MimeAppsListFile());
        // The default is replaced outright, whereas the added associations below keep the ids of
        // other programs, placed after this one.
        apps.setRawValue("Default Applications", kFeedMimeType, id + ";");
        std::string added = apps.rawValue("Added Associations", kFeedMimeType).value_or("");
        // The extra ";" in front gives the first id a separator on both sides like the others.
        // Searching for ";b.desktop;" then finds a real entry but not the tail of "ab.desktop",
        // and registering again adds no second copy.
        if ((";" + added).find(";" + id + ";") == std::string::npos)
            apps.setRawValue("Added Associations", kFeedMimeType, id + ";" + added);
        apps.save();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Reads the stored text size and repairs it: a missing value, or anything but a single digit from
// 0 to 4, is replaced by "2" in the store. A failure goes to showError and the answer is still 2,
// so the caller gets a usable size either way.
int GetIEFontSize(const ErrorSink &showError) {
    try {
        platform::KeyValueStore store(KeyValueStoreFile());
        const std::string v = store.value("International", "IEFontSize").value_or("");
        if (v.size() == 1 && v[0] >= '0' && v[0] <= '4')
            return v[0] - '0';
        store.setValue("International", "IEFontSize", "2");
        // Mode 0600 lets only the file's owner read and write it. SetIEFontSize writes the same
        // file and has to use the same mode.
        store.save(0600);
    } catch (const std::exception &e) {
        showError(std::string("Problem changing font size (getieextsize). ") + e.what());
    }
    return 2;
}

// Accepts exactly the range GetIEFontSize accepts; a stored 5 would be reset to 2 at the next
// read.
bool SetIEFontSize(int size) {
    if (size < 0 || size > 4)
        return false;
    try {
        platform::KeyValueStore store(KeyValueStoreFile());
        store.setValue("International", "IEFontSize", std::to_string(size));
        store.save(0600);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

namespace {

// The desktop file of an id, looked for in the user's and then the system's data folders.
std::string FindDesktopFile(const std::string &id) {
    // With a slash in it, an id taken from a list file could lead out of the "applications"
    // folders.
    if (id.empty() || id.find('/') != std::string::npos)
        return {};
    std::vector<std::string> dirs{DataHome()};
    for (const std::string &d : DataDirs())
        dirs.push_back(d);
    // The user's folder is tried first, so an entry there hides a system entry with the same id.
    for (const std::string &d : dirs) {
        const std::string f = d + "/applications/" + id;
        std::error_code ec;
        if (fs::is_regular_file(f, ec))
            return f;
    }
    return {};
}

// The default application of a MIME type through the mimeapps.list files in their order of precedence.
std::string DefaultDesktopFile(const std::string &mimeType) {
    std::vector<std::string> lists{ConfigHome() + "/mimeapps.list"};
    for (const std::string &d : ConfigDirs())
        lists.push_back(d + "/mimeapps.list");
    lists.push_back(DataHome() + "/applications/mimeapps.list");
    for (const std::string &d : DataDirs())
        lists.push_back(d + "/applications/mimeapps.list");
    // The first id that has a desktop file wins. Ids of programs no longer installed are passed
    // over, and a list that throws while it is read does not end the search in the lists after it.
    for (const std::string &list : lists) {
        try {
            platform::KeyValueStore apps(list);
            const std::string ids = apps.rawValue("Default Applications", mimeType).value_or("");
            std::istringstream in(ids);
            std::string id;
            while (std::getline(in, id, ';')) {
                const std::string file = FindDesktopFile(id);
                if (!file.empty())
                    return file;
            }
        } catch (const std::exception &) {
        }
    }
    return {};
}

std::vector<std::string> HandlerCommand(const std::string &url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    const std::string file = DefaultDesktopFile("x-scheme-handler/" + Lower(url.substr(0, colon)));
    if (file.empty())
        return {};
    try {
        platform::KeyValueStore entry(file);
        // A hidden entry ends the search with no handler; no other one is looked for in its place.
        if (entry.value(kEntryGroup, "Hidden").value_or("") == "true")
            return {};
        return SplitDesktopExec(entry.value(kEntryGroup, "Exec").value_or(""));
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace

// Gives only the program of the handler's command, with its path macro expanded; the arguments are
// left out.
std::string GetProtocolHandler(const std::string &url) {
    std::vector<std::string> command = HandlerCommand(url);
    return command.empty() ? std::string() : ExpandPathMacros(command.front());
}

// The name of the macro can itself be set in the store. ExpandPathMacros compares it without
// regard to case, and a failed read falls back to the usual name.
std::string GetProgramFilesMacro() {
    try {
        platform::KeyValueStore store(KeyValueStoreFile());
        if (auto v = store.value("Paths", "ProgramFilesPath"))
            return *v;
    } catch (const std::exception &) {
    }
    return "%ProgramFiles%";
}

std::string GetProgramFilesDir() {
    try {
        platform::KeyValueStore store(KeyValueStoreFile());
        if (auto v = store.value("Paths", "ProgramFilesDir"))
            return *v;
    } catch (const std::exception &) {
    }
    // Where add-on programs are installed on this platform.
    return "/opt";
}

std::string GetWindowsFolder() {
    return "/usr/";
}

std::string ExpandPathMacros(const std::string &path) {
    size_t start = path.find('%');
    if (start == std::string::npos)
        return path;
    size_t end = path.find('%', start + 1);
    // A lone "%" opens no macro.
    if (end == std::string::npos)
        return path;
    const std::string macro = Lower(path.substr(start, end - start + 1));
    std::string value;
    if (macro == Lower(GetProgramFilesMacro()))
        value = GetProgramFilesDir();
    else if (macro == "%systemroot%")
        value = GetWindowsFolder();
    else
        value = "???";
    // The text after the macro usually brings its own separator, so "/usr/" followed by "/bin"
    // would otherwise give a doubled slash.
    while (!value.empty() && (value.back() == '/' || value.back() == '\\'))
        value.pop_back();
    return path.substr(0, start) + value + path.substr(end + 1);
}

// Positions count from 1, and 0 means not found. Looking for "b" in "abcb" from 3 searches from
// index 2, finds index 3 and returns 4. The range check must come first, since a start of 0 would
// turn into a huge unsigned index.
int PosFrom(const std::string &sub, const std::string &text, int start) {
    if (sub.empty() || start < 1 || static_cast<size_t>(start) > text.size())
        return 0;
    size_t p = text.find(sub, static_cast<size_t>(start - 1));
    return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

// Lets through http, https and ftp addresses with a host, and mailto with something after the
// colon; "http:x" fails for lack of a host. Strict parsing refuses a malformed address instead of
// repairing it.
bool IsDesktopAddress(const std::string &url) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid())
        return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == "mailto")
        return !u.path().isEmpty();
    return (scheme == "http" || scheme == "https" || scheme == "ftp") && !u.host().isEmpty();
}

bool OpenUrlWithDesktop(const std::string &url) {
    // Any other scheme could start a program of the desktop with an address taken from a page.
    if (!IsDesktopAddress(url))
        return false;
    // Parsed as strictly as in the check, so the address opened is the one that was tested.
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

// Starts only the program named first in the handler's command; its other arguments and field
// codes are dropped. The result says whether the process started, not what it did with the
// address.
bool StartProtocolHandler(const std::string &url) {
    if (!IsDesktopAddress(url))
        return false;
    std::vector<std::string> command = HandlerCommand(url);
    if (command.empty())
        return false;
    const QString program = QString::fromStdString(ExpandPathMacros(command.front()));
    // The address is one argument of its own, never a part of a command text.
    return QProcess::startDetached(program, {QString::fromStdString(url)});
}

// ---- Clipboard

void WrapClipboardHtml(std::string &html) {
    // The offsets count bytes from the start of the text. The five header lines take 97, the fixed
    // markup up to the end of the start mark 172 more, which makes 269, and the closing markup
    // takes 32, which makes len + 301. For 5 bytes of html, EndFragment is 274 and EndHTML 306. A
    // change to any literal below changes these numbers.
    const size_t len = html.size();
    std::string out = "Version:1.0\r\n";
    out += "StartHTML:" + Pad8(97) + "\r\n";
    out += "EndHTML:" + Pad8(len + 301) + "\r\n";
    out += "StartFragment:" + Pad8(269) + "\r\n";
    out += "EndFragment:" + Pad8(len + 269) + "\r\n";
    out += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">";
    out += "<html><head><META http-equiv=Content-Type content=\"text/html; charset=utf-8\"></head><body>"
           "<!--StartFragment-->";
    out += html;
    out += "<!--EndFragment--></body></html>";
    html = std::move(out);
}

void SetClipboardHtml(const std::string &html) {
    // Not deleted here: the clipboard takes ownership in setMimeData.
    auto *data = new QMimeData;
    data->setHtml(QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size())));
    QGuiApplication::clipboard()->setMimeData(data);
}

bool UrlFromClipboardText(const std::string &text, std::string &url) {
    QString t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    qsizetype b = 0, e = t.size();
    while (b < e && t[b] <= QChar(' '))
        ++b;
    while (e > b && t[e - 1] <= QChar(' '))
        --e;
    t = t.mid(b, e - b);
    // Counted in UTF-16 units after trimming, so blanks around a long address do not count against
    // it.
    if (t.size() > 1024)
        return false;
    // The search runs on a lower-case copy while the address is cut from the original, which keeps
    // the case of its path.
    const QString lower = t.toLower();
    qsizetype start = -1;
    for (const char *prefix : {"http://", "https://", "www."}) {
        const qsizetype p = lower.indexOf(QLatin1String(prefix));
        if (p >= 0 && p < 4) {
            start = p;
            break;
        }
    }
    if (start < 0)
        return false;
    qsizetype end = start;
    while (end < t.size() && t[end] > QChar(' ') && t[end] != QChar(0x7f))
        ++end;
    url = t.mid(start, end - start).toStdString();
    return true;
}

// False both for a clipboard without text and for text without an address near its start; url is
// unchanged in either case.
bool GetClipboardUrl(std::string &url) {
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    if (!data || !data->hasText())
        return false;
    return UrlFromClipboardText(data->text().toStdString(), url);
}

std::string CutFeedScheme(const std::string &address) {
    // One cut for the hand-over, the add-feed bar and the page's links: only a leading scheme goes.
    return std::string(kelpo::CutFeedScheme(address));
}

// ---- Files and folders

std::string GetAppDataFolder(const std::string &productName) {
    // Only puts the path together and does not create the folder. Without a data location the
    // program's own folder serves as the base.
    std::string base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
    if (base.empty())
        base = QCoreApplication::applicationDirPath().toStdString();
    return base + "/" + productName;
}

// Works with the dialog's size at the time of the call, so it must be called after that size is
// settled. The available area leaves out panels and docks, and half the size taken from its centre
// gives the top left corner.
void CenterBrowseDialog(QWidget *dialog) {
    if (!dialog)
        return;
    QScreen *screen = dialog->screen() ? dialog->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
}

namespace {

// Centres the dialog once it has its final size, when it is shown.
class CentreOnShow : public QObject {
public:
    using QObject::QObject;
    // False passes the event on, so the dialog still handles its own Show event.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Show)
            CenterBrowseDialog(qobject_cast<QWidget *>(watched));
        return false;
    }
};

} // namespace

std::string BrowseForFolder(const std::string &title, unsigned flags) {
    // The shell's "no new folder button" flag.
    const unsigned kNoNewFolderButton = 0x200;
    // The function returns an empty text when the user cancels or nothing is selected.
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(title));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // In this mode Qt's dialog cannot create folders. No other bit of flags is looked at.
    dialog.setOption(QFileDialog::ReadOnly, (flags & kNoNewFolderButton) != 0);
    // Declared after the dialog and therefore destroyed before it; Qt drops a destroyed object
    // from the event filters by itself.
    CentreOnShow centre;
    dialog.installEventFilter(&centre);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().front().toStdString();
}

// An empty result has two meanings: after a call of showError the file is missing or unreadable,
// without one it has fewer than three bytes.
std::string ReadXslFile(const std::string &path, const ErrorSink &showError) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        showError(
            "ATOM.XSL file not found.\rMake sure \"STYLESHEET\" folder exists under application directory "
            "and it contains ATOM.XSL");
        return {};
    }
    try {
        std::string bytes;
        if (!ReadBytes(path, bytes))
            throw std::runtime_error("Cannot open " + path);
        if (bytes.size() < 3)
            return {};
        // A UTF-8 mark is cut off. A first byte of 00, FE or FF points to UTF-16 or UTF-32, which
        // is refused because the bytes are handed on unconverted; the exception is caught below
        // and reaches showError. Text without a mark is returned as it is.
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        if (b0 == 0xEF && static_cast<unsigned char>(bytes[1]) == 0xBB &&
            static_cast<unsigned char>(bytes[2]) == 0xBF)
            return bytes.substr(3);
        if (b0 == 0x00 || b0 == 0xFE || b0 == 0xFF)
            throw std::runtime_error("Unsupported BOM !");
        return bytes;
    } catch (const std::exception &e) {
        showError(std::string("Can't read XSL file - ") + e.what());
        return {};
    }
}

namespace {

// Quoted-printable (RFC 2045) with CRLF line breaks; "=" is always encoded, so the part boundary
// below, which holds "=_", can never occur in the body.
std::string QuotedPrintable(const std::string &in) {
    // The current line grows in "line" and reaches "out" through flush. As an example, "a=b "
    // followed by a line feed gives "a=3Db=20" and a CRLF.
    static const char hex[] = "0123456789ABCDEF";
    std::string out, line;
    enum class Break { Hard, Soft, End };
    auto flush = [&](Break kind) {
        // Blanks at the end of a line would be lost in transport.
        if (kind != Break::Soft && !line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            const auto c = static_cast<unsigned char>(line.back());
            line.pop_back();
            line += '=';
            line += hex[c >> 4];
            line += hex[c & 15];
        }
        out += line;
        if (kind == Break::Hard)
            out += "\r\n";
        if (kind == Break::Soft)
            out += "=\r\n";
        line.clear();
    };
    for (size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The CR of a CRLF is dropped and its LF makes the break, so both line-end styles come out
        // as CRLF. A CR on its own is encoded as "=0D".
        if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
            continue;
        if (c == '\n') {
            flush(Break::Hard);
            continue;
        }
        std::string piece;
        if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t')
            piece = std::string(1, static_cast<char>(c));
        else
            piece = std::string{'=', hex[c >> 4], hex[c & 15]};
        // Breaking at 75 leaves column 76, the last the format allows, for the "=" of the soft
        // break. The piece is added whole, so no escape is split over two lines.
        if (line.size() + piece.size() > 75)
            flush(Break::Soft);
        line += piece;
    }
    // Writes no line break after the last line; BuildMhtml supplies the one before the closing
    // boundary.
    flush(Break::End);
    return out;
}

// Line breaks become blanks, because otherwise a title or address could start a header line of its
// own. If a byte is not ASCII, the whole text is encoded: "é" gives "=?utf-8?B?w6k=?=".
std::string HeaderText(const std::string &text) {
    std::string clean;
    for (char c : text)
        clean += (c == '\r' || c == '\n') ? ' ' : c;
    for (unsigned char c : clean)
        if (c >= 0x80) {
            const QByteArray b64 = QByteArray::fromStdString(clean).toBase64();
            return "=?utf-8?B?" + b64.toStdString() + "?=";
        }
    return clean;
}

// Takes the first title element, even over several lines, and reduces each run of white space to
// one blank. Character entities stay undecoded, and a page without a title gives an empty subject.
std::string PageTitle(const std::string &html) {
    static const QRegularExpression re("<title[^>]*>(.*?)</title>",
                                       QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m =
        re.match(QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size())));
    return m.hasMatch() ? m.captured(1).simplified().toStdString() : std::string();
}

} // namespace

std::string BuildMhtml(const std::string &html, const std::string &location, const std::string &contentType,
                       const std::string &subject) {
    // The page becomes the only part of the message; its pictures and style sheets are not
    // fetched. Content-Location records where the page came from, so that a reader can resolve its
    // relative links.
    const std::string boundary = "----=_NextPart_000_0000_01D0.NYRVO";
    std::string type = HeaderText(contentType);
    if (type.empty())
        type = "text/html";
    std::string out;
    out += "From: <Saved by Nyrvo>\r\n";
    out += "Subject: " + HeaderText(subject) + "\r\n";
    out += "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toStdString() + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: multipart/related;\r\n\ttype=\"text/html\";\r\n\tboundary=\"" + boundary + "\"\r\n";
    out += "\r\nThis is a multi-part message in MIME format.\r\n\r\n";
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n";
    // The second CRLF makes the empty line that ends the part's headers; without it the page would
    // be read as header text.
    out += "Content-Location: " + HeaderText(location) + "\r\n\r\n";
    out += QuotedPrintable(html);
    // The CRLF in front belongs to the boundary and not to the page's text.
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

// Gets the page from the web or from a file and writes it as one MHTML file. The target is written
// only once the page is complete, so a failed download or read leaves it as it was. Messages and
// the recorded location show a web address without its credentials.
void SaveAsMht(const std::string &urlOrFile, const std::string &targetFile) {
    std::string html, location, contentType;
    const std::string lower = Lower(urlOrFile.substr(0, 8));
    if (lower.starts_with("http://") || lower.starts_with("https://")) {
        platform::http::Client client;
        std::string url = urlOrFile;
        // Redirects are followed while the count is 0 to 3, so at most five requests are made; a
        // redirect in answer to the fifth falls through to the status test and throws. The time
        // limit applies to each request, not to the whole chain.
        for (int redirects = 0;; ++redirects) {
            platform::http::Request request;
            request.url = url;
            request.acceptEncoding = "gzip,identity";
            request.totalTimeoutMs = 120000;
            platform::http::Response response = client.perform(request);
            if (!response.ok())
                throw kelpo::Exception("Can't download " + platform::http::stripUrlCredentials(url) + ": " +
                                       response.errorText);
            const long s = response.status;
            if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && redirects < 4 &&
                !response.headers.get("Location").empty()) {
                // Location may be relative, so it is resolved against the address just asked,
                // which is not the first one after an earlier redirect.
                const QUrl next =
                    QUrl(QString::fromStdString(url))
                        .resolved(QUrl(QString::fromStdString(response.headers.get("Location"))));
                url = next.toString(QUrl::FullyEncoded).toStdString();
                continue;
            }
            if (s != 200)
                throw kelpo::Exception(kelpo::Format("Can't download %s: status %d",
                                                     platform::http::stripUrlCredentials(url),
                                                     static_cast<int>(s)));
            html = std::move(response.body);
            contentType = response.headers.get("Content-Type");
            location = platform::http::stripUrlCredentials(url);
            break;
        }
    } else {
        // Takes a "file:" address as well as a plain path. The location is rebuilt from the path,
        // so both forms record the same kind of address.
        const QUrl u(QString::fromStdString(urlOrFile));
        const std::string path = u.isLocalFile() ? u.toLocalFile().toStdString() : urlOrFile;
        if (!ReadBytes(path, html))
            throw kelpo::Exception("Can't read " + path);
        location =
            QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
        contentType = "text/html";
    }
    // Turns a standard exception from the writing into the exception type the other failures here
    // throw.
    try {
        platform::WriteFileAtomic(targetFile, BuildMhtml(html, location, contentType, PageTitle(html)));
    } catch (const std::exception &e) {
        throw kelpo::Exception(e.what());
    }
}

// ---- Other

std::string ArticleDateFormat(bool withDate, const std::string &shortTimeFormat) {
    // An AM/PM marker ("a", "ap", "AP") outside quoted text.
    bool ampm = false, quoted = false;
    for (char c : shortTimeFormat) {
        if (c == '\'')
            quoted = !quoted;
        else if (!quoted && (c == 'a' || c == 'A'))
            ampm = true;
    }
    // "h:mm AP" leads to the "t" forms and "HH:mm" to the "hh:mm" forms. In "HH 'a' mm" the letter
    // is quoted text and does not count as a marker.
    if (ampm)
        return withDate ? "t ddddd" : "t";
    return withDate ? "hh:mm ddddd" : "hh:mm";
}

std::string ArticleDateFormat(bool withDate) {
    return ArticleDateFormat(withDate, QLocale().timeFormat(QLocale::ShortFormat).toStdString());
}

void ForceForegroundWindow(QWidget *window) {
    if (!window)
        return;
    // Comes first because show() alone leaves a minimised window minimised. The window handle is
    // asked for last, as a window not shown before gets it only through show().
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
    // The window manager may still refuse to move the focus (focus-stealing prevention).
    if (QWindow *handle = window->windowHandle())
        handle->requestActivate();
}

namespace {

// Division rounded to the nearest integer, a half to the even neighbour.
int RoundHalfEven(int num, int den) {
    // 5 / 2 gives 2 and 7 / 2 gives 4. den must not be 0; GradientFillRect passes at least 1.
    const double q = static_cast<double>(num) / den;
    const double fl = std::floor(q);
    const double diff = q - fl;
    if (diff > 0.5)
        return static_cast<int>(fl) + 1;
    if (diff < 0.5)
        return static_cast<int>(fl);
    return (static_cast<long long>(fl) % 2 == 0) ? static_cast<int>(fl) : static_cast<int>(fl) + 1;
}

// Step 0 gives the first colour and step f the second. From 0 to 255 with f = 3, step 1 gives 85;
// fractions are cut off.
int Channel(int from, int to, int r, int f) {
    if (f <= 0)
        return from; // a segment of no length shows its first colour
    return static_cast<int>(from + static_cast<double>(to - from) * r / f);
}

} // namespace

void GradientFillRect(QPainter &painter, const QRect &rect, bool horizontal,
                      const std::vector<QColor> &colors) {
    if (colors.size() < 2)
        throw kelpo::Exception("Es müssen mindestens zwei Farben angegeben werden.");
    const int span = horizontal ? rect.width() : rect.height();
    const int n = static_cast<int>(colors.size()) - 1;
    const int s = RoundHalfEven(span, n);
    painter.save();
    // With more segments than pixels, lines can run past the end: 3 pixels and six colours give
    // steps of 1 and offsets up to 4. The clip cuts those off.
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (int i = 0; i < n; ++i) {
        const QColor &a = colors[static_cast<size_t>(i)];
        const QColor &b = colors[static_cast<size_t>(i) + 1];
        // The last segment takes what the rounding left over. With 10 pixels and three colours, s
        // is 5: the first segment covers offsets 0 to 5 and the second 5 to 9, as f = 10 - 5 - 1 =
        // 4. Offset 5 is painted twice, both times in the middle colour.
        const int f = (i == n - 1) ? span - i * s - 1 : s;
        for (int r = 0; r <= f; ++r) {
            painter.setPen(QPen(QColor(Channel(a.red(), b.red(), r, f), Channel(a.green(), b.green(), r, f),
                                       Channel(a.blue(), b.blue(), r, f)),
                                1, Qt::SolidLine));
            const int off = i * s + r;
            if (horizontal)
                painter.drawLine(rect.left() + off, rect.top(), rect.left() + off, rect.bottom());
            else
                painter.drawLine(rect.left(), rect.top() + off, rect.right(), rect.top() + off);
        }
    }
    painter.restore();
}

namespace {

// Fills the black area around a point with the colour; only an image can be read back.
void FloodFillBlack(QPainter &painter, QPoint at, const QColor &colour) {
    QPaintDevice *device = painter.device();
    if (!device || device->devType() != QInternal::Image)
        return;
    // Under scaling or rotation one painted point no longer matches one pixel of the image, so the
    // fill is left out then.
    const QTransform t = painter.deviceTransform();
    if (t.type() > QTransform::TxTranslate)
        return;
    const auto *image = static_cast<const QImage *>(device);
    at = t.map(at);
    // The mask drops the alpha value, so transparent black counts as black too. If the starting
    // pixel has another colour, nothing is painted.
    if (!image->rect().contains(at) || (image->pixel(at) & 0xFFFFFF) != 0)
        return;
    // A list takes the place of recursion, so a large area cannot exhaust the call stack, and
    // "seen" keeps a pixel from being taken twice. The pixels are gathered first and painted
    // afterwards, so the painting does not change the image while it is searched.
    std::vector<QPoint> todo{at};
    std::vector<bool> seen(static_cast<size_t>(image->width()) * static_cast<size_t>(image->height()));
    std::vector<QPoint> fill;
    while (!todo.empty()) {
        const QPoint p = todo.back();
        todo.pop_back();
        if (!image->rect().contains(p))
            continue;
        const size_t idx =
            static_cast<size_t>(p.y()) * static_cast<size_t>(image->width()) + static_cast<size_t>(p.x());
        if (seen[idx] || (image->pixel(p) & 0xFFFFFF) != 0)
            continue;
        seen[idx] = true;
        fill.push_back(p);
        todo.insert(todo.end(), {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)});
    }
    painter.save();
    // The points are device pixels already; the painter's translation would shift them a second
    // time.
    painter.resetTransform();
    painter.setPen(QPen(colour, 1));
    for (const QPoint &p : fill)
        painter.drawPoint(p);
    painter.restore();
}

} // namespace

// As a marker it draws a 17 by 17 badge with ">" and ignores the text. Otherwise the box is 35
// wider than the text and carries a white triangle pointing down: with x = 10 and a text 40 wide,
// e is 65, the box runs from 10 to 85 and the triangle from 65 to 75.
void DrawTagLabel(QPainter &painter, int x, int y, bool round, const QColor &colour, bool marker,
                  const std::string &text) {
    const QString label = marker ? QStringLiteral(">") : QString::fromStdString(text).trimmed();
    painter.save();
    painter.setPen(QPen(colour, 1));
    painter.setBrush(colour);
    const int e = x + painter.fontMetrics().horizontalAdvance(label) + 15;
    // Corners: an ellipse 14 wide and 220 high (clamped to the height: a pill) or 14 by 2.
    if (!marker)
        painter.drawRoundedRect(QRectF(x, y, e + 20 - x, 17), 7, round ? 110 : 1, Qt::AbsoluteSize);
    else if (round)
        painter.drawEllipse(QRectF(x, y, 17, 17));
    else
        painter.drawRoundedRect(QRectF(x, y, 17, 17), 7, 1, Qt::AbsoluteSize);
    FloodFillBlack(painter, QPoint(x + 20, y + 5), colour);
    painter.setPen(Qt::white);
    const QPoint textAt = marker ? QPoint(x + 6, y + 1) : QPoint(x + 8, y + 2);
    // Only the top left corner of this rectangle matters; it is oversized because drawText clips
    // to it.
    painter.drawText(QRect(textAt, QSize(10000, 100)), Qt::AlignLeft | Qt::AlignTop, label);
    if (!marker) {
        painter.setPen(QPen(Qt::white, 1));
        painter.setBrush(Qt::white);
        painter.drawPolygon(QPolygon({QPoint(e, y + 6), QPoint(e + 10, y + 6), QPoint(e + 5, y + 11)}));
    }
    painter.restore();
}

// ---- Word index and edit distance

void SortAttentionArray(TAttentionArray &array, int low, int high) {
    // Orders the entries by the bytes of Key, the order FindInAttentionArray and
    // AddToAttentionArray rely on. Bounds outside the array are pulled in first. Entries with
    // equal keys may change places.
    if (array.empty())
        return;
    low = std::max(low, 0);
    high = std::min(high, static_cast<int>(array.size()) - 1);
    // The smaller part is sorted by recursion, the larger by the loop, so that the depth stays
    // logarithmic whatever the keys.
    while (low < high) {
        int i = low;
        int j = high;
        // Has to be a copy, since the swaps below can move the entry it came from.
        const std::string pivot = array[static_cast<size_t>((low + high) / 2)].Key;
        // Both scans stop at a key equal to the pivot, so they cannot run out of the part, and a
        // swap moves both indexes on, so the loop ends. Afterwards low to j hold no key above the
        // pivot and i to high none below it.
        while (i <= j) {
            while (array[static_cast<size_t>(i)].Key < pivot)
                ++i;
            while (array[static_cast<size_t>(j)].Key > pivot)
                --j;
            if (i <= j) {
                std::swap(array[static_cast<size_t>(i)], array[static_cast<size_t>(j)]);
                ++i;
                --j;
            }
        }
        if (j - low < high - i) {
            SortAttentionArray(array, low, j);
            low = i;
        } else {
            SortAttentionArray(array, i, high);
            high = j;
        }
    }
}

// A binary search, so the array must be sorted by Key in the same byte order. It returns the index
// or -1, which an empty array gives at once because high starts at -1. Among entries with equal
// keys it may return any of them.
int FindInAttentionArray(const TAttentionArray &array, const std::string &key) {
    int low = 0;
    int high = static_cast<int>(array.size()) - 1;
    while (low <= high) {
        const int middle = (low + high) / 2;
        const int order = array[static_cast<size_t>(middle)].Key.compare(key);
        if (order == 0)
            return middle;
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -1;
}

// Inserts a new key before the first larger one, so a sorted array stays sorted. True means the
// key was new, false that the article joined an existing entry; the same article given twice is
// stored twice. An insertion shifts the entries behind it, so indexes found earlier may no longer
// fit.
bool AddToAttentionArray(TAttentionArray &array, const std::string &key, int32_t article) {
    const auto at =
        std::lower_bound(array.begin(), array.end(), key,
                         [](const TAttentionRec &entry, const std::string &k) { return entry.Key < k; });
    if (at != array.end() && at->Key == key) {
        at->Articles.push_back(article);
        return false;
    }
    array.insert(at, TAttentionRec{key, {article}});
    return true;
}

int EditDistanceCutOff(double limit) {
    // NaN and limits near the ends of the int range are answered first, because the cast and the +
    // 1 at the end would overflow for them.
    if (std::isnan(limit) || limit >= static_cast<double>(INT_MAX - 2))
        return INT_MAX;
    if (limit <= static_cast<double>(INT_MIN + 2))
        return INT_MIN + 2;
    // Rounds to the nearest integer, a half to the even one, and adds 1: 2.5 gives 3, 2.6 gives 4
    // and 3.5 gives 5. The result lies above the limit, so it cannot be mistaken for a distance
    // within it.
    const double below = std::floor(limit);
    const double fraction = limit - below;
    double rounded = fraction < 0.5 ? below : below + 1;
    if (fraction == 0.5 && std::fmod(below, 2.0) == 0)
        rounded = below;
    return static_cast<int>(rounded) + 1;
}

int EditDistance(std::u16string_view a, std::u16string_view b, double length, double ratio) {
    const double limit = length * ratio;
    const int cutOff = EditDistanceCutOff(limit);
    const long long la = static_cast<long long>(a.size());
    const long long lb = static_cast<long long>(b.size());
    const long long longer = std::max(la, lb);
    const long long difference = la > lb ? la - lb : lb - la;
    // The distance is at least the difference in length, so a gap too large for the ratio settles
    // the answer without a table. This test uses the real lengths, not the parameter. Two empty
    // texts skip it, which avoids a division by zero.
    if (longer > 0 && ratio < static_cast<double>(difference) / static_cast<double>(longer))
        return cutOff;
    // Written as a negation so that a NaN limit leaves here as well, before it is cast for the
    // band.
    if (!(limit >= 0))
        return cutOff;
    // A distance within the limit runs through cells with |i - j| <= limit only; cells outside that
    // band count as above the limit, which leaves every answer within the limit exact.
    const long long band = limit >= static_cast<double>(longer) ? longer : static_cast<long long>(limit);
    if (difference > band)
        return cutOff;
    // Far above any limit that matters here, yet 1 can still be added to it without overflow.
    constexpr int cOutside = INT_MAX / 2;
    // The band needs 2 * band + 1 slots; the one more at each end stays cOutside, so the reads at
    // s - 1 and s + 1 remain valid at the band's edges. With band 2 the width is 7, and cell (3,
    // 4) lies in slot 4.
    const size_t width = static_cast<size_t>(2 * band + 3); // slots -1 .. 2 * band + 1
    std::vector<int> previous(width, cOutside);
    std::vector<int> current(width, cOutside);
    // Cell (i, j) lives in slot j - i + band + 1.
    const auto slot = [band](long long i, long long j) { return static_cast<size_t>(j - i + band + 1); };
    // Every path to the last cell crosses each row: when no cell of a row, plus the length
    // difference still to cover from it, stays within the limit, neither can the distance.
    const auto rowExceeds = [&](const std::vector<int> &row, long long i, long long jLow, long long jHigh) {
        for (long long j = jLow; j <= jHigh; ++j) {
            const long long rest = (la - i) - (lb - j);
            if (static_cast<double>(row[slot(i, j)]) + static_cast<double>(rest < 0 ? -rest : rest) <= limit)
                return false;
        }
        return true;
    };
    // Row 0 compares with an empty text, so reaching column j costs j insertions.
    const long long firstHigh = std::min(lb, band);
    for (long long j = 0; j <= firstHigh; ++j)
        previous[slot(0, j)] = static_cast<int>(j);
    if (rowExceeds(previous, 0, 0, firstHigh))
        return cutOff;
    for (long long i = 1; i <= la; ++i) {
        // After the swap this row still holds the one before last, and a value left over from it
        // could be read next to the new row's ends.
        std::fill(current.begin(), current.end(), cOutside);
        const long long jLow = std::max(0LL, i - band);
        const long long jHigh = std::min(lb, i + band);
        const char16_t ai = a[static_cast<size_t>(i - 1)];
        for (long long j = jLow; j <= jHigh; ++j) {
            const size_t s = slot(i, j);
            if (j == 0) {
                current[s] = static_cast<int>(i);
                continue;
            }
            // A slot follows a diagonal, so the same slot in the previous row is cell (i - 1, j -
            // 1). Slot s + 1 there is (i - 1, j), a deletion, and slot s - 1 in this row is (i, j
            // - 1), an insertion.
            const int substitution = previous[s] + (ai == b[static_cast<size_t>(j - 1)] ? 0 : 1);
            current[s] = MinOf3(substitution, previous[s + 1] + 1, current[s - 1] + 1);
        }
        if (rowExceeds(current, i, jLow, jHigh))
            return cutOff;
        std::swap(previous, current);
    }
    // Read from previous because the last row was swapped into it. A value above the limit may be
    // too large, as paths outside the band were ignored, so it is replaced by the cut-off.
    const int distance = previous[slot(la, lb)];
    return static_cast<double>(distance) <= limit ? distance : cutOff;
}

} // namespace functions
