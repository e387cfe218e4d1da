/*
 * Converts UTF-8 text to Unicode NFKD through utf8proc, and bytes to and from lower-case hex and
 * padded Base64. nfkd makes two passes with splitValid over the same input. The first pass sizes
 * the output and a scratch buffer. The second decomposes each valid run and copies stray bytes
 * through, so neither buffer grows while it holds text. The decoders reject bad characters and
 * lengths before building any output, naming the offending byte or offset; Base64's trailing-bit
 * check comes last.
 */
#include "crypto/text.hpp"

#include <algorithm>
#include <cstring>

#include <utf8proc.h>

#include "crypto/secure.hpp"

namespace zuv41::crypto {

namespace {

constexpr auto kNfkdOptions =
    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);

const std::uint8_t* bytePtr(std::string_view text, std::size_t at) {
    return reinterpret_cast<const std::uint8_t*>(text.data()) + at;
}

// Length of the longest valid UTF-8 prefix of text[at..].
std::size_t validRunLength(std::string_view text, std::size_t at) {
    std::size_t pos = at;
    while (pos < text.size()) {
        utf8proc_int32_t codepoint = 0;
        const auto step = utf8proc_iterate(bytePtr(text, pos),
                                           static_cast<utf8proc_ssize_t>(text.size() - pos), &codepoint);
        // A non-positive step marks an invalid sequence at pos, and the run stops before it, so a
        // result of 0 means text[at] itself is invalid.
        if (step <= 0) break;
        pos += static_cast<std::size_t>(step);
    }
    return pos - at;
}

// Codepoints in the decomposition of a valid run (never negative for valid input).
std::size_t decomposedCount(std::string_view run) {
    // With no buffer, utf8proc_decompose only counts: it returns how many code points the
    // decomposition needs.
    const auto count = utf8proc_decompose(bytePtr(run, 0), static_cast<utf8proc_ssize_t>(run.size()),
                                          nullptr, 0, kNfkdOptions);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// The input cut into maximal valid UTF-8 runs and single invalid bytes.
template <class OnRun, class OnInvalid>
void splitValid(std::string_view text, OnRun onRun, OnInvalid onInvalid) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = validRunLength(text, pos);
        // A zero-length run means the byte at pos starts no valid sequence; it goes out alone and
        // the scan resumes one byte later, so each byte reaches exactly one callback.
        if (run > 0) {
            onRun(text.substr(pos, run));
            pos += run;
        } else {
            onInvalid(text[pos]);
            ++pos;
        }
    }
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte as a code point, "U+0067 'g'"; the quoted glyph only when printable.
std::string describeByte(unsigned char b) {
    std::string out = fmt::format("U+{:04X}", b);
    // Printable here covers 0x20-0x7e and the bytes from 0xa1 up, except 0xad.
    const bool printable = (b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad);
    if (printable) {
        out += " '";
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            // Above 0x7f the byte is written as the two-byte UTF-8 form of the same code point,
            // e.g. 0xe9 gives 0xc3 0xa9, so the message stays valid UTF-8.
            out += static_cast<char>(0xc0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3f));
        }
        out += '\'';
    }
    return out;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::unexpected<Error> base64Corrupt(std::size_t at) {
    return fail("base64: invalid data at byte {}", at);
}

}  // namespace

