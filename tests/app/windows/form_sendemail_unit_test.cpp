/*
 * Plays the user of the e-mail prompt and checks its texts, its two ways of closing and which keys
 * may send. In the modal tests the clicks and keys are handed to whenModal before exec() is
 * called, because exec() blocks until the dialog closes. What exec() returns and what the fields
 * hold is checked after that.
 */
#include "windows/form_sendemail_unit.h"

#include "dialog_test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

TEST(EmailPrompt, ShowsItsTextsAndTranslatesThem) {
    Tform_sendemail dialog(nullptr, TFormEngine{});
    EXPECT_EQ(dialog.windowTitle(), "Email article");
    EXPECT_EQ(dialog.label_to->text(), "To:");
    EXPECT_EQ(dialog.label_subject->text(), "Subject:");
    EXPECT_EQ(dialog.button_send->text(), "Send");
    EXPECT_EQ(dialog.button_cancel->text(), "Cancel");
    EXPECT_TRUE(dialog.edit_emailrecipients->isEditable());

    Tform_sendemail translated(nullptr, TFormEngine{&dialogtest::german(), nullptr});
    dialogtest::expectTranslated(&dialog, &translated, dialogtest::german());
    for (Tform_sendemail *d : {&dialog, &translated}) {
        d->edit_emailrecipients->addItems({"anna@example.org", "team@example.org"});
        d->edit_subject->setText("Quarterly figures are out");
    }
    dialogtest::saveShot(&dialog, "sendemail_en");
    dialogtest::saveShot(&translated, "sendemail_de");
}

TEST(EmailPrompt, SendNeedsARecipientThatIsNotBlank) {
    Tform_sendemail dialog(nullptr, TFormEngine{});
    dialogtest::whenModal([&](QWidget *) {
        dialog.button_send->click();
        EXPECT_TRUE(dialog.isVisible()) << "sent without a recipient";
        // Space, tab, space is not an empty string, so a plain emptiness check would let it
        // through.
        dialog.edit_emailrecipients->setEditText(" \t ");
        dialog.button_send->click();
        EXPECT_TRUE(dialog.isVisible()) << "sent to a blank recipient";
        dialog.edit_emailrecipients->setEditText(" anna@example.org ");
        QTest::keyClicks(dialog.edit_subject, "Read this");
        dialog.button_send->click();
    });
    EXPECT_EQ(dialog.exec(), mrOk);
    // The caller reads both fields as they are.
    EXPECT_EQ(dialog.edit_emailrecipients->currentText(), " anna@example.org ");
    EXPECT_EQ(dialog.edit_subject->text(), "Read this");
}

TEST(EmailPrompt, EnterInTheRecipientListSendsWithoutAddingAnItem) {
    Tform_sendemail dialog(nullptr, TFormEngine{});
    dialog.edit_emailrecipients->addItem("team@example.org");
    dialogtest::whenModal([&](QWidget *) {
        QLineEdit *edit = dialog.edit_emailrecipients->lineEdit();
        edit->clear();
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_TRUE(dialog.isVisible()) << "Enter sent without a recipient";
        QTest::keyClicks(edit, "bob@example.org");
        // Key_Enter is the keypad's key and Key_Return the main one; both have to work.
        QTest::keyClick(edit, Qt::Key_Enter);
    });
    EXPECT_EQ(dialog.exec(), mrOk);
    EXPECT_EQ(dialog.edit_emailrecipients->currentText(), "bob@example.org");
    // By default an editable QComboBox adds typed text to its list on Return; a count of 1 shows
    // that this is off.
    EXPECT_EQ(dialog.edit_emailrecipients->count(), 1);
}

TEST(EmailPrompt, EnterInTheSubjectDoesNotSendAndCancelEnds) {
    Tform_sendemail dialog(nullptr, TFormEngine{});
    dialogtest::whenModal([&](QWidget *) {
        // With a valid recipient in place, a blank one cannot be the reason the dialog stays open.
        dialog.edit_emailrecipients->setEditText("anna@example.org");
        dialog.edit_subject->setFocus();
        QTest::keyClick(dialog.edit_subject, Qt::Key_Return);
        EXPECT_TRUE(dialog.isVisible()) << "Enter in the subject sent the article";
        dialog.button_cancel->click();
    });
    EXPECT_EQ(dialog.exec(), mrCancel);
}
