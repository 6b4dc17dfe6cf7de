/*
 * Shows a small frameless notification window that lists articles, counts down and closes itself.
 * The constructor builds the widgets, the stopped timers and the menu; Setvalue then fills the
 * rows, and init sizes, places and shows the window and starts the timers. Setvalue belongs before
 * init because it also sets the height from which init may work. One timer polls the pointer and
 * holds the count-down while it is over the window, another counts down and leads to the fade-out
 * or the closing. The host supplies screen, texts and main-window actions, and receives the final
 * geometry once, guarded by FClosed.
 */
#include "windows/alertbox_unit.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "functions.h"
#include "kelpo.h"
#include "kelpo_extclasses.h"
#include "lirgradpanel.h"

namespace {

// The next role, Qt::UserRole + 2, holds the raw title of the same item, so the two must stay
// distinct.
constexpr int kArticleIdRole = Qt::UserRole + 1;
constexpr int kEdgeBand = 10; // a press nearer than this to an edge resizes

QString Utf8(const std::string &s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The count-down bar: painted from the bubble's state whenever it is shown.
class TCountdownBar final : public QWidget {
public:
    TCountdownBar(TNewBubbleWindow *bubble, QWidget *parent) : QWidget(parent), FBubble(bubble) {}

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        FBubble->PaintCountdown(painter);
    }

private:
    // Borrowed: the bar is a descendant of the bubble and is deleted along with it.
    TNewBubbleWindow *FBubble;
};

// Rows of wrapped text; the selection, the focus frame and the hover background are never painted,
// the row under the pointer is underlined.
class TBubbleRowDelegate final : public QStyledItemDelegate {
public:
    explicit TBubbleRowDelegate(QTreeView *view) : QStyledItemDelegate(view), FView(view) {}

    // Used by both paint and sizeHint. If the two differed, the text would wrap at another width
    // than the one measured.
    static constexpr int kMargin = 3;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        painter->save();
        QFont font = option.font;
        // The underline goes on a copy of the font, and save and restore keep pen and font from
        // leaking into whatever is painted next.
        if (option.state & QStyle::State_MouseOver)
            font.setUnderline(true);
        painter->setFont(font);
        painter->setPen(QColor(0, 0, 0));
        painter->drawText(option.rect.adjusted(kMargin, 1, -kMargin, -1),
                          Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
    }
    // VirtualStringTree1MeasureItem: the height of the wrapped text in the column.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        // Measured from the viewport, the width the text really gets: 200 pixels leave 194 for
        // text. The floor of 20 covers a view that is still too narrow or not laid out.
        const int width = std::max(20, FView->viewport()->width() - 2 * kMargin);
        const QRect r = QFontMetrics(option.font)
                            .boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap,
                                          index.data(Qt::DisplayRole).toString());
        // The 2 extra pixels match the one pixel that paint takes off at the top and at the
        // bottom.
        return {width, r.height() + 2};
    }

private:
    QTreeView *FView;
};

// Draws a cross or a downward arrow in code, so no image file is needed. The transparent fill
// comes first because a new pixmap has undefined content.
QPixmap SmallPicture(bool close) {
    QPixmap pixmap(13, 13);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setPen(QPen(QColor(90, 90, 90), 1.5));
    if (close) {
        p.drawLine(3, 3, 9, 9);
        p.drawLine(9, 3, 3, 9);
    } else {
        p.setBrush(QColor(90, 90, 90));
        const QPoint arrow[] = {{3, 5}, {10, 5}, {6, 9}};
        p.drawPolygon(arrow, 3);
    }
    return pixmap;
}

} // namespace

// This implementation gives a position each time; an empty result would make controltimerTimer
// close the bubble.
std::optional<QPoint> TBubbleHost::PointerPosition() {
    return QCursor::pos();
}

// Leaves out the space taken by panels and taskbars. Without a screen a fixed 1024 x 768 area
// keeps the size and position arithmetic usable.
QRect TBubbleHost::WorkArea() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