std::string nfkd(std::string_view text) {
    // Size everything up front so that neither the output nor the scratch
    // buffer reallocates and leaves an unwiped copy of the text behind.
    std::size_t bound = 0;
    std::size_t largestRun = 0;
    // In pass one, each decomposed code point takes at most four UTF-8 bytes and each invalid byte
    // one, so bound covers the whole output. largestRun sizes the scratch for the longest
    // decomposition.
    splitValid(
        text,
        [&](std::string_view run) {
            const std::size_t count = decomposedCount(run);
            bound += 4 * count;
            largestRun = std::max(largestRun, count);
        },
        [&](char) { ++bound; });

    std::string out;
    out.reserve(bound);
    // One spare code point: re-encoding writes a terminating zero byte.
    std::vector<utf8proc_int32_t> scratch(largestRun + 1);
    splitValid(
        text,
        [&](std::string_view run) {
            // The length handed over leaves out the spare slot; a count reaching scratch.size()
            // would mean the decomposition needed more room than it was given.
            const auto count = utf8proc_decompose(bytePtr(run, 0), static_cast<utf8proc_ssize_t>(run.size()),
                                                  scratch.data(),
                                                  static_cast<utf8proc_ssize_t>(scratch.size() - 1),
                                                  kNfkdOptions);
            if (count <= 0 || static_cast<std::size_t>(count) >= scratch.size()) {
                out.append(run);  // not reachable for valid input; keep the text as it was
                return;
            }
            // utf8proc_reencode writes the UTF-8 over the same int32 buffer in place, and encoded
            // is its length in bytes, read back through a char pointer.
            const auto encoded = utf8proc_reencode(scratch.data(), count, kNfkdOptions);
            if (encoded < 0) {
                out.append(run);
                return;
            }
            out.append(reinterpret_cast<const char*>(scratch.data()), static_cast<std::size_t>(encoded));
        },
        [&](char invalid) { out.push_back(invalid); });

    // The scratch held the decomposed text, so it is cleansed before the vector frees it; only the
    // scratch is wiped here, and the returned string carries the text on.
    wipe(std::span(reinterpret_cast<std::uint8_t*>(scratch.data()), scratch.size() * sizeof(utf8proc_int32_t)));
    return out;
}

std::string hexEncode(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0f]);
    }
    return out;
}

Result<Bytes> hexDecode(std::string_view hex) {
    // A bad digit is reported before an odd length: it is the earlier fault.
    for (char c : hex) {
        // For "0g1" this reports the digit g, not the odd length.
        if (hexValue(c) < 0) {
            return fail("hex: invalid digit {}", describeByte(static_cast<unsigned char>(c)));
        }
    }
    if (hex.size() % 2 != 0) return fail("hex: odd number of digits");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Both digits are known to be valid here: "a5" gives 10 << 4 | 5 = 165.
        out[i] = static_cast<std::uint8_t>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
    }
    return out;
}

std::string base64Encode(ByteView bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out.push_back(kBase64Alphabet[v >> 18 & 63]);
        out.push_back(kBase64Alphabet[v >> 12 & 63]);
        out.push_back(kBase64Alphabet[v >> 6 & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A partial tail is padded with zero bits. One byte 0x4d makes v 0x4d0000, written "TQ==";
        // two bytes leave a single '='.
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(kBase64Alphabet[v >> 18 & 63]);
        out.push_back(kBase64Alphabet[v >> 12 & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

Result<Bytes> base64Decode(std::string_view text) {
    // Data characters up to the first '='.
    std::size_t dataLen = 0;
    while (dataLen < text.size() && text[dataLen] != '=') {
        if (base64Value(text[dataLen]) < 0) return base64Corrupt(dataLen);
        ++dataLen;
    }
    // Padding: only '=' after that, and exactly what completes the last group.
    const std::size_t padLen = text.size() - dataLen;
    for (std::size_t i = dataLen; i < text.size(); ++i) {
        if (text[i] != '=') return base64Corrupt(i);
    }
    if (padLen > 0) {
        const std::size_t inGroup = dataLen % 4;
        // A group of one data character carries no whole byte, and a full group needs no padding,
        // so both are refused; "QQ=" fails at 2 because it lacks a second '='.
        if (inGroup < 2 || padLen != 4 - inGroup) return base64Corrupt(dataLen);
    } else if (text.size() % 4 != 0) {
        // Without padding the length must be a multiple of 4; the error points at the start of the
        // incomplete group, e.g. 8 for a 10-character input.
        return base64Corrupt(text.size() - text.size() % 4);
    }

    Bytes out;
    out.reserve(dataLen * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    // Each character adds six bits and a byte comes out once eight are held, so bits stays below 8
    // and 24 bits of acc are enough. For "QR==", Q=16 and R=17 make acc 1041 with 12 bits. That
    // gives byte 65 and leaves 4 bits holding 1, which the final check rejects at offset 1.
    for (std::size_t i = 0; i < dataLen; ++i) {
        acc = (acc << 6 | static_cast<std::uint32_t>(base64Value(text[i]))) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Bits left over from the last character must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return base64Corrupt(dataLen - 1);
    return out;
}

}  // namespace zuv41::crypto
