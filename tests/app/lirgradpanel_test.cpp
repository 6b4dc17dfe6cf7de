// The gradient panel: its colour table, its bands and what it paints.
#include "lirgradpanel.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

using namespace lirgradpanel;

namespace {

// Saves a screenshot when NYRVO_SHOTS_DIR names a folder.
void saveShot(const QPixmap &shot, const char *name) {
    const QString dir = qEnvironmentVariable("NYRVO_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    ASSERT_TRUE(shot.save(dir + "/" + name));
}

int expectedChannel(int from, int to, int i) {
    return static_cast<int>(from + std::lround(i * (to - from) / 254.0)) & 0xFF;
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

} // namespace

TEST(GradientColorTable, RunsFromBeginAtEntryZeroToEndAtEntry254) {
    const struct {
        QColor begin, end;
    } cases[] = {
        {Qt::black, Qt::white},
        {Qt::white, Qt::black},
        {QColor(0xA0, 0xA0, 0xA0), QColor(0xC0, 0xC0, 0xC0)},
        {QColor(0x99, 0xB4, 0xD1), QColor(0xC0, 0xC0, 0xC0)},
        {QColor(10, 200, 77), QColor(250, 3, 77)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.begin.name().toStdString() + " -> " + c.end.name().toStdString());
        const TGradientColors t = GradientColorTable(c.begin, c.end);
        ASSERT_EQ(t.size(), 256u);
        EXPECT_EQ(t[0], c.begin.rgb());
        EXPECT_EQ(t[254], c.end.rgb());
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(qRed(t[i]), expectedChannel(c.begin.red(), c.end.red(), i)) << i;
            EXPECT_EQ(qGreen(t[i]), expectedChannel(c.begin.green(), c.end.green(), i)) << i;
            EXPECT_EQ(qBlue(t[i]), expectedChannel(c.begin.blue(), c.end.blue(), i)) << i;
        }
    }
}

TEST(GradientColorTable, RoundsHalvesAwayFromZeroAndKeepsTheLowByte) {
    // 127 x 1 / 254 = 0.5 exactly: rounding (not truncation, not to even) decides the step.
    EXPECT_EQ(qRed(GradientColorTable(QColor(0, 0, 0), QColor(1, 0, 0))[127]), 1);
    EXPECT_EQ(qRed(GradientColorTable(QColor(1, 0, 0), QColor(0, 0, 0))[127]), 0);
    EXPECT_EQ(qRed(GradientColorTable(QColor(0, 0, 0), QColor(1, 0, 0))[126]), 0);
    // Entry 255 overshoots: black to white gives 256, of which one byte keeps 0.
    EXPECT_EQ(GradientColorTable(Qt::black, Qt::white)[255], qRgb(0, 0, 0));
    EXPECT_EQ(GradientColorTable(Qt::white, Qt::black)[255], qRgb(255, 255, 255));
}

TEST(GradientBandRect, BandsTileThePanelAndTheLastLiesBelowIt) {
    for (int h : {1, 17, 100, 121, 254, 255, 256, 510, 1000}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(GradientBandRect(0, 40, h).top(), 0);
        for (int i = 0; i < 255; ++i) {
            const QRect band = GradientBandRect(i, 40, h);
            EXPECT_EQ(band.left(), 0);
            EXPECT_EQ(band.width(), 40);
            EXPECT_EQ(band.top() + band.height(), GradientBandRect(i + 1, 40, h).top()) << i;
        }
        // Band 254 ends at the bottom edge; band 255 starts there, outside the bitmap.
        const QRect b254 = GradientBandRect(254, 40, h);
        EXPECT_EQ(b254.top() + b254.height(), h);
        EXPECT_EQ(GradientBandRect(255, 40, h).top(), h);
    }
}

TEST(GradientBandRect, OneRowPerBandAt255PixelsAndSeveralOnTallerPanels) {
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(GradientBandRect(i, 10, 255), QRect(0, i, 10, 1));
        EXPECT_EQ(GradientBandRect(i, 10, 765), QRect(0, 3 * i, 10, 3));
    }
    // 100 / 255 rows a band: band 0 (0 .. 0.39, both round to 0) is empty and band 1 (0.39 .. 0.78) is row 0.
    EXPECT_TRUE(GradientBandRect(0, 10, 100).isEmpty());
    EXPECT_EQ(GradientBandRect(1, 10, 100), QRect(0, 0, 10, 1));
}

TEST(TlirgradientPanel, Defaults) {
    TlirgradientPanel panel;
    EXPECT_EQ(panel.size(), QSize(377, 121));
    EXPECT_EQ(panel.BeginColor(), QApplication::palette().color(QPalette::Active, QPalette::Dark));
    EXPECT_EQ(panel.BeginColor(), clBtnShadow());
    EXPECT_EQ(panel.EndColor(), QColor(0xC0, 0xC0, 0xC0));
    EXPECT_TRUE(panel.Caption().isEmpty());
}

