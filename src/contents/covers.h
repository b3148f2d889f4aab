#pragma once

// Cover images of video contents: a 3:4 portrait cover and, for the platforms that take one, a
// 4:3 landscape cover. Copies live in media/cover_<id>, beside the content's media folder, so
// that replacing the media never touches them.

#include <QString>
#include <QStringList>

namespace tarn::covers {

inline const QStringList COVER_EXTS = {QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                       QStringLiteral(".png"), QStringLiteral(".webp")};
inline const QString COVER_FILTER = QStringLiteral("封面图片 (*.jpg *.jpeg *.png *.webp)");

struct Covers {
    QString portrait;  // empty: none
    QString landscape; // empty: none
    bool operator==(const Covers&) const = default;
};

Covers load(qint64 content_id);
// Error text for a cover file that cannot be used, or empty.
QString check_file(const QString& path);
// Makes `sources` the content's covers: new files are copied, a path equal to the stored copy
// keeps it, an empty one removes it. All-or-nothing; throws ContentError.
void set_covers(qint64 content_id, const Covers& sources);
void copy(qint64 from_content_id, qint64 to_content_id);
void remove(qint64 content_id);
QString cover_dir(qint64 content_id);

} // namespace tarn::covers
