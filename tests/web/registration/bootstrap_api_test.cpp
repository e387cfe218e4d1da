// Bootstrap tokens, bootstrap, heartbeat and the server list over real HTTP.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/web/registration/registration_support.hpp"

namespace zuv41::web::registration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::errorJson;
using testing::kStartSeconds;
using testing::proofHex;
using testing::RegistrationTest;
using testing::Reply;
using testing::unixTime;

// Each helper wraps RegistrationTest's send or post; a trailing true attaches the admin token,
// which the store-token, token and list routes require and the bootstrap route does not.
class BootstrapAPITest : public RegistrationTest {
protected:
    Reply storeToken(const std::string& serverID, const std::string& token) {
        return post("/api/server/store-token", json{{"server_id", serverID}, {"bootstrap_token", token}}, true);
    }
    // The server ID is pasted into the query string as it stands, so callers pass IDs made only of
    // characters that need no escaping.
    Reply getToken(const std::string& serverID) {
        return send("GET", "/api/server/token?server_id=" + serverID, "", true);
    }
    // Bootstrap carries no admin token: the server authenticates with its ID and its bootstrap
    // token alone.
    Reply bootstrap(const std::string& serverID, const std::string& token) {
        return post("/api/server/bootstrap", json{{"server_id", serverID}, {"bootstrap_token", token}});
    }
    // Registers a server built from the proof for `seed` with device ID 5000 and returns the
    // server ID the service derived; the status is checked with EXPECT, so a failed registration
    // is reported without stopping the test at this point.
    std::string registered(std::uint8_t seed) {
        Reply reply = registerServer(proofHex(seed), 5000);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["identity"]["server_id"];
    }
    // Reads the token file whole and parses it; a missing or unparseable file makes json::parse
    // throw, which fails the test.
    static json savedFile() {
        std::ifstream in{std::string(kTokenFile)};
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str());
    }
};

// Covers storing a token by hand, reading it back in memory and on disk, replacing it, tokens for
// unknown IDs, and the store-token route's refusals.
TEST_F(BootstrapAPITest, StoringAndReadingTokens) {
    const std::string serverID = registered(1);
    // Moving the clock an hour past registration makes the storage time differ from the
    // registration time, so the expiry checked below can only have come from the store call:
    // storedAt plus kBootstrapTokenLifetime.
    clock_->advance(1h);
    const TimePoint storedAt = unixTime(kStartSeconds) + 1h;
    Reply stored = storeToken(serverID, "my-own-token");
    EXPECT_EQ(stored.json(), (json{{"success", true}}));
    EXPECT_NE(auditLog().find("TOKEN_STORED: Bootstrap token stored server=" + serverID + ", expires=" +
                              formatWholeSeconds(storedAt + kBootstrapTokenLifetime) + " - INFO"),
              std::string::npos);
    // Both the token store and the registration carry it, on disk too.
    EXPECT_EQ(getToken(serverID).body, json({{"bootstrap_token", "my-own-token"},
                                             {"expires_at", formatWholeSeconds(storedAt + kBootstrapTokenLifetime)},
                                             {"server_id", serverID}})
                                               .dump() + "\n");
    // The file keeps the token twice: in the server record under snake_case keys and in
    // bootstrap_tokens under keys written like the structure's field names (Token), and both must
    // agree with the stored value.
    const json file = savedFile();
    EXPECT_EQ(file["servers"][serverID]["bootstrap_token"], "my-own-token");
    EXPECT_EQ(file["servers"][serverID]["token_expires_at"], formatFileTime(storedAt + kBootstrapTokenLifetime));
    EXPECT_EQ(file["bootstrap_tokens"][serverID]["Token"], "my-own-token");

    // A second token replaces the first.
    storeToken(serverID, "second-token");
    // The replaced token is refused as a mismatch: the server still has a token, just not this
    // one.
    EXPECT_EQ(bootstrap(serverID, "my-own-token").json(), errorJson("Invalid token"));
    EXPECT_NE(auditLog().find("BOOTSTRAP_ERROR: Token mismatch for server=" + serverID + " - ERROR"), std::string::npos);
    EXPECT_EQ(bootstrap(serverID, "second-token").status, 200);

    // A token for an ID nobody registered: stored and readable, but nothing
    // to bootstrap.
    storeToken("lonely", "t");
    // The token store accepts an ID with no registration behind it, and the read route answers
    // from that store.
    EXPECT_EQ(getToken("lonely").json()["bootstrap_token"], "t");
    // Bootstrap needs a registration as well as a matching token, so the same pair that reads back
    // fine is refused here.
    EXPECT_EQ(bootstrap("lonely", "t").json(), errorJson("Server not found"));
    EXPECT_NE(auditLog().find("BOOTSTRAP_ERROR: Server not found server=lonely - ERROR"), std::string::npos);

    // A registration without any token; and no registration at all.
    {
        // Writing straight into the server store, under the same lock the routes use, creates a
        // registration with no token, a state the test does not reach through registration.
        std::lock_guard lock(tokenStoreLock());
        auto bare = std::make_shared<ServerRegistration>();
        bare->ServerID = "bare";
        serverStore()["bare"] = bare;
    }
    EXPECT_EQ(getToken("bare").json(), errorJson("No bootstrap token found for this server"));
    EXPECT_EQ(getToken("nobody").json(), errorJson("Server not found"));
    // Without the server_id query parameter the read route refuses before any lookup.
    EXPECT_EQ(send("GET", "/api/server/token", "", true).json(), errorJson("server_id required"));

    struct Case {
        std::string method;
        std::string body;
        int status;
        std::string error;
    };
    // With the admin token supplied, the route checks the method first, then whether the body
    // parses, then that both fields are present.
    const Case cases[] = {
        {"GET", "", 405, "Method not allowed"},
        {"POST", "[", 400, "Invalid request"},
        {"POST", R"({"server_id": "s"})", 400, "Server ID and token required"},
        {"POST", R"({"bootstrap_token": "t"})", 400, "Server ID and token required"},
    };
    for (const auto& c : cases) {
        Reply reply = send(c.method, "/api/server/store-token", c.body, true);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.json(), errorJson(c.error)) << c.body;
    }
    // The audit line for the unparseable body continues after "- " with the parser's message,
    // which is left unchecked.
    EXPECT_NE(auditLog().find("TOKEN_STORE_ERROR: Invalid request - "), std::string::npos);
    // The guard stands in front of all three token routes.
    for (const char* path : {"/api/server/store-token", "/api/server/token?server_id=x", "/api/server/list"}) {
        EXPECT_EQ(send("GET", path).json(), errorJson("Unauthorized")) << path;
    }
}

