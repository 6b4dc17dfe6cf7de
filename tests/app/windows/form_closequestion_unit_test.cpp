/*
 * Checks the minimize-or-close question: its texts, the result of each way out, and the
 * "closeaction" value it stores through the engine's configuration. The modal tests queue an
 * interaction, run exec, then read the setting back, so a result and its stored side effect are
 * checked together. The last test gives the dialog a configuration that cannot be written.
 */
#include "windows/form_closequestion_unit.h"

#include "dialog_test_support.h"
#include "kelpo_extclasses.h"
#include "support/test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

// A configuration of its own for one test. The engine holds a pointer to config, so a Settings
// object has to be declared before the dialog that uses it. The directory comes first among the
// members and is therefore removed last.
struct Settings {
    testsupport::TempDir dir;
    kelpo::TConfiguration config;
    Settings() { config.LoadFromFile((dir / "nyrvo.ini").string()); }
    TFormEngine engine() { return TFormEngine{nullptr, &config}; }
    // The default "unset" tells a decision that was not written from any stored value.
    std::string closeaction() { return config.ReadString("closeaction", "unset"); }
};

} // namespace

TEST(CloseQuestion, ShowsItsTextsWithMinimizeAsTheDefault) {
    Tform_closequestion dialog(nullptr, TFormEngine{});
    EXPECT_EQ(dialog.windowTitle(), "Minimize or Close application?");
    EXPECT_EQ(dialog.label1->text(), "You clicked on close button. What do you want to do?");
    EXPECT_EQ(dialog.check_remember->text(), "Remember my decision");
    EXPECT_FALSE(dialog.check_remember->isChecked());
    EXPECT_EQ(dialog.button_minimize->text(), "Minimize to tray");
    EXPECT_EQ(dialog.button_close->text(), "Close application");
    EXPECT_EQ(dialog.button_cancel->text(), "Cancel");
    EXPECT_TRUE(dialog.button_minimize->isDefault());

    Tform_closequestion translated(nullptr, TFormEngine{&dialogtest::german(), nullptr});
    dialogtest::expectTranslated(&dialog, &translated, dialogtest::german());
    EXPECT_EQ(translated.button_close->text(), "Anwendung beenden");
    dialogtest::saveShot(&dialog, "closequestion_en");
    dialogtest::saveShot(&translated, "closequestion_de");
}

TEST(CloseQuestion, EachButtonEndsWithItsResultAndWritesTheRememberedDecision) {
    // Only a ticked box together with Minimize or Close writes something: "2" for minimize, "1"
    // for close. Cancel with the box ticked still leaves "unset".
    const struct {
        const char *button;
        bool remember;
        int result;
        const char *closeaction;
    } cases[] = {
        {"button_minimize", true, mrIgnore, "2"},   {"button_minimize", false, mrIgnore, "unset"},
        {"button_close", true, mrOk, "1"},          {"button_close", false, mrOk, "unset"},
        {"button_cancel", true, mrCancel, "unset"}, {"button_cancel", false, mrCancel, "unset"},
    };
    for (const auto &c : cases) {
        // Fresh settings for each case, or the "2" of the first would still be there when the
        // second expects "unset".
        Settings settings;
        Tform_closequestion dialog(nullptr, settings.engine());
        dialogtest::whenModal([&](QWidget *shown) {
            EXPECT_EQ(shown, &dialog);
            if (c.remember)
                dialogtest::clickCheckBox(dialog.check_remember);
            QTest::mouseClick(dialog.findChild<QPushButton *>(c.button), Qt::LeftButton);
        });
        EXPECT_EQ(dialog.exec(), c.result) << c.button << " remember " << c.remember;
        EXPECT_EQ(settings.closeaction(), c.closeaction) << c.button << " remember " << c.remember;
    }
}

TEST(CloseQuestion, EnterMinimizesAndTheTitleBarCancels) {
    Settings settings;
    Tform_closequestion dialog(nullptr, settings.engine());
    dialogtest::whenModal([&](QWidget *) { QTest::keyClick(dialog.check_remember, Qt::Key_Return); });
    EXPECT_EQ(dialog.exec(), mrIgnore);

    // The same dialog runs a second time; closing its window has to replace the mrIgnore of the
    // first run with mrCancel.
    dialogtest::whenModal([&](QWidget *) { dialog.close(); });
    EXPECT_EQ(dialog.exec(), mrCancel);
    EXPECT_EQ(settings.closeaction(), "unset");
}

TEST(CloseQuestion, AFailingSettingsStoreDoesNotKeepTheDialogOpen) {
    kelpo::TConfiguration notLoaded; // every write throws
    Tform_closequestion dialog(nullptr, TFormEngine{nullptr, &notLoaded});
    dialogtest::whenModal([&](QWidget *) {
        // Without the tick no write would be attempted, and the failing store would not be
        // reached.
        dialog.check_remember->setChecked(true);
        dialog.button_close->click();
    });
    EXPECT_EQ(dialog.exec(), mrOk);
}
