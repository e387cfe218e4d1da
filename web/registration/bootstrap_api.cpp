/*
 * Serves the server bootstrap API. A token can be stored for a server ID, read back, and later
 * traded, if it matches and has not expired, for that server's key material along with a renewed
 * lease. Heartbeats renew the lease, and a list call returns every registration. All handlers
 * share the bootstrap token store and the server store, touch them only while holding
 * tokenStoreLock, and call saveTokens after a change once the lock is released.
 * installBootstrapAPI binds five routes, and the store, read and list routes are wrapped in
 * requireToken.
 */
#include "web/registration/bootstrap_api.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "crypto/secure.hpp"
#include "web/http/json.hpp"
#include "web/http/reply.hpp"
#include "web/registration/token_database.hpp"

namespace zuv41::web::registration {
namespace {

void audit(const Server& server, std::string_view event, std::string_view message, std::string_view details) {
    // When the server has no audit logger, the event is dropped without any error.
    if (const audit::Logger* logger = server.auditLogger()) logger->LogSystemEvent(event, message, details);
}

// For any method but POST this writes the 405 and returns true, so the caller must return at once.
bool refuseMethod(const Request& req, Response& res) {
    if (req.method == "POST") return false;
    sendAPIError(res, "Method not allowed", 405);
    return true;
}

// "server_id" and "bootstrap_token" of a body.
struct TokenRequest {
    std::string serverID;
    std::string token;
};

// The first failing step's error is passed on unchanged, and callers put it in the audit details.
// Empty strings pass this check, and each caller refuses them itself.
Result<TokenRequest> readTokenRequest(std::string_view text) {
    auto body = parseObject(text);
    if (!body) return std::unexpected(body.error());
    auto serverID = getString(*body, "server_id");
    if (!serverID) return std::unexpected(serverID.error());
    auto token = getString(*body, "bootstrap_token");
    if (!token) return std::unexpected(token.error());
    return TokenRequest{std::move(*serverID), std::move(*token)};
}

// Byte for byte, in a time that does not depend on where the first
// difference lies.
bool sameToken(std::string_view given, std::string_view stored) {
    // Strings of different lengths fail before any bytes are compared, because CRYPTO_memcmp
    // compares a single given length over both buffers.
    if (given.size() != stored.size()) return false;
    return CRYPTO_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

Json tokenReply(const std::string& token, TimePoint expiresAt, const std::string& serverID) {
    Json reply = Json::object();
    reply["bootstrap_token"] = token;
    reply["expires_at"] = formatWholeSeconds(expiresAt);
    reply["server_id"] = serverID;
    return reply;
}

// The key material of a registration, members in their fixed order.
Json bootstrapResponse(const ServerRegistration& r) {
    Json j = Json::object();
    j["success"] = true;
    j["fingerprint"] = r.Fingerprint;
    // device_name is added only when it is set, while users, word_counts and user_knock_words are
    // always sent as empty objects.
    if (!r.DeviceName.empty()) j["device_name"] = r.DeviceName;
    j["dilithium_public"] = bytesOrNull(r.DilithiumPublic);
    j["dilithium_private"] = bytesOrNull(r.DilithiumPrivate);
    j["ed25519_public"] = bytesOrNull(r.Ed25519Public);
    j["ed25519_private"] = bytesOrNull(r.Ed25519Private);
    j["master_mnemonic"] = r.MasterMnemonic;
    j["pepper"] = bytesOrNull(r.Pepper);
    j["users"] = Json::object();
    j["word_counts"] = Json::object();
    j["user_knock_words"] = Json::object();
    // These times are Unix seconds, whereas tokenReply and the heartbeat format their times with
    // formatWholeSeconds.
    j["created_at"] = unixSeconds(r.RegisteredAt);
    j["expires_at"] = unixSeconds(r.ExpiresAt);
    return j;
}

// Overwrites every string of a reply that carried private keys.
void wipeStrings(Json& value) {
    // The walk recurses through arrays and objects, and leaves numbers, booleans and null
    // unchanged.
    if (value.is_string()) {
        crypto::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) wipeStrings(item);
    }
}

// Renews the lease of a registered server; the renewed record, or none when
// the server is not registered.
std::optional<ServerRegistration> renewLease(const std::string& serverID) {
    // The time is read before the lock is taken. The record is returned as a copy, so the caller
    // can use it after the lock is released.
    const TimePoint now = processTimers().now();
    std::lock_guard lock(tokenStoreLock());
    auto it = serverStore().find(serverID);
    // A server ID that maps to a null pointer counts as not registered.
    if (it == serverStore().end() || !it->second) return std::nullopt;
    it->second->LastSeen = now;
    it->second->ExpiresAt = now + kServerLeaseLifetime;
    return *it->second;
}

}  // namespace

void handleStoreBootstrapToken(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res)) return;
    auto request = readTokenRequest(req.body);
    if (!request) {
        audit(server, "TOKEN_STORE_ERROR", "Invalid request", request.error().message);
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    // Both fields are required, and an empty value gets the same 400 as a missing one.
    if (request->serverID.empty() || request->token.empty()) {
        sendAPIError(res, "Server ID and token required", 400);
        return;
    }
    const TimePoint expiresAt = processTimers().now() + kBootstrapTokenLifetime;
    {
        std::lock_guard lock(tokenStoreLock());
        // An earlier token stored for the same ID is replaced, not rejected.
        bootstrapTokenStore().insert_or_assign(request->serverID,
                                               std::make_shared<BootstrapTokenInfo>(
                                                   BootstrapTokenInfo{request->token, expiresAt}));
        // If the server is already registered, its record keeps a copy of the token as well, which
        // is what handleGetBootstrapToken falls back to.
        if (auto it = serverStore().find(request->serverID); it != serverStore().end() && it->second) {
            it->second->BootstrapToken = request->token;
            it->second->TokenExpiresAt = expiresAt;
        }
    }
    saveTokens();
    // The audit line records the server ID and the expiry, but never the token.
    audit(server, "TOKEN_STORED",
          fmt::format("Bootstrap token stored server={}, expires={}", request->serverID, formatWholeSeconds(expiresAt)),
          "INFO");
    Json reply = Json::object();
    reply["success"] = true;
    sendAPIResponse(res, reply, 200);
}

