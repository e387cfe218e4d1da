// Hex, Base64 and NFKD.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/text.hpp"

namespace zuv41::crypto {
namespace {

// Copies the bytes of text into an owned Bytes, so expectations compare values instead of views.
Bytes bytesOf(std::string_view text) {
    const auto view = asBytes(text);
    return Bytes(view.begin(), view.end());
}

// ---------------------------------------------------------------- hex

TEST(Hex, EncodeIsLowerCase) {
    EXPECT_EQ(hexEncode(Bytes{}), "");
    // Each byte becomes two lower-case digits, high nibble first, so 0x0a becomes 0a and empty
    // input gives the empty string.
    EXPECT_EQ(hexEncode(Bytes{0x00, 0xff, 0x0a, 0xb7}), "00ff0ab7");
}

TEST(Hex, DecodeAcceptsBothCases) {
    struct Case {
        std::string_view hex;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"00ff0ab7", {0x00, 0xff, 0x0a, 0xb7}},
        {"00FF0AB7", {0x00, 0xff, 0x0a, 0xb7}},
        {"aBcD", {0xab, 0xcd}},
    };
    for (const auto& c : cases) {
        // Mixed-case input such as aBcD must decode too. Empty input decodes to no bytes instead
        // of failing.
        auto out = hexDecode(c.hex);
        ASSERT_TRUE(out) << c.hex << ": " << out.error().message;
        EXPECT_EQ(*out, c.bytes) << c.hex;
    }
}

TEST(Hex, DecodeErrors) {
    struct Case {
        std::string_view hex;
        std::string_view message;
    };
    // A message names the first bad byte as a code point. Printable ASCII also shows the character
    // in quotes, while a line feed shows only U+000A. A byte above 0x7F is taken on its own, so
    // 0xC3 becomes U+00C3, quoted as that code point's UTF-8 form. An odd length is the error only
    // when every digit is valid.
    const std::vector<Case> cases = {
        {"abc", "hex: odd number of digits"},
        {"0", "hex: odd number of digits"},
        {"0g", "hex: invalid digit U+0067 'g'"},
        {"zz", "hex: invalid digit U+007A 'z'"},
        // A bad digit is reported even when the length is odd too.
        {"abg", "hex: invalid digit U+0067 'g'"},
        {" 00", "hex: invalid digit U+0020 ' '"},
        {"00\n", "hex: invalid digit U+000A"},
        {"0x00", "hex: invalid digit U+0078 'x'"},
        {"\xc3\xa9" "00", "hex: invalid digit U+00C3 '\xc3\x83'"},
    };
    for (const auto& c : cases) {
        auto out = hexDecode(c.hex);
        ASSERT_FALSE(out) << c.hex;
        EXPECT_EQ(out.error().message, c.message) << c.hex;
    }
}

// ---------------------------------------------------------------- Base64

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string_view plain;
        std::string_view encoded;
    };
    // The RFC 4648 inputs cover all three tails: one leftover byte pads with ==, two pad with =,
    // and none need no padding. The bytes 0xfb 0xff 0xbf produce both + and / of the standard
    // alphabet.
    const std::vector<Case> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
        auto decoded = base64Decode(c.encoded);
        ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, bytesOf(c.plain)) << c.encoded;
    }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
    // The length steps by 1 + len / 8: every length from 0 to 8, then 10, 12, 14, 16, 19 and so
    // on. Short lengths are all covered and longer ones sampled, with byte values counting down
    // from 255.
    for (std::size_t len = 0; len <= all.size(); len += 1 + len / 8) {
        const ByteView part = ByteView(all).first(len);
        auto back = base64Decode(base64Encode(part));
        ASSERT_TRUE(back) << len;
        EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end())) << len;
    }
}

