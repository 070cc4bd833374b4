#!/usr/bin/env bash
# WatchUnderWine.sh - dravik.exe watch under Wine.
# The help that lists it, its argument errors, no driver, an unserved card, its plain lines on dravikd.exe and
# on the in-process driver, and its view drawn in the console's virtual-terminal mode on a pseudo-terminal.
#
#   WatchUnderWine.sh WINE_RUN PREFIX BIN_DIR
#
# WINE_RUN is cmake/wine-run.sh; PREFIX the build's Wine prefix without a display (a message box
# returns at once); BIN_DIR the folder of the cross-built programs. The lines checked are those
# of the Linux tool's tests (tests/tools/dravik/Watch_test.cpp, DravikTool_test.cpp). Wine gives a
# program started on a terminal a console in that terminal, whose virtual-terminal mode passes
# the view's control sequences through: script(1) makes the terminal, of the size given, and
# the keys are written to it once the view shows what a step waits for. Each step says what it
# checks; the first failure ends the script with status 1 and what was seen.
set -uo pipefail
wine_run=$1 prefix=$2 bin=$3
wine_options=()
view_pid=
cleanup_more() {
  exec 7>&-
  [[ -n $view_pid ]] && kill -KILL "$view_pid" 2>/dev/null
}
source "$(dirname "$0")/WineSteps.sh"
export DRAVIK_DEVICE_DIR=wine-watch-$$

# tool EXPECTED_STATUS LOG ARGUMENTS...: dravik.exe, its output in LOG.out and LOG.err (line
# ends as Linux's), its exit status checked.
tool() {
  local expected=$1 log=$scratch/$2
  shift 2
  "$wine_run" "$prefix" "$bin/dravik.exe" "$@" >"$log.raw" 2>"$log.err.raw"
  local status=$?
  tr -d '\r' <"$log.raw" >"$log.out"
  tr -d '\r' <"$log.err.raw" >"$log.err"
  ((status == expected)) || fail "dravik.exe $* exited $status, not $expected: $(cat "$log.err")"
}

echo "-- the help lists watch, and its first steps are commands that dravik.exe has"
tool 0 help --help
grep -qE '^  watch  +the cards live' "$scratch/help.out" || fail "the help does not list watch: $(cat "$scratch/help.out")"
tr '\n' ' ' <"$scratch/help.out" | grep -qF "First steps: dravik --simulate status (the simulated driver in this program), and KM2208Demo.exe" ||
  fail "the help's first steps are not those of Windows: $(cat "$scratch/help.out")"
grep -qE 'dravik demo|^  (demo|serve) ' "$scratch/help.out" && fail "the help names a command dravik.exe lacks"

echo "-- a bad command line: exit 2 and the one line of Linux"
while IFS='|' read -r line arguments; do
  read -ra words <<<"$arguments"
  tool 2 bad "${words[@]}"
  [[ -s $scratch/bad.out ]] && fail "watch $arguments wrote to standard output: $(cat "$scratch/bad.out")"
  (($(wc -l <"$scratch/bad.err") == 1)) || fail "watch $arguments said more than one line: $(cat "$scratch/bad.err")"
  if [[ $line == *... ]]; then
    [[ $(cat "$scratch/bad.err") == "${line%...}"* ]] || fail "watch $arguments said: $(cat "$scratch/bad.err")"
  else
    [[ $(cat "$scratch/bad.err") == "$line" ]] || fail "watch $arguments said: $(cat "$scratch/bad.err")"
  fi
done <<'CASES'
dravik watch: --card '7': expected a whole number from 0 to 3|watch --card 7
dravik watch: --count missing its value: expected end after N refreshes ...|watch --count
dravik watch: --interval '0x1': expected a decimal number from 0.02 to 60|watch --interval 0x1
dravik watch: --interval 'inf': expected a decimal number from 0.02 to 60|watch --interval inf
dravik watch: --count '0': expected a whole number from 1 to 1000000000|watch --count 0
dravik watch: 'sideways': expected nothing more (dravik watch)|watch sideways
CASES

