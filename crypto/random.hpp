#pragma once
// The system's cryptographically secure random source.
#include "crypto/bytes.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::crypto {

Status randomFill(std::span<std::uint8_t> out);
Result<Bytes> randomBytes(std::size_t n);

}  // namespace zuv41::crypto
