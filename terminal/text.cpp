/*
 * Decodes UTF-8 one sequence at a time with decodeAt, which turns any malformed, truncated,
 * overlong or surrogate sequence into U+FFFD of length one, so every walk advances by at least one
 * byte and always ends. trimSpace, splitFields and codePoints all step through text this way and
 * test each code point with isSpace.
 */
#include "terminal/text.hpp"

#include <utility>

namespace zuv41::terminal {

namespace {

// One UTF-8 sequence at text[i]: its code point and length; a stray or
// malformed byte gives U+FFFD and length 1.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
    auto b = static_cast<unsigned char>(text[i]);
    // An ASCII byte is its own code point.
    if (b < 0x80) return {b, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
    } else {
        // A continuation byte, or any byte from 0xF8 up, cannot start a sequence.
        return {0xFFFD, 1};
    }
    // The sequence is cut off by the end of the text.
    if (i + len > text.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin rejects overlong forms: e.g. the bytes C0 80 decode to 0, which is below the two-byte
    // minimum of 0x80, so they give U+FFFD. Values past 0x10FFFF and UTF-16 surrogates are
    // rejected as well.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, len};
}


}  // namespace

bool isSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Covers the run of spaces from U+2000 to U+200A.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, len] = decodeAt(text, begin);
        if (!isSpace(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t lead = end - 1;
        while (lead > begin && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        auto [cp, len] = decodeAt(text, lead);
        // If decoding from that lead does not end exactly at the tail, the tail is malformed and
        // counts as non-space, so trimming stops there.
        if (lead + len != end || !isSpace(cp)) break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> splitFields(std::string_view text) {
    // Two passes: the vector is sized first, so growing it never leaves
    // copies of short (inline-stored) words behind.
    auto walk = [text](auto&& onField) {
        std::size_t i = 0;
        std::size_t start = std::string_view::npos;
        while (i < text.size()) {
            auto [cp, len] = decodeAt(text, i);
            if (isSpace(cp)) {
                // A field ends at the first white-space code point after it, so a run of spaces
                // produces no empty field.
                if (start != std::string_view::npos) onField(text.substr(start, i - start));
                start = std::string_view::npos;
            } else if (start == std::string_view::npos) {
                start = i;
            }
            i += len;
        }
        if (start != std::string_view::npos) onField(text.substr(start));
    };
    std::size_t count = 0;
    walk([&count](std::string_view) { ++count; });
    std::vector<std::string> fields;
    fields.reserve(count);
    walk([&fields](std::string_view field) { fields.emplace_back(field); });
    return fields;
}

std::size_t codePoints(std::string_view text) {
    std::size_t count = 0;
    // Each step advances by the decoded length, so a malformed byte counts as one code point.
    for (std::size_t i = 0; i < text.size(); i += decodeAt(text, i).second) ++count;
    return count;
}

}  // namespace zuv41::terminal
