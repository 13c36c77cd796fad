#!/usr/bin/env bash
# Fails when liblirndb_storage.so exports a symbol outside lirndb_* / hnsw_*.
set -euo pipefail
lib="$1"
[ -f "$lib" ] || { echo "no such library: $lib"; exit 1; }
# Defined dynamic symbols; the version node LIRNDB/whatever entries are type A.
syms=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sed 's/@.*//')
bad=$(printf '%s\n' "$syms" | grep -v -E '^(lirndb_|hnsw_)' | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "symbols exported outside lirndb_* / hnsw_*:"
  printf '%s\n' "$bad"
  exit 1
fi
count=$(printf '%s\n' "$syms" | grep -c -E '^(lirndb_|hnsw_)' || true)
echo "exports ok: $count lirndb_/hnsw_ symbols, nothing else"
