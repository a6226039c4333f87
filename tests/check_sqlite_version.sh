#!/bin/sh
# Fails unless the executable reports SQLite 3.51.2 or later.
out=$("$1" --version) || exit 1
echo "$out"
have=$(echo "$out" | sed -n 's/.*SQLite \([0-9][0-9.]*\).*/\1/p')
[ -n "$have" ] || exit 1
lowest=$(printf '%s\n%s\n' "$have" "3.51.2" | sort -V | head -n1)
[ "$lowest" = "3.51.2" ]
