/*
 * Shows a progress bar in a small window near the screen's bottom right corner while the program
 * shuts down. It has no timer or thread of its own: the bar moves when SetProgress is called,
 * which also runs the pending events. As these are widgets, the calls belong on the GUI thread.
 */
#include "windows/form_closingApp.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

TformClosingApp::TformClosingApp(QWidget *owner, TFormEngine engine)
    // A tool window on top with a title and no title-bar buttons.
    : QWidget(owner, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      FEngine(engine) {
    setObjectName("formClosingApp");
    // Closing the window only hides it, so pointers to it stay valid until it is deleted.
    setAttribute(Qt::WA_DeleteOnClose, false);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setTextVisible(false);
    // An empty bar; a range of 0 to 0 would make Qt show a busy indicator instead.
    ProgressBar1->setRange(0, 1);
    ProgressBar1->setValue(0);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(ProgressBar1);
    resize(300, 40);
    setWindowTitle(
        formengine::TranslateText(FEngine, "TformClosingApp", "0000FA6A8D4", "Closing ...please wait"));
    PlaceOnScreen();
}

void TformClosingApp::PlaceOnScreen() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = frameGeometry().size();
    // For an area of 1920 x 1040 at 0,0 and a frame of 300 x 40 the corner is at 1585,965. Adding
    // the area's own origin allows for a panel at the left or top.
    move(area.x() + area.width() - 35 - size.width(), area.y() + area.height() - 35 - size.height());
}

void TformClosingApp::SetProgress(int maximum, int position) {
    // At least 1, to stay clear of the busy indicator; the position is clamped to the same limit,
    // because QProgressBar ignores values outside its range. Maximum 0 with position 3 gives a
    // full bar, 1 of 1.
    ProgressBar1->setMaximum(std::max(maximum, 1));
    ProgressBar1->setValue(std::clamp(position, 0, std::max(maximum, 1)));
    // Input is left alone: the window it would reach is already hidden.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
