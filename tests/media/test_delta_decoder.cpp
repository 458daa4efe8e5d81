#include "media/delta_decoder.h"
#include "media/delta_encoder.h"

#include "tests/media/delta_test_support.h"
#include "tests/support/test_environment.h"

#include <QBuffer>
#include <QImageWriter>
#include <QtTest>

using krv::DeltaDecoder;
using krv::DeltaResult;
using krv::PointerShape;
using krv::test::DecoderState;
using krv::test::pictureHead;
using krv::test::recordHead;
using krv::test::solidTile;
using krv::test::tileBytes;
using krv::test::u16Bytes;
using krv::test::u32Bytes;

Q_DECLARE_METATYPE(DeltaResult)

namespace {

QSize const kSize(130, 70); // 3 x 2 cells; the right column is 2 wide, the bottom row 6 high
QRgb const kBackground = 0xFF204080;
QRgb const kTileColour = 0xFF00FF00;

QByteArray bytes(char const* hex)
{
    return QByteArray::fromHex(hex);
}

QByteArray cursorRecord(int visible, int x, int y)
{
    return recordHead('C') + char(visible) + u16Bytes(quint16(qint16(x))) + u16Bytes(quint16(qint16(y)));
}

QByteArray shapeRecord(int kind, int width, int height, int displayWidth, int displayHeight, QByteArray const& pixels)
{
    return recordHead('S') + char(kind) + u16Bytes(quint16(width)) + u16Bytes(quint16(height)) +
           u16Bytes(quint16(displayWidth)) + u16Bytes(quint16(displayHeight)) + pixels;
}

QByteArray keyframeWith(quint32 id, QSize size, QByteArray const& jpeg)
{
    return pictureHead('K', id, size) + u32Bytes(quint32(jpeg.size())) + jpeg;
}

QByteArray validDelta(quint32 id)
{
    return pictureHead('D', id, kSize) + u16Bytes(2) + solidTile(kSize, 0, 0, kTileColour) +
           solidTile(kSize, 128, 64, kTileColour);
}

QByteArray move(int sx, int sy, int dx, int dy, int width, int height)
{
    return u16Bytes(quint16(sx)) + u16Bytes(quint16(sy)) + u16Bytes(quint16(dx)) + u16Bytes(quint16(dy)) +
           u16Bytes(quint16(width)) + u16Bytes(quint16(height));
}

QByteArray moveDelta(quint32 id, QList<QByteArray> const& moves, QByteArray const& tiles, int tileCount)
{
    QByteArray out = pictureHead('M', id, kSize) + u16Bytes(quint16(moves.size()));
    for (QByteArray const& m : moves)
        out += m;
    return out + u16Bytes(quint16(tileCount)) + tiles;
}

// A picture of exactly `colour`: a keyframe followed by lossless tiles over every cell.
void applyExactPicture(DeltaDecoder& decoder, QSize size, QRgb colour, quint32 firstId)
{
    QCOMPARE(decoder.apply(krv::test::keyframeRecord(firstId, krv::test::solidPicture(size, colour)), true, true),
             DeltaResult::frameApplied);
    QList<QPoint> cells;
    for (int y = 0; y < size.height(); y += 64)
        for (int x = 0; x < size.width(); x += 64)
            cells.append(QPoint(x, y));
    QCOMPARE(decoder.apply(krv::test::solidDelta(firstId + 1, size, cells, colour), true, true),
             DeltaResult::frameApplied);
}

// The state every refusal case starts from: a picture, id 2, a colour pointer shown at (5, 5).
DeltaDecoder baseDecoder()
{
    DeltaDecoder decoder;
    applyExactPicture(decoder, kSize, kBackground, 1);
    decoder.apply(shapeRecord(1, 1, 1, 4, 4, bytes("112233ff")), false, false);
    decoder.apply(cursorRecord(1, 5, 5), false, false);
    return decoder;
}

QByteArray pngOf(QImage const& image)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "PNG").write(image);
    return out;
}

} // namespace

class DeltaDecoderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void baseStateIsReachable();
    void refusedRecordsChangeNothing_data();
    void refusedRecordsChangeNothing();
    void everyPrefixIsRefused_data();
    void everyPrefixIsRefused();
    void frameIdRules();
    void resetAndFirstRecords();
    void keyframeClearsThePointer();
    void heldPicturesStayUnchanged();
    void pointerCompositing_data();
    void pointerCompositing();
};

void DeltaDecoderTest::baseStateIsReachable()
{
    DeltaDecoder const decoder = baseDecoder();
    QCOMPARE(decoder.lastFrameId(), 2u);
    QVERIFY(decoder.pointerVisible());
    QCOMPARE(decoder.shape().kind, quint32(PointerShape::color));
    QCOMPARE(decoder.picture(), krv::test::solidPicture(kSize, kBackground));
}

void DeltaDecoderTest::refusedRecordsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("deltaV2");
    QTest::addColumn<bool>("highResolution");

    QImage const picture = krv::test::desktopPicture(kSize, 2);
    QByteArray const jpeg = krv::delta::jpeg(picture);
    QByteArray const tile00 = solidTile(kSize, 0, 0, kTileColour);

    // Whole records.
    QTest::newRow("4 bytes") << QByteArray("KVG1") << true << false;
    QTest::newRow("over 524288 bytes") << keyframeWith(3, kSize, jpeg + QByteArray(524288, '\0')).left(524289) << true
                                       << true;
    QTest::newRow("other magic") << QByteArray("KVG2H") << true << false;
    QTest::newRow("unknown type") << QByteArray("KVG1X") << true << false;
    QTest::newRow("lower-case type") << QByteArray("KVG1h") << true << false;
    QTest::newRow("heartbeat of 6 bytes") << QByteArray("KVG1H\0", 6) << true << false;

    // Pointer position.
    QTest::newRow("C 9 bytes") << cursorRecord(1, 5, 5).left(9) << true << false;
    QTest::newRow("C 11 bytes") << cursorRecord(1, 5, 5) + '\0' << true << false;
    QTest::newRow("C visible 2") << cursorRecord(2, 5, 5) << true << false;
    QTest::newRow("C x -257") << cursorRecord(1, -257, 5) << true << false;
    QTest::newRow("C y -257") << cursorRecord(1, 5, -257) << true << false;
    QTest::newRow("C x at width") << cursorRecord(1, 130, 5) << true << false;
    QTest::newRow("C y at height") << cursorRecord(1, 5, 70) << true << false;

    // Pointer shape.
    QByteArray const onePixel = bytes("010203ff");
    QTest::newRow("S 13 bytes") << shapeRecord(1, 1, 1, 1, 1, onePixel).left(13) << true << false;
    QTest::newRow("S kind 0") << shapeRecord(0, 1, 1, 1, 1, onePixel) << true << false;
    QTest::newRow("S kind 4") << shapeRecord(4, 1, 1, 1, 1, onePixel) << true << false;
    QTest::newRow("S width 0") << shapeRecord(1, 0, 1, 1, 1, QByteArray()) << true << false;
    QTest::newRow("S width 257") << shapeRecord(1, 257, 1, 1, 1, onePixel.repeated(257)) << true << false;
    QTest::newRow("S height 0") << shapeRecord(1, 1, 0, 1, 1, QByteArray()) << true << false;
    QTest::newRow("S height 257") << shapeRecord(1, 1, 257, 1, 1, onePixel.repeated(257)) << true << false;
    QTest::newRow("S display width 0") << shapeRecord(1, 1, 1, 0, 1, onePixel) << true << false;
    QTest::newRow("S display width 257") << shapeRecord(1, 1, 1, 257, 1, onePixel) << true << false;
    QTest::newRow("S display height 0") << shapeRecord(1, 1, 1, 1, 0, onePixel) << true << false;
    QTest::newRow("S display height 257") << shapeRecord(1, 1, 1, 1, 257, onePixel) << true << false;
    QTest::newRow("S pixels short") << shapeRecord(1, 2, 1, 1, 1, onePixel + "\x01\x02\x03") << true << false;
    QTest::newRow("S trailing byte") << shapeRecord(1, 1, 1, 1, 1, onePixel + '\0') << true << false;
    QTest::newRow("S monochrome byte 4") << shapeRecord(3, 2, 1, 2, 1, bytes("0304")) << true << false;
    QTest::newRow("S mask 0x80") << shapeRecord(2, 1, 1, 1, 1, bytes("01020380")) << true << false;

    // Keyframe.
    QTest::newRow("K 12 bytes") << keyframeWith(3, kSize, jpeg).left(12) << true << false;
    QTest::newRow("K 16 bytes") << keyframeWith(3, kSize, jpeg).left(16) << true << false;
    QTest::newRow("K without JPEG length") << keyframeWith(3, kSize, jpeg).left(13) << true << false;
    QTest::newRow("K repeated id") << keyframeWith(2, kSize, jpeg) << true << false;
    QTest::newRow("K old id") << keyframeWith(1, kSize, jpeg) << true << false;
    QTest::newRow("K width 0") << keyframeWith(3, QSize(0, 70), jpeg) << true << false;
    QTest::newRow("K height 0") << keyframeWith(3, QSize(130, 0), jpeg) << true << false;
    QTest::newRow("K 1281 wide") << keyframeWith(3, QSize(1281, 70), jpeg) << true << false;
    QTest::newRow("K 721 high") << keyframeWith(3, QSize(130, 721), jpeg) << true << false;
    QTest::newRow("K 2561 wide, high resolution") << keyframeWith(3, QSize(2561, 70), jpeg) << true << true;
    QTest::newRow("K 1441 high, high resolution") << keyframeWith(3, QSize(130, 1441), jpeg) << true << true;
    QTest::newRow("K length over 524288") << pictureHead('K', 3, kSize) + u32Bytes(524289) + jpeg << true << false;
    QTest::newRow("K length past the end") << keyframeWith(3, kSize, jpeg).chopped(1) << true << false;
    QTest::newRow("K trailing byte") << keyframeWith(3, kSize, jpeg) + '\0' << true << false;
    QTest::newRow("K JPEG one row short")
        << keyframeWith(3, kSize, krv::delta::jpeg(krv::test::desktopPicture(QSize(130, 69), 2))) << true << false;
    QTest::newRow("K JPEG one column wide")
        << keyframeWith(3, kSize, krv::delta::jpeg(krv::test::desktopPicture(QSize(131, 70), 2))) << true << false;
    QTest::newRow("K PNG") << keyframeWith(3, kSize, pngOf(picture)) << true << false;
    QTest::newRow("K garbage") << keyframeWith(3, kSize, QByteArray(600, 'x')) << true << false;

    // Delta.
    QTest::newRow("D 13 bytes") << pictureHead('D', 3, kSize) << true << false;
    QTest::newRow("D 14 bytes") << pictureHead('D', 3, kSize) + '\0' << true << false;
    QTest::newRow("D other width") << pictureHead('D', 3, QSize(131, 70)) + u16Bytes(1) + tile00 << true << false;
    QTest::newRow("D other height") << pictureHead('D', 3, QSize(130, 71)) + u16Bytes(1) + tile00 << true << false;
    QTest::newRow("D tile count 0") << pictureHead('D', 3, kSize) + u16Bytes(0) << true << false;
    QTest::newRow("D tile count over cells") << pictureHead('D', 3, kSize) + u16Bytes(7) + tile00 << true << false;
    QTest::newRow("D fewer tiles than counted") << pictureHead('D', 3, kSize) + u16Bytes(2) + tile00 << true << false;
    QTest::newRow("D tile header cut") << pictureHead('D', 3, kSize) + u16Bytes(1) + tile00.left(11) << true << false;
    QTest::newRow("D x not a multiple of 64")
        << pictureHead('D', 3, kSize) + u16Bytes(1) + tileBytes(1, 0, 64, 64, krv::test::solidRun(4096, 0)) << true
        << false;
    QTest::newRow("D y not a multiple of 64")
        << pictureHead('D', 3, kSize) + u16Bytes(1) + tileBytes(0, 32, 64, 38, krv::test::solidRun(64 * 38, 0)) << true
        << false;
    QTest::newRow("D x at width") << pictureHead('D', 3, kSize) + u16Bytes(1) +
                                         tileBytes(192, 0, 64, 64, krv::test::solidRun(4096, 0))
                                  << true << false;
    QTest::newRow("D y at height") << pictureHead('D', 3, kSize) + u16Bytes(1) +
                                          tileBytes(0, 128, 64, 64, krv::test::solidRun(4096, 0))
                                   << true << false;
    QTest::newRow("D right tile 64 wide")
        << pictureHead('D', 3, kSize) + u16Bytes(1) + tileBytes(128, 0, 64, 64, krv::test::solidRun(4096, 0)) << true
        << false;
    QTest::newRow("D bottom tile 64 high")
        << pictureHead('D', 3, kSize) + u16Bytes(1) + tileBytes(0, 64, 64, 64, krv::test::solidRun(4096, 0)) << true
        << false;
    QTest::newRow("D data length 4") << pictureHead('D', 3, kSize) + u16Bytes(1) +
                                            tileBytes(128, 64, 2, 6, bytes("8b000000"))
                                     << true << false;
    QTest::newRow("D data length over 524288")
        << pictureHead('D', 3, kSize) + u16Bytes(1) + u16Bytes(128) + u16Bytes(64) + u16Bytes(2) + u16Bytes(6) +
               u32Bytes(524289) + krv::test::solidRun(12, 0)
        << true << false;
    QTest::newRow("D data past the end")
        << (pictureHead('D', 3, kSize) + u16Bytes(1) + tileBytes(128, 64, 2, 6, krv::test::solidRun(12, 0))).chopped(1)
        << true << false;
    QTest::newRow("D run past the tile") << pictureHead('D', 3, kSize) + u16Bytes(1) +
                                                tileBytes(128, 64, 2, 6, krv::test::solidRun(13, 0))
                                         << true << false;
    QTest::newRow("D too few pixels") << pictureHead('D', 3, kSize) + u16Bytes(1) +
                                             tileBytes(128, 64, 2, 6, krv::test::solidRun(11, 0))
                                      << true << false;
    QTest::newRow("D literal past its data")
        << pictureHead('D', 3, kSize) + u16Bytes(1) + tileBytes(128, 64, 2, 6, bytes("0b00000000")) << true << false;
    QTest::newRow("D bytes after the last packet")
        << pictureHead('D', 3, kSize) + u16Bytes(1) + tileBytes(128, 64, 2, 6, krv::test::solidRun(12, 0) + '\x80')
        << true << false;
    QTest::newRow("D same cell twice") << pictureHead('D', 3, kSize) + u16Bytes(3) + tile00 +
                                              solidTile(kSize, 64, 0, kTileColour) + tile00
                                       << true << false;
    QTest::newRow("D trailing byte") << validDelta(3) + '\0' << true << false;
    QTest::newRow("D gap without extended mode") << validDelta(4) << false << false;
    QTest::newRow("D repeated id") << validDelta(2) << true << false;

    // Move delta.
    QByteArray const oneMove = move(0, 0, 1, 1, 10, 10);
    QTest::newRow("M without extended mode") << moveDelta(3, {oneMove}, tile00, 1) << false << false;
    QTest::newRow("M 14 bytes") << pictureHead('M', 3, kSize) + '\0' << true << false;
    QTest::newRow("M move count 0") << moveDelta(3, {}, tile00, 1) << true << false;
    QTest::newRow("M move count 257") << moveDelta(3, QList<QByteArray>(257, oneMove), {}, 0) << true << false;
    QTest::newRow("M moves cut") << (pictureHead('M', 3, kSize) + u16Bytes(2) + oneMove + oneMove.left(6)) << true
                                 << false;
    QTest::newRow("M move width 0") << moveDelta(3, {move(0, 0, 1, 1, 0, 10)}, {}, 0) << true << false;
    QTest::newRow("M move height 0") << moveDelta(3, {move(0, 0, 1, 1, 10, 0)}, {}, 0) << true << false;
    QTest::newRow("M source outside") << moveDelta(3, {move(121, 0, 0, 0, 10, 10)}, {}, 0) << true << false;
    QTest::newRow("M destination outside") << moveDelta(3, {move(0, 0, 0, 61, 10, 10)}, {}, 0) << true << false;
    QTest::newRow("M area over twice the picture")
        << moveDelta(3, {move(0, 0, 0, 0, 130, 70), move(0, 0, 0, 0, 130, 70), move(0, 0, 0, 0, 1, 1)}, {}, 0) << true
        << false;
    QTest::newRow("M tile count over cells") << moveDelta(3, {oneMove}, tile00, 7) << true << false;
    QTest::newRow("M missing tile count") << pictureHead('M', 3, kSize) + u16Bytes(1) + oneMove << true << false;
    QTest::newRow("M bad tile after a good move")
        << moveDelta(3, {oneMove}, tileBytes(128, 64, 2, 6, krv::test::solidRun(13, 0)), 1) << true << false;
}

