/*
 * Checks how H.264 access units are validated, packed into records, unpacked, and put in order on
 * receipt. Table rows build one keyframe or record each, usually a good one with a single detail
 * changed, and state whether it must be accepted; limits are tested on both sides where a value
 * just inside and one just outside exist. Parameter set rows go through validH264Frame and
 * packH264, record rows through unpackH264 and back through packH264. The receive order tests
 * instead feed a sequence of units to one H264ReceiveOrder, so there each call depends on the
 * state left by those before it.
 */
#include "media/video_access_unit.h"

#include "core/byte_stream.h"
#include "tests/media/h264_test_support.h"
#include "tests/support/test_environment.h"

#include <QtTest>

#include <functional>

using krv::H264Frame;
using krv::H264ReceiveOrder;
using krv::ReceiveVerdict;
using krv::test::SpsFields;

Q_DECLARE_METATYPE(ReceiveVerdict)

namespace {

QSize const k720p(1280, 720);
QSize const k1080p(1920, 1080);

// Builds the 25 bytes in front of the unit data: 4 magic, 1 keyframe, 8 sequence, 8 timestamp, 2
// width and 2 height. It checks nothing, so rows can write values that packH264 would refuse, such
// as a keyframe byte of 2.
QByteArray header(QByteArrayView magic, int keyframe, quint64 sequence, qint64 timestamp, QSize size)
{
    QByteArray out;
    krv::ByteWriter(out)
        .bytes(magic)
        .u8(std::uint8_t(keyframe))
        .u64(sequence)
        .u64(std::uint64_t(timestamp))
        .u16(std::uint16_t(size.width()))
        .u16(std::uint16_t(size.height()));
    return out;
}

// Compares all the fields, so that a refused unpack which wrote even one of them is noticed.
bool sameFrame(H264Frame const& a, H264Frame const& b)
{
    return a.data == b.data && a.sequence == b.sequence && a.timestamp == b.timestamp && a.keyframe == b.keyframe &&
           a.size == b.size;
}

// A non-keyframe slice unit of exactly `bytes` bytes.
QByteArray sliceOfLength(qsizetype bytes)
{
    // The length is given because the literal starts with zero bytes and would otherwise end at
    // once. The start code and header take 4 bytes, so `bytes` must be at least 4; the 0x55 filler
    // cannot form another start code.
    QByteArray data("\x00\x00\x01\x41", 4);
    data.append(QByteArray(bytes - data.size(), '\x55'));
    return data;
}

} // namespace

// Qt Test runs a slot ending in _data first and then calls its partner once for each row, so
// column names and types must match the QFETCH lines exactly.
class TestVideoAccessUnit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sequenceParameterSetBounds_data();
    void sequenceParameterSetBounds();
    void emulationPreventionBytesAreDropped();
    void record_data();
    void record();
    void packRefusesWhatUnpackRefuses();
    void receiveOrder();
    void receiveOrderSizeChangeAndTime();
};

