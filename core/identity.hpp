#pragma once
// Identities: a readable name plus a fingerprint of dictionary words,
// reproducible from a secret and an index but revealing nothing about it.
//
// Users (index 1-999):        First.Last:word-word.yorv
// Devices and servers (1000-9999999): word-word.word-word.yorv
//
// Three families fill the records; each is reproducible within itself and
// they give different results for the same person:
//   - from a 9-word base mnemonic (SHA3-512),
//   - from the secret itself (Argon2id, 64 MiB, one pass per step),
//   - from a registration proof (HKDF over SHA3-256).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine.hpp"
#include "crypto/bytes.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::core {

// "user", "device" or "server".
using IdentityType = std::string;
inline constexpr std::string_view IdentityTypeUser = "user";
inline constexpr std::string_view IdentityTypeDevice = "device";
inline constexpr std::string_view IdentityTypeServer = "server";

inline constexpr std::int64_t kMinUserIndex = 1;
inline constexpr std::int64_t kMaxUserIndex = 999;
inline constexpr std::int64_t kMinDeviceID = 1000;
inline constexpr std::int64_t kMaxDeviceID = 9999999;

inline constexpr std::string_view kIdentitySuffix = ".yorv";

// JSON keys in field order; "device_id", "device_name", "first_name",
// "last_name", "user_identity", "server_id", "dilithium_public" and
// "ed25519_public" are left out when empty. Byte lists are Base64 text.
struct Identity {
    IdentityType Type;                  // "type"
    std::int64_t Index = 0;             // "index"
    std::int64_t DeviceID = 0;          // "device_id"
    std::string DeviceName;             // "device_name"
    std::string Fingerprint;            // "fingerprint"
    std::int64_t Version = 0;           // "version"
    std::string FirstName;              // "first_name"
    std::string LastName;               // "last_name"
    std::string UserIdentity;           // "user_identity"
    std::string ServerID;               // "server_id"
    crypto::Bytes DilithiumPublicKey;   // "dilithium_public"
    crypto::Bytes Ed25519PublicKey;     // "ed25519_public"
    std::int64_t CreatedAt = 0;         // "created_at", seconds since the epoch

    bool operator==(const Identity&) const = default;
};

// Every key always present.
struct YORVIdentity {
    std::int64_t IdentityIndex = 0;  // "identity_index"
    std::string FirstName;           // "first_name"
    std::string LastName;            // "last_name"
    std::string FullName;            // "full_name"
    std::string UserIdentity;        // "user_identity"
    std::string Fingerprint;         // "fingerprint"
    std::string FullFP;              // "full_fp"
    core::Mode Mode;                 // "mode"
    std::int64_t CreatedAt = 0;      // "created_at"

    bool operator==(const YORVIdentity&) const = default;
};

void to_json(nlohmann::json& j, const Identity& identity);
void to_json(nlohmann::ordered_json& j, const Identity& identity);
void from_json(const nlohmann::json& j, Identity& identity);
void from_json(const nlohmann::ordered_json& j, Identity& identity);
void to_json(nlohmann::json& j, const YORVIdentity& identity);
void to_json(nlohmann::ordered_json& j, const YORVIdentity& identity);
void from_json(const nlohmann::json& j, YORVIdentity& identity);
void from_json(const nlohmann::ordered_json& j, YORVIdentity& identity);

// Derivation tags: prefix, index (3 digits) or device ID (7 digits), "-", version.
std::string userNameTag(std::int64_t index, std::int64_t version);
std::string userFingerprintTag(std::int64_t index, std::int64_t version);
std::string deviceNameTag(std::int64_t deviceID, std::int64_t version);
std::string deviceFingerprintTag(std::int64_t deviceID, std::int64_t version);

// Family 1: from the 9 words of a base mnemonic (exactly as given, no case
// folding). Index below 1000 gives a user, otherwise a device. The index is
// not range-checked.
Result<YORVIdentity> DeriveIdentityFromMnemonic(std::span<const std::string> words, std::int64_t index);

// Family 2: from the secret (raw bytes, not normalised).
// SHA3-512(Argon2id(secret passphrase, tag) passphrase tag2); words are
// picked by single bytes, so only the first 256 entries of a list appear.
Result<crypto::ByteArray<64>> secretHashWords(std::string_view secret, std::string_view passphrase,
                                              std::string_view tag, std::string_view tag2);
Result<std::string> DeriveIdentityFingerprint(std::string_view secret, std::string_view passphrase,
                                              std::int64_t index, std::int64_t version);
Result<std::string> DeriveDeviceName(std::string_view secret, std::string_view passphrase, std::int64_t deviceID,
                                     std::int64_t version);
Result<std::string> DeriveDeviceFingerprint(std::string_view secret, std::string_view passphrase,
                                            std::int64_t deviceID, std::int64_t version);
Result<Identity> DeriveUserIdentity(std::string_view secret, std::string_view passphrase, std::int64_t index,
                                    std::int64_t version);
Result<Identity> DeriveDeviceIdentity(std::string_view secret, std::string_view passphrase,
                                      std::int64_t deviceID, std::int64_t version);
Result<Identity> DeriveServerIdentity(std::string_view secret, std::string_view passphrase,
                                      std::string_view serverID, std::int64_t deviceID, std::int64_t version);
// The user identity of version 1 in the legacy record form.
Result<YORVIdentity> DeriveYORVIdentity(std::string_view secret, std::string_view passphrase, std::int64_t index);

// Family 3: from a registration proof (version 1 tags). Never fails: fixed
// fallback texts stand in when the expansion fails or a list is empty.
std::pair<std::string, std::string> DeriveUserNameFromProof(crypto::ByteView proof, std::int64_t index);
std::string DeriveUserFingerprintFromProof(crypto::ByteView proof, std::int64_t index);
std::string DeriveDeviceNameFromProof(crypto::ByteView proof, std::int64_t deviceID);
std::string DeriveDeviceFingerprintFromProof(crypto::ByteView proof, std::int64_t deviceID);

// The registry key of a fingerprint: the first 16 bytes of SHA3-256, as hex.
std::string GetIdentityFingerprintHash(std::string_view fingerprint);

}  // namespace zuv41::core
