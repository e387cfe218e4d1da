/*
 * Runs the command-line commands. RunWithCommand maps a command name to a handler, and each
 * handler reads the run settings, prompts for numbers that were not given, reads the secret and
 * passphrase, derives a proof, and from it a mnemonic, identity or wallet, which it then prints.
 * The user and device flows share runGenerationFlow, driven by an IdentityKind record of prompts,
 * range and display function. Typed text, proofs and mnemonics sit in wiping holders, and every
 * failure ends in failCommand, which prints in red and exits with status 1. scanLeadingInteger and
 * numberFromReply turn prompt replies into numbers with fallbacks.
 */
#include "cli/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/proof.hpp"
#include "core/bip39.hpp"
#include "core/engine.hpp"
#include "core/entropy_mnemonic.hpp"
#include "core/secret.hpp"
#include "core/settings.hpp"
#include "core/text_case.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "terminal/display.hpp"
#include "terminal/screens.hpp"
#include "terminal/terminal.hpp"
#include "terminal/text.hpp"

namespace zuv41::cli {

namespace {

using detail::header;
using detail::modeUpper;
using detail::write;
using detail::writeKeepingColours;

// What a command reads at its own prompts; wiped when the command ends.
struct TypedSecrets {
    std::string secret;
    std::string passphrase;

    TypedSecrets() = default;
    // Copies are deleted, so exactly one object holds the typed text and is responsible for wiping
    // it.
    TypedSecrets(const TypedSecrets&) = delete;
    TypedSecrets& operator=(const TypedSecrets&) = delete;
    // The destructor covers normal returns only. std::exit does not unwind the stack, so failure
    // paths must wipe explicitly.
    ~TypedSecrets() { wipe(); }

