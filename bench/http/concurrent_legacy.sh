#!/usr/bin/env bash
# Fires N concurrent POST /api/server/generate requests (ZUV-41 mode, each a
# 256 MiB memory-hard derivation) at a running service, then reports how
# many succeeded, the wall time, and the service's peak resident memory.
#   bench/http/concurrent_legacy.sh <port> <token> <service pid> [N=32]
set -euo pipefail
port=$1 token=$2 pid=$3 n=${4:-32}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
body='{"secret":"bench-secret-phrase","passphrase":"","mode":0,"wordCount":27}'
start=$(date +%s.%N)
for i in $(seq 1 "$n"); do
  curl -s -o "$out/$i.json" -w '%{http_code}\n' --max-time 900 \
    -H 'Content-Type: application/json' -d "$body" \
    "http://127.0.0.1:$port/api/server/generate?token=$token" >"$out/$i.code" &
done
wait
end=$(date +%s.%N)
ok=$(cat "$out"/*.code | grep -c '^200$' || true)
distinct=$(cat "$out"/*.json | sort -u | wc -l)
echo "requests: $n, status 200: $ok, distinct replies: $distinct"
echo "wall time: $(echo "$end - $start" | bc) s"
grep -E 'VmHWM|VmRSS' "/proc/$pid/status"