namespace alertbox {

// A size of zero or less means "not set" and gives the default. A given size is cut to the area:
// in an area 1040 high, a height of 2000 becomes 1040.
QSize BubbleSize(int width, int height, const QRect &area) {
    const int w = width > 0 ? std::min(width, std::max(1, area.width())) : kDesignWidth;
    const int h = height > 0 ? std::min(height, std::max(1, area.height())) : kFilledHeight;
    return {w, h};
}

QPoint BubblePosition(int leftPercent, int topPercent, const QSize &size, const QRect &area) {
    // Within the available area, its origin added: a top panel or a primary screen off (0, 0) counts.
    auto place = [](int percent, int extent, int own, int fallbackGap) {
        // The percentage is used when the window then fits entirely; otherwise it goes to the far
        // side with a small gap. In a width of 1920 with a window of 200, 50 gives 960, while 95
        // gives 1824, beyond the limit of 1720, and so falls back to 1703. A negative percentage
        // takes the same fallback, and both axes decide separately.
        const int at = static_cast<int>(std::lround(percent * static_cast<double>(extent) / 100.0));
        return percent >= 0 && at <= extent - own ? at : extent - own - fallbackGap;
    };
    return {area.left() + place(leftPercent, area.width(), size.width(), 17),
            area.top() + place(topPercent, area.height(), size.height(), 2)};
}

// One edge per axis at most, so a corner gives two. With a size of 200 x 100, the point (195, 5)
// gives right and top, and (100, 50) gives none, which tests as false.
Qt::Edges ResizeEdges(const QSize &size, const QPoint &pos) {
    Qt::Edges edges;
    if (pos.x() < kEdgeBand)
        edges |= Qt::LeftEdge;
    else if (pos.x() >= size.width() - kEdgeBand)
        edges |= Qt::RightEdge;
    if (pos.y() < kEdgeBand)
        edges |= Qt::TopEdge;
    else if (pos.y() >= size.height() - kEdgeBand)
        edges |= Qt::BottomEdge;
    return edges;
}

int WhiteBandHeight(int height, int steps, int remaining) {
    if (steps <= 0 || height <= 0)
        return 0;
    const int r = std::clamp(remaining, 0, steps);
    // Whole pixels per step: with height 110 and 20 steps a step is 5 pixels, so 15 remaining
    // gives 25 white pixels. The clamp matters because the count runs down to -1; the band then
    // stops at 100 and the remainder of 10 stays coloured.
    return std::min(height, (height / steps) * (steps - r));
}

} // namespace alertbox

// ---------------------------------------------------------------------------------------------

