// KorvaneRelay under peers that misbehave on the wire, played by hand-spoken WebSocket clients:
// clients that stop reading, ping floods, and a stream of short connections. Each time a running
// pairing keeps delivering frames, an honest client still registers, and the relay's memory
// stays bounded.
#include "tests/relay/relay_process.h"
#include "tests/relay/relay_test_client.h"
#include "tests/support/raw_websocket.h"
#include "tests/support/test_environment.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

using krv::test::RawWebSocket;
using krv::test::kProtocolErrorClose;
using krv::test::RelayProcess;
using krv::test::RelayTestClient;
using krv::test::freePort;
using krv::test::peakResidentBytes;
using krv::test::residentBytes;
using krv::test::testToken;

namespace {

// What the relay may hold at most during a flood; it idles at about 25 MB.
constexpr qint64 kResidentBound = 150LL * 1024 * 1024;
// The relay admits this many WebSocket connections at once.
constexpr int kSlots = 32;
// Long enough for the relay's register deadline, its close and the grace after it.
constexpr int kCutOffMs = 30000;

constexpr quint8 kText = 0x1;
constexpr quint8 kBinary = 0x2;
constexpr quint8 kPing = 0x9;
QByteArray const kCode = "ABCDEFGH";
// The flooders' frames, a little under the largest the relay takes.
constexpr qsizetype kFloodFrameBytes = 500000;
// How long a flood runs before the relay is looked at.
constexpr int kFloodMs = 4000;

QJsonObject typed(char const* type) { return {{QStringLiteral("type"), QString::fromLatin1(type)}}; }

void sendText(RawWebSocket& socket, QJsonObject const& object)
{
    socket.sendFrame(kText, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The next text message's "type" (and the message itself through `message`).
QString nextType(RawWebSocket& socket, QJsonObject* message = nullptr)
{
    quint8 opcode = 0;
    QByteArray payload;
    if (!socket.nextFrame(opcode, payload) || opcode != kText)
        return {};
    QJsonObject const object = QJsonDocument::fromJson(payload).object();
    if (message != nullptr)
        *message = object;
    return object.value(QStringLiteral("type")).toString();
}

// A viewer that invites its sharer and never reads again, and a sharer that accepts and then
// sends large frames as fast as the relay takes them, both spoken by hand.
struct FloodingPair {
    RawWebSocket viewer;
    RawWebSocket sharer;

    bool open(quint16 port, int firstToken)
    {
        if (!viewer.open(port, "/") || !sharer.open(port, "/"))
            return false;
        QJsonObject registered;
        sendText(viewer, {{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), testToken(firstToken)}});
        sendText(sharer, {{QStringLiteral("type"), QStringLiteral("register")}, {QStringLiteral("token"), testToken(firstToken + 1)}});
        if (nextType(viewer) != QLatin1String("registered") || nextType(sharer, &registered) != QLatin1String("registered"))
            return false;
        sendText(viewer, {{QStringLiteral("type"), QStringLiteral("invite")},
                          {QStringLiteral("id"), registered.value(QStringLiteral("id"))},
                          {QStringLiteral("code"), QString::fromLatin1(kCode)}});
        if (nextType(sharer) != QLatin1String("invite"))
            return false;
        sendText(sharer, typed("accept"));
        return nextType(viewer) == QLatin1String("pending") && nextType(viewer) == QLatin1String("accepted")
            && nextType(sharer) == QLatin1String("sharing");
    }
    void flood() { sharer.keepSending(kBinary, QByteArray(kFloodFrameBytes, 'j'), 4 * kFloodFrameBytes); }
};

// Pings until `socket` has queued about `bytes` towards the relay or the relay hung up.
void pingWithoutReading(RawWebSocket& socket, qint64 bytes)
{
    QByteArray const payload(125, 'p');
    for (qint64 sent = 0; sent < bytes && socket.connected(); sent += payload.size()) {
        socket.sendFrame(kPing, payload);
        if ((sent / payload.size()) % 256 == 0)
            socket.socket().waitForBytesWritten(20);
    }
}

} // namespace

class RelayHostileTest : public QObject {
    Q_OBJECT

