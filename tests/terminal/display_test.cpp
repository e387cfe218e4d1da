// The guarded display, run at a real pseudo-terminal in a child process.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pty_child.hpp"
#include "terminal/display.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::terminal {
namespace {

using namespace std::chrono_literals;
using test::PtyChild;

// ---- what the display is expected to write ------------------------------------------

std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(piece);
    return out;
}

// Fifteen copies of the block character, the mask expected in the cells of batches already
// confirmed: with batch 2 of 3 shown, cells 1 to 3 hold it while cells 4 to 6 show words.
const std::string kBlocks = repeat("█", 15);
// Fifteen copies of the shade character, expected in the cells of batches not yet reached, such as
// cells 7 to 9 while batch 2 of 3 is shown.
const std::string kShades = repeat("░", 15);
// Sixty-nine copies of the double-line character, the rule drawn above and below each grid.
const std::string kRule = repeat("═", 69);
// A carriage return, 140 spaces, then carriage return and line feed; the tests expect one per
// batch and one right before the cleanup text.
const std::string kErase = std::string("\r").append(140, ' ').append("\r\n");
// The countdown line expected on every batch before the last, at the 18-second limit prepareChild
// sets by default; kFinalCountdown is the form expected on the last batch.
const std::string kCountdown = "\r   \033[38;5;226m⏱  Auto-exit in 18 seconds if idle...\033[0m    ";
const std::string kFinalCountdown = "\r   \033[38;5;226m⏱  Auto-exit in 18 seconds... (Enter to exit now)\033[0m    ";
// Written only when the idle limit passes, so tests that answer every batch expect it nowhere.
const std::string kAutoExit = "\n⏱  Auto-exit for security\n";
// CleanupScreen's colour output byte for byte: leave the alternate screen and show the cursor,
// then the Reset sequence, then the coloured confirmation.
const std::string kCleanupColour =
    "\033[?1049l\033[?25h\033[0m\033[?25h\033[?7h\r\033[K\033[38;5;46m✅ Screen cleared - memory zeroed\n\033[0m";
// Without colour, the screen clear is 50 line feeds, followed by the uncoloured confirmation.
const std::string kCleanupPlain = std::string(50, '\n') + "✅ Screen cleared - memory zeroed\n";

// A grid cell; `spaces` is the padding after the text, spelled out per case.
std::string plainCell(int number, std::string_view text, int spaces) {
    // The number is right-aligned in three columns; text plus padding fills 15 characters, the
    // width of kBlocks, so "alpha" needs 10 spaces and "word04" needs 9; two spaces end every
    // cell.
    return fmt::format("{:>3}. {}{}  ", number, text, std::string(static_cast<std::size_t>(spaces), ' '));
}
// Same layout as plainCell, but the number is wrapped in its own colour and reset, and the text
// carries the given colour with a reset before the two closing spaces.
std::string colourCell(int number, std::string_view colour, std::string_view text, int spaces) {
    return fmt::format("\033[38;5;226m{:>3}.\033[0m {}{}{}\033[0m  ", number, colour, text,
                       std::string(static_cast<std::size_t>(spaces), ' '));
}
// In the nine-word case, earlier batches' cells use kGreen, the current batch kWhite and later
// batches kGray.
const std::string_view kGreen = "\033[38;5;46m";
const std::string_view kWhite = "\033[38;5;15m";
const std::string_view kGray = "\033[38;5;244m";

