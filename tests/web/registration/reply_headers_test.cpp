// The headers every reply leaves with, over real HTTP, across the routes: a
// reply that carries a secret, a mnemonic, a key, a pepper or a token must
// not be stored by a cache, and no other must be held to that; every page
// refuses to be framed and to leak its address as a referrer; nothing may be
// sniffed into another type.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/web/registration/registration_support.hpp"
#include "web/registration/server_setup.hpp"

namespace zuv41::web::registration {
namespace {

using nlohmann::json;
using testing::kToken;
using testing::proofHex;
using testing::RegistrationTest;

class ReplyHeadersTest : public RegistrationTest {
protected:
    HttpResult call(const std::string& method, const std::string& target, const std::string& body = "") {
        auto client = running_->client();
        Headers headers;
        if (!body.empty()) headers.emplace("Content-Type", "application/json");
        return client.send(method, target, headers, body);
    }
};

TEST_F(ReplyHeadersTest, SecretsAreNeverStoredPagesNeverFramedNothingSniffed) {
    // A registered server, so that its secrets can be asked for.
    const std::string setupTarget = "/api/server/setup?token=" + kToken;
    HttpResult setupReply = call("POST", setupTarget, "{}");
    ASSERT_TRUE(setupReply && setupReply->status == 200);
    const std::string code = json::parse(setupReply->body)["code"];
    HttpResult registerPage = call("GET", "/register-identity?code=" + code + "&type=server&id=pending&token=" + kToken);
    // A pending login and its verification page.
    HttpResult login = call("POST", "/api/auth/init",
                            json{{"username", "ardent.vale:lumen-quartz.yorv"}, {"server_addr", "127.0.0.1:1"}}.dump());
    ASSERT_TRUE(login && login->status == 200);
    HttpResult verifyPage = call("GET", "/verify/" + json::parse(login->body)["code"].get<std::string>() +
                                            "?user=ardent.vale:lumen-quartz.yorv");
    // The poll that receives the registration's result.
    auto polled = std::async(std::launch::async, [&] {
        return call("POST", "/api/server/poll", json{{"code", code}}.dump());
    });
    clock_->waitForTimers(2);
    ASSERT_EQ(registerServer(proofHex(4), 1000, code).status, 200);
    HttpResult pollReply = polled.get();
    ASSERT_TRUE(pollReply && pollReply->status == 200);
    const std::string serverID = json::parse(pollReply->body)["server_id"];
    HttpResult tokenReply = call("GET", "/api/server/token?server_id=" + serverID + "&token=" + kToken);
    ASSERT_TRUE(tokenReply && tokenReply->status == 200);
    const std::string bootstrapToken = json::parse(tokenReply->body)["bootstrap_token"];

    struct Row {
        std::string what;
        HttpResult reply;
        bool noStore;
        bool page;
    };
    const std::string proof = proofHex(5);
    const std::vector<Row> rows = {
        // Carrying a secret: never stored.
        {"/ with the access token", call("GET", "/?token=" + kToken), true, true},
        {"/ without it (same address, same page)", call("GET", "/"), true, true},
        {"setup: the register URL holds the access token", setupReply, true, false},
        {"poll: the registration's result", pollReply, true, false},
        {"the bootstrap token", tokenReply, true, false},
        {"bootstrap: private keys, pepper, mnemonic",
         call("POST", "/api/server/bootstrap",
              json{{"server_id", serverID}, {"bootstrap_token", bootstrapToken}}.dump()),
         true, false},
        {"the server list: every server's keys", call("GET", "/api/server/list?token=" + kToken), true, false},
        {"a wallet mnemonic",
         call("POST", "/api/generate-with-proof?token=" + kToken,
              json{{"proof", proof}, {"mode", 0}, {"wordCount", 12}}.dump()),
         true, false},
        // Carrying none: left to the caches.
        {"health", call("GET", "/health"), false, false},
        {"a static file", call("GET", "/static/zuv.css"), false, false},
        {"a page-less 404", call("GET", "/nothing-here"), false, false},
        {"a poll that finds nothing", call("POST", "/api/server/poll", json{{"code", "x"}}.dump()), false, false},
        {"a refused bootstrap",
         call("POST", "/api/server/bootstrap", json{{"server_id", serverID}, {"bootstrap_token", "no"}}.dump()),
         false, false},
        {"a refused token guard", call("GET", "/api/server/list"), false, false},
        {"the login status", call("GET", "/api/auth/status?code=abc"), false, false},
        {"a body too large", call("POST", "/api/auth/init", std::string(2 * 1024 * 1024, 'x')), false, false},
        {"the base mnemonic (kept in the session, not sent)",
         call("POST", "/api/get-base-mnemonic-with-proof?token=" + kToken, json{{"proof", proof}}.dump()), false,
         false},
        // Pages: the registration page and the error pages.
        {"the registration page", registerPage, false, true},
        {"the verification page", verifyPage, false, true},
        {"a registration error page", call("GET", "/register-server?code=&server="), false, true},
        {"a verification error page", call("GET", "/verify/abc?user=u"), false, true},
        {"the login's start", login, false, false},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(row.reply) << row.what;
        const ClientReply& r = *row.reply;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << row.what;
        EXPECT_EQ(r.header("Cache-Control"), row.noStore ? "no-store" : "") << row.what;
        const bool html = r.header("Content-Type").starts_with("text/html");
        EXPECT_EQ(html, row.page) << row.what << ": " << r.header("Content-Type");
        EXPECT_EQ(r.header("X-Frame-Options"), row.page ? "DENY" : "") << row.what;
        EXPECT_EQ(r.header("Content-Security-Policy"), row.page ? "frame-ancestors 'none'" : "") << row.what;
        EXPECT_EQ(r.header("Referrer-Policy"), row.page ? "no-referrer" : "") << row.what;
    }
}

}  // namespace
}  // namespace zuv41::web::registration
