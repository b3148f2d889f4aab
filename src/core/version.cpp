/*
 * Reads the version as trimmed UTF-8 text from the VERSION file in the resource folder, giving
 * 0.0.0 when it cannot be opened.
 */
#include "core/version.h"

#include "core/app_paths.h"

#include <QDir>
#include <QFile>

namespace tarn {

QString get_version() {
    return read_version_file(QDir(app_paths::get_resource_dir()).filePath(QStringLiteral("VERSION")));
}

QString read_version_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("0.0.0");
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace tarn
