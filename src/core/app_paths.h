#pragma once

#include <QString>
#include <optional>

namespace tarn::app_paths {

// True when running from an installed (packaged) tree, false in a development run
// from the build tree. TARN_BASE_DIR does not change this.
bool is_packaged();

// Tests of both engine layouts force the kind of run; nullopt restores detection.
void set_packaged_override(std::optional<bool> packaged);

// Packaged: the executable's folder (links resolved). Development: the source root.
// The environment variable TARN_BASE_DIR overrides both.
QString get_base_dir();

// Folder of VERSION and styles.qss: the executable's folder in a packaged run,
// the source root in a development run. TARN_BASE_DIR does not move it.
QString get_resource_dir();

// base/data, creating whichever of data, data/logs, data/media and data/browser_profiles is missing.
QString get_data_dir();

// Same folder without creating anything (for messages and checks).
QString data_dir_path();

} // namespace tarn::app_paths
