/*
 * Checks the pixel-level helpers beneath the delta records: validation of captured change lists,
 * copying moved blocks between images, the run-length code for tiles and the JPEG wrapper for
 * keyframes. The two run-length directions are first pinned separately against bytes written by
 * hand and then joined in a round trip over random blocks. Tables probe each limit on both sides
 * where they can. A refused move list must leave the target image as it was, and a refused JPEG
 * gives a null image.
 */
#include "media/delta_format.h"
#include "media/delta_graphics.h"

#include "tests/media/delta_test_support.h"
#include "tests/support/test_environment.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QtTest>

using krv::FrameChanges;
using krv::FrameMove;

Q_DECLARE_METATYPE(FrameChanges)

namespace {

// The last valid column is 99 and the last valid row 49, which the edge cases below rely on.
QSize const kSize(100, 50);

// Starts from a list that is marked valid and has the right size, so that each row spoils one
// thing only.
FrameChanges changesWith(QList<QRect> dirty, QList<FrameMove> moves = {})
{
    FrameChanges changes;
    changes.valid = true;
    changes.size = kSize;
    changes.dirty = std::move(dirty);
    changes.moves = std::move(moves);
    return changes;
}

// Pixels as 0xAARRGGBB values, decoded from run-length data into a block of `width` x `height`.
QList<quint32> decodeBlock(QByteArray const& data, int width, int height, bool* ok)
{
    // RGB32 takes four bytes a pixel, so rows carry no padding and can be read as plain 32-bit
    // values.
    QImage block(width, height, QImage::Format_RGB32);
    // Pixels that the decoder leaves out stay 0 and show up in a comparison, instead of holding
    // whatever was in memory.
    block.fill(0u);
    *ok = krv::delta::runLengthDecode(data, block.bits(), block.bytesPerLine(), width, height);
    // The pixels are returned even when decoding failed, so callers have to look at `ok`.
    QList<quint32> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.append(reinterpret_cast<quint32 const*>(block.constScanLine(y))[x]);
    return pixels;
}

QByteArray encode(QList<quint32> const& pixels)
{
    // The encoder is not told how large the buffer is. It is sized for the worst case of one tile,
    // so `pixels` must not hold more than 64 x 64 values.
    QByteArray out(krv::delta::kMaxEncodedTileBytes, '\0');
    qsizetype const length =
        krv::delta::runLengthEncode(pixels.constData(), int(pixels.size()), reinterpret_cast<quint8*>(out.data()));
    out.truncate(length);
    return out;
}

// Gives the stored byte order: blue, green, red, then 0xFF whatever the fourth byte was.
// 0xFF010203 becomes 03 02 01 ff. The padding matters because number() drops leading zeros: black
// would otherwise shrink to the single byte ff.
QByteArray pixelBytes(quint32 pixel)
{
    return QByteArray::fromHex(
        QByteArray::number((pixel & 0xFF) << 24 | ((pixel >> 8) & 0xFF) << 16 | ((pixel >> 16) & 0xFF) << 8 | 0xFF, 16)
            .rightJustified(8, '0'));
}

// Inserts an Exif block with the given orientation right after the JPEG's start marker.
QByteArray withOrientation(QByteArray jpeg, quint16 orientation)
{
    // A big-endian TIFF header followed by a directory with one entry, the orientation tag 0x0112
    // holding one 16-bit value. The value fills half of its four-byte field, hence the zero after
    // it, and the final zero says that no further directory follows.
    QByteArray tiff = QByteArray("MM\x00\x2a\x00\x00\x00\x08", 8) + krv::test::u16Bytes(1) +
                      krv::test::u16Bytes(0x0112) + krv::test::u16Bytes(3) + krv::test::u32Bytes(1) +
                      krv::test::u16Bytes(orientation) + krv::test::u16Bytes(0) + krv::test::u32Bytes(0);
    QByteArray const payload = QByteArray("Exif\x00\x00", 6) + tiff;
    // The length field of a JPEG segment counts itself: 6 + 26 = 32 bytes of payload give 34.
    QByteArray const segment = QByteArray("\xff\xe1", 2) + krv::test::u16Bytes(quint16(payload.size() + 2)) + payload;
    return jpeg.insert(2, segment);
}

} // namespace

