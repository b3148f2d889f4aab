#pragma once

// A content's own title, body and topics for single platforms. An empty field means the
// content's common text; a platform with nothing of its own has no row.

#include "core/row.h"

#include <QMap>
#include <QString>

namespace tarn::platform_texts {

struct Text {
    QString title, body, tags;
    bool empty() const { return title.trimmed().isEmpty() && body.isEmpty() && tags.trimmed().isEmpty(); }
    bool operator==(const Text&) const = default;
};
using Texts = QMap<QString, Text>; // platform key -> text

Texts load(qint64 content_id);
// Replaces every platform text of the content; empty texts are dropped. Throws ContentError.
void save(qint64 content_id, const Texts& texts);
void copy(qint64 from_content_id, qint64 to_content_id);

// The content row with the platform's own title, body and tags in place of the common ones
// where given. Rows without an id (not stored yet) come back unchanged.
Row for_platform(const Row& content, const QString& platform);
Row for_platform(const Row& content, const QString& platform, const Texts& texts);

} // namespace tarn::platform_texts
