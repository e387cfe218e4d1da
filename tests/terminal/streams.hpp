#pragma once
// Test helpers: an output file to capture what the terminal layer writes,
// and a fixture that points the layer at it and puts everything back.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "terminal/display.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::terminal::test {

// A temporary file that collects output.
class CapturedOutput {
public:
    CapturedOutput() : file_(std::tmpfile()) {}
    ~CapturedOutput() {
        if (file_) std::fclose(file_);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    int fd() const { return ::fileno(file_); }

    // Everything written so far; the capture starts afresh.
    std::string take() {
        std::string text;
        ::lseek(fd(), 0, SEEK_SET);
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        if (::ftruncate(fd(), 0) != 0) ADD_FAILURE() << "cannot truncate the capture";
        ::lseek(fd(), 0, SEEK_SET);
        return text;
    }

private:
    std::FILE* file_;
};

// Output to a capture, no colour, mode "zuv41"; restored afterwards.
class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(out.fd(), 0);
        internal::setStreams(STDIN_FILENO, out.fd());
        internal::setFlags(false, false);
    }
    void TearDown() override {
        internal::setStreams(STDIN_FILENO, STDOUT_FILENO);
        internal::setFlags(false, false);
        core::settings().generationMode = "zuv41";
    }

    CapturedOutput out;
};

}  // namespace zuv41::terminal::test