void TestVideoAccessUnit::sequenceParameterSetBounds_data()
{
    using Edit = std::function<void(SpsFields&)>;
    QTest::addColumn<QSize>("size");
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<bool>("valid");

    // Taking the edit as an Edit turns each lambda into the std::function type of the column;
    // streamed directly, a lambda would have its own type and not match.
    auto row = [](char const* name, QSize size, Edit edit, bool valid) {
        QTest::newRow(name) << size << edit << valid;
    };
    row("baseline 720p", k720p, [](SpsFields&) {}, true);
    row("main", k720p, [](SpsFields& f) { f.profile = 77; }, true);
    row("high refused", k720p, [](SpsFields& f) { f.profile = 100; }, false);
    row("level 52", k720p, [](SpsFields& f) { f.level = 52; }, true);
    row("level 53", k720p, [](SpsFields& f) { f.level = 53; }, false);
    row("sps id 31", k720p, [](SpsFields& f) { f.id = 31; }, true);
    row("sps id 32", k720p, [](SpsFields& f) { f.id = 32; }, false);
    row("frame num 12", k720p, [](SpsFields& f) { f.log2MaxFrameNumMinus4 = 12; }, true);
    row("frame num 13", k720p, [](SpsFields& f) { f.log2MaxFrameNumMinus4 = 13; }, false);
    row("poc 0 lsb 12", k720p, [](SpsFields& f) { f.pocType = 0, f.log2MaxPocLsbMinus4 = 12; }, true);
    row("poc 0 lsb 13", k720p, [](SpsFields& f) { f.pocType = 0, f.log2MaxPocLsbMinus4 = 13; }, false);
    row("poc 1 cycle 255", k720p, [](SpsFields& f) { f.pocType = 1, f.offsetsForRefFrames.assign(255, -3); }, true);
    row("poc 1 cycle 256", k720p, [](SpsFields& f) { f.pocType = 1, f.offsetsForRefFrames.assign(256, -3); }, false);
    row("poc 3", k720p, [](SpsFields& f) { f.pocType = 3; }, false);
    row("refs 16", k720p, [](SpsFields& f) { f.maxRefFrames = 16; }, true);
    row("refs 17", k720p, [](SpsFields& f) { f.maxRefFrames = 17; }, false);
    // 1920 wide is 120 macroblocks; 121 cropped back to 1920 passes the size but not the bound.
    row("width 119 mbs", QSize(1920, 720), [](SpsFields&) {}, true);
    // 121 macroblocks are 1936 samples, and a right crop of 8 units of 2 samples removes 16, which
    // leaves 1920. The size therefore agrees, and only the bound on the coded width can refuse the
    // row.
    row("width 120 mbs", QSize(1920, 720), [](SpsFields& f) { f.widthMbsMinus1 = 120, f.cropping = true, f.cropRight = 8; }, false);
    row("1080p cropped by 4", k1080p, [](SpsFields&) {}, true);
    // 68 map units of 16 lines give 1088; the crop of 4 units of 2 lines is what brings the
    // picture to 1080.
    row("1080p uncropped is 1088", k1080p, [](SpsFields& f) { f.cropping = false; }, false);
    // 69 map units are 1104 lines, less 12 * 2 = 24 gives 1080, so again the size agrees and the
    // coded height must be what fails.
    row("height 68 map units", k1080p, [](SpsFields& f) { f.heightMapUnitsMinus1 = 68, f.cropBottom = 12; }, false);
    row("fields", k720p, [](SpsFields& f) { f.frameMbsOnly = 0; }, false);
    row("left crop", k720p, [](SpsFields& f) { f.cropping = true, f.cropLeft = 1; }, false);
    row("top crop", k720p, [](SpsFields& f) { f.cropping = true, f.cropTop = 1; }, false);
    // 961 units would remove 1922 samples from a width of 1280, more than the picture has;
    // likewise 545 units below would remove 1090 of 720 lines.
    row("right crop 961", k720p, [](SpsFields& f) { f.cropping = true, f.cropRight = 961; }, false);
    row("bottom crop 545", k720p, [](SpsFields& f) { f.cropping = true, f.cropBottom = 545; }, false);
    // 80 macroblocks are 1280 samples, while the frame claims 1264.
    row("other width", QSize(1264, 720), [](SpsFields& f) { f.widthMbsMinus1 = 79; }, false);
    // An offset that is only skipped, coded with 24 leading zeros, and with one more.
    row("24 leading zeros", k720p, [](SpsFields& f) { f.pocType = 1, f.offsetForNonRefPicCode = (1u << 24) - 1; }, true);
    // Exp-Golomb writes code + 1 in binary after one zero fewer than it has bits. Here that is
    // 2^25, 26 bits long, hence 25 zeros; the row before has 2^24 and 24 zeros.
    row("25 leading zeros", k720p, [](SpsFields& f) { f.pocType = 1, f.offsetForNonRefPicCode = (1u << 25) - 1; }, false);
}

void TestVideoAccessUnit::sequenceParameterSetBounds()
{
    QFETCH(QSize, size);
    QFETCH(std::function<void(SpsFields&)>, edit);
    QFETCH(bool, valid);
    SpsFields fields = SpsFields::forSize(size);
    // The edit changes only the parameter set; the frame below keeps the size of the row, which is
    // how the two can disagree.
    edit(fields);
    H264Frame const frame{krv::test::keyframeData(fields.nal()), 1, 0, true, size};
    QCOMPARE(krv::validH264Frame(frame), valid);
    // An empty result is how packH264 refuses, so both functions must give the same verdict.
    QCOMPARE(krv::packH264(frame).isEmpty(), !valid);
}

