#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for a
# bounded time (FUZZ_SECONDS each, default 12) from its seed corpus in
# fuzz/corpus/. Fails on any finding; the input that found it is left in
# build-fuzz/artifacts/ (add it to the corpus once fixed).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
seconds=${FUZZ_SECONDS:-12}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all
# The targets as fuzz/CMakeLists.txt lists them.
mapfile -t targets <build-fuzz/fuzz/targets.txt

mkdir -p build-fuzz/artifacts
status=0
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$t/." "$work/"
  echo "fuzz: $t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "build-fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="build-fuzz/artifacts/$t-" "$work" \
      >"build-fuzz/$t.log" 2>&1; then
    echo "fuzz: $t FOUND A FAULT:"
    tail -n 40 "build-fuzz/$t.log"
    status=1
  else
    grep -E '^#[0-9]+.*(DONE|pulse)' "build-fuzz/$t.log" | tail -n 1 || true
  fi
  rm -rf "$work"
done
if [ "$status" -eq 0 ]; then echo "fuzz: every target ran clean"; else echo "fuzz: some targets found faults"; fi
exit "$status"
