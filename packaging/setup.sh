#!/bin/sh
# Installs the Quorrel desktop client for the current user, or removes it.
# Runs from the unpacked .run package, or from an installed copy for removal:
#
#   quorrel-<version>-linux-amd64.run [/S] [--prefix DIR]
#   DATA/quorrel/quorrel-setup --uninstall [/S]
#
# /S installs or removes without a word (the updater passes it).
#
# Where the files go:
# - the executable in ~/.local/bin, or DIR/bin with --prefix;
# - the desktop entry and the icon in the user's data folder
#   ($XDG_DATA_HOME, else ~/.local/share), where desktops look for them
#   whatever the prefix;
# - the licence, this script and the record of the installation in the
#   data folder too, or DIR/share with --prefix;
# - the quorrel-desktop:// link handler in $XDG_CONFIG_HOME/mimeapps.list
#   (else ~/.config/mimeapps.list), through xdg-mime where it is installed.
#
# The installation records every folder it creates and every file it writes,
# and keeps a copy of any file that was there before it. Removal puts the
# home back as it was: created files and folders go, files that were there
# are restored. A shared file (mimeapps.list, the desktop database's cache)
# that someone changed since is not restored; only the client's line in it
# goes, and the file too when nothing else is left in it and it was not
# there before.
#
# The client's files are replaced by renames, so a running client keeps its
# old binary until it restarts.
set -eu

: "${HOME:?HOME is not set}"
prefix=
silent=0
action=install
while [ $# -gt 0 ]; do
  case "$1" in
    /S | --silent) silent=1 ;;
    --prefix)
      [ $# -ge 2 ] || { echo "quorrel-setup: --prefix needs a folder" >&2; exit 64; }
      prefix=$2
      [ -n "$prefix" ] || { echo "quorrel-setup: --prefix needs a folder" >&2; exit 64; }
      shift
      ;;
    --prefix=*)
      prefix=${1#--prefix=}
      [ -n "$prefix" ] || { echo "quorrel-setup: --prefix needs a folder" >&2; exit 64; }
      ;;
    --uninstall) action=uninstall ;;
    *) echo "quorrel-setup: unknown argument: $1" >&2; exit 64 ;;
  esac
  shift
done

say() { [ "$silent" = 1 ] || printf '%s\n' "$*"; }
fail() {
  echo "quorrel-setup: $2" >&2
  exit "$1"
}

