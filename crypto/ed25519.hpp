#pragma once
// Ed25519 key pairs from a seed (RFC 8032).
#include "crypto/bytes.hpp"
#include "crypto/secure.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::crypto {

struct Ed25519KeyPair {
    ByteArray<32> publicKey;
    SecureBytes privateKey;  // 64 bytes: the seed followed by the public key
};

Result<Ed25519KeyPair> ed25519FromSeed(std::span<const std::uint8_t, 32> seed);

}  // namespace zuv41::crypto
