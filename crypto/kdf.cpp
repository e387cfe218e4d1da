/*
 * Implements the HKDF and PBKDF2 entry points. HKDF runs through OpenSSL's EVP_KDF interface with
 * the digest chosen by name. PBKDF2-HMAC-SHA-512 runs through PKCS5_PBKDF2_HMAC, and
 * PBKDF2-HMAC-SHA-256 through the in-house pbkdf2HmacSha256With on the last, best SHA-256 version
 * this processor lists. checkPbkdf2Arguments holds the bounds that both PBKDF2 paths check before
 * doing any work. Failures come back as error Results carrying OpenSSL's most recent error text,
 * and the derived bytes come back in SecureBytes.
 */
#include "crypto/kdf.hpp"

#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/kdf_internal.hpp"
#include "crypto/ossl.hpp"

namespace zuv41::crypto {

namespace {

// hashLen must match the digest named by digestName, because it sets both the length limit and the
// size of the default salt.
Result<SecureBytes> hkdf(const char* digestName, std::size_t hashLen, ByteView ikm, ByteView salt,
                         ByteView info, std::size_t length) {
    // For both callers hashLen is 32, so the limit is 8160 bytes: a request for 8160 is derived,
    // and one for 8161 fails before OpenSSL is reached.
    const std::size_t limit = 255 * hashLen;
    if (length > limit) return fail("hkdf: requested length {} exceeds limit {}", length, limit);
    // Returns before anything is fetched from OpenSSL, so a zero length never fails for a library
    // reason.
    if (length == 0) return SecureBytes();

    // The default salt is passed explicitly rather than left to however the
    // library treats an absent or empty salt parameter.
    const Bytes zeroSalt(hashLen, 0);
    // For both digests used here this substitutes 32 zero bytes; a salt that is given, of any
    // length, is passed through unchanged.
    const ByteView effectiveSalt = salt.empty() ? ByteView(zeroSalt) : salt;

    // The algorithm and its context are fetched on every call and freed by the owning handles on
    // every return path, including the error returns.
    ossl::Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) return fail("hkdf: {}", ossl::lastError());
    ossl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return fail("hkdf: {}", ossl::lastError());

    // A length of 0 for the UTF-8 digest parameter lets OpenSSL take the name's length from its
    // terminator. nonNull keeps an empty ikm or info from reaching OpenSSL as a null pointer.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ossl::nonNull(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ossl::nonNull(effectiveSalt),
                                          effectiveSalt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ossl::nonNull(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The output buffer is allocated before the derivation; on failure it is dropped with the
    // error Result.
    SecureBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        return fail("hkdf: {}", ossl::lastError());
    }
    return out;
}

Result<SecureBytes> pbkdf2(const EVP_MD* md, ByteView password, ByteView salt,
                           std::uint32_t iterations, std::size_t length) {
    // Runs before length is looked at, so zero iterations is an error even when zero bytes are
    // requested.
    if (auto checked = internal::checkPbkdf2Arguments(password, salt, iterations, length); !checked) {
        return std::unexpected(checked.error());
    }
    if (length == 0) return SecureBytes();
    SecureBytes out(length);
    // Each cast to int below stays in range because checkPbkdf2Arguments has capped every size and
    // the iteration count at INT_MAX.
    if (PKCS5_PBKDF2_HMAC(static_cast<const char*>(ossl::nonNull(password)),
                          static_cast<int>(password.size()),
                          static_cast<const unsigned char*>(ossl::nonNull(salt)),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                          static_cast<int>(length), out.data()) != 1) {
        return fail("pbkdf2: {}", ossl::lastError());
    }
    return out;
}

}  // namespace

namespace internal {

// Zero iterations fails, and so does 2^31 (INT_MAX + 1), because PKCS5_PBKDF2_HMAC takes its count
// and sizes as int.
Result<void> checkPbkdf2Arguments(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
    if (iterations < 1) return fail("pbkdf2: iteration count must be at least 1");
    if (iterations > INT_MAX) return fail("pbkdf2: iteration count {} too large", iterations);
    if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX) {
        return fail("pbkdf2: input or output too long");
    }
    return {};
}

}  // namespace internal

Result<SecureBytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    return hkdf("SHA2-256", 32, ikm, salt, info, length);
}

Result<SecureBytes> hkdfSha3_256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    return hkdf("SHA3-256", 32, ikm, salt, info, length);
}

Result<SecureBytes> pbkdf2HmacSha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                     std::size_t length) {
    // back() is the last entry of sha256Versions(), the best version this processor can run; the
    // portable one is used only when it is the sole entry.
    return internal::pbkdf2HmacSha256With(internal::sha256Versions().back(), password, salt, iterations, length);
}

Result<SecureBytes> pbkdf2HmacSha512(ByteView password, ByteView salt, std::uint32_t iterations,
                                     std::size_t length) {
    return pbkdf2(EVP_sha512(), password, salt, iterations, length);
}

}  // namespace zuv41::crypto
