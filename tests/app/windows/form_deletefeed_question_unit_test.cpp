/*
 * Checks the question asked before feeds are deleted. AskDelete takes the question's text and a
 * flag that goes both ways: it presets the check box and receives its final state. The tests
 * compare the fixed texts, run the flag through both buttons, and use a small translation file to
 * show that the question is translated by the dialog itself.
 */
#include "windows/form_deletefeed_question_unit.h"

#include "dialog_test_support.h"
#include "support/test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {
const std::string kQuestion = "Do you really want to delete selected items?";
}

TEST(DeleteFeedQuestion, ShowsItsTextsAndTranslatesThem) {
    Tform_deletefilter_question dialog(nullptr, TFormEngine{});
    EXPECT_EQ(dialog.windowTitle(), "Confirm");
    EXPECT_EQ(dialog.check_nofeeddelete->text(),
              "Only delete reference to a feed, leave the feed in database for use in other smartfeeds");
    EXPECT_EQ(dialog.button_yes->text(), "Yes");
    EXPECT_EQ(dialog.button_no->text(), "No");
    EXPECT_TRUE(dialog.label_question->wordWrap());
    EXPECT_TRUE(dialog.label_question->font().bold());

    Tform_deletefilter_question translated(nullptr, TFormEngine{&dialogtest::german(), nullptr});
    dialogtest::expectTranslated(&dialog, &translated, dialogtest::german());
    dialog.label_question->setText(QString::fromStdString(kQuestion));
    // The question comes from the caller, so it is set by hand here, and before the height check,
    // which needs the text that wraps.
    translated.label_question->setText(QString::fromStdString(
        dialogtest::german().Translate("Tform_Main", kQuestion, "0000599B2CF", false)));
    // The question was cut off at the top when the check box made the window wider than the label.
    dialogtest::expectWholeLabel(&translated, translated.label_question);
    dialogtest::saveShot(&dialog, "deletefeed_question_en");
    dialogtest::saveShot(&translated, "deletefeed_question_de");
}

TEST(DeleteFeedQuestion, AnswersAndHandsBackTheCheckBox) {
    // keepIn presets the box, click toggles it, and keepOut is what the caller gets back. For
    // example, true with a click under "No" returns false: the flag is handed back whatever the
    // answer is.
    const struct {
        const char *button;
        bool keepIn;
        bool click;
        int result;
        bool keepOut;
    } cases[] = {
        {"button_yes", false, false, mrYes, false},
        {"button_yes", false, true, mrYes, true},
        {"button_no", true, false, mrNo, true},
        {"button_no", true, true, mrNo, false},
    };
    for (const auto &c : cases) {
        Tform_deletefilter_question dialog(nullptr, TFormEngine{});
        bool keep = c.keepIn;
        dialogtest::whenModal([&](QWidget *) {
            // The preset has to be in place by the time the loop runs, otherwise the click below
            // would toggle from the wrong state.
            EXPECT_EQ(dialog.check_nofeeddelete->isChecked(), c.keepIn);
            if (c.click)
                dialogtest::clickCheckBox(dialog.check_nofeeddelete);
            QTest::mouseClick(dialog.findChild<QPushButton *>(c.button), Qt::LeftButton);
        });
        EXPECT_EQ(dialog.AskDelete(keep, kQuestion), c.result) << c.button;
        EXPECT_EQ(keep, c.keepOut) << c.button << " click " << c.click;
    }
}

TEST(DeleteFeedQuestion, LooksTheQuestionUpOnceMoreByTheIdOfItsText) {
    const std::string question = "Delete the feed \"Tech\"?";
    // The id covers the whole question, feed name included, so the entry below matches this exact
    // text and no other.
    const std::string id = TTranslator::TranslationId(question);
    testsupport::TempDir dir;
    // The German text is spelled out in UTF-8 bytes. Each run of escapes is followed by a
    // character that is no hex digit, because a hex escape would take such a digit in as its own.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<nyrvo><t language=\"de\"><item id=\"" +
                      id +
                      "\">Den Feed \xE2\x80\x9ETech\xE2\x80\x9C l\xC3\xB6schen?</item></t></nyrvo>\n<!--" +
                      std::string(600, 'x') + "-->\n";
    dir.write("translation_de.xml", xml);
    TTranslator translator("de", dir.path().string());

    // A text with an entry is shown translated; one without is shown as it came in.
    const struct {
        std::string question;
        std::string shown;
    } cases[] = {
        {question, "Den Feed \xE2\x80\x9ETech\xE2\x80\x9C l\xC3\xB6schen?"},
        {"Something the file does not know", "Something the file does not know"},
    };
    for (const auto &c : cases) {
        Tform_deletefilter_question dialog(nullptr, TFormEngine{&translator, nullptr});
        bool keep = false;
        QString shown;
        dialogtest::whenModal([&](QWidget *) {
            // Read while the dialog is open, since AskDelete sets the text itself and a check
            // before the call would miss it.
            shown = dialog.label_question->text();
            dialog.button_no->click();
        });
        dialog.AskDelete(keep, c.question);
        EXPECT_EQ(shown.toStdString(), c.shown);
    }
}
