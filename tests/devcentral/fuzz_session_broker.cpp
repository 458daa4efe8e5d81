// The stand-in server's session broker between two registered, online devices, fed the control
// messages both send, in order. Bit 0 of the first byte gives both devices the direct route.
// Each message is one byte naming the sender (bit 0: host) and the text of a control message;
// "@SESSION@" in it stands for the id of the session offered last, which no input can know.
// Checked after every message: a request gets at most one reply, echoing its request id; a
// refusal names its code; a device is in one session at most; a forwarded signal carries the
// sender's data unchanged. At the end a lost connection closes what is open on both sides.
#include "devcentral/control_message.h"
#include "devcentral/control_peer.h"
#include "devcentral/device_registry.h"
#include "devcentral/presence_board.h"
#include "devcentral/relay_pairing.h"
#include "devcentral/session_broker.h"

#include "core/identifiers.h"
#include "security/session_pake.h"
#include "tests/support/fuzz_input.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QUuid>

#include <cstdint>
#include <cstdlib>

namespace {

using krv::fuzz::require;
namespace dc = krv::devcentral;

QString const kViewerId = QStringLiteral("123456789");
QString const kHostId = QStringLiteral("987654321");

struct Sent {
    QString requestId; // empty for a notification
    QString type;
    QJsonObject body;
};

class RecordingPeer final : public dc::ControlPeer {
public:
    explicit RecordingPeer(QString id) : id_(std::move(id)) {}
    QString deviceId() const override { return id_; }
    void reply(QString const& requestId, QString const& type, QJsonObject body) override
    {
        sent.append({requestId, type, std::move(body)});
    }
    void notify(QString const& type, QJsonObject body) override { sent.append({{}, type, std::move(body)}); }
    QHostAddress peerAddress() const override { return QHostAddress(QHostAddress::LocalHost); }
    void disconnectPeer() override {}