// The tests share no state. Each table slot ending in _data feeds the test of the same name.
class DeltaGraphicsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void validChanges_data();
    void validChanges();
    void overlappingMovesReadTheOldImage();
    void copyFrameMovesRefuses_data();
    void copyFrameMovesRefuses();
    void runLengthEncoding_data();
    void runLengthEncoding();
    void runLengthEncodingRoundTrips();
    void runLengthDecoding_data();
    void runLengthDecoding();
    void jpegRoundTrip();
    void decodeJpegRefuses_data();
    void decodeJpegRefuses();
    void decodeJpegIgnoresOrientation();
};

void DeltaGraphicsTest::validChanges_data()
{
    QTest::addColumn<FrameChanges>("changes");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("expected");

    // The source covers rows 10 to 49 and so ends exactly at the bottom edge.
    FrameMove const move{QPoint(0, 10), QRect(0, 0, 100, 40)};
    QTest::newRow("dirty rect") << changesWith({QRect(0, 0, 100, 50)}) << kSize << true;
    QTest::newRow("move only") << changesWith({}, {move}) << kSize << true;
    QTest::newRow("not valid") << [] {
        FrameChanges changes = changesWith({QRect(0, 0, 1, 1)});
        changes.valid = false;
        return changes;
    }() << kSize << false;
    // A list that is marked valid but names no change is refused, so it cannot pass for "nothing
    // changed".
    QTest::newRow("valid but empty") << changesWith({}) << kSize << false;
    QTest::newRow("other size") << changesWith({QRect(0, 0, 1, 1)}) << QSize(100, 51) << false;
    QTest::newRow("empty size") << changesWith({QRect(0, 0, 1, 1)}) << QSize(0, 0) << false;
    // Built from two corners because QRect counts both as inside. Left 5 with right 4 is a width
    // of 0, the smallest way for a rectangle to be inverted.
    QTest::newRow("right < left") << changesWith({QRect(QPoint(5, 0), QPoint(4, 3))}) << kSize << false;
    QTest::newRow("bottom < top") << changesWith({QRect(QPoint(0, 5), QPoint(3, 4))}) << kSize << false;
    // The right edge is inclusive, so 100 is already one column past the last one, 99. The same
    // goes for row 50 below.
    QTest::newRow("touches width") << changesWith({QRect(QPoint(0, 0), QPoint(100, 3))}) << kSize << false;
    QTest::newRow("touches height") << changesWith({QRect(QPoint(0, 0), QPoint(3, 50))}) << kSize << false;
    QTest::newRow("negative left") << changesWith({QRect(QPoint(-1, 0), QPoint(3, 3))}) << kSize << false;
    // 512 dirty rectangles are the limit, and repeating the same one is allowed.
    QTest::newRow("512 dirty") << changesWith(QList<QRect>(512, QRect(0, 0, 1, 1))) << kSize << true;
    QTest::newRow("513 dirty") << changesWith(QList<QRect>(513, QRect(0, 0, 1, 1))) << kSize << false;
    // Only the number of moves counts here. These cover 256 x 4000 pixels of a picture of 5000, an
    // area that copyFrameMoves() would refuse.
    QTest::newRow("256 moves") << changesWith({}, QList<FrameMove>(256, move)) << kSize << true;
    QTest::newRow("257 moves") << changesWith({}, QList<FrameMove>(257, move)) << kSize << false;
    // 11 + 40 = 51 rows, one more than the picture has, although the destination fits.
    QTest::newRow("move source past bottom")
        << changesWith({}, {FrameMove{QPoint(0, 11), QRect(0, 0, 100, 40)}}) << kSize << false;
    // Adding the width of 10 to this x overflows an int, so a bounds check on the plain sum could
    // wrap round and let the move through.
    QTest::newRow("move source at huge x")
        << changesWith({}, {FrameMove{QPoint(2147483647, 0), QRect(0, 0, 10, 10)}}) << kSize << false;
    QTest::newRow("move destination outside")
        << changesWith({}, {FrameMove{QPoint(0, 0), QRect(1, 0, 100, 10)}}) << kSize << false;
}

