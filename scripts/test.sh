#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any failure.
#
# The instrumented build goes to build/ (so build/zuv41 exists afterwards);
# scripts/run.sh turns the same folder back into a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --pages
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUV41_SANITIZE=ON -DZUV41_TESTS=ON -DZUV41_BENCH=ON -DZUV41_WERROR=ON >/dev/null
cmake --build build -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One test more than there are cores: many tests wait (on a browser, a child
# process, a socket) for part of their time.
ctest --test-dir build --output-on-failure -j"$((jobs + 1))" --timeout 900
