/*
 * Tests parseOptions, which reads the program's arguments into an Options record plus the
 * remaining command words and writes diagnostics to the given stream, and printOptionSummary,
 * which prints the usage text. On failure the result's error holds an exit status. Bad input gives
 * 2, with one message line followed by the full summary, and a help request gives 0, with only the
 * summary. The tests compare the stream text against summary(), so they follow the real usage
 * output.
 */
#include "cmd/zuv41/options.hpp"

#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zuv41::entry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Renders the usage text into a string so that error and help output can be compared exactly.
std::string summary() {
    std::ostringstream out;
    printOptionSummary(out);
    return out.str();
}

TEST(ParseOptions, Defaults) {
    std::ostringstream err;
    // With no arguments every field keeps its default: mode is zuv41 and verifyInterval is one
    // hour, and nothing is written to the error stream.
    auto parsed = parseOptions({}, err);
    ASSERT_TRUE(parsed.has_value());
    const Options& o = parsed->options;
    EXPECT_EQ(o.mode, "zuv41");
    // given() tells an unset identity from one that was set, and an unset identity has Value 0.
    EXPECT_FALSE(o.identity.given());
    EXPECT_EQ(o.identity.Value, 0);
    EXPECT_EQ(o.words, 0);
    EXPECT_EQ(o.passphrase, "");
    EXPECT_EQ(o.stretch, 0);
    EXPECT_FALSE(o.debug);
    EXPECT_EQ(o.web, "");
    EXPECT_FALSE(o.trustProxy);
    EXPECT_EQ(o.externalURL, "");
    EXPECT_EQ(o.listen, "");
    EXPECT_FALSE(o.version);
    EXPECT_FALSE(o.dev);
    EXPECT_EQ(o.verifyInterval, 1h);
    // No arguments leave the command empty.
    EXPECT_TRUE(parsed->command.empty());
    EXPECT_EQ(err.str(), "");
}

// The arguments, the command words expected to remain, and a check run on the parsed options.
struct SpellingCase {
    std::vector<std::string> args;
    std::vector<std::string> command;
    std::function<void(const Options&)> check;
};

