// Argon2's compression G on 128-bit vectors (SSSE3). This file alone is
// built with -mssse3 and only runs where the processor reports it.
#include <immintrin.h>

#include "crypto/argon2_segment.hpp"

namespace zuv41::crypto::argon2 {
namespace {

#define ZUV41_INLINE inline __attribute__((always_inline))

ZUV41_INLINE __m128i fBlaMka(__m128i x, __m128i y) {
    const __m128i product = _mm_mul_epu32(x, y);
    return _mm_add_epi64(_mm_add_epi64(x, y), _mm_add_epi64(product, product));
}

ZUV41_INLINE __m128i rotr32(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
ZUV41_INLINE __m128i rotr24(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10));
}
ZUV41_INLINE __m128i rotr16(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9));
}
ZUV41_INLINE __m128i rotr63(__m128i x) { return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x)); }

// Half of GB on two columns at once: with rotations 32 and 24, or 16 and 63.
template <bool First>
ZUV41_INLINE void half(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = fBlaMka(a, b);
    d = _mm_xor_si128(d, a);
    d = First ? rotr32(d) : rotr16(d);
    c = fBlaMka(c, d);
    b = _mm_xor_si128(b, c);
    b = First ? rotr24(b) : rotr63(b);
}

ZUV41_INLINE void gb(__m128i& a0, __m128i& a1, __m128i& b0, __m128i& b1, __m128i& c0, __m128i& c1, __m128i& d0,
                     __m128i& d1) {
    half<true>(a0, b0, c0, d0);
    half<true>(a1, b1, c1, d1);
    half<false>(a0, b0, c0, d0);
    half<false>(a1, b1, c1, d1);
}

// P on sixteen words held as eight vectors of two: rows a, b, c, d of the
// 4 x 4 matrix, each split in two halves.
ZUV41_INLINE void permute(__m128i& a0, __m128i& a1, __m128i& b0, __m128i& b1, __m128i& c0, __m128i& c1, __m128i& d0,
                          __m128i& d1) {
    gb(a0, a1, b0, b1, c0, c1, d0, d1);
    // Diagonals into columns: b turns by one word, c by two, d by three.
    __m128i t0 = _mm_alignr_epi8(b1, b0, 8);
    __m128i t1 = _mm_alignr_epi8(b0, b1, 8);
    b0 = t0;
    b1 = t1;
    t0 = c0;
    c0 = c1;
    c1 = t0;
    t0 = _mm_alignr_epi8(d0, d1, 8);
    t1 = _mm_alignr_epi8(d1, d0, 8);
    d0 = t0;
    d1 = t1;
    gb(a0, a1, b0, b1, c0, c1, d0, d1);
    t0 = _mm_alignr_epi8(b0, b1, 8);
    t1 = _mm_alignr_epi8(b1, b0, 8);
    b0 = t0;
    b1 = t1;
    t0 = c0;
    c0 = c1;
    c1 = t0;
    t0 = _mm_alignr_epi8(d1, d0, 8);
    t1 = _mm_alignr_epi8(d0, d1, 8);
    d0 = t0;
    d1 = t1;
}

struct Ssse3 {
    static void run(const Block& prev, const Block& ref, Block& next, bool withXor, Block& scratch) noexcept {
        const auto* p = reinterpret_cast<const __m128i*>(prev.v);
        const auto* q = reinterpret_cast<const __m128i*>(ref.v);
        auto* n = reinterpret_cast<__m128i*>(next.v);
        auto* r = reinterpret_cast<__m128i*>(scratch.v);
        for (int i = 0; i < 64; ++i) {
            const __m128i x = _mm_xor_si128(_mm_load_si128(p + i), _mm_load_si128(q + i));
            _mm_store_si128(r + i, x);
            _mm_store_si128(n + i, withXor ? _mm_xor_si128(x, _mm_load_si128(n + i)) : x);
        }
        for (int row = 0; row < 8; ++row) {
            __m128i* v = r + 8 * row;
            permute(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        }
        for (int column = 0; column < 8; ++column) {
            __m128i* v = r + column;
            permute(v[0], v[8], v[16], v[24], v[32], v[40], v[48], v[56]);
        }
        for (int i = 0; i < 64; ++i) _mm_store_si128(n + i, _mm_xor_si128(_mm_load_si128(n + i), _mm_load_si128(r + i)));
    }
};

}  // namespace

void fillSegmentSsse3(const Instance& instance, Position position) noexcept {
    fillSegment<Ssse3>(instance, position);
}

}  // namespace zuv41::crypto::argon2