void DeltaGraphicsTest::validChanges()
{
    QFETCH(FrameChanges, changes);
    QFETCH(QSize, size);
    QFETCH(bool, expected);
    QCOMPARE(krv::validChanges(changes, size), expected);
}

void DeltaGraphicsTest::overlappingMovesReadTheOldImage()
{
    // In noise nearly every pixel differs from its neighbours, so a block read from the wrong
    // place or too late cannot match by chance.
    QImage const from = krv::test::noisePicture(QSize(90, 70), 5);
    // The first move overlaps its own source; the second reads where the first writes.
    QList<FrameMove> const moves{{QPoint(0, 0), QRect(10, 5, 60, 50)}, {QPoint(15, 10), QRect(0, 0, 20, 20)}};
    // The expected picture is built pixel by pixel from an untouched copy, so the result of one
    // move never becomes the source of another.
    QImage expected = from.copy();
    QImage const temporary = from.copy();
    for (FrameMove const& move : moves)
        for (int y = 0; y < move.destination.height(); ++y)
            for (int x = 0; x < move.destination.width(); ++x)
                expected.setPixel(move.destination.left() + x, move.destination.top() + y,
                                  temporary.pixel(move.source.x() + x, move.source.y() + y));

    // A plain assignment shares the pixel buffer, so writing to `to` without detaching it would
    // also change `from`.
    QImage to = from;
    QImage const heldCopy = from.copy();
    QVERIFY(krv::copyFrameMoves(from, to, moves));
    QCOMPARE(to, expected);
    QCOMPARE(from, heldCopy); // `to` shared `from`'s pixels and was detached before writing

    // With one image as source and target there is no second buffer to read the old pixels from.
    // The result must still be the same as with two images.
    QImage same = from.copy();
    QVERIFY(krv::copyFrameMoves(same, same, moves));
    QCOMPARE(same, expected);

    // An empty list succeeds and changes nothing; it does not count as a refusal.
    QImage untouched = from.copy();
    QVERIFY(krv::copyFrameMoves(from, untouched, {}));
    QCOMPARE(untouched, from);
}

void DeltaGraphicsTest::copyFrameMovesRefuses_data()
{
    QTest::addColumn<QImage>("from");
    QTest::addColumn<QImage>("to");
    QTest::addColumn<QList<FrameMove>>("moves");

    QImage const picture = krv::test::noisePicture(QSize(64, 32), 1);
    QList<FrameMove> const one{{QPoint(0, 0), QRect(1, 1, 10, 10)}};
    QTest::newRow("null from") << QImage() << picture << one;
    QTest::newRow("other size") << picture << krv::test::noisePicture(QSize(64, 33), 2) << one;
    // ARGB32 has four bytes a pixel as well, yet it is refused on either side instead of being
    // copied or converted.
    QTest::newRow("ARGB source") << picture.convertToFormat(QImage::Format_ARGB32) << picture << one;
    QTest::newRow("ARGB target") << picture << picture.convertToFormat(QImage::Format_ARGB32) << one;
    QTest::newRow("257 moves") << picture << picture << QList<FrameMove>(257, one.first());
    QTest::newRow("zero width") << picture << picture << QList<FrameMove>{{QPoint(0, 0), QRect(1, 1, 0, 5)}};
    // 55 + 10 = 65 columns against 64. In the next row 30 + 5 = 35 rows against 32.
    QTest::newRow("source outside") << picture << picture << QList<FrameMove>{{QPoint(55, 0), QRect(0, 0, 10, 5)}};
    QTest::newRow("destination outside") << picture << picture << QList<FrameMove>{{QPoint(0, 0), QRect(0, 30, 10, 5)}};
    // Two full-picture moves are allowed; a third pixel more is not.
    QList<FrameMove> tooMuch(2, FrameMove{QPoint(0, 0), QRect(0, 0, 64, 32)});
    // The full picture has 2048 pixels, so the first two moves use up the 4096 allowed and this
    // one makes 4097.
    tooMuch.append(FrameMove{QPoint(0, 0), QRect(0, 0, 1, 1)});
    QTest::newRow("area over twice the picture") << picture << picture << tooMuch;
}

