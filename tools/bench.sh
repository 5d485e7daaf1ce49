#!/usr/bin/env bash
# Builds and runs the benchmarks.
#
#   bash tools/bench.sh [--cores LIST] [all]   the library's benchmarks, each figure with the
#                                       library's directory (and so its log) on memory
#                                       (/dev/shm) beside the same on disk (/var/tmp), then
#                                       the framing and CRC figures
#   bash tools/bench.sh framing         only the framing and CRC figures: Google Benchmark's,
#                                       then each fast path's ratio to its baseline
#   bash tools/bench.sh framing-win32   the framing and CRC ratios of the 32-bit Windows
#                                       build (mingw-w64 i686), run under Wine
#
# --cores LIST runs the benchmarks on those cores only (taskset's list, as 0-4 or 0,2,4; a
# bare number N means the first N cores, 0 to N-1); the scaling figures count the cores of
# the run's affinity mask. Extra arguments go to framing_ratios: the number of repetitions
# (default 9).
set -euo pipefail
cd "$(dirname "$0")/.."

pin=()
if [ "${1:-}" = --cores ]; then
  [ $# -ge 2 ] || { echo "tools/bench.sh: --cores needs a list of cores" >&2; exit 2; }
  cores=$2
  [[ $cores =~ ^[0-9]+$ ]] && cores="0-$((cores - 1))"
  pin=(taskset -c "$cores")
  shift 2
fi
mode=${1:-all}
[ $# -gt 0 ] && shift
memory_dir=/dev/shm
disk_dir=/var/tmp

framing_linux() {
  cmake --build build-bench -j "$(nproc)" --target framing_bench framing_ratios
  "${pin[@]}" ./build-bench/bench/framing_bench --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
  "${pin[@]}" ./build-bench/bench/framing_ratios "$@"
}

# A bench that takes one library directory: run with it on memory and on disk, then each of
# its figures on one line, memory beside disk.
side_by_side() {  # bench name
  local bench=$1 out
  out=$(mktemp -d)
  for place in memory disk; do
    local dir=$memory_dir
    [ "$place" = disk ] && dir=$disk_dir
    echo "=== $bench, library directory on $dir"
    "${pin[@]}" "./build-bench/bench/$bench" --log_dir="$dir" \
      --benchmark_out="$out/$place.json" --benchmark_out_format=json
  done
  echo "=== $bench: memory beside disk"
  jq -r -n --slurpfile memory "$out/memory.json" --slurpfile disk "$out/disk.json" '
    def figures: to_entries | map(select((.value | type) == "number" and
      ([.key] | inside(["family_index", "per_family_instance_index", "repetitions",
        "repetition_index", "threads", "iterations"]) | not)));
    ($disk[0].benchmarks | map({key: .name, value: .}) | from_entries) as $onDisk
    | ["benchmark", "figure", "memory", "disk"],
      ($memory[0].benchmarks[] | .name as $name | figures[]
       | [$name, .key, .value, ($onDisk[$name][.key] // "-")])
    | @tsv' | column -t -s $'\t'
  rm -rf "$out"
}

case "$mode" in
  all | framing)
    bash tools/setup.sh
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLX_BUILD_TESTS=OFF -DPLX_BUILD_BENCH=ON >/dev/null
    if [ "$mode" = all ]; then
      cmake --build build-bench -j "$(nproc)" --target arrival_bench attach_bench command_bench \
        transfer_bench
      side_by_side arrival_bench
      side_by_side attach_bench
      side_by_side transfer_bench
      echo "=== command_bench (mem_ on $memory_dir, disk_ on $disk_dir)"
      "${pin[@]}" ./build-bench/bench/command_bench --memory_dir="$memory_dir" --disk_dir="$disk_dir"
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
    echo "usage: tools/bench.sh [--cores LIST] [all | framing | framing-win32] [repetitions]" >&2
    exit 2
    ;;
esac
