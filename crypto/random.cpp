/*
 * Fills caller buffers or new vectors from OpenSSL's RAND_bytes; randomBytes allocates, then
 * delegates to randomFill and passes its failure on.
 */
#include "crypto/random.hpp"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>

#include "crypto/ossl.hpp"

namespace zuv41::crypto {

Status randomFill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes an int length, so a larger span is filled in pieces of at most INT_MAX
        // bytes.
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            return fail("random: {}", ossl::lastError());
        }
        out = out.subspan(chunk);
    }
    return {};
}

Result<Bytes> randomBytes(std::size_t n) {
    Bytes out(n);
    if (auto ok = randomFill(out); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace zuv41::crypto
