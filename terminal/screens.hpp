#pragma once
// The banner and the usage screen.
#include <string_view>

namespace zuv41::terminal {

// The public address the usage screen shows for --external-url.
inline constexpr std::string_view ExampleExternalURL = "https://yorv.example.org";

// The banner with version, mode and the security notice, for the current
// generation mode.
void PrintBanner();
// The usage screen, for the current generation mode.
void PrintUsage();

}  // namespace zuv41::terminal
