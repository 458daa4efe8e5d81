// Two central clients through KorvaneDevCentral on the direct route: the test process moves into
// a network namespace of its own with two private addresses of one subnet, the host and the
// server on one and the viewer on the other, so the host offers a carrier and the viewer takes
// it. Nothing leaves that namespace; it ends with the process.
#include "central/central_client.h"
#include "central/direct_transport.h"
#include "media/delta_decoder.h"
#include "media/delta_encoder.h"
#include "tests/central/direct_namespace.h"
#include "tests/e2e/session_pair.h"
#include "tests/e2e/session_payloads.h"
#include "tests/media/delta_test_support.h"
#include "tests/support/delay_proxy.h"

#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>

using krv::CentralClient;
using krv::DirectTransport;
using krv::test::SessionPair;

namespace {

using krv::test::kDirectHostAddress;
using krv::test::kDirectViewerAddress;
QString const& kHostAddress = kDirectHostAddress;
QString const& kViewerAddress = kDirectViewerAddress;
QString const kAgreed = QStringLiteral("Разрешения согласованы. Открываем защищённый канал.");
QString const kDirectLost = QStringLiteral("Прямое соединение прервано.");
constexpr int kWaitMs = 30000;
// How long before its route time-out the late side gets the route at the longest delay.
constexpr int kRouteMarginMs = 2000;

using krv::test::move;
using krv::test::patterned;

QTcpSocket* carrierSocket(CentralClient& client)
{
    return client.directTransport ? client.directTransport->findChild<QTcpSocket*>() : nullptr;
}

// Runs the event loop as a program does, without the pauses between the checks of
// QTest::qWaitFor, so that events are handled as they come; true once `done` holds.
bool runUntil(std::function<bool()> const& done)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// The host's still steps as its window runs them once the session is secure: a full keyframe of
// a busy 1280x720 desktop, then deltas of a part of it that keeps changing, each encoded against
// the pictures handed over before it and handed over only when the client takes a packet.
class HostPictures {
public:
    static constexpr int kStillStepMs = 100;

    HostPictures(CentralClient& host, int count) : host_(host), count_(count)
    {
        QRandomGenerator random(27);
        picture_ = krv::test::desktopPicture(QSize(1280, 720), 27);
        krv::test::fillNoise(picture_, random, QRect(100, 80, 420, 300));
        QObject::connect(&timer_, &QTimer::timeout, [this] { step(); });
        timer_.start(kStillStepMs);
    }

    bool done() const { return sent.size() == count_; }

    // The packets the host took, in order.
    QList<QByteArray> sent;

private:
    void step()
    {
        if (done() || !host_.desktopWritable())
            return;
        if (!sent.isEmpty()) {
            QRandomGenerator random(quint32(sent.size()));
            krv::test::fillNoise(picture_, random, QRect(600 + 40 * sent.size(), 400, 160, 120));
        }
        krv::DeltaEncoder next = encoder_;
        QByteArray const record = next.frame(picture_, sent.isEmpty(), nullptr, host_.sessionDeltaV2,
                                             host_.sessionDeltaV2 && host_.sessionDeltaHdV1);
        if (record.isEmpty() || !host_.sendDesktopFrame(record))
            return;
        encoder_ = next;
        sent.append(record);
    }

    CentralClient& host_;
    int count_;
    QImage picture_;
    krv::DeltaEncoder encoder_;
    QTimer timer_;
};

} // namespace

class DirectSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void sessionRunsDirect();
    void hostStreamsBeforeViewerChooses_data();
    void hostStreamsBeforeViewerChooses();
    void hostilePeerTakingTheSlotLeavesTheRelay_data();
    void hostilePeerTakingTheSlotLeavesTheRelay();
    void lostDirectLinkEndsTheSession_data();
    void lostDirectLinkEndsTheSession();
    void ownStopOutlivesTheCarrier_data();
    void ownStopOutlivesTheCarrier();

