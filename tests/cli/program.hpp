#pragma once
// Runs the built zuv41 program in a child process, each run in a fresh
// temporary working directory (the program writes ./log/zuv41/audit.log
// there), either on a fresh pseudo-terminal (Program) or with plain pipes
// (runPiped).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pty_session.hpp"

extern char** environ;

namespace zuv41::test {

// A fresh directory below the system's temporary folder, removed with it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zuv41-run-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Environment {
    std::optional<std::string> term = "xterm-256color";  // nothing: TERM unset
    std::vector<std::pair<std::string, std::string>> extra = {};
};

namespace detail {

// The parent's environment with TERM (and the extra variables) replaced.
inline std::vector<std::string> childEnvironment(const Environment& env) {
    std::vector<std::string> out;
    auto replaced = [&env](std::string_view entry) {
        if (entry.starts_with("TERM=")) return true;
        for (const auto& [name, value] : env.extra) {
            if (entry.starts_with(name + "=")) return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaced(*e)) out.emplace_back(*e);
    }
    if (env.term) out.push_back("TERM=" + *env.term);
    for (const auto& [name, value] : env.extra) out.push_back(name + "=" + value);
    return out;
}

// What the child needs to run the program, prepared before the fork so that
// the child allocates nothing.
class ExecPlan {
public:
    ExecPlan(const std::filesystem::path& dir, const std::vector<std::string>& args, const Environment& env)
        : dir_(dir.string()), args_(args), env_(childEnvironment(env)) {
        argv_.push_back(const_cast<char*>(ZUV41_BINARY));
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }

    // In the child: enter the directory and run the program; never returns.
    [[noreturn]] void exec() const {
        if (::chdir(dir_.c_str()) != 0) ::_exit(126);
        ::execve(ZUV41_BINARY, argv_.data(), envp_.data());
        ::_exit(127);
    }

private:
    std::string dir_;
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

}  // namespace detail

// The program on a pseudo-terminal: standard input, output and error are the
// terminal, unless standard output goes to a pipe.
class Program : public PtySession {
public:
    struct Settings {
        std::vector<std::string> args = {};
        Environment env = {};
        bool echo = false;          // the terminal echoes input at the start
        bool stdoutToPipe = false;  // standard output to a pipe, not the terminal
    };

    explicit Program(Settings settings) {
        const detail::ExecPlan plan(dir_.path(), settings.args, settings.env);
        int pipeFds[2] = {-1, -1};
        if (settings.stdoutToPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
        if (forkOnPty(settings.echo) == 0) {
            if (settings.stdoutToPipe) ::dup2(pipeFds[1], STDOUT_FILENO);
            plan.exec();
        }
        if (settings.stdoutToPipe) {
            ::close(pipeFds[1]);
            pipe_ = pipeFds[0];
        }
    }
    explicit Program(std::vector<std::string> args) : Program(Settings{.args = std::move(args)}) {}

    ~Program() override {
        if (pipe_ >= 0) ::close(pipe_);
    }

    const std::filesystem::path& workingDirectory() const { return dir_.path(); }

    // Waits for a secret prompt with echo off, then types the line.
    void typeSecret(std::string_view prompt, std::string_view line) {
        if (!waitFor(prompt) || !waitForEchoOff()) return;
        send(std::string(line) + "\n");
    }
    // Waits for a prompt, then types the line.
    void answer(std::string_view prompt, std::string_view line) {
        if (!waitFor(prompt)) return;
        send(std::string(line) + "\n");
    }

    // What came from the terminal; what came through the pipe (output()
    // has both in order of arrival).
    const std::string& terminalOutput() const { return terminal_; }
    const std::string& pipedOutput() const { return piped_; }

private:
    // One chunk of output from either side; false when both have ended.
    bool readMore() override {
        if (stalled_ || (masterDone_ && (pipe_ < 0 || pipeDone_))) return false;
        pollfd fds[2] = {{masterDone_ ? -1 : master_, POLLIN, 0}, {pipeDone_ ? -1 : pipe_, POLLIN, 0}};
        if (!waitReadable(fds, 2)) return !stalled_;
        if (fds[0].revents != 0) drain(master_, masterDone_, &terminal_);
        if (fds[1].revents != 0) drain(pipe_, pipeDone_, &piped_);
        return true;
    }

    TempDir dir_;
    int pipe_ = -1;
    bool pipeDone_ = false;
    std::string terminal_;
    std::string piped_;
};

struct PipedRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The program with standard input, output and error on pipes; `input` is
// written to standard input, which is then closed.
inline PipedRun runPiped(const std::vector<std::string>& args, std::string_view input = {},
                         const Environment& environment = {}) {
    TempDir dir;
    const detail::ExecPlan plan(dir.path(), args, environment);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        plan.exec();
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Small inputs fit in the pipe; the program may end without reading.
    ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] ssize_t written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);

    PipedRun run;
    bool outDone = false;
    bool errDone = false;
    while (!outDone || !errDone) {
        pollfd fds[2] = {{outDone ? -1 : out[0], POLLIN, 0}, {errDone ? -1 : err[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kStallGuard).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ADD_FAILURE() << "the program stalled";
            ::kill(pid, SIGKILL);
            break;
        }
        auto drain = [](int fd, bool& done, std::string& into) {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) return;
            if (n <= 0) {
                done = true;
                return;
            }
            into.append(buffer, static_cast<std::size_t>(n));
        };
        if (fds[0].revents != 0) drain(out[0], outDone, run.out);
        if (fds[1].revents != 0) drain(err[0], errDone, run.err);
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = exitStatus(status);
    return run;
}

// The text without the escape sequences that are always written, colour or
// not: the mode label of the banner and the display title, the number and
// mode lines of the identity screens, and the display's countdown.
inline std::string withoutAlwaysColouredParts(std::string text) {
    static const std::string_view kAlways[] = {
        "\033[38;5;51m[ZUV-41]\033[0m", "\033[38;5;208m[BIP-39]\033[0m", "\033[38;5;51mUser Index:\033[0m",
        "\033[38;5;51mDevice ID:\033[0m", "\033[38;5;51mMode:\033[0m", "\033[38;5;226m⏱", "\033[0m    ",
    };
    for (auto piece : kAlways) {
        for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos)) {
            text.erase(pos, piece.size());
        }
    }
    return text;
}

}  // namespace zuv41::test
