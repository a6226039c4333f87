#!/usr/bin/env bash
# Builds and runs the 1 GiB loopback transfer benchmark of the cloud file
# service against curl. Not part of CTest: it moves several GiB and takes
# about a minute. Extra arguments go to the benchmark
# (--size-mib N, --runs N, --dir PATH).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
ninja -C "$build" -j3 fs_transfer_bench >/dev/null
exec "$build/tests/fs/fs_transfer_bench" "$@"
