#pragma once
// Terminal control for the command-line front end: whether escape sequences
// may be used, coloured output, line and secret input with NFKD, saving and
// restoring the terminal, clearing the screen.
//
// All output goes to standard output and all input comes from standard input
// (both replaceable by tests through internal::setStreams). Every line of
// input, whoever asks for it, is read through one shared reader, so a line is
// never taken by a read that nobody waits for any more.
#include <string>
#include <string_view>

#include "pkg/shared/base/result.hpp"

namespace zuv41::terminal {

// 256-colour foreground sequences; each is ended with ColorReset.
inline constexpr std::string_view ColorRed = "\033[38;5;196m";
inline constexpr std::string_view ColorGreen = "\033[38;5;46m";
inline constexpr std::string_view ColorYellow = "\033[38;5;226m";
inline constexpr std::string_view ColorBlue = "\033[38;5;39m";
inline constexpr std::string_view ColorPurple = "\033[38;5;141m";
inline constexpr std::string_view ColorCyan = "\033[38;5;51m";
inline constexpr std::string_view ColorGray = "\033[38;5;244m";
inline constexpr std::string_view ColorWhite = "\033[38;5;15m";
inline constexpr std::string_view ColorOrange = "\033[38;5;208m";
inline constexpr std::string_view ColorReset = "\033[0m";

inline constexpr std::string_view ShowCursor = "\033[?25h";
inline constexpr std::string_view HideCursor = "\033[?25l";
inline constexpr std::string_view LineWrapOn = "\033[?7h";
inline constexpr std::string_view EraseToLineEnd = "\033[K";
inline constexpr std::string_view ClearAndHome = "\033[2J\033[H";
inline constexpr std::string_view EnterAltScreen = "\033[?1049h";
inline constexpr std::string_view LeaveAltScreen = "\033[?1049l";

// The version shown in the banner.
inline constexpr std::string_view Version = "2.0.0";

// "[ZUV-41]" for the mode "zuv41", "[BIP-39]" for any other (8 characters).
std::string_view ModeLabel(std::string_view mode);
// ColorCyan for "zuv41", ColorOrange for any other mode.
std::string_view ModeColor(std::string_view mode);

// Decides whether colours and screen sequences are used: only when standard
// output is a terminal and TERM is set, not empty and not "dumb". Called once
// by the entry.
void Init();
// Escape sequences and colours are written.
bool ColorEnabled();
// The guarded display uses the alternate screen.
bool AltScreenEnabled();
// The guarded display is on screen.
bool DisplayActive();

// Writes the text, without its escape sequences when colour is off.
void WriteString(std::string_view text);
// The text without escape sequences: from ESC up to and including the next
// ASCII letter.
std::string stripANSI(std::string_view text);
// Writes colour + text + ColorReset with colour on, the text alone without;
// the text itself is written unchanged either way. No line break is added.
void PrintColored(std::string_view text, std::string_view color);

// Saves the attributes of standard input when it is a terminal.
void SaveState();
// Restores the saved attributes, if any, when standard input is a terminal.
void RestoreState();
// With colour: resets colour, shows the cursor, turns line wrap on and erases
// the current line. Then RestoreState in any case.
void Reset();

// One line from standard input (to the next line feed or the end of input),
// trimmed of surrounding white space and NFKD-normalised.
std::string ReadLine();
// One line read with echo off, then a line break; NFKD-normalised, not
// trimmed. When standard input is not a terminal, falls back to ReadLine.
std::string ReadPassword();
// One line read with echo off (no line break written, no normalisation);
// fails when standard input is not a terminal or nothing could be read.
Result<std::string> ReadLineNoEcho();

// Clears the screen and homes the cursor (50 empty lines without colour).
void ClearScreen();
// Leaves the alternate screen (or clears the screen), resets the terminal and
// confirms that the screen was cleared.
void CleanupScreen();

namespace internal {
// Test hooks. Replace standard input and output by other descriptors (the
// shared reader starts afresh) and force the capability flags.
void setStreams(int inputFd, int outputFd);
void setFlags(bool colorEnabled, bool altScreenEnabled);
}  // namespace internal

}  // namespace zuv41::terminal
