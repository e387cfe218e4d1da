#pragma once
// Internal to the crypto folder and its tests: Argon2id with the optional
// secret value K and associated data X of RFC 9106, which argon2id() leaves
// empty.
#include "crypto/kdf.hpp"

namespace zuv41::crypto::internal {

Result<SecureBytes> argon2idKeyed(ByteView password, ByteView salt, ByteView secret,
                                  ByteView associatedData, const Argon2Params& params);

}  // namespace zuv41::crypto::internal
