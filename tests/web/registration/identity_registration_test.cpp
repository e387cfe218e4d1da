// Identity registration with a proof or with the secret, and the registry
// queries, over real HTTP.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/identity.hpp"
#include "tests/web/registration/registration_support.hpp"
#include "web/registration/server_keys.hpp"

namespace zuv41::web::registration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::errorJson;
using testing::kStartSeconds;
using testing::proofBytes;
using testing::proofHex;
using testing::RegistrationTest;
using testing::Reply;

// Long enough to pass the master secret check, unlike the "short" value in the refusal table.
constexpr std::string_view kSecret = "correct horse battery";

class IdentityRegistrationTest : public RegistrationTest {
protected:
    // Goes through the guarded route with the admin token attached.
    Reply registerIdentity(const json& body) { return post("/api/identity/register", body, true); }
    // A user registration from the proof for `seed`; `index` is the user index, which must be 1 to
    // 999.
    Reply registerUser(std::uint8_t seed, std::int64_t index) {
        return registerIdentity(json{{"proof", proofHex(seed)}, {"identity_index", index}, {"type", "user"}});
    }
    // Reads the stored token directly; at() throws if the server has no token entry.
    std::string bootstrapTokenOf(const std::string& serverID) {
        std::lock_guard lock(tokenStoreLock());
        return bootstrapTokenStore().at(serverID)->Token;
    }
};

