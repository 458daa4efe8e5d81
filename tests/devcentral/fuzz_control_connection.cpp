// The stand-in server's control connection through its states: hello, device-first
// registration with its physical proof, the older invitation, approval and identity proof
// (switched on by bit 0 of the first byte), heartbeats and session requests once registered.
// Each input gets a fresh server state and a connection from a WebSocket client in this
// process that holds a real P-256 device key; each message after the first byte is one text
// frame. Placeholders stand for what no input can know: @SPKI@ the key (Base64), @FINGERPRINT@
// its fingerprint, @PAYLOAD@ the device's payload (Base64), @NONCE@ and @SIGN@ the last
// challenge's nonce and the key's signature over its statement, @ID@ and @ENROLLMENT@ the last
// device id and enrollment id the server named.
//
// Checked: every server message is a compact control message of version 1; a reply echoes a
// request this client sent; an error names its code; a device the server calls registered is
// in its registry under the key that proved it, and online on its board.
#include "devcentral/control_connection.h"
#include "devcentral/control_message.h"
#include "devcentral/device_registry.h"
#include "devcentral/fault_plan.h"
#include "devcentral/legacy_enrollment.h"
#include "devcentral/presence_board.h"
#include "devcentral/relay_pairing.h"
#include "devcentral/session_broker.h"

#include "core/identifiers.h"
#include "core/low_delay.h"
#include "tests/devcentral/scripted_device.h"
#include "tests/support/fuzz_input.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdint>
#include <memory>

namespace {

using krv::fuzz::require;
namespace dc = krv::devcentral;

// 32 lower-case hex characters, given to both the older enrollment and the control context so that
// they name the same instance.
QString const kInstance = QStringLiteral("0123456789abcdef").repeated(2);

// One input's server: its store, board, broker and optional older enrollment.
struct Server {
    // The body runs once all members exist, so the older enrollment can be handed the opened
    // registry and then be entered in the context.
    explicit Server(bool withLegacy)
    {
        QString error;
        require(registry.open({}, error));
        if (withLegacy)
            legacy = std::make_unique<dc::LegacyEnrollment>(
                dc::LegacyEnrollment::Settings{QStringLiteral("admin"), QStringLiteral("admin secret"),
                                               QStringLiteral("invite-code"), kInstance, 60000},
                registry);
        // Without the older enrollment get() returns null, and the context then carries a null
        // pointer.
        context.legacy = legacy.get();
    }

    // The order of these members matters: broker is built from board, registry and relay, and
    // context from registry, board, broker and faults, so each has to be declared before its user.
    // Destruction runs the other way round.
    dc::DeviceRegistry registry;
    dc::PresenceBoard board;
    dc::RelayPairing relay;
    dc::SessionBroker broker{dc::SessionBroker::Settings{}, board, registry, relay};
    dc::FaultPlan faults;
    std::unique_ptr<dc::LegacyEnrollment> legacy;
    // The rate window at the end is new with each Server, so enrollments made by one input do not
    // count against the next and a finding can be replayed from its input alone.
    dc::ControlContext context{registry,
                               board,
                               broker,
                               faults,
                               kInstance,
                               dc::kDefaultHeartbeatSeconds,
                               dc::kDefaultPresenceTimeoutMs,
                               dc::kDefaultProofLifetimeMs,
                               dc::DeviceFeatures{true, true, true, true, true, true, true, true},
                               false,
                               nullptr,
                               dc::RateWindow{dc::kMaxEnrollmentsPerWindow, dc::kEnrollmentWindowMs}};
};

// What outlives a single input: the application, the listening port, the device key and the
// payload. Only server and connection change from input to input.
struct Fixture {
    Fixture()
    {
        app = std::make_unique<QCoreApplication>(argc, argv);
        // Accepted by hand so that the server's small replies go out at once (no Nagle delay).
        require(tcp.listen(QHostAddress::LocalHost));
        // One signal may stand for several waiting sockets, so the loop runs until
        // nextPendingConnection returns null. The WebSocket server does not listen itself;
        // handleConnection passes it the accepted socket for the handshake.
        QObject::connect(&tcp, &QTcpServer::newConnection, &tcp, [this] {
            while (QTcpSocket* socket = tcp.nextPendingConnection()) {
                krv::setLowDelay(*socket);
                listener.handleConnection(socket);
            }
        });
        // Reads server at the moment a client connects, so a Server must be in place before any
        // client opens its socket. Only the latest connection is remembered.
        QObject::connect(&listener, &QWebSocketServer::newConnection, &listener, [this] {
            while (QWebSocket* socket = listener.nextPendingConnection())
                connection = new dc::ControlConnection(socket, nullptr, server->context);
        });
        payload = QJsonDocument(QJsonObject{{QStringLiteral("format"), 1},
                                            {QStringLiteral("platform"), QStringLiteral("windows")},
                                            {QStringLiteral("label"), QStringLiteral("fuzz device")},
                                            {QStringLiteral("hardware"), QJsonObject{}},
                                            {QStringLiteral("desktop_v1"), true},
                                            {QStringLiteral("delta_v1"), true},
                                            {QStringLiteral("delta_v2"), true},
                                            {QStringLiteral("input_v1"), true}})
                      .toJson(QJsonDocument::Compact);
    }

