/*
 * Checks the delete-articles question: its texts in both languages, then AskDelete, which runs the
 * dialog and hands the check box state back through its reference argument. Each interaction is
 * queued before AskDelete, as that call returns only when the dialog has ended.
 */
#include "windows/form_deletearticles_unit.h"

#include "dialog_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

TEST(DeleteArticlesQuestion, ShowsItsTextsWithYesAsTheDefault) {
    Tform_deletearticles dialog(nullptr, TFormEngine{});
    EXPECT_EQ(dialog.windowTitle(), "Confirm");
    EXPECT_EQ(dialog.label1->text(), "Do you want to delete selected articles?");
    EXPECT_EQ(dialog.check_remember->text(), "Remember my decision");
    EXPECT_EQ(dialog.button_yes->text(), "Yes");
    EXPECT_EQ(dialog.button_no->text(), "No");
    EXPECT_TRUE(dialog.button_yes->isDefault());

    Tform_deletearticles translated(nullptr, TFormEngine{&dialogtest::german(), nullptr});
    dialogtest::expectTranslated(&dialog, &translated, dialogtest::german());
    dialogtest::saveShot(&dialog, "deletearticles_en");
    dialogtest::saveShot(&translated, "deletearticles_de");
}

TEST(DeleteArticlesQuestion, AnswersWithTheRememberState) {
    const struct {
        bool remember;
        const char *button;
        int result;
    } cases[] = {
        {false, "button_yes", mrYes},
        {true, "button_yes", mrYes},
        {false, "button_no", mrNo},
        {true, "button_no", mrNo},
    };
    for (const auto &c : cases) {
        Tform_deletearticles dialog(nullptr, TFormEngine{});
        // Starts as the opposite of what is expected, so AskDelete has to write it in every case.
        // With c.remember false it goes in as true and must come back false, which also shows that
        // the incoming value does not tick the box.
        bool remember = !c.remember;
        dialogtest::whenModal([&](QWidget *) {
            if (c.remember)
                dialogtest::clickCheckBox(dialog.check_remember);
            QTest::mouseClick(dialog.findChild<QPushButton *>(c.button), Qt::LeftButton);
        });
        EXPECT_EQ(dialog.AskDelete(remember), c.result) << c.button;
        EXPECT_EQ(remember, c.remember) << c.button;
    }
    Tform_deletearticles dialog(nullptr, TFormEngine{});
    bool remember = true;
    // Return on the check box answers Yes without ticking it, so remember turns from true to
    // false.
    dialogtest::whenModal([&](QWidget *) { QTest::keyClick(dialog.check_remember, Qt::Key_Return); });
    EXPECT_EQ(dialog.AskDelete(remember), mrYes);
    EXPECT_FALSE(remember);
}
