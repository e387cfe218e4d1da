// The commands, driven through the built program on a pseudo-terminal.
#include <signal.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/proof.hpp"
#include "core/bip39.hpp"
#include "core/entropy_mnemonic.hpp"
#include "core/identity.hpp"
#include "crypto/text.hpp"
#include "tests/cli/program.hpp"

namespace zuv41::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Both values are typed into every run, and the expected identities and mnemonics are derived from
// the same two values through the library, so changing either one changes both sides of each
// comparison together.
constexpr std::string_view kSecret = "correct horse battery staple";
constexpr std::string_view kPassphrase = "tr0ub4dor & 3";

// The prompts are matched byte for byte, including emoji and trailing spaces. kCountPrompt is only
// a prefix: callers append the mode's default count and "): ", which is 27 for the default mode
// and 24 for bip39.
constexpr std::string_view kStartPrompt = "Enter master secret: ";
constexpr std::string_view kSecretPrompt = "🔑 Enter your Master Secret: ";
constexpr std::string_view kPassphrasePrompt = "🔑 Optional passphrase (press Enter to skip): ";
constexpr std::string_view kUserPrompt = "📛 User Identity Index (default 1, range 1-999): ";
constexpr std::string_view kDevicePrompt = "📟 Device ID (default 1000, range 1000-9999999): ";
constexpr std::string_view kTypePrompt = "Identity type (user/device, default user): ";
constexpr std::string_view kCountPrompt = "📏 Word count (default ";

// With TERM set to dumb the program writes no escape sequences except the parts that are always
// coloured, so the tests can compare output against plain expected text.
const Environment kPlain{.term = "dumb"};

// Builds 69 copies of the box-drawing character followed by a newline, to match the lines the
// program prints above and below its headings.
std::string rule() {
    std::string line;
    for (int i = 0; i < 69; ++i) line += "═";
    return line + "\n";
}

// The program past its start-up secret.
std::unique_ptr<Program> start(std::vector<std::string> args, Environment env = {}, bool echo = false) {
    // Every command asks for the start-up secret first. start answers that prompt, so callers
    // begin at the command's own prompts; echo is passed on so a test can later check the
    // terminal's echo state.
    auto program = std::make_unique<Program>(Program::Settings{.args = std::move(args), .env = env, .echo = echo});
    program->typeSecret(kStartPrompt, kSecret);
    return program;
}

// Answers the master secret prompt and then the passphrase prompt, in that order. An empty
// passphrase takes the skip path.
void typeSecrets(Program& program, std::string_view passphrase) {
    program.typeSecret(kSecretPrompt, kSecret);
    program.typeSecret(kPassphrasePrompt, passphrase);
}

// Splits only on the space character, so runs of spaces and leading or trailing spaces give no
// empty words: " a  b " gives {"a", "b"}. Tabs and newlines stay inside a word.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == ' ') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// A failed derivation is recorded through EXPECT_TRUE, but "" is still returned, so the test goes
// on and fails at its later comparison instead of stopping here.
std::string proofOf(std::string_view purpose, std::string_view passphrase) {
    auto proof = cli::deriveProofCLI(kSecret, passphrase, purpose);
    EXPECT_TRUE(proof);
    return proof.value_or("");
}

// Mirrors the command's chain: base-purpose proof, then base mnemonic, then its space-split words,
// then the identity at number. A failure at any step is recorded and a default YORVIdentity comes
// back.
core::YORVIdentity expectedIdentity(std::string_view passphrase, std::int64_t number) {
    auto mnemonic = cli::getBaseMnemonicFromProof(proofOf(cli::kProofPurposeBase, passphrase));
    EXPECT_TRUE(mnemonic);
    auto identity = core::DeriveIdentityFromMnemonic(words(mnemonic.value_or("")), number);
    EXPECT_TRUE(identity);
    return identity.value_or(core::YORVIdentity{});
}

