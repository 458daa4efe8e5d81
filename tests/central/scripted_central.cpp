/*
 * Plays the central server for client tests: a WebSocket server over TLS on the loopback address,
 * with certificates made on the spot by the openssl tool. The certificates must be made before the
 * server is constructed, because the constructor reads them from disk, and it must listen before
 * its URL is of use. Each text message from the current client is recorded, offered to the
 * interceptor, and otherwise answered as the script says. Waiting for a message runs the event
 * loop, which is also what lets the server receive and reply.
 */
#include "tests/central/scripted_central.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTest>

namespace krv::test {
namespace {

bool runOpenssl(QString const& dir, QStringList const& arguments, QString& error)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), arguments);
    // The exit code means something only after a normal exit, so a crash is tested first. A run
    // that exceeds 30 seconds counts as a failure too.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

// A file that can't be opened reads as empty, so a certificate or key built from it is null.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives two characters per byte: randomHex(32) is 64 characters long. The loop overwrites the
// whole uninitialized buffer.
QString randomHex(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    for (auto& b : data)
        b = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(data.toHex());
}

QString sha256Hex(QByteArray const& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Returns the decoded bytes. A field that is absent or not a string gives an empty array.
QByteArray base64Field(QJsonObject const& message, char const* name)
{
    return QByteArray::fromBase64(message.value(QLatin1String(name)).toString().toLatin1());
}

} // namespace

bool TestCertificates::make(QString& error)
{
    if (!dir_.isValid()) {
        error = QStringLiteral("no temporary folder");
        return false;
    }
    QString const d = dir_.path();
    QFile ext(dir_.filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // The client connects by IP address, so the address itself has to be among the certificate's
    // alternative names.
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    // Closing flushes the buffered text; openssl reads this file by name further down.
    ext.close();
    // With -nodes the private keys are written unencrypted, so serverKey can load them without a
    // passphrase.
    QStringList const ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The order matters: the CA comes first because signing server.csr reads ca.pem and ca.key,
    // and the first failure stops the chain. The rogue certificate signs itself but carries the
    // same address, so a client that trusts only ca.pem refuses it for its issuer and not for a
    // wrong name.
    return runOpenssl(d, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                             + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Korvane Test CA"},
                      error)
           && runOpenssl(d, QStringList{QStringLiteral("req")} + ec
                                + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                         error)
           && runOpenssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                         error)
           && runOpenssl(d, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                                + QStringList{"-keyout", "rogue.key", "-out", "rogue.pem", "-days", "2", "-subj",
                                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                         error);
}

QSslCertificate TestCertificates::serverCertificate(bool trusted) const
{
    return QSslCertificate(readFile(dir_.filePath(trusted ? QStringLiteral("server.pem") : QStringLiteral("rogue.pem"))),
                           QSsl::Pem);
}

// Takes the same flag as serverCertificate; the two must agree, or key and certificate don't
// belong together.
QSslKey TestCertificates::serverKey(bool trusted) const
{
    return QSslKey(readFile(dir_.filePath(trusted ? QStringLiteral("server.key") : QStringLiteral("rogue.key"))),
                   QSsl::Ec, QSsl::Pem);
}

ScriptedCentral::ScriptedCentral(TestCertificates const& certificates, bool trusted)
    : server_(QStringLiteral("scripted-central"), QWebSocketServer::SecureMode)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificates.serverCertificate(trusted));
    tls.setPrivateKey(certificates.serverKey(trusted));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(tls);
    // These are only starting values. handle reads script at each message, so a change takes
    // effect from the next one.
    script.hello = deviceFirstHello();
    script.registered = fullRegistered();
    connect(&server_, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(this);
            ++connections;
            if (current_)
                current_->abort();
            // One client counts at a time: a new connection aborts the previous one and takes its
            // place.
            current_ = socket;
            connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](QString const& text) {
                // A replaced socket may still deliver text; it is dropped so that received holds
                // only what came from the current client.
                if (socket == current_)
                    onMessage(text);
            });
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            // Deletion is deferred, so an old socket may go after its successor is in place. The
            // comparison keeps that from clearing the new current_.
            connect(socket, &QObject::destroyed, this, [this, socket] {
                if (current_ == socket)
                    current_ = nullptr;
            });
        }
    });
}

ScriptedCentral::~ScriptedCentral()
{
    if (current_)
        current_->abort();
    server_.close();
}

bool ScriptedCentral::listen()
{
    if (!server_.listen(QHostAddress::LocalHost, port_))
        return false;
    // Keeping the port makes a later listen ask for the same one, so a client can reconnect to the
    // URL it already has.
    port_ = server_.serverPort();
    return true;
}

// Switching off stops new connections but leaves the current socket alone; dropClient cuts that
// one.
void ScriptedCentral::setListening(bool on)
{
    if (on)
        listen();
    else
        server_.close();
}

QString ScriptedCentral::controlUrl() const
{
    return QStringLiteral("wss://127.0.0.1:%1/korvane/v1/control").arg(port_);
}

// Leaves out type, request_id and version, which handle, reply and sendObject add on the way out.
QJsonObject ScriptedCentral::deviceFirstHello()
{
    return {{"media", false},     {"enrollment", true}, {"device_first", true}, {"schema", 6},
            {"desktop_v1", true}, {"delta_v1", true},   {"delta_v2", true},     {"delta_hd_v1", true},
            {"video_v1", true},   {"input_v1", true},   {"direct_tcp_v1", true}};
}

