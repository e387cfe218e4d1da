// A KRYL server's journey over real HTTP: setup, long poll, registration
// with a proof (as the registration page sends it), the poll's result, the
// bootstrap token, bootstrap, heartbeat and the server list; a restart in
// the same directory; and the edges of setup, poll and the page routes.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/identity.hpp"
#include "crypto/dilithium.hpp"
#include "tests/web/registration/registration_support.hpp"
#include "web/registration/server_keys.hpp"

namespace zuv41::web::registration {

using broker::PendingAuth;
using broker::pendingAuths;
using broker::ResultChannel;
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::base64;
using testing::errorJson;
using testing::kStartSeconds;
using testing::kToken;
using testing::proofBytes;
using testing::proofHex;
using testing::RegistrationTest;
using testing::Reply;
using testing::unixTime;

// Collects an object's member names in the order they appear, so a test can check the exact key
// order of a reply and not just its contents; an empty object gives an empty vector.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Reads the whole file in binary mode so bytes come back unchanged; used to compare the token file
// before and after a restart.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Adds nothing to RegistrationTest: the tests use its post, send, poll, setup, startPoll, restart,
// clock_ and running_ helpers.
class ServerJourneyTest : public RegistrationTest {};

TEST_F(ServerJourneyTest, FromSetupToHeartbeatAndAcrossARestart) {
    // Setup: a code and a register URL that carries the access token.
    Reply setupReply = post("/api/server/setup", json{{"address", "10.0.0.9:22"}, {"server_id", "ignored"}}, true);
    ASSERT_EQ(setupReply.status, 200) << setupReply.body;
    EXPECT_EQ(setupReply.contentType, "application/json");
    const auto setup = setupReply.ordered();
    // keysOf makes this an order check: the setup reply must hold exactly these four members, in
    // this order.
    EXPECT_EQ(keysOf(setup), (std::vector<std::string>{"success", "code", "register_url", "expires_in"}));
    const std::string code = setup["code"];
    ASSERT_EQ(code.size(), 64u);
    // The register URL carries the access token, but the audit line checked next expects the same
    // URL ending at id=pending, so the token never reaches the log.
    EXPECT_EQ(setup["register_url"],
              "http://127.0.0.1:9990/register-identity?code=" + code + "&type=server&id=pending&token=" + kToken);
    // 86400 seconds is the 24 hours a setup stays open.
    EXPECT_EQ(setup["expires_in"], 86400);
    EXPECT_NE(auditLog().find("SERVER_SETUP_INIT: Server setup initiated code=" + code +
                              ", url=http://127.0.0.1:9990/register-identity?code=" + code +
                              "&type=server&id=pending - INFO"),
              std::string::npos)
        << auditLog();

    // The administrator opens the register URL.
    Reply page = send("GET", "/register-identity?code=" + code + "&type=server&id=pending&token=" + kToken);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(code), std::string::npos);