// The wallet-purpose proof is hex text; decoding it gives the entropy bytes that the wallet tests
// pass to the mnemonic derivations.
crypto::Bytes walletEntropy(std::string_view passphrase) {
    auto bytes = crypto::hexDecode(proofOf(cli::kProofPurposeWallet, passphrase));
    EXPECT_TRUE(bytes);
    return bytes.value_or(crypto::Bytes{});
}

// What the generation flow prints from the proof on, without colour.
std::string plainUserTail(const core::YORVIdentity& id) {
    // Argument 0 is the index padded by {0:03d}, so 1 prints as "001" and 5 as "005". The Mode
    // lines keep their escape codes even in this plain text because those parts are coloured on
    // every terminal.
    return fmt::format(
        "\n🔐 Deriving proof... \n📝 Deriving base mnemonic from proof... \n"
        "👤 Deriving User Identity #{0:03d} from mnemonic... \n{1}✅ YOUR USER IDENTITY\n{1}\n"
        "   \033[38;5;51mUser Index:\033[0m  #{0:03d}\n"
        "   \033[38;5;51mMode:\033[0m  \033[38;5;51m[ZUV-41]\033[0m\n\n"
        "   📛 Full Name:        {2}\n   🆔 User Identity:    {3}\n"
        "   🔍 Fingerprint:      {4}\n   🔐 Full Fingerprint: {5}\n\n{1}\n"
        "💡 This is your USER identity - safe to share.\n"
        "⚠️  NEVER share your Master Secret or Passphrase!\n"
        "💡 User #{0:03d} is deterministic — same secret = same identity\n\n",
        id.IdentityIndex, rule(), id.FullName, id.UserIdentity, id.Fingerprint, id.FullFP);
}

// The device ID is padded by {0:07d}, so 1000 prints as "0001000". The identity's FullName fills
// the Device Name slot and its UserIdentity fills the Device FQDN slot.
std::string plainDeviceTail(const core::YORVIdentity& id) {
    return fmt::format(
        "\n🔐 Deriving proof... \n📝 Deriving base mnemonic from proof... \n"
        "📱 Deriving Device Identity #{0:07d} from mnemonic... \n{1}✅ YOUR DEVICE IDENTITY\n{1}\n"
        "   \033[38;5;51mDevice ID:\033[0m  {0:07d}\n"
        "   \033[38;5;51mMode:\033[0m  \033[38;5;51m[ZUV-41]\033[0m\n\n"
        "   📟 Device Name:     {2}\n   🌐 Device FQDN:     {3}\n"
        "   🔍 Fingerprint:     {4}\n   🔐 Full Fingerprint: {5}\n\n{1}\n"
        "💡 This is your DEVICE identity - safe to share for device authentication.\n"
        "⚠️  NEVER share your Master Secret or Passphrase!\n"
        "💡 Device ID {0:07d} is deterministic — same secret = same device name\n\n",
        id.IdentityIndex, rule(), id.FullName, id.UserIdentity, id.Fingerprint, id.FullFP);
}

// The output from the identity screen on.
std::string screenOf(const std::string& output) {
    // Cuts the output at the first proof line, so banners and prompts that differ between commands
    // are left out of the comparison. Returns an empty string when that line is absent.
    const auto pos = output.find("\n🔐 Deriving proof... ");
    return pos == std::string::npos ? std::string() : output.substr(pos);
}

// ---- identities ---------------------------------------------------------------