TNewBubbleWindow::TNewBubbleWindow(QWidget *mainWindow, kelpo::Tkelpo *engine, TBubbleHost &host)
    : QWidget(mainWindow,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      FEngine(engine), FHost(host) {
    setObjectName("TNewBubbleWindow");
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing destroys the object, so it must live on the heap and pointers to it end there. Qt
    // defers the deletion to the event loop, which lets a handler that closes the window still
    // return normally.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(alertbox::kDesignWidth, alertbox::kDesignHeight);
    setMinimumSize(140, 70);
    QFont form(QStringLiteral("Tahoma"));
    form.setPointSize(8);
    setFont(form);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new QFrame(this);
    frame->setObjectName("TntPanel1");
    frame->setFrameShape(QFrame::Box);
    frame->setLineWidth(1);
    TntPanel1 = frame;
    outer->addWidget(frame);
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);

    Panel2 = new TlirgradientPanel(frame);
    Panel2->setObjectName("Panel2");
    Panel2->setFixedWidth(43);
    Image1 = new QLabel(Panel2);
    Image1->setObjectName("Image1");
    Image1->setGeometry(5, 6, 32, 32);
    Image1->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
    row->addWidget(Panel2);

    Panel1 = new QWidget(frame);
    Panel1->setObjectName("Panel1");
    Panel1->setAutoFillBackground(true);
    QPalette white = Panel1->palette();
    // Window fills the panel itself, Base is the background of the list, which gets the same
    // palette further down.
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Base, Qt::white);
    Panel1->setPalette(white);
    auto *column = new QVBoxLayout(Panel1);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(0);
    auto *top = new QHBoxLayout;
    top->setSpacing(2);
    Label1 = new QLabel(Panel1);
    Label1->setObjectName("Label1");
    Label1->setTextFormat(Qt::PlainText); // headings come from the feed
    Label1->setFixedHeight(22);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    top->addWidget(Label1, 1);
    Image3 = new QLabel(Panel1);
    Image3->setObjectName("Image3");
    Image3->setFixedSize(13, 13);
    Image3->setPixmap(SmallPicture(false));
    Image2 = new QLabel(Panel1);
    Image2->setObjectName("Image2");
    Image2->setFixedSize(13, 13);
    Image2->setPixmap(SmallPicture(true));
    top->addWidget(Image3, 0, Qt::AlignTop);
    top->addWidget(Image2, 0, Qt::AlignTop);
    column->addLayout(top);
    VirtualStringTree1 = new QTreeView(Panel1);
    VirtualStringTree1->setObjectName("VirtualStringTree1");
    VirtualStringTree1->setFrameShape(QFrame::NoFrame);
    VirtualStringTree1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    VirtualStringTree1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    VirtualStringTree1->setHeaderHidden(true);
    VirtualStringTree1->setRootIsDecorated(false);
    VirtualStringTree1->setSelectionBehavior(QAbstractItemView::SelectRows);
    VirtualStringTree1->setSelectionMode(QAbstractItemView::SingleSelection);
    VirtualStringTree1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    VirtualStringTree1->setFocusPolicy(Qt::NoFocus);
    // Pointer moves must arrive without a pressed button for the row under the pointer to be
    // tracked.
    VirtualStringTree1->setMouseTracking(true);
    VirtualStringTree1->setWordWrap(true);
    // Titles wrap to different heights, so the view has to ask the delegate for the rows
    // separately instead of reusing one height.
    VirtualStringTree1->setUniformRowHeights(false);
    VirtualStringTree1->setItemDelegate(new TBubbleRowDelegate(VirtualStringTree1));
    VirtualStringTree1->setPalette(white);
    // The window is the parent because setModel does not take ownership.
    Rows = new QStandardItemModel(this);
    VirtualStringTree1->setModel(Rows);
    column->addWidget(VirtualStringTree1, 1);
    row->addWidget(Panel1, 1);

    paint = new TCountdownBar(this, frame);
    paint->setObjectName("paint");
    paint->setFixedWidth(3);
    row->addWidget(paint);

    // Creates a repeating timer that is not yet running. init starts the watch, the count-down
    // and, if wanted, the fade-in; the fade-out starts when the count-down ends.
    auto timer = [this](const char *name, int ms, void (TNewBubbleWindow::*handler)()) {
        auto *t = new QTimer(this);
        t->setObjectName(name);
        t->setInterval(ms);
        connect(t, &QTimer::timeout, this, handler);
        return t;
    };
    controltimer = timer("controltimer", 100, &TNewBubbleWindow::controltimerTimer);
    closingtimer = timer("closingtimer", 500, &TNewBubbleWindow::closingtimerTimer);
    timer_fadein = timer("timer_fadein", 25, &TNewBubbleWindow::timer_fadeinTimer);
    timer_fadeout = timer("timer_fadeout", 25, &TNewBubbleWindow::timer_fadeoutTimer);

    popup_notificationactions = new QMenu(this);
    popup_notificationactions->setObjectName("popup_notificationactions");
    Markasread1 = popup_notificationactions->addAction(QString());
    Markasread1->setObjectName("Markasread1");
    connect(Markasread1, &QAction::triggered, this, &TNewBubbleWindow::Markasread1Click);
    popup_notificationactions->addSeparator();
    Options1 = popup_notificationactions->addMenu(QString());
    Options1->setObjectName("Options1");
    Usefadeinandfadeout1 = Options1->addAction(QString());
    Usefadeinandfadeout1->setObjectName("Usefadeinandfadeout1");
    Usefadeinandfadeout1->setCheckable(true);
    // triggered fires on the user's choice and not on setChecked, so presetting the check mark
    // writes nothing to the configuration.
    connect(Usefadeinandfadeout1, &QAction::triggered, this, &TNewBubbleWindow::Usefadeinandfadeout1Click);
    Options1->addSeparator();

    // Must follow setModel, which installs a new selection model; a connection made earlier would
    // hang on the old one.
    connect(VirtualStringTree1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { VirtualStringTree1Change(); });
    // Mouse events go to the child under the pointer, so the filter sits on the children as well.
    // The list's viewport is named separately because it, not the view, receives the mouse.
    for (QObject *o :
         std::initializer_list<QObject *>{this, TntPanel1, paint, Panel1, Label1, VirtualStringTree1,
                                          VirtualStringTree1->viewport(), Panel2, Image1, Image2, Image3})
        o->installEventFilter(this);
    // Comes last since it sets texts and fonts on the widgets and menu entries made above.
    FormCreate();
}

