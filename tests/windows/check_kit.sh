#!/bin/bash
# Checks the kit a host developer downloads, as they would unpack it:
#   check_kit.sh <kit.zip> <version>
# - the DLL, plxctl.exe, the header, the guide, an example plx_core.ini and
#   the example command databases are in it;
# - plxctl.exe runs under Wine and reports both its own version and the
#   DLL's version resource, which are the project's, and loads the DLL beside
#   it, whose entry runs.
set -u
kit=$1
version=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "$kit" -d "$unpacked" || { echo "FAIL: cannot unpack $kit"; exit 1; }
top=$(find "$unpacked" -mindepth 1 -maxdepth 1 -type d | head -n 1)
for file in bin/plx_core.dll bin/plxctl.exe include/plx/plx_core.h doc/host-guide.md \
  examples/plx_core.ini examples/commands/qc_commands.txt examples/commands/test_commands.txt \
  examples/commands/boot_commands.txt; do
  [ -f "$top/$file" ] || fail "the kit lacks $file"
done

output=$(cd "$top/bin" && wine plxctl.exe --version 2>&1 | tr -d '\r')
grep -qx "plxctl $version" <<<"$output" || fail "plxctl --version said: $output"
grep -qx "plx_core.dll $version.0" <<<"$output" || fail "the DLL's version resource: $output"

# The version resource is read without loading the DLL: a DLL that needs a
# file the kit lacks passed. plxctl loads it as a host does and calls its
# entry, which logs the call (Wine has no USB hubs, so the start fails, 5).
listed=$(cd "$top/bin" && wine plxctl.exe list 2>&1 | tr -d '\r')
grep -qs "opcode = (0000000000)" "$top/bin/plx_core.log" ||
  fail "the DLL did not load and run its entry under Wine: $listed"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "OK: $(basename "$kit") holds the kit; $(tr '\n' ' ' <<<"$output")"
