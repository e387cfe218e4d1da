#pragma once
// Helpers shared by the login broker and the verification flow.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "web/http/request.hpp"

#include "pkg/shared/base/result.hpp"
#include "web/http/server.hpp"

namespace zuv41::web::broker {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

// A system event through the Server's audit logger; nothing when it has none.
void auditAuthEvent(const Server& server, std::string_view event, std::string_view message,
                    std::string_view details);

// The client address audit lines carry.
[[nodiscard]] std::string clientAddress(const Request& req);

// Reads the named string members of a JSON object body (absent members stay
// empty). The parsed copy of every string member is wiped afterwards, since
// bodies carry proofs and secrets.
[[nodiscard]] Status readStringFields(std::string_view body,
                                      std::initializer_list<std::pair<std::string_view, std::string*>> fields);

// Overwrites the request's body, which the HTTP layer hands over read-only
// but owns as an ordinary object, once a secret in it has been read.
void wipeRequestBody(const Request& req);

}  // namespace zuv41::web::broker
