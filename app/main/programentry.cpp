/*
 * Runs the program from its arguments to its exit code and turns exceptions from event handlers
 * into a message. RunProgram makes the application object, then asks whether this is the first
 * instance; a later one passes its argument on and ends. The first builds the main window, starts
 * it and enters the event loop. The application's notify catches what handlers throw and gives it
 * to AppException, which uses the installed sink or else a message box.
 */
#include "main/programentry.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "WebBrowserFix.h"
#include "kelpo_Utilities.h"
#include "main/mainwindow.h"
#include "main/singleinstance.h"
#include "translatorClass.h"
#include "windows/form_splashscreen_unit.h"
#include "windows/form_unreadupdateprogress.h"

namespace {

std::function<void(const QString &)> &appExceptionSink() {
    // A local static is built on first use, so a sink can be set at any time; the reference lets
    // the setter assign to it.
    static std::function<void(const QString &)> sink;
    return sink;
}

QString text(const char *id, const char *english) {
    return QString::fromStdString(translatorClass::translatestring(id, english));
}

QString executableName() {
    // With an error code the read doesn't throw; a failure gives an empty name and the fixed one
    // is used.
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    return QString::fromStdString(exe.empty() ? std::string("nyrvo") : exe);
}

} // namespace

namespace programentry {

QString AppExceptionText(const QString &message) {
    return text("0000DA7FC1D", "A error occured in program") + QStringLiteral("\r\n\r\n") + message;
}

void AppException(const QString &message) {
    const QString shown = AppExceptionText(message);
    // An installed sink replaces the box, which would block until closed. Setting an empty
    // function brings the box back.
    if (appExceptionSink()) {
        appExceptionSink()(shown);
        return;
    }
    QMessageBox box(QMessageBox::Critical, QString(), shown, QMessageBox::Ok);
    box.exec();
}

void SetAppExceptionSink(std::function<void(const QString &text)> sink) {
    appExceptionSink() = std::move(sink);
}

QString StripFeedScheme(const QString &address) {
    return QString::fromStdString(std::string(kelpo::CutFeedScheme(address.toStdString())));
}

int RunProgram(int argc, char **argv) {
    WebBrowserFix::PrepareBeforeApplication();
    const QString name = executableName();
    const QString argument = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    // The application object first: the socket of the running instance needs its event loop.
    TNyrvoApplication app(argc, argv);
    TSingleInstance instance(name);
    if (!instance.BecomePrimary()) {
        // Only the first argument is handed over; without one, the running instance is sent the
        // restore request.
        const bool sent = TSingleInstance::SendToPrimary(
            name, argument.isEmpty() ? QString::fromLatin1(singleinstance::kRestoreApplication) : argument);
        if (!sent && argument.isEmpty()) {
            const QString message = text("0000FEE21B1", "Another instance of program is running!");
            std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
            std::fflush(stderr);
            QMessageBox box(QMessageBox::Information, QString(), message, QMessageBox::Ok);
            box.exec();
        }
        return 0;
    }

    // The window frees the splash at the end of its start-up; what is left is freed here.
    QPointer<Tform_splashscreen> splash = new Tform_splashscreen(nullptr);
    splash->setPicture(Tform_splashscreen::DefaultPicture(QStringLiteral("3.09")));
    QApplication::setApplicationDisplayName(text("000089A277E", "Starting..."));

    TStartupContext context;
    for (int i = 1; i < argc; ++i)
        context.arguments << QString::fromLocal8Bit(argv[i]);
    int exitCode = 0;
    {
        // The inner block destroys the window before the splash is deleted and while the
        // application object still exists.
        Tform_Main form(context);
        form.SetSplash(splash);
        // The run's one unread-count progress window: a full recount shows it, until then it stays hidden.
        form.form_unreadupdateprogress = new Tform_unreadupdateprogress(&form);
        if (!form.FormCreate()) {
            exitCode = form.ExitCode();
        } else {
            form.ShowAfterStartup();
            form.StartSessionServices();
            // Hand-overs that came during the start-up are given to the window now.
            instance.SetReceiver([&form](const QString &payload) { form.WMCopyData(payload); });
            exitCode = app.exec();
        }
    }
    delete splash.data();
    return exitCode;
}

} // namespace programentry

TNyrvoApplication::TNyrvoApplication(int &argc, char **argv) : QApplication(argc, argv) {}

// Exceptions must not pass through Qt's event loop, so they end here. The event counts as
// unhandled and the loop goes on.
bool TNyrvoApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        programentry::AppException(QString::fromStdString(e.what()));
    } catch (...) {
        programentry::AppException(QStringLiteral("Unknown error"));
    }
    return false;
}
