/*
 * Asks what a click on the close button should mean and reports the choice as the modal result;
 * the minimising or closing itself is left to the caller. The Minimize and Close buttons first
 * pass through rememberDecision, which may write the setting, and then end the dialog. Cancel ends
 * it directly. The constructor builds the controls with English texts and FormCreate then replaces
 * them.
 */
#include "windows/form_closequestion_unit.h"

#include "kelpo_extclasses.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

Tform_closequestion::Tform_closequestion(QWidget *owner, TFormEngine engine)
    : TModalForm(owner), FEngine(engine) {
    setObjectName("form_closequestion");
    label1 = new QLabel("You clicked on close button. What do you want to do?", this);
    label1->setObjectName("label1");
    check_remember = new QCheckBox("Remember my decision", this);
    check_remember->setObjectName("check_remember");
    button_minimize = new QPushButton("Minimize to tray", this);
    button_minimize->setObjectName("button_minimize");
    // Enter takes the milder choice, minimising, unless another push button has the focus.
    button_minimize->setDefault(true);
    button_close = new QPushButton("Close application", this);
    button_close->setObjectName("button_close");
    button_cancel = new QPushButton("Cancel", this);
    button_cancel->setObjectName("button_cancel");

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(button_minimize);
    buttons->addWidget(button_close);
    buttons->addWidget(button_cancel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(12);
    layout->addWidget(label1);
    layout->addWidget(check_remember);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowTitle("Minimize or Close application?");

    connect(button_minimize, &QPushButton::clicked, this, [this] { minimizeClick(); });
    connect(button_close, &QPushButton::clicked, this, [this] { closeClick(); });
    // Goes round rememberDecision, so a ticked box has no effect on Cancel and the stored setting
    // stays as it was.
    connect(button_cancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
    FormCreate();
}

void Tform_closequestion::FormCreate() {
    using formengine::TranslateText;
    const char *cls = "Tform_closequestion";
    setWindowTitle(TranslateText(FEngine, cls, "0000C976FEF", "Minimize or Close application?"));
    label1->setText(
        TranslateText(FEngine, cls, "0000A5F10FF", "You clicked on close button. What do you want to do?"));
    check_remember->setText(TranslateText(FEngine, cls, "0000716DB7E", "Remember my decision"));
    button_minimize->setText(TranslateText(FEngine, cls, "000070E6F19", "Minimize to tray"));
    button_close->setText(TranslateText(FEngine, cls, "0000A78CD4E", "Close application"));
    button_cancel->setText(TranslateText(FEngine, cls, "0000476279C", "Cancel"));
}

// With the box unticked this returns without touching the setting, so a value stored earlier
// remains; unticking does not clear it.
void Tform_closequestion::rememberDecision(const char *value) {
    if (!check_remember->isChecked())
        return;
    // An exception let out here would skip the done() that follows in the caller, and Qt does not
    // support exceptions thrown out of a slot.
    try {
        // With no configuration the answer is not kept, but the dialog still ends normally.
        if (FEngine.configuration)
            FEngine.configuration->WriteString("closeaction", value);
    } catch (...) {
        // the answer still counts for this time
    }
}

// With the box ticked, closeaction becomes "2" and the dialog then ends with mrIgnore. The value
// must differ from the "1" of closeClick, as it alone tells the two remembered choices apart.
void Tform_closequestion::minimizeClick() {
    rememberDecision("2");
    done(mrIgnore);
}

void Tform_closequestion::closeClick() {
    rememberDecision("1");
    done(mrOk);
}
