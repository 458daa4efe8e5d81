// The stand-in central server's session half, driven by scripted devices that run real EC-JPAKE:
// a whole run from request to closed over the relay, the broker's refusals and ordering, relay
// binding rules, the direct route, expiry, lost connections and isolation between clients.
#include "tests/devcentral/session_fixture.h"
#include "tests/support/test_environment.h"

#include <QSignalSpy>

using krv::test::DevCentralProcess;
using krv::test::RelayClient;
using krv::test::ScriptedDevice;
using krv::test::Session;
using krv::test::StalledRelay;
using krv::test::code;
using krv::test::sessionBody;
using krv::test::type;

namespace {

// Gives the same 64 sevens on every call. The length equals that of a real relay nonce, so the
// server has to refuse it as unknown rather than as misshapen.
QString randomNonce()
{
    return QString(64, QLatin1Char('7'));
}

} // namespace

// The fixture supplies the server process, the two enrolled devices and the helpers. A session
// passes through them in a fixed order: open, exchange, agree, then a route choice if the direct
// feature is on, and last one relay bind per side. Many tests stop partway and check what that
// stage refuses. Control messages travel over the devices' own connections, while relay sockets
// carry the raw bytes.
class TestDevCentralSessions : public krv::test::SessionFixture {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function and each data row, also when one has failed, so
    // the log is checked for every server that was started.
    void cleanup() { stopAndCheckServerLog(); }

