#!/usr/bin/env bash
# Builds the libFuzzer preset (clang) and fuzzes every target for a fixed time,
# starting from its saved inputs in fuzz/corpus/<name>/.
#   scripts/fuzz.sh                    every target, 20 s each
#   scripts/fuzz.sh 600 kv_batch       the named targets, 600 s each
# The saved corpus is only read: libFuzzer writes the inputs it finds into the
# first corpus directory, which is a scratch directory outside the tree. A
# finding stops the script with the target's log and keeps the scratch
# directory (its path is printed) with the crashing input in it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
seconds="${1:-20}"
shift || true
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/lirndb-fuzz.XXXXXX")"
for t in "${targets[@]}"; do
  bin="$repo/build/fuzz/fuzz/fuzz_$t"
  mkdir -p "$scratch/$t/new"
  # Run from the scratch directory so nothing a target writes lands in the tree.
  if ! (cd "$scratch/$t" &&
        "$bin" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
               -artifact_prefix="$scratch/$t/" new "$repo/fuzz/corpus/$t" >log 2>&1); then
    cat "$scratch/$t/log"
    echo "fuzz_$t: finding; inputs and log kept in $scratch/$t" >&2
    exit 1
  fi
  # One summary line: total runs, coverage and features at the end.
  runs="$(grep -o '^stat::number_of_executed_units: *[0-9]*' "$scratch/$t/log" | grep -o '[0-9]*$')"
  last="$(grep -E '^#[0-9]+' "$scratch/$t/log" | tail -n 1)"
  echo "fuzz_$t: ${seconds}s, runs ${runs:-?}; ${last}"
done
rm -rf "$scratch"
