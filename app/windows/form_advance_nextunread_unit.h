// The question whether "next unread" goes on into the next feed that has unread articles; the caller
// sets the question and reads "Remember my decision".
#pragma once

#include "windows/formengine.h"

class QCheckBox;
class QLabel;
class QPushButton;

class Tform_advance_nextunread : public TModalForm {
    Q_OBJECT
public:
    Tform_advance_nextunread(QWidget *owner, TFormEngine engine);

    TFormEngine FEngine;
    QLabel *label_question;
    QCheckBox *check_remember;
    QPushButton *button_yes; // mrYes
    QPushButton *button_no;  // mrNo

private:
    void FormCreate();
};
