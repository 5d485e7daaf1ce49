#!/bin/bash
# The Windows build on a fresh Debian 12, as root: installs the mingw-w64
# cross compiler and Wine from Debian's archive, makes a headless Wine
# prefix, cross-builds plx_core.dll and the tests into build-win32, and runs
# the tests under Wine.
#
#   .ci/windows.sh [build dir]     (default: build-win32 in the checkout; the
#                                   lab flavour goes to <build dir>-lab)
# PLX_JOBS bounds the build's and the tests' parallel jobs (default: nproc).
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PLX_JOBS:-$(nproc)}
build_dir=$(mkdir -p "${1:-$source_dir/build-win32}" && cd "${1:-$source_dir/build-win32}" && pwd)

install_tools() {
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get update
  apt-get install -y --no-install-recommends \
    cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686 googletest wine wine32:i386 \
    util-linux libcli11-dev nlohmann-json3-dev unzip
}

# Wine's messages are noise here; a test passes or fails on its own output.
make_wine_prefix() {
  export WINEPREFIX="$build_dir/wineprefix"
  export WINEDEBUG=-all
  if [ ! -f "$WINEPREFIX/.plx_prefix_ready" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i
    # Hidden windows need a graphics driver; without a display, the null one.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
    wineserver -w
    touch "$WINEPREFIX/.plx_prefix_ready"
  fi
}

build_and_test() {  # build dir, extra cmake options...
  local dir=$1
  shift
  cmake -G Ninja -S "$source_dir" -B "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" --parallel "$jobs"
  ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 180
}

install_tools
make_wine_prefix
# The lab flavour: the lab replaces the device stack, everything else is Win32.
build_and_test "$build_dir-lab" -DPLX_WITH_LAB=ON
# The product: the system's device stack.
if compgen -G "$source_dir/src/os/win32/product/*.cpp" >/dev/null; then
  build_and_test "$build_dir"
  # The kit a host developer downloads, zipped and checked as unpacked.
  version=$(sed -n 's/^#define PLX_VERSION_TEXT "\(.*\)"$/\1/p' "$build_dir/generated/plx_version.h")
  rm -f "$build_dir"/plx_core-*-win32.zip
  (cd "$build_dir" && cpack -G ZIP >/dev/null)
  bash "$source_dir/tests/windows/check_kit.sh" "$build_dir/plx_core-$version-win32.zip" "$version"
  bash "$source_dir/tests/windows/check_kit_test.sh" "$build_dir/plx_core-$version-win32.zip" \
    "$version" "$build_dir/generated/plx_core.rc"
fi
wineserver -w