    // The KRYL server long-polls while the page registers the server.
    auto waiting = startPoll(code, 1);
    const crypto::Bytes proof = proofBytes(1);
    Reply registered = registerServer(proofHex(1), 1000, code);
    ASSERT_EQ(registered.status, 200) << registered.body;
    const Reply polled = waiting.get();
    ASSERT_EQ(polled.status, 200) << polled.body;
    const auto result = polled.ordered();
    EXPECT_EQ(keysOf(result),
              (std::vector<std::string>{"success", "server_id", "fingerprint", "device_name", "dilithium_public",
                                        "ed25519_public", "dilithium_private", "ed25519_private", "pepper",
                                        "master_mnemonic"}));
    // The expected server ID is recomputed from the proof and the 1000 sent with it, rather than
    // read from any reply, so the poll result is checked against the derivation itself.
    const std::string serverID = deriveServerIDFromProof(proof, 1000);
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["server_id"], serverID);
    EXPECT_EQ(result["fingerprint"], core::DeriveDeviceFingerprintFromProof(proof, 1000));
    EXPECT_EQ(result["device_name"], core::DeriveDeviceNameFromProof(proof, 1000));
    // base64 decodes the member, so these sizes are raw key lengths: a Dilithium5 public key, and
    // 32 bytes for Ed25519.
    EXPECT_EQ(base64(result["dilithium_public"]).size(), crypto::kDilithium5PublicKeySize);
    EXPECT_EQ(base64(result["ed25519_public"]).size(), 32u);
    // No private material reaches the poller.
    EXPECT_TRUE(result["dilithium_private"].is_null());
    EXPECT_TRUE(result["ed25519_private"].is_null());
    EXPECT_TRUE(result["pepper"].is_null());
    // The mnemonic member is present as an empty string rather than null, unlike the other private
    // members.
    EXPECT_EQ(result["master_mnemonic"], "");
    EXPECT_NE(auditLog().find("SERVER_APPROVE_SUCCESS: Server approved via identity registration - sent to poller - "
                              "server=" + serverID + ", code=" + code),
              std::string::npos);
    // The setup is done.
    EXPECT_EQ(poll(code).json(), (json{{"status", "not_found"}}));

    // The bootstrap token, then the bootstrap.
    Reply tokenReply = send("GET", "/api/server/token?server_id=" + serverID, "", true);
    ASSERT_EQ(tokenReply.status, 200) << tokenReply.body;
    const std::string bootstrapToken = tokenReply.json()["bootstrap_token"];
    EXPECT_EQ(tokenReply.json()["expires_at"], formatWholeSeconds(unixTime(kStartSeconds) + kBootstrapTokenLifetime));

    // After one hour the bootstrap runs at kStartSeconds+3600, and the expected expires_at is that
    // time plus 86400, while created_at stays at the registration time kStartSeconds.
    clock_->advance(1h);
    Reply boot = post("/api/server/bootstrap", json{{"server_id", serverID}, {"bootstrap_token", bootstrapToken}});
    ASSERT_EQ(boot.status, 200) << boot.body;
    const auto keys = boot.ordered();
    EXPECT_EQ(keysOf(keys), (std::vector<std::string>{"success", "fingerprint", "device_name", "dilithium_public",
                                                      "dilithium_private", "ed25519_public", "ed25519_private",
                                                      "master_mnemonic", "pepper", "users", "word_counts",
                                                      "user_knock_words", "created_at", "expires_at"}));
    // Deriving the public key from the private one proves the pair matches; it must also equal the
    // key the poller received.
    const crypto::Bytes dilithiumPrivate = base64(keys["dilithium_private"]);
    auto dilithiumPublic = crypto::dilithium5PublicFromPrivate(dilithiumPrivate);
    ASSERT_TRUE(dilithiumPublic);
    EXPECT_EQ(crypto::Bytes(dilithiumPublic->begin(), dilithiumPublic->end()), base64(keys["dilithium_public"]));
    EXPECT_EQ(base64(keys["dilithium_public"]), base64(result["dilithium_public"]));
    const crypto::Bytes ed25519Private = base64(keys["ed25519_private"]);
    // The 64-byte Ed25519 private key is expected to end with the 32-byte public key.
    ASSERT_EQ(ed25519Private.size(), 64u);
    EXPECT_EQ(crypto::Bytes(ed25519Private.begin() + 32, ed25519Private.end()), base64(keys["ed25519_public"]));
    EXPECT_EQ(base64(keys["pepper"]).size(), 32u);
    EXPECT_EQ(keys["master_mnemonic"].get<std::string>().size(), 64u);
    EXPECT_EQ(keys["users"], json::object());
    EXPECT_EQ(keys["word_counts"], json::object());
    EXPECT_EQ(keys["user_knock_words"], json::object());
    EXPECT_EQ(keys["created_at"], kStartSeconds);
    EXPECT_EQ(keys["expires_at"], kStartSeconds + 3600 + 86400);
    EXPECT_NE(auditLog().find("BOOTSTRAP_SUCCESS: Server bootstrap completed server=" + serverID + " - INFO"),
              std::string::npos);
    // The keys went out in the reply and into the file, never into the logs.
    EXPECT_EQ(auditLog().find(keys["master_mnemonic"].get<std::string>()), std::string::npos);

    // The clock is now kStartSeconds+3h, so the heartbeat is expected to move the lease to that
    // time plus 24h; the body is compared byte for byte, including key order and the trailing
    // newline.
    clock_->advance(2h);
    Reply beat = post("/api/server/heartbeat", json{{"server_id", serverID}});
    ASSERT_EQ(beat.status, 200) << beat.body;
    EXPECT_EQ(beat.body, json({{"expires_at", formatWholeSeconds(unixTime(kStartSeconds) + 3h + 24h)},
                               {"status", "ok"}}).dump() + "\n");

    Reply list = send("GET", "/api/server/list", "", true);
    ASSERT_EQ(list.status, 200);
    ASSERT_TRUE(list.json().is_array());
    ASSERT_EQ(list.json().size(), 1u);
    EXPECT_EQ(list.json()[0]["server_id"], serverID);
    EXPECT_EQ(list.json()[0]["address"], nullptr) << "the setup's address is not part of the registration";
    // last_seen is the heartbeat time, written in the file time format, while bootstrap and
    // heartbeat replies use whole seconds.
    EXPECT_EQ(list.json()[0]["last_seen"], formatFileTime(unixTime(kStartSeconds) + 3h));
    // Taken before the restart so the second bootstrap can be shown to rewrite the file.
    const std::string fileBefore = readFile(std::string(kTokenFile));

    // A new process in the same directory: the registry is gone, the token
    // database is not.
    restart();
    // A byte-identical list after the restart means servers are reloaded from the token file; the
    // bootstrap token is reloaded unchanged as well.
    EXPECT_EQ(send("GET", "/api/server/list", "", true).body, list.body);
    EXPECT_EQ(send("GET", "/api/server/token?server_id=" + serverID, "", true).json()["bootstrap_token"],
              bootstrapToken);
    clock_->advance(1min);
    // A second bootstrap one minute later returns the same private key and renews the lease, which
    // changes the file.
    Reply again = post("/api/server/bootstrap", json{{"server_id", serverID}, {"bootstrap_token", bootstrapToken}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["dilithium_private"], keys["dilithium_private"]);
    EXPECT_NE(readFile(std::string(kTokenFile)), fileBefore) << "the bootstrap renewed the lease on disk";
    // Only the token database survives: the identity registry does not, so the identity lookup
    // fails and server auth gives 404.
    EXPECT_EQ(post("/api/identity/get", json{{"server_id", serverID}}, true).json(), errorJson("Identity not found"));
    EXPECT_EQ(post("/api/server/auth", json{{"server_id", serverID}, {"fingerprint", result["fingerprint"].get<std::string>()}}).status,
              404);
}

