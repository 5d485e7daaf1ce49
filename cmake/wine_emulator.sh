#!/bin/bash
# Runs a Windows program of the cross build under Wine, for CTest and test
# discovery: `wine_emulator.sh program.exe args...`.
#
# Without WINEPREFIX it uses <build dir>/wineprefix (the build dir is the
# nearest folder above the program holding CMakeCache.txt) and makes that
# prefix on first use, headless: hidden windows need Wine's null graphics
# driver when there is no display. Wine's own messages are silenced, and the
# program's CR LF line ends are turned into LF so that CMake reads test names
# as written.
#
# The program writes into files, not into our pipes: the first program of a
# Wine session starts Wine's background processes (services, explorer), which
# inherit its output and live on after it, so CTest would wait on a pipe that
# never closes.

find_build_dir() {
  local dir
  dir=$(cd "$(dirname "$1")" && pwd) || return 1
  while [ "$dir" != "/" ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then
      echo "$dir"
      return 0
    fi
    dir=$(dirname "$dir")
  done
  return 1
}

make_prefix() {
  wineboot -i >/dev/null 2>&1 || return 1
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || return 1
  wineserver -w
  touch "$WINEPREFIX/.plx_prefix_ready"
}

export WINEDEBUG=${WINEDEBUG:--all}
if [ -z "${WINEPREFIX:-}" ]; then
  build_dir=$(find_build_dir "$1") || {
    echo "wine_emulator.sh: no build directory above $1; set WINEPREFIX" >&2
    exit 1
  }
  export WINEPREFIX="$build_dir/wineprefix"
fi

if [ ! -f "$WINEPREFIX/.plx_prefix_ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    [ -f "$WINEPREFIX/.plx_prefix_ready" ] || make_prefix
  ) 9>"$WINEPREFIX.lock" || {
    echo "wine_emulator.sh: cannot prepare the Wine prefix $WINEPREFIX" >&2
    exit 1
  }
fi

out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
trap 'exit 143' TERM INT
wine "$@" >"$out" 2>"$err" </dev/null
status=$?
tr -d '\r' <"$out"
tr -d '\r' <"$err" >&2
exit "$status"
