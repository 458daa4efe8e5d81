/*
 * Feeds whole pictures to a DeltaEncoder and checks the records that come back, first by peeking
 * at their header bytes, then in many tests by applying them to a DeltaDecoder. The encoder
 * carries three things from call to call: the reference picture it believes the viewer holds, the
 * last frame id and the tile cursor. Records therefore have to reach the decoder in the order they
 * were made, after which its picture must equal the encoder's reference. Tests that need an exact
 * starting point call converge() first. Cursor and shape records come from static functions and
 * touch none of that state.
 */
#include "media/delta_decoder.h"
#include "media/delta_encoder.h"

#include "tests/media/delta_test_support.h"
#include "tests/support/test_environment.h"

#include <QtTest>

using krv::DeltaDecoder;
using krv::DeltaEncoder;
using krv::DeltaResult;
using krv::FrameChanges;
using krv::FrameMove;
using krv::PointerShape;

// QTest keeps table values as QVariant, so the types used as columns have to be known to the
// meta-type system.
Q_DECLARE_METATYPE(FrameChanges)
Q_DECLARE_METATYPE(PointerShape)

namespace {

// With cells of 64 pixels this is a grid of 4 x 3, small enough to work out expected tile
// positions by hand.
QSize const kSize(256, 192);

// The type letter follows the four bytes "KVG1". A record that is too short, such as the empty one
// for "nothing to send", gives '\0', so a comparison fails instead of reading past the end.
char typeOf(QByteArray const& record)
{
    return record.size() > 4 ? record.at(4) : '\0';
}

// Skips the prefix and the type letter, then reads the id. A short record gives 0, which cannot be
// mistaken for a first frame, whose id is 1.
quint32 idOf(QByteArray const& record)
{
    krv::ByteReader reader(record);
    quint32 id = 0;
    return reader.skip(5) && reader.u32(id) ? id : 0;
}

// The moves of an 'M' record as (source, destination) pairs.
QList<FrameMove> movesOf(QByteArray const& record)
{
    QList<FrameMove> moves;
    krv::ByteReader reader(record);
    quint16 count = 0;
    // Thirteen bytes come before the count: the five that idOf() skips, the four of the id and
    // four more. Any other record type gives an empty list, so comparing with a non-empty list
    // also checks that the type is 'M'.
    if (typeOf(record) != 'M' || !reader.skip(13) || !reader.u16(count))
        return moves;
    for (int i = 0; i < count; ++i) {
        // Six 16-bit values make one move: source x and y, then destination x, y, width and
        // height. The size is sent once because source and destination share it.
        quint16 v[6] = {};
        // A record shorter than its count ends the list short, so that the comparison shows it.
        for (quint16& value : v) {
            if (!reader.u16(value))
                return moves;
        }
        moves.append(FrameMove{QPoint(v[0], v[1]), QRect(v[2], v[3], v[4], v[5])});
    }
    return moves;
}

// The picture moved up by `rows` inside the band x0..x1, the uncovered strip filled with new content.
QImage scrolled(QImage const& picture, int rows)
{
    // Rows are read from `picture` and written to its deep copy, so no row is read after being
    // overwritten. With 192 rows and a scroll of 64, rows 0 to 127 receive rows 64 to 191.
    QImage out = picture.copy();
    for (int y = 0; y + rows < out.height(); ++y)
        std::memcpy(out.scanLine(y), picture.constScanLine(y + rows), size_t(out.bytesPerLine()));
    // The fixed seed gives the same strip on every call, so a failing case can be repeated.
    QRandomGenerator random(77);
    krv::test::fillNoise(out, random, QRect(0, out.height() - rows, out.width(), rows));
    return out;
}

// Describes the same scroll as scrolled(), in capture pixels: `rows` counts picture pixels and
// `scale` is capture size over picture size. A capture of 512 x 384 with 64 rows and scale 2 gives
// the source (0, 128), a destination of 512 x 256 and a dirty strip of 128 rows from y = 256.
FrameChanges scrollChanges(QSize capture, int rows, int scale = 1)
{
    FrameChanges changes;
    changes.valid = true;
    changes.size = capture;
    changes.moves = {FrameMove{QPoint(0, rows * scale), QRect(0, 0, capture.width(), capture.height() - rows * scale)}};
    changes.dirty = {QRect(0, capture.height() - rows * scale, capture.width(), rows * scale)};
    return changes;
}

// An encoder and a decoder that both hold `picture` exactly (high-resolution keyframe plus corrections).
void converge(DeltaEncoder& encoder, DeltaDecoder& decoder, QImage const& picture)
{
    // The first call yields a keyframe, and later calls with the same picture yield corrections
    // until an empty record says that nothing is left to send. The bound keeps an encoder that
    // never settles from hanging the test.
    for (int round = 0; round < 50; ++round) {
        QByteArray const record = encoder.frame(picture, false, nullptr, true, true);
        if (record.isEmpty())
            break;
        QCOMPARE(decoder.apply(record, true, true), DeltaResult::frameApplied);
    }
    // If the loop ran out before the corrections were complete, these comparisons show it.
    QCOMPARE(decoder.picture(), picture);
    QCOMPARE(encoder.reference(), picture);
}

} // namespace

