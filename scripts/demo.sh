#!/usr/bin/env bash
# The main job on a small generated example. Installs and builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target lirndb-bulk
./build/release/lirndb-tools/lirndb-bulk --version
