#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs="$(nproc)"

# The release build: build/zuv41 and the benchmarks.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZUV41_TESTS=OFF >/dev/null
cmake --build build -j"$jobs"

# The test build, instrumented.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUV41_SANITIZE=ON -DZUV41_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900