// identity runs for user 1 without asking; generate with letters at its
// index prompt also gives user 1, and the two processes print the same screen.
TEST(IdentityCommands, UserOneWithoutAskingAndTheSameScreenAcrossProcesses) {
    // Computed once for user 1 and checked against both processes below.
    const auto expected = plainUserTail(expectedIdentity(kPassphrase, 1));

    auto identity = start({"identity"}, kPlain);
    typeSecrets(*identity, kPassphrase);
    EXPECT_EQ(identity->finish(), 0);
    // The banner, a rule and two blank lines lead straight into the secret prompt, which shows
    // that identity asks no index.
    EXPECT_THAT(identity->output(), HasSubstr("🆔 USER IDENTITY GENERATOR [Mode: ZUV41]\n" + rule() + "\n\n" +
                                              std::string(kSecretPrompt)));
    EXPECT_THAT(identity->output(), Not(HasSubstr(kUserPrompt)));
    EXPECT_THAT(identity->output(), EndsWith(expected));

    auto generate = start({"generate"}, kPlain);
    // An empty answer at the type prompt selects a user identity. Letters at the index prompt then
    // give user 1, as the shared expected screen proves.
    generate->answer(kTypePrompt, "");
    generate->answer(kUserPrompt, "abc");
    typeSecrets(*generate, kPassphrase);
    EXPECT_EQ(generate->finish(), 0);
    // Two separate processes must print identical screens from the proof line on.
    EXPECT_EQ(screenOf(generate->output()), screenOf(identity->output()));
    EXPECT_THAT(generate->output(), EndsWith(expected));
}

TEST(IdentityCommands, DeviceRunsForDevice1000WithoutAsking) {
    auto device = start({"device"}, kPlain);
    typeSecrets(*device, "");
    EXPECT_EQ(device->finish(), 0);
    EXPECT_THAT(device->output(), HasSubstr("📱 DEVICE IDENTITY GENERATOR [Mode: ZUV41]\n"));
    EXPECT_THAT(device->output(), Not(HasSubstr(kDevicePrompt)));
    // With no passphrase the device command derives device 1000 without asking for a number.
    EXPECT_THAT(device->output(), EndsWith(plainDeviceTail(expectedIdentity("", 1000))));
}

// With --identity, generate asks neither type nor number; the screens show
// the mode in colour.
TEST(IdentityCommands, GenerateTakesTheIdentityOption) {
    // The option value carries two spaces between type and number, which the parser must accept.
    // No environment is given, so colour is on.
    auto generate = start({"--mode", "bip39", "--identity", "user  5", "generate"});
    typeSecrets(*generate, "");
    EXPECT_EQ(generate->finish(), 0);
    // expectedIdentity ignores the mode, so the bip39 run must show the same names as a
    // default-mode run for index 5.
    const auto id = expectedIdentity("", 5);
    const std::string& out = generate->output();
    EXPECT_THAT(out, Not(HasSubstr(kTypePrompt)));
    EXPECT_THAT(out, Not(HasSubstr(kUserPrompt)));
    EXPECT_THAT(out, AllOf(HasSubstr("\033[38;5;51m🔐 ZUV-41 GENERATOR [Mode: BIP39]\033[0m\n"),
                           HasSubstr("\033[38;5;46m👤 Deriving User Identity #005 from mnemonic... \033[0m"),
                           HasSubstr("\033[38;5;46m✅ YOUR USER IDENTITY\033[0m\n"),
                           HasSubstr("   \033[38;5;51mUser Index:\033[0m  #005\n"),
                           HasSubstr("   \033[38;5;51mMode:\033[0m  \033[38;5;208m[BIP-39]\033[0m\n"),
                           HasSubstr("   📛 Full Name:        " + id.FullName + "\n"),
                           HasSubstr("   🆔 User Identity:    " + id.UserIdentity + "\n"),
                           HasSubstr("\033[38;5;196m⚠️  NEVER share your Master Secret or Passphrase!\n\033[0m")));
}

