// Runs the stand-in central server KorvaneDevCentral for a test: on loopback, on a port it
// picks itself, with a fresh test CA and a database file in a private folder.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace krv::test {

class DevCentralProcess {
public:
    DevCentralProcess();
    ~DevCentralProcess();
    DevCentralProcess(DevCentralProcess const&) = delete;
    DevCentralProcess& operator=(DevCentralProcess const&) = delete;

    // Makes the test CA on the first call, then starts the server with its certificate, the
    // database file of this instance and `extraArguments` (test switches such as
    // "--fault", "hello:busy:1" or "--session-ttl", "5"). Waits until it listens.
    bool start(QStringList const& extraArguments = {}, QString* error = nullptr);
    // More IP addresses for the server certificate (e.g. a network namespace's 10.77.0.2); must
    // be set before the first start, which makes the CA.
    void setCertificateAddresses(QStringList addresses) { certificateAddresses_ = std::move(addresses); }

    // Stops the server (SIGTERM, then SIGKILL); the CA and database stay.
    void stop();
    // Stops and starts again with the same arguments, CA and database (a new port).
    bool restart(QString* error = nullptr);
    bool running() const;

    quint16 port() const { return port_; }
    // The server's process id, 0 when it is not running.
    qint64 pid() const;
    // wss://127.0.0.1:PORT/korvane/v1/control and .../relay
    QUrl controlUrl() const;
    QUrl relayUrl() const;
    // The PEM CA certificate that signed the server's certificate (for KORVANE_CA_FILE).
    QString caFile() const;
    QString databaseFile() const;
    // A private folder for the test's own files; it lives as long as this object.
    QString folder() const { return folder_.path(); }

    // Runs the program's --mint-recovery against the database and returns the printed code.
    QString mintRecoveryCode(QString const& deviceId, QString* error = nullptr);

    // Everything the server wrote on standard error so far (one line per event).
    QByteArray log();

    // Sets KORVANE_CENTRAL_URL and KORVANE_CA_FILE in this process for the client under test.
    void exportEnvironment() const;

    static QString programPath();

private:
    bool makeCa(QString* error);

    QTemporaryDir folder_;
    std::unique_ptr<QProcess> process_;
    QStringList arguments_;
    QStringList certificateAddresses_;
    quint16 port_ = 0;
    bool caReady_ = false;
    QByteArray log_;
};

} // namespace krv::test
