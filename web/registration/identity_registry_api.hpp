#pragma once
// Queries of the identity registry: look an identity up, revoke one, give a
// KRYL server the public keys registered for it, and check a user identity
// against its registered fingerprint. The registry is in memory only, so
// after a restart every query finds nothing until identities are registered
// again.
#include "web/http/request.hpp"

#include "web/http/server.hpp"

namespace zuv41::web::registration {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

// POST {"fingerprint", "server_id"?} -> 200 the Identity (by server ID when
// one is given, else by fingerprint)
void handleGetIdentity(const Server& server, const Request& req, Response& res);
// any method, {"fingerprint", "reason"} -> 200 {"success": true}
void handleRevokeIdentity(const Server& server, const Request& req, Response& res);
// POST {"server_id", "fingerprint"} -> 200 {"success", "dilithium_public", "ed25519_public", "fingerprint"}
void handleServerAuth(const Server& server, const Request& req, Response& res);
// POST {"username", "fingerprint"} -> 501 for a match (not offered)
void handleUserAuth(const Server& server, const Request& req, Response& res);

// Binds /api/identity/get and /api/identity/revoke (behind the token guard),
// /api/server/auth and /api/user/auth (open).
void installIdentityRegistryAPI(Server& server);

}  // namespace zuv41::web::registration
