// The client's session messages in every session state, and the relay socket's text and binary
// input through the inner channel, on the viewer's and on the host's side. Each input starts
// from a fresh client that a real hello and "registered" put online; its control and relay
// sockets talk to a WebSocket server in this process, which keeps what the client sends. An
// in-process peer answers with real EC-JPAKE rounds and a real inner channel.
//
// Input: bit 0 of the first byte makes the client the host (else it asks for a view), bit 1
// asks for control as well. Each message after it is one byte of kind ('C' control text,
// 'R' relay text, 'B' relay binary) and its text. Placeholders stand for what no input can
// know: @REQUEST@ the client's pending request id, @OWNPIN@ its key pin, @P1@ @P2@ @PC@ the
// peer's round one, round two and confirmation (Base64), a relay binary of @PEERWIRE@ the
// peer's inner-channel bytes in answer to what the client sent it so far, and one of
// @PEERRECORD@ followed by a flags byte and a payload: that record sent by the peer through
// the inner channel (desktop records from a host, keyframe requests and input from a viewer).
//
// Checked after every message: what the client sends is a well-formed control message, its
// session id, rights and pending request keep their rules, and it never trusts an exchange
// that did not verify.
#include "central/central_client.h"
#include "core/identifiers.h"
#include "security/access_policy.h"
#include "security/central_identity.h"
#include "security/desktop_chunks.h"
#include "security/inner_tls.h"
#include "security/inner_tls_records.h"
#include "security/session_pake.h"

#include "input/remote_input.h"
#include "media/delta_encoder.h"

#include "tests/central/fuzz_client_home.h"
#include "tests/support/fuzz_input.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdint>
#include <memory>

namespace krv {

struct ControlMessageProbe {
    static void receive(CentralClient& client, QString const& text) { client.receive(text); }
    static void relayText(CentralClient& client, QString const& text) { client.relayText(text); }
    static void relayBinary(CentralClient& client, QByteArray const& bytes) { client.relayBinary(bytes); }
    static QWebSocket& controlSocket(CentralClient& client) { return client.controlSocket; }
    static QWebSocket& relaySocket(CentralClient& client) { return client.relaySocket; }
};

} // namespace krv

namespace {

using krv::CentralClient;
using krv::ControlMessageProbe;
using krv::fuzz::require;

char const kControlUrl[] = "wss://127.0.0.1:9/korvane/v1/control";
QString const kOwnId = QStringLiteral("111222333");
QString const kPeerId = QStringLiteral("444555666");
QString const kSessionId = QStringLiteral("0123456789abcdef0123456789abcdef");
QByteArray const kPassword = "session secret";
QByteArray const kPeerPinHex = QByteArray(64, 'e');

// The server side of both sockets: what the client sent on each.
struct Wire {
    QWebSocketServer server{QStringLiteral("fuzz"), QWebSocketServer::NonSecureMode};
    QList<QWebSocket*> sockets;
    QList<QJsonObject> control;
    QList<QByteArray> relayBinary;
    QList<QString> relayText;

    void accept()
    {
        while (QWebSocket* socket = server.nextPendingConnection()) {
            sockets.append(socket);
            bool const relay = socket->requestUrl().path().endsWith(QLatin1String("/relay"));
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, relay](QString const& text) {
                if (relay) {
                    relayText.append(text);
                    return;
                }
                QJsonParseError error{};
                QJsonDocument const document = QJsonDocument::fromJson(text.toUtf8(), &error);
                // The client writes only compact JSON objects with a type and version 1.
                require(error.error == QJsonParseError::NoError && document.isObject());
                QJsonObject const message = document.object();
                require(!message.value(QLatin1String("type")).toString().isEmpty() &&
                        message.value(QLatin1String("version")) == QJsonValue(1));
                if (message.contains(QLatin1String("request_id")))
                    require(krv::isCanonicalUuid(message.value(QLatin1String("request_id")).toString()));
                control.append(message);
            });
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                             [this](QByteArray const& bytes) { relayBinary.append(bytes); });
        }
    }
    void clear()
    {
        for (QWebSocket* socket : sockets) {
            socket->abort();
            socket->deleteLater();
        }
        sockets.clear();
        control.clear();
        relayBinary.clear();
        relayText.clear();
    }
};

