#!/usr/bin/env bash
# Sets up the machine, builds the library and plxctl, and runs a short demo
# on the demo station (examples/station.json: two hubs, five phones): the
# USB tree, the phones and their ports, arrivals and removals as a phone is
# plugged, switched and pulled, a phone's details, a QC command and a test
# command, and a mode switch after which the phone comes back with the same
# device ID. Every plxctl command
# starts the library with a host window and a callback and stops it cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLX_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target plx_core plxctl >/dev/null
station=build-demo/station
mkdir -p "$station"
cp examples/station.ini "$station/plx_core.ini"
cp -r examples/commands "$station/"
plxctl() { ./build-demo/plxctl --dir "$station" --lab examples/station.json "$@"; }
step() { printf '\n\033[1m== %s\033[0m\n$ plxctl %s\n' "$1" "$2"; }

step "The station's USB tree" "tree"
plxctl tree
step "The phones, their ports and interface types" "list"
plxctl list
step "A phone comes, another switches to its flash mode, the first goes" \
  "watch --for 3 --lab-script examples/station.script"
plxctl watch --for 3 --lab-script examples/station.script
q7=$(plxctl --json list | tr -d ' \n' | grep -o '"id":[0-9]*,"path":"[^"]*","pid":"pid_6210"' |
  sed 's/"id":\([0-9]*\),.*/\1/')
step "The diagnostic phone in detail" "info $q7"
plxctl info "$q7"
step "A QC diagnostic command on its diagnostic port (type 21)" "run $q7 21 Version"
plxctl run "$q7" 21 Version
t5=$(plxctl --json list | tr -d ' \n' | grep -o '"id":[0-9]*,"path":"[^"]*","pid":"pid_6220"' |
  sed 's/"id":\([0-9]*\),.*/\1/')
step "A test command over the R3X interface (type 2)" "run $t5 2 VERSION"
plxctl run "$t5" 2 VERSION
step "A mode switch: the phone re-enumerates on the same port and keeps its ID" "switch $q7 5"
plxctl switch "$q7" 5
step "Not there" "info 42"
plxctl info 42 || echo "(exit status $?)"
echo
echo "--- $station/plx_core.log (last lines)"
tail -n 8 "$station/plx_core.log"
