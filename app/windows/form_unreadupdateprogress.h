// The small window that shows how far a batch of unread counts has come. It lives for the whole run
// and stays hidden until a batch is shown.
#pragma once

#include <QDialog>

class QProgressBar;

class Tform_unreadupdateprogress : public QDialog {
    Q_OBJECT
public:
    explicit Tform_unreadupdateprogress(QWidget *owner = nullptr);

    QProgressBar *ProgressBar1;
};
