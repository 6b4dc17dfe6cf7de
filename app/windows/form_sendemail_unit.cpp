/*
 * Collects recipients and a subject for an article and ends with mrOk or mrCancel, sending nothing
 * itself. The constructor builds the widgets and lets FormCreate translate them; the Send button
 * and Enter in the recipient box both go through sendClick, which holds the one check. The caller
 * reads the entries from the public fields after the dialog ends.
 */
#include "windows/form_sendemail_unit.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

Tform_sendemail::Tform_sendemail(QWidget *owner, TFormEngine engine) : TModalForm(owner), FEngine(engine) {
    setObjectName("form_sendemail");
    label_to = new QLabel("To:", this);
    label_to->setObjectName("label_to");
    edit_emailrecipients = new QComboBox(this);
    edit_emailrecipients->setObjectName("edit_emailrecipients");
    edit_emailrecipients->setEditable(true);
    // Text typed by the user is not added to the list by the box itself; its items stay as the
    // caller filled them.
    edit_emailrecipients->setInsertPolicy(QComboBox::NoInsert);
    edit_emailrecipients->setMinimumWidth(320);
    label_to->setBuddy(edit_emailrecipients);
    label_subject = new QLabel("Subject:", this);
    label_subject->setObjectName("label_subject");
    edit_subject = new QLineEdit(this);
    edit_subject->setObjectName("edit_subject");
    label_subject->setBuddy(edit_subject);
    button_send = new QPushButton("Send", this);
    button_send->setObjectName("button_send");
    button_cancel = new QPushButton("Cancel", this);
    button_cancel->setObjectName("button_cancel");
    // Neither button is the default: Enter sends only from the recipient list.
    button_send->setAutoDefault(false);
    // Auto-default buttons would let the dialog pick one of them for an Enter pressed in the
    // subject field.
    button_cancel->setAutoDefault(false);

    auto *fields = new QGridLayout;
    fields->setHorizontalSpacing(8);
    fields->setVerticalSpacing(8);
    fields->addWidget(label_to, 0, 0);
    fields->addWidget(edit_emailrecipients, 0, 1);
    fields->addWidget(label_subject, 1, 0);
    fields->addWidget(edit_subject, 1, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(button_send);
    buttons->addWidget(button_cancel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(12);
    layout->addLayout(fields);
    layout->addLayout(buttons);
    // Keeps the window at the layout's size, which grows with the translated texts.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowTitle("Email article");

    edit_emailrecipients->installEventFilter(this);
    // The inner line edit exists only because setEditable(true) ran above. Both objects are
    // watched, so Enter is caught whichever of them receives it.
    edit_emailrecipients->lineEdit()->installEventFilter(this);
    connect(button_send, &QPushButton::clicked, this, [this] { sendClick(); });
    connect(button_cancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
    // Needs the labels and buttons to exist, so it closes the constructor.
    FormCreate();
}

void Tform_sendemail::FormCreate() {
    using formengine::TranslateText;
    // Passed with each id to the translator, so both belong to the lookup and changing either can
    // lose a translation.
    const char *cls = "Tform_sendemail";
    setWindowTitle(TranslateText(FEngine, cls, "0000C6D0A05", "Email article"));
    label_to->setText(TranslateText(FEngine, cls, "0000000592A", "To:"));
    label_subject->setText(TranslateText(FEngine, cls, "000096E9DFA", "Subject:"));
    button_send->setText(TranslateText(FEngine, cls, "00000057A24", "Send"));
    button_cancel->setText(TranslateText(FEngine, cls, "0000476279C", "Cancel"));
}

void Tform_sendemail::sendClick() {
    // Blanks alone, such as "   ", leave the dialog open. The trimmed copy serves the test only:
    // the caller finds the text in the box untrimmed. An empty subject is accepted.
    if (!formengine::TrimBlanks(edit_emailrecipients->currentText()).isEmpty())
        done(mrOk);
}

bool Tform_sendemail::eventFilter(QObject *watched, QEvent *event) {
    if ((watched == edit_emailrecipients || watched == edit_emailrecipients->lineEdit()) &&
        event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Enter is consumed below even when this refuses the text, so a blank entry simply
            // leaves the dialog as it was.
            sendClick();
            return true; // the list must not take the text as a new item
        }
    }
    // Everything else, including ordinary typing, goes on to its widget.
    return QDialog::eventFilter(watched, event);
}