echo "-- no driver: exit 1, why, and nothing on standard output"
tool 1 no-driver watch --count 1
grep -qF "dravik: no driver: " "$scratch/no-driver.err" || fail "watch without a driver did not say why"
[[ -s $scratch/no-driver.out ]] && fail "watch without a driver printed: $(cat "$scratch/no-driver.out")"

# plain_lines LOG REFRESHES CARDS: each refresh is the header, then one line per card served,
# with the simulated inputs (DI 0xA5, analog input N at N x 0.1 V), as Linux prints them.
plain_lines() {
  local out=$scratch/$1.out refreshes=$2 cards=$3
  (($(wc -l <"$out") == refreshes * (cards + 1))) || fail "$1: not $refreshes refreshes of $cards cards"
  awk -v cards="$cards" '
    (NR - 1) % (cards + 1) == 0 {
      if ($0 !~ /^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]  State 0  RunFlag 0  lamp red  Fscan 1000$/) exit 1
      card = 0; next
    }
    {
      if (index($0, "card " card "  Active off  DI 10100101  DO 0000000000000000  pulses ") != 1) exit 1
      split(substr($0, index($0, "  AI ") + 5), volts, " ")
      if (length(volts) != 16 || volts[8] + 0 < 0.699 || volts[8] + 0 > 0.701) exit 1
      ++card
    }' "$out" || fail "$1: a line is not as on Linux: $(cat "$out")"
}

echo "-- the in-process simulated driver: a plain line for each of its four cards at each refresh"
DRAVIK_SIMULATE=1 tool 0 simulated watch --count 3 --interval 0.05
plain_lines simulated 3 4

echo "-- dravikd.exe serving two cards: their plain lines; card 3 refused in the one line of Linux"
"$wine_run" "$prefix" "$bin/dravikd.exe" --cards 2 --tick-rate 200 >"$scratch/daemon.log" 2>&1 &
daemon_pid=$!
await "$scratch/daemon.log" "serving $DRAVIK_DEVICE_DIR as DRAVIK.VXD and DRAVIK" || fail "dravikd.exe did not start"
tool 0 daemon watch --count 2 --interval 0.05
plain_lines daemon 2 2
tool 1 unserved watch --card 3 --count 1
[[ $(cat "$scratch/unserved.err") == "dravik: card 3 is not served: the driver serves 2 cards (NCards 2)" ]] ||
  fail "watch --card 3 said: $(cat "$scratch/unserved.err")"
[[ -s $scratch/unserved.out ]] && fail "watch --card 3 printed: $(cat "$scratch/unserved.out")"
"$wine_run" "$prefix" "$bin/dravikd.exe" --stop >"$scratch/stop.log" 2>&1 || fail "dravikd.exe --stop failed"
wait "$daemon_pid"
daemon_pid=

