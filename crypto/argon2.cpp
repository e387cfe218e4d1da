// Argon2id, version 0x13 (RFC 9106).
//
// The memory is filled slice by slice: the segments of one slice (one per
// lane) run at once on the lane pool, and every lane waits for the others at
// the slice's end. The fill itself is the best version of the compression the
// processor can run (chosen once); H0, the first blocks and the tag use
// BLAKE2b (RFC 7693) with the output length as a parameter.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "crypto/argon2_arena.hpp"
#include "crypto/argon2_fill.hpp"
#include "crypto/kdf_internal.hpp"
#include "crypto/lane_pool.hpp"
#include "crypto/memory_budget.hpp"

namespace zuv41::crypto {

namespace argon2 {

void wipeBlock(Block& block) noexcept { internal::wipeObject(block); }

}  // namespace argon2

namespace internal {
namespace {

static_assert(std::endian::native == std::endian::little, "blocks are read and written as little-endian words");

using argon2::Block;

// ---------------------------------------------------------------- BLAKE2b

constexpr std::array<std::uint64_t, 8> kBlake2bIv = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// Unkeyed BLAKE2b with an output of 1 to 64 bytes.
class Blake2b {
public:
    explicit Blake2b(std::size_t outLen) : outLen_(outLen) {
        state_ = kBlake2bIv;
        state_[0] ^= 0x01010000 ^ outLen;
    }
    ~Blake2b() {
        wipeObject(state_);
        wipeObject(buffer_);
    }
    Blake2b(const Blake2b&) = delete;
    Blake2b& operator=(const Blake2b&) = delete;

    Blake2b& update(ByteView data) noexcept {
        for (std::uint8_t byte : data) {
            // The last block is compressed by final(), so a full buffer
            // waits for more input first.
            if (fill_ == buffer_.size()) {
                counter_ += fill_;
                compress(false);
                fill_ = 0;
            }
            buffer_[fill_++] = byte;
        }
        return *this;
    }
    Blake2b& update(std::uint32_t value) noexcept {
        const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                                   static_cast<std::uint8_t>(value >> 16),
                                                   static_cast<std::uint8_t>(value >> 24)};
        return update(bytes);
    }

    void final(std::span<std::uint8_t> out) noexcept {
        counter_ += fill_;
        std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(fill_), buffer_.end(), 0);
        compress(true);
        std::memcpy(out.data(), state_.data(), std::min(out.size(), outLen_));
    }

private:
    void compress(bool last) noexcept {
        std::array<std::uint64_t, 16> m;
        std::memcpy(m.data(), buffer_.data(), buffer_.size());
        std::array<std::uint64_t, 16> v;
        std::copy(state_.begin(), state_.end(), v.begin());
        std::copy(kBlake2bIv.begin(), kBlake2bIv.end(), v.begin() + 8);
        v[12] ^= counter_;
        if (last) v[14] = ~v[14];
        auto g = [&](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
            v[a] = v[a] + v[b] + x;
            v[d] = std::rotr(v[d] ^ v[a], 32);
            v[c] = v[c] + v[d];
            v[b] = std::rotr(v[b] ^ v[c], 24);
            v[a] = v[a] + v[b] + y;
            v[d] = std::rotr(v[d] ^ v[a], 16);
            v[c] = v[c] + v[d];
            v[b] = std::rotr(v[b] ^ v[c], 63);
        };
        for (const auto& s : kSigma) {
            g(0, 4, 8, 12, m[s[0]], m[s[1]]);
            g(1, 5, 9, 13, m[s[2]], m[s[3]]);
            g(2, 6, 10, 14, m[s[4]], m[s[5]]);
            g(3, 7, 11, 15, m[s[6]], m[s[7]]);
            g(0, 5, 10, 15, m[s[8]], m[s[9]]);
            g(1, 6, 11, 12, m[s[10]], m[s[11]]);
            g(2, 7, 8, 13, m[s[12]], m[s[13]]);
            g(3, 4, 9, 14, m[s[14]], m[s[15]]);
        }
        for (std::size_t i = 0; i < 8; ++i) state_[i] ^= v[i] ^ v[i + 8];
        wipeObject(m);
        wipeObject(v);
    }