TEST(TlirgradientPanel, BlackToWhiteOn255RowsPaintsOneRowPerBand) {
    TlirgradientPanel panel;
    panel.setBeginColor(Qt::black);
    panel.setEndColor(Qt::white);
    panel.resize(30, 255);
    const QImage img = panel.grab().toImage();
    ASSERT_EQ(img.height(), 255);
    const TGradientColors t = GradientColorTable(Qt::black, Qt::white);
    for (int y = 0; y < 255; ++y) {
        EXPECT_EQ(img.pixel(0, y) & 0xFFFFFF, t[y] & 0xFFFFFF) << y;
        EXPECT_EQ(img.pixel(29, y), img.pixel(0, y)) << y;
    }
    EXPECT_EQ(QColor(img.pixel(5, 0)), QColor(Qt::black));
    EXPECT_EQ(QColor(img.pixel(5, 254)), QColor(Qt::white));
}

TEST(TlirgradientPanel, TallerPanelGivesEachBandSeveralRows) {
    TlirgradientPanel panel;
    panel.setBeginColor(Qt::black);
    panel.setEndColor(Qt::white);
    panel.resize(20, 510);
    const QImage img = panel.grab().toImage();
    const TGradientColors t = GradientColorTable(Qt::black, Qt::white);
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(img.pixel(3, 2 * i) & 0xFFFFFF, t[i] & 0xFFFFFF) << i;
        EXPECT_EQ(img.pixel(3, 2 * i + 1) & 0xFFFFFF, t[i] & 0xFFFFFF) << i;
    }
    EXPECT_EQ(QColor(img.pixel(3, 509)), QColor(Qt::white));
}

TEST(TlirgradientPanel, CaptionIsNotPainted) {
    TlirgradientPanel panel;
    panel.resize(200, 40);
    const QImage before = panel.grab().toImage();
    panel.setCaption("Search");
    EXPECT_EQ(panel.Caption(), "Search");
    EXPECT_EQ(panel.grab().toImage(), before);
}

TEST(TlirgradientPanel, SettersRepaintOnlyOnChange) {
    TlirgradientPanel panel;
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    PaintCounter counter;
    panel.installEventFilter(&counter);
    const struct {
        const char *name;
        std::function<void()> same, other;
    } setters[] = {
        {"BeginColor", [&] { panel.setBeginColor(panel.BeginColor()); },
         [&] { panel.setBeginColor(Qt::red); }},
        {"EndColor", [&] { panel.setEndColor(panel.EndColor()); }, [&] { panel.setEndColor(Qt::blue); }},
        {"Caption", [&] { panel.setCaption(panel.Caption()); }, [&] { panel.setCaption("x"); }},
    };
    for (const auto &s : setters) {
        SCOPED_TRACE(s.name);
        QApplication::processEvents();
        counter.count = 0;
        s.same();
        QApplication::processEvents();
        EXPECT_EQ(counter.count, 0);
        s.other();
        QApplication::processEvents();
        EXPECT_GE(counter.count, 1);
    }
    EXPECT_EQ(panel.BeginColor(), QColor(Qt::red));
    EXPECT_EQ(panel.EndColor(), QColor(Qt::blue));
}

TEST(TlirgradientPanel, MouseHandlersRaiseTheMouseEvents) {
    TlirgradientPanel panel;
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QSignalSpy down(&panel, &TlirgradientPanel::OnMouseDown);
    QSignalSpy move(&panel, &TlirgradientPanel::OnMouseMove);
    QSignalSpy up(&panel, &TlirgradientPanel::OnMouseUp);
    QTest::mousePress(&panel, Qt::LeftButton, Qt::ShiftModifier, QPoint(10, 20));
    QTest::mouseMove(&panel, QPoint(30, 40));
    QTest::mouseRelease(&panel, Qt::RightButton, Qt::NoModifier, QPoint(31, 41));
    ASSERT_EQ(down.count(), 1);
    EXPECT_EQ(down[0][0].value<Qt::MouseButton>(), Qt::LeftButton);
    EXPECT_EQ(down[0][1].value<Qt::KeyboardModifiers>(), Qt::ShiftModifier);
    EXPECT_EQ(down[0][2].toInt(), 10);
    EXPECT_EQ(down[0][3].toInt(), 20);
    ASSERT_GE(move.count(), 1);
    EXPECT_EQ(move.last()[1].toInt(), 30);
    EXPECT_EQ(move.last()[2].toInt(), 40);
    ASSERT_EQ(up.count(), 1);
    EXPECT_EQ(up[0][0].value<Qt::MouseButton>(), Qt::RightButton);
    EXPECT_EQ(up[0][2].toInt(), 31);
}

TEST(TlirgradientPanel, Screenshot) {
    QWidget host;
    host.resize(377, 160);
    TlirgradientPanel search(&host);
    search.setGeometry(0, 0, 377, 40);
    TlirgradientPanel information(&host);
    information.setBeginColor(clActiveCaption());
    information.setGeometry(0, 40, 377, 121);
    const QPixmap shot = host.grab();
    EXPECT_FALSE(shot.isNull());
    saveShot(shot, "lirgradpanel.png");
}
