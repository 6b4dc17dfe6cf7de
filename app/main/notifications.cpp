/*
 * Turns newly arrived articles into notification bubbles with a sound, and starts enclosure
 * downloads and shows their progress. After a batch, NotificationDecision checks for a full-screen
 * window or an absent user, notifyByKind applies the pause and the configured kind, and
 * trigger_notifications matches the collected ids against the smart feeds. Each smart feed with
 * hits adds an entry to FState.FAlertQueue, from which a timer opens one bubble at a time. The
 * event loop runs in the middle of this work, so filters are copied or reduced to plain data first
 * and FNotifying keeps a second run out. An adapter joins all this to the main window.
 */
#include "main/notifications.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMimeDatabase>
#include <QPainter>
#include <QSoundEffect>
#include <QStyle>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "kelpo.h"
#include "kelpo_ArticlesByFilter.h"
#include "kelpo_BaseClasses.h"
#include "kelpo_FilterMatch.h"
#include "kelpo_Filters.h"
#include "windows/alertbox_unit.h"
#include "windows/formengine.h"

using kelpo::TFilter;

namespace fs = std::filesystem;

namespace {

constexpr size_t kIdsPerInList = 1400; // the database refuses lists over 1,500
constexpr int kNotifyArticleLimit = 9999;
constexpr int32_t kIdRangeGap = 1000; // new ids closer than this share one range
constexpr int kDownloadArticleLimit = 1000;
constexpr size_t kRowsPerEventPass = 500;

// The length is passed along, so a text with a zero byte inside is not cut short there.
QString Utf8(const std::string &s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Operators are nodes too: "a or b" is three siblings, the condition a, a node with cFoOr, and the
// condition b. The node comes back as a raw pointer without an owner, so the caller has to put it
// into a tree's Children.
TFilter *NewNode(uint8_t op, const std::string &field = {}, uint8_t dataType = kelpo::cFdText) {
    auto *node = new TFilter(nullptr, false, true);
    node->Operator = op;
    node->Field = field;
    node->DataType = dataType;
    return node;
}

// The value is passed as text even though the field is compared as an integer; the data type set
// here carries that difference.
TFilter *NewCondition(const std::string &field, uint8_t op, const std::string &value) {
    TFilter *node = NewNode(op, field, kelpo::cFdInteger);
    node->AddValue(value);
    return node;
}

// A copy of each smart feed of the folder tree, taken before anything lets events run: a smart feed
// deleted or the tree rebuilt meanwhile must not leave the walk on freed filters.
struct TSmartFeedCopy {
    int32_t Id = 0;
    // Filled from the filter's Field, which becomes the first part of the bubble's heading.
    std::string Name;
    std::unique_ptr<TFilter> Filter;
};

// Failures are contained at two levels: one smart feed that throws is left out, and a failure of
// the walk itself returns the copies made so far. Callers therefore get a list that may be short
// or empty, but no exception from the engine calls.
std::vector<TSmartFeedCopy> CopySmartFeeds(kelpo::Tkelpo &engine) {
    std::vector<TSmartFeedCopy> copies;
    try {
        std::unique_ptr<TFilter> all(engine.GetFolderFilter(nullptr));
        if (!all)
            return copies;
        for (int i = 0; i < all->Children.Count(); ++i) {
            TFilter *f = all->Children[i];
            if (!f)
                continue;
            try {
                copies.push_back(
                    {f->Id, f->Field, std::unique_ptr<TFilter>(engine.CopyFilter(f, nullptr, false))});
            } catch (...) {
                // a smart feed that cannot be copied is skipped
            }
        }
    } catch (...) {
    }
    return copies;
}

// Plays a sound file when one is given and the desktop's beep otherwise. An empty path leaves
// FEffect null, which Play takes as the sign to beep.
class TDesktopSound final : public TNotificationSound {
public:
    explicit TDesktopSound(const QString &file) {
        if (!file.isEmpty()) {
            FEffect = std::make_unique<QSoundEffect>();
            // Loading goes on in the background after this call, so whether the file is playable
            // is not known yet. That is why Play asks for the status each time.
            FEffect->setSource(QUrl::fromLocalFile(file));
        }
    }
    void Play() override {
        // A file that cannot be played falls back to the beep too.
        if (FEffect && FEffect->status() != QSoundEffect::Error)
            FEffect->play();
        else
            QApplication::beep();
    }

private:
    std::unique_ptr<QSoundEffect> FEffect;
};

} // namespace

// The error_code form of is_regular_file answers false where the other form would throw. A missing
// file thus ends as an empty path, and so as the beep.
std::unique_ptr<TNotificationSound> MakeNotificationSound(const std::string &programFolder) {
    const fs::path file = fs::path(programFolder) / "notification.wav";
    std::error_code ec;
    return std::make_unique<TDesktopSound>(fs::is_regular_file(file, ec) ? Utf8(file.string()) : QString());
}

// The result tells whether the desktop took the request, not whether a program could show the
// file.
bool TNotificationsHost::OpenFileWithDesktop(const std::string &path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(Utf8(path)));
}

// ---------------------------------------------------------------------------------------------

