#!/usr/bin/env bash
# DemoUnderXvfb.sh - KM2208Demo.exe's form window on an X display.
# Its four lamps red, then yellow after its button.
#
#   xvfb-run -a -s '-screen 0 1024x768x24' DemoUnderXvfb.sh WINE_RUN PREFIX BIN_DIR SOURCE_DIR ARTIFACTS
#
# Runs the demo under Wine on the display of xvfb-run (its own Wine prefix PREFIX, whose
# desktop lives there), on the simulated driver. The demo says where its lamps are on the
# screen; each is checked against the form file's place for it, then cut out of a screenshot of
# the whole display (ImageMagick's import) and compared pixel by pixel with the lamp bitmaps:
# red before Active, yellow after the form's button has switched it on. The screenshots stay
# in ARTIFACTS (demo-inactive.png, demo-active.png). The first failure ends the script with 1.
set -uo pipefail
wine_run=$1 prefix=$2 bin=$3 source=$4 artifacts=$5
mkdir -p "$artifacts"
scratch=$(mktemp -d)
demo_pid=
cleanup() {
  if [[ -n $demo_pid ]]; then
    timeout 20 "$wine_run" --display "$prefix" "$bin/DemoWindowControl.exe" close >/dev/null 2>&1
    sleep 1
    kill -KILL "$demo_pid" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
export DRAVIK_DEVICE_DIR=demo-test-$$
unset DRAVIK_SCENARIO
export DRAVIK_SIMULATE=1

fail() {
  echo "FAILED: $*" >&2
  echo "--- the demo's output:" >&2
  cat "$scratch/demo.log" >&2
  exit 1
}
run() { "$wine_run" --display "$prefix" "$@"; }

# lamps_are BITMAP SHOT: every lamp in SHOT has the pixels of BITMAP.
lamps_are() {
  local name x y differ
  while read -r name x y; do
    convert "$2" -crop "24x24+$x+$y" +repage "$scratch/$name.png" || return 1
    differ=$(compare -metric AE "$scratch/$name.png" "$1" null: 2>&1) || return 1
    [[ $differ == 0 ]] || return 1
  done <"$scratch/lamps"
}

# await_lamps BITMAP SHOT: screenshots until the lamps show BITMAP, for up to 30 s.
await_lamps() {
  local deadline=$((SECONDS + 30))
  while :; do
    import -window root "$2" || fail "no screenshot of the display"
    lamps_are "$1" "$2" && return 0
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

echo "-- the demo shows its form"
run "$bin/KM2208Demo.exe" >"$scratch/demo.log" 2>&1 &
demo_pid=$!
deadline=$((SECONDS + 90))
until grep -q '^lamp Card3:' "$scratch/demo.log"; do
  ((SECONDS < deadline)) || fail "the demo did not show its form"
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended"
  sleep 0.1
done
grep -q 'the simulated driver in this program' "$scratch/demo.log" || fail "the demo does not say that it runs on the simulated driver"

echo "-- its four lamps are at the places that the form file gives them"
tr -d '\r' <"$scratch/demo.log" >"$scratch/said"  # a Windows console's line ends
read -r ox oy < <(sed -n 's/^form DemoForm: client area at \([0-9-]*\),\([0-9-]*\);.*/\1 \2/p' "$scratch/said")
[[ -n ${ox:-} ]] || fail "the demo did not say where its form is"
: >"$scratch/lamps"
for card in 0 1 2 3; do
  left=$(awk -v n="Card$card:" '$1 == "object" && $2 == n {f = 1} f && $1 == "Left" {print $3; exit}' "$source/tools/formdemo/Demo.form")
  top=$(awk -v n="Card$card:" '$1 == "object" && $2 == n {f = 1} f && $1 == "Top" {print $3; exit}' "$source/tools/formdemo/Demo.form")
  place=$(sed -n "s/^lamp Card$card: card $card at \([0-9-]*\),\([0-9-]*\)$/\1 \2/p" "$scratch/said")
  [[ $place == "$((ox + left)) $((oy + top))" ]] || fail "lamp $card is at '$place', not at the form's $left,$top"
  echo "Card$card $place" >>"$scratch/lamps"
done

echo "-- red before Active"
await_lamps "$source/resources/REDBM.bmp" "$artifacts/demo-inactive.png" || fail "the lamps are not the red bitmap"

echo "-- yellow once the form's button has switched Active on"
run "$bin/DemoWindowControl.exe" click || fail "the form's button could not be pressed"
await_lamps "$source/resources/YELLOWBM.bmp" "$artifacts/demo-active.png" || fail "the lamps are not the yellow bitmap"

echo "-- the form closes, and the demo ends with 0"
run "$bin/DemoWindowControl.exe" close || fail "the form could not be closed"
wait "$demo_pid"
status=$?
demo_pid=
((status == 0)) || fail "the demo exited $status"
echo "KM2208Demo.exe under Xvfb: all steps passed; screenshots in $artifacts"
