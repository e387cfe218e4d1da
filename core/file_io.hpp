#pragma once
// Owner-only files on disk, shared by the stores that keep secrets: directory
// creation (0700), whole-file reads and atomic replacement of a file (0600).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/shared/base/result.hpp"

namespace zuv41::core {

inline constexpr mode_t kOwnerDirectoryMode = 0700;
inline constexpr mode_t kOwnerFileMode = 0600;

// What an error says when a symbolic link stands where a file of ours
// belongs (such links are never followed).
inline constexpr std::string_view kSymbolicLinkRefused = "is a symbolic link, not followed";

// The system's message for an error number, starting in lower case.
[[nodiscard]] std::string systemMessage(int code);

// "<op> <path>: <system message>"; ELOOP (what O_NOFOLLOW gives for a
// link) reads "<op> <path>: is a symbolic link, not followed".
[[nodiscard]] Error systemError(std::string_view op, std::string_view path, int code);

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Closes now; returns 0 or the errno of close.
    int close() noexcept;

private:
    int fd_;
};

// open(2) with O_CLOEXEC, retried on EINTR; -1 with errno set on failure.
[[nodiscard]] int openPath(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data` at `offset`; 0 or the errno of the failed call.
[[nodiscard]] int writeAllAt(int fd, std::span<const std::uint8_t> data, off_t offset);

// Creates `path` and its missing parents with kOwnerDirectoryMode; an
// existing directory is fine.
[[nodiscard]] Status makeDirectories(const std::string& path);

struct FileContents {
    std::string bytes;
    std::optional<mode_t> permissions;  // absent when they could not be read
};

// The whole file; a symbolic link is not followed. `missing`, when given, is
// set to whether the failure was a file that does not exist.
[[nodiscard]] Result<FileContents> readWholeFile(const std::string& path, bool* missing = nullptr);

// Why an atomic write failed: the system error, and whether it was setting
// the permissions (rather than writing, flushing or renaming).
struct AtomicWriteError {
    Error error;
    bool permissions = false;
};

// Replaces `path` (a file in directory `dir`, `name` its last element) with
// `content`: a fresh temporary file in the same directory is written, set to
// kOwnerFileMode, flushed to the device and renamed over the target; then
// the directory is flushed. A symbolic link at `path` is refused, never
// replaced or followed. Readers see the old file or the new one, never a
// mixture, even when the process dies or the disk fills up midway. Nothing
// is left behind on failure.
[[nodiscard]] std::expected<void, AtomicWriteError> writeFileAtomically(std::string_view dir, const std::string& path,
                                                                        std::string_view name,
                                                                        std::string_view content);

}  // namespace zuv41::core
