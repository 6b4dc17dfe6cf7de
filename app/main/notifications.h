// Notifications of new articles (the decision, the alert queue, the sound and the tray picture) and
// the automatic enclosure downloads with the list of running downloads under the feed tree.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelpo_FilterMatch.h"

class QAction;
class QMenu;
class QTreeView;
class QWidget;
class TNewBubbleWindow;
class TBubbleHost;

namespace kelpo {
class Tkelpo;
class TFilter;
} // namespace kelpo

// One row of a bubble and one queued bubble.
struct TAlertDataRow {
    int32_t ArticleId = 0;
    QString Title;
};

struct Talertboxdata {
    int32_t FilterId = 0;
    QString Heading;
    std::vector<TAlertDataRow> Rows;
};

// Where the next bubble opens: left and top in percent of the work area when relative.
struct TBubbleGeometry {
    bool relative = false;
    int left = -1, top = -1, width = -1, height = -1;
};

// The session flags that the shutdown and session handling writes and the notifications read.
struct TSessionFlags {
    bool FAway = false; // session locked or disconnected
    bool FMinimizedToTray = false;
};

// The live smart feeds matched against an event's new articles by the unread counts' own statement
// (with the titles), for the notification decision that ends the same batch: it takes them instead of
// asking again when they are about the same ids and no event has run since (a pass of the event loop
// drops them).
struct TEventMatch {
    std::vector<int32_t> Ids;                                           // sorted, each once
    std::vector<std::pair<const kelpo::TFilter *, int32_t>> SmartFeeds; // filter and id, in the tree's order
    kelpo::TFilterMatches Matches; // Matched and Failed: one per smart feed
};

struct TNotificationsState {
    std::vector<int32_t> FNewArticleIds; // filled by the engine events, emptied by trigger_notifications
    int32_t FNewItemTotal = 0;
    bool FDeferredAway = false;
    bool FDeferredFullScreen = false;
    std::optional<QDateTime> FLastNotificationTime; // unset: the first hourly check passes
    bool FNotifying = false;
    std::deque<Talertboxdata> FAlertQueue;
    int FBubbleSeconds = 10;
    TBubbleGeometry FBubbleGeometry;
    std::set<std::string> FQueuedEnclosureUrls; // grows for the whole run
    int FDefaultKindNotify = 0;
    int FDefaultPlaySounds = 1;
    std::shared_ptr<const TEventMatch> FEventMatch;
};

// The tray calls the notifications need (the frame adapts its own tray icon to it).
class TNotificationTray {
public:
    virtual ~TNotificationTray() = default;
    // 0 the plain picture, 1 "new items".
    virtual void SetImage(int image) = 0;
};

class TNotificationSound {
public:
    virtual ~TNotificationSound() = default;
    virtual void Play() = 0;
};

// "notification.wav" in the program's folder when it is there, else the desktop's beep.
std::unique_ptr<TNotificationSound> MakeNotificationSound(const std::string &programFolder);

// What the notifications ask of the rest of the main window.
class TNotificationsHost {
public:
    virtual ~TNotificationsHost() = default;
    virtual std::string translatestring(const std::string &id, const std::string &englishDefault) {
        (void)id;
        return englishDefault;
    }
    virtual void SetStatusText(const QString &text) { (void)text; }
    virtual std::string DataFolder() { return {}; } // ends with "/"
    // The headline list: has it the focus, and the ids of its selected article rows.
    virtual bool HeadlinesFocused() { return false; }
    virtual std::vector<int32_t> SelectedArticleIds() { return {}; }
    // Opens a file with the desktop's default program.
    virtual bool OpenFileWithDesktop(const std::string &path);
    virtual void ShowMessage(const QString &text) { (void)text; }
};

namespace notifications {

// A visible time outside 1 to 86,400 seconds counts as 10.
int VisibleSeconds(int seconds);
// Does a smart feed with this "enablenotify" value notify, given the "notifyperfeed" setting.
bool SmartFeedNotifies(const std::string &enablenotify, const std::string &notifyperfeed);
// The heading of a bubble: the smart feed's name, " : " and the count text.
QString Heading(const QString &smartFeedName, int count, TNotificationsHost &host);
// A group condition over the positive ids: a range for each run of three or more consecutive ids, the
// others in lists of at most 1,400 values (the database refuses longer lists), OR-joined. Null when no
// id is positive.
kelpo::TFilter *NewIdCondition(const std::vector<int32_t> &ids);
// Ranges of articles.id around the positive ids, OR-joined: ids closer than 1,000 share one. Null when
// no id is positive.
kelpo::TFilter *NewIdRanges(const std::vector<int32_t> &ids);
// The filter: a copy of the smart feed's, AND the condition (when there is one), AND unread.
std::unique_ptr<kelpo::TFilter> UnreadFilterOf(kelpo::Tkelpo &engine, kelpo::TFilter *smartFeed,
                                               kelpo::TFilter *condition);
// Whether the active window of the X11 desktop says it is full screen (_NET_WM_STATE_FULLSCREEN);
// false on any other platform.
bool ActiveWindowIsFullScreen();
// Whether a downloaded file may be handed to the desktop: a regular file (links are not followed)
// that is no program, script, desktop entry or Java archive by its bits, its content or its name.
// reason tells why not.
bool IsSafeToOpen(const std::string &path, std::string &reason);
// Column 0 of the enclosure list: the width of the done part and the green of a pixel column.
int DoneWidth(int64_t downloaded, int64_t total, int cellWidth);
int BarGreen(int cellRight, int x);

} // namespace notifications

