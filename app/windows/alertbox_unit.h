// The alert bubble: a small frameless window on the desktop with the new articles of one smart feed,
// a count-down bar at its right edge, optional fading, and a menu to mark the articles read.
#pragma once

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/notifications.h"

class QAction;
class QLabel;
class QMenu;
class QStandardItemModel;
class QTimer;
class QTreeView;
class TlirgradientPanel;

namespace kelpo {
class Tkelpo;
}

// What the bubble asks of the main window.
class TBubbleHost {
public:
    virtual ~TBubbleHost() = default;
    virtual std::string translatestring(const std::string &id, const std::string &englishDefault) {
        (void)id;
        return englishDefault;
    }
    virtual QString FontName() { return {}; }
    virtual void action_showmainform() {}
    // The feed tree: is there a smart-feed node of the filter, and select it (refilling the list).
    virtual bool HasSmartFeedNode(int32_t filterId) {
        (void)filterId;
        return false;
    }
    virtual void SelectSmartFeedNode(int32_t filterId) { (void)filterId; }
    // The article the headline list selects and opens when it is next filled.
    virtual void SelectArticleOnNextFill(int32_t articleId) { (void)articleId; }
    virtual void update_unreadcount2(const std::vector<int32_t> &articleIds) { (void)articleIds; }
    virtual void action_refresharticlelistExecute() {}
    virtual void AnimateTrayIcon(int image) { (void)image; }
    virtual int &BubbleSeconds() = 0;
    virtual TBubbleGeometry &BubbleGeometry() = 0;
    virtual bool MinimizedToTray() { return false; }
    // The pointer; none when it cannot be read (the session is away).
    virtual std::optional<QPoint> PointerPosition();
    // The primary screen's available geometry.
    virtual QRect WorkArea();
};

namespace alertbox {

// The design size of the bubble and its client height once filled.
constexpr int kDesignWidth = 366;
constexpr int kDesignHeight = 181;
constexpr int kFilledHeight = 83;

// The bubble's size from the stored one: 0 or less gives the design size, more than the area is cut.
QSize BubbleSize(int width, int height, const QRect &area);
// The bubble's top left corner from the stored percentages within the area.
QPoint BubblePosition(int leftPercent, int topPercent, const QSize &size, const QRect &area);
// The edges a press at pos (in the window) resizes: those within 9 pixels; none elsewhere.
Qt::Edges ResizeEdges(const QSize &size, const QPoint &pos);
// The count-down bar's white band ends here: (h div s) x (s - r).
int WhiteBandHeight(int height, int steps, int remaining);

} // namespace alertbox

class TNewBubbleWindow final : public QWidget {
    Q_OBJECT
public:
    TNewBubbleWindow(QWidget *mainWindow, kelpo::Tkelpo *engine, TBubbleHost &host);
    ~TNewBubbleWindow() override;

    kelpo::Tkelpo *FEngine;
    QString FTitle;
    int FSteps = 20;
    int32_t FFilterId = -1;
    bool FUseFade = false;
    QColor FBarColorTop{254, 216, 145};
    QColor FBarColorBottom{255, 196, 92};
    int Tag = 0; // pointer state: 1 over the bubble, 0 away, else not yet known
    int FAlpha = 255;

    // Controls.
    QWidget *TntPanel1 = nullptr;
    TlirgradientPanel *Panel2 = nullptr;
    QLabel *Image1 = nullptr;
    QWidget *Panel1 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Image2 = nullptr; // close
    QLabel *Image3 = nullptr; // options
    QTreeView *VirtualStringTree1 = nullptr;
    QStandardItemModel *Rows = nullptr;
    QWidget *paint = nullptr;
    QTimer *controltimer = nullptr;
    QTimer *closingtimer = nullptr;
    QTimer *timer_fadein = nullptr;
    QTimer *timer_fadeout = nullptr;
    int closingtimerTag = 0; // steps still to run
    QMenu *popup_notificationactions = nullptr;
    QAction *Markasread1 = nullptr;
    QMenu *Options1 = nullptr;
    QAction *Usefadeinandfadeout1 = nullptr;

    void FormCreate();
    // The heading panel's two gradient colours.
    void Panel2Colors(const QColor &begin, const QColor &end);
    // The visible-time items of the Options menu, for the current visible time.
    void AddVisibleTimeItems(int currentSeconds);
    void Setvalue(int32_t filterId, const QString &heading, const std::vector<TAlertDataRow> &rows);
    void init(int leftPercent, int topPercent, int width, int height);
    void ShowNA();
    // Handlers.
    void closingtimerTimer();
    void controltimerTimer();
    void timer_fadeinTimer();
    void timer_fadeoutTimer();
    void Image2Click();
    void Image3Click();
    void VirtualStringTree1Change();
    void Markasread1Click();
    void Usefadeinandfadeout1Click();
    void Showwindowfor5seconds1Click(QAction *item);
    void FormClose();
    void PaintCountdown(QPainter &painter);
    QString VirtualStringTree1GetText(int row) const;
    // True while the pointer is away: the bubble takes no input then.
    bool InputBlocked() const { return FInputBlocked; }
    bool Closed() const { return FClosed; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void dragwindow(QObject *source, QMouseEvent *event);
    void closeBubble();

    TBubbleHost &FHost;
    bool FInputBlocked = false;
    bool FClosed = false;
};
