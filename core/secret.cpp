#include "core/secret.hpp"

#include <algorithm>

namespace zuv41::core {

Status ValidateSecret(std::string_view secret) {
    if (secret.size() < kMinSecretLength) {
        return fail("secret must be at least {} characters", kMinSecretLength);
    }
    // An ASCII digit is always a whole one-byte code point, and any other byte
    // belongs to a non-digit code point (or to invalid UTF-8, which counts as
    // a replacement character), so testing bytes equals testing code points.
    const bool digitsOnly = std::ranges::all_of(secret, [](char c) { return c >= '0' && c <= '9'; });
    if (digitsOnly) {
        return fail("secret cannot be numbers only - please include letters or symbols");
    }
    return {};
}

}  // namespace zuv41::core