# An XDG base folder: the variable's value when it is an absolute path (a
# relative one is to be ignored), else the default.
xdg_dir() {
  case "$1" in
    /*) printf '%s' "${1%/}" ;;
    *) printf '%s' "$2" ;;
  esac
}
data_home=$(xdg_dir "${XDG_DATA_HOME:-}" "$HOME/.local/share")
config_home=$(xdg_dir "${XDG_CONFIG_HOME:-}" "$HOME/.config")

if [ -n "$prefix" ]; then
  case "$prefix" in
    /*) ;;
    *) fail 64 "the prefix must be an absolute path: $prefix" ;;
  esac
  prefix=${prefix%/}
  bindir="$prefix/bin"
  datadir="$prefix/share"
else
  bindir="$HOME/.local/bin"
  datadir="$data_home"
fi

bin="$bindir/quorrel"
apps="$data_home/applications"
desktop="$apps/quorrel.desktop"
icon="$data_home/icons/hicolor/scalable/apps/quorrel.svg"
licence="$datadir/doc/quorrel/LICENSE"
state="$datadir/quorrel"
mimeapps="$config_home/mimeapps.list"
handler_line='x-scheme-handler/quorrel-desktop=quorrel.desktop'

# The record of an installation, in $state:
# - tracked: one line per file written, "KIND SAVED HASH PATH": KIND is own
#   (the client's file) or shared (a file others write too), SAVED the copy
#   of what was there before under saved/ or "-", HASH the SHA-256 of the
#   file as the installation left it; PATH is the rest of the line;
# - dirs: every folder the installation created, parents first.
tracked="$state/tracked"
dirs="$state/dirs"

hash_of() {
  if [ -f "$1" ]; then sha256sum <"$1" | cut -d' ' -f1; else echo -; fi
}

refresh_desktop_database() {
  if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$1" ]; then
    update-desktop-database -q "$1" 2>/dev/null || :
  fi
}

# Drops the client's handler line from a mimeapps.list.
forget_scheme_handler() {
  [ -f "$1" ] || return 0
  grep -v "^$handler_line;*\$" "$1" >"$1.quorrel-setup.$$" || :
  mv -f -- "$1.quorrel-setup.$$" "$1"
}

# Whether a file holds nothing but group headers, comments and blank lines
# (what a mimeapps.list or mimeinfo.cache is once the client's lines are gone).
only_headers() {
  ! grep -qv -e '^\[.*\]$' -e '^#' -e '^[[:space:]]*$' "$1"
}

# A record written by an earlier version of this script: its files become
# the client's own, with nothing to restore.
adopt_old_record() {
  [ -f "$state/installed-files" ] && [ ! -f "$tracked" ] || return 0
  while IFS= read -r f; do
    case "$f" in
      /*) printf 'own - - %s\n' "$f" ;;
    esac
  done <"$state/installed-files" >"$tracked"
  rm -f -- "$state/installed-files"
}

if [ "$action" = uninstall ]; then
  # The installed copy of this script lives beside its record, which then
  # holds wherever the installation put things.
  here=$(cd "$(dirname "$0")" && pwd)
  if [ -f "$here/tracked" ] || [ -f "$here/installed-files" ]; then
    state=$here
    tracked="$state/tracked"
    dirs="$state/dirs"
  fi
  adopt_old_record
  [ -f "$tracked" ] || fail 1 "no installation under $state"

  # The client's own files first, so that the shared files are judged (and
  # the desktop database rebuilt) without its entry.
  shared_paths=
  while IFS=' ' read -r kind saved hash path; do
    [ "$kind" = own ] || continue
    rm -f -- "$path"
    [ "$saved" = - ] || cp -p -- "$state/$saved" "$path"
  done <"$tracked"
  while IFS=' ' read -r kind saved hash path; do
    [ "$kind" = shared ] || continue
    if [ "$(hash_of "$path")" = "$hash" ]; then
      rm -f -- "$path"
      [ "$saved" = - ] || cp -p -- "$state/$saved" "$path"
      continue
    fi
    [ -f "$path" ] || continue
    case "$path" in
      */mimeapps.list) forget_scheme_handler "$path" ;;
      */mimeinfo.cache) refresh_desktop_database "$(dirname -- "$path")" ;;
    esac
    if [ "$saved" = - ] && [ -f "$path" ] && only_headers "$path"; then rm -f -- "$path"; fi
  done <"$tracked"

  created=
  [ -f "$dirs" ] && created=$(tac -- "$dirs")
  rm -rf -- "$state/saved"
  rm -f -- "$tracked" "$dirs" "$state/quorrel-setup"
  # Deepest first; a folder that holds something else now stays.
  printf '%s\n' "$created" | while IFS= read -r d; do
    [ -n "$d" ] && rmdir -- "$d" 2>/dev/null || :
  done
  say "Quorrel was removed."
  exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
[ -x "$here/bin/quorrel" ] || fail 65 "the package holds no client"

# Creates folder $1 with any missing parents, noting each one created in
# $pending (or the record once it exists).
pending="$here/dirs.pending"
: >"$pending"
make_dir() {
  [ -d "$1" ] && return 0
  make_dir "$(dirname -- "$1")"
  mkdir -- "$1"
  if [ -f "$dirs" ]; then printf '%s\n' "$1" >>"$dirs"; else printf '%s\n' "$1" >>"$pending"; fi
}

make_dir "$state"
adopt_old_record
touch -- "$tracked" "$dirs"
cat -- "$pending" >>"$dirs"

