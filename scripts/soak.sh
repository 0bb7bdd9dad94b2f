#!/usr/bin/env bash
# The long run: one process handling EVENTS (default 200000) events at log
# level 3 with every kind of constraint, printing its resident memory as it
# goes; then a shorter run under AddressSanitizer with LeakSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
events=${EVENTS:-200000}
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON >/dev/null
cmake --build build --target qv_soak
echo "== $events events, log level 3"
./build/qv_soak "$events" >/dev/null
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF \
  -DQV_WERROR=ON >/dev/null
cmake --build build-asan --target qv_soak
echo "== 20000 events under LeakSanitizer"
ASAN_OPTIONS=detect_leaks=1 ./build-asan/qv_soak 20000 65536 >/dev/null
echo "no leak reported"
