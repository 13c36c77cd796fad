#!/usr/bin/env bash
# build-index on N x 128 vectors (M 16, ef_construction 100) beside
# the hnswlib peer (bench_hnswlib_build_peer) on the same file, parameters
# and threads, LIRNDB_BENCH_ROUNDS rounds (default 3) of both, interleaved:
# whole-program wall time and peak RSS from /usr/bin/time, and the save time
# each reports. Then bench_bulk_snapshot_bench on the files of the last
# round: load time of each and recall@10 at ef 128 and 500 on 1000 held-out
# queries of the data's distribution, then the memory of a load in a fresh
# process (bench_snapshot_load_bench: peak and resident RSS, load time) beside
# hnswlib's loadIndex of its file. Medians and
# ratios (ours / hnswlib's) at the end. Then the ordering methods on the
# same shape (bench_ordering_bench) unless LIRNDB_BENCH_ORDERING=0; the
# snapshot rows are left out with LIRNDB_BENCH_SNAPSHOT=0.
#
# Environment: LIRNDB_BENCH_N (default 1000000), LIRNDB_BENCH_CLUSTERS
# (default 100: a Gaussian mixture of that many clusters, spread 0.25; 0:
# uniform in [-1, 1)), LIRNDB_BENCH_THREADS
# (default 6), LIRNDB_BENCH_DIR (scratch directory, default a fresh one under
# /tmp, removed at the end), LIRNDB_BENCH_BEFORE (another tree's lirndb-bulk:
# its build-index runs in each round too, as "before"), LIRNDB_BENCH_WRAP (a
# command each build runs under, e.g. "flock FILE" to keep other fsync
# benchmarks out of its save). Needs the bench preset (scripts/setup.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${LIRNDB_BENCH_N:-1000000}
threads=${LIRNDB_BENCH_THREADS:-6}
rounds=${LIRNDB_BENCH_ROUNDS:-3}
cmake --preset bench >/dev/null
cmake --build --preset bench -j4 --target lirndb-bulk bench_hnswlib_build_peer \
  bench_bulk_snapshot_bench bench_snapshot_load_bench bench_ordering_bench
bulk=./build/bench/lirndb-tools/lirndb-bulk
peer=./build/bench/bench/bench_hnswlib_build_peer
work=${LIRNDB_BENCH_DIR:-$(mktemp -d)}
[ -n "${LIRNDB_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
log="$work/rounds.log"
: >"$log"

echo "== load before: $(uptime)"
clusters=${LIRNDB_BENCH_CLUSTERS:-100}
[ -f "$work/v.npy" ] || python3 scripts/gen_vectors.py "$work/v.npy" "$n" 128 --seed 7 \
  --clusters "$clusters" --holdout 1000 "$work/q.npy"
fmt='%e %M'
read -r -a wrap <<<"${LIRNDB_BENCH_WRAP:-}"
build_ours() { # NAME BINARY OUTPUT
  local out wall_rss save
  out=$(${wrap[@]+"${wrap[@]}"} /usr/bin/time -f "time $fmt" "$2" build-index -i "$work/v.npy" \
    -o "$3" -m 16 --ef-construction 100 --threads "$threads" --quiet 2>&1)
  wall_rss=$(grep '^time ' <<<"$out" | tail -1 | cut -d' ' -f2-)
  save=$(grep -oE '^Saved .* in [0-9.]+s' <<<"$out" | grep -oE '[0-9.]+s$' | tr -d s)
  echo "$1 $wall_rss $save" | tee -a "$log"
}
for r in $(seq "$rounds"); do
  [ -z "${LIRNDB_BENCH_BEFORE:-}" ] || build_ours before "$LIRNDB_BENCH_BEFORE" "$work/before.idx"
  build_ours lirndb "$bulk" "$work/v.idx"
  out=$(${wrap[@]+"${wrap[@]}"} /usr/bin/time -f "time $fmt" "$peer" "$work/v.npy" "$threads" 16 100 \
    "$work/v.hnswlib" 2>&1)
  wall_rss=$(grep '^time ' <<<"$out" | tail -1 | cut -d' ' -f2-)
  save=$(grep -oE 'save [0-9.]+s' <<<"$out" | grep -oE '[0-9.]+')
  echo "hnswlib $wall_rss $save" | tee -a "$log"
done
echo "== load after builds: $(uptime)"
python3 - "$log" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    who, wall, rss, save = line.split()
    rows.setdefault(who, []).append((float(wall), int(rss) / 1024, float(save)))
med = {w: [statistics.median(c) for c in zip(*v)] for w, v in rows.items()}
for i, name in enumerate(["wall s", "peak RSS MiB", "save s"]):
    p = med["hnswlib"][i]
    for who in ("before", "lirndb"):
        if who in med:
            o = med[who][i]
            print(f"{name:13} {who:7} {o:9.2f}  hnswlib {p:9.2f}  ratio {o / p:.2f}")
PY
if [ "${LIRNDB_BENCH_SNAPSHOT:-1}" != 0 ]; then
  LIRNDB_BENCH_QUERIES="$work/q.npy" ${wrap[@]+"${wrap[@]}"} \
    ./build/bench/bench/bench_bulk_snapshot_bench "$work/v.npy" "$work/v.idx" "$work/v.hnswlib"
  ${wrap[@]+"${wrap[@]}"} \
    ./build/bench/bench/bench_snapshot_load_bench "$work/v.idx" "$work/v.hnswlib" 128
fi
if [ "${LIRNDB_BENCH_ORDERING:-1}" != 0 ]; then
  echo "== ordering, $n x 128"
  LIRNDB_BENCH_ORDER_N=$n ./build/bench/bench/bench_ordering_bench
fi
echo "== load after: $(uptime)"
