#pragma once

#include <QString>

namespace tarn {

// Content of the VERSION file in the resource folder, trimmed; "0.0.0" when it cannot be read.
// Read anew at every call.
QString get_version();

// The same rule for a given file.
QString read_version_file(const QString& path);

} // namespace tarn