// QtTest runs the private slots and fills a test's table from the slot of the same name ending in
// _data. No members are shared: each test builds its own encoder.
class DeltaEncoderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstRecordIsAKeyframe();
    void lastFrameIdStopsPictures();
    void pictureLimits_data();
    void pictureLimits();
    void moves_data();
    void moves();
    void tooLargeChange();
    void partialUpdateResumesAtTheCursor();
    void cursorRecords_data();
    void cursorRecords();
    void shapeRecords_data();
    void shapeRecords();
    void encodingOnACopyLeavesTheOriginal_data();
    void encodingOnACopyLeavesTheOriginal();
};

void DeltaEncoderTest::firstRecordIsAKeyframe()
{
    QImage const picture = krv::test::desktopPicture(kSize, 1);
    DeltaEncoder encoder;
    // After the picture, frame() takes: whether to force a keyframe, the captured changes or null,
    // extended mode, and high resolution.
    QByteArray const first = encoder.frame(picture, false, nullptr, false, false);
    QCOMPARE(typeOf(first), 'K');
    QCOMPARE(idOf(first), 1u);
    QCOMPARE(encoder.lastFrameId(), 1u);
    QCOMPARE(encoder.reference(), picture); // without high resolution: the captured picture itself

    // An unchanged picture gives no record and uses up no id. The second call passes a deep copy,
    // so equality has to be found in the pixels and not in a shared buffer, and turning on both
    // modes must not cause a resend.
    QVERIFY(encoder.frame(picture, false, nullptr, false, false).isEmpty());
    QVERIFY(encoder.frame(picture.copy(), false, nullptr, true, true).isEmpty());
    QCOMPARE(encoder.lastFrameId(), 1u);

    QImage changed = picture.copy();
    // One pixel touches one cell: 200 / 64 = 3 and 100 / 64 = 1, so the cell starts at (192, 64).
    changed.setPixel(200, 100, 0xFF123456);
    QByteArray const delta = encoder.frame(changed, false, nullptr, false, false);
    QCOMPARE(typeOf(delta), 'D');
    QCOMPARE(idOf(delta), 2u);
    QCOMPARE(krv::test::recordTiles(delta), QList<QPoint>{QPoint(192, 64)});
    // The picture equals the reference by now, yet a forced keyframe is still sent and takes the
    // next id.
    QCOMPARE(typeOf(encoder.frame(changed, true, nullptr, false, false)), 'K');
    QCOMPARE(encoder.lastFrameId(), 3u);
    // A delta cannot describe a picture of another size, so a keyframe comes without being asked
    // for.
    QByteArray const resized = encoder.frame(krv::test::desktopPicture(QSize(100, 100), 2), false, nullptr, true, true);
    QCOMPARE(typeOf(resized), 'K');
    QCOMPARE(idOf(resized), 4u);
    QCOMPARE(encoder.heartbeat(), QByteArray("KVG1H"));
}

