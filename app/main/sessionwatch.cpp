/*
 * Reports changes of the desktop session, locked or unlocked and active or inactive, through one
 * callback. ConnectToBuses subscribes to logind on the system bus and to two screen saver services
 * on the session bus. Their signals end in setLocked and setActive, which remember the last state
 * and pass on changes only, so several sources may announce the same lock.
 */
#include "main/sessionwatch.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <unistd.h>

namespace {
constexpr const char *kLogindService = "org.freedesktop.login1";
constexpr const char *kLogindSession = "org.freedesktop.login1.Session";
constexpr const char *kProperties = "org.freedesktop.DBus.Properties";
} // namespace

TSessionWatch::TSessionWatch(std::function<void(int)> onChange, QObject *parent)
    : QObject(parent), FOnChange(std::move(onChange)) {}

// True if at least one subscription was made. The |= does not stop at the first success, so each
// source on a connected bus is tried.
bool TSessionWatch::ConnectToBuses() {
    bool any = false;
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        // The session of this process; logind answers "auto" with the caller's own.
        QString path = QStringLiteral("/org/freedesktop/login1/session/auto");
        QDBusInterface manager(kLogindService, QStringLiteral("/org/freedesktop/login1"),
                               QStringLiteral("org.freedesktop.login1.Manager"), system);
        if (manager.isValid()) {
            // If the call fails, the path keeps its "auto" form.
            const QDBusReply<QDBusObjectPath> reply =
                manager.call(QStringLiteral("GetSessionByPID"), static_cast<quint32>(::getpid()));
            if (reply.isValid())
                path = reply.value().path();
        }
        // The slot is named by its signature as text, so renaming it or changing its parameters
        // breaks the connection at run time, not at compile time.
        any |= system.connect(kLogindService, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                              SLOT(LogindPropertiesChanged(QString, QVariantMap, QStringList)));
    }
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        any |= session.connect(QStringLiteral("org.freedesktop.ScreenSaver"),
                               QStringLiteral("/org/freedesktop/ScreenSaver"),
                               QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"),
                               this, SLOT(ScreenSaverActiveChanged(bool)));
        any |=
            session.connect(QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"),
                            QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                            SLOT(ScreenSaverActiveChanged(bool)));
    }
    return any;
}

// The signal serves all interfaces of the object, hence the check of the name. One signal may
// carry both properties; activity is then reported before the lock.
void TSessionWatch::LogindPropertiesChanged(const QString &interfaceName, const QVariantMap &changed,
                                            const QStringList &) {
    if (interfaceName != QLatin1String(kLogindSession))
        return;
    // A property named only as invalidated carries no value: it is left for the next change.
    const auto active = changed.find(QStringLiteral("Active"));
    if (active != changed.end() && active->canConvert<bool>())
        setActive(active->toBool());
    const auto locked = changed.find(QStringLiteral("LockedHint"));
    if (locked != changed.end() && locked->canConvert<bool>())
        setLocked(locked->toBool());
}

void TSessionWatch::ScreenSaverActiveChanged(bool active) {
    setLocked(active);
}

// With LockedHint true, FLocked becomes 1 and the callback runs; a screen saver's
// ActiveChanged(true) after it finds 1 and ends here. The state is stored before the callback, so
// a nested call sees the new one.
void TSessionWatch::setLocked(bool locked) {
    if (FLocked == static_cast<int>(locked))
        return;
    FLocked = locked;
    if (FOnChange)
        FOnChange(locked ? sessionwatch::cSessionLock : sessionwatch::cSessionUnlock);
}

// Kept apart from the lock state: switching to another user's session can change this one alone.
void TSessionWatch::setActive(bool active) {
    if (FActive == static_cast<int>(active))
        return;
    FActive = active;
    if (FOnChange)
        FOnChange(active ? sessionwatch::cSessionConnect : sessionwatch::cSessionDisconnect);
}
