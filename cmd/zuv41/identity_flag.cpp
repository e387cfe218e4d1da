/*
 * Parses the --identity value: fields splits the text on ASCII and Unicode white space into views
 * of the input, readDecimal checks the number, and Set stores type and value only once the number,
 * the type word and its range all pass; String prints the stored pair back with zero padding.
 */
#include "cmd/zuv41/identity_flag.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace zuv41::entry {

namespace {

// Length of the white-space character starting at text[i], or 0. Covers the
// ASCII spaces and the Unicode space characters in their UTF-8 form.
std::size_t spaceAt(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    // '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    std::size_t left = text.size() - i;
    if (c == 0xC2 && left >= 2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
    // The remaining-length checks keep the lookahead inside the text, so a cut-off multi-byte
    // sequence at the end counts as part of a field.
    if (left < 3) return 0;
    unsigned char c1 = byte(i + 1), c2 = byte(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                  // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
        return 3;                                                          // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
    return 0;
}

std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t n = spaceAt(text, i)) {
            i += n;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && spaceAt(text, i) == 0) ++i;
        // The views point into `text`, so they stay valid only while the caller's string does; Set
        // uses them within the call.
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

// A signed decimal integer: optional sign, then decimal digits only.
bool readDecimal(std::string_view text, std::int64_t& out) {
    // from_chars accepts a leading '-' but not '+', so a '+' is removed here; a '+' followed by
    // anything but a digit, such as "+" or "+-5", is rejected.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
    // Requiring the parse to reach the end rejects trailing text such as "12a"; a number beyond 64
    // bits sets an error code and is rejected.
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

Status IdentityFlag::Set(std::string_view text) {
    auto parts = fields(text);
    if (parts.size() != 2) return fail("identity must be in format: user <1-999> or device <1000-9999999>");
    std::int64_t value = 0;
    if (!readDecimal(parts[1], value)) return fail("invalid identity value: {}", parts[1]);
    if (parts[0] == "user") {
        if (value < 1 || value > 999) return fail("user identity must be between 1 and 999");
        Type = "user";
        Value = value;
        return {};
    }
    if (parts[0] == "device") {
        if (value < 1000 || value > 9999999) return fail("device identity must be between 1000 and 9999999");
        Type = "device";
        Value = value;
        return {};
    }
    return fail("identity type must be 'user' or 'device'");
}

std::string IdentityFlag::String() const {
    // Value 5 prints as "user 005"; any other type, including empty, prints in the device form.
    if (Type == "user") return fmt::format("user {:03d}", Value);
    return fmt::format("device {:07d}", Value);
}

}  // namespace zuv41::entry