# Takes file $1 into the record as KIND $2 before it is first written,
# saving a copy of what is there.
track() {
  while IFS=' ' read -r kind saved hash path; do
    [ "$path" = "$1" ] && return 0
  done <"$tracked"
  saved=-
  if [ -e "$1" ]; then
    make_dir "$state/saved"
    n=$(($(wc -l <"$tracked") + 1))
    saved="saved/$n"
    cp -p -- "$1" "$state/$saved"
  fi
  printf '%s %s - %s\n' "$2" "$saved" "$1" >>"$tracked"
}

# Copies $1 to $2 through a temporary name beside it, then renames it into
# place; $3 is the mode.
put() {
  make_dir "$(dirname -- "$2")"
  track "$2" own
  cp -- "$1" "$2.quorrel-new"
  chmod "$3" "$2.quorrel-new"
  mv -f -- "$2.quorrel-new" "$2"
}

# The Exec line names the executable by its path. A desktop entry must quote
# a path holding a blank or one of ' > < ~ | & ; * ? # ( ), and xdg-open
# without a desktop environment (xdg-utils 1.1.3) cannot start a quoted one:
# such a path is quoted, and the user told. ", `, $, \, % and line breaks
# would need escapes that not every reader undoes, so they are refused.
case "$bin" in
  *'"'* | *'`'* | *'$'* | *'\'* | *'%'* | *"
"*)
    fail 64 "the install path holds a character a desktop entry cannot carry: $bin"
    ;;
esac
exec_path=$bin
if printf '%s' "$bin" | grep -q "[[:space:]'><~|&;*?#()]"; then
  exec_path="\"$bin\""
  say "Note: the path $bin needs quotes in the desktop entry, and xdg-open"
  say "without a desktop environment cannot start a quoted path; --prefix DIR"
  say "with a path free of blanks and ' > < ~ | & ; * ? # ( ) avoids this."
fi

put "$here/bin/quorrel" "$bin" 0755
esc() { printf '%s' "$1" | sed 's/[|&\\]/\\&/g'; }
sed -e "s|@QUORREL_EXEC@|$(esc "$exec_path")|g" -e "s|@QUORREL_BIN@|$(esc "$bin")|g" \
  "$here/share/quorrel.desktop.in" >"$here/quorrel.desktop"
put "$here/quorrel.desktop" "$desktop" 0644
put "$here/share/quorrel.svg" "$icon" 0644
put "$here/share/LICENSE" "$licence" 0644
put "$here/setup.sh" "$state/quorrel-setup" 0755

# quorrel-desktop:// links open the client.
make_dir "$config_home"
track "$mimeapps" shared
if command -v xdg-mime >/dev/null 2>&1; then
  XDG_DATA_HOME="$data_home" XDG_CONFIG_HOME="$config_home" \
    xdg-mime default quorrel.desktop x-scheme-handler/quorrel-desktop ||
    echo "quorrel-setup: could not register the quorrel-desktop link handler" >&2
else
  forget_scheme_handler "$mimeapps"
  if [ -f "$mimeapps" ] && grep -q '^\[Default Applications\]' "$mimeapps"; then
    sed -i "/^\[Default Applications\]/a $handler_line" "$mimeapps"
  else
    printf '[Default Applications]\n%s\n' "$handler_line" >>"$mimeapps"
  fi
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  track "$apps/mimeinfo.cache" shared
  refresh_desktop_database "$apps"
fi

# Every file as this installation leaves it.
while IFS=' ' read -r kind saved hash path; do
  printf '%s %s %s %s\n' "$kind" "$saved" "$(hash_of "$path")" "$path"
done <"$tracked" >"$tracked.new"
mv -f -- "$tracked.new" "$tracked"

say "Quorrel $(cat "$here/share/VERSION") is installed: $bin"
say "Start it from the applications menu or with: $bin"
say "To remove it: $state/quorrel-setup --uninstall"
exit 0
