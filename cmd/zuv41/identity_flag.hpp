#pragma once
// The value of --identity: a type word and a number, "user <1-999>" or
// "device <1000-9999999>".
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/shared/base/result.hpp"

namespace zuv41::entry {

struct IdentityFlag {
    std::string Type;         // "user", "device", or empty when not given
    std::int64_t Value = 0;   // user index or device ID; 0 when not given

    // Reads "<type> <number>" (pieces separated by runs of white space).
    // The number is checked before the type word. On error the flag is left
    // as it was.
    Status Set(std::string_view text);

    // "user 005" or "device 0001234".
    std::string String() const;

    bool given() const { return !Type.empty(); }
};

}  // namespace zuv41::entry
