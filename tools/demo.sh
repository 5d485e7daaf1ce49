#!/usr/bin/env bash
# Sets up the machine, builds the library and plxctl, and runs a short demo
# on the demo station (examples/station.json: two hubs, five phones of five
# kinds): the USB tree, the phones with their interface types, arrivals and
# removals as phones are plugged, switched and pulled, the network phone's
# details, a QC command, test commands over the R3X interface and over the
# network phone's TCP service, a fastboot query, the disk phone's mode switch
# (it comes back with the same device ID), a refused request, and the log of
# a clean stop. Every plxctl command loads the lab afresh, starts the library
# with a host window and a callback, and stops it. Then the station service:
# plxctl serve with its page, commands through it that keep their device IDs,
# its history, a command's time through it beside its own process's, and its
# clean stop on SIGTERM.
#
#   bash tools/demo.sh [--serve]   --serve: keep the service and its page
#                                  until Ctrl-C at the end
set -euo pipefail
cd "$(dirname "$0")/.."
keep=false
case "${1:-}" in
  "") ;;
  --serve) keep=true ;;
  *)
    echo "usage: bash tools/demo.sh [--serve]" >&2
    exit 2
    ;;
esac
bash tools/setup.sh
# The build speaks only when it fails.
mkdir -p build-demo
if ! { cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLX_BUILD_TESTS=OFF &&
  cmake --build build-demo -j "$(nproc)" --target plx_core plxctl; } >build-demo/build.log 2>&1; then
  cat build-demo/build.log >&2
  exit 1
fi
station=build-demo/station
# Afresh: nothing of an earlier run (a service's socket) is found.
rm -rf "$station"
mkdir -p "$station"
cp examples/station.ini "$station/plx_core.ini"
# plxctl uses a library that is in its --dir as it is: this build's goes there.
cp build-demo/libplx_core.so "$station/"
cp -r examples/commands "$station/"

bold='' dim='' plain=''
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
  bold=$'\033[1m' dim=$'\033[2m' plain=$'\033[0m'
fi

plxctl() { ./build-demo/plxctl --dir "$station" --lab examples/station.json "$@"; }
# A heading, what to look for, and the command as typed.
step() {
  printf '\n%s== %s%s\n%s%s%s\n$ %s\n' "$bold" "$1" "$plain" "$dim" "$2" "$plain" "$3"
}
started=${EPOCHREALTIME/./}
# The device IDs by PID, from one scripted list.
phones=$(plxctl --json list | tr -d ' \n')
id_of() {
  grep -o "\"id\":[0-9]*,\"path\":\"[^\"]*\",\"pid\":\"$1\"" <<<"$phones" |
    sed 's/"id":\([0-9]*\),.*/\1/'
}
q7=$(id_of pid_6210)
t5=$(id_of pid_6220)
n3=$(id_of pid_6230)
d2=$(id_of pid_6240)
a9=$(id_of pid_6251)

step "The station's USB tree" \
  "One controller, two external hubs, five phones; a dot is an empty port." "plxctl tree"
plxctl tree

step "The phones, their ports and interface types" \
  "2 test commands  3 AT modem  18 disk  21 QC diagnostics  28 fastboot" "plxctl list"
plxctl list

step "Phones come, switch and go" \
  "First the phones already there; then a second T5 is plugged, the A9 leaves fastboot (28)
for ADB (23), the Q7 leaves its diagnostic mode for its boot port (1000), both keeping
their IDs, and the second T5 is pulled." \
  "plxctl watch --for 3 --lab-script examples/station.script"
plxctl watch --for 3 --lab-script examples/station.script

step "The network phone in detail" \
  "Its address is the RNDIS adapter's DHCP server; its service table offers types 2 and 21." \
  "plxctl info $n3"
plxctl info "$n3"

step "A QC diagnostic command on the Q7's diagnostic port (type 21)" \
  "The version and build dates, from the phone's diagnostic responder." "plxctl run $q7 21 Version"
plxctl run "$q7" 21 Version

step "A test command over the T5's R3X interface (type 2)" \
  "Opcode 0x0002 in an R3X frame; the reply is the firmware version." "plxctl run $t5 2 VERSION"
plxctl run "$t5" 2 VERSION

step "The same test command over the N3's network service (type 2)" \
  "A DADU frame over TCP to port 11000 at the phone's address." "plxctl run $n3 2 VERSION"
plxctl run "$n3" 2 VERSION

step "A fastboot query to the A9 in its boot loader (type 28, over WinUSB)" \
  "The command text goes out as it is; the boot loader answers OKAY and the value." \
  "plxctl run $a9 28 getvar:version"
