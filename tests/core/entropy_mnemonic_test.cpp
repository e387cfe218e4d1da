/*
 * Tests for DeriveMnemonicFromEntropy. They check fixed word lists for two known entropies and
 * that a longer mnemonic starts with the shorter one while every input byte still changes the
 * words. They also check that zero words gives an empty string, and that entropy under 32 bytes or
 * a negative count is refused with exact messages.
 */
#include <gtest/gtest.h>

#include "core/entropy_mnemonic.hpp"
#include "crypto/text.hpp"
#include "tests/core/test_support.hpp"

namespace zuv41::core {
namespace {

using testing_support::must;
using testing_support::splitWords;
using testing_support::unrelated;

// The "base" proof of "correct horse battery staple" with an empty passphrase.
crypto::Bytes baseProof() {
    // The dereference assumes the literal decodes. The 32 bytes it gives are exactly the minimum
    // length the refusal test below demands.
    return *crypto::hexDecode("33208b207bf03da94e2f675e8bca6b10f78151537e367a29baae15b9428c4503");
}

TEST(DeriveMnemonicFromEntropy, MatchesKnownValues) {
    EXPECT_EQ(must(DeriveMnemonicFromEntropy(baseProof(), 9)),
              "crack between notable huge fiction today task air time");
    const auto wallet = *crypto::hexDecode("bdc8d41ce3b9e6d4fc5ef38c53ffd9b3931e04ab6493ccf05033f45d236f9e28");
    EXPECT_EQ(must(DeriveMnemonicFromEntropy(wallet, 27)),
              "boil language poverty visa island scout fog elder sketch history clean pioneer tribe tired comfort "
              "nasty betray broccoli napkin cute focus autumn salad front carry now smile");
}

TEST(DeriveMnemonicFromEntropy, IsAStreamOverAllTheEntropy) {
    const auto nine = must(DeriveMnemonicFromEntropy(baseProof(), 9));
    const auto longer = splitWords(must(DeriveMnemonicFromEntropy(baseProof(), 27)));
    ASSERT_EQ(longer.size(), 27u);
    // The first nine of the 27 words equal the nine-word mnemonic, so the count only decides where
    // the word stream stops.
    EXPECT_EQ(std::vector<std::string>(longer.begin(), longer.begin() + 9), splitWords(nine));

    // Bytes beyond the first 32 count too.
    auto extended = baseProof();
    // One appended zero byte makes 33 bytes, and the nine words must then count as unrelated to
    // the 32-byte result, so the input is not cut to 32 bytes.
    extended.push_back(0);
    EXPECT_TRUE(unrelated(must(DeriveMnemonicFromEntropy(extended, 9)), nine));
}

TEST(DeriveMnemonicFromEntropy, ZeroWordsGiveAnEmptyMnemonic) {
    auto result = DeriveMnemonicFromEntropy(baseProof(), 0);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "");
}

TEST(DeriveMnemonicFromEntropy, RefusesShortEntropyAndNegativeCounts) {
    // 31 bytes is one short of the 32-byte minimum, so this is the boundary case.
    const crypto::Bytes short31(31, 0x11);
    auto tooShort = DeriveMnemonicFromEntropy(short31, 9);
    ASSERT_FALSE(tooShort);
    EXPECT_EQ(tooShort.error().message, "entropy too short: need at least 32 bytes");

    auto negative = DeriveMnemonicFromEntropy(baseProof(), -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message, "invalid word count: -1 (must not be negative)");
}

}  // namespace
}  // namespace zuv41::core
