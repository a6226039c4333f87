#!/usr/bin/env bash
# Builds and runs the transfer engine's end-to-end benchmark against curl on
# the same stand-in: one 2 GiB file downloaded and uploaded as tasks, and a
# folder of 10,000 files of 4 KiB. Not part of CTest: it moves several GiB
# and needs about 5 GiB of free space in the temporary folder. Extra
# arguments go to the benchmark (--size-mib N, --files N, --file-kib N,
# --dir PATH, --production-limit).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j3 transfer_engine_bench >/dev/null
exec "$build/tests/transfer/transfer_engine_bench" "$@"
