#pragma once
// Runs a piece of code in a child process whose terminal is a fresh
// pseudo-terminal, and talks to it through the master side.
#include <functional>
#include <utility>

#include "tests/support/pty_session.hpp"

namespace zuv41::terminal::test {

class PtyChild : public zuv41::test::PtySession {
public:
    struct Settings {
        bool echo = false;  // the terminal echoes input at the start
    };

    // `body` runs in the child with the pty as standard input, output and
    // error; the child ends with status 0 when it returns.
    PtyChild(std::function<void()> body, Settings settings) {
        if (forkOnPty(settings.echo) == 0) {
            body();
            std::fflush(nullptr);
            ::_exit(0);
        }
    }
    explicit PtyChild(std::function<void()> body) : PtyChild(std::move(body), Settings{}) {}
};

}  // namespace zuv41::terminal::test