    void wholeRunOverTheRelay()
    {
        QVERIFY(startWith());
        for (ScriptedDevice* side : {viewer_.get(), host_.get()}) {
            QCOMPARE(side->waitForReply(side->send(QStringLiteral("heartbeat"))).value(QStringLiteral("presence")),
                     QJsonValue(QStringLiteral("online")));
            QJsonObject const ack = side->waitForReply(
                side->send(QStringLiteral("session_presence"), QJsonObject{{QStringLiteral("status"), QStringLiteral("online")}}));
            QCOMPARE(ack.value(QStringLiteral("status")), QJsonValue(QStringLiteral("online")));
        }
        // Asked by the viewer about the host, after both have reported themselves online above.
        QJsonObject const status = viewer_->waitForReply(viewer_->send(
            QStringLiteral("session_device_status"), QJsonObject{{QStringLiteral("target_id"), host_->id()}}));
        QCOMPARE(status.value(QStringLiteral("status")), QJsonValue(QStringLiteral("ready")));

        Session session;
        // Rights 3 is the value that includes control; the same number must come back in the
        // offer, the bind reply and the relay's ready message.
        QVERIFY(open(*viewer_, *host_, session, 3));
        // The offer goes to the host and the pending message to the viewer, but they share these
        // fields. Source is the viewer and target is the host in both, so the pins do not swap
        // with the recipient.
        for (QJsonObject const* m : {&session.offer, &session.pending}) {
            QCOMPARE(m->value(QStringLiteral("media")), QJsonValue(false));
            QCOMPARE(m->value(QStringLiteral("authorized")), QJsonValue(true));
            QCOMPARE(m->value(QStringLiteral("state")), QJsonValue(QStringLiteral("requested")));
            QCOMPARE(m->value(QStringLiteral("mode")), QJsonValue(QStringLiteral("password")));
            QCOMPARE(m->value(QStringLiteral("rights")), QJsonValue(3));
            QCOMPARE(m->value(QStringLiteral("source_pin")).toString(), viewer_->key().fingerprint());
            QCOMPARE(m->value(QStringLiteral("target_pin")).toString(), host_->key().fingerprint());
            for (char const* flag : {"delta_v1", "delta_v2", "delta_hd_v1", "input_v1", "direct_tcp_v1"})
                QVERIFY2(m->value(QLatin1String(flag)) == QJsonValue(true), flag);
            // The devices' payload has no video flags, so this one is off while the rest of the
            // features are on.
            QCOMPARE(m->value(QStringLiteral("video_v1")), QJsonValue(false));
        }
        // The offer is pushed by the server and answers no request of the host, hence no request
        // id. Replies are matched by that id, so a stray one could be taken for an answer.
        QVERIFY(!session.offer.contains(QStringLiteral("request_id")));
        QCOMPARE(session.offer.value(QStringLiteral("source_id")).toString(), viewer_->id());
        QCOMPARE(session.pending.value(QStringLiteral("target_id")).toString(), host_->id());

        QByteArray viewerKey;
        QByteArray hostKey;
        // Equal passwords let the six steps finish, and each side hands out the key it derived on
        // its own. Comparing the two shows that the server carried the signals unchanged.
        QVERIFY(exchange(session, "correct horse", "correct horse", &viewerKey, &hostKey));
        QCOMPARE(viewerKey.size(), 32);
        QCOMPARE(viewerKey, hostKey);
        // The offer reached the host before the first signal did.
        QStringList const hostArrivals = host_->arrivals();
        QVERIFY(hostArrivals.indexOf(QStringLiteral("session_offer")) < hostArrivals.indexOf(QStringLiteral("session_signal")));
        QVERIFY(agree(session, 3));
        QVERIFY(chooseRelay(session));

        RelayClient viewerRelay;
        RelayClient hostRelay;
        QVERIFY(viewerRelay.open(server_) && hostRelay.open(server_));
        // The nonce belongs to this relay socket. Sending it back over the device's control
        // connection is what ties the two connections together, so the device binds without
        // identifying itself on the relay.
        QString const viewerNonce = viewerRelay.nonce();
        QCOMPARE(viewerNonce.size(), 64);
        // The first text on a relay socket is the greeting. The second reports the bind and the
        // third says that the pair is ready, so the list's size tells how far the socket has come.
        QCOMPARE(viewerRelay.texts.first().value(QStringLiteral("closed_pilot")), QJsonValue(true));
        QCOMPARE(viewerRelay.texts.first().value(QStringLiteral("lab_only")), QJsonValue(false));
        QCOMPARE(viewerRelay.texts.first().value(QStringLiteral("media")), QJsonValue(false));
        // Nothing is forwarded before both are bound and ready; binary from the host now would end it.
        QJsonObject const hostBound = bind(*host_, session.id, hostRelay.nonce());
        QCOMPARE(type(hostBound), QStringLiteral("session_relay_bound"));
        QCOMPARE(hostBound.value(QStringLiteral("rights")), QJsonValue(3));
        // Two texts mean greeting and bound. The host has to stay at that count until the viewer
        // is bound as well.
        QVERIFY(QTest::qWaitFor([&] { return hostRelay.texts.size() == 2; }, 5000));
        QCOMPARE(type(hostRelay.texts[1]), QStringLiteral("relay_bound"));
        QCOMPARE(hostRelay.texts[1].value(QStringLiteral("role")), QJsonValue(QStringLiteral("host")));
        QCOMPARE(type(bind(*viewer_, session.id, viewerNonce)), QStringLiteral("session_relay_bound"));
        QVERIFY(QTest::qWaitFor([&] { return viewerRelay.texts.size() == 3 && hostRelay.texts.size() == 3; }, 5000));
        QCOMPARE(type(viewerRelay.texts[1]), QStringLiteral("relay_bound"));
        QCOMPARE(viewerRelay.texts[1].value(QStringLiteral("role")), QJsonValue(QStringLiteral("viewer")));
        // Both ends get the same ready message with session and rights but without a role, which
        // was already told to each in its own bound message.
        for (RelayClient* relay : {&viewerRelay, &hostRelay}) {
            QCOMPARE(type(relay->texts[2]), QStringLiteral("relay_ready"));
            QCOMPARE(relay->texts[2].value(QStringLiteral("session_id")).toString(), session.id);
            QCOMPARE(relay->texts[2].value(QStringLiteral("rights")), QJsonValue(3));
            QVERIFY(!relay->texts[2].contains(QStringLiteral("role")));
        }

        // 65536 bytes is the largest message that passes; one byte more is refused in the
        // dropped-connection test. Since 7 is odd, i * 7 runs through all 256 byte values before
        // it repeats, so damage to any kind of byte would show.
        QByteArray big(65536, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char(i * 7);
        QList<QByteArray> const fromHost{QByteArray("\x16\x03\x03", 3), big};
        // A single zero byte is a complete message. It would vanish if the data were handled as a
        // C string somewhere on the way.
        QList<QByteArray> const fromViewer{QByteArray(1, '\0'), QByteArray("viewer bytes")};
        for (QByteArray const& b : fromHost)
            hostRelay.socket.sendBinaryMessage(b);
        for (QByteArray const& b : fromViewer)
            viewerRelay.socket.sendBinaryMessage(b);
        // Both directions are sent before either is awaited, so the relay has to carry them at the
        // same time.
        QVERIFY(QTest::qWaitFor([&] { return viewerRelay.binaries.size() == 2 && hostRelay.binaries.size() == 2; }, 10000));
        // Comparing whole lists checks order and message boundaries as well as content: two
        // messages may not be merged into one or split into more.
        QCOMPARE(viewerRelay.binaries, fromHost);
        QCOMPARE(hostRelay.binaries, fromViewer);

        QString const stop = viewer_->send(QStringLiteral("session_stop"), sessionBody(session.id));
        // The side that stops gets the closing message as the reply to its own request. The other
        // side gets it unasked, which is why it carries no request id.
        QJsonObject const closedViewer = viewer_->waitForReply(stop);
        QJsonObject const closedHost = host_->waitFor(QStringLiteral("session_closed"));
        for (QJsonObject const* m : {&closedViewer, &closedHost}) {
            QCOMPARE(type(*m), QStringLiteral("session_closed"));
            QCOMPARE(m->value(QStringLiteral("reason")), QJsonValue(QStringLiteral("stopped")));
            QCOMPARE(m->value(QStringLiteral("state")), QJsonValue(QStringLiteral("closed")));
            QCOMPARE(m->value(QStringLiteral("media")), QJsonValue(false));
        }
        QVERIFY(!closedHost.contains(QStringLiteral("request_id")));
        // Ending the session also closes both relay sockets, although the stop came over the
        // control connection.
        QTRY_VERIFY_WITH_TIMEOUT(!viewerRelay.connected() && !hostRelay.connected(), 5000);
    }

    void withoutTheDirectFeatureTheRelayOpensAtAgreement()
    {
        // With the feature disabled at the server, the flag is off for the session even though
        // both devices offer it. The other flags, input for one, are not touched.
        QVERIFY(startWith({QStringLiteral("--disable-feature"), QStringLiteral("direct_tcp_v1")}));
        Session session;
        QVERIFY(open(*viewer_, *host_, session));
        QCOMPARE(session.offer.value(QStringLiteral("direct_tcp_v1")), QJsonValue(false));
        QCOMPARE(session.pending.value(QStringLiteral("direct_tcp_v1")), QJsonValue(false));
        QCOMPARE(session.offer.value(QStringLiteral("input_v1")), QJsonValue(true));
        QVERIFY(exchange(session, "pw", "pw") && agree(session));
        RelayClient hostRelay;
        RelayClient viewerRelay;
        QVERIFY(hostRelay.open(server_) && viewerRelay.open(server_));
        // Bound straight after agreement with no route chosen. On a session with the direct flag
        // the same step is refused, as the bind rules test shows.
        QCOMPARE(type(bind(*viewer_, session.id, viewerRelay.nonce())), QStringLiteral("session_relay_bound"));
        QCOMPARE(type(bind(*host_, session.id, hostRelay.nonce())), QStringLiteral("session_relay_bound"));
        QVERIFY(QTest::qWaitFor([&] { return viewerRelay.texts.size() == 3 && hostRelay.texts.size() == 3; }, 5000));
        // The timeout is short because nothing is expected; an empty object is what waitFor gives
        // when no such message arrives.
        QVERIFY(viewer_->waitFor(QStringLiteral("session_direct_choice"), 100).isEmpty());
        // Direct-path messages for such a session are ignored without a reply.
        QJsonObject result = sessionBody(session.id);
        result.insert(QStringLiteral("ready"), true);
        host_->send(QStringLiteral("session_direct_result"), result);
        QVERIFY(host_->quietFor(QStringLiteral("session_direct_choice"), 200));
    }

    // Most target values are labels that the test turns into a device id, creating a third device
    // where needed. The numeric one is used as it stands and belongs to nobody.
    void refusedRequests_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("rights");
        QTest::addColumn<QString>("expected");
        QTest::newRow("self") << "self" << 1 << "SELF_REQUEST";
        QTest::newRow("offline") << "offline" << 1 << "TARGET_UNAVAILABLE";
        // An unknown id gets the same code as a device that is merely offline, so a request does
        // not reveal which of the two it is.
        QTest::newRow("unknown") << "123456789" << 1 << "TARGET_UNAVAILABLE";
        // Rights 3 includes control, and the host lacks input. The request fails for what it asks,
        // not because the host cannot be reached.
        QTest::newRow("control without input") << "no-input" << 3 << "DESKTOP_UPDATE_OR_PASSWORD_REQUIRED";
        QTest::newRow("host without desktop") << "no-desktop" << 1 << "DESKTOP_HOST_UNSUPPORTED";
        // The target is an ordinary host that is free, so only the rights value can be at fault. 2
        // lacks the lowest bit that valid rights need.
        QTest::newRow("even rights") << "host" << 2 << "INVALID_REQUEST";
        QTest::newRow("busy host") << "busy" << 1 << "DEVICE_BUSY";
    }

