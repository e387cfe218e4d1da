/*
 * Tests the ZUV-41 mnemonic engine: wallet, identity and base-identity mnemonics derived from a
 * secret and passphrase. It also tests the steps underneath: salt derivation, entropy expansion
 * and stretching, and mapping entropy to words from the fingerprint word list. Results are checked
 * against fixed expected mnemonics. Variants that change one input are checked to be unrelated to
 * those mnemonics.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/engine.hpp"
#include "crypto/hash.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"
#include "tests/core/test_support.hpp"

namespace zuv41::core {
namespace {

using testing_support::must;
using testing_support::splitWords;
using testing_support::unrelated;

// The same secret spelled with precomposed letters and with base letters
// followed by combining accents; their NFKD forms are equal.
const std::string kSecret = "Cr\u00e8me br\u00fbl\u00e9e 2024";
const std::string kSecretDecomposed = "Cre\u0300me bru\u0302le\u0301e 2024";

// Expected values computed independently of this code base from the
// published algorithms (Python hashlib and libargon2). Each engine run costs
// 256 MiB and a second or more, and every test may run in its own process,
// so the separation tests compare against these values instead of deriving
// both sides.
const std::string kWallet27 =
    "donkey glide kiwi torch wing sick material unfold universe public buddy hand critic rude jeans correct cart "
    "easily friend eagle oven solar echo keen arrest sense bronze";
const std::string kWallet9Stretch2 = "detail this tortoise sphere lab zone juice virtual prize";
const std::string kIdentity7 = "mouse ecology warm funny rapid detail tent will path";
const std::string kBaseIdentity = "observe wedding dish riot glass rose fancy globe dance";

// A wallet with 27 words and no stretching, 9 words with stretch 2, identity index 7 and the base
// identity, all from the same secret.
TEST(MnemonicEngine, MatchesKnownValues) {
    EXPECT_EQ(must(DeriveWalletMnemonic(kSecret, "", 27, 0)), kWallet27);
    EXPECT_EQ(must(DeriveWalletMnemonic(kSecret, "", 9, 2)), kWallet9Stretch2);
    EXPECT_EQ(must(DeriveIdentityMnemonic(kSecret, "", 7)), kIdentity7);
    EXPECT_EQ(must(DeriveBaseIdentityMnemonic(kSecret, "")), kBaseIdentity);
}

TEST(MnemonicEngine, NfkdEquivalentSecretsGiveTheSameWords) {
    // Only the decomposed spelling is derived here, and the expected value came from the
    // precomposed one.
    EXPECT_EQ(must(DeriveWalletMnemonic(kSecretDecomposed, "", 9, 2)), kWallet9Stretch2);
}

TEST(MnemonicEngine, EveryInputSeparatesTheResult) {
    // A single space as passphrase, or the next identity index, must change the whole mnemonic.
    EXPECT_TRUE(unrelated(must(DeriveWalletMnemonic(kSecret, " ", 9, 2)), kWallet9Stretch2))
        << "passphrase \"\" vs \" \"";
    EXPECT_TRUE(unrelated(must(DeriveIdentityMnemonic(kSecret, "", 8)), kIdentity7)) << "index 7 vs 8";
    // 9 words are not the start of 27: the count is part of the salt text.
    EXPECT_TRUE(unrelated(kWallet9Stretch2, kWallet27)) << "9 vs 27 words";
}

TEST(MnemonicEngine, RefusesBadArgumentsWithExactMessages) {
    struct Case {
        Result<std::string> result;
        std::string message;
    };
    // Identity indexes must lie in 1 to 999, and secrets need 8 characters that are not all
    // digits. Negative word counts are refused both by the public entry points and by
    // deriveMnemonicWithContext directly.
    const Case cases[] = {
        {DeriveIdentityMnemonic(kSecret, "", 0), "invalid identity index: 0 (must be 1-999)"},
        {DeriveIdentityMnemonic(kSecret, "", 1000), "invalid identity index: 1000 (must be 1-999)"},
        {DeriveIdentityMnemonic("short", "", 5), "secret must be at least 8 characters"},
        {DeriveBaseIdentityMnemonic("12345678", ""),
         "secret cannot be numbers only - please include letters or symbols"},
        {DeriveWalletMnemonic(kSecret, "", -1, 0), "invalid word count: -1 (must not be negative)"},
        {deriveMnemonicWithContext(kSecret, "", -27, 0, "X"), "invalid word count: -27 (must not be negative)"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().message, c.message);
    }
}

TEST(MnemonicEngine, TooManyWordsFailInTheExpansion) {
    // The engine does not cap word counts itself. 2041 words need 4 bytes each, 8164 bytes, which
    // is over HKDF's limit of 255 blocks of a 32-byte hash, 8160.
    auto result = DeriveWalletMnemonic(kSecret, "", 2041, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "entropy expansion failed: hkdf expansion failed: hkdf: requested length 8164 exceeds limit 8160");
}

TEST(ExpandEntropy, RefusesNegativeCountsBeforeAnyWork) {
    // The salt's content does not matter here, because the negative count is refused first.
    const crypto::ByteArray<32> salt{};
    auto result = expandEntropy(kSecret, "", salt, -1, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid word count: -1 (must not be negative)");
}

TEST(DerivationSalt, BindsEveryInputAndNormalises) {
    // The salt changes with the passphrase, the word count, the fourth argument and the context
    // string, but not between NFKD-equal secrets.
    const auto base = must(deriveDerivationSalt(kSecret, "", 27, 0, "ctx"));
    EXPECT_EQ(must(deriveDerivationSalt(kSecretDecomposed, "", 27, 0, "ctx")), base);
    EXPECT_NE(must(deriveDerivationSalt(kSecret, " ", 27, 0, "ctx")), base);
    EXPECT_NE(must(deriveDerivationSalt(kSecret, "", 9, 0, "ctx")), base);
    EXPECT_NE(must(deriveDerivationSalt(kSecret, "", 27, 1, "ctx")), base);
    EXPECT_NE(must(deriveDerivationSalt(kSecret, "", 27, 0, "ctx2")), base);
}

TEST(StretchEntropy, OneIterationIsSha256OfDataAndZeroCounter) {
    crypto::Bytes data(64);
    // Bytes i*7+1 give a non-uniform input. One iteration is the SHA-256 of the data followed by a
    // four-byte zero counter.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    crypto::Bytes withCounter = data;
    withCounter.insert(withCounter.end(), {0, 0, 0, 0});
    const auto expected = crypto::sha256(withCounter);

    const auto stretched = stretchEntropy(data, 1);
    EXPECT_EQ(crypto::Bytes(stretched.begin(), stretched.end()), crypto::Bytes(expected.begin(), expected.end()));
}

TEST(StretchEntropy, CountsIterationsBigEndianAndKeepsShortInputsShort) {
    const crypto::Bytes data(64, 0xAB);
    const auto once = stretchEntropy(data, 1);
    // The second iteration hashes the first digest with counter 1 in big-endian order, so each
    // round after the first hashes only the previous digest.
    const auto second = crypto::sha256({once.view(), crypto::ByteView(std::array<std::uint8_t, 4>{0, 0, 0, 1})});
    const auto twice = stretchEntropy(data, 2);
    EXPECT_EQ(crypto::Bytes(twice.begin(), twice.end()), crypto::Bytes(second.begin(), second.end()));

    // Input shorter than a digest keeps its length.
    const crypto::Bytes shortData(16, 0x01);
    // A 16-byte input keeps its 16-byte length after three iterations.
    EXPECT_EQ(stretchEntropy(shortData, 3).size(), 16u);
    // No iterations: unchanged.
    for (int iterations : {0, -5}) {
        const auto same = stretchEntropy(data, iterations);
        EXPECT_EQ(crypto::Bytes(same.begin(), same.end()), data);
    }
}

TEST(GenerateWordsFromEntropy, MixesThePositionIntoEachWord) {
    const auto& list = wordlists::FingerprintWords();
    // All-zero entropy: word i is list[(i * 0x9E3779B1 mod 2^32) mod 2048].
    const crypto::Bytes zeros(16, 0);
    // Each word reads 4 bytes, so 16 bytes cover exactly 4 words.
    const auto words = must(generateWordsFromEntropy(zeros, 4));
    ASSERT_EQ(words.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(words[i], list[(i * 0x9E3779B1u) % 2048]) << i;
    }
    // Value read big-endian: 0x00000005 at offset 0 gives list[5].
    const crypto::Bytes five{0, 0, 0, 5, 0xFF};
    // The fifth byte goes unused for one word. At position 0 the mixed-in term is 0, so the value
    // 5 picks list[5].
    EXPECT_EQ(must(generateWordsFromEntropy(five, 1)), std::vector<std::string>{list[5]});
    // The XOR happens before the modulo, in 32 bits: 0xFFFFFFFF ^ m.
    const crypto::Bytes ones(8, 0xFF);
    const auto w = must(generateWordsFromEntropy(ones, 2));
    // Word 1 reads 0xFFFFFFFF from bytes 4 to 7 and XORs it with the position term for 1 before
    // reducing to an index.
    EXPECT_EQ(w[1], list[(0xFFFFFFFFu ^ 0x9E3779B1u) % 2048]);
}

TEST(GenerateWordsFromEntropy, RefusesShortEntropyAndNegativeCounts) {
    const crypto::Bytes seven(7, 1);
    // Two words need 8 bytes, and 7 is one short.
    auto shortResult = generateWordsFromEntropy(seven, 2);
    ASSERT_FALSE(shortResult);
    EXPECT_EQ(shortResult.error().message, "insufficient entropy: need 8 bytes, have 7");

    // With the same short entropy, the error names the negative count, so the count is checked
    // before the length.
    auto negative = generateWordsFromEntropy(seven, -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message, "invalid word count: -1 (must not be negative)");

    // Zero words from empty entropy is an empty list, not an error.
    EXPECT_TRUE(must(generateWordsFromEntropy({}, 0)).empty());
}

TEST(ValidWordCounts, ListsBothModes) {
    const auto& table = ValidWordCounts();
    // zuv41 counts are the multiples of 9 from 9 to 99, and bip39 allows only 12 and 24.
    EXPECT_EQ(table.at("zuv41"), (std::vector<int>{9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99}));
    EXPECT_EQ(table.at("bip39"), (std::vector<int>{12, 24}));
    EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace zuv41::core