    std::unique_ptr<RelayProcess> relay_;
    quint16 port_ = 0;
    std::unique_ptr<RelayTestClient> viewer_;
    std::unique_ptr<RelayTestClient> sharer_;

    // A viewer paired with a sharer that has accepted, so that the sharer's frames flow.
    bool pair()
    {
        viewer_ = std::make_unique<RelayTestClient>();
        sharer_ = std::make_unique<RelayTestClient>();
        if (!viewer_->open(port_) || !sharer_->open(port_))
            return false;
        viewer_->registerWith(testToken(1));
        QString const sharerId = sharer_->registerWith(testToken(2));
        if (sharerId.isEmpty())
            return false;
        viewer_->send({{QStringLiteral("type"), QStringLiteral("invite")},
                       {QStringLiteral("id"), sharerId},
                       {QStringLiteral("code"), QString::fromLatin1(kCode)}});
        if (sharer_->nextType() != QLatin1String("invite") || viewer_->nextType() != QLatin1String("pending"))
            return false;
        sharer_->send(typed("accept"));
        return viewer_->nextType() == QLatin1String("accepted") && sharer_->nextType() == QLatin1String("sharing");
    }

    void verifyPairingDelivers()
    {
        qsizetype const before = viewer_->frames().size();
        sharer_->sendFrame(QByteArray("still flowing"));
        QTRY_VERIFY_WITH_TIMEOUT(viewer_->frames().size() > before, 20000);
        QCOMPARE(viewer_->frames().last(), QByteArray("still flowing"));
    }

    void verifyHonestClientRegisters(int token)
    {
        RelayTestClient honest;
        QVERIFY(honest.open(port_));
        QCOMPARE(honest.registerWith(testToken(token)).size(), 9);
    }

    // An honest client registers in a place the relay may still be giving back: with a new token
    // at each try from `firstToken` on, so that no try meets the one before it.
    bool honestClientGetsAPlace(int firstToken)
    {
        int attempt = 0;
        return QTest::qWaitFor(
            [&] {
                RelayTestClient honest;
                return honest.open(port_) && honest.registerWith(testToken(firstToken + attempt++)).size() == 9;
            },
            kCutOffMs);
    }

    void verifyMemoryBounded()
    {
        qint64 const resident = residentBytes(relay_->pid());
        QVERIFY2(resident > 0 && resident < kResidentBound, qPrintable(QString::number(resident)));
    }

    // The most the relay has held at any moment since it started.
    void verifyPeakMemoryBounded()
    {
        qint64 const peak = peakResidentBytes(relay_->pid());
        QVERIFY2(peak > 0 && peak < kResidentBound, qPrintable(QStringLiteral("peak %1 MB").arg(peak >> 20)));
    }

    // A flooding pair in places the relay may still be giving back.
    std::unique_ptr<FloodingPair> floodingPair(int firstToken)
    {
        std::unique_ptr<FloodingPair> pair;
        bool const opened = QTest::qWaitFor(
            [&] {
                pair = std::make_unique<FloodingPair>();
                return pair->open(port_, firstToken);
            },
            kCutOffMs);
        return opened ? std::move(pair) : nullptr;
    }

private Q_SLOTS:
    void init()
    {
        port_ = freePort();
        relay_ = std::make_unique<RelayProcess>(QStringList{QString::number(port_)});
        QVERIFY(relay_->waitForLine("listening on 127.0.0.1: " + QByteArray::number(port_)));
        QVERIFY(pair());
    }

    void cleanup()
    {
        viewer_.reset();
        sharer_.reset();
        QVERIFY2(relay_->running(), relay_->console().constData());
        relay_.reset();
    }