struct Fixture : krv::fuzz::ClientHome {
    Fixture()
    {
        qputenv(CentralClient::kCentralUrlVariable, kControlUrl);
        require(wire.server.listen(QHostAddress::LocalHost));
        QObject::connect(&wire.server, &QWebSocketServer::newConnection, &wire.server, [this] { wire.accept(); });
        QString error;
        key = krv::CentralIdentity::create(QStringLiteral("software"), error);
        require(key != nullptr);
        profile = QJsonObject{{QStringLiteral("endpoint"), QLatin1String(kControlUrl)},
                              {QStringLiteral("id"), kOwnId},
                              {QStringLiteral("key"), key->reference()},
                              {QStringLiteral("state"), QStringLiteral("active")}};
        settings->setValue(QStringLiteral("centralIdentityV1"), QJsonDocument(profile).toJson(QJsonDocument::Compact));
        QByteArray const scope = QByteArray(kControlUrl) + '|' + kOwnId.toLatin1() + '|' +
                                 key->reference().value(QLatin1String("fingerprint")).toString().toLatin1();
        require(krv::AccessPolicy::save(*settings, scope, kPassword, 3, false));
        ownPinHex = QCryptographicHash::hash(key->publicKey(), QCryptographicHash::Sha256).toHex();
    }

    QUrl url(char const* path) const
    {
        return QUrl(
            QStringLiteral("ws://127.0.0.1:%1/korvane/v1/%2").arg(wire.server.serverPort()).arg(QLatin1String(path)));
    }

    Wire wire;
    std::unique_ptr<krv::CentralIdentity> key;
    QJsonObject profile;
    QByteArray ownPinHex;
};

Fixture& fixture()
{
    // Never destroyed: the key storage it uses is a static that may go first at exit.
    static Fixture* const instance = new Fixture;
    return *instance;
}

// Runs the event loop until the sockets settle: nothing new arrived for a few rounds and no
// connection is still being set up.
void settle(CentralClient& client)
{
    Wire& wire = fixture().wire;
    auto const busy = [](QWebSocket& socket) {
        auto const state = socket.state();
        return state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState;
    };
    qsizetype last = -1;
    int quiet = 0;
    for (int round = 0; round < 400 && quiet < 4; ++round) {
        ControlMessageProbe::controlSocket(client).flush();
        ControlMessageProbe::relaySocket(client).flush();
        QCoreApplication::processEvents();
        qsizetype const seen =
            wire.control.size() + wire.relayBinary.size() + wire.relayText.size() + wire.sockets.size();
        bool const connecting =
            busy(ControlMessageProbe::controlSocket(client)) || busy(ControlMessageProbe::relaySocket(client));
        quiet = seen == last && !connecting ? quiet + 1 : 0;
        last = seen;
    }
}

