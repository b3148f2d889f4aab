# Shared by scripts/windows/*.sh (sourced): where the Windows Qt and the cross build live.
TARN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
TARN_WIN_BUILD="${TARN_WIN_BUILD:-$TARN_ROOT/build-win}"
TARN_WIN_CACHE="${TARN_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarn-windows}"
TARN_SHARED_TOOLCHAINS="${TARN_SHARED_TOOLCHAINS:-$TARN_ROOT/../shared/toolchains}"
TARN_QT_VERSION_DIR=qt-6.4.2-mingw64

TARN_WIN_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  binutils-mingw-w64-x86-64 wine64 wine qt6-base-dev qt6-base-dev-tools qt6-translations-l10n
  cmake ninja-build ccache zip unzip nsis xvfb xauth fonts-noto-cjk fonts-dejavu-core)

tarn_win_install_packages() {
  local missing=()
  for p in "${TARN_WIN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== 安装 Windows 构建依赖：${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Prints the Windows Qt prefix: TARN_QT_MINGW, else the cache (unpacked from the shared prebuilt
# archive when there is one), else a build of Debian's qtbase source package into the cache.
tarn_win_qt() {
  if [ -n "${TARN_QT_MINGW:-}" ]; then
    [ -f "$TARN_QT_MINGW/lib/cmake/Qt6/qt.toolchain.cmake" ] ||
      { echo "TARN_QT_MINGW=$TARN_QT_MINGW 不是 MinGW 版 Qt 的安装目录" >&2; return 1; }
    echo "$TARN_QT_MINGW"; return 0
  fi
  local qt="$TARN_WIN_CACHE/$TARN_QT_VERSION_DIR"
  if [ ! -f "$qt/lib/cmake/Qt6/qt.toolchain.cmake" ]; then
    mkdir -p "$TARN_WIN_CACHE"
    if [ -f "$TARN_SHARED_TOOLCHAINS/$TARN_QT_VERSION_DIR.tar.xz" ]; then
      echo "== 解压预编译 Qt：$TARN_SHARED_TOOLCHAINS/$TARN_QT_VERSION_DIR.tar.xz" >&2
      tar -C "$TARN_WIN_CACHE" -xJf "$TARN_SHARED_TOOLCHAINS/$TARN_QT_VERSION_DIR.tar.xz"
    else
      echo "== 未找到预编译 Qt，从 Debian 源码包构建 qtbase（2 核约 25 分钟）" >&2
      "$TARN_ROOT/scripts/windows/build-qt.sh" "$qt" "$TARN_WIN_CACHE/qt-work" >&2
    fi
  fi
  # WebP covers and images need Qt's imageformats module, which the prebuilt qtbase lacks.
  if [ ! -f "$qt/plugins/imageformats/qwebp.dll" ]; then
    echo "== 构建 Qt 的 WebP 图片插件（Debian 的 qt6-imageformats 源码包，约 1 分钟）" >&2
    # Its source comes from Debian's servers: a machine that cannot reach them still gets a
    # package, whose editor and import then refuse WebP pictures with the reason.
    if ! "$TARN_ROOT/scripts/windows/build-qt-imageformats.sh" "$qt" "$TARN_WIN_CACHE/qt-imageformats-work" >&2; then
      echo "== 警告：WebP 图片插件未能构建，本次安装包不含它（WebP 图片会在选择时被拒绝并说明原因）" >&2
    fi
  fi
  echo "$qt"
}
