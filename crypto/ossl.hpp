#pragma once
// Internal to the crypto folder: owning handles for OpenSSL objects and small
// helpers for passing byte views to OpenSSL.
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "crypto/bytes.hpp"

namespace zuv41::crypto::ossl {

template <auto FreeFn>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        FreeFn(p);
    }
};

using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// OpenSSL refuses a null pointer for some empty inputs (octet-string
// parameters, HMAC keys); an empty view may have one.
inline void* nonNull(ByteView bytes) noexcept {
    static const std::uint8_t kEmpty[1] = {0};
    return const_cast<std::uint8_t*>(bytes.empty() ? kEmpty : bytes.data());
}

// The most recent OpenSSL error as text (and clears the queue), for messages.
inline std::string lastError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// Ends the process: for failures of operations that cannot fail short of
// memory exhaustion and whose interface carries no error.
[[noreturn]] void fatal(const char* what) noexcept;

}  // namespace zuv41::crypto::ossl
