// Every picture format that the editor, the covers and the import accept has a decoder in this
// build. A missing one is refused when chosen, but then a format is offered that nobody can use:
// the Windows package must bring Qt's WebP plugin along (its tests load the same plugin folder).

#include "contents/content_manager.h"
#include "contents/covers.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtTest>

using namespace tarn;

class ImageFormatsTest : public QObject {
    Q_OBJECT
private slots:
    void every_accepted_format_has_a_decoder() {
        const QList<QByteArray> readable = QImageReader::supportedImageFormats();
        QStringList exts = content_manager::IMAGE_EXTS;
        exts += covers::COVER_EXTS;
        for (const QString& ext : std::as_const(exts)) {
            const QByteArray format = ext.mid(1).toLatin1();
            QVERIFY2(readable.contains(format),
                     qPrintable(QStringLiteral("no decoder for %1 (plugins: %2)")
                                    .arg(ext, QString::fromLatin1(readable.join(' ')))));
        }
    }

    // Files made by libwebp's own cwebp, not by the plugin under test: the three kinds a camera,
    // a phone or a web page hands out (lossy, lossless, lossless with transparency).
    void webp_files_decode_data() {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("lossy 16×16 blue")
            << QByteArray("524946463c0000005745425056503820300000003002009d012a1000100001402625a00274ba01"
                          "f801f80005430000fecbb7ffdc1bec8b9ffad17ff6331fb467f8de0000")
            << QSize(16, 16) << QPoint(8, 8) << QColor(30, 144, 255);
        QTest::newRow("lossless 4×2, last pixel brown")
            << QByteArray("524946463c000000574542505650384c300000002f034000003f40906dd3a3dd1f6a1a0282a2eb"
                          "9623c8b6e951ee0fb9f90f24813143f20e42013446d54f258522fa1fe4")
            << QSize(4, 2) << QPoint(3, 1) << QColor(128, 64, 32);
        QTest::newRow("lossless with alpha, right half clear")
            << QByteArray("524946461e000000574542505650384c110000002f07c001100f10f31ff31f8c3e44f43f0000")
            << QSize(8, 8) << QPoint(6, 2) << QColor(0, 0, 0, 0);
    }
    void webp_files_decode() {
        QFETCH(QByteArray, hex);
        QFETCH(QSize, size);
        QFETCH(QPoint, at);
        QFETCH(QColor, colour);
        QByteArray bytes = QByteArray::fromHex(hex);
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer);
        QCOMPARE(reader.format(), QByteArray("webp"));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), size);
        const QColor got = image.pixelColor(at);
        // Lossy coding moves a solid colour by a step or two.
        const auto near = [](int a, int b) { return std::abs(a - b) <= 4; };
        QVERIFY2(near(got.alpha(), colour.alpha()) &&
                     (colour.alpha() == 0 || (near(got.red(), colour.red()) && near(got.green(), colour.green()) &&
                                              near(got.blue(), colour.blue()))),
                 qPrintable(got.name(QColor::HexArgb)));
    }
};

QTEST_MAIN(ImageFormatsTest)
#include "test_ui_image_formats.moc"
