#!/usr/bin/env bash
# DaemonUnderWine.sh - dravikd.exe under Wine, shared by two Windows programs, refusing a second daemon, stopped.
#
#   DaemonUnderWine.sh WINE_RUN PREFIX BIN_DIR
#
# WINE_RUN is cmake/wine-run.sh, PREFIX the build's Wine prefix, BIN_DIR the folder of the
# cross-built programs. Each step says what it checks; the first failure ends the script with
# status 1 and what was seen. The daemon serves a name space of this run alone.
set -uo pipefail
wine_run=$1 prefix=$2 bin=$3
scratch=$(mktemp -d)
daemon_pid=
cleanup() {
  [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
export DRAVIK_DEVICE_DIR=wine-test-$$
unset DRAVIK_SIMULATE DRAVIK_SCENARIO

fail() {
  echo "FAILED: $*" >&2
  for log in "$scratch"/*.log; do
    [[ -f $log ]] && { echo "--- $(basename "$log"):" >&2; cat "$log" >&2; }
  done
  exit 1
}

run() { "$wine_run" "$prefix" "$@"; }

# Waits up to 60 s (a Wine start may be slow on a busy machine) for a line in a file.
await() {  # await FILE REGEX
  local deadline=$((SECONDS + 60))
  until grep -qE "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

echo "-- dravikd.exe starts and serves the name space"
run "$bin/dravikd.exe" --ad '2.5=loopback range=0' >"$scratch/daemon.log" 2>&1 &
daemon_pid=$!
await "$scratch/daemon.log" "serving $DRAVIK_DEVICE_DIR as DRAVIK.VXD and DRAVIK" || fail "dravikd.exe did not start"

echo "-- two programs share its block: one writes an output, the other reads it"
run "$bin/SharedBlockClient.exe" writer >"$scratch/writer.log" 2>&1 &
writer=$!
run "$bin/SharedBlockClient.exe" reader >"$scratch/reader.log" 2>&1 || fail "the reader failed"
wait "$writer" || fail "the writer failed"

echo "-- a second dravikd.exe for the same name space exits 3"
run "$bin/dravikd.exe" >"$scratch/second.log" 2>&1
status=$?
((status == 3)) || fail "the second dravikd.exe exited $status, not 3"
grep -q "another dravikd already serves $DRAVIK_DEVICE_DIR" "$scratch/second.log" || fail "the second daemon did not say why"

echo "-- dravikd.exe --stop stops it cleanly"
run "$bin/dravikd.exe" --stop >"$scratch/stop.log" 2>&1 || fail "dravikd.exe --stop failed"
wait "$daemon_pid"
status=$?
daemon_pid=
((status == 0)) || fail "the daemon exited $status after --stop, not 0"
grep -q "dravikd: stopped" "$scratch/daemon.log" || fail "the daemon did not say that it stopped"
run "$bin/dravikd.exe" --stop >"$scratch/stop-again.log" 2>&1
status=$?
((status == 1)) || fail "--stop without a daemon exited $status, not 1"
echo "dravikd.exe under Wine: all steps passed"
