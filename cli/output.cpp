#include "cli/output.hpp"

#include <fmt/format.h>

#include "core/settings.hpp"
#include "terminal/screens.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::cli::detail {

namespace {

// The code point at text[i] and its length in bytes; a byte that does not
// start a well-formed sequence stands alone.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t cp = b;
    if (b >= 0xF0 && b < 0xF8) {
        len = 4;
        cp = b & 0x07;
    } else if (b >= 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else {
        return {b, 1};
    }
    if (i + len > text.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

bool isSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

void write(std::string_view text) { terminal::WriteString(text); }

void writeKeepingColours(std::string_view text) {
    // With colour on WriteString passes the text unchanged; with colour off
    // PrintColored writes the text alone, unchanged.
    if (terminal::ColorEnabled()) {
        terminal::WriteString(text);
    } else {
        terminal::PrintColored(text, terminal::ColorReset);
    }
}

void rule() {
    std::string line;
    for (int i = 0; i < 69; ++i) line.append("═");
    line.push_back('\n');
    write(line);
}

void header(std::string_view title) {
    terminal::PrintBanner();
    write("\n");
    terminal::PrintColored(title, terminal::ColorCyan);
    write("\n");
    rule();
    write("\n");
}

std::string modeUpper() {
    std::string mode = core::settings().generationMode;
    for (char& c : mode) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return mode;
}

std::vector<std::string> splitFields(std::string_view text) {
    // Counted first, so that growing the vector leaves no stray copies of
    // short words behind.
    auto walk = [text](auto&& onField) {
        std::size_t start = std::string_view::npos;
        for (std::size_t i = 0; i < text.size();) {
            auto [cp, len] = decodeAt(text, i);
            if (isSpace(cp)) {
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
        if (lead + len != end || !isSpace(cp)) break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

}  // namespace zuv41::cli::detail
