#!/usr/bin/env bash
# The demo: builds the host and the module, then runs cmhost with the module
# on the shipped example events.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target cmhost fm_qv
./build/cmhost --help