plxctl run "$a9" 28 getvar:version

step "The disk phone's mode switch" \
  "The D2 arrives as a disk (18); its switch driver takes it to mode 2, where it
re-enumerates on the same port with a diagnostic port, and keeps its device ID." \
  "plxctl switch $d2 2"
plxctl switch "$d2" 2

step "A refused request" "No phone has ID 42: the result code, its name and meaning." \
  "plxctl info 42"
plxctl info 42 || echo "(exit status $?)"

step "A clean stop" "Each command stops the library: its threads end and its parts clean up." \
  "tail -n 6 $station/plx_core.log"
tail -n 6 "$station/plx_core.log"

# The station service. Commands without --lab find it by their --dir.
client() { ./build-demo/plxctl --dir "$station" "$@"; }
# A command's milliseconds, its output dropped.
millis() {
  local begun=${EPOCHREALTIME/./}
  "$@" >/dev/null
  echo $(((${EPOCHREALTIME/./} - begun) / 1000))
}
# The phones' "ID TID" rows of a plain list.
id_rows() { awk 'NR > 1 { print $1, $2 }' <<<"$1" | sort; }

own_ms=$(millis plxctl list)
serve_out=build-demo/serve.out serve_err=build-demo/serve.err
serve_pid=''
serve_status=''
# SIGTERM, then its exit status; on any exit of the demo too.
stop_service() {
  [ -n "$serve_pid" ] || return 0
  kill -TERM "$serve_pid" 2>/dev/null || true
  serve_status=0
  wait "$serve_pid" || serve_status=$?
  serve_pid=''
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "The station service" \
  "The library starts once for every command of its directory, on its own lab. The first line is
the station page's address with its token; the page listens on loopback only." \
  "plxctl serve --http 127.0.0.1:0 &"
./build-demo/plxctl --dir "$station" --lab examples/station.json serve --http 127.0.0.1:0 \
  >"$serve_out" 2>"$serve_err" &
serve_pid=$!
deadline=$((SECONDS + 30))
until grep -q '^plxctl: serving ' "$serve_out"; do
  if ! kill -0 "$serve_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    cat "$serve_out" "$serve_err" >&2
    echo "demo: the service did not start" >&2
    exit 1
  fi
  sleep 0.05
done
cat "$serve_out"
page=$(head -n 1 "$serve_out")

step "Commands go through the service" \
  "Every plxctl command of the directory finds the service; --verbose says so on stderr." \
  "plxctl --verbose list"
before=$(client --verbose list)
echo "$before"

step "A phone plugged through the service" \
  "lab acts on the service's lab, and tells the arrival as the service heard it." \
  "plxctl lab plug 0.2.3 T5 2 T5-000202"
client lab plug 0.2.3 T5 2 T5-000202

step "The others keep their IDs" \
  "The new T5 gets the lowest free ID; the five phones keep theirs for the service's life." \
  "plxctl list"
after=$(client list)
echo "$after"
kept=$(comm -12 <(id_rows "$before") <(id_rows "$after") | wc -l)
printf '%s(%d of %d phones kept their IDs)%s\n' "$dim" "$kept" "$(id_rows "$before" | wc -l)" "$plain"
[ "$kept" -eq "$(id_rows "$before" | wc -l)" ]

step "The service's history" \
  "From record 1: the phones present at the service's start, then the plugged T5." \
  "plxctl watch --since 1 --for 0.5"
client watch --since 1 --for 0.5

step "A command's time" \
  "The same list in its own process (the library started and stopped) and through the service." \
  "plxctl list"
served_ms=$(millis client list)
printf 'in its own process:  %5d ms\nthrough the service: %5d ms\n' "$own_ms" "$served_ms"

elapsed=$(((${EPOCHREALTIME/./} - started) / 100000))
if $keep; then
  printf '\n%sThe service and its page keep running: open %s in a browser here.\nCtrl-C stops them.%s\n' \
    "$bold" "$page" "$plain"
  stopping=false
  trap 'stopping=true' INT
  wait "$serve_pid" || true
  $stopping || { serve_pid='' && echo "demo: the service ended by itself" >&2 && exit 1; }
  trap 'exit 130' INT
fi

step "The service stops" \
  "On SIGTERM it takes no more commands, lets running ones end, stops the library, gives its socket up and exits 0." \
  "kill -TERM \$serve_pid; wait \$serve_pid"
stop_service
echo "plxctl serve exited with status $serve_status"
tail -n 3 "$station/plx_core.log"
[ "$serve_status" -eq 0 ]

printf '\n%sThe demo ran in %d.%d s.%s\n' "$dim" $((elapsed / 10)) $((elapsed % 10)) "$plain"