void TestVideoAccessUnit::emulationPreventionBytesAreDropped()
{
    // Long runs of zero bits make the writer insert 00 00 03; read with the 03 left in, the
    // fields after it would be shifted and the size would not match.
    SpsFields fields = SpsFields::forSize(k720p);
    fields.pocType = 1;
    // Coded as 24 zeros, a one and 24 zeros. A run of 24 zero bits covers two whole zero bytes at
    // any bit alignment.
    fields.offsetForNonRefPicCode = (1u << 24) - 1;
    fields.offsetsForRefFrames = {-(std::int64_t(1) << 22), 1 << 21};
    QByteArray const nal = fields.nal();
    // Guards the premise: without an inserted 03 in the unit, the next check would pass without
    // testing its removal.
    QVERIFY(nal.contains(QByteArray("\x00\x00\x03", 3)));
    QVERIFY(krv::validH264Frame({krv::test::keyframeData(nal), 1, 0, true, k720p}));

    // Nothing after the cropping fields is read: no trailing bits are needed, but one byte
    // fewer cuts a field.
    QByteArray const bare = SpsFields::forSize(k1080p).nal(false);
    QVERIFY(krv::validH264Frame({krv::test::keyframeData(bare), 1, 0, true, k1080p}));
    // 1080p is used because its parameter set carries crop offsets, so the lost byte takes bits of
    // a field that is read.
    QVERIFY(!krv::validH264Frame({krv::test::keyframeData(bare.chopped(1)), 1, 0, true, k1080p}));

    // The unit is 4..4096 bytes, header byte included, and here ends with the first zero of the
    // 4-byte start code after it; what follows the fields is not read.
    QByteArray const full = SpsFields::forSize(k720p).nal();
    // 4095 bytes plus the zero counted from the next start code make 4096. One more FF gives 4097,
    // and the two bytes of full.left(2) count as 3, below the minimum of 4.
    QByteArray const largest = full + QByteArray(4095 - full.size(), '\xFF');
    QVERIFY(krv::validH264Frame({krv::test::keyframeData(largest), 1, 0, true, k720p}));
    QVERIFY(!krv::validH264Frame({krv::test::keyframeData(largest + '\xFF'), 1, 0, true, k720p}));
    QVERIFY(!krv::validH264Frame({krv::test::keyframeData(full.left(2)), 1, 0, true, k720p}));
}

