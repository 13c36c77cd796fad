#!/usr/bin/env bash
# build-index on N x 128 random vectors (M 16, ef_construction 100) at 8 and
# at 2 threads, each beside the hnswlib peer (bench_hnswlib_build_peer) on
# the same file, parameters and threads: whole-program wall time and peak
# RSS from /usr/bin/time. Then the snapshot's save rate (as build-index
# reports it) and load rate (`info`, which loads the whole file), and the
# ordering methods on the same shape (bench_ordering_bench).
#
# Environment: LIRNDB_BENCH_N (default 1000000), LIRNDB_BENCH_DIR (scratch
# directory, default a fresh one under /tmp, removed at the end).
# Needs the bench preset (scripts/setup.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${LIRNDB_BENCH_N:-1000000}
cmake --preset bench >/dev/null
cmake --build --preset bench -j4 --target lirndb-bulk bench_hnswlib_build_peer bench_ordering_bench
bulk=./build/bench/lirndb-tools/lirndb-bulk
peer=./build/bench/bench/bench_hnswlib_build_peer
work=${LIRNDB_BENCH_DIR:-$(mktemp -d)}
[ -n "${LIRNDB_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

echo "== load before: $(uptime)"
[ -f "$work/v.npy" ] || python3 scripts/gen_vectors.py "$work/v.npy" "$n" 128 --seed 7
fmt='%e s wall, %M KB peak RSS'
for threads in 8 2; do
  echo "== lirndb-bulk build-index, $threads threads"
  /usr/bin/time -f "lirndb-bulk: $fmt" "$bulk" build-index -i "$work/v.npy" -o "$work/v.idx" \
    -m 16 --ef-construction 100 --threads "$threads" --quiet 2>&1 |
    grep -E "^(Saved|lirndb-bulk:)|Time:|Throughput:"
  echo "== hnswlib peer, $threads threads"
  /usr/bin/time -f "hnswlib: $fmt" "$peer" "$work/v.npy" "$threads" 16 100 "$work/v.hnswlib" 2>&1
done
size=$(stat -c %s "$work/v.idx")
start=$(date +%s.%N)
"$bulk" info -i "$work/v.idx" 2>/dev/null
end=$(date +%s.%N)
python3 -c "import sys; s=$size/1048576; t=$end-$start; print(f'load (info): {s:.1f} MB in {t:.2f}s ({s/t:.0f} MB/s)')"
echo "== ordering, $n x 128"
LIRNDB_BENCH_ORDER_N=$n ./build/bench/bench/bench_ordering_bench
echo "== load after: $(uptime)"