// Covers the bootstrap route's refusals, the exact expiry boundary, and what expiry removes and
// what it keeps.
TEST_F(BootstrapAPITest, BootstrapRefusalsAndExpiry) {
    const std::string serverID = registered(2);
    std::string token;
    {
        std::lock_guard lock(tokenStoreLock());
        // The token the registration issued is read straight from the store, under its lock.
        token = bootstrapTokenStore().at(serverID)->Token;
    }
    std::string lastDiffers = token;
    // Flipping the last character between '0' and '1' gives a guess of the same length that
    // differs in one place; together with the substr(1) and token + "0" cases below, this covers
    // equal, shorter and longer guesses.
    lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
    struct Case {
        std::string method;
        std::string body;
        int status;
        std::string error;
    };
    // An unknown server ID presented with a real token gets the same 401 reply as a wrong token,
    // while the audit log records it as "No token found".
    const Case cases[] = {
        {"GET", "", 405, "Method not allowed"},
        {"POST", "[", 400, "Invalid request"},
        {"POST", "{}", 400, "Server ID and token required"},
        {"POST", json{{"server_id", serverID}}.dump(), 400, "Server ID and token required"},
        {"POST", json{{"server_id", "x"}, {"bootstrap_token", token}}.dump(), 401, "Invalid token"},
        {"POST", json{{"server_id", serverID}, {"bootstrap_token", lastDiffers}}.dump(), 401, "Invalid token"},
        {"POST", json{{"server_id", serverID}, {"bootstrap_token", token.substr(1)}}.dump(), 401, "Invalid token"},
        {"POST", json{{"server_id", serverID}, {"bootstrap_token", token + "0"}}.dump(), 401, "Invalid token"},
    };
    for (const auto& c : cases) {
        Reply reply = send(c.method, "/api/server/bootstrap", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.json(), errorJson(c.error)) << c.body;
    }
    EXPECT_NE(auditLog().find("BOOTSTRAP_ERROR: Invalid request - "), std::string::npos);
    EXPECT_NE(auditLog().find("BOOTSTRAP_ERROR: No token found for server=x - ERROR"), std::string::npos);

    // Valid up to and including the moment of expiry; the lease moves on
    // with every bootstrap.
    clock_->advance(kBootstrapTokenLifetime);
    // The clock has moved exactly one lifetime past issue, and the token is still accepted at that
    // instant.
    Reply last = bootstrap(serverID, token);
    ASSERT_EQ(last.status, 200) << last.body;
    // The lease runs 24 hours from this bootstrap, so expires_at is start + lifetime + 24h, while
    // created_at stays at the registration time.
    EXPECT_EQ(last.json()["expires_at"], unixSeconds(unixTime(kStartSeconds) + kBootstrapTokenLifetime + 24h));
    EXPECT_EQ(last.json()["created_at"], kStartSeconds);

    // One nanosecond past the lifetime is already expired, so the check allows equality and
    // nothing later.
    clock_->advance(1ns);
    EXPECT_EQ(bootstrap(serverID, token).json(), errorJson("Token expired"));
    EXPECT_NE(auditLog().find("BOOTSTRAP_ERROR: Token expired for server=" + serverID + " - ERROR"), std::string::npos);
    // Removed from memory and from the file; the registration stays.
    EXPECT_FALSE(savedFile()["bootstrap_tokens"].contains(serverID));
    EXPECT_TRUE(savedFile()["servers"].contains(serverID));
    // With the expired token gone from the store, the same token now fails as invalid rather than
    // as expired.
    EXPECT_EQ(bootstrap(serverID, token).json(), errorJson("Invalid token"));
    // Reading the token falls back to the registration's copy, expired or not.
    EXPECT_EQ(getToken(serverID).json()["bootstrap_token"], token);
}

