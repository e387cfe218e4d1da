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

namespace zuv41::terminal {

namespace {

std::atomic<bool> colorEnabled{false};
std::atomic<bool> altScreenEnabled{false};
std::atomic<bool> displayActive{false};

std::atomic<int> inputFd{STDIN_FILENO};
std::atomic<int> outputFd{STDOUT_FILENO};

// Every write of this folder holds it; the interrupt handler keeps it.
std::recursive_mutex outputMutex;

// savedTerminalState, and the attributes a no-echo read in progress will
// put back.
std::mutex stateMutex;
std::optional<termios> savedTerminalState;
std::optional<termios> echoReadState;

// The one reader of standard input: bytes read past a line feed wait here
// for the next caller.
struct SharedReader {
    std::mutex mutex;
    std::string pending;
};
SharedReader& reader() {
    static SharedReader instance;
    return instance;
}

std::string errnoText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// Moves the first `count` bytes out of `pending` into `line`, dropping the
// byte after them (the line feed) when `dropNext` is set; nothing of the
// taken bytes is left behind in memory.
void takeFront(std::string& pending, std::size_t count, bool dropNext, std::string& line) {
    line.assign(pending, 0, count);
    std::size_t restStart = count + (dropNext ? 1 : 0);
    std::string rest(pending.begin() + static_cast<std::ptrdiff_t>(restStart), pending.end());
    crypto::wipe(pending);
    pending.assign(rest);  // fits: the capacity is kept
    crypto::wipe(rest);
}

// Appends to `pending`; when it has to grow, the old storage is wiped, so no
// stale copy of what was typed stays in freed memory.
void appendWithoutTrace(std::string& pending, std::string_view more) {
    if (pending.size() + more.size() > pending.capacity()) {
        std::string grown;
        grown.reserve(std::max<std::size_t>(2 * pending.capacity(), pending.size() + more.size()));
        grown.append(pending);
        crypto::wipe(pending);
        pending = std::move(grown);
    }
    pending.append(more);
}

// One UTF-8 sequence at text[i]: its code point and length; a stray or
// malformed byte gives U+FFFD and length 1.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return {b, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    if (i + len > text.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, len};
}

}  // namespace

// ---- shared internals ----------------------------------------------------

namespace detail {

void writeRaw(std::string_view text) {
    std::lock_guard lock(outputMutex);
    // Keep the order with anything written through the C streams.
    std::fflush(stdout);
    const int fd = outputFd.load();
    const char* p = text.data();
    std::size_t left = text.size();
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

void seizeOutput() { outputMutex.lock(); }

void setDisplayActive(bool active) { displayActive.store(active); }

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
            timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        const int fd = inputFd.load();
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;  // the deadline is checked above
        char buffer[512];
        ssize_t n = ready < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            takeFront(r.pending, r.pending.size(), false, line);
            return ReadOutcome::End;
        }
        appendWithoutTrace(r.pending, std::string_view(buffer, static_cast<std::size_t>(n)));
        crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
    }
}

void restoreEchoAfterInterrupt() {
    std::lock_guard lock(stateMutex);
    if (echoReadState) ::tcsetattr(inputFd.load(), TCSANOW, &*echoReadState);
}

bool isSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, len] = decodeAt(text, begin);
        if (!isSpace(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t lead = end - 1;
        while (lead > begin && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        auto [cp, len] = decodeAt(text, lead);
        if (lead + len != end || !isSpace(cp)) break;
        end = lead;
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> splitFields(std::string_view text) {
    // Two passes: the vector is sized first, so growing it never leaves
    // copies of short (inline-stored) words behind.
    auto walk = [text](auto&& onField) {
        std::size_t i = 0;
        std::size_t start = std::string_view::npos;
        while (i < text.size()) {
            auto [cp, len] = decodeAt(text, i);
            if (isSpace(cp)) {
                if (start != std::string_view::npos) onField(text.substr(start, i - start));
                start = std::string_view::npos;
            } else if (start == std::string_view::npos) {
                start = i;
            }
            i += len;
        }
        if (start != std::string_view::npos) onField(text.substr(start));
    };
    std::size_t count = 0;
    walk([&count](std::string_view) { ++count; });
    std::vector<std::string> fields;
    fields.reserve(count);
    walk([&fields](std::string_view field) { fields.emplace_back(field); });
    return fields;
}

std::size_t codePoints(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += decodeAt(text, i).second) ++count;
    return count;
}

}  // namespace detail

// ---- flags, modes ------------------------------------------------------------

std::string_view ModeLabel(std::string_view mode) { return mode == "zuv41" ? "[ZUV-41]" : "[BIP-39]"; }

std::string_view ModeColor(std::string_view mode) { return mode == "zuv41" ? ColorCyan : ColorOrange; }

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
    crypto::wipe(out);
}

void ClearScreen() {
    if (colorEnabled.load()) {
        WriteString(ClearAndHome);
    } else {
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
    Reset();
    PrintColored("✅ Screen cleared - memory zeroed\n", ColorGreen);
}

// ---- terminal state ------------------------------------------------------------

void SaveState() {
    termios attributes{};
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
    std::string trimmed = detail::trimSpace(raw);
    crypto::wipe(raw);
    std::string normalised = crypto::nfkd(trimmed);
    crypto::wipe(trimmed);
    return normalised;
}

Result<std::string> ReadLineNoEcho() {
    const int fd = inputFd.load();
    termios original{};
    if (::tcgetattr(fd, &original) != 0) return fail("{}", errnoText(errno));
    termios quiet = original;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    {
        std::lock_guard lock(stateMutex);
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
        if (c == '\b') {
            if (!secret.empty()) secret.pop_back();
        } else if (c != '\r') {
            secret.push_back(c);
        }
    }
    crypto::wipe(raw);
    if (outcome == detail::ReadOutcome::End && secret.empty()) return fail("EOF");
    return secret;
}

std::string ReadPassword() {
    auto secret = ReadLineNoEcho();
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
