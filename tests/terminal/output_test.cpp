// Escape removal, the colour decision and the output primitives.
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "streams.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::terminal {
namespace {

using test::TerminalTest;

// An ESC starts a sequence that ends at the first ASCII letter; everything in between goes with
// it, even non-ASCII bytes: in "\033[12é\033[0mz" the sequence runs on to the "m" of the second
// one, leaving "z".
TEST(StripANSI, RemovesEverySequenceAndNothingElse) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"\033[38;5;46mOK\033[0m", "OK"},
        {"\033[2J\033[Hnext", "next"},
        {"a\033[?25lb\033[?1049hc", "abc"},
        {"\r\033[K", "\r"},
        {"\033[38;5;196m⚠️ café ███\033[0m", "⚠️ café ███"},
        // Digits and ';' inside a sequence go with it; the letter ends it.
        {"\033[1;31m1;2\033[0m", "1;2"},
        // A letter right after ESC ends the sequence at once.
        {"\033Mx", "x"},
        // An unfinished sequence swallows the rest.
        {"abc\033[12", "abc"},
        {"\033[12é\033[0mz", "z"},
    };
    for (const auto& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

// Sets TERM for the lifetime of the object and puts it back afterwards.
class ScopedTerm {
public:
    // An unset TERM is remembered as an empty optional, and an empty value argument unsets TERM
    // for the object's lifetime.
    explicit ScopedTerm(std::optional<std::string> value) {
        if (const char* old = std::getenv("TERM")) old_ = old;
        if (value) {
            ::setenv("TERM", value->c_str(), 1);
        } else {
            ::unsetenv("TERM");
        }
    }
    // Puts back the old value, or unsets TERM if there was none.
    ~ScopedTerm() {
        if (old_) {
            ::setenv("TERM", old_->c_str(), 1);
        } else {
            ::unsetenv("TERM");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST_F(TerminalTest, InitUsesColourOnlyAtATerminalWithAUsableTerm) {
    int master = -1;
    int slave = -1;
    // The slave side of a fresh pty is a terminal, while the capture file is not.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);

    struct Case {
        std::optional<std::string> term;
        bool outputIsTerminal;
        bool want;
    };
    // Colour is expected only when TERM is set, non-empty and not "dumb", and output is the pty;
    // "xterm" writing to the capture file gets none.
    const Case cases[] = {
        {std::nullopt, true, false}, {"dumb", true, false}, {"", true, false},
        {"xterm", true, true},       {"xterm", false, false}, {"xterm-256color", true, true},
    };
    for (const auto& c : cases) {
        ScopedTerm term(c.term);
        // Flags are cleared before each Init so one case's decision cannot carry into the next.
        internal::setFlags(false, false);
        internal::setStreams(STDIN_FILENO, c.outputIsTerminal ? slave : out.fd());
        Init();
        EXPECT_EQ(ColorEnabled(), c.want) << "TERM=" << c.term.value_or("<unset>") << " tty=" << c.outputIsTerminal;
        // The alternate screen follows the same decision as colour in every case.
        EXPECT_EQ(AltScreenEnabled(), c.want) << "TERM=" << c.term.value_or("<unset>");
    }
    // The layer is pointed back at the capture before the pty closes, so no stream is left on a
    // closed descriptor.
    internal::setStreams(STDIN_FILENO, out.fd());
    ::close(slave);
    ::close(master);
}

TEST_F(TerminalTest, PrimitivesWriteSequencesOnlyWithColour) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string withColour;
        std::string withoutColour;
    };
    // Without colour, WriteString strips sequences ("OK\r"), PrintColored writes the text without
    // its wrap, ClearScreen writes 50 line feeds and Reset writes nothing.
    const Case cases[] = {
        {"WriteString", [] { WriteString("\033[38;5;46mOK\033[0m\r\033[K"); }, "\033[38;5;46mOK\033[0m\r\033[K", "OK\r"},
        // The text itself is written unchanged, sequences included.
        {"PrintColored", [] { PrintColored("a \033[38;5;51m[ZUV-41]\033[0m", ColorRed); },
         "\033[38;5;196ma \033[38;5;51m[ZUV-41]\033[0m\033[0m", "a \033[38;5;51m[ZUV-41]\033[0m"},
        {"ClearScreen", [] { ClearScreen(); }, "\033[2J\033[H", std::string(50, '\n')},
        {"Reset", [] { Reset(); }, "\033[0m\033[?25h\033[?7h\r\033[K", ""},
    };
    // Each case runs with colour on, then off; take() empties the capture between the runs, so
    // each expectation sees only its own output.
    for (const auto& c : cases) {
        internal::setFlags(true, true);
        c.run();
        EXPECT_EQ(out.take(), c.withColour) << c.name;
        internal::setFlags(false, false);
        c.run();
        EXPECT_EQ(out.take(), c.withoutColour) << c.name;
    }
}

TEST_F(TerminalTest, CleanupScreenLeavesTheAlternateScreenOnlyWhenItIsUsed) {
    internal::setFlags(true, true);
    // With both flags on, the output leaves the alternate screen and shows the cursor, then writes
    // the Reset sequence, then the coloured confirmation.
    CleanupScreen();
    EXPECT_EQ(out.take(),
              "\033[?1049l\033[?25h"
              "\033[0m\033[?25h\033[?7h\r\033[K"
              "\033[38;5;46m✅ Screen cleared - memory zeroed\n\033[0m");

    internal::setFlags(false, false);
    CleanupScreen();
    EXPECT_EQ(out.take(), std::string(50, '\n') + "✅ Screen cleared - memory zeroed\n");
}

TEST(ModeLabel, ZuvModeAndEveryOtherMode) {
    EXPECT_EQ(ModeLabel("zuv41"), "[ZUV-41]");
    EXPECT_EQ(ModeColor("zuv41"), "\033[38;5;51m");
    EXPECT_EQ(ModeLabel("bip39"), "[BIP-39]");
    EXPECT_EQ(ModeColor("bip39"), "\033[38;5;208m");
    // Matching is case-sensitive: "ZUV41" differs from "zuv41" and gets the BIP-39 label.
    EXPECT_EQ(ModeLabel("ZUV41"), "[BIP-39]");
}

}  // namespace
}  // namespace zuv41::terminal