// Number prompts and range checks, up to the master secret prompt: a number
// that passes reaches it (and Ctrl+C there puts echo back), one that does
// not ends with its red message.
TEST(IdentityCommands, PromptsAndRanges) {
    // One run up to the secret prompt. answers is a list of prompt and reply pairs in the order
    // the program asks them.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string_view, std::string>> answers;
        std::string failure;  // empty: the secret prompt is reached
    };
    // Each --identity names the other type from the command's, so the command still asks its own
    // number. The cases test both sides of each range edge (999 and 1000 for users; 999, 1000,
    // 9999999 and 10000000 for devices). At the type prompt "dev" leads to the user prompt, while
    // "DEVICE" leads to the device prompt.
    const Case cases[] = {
        {{"--identity", "device 5000", "identity"}, {{kUserPrompt, "abc"}, {kUserPrompt, "abc"}},
         "❌ Invalid user index: 0 (must be 1-999)"},
        {{"--identity", "device 5000", "identity"}, {{kUserPrompt, "1000"}}, "❌ Invalid user index: 1000 (must be 1-999)"},
        {{"--identity", "device 5000", "identity"}, {{kUserPrompt, "999"}}, ""},
        {{"--identity", "device 5000", "identity"}, {{kUserPrompt, ""}}, ""},
        {{"--identity", "user 5", "device"}, {{kDevicePrompt, "999"}}, "❌ Invalid device ID: 999 (must be 1000-9999999)"},
        {{"--identity", "user 5", "device"}, {{kDevicePrompt, "10000000"}},
         "❌ Invalid device ID: 10000000 (must be 1000-9999999)"},
        {{"--identity", "user 5", "device"}, {{kDevicePrompt, "9999999"}}, ""},
        {{"--identity", "user 5", "device"}, {{kDevicePrompt, "1000"}}, ""},
        {{"generate"}, {{kTypePrompt, ""}, {kUserPrompt, "0"}, {kUserPrompt, "x"}},
         "❌ Invalid user index: 0 (must be 1-999)"},
        {{"generate"}, {{kTypePrompt, "dev"}, {kUserPrompt, "-1"}}, "❌ Invalid user index: -1 (must be 1-999)"},
        {{"generate"}, {{kTypePrompt, "DEVICE"}, {kDevicePrompt, "zz"}}, ""},  // letters: device 1000
    };
    for (const auto& c : cases) {
        // Uses the first and last argument and the final reply, which together pick out each case
        // in a failure report.
        SCOPED_TRACE(c.args.front() + " " + c.args.back() + " " + c.answers.back().second);
        // Echo is turned on only for runs that reach the secret prompt, so the test can watch that
        // prompt turn echo off and then check that the interrupt turns it back on.
        auto program = start(c.args, kPlain, c.failure.empty());
        for (const auto& [prompt, reply] : c.answers) program->answer(prompt, reply);
        if (c.failure.empty()) {
            ASSERT_TRUE(program->waitFor(kSecretPrompt));
            ASSERT_TRUE(program->waitForEchoOff());
            // Byte 0x03 on the pseudo-terminal is Ctrl+C. The program must exit with status 1,
            // restore echo and print both recovery lines.
            program->send("\x03");
            EXPECT_EQ(program->finish(), 1);
            EXPECT_TRUE(program->echoOn());
            EXPECT_THAT(program->output(), HasSubstr("⚠️  Interrupted - memory zeroed\n⚠️  Terminal restored\n"));
        } else {
            EXPECT_EQ(program->finish(), 1);
            // The red message must come right after the last prompt and end the output, so nothing
            // else may be printed after a rejected number.
            EXPECT_THAT(program->output(), EndsWith(std::string(c.answers.back().first) + c.failure + "\n"));
        }
    }
}

TEST(IdentityCommands, RefusesASecretOfDigitsOnly) {
    // The run uses default colour settings. A secret of digits only is refused before the
    // passphrase prompt appears.
    auto program = start({"identity"});
    program->typeSecret(kSecretPrompt, "1234567890");
    EXPECT_EQ(program->finish(), 1);
    EXPECT_THAT(program->output(),
                EndsWith("\033[38;5;196m❌ secret cannot be numbers only - please include letters or symbols\033[0m\n"));
    EXPECT_THAT(program->output(), Not(HasSubstr(kPassphrasePrompt)));
}

// ---- wallet ----------------------------------------------------------------------