void DeltaDecoderTest::refusedRecordsChangeNothing()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, deltaV2);
    QFETCH(bool, highResolution);
    DeltaDecoder decoder = baseDecoder();
    DecoderState const before = DecoderState::of(decoder);
    QImage const held = decoder.picture();
    QCOMPARE(decoder.apply(record, deltaV2, highResolution), DeltaResult::rejected);
    QVERIFY(DecoderState::of(decoder) == before);
    QCOMPARE(held.constBits(), decoder.picture().constBits()); // not even replaced by an equal copy
}

void DeltaDecoderTest::everyPrefixIsRefused_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<DeltaResult>("result");

    QTest::newRow("H") << QByteArray("KVG1H") << DeltaResult::heartbeat;
    QTest::newRow("C") << cursorRecord(0, -256, 69) << DeltaResult::pointerMoved;
    QTest::newRow("S colour") << shapeRecord(1, 2, 2, 3, 3, bytes("0102037f").repeated(4)) << DeltaResult::pointerShape;
    QTest::newRow("S monochrome") << shapeRecord(3, 3, 1, 3, 1, bytes("000103")) << DeltaResult::pointerShape;
    QTest::newRow("K") << krv::test::keyframeRecord(3, krv::test::desktopPicture(kSize, 9))
                       << DeltaResult::frameApplied;
    QTest::newRow("D") << validDelta(3) << DeltaResult::frameApplied;
    QTest::newRow("M with tiles") << moveDelta(3, {move(0, 0, 1, 1, 10, 10)}, solidTile(kSize, 64, 0, kTileColour), 1)
                                  << DeltaResult::frameApplied;
    QTest::newRow("M without tiles") << moveDelta(3, {move(0, 0, 1, 1, 10, 10), move(120, 60, 0, 0, 10, 10)}, {}, 0)
                                     << DeltaResult::frameApplied;
}