    void wipe() {
        crypto::wipe(secret);
        crypto::wipe(passphrase);
    }
};

// Ends the command with its message; the typed secrets go first.
[[noreturn]] void failWiping(TypedSecrets& typed, std::string_view message) {
    // Wiping has to happen here because failCommand exits the process and the destructor of typed
    // never runs.
    typed.wipe();
    failCommand(message);
}

// A blank line, then the master secret prompt; the secret must pass the
// secret rule. Then a blank line and the optional passphrase.
void readSecretAndPassphrase(TypedSecrets& typed) {
    write("\n");
    terminal::PrintColored("🔑 Enter your Master Secret: ", terminal::ColorYellow);
    typed.secret = terminal::ReadPassword();
    // Only the secret is validated; the passphrase may be empty or anything.
    if (auto ok = core::ValidateSecret(typed.secret); !ok) failWiping(typed, "❌ " + ok.error().message);

    write("\n");
    terminal::PrintColored("🔑 Optional passphrase (press Enter to skip): ", terminal::ColorYellow);
    typed.passphrase = terminal::ReadPassword();
}

// The two kinds of identity the generation flow derives.
struct IdentityKind {
    // The three format fields are used through fmt::runtime, so a mismatch with their arguments
    // only shows up when the prompt or message is printed.
    std::string_view promptFormat;  // the number prompt, with default, min and max
    std::int64_t defaultValue;
    std::int64_t min;
    std::int64_t max;
    std::string_view rangeFormat;     // the number, min and max
    std::string_view progressFormat;  // the number
    std::string_view failurePrefix;
    // Prints the derived identity in the kind's own layout.
    void (*display)(const core::YORVIdentity&);
};

const IdentityKind kUserKind{
    .promptFormat = "📛 User Identity Index (default {}, range {}-{}): ",
    .defaultValue = core::kMinUserIndex,
    .min = core::kMinUserIndex,
    .max = core::kMaxUserIndex,
    .rangeFormat = "❌ Invalid user index: {} (must be {}-{})",
    .progressFormat = "👤 Deriving User Identity #{:03d} from mnemonic... ",
    .failurePrefix = "❌ Failed to derive identity: ",
    .display = displayUserIdentity,
};

const IdentityKind kDeviceKind{
    .promptFormat = "📟 Device ID (default {}, range {}-{}): ",
    .defaultValue = core::kMinDeviceID,
    .min = core::kMinDeviceID,
    .max = core::kMaxDeviceID,
    .rangeFormat = "❌ Invalid device ID: {} (must be {}-{})",
    .progressFormat = "📱 Deriving Device Identity #{:07d} from mnemonic... ",
    .failurePrefix = "❌ Failed to derive device identity: ",
    .display = displayDeviceIdentity,
};

// A number prompt: a blank line, the prompt in yellow, one line of reply.
std::int64_t promptNumber(std::string prompt, std::int64_t defaultValue, std::int64_t before) {
    write("\n");
    terminal::PrintColored(prompt, terminal::ColorYellow);
    const std::string reply = terminal::ReadLine();
    return numberFromReply(reply, defaultValue, before);
}

std::int64_t promptKindNumber(const IdentityKind& kind, std::int64_t before) {
    return promptNumber(fmt::format(fmt::runtime(kind.promptFormat), kind.defaultValue, kind.min, kind.max),
                        kind.defaultValue, before);
}

void runGenerationFlow(const IdentityKind& kind, std::int64_t number) {
    // Zero means the number was not given. An unreadable reply then yields 0 as well, which still
    // goes through the range check below.
    if (number == 0) number = promptKindNumber(kind, 0);
    // The range is checked before any secret is asked for, so a bad number never reaches the
    // prompts.
    if (number < kind.min || number > kind.max) {
        failCommand(fmt::format(fmt::runtime(kind.rangeFormat), number, kind.min, kind.max));
    }

    TypedSecrets typed;
    readSecretAndPassphrase(typed);

    write("\n");
    terminal::PrintColored("🔐 Deriving proof... ", terminal::ColorGreen);
    auto proof = deriveProofCLI(typed.secret, typed.passphrase, kProofPurposeBase);
    if (!proof) failWiping(typed, "❌ Failed to derive proof: " + proof.error().message);
    // The proof text is wiped when this scope ends normally.
    crypto::WipeOnExit wipeProof(*proof);

    write("\n");
    terminal::PrintColored("📝 Deriving base mnemonic from proof... ", terminal::ColorGreen);
    auto mnemonic = getBaseMnemonicFromProof(*proof);
    if (!mnemonic) failWiping(typed, "❌ Failed to derive mnemonic: " + mnemonic.error().message);
    crypto::WipeOnExit wipeMnemonic(*mnemonic);

    // The vector holds its own copies of the words, so WipeWords wipes each copy at scope end,
    // separately from the mnemonic string.
    std::vector<std::string> words = terminal::splitFields(*mnemonic);
    struct WipeWords {
        std::vector<std::string>& words;
        ~WipeWords() {
            for (auto& w : words) crypto::wipe(w);
        }
    } wipeWords{words};
    // The base mnemonic must split into exactly nine words before an identity is derived from it.
    if (words.size() != 9) failWiping(typed, fmt::format("❌ Invalid mnemonic length: {}", words.size()));

    write("\n");
    terminal::PrintColored(fmt::format(fmt::runtime(kind.progressFormat), number), terminal::ColorGreen);
    // The same number serves as user index or device ID, depending on the kind.
    auto identity = core::DeriveIdentityFromMnemonic(words, number);
    if (!identity) failWiping(typed, std::string(kind.failurePrefix) + identity.error().message);

    kind.display(*identity);
    // The typed text is wiped right after the display, ahead of the other holders' scope-end
    // wipes.
    typed.wipe();
}

// The word count of a wallet as the engines take it. Negative counts are
// refused here, before any secret is asked for.
Result<int> walletWordCount(std::int64_t count) {
    // Values outside int are refused before narrowing. Without this check, 4294967323 would narrow
    // to 27 and pass.
    if (count > std::numeric_limits<int>::max()) return fail("invalid word count: {} (too large)", count);
    if (count < std::numeric_limits<int>::min()) return fail("invalid word count: {} (must not be negative)", count);
    const int n = static_cast<int>(count);
    // Negative values that fit in int, and every other count, are judged by core::checkWordCount.
    if (auto ok = core::checkWordCount(n); !ok) return std::unexpected(ok.error());
    return n;
}

}  // namespace

// ---- replies to number prompts ----------------------------------------------

std::optional<std::int64_t> scanLeadingInteger(std::string_view reply) {
    // An optional sign and at least one digit are required, and scanning stops at the first
    // non-digit. So "12abc" gives 12, while "+", "abc" and " 12" give no value.
    std::size_t i = 0;
    bool negative = false;
    if (i < reply.size() && (reply[i] == '+' || reply[i] == '-')) {
        negative = reply[i] == '-';
        ++i;
    }
    if (i >= reply.size() || reply[i] < '0' || reply[i] > '9') return std::nullopt;
    // Accumulated as a negative number so that the most negative value fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
        const int digit = reply[i] - '0';
        // This is the exact test that value * 10 - digit stays at or above kMin, since truncation
        // toward zero rounds the negative quotient up. Example: for "9223372036854775808", the
        // last step has value -922337203685477580 and digit 8. The bound is also
        // -922337203685477580, so the value is accepted and becomes kMin.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The magnitude of kMin has no positive counterpart, so "9223372036854775808" is refused here,
    // while "-9223372036854775808" returns kMin above.
    if (value == kMin) return std::nullopt;
    return -value;
}

std::int64_t numberFromReply(std::string_view reply, std::int64_t defaultValue, std::int64_t before) {
    // An empty reply takes the default; a non-empty reply with no leading integer takes the before
    // value instead.
    if (reply.empty()) return defaultValue;
    return scanLeadingInteger(reply).value_or(before);
}

// ---- dispatcher ----------------------------------------------------------------

void failCommand(std::string_view message) {
    terminal::PrintColored(message, terminal::ColorRed);
    write("\n");
    std::fflush(stdout);
    std::exit(1);
}

// Names must match exactly, case included. The handlers ignore args and read everything from
// core::settings.
void RunWithCommand(std::string_view command, std::span<const std::string> args) {
    if (command == "help") {
        help();
    } else if (command == "generate") {
        handleGenerate(args);
    } else if (command == "identity") {
        handleIdentity(args);
    } else if (command == "device") {
        handleDevice(args);
    } else if (command == "wallet") {
        handleWallet(args);
    } else if (command == "verify") {
        handleVerify();
    } else if (command == "validate") {
        handleValidate();
    } else {
        writeKeepingColours(fmt::format("❌ Unknown command: {}\n", command));
        terminal::PrintUsage();
        std::fflush(stdout);
        // An unknown command prints the usage and exits with status 1, the same status as a failed
        // command.
        std::exit(1);
    }
}

void help() { terminal::PrintUsage(); }

// ---- identities ----------------------------------------------------------------

void handleUserGenerate(std::int64_t index) { runGenerationFlow(kUserKind, index); }

void handleDeviceGenerate(std::int64_t deviceID) { runGenerationFlow(kDeviceKind, deviceID); }

void handleGenerate(std::span<const std::string>) {
    header(fmt::format("🔐 ZUV-41 GENERATOR [Mode: {}]", modeUpper()));
    const core::RunSettings& s = core::settings();
    // A type in the settings with a positive index skips the type and number prompts entirely.
    if (s.identityType == core::IdentityTypeUser && s.identityIndex > 0) {
        handleUserGenerate(s.identityIndex);
        return;
    }
    if (s.identityType == core::IdentityTypeDevice && s.identityIndex > 0) {
        handleDeviceGenerate(s.identityIndex);
        return;
    }

    write("\n");
    terminal::PrintColored("Identity type (user/device, default user): ", terminal::ColorYellow);
    // After lower-casing, anything other than the device type, an empty reply included, runs the
    // user flow.
    const std::string type = core::toLowerText(terminal::ReadLine());
    // Here an unreadable number gives the default.
    if (type == core::IdentityTypeDevice) {
        handleDeviceGenerate(promptKindNumber(kDeviceKind, kDeviceKind.defaultValue));
    } else {
        handleUserGenerate(promptKindNumber(kUserKind, kUserKind.defaultValue));
    }
}

void handleIdentity(std::span<const std::string>) {
    header(fmt::format("🆔 USER IDENTITY GENERATOR [Mode: {}]", modeUpper()));
    std::int64_t index = core::settings().userIndex;
    // An unset index prompts with fallback 0, so an unreadable reply fails the range check in the
    // flow.
    if (index == 0) index = promptKindNumber(kUserKind, 0);
    handleUserGenerate(index);
}

void handleDevice(std::span<const std::string>) {
    header(fmt::format("📱 DEVICE IDENTITY GENERATOR [Mode: {}]", modeUpper()));
    std::int64_t deviceID = core::settings().deviceID;
    if (deviceID == 0) deviceID = promptKindNumber(kDeviceKind, 0);
    handleDeviceGenerate(deviceID);
}

// ---- wallet ----------------------------------------------------------------------

void handleWallet(std::span<const std::string>) {
    const core::RunSettings& s = core::settings();
    const bool bip39 = s.generationMode == core::ModeBIP39;
    header(fmt::format("💰 WALLET MNEMONIC GENERATOR [Mode: {}]", modeUpper()));

    // BIP-39 mode defaults to 24 words and the other mode to 27. The mode also picks the
    // derivation function below.
    const std::int64_t defaultCount = bip39 ? 24 : 27;
    // 0 (no --words) asks; a negative --words is refused below like a
    // negative reply.
    std::int64_t requested = s.walletWords;
    if (requested == 0) {
        // Both an empty and an unreadable reply give the default count here.
        requested = promptNumber(fmt::format("📏 Word count (default {}): ", defaultCount), defaultCount, defaultCount);
    }
    auto count = walletWordCount(requested);
    // The word count is settled before any secret is read, so a bad count costs no prompts.
    if (!count) failCommand("❌ Failed to derive wallet: " + count.error().message);

    TypedSecrets typed;
    readSecretAndPassphrase(typed);
    write("\n");

    terminal::PrintColored("🔐 Deriving wallet proof... ", terminal::ColorGreen);
    auto proofHex = deriveProofCLI(typed.secret, typed.passphrase, kProofPurposeWallet);
    if (!proofHex) failWiping(typed, "❌ Failed to derive proof: " + proofHex.error().message);
    crypto::WipeOnExit wipeProofHex(*proofHex);
    auto decoded = crypto::hexDecode(*proofHex);
    if (!decoded) failWiping(typed, "❌ Invalid proof: " + decoded.error().message);
    // The decoded entropy moves into a SecureBytes holder rather than staying in a plain Result.
    const auto entropy = crypto::SecureBytes::adopt(std::move(*decoded));

    write("\n");
    Result<std::string> mnemonic;
    if (!bip39) {
        terminal::PrintColored("💰 Deriving wallet mnemonic... ", terminal::ColorGreen);
        mnemonic = core::DeriveMnemonicFromEntropy(entropy, *count);
    } else {
        terminal::PrintColored("💰 Deriving BIP-39 wallet mnemonic... ", terminal::ColorGreen);
        mnemonic = core::DeriveBIP39MnemonicFromEntropy(entropy, *count);
    }
    if (!mnemonic) failWiping(typed, "❌ Failed to derive wallet: " + mnemonic.error().message);
    crypto::WipeOnExit wipeMnemonic(*mnemonic);

    write("\n");
    detail::rule();
    write(fmt::format("💰 WALLET MNEMONIC ({} words)\n", *count));
    detail::rule();
    write("\n");

    terminal::PrintColored("⚠️  This mnemonic is for WALLET use ONLY!\n", terminal::ColorRed);
    terminal::PrintColored("⚠️  Do NOT use for identity verification!\n", terminal::ColorRed);
    write("\n");

    terminal::DisplayMnemonicInteractive(*mnemonic, s.generationMode);

    // Whether a passphrase was used is recorded before typed.wipe(), so the final reminder does
    // not depend on the wiped text.
    const bool usedPassphrase = !typed.passphrase.empty();
    typed.wipe();

    write("\n");
    terminal::PrintColored("✅ Done. Memory zeroed.\n", terminal::ColorGreen);
    terminal::PrintColored("💡 Store this securely for wallet recovery.\n", terminal::ColorCyan);
    if (usedPassphrase) {
        terminal::PrintColored("⚠️  You used a passphrase - you MUST remember it!\n", terminal::ColorRed);
    }
}

}  // namespace zuv41::cli