// The cell of word p (0-based) in the batch that shows it.
std::string plainCell(std::size_t p, std::string_view word) { return fmt::format("{:3d}. {:<15}  ", p + 1, word); }
// Cell layout: a 1-based number right-aligned in three columns, the word left-aligned in fifteen,
// then two spaces. For p = 0 and "able" that gives "  1. able" padded to fifteen characters.
std::string colourCell(std::size_t p, std::string_view word) {
    return fmt::format("\033[38;5;226m{:3d}.\033[0m \033[38;5;15m{:<15}\033[0m  ", p + 1, word);
}

void confirmAllBatches(Program& program, std::size_t count) {
    // Rounds count / 3 upward: 27 gives 9 batches, 24 gives 8 and 9 gives 3, while 0 gives none
    // and the loop does nothing. The last batch has its own exit prompt.
    const std::size_t batches = (count + 2) / 3;
    for (std::size_t b = 1; b <= batches; ++b) {
        // Stops as soon as a batch header never appears, so finish() reports the state the program
        // was in.
        if (!program.waitFor(fmt::format("Batch {}/{}", b, batches))) return;
        program.answer(b < batches ? "👉 Press ENTER for next 3 words" : "⚠️  Final batch - Press ENTER to clear and exit",
                       "");
    }
}

TEST(WalletCommand, DefaultIsTwentySevenWordsOfTheWalletProof) {
    // An empty reply at the count prompt takes the default of 27 words.
    auto program = start({"wallet"}, kPlain);
    program->answer(std::string(kCountPrompt) + "27): ", "");
    typeSecrets(*program, kPassphrase);
    confirmAllBatches(*program, 27);
    EXPECT_EQ(program->finish(), 0);

    // Each expected word must appear in the cell for its own position, which checks both the words
    // and their order.
    auto mnemonic = core::DeriveMnemonicFromEntropy(walletEntropy(kPassphrase), 27);
    ASSERT_TRUE(mnemonic);
    const auto expected = words(*mnemonic);
    ASSERT_EQ(expected.size(), 27u);
    const std::string& out = program->output();
    for (std::size_t p = 0; p < expected.size(); ++p) EXPECT_THAT(out, HasSubstr(plainCell(p, expected[p])));
    EXPECT_THAT(out, HasSubstr("\n🔐 Deriving wallet proof... \n💰 Deriving wallet mnemonic... \n" + rule() +
                               "💰 WALLET MNEMONIC (27 words)\n" + rule() + "\n" +
                               "⚠️  This mnemonic is for WALLET use ONLY!\n⚠️  Do NOT use for identity verification!\n\n"));
    // Every batch was confirmed, so the idle timeout must never fire.
    EXPECT_THAT(out, Not(HasSubstr("Auto-exit for security")));
    // The passphrase reminder line appears only here, where a passphrase was typed. The
    // empty-passphrase runs below end without it.
    EXPECT_THAT(out, EndsWith("✅ Screen cleared - memory zeroed\n\n✅ Done. Memory zeroed.\n"
                              "💡 Store this securely for wallet recovery.\n"
                              "⚠️  You used a passphrase - you MUST remember it!\n"));
    // Once the always-coloured parts are removed, no escape sequence may remain in dumb-terminal
    // output.
    EXPECT_THAT(withoutAlwaysColouredParts(out), Not(HasSubstr("\033")));
}

