// The question before the selected articles are deleted, with "Remember my decision".
#pragma once

#include "windows/formengine.h"

class QCheckBox;
class QLabel;
class QPushButton;

class Tform_deletearticles : public TModalForm {
    Q_OBJECT
public:
    Tform_deletearticles(QWidget *owner, TFormEngine engine);

    // Runs the dialog; answers the modal result (mrYes, mrNo) and whether the decision is to be
    // remembered.
    int AskDelete(bool &remember);

    TFormEngine FEngine;
    QLabel *label1;
    QCheckBox *check_remember;
    QPushButton *button_yes;
    QPushButton *button_no;

private:
    void FormCreate();
};
