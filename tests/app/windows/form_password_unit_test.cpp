/*
 * Checks the user name and password prompt, which cancels itself when a count-down runs out.
 * Timer1Tag holds the remaining seconds, and Timer1Timer takes one off, rewrites TntLabel1 and
 * ends the prompt at zero; the tests call it directly or shorten the timer's interval. Input in
 * either field stops the count. The prompt takes no engine, so the count-down's translation comes
 * from the global main translator, which a guard object sets and clears.
 */
#include "windows/form_password_unit.h"

#include "dialog_test_support.h"
#include "support/test_support.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleHints>
#include <QTest>
#include <QTimer>

namespace {

QString countDownText(int seconds) {
    return QString("This dialog box will close in %1 seconds").arg(seconds);
}

// Sets the main window's translator for one test.
struct MainTranslator {
    // The translator is global and kept by pointer, so it has to outlive this guard: declare it
    // first. The destructor clears it even when an ASSERT leaves the test early, so later tests
    // see English again.
    explicit MainTranslator(TTranslator *translator) { translatorClass::SetMainTranslator(translator); }
    ~MainTranslator() { translatorClass::SetMainTranslator(nullptr); }
};

} // namespace

TEST(CredentialsPrompt, ShowsItsTextsAndTranslatesOnlyTheCountDown) {
    Tform_password dialog;
    EXPECT_EQ(dialog.windowTitle(), "Connect to");
    EXPECT_EQ(dialog.label_username->text(), "User name:");
    EXPECT_EQ(dialog.label_password->text(), "Password:");
    EXPECT_EQ(dialog.button_ok->text(), "Ok");
    EXPECT_EQ(dialog.button_cancel->text(), "Cancel");
    EXPECT_EQ(dialog.edit_password->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dialog.Image1->pixmap().isNull());
    // The count-down runs from the window's creation, a tick a second from 30.
    EXPECT_TRUE(dialog.Timer1->isActive());
    EXPECT_EQ(dialog.Timer1->interval(), 1000);
    // No tick has come yet, so the label is still empty; the first one takes 30 to 29 and fills
    // it.
    EXPECT_EQ(dialog.Timer1Tag, 30);
    EXPECT_TRUE(dialog.TntLabel1->text().isEmpty());

    dialog.label_description->setText("The server https://feeds.example.org/private.xml requires a username "
                                      "and password");
    dialog.Timer1Timer(); // the caller's first tick
    EXPECT_EQ(dialog.TntLabel1->text(), countDownText(29));
    dialogtest::saveShot(&dialog, "password_en");

    // From here on the count-down is looked up in German. The other texts stay English, as the
    // user name label shows below.
    MainTranslator main(&dialogtest::german());
    Tform_password translated;
    translated.label_description->setText(
        QString::fromStdString(
            dialogtest::german().Translate("Tform_Main", "The server %s requires a username and password",
                                           "00006079F34", false))
            .replace("%s", "https://feeds.example.org/private.xml"));
    translated.Timer1Timer();
    EXPECT_EQ(translated.TntLabel1->text(), "Dieses Dialogfeld schlie\xC3\x9Ft sich in 29 Sekunden");
    EXPECT_EQ(translated.label_username->text(), "User name:"); // the window translates nothing itself
    translated.edit_username->setText("anna");
    translated.edit_password->setText("secret");
    translated.Timer1Tag = 30; // typing stopped it; shown as the caller shows it
    translated.Timer1Timer();
    dialogtest::saveShot(&translated, "password_de");
}

TEST(CredentialsPrompt, ClosesByItselfWithCancelWhenTheCountReachesZero) {
    Tform_password dialog;
    dialog.Timer1->stop(); // the ticks are driven by hand here
    // Takes the count from 30 to 29 before the loop starts, so the prompt opens with a text.
    dialog.Timer1Timer();
    dialogtest::whenModal([&](QWidget *) {
        EXPECT_TRUE(dialog.edit_username->hasFocus());
        EXPECT_EQ(dialog.TntLabel1->text(), countDownText(29));
        // 28 ticks bring 29 down to 1 with the prompt still open; the one after the loop reaches 0
        // and closes it.
        for (int i = 0; i < 28; ++i)
            dialog.Timer1Timer();
        EXPECT_EQ(dialog.TntLabel1->text(), countDownText(1));
        EXPECT_TRUE(dialog.isVisible());
        dialog.Timer1Timer();
    });
    EXPECT_EQ(dialog.exec(), mrCancel);
    EXPECT_EQ(dialog.Timer1Tag, 0);
    EXPECT_EQ(dialog.TntLabel1->text(), countDownText(0));
}

