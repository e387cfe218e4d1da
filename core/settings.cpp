/*
 * Holds the process-wide run settings and the start-up secret, which is replaced or wiped under
 * its own mutex.
 */
#include "core/settings.hpp"

#include "crypto/secure.hpp"

namespace zuv41::core {

namespace {
std::mutex startupSecretMutex;
std::string startupSecret;
}  // namespace

RunSettings& settings() {
    static RunSettings instance;
    return instance;
}

void setStartupSecret(std::string secret) {
    std::lock_guard lock(startupSecretMutex);
    // The previous secret is zeroed before being replaced, so its bytes do not linger.
    crypto::wipe(startupSecret);
    startupSecret = std::move(secret);
}

void wipeStartupSecret() {
    std::lock_guard lock(startupSecretMutex);
    crypto::wipe(startupSecret);
}

}  // namespace zuv41::core
