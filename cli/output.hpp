#pragma once
// Output helpers shared by the command handlers of this folder.
#include <string>
#include <string_view>
#include <vector>

namespace zuv41::cli::detail {

// Plain text (escape sequences dropped when colour is off).
void write(std::string_view text);
// Text whose colour sequences are written whether or not colour is on.
void writeKeepingColours(std::string_view text);
// A line of 69 "═" and a line break.
void rule();
// The banner, a blank line, the title in cyan, a rule and a blank line.
void header(std::string_view title);
// The generation mode in upper case: "ZUV41" or "BIP39".
std::string modeUpper();

}  // namespace zuv41::cli::detail
