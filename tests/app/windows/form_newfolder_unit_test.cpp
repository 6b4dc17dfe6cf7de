/*
 * Checks the prompt for a folder name. AskName takes the proposed name by reference, shows it
 * selected, and writes back the edited name on Ok or an empty one on cancel. The interactions are
 * queued before the call and drive the edit field and buttons while it blocks.
 */
#include "windows/form_newfolder_unit.h"

#include "dialog_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

TEST(NewFolderPrompt, ShowsItsTextsAndTranslatesThem) {
    Tform_newfolder dialog(nullptr, TFormEngine{});
    EXPECT_EQ(dialog.windowTitle(), "New folder");
    EXPECT_EQ(dialog.label1->text(), "Folder name");
    EXPECT_EQ(dialog.button_ok->text(), "Ok");
    EXPECT_EQ(dialog.button_cancel->text(), "Cancel");
    EXPECT_TRUE(dialog.button_ok->isDefault());

    Tform_newfolder translated(nullptr, TFormEngine{&dialogtest::german(), nullptr});
    dialogtest::expectTranslated(&dialog, &translated, dialogtest::german());
    dialog.edit_foldername->setText("Technology");
    translated.edit_foldername->setText("Technik");
    dialogtest::saveShot(&dialog, "newfolder_en");
    dialogtest::saveShot(&translated, "newfolder_de");
}

TEST(NewFolderPrompt, OpensWithTheProposedNameSelectedAndGivesTheEditedName) {
    Tform_newfolder dialog(nullptr, TFormEngine{});
    std::string name = "New folder";
    dialogtest::whenModal([&](QWidget *) {
        EXPECT_TRUE(dialog.edit_foldername->hasFocus());
        EXPECT_EQ(dialog.edit_foldername->selectedText(), "New folder");
        QTest::keyClicks(dialog.edit_foldername, "Nachrichten "); // replaces the selection
        // One character, but two bytes in the UTF-8 name that AskName gives back.
        dialog.edit_foldername->insert(QString::fromUtf8("\xC3\xBC"));
        QTest::keyClick(dialog.edit_foldername, Qt::Key_Return); // "Ok" is the default
    });
    EXPECT_EQ(dialog.AskName(name), mrOk);
    EXPECT_EQ(name, "Nachrichten \xC3\xBC");
}

TEST(NewFolderPrompt, RefusesAnEmptyNameButTakesBlanks) {
    Tform_newfolder dialog(nullptr, TFormEngine{});
    std::string name = "Old";
    dialogtest::whenModal([&](QWidget *) {
        dialog.edit_foldername->clear();
        // Ok with an empty field must leave the loop running, so the same interaction can go on,
        // type a name and press it again.
        dialog.button_ok->click();
        EXPECT_TRUE(dialog.isVisible()) << "Ok closed the prompt with an empty name";
        QTest::keyClicks(dialog.edit_foldername, "   ");
        dialog.button_ok->click();
    });
    EXPECT_EQ(dialog.AskName(name), mrOk);
    // The blanks come back untrimmed: only a name of length zero is refused.
    EXPECT_EQ(name, "   ");
}

TEST(NewFolderPrompt, CancelGivesAnEmptyName) {
    Tform_newfolder dialog(nullptr, TFormEngine{});
    std::string name = "Proposed";
    dialogtest::whenModal([&](QWidget *) {
        // Neither the typed text nor the proposal survives a cancel; name is emptied, so a caller
        // has to go by the result.
        QTest::keyClicks(dialog.edit_foldername, "Typed");
        dialog.button_cancel->click();
    });
    EXPECT_EQ(dialog.AskName(name), mrCancel);
    EXPECT_EQ(name, "");
    // Escape ends it the same way.
    name = "Proposed";
    // The name was set again first, because the earlier run had emptied it and the check below
    // would pass even if AskName left it alone.
    dialogtest::whenModal([&](QWidget *) { QTest::keyClick(dialog.edit_foldername, Qt::Key_Escape); });
    EXPECT_EQ(dialog.AskName(name), mrCancel);
    EXPECT_EQ(name, "");
}
