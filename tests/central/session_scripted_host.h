// A host client registered on a scripted server that plays the server and the viewer: offers,
// closings and the viewer's half of the password exchange.
#pragma once

#include "central/central_client.h"
#include "security/session_pake.h"
#include "tests/central/central_harness.h"

#include <QJsonObject>
#include <QtTest>

#include <memory>

namespace krv::test {


inline QString const kOwnId = QStringLiteral("123456789");
inline QString const kPeer = QStringLiteral("222333444");
inline QString const kPeerPin = QString(64, QLatin1Char('a'));
inline QByteArray const kPassword = QByteArrayLiteral("host-password");
inline QString const kAllow = QStringLiteral("Пароль подтверждён. Разрешите просмотр вашего экрана.");
// How long a test waits for the client to react: generous, for a loaded machine.
inline constexpr int kWaitMs = 20000;

inline QString sessionIdOf(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

// A host registered on a scripted server, with an attended access password.
struct SessionHost : RegisteredClient {
    bool begin()
    {
        return RegisteredClient::begin() && client().configureAccess(false, QString::fromLatin1(kPassword), 1, false);
    }

    QJsonObject offer(QString const& id) const
    {
        return {{"type", "session_offer"}, {"media", false},        {"session_id", id},
                {"authorized", true},      {"state", "requested"},  {"ttl_seconds", 30},
                {"mode", "password"},      {"source_id", kPeer},    {"rights", 1},
                {"delta_v1", true},        {"delta_v2", true},      {"input_v1", true},
                {"source_pin", kPeerPin},  {"target_pin", harness->client().ownFingerprint()}};
    }
    bool close(QString const& id)
    {
        server.sendObject({{"type", "session_closed"}, {"media", false}, {"session_id", id}, {"state", "closed"},
                           {"reason", "expired"}});
        return QTest::qWaitFor([this] { return client().sessionId.isEmpty(); }, kWaitMs);
    }
    // Plays the viewer's side of the exchange up to the host's verified confirmation.
    bool exchange(QString const& id, QByteArray const& password)
    {
        krv::SessionPake viewer;
        if (!viewer.begin(true, password, id, kPeer, kOwnId, 1))
            return false;
        auto step = [&](char const* name, QByteArray const& data) {
            server.sendObject({{"type", "session_signal"}, {"media", false}, {"session_id", id}, {"step", name},
                               {"data", QString::fromLatin1(data.toBase64())}});
        };
        // Acknowledges the host's next step and returns its data.
        auto answer = [&](int n) {
            QJsonObject const signal = server.waitFor(QStringLiteral("session_signal"), n);
            server.reply(signal, {{"type", "session_signal_ack"}, {"media", false}, {"session_id", id},
                                  {"step", signal.value("step")}});
            return QByteArray::fromBase64(signal.value("data").toString().toLatin1());
        };
        int const before = server.count(QStringLiteral("session_signal"));
        step("a1", viewer.roundOne());
        if (!viewer.readOne(answer(before + 1)))
            return false;
        step("a2", viewer.roundTwo());
        if (!viewer.readTwo(answer(before + 2)))
            return false;
        step("ac", viewer.confirmation());
        return viewer.verify(answer(before + 3));
    }
    // Takes an offer through the exchange, the owner's acceptance and the agreement.
    bool agree(QString const& id)
    {
        server.sendObject(offer(id));
        return agreeOffered(id);
    }
    // agree() with the offer already sent.
    bool agreeOffered(QString const& id)
    {
        if (!QTest::qWaitFor([this] { return !client().sessionId.isEmpty(); }, kWaitMs) || !exchange(id, kPassword) ||
            !QTest::qWaitFor([this] { return client().pendingRequestId.isEmpty(); }, kWaitMs))
            return false;
        server.sendObject({{"type", "session_review"}, {"media", false}, {"session_id", id}});
        if (!QTest::qWaitFor([this] { return client().canAcceptSession(); }, kWaitMs))
            return false;
        client().acceptSession(1);
        QJsonObject const grant = server.waitFor(QStringLiteral("session_grant"));
        if (grant.isEmpty())
            return false;
        server.reply(grant, {{"type", "session_agreed"}, {"media", false}, {"session_id", id}, {"rights", 1},
                             {"state", "agreed"}});
        return QTest::qWaitFor([this] { return client().agreedRights == 1; }, kWaitMs);
    }
};


} // namespace krv::test
