// ZUV-41 entry point: start-up checks, options, run settings, then either the
// web service or one command on the terminal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "audit/logger.hpp"
#include "cli/commands.hpp"
#include "cmd/zuv41/helpers.hpp"
#include "cmd/zuv41/option_values.hpp"
#include "cmd/zuv41/options.hpp"
#include "core/integrity.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "crypto/kdf.hpp"
#include "crypto/secure.hpp"
#include "pkg/shared/wordlists/wordlists.hpp"
#include "terminal/display.hpp"
#include "terminal/screens.hpp"
#include "terminal/signals.hpp"
#include "terminal/terminal.hpp"
#include "web/http/frontend_files.hpp"
#include "web/http/server.hpp"
#include "web/service.hpp"
#include "web/registration/token_database.hpp"

namespace {

using namespace zuv41;

constexpr std::string_view kProgramName = "ZUV-41";
constexpr std::string_view kVersion = "2.0.0";

// Internal, for the test suite only: shortens the display's idle limit per
// batch so that its time-out can be driven through the program.
// Argon2id's working memory left idle this long goes back to the system;
// the web service looks as often.
constexpr std::chrono::seconds kArgon2IdleRelease{30};

void releaseIdleArgon2MemoryEvery(web::http::TimerQueue& timers) {
    timers.after(kArgon2IdleRelease, [&timers] {
        crypto::releaseIdleArgon2Memory(kArgon2IdleRelease);
        releaseIdleArgon2MemoryEvery(timers);
    });
}

void applyTestDisplayTimeout() {
    const char* value = std::getenv("ZUV41_TEST_DISPLAY_TIMEOUT_MS");
    if (value == nullptr || *value == '\0') return;
    char* end = nullptr;
    const long long ms = std::strtoll(value, &end, 10);
    if (*end != '\0' || ms <= 0) return;
    const std::chrono::milliseconds limit(ms);
    terminal::internal::setDisplayTiming({.limit = limit, .tick = std::max(limit / 18, std::chrono::milliseconds(1))});
}

// Start-up steps common to both modes, before the options are read.
void verifyWordlistsAtStart() {
    core::logLine("🔐 Verifying wordlist integrity...");
    if (auto ok = wordlists::VerifyWordlists(); !ok) {
        core::fatalf("❌ CRITICAL: Wordlist verification failed: {}\n", ok.error().message);
    }
    if (auto ok = core::EnsureWordlistLoaded(); !ok) {
        core::fatalf("❌ CRITICAL: Failed to load wordlists: {}\n", ok.error().message);
    }
    if (auto info = wordlists::GetWordlistInfo(); !info) {
        core::logf("⚠️  Warning: Could not get wordlist info: {}", info.error().message);
    } else {
        core::logf("✅ Wordlists verified: firstname={}, lastname={}, fingerprint={}", info->at("firstname").count,
                   info->at("lastname").count, info->at("fingerprint").count);
    }
}

bool asksForHelp(std::span<const std::string> args) {
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

[[noreturn]] void exitWith(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

// Serves until the service stops.
[[noreturn]] void runWebRoad(const entry::Options& options, const audit::Logger& logger) {
    if (options.verifyInterval <= std::chrono::nanoseconds::zero()) {
        core::fatalf("❌ Invalid --verify-interval: {} (must be positive)", entry::formatInterval(options.verifyInterval));
    }
    if (auto ok = core::startPeriodicIntegrityCheck(options.verifyInterval); !ok) {
        core::fatalf("❌ Failed to start wordlist re-verification: {}", ok.error().message);
    }

    web::http::ServerConfig config;
    config.Port = web::http::kDefaultPort;
    config.Host = "127.0.0.1";
    const bool external = options.web == "external";
    config.Mode = external ? "external" : "internal";
    config.TrustProxy = options.trustProxy;
    if (!options.listen.empty()) config.CustomAddr = options.listen;
    config.ExternalURL = options.externalURL;

    auto server = web::NewServer(web::http::BuiltinFrontend(), options.dev, &logger);
    server->SetConfig(config);

    auto token = entry::generateToken();
    if (!token) core::fatalf("❌ Failed to generate token: {}", token.error().message);
    server->SetToken(*token);

    if (!options.externalURL.empty()) {
        server->SetBaseURL(options.externalURL);
        core::logf("🌐 Using external URL: {}", options.externalURL);
    } else if (external) {
        if (auto ip = entry::getLocalIP(); ip && *ip != "127.0.0.1") {
            const std::string url = fmt::format("http://{}:{}", *ip, web::http::kDefaultPort);
            server->SetBaseURL(url);
            core::logf("🌐 Auto-detected external URL: {}", url);
        }
    }

    core::logf("🔐 Access token: {}", *token);
    core::logLine("📋 Save this token - you'll need it for API access");

    releaseIdleArgon2MemoryEvery(server->timers());
    server->Start();
    web::registration::flushTokens();
    terminal::Reset();
    (void)logger.Close();
    exitWith(0);
}

// Reads the start-up secret, fixes the identity settings and runs one command.
[[noreturn]] void runCommandLineRoad(const entry::Options& options, const std::vector<std::string>& command,
                                     const audit::Logger& logger) {
    terminal::WriteString("Enter master secret: ");
    auto secret = terminal::ReadLineNoEcho();
    if (!secret) core::fatalf("Failed to read master secret: {}", secret.error().message);
    terminal::WriteString("\n");
    if (secret->size() < 8) {
        crypto::wipe(*secret);
        core::fatalf("❌ Master secret must be at least 8 characters");
    }

    core::RunSettings& s = core::settings();
    if (options.identity.Type == "user") {
        s.userIndex = options.identity.Value;
        s.deviceID = 0;
        s.identityType = "user";
        s.identityIndex = options.identity.Value;
    } else if (options.identity.Type == "device") {
        s.userIndex = 0;
        s.deviceID = options.identity.Value;
        s.identityType = "device";
        s.identityIndex = options.identity.Value;
    }
    s.walletWords = options.words;
    // A copy, so that the read buffer can be wiped here (a moved-from short
    // string keeps its bytes).
    core::setStartupSecret(std::string(*secret));
    crypto::wipe(*secret);

    if (auto ok = core::EnsureWordlistLoaded(); !ok) {
        core::fatalf("❌ CRITICAL: Wordlist integrity check failed before command: {}", ok.error().message);
    }

    if (command.empty()) {
        terminal::PrintUsage();
        terminal::Reset();
        exitWith(1);
    }
    cli::RunWithCommand(command.front(), std::span(command).subspan(1));

    terminal::Reset();
    (void)logger.Close();
    exitWith(0);
}

}  // namespace

int main(int argc, char** argv) {
    // The lists are verified and published once before anything else; a
    // failure here is only a warning, the checks below then stop the program.
    if (auto ok = wordlists::loadAndVerifyAll(); !ok) {
        std::printf("⚠️  Warning: Wordlist verification failed at init: %s\n", ok.error().message.c_str());
        std::fflush(stdout);
    }
    // The registered servers and their bootstrap tokens, in both modes.
    web::registration::loadTokens(audit::NewLogger(true));
    verifyWordlistsAtStart();

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (asksForHelp(args)) {
        terminal::PrintUsage();
        exitWith(0);
    }

    auto parsed = entry::parseOptions(args, std::cerr);
    if (!parsed) {
        std::cerr.flush();
        exitWith(parsed.error().status);
    }
    // --passphrase is accepted but never used (every command asks for its
    // own): no copy of it stays around.
    crypto::wipe(parsed->options.passphrase);
    for (auto& arg : args) crypto::wipe(arg);
    const entry::Options& options = parsed->options;

    if (options.version) {
        std::printf("%s v%s\n", kProgramName.data(), kVersion.data());
        exitWith(0);
    }
    if (options.mode != "zuv41" && options.mode != "bip39") {
        std::printf("❌ Invalid mode: %s (must be zuv41 or bip39)\n", options.mode.c_str());
        exitWith(1);
    }

    core::RunSettings& s = core::settings();
    s.generationMode = options.mode;
    s.debugOutput = options.debug;
    const bool webMode = !options.web.empty();

    terminal::Init();
    terminal::SaveState();
    // A heartbeat not yet on disk is written before an interrupt ends the
    // process.
    terminal::SetBeforeExit(&web::registration::flushTokens);
    terminal::SetupSignalHandler();
    applyTestDisplayTimeout();

    const audit::Logger logger = audit::NewLogger(true);

    if (webMode) runWebRoad(options, logger);
    runCommandLineRoad(options, parsed->command, logger);
}
