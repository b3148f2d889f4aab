#!/usr/bin/env bash
# Runs every benchmark binary in the build folder, prints their figures as they come, and ends
# with a summary table: one row per figure line, with the target it is measured against.
# A target stated on a heading line ("… (target: …):") applies to the indented lines under it.
set -uo pipefail
build="${1:-build}"
# The history sizes every benchmark that reads bench::scales() measures (bench_data.h): 1×, 10× and
# 100× unless the caller chose others, e.g. TARN_BENCH_SCALES=1,10 for a quicker run. The 100×
# folder (2M tasks / 6M items, 200k accounts, 50k contents, about 2 GB) is seeded on first use
# in about two minutes.
export TARN_BENCH_SCALES="${TARN_BENCH_SCALES:-1,10,100}"
echo "history scales: ${TARN_BENCH_SCALES} (TARN_BENCH_SCALES chooses others)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
failed=()
for b in "$build"/bench/bench_*; do
  # CMake keeps each target's generated sources in a bench_*_autogen folder beside the binaries.
  [ -f "$b" ] && [ -x "$b" ] || continue
  name="$(basename "$b")"
  echo "== $name"
  if ! "$b" 2>&1 | tee "$out/$name.txt"; then
    failed+=("$name")
  fi
done

echo
echo "================================ summary ================================"
printf '%-24s | %-70s | %s\n' "benchmark" "figure" "target"
for f in "$out"/*.txt; do
  name="$(basename "$f" .txt)"
  awk -v name="$name" '
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); gsub(/  +/, " ", s); return s }
    {
      line = $0
      if (match(line, /\(target[^)]*\)/)) {
        target = substr(line, RSTART + 1, RLENGTH - 2)
        sub(/^target:? */, "", target)
        fig = line
        sub(/ *\(target[^)]*\)/, "", fig)
        fig = trim(fig)
        if (fig ~ /:$/) { heading = target; next }   # a heading: its target covers what follows
        printf "%-24s | %-70s | %s\n", name, fig, target
        next
      }
      if (heading != "" && line ~ /^  /) { printf "%-24s | %-70s | %s\n", name, trim(line), heading; next }
      heading = ""
      if (line ~ /[0-9.]+ *(ms|MB|MB\/s|s)( |$|,)/ && line !~ /^(note|fixture|history|accounts):/)
        printf "%-24s | %-70s | %s\n", name, trim(line), "-"
    }' "$f"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks that ended with an error: ${failed[*]}"
  exit 1
fi