void DeltaDecoderTest::everyPrefixIsRefused()
{
    QFETCH(QByteArray, record);
    QFETCH(DeltaResult, result);
    DeltaDecoder const base = baseDecoder();
    DecoderState const before = DecoderState::of(base);
    for (qsizetype length = 0; length < record.size(); ++length) {
        DeltaDecoder decoder = base;
        QCOMPARE(decoder.apply(record.left(length), true, false), DeltaResult::rejected);
        if (!(DecoderState::of(decoder) == before))
            QFAIL(qPrintable(QStringLiteral("prefix of %1 bytes changed the state").arg(length)));
    }
    DeltaDecoder decoder = base;
    QCOMPARE(decoder.apply(record, true, false), result);
}

void DeltaDecoderTest::frameIdRules()
{
    DeltaDecoder atSeven;
    applyExactPicture(atSeven, kSize, kBackground, 1);
    for (quint32 id = 3; id <= 7; ++id)
        QCOMPARE(atSeven.apply(validDelta(id), false, false), DeltaResult::frameApplied);
    QCOMPARE(atSeven.lastFrameId(), 7u);
    QByteArray const keyframe10 = krv::test::keyframeRecord(10, krv::test::solidPicture(kSize, 0xFF0000));

    DeltaDecoder decoder = atSeven;
    QCOMPARE(decoder.apply(validDelta(7), true, false), DeltaResult::rejected);
    QCOMPARE(decoder.apply(validDelta(8), false, false), DeltaResult::frameApplied);
    QCOMPARE(decoder.lastFrameId(), 8u);

    decoder = atSeven;
    QCOMPARE(decoder.apply(validDelta(9), false, false), DeltaResult::rejected);
    QVERIFY(!decoder.awaitingKeyframe());
    QCOMPARE(decoder.apply(validDelta(9), true, false), DeltaResult::keyframeNeeded);
    QVERIFY(decoder.awaitingKeyframe());
    QCOMPARE(decoder.lastFrameId(), 7u);
    QCOMPARE(decoder.picture(), atSeven.picture());
    QCOMPARE(decoder.apply(validDelta(8), true, false), DeltaResult::keyframeNeeded);
    QCOMPARE(decoder.apply(keyframe10, true, false), DeltaResult::frameApplied);
    QVERIFY(!decoder.awaitingKeyframe());
    QCOMPARE(decoder.lastFrameId(), 10u);
    QCOMPARE(decoder.apply(validDelta(11), true, false), DeltaResult::frameApplied);

    // A keyframe after a gap that the decoder has not yet asked about is not applied; the next is.
    decoder = atSeven;
    QCOMPARE(decoder.apply(keyframe10, true, false), DeltaResult::keyframeNeeded);
    QCOMPARE(decoder.lastFrameId(), 7u);
    QCOMPARE(decoder.apply(krv::test::keyframeRecord(12, krv::test::solidPicture(kSize, 0xFF)), true, false),
             DeltaResult::frameApplied);
    QCOMPARE(decoder.lastFrameId(), 12u);

    // While waiting, the next id in order is applied when it is a keyframe.
    decoder = atSeven;
    QCOMPARE(decoder.apply(validDelta(20), true, false), DeltaResult::keyframeNeeded);
    QCOMPARE(decoder.apply(krv::test::keyframeRecord(8, krv::test::solidPicture(kSize, 0xFF)), true, false),
             DeltaResult::frameApplied);
    QVERIFY(!decoder.awaitingKeyframe());

    // The largest id is reachable and nothing follows it.
    decoder = atSeven;
    QByteArray const last = krv::test::keyframeRecord(0xFFFFFFFF, krv::test::solidPicture(kSize, 0xFF));
    QCOMPARE(decoder.apply(last, true, false), DeltaResult::keyframeNeeded);
    QCOMPARE(decoder.apply(last, true, false), DeltaResult::frameApplied);
    QCOMPARE(decoder.apply(last, true, false), DeltaResult::rejected);
    QCOMPARE(decoder.apply(validDelta(0), true, false), DeltaResult::rejected);
}

