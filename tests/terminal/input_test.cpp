// Line input from a pipe: trimming, NFKD, and one shared reader.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams.hpp"
#include "terminal/terminal.hpp"

namespace zuv41::terminal {
namespace {

// Standard input replaced by a pipe that holds `input` and then ends.
class PipedInputTest : public test::TerminalTest {
protected:
    void feed(std::string_view input) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        if (readEnd_ >= 0) ::close(readEnd_);
        readEnd_ = fds[0];
        internal::setStreams(readEnd_, out.fd());
    }
    void TearDown() override {
        TerminalTest::TearDown();
        if (readEnd_ >= 0) ::close(readEnd_);
    }

private:
    int readEnd_ = -1;
};

TEST_F(PipedInputTest, ReadLineTrimsAndNormalises) {
    struct Case {
        std::string_view input;
        std::vector<std::string> lines;  // successive ReadLine results
    };
    const Case cases[] = {
        {"  hello world \t\r\n", {"hello world", ""}},
        {"first\nsecond\n", {"first", "second", ""}},
        {"no line feed", {"no line feed", ""}},
        {"", {""}},
        {"\n\nthird\n", {"", "", "third"}},
        // Unicode white space is trimmed too; compatibility forms decompose.
        {"\u3000\u00a0ﬁle\u2003\n", {"file"}},
        {"Ａ é\n", {"A e\xcc\x81"}},
    };
    for (const auto& c : cases) {
        feed(c.input);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(ReadLine(), c.lines[i]) << testing::PrintToString(std::string(c.input)) << " line " << i;
        }
    }
    EXPECT_EQ(out.take(), "");
}

TEST_F(PipedInputTest, ReadPasswordFallsBackToReadLineWhenInputIsNoTerminal) {
    feed(" ｐａｓｓ word \nnext\n");
    EXPECT_EQ(ReadPassword(), "pass word");
    EXPECT_EQ(out.take(), "\n");
    // The rest of the input is still there for the next prompt.
    EXPECT_EQ(ReadLine(), "next");
}

TEST_F(PipedInputTest, NoEchoReadFailsWhenInputIsNoTerminal) {
    feed("secret\n");
    auto got = ReadLineNoEcho();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "inappropriate ioctl for device");
    EXPECT_EQ(ReadLine(), "secret");
}

}  // namespace
}  // namespace zuv41::terminal
