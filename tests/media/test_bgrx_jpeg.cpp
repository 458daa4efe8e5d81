// JPEG written by libjpeg-turbo from the BGRX rows: a baseline JPEG of the picture's size that
// Qt's reader decodes to the same pixels as the JPEG Qt's own writer makes of the same picture.
#include "media/bgrx_jpeg.h"

#include "tests/media/delta_test_support.h"
#include "tests/support/test_environment.h"

#include <QtTest>

namespace {

QImage qtDecode(QByteArray const& bytes)
{
    return QImage::fromData(bytes, "JPEG").convertToFormat(QImage::Format_RGB32);
}

// The first frame header after the start of image: 0xC0 for baseline.
int frameMarker(QByteArray const& bytes)
{
    for (qsizetype i = 2; i + 3 < bytes.size();) {
        if (quint8(bytes[i]) != 0xFF)
            return -1;
        int const marker = quint8(bytes[i + 1]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return marker;
        i += 2 + (qsizetype(quint8(bytes[i + 2])) << 8 | quint8(bytes[i + 3]));
    }
    return -1;
}

} // namespace

class BgrxJpegTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matchesQtsWriter_data();
    void matchesQtsWriter();
    void refusesNothingToWrite();
};

void BgrxJpegTest::matchesQtsWriter_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::addColumn<int>("quality");
    QTest::newRow("desktop 1280x720") << krv::test::desktopPicture(QSize(1280, 720), 1) << 90;
    QTest::newRow("noise, odd size") << krv::test::noisePicture(QSize(257, 129), 2) << 82;
    QTest::newRow("one pixel") << krv::test::noisePicture(QSize(1, 1), 3) << 50;
    QTest::newRow("premultiplied alpha")
        << krv::test::desktopPicture(QSize(64, 33), 4).convertToFormat(QImage::Format_ARGB32_Premultiplied) << 5;
}

void BgrxJpegTest::matchesQtsWriter()
{
    QFETCH(QImage, picture);
    QFETCH(int, quality);
    QByteArray const bytes = krv::bgrxJpeg(picture, quality);
    QVERIFY(bytes.startsWith("\xFF\xD8"));
    QCOMPARE(frameMarker(bytes), 0xC0);
    QImage const decoded = qtDecode(bytes);
    QCOMPARE(decoded.size(), picture.size());
    QCOMPARE(decoded, qtDecode(krv::test::qtJpeg(picture, quality)));
}

void BgrxJpegTest::refusesNothingToWrite()
{
    QVERIFY(krv::bgrxJpeg(QImage(), 90).isEmpty());
    QImage const picture = krv::test::desktopPicture(QSize(16, 16), 5);
    QVERIFY(krv::bgrxJpeg(picture, 0).isEmpty());
    QVERIFY(krv::bgrxJpeg(picture, 101).isEmpty());
}

KRV_TEST_GUI_MAIN(BgrxJpegTest)
#include "test_bgrx_jpeg.moc"