void DeltaDecoderTest::resetAndFirstRecords()
{
    DeltaDecoder decoder = baseDecoder();
    decoder.reset();
    QVERIFY(DecoderState::of(decoder) == DecoderState::of(DeltaDecoder()));
    QVERIFY(decoder.picture().isNull());
    QCOMPARE(decoder.displaySize(), QSize(-1, -1));
    QCOMPARE(decoder.shape().size, QSize(-1, -1));

    QCOMPARE(decoder.apply(krv::test::solidDelta(1, kSize, {QPoint(0, 0)}, kTileColour), true, false),
             DeltaResult::rejected);
    QCOMPARE(decoder.apply(cursorRecord(1, 0, 0), true, false), DeltaResult::rejected);
    QCOMPARE(decoder.apply(shapeRecord(3, 1, 1, 1, 1, bytes("03")), true, false), DeltaResult::rejected);
    QCOMPARE(decoder.apply(QByteArray("KVG1H"), false, false), DeltaResult::heartbeat);
    QCOMPARE(decoder.apply(krv::test::keyframeRecord(1, krv::test::desktopPicture(QSize(1280, 720), 1)), false, false),
             DeltaResult::frameApplied);
    QCOMPARE(decoder.picture().size(), QSize(1280, 720));
    QCOMPARE(decoder.picture().format(), QImage::Format_RGB32);
    // 1280 x 720 has 20 x 12 cells; the bottom row is 16 high.
    QCOMPARE(decoder.apply(krv::test::solidDelta(2, QSize(1280, 720), {QPoint(1216, 704)}, kTileColour), false, false),
             DeltaResult::frameApplied);
    QCOMPARE(decoder.picture().pixel(1279, 719), kTileColour);
    QCOMPARE(decoder.apply(pictureHead('D', 3, QSize(1280, 720)) + u16Bytes(241) +
                               solidTile(QSize(1280, 720), 0, 0, kTileColour),
                           false, false),
             DeltaResult::rejected);
}

