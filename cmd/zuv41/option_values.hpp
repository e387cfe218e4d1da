#pragma once
// Readers for option values: integers written like source-code literals,
// booleans, and time intervals such as "90s" or "1h30m".
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zuv41::entry {

// An integer read like a literal of source code.
struct IntegerError {
    enum Kind { Syntax, Range } kind;
};

// Optional sign, then decimal, "0x"/"0X" hexadecimal, "0o"/"0O" or a lone
// leading "0" octal, "0b"/"0B" binary. Underscores only between digits or
// directly after the base prefix. The value must fit in signed 64 bits.
std::expected<std::int64_t, IntegerError> readInteger(std::string_view text);

// "1", "0", "t", "f", "T", "F", "true", "false", "TRUE", "FALSE", "True", "False".
std::optional<bool> readBoolean(std::string_view text);

// An optional sign, then a sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h");
// "0" alone is zero. Nothing when unreadable or out of range.
std::optional<std::chrono::nanoseconds> readInterval(std::string_view text);

// The interval in the form readInterval reads: "1h0m0s", "1m30s", "1.5s",
// "300ms", "0s".
std::string formatInterval(std::chrono::nanoseconds interval);

}  // namespace zuv41::entry