void TestVideoAccessUnit::record_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("accepted");

    QByteArray const key = krv::test::keyframeData(SpsFields::forSize(k720p).nal());
    QByteArray const slice = krv::test::startCode4() + krv::test::sliceNal();
    QByteArray const sps = krv::test::startCode4() + SpsFields::forSize(k720p).nal();
    QByteArray const pps = krv::test::startCode4() + krv::test::ppsNal();
    QByteArray const idr = krv::test::startCode3() + krv::test::idrSliceNal();
    // Sequence 5 and timestamp 1000 are fixed here because record() expects exactly these in every
    // accepted row.
    auto rec = [&](int keyframe, QByteArray const& data, QSize size = k720p) {
        return header("KVV1", keyframe, 5, 1000, size) + data;
    };

    QTest::newRow("keyframe") << rec(1, key) << true;
    QTest::newRow("delta") << rec(0, slice) << true;
    // The 25 header bytes and 5 bytes of data. A non-keyframe without a parameter set is accepted
    // at 2 x 2, as there is nothing to compare its size with.
    QTest::newRow("30 bytes") << rec(0, sliceOfLength(5), QSize(2, 2)) << true;
    QTest::newRow("29 bytes") << rec(0, sliceOfLength(5), QSize(2, 2)).chopped(1) << false;
    // 25 + 524263 = 524288, so the limit counts the header as well as the data.
    QTest::newRow("524288 bytes") << rec(0, sliceOfLength(524263)) << true;
    QTest::newRow("524289 bytes") << rec(0, sliceOfLength(524264)) << false;
    QTest::newRow("magic") << header("KVV2", 1, 5, 1000, k720p) + key << false;
    QTest::newRow("keyframe byte 2") << rec(2, key) << false;
    QTest::newRow("keyframe flag without IDR") << rec(1, sps + pps + slice) << false;
    QTest::newRow("IDR in a non-keyframe") << rec(0, slice + idr) << false;
    QTest::newRow("keyframe without PPS") << rec(1, sps + idr) << false;
    QTest::newRow("keyframe without SPS") << rec(1, pps + idr) << false;
    // Type 6 in the second unit is supplemental information, so neither unit is a slice.
    QTest::newRow("non-keyframe without slice") << rec(0, pps + krv::test::startCode3() + "\x06\x05\x01") << false;
    QTest::newRow("no leading start code") << rec(0, QByteArray("\x01", 1) + slice) << false;
    QTest::newRow("size of another SPS") << rec(1, key, QSize(1280, 704)) << false;
    QTest::newRow("odd width") << rec(0, slice, QSize(1279, 720)) << false;
    QTest::newRow("width 1922") << rec(0, slice, QSize(1922, 720)) << false;
    QTest::newRow("height 1082") << rec(0, slice, QSize(1280, 1082)) << false;
    QTest::newRow("zero height") << rec(0, slice, QSize(1280, 0)) << false;
    QTest::newRow("sequence 0") << header("KVV1", 0, 0, 1000, k720p) + slice << false;
    QTest::newRow("negative timestamp") << header("KVV1", 0, 5, -1, k720p) + slice << false;
    // A start code in the last bytes opens no unit; with one byte after it, that byte counts.
    QTest::newRow("start code at the end") << rec(0, slice + krv::test::startCode3()) << true;
    QTest::newRow("start code and 00 at the end") << rec(0, slice + QByteArray("\x00\x00\x01\x00", 4)) << true;
    // 0x65 has type 5 in its low five bits, an IDR slice, which contradicts the keyframe byte of
    // 0.
    QTest::newRow("IDR header as last byte") << rec(0, slice + QByteArray("\x00\x00\x01\x65", 4)) << false;
    QTest::newRow("start codes only") << rec(0, QByteArray("\x00\x00\x01\x00\x00\x01\x00\x00\x01", 9)) << false;
}

void TestVideoAccessUnit::record()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, accepted);
    // Values no row contains, so a partial write by a failed unpack cannot go unseen.
    H264Frame const untouched{QByteArray("marker"), 77, 88, true, QSize(4, 4)};
    H264Frame frame = untouched;
    QCOMPARE(krv::unpackH264(record, frame), accepted);
    if (!accepted) {
        QVERIFY(sameFrame(frame, untouched));
        return;
    }
    QCOMPARE(frame.sequence, quint64(5));
    QCOMPARE(frame.timestamp, qint64(1000));
    QCOMPARE(frame.keyframe, record[4] == 1);
    QCOMPARE(frame.data, record.mid(25));
    // Packing the result must give back the same bytes, header included.
    QCOMPARE(krv::packH264(frame), record);
}

void TestVideoAccessUnit::packRefusesWhatUnpackRefuses()
{
    H264Frame frame = krv::test::keyframeUnit(k720p, 3, 40);
    QCOMPARE(krv::packH264(frame).size(), 25 + frame.data.size());
    // The data still holds an IDR slice, so clearing the flag alone makes the frame contradict
    // itself.
    frame.keyframe = false;
    QVERIFY(krv::packH264(frame).isEmpty());
    frame = krv::test::deltaUnit(k720p, 3, 40);
    frame.data = sliceOfLength(524264);
    QVERIFY(krv::packH264(frame).isEmpty());
}