void DeltaDecoderTest::keyframeClearsThePointer()
{
    DeltaDecoder decoder = baseDecoder();
    QCOMPARE(decoder.apply(krv::test::keyframeRecord(3, krv::test::desktopPicture(kSize, 5)), false, false),
             DeltaResult::frameApplied);
    QVERIFY(!decoder.pointerVisible());
    QCOMPARE(decoder.pointerPosition(), QPoint(5, 5));
    QCOMPARE(decoder.shape(), PointerShape());
    QCOMPARE(decoder.displaySize(), QSize(-1, -1));
    QCOMPARE(decoder.rendered().constBits(), decoder.picture().constBits());
}

void DeltaDecoderTest::heldPicturesStayUnchanged()
{
    DeltaDecoder decoder = baseDecoder();
    decoder.apply(cursorRecord(0, 5, 5), false, false);
    QImage const held = decoder.rendered();
    QImage const heldCopy = held.copy();
    DeltaDecoder const copy = decoder;
    QCOMPARE(decoder.apply(validDelta(3), false, false), DeltaResult::frameApplied);
    QCOMPARE(decoder.apply(moveDelta(4, {move(0, 0, 10, 10, 50, 50)}, {}, 0), true, false), DeltaResult::frameApplied);
    QCOMPARE(held, heldCopy);
    QCOMPARE(copy.picture(), heldCopy);
    QCOMPARE(decoder.picture().pixel(10, 10), kTileColour);
    QCOMPARE(decoder.picture().pixel(129, 69), kTileColour);
    QCOMPARE(decoder.picture().pixel(70, 5), kBackground);
}