// Each refused body must give 400 with its exact message, leave a matching audit line, and
// register nothing.
TEST_F(IdentityRegistrationTest, RequestRefusals) {
    const std::string proof = proofHex(1);
    struct Case {
        json body;
        std::string error;
    };
    // The rows probe each bound from both sides: proofs of 62, 66 and 64 characters with a non-hex
    // digit; user index 0 and 1000; device ID 999 and 10000000. The device ID range also holds on
    // the secret path, and the "short" secret is checked only for its status.
    const Case cases[] = {
        {json::object(), "Either proof or master_secret is required"},
        {json{{"proof", proof.substr(0, 62)}, {"type", "server"}, {"device_id", 1000}},
         "Invalid proof format - must be 32 bytes hex encoded"},
        {json{{"proof", proof.substr(0, 63) + "g"}, {"type", "server"}, {"device_id", 1000}},
         "Invalid proof format - must be 32 bytes hex encoded"},
        {json{{"proof", proof + "00"}, {"type", "server"}, {"device_id", 1000}},
         "Invalid proof format - must be 32 bytes hex encoded"},
        {json{{"proof", proof}, {"type", "user"}, {"identity_index", 0}}, "User index must be between 1 and 999"},
        {json{{"proof", proof}, {"type", "user"}, {"identity_index", 1000}}, "User index must be between 1 and 999"},
        {json{{"proof", proof}, {"type", "server"}, {"device_id", 999}}, "Device ID must be between 1000 and 9999999"},
        {json{{"proof", proof}, {"type", "server"}, {"device_id", 10000000}},
         "Device ID must be between 1000 and 9999999"},
        {json{{"proof", proof}, {"type", "device"}, {"device_id", 1000}}, "Type must be 'user' or 'server'"},
        {json{{"master_secret", "short"}, {"type", "user"}, {"identity_index", 1}}, ""},
        {json{{"master_secret", kSecret}, {"type", "server"}, {"device_id", 1000}},
         "server_id is required for server registration"},
        {json{{"master_secret", kSecret}, {"type", "server"}, {"device_id", 5}},
         "Device ID must be between 1000 and 9999999"},
    };
    for (const auto& c : cases) {
        Reply reply = registerIdentity(c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(reply.json(), errorJson(c.error)) << c.body;
        }
    }
    // A number where the proof string belongs fails as an unreadable request, not as a bad proof
    // format.
    EXPECT_EQ(registerIdentity(json{{"proof", 5}}).json(), errorJson("Invalid request"));
    EXPECT_EQ(post("/api/identity/register", std::string("{"), true).json(), errorJson("Invalid request"));
    // Without the admin token the route answers 401 before looking at the body.
    EXPECT_EQ(post("/api/identity/register", json{{"proof", proof}}).status, 401);
    EXPECT_EQ(send("GET", "/api/identity/register", "", true).json(), errorJson("Method not allowed"));

    const std::string log = auditLog();
    // The length is the hex text's length; the 62- and 66-character proofs fail the length check
    // with no decode error (<nil>), while the 64-character one with a 'g' fails decoding.
    EXPECT_NE(log.find("IDENTITY_REGISTER_ERROR: Invalid proof format - len=62, error=<nil>"), std::string::npos)
        << log;
    EXPECT_NE(log.find("IDENTITY_REGISTER_ERROR: Invalid proof format - len=64, error=hex: invalid digit"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("IDENTITY_REGISTER_ERROR: Invalid proof format - len=66, error=<nil>"), std::string::npos);
    EXPECT_NE(log.find("IDENTITY_REGISTER_ERROR: Invalid master secret - "), std::string::npos);
    EXPECT_NE(log.find("IDENTITY_REGISTER_ERROR: Invalid request - "), std::string::npos);
    // Nothing was registered by any of them.
    std::lock_guard lock(identityRegistry().lock);
    // Holding the registry's lock, both the fingerprint index and the server store are still
    // empty.
    EXPECT_TRUE(identityRegistry().byFingerprint.empty());
    EXPECT_TRUE(serverStore().empty());
}

// Device IDs 1000 and 9999999, the ends of the allowed range, must both register.
TEST_F(IdentityRegistrationTest, ServerWithProofAtBothEndsOfTheRange) {
    for (std::int64_t device : {1000, 9999999}) {
        Reply reply = registerServer(proofHex(4), device);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json identity = reply.json()["identity"];
        const crypto::Bytes proof = proofBytes(4);
        EXPECT_EQ(identity["type"], "server");
        EXPECT_EQ(identity["index"], device);
        EXPECT_EQ(identity["device_id"], device);
        // Server ID, fingerprint and device name are all derived from the proof and device ID, so
        // the same derivations run locally must match the reply.
        EXPECT_EQ(identity["server_id"], deriveServerIDFromProof(proof, device));
        EXPECT_EQ(identity["fingerprint"], core::DeriveDeviceFingerprintFromProof(proof, device));
        EXPECT_EQ(identity["device_name"], core::DeriveDeviceNameFromProof(proof, device));
        EXPECT_EQ(identity["version"], 1);
        // created_at is the manual clock's start time, in Unix seconds.
        EXPECT_EQ(identity["created_at"], kStartSeconds);
        EXPECT_EQ(reply.json()["fingerprint"], identity["fingerprint"]);
        EXPECT_TRUE(identity.contains("dilithium_public") && identity.contains("ed25519_public"));
    }
    EXPECT_NE(auditLog().find("SERVER_REGISTERED: Server registered via proof: "), std::string::npos);
}

// Registering the same proof twice gives the same server but issues a new bootstrap token, and
// only the newest token is accepted.
TEST_F(IdentityRegistrationTest, TheSameProofTwiceGivesTheSameServerAndANewToken) {
    // Both members given: the proof decides.
    const json body{{"proof", proofHex(5)}, {"master_secret", kSecret}, {"device_id", 4242}, {"type", "server"},
                    {"server_id", "ignored"}};
    Reply first = registerIdentity(body);
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string serverID = first.json()["identity"]["server_id"];
    EXPECT_EQ(serverID, deriveServerIDFromProof(proofBytes(5), 4242));
    const std::string firstToken = bootstrapTokenOf(serverID);

    // Ten seconds pass so the stored registration time shows which registration wrote it.
    clock_->advance(10s);
    Reply second = registerIdentity(body);
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.json()["identity"]["server_id"], serverID);
    EXPECT_EQ(second.json()["fingerprint"], first.json()["fingerprint"]);
    const std::string secondToken = bootstrapTokenOf(serverID);
    // Every registration issues a new token, even for an existing server.
    EXPECT_NE(secondToken, firstToken);
    {
        std::lock_guard lock(tokenStoreLock());
        EXPECT_EQ(serverStore().size(), 1u);
        EXPECT_EQ(serverStore().at(serverID)->BootstrapToken, secondToken);
        // The one stored record now carries the second token and the second registration's time,
        // start + 10 seconds.
        EXPECT_EQ(serverStore().at(serverID)->RegisteredAt, testing::unixTime(kStartSeconds + 10));
    }
    // The replaced token is refused as invalid.
    EXPECT_EQ(post("/api/server/bootstrap", json{{"server_id", serverID}, {"bootstrap_token", firstToken}}).json(),
              errorJson("Invalid token"));
    EXPECT_EQ(post("/api/server/bootstrap", json{{"server_id", serverID}, {"bootstrap_token", secondToken}}).status,
              200);
}