void TestVideoAccessUnit::receiveOrder()
{
    using krv::test::deltaUnit;
    using krv::test::keyframeUnit;
    H264ReceiveOrder order;
    // Starts as true so that the check after the first call proves accept() clears the flag even
    // when it takes no unit.
    bool reset = true;

    // A fresh order needs a keyframe first.
    QCOMPARE(order.accept(deltaUnit(k720p, 1, 10), &reset), ReceiveVerdict::keyframeNeeded);
    QVERIFY(!reset);
    QCOMPARE(order.lastSequence, quint64(0));
    // The first keyframe may carry any sequence, here 4; counting goes on from there.
    QCOMPARE(order.accept(keyframeUnit(k720p, 4, 40), &reset), ReceiveVerdict::accepted);
    QVERIFY(reset);
    QCOMPARE(order.accept(deltaUnit(k720p, 5, 50), &reset), ReceiveVerdict::accepted);
    QVERIFY(!reset);

    // A repeat is rejected; a gap waits for a keyframe, and so does the missing unit after it.
    QCOMPARE(order.accept(deltaUnit(k720p, 5, 60), &reset), ReceiveVerdict::rejected);
    QCOMPARE(order.accept(deltaUnit(k720p, 7, 70), &reset), ReceiveVerdict::keyframeNeeded);
    QVERIFY(order.needKeyframe);
    QCOMPARE(order.lastSequence, quint64(5));
    // Sequence 6 is the direct successor of 5, yet it is not taken: once the gap is seen, only a
    // keyframe ends the wait.
    QCOMPARE(order.accept(deltaUnit(k720p, 6, 60), &reset), ReceiveVerdict::keyframeNeeded);
    QCOMPARE(order.accept(keyframeUnit(k720p, 8, 80), &reset), ReceiveVerdict::accepted);
    QVERIFY(reset);
    QCOMPARE(order.lastSequence, quint64(8));
    QCOMPARE(order.lastTimestamp, qint64(80));
    QVERIFY(!order.needKeyframe);

    // An invalid unit is rejected and changes nothing; a null flag pointer is allowed.
    H264Frame broken = deltaUnit(k720p, 9, 90);
    broken.data = "no start code";
    QCOMPARE(order.accept(broken, nullptr), ReceiveVerdict::rejected);
    // Sequence 9 is still free, which shows that the broken unit did not use it up.
    QCOMPARE(order.accept(deltaUnit(k720p, 9, 90), nullptr), ReceiveVerdict::accepted);

    // After a reset the first unit, sequence 1, needs a keyframe again.
    order = H264ReceiveOrder();
    QCOMPARE(order.accept(deltaUnit(k720p, 1, 0), &reset), ReceiveVerdict::keyframeNeeded);
}

void TestVideoAccessUnit::receiveOrderSizeChangeAndTime()
{
    using krv::test::deltaUnit;
    using krv::test::keyframeUnit;
    H264ReceiveOrder order;
    bool reset = false;
    QCOMPARE(order.accept(keyframeUnit(k720p, 1, 100), &reset), ReceiveVerdict::accepted);

    // Time must rise with the sequence.
    QCOMPARE(order.accept(deltaUnit(k720p, 2, 100), &reset), ReceiveVerdict::rejected);
    // A rejected unit is just dropped; unlike a gap, it does not start a wait for a keyframe.
    QVERIFY(!order.needKeyframe);
    QCOMPARE(order.accept(keyframeUnit(k720p, 2, 99), &reset), ReceiveVerdict::rejected);

    // A new size waits for a keyframe, which then flushes the decoder.
    QCOMPARE(order.accept(deltaUnit(k1080p, 2, 200), &reset), ReceiveVerdict::keyframeNeeded);
    QVERIFY(!reset);
    // Going back to the old size does not end the wait either.
    QCOMPARE(order.accept(deltaUnit(k720p, 3, 300), &reset), ReceiveVerdict::keyframeNeeded);
    QCOMPARE(order.accept(keyframeUnit(k1080p, 4, 400), &reset), ReceiveVerdict::accepted);
    QVERIFY(reset);
    QCOMPARE(order.size, k1080p);

    // A keyframe in order at the same size does not flush.
    QCOMPARE(order.accept(keyframeUnit(k1080p, 5, 500), &reset), ReceiveVerdict::accepted);
    QVERIFY(!reset);
}

KRV_TEST_MAIN(TestVideoAccessUnit)
#include "test_video_access_unit.moc"
