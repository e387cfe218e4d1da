/*
 * Tests IdentityFlag, which parses text such as "user 5" or "device 1234" into a Type string and
 * an integer Value, and formats them back with String(). Set returns a result whose error carries
 * a message. The table test pins every message text exactly and checks that a refused Set on a
 * fresh flag leaves Type empty and Value 0. A later test shows that a refused Set also keeps
 * whatever an earlier successful Set stored.
 */
#include "cmd/zuv41/identity_flag.hpp"

#include <gtest/gtest.h>

namespace zuv41::entry {
namespace {

constexpr const char* kFormat = "identity must be in format: user <1-999> or device <1000-9999999>";
constexpr const char* kUserRange = "user identity must be between 1 and 999";
constexpr const char* kDeviceRange = "device identity must be between 1000 and 9999999";
constexpr const char* kType = "identity type must be 'user' or 'device'";

// One table row: the input to Set, the exact error message expected or none, and the Type and
// Value the flag must hold afterwards. Refused rows expect the default empty type and 0.
struct SetCase {
    const char* text;
    const char* error;  // nullptr: accepted
    const char* type;
    std::int64_t value;
};

TEST(IdentityFlag, SetTable) {
    // Leading zeros, a plus sign, extra surrounding whitespace, tabs and the no-break space are
    // accepted. Anything other than two words gives the format error, and a non-decimal number
    // gives the value error. The type word is matched case-sensitively, so "User" is refused.
    const SetCase cases[] = {
        {"user 1", nullptr, "user", 1},
        {"user 999", nullptr, "user", 999},
        {"user 005", nullptr, "user", 5},
        {"user +7", nullptr, "user", 7},
        {"  user   5  ", nullptr, "user", 5},
        {"user\t42", nullptr, "user", 42},
        {"user\u00a08", nullptr, "user", 8},  // no-break space separates too
        {"device 1000", nullptr, "device", 1000},
        {"device 9999999", nullptr, "device", 9999999},
        {"user 0", kUserRange, "", 0},
        {"user 1000", kUserRange, "", 0},
        {"user -5", kUserRange, "", 0},
        {"device 999", kDeviceRange, "", 0},
        {"device 10000000", kDeviceRange, "", 0},
        {"user", kFormat, "", 0},
        {"", kFormat, "", 0},
        {"   ", kFormat, "", 0},
        {"user 5 6", kFormat, "", 0},
        {"user abc", "invalid identity value: abc", "", 0},
        {"user 0x10", "invalid identity value: 0x10", "", 0},
        {"user 1_0", "invalid identity value: 1_0", "", 0},
        {"user +-5", "invalid identity value: +-5", "", 0},
        {"user 99999999999999999999", "invalid identity value: 99999999999999999999", "", 0},
        {"admin 5", kType, "", 0},
        {"User 5", kType, "", 0},
        {"admin abc", "invalid identity value: abc", "", 0},  // the number is checked first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh flag for each row, so refused rows can check that nothing was written to it.
        IdentityFlag flag;
        auto st = flag.Set(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(st.has_value()) << st.error().message;
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().message, c.error);
        }
        EXPECT_EQ(flag.Type, c.type);
        EXPECT_EQ(flag.Value, c.value);
    }
}

TEST(IdentityFlag, FailedSetKeepsEarlierValue) {
    IdentityFlag flag;
    // "user 0" fails the range check after "device 4321" was stored, and the fields must still
    // hold the device values.
    ASSERT_TRUE(flag.Set("device 4321"));
    EXPECT_FALSE(flag.Set("user 0"));
    EXPECT_EQ(flag.Type, "device");
    EXPECT_EQ(flag.Value, 4321);
}

TEST(IdentityFlag, StringForms) {
    // String pads the value to three digits for users and seven for devices, e.g. 5 becomes 005
    // and 1234 becomes 0001234.
    EXPECT_EQ((IdentityFlag{"user", 5}).String(), "user 005");
    EXPECT_EQ((IdentityFlag{"user", 999}).String(), "user 999");
    EXPECT_EQ((IdentityFlag{"device", 1234}).String(), "device 0001234");
    EXPECT_EQ((IdentityFlag{"device", 9999999}).String(), "device 9999999");
}

}  // namespace
}  // namespace zuv41::entry
