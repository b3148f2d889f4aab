#pragma once

// The one reading of a content's `media_paths`: stored as a JSON array of paths, handed around
// decoded. Every reader (the rule check, the run, the pages) goes through it, so a list reads the
// same wherever it is used.

#include <QStringList>
#include <QVariant>

namespace tarn::media_paths {

// The paths of a stored list: strings as written, other values as their JSON text; nulls and
// empty strings are no paths. Anything but a JSON array reads as no media.
QStringList decode(const QString& text);

// The same for a value that may already be decoded (a QStringList or a QVariantList, as the
// stores hand rows out) or still be the stored text; any other value reads as no media.
QStringList from_value(const QVariant& value);

} // namespace tarn::media_paths
