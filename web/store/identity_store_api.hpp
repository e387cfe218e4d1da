#pragma once
// The identity store API: save an Identity under a passphrase, load it back,
// list the stored files and delete one. The store is the directory
// ./data/identities below the working directory, opened (and created, 0700)
// by every request. All four routes stand behind the access-token guard and
// each handler tests the token again itself.
#include <string_view>

#include "web/http/request.hpp"

#include "web/http/server.hpp"

namespace zuv41::web::store {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

inline constexpr std::string_view kIdentityStoreDir = "./data/identities";

// POST-style JSON bodies (any method is accepted):
//   save: {"identity": Identity, "passphrase": text, "filename": text (read, not used)}
//         -> 200 {"success": true, "filename": name}
//   load: {"filename": text, "passphrase": text} -> 200 the Identity
//   list: -> 200 {"identities": [names] or null}
//   delete: query "filename" -> 200 {"success": true}
void handleSaveIdentity(const Server& server, const Request& req, Response& res);
void handleLoadIdentity(const Server& server, const Request& req, Response& res);
void handleListIdentities(const Server& server, const Request& req, Response& res);
void handleDeleteIdentity(const Server& server, const Request& req, Response& res);

// Binds /api/identity/save, /load, /list and /delete, each behind the token
// guard. The Server must outlive the bindings.
void installIdentityStoreAPI(Server& server);

}  // namespace zuv41::web::store