// Everything from the batch's screen clear to the input prompt.
std::string batchScreen(bool colour, int words, int batch, int batches, const std::string& grid) {
    // The title always carries the ZUV-41 label in its mode colour, even without colour, so cases
    // checked with batchScreen must run in mode "zuv41".
    const std::string title = fmt::format("🔐 YOUR MNEMONIC ({} WORDS) \033[38;5;51m[ZUV-41]\033[0m - Batch {}/{}",
                                          words, batch, batches);
    // The last batch gets a different prompt; for 4 words in 2 batches, batch 1 gets "next 3
    // words" and batch 2 gets "Final batch".
    const std::string prompt =
        batch < batches ? "👉 Press ENTER for next 3 words" : "⚠️  Final batch - Press ENTER to clear and exit";
    // Without colour, the clear is 50 line feeds and the rules and prompt are bare; only the
    // label's own escapes stay in the title.
    if (!colour) {
        return std::string(50, '\n') + "\n" + title + "\n" + kRule + "\n" + grid + "\n" + kRule + "\n\n" + prompt +
               "\n >  ";
    }
    // With colour: clear and home, coloured title and rules, a coloured prompt, and the cursor
    // shown again just before " >  ".
    return "\033[2J\033[H\n\033[38;5;51m" + title + "\033[0m\n\033[38;5;141m" + kRule + "\033[0m\n" + grid +
           "\n\033[38;5;141m" + kRule + "\033[0m\n\n\033[38;5;226m" + prompt + "\033[0m\n\033[?25h >  ";
}

std::size_t occurrences(const std::string& text, std::string_view piece) {
    std::size_t count = 0;
    // Each search restarts after the end of the last match, so matches never overlap: "aaaa" holds
    // "aa" twice.
    for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++count;
    return count;
}

// ---- the child's side ----------------------------------------------------------------

// Standard streams, the colour decision from TERM, and the idle limit.
void prepareChild(const char* term, std::chrono::milliseconds limit = 18s) {
    ::setenv("TERM", term, 1);
    // The child's pty becomes both streams, and the flags are cleared so Init alone decides colour
    // from the TERM set just before.
    internal::setStreams(STDIN_FILENO, STDOUT_FILENO);
    internal::setFlags(false, false);
    // The second value stays at 1000ms here; the countdown test overrides it with 1ms while
    // keeping the 18-second limit.
    internal::setDisplayTiming({limit, 1000ms});
    Init();
}

// Writes straight to the descriptor, bypassing stdio, so the marker lands after everything the
// display has already written; the result is ignored.
void say(std::string_view text) { [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size()); }

// Blocks until input is waiting, so a short idle limit cannot pass first.
void awaitInput() {
    // A timeout of -1 makes poll wait with no limit.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    ::poll(&p, 1, -1);
}

// ---- tests ---------------------------------------------------------------------------------

struct GridCase {
    const char* name;
    const char* term;
    std::string mnemonic;
    int words;
    // Groups of three, rounded up: 4 words give 2 batches, 9 give 3 and 27 give 9.
    int batches;
    int shownBatch;  // the batch whose screen is compared in full
    // The expected bytes between the two rules of shownBatch's screen.
    std::string grid;
};

std::vector<GridCase> gridCases() {
    std::string twentySeven;
    // Zero-padded so every word is 6 characters and takes 9 spaces of padding.
    for (int i = 1; i <= 27; ++i) twentySeven += fmt::format("word{:02} ", i);
    std::string shadesFrom7;
    // Rows 2 to 8 cover cells 7 to 27 (3*2+1 through 3*8+3), all shaded because batch 2 is the one
    // shown.
    for (int row = 2; row < 9; ++row) {
        for (int c = 0; c < 3; ++c) shadesFrom7 += plainCell(3 * row + c + 1, kShades, 0);
        shadesFrom7 += "\n";
    }
    // The nine-word mnemonic mixes tabs, a line feed and leading and trailing spaces, yet still
    // splits into 9 words.
    return {
        {"four words, last batch holds one", "dumb", "alpha bravo café delta", 4, 2, 1,
         // café is 4 characters but 5 bytes: 11 spaces, not 10.
         plainCell(1, "alpha", 10) + plainCell(2, "bravo", 10) + plainCell(3, "café", 11) + "\n" +
             plainCell(4, kShades, 0) + "\n"},
        {"four words, the single word", "dumb", "alpha bravo café delta", 4, 2, 2,
         plainCell(1, kBlocks, 0) + plainCell(2, kBlocks, 0) + plainCell(3, kBlocks, 0) + "\n" +
             plainCell(4, "delta", 10) + "\n"},
        {"nine words in colour", "xterm", "  abandon\tability able\nabout above absent absorb abstract absurd ", 9, 3,
         2,
         colourCell(1, kGreen, kBlocks, 0) + colourCell(2, kGreen, kBlocks, 0) + colourCell(3, kGreen, kBlocks, 0) +
             "\n" + colourCell(4, kWhite, "about", 10) + colourCell(5, kWhite, "above", 10) +
             colourCell(6, kWhite, "absent", 9) + "\n" + colourCell(7, kGray, kShades, 0) +
             colourCell(8, kGray, kShades, 0) + colourCell(9, kGray, kShades, 0) + "\n"},
        {"twenty-seven words, batch 2 of 9", "dumb", twentySeven, 27, 9, 2,
         plainCell(1, kBlocks, 0) + plainCell(2, kBlocks, 0) + plainCell(3, kBlocks, 0) + "\n" +
             plainCell(4, "word04", 9) + plainCell(5, "word05", 9) + plainCell(6, "word06", 9) + "\n" + shadesFrom7},
    };
}