    void refusedRequests()
    {
        QFETCH(QString, target);
        QFETCH(int, rights);
        QFETCH(QString, expected);
        QVERIFY(startWith());
        QString id = target;
        // Kept at function scope so that the third device stays connected until the viewer's
        // request has been answered. Inside a branch it would be gone too early, and a busy host
        // could be free again.
        std::unique_ptr<ScriptedDevice> extra;
        if (target == QLatin1String("self"))
            id = viewer_->id();
        else if (target == QLatin1String("host"))
            id = host_->id();
        else if (target == QLatin1String("offline")) {
            extra = enrolled();
            QVERIFY(extra);
            id = extra->id();
            extra->close();
            // The server learns of the closed connection with some delay. The status is asked
            // again and again until it says offline, so the request below cannot overtake that
            // change.
            QTRY_COMPARE_WITH_TIMEOUT(viewer_
                                          ->waitForReply(viewer_->send(QStringLiteral("session_device_status"),
                                                                       QJsonObject{{QStringLiteral("target_id"), id}}))
                                          .value(QStringLiteral("status"))
                                          .toString(),
                                      QStringLiteral("offline"), 5000);
        } else if (target == QLatin1String("no-input") || target == QLatin1String("no-desktop")) {
            QJsonObject payload = krv::test::fullPayload();
            // Just one flag is removed from a full payload, so the refusal code can be traced to
            // that flag alone.
            payload.remove(target == QLatin1String("no-input") ? QStringLiteral("input_v1") : QStringLiteral("desktop_v1"));
            extra = enrolled(payload);
            QVERIFY(extra);
            id = extra->id();
        } else if (target == QLatin1String("busy")) {
            extra = enrolled();
            QVERIFY(extra);
            // The third device takes the host first. Its session stays pending, and that already
            // counts as busy for the viewer.
            QCOMPARE(type(request(*extra, host_->id())), QStringLiteral("session_pending"));
            id = host_->id();
        }
        QJsonObject const reply = request(*viewer_, id, rights);
        QCOMPARE(type(reply), QStringLiteral("session_error"));
        QCOMPARE(code(reply), expected);
        QCOMPARE(reply.value(QStringLiteral("media")), QJsonValue(false));
    }