    std::array<std::uint64_t, 8> state_;
    std::array<std::uint8_t, 128> buffer_{};
    std::size_t fill_ = 0;
    std::uint64_t counter_ = 0;  // bytes compressed; inputs here stay far below 2^64
    std::size_t outLen_;
};

// The variable-length hash H' of RFC 9106 section 3.3, over `input`.
void hashPrime(std::span<std::uint8_t> out, std::initializer_list<ByteView> input) noexcept {
    const auto length = static_cast<std::uint32_t>(out.size());
    if (out.size() <= 64) {
        Blake2b h(out.size());
        h.update(length);
        for (ByteView piece : input) h.update(piece);
        h.final(out);
        return;
    }
    // V1 = H(LE32(T) || input), V(i+1) = H(Vi); the output is the first 32
    // bytes of each Vi and all of the last, which is as long as what is left.
    std::array<std::uint8_t, 64> v;
    {
        Blake2b h(64);
        h.update(length);
        for (ByteView piece : input) h.update(piece);
        h.final(v);
    }
    std::size_t written = 0;
    while (out.size() - written > 64) {
        std::memcpy(out.data() + written, v.data(), 32);
        written += 32;
        const std::size_t next = std::min<std::size_t>(64, out.size() - written);
        Blake2b h(next);
        h.update(v);
        h.final(v);
    }
    std::memcpy(out.data() + written, v.data(), out.size() - written);
    wipeObject(v);
}

// ---------------------------------------------------------------- fills

argon2::FillSegmentFn fillFunction(Argon2Fill fill) {
    switch (fill) {
        case Argon2Fill::ssse3: return &argon2::fillSegmentSsse3;
        case Argon2Fill::avx2: return &argon2::fillSegmentAvx2;
        case Argon2Fill::avx512f: return &argon2::fillSegmentAvx512f;
        case Argon2Fill::portable: break;
    }
    return &argon2::fillSegmentPortable;
}

struct SliceWork {
    argon2::FillSegmentFn fill;
    const argon2::Instance* instance;
    std::uint32_t pass;
    std::uint32_t slice;
};

void fillLane(void* context, std::uint32_t lane) noexcept {
    const auto& work = *static_cast<const SliceWork*>(context);
    work.fill(*work.instance, {.pass = work.pass, .lane = lane, .slice = work.slice});
}

// libargon2's limits and messages, which callers and stored data have
// always seen.
constexpr std::uint32_t kMinOutLen = 4;
constexpr std::uint32_t kMinSaltLen = 8;
constexpr std::uint32_t kMaxLanes = 0xFFFFFF;

}  // namespace

std::span<const Argon2Fill> argon2Fills() {
    static const auto fills = [] {
        struct List {
            std::array<Argon2Fill, 4> items{Argon2Fill::portable};
            std::size_t count = 1;
        } list;
        __builtin_cpu_init();
        if (__builtin_cpu_supports("ssse3")) list.items[list.count++] = Argon2Fill::ssse3;
        if (__builtin_cpu_supports("avx2")) list.items[list.count++] = Argon2Fill::avx2;
        if (__builtin_cpu_supports("avx512f")) list.items[list.count++] = Argon2Fill::avx512f;
        return list;
    }();
    return std::span(fills.items).first(fills.count);
}

std::string_view versionName(Argon2Fill fill) {
    switch (fill) {
        case Argon2Fill::ssse3: return "ssse3";
        case Argon2Fill::avx2: return "avx2";
        case Argon2Fill::avx512f: return "avx512f";
        case Argon2Fill::portable: break;
    }
    return "portable";
}

