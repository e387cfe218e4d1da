#pragma once
// Proofs: the purpose-bound, slow digest of secret and passphrase that
// stands in for the secret. The browser pages compute the same value, so a
// user gets the same identities and wallets from the terminal and the web.
//
//   proof = PBKDF2-HMAC-SHA-256(secret passphrase, "zuv41-" purpose "-v1", 600000, 32)
//
// The bytes are used as typed: no Unicode normalisation.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/shared/base/result.hpp"

namespace zuv41::cli {

inline constexpr std::uint32_t kProofIterations = 600000;
inline constexpr std::size_t kProofSize = 32;

// Purpose words in use.
inline constexpr std::string_view kProofPurposeBase = "base";
inline constexpr std::string_view kProofPurposeWallet = "wallet";

// The proof as 64 lower-case hex digits. Fails only if the library does.
Result<std::string> deriveProofCLI(std::string_view secret, std::string_view passphrase, std::string_view purpose);

// The 9-word base mnemonic of a proof given as hex (either case).
Result<std::string> getBaseMnemonicFromProof(std::string_view proofHex);

}  // namespace zuv41::cli
