#!/usr/bin/env python3
"""Writes a .npy file of random float32 vectors (version 1.0, C order).

Usage: gen_vectors.py OUT.npy N DIM [--seed S] [--query ROW QUERY.f32]

Values are uniform in [-1, 1). With --query, row ROW is also written as a
raw little-endian float32 file, ready for `lirndb-bulk query`. Standard
library only.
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
    a = p.parse_args()
    if a.n < 0 or a.dim < 1:
        sys.exit("n must be >= 0 and dim >= 1")
    rng = random.Random(a.seed)
    query_row = int(a.query[0]) if a.query else -1
    with open(a.out, "wb") as f:
        f.write(npy_header(a.n, a.dim))
        chunk = max(1, 65536 // a.dim)
        for start in range(0, a.n, chunk):
            rows = min(chunk, a.n - start)
            vals = array("f", (rng.random() * 2.0 - 1.0 for _ in range(rows * a.dim)))
            if sys.byteorder != "little":
                vals.byteswap()
            if start <= query_row < start + rows:
                off = (query_row - start) * a.dim
                with open(a.query[1], "wb") as q:
                    q.write(vals[off:off + a.dim].tobytes())
            f.write(vals.tobytes())


if __name__ == "__main__":
    main()
