/*
 * Writes the start-up banner and the usage screen to the output, taking the current generation
 * mode from core::settings() so that the title label, its colour and the mode line of the notice
 * all follow it. Every piece goes through detail::writeRaw or PrintColored, so each call is
 * serialised with the rest of the terminal output. The banner writes its own colour sequences for
 * the frame and the notice only when ColorEnabled() is true. Nothing here keeps state, so either
 * screen can be printed any number of times and in any order.
 */
#include "terminal/screens.hpp"

#include <string>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "terminal/detail.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::terminal {

namespace {

using detail::writeRaw;

// Appends `piece` count times, so a count of zero or less gives an empty string; the banner uses
// it to build its rule of 69 '=' characters.
std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(piece);
    return out;
}

// Joins the lines with a line feed after each one, the last included, and sends the block in a
// single writeRaw call so the whole block is written under one hold of the output lock. An empty
// string in the list becomes a blank line.
void writeLines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto line : lines) out.append(line).append("\n");
    writeRaw(out);
}

}  // namespace

void PrintBanner() {
    // Read once and used for both the title and the notice; any value other than "zuv41" is shown
    // as BIP-39 by ModeLabel, ModeColor and the ternary in the notice.
    const std::string& mode = core::settings().generationMode;
    const bool color = ColorEnabled();
    const std::string rule = repeat("=", 69) + "\n";

    // The purple frame is written only when colour is on; without colour, only the plain rule and
    // text go out.
    if (color) writeRaw(ColorPurple);
    writeRaw(rule);
    writeRaw(fmt::format("           YORV Mnemonic System v{} {}{}{}              \n", Version, ModeColor(mode),
                         ModeLabel(mode), ColorReset));
    writeRaw(rule);
    // Red covers the whole notice block, and purple is set again below for the closing rule.
    if (color) writeRaw(ColorRed);
    writeLines({
        " ⚠️ SECURITY NOTICE:",
        "   • Close terminal after use to clear scrollback",
        "   • Do not run in terminal multiplexers (tmux, screen)",
        "   • Mnemonic is NEVER stored on disk",
        "   • Words are confirmed in batches of 3",
        "   • 18-second timeout per batch (auto-exit if idle)",
        "   • Terminal state reset on Ctrl+C",
        mode == "zuv41" ? "   • Mode: ZUV-41 (9-99 words, Argon2id 256MB)" : "   • Mode: BIP-39 (12/24 words, PBKDF2)",
        "   • Identity Index: 001-999 per Master Secret",
        "   • Web QR code available in browser interface",
        "   • Reverse proxy support: --trust-proxy",
    });
    if (color) writeRaw(ColorPurple);
    writeRaw(rule);
    // Ends in the default colour so later output is not tinted, then adds a blank line to separate
    // the banner from what follows.
    if (color) writeRaw(ColorReset);
    writeRaw("\n");
}

void PrintUsage() {
    // Read from the same settings as the banner, so the Current Mode line matches the banner's
    // title.
    const std::string& mode = core::settings().generationMode;

    writeRaw("\n");
    PrintColored("Usage:", ColorCyan);
    writeRaw("\n");
    writeLines({
        "  zuv41 [--mode <zuv41|bip39>] [--identity user <001-999>] [--identity device <1000-9999999>] "
        "[--words <count>] [--passphrase <phrase>] [--debug] [--stretch <factor>] [--web] [--trust-proxy] "
        "[--external-url <url>] [--listen <addr>] <command>",
        "",
    });

    PrintColored("Current Mode:", ColorCyan);
    writeRaw(fmt::format("  {}{}{}\n\n", ModeColor(mode), ModeLabel(mode), ColorReset));

    PrintColored("Commands:", ColorCyan);
    writeRaw("\n");
    writeLines({
        "  generate    Generate Identity (9w) + Wallet (27w/24w)",
        "  wallet      Generate wallet mnemonic only",
        "  identity    Show YORV ID info",
        "  verify      Verify mnemonic is valid",
        "  validate    Run statistical validation tests",
        "  help        Show this help message",
        "",
    });

    PrintColored("Options:", ColorCyan);
    writeRaw("\n");
    // Built as a named std::string before the list because writeLines takes string views, and
    // those views must point to storage that outlives the call.
    const std::string externalURLLine = fmt::format(
        "  --external-url      External URL when behind reverse proxy (e.g., {})", ExampleExternalURL);
    writeLines({
        "  --mode              Generation mode: zuv41 (default) or bip39",
        "  --identity user     User identity index: 001-999 (default: 001)",
        "  --identity device   Device identity index: 0001000-9999999 (default: 0001000)",
        "  --words             Word count for wallet",
        "  --passphrase        Optional passphrase",
        "  --stretch           Extra stretching factor for ZUV-41",
        "  --debug             Enable debug output",
        "  --web internal      Start web server listening on localhost",
        "  --web external      Start web server listening on all interfaces (0.0.0.0)",
        "  --trust-proxy       Trust reverse proxy headers",
        externalURLLine,
        "  --listen            Custom listen address (overrides --web mode)",
        "  --dev               Development mode - serve frontend from disk",
        "",
    });

    PrintColored("Word Counts:", ColorCyan);
    writeRaw("\n");
    writeRaw(fmt::format("  {}User Identity:{}    9 words (fixed)\n", ColorCyan, ColorReset));
    writeRaw(fmt::format("  {}Device Identity:{}  9 words (fixed)\n", ColorCyan, ColorReset));
    writeRaw(fmt::format("  {}ZUV-41 Wallet:{}     27 words (default)\n", ColorCyan, ColorReset));
    writeRaw(fmt::format("  {}BIP-39 Wallet:{}     24 words (default)\n", ColorOrange, ColorReset));
    writeRaw("\n");

    PrintColored("Identity Formats:", ColorCyan);
    writeRaw("\n");
    writeRaw(fmt::format("  {}Users (1-999):{}        firstname.lastname:word1-word2-word3.yorv\n", ColorGreen,
                         ColorReset));
    writeRaw(fmt::format("  {}Devices (1000-9999999):{}  word1-word2.word3-word4.yorv\n", ColorYellow, ColorReset));
    writeRaw("\n");

    PrintColored("Examples:", ColorGreen);
    writeRaw("\n");
    // Kept in a local for the same reason as the options line: the view in the initializer list
    // must refer to a string that is still alive.
    const std::string externalExample = fmt::format("  zuv41 --web external --external-url {}", ExampleExternalURL);
    writeLines({
        "  zuv41 generate",
        "  zuv41 --mode bip39 generate",
        "  zuv41 --identity user 002 generate",
        "  zuv41 --identity device 1000 generate",
        "  zuv41 wallet",
        "  zuv41 verify",
        externalExample,
        "",
    });
}

}  // namespace zuv41::terminal
