#pragma once

// Images the user picks are read at the size they are shown at, never whole: a 48 MP photo decoded
// whole takes hundreds of megabytes and Qt's image limit refuses it, so its preview was blank.

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <functional>

class QObject;

namespace tarn::image_preview {

enum class Check {
    format,  // only whether this computer can decode the file's format at all (images the engine uploads)
    content, // also that the file reads as an image of a size that can be read (images shown here)
};
// Empty when the image passes; otherwise why not, in the user's words (no decoder for its format
// on this computer, not an image, too large to read), naming the file.
QString problem(const QString& path, Check check);

// The image scaled to fit `box` (keeping its ratio, turned as its EXIF says); null when unreadable.
QPixmap scaled(const QString& path, const QSize& box);
// The same as an image; safe on any thread.
QImage scaled_image(const QString& path, const QSize& box);
// Decodes on a pool thread and hands the result to `done` on `receiver`'s thread: a large PNG
// (which cannot be decoded at a smaller size) takes a fifth of a second, too long for the window
// to stand still. Nothing is called once `receiver` is gone.
void scaled_later(const QString& path, const QSize& box, QObject* receiver,
                  std::function<void(const QPixmap&)> done);

} // namespace tarn::image_preview
