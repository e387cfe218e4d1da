#pragma once
// The outcome of a server setup, handed to the polling KRYL server and sent
// to it as JSON.
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/secure.hpp"
#include "web/http/json.hpp"

namespace zuv41::web::registration {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

// Byte fields are Base64 in JSON and null when never filled. The private
// fields (DilithiumPrivate, Ed25519Private, Pepper, MasterMnemonic) are wiped
// when a record dies; copies wipe their own.
struct ServerSetupResult {
    bool Success = false;                            // "success"
    std::string ServerID;                            // "server_id"
    std::string Fingerprint;                         // "fingerprint"
    std::string DeviceName;                          // "device_name", omitted when empty
    std::optional<crypto::Bytes> DilithiumPublic;    // "dilithium_public"
    std::optional<crypto::Bytes> Ed25519Public;      // "ed25519_public"
    std::optional<crypto::Bytes> DilithiumPrivate;   // "dilithium_private"
    std::optional<crypto::Bytes> Ed25519Private;     // "ed25519_private"
    std::optional<crypto::Bytes> Pepper;             // "pepper"
    std::string MasterMnemonic;                      // "master_mnemonic"
    std::string Error;                               // "error", omitted when empty

    ServerSetupResult() = default;
    ServerSetupResult(const ServerSetupResult&) = default;
    ServerSetupResult(ServerSetupResult&&) noexcept = default;
    ServerSetupResult& operator=(const ServerSetupResult&) = default;
    ServerSetupResult& operator=(ServerSetupResult&&) noexcept = default;
    ~ServerSetupResult() { wipeSecrets(); }

    // Overwrites the private fields with zeros and leaves them empty (null).
    void wipeSecrets() noexcept {
        for (auto* field : {&DilithiumPrivate, &Ed25519Private, &Pepper}) {
            if (*field) crypto::wipe(**field);
            field->reset();
        }
        crypto::wipe(MasterMnemonic);
    }
};

// Members in field order.
inline void to_json(Json& j, const ServerSetupResult& r) {
    j = Json::object();
    j["success"] = r.Success;
    j["server_id"] = r.ServerID;
    j["fingerprint"] = r.Fingerprint;
    if (!r.DeviceName.empty()) j["device_name"] = r.DeviceName;
    j["dilithium_public"] = bytesJson(r.DilithiumPublic);
    j["ed25519_public"] = bytesJson(r.Ed25519Public);
    j["dilithium_private"] = bytesJson(r.DilithiumPrivate);
    j["ed25519_private"] = bytesJson(r.Ed25519Private);
    j["pepper"] = bytesJson(r.Pepper);
    j["master_mnemonic"] = r.MasterMnemonic;
    if (!r.Error.empty()) j["error"] = r.Error;
}

}  // namespace zuv41::web::registration
