#!/usr/bin/env bash
# Installs the dependencies, builds one preset and runs its tests.
#   scripts/test.sh            Release build, every test (slow ones included)
#   scripts/test.sh asan       ASan+UBSan build, every test but the slow ones
#   scripts/test.sh tsan       ThreadSanitizer build, every test but the slow ones
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
bash scripts/setup.sh
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
