#!/usr/bin/env bash
# Builds and runs the benchmarks, with the library's directory (and so its
# log) once on memory (/dev/shm) and once on disk (/var/tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLX_BUILD_TESTS=OFF -DPLX_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target arrival_bench attach_bench command_bench
for dir in /dev/shm /var/tmp; do
  echo "=== library directory on $dir"
  ./build-bench/bench/arrival_bench --log_dir="$dir"
  ./build-bench/bench/attach_bench --log_dir="$dir"
  ./build-bench/bench/command_bench --log_dir="$dir"
done