# view LOG COLUMNS ROWS ARGUMENTS...: dravik.exe on the in-process driver, on a pseudo-terminal
# of that size, in the background, its standard error in LOG.err, the console's modes before and
# after it in LOG.modes (ConsoleModes.exe); send writes keys to it; mark and shows follow what it
# drew since the mark.
view() {
  local log=$scratch/$1.log columns=$2 rows=$3
  shift 3
  view_log=$log
  view_modes=${log%.log}.modes
  local command
  printf -v command '%q ' "$wine_run" "$prefix" "$bin/ConsoleModes.exe" "Z:$view_modes" "Z:$bin/dravik.exe" "$@"
  rm -f "$scratch/keys"
  mkfifo "$scratch/keys"
  DRAVIK_SIMULATE=1 script -qfec "stty cols $columns rows $rows; exec $command 2>${log%.log}.err" /dev/null \
    <"$scratch/keys" >"$log" 2>&1 &
  view_pid=$!
  exec 7>"$scratch/keys"
  view_mark=0
}
send() { printf '%b' "$1" >&7; }
# view_wait: the keys' end closed, the program's status within 60 s.
view_wait() {
  exec 7>&-
  local deadline=$((SECONDS + 60))
  while kill -0 "$view_pid" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the view did not end"
    sleep 0.05
  done
  wait "$view_pid"
}
modes_given_back() {
  (($(wc -l <"$view_modes") == 2)) || fail "the console's modes were not read before and after: $(cat "$view_modes")"
  [[ $(head -1 "$view_modes") == $(tail -1 "$view_modes") ]] ||
    fail "the console's modes were not given back: before and after, $(tr '\n' ';' <"$view_modes")"
}
mark() { view_mark=$(stat -c %s "$view_log"); }
shows() {  # shows TEXT: within 60 s, drawn after the mark
  local deadline=$((SECONDS + 60))
  until tail -c +$((view_mark + 1)) "$view_log" | grep -qF -- "$1"; do
    ((SECONDS < deadline)) || fail "the view did not show '$1'"
    sleep 0.05
  done
}
# view_ends STATUS: the program ended with STATUS, the console's modes and code page are as they
# were before it, and the user's screen came back after the last frame.
view_ends() {
  view_wait
  local status=$?
  view_pid=
  ((status == $1)) || fail "the view exited $status, not $1"
  modes_given_back
  local output
  output=$(cat "$view_log")
  [[ $output == *$'\e[?1049l'* ]] || fail "the view did not leave the alternate screen"
  local after=${output##*$'\e[?1049l'}
  [[ $after != *"Keys: "* ]] || fail "a frame was drawn after the alternate screen was left"
}

echo "-- the view in the console's virtual-terminal mode: drawn, keys act on the cards, q gives the screen back"
view view 100 30 watch
shows $'\e[?1049h'
shows "dravik watch: the in-process simulated driver (\\\\.\\DRAVIK, DRAVIK_SIMULATE=1"
shows "Card 0, port 0x300: analog inputs in volts"
shows "> 0    red     off    10100101  0000000000000000"
mark
send 2
shows "Card 2, port 0x320"
mark
send a
shows "Card 2: Active on; State 3, RunFlag 1."
shows "> 2    yellow  on "
mark
send 'o3 2.5\r'
shows "Card 2 analog output 3: 2.5 V; DACounts 8192, reads "
mark
send 'd5\r'
shows "Card 2 digital output 5: on."
shows "0000000000100000"
mark
send 'd16\r'
shows 'CHANNEL: give 0 to 15: "16"'
# Esc leaves a prompt; an arrow key is no card number.
mark
send 'o1\e'
shows "Cancelled."
mark
send '\e[1;3D'
send r
shows "Card 2: counters reset."
mark
send q
view_ends 0

echo "-- Ctrl+C leaves the view and gives the screen back"
view ctrl-c 80 24 watch --card 3
shows "Card 3, port 0x330"
send '\003'
view_ends 0

echo "-- a console too small gets the plain lines, and says why once"
# Wine's console draws what is printed to it with moves of its own: the lines are compared with
# neither the control sequences nor the spaces.
view small 60 20 watch --count 2 --interval 0.05
view_wait
status=$?
view_pid=
((status == 0)) || fail "watch on a small console exited $status"
modes_given_back
[[ $(tr -d '\r' <"$scratch/small.err") == "dravik watch: the terminal is 60 x 20, the view needs 80 x 23: plain lines instead" ]] ||
  fail "watch on a small console said: $(cat "$scratch/small.err")"
grep -qF $'\e[?1049h' "$view_log" && fail "watch on a small console drew the view"
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$view_log" | tr -d ' \r\n' | grep -qF "card3ActiveoffDI10100101DO0000000000000000" ||
  fail "watch on a small console printed no line of card 3"
echo "dravik.exe watch under Wine: all steps passed"
