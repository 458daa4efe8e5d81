// Sessions between two scripted devices through a running KorvaneDevCentral, for the server's
// session and hostile-peer tests: enrollment, the EC-JPAKE steps, agreement and relay binding.
#pragma once

#include "security/session_pake.h"
#include "tests/devcentral/scripted_device.h"
#include "tests/support/devcentral_process.h"
#include "tests/support/raw_websocket.h"

#include <QJsonDocument>
#include <QTest>
#include <QWebSocket>

#include <memory>

namespace krv::test {

// A relay socket with everything it received.
struct RelayClient {
    QWebSocket socket{QString(), QWebSocketProtocol::VersionLatest};
    // Kept in arrival order and never removed here: nonce() reads the first entry and pairedRelay
    // counts them.
    QList<QJsonObject> texts;
    QList<QByteArray> binaries;

    bool open(DevCentralProcess& server)
    {
        // Both handlers are connected before the handshake starts, so a challenge sent right after
        // the upgrade is recorded. Call open once per object, because a second call would connect
        // the handlers again and append each message twice.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                         [this](QString const& text) { texts.append(QJsonDocument::fromJson(text.toUtf8()).object()); });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                         [this](QByteArray const& data) { binaries.append(data); });
        return krv::test::openTestSocket(socket, server.relayUrl(), server.caFile());
    }
    // Takes the nonce from the first text the server sent, running the event loop for up to five
    // seconds if none has come yet. The text stays in the list, so a later call gives the same
    // nonce. The result is empty on time-out or when the first text has no "nonce".
    QString nonce()
    {
        if (texts.isEmpty() && !QTest::qWaitFor([this] { return !texts.isEmpty(); }, 5000))
            return {};
        return texts.first().value(QStringLiteral("nonce")).toString();
    }
    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
};

// A relay socket spoken by hand over TLS that reads its challenge and then stops reading: its
// small buffers let what the server forwards to it queue up there.
struct StalledRelay {
    // Null until open() is called; a further open() replaces the connection.
    std::unique_ptr<RawWebSocket> raw;
    QString nonce;

    bool open(DevCentralProcess& server, QHostAddress const& source = QHostAddress(QHostAddress::LocalHost))
    {
        raw = std::make_unique<RawWebSocket>(server.caFile(), source);
        quint8 opcode = 0;
        QByteArray challenge;
        // Opcode 0x1 is a WebSocket text frame, the form the challenge must have. Exactly one
        // frame is read here, so whatever the server forwards later stays unread unless a test
        // reads it through raw.
        if (!raw->open(server.port(), "/korvane/v1/relay") || !raw->nextFrame(opcode, challenge) || opcode != 0x1)
            return false;
        nonce = QJsonDocument::fromJson(challenge).object().value(QStringLiteral("nonce")).toString();
        // A message that is not a JSON object, or has no nonce, gives an empty string above and so
        // counts as a failed open.
        return !nonce.isEmpty();
    }
};

// What open() leaves for the later steps: the viewer's reply in pending, the host's copy in offer,
// and the id taken from pending. exchange() reads the rights and both pins from offer, so a
// Session filled by hand needs those fields too.
struct Session {
    QString id;
    QJsonObject offer;
    QJsonObject pending;
};

// The smallest body of a session message; callers insert further fields such as "rights" or
// "nonce" before sending it.
inline QJsonObject sessionBody(QString const& id)
{
    return QJsonObject{{QStringLiteral("session_id"), id}};
}

// Base for test classes that need a running server and two enrolled devices. The steps build on
// each other: startWith, open, exchange, agree, chooseRelay, then bind. The helpers report failure
// by false or an empty object instead of QVERIFY, so a test can also expect a step to fail.
// server_ is declared first and is therefore destroyed after the devices connected to it.
class SessionFixture : public QObject {
protected:
    DevCentralProcess server_;
    std::unique_ptr<ScriptedDevice> viewer_;
    std::unique_ptr<ScriptedDevice> host_;

    // Connects and registers one more device with its own key. The payload is set before enroll()
    // because registration sends it. Null means that the connection or the registration failed.
    std::unique_ptr<ScriptedDevice> enrolled(QJsonObject payload = krv::test::fullPayload())
    {
        auto d = std::make_unique<ScriptedDevice>();
        d->payload = payload;
        if (!d->open(server_.controlUrl(), server_.caFile()) || d->enroll().isEmpty())
            return nullptr;
        return d;
    }

    // Ends both devices and the server. A sanitizer build of the server reports on standard
    // error, where no report may appear.
    void stopAndCheckServerLog()
    {
        // The devices go first, then the server. The log is read after the stop because some
        // sanitizer reports, such as those on leaks, are written when the process exits.
        viewer_.reset();
        host_.reset();
        server_.stop();
        QByteArray const log = server_.log();
        QVERIFY2(!log.contains("Sanitizer") && !log.contains("runtime error"), log.constData());
    }

