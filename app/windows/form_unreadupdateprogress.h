// The small window that shows how far a batch of unread counts has come: a bar, the node just counted
// and "Hide", which only closes the window (the counts go on). It lives for the whole run and stays
// hidden until a batch is shown; the caller sets its texts.
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

class Tform_unreadupdateprogress : public QDialog {
    Q_OBJECT
public:
    explicit Tform_unreadupdateprogress(QWidget *owner = nullptr);

    // Shows the window on top, centred on the screen.
    void ShowCentred();
    void button_hideClick();

    QProgressBar *ProgressBar1;
    QLabel *label_description;
    QPushButton *button_hide;
};
