#!/usr/bin/env bash
# Installs every build and test dependency of LirnDB from Debian 12 packages.
# Non-interactive and idempotent: re-running it installs nothing new.
#   scripts/setup.sh           build and test dependencies
#   scripts/setup.sh --bench   also the peers the benchmarks compare against
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev llvm
  zlib1g-dev libisal-dev libssl-dev nlohmann-json3-dev libtbb-dev libabsl-dev
  libfmt-dev libspdlog-dev libflatbuffers-dev flatbuffers-compiler
  libicu-dev librust-blake3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils python3 python3-numpy
)

if [ "${1:-}" = "--bench" ]; then
  packages+=(libhnswlib-dev librocksdb-dev liblmdb-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
