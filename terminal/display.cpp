/*
 * Shows a mnemonic on a cleared screen, three words per batch, redrawing the whole grid for each
 * batch. Earlier words become green blocks and later ones grey blocks, so only the current three
 * are readable. Each batch waits for Enter while a Countdown thread rewrites a timer line. An idle
 * timeout before the final batch ends the display at once. The word vector and each drawn grid are
 * wiped, and setDisplayActive brackets the whole run.
 */
#include "terminal/display.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crypto/secure.hpp"
#include "terminal/detail.hpp"
#include "terminal/text.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::terminal {

namespace {

using Millis = std::chrono::milliseconds;
using detail::writeRaw;

// Number of ticks counted down; with the default 1000 ms tick this is 18 s, matching the default
// 18000 ms idle limit.
constexpr int kCountdownStart = 18;
// Cell width in characters; shorter text is padded with spaces, and longer text is not cut.
constexpr std::size_t kCellWidth = 15;

// Held as raw millisecond counts; waitForEnter loads them at each prompt, so setDisplayTiming
// takes effect from the next prompt.
std::atomic<Millis::rep> idleLimit{Millis(18000).count()};
std::atomic<Millis::rep> countdownTick{Millis(1000).count()};

// Reserves once, so "═" (3 bytes) repeated 69 times reserves 207 bytes.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.append(piece);
    return out;
}

// The countdown line of one batch, rewritten every tick until stopped. The
// line is written under the lock that stop() takes, so nothing of it comes
// after stop() has returned.
class Countdown {
public:
    Countdown(bool finalBatch, Millis tick) : thread_([this, finalBatch, tick] { run(finalBatch, tick); }) {}
    ~Countdown() { stop(); }
    Countdown(const Countdown&) = delete;
    Countdown& operator=(const Countdown&) = delete;

