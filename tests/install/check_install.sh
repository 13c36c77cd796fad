#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a project outside
# this tree would: the C11 program in consumer/ is built once with pkg-config
# and once as a CMake project with find_package(LirnDB), and each build runs
# against the installed library. Also checks the installed library's file,
# soname and links, that it exports exactly the functions its two installed
# headers declare, the installed program's version, that each install
# component installs its own share of the files, and the prefix lirndb.pc
# gives for a prefix of its own and for a system one.
#   check_install.sh <build dir> <cmake> <generator> <c compiler> <config>
#                    <version> <bindir> <libdir> <includedir>
# (the last three relative to the prefix, as GNUInstallDirs gives them).
set -euo pipefail
build=$(cd "$1" && pwd)
cmake=$2 generator=$3 cc=$4 config=$5 version=$6
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
major=${version%%.*}
work=$(mktemp -d "${TMPDIR:-/tmp}/lirndb_install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
bindir=$prefix/$7 libdir=$prefix/$8 includedir=$prefix/$9

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Fails when a text names the source or the build tree.
outside_tree() {
  if grep -F -e "$source_dir" -e "$build" <<<"$2" >/dev/null; then
    fail "$1 refers to the source or build tree: $2"
  fi
}

# Only the prefix may serve headers, libraries and packages.
unset CPATH C_INCLUDE_PATH LIBRARY_PATH LD_LIBRARY_PATH LD_RUN_PATH PKG_CONFIG_PATH \
  PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR CMAKE_PREFIX_PATH LirnDB_DIR LirnDB_ROOT

"$cmake" --install "$build" --config "$config" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }

# Each component alone installs its own files, and together they install
# what the whole install does: Runtime the library and its soname link,
# Development the development link, headers, pkg-config file and CMake
# package, Tools the program.
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$work/all.files"
: >"$work/components.files"
for component in Runtime Development Tools; do
  "$cmake" --install "$build" --config "$config" --prefix "$work/$component" \
    --component "$component" >"$work/install_$component.log" ||
    { cat "$work/install_$component.log"; fail "cmake --install --component $component"; }
  files=$(cd "$work/$component" && find . ! -type d | sed 's|^\./||' | sort)
  case $component in
    Runtime) expected="$8/liblirndb_storage.so.$major
$8/liblirndb_storage.so.$version" ;;
    Development) expected=$(grep -v -e "^$7/" -e "liblirndb_storage\.so\." "$work/all.files") ;;
    Tools) expected="$7/lirndb-bulk" ;;
  esac
  [ "$files" = "$expected" ] || fail "component $component installs
$files
instead of
$expected"
  echo "$files" >>"$work/components.files"
done
sort "$work/components.files" | diff "$work/all.files" - ||
  fail "the components together differ from the whole install"

# The library: real file, soname link, development link; the soname carries
# the major version, and nothing in it points back at the build.
lib=$libdir/liblirndb_storage.so.$version
if [ ! -f "$lib" ] || [ -L "$lib" ]; then fail "$lib is not a file"; fi
[ "$(readlink "$libdir/liblirndb_storage.so.$major")" = "liblirndb_storage.so.$version" ] ||
  fail "liblirndb_storage.so.$major does not link to liblirndb_storage.so.$version"
[ "$(readlink "$libdir/liblirndb_storage.so")" = "liblirndb_storage.so.$major" ] ||
  fail "liblirndb_storage.so does not link to liblirndb_storage.so.$major"
dynamic=$(readelf -d "$lib")
grep -F "(SONAME)" <<<"$dynamic" | grep -F "[liblirndb_storage.so.$major]" >/dev/null ||
  fail "soname is not liblirndb_storage.so.$major: $(grep -F SONAME <<<"$dynamic")"
if grep -E "\((RPATH|RUNPATH)\)" <<<"$dynamic"; then fail "installed library has a run path"; fi

# Exactly the functions the installed headers declare are exported.
nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | sort >"$work/exported"
grep -h '^LIRNDB_EXPORT' "$includedir/lirndb.h" "$includedir/lirndb_hnsw.h" |
  sed -E 's/\(.*//; s/.*[ *]//' | sort >"$work/declared"
[ -s "$work/declared" ] || fail "no LIRNDB_EXPORT declarations in the installed headers"
diff "$work/declared" "$work/exported" >"$work/exports.diff" ||
  { cat "$work/exports.diff"; fail "exports differ from the headers' declarations (< declared, > exported)"; }