// Registration without a code notifies nothing; with an unknown code it still succeeds and logs a
// warning.
TEST_F(IdentityRegistrationTest, NotifyingThePendingSetup) {
    // No code: registered, nobody notified.
    ::testing::internal::CaptureStderr();
    // Standard error is captured around each registration so the console output of each can be
    // checked on its own.
    ASSERT_EQ(registerServer(proofHex(6), 2000).status, 200);
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("Attempting to notify"), std::string::npos) << console;

    // A code nobody set up: registered all the same, with a warning.
    ::testing::internal::CaptureStderr();
    // An unknown code does not stop the registration from succeeding.
    ASSERT_EQ(registerServer(proofHex(6), 2001, "nosuchcode").status, 200);
    console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("🔍 Attempting to notify pending registration for code: nosuchcode"), std::string::npos);
    EXPECT_NE(console.find("⚠️ No pending registration found for code: nosuchcode"), std::string::npos);
    EXPECT_NE(auditLog().find("SERVER_APPROVE_WARNING: Server registered but no pending registration found - server=" +
                              deriveServerIDFromProof(proofBytes(6), 2001) + ", code=nosuchcode"),
              std::string::npos);
    std::lock_guard lock(tokenStoreLock());
    // Device IDs 2000 and 2001 give two separate server records from one proof.
    EXPECT_EQ(serverStore().size(), 2u);
}

// A user registered by proof gets a composed identity name, no server_id, and no server record.
TEST_F(IdentityRegistrationTest, UserWithProof) {
    Reply reply = registerUser(7, 42);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json identity = reply.json()["identity"];
    const auto [first, last] = core::DeriveUserNameFromProof(proofBytes(7), 42);
    const std::string fingerprint = core::DeriveUserFingerprintFromProof(proofBytes(7), 42);
    // The user identity has the form first.last:fingerprint.yorv.
    EXPECT_EQ(identity["user_identity"], first + "." + last + ":" + fingerprint + ".yorv");
    EXPECT_EQ(identity["type"], "user");
    EXPECT_EQ(identity["index"], 42);
    EXPECT_EQ(identity["first_name"], first);
    EXPECT_FALSE(identity.contains("server_id"));
    EXPECT_NE(auditLog().find("USER_REGISTERED: User registered via proof: " + identity["user_identity"].get<std::string>() +
                              " - fingerprint=" + fingerprint + ", index=42"),
              std::string::npos);
    // Users get no server record.
    std::lock_guard lock(tokenStoreLock());
    EXPECT_TRUE(serverStore().empty());
}

// The secret path runs the memory-hard derivations: one user, one server.
TEST_F(IdentityRegistrationTest, WithTheSecret) {
    // The code member is accepted for users and has no effect.
    Reply user = registerIdentity(json{{"master_secret", kSecret}, {"passphrase", "pp"}, {"identity_index", 3},
                                       {"type", "user"}, {"code", "ignored-for-users"}});
    ASSERT_EQ(user.status, 200) << user.body;
    // Runs the same derivation locally, with the same secret, passphrase and index, to check the
    // reply against.
    auto expected = core::DeriveUserIdentity(kSecret, "pp", 3, 1);
    ASSERT_TRUE(expected);
    EXPECT_EQ(user.json()["identity"]["user_identity"], expected->UserIdentity);
    EXPECT_EQ(user.json()["fingerprint"], expected->Fingerprint);
    EXPECT_NE(auditLog().find("USER_REGISTERED: User registered: " + expected->UserIdentity), std::string::npos);

    // A server through a waiting poll: the legacy result has no keys.
    const std::string code = setup();
    // The poll is started before registration so it is already waiting; waiting.get() blocks until
    // it has an answer.
    auto waiting = startPoll(code, 1);
    // On the secret path the server_id given in the body is the one used, and the code approves
    // the waiting setup.
    Reply server = registerIdentity(json{{"master_secret", kSecret}, {"device_id", 7777}, {"type", "server"},
                                         {"server_id", "kryl-legacy"}, {"code", code}, {"version", 2}});
    ASSERT_EQ(server.status, 200) << server.body;
    const json result = waiting.get().json();
    EXPECT_EQ(result["server_id"], "kryl-legacy");
    EXPECT_EQ(result["fingerprint"], server.json()["fingerprint"]);
    // A server registered with the secret has no public keys in the poll result, so both come back
    // null.
    EXPECT_TRUE(result["dilithium_public"].is_null());
    EXPECT_TRUE(result["ed25519_public"].is_null());
    // The version given in the body is kept.
    EXPECT_EQ(server.json()["identity"]["version"], 2);
    EXPECT_NE(auditLog().find("SERVER_REGISTERED: Server registered: kryl-legacy - fingerprint=" +
                              server.json()["fingerprint"].get<std::string>() + ", device_id=7777"),
              std::string::npos);
    EXPECT_NE(auditLog().find("SERVER_APPROVE_SUCCESS: Server approved via legacy registration - "
                              "server=kryl-legacy, code=" + code),
              std::string::npos);
    std::lock_guard lock(tokenStoreLock());
    const auto& record = *serverStore().at("kryl-legacy");
    // Nothing secret is stored for a server registered this way: no private keys, pepper or
    // mnemonic.
    EXPECT_TRUE(record.DilithiumPrivate.empty() && record.Ed25519Private.empty() && record.Pepper.empty());
    EXPECT_EQ(record.MasterMnemonic, "");
    // The lease runs 24 hours from registration, and the token expiry is one token lifetime from
    // registration.
    EXPECT_EQ(record.ExpiresAt, testing::unixTime(kStartSeconds) + 24h);
    EXPECT_EQ(record.TokenExpiresAt, testing::unixTime(kStartSeconds) + kBootstrapTokenLifetime);
}

