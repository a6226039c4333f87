#!/bin/sh
# Runs a command with a private X server and D-Bus session, as CI has no
# display: the window shell's real window runs there.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
mkdir -m 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@"
