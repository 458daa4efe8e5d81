/*
 * Holds the validators of core/identifiers.h and ExactPattern to tables of accepted and rejected
 * texts. Qt Test fills a table from each slot ending in _data, then runs the slot of the same name
 * without the suffix once per row, where QFETCH reads the columns by name. Device ids and hex
 * texts go through both the QString and the byte overload, so the two must agree on each row.
 */
#include "core/identifiers.h"

#include "tests/support/test_environment.h"

#include <QtTest>

class IdentifiersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deviceId_data();
    void deviceId();
    void lowerHex_data();
    void lowerHex();
    void uuid_data();
    void uuid();
    void exactPattern_data();
    void exactPattern();
};

void IdentifiersTest::deviceId_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("nine digits") << "123456789" << true;
    // An id is text rather than a number: zeros in front count towards its nine digits.
    QTest::newRow("leading zeros") << "000000001" << true;
    QTest::newRow("all zeros") << "000000000" << false;
    QTest::newRow("eight digits") << "12345678" << false;
    QTest::newRow("ten digits") << "1234567890" << false;
    QTest::newRow("trailing newline") << "123456789\n" << false;
    QTest::newRow("leading blank") << " 12345678" << false;
    QTest::newRow("letter") << "12345678a" << false;
    // Unicode counts these nine characters as digits, so QChar::isDigit would accept them; the
    // check has to compare with ASCII 0 to 9. In UTF-8 they take 18 bytes.
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("١٢٣٤٥٦٧٨٩") << false;
    QTest::newRow("empty") << "" << false;
}

void IdentifiersTest::deviceId()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(krv::isDeviceId(text), valid);
    QCOMPARE(krv::isDeviceId(QByteArrayView(text.toUtf8())), valid);
}

void IdentifiersTest::lowerHex_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("valid");
    QString const pin(64, QLatin1Char('a'));
    QTest::newRow("64 lower") << pin << 64 << true;
    QTest::newRow("digits and letters") << "0123456789abcdef0123456789abcdef" << 32 << true;
    QTest::newRow("63 for 64") << pin.left(63) << 64 << false;
    QTest::newRow("65 for 64") << pin + "a" << 64 << false;
    QTest::newRow("upper case") << "0123456789ABCDEF0123456789abcdef" << 32 << false;
    // 31 hex digits and a newline make 32 characters, so the length is right and only the
    // character check can refuse it. The next row has 33 characters.
    QTest::newRow("trailing newline") << "0123456789abcdef0123456789abcde\n" << 32 << false;
    QTest::newRow("newline past length") << "0123456789abcdef0123456789abcdef\n" << 32 << false;
    QTest::newRow("g") << "0123456789abcdef0123456789abcdeg" << 32 << false;
    QTest::newRow("empty for 0") << "" << 0 << true;
}

void IdentifiersTest::lowerHex()
{
    QFETCH(QString, text);
    QFETCH(int, length);
    QFETCH(bool, valid);
    QCOMPARE(krv::isLowerHex(text, length), valid);
    QCOMPARE(krv::isLowerHex(QByteArrayView(text.toUtf8()), length), valid);
}

void IdentifiersTest::uuid_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("canonical") << "0f8fad5b-d9cb-469f-a165-70867728950e" << true;
    QTest::newRow("upper case") << "0F8FAD5B-D9CB-469F-A165-70867728950E" << false;
    QTest::newRow("braces") << "{0f8fad5b-d9cb-469f-a165-70867728950e}" << false;
    QTest::newRow("nil") << "00000000-0000-0000-0000-000000000000" << false;
    QTest::newRow("no dashes") << "0f8fad5bd9cb469fa16570867728950e" << false;
    QTest::newRow("trailing newline") << "0f8fad5b-d9cb-469f-a165-70867728950\n" << false;
    // The first dash comes after nine digits instead of eight. The length of 36 and the four
    // dashes still hold, so counting alone would accept it.
    QTest::newRow("misplaced dash") << "0f8fad5bd-9cb-469f-a165-70867728950e" << false;
}

void IdentifiersTest::uuid()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(krv::isCanonicalUuid(text), valid);
}

void IdentifiersTest::exactPattern_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("matches");
    QTest::newRow("id") << "^[0-9]{9}$" << "123456789" << true;
    QTest::newRow("id newline") << "^[0-9]{9}$" << "123456789\n" << false;
    QTest::newRow("id inside") << "^[0-9]{9}$" << "x123456789" << false;
    QTest::newRow("code") << "^[A-Za-z0-9_-]{43}$" << QString(43, QLatin1Char('A')) << true;
    QTest::newRow("code newline") << "^[A-Za-z0-9_-]{43}$" << QString(43, QLatin1Char('A')) + "\n" << false;
    // Used as a search, this pattern means a at the start or b at the end, and would find either
    // in "ab". The whole text must be one alternative, so anchoring has to group them.
    QTest::newRow("alternation stays whole") << "^a|b$" << "ab" << false;
    QTest::newRow("alternation") << "^a|b$" << "b" << true;
    QTest::newRow("unanchored pattern is anchored") << "[0-9]+" << "12x" << false;
    // The last dollar is escaped and so a character to match, not an anchor; stripping it would
    // leave a lone backslash.
    QTest::newRow("escaped dollar kept") << "^a\\$" << "a$" << true;
}

void IdentifiersTest::exactPattern()
{
    QFETCH(QString, pattern);
    QFETCH(QString, text);
    QFETCH(bool, matches);
    QCOMPARE(krv::ExactPattern(pattern).matches(text), matches);
}

KRV_TEST_MAIN(IdentifiersTest)
#include "test_identifiers.moc"
