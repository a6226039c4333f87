#!/usr/bin/env bash
# Builds and runs the terminal read benchmark: a 100 MiB `cat` through a
# terminal session from a loopback sshd beside OpenSSH's ssh running the
# same `cat` into /dev/null, with throughputs, their ratio and the clients'
# peak memory. Not part of CTest. Extra arguments go to the benchmark
# (--size-mib N, --runs N).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
ninja -C "$build" -j3 terminal_read_bench >/dev/null
exec "$build/tests/terminal/terminal_read_bench" "$@"