    void requestsPerDeviceAreRateLimited()
    {
        QVERIFY(startWith());
        // Twenty requests a minute are served (each cancelled at once); the next is told to wait.
        for (int i = 0; i < 20; ++i) {
            // Cancelling right away keeps both devices free, so the 21st request can fail only
            // because of the limit and not because a session is still open.
            Session session;
            QVERIFY(open(*viewer_, *host_, session));
            QCOMPARE(type(viewer_->waitForReply(viewer_->send(QStringLiteral("session_cancel"), sessionBody(session.id)))),
                     QStringLiteral("session_closed"));
            // Waiting for the host's notice makes sure the session has ended on both sides before
            // the next request goes out.
            QVERIFY(!host_->waitFor(QStringLiteral("session_closed")).isEmpty());
        }
        QCOMPARE(code(request(*viewer_, host_->id())), QStringLiteral("TRY_LATER"));
        // The limit is the requester's own: the host can still ask the viewer.
        QCOMPARE(type(request(*host_, viewer_->id())), QStringLiteral("session_pending"));
    }

    // The exchange begins with a1 from the viewer. The rows break this in different ways: the
    // wrong role, the right role but the wrong turn, and a step that does not exist.
    void signalsOutOfOrderOrFromTheWrongRoleAreRefused_data()
    {
        QTest::addColumn<bool>("fromHost");
        QTest::addColumn<QString>("step");
        QTest::newRow("host sends a1") << true << "a1";
        QTest::newRow("viewer skips to a2") << false << "a2";
        QTest::newRow("viewer sends b1") << false << "b1";
        QTest::newRow("unknown step") << false << "zz";
    }

    void signalsOutOfOrderOrFromTheWrongRoleAreRefused()
    {
        QFETCH(bool, fromHost);
        QFETCH(QString, step);
        QVERIFY(startWith());
        Session session;
        QVERIFY(open(*viewer_, *host_, session));
        ScriptedDevice& sender = fromHost ? *host_ : *viewer_;
        ScriptedDevice& other = fromHost ? *viewer_ : *host_;
        // "AAAA" is valid Base64 for three zero bytes, so the refusal has to come from the step
        // and not from the data.
        QJsonObject const reply = sender.waitForReply(sender.send(
            QStringLiteral("session_signal"), QJsonObject{{QStringLiteral("session_id"), session.id},
                                                          {QStringLiteral("step"), step},
                                                          {QStringLiteral("data"), QStringLiteral("AAAA")}}));
        QCOMPARE(code(reply), QStringLiteral("SIGNAL_OUT_OF_ORDER"));
        // A refused signal must not be passed on, or the peer would start working on a step the
        // server does not count.
        QVERIFY(other.quietFor(QStringLiteral("session_signal"), 200));
        // Nothing moved: the exchange still runs from a1.
        QVERIFY(exchange(session, "pw", "pw"));
        // Signal data beyond 768 bytes and a seventh step are refused too.
        QJsonObject const seventh = viewer_->waitForReply(viewer_->send(
            QStringLiteral("session_signal"), QJsonObject{{QStringLiteral("session_id"), session.id},
                                                          {QStringLiteral("step"), QStringLiteral("a1")},
                                                          {QStringLiteral("data"), QStringLiteral("AAAA")}}));
        // All six steps are done at this point. Even a1, which was right at the start, no longer
        // has a turn.
        QCOMPARE(code(seventh), QStringLiteral("SIGNAL_OUT_OF_ORDER"));
    }

    // Each row pairs a request with the reason both sides are told. The test itself is the same
    // for either role; byHost only decides who sends.
    void endingASessionTellsBothSides_data()
    {
        QTest::addColumn<bool>("byHost");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("reason");
        QTest::newRow("host rejects") << true << "session_reject" << "rejected";
        QTest::newRow("viewer cancels") << false << "session_cancel" << "cancelled";
        QTest::newRow("host stops") << true << "session_stop" << "stopped";
        QTest::newRow("viewer's password fails") << false << "session_auth_failed" << "password_failed";
    }

    void endingASessionTellsBothSides()
    {
        QFETCH(bool, byHost);
        QFETCH(QString, request);
        QFETCH(QString, reason);
        QVERIFY(startWith());
        Session session;
        QVERIFY(open(*viewer_, *host_, session));
        ScriptedDevice& initiator = byHost ? *host_ : *viewer_;
        ScriptedDevice& other = byHost ? *viewer_ : *host_;
        // The sender waits for a reply that matches its request, the other side for a pushed
        // message. Both must give the same reason.
        QJsonObject const own = initiator.waitForReply(initiator.send(request, sessionBody(session.id)));
        QJsonObject const peer = other.waitFor(QStringLiteral("session_closed"));
        QCOMPARE(type(own), QStringLiteral("session_closed"));
        QCOMPARE(own.value(QStringLiteral("reason")).toString(), reason);
        QCOMPARE(peer.value(QStringLiteral("reason")).toString(), reason);
        QCOMPARE(peer.value(QStringLiteral("session_id")).toString(), session.id);
        QVERIFY(!peer.contains(QStringLiteral("request_id")));
        // The session is gone: both may start another.
        QCOMPARE(code(initiator.waitForReply(initiator.send(request, sessionBody(session.id)))), QStringLiteral("SESSION_UNKNOWN"));
        // A device still counted as busy would be refused here, so opening a new session shows
        // that the ended one let go of both.
        QVERIFY(open(*viewer_, *host_, session));
    }