private:
    // A fresh pair on the two private addresses with a direct-capable server, which a side
    // reaches at another port than the server's where one is given (a proxy's).
    bool start(quint16 viewerPort = 0, quint16 hostPort = 0);
    // Both sides' notices and connection states and the server's log, for a failure message.
    QString describe();
    // Sends desktop packets of these sizes and checks that the viewer got them whole.
    void carryDesktopPackets(QList<int> const& sizes);

    std::unique_ptr<SessionPair> pair;
};

void DirectSessionTest::initTestCase()
{
    QString error;
    switch (krv::test::enterPrivateNetwork(error)) {
    case krv::test::NamespaceResult::Ready:
        break;
    case krv::test::NamespaceResult::Unavailable:
        QSKIP(
            qPrintable(QStringLiteral("no private network namespace (%1): the direct route is not tested").arg(error)));
    case krv::test::NamespaceResult::Failed:
        QFAIL(qPrintable(error));
    }
}

void DirectSessionTest::cleanup()
{
    pair.reset();
}

bool DirectSessionTest::start(quint16 viewerPort, quint16 hostPort)
{
    pair = std::make_unique<SessionPair>();
    pair->hostAddress = kHostAddress;
    pair->viewerAddress = kViewerAddress;
    pair->viewerPort = viewerPort;
    pair->hostPort = hostPort;
    pair->server.setCertificateAddresses({kHostAddress, kViewerAddress});
    QString error;
    if (!pair->start({QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0")}, &error, true)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

QString DirectSessionTest::describe()
{
    QString text = QString::fromUtf8(pair->report());
    for (auto const& [side, harness] :
         {std::pair{"viewer", pair->viewerHarness.get()}, {"host", pair->hostHarness.get()}}) {
        text += QStringLiteral("\n%1 states:").arg(QLatin1String(side));
        for (auto const& state : harness->states)
            text += QStringLiteral(" [%1]").arg(state.text);
    }
    return text;
}

void DirectSessionTest::carryDesktopPackets(QList<int> const& sizes)
{
    int const before = int(pair->viewerReports.frames.size());
    for (int i = 0; i < sizes.size(); ++i) {
        QVERIFY(QTest::qWaitFor([&] { return pair->host().desktopWritable(); }, kWaitMs));
        QVERIFY(pair->host().sendDesktopFrame(patterned(sizes[i], i)));
    }
    QVERIFY(QTest::qWaitFor([&] { return pair->viewerReports.frames.size() == before + sizes.size(); }, kWaitMs));
    for (int i = 0; i < sizes.size(); ++i)
        QVERIFY2(pair->viewerReports.frames[before + i] == patterned(sizes[i], i),
                 qPrintable(QString::number(sizes[i])));
}

void DirectSessionTest::sessionRunsDirect()
{
    QVERIFY(start());
    CentralClient& viewer = pair->viewer();
    CentralClient& host = pair->host();
    QVERIFY2(pair->open(3), pair->report().constData());
    QVERIFY2(viewer.directActive && host.directActive, pair->report().constData());
    QVERIFY(!viewer.innerTls && !host.innerTls); // the relay's channel is gone
    QCOMPARE(viewer.controlSocket.localAddress().toString(), kViewerAddress);
    QByteArray const log = pair->server.log();
    QVERIFY2(log.contains(" route direct"), log.constData());
    QVERIFY2(!log.contains("relay bound"), log.constData());
    for (CentralClient* side : {&viewer, &host}) {
        QTcpSocket* socket = carrierSocket(*side);
        QVERIFY(socket);
        QCOMPARE(socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    }
    QCOMPARE(carrierSocket(viewer)->peerAddress().toString(), kHostAddress);

    carryDesktopPackets({1, 8192, 8193, 300000, 524288});
    QVERIFY(viewer.sendInput(move(100, 200)));
    QVERIFY(viewer.requestDesktopKeyframe());
    QVERIFY(QTest::qWaitFor(
        [&] { return !pair->hostReports.inputs.isEmpty() && pair->hostReports.keyframeRequests == 1; }, kWaitMs));
    QCOMPARE(pair->hostReports.inputs.first(), move(100, 200));

    // Someone else on the network knocks at the carrier's port: the listener is long closed and
    // the session goes on.
    quint16 const port = carrierSocket(host)->localPort();
    QTcpSocket stranger;
    stranger.connectToHost(QHostAddress(kHostAddress), port);
    QVERIFY(QTest::qWaitFor([&] { return stranger.state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    carryDesktopPackets({4096, 70000});
    QVERIFY(host.directActive && viewer.secureReady() && host.secureReady());

    // The viewer stops the session: both carriers go with it.
    viewer.dismissSession();
    QVERIFY2(pair->waitClosed(), pair->report().constData());
    QVERIFY(!viewer.directTransport && !host.directTransport && !viewer.directActive && !host.directActive);
}

void DirectSessionTest::hostStreamsBeforeViewerChooses_data()
{
    QTest::addColumn<bool>("viewerLater");
    // How much later the one side learns the route; -1: until just before its route timer ends.
    QTest::addColumn<int>("delayMs");

    QList<int> const delays{0, 500, 3500, -1};
    for (bool const viewerLater : {true, false}) {
        for (int const delay : delays) {
            QString const side = viewerLater ? QStringLiteral("viewer") : QStringLiteral("host");
            QString const by =
                delay < 0 ? QStringLiteral("up to the route time-out") : QStringLiteral("%1 ms").arg(delay);
            QTest::newRow(qPrintable(side + QStringLiteral(" chooses later by ") + by)) << viewerLater << delay;
        }
    }
}

void DirectSessionTest::hostStreamsBeforeViewerChooses()
{
    QFETCH(bool, viewerLater);
    QFETCH(int, delayMs);

    // The side that learns the route later reaches the server through a proxy that holds the
    // server's messages back from the moment that side's carrier is secured until it commits:
    // the route choice, and nothing else of note, comes late.
    krv::test::DelayProxy proxy;
    QString const lateAddress = viewerLater ? kViewerAddress : kHostAddress;
    QVERIFY(proxy.listen(QHostAddress(lateAddress)));
    proxy.setTarget(QHostAddress(lateAddress), [this] { return pair->server.port(); });
    QVERIFY(viewerLater ? start(proxy.port(), 0) : start(0, proxy.port()));
    CentralClient& viewer = pair->viewer();
    CentralClient& host = pair->host();
    CentralClient& late = viewerLater ? viewer : host;
    // Both sides' results go to the server once both carriers are secured, and the route comes
    // back right after: from then on the late side's messages are held, until it commits.
    int heldMs = -1;
    int securedSides = 0;
    auto holdWhenSecured = [&](CentralClient& side) {
        auto const notice = side.onNotice;
        side.onNotice = [&, notice](QString text) {
            notice(text);
            if (text != kAgreed || !side.directTransport)
                return;
            // The carrier exists from the agreement on; it reports being secured before the
            // side's result goes out.
            auto const report = side.directTransport->onTransition;
            side.directTransport->onTransition = [&, report](DirectTransport::State state) {
                if (state == DirectTransport::State::secured && ++securedSides == 2) {
                    heldMs = delayMs >= 0 ? delayMs : std::max(0, late.routeTimer.remainingTime() - kRouteMarginMs);
                    proxy.setDelay(heldMs);
                } else if (state == DirectTransport::State::active && &side == &late) {
                    proxy.setDelay(0);
                }
                report(state);
            };
        };
    };
    holdWhenSecured(viewer);
    holdWhenSecured(host);

    HostPictures pictures(host, 12);
    QVERIFY2(pair->open(1), qPrintable(describe()));
    QVERIFY2(viewer.directActive && host.directActive, pair->report().constData());
    QVERIFY(heldMs >= 0);
    QVERIFY2(QTest::qWaitFor([&] { return pictures.done() && pair->viewerReports.frames.size() >= 12; }, kWaitMs),
             qPrintable(QStringLiteral("%1 pictures sent, %2 received; ")
                            .arg(pictures.sent.size())
                            .arg(pair->viewerReports.frames.size()) +
                        describe()));
    // The keyframe alone is well beyond what the viewer's carrier holds before its commit.
    QVERIFY2(pictures.sent.first().size() > 2 * DirectTransport::kQueueByteLimit,
             qPrintable(QString::number(pictures.sent.first().size())));
    QCOMPARE(pair->viewerReports.frames.size(), pictures.sent.size());
    // Every picture whole and in order: the viewer's decoder takes each one as the next picture.
    krv::DeltaDecoder decoder;
    for (int i = 0; i < pictures.sent.size(); ++i) {
        QVERIFY2(pair->viewerReports.frames[i] == pictures.sent[i], qPrintable(QString::number(i)));
        QCOMPARE(decoder.apply(pair->viewerReports.frames[i], viewer.sessionDeltaV2,
                               viewer.sessionDeltaV2 && viewer.sessionDeltaHdV1),
                 krv::DeltaResult::frameApplied);
    }
    QCOMPARE(decoder.picture().size(), QSize(1280, 720));
    QVERIFY2(!pair->viewerHarness->notices.contains(kDirectLost) && !pair->hostHarness->notices.contains(kDirectLost),
             pair->report().constData());
    QVERIFY(viewer.secureReady() && host.secureReady());
    QByteArray const log = pair->server.log();
    QVERIFY2(log.contains(" route direct"), log.constData());
}

void DirectSessionTest::hostilePeerTakingTheSlotLeavesTheRelay_data()
{
    QTest::addColumn<QByteArray>("opening");
    QTest::newRow("garbage") << QByteArray(500, '\x17');
    QTest::newRow("wrong hello") << QByteArray("GET / HTTP/1.1\r\nHost: korvane\r\n\r\n");
    QTest::newRow("silent") << QByteArray();
}

void DirectSessionTest::hostilePeerTakingTheSlotLeavesTheRelay()
{
    QFETCH(QByteArray, opening);
    QVERIFY(start());
    CentralClient& host = pair->host();
    // Right after the host starts listening, before its candidate can reach the viewer, a raw
    // peer connects to the carrier's port.
    std::unique_ptr<QTcpSocket> intruder;
    auto const notice = host.onNotice;
    host.onNotice = [&, notice](QString text) {
        notice(text);
        if (text != kAgreed)
            return;
        QTimer::singleShot(0, [&] {
            if (!host.directTransport || host.directTransport->serverPort() == 0)
                return;
            intruder = std::make_unique<QTcpSocket>();
            intruder->connectToHost(QHostAddress(kHostAddress), host.directTransport->serverPort());
            if (!opening.isEmpty())
                intruder->write(opening);
        });
    };
    QVERIFY2(pair->open(1), pair->report().constData());
    host.onNotice = notice;
    QVERIFY(intruder);
    QByteArray const log = pair->server.log();
    QVERIFY2(log.contains(" route relay"), log.constData());
    QVERIFY(!pair->viewer().directActive && !host.directActive);
    QVERIFY(pair->viewer().innerTls && host.innerTls);
    QVERIFY(QTest::qWaitFor([&] { return intruder->state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    carryDesktopPackets({10, 40000});
}

void DirectSessionTest::lostDirectLinkEndsTheSession_data()
{
    QTest::addColumn<QString>("cut");
    // The viewer's end of the carrier goes away: the host's connection is reset.
    QTest::newRow("reset") << "reset";
    // The link goes dead without a word: no reset reaches either end, the control connections
    // stay up, and the host has a packet on its way. The carrier must notice within a bound
    // rather than wait for the system's retransmissions to give up many minutes later.
    QTest::newRow("silently dropped") << "drop";
    // The viewer's carrier stays connected but takes nothing in any more while the host streams:
    // the host's bytes wait behind a closed window, which must not hold the session for ever.
    QTest::newRow("viewer stops reading") << "stall";
}

void DirectSessionTest::lostDirectLinkEndsTheSession()
{
    QFETCH(QString, cut);
    QVERIFY(start());
    CentralClient& viewer = pair->viewer();
    CentralClient& host = pair->host();
    QVERIFY2(pair->open(1), pair->report().constData());
    QVERIFY2(viewer.directActive && host.directActive, pair->report().constData());
    carryDesktopPackets({1000});

    QTcpSocket* socket = carrierSocket(cut == QLatin1String("drop") ? host : viewer);
    QVERIFY(socket);
    QTimer stream;
    if (cut == QLatin1String("drop")) {
        QString error;
        if (!krv::test::dropTcpPort(socket->localPort(), error))
            QSKIP(qPrintable(QStringLiteral("the carrier's packets cannot be dropped here (%1)").arg(error)));
        QVERIFY(host.sendDesktopFrame(patterned(300000, 5)));
    } else if (cut == QLatin1String("stall")) {
        QObject::disconnect(socket, &QTcpSocket::readyRead, viewer.directTransport, nullptr);
        socket->setReadBufferSize(1);
        QObject::connect(&stream, &QTimer::timeout, [&host, seed = 0]() mutable {
            if (host.desktopWritable())
                host.sendDesktopFrame(patterned(300000, ++seed));
        });
        stream.start(HostPictures::kStillStepMs);
    } else {
        socket->abort();
    }
    // A committed carrier has no fall-back to the relay: the host's session ends, and nothing
    // more than the session.
    bool const lost = SessionPair::waitNotice(*pair->hostHarness, kDirectLost, 60000);
    stream.stop();
    if (cut == QLatin1String("drop"))
        krv::test::restoreRoutes();
    QVERIFY2(lost, qPrintable(describe()));
    QVERIFY2(pair->waitClosed(), pair->report().constData());
    QVERIFY(!host.directActive && !host.directTransport && !viewer.directActive);
    QVERIFY(!host.secureReady() && !viewer.secureReady());
    QVERIFY(!host.sendDesktopFrame(patterned(100, 1)));
    for (auto* side : {pair->viewerHarness.get(), pair->hostHarness.get()}) {
        QVERIFY2(side->states.isEmpty() || side->lastState().online, qPrintable(describe()));
        QVERIFY(side->client().sessionAvailable());
    }
    QByteArray const log = pair->server.log();
    QVERIFY2(log.contains(" closed: stopped") && !log.contains(" offline") && !log.contains("peer_disconnected"),
             log.constData());
    // Both devices stayed registered on their first connections and take the next session.
    QVERIFY2(pair->open(1), qPrintable(describe()));
    carryDesktopPackets({2000});
}

void DirectSessionTest::ownStopOutlivesTheCarrier_data()
{
    QTest::addColumn<bool>("hostEnds");
    QTest::addColumn<bool>("streaming"); // the host has a desktop packet on its way
    QTest::newRow("host ends") << true << false;
    QTest::newRow("viewer ends") << false << false;
    QTest::newRow("viewer ends while the host streams") << false << true;
}

// One side stops the session; the other, told first, closes its end of the carrier before the
// stop's answer reaches the ending side, or still has desktop records on the way. Both are what
// the stop leaves behind: the ending side keeps its control connection.
void DirectSessionTest::ownStopOutlivesTheCarrier()
{
    QFETCH(bool, hostEnds);
    QFETCH(bool, streaming);
    QVERIFY(start());
    QVERIFY2(pair->open(1), pair->report().constData());
    CentralClient& ending = hostEnds ? pair->host() : pair->viewer();
    CentralClient& other = hostEnds ? pair->viewer() : pair->host();
    QVERIFY2(ending.directActive && other.directActive, pair->report().constData());
    quint16 const control = ending.controlSocket.localPort();
    qsizetype const logBefore = pair->server.log().size();

    if (streaming)
        QVERIFY(pair->host().sendDesktopFrame(patterned(524288, 7)));
    ending.dismissSession();
    QVERIFY(ending.pendingSessionOp == QLatin1String("session_stop"));
    if (!streaming)
        other.directTransport->close();
    QVERIFY2(runUntil([&] { return ending.sessionId.isEmpty() && other.sessionId.isEmpty(); }),
             pair->report().constData());
    QVERIFY2(ending.sessionAvailable() && ending.controlSocket.localPort() == control, pair->report().constData());
    QByteArray const since = pair->server.log().mid(logBefore);
    QVERIFY2(since.contains(" closed: stopped") && !since.contains(" offline"), since.constData());
}

QTEST_GUILESS_MAIN(DirectSessionTest)
#include "test_direct_session.moc"