    QList<Sent> sent;

private:
    QString id_;
};

dc::DeviceRegistry& registry()
{
    // Never destroyed: Qt's database registry is gone by the time statics are.
    static auto* store = new dc::DeviceRegistry;
    return *store;
}

dc::LiveDevice live(QString const& id, RecordingPeer& peer, bool direct, bool host)
{
    dc::LiveDevice device;
    device.id = id;
    device.peer = &peer;
    device.features.desktopV1 = true;
    device.features.deltaV1 = true;
    device.features.deltaV2 = true;
    device.features.inputV1 = true;
    device.features.directTcpV1 = direct;
    device.platform = host ? QStringLiteral("windows") : QStringLiteral("linux");
    device.pin = QString(64, host ? QLatin1Char('b') : QLatin1Char('a'));
    return device;
}

QByteArray message(QString const& type, QJsonObject body)
{
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("version"), 1);
    body.insert(QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    return QByteArray(1, '\0') + QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray fromHost(QByteArray text)
{
    text[0] = '\1';
    return text;
}

QJsonObject inSession(QJsonObject body = {})
{
    body.insert(QStringLiteral("session_id"), QStringLiteral("@SESSION@"));
    return body;
}

// A whole session as the clients send it, with real EC-JPAKE rounds.
void writeSeeds(QString const& folder)
{
    QString const sessionId(32, QLatin1Char('c'));
    krv::SessionPake viewer;
    krv::SessionPake host;
    require(viewer.begin(true, "secret", sessionId, kViewerId, kHostId, 3) &&
            host.begin(false, "secret", sessionId, kViewerId, kHostId, 3));
    auto const signal = [](char const* step, QByteArray const& data) {
        return message(QStringLiteral("session_signal"),
                       inSession({{QStringLiteral("step"), QLatin1String(step)},
                                  {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}}));
    };
    QByteArray const a1 = viewer.roundOne();
    QByteArray const b1 = host.roundOne();
    require(viewer.readOne(b1) && host.readOne(a1));
    QByteArray const a2 = viewer.roundTwo();
    QByteArray const b2 = host.roundTwo();
    require(viewer.readTwo(b2) && host.readTwo(a2));
    QByteArray const ac = viewer.confirmation();
    require(host.verify(ac));
    QByteArray const bc = host.confirmation();
    QList<QByteArray> const opening{
        message(QStringLiteral("session_device_status"), {{QStringLiteral("target_id"), kHostId}}),
        message(QStringLiteral("session_request"), {{QStringLiteral("target_id"), kHostId},
                                                    {QStringLiteral("mode"), QStringLiteral("password")},
                                                    {QStringLiteral("rights"), 3}}),
        signal("a1", a1),
        fromHost(signal("b1", b1)),
        signal("a2", a2),
        fromHost(signal("b2", b2)),
        signal("ac", ac),
        fromHost(signal("bc", bc)),
        message(QStringLiteral("session_verified"), inSession()),
        fromHost(message(QStringLiteral("session_grant"), inSession({{QStringLiteral("rights"), 3}})))};
    QByteArray const bind = message(QStringLiteral("session_relay_bind"),
                                    inSession({{QStringLiteral("nonce"), QString(64, QLatin1Char('d'))}}));
    krv::fuzz::writeSeed(folder, QStringLiteral("relay-session"),
                         krv::fuzz::encodeMessages(
                             0, opening + QList<QByteArray>{bind, fromHost(bind),
                                                            message(QStringLiteral("session_stop"), inSession())}));
    QList<QByteArray> direct = opening;
    direct << fromHost(message(QStringLiteral("session_direct_candidate"),
                               inSession({{QStringLiteral("address"), QStringLiteral("127.0.0.1")},
                                          {QStringLiteral("port"), 40000}})))
           << message(QStringLiteral("session_direct_result"), inSession({{QStringLiteral("ready"), true}}))
           << fromHost(message(QStringLiteral("session_direct_result"), inSession({{QStringLiteral("ready"), false}})));
    krv::fuzz::writeSeed(folder, QStringLiteral("direct-session"), krv::fuzz::encodeMessages(1, direct));
    krv::fuzz::writeSeed(
        folder, QStringLiteral("rejected"),
        krv::fuzz::encodeMessages(
            0, {opening[1], fromHost(message(QStringLiteral("session_reject"), inSession())),
                message(QStringLiteral("session_presence"), {{QStringLiteral("status"), QStringLiteral("dnd")}})}));
    krv::fuzz::writeSeed(
        folder, QStringLiteral("auth-failed"),
        krv::fuzz::encodeMessages(
            0, {opening[1], opening[2], fromHost(message(QStringLiteral("session_auth_failed"), inSession()))}));
}

QString lastOffer(RecordingPeer const& host, QString const& previous)
{
    for (qsizetype i = host.sent.size() - 1; i >= 0; --i)
        if (host.sent[i].type == QLatin1String("session_offer"))
            return host.sent[i].body.value(QStringLiteral("session_id")).toString();
    return previous;
}

void checkExchange(dc::ControlMessage const& sent, RecordingPeer const& from, qsizetype fromBefore,
                   RecordingPeer const& other, qsizetype otherBefore)
{
    int replies = 0;
    for (qsizetype i = fromBefore; i < from.sent.size(); ++i) {
        Sent const& out = from.sent[i];
        if (out.requestId.isEmpty())
            continue;
        ++replies;
        require(out.requestId == sent.requestId);
        if (out.type == QLatin1String("session_error"))
            require(!out.body.value(QStringLiteral("code")).toString().isEmpty());
        if (out.type == QLatin1String("session_signal_ack")) {
            // The peer got the same step and the same data.
            require(other.sent.size() == otherBefore + 1);
            Sent const& forward = other.sent.back();
            require(forward.type == QLatin1String("session_signal") && forward.requestId.isEmpty() &&
                    forward.body.value(QStringLiteral("step")) == sent.body.value(QStringLiteral("step")) &&
                    forward.body.value(QStringLiteral("data")) == sent.body.value(QStringLiteral("data")));
        }
    }
    require(replies <= 1);
    for (qsizetype i = otherBefore; i < other.sent.size(); ++i)
        require(other.sent[i].requestId.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    QString error;
    require(registry().open({}, error));
    krv::fuzz::recordSeedsIfAsked(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    krv::fuzz::Messages const input = krv::fuzz::Messages::of(data, size);
    bool const direct = (input.mode & 1) != 0;
    RecordingPeer viewer(kViewerId);
    RecordingPeer host(kHostId);
    dc::PresenceBoard board;
    board.put(live(kViewerId, viewer, direct, false));
    board.put(live(kHostId, host, direct, true));
    dc::RelayPairing relay;
    dc::SessionBroker::Settings settings;
    // All the server's features, as it runs by default.
    settings.serverFeatures = {true, true, true, true, true, true, true, true};
    dc::SessionBroker broker(settings, board, registry(), relay);
    QString sessionId = QString(32, QLatin1Char('0'));
    for (QByteArray const& item : input.items) {
        if (item.isEmpty())
            continue;
        bool const byHost = (item[0] & 1) != 0;
        QByteArray text = item.mid(1);
        text.replace("@SESSION@", sessionId.toLatin1());
        dc::ControlMessage message;
        QString reason;
        if (!dc::parseControlMessage(text, message, reason) || !message.type.startsWith(QLatin1String("session_")))
            continue;
        RecordingPeer& from = byHost ? host : viewer;
        RecordingPeer& other = byHost ? viewer : host;
        qsizetype const fromBefore = from.sent.size();
        qsizetype const otherBefore = other.sent.size();
        broker.handle(from, message);
        checkExchange(message, from, fromBefore, other, otherBefore);
        require(broker.sessionCount() <= 1);
        sessionId = lastOffer(host, sessionId);
        require(krv::isSessionId(sessionId));
    }
    int const open = broker.sessionCount();
    qsizetype const hostBefore = host.sent.size();
    broker.deviceGone(kViewerId);
    require(broker.sessionCount() == 0);
    // The host hears of the close of a session it was in.
    if (open == 1)
        require(host.sent.size() == hostBefore + 1 && host.sent.back().type == QLatin1String("session_closed"));
    return 0;
}
