#pragma once
// Proof-based generation: the browser sends a 32-byte proof (64 hex digits)
// instead of the master secret.
//
//   /api/generate-with-proof           {"proof", "mode" 0|1, "wordCount"}
//                                      -> {"result": words, "success": true}
//   /api/get-base-mnemonic-with-proof  {"proof"} -> {"success": true}; the
//                                      9-word base mnemonic stays in the
//                                      mnemonic session of the request
//   /api/identity/from-mnemonic        {"index"} -> {"identity", "success"},
//                                      derived from that session
//
// POST only, behind the access-token guard; errors are {"error": text} with
// a status code. A success records an API event.
#include "web/http/request.hpp"

#include "web/generation/mnemonic_sessions.hpp"
#include "web/http/server.hpp"

namespace zuv41::web::generation {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

void handleGenerateWithProof(const Server& server, const Request& req, Response& res);
void handleGetBaseMnemonicWithProof(const Server& server, MnemonicSessionStore& sessions,
                                    const Request& req, Response& res);
void handleIdentityFromMnemonic(const Server& server, const MnemonicSessionStore& sessions,
                                const Request& req, Response& res);

// Binds the three routes, each behind the token guard, on the process's
// mnemonic sessions. The Server must outlive the bindings.
void installProofGenerationAPI(Server& server);

}  // namespace zuv41::web::generation
