// libFuzzer target: fuzzIdentityFile (fuzz/entries.hpp).
#include <cstddef>
#include <cstdint>

#include "fuzz/entries.hpp"

// Passes libFuzzer's bytes to fuzzIdentityFile as one span and always returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zuv41::fuzz::fuzzIdentityFile({data, size});
    return 0;
}
