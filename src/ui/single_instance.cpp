#include "ui/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStorageInfo>

namespace tarn {

SingleInstance::SingleInstance(const QString& data_dir, QObject* parent)
    : QObject(parent), _data_dir(data_dir), _lock(QDir(data_dir).filePath(QStringLiteral("tarn.lock"))) {
    // Staleness by age would let a second instance in during a long quiet run; only a dead
    // owner makes the lock stale.
    _lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::server_name(const QString& data_dir) {
    // The same folder reached through a link must give the same name, as it gives the same lock.
    QString canonical = QFileInfo(data_dir).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = QFileInfo(data_dir).absoluteFilePath();
#ifdef Q_OS_WIN
    // Letter case names no other folder here, and the canonical path keeps the case it was given.
    canonical = canonical.toCaseFolded();
#endif
    const QByteArray hash =
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return QStringLiteral("tarn-%1").arg(QString::fromLatin1(hash));
}

SingleInstance::Claim SingleInstance::acquire() {
    if (_lock.tryLock(0))
        return Claim::Acquired;
    if (_lock.error() != QLockFile::LockFailedError)
        return Claim::Failed;
    // tryLock already takes over from a dead owner it can recognise by its process id; this also
    // catches an id reused by another program, since a live owner keeps the file locked.
    if (_lock.removeStaleLockFile() && _lock.tryLock(0))
        return Claim::Acquired;
    return _lock.error() == QLockFile::LockFailedError ? Claim::HeldByOther : Claim::Failed;
}

QString SingleInstance::failure_text() const {
    const QStorageInfo storage(_data_dir);
    // A lock file holds a few bytes; a disk without room for them is full.
    if (storage.isValid() && storage.bytesAvailable() < 4096)
        return QStringLiteral("磁盘空间已满，无法锁定数据目录：%1")
            .arg(QDir::toNativeSeparators(lock_path()));
    if (_lock.error() == QLockFile::PermissionError)
        return QStringLiteral("没有写入数据目录的权限，无法锁定数据目录：%1")
            .arg(QDir::toNativeSeparators(lock_path()));
    return QStringLiteral("无法锁定数据目录：%1").arg(lock_path());
}

QString SingleInstance::lock_path() const {
    return QDir(_data_dir).filePath(QStringLiteral("tarn.lock"));
}

bool SingleInstance::notify_running_instance() {
    QLocalSocket socket;
    socket.connectToServer(server_name(_data_dir));
    if (!socket.waitForConnected(5000))
        return false;
    socket.write("show\n");
    socket.waitForBytesWritten(5000);
    // The owner answers from its event loop, which may still be busy starting up.
    const bool answered = socket.waitForReadyRead(5000) && socket.readAll().startsWith("ok");
    socket.disconnectFromServer();
    return answered;
}

void SingleInstance::listen() {
    _server = new QLocalServer(this);
    const QString name = server_name(_data_dir);
    QLocalServer::removeServer(name);
    _server->listen(name);
    connect(_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = _server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                socket->readAll();
                socket->write("ok\n");
                socket->flush();
                emit show_requested();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

} // namespace tarn
