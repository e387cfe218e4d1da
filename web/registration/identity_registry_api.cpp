/*
 * Serves lookups and checks against the in-memory identity registry that identity registration
 * fills. Each handler reads its string members through readStrings, all or nothing. It then finds
 * an identity by server ID or by the fingerprint hash that findByFingerprint computes, each time
 * under the registry lock. Lookup and revocation are bound behind the token guard, and the server
 * and user checks are open. The user check never succeeds: a match still gets 501.
 */
#include "web/registration/identity_registry_api.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/identity.hpp"
#include "web/registration/identity_registration.hpp"
#include "web/http/json.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::registration {
namespace {

void audit(const Server& server, std::string_view event, std::string_view message, std::string_view details) {
    // The same gate as in registration: nothing is written without an audit logger.
    if (const audit::Logger* logger = server.auditLogger()) logger->LogSystemEvent(event, message, details);
}

// The string members of a request body, read in order; none when the body
// or one of them cannot be read.
template <std::size_t N>
std::optional<std::array<std::string, N>> readStrings(std::string_view text, const std::array<std::string_view, N>& names) {
    auto body = parseObject(text);
    if (!body) return std::nullopt;
    // Results share positions with names, so out[i] holds the member named names[i]; one
    // unreadable member discards the whole read.
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto value = getString(*body, names[i]);
        if (!value) return std::nullopt;
        out[i] = std::move(*value);
    }
    return out;
}

std::optional<core::Identity> findByFingerprint(std::string_view fingerprint) {
    IdentityRegistry& registry = identityRegistry();
    // The map is keyed by the hash, so the fingerprint is hashed before the lock is taken. The
    // identity is returned as a copy, so callers need no lock.
    const std::string key = core::GetIdentityFingerprintHash(fingerprint);
    std::lock_guard lock(registry.lock);
    auto it = registry.byFingerprint.find(key);
    if (it == registry.byFingerprint.end()) return std::nullopt;
    return it->second;
}

// Returns true once it has already answered 405, so the caller only has to return.
bool refuseMethod(const Request& req, Response& res) {
    if (req.method == "POST") return false;
    sendAPIError(res, "Method not allowed", 405);
    return true;
}

}  // namespace

void handleGetIdentity(const Server&, const Request& req, Response& res) {
    if (refuseMethod(req, res)) return;
    // Both members must be readable strings even though only one is used.
    auto fields = readStrings<2>(req.body, {"fingerprint", "server_id"});
    if (!fields) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    const auto& [fingerprint, serverID] = *fields;
    std::optional<core::Identity> found;
    // A non-empty server_id wins and the fingerprint is ignored; with both empty nothing is looked
    // up and the answer is 404.
    if (!serverID.empty()) {
        IdentityRegistry& registry = identityRegistry();
        std::lock_guard lock(registry.lock);
        if (auto it = registry.byServerID.find(serverID); it != registry.byServerID.end()) found = it->second;
    } else if (!fingerprint.empty()) {
        found = findByFingerprint(fingerprint);
    }
    if (!found) {
        sendAPIError(res, "Identity not found", 404);
        return;
    }
    Json reply;
    to_json(reply, *found);
    sendAPIResponse(res, reply, 200);
}

void handleRevokeIdentity(const Server& server, const Request& req, Response& res) {
    // This handler accepts any method, unlike the other handlers here.
    auto fields = readStrings<2>(req.body, {"fingerprint", "reason"});
    if (!fields) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    const auto& [fingerprint, reason] = *fields;
    if (fingerprint.empty()) {
        sendAPIError(res, "Fingerprint required", 400);
        return;
    }
    std::optional<core::Identity> revoked;
    {
        IdentityRegistry& registry = identityRegistry();
        std::lock_guard lock(registry.lock);
        auto it = registry.byFingerprint.find(core::GetIdentityFingerprintHash(fingerprint));
        if (it != registry.byFingerprint.end()) {
            revoked = std::move(it->second);
            registry.byFingerprint.erase(it);
            // A server registered again under a new fingerprint keeps its
            // current entry: only the entry of this identity goes.
            if (revoked->Type == core::IdentityTypeServer) {
                // For example, if server S registered with fingerprint F1 and then F2,
                // byServerID[S] holds the F2 identity. Revoking F1 erases only the F1 fingerprint
                // entry, while revoking F2 erases both.
                if (auto byID = registry.byServerID.find(revoked->ServerID);
                    byID != registry.byServerID.end() && byID->second.Fingerprint == revoked->Fingerprint) {
                    registry.byServerID.erase(byID);
                }
            }
        }
    }
    if (!revoked) {
        sendAPIError(res, "Identity not found", 404);
        return;
    }
    // The audit is written after the registry lock is released, from the copy taken out of the
    // map.
    audit(server, "IDENTITY_REVOKE", fmt::format("{} identity revoked", revoked->Type),
          fmt::format("index={}, device={}, reason={}, identity={}", revoked->Index, revoked->DeviceID, reason,
                      revoked->UserIdentity));
    Json reply = Json::object();
    reply["success"] = true;
    sendAPIResponse(res, reply, 200);
}

