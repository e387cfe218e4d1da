/*
 * Table-driven checks of two reply parsers. scanLeadingInteger reads an optional sign and ASCII
 * decimal digits from the start of a reply into an int64, or gives nothing. numberFromReply gives
 * the default for an empty reply, the earlier value for an unreadable one, and the scanned number
 * otherwise. Each row is checked on its own, with the reply streamed into any failure message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cli/commands.hpp"

namespace zuv41::cli {
namespace {

TEST(ScanLeadingInteger, ReadsTheSignedDecimalTheReplyStartsWith) {
    struct Case {
        std::string reply;
        std::optional<std::int64_t> value;
    };
    // Scanning stops at the first non-digit, so "0x10" gives 0 and "1.5" gives 1. A value one past
    // either int64 limit gives nothing rather than wrapping, and so do a lone sign, a doubled sign
    // and a leading space.
    const Case cases[] = {
        {"5", 5},
        {"007", 7},
        {"+12", 12},
        {"-3", -3},
        {"-0", 0},
        {"42abc", 42},
        {"12 34", 12},
        {"1.5", 1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"abc", std::nullopt},
        {"x5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"--5", std::nullopt},
        {"+-5", std::nullopt},
        {" 5", std::nullopt},  // replies arrive trimmed
        {"0x10", 0},
        {"\u0665", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scanLeadingInteger(c.reply), c.value) << c.reply;
    }
}

TEST(NumberFromReply, EmptyGivesTheDefaultUnreadableKeepsTheEarlierValue) {
    struct Case {
        std::string reply;
        std::int64_t defaultValue;
        std::int64_t before;
        std::int64_t expected;
    };
    // With "abc", a before of 0 comes back as 0, not the default 1, so an unreadable reply yields
    // the default only when the default was already the value.
    const Case cases[] = {
        {"", 1, 0, 1},           // empty: the default, whatever came before
        {"", 1000, 1000, 1000},
        {"abc", 1, 1, 1},        // generate: the default stood before the scan
        {"abc", 1, 0, 0},        // identity, device, the flow's own prompt
        {"abc", 27, 27, 27},     // wallet
        {"0", 1, 1, 0},          // a readable 0 is taken
        {"-4", 27, 27, -4},
        {"12words", 24, 24, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numberFromReply(c.reply, c.defaultValue, c.before), c.expected)
            << "'" << c.reply << "' default " << c.defaultValue << " before " << c.before;
    }
}

}  // namespace
}  // namespace zuv41::cli
