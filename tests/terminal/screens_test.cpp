// The banner and the usage screen, to the byte.
#include <string>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "streams.hpp"
#include "terminal/screens.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::terminal {
namespace {

using test::TerminalTest;

// Plain '=' signs plus a line feed; the terminal screens use ASCII rules, unlike the display's
// grid.
const std::string kRule = std::string(69, '=') + "\n";

std::string replaceOnce(std::string text, std::string_view from, std::string_view to) {
    auto pos = text.find(from);
    // A missing piece is recorded as a failure, so an outdated expectation is caught instead of
    // being compared unchanged.
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// Without colour, in mode "zuv41".
const std::string kBanner =
    kRule +
    "           YORV Mnemonic System v2.0.0 \033[38;5;51m[ZUV-41]\033[0m              \n" +
    kRule +
    " ⚠️ SECURITY NOTICE:\n"
    "   • Close terminal after use to clear scrollback\n"
    "   • Do not run in terminal multiplexers (tmux, screen)\n"
    "   • Mnemonic is NEVER stored on disk\n"
    "   • Words are confirmed in batches of 3\n"
    "   • 18-second timeout per batch (auto-exit if idle)\n"
    "   • Terminal state reset on Ctrl+C\n"
    "   • Mode: ZUV-41 (9-99 words, Argon2id 256MB)\n"
    "   • Identity Index: 001-999 per Master Secret\n"
    "   • Web QR code available in browser interface\n"
    "   • Reverse proxy support: --trust-proxy\n" +
    kRule + "\n";

// The exact usage text without colour; the mode label and the Word Counts and Identity Formats
// entries keep their escapes, since text is written unchanged.
const std::string kUsage =
    "\n"
    "Usage:\n"
    "  zuv41 [--mode <zuv41|bip39>] [--identity user <001-999>] [--identity device <1000-9999999>] "
    "[--words <count>] [--passphrase <phrase>] [--debug] [--stretch <factor>] [--web] [--trust-proxy] "
    "[--external-url <url>] [--listen <addr>] <command>\n"
    "\n"
    "Current Mode:  \033[38;5;51m[ZUV-41]\033[0m\n"
    "\n"
    "Commands:\n"
    "  generate    Generate Identity (9w) + Wallet (27w/24w)\n"
    "  wallet      Generate wallet mnemonic only\n"
    "  identity    Show YORV ID info\n"
    "  verify      Verify mnemonic is valid\n"
    "  validate    Run statistical validation tests\n"
    "  help        Show this help message\n"
    "\n"
    "Options:\n"
    "  --mode              Generation mode: zuv41 (default) or bip39\n"
    "  --identity user     User identity index: 001-999 (default: 001)\n"
    "  --identity device   Device identity index: 0001000-9999999 (default: 0001000)\n"
    "  --words             Word count for wallet\n"
    "  --passphrase        Optional passphrase\n"
    "  --stretch           Extra stretching factor for ZUV-41\n"
    "  --debug             Enable debug output\n"
    "  --web internal      Start web server listening on localhost\n"
    "  --web external      Start web server listening on all interfaces (0.0.0.0)\n"
    "  --trust-proxy       Trust reverse proxy headers\n"
    "  --external-url      External URL when behind reverse proxy (e.g., https://yorv.example.org)\n"
    "  --listen            Custom listen address (overrides --web mode)\n"
    "  --dev               Development mode - serve frontend from disk\n"
    "\n"
    "Word Counts:\n"
    "  \033[38;5;51mUser Identity:\033[0m    9 words (fixed)\n"
    "  \033[38;5;51mDevice Identity:\033[0m  9 words (fixed)\n"
    "  \033[38;5;51mZUV-41 Wallet:\033[0m     27 words (default)\n"
    "  \033[38;5;208mBIP-39 Wallet:\033[0m     24 words (default)\n"
    "\n"
    "Identity Formats:\n"
    "  \033[38;5;46mUsers (1-999):\033[0m        firstname.lastname:word1-word2-word3.yorv\n"
    "  \033[38;5;226mDevices (1000-9999999):\033[0m  word1-word2.word3-word4.yorv\n"
    "\n"
    "Examples:\n"
    "  zuv41 generate\n"
    "  zuv41 --mode bip39 generate\n"
    "  zuv41 --identity user 002 generate\n"
    "  zuv41 --identity device 1000 generate\n"
    "  zuv41 wallet\n"
    "  zuv41 verify\n"
    "  zuv41 --web external --external-url https://yorv.example.org\n"
    "\n";

TEST_F(TerminalTest, BannerWithoutColourInBothModes) {
    PrintBanner();
    EXPECT_EQ(out.take(), kBanner);

    // Only the mode label and the mode line change with the mode; TearDown puts "zuv41" back for
    // later tests.
    core::settings().generationMode = "bip39";
    PrintBanner();
    // The label and its colour change together; the mode line swaps in the BIP-39 description.
    std::string bip = replaceOnce(kBanner, "\033[38;5;51m[ZUV-41]", "\033[38;5;208m[BIP-39]");
    bip = replaceOnce(bip, "   • Mode: ZUV-41 (9-99 words, Argon2id 256MB)", "   • Mode: BIP-39 (12/24 words, PBKDF2)");
    EXPECT_EQ(out.take(), bip);
}

TEST_F(TerminalTest, BannerWithColourFramesTheRulesAndNotice) {
    internal::setFlags(true, true);
    PrintBanner();
    // With colour, the rules are wrapped in a colour and the notice heading opens another, so only
    // the start and end of the banner are compared exactly.
    const std::string want = "\033[38;5;141m" + kRule +
                             "           YORV Mnemonic System v2.0.0 \033[38;5;51m[ZUV-41]\033[0m              \n" +
                             kRule + "\033[38;5;196m" + " ⚠️ SECURITY NOTICE:\n";
    const std::string got = out.take();
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_TRUE(got.ends_with("   • Reverse proxy support: --trust-proxy\n\033[38;5;141m" + kRule + "\033[0m\n"));
    // Stripping both sides proves that colour adds only escape sequences and leaves the text
    // identical.
    EXPECT_EQ(stripANSI(got), stripANSI(kBanner));
}

TEST_F(TerminalTest, UsageWithoutColourInBothModes) {
    PrintUsage();
    EXPECT_EQ(out.take(), kUsage);

    // In "bip39" mode only the Current Mode label differs from the zuv41 text.
    core::settings().generationMode = "bip39";
    PrintUsage();
    EXPECT_EQ(out.take(), replaceOnce(kUsage, "Current Mode:  \033[38;5;51m[ZUV-41]", "Current Mode:  \033[38;5;208m[BIP-39]"));
}

TEST_F(TerminalTest, UsageWithColourColoursTheSectionHeads) {
    internal::setFlags(true, true);
    PrintUsage();
    const std::string got = out.take();
    // With colour, every section head except Examples is wrapped in the same colour.
    for (std::string_view head : {"Usage:", "Current Mode:", "Commands:", "Options:", "Word Counts:", "Identity Formats:"}) {
        EXPECT_NE(got.find("\033[38;5;51m" + std::string(head) + "\033[0m"), std::string::npos) << head;
    }
    // Examples gets a colour of its own.
    EXPECT_NE(got.find("\033[38;5;46mExamples:\033[0m\n"), std::string::npos);
    // As with the banner, colour must leave the text itself unchanged.
    EXPECT_EQ(stripANSI(got), stripANSI(kUsage));
}

}  // namespace
}  // namespace zuv41::terminal