void handleServerAuth(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res)) return;
    auto fields = readStrings<2>(req.body, {"server_id", "fingerprint"});
    if (!fields) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    const auto& [serverID, fingerprint] = *fields;
    if (serverID.empty()) {
        sendAPIError(res, "Server ID required", 400);
        return;
    }
    if (fingerprint.empty()) {
        sendAPIError(res, "Fingerprint required", 400);
        return;
    }
    auto identity = findByFingerprint(fingerprint);
    // A missing identity and a user identity both answer 404; a server whose ID differs answers
    // 403.
    if (!identity || identity->Type != core::IdentityTypeServer) {
        audit(server, "SERVER_AUTH_ERROR", "Invalid server identity", serverID);
        sendAPIError(res, "Invalid server identity", 404);
        return;
    }
    if (identity->ServerID != serverID) {
        audit(server, "SERVER_AUTH_ERROR", "Server ID mismatch",
              fmt::format("expected={}, got={}", identity->ServerID, serverID));
        sendAPIError(res, "Server ID mismatch", 403);
        return;
    }
    Json reply = Json::object();
    reply["success"] = true;
    // Only public keys and the fingerprint are returned.
    reply["dilithium_public"] = bytesOrNull(identity->DilithiumPublicKey);
    reply["ed25519_public"] = bytesOrNull(identity->Ed25519PublicKey);
    reply["fingerprint"] = identity->Fingerprint;
    sendAPIResponse(res, reply, 200);
}

void handleUserAuth(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res)) return;
    auto fields = readStrings<2>(req.body, {"username", "fingerprint"});
    if (!fields) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    const auto& [username, fingerprint] = *fields;
    if (username.empty()) {
        sendAPIError(res, "Username required", 400);
        return;
    }
    if (fingerprint.empty()) {
        sendAPIError(res, "Fingerprint required", 400);
        return;
    }
    auto identity = findByFingerprint(fingerprint);
    if (!identity || identity->Type != core::IdentityTypeUser) {
        audit(server, "USER_AUTH_ERROR", "Invalid user identity", username);
        sendAPIError(res, "Invalid user identity", 404);
        return;
    }
    if (identity->UserIdentity != username) {
        audit(server, "USER_AUTH_ERROR", "Username mismatch",
              fmt::format("expected={}, got={}", identity->UserIdentity, username));
        sendAPIError(res, "Username mismatch", 403);
        return;
    }
    // Even a matching username and fingerprint end with 501; only the refusals before it differ.
    sendAPIError(res, "Not implemented - use session tokens", 501);
}

void installIdentityRegistryAPI(Server& server) {
    const Server& api = server;
    using Bound = void (*)(const Server&, const Request&, Response&);
    auto bind = [&](std::string path, Bound handler, bool guarded) {
        // Each route captures api by reference and the function pointer by value, so the Server
        // must outlive its routes.
        Handler h = [&api, handler](const Request& req, Response& res) { handler(api, req, res); };
        // Guarded routes are wrapped by requireToken; the others are bound as they are.
        server.handle(std::move(path), guarded ? api.requireToken(std::move(h)) : std::move(h));
    };
    bind("/api/identity/get", handleGetIdentity, true);
    bind("/api/identity/revoke", handleRevokeIdentity, true);
    // The two auth checks are bound without the token guard.
    bind("/api/server/auth", handleServerAuth, false);
    bind("/api/user/auth", handleUserAuth, false);
}

}  // namespace zuv41::web::registration
