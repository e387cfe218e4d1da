/*
 * Thin printing helpers over the terminal layer, shared by the command screens; the rule and the
 * upper-case mode text are rebuilt on each call.
 */
#include "cli/output.hpp"

#include <fmt/format.h>

#include "core/settings.hpp"
#include "terminal/screens.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::cli::detail {

void write(std::string_view text) { terminal::WriteString(text); }

void writeKeepingColours(std::string_view text) {
    // With colour on WriteString passes the text unchanged; with colour off
    // PrintColored writes the text alone, unchanged.
    if (terminal::ColorEnabled()) {
        terminal::WriteString(text);
    } else {
        terminal::PrintColored(text, terminal::ColorReset);
    }
}

void rule() {
    std::string line;
    // "═" is three bytes in UTF-8, so the line is 69 columns but 207 bytes plus the newline.
    for (int i = 0; i < 69; ++i) line.append("═");
    line.push_back('\n');
    write(line);
}

void header(std::string_view title) {
    terminal::PrintBanner();
    write("\n");
    terminal::PrintColored(title, terminal::ColorCyan);
    write("\n");
    rule();
    write("\n");
}

std::string modeUpper() {
    std::string mode = core::settings().generationMode;
    for (char& c : mode) {
        // Only ASCII letters change: "bip39" becomes "BIP39".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return mode;
}

}  // namespace zuv41::cli::detail
