/*
 * Fixed-length digests, extendable-output digests and HMAC, each computed through an OpenSSL
 * context held in an ossl wrapper type. No failure is returned: every OpenSSL error goes to
 * ossl::fatal, which prints the failing step and OpenSSL's last error to stderr and aborts, so the
 * public functions return plain values. Pieces lets one digest cover several byte ranges as if
 * they were concatenated.
 */
#include "crypto/hash.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/ossl.hpp"

namespace zuv41::crypto {

namespace ossl {

// Declared noexcept and ends in abort, so it never returns to its caller.
void fatal(const char* what) noexcept {
    std::fprintf(stderr, "crypto: %s failed: %s\n", what, lastError().c_str());
    std::abort();
}

}  // namespace ossl

namespace {

// Each piece is fed in order to one context, so the digest equals that of their concatenation; out
// must have exactly the digest's length, since a different written count aborts.
void digestInto(const EVP_MD* md, Pieces pieces, std::span<std::uint8_t> out) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ossl::fatal("digest init");
    for (ByteView piece : pieces) {
        if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) ossl::fatal("digest update");
    }
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &written) != 1 || written != out.size()) {
        ossl::fatal("digest final");
    }
}

template <std::size_t N>
ByteArray<N> digest(const EVP_MD* md, Pieces pieces) {
    ByteArray<N> out{};
    digestInto(md, pieces, out);
    return out;
}

// A zero-length request returns an empty vector at once, without creating a context.
Bytes xof(const EVP_MD* md, ByteView data, std::size_t outLen) {
    Bytes out(outLen);
    if (outLen == 0) return out;
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
        ossl::fatal("extendable-output digest");
    }
    return out;
}

template <std::size_t N>
ByteArray<N> hmac(const char* digestName, ByteView key, ByteView data) {
    ossl::Mac mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac) ossl::fatal("hmac fetch");
    ossl::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) ossl::fatal("hmac context");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_end(),
    };
    // The key pointer must not be null, even for an empty key.
    const auto* keyPtr = static_cast<const unsigned char*>(ossl::nonNull(key));
    ByteArray<N> out{};
    std::size_t written = 0;
    // The written length must equal N, so the digest name must match the size: "SHA256" with 32
    // and "SHA512" with 64, as the wrappers below pass; a mismatch aborts.
    if (EVP_MAC_init(ctx.get(), keyPtr, key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != N) {
        ossl::fatal("hmac");
    }
    return out;
}

}  // namespace

ByteArray<32> sha256(ByteView data) { return digest<32>(EVP_sha256(), {data}); }
ByteArray<32> sha256(Pieces pieces) { return digest<32>(EVP_sha256(), pieces); }
ByteArray<32> sha3_256(ByteView data) { return digest<32>(EVP_sha3_256(), {data}); }
ByteArray<32> sha3_256(Pieces pieces) { return digest<32>(EVP_sha3_256(), pieces); }
ByteArray<64> sha3_512(ByteView data) { return digest<64>(EVP_sha3_512(), {data}); }
ByteArray<64> sha3_512(Pieces pieces) { return digest<64>(EVP_sha3_512(), pieces); }

// The caller picks any output length; the same data gives a longer output that begins with the
// shorter one.
Bytes shake128(ByteView data, std::size_t outLen) { return xof(EVP_shake128(), data, outLen); }
Bytes shake256(ByteView data, std::size_t outLen) { return xof(EVP_shake256(), data, outLen); }

ByteArray<32> hmacSha256(ByteView key, ByteView data) { return hmac<32>("SHA256", key, data); }
ByteArray<64> hmacSha512(ByteView key, ByteView data) { return hmac<64>("SHA512", key, data); }

}  // namespace zuv41::crypto