// ---- the list of running enclosure downloads

struct TEnclosureDownloadRow {
    std::string Url;
    int64_t Total = 0;
    int64_t Downloaded = 0;
    bool Cancel = false;
};

class TEnclosureListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The engine event handlers keep the rows: one per running download.
    void AddRow(const std::string &url, int64_t total);
    void Progress(const std::string &url, int64_t downloaded, int64_t total);
    void RemoveRow(const std::string &url);
    // True when the user asked to stop the download.
    bool Cancelled(const std::string &url) const;
    void SetCancel(int row);
    const TEnclosureDownloadRow *Row(int row) const;

    // Column 0's text, the hint and the image of column 1.
    QString tree_enclosuresGetText(int row, int column) const;
    QString tree_enclosuresGetHint(int row) const;
    static int tree_enclosuresGetImageIndex(int column) { return column == 1 ? 62 : -1; }

private:
    int find(const std::string &url) const;
    std::vector<TEnclosureDownloadRow> FRows;
};

// Paints column 0 as a sunken bar behind the text and column 1's cancel picture.
class TEnclosureBarDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    static void tree_enclosuresBeforeCellPaint(QPainter &painter, const QRect &cell, int64_t downloaded,
                                               int64_t total);
};

// ---- the concern

class TNotifications final : public QObject {
    Q_OBJECT
public:
    using TClock = std::function<QDateTime()>;
    TNotifications(kelpo::Tkelpo &engine, TNotificationsState &state, TSessionFlags &session,
                   TNotificationsHost &host, TNotificationTray &tray, TNotificationSound &sound,
                   QObject *parent = nullptr);
    ~TNotifications() override;

    // Seams: the clock, the full-screen probe and the bubble's host (none: no bubble opens).
    TClock Now;
    // The smart feeds are matched against the new articles all at once, in one pass reading only what
    // the bubbles show; off: one fetch per smart feed (kept to compare them).
    bool FMatchAtOnce = true;
    // Matching at once: the decision ending an event's batch takes the match the unread counts' statement
    // made of the same articles; off: it asks again (kept to compare them).
    bool FShareCountsMatch = true;
    std::function<bool()> FullScreenInFront;
    TBubbleHost *BubbleHost = nullptr;
    QWidget *BubbleOwner = nullptr;

    // The tray menu's items "Pause notifications" and "Display unseen notifications".
    void AttachTrayItems(QAction *pause, QAction *show);
    QAction *check_pausenotifications = nullptr;

    // Run once a batch of feed updates has ended (the feed queue drained).
    void NotificationDecision();
    // The session was unlocked: away is cleared and the choice made again.
    void SessionUnlocked();
    void trigger_notifications();
    void Shownotifications1Click();
    void AnimateTrayIcon(int flag);
    // Shows the next queued bubble when none is open.
    void AlertboxenginetimerTimer();
    TNewBubbleWindow *OpenBubble() const;

    // Enclosures.
    void trigger_enclosure_downloads();
    void queueenclosures();
    void downloadselectedenclosure(int32_t enclosureId);
    void openselectedenclosure(int32_t enclosureId);

    // The list under the feed tree (hidden while empty) and its model.
    QWidget *CreateEnclosurePanel(QWidget *parent);
    QWidget *panel_enclosures = nullptr;
    QTreeView *tree_enclosures = nullptr;
    TEnclosureListModel *EnclosureRows = nullptr;
    void tree_enclosuresColumnClick(int row, int column);

private:
    // The bubble of each notifying smart feed with new unread articles, in the smart feeds' order:
    // heading, rows, and the sound with the first.
    void queueBubble(int32_t filterId, const std::string &name, std::vector<TAlertDataRow> rows,
                     bool &sounded);
    void bubblesAtOnce(const std::vector<int32_t> &ids, const std::string &perFeed, bool &sounded);
    void bubblesByFetch(const std::vector<int32_t> &ids, const std::string &perFeed, bool &sounded);
    void notifyByKind();
    // Creates the download folder; empty (and the reason in the status bar) when it cannot be made.
    void queueindownloadfolder(const std::vector<int32_t> &ids);
    std::string downloadFolder();
    std::string setting(const std::string &key, const std::string &defaultValue);

    kelpo::Tkelpo &FEngine;
    TNotificationsState &FState;
    TSessionFlags &FSession;
    TNotificationsHost &FHost;
    TNotificationTray &FTray;
    TNotificationSound &FSound;
    QPointer<TNewBubbleWindow> FBubble;
    // "enablenotify" of every smart feed, read again once any custom variable was written.
    std::unordered_map<int32_t, std::string> FEnabled;
    uint64_t FEnabledStamp = 0;
    bool FEnabledRead = false;
};
