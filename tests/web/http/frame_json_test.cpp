// The JSON layer: what replies and files look like, and how bodies are read.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "web/http/json.hpp"

namespace zuv41::web::http {
namespace {

TEST(FrameJson, EscapesMarkupCharactersAndLineSeparatorsInsideStrings) {
    Json value = Json::object();
    value["a<b>"] = "<script>&amp;\u2028x\u2029";
    value["plain"] = "caf\u00e9 \"q\" \\";
    EXPECT_EQ(toJson(value),
              R"({"a\u003cb\u003e":"\u003cscript\u003e\u0026amp;\u2028x\u2029","plain":"café \"q\" \\"})");
    // The pretty form escapes the same way.
    EXPECT_EQ(toJsonPretty(Json("<&>")), R"("\u003c\u0026\u003e")");
}

TEST(FrameJson, InvalidUtf8IsWrittenAsReplacementCharacter) {
    // The byte 0xff cannot appear in valid UTF-8, so it is written as EF BF BD, the UTF-8 form of
    // U+FFFD. The bytes around it stay as they were.
    EXPECT_EQ(toJson(Json(std::string("a\xff") + "b")), "\"a\xEF\xBF\xBD" "b\"");
}

// A record keeps its insertion order. mapJson sorts its keys by raw bytes: "B" comes before "a",
// "a" before its extension "ab", and a key whose first byte is 0xc3 comes after every ASCII key.
TEST(FrameJson, RecordsKeepDeclaredOrderAndMapsComeOutInByteOrder) {
    Json record = Json::object();
    record["zeta"] = 1;
    record["alpha"] = 2;
    record["mid"] = 3;
    EXPECT_EQ(toJson(record), R"({"zeta":1,"alpha":2,"mid":3})");

    const std::unordered_map<std::string, int> map = {{"b", 1}, {"\xc3\xa9", 2}, {"B", 3}, {"a", 4}, {"ab", 5}};
    EXPECT_EQ(toJson(mapJson(map, [](int v) { return Json(v); })),
              "{\"B\":3,\"a\":4,\"ab\":5,\"b\":1,\"\xc3\xa9\":2}");
}

// An empty optional gives null, while a present but empty value gives [], {} or "". This keeps
// "absent" and "empty" apart in the output.
TEST(FrameJson, AbsentListsMapsAndBytesAreNullPresentEmptyOnesAreNot) {
    Json record = Json::object();
    record["list"] = listJson(std::optional<std::vector<std::string>>());
    record["empty_list"] = listJson(std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    record["map"] = mapJson(std::optional<std::map<std::string, int>>(), [](int v) { return Json(v); });
    record["empty_map"] = mapJson(std::optional<std::map<std::string, int>>(std::map<std::string, int>{}),
                                  [](int v) { return Json(v); });
    record["bytes"] = bytesJson(std::optional<crypto::Bytes>());
    record["empty_bytes"] = bytesJson(std::optional<crypto::Bytes>(crypto::Bytes{}));
    EXPECT_EQ(toJson(record),
              R"({"list":null,"empty_list":[],"map":null,"empty_map":{},"bytes":null,"empty_bytes":""})");
}

// The four bytes fb ff fe 00 encode to 8 characters, "+//+AA==", ending in two "=" pads. On
// reading, an embedded newline is skipped, but the URL-safe alphabet and the unpadded form both
// fail. A missing member reads as empty bytes, not as a failure.
TEST(FrameJson, BytesAreStandardPaddedBase64BothWays) {
    const crypto::Bytes bytes = {0xfb, 0xff, 0xfe, 0x00};
    EXPECT_EQ(toJson(bytesJson(crypto::ByteView(bytes))), R"("+//+AA==")");

    auto body = parseObject(R"({"key":"+//+AA==","wrapped":"+//+\nAA==","url":"-__-AA==","short":"+//+AA"})");
    ASSERT_TRUE(body);
    EXPECT_EQ(getBytes(*body, "key").value(), bytes);
    EXPECT_EQ(getBytes(*body, "wrapped").value(), bytes);
    EXPECT_FALSE(getBytes(*body, "url"));
    EXPECT_FALSE(getBytes(*body, "short"));
    EXPECT_EQ(getBytes(*body, "absent").value(), crypto::Bytes{});
}

// Each level indents two more spaces, and a name is followed by ": ". Empty containers stay on one
// line as {} and [], and there is no trailing newline.
TEST(FrameJson, PrettyFormIndentsByTwoSpaces) {
    Json value = Json::object();
    value["list"] = Json::array({1, "x"});
    value["empty"] = Json::object();
    value["none"] = Json::array();
    value["nested"] = Json::object({{"k", true}});
    EXPECT_EQ(toJsonPretty(value),
              "{\n"
              "  \"list\": [\n"
              "    1,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"none\": [],\n"
              "  \"nested\": {\n"
              "    \"k\": true\n"
              "  }\n"
              "}");
}

// parseJson stops after the first complete value and ignores whatever follows, even text that is
// not valid JSON.
TEST(FrameJson, ReadsOnlyTheFirstValueOfABody) {
    struct Case {
        std::string body;
        std::string first;
    };
    const Case cases[] = {
        {R"({"a":1} trailing garbage {)", R"({"a":1})"},
        {R"({"a":1}{"a":2})", R"({"a":1})"},
        {"  [1,2]\n\n]]]", "[1,2]"},
        {"null{", "null"},
        {"\"x\"yz", "\"x\""},
    };
    for (const auto& c : cases) {
        auto value = parseJson(c.body);
        ASSERT_TRUE(value) << c.body << ": " << value.error().message;
        EXPECT_EQ(toJson(*value), c.first) << c.body;
    }
}

// An empty or whitespace-only body gives "EOF", and a value cut off midway gives "unexpected EOF".
// A bad character is reported by its offset. The searches for "SECRET" and "0011" check that no
// message echoes any part of the body.
TEST(FrameJson, UnreadableBodiesFailWithoutQuotingThem) {
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF"},
        {" \n\t", "EOF"},
        {R"({"proof":"0011)", "unexpected EOF"},
        {R"({"a":)", "unexpected EOF"},
        {"{x", "invalid character at offset 1"},
        {R"({"proof":"SECRET\q"})", ""},
    };
    for (const auto& c : cases) {
        auto value = parseJson(c.body);
        ASSERT_FALSE(value) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(value.error().message, c.error) << c.body;
        }
        EXPECT_EQ(value.error().message.find("SECRET"), std::string::npos);
        EXPECT_EQ(value.error().message.find("0011"), std::string::npos);
    }
}

TEST(FrameJson, NestingIsBounded) {
    // `depth` levels of `open`, the innermost holding `inner`.
    auto nested = [](std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += inner;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    // Exactly kMaxJsonDepth nested arrays are accepted.
    EXPECT_TRUE(parseJson(nested(kMaxJsonDepth, "[", "", "]")));
    // The outer "[" plus kMaxJsonDepth - 1 objects make kMaxJsonDepth levels in all, so arrays and
    // objects count toward the same limit.
    EXPECT_TRUE(parseJson("[" + nested(kMaxJsonDepth - 1, "{\"a\":", "1", "}") + "]"));
    struct Case {
        std::string name;
        std::string body;
    };
    const Case cases[] = {
        {"arrays one level over", nested(kMaxJsonDepth + 1, "[", "", "]")},
        {"objects one level over", nested(kMaxJsonDepth + 1, "{\"a\":", "1", "}")},
        {"a deep member of an object", "{\"a\":" + nested(200'000, "[", "", "]") + "}"},
        {"deep and unterminated", std::string(500'000, '[')},
    };
    for (const auto& c : cases) {
        // parseObject is used here, so the depth error is reported before any check that the value
        // is an object.
        auto value = parseObject(c.body);
        ASSERT_FALSE(value) << c.name;
        EXPECT_EQ(value.error().message, "nesting deeper than 64 levels") << c.name;
    }
}

// A null body becomes an empty object, and the first-value rule still applies. Arrays, strings and
// numbers are rejected.
TEST(FrameJson, ObjectBodies) {
    EXPECT_EQ(toJson(parseObject("null").value()), "{}");
    EXPECT_EQ(toJson(parseObject(R"({"a":[1]} x)").value()), R"({"a":[1]})");
    EXPECT_FALSE(parseObject("[1]"));
    EXPECT_FALSE(parseObject("\"text\""));
    EXPECT_FALSE(parseObject("12"));
}

// findMember first looks for the exact name anywhere in the object. Only if there is none does it
// take the last name that matches without regard to case. Names that differ by an underscore, a
// hyphen or an extra character never match.
TEST(FrameJson, MemberNamesMatchExactlyElseWithoutRegardToCase) {
    struct Case {
        std::string body;
        std::int64_t want;  // -1: not found
    };
    const Case cases[] = {
        {R"({"word_count":1})", 1},
        {R"({"Word_Count":2})", 2},
        {R"({"WORD_COUNT":3})", 3},
        // An exact name wins over a case-insensitive one wherever it stands.
        {R"({"word_count":4,"WORD_COUNT":9})", 4},
        {R"({"WORD_COUNT":9,"word_count":4})", 4},
        // Among case-insensitive ones, the last in the body wins.
        {R"({"Word_count":8,"WORD_COUNT":5})", 5},
        {R"({"wordcount":7})", -1},
        {R"({"word-count":7})", -1},
        {R"({"word_count_":7})", -1},
        {R"({"other":7})", -1},
    };
    for (const auto& c : cases) {
        auto body = parseObject(c.body);
        ASSERT_TRUE(body) << c.body;
        const Json* member = findMember(*body, "word_count");
        if (c.want < 0) {
            EXPECT_EQ(member, nullptr) << c.body;
        } else {
            ASSERT_NE(member, nullptr) << c.body;
            EXPECT_EQ(member->get<std::int64_t>(), c.want) << c.body;
        }
    }
    // Unicode folding: the Kelvin sign folds to k, the long s to s.
    EXPECT_TRUE(memberNameMatches("\u212Aey", "key"));
    EXPECT_TRUE(memberNameMatches("\u017Fecret", "SECRET"));
    // é and E are different letters, so they do not match without regard to case. "ke" fails
    // against "key" because its length differs.
    EXPECT_FALSE(memberNameMatches("\u00e9", "E"));
    EXPECT_FALSE(memberNameMatches("ke", "key"));
}

// A missing member or a null gives the zero value of its type, while a value of the wrong kind
// fails. "big" is the largest int64 and reads back; "huge" is one past it and fails. "frac" fails,
// and so does 1e3 although it is whole, because only integer notation reads as an int. A null
// inside a string list becomes "".
TEST(FrameJson, TypedReadersTakeZeroForAbsentOrNullAndFailOnTheWrongKind) {
    auto body = parseObject(R"({
        "s": "text", "n": -42, "big": 9223372036854775807, "huge": 9223372036854775808,
        "frac": 1.5, "exp": 1e3, "b": true, "nul": null, "list": ["a", null, "c"],
        "mixed": ["a", 1], "numtext": "5"
    })");
    ASSERT_TRUE(body);
    EXPECT_EQ(getString(*body, "s").value(), "text");
    EXPECT_EQ(getInt(*body, "n").value(), -42);
    EXPECT_EQ(getInt(*body, "big").value(), 9223372036854775807LL);
    EXPECT_EQ(getBool(*body, "b").value(), true);
    EXPECT_EQ(getStringList(*body, "list").value(), (std::vector<std::string>{"a", "", "c"}));

    EXPECT_EQ(getString(*body, "nul").value(), "");
    EXPECT_EQ(getString(*body, "absent").value(), "");
    EXPECT_EQ(getInt(*body, "nul").value(), 0);
    EXPECT_EQ(getBool(*body, "absent").value(), false);
    EXPECT_TRUE(getStringList(*body, "absent").value().empty());

    EXPECT_FALSE(getInt(*body, "numtext"));
    EXPECT_FALSE(getInt(*body, "huge"));
    EXPECT_FALSE(getInt(*body, "frac"));
    EXPECT_FALSE(getInt(*body, "exp"));
    EXPECT_FALSE(getString(*body, "n"));
    EXPECT_FALSE(getBool(*body, "s"));
    EXPECT_FALSE(getStringList(*body, "mixed"));
    EXPECT_FALSE(getStringList(*body, "s"));
    EXPECT_FALSE(getBytes(*body, "n"));

    auto error = getInt(*body, "numtext");
    // The error message names the member that failed to read.
    EXPECT_NE(error.error().message.find("numtext"), std::string::npos);
}

}  // namespace
}  // namespace zuv41::web::http
