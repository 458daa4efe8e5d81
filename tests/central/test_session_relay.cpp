// The relay binding of an agreed host: the relay's challenge and its answer on the control
// connection, the bind confirmation, the role and pairing messages, and every relay message
// that must end the session.
#include "central/central_client.h"
#include "central/monotonic_clock.h"
#include "platform/hardware_inventory.h"
#include "tests/central/session_scripted_host.h"
#include "tests/support/test_environment.h"

#include <QJsonDocument>
#include <QSettings>
#include <QWebSocketServer>
#include <QtTest>

using namespace krv::test;

namespace {

// 64 lower-case letters make a nonce the client takes; the same length in upper case is a row of
// relayMessages() that must fail.
QString const kNonce = QString(64, QLatin1Char('c'));

// A relay endpoint that takes one connection and sends what the test says.
class ScriptedRelay {
public:
    // The server runs over TLS because url() hands out a wss address; the configuration has to be
    // in place before a client connects.
    ScriptedRelay() : server_(QStringLiteral("relay"), QWebSocketServer::SecureMode)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(sharedCertificates().serverCertificate(true));
        tls.setPrivateKey(sharedCertificates().serverKey(true));
        // The relay asks its client for no certificate; this says nothing about how the client
        // checks the relay.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(tls);
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            // The server hands over ownership; parenting frees every socket with the relay.
            while (QWebSocket* socket = server_.nextPendingConnection()) {
                socket->setParent(&server_);
                // The newest connection replaces the one before it, and send() and drop() act on
                // that one.
                socket_ = socket;
            }
        });
    }
    // Port 0 lets the system pick a free port, so url() gives a usable address only after this has
    // succeeded.
    bool listen() { return server_.listen(QHostAddress::LocalHost, 0); }
    QUrl url() const
    {
        return QUrl(QStringLiteral("wss://127.0.0.1:%1/korvane/v1/relay").arg(server_.serverPort()));
    }
    // Returns at once if a connection is already held. After drop() it waits for a new one, which
    // lets a test prove that the client does not reconnect.
    bool waitConnected(int timeoutMs = 20000)
    {
        return QTest::qWaitFor([this] { return socket_ != nullptr; }, timeoutMs);
    }
    // Closes the connection with a close frame, as a relay that shuts down does.
    void drop()
    {
        // The pointer is cleared right after the close starts, so a later waitConnected() cannot
        // take the closing socket for a new connection. The socket itself stays owned by server_.
        socket_->close();
        socket_ = nullptr;
    }
    void send(QJsonObject const& message)
    {
        // socket_ is null until a client has connected, so callers go through waitConnected()
        // first.
        socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }

private:
    QWebSocketServer server_;
    // Not owned here: the socket is a child of server_ and is freed with it.
    QWebSocket* socket_ = nullptr;
};

// A challenge the client accepts as it stands. Rows of relayMessages() change one field at a time,
// so a refusal can be traced to that field.
QJsonObject challenge(QString const& session)
{
    return {{"type", "relay_challenge"}, {"version", 1},         {"media", false}, {"lab_only", false},
            {"closed_pilot", true},      {"nonce", kNonce},      {"session_id", session}, {"rights", 1}};
}

// The fields that the messages after the challenge share. A "relay_bound" message also needs a
// role, which the caller adds.
QJsonObject relayMessage(QString const& type, QString const& session)
{
    return {{"type", type}, {"version", 1}, {"media", false}, {"session_id", session}, {"rights", 1}};
}

} // namespace

// Apart from the destruction test, every test keeps one order: the relay listens, the client gets
// its URL, the session is agreed, and the relay waits for the connection before it speaks.
class SessionRelayTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void relayMessages_data();
    void relayMessages();
    void bindConfirmationRights();
    void destructionResetsTheRelay();
    void droppedRelayEndsSessionAfterGrace();
};

