#!/usr/bin/env bash
# The main job on a small generated example: 5000 random vectors of
# dimension 32 are written as .npy, built into an index, and row 42 is
# queried back (it finds itself first). Installs and builds first: the
# library and the program, everything `cmake --install build/release` puts
# under a prefix (the tests are left to scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target lirndb_storage lirndb-bulk
bulk=./build/release/lirndb-tools/lirndb-bulk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 scripts/gen_vectors.py "$work/vectors.npy" 5000 32 --query 42 "$work/query.f32"
"$bulk" build-index --input "$work/vectors.npy" --output "$work/vectors.idx"
"$bulk" info --index "$work/vectors.idx"
"$bulk" query --index "$work/vectors.idx" --query "$work/query.f32" -k 5
