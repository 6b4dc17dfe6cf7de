/*
 * Shows a picture in a frameless window that has no size of its own: setPicture fixes the label to
 * the picture and the layout fits the window around it. DefaultPicture paints the built-in image,
 * which the constructor installs without a version line. Each show centres the window, and a mouse
 * button released over the picture closes it.
 */
#include "windows/form_splashscreen_unit.h"

#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

Tform_splashscreen::Tform_splashscreen(QWidget *owner)
    : QDialog(owner, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("form_splashscreen");
    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->installEventFilter(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Image1);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setPicture(DefaultPicture());
}

void Tform_splashscreen::setPicture(const QPixmap &picture) {
    Image1->setPixmap(picture);
    // Sizes in logical pixels: a picture of 880 x 520 with a device pixel ratio of 2 takes 440 x
    // 260.
    Image1->setFixedSize(picture.deviceIndependentSize().toSize());
    // Resizes at once, so a show that follows centres by the new size. A window already visible is
    // not centred again here.
    adjustSize();
}

QPixmap Tform_splashscreen::DefaultPicture(const QString &version) {
    const QSize size(440, 260);
    QPixmap picture(size);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient background(0, 0, size.width(), size.height());
    background.setColorAt(0.0, QColor(0x1F, 0x4E, 0x79));
    background.setColorAt(1.0, QColor(0x0B, 0x25, 0x3D));
    p.fillRect(picture.rect(), background);

    // The feed mark: a dot and two arcs.
    const QPointF origin(58, 150);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xF5, 0x9E, 0x2E));
    p.drawEllipse(origin, 9, 9);
    p.setBrush(Qt::NoBrush);
    // With a pen 11 wide the arcs cover radii 28.5 to 39.5 and 54.5 to 65.5, which leaves gaps
    // around the dot of radius 9 and between them.
    for (int radius : {34, 60}) {
        p.setPen(QPen(QColor(0xF5, 0x9E, 0x2E), 11, Qt::SolidLine, Qt::RoundCap));
        // In sixteenths of a degree, counter-clockwise from three o'clock: a quarter circle open
        // to the upper right.
        p.drawArc(QRectF(origin.x() - radius, origin.y() - radius, 2 * radius, 2 * radius), 0 * 16, 90 * 16);
    }

    p.setPen(Qt::white);
    QFont title = p.font();
    title.setPixelSize(54);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QRect(140, 70, 280, 70), Qt::AlignLeft | Qt::AlignVCenter, "Nyrvo");
    // This copies the painter's current font, the bold title, so size and weight both have to be
    // set again.
    QFont line = p.font();
    line.setPixelSize(17);
    line.setBold(false);
    p.setFont(line);
    p.setPen(QColor(0xD6, 0xE4, 0xF0));
    p.drawText(QRect(142, 138, 280, 26), Qt::AlignLeft | Qt::AlignVCenter, "News feed reader");
    if (!version.isEmpty()) {
        line.setPixelSize(13);
        p.setFont(line);
        p.drawText(QRect(142, 166, 280, 22), Qt::AlignLeft | Qt::AlignVCenter, version);
    }
    p.setPen(QPen(QColor(255, 255, 255, 60), 1));
    // Half-pixel offsets centre the one-pixel pen on the outermost pixels: 0.5 + 439 = 439.5 lies
    // in the last column of 440.
    p.drawRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1));
    return picture;
}

void Tform_splashscreen::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    centre();
}

void Tform_splashscreen::centre() {
    // Falls back to the primary screen; with no screen at all the window stays where it is.
    QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = frameGeometry();
    // The available area leaves out task bars and docks, so the centre can differ from that of the
    // whole screen.
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

bool Tform_splashscreen::eventFilter(QObject *watched, QEvent *event) {
    if (watched == Image1 && event->type() == QEvent::MouseButtonRelease) {
        close();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