    // QCoreApplication keeps referring to argc and argv for its whole life, so they are members
    // and not locals of the constructor. The array ends with a null pointer, as the argv of main
    // does.
    int argc = 1;
    char name[5] = "fuzz";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    QTcpServer tcp;
    QWebSocketServer listener{QStringLiteral("fuzz"), QWebSocketServer::NonSecureMode};
    std::unique_ptr<Server> server;
    // Becomes null by itself when the connection is deleted, which lets the test ask whether the
    // server side still exists.
    QPointer<dc::ControlConnection> connection;
    krv::test::TestKey key;
    QByteArray payload;
};

// Built on the first call and never deleted, so no Qt object is torn down during static
// destruction at exit.
Fixture& fixture()
{
    static Fixture* const instance = new Fixture;
    return *instance;
}

// Client and server share this thread, so nothing moves unless events are processed here. Runs
// until the count of received messages has stood still for four rounds in a row, or 400 rounds
// have passed. The count is taken by reference because Client::take raises it from inside
// processEvents; a copy would never change.
void settle(QWebSocket& client, qsizetype const& received)
{
    // No count equals -1, so the first round never passes as quiet. With nothing arriving, quiet
    // goes 0, 1, 2, 3, 4 and the loop ends after five rounds.
    qsizetype last = -1;
    int quiet = 0;
    for (int round = 0; round < 400 && quiet < 4; ++round) {
        client.flush();
        QCoreApplication::processEvents();
        bool const connecting = client.state() == QAbstractSocket::ConnectingState;
        // A handshake in progress delivers no messages, so the quiet count is held at 0 until the
        // client has left the connecting state.
        quiet = received == last && !connecting ? quiet + 1 : 0;
        last = received;
    }
}

// Completes a body with the three common fields; insert replaces a field of the same name. The
// request id is random, so seeds recorded twice differ in their bytes.
QByteArray request(QString const& type, QJsonObject body = {})
{
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("version"), 1);
    body.insert(QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// The seeds keep the placeholders, since nonces, ids and signatures exist only once a server has
// answered. JSON does not escape the @ sign, so substituted() finds them unchanged in the encoded
// text.
void writeSeeds(QString const& folder)
{
    QByteArray const hello = request(QStringLiteral("hello"));
    QByteArray const begin =
        request(QStringLiteral("device_begin"), {{QStringLiteral("public_key"), QStringLiteral("@SPKI@")},
                                                 {QStringLiteral("payload"), QStringLiteral("@PAYLOAD@")}});
    QByteArray const prove =
        request(QStringLiteral("device_prove"), {{QStringLiteral("nonce"), QStringLiteral("@NONCE@")},
                                                 {QStringLiteral("signature"), QStringLiteral("@SIGN@")}});
    QByteArray const heartbeat = request(QStringLiteral("heartbeat"));
    QByteArray const status =
        request(QStringLiteral("session_device_status"), {{QStringLiteral("target_id"), QStringLiteral("@ID@")}});
    QByteArray const presence =
        request(QStringLiteral("session_presence"), {{QStringLiteral("status"), QStringLiteral("dnd")}});
    // The order follows the protocol: the reply to begin supplies the nonce and statement that
    // prove needs, and the last three messages are for a device that is already registered.
    krv::fuzz::writeSeed(folder, QStringLiteral("device-first"),
                         krv::fuzz::encodeMessages(0, {hello, begin, prove, heartbeat, status, presence}));
    // The nonce is the live one and only the signature is a fixed text, so this seed leads to the
    // refusal of a proof instead of a registration.
    krv::fuzz::writeSeed(
        folder, QStringLiteral("device-first-bad-proof"),
        krv::fuzz::encodeMessages(
            0, {hello, begin,
                request(QStringLiteral("device_prove"), {{QStringLiteral("nonce"), QStringLiteral("@NONCE@")},
                                                         {QStringLiteral("signature"), QStringLiteral("MEQCIA==")}})}));
    // The invite here, and the login and password below, repeat the texts given to
    // LegacyEnrollment in Server. If they drift apart, the seed ends in refusals and no longer
    // reaches approval and activation.
    QByteArray const submit =
        request(QStringLiteral("enroll_submit"), {{QStringLiteral("invite"), QStringLiteral("invite-code")},
                                                  {QStringLiteral("platform"), QStringLiteral("windows")},
                                                  {QStringLiteral("label"), QStringLiteral("fuzz device")},
                                                  {QStringLiteral("candidate_key"), QStringLiteral("@SPKI@")}});
    QByteArray const approve =
        request(QStringLiteral("enroll_approve"), {{QStringLiteral("login"), QStringLiteral("admin")},
                                                   {QStringLiteral("password"), QStringLiteral("admin secret")},
                                                   {QStringLiteral("enrollment_id"), QStringLiteral("@ENROLLMENT@")}});
    QByteArray const status2 =
        request(QStringLiteral("enroll_status"), {{QStringLiteral("login"), QStringLiteral("admin")},
                                                  {QStringLiteral("password"), QStringLiteral("admin secret")},
                                                  {QStringLiteral("fingerprint"), QStringLiteral("@FINGERPRINT@")}});
    QByteArray const activate =
        request(QStringLiteral("identity_begin"), {{QStringLiteral("id"), QStringLiteral("@ID@")},
                                                   {QStringLiteral("purpose"), QStringLiteral("activate")}});
    QByteArray const identityProve =
        request(QStringLiteral("identity_prove"), {{QStringLiteral("nonce"), QStringLiteral("@NONCE@")},
                                                   {QStringLiteral("signature"), QStringLiteral("@SIGN@")}});
    // The leading 1 sets bit 0, without which the Server has no older enrollment. Submit precedes
    // approve because @ENROLLMENT@ is filled from an earlier answer; @ID@ and @NONCE@ depend on
    // earlier answers in the same way.
    krv::fuzz::writeSeed(
        folder, QStringLiteral("legacy"),
        krv::fuzz::encodeMessages(1, {hello, submit, approve, status2, activate, identityProve, heartbeat}));
}

// The client's memory of one conversation: take() checks each server message and stores what it
// names, and substituted() puts those values into the next message sent.
struct Client {
    QWebSocket socket{QString(), QWebSocketProtocol::VersionLatest};
    QList<QJsonObject> received;
    // Equals the length of received; settle() watches it to see whether messages still arrive.
    qsizetype count = 0;
    QSet<QString> requestIds;
    QByteArray statement;
    QString nonce;
    QString id;
    QString enrollment;
    QString registeredId;

    void take(QString const& text)
    {
        QJsonParseError error{};
        QJsonDocument const document = QJsonDocument::fromJson(text.toUtf8(), &error);
        // Writing the parsed document out again must give the same bytes. A message such as
        // {"version": 1} fails, because the compact form has no blank after the colon.
        require(error.error == QJsonParseError::NoError && document.isObject() &&
                document.toJson(QJsonDocument::Compact) == text.toUtf8());
        QJsonObject const message = document.object();
        QString const type = message.value(QLatin1String("type")).toString();
        require(!type.isEmpty() && message.value(QLatin1String("version")) == QJsonValue(1));
        // Messages the server sends on its own may lack a request id. One that has it must repeat
        // an id noted before sending.
        if (message.contains(QLatin1String("request_id")))
            require(requestIds.contains(message.value(QLatin1String("request_id")).toString()));
        if (type == QLatin1String("error"))
            require(!message.value(QLatin1String("code")).toString().isEmpty());
        // This is the Base64 statement the key has to sign. Unlike the fields below, a value that
        // is not a string is not skipped: it reads as empty text and clears the statement.
        if (message.contains(QLatin1String("message")))
            statement = QByteArray::fromBase64(message.value(QLatin1String("message")).toString().toLatin1());
        if (message.value(QLatin1String("nonce")).isString())
            nonce = message.value(QLatin1String("nonce")).toString();
        if (message.value(QLatin1String("id")).isString())
            id = message.value(QLatin1String("id")).toString();
        if (message.value(QLatin1String("enrollment_id")).isString())
            enrollment = message.value(QLatin1String("enrollment_id")).toString();
        // Has to follow the update of id above, so that the id in the registered message itself is
        // the one kept.
        if (type == QLatin1String("registered"))
            registeredId = id;
        received.append(message);
        ++count;
    }
};

// Runs just before each send, so a placeholder gets the latest value. One the server has not named
// yet is replaced by nothing: "@ID@" before any id becomes an empty string.
QByteArray substituted(QByteArray text, Client const& client, Fixture& f)
{
    text.replace("@SPKI@", f.key.publicKey().toBase64());
    text.replace("@FINGERPRINT@", f.key.fingerprint().toLatin1());
    text.replace("@PAYLOAD@", f.payload.toBase64());
    text.replace("@NONCE@", client.nonce.toLatin1());
    // The signature is computed only for a message that asks for it. Before any challenge it
    // covers an empty statement.
    if (text.contains("@SIGN@"))
        text.replace("@SIGN@", f.key.sign(client.statement).toBase64());
    text.replace("@ID@", client.id.toLatin1());
    text.replace("@ENROLLMENT@", client.enrollment.toLatin1());
    return text;
}

} // namespace

// libFuzzer calls this once before the first input, so the fixture and the optional seed files are
// ready by then.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fixture();
    krv::fuzz::recordSeedsIfAsked(writeSeeds);
    return 0;
}

