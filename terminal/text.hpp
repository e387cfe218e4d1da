#pragma once
// White space and code points in UTF-8 text, as the terminal and the
// commands read what a person typed. A stray or malformed byte counts as one
// character that is not white space.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zuv41::terminal {

// True for the code points Unicode calls white space.
[[nodiscard]] bool isSpace(char32_t c);
// The text without its leading and trailing white space (a view into it).
[[nodiscard]] std::string_view trimSpace(std::string_view text);
// The text split on runs of white space (no empty pieces). The vector is
// sized before it is filled, so no stray copies of the pieces are left.
[[nodiscard]] std::vector<std::string> splitFields(std::string_view text);
// The number of code points in the text.
[[nodiscard]] std::size_t codePoints(std::string_view text);

}  // namespace zuv41::terminal
