// The closing window: its translated caption, a tool window on top without title-bar buttons, its
// place at the bottom right of the available area and the bar the engine's stop moves.
#include "windows/form_closingApp.h"

#include <QGuiApplication>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "dialog_test_support.h"

TEST(ClosingWindow, CaptionFlagsAndPlace) {
    // The id is computed from the English caption, so changing a single character of it would miss
    // the translation stored under this id.
    EXPECT_EQ(TTranslator::TranslationId("Closing ...please wait"), "0000FA6A8D4");
    TformClosingApp english(nullptr, TFormEngine{});
    EXPECT_EQ(english.windowTitle(), "Closing ...please wait");
    TformClosingApp german(nullptr, TFormEngine{&dialogtest::german(), nullptr});
    EXPECT_EQ(german.windowTitle(), "Wird beendet ... bitte warten");

    const Qt::WindowFlags flags = english.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));

    // The window has to be on screen before it is placed, because its frame size is known only
    // then.
    english.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&english));
    english.PlaceOnScreen();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = english.frameGeometry();
    // The gap is measured from the outer frame. With an available area 1920 wide starting at 0 and
    // a frame 300 wide, x has to be 1585: 1920 - 1885 = 35.
    EXPECT_EQ(area.x() + area.width() - (frame.x() + frame.width()), 35);
    EXPECT_EQ(area.y() + area.height() - (frame.y() + frame.height()), 35);
}

TEST(ClosingWindow, SetProgressMovesTheBarAndLetsEventsRun) {
    TformClosingApp window(nullptr, TFormEngine{});
    EXPECT_FALSE(window.ProgressBar1->isTextVisible()); // one smooth bar
    // A maximum of 0 is shown as 1, since a QProgressBar with the range 0 to 0 turns into a busy
    // indicator. A position beyond the maximum is cut to it: 9 of 3 shows 3.
    const struct {
        int maximum, position;
        int shownMaximum, shownValue;
    } cases[] = {{5, 1, 5, 1}, {5, 5, 5, 5}, {0, 0, 1, 0}, {3, 9, 3, 3}};
    for (const auto &c : cases) {
        bool ran = false;
        // Nothing else in the loop handles events, so this timer can fire only if SetProgress
        // does.
        QTimer::singleShot(0, [&] { ran = true; });
        window.SetProgress(c.maximum, c.position);
        EXPECT_TRUE(ran) << c.maximum << "/" << c.position;
        EXPECT_EQ(window.ProgressBar1->maximum(), c.shownMaximum);
        EXPECT_EQ(window.ProgressBar1->value(), c.shownValue);
    }
}
