/*
 * Works out where resources and data live. Whether the running binary sits inside the build tree
 * decides between the executable's folder and the source tree; TARN_BASE_DIR moves only the base
 * and the data under it, not the resources. get_data_dir creates its folders on demand, while
 * data_dir_path only names the place.
 */
#include "core/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <iterator>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#ifndef TARN_SOURCE_DIR
#define TARN_SOURCE_DIR ""
#endif
#ifndef TARN_BINARY_DIR
#define TARN_BINARY_DIR ""
#endif

namespace tarn::app_paths {

namespace {

// While this holds nullopt, is_packaged judges by the binary's location.
std::optional<bool>& packaged_override() {
    static std::optional<bool> value;
    return value;
}

QString executable_path() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
        // Logging is set up before the application object exists, and asking Qt then only warns.
#ifdef Q_OS_WIN
    wchar_t buffer[32768];
    // A path too long for the buffer is cut and returns the full buffer size, so n must stay below
    // it.
    const DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    return n > 0 && n < std::size(buffer) ? QString::fromWCharArray(buffer, int(n)) : QString();
#else
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#endif
}

QString executable_dir() {
    const QString path = executable_path();
    QFileInfo info(path);
    // Follows symlinks, so a link to the program leads to its real folder.
    const QString resolved = info.canonicalFilePath();
    return QFileInfo(resolved.isEmpty() ? path : resolved).absolutePath();
}

bool inside(const QString& child, const QString& parent) {
    if (parent.isEmpty())
        return false;
    const QString c = QDir::cleanPath(QFileInfo(child).canonicalFilePath());
    const QString p = QDir::cleanPath(QFileInfo(parent).canonicalFilePath());
    // canonicalFilePath is empty for a missing path, so where the build tree does not exist,
    // is_packaged returns true.
    if (c.isEmpty() || p.isEmpty())
        return false;
    // The added slash keeps /src/build2 from counting as inside /src/build.
    return c == p || c.startsWith(p + QLatin1Char('/'));
}

} // namespace

bool is_packaged() {
    if (packaged_override())
        return *packaged_override();
    // A binary still inside the CMake build tree is a development run.
    return !inside(executable_dir(), QStringLiteral(TARN_BINARY_DIR));
}

void set_packaged_override(std::optional<bool> packaged) {
    packaged_override() = packaged;
}

QString get_base_dir() {
    const QString env = qEnvironmentVariable("TARN_BASE_DIR");
    // An empty variable counts as unset; a relative one resolves against the current directory.
    if (!env.isEmpty())
        return QDir(env).absolutePath();
    return get_resource_dir();
}

QString get_resource_dir() {
    if (is_packaged())
        return executable_dir();
    return QDir(QStringLiteral(TARN_SOURCE_DIR)).absolutePath();
}

QString data_dir_path() {
    return QDir(get_base_dir()).filePath(QStringLiteral("data"));
}

QString get_data_dir() {
    const QString data = data_dir_path();
    QDir dir;
    // The empty entry stands for the data folder itself.
    for (const char* sub : {"", "logs", "media", "browser_profiles"}) {
        const QString path = *sub ? QDir(data).filePath(QLatin1String(sub)) : data;
        // Nearly every call finds them all: one look each, and a creation only for what is missing.
        if (!QFileInfo(path).isDir() && !dir.mkpath(path))
            throw std::runtime_error(QStringLiteral("无法创建数据目录：%1").arg(path).toStdString());
    }
    return data;
}

} // namespace tarn::app_paths
