/*
 * Handles POST /api/identity/register. The body is read into a request whose secret members are
 * wiped when it is destroyed, then sent down the proof path when "proof" is set, or the secret
 * path when only "master_secret" is. Both paths check type and range, derive a core::Identity and
 * pass it to registerIdentity, which records it in the shared identity registry under its lock.
 * For a server identity it also stores a ServerRegistration and a fresh bootstrap token under
 * tokenStoreLock, saves the token database, and offers a setup result to the pending registration
 * waiting on the request's code. Every refusal is answered through sendAPIError before anything is
 * recorded.
 */
#include "web/registration/identity_registration.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/integrity.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "web/http/json.hpp"
#include "web/http/reply.hpp"
#include "web/registration/server_keys.hpp"
#include "web/registration/server_setup.hpp"
#include "web/registration/token_database.hpp"

namespace zuv41::web::registration {
namespace {

// Writes an audit event only when the server has an audit logger; with none it does nothing.
void audit(const Server& server, std::string_view event, std::string_view message, std::string_view details) {
    if (const audit::Logger* logger = server.auditLogger()) logger->LogSystemEvent(event, message, details);
}

// Holds one parsed register body. Copying is deleted so no second object carries the three secret
// strings past this destructor, and the destructor wipes them on every way out of the handler,
// early returns included.
struct RegisterIdentityRequest {
    std::string Code;
    std::string Proof;         // secret: wiped when the request dies
    std::string MasterSecret;  // secret
    std::string Passphrase;    // secret
    std::int64_t Index = 0;
    std::int64_t DeviceID = 0;
    // A Version of 0 is read by both paths as version 1.
    std::int64_t Version = 0;
    std::string Type;
    std::string ServerID;