namespace notifications {

// Accepts one second to one day. 0, -5 and 86401 all become 10, while 86400 stays and, doubled
// into steps by the bubble timer's handler, is still only 172800.
int VisibleSeconds(int seconds) {
    // Zero steps divide by zero in the bar; huge ones overflow.
    return seconds >= 1 && seconds <= 86400 ? seconds : 10;
}

// The smart feed's own mark comes first: "true" notifies and "false" does not, whatever the
// general setting is. With no mark, or any other text, notifyperfeed decides, and there "0" means
// yes. So ("", "0") gives true, ("", "1") false and ("true", "1") true.
bool SmartFeedNotifies(const std::string &enablenotify, const std::string &notifyperfeed) {
    return enablenotify == "true" || (notifyperfeed == "0" && enablenotify != "false");
}

// Only a count of exactly 1 takes the singular text; 0 would take the plural.
QString Heading(const QString &smartFeedName, int count, TNotificationsHost &host) {
    const std::string text = count == 1 ? host.translatestring("00007FADE55", "%d new message")
                                        : host.translatestring("0000FADE5D3", "%d new messages");
    return smartFeedName + QStringLiteral(" : ") + formengine::FormatNumber(Utf8(text), count);
}

// Builds a condition that matches exactly the given ids. For 7, 5, 6, 12, 5, -1 the sorted ids are
// 5, 6, 7, 12, which gives "id from 5 to 7, or id in (12)". Returns null when no positive id is
// left, which callers must test before using it; otherwise the caller owns the tree.
TFilter *NewIdCondition(const std::vector<int32_t> &ids) {
    std::vector<int32_t> sorted;
    for (int32_t id : ids)
        if (id > 0)
            sorted.push_back(id);
    if (sorted.empty())
        return nullptr;
    // The run search below compares neighbours, so it needs ascending order, and duplicates must
    // go because an equal neighbour would end a run.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    auto *group = NewNode(kelpo::cFoNone);
    // Puts an "or" node before each part except the first, so the group neither starts nor ends
    // with an operator.
    auto join = [group](TFilter *node) {
        if (group->Children.Count() > 0)
            group->Children.Add(NewNode(kelpo::cFoOr));
        group->Children.Add(node);
    };
    // A batch's new ids come mostly in runs: each run of three or more is one range, which the
    // database answers from the key's index; the rest go into lists.
    std::vector<std::string> single;
    for (size_t start = 0; start < sorted.size();) {
        size_t end = start + 1;
        // The + 1 cannot overflow: a larger id follows sorted[end - 1], so that one is below the
        // highest int32_t.
        while (end < sorted.size() && sorted[end] == sorted[end - 1] + 1)
            ++end;
        // end is one past the run. For 10 to 14 at the front, start is 0 and end is 5, so the
        // bounds are sorted[0] and sorted[4]. A run of one or two ids would gain nothing from two
        // comparisons and goes into the lists.
        if (end - start >= 3) {
            TFilter *range = NewNode(kelpo::cFoNone);
            range->Children.Add(
                NewCondition("articles.id", kelpo::cFoGreaterEqual, std::to_string(sorted[start])));
            range->Children.Add(NewNode(kelpo::cFoAnd));
            range->Children.Add(
                NewCondition("articles.id", kelpo::cFoLessEqual, std::to_string(sorted[end - 1])));
            join(range);
        } else {
            for (size_t i = start; i < end; ++i)
                single.push_back(std::to_string(sorted[i]));
        }
        start = end;
    }
    // 3,000 single ids become three lists of 1,400, 1,400 and 200 values, joined by "or". With no
    // single ids the loop adds nothing, so no empty list reaches the database.
    for (size_t start = 0; start < single.size(); start += kIdsPerInList) {
        TFilter *in = NewNode(kelpo::cFoIn, "articles.id", kelpo::cFdInteger);
        for (size_t i = start; i < std::min(single.size(), start + kIdsPerInList); ++i)
            in->AddValue(single[i]);
        join(in);
    }
    return group;
}

// Builds a coarser condition than NewIdCondition: it covers all the given ids but also others
// lying between them, so the caller has to sort those out. Ids 100, 900 and 5000 give the ranges
// 100 to 900 and 5000 to 5000. Null is returned when no id is positive.
TFilter *NewIdRanges(const std::vector<int32_t> &ids) {
    std::vector<int32_t> sorted;
    for (int32_t id : ids)
        if (id > 0)
            sorted.push_back(id);
    if (sorted.empty())
        return nullptr;
    // Duplicates may stay here: their difference is 0, so they fall into the same range.
    std::sort(sorted.begin(), sorted.end());
    auto *group = NewNode(kelpo::cFoNone);
    for (size_t start = 0; start < sorted.size();) {
        size_t end = start + 1;
        // A difference of exactly 1000 still joins the range and 1001 starts a new one. The
        // subtraction cannot overflow, since only positive ids were kept.
        while (end < sorted.size() && sorted[end] - sorted[end - 1] <= kIdRangeGap)
            ++end;
        if (group->Children.Count() > 0)
            group->Children.Add(NewNode(kelpo::cFoOr));
        TFilter *range = NewNode(kelpo::cFoNone);
        range->Children.Add(
            NewCondition("articles.id", kelpo::cFoGreaterEqual, std::to_string(sorted[start])));
        range->Children.Add(NewNode(kelpo::cFoAnd));
        range->Children.Add(
            NewCondition("articles.id", kelpo::cFoLessEqual, std::to_string(sorted[end - 1])));
        group->Children.Add(range);
        start = end;
    }
    return group;
}

// Joins a copy of the smart feed's filter, the optional condition and "unread" with "and". The
// condition is put into the new tree as it is, so the caller gives it up and must not free or
// reuse it. The smart feed's filter is copied and stays with its owner. A null condition drops the
// middle part and leaves all unread articles of the smart feed.
std::unique_ptr<TFilter> UnreadFilterOf(kelpo::Tkelpo &engine, TFilter *smartFeed, TFilter *condition) {
    auto filter = std::make_unique<TFilter>(nullptr, false, true);
    filter->Children.Add(engine.CopyFilter(smartFeed, nullptr, false));
    if (condition) {
        filter->Children.Add(NewNode(kelpo::cFoAnd));
        filter->Children.Add(condition);
    }
    filter->Children.Add(NewNode(kelpo::cFoAnd));
    filter->Children.Add(NewCondition("articles.readstatus", kelpo::cFoEqual, "0"));
    return filter;
}

// Asks the root window which window is active and then reads that window's state list. Every step
// that yields no answer returns false, so without an X11 connection, as under Wayland,
// notifications are not held back.
bool ActiveWindowIsFullScreen() {
    // The desktop window has the screen's size too: only the window manager's own state tells.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c)
        return false;
    auto atom = [c](const char *name) -> xcb_atom_t {
        // The 1 asks for an existing atom only. If nothing on the display has used the name, the
        // answer is XCB_ATOM_NONE and the function can stop early. Replies are allocated by the
        // library and released with free, which also accepts null.
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(r);
        return a;
    };
    const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW"), state = atom("_NET_WM_STATE"),
                     full = atom("_NET_WM_STATE_FULLSCREEN");
    if (active == XCB_ATOM_NONE || state == XCB_ATOM_NONE || full == XCB_ATOM_NONE)
        return false;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen)
        return false;
    xcb_window_t window = XCB_WINDOW_NONE;
    // The last two arguments count 32-bit units: start at 0 and read one, which is a single window
    // id.
    if (xcb_get_property_reply_t *r = xcb_get_property_reply(
            c, xcb_get_property(c, 0, screen->root, active, XCB_ATOM_WINDOW, 0, 1), nullptr)) {
        // The value length is in bytes. A property that is not set gives length 0, and reading the
        // value then would go past the reply.
        if (xcb_get_property_value_length(r) >= static_cast<int>(sizeof(xcb_window_t)))
            window = *static_cast<xcb_window_t *>(xcb_get_property_value(r));
        free(r);
    }
    if (window == XCB_WINDOW_NONE)
        return false;
    bool fullScreen = false;
    // Reads up to 64 state atoms. The length is in bytes again, so 12 bytes mean three atoms, and
    // a window without the property gives none and leaves fullScreen false.
    if (xcb_get_property_reply_t *r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 64), nullptr)) {
        const auto *atoms = static_cast<xcb_atom_t *>(xcb_get_property_value(r));
        const int n = xcb_get_property_value_length(r) / static_cast<int>(sizeof(xcb_atom_t));
        for (int i = 0; i < n; ++i)
            fullScreen = fullScreen || atoms[i] == full;
        free(r);
    }
    return fullScreen;
}

