#!/usr/bin/env bash
# Builds and runs the benchmarks.
#
#   bash tools/bench.sh                 the library's benchmarks with its directory (and so
#                                       its log) once on memory (/dev/shm) and once on disk
#                                       (/var/tmp), then the framing and CRC figures
#   bash tools/bench.sh framing         only the framing and CRC figures: Google Benchmark's,
#                                       then each fast path's ratio to its baseline
#   bash tools/bench.sh framing-win32   the framing and CRC ratios of the 32-bit Windows
#                                       build (mingw-w64 i686), run under Wine
#
# Extra arguments go to framing_ratios: the number of repetitions (default 9).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
[ $# -gt 0 ] && shift

framing_linux() {
  cmake --build build-bench -j "$(nproc)" --target framing_bench framing_ratios
  ./build-bench/bench/framing_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  ./build-bench/bench/framing_ratios "$@"
}

case "$mode" in
  all | framing)
    bash tools/setup.sh
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLX_BUILD_TESTS=OFF -DPLX_BUILD_BENCH=ON >/dev/null
    if [ "$mode" = all ]; then
      cmake --build build-bench -j "$(nproc)" --target arrival_bench attach_bench command_bench
      for dir in /dev/shm /var/tmp; do
        echo "=== library directory on $dir"
        ./build-bench/bench/arrival_bench --log_dir="$dir"
        ./build-bench/bench/attach_bench --log_dir="$dir"
        ./build-bench/bench/command_bench --log_dir="$dir"
      done
      echo "=== framing and CRC"
    fi
    framing_linux "$@"
    ;;
  framing-win32)
    bash tools/setup.sh --windows
    cmake -S . -B build-bench-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
      -DCMAKE_BUILD_TYPE=Release -DPLX_BUILD_TESTS=OFF -DPLX_BUILD_BENCH=ON >/dev/null
    cmake --build build-bench-win32 -j "$(nproc)" --target framing_ratios
    # The headless Wine prefix of the build directory, as the Windows tests use.
    bash cmake/wine_emulator.sh build-bench-win32/bench/framing_ratios.exe "$@"
    ;;
  *)
    echo "usage: tools/bench.sh [framing | framing-win32] [repetitions]" >&2
    exit 2
    ;;
esac
