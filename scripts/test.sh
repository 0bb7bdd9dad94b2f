#!/usr/bin/env bash
# Builds everything and runs all the tests: a normal build, then the same
# tests built with AddressSanitizer and UndefinedBehaviorSanitizer, then the
# fuzz targets for a bounded time. A throwaway PostgreSQL server runs for the
# duration, for the tests of the PostgreSQL store. Every build treats
# warnings as errors.
#
# Run as root, it creates the system user "qvpg" (no home, no login shell)
# for that server, which refuses to run as root, and keeps it for later
# runs; `bash scripts/pg-cluster.sh --remove-user` removes it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/setup.sh
jobs=$(nproc)

# shellcheck source=scripts/pg-cluster.sh
source scripts/pg-cluster.sh
pg_cluster_start
trap pg_cluster_stop EXIT

echo "== normal build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF \
  -DQV_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900

echo "== fuzz targets"
bash scripts/fuzz.sh