void DeltaEncoderTest::lastFrameIdStopsPictures()
{
    QImage const picture = krv::test::desktopPicture(kSize, 1);
    DeltaEncoder encoder;
    encoder.frame(picture, false, nullptr, false, false);
    // Leaves exactly one id, 0xFFFFFFFF, before the 32-bit counter would wrap to 0.
    encoder.setLastFrameIdForTesting(0xFFFFFFFE);
    QImage changed = picture.copy();
    changed.setPixel(0, 0, 0xFF000001);
    QCOMPARE(idOf(encoder.frame(changed, false, nullptr, false, false)), 0xFFFFFFFFu);
    changed.setPixel(0, 0, 0xFF000002);
    // The picture differs from the reference, so the empty record comes from the exhausted ids and
    // not from a lack of changes. Forcing a keyframe does not get round this.
    QVERIFY(encoder.frame(changed, false, nullptr, false, false).isEmpty());
    QVERIFY(encoder.frame(changed, true, nullptr, true, true).isEmpty());
    QCOMPARE(encoder.lastFrameId(), 0xFFFFFFFFu);

    // The same stop applies to an encoder that has sent nothing yet: it must not take the refused
    // picture as its reference.
    DeltaEncoder fresh;
    fresh.setLastFrameIdForTesting(0xFFFFFFFF);
    QVERIFY(fresh.frame(picture, true, nullptr, false, false).isEmpty());
    QVERIFY(fresh.reference().isNull());
}

void DeltaEncoderTest::pictureLimits_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::addColumn<bool>("highResolution");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("null") << QImage() << true << false;
    // The limits are 1280 x 720 without and 2560 x 1440 with high resolution, and each side is
    // tried one pixel over. Solid pictures compress to very little, so the dimensions decide and
    // not the size of the record.
    QTest::newRow("1280x720") << krv::test::solidPicture(QSize(1280, 720), 0x10) << false << true;
    QTest::newRow("1281x720") << krv::test::solidPicture(QSize(1281, 720), 0x10) << false << false;
    QTest::newRow("1280x721") << krv::test::solidPicture(QSize(1280, 721), 0x10) << false << false;
    QTest::newRow("1281x720 high resolution") << krv::test::solidPicture(QSize(1281, 720), 0x10) << true << true;
    QTest::newRow("2560x1440 high resolution") << krv::test::solidPicture(QSize(2560, 1440), 0x10) << true << true;
    QTest::newRow("2561x1440 high resolution") << krv::test::solidPicture(QSize(2561, 1440), 0x10) << true << false;
    QTest::newRow("2560x1441 high resolution") << krv::test::solidPicture(QSize(2560, 1441), 0x10) << true << false;
    QTest::newRow("1x1") << krv::test::solidPicture(QSize(1, 1), 0x10) << false << true;
    QTest::newRow("ARGB premultiplied")
        << krv::test::desktopPicture(QSize(70, 70), 3).convertToFormat(QImage::Format_ARGB32_Premultiplied) << false
        << true;
}

void DeltaEncoderTest::pictureLimits()
{
    QFETCH(QImage, picture);
    QFETCH(bool, highResolution);
    QFETCH(bool, accepted);
    DeltaEncoder encoder;
    QByteArray const record = encoder.frame(picture, false, nullptr, highResolution, highResolution);
    QCOMPARE(!record.isEmpty(), accepted);
    // A refused picture must not use up an id.
    QCOMPARE(encoder.lastFrameId(), accepted ? 1u : 0u);
    if (accepted) {
        QCOMPARE(typeOf(record), 'K');
        DeltaDecoder decoder;
        QCOMPARE(decoder.apply(record, highResolution, highResolution), DeltaResult::frameApplied);
        QCOMPARE(decoder.picture().size(), picture.size());
        // The reference is kept as RGB32 whatever came in, which the premultiplied ARGB row
        // exercises.
        QCOMPARE(encoder.reference().format(), QImage::Format_RGB32);
    }
}

