#pragma once

// File-system steps that must never reach outside the data folder.

#include <QString>
#include <QStringList>

#include <functional>

namespace tarn::fs {

// True when `path` itself is a symbolic link or a Windows junction (whatever it points to).
bool is_link(const QString& path);

// Removes the tree at `path`. A link or junction, at the top or anywhere below, is removed as a
// link and never followed, so a folder that points elsewhere loses nothing but the link.
// Returns false when something could not be removed (what could not be removed stays);
// a missing path counts as removed.
bool remove_tree(const QString& path);

// True when another program holds `path` without sharing it (Windows: a sharing or lock
// violation); false elsewhere and for a file that is free or missing.
bool is_locked(const QString& path);
// Runs `step` again while it fails and one of `paths` is held by another program, for about 2 s
// (Windows; elsewhere once). Antivirus scans, cloud sync and Explorer previews hold files briefly.
bool retry_while_locked(const QStringList& paths, const std::function<bool()>& step);
// Appended to a refusal when the file was held throughout.
inline const QString LOCKED_HINT =
    QStringLiteral("（文件正被其他程序占用，可能是杀毒软件、网盘同步或资源管理器预览；稍后再试）");

} // namespace tarn::fs
