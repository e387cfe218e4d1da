#include "web/http/reply.hpp"

#include <string>

namespace zuv41::web::http {

void sendAPIResponse(Response& res, const Json& value, int status) {
    res.status = status;
    res.removeHeader("Content-Type");
    res.setContent(toJson(value) + "\n", "application/json");
}

void sendJSONResponse(Response& res, const Json& value, int status) {
    sendAPIResponse(res, value, status);
}

void sendAPIError(Response& res, std::string_view message, int status) {
    Json body = Json::object();
    body["error"] = message;
    sendAPIResponse(res, body, status);
}

void sendTextError(Response& res, std::string_view message, int status) {
    res.status = status;
    res.removeHeader("Content-Type");
    res.removeHeader("X-Content-Type-Options");
    res.setHeader("X-Content-Type-Options", "nosniff");
    std::string body(message);
    body += '\n';
    res.setContent(body, "text/plain; charset=utf-8");
}

}  // namespace zuv41::web::http
