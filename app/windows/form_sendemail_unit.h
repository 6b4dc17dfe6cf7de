// The prompt for the recipients and the subject of an article sent by e-mail.
#pragma once

#include "windows/formengine.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class Tform_sendemail : public TModalForm {
    Q_OBJECT
public:
    Tform_sendemail(QWidget *owner, TFormEngine engine);

    TFormEngine FEngine;
    QLabel *label_to;
    QComboBox *edit_emailrecipients; // editable; the caller fills it with the remembered recipients
    QLabel *label_subject;
    QLineEdit *edit_subject;
    QPushButton *button_send;
    QPushButton *button_cancel;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void sendClick();
};