void DeltaDecoderTest::pointerCompositing_data()
{
    QTest::addColumn<QByteArray>("shape");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QRect>("drawn");
    QTest::addColumn<QList<QPoint>>("probes");
    QTest::addColumn<QList<QRgb>>("expected");

    // The picture is 0x204080 everywhere (white for the colour cases, set by `drawn` below).
    QTest::newRow("monochrome") << shapeRecord(3, 2, 2, 2, 2, bytes("00010203")) << QPoint(10, 10)
                                << QRect(10, 10, 2, 2) << QList<QPoint>{{10, 10}, {11, 10}, {10, 11}, {11, 11}}
                                << QList<QRgb>{0xFF000000, 0xFFFFFFFF, 0xFF204080, 0xFFDFBF7F};
    QTest::newRow("monochrome scaled") << shapeRecord(3, 2, 1, 4, 2, bytes("0001")) << QPoint(0, 0) << QRect(0, 0, 4, 2)
                                       << QList<QPoint>{{0, 0}, {1, 1}, {2, 0}, {3, 1}}
                                       << QList<QRgb>{0xFF000000, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF};
    QTest::newRow("masked colour") << shapeRecord(2, 2, 1, 2, 1, bytes("11223300f00fffff")) << QPoint(3, 4)
                                   << QRect(3, 4, 2, 1) << QList<QPoint>{{3, 4}, {4, 4}}
                                   << QList<QRgb>{0xFF332211, 0xFFDF4F70};
    QTest::newRow("colour alpha 128, 0, 255 over white")
        << shapeRecord(1, 3, 1, 3, 1,
                       bytes("0080ff80"
                             "0080ff00"
                             "0080ffff"))
        << QPoint(1, 1) << QRect(1, 1, 3, 1) << QList<QPoint>{{1, 1}, {2, 1}, {3, 1}}
        << QList<QRgb>{0xFF000000u | ((255 * 127 + 255 * 128 + 127) / 255) << 16 |
                           ((255 * 127 + 128 * 128 + 127) / 255) << 8 | ((255 * 127 + 0 * 128 + 127) / 255),
                       0xFFFFFFFF, 0xFFFF8000};
    QTest::newRow("partly above and left of the picture")
        << shapeRecord(1, 32, 32, 32, 32, bytes("0000ffff").repeated(32 * 32)) << QPoint(-10, -10)
        << QRect(0, 0, 22, 22) << QList<QPoint>{{0, 0}, {21, 21}, {22, 22}, {22, 0}, {0, 22}}
        << QList<QRgb>{0xFFFF0000, 0xFFFF0000, 0xFF204080, 0xFF204080, 0xFF204080};
    QTest::newRow("partly right of and below the picture")
        << shapeRecord(1, 1, 1, 8, 8, bytes("0000ffff")) << QPoint(60, 60) << QRect(60, 60, 4, 4)
        << QList<QPoint>{{63, 63}, {60, 60}, {59, 59}} << QList<QRgb>{0xFFFF0000, 0xFFFF0000, 0xFF204080};
}

