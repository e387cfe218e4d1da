#pragma once
// Shared internals of the terminal folder; not for use outside it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv41::terminal::detail {

// Writes the text as it is (escape sequences kept), in one piece with
// respect to the other writers of this folder.
void writeRaw(std::string_view text);

// Stops every later write from any other thread and keeps it stopped: the
// interrupt handler takes the output for itself before it ends the process.
void seizeOutput();

// Marks the display as on or off screen.
void setDisplayActive(bool active);

enum class ReadOutcome { Line, End, TimedOut };

// Reads the next line from the shared reader into `line` (without its line
// feed). Line: a line feed was found. End: the input ended (or failed);
// `line` holds what came before. TimedOut: the deadline passed first; what
// was read so far stays with the reader for the next caller.
ReadOutcome readLine(std::string& line, std::optional<std::chrono::steady_clock::time_point> deadline);

// If a no-echo read is in progress, puts back the attributes it changed.
void restoreEchoAfterInterrupt();

}  // namespace zuv41::terminal::detail