TEST(ParseOptions, Spellings) {
    // Options take one or two dashes and either "=value" or the next argument. A later repeat
    // overrides an earlier one, and an empty value after "=" is kept as empty.
    const SpellingCase cases[] = {
        {{"-mode", "bip39"}, {}, [](const Options& o) { EXPECT_EQ(o.mode, "bip39"); }},
        {{"--mode", "bip39"}, {}, [](const Options& o) { EXPECT_EQ(o.mode, "bip39"); }},
        {{"-mode=bip39"}, {}, [](const Options& o) { EXPECT_EQ(o.mode, "bip39"); }},
        {{"--mode=bip39", "wallet", "x"}, {"wallet", "x"}, [](const Options& o) { EXPECT_EQ(o.mode, "bip39"); }},
        {{"--mode="}, {}, [](const Options& o) { EXPECT_EQ(o.mode, ""); }},
        {{"--mode", "a", "--mode", "b"}, {}, [](const Options& o) { EXPECT_EQ(o.mode, "b"); }},
        // The value after "=" runs to the end, further "=" included.
        {{"--external-url=https://x.example/?a=b"}, {},
         [](const Options& o) { EXPECT_EQ(o.externalURL, "https://x.example/?a=b"); }},
        // A non-boolean takes the next argument even when it starts with a dash.
        {{"--words", "-18", "wallet"}, {"wallet"}, [](const Options& o) { EXPECT_EQ(o.words, -18); }},
        {{"--listen", "--debug"}, {}, [](const Options& o) {
             // --listen takes "--debug" as its value, so debug stays off.
             EXPECT_EQ(o.listen, "--debug");
             EXPECT_FALSE(o.debug);
         }},
        {{"-words=0x1b", "--stretch", "0b11"}, {}, [](const Options& o) {
             // Option integers follow readInteger's rules, so 0x1b is 27 and 0b11 is 3.
             EXPECT_EQ(o.words, 27);
             EXPECT_EQ(o.stretch, 3);
         }},
        {{"--debug"}, {}, [](const Options& o) { EXPECT_TRUE(o.debug); }},
        {{"-debug=false"}, {}, [](const Options& o) { EXPECT_FALSE(o.debug); }},
        {{"--debug", "--debug=0"}, {}, [](const Options& o) { EXPECT_FALSE(o.debug); }},
        {{"--trust-proxy=True", "--dev=T", "--version=1"}, {}, [](const Options& o) {
             // Booleans after "=" accept readBoolean's spellings.
             EXPECT_TRUE(o.trustProxy);
             EXPECT_TRUE(o.dev);
             EXPECT_TRUE(o.version);
         }},
        // A boolean never takes the next argument.
        {{"--debug", "false"}, {"false"}, [](const Options& o) { EXPECT_TRUE(o.debug); }},
        // Options end at the first argument without a dash.
        {{"generate", "--debug"}, {"generate", "--debug"}, [](const Options& o) { EXPECT_FALSE(o.debug); }},
        {{"--web", "yes", "identity", "--mode", "bip39"}, {"identity", "--mode", "bip39"}, [](const Options& o) {
             // Once "identity" ends the options, the later --mode stays in the command and mode
             // keeps its default.
             EXPECT_EQ(o.web, "yes");
             EXPECT_EQ(o.mode, "zuv41");
         }},
        // A lone "--" ends them and is dropped; a lone "-" is the command.
        {{"--debug", "--", "--dev"}, {"--dev"}, [](const Options& o) {
             // Everything after the first "--" goes to the command unparsed, and only that first
             // "--" is removed.
             EXPECT_TRUE(o.debug);
             EXPECT_FALSE(o.dev);
         }},
        {{"--", "--", "x"}, {"--", "x"}, [](const Options&) {}},
        {{"-", "--debug"}, {"-", "--debug"}, [](const Options& o) { EXPECT_FALSE(o.debug); }},
        {{"", "--debug"}, {"", "--debug"}, [](const Options& o) { EXPECT_FALSE(o.debug); }},
        {{"--identity", "user 2", "generate"}, {"generate"}, [](const Options& o) {
             // The identity value contains a space, so it has to come as a single argument.
             EXPECT_EQ(o.identity.Type, "user");
             EXPECT_EQ(o.identity.Value, 2);
         }},
        {{"-identity=device 1234"}, {}, [](const Options& o) {
             EXPECT_EQ(o.identity.Type, "device");
             EXPECT_EQ(o.identity.Value, 1234);
         }},
        {{"--verify-interval", "90s"}, {}, [](const Options& o) { EXPECT_EQ(o.verifyInterval, 90s); }},
        {{"--verify-interval=1h30m"}, {}, [](const Options& o) { EXPECT_EQ(o.verifyInterval, 90min); }},
        {{"--passphrase", "correct horse", "--web", "external"}, {}, [](const Options& o) {
             EXPECT_EQ(o.passphrase, "correct horse");
             EXPECT_EQ(o.web, "external");
         }},
    };
    // Every case here must parse and leave the error stream empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::ostringstream err;
        auto parsed = parseOptions(c.args, err);
        ASSERT_TRUE(parsed.has_value()) << err.str();
        EXPECT_THAT(parsed->command, ElementsAreArray(c.command));
        c.check(parsed->options);
        EXPECT_EQ(err.str(), "");
    }
}

// readInteger's literal rules also apply through --words, and every refused literal exits with
// status 2.
TEST(ParseOptions, IntegerLiteralsThroughTheParser) {
    const std::pair<const char*, std::int64_t> good[] = {
        {"017", 15}, {"0o17", 15}, {"0x_1F", 31}, {"1_000", 1000}, {"-9223372036854775808", INT64_MIN}};
    for (const auto& [text, value] : good) {
        std::ostringstream err;
        auto parsed = parseOptions(std::vector<std::string>{"--words", text}, err);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << err.str();
        EXPECT_EQ(parsed->options.words, value) << text;
    }
    // "27 words" fails because the whole value must be one literal.
    for (const char* bad : {"_1", "1_", "1__2", "08", "0x", "1.0", "27 words"}) {
        std::ostringstream err;
        auto parsed = parseOptions(std::vector<std::string>{"--words", bad}, err);
        ASSERT_FALSE(parsed.has_value()) << bad;
        EXPECT_EQ(parsed.error().status, 2);
    }
}

// The arguments and the single message line expected before the summary.
struct ErrorCase {
    std::vector<std::string> args;
    const char* line;
};

