#pragma once
// The diagnostic logger: lines on the error stream, each prefixed with the
// local "YYYY/MM/DD HH:MM:SS ". Never pass secrets to it.
#include <string_view>

#include <fmt/format.h>

namespace zuv41::core {

void logLine(std::string_view message);
[[noreturn]] void logFatal(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    logFatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zuv41::core
