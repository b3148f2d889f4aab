#include "core/fs_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFs, "tarn.core.fs_util")

namespace tarn::fs {

namespace {

// A link to a folder is a directory entry on Windows (RemoveDirectory) and a file elsewhere.
bool remove_link(const QString& path) {
    return QFile::remove(path) || QDir().rmdir(path);
}

bool remove_entry(const QFileInfo& info) {
    const QString path = info.filePath();
    if (info.isSymLink() || info.isJunction())
        return remove_link(path);
    if (!info.isDir()) {
        if (QFile::remove(path))
            return true;
        // A read-only file (Windows) refuses removal until it is made writable.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOwner);
        return QFile::remove(path);
    }
    bool ok = true;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries)
        ok = remove_entry(entry) && ok;
    return QDir().rmdir(path) && ok;
}

} // namespace

bool is_link(const QString& path) {
    const QFileInfo info(path);
    return info.isSymLink() || info.isJunction();
}

bool remove_tree(const QString& path) {
    if (path.isEmpty())
        return true;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    const bool ok = remove_entry(info);
    if (!ok)
        qCWarning(lcFs).noquote() << QStringLiteral("未能完全删除：%1").arg(QDir::toNativeSeparators(path));
    return ok;
}

} // namespace tarn::fs
