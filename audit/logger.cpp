/*
 * Formats audit events into single text lines and writes each one to standard error and to an
 * append-mode log file. LogSystemEvent builds the line from currentTimestamp, which calls
 * formatTimestamp, and from formatLine, which runs escapeField on each field. It adds the line
 * feed, writes the line through writeAll to standard error, then hands it to appendToFile.
 * appendToFile makes the directory, opens, writes and closes the file on every call, so nothing
 * stays open between events. A failed file step is only reported on standard error, and
 * LogAPIEvent turns its arguments into an "API" event for LogSystemEvent.
 */
#include "audit/logger.hpp"

#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.hpp"

namespace zuv41::audit {

namespace {

// Owner read and write only. This applies only when open creates the file, and the process umask
// can still clear bits.
constexpr mode_t FileMode = 0600;

// "<op> <path>: <system message>"
Error systemError(std::string_view op, std::string_view path, int code) {
    // std::generic_category turns the errno value into its system text, so the caller gets the
    // operation, the path and the reason in one message.
    return Error{fmt::format("{} {}: {}", op, path, std::error_code(code, std::generic_category()).message())};
}

// Writes all of `data` to `fd`: one call unless the system cuts it short.
// Returns 0 or the errno of the failed call.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            // A signal before any byte was written repeats the same call. Any other error returns
            // its errno at once.
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero-byte write with data left would loop forever, so it is reported as EIO instead.
        if (written == 0) return EIO;
        // After a short write only the unwritten tail is retried.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Appends the finished line (line feed included) to the log file.
Status appendToFile(std::string_view record) {
    // The directory is made on every event, so one removed while the process runs is recreated by
    // the next event. If that fails, the file is never touched.
    if (auto made = core::makeDirectories(std::string(LogDirectory)); !made) {
        return wrap("failed to create log directory", made.error());
    }
    const std::string path(LogFile);
    int fd = -1;
    do {
        // O_APPEND puts each write at the current end of the file even when other writers share
        // it, and O_CLOEXEC keeps the descriptor out of child processes.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, FileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(systemError("open", path, errno));
    // The error is kept as a return value before close runs, so close cannot change what gets
    // reported.
    int code = writeAll(fd, record);
    ::close(fd);
    if (code != 0) return std::unexpected(systemError("write", path, code));
    return {};
}

// Masks to the low four bits, so any value maps to one lower-case digit; callers shift first to
// get the high nibble.
char hexDigit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

}  // namespace

std::string formatTimestamp(std::time_t when, long offsetSeconds) {
    // Shifting the instant and then breaking it down as UTC yields the zone's wall-clock fields
    // without touching the process time zone. Example: when 0 and offset 3600 give
    // "1970-01-01T01:00:00" followed by "+01:00".
    std::time_t shifted = when + static_cast<std::time_t>(offsetSeconds);
    std::tm parts{};
    gmtime_r(&shifted, &parts);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", parts.tm_year + 1900,
                                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (offsetSeconds == 0) {
        out.push_back('Z');
        return out;
    }
    // Division truncates toward zero, so leftover seconds are dropped for either sign. Example:
    // -5430 s becomes -90 minutes, printed "-01:30".
    long minutes = offsetSeconds / 60;
    char sign = '+';
    if (minutes < 0) {
        sign = '-';
        minutes = -minutes;
    }
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
    return out;
}

std::string currentTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills tm_gmtoff with the zone's offset east of UTC for this instant, daylight
    // saving included, and formatTimestamp applies it to the same instant.
    localtime_r(&now, &local);
    return formatTimestamp(now, local.tm_gmtoff);
}

std::string escapeField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        // The unsigned copy keeps bytes at 0x80 and above out of the control range, so UTF-8
        // passes unchanged.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            // Doubling the backslash keeps escapes unambiguous: a typed backslash followed by "n"
            // becomes "\\n", distinct from an escaped line feed, "\n".
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Remaining control bytes and DEL become "\x" plus two hex digits. Example: 0x1B
                // gives "\x1b".
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    out.push_back(hexDigit(byte >> 4));
                    out.push_back(hexDigit(byte));
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::string formatLine(std::string_view timestamp, std::string_view eventType, std::string_view message,
                       std::string_view details) {
    return fmt::format("[{}] {}: {} - {}", timestamp, escapeField(eventType), escapeField(message),
                       escapeField(details));
}

void Logger::LogSystemEvent(std::string_view eventType, std::string_view message,
                            std::string_view details) const {
    // A disabled logger returns before any time lookup or formatting.
    if (!enabled) return;
    std::string record = formatLine(currentTimestamp(), eventType, message, details);
    // The line feed is added after escaping, so it is the only raw line break in the record.
    record.push_back('\n');
    // Standard error first; its failure has nowhere to be reported.
    (void)writeAll(STDERR_FILENO, record);
    // The file step always follows the standard error write. Its failure is reported once, and the
    // event is not retried.
    if (auto appended = appendToFile(record); !appended) {
        (void)writeAll(STDERR_FILENO, fmt::format("Failed to write audit log: {}\n", appended.error().message));
    }
}

void Logger::LogAPIEvent(std::string_view path, std::string_view method, std::string_view clientAddr,
                         int status) const {
    if (!enabled) return;
    LogSystemEvent("API", fmt::format("{} {} from {}", method, path, clientAddr), fmt::format("Status: {}", status));
}

Status Logger::Close() const { return {}; }

Logger NewLogger(bool enabled) { return Logger{.enabled = enabled}; }

}  // namespace zuv41::audit
