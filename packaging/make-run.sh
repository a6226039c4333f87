#!/usr/bin/env bash
# Packs a client binary into a self-extracting installer (.run) with makeself.
#
#   packaging/make-run.sh BINARY VERSION OUTPUT.run
#
# The package unpacks into a temporary folder and runs setup.sh there with
# the arguments it was given (see setup.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
(($# == 3)) || { echo "usage: $0 BINARY VERSION OUTPUT.run" >&2; exit 2; }
binary="$1" version="$2" out="$3"
command -v makeself >/dev/null || { echo "make-run: makeself is not installed (scripts/setup installs it)" >&2; exit 1; }

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin" "$stage/share"
install -s -m 0755 "$binary" "$stage/bin/quorrel"
install -m 0755 "$here/setup.sh" "$stage/setup.sh"
install -m 0644 "$here/quorrel.desktop.in" "$here/quorrel.svg" "$here/../LICENSE" "$stage/share/"
printf '%s\n' "$version" >"$stage/share/VERSION"
mkdir -p "$(dirname "$out")"
makeself --quiet --nox11 --gzip --sha256 "$stage" "$out" "Quorrel $version" ./setup.sh >"$stage.log" 2>&1 || { cat "$stage.log" >&2; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
echo "$out"
