#!/usr/bin/env bash
# Builds and runs the bound-call latency benchmark of browser mode's loopback
# server against a bare loopback HTTP server, quiet and while 1,000 idle
# connections are held open to the client's port. Not part of CTest. Extra
# arguments go to the benchmark (--calls N, --clients N, --idle N).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
ninja -C "$build" -j3 runtime_call_bench >/dev/null
exec "$build/tests/shell/runtime_call_bench" "$@"
