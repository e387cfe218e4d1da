/*
 * Serves the identity store's four JSON handlers. Each handler checks the access token, then
 * parses and checks the request. It opens a fresh core::IdentityStore on kIdentityStoreDir through
 * openStore, calls one store method, and maps that method's errors to HTTP statuses. Passphrases
 * are taken with takeSecretString, which overwrites the parsed body's copy, and are held under a
 * WipeOnExit guard for the rest of the handler. installIdentityStoreAPI binds every handler behind
 * requireToken and onComputePool, capturing the Server by reference.
 */
#include "web/store/identity_store_api.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/identity.hpp"
#include "core/identity_store.hpp"
#include "crypto/secure.hpp"
#include "web/http/json.hpp"
#include "web/http/reply.hpp"

namespace zuv41::web::store {
namespace {

// An Identity object of a request body, read by the service's JSON rules.
Result<core::Identity> readIdentity(const Json& object) {
    // The failure message names the JSON type that was found instead of an object.
    if (!object.is_object()) return fail("identity: cannot read {} as an object", object.type_name());
    core::Identity id;
    // Each of the three readers fills one field of id from one member and turns the getter's error
    // into a Status.
    auto text = [&](std::string_view name, std::string& out) -> Status {
        auto value = getString(object, name);
        if (!value) return std::unexpected(value.error());
        out = std::move(*value);
        return {};
    };
    auto number = [&](std::string_view name, std::int64_t& out) -> Status {
        auto value = getInt(object, name);
        if (!value) return std::unexpected(value.error());
        out = *value;
        return {};
    };
    auto bytes = [&](std::string_view name, crypto::Bytes& out) -> Status {
        auto value = getBytes(object, name);
        if (!value) return std::unexpected(value.error());
        out = std::move(*value);
        return {};
    };
    // The braced list evaluates all thirteen readers, left to right, before the loop starts. The
    // loop then returns the first failure in list order. For example, if both "index" and
    // "version" are bad, the "index" error is the one reported.
    for (const Status& st : {text("type", id.Type), number("index", id.Index), number("device_id", id.DeviceID),
                             text("device_name", id.DeviceName), text("fingerprint", id.Fingerprint),
                             number("version", id.Version), text("first_name", id.FirstName),
                             text("last_name", id.LastName), text("user_identity", id.UserIdentity),
                             text("server_id", id.ServerID), bytes("dilithium_public", id.DilithiumPublicKey),
                             bytes("ed25519_public", id.Ed25519PublicKey), number("created_at", id.CreatedAt)}) {
        if (!st) return std::unexpected(st.error());
    }
    return id;
}

// The text of a member, after which the member's copy in the parsed body is
// overwritten (for passphrases).
Result<std::string> takeSecretString(Json& body, std::string_view name) {
    // The value is read into its own string before the member is overwritten. A missing or
    // non-string member leaves the body untouched, and getString's error is returned.
    auto value = getString(body, name);
    if (const Json* member = findMember(body, name); member != nullptr && member->is_string()) {
        crypto::wipe(const_cast<Json*>(member)->get_ref<std::string&>());
    }
    return value;
}

// The last element of a path.
std::string baseName(std::string_view path) {
    // For example, "./data/identities/alice.id" gives "alice.id"; a path with no slash is returned
    // whole.
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Rejects any name that contains ".." anywhere (so "a..b" is rejected too) or contains any slash.
bool isUnsafeName(std::string_view name) {
    return name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos;
}

// Sends 401 and answers true when the request lacks the access token.
bool refuseWithoutToken(const Server& server, const Request& req, Response& res) {
    if (server.hasValidToken(req)) return false;
    sendAPIError(res, "Unauthorized", 401);
    return true;
}

// Opens a new store on every call. On failure the 500 reply is already sent, so callers only
// return when they get nullopt.
std::optional<core::IdentityStore> openStore(Response& res) {
    auto store = core::NewIdentityStore(kIdentityStoreDir);
    if (!store) {
        sendAPIError(res, "Failed to create identity store", 500);
        return std::nullopt;
    }
    return std::move(*store);
}

}  // namespace

void handleSaveIdentity(const Server& server, const Request& req, Response& res) {
    if (refuseWithoutToken(server, req, res)) return;

    auto body = parseObject(req.body);
    if (!body) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    // Every member is read before any check, so a member of the wrong kind
    // is an unreadable request whatever else is missing.
    auto passphrase = takeSecretString(*body, "passphrase");
    // The guard is created only when the passphrase was read; the optional lets the handler have a
    // guard or not.
    std::optional<crypto::WipeOnExit> wipePassphrase;
    if (passphrase) wipePassphrase.emplace(*passphrase);
    std::optional<core::Identity> identity;
    bool readable = passphrase.has_value();
    // An absent or null "identity" leaves identity empty without touching readable. That case is
    // answered "Missing identity" below, while a non-object such as 5 is "Invalid request".
    if (const Json* member = findMember(*body, "identity"); member != nullptr && !member->is_null()) {
        auto decoded = readIdentity(*member);
        readable = readable && decoded.has_value();
        if (decoded) identity = std::move(*decoded);
    }
    // "filename" is read with the rest and not used: the store names the file.
    readable = readable && getString(*body, "filename").has_value();
    if (!readable) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }

