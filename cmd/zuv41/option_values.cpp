/*
 * Parses option-value text into typed results and formats intervals back into text. readInteger
 * strips a sign and a base prefix, accumulates digits into an unsigned magnitude, and only then
 * checks it against the signed 64-bit range. readInterval does the same for a run of
 * number-and-unit pieces, summing nanoseconds under a cap of 2^63. formatInterval picks the
 * largest fitting unit, switching to seconds, minutes and hours from one second up, and writes
 * only unit names that readInterval accepts. readBoolean matches a fixed set of spellings.
 */
#include "cmd/zuv41/option_values.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace zuv41::entry {

namespace {

// Both readers build the magnitude as unsigned and compare it with this bound. A negative result
// can therefore reach INT64_MIN, while a positive one must stay one below it.
constexpr std::uint64_t kInt64Magnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The digit's value, or 99 for a character that is no digit in any base.
unsigned digitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    // Callers rely on 99 being above 16, the largest base, so the single `d >= base` test rejects
    // it.
    return 99;
}

}  // namespace

std::expected<std::int64_t, IntegerError> readInteger(std::string_view text) {
    // Built once and returned from every syntax failure below.
    const auto syntax = std::unexpected(IntegerError{IntegerError::Syntax});
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    bool prefixed = false;
    // A prefix needs a second character, so a lone "0" stays decimal zero. "017" takes the default
    // case: the 0 is dropped and "17" is read in base 8, giving 15; "08" fails because 8 is no
    // octal digit.
    if (text.size() >= 2 && text[0] == '0') {
        switch (text[1]) {
            case 'x': case 'X': base = 16; text.remove_prefix(2); prefixed = true; break;
            case 'o': case 'O': base = 8; text.remove_prefix(2); prefixed = true; break;
            case 'b': case 'B': base = 2; text.remove_prefix(2); prefixed = true; break;
            default: base = 8; text.remove_prefix(1); prefixed = true; break;
        }
    }

    std::uint64_t magnitude = 0;
    bool overflow = false;
    bool anyDigit = false;
    // What came last: the base prefix (or nothing), a digit or an underscore.
    enum { Start, Digit, Underscore } last = Start;
    for (char c : text) {
        if (c == '_') {
            // An underscore may not follow another one or open an unprefixed number. "1__0" and
            // "_1" fail, while "0x_ff" passes because the prefix counts as a start.
            if (last == Underscore || (last == Start && !prefixed)) return syntax;
            last = Underscore;
            continue;
        }
        unsigned d = digitValue(c);
        if (d >= base) return syntax;
        anyDigit = true;
        last = Digit;
        // Tests before multiplying: magnitude * base + d fits in 64 bits only while magnitude <=
        // (max - d) / base. The loop keeps scanning after an overflow, so a later bad character
        // still reports Syntax rather than Range.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            overflow = true;
        } else {
            magnitude = magnitude * base + d;
        }
    }
    // A trailing underscore, as in "1_", is rejected even after valid digits.
    if (last == Underscore) return syntax;
    // "0x", "0o", "0b" with nothing after them are no numbers.
    if (!anyDigit) return syntax;
    if (overflow) return std::unexpected(IntegerError{IntegerError::Range});
    if (negative) {
        // The negative side may reach 2^63, e.g. "-0x8000000000000000". INT64_MIN cannot come from
        // negating a positive int64, hence the separate branch.
        if (magnitude > kInt64Magnitude) return std::unexpected(IntegerError{IntegerError::Range});
        return magnitude == kInt64Magnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    // On the positive side the largest accepted magnitude is 2^63 - 1.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(IntegerError{IntegerError::Range});
    }
    return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> readBoolean(std::string_view text) {
    // Only exact matches count: "yes" or "tRue" give nullopt.
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) return true;
    }
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

namespace {

struct Unit {
    std::string_view name;
    std::uint64_t nanoseconds;
};

// The two micro spellings are different UTF-8 byte sequences and are compared byte for byte like
// the others.
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

}  // namespace

