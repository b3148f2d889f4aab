#!/usr/bin/env bash
# Adds Qt's WebP image plugin (qwebp.dll) to a MinGW-w64 Qt 6.4.2 made by build-qt.sh, from
# Debian's qt6-imageformats 6.4.2 source package. Qt bundles libwebp in that source; it is built
# into the plugin, so the plugin needs nothing beside Qt. qtbase is not touched.
#
# Usage (as root, Debian 12 "bookworm"):
#   build-qt-imageformats.sh QTPREFIX [WORKDIR]
#     QTPREFIX  the Windows Qt (its plugins/imageformats receives qwebp.dll)
#     WORKDIR   sources and build tree (default: QTPREFIX.imageformats-work); can be deleted
#   Environment: JOBS (default 2), SKIP_APT=1 to skip the source download (WORKDIR/dl must hold it).
# About 1 minute on 2 cores.
set -euo pipefail

QT=${1:?usage: build-qt-imageformats.sh QTPREFIX [WORKDIR]}
QT=$(cd "$QT" && pwd)
WORK=${2:-$QT.imageformats-work}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
JOBS=${JOBS:-2}
HERE=$(cd "$(dirname "$0")" && pwd)
VERSION=6.4.2-1
[ -f "$QT/lib/cmake/Qt6/qt.toolchain.cmake" ] || { echo "$QT 不是 MinGW 版 Qt 的安装目录" >&2; exit 1; }

# Debian's source package, with a deb-src entry only for this download.
if [ ! -d "$WORK/src" ]; then
  if [ "${SKIP_APT:-0}" != 1 ]; then
    SRCLIST=/etc/apt/sources.list.d/zz-build-qt-imageformats-src.sources
    trap 'rm -f "$SRCLIST"; apt-get update -qq || true' EXIT
    cat >"$SRCLIST" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update -qq
    # apt-get source and dpkg-source come with dpkg-dev.
    command -v dpkg-source >/dev/null ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dpkg-dev xz-utils >/dev/null
    mkdir -p "$WORK/dl"
    ( cd "$WORK/dl" && apt-get source --download-only "qt6-imageformats=$VERSION" >/dev/null 2>&1 )
    rm -f "$SRCLIST"; trap - EXIT; apt-get update -qq || true
  fi
  ( cd "$WORK/dl" && dpkg-source -x "qt6-imageformats_$VERSION.dsc" "$WORK/src" >/dev/null )
fi
[ -d "$WORK/src/src/3rdparty/libwebp" ] || { echo "qt6-imageformats 源码中没有 libwebp" >&2; exit 1; }

# Only WebP: the other formats of the module are neither offered by the app nor needed.
rm -rf "$WORK/build"
cmake -S "$WORK/src" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$QT/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$HERE/../../cmake/mingw-w64-x86_64.cmake" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DFEATURE_system_webp=OFF -DFEATURE_webp=ON -DFEATURE_tiff=OFF -DFEATURE_jasper=OFF -DFEATURE_mng=OFF \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF >"$WORK/configure.log"
cmake --build "$WORK/build" --parallel "$JOBS" --target QWebpPlugin >"$WORK/build.log"
plugin="$WORK/build/plugins/imageformats/qwebp.dll"
[ -f "$plugin" ] || { echo "未生成 qwebp.dll（见 $WORK/build.log）" >&2; exit 1; }
install -m 0755 "$plugin" "$QT/plugins/imageformats/qwebp.dll"
echo "== qwebp.dll → $QT/plugins/imageformats/"
