#!/usr/bin/env bash
# Smoke test of the portable zip: unpack it into an empty folder, start tarn.exe --selfcheck under
# Wine on a virtual X display, and require exit status 0 and the data folder created beside the exe.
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

dir=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir"
app="$dir/tarn/tarn.exe"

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
