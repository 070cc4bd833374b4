#!/usr/bin/env bash
# DaemonUnderWine.sh - dravikd.exe and dravik.exe under Wine.
# The daemon shared by two Windows programs, a second daemon refused, the tool's commands on both drivers, the
# stop.
#
#   DaemonUnderWine.sh WINE_RUN PREFIX WINDOW_PREFIX BIN_DIR SOURCE_DIR
#
# WINE_RUN is cmake/wine-run.sh; PREFIX the build's Wine prefix without a display, where a
# message box returns at once (for the tool without a driver); WINDOW_PREFIX the one with Wine's
# null graphics driver, where windows are painted (the daemon and everything that reaches a
# driver runs there: the tool's lamp is a painted component). BIN_DIR is the folder of the
# cross-built programs, SOURCE_DIR the project's. Each step says what it checks; the first
# failure ends the script with status 1 and what was seen. The daemon serves a name space of
# this run alone. The PNG files are read by ImageMagick, not by our code.
set -uo pipefail
wine_run=$1 plain_prefix=$2 prefix=$3 bin=$4 source=$5
wine_options=(--null-graphics)
source "$(dirname "$0")/WineSteps.sh"
export DRAVIK_DEVICE_DIR=wine-test-$$

run() { "$wine_run" --null-graphics "$prefix" "$@"; }
run_plain() { "$wine_run" "$plain_prefix" "$@"; }

# tool EXPECTED_STATUS LOG ARGUMENTS...: dravik.exe, its output in LOG, its exit status checked.
tool() {
  local expected=$1 log=$scratch/$2.log
  shift 2
  run "$bin/dravik.exe" "$@" >"$log" 2>&1
  local status=$?
  ((status == expected)) || fail "dravik.exe $* exited $status, not $expected"
}
has() { grep -qF -- "$2" "$scratch/$1.log" || fail "$1: no '$2' in the output"; }
# same_pixels PNG BITMAP: not one pixel differs.
same_pixels() {
  local differ
  differ=$(compare -metric AE "$1" "$2" null: 2>&1) || fail "$1 differs from $2 in $differ pixels"
  [[ $differ == 0 ]] || fail "$1 differs from $2 in $differ pixels"
}

echo "-- dravikd.exe starts and serves the name space"
run "$bin/dravikd.exe" --ad '2.5=loopback range=0' >"$scratch/daemon.log" 2>&1 &
daemon_pid=$!
await "$scratch/daemon.log" "serving $DRAVIK_DEVICE_DIR as DRAVIK.VXD and DRAVIK" || fail "dravikd.exe did not start"
await "$scratch/daemon.log" "1000 scans/s, mains 50 Hz, tick 250/s" || fail "dravikd.exe does not tick at its default rate"

echo "-- two programs share its block: one writes an output, the other reads it"
run "$bin/SharedBlockClient.exe" writer >"$scratch/writer.log" 2>&1 &
writer=$!
run "$bin/SharedBlockClient.exe" reader >"$scratch/reader.log" 2>&1 || fail "the reader failed"
wait "$writer" || fail "the writer failed"

echo "-- its pipe answers malformed requests with errors and stays usable"
run "$bin/PipeProtocolClient.exe" >"$scratch/protocol.log" 2>&1 || fail "the pipe's replies are not as the messages say"

echo "-- dravik.exe on the daemon: status, outputs looped back, activation, the lamp"
tool 0 status status --json
has status '"Route": "daemon"'
has status '"Path": "\\\\.\\pipe\\dravik.'
tool 0 status-text status
grep -qE '^Driver: hDravikVxd 0x[0-9A-F]{8}  RTD 0x[0-9a-f]+.?$' "$scratch/status-text.log" ||
  fail "status: the channel's line is not as on Linux: $(head -1 "$scratch/status-text.log")"
tool 0 write write ao 2 5 -6.5
tool 0 read read ai 2 5
has read "-6.5"
tool 0 lamp-red lamp --png "$(win "$scratch/red.png")"
has lamp-red "24 x 24, red lamp"
same_pixels "$scratch/red.png" "$source/resources/REDBM.bmp"
tool 0 activate activate on
tool 0 lamp-yellow lamp --png "$(win "$scratch/yellow.png")" --scale 2
has lamp-yellow "48 x 48, yellow lamp"
convert "$source/resources/YELLOWBM.bmp" -scale 200% "$scratch/yellow-expected.png"
same_pixels "$scratch/yellow.png" "$scratch/yellow-expected.png"
tool 0 callback callback 0x2208
has callback "CallBack 0x00002208"
tool 0 update update
tool 0 deactivate activate off
tool 2 bad-channel read ai 2 16
has bad-channel "dravik read ai: CHANNEL '16'"
tool 0 record record --channels 2:5 --rate 20 --duration 0.25 --activate --csv "$(win "$scratch/record.csv")"
[[ $(tr -d '\r' <"$scratch/record.csv" | head -1) == "time_s,scans,wall_clock,c2_ai5,c2_di,c2_pulses" ]] ||
  fail "record: the CSV's header is $(head -1 "$scratch/record.csv")"
rows=$(tr -d '\r' <"$scratch/record.csv" |
  awk -F, 'NR > 1 && $4 + 6.5 < 0.001 && $4 + 6.5 > -0.001 && $3 ~ /^20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T.*Z$/' | wc -l)