TNewBubbleWindow::~TNewBubbleWindow() = default;

void TNewBubbleWindow::FormCreate() {
    try {
        // The ids are derived from the English texts, so a changed text needs a new id. A failure
        // in here leaves the remaining captions unset, but the window is still built.
        Markasread1->setText(Utf8(FHost.translatestring("00003430414", "Mark as read")));
        Options1->setTitle(Utf8(FHost.translatestring("0000458E463", "Options")));
        Usefadeinandfadeout1->setText(Utf8(FHost.translatestring("00001052AA4", "Use fade in and fade out")));
        const QString face = FHost.FontName();
        if (!face.isEmpty())
            for (QWidget *w : std::initializer_list<QWidget *>{Label1, VirtualStringTree1}) {
                QFont f = w->font();
                f.setFamily(face);
                w->setFont(f);
            }
        // Taken after the host's font is applied, so the heading keeps that family. With an empty
        // face the Tahoma of the constructor stays.
        QFont heading = Label1->font();
        heading.setPixelSize(13);
        heading.setBold(true);
        Label1->setFont(heading);
    } catch (...) {
    }
}

void TNewBubbleWindow::Panel2Colors(const QColor &begin, const QColor &end) {
    Panel2->setBeginColor(begin);
    Panel2->setEndColor(end);
}

// Walking from 1 to 60 puts an unusual current value in its sorted place without doubling a listed
// one: 7 gives 2, 5, 7, 10 and so on. A value outside that range gets no entry and leaves none
// checked. Another call would add a second set.
void TNewBubbleWindow::AddVisibleTimeItems(int currentSeconds) {
    auto *group = new QActionGroup(Options1);
    group->setExclusive(true);
    const QString caption = Utf8(FHost.translatestring("0000C097EE3", "Show window for %d seconds"));
    for (int i = 1; i <= 60; ++i) {
        if (i != 2 && i != 5 && i != 10 && i != 15 && i != 20 && i != 30 && i != 60 && i != currentSeconds)
            continue;
        QAction *item =
            Options1->addAction(QString(caption).replace(QStringLiteral("%d"), QString::number(i)));
        item->setObjectName(QStringLiteral("Showwindowfor%1seconds1").arg(i));
        item->setData(i);
        item->setCheckable(true);
        item->setChecked(i == currentSeconds);
        group->addAction(item);
        connect(item, &QAction::triggered, this, [this, item] { Showwindowfor5seconds1Click(item); });
    }
}

void TNewBubbleWindow::Setvalue(int32_t filterId, const QString &heading,
                                const std::vector<TAlertDataRow> &rows) {
    try {
        FFilterId = filterId;
        FTitle = heading;
        Label1->setText(heading);
        // Rows are appended to those already present; nothing is cleared. The model takes over the
        // items.
        for (const TAlertDataRow &r : rows) {
            auto *item = new QStandardItem;
            item->setData(r.ArticleId, kArticleIdRole);
            item->setData(r.Title, Qt::UserRole + 2);
            Rows->appendRow(item);
            // Set after appendRow because the text function fetches the raw title from the model
            // by row number.
            item->setText(VirtualStringTree1GetText(Rows->rowCount() - 1));
        }
        resize(width(), alertbox::kFilledHeight);
    } catch (...) {
    }
}

