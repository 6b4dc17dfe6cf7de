/*
 * Lets one process per name and user be the primary and hands the text of later starts over to it.
 * A lock file decides who is primary, and a local socket in the same runtime folder carries the
 * text. SendToPrimary sends the text with a closing zero byte; in the primary, onNewConnection
 * gathers the bytes, answers with one byte and passes the decoded text to deliver. Texts that come
 * before SetReceiver wait in pending_ and are then passed on in order. Receiving needs a
 * successful BecomePrimary and a running event loop.
 */
#include "main/singleinstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <unistd.h>

namespace {
// A client that sends nothing, or never its end, is dropped after this long.
constexpr int kReadTimeoutMs = 2000;
constexpr char kAnswer = '1';
} // namespace

namespace singleinstance {

QString HandOverText(const QByteArray &bytes) {
    // Only what stands before the first zero byte counts; without one, all bytes are taken.
    const int nul = bytes.indexOf('\0');
    QString text = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    if (text.size() > kMaxHandOverChars) {
        text.truncate(kMaxHandOverChars);
        // A surrogate pair cut in two leaves no half character behind.
        if (text.back().isHighSurrogate())
            text.chop(1);
    }
    return text;
}

QString RuntimeFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath() + QStringLiteral("/nyrvo-") + QString::number(::getuid());
    QDir().mkpath(folder);
    // Set on every call, because mkpath leaves the permissions of an existing folder alone.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder;
}

} // namespace singleinstance

TSingleInstance::TSingleInstance(const QString &name, QObject *parent) : QObject(parent), name_(name) {}

TSingleInstance::~TSingleInstance() {
    // The server closes before the lock is released, so a successor that gets the lock does not
    // meet this one still listening.
    if (server_)
        server_->close();
    if (lock_)
        lock_->unlock();
}

QString TSingleInstance::LockFileName() const {
    return singleinstance::RuntimeFolder() + QStringLiteral("/") + name_ + QStringLiteral(".lock");
}

QString TSingleInstance::ServerName() const {
    return singleinstance::RuntimeFolder() + QStringLiteral("/") + name_ + QStringLiteral(".socket");
}

bool TSingleInstance::BecomePrimary() {
    if (primary_)
        return true;
    lock_ = std::make_unique<QLockFile>(LockFileName());
    // Only a holder that is gone makes a lock stale, never its age.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return false;
    }
    primary_ = true;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours, so a socket file left behind belongs to a process that is gone.
    QLocalServer::removeServer(ServerName());
    connect(server_, &QLocalServer::newConnection, this, &TSingleInstance::onNewConnection);
    server_->listen(ServerName());
    return true;
}

void TSingleInstance::onNewConnection() {
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        socket->setReadBufferSize(singleinstance::kMaxHandOverBytes);
        auto *buffer = new QByteArray;
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        QPointer<QLocalSocket> guard(socket);
        auto done = std::make_shared<bool>(false);
        // Runs on the end of the text, a disconnect or the timeout; the shared flag lets only the
        // first one act and free the buffer. Bytes that came before a disconnect or timeout are
        // still delivered.
        auto finish = [this, socket, buffer, done] {
            if (*done)
                return;
            *done = true;
            const QByteArray bytes = *buffer;
            delete buffer;
            if (!bytes.isEmpty()) {
                // The answer goes out before the delivery, so the sender does not wait for the
                // receiver's work.
                socket->write(&kAnswer, 1);
                socket->flush();
                deliver(singleinstance::HandOverText(bytes));
            }
            finishConnection(socket);
        };
        connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, done, finish] {
            if (*done)
                return;
            const qint64 room = singleinstance::kMaxHandOverBytes - buffer->size();
            buffer->append(socket->read(room));
            if (buffer->contains('\0') || buffer->size() >= singleinstance::kMaxHandOverBytes)
                finish();
        });
        connect(socket, &QLocalSocket::disconnected, socket, finish);
        connect(timer, &QTimer::timeout, socket, finish);
        timer->start(kReadTimeoutMs);
        // Bytes that arrived before the connections above were made would otherwise raise no
        // signal.
        if (socket->bytesAvailable() > 0)
            emit socket->readyRead();
    }
}

void TSingleInstance::finishConnection(QLocalSocket *socket) {
    socket->disconnectFromServer();
    // Deleted later, because this can run inside one of the socket's own signals.
    socket->deleteLater();
}

void TSingleInstance::deliver(const QString &text) {
    if (receiver_)
        receiver_(text);
    else
        pending_.append(text);
}

void TSingleInstance::SetReceiver(std::function<void(const QString &)> receiver) {
    receiver_ = std::move(receiver);
    if (!receiver_)
        return;
    // Copied and cleared first, so a receiver that comes back here does not get the same texts
    // twice.
    const QStringList kept = pending_;
    pending_.clear();
    for (const QString &text : kept)
        receiver_(text);
}

bool TSingleInstance::SendToPrimary(const QString &name, const QString &text, int retryMs) {
    TSingleInstance names(name);
    const QString server = names.ServerName();
    QByteArray payload = text.toUtf8();
    // Even an empty text sends this one byte, so it is still delivered and answered.
    payload.append('\0');
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(server);
        if (socket.waitForConnected(200)) {
            socket.write(payload);
            if (socket.waitForBytesWritten(kReadTimeoutMs)) {
                while (socket.bytesAvailable() == 0 && socket.state() == QLocalSocket::ConnectedState &&
                       socket.waitForReadyRead(kReadTimeoutMs)) {
                }
                char answer = 0;
                // Only the answer byte counts as success; anything else sends the whole text again
                // on a new socket.
                if (socket.read(&answer, 1) == 1 && answer == kAnswer)
                    return true;
            }
        }
        // Tested after a try, so a retryMs of 0 still makes one.
        if (clock.elapsed() >= retryMs)
            return false;
        QThread::msleep(100);
    }
}
