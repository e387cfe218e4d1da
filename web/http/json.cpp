/*
 * Writes and reads JSON for the web service on nlohmann's ordered_json. Output passes through
 * dump, which replaces invalid UTF-8 and then escapes characters that are unsafe inside HTML.
 * parseJson parses through a SAX handler that counts nesting and forwards to the library's DOM
 * builder. Each typed getter finds its member through findMember, which tries the exact name first
 * and then a case-insensitive comparison over UTF-8 code points.
 */
#include "web/http/json.hpp"

#include <limits>

#include <fmt/format.h>

#include "crypto/text.hpp"

namespace zuv41::web::http {
namespace {

// "<", ">", "&", U+2028 and U+2029 can only occur inside strings of the
// serialised text, so a pass over the whole text rewrites exactly them.
std::string escapeForHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            // Each escape is a six-character JSON escape, so the text still parses back to the
            // same string.
            case '<': out += "\\u003c"; continue;
            case '>': out += "\\u003e"; continue;
            case '&': out += "\\u0026"; continue;
            default: break;
        }
        // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The bounds check stops a
        // sequence cut short at the end from being read past, and i skips the two continuation
        // bytes.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if (third == 0xA8 || third == 0xA9) {
                out += third == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string dump(const Json& value, int indent) {
    // With replace, invalid UTF-8 becomes U+FFFD instead of throwing. ensure_ascii is false, so
    // other non-ASCII characters stay raw and the pass above sees U+2028 and U+2029 as bytes.
    return escapeForHtml(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next code point of a UTF-8 text, or -1 for a byte that does not start
// a valid sequence (which then counts as one byte).
long nextCodePoint(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte sets the length: 0xC0–0xDF gives two, 0xE0–0xEF three, and 0xF0 and above
    // four. Continuation bytes 0x80–0xBF cannot start a sequence.
    int length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (length == 0 || b0 > 0xF4 || i + length > text.size()) {
        ++i;
        return -1;
    }
    // The mask keeps the lead byte's payload bits. With length 2 it is 0x1F, so C3 A9 gives 3<<6 |
    // 0x29 = 0xE9.
    long cp = b0 & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        // Only the lead byte is consumed here, so the bytes after it are examined again on later
        // calls.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr long minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum of 0x80), values past
    // U+10FFFF and UTF-16 surrogates.
    if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += length;
    return cp;
}

// The upper-case ASCII letter a code point folds to, or the code point itself.
long foldCodePoint(long cp) {
    // Folding to upper case makes 'k', 'K' and U+212A all give 'K', so they compare equal.
    if (cp >= 'a' && cp <= 'z') return cp - 'a' + 'A';
    if (cp == 0x212A) return 'K';  // KELVIN SIGN
    if (cp == 0x017F) return 'S';  // LATIN SMALL LETTER LONG S
    return cp;
}

// The library's document builder with a bound on nesting: arrays and
// objects deeper than kMaxJsonDepth stop the parse, so nothing that walks a
// parsed value recursively can be driven into the stack's end.
class DepthBoundParser {
public:
    // The true flag makes the DOM builder throw on syntax errors, and parseJson catches them.
    explicit DepthBoundParser(Json& result) : dom_(result, true) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const std::string& text) { return dom_.number_float(value, text); }
    bool string(std::string& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    // deeper() runs first, so a level past the bound returns false before the builder sees it, and
    // sax_parse stops.
    bool start_object(std::size_t size) { return deeper() && dom_.start_object(size); }
    bool key(std::string& value) { return dom_.key(value); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return deeper() && dom_.start_array(size); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        return dom_.parse_error(position, token, ex);
    }

private:
    // The depth counts open arrays and objects: level 64 is allowed and level 65 fails.
    bool deeper() { return ++depth_ <= kMaxJsonDepth; }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t depth_ = 0;
};

template <class T>
Result<T> wrongKind(std::string_view name, std::string_view want, const Json& got) {
    // The template argument only fixes the Result type. The message reads, for example, "id:
    // cannot read string as integer".
    return fail("{}: cannot read {} as {}", name, got.type_name(), want);
}

}  // namespace

std::string toJson(const Json& value) { return dump(value, -1); }

std::string toJsonPretty(const Json& value) { return dump(value, 2); }

Json bytesJson(crypto::ByteView bytes) { return Json(crypto::base64Encode(bytes)); }

Json bytesJson(const std::optional<crypto::Bytes>& bytes) {
    if (!bytes) return Json(nullptr);
    return bytesJson(crypto::ByteView(*bytes));
}

Json bytesOrNull(crypto::ByteView bytes) { return bytes.empty() ? Json(nullptr) : bytesJson(bytes); }

Result<Json> parseJson(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && isJsonSpace(text[start])) ++start;
    if (start == text.size()) return fail("EOF");

    Json result;
    // Non-strict: the parser stops after the first complete value.
    DepthBoundParser sax(result);
    try {
        // strict false lets trailing text pass. Because the builder throws on syntax errors, a
        // false result here comes from the depth bound.
        if (!Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false)) {
            return fail("nesting deeper than {} levels", kMaxJsonDepth);
        }
    } catch (const Json::parse_error& e) {
        // The library's own message quotes the input; ours gives only the
        // place, since request bodies may carry secrets.
        if (e.byte == 0 || e.byte > text.size()) return fail("unexpected EOF");
        // e.byte counts from 1, so a bad character at byte 5 is reported at offset 4.
        return fail("invalid character at offset {}", e.byte - 1);
    } catch (const Json::exception& e) {
        return fail("invalid JSON (error {})", e.id);
    }
    return result;
}

