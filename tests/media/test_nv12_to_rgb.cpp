// The NV12 to RGB conversion against a plain, pixel by pixel reading of its formula: every
// luma and chroma combination, and random planes of many widths, heights and row pitches.
#include "media/nv12_to_rgb.h"

#include "tests/support/test_environment.h"

#include <QRandomGenerator>
#include <QtTest>

#include <vector>

namespace {

// The formula exactly as written, one pixel at a time.
quint32 referencePixel(int y, int u, int v)
{
    int l = 298 * (y - 16);
    if (y < 16)
        l = 0;
    auto channel = [](int sum) {
        if (sum < 0)
            return 0;
        int const value = sum / 256;
        return value > 255 ? 255 : value;
    };
    int const red = channel(l + 459 * v - 58624);
    int const green = channel(l - 55 * u - 136 * v + 24576);
    int const blue = channel(l + 541 * u - 69120);
    return 0xFF000000u | quint32(red) << 16 | quint32(green) << 8 | quint32(blue);
}

// The first pixel that differs from the reference, as text, or empty.
QString firstDifference(QImage const& image, std::uint8_t const* luma, std::uint8_t const* chroma, qsizetype pitch)
{
    for (int y = 0; y < image.height(); ++y) {
        auto const* row = reinterpret_cast<quint32 const*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            std::uint8_t const* pair = chroma + qsizetype(y / 2) * pitch + (x & ~1);
            int const yValue = luma[qsizetype(y) * pitch + x];
            quint32 const expected = referencePixel(yValue, pair[0], pair[1]);
            if (row[x] != expected)
                return QStringLiteral("(%1, %2) Y %3 U %4 V %5: %6, expected %7")
                    .arg(x)
                    .arg(y)
                    .arg(yValue)
                    .arg(pair[0])
                    .arg(pair[1])
                    .arg(row[x], 8, 16)
                    .arg(expected, 8, 16);
        }
    }
    return {};
}

} // namespace

class TestNv12ToRgb : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyValueCombination();
    void randomPlanes_data();
    void randomPlanes();
    void refusedLayouts_data();
    void refusedLayouts();
};

void TestNv12ToRgb::everyValueCombination()
{
    // One picture per V: 2 x 2 block (bx, by) has U = bx and the luma values 4 by .. 4 by + 3,
    // so the 256 pictures hold every (Y, U, V) once.
    QSize const size(512, 128);
    qsizetype const pitch = size.width();
    std::vector<std::uint8_t> luma(std::size_t(pitch * size.height()));
    std::vector<std::uint8_t> chroma(std::size_t(pitch * size.height() / 2));
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            luma[std::size_t(y * pitch + x)] = std::uint8_t((y / 2) * 4 + (y % 2) * 2 + x % 2);
    for (int v = 0; v < 256; ++v) {
        for (int row = 0; row < size.height() / 2; ++row)
            for (int pair = 0; pair < size.width() / 2; ++pair) {
                chroma[std::size_t(row * pitch + 2 * pair)] = std::uint8_t(pair);
                chroma[std::size_t(row * pitch + 2 * pair + 1)] = std::uint8_t(v);
            }
        QImage const image = krv::nv12ToRgb32(luma.data(), chroma.data(), pitch, size);
        QCOMPARE(image.size(), size);
        QCOMPARE(image.format(), QImage::Format_RGB32);
        QString const difference = firstDifference(image, luma.data(), chroma.data(), pitch);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
}

void TestNv12ToRgb::randomPlanes_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("padding"); // pitch beyond the shortest row that holds both planes
    for (int width : {1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 47, 64, 127, 640, 1279, 1920})
        for (int height : {1, 2, 3, 9})
            for (int padding : {0, 1, 13, 64}) {
                QByteArray const name = QByteArray::number(width) + "x" + QByteArray::number(height) + ", pitch +" +
                                        QByteArray::number(padding);
                QTest::newRow(name.constData()) << QSize(width, height) << padding;
            }
}

void TestNv12ToRgb::randomPlanes()
{
    QFETCH(QSize, size);
    QFETCH(int, padding);
    qsizetype const pitch = ((size.width() + 1) & ~1) + padding;
    int const chromaRows = (size.height() + 1) / 2;
    // Planes exactly as long as the picture needs, so that a read beyond them shows under the
    // address sanitizer: the last luma row ends at the width, the last chroma row after the
    // last pair.
    std::vector<std::uint8_t> luma(std::size_t((size.height() - 1) * pitch + size.width()));
    std::vector<std::uint8_t> chroma(std::size_t((chromaRows - 1) * pitch + ((size.width() + 1) & ~1)));
    QRandomGenerator random(quint32(size.width() * 7919 + size.height() * 31 + padding));
    for (std::uint8_t& byte : luma)
        byte = std::uint8_t(random.bounded(256));
    for (std::uint8_t& byte : chroma)
        byte = std::uint8_t(random.bounded(256));
    QImage const image = krv::nv12ToRgb32(luma.data(), chroma.data(), pitch, size);
    QCOMPARE(image.size(), size);
    QString const difference = firstDifference(image, luma.data(), chroma.data(), pitch);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestNv12ToRgb::refusedLayouts_data()
{
    QTest::addColumn<bool>("withLuma");
    QTest::addColumn<bool>("withChroma");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("pitch");
    QTest::addColumn<bool>("converted");
    QTest::newRow("fits") << true << true << QSize(64, 4) << 64 << true;
    QTest::newRow("no luma") << false << true << QSize(64, 4) << 64 << false;
    QTest::newRow("no chroma") << true << false << QSize(64, 4) << 64 << false;
    QTest::newRow("pitch below the width") << true << true << QSize(64, 4) << 63 << false;
    // An odd width needs the whole last chroma pair in each row.
    QTest::newRow("odd width, pitch of the width") << true << true << QSize(63, 4) << 63 << false;
    QTest::newRow("odd width, pitch one more") << true << true << QSize(63, 4) << 64 << true;
    QTest::newRow("empty") << true << true << QSize(0, 4) << 64 << false;
}

void TestNv12ToRgb::refusedLayouts()
{
    QFETCH(bool, withLuma);
    QFETCH(bool, withChroma);
    QFETCH(QSize, size);
    QFETCH(int, pitch);
    QFETCH(bool, converted);
    std::vector<std::uint8_t> planes(std::size_t(64 * 8), 128);
    QImage const image = krv::nv12ToRgb32(withLuma ? planes.data() : nullptr,
                                          withChroma ? planes.data() + 64 * 4 : nullptr, pitch, size);
    QCOMPARE(!image.isNull(), converted);
}

KRV_TEST_GUI_MAIN(TestNv12ToRgb)
#include "test_nv12_to_rgb.moc"
