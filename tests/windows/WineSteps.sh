# WineSteps.sh - what the Windows stage's scripts around dravikd.exe share, sourced by each.
# A scratch folder and a daemon left by a failed step cleaned up at the end, a failure with the logs seen, a
# wait for a line, and Windows paths for files here.
#
# A script sets, before it sources this file: wine_run (cmake/wine-run.sh), prefix (the Wine
# prefix its dravikd.exe runs in), wine_options (an array: the options of wine-run.sh it runs
# there with) and bin (the folder of the cross-built programs); one with more to clean up
# defines cleanup_more, which runs first. No simulation or scenario of the caller's reaches the
# programs.
scratch=$(mktemp -d)
daemon_pid=
cleanup() {
  declare -F cleanup_more >/dev/null && cleanup_more
  # A Wine program does not end on SIGTERM: a daemon left by a failed step is asked to stop.
  if [[ -n $daemon_pid ]]; then
    timeout 20 "$wine_run" "${wine_options[@]}" "$prefix" "$bin/dravikd.exe" --stop >/dev/null 2>&1 ||
      kill -KILL "$daemon_pid" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
unset DRAVIK_SIMULATE DRAVIK_SCENARIO

# fail MESSAGE: says it, with the end of every log in the scratch folder (control characters
# shown), and ends the script with status 1.
fail() {
  echo "FAILED: $*" >&2
  for log in "$scratch"/*.log; do
    [[ -f $log ]] && { echo "--- $(basename "$log"):" >&2; cat -v "$log" | tail -c 4000 >&2; }
  done
  exit 1
}

# Waits up to 60 s (a Wine start may be slow on a busy machine) for a line in a file.
await() {  # await FILE REGEX
  local deadline=$((SECONDS + 60))
  until grep -qE -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# A Windows path for a file here: Wine's drive Z: is the root.
win() { echo "Z:$1"; }