TEST(Display, ShowsEveryBatchAndItsGridUntilTheLastEnter) {
    for (const auto& c : gridCases()) {
        SCOPED_TRACE(c.name);
        // The child's output is a pty, so any TERM but "dumb" is expected to turn colour on.
        const bool colour = std::string_view(c.term) != "dumb";
        PtyChild child([&] {
            prepareChild(c.term);
            DisplayMnemonicInteractive(c.mnemonic, "zuv41");
            say("RETURNED\n");
        });
        // Enter is sent only once a batch's header and countdown have appeared, so the display is
        // already waiting for it; the last batch's countdown has the different text.
        for (int b = 1; b <= c.batches; ++b) {
            ASSERT_TRUE(child.waitFor(fmt::format("Batch {}/{}", b, c.batches)));
            ASSERT_TRUE(child.waitFor(b < c.batches ? kCountdown : kFinalCountdown));
            child.send("\n");
        }
        // Status 0 means the body returned normally and reached the RETURNED marker.
        ASSERT_EQ(child.finish(), 0);
        const std::string& out = child.output();

        EXPECT_NE(out.find(batchScreen(colour, c.words, c.shownBatch, c.batches, c.grid)), std::string::npos)
            << testing::PrintToString(out);
        // One title and one erase per batch prove no batch was drawn twice or skipped.
        EXPECT_EQ(occurrences(out, "🔐 YOUR MNEMONIC"), static_cast<std::size_t>(c.batches));
        EXPECT_EQ(occurrences(out, kErase), static_cast<std::size_t>(c.batches));
        EXPECT_EQ(out.find(kAutoExit), std::string::npos);
        if (colour) {
            // Colour output opens with the alternate screen switched on, a clear, home, and a
            // hidden cursor.
            EXPECT_TRUE(out.starts_with("\033[?1049h\033[2J\033[H\033[?25l")) << testing::PrintToString(out);
            // After the last batch's erase, the cursor is hidden again before the cleanup text.
            EXPECT_TRUE(out.ends_with(kErase + "\033[?25l" + kCleanupColour + "RETURNED\n"));
        } else {
            // No alternate screen and no cursor sequences without colour.
            EXPECT_EQ(out.find("\033[?"), std::string::npos);
            // The first title is preceded by 100 line feeds (two plain screen clears) and the
            // blank line that batchScreen also starts with.
            EXPECT_TRUE(out.starts_with(std::string(50, '\n') + std::string(50, '\n') + "\n🔐"));
            EXPECT_TRUE(out.ends_with(kErase + kCleanupPlain + "RETURNED\n"));
        }
    }
}

