#pragma once
// The verify URL of a pending login: /verify/<code>?user=<username>.
//
// A GET renders the verification page (template "verify"), which approves
// the login itself through /api/auth/approve with a proof made in the
// browser. A POST is the older approval that carries the master secret and
// passphrase: the service derives the user's pepper and hands it, in hex,
// to the KRYL server in the callback. Page-level refusals answer the error
// page; the POST's refusals answer JSON.
#include <string_view>

#include "web/http/request.hpp"

#include "web/http/server.hpp"

namespace zuv41::web::broker {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

inline constexpr std::string_view kVerifyPrefix = "/verify/";
// Knock words derived beside the pepper by the secret-based approval.
inline constexpr int kVerifyKnockWords = 12;

void handleVerify(const Server& server, const Request& req, Response& res);
void handleVerifyGet(const Server& server, const Request& req, Response& res,
                     std::string_view code, std::string_view user);
void handleVerifyPost(const Server& server, const Request& req, Response& res,
                      std::string_view code, std::string_view user);

// Binds /verify/ and everything below it. The Server must outlive it.
void installVerifyFlow(Server& server);

}  // namespace zuv41::web::broker
