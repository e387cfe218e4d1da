/*
 * Sends requests to a RunningServer's generation routes, with the shared token in the query
 * string, in the X-Access-Token header only, or left out. Each reply is reduced to its status,
 * body and Content-Type. post serializes a JSON body and goes through call. successEvents counts
 * audit lines of successful POSTs to one path.
 */
#pragma once
// Calls to the generation routes of a RunningServer, with the access token
// in the query, in the header only, or not at all.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/web/frame_support.hpp"

namespace zuv41::web::testing {
using namespace http;

enum class TokenIn { Query, Header, Nowhere };

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    // Parsing throws if the body is not JSON, so this is only for replies expected to be JSON.
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

inline Reply call(const RunningServer& running, const std::string& method, const std::string& path,
                  const std::string& body, TokenIn token = TokenIn::Query) {
    auto client = running.client();
    // A long timeout so that slow replies, such as thousands of words, are not cut short.
    client.setTimeout(std::chrono::minutes(10));
    Headers headers;
    std::string target = path;
    if (token == TokenIn::Query) target += "?token=" + kToken;
    if (token == TokenIn::Header) headers.emplace("X-Access-Token", kToken);
    // Any method other than POST is sent as a GET without a body.
    HttpResult res = method == "POST" ? client.post(target, headers, body, "application/json")
                                           : client.get(target, headers);
    EXPECT_TRUE(res) << method << " " << path;
    // A failed request has already been recorded by the EXPECT, and it comes back as a Reply with
    // status 0 and empty fields.
    if (!res) return {};
    return {res->status, res->body, res->header("Content-Type")};
}

inline Reply post(const RunningServer& running, const std::string& path, const nlohmann::json& body,
                  TokenIn token = TokenIn::Query) {
    return call(running, "POST", path, body.dump(), token);
}

inline nlohmann::json errorJson(std::string_view text) { return nlohmann::json{{"error", text}}; }

// The audit lines of successful POSTs to `path` (status 200).
inline int successEvents(const std::string& auditLog, const std::string& path) {
    const std::string needle = "POST " + path + " from 127.0.0.1 - Status: 200";
    int count = 0;
    // Each search resumes one character past the previous hit.
    for (auto at = auditLog.find(needle); at != std::string::npos; at = auditLog.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace zuv41::web::testing