    // The relay's close waited for an answer that a client which does not read never sends:
    // clients that filled its slots held them for good. Now they are cut off and the slots
    // come back while they still do not read.
    void clientsThatStopReadingGiveTheirSlotsBack()
    {
        std::vector<std::unique_ptr<RawWebSocket>> silent;
        for (int i = 0; i < kSlots; ++i) {
            auto socket = std::make_unique<RawWebSocket>();
            if (!socket->open(port_, "/"))
                break;
            pingWithoutReading(*socket, 8 * 1024 * 1024);
            silent.push_back(std::move(socket));
        }
        QVERIFY(silent.size() >= size_t(kSlots - 2));
        verifyMemoryBounded();
        QVERIFY(honestClientGetsAPlace(3));
        verifyPairingDelivers();
        verifyMemoryBounded();
    }

    // Qt answers every ping with a pong; a client that pings and never reads made the relay
    // queue pongs without bound.
    void pingFloodFromANonReaderIsDisconnected()
    {
        RawWebSocket flooder;
        QVERIFY(flooder.open(port_, "/"));
        qint64 const kFlood = 64LL * 1024 * 1024;
        QByteArray const payload(125, 'p');
        for (qint64 sent = 0; sent < kFlood && flooder.connected(); sent += payload.size()) {
            flooder.sendFrame(kPing, payload);
            if ((sent / payload.size()) % 256 == 0) {
                flooder.socket().waitForBytesWritten(50);
                QCoreApplication::processEvents();
                verifyMemoryBounded();
            }
        }
        QVERIFY(flooder.waitForClose(kCutOffMs));
        verifyMemoryBounded();
        verifyPairingDelivers();
        verifyHonestClientRegisters(3);
    }

    // A client must mask its frames; the relay registered a client whose frames were not. Now
    // the first unmasked frame ends the connection with a protocol error, unanswered.
    void unmaskedFramesCloseTheConnection()
    {
        RawWebSocket careless;
        QVERIFY(careless.open(port_, "/"));
        QJsonObject registration = typed("register");
        registration.insert(QStringLiteral("token"), testToken(3));
        careless.sendFrame(kText, QJsonDocument(registration).toJson(QJsonDocument::Compact), false);
        QCOMPARE(careless.takeReceived(kProtocolErrorClose.size(), kCutOffMs).toHex(), kProtocolErrorClose.toHex());
        QVERIFY(careless.waitForClose());
        verifyPairingDelivers();
        verifyHonestClientRegisters(3);
    }

    // Pairs in every place the relay has, each sharer sending large frames as fast as the relay
    // takes them to a viewer that never reads. The relay read every sender without limit and
    // copied what it read through its frame gate: 16 such pairs took it to 650 MB, and an honest
    // client failed to register after the flood.
    void floodingPairsLeaveMemoryBounded()
    {
        viewer_.reset();
        sharer_.reset();
        std::vector<std::unique_ptr<FloodingPair>> pairs;
        for (int i = 0; i < kSlots / 2; ++i) {
            pairs.push_back(floodingPair(10 + 2 * i));
            QVERIFY2(pairs.back(), qPrintable(QStringLiteral("pair %1").arg(i)));
            pairs.back()->flood();
        }
        QTest::qWait(kFloodMs);
        verifyPeakMemoryBounded();
        // One pair goes; an honest client takes a place while the others flood on.
        pairs.pop_back();
        QVERIFY(honestClientGetsAPlace(3));
        verifyPeakMemoryBounded();
        pairs.clear();
        verifyHonestClientRegisters(100);
        QVERIFY(pair());
        verifyPairingDelivers();
        verifyPeakMemoryBounded();
    }

    // Connections come and go far more often than the relay has places for them.
    void shortConnectionsLeaveNothingBehind()
    {
        for (int i = 0; i < 4 * kSlots; ++i) {
            RawWebSocket client;
            QVERIFY2(client.open(port_, "/"), qPrintable(QString::number(i)));
        }
        verifyHonestClientRegisters(3);
        verifyPairingDelivers();
    }
};

KRV_TEST_MAIN(RelayHostileTest)
#include "test_relay_hostile.moc"
