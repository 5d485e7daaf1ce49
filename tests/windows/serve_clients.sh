#!/bin/bash
# plxctl.exe serve under Wine with clients beside it, through its named pipe:
# `list` and `--verbose list` go through the service, a second serve of the
# directory is refused and the first serves on, and once the service's
# --for has passed it exits 0 and the next command starts the library in
# its own process.
#
#   serve_clients.sh EMULATOR PLXCTL_EXE PLX_CORE_DLL DIR LAB SECONDS
#
# The service's first line is read from a file as it comes: the emulator
# gives a program's output only at its end, so serve runs under wine here.
set -uo pipefail
emulator=$1 plxctl=$2 dll=$3 dir=$4 lab=$5 seconds=$6

fail() {
  echo "FAILED: $*" >&2
  for file in serve.out serve.err; do
    [ -f "$dir/$file" ] && { echo "--- $file" >&2; tr -d '\r' <"$dir/$file" >&2; }
  done
  exit 1
}

mkdir -p "$dir"
cp "$dll" "$dir/"
printf '%s\n' '[VENDOR]' 'vid_f1a0 = 1' '[USB_INTERFACE]' 'pid_61fe.Halvex USB Modem = 3' \
  'pid_61fe.Halvex Diag Port = 21' 'pid_6200.Halvex Flash Port = 1000' >"$dir/plx_core.ini"
rm -f "$dir/serve.out" "$dir/serve.err"
# The emulator makes the build's Wine prefix on first use.
"$emulator" "$plxctl" --help >/dev/null 2>&1
if [ -z "${WINEPREFIX:-}" ]; then
  build=$(cd "$(dirname "$plxctl")" && pwd)
  while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
  export WINEPREFIX=$build/wineprefix
fi
export WINEDEBUG=-all

station=(--dir "Z:$dir")
wine "$plxctl" "${station[@]}" --lab "Z:$lab" serve --for "$seconds" \
  >"$dir/serve.out" 2>"$dir/serve.err" </dev/null &
service=$!
for _ in $(seq 1200); do
  grep -q "plxctl: serving the library of" "$dir/serve.out" 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
grep -q "plxctl: serving the library of .* for $seconds s" "$dir/serve.out" ||
  fail "the service did not start"

client() { "$emulator" "$plxctl" "$@"; }

out=$(client "${station[@]}" list 2>&1) || fail "list: exit $?: $out"
grep -Eq '0  0\.3 .*pid_61fe.*3,18,21' <<<"$out" || fail "list: $out"
grep -Eq '1  0\.2\.1 .*1000' <<<"$out" || fail "list: $out"
out=$(client "${station[@]}" --verbose list 2>&1) || fail "--verbose list: exit $?: $out"
grep -q "plxctl: through the service of " <<<"$out" || fail "--verbose list: $out"

out=$(client "${station[@]}" --lab "Z:$lab" serve --for 5 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "a second serve: exit $status, not 1: $out"
grep -q "a service already runs for " <<<"$out" || fail "a second serve: $out"
# The first one unharmed, with the same IDs.
out=$(client "${station[@]}" --verbose --json list 2>&1) || fail "list after: exit $?: $out"
grep -q "through the service of " <<<"$out" || fail "list after: $out"
grep -Eq '"id": 1,' <<<"$out" || fail "list after: $out"

wait "$service"
status=$?
[ "$status" -eq 0 ] || fail "serve ended with $status"
out=$(client "${station[@]}" --lab "Z:$lab" --verbose list 2>&1) || fail "list alone: exit $?: $out"
grep -q "no service runs for .*: the library starts in this process" <<<"$out" ||
  fail "list alone: $out"
echo "serve under Wine: 2 clients through the pipe, a second serve refused, exit 0"
