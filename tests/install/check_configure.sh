#!/usr/bin/env bash
# Configures the tree as a distribution would, without the presets and
# without the tests: warnings are on but do not stop the build (no -Werror),
# no fuzz replay program is built, and BLAKE3's sources may be named.
#   check_configure.sh <cmake> <generator> <c compiler> <c++ compiler>
set -euo pipefail
cmake=$1 generator=$2 cc=$3 cxx=$4
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/lirndb_configure.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" -S "$source_dir" -B "$work/b" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DLIRNDB_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "plain configure"; }
commands=$work/b/compile_commands.json
grep -F -e "-Wall" "$commands" >/dev/null || fail "a plain configure compiles without -Wall"
if grep -F -e "-Werror" "$commands" >/dev/null; then fail "a plain configure compiles with -Werror"; fi
targets=$("$cmake" --build "$work/b" --target help)
if grep -F fuzz_ <<<"$targets"; then fail "LIRNDB_TESTS=OFF still builds fuzz programs"; fi
grep -F lirndb-bulk <<<"$targets" >/dev/null || fail "no lirndb-bulk target"

# The project's own configure (as the presets set it) stops at a warning.
"$cmake" -S "$source_dir" -B "$work/w" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DLIRNDB_TESTS=OFF -DLIRNDB_WERROR=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/configure_werror.log" 2>&1 ||
  { cat "$work/configure_werror.log"; fail "configure with LIRNDB_WERROR"; }
grep -F -e "-Werror" "$work/w/compile_commands.json" >/dev/null ||
  fail "LIRNDB_WERROR=ON compiles without -Werror"

# LIRNDB_BLAKE3_SOURCE_DIR names BLAKE3's C sources in place of the newest
# Debian copy.
blake3=$(grep -o -m1 -E -e '-isystem [^ ]*blake3[^ ]*/c' "$commands" | cut -d' ' -f2)
[ -f "$blake3/blake3.c" ] || fail "no BLAKE3 sources in the plain configure's commands"
cp -r "$blake3" "$work/blake3-c"
"$cmake" -S "$source_dir" -B "$work/o" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DLIRNDB_TESTS=OFF -DLIRNDB_BLAKE3_SOURCE_DIR="$work/blake3-c" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/configure_blake3.log" 2>&1 ||
  { cat "$work/configure_blake3.log"; fail "configure with LIRNDB_BLAKE3_SOURCE_DIR"; }
grep -F "$work/blake3-c/blake3.c" "$work/o/compile_commands.json" >/dev/null ||
  fail "LIRNDB_BLAKE3_SOURCE_DIR is not where BLAKE3 is compiled from"
if "$cmake" -S "$source_dir" -B "$work/m" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DLIRNDB_TESTS=OFF -DLIRNDB_BLAKE3_SOURCE_DIR="$work/missing" \
  >"$work/configure_missing.log" 2>&1; then
  fail "a LIRNDB_BLAKE3_SOURCE_DIR without sources is accepted"
fi
echo "plain configure: warnings without -Werror, no fuzz programs, BLAKE3 from where it is named"