void handleGetBootstrapToken(const Server&, const Request& req, Response& res) {
    // The server ID comes from the request parameters, not from a JSON body as in the other
    // handlers.
    const std::string serverID = req.param("server_id");
    if (serverID.empty()) {
        sendAPIError(res, "server_id required", 400);
        return;
    }
    std::optional<Json> reply;
    bool registered = false;
    {
        std::lock_guard lock(tokenStoreLock());
        // The token store is checked first; a registration's own copy is used only when the store
        // has no entry for that ID.
        if (auto it = bootstrapTokenStore().find(serverID); it != bootstrapTokenStore().end() && it->second) {
            reply = tokenReply(it->second->Token, it->second->ExpiresAt, serverID);
        } else if (auto reg = serverStore().find(serverID); reg != serverStore().end() && reg->second) {
            registered = true;
            if (!reg->second->BootstrapToken.empty()) {
                reply = tokenReply(reg->second->BootstrapToken, reg->second->TokenExpiresAt, serverID);
            }
        }
    }
    // The two 404 messages tell a registered server that has no token apart from an unknown
    // server.
    if (reply) {
        sendAPIResponse(res, *reply, 200);
    } else if (registered) {
        sendAPIError(res, "No bootstrap token found for this server", 404);
    } else {
        sendAPIError(res, "Server not found", 404);
    }
}