TEST(WalletCommand, BIP39DefaultIsTwentyFourWords) {
    auto program = start({"--mode", "bip39", "wallet"});
    // Letters at the count prompt fall back to the bip39 default of 24.
    program->answer(std::string(kCountPrompt) + "24): ", "abc");
    typeSecrets(*program, "");
    confirmAllBatches(*program, 24);
    EXPECT_EQ(program->finish(), 0);

    auto mnemonic = core::DeriveBIP39MnemonicFromEntropy(walletEntropy(""), 24);
    ASSERT_TRUE(mnemonic);
    const auto expected = words(*mnemonic);
    const std::string& out = program->output();
    for (std::size_t p = 0; p < expected.size(); ++p) EXPECT_THAT(out, HasSubstr(colourCell(p, expected[p])));
    // ?1049h and ?1049l enter and leave the terminal's alternate screen, so the words shown are
    // not left in the main scrollback.
    EXPECT_THAT(out, AllOf(HasSubstr("💰 Deriving BIP-39 wallet mnemonic... "), HasSubstr("💰 WALLET MNEMONIC (24 words)\n"),
                           HasSubstr("\033[?1049h"), HasSubstr("\033[?1049l")));
    // The output must end by resetting attributes, showing the cursor (?25h), turning line wrap
    // back on (?7h) and clearing the current line.
    EXPECT_THAT(out, EndsWith("\033[38;5;51m💡 Store this securely for wallet recovery.\n\033[0m"
                              "\033[0m\033[?25h\033[?7h\r\033[K"));
    EXPECT_THAT(out, Not(HasSubstr("You used a passphrase")));
    // The derived 24 words must pass the BIP-39 checksum check as well as matching the program's
    // display.
    EXPECT_TRUE(core::VerifyBIP39Checksum(expected));
}

TEST(WalletCommand, BIP39RefusesEighteenWords) {
    // --words skips the count prompt. The word count 18 is refused only at derivation, after both
    // secrets have been typed, and the run exits with status 1.
    auto program = start({"--mode", "bip39", "--words", "18", "wallet"}, kPlain);
    typeSecrets(*program, "");
    EXPECT_EQ(program->finish(), 1);
    EXPECT_THAT(program->output(), Not(HasSubstr(kCountPrompt)));
    EXPECT_THAT(program->output(),
                EndsWith("💰 Deriving BIP-39 wallet mnemonic... ❌ Failed to derive wallet: invalid BIP39 word count: 18 "
                         "(must be 12 or 24)\n"));
}

TEST(WalletCommand, NegativeCountsFailBeforeTheSecretIsAsked) {
    // The same negative count arrives once typed at the prompt and once through --words=-3. Both
    // must fail before the master secret is asked.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"wallet"},
                                                 std::vector<std::string>{"--words=-3", "wallet"}}) {
        auto program = start(args, kPlain);
        // Only the bare wallet run shows a count prompt, so only that run answers it.
        if (args.size() == 1) program->answer(std::string(kCountPrompt) + "27): ", "-3");
        EXPECT_EQ(program->finish(), 1);
        EXPECT_THAT(program->output(), Not(HasSubstr(kSecretPrompt)));
        EXPECT_THAT(program->output(),
                    EndsWith("❌ Failed to derive wallet: invalid word count: -3 (must not be negative)\n"));
    }
}

TEST(WalletCommand, ZeroWordsEndTheDisplayAtOnce) {
    // Zero words show no batch, and the run still ends normally with status 0.
    auto program = start({"wallet"}, kPlain);
    program->answer(std::string(kCountPrompt) + "27): ", "0");
    typeSecrets(*program, "");
    EXPECT_EQ(program->finish(), 0);
    const std::string& out = program->output();
    EXPECT_THAT(out, HasSubstr("💰 WALLET MNEMONIC (0 words)\n"));
    EXPECT_THAT(out, Not(HasSubstr("Batch")));
    EXPECT_THAT(out, EndsWith("✅ Screen cleared - memory zeroed\n\n✅ Done. Memory zeroed.\n"
                              "💡 Store this securely for wallet recovery.\n"));
}

