// The splash window of the program's start: its picture alone, without a border, on top of the other
// windows and centred on the screen. A click on the picture or Escape closes it. The main window also
// shows it as its About box.
#pragma once

#include <QDialog>
#include <QPixmap>

class QLabel;

class Tform_splashscreen : public QDialog {
    Q_OBJECT
public:
    explicit Tform_splashscreen(QWidget *owner = nullptr);

    // Replaces the picture; the window takes its size.
    void setPicture(const QPixmap &picture);
    // The program's own picture, drawn for the given product name and version line.
    static QPixmap DefaultPicture(const QString &version = QString());

    QLabel *Image1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void centre();
};
