#pragma once
// The one rule every master secret must pass.
#include <cstddef>
#include <string_view>

#include "pkg/shared/base/result.hpp"

namespace zuv41::core {

// Minimum length of a master secret, in bytes of its UTF-8 text.
inline constexpr std::size_t kMinSecretLength = 8;

// At least kMinSecretLength bytes, and not made of ASCII digits only.
Status ValidateSecret(std::string_view secret);

}  // namespace zuv41::core