void DeltaEncoderTest::moves_data()
{
    QTest::addColumn<FrameChanges>("changes");
    QTest::addColumn<bool>("deltaV2");
    QTest::addColumn<bool>("touchDestination");
    QTest::addColumn<QList<FrameMove>>("expectedMoves");

    // The content moves up by 64, so 192 - 64 = 128 rows can be copied from y = 64 to y = 0.
    FrameMove const scroll{QPoint(0, 64), QRect(0, 0, 256, 128)};
    QTest::newRow("scroll") << scrollChanges(kSize, 64) << true << false << QList<FrameMove>{scroll};
    QTest::newRow("scroll captured at twice the size")
        << scrollChanges(kSize * 2, 64, 2) << true << false << QList<FrameMove>{scroll};
    QTest::newRow("without extended mode") << scrollChanges(kSize, 64) << false << false << QList<FrameMove>{};
    // Only the flag is cleared. The move would still be correct, but a list that is not marked
    // valid must not be used, and the change goes out as tiles alone.
    FrameChanges invalid = scrollChanges(kSize, 64);
    invalid.valid = false;
    QTest::newRow("changes not valid") << invalid << true << false << QList<FrameMove>{};
    FrameChanges outside = scrollChanges(kSize, 64);
    // Width 257 reaches one column past the capture. A single bad rectangle discards the whole
    // list, including the move that is fine.
    outside.dirty.append(QRect(0, 0, 257, 1));
    QTest::newRow("changes outside the capture") << outside << true << false << QList<FrameMove>{};
    // Captured at 3/2 of the picture: 97 x 2/3 leaves a remainder, so that move is skipped.
    FrameChanges uneven;
    uneven.valid = true;
    uneven.size = QSize(384, 288);
    // The second move divides evenly: 96 x 2/3 = 64, 384 x 2/3 = 256 and 192 x 2/3 = 128. It is
    // kept although the one before it is skipped.
    uneven.moves = {FrameMove{QPoint(0, 97), QRect(0, 0, 384, 96)}, FrameMove{QPoint(0, 96), QRect(0, 0, 384, 192)}};
    QTest::newRow("scaled move leaving a remainder")
        << uneven << true << false << QList<FrameMove>{FrameMove{QPoint(0, 64), QRect(0, 0, 256, 128)}};
    FrameChanges twoMoves = scrollChanges(kSize, 64);
    twoMoves.moves.prepend(FrameMove{QPoint(0, 64), QRect(0, 0, 128, 64)});
    // The altered pixel (5, 5) lies in the destinations of the first move and of the full-width
    // one after it. This last move starts at x = 128 and is the only one left untouched.
    twoMoves.moves.append(FrameMove{QPoint(128, 64), QRect(128, 0, 128, 64)});
    // One pixel of the picture inside the first move's destination no longer matches its source.
    QTest::newRow("move whose regions differ by one pixel")
        << twoMoves << true << true << QList<FrameMove>{FrameMove{QPoint(128, 64), QRect(128, 0, 128, 64)}};
    FrameChanges identity;
    identity.valid = true;
    identity.size = kSize;
    // Each move covers the whole picture, 49152 pixels. Two of them reach the limit of twice the
    // picture area, so the third is dropped.
    identity.moves = QList<FrameMove>(3, FrameMove{QPoint(0, 0), QRect(0, 0, 256, 192)});
    QTest::newRow("moves over twice the picture area")
        << identity << true << false << QList<FrameMove>(2, FrameMove{QPoint(0, 0), QRect(0, 0, 256, 192)});
}

