#!/usr/bin/env bash
# Packs a client binary into a self-extracting installer (.run) with makeself.
#
#   packaging/make-run.sh BINARY VERSION OUTPUT.run
#
# The package unpacks into a temporary folder and runs setup.sh there with
# the arguments it was given (see setup.sh). Its header is makeself's own
# with one switch added: /S, besides reaching setup.sh, silences the
# header's integrity and unpacking messages, as -q would.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
(($# == 3)) || { echo "usage: $0 BINARY VERSION OUTPUT.run" >&2; exit 2; }
binary="$1" version="$2" out="$3"
command -v makeself >/dev/null || { echo "make-run: makeself is not installed (scripts/setup installs it)" >&2; exit 1; }

stage="$(mktemp -d)"
header="$(mktemp)"
trap 'rm -rf "$stage" "$header"' EXIT

system_header=/usr/share/makeself/makeself-header.sh
[ -f "$system_header" ] || { echo "make-run: makeself's header is not at $system_header" >&2; exit 1; }
# /S stops the header's option parsing like any other script argument, so
# setup.sh still sees it.
sed 's/^    -q | --quiet)$/    \/S)\n\tquiet=y\n\tnoprogress=y\n\tbreak ;;\n&/' "$system_header" >"$header"
grep -q '^    /S)$' "$header" || { echo "make-run: this makeself's header has no -q switch to extend" >&2; exit 1; }
mkdir -p "$stage/bin" "$stage/share"
install -s -m 0755 "$binary" "$stage/bin/quorrel"
install -m 0755 "$here/setup.sh" "$stage/setup.sh"
install -m 0644 "$here/quorrel.desktop.in" "$here/quorrel.svg" "$here/../LICENSE" "$stage/share/"
printf '%s\n' "$version" >"$stage/share/VERSION"
mkdir -p "$(dirname "$out")"
makeself --quiet --header "$header" --nox11 --gzip --sha256 "$stage" "$out" "Quorrel $version" ./setup.sh >"$stage.log" 2>&1 || { cat "$stage.log" >&2; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
echo "$out"
