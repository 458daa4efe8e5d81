// KorvaneRelay as a process: its command line, console lines, exit codes and its device-ID store
// per port.
#include "core/settings_names.h"
#include "tests/relay/relay_process.h"
#include "tests/relay/relay_test_client.h"
#include "tests/support/test_environment.h"

#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using krv::test::RelayProcess;
using krv::test::freePort;
using krv::test::portIsHeld;
using krv::test::RelayTestClient;
using krv::test::testToken;

namespace {

// Tests that leave the port open wait for this prefix alone; listensOnTheGivenPort appends the
// number and a newline, so a longer number that merely starts with the same digits cannot match.
QByteArray const kListening = "Local development relay listening on 127.0.0.1: ";
QByteArray const kRefused = "Cannot start local relay";

} // namespace

class RelayProgramTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusedPorts_data();
    void refusedPorts();
    void listensOnTheGivenPort_data();
    void listensOnTheGivenPort();
    void portInUse();
    void storesArePerPort();
};

void RelayProgramTest::refusedPorts_data()
{
    QTest::addColumn<QString>("port");
    QTest::newRow("zero") << QStringLiteral("0");
    QTest::newRow("65536") << QStringLiteral("65536");
    QTest::newRow("not a number") << QStringLiteral("abc");
    QTest::newRow("negative") << QStringLiteral("-5");
    // An empty argument is refused, while no argument at all selects 18765, as the "default" row
    // of the next test shows.
    QTest::newRow("empty") << QString();
}

void RelayProgramTest::refusedPorts()
{
    QFETCH(QString, port);
    RelayProcess relay({port});
    QVERIFY(relay.waitForExit());
    QCOMPARE(relay.exitCode(), 1);
    // Equality after trimming, not contains(): the refusal must be the only thing the process
    // prints.
    QCOMPARE(relay.console().trimmed(), kRefused);
}

void RelayProgramTest::listensOnTheGivenPort_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("port");
    QTest::newRow("default") << QStringList() << 18765;
    QTest::newRow("largest port, extra argument ignored") << QStringList{QStringLiteral("65535"), QStringLiteral("x")}
                                                          << 65535;
}

void RelayProgramTest::listensOnTheGivenPort()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, port);
    RelayProcess relay(arguments);
    QByteArray const line = kListening + QByteArray::number(port) + '\n';
    // These rows need one fixed port, which another relay or program on the machine may hold.
    if (!relay.waitForLine(line) && relay.console().contains(kRefused) && portIsHeld(quint16(port)))
        QSKIP(qPrintable(QStringLiteral("port %1 is in use by another program").arg(port)));
    QVERIFY2(relay.console().contains(line), relay.console().constData());
    RelayTestClient client;
    QVERIFY(client.open(quint16(port)));
    // Nine characters is the length of an ID such as 000000002. The answer shows that the port
    // named on the console really serves clients; which number comes back is left open.
    QCOMPARE(client.registerWith(testToken(1)).size(), 9);
}

void RelayProgramTest::portInUse()
{
    quint16 const port = freePort();
    RelayProcess first({QString::number(port)});
    // The first relay must hold the port before the second starts, or the two would race for it
    // and either could be the one refused.
    QVERIFY(first.waitForLine(kListening));
    RelayProcess second({QString::number(port)});
    QVERIFY(second.waitForExit());
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.console().contains(kRefused));
    QVERIFY(first.running());
}

void RelayProgramTest::storesArePerPort()
{
    quint16 const portA = freePort();
    quint16 portB = freePort();
    // Two calls of freePort may return the same number. With equal ports the relays would compete
    // for one port and share one store, so draw until they differ.
    while (portB == portA)
        portB = freePort();
    QString idOnA;
    QString idOnB;
    {
        // Both relays live only in this block, so they are destroyed before the stores are read
        // below and before port A is used again.
        RelayProcess relayA({QString::number(portA)});
        RelayProcess relayB({QString::number(portB)});
        QVERIFY(relayA.waitForLine(kListening) && relayB.waitForLine(kListening));
        RelayTestClient first;
        QVERIFY(first.open(portA));
        idOnA = first.registerWith(testToken(1));
        RelayTestClient second;
        QVERIFY(second.open(portA));
        // Token 2 becomes 000000003 here but 000000002 on port B, because each port's store counts
        // for itself.
        QCOMPARE(second.registerWith(testToken(2)), QStringLiteral("000000003"));
        RelayTestClient other;
        QVERIFY(other.open(portB));
        idOnB = other.registerWith(testToken(2));
    }
    QCOMPARE(idOnA, QStringLiteral("000000002"));
    QCOMPARE(idOnB, QStringLiteral("000000002"));
    QSettings storeA(QLatin1String(krv::kSettingsOrganization), QStringLiteral("KorvaneRelay-%1").arg(portA));
    QSettings storeB(QLatin1String(krv::kSettingsOrganization), QStringLiteral("KorvaneRelay-%1").arg(portB));
    QVERIFY(QFileInfo::exists(storeA.fileName()) && QFileInfo::exists(storeB.fileName()));
    // nextId is the next number to try: 4 after the IDs 2 and 3 on port A, 3 after the single ID 2
    // on port B.
    QCOMPARE(storeA.value(QStringLiteral("nextId")).toInt(), 4);
    QCOMPARE(storeB.value(QStringLiteral("nextId")).toInt(), 3);

    // A relay started again on port A keeps the IDs it gave.
    RelayProcess again({QString::number(portA)});
    QVERIFY(again.waitForLine(kListening));
    RelayTestClient returning;
    QVERIFY(returning.open(portA));
    // Token 2 is asked for rather than token 1, because a relay that had lost its store would give
    // its first client 000000002, which is also what token 1 held.
    QCOMPARE(returning.registerWith(testToken(2)), QStringLiteral("000000003"));
}

KRV_TEST_MAIN(RelayProgramTest)
#include "test_relay_program.moc"
