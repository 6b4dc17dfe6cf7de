/*
 * Draws a top-to-bottom colour gradient and passes mouse input on as signals. A repaint turns the
 * two end colours into a table of steps, maps the steps to horizontal bands of the current height,
 * fills them into an off-screen image and copies that image to the widget in one go. The setters
 * store a changed value and ask for a repaint, so the colour work is left to paintEvent.
 */
#include "lirgradpanel.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <cstdlib>

namespace lirgradpanel {

QColor clBtnShadow() {
    return QApplication::palette().color(QPalette::Active, QPalette::Dark);
}
QColor clActiveCaption() {
    return QApplication::palette().color(QPalette::Active, QPalette::Highlight);
}
QColor clSilver() {
    return QColor(0xC0, 0xC0, 0xC0);
}

// The product is taken in 64 bits, so two ints cannot overflow it. Half the divisor is added to
// the magnitude and the sign is put back last: -5 x 1 / 2 gives (5 + 1) / 2 = 3, hence -3. The
// denominator must not be zero.
int MulDivRound(int number, int numerator, int denominator) {
    const long long product = static_cast<long long>(number) * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    const long long p = std::llabs(product);
    const long long d = std::llabs(static_cast<long long>(denominator));
    const long long q = (p + d / 2) / d;
    return static_cast<int>(negative ? -q : q);
}

TGradientColors GradientColorTable(const QColor &begin, const QColor &end) {
    const QRgb b = begin.rgb();
    const QRgb e = end.rgb();
    // From 128 to 192, entry 127 is 128 + round(127 x 64 / 254) = 160.
    auto channel = [](int from, int to, int i) {
        return (from + MulDivRound(i, to - from, kBandCount - 1)) & 0xFF;
    };
    TGradientColors table{};
    for (int i = 0; i < static_cast<int>(table.size()); ++i)
        table[i] = qRgb(channel(qRed(b), qRed(e), i), channel(qGreen(b), qGreen(e), i),
                        channel(qBlue(b), qBlue(e), i));
    return table;
}

QRect GradientBandRect(int band, int width, int height) {
    // Neighbouring bands compute their shared edge with the same formula, so they leave no gap and
    // no overlap. At height 121 band 0 runs from 0 to 0 and is empty, band 1 from 0 to 1.
    const int top = MulDivRound(band, height, kBandCount);
    const int bottom = MulDivRound(band + 1, height, kBandCount);
    return QRect(0, top, width, bottom - top);
}

} // namespace lirgradpanel

using namespace lirgradpanel;

TlirgradientPanel::TlirgradientPanel(QWidget *parent)
    : QWidget(parent), FBeginColor(clBtnShadow()), FEndColor(clSilver()) {
    // The whole area is painted each time: nothing needs erasing first, so nothing flickers.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, OnMouseMove would fire only while a button is held.
    setMouseTracking(true);
    resize(377, 121);
}

void TlirgradientPanel::setBeginColor(const QColor &value) {
    if (value == FBeginColor)
        return;
    FBeginColor = value;
    update();
}

void TlirgradientPanel::setEndColor(const QColor &value) {
    if (value == FEndColor)
        return;
    FEndColor = value;
    update();
}

void TlirgradientPanel::setCaption(const QString &value) {
    if (value == FCaption)
        return;
    FCaption = value;
    update();
}

void TlirgradientPanel::paintEvent(QPaintEvent *) {
    if (width() <= 0 || height() <= 0)
        return;
    QImage bitmap(size(), QImage::Format_RGB32);
    FColors = GradientColorTable(FBeginColor, FEndColor);
    {
        // The inner block ends this painter before the image is drawn on the widget.
        QPainter canvas(&bitmap);
        for (int i = 0; i < static_cast<int>(FColors.size()); ++i) {
            const QRect band = GradientBandRect(i, bitmap.width(), bitmap.height());
            if (!band.isEmpty())
                canvas.fillRect(band, QColor(FColors[i]));
        }
    }
    QPainter painter(this);
    painter.drawImage(0, 0, bitmap);
}

void TlirgradientPanel::mousePressEvent(QMouseEvent *event) {
    const QPoint p = event->position().toPoint();
    emit OnMouseDown(event->button(), event->modifiers(), p.x(), p.y());
}

void TlirgradientPanel::mouseMoveEvent(QMouseEvent *event) {
    const QPoint p = event->position().toPoint();
    emit OnMouseMove(event->modifiers(), p.x(), p.y());
}

void TlirgradientPanel::mouseReleaseEvent(QMouseEvent *event) {
    const QPoint p = event->position().toPoint();
    emit OnMouseUp(event->button(), event->modifiers(), p.x(), p.y());
}