TEST_F(ServerJourneyTest, SetupRefusals) {
    // Without the token nothing is created.
    Reply refused = post("/api/server/setup", json::object());
    // A refused request must leave no pending setup behind.
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(pendingServerRegistrations().size(), 0u);

    Reply bad = post("/api/server/setup", std::string("not json"), true);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json(), errorJson("Invalid request"));
    // A malformed body is audited with this prefix, and the pending list stays empty after each
    // failure below.
    EXPECT_NE(auditLog().find("SERVER_SETUP_ERROR: Invalid request - "), std::string::npos);
    // The address is type-checked: a number is rejected with 400, not converted.
    EXPECT_EQ(post("/api/server/setup", json{{"address", 5}}, true).status, 400);
    EXPECT_EQ(send("GET", "/api/server/setup", "", true).json(), errorJson("Method not allowed"));
    EXPECT_EQ(pendingServerRegistrations().size(), 0u);

    // "{}" is enough.
    EXPECT_FALSE(setup().empty());
    EXPECT_EQ(pendingServerRegistrations().size(), 1u);

    // /api/server/approve only points elsewhere.
    for (const char* method : {"GET", "POST"}) {
        EXPECT_EQ(send(method, "/api/server/approve").json(),
                  errorJson("Use /api/identity/register for server registration"));
    }
}

TEST_F(ServerJourneyTest, RegisterURLHostIsNeverTakenFromAnEarlierRequest) {
    // An unauthenticated page request records its Host header first.
    send("GET", "/register-server?code=x&server=y");
    ASSERT_FALSE(running_->server().requestHost().empty());
    // The recorded host is overwritten so that a URL built from it would be visibly wrong; the
    // setup must use its own request's Host header instead.
    running_->server().setRequestHost("evil.example:80");

    auto client = running_->client();
    Headers headers{{"Host", "kryl-admin.example:9990"}};
    // Here the token goes in the query string, with an explicit Host header.
    auto res = client.post("/api/server/setup?token=" + kToken, headers, "{}", "application/json");
    ASSERT_TRUE(res);
    const std::string url = json::parse(res->body)["register_url"];
    EXPECT_TRUE(url.starts_with("http://kryl-admin.example:9990/register-identity?code=")) << url;
    // The page itself still records hosts for its own base URL.
    EXPECT_EQ(running_->server().requestHost(), "evil.example:80");
}

