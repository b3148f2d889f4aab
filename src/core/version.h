#pragma once

#include <QString>

namespace tarn {

// Content of the VERSION file, trimmed; "0.0.0" when it cannot be read. Read anew at every call.
QString get_version();

} // namespace tarn
