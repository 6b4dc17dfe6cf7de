/*
 * Builds a modal yes/no question whose wording comes from the caller. The constructor creates the
 * controls with English texts, lays them out, ties the buttons to done() and ends with FormCreate,
 * which puts the translated texts over the English ones. The answer leaves as the modal result;
 * the state of the check box is neither stored nor acted on here.
 */
#include "windows/form_advance_nextunread_unit.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

Tform_advance_nextunread::Tform_advance_nextunread(QWidget *owner, TFormEngine engine)
    : TModalForm(owner), FEngine(engine) {
    setObjectName("form_advance_nextunread");
    label_question = new QLabel(this);
    label_question->setObjectName("label_question");
    label_question->setWordWrap(true);
    label_question->setMinimumWidth(340);
    QFont bold = label_question->font();
    bold.setBold(true);
    label_question->setFont(bold);
    check_remember = new QCheckBox("Remember my decision", this);
    check_remember->setObjectName("check_remember");
    button_yes = new QPushButton("Yes", this);
    button_yes->setObjectName("button_yes");
    // Enter answers Yes unless another push button has the focus.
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
    layout->addWidget(label_question);
    layout->addWidget(check_remember);
    layout->addLayout(buttons);
    // The dialog keeps to its layout's size hint: it grows with a longer question or translation,
    // and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowTitle("Confirm");

    connect(button_yes, &QPushButton::clicked, this, [this] { done(mrYes); });
    connect(button_no, &QPushButton::clicked, this, [this] { done(mrNo); });
    // Runs last, since it writes to the controls made above.
    FormCreate();
}

void Tform_advance_nextunread::FormCreate() {
    using formengine::TranslateText;
    const char *cls = "Tform_advance_nextunread";
    // label_question gets no text here; it stays empty until the caller sets it.
    setWindowTitle(TranslateText(FEngine, cls, "0000842AE2D", "Confirm"));
    check_remember->setText(TranslateText(FEngine, cls, "0000716DB7E", "Remember my decision"));
    button_yes->setText(TranslateText(FEngine, cls, "00000005DA3", "Yes"));
    button_no->setText(TranslateText(FEngine, cls, "0000000052F", "No"));
}
