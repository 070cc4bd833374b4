#!/usr/bin/env bash
# DaemonRestartUnderWine.sh - dravikd.exe stopped and started again under programs that stay.
# dravik.exe record and a C application of Dravik.dll go on with the new daemon's block.
#
#   DaemonRestartUnderWine.sh WINE_RUN PREFIX BIN_DIR
#
# WINE_RUN is cmake/wine-run.sh, PREFIX a Wine prefix with Wine's null graphics driver, BIN_DIR
# the folder of the cross-built programs. The two daemons serve card 0's input 1 as different
# constants, so that each row and each reading tells whose block it came from. Each step says
# what it checks; the first failure ends the script with status 1 and what was seen. The
# daemons serve a name space of this run alone.
set -uo pipefail
wine_run=$1 prefix=$2 bin=$3
wine_options=(--null-graphics)
source "$(dirname "$0")/WineSteps.sh"
export DRAVIK_DEVICE_DIR=wine-restart-$$

run() { "$wine_run" --null-graphics "$prefix" "$@"; }

# start_daemon LOG VOLTS: dravikd.exe with input 0.1 at VOLTS, once it serves.
start_daemon() {
  run "$bin/dravikd.exe" --ad "0.1=constant $2" >"$scratch/$1.log" 2>&1 &
  daemon_pid=$!
  await "$scratch/$1.log" "serving $DRAVIK_DEVICE_DIR as DRAVIK.VXD and DRAVIK" || fail "dravikd.exe ($1) did not start"
}

stop_daemon() {
  run "$bin/dravikd.exe" --stop >"$scratch/stop.log" 2>&1 || fail "dravikd.exe --stop failed"
  wait "$daemon_pid"
  local status=$?
  daemon_pid=
  ((status == 0)) || fail "the daemon exited $status after --stop, not 0"
}

csv=$scratch/record.csv
# The rows holding VOLTS in input 0.1 (the 4th field).
rows_with() { tr -d '\r' <"$csv" 2>/dev/null | awk -F, -v v="$1" 'NR > 1 && $4 - v < 0.001 && v - $4 < 0.001' | wc -l; }
all_rows() { tr -d '\r' <"$csv" 2>/dev/null | awk 'NR > 1' | wc -l; }

echo "-- at its default tick rate, no row of a recording at 100 rows a second repeats a scan"
start_daemon daemon-first 1.5
await "$scratch/daemon-first.log" "1000 scans/s, mains 50 Hz, tick 250/s" || fail "dravikd.exe's default tick rate is not 250/s"
run "$bin/dravik.exe" record --channels 0:1 --rate 100 --duration 1 --activate --csv "$(win "$scratch/fast.csv")" \
  >"$scratch/fast.log" 2>&1 || fail "record at 100 rows a second failed"
[[ $(tr -d '\r' <"$scratch/fast.csv" | awk 'NR > 1' | wc -l) == 100 ]] || fail "record at 100 rows a second: not 100 rows"
# As on Linux, a loaded machine may hold the daemon's tick back past one row's 10 ms now and then.
repeated=$(sed -nE 's/^dravik record: ([0-9]+) of [0-9]+ rows repeat the scan before them.*/\1/p' "$scratch/fast.log")
((${repeated:-0} <= 2)) || fail "record at 100 rows a second: $repeated rows repeat the scan before them"

echo "-- dravik.exe record and a C application on the first dravikd.exe"
run "$bin/dravik.exe" record --channels 0:1 --rate 20 --duration 20 --csv "$(win "$csv")" >"$scratch/record.log" 2>&1 &
record=$!
run "$bin/RestartedDaemonClient.exe" 1.5 -2.25 0x5EE2208 >"$scratch/client.log" 2>&1 &
client=$!
await "$scratch/client.log" "^attached" || fail "the C application did not attach to the first daemon"
deadline=$((SECONDS + 60))
until (($(rows_with 1.5) >= 4)); do
  ((SECONDS < deadline)) || fail "record wrote no rows from the first daemon"
  sleep 0.1
done

echo "-- the daemon stops: both notice, record writes no rows meanwhile"
stop_daemon
await "$scratch/record.log" "^dravik record: driver gone since [0-9:]+, waiting for it; no rows are written meanwhile" ||
  fail "record did not say that the driver went"
await "$scratch/client.log" "^gone" || fail "the C application's updates went on answering"
before=$(all_rows)
sleep 1
(($(all_rows) <= before + 1)) || fail "record wrote $(($(all_rows) - before)) rows while no driver answered"

echo "-- a new dravikd.exe: both go on with its block"
start_daemon daemon-second -2.25
await "$scratch/record.log" "^dravik record: driver back at [0-9:]+ with a new block: State 0, RunFlag 0\." ||
  fail "record did not say that the driver came back"
await "$scratch/client.log" "^new block" || fail "the C application did not reach the second daemon's block"
wait "$client" || fail "the C application failed with the second daemon"
run "$bin/dravik.exe" status --json >"$scratch/status.log" 2>&1 || fail "dravik.exe status failed on the second daemon"
tr -d ' \r\n' <"$scratch/status.log" | grep -qF '"CallBack":99492360' ||
  fail "the C application's CallBack 0x5EE2208 did not reach the second daemon's block"

wait "$record"
status=$?
((status == 0)) || fail "record exited $status, not 0, after the driver came back"
grep -qE "^dravik record: [0-9]+ of 400 rows were not written: no driver answered when they were due" "$scratch/record.log" ||
  fail "record did not say how many rows were missed"
missed=$(sed -nE 's/^dravik record: ([0-9]+) of 400 rows were not written.*/\1/p' "$scratch/record.log")
old=$(rows_with 1.5) new=$(rows_with -2.25)
((new >= 4)) || fail "only $new rows hold the second daemon's -2.25 V"
((old + new + missed == 400)) || fail "$old rows of the first daemon, $new of the second and $missed missed are not 400"
# Every row of the first daemon comes before every row of the second.
tr -d '\r' <"$csv" | awk -F, 'NR > 1 { if ($4 < 0) seen = 1; else if (seen) exit 1 }' ||
  fail "a row of the first daemon's block came after the second daemon's"

stop_daemon
echo "dravikd.exe restarted under dravik.exe record and a C application: all steps passed"
