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
# In the window, the first run starts from an empty configuration folder
# (cold); the others reuse it (warm). Prints one line per run and the medians.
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

window_runs() {
bin="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"
unset ZENTORA_BROWSER_MODE ZENTORA_ENV
mkdir -m 700 "$XDG_RUNTIME_DIR"
mark="$home/first-call"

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

declare -a first_ms rss_main_mb pss_tree_mb rss_tree_mb
printf '%-5s %-5s %14s %14s %14s %14s\n' run kind first_call_ms main_rss_MiB tree_rss_MiB tree_pss_MiB
for ((i = 1; i <= runs; i++)); do
  rm -f "$mark"
  start=$(date +%s%N)
  ZENTORA_FIRST_CALL_MARK="$mark" "$bin" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do [[ -s "$mark" ]] && break; sleep 0.02; done
  if [[ ! -s "$mark" ]]; then
    echo "run $i: no bound call within 12 s" >&2
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit 1
  fi
  ms=$(( ($(cat "$mark") - start) / 1000000 ))
  sleep "$idle"
  mapfile -t pids < <(tree_pids "$pid")
  main_rss=$(sum_kb status VmRSS "$pid")
  tree_rss=$(sum_kb status VmRSS "${pids[@]}")
  tree_pss=$(sum_kb smaps_rollup Pss "${pids[@]}")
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
  kind=warm
  ((i == 1)) && kind=cold
  awk -v i="$i" -v k="$kind" -v ms="$ms" -v a="$main_rss" -v b="$tree_rss" -v c="$tree_pss" \
    'BEGIN { printf "%-5s %-5s %14d %14.1f %14.1f %14.1f\n", i, k, ms, a / 1024, b / 1024, c / 1024 }'
  first_ms+=("$ms")
  rss_main_mb+=("$main_rss")
  rss_tree_mb+=("$tree_rss")
  pss_tree_mb+=("$tree_pss")
done

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
echo "median over $runs runs: first bound call $(median "${first_ms[@]}") ms;" \
  "idle main RSS $(( $(median "${rss_main_mb[@]}" | cut -d. -f1) / 1024 )) MiB;" \
  "idle tree RSS $(( $(median "${rss_tree_mb[@]}" | cut -d. -f1) / 1024 )) MiB;" \
  "idle tree PSS $(( $(median "${pss_tree_mb[@]}" | cut -d. -f1) / 1024 )) MiB" \
  "(WEBKIT_DISABLE_DMABUF_RENDERER=$WEBKIT_DISABLE_DMABUF_RENDERER)"
median_first_ms=$(median "${first_ms[@]}")
median_pss_kb=$(median "${pss_tree_mb[@]}")
median_rss_kb=$(median "${rss_tree_mb[@]}")
first_ms=() rss_main_mb=() rss_tree_mb=() pss_tree_mb=()
rm -rf "$home"
trap - EXIT
}

for which in before after; do
  if [[ "$which" == before ]]; then
    [[ -n "${ZENTORA_BENCH_BEFORE:-}" ]] || continue
    b="$ZENTORA_BENCH_BEFORE"
  else
    b="$after_bin"
  fi
  echo "== $which: $b"
  echo "-- window"
  window_runs "$b"
  client_first_ms=$median_first_ms client_pss_kb=$median_pss_kb client_rss_kb=$median_rss_kb
  echo "-- browser mode"
  node "$here/startup_browser.mjs" "$b" "$runs"
done

echo "== reference: bare GTK + WebKitGTK window ($ZENTORA_BENCH_BARE)"
window_runs "$ZENTORA_BENCH_BARE"
tiny_first_ms=$median_first_ms tiny_pss_kb=$median_pss_kb tiny_rss_kb=$median_rss_kb
echo "== reference: the same bare window rendering a React 19 heading"
ZENTORA_BENCH_PAGE="$ZENTORA_BENCH_REACT_PAGE" window_runs "$ZENTORA_BENCH_BARE"
# PSS splits the pages of the WebKit libraries among every process on the
# machine that maps them, so it moves with what else runs; RSS does not.
ratios() {
  awk -v name="$1" -v cf="$client_first_ms" -v bf="$2" -v cp="$client_pss_kb" -v bp="$3" \
    -v cr="$client_rss_kb" -v br="$4" 'BEGIN {
    printf "client / %s: first bound call %.2fx (%d / %d ms), idle tree PSS %.2fx (%.1f / %.1f MiB)\n",
      name, cf / bf, cf, bf, cp / bp, cp / 1024, bp / 1024
    printf "  idle tree RSS %.2fx (%.1f / %.1f MiB)\n", cr / br, cr / 1024, br / 1024 }'
}
ratios "bare window" "$tiny_first_ms" "$tiny_pss_kb" "$tiny_rss_kb"
ratios "bare React window" "$median_first_ms" "$median_pss_kb" "$median_rss_kb"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
