#!/bin/sh
# Installs the Quorrel desktop client for the current user, or removes it.
# Runs from the unpacked .run package, or from an installed copy for removal:
#
#   quorrel-<version>-linux-amd64.run [/S] [--prefix DIR]
#   DIR/share/quorrel/quorrel-setup --uninstall [--prefix DIR]
#
# /S installs without a word (the updater passes it). DIR defaults to
# ~/.local, whose share folder is the user's XDG data folder. The client's
# files are replaced by renames, so a running client keeps its old binary
# until it restarts.
set -eu

prefix="${HOME:?HOME is not set}/.local"
silent=0
action=install
while [ $# -gt 0 ]; do
  case "$1" in
    /S | --silent) silent=1 ;;
    --prefix)
      [ $# -ge 2 ] || { echo "quorrel-setup: --prefix needs a folder" >&2; exit 64; }
      prefix=$2
      shift
      ;;
    --prefix=*) prefix=${1#--prefix=} ;;
    --uninstall) action=uninstall ;;
    *) echo "quorrel-setup: unknown argument: $1" >&2; exit 64 ;;
  esac
  shift
done

say() { [ "$silent" = 1 ] || printf '%s\n' "$*"; }

case "$prefix" in
  /*) ;;
  *) echo "quorrel-setup: the prefix must be an absolute path: $prefix" >&2; exit 64 ;;
esac
# The path is written into the desktop entry's Exec line, whose quoting
# cannot carry these characters.
case "$prefix" in
  *'"'* | *'`'* | *'$'* | *'\'* | *'%'* | *"
"*)
    echo "quorrel-setup: the prefix holds a character a desktop entry cannot carry: $prefix" >&2
    exit 64
    ;;
esac
prefix=${prefix%/}

share="$prefix/share"
bin="$prefix/bin/quorrel"
desktop="$share/applications/quorrel.desktop"
list="$share/quorrel/installed-files"
mimeapps="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"

refresh_desktop_database() {
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$share/applications" 2>/dev/null || :
  fi
}

# Drops the scheme handler line from the user's mimeapps.list.
forget_scheme_handler() {
  [ -f "$mimeapps" ] || return 0
  tmp="$mimeapps.quorrel-setup.$$"
  grep -v '^x-scheme-handler/quorrel-desktop=quorrel.desktop;*$' "$mimeapps" >"$tmp" || :
  mv -f "$tmp" "$mimeapps"
}

if [ "$action" = uninstall ]; then
  if [ ! -f "$list" ]; then
    echo "quorrel-setup: no installation under $prefix" >&2
    exit 1
  fi
  while IFS= read -r f; do
    case "$f" in
      "$prefix"/*) rm -f -- "$f" ;;
    esac
  done <"$list"
  rm -f -- "$list"
  rmdir -- "$share/quorrel" "$share/doc/quorrel" 2>/dev/null || :
  forget_scheme_handler
  refresh_desktop_database
  say "Quorrel was removed from $prefix."
  exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
[ -x "$here/bin/quorrel" ] || { echo "quorrel-setup: the package holds no client" >&2; exit 65; }

# Copies $1 to $2 through a temporary name beside it, then renames it into
# place; $3 is the mode.
put() {
  mkdir -p -- "$(dirname -- "$2")"
  cp -- "$1" "$2.quorrel-new"
  chmod "$3" "$2.quorrel-new"
  mv -f -- "$2.quorrel-new" "$2"
  printf '%s\n' "$2" >>"$list.new"
}

mkdir -p -- "$share/quorrel"
: >"$list.new"
put "$here/bin/quorrel" "$bin" 0755
bin_sed=$(printf '%s' "$bin" | sed 's/[|&]/\\&/g')
sed -e "s|@QUORREL_EXEC@|\"$bin_sed\"|g" -e "s|@QUORREL_BIN@|$bin_sed|g" "$here/share/quorrel.desktop.in" >"$here/quorrel.desktop"
put "$here/quorrel.desktop" "$desktop" 0644
put "$here/share/quorrel.svg" "$share/icons/hicolor/scalable/apps/quorrel.svg" 0644
put "$here/share/LICENSE" "$share/doc/quorrel/LICENSE" 0644
put "$here/setup.sh" "$share/quorrel/quorrel-setup" 0755
printf '%s\n' "$list" >>"$list.new"
mv -f -- "$list.new" "$list"

# quorrel-desktop:// links open the client.
if command -v xdg-mime >/dev/null 2>&1; then
  XDG_DATA_HOME="${XDG_DATA_HOME:-$HOME/.local/share}" xdg-mime default quorrel.desktop x-scheme-handler/quorrel-desktop ||
    echo "quorrel-setup: could not register the quorrel-desktop link handler" >&2
else
  mkdir -p -- "$(dirname -- "$mimeapps")"
  forget_scheme_handler
  if [ -f "$mimeapps" ] && grep -q '^\[Default Applications\]' "$mimeapps"; then
    sed -i '/^\[Default Applications\]/a x-scheme-handler/quorrel-desktop=quorrel.desktop' "$mimeapps"
  else
    printf '[Default Applications]\nx-scheme-handler/quorrel-desktop=quorrel.desktop\n' >>"$mimeapps"
  fi
fi
refresh_desktop_database

say "Quorrel $(cat "$here/share/VERSION") is installed in $prefix."
say "Start it from the applications menu or with: $bin"
say "To remove it: $share/quorrel/quorrel-setup --uninstall --prefix $prefix"
exit 0
