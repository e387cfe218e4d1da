#pragma once
// Lower-casing of UTF-8 text, code point by code point (simple case mapping),
// and of single ASCII letters.
#include <string>
#include <string_view>

namespace zuv41::core {

// Each code point is replaced by its simple lower-case mapping; a byte that
// does not start a valid UTF-8 sequence becomes U+FFFD.
std::string toLowerText(std::string_view text);

// An ASCII capital letter as its small letter; any other byte as it is.
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace zuv41::core
