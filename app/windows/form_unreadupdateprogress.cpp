/*
 * Offers a small progress window whose bar and texts are filled from outside. ShowCentred places
 * it on the primary screen and brings it to the front, and the hide button closes it without
 * signalling anything to the work it reports on.
 */
#include "windows/form_unreadupdateprogress.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

// CustomizeWindowHint with the title hint alone asks for a title bar without the usual close
// button.
Tform_unreadupdateprogress::Tform_unreadupdateprogress(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::CustomizeWindowHint) {
    setObjectName("form_unreadupdateprogress");
    setModal(false);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setTextVisible(false);
    label_description = new QLabel(this);
    label_description->setObjectName("label_description");
    // Node names are the user's and the feeds' own: never markup.
    label_description->setTextFormat(Qt::PlainText);
    button_hide = new QPushButton(this);
    button_hide->setObjectName("button_hide");
    connect(button_hide, &QPushButton::clicked, this, &Tform_unreadupdateprogress::button_hideClick);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(ProgressBar1);
    layout->addWidget(label_description);
    layout->addWidget(button_hide, 0, Qt::AlignRight);
    resize(340, 110);
}

void Tform_unreadupdateprogress::ShowCentred() {
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Uses the current size: at 340 x 110 the corner lies 170 left of and 55 above the centre.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
}

void Tform_unreadupdateprogress::button_hideClick() {
    close();
    // Lets the closing show at once; other waiting events run here too, so their handlers can be
    // entered before this returns.
    QApplication::processEvents();
}
