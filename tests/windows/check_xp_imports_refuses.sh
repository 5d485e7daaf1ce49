#!/bin/bash
# The XP import check must fail on a DLL that imports functions newer than
# XP, and name each of them:
#   check_xp_imports_refuses.sh <objdump> <allow-list> <dll> <function>...
set -u

check=$(dirname "$0")/check_xp_imports.sh
objdump=$1
allowed_list=$2
dll=$3
shift 3

output=$(bash "$check" "$objdump" "$allowed_list" "$dll")
status=$?
echo "$output"
if [ "$status" -eq 0 ]; then
  echo "FAIL: the check passed $dll"
  exit 1
fi
for name in "$@"; do
  grep -q "imports $name from" <<<"$output" || {
    echo "FAIL: the check did not name $name"
    exit 1
  }
done
echo "OK: the check refused $dll for $*"