// The tests run one after the other, and the first that objects fills in reason, in untranslated
// English, and returns false. When the result is true, reason is left as the caller passed it.
bool IsSafeToOpen(const std::string &path, std::string &reason) {
    // Name and content come from the feed: the desktop must not be asked to run them.
    struct stat st {};
    // lstat looks at the entry itself and does not follow a symbolic link, so a link fails the
    // regular-file test below wherever it points. An empty path fails here.
    if (::lstat(path.c_str(), &st) != 0) {
        reason = "The file does not exist.";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "The file is no regular file.";
        return false;
    }
    // One execute bit for owner, group or others is enough: 0644 goes on to the next test, 0744
    // and 0755 do not.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
        reason = "The file is marked as a program.";
        return false;
    }
    static const char *const kRefused[] = {"application/x-executable",
                                           "application/x-sharedlib",
                                           "application/x-pie-executable",
                                           "application/x-shellscript",
                                           "application/x-desktop",
                                           "application/x-java-archive",
                                           "application/java-archive",
                                           "application/x-java-jnlp-file",
                                           "application/x-ms-dos-executable",
                                           "application/x-msdownload",
                                           "application/x-msi",
                                           "application/x-ms-shortcut",
                                           "application/x-bat",
                                           "application/x-perl",
                                           "text/x-python",
                                           "text/x-python3",
                                           "application/x-ruby",
                                           "application/x-php",
                                           "application/x-csh",
                                           "application/javascript",
                                           "application/x-executable-script",
                                           "application/x-appimage",
                                           "application/vnd.appimage",
                                           "text/x-script",
                                           "application/x-desktop-entry"};
    // A type counts as refused by its own name, by a type it derives from or by an alias, because
    // the type database may file the same format under another name than the list uses. An unknown
    // type is not refused here and is left to the later tests.
    auto refused = [](const QMimeType &mime) {
        if (!mime.isValid())
            return false;
        for (const char *name : kRefused)
            if (mime.name() == QLatin1String(name) || mime.inherits(QLatin1String(name)) ||
                mime.aliases().contains(QLatin1String(name)))
                return true;
        return false;
    };
    const QMimeDatabase db;
    const QString file = Utf8(path);
    // Name and content are asked for separately because they can disagree: a shell script called
    // photo.jpg passes this test by its extension and is left to the next one.
    if (refused(db.mimeTypeForFile(file, QMimeDatabase::MatchExtension))) {
        reason = "The file's name marks it as a program or script.";
        return false;
    }
    if (refused(db.mimeTypeForFile(file, QMimeDatabase::MatchContent))) {
        reason = "The file's content is a program or script.";
        return false;
    }
    // Magic numbers the database may not name: ELF, an interpreter line, a DOS program, a desktop entry.
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        reason = "The file cannot be read.";
        return false;
    }
    // The first 4096 bytes are enough for the marks tested below. A shorter file gives what it
    // has, and an empty one gives an empty array that matches none of them.
    const QByteArray head = f.read(4096);
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the escape. A zip header alone does not refuse the file, as many documents are zip archives;
    // it takes a META-INF/ entry near the start as well.
    if (head.startsWith("\x7f"
                        "ELF") ||
        head.startsWith("#!") || head.startsWith("MZ") || head.contains("[Desktop Entry]") ||
        (head.startsWith("PK\x03\x04") && head.contains("META-INF/"))) {
        reason = "The file's content is a program or script.";
        return false;
    }
    static const char *const kExtensions[] = {
        ".desktop", ".sh",  ".bash",     ".zsh",  ".csh", ".ksh", ".py",  ".pl",  ".rb",  ".php",
        ".jar",     ".war", ".ear",      ".jnlp", ".exe", ".com", ".bat", ".cmd", ".msi", ".scr",
        ".run",     ".bin", ".appimage", ".js",   ".vbs", ".ps1", ".lnk", ".pif"};
    // Lower case lets SETUP.EXE match ".exe". Only the end of the name counts here, so
    // notes.sh.txt does not match ".sh".
    const QString lower = file.toLower();
    for (const char *ext : kExtensions)
        if (lower.endsWith(QLatin1String(ext))) {
            reason = "The file's name marks it as a program or script.";
            return false;
        }
    return true;
}

// Gives the filled part of the bar in pixels, in whole percent steps: 50 of 200 bytes in a 120
// pixel cell are 25 percent and 30 pixels, and 1 of 3 bytes is 33 percent and 39 pixels. An
// unknown total of 0 or less leaves the bar empty instead of dividing by it.
int DoneWidth(int64_t downloaded, int64_t total, int cellWidth) {
    if (total <= 0 || cellWidth <= 0)
        return 0;
    // More bytes than announced fill the cell only.
    const int64_t done = std::clamp<int64_t>(downloaded, 0, total);
    // The clamp before this holds done between 0 and total, so percent stays within 0 to 100 and
    // the result never exceeds cellWidth.
    const int percent =
        static_cast<int>(std::lround(static_cast<double>(done) / static_cast<double>(total) * 100));
    return percent * cellWidth / 100;
}

// Green is 255 at the right edge and drops by one per pixel to the left until it stays at 0. For a
// right edge at 299, x = 199 gives 155 and x = 0 gives 0 rather than -44, which would be no valid
// colour.
int BarGreen(int cellRight, int x) {
    return std::max(0, 255 - (cellRight - x));
}

} // namespace notifications

// ---------------------------------------------------------------------------------------------
// The enclosure list

int TEnclosureListModel::rowCount(const QModelIndex &parent) const {
    // Rows exist only below the invisible root. Answering 0 for a real row keeps the tree view
    // flat.
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TEnclosureListModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : 2;
}

// The cancel column has no text of its own, since the delegate paints its picture. The tool tip
// ignores the column, so both cells show the address.
QVariant TEnclosureListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::DisplayRole)
        return tree_enclosuresGetText(index.row(), index.column());
    if (role == Qt::ToolTipRole)
        return tree_enclosuresGetHint(index.row());
    return {};
}

// Gives the raw byte counts, such as "512/2048". The delegate calls this as well, so the text over
// the bar and the model's display text stay the same.
QString TEnclosureListModel::tree_enclosuresGetText(int row, int column) const {
    const TEnclosureDownloadRow *r = Row(row);
    if (!r || column != 0)
        return {};
    return QString::number(r->Downloaded) + QStringLiteral("/") + QString::number(r->Total);
}

QString TEnclosureListModel::tree_enclosuresGetHint(int row) const {
    const TEnclosureDownloadRow *r = Row(row);
    return r ? Utf8(r->Url) : QString();
}

// The pointer leads into FRows and is good only until a row is added or removed. A row out of
// range gives null, which the callers inside this model and the delegate test for.
const TEnclosureDownloadRow *TEnclosureListModel::Row(int row) const {
    return row >= 0 && row < rowCount() ? &FRows[static_cast<size_t>(row)] : nullptr;
}

// The address is the key of a row. AddRow refuses one that is already listed, so the first hit is
// the only one.
int TEnclosureListModel::find(const std::string &url) const {
    for (size_t i = 0; i < FRows.size(); ++i)
        if (FRows[i].Url == url)
            return static_cast<int>(i);
    return -1;
}

// May be called again for an address already listed: the row then keeps its counts and, above all,
// its cancel mark. The caller relies on this, because it offers all rows at each change.
void TEnclosureListModel::AddRow(const std::string &url, int64_t total) {
    if (find(url) >= 0)
        return;
    const int at = rowCount();
    beginInsertRows({}, at, at);
    FRows.push_back({url, total, 0, false});
    endInsertRows();
}

// The total is overwritten along with the count, so a size that becomes known during the download
// replaces the one AddRow stored. A report for an address no longer listed is dropped.
void TEnclosureListModel::Progress(const std::string &url, int64_t downloaded, int64_t total) {
    const int at = find(url);
    if (at < 0)
        return;
    FRows[static_cast<size_t>(at)].Downloaded = downloaded;
    FRows[static_cast<size_t>(at)].Total = total;
    emit dataChanged(index(at, 0), index(at, 1));
}

// The erase has to lie between beginRemoveRows and endRemoveRows, or attached views keep stale
// indexes. The cancel mark goes with the row, so the same address added later starts without one.
void TEnclosureListModel::RemoveRow(const std::string &url) {
    const int at = find(url);
    if (at < 0)
        return;
    beginRemoveRows({}, at, at);
    FRows.erase(FRows.begin() + at);
    endRemoveRows();
}

// An address that is not listed counts as not cancelled.
bool TEnclosureListModel::Cancelled(const std::string &url) const {
    const int at = find(url);
    return at >= 0 && FRows[static_cast<size_t>(at)].Cancel;
}

// Only sets a mark and does not stop anything itself; the download rows take it over at their next
// change. Both columns are reported as changed so that the picture is repainted greyed.
void TEnclosureListModel::SetCancel(int row) {
    if (row < 0 || row >= rowCount())
        return;
    FRows[static_cast<size_t>(row)].Cancel = true;
    emit dataChanged(index(row, 0), index(row, 1));
}

// Draws the frame and then fills the inside from the left. A cell 100 pixels wide leaves 96 inside
// after the two insets of one pixel per side, so half a download fills 48 columns.
void TEnclosureBarDelegate::tree_enclosuresBeforeCellPaint(QPainter &painter, const QRect &cell,
                                                           int64_t downloaded, int64_t total) {
    const QRect frame = cell.adjusted(1, 1, -1, -1);
    painter.save();
    // A sunken frame: dark at the top and left, light at the bottom and right.
    painter.setPen(QColor(128, 128, 128));
    painter.drawLine(frame.topLeft(), frame.topRight());
    painter.drawLine(frame.topLeft(), frame.bottomLeft());
    painter.setPen(QColor(255, 255, 255));
    painter.drawLine(frame.bottomLeft(), frame.bottomRight());
    painter.drawLine(frame.topRight(), frame.bottomRight());
    const QRect inner = frame.adjusted(1, 1, -1, -1);
    const int width = notifications::DoneWidth(downloaded, total, inner.width());
    // The colours are measured from the right edge of the whole cell, not of the filled part. A
    // column keeps its colour while the bar grows, and the growing end moves towards yellow.
    const int right = inner.left() + inner.width() - 1;
    for (int x = inner.left(); x < inner.left() + width; ++x) {
        painter.setPen(QColor(255, notifications::BarGreen(right, x), 0));
        painter.drawLine(x, inner.top(), x, inner.bottom());
    }
    painter.restore();
}

