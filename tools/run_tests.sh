#!/usr/bin/env bash
# Sets up the machine and runs every test: the Linux build, the same tests
# under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the fuzz targets for a few seconds each, and the Windows
# DLL's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash tools/setup.sh --windows

build_and_test() {  # name, ctest regex ("" for all), cmake options...
  local name=$1 filter=$2
  shift 2
  echo "=== $name"
  cmake -S "$root" -B "$root/build-$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/build-$name" -j "$jobs"
  (cd "$root/build-$name" && ctest --output-on-failure -j "$jobs" --timeout 180 ${filter:+-R "$filter"})
}

build_and_test linux "" -DPLX_BUILD_BENCH=ON
# The sanitizer builds trade some optimisation for build time (CI machines
# may have two cores); line tables stay for the reports.
sanitizer_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
# Both sanitizer runs include the station stress test's short profile.
PLX_STRESS_PROFILE=short ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build_and_test asan "" -DPLX_SANITIZE=address,undefined "${sanitizer_flags[@]}"
PLX_STRESS_PROFILE=short TSAN_OPTIONS=halt_on_error=1 \
  build_and_test tsan "" -DPLX_SANITIZE=thread "${sanitizer_flags[@]}"
# The parsers of outside input under libFuzzer, briefly, from their seeds.
build_and_test fuzz "^fuzz_" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPLX_BUILD_FUZZ=ON -DPLX_BUILD_TESTS=OFF -DPLX_SANITIZE=address,undefined

if [ -f .ci/windows.sh ]; then
  echo "=== windows"
  bash .ci/windows.sh
fi
