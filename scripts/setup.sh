#!/usr/bin/env bash
# Installs what the build needs (Debian 12) and configures the build folder.
# Sourced by run.sh and test.sh; safe to run again: it skips what is done.
set -euo pipefail

TARN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TARN_BUILD="${TARN_BUILD:-$TARN_ROOT/build}"
TARN_BUILD_TYPE="${TARN_BUILD_TYPE:-RelWithDebInfo}"

TARN_PACKAGES=(build-essential cmake ninja-build pkg-config ccache qt6-base-dev libgl-dev libsqlite3-dev
  nlohmann-json3-dev python3 xvfb xauth fonts-noto-cjk qt6-translations-l10n
  qt6-image-formats-plugins)

tarn_install_packages() {
  local missing=()
  for p in "${TARN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "== 安装依赖：${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

tarn_configure() {
  local extra=("$@")
  if [ ! -f "$TARN_BUILD/build.ninja" ] || [ ${#extra[@]} -gt 0 ]; then
    cmake -S "$TARN_ROOT" -B "$TARN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$TARN_BUILD_TYPE" "${extra[@]}"
  fi
}

tarn_build() {
  cmake --build "$TARN_BUILD" --parallel "$(nproc)" "$@"
}