void DeltaEncoderTest::moves()
{
    QFETCH(FrameChanges, changes);
    QFETCH(bool, deltaV2);
    QFETCH(bool, touchDestination);
    QFETCH(QList<FrameMove>, expectedMoves);

    QImage const before = krv::test::desktopPicture(kSize, 4);
    // Moves that start at the origin belong to the identity row, where the picture has to stay as
    // it was. The other rows start further down and get a scrolled picture.
    bool const identity = changes.moves.first().source == QPoint(0, 0);
    QImage after = identity ? before.copy() : scrolled(before, 64);
    if (touchDestination)
        after.setPixel(5, 5, after.pixel(5, 5) ^ 0x00010101);
    DeltaEncoder encoder;
    DeltaDecoder decoder;
    // Moves are checked against the reference pixel by pixel, so it has to match `before` exactly.
    // What a lossy keyframe leaves behind would make correct moves fail.
    converge(encoder, decoder, before);

    QByteArray const record = encoder.frame(after, false, &changes, deltaV2, true);
    if (identity) {
        QCOMPARE(movesOf(record), expectedMoves);
        QVERIFY(krv::test::recordTiles(record).isEmpty());
    } else {
        QCOMPARE(typeOf(record), expectedMoves.isEmpty() ? 'D' : 'M');
        QCOMPARE(movesOf(record), expectedMoves);
        // A full-width move settles the upper 128 rows, two rows of cells. The 64 new rows below
        // are one row of 256 / 64 = 4 tiles.
        if (expectedMoves.size() == 1 && expectedMoves.first().destination.width() == 256)
            QCOMPARE(krv::test::recordTiles(record).size(), touchDestination ? 5 : 4); // the new bottom row
    }
    // This one record must bring both sides to the exact picture, whether or not moves were used.
    QCOMPARE(decoder.apply(record, deltaV2, true), DeltaResult::frameApplied);
    QCOMPARE(decoder.picture(), after);
    QCOMPARE(encoder.reference(), after);
}

void DeltaEncoderTest::tooLargeChange()
{
    // Without high resolution a change too large for one record becomes a keyframe.
    QSize const size(1280, 448);
    DeltaEncoder encoder;
    QCOMPARE(typeOf(encoder.frame(krv::test::solidPicture(size, 0x808080), false, nullptr, true, false)), 'K');
    // Noise changes every cell and hardly compresses, which pushes the change over the size of one
    // record.
    QImage const noise = krv::test::noisePicture(size, 9);
    QByteArray const record = encoder.frame(noise, false, nullptr, true, false);
    QCOMPARE(typeOf(record), 'K');
    QCOMPARE(idOf(record), 2u);
    QVERIFY(record.size() <= krv::delta::kMaxRecordBytes);
    // The reference is the captured picture, not the lossy JPEG, so the same picture would not be
    // sent again. The cursor stays at 0 because a keyframe leaves no rest to resume.
    QCOMPARE(encoder.reference(), noise);
    QCOMPARE(encoder.tileCursor(), 0);
}

void DeltaEncoderTest::partialUpdateResumesAtTheCursor()
{
    QSize const size(1280, 448); // 20 x 7 cells of noise: several records' worth
    krv::test::TileGridOrigins const origins(size);
    DeltaEncoder encoder;
    DeltaDecoder decoder;
    QCOMPARE(
        decoder.apply(encoder.frame(krv::test::solidPicture(size, 0x808080), false, nullptr, true, true), true, true),
        DeltaResult::frameApplied);
    QImage const noise = krv::test::noisePicture(size, 9);
    // The cell where the next record has to begin. It follows the encoder's cursor, so each record
    // is checked against the place where the one before it stopped.
    int expectedStart = 0;
    int records = 0;
    // The picture stays the same throughout, so each further record carries only what earlier ones
    // had no room for. The bound ends the loop if the encoder makes no progress.
    for (; records < 20; ++records) {
        QByteArray const record = encoder.frame(noise, false, nullptr, true, true);
        if (record.isEmpty())
            break;
        QVERIFY(record.size() <= krv::delta::kMaxRecordBytes);
        QCOMPARE(typeOf(record), 'D');
        QList<QPoint> const tiles = krv::test::recordTiles(record);
        QVERIFY(!tiles.isEmpty());
        // Cells are numbered 0 to 139 for 20 x 7. If a record ends with cell 49, the cursor is 50
        // and the next record starts there; after cell 139 it wraps to 0.
        QCOMPARE(origins.index(tiles.first()), expectedStart % origins.cells);
        if (encoder.tileCursor() != expectedStart) {
            // A partial record: its last tile is the cell before the stored cursor.
            QCOMPARE((origins.index(tiles.last()) + 1) % origins.cells, encoder.tileCursor());
            expectedStart = encoder.tileCursor();
        }
        QCOMPARE(decoder.apply(record, true, true), DeltaResult::frameApplied);
        // Between records the reference holds only the tiles already sent, so it must equal the
        // decoder's half-updated picture and not the noise.
        QCOMPARE(decoder.picture(), encoder.reference());
    }
    // More than two records show that the change really was split, and fewer than 20 that the loop
    // ended on an empty record.
    QVERIFY(records > 2);
    QVERIFY(records < 20);
    QCOMPARE(decoder.picture(), noise);
}

