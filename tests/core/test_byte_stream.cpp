/*
 * Checks reading and writing of big-endian fields and the wiping of secrets from memory. Reader
 * and writer are tested against fixed bytes, and a failed read must leave the position and the
 * output as they were. The wipe tests cover three cases: bytes with a single owner are zeroed,
 * shared or read-only ones are let go without being written to, and text shortened in place loses
 * its hidden remainder too. That last case is proved by searching the memory of the process before
 * and after the wipe.
 */
#include "core/byte_stream.h"
#include "core/secure_bytes.h"

#include "tests/support/memory_scan.h"
#include "tests/support/test_environment.h"

#include <QtTest>

class ByteStreamTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsBigEndianAndRefusesPastTheEnd();
    void writerRoundTrip();
    void wipeZeroesOwnedBytes();
    void wipeLeavesSharedCopiesAlone();
    void wipeZeroesTextShortenedInPlace_data();
    void wipeZeroesTextShortenedInPlace();
};

void ByteStreamTest::readsBigEndianAndRefusesPastTheEnd()
{
    // Four bytes of tag ("KVG1"), a 32-bit word and two bytes for the signed value.
    QByteArray const data = QByteArray::fromHex("4b56473101020304a0b0");
    krv::ByteReader reader(data);
    QVERIFY(!reader.expect("KVG2"));
    QCOMPARE(reader.position(), 0);
    QVERIFY(reader.expect("KVG1"));
    std::uint32_t word = 0;
    QVERIFY(reader.u32(word));
    QCOMPARE(word, 0x01020304u);
    // 7 is a marker: two bytes are left where u32() needs four, and the refused read must not
    // touch it.
    std::uint32_t tooLong = 7;
    QVERIFY(!reader.u32(tooLong));
    QCOMPARE(tooLong, 7u);
    QCOMPARE(reader.remaining(), 2);
    std::int16_t signedValue = 0;
    QVERIFY(reader.i16(signedValue));
    // 0xa0b0 is 41136; with the top bit set it reads as 41136 - 65536 = -24400.
    QCOMPARE(signedValue, std::int16_t(0xa0b0 - 0x10000));
    QVERIFY(reader.atEnd());
    QByteArrayView view;
    QVERIFY(!reader.bytes(1, view));
    QVERIFY(!reader.skip(-1));
    // Taking no bytes is allowed even at the end, while one byte more or a negative skip is
    // refused.
    QVERIFY(reader.bytes(0, view));
}

void ByteStreamTest::writerRoundTrip()
{
    QByteArray out;
    krv::ByteWriter(out).bytes("KV").u8(0xfe).u16(0x1234).u32(0xdeadbeef).u64(0x0102030405060708ull);
    QCOMPARE(out.toHex(), QByteArray("4b56fe1234deadbeef0102030405060708"));
    krv::ByteReader reader(out);
    std::uint64_t big = 0;
    // Skips what stands before the 64-bit value: 2 + 1 + 2 + 4 bytes.
    QVERIFY(reader.skip(9));
    QVERIFY(reader.u64(big));
    QCOMPARE(big, 0x0102030405060708ull);
}

void ByteStreamTest::wipeZeroesOwnedBytes()
{
    char buffer[] = "correct horse";
    // sizeof counts the terminating zero as well, so the whole array is covered.
    krv::zeroize(buffer, sizeof buffer);
    QCOMPARE(QByteArrayView(buffer, sizeof buffer), QByteArray(sizeof buffer, '\0'));

    QByteArray secret("correct horse battery staple");
    krv::wipeBytes(secret);
    QVERIFY(secret.isEmpty());

    QString password = QStringLiteral("пароль");
    krv::zeroCharacters(password);
    // Unlike wipeBytes(), zeroCharacters() keeps the length: six letters become six zero
    // characters.
    QCOMPARE(password, QString(6, QChar(0)));
}

void ByteStreamTest::wipeLeavesSharedCopiesAlone()
{
    QByteArray secret("shared secret");
    // Both objects now share one buffer, so zeroing it through `secret` would destroy the copy as
    // well.
    QByteArray const copy = secret;
    krv::wipeBytes(secret);
    QVERIFY(secret.isEmpty());
    QCOMPARE(copy, QByteArray("shared secret"));
    QByteArray literal = QByteArrayLiteral("in read-only memory");
    krv::wipeBytes(literal); // must not write to the literal
    QVERIFY(literal.isEmpty());
}

// A text shortened in place keeps what it lost in its buffer, before or after what it still
// holds; wiping it zeroes the whole buffer, so no memory of the process holds the lost part.
void ByteStreamTest::wipeZeroesTextShortenedInPlace_data()
{
    QTest::addColumn<QByteArray>("whole");
    QTest::addColumn<QByteArray>("lost");
    QTest::addColumn<int>("from");
    // "kept-Wq7" is 8 characters long, so the lost part starts at index 8.
    QTest::newRow("end chopped") << QByteArray("kept-Wq7lostTailPart31xz") << QByteArray("lostTailPart31xz") << 8;
    QTest::newRow("front removed") << QByteArray("lostHeadPart58vyKept-Wq7") << QByteArray("lostHeadPart58vy") << 0;
}

void ByteStreamTest::wipeZeroesTextShortenedInPlace()
{
    QFETCH(QByteArray, whole);
    QFETCH(QByteArray, lost);
    QFETCH(int, from);
    QString text = QString::fromLatin1(whole);
    text.remove(from, lost.size());
    QCOMPARE(text.size(), whole.size() - lost.size());
    // The lost part still stands in the buffer beyond what the text holds now (past the first
    // character, where a shortened text puts its terminating zero).
    QByteArray const left = lost.mid(1);
    // The lost part must be found before the wipe, otherwise the count of 0 afterwards would prove
    // nothing.
    QCOMPARE(krv::test::copiesInMemory(left.constData()).whole, 1);
    krv::wipeString(text);
    QVERIFY(text.isEmpty());
    QCOMPARE(krv::test::copiesInMemory(left.constData()).whole, 0);
}

KRV_TEST_MAIN(ByteStreamTest)
#include "test_byte_stream.moc"
