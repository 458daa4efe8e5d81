// A scripted central server for the client's tests: a TLS WebSocket server on loopback with a
// test CA made by the openssl CLI. It answers the connection and registration steps from a
// configurable script and records every message, so that each test changes only the step it
// is about.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>

namespace krv::test {

// A test CA and a server certificate for 127.0.0.1 signed by it, plus a second, self-signed
// certificate that no client trusts.
class TestCertificates {
public:
    bool make(QString& error);
    QString caFile() const { return dir_.filePath(QStringLiteral("ca.pem")); }
    QString dir() const { return dir_.path(); }
    QSslCertificate serverCertificate(bool trusted) const;
    QSslKey serverKey(bool trusted) const;

private:
    QTemporaryDir dir_;
};

class ScriptedCentral : public QObject {
public:
    // What the script answers by itself; each reply can be replaced or switched off.
    struct Script {
        bool answerHello = true;
        QJsonObject hello;            // the server hello's fields
        bool answerDeviceBegin = true;
        bool answerProve = true;
        QJsonObject registered;       // the "registered" fields
        bool answerHeartbeat = true;
        bool answerPresence = true;
        QString presenceAckStatus;    // empty: echo the requested status
        QString assignedId = QStringLiteral("123456789");
    };

    explicit ScriptedCentral(TestCertificates const& certificates, bool trusted = true);
    ~ScriptedCentral() override;

    bool listen();
    QString controlUrl() const;
    Script script;
    // Called for each message before the script; return true to take it over.
    std::function<bool(QJsonObject const&)> interceptor;

    QList<QJsonObject> received;
    int connections = 0;
    QWebSocket* socket() const { return current_; }

    // Sends a reply to `request` (request_id echoed unless `body` sets its own).
    void reply(QJsonObject const& request, QJsonObject body);
    void sendObject(QJsonObject const& body);
    void sendText(QString const& text);
    void sendBinary(QByteArray const& bytes);
    void dropClient();
    void setListening(bool on);

    int count(QString const& type) const;
    QJsonObject last(QString const& type) const;
    // Waits until `n` messages of `type` arrived; returns the last one (empty on time-out).
    QJsonObject waitFor(QString const& type, int n = 1, int timeoutMs = 20000);

    static QJsonObject deviceFirstHello();
    static QJsonObject fullRegistered();

private:
    void onMessage(QString const& text);
    void handle(QJsonObject const& message);

    QWebSocketServer server_;
    QWebSocket* current_ = nullptr;
    quint16 port_ = 0;
};

} // namespace krv::test
