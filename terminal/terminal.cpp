/*
 * Keeps the terminal's process-wide state in atomics: the colour and alternate-screen flags set by
 * Init or the test hook, the flag the display raises while it is on screen, and the input and
 * output descriptors. All output passes through detail::writeRaw under one recursive mutex, which
 * the interrupt path can take for good through seizeOutput. All input passes through
 * detail::readLine, which reads into one shared buffer so that bytes past a line feed wait there
 * for the next reader. A secret read turns echo off and records the attributes to put back in
 * echoReadState, so an interrupt can restore them, and every temporary copy of typed text is
 * wiped.
 */
#include "terminal/terminal.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "crypto/secure.hpp"
#include "crypto/text.hpp"
#include "terminal/detail.hpp"
#include "terminal/text.hpp"

namespace zuv41::terminal {

namespace {

// These stay false until Init or internal::setFlags sets them; while colour is off, the writers in
// this file strip or skip escape sequences.
std::atomic<bool> colorEnabled{false};
std::atomic<bool> altScreenEnabled{false};
std::atomic<bool> displayActive{false};

// Atomic so internal::setStreams can swap descriptors while other threads load them; each
// operation loads the descriptor once and uses that value throughout.
std::atomic<int> inputFd{STDIN_FILENO};
std::atomic<int> outputFd{STDOUT_FILENO};

// Every write of this folder holds it; the interrupt handler keeps it.
std::recursive_mutex outputMutex;

// savedTerminalState, and the attributes a no-echo read in progress will
// put back.
std::mutex stateMutex;
// Set by SaveState and applied by RestoreState; it stays empty until a SaveState succeeds, and
// until then RestoreState does nothing.
std::optional<termios> savedTerminalState;
// Holds the pre-read attributes only while ReadLineNoEcho has echo off, so
// restoreEchoAfterInterrupt changes the terminal only when an interrupt lands during such a read.
std::optional<termios> echoReadState;

// The one reader of standard input: bytes read past a line feed wait here
// for the next caller.
struct SharedReader {
    // Held for the whole of a readLine, so only one caller reads the descriptor at a time and each
    // line goes to exactly one caller.
    std::mutex mutex;
    std::string pending;
};
// A function-local static is built on first use, so the reader exists before any caller needs it,
// whatever the order of static initialisation.
SharedReader& reader() {
    static SharedReader instance;
    return instance;
}

// Lower-cases only an ASCII capital in first position, e.g. "Inappropriate ioctl for device"
// becomes "inappropriate ioctl for device", so the text reads well after a prefix.
std::string errnoText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// Moves the first `count` bytes out of `pending` into `line`, dropping the
// byte after them (the line feed) when `dropNext` is set; nothing of the
// taken bytes is left behind in memory.
void takeFront(std::string& pending, std::size_t count, bool dropNext, std::string& line) {
    // E.g. with pending "abc\nde", count 3 and dropNext set, line becomes "abc" and pending keeps
    // "de".
    line.assign(pending, 0, count);
    std::size_t restStart = count + (dropNext ? 1 : 0);
    // The rest is copied out first because pending is wiped next. Callers pass either the position
    // of a found line feed with dropNext set, or the full size with it clear, so restStart never
    // passes the end.
    std::string rest(pending.begin() + static_cast<std::ptrdiff_t>(restStart), pending.end());
    crypto::wipe(pending);
    pending.assign(rest);  // fits: the capacity is kept
    crypto::wipe(rest);
}

// Appends to `pending`; when it has to grow, the old storage is wiped, so no
// stale copy of what was typed stays in freed memory.
void appendWithoutTrace(std::string& pending, std::string_view more) {
    // Growing in place would let the allocator free the old block unwiped, so a larger buffer is
    // built by hand with at least double the capacity. E.g. capacity 15 holding 10 bytes, with 512
    // arriving, reserves 522.
    if (pending.size() + more.size() > pending.capacity()) {
        std::string grown;
        grown.reserve(std::max<std::size_t>(2 * pending.capacity(), pending.size() + more.size()));
        grown.append(pending);
        crypto::wipe(pending);
        pending = std::move(grown);
    }
    pending.append(more);
}

}  // namespace

// ---- shared internals ----------------------------------------------------

namespace detail {

void writeRaw(std::string_view text) {
    // Recursive, so a thread that already holds the lock, such as the interrupt thread after
    // seizeOutput, can still write through here.
    std::lock_guard lock(outputMutex);
    // Keep the order with anything written through the C streams.
    std::fflush(stdout);
    const int fd = outputFd.load();
    const char* p = text.data();
    std::size_t left = text.size();
    // Loops because write may accept only part of the text; EINTR retries, and any other error
    // abandons the rest of the text without reporting it.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Locks and never unlocks, so once the interrupt thread calls this, any other thread that tries to
// write blocks until the process ends.
void seizeOutput() { outputMutex.lock(); }

void setDisplayActive(bool active) { displayActive.store(active); }

// Each pass first serves a complete line already buffered, so bytes left from an earlier read are
// handed out before the descriptor is read again. The outcome tells the caller whether it got a
// Line, hit the deadline or reached the End.
ReadOutcome readLine(std::string& line, std::optional<std::chrono::steady_clock::time_point> deadline) {
    SharedReader& r = reader();
    std::lock_guard lock(r.mutex);
    for (;;) {
        if (auto pos = r.pending.find('\n'); pos != std::string::npos) {
            takeFront(r.pending, pos, true, line);
            return ReadOutcome::Line;
        }
        int timeoutMs = -1;
        if (deadline) {
            auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return ReadOutcome::TimedOut;
            // Rounded up, so a deadline 0.4 ms away waits 1 ms instead of polling with zero and
            // spinning; with no deadline the timeout stays -1, which poll treats as no limit.
            timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        const int fd = inputFd.load();
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        // A poll timeout loops back so that the deadline check at the top is the single place that
        // returns TimedOut.
        if (ready == 0) continue;  // the deadline is checked above
        char buffer[512];
        // A poll error other than EINTR skips the read and leaves n at -1, which leads into the
        // end-of-input branch.
        ssize_t n = ready < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // At end of input or on an error, whatever is buffered without a line feed becomes the
            // final line, which may be empty.
            takeFront(r.pending, r.pending.size(), false, line);
            return ReadOutcome::End;
        }
        appendWithoutTrace(r.pending, std::string_view(buffer, static_cast<std::size_t>(n)));
        // The stack buffer is wiped after each read so typed bytes do not stay there.
        crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
    }
}

void restoreEchoAfterInterrupt() {
    std::lock_guard lock(stateMutex);
    // Acts only while a no-echo read is in progress; at any other time the terminal is left as it
    // is.
    if (echoReadState) ::tcsetattr(inputFd.load(), TCSANOW, &*echoReadState);
}


}  // namespace detail

// ---- flags, modes ------------------------------------------------------------

std::string_view ModeLabel(std::string_view mode) { return mode == "zuv41" ? "[ZUV-41]" : "[BIP-39]"; }

std::string_view ModeColor(std::string_view mode) { return mode == "zuv41" ? ColorCyan : ColorOrange; }

// Checks the output descriptor, because tcgetattr succeeds only on a terminal. The
// alternate-screen flag is only ever set to true here, so calling Init does not clear a value
// forced by setFlags.
void Init() {
    termios attributes{};
    const bool outputIsTerminal = ::tcgetattr(outputFd.load(), &attributes) == 0;
    const char* term = std::getenv("TERM");
    const bool capable = outputIsTerminal && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
    colorEnabled.store(capable);
    if (capable) altScreenEnabled.store(true);
}

bool ColorEnabled() { return colorEnabled.load(); }
bool AltScreenEnabled() { return altScreenEnabled.load(); }
bool DisplayActive() { return displayActive.load(); }

// ---- output ------------------------------------------------------------------

std::string stripANSI(std::string_view text) {
    // Byte by byte: the bytes of a multi-byte character are never ESC or an
    // ASCII letter, so this equals the walk over characters.
    std::string out;
    out.reserve(text.size());
    bool inSequence = false;
    for (char c : text) {
        if (c == '\033') {
            inSequence = true;
            continue;
        }
        if (inSequence) {
            // A sequence ends at the first ASCII letter after ESC; e.g. in ColorReset, ESC, '['
            // and '0' are dropped and so is the closing 'm'.
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) inSequence = false;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

void WriteString(std::string_view text) {
    if (colorEnabled.load()) {
        detail::writeRaw(text);
    } else {
        detail::writeRaw(stripANSI(text));
    }
}

void PrintColored(std::string_view text, std::string_view color) {
    if (!colorEnabled.load()) {
        detail::writeRaw(text);
        return;
    }
    std::string out;
    out.reserve(color.size() + text.size() + ColorReset.size());
    out.append(color).append(text).append(ColorReset);
    detail::writeRaw(out);
    // The combined buffer is wiped because the text may carry words of a mnemonic.
    crypto::wipe(out);
}

void ClearScreen() {
    if (colorEnabled.load()) {
        WriteString(ClearAndHome);
    } else {
        // Without escape sequences, 50 line feeds push the old content up out of view instead.
        detail::writeRaw(std::string(50, '\n'));
    }
}

void CleanupScreen() {
    if (altScreenEnabled.load()) {
        WriteString(LeaveAltScreen);
        WriteString(ShowCursor);
    } else {
        ClearScreen();
    }
    // Reset runs after either branch, so the saved terminal attributes come back even when only a
    // plain clear was possible.
    Reset();
    PrintColored("✅ Screen cleared - memory zeroed\n", ColorGreen);
}

// ---- terminal state ------------------------------------------------------------

void SaveState() {
    termios attributes{};
    // Returns early when input is not a terminal, leaving any earlier saved state as it was.
    if (::tcgetattr(inputFd.load(), &attributes) != 0) return;
    std::lock_guard lock(stateMutex);
    savedTerminalState = attributes;
}

void RestoreState() {
    std::lock_guard lock(stateMutex);
    const int fd = inputFd.load();
    if (savedTerminalState && ::isatty(fd)) ::tcsetattr(fd, TCSANOW, &*savedTerminalState);
}

void Reset() {
    if (colorEnabled.load()) {
        WriteString(ColorReset);
        WriteString(ShowCursor);
        WriteString(LineWrapOn);
        WriteString("\r");
        WriteString(EraseToLineEnd);
    }
    RestoreState();
}

// ---- input -----------------------------------------------------------------

std::string ReadLine() {
    std::string raw;
    detail::readLine(raw, std::nullopt);
    std::string trimmed(trimSpace(raw));
    crypto::wipe(raw);
    std::string normalised = crypto::nfkd(trimmed);
    crypto::wipe(trimmed);
    return normalised;
}

Result<std::string> ReadLineNoEcho() {
    const int fd = inputFd.load();
    termios original{};
    // This fails when input is not a terminal, and ReadPassword then falls back to ReadLine.
    if (::tcgetattr(fd, &original) != 0) return fail("{}", errnoText(errno));
    termios quiet = original;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo is off, but canonical mode and signals stay on, so the terminal assembles the line and
    // Ctrl+C still raises SIGINT; ICRNL turns Enter's carriage return into the line feed that
    // readLine waits for.
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    {
        std::lock_guard lock(stateMutex);
        // Recorded before the attributes change, so an interrupt at any point after the change
        // finds the attributes to restore.
        echoReadState = original;
    }
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
        int error = errno;
        std::lock_guard lock(stateMutex);
        echoReadState.reset();
        return fail("{}", errnoText(error));
    }

    std::string raw;
    auto outcome = detail::readLine(raw, std::nullopt);
    {
        std::lock_guard lock(stateMutex);
        ::tcsetattr(fd, TCSANOW, &original);
        echoReadState.reset();
    }

    // Carriage returns are dropped and a backspace takes back one byte.
    std::string secret;
    secret.reserve(raw.size());
    for (char c : raw) {
        // E.g. the bytes 'a', 'b', backspace, 'c' give "ac"; a backspace when nothing is left is
        // ignored.
        if (c == '\b') {
            if (!secret.empty()) secret.pop_back();
        } else if (c != '\r') {
            secret.push_back(c);
        }
    }
    crypto::wipe(raw);
    // An empty line at end of input fails; a non-empty unterminated tail is still returned, and an
    // empty line ended with Enter returns an empty string.
    if (outcome == detail::ReadOutcome::End && secret.empty()) return fail("EOF");
    return secret;
}

std::string ReadPassword() {
    auto secret = ReadLineNoEcho();
    // Echo was off, so the user's Enter printed no line break; this one supplies it whether or not
    // the read succeeded.
    detail::writeRaw("\n");
    if (!secret) return ReadLine();
    std::string normalised = crypto::nfkd(*secret);
    crypto::wipe(*secret);
    RestoreState();
    return normalised;
}

// ---- test hooks ----------------------------------------------------------------

namespace internal {

void setStreams(int input, int output) {
    SharedReader& r = reader();
    std::lock_guard lock(r.mutex);
    // The buffered bytes came from the old input, so they are wiped before the descriptors switch.
    crypto::wipe(r.pending);
    inputFd.store(input);
    outputFd.store(output);
}

void setFlags(bool color, bool altScreen) {
    colorEnabled.store(color);
    altScreenEnabled.store(altScreen);
}

}  // namespace internal

}  // namespace zuv41::terminal
