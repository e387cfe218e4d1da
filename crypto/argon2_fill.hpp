#pragma once
// Internal to the crypto folder: the memory of an Argon2id run (RFC 9106)
// and the fill of one segment, in a portable version and in vectorised ones.
// Included by files built for one instruction set, so it holds nothing that
// could be compiled inline.
#include <cstdint>

namespace zuv41::crypto::argon2 {

inline constexpr std::uint32_t kBlockWords = 128;
inline constexpr std::uint32_t kSlices = 4;

struct alignas(64) Block {
    std::uint64_t v[kBlockWords];
};

// One run: its memory (lanes x laneLength blocks, lane by lane) and shape.
struct Instance {
    Block* memory;
    std::uint32_t passes;
    std::uint32_t lanes;
    std::uint32_t laneLength;
    std::uint32_t segmentLength;  // laneLength / kSlices
};

struct Position {
    std::uint32_t pass;
    std::uint32_t lane;
    std::uint32_t slice;
};

// Fills the blocks of one segment; the segments of a slice may run at once.
using FillSegmentFn = void (*)(const Instance& instance, Position position) noexcept;

void fillSegmentPortable(const Instance& instance, Position position) noexcept;
void fillSegmentSsse3(const Instance& instance, Position position) noexcept;
void fillSegmentAvx2(const Instance& instance, Position position) noexcept;
void fillSegmentAvx512f(const Instance& instance, Position position) noexcept;

// Overwrites a block with zeros in a way the optimiser cannot drop.
void wipeBlock(Block& block) noexcept;

}  // namespace zuv41::crypto::argon2
