#pragma once

// File-system steps that must never reach outside the data folder.

#include <QString>

namespace tarn::fs {

// True when `path` itself is a symbolic link or a Windows junction (whatever it points to).
bool is_link(const QString& path);

// Removes the tree at `path`. A link or junction, at the top or anywhere below, is removed as a
// link and never followed, so a folder that points elsewhere loses nothing but the link.
// Returns false when something could not be removed (what could not be removed stays);
// a missing path counts as removed.
bool remove_tree(const QString& path);

} // namespace tarn::fs
