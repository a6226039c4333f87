#!/usr/bin/env bash
# Builds and runs the transfer engine's task benchmark: 100,000 tasks in a
# real SQLite file, each operation beside the bare statement. Extra
# arguments go to the benchmark (the number of tasks, default 100000).
# Each step prints whether it met its goal (under 1 s, or its own limit,
# and within 3x its bare statements). With TRANSFER_BENCH_MARKS=1 each
# step also prints its start and end on the monotonic clock, to cut a
# profile taken with `perf record -k CLOCK_MONOTONIC` to that step
# (`perf report --time START,END`).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j3 transfer_tasks_bench >/dev/null
exec "$build/tests/transfer/transfer_tasks_bench" "$@"