TEST(Base64, StrictDecodeErrors) {
    struct Case {
        std::string_view text;
        std::size_t at;  // offending input byte
        const char* why;
    };
    // at is the offset the error must report. For Zg and Zm9vY, whose lengths are no multiple of
    // 4, it is where the incomplete group starts. For non-zero trailing bits it is the last data
    // character (h or 9), whose unused low bits must be zero.
    const std::vector<Case> cases = {
        {"Zg", 0, "missing padding"},
        {"Zm9vY", 4, "length not a multiple of 4"},
        {"Zg=", 2, "short padding"},
        {"Zg===", 2, "extra padding"},
        {"Z===", 1, "three padding characters"},
        {"====", 0, "padding only"},
        {"Zm9v====", 4, "a whole group of padding"},
        {"Zg==Zg==", 4, "data after padding"},
        {"Zm=v", 3, "padding inside a group"},
        {"Zm9v\n", 4, "line feed"},
        {"Zm 9v", 2, "space"},
        {"Zm9-", 3, "URL-safe alphabet"},
        {"Zm9_", 3, "URL-safe alphabet"},
        {"Zh==", 1, "non-zero trailing bits after one byte"},
        {"Zm9=", 2, "non-zero trailing bits after two bytes"},
        {"Zm9v\xc3\xa9", 4, "non-ASCII"},
    };
    for (const auto& c : cases) {
        auto out = base64Decode(c.text);
        ASSERT_FALSE(out) << c.why;
        // Every failure uses one message form that gives only the byte offset, never the reason.
        EXPECT_EQ(out.error().message, fmt::format("base64: invalid data at byte {}", c.at)) << c.why;
    }
}

// ---------------------------------------------------------------- NFKD

TEST(Nfkd, Normalises) {
    struct Case {
        const char* why;
        std::string_view in;
        std::string_view out;
    };
    // The cases cover three kinds of change. Compatibility mappings fold the ligature, full-width,
    // mathematical bold and superscript forms to plain characters. Precomposed letters and Hangul
    // syllables split into their parts. Combining marks are sorted by class, so the dot below
    // (U+0323) moves ahead of the acute (U+0301).
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"ASCII unchanged", "correct horse", "correct horse"},
        {"precomposed e acute", "caf\xc3\xa9", "cafe\xcc\x81"},
        {"already decomposed", "cafe\xcc\x81", "cafe\xcc\x81"},
        {"fi ligature", "\xef\xac\x81le", "file"},
        {"full-width A", "\xef\xbc\xa1", "A"},
        {"mathematical bold A (4-byte)", "\xf0\x9d\x90\x80", "A"},
        {"superscript two", "x\xc2\xb2", "x2"},
        {"Hangul syllable to jamo", "\xed\x95\x9c", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"},
        {"combining marks reordered", "a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81"},
        {"emoji unchanged", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
        {"embedded NUL kept", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(nfkd(c.in), c.out) << c.why;
}

TEST(Nfkd, InvalidBytesPassThrough) {
    struct Case {
        const char* why;
        std::string_view in;
        std::string_view out;
    };
    // Bytes that are not well-formed UTF-8 are copied unchanged, including overlong forms,
    // surrogates and values above U+10FFFF. Valid text around them is still normalised, as the
    // last case shows with a cut-off three-byte sequence before x.
    const std::vector<Case> cases = {
        {"lone 0xFF", "a\xff" "b", "a\xff" "b"},
        {"truncated sequence at end", "ok\xc3", "ok\xc3"},
        {"stray continuation byte", "\x80\x80", "\x80\x80"},
        {"overlong slash", "\xc0\xaf", "\xc0\xaf"},
        {"surrogate", "\xed\xa0\x80", "\xed\xa0\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},
        {"valid runs around invalid bytes are normalised",
         "\xc3\xa9\xff\xef\xac\x81\xe2\x82" "x",
         "e\xcc\x81\xff" "fi\xe2\x82" "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(nfkd(c.in), c.out) << c.why;
}

TEST(Nfkd, LongInput) {
    std::string in, expected;
    // Each round adds five bytes of input (fi ligature and é) and five of output (f, i, e and a
    // combining acute), so both strings are 10000 bytes long.
    for (int i = 0; i < 2000; ++i) {
        in += "\xef\xac\x81\xc3\xa9";
        expected += "fie\xcc\x81";
    }
    EXPECT_EQ(nfkd(in), expected);
}

}  // namespace
}  // namespace zuv41::crypto
