#pragma once
// Bootstrap of a registered server: storing and reading its bootstrap
// token, the bootstrap that hands it its key material, the heartbeat that
// renews its lease, and the list of registered servers. Every change is
// saved to the token database.
#include "web/http/request.hpp"

#include "web/http/server.hpp"

namespace zuv41::web::registration {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

// POST {"server_id", "bootstrap_token"} -> 200 {"success": true}
void handleStoreBootstrapToken(const Server& server, const Request& req, Response& res);
// any method, ?server_id -> 200 {"bootstrap_token", "expires_at", "server_id"}
void handleGetBootstrapToken(const Server& server, const Request& req, Response& res);
// POST {"server_id", "bootstrap_token"} -> 200 the server's key material
void handleServerBootstrap(const Server& server, const Request& req, Response& res);
// POST {"server_id"} -> 200 {"expires_at", "status": "ok"}
void handleServerHeartbeat(const Server& server, const Request& req, Response& res);
// any method -> 200 [registrations] or null
void handleServerList(const Server& server, const Request& req, Response& res);

// Binds /api/server/store-token, /token and /list (behind the token guard),
// /bootstrap and /heartbeat (open: the bootstrap token is the credential).
void installBootstrapAPI(Server& server);

}  // namespace zuv41::web::registration