TEST(CredentialsPrompt, TheRunningTimerEndsThePrompt) {
    Tform_password dialog;
    // Three ticks of 5 ms end the prompt after about 15 ms. No interaction is queued, so only the
    // timer can make exec return.
    dialog.Timer1->setInterval(5); // the wiring, not the second, is under test
    dialog.Timer1Tag = 3;
    EXPECT_EQ(dialog.exec(), mrCancel);
    EXPECT_FALSE(dialog.Timer1->isActive());
}

TEST(CredentialsPrompt, TypingOrClickingIntoAFieldStopsTheCountDownForGood) {
    enum Action { TypeName, TypePassword, ClickName, ClickPassword };
    for (Action action : {TypeName, TypePassword, ClickName, ClickPassword}) {
        Tform_password dialog;
        // After the manual tick 3 are left, about 15 ms at this interval. The wait of 60 ms
        // further down would therefore outlast a count that was still running.
        dialog.Timer1->setInterval(5);
        dialog.Timer1Tag = 4;
        // Fills the label, as an empty one could not show that the action cleared it.
        dialog.Timer1Timer();
        dialogtest::whenModal([&](QWidget *) {
            switch (action) {
            case TypeName:
                QTest::keyClicks(dialog.edit_username, "a");
                break;
            case TypePassword:
                QTest::keyClicks(dialog.edit_password, "b");
                break;
            case ClickName:
                QTest::mouseClick(dialog.edit_username, Qt::LeftButton);
                break;
            case ClickPassword:
                QTest::mouseClick(dialog.edit_password, Qt::LeftButton);
                break;
            }
            EXPECT_FALSE(dialog.Timer1->isActive()) << action;
            EXPECT_TRUE(dialog.TntLabel1->text().isEmpty()) << action;
            // Far more than the remaining ticks: the prompt stays.
            QTest::qWait(60);
            EXPECT_TRUE(dialog.isVisible()) << action;
            dialog.button_ok->click();
        });
        // mrOk comes from the button; a count that ran out would have given mrCancel.
        EXPECT_EQ(dialog.exec(), mrOk) << action;
    }
}

TEST(CredentialsPrompt, EnterMovesFromTheNameToThePasswordAndThenConfirms) {
    Tform_password dialog;
    dialogtest::whenModal([&](QWidget *) {
        QTest::keyClicks(dialog.edit_username, "anna");
        // Return in the name field must not reach the default button; it only moves the focus on.
        // In the password field the keypad's Enter confirms.
        QTest::keyClick(dialog.edit_username, Qt::Key_Return);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.edit_password->hasFocus());
        QTest::keyClicks(dialog.edit_password, "s3cret");
        QTest::keyClick(dialog.edit_password, Qt::Key_Enter);
    });
    EXPECT_EQ(dialog.exec(), mrOk);
    EXPECT_EQ(dialog.edit_username->text(), "anna");
    EXPECT_EQ(dialog.edit_password->text(), "s3cret");

    Tform_password cancelled;
    dialogtest::whenModal([&](QWidget *) { cancelled.button_cancel->click(); });
    EXPECT_EQ(cancelled.exec(), mrCancel);
}

