#pragma once
// AES-256-GCM with a 12-byte nonce, no associated data, and the 16-byte tag
// appended to the ciphertext.
#include "crypto/bytes.hpp"
#include "crypto/secure.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::crypto {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Errors: key not 32 bytes, nonce not 12 bytes, library failure.
Result<Bytes> aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext);
// Errors as for seal, plus a ciphertext shorter than the tag or a tag that does
// not verify (message "aes-256-gcm: authentication failed").
Result<SecureBytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag);

}  // namespace zuv41::crypto
