// The portable compression G of Argon2 (RFC 9106 section 3.5).
#include "crypto/argon2_segment.hpp"

namespace zuv41::crypto::argon2 {
namespace {

constexpr std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// BLAKE2b's addition with the product of the low halves (BlaMka).
constexpr std::uint64_t fBlaMka(std::uint64_t x, std::uint64_t y) {
    return x + y + 2 * (x & 0xFFFFFFFF) * (y & 0xFFFFFFFF);
}

inline void gb(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
    a = fBlaMka(a, b);
    d = rotr(d ^ a, 32);
    c = fBlaMka(c, d);
    b = rotr(b ^ c, 24);
    a = fBlaMka(a, b);
    d = rotr(d ^ a, 16);
    c = fBlaMka(c, d);
    b = rotr(b ^ c, 63);
}

// The permutation P on sixteen words given by their indices in `v`.
inline void permute(std::uint64_t* v, const std::uint32_t (&at)[16]) {
    gb(v[at[0]], v[at[4]], v[at[8]], v[at[12]]);
    gb(v[at[1]], v[at[5]], v[at[9]], v[at[13]]);
    gb(v[at[2]], v[at[6]], v[at[10]], v[at[14]]);
    gb(v[at[3]], v[at[7]], v[at[11]], v[at[15]]);
    gb(v[at[0]], v[at[5]], v[at[10]], v[at[15]]);
    gb(v[at[1]], v[at[6]], v[at[11]], v[at[12]]);
    gb(v[at[2]], v[at[7]], v[at[8]], v[at[13]]);
    gb(v[at[3]], v[at[4]], v[at[9]], v[at[14]]);
}

struct Portable {
    static void run(const Block& prev, const Block& ref, Block& next, bool withXor, Block& r) noexcept {
        for (std::uint32_t i = 0; i < kBlockWords; ++i) r.v[i] = prev.v[i] ^ ref.v[i];
        for (std::uint32_t i = 0; i < kBlockWords; ++i) next.v[i] = withXor ? next.v[i] ^ r.v[i] : r.v[i];
        // P on each row of sixteen words, then on each column of eight
        // pairs of words.
        for (std::uint32_t row = 0; row < 8; ++row) {
            std::uint32_t at[16];
            for (std::uint32_t k = 0; k < 16; ++k) at[k] = 16 * row + k;
            permute(r.v, at);
        }
        for (std::uint32_t column = 0; column < 8; ++column) {
            std::uint32_t at[16];
            for (std::uint32_t k = 0; k < 8; ++k) {
                at[2 * k] = 16 * k + 2 * column;
                at[2 * k + 1] = 16 * k + 2 * column + 1;
            }
            permute(r.v, at);
        }
        for (std::uint32_t i = 0; i < kBlockWords; ++i) next.v[i] ^= r.v[i];
    }
};

}  // namespace

void fillSegmentPortable(const Instance& instance, Position position) noexcept {
    fillSegment<Portable>(instance, position);
}

}  // namespace zuv41::crypto::argon2
