// The screens that show a derived user or device identity.
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "core/settings.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::cli {

namespace {

using detail::rule;
using detail::write;
using detail::writeKeepingColours;

// The per-identity texts that showIdentityScreen lays out in one fixed order: heading, number
// line, mode line, field lines, then the two hints placed around the fixed red warning.
struct ScreenTexts {
    std::string_view heading;
    std::string numberLine;  // carries its colour sequences always
    std::string fields;      // the four field lines
    std::string_view firstHint;
    std::string determinismHint;
};

// The mode line is built from the run settings read here, not from the identity passed in.
void showIdentityScreen(const ScreenTexts& texts) {
    const std::string& mode = core::settings().generationMode;

    write("\n");
    rule();
    terminal::PrintColored(texts.heading, terminal::ColorGreen);
    write("\n");
    rule();
    write("\n");

    // The number line and the mode line go through writeKeepingColours so their cyan labels and
    // mode colour are kept even with colour off; every other line uses write or PrintColored,
    // which follow the colour setting.
    writeKeepingColours(texts.numberLine);
    writeKeepingColours(fmt::format("   {}Mode:{}  {}{}{}\n", terminal::ColorCyan, terminal::ColorReset,
                                    terminal::ModeColor(mode), terminal::ModeLabel(mode), terminal::ColorReset));

    write("\n");
    write(texts.fields);
    write("\n");
    rule();
    write("\n");

    terminal::PrintColored(texts.firstHint, terminal::ColorCyan);
    terminal::PrintColored("⚠️  NEVER share your Master Secret or Passphrase!\n", terminal::ColorRed);
    terminal::PrintColored(texts.determinismHint, terminal::ColorCyan);
    write("\n");
}

}  // namespace

// The user index is zero-padded to three digits, so index 5 shows as "#005" in both the number
// line and the determinism hint.
void displayUserIdentity(const core::YORVIdentity& identity) {
    showIdentityScreen({
        .heading = "✅ YOUR USER IDENTITY",
        .numberLine = fmt::format("   {}User Index:{}  #{:03d}\n", terminal::ColorCyan, terminal::ColorReset,
                                  identity.IdentityIndex),
        .fields = fmt::format("   📛 Full Name:        {}\n"
                              "   🆔 User Identity:    {}\n"
                              "   🔍 Fingerprint:      {}\n"
                              "   🔐 Full Fingerprint: {}\n",
                              identity.FullName, identity.UserIdentity, identity.Fingerprint, identity.FullFP),
        .firstHint = "💡 This is your USER identity - safe to share.\n",
        .determinismHint = fmt::format("💡 User #{:03d} is deterministic — same secret = same identity\n",
                                       identity.IdentityIndex),
    });
}

// The device ID is zero-padded to seven digits, so 1234 shows as "0001234"; the device name and
// FQDN are taken from the identity's FullName and UserIdentity fields.
void displayDeviceIdentity(const core::YORVIdentity& identity) {
    showIdentityScreen({
        .heading = "✅ YOUR DEVICE IDENTITY",
        .numberLine = fmt::format("   {}Device ID:{}  {:07d}\n", terminal::ColorCyan, terminal::ColorReset,
                                  identity.IdentityIndex),
        .fields = fmt::format("   📟 Device Name:     {}\n"
                              "   🌐 Device FQDN:     {}\n"
                              "   🔍 Fingerprint:     {}\n"
                              "   🔐 Full Fingerprint: {}\n",
                              identity.FullName, identity.UserIdentity, identity.Fingerprint, identity.FullFP),
        .firstHint = "💡 This is your DEVICE identity - safe to share for device authentication.\n",
        .determinismHint = fmt::format("💡 Device ID {:07d} is deterministic — same secret = same device name\n",
                                       identity.IdentityIndex),
    });
}

}  // namespace zuv41::cli
