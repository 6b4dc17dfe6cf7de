/*
 * Asks for a yes or no before articles are deleted and hands back the answer together with the
 * check box's state. Deleting and storing the decision are both left to the caller. The
 * constructor sets up the controls and their translated texts, and AskDelete then runs the dialog.
 */
#include "windows/form_deletearticles_unit.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

Tform_deletearticles::Tform_deletearticles(QWidget *owner, TFormEngine engine)
    : TModalForm(owner), FEngine(engine) {
    setObjectName("form_deletearticles");
    label1 = new QLabel("Do you want to delete selected articles?", this);
    label1->setObjectName("label1");
    check_remember = new QCheckBox("Remember my decision", this);
    check_remember->setObjectName("check_remember");
    button_yes = new QPushButton("Yes", this);
    button_yes->setObjectName("button_yes");
    // Enter confirms the deletion unless another push button has the focus.
    button_yes->setDefault(true);
    button_no = new QPushButton("No", this);
    button_no->setObjectName("button_no");

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(button_yes);
    buttons->addWidget(button_no);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(12);
    layout->addWidget(label1);
    layout->addWidget(check_remember);
    layout->addLayout(buttons);
    // Sized by the layout, so longer translated texts still fit; the user cannot resize the
    // dialog.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowTitle("Confirm");

    connect(button_yes, &QPushButton::clicked, this, [this] { done(mrYes); });
    connect(button_no, &QPushButton::clicked, this, [this] { done(mrNo); });
    // Must follow the creation of the controls, whose texts it replaces.
    FormCreate();
}

void Tform_deletearticles::FormCreate() {
    using formengine::TranslateText;
    const char *cls = "Tform_deletearticles";
    setWindowTitle(TranslateText(FEngine, cls, "0000842AE2D", "Confirm"));
    label1->setText(TranslateText(FEngine, cls, "0000082B6BF", "Do you want to delete selected articles?"));
    check_remember->setText(TranslateText(FEngine, cls, "0000716DB7E", "Remember my decision"));
    button_yes->setText(TranslateText(FEngine, cls, "00000005DA3", "Yes"));
    button_no->setText(TranslateText(FEngine, cls, "0000000052F", "No"));
}

// Blocks until the dialog ends. The box is not reset first, so a second call on the same object
// starts with the tick left by the previous one.
int Tform_deletearticles::AskDelete(bool &remember) {
    const int result = exec();
    // Set after every answer, so remember can be true together with mrNo; its value on entry is
    // not used.
    remember = check_remember->isChecked();
    return result;
}
