#!/usr/bin/env bash
# Builds and runs the tool server's round-trip benchmark: tools/call of a
# trivial tool over HTTP and through the stdio bridge, beside a bare
# loopback HTTP server. Extra arguments go to the benchmark (the number of
# calls, default 10000).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j3 mcp_roundtrip_bench quorrel >/dev/null
exec "$build/tests/mcp/mcp_roundtrip_bench" "$@"