void DeltaDecoderTest::pointerCompositing()
{
    QFETCH(QByteArray, shape);
    QFETCH(QPoint, position);
    QFETCH(QRect, drawn);
    QFETCH(QList<QPoint>, probes);
    QFETCH(QList<QRgb>, expected);
    bool const overWhite = QByteArray(QTest::currentDataTag()).contains("white");
    QSize const size(64, 64);
    DeltaDecoder decoder;
    applyExactPicture(decoder, size, overWhite ? 0xFFFFFFFF : kBackground, 1);
    QCOMPARE(decoder.apply(shape, false, false), DeltaResult::pointerShape);
    QCOMPARE(decoder.apply(cursorRecord(0, position.x(), position.y()), false, false), DeltaResult::pointerMoved);
    QCOMPARE(decoder.rendered().constBits(), decoder.picture().constBits()); // hidden: the plain picture
    QCOMPARE(decoder.apply(cursorRecord(1, position.x(), position.y()), false, false), DeltaResult::pointerMoved);

    QImage const before = decoder.picture().copy();
    QImage const out = decoder.rendered();
    QCOMPARE(decoder.picture(), before);
    QCOMPARE(out.size(), size);
    for (int i = 0; i < probes.size(); ++i)
        QCOMPARE(QString::number(out.pixel(probes[i]), 16), QString::number(expected[i], 16));
    for (int y = 0; y < size.height(); ++y) {
        auto const* row = reinterpret_cast<quint32 const*>(out.constScanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            QCOMPARE(row[x] >> 24, 0xFFu);
            if (!drawn.contains(x, y))
                QCOMPARE(row[x], before.pixel(x, y));
        }
    }
}

KRV_TEST_GUI_MAIN(DeltaDecoderTest)
#include "test_delta_decoder.moc"
