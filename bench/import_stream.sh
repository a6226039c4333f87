#!/usr/bin/env bash
# Builds and runs the import streaming benchmark: a large file imported from
# an HTTP link beside the upload of the same bytes, with each one's peak
# memory growth. Not part of CTest. Extra arguments go to the benchmark
# (--size-mib N, --dir PATH).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
ninja -C "$build" -j3 import_stream_bench >/dev/null
exec "$build/tests/fs/import_stream_bench" "$@"