    // Must succeed before any helper that uses viewer_ or host_, which are null until then. A
    // server that does not start is logged as a warning; a device that does not enroll leaves its
    // pointer null and gives false.
    bool startWith(QStringList const& arguments = {})
    {
        QString error;
        if (!server_.start(arguments, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        viewer_ = enrolled();
        host_ = enrolled();
        return viewer_ && host_;
    }

    // Matches the reply by request id and not by type, so a refusal comes back as the error
    // message instead of a time-out.
    QJsonObject request(ScriptedDevice& from, QString const& target, int rights = 1)
    {
        return from.waitForReply(from.send(QStringLiteral("session_request"),
                                           QJsonObject{{QStringLiteral("target_id"), target},
                                                       {QStringLiteral("mode"), QStringLiteral("password")},
                                                       {QStringLiteral("rights"), rights}}));
    }

    // The viewer's request goes out first and the host's offer is awaited after the reply. Both
    // must carry the same session id. out is filled even when the result is false; after a refused
    // request the wait for the offer still runs to its time-out of ten seconds.
    bool open(ScriptedDevice& viewer, ScriptedDevice& host, Session& out, int rights = 1)
    {
        out.pending = request(viewer, host.id(), rights);
        out.offer = host.waitFor(QStringLiteral("session_offer"));
        out.id = out.pending.value(QStringLiteral("session_id")).toString();
        return type(out.pending) == QLatin1String("session_pending") && !out.offer.isEmpty()
            && out.offer.value(QStringLiteral("session_id")).toString() == out.id;
    }

    // Sends one signal and checks its ack; the peer's copy is returned.
    QJsonObject signal(ScriptedDevice& from, ScriptedDevice& to, QString const& id, QString const& step,
                       QByteArray const& data)
    {
        // The bytes travel as base64 because JSON cannot carry raw binary.
        QString const requestId = from.send(QStringLiteral("session_signal"),
                                            QJsonObject{{QStringLiteral("session_id"), id},
                                                        {QStringLiteral("step"), step},
                                                        {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}});
        QJsonObject const ack = from.waitForReply(requestId);
        if (type(ack) != QLatin1String("session_signal_ack") || ack.value(QStringLiteral("step")).toString() != step)
            return {};
        // Reached only after a matching ack. On a wrong ack the caller gets an empty object, which
        // data() turns into empty bytes.
        return to.waitFor(QStringLiteral("session_signal"));
    }

    static QByteArray data(QJsonObject const& signal)
    {
        return QByteArray::fromBase64(signal.value(QStringLiteral("data")).toString().toLatin1());
    }

    // The six EC-JPAKE steps through the server; both sides' transport keys on success.
    bool exchange(Session const& session, QByteArray const& viewerPassword, QByteArray const& hostPassword,
                  QByteArray* viewerKey = nullptr, QByteArray* hostKey = nullptr)
    {
        return exchange(*viewer_, *host_, session, viewerPassword, hostPassword, viewerKey, hostKey);
    }
    // Runs both ends of the key agreement in this process, with each message passing through the
    // server. The order is strict: a1 and b1 are the first round, a2 and b2 the second, ac and bc
    // the confirmations, and each side reads the peer's message before it builds its next one. Two
    // passwords are taken so that a test can make them differ. On false the key outputs are left
    // untouched.
    bool exchange(ScriptedDevice& viewer, ScriptedDevice& host, Session const& session,
                  QByteArray const& viewerPassword, QByteArray const& hostPassword, QByteArray* viewerKey = nullptr,
                  QByteArray* hostKey = nullptr)
    {
        krv::SessionPake v;
        krv::SessionPake h;
        int const rights = session.offer.value(QStringLiteral("rights")).toInt();
        // Both sides get the same session id, device ids in the same order, and rights; they
        // differ in the role flag and the password.
        if (!v.begin(true, viewerPassword, session.id, viewer.id(), host.id(), rights)
            || !h.begin(false, hostPassword, session.id, viewer.id(), host.id(), rights))
            return false;
        QJsonObject m = signal(viewer, host, session.id, QStringLiteral("a1"), v.roundOne());
        if (!h.readOne(data(m)))
            return false;
        m = signal(host, viewer, session.id, QStringLiteral("b1"), h.roundOne());
        if (!v.readOne(data(m)))
            return false;
        m = signal(viewer, host, session.id, QStringLiteral("a2"), v.roundTwo());
        if (!h.readTwo(data(m)))
            return false;
        m = signal(host, viewer, session.id, QStringLiteral("b2"), h.roundTwo());
        if (!v.readTwo(data(m)))
            return false;
        m = signal(viewer, host, session.id, QStringLiteral("ac"), v.confirmation());
        if (!h.verify(data(m)))
            return false;
        m = signal(host, viewer, session.id, QStringLiteral("bc"), h.confirmation());
        if (!v.verify(data(m)))
            return false;
        // Both sides use the pins in the same order, source before target, whichever side takes
        // its key.
        QByteArray const pinA = QByteArray::fromHex(session.offer.value(QStringLiteral("source_pin")).toString().toLatin1());
        QByteArray const pinB = QByteArray::fromHex(session.offer.value(QStringLiteral("target_pin")).toString().toLatin1());
        if (viewerKey != nullptr)
            *viewerKey = v.takeTransportKey(rights, pinA, pinB);
        if (hostKey != nullptr)
            *hostKey = h.takeTransportKey(rights, pinA, pinB);
        return true;
    }

    bool agree(Session const& session, int rights = 1) { return agree(*viewer_, *host_, session, rights); }
    // The viewer reports the password check as done and is told to wait while the host is asked to
    // decide. The host's grant is answered under its own request id; the viewer's "session_agreed"
    // arrives unasked, so it must have no request id. The viewer must also see exactly the rights
    // granted.
    bool agree(ScriptedDevice& viewer, ScriptedDevice& host, Session const& session, int rights = 1)
    {
        QJsonObject const wait = viewer.waitForReply(viewer.send(QStringLiteral("session_verified"), sessionBody(session.id)));
        if (type(wait) != QLatin1String("session_review_wait") || host.waitFor(QStringLiteral("session_review")).isEmpty())
            return false;
        QJsonObject body = sessionBody(session.id);
        body.insert(QStringLiteral("rights"), rights);
        QJsonObject const agreedHost = host.waitForReply(host.send(QStringLiteral("session_grant"), body));
        QJsonObject const agreedViewer = viewer.waitFor(QStringLiteral("session_agreed"));
        return type(agreedHost) == QLatin1String("session_agreed") && !agreedViewer.contains(QStringLiteral("request_id"))
            && agreedViewer.value(QStringLiteral("rights")).toInt() == rights
            && agreedViewer.value(QStringLiteral("state")).toString() == QLatin1String("agreed");
    }

    // Ends the direct-route negotiation with "relay" by reporting ready false from both.
    bool chooseRelay(Session const& session) { return chooseRelay(*viewer_, *host_, session); }
    // Both reports are sent before either choice is awaited, and both devices must be told the
    // same route.
    bool chooseRelay(ScriptedDevice& viewer, ScriptedDevice& host, Session const& session)
    {
        for (ScriptedDevice* side : {&viewer, &host}) {
            QJsonObject body = sessionBody(session.id);
            body.insert(QStringLiteral("ready"), false);
            side->send(QStringLiteral("session_direct_result"), body);
        }
        return viewer.waitFor(QStringLiteral("session_direct_choice")).value(QStringLiteral("route")).toString()
            == QLatin1String("relay")
            && host.waitFor(QStringLiteral("session_direct_choice")).value(QStringLiteral("route")).toString()
            == QLatin1String("relay");
    }

    // Sends the nonce received on a relay socket over the device's control socket, which ties the
    // two connections together. The reply is returned whatever its type, so refusals can be
    // tested.
    QJsonObject bind(ScriptedDevice& side, QString const& sessionId, QString const& nonce)
    {
        QJsonObject body = sessionBody(sessionId);
        body.insert(QStringLiteral("nonce"), nonce);
        return side.waitForReply(side.send(QStringLiteral("session_relay_bind"), body));
    }

    // A session between the two devices, agreed with the relay as its route.
    bool agreedOnRelay(ScriptedDevice& viewer, ScriptedDevice& host, Session& session)
    {
        // The steps run left to right and stop at the first failure. open and agree both use their
        // default rights of 1, so the grant equals the request.
        return open(viewer, host, session) && exchange(viewer, host, session, "secret", "secret")
            && agree(viewer, host, session) && chooseRelay(viewer, host, session);
    }

    // Agreed session with both relay sockets bound and ready.
    bool pairedRelay(Session& session, RelayClient& viewerRelay, RelayClient& hostRelay)
    {
        if (!agreedOnRelay(*viewer_, *host_, session) || !viewerRelay.open(server_) || !hostRelay.open(server_))
            return false;
        // Each device binds with the nonce from its own relay socket, the host first.
        if (type(bind(*host_, session.id, hostRelay.nonce())) != QLatin1String("session_relay_bound")
            || type(bind(*viewer_, session.id, viewerRelay.nonce())) != QLatin1String("session_relay_bound"))
            return false;
        // Three texts on each socket are the challenge and two more; the challenge counts because
        // nonce() leaves it in the list.
        return QTest::qWaitFor([&] { return viewerRelay.texts.size() == 3 && hostRelay.texts.size() == 3; }, 5000);
    }
};

} // namespace krv::test