// Cells of another model, or rows the model no longer has, get the standard painting, so the code
// below can rely on both pointers.
void TEnclosureBarDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                  const QModelIndex &index) const {
    const auto *model = qobject_cast<const TEnclosureListModel *>(index.model());
    const TEnclosureDownloadRow *row = model ? model->Row(index.row()) : nullptr;
    if (!row) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    if (index.column() == 0) {
        // The bar comes first because the text is drawn over it.
        tree_enclosuresBeforeCellPaint(*painter, option.rect, row->Downloaded, row->Total);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(option.rect.adjusted(4, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft,
                          model->tree_enclosuresGetText(index.row(), 0));
        painter->restore();
        return;
    }
    // Column 1: the cancel picture (greyed once the mark is set).
    const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_DialogCancelButton);
    // The picture is at most 16 pixels and leaves one pixel above and below in lower rows: a
    // height of 20 gives 16, a height of 14 gives 12. It is then centred both ways.
    const int side = std::min(16, option.rect.height() - 2);
    const QRect r(option.rect.left() + (option.rect.width() - side) / 2,
                  option.rect.top() + (option.rect.height() - side) / 2, side, side);
    icon.paint(painter, r, Qt::AlignCenter, row->Cancel ? QIcon::Disabled : QIcon::Normal);
}

// ---------------------------------------------------------------------------------------------
// The concern

TNotifications::TNotifications(kelpo::Tkelpo &engine, TNotificationsState &state, TSessionFlags &session,
                               TNotificationsHost &host, TNotificationTray &tray, TNotificationSound &sound,
                               QObject *parent)
    : QObject(parent), Now([] { return QDateTime::currentDateTimeUtc(); }),
      FullScreenInFront(&notifications::ActiveWindowIsFullScreen), FEngine(engine), FState(state),
      FSession(session), FHost(host), FTray(tray), FSound(sound) {
    // The model is a child of this object and lives as long as it does. The engine, the state and
    // the other references are only borrowed and have to outlive it.
    EnclosureRows = new TEnclosureListModel(this);
}

// The bubble was created with a different parent, so it would not go away along with this object
// by itself.
TNotifications::~TNotifications() {
    if (FBubble)
        delete FBubble.data();
}

// A missing configuration and a failed read both give the default, so callers can use settings
// without handling errors.
std::string TNotifications::setting(const std::string &key, const std::string &defaultValue) {
    try {
        return FEngine.Configuration ? FEngine.Configuration->ReadString(key, defaultValue) : defaultValue;
    } catch (...) {
        return defaultValue;
    }
}

// Either item may be null: without a pause item nothing is ever paused, and without the other one
// there is no click to answer. The pause state is not stored here but read from the item's check
// mark when it is needed.
void TNotifications::AttachTrayItems(QAction *pause, QAction *show) {
    check_pausenotifications = pause;
    if (pause)
        pause->setCheckable(true);
    if (show)
        connect(show, &QAction::triggered, this, [this] { Shownotifications1Click(); });
}

// Kind "0" shows new articles at each call and "1" at most once an hour; with any other value this
// method shows nothing. Whenever it does not go ahead, paused included, the ids stay in
// FNewArticleIds and can still be shown from the tray item.
void TNotifications::notifyByKind() {
    if (check_pausenotifications && check_pausenotifications->isChecked())
        return;
    const std::string kind = setting("kind_notify", std::to_string(FState.FDefaultKindNotify));
    if (kind == "0") {
        if (!FState.FNewArticleIds.empty())
            trigger_notifications();
    } else if (kind == "1") {
        // Before the first bubble there is no last time, which counts as an hour passed. After a
        // bubble at 10:00:00, 10:59:59 gives 3599 seconds and waits, while 11:00:00 gives 3600 and
        // shows.
        const bool hourPassed =
            !FState.FLastNotificationTime || FState.FLastNotificationTime->secsTo(Now()) >= 3600;
        if (hourPassed && !FState.FNewArticleIds.empty())
            trigger_notifications();
    }
}

// Articles that arrive while the user is away or a window fills the screen set a flag, so a later
// call shows them even if its own batch brought nothing. A batch of 4 under a full-screen window
// sets FDeferredFullScreen; the next call with a total of 0 and no such window then goes on to
// notifyByKind. The window is asked about once, so all tests see the same answer.
void TNotifications::NotificationDecision() {
    const bool fullScreen = FullScreenInFront && FullScreenInFront();
    if (FState.FNewItemTotal > 0 && fullScreen)
        FState.FDeferredFullScreen = true;
    if (FState.FNewItemTotal > 0 && FSession.FAway)
        FState.FDeferredAway = true;
    if ((FState.FNewItemTotal > 0 || FState.FDeferredAway || FState.FDeferredFullScreen) && !FSession.FAway &&
        !fullScreen) {
        FState.FDeferredAway = false;
        FState.FDeferredFullScreen = false;
        notifyByKind();
    }
}

// Goes straight to notifyByKind, so the ids gathered during the absence are enough and no new
// batch is needed. The pause and the hourly limit still apply.
void TNotifications::SessionUnlocked() {
    FSession.FAway = false;
    notifyByKind();
}

// Runs one round of bubbles for the ids collected so far. A timer or a tray click can call this
// again while the round lets events run; FNotifying turns that call away, as the same ids would
// otherwise be announced twice.
void TNotifications::trigger_notifications() {
    if (FState.FNotifying || FState.FNewArticleIds.empty())
        return;
    FState.FNotifying = true;
    // Works on a copy because new ids can be appended to the state's list while events run.
    const std::vector<int32_t> ids = FState.FNewArticleIds;
    const std::unordered_set<int32_t> wanted(ids.begin(), ids.end());
    // Shared by all bubbles of this round, so that ten smart feeds with news make one sound and
    // not ten.
    bool sounded = false;
    const std::string perFeed = setting("notifyperfeed", "0");
    // Both ways produce the same kind of queue entries. The first matches all smart feeds in one
    // go, the second asks the database once or twice for each of them.
    if (FMatchAtOnce)
        bubblesAtOnce(ids, perFeed, sounded);
    else
        bubblesByFetch(ids, perFeed, sounded);
    // Only the ids copied go: those that arrived while events ran wait for the next run.
    std::erase_if(FState.FNewArticleIds, [&](int32_t id) { return wanted.count(id) > 0; });
    FState.FNotifying = false;
}

// Only puts the bubble into the queue; AlertboxenginetimerTimer opens it later. The time noted
// here starts the hour that notifyByKind waits for, so a round that finds nothing to show does not
// use it up.
void TNotifications::queueBubble(int32_t filterId, const std::string &name, std::vector<TAlertDataRow> rows,
                                 bool &sounded) {
    Talertboxdata alert;
    alert.FilterId = filterId;
    alert.Rows = std::move(rows);
    // Counts alert.Rows and not rows, whose content has just been moved away.
    alert.Heading = notifications::Heading(Utf8(name), static_cast<int>(alert.Rows.size()), FHost);
    FState.FAlertQueue.push_back(std::move(alert));
    FState.FLastNotificationTime = Now();
    // The mark is set before the setting is read, so with sounds turned off the setting is still
    // looked up only once per round.
    if (!sounded) {
        sounded = true;
        if (setting("playsounds", std::to_string(FState.FDefaultPlaySounds)) == "1")
            FSound.Play();
    }
}