    RegisterIdentityRequest() = default;
    RegisterIdentityRequest(const RegisterIdentityRequest&) = delete;
    RegisterIdentityRequest& operator=(const RegisterIdentityRequest&) = delete;
    ~RegisterIdentityRequest() {
        crypto::wipe(Proof);
        crypto::wipe(MasterSecret);
        crypto::wipe(Passphrase);
    }
};

// Reads the body; the secret members of the parsed copy are overwritten
// once taken. "username" and "fingerprint" are read and not used.
Status readRequest(std::string_view text, RegisterIdentityRequest& out) {
    auto body = parseObject(text);
    if (!body) return std::unexpected(body.error());
    std::optional<Error> failure;
    // Reads one string member. For a secret member the string inside the parsed JSON is wiped
    // first, even when getString refuses the value, and the moved-from local copy is wiped after
    // the move into out.
    auto take = [&](std::string_view name, std::string* out, bool secret) {
        auto value = getString(*body, name);
        if (secret) {
            if (const Json* member = findMember(*body, name); member != nullptr && member->is_string()) {
                crypto::wipe(const_cast<Json*>(member)->get_ref<std::string&>());
            }
        }
        if (!value) {
            // Only the first failure is kept, but reading goes on, so every later secret member is
            // still wiped from the parsed body.
            if (!failure) failure = value.error();
            return;
        }
        if (out != nullptr) *out = std::move(*value);
        if (secret) crypto::wipe(*value);
    };
    auto number = [&](std::string_view name, std::int64_t& out) {
        auto value = getInt(*body, name);
        if (!value) {
            if (!failure) failure = value.error();
            return;
        }
        out = *value;
    };
    // Because "username" and "fingerprint" also go through take, a body where either one is
    // refused fails the whole read even though their values are dropped.
    take("code", &out.Code, false);
    take("proof", &out.Proof, true);
    take("master_secret", &out.MasterSecret, true);
    take("passphrase", &out.Passphrase, true);
    number("identity_index", out.Index);
    number("device_id", out.DeviceID);
    number("version", out.Version);
    take("type", &out.Type, false);
    take("server_id", &out.ServerID, false);
    take("username", nullptr, false);
    take("fingerprint", nullptr, false);
    if (failure) return std::unexpected(*failure);
    return {};
}

// The type and range rule of both paths; the refusal text, or none.
std::optional<std::string> checkTypeAndRange(const RegisterIdentityRequest& req) {
    // A user is checked on Index only and a server on DeviceID only; the other number is not
    // looked at. Any other type, an empty one included, gets the refusal text.
    if (req.Type == core::IdentityTypeUser) {
        if (req.Index < core::kMinUserIndex || req.Index > core::kMaxUserIndex) {
            return fmt::format("User index must be between {} and {}", core::kMinUserIndex, core::kMaxUserIndex);
        }
        return std::nullopt;
    }
    if (req.Type == core::IdentityTypeServer) {
        if (req.DeviceID < core::kMinDeviceID || req.DeviceID > core::kMaxDeviceID) {
            return fmt::format("Device ID must be between {} and {}", core::kMinDeviceID, core::kMaxDeviceID);
        }
        return std::nullopt;
    }
    return std::string("Type must be 'user' or 'server'");
}

// Which member carried the credential. It selects the log lines, the audit texts and what
// notifyPendingSetup does when the channel is full.
enum class Path { Proof, Secret };

// What a server registration records besides the identity.
struct ServerMaterial {
    // Unset on the secret path, so a server registered that way keeps its ServerRegistration's
    // private keys, pepper and mnemonic at their defaults.
    std::optional<ServerSetupResult> keys;  // proof path only
    std::string bootstrapToken;
};

// Offers the setup result to the poll waiting on `code`, as the table of
// the two paths has it.
void notifyPendingSetup(const Server& server, Path path, const std::string& code, const std::string& serverID,
                        std::shared_ptr<ServerSetupResult> result) {
    const std::string details = fmt::format("server={}, code={}", serverID, code);
    if (path == Path::Proof) core::logf("🔍 Attempting to notify pending registration for code: {}", code);
    // No pending entry means nothing is waiting on this code. The proof path warns and audits,
    // while the secret path returns silently.
    auto entry = pendingServerRegistrations().lookup(code);
    if (!entry) {
        if (path == Path::Proof) {
            core::logf("⚠️ No pending registration found for code: {}", code);
            audit(server, "SERVER_APPROVE_WARNING", "Server registered but no pending registration found", details);
        }
        return;
    }
    // The entry's mutex is held across the channel check, the offer and any replacement of
    // ResultChan.
    std::lock_guard lock(entry->mu);
    if (!entry->ResultChan) {
        if (path == Path::Proof) core::logf("⚠️ No channel for code {} - result will be lost", code);
        return;
    }
    // offer receives a copy of the shared_ptr, so the result is still at hand for a new channel
    // below.
    if (entry->ResultChan->offer(result) == SetupResultChannel::Offer::Taken) {
        if (path == Path::Proof) {
            core::logf("✅ Result sent to channel for code {}", code);
            audit(server, "SERVER_APPROVE_SUCCESS", "Server approved via identity registration - sent to poller",
                  details);
        } else {
            audit(server, "SERVER_APPROVE_SUCCESS", "Server approved via legacy registration", details);
        }
        return;
    }
    if (path == Path::Secret) {
        core::logf("⚠️ Channel full for code {}", code);
        return;
    }
    // On the proof path a full channel is replaced. A new channel is created holding the result
    // and installed as the entry's ResultChan, so later reads of ResultChan from the entry find
    // it.
    core::logf("⚠️ Channel full for code {} - creating new", code);
    auto fresh = std::make_shared<SetupResultChannel>();
    (void)fresh->offer(std::move(result));
    entry->ResultChan = std::move(fresh);
    audit(server, "SERVER_APPROVE_SUCCESS", "Server approved - new channel created", details);
}

// Registers the identity (both paths), and for a server its record, its
// bootstrap token and the notification of the pending setup; then replies.
void registerIdentity(const Server& server, Path path, const RegisterIdentityRequest& req, core::Identity identity,
                      ServerMaterial material, Response& res) {
    const bool isServer = identity.Type == core::IdentityTypeServer;
    {
        IdentityRegistry& registry = identityRegistry();
        std::lock_guard lock(registry.lock);
        // insert_or_assign overwrites any identity with the same fingerprint hash or server ID. A
        // server registered again under a new fingerprint therefore leaves its old fingerprint
        // entry in byFingerprint while byServerID points at the new identity.
        registry.byFingerprint.insert_or_assign(core::GetIdentityFingerprintHash(identity.Fingerprint), identity);
        if (isServer) registry.byServerID.insert_or_assign(identity.ServerID, identity);
    }

    // The registry lock is released before the token store lock is taken, so this function never
    // holds both.
    if (!isServer) {
        const std::string message = path == Path::Proof
                                        ? fmt::format("User registered via proof: {}", identity.UserIdentity)
                                        : fmt::format("User registered: {}", identity.UserIdentity);
        audit(server, "USER_REGISTERED", message,
              fmt::format("fingerprint={}, index={}", identity.Fingerprint, identity.Index));
    } else {
        if (path == Path::Proof) {
            audit(server, "SERVER_REGISTERED", fmt::format("Server registered via proof: {}", identity.ServerID),
                  fmt::format("fingerprint={}, device_id={}, device_name={}", identity.Fingerprint, identity.DeviceID,
                              identity.DeviceName));
        } else {
            audit(server, "SERVER_REGISTERED", fmt::format("Server registered: {}", identity.ServerID),
                  fmt::format("fingerprint={}, device_id={}", identity.Fingerprint, identity.DeviceID));
        }

        // One timestamp serves all fields: the lease ends at now + kServerLeaseLifetime and the
        // token at now + kBootstrapTokenLifetime.
        const TimePoint now = processTimers().now();
        auto registration = std::make_shared<ServerRegistration>();
        registration->ServerID = identity.ServerID;
        registration->Fingerprint = identity.Fingerprint;
        registration->DeviceName = identity.DeviceName;
        registration->DilithiumPublic = identity.DilithiumPublicKey;
        registration->Ed25519Public = identity.Ed25519PublicKey;
        // Private material exists only on the proof path; value_or turns an absent key into empty
        // bytes.
        if (material.keys) {
            registration->DilithiumPrivate = material.keys->DilithiumPrivate.value_or(crypto::Bytes{});
            registration->Ed25519Private = material.keys->Ed25519Private.value_or(crypto::Bytes{});
            registration->Pepper = material.keys->Pepper.value_or(crypto::Bytes{});
            registration->MasterMnemonic = material.keys->MasterMnemonic;
        }
        registration->RegisteredAt = now;
        registration->LastSeen = now;
        registration->ExpiresAt = now + kServerLeaseLifetime;
        registration->BootstrapToken = material.bootstrapToken;
        registration->TokenExpiresAt = now + kBootstrapTokenLifetime;
        {
            // Token and registration are stored under a single hold of tokenStoreLock, so a reader
            // under that lock sees both or neither; saveTokens runs after the lock is released.
            std::lock_guard lock(tokenStoreLock());
            bootstrapTokenStore().insert_or_assign(
                identity.ServerID,
                std::make_shared<BootstrapTokenInfo>(BootstrapTokenInfo{material.bootstrapToken,
                                                                        registration->TokenExpiresAt}));
            serverStore().insert_or_assign(identity.ServerID, std::move(registration));
        }
        saveTokens();

        // Public material only: the keys reach the server through bootstrap.
        auto result = std::make_shared<ServerSetupResult>();
        result->Success = true;
        result->ServerID = identity.ServerID;
        result->Fingerprint = identity.Fingerprint;
        result->DeviceName = identity.DeviceName;
        // Only the proof path puts public keys in the setup result; the secret path sends
        // identifiers and the device name only.
        if (path == Path::Proof) {
            result->DilithiumPublic = identity.DilithiumPublicKey;
            result->Ed25519Public = identity.Ed25519PublicKey;
        }
        // Without a setup code no pending registration is notified, but the server is still
        // recorded.
        if (!req.Code.empty()) notifyPendingSetup(server, path, req.Code, identity.ServerID, std::move(result));
    }

    // Every path and type answers with the same shape: success, the identity as JSON, and its
    // fingerprint.
    Json reply = Json::object();
    reply["success"] = true;
    Json identityJson;
    to_json(identityJson, identity);
    reply["identity"] = std::move(identityJson);
    reply["fingerprint"] = identity.Fingerprint;
    sendAPIResponse(res, reply, 200);
}

// A new bootstrap token for a server registration; answers 500 when the
// random source fails (before anything is recorded).
std::optional<std::string> newBootstrapToken(const Server& server, Response& res) {
    auto token = generateBootstrapToken();
    if (!token) {
        audit(server, "SERVER_REGISTER_ERROR", "Failed to generate bootstrap token", token.error().message);
        sendAPIError(res, "Internal server error", 500);
        return std::nullopt;
    }
    return std::move(*token);
}

void registerWithProof(const Server& server, RegisterIdentityRequest& req, Response& res) {
    // The hex text is decoded and adopted into SecureBytes. The size check is on decoded bytes,
    // while the audit details give the hex length; for example, 64 hex characters decode to 32
    // bytes.
    auto decoded = crypto::hexDecode(req.Proof);
    crypto::SecureBytes proof;
    if (decoded) proof = crypto::SecureBytes::adopt(std::move(*decoded));
    // A decode failure and a wrong length both answer 400 before type and range are checked.
    if (!decoded || proof.size() != kServerProofSize) {
        audit(server, "IDENTITY_REGISTER_ERROR", "Invalid proof format",
              fmt::format("len={}, error={}", req.Proof.size(), decoded ? "<nil>" : decoded.error().message));
        sendAPIError(res, "Invalid proof format - must be 32 bytes hex encoded", 400);
        return;
    }
    if (auto refusal = checkTypeAndRange(req)) {
        sendAPIError(res, *refusal, 400);
        return;
    }
    // Only 0 is mapped to 1; any other value, a negative one included, is kept.
    const std::int64_t version = req.Version == 0 ? 1 : req.Version;
    const std::int64_t createdAt = unixSeconds(processTimers().now());

    core::Identity identity;
    identity.Version = version;
    identity.CreatedAt = createdAt;
    if (req.Type == core::IdentityTypeUser) {
        auto [first, last] = core::DeriveUserNameFromProof(proof, req.Index);
        const std::string fingerprint = core::DeriveUserFingerprintFromProof(proof, req.Index);
        identity.Type = core::IdentityType(core::IdentityTypeUser);
        identity.Index = req.Index;
        identity.Fingerprint = fingerprint;
        // The format is first.last:fingerprint followed by kIdentitySuffix, so names "a" and "b"
        // with fingerprint "f" give "a.b:f" plus the suffix.
        identity.UserIdentity = fmt::format("{}.{}:{}{}", first, last, fingerprint, core::kIdentitySuffix);
        identity.FirstName = std::move(first);
        identity.LastName = std::move(last);
        // {:03d} pads the index to three digits, so 7 logs as 007.
        core::logf("✅ Derived user identity #{:03d} from proof: {}", req.Index, identity.UserIdentity);
        // A user gets no ServerMaterial, so no token, no server record and no setup notification.
        registerIdentity(server, Path::Proof, req, std::move(identity), {}, res);
        return;
    }

    const std::string serverID = deriveServerIDFromProof(proof, req.DeviceID);
    // The wordlist check comes after the server ID is derived and before the fingerprint and
    // device name. When it fails the answer is 500 and nothing is recorded.
    if (auto loaded = core::EnsureWordlistLoaded(); !loaded) {
        audit(server, "SERVER_REGISTER_ERROR", "Wordlist not loaded", loaded.error().message);
        sendAPIError(res, "Internal server error - wordlist not loaded", 500);
        return;
    }
    identity.Fingerprint = core::DeriveDeviceFingerprintFromProof(proof, req.DeviceID);
    identity.DeviceName = core::DeriveDeviceNameFromProof(proof, req.DeviceID);
    core::logLine("🔍 Derived server identity from proof:");
    // {:07d} pads the device ID to seven digits, so 42 logs as 0000042.
    core::logf("   Device ID: {:07d}", req.DeviceID);
    core::logf("   Server ID: {}", serverID);
    core::logf("   Fingerprint: {}", identity.Fingerprint);
    core::logf("   Device Name: {}", identity.DeviceName);

    ServerMaterial material;
    auto keys = deriveServerKeysFromProof(proof, serverID, req.DeviceID);
    if (!keys) {
        audit(server, "SERVER_REGISTER_ERROR", "Key derivation failed", keys.error().message);
        sendAPIError(res, "Failed to derive server keys", 500);
        return;
    }
    material.keys = std::move(*keys);
    // The token is generated after key derivation, so a 500 from newBootstrapToken also leaves the
    // registry and token store untouched.
    auto token = newBootstrapToken(server, res);
    if (!token) return;
    material.bootstrapToken = std::move(*token);

    identity.Type = core::IdentityType(core::IdentityTypeServer);
    // For a server, Index carries the device ID.
    identity.Index = req.DeviceID;
    identity.DeviceID = req.DeviceID;
    identity.ServerID = serverID;
    // The identity's public keys come from the derived keys; value_or gives empty bytes when one
    // is absent.
    identity.DilithiumPublicKey = material.keys->DilithiumPublic.value_or(crypto::Bytes{});
    identity.Ed25519PublicKey = material.keys->Ed25519Public.value_or(crypto::Bytes{});
    registerIdentity(server, Path::Proof, req, std::move(identity), std::move(material), res);
}

void registerWithSecret(const Server& server, RegisterIdentityRequest& req, Response& res) {
    // The secret is validated before type and range, so a bad secret answers 400 with the
    // validator's own message.
    if (auto valid = core::ValidateSecret(req.MasterSecret); !valid) {
        audit(server, "IDENTITY_REGISTER_ERROR", "Invalid master secret", valid.error().message);
        sendAPIError(res, valid.error().message, 400);
        return;
    }
    const std::int64_t version = req.Version == 0 ? 1 : req.Version;
    if (auto refusal = checkTypeAndRange(req)) {
        sendAPIError(res, *refusal, 400);
        return;
    }
    // Overwritten by one of the two derivations below before it is read.
    Result<core::Identity> identity = std::unexpected(Error{});
    ServerMaterial material;
    if (req.Type == core::IdentityTypeUser) {
        identity = core::DeriveUserIdentity(req.MasterSecret, req.Passphrase, req.Index, version);
    } else {
        // Unlike the proof path, which derives the server ID, this path takes it from the body and
        // refuses an empty one.
        if (req.ServerID.empty()) {
            sendAPIError(res, "server_id is required for server registration", 400);
            return;
        }
        identity = core::DeriveServerIdentity(req.MasterSecret, req.Passphrase, req.ServerID, req.DeviceID, version);
    }
    if (!identity) {
        audit(server, "IDENTITY_REGISTER_ERROR", "Identity derivation failed", identity.error().message);
        // A derivation failure answers 500 with the derivation's own message.
        sendAPIError(res, identity.error().message, 500);
        return;
    }
    // Only a server identity gets a bootstrap token; a user's material stays empty.
    if (identity->Type == core::IdentityTypeServer) {
        auto token = newBootstrapToken(server, res);
        if (!token) return;
        material.bootstrapToken = std::move(*token);
    }
    registerIdentity(server, Path::Secret, req, std::move(*identity), std::move(material), res);
}

}  // namespace

IdentityRegistry& identityRegistry() {
    // A function-local static is built once on first call, which C++ makes thread-safe, and is
    // shared by every caller for the life of the process.
    static IdentityRegistry registry;
    return registry;
}

void handleRegisterIdentity(const Server& server, const Request& req, Response& res) {
    if (req.method != "POST") {
        sendAPIError(res, "Method not allowed", 405);
        return;
    }
    // The request lives until this handler returns, and its destructor then wipes the secrets
    // whichever path ran.
    RegisterIdentityRequest request;
    if (auto read = readRequest(req.body, request); !read) {
        audit(server, "IDENTITY_REGISTER_ERROR", "Invalid request", read.error().message);
        sendAPIError(res, "Invalid request", 400);
        return;
    }
    // A non-empty proof wins over master_secret when both are sent.
    if (!request.Proof.empty()) {
        registerWithProof(server, request, res);
    } else if (!request.MasterSecret.empty()) {
        registerWithSecret(server, request, res);
    } else {
        sendAPIError(res, "Either proof or master_secret is required", 400);
    }
}

void installIdentityRegistration(Server& server) {
    // api is captured by reference, so the Server must outlive the route bound here.
    const Server& api = server;
    server.handle("/api/identity/register",
                  onComputePool(api.requireToken([&api](const Request& req, Response& res) {
                      handleRegisterIdentity(api, req, res);
                  })));
}

}  // namespace zuv41::web::registration
