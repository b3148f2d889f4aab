// Pictures the user picks: read at the size they are shown at, refused with a reason when this
// computer cannot read them.

#include "support/test_env.h"
#include "ui/image_preview.h"

#include <QImage>
#include <QImageReader>
#include <QThreadPool>
#include <QtTest>

namespace ip = tarn::image_preview;

class ImagePreviewTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = _dir.filePath(name);
        tarn::test::write_file(path, bytes);
        return path;
    }

private slots:
    // 48 MP decoded whole is past Qt's 128 MB image limit: the preview was blank.
    void a_large_photo_gets_a_preview() {
        const QString path = _dir.filePath(QStringLiteral("big.jpg"));
        QImage big(8000, 6000, QImage::Format_Grayscale8);
        big.fill(128);
        QVERIFY(big.save(path, "JPG", 60));
        big = QImage();
        QVERIFY(QPixmap(path).isNull()); // what a whole decode gives
        QCOMPARE(ip::problem(path, ip::Check::content), QString());
        const QPixmap shown = ip::scaled(path, QSize(160, 160));
        QVERIFY(!shown.isNull());
        QCOMPARE(shown.size(), QSize(160, 120));
    }

    // Decoded on a pool thread: the result reaches a living receiver once, and never one that is gone.
    void decoded_later_reaches_only_a_living_receiver() {
        const QString path = _dir.filePath(QStringLiteral("later.png"));
        QImage image(1200, 1600, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(path, "PNG"));

        int calls = 0;
        QSize got;
        auto receiver = std::make_unique<QObject>();
        ip::scaled_later(path, QSize(60, 80), receiver.get(), [&](const QPixmap& pixmap) {
            ++calls;
            got = pixmap.size();
        });
        QTRY_COMPARE(calls, 1);
        QCOMPARE(got, QSize(60, 80));

        int late_calls = 0;
        auto gone = std::make_unique<QObject>();
        ip::scaled_later(path, QSize(60, 80), gone.get(), [&](const QPixmap&) { ++late_calls; });
        gone.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QTest::qWait(20);
        QCOMPARE(late_calls, 0);

        ip::scaled_later(_dir.filePath(QStringLiteral("missing.png")), QSize(60, 80), receiver.get(),
                         [&](const QPixmap& pixmap) {
                             ++calls;
                             got = pixmap.size();
                         });
        QTRY_COMPARE(calls, 2);
        QVERIFY(!got.isValid() || got.isEmpty());
    }

    void refusals_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("check");
        QTest::addColumn<QString>("expected"); // a part of the reason; empty: accepted
        // A PNG whose header claims 20000×20000 pixels (its pixel data is a stub).
        const QByteArray huge_png = QByteArray::fromHex(
            "89504e470d0a1a0a0000000d4948445200004e2000004e200806000000e37046390000000b494441"
            "54789c63604005000010000139bd8f650000000049454e44ae426082");
        QTest::newRow("format without a decoder") << "photo.heic" << QByteArray("x") << int(ip::Check::format)
                                                  << QStringLiteral("缺少 HEIC 图片的解码组件");
        QTest::newRow("not an image, only uploaded")
            << "note.png" << QByteArray("png") << int(ip::Check::format) << QString();
        QTest::newRow("not an image, shown") << "cover.png" << QByteArray("png") << int(ip::Check::content)
                                             << QStringLiteral("内容不是图片）：cover.png");
        QTest::newRow("400 MP") << "huge.png" << huge_png << int(ip::Check::content)
                                << QStringLiteral("图片过大（20000×20000 像素）");
        // 36 MP at 32 bits: BMP (like WebP) cannot be read at a smaller size, and decoded whole it
        // is past Qt's allocation limit, so it would be taken and shown blank.
        const QByteArray whole_bmp = QByteArray::fromHex(
            "424d3a0000000000000036000000280000007017000070170000010020000000000000000000130b0000130b"
            "0000000000000000000000000000");
        QTest::newRow("36 MP BMP") << "big.bmp" << whole_bmp << int(ip::Check::content)
                                   << QStringLiteral("图片过大（6000×6000 像素）");
    }
    void refusals() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(int, check);
        QFETCH(QString, expected);
        const QString reason = ip::problem(file(name, bytes), ip::Check(check));
        if (expected.isEmpty())
            QCOMPARE(reason, QString());
        else
            QVERIFY2(reason.contains(expected), qPrintable(reason));
    }

    // WebP is offered by the editor: it either reads here or is refused as such.
    void webp_reads_or_is_refused() {
        QImage small(40, 30, QImage::Format_RGB32);
        small.fill(Qt::red);
        const QString path = _dir.filePath(QStringLiteral("c.webp"));
        const bool decoder = QImageReader::supportedImageFormats().contains("webp");
        if (decoder) {
            QVERIFY(small.save(path, "WEBP"));
            QCOMPARE(ip::problem(path, ip::Check::content), QString());
            QCOMPARE(ip::scaled(path, QSize(20, 20)).size(), QSize(20, 15));
        } else {
            tarn::test::write_file(path, "RIFF");
            QVERIFY(ip::problem(path, ip::Check::format).contains(QStringLiteral("缺少 WEBP")));
        }
    }
};

QTEST_MAIN(ImagePreviewTest)
#include "test_ui_image_preview.moc"
