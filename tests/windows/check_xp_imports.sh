#!/bin/bash
# Checks that a DLL loads on Windows XP and Server 2003 (5.1, 5.2): every
# function it imports must be one that those systems' DLLs export.
#   check_xp_imports.sh <objdump> <allow-list> <dll>
# The allow-list (xp_imports.txt) names, one "dll function" a line, what the
# DLL may import; each entry is a function that XP's DLL of that name
# exports. A function newer than XP (CancelIoEx, GetTickCount64, ...) is
# looked up at run time instead, with a fallback; an import by ordinal is
# refused, as its meaning is not checked here.
set -u

objdump=$1
allowed_list=$2
dll=$3

headers=$("$objdump" -p "$dll") || {
  echo "FAIL: $objdump cannot read $dll"
  exit 1
}

# "dll function" for each import, from the interpreted import tables:
#   DLL Name: KERNEL32.dll
#   vma:  Hint/Ord Member-Name Bound-To
#   1958bc     74  GetAdaptersInfo
imports=$(awk '/^The Import Tables/ { tables = 1; next }
               tables && /^The / { exit }
               tables && /DLL Name:/ { dll = tolower($3); on = 0; next }
               tables && /^\tvma:  Hint\/Ord/ { on = 1; next }
               on && NF == 0 { on = 0; next }
               on && NF >= 3 { print dll, $3 }
               on && NF == 2 { print dll, "#" $2 }' <<<"$headers" | sort -u)
[ -n "$imports" ] || {
  echo "FAIL: no imports found in $dll"
  exit 1
}

allowed=$(sed -e 's/#.*//' -e 's/[[:space:]]\+/ /g' -e 's/^ //' -e 's/ $//' "$allowed_list" |
  awk 'NF == 2 { print tolower($1), $2 }' | sort -u)

refused=$(comm -23 <(echo "$imports") <(echo "$allowed"))
if [ -n "$refused" ]; then
  while read -r from name; do
    echo "FAIL: $dll imports $name from $from, which is not among XP's exports in $allowed_list"
  done <<<"$refused"
  exit 1
fi
echo "OK: $dll imports $(grep -c . <<<"$imports") functions, all exported by XP's DLLs"
