// KorvaneRelay as a child process of a test: started with its arguments, its console read as it
// comes, killed when the test lets go of it.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTest>

namespace krv::test {

inline QString relayProgram() { return QStringLiteral(KRV_BINARY_DIR "/relay/KorvaneRelay"); }

// A loopback port that was free a moment ago.
inline quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

inline bool portIsHeld(quint16 port)
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, port);
}

class RelayProcess {
public:
    static constexpr int kStartMs = 10000;

    explicit RelayProcess(QStringList const& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(relayProgram(), arguments);
    }
    ~RelayProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kStartMs);
        }
    }
    RelayProcess(RelayProcess const&) = delete;
    RelayProcess& operator=(RelayProcess const&) = delete;

    bool waitForLine(QByteArray const& line)
    {
        return QTest::qWaitFor(
                   [this, &line] {
                       console_ += process_.readAllStandardError();
                       return console_.contains(line) || process_.state() == QProcess::NotRunning;
                   },
                   kStartMs) &&
               console_.contains(line);
    }
    bool waitForExit() { return process_.waitForFinished(kStartMs); }
    int exitCode() const { return process_.exitCode(); }
    QByteArray console()
    {
        console_ += process_.readAllStandardError();
        return console_;
    }
    bool running() const { return process_.state() == QProcess::Running; }
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
    QByteArray console_;
};

} // namespace krv::test
