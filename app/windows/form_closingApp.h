// The small window shown while the program stops its workers: one bar that the engine's stop moves.
#pragma once

#include <QWidget>

#include "windows/formengine.h"

class QProgressBar;

class TformClosingApp : public QWidget {
    Q_OBJECT
public:
    explicit TformClosingApp(QWidget *owner, TFormEngine engine);

    // Sets the bar and lets pending events run, so the window repaints while the stop waits.
    void SetProgress(int maximum, int position);
    // Bottom right of the available area, 35 pixels from its right and bottom edges.
    void PlaceOnScreen();

    QProgressBar *ProgressBar1;

private:
    TFormEngine FEngine;
};