// Covers identity lookup, server and user auth, and revocation.
TEST_F(IdentityRegistrationTest, RegistryQueries) {
    const json server = registerServer(proofHex(8), 3000).json();
    const json user = registerUser(9, 5).json();
    const std::string serverID = server["identity"]["server_id"];
    const std::string serverFP = server["fingerprint"];
    const std::string userFP = user["fingerprint"];
    const std::string userName = user["identity"]["user_identity"];

    // Get.
    EXPECT_EQ(post("/api/identity/get", json{{"server_id", serverID}}, true).json(), server["identity"]);
    EXPECT_EQ(post("/api/identity/get", json{{"fingerprint", userFP}}, true).json(), user["identity"]);
    // An unknown server_id gives 404 even with a fingerprint that exists, so server_id is the one
    // consulted when it is present.
    EXPECT_EQ(post("/api/identity/get", json{{"server_id", "unknown"}, {"fingerprint", userFP}}, true).status, 404);
    EXPECT_EQ(post("/api/identity/get", json::object(), true).json(), errorJson("Identity not found"));
    // Lookup needs the admin token.
    EXPECT_EQ(post("/api/identity/get", json{{"fingerprint", userFP}}).status, 401);
    EXPECT_EQ(send("GET", "/api/identity/get", "", true).status, 405);

    // Server auth.
    Reply keys = post("/api/server/auth", json{{"server_id", serverID}, {"fingerprint", serverFP}});
    ASSERT_EQ(keys.status, 200);
    EXPECT_EQ(keys.json(), (json{{"success", true},
                                 {"dilithium_public", server["identity"]["dilithium_public"]},
                                 {"ed25519_public", server["identity"]["ed25519_public"]},
                                 {"fingerprint", serverFP}}));
    struct Case {
        std::string path;
        json body;
        int status;
        std::string error;
    };
    // User auth with a matching username and fingerprint returns 501; giving a server's
    // fingerprint as a user's fails as an unknown user.
    const Case cases[] = {
        {"/api/server/auth", json{{"fingerprint", serverFP}}, 400, "Server ID required"},
        {"/api/server/auth", json{{"server_id", serverID}}, 400, "Fingerprint required"},
        {"/api/server/auth", json{{"server_id", serverID}, {"fingerprint", userFP}}, 404, "Invalid server identity"},
        {"/api/server/auth", json{{"server_id", "other"}, {"fingerprint", serverFP}}, 403, "Server ID mismatch"},
        {"/api/user/auth", json{{"fingerprint", userFP}}, 400, "Username required"},
        {"/api/user/auth", json{{"username", userName}}, 400, "Fingerprint required"},
        {"/api/user/auth", json{{"username", userName}, {"fingerprint", userFP}}, 501,
         "Not implemented - use session tokens"},
        {"/api/user/auth", json{{"username", "Some.One:x-y.yorv"}, {"fingerprint", userFP}}, 403, "Username mismatch"},
        {"/api/user/auth", json{{"username", userName}, {"fingerprint", "nope-nope"}}, 404, "Invalid user identity"},
        {"/api/user/auth", json{{"username", userName}, {"fingerprint", serverFP}}, 404, "Invalid user identity"},
        {"/api/user/auth", json{{"username", 1}}, 400, "Invalid request"},
    };
    for (const auto& c : cases) {
        Reply reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(reply.json(), errorJson(c.error)) << c.path << " " << c.body;
    }
    const std::string log = auditLog();
    // Each refusal leaves an audit line carrying the identity or both sides of the mismatch.
    EXPECT_NE(log.find("SERVER_AUTH_ERROR: Invalid server identity - " + serverID), std::string::npos);
    EXPECT_NE(log.find("SERVER_AUTH_ERROR: Server ID mismatch - expected=" + serverID + ", got=other"),
              std::string::npos);
    EXPECT_NE(log.find("USER_AUTH_ERROR: Username mismatch - expected=" + userName + ", got=Some.One:x-y.yorv"),
              std::string::npos);
    EXPECT_NE(log.find("USER_AUTH_ERROR: Invalid user identity - " + userName), std::string::npos);

    // Revoke the server: every lookup of it fails, the token database keeps it.
    EXPECT_EQ(post("/api/identity/revoke", json{{"fingerprint", serverFP}, {"reason", "retired"}}, true).json(),
              (json{{"success", true}}));
    // The revoke line records the index, the device ID and the reason.
    EXPECT_NE(auditLog().find("IDENTITY_REVOKE: server identity revoked - index=3000, device=3000, reason=retired, "
                              "identity="),
              std::string::npos);
    // After revocation the server is not found by ID or by fingerprint.
    EXPECT_EQ(post("/api/identity/get", json{{"server_id", serverID}}, true).status, 404);
    EXPECT_EQ(post("/api/identity/get", json{{"fingerprint", serverFP}}, true).status, 404);
    EXPECT_EQ(post("/api/server/auth", json{{"server_id", serverID}, {"fingerprint", serverFP}}).json(),
              errorJson("Invalid server identity"));
    // A second revoke of the same fingerprint finds nothing.
    EXPECT_EQ(post("/api/identity/revoke", json{{"fingerprint", serverFP}}, true).json(),
              errorJson("Identity not found"));
    EXPECT_EQ(post("/api/identity/revoke", json::object(), true).json(), errorJson("Fingerprint required"));
    {
        std::lock_guard lock(tokenStoreLock());
        // Revoking an identity leaves its record in the server store.
        EXPECT_EQ(serverStore().count(serverID), 1u);
    }
    // Revoke takes any method; the user goes too.
    EXPECT_EQ(send("PUT", "/api/identity/revoke", json{{"fingerprint", userFP}}.dump(), true).status, 200);
    // For a user the device is 0, and with no reason given the reason is empty.
    EXPECT_NE(auditLog().find("IDENTITY_REVOKE: user identity revoked - index=5, device=0, reason=, identity=" +
                              userName),
              std::string::npos);
}

