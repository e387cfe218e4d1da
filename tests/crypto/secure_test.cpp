// Wiping, secure buffers, the random source, and AES-GCM round trips with it.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "crypto/aead.hpp"
#include "crypto/random.hpp"
#include "crypto/secure.hpp"

namespace zuv41::crypto {
namespace {

// Returns true for n == 0, since all_of over an empty range holds.
bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(Wipe, ZeroesSpansVectorsAndStrings) {
    ByteArray<16> array;
    array.fill(0xa5);
    wipe(std::span<std::uint8_t>(array));
    EXPECT_TRUE(allZero(array.data(), array.size()));

    // The whole allocation is cleared, not only the bytes in use.
    Bytes vec(64, 0x5a);
    // Shrinking keeps the 64-byte allocation, so bytes 10–63 still hold 0x5a; only the
    // capacity-wide check below shows they were cleared too.
    vec.resize(10);
    const std::uint8_t* vecStorage = vec.data();
    const std::size_t vecCapacity = vec.capacity();
    wipe(vec);
    EXPECT_TRUE(vec.empty());
    // The pointer check shows wipe cleared the existing storage in place, not a fresh allocation.
    EXPECT_EQ(vec.data(), vecStorage);
    EXPECT_TRUE(allZero(vecStorage, vecCapacity));

    std::string text(100, 'p');
    // Leaves 95 'p' bytes beyond the size but inside the capacity, which the check below reads in
    // full.
    text.resize(5);
    const auto* textStorage = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t textCapacity = text.capacity();
    wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(text.data()), textStorage);
    EXPECT_TRUE(allZero(textStorage, textCapacity));
}

TEST(SecureBytes, ClearAndMove) {
    SecureBytes secret(ByteView(Bytes(32, 0x77)));
    const std::uint8_t* storage = secret.data();
    secret.clear();
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(allZero(storage, 32));

    Bytes raw(8, 0x11);
    const std::uint8_t* rawStorage = raw.data();
    SecureBytes adopted = SecureBytes::adopt(std::move(raw));
    EXPECT_EQ(adopted.data(), rawStorage);  // adopted, not copied

    SecureBytes moved = std::move(adopted);
    EXPECT_TRUE(adopted.empty());  // NOLINT(bugprone-use-after-move): documented state
    EXPECT_EQ(moved.size(), 8u);
    EXPECT_EQ(moved[0], 0x11);
}

TEST(Random, FillsAndDiffers) {
    // Two independent 32-byte draws are equal with odds 2^-256, so inequality is a sound check.
    auto a = randomBytes(32), b = randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    // Zero length is a success with an empty result, not an error.
    auto none = randomBytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    Bytes buffer(64, 0);
    ASSERT_TRUE(randomFill(buffer));
    // An all-zero 64-byte fill has odds 2^-512, so a non-zero buffer shows randomFill wrote to it.
    EXPECT_FALSE(allZero(buffer.data(), buffer.size()));
}

TEST(Aes256Gcm, RoundTripAcrossBlockBoundaries) {
    auto key = randomBytes(kAesKeySize), nonce = randomBytes(kGcmNonceSize);
    ASSERT_TRUE(key && nonce);
    // Lengths sit around the 16-byte AES block (0, 15, 16, 17), and 1000 is 62 whole blocks plus
    // an 8-byte tail.
    for (std::size_t len : {0, 1, 15, 16, 17, 1000}) {
        Bytes plain(len);
        for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
        auto sealed = aes256GcmSeal(*key, *nonce, plain);
        ASSERT_TRUE(sealed) << sealed.error().message;
        // The sealed output is the ciphertext, as long as the plaintext, followed by the GCM tag.
        EXPECT_EQ(sealed->size(), len + kGcmTagSize);
        auto opened = aes256GcmOpen(*key, *nonce, *sealed);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end())) << len;
    }
}

}  // namespace
}  // namespace zuv41::crypto