    void wrongPasswordEndsWithPasswordFailed()
    {
        QVERIFY(startWith());
        Session session;
        QVERIFY(open(*viewer_, *host_, session));
        // The server cannot see that the passwords differ, since it only carries the signals. One
        // of the devices has to notice and report it, which is what the next step does.
        QVERIFY(!exchange(session, "one", "two"));
        // The host's verify of "ac" failed; it reports and both sides are closed.
        QString const failed = host_->send(QStringLiteral("session_auth_failed"), sessionBody(session.id));
        QJsonObject const hostClosed = host_->waitForReply(failed);
        QJsonObject const viewerClosed = viewer_->waitFor(QStringLiteral("session_closed"));
        QCOMPARE(hostClosed.value(QStringLiteral("reason")), QJsonValue(QStringLiteral("password_failed")));
        QCOMPARE(viewerClosed.value(QStringLiteral("reason")), QJsonValue(QStringLiteral("password_failed")));
        // "session_verified" before the six steps, and a grant before review, are refused.
        QVERIFY(open(*viewer_, *host_, session));
        // This is a fresh session in which no signal has been sent, so neither side can have
        // verified anything. A claim to the contrary must not move the session forward.
        QCOMPARE(code(viewer_->waitForReply(viewer_->send(QStringLiteral("session_verified"), sessionBody(session.id)))),
                 QStringLiteral("SESSION_STATE"));
        QJsonObject grant = sessionBody(session.id);
        grant.insert(QStringLiteral("rights"), 1);
        // The grant carries valid rights and comes from the host, the right side. Only the state
        // of the session can be the reason for refusing it.
        QCOMPARE(code(host_->waitForReply(host_->send(QStringLiteral("session_grant"), grant))), QStringLiteral("SESSION_STATE"));
    }

    // Goes through the life of one session and tries a bind at each stage. A nonce is spent by any
    // attempt, successful or not, so the steps need several relay sockets and their order matters.
    void relayBindRules()
    {
        QVERIFY(startWith());
        Session session;
        QVERIFY(open(*viewer_, *host_, session));
        RelayClient early;
        QVERIFY(early.open(server_));
        // Before agreement nothing can be bound.
        QCOMPARE(code(bind(*host_, session.id, early.nonce())), QStringLiteral("RELAY_BIND_REJECTED"));
        // Opened now, so that only one round trip separates the agreement from the next bind,
        // well inside the time after which the route falls back to the relay by itself.
        RelayClient hostRelay;
        RelayClient viewerRelay;
        // Asking for the nonce here makes sure the greeting has already arrived. Otherwise the
        // wait for it would fall between agreement and bind, where time is short.
        QVERIFY(hostRelay.open(server_) && viewerRelay.open(server_) && !hostRelay.nonce().isEmpty());
        QVERIFY(exchange(session, "pw", "pw") && agree(session));
        // Before the route is chosen on a direct-capable session, neither.
        QCOMPARE(code(bind(*host_, session.id, hostRelay.nonce())), QStringLiteral("RELAY_BIND_REJECTED"));
        QVERIFY(chooseRelay(session));
        // That nonce was spent by the refused attempt; a made-up one is foreign.
        QCOMPARE(code(bind(*host_, session.id, hostRelay.nonce())), QStringLiteral("RELAY_BIND_REJECTED"));
        // The route is chosen and the role is free, so the only thing wrong is a nonce that no
        // relay socket was given.
        QCOMPARE(code(bind(*host_, session.id, randomNonce())), QStringLiteral("RELAY_BIND_REJECTED"));
        // A new socket is needed because the host's first nonce is used up. Its successful bind
        // shows that the refusals before it did no harm to the session.
        RelayClient second;
        QVERIFY(second.open(server_));
        QCOMPARE(type(bind(*host_, session.id, second.nonce())), QStringLiteral("session_relay_bound"));
        // The host role is bound; the same nonce cannot bind the viewer, nor a new one the host.
        QCOMPARE(code(bind(*viewer_, session.id, second.nonce())), QStringLiteral("RELAY_BIND_REJECTED"));
        // This nonce is real and has not been used, so the refusal comes from the host role being
        // taken already.
        QCOMPARE(code(bind(*host_, session.id, viewerRelay.nonce())), QStringLiteral("RELAY_BIND_REJECTED"));
        // A device of no session cannot bind at all.
        auto stranger = enrolled();
        QVERIFY(stranger);
        RelayClient strangerRelay;
        QVERIFY(strangerRelay.open(server_));
        // The stranger gets a different code from the session's members: to a device outside it,
        // the session does not exist.
        QCOMPARE(code(bind(*stranger, session.id, strangerRelay.nonce())), QStringLiteral("SESSION_UNKNOWN"));
        // Its attempt spent the nonce: the session's own viewer cannot bind with it afterwards.
        QCOMPARE(code(bind(*viewer_, session.id, strangerRelay.nonce())), QStringLiteral("RELAY_BIND_REJECTED"));
        // Binary before ready closes that socket (it was bound: the session ends).
        second.socket.sendBinaryMessage(QByteArray("early"));
        // Only the host is bound, so the pair is not ready and data is not allowed yet. The server
        // closes the socket instead of holding the bytes for later.
        QTRY_VERIFY_WITH_TIMEOUT(!second.connected(), 5000);
        // Losing a bound relay socket ends the whole session, and both control connections are
        // told, the viewer's too although it never bound a socket.
        QCOMPARE(host_->waitFor(QStringLiteral("session_closed")).value(QStringLiteral("reason")),
                 QJsonValue(QStringLiteral("peer_disconnected")));
        QCOMPARE(viewer_->waitFor(QStringLiteral("session_closed")).value(QStringLiteral("reason")),
                 QJsonValue(QStringLiteral("peer_disconnected")));
    }

