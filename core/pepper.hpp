#pragma once
// A user's pepper (32 bytes, memory-hard from secret and passphrase) and the
// knock words bound to a login name that are derived from it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secure.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::core {

inline constexpr std::size_t kPepperSize = 32;
inline constexpr std::size_t kPepperSaltSize = 16;
inline constexpr int kMinKnockWords = 6;
inline constexpr int kMaxKnockWords = 24;

// Argon2id(NFKD(secret) NFKD(passphrase), derivePepperSalt; 4 passes,
// 64 MiB, 4 lanes, 32 bytes).
Result<crypto::SecureBytes> DerivePepper(std::string_view secret, std::string_view passphrase);

// 16 bytes of HKDF-SHA-256 over "DeterministicSalt|ZUV41-PEPPER-DERIVATION-v1|secret|32".
// The secret is expected already normalised; the passphrase is not used.
Result<crypto::ByteArray<kPepperSaltSize>> derivePepperSalt(std::string_view secret, std::string_view passphrase);

// Derives the pepper, makes the words, and wipes the pepper whatever the result.
Result<std::vector<std::string>> DeriveKnockWords(std::string_view secret, std::string_view passphrase,
                                                  std::string_view identifier, int wordCount);

// wordCount (even, 6 to 24) words from HKDF-SHA-256(pepper, identifier +
// suffix, "knock-derivation"): word i = list[be32(4i) mod len].
Result<std::vector<std::string>> DeriveKnockWordsFromPepper(crypto::ByteView pepper, std::string_view identifier,
                                                            int wordCount);

// DeriveKnockWordsFromPepper, then overwrites the pepper with zeros whatever
// the result.
Result<std::vector<std::string>> knockWordsConsumingPepper(std::span<std::uint8_t> pepper,
                                                           std::string_view identifier, int wordCount);

}  // namespace zuv41::core
