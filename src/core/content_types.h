#pragma once

// What a content's type is called on every page and in every message.

#include <QString>

namespace tarn::content_types {

inline constexpr char16_t IMAGE_NOTE[] = u"image_note";
inline constexpr char16_t VIDEO[] = u"video";

// "图文笔记", "视频"; an unknown type is shown as stored.
QString label(const QString& type);

} // namespace tarn::content_types
