#!/usr/bin/env bash
# BridgeUnderWine_bench.sh - dravik.exe bridge's processor time under Wine at 10 scans a second.
# With four cards whose every analog input changes at every scan.
#
#   BridgeUnderWine_bench.sh [--quick] WINE_RUN PREFIX BIN_DIR
#
# WINE_RUN is cmake/wine-run.sh, PREFIX a Wine prefix with Wine's null graphics driver, BIN_DIR
# the folder of the cross-built programs. Linux's mosquitto runs on a free loopback port and
# mosquitto_sub counts what arrives. The bridge's processor time is that of its host process
# (utime + stime in /proc), since Wine keeps no live count of another process's times; the Wine
# server's, which serves dravikd.exe in the same prefix too, is printed beside it. One line:
#
#   BridgeCpuUnderWine at 10 Hz, 4 cards  X % of a core (goal: under 5 %): S s in W s, N messages
#
# --quick measures for 3 s instead of 20, for the test stage.
set -uo pipefail
seconds=20
if [[ ${1:-} == --quick ]]; then
  seconds=3
  shift
fi
if (($# != 3)); then
  echo "usage: BridgeUnderWine_bench.sh [--quick] WINE_RUN PREFIX BIN_DIR" >&2
  exit 2
fi
wine_run=$1 prefix=$2 bin=$3
scratch=$(mktemp -d)
export DRAVIK_DEVICE_DIR=bridge-bench-$$
unset DRAVIK_SIMULATE DRAVIK_SCENARIO
broker_pid= sub_pid= daemon_pid= bridge_pid=
cleanup() {
  if [[ -n $bridge_pid ]]; then
    kill -INT "$bridge_pid" 2>/dev/null  # Ctrl+C, as Wine passes SIGINT on
    timeout 20 tail --pid="$bridge_pid" -f /dev/null || kill -KILL "$bridge_pid" 2>/dev/null
  fi
  if [[ -n $daemon_pid ]]; then
    timeout 30 "$wine_run" --null-graphics "$prefix" "$bin/dravikd.exe" --stop >/dev/null 2>&1 ||
      kill -KILL "$daemon_pid" 2>/dev/null
  fi
  [[ -n $sub_pid ]] && kill "$sub_pid" 2>/dev/null
  [[ -n $broker_pid ]] && kill "$broker_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "BridgeUnderWine_bench: $*" >&2
  for log in "$scratch"/*.log; do [[ -f $log ]] && { echo "--- $(basename "$log"):" >&2; tail -c 2000 "$log" >&2; }; done
  exit 1
}
await() {  # await FILE REGEX
  local deadline=$((SECONDS + 60))
  until grep -qE -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
# utime + stime of a host process, in clock ticks.
ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' "$port" "$(id -un)" >"$scratch/broker.conf"
mosquitto_program=$(command -v mosquitto || echo /usr/sbin/mosquitto)
"$mosquitto_program" -c "$scratch/broker.conf" >"$scratch/broker.log" 2>&1 &
broker_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
mosquitto_sub -h 127.0.0.1 -p "$port" -t 'spBv1.0/#' -F '%t' >"$scratch/messages.log" 2>/dev/null &
sub_pid=$!

generators=()
for card in 0 1 2 3; do generators+=(--ad "$card.*=sine amplitude=5 frequency=1"); done
"$wine_run" --null-graphics "$prefix" "$bin/dravikd.exe" --cards 4 "${generators[@]}" >"$scratch/daemon.log" 2>&1 &
daemon_pid=$!
await "$scratch/daemon.log" "serving $DRAVIK_DEVICE_DIR as" || fail "dravikd.exe did not start"

"$wine_run" --null-graphics "$prefix" "$bin/dravik.exe" bridge --broker "mqtt://127.0.0.1:$port" --group Bench \
  --node wine --rate 10 >"$scratch/bridge.log" 2>&1 &
bridge_pid=$!
await "$scratch/messages.log" "/DBIRTH/wine/card3" || fail "no births from the bridge"
sleep 1  # past the start's own work

# The Wine server of this prefix (others may run for other prefixes).
server_pid=
wine_prefix=$(realpath -m -- "$prefix")
for pid in $(pgrep "^wineserver"); do
  { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$wine_prefix" && server_pid=$pid
done
server_ticks() { if [[ -n $server_pid ]]; then ticks "$server_pid"; else echo 0; fi; }
hz=$(getconf CLK_TCK)
before=$(ticks "$bridge_pid") server_before=$(server_ticks)
messages_before=$(wc -l <"$scratch/messages.log")
start=$(date +%s%N)
sleep "$seconds"
after=$(ticks "$bridge_pid") server_after=$(server_ticks)
end=$(date +%s%N)
messages=$(($(wc -l <"$scratch/messages.log") - messages_before))
kill -0 "$bridge_pid" 2>/dev/null || fail "the bridge ended"
awk -v cpu=$((after - before)) -v server=$((server_after - server_before)) -v hz="$hz" \
  -v wall=$((end - start)) -v messages="$messages" 'BEGIN {
  wall /= 1e9; cpu /= hz; server /= hz
  printf "BridgeCpuUnderWine at 10 Hz, 4 cards %6.2f %% of a core (goal: under 5 %%): %.2f s in %.1f s, %d messages (Wine server: %.2f s)\n",
         cpu / wall * 100, cpu, wall, messages, server
}'
