#include "crypto/kdf.hpp"

#include <climits>
#include <cstring>

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/argon2_internal.hpp"
#include "crypto/memory_budget.hpp"
#include "crypto/ossl.hpp"

namespace zuv41::crypto {

namespace {

Result<SecureBytes> hkdf(const char* digestName, std::size_t hashLen, ByteView ikm, ByteView salt,
                         ByteView info, std::size_t length) {
    const std::size_t limit = 255 * hashLen;
    if (length > limit) return fail("hkdf: requested length {} exceeds limit {}", length, limit);
    if (length == 0) return SecureBytes();

    // The default salt is passed explicitly rather than left to however the
    // library treats an absent or empty salt parameter.
    const Bytes zeroSalt(hashLen, 0);
    const ByteView effectiveSalt = salt.empty() ? ByteView(zeroSalt) : salt;

    ossl::Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) return fail("hkdf: {}", ossl::lastError());
    ossl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return fail("hkdf: {}", ossl::lastError());

    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ossl::nonNull(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ossl::nonNull(effectiveSalt),
                                          effectiveSalt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ossl::nonNull(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecureBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        return fail("hkdf: {}", ossl::lastError());
    }
    return out;
}

Result<SecureBytes> pbkdf2(const EVP_MD* md, ByteView password, ByteView salt,
                           std::uint32_t iterations, std::size_t length) {
    if (iterations < 1) return fail("pbkdf2: iteration count must be at least 1");
    if (iterations > INT_MAX) return fail("pbkdf2: iteration count {} too large", iterations);
    if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX) {
        return fail("pbkdf2: input or output too long");
    }
    if (length == 0) return SecureBytes();
    SecureBytes out(length);
    if (PKCS5_PBKDF2_HMAC(static_cast<const char*>(ossl::nonNull(password)),
                          static_cast<int>(password.size()),
                          static_cast<const unsigned char*>(ossl::nonNull(salt)),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                          static_cast<int>(length), out.data()) != 1) {
        return fail("pbkdf2: {}", ossl::lastError());
    }
    return out;
}

// libargon2 takes non-const pointers but, without ARGON2_FLAG_CLEAR_*, only
// reads through them.
std::uint8_t* argonPtr(ByteView bytes) {
    return bytes.empty() ? nullptr : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

Result<SecureBytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    return hkdf("SHA2-256", 32, ikm, salt, info, length);
}

Result<SecureBytes> hkdfSha3_256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    return hkdf("SHA3-256", 32, ikm, salt, info, length);
}

Result<SecureBytes> pbkdf2HmacSha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                     std::size_t length) {
    return pbkdf2(EVP_sha256(), password, salt, iterations, length);
}

Result<SecureBytes> pbkdf2HmacSha512(ByteView password, ByteView salt, std::uint32_t iterations,
                                     std::size_t length) {
    return pbkdf2(EVP_sha512(), password, salt, iterations, length);
}

namespace internal {

Result<SecureBytes> argon2idKeyed(ByteView password, ByteView salt, ByteView secret,
                                  ByteView associatedData, const Argon2Params& params) {
    if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH ||
        secret.size() > ARGON2_MAX_SECRET || associatedData.size() > ARGON2_MAX_AD_LENGTH) {
        return fail("argon2id: input too long");
    }
    // Checked here so that no output buffer is allocated for a length the
    // library would refuse anyway.
    if (params.outLen < ARGON2_MIN_OUTLEN) {
        return fail("argon2id: {}", argon2_error_message(ARGON2_OUTPUT_TOO_SHORT));
    }
    SecureBytes out(params.outLen);
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = params.outLen;
    ctx.pwd = argonPtr(password);
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = argonPtr(salt);
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.secret = argonPtr(secret);
    ctx.secretlen = static_cast<std::uint32_t>(secret.size());
    ctx.ad = argonPtr(associatedData);
    ctx.adlen = static_cast<std::uint32_t>(associatedData.size());
    ctx.t_cost = params.passes;
    ctx.m_cost = params.memoryKiB;
    ctx.lanes = params.lanes;
    ctx.threads = params.lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = nullptr;
    ctx.free_cbk = nullptr;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    // The run's memory comes out of the process-wide budget; the lease
    // waits for room and is given back when the run ends.
    const MemoryBudget::Lease lease = argon2MemoryBudget().acquire(params.memoryKiB);
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) return fail("argon2id: {}", argon2_error_message(rc));
    return out;
}

}  // namespace internal

Result<SecureBytes> argon2id(ByteView password, ByteView salt, const Argon2Params& params) {
    return internal::argon2idKeyed(password, salt, {}, {}, params);
}

}  // namespace zuv41::crypto
