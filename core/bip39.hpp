#pragma once
// BIP-39 mode: standard 12- and 24-word English mnemonics.
//
// The word list, checksum and 11-bit split follow BIP-39 exactly; the
// entropy comes from the secret (PBKDF2-HMAC-SHA-512, 2048 iterations, salt
// "mnemonic" + passphrase) or from given bytes such as a wallet proof.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/bytes.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::core {

inline constexpr std::uint32_t kBIP39SeedIterations = 2048;

// From the secret: NFKD of secret and passphrase, PBKDF2 to entropy,
// checksum, words; the words must pass VerifyBIP39Checksum. The caller
// validates the secret. wordCount 12 or 24.
Result<std::string> DeriveBIP39Mnemonic(std::string_view secret, std::string_view passphrase, int wordCount);

// From bytes: the first 16 (12 words) or 32 (24 words) bytes, or, when fewer
// are given, that many bytes of SHAKE256 of all of them.
Result<std::string> DeriveBIP39MnemonicFromEntropy(crypto::ByteView entropy, int wordCount);

// Word i = the 11 bits of data at bit 11*i (most significant bit first).
// data must hold at least ceil(11*wordCount/8) bytes.
Result<std::vector<std::string>> convertToBIP39Words(crypto::ByteView data, int wordCount);

struct BIP39Wordlist {
    std::span<const std::string> words;
    // Views into the published list, which lives for the whole process.
    std::unordered_map<std::string_view, std::size_t> positions;
};
// The English list and a freshly built word -> position map.
Result<BIP39Wordlist> getBIP39Wordlist();

// Whether 12 or 24 words (any case) carry a valid BIP-39 checksum. Never an
// error: bad input is simply false.
bool VerifyBIP39Checksum(std::span<const std::string> words);

// Whether the word, in lower case, is in the core word list.
bool IsValidWord(std::string_view word);

}  // namespace zuv41::core
