// The prompt for the name of a new folder of the feed tree.
#pragma once

#include "windows/formengine.h"

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

class Tform_newfolder : public TModalForm {
    Q_OBJECT
public:
    Tform_newfolder(QWidget *owner, TFormEngine engine);

    // Shows the proposed name (UTF-8) and runs the dialog; afterwards name holds the edited name after
    // "Ok", else the empty text. Answers the modal result.
    int AskName(std::string &name);

    TFormEngine FEngine;
    QLabel *label1;
    QLineEdit *edit_foldername;
    QPushButton *button_ok;
    QPushButton *button_cancel;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormCreate();
    void okClick();
};