TEST_F(ServerJourneyTest, PollEdges) {
    // A well-formed code that was never set up is not_found, not an error.
    EXPECT_EQ(poll(std::string(64, 'a')).json(), (json{{"status", "not_found"}}));
    EXPECT_EQ(post("/api/server/poll", std::string("{}")).json(), errorJson("Code required"));
    EXPECT_EQ(post("/api/server/poll", std::string("{")).json(), errorJson("Invalid request"));
    EXPECT_EQ(send("GET", "/api/server/poll").json(), errorJson("Method not allowed"));

    const std::string code = setup();
    // A full wait ends in "pending" and leaves the setup in place.
    auto waiting = startPoll(code, 1);
    // Advancing by exactly the poll wait releases the waiting poll with pending.
    clock_->advance(kServerPollWait);
    Reply pending = waiting.get();
    EXPECT_EQ(pending.status, 200);
    EXPECT_EQ(pending.json(), (json{{"status", "pending"}}));
    ASSERT_NE(pendingServerRegistrations().lookup(code), nullptr);
    // Once the poll ends, its channel is detached from the entry, which is why the next
    // registration finds no channel.
    EXPECT_EQ(pendingServerRegistrations().lookup(code)->ResultChan, nullptr);

    // A registration while no poll waits: the result is dropped and the
    // poller keeps hearing "pending".
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(registerServer(proofHex(2), 1000, code).status, 200);
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("⚠️ No channel for code " + code + " - result will be lost"), std::string::npos) << console;
    // The registration's result was dropped, so a later full wait still hears pending.
    waiting = startPoll(code, 1);
    clock_->advance(kServerPollWait);
    EXPECT_EQ(waiting.get().json(), (json{{"status", "pending"}}));

    // The setup expires while a poll waits: the poll gets null.
    clock_->advance(kServerSetupLifetime - 2 * kServerPollWait - 1s);
    waiting = startPoll(code, 1);
    clock_->advance(2s);
    Reply expired = waiting.get();
    EXPECT_EQ(expired.status, 200);
    EXPECT_EQ(expired.body, "null\n");
    EXPECT_NE(auditLog().find("SERVER_SETUP_EXPIRED: Server setup expired code=" + code + " - INFO"),
              std::string::npos);
    // Expiry removed the setup and left no timer running, neither its own nor the poll's.
    EXPECT_EQ(poll(code).json(), (json{{"status", "not_found"}}));
    EXPECT_EQ(clock_->pendingTimers(), 0u);
}

// The entry is stored directly with ExpiresAt 1s in the past and no expiry timer, so only the
// request's own check can notice it.
TEST_F(ServerJourneyTest, APollFindsItsSetupExpired) {
    // A setup past its time whose timer has not fired yet.
    auto entry = std::make_shared<PendingServerRegistration>();
    entry->Code = std::string(64, 'e');
    entry->CreatedAt = unixTime(kStartSeconds) - kServerSetupLifetime - 1s;
    entry->ExpiresAt = unixTime(kStartSeconds) - 1s;
    pendingServerRegistrations().store(entry);
    // An expired setup code gives 410 on the page route.
    EXPECT_EQ(send("GET", "/register-server?code=" + entry->Code + "&server=s").status, 410);
    // Stored again so the poll sees the entry whatever the page request did with it.
    pendingServerRegistrations().store(entry);
    // The poll reports expired and removes the entry.
    EXPECT_EQ(poll(entry->Code).json(), (json{{"status", "expired"}}));
    EXPECT_EQ(pendingServerRegistrations().size(), 0u);
}

TEST_F(ServerJourneyTest, AFullChannelIsReplacedOnTheProofPath) {
    const std::string code = setup();
    auto entry = pendingServerRegistrations().lookup(code);
    // A channel that already holds a result, installed under the entry's lock, stands for a result
    // nobody has taken yet.
    auto earlier = std::make_shared<SetupResultChannel>();
    auto first = std::make_shared<ServerSetupResult>();
    first->ServerID = "first";
    ASSERT_EQ(earlier->offer(first), SetupResultChannel::Offer::Taken);
    {
        std::lock_guard lock(entry->mu);
        entry->ResultChan = earlier;
    }
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(registerServer(proofHex(3), 1234567, code).status, 200);
    const std::string console = ::testing::internal::GetCapturedStderr();
    // The proof path finds the channel full, logs it, and installs a fresh channel carrying the
    // new result.
    EXPECT_NE(console.find("⚠️ Channel full for code " + code + " - creating new"), std::string::npos) << console;
    EXPECT_NE(auditLog().find("SERVER_APPROVE_SUCCESS: Server approved - new channel created"), std::string::npos);

    // Held to the end of the test so ResultChan is read under the same lock the server uses.
    std::lock_guard lock(entry->mu);
    ASSERT_NE(entry->ResultChan, earlier);
    auto waiting = entry->ResultChan->tryTake();
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->ServerID, deriveServerIDFromProof(proofBytes(3), 1234567));
    // The replaced channel keeps its earlier result untouched.
    EXPECT_EQ(earlier->tryTake()->ServerID, "first");
}

