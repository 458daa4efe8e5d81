/*
 * Runs the central server program as a child process and keeps what its successive runs share in
 * one temporary folder: the certificates and the database. start() makes the CA if needed,
 * launches the program and reads its standard output until a line names the port, which the URLs
 * are then built from. stop() ends the process but keeps the folder, the arguments and the
 * collected log, so restart() can bring up a server with the same state on another port.
 */
#include "tests/support/devcentral_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

namespace krv::test {
namespace {

// Used twice by start(), once for the launch and once for the wait for the port, so the two
// together may take up to 30 s.
constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kToolTimeoutMs = 30000;

void setError(QString* error, QString const& text)
{
    if (error != nullptr)
        *error = text;
}

} // namespace

DevCentralProcess::DevCentralProcess() = default;

// The server is stopped here, before the members go, because destroying folder_ removes the files
// it works on.
DevCentralProcess::~DevCentralProcess()
{
    stop();
}

QString DevCentralProcess::programPath()
{
    return QStringLiteral(KRV_DEVCENTRAL_PROGRAM);
}

QString DevCentralProcess::caFile() const
{
    return folder_.filePath(QStringLiteral("ca/ca.pem"));
}

QString DevCentralProcess::databaseFile() const
{
    return folder_.filePath(QStringLiteral("devices.sqlite"));
}

qint64 DevCentralProcess::pid() const
{
    return running() ? process_->processId() : 0;
}

// port_ is 0 until start() has succeeded and again after stop(), so take the URL only while the
// server is up, and anew after each restart.
QUrl DevCentralProcess::controlUrl() const
{
    return QUrl(QStringLiteral("wss://127.0.0.1:%1/korvane/v1/control").arg(port_));
}

QUrl DevCentralProcess::relayUrl() const
{
    return QUrl(QStringLiteral("wss://127.0.0.1:%1/korvane/v1/relay").arg(port_));
}

bool DevCentralProcess::running() const
{
    return process_ && process_->state() == QProcess::Running;
}

bool DevCentralProcess::makeCa(QString* error)
{
    if (caReady_)
        return true;
    QProcess tool;
    tool.start(QStringLiteral(KRV_MAKE_TEST_CA), QStringList{folder_.filePath(QStringLiteral("ca"))} + certificateAddresses_);
    if (!tool.waitForFinished(kToolTimeoutMs) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        setError(error, QStringLiteral("make-test-ca failed: ") + QString::fromLocal8Bit(tool.readAllStandardError()));
        return false;
    }
    // Set only on success, so a failed run of the tool is tried again at the next start.
    caReady_ = true;
    return true;
}

bool DevCentralProcess::start(QStringList const& extraArguments, QString* error)
{
    if (!folder_.isValid()) {
        setError(error, QStringLiteral("no temporary folder"));
        return false;
    }
    stop();
    if (!makeCa(error))
        return false;
    // Only the caller's arguments are kept; restart() passes them through start() again, which
    // adds the fixed ones anew.
    arguments_ = extraArguments;
    QStringList arguments{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                          QStringLiteral("--cert"), folder_.filePath(QStringLiteral("ca/server.pem")),
                          QStringLiteral("--key"), folder_.filePath(QStringLiteral("ca/server.key"))};
    // A --db from the caller replaces the default, but databaseFile() goes on naming the default.
    if (!extraArguments.contains(QStringLiteral("--db")))
        arguments << QStringLiteral("--db") << databaseFile();
    arguments << extraArguments;
    process_ = std::make_unique<QProcess>();
    process_->setProgram(programPath());
    process_->setArguments(arguments);
    process_->start();
    if (!process_->waitForStarted(kStartTimeoutMs)) {
        setError(error, QStringLiteral("KorvaneDevCentral did not start"));
        return false;
    }
    QDeadlineTimer deadline(kStartTimeoutMs);
    QByteArray out;
    while (!deadline.hasExpired()) {
        // Buffered lines are checked first, since waitForReadyRead() waits for new data and would
        // sleep past a line already here.
        if (!process_->canReadLine() && !process_->waitForReadyRead(int(deadline.remainingTime())))
            break;
        while (process_->canReadLine()) {
            QByteArray const line = process_->readLine().trimmed();
            QList<QByteArray> const parts = line.split(' ');
            if (parts.size() == 3 && parts[0] == "listening") {
                bool ok = false;
                port_ = static_cast<quint16>(parts[2].toUInt(&ok));
                if (ok && port_ != 0)
                    return true;
            }
        }
    }
    log_ += process_->readAllStandardError();
    setError(error, QStringLiteral("KorvaneDevCentral did not listen: ") + QString::fromLocal8Bit(log_));
    stop();
    return false;
}

void DevCentralProcess::stop()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(kStopTimeoutMs)) {
            process_->kill();
            process_->waitForFinished(kStopTimeoutMs);
        }
    }
    // QProcess holds unread output itself, so it must be taken before the reset.
    log_ += process_->readAllStandardError();
    process_.reset();
    port_ = 0;
}

bool DevCentralProcess::restart(QString* error)
{
    QStringList const arguments = arguments_;
    stop();
    return start(arguments, error);
}

QString DevCentralProcess::mintRecoveryCode(QString const& deviceId, QString* error)
{
    QProcess tool;
    tool.start(programPath(), {QStringLiteral("--db"), databaseFile(), QStringLiteral("--mint-recovery"), deviceId});
    if (!tool.waitForFinished(kToolTimeoutMs) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        setError(error, QString::fromLocal8Bit(tool.readAllStandardError()));
        return {};
    }
    return QString::fromLatin1(tool.readAllStandardOutput().trimmed());
}

// Reading drains the process's buffer, so the text is added to log_ and later calls return it
// again, along with that of earlier runs.
QByteArray DevCentralProcess::log()
{
    if (process_)
        log_ += process_->readAllStandardError();
    return log_;
}

// The values are a snapshot: after a restart the port differs and this must be called again.
void DevCentralProcess::exportEnvironment() const
{
    qputenv("KORVANE_CENTRAL_URL", controlUrl().toString().toUtf8());
    qputenv("KORVANE_CA_FILE", QFile::encodeName(caFile()));
}

} // namespace krv::test
