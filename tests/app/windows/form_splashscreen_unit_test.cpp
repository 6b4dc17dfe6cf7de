/*
 * Shows the splash window for real and checks its flags, its place on the screen, that its size
 * follows the picture and that a click or Escape closes it. Geometry and input are tested only
 * once the window is exposed.
 */
#include "windows/form_splashscreen_unit.h"

#include "dialog_test_support.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

TEST(SplashWindow, IsItsPictureAloneOnTopAndCentred) {
    Tform_splashscreen splash;
    EXPECT_TRUE(splash.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(splash.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(splash.windowTitle().isEmpty());
    ASSERT_FALSE(splash.Image1->pixmap().isNull());

    splash.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&splash));
    EXPECT_EQ(splash.size(), splash.Image1->pixmap().size());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centring a window whose size differs from the screen's by an odd number has to round, hence
    // the one pixel of tolerance.
    EXPECT_LE(std::abs(splash.frameGeometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(splash.frameGeometry().center().y() - screen.center().y()), 1);
    dialogtest::saveShot(&splash, "splashscreen");

    // Another picture gives the window another size.
    QPixmap small(120, 80);
    small.fill(Qt::darkCyan);
    splash.setPicture(small);
    EXPECT_EQ(splash.size(), QSize(120, 80));
}

TEST(SplashWindow, AClickOnThePictureOrEscapeClosesIt) {
    Tform_splashscreen splash;
    splash.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&splash));
    QTest::mouseClick(splash.Image1, Qt::LeftButton, {}, QPoint(30, 30));
    EXPECT_FALSE(splash.isVisible());

    // The same object is shown again, so closing must leave it usable.
    splash.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&splash));
    QTest::keyClick(&splash, Qt::Key_Escape);
    EXPECT_FALSE(splash.isVisible());
}
