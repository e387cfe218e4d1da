// The program's entry, driven through the built binary: start-up lines,
// options, the start-up secret and the two roads.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/program.hpp"

namespace zuv41::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// "YYYY/MM/DD HH:MM:SS " at the start of a line.
bool startsWithTimestamp(std::string_view line) {
    constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// 64 lower-case hex digits follow `marker`, then a line break.
bool tokenFollows(const std::string& text, std::string_view marker) {
    const auto pos = text.find(marker);
    if (pos == std::string::npos) return false;
    const std::string_view rest = std::string_view(text).substr(pos + marker.size());
    if (rest.size() < 65 || rest[64] != '\n') return false;
    return std::all_of(rest.begin(), rest.begin() + 64, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::string_view kSecretPrompt = "Enter master secret: ";
constexpr std::string_view kUsageMarker = "Usage:";
constexpr std::string_view kOptionsLine = "  --dev               Development mode - serve frontend from disk\n";

TEST(Entry, StartUpLinesComeFirstOnTheErrorStream) {
    const auto run = runPiped({"--version"});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = run.err.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(run.err.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_TRUE(startsWithTimestamp(lines[0])) << lines[0];
    EXPECT_TRUE(startsWithTimestamp(lines[1])) << lines[1];
    EXPECT_THAT(lines[0], EndsWith(" 🔐 Verifying wordlist integrity..."));
    EXPECT_THAT(lines[1], EndsWith(" ✅ Wordlists verified: firstname=9000, lastname=9000, fingerprint=2048"));
}

TEST(Entry, VersionComesBeforeTheModeCheck) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                 std::vector<std::string>{"--mode", "nope", "--version"},
                                                 std::vector<std::string>{"-version=true", "wallet"}}) {
        const auto run = runPiped(args);
        EXPECT_EQ(run.status, 0) << args.size();
        EXPECT_EQ(run.out, "ZUV-41 v2.0.0\n");
    }
}

TEST(Entry, RefusesAnUnknownMode) {
    const auto run = runPiped({"--mode", "ZUV41", "generate"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "❌ Invalid mode: ZUV41 (must be zuv41 or bip39)\n");
}

TEST(Entry, HelpAnywhereShowsTheUsageAndEndsWithZero) {
    const std::vector<std::vector<std::string>> cases = {
        {"generate", "-h"},
        {"--words", "--help"},  // even where a value is expected
        {"--mode", "nope", "wallet", "x", "--help"},
    };
    for (const auto& args : cases) {
        const auto run = runPiped(args);
        EXPECT_EQ(run.status, 0) << args.back();
        EXPECT_THAT(run.out, AllOf(StartsWith("\nUsage:\n"), HasSubstr(kOptionsLine))) << args.back();
    }
}

// Forms the help scan does not catch go to the option parser: its summary on
// the error stream, status 0.
TEST(Entry, ParserHelpFormsEndWithZero) {
    for (const std::string form : {"-help", "--h"}) {
        const auto run = runPiped({form, "generate"});
        EXPECT_EQ(run.status, 0) << form;
        EXPECT_EQ(run.out, "") << form;
        EXPECT_THAT(run.err, HasSubstr("Wordlist re-verification interval")) << form;
    }
}

TEST(Entry, OptionErrorsEndWithTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--bogus", "generate"}, "bogus"},
        {{"--words"}, "words"},
        {{"--words", "ten", "wallet"}, "words"},
        {{"--identity", "user 0", "identity"}, "user identity must be between 1 and 999"},
        {{"--identity", "user 1000", "identity"}, "user identity must be between 1 and 999"},
        {{"--identity", "device 999", "device"}, "device identity must be between 1000 and 9999999"},
        {{"--identity", "user", "identity"}, "identity must be in format: user <1-999> or device <1000-9999999>"},
        {{"--identity", "user abc", "identity"}, "invalid identity value: abc"},
        {{"--identity", "admin 5", "identity"}, "identity type must be 'user' or 'device'"},
    };
    for (const auto& c : cases) {
        const auto run = runPiped(c.args);
        EXPECT_EQ(run.status, 2) << c.args.front() << " " << c.message;
        EXPECT_THAT(run.err, AllOf(HasSubstr(c.message), HasSubstr("Wordlist re-verification interval")));
        EXPECT_EQ(run.out, "");
    }
}

// Without a terminal the start-up secret cannot be read without echo.
TEST(Entry, StartSecretNeedsATerminal) {
    const auto run = runPiped({"validate"}, "correct horse battery staple\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Enter master secret: ");
    EXPECT_THAT(run.err, HasSubstr(" Failed to read master secret: "));
}

TEST(Entry, StartSecretMustHaveEightBytes) {
    struct Case {
        std::string secret;
        bool accepted;
    };
    const Case cases[] = {
        {"abcdefg", false},
        {"\u00e9\u00e9\u00e9", false},          // three characters, six bytes
        {"\u20ac\u20ac\u20ac", true},           // three characters, nine bytes
        {"12345678", true},                     // the secret rule comes later, in the command
    };
    for (const auto& c : cases) {
        Program program({"help"});
        program.typeSecret(kSecretPrompt, c.secret);
        const int status = program.finish();
        if (c.accepted) {
            EXPECT_EQ(status, 0) << c.secret;
            EXPECT_THAT(program.output(), HasSubstr(kUsageMarker)) << c.secret;
        } else {
            EXPECT_EQ(status, 1) << c.secret;
            EXPECT_THAT(program.output(), HasSubstr(" ❌ Master secret must be at least 8 characters\n"));
            EXPECT_THAT(program.output(), Not(HasSubstr(kUsageMarker))) << "no command may run";
        }
    }
}

TEST(Entry, WithoutACommandShowsTheUsageAndEndsWithOne) {
    Program program({"--debug"});
    program.typeSecret(kSecretPrompt, "correct horse battery staple");
    EXPECT_EQ(program.finish(), 1);
    const std::string& out = program.output();
    ASSERT_THAT(out, HasSubstr("Enter master secret: \n"));
    EXPECT_THAT(out.substr(out.find("Enter master secret: \n")), HasSubstr(kOptionsLine));
}

TEST(Entry, UnknownCommandShowsTheUsageAndEndsWithOne) {
    Program program({"frobnicate", "x"});
    program.typeSecret(kSecretPrompt, "correct horse battery staple");
    EXPECT_EQ(program.finish(), 1);
    EXPECT_THAT(program.output(), HasSubstr("❌ Unknown command: frobnicate\n\n\033[38;5;51mUsage:\033[0m\n"));
}

// Options stop at the command: --debug after it is one of the command's
// arguments, and generate runs as usual. Also: the type prompt takes
// "device" in any case, and 0 at the device prompt leads to a second one.
TEST(Entry, OptionsAfterTheCommandBelongToTheCommand) {
    Program program({"generate", "--debug"});
    program.typeSecret(kSecretPrompt, "correct horse battery staple");
    program.answer("Identity type (user/device, default user): ", "DeViCe");
    program.answer("📟 Device ID (default 1000, range 1000-9999999): ", "0");
    program.answer("📟 Device ID (default 1000, range 1000-9999999): ", "abc");
    EXPECT_EQ(program.finish(), 1);
    EXPECT_THAT(program.output(), HasSubstr("🔐 ZUV-41 GENERATOR [Mode: ZUV41]"));
    EXPECT_THAT(program.output(),
                HasSubstr("\033[38;5;196m❌ Invalid device ID: 0 (must be 1000-9999999)\033[0m\n"));
}

TEST(Entry, InterruptAtTheStartPromptRestoresEcho) {
    Program program(Program::Settings{.args = {"wallet"}, .echo = true});
    ASSERT_TRUE(program.waitFor(kSecretPrompt));
    ASSERT_TRUE(program.waitForEchoOff());
    program.send("\x03");
    EXPECT_EQ(program.finish(), 1);
    EXPECT_TRUE(program.echoOn());
    EXPECT_THAT(program.output(), HasSubstr("⚠️  Interrupted - memory zeroed\n"));
}

TEST(Entry, WebRoadPrintsTheTokenAndServes) {
    Program program({"--web", "yes", "--listen", "127.0.0.1:0", "--external-url", "https://proxy.example.test"});
    ASSERT_TRUE(program.waitFor("🌐 Using external URL: https://proxy.example.test\n"));
    ASSERT_TRUE(program.waitFor("🔐 Access token: "));
    ASSERT_TRUE(program.waitFor("📋 Save this token - you'll need it for API access\n"));
    const std::string& out = program.output();
    EXPECT_TRUE(tokenFollows(out, "🔐 Access token: ")) << out;
    EXPECT_THAT(out, Not(HasSubstr(std::string(kSecretPrompt))));
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.finish(), 1);
    EXPECT_THAT(program.output(), HasSubstr("⚠️  Interrupted - memory zeroed\n"));
}

}  // namespace
}  // namespace zuv41::test
