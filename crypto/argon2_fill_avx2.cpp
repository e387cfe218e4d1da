// Argon2's compression G on 256-bit vectors (AVX2). This file alone is
// built with -mavx2 and only runs where the processor reports it.
#include <immintrin.h>

#include "crypto/argon2_segment.hpp"

namespace zuv41::crypto::argon2 {
namespace {

#define ZUV41_INLINE inline __attribute__((always_inline))

ZUV41_INLINE __m256i fBlaMka(__m256i x, __m256i y) {
    const __m256i product = _mm256_mul_epu32(x, y);
    return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(product, product));
}

ZUV41_INLINE __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
ZUV41_INLINE __m256i rotr24(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7,
                                                   0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10));
}
ZUV41_INLINE __m256i rotr16(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6,
                                                   7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9));
}
ZUV41_INLINE __m256i rotr63(__m256i x) {
    return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

template <bool First>
ZUV41_INLINE void half(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = fBlaMka(a, b);
    d = _mm256_xor_si256(d, a);
    d = First ? rotr32(d) : rotr16(d);
    c = fBlaMka(c, d);
    b = _mm256_xor_si256(b, c);
    b = First ? rotr24(b) : rotr63(b);
}

// Diagonals into columns and back: b turns by one word, c by two, d by
// three.
ZUV41_INLINE void diagonalize(__m256i& b, __m256i& c, __m256i& d) {
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
}
ZUV41_INLINE void undiagonalize(__m256i& b, __m256i& c, __m256i& d) {
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// P on two sets of sixteen words at once, each held as its matrix rows
// a, b, c, d of four words.
ZUV41_INLINE void permuteTwo(__m256i& a0, __m256i& b0, __m256i& c0, __m256i& d0, __m256i& a1, __m256i& b1, __m256i& c1,
                             __m256i& d1) {
    half<true>(a0, b0, c0, d0);
    half<true>(a1, b1, c1, d1);
    half<false>(a0, b0, c0, d0);
    half<false>(a1, b1, c1, d1);
    diagonalize(b0, c0, d0);
    diagonalize(b1, c1, d1);
    half<true>(a0, b0, c0, d0);
    half<true>(a1, b1, c1, d1);
    half<false>(a0, b0, c0, d0);
    half<false>(a1, b1, c1, d1);
    undiagonalize(b0, c0, d0);
    undiagonalize(b1, c1, d1);
}

// Two vectors of two 128-bit halves each: (x.low, y.low) and (x.high, y.high).
ZUV41_INLINE void interleave(__m256i& x, __m256i& y) {
    const __m256i low = _mm256_permute2x128_si256(x, y, 0x20);
    const __m256i high = _mm256_permute2x128_si256(x, y, 0x31);
    x = low;
    y = high;
}

struct Avx2 {
    static void run(const Block& prev, const Block& ref, Block& next, bool withXor, Block& scratch) noexcept {
        const auto* p = reinterpret_cast<const __m256i*>(prev.v);
        const auto* q = reinterpret_cast<const __m256i*>(ref.v);
        auto* n = reinterpret_cast<__m256i*>(next.v);
        auto* r = reinterpret_cast<__m256i*>(scratch.v);
        for (int i = 0; i < 32; ++i) {
            const __m256i x = _mm256_xor_si256(_mm256_load_si256(p + i), _mm256_load_si256(q + i));
            _mm256_store_si256(r + i, x);
            _mm256_store_si256(n + i, withXor ? _mm256_xor_si256(x, _mm256_load_si256(n + i)) : x);
        }
        // Rows: row k is the vectors 4k..4k+3; two rows at a time.
        for (int row = 0; row < 8; row += 2) {
            __m256i* v = r + 4 * row;
            permuteTwo(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        }
        // Columns: column j is the word pairs 2j, 2j+1 of every row. The
        // vector at row k, offset j / 2 holds the pairs of columns j and
        // j + 1; rows k and k + 1 interleaved give a column's matrix row
        // for each of the two columns.
        for (int column = 0; column < 8; column += 2) {
            __m256i x[8];
            for (int k = 0; k < 8; ++k) x[k] = r[4 * k + column / 2];
            for (int k = 0; k < 8; k += 2) interleave(x[k], x[k + 1]);
            permuteTwo(x[0], x[2], x[4], x[6], x[1], x[3], x[5], x[7]);
            for (int k = 0; k < 8; k += 2) interleave(x[k], x[k + 1]);
            for (int k = 0; k < 8; ++k) r[4 * k + column / 2] = x[k];
        }
        for (int i = 0; i < 32; ++i) {
            _mm256_store_si256(n + i, _mm256_xor_si256(_mm256_load_si256(n + i), _mm256_load_si256(r + i)));
        }
    }
};

}  // namespace

void fillSegmentAvx2(const Instance& instance, Position position) noexcept {
    fillSegment<Avx2>(instance, position);
}

}  // namespace zuv41::crypto::argon2
