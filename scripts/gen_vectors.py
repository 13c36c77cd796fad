#!/usr/bin/env python3
"""Writes a .npy file of random float32 vectors (version 1.0, C order).

Usage: gen_vectors.py OUT.npy N DIM [--seed S] [--query ROW QUERY.f32]
                      [--clusters K [--sigma S]] [--holdout Q HOLDOUT.npy]

Values are uniform in [-1, 1). With --clusters, rows are drawn from a
mixture of K Gaussians whose centres are uniform in [-1, 1)^DIM, each with
spread SIGMA (default 0.25) per coordinate. With --holdout, Q more rows of
the same distribution are written to HOLDOUT.npy (queries that are not in
the data). With --query, row ROW is also written as a raw little-endian
float32 file, ready for `lirndb-bulk query`. Standard library only.
"""
import argparse
import random
import struct
import sys
from array import array


def npy_header(n, dim):
    text = "{'descr': '<f4', 'fortran_order': False, 'shape': (%d, %d), }" % (n, dim)
    # Magic (6) + version (2) + length (2) + header + newline, padded to 64.
    pad = 64 - (10 + len(text) + 1) % 64
    text += " " * pad + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode("latin1")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("n", type=int)
    p.add_argument("dim", type=int)
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--query", nargs=2, metavar=("ROW", "FILE"))
    p.add_argument("--clusters", type=int, default=0)
    p.add_argument("--sigma", type=float, default=0.25)
    p.add_argument("--holdout", nargs=2, metavar=("Q", "FILE"))
    a = p.parse_args()
    if a.n < 0 or a.dim < 1 or a.clusters < 0:
        sys.exit("n must be >= 0, dim >= 1 and clusters >= 0")
    rng = random.Random(a.seed)
    if a.clusters:
        centres = [[rng.random() * 2.0 - 1.0 for _ in range(a.dim)] for _ in range(a.clusters)]

    def rows_of(count):
        if not a.clusters:
            return array("f", (rng.random() * 2.0 - 1.0 for _ in range(count * a.dim)))
        out = array("f")
        for _ in range(count):
            c = centres[rng.randrange(a.clusters)]
            out.extend(x + rng.gauss(0.0, a.sigma) for x in c)
        return out

    def write_rows(path, n, query_row=-1):
        with open(path, "wb") as f:
            f.write(npy_header(n, a.dim))
            chunk = max(1, 65536 // a.dim)
            for start in range(0, n, chunk):
                rows = min(chunk, n - start)
                vals = rows_of(rows)
                if sys.byteorder != "little":
                    vals.byteswap()
                if start <= query_row < start + rows:
                    off = (query_row - start) * a.dim
                    with open(a.query[1], "wb") as q:
                        q.write(vals[off:off + a.dim].tobytes())
                f.write(vals.tobytes())

    write_rows(a.out, a.n, int(a.query[0]) if a.query else -1)
    if a.holdout:
        write_rows(a.holdout[1], int(a.holdout[0]))


if __name__ == "__main__":
    main()
