#pragma once
// Internal to the crypto folder: the SHA-256 compression function
// (FIPS 180-4) in a portable version and one on the processor's SHA
// extensions. Included by the file built with those extensions, so it holds
// nothing that could be compiled inline.
#include <cstdint>

namespace zuv41::crypto::internal {

// The eight chaining words and the sixteen message words of one block, both
// as numbers (the message already read big-endian).
using Sha256CompressFn = void (*)(std::uint32_t* state, const std::uint32_t* words) noexcept;

// The 64 round constants K of FIPS 180-4, 16-byte aligned.
extern const std::uint32_t kSha256Round[64];

void sha256CompressPortable(std::uint32_t* state, const std::uint32_t* words) noexcept;
void sha256CompressShaNi(std::uint32_t* state, const std::uint32_t* words) noexcept;

}  // namespace zuv41::crypto::internal
