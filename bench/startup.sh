#!/usr/bin/env bash
# Start-up benchmark. In the real window, under a private X server: the time
# from process start to the page's first bound call (the login page asks for
# the session as it renders), and the memory of the idle window (the client
# and its WebKit processes). In browser mode: the time from process start to
# the login page's heading in Chromium, and of a reload (bench/startup_browser.mjs).
#
#   bench/startup.sh [path/to/quorrel] [runs] [idle seconds]
#   ZENTORA_BENCH_BEFORE=path/to/older/quorrel bench/startup.sh ...   # both, before and after
#
# The same window runs are made of a bare GTK + WebKitGTK window showing a
# tiny page (bench/bare_webview.cpp, built as bare_webview_bench), and the
# client's first call and idle memory are printed as ratios to it. So are
# runs of the same bare window rendering one React 19 heading with the front
# end's React (bench/bare_react_page.mjs builds that page), the floor of a
# React page in this window.
#
# The window runs are interleaved: run 1 of every window, then run 2 of
# every window, and so on, so that a change in the machine's load falls on
# all of them alike. Each window keeps its own configuration folder: its
# first run starts from an empty one (cold), the others reuse it (warm).
# Prints one line per run, the last run's process tree, and the medians.
set -euo pipefail

if [[ "${ZENTORA_BENCH_INNER:-}" != 1 ]]; then
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  bin="${1:-$root/build/quorrel}"
  [[ -x "$bin" ]] || { echo "no executable at $bin (build first)" >&2; exit 1; }
  export ZENTORA_BENCH_INNER=1
  before="${ZENTORA_BENCH_BEFORE:-}"
  [[ -z "$before" ]] || before="$(realpath "$before")"
  export ZENTORA_BENCH_BEFORE="$before"
  bare="${ZENTORA_BENCH_BARE:-$root/build/tests/shell/bare_webview_bench}"
  [[ -x "$bare" ]] || { echo "no bare window at $bare (cmake --build build --target bare_webview_bench)" >&2; exit 1; }
  export ZENTORA_BENCH_BARE="$(realpath "$bare")"
  react_page="$(mktemp --suffix=.html)"
  trap 'rm -f "$react_page"' EXIT
  (cd "$root/frontend" && BARE_REACT_OUT="$react_page" node --input-type=module) <"$root/bench/bare_react_page.mjs"
  export ZENTORA_BENCH_REACT_PAGE="$react_page"
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$(realpath "$bin")" "${2:-5}" "${3:-5}"
  exit
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
after_bin="$1"
runs="$2"
idle="$3"

export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"
unset ZENTORA_BROWSER_MODE ZENTORA_ENV

# The windows measured: a name, the executable and the page it shows (the
# bare window's own tiny page when empty).
names=() bins=() pages=() homes=()
add_window() {
  names+=("$1") bins+=("$2") pages+=("$3")
  homes+=("$(mktemp -d)")
}
[[ -z "${ZENTORA_BENCH_BEFORE:-}" ]] || add_window before "$ZENTORA_BENCH_BEFORE" ""
add_window after "$after_bin" ""
add_window "bare window" "$ZENTORA_BENCH_BARE" ""
add_window "bare React window" "$ZENTORA_BENCH_BARE" "$ZENTORA_BENCH_REACT_PAGE"
trap 'rm -rf "${homes[@]}"' EXIT