QString TNewBubbleWindow::VirtualStringTree1GetText(int row) const {
    const QStandardItem *item = Rows->item(row);
    // A row outside the model has no item and gives an empty text.
    if (!item)
        return {};
    std::string resolved;
    kelpo::Tkelpo::ResolveXmlReferences(item->data(Qt::UserRole + 2).toString().toStdString(), "", resolved);
    return Utf8(resolved).trimmed();
}

// The parts have their own try blocks, so a failure in one still lets the window appear. Size
// comes before position, because the position depends on the final size. A width or height of zero
// or less keeps the current one.
void TNewBubbleWindow::init(int leftPercent, int topPercent, int width, int height) {
    const QRect area = FHost.WorkArea();
    try {
        QPalette p = Label1->palette();
        p.setColor(QPalette::WindowText, QColor(45, 98, 114));
        Label1->setPalette(p);
        // The minimum height of 70 keeps this value clear of 0 and 1, the two states the watch
        // uses.
        Tag = this->height(); // neither state: the first watch applies one
    } catch (...) {
    }
    try {
        const QSize size = alertbox::BubbleSize(width > 0 ? width : this->width(),
                                                height > 0 ? height : this->height(), area);
        resize(size);
    } catch (...) {
    }
    try {
        move(alertbox::BubblePosition(leftPercent, topPercent, size(), area));
    } catch (...) {
    }
    paint->update();
    try {
        controltimer->start();
        closingtimerTag = FSteps;
        closingtimer->start();
    } catch (...) {
    }
    try {
        if (FUseFade) {
            // Made fully transparent before ShowNA, otherwise the window would flash up at full
            // strength first.
            FAlpha = 0;
            setWindowOpacity(0.0);
            timer_fadein->start();
        }
    } catch (...) {
    }
    try {
        ShowNA();
    } catch (...) {
    }
}

void TNewBubbleWindow::ShowNA() {
    // A tool window shown without activation has no taskbar entry and takes no focus.
    show();
    raise();
    // The two resizes cancel out, so the stored width is unaffected; they come after show() and
    // reach visible widgets.
    resize(width() + 1, height());
    resize(width() - 1, height());
}

void TNewBubbleWindow::PaintCountdown(QPainter &painter) {
    try {
        const int h = paint->height(), w = paint->width();
        // White grows from the top as the count falls, and the gradient is fitted to the part that
        // is left. Coordinates are those of the bar, whose paintEvent supplies the painter.
        const int white = alertbox::WhiteBandHeight(h, FSteps, closingtimerTag);
        painter.fillRect(QRect(0, 0, w, white), Qt::white);
        if (h - white > 0)
            functions::GradientFillRect(painter, QRect(0, white, w, h - white), false,
                                        {FBarColorTop, FBarColorBottom});
    } catch (...) {
    }
}

// Runs twice a second. With 20 steps, 21 ticks bring the count from 20 to -1 and the 22nd ends it,
// so an undisturbed bubble stays about 11 seconds before closing or fading.
void TNewBubbleWindow::closingtimerTimer() {
    try {
        if (closingtimerTag < 0) {
            closingtimer->stop();
            if (FUseFade)
                timer_fadeout->start();
            else
                closeBubble();
            return;
        }
        // update() just queues the repaint, so the bar is drawn with the count already lowered on
        // the next line.
        paint->update();
        --closingtimerTag;
    } catch (...) {
    }
}

// Polls the pointer and acts on a change of state: Tag is 1 while it is over the window and 0
// while it is away. Stopping the timer leaves the count as it is, so the count-down resumes where
// it was held.
void TNewBubbleWindow::controltimerTimer() {
    try {
        const std::optional<QPoint> pointer = FHost.PointerPosition();
        // Without a pointer position there is no way to notice a hover, so the bubble closes at
        // once and without fading.
        if (!pointer) {
            controltimer->stop();
            closeBubble();
            return;
        }
        const QRect g = frameGeometry();
        // Includes a small margin: with left 100 and width 200, x from 99 to 301 counts as over.
        const bool over = pointer->x() > g.left() - 2 && pointer->x() < g.left() + g.width() + 2 &&
                          pointer->y() > g.top() - 2 && pointer->y() < g.top() + g.height() + 2;
        if (over && Tag != 1) {
            Tag = 1;
            FInputBlocked = false;
            paint->update();
            closingtimer->stop();
        } else if (!over && Tag != 0) {
            Tag = 0;
            // Takes no input while the pointer is away, without the greyed look of a disabled window.
            FInputBlocked = true;
            paint->update();
            closingtimer->start();
        }
    } catch (...) {
    }
}

