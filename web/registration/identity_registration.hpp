#pragma once
// Identity registration: POST /api/identity/register (access token) enters a
// user or server identity into the in-memory identity registry. The
// registration page sends a 32-byte proof; older clients send the master
// secret itself. A server registration also records the server and a new
// bootstrap token in the token database, and hands the outcome to the KRYL
// server polling on the setup code.
#include <map>
#include <mutex>
#include <string>

#include "web/http/request.hpp"

#include "core/identity.hpp"
#include "web/http/server.hpp"

namespace zuv41::web::registration {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

// Registered identities; not persisted. Both maps are guarded by `lock`.
struct IdentityRegistry {
    std::mutex lock;
    // Key: core::GetIdentityFingerprintHash of the fingerprint.
    std::map<std::string, core::Identity, std::less<>> byFingerprint;
    // Server identities only, by server ID.
    std::map<std::string, core::Identity, std::less<>> byServerID;
};

// The process's registry.
IdentityRegistry& identityRegistry();

// Body: {"code", "proof" | "master_secret", "passphrase", "identity_index",
// "device_id", "version", "type", "server_id", ...}
// -> 200 {"success": true, "identity": Identity, "fingerprint"}
void handleRegisterIdentity(const Server& server, const Request& req, Response& res);

// Binds /api/identity/register behind the token guard.
void installIdentityRegistration(Server& server);

}  // namespace zuv41::web::registration
