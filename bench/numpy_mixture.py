#!/usr/bin/python3
"""Writes the scale benchmark's second data set, drawn with numpy.

A Gaussian mixture of 100 clusters in 128 dimensions: centres N(0, 1) x 3,
each point its centre plus N(0, 1) noise, the cluster of each point uniform.
One PCG64 generator, seed 20261216, draws the centres, then the base rows
(clusters, then noise), then the queries (the same way). Cluster centres lie
about 48 apart and points about 16 from their centre, so under cosine the
clusters are well apart and a graph must keep its links between them.

Usage: numpy_mixture.py N Q DIR
Writes DIR/numpy-mixture-{N}x128-q{Q}.f32 (N base rows then Q query rows,
float32, row after row) and DIR/numpy-labels-{N}x128-q{Q}.u32 (the cluster of
each base row), the files LIRNDB_BENCH_SET=numpy reads.
"""
import os
import sys

import numpy as np

DIM, CLUSTERS, SEED = 128, 100, 20261216


def draw(rng, centres, count):
    labels = rng.integers(0, CLUSTERS, size=count)
    rows = centres[labels] + rng.standard_normal((count, DIM))
    return rows.astype(np.float32), labels.astype(np.uint32)


def main():
    n, q, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = np.random.Generator(np.random.PCG64(SEED))
    centres = rng.standard_normal((CLUSTERS, DIM)) * 3.0
    base, labels = draw(rng, centres, n)
    queries, _ = draw(rng, centres, q)
    os.makedirs(out, exist_ok=True)
    tag = f"{n}x{DIM}-q{q}"
    with open(os.path.join(out, f"numpy-mixture-{tag}.f32"), "wb") as f:
        base.tofile(f)
        queries.tofile(f)
    labels.tofile(os.path.join(out, f"numpy-labels-{tag}.u32"))


if __name__ == "__main__":
    main()
