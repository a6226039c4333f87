#!/usr/bin/env bash
# Builds and runs the SSH read benchmark: a 512 MiB file read from a
# loopback sshd over the client's SSH layer beside OpenSSH's sftp. Not part
# of CTest. Extra arguments go to the benchmark (--size-mib N, --runs N).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
ninja -C "$build" -j3 ssh_read_bench >/dev/null
exec "$build/tests/ssh/ssh_read_bench" "$@"
