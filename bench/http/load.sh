#!/usr/bin/env bash
# Load figures for the web service on loopback, measured with wrk.
#   bench/http/load.sh [program]     (default: build/zuv41, a release build)
# Starts the program in a scratch directory on a free port and prints:
#   1. GET /health at 64 connections for 15 s;
#   2. the same while 1,000 other keep-alive connections stay open and idle.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
program="$(realpath "${1:-$here/../../build/zuv41}")"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 19990)"
(cd "$work" && exec "$program" --web internal --listen "127.0.0.1:$port" >"$work/out.txt" 2>&1) &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
url="http://127.0.0.1:$port/health"

echo "== GET /health, 64 connections, 2 threads, 15 s"
wrk -t2 -c64 -d15s --latency "$url"

echo "== GET /health, 64 connections, with 1000 idle keep-alive connections open"
wrk -t1 -c1000 -d40s -s "$here/idle.lua" "$url" >"$work/idle.txt" 2>&1 &
idle=$!
sleep 5
echo "threads of the service with the idle connections open: $(ls /proc/$pid/task | wc -l)"
wrk -t2 -c64 -d15s --latency "$url"
wait $idle || true
echo "-- the idle connections' own run:"
cat "$work/idle.txt"
echo "peak resident memory of the service: $(grep VmHWM /proc/$pid/status)"