Result<Json> parseObject(std::string_view text) {
    auto value = parseJson(text);
    if (!value) return value;
    if (value->is_null()) return Json::object();
    if (!value->is_object()) return fail("cannot read {} as an object", value->type_name());
    return value;
}

bool memberNameMatches(std::string_view given, std::string_view wanted) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < given.size() && j < wanted.size()) {
        const long a = nextCodePoint(given, i);
        const long b = nextCodePoint(wanted, j);
        // An invalid byte matches only an equal invalid byte; i-1 and j-1 point at the single byte
        // each side consumed.
        if (a < 0 || b < 0) {
            if (a != b) return false;
            if (given[i - 1] != wanted[j - 1]) return false;
            continue;
        }
        if (foldCodePoint(a) != foldCodePoint(b)) return false;
    }
    // Both names must be used up. Their byte lengths may still differ, as U+212A takes three bytes
    // yet matches 'k'.
    return i == given.size() && j == wanted.size();
}

const Json* findMember(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(name); it != object.end()) return &*it;
    const Json* found = nullptr;
    // Later matches overwrite earlier ones: with "Name" and then "NAME" present, asking for "name"
    // returns "NAME".
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (memberNameMatches(it.key(), name)) found = &*it;
    }
    return found;
}

Result<std::string> getString(const Json& object, std::string_view name) {
    const Json* v = findMember(object, name);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) return wrongKind<std::string>(name, "string", *v);
    return v->get<std::string>();
}

Result<std::int64_t> getInt(const Json& object, std::string_view name) {
    const Json* v = findMember(object, name);
    if (v == nullptr || v->is_null()) return std::int64_t{0};
    // Non-negative integers are parsed as unsigned, so a value above INT64_MAX fails here rather
    // than wrapping.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail("{}: number out of range", name);
        }
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    // The library stores 1.0 and 1e3 as floats, so they fail even though their values are whole.
    if (v->is_number_float()) return fail("{}: not an integer", name);
    return wrongKind<std::int64_t>(name, "integer", *v);
}

Result<bool> getBool(const Json& object, std::string_view name) {
    const Json* v = findMember(object, name);
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_boolean()) return wrongKind<bool>(name, "boolean", *v);
    return v->get<bool>();
}

Result<crypto::Bytes> getBytes(const Json& object, std::string_view name) {
    const Json* v = findMember(object, name);
    if (v == nullptr || v->is_null()) return crypto::Bytes();
    if (!v->is_string()) return wrongKind<crypto::Bytes>(name, "Base64 text", *v);
    std::string text;
    // Only CR and LF are dropped; spaces reach the decoder unchanged.
    for (char c : v->get_ref<const std::string&>()) {
        if (c != '\r' && c != '\n') text += c;
    }
    auto bytes = crypto::base64Decode(text);
    if (!bytes) return wrap(name, bytes.error());
    return bytes;
}

Result<std::vector<std::string>> getStringList(const Json& object, std::string_view name) {
    const Json* v = findMember(object, name);
    if (v == nullptr || v->is_null()) return std::vector<std::string>();
    if (!v->is_array()) return wrongKind<std::vector<std::string>>(name, "list", *v);
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Json& item : *v) {
        // One element that is neither null nor a string fails the whole list, and no partial
        // result is returned.
        if (item.is_null()) {
            out.emplace_back();
        } else if (item.is_string()) {
            out.push_back(item.get<std::string>());
        } else {
            return wrongKind<std::vector<std::string>>(name, "list of strings", item);
        }
    }
    return out;
}

}  // namespace zuv41::web::http
