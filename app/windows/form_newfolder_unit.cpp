/*
 * Builds the folder-name dialog in code with English texts, has FormCreate replace them through
 * the engine's translator, and hands the edited name back through the caller's string. AskName
 * fills the field and blocks in exec(); showEvent selects the text when the window appears, and a
 * button ends the wait through done().
 */
#include "windows/form_newfolder_unit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

Tform_newfolder::Tform_newfolder(QWidget *owner, TFormEngine engine) : TModalForm(owner), FEngine(engine) {
    setObjectName("form_newfolder");
    label1 = new QLabel("Folder name", this);
    label1->setObjectName("label1");
    edit_foldername = new QLineEdit(this);
    edit_foldername->setObjectName("edit_foldername");
    edit_foldername->setMinimumWidth(280);
    label1->setBuddy(edit_foldername);
    button_ok = new QPushButton("Ok", this);
    button_ok->setObjectName("button_ok");
    // As the default button it also takes Enter from the field, so Enter goes through okClick and
    // its check.
    button_ok->setDefault(true);
    button_cancel = new QPushButton("Cancel", this);
    button_cancel->setObjectName("button_cancel");

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(button_ok);
    buttons->addWidget(button_cancel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(6);
    layout->addWidget(label1);
    layout->addWidget(edit_foldername);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    // The window follows the layout's size, so longer translated texts widen it and the user
    // cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowTitle("New folder");

    connect(button_ok, &QPushButton::clicked, this, [this] { okClick(); });
    connect(button_cancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
    // Comes last because it writes into the widgets created above.
    FormCreate();
}

void Tform_newfolder::FormCreate() {
    using formengine::TranslateText;
    const char *cls = "Tform_newfolder";
    setWindowTitle(TranslateText(FEngine, cls, "00004B72232", "New folder"));
    label1->setText(TranslateText(FEngine, cls, "0000A106695", "Folder name"));
    button_ok->setText(TranslateText(FEngine, cls, "0000000053B", "Ok"));
    button_cancel->setText(TranslateText(FEngine, cls, "0000476279C", "Cancel"));
}

int Tform_newfolder::AskName(std::string &name) {
    edit_foldername->setText(QString::fromStdString(name));
    const int result = exec();
    // Any result but mrOk, Escape included, empties the string, so the proposed name does not
    // survive a cancel.
    name = result == mrOk ? edit_foldername->text().toStdString() : std::string();
    return result;
}

void Tform_newfolder::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    edit_foldername->setFocus();
    // With the proposal selected, the first typed character replaces it.
    edit_foldername->selectAll();
}

void Tform_newfolder::okClick() {
    // A name of blanks is a name; only an empty one is refused.
    if (!edit_foldername->text().isEmpty())
        done(mrOk);
}