QString text(QJsonObject body)
{
    body.insert(QStringLiteral("version"), 1);
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// The peer device: its half of the password exchange and, once agreed, of the inner channel.
struct Peer {
    krv::SessionPake pake;
    bool begun = false;
    QMap<QString, QByteArray> written;
    qsizetype signalsRead = 0;
    std::unique_ptr<krv::InnerTls> channel;
    qsizetype wireRead = 0;

    // Reads every signal the client sent since the last call.
    void catchUp(Wire const& wire)
    {
        for (; signalsRead < wire.control.size(); ++signalsRead) {
            QJsonObject const& message = wire.control[signalsRead];
            if (message.value(QLatin1String("type")).toString() != QLatin1String("session_signal"))
                continue;
            QString const step = message.value(QLatin1String("step")).toString();
            QByteArray const data = QByteArray::fromBase64(message.value(QLatin1String("data")).toString().toLatin1());
            if (step == QLatin1String("a1") || step == QLatin1String("b1"))
                pake.readOne(data);
            else if (step == QLatin1String("a2") || step == QLatin1String("b2"))
                pake.readTwo(data);
            else if (step == QLatin1String("ac") || step == QLatin1String("bc"))
                pake.verify(data);
        }
    }

    QByteArray data(CentralClient& client, Wire const& wire, QString const& which)
    {
        if (!begun && !client.sessionId.isEmpty()) {
            bool const peerViewer = client.hosting;
            begun = pake.begin(peerViewer, kPassword, client.sessionId, peerViewer ? kPeerId : kOwnId,
                               peerViewer ? kOwnId : kPeerId, client.offeredRights);
        }
        if (!begun)
            return "none";
        catchUp(wire);
        if (!written.contains(which)) {
            QByteArray out;
            if (which == QLatin1String("1"))
                out = pake.roundOne();
            else if (which == QLatin1String("2"))
                out = pake.roundTwo();
            else
                out = pake.confirmation();
            written.insert(which, out);
        }
        return written.value(which).toBase64();
    }

    QByteArray wireFor(CentralClient& client, Wire const& wire)
    {
        if (!channel && client.innerTls && client.agreedRights != 0) {
            catchUp(wire);
            QByteArray key = pake.takeTransportKey(client.agreedRights, client.sourcePin, client.targetPin);
            auto next = std::make_unique<krv::InnerTls>();
            bool const peerViewer = client.hosting;
            krv::InnerTlsSession agreed;
            agreed.sessionId = client.sessionId;
            agreed.idA = peerViewer ? kPeerId : kOwnId;
            agreed.idB = peerViewer ? kOwnId : kPeerId;
            agreed.pinA = client.sourcePin;
            agreed.pinB = client.targetPin;
            agreed.rights = client.agreedRights;
            agreed.desktop = client.desktopV1;
            agreed.deltaV1 = client.sessionDeltaV1;
            agreed.deltaV2 = client.sessionDeltaV2;
            agreed.h264V1 = client.sessionVideoV1;
            agreed.inputV1 = client.sessionInputV1;
            if (next->begin(peerViewer, std::move(key), agreed))
                channel = std::move(next);
        }
        if (!channel)
            return {};
        // Fuzzed traffic may well break the peer's channel; a broken channel sends nothing more
        // (its alert aside), and that is a peer the client must handle too.
        for (; wireRead < wire.relayBinary.size(); ++wireRead)
            static_cast<void>(channel->feed(wire.relayBinary[wireRead]));
        static_cast<void>(channel->pump());
        return channel->takeWire();
    }

    // The peer's record through the inner channel, once it is up.
    QByteArray record(CentralClient& client, Wire const& wire, QByteArray const& flagsAndPayload)
    {
        QByteArray out = wireFor(client, wire);
        if (channel && channel->ready() && !flagsAndPayload.isEmpty()) {
            // A fuzzed record the peer's own rules refuse is simply not sent.
            static_cast<void>(channel->sendDesktopChunk(flagsAndPayload.mid(1), std::uint8_t(flagsAndPayload[0]) & 3));
            out += channel->takeWire();
        }
        return out;
    }
};

QString substituted(QByteArray bytes, CentralClient& client, Peer& peer, Wire const& wire)
{
    bytes.replace("@REQUEST@", client.pendingRequestId.toLatin1());
    bytes.replace("@OWNPIN@", fixture().ownPinHex);
    for (char const* which : {"1", "2", "C"}) {
        QByteArray const name = "@P" + QByteArray(which) + '@';
        if (bytes.contains(name))
            bytes.replace(name, peer.data(client, wire, QLatin1String(which == QByteArray("C") ? "c" : which)));
    }
    return QString::fromUtf8(bytes);
}

void checkInvariants(CentralClient const& client)
{
    require(client.sessionId.isEmpty() || krv::isSessionId(client.sessionId));
    require(client.pendingRequestId.isEmpty() || krv::isCanonicalUuid(client.pendingRequestId));
    if (client.agreedRights != 0)
        require((client.agreedRights & 1) != 0 && (client.agreedRights & ~client.offeredRights) == 0 &&
                !client.sessionId.isEmpty());
    // An inner channel exists only for an agreed session whose password was verified.
    if (client.innerTls)
        require(client.agreedRights != 0 && client.passwordVerified);
}

// Brings a fresh client online: the control socket connects, the hello is answered with the
// server's features, then the registration is confirmed.
bool bringOnline(CentralClient& client)
{
    Fixture& f = fixture();
    client.identity = f.profile;
    client.key = std::move(f.key);
    client.stopped = false;
    ControlMessageProbe::controlSocket(client).open(f.url("control"));
    settle(client);
    if (client.phase != QLatin1String("hello") || f.wire.control.isEmpty())
        return false;
    ControlMessageProbe::receive(client, text({{QStringLiteral("type"), QStringLiteral("hello")},
                                               {QStringLiteral("request_id"), client.lastRequestId},
                                               {QStringLiteral("media"), false},
                                               {QStringLiteral("enrollment"), true}}));
    // What a device-first hello would have told of the server's features, and the input this
    // device offers in its payload.
    client.serverDesktopV1 = client.serverDeltaV1 = client.serverDeltaV2 = client.serverInputV1 = true;
    client.serverDirectTcpV1 = true;
    client.inputAdvertised = true;
    client.phase = QStringLiteral("registered");
    ControlMessageProbe::receive(client, text({{QStringLiteral("type"), QStringLiteral("registered")},
                                               {QStringLiteral("request_id"), client.lastRequestId},
                                               {QStringLiteral("id"), kOwnId},
                                               {QStringLiteral("presence"), QStringLiteral("online")},
                                               {QStringLiteral("media"), false},
                                               {QStringLiteral("heartbeat_seconds"), 15},
                                               {QStringLiteral("closed_pilot"), true},
                                               {QStringLiteral("lab_only"), false},
                                               {QStringLiteral("session_requests"), true},
                                               {QStringLiteral("session_authorization"), false},
                                               {QStringLiteral("session_decisions"), true},
                                               {QStringLiteral("session_pake"), QStringLiteral("ecjpake-p256-v1")},
                                               {QStringLiteral("session_presence"), true},
                                               {QStringLiteral("session_permissions"), true},
                                               {QStringLiteral("session_relay_live"), true},
                                               {QStringLiteral("session_inner_tls"), true},
                                               {QStringLiteral("session_desktop_v1"), true}}));
    settle(client);
    client.relayUrl = f.url("relay");
    return client.phase == QLatin1String("online") && client.innerTlsEnabled;
}

QByteArray control(QJsonObject body)
{
    return 'C' + text(std::move(body)).toUtf8();
}

QJsonObject sessionMessage(char const* type, QJsonObject body = {})
{
    body.insert(QStringLiteral("type"), QLatin1String(type));
    body.insert(QStringLiteral("session_id"), kSessionId);
    body.insert(QStringLiteral("media"), false);
    return body;
}

QJsonObject reply(QJsonObject body)
{
    body.insert(QStringLiteral("request_id"), QStringLiteral("@REQUEST@"));
    return body;
}

QByteArray signal(char const* step, char const* placeholder)
{
    return control(sessionMessage("session_signal", {{QStringLiteral("step"), QLatin1String(step)},
                                                     {QStringLiteral("data"), QLatin1String(placeholder)}}));
}

QByteArray ack(char const* step)
{
    return control(reply(sessionMessage("session_signal_ack", {{QStringLiteral("step"), QLatin1String(step)}})));
}

// The relay's side up to a paired inner channel, then the peer's handshake answers.
QList<QByteArray> relayPath(int rights, bool host)
{
    QJsonObject const relay{{QStringLiteral("version"), 1}, {QStringLiteral("media"), false}};
    auto relayText = [&](QJsonObject body) {
        for (auto it = relay.begin(); it != relay.end(); ++it)
            body.insert(it.key(), it.value());
        return 'R' + QJsonDocument(body).toJson(QJsonDocument::Compact);
    };
    return {relayText({{QStringLiteral("type"), QStringLiteral("relay_challenge")},
                       {QStringLiteral("nonce"), QString(64, QLatin1Char('7'))},
                       {QStringLiteral("lab_only"), false},
                       {QStringLiteral("closed_pilot"), true}}),
            control(reply(sessionMessage("session_relay_bound", {{QStringLiteral("rights"), rights}}))),
            relayText({{QStringLiteral("type"), QStringLiteral("relay_bound")},
                       {QStringLiteral("session_id"), kSessionId},
                       {QStringLiteral("rights"), rights},
                       {QStringLiteral("role"), host ? QStringLiteral("host") : QStringLiteral("viewer")}}),
            relayText({{QStringLiteral("type"), QStringLiteral("relay_ready")},
                       {QStringLiteral("session_id"), kSessionId},
                       {QStringLiteral("rights"), rights}}),
            QByteArray("B@PEERWIRE@"),
            QByteArray("B@PEERWIRE@"),
            QByteArray("B@PEERWIRE@")};
}

QByteArray peerRecord(int flags, QByteArray const& payload)
{
    return "B@PEERRECORD@" + QByteArray(1, char(flags)) + payload;
}

QJsonObject offerBody(int rights)
{
    QJsonObject body = sessionMessage("session_offer", {{QStringLiteral("authorized"), true},
                                                        {QStringLiteral("state"), QStringLiteral("requested")},
                                                        {QStringLiteral("ttl_seconds"), 60},
                                                        {QStringLiteral("mode"), QStringLiteral("password")},
                                                        {QStringLiteral("rights"), rights},
                                                        {QStringLiteral("delta_v1"), true},
                                                        {QStringLiteral("delta_v2"), true},
                                                        {QStringLiteral("input_v1"), true}});
    return body;
}

// The offer a host gets from the peer viewer.
QJsonObject hostOffer(int rights)
{
    QJsonObject offer = offerBody(rights);
    offer.insert(QStringLiteral("source_id"), kPeerId);
    offer.insert(QStringLiteral("source_pin"), QLatin1String(kPeerPinHex));
    offer.insert(QStringLiteral("target_pin"), QStringLiteral("@OWNPIN@"));
    return offer;
}

void writeSeeds(QString const& folder)
{
    for (int rights : {1, 3}) {
        std::uint8_t const control3 = rights == 3 ? 2 : 0;
        // The viewer: its request answered, the exchange, review, agreement, relay, close.
        QJsonObject pending = offerBody(rights);
        pending.insert(QStringLiteral("type"), QStringLiteral("session_pending"));
        pending.insert(QStringLiteral("target_id"), kPeerId);
        pending.insert(QStringLiteral("source_pin"), QStringLiteral("@OWNPIN@"));
        pending.insert(QStringLiteral("target_pin"), QLatin1String(kPeerPinHex));
        QList<QByteArray> viewer{
            control(reply(pending)),
            ack("a1"),
            signal("b1", "@P1@"),
            ack("a2"),
            signal("b2", "@P2@"),
            ack("ac"),
            signal("bc", "@PC@"),
            control(reply(sessionMessage("session_review_wait"))),
            control(sessionMessage("session_agreed", {{QStringLiteral("rights"), rights},
                                                      {QStringLiteral("state"), QStringLiteral("agreed")}}))};
        viewer += relayPath(rights, false);
        krv::DeltaEncoder encoder;
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(0xFF336699u);
        QByteArray const keyframe = encoder.frame(picture, true, nullptr, true, false);
        picture.fill(0xFF993366u);
        viewer << peerRecord(krv::kWholeFragment, keyframe)
               << peerRecord(krv::kFirstFragment, keyframe.first(keyframe.size() / 2))
               << peerRecord(krv::kLastFragment, keyframe.mid(keyframe.size() / 2))
               << peerRecord(krv::kWholeFragment, encoder.frame(picture, false, nullptr, true, false))
               << peerRecord(krv::kWholeFragment, krv::DeltaEncoder::heartbeat());
        QList<QByteArray> viewerClosed = viewer;
        viewerClosed << control(
            sessionMessage("session_closed", {{QStringLiteral("state"), QStringLiteral("closed")},
                                              {QStringLiteral("reason"), QStringLiteral("stopped")}}));
        krv::fuzz::writeSeed(folder, QStringLiteral("viewer-rights%1").arg(rights),
                             krv::fuzz::encodeMessages(control3, viewerClosed));
        // With the direct route offered, the relay waits for the server's choice of route.
        QJsonObject direct = pending;
        direct.insert(QStringLiteral("direct_tcp_v1"), true);
        QList<QByteArray> viaChoice = viewer.first(9);
        viaChoice[0] = control(reply(direct));
        viaChoice << control(
            sessionMessage("session_direct_choice", {{QStringLiteral("route"), QStringLiteral("relay")}}));
        viaChoice += viewer.mid(9);
        krv::fuzz::writeSeed(folder, QStringLiteral("viewer-direct-choice-rights%1").arg(rights),
                             krv::fuzz::encodeMessages(control3, viaChoice));

        // The host: the offer, the exchange, the owner's review, agreement, relay.
        QList<QByteArray> host{
            control(hostOffer(rights)),
            signal("a1", "@P1@"),
            ack("b1"),
            signal("a2", "@P2@"),
            ack("b2"),
            signal("ac", "@PC@"),
            ack("bc"),
            control(sessionMessage("session_review")),
            control(reply(sessionMessage("session_agreed", {{QStringLiteral("rights"), rights},
                                                            {QStringLiteral("state"), QStringLiteral("agreed")}})))};
        host += relayPath(rights, true);
        host << peerRecord(krv::kWholeFragment, krv::kKeyframeRequest.toByteArray())
             << peerRecord(krv::kWholeFragment,
                           krv::RemoteInput{krv::RemoteInput::PointerMove, 0, 10, 20}.pack());
        krv::fuzz::writeSeed(folder, QStringLiteral("host-rights%1").arg(rights),
                             krv::fuzz::encodeMessages(1 | control3, host));
    }
    krv::fuzz::writeSeed(folder, QStringLiteral("host-wrong-password"),
                         krv::fuzz::encodeMessages(
                             1, {control(hostOffer(1)), signal("a1", "@P1@"), signal("a2", "bm90IGEgcm91bmQ="),
                                 control(reply(sessionMessage(
                                     "session_error", {{QStringLiteral("code"), QStringLiteral("SESSION_STATE")}})))}));
    krv::fuzz::writeSeed(folder, QStringLiteral("viewer-refused"),
                         krv::fuzz::encodeMessages(
                             0, {control(reply(sessionMessage(
                                    "session_error", {{QStringLiteral("code"), QStringLiteral("DEVICE_BUSY")}})))}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fixture();
    krv::fuzz::recordSeedsIfAsked(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    krv::fuzz::Messages const input = krv::fuzz::Messages::of(data, size);
    Fixture& f = fixture();
    bool const host = (input.mode & 1) != 0;
    int const rights = (input.mode & 2) != 0 ? 3 : 1;
    {
        CentralClient client(*f.settings);
        require(bringOnline(client));
        if (!host) {
            client.requestSession(kPeerId, QString::fromLatin1(kPassword), rights, false);
            settle(client);
            require(!client.pendingRequestId.isEmpty());
        }
        Peer peer;
        // What comes out of the inner channel keeps the session's roles and rights.
        client.onDesktopFrame = [&client](QByteArray const& packet) { require(!client.hosting && !packet.isEmpty()); };
        client.onKeyframeRequest = [&client] { require(client.hosting); };
        client.onRemoteInput = [&client](krv::RemoteInput const& event) {
            require(client.hosting && event.isValid() && (client.agreedRights & 2) != 0);
        };
        for (QByteArray const& item : input.items) {
            if (item.isEmpty())
                continue;
            QByteArray const body = item.mid(1);
            if (item[0] == 'C') {
                ControlMessageProbe::receive(client, substituted(body, client, peer, f.wire));
            } else if (item[0] == 'R') {
                ControlMessageProbe::relayText(client, substituted(body, client, peer, f.wire));
            } else if (item[0] == 'B') {
                QByteArray const bytes = body == "@PEERWIRE@"              ? peer.wireFor(client, f.wire)
                                         : body.startsWith("@PEERRECORD@") ? peer.record(client, f.wire, body.mid(12))
                                                                           : body;
                if (!bytes.isEmpty())
                    ControlMessageProbe::relayBinary(client, bytes);
            }
            // The owner allows what the host's review shows, with the rights offered.
            if (client.canAcceptSession())
                client.acceptSession(client.offeredRights);
            settle(client);
            checkInvariants(client);
        }
        client.stop();
        settle(client);
        f.key = std::move(client.key);
    }
    f.wire.clear();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Pins a finished session stored must not carry over to the next input.
    f.settings->remove(QStringLiteral("verifiedPeersV1"));
    return 0;
}