TEST_F(ServerJourneyTest, RegistrationPages) {
    const std::string code = setup();
    for (const char* path : {"/register-server", "/register-identity"}) {
        // An OPTIONS preflight to either page is 200 with an empty body; a direct client request
        // is used to read its CORS headers.
        Reply options = send("OPTIONS", path);
        EXPECT_EQ(options.status, 200) << path;
        EXPECT_EQ(options.body, "") << path;
        auto client = running_->client();
        auto res = client.send("OPTIONS", path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(res->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(res->header("Access-Control-Allow-Headers"), "Content-Type");
    }

    Reply serverPage = send("GET", "/register-server?code=" + code + "&server=kryl-1");
    EXPECT_EQ(serverPage.status, 200);
    EXPECT_NE(serverPage.body.find("kryl-1"), std::string::npos);

    // Each bad target must give its status and have its text somewhere in the HTML body.
    struct Case {
        std::string target;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"/register-server?code=" + code, 400, "Missing required parameters"},
        {"/register-server?server=kryl-1", 400, "Missing required parameters"},
        {"/register-server?code=unknown&server=kryl-1", 404, "Invalid or expired registration code"},
        {"/register-identity?code=" + code + "&type=server", 400, "Missing required parameters"},
        {"/register-identity?code=unknown&type=server&id=x", 404, "Invalid or expired registration code"},
        {"/register-identity?code=" + code + "&type=user&id=x", 404, "Invalid or expired registration code"},
    };
    for (const auto& c : cases) {
        Reply reply = send("GET", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_NE(reply.body.find(c.text), std::string::npos) << c.target << "\n" << reply.body;
    }
    EXPECT_NE(auditLog().find("SERVER_REGISTER_PAGE: Invalid or expired code - code=unknown, server=kryl-1"),
              std::string::npos);
    EXPECT_NE(auditLog().find("IDENTITY_REGISTER_PAGE: Invalid or expired code - code=unknown, type=server, id=x"),
              std::string::npos);

    // A pending login: the page for its user, and nobody else's.
    auto login = std::make_shared<PendingAuth>();
    login->Code = std::string(64, 'b');
    login->Username = "Ada.Lovelace:able-acid.yorv";
    login->ExpiresAt = unixTime(kStartSeconds) + 300s;
    login->ResultChan = std::make_shared<ResultChannel>();
    pendingAuths().store(login);
    Reply userPage = send("GET", "/register-identity?code=" + login->Code + "&type=user&id=" + login->Username);
    EXPECT_EQ(userPage.status, 200) << userPage.body;
    EXPECT_NE(userPage.body.find("Ada.Lovelace:able-acid.yorv"), std::string::npos);
    // A valid login code with another user's id is refused with 403 and audited with both names.
    Reply other = send("GET", "/register-identity?code=" + login->Code + "&type=user&id=Eve.Other:x-y.yorv");
    EXPECT_EQ(other.status, 403);
    EXPECT_NE(other.body.find("Username mismatch"), std::string::npos);
    EXPECT_NE(auditLog().find("IDENTITY_REGISTER_PAGE: Username mismatch - expected=Ada.Lovelace:able-acid.yorv, "
                              "got=Eve.Other:x-y.yorv"),
              std::string::npos);
    // A login code is not a setup code.
    EXPECT_EQ(send("GET", "/register-identity?code=" + login->Code + "&type=server&id=pending").status, 404);

    // Expired: the page removes the login and closes its channel.
    clock_->advance(301s);
    EXPECT_EQ(send("GET", "/register-identity?code=" + login->Code + "&type=user&id=" + login->Username).status, 410);
    EXPECT_EQ(pendingAuths().lookup(login->Code), nullptr);
    EXPECT_TRUE(login->ResultChan->closed());
}

}  // namespace
}  // namespace zuv41::web::registration
