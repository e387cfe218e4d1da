/*
 * Checks proof derivation and the mnemonic expansion built on it. proof() wraps deriveProofCLI so
 * that each test gets a plain string; on failure it reports the error and returns an empty string.
 * The tests pin fixed outputs and show that secret and passphrase are joined with nothing between
 * them. They also show that Unicode forms are not unified, and that getBaseMnemonicFromProof
 * accepts either hex case and reports short or malformed hex with the expected message prefix.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "cli/proof.hpp"
#include "core/entropy_mnemonic.hpp"
#include "crypto/text.hpp"

namespace zuv41::cli {
namespace {

std::string proof(std::string_view secret, std::string_view passphrase, std::string_view purpose) {
    auto result = deriveProofCLI(secret, passphrase, purpose);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : std::string();
}

// Expected values computed independently (PBKDF2-HMAC-SHA-256 in Python,
// salt "zuv41-<purpose>-v1"); the browser pages compute the same.
TEST(DeriveProofCLI, MatchesKnownValuesAndSeparatesPurposes) {
    const auto base = proof("correct horse battery staple", "", "base");
    const auto wallet = proof("correct horse battery staple", "", "wallet");
    // The same secret under two purposes gives different proofs, because the purpose is part of
    // the salt.
    EXPECT_EQ(base, "33208b207bf03da94e2f675e8bca6b10f78151537e367a29baae15b9428c4503");
    EXPECT_EQ(wallet, "bdc8d41ce3b9e6d4fc5ef38c53ffd9b3931e04ab6493ccf05033f45d236f9e28");
}

TEST(DeriveProofCLI, JoinsSecretAndPassphraseWithoutSeparator) {
    EXPECT_EQ(proof("correct horse", " battery staple", "base"),
              proof("correct horse battery staple", "", "base"));
}

TEST(DeriveProofCLI, DoesNotNormalise) {
    const std::string precomposed = "Cr\u00e8me br\u00fbl\u00e9e 2024";
    // Both strings render alike, but one uses precomposed letters and the other base letters plus
    // combining accents. Their bytes differ, so their proofs must differ too.
    const std::string decomposed = "Cre\u0300me bru\u0302le\u0301e 2024";
    EXPECT_NE(proof(precomposed, "", "base"), proof(decomposed, "", "base"));
}

TEST(GetBaseMnemonicFromProof, ExpandsNineWordsFromTheProofBytes) {
    const std::string hex = "33208b207bf03da94e2f675e8bca6b10f78151537e367a29baae15b9428c4503";
    auto mnemonic = getBaseMnemonicFromProof(hex);
    ASSERT_TRUE(mnemonic) << mnemonic.error().message;
    EXPECT_EQ(*mnemonic, "crack between notable huge fiction today task air time");

    // Upper-casing every hex digit must not change the words, so proof hex is decoded
    // case-insensitively.
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto fromUpper = getBaseMnemonicFromProof(upper);
    ASSERT_TRUE(fromUpper) << fromUpper.error().message;
    EXPECT_EQ(*fromUpper, *mnemonic);
}

TEST(GetBaseMnemonicFromProof, ReportsBadProofs) {
    struct Case {
        std::string proof;
        std::string message;
    };
    // 62 hex digits decode to 31 bytes, which passes hex decoding but fails the 32-byte entropy
    // minimum. An odd count (63) or a non-hex digit fails in decoding first, and hexDecode's own
    // message is reused so only the prefix is pinned. Empty input decodes to zero bytes and so
    // reaches the length check.
    const Case cases[] = {
        {std::string(62, 'a'), "failed to derive mnemonic: entropy too short: need at least 32 bytes"},
        {std::string(63, 'a'), "invalid proof hex: " + crypto::hexDecode(std::string(63, 'a')).error().message},
        {std::string(62, 'a') + "g1", "invalid proof hex: " + crypto::hexDecode(std::string(62, 'a') + "g1").error().message},
        {"", "failed to derive mnemonic: entropy too short: need at least 32 bytes"},
    };
    for (const auto& c : cases) {
        auto result = getBaseMnemonicFromProof(c.proof);
        ASSERT_FALSE(result) << c.proof;
        EXPECT_EQ(result.error().message, c.message);
    }
}

}  // namespace
}  // namespace zuv41::cli
