/*
 * Shared helpers for the broker handlers: audit events that are skipped when the Server has no
 * audit logger, the client address for audit lines, copying named string members out of a JSON
 * body, and wiping secrets from requests. readStringFields parses the body, copies each requested
 * member out and wipes that copy, then wipes every string left in the parsed tree.
 */
#include "web/broker/auth_common.hpp"

#include "crypto/secure.hpp"
#include "network/client_ip.hpp"
#include "web/http/json.hpp"

namespace zuv41::web::broker {
namespace {

// Walks arrays and objects depth-first and wipes each string leaf; numbers, booleans and nulls are
// left as they are.
void wipeStrings(Json& value) {
    if (value.is_string()) {
        crypto::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (Json& item : value) wipeStrings(item);
    }
}

}  // namespace

void auditAuthEvent(const Server& server, std::string_view event, std::string_view message,
                    std::string_view details) {
    if (const audit::Logger* logger = server.auditLogger()) logger->LogSystemEvent(event, message, details);
}

std::string clientAddress(const Request& req) { return network::ExtractClientIP(peerAddress(req)); }

Status readStringFields(std::string_view body,
                        std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
    auto object = parseObject(body);
    if (!object) return std::unexpected(object.error());
    Status outcome;
    for (const auto& [name, out] : fields) {
        auto value = getString(*object, name);
        // On the first member that cannot be read, its error is kept and the loop stops. Members
        // copied before it stay filled in, and the parsed tree is still wiped below.
        if (!value) {
            outcome = std::unexpected(value.error());
            break;
        }
        *out = *value;
        crypto::wipe(*value);
    }
    // Runs on success and failure alike, so no parsed string outlives the call.
    wipeStrings(*object);
    return outcome;
}

void wipeRequestBody(const Request& req) {
    // The HTTP layer builds each Request as a mutable object and lends it to
    // the handler by const reference.
    crypto::wipe(const_cast<Request&>(req).body);
}

}  // namespace zuv41::web::broker
