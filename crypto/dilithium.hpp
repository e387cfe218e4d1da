#pragma once
// CRYSTALS-Dilithium (round 3), mode 5: the public key of a packed private key.
#include "crypto/bytes.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::crypto {

inline constexpr std::size_t kDilithium5PrivateKeySize = 4864;
inline constexpr std::size_t kDilithium5PublicKeySize = 2592;

// Unpacks any 4864-byte private key and packs its public key (rho || t1).
// Error only when the input has another length.
Result<ByteArray<kDilithium5PublicKeySize>> dilithium5PublicFromPrivate(ByteView privateKey);

}  // namespace zuv41::crypto
