// Desktop packets from a host client to a viewer client that run on threads of their own, each
// with its own event loop, through KorvaneDevCentral: over the session path, as bare relay
// messages and through the inner channel alone, each arriving whole and unchanged.
#include "tests/e2e/threaded_session_pair.h"
#include "tests/support/test_environment.h"

#include <QtTest>

using krv::test::Carrier;
using krv::test::ThreadedSessionPair;

Q_DECLARE_METATYPE(Carrier)

namespace {

QByteArray patternedPacket(qsizetype size)
{
    QByteArray packet(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        packet[i] = char(i * 7 + i / 251);
    return packet;
}

} // namespace

class ThreadedSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void packetArrivesWhole_data();
    void packetArrivesWhole();

private:
    std::unique_ptr<ThreadedSessionPair> pair;
};

void ThreadedSessionTest::initTestCase()
{
    pair = std::make_unique<ThreadedSessionPair>();
    QString error;
    QVERIFY2(pair->start(&error), qPrintable(error));
}

void ThreadedSessionTest::cleanupTestCase()
{
    pair.reset();
}

void ThreadedSessionTest::packetArrivesWhole_data()
{
    QTest::addColumn<Carrier>("carrier");
    QTest::addColumn<qsizetype>("size");
    struct Named {
        char const* name;
        Carrier carrier;
    };
    // One byte, one fragment exactly, one byte more, and the largest packet; twice each, so that
    // a carrier also starts clean after a packet.
    for (Named const& named : {Named{"session path", Carrier::sessionPath}, Named{"bare relay", Carrier::bareRelay},
                               Named{"inner channel", Carrier::innerChannel}})
        for (qsizetype const size : {qsizetype(1), qsizetype(8192), qsizetype(8193), qsizetype(524288)})
            for (int repeat = 1; repeat <= 2; ++repeat)
                QTest::addRow("%s, %lld bytes, #%d", named.name, static_cast<long long>(size), repeat)
                    << named.carrier << size;
}

void ThreadedSessionTest::packetArrivesWhole()
{
    QFETCH(Carrier, carrier);
    QFETCH(qsizetype, size);
    QByteArray const packet = patternedPacket(size);
    QVERIFY(pair->carry(carrier, packet));
    QCOMPARE(pair->delivered(), packet);
}

KRV_TEST_MAIN(ThreadedSessionTest)
#include "test_threaded_session.moc"
