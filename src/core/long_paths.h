#pragma once

// Paths past Windows' old 260-character limit. Qt's own file classes handle them; SQLite and
// std::filesystem get a path in the form Windows reads at any length ("\\?\C:\…", absolute, with
// backslashes), so a base folder deep in a user's tree works even where the system's
// LongPathsEnabled policy is off. Elsewhere the path is passed as it is.

#include <QByteArray>
#include <QString>

#include <filesystem>

namespace tarn::long_paths {

// The path as std::filesystem should get it.
std::filesystem::path fs_path(const QString& path);
// The path as sqlite3_open_v2 should get it (UTF-8).
QByteArray sqlite_path(const QString& path);
// The Windows form ("\\?\…") of a long absolute path, else the path with native separators.
QString native(const QString& path);

} // namespace tarn::long_paths
