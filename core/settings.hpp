#pragma once
// Run settings: written by the entry before any command runs or the web
// service starts, read-only afterwards (startupSecret excepted: it is shared
// with the interrupt handler under its own lock).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace zuv41::core {

struct RunSettings {
    std::string generationMode = "zuv41";
    bool debugOutput = false;
    std::string identityType;
    std::int64_t identityIndex = 0;
    std::int64_t userIndex = 1;
    std::int64_t deviceID = 1000;
    std::int64_t walletWords = 0;
};

// The process-wide run settings.
RunSettings& settings();

// The secret typed at the start prompt, readable and wipeable by the
// interrupt handler at any moment.
void setStartupSecret(std::string secret);
// Overwrites the start-up secret with zeros and empties it.
void wipeStartupSecret();

}  // namespace zuv41::core
