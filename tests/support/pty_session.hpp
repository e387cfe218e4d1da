#pragma once
// A child process on a fresh pseudo-terminal, seen from the master side: its
// output in order of arrival, markers awaited one after another, and input
// typed into it. Subclasses start the child (forkOnPty) and may read from
// more than the terminal (readMore).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace zuv41::test {

// Guards against a child that hangs; never a measure of speed.
inline constexpr auto kStallGuard = std::chrono::seconds(180);

inline int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class PtySession {
public:
    virtual ~PtySession() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    pid_t pid() const { return pid_; }
    int master() const { return master_; }

    // Reads until `marker` shows up after the previous marker; false when the
    // child ends (or stalls) first.
    bool waitFor(std::string_view marker) {
        for (;;) {
            if (auto pos = output_.find(marker, cursor_); pos != std::string::npos) {
                cursor_ = pos + marker.size();
                return true;
            }
            if (!readMore()) {
                ADD_FAILURE() << "never saw " << testing::PrintToString(std::string(marker)) << " in "
                              << testing::PrintToString(output_);
                return false;
            }
        }
    }

    // Waits until the child's terminal has echo switched off (a secret prompt).
    bool waitForEchoOff() {
        const auto giveUp = std::chrono::steady_clock::now() + kStallGuard;
        while (std::chrono::steady_clock::now() < giveUp) {
            if (!echoOn()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "echo never went off";
        return false;
    }

    bool echoOn() const {
        termios attributes{};
        ::tcgetattr(master_, &attributes);
        return (attributes.c_lflag & ECHO) != 0;
    }

    void send(std::string_view text) {
        ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Reads to the end of the output and reaps the child; its exit status,
    // or -1 if it did not exit normally.
    int finish() {
        while (readMore()) {
        }
        int status = 0;
        if (stalled_) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return exitStatus(status);
    }

    // Everything read so far, in order of arrival.
    const std::string& output() const { return output_; }

protected:
    PtySession() = default;

    // Forks with the child on a new terminal that does not post-process
    // output (no CR before LF), so output arrives byte for byte. Returns 0 in
    // the child and the child's pid in the parent.
    pid_t forkOnPty(bool echo) {
        termios attributes = defaultAttributes();
        attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        if (!echo) attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        std::fflush(nullptr);
        pid_ = ::forkpty(&master_, nullptr, &attributes, nullptr);
        if (pid_ < 0) ADD_FAILURE() << "forkpty failed";
        return pid_;
    }

    // One chunk of output; false at the end of output. This one reads the
    // terminal alone.
    virtual bool readMore() {
        if (stalled_ || masterDone_) return false;
        pollfd p{master_, POLLIN, 0};
        if (!waitReadable(&p, 1)) return !stalled_;
        drain(master_, masterDone_, nullptr);
        return true;
    }

    // Polls; false (and stalled_ set) when nothing arrives in time, false
    // without stalling on EINTR (the caller retries).
    bool waitReadable(pollfd* fds, nfds_t count) {
        const int ready = ::poll(fds, count, static_cast<int>(std::chrono::milliseconds(kStallGuard).count()));
        if (ready < 0 && errno == EINTR) return false;
        if (ready == 0) {
            stalled_ = true;
            ADD_FAILURE() << "the child stalled; output so far: " << testing::PrintToString(output_);
            return false;
        }
        return true;
    }

    // Reads one chunk from fd into the output (and into `also`, if given);
    // marks `done` at its end (EIO once the child has closed the terminal).
    void drain(int fd, bool& done, std::string* also) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            done = true;
            return;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        if (also != nullptr) also->append(buffer, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool masterDone_ = false;
    bool reaped_ = false;
    bool stalled_ = false;

private:
    static termios defaultAttributes() {
        int m = -1;
        int s = -1;
        termios attributes{};
        if (::openpty(&m, &s, nullptr, nullptr, nullptr) == 0) {
            ::tcgetattr(s, &attributes);
            ::close(s);
            ::close(m);
        }
        return attributes;
    }

    std::string output_;
    std::size_t cursor_ = 0;
};

}  // namespace zuv41::test
