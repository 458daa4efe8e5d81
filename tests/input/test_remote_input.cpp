/*
 * Tests the ten-byte event record in both directions: four magic bytes, a type byte, a flag byte,
 * then a and b as 16-bit big-endian values. The unpack table probes the limits of each event type,
 * and every accepted row must also pack back to the same bytes. The golden rows start from the
 * event instead and fix its exact bytes. The last test covers events that have no valid record at
 * all.
 */
#include "input/remote_input.h"

#include "tests/support/test_environment.h"

#include <QtTest>

using krv::RemoteInput;

// Lets the event be a test table column, which is stored as a QVariant. The macro must stand
// outside any namespace.
Q_DECLARE_METATYPE(RemoteInput)

namespace {

// The tail is the hex text of what follows the magic: "020100010000" is type 2, flag 1, a 1, b 0.
QByteArray record(QByteArray const& tail) { return QByteArray("KVI1") + QByteArray::fromHex(tail); }

QByteArray textRecord(quint32 codePoint)
{
    // The length is given because the literal ends in a zero byte that counts; without it the
    // array would stop before the flag.
    QByteArray bytes("KVI1\x06\x00", 6);
    // Highest byte first, which matches a and b side by side: 0x10FFFF becomes 00 10 ff ff, so a
    // is 0x10 and b is 0xFFFF.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((codePoint >> shift) & 0xFF));
    return bytes;
}

// Not a valid event and not a default one either, so a refused unpack that writes or clears the
// output is noticed.
RemoteInput const kSentinel{99, 98, 97, 96};

} // namespace

// Qt Test runs each private slot as a test and calls the slot with the same name plus _data first
// to fill its table. Since the class is declared in a .cpp file, the moc include at the end is
// needed for it to link.
class RemoteInputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void unpack_data();
    void unpack();
    void goldenBytes_data();
    void goldenBytes();
    void packRefusesInvalidEvents();
};

void RemoteInputTest::unpack_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<RemoteInput>("expected");

    // One byte short and one byte too long: the length must be exactly ten.
    QTest::newRow("9 bytes") << record("0100000000").left(9) << false << RemoteInput{};
    QTest::newRow("11 bytes") << record("01000000000000") << false << RemoteInput{};
    QTest::newRow("wrong magic") << (QByteArray("KVJ1") + QByteArray::fromHex("010000000000")) << false
                                 << RemoteInput{};
    QTest::newRow("lower-case magic") << (QByteArray("kvi1") + QByteArray::fromHex("010000000000")) << false
                                      << RemoteInput{};
    QTest::newRow("type 0") << record("000000000000") << false << RemoteInput{};
    QTest::newRow("type 7") << record("070000000000") << false << RemoteInput{};

    // Coordinates are read unsigned, so ffff is 65535 and not -1.
    QTest::newRow("move far corner") << record("0100ffffffff") << true << RemoteInput{1, 0, 65535, 65535};
    QTest::newRow("move flag 1") << record("010100000000") << false << RemoteInput{};

    QTest::newRow("button right up") << record("020000020000") << true << RemoteInput{2, 0, 2, 0};
    QTest::newRow("button 0") << record("020100000000") << false << RemoteInput{};
    QTest::newRow("button 4") << record("020104000000") << false << RemoteInput{};
    QTest::newRow("button b 1") << record("020101000001") << false << RemoteInput{};
    QTest::newRow("button flag 2") << record("020201000000") << false << RemoteInput{};

    QTest::newRow("wheel 1200") << record("030004b00000") << true
                                << RemoteInput{3, 0, 1200, 0};
    // The wheel delta is read as signed: 0xfb50 is 64336, less 65536 gives -1200. The limit of
    // 1200 is inclusive both ways, zero is refused, and flag 1 is accepted here as well as 0.
    QTest::newRow("wheel -1200") << record("0301fb500000") << true << RemoteInput{3, 1, -1200, 0};
    QTest::newRow("wheel 1201") << record("030004b10000") << false << RemoteInput{};
    QTest::newRow("wheel -1201") << record("0300fb4f0000") << false << RemoteInput{};
    QTest::newRow("wheel 0") << record("030000000000") << false << RemoteInput{};
    QTest::newRow("wheel b 1") << record("030000780001") << false << RemoteInput{};
    QTest::newRow("wheel flag 2") << record("030200780000") << false << RemoteInput{};

    // Key codes run from 1 to 255, and b may only be 0 or 1.
    QTest::newRow("key 255 extended") << record("040000ff0001") << true << RemoteInput{4, 0, 255, 1};
    QTest::newRow("key 1") << record("040100010000") << true << RemoteInput{4, 1, 1, 0};
    QTest::newRow("key 0") << record("040100000000") << false << RemoteInput{};
    QTest::newRow("key 256") << record("040101000000") << false << RemoteInput{};
    QTest::newRow("key extended 2") << record("040100410002") << false << RemoteInput{};
    QTest::newRow("key flag 2") << record("040200410000") << false << RemoteInput{};

    QTest::newRow("release all") << record("050000000000") << true << RemoteInput{5, 0, 0, 0};
    QTest::newRow("release all flag") << record("050100000000") << false << RemoteInput{};
    QTest::newRow("release all a") << record("050000010000") << false << RemoteInput{};
    QTest::newRow("release all b") << record("050000000001") << false << RemoteInput{};

    struct Character {
        char const* name;
        quint32 code;
        bool accepted;
    };
    // The codes sit on both sides of each limit: control characters below 0x20 and from 0x7F to
    // 0x9F, the surrogates 0xD800 to 0xDFFF, and the end of Unicode at 0x10FFFF.
    for (Character const c : {Character{"0x1F", 0x1F, false}, {"0x20", 0x20, true}, {"0x7F", 0x7F, false},
                              {"0x9F", 0x9F, false}, {"0xA0", 0xA0, true}, {"0xD800", 0xD800, false},
                              {"0xDFFF", 0xDFFF, false}, {"0xFFFF", 0xFFFF, true}, {"0x10000", 0x10000, true},
                              {"0x10FFFF", 0x10FFFF, true}, {"0x110000", 0x110000, false}}) {
        RemoteInput const expected{6, 0, int(c.code >> 16), int(c.code & 0xFFFF)};
        // A refused row gets a default event only to fill the column; unpack() returns before
        // comparing it.
        QTest::newRow(qPrintable(QStringLiteral("text %1").arg(QLatin1String(c.name))))
            << textRecord(c.code) << c.accepted << (c.accepted ? expected : RemoteInput{});
    }
    QTest::newRow("text flag 1") << record("060100000041") << false << RemoteInput{};
}