std::optional<std::chrono::nanoseconds> readInterval(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // "0", with or without a sign, is the only unitless form. "5" and "0.0" reach the unit lookup
    // with an empty name and fail there.
    if (text == "0") return std::chrono::nanoseconds{0};
    // Catches "" and a bare "+" or "-".
    if (text.empty()) return std::nullopt;

    std::uint64_t total = 0;  // never above 2^63
    while (!text.empty()) {
        // Each piece must open with a digit or a dot, so "h5" or "1h m" fails.
        if (!isDecimalDigit(text.front()) && text.front() != '.') return std::nullopt;

        std::uint64_t whole = 0;
        bool wholeDigits = false;
        while (!text.empty() && isDecimalDigit(text.front())) {
            // The division test keeps whole * 10 inside 64 bits. The second test rejects a whole
            // part above 2^63 as soon as it appears.
            if (whole > kInt64Magnitude / 10) return std::nullopt;
            whole = whole * 10 + static_cast<std::uint64_t>(text.front() - '0');
            if (whole > kInt64Magnitude) return std::nullopt;
            wholeDigits = true;
            text.remove_prefix(1);
        }

        // The fraction keeps at most 18 digits; later ones are worth less
        // than a nanosecond even in hours.
        std::uint64_t fraction = 0;
        std::uint64_t scale = 1;
        bool fractionDigits = false;
        if (!text.empty() && text.front() == '.') {
            text.remove_prefix(1);
            while (!text.empty() && isDecimalDigit(text.front())) {
                // Digits past the eighteenth are consumed but ignored, so scale stays at most
                // 10^18 and the 128-bit product below stays in range.
                if (scale < 1'000'000'000'000'000'000ULL) {
                    fraction = fraction * 10 + static_cast<std::uint64_t>(text.front() - '0');
                    scale *= 10;
                }
                fractionDigits = true;
                text.remove_prefix(1);
            }
        }
        // A dot with no digits on either side is rejected, while ".5s" and "5.s" are accepted.
        if (!wholeDigits && !fractionDigits) return std::nullopt;

        std::size_t unitLength = 0;
        // The unit name is the whole run up to the next digit or dot. "1h30m" splits into "h" and
        // then "30m", while "1hr" yields "hr", which matches no unit.
        while (unitLength < text.size() && text[unitLength] != '.' && !isDecimalDigit(text[unitLength])) {
            ++unitLength;
        }
        std::string_view unitName = text.substr(0, unitLength);
        text.remove_prefix(unitLength);
        const Unit* unit = nullptr;
        for (const Unit& u : kUnits) {
            if (u.name == unitName) unit = &u;
        }
        if (unit == nullptr) return std::nullopt;

        // whole * unit is checked by division before multiplying, capping it at 2^63.
        if (whole > kInt64Magnitude / unit->nanoseconds) return std::nullopt;
        std::uint64_t value = whole * unit->nanoseconds;
        if (fraction > 0) {
            // Example ".5h": fraction 5, scale 10, part = 5 * 3600000000000 / 10 = 1800000000000
            // ns, i.e. 30 minutes. Precision below a nanosecond is truncated by the integer
            // division.
            auto part = static_cast<unsigned __int128>(fraction) * unit->nanoseconds / scale;
            value += static_cast<std::uint64_t>(part);
            if (value > kInt64Magnitude) return std::nullopt;
        }
        total += value;
        // Before the addition, both total and value are at most 2^63, so the sum fits in uint64
        // and the check catches any excess.
        if (total > kInt64Magnitude) return std::nullopt;
    }

    if (negative) {
        if (total == kInt64Magnitude) return std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::min()};
        return std::chrono::nanoseconds{-static_cast<std::int64_t>(total)};
    }
    // A positive total of exactly 2^63 exceeds INT64_MAX; only the negative branch can use it.
    if (total == kInt64Magnitude) return std::nullopt;
    return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// value / 10^digits with the fraction's trailing zeros dropped: "1.5", "300".
std::string decimal(std::uint64_t value, int digits) {
    // Example: decimal(1500000, 6) gives "1" and rest 500000. The rest is padded to "500000", then
    // trailing zeros are stripped, leaving "1.5".
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string out = fmt::format("{}", value / scale);
    std::uint64_t rest = value % scale;
    if (rest != 0) {
        // Zero-padding to the digit count keeps leading zeros: decimal(1005, 3) gives "1.005", not
        // "1.5".
        std::string fraction = fmt::format("{:0{}d}", rest, digits);
        while (fraction.back() == '0') fraction.pop_back();
        out += '.';
        out += fraction;
    }
    return out;
}

}  // namespace

std::string formatInterval(std::chrono::nanoseconds interval) {
    std::int64_t count = interval.count();
    if (count == 0) return "0s";
    std::string sign = count < 0 ? "-" : "";
    // Negating in unsigned arithmetic turns INT64_MIN into 2^63 without signed overflow.
    std::uint64_t magnitude = count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count)
                                        : static_cast<std::uint64_t>(count);
    if (magnitude < 1'000) return fmt::format("{}{}ns", sign, magnitude);
    if (magnitude < 1'000'000) return fmt::format("{}{}\u00b5s", sign, decimal(magnitude, 3));
    if (magnitude < 1'000'000'000) return fmt::format("{}{}ms", sign, decimal(magnitude, 6));

    std::uint64_t seconds = magnitude / 1'000'000'000;
    // Carries the seconds within the minute plus the sub-second rest. For 90.5 s, seconds is 90
    // and 90 % 60 = 30, giving "30.5" and the result "1m30.5s".
    std::string secondsText = decimal(seconds % 60 * 1'000'000'000 + magnitude % 1'000'000'000, 9);
    std::uint64_t minutes = seconds / 60;
    if (minutes == 0) return fmt::format("{}{}s", sign, secondsText);
    std::uint64_t hours = minutes / 60;
    if (hours == 0) return fmt::format("{}{}m{}s", sign, minutes, secondsText);
    // Once hours appear, zero minutes and seconds are still written: one hour gives "1h0m0s".
    return fmt::format("{}{}h{}m{}s", sign, hours, minutes % 60, secondsText);
}

}  // namespace zuv41::entry
