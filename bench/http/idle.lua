-- Keeps every connection open and almost idle: one GET /health, then a long
-- pause before the next, on the same keep-alive connection.
wrk.method = "GET"
wrk.path = "/health"

function delay()
  return 20000
end
