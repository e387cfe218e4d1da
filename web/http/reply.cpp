/*
 * Builds the replies that handlers send: JSON bodies, a plain-text error and the headers added to
 * every reply. Each sender sets the status, clears any earlier Content-Type and sets the body with
 * its type through Response::setContent.
 */
#include "web/http/reply.hpp"

#include <algorithm>
#include <string>

#include "core/text_case.hpp"

namespace zuv41::web::http {

std::string encodeAPIBody(const Json& value) { return toJson(value) + "\n"; }

void sendEncodedAPIResponse(Response& res, std::string body, int status) {
    res.status = status;
    // Removing first leaves exactly one Content-Type, even if a handler set its own earlier.
    res.removeHeader("Content-Type");
    res.setContent(std::move(body), "application/json");
}

void sendAPIResponse(Response& res, const Json& value, int status) {
    sendEncodedAPIResponse(res, encodeAPIBody(value), status);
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

void addStandardHeaders(Response& res) {
    res.setHeader("X-Content-Type-Options", "nosniff");
    if (res.sensitive) res.setHeader("Cache-Control", "no-store");
    const auto typeField = res.headers.find("Content-Type");
    const std::string_view type = typeField == res.headers.end() ? std::string_view() : typeField->second;
    const std::string_view mediaType = type.substr(0, type.find(';'));
    // The media type is the part before ';', compared with "text/html" regardless of ASCII case,
    // so "Text/HTML; charset=utf-8" matches; the length check keeps std::equal within the
    // 9-character literal.
    if (mediaType.size() == 9 && std::equal(mediaType.begin(), mediaType.end(), "text/html",
                                            [](char a, char b) { return core::lowerASCII(a) == b; })) {
        res.setHeader("Referrer-Policy", "no-referrer");
        res.setHeader("X-Frame-Options", "DENY");
        res.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
    }
}

}  // namespace zuv41::web::http
