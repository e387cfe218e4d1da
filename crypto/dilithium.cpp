// CRYSTALS-Dilithium round 3, mode 5: the public key of a packed private key.
//
// Parameters: n = 256, q = 8380417, k = 8 (rows of A), l = 7 (columns of A),
// eta = 2, d = 13. The private key is rho (32) | key (32) | tr (32) |
// s1 (7 x 96) | s2 (8 x 96) | t0 (8 x 416) = 4864 bytes; the public key is
// rho (32) | t1 (8 x 320) = 2592 bytes, where t = A*s1 + s2 in
// Z_q[X]/(X^256 + 1), A is expanded from rho with SHAKE128 and
// t1 = Power2Round(t, 13).high. key, tr and t0 play no part here.
//
// Arithmetic is plain 64-bit modular arithmetic on coefficients kept in
// 0..q-1. q is a compile-time constant, so "% kQ" compiles to multiply and
// shift (no data-dependent division instruction).
#include "crypto/dilithium.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zuv41::crypto {
namespace {

constexpr std::size_t kN = 256;
constexpr std::size_t kK = 8;
constexpr std::size_t kL = 7;
constexpr std::uint64_t kQ = 8380417;
constexpr std::uint32_t kEta = 2;
constexpr unsigned kD = 13;
constexpr std::uint64_t kRoot = 1753;  // a primitive 512th root of unity mod q

constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kEtaPolySize = 96;  // 256 coefficients x 3 bits
constexpr std::size_t kT1PolySize = 320;  // 256 coefficients x 10 bits
constexpr std::size_t kS1Offset = 3 * kSeedSize;
constexpr std::size_t kS2Offset = kS1Offset + kL * kEtaPolySize;
constexpr std::size_t kT0Offset = kS2Offset + kK * kEtaPolySize;
static_assert(kT0Offset + kK * 416 == kDilithium5PrivateKeySize);
static_assert(kSeedSize + kK * kT1PolySize == kDilithium5PublicKeySize);

using Poly = std::array<std::uint32_t, kN>;  // coefficients in 0..q-1

constexpr std::uint64_t mulMod(std::uint64_t a, std::uint64_t b) { return a * b % kQ; }
constexpr std::uint64_t addMod(std::uint64_t a, std::uint64_t b) { return (a + b) % kQ; }
constexpr std::uint64_t subMod(std::uint64_t a, std::uint64_t b) { return (a + kQ - b) % kQ; }

constexpr std::uint64_t powMod(std::uint64_t base, std::uint64_t exp) {
    std::uint64_t result = 1;
    for (; exp != 0; exp >>= 1, base = mulMod(base, base)) {
        if (exp & 1) result = mulMod(result, base);
    }
    return result;
}

constexpr unsigned bitReverse8(unsigned x) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i, x >>= 1) r = (r << 1) | (x & 1);
    return r;
}

// zetas[i] = root^bitrev8(i). zetas[0] = 1 is never used.
constexpr std::array<std::uint32_t, kN> kZetas = [] {
    std::array<std::uint32_t, kN> z{};
    for (unsigned i = 0; i < kN; ++i) z[i] = static_cast<std::uint32_t>(powMod(kRoot, bitReverse8(i)));
    return z;
}();
static_assert(powMod(kRoot, 256) == kQ - 1, "1753 must be a primitive 512th root of unity");
constexpr std::uint64_t kNInverse = powMod(kN, kQ - 2);

// Forward transform: a polynomial to its values at the 256 roots of X^256 + 1
// (bit-reversed order), Cooley-Tukey butterflies.
void ntt(Poly& a) {
    std::size_t k = 0;
    for (std::size_t len = kN / 2; len > 0; len >>= 1) {
        for (std::size_t start = 0; start < kN; start += 2 * len) {
            const std::uint64_t zeta = kZetas[++k];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::uint64_t t = mulMod(zeta, a[j + len]);
                a[j + len] = static_cast<std::uint32_t>(subMod(a[j], t));
                a[j] = static_cast<std::uint32_t>(addMod(a[j], t));
            }
        }
    }
}

// Inverse of ntt(), Gentleman-Sande butterflies, including the factor 1/256.
void inverseNtt(Poly& a) {
    std::size_t k = kN;
    for (std::size_t len = 1; len < kN; len <<= 1) {
        for (std::size_t start = 0; start < kN; start += 2 * len) {
            const std::uint64_t zeta = kQ - kZetas[--k];  // -zeta^-1 walks the same table backwards
            for (std::size_t j = start; j < start + len; ++j) {
                const std::uint64_t t = a[j];
                a[j] = static_cast<std::uint32_t>(addMod(t, a[j + len]));
                a[j + len] = static_cast<std::uint32_t>(mulMod(zeta, subMod(t, a[j + len])));
            }
        }
    }
    for (auto& c : a) c = static_cast<std::uint32_t>(mulMod(c, kNInverse));
}