TEST(ParseOptions, ErrorsExitTwoWithTheSummary) {
    // Names are matched case-sensitively and reported with two dashes. Value errors quote the raw
    // text and append the reader's reason, while boolean errors use their own wording with one
    // dash. verify-interval must also be positive, so 0, 0s and -5m read correctly but are still
    // refused. Three dashes or an empty name are syntax errors.
    const ErrorCase cases[] = {
        {{"-nosuch"}, "unknown option: --nosuch"},
        {{"--nosuch=1", "generate"}, "unknown option: --nosuch"},
        {{"--debug", "--Mode", "bip39"}, "unknown option: --Mode"},
        {{"-mode"}, "option needs a value: --mode"},
        {{"--debug", "--identity"}, "option needs a value: --identity"},
        {{"--verify-interval"}, "option needs a value: --verify-interval"},
        {{"-words", "abc"}, "invalid value \"abc\" for option --words: parse error"},
        {{"--stretch=1_"}, "invalid value \"1_\" for option --stretch: parse error"},
        {{"--words=9223372036854775808"}, "invalid value \"9223372036854775808\" for option --words: value out of range"},
        {{"--identity", "user 0"}, "invalid value \"user 0\" for option --identity: user identity must be between 1 and 999"},
        {{"--identity=admin abc"}, "invalid value \"admin abc\" for option --identity: invalid identity value: abc"},
        {{"--debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
        {{"--dev="}, "invalid boolean value \"\" for -dev: parse error"},
        {{"--verify-interval", "soon"}, "invalid value \"soon\" for option --verify-interval: parse error"},
        {{"--verify-interval", "90"}, "invalid value \"90\" for option --verify-interval: parse error"},
        {{"--verify-interval", "0"}, "invalid value \"0\" for option --verify-interval: interval must be positive"},
        {{"--verify-interval=0s"}, "invalid value \"0s\" for option --verify-interval: interval must be positive"},
        {{"--verify-interval=-5m"}, "invalid value \"-5m\" for option --verify-interval: interval must be positive"},
        {{"---debug"}, "bad option syntax: ---debug"},
        {{"-=x"}, "bad option syntax: -=x"},
    };
    // Computed once. Each error must print its line, a newline, then exactly this summary.
    const std::string expectedSummary = summary();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::ostringstream err;
        auto parsed = parseOptions(c.args, err);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().status, 2);
        EXPECT_EQ(err.str(), std::string(c.line) + "\n" + expectedSummary);
    }
}

TEST(ParseOptions, HelpFormsExitZeroWithTheSummary) {
    // -h and -help count with either one or two dashes, even after other options or with a value
    // attached. Parsing stops there with status 0.
    const std::vector<std::string> cases[] = {
        {"-help"}, {"--h"}, {"-h"}, {"--help"}, {"--debug", "-help", "generate"}, {"-help=1"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::ostringstream err;
        auto parsed = parseOptions(args, err);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().status, 0);
        // Help prints the summary alone, with no message line before it.
        EXPECT_EQ(err.str(), summary());
    }
    // After the command, or as an option's value, it is no help request.
    std::ostringstream err;
    // --mode takes "-help" as its value, and "-h" after the command word is left for the command.
    auto parsed = parseOptions(std::vector<std::string>{"--mode", "-help", "generate", "-h"}, err);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->options.mode, "-help");
    EXPECT_THAT(parsed->command, ElementsAreArray({"generate", "-h"}));
}

// Each option line begins after a newline and two spaces, with a placeholder naming its value
// kind: text, n or interval, and none for booleans. mode and verify-interval show their defaults,
// the interval in formatInterval's form.
TEST(OptionSummary, ListsEveryOptionWithItsHelpAndDefault) {
    const std::string text = summary();
    const char* lines[] = {
        "Generation mode: zuv41 or bip39 (default \"zuv41\")\n",
        "Identity in format: user <1-999> or device <1000-9999999>\n",
        "Word count for wallet\n",
        "Passphrase for wallet/identity generation (CLI mode only)\n",
        "Extra stretching factor for ZUV-41\n",
        "Enable debug output\n",
        "Web server mode: internal (local) or external (all interfaces)\n",
        "Trust reverse proxy\n",
        "External URL when behind reverse proxy e.g., https://zuv41.example.com\n",
        "Custom listen address\n",
        "Show version\n",
        "Development mode - serve frontend from disk\n",
        "Wordlist re-verification interval (default 1h0m0s)\n",
    };
    for (const char* line : lines) EXPECT_THAT(text, HasSubstr(line));
    for (const char* name : {"--mode text ", "--identity ", "--words n ", "--passphrase text ", "--stretch n ",
                             "--debug ", "--web text ", "--trust-proxy ", "--external-url text ", "--listen text ",
                             "--version ", "--dev ", "--verify-interval interval "}) {
        EXPECT_THAT(text, HasSubstr(std::string("\n  ") + name)) << name;
    }
    // The summary begins with the usage line that names the program.
    EXPECT_THAT(text, StartsWith("Usage: zuv41 "));
}

}  // namespace
}  // namespace zuv41::entry