TEST(WalletCommand, IdleBatchEndsTheDisplayAndTheCommandFinishes) {
    // The test-only variable shortens the idle wait to 200 ms. No batch is confirmed, so the first
    // batch times out and the display ends.
    auto program = start({"--words", "9", "wallet"},
                         Environment{.term = "dumb", .extra = {{"ZUV41_TEST_DISPLAY_TIMEOUT_MS", "200"}}});
    typeSecrets(*program, "");
    EXPECT_EQ(program->finish(), 0);
    const std::string& out = program->output();
    EXPECT_THAT(out, HasSubstr("Batch 1/3"));
    EXPECT_THAT(out, Not(HasSubstr("Batch 2/3")));
    EXPECT_THAT(out, HasSubstr("\n⏱  Auto-exit for security\n"));
    EXPECT_THAT(out, EndsWith("✅ Screen cleared - memory zeroed\n\n✅ Done. Memory zeroed.\n"
                              "💡 Store this securely for wallet recovery.\n"));
}

TEST(WalletCommand, InterruptDuringTheDisplayRestoresTheTerminal) {
    // Default colour settings with echo on, so the terminal echoes the interrupt and echoOn() can
    // be checked afterwards.
    auto program = start({"--words", "9", "wallet"}, {}, true);
    typeSecrets(*program, "");
    ASSERT_TRUE(program->waitFor("Batch 1/3"));
    // Waits for the batch input marker, so Ctrl+C arrives while the display is reading a key and
    // not while it is still drawing.
    ASSERT_TRUE(program->waitFor(" >  "));
    program->send("\x03");
    EXPECT_EQ(program->finish(), 1);
    EXPECT_TRUE(program->echoOn());
    const std::string& out = program->output();
    // With echo on the terminal echoes Ctrl+C as "^C". Everything from that point must leave the
    // alternate screen, show the cursor and print the two warnings.
    const auto interrupted = out.find("^C\n");
    ASSERT_NE(interrupted, std::string::npos) << out;
    const std::string tail = out.substr(interrupted);
    EXPECT_THAT(tail, HasSubstr("\033[?1049l\033[?25h"));
    EXPECT_THAT(tail, EndsWith("\r\n\033[38;5;226m⚠️  Interrupted - memory zeroed\n\033[0m"
                               "\033[38;5;46m⚠️  Terminal restored\n\033[0m"));
    // An interrupted display must not reach the normal completion message.
    EXPECT_THAT(out, Not(HasSubstr("✅ Done. Memory zeroed.")));
}

// ---- verify and validate ------------------------------------------------------------

