#include "app/activation_channel.h"

#include "platform/current_user.h"
#include "platform/socket_owner.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QStandardPaths>
#include <QTimer>
#include <QVariant>

namespace krv {
namespace {

QString const kNamePattern = QStringLiteral("Korvane-ui-v1-%1-%2");
constexpr int kHashDigits = 24;
constexpr int kMaxPendingConnections = 4;
// One request byte is all a connection may send; the buffer holds two so that more is seen.
constexpr qint64 kReadBufferSize = 2;
// No connection lives longer than this on the server.
constexpr int kConnectionLifetimeMs = 1000;
// The client's waits: at most 800 ms in all on the starting program's GUI thread.
constexpr int kConnectWaitMs = 200;
constexpr int kWriteWaitMs = 200;
constexpr int kAnswerWaitMs = 400;
QByteArray const kRequest = QByteArrayLiteral("S");
QByteArray const kAnswer = QByteArrayLiteral("OK");
char const* const kHandledProperty = "handled";
QString const kRuntimeFolderRefused =
    QStringLiteral("Агент не запущен: папка %1 не принадлежит этому пользователю или открыта другим "
                   "пользователям. Канал активации работает только в личной папке: задайте XDG_RUNTIME_DIR "
                   "с правами 0700.");

QString runtimeFolder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

void handle(QLocalSocket* socket, std::function<bool()> const& activate)
{
    if (socket->property(kHandledProperty).toBool() || socket->bytesAvailable() <= 0)
        return;
    socket->setProperty(kHandledProperty, true);
    if (socket->readAll() == kRequest && activate()) {
        socket->write(kAnswer);
        socket->flush();
    }
    socket->disconnectFromServer();
}

} // namespace

QString activationServerName(QString const& homePath, unsigned long sessionId)
{
    QByteArray const digest =
        QCryptographicHash::hash(homePath.toCaseFolded().toUtf8(), QCryptographicHash::Sha256).toHex();
    return kNamePattern.arg(QString::fromLatin1(digest.left(kHashDigits))).arg(sessionId);
}

QString activationSocketPath(QString const& name)
{
    QString const folder = runtimeFolder();
    if (!folderPrivateToCurrentUser(folder))
        return {};
    return folder + QLatin1Char('/') + name;
}

QString runtimeFolderRefusal()
{
    QString folder = runtimeFolder();
    if (folderPrivateToCurrentUser(folder))
        return {};
    // Qt names no folder when it refuses its own fallback under the temporary folder.
    if (folder.isEmpty())
        folder = QDir::tempPath() + QStringLiteral("/runtime-") + currentUserName();
    return kRuntimeFolderRefused.arg(QDir::toNativeSeparators(folder));
}

bool listenActivation(QLocalServer& server, QString const& name, QObject* context,
                      std::function<bool()> activate)
{
    QString const path = activationSocketPath(name);
    if (path.isEmpty())
        return false;
    // Only the agent, which holds the lock, listens on this name: a socket of this user found
    // here is what a killed agent left behind. Anything else is not ours to replace.
    if (pathExists(path) && !(socketOwnedByCurrentUser(path) && QLocalServer::removeServer(path)))
        return false;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    server.setMaxPendingConnections(kMaxPendingConnections);
    if (!server.listen(path))
        return false;
    // Read and write for the owner only; the folder is private as well.
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        server.close();
        return false;
    }
    QObject::connect(&server, &QLocalServer::newConnection, context, [&server, context, activate] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            socket->setParent(context);
            socket->setReadBufferSize(kReadBufferSize);
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(kConnectionLifetimeMs, socket, [socket] { socket->disconnectFromServer(); });
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, activate] { handle(socket, activate); });
            handle(socket, activate);
        }
    });
    return true;
}

bool requestActivation(QString const& name)
{
    QString const path = activationSocketPath(name);
    if (path.isEmpty() || !socketOwnedByCurrentUser(path))
        return false;
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kConnectWaitMs))
        return false;
    if (socket.write(kRequest) != kRequest.size())
        return false;
    if (socket.bytesToWrite() > 0 && !socket.waitForBytesWritten(kWriteWaitMs))
        return false;
    if (socket.bytesAvailable() <= 0)
        socket.waitForReadyRead(kAnswerWaitMs);
    return socket.readAll() == kAnswer;
}

} // namespace krv