// Unpacks 3-bit values v (eight per three bytes, least significant bits
// first) as eta - v mod q. All values 0..7 are accepted.
void unpackEta(const std::uint8_t* in, Poly& out) {
    for (std::size_t g = 0; g < kN / 8; ++g) {
        const std::uint32_t bits = in[3 * g] | (in[3 * g + 1] << 8) | (in[3 * g + 2] << 16);
        for (std::size_t i = 0; i < 8; ++i) {
            const std::uint32_t v = (bits >> (3 * i)) & 7;
            out[8 * g + i] = static_cast<std::uint32_t>((kQ + kEta - v) % kQ);
        }
    }
}

// SHAKE128 of rho | nonce (two bytes, little-endian), outLen bytes.
bool shake128Stream(ByteView rho, std::uint16_t nonce, std::span<std::uint8_t> out) {
    const std::array<std::uint8_t, 2> nonceBytes{static_cast<std::uint8_t>(nonce),
                                                 static_cast<std::uint8_t>(nonce >> 8)};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestInit_ex(ctx.get(), EVP_shake128(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), rho.data(), rho.size()) == 1 &&
           EVP_DigestUpdate(ctx.get(), nonceBytes.data(), nonceBytes.size()) == 1 &&
           EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
}

// Entry (row, column) of A, already in the transform domain: uniform
// coefficients by rejection sampling of 23-bit values from SHAKE128.
Result<Poly> expandMatrixEntry(ByteView rho, std::size_t row, std::size_t column) {
    constexpr std::size_t kBlock = 168;  // SHAKE128 rate
    const auto nonce = static_cast<std::uint16_t>((row << 8) + column);
    // Five blocks give 280 candidates, enough for 256 nearly always; the
    // output for a longer length starts with the shorter one, so a retry with
    // more blocks simply continues the same stream.
    for (std::size_t blocks = 5;; blocks *= 2) {
        Bytes stream(blocks * kBlock);
        if (!shake128Stream(rho, nonce, stream)) return fail("dilithium: SHAKE128 failed");
        Poly a{};
        std::size_t count = 0;
        for (std::size_t pos = 0; count < kN && pos + 3 <= stream.size(); pos += 3) {
            const std::uint32_t v =
                (stream[pos] | (stream[pos + 1] << 8) | (stream[pos + 2] << 16)) & 0x7FFFFF;
            if (v < kQ) a[count++] = v;
        }
        if (count == kN) return a;
    }
}

// Secret intermediates, wiped when they go out of scope.
struct Secrets {
    std::array<Poly, kL> s1Hat{};  // s1 in the transform domain
    std::array<Poly, kK> s2{};
    Poly t{};
    ~Secrets() { OPENSSL_cleanse(this, sizeof(*this)); }
};

}  // namespace

Result<ByteArray<kDilithium5PublicKeySize>> dilithium5PublicFromPrivate(ByteView privateKey) {
    if (privateKey.size() != kDilithium5PrivateKeySize) {
        return fail("dilithium: private key must be {} bytes, got {}", kDilithium5PrivateKeySize,
                    privateKey.size());
    }
    const ByteView rho = privateKey.first(kSeedSize);

    const auto secrets = std::make_unique<Secrets>();
    for (std::size_t j = 0; j < kL; ++j) {
        unpackEta(privateKey.data() + kS1Offset + j * kEtaPolySize, secrets->s1Hat[j]);
        ntt(secrets->s1Hat[j]);
    }
    for (std::size_t i = 0; i < kK; ++i) {
        unpackEta(privateKey.data() + kS2Offset + i * kEtaPolySize, secrets->s2[i]);
    }

    ByteArray<kDilithium5PublicKeySize> publicKey{};
    std::copy(rho.begin(), rho.end(), publicKey.begin());
    Poly& t = secrets->t;
    for (std::size_t i = 0; i < kK; ++i) {
        // t_i = invNTT(sum_j A_ij o NTT(s1_j)) + s2_i
        t.fill(0);
        for (std::size_t j = 0; j < kL; ++j) {
            const auto a = expandMatrixEntry(rho, i, j);
            if (!a) return std::unexpected(a.error());
            for (std::size_t c = 0; c < kN; ++c) {
                t[c] = static_cast<std::uint32_t>(addMod(t[c], mulMod((*a)[c], secrets->s1Hat[j][c])));
            }
        }
        inverseNtt(t);
        for (std::size_t c = 0; c < kN; ++c) t[c] = static_cast<std::uint32_t>(addMod(t[c], secrets->s2[i][c]));

        // t1 = (t + 2^(d-1) - 1) >> d, ten bits each, four per five bytes,
        // least significant bits first.
        std::uint8_t* out = publicKey.data() + kSeedSize + i * kT1PolySize;
        for (std::size_t g = 0; g < kN / 4; ++g) {
            std::uint64_t bits = 0;
            for (std::size_t m = 0; m < 4; ++m) {
                const std::uint64_t t1 = (t[4 * g + m] + (1u << (kD - 1)) - 1) >> kD;
                bits |= t1 << (10 * m);
            }
            for (std::size_t b = 0; b < 5; ++b) out[5 * g + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
    return publicKey;
}

}  // namespace zuv41::crypto
