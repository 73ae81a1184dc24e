#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for a bounded time on a
# copy of its seed corpus. Exits non-zero when a target finds a fault; the
# input that shows it is left in the work folder, whose path is printed.
#
#   fuzz/run.sh [seconds per target, default 30, at most 60]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1 || seconds > 60)); then
  echo "fuzz/run.sh: seconds per target must be 1 to 60, not '$seconds'" >&2
  exit 2
fi

cmake --preset fuzz
cmake --build --preset fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/bmpmerge-fuzz.XXXXXX")
status=0
for target in layout channels; do
  corpus="$work/$target"
  mkdir -p "$corpus" "$work/$target-findings"
  cp fuzz/corpus/"$target"/* "$corpus"/
  echo "== ${target}_fuzzer, ${seconds} s"
  if ! build/fuzz/fuzz/"${target}"_fuzzer -max_total_time="$seconds" -timeout=10 \
      -print_final_stats=1 \
      -artifact_prefix="$work/$target-findings/" "$corpus"; then
    echo "fuzz/run.sh: ${target}_fuzzer found a fault; its input is in $work/$target-findings" >&2
    status=1
  fi
done

if ((status == 0)); then
  rm -rf "$work"
fi
exit "$status"
