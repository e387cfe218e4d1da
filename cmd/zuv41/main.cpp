// ZUV-41 entry point.
#include <cstdio>

#include "core/integrity.hpp"
#include "core/log.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"

int main(int argc, char** argv) {
    using namespace zuv41;
    if (auto st = wordlists::loadAndVerifyAll(); !st) {
        std::printf("⚠️  Warning: Wordlist verification failed at init: %s\n", st.error().message.c_str());
    }
    core::logLine("🔐 Verifying wordlist integrity...");
    if (auto st = wordlists::VerifyWordlists(); !st) {
        core::fatalf("❌ CRITICAL: Wordlist verification failed: {}\n", st.error().message);
    }
    if (auto st = core::EnsureWordlistLoaded(); !st) {
        core::fatalf("❌ CRITICAL: Failed to load wordlists: {}\n", st.error().message);
    }
    if (auto info = wordlists::GetWordlistInfo(); !info) {
        core::logf("⚠️  Warning: Could not get wordlist info: {}", info.error().message);
    } else {
        core::logf("✅ Wordlists verified: firstname={}, lastname={}, fingerprint={}",
                   info->at("firstname").count, info->at("lastname").count, info->at("fingerprint").count);
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--version" || a == "-version") {
            std::printf("%s v%s\n", "ZUV-41", "2.0.0");
            return 0;
        }
    }
    return 0;
}
