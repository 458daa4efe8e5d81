#include "app/diagnostics_log.h"

#include "core/private_files.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace krv {

namespace {

QString flag(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

QString stamp(QDateTime const& utc) { return utc.toUTC().toString(Qt::ISODateWithMs); }

QString route(SessionFeatures const& session)
{
    if (!session.secureReady)
        return QString();
    return session.directActive ? QStringLiteral("P2P Direct") : QStringLiteral("Relay");
}

} // namespace

QByteArray DiagnosticsLog::sessionLine(QDateTime const& utc, SessionFeatures const& session, QString const& event)
{
    return QStringLiteral("%1 role=%2 route=%3 secure=%4 input=%5 reason=%6\n")
        .arg(stamp(utc), session.hosting ? QStringLiteral("host") : QStringLiteral("viewer"), route(session),
             flag(session.secureReady), flag(session.controlSession()), event)
        .toUtf8();
}

QByteArray DiagnosticsLog::consoleLine(QDateTime const& utc, ConsoleStateChange const& change)
{
    return QStringLiteral("%1 desktop=%2 pending_before=%3 pending_after=%4 secure_before=%5 secure_after=%6 "
                          "input_before=%7 input_after=%8\n")
        .arg(stamp(utc), change.desktop, flag(change.pendingBefore), flag(change.pendingAfter),
             flag(change.secureBefore), flag(change.secureAfter), flag(change.inputBefore), flag(change.inputAfter))
        .toUtf8();
}

void DiagnosticsLog::logSession(SessionFeatures const& session, QString const& event)
{
    append(QString::fromLatin1(kSessionFile), sessionLine(QDateTime::currentDateTimeUtc(), session, event),
           kSessionLimit);
}

void DiagnosticsLog::logConsole(ConsoleStateChange const& change)
{
    append(QString::fromLatin1(kConsoleFile), consoleLine(QDateTime::currentDateTimeUtc(), change), kConsoleLimit);
}

QString DiagnosticsLog::folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

bool DiagnosticsLog::append(QString const& name, QByteArray const& line, qint64 limit)
{
    // Both the folder and the files are this user's alone, a file found wider is narrowed.
    QString const dir = folder();
    if (dir.isEmpty() || !makeDataFolderPrivate(dir))
        return false;
    QString const path = dir + name;
    if (!makeFilePrivate(path))
        return false;
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append;
    if (QFileInfo(path).size() > limit)
        mode = QIODevice::WriteOnly | QIODevice::Truncate;
    QFile file(path);
    if (!file.open(mode))
        return false;
    return file.write(line) == line.size();
}

} // namespace krv