TEST_F(IdentityRegistrationTest, RevokingAnOldFingerprintKeepsTheCurrentRegistrationOfItsServer) {
    // Reusing one server_id with a different device ID gives a different fingerprint under the
    // same server ID.
    auto registerAs = [&](std::int64_t device) {
        Reply reply = registerIdentity(json{{"master_secret", kSecret}, {"device_id", device}, {"type", "server"},
                                            {"server_id", "kryl-moved"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    };
    const json first = registerAs(7000);
    const json second = registerAs(7001);
    ASSERT_NE(first["fingerprint"], second["fingerprint"]);

    // Revoking the older fingerprint leaves lookup and auth of the server ID on the newer
    // registration.
    EXPECT_EQ(post("/api/identity/revoke", json{{"fingerprint", first["fingerprint"]}}, true).status, 200);
    EXPECT_EQ(post("/api/identity/get", json{{"server_id", "kryl-moved"}}, true).json(), second["identity"]);
    EXPECT_EQ(post("/api/server/auth", json{{"server_id", "kryl-moved"}, {"fingerprint", second["fingerprint"]}})
                  .status,
              200);

    // Revoking the current one still removes it.
    EXPECT_EQ(post("/api/identity/revoke", json{{"fingerprint", second["fingerprint"]}}, true).status, 200);
    // Revoking the current fingerprint removes the server ID's lookup entirely.
    EXPECT_EQ(post("/api/identity/get", json{{"server_id", "kryl-moved"}}, true).json(),
              errorJson("Identity not found"));
}

}  // namespace
}  // namespace zuv41::web::registration
