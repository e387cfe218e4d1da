#pragma once
// Key derivation: HKDF (RFC 5869), PBKDF2 (RFC 8018), Argon2id (RFC 9106).
// Output that may be secret comes back in a SecureBytes.
#include <chrono>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "crypto/secure.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::crypto {

// HKDF extract-and-expand. An empty salt means the standard's default
// (hash-length zero bytes). A length beyond 255 x the hash length fails with
// an error naming the limit; length 0 gives an empty result.
Result<SecureBytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
Result<SecureBytes> hkdfSha3_256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// PBKDF2 with HMAC-SHA-256 / HMAC-SHA-512. Iterations must be at least 1.
Result<SecureBytes> pbkdf2HmacSha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                     std::size_t length);
Result<SecureBytes> pbkdf2HmacSha512(ByteView password, ByteView salt, std::uint32_t iterations,
                                     std::size_t length);

struct Argon2Params {
    std::uint32_t passes;     // t
    std::uint32_t memoryKiB;  // m
    std::uint32_t lanes;      // p, run on up to as many threads as there are cores
    std::uint32_t outLen;     // tag length in bytes
};

// Argon2id, version 0x13, no secret value and no associated data.
// Out-of-range parameters (and a salt under 8 bytes) are errors. The run's
// memory is drawn from argon2MemoryBudget() (crypto/memory_budget.hpp): the
// call waits while the budget has no room for it, unless the calling thread
// holds a prepaid share that covers it.
Result<SecureBytes> argon2id(ByteView password, ByteView salt, const Argon2Params& params);

// Argon2id keeps the working memory of finished runs for the next ones; this
// gives back to the system what has been idle for at least `idleFor` and
// returns the bytes given back. A long-running service calls it now and then.
std::size_t releaseIdleArgon2Memory(std::chrono::steady_clock::duration idleFor);

}  // namespace zuv41::crypto