// Plays one input as a whole conversation: new server, connection, messages one at a time, checks
// on the final state, teardown. Nothing of the server's state may survive into the next input, or
// a failure would depend on what ran earlier.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    krv::fuzz::Messages const input = krv::fuzz::Messages::of(data, size);
    Fixture& f = fixture();
    // Must come before the client opens its socket, as the handler for new connections takes the
    // context from this Server.
    f.server = std::make_unique<Server>((input.mode & 1) != 0);
    {
        // The inner scope ends the client before the connection and the Server are taken down
        // below.
        Client client;
        QObject::connect(&client.socket, &QWebSocket::textMessageReceived, &client.socket,
                         [&client](QString const& text) { client.take(text); });
        client.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/korvane/v1/control").arg(f.tcp.serverPort())));
        settle(client.socket, client.count);
        require(client.socket.state() == QAbstractSocket::ConnectedState && f.connection);
        for (QByteArray const& item : input.items) {
            // The server may close the connection after a message. The remaining items are then
            // dropped, but the checks after the loop still run.
            if (client.socket.state() != QAbstractSocket::ConnectedState)
                break;
            // A text frame carries UTF-8: what the server reads is the input made valid.
            QString const text = QString::fromUtf8(substituted(item, client, f));
            dc::ControlMessage parsed;
            QString reason;
            // The server's own parser decides which request id it will see. The id has to be noted
            // before sending, since the reply is checked inside settle().
            if (dc::parseControlMessage(text.toUtf8(), parsed, reason))
                client.requestIds.insert(parsed.requestId);
            client.socket.sendTextMessage(text);
            // Each message is answered before the next is prepared, because the next may need the
            // nonce or id from this answer.
            settle(client.socket, client.count);
        }
        if (!client.registeredId.isEmpty()) {
            // The server keeps what it confirmed: the device, under the key that proved it.
            std::optional<dc::DeviceRecord> const record = f.server->registry.byId(client.registeredId);
            require(krv::isDeviceId(client.registeredId) && record && record->publicKey == f.key.publicKey());
            // Presence is checked only while the server side of the connection exists; the
            // registry entry above is required even after it has gone.
            if (f.connection)
                require(f.server->board.find(client.registeredId) != nullptr);
        }
        // Drops the socket without a closing handshake. The rounds that follow let the server side
        // notice the loss while its Server still exists.
        client.socket.abort();
        settle(client.socket, client.count);
    }
    // The connection ends with its socket; one that has not yet is ended here.
    delete f.connection.data();
    // Deletions requested with deleteLater are not carried out by processEvents when no event loop
    // is running, so they are delivered here by hand. This comes before the reset, so that such
    // objects go while the Server is still there.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    f.server.reset();
    return 0;
}