void RemoteInputTest::unpack()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QFETCH(RemoteInput, expected);

    RemoteInput out = kSentinel;
    QCOMPARE(RemoteInput::unpack(bytes, out), accepted);
    if (!accepted) {
        QCOMPARE(out, kSentinel);
        return;
    }
    QCOMPARE(out, expected);
    QVERIFY(out.isValid());
    // Packing back shows that no part of the record was ignored while reading.
    QCOMPARE(out.pack(), bytes);
}

void RemoteInputTest::goldenBytes_data()
{
    QTest::addColumn<RemoteInput>("event");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("left button pressed") << RemoteInput{2, 1, 1, 0} << record("020100010000");
    QTest::newRow("A pressed") << RemoteInput{4, 1, 0x41, 0} << record("040100410000");
    // The same delta as in the unpack table, but with flag 0, so the bytes differ only in the
    // flag.
    QTest::newRow("wheel -1200") << RemoteInput{3, 0, -1200, 0} << record("0300fb500000");
    QTest::newRow("text U+10FFFF") << RemoteInput{6, 0, 0x10, 0xFFFF} << record("06000010ffff");
}

void RemoteInputTest::goldenBytes()
{
    QFETCH(RemoteInput, event);
    QFETCH(QByteArray, bytes);
    QCOMPARE(event.pack(), bytes);
    RemoteInput back;
    QVERIFY(RemoteInput::unpack(bytes, back));
    QCOMPARE(back, event);
}

void RemoteInputTest::packRefusesInvalidEvents()
{
    // Values that would wrap into a valid record when cut to 16 bits must be refused before.
    for (RemoteInput const event : {RemoteInput{1, 0, 65536, 0}, RemoteInput{1, 0, -1, 0}, RemoteInput{3, 0, 0, 0},
                                    RemoteInput{4, 1, 256 + 0x41, 0}, RemoteInput{6, 0, 17, 0},
                                    RemoteInput{2, 256 + 1, 1, 0}, RemoteInput{0, 0, 0, 0}}) {
        // Cut to 16 bits, 65536 would become a move to 0 and 256 + 0x41 the key 0x41; flag 257 cut
        // to a byte would become 1. The text event with a = 17 stands for 0x110000, just past the
        // last code point.
        QVERIFY(!event.isValid());
        QVERIFY(event.pack().isEmpty());
    }
}

KRV_TEST_MAIN(RemoteInputTest)
#include "test_remote_input.moc"
