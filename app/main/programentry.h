// The program entry: one instance per executable name and user, the application-wide error box,
// the splash window and the main window, then the message loop.
#pragma once

#include <QApplication>
#include <QString>

#include <functional>

namespace programentry {

// The text of the error box for an exception nobody caught.
QString AppExceptionText(const QString &message);
// Shows that box (error icon, one OK button); the program goes on.
void AppException(const QString &message);
// Where the box goes; tests record instead of showing. An empty function restores the box.
void SetAppExceptionSink(std::function<void(const QString &text)> sink);

// A feed address handed to the program: a leading "feed://" or "feed:" (any case) is the desktop
// link's scheme and is cut off; anything else stays as it is.
QString StripFeedScheme(const QString &address);

// The whole program: returns its exit code.
int RunProgram(int argc, char **argv);

} // namespace programentry

// The application object: an exception that leaves an event handler is shown, not fatal.
class TNyrvoApplication : public QApplication {
    Q_OBJECT
public:
    TNyrvoApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};
