/*
 * Deletes folder trees without following links and waits out short file locks on Windows.
 * remove_tree filters out empty and missing paths, then remove_entry works depth first, handing
 * links to remove_link and retrying plain files through retry_while_locked. After each failed step
 * that helper asks is_locked whether waiting makes sense.
 */
#include "core/fs_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

Q_LOGGING_CATEGORY(lcFs, "tarn.core.fs_util")

namespace tarn::fs {

bool retry_while_locked(const QStringList& paths, const std::function<bool()>& step);

namespace {

// A link to a folder is a directory entry on Windows (RemoveDirectory) and a file elsewhere.
bool remove_link(const QString& path) {
    return QFile::remove(path) || QDir().rmdir(path);
}

bool remove_entry(const QFileInfo& info) {
    const QString path = info.filePath();
    // Links are tested before isDir(), which follows them: a link to a folder would otherwise be
    // listed and its target emptied.
    if (info.isSymLink() || info.isJunction())
        return remove_link(path);
    if (!info.isDir()) {
        if (retry_while_locked({path}, [&] { return QFile::remove(path); }))
            return true;
        // A read-only file (Windows) refuses removal until it is made writable.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOwner);
        return QFile::remove(path);
    }
    bool ok = true;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // The call stands before `&& ok`, so one failure does not short-circuit the removal of the
    // remaining entries.
    for (const QFileInfo& entry : entries)
        ok = remove_entry(entry) && ok;
    return QDir().rmdir(path) && ok;
}

} // namespace

bool is_locked(const QString& path) {
#ifdef Q_OS_WIN
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // Backup semantics let the probe open folders too, and full sharing keeps it from blocking
    // other programs.
    HANDLE h =
        CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
#else
    Q_UNUSED(path);
    return false;
#endif
}

bool retry_while_locked(const QStringList& paths, const std::function<bool()>& step) {
    constexpr int RETRIES = 8;
    constexpr unsigned long WAIT_MS = 250;
    for (int attempt = 0;; ++attempt) {
        if (step())
            return true;
        bool held = false;
        for (const QString& p : paths)
            held = held || is_locked(p);
        // Attempts count from 0: at most 9 runs with 8 waits of 250 ms, 2 s of waiting. A failure
        // with nothing held ends at once.
        if (!held || attempt >= RETRIES)
            return false;
        if (attempt == 0)
            qCInfo(lcFs).noquote() << QStringLiteral("文件被其他程序占用，稍后重试：%1")
                                          .arg(QDir::toNativeSeparators(paths.join(QStringLiteral("、"))));
        QThread::msleep(WAIT_MS);
    }
}

bool is_link(const QString& path) {
    const QFileInfo info(path);
    return info.isSymLink() || info.isJunction();
}

bool remove_tree(const QString& path) {
    if (path.isEmpty())
        return true;
    const QFileInfo info(path);
    // exists() follows links, so a dangling link looks missing; isSymLink() makes sure it is still
    // removed.
    if (!info.exists() && !info.isSymLink())
        return true;
    const bool ok = remove_entry(info);
    if (!ok)
        qCWarning(lcFs).noquote() << QStringLiteral("未能完全删除：%1").arg(QDir::toNativeSeparators(path));
    return ok;
}

} // namespace tarn::fs
