// Random picture sequences through the encoder and the decoder: every record fits, is accepted,
// and in high-resolution mode the viewer's picture equals the encoder's reference throughout.
#include "media/delta_decoder.h"
#include "media/delta_encoder.h"

#include "tests/media/delta_test_support.h"
#include "tests/support/test_environment.h"

#include <QMap>
#include <QtTest>

using krv::DeltaDecoder;
using krv::DeltaEncoder;
using krv::DeltaResult;
using krv::FrameChanges;
using krv::FrameMove;
using krv::PointerShape;

namespace {

constexpr int kSteps = 40;
constexpr int kMaxConvergenceRecords = 60;
QList<QSize> const kSizes{QSize(130, 70), QSize(64, 64), QSize(1, 1), QSize(200, 129), QSize(65, 300), QSize(640, 360)};

QRgb randomColour(QRandomGenerator& random)
{
    return random.generate() | 0xFF000000u;
}

QRect randomRect(QRandomGenerator& random, QSize size)
{
    int const x = random.bounded(size.width());
    int const y = random.bounded(size.height());
    return QRect(x, y, 1 + random.bounded(size.width() - x), 1 + random.bounded(size.height() - y));
}

// Moves a band of rows by `shift` (up when negative), fills what it uncovers with noise and
// describes the change as the capture would, at `scale` times the picture size.
FrameChanges scroll(QImage& picture, QRandomGenerator& random, int scale)
{
    QSize const size = picture.size();
    int const shift = (1 + random.bounded(qMax(1, size.height() / 2))) * (random.bounded(2) ? 1 : -1);
    int const rows = size.height() - qAbs(shift);
    FrameChanges changes;
    if (rows < 1)
        return changes;
    QImage const old = picture.copy();
    int const from = shift < 0 ? -shift : 0;
    int const to = shift < 0 ? 0 : shift;
    for (int y = 0; y < rows; ++y)
        std::memcpy(picture.scanLine(to + y), old.constScanLine(from + y), size_t(picture.bytesPerLine()));
    QRect const uncovered(0, shift < 0 ? rows : 0, size.width(), qAbs(shift));
    krv::test::fillNoise(picture, random, uncovered);
    changes.valid = true;
    changes.size = size * scale;
    changes.moves = {FrameMove{QPoint(0, from * scale), QRect(0, to * scale, size.width() * scale, rows * scale)}};
    changes.dirty = {QRect(uncovered.topLeft() * scale, uncovered.size() * scale)};
    return changes;
}

PointerShape randomShape(QRandomGenerator& random)
{
    quint32 const kind = 1 + random.bounded(3);
    QSize const size(1 + random.bounded(40), 1 + random.bounded(40));
    QByteArray pixels(qsizetype(size.width()) * size.height() * (kind == PointerShape::monochrome ? 1 : 4), '\0');
    for (qsizetype i = 0; i < pixels.size(); ++i) {
        quint8 value = quint8(random.generate());
        if (kind == PointerShape::monochrome)
            value &= 3;
        else if (kind == PointerShape::maskedColor && i % 4 == 3)
            value = (value & 1) ? 0xFF : 0x00;
        pixels[i] = char(value);
    }
    return PointerShape{kind, size, pixels};
}

} // namespace

class DeltaRoundTripTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void randomSequences_data();
    void randomSequences();
    void partialUpdateConverges();
};

void DeltaRoundTripTest::randomSequences_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("deltaV2");
    QTest::addColumn<bool>("highResolution");
    for (quint32 seed = 1; seed <= 4; ++seed) {
        QTest::addRow("basic, seed %u", seed) << seed << false << false;
        QTest::addRow("extended, seed %u", seed) << seed << true << false;
        QTest::addRow("high resolution, seed %u", seed) << seed << true << true;
    }
}

