#pragma once
// Mnemonics expanded from entropy that is already costly to guess (a proof):
// SHAKE256 of all the entropy, then the engine's word rule.
#include <cstddef>
#include <string>

#include "crypto/bytes.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::core {

inline constexpr std::size_t kMinMnemonicEntropy = 32;

// wordCount words joined by single spaces. The expansion is a stream: fewer
// words are a prefix of more words from the same entropy.
Result<std::string> DeriveMnemonicFromEntropy(crypto::ByteView entropy, int wordCount);

}  // namespace zuv41::core