// Compares pictures of the window, then looks through the texts, the clipboard and the input
// method hints for traces of the password.
TEST(CredentialsPrompt, ThePasswordNeverShowsInClear) {
    const int flashTime = QGuiApplication::styleHints()->cursorFlashTime();
    QApplication::setCursorFlashTime(0); // a steady cursor, so two pictures can be compared
    Tform_password dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.activateWindow();
    // Typing also stops the count-down, so no tick can change its label between two pictures.
    QTest::keyClicks(dialog.edit_username, "anna");

    // Types the password into an emptied field and moves the focus back to the name before the
    // picture is taken, so that the pictures differ by nothing but the password field's content.
    auto pictureWith = [&](const char *password) {
        dialog.edit_password->setFocus();
        dialog.edit_password->clear();
        QTest::keyClicks(dialog.edit_password, password);
        dialog.edit_username->setFocus();
        return dialog.grab().toImage();
    };
    const QImage first = pictureWith("hunter2");
    // Nothing in the window tells one password of a length from another...
    EXPECT_EQ(first, pictureWith("zzzzzzz"));
    // ...while the field does show how many characters were typed.
    EXPECT_NE(first, pictureWith("hunter"));

    // The last picture left "hunter" in the field, so one more character completes "hunter2". The
    // masked display text must not contain it.
    QTest::keyClicks(dialog.edit_password, "2");
    EXPECT_EQ(dialog.edit_password->text(), "hunter2");
    EXPECT_EQ(dialog.edit_password->displayText().indexOf("hunter"), -1);
    for (QWidget *child : dialog.findChildren<QWidget *>()) {
        if (auto *label = qobject_cast<QLabel *>(child)) {
            EXPECT_FALSE(label->text().contains("hunter")) << child->objectName().toStdString();
        }
        EXPECT_FALSE(child->toolTip().contains("hunter"));
        EXPECT_FALSE(child->accessibleName().contains("hunter"));
    }
    EXPECT_FALSE(dialog.windowTitle().contains("hunter"));

    // Neither copy nor cut hands it to the clipboard, and input methods are told it is secret.
    // (The offscreen platform keeps no clipboard; the check runs where one exists.)
    QClipboard *clipboard = QGuiApplication::clipboard();
    // A known text in the clipboard shows whether a later step replaced it, and reading it back
    // shows whether there is a clipboard at all.
    clipboard->setText("sentinel");
    if (clipboard->text() == "sentinel") {
        dialog.edit_password->setFocus();
        dialog.edit_password->selectAll();
        // Copying is tried both by the key sequence and by calling copy() directly, as these are
        // separate ways in.
        QTest::keySequence(dialog.edit_password, QKeySequence::Copy);
        dialog.edit_password->copy();
        EXPECT_EQ(clipboard->text(), "sentinel");
        QTest::keySequence(dialog.edit_password, QKeySequence::Cut); // deletes without copying
        EXPECT_EQ(clipboard->text(), "sentinel");
    }
    const auto hints = dialog.edit_password->inputMethodHints();
    EXPECT_TRUE(hints.testFlag(Qt::ImhHiddenText));
    EXPECT_TRUE(hints.testFlag(Qt::ImhSensitiveData));
    EXPECT_TRUE(hints.testFlag(Qt::ImhNoPredictiveText));
    dialog.hide();
    // The flash time belongs to the whole application, so the saved value is put back for the
    // tests that follow.
    QApplication::setCursorFlashTime(flashTime);
}

TEST(CredentialsPrompt, ATranslatedCountDownIsNotTakenAsAPrintfFormat) {
    testsupport::TempDir dir;
    // The item's id is the one the count-down text is looked up by. Its text holds a %s for which
    // there is no argument, besides the %d for the seconds.
    dir.write("translation_xx.xml",
              "<?xml version=\"1.0\"?>\n<nyrvo><l language=\"xx\"><item id=\"0000EE5A393\">"
              "%s: noch %d Sekunden (100%%)</item></l></nyrvo>\n<!--" +
                  std::string(600, 'x') + "-->\n");
    TTranslator translator("xx", dir.path().string());
    // Declared after the translator and so destroyed before it, which clears the global pointer
    // while its target still exists.
    MainTranslator main(&translator);
    Tform_password dialog;
    dialog.Timer1Timer();
    // %d takes the 29 and %% becomes a single percent sign, while %s stays as written; a printf
    // call would have read an argument for it.
    EXPECT_EQ(dialog.TntLabel1->text(), "%s: noch 29 Sekunden (100%)");
}
