#!/bin/bash
# Checks the shipped DLL from its PE headers:
#   check_dll_exports.sh <objdump> <plx_core.dll>
# - a 32-bit (i386) image;
# - exactly one export, HVXPLX_OnCall, by name at ordinal 1;
# - imports from system DLLs only: the mingw runtime (libstdc++, libgcc,
#   libwinpthread) must be linked in, since hosts do not ship it.
set -u

objdump=$1
dll=$2
expected_export=HVXPLX_OnCall
expected_ordinal=1
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|ws2_32|wsock32|winmm|setupapi|cfgmgr32|iphlpapi|msvcrt|ntdll|version|api-ms-win-.*)\.dll$'

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

headers=$("$objdump" -p "$dll") || {
  echo "FAIL: $objdump cannot read $dll"
  exit 1
}

grep -q 'file format pei-i386' <<<"$headers" || fail "$dll is not a 32-bit image"

ordinal_base=$(awk '/^Ordinal Base/ { print $3; exit }' <<<"$headers")
# "[   0] +base[   1] 2292 Export RVA": one line per exported address.
addresses=$(awk '/^Export Address Table -- /{ on = 1; next } on && NF == 0 { exit }
                 on { print }' <<<"$headers")
# "[   0] HVXPLX_OnCall": the unbiased ordinal and the name.
names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { exit }
             on { gsub(/[][]/, " "); print $1, $2 }' <<<"$headers")

[ "$(grep -c . <<<"$addresses")" -eq 1 ] || fail "export address table: '$addresses'"
[ "$(grep -c . <<<"$names")" -eq 1 ] || fail "exported names: '$names'"
read -r index name <<<"$names"
[ "${name:-}" = "$expected_export" ] || fail "exported name '${name:-}', want $expected_export"
if [ -n "${ordinal_base:-}" ] && [ -n "${index:-}" ]; then
  ordinal=$((ordinal_base + index))
  [ "$ordinal" -eq "$expected_ordinal" ] || fail "$expected_export at ordinal $ordinal"
else
  fail "no ordinal for the export"
fi

imports=$(awk '/DLL Name:/ { print tolower($3) }' <<<"$headers")
[ -n "$imports" ] || fail "no import table"
for import in $imports; do
  grep -Eq "$system_dlls" <<<"$import" || fail "imports $import, not a system DLL"
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "OK: $dll exports only $expected_export @$expected_ordinal; imports $(tr "\n" " " <<<"$imports")"
