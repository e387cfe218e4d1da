// libFuzzer target: fuzzOptions (fuzz/entries.hpp).
#include <cstddef>
#include <cstdint>

#include "fuzz/entries.hpp"

// Passes libFuzzer's bytes to fuzzOptions as one span and always returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zuv41::fuzz::fuzzOptions({data, size});
    return 0;
}
