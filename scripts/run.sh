#!/usr/bin/env bash
# Installs what is missing, builds, and starts the web console on 127.0.0.1:9990.
# Arguments go to the program (for example --web external, --listen 127.0.0.1:9000).
# Only the program is built here; the benchmarks stay configured:
#   cmake --build build --target zuv41_bench
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZUV41_SANITIZE=OFF -DZUV41_TESTS=OFF -DZUV41_BENCH=ON \
      -DZUV41_WERROR=OFF >/dev/null
cmake --build build -j"$(nproc)" --target zuv41
exec build/zuv41 --web internal "$@"
