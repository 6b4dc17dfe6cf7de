// The confirmation before feed-tree items are deleted, with the choice to remove only a smart feed's
// reference to a feed and keep the feed itself.
#pragma once

#include "windows/formengine.h"

#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

class Tform_deletefilter_question : public TModalForm {
    Q_OBJECT
public:
    Tform_deletefilter_question(QWidget *owner, TFormEngine engine);

    // Shows the question (UTF-8, already translated by the caller) with the check box set from
    // keepFeed, runs the dialog and writes the check box back into keepFeed. Answers mrYes or mrNo
    // (mrCancel when closed otherwise).
    int AskDelete(bool &keepFeed, const std::string &question);

    TFormEngine FEngine;
    QLabel *label_question;
    QCheckBox *check_nofeeddelete;
    QPushButton *button_yes;
    QPushButton *button_no;

private:
    void FormCreate();
    void buttonclick(int result);
};
