// SIGTERM and SIGINT for the desktop program: the handler only writes the signal's number into a
// pipe; a socket notifier reads it on the user-interface thread, where the stop runs. Desktops
// without session management send SIGTERM at logout.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

class TStopSignals : public QObject {
    Q_OBJECT
public:
    explicit TStopSignals(std::function<void(int signal)> onSignal, QObject *parent = nullptr);
    ~TStopSignals() override;
    // Puts the handlers in place. The embedded engine takes both signals over at its first attach, so
    // this comes after the database is open. False when the pipe cannot be made.
    bool Install();
    // Restores the handlers found at Install.
    void Uninstall();

private:
    void readSignal();

    std::function<void(int)> FOnSignal;
    QSocketNotifier *FNotifier = nullptr;
    bool FInstalled = false;
};
