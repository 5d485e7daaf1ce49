#!/usr/bin/env bash
# The host guide against the code: every result code that the entry, the
# interfaces and the command layer name has a row in the guide's result
# table, and every settings section and key that the code reads by name is
# named in the guide.
#
#   check_host_guide.sh SOURCE_DIR
set -euo pipefail
root=$1
guide=$root/docs/host-guide.md
missing=0

# The numbers a table row covers: "| 9 |", "| 9, 11, 13 |", "| 23 to 27 |".
covered=$(awk '/^## Result codes/ { on = 1; next } /^## / { on = 0 }
  on && /^\| [0-9]/ {
    split($0, cells, "|"); cell = cells[2]; gsub(/ /, "", cell)
    if (cell ~ /to/) { split(cell, range, "to"); for (n = range[1]; n <= range[2]; ++n) print n }
    else { count = split(cell, list, ","); for (i = 1; i <= count; ++i) print list[i] }
  }' "$guide")

codes=$( (grep -hoE '#define PLX_RESULT_[A-Z_]+ [0-9]+u' "$root/include/plx/plx_core.h" |
  grep -oE '[0-9]+u$' | tr -d u
  grep -hoE 'constexpr (Result|uint32_t) k[A-Za-z]+ = [0-9]+;' \
    "$root/src/core/result_codes.h" "$root/src/command/command_result_codes.h" \
    "$root/src/interface/c_interface.h" |
  grep -oE '[0-9]+;$' | tr -d ';'
  grep -hoE 'kInterface[A-Za-z]+ = [0-9]+;' "$root/src/interface/c_usb_r3x_interface.h" |
  grep -oE '[0-9]+;$' | tr -d ';') | sort -un)

for code in $codes; do
  if ! grep -qx "$code" <<<"$covered"; then
    echo "result code $code has no row in the guide's result table"
    missing=1
  fi
done

# Sections and keys the code names: constants k...Section and k...Key, and
# the literal texts of Get...("SECTION", "Key", ...) and LoadFromSetting("Key").
sources=$(find "$root/src" "$root/lab" -name '*.cpp' -o -name '*.h')
names=$( (grep -hoE 'k[A-Za-z]*(Section|Key)\[\] = "[A-Za-z_]+"' $sources | grep -oE '"[^"]+"'
  grep -hoE 'Get(String|Int|IntDefault)\("[A-Za-z_]+"(, "[A-Za-z_]+")?' $sources |
  grep -oE '"[^"]+"'
  grep -hoE 'LoadFromSetting\("[A-Za-z_]+"\)' $sources | grep -oE '"[^"]+"') |
  tr -d '"' | sort -u)

for name in $names; do
  if ! grep -q "\`$name\`" "$guide"; then
    echo "settings name $name is not in the guide"
    missing=1
  fi
done

# The station service as a host or a script meets it: the endpoint's file
# names, the protocol's error kinds, the station page's routes and the HTTP
# statuses it answers with.
service=$root/tools/plxctl/service
web=$root/tools/plxctl/web
files=$(grep -hoE 'k(Socket|Lock)Name\[\] = "[^"]+"' "$service"/local_endpoint_posix.cpp |
  grep -oE '"[^"]+"$' | tr -d '"')
for name in $files; do
  if ! grep -qF -- "DIR/$name" "$guide"; then
    echo "the service's file $name is not in the guide"
    missing=1
  fi
done
kinds=$(grep -hoE 'static constexpr char k[A-Za-z]+\[\] = "[a-z]+"' "$service"/service_protocol.h |
  grep -oE '"[a-z]+"$')
for kind in $kinds; do
  if ! grep -qF -- "\"what\": $kind" "$guide" && ! grep -qF -- "\`$kind\`" "$guide"; then
    echo "the service's error kind $kind is not in the guide"
    missing=1
  fi
done
routes=$(grep -hoE 'server_\.(Get|Post)\("/api/[a-z]+"' "$web"/station_page.cpp | grep -oE '/api/[a-z]+')
for route in $routes; do
  if ! grep -qF -- "$route" "$guide"; then
    echo "the station page's route $route is not in the guide"
    missing=1
  fi
done
statuses=$(grep -hoE 'kStatus[A-Za-z]+ = [0-9]+;' "$web"/*.cpp | grep -oE '[0-9]+' | grep -vx 200)
# 413 is the HTTP library's answer to a body over the page's bound.
for status in $statuses 413; do
  if ! grep -qw -- "$status" "$guide"; then
    echo "the station page's status $status is not in the guide"
    missing=1
  fi
done

if [ "$missing" = 0 ]; then echo "the guide names every result code, settings name and the service's names"; fi
exit "$missing"
