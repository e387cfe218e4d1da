#pragma once
// The audit logger: one text line per security-relevant event,
//   [<time stamp>] <event type>: <message> - <details>
// written to standard error and appended to ./log/zuv41/audit.log below the
// working directory. Logging never fails towards the caller: a failure to
// reach the file is reported on standard error and the event is dropped.
//
// Calls may come from any thread at the same time. No lock is taken: every
// line reaches standard error and the file in one write each, the file being
// opened in append mode, so concurrent lines never mix within a line.
//
// Control characters in the three fields are escaped (see escapeField), so
// text that came from a request can neither split a line nor forge one.
#include <ctime>
#include <string>
#include <string_view>

#include "pkg/shared/base/result.hpp"

namespace zuv41::audit {

// Where the log lives, relative to the working directory.
inline constexpr std::string_view LogDirectory = "./log/zuv41";
inline constexpr std::string_view LogFile = "./log/zuv41/audit.log";

struct Logger {
    // A disabled logger writes nothing anywhere.
    bool enabled = false;

    // When enabled: writes the event's line to standard error, then appends
    // it to the log file (directory and file are opened anew each time).
    void LogSystemEvent(std::string_view eventType, std::string_view message,
                        std::string_view details) const;

    // An "API" event: "<method> <path> from <clientAddr>", "Status: <status>".
    void LogAPIEvent(std::string_view path, std::string_view method, std::string_view clientAddr,
                     int status) const;

    // Nothing is kept open between events; always succeeds.
    Status Close() const;
};

[[nodiscard]] Logger NewLogger(bool enabled);

// RFC 3339 date and time in whole seconds for the instant `when` seen in a
// zone `offsetSeconds` east of UTC: "Z" for offset 0, else "+hh:mm"/"-hh:mm"
// (seconds of an offset are dropped).
[[nodiscard]] std::string formatTimestamp(std::time_t when, long offsetSeconds);

// The current local time, formatted as above.
[[nodiscard]] std::string currentTimestamp();

// The field with every byte below 0x20 and 0x7F escaped ("\n", "\r", "\t",
// otherwise "\xNN" in lower-case hex) and the backslash doubled. Other bytes,
// UTF-8 included, pass unchanged.
[[nodiscard]] std::string escapeField(std::string_view field);

// The line without its line feed, fields escaped.
[[nodiscard]] std::string formatLine(std::string_view timestamp, std::string_view eventType,
                                     std::string_view message, std::string_view details);

}  // namespace zuv41::audit