// Works in three stages: read the marks of the smart feeds, match them against the ids, then build
// the bubbles. Events run only in the last stage, which no longer touches a filter.
void TNotifications::bubblesAtOnce(const std::vector<int32_t> &ids, const std::string &perFeed,
                                   bool &sounded) {
    // The stamp before the read: a write meanwhile makes the next run read again.
    const uint64_t stamp = FEngine.CustomVariableWrites();
    // The marks are kept between rounds and read again only when the engine's write counter has
    // moved since the last read.
    if (!FEnabledRead || stamp != FEnabledStamp) {
        try {
            FEngine.getCustomVariables("filter", "enablenotify", 0, FEnabled);
        } catch (...) {
            // Makes the next round read the marks again, whatever the counter says, since this
            // read may have filled FEnabled only in part.
            FEnabledRead = false;
            return;
        }
        FEnabledRead = true;
        FEnabledStamp = stamp;
    }
    const std::unordered_map<int32_t, std::string> &enabled = FEnabled;
    // The unread counts may have matched the same live smart feeds against the same ids just now.
    std::shared_ptr<const TEventMatch> shared = std::move(FState.FEventMatch);
    // The match is taken out of the state, so it serves one round at most and cannot be mistaken
    // for a match of later ids.
    FState.FEventMatch.reset();
    if (!FShareCountsMatch)
        shared.reset();
    std::vector<int32_t> wantedIds(ids);
    // Sorting and removing duplicates makes the comparison independent of the order in which ids
    // arrived: 7, 5, 7 compares as 5, 7.
    std::sort(wantedIds.begin(), wantedIds.end());
    wantedIds.erase(std::unique(wantedIds.begin(), wantedIds.end()), wantedIds.end());
    if (shared && shared->Ids != wantedIds)
        shared.reset();
    // The live smart feeds are matched and only the few with new articles copied, all before any event
    // pass: a smart feed deleted or the tree rebuilt meanwhile must not leave the walk on freed filters.
    struct TNotifying {
        int32_t Id = 0;
        std::string Name;
        // Holds positions in matches.Articles, not article ids.
        std::vector<size_t> Found;
    };
    std::vector<TNotifying> notifying;
    kelpo::TFilterMatches matches;
    try {
        std::unique_ptr<TFilter> all(FEngine.GetFolderFilter(nullptr));
        if (!all)
            return;
        // Another number of smart feeds means the tree has changed since the match. It is then
        // given up, and the loop below can index the shared list by i without leaving its range.
        if (shared && static_cast<size_t>(all->Children.Count()) != shared->SmartFeeds.size())
            shared.reset();
        std::vector<TFilter *> filters;
        std::vector<size_t> sharedIndex; // per filter: its place among the shared match's smart feeds
        for (int i = 0; i < all->Children.Count(); ++i) {
            TFilter *f = all->Children[i];
            // Address and id must both agree at the same place. The address alone is not enough,
            // because a new filter may be allocated where a freed one was.
            if (shared && (shared->SmartFeeds[static_cast<size_t>(i)].first != f ||
                           (f && shared->SmartFeeds[static_cast<size_t>(i)].second != f->Id)))
                shared.reset();
            if (!f)
                continue;
            auto it = enabled.find(f->Id);
            // A smart feed without a stored mark is treated as an empty one, which leaves the
            // choice to the general setting.
            if (notifications::SmartFeedNotifies(it == enabled.end() ? std::string() : it->second, perFeed)) {
                filters.push_back(f);
                // Grows in step with filters, so position k in both speaks of the same smart feed.
                sharedIndex.push_back(static_cast<size_t>(i));
            }
        }
        if (filters.empty())
            return;
        // Picks the results of the notifying smart feeds out of the shared match: places 0 and 3
        // there become 0 and 1 here, in step with filters. The articles are taken over whole,
        // since the matched entries are positions among them.
        if (shared) {
            matches.Articles = shared->Matches.Articles;
            for (size_t at : sharedIndex) {
                matches.Matched.push_back(shared->Matches.Matched[at]);
                matches.Failed.push_back(shared->Matches.Failed[at]);
            }
        } else {
            matches = kelpo::MatchFilters(FEngine.GetReaderConnection(), filters, ids, true);
        }
        // Their fetch asks for unread articles, which the matches tell apart.
        for (size_t f = 0; f < filters.size(); ++f) {
            if (matches.Failed[f])
                continue; // a smart feed that cannot compile is skipped
            // A smart feed whose matches have all been read ends with an empty list and gets no
            // bubble.
            std::vector<size_t> found;
            for (size_t i : matches.Matched[f])
                if (matches.Articles[i].Unread)
                    found.push_back(i);
            if (!found.empty())
                notifying.push_back({filters[f]->Id, filters[f]->Field, std::move(found)});
        }
    } catch (...) {
        return;
    }
    // The rows as the fetch gives them: newest first (no date last), at most its limit.
    std::vector<size_t> order(matches.Articles.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const kelpo::TFilterMatchArticle &x = matches.Articles[a], &y = matches.Articles[b];
        // A negative Created stands for no date and sorts behind all dated articles. Equal dates
        // fall back to the lower id, so the order does not depend on how the matches arrived.
        if ((x.Created < 0) != (y.Created < 0))
            return y.Created < 0;
        if (x.Created != y.Created)
            return x.Created > y.Created;
        return x.Id < y.Id;
    });
    // The reverse of order: it tells each article's place. The order 2, 0, 1 gives rank[2] = 0,
    // rank[0] = 1 and rank[1] = 2. The articles are sorted once, and each smart feed then sorts
    // its positions by these numbers.
    std::vector<size_t> rank(order.size());
    for (size_t r = 0; r < order.size(); ++r)
        rank[order[r]] = r;
    // From here on only ids, names and positions are used, so the folder tree may change during
    // the event passes.
    for (TNotifying &feed : notifying) {
        QCoreApplication::processEvents();
        std::vector<size_t> &found = feed.Found;
        std::sort(found.begin(), found.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });
        // Cutting after the sort keeps the newest articles and drops the oldest.
        if (found.size() > static_cast<size_t>(kNotifyArticleLimit))
            found.resize(kNotifyArticleLimit);
        std::vector<TAlertDataRow> rows;
        rows.reserve(found.size());
        // The rows come from memory: a pass of the event loop before each bubble and one in a long
        // list now and then keep the window answering (a pass per row cost more than the rows).
        for (size_t r = 0; r < found.size(); ++r) {
            rows.push_back({matches.Articles[found[r]].Id, Utf8(matches.Articles[found[r]].Title)});
            // Counting from r + 1 puts the passes after row 500, 1000 and so on: 1,200 rows cause
            // two, and a list under 500 none.
            if ((r + 1) % kRowsPerEventPass == 0)
                QCoreApplication::processEvents();
        }
        // A failure for one smart feed ends here, so the remaining ones still get their bubbles.
        try {
            queueBubble(feed.Id, feed.Name, std::move(rows), sounded);
        } catch (...) {
        }
    }
}