// Starting at 0, the 25th tick reaches 250 and jumps to 255, so the fade takes about 625 ms.
void TNewBubbleWindow::timer_fadeinTimer() {
    FAlpha += 10;
    if (FAlpha >= 250) {
        FAlpha = 255;
        timer_fadein->stop();
    }
    setWindowOpacity(FAlpha / 255.0);
}

// From 255, the 24th tick gives 15, below the limit, so the window vanishes and closes after about
// 600 ms.
void TNewBubbleWindow::timer_fadeoutTimer() {
    FAlpha -= 10;
    if (FAlpha < 20) {
        FAlpha = 0;
        timer_fadeout->stop();
        setWindowOpacity(0.0);
        closeBubble();
        return;
    }
    setWindowOpacity(FAlpha / 255.0);
}

void TNewBubbleWindow::Image2Click() {
    closeBubble();
}

void TNewBubbleWindow::Image3Click() {
    popup_notificationactions->popup(Image3->mapToGlobal(QPoint(Image3->width(), Image3->height() + 1)));
}

// Runs when the current row changes, so pressing the row that is already current does nothing. A
// negative filter id or a feed node that no longer exists ends it before the main window is shown.
void TNewBubbleWindow::VirtualStringTree1Change() {
    try {
        if (FFilterId < 0 || !FHost.HasSmartFeedNode(FFilterId))
            return;
        FHost.action_showmainform();
        const QModelIndex current = VirtualStringTree1->currentIndex();
        // The article is handed over before the node is selected, so that the request is already
        // in place when the selection takes effect.
        if (current.isValid())
            FHost.SelectArticleOnNextFill(current.data(kArticleIdRole).toInt());
        FHost.SelectSmartFeedNode(FFilterId);
    } catch (...) {
    }
}

void TNewBubbleWindow::Markasread1Click() {
    std::vector<int32_t> marked;
    try {
        for (int r = 0; r < Rows->rowCount(); ++r) {
            // The inner try confines a failure to its article; the other rows are still marked.
            try {
                const int32_t id = Rows->item(r)->data(kArticleIdRole).toInt();
                kelpo::TArticleReadStatus status = kelpo::cRSNoChange;
                // Articles with an unknown status or already read are left out, so they are not
                // subtracted from the unread count a second time.
                if (!FEngine->GetReadStatus(id, status) || status == kelpo::cmarkAsRead ||
                    status == kelpo::cRSNoChange)
                    continue;
                FEngine->SetReadStatus(id, kelpo::cmarkAsRead);
                // Counted only once the write went through.
                marked.push_back(id);
            } catch (...) {
            }
        }
    } catch (...) {
    }
    try {
        // The host is updated once for the whole batch, and not at all when nothing changed.
        if (!marked.empty()) {
            FHost.update_unreadcount2(marked);
            FHost.action_refresharticlelistExecute();
        }
    } catch (...) {
    }
    try {
        FHost.AnimateTrayIcon(0);
    } catch (...) {
    }
    closeBubble();
}

void TNewBubbleWindow::Usefadeinandfadeout1Click() {
    try {
        // Stored for later windows; FUseFade of this bubble stays as it is.
        if (FEngine && FEngine->Configuration)
            FEngine->Configuration->WriteString("usefade", Usefadeinandfadeout1->isChecked() ? "1" : "0");
    } catch (...) {
    }
}

