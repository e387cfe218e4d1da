#pragma once
// Reading members of JSON records the way every record here is read: a
// member is found by its exact name or else by the last member (in document
// order) whose name equals it without regard to ASCII case; an absent or null member leaves the field as it was;
// unknown members are ignored. A member of the wrong kind throws the
// library's type_error (from_json is the library's exception-based seam).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/bytes.hpp"
#include "core/text_case.hpp"
#include "crypto/text.hpp"

namespace zuv41::core::json_fields {

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

// The member named key, or nullptr when absent or null (a null record has
// no members).
template <class Json>
const Json* member(const Json& j, std::string_view key) {
    if (j.is_null()) return nullptr;
    if (!j.is_object()) throw Json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
    auto it = j.find(key);
    if (it == j.end()) {
        for (auto i = j.begin(); i != j.end(); ++i) {
            if (equalsIgnoringCase(i.key(), key)) it = i;
        }
    }
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

template <class Json>
void read(const Json& j, std::string_view key, std::string& out) {
    if (const Json* v = member(j, key)) {
        if (!v->is_string()) {
            throw Json::type_error::create(302, fmt::format("member {} must be a string", key), v);
        }
        out = v->template get<std::string>();
    }
}

template <class Json>
void read(const Json& j, std::string_view key, bool& out) {
    if (const Json* v = member(j, key)) {
        if (!v->is_boolean()) {
            throw Json::type_error::create(302, fmt::format("member {} must be a boolean", key), v);
        }
        out = v->template get<bool>();
    }
}

template <class Json>
void read(const Json& j, std::string_view key, std::int64_t& out) {
    if (const Json* v = member(j, key)) {
        if (!v->is_number_integer()) {
            throw Json::type_error::create(302, fmt::format("member {} must be an integer", key), v);
        }
        if (v->is_number_unsigned() &&
            v->template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw Json::out_of_range::create(406, fmt::format("member {} is out of range", key), v);
        }
        out = v->template get<std::int64_t>();
    }
}

// Byte lists travel as standard Base64 text with padding.
template <class Json>
void read(const Json& j, std::string_view key, crypto::Bytes& out) {
    if (const Json* v = member(j, key)) {
        if (!v->is_string()) {
            throw Json::type_error::create(302, fmt::format("member {} must be Base64 text", key), v);
        }
        auto decoded = crypto::base64Decode(v->template get_ref<const std::string&>());
        if (!decoded) {
            throw Json::other_error::create(
                501, fmt::format("member {}: {}", key, decoded.error().message), v);
        }
        out = std::move(*decoded);
    }
}

}  // namespace zuv41::core::json_fields
