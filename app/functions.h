// Free functions the windows share for their contact with the desktop: start with the session and
// the feed: scheme handler (XDG desktop entries), the program's own key-value store where a Windows
// program would use the registry, the HTML clipboard format, clipboard addresses, the style sheet,
// web archives, the folder picker, the data folder and two drawing routines.
#pragma once

#include <QColor>
#include <QRect>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QPainter;
class QWidget;

namespace functions {

// Shows a text as an error box; the default sink of the functions below that report errors.
using ErrorSink = std::function<void(const std::string &message)>;
void ShowErrorBox(const std::string &message);

// ---- Key-value store, desktop entries and handlers

// The program's own store of the values kept in the registry on Windows:
// <user config folder>/nyrvo/keys.conf.
std::string KeyValueStoreFile();

// The Exec= value of a desktop entry that starts the program with these arguments, each quoted per
// the Desktop Entry specification where it needs it (the key-file escapes of the value itself are
// added when the entry is written), followed by the field codes (e.g. "%u") as they are.
std::string DesktopExecValue(const std::vector<std::string> &arguments, const std::string &fieldCodes = "");
// The arguments of an Exec= value (after the key-file escapes are undone); field codes stay as they are.
std::vector<std::string> SplitDesktopExec(const std::string &exec);

// Mode 1: the autostart entry named after the file part of name starts command with the session;
// mode 2: the entry is removed; mode 0 (start once at the next session) has no counterpart on the
// desktop and fails. The entry is written only when it differs. False on any error.
bool SetRunAtStartup(const std::string &name, const std::string &command, int mode);
std::string AutostartEntryFile(const std::string &name);

// Makes the program the handler of feed: addresses: a desktop entry for x-scheme-handler/feed and the
// default in the user's mimeapps.list, each written only when it differs. Nothing for an empty path.
bool RegisterFeedProtocol(const std::string &exePath);
std::string FeedHandlerEntryId(const std::string &exePath);
std::string FeedHandlerEntryFile(const std::string &exePath);
std::string MimeAppsListFile();

// The article view's text size, 0 (smallest) to 4 (largest); created as 2.
int GetIEFontSize(const ErrorSink &showError = ShowErrorBox);
bool SetIEFontSize(int size);

// The program of the desktop's default handler of the address's scheme, macros expanded; empty when
// there is none.
std::string GetProtocolHandler(const std::string &url);
// Expands the first %macro% of a path: the program-files macro, %systemroot%, anything else "???".
std::string ExpandPathMacros(const std::string &path);
std::string GetProgramFilesMacro();
std::string GetProgramFilesDir();
// The system's own folder, with a trailing separator.
std::string GetWindowsFolder();
// 1-based position of sub in text at or after start; 0 when absent.
int PosFrom(const std::string &sub, const std::string &text, int start);

// Only web and mail addresses go to the desktop's handlers; everything else is refused (false).
bool IsDesktopAddress(const std::string &url);
bool OpenUrlWithDesktop(const std::string &url);
// Starts the scheme's handler program with the address as its one argument.
bool StartProtocolHandler(const std::string &url);

// ---- Clipboard

// Turns a UTF-8 fragment into the Windows "HTML Format" text, whose header holds byte offsets.
void WrapClipboardHtml(std::string &html);
// Puts a page on the clipboard as text/html, the desktop's HTML format.
void SetClipboardHtml(const std::string &html);
// An address at the start of the text (http://, https:// or www. within its first four characters).
bool UrlFromClipboardText(const std::string &text, std::string &url);
bool GetClipboardUrl(std::string &url);
// A feed address handed over on the command line, by a second instance or by a "feed:" link: the text
// up to and including the first "feed://" goes, then the text up to and including the first "feed:".
std::string CutFeedScheme(const std::string &address);

// ---- Files and folders

std::string GetAppDataFolder(const std::string &productName);
// The folder picker (Qt's own dialog, so that it can be centred); empty when cancelled.
std::string BrowseForFolder(const std::string &title, unsigned flags = 0);
void CenterBrowseDialog(QWidget *dialog);
// The style sheet as bytes, a UTF-8 byte-order mark skipped; errors are shown and give "".
std::string ReadXslFile(const std::string &path, const ErrorSink &showError = ShowErrorBox);

// A web archive of one page alone: nothing it links to (images, sounds, frames, objects, style
// sheets) is pulled in. contentType is the page's own (it may carry the charset).
std::string BuildMhtml(const std::string &html, const std::string &location, const std::string &contentType,
                       const std::string &subject);
// Saves the page at the address (http, https or a local file) as a web archive; throws
// kelpo::Exception on failure.
void SaveAsMht(const std::string &urlOrFile, const std::string &targetFile);

// ---- Other

// The date-time pattern of article times: "t ddddd", "t", "hh:mm ddddd" or "hh:mm".
std::string ArticleDateFormat(bool withDate);
std::string ArticleDateFormat(bool withDate, const std::string &shortTimeFormat);
// Brings the window to the front, as far as the window manager allows.
void ForceForegroundWindow(QWidget *window);
inline int BoolToInt(bool value) {
    return value ? 1 : 0;
}

// Fills the rectangle with a gradient through the colours; fewer than two raise kelpo::Exception.
void GradientFillRect(QPainter &painter, const QRect &rect, bool horizontal,
                      const std::vector<QColor> &colors);
// A tag label (pill or box with a drop arrow) or the ">" marker at (x, y).
void DrawTagLabel(QPainter &painter, int x, int y, bool round, const QColor &colour, bool marker,
                  const std::string &text);

// ---- Word index and edit distance (attention rating and duplicate discovery)

// One key of a word index and the indexes of the articles that hold it (once per occurrence).
struct TAttentionRec {
    std::string Key;
    std::vector<int32_t> Articles;
};
// Kept in ascending order of the keys, compared byte by byte.
using TAttentionArray = std::vector<TAttentionRec>;

// The model of the attention rating: the model articles by feed id and by word stem.
struct TAttentionData {
    TAttentionArray Feeds;
    TAttentionArray Words;
    int32_t FeedCount = 0; // distinct feeds in Feeds
    int32_t WordTotal = 0; // word occurrences counted into Words
};

// Quicksort of the entries low..high (inclusive) by key, the middle entry's key as pivot.
void SortAttentionArray(TAttentionArray &array, int low, int high);
// Binary search of a sorted array; -1 when no entry has the key.
int FindInAttentionArray(const TAttentionArray &array, const std::string &key);
// Appends the article index to the key's entry, or puts a new entry [article] at its sorted place
// (the order a re-sort would give, as keys are unique). True when the key was new.
bool AddToAttentionArray(TAttentionArray &array, const std::string &key, int32_t article);

inline int MinOf3(int a, int b, int c) {
    return a < b ? (a < c ? a : c) : (b < c ? b : c);
}
// The edit distance of two UTF-16 texts when it is within length x ratio (the limit); above the
// limit the answer is the limit rounded half to even, plus 1. Texts whose lengths differ by more than
// the ratio of the longer are answered so at once. Memory: two rows of the band around the diagonal.
int EditDistance(std::u16string_view a, std::u16string_view b, double length, double ratio);
// The cut-off answer of EditDistance for a limit.
int EditDistanceCutOff(double limit);

} // namespace functions
