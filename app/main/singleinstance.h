// One running instance per executable file name and user. The first start holds a lock file and
// listens on an owner-only local socket; a later start hands its first argument (or
// "restoreapplication") to it and ends. The socket listens before the main window exists: texts that
// arrive meanwhile are kept and given to the window once it takes them.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace singleinstance {

// What a second start sends when it has no argument.
inline constexpr const char *kRestoreApplication = "restoreapplication";
// Characters of a hand-over that are taken; a longer text is cut.
inline constexpr int kMaxHandOverChars = 1000;
// Bytes a connection may deliver: the most 1000 UTF-8 characters can take, and the NUL.
inline constexpr int kMaxHandOverBytes = 4 * kMaxHandOverChars + 1;

// The text of a hand-over's bytes: up to the first NUL, invalid UTF-8 replaced, at most 1000 characters.
QString HandOverText(const QByteArray &bytes);
// The folder that holds the lock and the socket: the user's runtime folder.
QString RuntimeFolder();

} // namespace singleinstance

class TSingleInstance : public QObject {
    Q_OBJECT
public:
    // name: the executable's file name, which the lock and the socket are named after.
    explicit TSingleInstance(const QString &name, QObject *parent = nullptr);
    ~TSingleInstance() override;

    QString LockFileName() const;
    QString ServerName() const;

    // Takes the lock (a lock left by a process that is gone is taken over) and starts listening.
    // False when another running process holds the lock.
    bool BecomePrimary();
    bool IsPrimary() const { return primary_; }

    // Second start: connects to the running instance, retrying for up to retryMs (the instance may
    // still be starting), sends the text and waits for its answer. True when the instance took it.
    static bool SendToPrimary(const QString &name, const QString &text, int retryMs = 2000);

    // The receiver of hand-overs (the main window's WMCopyData). Texts kept until now are handed
    // to it at once, in their order of arrival.
    void SetReceiver(std::function<void(const QString &)> receiver);
    // Hand-overs that arrived while no receiver was set.
    QStringList Pending() const { return pending_; }

private:
    void onNewConnection();
    void finishConnection(QLocalSocket *socket);
    void deliver(const QString &text);

    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer *server_ = nullptr;
    bool primary_ = false;
    std::function<void(const QString &)> receiver_;
    QStringList pending_;
};
