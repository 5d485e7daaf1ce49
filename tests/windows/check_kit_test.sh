#!/bin/bash
# The kit check against a kit that cannot work: its DLL has the project's
# version resource but imports a DLL that no system has, as a DLL linked
# against a runtime the kit lacks would. The check must refuse it.
#   check_kit_test.sh <kit.zip> <version> <plx_core.rc>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
kit=$(realpath "$1")
version=$2
rc=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'LIBRARY plx_missing_runtime.dll\nEXPORTS\nmissing_fn\n' >missing.def
i686-w64-mingw32-dlltool -d missing.def -l libmissing.a
cat >entry.c <<'C'
__declspec(dllimport) int missing_fn(void);
__declspec(dllexport) int HVXPLX_OnCall(int op, void* in, void* out) {
  (void)op; (void)in; (void)out;
  return missing_fn();
}
C
i686-w64-mingw32-windres "$rc" -O coff -o version.o
i686-w64-mingw32-gcc -shared entry.c version.o -L. -lmissing -o plx_core.dll
mkdir unpacked
unzip -q "$kit" -d unpacked
top=$(find unpacked -mindepth 1 -maxdepth 1 -type d | head -n 1)
cp plx_core.dll "$top/bin/plx_core.dll"
# cmake zips as CPack does; no zip tool is needed.
(cd unpacked && cmake -E tar cf ../broken.zip --format=zip .)
if bash "$here/check_kit.sh" broken.zip "$version" >check.txt 2>&1; then
  echo "FAIL: the check took a kit whose DLL does not load:"
  cat check.txt
  exit 1
fi
grep -q "did not load" check.txt || { echo "FAIL: refused for another reason:"; cat check.txt; exit 1; }
echo "OK: a kit whose DLL does not load is refused"