Result<SecureBytes> argon2idKeyedWith(Argon2Fill fill, ByteView password, ByteView salt, ByteView secret,
                                      ByteView associatedData, const Argon2Params& params) {
    constexpr std::size_t kMaxInput = 0xFFFFFFFF;
    if (password.size() > kMaxInput || salt.size() > kMaxInput || secret.size() > kMaxInput ||
        associatedData.size() > kMaxInput) {
        return fail("argon2id: input too long");
    }
    if (params.outLen < kMinOutLen) return fail("argon2id: Output is too short");
    if (salt.size() < kMinSaltLen) return fail("argon2id: Salt is too short");
    if (params.memoryKiB < 8 || std::uint64_t{params.memoryKiB} < std::uint64_t{8} * params.lanes) {
        return fail("argon2id: Memory cost is too small");
    }
    if (params.passes < 1) return fail("argon2id: Time cost is too small");
    if (params.lanes < 1) return fail("argon2id: Too few lanes");
    if (params.lanes > kMaxLanes) return fail("argon2id: Too many lanes");

    // The memory is rounded down to whole segments of whole lanes.
    const std::uint32_t segmentLength = params.memoryKiB / (argon2::kSlices * params.lanes);
    const std::uint32_t laneLength = segmentLength * argon2::kSlices;
    const std::uint64_t blocks = std::uint64_t{laneLength} * params.lanes;

    SecureBytes out(params.outLen);
    // The run's memory comes out of the process-wide budget; the lease
    // waits for room and is given back when the run ends (after the arena
    // region, declared later, is wiped and handed back). A compute-pool job
    // took its share before it started: the run draws on that.
    const MemoryBudget::Lease lease = argon2MemoryBudget().acquireForRun(params.memoryKiB);
    auto arena = argon2ArenaPool().take(blocks * sizeof(Block), argon2MemoryBudget().capacity() * 1024);
    if (!arena) return fail("argon2id: {}", arena.error().message);
    auto* memory = static_cast<Block*>(arena->data());
    const argon2::Instance instance{.memory = memory,
                                    .passes = params.passes,
                                    .lanes = params.lanes,
                                    .laneLength = laneLength,
                                    .segmentLength = segmentLength};

    // H0, then each lane's first two blocks H'(H0 || LE32(j) || LE32(lane)).
    std::array<std::uint8_t, 64> h0;
    Blake2b(64)
        .update(params.lanes)
        .update(params.outLen)
        .update(params.memoryKiB)
        .update(params.passes)
        .update(std::uint32_t{0x13})
        .update(std::uint32_t{2})
        .update(static_cast<std::uint32_t>(password.size()))
        .update(password)
        .update(static_cast<std::uint32_t>(salt.size()))
        .update(salt)
        .update(static_cast<std::uint32_t>(secret.size()))
        .update(secret)
        .update(static_cast<std::uint32_t>(associatedData.size()))
        .update(associatedData)
        .final(h0);
    for (std::uint32_t lane = 0; lane < params.lanes; ++lane) {
        for (std::uint32_t j = 0; j < 2; ++j) {
            const std::array<std::uint8_t, 8> suffix = {
                static_cast<std::uint8_t>(j),         0, 0, 0, static_cast<std::uint8_t>(lane),
                static_cast<std::uint8_t>(lane >> 8), static_cast<std::uint8_t>(lane >> 16),
                static_cast<std::uint8_t>(lane >> 24)};
            Block& block = memory[std::uint64_t{lane} * laneLength + j];
            hashPrime(std::span(reinterpret_cast<std::uint8_t*>(block.v), sizeof block.v), {h0, suffix});
        }
    }
    wipeObject(h0);

    SliceWork work{.fill = fillFunction(fill), .instance = &instance, .pass = 0, .slice = 0};
    LanePool& pool = argon2LanePool();
    for (work.pass = 0; work.pass < params.passes; ++work.pass) {
        for (work.slice = 0; work.slice < argon2::kSlices; ++work.slice) pool.run(params.lanes, &fillLane, &work);
    }

    // The tag: H' over the XOR of every lane's last block.
    Block last = memory[laneLength - 1];
    for (std::uint32_t lane = 1; lane < params.lanes; ++lane) {
        const Block& block = memory[std::uint64_t{lane} * laneLength + laneLength - 1];
        for (std::uint32_t i = 0; i < argon2::kBlockWords; ++i) last.v[i] ^= block.v[i];
    }
    hashPrime(out.span(), {ByteView(reinterpret_cast<const std::uint8_t*>(last.v), sizeof last.v)});
    argon2::wipeBlock(last);
    return out;
}

Result<SecureBytes> argon2idKeyed(ByteView password, ByteView salt, ByteView secret, ByteView associatedData,
                                  const Argon2Params& params) {
    static const Argon2Fill best = argon2Fills().back();
    return argon2idKeyedWith(best, password, salt, secret, associatedData, params);
}

}  // namespace internal

Result<SecureBytes> argon2id(ByteView password, ByteView salt, const Argon2Params& params) {
    return internal::argon2idKeyed(password, salt, {}, {}, params);
}

std::size_t releaseIdleArgon2Memory(std::chrono::steady_clock::duration idleFor) {
    return argon2ArenaPool().releaseIdle(idleFor);
}

}  // namespace zuv41::crypto
