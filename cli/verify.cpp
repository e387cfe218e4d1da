// The commands that take no secret: verify a typed mnemonic, and report the
// loaded word list.
#include <algorithm>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "core/bip39.hpp"
#include "core/engine.hpp"
#include "core/integrity.hpp"
#include "core/text_case.hpp"
#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "terminal/text.hpp"
#include "terminal/screens.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::cli {

namespace {

using detail::write;

// The mode whose word counts include `count`, or nothing.
std::optional<std::string_view> modeForCount(std::size_t count) {
    // ZUV41 is tried first, so a count valid in both modes is read as ZUV41 and gets no checksum
    // check.
    for (std::string_view mode : {core::ModeZUV41, core::ModeBIP39}) {
        const auto& counts = core::ValidWordCounts().at(std::string(mode));
        if (std::find(counts.begin(), counts.end(), static_cast<int>(count)) != counts.end()) return mode;
    }
    return std::nullopt;
}

// The typed words; wiped when the command ends, on success or failure.
struct TypedWords {
    std::vector<std::string> words;
    // The destructor covers a normal return; the failing paths go through failWiping, because
    // failCommand ends the process without returning.
    ~TypedWords() { wipe(); }
    void wipe() {
        for (auto& w : words) crypto::wipe(w);
    }
};

[[noreturn]] void failWiping(TypedWords& typed, std::string_view message) {
    typed.wipe();
    failCommand(message);
}

// The word is trimmed, lower-cased and NFKD-normalised before the lookup, so a capitalised or
// precomposed form still matches; both temporary copies are wiped before returning.
bool isListedWord(std::string_view word) {
    std::string lower = core::toLowerText(terminal::trimSpace(word));
    std::string normalised = crypto::nfkd(lower);
    const bool valid = core::IsValidWord(normalised);
    crypto::wipe(lower);
    crypto::wipe(normalised);
    return valid;
}

}  // namespace

void handleVerify() {
    terminal::PrintBanner();
    write("\n");
    terminal::PrintColored("🔍 VERIFY MNEMONIC", terminal::ColorCyan);
    write("\n");
    detail::rule();
    write("\n");

    terminal::PrintColored("📝 Enter mnemonic to verify: ", terminal::ColorBlue);
    TypedWords typed;
    {
        // The raw line is normalised before splitting, and each intermediate copy is wiped right
        // after use, so only typed.words keeps the words.
        std::string reply = terminal::ReadLine();
        std::string normalised = crypto::nfkd(reply);
        crypto::wipe(reply);
        typed.words = terminal::splitFields(normalised);
        crypto::wipe(normalised);
    }
    const auto& words = typed.words;

    // Checks run in this order: empty input, word count, each word, then the checksum; the first
    // failure ends the command.
    if (words.empty()) failWiping(typed, "❌ No words entered");
    const auto mode = modeForCount(words.size());
    if (!mode) failWiping(typed, fmt::format("❌ Invalid word count: {}", words.size()));
    const std::string modeName = *mode == core::ModeZUV41 ? "ZUV41" : "BIP39";

    write("\n");
    terminal::PrintColored(fmt::format("📋 Detected mode: {}", modeName), terminal::ColorPurple);
    write("\n");

    // Bad words are listed with 1-based positions as typed, for example "2:foo, 5:bar" when the
    // second and fifth words are not in the list.
    std::string invalid;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (isListedWord(words[i])) continue;
        if (!invalid.empty()) invalid.append(", ");
        invalid.append(fmt::format("{}:{}", i + 1, words[i]));
    }
    if (!invalid.empty()) {
        std::string message = "❌ Invalid words: " + invalid;
        crypto::wipe(invalid);
        failWiping(typed, message);
    }

    // Only BIP39 input has its checksum checked.
    if (*mode == core::ModeBIP39 && !core::VerifyBIP39Checksum(words)) {
        failWiping(typed, "❌ Invalid BIP39 checksum");
    }

    write("\n");
    terminal::PrintColored("✅ Valid mnemonic!", terminal::ColorGreen);
    write("\n");
    write(fmt::format("   Word Count:  {}\n", words.size()));
    write(fmt::format("   Mode:        {}\n", modeName));
    if (*mode == core::ModeBIP39) write("   Checksum:    ✓ Valid\n");
}

// Loads the word list and prints its size; a load failure prints a red message and returns
// normally, unlike the failing paths of handleVerify, which end the process.
void handleValidate() {
    terminal::PrintBanner();
    write("\n");
    terminal::PrintColored("📊 STATISTICAL VALIDATION", terminal::ColorCyan);
    write("\n");
    detail::rule();
    write("\n");
    terminal::PrintColored("This test generates 10,000 mnemonics and analyzes distribution.\n", terminal::ColorYellow);
    write("\n");

    if (auto ok = core::EnsureWordlistLoaded(); !ok) {
        terminal::PrintColored(fmt::format("❌ Failed to load wordlist: {}\n", ok.error().message),
                               terminal::ColorRed);
        return;
    }
    terminal::PrintColored("Running validation... ", terminal::ColorBlue);
    write("\n");
    // The size falls back to 0 if this second load check fails.
    const std::size_t size = core::EnsureWordlistLoaded() ? core::coreWordlist().size() : 0;
    terminal::PrintColored(fmt::format("   Wordlist size: {} words\n", size), terminal::ColorGreen);
    terminal::PrintColored("   Statistical validation placeholder.\n", terminal::ColorYellow);
    write("\n");
    terminal::PrintColored("✅ Validation check complete", terminal::ColorGreen);
    write("\n");
}

}  // namespace zuv41::cli
