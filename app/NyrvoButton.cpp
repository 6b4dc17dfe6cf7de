/*
 * Draws a flat button whose geometry follows from its state and the width of its text, and turns
 * pointer events into signals or a pop-up menu. Free functions hold the colours and the geometry;
 * the widget calls Layout() anew for painting and for sizing, so no layout is cached that could go
 * stale. The setters here end in Repaint(), which schedules a paint, fixes the widget to the
 * wanted size and tells the owner through OnMoveNeeded. Entering and leaving pick the colour that
 * paintEvent uses, and a left press followed by a release leads to either the menu or OnClick.
 */
#include "NyrvoButton.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace NyrvoButton {

QColor clGray() {
    return QColor(0x80, 0x80, 0x80);
}
QColor clWhite() {
    return QColor(0xFF, 0xFF, 0xFF);
}
QColor clMedGray() {
    return QColor(0xA0, 0xA0, 0xA4);
}

namespace {
constexpr int kHeight = 17;
constexpr int kArrowPart = 25;
} // namespace

QString ButtonText(const QString &caption, bool collapsed) {
    return collapsed ? QStringLiteral(">") : caption.trimmed();
}

// A text 40 pixels wide gives W = 55. With an arrow, shape and control are both 75 wide and the
// triangle spans x 55 to 65; without one the shape is 57 wide and the control 58.
TButtonLayout ButtonLayout(const QString &text, int textWidth, bool collapsed, bool arrowVisible,
                           bool rounded) {
    TButtonLayout l;
    l.text = text;
    l.W = textWidth + 15;
    l.cornerWidth = 14;
    l.cornerHeight = rounded ? 220 : 2;
    if (collapsed) {
        l.shape = QRect(0, 0, kHeight, kHeight);
        l.circle = rounded;
        l.textPos = QPoint(6, 1);
    } else {
        l.shape = QRect(0, 0, arrowVisible ? l.W + 20 : l.W + 2, kHeight);
        l.textPos = QPoint(8, 2);
    }
    l.triangle = arrowVisible && !collapsed;
    if (l.triangle)
        l.arrow = QPolygon({QPoint(l.W, 6), QPoint(l.W + 10, 6), QPoint(l.W + 5, 11)});
    l.controlSize = QSize(arrowVisible ? l.W + 20 : l.W + 3, kHeight);
    return l;
}

QPoint MenuPopupPoint(const QRect &globalRect, bool alignRight) {
    // QRect::right() and bottom() lie one pixel inside these sums, so the edges are added up by
    // hand: a button at top 100, 17 high, puts the menu at y = 118.
    const int x = alignRight ? globalRect.left() : globalRect.left() + globalRect.width();
    return QPoint(x, globalRect.top() + globalRect.height() + 1);
}

bool IsArrowPart(int x, int buttonWidth) {
    // For a width of 75 the arrow part starts at x = 50, a little left of the triangle itself.
    return x >= buttonWidth - kArrowPart;
}

} // namespace NyrvoButton

using namespace NyrvoButton;

TNyrvoButton::TNyrvoButton(QWidget *parent)
    : QWidget(parent), FCaption(QStringLiteral("Mybutton")), FBackColor(clGray()), FForeColor(clWhite()),
      FHoverColor(clMedGray()) {
    // Only the shape is painted; the owner shows through around it.
    setAttribute(Qt::WA_NoSystemBackground);
    // Without tracking, Qt reports moves only while a button is held, and OnMouseMove would stay
    // silent during a plain hover.
    setMouseTracking(true);
    QFont f(QStringLiteral("tahoma"));
    f.setPixelSize(11);
    setFont(f);
    // Layout() measures with font(), so the size can be fixed only after the font is set.
    setFixedSize(Layout().controlSize);
}

TNyrvoButton::~TNyrvoButton() = default;

TButtonLayout TNyrvoButton::Layout() const {
    const QString text = ButtonText(FCaption, FCollapsed);
    return ButtonLayout(text, QFontMetrics(font()).horizontalAdvance(text), FCollapsed, FArrowVisible,
                        FRounded);
}

QSize TNyrvoButton::sizeHint() const {
    return Layout().controlSize;
}

void TNyrvoButton::Repaint() {
    update();
    const QSize wanted = Layout().controlSize;
    // The limits are compared too, because a widget may have the right size by chance without
    // being fixed to it.
    if (size() != wanted || minimumSize() != wanted || maximumSize() != wanted)
        setFixedSize(wanted);
    // Emitted even when the size did not change, so slots also run on hover and colour changes.
    emit OnMoveNeeded();
}

// The early return limits repaints to real changes and ends the recursion when a slot on
// OnMoveNeeded sets the same value again. It leaves the calling function, so the macro has to be a
// setter's whole body.
#define NYRVO_SETTER(field, value)                                                                           \
    if ((field) == (value))                                                                                  \
        return;                                                                                              \
    (field) = (value);                                                                                       \
    Repaint()

