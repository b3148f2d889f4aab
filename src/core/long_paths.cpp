#include "core/long_paths.h"

#include <QDir>
#include <QFileInfo>

namespace tarn::long_paths {

namespace {

// CreateDirectory already refuses 248 characters (room for an 8.3 file name).
constexpr qsizetype SHORT_ENOUGH = 240;

} // namespace

QString native(const QString& path) {
#ifdef Q_OS_WIN
    if (path.size() < SHORT_ENOUGH || path.startsWith(QLatin1String("\\\\?\\")) ||
        path.startsWith(QLatin1String("//?/")))
        return QDir::toNativeSeparators(path);
    // The verbatim form takes no "." or ".." and no forward slashes.
    const QString absolute = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (absolute.startsWith(QLatin1String("\\\\")))
        return QStringLiteral("\\\\?\\UNC\\") + absolute.mid(2);
    return QStringLiteral("\\\\?\\") + absolute;
#else
    return path;
#endif
}

std::filesystem::path fs_path(const QString& path) {
    return std::filesystem::path(native(path).toStdU16String());
}

QByteArray sqlite_path(const QString& path) {
    return native(path).toUtf8();
}

} // namespace tarn::long_paths
