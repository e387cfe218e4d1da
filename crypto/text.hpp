#pragma once
// Text encodings: Unicode NFKD, lower-case hex, standard Base64 with padding.
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::crypto {

// Unicode NFKD of UTF-8 text. Byte sequences that are not valid UTF-8 are
// copied through unchanged.
std::string nfkd(std::string_view text);

// Lower-case hex, two digits per byte, high half first.
std::string hexEncode(ByteView bytes);
// Strict: even length, digits 0-9 a-f A-F only.
Result<Bytes> hexDecode(std::string_view hex);

// Standard alphabet, with padding.
std::string base64Encode(ByteView bytes);
// Strict: length a multiple of 4, correct padding, no white space, no
// non-zero trailing bits.
Result<Bytes> base64Decode(std::string_view text);

}  // namespace zuv41::crypto
