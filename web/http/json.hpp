#pragma once
// The JSON layer of the web service.
//
// Writing: records keep their members in the order they are added (build
// them field by field, in declared order); objects made from maps come out in
// byte order of their keys; "<", ">", "&", U+2028 and U+2029 inside strings
// are written as \u003c, \u003e, \u0026, \u2028 and \u2029; byte fields are
// standard Base64 with padding; absent lists, maps and byte fields are null.
// Text that is not valid UTF-8 is written with U+FFFD in place of the bad
// bytes.
//
// Reading: a body holds one JSON value and whatever follows it is ignored;
// unknown members are ignored; a member is found by its exact name or else by
// a name equal to it without regard to case; an absent or null member reads
// as the zero value; a member of the wrong kind is a decoding failure.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/bytes.hpp"
#include "pkg/shared/base/result.hpp"

namespace zuv41::web::http {

// Objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

// One line of JSON, no line feed.
[[nodiscard]] std::string toJson(const Json& value);

// Two-space indentation, one member or element per line, no final line feed;
// same escaping as toJson.
[[nodiscard]] std::string toJsonPretty(const Json& value);

// A byte field: standard Base64 text with padding.
[[nodiscard]] Json bytesJson(crypto::ByteView bytes);

// A byte field that may be absent: null when absent.
[[nodiscard]] Json bytesJson(const std::optional<crypto::Bytes>& bytes);

// A byte field where no bytes stand for absent: null when empty.
[[nodiscard]] Json bytesOrNull(crypto::ByteView bytes);

// A list that may be absent: null when absent, else an array of the
// converted elements in order.
template <class T, class Convert>
[[nodiscard]] Json listJson(const std::optional<std::vector<T>>& list, Convert convert) {
    if (!list) return Json(nullptr);
    Json out = Json::array();
    for (const auto& item : *list) out.push_back(convert(item));
    return out;
}

template <class T>
[[nodiscard]] Json listJson(const std::optional<std::vector<T>>& list) {
    return listJson(list, [](const T& item) { return Json(item); });
}

// An object made from a map: members in byte order of the keys, whatever
// order the map keeps.
template <class Map, class Convert>
[[nodiscard]] Json mapJson(const Map& map, Convert convert) {
    std::vector<std::pair<std::string_view, const typename Map::mapped_type*>> entries;
    entries.reserve(map.size());
    for (const auto& [key, value] : map) entries.emplace_back(std::string_view(key), &value);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, value] : entries) out[std::string(key)] = convert(*value);
    return out;
}

// A map that may be absent: null when absent.
template <class Map, class Convert>
[[nodiscard]] Json mapJson(const std::optional<Map>& map, Convert convert) {
    if (!map) return Json(nullptr);
    return mapJson(*map, convert);
}

// Arrays and objects nest at most this deep in a body we read; deeper
// nesting is a decoding failure.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The first JSON value of the text; what follows it is not looked at.
[[nodiscard]] Result<Json> parseJson(std::string_view text);

// The first JSON value of the text, which must be an object; null reads as an
// empty object (every member then takes its zero value).
[[nodiscard]] Result<Json> parseObject(std::string_view text);

// Whether two member names are equal without regard to case. Besides ASCII
// letters, the Kelvin sign (U+212A) matches k and the long s (U+017F) matches
// s, as the Unicode case folding of these names has it.
[[nodiscard]] bool memberNameMatches(std::string_view given, std::string_view wanted);

// The member of an object by its exact name, else the last member (in
// document order) whose name matches without regard to case. nullptr when
// there is none or `object` is not an object. A null member is returned as is.
[[nodiscard]] const Json* findMember(const Json& object, std::string_view name);

// Typed readers. An absent or null member gives the zero value; a member of
// another kind fails with "<name>: ...".
[[nodiscard]] Result<std::string> getString(const Json& object, std::string_view name);
// Integers only: a number with a fraction or an exponent fails, as does one
// outside the signed 64-bit range.
[[nodiscard]] Result<std::int64_t> getInt(const Json& object, std::string_view name);
[[nodiscard]] Result<bool> getBool(const Json& object, std::string_view name);
// Base64 text (standard alphabet, padded; line breaks inside are skipped).
[[nodiscard]] Result<crypto::Bytes> getBytes(const Json& object, std::string_view name);
// An array of strings; null elements read as "".
[[nodiscard]] Result<std::vector<std::string>> getStringList(const Json& object, std::string_view name);

}  // namespace zuv41::web::http