    if (!identity) {
        sendAPIError(res, "Missing identity", 400);
        return;
    }
    // passphrase surely holds a value here, because readable required it.
    if (passphrase->empty()) {
        sendAPIError(res, "Missing passphrase", 400);
        return;
    }
    auto store = openStore(res);
    if (!store) return;
    auto path = store->SaveIdentity(*identity, *passphrase);
    if (!path) {
        // Only the store's kInvalidFilename message maps to 400; any other save failure is
        // answered 500.
        const bool invalidName = path.error().message == core::kInvalidFilename;
        sendAPIError(res, path.error().message, invalidName ? 400 : 500);
        return;
    }
    Json reply = Json::object();
    reply["success"] = true;
    // Only the last path element is returned, so the store directory does not appear in the reply.
    reply["filename"] = baseName(*path);
    sendAPIResponse(res, reply, 200);
}

void handleLoadIdentity(const Server& server, const Request& req, Response& res) {
    if (refuseWithoutToken(server, req, res)) return;

    auto body = parseObject(req.body);
    if (!body) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    auto passphrase = takeSecretString(*body, "passphrase");
    std::optional<crypto::WipeOnExit> wipePassphrase;
    if (passphrase) wipePassphrase.emplace(*passphrase);
    // Both members are read before either is checked, so any wrong kind gives "Invalid request"
    // before the emptiness checks run.
    auto filename = getString(*body, "filename");
    if (!passphrase || !filename) {
        sendAPIError(res, "Invalid request", 400);
        return;
    }

    // The checks run in this order: empty filename, empty passphrase, then unsafe name. For
    // example, {"filename":"","passphrase":""} gives "Missing filename".
    if (filename->empty()) {
        sendAPIError(res, "Missing filename", 400);
        return;
    }
    if (passphrase->empty()) {
        sendAPIError(res, "Missing passphrase", 400);
        return;
    }
    if (isUnsafeName(*filename)) {
        sendAPIError(res, core::kInvalidFilename, 400);
        return;
    }
    auto store = openStore(res);
    if (!store) return;
    auto identity = store->LoadIdentity(*filename, *passphrase);
    if (!identity) {
        // Every load failure is answered 500 with the store's message; unlike save and delete, no
        // load failure maps to 400 or 404.
        sendAPIError(res, identity.error().message, 500);
        return;
    }
    Json reply;
    to_json(reply, *identity);
    sendAPIResponse(res, reply, 200);
}

void handleListIdentities(const Server& server, const Request& req, Response& res) {
    if (refuseWithoutToken(server, req, res)) return;

    auto store = openStore(res);
    if (!store) return;
    auto names = store->ListIdentities();
    if (!names) {
        sendAPIError(res, names.error().message, 500);
        return;
    }
    Json reply = Json::object();
    // No stored file: the member is null rather than an empty list.
    reply["identities"] = names->empty() ? Json(nullptr) : Json(*names);
    sendAPIResponse(res, reply, 200);
}

void handleDeleteIdentity(const Server& server, const Request& req, Response& res) {
    if (refuseWithoutToken(server, req, res)) return;

    // Delete takes the name from the request parameter, not from a JSON body.
    const std::string filename = req.param("filename");
    if (filename.empty()) {
        sendAPIError(res, "Missing filename", 400);
        return;
    }
    if (isUnsafeName(filename)) {
        sendAPIError(res, core::kInvalidFilename, 400);
        return;
    }
    auto store = openStore(res);
    if (!store) return;
    if (auto deleted = store->DeleteIdentity(filename); !deleted) {
        // The delete error carries a notFound flag next to the wrapped error; only notFound gives
        // 404.
        if (deleted.error().notFound) {
            sendAPIError(res, "Identity not found", 404);
        } else {
            sendAPIError(res, deleted.error().error.message, 500);
        }
        return;
    }
    Json reply = Json::object();
    reply["success"] = true;
    sendAPIResponse(res, reply, 200);
}

void installIdentityStoreAPI(Server& server) {
    // api is a const view of the same Server, and every bound handler captures it by reference.
    // handler is a plain function pointer captured by value, while bind's own [&] capture is used
    // only during installation.
    const Server& api = server;
    auto bind = [&](std::string path, void (*handler)(const Server&, const Request&, Response&)) {
        // Saving and loading run Argon2id: on the compute pool.
        server.handle(std::move(path), onComputePool(api.requireToken([&api, handler](const Request& req,
                                                                                      Response& res) {
                          handler(api, req, res);
                      })));
    };
    bind("/api/identity/save", handleSaveIdentity);
    bind("/api/identity/load", handleLoadIdentity);
    bind("/api/identity/list", handleListIdentities);
    bind("/api/identity/delete", handleDeleteIdentity);
}

}  // namespace zuv41::web::store