((rows == 5)) || fail "record: $rows rows of 5 hold the looped-back -6.5 V and a wall clock"
last_scans=$(tr -d '\r' <"$scratch/record.csv" | tail -1 | cut -d, -f2)
((last_scans > 0)) || fail "record --activate: the scans stood still"
# No HDF5 library for this target: --hdf5 (or an .h5 name) is refused in one line, and nothing is written.
h5=$(win "$scratch/record.h5")
for option in --hdf5 --csv; do
  tool 2 record-h5$option record --channels 2:5 --rate 20 --duration 0.25 $option "$h5"
  said=$(tr -d '\r' <"$scratch/record-h5$option.log")
  [[ $option == --csv ]] && why="a name ending in .h5 or .hdf5 asks for HDF5, and " || why=
  [[ $said == "dravik record: $option '$h5': ${why}this dravik is built without the HDF5 library: record into CSV (--csv FILE)" ]] ||
    fail "record $option FILE.h5: $said"
  [[ ! -e $scratch/record.h5 ]] || fail "record $option FILE.h5 wrote the file"
done
tool 2 record-broker record --broker mqtt://127.0.0.1:1883 --group plant --hdf5 "$h5"
[[ $(tr -d '\r' <"$scratch/record-broker.log" | wc -l) == 1 ]] || fail "record --broker: $(cat "$scratch/record-broker.log")"
has record-broker "this dravik is built without the HDF5 library"
tool 0 palette palette
has palette "TKM2208"
tool 0 resources resources
has resources "PACKAGEINFO"
tool 0 form-store form store "$(win "$scratch/card.form")"
tool 0 form-load form load "$(win "$scratch/card.form")"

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

echo "-- dravik.exe on the in-process driver, with a scenario"
tool 0 simulated --simulate --scenario "$(win "$source/tests/windows/Loopback.scenario")" status --json
has simulated '"Route": "in-process driver"'
has simulated '"DeviceName": "\\\\.\\DRAVIK"'
tool 0 simulated-read --simulate --scenario "$(win "$source/tests/windows/Loopback.scenario")" read ai 0 4
has simulated-read "2.5"

echo "-- dravik.exe without a driver: exit 1, and why"
run_plain "$bin/dravik.exe" status >"$scratch/no-driver.log" 2>&1
status=$?
((status == 1)) || fail "dravik.exe status without a driver exited $status, not 1"
has no-driver "Route: none: no driver \\\\.\\DRAVIK.VXD"
has no-driver "start dravikd.exe for this name space (DRAVIK_DEVICE_DIR), or add --simulate"
run_plain "$bin/dravik.exe" read ai 0 0 >"$scratch/no-driver-read.log" 2>&1
status=$?
((status == 1)) || fail "dravik.exe read without a driver exited $status, not 1"
has no-driver-read "dravik: no driver: "

echo "-- dravik.exe settings in the system registry, read back by Wine's reg"
plain_tool() {  # plain_tool EXPECTED_STATUS LOG ARGUMENTS...: without a driver, where message boxes return
  local expected=$1 log=$scratch/$2.log
  shift 2
  run_plain "$bin/dravik.exe" "$@" >"$log" 2>&1
  local status=$?
  ((status == expected)) || fail "dravik.exe $* exited $status, not $expected"
}
plain_tool 0 settings-help settings --help
has settings-help "and from which registry key"
plain_tool 0 range settings range 1 7 2
has range "card 1 analog output 7: range code 2 (-5 to +5 V); saved in HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\DRAVIK"
plain_tool 0 default settings default 2 0x1234
run_plain reg query 'HKLM\SOFTWARE\Corvane\DRAVIK' >"$scratch/reg.log" 2>&1 || fail "reg query found no key"
has reg "DACrange1    REG_BINARY    00000000000000020000000000000000"
has reg "Output2    REG_BINARY    3412"
plain_tool 0 settings settings --json
has settings '"Readable": true'
tr -d ' \r\n' <"$scratch/settings.log" | grep -qF '"DefOutput":[' || fail "settings --json: no DefOutput"
tr -d ' \r\n' <"$scratch/settings.log" | grep -qF '4660' || fail "settings --json: DefOutput 2 is not 0x1234 (4660)"
plain_tool 2 bad-code settings range 1 7 256
plain_tool 0 settings-text settings
key_lines=$(grep -cF 'HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\DRAVIK' "$scratch/settings-text.log")
((key_lines == 1)) || fail "settings names the registry key $key_lines times, not once"

echo "-- dravik.exe lamp without a display: painted in memory"
plain_tool 0 lamp-plain lamp --png "$(win "$scratch/plain.png")"
has lamp-plain "24 x 24, red lamp"
same_pixels "$scratch/plain.png" "$source/resources/REDBM.bmp"

echo "-- what dravik.exe has not, with what Windows has instead"
plain_tool 2 demo demo
has demo "dravik demo: dravik.exe has no demo command"
has demo "KM2208Demo.exe is the demo"
plain_tool 2 serve serve --open
has serve "dravik.exe watch"
plain_tool 0 help --help
grep -qE '^ +(demo|serve) ' "$scratch/help.log" && fail "the help lists a command that dravik.exe has not"
echo "dravikd.exe and dravik.exe under Wine: all steps passed"
