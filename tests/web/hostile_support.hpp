#pragma once
// A table row of hostile input for the route tests: one request over real
// HTTP, the exact reply it must get, the headers every reply carries (and a
// page's framing headers), and a service that still answers /health after it.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/web/frame_support.hpp"

namespace zuv41::web::testing {

struct HostileRow {
    std::string fault;  // what the row guards against
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // the exact body; for a page, the message of the error page
    bool page = false;
    Headers headers = {};
};

inline void expectHostileRow(const std::function<TestClient()>& client, const HostileRow& row) {
    Headers headers = row.headers;
    if (!row.body.empty()) headers.emplace("Content-Type", "application/json");
    HttpResult res = client().send(row.method, row.target, headers, row.body);
    ASSERT_TRUE(res) << row.fault;
    EXPECT_EQ(res->status, row.status) << row.fault;
    EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff") << row.fault;
    if (row.page) {
        EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8") << row.fault;
        EXPECT_NE(res->body.find("<p>" + row.reply + "</p>"), std::string::npos) << row.fault << "\n" << res->body;
        EXPECT_EQ(res->header("X-Frame-Options"), "DENY") << row.fault;
        EXPECT_EQ(res->header("Content-Security-Policy"), "frame-ancestors 'none'") << row.fault;
        EXPECT_EQ(res->header("Referrer-Policy"), "no-referrer") << row.fault;
    } else {
        EXPECT_EQ(res->body, row.reply) << row.fault;
    }
    HttpResult health = client().get("/health");
    ASSERT_TRUE(health) << row.fault;
    EXPECT_EQ(health->status, 200) << row.fault;
}

}  // namespace zuv41::web::testing
