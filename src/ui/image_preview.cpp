#include "ui/image_preview.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>

#include <algorithm>

namespace tarn::image_preview {

namespace {

// Above this the preview would be decoded from more pixels than any platform takes for a cover.
constexpr qint64 MAX_PIXELS = 200'000'000;

} // namespace

QString problem(const QString& path, Check check) {
    const QString name = QFileInfo(path).fileName();
    QByteArray suffix = QFileInfo(path).suffix().toLower().toLatin1();
    if (suffix == "jpeg")
        suffix = "jpg";
    const auto formats = QImageReader::supportedImageFormats();
    if (!suffix.isEmpty() && !formats.contains(suffix))
        return QStringLiteral(
                   "本机的岚帆缺少 %1 图片的解码组件，无法读取这张图片；请转换为 JPG 或 PNG 后再选：%2")
            .arg(QString::fromLatin1(suffix.toUpper()), name);
    if (check == Check::format)
        return {};
    QImageReader reader(path);
    if (!reader.canRead())
        return QStringLiteral("无法读取这张图片（文件已损坏，或内容不是图片）：%1").arg(name);
    const QSize size = reader.size();
    const qint64 pixels = size.isValid() ? qint64(size.width()) * size.height() : 0;
    // Formats whose reader cannot decode at a smaller size (PNG, BMP, GIF) are decoded whole
    // for the preview, and Qt refuses a whole decode above its allocation limit: such an image
    // would be taken and then shown blank.
    const int depth = QImage::toPixelFormat(reader.imageFormat()).bitsPerPixel();
    const qint64 whole_bytes = pixels * (depth > 0 ? depth : 32) / 8;
    const bool too_big_whole = !reader.supportsOption(QImageIOHandler::ScaledSize) &&
                               QImageReader::allocationLimit() > 0 &&
                               whole_bytes > qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    if (pixels > MAX_PIXELS || too_big_whole)
        return QStringLiteral("图片过大（%1×%2 像素），无法读取：%3")
            .arg(size.width())
            .arg(size.height())
            .arg(name);
    return {};
}

QImage scaled_image(const QString& path, const QSize& box) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (size.isValid() && box.isValid()) {
        // EXIF rotation swaps the sides the reader reports.
        if (reader.transformation() & QImageIOHandler::TransformationRotate90)
            size.transpose();
        size.scale(box, Qt::KeepAspectRatio);
        if (reader.transformation() & QImageIOHandler::TransformationRotate90)
            size.transpose();
        reader.setScaledSize(size);
    }
    return reader.read();
}

QPixmap scaled(const QString& path, const QSize& box) {
    const QImage image = scaled_image(path, box);
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

void scaled_later(const QString& path, const QSize& box, QObject* receiver,
                  std::function<void(const QPixmap&)> done) {
    auto promise = std::make_shared<QPromise<QImage>>();
    // The watcher is the receiver's child: when the receiver goes, so does the connection.
    auto* watcher = new QFutureWatcher<QImage>(receiver);
    QObject::connect(watcher, &QFutureWatcher<QImage>::finished, receiver, [watcher, done = std::move(done)] {
        const QImage image = watcher->future().resultCount() > 0 ? watcher->future().result() : QImage();
        watcher->deleteLater();
        done(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    });
    watcher->setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start([promise, path, box] {
        promise->addResult(scaled_image(path, box));
        promise->finish();
    });
}

} // namespace tarn::image_preview
