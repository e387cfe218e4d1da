#pragma once
// The mnemonic engine: master secret + passphrase + context label -> words.
//
//   salt    = HKDF-SHA-256(DeterministicSalt|NFKD(secret)|count|context|NFKD(passphrase)|stretch)
//   key     = Argon2id(NFKD(secret) NFKD(passphrase), salt; 8 passes, 256 MiB, 4 lanes, 64 bytes)
//   entropy = HKDF-SHA-256(key [stretched], salt, "ZUV41-word-derivation"), 4 bytes per word
//   word i  = list[(be32(entropy, 4i) XOR i*0x9E3779B1) mod len]
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secure.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::core {

// Generation mode: "zuv41" or "bip39".
using Mode = std::string;
inline constexpr std::string_view ModeZUV41 = "zuv41";
inline constexpr std::string_view ModeBIP39 = "bip39";

// The word counts a mnemonic of each mode may have, in ascending order:
// "zuv41" 9, 18, ... 99; "bip39" 12, 24.
const std::map<Mode, std::vector<int>>& ValidWordCounts();

// Engine cost parameters.
inline constexpr std::uint32_t kEngineArgonPasses = 8;
inline constexpr std::uint32_t kEngineArgonMemoryKiB = 262144;  // 256 MiB
inline constexpr std::uint32_t kEngineArgonLanes = 4;
inline constexpr std::uint32_t kEngineArgonKeyLength = 64;

inline constexpr std::size_t kDerivationSaltSize = 32;
inline constexpr std::uint32_t kWordMixConstant = 0x9E3779B1;

inline constexpr std::int64_t kMinIdentityIndex = 1;
inline constexpr std::int64_t kMaxIdentityIndex = 999;
// DeriveWalletMnemonic's label is "ZUV41-WALLET-%03d" of this constant.
inline constexpr int kWalletLabelNumber = 1;

// The most words a wallet may have: the engine expands at most 255 x 32
// bytes of entropy (one HKDF-SHA-256 output), 4 bytes per word. The web
// routes refuse larger counts before any derivation.
inline constexpr int kMaxWalletWords = 2040;

// Refuses a negative word count: "invalid word count: N (must not be negative)".
Status checkWordCount(int wordCount);

// 9 words under "ZUV41-BASE-IDENTITY".
Result<std::string> DeriveBaseIdentityMnemonic(std::string_view secret, std::string_view passphrase);
// 9 words under "ZUV41-IDENTITY-%03d"; index 1 to 999.
Result<std::string> DeriveIdentityMnemonic(std::string_view secret, std::string_view passphrase,
                                           std::int64_t index);
// wordCount words under "ZUV41-WALLET-001".
Result<std::string> DeriveWalletMnemonic(std::string_view secret, std::string_view passphrase, int wordCount,
                                         int stretch);

// The engine. Words joined by single spaces.
Result<std::string> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                              int wordCount, int stretch, std::string_view context);

Result<crypto::ByteArray<kDerivationSaltSize>> deriveDerivationSalt(std::string_view secret,
                                                                    std::string_view passphrase, int wordCount,
                                                                    int stretch, std::string_view context);

// 4 x wordCount bytes.
Result<crypto::SecureBytes> expandEntropy(std::string_view secret, std::string_view passphrase,
                                          crypto::ByteView salt, int wordCount, int stretch);

// iterations <= 0: a copy of data. Otherwise repeated SHA-256 of the current
// value followed by the big-endian 32-bit iteration number, keeping
// min(len(data), 32) bytes each time.
crypto::SecureBytes stretchEntropy(crypto::ByteView data, int iterations);

// The word rule shared with proof-based mnemonics; reads FingerprintWords.
Result<std::vector<std::string>> generateWordsFromEntropy(crypto::ByteView entropy, int wordCount);

// Joins words with single spaces and wipes the words.
std::string joinWordsAndWipe(std::vector<std::string>& words);

}  // namespace zuv41::core
