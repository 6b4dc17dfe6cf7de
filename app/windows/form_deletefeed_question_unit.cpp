/*
 * Asks for a yes or no with a question supplied on each call, plus a check box for keeping the
 * feed itself in the database. The constructor and FormCreate prepare the fixed texts once;
 * AskDelete then fills in the question and the box, runs the dialog and reads the box back.
 * Nothing is deleted here: the caller acts on the modal result and keepFeed.
 */
#include "windows/form_deletefeed_question_unit.h"

#include "translatorClass.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

Tform_deletefilter_question::Tform_deletefilter_question(QWidget *owner, TFormEngine engine)
    : TModalForm(owner), FEngine(engine) {
    setObjectName("form_deletefilter_question");
    label_question = new QLabel(this);
    label_question->setObjectName("label_question");
    label_question->setWordWrap(true);
    label_question->setMinimumWidth(380); // follows the check box when that is wider
    QFont bold = label_question->font();
    bold.setBold(true);
    label_question->setFont(bold);
    check_nofeeddelete = new QCheckBox(
        "Only delete reference to a feed, leave the feed in database for use in other smartfeeds", this);
    check_nofeeddelete->setObjectName("check_nofeeddelete");
    button_yes = new QPushButton("Yes", this);
    button_yes->setObjectName("button_yes");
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
    layout->addWidget(check_nofeeddelete);
    layout->addLayout(buttons);
    // The size follows the layout, so the window adapts when AskDelete puts in a longer question.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowTitle("Confirm");

    connect(button_yes, &QPushButton::clicked, this, [this] { buttonclick(mrYes); });
    connect(button_no, &QPushButton::clicked, this, [this] { buttonclick(mrNo); });
    FormCreate();
}

void Tform_deletefilter_question::FormCreate() {
    using formengine::TranslateText;
    const char *cls = "Tform_deletefilter_question";
    // The fixed texts are translated here; the question is missing because it is known only in
    // AskDelete.
    setWindowTitle(TranslateText(FEngine, cls, "0000842AE2D", "Confirm"));
    check_nofeeddelete->setText(TranslateText(
        FEngine, cls, "0000C131383",
        "Only delete reference to a feed, leave the feed in database for use in other smartfeeds"));
    button_yes->setText(TranslateText(FEngine, cls, "00000005DA3", "Yes"));
    button_no->setText(TranslateText(FEngine, cls, "0000000052F", "No"));
}

// keepFeed works both ways: on entry it presets the check box, on return it holds the box's final
// state. It is written back after No as well, so the result has to be looked at first.
int Tform_deletefilter_question::AskDelete(bool &keepFeed, const std::string &question) {
    // The question is looked up once more under the id of its own text.
    std::string shown = question;
    // The id is computed from the question, unlike the fixed ids in FormCreate, because the
    // wording can differ from call to call. Without a translator the question is shown as passed
    // in.
    if (FEngine.translator)
        shown = FEngine.translator->Translate("Tform_deletefilter_question", question,
                                              TTranslator::TranslationId(question), false);
    // fromStdString reads the bytes as UTF-8, so the question must be in that encoding.
    label_question->setText(QString::fromStdString(shown));
    // Has to come before exec(), and it also clears away the tick of an earlier run on the same
    // object.
    check_nofeeddelete->setChecked(keepFeed);
    const int result = exec();
    keepFeed = check_nofeeddelete->isChecked();
    return result;
}

// Both buttons end here; the value given to done() is what exec() returns in AskDelete.
void Tform_deletefilter_question::buttonclick(int result) {
    done(result);
}
