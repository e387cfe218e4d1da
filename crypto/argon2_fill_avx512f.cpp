// Argon2's compression G on 512-bit vectors (AVX-512F). This file alone is
// built with -mavx512f and only runs where the processor reports it.
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined vector, which -Wuninitialized reports at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "crypto/argon2_segment.hpp"

namespace zuv41::crypto::argon2 {
namespace {

#define ZUV41_INLINE inline __attribute__((always_inline))

ZUV41_INLINE __m512i fBlaMka(__m512i x, __m512i y) {
    const __m512i product = _mm512_mul_epu32(x, y);
    return _mm512_add_epi64(_mm512_add_epi64(x, y), _mm512_add_epi64(product, product));
}

template <bool First>
ZUV41_INLINE void half(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    a = fBlaMka(a, b);
    d = _mm512_ror_epi64(_mm512_xor_si512(d, a), First ? 32 : 16);
    c = fBlaMka(c, d);
    b = _mm512_ror_epi64(_mm512_xor_si512(b, c), First ? 24 : 63);
}

// Diagonals into columns and back: b turns by one word, c by two, d by
// three (within each 256-bit half).
ZUV41_INLINE void diagonalize(__m512i& b, __m512i& c, __m512i& d) {
    b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
}
ZUV41_INLINE void undiagonalize(__m512i& b, __m512i& c, __m512i& d) {
    b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// P on four sets of sixteen words at once: each vector holds the same
// matrix row (a, b, c or d, four words) of two sets, one per 256-bit half.
ZUV41_INLINE void permuteFour(__m512i& a0, __m512i& b0, __m512i& c0, __m512i& d0, __m512i& a1, __m512i& b1,
                              __m512i& c1, __m512i& d1) {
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

// Rows: two rows' vectors (x0 x1 = row k, x2 x3 = row k + 1, each a|b and
// c|d) to and from their matrix rows a, b, c, d with one row per half.
ZUV41_INLINE void rowsToHalves(__m512i& x0, __m512i& x1, __m512i& x2, __m512i& x3) {
    const __m512i a = _mm512_shuffle_i64x2(x0, x2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i b = _mm512_shuffle_i64x2(x0, x2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512i c = _mm512_shuffle_i64x2(x1, x3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i d = _mm512_shuffle_i64x2(x1, x3, _MM_SHUFFLE(3, 2, 3, 2));
    x0 = a;
    x1 = b;
    x2 = c;
    x3 = d;
}
ZUV41_INLINE void halvesToRows(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    const __m512i x0 = _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i x2 = _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512i x1 = _mm512_shuffle_i64x2(c, d, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i x3 = _mm512_shuffle_i64x2(c, d, _MM_SHUFFLE(3, 2, 3, 2));
    a = x0;
    b = x1;
    c = x2;
    d = x3;
}

// Columns: the vectors of rows k and k + 1 at the same offset hold the
// word pairs of four columns; interleaving their pairs gives each column's
// matrix row (two pairs) in one half: x for the first two columns, y for
// the other two. The reverse undoes it.
ZUV41_INLINE void pairsToColumns(__m512i& x, __m512i& y) {
    const __m512i first = _mm512_permutex2var_epi64(x, _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), y);
    const __m512i second = _mm512_permutex2var_epi64(x, _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4), y);
    x = first;
    y = second;
}
ZUV41_INLINE void columnsToPairs(__m512i& x, __m512i& y) {
    const __m512i first = _mm512_permutex2var_epi64(x, _mm512_set_epi64(13, 12, 9, 8, 5, 4, 1, 0), y);
    const __m512i second = _mm512_permutex2var_epi64(x, _mm512_set_epi64(15, 14, 11, 10, 7, 6, 3, 2), y);
    x = first;
    y = second;
}

struct Avx512f {
    static void run(const Block& prev, const Block& ref, Block& next, bool withXor, Block&) noexcept {
        const auto* p = reinterpret_cast<const __m512i*>(prev.v);
        const auto* q = reinterpret_cast<const __m512i*>(ref.v);
        auto* n = reinterpret_cast<__m512i*>(next.v);
        // The block stays in sixteen registers; row k is r[2k], r[2k + 1].
        __m512i r[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            r[i] = _mm512_xor_si512(_mm512_load_si512(p + i), _mm512_load_si512(q + i));
            _mm512_store_si512(n + i, withXor ? _mm512_xor_si512(r[i], _mm512_load_si512(n + i)) : r[i]);
        }
#pragma GCC unroll 2
        for (int row = 0; row < 8; row += 4) {
            __m512i* v = r + 2 * row;
            rowsToHalves(v[0], v[1], v[2], v[3]);
            rowsToHalves(v[4], v[5], v[6], v[7]);
            permuteFour(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
            halvesToRows(v[0], v[1], v[2], v[3]);
            halvesToRows(v[4], v[5], v[6], v[7]);
        }
#pragma GCC unroll 2
        for (int offset = 0; offset < 2; ++offset) {
            __m512i* v = r + offset;
            pairsToColumns(v[0], v[2]);
            pairsToColumns(v[4], v[6]);
            pairsToColumns(v[8], v[10]);
            pairsToColumns(v[12], v[14]);
            permuteFour(v[0], v[4], v[8], v[12], v[2], v[6], v[10], v[14]);
            columnsToPairs(v[0], v[2]);
            columnsToPairs(v[4], v[6]);
            columnsToPairs(v[8], v[10]);
            columnsToPairs(v[12], v[14]);
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) _mm512_store_si512(n + i, _mm512_xor_si512(_mm512_load_si512(n + i), r[i]));
    }
};

}  // namespace

void fillSegmentAvx512f(const Instance& instance, Position position) noexcept {
    fillSegment<Avx512f>(instance, position);
}

}  // namespace zuv41::crypto::argon2
