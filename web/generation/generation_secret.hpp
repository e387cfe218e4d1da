#pragma once
// Direct-secret generation: the older routes that take the master secret
// (and a passphrase) in the request body and run the secret-based
// derivations on it. POST only, behind the access-token guard.
//
// Status-code style, errors {"error": text} with a real status:
//   /api/get-base-mnemonic  {"secret", "passphrase"} -> {"success": true};
//                           the base mnemonic goes into the request's
//                           mnemonic session
//   /api/server/generate    {"secret", "passphrase", "mode", "wordCount"}
//                           -> {"success": true, "result": words}
//
// Always-200 style: every outcome but a wrong method is a JSON record with
// status 200, sent as plain text, {"success", "result"|"identity", "error"}:
//   /api/generate           as /api/server/generate
//   /api/identity           {"secret", "passphrase", "identityIndex"}
//   /api/identity/mnemonic  {"secret", "passphrase"} -> identity 1's mnemonic
//
// A success records an API event. The request's secret is wiped from memory
// once the handler is done with it.
#include "web/http/request.hpp"

#include "web/generation/mnemonic_sessions.hpp"
#include "web/http/server.hpp"

namespace zuv41::web::generation {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

void handleGetBaseMnemonic(const Server& server, MnemonicSessionStore& sessions, const Request& req,
                           Response& res);
void handleServerGenerate(const Server& server, const Request& req, Response& res);
void handleGenerate(const Server& server, const Request& req, Response& res);
void handleIdentity(const Server& server, const Request& req, Response& res);
void handleIdentityMnemonic(const Server& server, const Request& req, Response& res);

// Binds the five routes, each behind the token guard; /api/get-base-mnemonic
// stores into the process's mnemonic sessions. The Server must outlive the
// bindings.
void installSecretGenerationAPI(Server& server);

}  // namespace zuv41::web::generation