# Kilobytes of a field summed over a process and its descendants.
tree_pids() {
  local pid="$1"
  echo "$pid"
  for child in $(pgrep -P "$pid" || true); do tree_pids "$child"; done
}
sum_kb() {
  local file="$1" field="$2" total=0 v
  shift 2
  for pid in "$@"; do
    v=$(awk -v f="$field:" '$1 == f { print $2; exit }' "/proc/$pid/$file" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# One run of window $1 (its index); appends "first-call-ms main-rss tree-rss
# tree-pss" (kilobytes) to results[$1] and prints the run's line.
declare -A results
window_run() {
  local w="$1" i="$2" home="${homes[$1]}" start pid ms
  local mark="$home/first-call"
  mkdir -p -m 700 "$home/run"
  rm -f "$mark"
  start=$(date +%s%N)
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" ZENTORA_BENCH_PAGE="${pages[$w]}" \
    ZENTORA_FIRST_CALL_MARK="$mark" "${bins[$w]}" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do [[ -s "$mark" ]] && break; sleep 0.02; done
  if [[ ! -s "$mark" ]]; then
    echo "${names[$w]}, run $i: no bound call within 12 s" >&2
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit 1
  fi
  ms=$(( ($(cat "$mark") - start) / 1000000 ))
  sleep "$idle"
  mapfile -t pids < <(tree_pids "$pid")
  local main_rss tree_rss tree_pss kind=warm
  main_rss=$(sum_kb status VmRSS "$pid")
  tree_rss=$(sum_kb status VmRSS "${pids[@]}")
  tree_pss=$(sum_kb smaps_rollup Pss "${pids[@]}")
  ((i == 1)) && kind=cold
  awk -v n="${names[$w]}" -v i="$i" -v k="$kind" -v ms="$ms" -v a="$main_rss" -v b="$tree_rss" -v c="$tree_pss" \
    'BEGIN { printf "%-18s %-4s %-5s %14d %14.1f %14.1f %14.1f\n", n, i, k, ms, a / 1024, b / 1024, c / 1024 }'
  # The last run's tree, process by process: where the memory is.
  if ((i == runs)); then
    for p in "${pids[@]}"; do
      awk -v name="$(cat "/proc/$p/comm" 2>/dev/null)" -v pid="$p" \
        '$1 == "Pss:" { t = $2 } $1 == "Pss_Anon:" { a = $2 } $1 == "Pss_File:" { f = $2 } $1 == "Pss_Shmem:" { s = $2 }
         END { printf "      %-18s pid %-7s PSS %7.1f MiB (anonymous %6.1f, file %6.1f, shared memory %5.1f)\n",
               name, pid, t / 1024, a / 1024, f / 1024, s / 1024 }' "/proc/$p/smaps_rollup" 2>/dev/null || true
    done
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  sleep 0.5
  results[$w]+="$ms $main_rss $tree_rss $tree_pss"$'\n'
}

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# The median of column $2 of window $1's results.
column_median() { median $(printf '%s' "${results[$1]}" | awk -v c="$2" 'NF { print $c }'); }

echo "-- window (WEBKIT_DISABLE_DMABUF_RENDERER=$WEBKIT_DISABLE_DMABUF_RENDERER)"
for ((w = 0; w < ${#names[@]}; w++)); do echo "   ${names[$w]}: ${bins[$w]} ${pages[$w]}"; done
printf '%-18s %-4s %-5s %14s %14s %14s %14s\n' window run kind first_call_ms main_rss_MiB tree_rss_MiB tree_pss_MiB
for ((i = 1; i <= runs; i++)); do
  for ((w = 0; w < ${#names[@]}; w++)); do window_run "$w" "$i"; done
done
declare -A first pss rss
for ((w = 0; w < ${#names[@]}; w++)); do
  first[$w]=$(column_median "$w" 1) rss[$w]=$(column_median "$w" 3) pss[$w]=$(column_median "$w" 4)
  awk -v n="${names[$w]}" -v r="$runs" -v f="${first[$w]}" -v m="$(column_median "$w" 2)" -v t="${rss[$w]}" -v p="${pss[$w]}" \
    'BEGIN { printf "median over %d runs, %s: first bound call %d ms; idle main RSS %.1f MiB; idle tree RSS %.1f MiB; idle tree PSS %.1f MiB\n",
             r, n, f, m / 1024, t / 1024, p / 1024 }'
done

# PSS splits the pages of the WebKit libraries among every process on the
# machine that maps them, so it moves with what else runs; RSS does not.
ratios() {
  local c="$1" r="$2"
  awk -v client="${names[$c]}" -v name="${names[$r]}" -v cf="${first[$c]}" -v bf="${first[$r]}" -v cp="${pss[$c]}" \
    -v bp="${pss[$r]}" -v cr="${rss[$c]}" -v br="${rss[$r]}" 'BEGIN {
    printf "%s / %s: first bound call %.2fx (%d / %d ms), idle tree PSS %.2fx (%.1f / %.1f MiB)\n",
      client, name, cf / bf, cf, bf, cp / bp, cp / 1024, bp / 1024
    printf "  idle tree RSS %.2fx (%.1f / %.1f MiB)\n", cr / br, cr / 1024, br / 1024 }'
}
last=$((${#names[@]} - 1))
for ((c = 0; c < last - 1; c++)); do
  ratios "$c" "$((last - 1))"
  ratios "$c" "$last"
done

for ((c = 0; c < last - 1; c++)); do
  echo "-- browser mode, ${names[$c]}: ${bins[$c]}"
  node "$here/startup_browser.mjs" "${bins[$c]}" "$runs"
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