void DeltaEncoderTest::cursorRecords_data()
{
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QByteArray>("tail");

    // The tail is a visibility byte, then x and y as signed 16-bit values, high byte first. -300
    // is raised to -256 (ff00) and 40000 lowered to 32767 (7fff). In the last row 300 is 012c and
    // -1 is ffff.
    QTest::newRow("clamped") << QPoint(-300, 40000) << true << QByteArray::fromHex("01ff007fff");
    QTest::newRow("hidden at the origin") << QPoint(0, 0) << false << QByteArray::fromHex("0000000000");
    QTest::newRow("-256 and 32767 kept") << QPoint(-256, 32767) << true << QByteArray::fromHex("01ff007fff");
    QTest::newRow("ordinary") << QPoint(300, -1) << true << QByteArray::fromHex("01012cffff");
}

void DeltaEncoderTest::cursorRecords()
{
    QFETCH(QPoint, position);
    QFETCH(bool, visible);
    QFETCH(QByteArray, tail);
    // Compared as hex so that a failure prints readable bytes.
    QCOMPARE(DeltaEncoder::cursor(position, visible).toHex(), (QByteArray("KVG1C") + tail).toHex());
}

void DeltaEncoderTest::shapeRecords_data()
{
    QTest::addColumn<PointerShape>("shape");
    QTest::addColumn<QSize>("display");
    QTest::addColumn<bool>("accepted");

    // Colour shapes take four bytes a pixel, so 2 x 1 needs 8. Monochrome ones take a single byte
    // a pixel, so 32 x 32 needs 1024.
    PointerShape const colour{PointerShape::color, QSize(2, 1), QByteArray::fromHex("010203ff04050600")};
    PointerShape const mono{PointerShape::monochrome, QSize(32, 32), QByteArray(1024, '\x02')};
    QTest::newRow("colour") << colour << QSize(2, 1) << true;
    QTest::newRow("monochrome 32x32") << mono << QSize(32, 32) << true;
    QTest::newRow("masked") << PointerShape{PointerShape::maskedColor, QSize(1, 1), QByteArray::fromHex("010203ff")}
                            << QSize(256, 256) << true;
    QTest::newRow("largest colour, 256x256")
        << PointerShape{PointerShape::color, QSize(256, 256), QByteArray(256 * 256 * 4, '\x40')} << QSize(256, 256)
        << true;
    // The shape itself is valid here, so the refusal comes from the display size, which is checked
    // separately and must lie within 1 to 256 on each side.
    QTest::newRow("display 257x10") << colour << QSize(257, 10) << false;
    QTest::newRow("display 0 high") << colour << QSize(2, 0) << false;
    QTest::newRow("kind none") << PointerShape{} << QSize(1, 1) << false;
    QTest::newRow("kind 4") << PointerShape{4, QSize(2, 1), colour.pixels} << QSize(2, 1) << false;
    // 257 bytes are the right length for 257 x 1, which leaves the width as the only thing wrong.
    QTest::newRow("width 257") << PointerShape{PointerShape::monochrome, QSize(257, 1), QByteArray(257, '\0')}
                               << QSize(1, 1) << false;
    QTest::newRow("one byte short") << PointerShape{PointerShape::color, QSize(2, 1), colour.pixels.chopped(1)}
                                    << QSize(2, 1) << false;
    // 4096 bytes are 32 x 32 x 4: data that is too long is refused just like data that is too
    // short.
    QTest::newRow("monochrome sized as colour")
        << PointerShape{PointerShape::monochrome, QSize(32, 32), QByteArray(4096, '\0')} << QSize(32, 32) << false;
    // Values the viewer refuses are never sent.
    QTest::newRow("mask 0x80") << PointerShape{PointerShape::maskedColor, QSize(1, 1), QByteArray::fromHex("01020380")}
                               << QSize(1, 1) << false;
    QTest::newRow("monochrome byte 4") << PointerShape{PointerShape::monochrome, QSize(1, 1), QByteArray("\x04")}
                                       << QSize(1, 1) << false;
}

