/*
 * Seals and opens AES-256-GCM messages through OpenSSL's EVP cipher interface. Both directions
 * check the key and nonce sizes with checkSizes, build a fresh context with newContext, and then
 * stream the data through it. Seal writes the ciphertext and then the 16-byte tag into one buffer.
 * Open splits off the trailing tag, decrypts into a SecureBytes buffer, and hands the tag to
 * OpenSSL before the final call, which verifies it.
 */
#include "crypto/aead.hpp"

#include <climits>

#include <openssl/evp.h>

#include "crypto/ossl.hpp"

namespace zuv41::crypto {

namespace {

constexpr const char* kAuthFailed = "aes-256-gcm: authentication failed";

Status checkSizes(ByteView key, ByteView nonce) {
    if (key.size() != kAesKeySize) {
        return fail("aes-256-gcm: invalid key size {} (want {})", key.size(), kAesKeySize);
    }
    if (nonce.size() != kGcmNonceSize) {
        return fail("aes-256-gcm: invalid nonce size {} (want {})", nonce.size(), kGcmNonceSize);
    }
    return {};
}

Result<ossl::CipherCtx> newContext(ByteView key, ByteView nonce, bool encrypt) {
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The cipher is chosen first so that the nonce length can be set before the key and nonce are
    // supplied in the second init call.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
        return fail("aes-256-gcm: {}", ossl::lastError());
    }
    return ctx;
}

}  // namespace

Result<Bytes> aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext) {
    if (auto ok = checkSizes(key, nonce); !ok) return std::unexpected(ok.error());
    // EVP lengths are int, so plaintext.size() and the sum written + tail must both fit in one.
    if (plaintext.size() > INT_MAX - kGcmTagSize) return fail("aes-256-gcm: plaintext too long");
    auto ctx = newContext(key, nonce, true);
    if (!ctx) return std::unexpected(ctx.error());

    Bytes out(plaintext.size() + kGcmTagSize);
    int written = 0;
    // Empty plaintext skips the update step; the final call and the tag still run, so the output
    // is the 16-byte tag alone.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx->get(), out.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
        return fail("aes-256-gcm: {}", ossl::lastError());
    }
    int tail = 0;
    // GCM's output is exactly as long as its input, so any other total counts as a failure.
    if (EVP_EncryptFinal_ex(ctx->get(), out.data() + written, &tail) != 1 ||
        static_cast<std::size_t>(written + tail) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            out.data() + plaintext.size()) != 1) {
        return fail("aes-256-gcm: {}", ossl::lastError());
    }
    return out;
}

Result<SecureBytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag) {
    if (auto ok = checkSizes(key, nonce); !ok) return std::unexpected(ok.error());
    // Input too short to hold a tag gets the same message as a tag that fails to verify.
    if (ciphertextAndTag.size() < kGcmTagSize) return fail("{}", kAuthFailed);
    if (ciphertextAndTag.size() > INT_MAX) return fail("aes-256-gcm: ciphertext too long");
    // For example, 20 bytes of input give textLen 4, and the last 16 bytes are the tag.
    const std::size_t textLen = ciphertextAndTag.size() - kGcmTagSize;
    const ByteView ciphertext = ciphertextAndTag.first(textLen);
    // OpenSSL's interface takes a non-const tag buffer; keep a copy.
    ByteArray<kGcmTagSize> tag{};
    std::copy(ciphertextAndTag.begin() + static_cast<std::ptrdiff_t>(textLen), ciphertextAndTag.end(),
              tag.begin());

    auto ctx = newContext(key, nonce, false);
    if (!ctx) return std::unexpected(ctx.error());

    SecureBytes plain(textLen);
    int written = 0;
    if (textLen > 0 && EVP_DecryptUpdate(ctx->get(), plain.data(), &written, ciphertext.data(),
                                         static_cast<int>(textLen)) != 1) {
        return fail("aes-256-gcm: {}", ossl::lastError());
    }
    // The tag must be set after the data and before the final call, because the final call is
    // where it is checked.
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                            tag.data()) != 1) {
        return fail("aes-256-gcm: {}", ossl::lastError());
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx->get(), plain.data() + written, &tail) != 1) {
        // Clears OpenSSL's error queue so that a later lastError() does not report this failed
        // check.
        ERR_clear_error();
        return fail("{}", kAuthFailed);  // `plain` is wiped on the way out
    }
    return plain;
}

}  // namespace zuv41::crypto
