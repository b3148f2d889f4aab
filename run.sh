#!/usr/bin/env bash
# Installs what is missing, builds, and starts 岚帆 Tarn. Arguments go to the application.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
tarn_install_packages
tarn_configure
tarn_build --target tarn tarn-cli

# The application looks for its engine in its base folder, which TARN_BASE_DIR may move.
engine="${TARN_BASE_DIR:-$TARN_ROOT}/engine/social-auto-upload"
if [ ! -f "$engine/sau_cli.py" ]; then
  echo "== 未检测到发布引擎：已在 $engine 安装引擎模拟器（不会连接任何平台）。放入真实引擎即可替换。"
  mkdir -p "$engine"
  cp "$TARN_ROOT/tools/engine_sim/sau_cli.py" "$engine/sau_cli.py"
  cp "$TARN_ROOT/tools/engine_sim/conf.example.py" "$engine/conf.example.py"
  touch "$engine/.tarn_simulator"
fi

app="$TARN_BUILD/src/tarn"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "== 没有图形显示：在 Xvfb 虚拟显示中启动（截图可用 import -window root）。"
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$app" "$@"
fi
exec "$app" "$@"
