#!/usr/bin/env bash
# Smoke test of the portable zip: unpack it into an empty folder, start tarn.exe --selfcheck under
# Wine on a virtual X display, and require exit status 0 and the data folder created beside the exe;
# read the exe's resources back; then install, start, upgrade and uninstall the setup silently.
#   scripts/windows/smoke.sh [ZIP] [--screenshot PNG]
#     --screenshot  start it without --selfcheck in a Wine virtual desktop and save the screen
set -euo pipefail
source "$(dirname "$0")/common.sh"

VERSION=$(tr -d '[:space:]' < "$TARN_ROOT/VERSION")
zip="$TARN_WIN_BUILD/tarn-$VERSION-windows-x64.zip"
shot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --screenshot) shot=$(realpath -m "$2"); shift 2 ;;
    *) zip=$1; shift ;;
  esac
done
[ -f "$zip" ] || { echo "找不到安装包：$zip（先运行 scripts/windows/build.sh）" >&2; exit 1; }
export WINEPREFIX="${WINEPREFIX:-$TARN_WIN_CACHE/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i >/dev/null 2>&1 || true; wineserver -w || true; }
# A Wine session started by an earlier call without a display keeps its desktop for a few seconds;
# a program that joins it can create no window. Start from no session.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

dir=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir"
app="$dir/tarn/tarn.exe"
# Every picture format the editor offers has its decoder in the package.
for plugin in qjpeg qgif; do
  [ -f "$dir/tarn/imageformats/$plugin.dll" ] || { echo "zip smoke test FAILED: imageformats/$plugin.dll missing"; exit 1; }
done
# WebP is built from a source fetched from Debian (build-qt-imageformats.sh); without it the app
# refuses WebP pictures, so its absence is said, not fatal.
[ -f "$dir/tarn/imageformats/qwebp.dll" ] ||
  echo "zip smoke test: imageformats/qwebp.dll not in the package (WebP pictures will be refused with the reason)"

if [ -z "$shot" ]; then
  set +e
  env -u TZ timeout -k 10 120 xvfb-run -a -s '-screen 0 1280x800x24' wine "$app" --selfcheck >"$dir/out.txt" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ] || [ ! -f "$dir/tarn/data/tarn.db" ] || [ ! -d "$dir/tarn/data/logs" ]; then
    echo "zip smoke test FAILED: rc=$rc, data folder: $(ls "$dir/tarn/data" 2>&1 | tr '\n' ' ')"
    tail -n 20 "$dir/out.txt"
    exit 1
  fi
  echo "zip smoke test passed: tarn.exe --selfcheck exit 0, data folder beside the exe ($(ls "$dir/tarn/data" | tr '\n' ' '))"

  # What Explorer shows: the icon in every size, the version from VERSION, the manifest.
  python3 "$TARN_ROOT/scripts/windows/pe_resources.py" "$app" >"$dir/res.json"
  python3 - "$dir/res.json" "$VERSION" <<'PY'
import json, sys
res = json.load(open(sys.argv[1])); version = sys.argv[2]
problems = []
if not {16, 32, 48, 256} <= set(res["icon_sizes"]): problems.append("icon sizes %s" % res["icon_sizes"])
for key in ("FileVersion", "ProductVersion"):
    if res["version"].get(key) != version: problems.append("%s=%r" % (key, res["version"].get(key)))
for needle in ("longPathAware", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a", 'level="asInvoker"'):
    if needle not in res["manifest"]: problems.append("manifest without " + needle)
if problems: sys.exit("resources FAILED: " + "; ".join(problems))
print("resources passed: icon %s, version %s, manifest with long paths, Windows 10/11, no elevation" % (res["icon_sizes"], version))
PY

  # The installer: a silent per-user install into a folder with Chinese and a blank, a start,
  # an upgrade that keeps data\, a refusal while the app runs, an uninstall that keeps data\.
  setup="$TARN_WIN_BUILD/tarn-$VERSION-setup.exe"
  [ -f "$setup" ] || { echo "找不到安装程序：$setup" >&2; exit 1; }
  cat >"$dir/setup.sh" <<'SETUP'
set -u
setup=$1; version=$2
win='C:\users\测试 用户\岚帆 Tarn'
unix="$WINEPREFIX/drive_c/users/测试 用户/岚帆 Tarn"
fail() { echo "installer smoke test FAILED: $*"; exit 1; }
# /D takes the rest of the command line, blanks and all, unquoted: only cmd passes it so.
wine cmd /c "$(winepath -w "$setup") /S /D=$win" || fail "silent install exited $?"
[ -f "$unix/tarn.exe" ] && [ -f "$unix/uninstall.exe" ] && [ -f "$unix/platforms/qwindows.dll" ] || fail "files missing after install"
lnk=$(find "$WINEPREFIX/drive_c/users" -name '岚帆 Tarn.lnk' -path '*Start Menu*' | head -n 1)
[ -n "$lnk" ] || fail "no Start-menu entry"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarn' /v DisplayVersion 2>/dev/null | grep -q "$version" || fail "no uninstall entry with version $version"
env -u TZ timeout -k 10 120 wine "$unix/tarn.exe" --selfcheck >/dev/null 2>&1 || fail "installed tarn.exe --selfcheck exited $?"
[ -f "$unix/data/tarn.db" ] || fail "no data folder beside the installed exe"
echo kept >"$unix/data/keep.txt"
wine "$setup" /S || fail "upgrade exited $?"
[ -f "$unix/data/keep.txt" ] && [ -f "$unix/data/tarn.db" ] || fail "upgrade touched data"
( env -u TZ wine "$unix/tarn.exe" >/dev/null 2>&1 & )
for _ in $(seq 1 60); do [ -f "$unix/data/tarn.lock" ] && break; sleep 1; done
sleep 3
wine "$setup" /S; rc=$?
[ "$rc" -ne 0 ] || fail "an upgrade while the app runs was not refused"
wineserver -k; wineserver -w
wine cmd /c "cd /d $win && uninstall.exe /S _?=$win" || fail "uninstall exited $?"
[ ! -f "$unix/tarn.exe" ] && [ ! -f "$unix/platforms/qwindows.dll" ] || fail "program files left after uninstall"
[ -f "$unix/data/keep.txt" ] && [ -f "$unix/data/tarn.db" ] || fail "uninstall removed data without being asked"
[ ! -e "$lnk" ] || fail "Start-menu entry left after uninstall"
! wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarn' >/dev/null 2>&1 || fail "uninstall entry left"
rm -rf "$unix"
echo "installer smoke test passed: silent per-user install, Start-menu entry, --selfcheck, upgrade keeps data, refused while running (exit $rc), uninstall keeps data"
SETUP
  xvfb-run -a -s '-screen 0 1280x800x24' bash "$dir/setup.sh" "$setup" "$VERSION" || exit 1
  exit 0
fi

# Screenshot: the main window inside a Wine virtual desktop on a private Xvfb display.
mkdir -p "$(dirname "$shot")"
cat >"$dir/shot.sh" <<SHOT
set -e
( env -u TZ wine explorer /desktop=tarn,1280x800 "$app" >"$dir/out.txt" 2>&1 & )
sleep \${TARN_SHOT_WAIT:-25}
import -display "\$DISPLAY" -window root "$shot"
SHOT
xvfb-run -a -s '-screen 0 1280x800x24' bash "$dir/shot.sh"
echo "screenshot: $shot"
