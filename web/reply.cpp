/*
 * Writes HTTP replies: JSON bodies with a line feed appended, JSON errors as an object with one
 * "error" member, and plain-text errors marked nosniff.
 */
#include "web/reply.hpp"

#include <string>

namespace zuv41::web {

void sendAPIResponse(httplib::Response& res, const Json& value, int status) {
    res.status = status;
    // httplib keeps headers in a multimap, so an earlier Content-Type would otherwise stay beside
    // the new one.
    res.headers.erase("Content-Type");
    res.set_content(toJson(value) + "\n", "application/json");
}

void sendJSONResponse(httplib::Response& res, const Json& value, int status) {
    sendAPIResponse(res, value, status);
}

void sendAPIError(httplib::Response& res, std::string_view message, int status) {
    Json body = Json::object();
    body["error"] = message;
    sendAPIResponse(res, body, status);
}

void sendTextError(httplib::Response& res, std::string_view message, int status) {
    res.status = status;
    res.headers.erase("Content-Type");
    res.headers.erase("X-Content-Type-Options");
    res.set_header("X-Content-Type-Options", "nosniff");
    std::string body(message);
    body += '\n';
    res.set_content(body, "text/plain; charset=utf-8");
}

}  // namespace zuv41::web
