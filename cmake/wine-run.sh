#!/usr/bin/env bash
# wine-run.sh - runs one cross-built Windows program under 32-bit Wine, headless.
# In a given Wine prefix.
#
#   wine-run.sh [--null-graphics | --display] PREFIX PROGRAM [ARGUMENTS...]
#
# CTest calls it for every cross-built test program (CMAKE_CROSSCOMPILING_EMULATOR). The prefix
# is created on first use, once even when several programs start together. There is no display:
# Wine's message boxes then return at once instead of waiting for a click, which is what the
# tests of the load-time messages need. Without a display Wine creates no windows, though;
# --null-graphics sets the prefix up (when it is created) with Wine's null graphics driver,
# which gives windows, painting and all, without any display, but makes a message box wait for
# a click that never comes: it is for programs that show none. The program's exit status is
# this script's.
set -euo pipefail

null_graphics=0
display=0
if [[ ${1:-} == --null-graphics ]]; then
  null_graphics=1
  shift
elif [[ ${1:-} == --display ]]; then
  display=1
  shift
fi
if (($# < 2)); then
  echo "usage: wine-run.sh [--null-graphics | --display] PREFIX PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
prefix=$(realpath -m -- "$1")
shift

export WINEPREFIX=$prefix
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono and no Gecko: the prefix would otherwise offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
((display)) || export DISPLAY=
unset WAYLAND_DISPLAY

if ! command -v wine >/dev/null; then
  echo "wine-run.sh: wine is not installed (Debian: apt-get install wine wine32:i386)" >&2
  exit 1
fi

# Makes the prefix ready once, even when several programs start together: Wine writes a prefix's
# registry files only when its server ends, so a marker of our own says that one is complete.
# The first prefix of a build folder is made by wineboot into wine-template beside it; every
# prefix is then a copy of that one made of hard links (a prefix is some 600 MB of Wine's own
# programs, which no test changes), but for the registry files, which each copy has of its own.
make_template() {  # make_template DIR
  local template=$1
  [[ -f $template/.initialized ]] && return
  exec 8>"$template.lock"
  flock 8
  if [[ ! -f $template/.initialized ]]; then
    rm -rf "$template"
    if ! WINEPREFIX=$template timeout 300 wineboot --init >/dev/null 2>&1; then
      echo "wine-run.sh: could not create the Wine prefix $template (wineboot failed or took over 300 s)" >&2
      exit 1
    fi
    WINEPREFIX=$template timeout 120 wineserver -w || true
    touch "$template/.initialized"
  fi
  flock -u 8
  exec 8>&-
}

ready=$prefix/.initialized
if [[ ! -f $ready ]]; then
  mkdir -p "$(dirname "$prefix")"
  template=$(dirname "$prefix")/wine-template
  make_template "$template"
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -f $ready ]]; then
    rm -rf "$prefix"
    if ! cp -al "$template" "$prefix" 2>/dev/null; then
      # A folder on another file system (or one without hard links) gets a plain copy.
      rm -rf "$prefix"
      cp -a "$template" "$prefix"
    fi
    # The registry files are the copy's own, whatever way Wine writes them.
    local_file=
    for local_file in "$template"/*.reg; do
      cp --remove-destination "$local_file" "$prefix/"
    done
    rm -f "$ready"
    if ((null_graphics)); then
      # The desktop takes its driver when it starts: the server ends first, so that the next
      # program starts a desktop on the null driver.
      if ! timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1; then
        echo "wine-run.sh: could not set the null graphics driver in $prefix" >&2
        exit 1
      fi
      timeout 120 wineserver -w || true
    fi
    touch "$ready"
  fi
  flock -u 9
  exec 9>&-
fi

exec wine "$@"
