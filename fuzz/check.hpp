#pragma once
// The rule checks of the fuzz entries.
#include <string_view>

namespace zuv41::fuzz {

// Aborts with "fuzz: <rule> broken" on the error stream when `holds` is
// false.
void require(bool holds, std::string_view rule);

}  // namespace zuv41::fuzz
