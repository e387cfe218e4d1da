-- Long polls: every connection posts the setup code in POLL_CODE to
-- /api/server/poll and waits for its answer (27 s while nothing is registered).
wrk.method = "POST"
wrk.path = "/api/server/poll"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"code":"' .. os.getenv("POLL_CODE") .. '"}'