    // Three ways to lose the viewer's half. In all of them the host must see its relay socket
    // close and be told the same reason.
    void droppedConnectionsClosePeers_data()
    {
        QTest::addColumn<QString>("drop");
        QTest::newRow("viewer relay socket") << "viewer-relay";
        QTest::newRow("viewer control connection") << "viewer-control";
        QTest::newRow("viewer relay message over 64 KiB") << "viewer-oversized";
    }

    void droppedConnectionsClosePeers()
    {
        QFETCH(QString, drop);
        QVERIFY(startWith());
        Session session;
        RelayClient viewerRelay;
        RelayClient hostRelay;
        // Returns with both relay sockets bound and ready, so whatever closes afterwards is caused
        // by the drop below.
        QVERIFY(pairedRelay(session, viewerRelay, hostRelay));
        if (drop == QLatin1String("viewer-relay"))
            viewerRelay.socket.close();
        else if (drop == QLatin1String("viewer-oversized")) {
            // The host's end would take it, so only the server's own limit can refuse it.
            hostRelay.socket.setMaxAllowedIncomingMessageSize(2 * 65536);
            // One byte more than the 65536 that the complete run sends successfully.
            viewerRelay.socket.sendBinaryMessage(QByteArray(65537, 'o'));
        }
        else
            viewer_->close();
        QTRY_VERIFY_WITH_TIMEOUT(!hostRelay.connected(), 5000);
        QCOMPARE(host_->waitFor(QStringLiteral("session_closed")).value(QStringLiteral("reason")),
                 QJsonValue(QStringLiteral("peer_disconnected")));
        // The oversized message must not reach the host, not even its first part.
        QVERIFY(hostRelay.binaries.isEmpty());
        // In the remaining row the viewer has closed its own control connection, so there is
        // nothing left on which it could be told.
        if (drop != QLatin1String("viewer-control"))
            QCOMPARE(viewer_->waitFor(QStringLiteral("session_closed")).value(QStringLiteral("reason")),
                     QJsonValue(QStringLiteral("peer_disconnected")));
    }

    void unagreedSessionsExpire()
    {
        QVERIFY(startWith({QStringLiteral("--session-ttl"), QStringLiteral("3")}));
        Session session;
        QVERIFY(open(*viewer_, *host_, session));
        // The offer repeats the lifetime given on the command line, so a client knows how long it
        // has to reach agreement.
        QCOMPARE(session.offer.value(QStringLiteral("ttl_seconds")), QJsonValue(3));
        // The session runs out after 3 seconds; the 10-second limit only allows for a slow machine
        // and does not delay a passing test.
        QCOMPARE(viewer_->waitFor(QStringLiteral("session_closed"), 10000).value(QStringLiteral("reason")),
                 QJsonValue(QStringLiteral("expired")));
        QCOMPARE(host_->waitFor(QStringLiteral("session_closed"), 10000).value(QStringLiteral("reason")),
                 QJsonValue(QStringLiteral("expired")));
        // An agreed session does not expire.
        QVERIFY(open(*viewer_, *host_, session));
        QVERIFY(exchange(session, "pw", "pw") && agree(session));
        // Listening for 3.5 seconds goes beyond the 3-second lifetime, so a timer that was not
        // stopped at agreement would show itself here.
        QVERIFY(viewer_->quietFor(QStringLiteral("session_closed"), 3500));
    }