void DeltaGraphicsTest::copyFrameMovesRefuses()
{
    QFETCH(QImage, from);
    QFETCH(QImage, to);
    QFETCH(QList<FrameMove>, moves);
    // A deep copy, so that a target partly written before the refusal would be noticed.
    QImage const before = to.copy();
    QVERIFY(!krv::copyFrameMoves(from, to, moves));
    QCOMPARE(to, before);
}

void DeltaGraphicsTest::runLengthEncoding_data()
{
    QTest::addColumn<QList<quint32>>("pixels");
    QTest::addColumn<QByteArray>("expected");

    // In a control byte the high bit marks a run and the low seven bits hold the pixel count less
    // one: 0x82 is one pixel repeated three times, 0x03 is four literal pixels. A control byte of
    // zero needs the QByteArray constructor with a length, since the other one stops at the first
    // zero.
    quint32 const a = 0xFF010203, b = 0xFF0A0B0C;
    QByteArray const pa = pixelBytes(a), pb = pixelBytes(b);
    // The literal stops before the first pair of equal neighbours, which then starts a run.
    QTest::newRow("a b b b") << QList<quint32>{a, b, b, b} << QByteArray("\x00", 1) + pa + "\x82" + pb;
    QTest::newRow("a b a b") << QList<quint32>{a, b, a, b} << QByteArray("\x03", 1) + pa + pb + pa + pb;
    // Two equal pixels are enough for a run.
    QTest::newRow("a a") << QList<quint32>{a, a} << QByteArray("\x81") + pa;
    QTest::newRow("single") << QList<quint32>{b} << QByteArray("\x00", 1) + pb;
    QList<quint32> eightAndEight(8, a);
    QByteArray literal("\x07");
    for (quint32 i = 0; i < 8; ++i) {
        // Eight values that differ from each other, the first also from `a`. Otherwise the run
        // before them would grow to nine.
        eightAndEight.append(0xFF000000u | (i * 0x111111u + 0x20));
        literal += pixelBytes(eightAndEight.last());
    }
    QTest::newRow("8 equal, 8 distinct") << eightAndEight << QByteArray("\x87") + pa + literal;
    QTest::newRow("128 equal") << QList<quint32>(128, a) << QByteArray("\xff") + pa;
    // A run holds 128 pixels at most. The one left over is written as a literal of one, not as a
    // run of one.
    QTest::newRow("129 equal") << QList<quint32>(129, a) << QByteArray("\xff") + pa + QByteArray("\x00", 1) + pa;
    QList<quint32> distinct;
    QByteArray literal128("\x7f"), literal2("\x01");
    // Literals have the same limit, so 130 pixels split into 128 (0x7f) and 2 (0x01).
    for (quint32 i = 0; i < 130; ++i) {
        distinct.append(0xFF000000u | i);
        (i < 128 ? literal128 : literal2) += pixelBytes(distinct.last());
    }
    QTest::newRow("130 distinct") << distinct << literal128 + literal2;
    // The fourth byte is written as 0xFF even when the input has 0 there.
    QTest::newRow("fourth byte ignored") << QList<quint32>{0x00010203} << QByteArray("\x00", 1) + pixelBytes(a);
    // Pixels that differ only in the fourth byte are equal: the encoder hands over rows as captured.
    QTest::newRow("fourth byte ignored in a run")
        << QList<quint32>{0x00010203, a, 0x7F010203} << QByteArray("\x82") + pixelBytes(a);
    QTest::newRow("fourth byte ignored before a run")
        << QList<quint32>{b, 0x00010203, a} << QByteArray("\x00", 1) + pb + "\x81" + pixelBytes(a);
}

