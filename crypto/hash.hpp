#pragma once
// Digests (FIPS 180-4, FIPS 202) and HMAC (RFC 2104).
// Multi-part inputs are given as a list of pieces digested in order.
#include <initializer_list>

#include "crypto/bytes.hpp"
#include "crypto/secure.hpp"

namespace zuv41::crypto {

using Pieces = std::initializer_list<ByteView>;

ByteArray<32> sha256(ByteView data);
ByteArray<32> sha256(Pieces pieces);
ByteArray<32> sha3_256(ByteView data);
ByteArray<32> sha3_256(Pieces pieces);
ByteArray<64> sha3_512(ByteView data);
ByteArray<64> sha3_512(Pieces pieces);

// SHAKE128 / SHAKE256 with any output length (0 gives an empty result).
Bytes shake128(ByteView data, std::size_t outLen);
Bytes shake256(ByteView data, std::size_t outLen);

ByteArray<32> hmacSha256(ByteView key, ByteView data);
ByteArray<64> hmacSha512(ByteView key, ByteView data);

}  // namespace zuv41::crypto
