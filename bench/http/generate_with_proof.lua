-- wrk script: POST /api/generate-with-proof with a fixed proof.
--   wrk -t2 -c64 -d15s -s bench/http/generate_with_proof.lua \
--       "http://127.0.0.1:<port>/api/generate-with-proof?token=<token>"
-- Optional: WORDS (default 27) and MODE (0 or 1, default 0) in the environment.
local words = tonumber(os.getenv("WORDS") or "27")
local mode = tonumber(os.getenv("MODE") or "0")

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format(
  '{"proof":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","mode":%d,"wordCount":%d}',
  mode, words)

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("replies not 2xx/3xx: %d; socket errors: connect %d, read %d, write %d, timeout %d\n",
    e.status, e.connect, e.read, e.write, e.timeout))
  io.write(string.format("latency p50 %.0f us, p99 %.0f us, max %.0f us\n",
    latency:percentile(50), latency:percentile(99), latency.max))
end
