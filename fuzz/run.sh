#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time, starting from its corpus in
# fuzz/corpus/<target> (seeds and every crash input ever found, kept as regression cases).
#   fuzz/run.sh [seconds per target, default 60]
# A finding fails the run and leaves the input under build/fuzz/findings/; copy it into
# the target's corpus once the fault is mended.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake --workflow --preset fuzz > "$log" 2>&1 || { cat "$log"; exit 1; }
findings=build/fuzz/findings
mkdir -p "$findings"

status=0
for target in size_text_fuzz piece_name_fuzz names_fuzz; do
  work=$(mktemp -d)
  # New inputs go to the scratch corpus; the checked-in one is only read.
  if build/fuzz/fuzz/$target -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings/$target-" "$work" "fuzz/corpus/$target" \
      > "$work.log" 2>&1; then
    runs=$(grep -o 'number_of_executed_units: [0-9]*' "$work.log" | grep -o '[0-9]*$')
    echo "$target: $runs runs in ${seconds} s, no finding"
  else
    echo "$target: FINDING"
    tail -n 40 "$work.log"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
