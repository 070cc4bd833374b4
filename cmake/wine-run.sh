#!/usr/bin/env bash
# wine-run.sh - runs one cross-built Windows program under 32-bit Wine, headless, in a given Wine prefix.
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

# Wine writes the prefix's registry files only when its server ends, so a marker of our own
# says that the prefix is complete.
ready=$prefix/.initialized
if [[ ! -f $ready ]]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -f $ready ]]; then
    if ! timeout 300 wineboot --init >/dev/null 2>&1; then
      echo "wine-run.sh: could not create the Wine prefix $prefix (wineboot failed or took over 300 s)" >&2
      exit 1
    fi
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
