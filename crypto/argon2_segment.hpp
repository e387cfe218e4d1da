#pragma once
// Internal to the Argon2id fills: the walk through one segment (RFC 9106
// section 3.4), shared by every version of the compression G. Each fill's
// file includes it once; the names have internal linkage, so each file keeps
// its own copy built for its own instruction set.
#include "crypto/argon2_fill.hpp"

namespace zuv41::crypto::argon2 {
namespace {

constexpr std::uint64_t kArgon2idType = 2;
constexpr std::uint32_t kAddressesPerBlock = kBlockWords;

// The index within the reference lane of the block that block `index` of
// the segment refers to, from the low 32 bits of its pseudo-random value.
inline std::uint32_t referenceIndex(const Instance& in, Position pos, std::uint32_t index, std::uint32_t random,
                                    bool sameLane) noexcept {
    std::uint32_t areaSize;
    if (pos.pass == 0) {
        if (pos.slice == 0) {
            areaSize = index - 1;  // every earlier block but the previous one
        } else if (sameLane) {
            areaSize = pos.slice * in.segmentLength + index - 1;
        } else {
            areaSize = pos.slice * in.segmentLength - (index == 0 ? 1 : 0);
        }
    } else if (sameLane) {
        areaSize = in.laneLength - in.segmentLength + index - 1;
    } else {
        areaSize = in.laneLength - in.segmentLength - (index == 0 ? 1 : 0);
    }
    std::uint64_t relative = random;
    relative = relative * relative >> 32;
    relative = areaSize - 1 - (areaSize * relative >> 32);
    std::uint32_t start = 0;
    if (pos.pass != 0 && pos.slice != kSlices - 1) start = (pos.slice + 1) * in.segmentLength;
    return static_cast<std::uint32_t>((start + relative) % in.laneLength);
}

// G is `Compress::run(prev, ref, next, withXor, scratch)`: next = G(prev,
// ref), or next ^= G(prev, ref) when withXor; `scratch` is working space
// (next may be ref).
template <typename Compress>
void fillSegment(const Instance& in, Position pos) noexcept {
    Block scratch;
    // The first half of the first pass takes its reference blocks from a
    // stream independent of the password (Argon2i's), the rest from the
    // previous block (Argon2d's).
    const bool independent = pos.pass == 0 && pos.slice < kSlices / 2;
    Block zero{};
    Block input{};
    Block addresses{};
    auto nextAddresses = [&] {
        ++input.v[6];
        Compress::run(zero, input, addresses, false, scratch);
        Compress::run(zero, addresses, addresses, false, scratch);
    };
    if (independent) {
        input.v[0] = pos.pass;
        input.v[1] = pos.lane;
        input.v[2] = pos.slice;
        input.v[3] = static_cast<std::uint64_t>(in.laneLength) * in.lanes;
        input.v[4] = in.passes;
        input.v[5] = kArgon2idType;
    }

    std::uint32_t first = 0;
    if (pos.pass == 0 && pos.slice == 0) {
        first = 2;  // the lane's first two blocks come from H0
        if (independent) nextAddresses();
    }
    const std::uint64_t laneStart = static_cast<std::uint64_t>(pos.lane) * in.laneLength;
    std::uint64_t current = laneStart + pos.slice * in.segmentLength + first;

    for (std::uint32_t i = first; i < in.segmentLength; ++i, ++current) {
        // The lane's first block follows its last.
        const std::uint64_t previous = current == laneStart ? laneStart + in.laneLength - 1 : current - 1;
        std::uint64_t random;
        if (independent) {
            if (i % kAddressesPerBlock == 0) nextAddresses();
            random = addresses.v[i % kAddressesPerBlock];
        } else {
            random = in.memory[previous].v[0];
        }
        std::uint32_t refLane = static_cast<std::uint32_t>((random >> 32) % in.lanes);
        if (pos.pass == 0 && pos.slice == 0) refLane = pos.lane;
        const std::uint32_t refIndex =
            referenceIndex(in, pos, i, static_cast<std::uint32_t>(random), refLane == pos.lane);
        const Block& ref = in.memory[static_cast<std::uint64_t>(refLane) * in.laneLength + refIndex];
        Compress::run(in.memory[previous], ref, in.memory[current], pos.pass != 0, scratch);
    }
    wipeBlock(scratch);
}

}  // namespace
}  // namespace zuv41::crypto::argon2