void SessionRelayTest::initTestCase()
{
    QVERIFY(!sharedCertificates().caFile().isEmpty());
    // The inventory command becomes a shell that prints an empty JSON object, so the tests do not
    // depend on the hardware of the machine they run on.
    krv::HardwareInventory::setCommandForTesting(
        krv::InventoryCommand{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '{}'")}});
}

void SessionRelayTest::relayMessages_data()
{
    // Each row changes the challenge or sends a message after it; `fails` says whether the
    // client must give up the session (it sends "session_stop").
    QTest::addColumn<QString>("step");
    // An empty key sends the message unchanged. Otherwise an Undefined value removes the field and
    // another value replaces it.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("fails");
    QTest::newRow("valid challenge") << "challenge" << "" << QJsonValue() << false;
    QTest::newRow("version 2") << "challenge" << "version" << QJsonValue(2) << true;
    // Undefined differs from the null of a default QJsonValue: it makes the test drop the field,
    // so a missing "media" is checked apart from a wrong one.
    QTest::newRow("without media") << "challenge" << "media" << QJsonValue(QJsonValue::Undefined) << true;
    QTest::newRow("media true") << "challenge" << "media" << QJsonValue(true) << true;
    QTest::newRow("upper-case nonce") << "challenge" << "nonce" << QJsonValue(QString(64, QLatin1Char('C'))) << true;
    QTest::newRow("lab relay") << "challenge" << "lab_only" << QJsonValue(true) << true;
    QTest::newRow("bound, our role") << "bound" << "role" << QJsonValue("host") << false;
    QTest::newRow("bound, other role") << "bound" << "role" << QJsonValue("viewer") << true;
    QTest::newRow("bound, other session") << "bound" << "session_id" << QJsonValue(sessionIdOf(99)) << true;
    QTest::newRow("bound, other rights") << "bound" << "rights" << QJsonValue(3) << true;
    // "relay_ready" is well formed here; what makes it fail is that no "relay_bound" came before
    // it.
    QTest::newRow("ready before bound") << "ready" << "" << QJsonValue() << true;
}

void SessionRelayTest::relayMessages()
{
    QFETCH(QString, step);
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, fails);
    SessionHost host;
    ScriptedRelay relay;
    QVERIFY(host.begin());
    QVERIFY(relay.listen());
    // The URL must be set before agree(), since agreeing the session is what makes the client
    // connect to the relay.
    host.client().relayUrl = relay.url();
    QString const id = sessionIdOf(7);
    QVERIFY(host.agree(id));
    QVERIFY(relay.waitConnected());
    QCOMPARE(host.client().relaySessionId, id);

    QJsonObject message = step == QLatin1String("challenge") ? challenge(id)
                          : step == QLatin1String("bound")   ? relayMessage(QStringLiteral("relay_bound"), id)
                                                             : relayMessage(QStringLiteral("relay_ready"), id);
    // The valid role goes in before the row's change is applied, so a row about the role can still
    // overwrite it.
    if (step == QLatin1String("bound"))
        message.insert("role", "host");
    if (!key.isEmpty()) {
        if (value.isUndefined())
            message.remove(key);
        else
            message.insert(key, value);
    }
    relay.send(message);
    if (fails) {
        // Giving up shows on both sides: the host's server is told which session stops, and the
        // client has dropped its relay session and holds no inner TLS.
        QJsonObject const stop = host.server.waitFor(QStringLiteral("session_stop"));
        QCOMPARE(stop.value("session_id").toString(), id);
        QVERIFY(host.client().relaySessionId.isEmpty());
        QVERIFY(!host.client().innerTls);
        return;
    }
    if (step == QLatin1String("challenge")) {
        // The answer to the challenge arrives at the central server, not at the relay, and must
        // carry the relay's nonce back unchanged.
        QJsonObject const bind = host.server.waitFor(QStringLiteral("session_relay_bind"));
        QCOMPARE(bind.value("nonce").toString(), kNonce);
        QCOMPARE(bind.value("session_id").toString(), id);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(host.client().relayBound, kWaitMs);
    }
    // A wrong "session_stop" could still be on its way, so the event loop runs a little longer
    // before the count is taken.
    QTest::qWait(50);
    QCOMPARE(host.server.count(QStringLiteral("session_stop")), 0);
    // Neither a challenge nor a bound message is enough to make the session secure.
    QVERIFY(!host.client().secureReady());
}

void SessionRelayTest::destructionResetsTheRelay()
{
    // Destruction resets the relay first, before the credentials go and before the session
    // exchange is cleared (which resets it once more): the window hears of it with the rest of
    // the client still whole.
    QSettings settings;
    // Declared outside the inner scope because the callback writes to it while the client is being
    // destroyed.
    QStringList loginAtReset;
    {
        krv::CentralClient client(settings);
        client.enrollLogin = QStringLiteral("operator");
        client.onSecureSession = [&] { loginAtReset.append(client.enrollLogin); };
    }
    // Two resets give two entries: the first still sees the login, the second finds it already
    // cleared.
    QCOMPARE(loginAtReset, (QStringList{QStringLiteral("operator"), QString()}));
}

void SessionRelayTest::bindConfirmationRights()
{
    SessionHost host;
    ScriptedRelay relay;
    QVERIFY(host.begin());
    QVERIFY(relay.listen());
    host.client().relayUrl = relay.url();
    QString const id = sessionIdOf(8);
    QVERIFY(host.agree(id));
    QVERIFY(relay.waitConnected());
    relay.send(challenge(id));
    QJsonObject const bind = host.server.waitFor(QStringLiteral("session_relay_bind"));
    QVERIFY(!bind.isEmpty());
    // A confirmation with rights other than those agreed at attachment is dropped.
    host.server.reply(bind, {{"type", "session_relay_bound"}, {"media", false}, {"session_id", id}, {"rights", 3}});
    // A dropped message leaves no event to wait for, so the test gives the client time to handle
    // it and then checks that nothing changed.
    QTest::qWait(50);
    QVERIFY(!host.client().relayBindAcked);
    // The same request is answered a second time. This works only if the refused confirmation left
    // the request pending; the accepted one then clears pendingRequestId.
    host.server.reply(bind, {{"type", "session_relay_bound"}, {"media", false}, {"session_id", id}, {"rights", 1}});
    QTRY_VERIFY_WITH_TIMEOUT(host.client().relayBindAcked, kWaitMs);
    QVERIFY(host.client().pendingRequestId.isEmpty());
}

void SessionRelayTest::droppedRelayEndsSessionAfterGrace()
{
    SessionHost host;
    ScriptedRelay relay;
    QVERIFY(host.begin());
    QVERIFY(relay.listen());
    host.client().relayUrl = relay.url();
    QString const id = sessionIdOf(9);
    QVERIFY(host.agree(id));
    QVERIFY(relay.waitConnected());
    relay.drop();
    // Losing the relay starts a timer of 3000 ms instead of ending the session at once.
    QTRY_COMPARE_WITH_TIMEOUT(host.client().relayTimer.interval(), 3000, kWaitMs);
    QVERIFY(host.client().relayTimer.isActive());
    QCOMPARE(host.client().relaySessionId, id); // still attached, not reopened
    QTest::qWait(100);
    // drop() cleared the held socket, so a true result here would mean that the client had opened
    // a second connection.
    QVERIFY(!relay.waitConnected(300));
    // Restarting with a zero interval makes the timer fire on the next pass of the event loop,
    // which spares the test the three seconds.
    host.client().relayTimer.start(0); // the grace ends
    QCOMPARE(host.server.waitFor(QStringLiteral("session_stop")).value("session_id").toString(), id);
    QVERIFY(host.client().relaySessionId.isEmpty());
}

KRV_TEST_MAIN(SessionRelayTest)
#include "test_session_relay.moc"
