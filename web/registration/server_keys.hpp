#pragma once
// A registered server's identifier and key material, all derived from the
// 32-byte registration proof and the device ID, so registering the same
// server again with the same secret reproduces them.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "pkg/shared/base/result.hpp"
#include "web/registration/server_setup_result.hpp"

namespace zuv41::web::registration {

// The frame: requests, replies, routes, JSON, the Server.
using namespace http;

inline constexpr std::size_t kServerProofSize = 32;

// First 16 bytes of SHA3-256(proof "server-id-derivation" deviceID), as 32
// hex digits; the device ID in plain decimal.
std::string deriveServerIDFromProof(crypto::ByteView proof, std::int64_t deviceID);

// Each output is HKDF-SHA3-256(proof, its own fixed salt, info = "%07d" of
// the device ID): a Dilithium mode-5 private key (and its public key), an
// Ed25519 seed (and its key pair), a pepper and a mnemonic seed (as hex).
// Fingerprint and device name come from the proof family of identities.
// Logs the device, fingerprint and name; never the key material.
Result<ServerSetupResult> deriveServerKeysFromProof(crypto::ByteView proof, std::string_view serverID,
                                                    std::int64_t deviceID);

}  // namespace zuv41::web::registration
