#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the demo host on the
# built-in lab: a machine with two phones plugged in (examples/labs/h100_phone.json);
# the host hears them, reads their strings, and sees a third come and go.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash tools/setup.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLX_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target plx_core plx_demo_host
cat > build-demo/plx_core.ini <<INI
[LAB]
File = $root/examples/labs/h100_phone.json
[VENDOR]
vid_f1a0 = 1
[USB_INTERFACE]
pid_61fe.Halvex USB Modem = 3
pid_61fe.Halvex Diag Port = 21
pid_6200.Halvex Flash Port = 1000
INI
./build-demo/plx_demo_host ./build-demo/libplx_core.so "${1:-3}"
echo "--- build-demo/plx_core.log (last lines)"
tail -n 25 build-demo/plx_core.log