// The zero time written as year one must be loaded without error and reported as that instant in
// Unix seconds.
TEST_F(BootstrapAPITest, AZeroRegistrationTimeFromTheFileIsTheYearOneInSeconds) {
    // A hand-edited file: the registration time reset to the zero time.
    const std::string token(64, 'c');
    {
        // The file is written before the restart so that the restarted service loads it as its
        // starting state.
        std::filesystem::create_directories(std::string(kTokenDirectory));
        std::ofstream{std::string(kTokenFile)} << json{
            {"servers", {{"edited", {{"server_id", "edited"}, {"fingerprint", "a-b-c-d"},
                                     {"registered_at", "0001-01-01T00:00:00Z"}}}}},
            {"bootstrap_tokens", {{"edited", {{"Token", token}, {"ExpiresAt", "2030-01-01T00:00:00Z"}}}}}}.dump();
    }
    restart();
    Reply reply = bootstrap("edited", token);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // 0001-01-01T00:00:00Z, as the file writes the zero time.
    EXPECT_EQ(reply.json()["created_at"], -62135596800);
    // After the bootstrap, the stored registration time still reads as the zero time in the file's
    // own format.
    EXPECT_EQ(savedFile()["servers"]["edited"]["registered_at"], "0001-01-01T00:00:00Z");
}

// Covers heartbeat refusals, a heartbeat extending one server's lease, and the list returning
// every registration as it is stored.
TEST_F(BootstrapAPITest, HeartbeatAndList) {
    Reply empty = send("GET", "/api/server/list", "", true);
    EXPECT_EQ(empty.status, 200);
    // With no registrations the list body is JSON null, not an empty array.
    EXPECT_EQ(empty.body, "null\n");
    // A made-up token passed in the query string is not accepted as the admin token.
    EXPECT_EQ(send("GET", "/api/server/list?token=" + std::string(64, '0')).status, 401);

    EXPECT_EQ(post("/api/server/heartbeat", json{{"server_id", "nobody"}}).json(), errorJson("Server not found"));
    EXPECT_EQ(post("/api/server/heartbeat", std::string("[")).json(), errorJson("Invalid request"));
    EXPECT_EQ(send("GET", "/api/server/heartbeat").json(), errorJson("Method not allowed"));

    const std::string a = registered(3);
    const std::string b = registered(4);
    // Letting 90 minutes pass gives a's heartbeat a last_seen time different from the registration
    // time b keeps.
    clock_->advance(90min);
    Reply beat = post("/api/server/heartbeat", json{{"server_id", a}});
    ASSERT_EQ(beat.status, 200);
    const TimePoint now = unixTime(kStartSeconds) + 90min;
    // The heartbeat sets the lease to 24 hours from the heartbeat time and reports it in whole
    // seconds.
    EXPECT_EQ(beat.json(), (json{{"expires_at", formatWholeSeconds(now + 24h)}, {"status", "ok"}}));
    const json file = savedFile();
    EXPECT_EQ(file["servers"][a]["last_seen"], formatFileTime(now));
    EXPECT_EQ(file["servers"][a]["expires_at"], formatFileTime(now + 24h));
    // Only the server that sent the heartbeat is touched; b still shows its registration time.
    EXPECT_EQ(file["servers"][b]["last_seen"], formatFileTime(unixTime(kStartSeconds)));

    // Every registration, as the file writes it.
    Reply list = send("POST", "/api/server/list", "", true);
    ASSERT_EQ(list.status, 200);
    std::map<std::string, json> byID;
    // Entries are keyed by server_id because the list's order is not relied on.
    for (const auto& item : list.json()) byID[item["server_id"]] = item;
    ASSERT_EQ(byID.size(), 2u);
    EXPECT_EQ(byID[a], file["servers"][a]);
    EXPECT_EQ(byID[b], file["servers"][b]);
}

}  // namespace
}  // namespace zuv41::web::registration
