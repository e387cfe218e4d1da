#!/usr/bin/env bash
# Load figures for the web service on loopback, measured with wrk against a
# plain Go net/http peer (bench/http/peer) in the same run.
#   bench/http/load.sh [program]     (default: build-rel/zuv41, a release build)
#   DURATION=10s (each wrk run), ROUNDS=1 (step 1 is run this many times, the
#   service and the peer in turn, a ratio for each round: on a shared machine
#   the spread between rounds says how far one figure can be trusted).
# Prints:
#   1. GET /health, 64 connections, one wrk thread: zuv41, then the Go peer,
#      then the ceiling (bench/http/ceiling: a responder that parses nothing,
#      the most any server can show here), with the CPU time each spent per
#      request and the share of a core wrk used (near 1.00: wrk, not the
#      server, set the pace);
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
ceiling_port="$(free_port)"
pids=()
trap 'for p in "${pids[@]}"; do kill $p 2>/dev/null || true; wait $p 2>/dev/null || true; done; rm -rf "$work"' EXIT

(cd "$here/peer" && GOCACHE="$work/gocache" GO111MODULE=off go build -o "$work/peer" main.go)
"$work/peer" "127.0.0.1:$peer_port" & peer=$!; pids+=($peer)
g++ -std=c++20 -O2 -pthread -o "$work/ceiling" "$here/ceiling/main.cpp"
"$work/ceiling" "$ceiling_port" & ceiling=$!; pids+=($ceiling)
(cd "$work" && exec "$program" --web internal --listen "127.0.0.1:$port" >"$work/out.txt" 2>&1) & pid=$!; pids+=($pid)
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && curl -fs "http://127.0.0.1:$peer_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
token="$(grep -o 'token=[0-9a-f]*' "$work/out.txt" | head -1 | cut -d= -f2)"
url="http://127.0.0.1:$port/health"

rps() { grep -o 'Requests/sec: *[0-9.]*' | grep -o '[0-9.]*$'; }
# CPU time (clock ticks) a process has used so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One wrk run against $1 (URL) while the CPU time of process $2 is counted,
# and wrk's own: wrk's report, then the two CPU times.
measured() {
  local before after
  before=$(ticks "$2")
  local TIMEFORMAT='wrk-cpu %U %S %R'
  { time wrk -t1 -c64 -d"$duration" --latency "$1"; } 2>&1
  after=$(ticks "$2")
  echo "server-ticks $((after - before))"
}
cpu_line() {
  python3 - "$1" "$(getconf CLK_TCK)" <<'PY'
import re, sys
text = open(sys.argv[1]).read(); hz = int(sys.argv[2])
n = int(re.search(r'(\d+) requests in', text).group(1))
ticks = int(re.search(r'server-ticks (\d+)', text).group(1))
u, s, e = map(float, re.search(r'wrk-cpu (\S+) (\S+) (\S+)', text).groups())
print(f"{ticks / hz * 1e6 / n:.1f} us of server CPU per request; wrk used {(u + s) / e:.2f} of a core")
PY
}
echo "== 1. GET /health, 64 connections, 1 wrk thread, $duration"
for round in $(seq "$rounds"); do
  measured "$url" "$pid" | tee "$work/ours.txt"
  measured "http://127.0.0.1:$peer_port/health" "$peer" | tee "$work/peer.txt"
  measured "http://127.0.0.1:$ceiling_port/health" "$ceiling" | tee "$work/ceiling.txt"
  ours=$(rps <"$work/ours.txt"); theirs=$(rps <"$work/peer.txt"); most=$(rps <"$work/ceiling.txt")
  echo "round $round: zuv41 $ours req/s, Go net/http $theirs req/s, ratio $(python3 -c "print(round($ours/$theirs, 2))")"
  echo "  ceiling $most req/s: its ratio to Go $(python3 -c "print(round($most/$theirs, 2))"), zuv41 reaches $(python3 -c "print(round($ours/$most, 2))") of it"
  echo "  zuv41:   $(cpu_line "$work/ours.txt")"
  echo "  Go:      $(cpu_line "$work/peer.txt")"
  echo "  ceiling: $(cpu_line "$work/ceiling.txt")"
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