void DeltaGraphicsTest::runLengthEncoding()
{
    QFETCH(QList<quint32>, pixels);
    QFETCH(QByteArray, expected);
    QCOMPARE(encode(pixels).toHex(' '), expected.toHex(' '));
}

void DeltaGraphicsTest::runLengthEncodingRoundTrips()
{
    QRandomGenerator random(11);
    for (int round = 0; round < 200; ++round) {
        int const width = 1 + random.bounded(64);
        int const height = 1 + random.bounded(64);
        QList<quint32> pixels;
        // Three repeated colours produce runs by chance, while a quarter of the pixels are random
        // and produce literals. The top byte is set throughout because the decoder returns it as
        // 0xFF and the lists are compared whole.
        quint32 const palette[3] = {0xFF000000u | random.generate(), 0xFF000000u | random.generate(),
                                    0xFF000000u | random.generate()};
        for (int i = 0; i < width * height; ++i)
            pixels.append(random.bounded(4) == 0 ? 0xFF000000u | random.generate() : palette[random.bounded(3)]);
        QByteArray const data = encode(pixels);
        // The bound has to hold for any mixture of runs and literals, because encode() reserves
        // exactly that much.
        QVERIFY(data.size() <= krv::delta::kMaxEncodedTileBytes);
        bool ok = false;
        QCOMPARE(decodeBlock(data, width, height, &ok), pixels);
        QVERIFY(ok);
    }
}

void DeltaGraphicsTest::runLengthDecoding_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("accepted");

    QByteArray const pixel = pixelBytes(0xFF102030);
    // The encoder writes a single pixel as a literal, but the decoder also takes a run of one.
    QTest::newRow("run 0x80 repeats once") << QByteArray("\x80") + pixel << 1 << 1 << true;
    QTest::newRow("run 0xff repeats 128 times") << QByteArray("\xff") + pixel << 64 << 2 << true;
    QTest::newRow("literal 0x7f carries 128") << QByteArray("\x7f") + pixel.repeated(128) << 2 << 64 << true;
    // 0x85 stands for six pixels and the block has room for four.
    QTest::newRow("run across rows") << QByteArray("\x85") + pixel << 4 << 1 << false;
    // Eight pixels fill 4 x 2: a run may pass the end of a row as long as it stays inside the
    // block.
    QTest::newRow("run fills two rows") << QByteArray("\x87") + pixel << 4 << 2 << true;
    QTest::newRow("too many pixels") << QByteArray("\x81") + pixel << 1 << 1 << false;
    QTest::newRow("too few pixels") << QByteArray("\x80") + pixel << 2 << 1 << false;
    // The control byte announces two pixels and the data ends after one.
    QTest::newRow("literal past the end") << QByteArray("\x01") + pixel << 2 << 1 << false;
    QTest::newRow("run pixel cut") << QByteArray("\x81") + pixel.left(3) << 2 << 1 << false;
    // The block is already full after the first run, so any byte left over makes the data invalid.
    QTest::newRow("trailing control byte") << QByteArray("\x80") + pixel + "\x80" << 1 << 1 << false;
    QTest::newRow("empty") << QByteArray() << 1 << 1 << false;
}

void DeltaGraphicsTest::runLengthDecoding()
{
    QFETCH(QByteArray, data);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, accepted);
    bool ok = false;
    QList<quint32> const pixels = decodeBlock(data, width, height, &ok);
    QCOMPARE(ok, accepted);
    // The accepted rows all repeat one colour, so a single value covers them.
    if (accepted)
        for (quint32 value : pixels)
            QCOMPARE(value, 0xFF102030u);
}

