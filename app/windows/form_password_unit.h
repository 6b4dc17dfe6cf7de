// The prompt for the user name and password a server asks for, with a count-down after which it closes
// by itself (Cancel) unless the user starts typing. The password is only ever in its masked field.
#pragma once

#include "windows/formengine.h"

#include <QPixmap>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class Tform_password : public TModalForm {
    Q_OBJECT
public:
    explicit Tform_password(QWidget *owner = nullptr);

    // One step of the count-down: lowers the count, shows it, and closes the window with mrCancel at 0.
    // The caller runs one step before showing the window.
    void Timer1Timer();
    // The banner at the top of the window.
    static QPixmap BannerPicture(int width);

    QLabel *Image1;
    QLabel *label_description;
    QLabel *label_username;
    QLineEdit *edit_username;
    QLabel *label_password;
    QLineEdit *edit_password;
    QLabel *TntLabel1; // the count-down
    QPushButton *button_ok;
    QPushButton *button_cancel;
    QTimer *Timer1;
    int Timer1Tag = 30; // seconds left

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Typing or clicking into a field ends the count-down for good.
    void stopCountDown();
};
