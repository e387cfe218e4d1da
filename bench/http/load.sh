#!/usr/bin/env bash
# Load figures for the web service on loopback, measured with wrk against a
# plain Go net/http peer (bench/http/peer) in the same run.
#   bench/http/load.sh [program]     (default: build-rel/zuv41, a release build)
#   DURATION=10s (each wrk run), ROUNDS=1 (step 1 is run this many times, the
#   service and the peer in turn, a ratio for each round: on a shared machine
#   the spread between rounds says how far one figure can be trusted).
# Prints:
#   1. GET /health, 64 connections, one wrk thread: zuv41, then the Go peer;
#   2. GET /health while 10,000 idle keep-alive connections are held open
#      (then the same for the Go peer);
#   3. GET /health while 10,000 server polls wait;
#   4. POST /api/generate-with-proof at 64 connections.
# Needs a file limit above 20,000 (ulimit -n) for steps 2 and 3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
program="$(realpath "${1:-$here/../../build-rel/zuv41}")"
duration="${DURATION:-10s}"
rounds="${ROUNDS:-1}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
command -v go >/dev/null || { echo "go is not installed (apt-get install golang-go)" >&2; exit 1; }

work="$(mktemp -d)"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port="$(free_port)"
peer_port="$(free_port)"
pids=()
trap 'for p in "${pids[@]}"; do kill $p 2>/dev/null; wait $p 2>/dev/null; done; rm -rf "$work"' EXIT

(cd "$here/peer" && GOCACHE="$work/gocache" GO111MODULE=off go build -o "$work/peer" main.go)
"$work/peer" "127.0.0.1:$peer_port" & pids+=($!)
(cd "$work" && exec "$program" --web internal --listen "127.0.0.1:$port" >"$work/out.txt" 2>&1) & pid=$!; pids+=($pid)
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && curl -fs "http://127.0.0.1:$peer_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
token="$(grep -o 'token=[0-9a-f]*' "$work/out.txt" | head -1 | cut -d= -f2)"
url="http://127.0.0.1:$port/health"

rps() { grep -o 'Requests/sec: *[0-9.]*' | grep -o '[0-9.]*$'; }
echo "== 1. GET /health, 64 connections, 1 wrk thread, $duration"
for round in $(seq "$rounds"); do
  wrk -t1 -c64 -d"$duration" --latency "$url" | tee "$work/ours.txt"
  wrk -t1 -c64 -d"$duration" --latency "http://127.0.0.1:$peer_port/health" | tee "$work/peer.txt"
  ours=$(rps <"$work/ours.txt"); theirs=$(rps <"$work/peer.txt")
  echo "round $round: zuv41 $ours req/s, Go net/http $theirs req/s, ratio $(python3 -c "print(round($ours/$theirs, 2))")"
done

echo "== 2. GET /health with 10,000 idle keep-alive connections open"
wrk -t1 -c10000 -d40s -s "$here/idle.lua" "$url" >"$work/idle.txt" 2>&1 & idle=$!
sleep 8
echo "threads of the service: $(ls /proc/$pid/task | wc -l); open descriptors: $(ls /proc/$pid/fd | wc -l)"
wrk -t1 -c64 -d"$duration" --latency "$url" | tee "$work/ours.txt"
wait $idle || true
echo "peak resident memory of the service: $(grep VmHWM /proc/$pid/status)"
echo "-- the Go peer, 10,000 idle keep-alive connections open to it"
wrk -t1 -c10000 -d40s -s "$here/idle.lua" "http://127.0.0.1:$peer_port/health" >"$work/idle.txt" 2>&1 & idle=$!
sleep 8
wrk -t1 -c64 -d"$duration" --latency "http://127.0.0.1:$peer_port/health" | tee "$work/peer.txt"
wait $idle || true
ours=$(rps <"$work/ours.txt"); theirs=$(rps <"$work/peer.txt")
echo "zuv41 $ours req/s, Go net/http $theirs req/s, ratio $(python3 -c "print(round($ours/$theirs, 2))")"

echo "== 3. GET /health with 10,000 server polls waiting"
code="$(curl -fs -X POST -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$port/api/server/setup?token=$token" | python3 -c 'import json,sys; print(json.load(sys.stdin)["code"])')"
POLL_CODE="$code" wrk -t1 -c10000 -d25s -s "$here/poll.lua" "http://127.0.0.1:$port/" >"$work/poll.txt" 2>&1 & polls=$!
sleep 8
echo "threads of the service: $(ls /proc/$pid/task | wc -l); open descriptors: $(ls /proc/$pid/fd | wc -l)"
wrk -t1 -c64 -d"$duration" --latency "$url"
wait $polls || true
echo "peak resident memory of the service: $(grep VmHWM /proc/$pid/status)"

echo "== 4. POST /api/generate-with-proof, 64 connections"
wrk -t1 -c64 -d"$duration" --latency -s "$here/generate_with_proof.lua" "http://127.0.0.1:$port/api/generate-with-proof?token=$token"
