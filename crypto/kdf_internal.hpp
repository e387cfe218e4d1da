#pragma once
// Internal to the crypto folder, its tests and benchmarks: Argon2id with the
// optional secret value K and associated data X of RFC 9106 (which
// argon2id() leaves empty), and the derivations run on a chosen version of
// their inner loop, so that each version the processor can run is checked
// against the portable one. A version passed in must be one of those listed
// for this processor.
#include <span>
#include <string_view>
#include <type_traits>

#include "crypto/kdf.hpp"

namespace zuv41::crypto::internal {

// Overwrites the bytes of a plain object (an array of words, a block) that
// held derived material.
template <typename T>
    requires std::is_trivially_copyable_v<T>
void wipeObject(T& value) noexcept {
    wipe(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
}

// The SHA-256 compressions of PBKDF2-HMAC-SHA-256.
enum class Sha256Version : std::uint8_t { portable, shaNi };

// The versions this processor can run, portable first and best last; the
// derivations use the best.
std::span<const Sha256Version> sha256Versions();
std::string_view versionName(Sha256Version version);

// The limits every PBKDF2 of ours keeps (those of OpenSSL's interface).
Result<void> checkPbkdf2Arguments(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);

Result<SecureBytes> pbkdf2HmacSha256With(Sha256Version version, ByteView password, ByteView salt,
                                         std::uint32_t iterations, std::size_t length);

// The fills of Argon2id's memory.
enum class Argon2Fill : std::uint8_t { portable, ssse3, avx2, avx512f };

std::span<const Argon2Fill> argon2Fills();
std::string_view versionName(Argon2Fill fill);

Result<SecureBytes> argon2idKeyed(ByteView password, ByteView salt, ByteView secret,
                                  ByteView associatedData, const Argon2Params& params);
Result<SecureBytes> argon2idKeyedWith(Argon2Fill fill, ByteView password, ByteView salt, ByteView secret,
                                      ByteView associatedData, const Argon2Params& params);

}  // namespace zuv41::crypto::internal