// Reads the mark and the articles of each smart feed from the database in turn. Events run between
// the steps, which the copied filters allow.
void TNotifications::bubblesByFetch(const std::vector<int32_t> &ids, const std::string &perFeed,
                                    bool &sounded) {
    const std::unordered_set<int32_t> wanted(ids.begin(), ids.end());
    std::vector<TSmartFeedCopy> feeds = CopySmartFeeds(FEngine);
    for (TSmartFeedCopy &feed : feeds) {
        try {
            std::string enable;
            FEngine.getCustomVariable("filter", "enablenotify", feed.Id, "", 0, enable);
            if (!notifications::SmartFeedNotifies(enable, perFeed))
                continue;
            QCoreApplication::processEvents();
            // The ranges around the new ids are read from the key's index; the rows are then kept
            // when they are new. Only a fetch that reached its limit may have left new ones out: it
            // is repeated with the ids themselves.
            std::shared_ptr<kelpo::TArticlesByFilter> list;
            // These pointers come from list, which is therefore declared outside the loop and kept
            // until the rows are built.
            std::vector<const kelpo::TArticleProperty *> found;
            for (int pass = 0; pass < 2 && found.empty(); ++pass) {
                TFilter *condition =
                    pass == 0 ? notifications::NewIdRanges(ids) : notifications::NewIdCondition(ids);
                // Null means that no id was positive. Going on would leave the condition out of
                // the filter and fetch all unread articles of the smart feed.
                if (!condition)
                    break;
                // The condition now belongs to this filter and is freed with it at the end of the
                // pass.
                std::unique_ptr<TFilter> filter =
                    notifications::UnreadFilterOf(FEngine, feed.Filter.get(), condition);
                FEngine.GetArticlesByFilter(list, filter.get(), false, kelpo::cAcmTitle, kelpo::cFgNone,
                                            nullptr, 0, kNotifyArticleLimit, 0, "");
                if (!list)
                    break;
                if (pass == 0 && list->Count() >= kNotifyArticleLimit)
                    continue;
                // The first pass still needs the check against wanted: ids 100 and 900 made the
                // range 100 to 900, which may hold hundreds of older articles. The second pass
                // asked for the exact ids, so its rows are taken as they are.
                for (int i = 0; i < list->Count(); ++i)
                    if (pass == 1 || wanted.count(list->GetItem(i)->Id))
                        found.push_back(list->GetItem(i));
                break;
            }
            if (found.empty())
                continue;
            std::vector<TAlertDataRow> rows;
            for (const kelpo::TArticleProperty *a : found) {
                rows.push_back({a->Id, Utf8(a->Title)});
                QCoreApplication::processEvents();
            }
            queueBubble(feed.Id, feed.Name, std::move(rows), sounded);
        } catch (...) {
            // a smart feed whose bubble cannot be built is skipped
        }
    }
}

// Calls trigger_notifications directly, so a click shows the waiting articles even when
// notifications are paused or the hour has not passed.
void TNotifications::Shownotifications1Click() {
    AnimateTrayIcon(0);
    trigger_notifications();
}

// Any value other than 0 counts as 1, so the tray gets only these two picture numbers.
void TNotifications::AnimateTrayIcon(int flag) {
    FTray.SetImage(flag ? 1 : 0);
}

// A closed bubble may still exist as an object; for callers it counts as gone.
TNewBubbleWindow *TNotifications::OpenBubble() const {
    return FBubble && !FBubble->Closed() ? FBubble.data() : nullptr;
}

// Opens the next queued bubble once the former one is closed, so bubbles never cover each other.
// As long as one is open, or no BubbleHost is set, the queue is left untouched.
void TNotifications::AlertboxenginetimerTimer() {
    if (FState.FAlertQueue.empty() || (FBubble && !FBubble->Closed()) || !BubbleHost)
        return;
    try {
        auto *bubble = new TNewBubbleWindow(BubbleOwner, &FEngine, *BubbleHost);
        FBubble = bubble;
        bubble->Panel2Colors(QColor(0, 126, 195), QColor(0, 126, 195));
        bubble->FUseFade = setting("usefade", "0") == "1";
        // Brings the menu's check mark in line with the setting, as the bubble starts with its own
        // default.
        bubble->Usefadeinandfadeout1->setChecked(bubble->FUseFade);
        const int seconds = notifications::VisibleSeconds(FState.FBubbleSeconds);
        bubble->AddVisibleTimeItems(seconds);
        // Two steps per second: 10 seconds give 20 steps. VisibleSeconds has ruled out 0 before
        // this.
        bubble->FSteps = seconds * 2;
        // The content is moved out before pop_front destroys the entry. Since the entry leaves the
        // queue before the bubble is filled, one that fails is not tried again at each timer tick.
        const Talertboxdata alert = std::move(FState.FAlertQueue.front());
        FState.FAlertQueue.pop_front();
        bubble->Setvalue(alert.FilterId, alert.Heading, alert.Rows);
        const TBubbleGeometry &g = FState.FBubbleGeometry;
        bubble->init(g.left, g.top, g.width, g.height);
    } catch (...) {
    }
}

// ---- enclosures

std::string TNotifications::downloadFolder() {
    // The default is joined as plain text, so DataFolder() has to end with a separator for
    // "downloads" to become a folder inside it.
    std::string folder = setting("downloaddirectory", FHost.DataFolder() + "downloads");
    std::error_code ec;
    // The test for an existing folder has to come first, because create_directories also returns
    // false when there was nothing to create. An empty result tells the caller that there is no
    // folder and that the status bar has been set.
    if (folder.empty() || (!fs::is_directory(folder, ec) && !fs::create_directories(folder, ec))) {
        const QString text =
            Utf8(FHost.translatestring("0000D0302C3", "Cannot create the download folder %s"))
                .replace(QStringLiteral("%s"), Utf8(folder)) +
            (ec ? QStringLiteral(": ") + Utf8(ec.message()) : QString());
        FHost.SetStatusText(text);
        return {};
    }
    return folder;
}

// Collects the waiting enclosures of all smart feeds marked for download and queues them in one
// call at the end. The addresses remembered in FState keep later rounds from queueing the same
// file again.
void TNotifications::trigger_enclosure_downloads() {
    kelpo::TDynIntArray ids;
    std::vector<TSmartFeedCopy> feeds = CopySmartFeeds(FEngine);
    for (TSmartFeedCopy &feed : feeds) {
        try {
            std::string on;
            FEngine.getCustomVariable("filter", "downloadenclosures", feed.Id, "", 0, on);
            // Only the exact text "true" turns downloads on; a smart feed without the mark is
            // passed over.
            if (on != "true")
                continue;
            std::unique_ptr<TFilter> filter = notifications::UnreadFilterOf(
                FEngine, feed.Filter.get(), NewCondition("enclosures.download_status", kelpo::cFoIn, "0"));
            std::shared_ptr<kelpo::TArticlesByFilter> list;
            FEngine.GetArticlesByFilter(list, filter.get(), false, kelpo::cAcmTitle, kelpo::cFgNone, nullptr,
                                        0, kDownloadArticleLimit, 0, "");
            if (!list)
                continue;
            std::vector<int32_t> articles;
            for (int i = 0; i < list->Count(); ++i)
                articles.push_back(list->GetItem(i)->Id);
            std::vector<std::string> urls;
            kelpo::TDynIntArray found;
            for (int32_t article : articles) {
                // The engine has one Enclosures list that is used again for each article, so the
                // former article's entries are cleared first.
                FEngine.Enclosures->Clear();
                FEngine.Enclosures->Load(article, "order by enclosure_id", 0, 0);
                for (int e = 0; e < FEngine.Enclosures->Count(); ++e) {
                    const kelpo::TEnclosuresProperty *enc = FEngine.Enclosures->GetItem(e);
                    // The filter only says that an article has some enclosure with status 0; its
                    // others may have a different status, so each is tested again. Addresses
                    // queued before or already found in this smart feed are left out, as two
                    // articles can link to the same file.
                    if (enc->DownloadStatus != 0 || FState.FQueuedEnclosureUrls.count(enc->Url) ||
                        std::find(urls.begin(), urls.end(), enc->Url) != urls.end())
                        continue;
                    urls.push_back(enc->Url);
                    found.push_back(enc->Id);
                }
            }
            // Only a smart feed read through whole adds its addresses.
            FState.FQueuedEnclosureUrls.insert(urls.begin(), urls.end());
            ids.insert(ids.end(), found.begin(), found.end());
        } catch (...) {
            // this smart feed is skipped
        }
    }
    queueindownloadfolder(ids);
}

// Nothing is queued without a download folder (its reason is in the status bar).
void TNotifications::queueindownloadfolder(const std::vector<int32_t> &ids) {
    // Leaving early also keeps the download folder from being created when there is nothing to
    // store.
    if (ids.empty())
        return;
    const std::string folder = downloadFolder();
    if (folder.empty())
        return;
    FEngine.QueueEnclosureDownloads(ids, folder);
}

