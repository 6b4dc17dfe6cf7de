// The pill button: its layout, painting, hover, clicks and drop-down menu.
#include "NyrvoButton.h"
#include "lirgradpanel.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

using namespace NyrvoButton;

namespace {

// Does nothing unless NYRVO_SHOTS_DIR is set. A failed ASSERT in here leaves only this helper; the
// test that called it goes on, marked as failed.
void saveShot(const QPixmap &shot, const char *name) {
    const QString dir = qEnvironmentVariable("NYRVO_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    ASSERT_TRUE(shot.save(dir + "/" + name));
}

// Delivers the event straight to the widget, so hover can be tested without moving the real
// pointer. sendEvent handles it before returning, so the event can live on the stack.
void sendEnter(QWidget *w) {
    QEnterEvent e(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), w->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(w, &e);
}

void sendLeave(QWidget *w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

int textWidth(const TNyrvoButton &b, const QString &text) {
    return QFontMetrics(b.font()).horizontalAdvance(text);
}

// A shown window holding one button at (100, 100), made the active window.
struct ButtonOnWindow : ::testing::Test {
    QWidget window;
    TNyrvoButton *button = nullptr;
    QMenu menu;
    void SetUp() override {
        window.resize(400, 300);
        window.move(0, 0);
        button = new TNyrvoButton(&window);
        button->move(100, 100);
        menu.addAction("First");
        menu.addAction("Second");
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    void TearDown() override { menu.hide(); }
    void click(int x) { QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(x, 8)); }
};

} // namespace

// W is the text width plus 15, and the control is 3 wider than W, or 20 with an arrow: 40 gives
// 55, then 58 or 75. Collapsing shrinks the drawn shape to 17 by 17 and drops the triangle, but
// controlSize still follows W and the arrow. Only a button both collapsed and rounded is a circle.
TEST(ButtonLayout, PlacesShapeTextArrowAndSizeFromTheState) {
    const struct {
        const char *name;
        bool collapsed, arrow, rounded;
        QRect shape;
        bool circle;
        int cornerHeight;
        QPoint textPos;
        bool triangle;
        QSize size;
    } cases[] = {
        // text width 40: W = 55
        {"plain pill", false, false, true, QRect(0, 0, 57, 17), false, 220, QPoint(8, 2), false,
         QSize(58, 17)},
        {"plain square", false, false, false, QRect(0, 0, 57, 17), false, 2, QPoint(8, 2), false,
         QSize(58, 17)},
        {"arrow", false, true, true, QRect(0, 0, 75, 17), false, 220, QPoint(8, 2), true, QSize(75, 17)},
        {"collapsed circle", true, false, true, QRect(0, 0, 17, 17), true, 220, QPoint(6, 1), false,
         QSize(58, 17)},
        {"collapsed square", true, false, false, QRect(0, 0, 17, 17), false, 2, QPoint(6, 1), false,
         QSize(58, 17)},
        {"collapsed arrow", true, true, true, QRect(0, 0, 17, 17), true, 220, QPoint(6, 1), false,
         QSize(75, 17)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TButtonLayout l = ButtonLayout("x", 40, c.collapsed, c.arrow, c.rounded);
        EXPECT_EQ(l.W, 55);
        EXPECT_EQ(l.shape, c.shape);
        EXPECT_EQ(l.circle, c.circle);
        EXPECT_EQ(l.cornerWidth, 14);
        EXPECT_EQ(l.cornerHeight, c.cornerHeight);
        EXPECT_EQ(l.textPos, c.textPos);
        EXPECT_EQ(l.triangle, c.triangle);
        // The triangle hangs from y = 6: it starts at W, ends at W + 10 and has its tip at W + 5,
        // five pixels lower. It is compared only where one is expected.
        if (c.triangle) {
            EXPECT_EQ(l.arrow, QPolygon({QPoint(55, 6), QPoint(65, 6), QPoint(60, 11)}));
        }
        EXPECT_EQ(l.controlSize, c.size);
    }
}

TEST(ButtonLayout, TextIsTheTrimmedCaptionOrTheCollapsedMarker) {
    EXPECT_EQ(ButtonText("  More \t", false), "More");
    EXPECT_EQ(ButtonText("More", true), ">");
    EXPECT_EQ(ButtonText("", false), "");
}

// The y is one pixel below the button: 50 + 17 + 1 = 68. Mind the flag: true takes the left edge,
// 100, and false the point just past the right one, 100 + 60 = 160.
TEST(ButtonLayout, MenuGoesBelowTheButtonAtTheEdgeTheAlignmentNames) {
    const QRect r(100, 50, 60, 17);
    EXPECT_EQ(MenuPopupPoint(r, true), QPoint(100, 68));
    EXPECT_EQ(MenuPopupPoint(r, false), QPoint(160, 68));
}

// For a width of 75 the part begins at 75 - 25 = 50, so 49 is the last pixel outside it.
TEST(ButtonLayout, ArrowPartIsTheRightmost25Pixels) {
    EXPECT_FALSE(IsArrowPart(49, 75));
    EXPECT_TRUE(IsArrowPart(50, 75));
    EXPECT_TRUE(IsArrowPart(74, 75));
}

TEST(TNyrvoButton, Defaults) {
    TNyrvoButton b;
    EXPECT_EQ(b.BackColor(), QColor(0x80, 0x80, 0x80));
    EXPECT_EQ(b.ForeColor(), QColor(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(b.HoverColor(), QColor(0xA0, 0xA0, 0xA4));
    EXPECT_FALSE(b.Collapsed());
    EXPECT_FALSE(b.ArrowVisible());
    EXPECT_TRUE(b.Rounded());
    EXPECT_FALSE(b.MenuVisible());
    EXPECT_FALSE(b.MenuOnClick());
    EXPECT_FALSE(b.MenuOnMouseEnter());
    EXPECT_FALSE(b.AlignRight());
    EXPECT_EQ(b.PopDownMenu(), nullptr);
    // family() gives the name that was asked for, not the font found for it, so this also passes
    // where Tahoma is not installed.
    EXPECT_EQ(b.font().family(), "tahoma");
    EXPECT_EQ(b.Caption(), "Mybutton");
    EXPECT_EQ(b.size(), QSize(textWidth(b, "Mybutton") + 15 + 3, 17));
}

// The spy is not cleared, so the counts run on: each of the three changes adds exactly one signal.
// The width follows the trimmed caption, or ">" once collapsed, and the 20 for the arrow stays
// after collapsing because ArrowVisible is still on.
TEST(TNyrvoButton, CaptionChangeResizesAndAsksToBeMoved) {
    TNyrvoButton b;
    QSignalSpy moved(&b, &TNyrvoButton::OnMoveNeeded);
    b.setCaption("  Open in browser  ");
    EXPECT_EQ(b.size(), QSize(textWidth(b, "Open in browser") + 15 + 3, 17));
    EXPECT_EQ(moved.count(), 1);
    b.setArrowVisible(true);
    EXPECT_EQ(b.width(), textWidth(b, "Open in browser") + 15 + 20);
    EXPECT_EQ(moved.count(), 2);
    b.setCollapsed(true);
    EXPECT_EQ(b.width(), textWidth(b, ">") + 15 + 20);
    EXPECT_EQ(moved.count(), 3);
}

TEST(TNyrvoButton, SettersRepaintOnlyOnChangeAndHoverColorAndMenuAreOnlyStored) {
    TNyrvoButton b;
    QMenu menu;
    QSignalSpy moved(&b, &TNyrvoButton::OnMoveNeeded);
    const struct {
        const char *name;
        // same hands a property its current value, other a new one. The getter runs when the
        // lambda is called, so same stays right after earlier rows have changed the button.
        std::function<void()> same, other;
    } setters[] = {
        {"AlignRight", [&] { b.setAlignRight(b.AlignRight()); }, [&] { b.setAlignRight(true); }},
        {"MenuVisible", [&] { b.setMenuVisible(b.MenuVisible()); }, [&] { b.setMenuVisible(true); }},
        {"Caption", [&] { b.setCaption(b.Caption()); }, [&] { b.setCaption("Next unread"); }},
        {"Collapsed", [&] { b.setCollapsed(b.Collapsed()); }, [&] { b.setCollapsed(true); }},
        {"MenuOnClick", [&] { b.setMenuOnClick(b.MenuOnClick()); }, [&] { b.setMenuOnClick(true); }},
        {"MenuOnMouseEnter", [&] { b.setMenuOnMouseEnter(b.MenuOnMouseEnter()); },
         [&] { b.setMenuOnMouseEnter(true); }},
        {"ArrowVisible", [&] { b.setArrowVisible(b.ArrowVisible()); }, [&] { b.setArrowVisible(true); }},
        {"BackColor", [&] { b.setBackColor(b.BackColor()); }, [&] { b.setBackColor(Qt::darkBlue); }},
        {"ForeColor", [&] { b.setForeColor(b.ForeColor()); }, [&] { b.setForeColor(Qt::yellow); }},
        {"Rounded", [&] { b.setRounded(b.Rounded()); }, [&] { b.setRounded(false); }},
    };
    // The rows share one button, so their changes pile up; the spy is cleared per row to count
    // from 0. What is counted is OnMoveNeeded, expected for a real change only.
    for (const auto &s : setters) {
        SCOPED_TRACE(s.name);
        moved.clear();
        s.same();
        EXPECT_EQ(moved.count(), 0);
        s.other();
        EXPECT_EQ(moved.count(), 1);
    }
    moved.clear();
    b.setHoverColor(Qt::green);
    b.setPopDownMenu(&menu);
    EXPECT_EQ(moved.count(), 0);
    EXPECT_EQ(b.HoverColor(), QColor(Qt::green));
    EXPECT_EQ(b.PopDownMenu(), &menu);
}

TEST(TNyrvoButton, PaintsTheShapeInBackColorWithTextAndArrowInForeColor) {
    QWidget host;
    host.resize(200, 30);
    host.setAutoFillBackground(true);
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, Qt::white);
    host.setPalette(pal);
    // The button sits at (0, 0) of the host, so its own coordinates are also those of the image.
    // Declared after the host, it is destroyed first, and the host never deletes a stack object.
    TNyrvoButton b(&host);
    b.setBackColor(QColor(0x20, 0x40, 0x60));
    b.setForeColor(QColor(0xF0, 0xE0, 0x10));
    b.setArrowVisible(true);
    // The arrow pixels are placed relative to W because the text width depends on the font. The
    // triangle narrows from 10 pixels at y = 6 to its tip at (W + 5, 11), so (W + 5, 8) lies
    // inside it.
    const TButtonLayout l = b.Layout();
    const QImage img = host.grab().toImage();
    EXPECT_EQ(QColor(img.pixel(3, 8)), b.BackColor());        // left end of the pill
    EXPECT_EQ(QColor(img.pixel(l.W + 5, 8)), b.ForeColor());  // inside the arrow
    EXPECT_EQ(QColor(img.pixel(l.W + 14, 3)), b.BackColor()); // right of the arrow
    EXPECT_EQ(QColor(img.pixel(0, 0)), QColor(Qt::white));    // outside the rounded corner
    EXPECT_EQ(QColor(img.pixel(b.width() + 2, 8)), QColor(Qt::white));
    EXPECT_EQ(QColor(img.pixel(5, 20)), QColor(Qt::white)); // below the 17 pixels
    // Smoothed glyph edges mix colours and glyphs differ by font, so one pixel of the exact text
    // colour is enough. The scan ends before W, where the arrow starts, so the arrow cannot pass
    // for text.
    bool textSeen = false;
    for (int x = 8; x < l.W && !textSeen; ++x)
        for (int y = 2; y < 15 && !textSeen; ++y)
            textSeen = QColor(img.pixel(x, y)) == b.ForeColor();
    EXPECT_TRUE(textSeen);
}

// Pixel (3, 8) lies left of the text, which starts at x = 8, so it shows the shape's colour. That
// colour is picked when the pointer enters: blue, set while red is showing, appears only after a
// leave and a new enter.
TEST_F(ButtonOnWindow, HoverShowsHoverColorUntilThePointerLeaves) {
    button->setHoverColor(Qt::red);
    sendEnter(button);
    EXPECT_EQ(button->ShownColor(), QColor(Qt::red));
    EXPECT_EQ(QColor(button->grab().toImage().pixel(3, 8)), QColor(Qt::red));
    // Taken at the next hover, not now.
    button->setHoverColor(Qt::blue);
    EXPECT_EQ(QColor(button->grab().toImage().pixel(3, 8)), QColor(Qt::red));
    sendLeave(button);
    EXPECT_EQ(button->ShownColor(), button->BackColor());
    EXPECT_EQ(QColor(button->grab().toImage().pixel(3, 8)), button->BackColor());
    sendEnter(button);
    EXPECT_EQ(QColor(button->grab().toImage().pixel(3, 8)), QColor(Qt::blue));
    EXPECT_EQ(button->BackColor(), QColor(0x80, 0x80, 0x80));
}

// The rows expect the menu when MenuOnClick is on, when the button is collapsed, or when it has an
// arrow and the click falls on it; otherwise OnClick, never both. "plain at the right end" shows
// that those pixels mean nothing without an arrow.
TEST_F(ButtonOnWindow, ClickOpensTheMenuOrRaisesOnClick) {
    const struct {
        const char *name;
        bool menuOnClick, arrow, collapsed;
        bool atArrowPart;
        bool menuOpens;
    } cases[] = {
        {"plain", false, false, false, false, false},
        {"plain at the right end", false, false, false, true, false},
        {"menu on click", true, false, false, false, true},
        {"arrow button, on the text", false, true, false, false, false},
        {"arrow button, on the arrow", false, true, false, true, true},
        {"collapsed", false, false, true, false, true},
        {"collapsed, menu on click off", false, true, true, false, true},
    };
    button->setCaption("Next unread");
    button->setPopDownMenu(&menu);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A menu left open by the previous row would upset the isVisible check and could take the
        // next click.
        menu.hide();
        button->setMenuOnClick(c.menuOnClick);
        button->setArrowVisible(c.arrow);
        button->setCollapsed(c.collapsed);
        QSignalSpy clicked(button, &TNyrvoButton::OnClick);
        QSignalSpy popup(button, &TNyrvoButton::OnPopup);
        QSignalSpy down(button, &TNyrvoButton::OnMouseDown);
        QSignalSpy up(button, &TNyrvoButton::OnMouseUp);
        // The width is read after the setters, since they change it; width - 3 falls within the
        // last 25 pixels. The counts are checked with the menu still open, so opening it must not
        // block the click.
        click(c.atArrowPart ? button->width() - 3 : 2);
        EXPECT_EQ(down.count(), 1);
        EXPECT_EQ(up.count(), 1);
        EXPECT_EQ(popup.count(), c.menuOpens ? 1 : 0);
        EXPECT_EQ(clicked.count(), c.menuOpens ? 0 : 1);
        EXPECT_EQ(menu.isVisible(), c.menuOpens);
    }
}

TEST_F(ButtonOnWindow, MenuPopsUpBelowTheButtonAtTheEdgeOfItsAlignment) {
    button->setPopDownMenu(&menu);
    button->setMenuOnClick(true);
    for (bool alignRight : {false, true}) {
        SCOPED_TRACE(alignRight);
        menu.hide();
        button->setAlignRight(alignRight);
        click(2);
        ASSERT_TRUE(menu.isVisible());
        const QRect r(button->mapToGlobal(QPoint(0, 0)), button->size());
        // QRect::right() is one less than left() + width(), so the sum is used. The 18 is the
        // height of 17 plus 1.
        EXPECT_EQ(menu.pos(), QPoint(alignRight ? r.left() : r.left() + r.width(), r.top() + 18));
    }
}

TEST_F(ButtonOnWindow, MenuOpeningRestoresTheBackColor) {
    button->setPopDownMenu(&menu);
    button->setMenuOnClick(true);
    sendEnter(button);
    EXPECT_EQ(button->ShownColor(), button->HoverColor());
    // No leave event is sent, so opening the menu itself has to reset the colour.
    click(2);
    EXPECT_EQ(button->ShownColor(), button->BackColor());
}

// The fixture's menu is not given to the button here. A collapsed button does not fall back to
// OnClick when it has no menu, yet OnMouseUp still comes.
TEST_F(ButtonOnWindow, CollapsedWithoutMenuRaisesNeitherPopupNorClick) {
    button->setCollapsed(true);
    QSignalSpy clicked(button, &TNyrvoButton::OnClick);
    QSignalSpy popup(button, &TNyrvoButton::OnPopup);
    QSignalSpy up(button, &TNyrvoButton::OnMouseUp);
    click(2);
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_EQ(popup.count(), 0);
    EXPECT_EQ(up.count(), 1);
}

// A press does happen, but with the right button, which raises no OnClick. Position and modifiers
// differ between press and release, so the arguments checked below can only be those of the
// release.
TEST_F(ButtonOnWindow, ReleaseWithoutPressRaisesOnlyOnMouseUp) {
    QSignalSpy clicked(button, &TNyrvoButton::OnClick);
    QSignalSpy up(button, &TNyrvoButton::OnMouseUp);
    QSignalSpy down(button, &TNyrvoButton::OnMouseDown);
    QTest::mousePress(button, Qt::RightButton, Qt::NoModifier, QPoint(4, 4));
    QTest::mouseRelease(button, Qt::RightButton, Qt::ControlModifier, QPoint(5, 6));
    EXPECT_EQ(down.count(), 1);
    EXPECT_EQ(clicked.count(), 0);
    ASSERT_EQ(up.count(), 1);
    EXPECT_EQ(up[0][0].value<Qt::MouseButton>(), Qt::RightButton);
    EXPECT_EQ(up[0][1].value<Qt::KeyboardModifiers>(), Qt::ControlModifier);
    EXPECT_EQ(up[0][2].toInt(), 5);
    EXPECT_EQ(up[0][3].toInt(), 6);
}

TEST_F(ButtonOnWindow, MenuOnMouseEnterShowsTheMenuOnceWhileHovered) {
    // Checked first, so that an inactive application shows as its own failure and not as a missing
    // menu.
    ASSERT_EQ(QApplication::applicationState(), Qt::ApplicationActive);
    button->setPopDownMenu(&menu);
    button->setMenuOnMouseEnter(true);
    button->setAlignRight(true);
    QSignalSpy popup(button, &TNyrvoButton::OnPopup);
    sendEnter(button);
    EXPECT_EQ(popup.count(), 1);
    EXPECT_TRUE(button->MenuVisible());
    ASSERT_TRUE(menu.isVisible());
    EXPECT_EQ(menu.pos(), button->mapToGlobal(QPoint(0, 18)));
    // A second enter while the menu counts as shown opens nothing more.
    sendEnter(button);
    EXPECT_EQ(popup.count(), 1);
    sendLeave(button);
    EXPECT_FALSE(button->MenuVisible());
}

// Covers the two conditions apart: a menu without the setting, then the setting without a menu.
// The leave in between makes the second enter a new hover.
TEST_F(ButtonOnWindow, NoMenuOnMouseEnterWithoutTheSettingOrAMenu) {
    QSignalSpy popup(button, &TNyrvoButton::OnPopup);
    button->setPopDownMenu(&menu);
    sendEnter(button); // MenuOnMouseEnter is off
    sendLeave(button);
    button->setPopDownMenu(nullptr);
    button->setMenuOnMouseEnter(true);
    sendEnter(button); // no menu
    EXPECT_EQ(popup.count(), 0);
    EXPECT_FALSE(button->MenuVisible());
    EXPECT_FALSE(menu.isVisible());
}

// Draws the variants in two rows for a person to look at; the only check on the picture is that it
// is not null. Caption and arrow are set before the next button is placed, because its x is taken
// from the previous width plus a gap of 6.
TEST(TNyrvoButton, Screenshot) {
    TlirgradientPanel bar;
    bar.setBeginColor(lirgradpanel::clActiveCaption());
    bar.resize(360, 60);
    TNyrvoButton plain(&bar);
    plain.setCaption("Next unread");
    plain.move(8, 8);
    TNyrvoButton arrow(&bar);
    arrow.setCaption("More");
    arrow.setArrowVisible(true);
    arrow.move(plain.x() + plain.width() + 6, 8);
    TNyrvoButton collapsed(&bar);
    collapsed.setCollapsed(true);
    collapsed.move(arrow.x() + arrow.width() + 6, 8);
    TNyrvoButton square(&bar);
    square.setCaption("Back to feed");
    square.setRounded(false);
    square.move(8, 34);
    TNyrvoButton hovered(&bar);
    hovered.setCaption("Subscribe");
    hovered.move(square.x() + square.width() + 6, 34);
    sendEnter(&hovered);
    const QPixmap shot = bar.grab();
    EXPECT_FALSE(shot.isNull());
    saveShot(shot, "NyrvoButton.png");
    saveShot(shot.scaled(shot.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation),
             "NyrvoButton-x4.png");
}