    void directRoute()
    {
        QVERIFY(startWith());
        Session session;
        QVERIFY(open(*viewer_, *host_, session));
        QVERIFY(exchange(session, "pw", "pw") && agree(session));
        // The host's observed address on loopback is 127.0.0.1; a candidate for it is forwarded.
        QJsonObject candidate = sessionBody(session.id);
        // The address must be the one the server itself sees for the host. Any other is dropped,
        // as the rows of the next test show.
        candidate.insert(QStringLiteral("address"), QStringLiteral("127.0.0.1"));
        candidate.insert(QStringLiteral("port"), 40000);
        host_->send(QStringLiteral("session_direct_candidate"), candidate);
        // The viewer gets the candidate pushed with address and port unchanged and without a
        // request id, since it asked for nothing.
        QJsonObject const forwarded = viewer_->waitFor(QStringLiteral("session_direct_candidate"));
        QCOMPARE(forwarded.value(QStringLiteral("address")), QJsonValue(QStringLiteral("127.0.0.1")));
        QCOMPARE(forwarded.value(QStringLiteral("port")), QJsonValue(40000));
        QCOMPARE(forwarded.value(QStringLiteral("media")), QJsonValue(false));
        QVERIFY(!forwarded.contains(QStringLiteral("request_id")));
        // Direct is chosen only after both have reported ready. Either one alone would leave the
        // route open until the server falls back to the relay.
        for (ScriptedDevice* side : {viewer_.get(), host_.get()}) {
            QJsonObject body = sessionBody(session.id);
            body.insert(QStringLiteral("ready"), true);
            side->send(QStringLiteral("session_direct_result"), body);
        }
        QCOMPARE(viewer_->waitFor(QStringLiteral("session_direct_choice")).value(QStringLiteral("route")),
                 QJsonValue(QStringLiteral("direct")));
        QCOMPARE(host_->waitFor(QStringLiteral("session_direct_choice")).value(QStringLiteral("route")),
                 QJsonValue(QStringLiteral("direct")));
        // No reply is sent for results or candidates.
        QVERIFY(host_->quietFor(QStringLiteral("session_error"), 200));
        // A session on the direct route uses no relay socket, but its control side still lives at
        // the server, so a stop has to reach the host as usual.
        viewer_->send(QStringLiteral("session_stop"), sessionBody(session.id));
        QVERIFY(!host_->waitFor(QStringLiteral("session_closed")).isEmpty());
    }