// Takes only the first enclosure of each selected article, in the order of enclosure_id, and does
// nothing unless the article list has the focus.
void TNotifications::queueenclosures() {
    if (!FHost.HeadlinesFocused())
        return;
    kelpo::TDynIntArray ids;
    for (int32_t article : FHost.SelectedArticleIds()) {
        try {
            FEngine.Enclosures->Clear();
            FEngine.Enclosures->Load(article, "order by enclosure_id", 0, 0);
            if (FEngine.Enclosures->Count() == 0)
                continue;
            const kelpo::TEnclosuresProperty *first = FEngine.Enclosures->GetItem(0);
            std::error_code ec;
            // An enclosure is passed over only if its file is still on disk; one that was
            // downloaded and deleted since is queued again. The error_code form answers false on a
            // failed check, which also leads to a download.
            if (!first->FileLocation.empty() && fs::exists(first->FileLocation, ec))
                continue;
            ids.push_back(first->Id);
        } catch (...) {
        }
    }
    queueindownloadfolder(ids);
}

// The folder is settled first, so nothing is reset when there is nowhere to save. The reset comes
// before the queueing, and if it fails the download is queued all the same.
void TNotifications::downloadselectedenclosure(int32_t enclosureId) {
    const std::string folder = downloadFolder();
    if (folder.empty())
        return;
    try {
        const kelpo::TDynIntArray one{enclosureId};
        FEngine.ResetEnclosureDownloads(&one);
    } catch (...) {
    }
    FEngine.QueueEnclosureDownloads({enclosureId}, folder);
}

// A refused file is reported with its reason and the loop goes on to the next entry. A failure
// while loading ends the method without a message.
void TNotifications::openselectedenclosure(int32_t enclosureId) {
    try {
        FEngine.Enclosures->Clear();
        FEngine.Enclosures->LoadById(enclosureId, "", 0);
        for (int e = 0; e < FEngine.Enclosures->Count(); ++e) {
            const std::string file = FEngine.Enclosures->GetItem(e)->FileLocation;
            std::string reason;
            if (!notifications::IsSafeToOpen(file, reason)) {
                FHost.ShowMessage(Utf8(FHost.translatestring("0000FE825D3", "This file is not opened: %s"))
                                      .replace(QStringLiteral("%s"), Utf8(file)) +
                                  QStringLiteral("\n") + Utf8(reason));
                continue;
            }
            FHost.OpenFileWithDesktop(file);
        }
    } catch (...) {
    }
}

// Builds the list below the folder tree; the panel belongs to the given parent, while the model
// stays with this object. Clicks are passed on as row and column.
QWidget *TNotifications::CreateEnclosurePanel(QWidget *parent) {
    panel_enclosures = new QWidget(parent);
    panel_enclosures->setObjectName("panel_enclosures");
    auto *layout = new QVBoxLayout(panel_enclosures);
    layout->setContentsMargins(0, 0, 0, 0);
    tree_enclosures = new QTreeView(panel_enclosures);
    tree_enclosures->setObjectName("tree_enclosures");
    // The model has to be set before the header is configured, since the header has no columns to
    // set up until then.
    tree_enclosures->setModel(EnclosureRows);
    tree_enclosures->setItemDelegate(new TEnclosureBarDelegate(tree_enclosures));
    tree_enclosures->setRootIsDecorated(false);
    tree_enclosures->setHeaderHidden(true);
    tree_enclosures->setUniformRowHeights(true);
    // Otherwise the last column, here the cancel picture, would take the spare width instead of
    // the progress bar.
    tree_enclosures->header()->setStretchLastSection(false);
    tree_enclosures->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_enclosures->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    tree_enclosures->header()->resizeSection(1, 22);
    layout->addWidget(tree_enclosures);
    connect(tree_enclosures, &QTreeView::clicked, this,
            [this](const QModelIndex &index) { tree_enclosuresColumnClick(index.row(), index.column()); });
    // Hides the panel when nothing is downloading and otherwise gives it 20 pixels per row plus 4,
    // for one to five rows: three rows give 64, eight rows give 104 and the rest is reached by
    // scrolling.
    auto follow = [this] {
        panel_enclosures->setVisible(EnclosureRows->rowCount() > 0);
        panel_enclosures->setFixedHeight(std::min(5, std::max(1, EnclosureRows->rowCount())) * 20 + 4);
    };
    connect(EnclosureRows, &QAbstractItemModel::rowsInserted, this, follow);
    connect(EnclosureRows, &QAbstractItemModel::rowsRemoved, this, follow);
    // Called once by hand because no signal has come yet; the empty list thus starts hidden.
    follow();
    return panel_enclosures;
}

// A click on the progress bar in column 0 has no effect.
void TNotifications::tree_enclosuresColumnClick(int row, int column) {
    if (column == 1)
        EnclosureRows->SetCancel(row);
}

// ---------------------------------------------------------------------------------------------
// Wiring into the main window

#include <QCursor>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QTimer>

#include "main/mainwindow.h"

// The main window as the notifications, the bubble and the tray picture see it.
class Tform_Main::TNotificationsAdapter final : public QObject,
                                                public TNotificationsHost,
                                                public TBubbleHost,
                                                public TNotificationTray {
public:
    // The form becomes the parent, so the adapter is deleted with it and F stays valid for the
    // adapter's use.
    TNotificationsAdapter(Tform_Main &form) : QObject(&form), F(form) {}

    // ---- both
    std::string translatestring(const std::string &id, const std::string &englishDefault) override {
        return F.translatestring(id, englishDefault);
    }
    // ---- notifications
    void SetStatusText(const QString &text) override {
        if (F.label_status)
            F.label_status->setText(text);
    }
    std::string DataFolder() override { return F.Startup.FDataFolder; }
    bool HeadlinesFocused() override {
        // The pane and its tree are checked first, so a window without them simply reports no
        // focus.
        return F.pane_headlines && F.pane_headlines->tree_items && F.pane_headlines->tree_items->hasFocus();
    }
    std::vector<int32_t> SelectedArticleIds() override {
        std::vector<int32_t> ids;
        if (!F.pane_headlines)
            return ids;
        // Selected rows that are not articles, or that have no article attached, are left out, so
        // the result can be shorter than the selection.
        for (const QModelIndex &i : F.pane_headlines->tree_items->selectionModel()->selectedRows())
            if (THeadlineNode *node = F.pane_headlines->Model->NodeOf(i))
                if (node->Data.Kind == cHeadlineArticleRow && node->Data.Article)
                    ids.push_back(node->Data.Article->Id);
        return ids;
    }
    void ShowMessage(const QString &text) override { F.ShowMessage(text, QMessageBox::Warning); }
    // ---- tray
    void SetImage(int image) override {
        if (F.FTray)
            F.FTray->Animate(image);
    }
    // ---- bubble
    QString FontName() override { return QString::fromStdString(F.Startup.FFontName); }
    void action_showmainform() override { F.action_showmainform(); }
    // Returns the first node showing the smart feed, or null for a negative id, a missing pane or
    // a smart feed no longer in the tree. The test of found keeps the first hit if the walk goes
    // on after it.
    TFeedTreeNode *smartFeedNode(int32_t filterId) {
        TFeedTreeNode *found = nullptr;
        if (F.pane_feedtree && filterId >= 0)
            F.pane_feedtree->ForEachNode([&](TFeedTreeNode *node) {
                if (!found && node->Data.Kind == cNodeSmartFeed && node->Data.Filter &&
                    node->Data.Filter->Id == filterId)
                    found = node;
            });
        return found;
    }
    bool HasSmartFeedNode(int32_t filterId) override { return smartFeedNode(filterId) != nullptr; }
    void SelectSmartFeedNode(int32_t filterId) override {
        TFeedTreeNode *node = smartFeedNode(filterId);
        if (!node)
            return;
        // For a node that already has the focus, the handler is called directly instead of moving
        // the focus, so choosing it from the bubble still has an effect.
        if (node == F.pane_feedtree->FocusedNode()) {
            F.pane_feedtree->tree_feedsFocusChanged(node);
            return;
        }
        F.pane_feedtree->tree_feeds->clearSelection();
        F.pane_feedtree->tree_feeds->scrollTo(F.pane_feedtree->Model()->indexOf(node));
        F.pane_feedtree->SetFocusedNode(node);
    }
    // Only leaves a note of the wanted article; the selection does not change here.
    void SelectArticleOnNextFill(int32_t articleId) override {
        F.Headlines.FOpenReselected = true;
        F.Headlines.FSelectArticleId = articleId;
    }
    // Articles the bubble marked read leave the counts; the list is refilled by the caller.
    void update_unreadcount2(const std::vector<int32_t> &articleIds) override {
        if (!articleIds.empty())
            F.update_unreadcount2(F.firstvisiblenode(), articleIds, {}, -1, false, true);
    }
    void action_refresharticlelistExecute() override {
        if (F.pane_headlines)
            F.pane_headlines->action_refresharticlelistExecute();
    }
    void AnimateTrayIcon(int image) override { SetImage(image ? 1 : 0); }
    // Hands out the state's own variable, so a time changed in one bubble is what
    // AlertboxenginetimerTimer reads for the next. The geometry below works the same way.
    int &BubbleSeconds() override { return F.NotificationsState.FBubbleSeconds; }
    TBubbleGeometry &BubbleGeometry() override { return F.NotificationsState.FBubbleGeometry; }
    bool MinimizedToTray() override { return F.Session.FMinimizedToTray; }
    // While the user is away there is no pointer position to go by, and the caller gets an empty
    // value instead of the last place of the cursor.
    std::optional<QPoint> PointerPosition() override {
        if (F.Session.FAway)
            return std::nullopt;
        return QCursor::pos();
    }

    // TNotifications keeps only a reference to this object, so it has to be set before
    // TNotifications is created and must not be replaced afterwards.
    std::unique_ptr<TNotificationSound> Sound;

private:
    Tform_Main &F;
};

