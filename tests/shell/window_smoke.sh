#!/usr/bin/env bash
# The real executable in window mode (run inside run_in_xvfb.sh): it must open
# its window, load the embedded front end and take the page's first bound
# call; a second launch then hands over to it and exits 0.
set -euo pipefail
bin="$1"
mark="$XDG_RUNTIME_DIR/first-call"
ZENTORA_FIRST_CALL_MARK="$mark" "$bin" >"$XDG_RUNTIME_DIR/out.txt" 2>"$XDG_RUNTIME_DIR/err.txt" &
pid=$!
for _ in $(seq 1 1500); do
  [[ -s "$mark" ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "the client ended early:"; cat "$XDG_RUNTIME_DIR/err.txt"; exit 1; }
  sleep 0.02
done
if [[ ! -s "$mark" ]]; then
  echo "no bound call from the page within 30 s"
  kill "$pid"
  cat "$XDG_RUNTIME_DIR/err.txt"
  exit 1
fi
# A second launch reaches this window's instance and exits 0.
"$bin" "quorrel-desktop://files"
kill "$pid"
wait "$pid" || true
echo "window opened, page called the back end, second launch handed over"
