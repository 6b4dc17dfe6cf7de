/*
 * Asks for a user name and password under a banner drawn in code, and cancels itself when a
 * count-down runs out. The constructor starts a one-second timer whose ticks go through
 * Timer1Timer, while eventFilter and the fields' textChanged signals lead to stopCountDown. The
 * same filter moves Enter from the first field to the second and then accepts, and it redraws the
 * banner when its label changes width. The result is the modal code; the entered texts stay in the
 * two public fields.
 */
#include "windows/form_password_unit.h"

#include <algorithm>

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int kDescriptionWidth = 400;
constexpr int kBannerHeight = 58;
} // namespace

Tform_password::Tform_password(QWidget *owner) : TModalForm(owner) {
    setObjectName("form_password");
    // The banner spans the window, however wide its texts make it.
    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    // With an ignored width the picture does not count in the layout's size. Otherwise a banner
    // drawn for a wide window would keep the window from becoming narrower again.
    Image1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    Image1->setFixedHeight(kBannerHeight);
    // A first picture at the description's width; the resize event replaces it once the layout has
    // settled the real one.
    Image1->setPixmap(BannerPicture(kDescriptionWidth));
    Image1->installEventFilter(this);
    label_description = new QLabel(this);
    label_description->setObjectName("label_description");
    label_description->setWordWrap(true);
    // Word wrap needs a known width to work out the height; a long description then makes the
    // window taller, not wider.
    label_description->setFixedWidth(kDescriptionWidth);
    label_username = new QLabel("User name:", this);
    label_username->setObjectName("label_username");
    edit_username = new QLineEdit(this);
    edit_username->setObjectName("edit_username");
    label_username->setBuddy(edit_username);
    label_password = new QLabel("Password:", this);
    label_password->setObjectName("label_password");
    edit_password = new QLineEdit(this);
    edit_password->setObjectName("edit_password");
    // Masked, and kept from the clipboard, drags, input-method learning and the accessibility tree
    // (a password line edit gives them only its mask).
    edit_password->setEchoMode(QLineEdit::Password);
    edit_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                       Qt::ImhNoAutoUppercase);
    label_password->setBuddy(edit_password);
    TntLabel1 = new QLabel(this);
    TntLabel1->setObjectName("TntLabel1");
    button_ok = new QPushButton("Ok", this);
    button_ok->setObjectName("button_ok");
    button_cancel = new QPushButton("Cancel", this);
    button_cancel->setObjectName("button_cancel");
    // Enter is handled by the two fields themselves.
    button_ok->setAutoDefault(false);
    button_cancel->setAutoDefault(false);

    auto *fields = new QGridLayout;
    fields->setHorizontalSpacing(8);
    fields->setVerticalSpacing(8);
    fields->addWidget(label_username, 0, 0);
    fields->addWidget(edit_username, 0, 1);
    fields->addWidget(label_password, 1, 0);
    fields->addWidget(edit_password, 1, 1);
    auto *buttons = new QHBoxLayout;
    // The stretch gives the count-down label the free space and keeps the buttons at the right,
    // also after the label is cleared.
    buttons->addWidget(TntLabel1, 1);
    buttons->addWidget(button_ok);
    buttons->addWidget(button_cancel);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(16, 12, 16, 12);
    body->setSpacing(12);
    body->addWidget(label_description);
    body->addLayout(fields);
    body->addLayout(buttons);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Image1);
    layout->addLayout(body);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowTitle("Connect to");

    for (QLineEdit *edit : {edit_username, edit_password}) {
        edit->installEventFilter(this);
        // textChanged also reports a paste, which may come without a key press, and a different
        // text set by code, so either one ends the count-down.
        connect(edit, &QLineEdit::textChanged, this, [this] { stopCountDown(); });
    }
    connect(button_ok, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(button_cancel, &QPushButton::clicked, this, [this] { done(mrCancel); });

    // Ticks arrive only while an event loop runs, and the window owns the timer, so none can reach
    // a destroyed window.
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer1->start();
}

QPixmap Tform_password::BannerPicture(int width) {
    const int height = kBannerHeight;
    // A width of 0 would give a null pixmap that cannot be painted on, hence at least one pixel.
    QPixmap picture(std::max(width, 1), height);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, width, 0);
    background.setColorAt(0.0, QColor(0x1F, 0x4E, 0x79));
    background.setColorAt(1.0, QColor(0x3A, 0x7C, 0xB8));
    p.fillRect(picture.rect(), background);
    // A padlock.
    const QColor lock(0xF5, 0x9E, 0x2E);
    p.setPen(QPen(lock, 4));
    p.setBrush(Qt::NoBrush);
    // Angles count in sixteenths of a degree from three o'clock, so 180 * 16 is the upper half of
    // the ellipse. Its ends lie at half height, 10 + 24 / 2 = 22, where the two straight lines
    // take over at x 22 and 42.
    p.drawArc(QRectF(22, 10, 20, 24), 0, 180 * 16);
    p.drawLine(QPointF(22, 22), QPointF(22, 27));
    p.drawLine(QPointF(42, 22), QPointF(42, 27));
    p.setPen(Qt::NoPen);
    p.setBrush(lock);
    p.drawRoundedRect(QRectF(16, 26, 32, 22), 3, 3);
    p.setBrush(QColor(0x1F, 0x4E, 0x79));
    p.drawEllipse(QPointF(32, 35), 3, 3);
    p.drawRect(QRectF(31, 36, 2, 7));
    return picture;
}

void Tform_password::Timer1Timer() {
    // From 30, the step taken before showing puts 29 on the label; 29 more ticks bring it to 0 and
    // close the window.
    --Timer1Tag;
    TntLabel1->setText(formengine::FormatNumber(
        formengine::MainText("0000EE5A393", "This dialog box will close in %d seconds"), Timer1Tag));
    if (Timer1Tag <= 0) {
        // Stopped before done(), so no later tick can end the dialog a second time.
        Timer1->stop();
        done(mrCancel);
    }
}

void Tform_password::stopCountDown() {
    // Runs again on further edits and clicks; stopping a stopped timer and clearing an empty label
    // do nothing.
    Timer1->stop();
    TntLabel1->clear();
}

void Tform_password::showEvent(QShowEvent *event) {
    TModalForm::showEvent(event);
    // Focus set by code is neither a click nor an edit, so the count-down goes on.
    edit_username->setFocus();
}

bool Tform_password::eventFilter(QObject *watched, QEvent *event) {
    if (watched == Image1 && event->type() == QEvent::Resize) {
        // Draws only for a new width, so a resize that leaves the width alone costs nothing.
        if (Image1->pixmap().width() != Image1->width())
            Image1->setPixmap(BannerPicture(Image1->width()));
    } else if (watched == edit_username || watched == edit_password) {
        if (event->type() == QEvent::MouseButtonPress) {
            // Not consumed: the press goes on to the field, which still places its cursor.
            stopCountDown();
        } else if (event->type() == QEvent::KeyPress) {
            // Other keys pass through and stop the count-down only if they change the text; an
            // arrow key or the Enter that moves to the password leaves it running.
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                if (watched == edit_username)
                    edit_password->setFocus();
                else
                    done(mrOk);
                // Consumed, so neither the field nor the dialog acts on the same Enter again.
                // Nothing checks for empty fields, so mrOk can come with blank entries.
                return true;
            }
        }
    }
    return TModalForm::eventFilter(watched, event);
}
