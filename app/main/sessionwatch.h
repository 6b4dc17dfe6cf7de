// Session changes of the desktop, as the codes the window's session handler takes: 1 connect,
// 2 disconnect, 7 lock, 8 unlock. Fed over D-Bus by logind's session (Active, LockedHint) and by
// the screen savers' ActiveChanged; without a bus nothing arrives. The slots are the source
// interface: the bus calls them, and so may anyone who has the facts another way.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace sessionwatch {
inline constexpr int cSessionConnect = 1;
inline constexpr int cSessionDisconnect = 2;
inline constexpr int cSessionLock = 7;
inline constexpr int cSessionUnlock = 8;
} // namespace sessionwatch

class TSessionWatch : public QObject {
    Q_OBJECT
public:
    explicit TSessionWatch(std::function<void(int code)> onChange, QObject *parent = nullptr);
    // Listens on the system bus (logind) and the session bus (screen savers). False when neither
    // bus answers; the watch then stays silent.
    bool ConnectToBuses();

public slots:
    // org.freedesktop.DBus.Properties.PropertiesChanged of org.freedesktop.login1.Session.
    void LogindPropertiesChanged(const QString &interfaceName, const QVariantMap &changed,
                                 const QStringList &invalidated);
    // org.freedesktop.ScreenSaver / org.gnome.ScreenSaver ActiveChanged.
    void ScreenSaverActiveChanged(bool active);

private:
    void setLocked(bool locked);
    void setActive(bool active);

    std::function<void(int)> FOnChange;
    // Two sources tell of one lock: each change is passed on once.
    int FLocked = -1; // -1 unknown
    int FActive = -1;
};
