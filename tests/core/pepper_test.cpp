/*
 * Checks pepper derivation from a master secret and passphrase, and knock words derived from a
 * pepper and an identifier. DerivePepper's output is compared once with a fixed hex value. That
 * value is then decoded and reused, so the knock-word tests avoid the costly derivation.
 * DeriveKnockWords, which runs both steps, must give the same words as DeriveKnockWordsFromPepper.
 * The tests also fix the order of argument checks, the wrapped error messages, and that the
 * consuming variant zeroes its pepper buffer on success and failure alike.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/pepper.hpp"
#include "crypto/text.hpp"
#include "tests/core/test_support.hpp"

namespace zuv41::core {
namespace {

using testing_support::must;

const std::string kSecret = "Cr\u00e8me br\u00fbl\u00e9e 2024";
// The same text with accents as separate combining marks; it must give the same pepper, so the
// secret is normalised before use.
const std::string kSecretDecomposed = "Cre\u0300me bru\u0302le\u0301e 2024";

// The pepper of kSecret with passphrase "pp", computed independently
// (Python and libargon2). Each derivation costs a 64 MiB Argon2id run, so
// tests that only need a pepper use this value.
const std::string kPepperHex = "d45ee95aa21ca87df669cf5f278ffa48917ff81680dda21dab299f2c48c59a77";

// 64 hex digits, giving the 32 bytes the knock-word functions require.
crypto::Bytes pepperPp() { return *crypto::hexDecode(kPepperHex); }

TEST(DerivePepper, MatchesKnownValueAndNormalises) {
    EXPECT_EQ(crypto::hexEncode(must(DerivePepper(kSecret, "pp"))), kPepperHex);
    EXPECT_EQ(crypto::hexEncode(must(DerivePepper(kSecretDecomposed, "pp"))), kPepperHex);
}

TEST(DerivePepper, PassphraseChangesThePepperNotTheSalt) {
    EXPECT_NE(crypto::hexEncode(must(DerivePepper(kSecret, "pq"))), kPepperHex);
    // The salt depends on the secret but not on the passphrase: two passphrases share one salt,
    // while one extra character in the secret gives another.
    EXPECT_EQ(must(derivePepperSalt(kSecret, "pp")), must(derivePepperSalt(kSecret, "other")));
    EXPECT_NE(must(derivePepperSalt(kSecret, "")), must(derivePepperSalt(kSecret + "x", "")));
}

TEST(DerivePepper, RefusesBadSecrets) {
    auto result = DerivePepper("12345678", "");
    ASSERT_FALSE(result);
    // Validation messages come back prefixed with "invalid master secret:", and DeriveKnockWords
    // adds "failed to derive pepper:" in front of that.
    EXPECT_EQ(result.error().message,
              "invalid master secret: secret cannot be numbers only - please include letters or symbols");
    auto knock = DeriveKnockWords("short", "", "alice", 12);
    ASSERT_FALSE(knock);
    EXPECT_EQ(knock.error().message, "failed to derive pepper: invalid master secret: secret must be at least 8 characters");
}

TEST(KnockWords, MatchKnownValuesAndBindTheIdentifier) {
    const std::vector<std::string> expected = {"onion", "shoulder", "acid",  "soup",   "gaze",  "glory",
                                               "remember", "outer", "enemy", "ripple", "armed", "innocent"};
    EXPECT_EQ(must(DeriveKnockWordsFromPepper(pepperPp(), "alice", 12)), expected);
    EXPECT_EQ(must(DeriveKnockWords(kSecret, "pp", "alice", 12)), expected);
    EXPECT_NE(must(DeriveKnockWordsFromPepper(pepperPp(), "bob", 12)), expected);
}

TEST(KnockWords, FewerWordsAreAPrefix) {
    const auto twelve = must(DeriveKnockWordsFromPepper(pepperPp(), "alice", 12));
    const auto six = must(DeriveKnockWordsFromPepper(pepperPp(), "alice", 6));
    // A shorter request returns the first words of a longer one, so the count does not alter
    // earlier words.
    EXPECT_EQ(six, std::vector<std::string>(twelve.begin(), twelve.begin() + 6));
    EXPECT_EQ(must(DeriveKnockWordsFromPepper(pepperPp(), "alice", 24)).size(), 24u);
}

TEST(KnockWords, ChecksPepperBeforeCount) {
    const crypto::Bytes pepper31(31, 7);
    const crypto::Bytes pepper32(32, 7);
    struct Case {
        crypto::Bytes pepper;
        int count;
        std::string message;
    };
    // Empty or wrong-length peppers report the pepper error even with a bad count, so the pepper
    // is checked first; only even counts from 6 to 24 pass.
    const Case cases[] = {
        {{}, 12, "pepper is empty"},
        {{}, 5, "pepper is empty"},
        {pepper31, 12, "pepper must be 32 bytes for HMAC-SHA256, got 31"},
        {pepper31, 5, "pepper must be 32 bytes for HMAC-SHA256, got 31"},
        {crypto::Bytes(33, 7), 12, "pepper must be 32 bytes for HMAC-SHA256, got 33"},
        {pepper32, 5, "word count must be even between 6 and 24"},
        {pepper32, 7, "word count must be even between 6 and 24"},
        {pepper32, 25, "word count must be even between 6 and 24"},
        {pepper32, 26, "word count must be even between 6 and 24"},
        {pepper32, 4, "word count must be even between 6 and 24"},
        {pepper32, -6, "word count must be even between 6 and 24"},
    };
    for (const auto& c : cases) {
        auto result = DeriveKnockWordsFromPepper(c.pepper, "alice", c.count);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST(KnockWords, PepperIsWipedWhateverTheResult) {
    for (int count : {12, 5}) {
        crypto::Bytes pepper = pepperPp();
        // Count 5 fails and 12 succeeds, yet both leave all 32 bytes zeroed without resizing the
        // buffer.
        auto result = knockWordsConsumingPepper(pepper, "alice", count);
        EXPECT_EQ(static_cast<bool>(result), count == 12);
        EXPECT_TRUE(std::all_of(pepper.begin(), pepper.end(), [](std::uint8_t b) { return b == 0; }))
            << "count " << count;
        EXPECT_EQ(pepper.size(), 32u);
    }
}

}  // namespace
}  // namespace zuv41::core