void TNyrvoButton::setAlignRight(bool value) {
    NYRVO_SETTER(FAlignRight, value);
}
void TNyrvoButton::setMenuVisible(bool value) {
    NYRVO_SETTER(FMenuVisible, value);
}
void TNyrvoButton::setCaption(const QString &value) {
    NYRVO_SETTER(FCaption, value);
}
void TNyrvoButton::setCollapsed(bool value) {
    NYRVO_SETTER(FCollapsed, value);
}
void TNyrvoButton::setMenuOnClick(bool value) {
    NYRVO_SETTER(FMenuOnClick, value);
}
void TNyrvoButton::setMenuOnMouseEnter(bool value) {
    NYRVO_SETTER(FMenuOnMouseEnter, value);
}
void TNyrvoButton::setArrowVisible(bool value) {
    NYRVO_SETTER(FArrowVisible, value);
}
void TNyrvoButton::setBackColor(const QColor &value) {
    NYRVO_SETTER(FBackColor, value);
}
void TNyrvoButton::setForeColor(const QColor &value) {
    NYRVO_SETTER(FForeColor, value);
}
void TNyrvoButton::setRounded(bool value) {
    NYRVO_SETTER(FRounded, value);
}

#undef NYRVO_SETTER

void TNyrvoButton::paintEvent(QPaintEvent *) {
    const TButtonLayout l = Layout();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ShownColor());
    if (l.circle) {
        p.drawEllipse(l.shape);
    } else {
        // The corner ellipse is clipped to the shape, as the desktop's rounded rectangle does.
        const qreal rx = std::min(l.cornerWidth / 2.0, l.shape.width() / 2.0);
        // A corner height of 220 halves to 110 and is cut to 8.5, half the shape's 17 pixels,
        // which makes the ends round; a height of 2 leaves a radius of 1.
        const qreal ry = std::min(l.cornerHeight / 2.0, l.shape.height() / 2.0);
        p.drawRoundedRect(QRectF(l.shape), rx, ry, Qt::AbsoluteSize);
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(FForeColor);
    p.setFont(font());
    p.drawText(QRect(l.textPos, QSize(width() + 100, height())),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, l.text);
    if (l.triangle) {
        p.setPen(FForeColor);
        p.setBrush(FForeColor);
        p.drawPolygon(l.arrow);
    }
}

void TNyrvoButton::PopUpMenu() {
    if (!FPopDownMenu)
        return;
    emit OnPopup();
    // A slot on OnPopup may have deleted or replaced the menu. The QPointer turns null on
    // deletion, hence the second test.
    if (!FPopDownMenu)
        return;
    FPopDownMenu->popup(MenuPopupPoint(QRect(mapToGlobal(QPoint(0, 0)), size()), FAlignRight));
}

void TNyrvoButton::enterEvent(QEnterEvent *event) {
    QWidget::enterEvent(event);
    FHovered = true;
    FHoverShown = FHoverColor;
    Repaint();
    // FMenuVisible keeps a further enter event from opening the menu again until the flag is
    // cleared, as leaveEvent does.
    if (QApplication::applicationState() == Qt::ApplicationActive && FMenuOnMouseEnter && !FMenuVisible &&
        FPopDownMenu) {
        emit OnPopup();
        setMenuVisible(true);
        if (FPopDownMenu)
            FPopDownMenu->popup(MenuPopupPoint(QRect(mapToGlobal(QPoint(0, 0)), size()), FAlignRight));
    }
}

void TNyrvoButton::leaveEvent(QEvent *event) {
    QWidget::leaveEvent(event);
    FHovered = false;
    Repaint();
    setMenuVisible(false);
}

void TNyrvoButton::mousePressEvent(QMouseEvent *event) {
    const QPoint pos = event->position().toPoint();
    emit OnMouseDown(event->button(), event->modifiers(), pos.x(), pos.y());
    if (event->button() == Qt::LeftButton)
        FPressed = true;
}

void TNyrvoButton::mouseMoveEvent(QMouseEvent *event) {
    const QPoint pos = event->position().toPoint();
    emit OnMouseMove(event->modifiers(), pos.x(), pos.y());
}

void TNyrvoButton::mouseReleaseEvent(QMouseEvent *event) {
    const QPoint pos = event->position().toPoint();
    if (FPressed) {
        FPressed = false;
        // At width 75 with the arrow shown, a release at x = 60 opens the menu and one at x = 20
        // emits OnClick, unless FMenuOnClick or FCollapsed sends every click to the menu.
        if (FMenuOnClick || (FArrowVisible && IsArrowPart(pos.x(), width())) || FCollapsed) {
            PopUpMenu();
            // Hover is dropped by hand, so the button returns to its back colour without waiting
            // for a leave event.
            FHovered = false;
            Repaint();
        } else {
            emit OnClick();
        }
    }
    emit OnMouseUp(event->button(), event->modifiers(), pos.x(), pos.y());
}

void TNyrvoButton::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Another font changes the text width and so the size the button needs.
    if (event->type() == QEvent::FontChange)
        Repaint();
}