// With a 50ms limit and no input, batch 1 times out; the display writes the auto-exit line between
// the erase and the cleanup and still returns, so the child ends with status 0.
TEST(Display, IdleBatchBeforeTheLastEndsTheDisplay) {
    PtyChild child([] {
        prepareChild("xterm", 50ms);
        DisplayMnemonicInteractive("abandon ability able about above absent absorb abstract absurd", "bip39");
        say("RETURNED\n");
    });
    ASSERT_EQ(child.finish(), 0);
    const std::string& out = child.output();
    // Mode "bip39" gets the BIP-39 label in its own colour.
    EXPECT_NE(out.find("\033[38;5;208m[BIP-39]\033[0m - Batch 1/3"), std::string::npos);
    EXPECT_EQ(out.find("Batch 2/3"), std::string::npos);
    EXPECT_TRUE(out.ends_with(kErase + kAutoExit + kCleanupColour + "RETURNED\n")) << testing::PrintToString(out);
}

TEST(Display, IdleFinalBatchCleansUpOnce) {
    PtyChild child([] {
        prepareChild("dumb", 50ms);
        // Waiting for the Enter before the display starts means batch 1 finds its answer already
        // buffered, while batch 2 then times out.
        awaitInput();  // the Enter for batch 1
        DisplayMnemonicInteractive("alpha bravo charlie delta", "zuv41");
        say("RETURNED\n");
    });
    child.send("\n");
    ASSERT_EQ(child.finish(), 0);
    const std::string& out = child.output();
    EXPECT_NE(out.find("Batch 2/2"), std::string::npos);
    // A time-out on the final batch must not produce a second cleanup.
    EXPECT_EQ(occurrences(out, "✅ Screen cleared"), 1u);
    EXPECT_TRUE(out.ends_with(kErase + kAutoExit + kCleanupPlain + "RETURNED\n")) << testing::PrintToString(out);
}

TEST(Display, CountdownRunsFromEighteenDownToOne) {
    PtyChild child([] {
        prepareChild("dumb");
        // Three words make a single batch, so only the final countdown text appears.
        internal::setDisplayTiming({std::chrono::milliseconds(18s), 1ms});
        DisplayMnemonicInteractive("alpha bravo charlie", "zuv41");
    });
    for (int left = 18; left >= 1; --left) {
        ASSERT_TRUE(child.waitFor(fmt::format(
            "\r   \033[38;5;226m⏱  Auto-exit in {} seconds... (Enter to exit now)\033[0m    ", left)));
    }
    child.send("\n");
    ASSERT_EQ(child.finish(), 0);
    // Enter arrives once "1 seconds" is shown, so neither a zero count nor an auto-exit is
    // expected.
    EXPECT_EQ(child.output().find("Auto-exit in 0 seconds"), std::string::npos);
    EXPECT_EQ(child.output().find(kAutoExit), std::string::npos);
}

TEST(Display, NoWordsEndsAtOnce) {
    PtyChild child([] {
        prepareChild("xterm");
        // Only white space means no words: the expected output is just the opening sequence and
        // the cleanup, with no batch screen and no erase.
        DisplayMnemonicInteractive(" \t ", "zuv41");
        say("RETURNED\n");
    });
    ASSERT_EQ(child.finish(), 0);
    EXPECT_EQ(child.output(), "\033[?1049h\033[2J\033[H\033[?25l" + kCleanupColour + "RETURNED\n");
}

// Input typed after the display has timed out must be read by the next ReadLine, trimmed, and not
// consumed by the display.
TEST(Display, LineTypedAfterATimeOutGoesToTheNextPrompt) {
    PtyChild child([] {
        prepareChild("dumb", 50ms);
        DisplayMnemonicInteractive("alpha bravo charlie delta echo foxtrot", "zuv41");
        say("NEXT>\n");
        const std::string line = ReadLine();
        say("GOT:[" + line + "]\n");
    });
    // Sending only after NEXT> appears guarantees the line cannot reach the display.
    ASSERT_TRUE(child.waitFor(kAutoExit));
    ASSERT_TRUE(child.waitFor("NEXT>\n"));
    child.send("  typed after  \n");
    ASSERT_EQ(child.finish(), 0);
    EXPECT_TRUE(child.output().ends_with("GOT:[typed after]\n")) << testing::PrintToString(child.output());
}

}  // namespace
}  // namespace zuv41::terminal
