// A scripted device for the stand-in central server's tests: a real P-256 key (mbedtls), a
// control WebSocket that trusts the test CA, an inbox of everything the server sent, and the
// device-first registration as one call.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QWebSocket;

namespace krv::test {

// A P-256 key pair.
class TestKey {
public:
    TestKey();
    ~TestKey();
    TestKey(TestKey const&) = delete;
    TestKey& operator=(TestKey const&) = delete;

    // The 91-byte SubjectPublicKeyInfo.
    QByteArray publicKey() const;
    QString fingerprint() const;
    // DER ECDSA over SHA-256 of data.
    QByteArray sign(QByteArray const& data) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Opens a wss:// socket that trusts only the given CA; false on failure or time-out.
bool openTestSocket(QWebSocket& socket, QUrl const& url, QString const& caFile);

class ScriptedDevice : public QObject {
    Q_OBJECT
public:
    explicit ScriptedDevice(QObject* parent = nullptr);
    ~ScriptedDevice() override;

    bool open(QUrl const& controlUrl, QString const& caFile);
    void close();
    bool connected() const;
    QWebSocket& socket();

    // Sends a request with a fresh request id (returned); type and version are added.
    QString send(QString const& type, QJsonObject body = {});
    void sendRaw(QByteArray const& text);
    // The first message of `type` received (removed from the inbox), or an empty object.
    QJsonObject waitFor(QString const& type, int timeoutMs = 10000);
    // The first message answering `requestId`, whatever its type.
    QJsonObject waitForReply(QString const& requestId, int timeoutMs = 10000);
    // True when no message of `type` arrives within the time.
    bool quietFor(QString const& type, int timeoutMs);
    QList<QJsonObject> inbox() const;
    // The order in which message types arrived since open.
    QStringList arrivals() const;

    // The payload it sends: features on by default, hardware empty.
    QJsonObject payload;
    QByteArray payloadBytes() const;
    TestKey& key();
    void replaceKey();

    // "device_begin" with a key and payload (its own by default); the reply.
    QJsonObject begin(QByteArray const& publicKey, QByteArray const& payloadJson);
    QJsonObject begin() { return begin(key().publicKey(), payloadBytes()); }
    // "device_prove" (or "identity_prove") with a nonce and a signature; the reply.
    QJsonObject prove(QString const& nonce, QByteArray const& signature,
                      QString const& type = QStringLiteral("device_prove"));

    // hello, device_begin, device_challenge, device_prove; the reply to device_prove.
    QJsonObject register_();
    // register_() that must end in "registered"; the id or empty.
    QString enroll();
    QString id() const { return id_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    QString id_;
};

// The "type" and the error "code" of a message.
QString type(QJsonObject const& message);
QString code(QJsonObject const& message);
// The statement a challenge asks to sign: its "message" decoded.
QByteArray statementOf(QJsonObject const& challenge);

// The standard payload of a Windows host with every feature.
QJsonObject fullPayload();

} // namespace krv::test
