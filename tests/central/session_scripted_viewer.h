// A viewer client registered on a scripted server that plays the server and the host: the
// pending answer with the direct flag, the host's half of the password exchange and the
// agreement, after which the test holds the host's transport key and can stand in for the
// host's direct carrier.
#pragma once

#include "central/central_client.h"
#include "central/direct_transport.h"
#include "security/session_pake.h"
#include "tests/central/central_harness.h"
#include "tests/central/session_scripted_host.h"

#include <QJsonObject>
#include <QtTest>

namespace krv::test {

struct SessionViewer : RegisteredClient {
    QString id = sessionIdOf(9);
    QByteArray transportKey; // the host's, once agreed

    // Requests a view-only session of kPeer and takes it through the exchange to the agreement.
    bool agreeDirect()
    {
        if (!begin())
            return false;
        client().requestSession(kPeer, QString::fromLatin1(kPassword), 1, false);
        QJsonObject const request = server.waitFor(QStringLiteral("session_request"));
        if (request.isEmpty())
            return false;
        QByteArray const ownPin = QByteArray::fromHex(client().ownFingerprint().toLatin1());
        QByteArray const peerPin = QByteArray::fromHex(kPeerPin.toLatin1());
        server.reply(request, {{"type", "session_pending"},
                               {"media", false},
                               {"session_id", id},
                               {"authorized", true},
                               {"state", "requested"},
                               {"ttl_seconds", 30},
                               {"mode", "password"},
                               {"target_id", kPeer},
                               {"rights", 1},
                               {"delta_v1", true},
                               {"delta_v2", true},
                               {"input_v1", true},
                               {"direct_tcp_v1", true},
                               {"source_pin", client().ownFingerprint()},
                               {"target_pin", kPeerPin}});
        SessionPake host;
        if (!host.begin(false, kPassword, id, kOwnId, kPeer, 1) || !answerSteps(host))
            return false;
        QJsonObject const verified = server.waitFor(QStringLiteral("session_verified"));
        if (verified.isEmpty())
            return false;
        server.reply(verified, {{"type", "session_review_wait"}, {"media", false}, {"session_id", id}});
        if (!QTest::qWaitFor([this] { return client().pendingRequestId.isEmpty(); }, kWaitMs))
            return false;
        server.sendObject(
            {{"type", "session_agreed"}, {"media", false}, {"session_id", id}, {"rights", 1}, {"state", "agreed"}});
        if (!QTest::qWaitFor([this] { return client().agreedRights == 1; }, kWaitMs) || !client().sessionDirectTcpV1)
            return false;
        transportKey = host.takeTransportKey(1, ownPin, peerPin);
        return transportKey.size() == 32;
    }

    // The host carrier's context, as the host client would fill it.
    krv::InnerTlsSession hostContext()
    {
        krv::InnerTlsSession context;
        context.sessionId = id;
        context.idA = kOwnId;
        context.idB = kPeer;
        context.pinA = client().sourcePin;
        context.pinB = client().targetPin;
        context.rights = 1;
        context.deltaV1 = client().sessionDeltaV1;
        context.deltaV2 = client().sessionDeltaV2;
        context.h264V1 = client().sessionVideoV1;
        context.inputV1 = client().sessionInputV1;
        return context;
    }

    void candidate(QJsonValue address, QJsonValue port)
    {
        QJsonObject message{{"type", "session_direct_candidate"}, {"media", false}, {"session_id", id}};
        message.insert("address", address);
        if (!port.isUndefined())
            message.insert("port", port);
        server.sendObject(message);
    }
    void choose(QString const& route)
    {
        server.sendObject({{"type", "session_direct_choice"}, {"media", false}, {"session_id", id}, {"route", route}});
    }

private:
    // Acknowledges each of the viewer's three steps and answers it with the host's.
    bool answerSteps(SessionPake& host)
    {
        int const before = server.count(QStringLiteral("session_signal"));
        for (int n = 1; n <= 3; ++n) {
            QJsonObject const signal = server.waitFor(QStringLiteral("session_signal"), before + n);
            if (signal.isEmpty())
                return false;
            server.reply(
                signal,
                {{"type", "session_signal_ack"}, {"media", false}, {"session_id", id}, {"step", signal.value("step")}});
            QByteArray const data = QByteArray::fromBase64(signal.value("data").toString().toLatin1());
            QByteArray answer;
            char const* step = nullptr;
            if (n == 1 && host.readOne(data)) {
                answer = host.roundOne();
                step = "b1";
            } else if (n == 2 && host.readTwo(data)) {
                answer = host.roundTwo();
                step = "b2";
            } else if (n == 3 && host.verify(data)) {
                answer = host.confirmation();
                step = "bc";
            } else {
                return false;
            }
            // The host's step goes out once the ack was read, as the server forwards it.
            if (!QTest::qWaitFor([this] { return client().pendingRequestId.isEmpty(); }, kWaitMs))
                return false;
            server.sendObject({{"type", "session_signal"},
                               {"media", false},
                               {"session_id", id},
                               {"step", step},
                               {"data", QString::fromLatin1(answer.toBase64())}});
        }
        return true;
    }
};

} // namespace krv::test
