#pragma once
// Replies shared by every handler: JSON replies and the plain-text error.
#include <string_view>

#include "web/http/request.hpp"

#include "web/http/json.hpp"

namespace zuv41::web::http {

// Content-Type application/json, the status, then the value as one line of
// JSON and a line feed.
void sendAPIResponse(Response& res, const Json& value, int status);

// The same reply; the verification handlers use this name.
void sendJSONResponse(Response& res, const Json& value, int status);

// {"error": message} through sendAPIResponse.
void sendAPIError(Response& res, std::string_view message, int status);

// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, the message and a line feed.
void sendTextError(Response& res, std::string_view message, int status);

}  // namespace zuv41::web::http