// Builds the notification part once; a further call returns at once, which prevents double timers
// and connections. The start values are copied into NotificationsState before TNotifications and
// its timers can use them.
void Tform_Main::createNotifications() {
    if (pane_notifications)
        return;
    // What the start-up read into the frame's own notification state.
    NotificationsState.FBubbleSeconds = Notifications.FBubbleSeconds;
    NotificationsState.FDefaultKindNotify = Notifications.FDefaultKindNotify;
    NotificationsState.FDefaultPlaySounds = Notifications.FDefaultPlaySounds;
    NotificationsState.FBubbleGeometry = {
        true, Notifications.FBubbleGeometry.left, Notifications.FBubbleGeometry.top,
        Notifications.FBubbleGeometry.width, Notifications.FBubbleGeometry.height};
    auto *adapter = new TNotificationsAdapter(*this);
    // Without a configured program folder, the sound file is looked for beside the running
    // program.
    const std::string folder = FContext.programFolder.empty()
                                   ? QCoreApplication::applicationDirPath().toStdString()
                                   : FContext.programFolder;
    adapter->Sound = MakeNotificationSound(folder);
    // The adapter goes in twice, as host and as tray, and is the parent as well.
    pane_notifications = new TNotifications(*kelpo1, NotificationsState, Session, *adapter, *adapter,
                                            *adapter->Sound, adapter);
    // Until this is set, the bubble timer leaves the queue alone.
    pane_notifications->BubbleHost = adapter;
    pane_notifications->BubbleOwner = this;
    pane_notifications->AttachTrayItems(TrayItems.check_pausenotifications, TrayItems.Shownotifications1);
    // Without a left panel, or one without a layout, no list is shown; the row model still exists
    // and is kept up to date.
    if (auto *left = panel_left ? panel_left->layout() : nullptr)
        left->addWidget(pane_notifications->CreateEnclosurePanel(panel_left));
    // pane_notifications is the context of the connection, so Qt drops the connection with it and
    // the handler cannot run on a deleted object.
    connect(Alertboxenginetimer, &QTimer::timeout, pane_notifications,
            [this] { pane_notifications->AlertboxenginetimerTimer(); });
    Timer_enclosure_download = new QTimer(this);
    Timer_enclosure_download->setObjectName("Timer_enclosure_download");
    // The interval is 300,000 milliseconds, five minutes, and the first check comes only after one
    // such interval.
    Timer_enclosure_download->setInterval(300000);
    connect(Timer_enclosure_download, &QTimer::timeout, pane_notifications,
            [this] { pane_notifications->trigger_enclosure_downloads(); });
    Timer_enclosure_download->start();

    // The engine events end a batch with the decision and keep the download rows; the list shows them.
    EngineEvents.OnNotificationDecision = [this] { notificationdecision(); };
    // Brings the list in line with the engine's rows in two steps: rows the engine no longer has
    // are removed, then the others are added or updated. The cancel mark goes the opposite way,
    // from the list to the engine.
    EngineEvents.OnEnclosureRowsChanged = [this] {
        TEnclosureListModel *list = pane_notifications ? pane_notifications->EnclosureRows : nullptr;
        if (!list)
            return;
        auto &rows = EngineEvents.FEnclosureRows;
        // Runs backwards so that removing a row does not shift the ones still to be checked.
        for (int i = list->rowCount() - 1; i >= 0; --i) {
            // The address is copied, because RemoveRow destroys the row it comes from.
            const std::string url = list->Row(i)->Url;
            if (std::none_of(rows.begin(), rows.end(), [&](const auto &r) { return r.Url == url; }))
                list->RemoveRow(url);
        }
        for (auto &row : rows) {
            // The user's cancel mark on the list stops the download at its next progress report.
            if (list->Cancelled(row.Url))
                row.Cancel = true;
            // AddRow ignores a known address and Progress an unknown one, so calling both in this
            // order serves new and old rows alike.
            list->AddRow(row.Url, row.BytesTotal);
            list->Progress(row.Url, row.BytesDownloaded, row.BytesTotal);
        }
    };
}

// Counts the engine's rows and not the list's, so the number does not depend on the notification
// part having been created.
int Tform_Main::enclosuredownloadrows() {
    return static_cast<int>(EngineEvents.FEnclosureRows.size());
}

// Closes only the bubble on screen. Entries still in the queue stay there and can open at a later
// timer tick.
void Tform_Main::closebubbles() {
    if (TNewBubbleWindow *bubble = pane_notifications ? pane_notifications->OpenBubble() : nullptr)
        bubble->close();
}

// This and the forwarding methods below guard against a null pane_notifications, since they can be
// called before createNotifications has run.
void Tform_Main::showwaitingnotifications() {
    if (pane_notifications)
        pane_notifications->SessionUnlocked();
}

void Tform_Main::notificationdecision() {
    if (pane_notifications)
        pane_notifications->NotificationDecision();
}

// Before the notification part exists, the tray is addressed directly with the same reduction to 0
// or 1, so callers see no difference.
void Tform_Main::AnimateTrayIcon(int flag) {
    if (pane_notifications)
        pane_notifications->AnimateTrayIcon(flag);
    else if (FTray)
        FTray->Animate(flag ? 1 : 0);
}

void Tform_Main::queueenclosures() {
    if (pane_notifications)
        pane_notifications->queueenclosures();
}

void Tform_Main::downloadselectedenclosure(int32_t enclosureId) {
    if (pane_notifications)
        pane_notifications->downloadselectedenclosure(enclosureId);
}

void Tform_Main::openselectedenclosure(int32_t enclosureId) {
    if (pane_notifications)
        pane_notifications->openselectedenclosure(enclosureId);
}
