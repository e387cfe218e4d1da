// Secret input and Ctrl+C at a real pseudo-terminal, in a child process.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "pty_child.hpp"
#include "terminal/display.hpp"
#include "terminal/signals.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::terminal {
namespace {

using test::PtyChild;

void say(std::string_view text) { [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size()); }

void prepareChild(const char* term) {
    ::setenv("TERM", term, 1);
    internal::setStreams(STDIN_FILENO, STDOUT_FILENO);
    internal::setFlags(false, false);
    Init();
}

std::string hex(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
}

TEST(ReadPasswordAtATerminal, DoesNotEchoAndReturnsTheUntrimmedNFKDForm) {
    PtyChild child(
        [] {
            prepareChild("xterm");
            SaveState();
            say("PROMPT ");
            const std::string secret = ReadPassword();
            termios after{};
            ::tcgetattr(STDIN_FILENO, &after);
            say(fmt::format("GOT:{} ECHO:{}\n", hex(secret), (after.c_lflag & ECHO) ? 1 : 0));
        },
        {.echo = true});
    ASSERT_TRUE(child.waitFor("PROMPT "));
    ASSERT_TRUE(child.waitForEchoOff());
    child.send("  ｓｅｃｒｅｔﬁé \n");
    ASSERT_EQ(child.finish(), 0);
    // Nothing typed shows; one line break follows the prompt.
    EXPECT_EQ(child.output(), "PROMPT \nGOT:" + hex("  secretfie\xcc\x81 ") + " ECHO:1\n");
}

// Ctrl+C typed while a display is on screen, after something switched echo
// off behind the saved state.
TEST(Interrupt, DuringTheDisplayRestoresTheTerminalAndExitsWithOne) {
    PtyChild child(
        [] {
            prepareChild("xterm");
            SaveState();
            SetupSignalHandler();
            core::setStartupSecret("start-up secret");
            termios quiet{};
            ::tcgetattr(STDIN_FILENO, &quiet);
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
            DisplayMnemonicInteractive("abandon ability able about above absent absorb abstract absurd", "zuv41");
            say("RETURNED\n");
        },
        {.echo = true});
    ASSERT_TRUE(child.waitFor("Batch 1/3"));
    ASSERT_TRUE(child.waitFor("Auto-exit in 18 seconds if idle...\033[0m    "));
    ASSERT_TRUE(child.waitForEchoOff());
    child.send("\x03");  // the terminal's interrupt character
    EXPECT_EQ(child.finish(), 1);
    EXPECT_TRUE(child.echoOn());

    const std::string& out = child.output();
    const std::string closing =
        "\r\033[K\033[38;5;196m^C\n\033[0m"
        // leave the alternate screen and show the cursor, reset, confirm
        "\033[?1049l\033[?25h\033[0m\033[?25h\033[?7h\r\033[K\033[38;5;46m✅ Screen cleared - memory zeroed\n\033[0m"
        // the handler's own reset
        "\033[0m\033[?25h\033[?7h\r\033[K"
        "\r\n\033[38;5;226m⚠️  Interrupted - memory zeroed\n\033[0m\033[38;5;46m⚠️  Terminal restored\n\033[0m";
    EXPECT_TRUE(out.ends_with(closing)) << testing::PrintToString(out);
    EXPECT_EQ(out.find("RETURNED"), std::string::npos);
}

// SIGTERM while a secret prompt has echo off and no state was saved.
TEST(Interrupt, AtASecretPromptTurnsEchoBackOnAndExitsWithOne) {
    PtyChild child(
        [] {
            prepareChild("dumb");
            SetupSignalHandler();
            say("PROMPT ");
            const std::string secret = ReadPassword();
            say("RETURNED\n");
        },
        {.echo = true});
    ASSERT_TRUE(child.waitFor("PROMPT "));
    ASSERT_TRUE(child.waitForEchoOff());
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_EQ(child.finish(), 1);
    EXPECT_TRUE(child.echoOn());
    EXPECT_EQ(child.output(), "PROMPT \r^C\n\r\n⚠️  Interrupted - memory zeroed\n⚠️  Terminal restored\n");
}

}  // namespace
}  // namespace zuv41::terminal
