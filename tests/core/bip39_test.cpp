/*
 * Tests the BIP39 mnemonic code against the standard English test vectors and fixed known outputs.
 * It covers deriving a mnemonic from raw entropy or from a secret and passphrase, checking a
 * mnemonic's checksum, and looking up words. The debug-output setting is global, so DebugGuard
 * sets it for one test and restores it on exit. Two tests capture stdout to pin exactly what the
 * debug trace prints, and that nothing prints without it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/bip39.hpp"
#include "core/integrity.hpp"
#include "core/settings.hpp"
#include "crypto/text.hpp"
#include "tests/core/test_support.hpp"

namespace zuv41::core {
namespace {

using testing_support::must;
using testing_support::splitWords;

// One test vector: entropy in hex and its expected mnemonic.
struct Vector {
    std::string entropy;
    std::string mnemonic;
};

// Reads the vectors from a JSON array in the directory named by ZUV41_VECTORS_DIR. A missing file
// records a failure and returns an empty list, which StandardVectors then rejects.
std::vector<Vector> loadVectors() {
    std::ifstream in(ZUV41_VECTORS_DIR "/bip39-english.json");
    EXPECT_TRUE(in) << "missing vectors file";
    std::vector<Vector> out;
    if (!in) return out;
    for (const auto& v : nlohmann::json::parse(in)) {
        out.push_back({v.at("entropy").get<std::string>(), v.at("mnemonic").get<std::string>()});
    }
    return out;
}

// ASCII upper-casing, used to show that the checksum check ignores case.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Restores the shared debugOutput flag in its destructor, so the earlier value comes back even
// when an assertion ends the test early.
class DebugGuard {
public:
    explicit DebugGuard(bool on) : saved_(settings().debugOutput) { settings().debugOutput = on; }
    ~DebugGuard() { settings().debugOutput = saved_; }

private:
    bool saved_;
};

TEST(BIP39, StandardVectors) {
    const auto vectors = loadVectors();
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.entropy);
        const auto entropy = *crypto::hexDecode(v.entropy);
        // 16 bytes of entropy give 12 words and 32 bytes give 24, the only two sizes the vectors
        // hold.
        const int count = entropy.size() == 16 ? 12 : 24;
        ASSERT_TRUE(entropy.size() == 16 || entropy.size() == 32);
        EXPECT_EQ(must(DeriveBIP39MnemonicFromEntropy(entropy, count)), v.mnemonic);
        EXPECT_TRUE(VerifyBIP39Checksum(splitWords(v.mnemonic)));
        EXPECT_TRUE(VerifyBIP39Checksum(splitWords(upper(v.mnemonic))));
    }
}

TEST(BIP39, ChecksumRejectsAlteredAndMalformedMnemonics) {
    // Same entropy, checksum 0 instead of 3.
    auto altered = splitWords("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                              "abandon abandon");
    // With twelve "abandon" the last word carries the wrong checksum bits, and "about" carries the
    // right ones.
    EXPECT_FALSE(VerifyBIP39Checksum(altered));
    altered.back() = "about";
    EXPECT_TRUE(VerifyBIP39Checksum(altered));

    auto unknownWord = altered;
    unknownWord[3] = "abandonx";
    // An unknown word, an eleven-word list and an empty list all return false rather than
    // erroring.
    EXPECT_FALSE(VerifyBIP39Checksum(unknownWord));
    EXPECT_FALSE(VerifyBIP39Checksum(std::vector<std::string>(altered.begin(), altered.end() - 1)));
    EXPECT_FALSE(VerifyBIP39Checksum({}));
    // 24 words compare the whole checksum byte.
    auto twentyFour = splitWords("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
                                 "zoo zoo zoo vote");
    EXPECT_TRUE(VerifyBIP39Checksum(twentyFour));
    // Changing only the last word changes the compared checksum bits, so the check fails.
    twentyFour.back() = "void";
    EXPECT_FALSE(VerifyBIP39Checksum(twentyFour));
}

TEST(BIP39, FromEntropyCutsLongInputAndExpandsShortInput) {
    // The "wallet" proof of "correct horse battery staple".
    const auto proof = *crypto::hexDecode("bdc8d41ce3b9e6d4fc5ef38c53ffd9b3931e04ab6493ccf05033f45d236f9e28");
    // The 24-word form uses all 32 bytes and the 12-word form uses the first 16, so both share
    // their first eleven words. The twelfth differs because it holds checksum bits in one form and
    // entropy bits in the other.
    const auto twentyFour = must(DeriveBIP39MnemonicFromEntropy(proof, 24));
    const auto twelve = must(DeriveBIP39MnemonicFromEntropy(proof, 12));
    EXPECT_EQ(twentyFour,
              "saddle effort already shuffle oyster heavy vapor taxi middle paper wait grunt cradle across pulse "
              "mystery smooth little artefact trim split result judge arch");
    EXPECT_EQ(twelve, "saddle effort already shuffle oyster heavy vapor taxi middle paper wait guitar");

    // Proofs sharing their first 16 bytes share the 12-word mnemonic.
    auto other = proof;
    // Flipping the last byte changes only bytes that the 12-word form ignores.
    other[31] ^= 0xFF;
    EXPECT_EQ(must(DeriveBIP39MnemonicFromEntropy(other, 12)), twelve);

    // Fewer bytes than needed: SHAKE256 of all of them.
    crypto::Bytes shortEntropy(10);
    for (std::size_t i = 0; i < shortEntropy.size(); ++i) shortEntropy[i] = static_cast<std::uint8_t>(i);
    // 10 bytes are too few for 12 words, so they are expanded first, and the result must still
    // carry a valid checksum.
    const auto expanded = must(DeriveBIP39MnemonicFromEntropy(shortEntropy, 12));
    EXPECT_EQ(expanded, "barely receive load vocal sign list patrol phone obey oil sting artist");
    EXPECT_TRUE(VerifyBIP39Checksum(splitWords(expanded)));
}

TEST(BIP39, FromSecretMatchesKnownValues) {
    const std::string secret = "Cr\u00e8me br\u00fbl\u00e9e 2024";
    const std::string decomposed = "Cre\u0300me bru\u0302le\u0301e 2024";
    // The precomposed and decomposed spellings give mnemonics that agree on their first eleven
    // words, so both spellings lead to the same entropy.
    EXPECT_EQ(must(DeriveBIP39Mnemonic(secret, "pass phrase", 12)),
              "argue define quality glide style enhance talk math extra soft present unknown");
    EXPECT_EQ(must(DeriveBIP39Mnemonic(decomposed, "pass phrase", 24)),
              "argue define quality glide style enhance talk math extra soft present undo column copper grape "
              "soul tattoo someone donor design clump foam drive history");
}

TEST(BIP39, RefusesOtherWordCounts) {
    // Both entry points accept only 12 and 24, with the same message. Other standard lengths such
    // as 15, 18 and 21 are refused too.
    for (int count : {-1, 0, 9, 15, 18, 21, 27}) {
        const std::string message = "invalid BIP39 word count: " + std::to_string(count) + " (must be 12 or 24)";
        auto fromSecret = DeriveBIP39Mnemonic("a good secret", "", count);
        ASSERT_FALSE(fromSecret);
        EXPECT_EQ(fromSecret.error().message, message);
        auto fromEntropy = DeriveBIP39MnemonicFromEntropy(crypto::Bytes(32, 1), count);
        ASSERT_FALSE(fromEntropy);
        EXPECT_EQ(fromEntropy.error().message, message);
    }
}

TEST(BIP39, ConvertToWordsNeedsEnoughData) {
    // 16 bytes are one short of the 17 this needs for 12 words, and a negative count is refused as
    // well.
    auto result = convertToBIP39Words(crypto::Bytes(16, 0), 12);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "insufficient entropy: need 17 bytes, have 16");
    auto negative = convertToBIP39Words(crypto::Bytes(17, 0), -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message, "invalid word count: -1 (must not be negative)");
}

TEST(BIP39, DebugTraceShowsSizesButNoBytes) {
    // The gate prints its own lines on its first load; get that done first.
    ASSERT_TRUE(EnsureWordlistLoaded());
    DebugGuard debug(true);
    ::testing::internal::CaptureStdout();
    const auto mnemonic = DeriveBIP39Mnemonic("a good secret", "", 12);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(mnemonic) << mnemonic.error().message;
    // The trace shows only counts: 12 words, 16 entropy bytes and 4 checksum bits, with no entropy
    // or words.
    EXPECT_EQ(out, "\n=== BIP39 DERIVATION DEBUG ===\nWord count: 12\nEntropy bytes: 16\nChecksum bits: 4\n");

    ::testing::internal::CaptureStdout();
    // A two-word list fails on its count. Positions in the trace count from 1, so "Nope", the
    // eleventh word, is reported at position 11.
    EXPECT_FALSE(VerifyBIP39Checksum(splitWords("Zoo abandon")));
    EXPECT_FALSE(VerifyBIP39Checksum(splitWords("abandon abandon abandon abandon abandon abandon abandon abandon "
                                                "abandon abandon Nope about")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[DEBUG] Invalid word count for BIP39 checksum: 2\n"
              "[DEBUG] Word not in wordlist at position 11: Nope\n");
}

TEST(BIP39, QuietWithoutDebug) {
    DebugGuard debug(false);
    ::testing::internal::CaptureStdout();
    // Without debug output, a derivation and a failed check print nothing.
    EXPECT_TRUE(DeriveBIP39Mnemonic("a good secret", "", 24));
    EXPECT_FALSE(VerifyBIP39Checksum(splitWords("zoo")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(IsValidWord, MatchesListWordsInAnyCase) {
    // Lookup ignores case, and empty text and invalid UTF-8 never match.
    EXPECT_TRUE(IsValidWord("abandon"));
    EXPECT_TRUE(IsValidWord("Abandon"));
    EXPECT_TRUE(IsValidWord("ZOO"));
    EXPECT_FALSE(IsValidWord("abandonx"));
    EXPECT_FALSE(IsValidWord(""));
    EXPECT_FALSE(IsValidWord("aband\xff"));
    // The Kelvin sign lower-cases to "k" (simple case mapping).
    EXPECT_TRUE(IsValidWord("\xe2\x84\xaaite"));
}

}  // namespace
}  // namespace zuv41::core
