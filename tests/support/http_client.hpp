/*
 * Wraps the service's HttpClient so a test calls one method per HTTP verb and gets back an
 * optional reply. Every verb helper ends in send; the ones that carry a body pass through withBody
 * first, which adds a Content-Type header from its own argument. The constructor sets a ten-minute
 * timeout, and setTimeout replaces it for this client only.
 */
#pragma once
// The tests' HTTP client: the service's own client (web/http/http_client.hpp)
// with one call per method, in the shape the tests read best. A failed
// exchange is an empty result.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "web/http/http_client.hpp"
#include "web/http/request.hpp"

namespace zuv41::test {

using web::http::Headers;
using HttpResult = std::optional<web::http::ClientReply>;

class TestClient {
public:
    TestClient(std::string host, int port) : client_(std::move(host), port) {
        client_.setTimeout(std::chrono::minutes(10));
    }

    void setTimeout(std::chrono::milliseconds timeout) { client_.setTimeout(timeout); }

    HttpResult send(const std::string& method, const std::string& target, const Headers& headers = {},
                    const std::string& body = "") {
        // Any error detail from the underlying client is dropped here; a successful reply is moved
        // into the optional rather than copied.
        auto result = client_.send(method, target, headers, body);
        if (!result) return std::nullopt;
        return std::move(*result);
    }

    HttpResult get(const std::string& target, const Headers& headers = {}) { return send("GET", target, headers); }
    HttpResult options(const std::string& target, const Headers& headers = {}) {
        return send("OPTIONS", target, headers);
    }
    // Overload for callers without extra headers; it forwards an empty Headers to the
    // four-argument post.
    HttpResult post(const std::string& target, const std::string& body, const std::string& contentType) {
        return post(target, {}, body, contentType);
    }
    HttpResult post(const std::string& target, Headers headers, const std::string& body,
                    const std::string& contentType) {
        return withBody("POST", target, std::move(headers), body, contentType);
    }
    HttpResult put(const std::string& target, const std::string& body, const std::string& contentType) {
        return withBody("PUT", target, {}, body, contentType);
    }
    HttpResult patch(const std::string& target, const std::string& body, const std::string& contentType) {
        return withBody("PATCH", target, {}, body, contentType);
    }
    // With the defaults, a DELETE goes out with an empty body and, because the content type is
    // empty, no Content-Type header.
    HttpResult del(const std::string& target, const std::string& body = "", const std::string& contentType = "") {
        return withBody("DELETE", target, {}, body, contentType);
    }

private:
    // Takes `headers` by value so the Content-Type can be added without touching the caller's
    // copy.
    HttpResult withBody(const std::string& method, const std::string& target, Headers headers,
                        const std::string& body, const std::string& contentType) {
        // The header is added only for a non-empty content type, so passing "" sends the request
        // without one.
        if (!contentType.empty()) headers.emplace("Content-Type", contentType);
        return send(method, target, headers, body);
    }

    web::http::HttpClient client_;
};

}  // namespace zuv41::test
