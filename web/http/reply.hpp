#pragma once
// Replies shared by every handler: JSON replies and the plain-text error.
#include <string>
#include <string_view>

#include "web/http/request.hpp"

#include "web/http/json.hpp"

namespace zuv41::web::http {

// Content-Type application/json, the status, then the value as one line of
// JSON and a line feed.
void sendAPIResponse(Response& res, const Json& value, int status);

// The body of that reply: the JSON line and its line feed.
[[nodiscard]] std::string encodeAPIBody(const Json& value);

// sendAPIResponse with a body encodeAPIBody gave already (a reply that
// never changes is encoded once).
void sendEncodedAPIResponse(Response& res, std::string body, int status);

// The same reply; the verification handlers use this name.
void sendJSONResponse(Response& res, const Json& value, int status);

// {"error": message} through sendAPIResponse.
void sendAPIError(Response& res, std::string_view message, int status);

// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, the message and a line feed.
void sendTextError(Response& res, std::string_view message, int status);

// The headers every reply leaves with, added by the transport as it writes
// the reply: "X-Content-Type-Options: nosniff" on all; "Cache-Control:
// no-store" on a sensitive one; and on a page (a text/html reply)
// "Referrer-Policy: no-referrer", "X-Frame-Options: DENY" and
// "Content-Security-Policy: frame-ancestors 'none'".
void addStandardHeaders(Response& res);

}  // namespace zuv41::web::http