std::string upperWithGaps(std::string_view mnemonic) {
    // Upper-cases ASCII letters and turns each space into three, so "ab cd" becomes "AB   CD".
    // verify must accept both the case change and the extra spaces.
    std::string out;
    for (char c : mnemonic) {
        if (c == ' ') {
            out += "   ";
        } else {
            out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
    }
    return out;
}

// Writes word times and then last, for times + 1 words in all: ("abandon", 11, "about") gives a
// 12-word phrase.
std::string repeated(std::string_view word, int times, std::string_view last) {
    std::string out;
    for (int i = 0; i < times; ++i) out.append(word).append(" ");
    return out.append(last);
}

TEST(VerifyCommand, ChecksCountWordsAndChecksum) {
    auto base = cli::getBaseMnemonicFromProof(proofOf(cli::kProofPurposeBase, ""));
    auto wallet = core::DeriveMnemonicFromEntropy(walletEntropy(""), 27);
    ASSERT_TRUE(base && wallet);
    struct Case {
        std::string typed;
        int status;
        std::string tail;
    };
    // The base mnemonic has 9 words and the wallet mnemonic 27; both are detected as ZUV41. Of the
    // 12- and 24-word abandon phrases, only those ending in about or art pass the checksum.
    // Unknown words are reported with 1-based positions. The 13- and 3-word inputs are rejected on
    // their count before any word is checked; runs of spaces collapse, so "ABANDON  Ability
    // able" counts as 3.
    const Case cases[] = {
        {upperWithGaps(*base), 0, "📋 Detected mode: ZUV41\n\n✅ Valid mnemonic!\n   Word Count:  9\n   Mode:        ZUV41\n"},
        {*wallet, 0, "\n✅ Valid mnemonic!\n   Word Count:  27\n   Mode:        ZUV41\n"},
        {repeated("abandon", 11, "about"), 0,
         "📋 Detected mode: BIP39\n\n✅ Valid mnemonic!\n   Word Count:  12\n   Mode:        BIP39\n   Checksum:    ✓ Valid\n"},
        {repeated("abandon", 23, "art"), 0, "   Word Count:  24\n   Mode:        BIP39\n   Checksum:    ✓ Valid\n"},
        {repeated("abandon", 11, "abandon"), 1, "📋 Detected mode: BIP39\n❌ Invalid BIP39 checksum\n"},
        {"abandon abandn ability able about above Zooo absorb abstract", 1,
         "📋 Detected mode: ZUV41\n❌ Invalid words: 2:abandn, 7:Zooo\n"},
        {repeated("nope", 12, "nope"), 1, "📝 Enter mnemonic to verify: ❌ Invalid word count: 13\n"},
        {"ABANDON  Ability   able", 1, "❌ Invalid word count: 3\n"},
        {"", 1, "📝 Enter mnemonic to verify: ❌ No words entered\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto program = start({"verify"}, kPlain);
        program->answer("📝 Enter mnemonic to verify: ", c.typed);
        EXPECT_EQ(program->finish(), c.status);
        // The verify header and prompt are printed on every run, including the ones that fail.
        EXPECT_THAT(program->output(), HasSubstr("\n🔍 VERIFY MNEMONIC\n" + rule() + "\n📝 Enter mnemonic to verify: "));
        EXPECT_THAT(program->output(), EndsWith(c.tail));
    }
}

// validate prints the word-list size; without a capable terminal no escape
// sequences are written beyond those that are always written.
TEST(ValidateCommand, ReportsTheWordListWithAndWithoutColour) {
    // The same report must end the output in every case where colour is off.
    const std::string plainReport =
        "\n📊 STATISTICAL VALIDATION\n" + rule() + "\nThis test generates 10,000 mnemonics and analyzes distribution.\n\n"
        "Running validation... \n   Wordlist size: 2048 words\n   Statistical validation placeholder.\n\n"
        "✅ Validation check complete\n";
    struct Case {
        std::string name;
        Environment env;
        bool piped;
    };
    // Colour is switched off in four ways: TERM unset, TERM empty, TERM dumb, and standard output
    // sent to a pipe while TERM keeps its default.
    const Case cases[] = {
        {"TERM unset", Environment{.term = std::nullopt}, false},
        {"TERM empty", Environment{.term = ""}, false},
        {"TERM dumb", kPlain, false},
        {"output redirected", Environment{}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(Program::Settings{.args = {"validate"}, .env = c.env, .stdoutToPipe = c.piped});
        program.typeSecret(kStartPrompt, kSecret);
        EXPECT_EQ(program.finish(), 0);
        // When standard output is piped, the report is read from the pipe and not from the
        // terminal.
        const std::string out = c.piped ? program.pipedOutput() : program.output();
        EXPECT_THAT(out, EndsWith(plainReport));
        // The version banner keeps its coloured mode tag even with colour off, so it is one of the
        // always-coloured parts that the next check removes.
        EXPECT_THAT(out, HasSubstr("           YORV Mnemonic System v2.0.0 \033[38;5;51m[ZUV-41]\033[0m              \n"));
        EXPECT_THAT(withoutAlwaysColouredParts(out), Not(HasSubstr("\033")));
    }

    // With default settings on the pseudo-terminal colour is on, and both the heading and the
    // word-list line carry 256-colour codes.
    Program coloured({"validate"});
    coloured.typeSecret(kStartPrompt, kSecret);
    EXPECT_EQ(coloured.finish(), 0);
    EXPECT_THAT(coloured.output(), AllOf(HasSubstr("\033[38;5;46m   Wordlist size: 2048 words\n\033[0m"),
                                         HasSubstr("\033[38;5;51m📊 STATISTICAL VALIDATION\033[0m\n")));
}

}  // namespace
}  // namespace zuv41::test
