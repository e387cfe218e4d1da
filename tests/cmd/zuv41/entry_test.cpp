// The program's entry, driven through the built binary: start-up lines,
// options, the start-up secret and the two roads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/program.hpp"
#include "tests/support/http_client.hpp"

namespace zuv41::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// "YYYY/MM/DD HH:MM:SS " at the start of a line.
bool startsWithTimestamp(std::string_view line) {
    // Each 'd' must be an ASCII digit, and the slashes, spaces and colons must match exactly, so
    // exactly 20 leading characters are checked and a shorter line fails.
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
    // Only the first occurrence of the marker is examined.
    const auto pos = text.find(marker);
    if (pos == std::string::npos) return false;
    const std::string_view rest = std::string_view(text).substr(pos + marker.size());
    // Needs 65 characters after the marker: 64 hex digits at offsets 0 to 63 and the line break at
    // offset 64. Upper-case hex digits fail the check.
    if (rest.size() < 65 || rest[64] != '\n') return false;
    return std::all_of(rest.begin(), rest.begin() + 64, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::string_view kSecretPrompt = "Enter master secret: ";
constexpr std::string_view kUsageMarker = "Usage:";
// Compared as a whole line, so the option name, its column padding and the trailing line break are
// all pinned.
constexpr std::string_view kOptionsLine = "  --dev               Development mode - serve frontend from disk\n";

TEST(Entry, StartUpLinesComeFirstOnTheErrorStream) {
    const auto run = runPiped({"--version"});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines;
    // Splits on line breaks, and any tail without a line break is dropped, so the assertion below
    // requires exactly two complete lines on the error stream.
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
    // --version wins even when an invalid mode comes before it, and the single-dash -version=true
    // form with a command after it is also accepted.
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
    // The help flag comes last in each case, after a command, an unknown mode or extra words, so
    // the scan must look at every argument. args.back() labels any failure.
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
    // The parser's summary is recognised by its re-verification interval option text, and nothing
    // may reach standard output.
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
    // Messages are matched as substrings, so a bad flag row only checks the option name. The
    // identity rows cover user numbers out of range (0 and 1000), a device number out of range
    // (999), a missing number, a non-numeric number and an unknown type.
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
    // runPiped gives the program no terminal. The prompt is still written to standard output
    // before the failure, and the piped secret line is not taken as the secret.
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
    // The length rule counts bytes, not characters. Each é is two UTF-8 bytes, so three give six
    // bytes and fail; each € is three bytes, so three give nine and pass.
    const Case cases[] = {
        {"abcdefg", false},
        {"\u00e9\u00e9\u00e9", false},          // three characters, six bytes
        {"\u20ac\u20ac\u20ac", true},           // three characters, nine bytes
        {"12345678", true},                     // the secret rule comes later, in the command
    };
    for (const auto& c : cases) {
        // help is the command so that an accepted secret ends in the usage text with status 0,
        // which a rejected secret must never reach.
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
    // The usage is searched only from the prompt line onward, so it must be printed after the
    // secret is read.
    ASSERT_THAT(out, HasSubstr("Enter master secret: \n"));
    EXPECT_THAT(out.substr(out.find("Enter master secret: \n")), HasSubstr(kOptionsLine));
}

TEST(Entry, UnknownCommandShowsTheUsageAndEndsWithOne) {
    Program program({"frobnicate", "x"});
    program.typeSecret(kSecretPrompt, "correct horse battery staple");
    EXPECT_EQ(program.finish(), 1);
    // The error line, one blank line and the coloured Usage heading must follow one another
    // directly.
    EXPECT_THAT(program.output(), HasSubstr("❌ Unknown command: frobnicate\n\n\033[38;5;51mUsage:\033[0m\n"));
}

// Options stop at the command: --debug after it is one of the command's
// arguments, and generate runs as usual. Also: the type prompt takes
// "device" in any case, and 0 at the device prompt leads to a second one.
TEST(Entry, OptionsAfterTheCommandBelongToTheCommand) {
    Program program({"generate", "--debug"});
    program.typeSecret(kSecretPrompt, "correct horse battery staple");
    // Mixed-case DeViCe must select the device path. The answer 0 is rejected with the red error
    // and the device prompt repeats; after abc at that second prompt the run ends with status 1.
    program.answer("Identity type (user/device, default user): ", "DeViCe");
    program.answer("📟 Device ID (default 1000, range 1000-9999999): ", "0");
    program.answer("📟 Device ID (default 1000, range 1000-9999999): ", "abc");
    EXPECT_EQ(program.finish(), 1);
    EXPECT_THAT(program.output(), HasSubstr("🔐 ZUV-41 GENERATOR [Mode: ZUV41]"));
    EXPECT_THAT(program.output(),
                HasSubstr("\033[38;5;196m❌ Invalid device ID: 0 (must be 1000-9999999)\033[0m\n"));
}

TEST(Entry, InterruptAtTheStartPromptRestoresEcho) {
    // Echo starts on so the test can see the program turn it off at the secret prompt. After
    // Ctrl-C (byte 0x03) is sent, echo must be back on once the program has ended.
    Program program(Program::Settings{.args = {"wallet"}, .echo = true});
    ASSERT_TRUE(program.waitFor(kSecretPrompt));
    ASSERT_TRUE(program.waitForEchoOff());
    program.send("\x03");
    EXPECT_EQ(program.finish(), 1);
    EXPECT_TRUE(program.echoOn());
    EXPECT_THAT(program.output(), HasSubstr("⚠️  Interrupted - memory zeroed\n"));
}

TEST(Entry, WebRoadPrintsTheTokenAndServes) {
    // Port 0 lets the system choose the port. The external URL must be printed back, and the web
    // road must never show the master secret prompt.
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

// A port on 127.0.0.1 that nothing listens on (for --listen).
int freePort() {
    // Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The
    // socket is then closed so the program can bind that port itself. Returns -1 if bind or
    // getsockname fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

std::string lastSeen(const std::filesystem::path& tokens, const std::string& serverID) {
    std::ifstream in(tokens);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions turns a missing or malformed file into a discarded value and
    // hence an empty string. The same holds for an unknown server ID; otherwise the server's
    // last_seen field is returned.
    const auto file = nlohmann::json::parse(text.str(), nullptr, false);
    if (file.is_discarded() || !file["servers"].contains(serverID)) return "";
    return file["servers"][serverID]["last_seen"];
}

TEST(Entry, AnInterruptWritesTheHeartbeatNotYetOnDisk) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    Program program({"--web", "yes", "--listen", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(program.waitFor("📋 Save this token - you'll need it for API access\n"));
    const std::string& out = program.output();
    const auto at = out.find("🔐 Access token: ");
    ASSERT_NE(at, std::string::npos);
    // The token is the 64 characters right after the marker; it is passed as a query parameter on
    // the register call.
    const std::string token = out.substr(at + std::string_view("🔐 Access token: ").size(), 64);
    ASSERT_TRUE(program.waitFor("🚀 Starting HTTP server on "));

    TestClient client("127.0.0.1", port);
    // The listener follows the start line at once.
    HttpResult health;
    // Retries /health up to 500 times, 10 ms apart (about five seconds), until a response arrives.
    for (int attempt = 0; attempt < 500 && !(health = client.get("/health")); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(health);
    // Any 64-hex-digit proof will do. The device_id and type fields register a server, and its
    // server_id is read from the response for the heartbeat calls.
    const std::string proof(64, 'a');
    HttpResult registered = client.post("/api/identity/register?token=" + token,
                                        R"({"proof": ")" + proof + R"(", "device_id": 5000, "type": "server"})",
                                        "application/json");
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 200) << registered->body;
    const std::string serverID = nlohmann::json::parse(registered->body)["identity"]["server_id"];

    // The first heartbeat is written at once, the second (within the
    // minute) only at shutdown.
    const std::filesystem::path tokens = program.workingDirectory() / "data/zuv41/tokens.json";
    const std::string heartbeat = R"({"server_id": ")" + serverID + R"("})";
    // last_seen is read three times: at registration, after the first heartbeat, when it must have
    // changed on disk, and after the second heartbeat, when it must not have changed yet.
    const std::string atRegistration = lastSeen(tokens, serverID);
    ASSERT_NE(atRegistration, "");
    ASSERT_EQ(client.post("/api/server/heartbeat", heartbeat, "application/json")->status, 200);
    const std::string first = lastSeen(tokens, serverID);
    EXPECT_NE(first, atRegistration);
    ASSERT_EQ(client.post("/api/server/heartbeat", heartbeat, "application/json")->status, 200);
    EXPECT_EQ(lastSeen(tokens, serverID), first);

    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.finish(), 1);
    // After SIGTERM the shutdown path must have written the second heartbeat, so last_seen now
    // differs from the value written by the first.
    EXPECT_NE(lastSeen(tokens, serverID), first) << "the later heartbeat is on disk";
}

}  // namespace
}  // namespace zuv41::test
