#include <gtest/gtest.h>

#include <string>

#include "core/secret.hpp"

namespace zuv41::core {
namespace {

struct SecretCase {
    std::string name;
    std::string secret;
    std::string error;  // empty: accepted
};

class ValidateSecretTest : public ::testing::TestWithParam<SecretCase> {};

constexpr const char* kTooShort = "secret must be at least 8 characters";
constexpr const char* kDigitsOnly = "secret cannot be numbers only - please include letters or symbols";

TEST_P(ValidateSecretTest, AppliesTheRule) {
    const auto& c = GetParam();
    auto result = ValidateSecret(c.secret);
    if (c.error.empty()) {
        EXPECT_TRUE(result) << result.error().message;
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidateSecretTest,
    ::testing::Values(SecretCase{"Empty", "", kTooShort},
                      // The length is tested first, even for digits only.
                      SecretCase{"SevenDigits", "1234567", kTooShort},
                      SecretCase{"EightDigits", "12345678", kDigitsOnly},
                      SecretCase{"ManyDigits", std::string(100, '9'), kDigitsOnly},
                      SecretCase{"SevenDigitsAndLetter", "1234567a", ""},
                      SecretCase{"LetterFirst", "a1234567", ""},
                      SecretCase{"DigitsAndSpace", "1234 5678", ""},
                      // Bytes count, not characters: three 3-byte characters are 9 bytes.
                      SecretCase{"ThreeThreeByteCharacters", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", ""},
                      SecretCase{"TwoThreeByteCharacters", "\xe2\x82\xac\xe2\x82\xac", kTooShort},
                      // A byte that is not valid UTF-8 counts as a non-digit.
                      SecretCase{"InvalidUtf8", std::string("1234567") + '\xff', ""},
                      // Full-width digits are not ASCII digits.
                      SecretCase{"FullWidthDigits", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zuv41::core
