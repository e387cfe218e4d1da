/*
 * Provides the POSIX file helpers used for owner-only storage: error texts, a descriptor that
 * closes itself, open and positional write calls retried on EINTR, recursive directory creation,
 * whole-file reads that refuse links, and atomic replacement. Every failure is reported through
 * systemError, which turns ELOOP into the text for a refused symbolic link. writeFileAtomically
 * needs its steps in order: write, chmod, fsync and close the temporary file, check the target for
 * a link, rename, then sync the directory.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "crypto/text.hpp"

namespace zuv41::core {

std::string systemMessage(int code) {
    std::string text = std::strerror(code);
    // The first letter is lowered so the message reads naturally after "op path: ".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error systemError(std::string_view op, std::string_view path, int code) {
    // O_NOFOLLOW reports a link in the path's place as ELOOP, whose own text
    // ("too many levels of symbolic links") hides what happened.
    if (code == ELOOP) return Error{fmt::format("{} {}: {}", op, path, kSymbolicLinkRefused)};
    return Error{fmt::format("{} {}: {}", op, path, systemMessage(code))};
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() noexcept {
    // fd_ is cleared before closing, so the destructor never closes the descriptor a second time,
    // even when close fails.
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

int openPath(const std::string& path, int flags, mode_t mode) {
    int fd = -1;
    do {
        // O_CLOEXEC is always added so the descriptor is not inherited across exec; an open
        // interrupted by a signal is simply retried.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int writeAllAt(int fd, std::span<const std::uint8_t> data, off_t offset) {
    while (!data.empty()) {
        // pwrite may write only part of the data, so the span and the offset both advance by n
        // until nothing is left.
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero-byte write is reported as EIO so the loop cannot spin forever.
        if (n == 0) return EIO;
        data = data.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
    return 0;
}

Status makeDirectories(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return std::unexpected(systemError("mkdir", path, ENOTDIR));
    }
    std::size_t slash = path.find_last_of('/');
    while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
    if (slash != std::string::npos && slash > 0) {
        if (auto parent = makeDirectories(path.substr(0, slash)); !parent) return parent;
    }
    if (::mkdir(path.c_str(), kOwnerDirectoryMode) != 0) {
        // errno is saved first because the lstat below may overwrite it.
        const int code = errno;
        // Someone else may have made it in the meantime.
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
        return std::unexpected(systemError("mkdir", path, code));
    }
    return {};
}

Result<FileContents> readWholeFile(const std::string& path, bool* missing) {
    if (missing != nullptr) *missing = false;
    // A path with an embedded NUL is refused, because c_str() would cut it short and open a
    // different path.
    if (path.find('\0') != std::string::npos) return std::unexpected(systemError("open", path, EINVAL));
    // O_NONBLOCK keeps an open on a FIFO from waiting for a writer; the fstat check below then
    // refuses the FIFO.
    FileDescriptor fd(openPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        const int code = errno;
        if (missing != nullptr) *missing = code == ENOENT;
        return std::unexpected(systemError("open", path, code));
    }
    FileContents out;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0) {
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return fail("read {}: not a regular file", path);
        // If fstat fails, permissions stay absent and the read still goes ahead.
        out.permissions = info.st_mode & 0777;
    }
    std::array<char, 16384> buffer{};
    // Reads 16 KiB at a time until read returns 0 at end of file.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError("read", path, errno));
        }
        if (n == 0) break;
        out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<void, AtomicWriteError> writeFileAtomically(std::string_view dir, const std::string& path,
                                                          std::string_view name, std::string_view content) {
    auto failed = [](Error error, bool permissions = false) {
        return std::unexpected(AtomicWriteError{std::move(error), permissions});
    };
    const std::string dirPath = dir.empty() ? "." : std::string(dir);
    crypto::ByteArray<8> suffix{};
    if (auto st = crypto::randomFill(suffix); !st) return failed(st.error());
    // Eight random bytes give a 16-hex-digit suffix, as in ".name.<hex>.tmp". The file is created
    // in the target's own directory so the rename stays on one filesystem.
    const std::string temp = fmt::format("{}/.{}.{}.tmp", dirPath, name, crypto::hexEncode(suffix));

    // O_EXCL and O_NOFOLLOW make sure this is a brand-new file, never an existing file or a link.
    FileDescriptor fd(openPath(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kOwnerFileMode));
    if (fd.get() < 0) return failed(systemError("open", temp, errno));
    // Closes and removes the temporary file. It is only used before the rename, because afterwards
    // the temporary name no longer exists.
    auto discard = [&](std::unexpected<AtomicWriteError> failure) {
        fd.close();
        ::unlink(temp.c_str());
        return failure;
    };
    if (int code = writeAllAt(fd.get(), crypto::asBytes(content), 0); code != 0) {
        return discard(failed(systemError("write", temp, code)));
    }
    // The mode is set explicitly because the process umask can narrow the mode given to open. This
    // failure is flagged as a permissions failure.
    if (::fchmod(fd.get(), kOwnerFileMode) != 0) return discard(failed(systemError("chmod", temp, errno), true));
    // The data is flushed before the rename, so the new name never points at contents that are not
    // yet on disk.
    if (::fsync(fd.get()) != 0) return discard(failed(systemError("sync", temp, errno)));
    if (int code = fd.close(); code != 0) return discard(failed(systemError("close", temp, code)));
    // A symbolic link where the file belongs is refused rather than replaced:
    // someone put it there, and its target is not ours to judge.
    if (struct stat info {}; ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return discard(failed(systemError("replace", path, ELOOP)));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return discard(failed(systemError("rename", temp, errno)));

    // Syncing the directory makes the rename itself durable.
    FileDescriptor dirFd(openPath(dirPath, O_RDONLY | O_DIRECTORY));
    if (dirFd.get() < 0) return failed(systemError("open", dirPath, errno));
    if (::fsync(dirFd.get()) != 0) return failed(systemError("sync", dirPath, errno));
    return {};
}

}  // namespace zuv41::core