    void refusedCandidatesAndSilenceFallBackToTheRelay_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::newRow("another address") << "10.1.2.3" << 40000;
        QTest::newRow("port 1023") << "127.0.0.1" << 1023;
        QTest::newRow("port 65536") << "127.0.0.1" << 65536;
        // The empty address tells the test to send no candidate at all. The port is not used in
        // this row.
        QTest::newRow("no candidate, no results") << "" << 0;
    }

    void refusedCandidatesAndSilenceFallBackToTheRelay()
    {
        QFETCH(QString, address);
        QFETCH(int, port);
        QVERIFY(startWith());
        Session session;
        QVERIFY(open(*viewer_, *host_, session));
        QVERIFY(exchange(session, "pw", "pw") && agree(session));
        if (!address.isEmpty()) {
            QJsonObject candidate = sessionBody(session.id);
            candidate.insert(QStringLiteral("address"), address);
            candidate.insert(QStringLiteral("port"), port);
            host_->send(QStringLiteral("session_direct_candidate"), candidate);
        }
        // Neither side reports a result in any row, so the relay is chosen by the server once its
        // waiting time is over. The timeout here has to be longer than that time.
        QCOMPARE(viewer_->waitFor(QStringLiteral("session_direct_choice"), 10000).value(QStringLiteral("route")),
                 QJsonValue(QStringLiteral("relay")));
        QCOMPARE(host_->waitFor(QStringLiteral("session_direct_choice"), 10000).value(QStringLiteral("route")),
                 QJsonValue(QStringLiteral("relay")));
        // A refused candidate is dropped silently: the viewer never sees it, and the session
        // carries on over the relay.
        QVERIFY(viewer_->waitFor(QStringLiteral("session_direct_candidate"), 100).isEmpty());
    }

    void aPairWhoseReaderStopsIsClosed()
    {
        // Without the direct feature the relay can be bound right after agreement, so no route
        // choice is needed before the part that matters.
        QVERIFY(startWith({QStringLiteral("--disable-feature"), QStringLiteral("direct_tcp_v1")}));
        Session session;
        QVERIFY(open(*viewer_, *host_, session));
        QVERIFY(exchange(session, "pw", "pw") && agree(session));
        // The viewer's end of the relay does not take in what is sent to it. Its control
        // connection works normally, so the viewer can still be told how the session ended.
        StalledRelay viewerRelay;
        RelayClient hostRelay;
        QVERIFY(viewerRelay.open(server_) && hostRelay.open(server_));
        QCOMPARE(type(bind(*viewer_, session.id, viewerRelay.nonce)), QStringLiteral("session_relay_bound"));
        QCOMPARE(type(bind(*host_, session.id, hostRelay.nonce())), QStringLiteral("session_relay_bound"));
        // The third text is the ready message. Sending data before it would close the socket for a
        // different reason than the one tested here.
        QVERIFY(QTest::qWaitFor([&] { return hostRelay.texts.size() == 3; }, 5000));
        // Far more than the kernel buffers hold: the rest waits in the server until it gives up.
        constexpr int kMessages = 512;
        // 512 messages of 64 KiB make up to 32 MiB.
        QByteArray const chunk(65536, 'k');
        // The server may give up partway, so the loop ends as soon as the connection is gone
        // instead of writing to a closed socket.
        for (int i = 0; i < kMessages && hostRelay.connected(); ++i) {
            hostRelay.socket.sendBinaryMessage(chunk);
            // Runs the event loop. Without it the data would only pile up inside this process, and
            // the loop condition would never see the connection close.
            QTest::qWait(1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!hostRelay.connected(), 20000);
        QCOMPARE(host_->waitFor(QStringLiteral("session_closed")).value(QStringLiteral("reason")),
                 QJsonValue(QStringLiteral("peer_disconnected")));
        QCOMPARE(viewer_->waitFor(QStringLiteral("session_closed")).value(QStringLiteral("reason")),
                 QJsonValue(QStringLiteral("peer_disconnected")));
    }

    // A reader that stops for a moment while the other side sends far more than the buffers
    // between them hold: the server let the backlog grow and closed the pair at 4 MiB; now it
    // stops reading the sender instead, and every message arrives.
    void aPairWhoseReaderLagsKeepsEveryMessage()
    {
        QVERIFY(startWith());
        Session session;
        RelayClient viewerRelay;
        RelayClient hostRelay;
        QVERIFY(pairedRelay(session, viewerRelay, hostRelay));
        // 256 messages of 64 KiB come to 16 MiB, four times the 4 MiB backlog mentioned above.
        constexpr int kMessages = 256;
        // With a read buffer of 4096 bytes Qt stops taking data from the system once it is full.
        // The kernel's buffers then fill up and the pressure reaches the server, as with a slow
        // reader.
        viewerRelay.socket.setReadBufferSize(4096);
        for (int i = 0; i < kMessages; ++i)
            hostRelay.socket.sendBinaryMessage(QByteArray(65536, char('a' + i % 26)));
        // Gives the backlog time to build up while the viewer hardly reads. Lifting the limit too
        // early would test nothing but an ordinary transfer.
        QTest::qWait(300);
        // In Qt a read buffer size of 0 means no limit, so the reader catches up from here on.
        viewerRelay.socket.setReadBufferSize(0);
        // Each message is filled with one letter that depends on its position: message 0 with a,
        // message 27 with b. A lost, doubled or swapped neighbour therefore shows up in the
        // comparison below.
        QTRY_COMPARE_WITH_TIMEOUT(viewerRelay.binaries.size(), qsizetype(kMessages), 20000);
        for (int i = 0; i < kMessages; ++i)
            QCOMPARE(viewerRelay.binaries.at(i), QByteArray(65536, char('a' + i % 26)));
        QVERIFY(viewerRelay.connected() && hostRelay.connected());
        QVERIFY(host_->quietFor(QStringLiteral("session_closed"), 100));
    }

    void misbehavingClientLeavesOtherSessionsRunning()
    {
        QVERIFY(startWith());
        Session session;
        RelayClient viewerRelay;
        RelayClient hostRelay;
        QVERIFY(pairedRelay(session, viewerRelay, hostRelay));
        // A third device with its own connections. What it does wrong may cost it those
        // connections, but nothing else.
        auto rogue = enrolled();
        QVERIFY(rogue);
        // There is no request id to answer to, so the server reports the fault in a general error
        // message, and the connection stays usable for the next step.
        rogue->sendRaw("{\"type\":\"session_signal\",\"version\":1}");
        QCOMPARE(code(rogue->waitFor(QStringLiteral("error"))), QStringLiteral("BAD_REQUEST"));
        // Knowing the session's id is not enough. The rogue is not a member and gets the same
        // answer as for a session that does not exist.
        QJsonObject const foreign = rogue->waitForReply(rogue->send(QStringLiteral("session_stop"), sessionBody(session.id)));
        QCOMPARE(code(foreign), QStringLiteral("SESSION_UNKNOWN"));
        RelayClient rogueRelay;
        QVERIFY(rogueRelay.open(server_));
        // This relay socket was never bound, so it may not send data at all. The second message is
        // also over the 65536 limit.
        rogueRelay.socket.sendBinaryMessage(QByteArray(100, 'x'));
        rogueRelay.socket.sendBinaryMessage(QByteArray(70000, 'x'));
        // 40000 bytes is well over the size at which the envelope reader refuses a message, and
        // the connection is expected to be closed for it.
        rogue->sendRaw(QByteArray(40000, '{'));
        QTRY_VERIFY_WITH_TIMEOUT(!rogue->connected() && !rogueRelay.connected(), 5000);
        // Sent only after both rogue connections are gone, so the pair is shown to work after the
        // server has dealt with them and not just before.
        hostRelay.socket.sendBinaryMessage(QByteArray("still here"));
        QVERIFY(QTest::qWaitFor([&] { return !viewerRelay.binaries.isEmpty(); }, 5000));
        QCOMPARE(viewerRelay.binaries.first(), QByteArray("still here"));
        QVERIFY(viewer_->connected() && host_->connected());
        // The two devices must not merely stay connected; their session must not have been ended
        // either.
        QVERIFY(host_->quietFor(QStringLiteral("session_closed"), 100));
    }
};

KRV_TEST_MAIN(TestDevCentralSessions)
#include "test_devcentral_sessions.moc"