void DeltaRoundTripTest::randomSequences()
{
    QFETCH(quint32, seed);
    QFETCH(bool, deltaV2);
    QFETCH(bool, highResolution);
    QRandomGenerator random(seed);
    QImage picture = krv::test::desktopPicture(kSizes[random.bounded(int(kSizes.size()))], seed);
    DeltaEncoder encoder;
    DeltaDecoder decoder;
    bool bigNoiseDone = false;
    QMap<char, int> types;
    for (int step = 0; step < kSteps; ++step) {
        bool force = false;
        FrameChanges changes;
        switch (random.bounded(8)) {
        case 0:
            picture.fill(randomColour(random));
            break;
        case 1: {
            QRect const area = randomRect(random, picture.size());
            for (int y = area.top(); y <= area.bottom(); ++y)
                std::fill_n(reinterpret_cast<quint32*>(picture.scanLine(y)) + area.left(), area.width(),
                            randomColour(random));
            break;
        }
        case 2:
        case 3:
            changes = scroll(picture, random, 1 + random.bounded(2));
            break;
        case 4:
            picture = krv::test::desktopPicture(kSizes[random.bounded(int(kSizes.size()))], random.generate());
            break;
        case 5:
            force = true;
            break;
        case 6:
            if (!bigNoiseDone) {
                bigNoiseDone = true;
                picture = krv::test::noisePicture(QSize(1280, 720), random.generate());
            } else {
                krv::test::fillNoise(picture, random, randomRect(random, picture.size()));
            }
            break;
        default:
            break; // unchanged
        }
        QByteArray const record =
            encoder.frame(picture, force, changes.valid ? &changes : nullptr, deltaV2, highResolution);
        QVERIFY(record.size() <= krv::delta::kMaxRecordBytes);
        if (!record.isEmpty()) {
            QCOMPARE(decoder.apply(record, deltaV2, highResolution), DeltaResult::frameApplied);
            ++types[record.at(4)];
        }
        QCOMPARE(decoder.lastFrameId(), encoder.lastFrameId());
        if (highResolution)
            QCOMPARE(decoder.picture(), encoder.reference());
        else if (!record.isEmpty() && record.at(4) == 'K')
            QCOMPARE(encoder.reference(), picture);

        if (random.bounded(3) == 0) {
            QSize const displaySize(1 + random.bounded(64), 1 + random.bounded(64));
            QCOMPARE(decoder.apply(DeltaEncoder::shape(randomShape(random), displaySize), deltaV2, highResolution),
                     DeltaResult::pointerShape);
            QPoint const position(random.bounded(picture.width() + 256) - 256,
                                  random.bounded(picture.height() + 256) - 256);
            QCOMPARE(decoder.apply(DeltaEncoder::cursor(position, true), deltaV2, highResolution),
                     DeltaResult::pointerMoved);
            QCOMPARE(decoder.rendered().size(), picture.size());
        }
    }
    // The sequence really went through every kind of picture record.
    QVERIFY(types.value('K') > 0);
    QVERIFY(types.value('D') > 0);
    QCOMPARE(types.value('M') > 0, deltaV2);
    if (!highResolution)
        return;
    for (int round = 0; round < kMaxConvergenceRecords; ++round) {
        QByteArray const record = encoder.frame(picture, false, nullptr, deltaV2, highResolution);
        if (record.isEmpty())
            break;
        QCOMPARE(decoder.apply(record, deltaV2, highResolution), DeltaResult::frameApplied);
        QCOMPARE(decoder.picture(), encoder.reference());
    }
    QCOMPARE(decoder.picture(), picture);
}

void DeltaRoundTripTest::partialUpdateConverges()
{
    // The largest picture, first flat then wholly noise: the keyframe loses, the corrections take
    // many records, and each record starts where the one before stopped.
    QSize const size(2560, 1440);
    DeltaEncoder encoder;
    DeltaDecoder decoder;
    QImage const noise = krv::test::noisePicture(size, 21);
    QByteArray const keyframe = encoder.frame(noise, false, nullptr, true, true);
    QCOMPARE(keyframe.at(4), 'K');
    QVERIFY(keyframe.size() <= krv::delta::kMaxRecordBytes);
    QCOMPARE(decoder.apply(keyframe, true, true), DeltaResult::frameApplied);
    QCOMPARE(decoder.picture(), encoder.reference());
    QVERIFY(decoder.picture() != noise);
    int records = 0;
    for (; records < kMaxConvergenceRecords; ++records) {
        QByteArray const record = encoder.frame(noise, false, nullptr, true, true);
        if (record.isEmpty())
            break;
        QVERIFY(record.size() <= krv::delta::kMaxRecordBytes);
        QCOMPARE(decoder.apply(record, true, true), DeltaResult::frameApplied);
        QCOMPARE(decoder.picture(), encoder.reference());
    }
    QVERIFY(records > 10);
    QVERIFY(records < kMaxConvergenceRecords);
    QCOMPARE(decoder.picture(), noise);
}

KRV_TEST_GUI_MAIN(DeltaRoundTripTest)
#include "test_delta_roundtrip.moc"