[ "$("$bindir/lirndb-bulk" --version)" = "lirndb-bulk $version" ] || fail "lirndb-bulk --version"

for text in "$libdir"/pkgconfig/lirndb.pc "$libdir"/cmake/LirnDB/*.cmake; do
  outside_tree "$text" "$(cat "$text")"
done

# lirndb.pc under a prefix of its own finds it from where the file lies, so
# the tree may be moved. Under a system prefix it names the prefix itself,
# so pkg-config sees the system's directories and gives no flags for them:
# the configured prefix (an install without --prefix) and /usr, each
# staged under DESTDIR.
up=$(realpath -m --relative-to="$libdir/pkgconfig" "$prefix")
grep -F -x "prefix=\${pcfiledir}/$up" "$libdir/pkgconfig/lirndb.pc" >/dev/null ||
  fail "lirndb.pc under $prefix is not relocatable: $(grep '^prefix=' "$libdir/pkgconfig/lirndb.pc")"
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
for system in "" /usr; do
  at=${system:-$configured}
  case $at in
    /usr | /usr/local) ;;
    *) continue ;;  # configured with a prefix of its own
  esac
  staged=$work/staged${system:-_configured}
  DESTDIR=$staged "$cmake" --install "$build" --config "$config" ${system:+--prefix "$system"} \
    --component Development >"$work/install_staged.log" ||
    { cat "$work/install_staged.log"; fail "DESTDIR install for $at"; }
  pc=$staged$at/$8/pkgconfig/lirndb.pc
  grep -F -x "prefix=$at" "$pc" >/dev/null ||
    fail "lirndb.pc for $at says $(grep '^prefix=' "$pc")"
  if [ "$at" = /usr ]; then expected="-llirndb_storage"; else
    expected="-I$at/$9 -L$at/$8 -llirndb_storage"; fi
  flags=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") pkg-config --cflags --libs lirndb) ||
    fail "pkg-config for $at"
  # shellcheck disable=SC2086 # the flags are words
  [ "$(echo $flags)" = "$expected" ] || fail "pkg-config for $at gives $flags, not $expected"
done

cp -r "$(dirname "$0")/consumer" "$work/consumer"

# Runs a consumer build ($1, its name in messages) on a fresh database: it
# must load the installed library and read back what it committed.
run_consumer() {
  local loaded
  loaded=$(ldd "$2" | grep -F liblirndb_storage.so) || fail "$1: does not load liblirndb_storage"
  [[ $loaded == *"liblirndb_storage.so.$major => $libdir/liblirndb_storage.so.$major "* ]] ||
    fail "$1: loads $loaded, not the installed liblirndb_storage.so.$major"
  [ "$("$2" "$work/db_$1")" = "ok" ] || fail "$1: the program failed"
}

# 1. pkg-config, the library found through LD_LIBRARY_PATH. The prefix's own
# directory is the only one searched: the file must name no other package,
# since a host with the runtime packages alone has none of their .pc files.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --modversion lirndb)" = "$version" ] || fail "pkg-config --modversion lirndb"
flags=$(pkg-config --cflags --libs lirndb) || fail "pkg-config --cflags --libs lirndb"
outside_tree "pkg-config --cflags --libs lirndb" "$flags"
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$work/consumer/consumer.c" $flags \
  -o "$work/pkg_config_consumer" || fail "pkg-config build: $cc ... $flags"
LD_LIBRARY_PATH=$libdir run_consumer pkg_config "$work/pkg_config_consumer"
unset PKG_CONFIG_LIBDIR

# 2. find_package(LirnDB CONFIG REQUIRED), the library found through the run
# path CMake gives the program.
if ! { "$cmake" -S "$work/consumer" -B "$work/cmake_build" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DLIRNDB_EXPECTED_VERSION="$version" && "$cmake" --build "$work/cmake_build"; } \
  >"$work/cmake.log" 2>&1; then
  cat "$work/cmake.log"
  fail "CMake build"
fi
grep -F -x "LirnDB_DIR:PATH=$libdir/cmake/LirnDB" "$work/cmake_build/CMakeCache.txt" >/dev/null ||
  fail "find_package found $(grep '^LirnDB_DIR' "$work/cmake_build/CMakeCache.txt")"
outside_tree "the CMake build" "$(grep -rIh -F -e "$source_dir" -e "$build" "$work/cmake_build" || true)"
run_consumer cmake "$work/cmake_build/consumer"

echo "installed and used from $prefix: pkg-config and find_package builds read back their commit"