void DeltaEncoderTest::shapeRecords()
{
    QFETCH(PointerShape, shape);
    QFETCH(QSize, display);
    QFETCH(bool, accepted);
    QByteArray const record = DeltaEncoder::shape(shape, display);
    QCOMPARE(!record.isEmpty(), accepted);
    if (!accepted)
        return;
    DeltaDecoder decoder;
    // Gives the decoder a small picture first, so that the shape arrives in a running session.
    decoder.apply(krv::test::keyframeRecord(1, krv::test::solidPicture(QSize(8, 8), 0)), false, false);
    QCOMPARE(decoder.apply(record, false, false), DeltaResult::pointerShape);
    QCOMPARE(decoder.shape(), shape);
    QCOMPARE(decoder.displaySize(), display);
}

void DeltaEncoderTest::encodingOnACopyLeavesTheOriginal_data()
{
    QTest::addColumn<QImage>("next");
    QTest::addColumn<bool>("forceKeyframe");
    QTest::addColumn<bool>("withScroll");
    QTest::addColumn<bool>("highResolution");

    // The test builds its starting picture with the same arguments, so `typed` differs from it
    // only in the strip of 300 x 20 pixels.
    QImage const base = krv::test::desktopPicture(QSize(1280, 448), 4);
    QImage typed = base.copy();
    QRandomGenerator random(3);
    krv::test::fillNoise(typed, random, QRect(100, 100, 300, 20));
    QTest::newRow("delta") << typed << false << false << false;
    QTest::newRow("delta, high resolution") << typed << false << false << true;
    QTest::newRow("move delta") << scrolled(base, 64) << false << true << true;
    // Noise of this size does not fit one record, so this row also moves the copy's tile cursor,
    // which must not show in the original.
    QTest::newRow("partial update") << krv::test::noisePicture(base.size(), 5) << false << false << true;
    QTest::newRow("forced keyframe") << typed << true << false << true;
    QTest::newRow("other size") << krv::test::desktopPicture(QSize(640, 480), 4) << false << false << false;
}

void DeltaEncoderTest::encodingOnACopyLeavesTheOriginal()
{
    QFETCH(QImage, next);
    QFETCH(bool, forceKeyframe);
    QFETCH(bool, withScroll);
    QFETCH(bool, highResolution);
    QImage const base = krv::test::desktopPicture(QSize(1280, 448), 4);
    DeltaEncoder original;
    DeltaDecoder decoder;
    // Both sides start exact in every row, including those that encode without high resolution
    // afterwards.
    converge(original, decoder, base);
    QImage const referenceCopy = original.reference().copy();
    // QImage copies share their pixels until one of them is written to. The address shows that the
    // original keeps its buffer, and the deep copy above shows that nobody wrote into it.
    uchar const* const referenceBits = original.reference().constBits();
    quint32 const id = original.lastFrameId();
    int const cursor = original.tileCursor();
    QImage const nextCopy = next.copy();
    FrameChanges const changes = scrollChanges(base.size(), 64);

    // Encoding on a copy lets a caller drop the result: as long as the original is unchanged, it
    // can encode the same picture again under the same id.
    DeltaEncoder copy = original;
    QByteArray const record = copy.frame(next, forceKeyframe, withScroll ? &changes : nullptr, true, highResolution);
    QVERIFY(!record.isEmpty());
    QCOMPARE(copy.lastFrameId(), id + 1);
    QCOMPARE(original.reference().constBits(), referenceBits);
    QCOMPARE(original.reference(), referenceCopy);
    QCOMPARE(original.lastFrameId(), id);
    QCOMPARE(original.tileCursor(), cursor);
    QCOMPARE(next, nextCopy);

    // The untouched original produces the same record again.
    QCOMPARE(original.frame(next, forceKeyframe, withScroll ? &changes : nullptr, true, highResolution), record);
}

// The class with Q_OBJECT is defined in a source file, so its moc output has to be included below.
KRV_TEST_GUI_MAIN(DeltaEncoderTest)
#include "test_delta_encoder.moc"
