#!/usr/bin/env python3
"""Writes the expected manifest texts that backup_manifest_test.cpp compares
against. Run once from the repository root; the outputs are committed and the
tests never run Python.

    python3 tests/storage/data/manifest_golden.py
"""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))

U64_MAX = 2**64 - 1

CASES = {
    "plain": dict(
        timestamp_us=1765790000123456,
        created_at="2025-12-15T09:13:20.123456+00:00",
        size_bytes=20480,
        file_count=3,
        database_version="2.0.4",
        checksum="e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        source_path="/var/lib/app/db",
    ),
    # Escapes the writer must produce: quotes, backslashes, control
    # characters; non-ASCII text stays raw UTF-8.
    "escapes": dict(
        timestamp_us=U64_MAX,
        created_at="2025-06-01T12:00:00+02:00",
        size_bytes=0,
        file_count=U64_MAX,
        database_version='quote " backslash \\ slash /',
        checksum="tab\tnl\ncr\rbs\bff\f nul\x00 unit\x1f del\x7f",
        source_path="/données/日本/🙂 é",
    ),
}

# Source path bytes that are not UTF-8: the writer puts U+FFFD for each
# maximal ill-formed subsequence, which is what Python's "replace" does.
LOSSY_BYTES = b"/db/\xff\xc3(\xe6\x97x\xf0\x9f\x99\xed\xa0\x80end"
CASES["lossy"] = dict(CASES["plain"], source_path=LOSSY_BYTES.decode("utf-8", errors="replace"))

for name, meta in CASES.items():
    text = json.dumps(meta, indent=2, ensure_ascii=False)
    with open(os.path.join(HERE, "manifest_%s.json" % name), "wb") as f:
        f.write(text.encode("utf-8"))
