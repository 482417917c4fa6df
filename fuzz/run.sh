#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, starting from its corpus (seeds and every
# crash input ever found, kept as regression cases):
#   fuzz/run.sh <target binary> <corpus> <seconds> <findings directory>
# A finding fails the run and leaves the input in the findings directory; copy it into
# the target's corpus once the fault is mended.
set -euo pipefail
target=$1 corpus=$2 seconds=$3 findings=$4
mkdir -p "$findings"
work=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$work" "$log"' EXIT
name=$(basename "$target")
# New inputs go to the scratch corpus; the checked-in one is only read.
if "$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" "$work" "$corpus" > "$log" 2>&1; then
  runs=$(grep -o 'number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$')
  echo "$name: $runs runs in ${seconds} s, no finding"
else
  echo "$name: FINDING"
  tail -n 40 "$log"
  exit 1
fi
