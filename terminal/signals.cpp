#include "terminal/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "terminal/detail.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::terminal {

namespace {

// The self-pipe: the signal handler only writes one byte into it (safe in a
// handler); the interrupt thread waits on the other end and does the work.
int wakeRead = -1;
int wakeWrite = -1;

std::atomic<void (*)()> beforeExit{nullptr};

extern "C" void onSignal(int signal) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
    errno = savedErrno;
}

void waitForSignal() {
    unsigned char byte = 0;
    for (;;) {
        ssize_t n = ::read(wakeRead, &byte, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;  // the pipe broke: nothing left to wait for
    }
    handleInterrupt();
}

}  // namespace

void SetBeforeExit(void (*task)()) { beforeExit.store(task); }

void SetupSignalHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            core::logf("⚠️  Warning: Could not install the interrupt handler: {}", std::strerror(errno));
            return;
        }
        // A full pipe must never block the handler; one byte is enough anyway.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        wakeRead = fds[0];
        wakeWrite = fds[1];
        std::thread(waitForSignal).detach();

        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    });
}

void handleInterrupt() {
    // From here on only this thread writes: the display's own lines cannot
    // come after the closing ones.
    detail::seizeOutput();
    detail::writeRaw(ColorEnabled() ? "\r\033[K" : "\r");
    PrintColored("^C\n", ColorRed);
    core::wipeStartupSecret();
    if (auto* task = beforeExit.load()) task();
    if (DisplayActive()) CleanupScreen();
    detail::restoreEchoAfterInterrupt();
    Reset();
    detail::writeRaw("\r\n");
    PrintColored("⚠️  Interrupted - memory zeroed\n", ColorYellow);
    PrintColored("⚠️  Terminal restored\n", ColorGreen);
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads may still be inside a read or a write: end without
    // running static destructors under their feet.
    std::_Exit(1);
}

}  // namespace zuv41::terminal