QJsonObject ScriptedCentral::fullRegistered()
{
    return {{"heartbeat_seconds", 10}, {"presence", "online"},
            {"media", false},          {"lab_only", false},
            {"device_first", true},    {"device_recovery", false},
            {"session_device_status_v1", true}, {"closed_pilot", true},
            {"session_requests", true}, {"session_authorization", false},
            {"session_decisions", true}, {"session_pake", "ecjpake-p256-v1"},
            {"session_presence", true}, {"session_permissions", true},
            {"session_relay_live", true}, {"session_inner_tls", true},
            {"session_desktop_v1", true}};
}

void ScriptedCentral::reply(QJsonObject const& request, QJsonObject body)
{
    // An id already in the body wins, so a script can answer with one that doesn't match the
    // request.
    if (!body.contains(QLatin1String("request_id")))
        body.insert(QStringLiteral("request_id"), request.value(QLatin1String("request_id")));
    sendObject(body);
}

void ScriptedCentral::sendObject(QJsonObject const& body)
{
    QJsonObject framed = body;
    if (!framed.contains(QLatin1String("version")))
        framed.insert(QStringLiteral("version"), 1);
    sendText(QString::fromUtf8(QJsonDocument(framed).toJson(QJsonDocument::Compact)));
}

void ScriptedCentral::sendText(QString const& text)
{
    if (current_)
        current_->sendTextMessage(text);
}

void ScriptedCentral::sendBinary(QByteArray const& bytes)
{
    if (current_)
        current_->sendBinaryMessage(bytes);
}

// Aborts without a closing handshake, as a lost connection would. The server keeps listening, so
// the client may return at once.
void ScriptedCentral::dropClient()
{
    if (current_)
        current_->abort();
}

int ScriptedCentral::count(QString const& type) const
{
    int n = 0;
    for (auto const& message : received)
        n += message.value(QLatin1String("type")).toString() == type;
    return n;
}

QJsonObject ScriptedCentral::last(QString const& type) const
{
    for (auto it = received.crbegin(); it != received.crend(); ++it)
        if (it->value(QLatin1String("type")).toString() == type)
            return *it;
    return {};
}

// n is a total over everything in received, not a number of further messages: after one hello,
// waiting for the next takes n = 2. The result is the newest message of that type, or an empty
// object on timeout.
QJsonObject ScriptedCentral::waitFor(QString const& type, int n, int timeoutMs)
{
    if (!QTest::qWaitFor([&] { return count(type) >= n; }, timeoutMs))
        return {};
    return count(type) >= n ? last(type) : QJsonObject();
}

void ScriptedCentral::onMessage(QString const& text)
{
    QJsonObject const message = QJsonDocument::fromJson(text.toUtf8()).object();
    // Recorded before the interceptor runs, so count and last also see messages it swallows by
    // returning true. Text that isn't a JSON object is recorded as an empty one.
    received.append(message);
    if (interceptor && interceptor(message))
        return;
    handle(message);
}

// A type that is unknown or switched off in script gets no reply at all, which leaves the client
// waiting.
void ScriptedCentral::handle(QJsonObject const& message)
{
    QString const type = message.value(QLatin1String("type")).toString();
    if (type == QLatin1String("hello") && script.answerHello) {
        QJsonObject body = script.hello;
        body.insert(QStringLiteral("type"), QStringLiteral("hello"));
        reply(message, body);
    } else if (type == QLatin1String("device_begin") && script.answerDeviceBegin) {
        QString const nonce = randomHex(32);
        // Both hashes cover the decoded bytes, not the Base64 text. QJsonObject keeps its keys
        // sorted, so the compact form has a fixed field order, and the client gets those exact
        // bytes as Base64 in message.
        QJsonObject const statement{{"fingerprint", sha256Hex(base64Field(message, "public_key"))},
                                    {"instance", randomHex(16)},
                                    {"nonce", nonce},
                                    {"payload_sha256", sha256Hex(base64Field(message, "payload"))},
                                    {"protocol", "Korvane-physical-proof-v1"},
                                    {"purpose", "device"}};
        reply(message, {{"type", "device_challenge"},
                        {"nonce", nonce},
                        {"message", QString::fromLatin1(QJsonDocument(statement).toJson(QJsonDocument::Compact).toBase64())},
                        {"algorithm", "ECDSA-P256-SHA256"},
                        {"ttl", 30}});
    } else if ((type == QLatin1String("device_prove") || type == QLatin1String("identity_prove")) && script.answerProve) {
        // The reply depends on the message type alone; a test interested in the proof's contents
        // has to look in received.
        QJsonObject body = script.registered;
        body.insert(QStringLiteral("type"), QStringLiteral("registered"));
        if (!body.contains(QLatin1String("id")))
            body.insert(QStringLiteral("id"), script.assignedId);
        reply(message, body);
    } else if (type == QLatin1String("heartbeat") && script.answerHeartbeat) {
        reply(message, {{"type", "heartbeat_ack"}, {"presence", "online"}});
    } else if (type == QLatin1String("session_presence") && script.answerPresence) {
        // Echoes the status the client reported unless the script sets another, which lets a test
        // acknowledge a different state.
        QString const status =
            script.presenceAckStatus.isEmpty() ? message.value(QLatin1String("status")).toString() : script.presenceAckStatus;
        reply(message, {{"type", "session_presence_ack"}, {"status", status}, {"media", false}});
    }
}

} // namespace krv::test
