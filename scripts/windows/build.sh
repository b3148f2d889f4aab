#!/usr/bin/env bash
# Cross-builds the Windows package on Debian 12 with MinGW-w64: tarn.exe, tarn-cli.exe, the native
# engine simulator and the tests in build-win/, then the portable zip.
#   scripts/windows/build.sh          the zip without an engine (build-win/tarn-<version>-windows-x64.zip)
#                                     and the installer (build-win/tarn-<version>-setup.exe)
#   scripts/windows/build.sh --demo   also a demo zip whose engine/sau_engine holds the native simulator
# Environment: TARN_QT_MINGW (a MinGW Qt 6.4 prefix), TARN_WIN_BUILD (default build-win),
# TARN_WIN_CACHE (default ~/.cache/tarn-windows), TARN_WIN_TESTS=0 to skip the tests,
# TARN_WIN_OPT (default -O2; -O1 compiles faster on a busy machine), TARN_WIN_JOBS (default: all cores).
set -euo pipefail
source "$(dirname "$0")/common.sh"

demo=0
[ "${1:-}" = "--demo" ] && demo=1
tarn_win_install_packages
QT=$(tarn_win_qt)
VERSION=$(tr -d '[:space:]' < "$TARN_ROOT/VERSION")

if [ ! -f "$TARN_WIN_BUILD/build.ninja" ]; then
  cmake -S "$TARN_ROOT" -B "$TARN_WIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$QT/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DQT_CHAINLOAD_TOOLCHAIN_FILE="$TARN_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$QT/deps" \
    -DCMAKE_CXX_FLAGS_RELEASE="${TARN_WIN_OPT:--O2} -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="${TARN_WIN_OPT:--O2} -DNDEBUG" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DTARN_BUILD_BENCH=OFF -DTARN_BUILD_TESTS="$([ "${TARN_WIN_TESTS:-1}" = 0 ] && echo OFF || echo ON)"
fi
cmake --build "$TARN_WIN_BUILD" --parallel "${TARN_WIN_JOBS:-$(nproc)}"

# The package: cmake --install into a clean folder, stripped, zipped with the folder tarn/ inside.
package() { # $1 = zip name, $2 = ON/OFF simulator as engine
  local stage="$TARN_WIN_BUILD/package/$1"
  rm -rf "$stage" && mkdir -p "$stage"
  cmake -DTARN_INSTALL_SIMULATOR="$2" "$TARN_WIN_BUILD" >/dev/null
  cmake --install "$TARN_WIN_BUILD" --prefix "$stage/tarn" >/dev/null
  # The runtime and Qt DLLs come with their symbols; nobody debugs from the zip.
  find "$stage/tarn" -name '*.exe' -o -name '*.dll' | xargs x86_64-w64-mingw32-strip --strip-unneeded
  rm -f "$TARN_WIN_BUILD/$1.zip"
  (cd "$stage" && zip -qr -9 "$TARN_WIN_BUILD/$1.zip" tarn)
  echo "== $TARN_WIN_BUILD/$1.zip ($(du -h "$TARN_WIN_BUILD/$1.zip" | cut -f1))"
}
package "tarn-$VERSION-windows-x64" OFF

# The installer, from the same staged tree as the zip (NSIS: Debian's nsis package).
setup="$TARN_WIN_BUILD/tarn-$VERSION-setup.exe"
rm -f "$setup"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$VERSION" -DSTAGE="$TARN_WIN_BUILD/package/tarn-$VERSION-windows-x64/tarn" \
  -DOUTFILE="$setup" -DICON="$TARN_ROOT/src/ui/icons/tarn.ico" "$TARN_ROOT/packaging/windows/tarn.nsi"
echo "== $setup ($(du -h "$setup" | cut -f1))"
if [ "$demo" = 1 ]; then
  package "tarn-$VERSION-windows-x64-demo" ON
  cmake -DTARN_INSTALL_SIMULATOR=OFF "$TARN_WIN_BUILD" >/dev/null
fi
