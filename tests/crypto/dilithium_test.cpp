/*
 * Checks dilithium5PublicFromPrivate, which rebuilds a Dilithium5 public key from a 4864-byte
 * private key. It is tested against JSON vectors from an independent implementation, against wrong
 * lengths, by flipping bytes in each private-key field to see which reach the public key, and on a
 * hand-built key whose public key can be worked out. The offsets used are rho 0-31, key 32-63, tr
 * 64-95, s1 96-767 (seven 96-byte polynomials), s2 768-1535 and t0 1536-4863. The public key is
 * rho followed by eight 320-byte t1 polynomials.
 */
#include "crypto/dilithium.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zuv41::crypto {
namespace {

// Decodes hex of either case. A bad digit fails the test and counts as 0. With an odd length the
// test fails and, since out holds size / 2 bytes, the last digit is dropped.
Bytes fromHex(const std::string& hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        ADD_FAILURE() << "bad hex digit " << c;
        return 0;
    };
    EXPECT_EQ(hex.size() % 2, 0u);
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

struct KeyPair {
    std::string note;
    Bytes privateKey;
    Bytes publicKey;
};

// The path is the ZUV41_VECTORS_DIR macro pasted as a string literal before the file name. Each
// entry must hold note, private_key and public_key, because at() throws when a key is missing.
std::vector<KeyPair> loadVectors() {
    std::ifstream file(ZUV41_VECTORS_DIR "/dilithium5-public-from-private.json");
    EXPECT_TRUE(file) << "vector file missing";
    const auto doc = nlohmann::json::parse(file);
    std::vector<KeyPair> pairs;
    for (const auto& entry : doc) {
        pairs.push_back({entry.at("note").get<std::string>(),
                         fromHex(entry.at("private_key").get<std::string>()),
                         fromHex(entry.at("public_key").get<std::string>())});
    }
    return pairs;
}

TEST(Dilithium5, MatchesIndependentImplementation) {
    const auto pairs = loadVectors();
    // Exactly six pairs are expected, so a vector file with entries lost or added fails here
    // instead of quietly testing fewer cases.
    ASSERT_EQ(pairs.size(), 6u);
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.note);
        ASSERT_EQ(pair.privateKey.size(), kDilithium5PrivateKeySize);
        const auto publicKey = dilithium5PublicFromPrivate(pair.privateKey);
        ASSERT_TRUE(publicKey.has_value()) << publicKey.error().message;
        EXPECT_TRUE(std::ranges::equal(*publicKey, pair.publicKey));
    }
}

TEST(Dilithium5, RejectsOtherLengths) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{32}, kDilithium5PrivateKeySize - 1,
                                   kDilithium5PrivateKeySize + 1}) {
        SCOPED_TRACE(size);
        const Bytes input(size, 0x42);
        const auto publicKey = dilithium5PublicFromPrivate(input);
        ASSERT_FALSE(publicKey.has_value());
        // For every size tried (empty, 32, and one either side of the right length) the error must
        // name the one accepted length, 4864.
        EXPECT_NE(publicKey.error().message.find("4864"), std::string::npos) << publicKey.error().message;
    }
}

// rho is copied to the front and drives A, s1 goes through A; key, tr and t0
// are ignored. Catches misplaced field offsets. (A small change of s2 rarely
// moves t1, so s2 is checked by the next test.)
TEST(Dilithium5, DependsOnRhoAndS1NotOnKeyTrOrT0) {
    const auto pairs = loadVectors();
    ASSERT_FALSE(pairs.empty());
    const Bytes& base = pairs.front().privateKey;
    const auto basePublic = dilithium5PublicFromPrivate(base);
    ASSERT_TRUE(basePublic.has_value());

    struct Case {
        const char* field;
        std::size_t offset;
        bool changesPublicKey;
    };
    const Case cases[] = {
        {"rho first byte", 0, true},      {"rho last byte", 31, true},
        {"key", 32, false},               {"tr", 64, false},
        {"s1 first byte", 96, true},      {"s1 last byte", 96 + 7 * 96 - 1, true},
        {"t0 first byte", 1536, false},   {"t0 last byte", 4863, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Bytes changed = base;
        // Flipping 0x24 at both the first and last byte of a field catches an offset that is wrong
        // in either direction. Whatever field changed, the public key must still begin with the
        // private key's first 32 bytes.
        changed[c.offset] ^= 0x24;
        const auto publicKey = dilithium5PublicFromPrivate(changed);
        ASSERT_TRUE(publicKey.has_value());
        EXPECT_TRUE(std::equal(changed.begin(), changed.begin() + 32, publicKey->begin()));
        EXPECT_EQ(*publicKey != *basePublic, c.changesPublicKey);
    }
}

// With s1 = 0, t = s2, so t1 can be worked out by hand: a coefficient of
// 2 (packed 0) rounds to 0 and one of -5 (packed 7) to q - 5, whose top bits
// are 1023. s2 polynomials 0 and 5 hold -5, the others 2.
TEST(Dilithium5, ZeroS1GivesRoundedS2) {
    Bytes privateKey(kDilithium5PrivateKeySize, 0x5a);
    // The three bytes 0x92 0x24 0x49 hold eight 3-bit fields, each 2, which stands for coefficient
    // 0. Repeated over 672 bytes this makes all of s1 zero.
    for (std::size_t i = 96; i < 768; i += 3) {  // s1: every 3-bit value is 2
        privateKey[i] = 0x92;
        privateKey[i + 1] = 0x24;
        privateKey[i + 2] = 0x49;
    }
    for (std::size_t poly = 0; poly < 8; ++poly) {
        // All-ones bytes make every packed s2 value 7 (coefficient -5), and all-zero bytes make it
        // 0 (coefficient 2). The 0x5a filler left in rho, key, tr and t0 cannot reach t1, since A
        // times a zero s1 adds nothing.
        const std::uint8_t fill = (poly == 0 || poly == 5) ? 0xff : 0x00;
        std::fill_n(privateKey.begin() + 768 + 96 * poly, 96, fill);
    }
    const auto publicKey = dilithium5PublicFromPrivate(privateKey);
    ASSERT_TRUE(publicKey.has_value());
    EXPECT_TRUE(std::equal(privateKey.begin(), privateKey.begin() + 32, publicKey->begin()));
    for (std::size_t poly = 0; poly < 8; ++poly) {
        SCOPED_TRACE(poly);
        // Each 10-bit t1 value is 1023 for a coefficient of -5 and 0 for one of 2, so every
        // 320-byte polynomial is either all 0xff or all 0x00.
        const std::uint8_t expected = (poly == 0 || poly == 5) ? 0xff : 0x00;
        const auto first = publicKey->begin() + 32 + 320 * poly;
        EXPECT_TRUE(std::all_of(first, first + 320, [&](std::uint8_t b) { return b == expected; }));
    }
}

}  // namespace
}  // namespace zuv41::crypto
