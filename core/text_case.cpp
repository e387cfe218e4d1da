/*
 * Lower-cases UTF-8 text one code point at a time using utf8proc.
 */
#include "core/text_case.hpp"

#include <utf8proc.h>

namespace zuv41::core {

std::string toLowerText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        // ASCII bytes take a fast path through lowerASCII, without decoding.
        if (c < 0x80) {
            out.push_back(lowerASCII(static_cast<char>(c)));
            ++pos;
            continue;
        }
        utf8proc_int32_t codepoint = 0;
        const auto read = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(text.size() - pos),
                                           &codepoint);
        std::size_t consumed = 1;
        if (read > 0) {
            consumed = static_cast<std::size_t>(read);
            codepoint = utf8proc_tolower(codepoint);
        } else {
            codepoint = 0xFFFD;
        }
        utf8proc_uint8_t encoded[4];
        const auto written = utf8proc_encode_char(codepoint, encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
        pos += consumed;
    }
    return out;
}

}  // namespace zuv41::core