    // Setting stopped_ under the mutex means run() is either waiting or finishes its current write
    // before it sees the flag; the join then waits for run() to return. A second call skips the
    // join because the thread is no longer joinable.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(bool finalBatch, Millis tick) {
        std::unique_lock lock(mutex_);
        // Counts 18 down to 1, each text starting with \r to overwrite the same line; the lock is
        // released only inside wait_for.
        for (int left = kCountdownStart; left > 0 && !stopped_; --left) {
            writeRaw(finalBatch ? fmt::format("\r   \033[38;5;226m⏱  Auto-exit in {} seconds... (Enter to exit "
                                              "now)\033[0m    ",
                                              left)
                                : fmt::format("\r   \033[38;5;226m⏱  Auto-exit in {} seconds if idle...\033[0m    ",
                                              left));
            // wait_for returns true once stopped_ is set, ending early, and false after a full
            // tick, moving to the next number.
            if (wake_.wait_for(lock, tick, [this] { return stopped_; })) break;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

// Empties and wipes the words when the display ends.
struct WipeWords {
    // Refers to the caller's vector, which is declared before this guard and so is destroyed after
    // it.
    std::vector<std::string>& words;
    ~WipeWords() {
        for (auto& w : words) crypto::wipe(w);
    }
};

// Picks the cell by position against the shown batch: with 8 words and batch 1, p 0–2 are blocks,
// 3–5 are words, and 6–7 are shaded.
void appendCell(std::string& row, const std::vector<std::string>& words, std::size_t p, std::size_t batch,
                bool color) {
    static const std::string confirmed = repeat("█", kCellWidth);
    static const std::string later = repeat("░", kCellWidth);
    const std::size_t first = 3 * batch;
    const std::size_t end = std::min(words.size(), first + 3);

    std::string_view text;
    std::string_view cellColor;
    if (p < first) {
        text = confirmed;
        cellColor = ColorGreen;
    } else if (p < end) {
        text = words[p];
        cellColor = ColorWhite;
    } else {
        text = later;
        cellColor = ColorGray;
    }
    // The width counts characters, not bytes.
    const std::size_t width = codePoints(text);
    // A 20-character word gets no padding and makes its row wider than the others.
    const std::size_t padding = width < kCellWidth ? kCellWidth - width : 0;

    if (color) {
        // {:3d} right-aligns the 1-based number, so p 0 prints as "  1.".
        row.append(fmt::format("{}{:3d}.{} ", ColorYellow, p + 1, ColorReset));
        row.append(cellColor).append(text).append(padding, ' ').append(ColorReset).append("  ");
    } else {
        row.append(fmt::format("{:3d}. ", p + 1));
        row.append(text).append(padding, ' ').append("  ");
    }
}

// Shows the input prompt and waits for a line until the idle limit, with the
// countdown running meanwhile. True when the limit came first; the unread
// line then stays with the shared reader for the next prompt.
bool waitForEnter(bool finalBatch) {
    if (ColorEnabled()) WriteString(ShowCursor);
    writeRaw(" >  ");
    const auto deadline = std::chrono::steady_clock::now() + Millis(idleLimit.load());
    Countdown countdown(finalBatch, Millis(countdownTick.load()));
    std::string line;
    const auto outcome = detail::readLine(line, deadline);
    crypto::wipe(line);
    countdown.stop();
    return outcome == detail::ReadOutcome::TimedOut;
}

}  // namespace

void DisplayMnemonicInteractive(std::string_view mnemonic, std::string_view mode) {
    // WipeWords wipes every word on each return below, including the early timeout return.
    std::vector<std::string> words = splitFields(mnemonic);
    WipeWords wipeWords{words};
    const std::size_t count = words.size();
    const bool color = ColorEnabled();
    const std::string rule = repeat("═", 69);

    detail::setDisplayActive(true);
    if (AltScreenEnabled()) WriteString(EnterAltScreen);
    ClearScreen();
    if (color) WriteString(HideCursor);

    // Ceiling of count/3: 12 words give 4 batches, and 13 give 5 with one word in the last.
    const std::size_t batches = (count + 2) / 3;
    for (std::size_t batch = 0; batch < batches; ++batch) {
        const bool finalBatch = batch + 1 == batches;
        ClearScreen();
        writeRaw("\n");
        PrintColored(fmt::format("🔐 YOUR MNEMONIC ({} WORDS) {}{}{} - Batch {}/{}", count, ModeColor(mode),
                                 ModeLabel(mode), ColorReset, batch + 1, batches),
                     ColorCyan);
        writeRaw("\n");
        PrintColored(rule, ColorPurple);
        writeRaw("\n");

        // Reserved up front so that no reallocation leaves a copy of the words behind.
        std::string grid;
        // A cell holds at most its word or 15 three-byte block characters, plus about 64 bytes of
        // number, colour and spacing; the extra batches bytes cover the line feeds.
        std::size_t longest = 3 * kCellWidth;
        for (const auto& w : words) longest = std::max(longest, w.size());
        grid.reserve(count * (longest + 64) + batches);
        for (std::size_t row = 0; row < batches; ++row) {
            for (std::size_t p = 3 * row; p < std::min(count, 3 * row + 3); ++p) appendCell(grid, words, p, batch, color);
            grid.append("\n");
        }
        writeRaw(grid);
        crypto::wipe(grid);

        writeRaw("\n");
        PrintColored(rule, ColorPurple);
        writeRaw("\n\n");
        PrintColored(finalBatch ? std::string("⚠️  Final batch - Press ENTER to clear and exit")
                                : fmt::format("👉 Press ENTER for next {} words", 3),
                     ColorYellow);
        writeRaw("\n");

        const bool timedOut = waitForEnter(finalBatch);
        // 140 spaces blank the countdown line before moving down.
        writeRaw("\r" + std::string(140, ' ') + "\r\n");
        // On the final batch a timeout falls through to the same cleanup as Enter.
        if (timedOut) {
            writeRaw("\n⏱  Auto-exit for security\n");
            if (!finalBatch) {
                CleanupScreen();
                detail::setDisplayActive(false);
                return;
            }
        }
        // waitForEnter shows the cursor for the prompt, so it is hidden again before the next
        // batch is drawn.
        if (color) WriteString(HideCursor);
    }

    CleanupScreen();
    detail::setDisplayActive(false);
}

namespace internal {

void setDisplayTiming(DisplayTiming timing) {
    idleLimit.store(timing.limit.count());
    countdownTick.store(timing.tick.count());
}

}  // namespace internal

}  // namespace zuv41::terminal
