/*
 * Tests the option value readers: readInteger for signed 64-bit literals, readBoolean for flag
 * spellings, and readInterval with formatInterval for durations in nanoseconds. readInteger
 * reports a failure with an IntegerError whose kind separates bad syntax from out-of-range values.
 * readBoolean and readInterval return an empty optional instead. The last test checks that each
 * formatted interval reads back to the same value, tying the two interval functions together.
 */
#include "cmd/zuv41/option_values.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace zuv41::entry {
namespace {

using namespace std::chrono_literals;

TEST(ReadInteger, AcceptedLiterals) {
    // The prefixes 0x, 0o and 0b are case-insensitive, and a bare leading 0 also means octal, so
    // 017 is 15. A single underscore may follow a prefix or sit between digits. Both int64 limits
    // are reached exactly, including the minimum written in hex after a minus sign.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"0", 0},
        {"-0", 0},
        {"00", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"0x1F", 31},
        {"0X1f", 31},
        {"-0x10", -16},
        {"0o17", 15},
        {"0O17", 15},
        {"017", 15},
        {"-017", -15},
        {"0b101", 5},
        {"0B101", 5},
        {"1_000", 1000},
        {"1_0_0", 100},
        {"0x_1F", 31},
        {"0b_1_0", 2},
        {"0_17", 15},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
        {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        auto got = readInteger(text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, value);
    }
}

TEST(ReadInteger, RefusedLiterals) {
    // Syntax errors: empty or sign-only text, digits invalid for the base such as 08, leading,
    // trailing or doubled underscores, surrounding whitespace, decimal points, exponents and
    // non-ASCII digits.
    const char* syntax[] = {"",    "-",   "+",    "abc", "0x",  "0b",   "0o",   "08",   "0b2", "0o8",
                            "0xg", "_1",  "1_",   "1__2", "0x_", "0_",  "_0x1", "-_1", "1.5", " 1",
                            "1 ",  "--1", "+-1",  "1e3", "0x1_", "12a", "0b1__0", "٣"};
    for (const char* text : syntax) {
        SCOPED_TRACE(text);
        auto got = readInteger(text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, IntegerError::Syntax);
    }
    // Range errors: well-formed literals one past either int64 limit or far beyond it.
    const char* range[] = {"9223372036854775808", "-9223372036854775809", "0x8000000000000000",
                           "99999999999999999999999", "0xffffffffffffffffff"};
    for (const char* text : range) {
        SCOPED_TRACE(text);
        auto got = readInteger(text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, IntegerError::Range);
    }
}

TEST(ReadBoolean, Spellings) {
    // Only these exact spellings are accepted, so mixed case such as tRUE, words such as yes or
    // on, and padded text are refused.
    for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(readBoolean(yes), true) << yes;
    for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(readBoolean(no), false) << no;
    for (const char* bad : {"", "yes", "no", "on", "tRUE", "2", " true"}) EXPECT_EQ(readBoolean(bad), std::nullopt) << bad;
}

TEST(ReadInterval, AcceptedIntervals) {
    // Units are h, m, s, ms, us (also written with either micro sign) and ns, with optional
    // fractions and a sign, and a bare 0 needs no unit. Fractions are carried to the nanosecond,
    // e.g. 1.5h is 90 minutes. The nanosecond limits are reached exactly.
    const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
        {"0", 0ns},
        {"-0", 0ns},
        {"0s", 0ns},
        {"90s", 90s},
        {"1h30m", 90min},
        {"1.5h", 90min},
        {"300ms", 300ms},
        {"1h0m0s", 1h},
        {"2us", 2us},
        {"2\u00b5s", 2us},
        {"2\u03bcs", 2us},
        {"3ns", 3ns},
        {".5s", 500ms},
        {"1.s", 1s},
        {"+5m", 5min},
        {"-5m", -5min},
        {"1m30s500ms", 90500ms},
        {"1.000000001s", 1000000001ns},
        {"0.1234567891234567891234h", 444444440844ns},
        {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
        {"-2562047h47m16.854775808s", std::chrono::nanoseconds::min()},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        auto got = readInterval(text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->count(), value.count());
    }
}

TEST(ReadInterval, RefusedIntervals) {
    // Refused: a number other than 0 without a unit, a trailing bare number as in 1h30, unknown or
    // capitalised units, spaces, underscores and one nanosecond past the maximum. d is not a unit
    // either.
    const char* cases[] = {"",      "abc",  "1",     "10",    "s",    "1x",     "1h30",   ".s",   "1.5.5s",
                           "1 s",   " 1s",  "--1s",  "+-1s",  "1hh",  "1sec",   "1_0s",   "-",    "1S",
                           "2562047h47m16.854775808s", "9223372036854775808ns", "99999999999999999999h",
                           "106751d"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(readInterval(text), std::nullopt);
    }
}

TEST(FormatInterval, Forms) {
    // Output uses hours, minutes and seconds with a fractional second, and switches to ms, µs or
    // ns below one second. Whole hours still print 0m0s, as in 1h0m0s.
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {0ns, "0s"},         {1h, "1h0m0s"},     {90s, "1m30s"},      {1500ms, "1.5s"},
        {300ms, "300ms"},    {999ns, "999ns"},   {1500ns, "1.5\u00b5s"}, {-90s, "-1m30s"},
        {3601s, "1h0m1s"},   {59s, "59s"},       {1000000001ns, "1.000000001s"},
        {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(formatInterval(value), text);
        EXPECT_EQ(readInterval(text), value) << text;  // the form reads back
    }
}

}  // namespace
}  // namespace zuv41::entry
