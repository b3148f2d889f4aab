/*
 * Turns a stored type into its Chinese label by exact comparison, without normalising case or
 * spaces.
 */
#include "core/content_types.h"

namespace tarn::content_types {

QString label(const QString& type) {
    if (type == QStringView(IMAGE_NOTE))
        return QStringLiteral("图文笔记");
    if (type == QStringView(VIDEO))
        return QStringLiteral("视频");
    return type;
}

} // namespace tarn::content_types
