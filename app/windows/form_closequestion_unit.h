// The question shown when the main window's close button is clicked: minimise to the tray, close the
// program, or neither; the answer can be remembered in the setting "closeaction".
#pragma once

#include "windows/formengine.h"

class QCheckBox;
class QLabel;
class QPushButton;

class Tform_closequestion : public TModalForm {
    Q_OBJECT
public:
    Tform_closequestion(QWidget *owner, TFormEngine engine);

    TFormEngine FEngine;
    QLabel *label1;
    QCheckBox *check_remember;
    QPushButton *button_minimize; // ends with mrIgnore
    QPushButton *button_close;    // ends with mrOk
    QPushButton *button_cancel;   // ends with mrCancel

private:
    void FormCreate();
    void minimizeClick();
    void closeClick();
    // Writes closeaction when the decision is to be remembered; a failing store does not keep the
    // dialog open.
    void rememberDecision(const char *value);
};
