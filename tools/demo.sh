#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the demo host on the
# built-in lab for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLX_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target plx_core plx_demo_host
./build-demo/plx_demo_host ./build-demo/libplx_core.so "${1:-3}"
echo "--- build-demo/plx_core.log (last lines)"
tail -n 20 build-demo/plx_core.log