void handleServerBootstrap(const Server& server, const Request& req, Response& res) {
    if (refuseMethod(req, res)) return;
    auto request = readTokenRequest(req.body);
    if (!request) {
        audit(server, "BOOTSTRAP_ERROR", "Invalid request", request.error().message);
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    // From this line on, every return wipes the token that was sent, including the 400 just below.
    crypto::WipeOnExit wipeGiven(request->token);
    const std::string& serverID = request->serverID;
    if (serverID.empty() || request->token.empty()) {
        sendAPIError(res, "Server ID and token required", 400);
        return;
    }

    // Holding the shared_ptr keeps the record alive after the lock is released, even if a new
    // token replaces the map entry in the meantime.
    std::shared_ptr<BootstrapTokenInfo> stored;
    {
        std::lock_guard lock(tokenStoreLock());
        if (auto it = bootstrapTokenStore().find(serverID); it != bootstrapTokenStore().end()) stored = it->second;
    }
    if (!stored) {
        audit(server, "BOOTSTRAP_ERROR", fmt::format("No token found for server={}", serverID), "ERROR");
        // A missing token and a wrong token both get the same "Invalid token" 401; only the audit
        // line differs.
        sendAPIError(res, "Invalid token", 401);
        return;
    }
    bool matches = false;
    TimePoint expiresAt;
    {
        std::lock_guard lock(tokenStoreLock());
        matches = sameToken(request->token, stored->Token);
        expiresAt = stored->ExpiresAt;
    }
    if (!matches) {
        audit(server, "BOOTSTRAP_ERROR", fmt::format("Token mismatch for server={}", serverID), "ERROR");
        sendAPIError(res, "Invalid token", 401);
        return;
    }
    // The check is a strict >, so a token is still accepted at exactly its expiry time.
    if (processTimers().now() > expiresAt) {
        {
            std::lock_guard lock(tokenStoreLock());
            // Only this token: one stored meanwhile stays.
            if (auto it = bootstrapTokenStore().find(serverID); it != bootstrapTokenStore().end() && it->second == stored) {
                bootstrapTokenStore().erase(it);
            }
        }
        saveTokens();
        audit(server, "BOOTSTRAP_ERROR", fmt::format("Token expired for server={}", serverID), "ERROR");
        sendAPIError(res, "Token expired", 401);
        return;
    }

    // A token that matches and has not expired is still refused with 404 if no registration
    // exists. On success the token stays in the store.
    auto renewed = renewLease(serverID);
    if (!renewed) {
        audit(server, "BOOTSTRAP_ERROR", fmt::format("Server not found server={}", serverID), "ERROR");
        sendAPIError(res, "Server not found", 404);
        return;
    }
    // This persists the renewed LastSeen and ExpiresAt.
    saveTokens();
    Json reply = bootstrapResponse(*renewed);
    audit(server, "BOOTSTRAP_SUCCESS", fmt::format("Server bootstrap completed server={}", serverID), "INFO");
    sendAPIResponse(res, reply, 200);
    // The local Json holding the private keys has its strings overwritten once it has been passed
    // to sendAPIResponse.
    wipeStrings(reply);
}

void handleServerHeartbeat(const Server&, const Request& req, Response& res) {
    if (refuseMethod(req, res)) return;
    auto body = parseObject(req.body);
    // A parse error is carried into serverID, so one check yields the 400 for both failures.
    Result<std::string> serverID = body ? getString(*body, "server_id") : std::unexpected(body.error());
    if (!serverID) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    // The server ID is not checked for emptiness here; an unregistered ID, the empty one included,
    // gets a 404.
    auto renewed = renewLease(*serverID);
    if (!renewed) {
        sendAPIError(res, "Server not found", 404);
        return;
    }
    saveTokens();
    Json reply = Json::object();
    reply["expires_at"] = formatWholeSeconds(renewed->ExpiresAt);
    reply["status"] = "ok";
    sendAPIResponse(res, reply, 200);
}

void handleServerList(const Server& server, const Request& req, Response& res) {
    // The token is checked here as well as by the requireToken wrapper that installBootstrapAPI
    // applies to this route.
    if (!server.hasValidToken(req)) {
        sendAPIError(res, "Unauthorized", 401);
        return;
    }
    Json list = Json::array();
    {
        std::lock_guard lock(tokenStoreLock());
        for (const auto& [id, record] : serverStore()) {
            if (record) list.push_back(registrationJson(*record));
        }
    }
    // An empty store is sent as JSON null rather than as [].
    if (list.empty()) list = Json(nullptr);
    sendAPIResponse(res, list, 200);
    wipeStrings(list);
}

void installBootstrapAPI(Server& server) {
    const Server& api = server;
    using Bound = void (*)(const Server&, const Request&, Response&);
    // Each route's function pointer is wrapped in a Handler; guarded routes are wrapped once more
    // by requireToken.
    auto bind = [&](std::string path, Bound handler, bool guarded) {
        // The handler keeps a reference to the server, so the server must outlive its routes.
        Handler h = [&api, handler](const Request& req, Response& res) { handler(api, req, res); };
        server.handle(std::move(path), guarded ? api.requireToken(std::move(h)) : std::move(h));
    };
    bind("/api/server/store-token", handleStoreBootstrapToken, true);
    bind("/api/server/token", handleGetBootstrapToken, true);
    bind("/api/server/bootstrap", handleServerBootstrap, false);
    bind("/api/server/heartbeat", handleServerHeartbeat, false);
    bind("/api/server/list", handleServerList, true);
}

}  // namespace zuv41::web::registration
