#!/usr/bin/env bash
# Runs every Windows test program of build-win/ under wine64, offscreen, one after another, against
# the native engine simulator, and prints one line per program and a "N passed, N failed,
# N skipped" summary. Exit status 0 only when every program ran to its end without a failure.
#   scripts/windows/test.sh [--build] [name-regex]
#     --build     run scripts/windows/build.sh first
#     name-regex  only the test programs whose name matches (grep -E)
# Logs: build-win/wine-tests/<name>.txt (Qt Test's own log), .stdout, .stderr.
set -euo pipefail
source "$(dirname "$0")/common.sh"

if [ "${1:-}" = "--build" ]; then
  "$TARN_ROOT/scripts/windows/build.sh"
  shift
fi
filter=${1:-.}
tarn_win_install_packages
QT=$(tarn_win_qt)
OUT="$TARN_WIN_BUILD/wine-tests"
mkdir -p "$OUT"

# With a display Wine gives a console its window; the CREATE_NO_WINDOW test needs one to tell the
# flag apart (Qt itself stays offscreen). Without Xvfb that test skips and says why. The display
# comes before the first Wine call (wineboot, winepath): a Wine session started without one keeps
# no display for the programs that join it.
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  rm -f "$OUT/.display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$OUT/.display" >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
  trap 'exit 143' TERM INT # a time budget running out still ends the display
  for _ in $(seq 50); do [ -s "$OUT/.display" ] && break; sleep 0.1; done
  [ -s "$OUT/.display" ] && export DISPLAY=":$(tr -d '[:space:]' < "$OUT/.display")"
fi

# One Wine prefix for all runs; made once (wineboot takes ~20 s).
export WINEPREFIX="${WINEPREFIX:-$TARN_WIN_CACHE/wineprefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A session left by an earlier call (without this display) must not be joined.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== 初始化 Wine 前缀：$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi

# The offscreen platform on Windows reads fonts only from QT_QPA_FONTDIR.
FONTS="$TARN_WIN_CACHE/fonts"
if [ ! -d "$FONTS" ]; then
  mkdir -p "$FONTS"
  for f in /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc; do
    [ -f "$f" ] && ln -sf "$f" "$FONTS/"
  done
fi

# Qt's Chinese texts sit beside the programs, as in the zip (the Windows Qt has none of its own).
mkdir -p "$TARN_WIN_BUILD/tests/translations"
cp -f /usr/share/qt6/translations/qtbase_zh_CN.qm "$TARN_WIN_BUILD/tests/translations/"

# DLL search: Qt's bin and plugins, the MinGW runtime.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
pthread_dir=$(dirname "$(readlink -f "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")")
winpath() { winepath -w "$1" 2>/dev/null; }
export WINEPATH="$(winpath "$QT/bin");$(winpath "$gcc_dir");$(winpath "$pthread_dir")"

pass=0; fail=0; skip=0; broken=(); exit_hangs=()
SECONDS=0
for exe in "$TARN_WIN_BUILD"/tests/test_*.exe; do
  n=$(basename "$exe" .exe)
  echo "$n" | grep -Eq -- "$filter" || continue
  start=$SECONDS
  # Wine passes host variables named QT_* to no Windows program; WINEQT_X arrives as QT_X.
  # TZ stays unset: the Windows C runtime misreads zone names such as Asia/Shanghai.
  rm -f "$OUT/$n.txt"
  set +e
  env -u TZ WINEQT_QPA_PLATFORM=offscreen WINEQT_LOGGING_RULES='qt.qpa.*=false' \
    WINEQT_QPA_FONTDIR="$(winpath "$FONTS")" WINEQT_PLUGIN_PATH="$(winpath "$QT/plugins")" \
    WINEQT_FORCE_STDERR_LOGGING=1 LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    timeout -k 10 "${TEST_TIMEOUT:-300}" wine "$exe" -o "$OUT/$n.txt,txt" >"$OUT/$n.stdout" 2>"$OUT/$n.stderr" &
  run=$!
  # A program whose log is complete but that does not end: ExitProcess ends the other threads
  # first, and libstdc++-6.dll's DLL_PROCESS_DETACH then waits for a winpthreads lock that one of
  # them may have held (README, Windows). tarn.exe and test_ui_settings_page end without that
  # detach; any other test program can still meet it. It is ended after a grace time instead of
  # the whole budget, and named below; its rows count as they were reported.
  finished_at=""; hung=0
  while kill -0 "$run" 2>/dev/null; do
    sleep 0.5
    if [ -z "$finished_at" ] && grep -aq '^\*\*\*\*\*\*\*\*\* Finished testing' "$OUT/$n.txt" 2>/dev/null; then
      finished_at=$SECONDS
    fi
    if [ -n "$finished_at" ] && [ $((SECONDS - finished_at)) -ge "${EXIT_GRACE:-20}" ]; then
      hung=1; kill -TERM "$run" 2>/dev/null; break
    fi
  done
  wait "$run"
  rc=$?
  set -e
  tot=$(grep -a '^Totals' "$OUT/$n.txt" 2>/dev/null | tail -1 || true)
  printf '%-32s rc=%-4s %4ss  %s%s\n' "$n" "$rc" "$((SECONDS - start))" "${tot:-no totals}" \
    "$([ "$hung" = 1 ] && echo "  (finished, then hung at exit: ended)")"
  if [ -n "$tot" ]; then
    read -r _ p _ f _ s _ <<<"$(echo "$tot" | tr -d ',')"
    pass=$((pass + p)); fail=$((fail + f)); skip=$((skip + s))
    if [ "$hung" = 1 ]; then
      exit_hangs+=("$n")
      [ "$f" -gt 0 ] && broken+=("$n")
    elif [ "$f" -gt 0 ] || [ "$rc" -ne 0 ]; then
      broken+=("$n")
    fi
  else
    fail=$((fail + 1)); broken+=("$n")
  fi
done
wineserver -k >/dev/null 2>&1 || true
echo "Windows (Wine): $pass passed, $fail failed, $skip skipped in ${SECONDS}s"
[ ${#exit_hangs[@]} -eq 0 ] || echo "finished every row, then hung at exit under Wine (ended): ${exit_hangs[*]}"
if [ ${#broken[@]} -gt 0 ]; then
  echo "failing programs: ${broken[*]} (logs in $OUT)"
  exit 1
fi
