#pragma once
// Results and errors shared by every module.
//
// An operation returns Result<T>: the value, or an Error carrying a message.
// A caller that adds context wraps the cause as "context: cause".
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zuv41 {

struct Error {
    std::string message;

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

// An unexpected value carrying a formatted message.
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

// "context: cause"
[[nodiscard]] inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
    return std::unexpected(Error{fmt::format("{}: {}", context, cause.message)});
}

}  // namespace zuv41
