#!/usr/bin/env bash
# One large file (1 GiB by default) uploaded and downloaded as a transfer
# task beside curl on the same stand-in, with the source, the downloaded
# copy and the stand-in's storage all on tmpfs, so that the disk does not
# decide the figures. Runs the transfer engine benchmark several times
# (engine and curl in each run, so the two alternate) and prints every
# run with the load average, then the medians and the ratios to curl.
# The file service's rate limit is lifted as in bench/transfer_engine.sh.
#
#   bench/upload_1g.sh [--runs N] [--size-mib N] [--dir PATH]
#   ZENTORA_BENCH_BEFORE=path/to/older/transfer_engine_bench bench/upload_1g.sh ...
#
# With ZENTORA_BENCH_BEFORE, each run also runs that older build's
# benchmark, the two in turn (first one, then the other), and the medians
# of both are printed with the ratio of the current build to the older.
#
# --dir is the tmpfs folder to work in (default /dev/shm); it needs about
# three times the file size free. Everything written there is removed at
# the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
runs=5
size_mib=1024
base=/dev/shm
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --size-mib) size_mib="$2"; shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ && "$size_mib" =~ ^[1-9][0-9]*$ ]] || { echo "--runs and --size-mib take a positive number" >&2; exit 2; }
fstype="$(stat -f -c %T "$base")"
[[ "$fstype" == tmpfs ]] || echo "note: $base is $fstype, not tmpfs" >&2
free_mib=$(($(stat -f -c '%a*%S' "$base") / 1048576))
((free_mib >= 3 * size_mib)) || { echo "$base has $free_mib MiB free; $((3 * size_mib)) MiB needed" >&2; exit 1; }

[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j3 transfer_engine_bench >/dev/null
bench="$build/tests/transfer/transfer_engine_bench"

work="$(mktemp -d "$base/zentora-upload-bench-XXXXXX")"
trap 'rm -rf -- "$work"' EXIT

before="${ZENTORA_BENCH_BEFORE:-}"
if [[ -n "$before" ]]; then
  [[ -x "$before" ]] || { echo "no executable at $before" >&2; exit 1; }
  builds=(after before)
else
  builds=(after)
fi
gib="$(awk -v m="$size_mib" 'BEGIN { print m / 1024 }')"

# Runs one build's benchmark and appends one line to $work/<build>: wall and
# CPU seconds of the engine's upload, curl -F, the engine's download and
# curl -o.
run_one() {
  local which="$1" bin="$2" i="$3" load out line
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  out="$(TMPDIR="$work" "$bin" --size-mib "$size_mib" --files 0 --dir "$work" 2>/dev/null)" || {
    echo "$which, run $i failed:" >&2
    echo "$out" >&2
    return 1
  }
  grep -q 'content check (SHA-256 of every file): all equal' <<<"$out" || {
    echo "$which, run $i: content differs" >&2
    echo "$out" >&2
    return 1
  }
  # "  engine upload task (4 MiB blocks)   5.13 s   398.9 MiB/s   0.722 CPU s/GiB"
  line="$(awk -v gib="$gib" '
    function grab(label,   n, f, i, wall, cpu) {
      n = split($0, f, " ")
      for (i = 1; i <= n; i++) {
        if (f[i] == "s" && wall == "") wall = f[i - 1]
        if (f[i] == "CPU") cpu = f[i - 1] * gib
      }
      v[label] = wall " " cpu
    }
    /^  engine upload task/ { grab("eu") }
    /^  curl -F, one request/ { grab("cu") }
    /^  engine download task/ { grab("ed") }
    /^  curl -o/ { grab("cd") }
    END { print v["eu"], v["cu"], v["ed"], v["cd"] }' <<<"$out")"
  echo "$line" >>"$work/$which"
  local euw euc cuw cuc edw edc cdw cdc
  read -r euw euc cuw cuc edw edc cdw cdc <<<"$line"
  printf '%s run %d (load %s): upload engine %.2f s / %.2f CPU s, curl -F %.2f s / %.2f CPU s; download engine %.2f s / %.2f CPU s, curl -o %.2f s / %.2f CPU s\n' \
    "$which" "$i" "$load" "$euw" "$euc" "$cuw" "$cuc" "$edw" "$edc" "$cdw" "$cdc"
}

for ((i = 1; i <= runs; i++)); do
  # The older build goes first in every other run.
  order=("${builds[@]}")
  if ((${#builds[@]} == 2 && i % 2 == 0)); then order=(before after); fi
  for which in "${order[@]}"; do
    if [[ "$which" == before ]]; then run_one before "$before" "$i"; else run_one after "$bench" "$i"; fi
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
# The ratio of each run, then their median: the two sides of one run saw
# the same load.
ratio() { awk -v a="$2" -v b="$3" '{ print $a / $b }' "$work/$1" | median; }
# The current build over the older, run by run.
against() { paste -d' ' "$work/after" "$work/before" | awk -v c="$1" '{ print $c / $(c + 8) }' | median; }
printf '\n%d MiB on %s (%s), %d runs, medians\n' "$size_mib" "$base" "$fstype" "$runs"
for which in "${builds[@]}"; do
  [[ ${#builds[@]} == 1 ]] || echo "$which:"
  printf '  upload:   engine %.2f s, %.2f CPU s; curl -F %.2f s, %.2f CPU s; engine/curl wall %.2fx (goal 1.1x), CPU %.2fx\n' \
    "$(col "$which" 1)" "$(col "$which" 2)" "$(col "$which" 3)" "$(col "$which" 4)" "$(ratio "$which" 1 3)" "$(ratio "$which" 2 4)"
  printf '  download: engine %.2f s, %.2f CPU s; curl -o %.2f s, %.2f CPU s; engine/curl wall %.2fx, CPU %.2fx\n' \
    "$(col "$which" 5)" "$(col "$which" 6)" "$(col "$which" 7)" "$(col "$which" 8)" "$(ratio "$which" 5 7)" "$(ratio "$which" 6 8)"
done
if [[ -n "$before" ]]; then
  printf 'current build / older: upload wall %.2fx, CPU %.2fx; download wall %.2fx, CPU %.2fx\n' \
    "$(against 1)" "$(against 2)" "$(against 5)" "$(against 6)"
fi
