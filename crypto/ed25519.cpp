/*
 * Derives an Ed25519 key pair from a 32-byte seed through OpenSSL's raw-key API; any OpenSSL
 * failure becomes an error Result carrying OpenSSL's last error text.
 */
#include "crypto/ed25519.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "crypto/ossl.hpp"

namespace zuv41::crypto {

Result<Ed25519KeyPair> ed25519FromSeed(std::span<const std::uint8_t, 32> seed) {
    ossl::PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return fail("ed25519: {}", ossl::lastError());

    Ed25519KeyPair pair{};
    // publicLen starts at the buffer size and OpenSSL writes the real length back; any length
    // other than 32 counts as failure.
    std::size_t publicLen = pair.publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &publicLen) != 1 ||
        publicLen != pair.publicKey.size()) {
        return fail("ed25519: {}", ossl::lastError());
    }
    pair.privateKey = SecureBytes(seed.size() + pair.publicKey.size());
    std::copy(seed.begin(), seed.end(), pair.privateKey.data());
    std::copy(pair.publicKey.begin(), pair.publicKey.end(), pair.privateKey.data() + seed.size());
    return pair;
}

}  // namespace zuv41::crypto
