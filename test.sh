#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
# TARN_SANITIZE=1 builds and tests with AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
tarn_install_packages

if [ "${TARN_SANITIZE:-0}" = "1" ]; then
  TARN_BUILD="$TARN_ROOT/build-asan"
  TARN_BUILD_TYPE=Debug
  tarn_configure -DTARN_SANITIZE=ON -DTARN_BUILD_BENCH=OFF
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  tarn_configure
fi
tarn_build
cd "$TARN_BUILD"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 "$@"
