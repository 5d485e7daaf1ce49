#!/bin/bash
# Runs examples/demo_host.c as its first lines tell a host developer to,
# and checks that it hears the phones come and go:
#   run_demo_host.sh <plx_demo_host> <libplx_core.so> <source dir>
set -u
host=$1 library=$2 source=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$library" "$dir/" && cp "$source/examples/station.ini" "$dir/plx_core.ini" || exit 1
output=$("$host" "$dir/$(basename "$library")" 3 "$source/examples/labs/h100_phone.json" 2>&1)
status=$?
failures=0
for expected in "lab: load .*: 0" "start: 0" "callback: arrival device 0 " \
  "message: WM_HVXPLX_INTERFACE_ARRIVAL device 0 type 18" "lab: plug H100 into 0.4: 0" \
  "callback: removal device 2 " "stop: 0"; do
  grep -q -- "$expected" <<<"$output" || { echo "FAIL: no line like '$expected'"; failures=1; }
done
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; failures=1; }
[ "$failures" -eq 0 ] || { echo "$output"; exit 1; }
echo "OK: the demo host heard the phones present, one plugged and pulled, and stopped"
