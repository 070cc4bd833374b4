#!/usr/bin/env bash
# PkgConfigLines.sh - doc/install.md's pkg-config lines, run as they stand.
# They run against an installed tree.
#
#   PkgConfigLines.sh DOC PKGCONFIG-DIR SCRATCH CONSUMER-DIR RUN-PYTHON RUN-SCRIPT DRAVIKD
#
# Takes the lines of the shell block after "With pkg-config" in DOC, sets PKG_CONFIG_PATH to the
# installed tree's folder instead of the block's first line, and runs the others in SCRATCH on
# the consumer's programs (app.c, app.cpp, card.cpp). Each program is run against a dravikd of
# its own, with nothing of the loader's path set: the shared ones find the library by their rpath.
set -euo pipefail
(($# == 7)) || { echo "usage: PkgConfigLines.sh DOC PKGCONFIG-DIR SCRATCH CONSUMER-DIR RUN-PYTHON RUN-SCRIPT DRAVIKD" >&2; exit 2; }
doc=$1 pcdir=$2 scratch=$3 consumer=$4 python=$5 runner=$6 dravikd=$7

mapfile -t lines < <(awk '/^With pkg-config/ { found = 1 } found && /^```sh/ { inside = 1; next }
                         inside && /^```/ { exit } inside { print }' "$doc")
((${#lines[@]} >= 4)) || { echo "PkgConfigLines: no pkg-config block in $doc" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
cp "$consumer/consumer.c" "$scratch/app.c"
cp "$consumer/consumer.cpp" "$scratch/app.cpp"
cp "$consumer/component.cpp" "$scratch/card.cpp"
version=$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion dravik)
export CFLAGS= CXXFLAGS= LDFLAGS=
unset LD_LIBRARY_PATH
cd "$scratch"

compile() {  # compile LINE: the line with the version the consumers check, then the program run
  local line=$1 program
  program=$(sed -nE 's/.* -o ([a-z]+)( .*)?$/\1/p' <<<"$line")
  echo "-- $line"
  # The consumers check the version they were built against: given as the test's compilers
  # take it, after the line's own words.
  local expected="-DEXPECTED_VERSION=\"$version\""
  eval "${line%%#*} '$expected'" || { echo "PkgConfigLines: the line failed: $line" >&2; exit 1; }
  "$python" "$runner" "$dravikd" "--ad=0.3=constant 2.5" -- "./$program" ||
    { echo "PkgConfigLines: ./$program of that line failed" >&2; exit 1; }
}

for line in "${lines[@]}"; do
  case $line in
    export\ PKG_CONFIG_PATH=*) export PKG_CONFIG_PATH=$pcdir ;;
    rpath=*) eval "${line%%#*}" ;;
    cc\ * | c++\ *) compile "$line" ;;
    *) echo "PkgConfigLines: a line of the block this test does not know: $line" >&2; exit 1 ;;
  esac
done
echo "PkgConfigLines: the ${#lines[@]} lines of $doc build programs that run"
