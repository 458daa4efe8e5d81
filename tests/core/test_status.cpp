/*
 * Compares printed 32-bit status codes with expected text: statusError pads to eight lower-case
 * hex digits, while statusHex drops leading zeros.
 */
#include "platform/status.h"

#include "tests/support/test_environment.h"

#include <QtTest>

class StatusTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void formatting_data();
    void formatting();
};

void StatusTest::formatting_data()
{
    QTest::addColumn<quint32>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("bare");
    // The prefix "Open KSP (0x" must stay 12 characters long, because the test cuts the eight
    // digits out with mid(12, 8) to check statusHex8; for 0x2a that gives 0000002a.
    QTest::newRow("zero") << 0u << "Open KSP (0x00000000)" << "0";
    QTest::newRow("small") << 0x2au << "Open KSP (0x0000002a)" << "2a";
    QTest::newRow("exists") << krv::status::kKeyExists << "Open KSP (0x8009000f)" << "8009000f";
    QTest::newRow("all bits") << 0xffffffffu << "Open KSP (0xffffffff)" << "ffffffff";
}

void StatusTest::formatting()
{
    QFETCH(quint32, status);
    QFETCH(QString, error);
    QFETCH(QString, bare);
    QCOMPARE(krv::statusError(QStringLiteral("Open KSP"), status), error);
    QCOMPARE(krv::statusHex(status), bare);
    // A negative 32-bit status (as NTSTATUS values are declared) prints as its 32-bit pattern.
    QCOMPARE(krv::statusHex8(static_cast<krv::Status>(static_cast<std::int32_t>(status))), error.mid(12, 8));
}

KRV_TEST_MAIN(StatusTest)
#include "test_status.moc"
