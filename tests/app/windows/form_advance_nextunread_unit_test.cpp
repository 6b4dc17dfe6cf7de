/*
 * Builds the next-unread question in English and German to compare texts, then runs it modally for
 * its answers. Each interaction is queued with whenModal before exec, because exec blocks until a
 * button ends the dialog. The check box state is read from the dialog object afterwards.
 */
#include "windows/form_advance_nextunread_unit.h"

#include "dialog_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

TEST(NextUnreadQuestion, ShowsItsTextsWithYesAsTheDefault) {
    Tform_advance_nextunread dialog(nullptr, TFormEngine{});
    EXPECT_EQ(dialog.windowTitle(), "Confirm");
    EXPECT_EQ(dialog.check_remember->text(), "Remember my decision");
    EXPECT_EQ(dialog.button_yes->text(), "Yes");
    EXPECT_EQ(dialog.button_no->text(), "No");
    EXPECT_TRUE(dialog.button_yes->isDefault());
    EXPECT_TRUE(dialog.label_question->wordWrap());
    EXPECT_TRUE(dialog.label_question->font().bold());

    Tform_advance_nextunread translated(nullptr, TFormEngine{&dialogtest::german(), nullptr});
    dialogtest::expectTranslated(&dialog, &translated, dialogtest::german());
    const std::string question = "Advance to next unread message in \"%s\"?";
    // The question is filled in after expectTranslated, which looks texts up by the id of the
    // whole English text; a feed name inside would change that id. For the same reason the German
    // text is looked up with its %s and gets the name last.
    dialog.label_question->setText(
        QString::fromStdString(question).replace("%s", "Science and technology news"));
    translated.label_question->setText(
        QString::fromStdString(dialogtest::german().Translate("Tform_Main", question, "0000733E5BF", false))
            .replace("%s", "Wissenschaft und Technik"));
    dialogtest::expectWholeLabel(&dialog, dialog.label_question);
    dialogtest::saveShot(&dialog, "advance_nextunread_en");
    dialogtest::saveShot(&translated, "advance_nextunread_de");
}

TEST(NextUnreadQuestion, AnswersAndLeavesTheCheckBoxToTheCaller) {
    const struct {
        bool remember;
        bool yes;
        int result;
    } cases[] = {{false, true, mrYes}, {true, true, mrYes}, {false, false, mrNo}, {true, false, mrNo}};
    for (const auto &c : cases) {
        Tform_advance_nextunread dialog(nullptr, TFormEngine{});
        dialogtest::whenModal([&](QWidget *) {
            // The box starts unchecked, so one click is enough to tick it.
            if (c.remember)
                dialogtest::clickCheckBox(dialog.check_remember);
            QTest::mouseClick(c.yes ? dialog.button_yes : dialog.button_no, Qt::LeftButton);
        });
        EXPECT_EQ(dialog.exec(), c.result);
        EXPECT_EQ(dialog.check_remember->isChecked(), c.remember);
    }
    Tform_advance_nextunread dialog(nullptr, TFormEngine{});
    // Return goes to the check box, not to a button, and must still reach the default button, Yes.
    dialogtest::whenModal([&](QWidget *) { QTest::keyClick(dialog.check_remember, Qt::Key_Return); });
    EXPECT_EQ(dialog.exec(), mrYes);
}