void TNewBubbleWindow::Showwindowfor5seconds1Click(QAction *item) {
    try {
        // The seconds were put into the action's data by AddVisibleTimeItems. The configuration
        // and the host's value are updated, while the count-down running here keeps its steps.
        const int seconds = item->data().toInt();
        if (FEngine && FEngine->Configuration)
            FEngine->Configuration->WriteString("notificationwindowvisibletime", std::to_string(seconds));
        FHost.BubbleSeconds() = seconds;
    } catch (...) {
    }
}

void TNewBubbleWindow::FormClose() {
    try {
        const QRect area = FHost.WorkArea();
        TBubbleGeometry &g = FHost.BubbleGeometry();
        if (area.width() > 0 && area.height() > 0) {
            // The reverse of BubblePosition: x 480 in an area 1920 wide is stored as 25 and comes
            // back as 480. Rounding to whole percents can shift the window by up to half a
            // percent. With an empty area the old position stays and just the size is stored.
            g.left = static_cast<int>(std::lround((x() - area.left()) * 100.0 / area.width()));
            g.top = static_cast<int>(std::lround((y() - area.top()) * 100.0 / area.height()));
            g.relative = true;
        }
        g.width = width();
        g.height = height();
    } catch (...) {
    }
}

void TNewBubbleWindow::closeBubble() {
    if (FClosed)
        return;
    // The object lives on until the event loop deletes it, so the timers are stopped first to keep
    // their handlers from running on a closed window.
    controltimer->stop();
    closingtimer->stop();
    timer_fadein->stop();
    timer_fadeout->stop();
    close();
}

void TNewBubbleWindow::closeEvent(QCloseEvent *event) {
    // A close can also arrive without closeBubble, from the window system for example. Setting the
    // flag here covers both ways and saves the geometry one time.
    if (!FClosed) {
        FClosed = true;
        FormClose();
    }
    event->accept();
}

void TNewBubbleWindow::dragwindow(QObject *, QMouseEvent *) {
    // Hands the drag to the window system. There is no window handle until the native window
    // exists.
    if (QWindow *w = windowHandle())
        w->startSystemMove();
}

// Decides by order: blocked input, resizing at an edge, the two pictures, a row, moving the
// window, then the releases. Returning true consumes the event; false passes it on to the widget.
bool TNewBubbleWindow::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    const bool input = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                       type == QEvent::MouseButtonDblClick || type == QEvent::Wheel ||
                       type == QEvent::KeyPress || type == QEvent::KeyRelease;
    if (!input)
        return QWidget::eventFilter(watched, event);
    // Swallows input while controltimerTimer reports the pointer as away; painting and other
    // events have already passed above.
    if (FInputBlocked)
        return true;
    auto *mouse = dynamic_cast<QMouseEvent *>(event);
    // Wheel and key events end here and go on normally, so the list can still scroll.
    if (!mouse)
        return QWidget::eventFilter(watched, event);
    QObject *list = VirtualStringTree1->viewport();
    if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
        // The event's own position is relative to the watched child, whereas the edge test needs
        // window coordinates.
        const QPoint at = mapFromGlobal(mouse->globalPosition().toPoint());
        const Qt::Edges edges = alertbox::ResizeEdges(size(), at);
        if (edges) {
            if (QWindow *w = windowHandle())
                w->startSystemResize(edges);
            return true;
        }
        // Consumed so that the press does not travel on to Panel1, where it would start a move;
        // the click acts on release.
        if (watched == Image2 || watched == Image3)
            return true;
        // A press on a row selects it; only the list's empty part moves the window.
        if (watched == list && VirtualStringTree1->indexAt(mouse->position().toPoint()).isValid())
            return false;
        if (watched == TntPanel1 || watched == paint || watched == Panel1 || watched == Label1 ||
            watched == list || watched == Panel2 || watched == Image1) {
            dragwindow(watched, mouse);
            return true;
        }
    }
    if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
        if (watched == Image2) {
            Image2Click();
            return true;
        }
        if (watched == Image3) {
            Image3Click();
            return true;
        }
    }
    // A right click on these parts dismisses the bubble at once, without the fade-out.
    if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::RightButton &&
        (watched == list || watched == Panel1 || watched == Panel2 || watched == Image1)) {
        closeBubble();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