void DeltaGraphicsTest::jpegRoundTrip()
{
    QImage const picture = krv::test::desktopPicture(QSize(130, 70), 3);
    QByteArray const bytes = krv::delta::jpeg(picture);
    QVERIFY(!bytes.isEmpty());
    QVERIFY(bytes.startsWith("\xff\xd8"));
    QImage const decoded = krv::delta::decodeJpeg(bytes, 130, 70);
    QCOMPARE(decoded.size(), QSize(130, 70));
    QCOMPARE(decoded.format(), QImage::Format_RGB32);
    // Read from the raw rows, since QImage::pixel() reports RGB32 pixels as opaque whatever their
    // fourth byte holds.
    for (int y = 0; y < decoded.height(); ++y)
        for (int x = 0; x < decoded.width(); ++x)
            QCOMPARE(qAlpha(reinterpret_cast<quint32 const*>(decoded.constScanLine(y))[x]), 255);

    // A picture too busy for every quality of the ladder gives nothing.
    QImage const noise = krv::test::noisePicture(QSize(1280, 720), 4);
    // Noise at the largest size without high resolution must still find a quality that fits the
    // limit.
    QByteArray const noiseBytes = krv::delta::jpeg(noise);
    QVERIFY(!noiseBytes.isEmpty());
    QVERIFY(noiseBytes.size() <= krv::delta::kMaxKeyframeJpegBytes);
    // At four times the area both outcomes are accepted, nothing at all or data within the limit.
    // Data over the limit is what must not come back.
    QVERIFY(krv::delta::jpeg(krv::test::noisePicture(QSize(2560, 1440), 4)).isEmpty() ||
            krv::delta::jpeg(krv::test::noisePicture(QSize(2560, 1440), 4)).size() <=
                krv::delta::kMaxKeyframeJpegBytes);
}

void DeltaGraphicsTest::decodeJpegRefuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");

    QImage const picture = krv::test::desktopPicture(QSize(130, 70), 3);
    QByteArray const bytes = krv::delta::jpeg(picture);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The same picture at the right size, so the format is the only reason for a refusal.
    QImageWriter(&buffer, "PNG").write(picture);
    // The size announced with the data must match the JPEG exactly. The three rows try it too
    // large, too small and with the sides swapped, where even the number of pixels agrees.
    QTest::newRow("one row more announced") << bytes << QSize(130, 71);
    QTest::newRow("one column less announced") << bytes << QSize(129, 70);
    QTest::newRow("sides swapped") << bytes << QSize(70, 130);
    QTest::newRow("png") << png << QSize(130, 70);
    QTest::newRow("header only") << bytes.left(2) << QSize(130, 70);
    QTest::newRow("empty") << QByteArray() << QSize(130, 70);
}

void DeltaGraphicsTest::decodeJpegRefuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);
    QVERIFY(krv::delta::decodeJpeg(bytes, size.width(), size.height()).isNull());
}

void DeltaGraphicsTest::decodeJpegIgnoresOrientation()
{
    // Unequal sides make a quarter turn visible in the size alone.
    QImage const picture = krv::test::desktopPicture(QSize(96, 40), 8);
    // Orientation 6 asks the viewer to turn the picture by 90 degrees.
    QByteArray const rotated = withOrientation(krv::delta::jpeg(picture), 6);
    {
        // The fixture really carries a rotation that an automatic transform would apply.
        QBuffer buffer;
        buffer.setData(rotated);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "JPEG");
        reader.setAutoTransform(true);
        QCOMPARE(reader.read().size(), QSize(40, 96));
    }
    // The stored size of 96 x 40 counts, not the turned one. Applying the orientation would let
    // the Exif block swap the sides, and the result would no longer fit the announced frame.
    QImage const decoded = krv::delta::decodeJpeg(rotated, 96, 40);
    QCOMPARE(decoded.size(), QSize(96, 40));
    QVERIFY(krv::delta::decodeJpeg(rotated, 40, 96).isNull());
}

KRV_TEST_GUI_MAIN(DeltaGraphicsTest)
#include "test_delta_graphics.moc"
