#pragma once
// Runs a piece of code in a child process whose terminal is a fresh
// pseudo-terminal, and talks to it through the master side.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace zuv41::terminal::test {

class PtyChild {
public:
    struct Settings {
        bool echo = false;  // the terminal echoes input at the start
    };

    // `body` runs in the child with the pty as standard input, output and
    // error; the child ends with status 0 when it returns. Output is not
    // post-processed (no CR added before LF), so it arrives byte for byte.
    PtyChild(std::function<void()> body, Settings settings) {
        termios attributes = defaultAttributes();
        attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        if (!settings.echo) attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        std::fflush(nullptr);
        pid_ = ::forkpty(&master_, nullptr, &attributes, nullptr);
        if (pid_ == 0) {
            body();
            std::fflush(nullptr);
            ::_exit(0);
        }
        if (pid_ < 0) ADD_FAILURE() << "forkpty failed";
    }
    explicit PtyChild(std::function<void()> body) : PtyChild(std::move(body), Settings{}) {}

    ~PtyChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    pid_t pid() const { return pid_; }
    int master() const { return master_; }

    // Reads until `marker` shows up after the previous marker; false if the
    // child ends (or stalls far beyond any sane time) first.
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

    // Waits until the child's terminal has echo switched off.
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
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // All output so far.
    const std::string& output() const { return output_; }

private:
    static constexpr auto kStallGuard = std::chrono::seconds(60);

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

    // One chunk of output; false at the end of output.
    bool readMore() {
        if (stalled_) return false;
        pollfd p{master_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStallGuard).count()));
        if (ready < 0 && errno == EINTR) return true;
        if (ready == 0) {
            stalled_ = true;
            ADD_FAILURE() << "the child stalled";
            return false;
        }
        char buffer[4096];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;  // EIO once the child has closed the terminal
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    bool stalled_ = false;
    std::string output_;
    std::size_t cursor_ = 0;
};

}  // namespace zuv41::terminal::test
